// Device utility exports: buttons, sensors, paper release, calibration and raw-data records,
// flash memory, and the image sent to the device. Each checks its arguments and records and maps
// the handle; the body below it answers "unsupported request" until the device utilities are
// wired in.
#include <cstdint>

#include "core/DeviceContext.h"
#include "api/ExportCommon.h"

namespace qx {
namespace {

int32_t ReadPushButtonBody(DeviceContext*, PushButtonInfo**) { return QX_PARAMETER_CHECK_ERROR; }
int32_t SensorStatusBody(DeviceContext*, uint32_t, uint8_t*) { return QX_PARAMETER_CHECK_ERROR; }
int32_t ReleasePaperBody(DeviceContext*, uint32_t, uint32_t, uint32_t) {
  return QX_PARAMETER_CHECK_ERROR;
}
int32_t SendRawDataControlBody(DeviceContext*, const RawDataControl*) {
  return QX_PARAMETER_CHECK_ERROR;
}
int32_t ShadingCalibrationBody(DeviceContext*, int32_t) { return QX_PARAMETER_CHECK_ERROR; }
int32_t SendControlRawDataBody(DeviceContext*, const ControlRawData*, ControlRawDataAnswer*) {
  return QX_PARAMETER_CHECK_ERROR;
}
int32_t ReadRawDataBody(DeviceContext*, uint8_t*, uint32_t) { return QX_PARAMETER_CHECK_ERROR; }
int32_t ReadFlashRAMInfoBody(DeviceContext*, FlashRAMInfo*) { return QX_PARAMETER_CHECK_ERROR; }
int32_t ReadFlashRAMDataBody(DeviceContext*, uint8_t*, uint32_t) {
  return QX_PARAMETER_CHECK_ERROR;
}
int32_t SendImageInfoBody(DeviceContext*, const ImageInfo*) { return QX_PARAMETER_CHECK_ERROR; }
int32_t StartSendBody(DeviceContext*) { return QX_PARAMETER_CHECK_ERROR; }
int32_t SendImageDataBody(DeviceContext*, const uint8_t*, uint32_t) {
  return QX_PARAMETER_CHECK_ERROR;
}
int32_t StopSendBody(DeviceContext*) { return QX_PARAMETER_CHECK_ERROR; }

constexpr uint32_t kMaxImageMode = 5;

}  // namespace
}  // namespace qx

using namespace qx;

QX_EXPORT StatusCode QXReadPushButton(uint32_t, DeviceHandle* handle, PushButtonInfo** record) {
  // Beside every other export: its own handle, no device lock.
  static constexpr ExportLog kLog{"=> QXReadPushButton -------> HDevice = %d",
                                  "<= QXReadPushButton ret=%d", ExportRole::kBeside};
  return RunDeviceExport(kLog, handle, {record},
                         [&](DeviceContext* ctx) { return ReadPushButtonBody(ctx, record); });
}

QX_EXPORT StatusCode QXSensorStatus(uint32_t, DeviceHandle* handle, const uint32_t* sensor,
                                    uint8_t* status) {
  // During a job the feeder sensor is answered from the job's state, beside the job's exports.
  static constexpr ExportLog kLog{"=> QXSensorStatus -------> HDevice = %d",
                                  "<= QXSensorStatus ret=%d", ExportRole::kBesideDuringJob};
  return RunDeviceExport(kLog, handle, {sensor, status}, [&](DeviceContext* ctx) {
    PrintLog(1, " Sensor=%ld", static_cast<long>(*sensor));
    if (*sensor > 1) {
      PrintLog(1, " Sensor ID (%ld) is not support.", static_cast<long>(*sensor));
      FailExport(QX_PARAMETER_CHECK_ERROR);
    }
    return SensorStatusBody(ctx, *sensor, status);
  });
}

QX_EXPORT StatusCode QXReleasePaper(uint32_t, DeviceHandle* handle, uint32_t direction,
                                    uint32_t pages, uint32_t extraSetting) {
  static constexpr ExportLog kLog{"=> QXReleasePaper -------> HDevice = %d",
                                  "<= QXReleasePaper ret=%d"};
  return RunDeviceExport(kLog, handle, {}, [&](DeviceContext* ctx) {
    PrintLog(1, " Dir = %d , Pages = %d , ExtraSetting=0x%08x", direction, pages, extraSetting);
    return ReleasePaperBody(ctx, direction, pages, extraSetting);
  });
}

QX_EXPORT StatusCode QXSendRawDataControl(uint32_t, DeviceHandle* handle,
                                          const RawDataControl* record) {
  static constexpr ExportLog kLog{"=> QXSendRawDataControl -------> HDevice = %d",
                                  "<= QXSendRawDataControl ret=%d"};
  return RunDeviceExport(kLog, handle, {record}, [&](DeviceContext* ctx) {
    RequireVersion200(record);
    return SendRawDataControlBody(ctx, record);
  });
}

QX_EXPORT StatusCode QXShadingCalibration(uint32_t, DeviceHandle* handle, int32_t value) {
  static constexpr ExportLog kLog{"=> ShadingCalibration -------> HDevice = %d",
                                  "<= ShadingCalibration ret=%d"};
  return RunDeviceExport(kLog, handle, {},
                         [&](DeviceContext* ctx) { return ShadingCalibrationBody(ctx, value); });
}

QX_EXPORT StatusCode QXSendControlRawData(uint32_t, DeviceHandle* handle,
                                          const ControlRawData* request,
                                          ControlRawDataAnswer* answer) {
  static constexpr ExportLog kLog{"=> SendControlRawData -------> HDevice = %d",
                                  "<= SendControlRawData ret=%d"};
  // The request goes out whatever its version; only a version-200 request is kept.
  return RunDeviceExport(kLog, handle, {request, answer}, [&](DeviceContext* ctx) {
    return SendControlRawDataBody(ctx, request, answer);
  });
}

QX_EXPORT StatusCode QXReadRawData(uint32_t, DeviceHandle* handle, uint8_t* buffer, uint32_t size) {
  static constexpr ExportLog kLog{"=> ReadRawData -------> HDevice = %d", "<= ReadRawData ret=%d"};
  return RunDeviceExport(kLog, handle, {buffer},
                         [&](DeviceContext* ctx) { return ReadRawDataBody(ctx, buffer, size); });
}

QX_EXPORT StatusCode QXReadFlashRAMInfo(uint32_t, DeviceHandle* handle, FlashRAMInfo* record) {
  static constexpr ExportLog kLog{"=> ReadFlashRAMInfo -------> HDevice = %d",
                                  "<= ReadFlashRAMInfo ret=%d"};
  return RunDeviceExport(kLog, handle, {record},
                         [&](DeviceContext* ctx) { return ReadFlashRAMInfoBody(ctx, record); });
}

QX_EXPORT StatusCode QXReadFlashRAMData(uint32_t, DeviceHandle* handle, uint8_t* buffer,
                                        uint32_t size) {
  static constexpr ExportLog kLog{"=> ReadFlashRAMData -------> HDevice = %d",
                                  "<= ReadFlashRAMData ret=%d"};
  return RunDeviceExport(kLog, handle, {buffer}, [&](DeviceContext* ctx) {
    return ReadFlashRAMDataBody(ctx, buffer, size);
  });
}

QX_EXPORT StatusCode QXSendImageInfo(uint32_t, DeviceHandle* handle, const ImageInfo* record) {
  static constexpr ExportLog kLog{"=> QXSendImageInfoHWProcess -------> HDevice = %d",
                                  "<= QXSendImageInfoHWProcess ret=%d"};
  return RunDeviceExport(kLog, handle, {record}, [&](DeviceContext* ctx) {
    RequireVersion200(record);
    if (record->dwImageMode > kMaxImageMode) {
      PrintLog(1, " APParam.ImageMode %d is not support.", record->dwImageMode);
      FailExport(QX_PARAMETER_CHECK_ERROR);
    }
    return SendImageInfoBody(ctx, record);
  });
}

QX_EXPORT StatusCode QXStartSend(uint32_t, DeviceHandle* handle) {
  static constexpr ExportLog kLog{"=> QXStartSend -------> HDevice = %d", "<= QXStartSend ret=%d"};
  return RunDeviceExport(kLog, handle, {}, [&](DeviceContext* ctx) { return StartSendBody(ctx); });
}

QX_EXPORT StatusCode QXSendImageData(uint32_t, DeviceHandle* handle, const uint8_t* data,
                                     uint32_t size) {
  static constexpr ExportLog kLog{"=> QXSendImageData -------> HDevice = %d",
                                  "<= QXSendImageData ret=%d"};
  return RunDeviceExport(kLog, handle, {}, [&](DeviceContext* ctx) {
    PrintLog(1, "  size = %d", size);
    if (size != 0) RequirePointer(data);
    return SendImageDataBody(ctx, data, size);
  });
}

QX_EXPORT StatusCode QXStopSend(uint32_t, DeviceHandle* handle) {
  static constexpr ExportLog kLog{"=> QXStopSend -------> HDevice = %d", "<= QXStopSend ret=%d"};
  return RunDeviceExport(kLog, handle, {}, [&](DeviceContext* ctx) { return StopSendBody(ctx); });
}
