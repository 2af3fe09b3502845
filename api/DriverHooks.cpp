// Defaults of the lifecycle hooks: the device open and ability record, the job stop and the
// image-library glue.
#include "api/DriverHooks.h"

#include "api/JobControl.h"
#include "core/DeviceContext.h"
#include "device/DeviceOpen.h"
#include "pipeline/ImageLibGlue.h"

namespace qx {

namespace {

int32_t DefaultStopJob(DeviceContext* ctx, uint32_t, uint32_t* handle) {
  return StopJobAsExport(ctx, handle);
}

}  // namespace

const DriverHooks kDriverHooks{
    .openDevice = OpenDevice,
    .closeDevice = CloseDevice,
    .buildDeviceAbility = BuildDeviceAbility,
    .stopJob = DefaultStopJob,
    .glueStart = StartImageLibGlue,
    .glueTerminate = StopImageLibGlue,
};

DriverTables DefaultDriverTables() {
  return DriverTables{.hooks = &kDriverHooks, .manager = DefaultManagerTables()};
}

}  // namespace qx
