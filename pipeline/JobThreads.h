// The worker threads of a scan job, started through one table of thread procedures by role.
//
// Each worker thread's unit fills its row of the table; the job start reads the row when the
// job's wiring needs that role, so a new thread lands without touching the wiring. A row without
// a procedure means the thread is not built: a job whose wiring needs it is refused (-2005)
// before anything of the job is made.
//
// The contract of a procedure: it is called with the job's DeviceContext as its argument, once
// every pipe and buffer of the job exists. It finds its input and output in the context's pipe
// slots (JobBuffers.h), ends after passing on the job's final end packet, and also ends when a
// pipe operation fails: the job tear-down closes the read end of every pipe of the job before it
// joins the threads, so a thread started by a job start that failed later always comes home.
#pragma once
#include <cstdint>

#include "platform/Thread.h"

namespace qx {

struct DeviceContext;
struct JobThread;

// The roles in start order: every consumer is started before its producer.
enum JobThreadRole : uint32_t {
  kThreadJpegEncode = 0,
  kThreadImageProcess,
  kThreadJpegDecode,
  kThreadDeIR,
  kThreadDeMux,
  kThreadIO,
  kJobThreadRoleCount,
};

constexpr uint32_t JobThreadBit(JobThreadRole role) { return 1u << role; }

struct JobThreadEntry {
  const char* name;  // as the log names the thread
  ThreadProc proc;   // null while the thread is not built
};

// The process-wide table, kJobThreadRoleCount rows in role order.
JobThreadEntry* JobThreadTable();
// The built-in rows, for tests that replace rows and restore them.
void ResetJobThreadTable();

// The handle and id slot of a role in the context.
JobThread& JobThreadSlot(DeviceContext* ctx, JobThreadRole role);

// The first role of `mask` (JobThreadBit) whose thread is not built, or kJobThreadRoleCount.
JobThreadRole FirstMissingThread(uint32_t mask);

// Starts the roles of `mask` in start order. False when one cannot be started (the ones before
// it keep running); `failed` then names it.
bool StartJobThreads(DeviceContext* ctx, uint32_t mask, JobThreadRole* failed);

// Waits for every started thread of the job, in the job end's join order (IOThread, DeIRThread,
// DeMuxThread, JpegDecodeThread, JpegEncodeThread, ImageProcessThread), and closes its handle.
void JoinJobThreads(DeviceContext* ctx);

}  // namespace qx
