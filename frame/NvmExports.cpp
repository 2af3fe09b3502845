// Non-volatile memory exports. Each checks its arguments and maps the handle; the body below it
// answers "unsupported request" until the non-volatile record code is wired in.
#include <cstdint>

#include "frame/DeviceContext.h"
#include "frame/ExportCommon.h"

namespace qx {
namespace {

// The limit is inclusive: tags 0 to 12 pass and 13 is refused.
constexpr uint32_t kMaxNvmTag = 12;

// The caller's record pointer is left unwritten, so there is no block to free after this result.
int32_t ReadNVMDataBody(DeviceContext*, void**, uint32_t) { return QX_PARAMETER_CHECK_ERROR; }
int32_t WriteNVMDataBody(DeviceContext*, uint32_t, uint32_t, const void*, uint32_t) {
  return QX_PARAMETER_CHECK_ERROR;
}
int32_t TestNVMBody(DeviceContext*) { return QX_PARAMETER_CHECK_ERROR; }
int32_t InitializeNVMBody(DeviceContext*, const NVMInitInfo*) { return QX_PARAMETER_CHECK_ERROR; }

// Gives the caller no result to test, so stopping the export depends on FailExport not returning
// normally.
void RequireKnownTag(uint32_t tag) {
  if (tag > kMaxNvmTag) {
    PrintLog(1, "Unknow Tag.");
    FailExport(QX_PARAMETER_CHECK_ERROR);
  }
}

}  // namespace
}  // namespace qx

using namespace qx;

QX_EXPORT StatusCode QXReadNVMData(uint32_t, DeviceHandle* handle, void** record, uint32_t tag) {
  static constexpr ExportLog kLog{"=> QXReadNVMData -------> HDevice = %d",
                                  "<= QXReadNVMData ret=%d"};
  // The tag is tested inside the body, so it is looked at only once RunDeviceExport has called the
  // lambda. The lambda captures by reference and must therefore finish before the export returns.
  return RunDeviceExport(kLog, handle, {record}, [&](DeviceContext* ctx) {
    RequireKnownTag(tag);
    return ReadNVMDataBody(ctx, record, tag);
  });
}

QX_EXPORT StatusCode QXWriteNVMData(uint32_t, DeviceHandle* handle, uint32_t tag, uint32_t type,
                                    const void* data, uint32_t writeToDevice) {
  static constexpr ExportLog kLog{"=> QXWriteNVMData -------> HDevice = %d",
                                  "<= QXWriteNVMData ret=%d"};
  return RunDeviceExport(kLog, handle, {data}, [&](DeviceContext* ctx) {
    // Logged before the tag check, so a refused tag still shows up in the log. The cast to long
    // matches %ld.
    PrintLog(1, " Tag=%ld Type=%d WriteToDevice=%d", static_cast<long>(tag), type, writeToDevice);
    RequireKnownTag(tag);
    return WriteNVMDataBody(ctx, tag, type, data, writeToDevice);
  });
}

QX_EXPORT StatusCode QXTestNVM(uint32_t, DeviceHandle* handle) {
  static constexpr ExportLog kLog{"=> TestNVM -------> HDevice = %d", "<= TestNVM ret=%d"};
  // The pointer list is empty because the handle is the only pointer this export takes.
  return RunDeviceExport(kLog, handle, {}, [&](DeviceContext* ctx) { return TestNVMBody(ctx); });
}

QX_EXPORT StatusCode QXInitializeNVM(uint32_t, DeviceHandle* handle, const NVMInitInfo* info) {
  static constexpr ExportLog kLog{"=> InitializeNVM",
                                  "<= InitializeNVM ret=%d"};
  // The info pointer goes in twice: in the list for RunDeviceExport and, through the capture, to
  // the body.
  return RunDeviceExport(kLog, handle, {info},
                         [&](DeviceContext* ctx) { return InitializeNVMBody(ctx, info); });
}
