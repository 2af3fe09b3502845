// The built-in device steps of a job.
#include "pipeline/JobDeviceSteps.h"

#include "pipeline/Background.h"
#include "device/Calibration.h"
#include "device/ColorMatrixGamma.h"

namespace qx {

JobDeviceSteps DefaultDeviceSteps() {
  return JobDeviceSteps{ScanBackground, DoCalibration,  SendColorMatrix,
                        SendGamma,      ReadBackground, CountPaddingValues};
}

JobDeviceSteps& DeviceSteps() {
  static JobDeviceSteps steps = DefaultDeviceSteps();
  return steps;
}

}  // namespace qx
