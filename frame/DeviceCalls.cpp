// Calls from the frame into the I/O and scanner objects.
#include "frame/DeviceCalls.h"

#include "device/IoObject.h"
#include "qxdrv.h"

namespace qx {

namespace {

void DestroyIo(IoObject* io) { delete io; }
// The scanner classes are not linked in yet; no factory makes a scanner object.
void NoDestroyScanner(CScanner*) {}
bool LockStart(IoObject* io) { return io->IoLockStart(); }
void LockEnd(IoObject* io) { io->IoLockEnd(); }
int32_t LastStatus(const IoObject* io) { return io->GetLastStatus(); }
bool RequestSense(IoObject* io, uint8_t argument) { return io->RequestSense(argument); }
bool ResetScanner(IoObject* io) { return io->ResetScanner(); }
// Until the scanner classes are linked in, no scanner keeps inquiry data or a record layout.
void NoNvmSupport(const CScanner*, uint8_t* offered, uint8_t* layout) {
  *offered = 0;
  *layout = 0;
}

}  // namespace

DeviceObjectCalls DefaultDeviceCalls() {
  return DeviceObjectCalls{DestroyIo,  NoDestroyScanner, LockStart,   LockEnd,
                           LastStatus, RequestSense,     ResetScanner,
                           NoNvmSupport};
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
