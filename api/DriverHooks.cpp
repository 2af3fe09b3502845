// Defaults of the lifecycle hooks: the device open and ability record, the job stop and the
// image-library glue.
#include "api/DriverHooks.h"

#include "device/DeviceOpen.h"
#include "core/DeviceContext.h"
#include "api/JobControl.h"
#include "pipeline/ImageLibGlue.h"

namespace qx {

namespace {

int32_t DefaultStopJob(DeviceContext* ctx, uint32_t, uint32_t*) { return StopJob(ctx); }

}  // namespace

DriverHooks DefaultDriverHooks() {
  return DriverHooks{OpenDevice,     CloseDevice,        BuildDeviceAbility,
                     DefaultStopJob, StartImageLibGlue, StopImageLibGlue};
}

DriverHooks& Hooks() {
  static DriverHooks hooks = DefaultDriverHooks();
  return hooks;
}

}  // namespace qx
