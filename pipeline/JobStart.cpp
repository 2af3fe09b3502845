// The job start.
#include "pipeline/JobStart.h"
#include "pipeline/JpegSampling.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <new>
#include <string>

#include "device/CScanner.h"
#include "device/IoObject.h"
#include "device/Nvm.h"
#include "device/WindowDescriptor.h"
#include "core/DeviceContext.h"
#include "core/Log.h"
#include "core/ScanMethod.h"
#include "pipeline/JobBuffers.h"
#include "pipeline/QxJfifWriter.h"
#include "pipeline/ScanParameterCheck.h"
#include "pipeline/StageChain.h"
#include "platform/Alloc.h"
#include "platform/ByteOrder.h"
#include "platform/System.h"
#include "platform/SystemFolder.h"

namespace qx {

namespace {

// Starts a scan job in a fixed order: it prepares, locks and reserves the device, sends waiting
// data and checks paper and readiness, then turns the scanner's working parameters into job flags,
// a window, the duplex mode, stage chains and last the pipes, buffers and threads. StartJob runs
// this through JobStarter, which stops at the first failure with the code in status.LastError.
// What has been taken is noted in the context's job fields along the way, so that AbandonJobStart
// can undo exactly that much. Later steps read flags set by earlier ones, so the order is part of
// the logic.
constexpr uint32_t kUnknownLength = 0xFFFFFFFFu;
constexpr uint32_t kNvmBufferSize = 512;
constexpr uint32_t kHostTextLimit = 260;

// Takes the value ImageType gives, not a whole scan mode: 0x5000004 passed directly is far above 6
// and would not match.
bool IsJpegType(uint32_t type) { return type >= 3 && type <= 6; }


std::string Lower(std::string text) {
  // tolower is undefined for negative values other than EOF, and a plain char above 0x7F may be
  // negative, hence the cast first.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The host facts as the check sees them: at most 260 characters each.
std::string Limited(std::string text) {
  // A text of 300 characters comes out with 259; one of 259 passes unchanged.
  if (text.size() >= kHostTextLimit) text.resize(kHostTextLimit - 1);
  return text;
}

// One log line per field of a working parameter record, in record order.
void LogWorkingParameters(const ScanParameter& p) {
  // Values are widened to long long so that one format fits fields of every width and sign.
  auto line = [](const char* name, long long value) {
    PrintLog(1, "IO.ScanParameter.%-13s= %lld", name, value);
  };
  // The digit count fills the star in the format: 0x1F prints as 0x001F with 4 digits and as
  // 0x0000001F with 8.
  auto hex = [](const char* name, uint32_t value, int digits) {
    PrintLog(1, "IO.ScanParameter.%-13s= 0x%0*X", name, digits, value);
  };
  PrintLog(1, "IO.ScanParameter.Size    = %i", p.wSize);
  line("BaseRes", p.wBaseRes);
  line("Left", p.dwLeft);
  line("Top", p.dwTop);
  line("Width", p.dwWidth);
  line("Length", p.dwLength);
  line("XRes", p.wXRes);
  line("YRes", p.wYRes);
  line("PixelNum", p.dwPixelNum);
  line("LineNum", p.dwLineNum);
  line("BytesPerLine", p.dwBytesPerLine);
  hex("ScanMode", p.dwScanMode, 8);
  line("ScanMethod", p.wScanMethod);
  hex("Compression", p.wCompression, 4);
  line("BitsPerPixel", p.byBitsPerPixel);
  line("SpeedMode", p.bySpeedMode);
  line("Contrast", p.chContrast);
  line("Brightness", p.chBrightness);
  line("DitherIndex", p.byDitherIndex);
  line("Highlight", p.byHighlight);
  line("Shadow", p.byShadow);
  line("ColorFilter", p.byColorFilter);
  line("Invert", p.byInvert);
  line("CtrlMode", p.wCtrlMode);
  line("CacheMode", p.byCacheMode);
  line("CacheSize", p.dwCacheSize);
  line("JobPages", p.dwJobPages);
  line("DetectFeedLength", p.dwDetectFeedLength);
  line("byBackgroundLines", p.byBackgroundLines);
  line("TuneScanLengthBottom", p.wTuneScanLengthBottom);
  line("TuneScanLengthTop", p.wTuneScanLengthTop);
  line("TuneScanLengthLeft", p.wTuneScanLengthLeft);
  line("TuneScanLengthRight", p.wTuneScanLengthRight);
  hex("ExtParam0", p.dwExtParam0, 8);
  hex("ExtParam1", p.dwExtParam1, 8);
  hex("ExtParam2", p.dwExtParam2, 8);
  hex("ExtParam3", p.dwExtParam3, 8);
  hex("ExtParam4", p.dwExtParam4, 8);
}

// One attempt at a start. app_ is the application's record and work_ the working record read after
// PrepareImageProcess; both stay zeroed until Run fills them, so the steps depend on Run's order.
// The object owns nothing: whatever a step acquires goes into the context, and destroying the
// object after a failure releases none of it.
class JobStarter {
 public:
  explicit JobStarter(DeviceContext* ctx) : ctx_(ctx), io_(ctx->io), scanner_(ctx->scanner) {}

  bool Run();

 private:
  // The four kinds of failure: each stores its code and logs its line.
  bool Fail(int32_t code) {
    // A code of 0 would read as success to whoever looks at LastError, so a failure without a code
    // becomes QX_UNKNOWN_ERROR.
    ctx_->status.LastError = code != 0 ? code : QX_UNKNOWN_ERROR;
    PrintLog(1, "Get error code=%d", ctx_->status.LastError.load());
    return false;
  }
  // For failed transfers, whose cause is kept by the I/O object. Call it right after the failed
  // call, before more I/O can replace that status.
  bool FailIo() {
    PrintLog(1, "IO error!");
    const int32_t status = io_->GetLastStatus();
    ctx_->status.LastError = status != 0 ? status : QX_UNKNOWN_ERROR;
    return false;
  }
  bool FailMemory() {
    FailJobMemory(ctx_, "bad allocation");
    return false;
  }
  bool Has(uint32_t capability) const { return scanner_->HasCapability(capability); }

  bool SendGatheredImage();
  bool PullNvmRecord();
  bool CheckPaper();
  void HostWorkaround();
  bool JpegTables();
  void ResetJobState();
  void DeriveFlags();
  bool SetWindow();
  bool SendHwProcessBlocks();
  bool DuplexMode();
  bool InterleaveBytes();
  bool BuildChain(StageChain** slot, uint32_t count, const StageEntry* list, const char* what);
  bool BuildChains();
  bool BuildPipeline();

  DeviceContext* ctx_;
  IoObject* io_;
  CScanner* scanner_;
  ScanParameter app_{};
  ScanParameter work_{};
};

// Returns false at the first step that fails and cleans up nothing itself; StartJob then calls
// AbandonJobStart.
bool JobStarter::Run() {
  if (io_ == nullptr || scanner_ == nullptr) return Fail(QX_NOT_FIND_SCANNER);
  // 2-4. The device for the job's whole life.
  if (!io_->PrepareReadImage()) return Fail(io_->GetLastStatus());
  // A marker is set only after its call succeeded. If IoLockStart fails next, this one is already
  // 1 and the lock's is not set, so only the preparation is undone.
  ctx_->job.JobReadPrepared = 1;
  if (!io_->IoLockStart()) return Fail(io_->GetLastStatus());
  ctx_->job.JobLockHeld = 1;
  if (!io_->ReserveUnit(2)) return FailIo();
  ctx_->job.JobUnitReserved = 1;
  // 5, 6.
  if (!SendGatheredImage() || !PullNvmRecord()) return false;
  // 7-10.
  app_ = scanner_->GetScanParameter();
  // Works on app_, which therefore has to be read from the scanner first.
  if (!CheckPaper()) return false;
  if (!CheckDeviceReady(ctx_)) return Fail(ctx_->status.LastError);
  // Comes before PrepareImageProcess, so that a changed invert setting is already in the scanner's
  // parameters when the working record is prepared.
  HostWorkaround();
  // 11.
  scanner_->PrepareImageProcess(ctx_);
  work_ = scanner_->GetWorkingParameter();
  LogWorkingParameters(work_);
  // 12-14.
  if (!JpegTables()) return false;
  // Clears LastError only after the readiness check above, which reports its cause through that
  // same field.
  ResetJobState();
  DeriveFlags();
  // The windows ask for the infrared plane and the ultraviolet image only on a model that
  // handles them; elsewhere the scanner sends its normal image alone, which the readers of these
  // jobs would cut into pages of the wrong images.
  if ((ctx_->flags.IrScan != 0 || ctx_->flags.UvScan != 0) && !Has(kCapInfraredUltraviolet)) {
    PrintLog(1, " - Infrared or ultraviolet image without the model's handling of them");
    return Fail(QX_PARAMETER_CHECK_ERROR);
  }
  // 15-18.
  if (!SetWindow() || !SendHwProcessBlocks() || !DuplexMode()) return false;
  ctx_->flags.OnePassDuplex =
      work_.wScanMethod == kScanDuplex && ctx_->flags.ContinuousScan != 0 && !Has(kCapNoOnePassDuplex);
  // True when the application asked for the rear side alone but the working record scans both
  // sides.
  ctx_->flags.RearOnly = work_.wScanMethod == kScanDuplex && app_.wScanMethod == kScanFeederRear;
  // 19-22.
  if (!InterleaveBytes() || !BuildChains()) return false;
  // Has to follow BuildChains, which settles JpegDecodeForStages. A job whose stages already need
  // the JPEG decoded does not get this flag, even with bit 2 of wCtrlMode set.
  ctx_->flags.JpegReencode = Has(kCapReencodeJpeg) && IsJpegType(ImageType(work_.dwScanMode)) &&
                       ctx_->flags.JpegDecodeForStages == 0 && (work_.wCtrlMode & 2) != 0;
  // 23.
  return BuildPipeline();
}

// Sends an image gathered earlier, its describing block first and the data second. With no read
// mode, size or data there is nothing to send, which counts as success. After a failed send the
// data stays with the context.
bool JobStarter::SendGatheredImage() {
  if (ctx_->page.ReadMode == 0 || ctx_->setup.SendImageSize == 0 || ctx_->setup.SendImageData == nullptr) {
    return true;
  }
  // The block names its own length; it never reaches past the block kept.
  const uint32_t length = std::min<uint32_t>(ctx_->setup.SendImageBlock[3], sizeof ctx_->setup.SendImageBlock);
  if (!io_->SendData(ctx_->setup.SendImageBlock, length, kDataRaw)) return FailIo();
  if (!io_->SendData(ctx_->setup.SendImageData, ctx_->setup.SendImageSize, kDataImage)) return FailIo();
  // Freed only once both sends succeeded. Pointer and size are cleared together, so a later start
  // passes the check at the top and cannot send or free the data twice.
  QxFree(ctx_->setup.SendImageData);
  ctx_->setup.SendImageData = nullptr;
  ctx_->setup.SendImageSize = 0;
  return true;
}

// Refreshes the scanner object's NVM copy from the device, but only where both the capability and
// the inquiry bit are present; otherwise the existing copy stays.
bool JobStarter::PullNvmRecord() {
  if (!Has(kCapReadNvmAtJobStart) || !scanner_->Inquiry().Bit(kInqFlags89, 0x10)) return true;
  // The bytes are read through an NVMData pointer, so they need that type's alignment. Zero
  // filling gives defined values to whatever the device does not deliver.
  alignas(NVMData) uint8_t record[kNvmBufferSize] = {};
  static_assert(sizeof(NVMData) <= kNvmBufferSize);
  uint8_t version = 0;
  uint16_t size = 0;
  const int32_t status =
      InternalReadNVMData_Full(*io_, reinterpret_cast<NVMData*>(record), &version, &size);
  if (status != 0) return Fail(status);
  // The length handed on never exceeds the local buffer: a reported size of 600 is passed as 512.
  scanner_->SetNvmData(record, version, static_cast<uint16_t>(std::min<uint32_t>(size, sizeof record)));
  return true;
}

// Decides whether there is a sheet to scan. In a read mode the device is not asked and the saved
// status becomes 1, which has the same bit set that the feeder test below requires.
bool JobStarter::CheckPaper() {
  if (ctx_->page.ReadMode != 0) {
    ctx_->page.SavedPaperStatus = 1;
    return true;
  }
  if (!IsFeederMethod(app_.wScanMethod)) return true;
  uint8_t status[5] = {};
  if (!io_->MediaCheck(status, sizeof status, 0)) return Fail(io_->GetLastStatus());
  ctx_->page.SavedPaperStatus = status[4];
  // The status is saved before this test, so it is kept even when the job is refused. Bit 0 alone
  // decides: 3 passes, 2 is refused.
  if ((status[4] & 1) == 0) return Fail(QX_NO_PAPER_IN_ADF);
  return true;
}

// Flips the application's invert setting when the caller id, the capability, the host check and
// the scan mode all match. The cheap tests come first, so the folder lookups and their log lines
// happen only for the one caller id.
void JobStarter::HostWorkaround() {
  if (ctx_->page.ScanCallerId != kInvertWorkaroundCallerId || !Has(kCapGrayInvertWorkaround)) return;
  if (!CheckHostApplication()) return;
  if (app_.dwScanMode != 0x6000002 && app_.dwScanMode != 2) return;
  // Any nonzero value becomes 0 and 0 becomes 1. The record is then stored back, so that the
  // scanner's copy and app_ agree; BuildPipeline still uses app_ later.
  app_.byInvert = app_.byInvert == 0 ? 1 : 0;
  scanner_->SetScanParameter(app_);
  PrintLog(1, "------------------ set invert !!!");
}

// Fills the quantization tables in the context for a JPEG working type and leaves them alone for
// other types. Quality depends on mode and horizontal resolution, sampling on the mode alone.
bool JobStarter::JpegTables() {
  if (!IsJpegType(ImageType(work_.dwScanMode))) return true;
  const int32_t quality = JpegQualityFor(work_.dwScanMode, work_.wXRes);
  const int32_t sampling = JpegSamplingFor(work_.dwScanMode);
  const int32_t components = work_.dwScanMode == 0x6000002 ? 1 : 3;
  // A mode without a sampling row gives -1 without calling the writer. Only a result of 1 counts
  // as success, so both kinds of failure end in the same refusal.
  const int32_t result =
      sampling < 0 ? -1
                   : JfifQuantTables(quality, components, sampling,
                                     static_cast<int32_t>(work_.dwPixelNum),
                                     static_cast<int32_t>(work_.dwLineNum),
                                     ctx_->setup.jpegTables.luminanceQuant,
                                     ctx_->setup.jpegTables.chrominanceQuant);
  if (result != 1) {
    PrintLog(1, "QXJFIF Get Quantization Table return = %i", result);
    return Fail(QX_PARAMETER_CHECK_ERROR);
  }
  return true;
}

// Clears what an earlier job left in the context, so that its errors, page-end state and page
// counts are not taken for this job's.
void JobStarter::ResetJobState() {
  ctx_->status.LastError = 0;
  ctx_->status.LastMessage = 0;
  ctx_->page.PageEndStatus = 0;
  ctx_->ap.EofContinuation = 0;
  ctx_->ap.EofOffsetLines = 0;
  ctx_->ap.EofPartLines = 0;
  ctx_->flags.EofFlow = 0;
  // The three counters are cleared under one lock, so another thread holding it sees either the
  // old set or the zeroed set, not a mixture.
  CritSecEnter(&ctx_->progress.cs);
  ctx_->progress.PagesStarted = 0;
  ctx_->progress.SidePages = 0;
  ctx_->progress.ApplicationPageDone = 0;
  CritSecLeave(&ctx_->progress.cs);
}

// Derives the flags from the working record, apart from JpegToRaw, which also compares the
// application's type. DuplexMode and BuildChains later change some of them, so this must run
// before both.
void JobStarter::DeriveFlags() {
  const uint32_t type = ImageType(work_.dwScanMode);
  // Bit 4 asks for it and bit 1 overrules it: a wCtrlMode of 4 or 6 gives a continuous scan, 5
  // does not.
  ctx_->flags.ContinuousScan = (work_.wCtrlMode & 4) != 0 && (work_.wCtrlMode & 1) == 0;
  // Any of the two bits in 0x30 turns this off.
  ctx_->flags.GoOnMultiFeed = (work_.dwExtParam0 & 0x30) == 0;
  // The three bits under 0x1C0 must hold exactly 0x40; 0 and 0xC0 both leave the flag off.
  ctx_->flags.GoOnSkew = (work_.dwExtParam0 & 0x1C0) == 0x40;
  ctx_->flags.UnknownLength = work_.dwLineNum == kUnknownLength;
  ctx_->flags.DeviceJpeg = IsJpegType(type);
  // Set when the device will deliver JPEG although the application asked for a type that is not
  // JPEG.
  ctx_->flags.JpegToRaw =
      Has(kCapNoJpeg) && !IsJpegType(ImageType(app_.dwScanMode)) && IsJpegType(type);
  // Type 10 carries both extra images, so it sets this flag and the next one.
  ctx_->flags.IrScan = type == 8 || type == 10;
  ctx_->flags.UvScan = type == 9 || type == 10;
  // A first value only: two of the duplex modes force it on or off in DuplexMode.
  ctx_->flags.EopMark = scanner_->UseEopMark();
  // Both are decided after the stage chains exist. They are cleared here because BuildChains only
  // ever sets JpegDecodeForStages and would otherwise keep the value of the last job.
  ctx_->flags.JpegReencode = 0;
  ctx_->flags.JpegDecodeForStages = 0;
}

// Builds the window from the context, adds the extra image planes on models that handle them, and
// sends it to the device.
bool JobStarter::SetWindow() {
  uint8_t window[kWindowDescriptorLength] = {};
  if (!BuildWindowDescriptor(ctx_, window)) return Fail(QX_NOT_FIND_SCANNER);
  if (Has(kCapInfraredUltraviolet)) {
    const uint32_t type = ImageType(work_.dwScanMode);
    // Type 10 asks for both planes: 0x1000000 + 0x2000000 = 0x3000000. The sum goes into the
    // big-endian mode word already in the descriptor, and other types add 0.
    const uint32_t extra = type == 10 ? 0x3000000 : type == 8 ? 0x1000000 : type == 9 ? 0x2000000 : 0;
    PutBE32(window + kWindowModeWord, GetBE32(window + kWindowModeWord) + extra);
  }
  PrintLog(1, "Dump Window Descriptor");
  LogHexDump(1, window, sizeof window);
  PrintLog(1, "IOThread:Set Window");
  if (!io_->SetWindow(window, sizeof window)) return FailIo();
  return true;
}

// Sends the hardware image-processing settings, as two blocks when a duplex job treats its sides
// differently and as one block otherwise.
bool JobStarter::SendHwProcessBlocks() {
  if (scanner_->GetHwImageProcessing() == 0) return true;
  HWImageProcParam front{}, rear{};
  scanner_->GetHWImageProcParam(&front, kHwGetFront);
  scanner_->GetHWImageProcParam(&rear, kHwGetRear);
  uint8_t block[kHwProcessBlockLength];
  // Compares the raw records, padding included. Both start zeroed; a difference in padding alone
  // would only mean sending two blocks instead of one.
  if (work_.wScanMethod == kScanDuplex && std::memcmp(&front, &rear, sizeof front) != 0) {
    BuildHWProcessBlock(front, 0, block);
    if (!io_->SendData(block, sizeof block, kDataHwImageProc)) return FailIo();
    BuildHWProcessBlock(rear, 1, block);
    if (!io_->SendData(block, sizeof block, kDataHwImageProc)) return FailIo();
    return true;
  }
  // A rear-only scan sends the rear settings.
  const bool rearOnly = work_.wScanMethod == kScanFeederRear;
  // A duplex job with equal settings also arrives here and sends its single block as side 0.
  BuildHWProcessBlock(rearOnly ? rear : front, rearOnly ? 1 : 0, block);
  if (!io_->SendData(block, sizeof block, kDataHwImageProc)) return FailIo();
  return true;
}

// Asks the device how it will deliver the two sides and turns the answer into flags.
// InterleaveBytes and BuildChains read TwoSided and DemuxDuplex, so they must run afterwards.
bool JobStarter::DuplexMode() {
  ctx_->flags.DuplexTransferMode = 0;
  ctx_->flags.TwoSided = ctx_->flags.DemuxDuplex = ctx_->flags.EofDuplex = ctx_->flags.Hn508Duplex = 0;
  // A job that is not duplex keeps the zeros just stored and sends no request to the device.
  if (work_.wScanMethod != kScanDuplex) return true;
  uint8_t answer[kDuplexAnswerLength] = {};
  if (!io_->ReadData(answer, sizeof answer, kDataDuplexMode)) return FailIo();
  // Byte 4 is the mode and bytes 5 and 6 are the interleave, high byte first: 01 00 means 256. The
  // flag below takes the mode back from the scanner object, whose value is the one that counts.
  scanner_->SetDuplexTransferMode(answer[4]);
  scanner_->SetDuplexInterleave(GetBE16(answer + 5));
  ctx_->flags.DuplexTransferMode = scanner_->GetDuplexTransferMode();
  PrintLog(1, " - Get duplex transfer mode = %d", ctx_->flags.DuplexTransferMode);
  // Stands before the mode is looked at, so device JPEG in a continuous duplex job is refused in
  // every mode.
  if (ctx_->flags.DeviceJpeg != 0 && ctx_->flags.ContinuousScan != 0) return Fail(QX_PARAMETER_CHECK_ERROR);
  // The reader takes every even page of an ultraviolet job for the sheet's ultraviolet image and
  // asks the scanner for it in that page's window. Where the sides come as pages in turn, every
  // even page is a rear side, read without a window of its own: the ultraviolet image would never
  // be asked for and each rear side would be counted as one.
  if (ctx_->flags.UvScan != 0 && (ctx_->flags.DuplexTransferMode == kDuplexPagesInTurn ||
                                  ctx_->flags.DuplexTransferMode == kDuplexPagesInTurnHold)) {
    PrintLog(1, " - Ultraviolet is not read in duplex transfer mode %d", ctx_->flags.DuplexTransferMode);
    return Fail(QX_PARAMETER_CHECK_ERROR);
  }
  if (ctx_->flags.DuplexTransferMode == kDuplexDualBuffer && IsCompressedType(work_.dwScanMode)) {
    // The parallel flow sends the rear as bare bytes counted by the front, which only fits sides
    // of one size. Compressed sides end at sizes of their own, so the job reads the same blocks
    // (front, then rear) as blocks in turn, each side in its own packets to its own end of page.
    scanner_->SetDuplexTransferMode(kDuplexHn508);
    // The scanner object was changed as well, because BuildPipeline takes the transfer mode for
    // the sizes from there and not from this flag.
    ctx_->flags.DuplexTransferMode = kDuplexHn508;
    PrintLog(1, " - Compressed sides: duplex transfer mode %d read as mode %d", kDuplexDualBuffer,
             kDuplexHn508);
  }
  // TwoSided makes BuildChains prepare a rear chain. DemuxDuplex additionally means that the sides
  // arrive interleaved in one stream and need a byte count for switching.
  switch (ctx_->flags.DuplexTransferMode) {
    case kDuplexDualBuffer: ctx_->flags.TwoSided = 1; break;
    case kDuplexDemux: ctx_->flags.TwoSided = ctx_->flags.DemuxDuplex = 1; break;
    case kDuplexDemuxEopMark: ctx_->flags.TwoSided = ctx_->flags.DemuxDuplex = ctx_->flags.EopMark = 1; break;
    // Overrides the end-of-page mark that DeriveFlags took from the scanner, as the mode before it
    // does in the other direction.
    case kDuplexDemuxNoMark:
      ctx_->flags.TwoSided = ctx_->flags.DemuxDuplex = 1;
      ctx_->flags.EopMark = 0;
      break;
    // The sides come as separate pages, so TwoSided stays 0 and no rear chain is built.
    case kDuplexPagesInTurn:
    case kDuplexPagesInTurnHold:
      if (ctx_->flags.ContinuousScan != 0) return Fail(QX_PARAMETER_CHECK_ERROR);
      break;
    case kDuplexEof: ctx_->flags.TwoSided = ctx_->flags.EofDuplex = 1; break;
    case kDuplexHn508: ctx_->flags.TwoSided = ctx_->flags.Hn508Duplex = 1; break;
    default:
      // No reader of the job knows how such a device sends its sides.
      PrintLog(1, "Unknown duplex transfer mode = %d", ctx_->flags.DuplexTransferMode);
      return Fail(QX_PARAMETER_CHECK_ERROR);
  }
  return true;
}

// Works out after how many bytes an interleaved stream switches sides. Needs DemuxDuplex from
// DuplexMode; without it both counts stay 0.
bool JobStarter::InterleaveBytes() {
  ctx_->flags.DuplexInterleaveBytes = ctx_->flags.UvInterleaveBytes = 0;
  if (ctx_->flags.DemuxDuplex == 0) return true;
  // Widened before multiplying, so that bits times pixels cannot wrap in 32 bits.
  const uint64_t lineBytes = static_cast<uint64_t>(work_.byBitsPerPixel) * work_.dwPixelNum / 8;
  uint32_t value = 0;
  const bool countsLines = scanner_->GetDuplexInterleave(&value);
  // The scanner's value is either a line count or already a byte count. With 16 lines of 2480
  // pixels at 24 bits, a line has 7440 bytes and the sides switch after 119040; an ultraviolet
  // page switches after 16 x 2480 = 39680.
  const uint64_t bytes = countsLines ? value * lineBytes : value;
  // An ultraviolet page has one byte a pixel: its sides switch after as many of its own lines.
  const uint64_t uvBytes = ctx_->flags.UvScan == 0 ? 0 : countsLines ? uint64_t{value} * work_.dwPixelNum : value;
  // The flags hold 32 bits. A larger count is refused, since a truncated one would switch sides at
  // the wrong place.
  if (bytes > UINT32_MAX || uvBytes > UINT32_MAX) {
    PrintLog(1, "Job size refused: duplex interleave");
    return Fail(QX_PARAMETER_CHECK_ERROR);
  }
  ctx_->flags.DuplexInterleaveBytes = static_cast<uint32_t>(bytes);
  ctx_->flags.UvInterleaveBytes = static_cast<uint32_t>(uvBytes);
  return true;
}

// Creates one stage chain from the scanner's list and puts it in the slot. The text passed as what
// is a format string that must take exactly the count.
bool JobStarter::BuildChain(StageChain** slot, uint32_t count, const StageEntry* list,
                            const char* what) {
  // No stages is not an error: the slot is left as it is, and BuildChains reads a null slot as a
  // side without processing.
  if (count == 0 || list == nullptr) return true;
  PrintLog(1, what, count);
  DumpImageProcessStages(1, count, list);
  auto* chain = new (std::nothrow) StageChain;
  if (chain == nullptr) return FailMemory();
  StageChainConstruct(chain);
  *slot = chain;
  // The slot already names the chain, so a chain whose setup failed is still found and destroyed
  // by AbandonJobStart.
  if (!StageChainInit(chain, count, list)) {
    if (chain->status == QX_ALLOCATE_MEMORY_FAILED) return FailMemory();
    return Fail(chain->status);
  }
  return true;
}

bool JobStarter::BuildChains() {
  uint32_t count = 0;
  const StageEntry* list = nullptr;
  scanner_->GetImageProcessList(kImageListFront, &count, &list);
  if (!BuildChain(&ctx_->job.FrontChain, count, list, "Front Page Image Process Count = %i")) {
    return false;
  }
  // One side with stages is enough to need the device's JPEG decoded; the rear side below sets the
  // same flag.
  if (ctx_->job.FrontChain != nullptr && ctx_->flags.DeviceJpeg != 0) ctx_->flags.JpegDecodeForStages = 1;
  if (ctx_->flags.TwoSided != 0) {
    // Cleared so that the front side's list cannot be used for the rear if the call leaves these
    // untouched.
    count = 0;
    list = nullptr;
    scanner_->GetImageProcessList(kImageListRear, &count, &list);
    if (!BuildChain(&ctx_->job.RearChain, count, list, "Rear Page Image Process Count = %i")) {
      return false;
    }
    if (ctx_->job.RearChain != nullptr && ctx_->flags.DeviceJpeg != 0) ctx_->flags.JpegDecodeForStages = 1;
  }
  // This chain has no part in JpegDecodeForStages: the extra images belong to types 8 to 10, while
  // DeviceJpeg is set for 3 to 6.
  if (ctx_->flags.IrScan != 0 || ctx_->flags.UvScan != 0) {
    count = 0;
    list = nullptr;
    scanner_->GetIrUvImageProcessList(&count, &list);
    if (!BuildChain(&ctx_->job.IrUvChain, count, list, "IR & UV Image Process Count = %i")) {
      return false;
    }
  }
  return true;
}

// Hands the collected facts to BuildJobPipeline as plain values. Scan geometry comes from work_,
// while the application's line bytes, line count, cache settings and image type come from app_,
// because the two records can differ.
bool JobStarter::BuildPipeline() {
  // What the read path reads of the job.
  ctx_->job.ReadApParameter = app_;
  ctx_->job.ReadWorkingScanMethod = work_.wScanMethod;
  ctx_->job.ReadHasCapability12 = Has(kCapPageStatusKind3) ? 1 : 0;

  JobBuildInput in{};
  JobSizingInput& s = in.sizing;
  s.imageType = ImageType(work_.dwScanMode);
  s.bitsPerPixel = work_.byBitsPerPixel;
  s.pixelNum = work_.dwPixelNum;
  s.lineNum = work_.dwLineNum;
  s.yRes = work_.wYRes;
  s.scanMethod = work_.wScanMethod;
  s.ctrlMode = work_.wCtrlMode;
  s.appBytesPerLine = app_.dwBytesPerLine;
  s.appLineNum = app_.dwLineNum;
  s.unknownLength = ctx_->flags.UnknownLength != 0;
  s.continuous = ctx_->flags.ContinuousScan != 0;
  s.demuxDuplex = ctx_->flags.DemuxDuplex != 0;
  s.deviceJpeg = ctx_->flags.DeviceJpeg != 0;
  s.duplexInterleaveBytes = ctx_->flags.DuplexInterleaveBytes;
  s.duplexTransferMode = scanner_->GetDuplexTransferMode();
  s.transferBlockSize = scanner_->GetTransferBlockSize();
  s.lineAlignment = scanner_->GetLineAlignment();
  s.compressedReadUnit = scanner_->GetCompressedReadUnit();
  s.hasCapability48 = Has(kCapDuplexMode3TwoUnits);
  in.appCacheMode = app_.byCacheMode;
  in.appCacheSize = app_.dwCacheSize;
  in.appImageType = ImageType(app_.dwScanMode);
  in.hasCapability65 = Has(kCapNoJpeg);
  // Comes last because this call also starts the threads: the chains, flags and read-path fields
  // they may use have to be in the context by then.
  if (BuildJobPipeline(ctx_, in)) return true;
  // The memory failures have logged their line; the other refusals log the code.
  if (ctx_->status.LastError != QX_ALLOCATE_MEMORY_FAILED) {
    PrintLog(1, "Get error code=%d", ctx_->status.LastError.load());
  }
  return false;
}

// Undoes BuildChain: first the chain's contents, then the object itself. A null slot is skipped
// and the slot is cleared afterwards, so repeated calls do no harm.
void DestroyChain(StageChain** slot) {
  if (*slot == nullptr) return;
  StageChainDestroy(*slot);
  delete *slot;
  *slot = nullptr;
}

}  // namespace

// Does the work once: with JobStarted already 1 it sends nothing and returns true. A failed start
// is undone before returning, so the caller has nothing to give back.
bool StartJob(DeviceContext* ctx) {
  PrintLog(1, "=>StartJob()");
  bool result = true;
  if (ctx->job.JobStarted.load() != 1) {
    result = JobStarter(ctx).Run();
    if (result) {
      ctx->job.JobStarted = 1;
      // The stored hardware settings were sent; the next job starts from none again.
      ctx->setup.HwProcessPending = 0;
    } else {
      ctx->job.JobStarted = 0;
      AbandonJobStart(ctx);
    }
  }
  ctx->job.JobRunning = ctx->job.JobStarted.load();
  PrintLog(1, "<=StartJob() ret=%d", result ? 1 : 0);
  return result;
}

// Gives everything back in reverse order of taking it. It is made for a start that broke off
// anywhere, so each part is released only if its pointer or marker shows that it exists.
void AbandonJobStart(DeviceContext* ctx) {
  // Has to be first: it joins the threads, which could otherwise still be using the chains
  // destroyed below.
  ReleaseJobPipeline(ctx);
  DestroyChain(&ctx->job.FrontChain);
  DestroyChain(&ctx->job.RearChain);
  DestroyChain(&ctx->job.IrUvChain);
  if (ctx->io == nullptr) return;
  // Exactly what the job took: a failed reserve or lock is never given back.
  if (ctx->job.JobUnitReserved != 0) {
    // The marker is cleared before the call, so a second pass does not release the unit again; the
    // lock and the preparation follow the same pattern.
    ctx->job.JobUnitReserved = 0;
    ctx->io->ReleaseUnit(2);
  }
  if (ctx->job.JobLockHeld != 0) {
    ctx->job.JobLockHeld = 0;
    ctx->io->IoLockEnd();
  }
  if (ctx->job.JobReadPrepared != 0) {
    ctx->job.JobReadPrepared = 0;
    ctx->io->FinishReadImage();
  }
}

// True when the current folder is the system folder and the executable's path lacks the searched
// name. HostWorkaround acts only on true. The executable's path is looked up only after the
// folders match.
bool CheckHostApplication() {
  const std::string current = Limited(CurrentFolder());
  const std::string system = Limited(SystemFolder());
  PrintLog(1, "------------------ GetCurrentDirectory = %s", current.c_str());
  PrintLog(1, "------------------ GetSystemDirectory = %s", system.c_str());
  // Compared in lower case, because Windows paths differing only in case name the same folder.
  if (Lower(current) != Lower(system)) {
    PrintLog(1, " *** PaperPortScan? = %d", 0);
    return false;
  }
  const std::string module = Limited(HostExecutablePath());
  PrintLog(1, "------------------ GetModuleFileName = %s", module.c_str());
  // Finds the name anywhere in the path, so a folder with that name counts too. The searched text
  // must stay lower case to match.
  const bool paperPort = Lower(module).find("paperport") != std::string::npos;
  PrintLog(1, " *** PaperPortScan? = %d", paperPort ? 1 : 0);
  return !paperPort;
}

// Lays out one side's settings for the device, with the multi-byte values from the record's named
// fields high byte first. The last byte written is 36, so the block must have at least 37.
void BuildHWProcessBlock(const HWImageProcParam& param, uint16_t side,
                         uint8_t block[kHwProcessBlockLength]) {
  // Bytes that nothing below writes are sent as 0.
  std::memset(block, 0, kHwProcessBlockLength);
  const auto* record = reinterpret_cast<const uint8_t*>(&param);
  block[2] = 100;
  block[3] = kHwProcessBlockLength;
  // The side goes low byte first, unlike the margins: side 1 becomes 01 00.
  block[4] = static_cast<uint8_t>(side);
  block[5] = static_cast<uint8_t>(side >> 8);
  // Copies record bytes 4 to 14 unchanged to block bytes 6 to 16, right before the first margin at
  // 17. The layout of HWImageProcParam is thus part of the transfer format, and moving a field in
  // that range changes what is sent.
  std::memcpy(block + 6, record + 4, 11);
  PutBE16(block + 17, param.wCropDeskewMarginBottom);
  PutBE16(block + 19, param.wCropDeskewMarginRight);
  PutBE16(block + 21, param.wCropDeskewMarginTop);
  PutBE16(block + 23, param.wCropDeskewMarginLeft);
  block[25] = param.byRotate;
  PutBE32(block + 26, param.dwImageWidthResize);
  PutBE32(block + 30, param.dwImageHeightResize);
  block[34] = param.byCropBgPaddingR;
  block[35] = param.byCropBgPaddingG;
  block[36] = param.byCropBgPaddingB;
}

// Upper limits are inclusive: 300 gives 3, or 5 for the one higher mode, and 301 gives 5 or 7.
int32_t JpegQualityFor(uint32_t scanMode, uint16_t xRes) {
  const bool high = scanMode == 0x5000004;
  if (xRes <= 100) return high ? 4 : 2;
  if (xRes <= 300) return high ? 5 : 3;
  if (xRes <= 500) return high ? 7 : 5;
  return high ? 10 : 8;
}

// The -1 for a mode without a row is what JpegTables tests for before it calls the writer.
int32_t JpegSamplingFor(uint32_t scanMode) {
  const JpegSampling* row = FindJpegSampling(scanMode);
  return row != nullptr ? row->writerCode : -1;
}

}  // namespace qx
