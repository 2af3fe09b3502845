// The table of job thread procedures and the start and join of a job's threads.
#include "pipeline/JobThreads.h"

#include "core/DeviceContext.h"
#include "core/Log.h"
#include "pipeline/DeIRThread.h"
#include "pipeline/DeMuxThread.h"
#include "pipeline/IOThread.h"
#include "pipeline/ImageProcessThread.h"
#include "pipeline/JpegDecodeThread.h"
#include "pipeline/JpegEncodeThread.h"

namespace qx {

namespace {

// Each worker thread's unit puts its procedure into its row here.
constexpr JobThreadEntry kBuiltInThreads[kJobThreadRoleCount] = {
    {"JpegEncodeThread", JpegEncodeThread},  {"ImageProcessThread", ImageProcessThread},
    {"JpegDecodeThread", JpegDecodeThread},  {"DeIRThread", DeIRThread},
    {"DeMuxThread", DeMuxThread},   {"IOThread", IOThread},
};

// Lookups and starts read this writable copy, while the constant rows stay intact as the source
// for a reset. It has no lock, so rows may be replaced only while no job is starting.
JobThreadEntry g_threads[kJobThreadRoleCount] = {
    kBuiltInThreads[0], kBuiltInThreads[1], kBuiltInThreads[2],
    kBuiltInThreads[3], kBuiltInThreads[4], kBuiltInThreads[5],
};

}  // namespace

JobThreadEntry* JobThreadTable() { return g_threads; }

void ResetJobThreadTable() {
  for (uint32_t i = 0; i < kJobThreadRoleCount; ++i) g_threads[i] = kBuiltInThreads[i];
}

// Returns a reference into the context, so what a start or join writes through it lands in the job
// itself.
JobThread& JobThreadSlot(DeviceContext* ctx, JobThreadRole role) {
  switch (role) {
    case kThreadJpegEncode: return ctx->job.JpegEncodeThread;
    case kThreadImageProcess: return ctx->job.ImageProcessThread;
    case kThreadJpegDecode: return ctx->job.JpegDecodeThread;
    case kThreadDeIR: return ctx->job.DeIRThread;
    case kThreadDeMux: return ctx->job.DeMuxThread;
    // Takes kThreadIO and also every value outside the enum's roles, so a kJobThreadRoleCount from
    // FirstMissingThread must be caught before it gets here.
    default: return ctx->job.IoThread;
  }
}

JobThreadRole FirstMissingThread(uint32_t mask) {
  for (uint32_t i = 0; i < kJobThreadRoleCount; ++i) {
    // Roles outside the mask may lack a procedure: mask 48 (16 + 32) tests only rows 4 and 5,
    // DeMux and IO.
    if ((mask & (1u << i)) != 0 && g_threads[i].proc == nullptr) {
      return static_cast<JobThreadRole>(i);
    }
  }
  return kJobThreadRoleCount;
}

bool StartJobThreads(DeviceContext* ctx, uint32_t mask, JobThreadRole* failed) {
  // Counting up is what keeps consumers ahead of their producers, as the bit number is also the
  // place in the start order.
  for (uint32_t i = 0; i < kJobThreadRoleCount; ++i) {
    if ((mask & (1u << i)) == 0) continue;
    const auto role = static_cast<JobThreadRole>(i);
    if (role == kThreadDeMux) PrintLog(1, "Create DeMux thread");
    if (role == kThreadIO) PrintLog(1, "Create IO thread");
    JobThread& slot = JobThreadSlot(ctx, role);
    const ThreadProc proc = g_threads[i].proc;
    if (proc == nullptr || !CreateWorkerThread(&slot.handle, proc, ctx, &slot.id)) {
      // An emptied slot makes JoinJobThreads pass over this role, while the roles started earlier
      // keep their handles and still have to be joined.
      HandleClear(&slot.handle);
      slot.id = 0;
      if (failed != nullptr) *failed = role;
      return false;
    }
  }
  return true;
}

void JoinJobThreads(DeviceContext* ctx) {
  static constexpr JobThreadRole kJoinOrder[] = {kThreadIO,         kThreadDeIR,
                                                 kThreadDeMux,      kThreadJpegDecode,
                                                 kThreadJpegEncode, kThreadImageProcess};
  for (JobThreadRole role : kJoinOrder) {
    JobThread& slot = JobThreadSlot(ctx, role);
    // Roles the job never started, or failed to start, have nothing to wait for.
    if (!HandleIsValid(&slot.handle)) continue;
    WaitForHandle(&slot.handle);
    HandleClose(&slot.handle);
    slot.id = 0;
  }
}

}  // namespace qx
