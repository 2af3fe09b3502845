// Calls from the frame into the I/O and scanner objects.
#include "frame/DeviceCalls.h"

#include "qxdrv.h"

namespace qx {

namespace {

// No device classes are linked in yet: no back end can create objects, so these only keep the
// frame whole and report a system error if ever reached.
void NoDestroyIo(IoObject*) {}
void NoDestroyScanner(CScanner*) {}
bool NoLockStart(IoObject*) { return false; }
void NoLockEnd(IoObject*) {}
int32_t NoLastStatus(const IoObject*) { return QX_SYSTEM_ERROR; }
bool NoRequestSense(IoObject*, uint8_t) { return false; }
bool NoResetScanner(IoObject*) { return false; }

}  // namespace

DeviceObjectCalls DefaultDeviceCalls() {
  return DeviceObjectCalls{NoDestroyIo,  NoDestroyScanner, NoLockStart,   NoLockEnd,
                           NoLastStatus, NoRequestSense,   NoResetScanner};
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

}  // namespace qx
