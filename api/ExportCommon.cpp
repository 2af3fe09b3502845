// Handle mapping, failure results and the device lock scope of the exports.
#include "api/ExportCommon.h"

#include "device/DeviceCalls.h"
#include "device/DeviceManager.h"
#include "core/Records.h"
#include "pipeline/APThread.h"
#include "platform/Thread.h"

#include <shared_mutex>

namespace qx {

// Call this inside a DriverUseScope, as the exports do: a driver start or stop may replace the
// contexts behind the returned pointer.
DeviceContext* MapHandle(uint32_t handle) {
  DeviceManager* manager = GetDeviceManager();
  return manager != nullptr ? manager->FindDeviceByHandle(handle) : nullptr;
}

// With code 0 and a kept -2005 the result is -2005; with nothing kept, or a null context, it is
// QX_UNKNOWN_ERROR.
int32_t FailureResult(const DeviceContext* ctx, int32_t code) {
  if (code != 0) return code;
  if (ctx != nullptr) {
    const int32_t kept = LastDeviceError(ctx);
    if (kept != 0) return kept;
  }
  return QX_UNKNOWN_ERROR;
}

void KeepDeviceStatus(DeviceContext* ctx) {
  const int32_t status = IoCallLastStatus(ctx);
  ctx->status.LastError = status != 0 ? status : QX_UNKNOWN_ERROR;
}

DeviceLockScope::DeviceLockScope(DeviceContext* ctx) : ctx_(ctx) {
  if (ctx->io == nullptr) FailExport(QX_NOT_FIND_SCANNER);
  // A throwing constructor skips the destructor, so a lock that was not taken is not released. The
  // status is kept first because FailExport(0) makes GuardBody read it back.
  if (!IoCallLockStart(ctx)) {
    KeepDeviceStatus(ctx);
    FailExport(0);
  }
}

DeviceLockScope::~DeviceLockScope() { IoCallLockEnd(ctx_); }

namespace {

std::shared_mutex g_driverUse;
thread_local int t_driverUseDepth = 0;

}  // namespace

DriverUseScope::DriverUseScope(bool exclusive) {
  // The depth rises before either way out, so the destructor's decrement matches. A nested scope
  // must not lock again, as std::shared_mutex is not recursive.
  if (t_driverUseDepth++ != 0 || OnApplicationThread()) return;
  if (exclusive) {
    g_driverUse.lock();
    taken_ = 2;
  } else {
    g_driverUse.lock_shared();
    taken_ = 1;
  }
}

DriverUseScope::~DriverUseScope() {
  --t_driverUseDepth;
  if (taken_ == 2) g_driverUse.unlock();
  if (taken_ == 1) g_driverUse.unlock_shared();
}

ExportGateScope::ExportGateScope(DeviceContext* ctx) : ctx_(ctx) {
  const uint32_t self = CurrentThreadId();
  // Only this thread stores its own id, so a match proves it already holds the gate.
  if (ctx->gate.ExportGateOwner.load() == self) {
    ++ctx->gate.ExportGateDepth;
    entered_ = true;
    return;
  }
  // The page's thread must not wait for a thread that may be waiting for the page.
  const bool got = OnApplicationThread() ? ctx->gate.ExportGate.Acquire(0) : ctx->gate.ExportGate.Acquire();
  if (!got) {
    PrintLog(1, " the device is in an export of another thread: busy");
    return;
  }
  ctx->gate.ExportGateOwner = self;
  ctx->gate.ExportGateDepth = 1;
  entered_ = true;
}

ExportGateScope::~ExportGateScope() {
  if (!entered_) return;
  if (--ctx_->gate.ExportGateDepth != 0) return;
  // Cleared before the release; afterwards it could wipe the next holder's id, whose nested entry
  // would then wait on itself.
  ctx_->gate.ExportGateOwner = 0;
  ctx_->gate.ExportGate.Release();
}

void RequireVersion200(const void* record) {
  RequirePointer(record);
  if (!CheckRecordVersion(record)) FailExport(QX_PARAMETER_CHECK_ERROR);
}

}  // namespace qx
