// Bodies of the scan set-up exports.
#include "api/ScanSetup.h"

#include <cstdio>
#include <cstring>
#include <optional>

#include "device/CScanner.h"
#include "device/DataTypeCode.h"
#include "device/IoObject.h"
#include "core/DeviceContext.h"
#include "core/DriverState.h"
#include "api/ExportCommon.h"
#include "core/Records.h"
#include "pipeline/JobStart.h"
#include "pipeline/ScanParameterCheck.h"
#include "platform/Alloc.h"

namespace qx {

namespace {

// Stores what the application sets before a scan and reports on the page received. Parameters and
// image-processing settings go into the scanner object, gamma tables into ctx->setup, and flags
// there tell later steps what changed. JobRunning governs all of it: while a job runs, new
// settings are compared with the stored ones and logged but not taken, and the call still
// succeeds. StartJobBody comes after the image-processing settings, because it clears them unless
// HwProcessPending says they were set for this job.
constexpr uint32_t kSwappedIrUv = 0x08000007;
constexpr uint32_t kIrUv = 0x09000006;

// Gives the bodies a scanner that is not null, so they use the result without a check of their
// own.
CScanner* Scanner(DeviceContext* ctx) {
  if (ctx->scanner == nullptr) FailExport(QX_NOT_FIND_SCANNER);
  return ctx->scanner;
}

// "AP.ScanParameter.<name>" padded to the value column, then " = " (also after a name longer
// than the column) and the value.
void ApLine(const char* name, long long value) {
  PrintLog(1, "AP.ScanParameter.%-12s = %lld", name, value);
}
// Formats in two passes: the first builds a line that still contains the number's format, the
// second fills in the value. "ScanMode" with "0x%08X" becomes "AP.ScanParameter.ScanMode     =
// 0x%08X", which PrintLog then completes. A name must therefore hold no percent sign.
void ApHex(const char* name, uint32_t value, const char* format) {
  char line[96];
  std::snprintf(line, sizeof line, "AP.ScanParameter.%-12s = %s", name, format);
  PrintLog(1, line, value);
}

void LogScanParameter(const ScanParameter& p) {
  PrintLog(1, "======= Union version = %i =======", p.wVersion);
  PrintLog(1, "AP.ScanParameter.Size    = %i", p.wSize);
  ApLine("BaseRes", p.wBaseRes);
  ApLine("Left", p.dwLeft);
  ApLine("Top", p.dwTop);
  ApLine("Width", p.dwWidth);
  ApLine("Length", p.dwLength);
  ApLine("XRes", p.wXRes);
  ApLine("YRes", p.wYRes);
  ApLine("PixelNum", p.dwPixelNum);
  ApLine("LineNum", p.dwLineNum);
  ApLine("BytesPerLine", p.dwBytesPerLine);
  ApHex("ScanMode", p.dwScanMode, "0x%08X");
  ApLine("ScanMethod", p.wScanMethod);
  ApHex("Compression", p.wCompression, "0x%04X");
  ApLine("BitsPerPixel", p.byBitsPerPixel);
  ApLine("SpeedMode", p.bySpeedMode);
  ApLine("Contrast", p.chContrast);
  ApLine("Brightness", p.chBrightness);
  ApLine("DitherIndex", p.byDitherIndex);
  ApLine("Highlight", p.byHighlight);
  ApLine("Shadow", p.byShadow);
  ApLine("ColorFilter", p.byColorFilter);
  ApLine("Invert", p.byInvert);
  ApHex("CtrlMode", p.wCtrlMode, "0x%04x");
  PrintLog(1, "\t\t\t// Bit 4 : 0-default , 1-batch/continuous need wait eject paper after scan");
  PrintLog(1, "\t\t\t// Bit 2 : 0-off , 1-continuous");
  PrintLog(1, "\t\t\t// Bit 1 : 0-to EOP , 1-fix");
  PrintLog(1, "\t\t\t// Bit 0 : 0-batch , 1-page");
  ApLine("CacheMode", p.byCacheMode);
  ApLine("CacheSize", p.dwCacheSize);
  ApLine("JobPages", p.dwJobPages);
  ApLine("DetectFeedLength", p.dwDetectFeedLength);
  ApLine("byBackgroundLines", p.byBackgroundLines);
  ApLine("Threshold", p.byThreshold);
  ApLine("TuneScanLengthBottom", p.wTuneScanLengthBottom);
  ApLine("TuneScanLengthTop", p.wTuneScanLengthTop);
  ApLine("TuneScanLengthLeft", p.wTuneScanLengthLeft);
  ApLine("TuneScanLengthRight", p.wTuneScanLengthRight);
  ApHex("ExtParam0", p.dwExtParam0, "0x%08X");
  ApHex("ExtParam1", p.dwExtParam1, "0x%08X");
  ApHex("ExtParam2", p.dwExtParam2, "0x%08X");
  ApHex("ExtParam3", p.dwExtParam3, "0x%08X");
  ApHex("ExtParam4", p.dwExtParam4, "0x%08X");
}

void HwLine(const char* name, long long value) {
  PrintLog(1, "AP.HWImageProcParam.%-22s = %lld", name, value);
}

void LogHWImageProcParam(const HWImageProcParam& p) {
  PrintLog(1, "======= Union version = %i =======", p.wVersion);
  HwLine("Size", p.wSize);
  HwLine("AutoColor", p.byAutoColor);
  HwLine("BlurLevel", p.byBlurLevel);
  HwLine("SharpenLevel", p.bySharpenLevel);
  HwLine("RemoveBG", p.byRemoveBG);
  HwLine("BlankDetect", p.byBlankDetect);
  HwLine("Hori_MagSwitch", p.byHori_MagSwitch);
  HwLine("Ver_MagSwitch", p.byVer_MagSwitch);
  HwLine("WatermarkSwitch", p.byWatermarkSwitch);
  HwLine("ImageMode", p.byImageMode);
  HwLine("AutoOrientation", p.byAutoOrientation);
  HwLine("CropDeskew", p.byCropDeskew);
  HwLine("CropDeskewMarginBottom", CropMarginValue(p.wCropDeskewMarginBottom));
  HwLine("CropDeskewMarginRight", CropMarginValue(p.wCropDeskewMarginRight));
  HwLine("CropDeskewMarginTop", CropMarginValue(p.wCropDeskewMarginTop));
  HwLine("CropDeskewMarginLeft", CropMarginValue(p.wCropDeskewMarginLeft));
  HwLine("Rotate", p.byRotate);
  HwLine("ImageWidthResize", p.dwImageWidthResize);
  HwLine("ImageHeightResize", p.dwImageHeightResize);
  HwLine("CropBgPaddingR", p.byCropBgPaddingR);
  HwLine("CropBgPaddingG", p.byCropBgPaddingG);
  HwLine("CropBgPaddingB", p.byCropBgPaddingB);
}

// Serves only the on/off log line in SetHWProcessBody. Crop margins and padding colours do not
// count, since they are details of a crop and turn nothing on.
bool AnyHwProcessing(const HWImageProcParam& p) {
  return p.byAutoColor || p.byBlurLevel || p.bySharpenLevel || p.byRemoveBG || p.byBlankDetect ||
         p.byHori_MagSwitch || p.byVer_MagSwitch || p.byWatermarkSwitch || p.byImageMode ||
         p.byAutoOrientation || p.byCropDeskew || p.byRotate || p.dwImageWidthResize ||
         p.dwImageHeightResize;
}

bool JobRuns(const DeviceContext* ctx) { return ctx->job.JobRunning.load() != 0; }

// One table of the store: the in-job rule and the changed mark.
void StoreGammaTable(DeviceContext* ctx, const uint8_t* table, uint32_t tableSize, int32_t head,
                     int32_t filter) {
  // Each head holds four tables, one for each filter 0 to 3, and heads count from 1. With a
  // GammaHeadSize of 2048 a table has 512 bytes, and head 2, filter 3 starts at 1 * 2048 + 3 * 512
  // = 3584. The caller must have checked head and filter, or the offset leaves the store.
  uint8_t* dest = ctx->setup.GammaStore + static_cast<size_t>(head - 1) * ctx->setup.GammaHeadSize +
                  static_cast<size_t>(filter) * tableSize;
  // An identical table is dropped before the job check, so repeating a setting during a job gives
  // no warning, and outside one it does not set GammaChanged.
  if (std::memcmp(dest, table, tableSize) == 0) return;
  if (JobRuns(ctx)) {
    // The job's threads send these tables; they change only between jobs.
    PrintLog(1, "WARNING: GammaTable set different value in job");
    return;
  }
  std::memcpy(dest, table, tableSize);
  ctx->setup.GammaChanged = 1;
}

}  // namespace

// Outside a job, checks that the device is ready, stores the record and has it validated. During a
// job it only compares.
int32_t SetParameterBody(DeviceContext* ctx, const ScanParameter* param) {
  CScanner* scanner = Scanner(ctx);
  // Read once, so that the lock, the ready check and the branch below all follow the same answer
  // even if the job ends meanwhile.
  const bool outsideJob = !JobRuns(ctx);
  // Held for the device work outside a job; released on every way out.
  std::optional<DeviceLockScope> lock;
  if (outsideJob) lock.emplace(ctx);
  if (outsideJob && !CheckDeviceReady(ctx)) FailExport(0);

  PrintLog(1, "======= User set parameter version = %i =======", param->wVersion);
  LogRecordDump(1, param, sizeof *param);
  ScanParameter record;
  if (!CopyScanParameter(&record, param)) FailExport(QX_PARAMETER_CHECK_ERROR);
  // Rewritten before the comparison and the store, so the stored record holds the IR+UV form and a
  // repeated UV+IR request compares equal to it.
  if (record.dwScanMode == kSwappedIrUv) {
    record.dwScanMode = kIrUv;
    PrintLog(1, " Set UV+IR as IR+UV !!");
  }
  LogScanParameter(record);

  if (!outsideJob) {
    if (std::memcmp(&record, &scanner->GetScanParameter(), sizeof record) != 0) {
      PrintLog(1, "WARNING: AP transfer different scan parameter, we afread it will make error in "
                  "the next steps.");
    } else {
      PrintLog(1, "AP transfer same scan parameter, we bypass it");
    }
    return QX_SUCCESS;
  }
  // CheckScanParameter receives only the context, so the record has to be in the scanner before it
  // can be checked.
  scanner->SetScanParameter(record);
  if (!CheckScanParameter(ctx)) FailExport(QX_PARAMETER_CHECK_ERROR);
  return QX_SUCCESS;
}

// Stores the settings for one or both sides without talking to the device. It is refused when the
// device does no image processing of its own.
int32_t SetHWProcessBody(DeviceContext* ctx, const HWImageProcParam* param, uint32_t side) {
  CScanner* scanner = Scanner(ctx);
  if (side > 2 || ctx->setup.DeviceImageProcessing == 0) FailExport(QX_PARAMETER_CHECK_ERROR);
  PrintLog(1, "======= User set HW process parameter version = %i =======", param->wVersion);
  LogRecordDump(1, param, sizeof *param);
  HWImageProcParam record;
  if (!CopyHWImageProcParam(&record, param)) FailExport(QX_PARAMETER_CHECK_ERROR);
  LogHWImageProcParam(record);

  if (JobRuns(ctx)) {
    HWImageProcParam stored{};
    bool differs = false;
    // Side 0 compares the record with both stored sides, and one mismatch is enough for the
    // warning. With side 0, a front that matches and a rear that does not give differs = true.
    if (side == 0 || side == 1) {
      scanner->GetHWImageProcParam(&stored, kHwGetFront);
      differs = std::memcmp(&stored, &record, sizeof record) != 0;
    }
    if (side == 0 || side == 2) {
      scanner->GetHWImageProcParam(&stored, kHwGetRear);
      differs = differs || std::memcmp(&stored, &record, sizeof record) != 0;
    }
    PrintLog(1, differs ? "WARNING: AP transfer different HW image process parameter, we afread it "
                          "will make error in the next steps."
                        : "AP transfer same HW image process parameter, we bypass it");
    return QX_SUCCESS;
  }
  PrintLog(1, AnyHwProcessing(record) ? " Turn on HW image process" : " Turn off HW image process");
  scanner->SetHwImageProcessing(1);
  scanner->SetHWImageProcParam(record, side);
  // Tells the next StartJobBody that these settings are meant for its job. Without the mark it
  // would replace them with an empty record.
  ctx->setup.HwProcessPending = 1;
  return QX_SUCCESS;
}

// Brings the application's table to the size the store uses, then leaves the rest to
// IntenalSetGamma. The unnamed argument is the caller's bit depth, which the scanner's own depth
// replaces.
int32_t SetGammaBody(DeviceContext* ctx, const uint8_t* table, uint32_t size, uint32_t,
                     int32_t filter, int32_t head) {
  CScanner* scanner = Scanner(ctx);
  // A head's share of the store is split evenly among its four filter tables.
  const uint32_t tableSize = ctx->setup.GammaHeadSize / 4u;
  if (ctx->setup.GammaStore == nullptr || tableSize == 0) {
    PrintLog(1, "Gamma tables are not set up");
    FailExport(QX_PARAMETER_CHECK_ERROR);
  }
  const bool wide = scanner->Inquiry().Has16BitGamma();
  const uint32_t bits = wide ? 16 : 8;
  const uint8_t* use = table;
  uint8_t* widened = nullptr;
  if (size != tableSize) {
    // Only a 16-bit scanner takes a shorter table: one byte an entry, widened to two.
    if (!wide || size != tableSize / 2) {
      PrintLog(1, "Illegal Size =%d", size);
      FailExport(QX_PARAMETER_CHECK_ERROR);
    }
    // With 512-byte tables a 16-bit scanner also accepts 256 bytes, which are widened into this
    // temporary table. An 8-bit scanner accepts 512 only.
    widened = static_cast<uint8_t*>(QxAlloc(tableSize));
    if (widened == nullptr) FailExport(QX_ALLOCATE_MEMORY_FAILED);
    for (uint32_t i = 0; i < size; ++i) {
      // The low byte comes second here: entry 3 with value 0x80 fills bytes 6 and 7 with 00 80.
      widened[2 * i] = 0;
      widened[2 * i + 1] = table[i];
    }
    use = widened;
  }
  PrintLog(1, " Transform *** Size=%d   bits=%d   Filter=%d   head=%d", tableSize, bits, filter,
           head);
  // The store copies the bytes, so the widened table can be freed as soon as this returns.
  const int32_t result = IntenalSetGamma(ctx, use, tableSize, bits, filter, head);
  QxFree(widened);
  return result;
}

// Checks the ranges, then writes one table or several. Errors are returned and not raised with
// FailExport, which lets SetGammaBody free its temporary table first. A negative filter becomes a
// huge unsigned number in the check and is refused with those above 3. A table that a running job
// keeps from being stored still yields QX_SUCCESS.
int32_t IntenalSetGamma(DeviceContext* ctx, const uint8_t* table, uint32_t size, uint32_t bits,
                        int32_t filter, int32_t head) {
  PrintLog(1, "=> IntenalSetGamma");
  PrintLog(1, " Size=%d   bits=%d   Filter=%d   head=%d", size, bits, filter, head);
  int32_t result = QX_SUCCESS;
  const uint32_t tableSize = ctx->setup.GammaHeadSize / 4u;
  if (head < 0 || head > 2) {
    PrintLog(1, "Illegal head =%d", head);
    result = QX_PARAMETER_CHECK_ERROR;
  } else if (static_cast<uint32_t>(filter) > 3) {
    // Head 0 is checked too: the filter picks a table inside each head.
    PrintLog(1, "Illegal Filter =%d", filter);
    result = QX_PARAMETER_CHECK_ERROR;
  } else if (table == nullptr || ctx->setup.GammaStore == nullptr || tableSize == 0 || size != tableSize) {
    result = QX_PARAMETER_CHECK_ERROR;
  } else if (head == 0) {
    for (int32_t h = 1; h <= 2; ++h) {
      // For head 0, filter 0 stands for filters 1 to 3 on both heads, six tables in all; table 0
      // of each head is left alone. A filter of 1 to 3 writes that table on both heads.
      if (filter == 0) {
        for (int32_t f = 1; f <= 3; ++f) StoreGammaTable(ctx, table, tableSize, h, f);
      } else {
        StoreGammaTable(ctx, table, tableSize, h, filter);
      }
    }
  } else {
    // With a named head the filter is taken literally, so filter 0 writes table 0 and is not
    // spread over the others.
    StoreGammaTable(ctx, table, tableSize, head, filter);
  }
  PrintLog(1, "<= IntenalSetGamma");
  return result;
}

// Expects exactly one bit. A combination such as 3 matches no case and returns 0, the same mode as
// bit 1, so the caller has to look at known to tell them apart.
uint32_t ImageModeFromFormatBits(uint32_t bits, bool* known) {
  *known = true;
  switch (bits) {
    case 1: return 0;
    case 2: return 1;
    case 4: return 5;
    case 8:
    case 16:
    case 32: return 2;
    case 64:
    case 128:
    case 256:
    case 512: return 4;
    case 1024: return 6;
    case 2048: return 7;
    default: *known = false; return 0;
  }
}

// Copies the page details already kept in ctx->read.received and asks the device nothing. A record
// supplied by the application must have room for a whole ImageInformation, because it is cleared
// in full before being filled.
int32_t RequestImageInfoBody(DeviceContext* ctx, ImageInformation** record) {
  ImageInformation* info = *record;
  if (info == nullptr) {
    info = static_cast<ImageInformation*>(DriverBlockAlloc(sizeof(ImageInformation)));
    if (info == nullptr) FailExport(QX_ALLOCATE_MEMORY_FAILED);
    *record = info;
  }
  std::memset(info, 0, sizeof *info);
  info->wVersion = kRecordVersion;
  info->wSize = sizeof *info;
  const ReceivedPageInfo& page = ctx->read.received;
  info->dwWidth = page.width;
  info->dwHeight = page.height;
  info->dwImageSize = page.imageSize;
  info->dwBytesPerLine = page.bytesPerLine;
  info->wJPEGDRI = page.jpegRestartInterval;
  bool known = false;
  info->dwScanMode = ImageModeFromFormatBits(page.formatBits, &known);
  // An unknown format is only logged. The call still succeeds, with a scan mode of 0.
  if (!known) PrintLog(1, " FW return unknow mode =0x%08X", page.formatBits);
  PrintLog(1, "======= version = %i =======", info->wVersion);
  PrintLog(1, "ImageInformation.Size        = %i", info->wSize);
  PrintLog(1, "ImageInformation.Width       = %i", info->dwWidth);
  PrintLog(1, "ImageInformation.Height      = %i", info->dwHeight);
  PrintLog(1, "ImageInformation.ImageSize   = %i", info->dwImageSize);
  PrintLog(1, "ImageInformation.BytesPerLine= %i", info->dwBytesPerLine);
  PrintLog(1, "ImageInformation.ScanMode    = 0x%08X", info->dwScanMode);
  PrintLog(1, "ImageInformation.JPEGDRI     = %i", info->wJPEGDRI);
  return QX_SUCCESS;
}

// Resets the per-job state and, on a device that processes images itself, settles which settings
// apply and sends it a start block. The running-job check has to come first, since the resets
// would disturb a live job.
int32_t StartJobBody(DeviceContext* ctx) {
  // The handshake flags belong to the running job's IOThread.
  if (JobRuns(ctx)) FailExport(QX_SCANNER_BUSY);
  ctx->pageMode.PageModeActive = 0;
  ctx->pageMode.IoWaiting = 0;
  ctx->pageMode.IoWoken = 0;
  ctx->pageMode.IoDone = 0;
  ctx->page.ReadMode = 0;
  ctx->page.NoCallbackMode = 0;
  {
    // A new job: a cancel of the last one has nothing left to tell.
    CritSecGuard guard(&ctx->progress.cs);
    ctx->progress.CancelToReport = 0;
  }
  // Without image processing in the device there is nothing to send, so the job start ends here
  // and needs neither scanner nor lock.
  if (ctx->setup.DeviceImageProcessing == 0) return QX_SUCCESS;

  CScanner* scanner = Scanner(ctx);
  if (ctx->setup.HwProcessPending != 0) {
    // Settings stored for this job (set before QXStartJob, the documented order) stay.
    ctx->setup.HwProcessPending = 0;
  } else {
    // Nothing was set for this job, so a zeroed record on both sides keeps the previous job's
    // settings from carrying over.
    const HWImageProcParam none{};
    scanner->SetHWImageProcParam(none, kHwSideBoth);
    scanner->SetHwImageProcessing(0);
  }
  // Taken only now because the steps above change memory and not the device.
  DeviceLockScope lock(ctx);
  // Bytes 2 and 3 hold 100 and the block's own length, and the rest is zero. The length must fit
  // in one byte.
  uint8_t block[kHwProcessBlockLength] = {0, 0, 100, kHwProcessBlockLength};
  if (!ctx->io->SendData(block, sizeof block, kDataHwImageProc)) {
    KeepDeviceStatus(ctx);
    FailExport(0);
  }
  return QX_SUCCESS;
}

}  // namespace qx
