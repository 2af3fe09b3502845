// Device utility exports: buttons, sensors, paper release, calibration and raw-data records,
// flash memory, and the image a later read-mode job sends to the device.
#include <cstdint>
#include <cstring>

#include "api/ExportCommon.h"
#include "core/DeviceContext.h"
#include "core/DriverState.h"
#include "core/Records.h"
#include "device/CScanner.h"
#include "device/DataTypeCode.h"
#include "device/InquiryData.h"
#include "device/IoObject.h"
#include "platform/Alloc.h"
#include "platform/ByteOrder.h"

namespace qx {
namespace {

// ImageFormatCode has a case for each mode from 0 to 5. A higher limit needs a new case there too,
// or the added mode goes into the block with format code 0.
constexpr uint32_t kMaxImageMode = 5;
constexpr uint32_t kPushButtonBytes = 20;
// Bytes 0 to 3 of the button record hold its version and size words, so the device's status goes
// in behind them.
constexpr uint32_t kButtonStatusOffset = 4;
constexpr uint32_t kButtonStatusBytes = 8;
constexpr uint32_t kMediaStatusBytes = 5;
constexpr uint32_t kPaperReleaseBytes = 7;
constexpr uint8_t kCatchPaperBit = 0x10;  // inquiry 92: the scanner holds paper after an eject
constexpr uint32_t kControlBlockBytes = 20;
constexpr uint32_t kControlAnswerBytes = 36;
constexpr uint32_t kControlAnswerWords = 5;
constexpr uint32_t kRecordBytes = 36;
constexpr uint32_t kFlashInfoBytes = 44;
constexpr uint32_t kFlashSignature = 0x00AABBCC;
constexpr uint32_t kSendImageBlockBytes = 36;

// The bodies below build these records as byte arrays at fixed offsets and copy them whole. A
// field or padding change that alters a size has to stop the build, because the copies would then
// run past a record or leave part of it unset.
static_assert(sizeof(PushButtonInfo) == kPushButtonBytes);
static_assert(sizeof(RawDataControl) == kRecordBytes);
static_assert(sizeof(ControlRawData) == kControlBlockBytes);
static_assert(sizeof(ControlRawDataAnswer) == kControlAnswerBytes);
static_assert(sizeof(FlashRAMInfo) == kFlashInfoBytes);
static_assert(sizeof(DeviceSetUp::SendImageBlock) == kSendImageBlockBytes);

// The flag is read with load() because callers may poll from one thread while a job runs on
// another.
bool JobRuns(const DeviceContext* ctx) { return ctx->job.JobRunning.load() != 0; }

// A failed device operation: its status becomes the last error and the result.
[[noreturn]] void FailDevice(DeviceContext* ctx) {
  // The status has to be stored before FailExport, since the 0 passed there brings no code of its
  // own. FailExport leaves by raising, so a DeviceLockScope open in the calling body is unwound on
  // the way out.
  KeepDeviceStatus(ctx);
  FailExport(0);
}

// Without a scanner object there is no inquiry block to ask, and the feature counts as not
// offered.
bool Offers(const DeviceContext* ctx, uint32_t field, uint8_t mask) {
  return ctx->scanner != nullptr && ctx->scanner->Inquiry().Bit(field, mask);
}

// Used for records the application reads, which stay in host order; blocks for the device use
// PutBE16 and PutBE32 instead. The memcpy is needed because a byte array promises no alignment for
// a 16-bit write.
void WriteHost16(uint8_t* at, uint16_t value) { std::memcpy(at, &value, sizeof value); }

// The button is read on whatever thread the application polls from, while another may scan:
// it leaves the context's last error alone and gives its failure as the result only.
int32_t ReadPushButtonBody(DeviceContext* ctx, PushButtonInfo** record) {
  // These bytes start at zero and are filled only when no job runs, so during a job the caller
  // receives 20 zero bytes, version and size words included.
  uint8_t bytes[kPushButtonBytes] = {};
  // During a job the device is the job's: the record says "no button" without asking it.
  if (!JobRuns(ctx)) {
    if (ctx->io == nullptr) return QX_NOT_FIND_SCANNER;
    if (!ctx->io->GetButtonStatus(bytes + kButtonStatusOffset)) {
      const int32_t status = ctx->io->GetLastStatus();
      // A failed call that left status 0 must not come back as success, so it is turned into
      // QX_SYSTEM_ERROR.
      return status != 0 ? status : QX_SYSTEM_ERROR;
    }
    WriteHost16(bytes, kRecordVersion);
    WriteHost16(bytes + 2, kPushButtonBytes);
  }
  // The caller may bring its own record or leave *record null to be given a block. Allocation
  // waits until the device has answered, so a failed read neither leaks a block nor changes
  // *record.
  PushButtonInfo* out = *record;
  if (out == nullptr) {
    out = static_cast<PushButtonInfo*>(DriverBlockAlloc(kPushButtonBytes));
    if (out == nullptr) {
      PrintLog(1, "memory allocation failed : %s", "QXReadPushButton");
      return QX_ALLOCATE_MEMORY_FAILED;
    }
    *record = out;
  }
  std::memcpy(out, bytes, kPushButtonBytes);
  return QX_SUCCESS;
}

// Outside a job the device is asked and its answer kept; during a job that kept answer is returned
// without taking the lock, so the call does not wait for the scan.
int32_t FeederSensor(DeviceContext* ctx, uint8_t* status) {
  if (JobRuns(ctx)) {
    *status = ctx->page.SavedPaperStatus;
    PrintLog(1, " Job is working, return last status= %x", ctx->page.SavedPaperStatus);
    return QX_SUCCESS;
  }
  // Cleared before the exchange, so that a failed check leaves 0 and not an old status for a later
  // call during a job.
  ctx->page.SavedPaperStatus = 0;
  DeviceLockScope lock(ctx);
  uint8_t answer[kMediaStatusBytes] = {};
  if (!ctx->io->MediaCheck(answer, sizeof answer, 0)) FailDevice(ctx);
  // Only byte 4 of the five-byte answer is used, both for the caller and for the kept status.
  ctx->page.SavedPaperStatus = answer[4];
  *status = answer[4];
  PrintLog(1, " ADF media check return status= %x", answer[4]);
  return QX_SUCCESS;
}

int32_t SensorStatusBody(DeviceContext* ctx, uint32_t sensor, uint8_t* status) {
  // FeederSensor takes the lock itself because one of its paths must work without it; taking it
  // here first would make a call during a job wait.
  if (sensor == 0) return FeederSensor(ctx, status);
  DeviceLockScope lock(ctx);
  if (!ctx->io->RequestSense(0)) FailDevice(ctx);
  return QX_SUCCESS;
}

int32_t ReleasePaperBody(DeviceContext* ctx, uint32_t direction, uint32_t extraSetting) {
  // Only bit 0 of extraSetting is looked at. The request is refused before the lock is taken, so
  // nothing reaches a scanner that does not offer the function.
  const bool catchPaper = (extraSetting & 0x1) != 0;
  if (catchPaper && !Offers(ctx, kInqFlags92, kCatchPaperBit)) {
    PrintLog(1, "Not support catch paper after eject");
    FailExport(QX_PARAMETER_CHECK_ERROR);
  }
  // With direction 1 and paper to be held, the block is {0, 0, 1, 1, 1, 0, 0}. It is sent under
  // kDataControlAnswer, the same code under which SendControlRawDataBody reads its reply.
  uint8_t block[kPaperReleaseBytes] = {};
  block[2] = 1;
  block[3] = static_cast<uint8_t>(direction);
  block[4] = catchPaper ? 1 : 0;
  DeviceLockScope lock(ctx);
  if (!ctx->io->SendData(block, sizeof block, kDataControlAnswer)) FailDevice(ctx);
  return QX_SUCCESS;
}

int32_t SendRawDataControlBody(DeviceContext* ctx, const RawDataControl* record) {
  if (!CheckRecordVersion(record)) FailExport(QX_PARAMETER_CHECK_ERROR);
  // Nothing is sent here. ShadingRequest later takes bytes 4 to 11, 20 and 21 from this copy, and
  // ReadFlashRAMInfoBody takes byte 20, so the record must be set before either is used. A record
  // with a wrong version leaves the previous copy in place.
  std::memcpy(ctx->setup.RawDataControl, record, kRecordBytes);
  return QX_SUCCESS;
}

// The calibration request made from the kept raw-data control record.
ControlRawData ShadingRequest(const uint8_t* rdc, int32_t value) {
  uint8_t b[kControlBlockBytes] = {};
  WriteHost16(b, kRecordVersion);
  WriteHost16(b + 2, kControlBlockBytes);
  // The request code is copied in host order; SendControlRawDataBody turns it round when it builds
  // the device's block.
  std::memcpy(b + 4, rdc + 4, 8);  // request code, bytes 6 and 7, bytes 8 to 11
  b[12] = rdc[20];
  b[13] = static_cast<uint8_t>(value);
  b[14] = 1;
  const uint8_t mode = rdc[21];
  // Modes 0, 1 and 5 pass unchanged and any other becomes 1: a kept mode of 5 stays 5, while 2 is
  // sent as 1.
  b[15] = (mode == 0 || mode == 1 || mode == 5) ? mode : 1;
  ControlRawData request;
  std::memcpy(&request, b, sizeof request);
  return request;
}

int32_t SendControlRawDataBody(DeviceContext* ctx, const ControlRawData* request,
                               ControlRawDataAnswer* answer) {
  const uint8_t* req = reinterpret_cast<const uint8_t*>(request);
  // The request goes out whatever its version; only a version-200 request is kept.
  if (request->wVersion == kRecordVersion) {
    std::memcpy(ctx->setup.ControlRequestCopy, req, kControlBlockBytes);
  }
  // The device's block shares the record's length but not its head: byte 2 is 1 and byte 3 the
  // length, where the record has its version and size words.
  uint8_t block[kControlBlockBytes] = {};
  block[2] = 1;
  block[3] = kControlBlockBytes;
  // Only the request code is a word that needs turning: 0x0102 goes out as 01 02. Bytes 6 to 19
  // are copied as they stand.
  PutBE16(block + 4, request->wRequestCode);
  std::memcpy(block + 6, req + 6, kControlBlockBytes - 6);

  uint8_t reply[kControlAnswerBytes] = {};
  {
    // One lock covers both exchanges, so no other locked call can come between the request and the
    // reply that belongs to it. It is released before the reply is converted.
    DeviceLockScope lock(ctx);
    if (!ctx->io->SendData(block, sizeof block, kDataControlRaw)) FailDevice(ctx);
    if (!ctx->io->ReadData(reply, sizeof reply, kDataControlAnswer)) FailDevice(ctx);
  }
  uint8_t kept[kControlAnswerBytes] = {};
  WriteHost16(kept, kRecordVersion);
  WriteHost16(kept + 2, kControlBlockBytes);
  // The five words at bytes 4 to 13 are turned from big-endian to host order; the rest of the
  // reply is not passed on and stays zero in the record.
  for (uint32_t i = 0; i < kControlAnswerWords; ++i) {
    WriteHost16(kept + 4 + 2 * i, GetBE16(reply + 4 + 2 * i));
  }
  // The context keeps its own copy beside the caller's. Both are written only after the two
  // exchanges succeeded, so a failure leaves the earlier answer as it was.
  std::memcpy(ctx->setup.ControlAnswer, kept, sizeof kept);
  std::memcpy(answer, kept, sizeof kept);
  return QX_SUCCESS;
}

int32_t ReadRawDataBody(DeviceContext* ctx, uint8_t* buffer, uint32_t size) {
  // The lock is held for the whole transfer, so other locked calls wait until the read has ended.
  DeviceLockScope lock(ctx);
  uint32_t delivered = 0;
  // An end of page or of file is a failure here: the caller is not told how much arrived.
  if (!ctx->io->ReadImage(ctx, buffer, nullptr, size, kDataRaw, &delivered)) FailDevice(ctx);
  return QX_SUCCESS;
}

int32_t ReadFlashRAMInfoBody(DeviceContext* ctx, FlashRAMInfo* record) {
  // The record is made from kept state without asking the device. Its size is meaningful only
  // after QXShadingCalibration has filled ShadingAnswer, with the raw-data control record still
  // the one used for that calibration.
  uint8_t b[kFlashInfoBytes] = {};
  WriteHost16(b, kRecordVersion);
  WriteHost16(b + 2, kFlashInfoBytes);
  b[4] = 1;
  b[5] = 4;
  // Offsets 10 and 14 are not multiples of four, so the 32-bit values are copied in as bytes.
  std::memcpy(b + 10, &kFlashSignature, sizeof kFlashSignature);
  // The size comes from the last calibration answer, scaled by the kind of flash kept in the
  // raw-data control record.
  uint16_t word;
  std::memcpy(&word, ctx->setup.ShadingAnswer + 4, sizeof word);
  // Widened to 32 bits before scaling, because three times a 16-bit word may not fit in one: 30000
  // becomes 90000.
  uint32_t flashSize = word;
  const uint8_t kind = ctx->setup.RawDataControl[20];
  // A word of 800 gives 100 for kinds 0 and 1, and 2400 for kinds 3 and 4. Any other kind, 2 among
  // them, leaves it at 800.
  if (kind == 0 || kind == 1) {
    flashSize /= 8;
  } else if (kind == 3 || kind == 4) {
    flashSize *= 3;
  }
  std::memcpy(b + 14, &flashSize, sizeof flashSize);
  std::memcpy(record, b, sizeof b);
  return QX_SUCCESS;
}

// Each code is a single bit, from 1 to 512. In modes 2 and 4 the depth chooses it: mode 2 with 8
// bits gives 16, mode 4 with 24 bits gives 128. A depth without an entry gives 0, which the caller
// writes into the block as it is; the other modes ignore the depth.
uint32_t ImageFormatCode(uint32_t mode, uint32_t bits) {
  switch (mode) {
    case 0:
    case 3:
      return 1;
    case 1:
      return 2;
    case 2:
      return bits == 4 ? 8 : bits == 8 ? 16 : bits == 16 ? 32 : 0;
    case 4:
      return bits == 8 ? 64 : bits == 24 ? 128 : bits == 32 ? 256 : bits == 48 ? 512 : 0;
    case 5:
      return 4;
    default:
      return 0;
  }
}

int32_t SendImageInfoBody(DeviceContext* ctx, const ImageInfo* record) {
  PrintLog(1, "======= User Send Image Info version = %i =======", record->wVersion);
  LogRecordDump(1, record, sizeof *record);
  ImageInfo info;
  // Everything below works from this local copy, not from the caller's record.
  if (!CopyImageInfo(&info, record)) FailExport(QX_PARAMETER_CHECK_ERROR);
  PrintLog(1, "======= Union version = %i =======", info.wVersion);
  PrintLog(1, "AP.ImageInfo.Size         = %i", info.wSize);
  PrintLog(1, "AP.ImageInfo.ImageMode    = %i", info.dwImageMode);
  PrintLog(1, "AP.ImageInfo.ImageWidth   = %i", info.dwImageWidth);
  PrintLog(1, "AP.ImageInfo.ImageHeight  = %i", info.dwImageHeight);
  PrintLog(1, "AP.ImageInfo.BitsPerPixel = %i", info.byBitsPerPixel);
  if (info.dwImageMode > kMaxImageMode) {
    PrintLog(1, " APParam.ImageMode %d is not support.", info.dwImageMode);
    FailExport(QX_PARAMETER_CHECK_ERROR);
  }
  // The block carries the size in 32 bits: a picture whose size does not fit is refused rather
  // than described to the device with a wrapped size.
  const uint64_t imageSize = static_cast<uint64_t>(info.byBitsPerPixel) * info.dwImageWidth / 8 *
                             info.dwImageHeight;
  // A 24-bit picture of 2480 by 3508 has 24 x 2480 / 8 = 7440 bytes a row and 26099520 in all,
  // which passes. The comparison must come before the cast to 32 bits below, which would drop the
  // upper half.
  if (imageSize > UINT32_MAX) {
    PrintLog(1, " Image size %llu does not fit the send-image block",
             static_cast<unsigned long long>(imageSize));
    FailExport(QX_PARAMETER_CHECK_ERROR);
  }
  // The numbers go in big-endian, and bytes 20 to 35 stay zero. The kept block is replaced only at
  // the end, so a refused record leaves the previous one standing.
  uint8_t block[kSendImageBlockBytes] = {};
  block[2] = 100;
  block[3] = kSendImageBlockBytes;
  PutBE32(block + 4, ImageFormatCode(info.dwImageMode, info.byBitsPerPixel));
  PutBE32(block + 8, info.dwImageWidth);
  PutBE32(block + 12, info.dwImageHeight);
  PutBE32(block + 16, static_cast<uint32_t>(imageSize));
  std::memcpy(ctx->setup.SendImageBlock, block, sizeof block);
  return QX_SUCCESS;
}

int32_t StartSendBody(DeviceContext* ctx) {
  QxFree(ctx->setup.SendImageData);
  // SendImageDataBody takes a null pointer to mean that nothing is collected, so this reset keeps
  // it from copying out of freed memory. The image description in SendImageBlock is not touched.
  ctx->setup.SendImageData = nullptr;
  ctx->setup.SendImageSize = 0;
  return QX_SUCCESS;
}

int32_t SendImageDataBody(DeviceContext* ctx, const uint8_t* data, uint32_t size) {
  // An empty piece returns before data is used, because the export lets a null pointer through
  // when the size is 0.
  if (size == 0) return QX_SUCCESS;
  const uint32_t kept = ctx->setup.SendImageData != nullptr ? ctx->setup.SendImageSize : 0;
  const uint64_t total = static_cast<uint64_t>(kept) + size;
  // The collected size is a 32-bit count: what would pass it is refused and the rest kept.
  if (total > UINT32_MAX) {
    PrintLog(1, "memory allocation failed : %s", "QXSendImageData");
    FailExport(QX_ALLOCATE_MEMORY_FAILED);
  }
  // The old block is given up only once the new one is filled, so a failed allocation keeps what
  // was collected. With 1000 bytes kept and 500 arriving, a block of 1500 is made and the new
  // bytes start at offset 1000. Every call copies all earlier data again, so many small pieces
  // cost more than a few large ones.
  auto* grown = static_cast<uint8_t*>(QxAlloc(static_cast<size_t>(total)));
  if (grown == nullptr) {
    PrintLog(1, "memory allocation failed : %s", "QXSendImageData");
    FailExport(QX_ALLOCATE_MEMORY_FAILED);
  }
  if (kept != 0) std::memcpy(grown, ctx->setup.SendImageData, kept);
  std::memcpy(grown + kept, data, size);
  QxFree(ctx->setup.SendImageData);
  ctx->setup.SendImageData = grown;
  ctx->setup.SendImageSize = static_cast<uint32_t>(total);
  return QX_SUCCESS;
}

}  // namespace
}  // namespace qx

using namespace qx;

QX_EXPORT StatusCode QXReadPushButton(uint32_t, DeviceHandle* handle, PushButtonInfo** record) {
  // Beside every other export: its own handle, no device lock.
  static constexpr ExportLog kLog{"=> QXReadPushButton -------> HDevice = %d",
                                  "<= QXReadPushButton ret=%d", ExportRole::kBeside};
  // A null *record is allowed and makes the body allocate the block; only record itself has to
  // point somewhere.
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
    // Sensors 0 and 1 are the accepted values; others are refused before the device is asked.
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
    return ReleasePaperBody(ctx, direction, extraSetting);
  });
}

QX_EXPORT StatusCode QXSendRawDataControl(uint32_t, DeviceHandle* handle,
                                          const RawDataControl* record) {
  static constexpr ExportLog kLog{"=> QXSendRawDataControl -------> HDevice = %d",
                                  "<= QXSendRawDataControl ret=%d"};
  return RunDeviceExport(kLog, handle, {record},
                         [&](DeviceContext* ctx) { return SendRawDataControlBody(ctx, record); });
}

QX_EXPORT StatusCode QXSendControlRawData(uint32_t, DeviceHandle* handle,
                                          const ControlRawData* request,
                                          ControlRawDataAnswer* answer) {
  static constexpr ExportLog kLog{"=> SendControlRawData -------> HDevice = %d",
                                  "<= SendControlRawData ret=%d"};
  return RunDeviceExport(kLog, handle, {request, answer}, [&](DeviceContext* ctx) {
    return SendControlRawDataBody(ctx, request, answer);
  });
}

QX_EXPORT StatusCode QXShadingCalibration(uint32_t callerId, DeviceHandle* handle, int32_t value) {
  static constexpr ExportLog kLog{"=> ShadingCalibration -------> HDevice = %d",
                                  "<= ShadingCalibration ret=%d"};
  return RunDeviceExport(kLog, handle, {}, [&](DeviceContext* ctx) {
    const ControlRawData request = ShadingRequest(ctx->setup.RawDataControl, value);
    // The request goes through the exported function, so it is also kept as the last control
    // request and its answer as the last control answer. The further copy in ShadingAnswer is the
    // one QXReadFlashRAMInfo takes its size from, and a later control request of the caller's own
    // does not overwrite it.
    return QXSendControlRawData(callerId, handle, &request,
                                reinterpret_cast<ControlRawDataAnswer*>(ctx->setup.ShadingAnswer));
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

QX_EXPORT StatusCode QXReadFlashRAMData(uint32_t callerId, DeviceHandle* handle, uint8_t* buffer,
                                        uint32_t size) {
  static constexpr ExportLog kLog{"=> ReadFlashRAMData -------> HDevice = %d",
                                  "<= ReadFlashRAMData ret=%d"};
  return RunDeviceExport(kLog, handle, {buffer}, [&](DeviceContext*) {
    // Cleared first, so that after a failed or short read the part that never arrived holds zeros
    // and not the caller's old bytes.
    std::memset(buffer, 0, size);
    const int32_t result = QXReadRawData(callerId, handle, buffer, size);
    // The inner export hands back its failure as a plain code, which is raised again here so that
    // this export fails with the same one.
    if (result != QX_SUCCESS) FailExport(result);
    return QX_SUCCESS;
  });
}

QX_EXPORT StatusCode QXSendImageInfo(uint32_t, DeviceHandle* handle, const ImageInfo* record) {
  static constexpr ExportLog kLog{"=> QXSendImageInfoHWProcess -------> HDevice = %d",
                                  "<= QXSendImageInfoHWProcess ret=%d"};
  return RunDeviceExport(kLog, handle, {record},
                         [&](DeviceContext* ctx) { return SendImageInfoBody(ctx, record); });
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
    // The pointer is checked here and not in the list above, because null is acceptable when there
    // are no bytes to add.
    if (size != 0) RequirePointer(data);
    return SendImageDataBody(ctx, data, size);
  });
}

QX_EXPORT StatusCode QXStopSend(uint32_t, DeviceHandle* handle) {
  static constexpr ExportLog kLog{"=> QXStopSend -------> HDevice = %d", "<= QXStopSend ret=%d"};
  // Ending the send changes nothing in the context: the collected bytes and the image description
  // stay for the job, and the next QXStartSend drops the bytes.
  return RunDeviceExport(kLog, handle, {}, [](DeviceContext*) { return QX_SUCCESS; });
}
