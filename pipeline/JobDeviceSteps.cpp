// The built-in device steps of a job.
#include "pipeline/JobDeviceSteps.h"

#include "core/DeviceContext.h"
#include "device/Calibration.h"
#include "device/ColorMatrixGamma.h"
#include "pipeline/Background.h"

namespace qx {

// Binds the job's device steps to their built-in functions and looks the table up again on every
// call, so a context's own table replaces all the steps together, never single ones.
const JobDeviceSteps kJobDeviceSteps{
    .scanBackground = ScanBackground,
    .doCalibration = DoCalibration,
    .sendColorMatrix = SendColorMatrix,
    .sendGamma = SendGamma,
    .readBackground = ReadBackground,
    .countPaddingValues = CountPaddingValues,
};

const JobDeviceSteps& DeviceStepsOf(const DeviceContext* ctx) {
  return ctx->jobSteps != nullptr ? *ctx->jobSteps : kJobDeviceSteps;
}

}  // namespace qx
