// The device manager's and the exports' few calls into the device classes. The device context
// holds the I/O and scanner objects through forward declarations; these calls are the only places
// that reach into them. They go through a table so that tests can stand in for the device classes.
#pragma once
#include <cstdint>

namespace qx {

class IoObject;
class CScanner;

struct DeviceObjectCalls {
  void (*destroyIo)(IoObject* io);              // virtual destructor
  void (*destroyScanner)(CScanner* scanner);    // virtual destructor
  bool (*lockStart)(IoObject* io);              // false with the code in the last status
  void (*lockEnd)(IoObject* io);                // releases the lock when this object holds it
  int32_t (*lastStatus)(const IoObject* io);
  bool (*requestSense)(IoObject* io, uint8_t argument);
  bool (*resetScanner)(IoObject* io);
  // What the scanner object keeps about the non-volatile record: the offered operations (inquiry
  // byte 89) and the layout of the last whole read (0 while none is kept).
  void (*nvmSupport)(const CScanner* scanner, uint8_t* offered, uint8_t* layout);
};

DeviceObjectCalls& DeviceCalls();
DeviceObjectCalls DefaultDeviceCalls();

// Null objects are ignored by the destroy calls.
void IoCallDestroy(IoObject* io);
void ScannerCallDestroy(CScanner* scanner);
bool IoCallLockStart(IoObject* io);
void IoCallLockEnd(IoObject* io);
int32_t IoCallLastStatus(const IoObject* io);
bool IoCallRequestSense(IoObject* io, uint8_t argument);
bool IoCallResetScanner(IoObject* io);
// A null scanner offers nothing.
void ScannerCallNvmSupport(const CScanner* scanner, uint8_t* offered, uint8_t* layout);

}  // namespace qx
