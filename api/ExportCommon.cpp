// Handle mapping, failure results and the device lock scope of the exports.
#include "api/ExportCommon.h"

#include "device/DeviceCalls.h"
#include "device/DeviceManager.h"
#include "core/Records.h"

namespace qx {

DeviceContext* MapHandle(uint32_t handle) {
  DeviceManager* manager = GetDeviceManager();
  return manager != nullptr ? manager->FindDeviceByHandle(handle) : nullptr;
}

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
  if (!IoCallLockStart(ctx)) {
    KeepDeviceStatus(ctx);
    FailExport(0);
  }
}

DeviceLockScope::~DeviceLockScope() { IoCallLockEnd(ctx_); }

void RequireVersion200(const void* record) {
  RequirePointer(record);
  if (!CheckRecordVersion(record)) FailExport(QX_PARAMETER_CHECK_ERROR);
}

}  // namespace qx
