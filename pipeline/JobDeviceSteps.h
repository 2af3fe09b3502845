// The device steps a job runs before and between its pages (background, calibration, colour
// matrix, gamma, padding values), reached through a table so that the reader thread does not
// depend on how each step talks to the device, and a test hands its own table to a context.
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

// The built-in steps.
extern const JobDeviceSteps kJobDeviceSteps;
// The context's steps: its own table, or the built-in one when it has none.
const JobDeviceSteps& DeviceStepsOf(const DeviceContext* ctx);

}  // namespace qx
