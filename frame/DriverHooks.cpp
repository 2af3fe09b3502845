// Defaults of the lifecycle hooks: they hold until the device open, the job control and the
// image-library glue are wired in.
#include "frame/DriverHooks.h"

#include "frame/DeviceContext.h"
#include "frame/JobControl.h"

namespace qx {

namespace {

bool DefaultOpenDevice(DeviceContext*) { return true; }
bool DefaultCloseDevice(DeviceContext*) { return true; }
int32_t DefaultBuildDeviceAbility(DeviceContext*, DeviceAbility**) {
  return QX_PARAMETER_CHECK_ERROR;
}
int32_t DefaultStopJob(DeviceContext* ctx, uint32_t, uint32_t*) { return StopJob(ctx); }
int32_t DefaultGlueStart(uint32_t, const char*) { return QX_SUCCESS; }
void DefaultGlueTerminate() {}

}  // namespace

DriverHooks DefaultDriverHooks() {
  return DriverHooks{DefaultOpenDevice, DefaultCloseDevice, DefaultBuildDeviceAbility,
                     DefaultStopJob,    DefaultGlueStart,   DefaultGlueTerminate};
}

DriverHooks& Hooks() {
  static DriverHooks hooks = DefaultDriverHooks();
  return hooks;
}

}  // namespace qx
