// Calls from the device manager and the exports into the I/O and scanner objects.
#include "device/DeviceCalls.h"

#include "device/CScanner.h"
#include "device/IoObject.h"
#include "qxdrv.h"

namespace qx {

namespace {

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

DeviceObjectCalls DefaultDeviceCalls() {
  return DeviceObjectCalls{DestroyIo,  DestroyScanner, LockStart,   LockEnd,
                           LastStatus, RequestSense,   ResetScanner,
                           NvmSupport};
}

DeviceObjectCalls& DeviceCalls() {
  static DeviceObjectCalls calls = DefaultDeviceCalls();
  return calls;
}

void IoCallDestroy(IoObject* io) {
  if (io != nullptr) DeviceCalls().destroyIo(io);
}
void ScannerCallDestroy(CScanner* scanner) {
  if (scanner != nullptr) DeviceCalls().destroyScanner(scanner);
}
bool IoCallLockStart(IoObject* io) { return DeviceCalls().lockStart(io); }
void IoCallLockEnd(IoObject* io) { DeviceCalls().lockEnd(io); }
int32_t IoCallLastStatus(const IoObject* io) { return DeviceCalls().lastStatus(io); }
bool IoCallRequestSense(IoObject* io, uint8_t argument) {
  return DeviceCalls().requestSense(io, argument);
}
bool IoCallResetScanner(IoObject* io) { return DeviceCalls().resetScanner(io); }
void ScannerCallNvmSupport(const CScanner* scanner, uint8_t* offered, uint8_t* layout) {
  *offered = 0;
  *layout = 0;
  if (scanner != nullptr) DeviceCalls().nvmSupport(scanner, offered, layout);
}

}  // namespace qx
