// Pass-through and tagged-value exports. Each checks its arguments and records and maps the
// handle; the body below it answers "unsupported request" until the pass-through code is wired
// in.
#include <cstdint>

#include "core/DeviceContext.h"
#include "api/ExportCommon.h"

namespace qx {
namespace {

int32_t ScsiCommandBody(DeviceContext*, const ScsiCommand*) { return QX_PARAMETER_CHECK_ERROR; }
int32_t UsbBypassBody(DeviceContext*, const UsbBypassRequest*, uint8_t*) {
  return QX_PARAMETER_CHECK_ERROR;
}
int32_t GeneralOperationBody(DeviceContext*, uint32_t, uint32_t, uint32_t, uint32_t, uint8_t*) {
  return QX_PARAMETER_CHECK_ERROR;
}
int32_t ReadNetworkValueBody(DeviceContext*, uint32_t, uint8_t**) {
  return QX_PARAMETER_CHECK_ERROR;
}
int32_t WriteNetworkValueBody(DeviceContext*, uint32_t, uint32_t, const uint8_t*) {
  return QX_PARAMETER_CHECK_ERROR;
}

}  // namespace
}  // namespace qx

using namespace qx;

QX_EXPORT StatusCode QXSCSICommand(uint32_t, DeviceHandle* handle, const ScsiCommand* command) {
  static constexpr ExportLog kLog{"=> QXSCSICommand -------> HDevice = %d",
                                  "<= QXSCSICommand ret=%d"};
  return RunDeviceExport(kLog, handle, {command},
                         [&](DeviceContext* ctx) { return ScsiCommandBody(ctx, command); });
}

QX_EXPORT StatusCode QXUSBBypass(uint32_t, DeviceHandle* handle, const UsbBypassRequest* request,
                                 uint8_t* data) {
  static constexpr ExportLog kLog{"=> QXUSBBypass -------> HDevice = %d", "<= QXUSBBypass ret=%d"};
  return RunDeviceExport(kLog, handle, {request, data},
                         [&](DeviceContext* ctx) { return UsbBypassBody(ctx, request, data); });
}

QX_EXPORT StatusCode QXGeneralOperation(uint32_t, DeviceHandle* handle, uint32_t operation,
                                        uint32_t tag, uint32_t dataType, uint32_t count,
                                        uint8_t* data) {
  static constexpr ExportLog kLog{"=> QXGeneralOperation -------> HDevice = %d",
                                  "<= QXGeneralOperation ret=%d"};
  return RunDeviceExport(kLog, handle, {}, [&](DeviceContext* ctx) {
    const uint32_t op = operation & 0xFF;
    PrintLog(1, "  Operation=%s, Tag=%d, DataType=%x , Data Count=%d",
             op == 1 ? "Read" : (op == 2 ? "Write" : "Unknow"), tag, dataType, count);
    if (op != 1 && op != 2) FailExport(QX_PARAMETER_CHECK_ERROR);
    if (count != 0) RequirePointer(data);
    return GeneralOperationBody(ctx, op, tag, dataType, count, data);
  });
}

QX_EXPORT StatusCode QXReadNetworkValue(uint32_t, DeviceHandle* handle, uint32_t which,
                                        uint8_t** value) {
  static constexpr ExportLog kLog{"=> QXReadNetworkValue -------> HDevice = %d",
                                  "<= QXReadNetworkValue ret=%d"};
  return RunDeviceExport(kLog, handle, {value}, [&](DeviceContext* ctx) {
    if (which > 1) FailExport(QX_PARAMETER_CHECK_ERROR);
    return ReadNetworkValueBody(ctx, which, value);
  });
}

QX_EXPORT StatusCode QXWriteNetworkValue(uint32_t, DeviceHandle* handle, uint32_t tag,
                                         uint32_t size, const uint8_t* data) {
  static constexpr ExportLog kLog{"=> QXWriteNetworkValue -------> HDevice = %d",
                                  "<= QXWriteNetworkValue ret=%d"};
  return RunDeviceExport(kLog, handle, {}, [&](DeviceContext* ctx) {
    PrintLog(1, " Tag=%ld Size=%d", static_cast<long>(tag), size);
    if (tag < 1 || tag > 7) FailExport(QX_PARAMETER_CHECK_ERROR);
    if (size != 0) RequirePointer(data);
    return WriteNetworkValueBody(ctx, tag, size, data);
  });
}
