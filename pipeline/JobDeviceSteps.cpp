// The built-in device steps of a job.
#include "pipeline/JobDeviceSteps.h"

namespace qx {

namespace {

// Until the device steps are built a job runs without them: each one succeeds doing nothing.
bool NoStep(DeviceContext*) { return true; }

}  // namespace

JobDeviceSteps DefaultDeviceSteps() {
  return JobDeviceSteps{NoStep, NoStep, NoStep, NoStep, NoStep, NoStep};
}

JobDeviceSteps& DeviceSteps() {
  static JobDeviceSteps steps = DefaultDeviceSteps();
  return steps;
}

}  // namespace qx
