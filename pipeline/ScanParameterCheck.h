// The two checks that guard a scan before it starts: whether the scanner can do what the
// application's scan parameters ask, and whether it is awake and ready.
#pragma once

namespace qx {

struct DeviceContext;

// Judges the application parameters stored in the scanner object against its inquiry data and
// capabilities. Never talks to the device. False after logging "Check Scan Parameter error = %s"
// with the first failed check; the caller reports -2005.
bool CheckScanParameter(DeviceContext* ctx);

// Reads the device state and wakes a sleeping scanner where it allows it. False with the reason
// in the last error: -2041 asleep, -2009 not ready, or the failed command's status.
bool CheckDeviceReady(DeviceContext* ctx);

}  // namespace qx
