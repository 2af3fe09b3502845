// Defaults of the lifecycle hooks: the device open and ability record, the job stop; the
// image-library glue holds a default until it is wired in.
#include "api/DriverHooks.h"

#include "device/DeviceOpen.h"
#include "core/DeviceContext.h"
#include "api/JobControl.h"

namespace qx {

namespace {

int32_t DefaultStopJob(DeviceContext* ctx, uint32_t, uint32_t* handle) {
  return StopJobAsExport(ctx, handle);
}
int32_t DefaultGlueStart(uint32_t, const char*) { return QX_SUCCESS; }
void DefaultGlueTerminate() {}

}  // namespace

DriverHooks DefaultDriverHooks() {
  return DriverHooks{OpenDevice,     CloseDevice,      BuildDeviceAbility,
                     DefaultStopJob, DefaultGlueStart, DefaultGlueTerminate};
}

DriverHooks& Hooks() {
  static DriverHooks hooks = DefaultDriverHooks();
  return hooks;
}

}  // namespace qx
