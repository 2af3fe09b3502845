// Defaults of the lifecycle hooks: the device open and ability record, the job stop; the
// image-library glue holds a default until it is wired in.
#include "api/DriverHooks.h"

#include "api/JobControl.h"
#include "core/DeviceContext.h"
#include "device/DeviceOpen.h"

namespace qx {

namespace {

int32_t DefaultStopJob(DeviceContext* ctx, uint32_t, uint32_t*) { return StopJob(ctx); }
int32_t DefaultGlueStart(uint32_t, const char*) { return QX_SUCCESS; }
void DefaultGlueTerminate() {}

}  // namespace

const DriverHooks kDriverHooks{
    .openDevice = OpenDevice,
    .closeDevice = CloseDevice,
    .buildDeviceAbility = BuildDeviceAbility,
    .stopJob = DefaultStopJob,
    .glueStart = DefaultGlueStart,
    .glueTerminate = DefaultGlueTerminate,
};

DriverTables DefaultDriverTables() {
  return DriverTables{.hooks = &kDriverHooks, .manager = DefaultManagerTables()};
}

}  // namespace qx
