// The device steps a job runs before and between its pages (background, calibration, colour
// matrix, gamma, padding values), reached through one table so that the reader thread does not
// depend on how each step talks to the device, and tests can stand in for them.
//
// Each step returns false after a failure, with its code in the I/O object's last status.
#pragma once

namespace qx {

struct DeviceContext;

struct JobDeviceSteps {
  bool (*scanBackground)(DeviceContext* ctx);
  bool (*doCalibration)(DeviceContext* ctx);
  bool (*sendColorMatrix)(DeviceContext* ctx);
  bool (*sendGamma)(DeviceContext* ctx);
  bool (*readBackground)(DeviceContext* ctx);
  bool (*countPaddingValues)(DeviceContext* ctx);
};

JobDeviceSteps& DeviceSteps();
// The built-in steps, for tests that replace entries and restore them.
JobDeviceSteps DefaultDeviceSteps();

}  // namespace qx
