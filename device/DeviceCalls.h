// The device manager's and the exports' few calls into the device classes. The device context
// holds the I/O and scanner objects through forward declarations; these calls are the only places
// that reach into them. They go through a table that each context carries, so that a test hands
// its own stand-ins for the device classes to the contexts it makes.
#pragma once
#include <cstdint>

namespace qx {

class IoObject;
class CScanner;
struct DeviceContext;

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

// The calls into this driver's own device classes.
extern const DeviceObjectCalls kDeviceObjectCalls;

// The table a context was made with; a context without one uses kDeviceObjectCalls.
const DeviceObjectCalls& DeviceCallsOf(const DeviceContext* ctx);

// Null objects are ignored by the destroy calls.
void IoCallDestroy(const DeviceObjectCalls& calls, IoObject* io);
void ScannerCallDestroy(const DeviceObjectCalls& calls, CScanner* scanner);
// The calls on a context's own I/O and scanner objects.
bool IoCallLockStart(const DeviceContext* ctx);
void IoCallLockEnd(const DeviceContext* ctx);
int32_t IoCallLastStatus(const DeviceContext* ctx);
bool IoCallRequestSense(const DeviceContext* ctx, uint8_t argument);
bool IoCallResetScanner(const DeviceContext* ctx);
// A context without a scanner object offers nothing.
void ScannerCallNvmSupport(const DeviceContext* ctx, uint8_t* offered, uint8_t* layout);

}  // namespace qx
