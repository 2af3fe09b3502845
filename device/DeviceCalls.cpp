// Calls from the device manager and the exports into the I/O and scanner objects.
#include "device/DeviceCalls.h"

#include "core/DeviceContext.h"
#include "device/CScanner.h"
#include "device/IoObject.h"
#include "qxdrv.h"

namespace qx {

namespace {

// Deleting needs the complete class, hence the class headers above. The caller's own pointer keeps
// its old value and must not be used again.
void DestroyIo(IoObject* io) { delete io; }
void DestroyScanner(CScanner* scanner) { delete scanner; }
bool LockStart(IoObject* io) { return io->IoLockStart(); }
void LockEnd(IoObject* io) { io->IoLockEnd(); }
int32_t LastStatus(const IoObject* io) { return io->GetLastStatus(); }
bool RequestSense(IoObject* io, uint8_t argument) { return io->RequestSense(argument); }
bool ResetScanner(IoObject* io) { return io->ResetScanner(); }
// What the kept inquiry block offers (byte 89) and the record layout the open kept.
void NvmSupport(const CScanner* scanner, uint8_t* offered, uint8_t* layout) {
  *offered = scanner != nullptr ? scanner->Inquiry().U8(kInqFlags89) : 0;
  *layout = scanner != nullptr ? scanner->GetNvmLayout() : 0;
}

}  // namespace

// The default table, whose entries forward to the functions above.
const DeviceObjectCalls kDeviceObjectCalls{
    .destroyIo = DestroyIo,
    .destroyScanner = DestroyScanner,
    .lockStart = LockStart,
    .lockEnd = LockEnd,
    .lastStatus = LastStatus,
    .requestSense = RequestSense,
    .resetScanner = ResetScanner,
    .nvmSupport = NvmSupport,
};

// A context that brings its own table replaces the calls as a whole, not one by one; a null
// deviceCalls selects the default.
const DeviceObjectCalls& DeviceCallsOf(const DeviceContext* ctx) {
  return ctx->deviceCalls != nullptr ? *ctx->deviceCalls : kDeviceObjectCalls;
}

// Null is filtered out here, so a replacement destroyIo does not get one through this path.
void IoCallDestroy(const DeviceObjectCalls& calls, IoObject* io) {
  if (io != nullptr) calls.destroyIo(io);
}
void ScannerCallDestroy(const DeviceObjectCalls& calls, CScanner* scanner) {
  if (scanner != nullptr) calls.destroyScanner(scanner);
}
// Unlike the destroy calls, this and the other I/O calls pass the context's io on unchecked. The
// default functions dereference it, so the context must already hold an I/O object.
bool IoCallLockStart(const DeviceContext* ctx) { return DeviceCallsOf(ctx).lockStart(ctx->io); }
void IoCallLockEnd(const DeviceContext* ctx) { DeviceCallsOf(ctx).lockEnd(ctx->io); }
int32_t IoCallLastStatus(const DeviceContext* ctx) { return DeviceCallsOf(ctx).lastStatus(ctx->io); }
bool IoCallRequestSense(const DeviceContext* ctx, uint8_t argument) {
  return DeviceCallsOf(ctx).requestSense(ctx->io, argument);
}
bool IoCallResetScanner(const DeviceContext* ctx) { return DeviceCallsOf(ctx).resetScanner(ctx->io); }
void ScannerCallNvmSupport(const DeviceContext* ctx, uint8_t* offered, uint8_t* layout) {
  *offered = 0;
  *layout = 0;
  // Both outputs are already 0, so without a scanner the caller reads 0 for each and the table is
  // not consulted.
  if (ctx->scanner != nullptr) DeviceCallsOf(ctx).nvmSupport(ctx->scanner, offered, layout);
}

}  // namespace qx
