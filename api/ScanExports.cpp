// Scan set-up and job-control exports. Each checks its arguments and records and maps the handle;
// the set-up bodies are in ScanSetup.cpp, the job-control bodies in JobControl.cpp.
#include <cstdint>

#include "core/DeviceContext.h"
#include "api/ExportCommon.h"
#include "api/JobControl.h"
#include "api/ScanSetup.h"

namespace qx {
namespace {

// Forms the exported entry points for setting up a scan and for starting and stopping jobs, scans
// and reads. Control runs from the export through RunDeviceExport, which gets the pointers to
// check and supplies the DeviceContext, into a lambda that checks version and range and calls the
// body. The small wrappers here only forward to the job-control functions. The exports that can
// cancel running work use ExportRole::kBeside in their log record, the others leave the role at
// its default.
int32_t StopJobBody(DeviceContext* ctx) { return StopJob(ctx); }
int32_t StartScanBody(DeviceContext* ctx, uint32_t callerId, uint32_t* handle,
                      ScanCallback callback, uint32_t blockSize) {
  return StartScan(ctx, callerId, handle, callback, blockSize);
}
int32_t StopScanBody(DeviceContext* ctx, uint32_t control) { return StopScan(ctx, control); }
int32_t StartReadBody(DeviceContext* ctx, uint32_t callerId, uint32_t* handle,
                      ScanCallback callback, uint32_t blockSize) {
  return StartRead(ctx, callerId, handle, callback, blockSize);
}
int32_t StopReadBody(DeviceContext* ctx) { return StopRead(ctx); }

}  // namespace
}  // namespace qx

using namespace qx;

// The version is checked before SetParameterBody reads the record, which it logs, copies and
// stores.
QX_EXPORT StatusCode QXSetParameter(uint32_t, DeviceHandle* handle, const ScanParameter* param) {
  static constexpr ExportLog kLog{"=> QXSetParameter -------> HDevice = %d",
                                  "<= QXSetParameter ret=%d"};
  return RunDeviceExport(kLog, handle, {param}, [&](DeviceContext* ctx) {
    RequireVersion200(param);
    return SetParameterBody(ctx, param);
  });
}

QX_EXPORT StatusCode QXSetHWProcess(uint32_t, DeviceHandle* handle, const HWImageProcParam* param,
                                    uint32_t side) {
  static constexpr ExportLog kLog{"=> QXSetHWProcess -------> HDevice = %d",
                                  "<= QXSetHWProcess ret=%d"};
  return RunDeviceExport(kLog, handle, {param}, [&](DeviceContext* ctx) {
    PrintLog(1, " Side=%d", side);
    // Side 0 means both sides, 1 the front and 2 the rear, as SetHWProcessBody uses them.
    // SetHWProcessBody repeats this check for itself.
    if (side > 2) FailExport(QX_PARAMETER_CHECK_ERROR);
    RequireVersion200(param);
    return SetHWProcessBody(ctx, param, side);
  });
}

// bits is logged here as the application gave it, but SetGammaBody does not use it: the depth
// follows from the scanner's inquiry data. filter and head are range-checked later, in
// IntenalSetGamma.
QX_EXPORT StatusCode QXSetGamma(uint32_t, DeviceHandle* handle, const uint8_t* table,
                                uint32_t size, uint32_t bits, int32_t filter, int32_t head) {
  static constexpr ExportLog kLog{"=> QXSetGamma -------> HDevice = %d", "<= QXSetGamma ret=%d"};
  return RunDeviceExport(kLog, handle, {table}, [&](DeviceContext* ctx) {
    PrintLog(1, " Size=%d   bits=%d   Filter=%d   head=%d", size, bits, filter, head);
    return SetGammaBody(ctx, table, size, bits, filter, head);
  });
}

// record must point to a pointer. If that pointer is null, RequestImageInfoBody allocates the
// record and stores its address there; otherwise it fills the application's own.
QX_EXPORT StatusCode QXRequestImageInfo(uint32_t, DeviceHandle* handle, ImageInformation** record) {
  static constexpr ExportLog kLog{"=> QXRequestImageInfo -------> HDevice = %d",
                                  "<= QXRequestImageInfo ret=%d"};
  return RunDeviceExport(kLog, handle, {record},
                         [&](DeviceContext* ctx) { return RequestImageInfoBody(ctx, record); });
}

QX_EXPORT StatusCode QXStartJob(uint32_t, DeviceHandle* handle) {
  static constexpr ExportLog kLog{"=>QXStartJob -------> HDevice = %d", "<=QXStartJob out = %i"};
  return RunDeviceExport(kLog, handle, {}, [&](DeviceContext* ctx) { return StartJobBody(ctx); });
}

QX_EXPORT StatusCode QXStopJob(uint32_t, DeviceHandle* handle) {
  // Its cancel runs beside; its job end takes the gate itself.
  static constexpr ExportLog kLog{"=>QXStopJob -------> HDevice = %d", "<=QXStopJob out = %i",
                                  ExportRole::kBeside};
  return RunDeviceExport(kLog, handle, {}, [&](DeviceContext* ctx) { return StopJobBody(ctx); });
}

// Unlike most exports here this one uses callerId, and it passes handle on as well as the context
// mapped from it, because StartScan takes both.
QX_EXPORT StatusCode QXStartScan(uint32_t callerId, DeviceHandle* handle, ScanCallback callback,
                                 uint32_t blockSize) {
  static constexpr ExportLog kLog{"=> QXStartScan -------> HDevice = %d", "<= QXStartScan ret=%d"};
  // Without a callback nothing could receive the page.
  return RunDeviceExport(kLog, handle, {reinterpret_cast<const void*>(callback)},
                         [&](DeviceContext* ctx) {
                           return StartScanBody(ctx, callerId, handle, callback, blockSize);
                         });
}

QX_EXPORT StatusCode QXStopScan(uint32_t, DeviceHandle* handle, uint32_t control) {
  static constexpr ExportLog kEnd{"=> QXStopScan -------> HDevice = %d", "<= QXStopScan ret=%d"};
  static constexpr ExportLog kCancel{"=> QXStopScan -------> HDevice = %d", "<= QXStopScan ret=%d",
                                     ExportRole::kBeside};
  // Only control 1 is a cancel and runs beside other work. Any other value uses kEnd with the
  // default role. Both records log the same text, so the role is the only difference between them.
  return RunDeviceExport(control == 1 ? kCancel : kEnd, handle, {},
                         [&](DeviceContext* ctx) { return StopScanBody(ctx, control); });
}

QX_EXPORT StatusCode QXStartRead(uint32_t callerId, DeviceHandle* handle, ScanCallback callback,
                                 uint32_t blockSize) {
  static constexpr ExportLog kLog{"=> QXStartRead -------> HDevice = %d", "<= QXStartRead ret=%d"};
  // The pointer list is empty, so a null callback is let through to StartRead, whereas QXStartScan
  // insists on one.
  return RunDeviceExport(kLog, handle, {}, [&](DeviceContext* ctx) {
    return StartReadBody(ctx, callerId, handle, callback, blockSize);
  });
}

QX_EXPORT StatusCode QXStopRead(uint32_t, DeviceHandle* handle) {
  static constexpr ExportLog kLog{"=> QXStopRead -------> HDevice = %d", "<= QXStopRead ret=%d"};
  return RunDeviceExport(kLog, handle, {}, [&](DeviceContext* ctx) { return StopReadBody(ctx); });
}
