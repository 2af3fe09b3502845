// The reader thread of a scan job.
#include "pipeline/IOThread.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "device/CScanner.h"
#include "device/CapabilitySet.h"
#include "device/DataTypeCode.h"
#include "device/IoObject.h"
#include "device/WindowDescriptor.h"
#include "core/CancelFlag.h"
#include "core/DeviceContext.h"
#include "core/Log.h"
#include "core/ScanMethod.h"
#include "pipeline/JobBuffers.h"
#include "pipeline/JobDeviceSteps.h"
#include "pipeline/Packet.h"
#include "pipeline/Pipe.h"
#include "platform/ByteOrder.h"
#include "platform/Sync.h"
#include "platform/Thread.h"

namespace qx {

namespace {

Pipe* FrontIo(DeviceContext* ctx) { return ctx->job.PipeSlots[kSlotIoFront]; }
Pipe* RearIo(DeviceContext* ctx) { return ctx->job.PipeSlots[kSlotIoRear]; }

void Dump(const char* name, const uint8_t* bytes, uint32_t count) {
  if (DebugLevel() > 2 && name[0] != '\0' && count != 0) AppendDumpFile(name, bytes, count);
}

// A pipe write that fails leaves the pipe failed for good; the reader notes it and stops.
bool PipeWrite(Pipe* pipe, uint32_t count, const void* bytes) {
  return pipe != nullptr && (count == 0 || pipe->Write(count, bytes));
}

PacketHeader DataHeader(DeviceContext* ctx, bool last, uint32_t size, uint32_t effectiveSize) {
  PacketHeader h = MakePacketHeader(kPacketData);
  h.bADFStatus = ctx->reader.IoFeederStatus;
  h.dwSize = size;
  h.dwEffectiveSize = effectiveSize;
  h.lMessageStatusLong = ctx->reader.IoMessageCode;
  ctx->reader.IoMessageCode = 0;
  h.blLastImage = last ? 1 : 0;
  return h;
}

bool WritePacket(DeviceContext* ctx, Pipe* pipe, bool last, uint32_t size, uint32_t effectiveSize,
                 const uint8_t* bytes, const char* dumpName) {
  PacketHeader h = DataHeader(ctx, last, size, effectiveSize);
  // Header and payload together: the reader waiting for the header wakes once, for both.
  bool ok = pipe != nullptr && pipe->WriteGather(kPacketHeaderSize, &h, size, bytes);
  Dump(dumpName, bytes, size);
  return ok;
}

// Room the pipe can still offer without waiting, growth up to its maximum included.
int64_t Room(Pipe* pipe) {
  return pipe->FreeSize() + std::max<int64_t>(0, pipe->MaximumAllocateSize() - pipe->TotalBufferSize());
}

}  // namespace

// The rear bytes of a sheet wait in the rear pipe while the application reads the front page;
// a rear pipe smaller than the page would hold the reader here while nobody can read the rest of
// the front page. The rear pipe grows instead, as far as memory allows.
static bool WriteRearBytes(DeviceContext* ctx, uint32_t size, const uint8_t* bytes) {
  Pipe* rear = RearIo(ctx);
  if (rear == nullptr) return false;
  if (ctx->flags.TwoSided != 0 && ctx->flags.OnePassDuplex == 0) {
    while (Room(rear) < static_cast<int64_t>(size) && rear->EnlargeBuffer()) {
    }
  }
  return PipeWrite(rear, size, bytes);
}

void WriteImageData(DeviceContext* ctx, bool dual, bool last, uint32_t size, uint32_t effectiveSize,
                    uint32_t offset) {
  const uint8_t* front = ctx->job.JobBuffers[kBufFrontIoPart] + offset;
  WritePacket(ctx, FrontIo(ctx), last, size, effectiveSize, front, ctx->job.IoDumpNames[0]);
  if (dual) {
    const uint8_t* rear = ctx->job.JobBuffers[kBufRearIoPart] + offset;
    WriteRearBytes(ctx, size, rear);
    Dump(ctx->job.IoDumpNames[1], rear, size);
  }
}

void WriteEofDuplexData(DeviceContext* ctx, uint32_t eofCounter, bool last, uint32_t size,
                        uint32_t effectiveSize, uint32_t offset) {
  const bool front = eofCounter % 2 == 0;
  PrintLog(1, front ? "IOThread: EOF duplex write data to (Front) pipe."
                    : "IOThread: EOF duplex write data to (Rear) pipe.");
  WritePacket(ctx, front ? FrontIo(ctx) : RearIo(ctx), last, size, effectiveSize,
              ctx->job.JobBuffers[kBufFrontIoPart] + offset, ctx->job.IoDumpNames[0]);
}

void WriteInterleavedDuplexData(DeviceContext* ctx, bool front, bool last, uint32_t size,
                                uint32_t effectiveSize, uint32_t offset) {
  PrintLog(1, front ? "IOThread: HN508 duplex write data to (Front) pipe."
                    : "IOThread: HN508 duplex write data to (Rear) pipe.");
  WritePacket(ctx, front ? FrontIo(ctx) : RearIo(ctx), last, size, effectiveSize,
              ctx->job.JobBuffers[kBufFrontIoPart] + offset, ctx->job.IoDumpNames[front ? 0 : 1]);
}

bool WaitForPageStart(DeviceContext* ctx) {
  PrintLog(1, "IOTHREAD: waiting for StartScan");
  MutexLock(&ctx->pageMode.PageModeMutex);
  const bool cancelled = CancelRequested(ctx);
  // A cancel that came before the wait needs no signal; one that comes later finds the waiting
  // mark under this mutex and signals.
  if (!cancelled) {
    ctx->pageMode.IoWaiting = 1;
    if (WaitEventUnderMutex(&ctx->pageMode.PageModeEvent, &ctx->pageMode.PageModeMutex) != kWaitObject0) {
      MutexLock(&ctx->pageMode.PageModeMutex);
    }
    ctx->pageMode.IoWoken = 1;
  }
  MutexUnlock(&ctx->pageMode.PageModeMutex);
  return CancelRequested(ctx);
}

namespace {

// The stage a failed device step reports to the withdraw path.
enum IoThreadStage : uint32_t {
  kStageJobSetUp = 0,
  kStagePageSetUp = 1,
  kStageContinuousMedia = 2,  // the media check of continuous scanning
  kStageRelease = 3,          // a release, or the media check after it in continuous scanning
};

// Where the thread is, for the withdraw path's log.
enum IoThreadMark : uint32_t {
  kMarkJobSetUp = 0,
  kMarkPageSetUp = 1,
  kMarkReading = 2,
  kMarkPageEnd = 3,
  kMarkFinished = 4,
};

// What the withdraw path is handed: the stage of a failed device step and its status, or status 0
// for read mode without a callback, which leaves by that path once its page is reserved.
struct StageExit {
  IoThreadStage stage;
  int32_t status;
};

// A multiple feed or skew status and whether the job's settings go on after it.
enum class FeedCondition { kNone, kMultiFeed, kSkew };
struct FeedVerdict {
  FeedCondition condition;
  bool goOn;
};

// What a release or media check logs for a multiple feed or skew; null logs nothing.
struct FeedLogs {
  const char* failure;      // any failure, first
  const char* multiFeed;    // a multiple feed, either way
  const char* skew;         // a skew, either way
  const char* multiGoOn;
  const char* skewGoOn;
  const char* multiStop;
  const char* skewStop;
};

constexpr FeedLogs kReleaseLogs = {nullptr,
                                   "IOThread: Get multi feed in Release unit",
                                   "IOThread: Get skew in Release unit",
                                   "IOThread: set multi feed message",
                                   "IOThread: set skew message",
                                   "IOThread: treat multi feed as error",
                                   "IOThread: treat skew as error"};
constexpr FeedLogs kPageMediaLogs = {"IOThread: Get error in Media Check",
                                     "IOThread: Get multi feed in Media Check",
                                     "IOThread: Get skew in Media Check",
                                     nullptr, nullptr, nullptr, nullptr};
constexpr FeedLogs kContinuousMediaLogs = {nullptr, nullptr, nullptr,
                                           "IOThread: Continuous scan get multi feed and continue",
                                           "IOThread: Continuous scan get skew error and continue",
                                           nullptr, nullptr};

void LogIf(const char* text) {
  if (text != nullptr) PrintLog(1, "%s", text);
}

// How the page loop ended.
enum class PagesEnd { kJobDone, kStepFailed, kPageInformationOnly };

constexpr int64_t kUnknownPageRead = 1234567;
constexpr uint32_t kNoDuplexMode = 0xFFFFFFFFu;

// How a page ends: its reason and what the release and feeder check made of it.
struct PageOutcome {
  const char* reason = "?";
  bool ends = true;
  bool feederCheck = false;   // the reason asks for a feeder check after the release
  bool failed = false;        // the end packet carries a failure
  bool releaseFailed = false; // the release or the feeder check failed
  int32_t failStatus = 0;
  char errorReason[64] = {};
};

class IoJobReader {
 public:
  explicit IoJobReader(DeviceContext* ctx)
      : ctx_(ctx), io_(ctx->io), scanner_(ctx->scanner) {}
  void Run();

 private:
  // Failing. Every step returns false after it stored its exit.
  bool Fail(IoThreadStage stage, int32_t status);
  bool Step(bool ok, IoThreadStage stage);
  IoThreadStage StageOfMark() const;

  // Set-up and configuration.
  bool Configure();
  bool JobSetUp();
  bool SendTuneBlocks();
  bool JpegTableStep();
  bool Has(Capability c) const { return scanner_->HasCapability(c); }
  bool PagesInTurn() const { return mode_ == kDuplexPagesInTurn || mode_ == kDuplexPagesInTurnHold; }
  bool RearPageOfAlternating() const { return PagesInTurn() && pagesRead_ % 2 == 0; }
  bool EofRearSide() const { return mode_ == kDuplexEof && eofCount_ % 2 == 1; }

  // Multiple feed and skew.
  FeedVerdict ClassifyFeedStatus(int32_t status) const;
  FeedVerdict SortFeedFailure(int32_t status, const FeedLogs& logs);
  void StopFor(FeedCondition condition);
  void GoOnAfterMultiFeed();

  // Pages.
  PagesEnd ReadPages();
  bool PageModeWait();
  void StartPage();
  void SetDumpNames();
  bool SendPageWindow();
  bool PageSetUp();
  bool ReserveForPage();
  int64_t PageReadBytes() const;
  void ResetPageState();
  void WriteCarry();
  bool BlockLoop();
  bool ReadOneBlock();
  void SizeBlock(bool knownLength);
  bool ReadBlock();
  bool SortReadFailure(int32_t status);
  void WriteFailedBlock();
  void WriteGoodBlock();
  void HandleEndOfFile();
  bool HandleEndOfPage();
  void CloseSide(uint32_t delivered, int32_t message);
  bool ContinuousPageEnd(uint32_t delivered);
  bool ContinuousNextPage();
  bool StopChecks();
  bool PageEnd();
  void ChooseEndReason(PageOutcome& out);
  void ReleaseAfterPage(PageOutcome& out);
  void CheckFeederAfterPage(PageOutcome& out);
  void SettleOutcome(PageOutcome& out);
  void WritePageEndPackets(const PageOutcome& out);
  int32_t CheckMedia(uint8_t* answer, const FeedLogs& logs, FeedVerdict* verdict);

  // Packets.
  void WriteData(bool last, uint32_t size, uint32_t effectiveSize, uint32_t offset);
  void WritePageInfo(Pipe* pipe);
  void WritePageClose(Pipe* pipe, uint32_t type, int32_t message);
  void WriteStatus(Pipe* pipe, int32_t status, uint8_t finished);
  void WriteEnd(Pipe* pipe, int32_t status, int32_t message, uint8_t finished);
  bool BothIoPipes() const { return mode_ == kDuplexEof || mode_ == kDuplexHn508; }
  void WithdrawPath(const StageExit& exit);
  void RenameEofDump();

  DeviceContext* ctx_;
  IoObject* io_;
  CScanner* scanner_;
  ScanParameter w_{};
  StageExit exit_{kStageJobSetUp, 0};

  // Per-job values.
  bool feeder_ = false, compressed_ = false, deviceProcessing_ = false;
  bool infrared_ = false, ultraviolet_ = false, forwardMultiFeed_ = false, continuous_ = false;
  uint64_t lineBytes_ = 0;
  uint32_t maxPages_ = 0;
  uint32_t mode_ = kNoDuplexMode;  // the duplex transfer mode of a two-sided job
  bool dual_ = false, twoSidedCounting_ = false, pageAlternating_ = false, rearAlone_ = false, noCarry_ = false;
  bool wholeBlockLast_ = false;
  uint8_t jpegBlock_[132] = {};
  uint32_t partSize_ = 0;

  // Page state.
  IoThreadMark marker_ = kMarkJobSetUp;
  uint32_t pagesRead_ = 0;   // pages started so far, the current one included
  uint32_t eofCount_ = 0;    // ends of file seen on the current sheet
  int64_t remaining_ = 0;
  uint32_t blockSize_ = 0;   // bytes asked of the current read
  uint32_t delivered_ = 0;   // bytes the current read delivered
  int64_t pageCount_ = 0;
  bool eop_ = false, eof_ = false, blank_ = false, multiFeed_ = false, skew_ = false;
  bool goodBlock_ = false, lastBlockFailed_ = false, cancelled_ = false;
  bool hwCancel_ = false, ioError_ = false, pipeFailed_ = false;
  int32_t blockStatus_ = 0;
  bool sideFront_ = true, frontEnded_ = false, rearEnded_ = false;
  uint32_t carryOffset_ = 0, carrySize_ = 0;
  bool pageOpen_ = false;  // continuous: data written since the last end of page
};

// A page's own events come with its image reads. From any other command they name no failure
// the application could act on, and passed on as they are they would read as the end of a page
// that came whole or as a message on a page that goes on.
namespace {
bool IsPageEventCode(int32_t status) {
  return status == QX_END_OF_PAGE || status == QX_END_OF_FILE || status == QX_BLANK_PAGE ||
         status == QX_EOP_MULTIFEED || status == QX_EOP_BLANK_PAPER;
}
}  // namespace

bool IoJobReader::Fail(IoThreadStage stage, int32_t status) {
  exit_ = StageExit{stage, IsPageEventCode(status) ? QX_UNKNOWN_ERROR : status};
  return false;
}

bool IoJobReader::Step(bool ok, IoThreadStage stage) {
  if (ok) return true;
  const int32_t status = io_->GetLastStatus();
  return Fail(stage, status != 0 ? status : QX_SYSTEM_ERROR);
}

// The stage a failure outside a device step (memory) belongs to.
IoThreadStage IoJobReader::StageOfMark() const {
  switch (marker_) {
    case kMarkJobSetUp: return kStageJobSetUp;
    case kMarkPageSetUp:
    case kMarkReading: return kStagePageSetUp;
    case kMarkPageEnd:
    case kMarkFinished: return kStageRelease;
  }
  return kStagePageSetUp;
}

bool IoJobReader::Configure() {
  ctx_->reader.IoMessageCode = 0;
  ctx_->reader.IoFeederStatus = ctx_->page.SavedPaperStatus;
  w_ = scanner_->GetWorkingParameter();
  const uint16_t method = w_.wScanMethod;
  const uint32_t type = ImageType(w_.dwScanMode);
  feeder_ = IsFeederMethod(method);
  compressed_ = type >= 3 && type <= 7;
  deviceProcessing_ = scanner_->GetHwImageProcessing() != 0;
  infrared_ = type == 8 || type == 10;
  ultraviolet_ = type == 9 || type == 10;
  continuous_ = ctx_->flags.ContinuousScan != 0;
  forwardMultiFeed_ = Has(kCapMultifeedToPaperRelease) && !continuous_;
  lineBytes_ = static_cast<uint64_t>(w_.byBitsPerPixel) * w_.dwPixelNum / 8;
  noCarry_ = Has(kCapNoCarryOverAfterEop);
  rearAlone_ = method == kScanFeederRear || method == kScanRearRead;
  if (method == kScanDuplex) {
    mode_ = scanner_->GetDuplexTransferMode();
    dual_ = mode_ == kDuplexDualBuffer;
    twoSidedCounting_ = mode_ <= kDuplexDemuxNoMark || mode_ == kDuplexEof || mode_ == kDuplexHn508;
    pageAlternating_ = PagesInTurn();
    wholeBlockLast_ = mode_ == kDuplexDemuxEopMark || mode_ == kDuplexDemuxNoMark;
    if (wholeBlockLast_) noCarry_ = true;
    if (mode_ >= kDuplexModeCount) {
      PrintLog(1, "IOThread: duplex transfer mode %d is not supported", static_cast<int>(mode_));
      return Fail(kStageJobSetUp, QX_PARAMETER_CHECK_ERROR);
    }
  }
  maxPages_ = w_.dwJobPages;
  if (twoSidedCounting_ && maxPages_ != 0) maxPages_ = (maxPages_ + 1) / 2;

  if (ctx_->job.JobBuffers[kBufFrontIoPart] == nullptr || FrontIo(ctx_) == nullptr ||
      ((dual_ || BothIoPipes()) && (RearIo(ctx_) == nullptr || ctx_->job.JobBuffers[kBufRearIoPart] == nullptr))) {
    PrintLog(1, "IOThread: the job has no transfer buffer or IO pipe");
    return Fail(kStageJobSetUp, QX_PARAMETER_CHECK_ERROR);
  }
  // Every read lands in one IO part of the transfer buffer (four blocks).
  partSize_ = static_cast<uint32_t>(std::min<uint64_t>(4ull * ctx_->job.BlockSize, UINT32_MAX));
  if (ctx_->job.ReadBlockSize == 0 || ctx_->job.ReadBlockSize > partSize_) {
    PrintLog(1, "IOThread: read block %d does not fit the transfer buffer",
             static_cast<int>(ctx_->job.ReadBlockSize));
    return Fail(kStageJobSetUp, QX_PARAMETER_CHECK_ERROR);
  }
  return true;
}

bool IoJobReader::SendTuneBlocks() {
  const InquiryData& inquiry = scanner_->Inquiry();
  const bool bit0 = inquiry.Bit(kInqFlags91, 0x01), bit1 = inquiry.Bit(kInqFlags91, 0x02);
  if (!feeder_ || (!bit0 && !bit1)) return true;
  auto block = [&](uint16_t a, uint16_t b, DataTypeCode code) {
    uint8_t data[10] = {};
    data[2] = 1;
    data[3] = 10;
    uint16_t flags = 0, valueA = 0, valueB = 0;
    if (bit0) {
      valueA = a & 0x7FFF;
      if ((a & 0x8000) != 0) flags |= 0x1;
    }
    if (bit1) {
      valueB = b & 0x7FFF;
      if (((a ^ b) & 0x8000) != 0) flags |= 0x2;
    }
    PutBE16(data + 4, flags);
    PutBE16(data + 6, valueA);
    PutBE16(data + 8, valueB);
    return Step(io_->SendData(data, sizeof data, code), kStageJobSetUp);
  };
  return block(w_.wTuneScanLengthBottom, w_.wTuneScanLengthRight, kDataTuneScanLength1) &&
         block(w_.wTuneScanLengthTop, w_.wTuneScanLengthLeft, kDataTuneScanLength2);
}

bool IoJobReader::JpegTableStep() {
  const uint32_t type = ImageType(w_.dwScanMode);
  if (type < 3 || type > 6) return true;
  std::memset(jpegBlock_, 0, sizeof jpegBlock_);
  jpegBlock_[2] = 1;
  jpegBlock_[3] = 132;
  if (w_.wCompression == 132) {
    std::memcpy(jpegBlock_ + 4, ctx_->setup.jpegTables.luminanceQuant, 64);
    std::memcpy(jpegBlock_ + 68, ctx_->setup.jpegTables.chrominanceQuant, 64);
    return Step(io_->SendData(jpegBlock_, sizeof jpegBlock_, kDataJpegTables), kStageJobSetUp);
  }
  return Step(io_->ReadData(jpegBlock_, sizeof jpegBlock_, kDataJpegTables), kStageJobSetUp);
}

bool IoJobReader::JobSetUp() {
  marker_ = kMarkJobSetUp;
  if (!Configure()) return false;
  const JobDeviceSteps& steps = DeviceStepsOf(ctx_);
  const uint32_t type = ImageType(w_.dwScanMode);
  const bool rawFromJpeg = Has(kCapNoJpeg) && type >= 3 && type <= 6;
  if (feeder_ && Has(kCapBackgroundScanStep) && w_.byBackgroundLines > 0 && !rawFromJpeg) {
    PrintLog(1, "IOThread: ScanBackground");
    if (!Step(steps.scanBackground(ctx_), kStageJobSetUp)) return false;
  }
  if (!SendTuneBlocks() || !JpegTableStep()) return false;
  if (!Has(kCapNoCalibration) && !Step(steps.doCalibration(ctx_), kStageJobSetUp)) return false;
  if ((type == 1 || type == 2 || Has(kCapColourMatrixAlways)) &&
      !Step(steps.sendColorMatrix(ctx_), kStageJobSetUp)) {
    return false;
  }
  PrintLog(1, "IOThread:Send Gamma");
  if (!Step(steps.sendGamma(ctx_), kStageJobSetUp)) return false;
  if (feeder_ && !Has(kCapBackgroundScanStep) && w_.byBackgroundLines > 0 && !rawFromJpeg) {
    PrintLog(1, "IOThread: ReadBackground");
    if (!Step(steps.readBackground(ctx_), kStageJobSetUp)) return false;
  }
  if (feeder_) {
    PrintLog(1, "IOThread: Counting Padding Values");
    steps.countPaddingValues(ctx_);
  }
  return true;
}

// The one place that decides whether a multiple feed or skew lets the job go on.
FeedVerdict IoJobReader::ClassifyFeedStatus(int32_t status) const {
  if (status == QX_MULTIPLE_FEED || status == QX_EOP_MULTIFEED) {
    return {FeedCondition::kMultiFeed, ctx_->flags.GoOnMultiFeed != 0};
  }
  if (status == QX_OCCUR_SKEW) return {FeedCondition::kSkew, ctx_->flags.GoOnSkew != 0};
  return {FeedCondition::kNone, false};
}

// A failed release or media check: a multiple feed or skew the job goes on after becomes the
// next packet's message. Returns the verdict for the caller's stop.
FeedVerdict IoJobReader::SortFeedFailure(int32_t status, const FeedLogs& logs) {
  LogIf(logs.failure);
  // An end of page with a multiple feed comes from image reads only.
  if (status != QX_MULTIPLE_FEED && status != QX_OCCUR_SKEW) return {FeedCondition::kNone, false};
  const FeedVerdict v = ClassifyFeedStatus(status);
  const bool multi = v.condition == FeedCondition::kMultiFeed;
  LogIf(multi ? logs.multiFeed : logs.skew);
  if (v.goOn) {
    ctx_->reader.IoMessageCode = multi ? QX_MULTIPLE_FEED : QX_OCCUR_SKEW;
    LogIf(multi ? logs.multiGoOn : logs.skewGoOn);
  }
  return v;
}

// A multiple feed or skew the job stops for: the page's failure status.
void IoJobReader::StopFor(FeedCondition condition) {
  if (condition == FeedCondition::kMultiFeed) multiFeed_ = true;
  if (condition == FeedCondition::kSkew) skew_ = true;
}

// A multiple feed the job goes on after: flagged for the release to report, or kept as the
// message of the next packet.
void IoJobReader::GoOnAfterMultiFeed() {
  if (forwardMultiFeed_) {
    multiFeed_ = true;
    PrintLog(1, "IOThread: Foward multifeed to release uit");
  } else {
    ctx_->reader.IoMessageCode = QX_MULTIPLE_FEED;
    PrintLog(1, "IOThread: set multi feed message");
  }
}

// Waits where page mode asks for it. False when the job was cancelled during the wait; its end
// packet is then written.
bool IoJobReader::PageModeWait() {
  const bool pageMode = (w_.wCtrlMode & 0x1) != 0 && Has(kCapPageMode);
  if (!pageMode) return true;
  if (ctx_->pageMode.PageModeActive.load() == 0) {
    ctx_->pageMode.PageModeActive = 1;
    return true;
  }
  if (!IsFeederMethod(w_.wScanMethod)) return true;
  if (PagesInTurn() && pagesRead_ % 2 == 1) return true;  // the rear page of a sheet
  if (!WaitForPageStart(ctx_)) return true;
  PrintLog(1, "IOTHREAD: Do End Job , Reason=(User/IoError) Cancel");
  // The page the application may still start finds the cancel, not a bare job end.
  WriteStatus(FrontIo(ctx_), QX_READ_ABORT, 1);
  WritePageClose(FrontIo(ctx_), kPacketEndOfPage, 0);
  WriteEnd(FrontIo(ctx_), 0, 0, 1);
  if (BothIoPipes()) {
    WriteStatus(RearIo(ctx_), QX_READ_ABORT, 1);
    WritePageClose(RearIo(ctx_), kPacketEndOfPage, 0);
    WriteEnd(RearIo(ctx_), 0, 0, 1);
  }
  return false;
}

void IoJobReader::SetDumpNames() {
  if (DebugLevel() <= 2) return;
  const std::string serial = SanitizeDumpName(ctx_->address.SerialNumber);
  const bool uvPage = ultraviolet_ && pagesRead_ % 2 == 0;
  std::snprintf(ctx_->job.IoDumpNames[0], sizeof ctx_->job.IoDumpNames[0],
                uvPage ? "%s-IORawFront%03d_UV.raw" : "%s-IORawFront%03d.raw", serial.c_str(),
                static_cast<int>(pagesRead_));
  std::snprintf(ctx_->job.IoDumpNames[1], sizeof ctx_->job.IoDumpNames[1],
                uvPage ? "%s-IORawRear%03d_UV.raw" : "%s-IORawRear%03d.raw", serial.c_str(),
                static_cast<int>(pagesRead_));
  DeleteDumpFile(ctx_->job.IoDumpNames[0]);
  if (mode_ == kDuplexDualBuffer || mode_ == kDuplexHn508) DeleteDumpFile(ctx_->job.IoDumpNames[1]);
}

void IoJobReader::RenameEofDump() {
  if (DebugLevel() <= 2) return;
  const std::string serial = SanitizeDumpName(ctx_->address.SerialNumber);
  if (mode_ == kDuplexEof && eofCount_ % 2 == 0) {
    std::snprintf(ctx_->job.IoDumpNames[0], sizeof ctx_->job.IoDumpNames[0], "%s-IORawRear%03d_EOF%03d.raw",
                  serial.c_str(), static_cast<int>(pagesRead_), static_cast<int>(eofCount_ / 2));
  } else {
    const uint32_t part = mode_ == kDuplexEof ? eofCount_ / 2 + 1 : eofCount_;
    std::snprintf(ctx_->job.IoDumpNames[0], sizeof ctx_->job.IoDumpNames[0], "%s-IORawFront%03d_EOF%03d.raw",
                  serial.c_str(), static_cast<int>(pagesRead_), static_cast<int>(part));
  }
}

bool IoJobReader::SendPageWindow() {
  uint8_t window[kWindowDescriptorLength] = {};
  BuildWindowDescriptor(ctx_, window);
  if (Has(kCapInfraredUltraviolet)) {
    const uint32_t type = ImageType(w_.dwScanMode);
    uint32_t word = GetBE32(window + kWindowModeWord);
    const bool odd = pagesRead_ % 2 == 1;
    if (type == 10) word = odd ? word + 0x3000000u : 0x800u;
    else if (type == 8) word += 0x1000000u;
    else if (type == 9 && !odd) word = 0x800u;
    PutBE32(window + kWindowModeWord, word);
  }
  PrintLog(1, "Dump Window Descriptor");
  LogHexDump(1, window, sizeof window);
  PrintLog(1, "IOThread:Set Window");
  return Step(io_->SetWindow(window, sizeof window), kStagePageSetUp);
}

bool IoJobReader::ReserveForPage() {
  if (ctx_->page.ReadMode == 0) {
    PrintLog(1, "IOThread: Reserve Unit(0)");
    return Step(io_->ReserveUnit(0), kStagePageSetUp);
  }
  PrintLog(1, "IOThread: Reserve Unit(3)");
  return Step(io_->ReserveUnit(3), kStagePageSetUp);
}

bool IoJobReader::PageSetUp() {
  if (RearPageOfAlternating()) return true;
  if (pagesRead_ > 1) {
    const InquiryData& inquiry = scanner_->Inquiry();
    if (!inquiry.Bit(kInqFlags88, 0x08) && !SendPageWindow()) return false;
    if (!inquiry.Bit(kInqFlags88, 0x10)) {
      PrintLog(1, "IOThread:Send Gamma");
      if (!Step(DeviceStepsOf(ctx_).sendGamma(ctx_), kStagePageSetUp)) return false;
    }
    if (Has(kCapRecalibrateEveryPage) && !Has(kCapNoCalibration) && !inquiry.Bit(kInqFlags88, 0x08) &&
        !Step(DeviceStepsOf(ctx_).doCalibration(ctx_), kStagePageSetUp)) {
      return false;
    }
  }
  return ReserveForPage();
}

int64_t IoJobReader::PageReadBytes() const {
  if (compressed_ || deviceProcessing_) return kUnknownPageRead;
  if (RearPageOfAlternating()) return pageCount_;
  int64_t page = ctx_->job.PageBytes;
  int64_t unit = ctx_->flags.DuplexInterleaveBytes;
  if (ultraviolet_ && pagesRead_ % 2 == 0) {
    // One side's ultraviolet image, one byte a pixel: the device reads it from one channel.
    const uint32_t colour = ColourMode(w_.dwScanMode);
    const bool colourJob = colour == 4;
    page = colourJob ? (infrared_ ? page / 4 : page / 3) : (infrared_ ? page / 2 : page);
    unit = ctx_->flags.UvInterleaveBytes;
    // In parallel blocks each side's part is read to this size; the one-stream flows carry both
    // sides of the image and take it doubled like the normal page.
    if (mode_ == kNoDuplexMode || dual_) return page;
  }
  // The two sides travel in one stream: the page holds both. Without marks (mode 3) a short last
  // pair's rear part starts on the next unit boundary: the stream also holds the gap before it,
  // and a read that stopped short of it would lose the end of the rear side.
  if (mode_ == kDuplexDemuxNoMark) {
    const int64_t tail = unit > 0 ? page % unit : 0;
    return page * 2 + (tail != 0 ? unit - tail : 0);
  }
  if (mode_ != kNoDuplexMode && (mode_ <= kDuplexDemuxNoMark || mode_ == kDuplexEof || mode_ == kDuplexHn508)) {
    return page * 2;
  }
  return page;
}

void IoJobReader::WriteData(bool last, uint32_t size, uint32_t effectiveSize, uint32_t offset) {
  if (mode_ == kDuplexEof) {
    WriteEofDuplexData(ctx_, eofCount_, last, size, effectiveSize, offset);
  } else if (mode_ == kDuplexHn508) {
    WriteInterleavedDuplexData(ctx_, sideFront_, last, size, effectiveSize, offset);
  } else {
    WriteImageData(ctx_, dual_, last, size, effectiveSize, offset);
  }
  if (size != 0) pageOpen_ = true;
  Pipe* front = FrontIo(ctx_);
  if (front != nullptr && front->Status() != 0) pipeFailed_ = true;
}

void IoJobReader::WritePageInfo(Pipe* pipe) {
  PacketHeader h = MakePacketHeader(kPacketPageInfo);
  h.bADFStatus = ctx_->reader.IoFeederStatus;
  h.dwSize = h.dwEffectiveSize = kPageInfoSize;
  const SenseImageInfo& sense = io_->GetSenseImageInfo();
  PageInfo info{};
  info.pixelsPerLine = sense.dwImageWidth;
  info.lines = sense.dwImageHeight;
  info.imageBytes = sense.dwImageSize;
  info.restartInterval = sense.wImageJPEGDRI;
  info.bytesPerLine = sense.dwImageBytesPerLine;
  info.formatBits = sense.dwImageScanMode;
  std::memcpy(info.luminanceTable, jpegBlock_ + 4, 64);
  std::memcpy(info.chrominanceTable, jpegBlock_ + 68, 64);
  if (pipe == nullptr || !pipe->WriteGather(kPacketHeaderSize, &h, kPageInfoSize, &info)) {
    pipeFailed_ = true;
  }
}

void IoJobReader::WritePageClose(Pipe* pipe, uint32_t type, int32_t message) {
  PacketHeader h = MakePacketHeader(type);
  h.bADFStatus = ctx_->reader.IoFeederStatus;
  h.lMessageStatusLong = message;
  if (!PipeWrite(pipe, kPacketHeaderSize, &h)) pipeFailed_ = true;
  if (pipe != nullptr) pipe->IncreasePageCount();
}

void IoJobReader::WriteStatus(Pipe* pipe, int32_t status, uint8_t finished) {
  PacketHeader h = MakePacketHeader(kPacketData);
  h.bADFStatus = ctx_->reader.IoFeederStatus;
  h.lStatusLong = status;
  h.blJobFinished = finished;
  if (!PipeWrite(pipe, kPacketHeaderSize, &h)) pipeFailed_ = true;
}

void IoJobReader::WriteEnd(Pipe* pipe, int32_t status, int32_t message, uint8_t finished) {
  PacketHeader h = MakePacketHeader(kPacketEnd);
  h.bADFStatus = ctx_->reader.IoFeederStatus;
  h.lStatusLong = status;
  h.lMessageStatusLong = message;
  h.blJobFinished = finished;
  if (!PipeWrite(pipe, kPacketHeaderSize, &h)) pipeFailed_ = true;
}

// H of the block: the read block, no more than the page still holds when its length is known.
void IoJobReader::SizeBlock(bool knownLength) {
  blockSize_ = ctx_->job.ReadBlockSize;
  if (knownLength && !EofRearSide()) {
    blockSize_ = static_cast<uint32_t>(std::min<int64_t>(blockSize_, std::max<int64_t>(remaining_, 0)));
    remaining_ -= blockSize_;
  }
  PrintLog(1, "IOThread: Read image %d Bytes remain %lld bytes", static_cast<int>(blockSize_),
           static_cast<long long>(remaining_));
}

// The device read of one block into the IO parts. True when the read succeeded.
bool IoJobReader::ReadBlock() {
  uint8_t* frontPart = ctx_->job.JobBuffers[kBufFrontIoPart];
  uint32_t delivered = 0;
  bool ok;
  if (blockSize_ == 0) {
    ok = true;  // nothing is left to read on this page
  } else if (dual_) {
    ok = io_->ReadImage(ctx_, frontPart, ctx_->job.JobBuffers[kBufRearIoPart], blockSize_, kDataImage, &delivered);
  } else if (rearAlone_) {
    ok = io_->ReadImage(ctx_, nullptr, frontPart, blockSize_, kDataImage, &delivered);
  } else {
    ok = io_->ReadImage(ctx_, frontPart, nullptr, blockSize_, kDataImage, &delivered);
  }
  delivered_ = std::min(delivered, blockSize_);
  return ok;
}

// Sorts a failed read by its status. True when the block failed; otherwise it counts as good
// (an end of page or file, or a condition the job goes on after).
bool IoJobReader::SortReadFailure(int32_t status) {
  const FeedVerdict v = ClassifyFeedStatus(status);
  switch (status) {
    case QX_END_OF_PAGE:
      PrintLog(1, "IOThread: Set EOP for get EOP");
      eop_ = true;
      return false;
    case QX_END_OF_FILE:
      PrintLog(1, "IOThread: Set EOF for get EOF");
      eof_ = true;
      if (w_.wScanMethod != kScanDuplex) {
        // The application's thread reads it for its page count.
        CritSecGuard guard(&ctx_->progress.cs);
        ctx_->flags.EofFlow = 1;
      }
      return false;
    case QX_BLANK_PAGE:
      PrintLog(1, "IOThread: Set BlankPaper as EOP");
      eop_ = blank_ = true;
      return false;
    case QX_EOP_MULTIFEED:
      PrintLog(1, "IOThread: Get EOP with multi feed in read image");
      if (v.goOn) {
        eop_ = true;
        GoOnAfterMultiFeed();
        return false;
      }
      multiFeed_ = true;
      if (!forwardMultiFeed_) return true;
      eop_ = true;
      PrintLog(1, "IOThread: Foward multifeed status and virtual set EOP");
      return false;
    case QX_MULTIPLE_FEED:
      PrintLog(1, "IOThread: Get multi feed in read image");
      if (v.goOn) {
        delivered_ = blockSize_;
        GoOnAfterMultiFeed();
        return false;
      }
      if (!forwardMultiFeed_) return true;
      multiFeed_ = eop_ = true;
      delivered_ = 0;
      PrintLog(1, "IOThread: Foward multifeed status and virtual set EOP");
      return false;
    case QX_OCCUR_SKEW:
      PrintLog(1, "IOThread: Get skew error in read image");
      if (!v.goOn) return true;
      delivered_ = blockSize_;
      ctx_->reader.IoMessageCode = QX_OCCUR_SKEW;
      PrintLog(1, "IOThread: set skew error message");
      return false;
    default:
      return true;
  }
}

void IoJobReader::WriteFailedBlock() {
  goodBlock_ = false;
  lastBlockFailed_ = true;
  blockStatus_ = multiFeed_ ? QX_MULTIPLE_FEED : skew_ ? QX_OCCUR_SKEW : io_->GetLastStatus();
  if (blockStatus_ == 0) blockStatus_ = QX_SYSTEM_ERROR;
  WriteStatus(FrontIo(ctx_), blockStatus_, 0);
  PrintLog(1, "IOThread: get error %ld (Endorser error=%d)", static_cast<long>(blockStatus_),
           static_cast<int>(io_->GetEndorserError()));
}

void IoJobReader::WriteGoodBlock() {
  WriteData(remaining_ == 0, blockSize_, blockSize_, 0);
  if (mode_ == kDuplexHn508 && !frontEnded_ && !rearEnded_) sideFront_ = !sideFront_;
  if (!EofRearSide()) pageCount_ += blockSize_;
  PrintLog(1, "IOThread: get image OK");
}

// One device read and its sorting. False when a device step of the page end failed.
bool IoJobReader::ReadOneBlock() {
  const bool knownLength = !continuous_ && !compressed_ && !deviceProcessing_;
  SizeBlock(knownLength);
  const bool ok = ReadBlock();
  goodBlock_ = true;
  lastBlockFailed_ = false;
  if (!ok) {
    if (SortReadFailure(io_->GetLastStatus())) {
      WriteFailedBlock();
      return true;
    }
    io_->SetLastStatus(QX_SUCCESS);
  }
  if (eop_ || eof_) {
    // The block was counted whole against the page; its end came after fewer bytes.
    if (knownLength && !EofRearSide()) remaining_ += blockSize_ - delivered_;
    if (eop_) return HandleEndOfPage();
    HandleEndOfFile();
  } else if (blockSize_ != 0) {
    WriteGoodBlock();
  }
  return true;
}

void IoJobReader::HandleEndOfFile() {
  if (EofRearSide()) {
    PrintLog(1, "IOThread: Get EOF(R) size=%d", static_cast<int>(delivered_));
  } else {
    pageCount_ += delivered_;
    PrintLog(1, "IOThread: Get EOF(F) size=%d", static_cast<int>(delivered_));
  }
  // Whole lines only for raw modes: the image type in the high byte (JPEG and the like) is part
  // of the test, so compressed data is never cut.
  if (w_.dwScanMode <= 4 && !deviceProcessing_ && lineBytes_ != 0) {
    delivered_ -= static_cast<uint32_t>(delivered_ % lineBytes_);
  }
  WriteData(true, wholeBlockLast_ ? blockSize_ : delivered_, delivered_, 0);
  Pipe* side = EofRearSide() ? RearIo(ctx_) : FrontIo(ctx_);
  WritePageInfo(side);
  WritePageClose(side, kPacketEndOfSide, 0);
  ++eofCount_;
  RenameEofDump();
  eof_ = false;
}

// The device's end of page: the last data packet, then the side or page is closed.
// False when a device step of continuous scanning failed.
bool IoJobReader::HandleEndOfPage() {
  const uint32_t delivered = delivered_;
  if (!EofRearSide()) pageCount_ += delivered_;
  PrintLog(1, "IOThread: Get EOP size=%d", static_cast<int>(delivered_));
  if (w_.dwScanMode <= 5 && !deviceProcessing_ && lineBytes_ != 0) {
    delivered_ -= static_cast<uint32_t>(delivered_ % lineBytes_);
  }
  goodBlock_ = true;
  if (mode_ == kDuplexHn508) {
    // Only the valid bytes: the rest of the block is not image data.
    WriteInterleavedDuplexData(ctx_, sideFront_, remaining_ == 0, delivered_, delivered_, 0);
  } else if (mode_ == kDuplexEof) {
    WriteEofDuplexData(ctx_, eofCount_, true, delivered_, delivered_, 0);
  } else {
    WriteImageData(ctx_, dual_, true, wholeBlockLast_ ? blockSize_ : delivered_, delivered_, 0);
  }
  if (eofCount_ != 0 || mode_ == kDuplexEof) {
    ++eofCount_;
    RenameEofDump();
  }
  const int32_t message = blank_ ? QX_BLANK_PAGE : 0;
  if (continuous_) return ContinuousPageEnd(delivered);
  CloseSide(delivered, message);
  return true;
}

// Closes the side or page that the end of page ended, outside continuous scanning.
void IoJobReader::CloseSide(uint32_t delivered, int32_t message) {
  if (mode_ == kDuplexHn508) {
    Pipe* side = sideFront_ ? FrontIo(ctx_) : RearIo(ctx_);
    WritePageInfo(side);
    WritePageClose(side, kPacketEndOfPage, message);
    (sideFront_ ? frontEnded_ : rearEnded_) = true;
    if (!(frontEnded_ && rearEnded_)) {
      // A blank side is that side's alone: the other side's end of page does not carry it.
      sideFront_ = !sideFront_;
      eop_ = blank_ = false;
    } else {
      frontEnded_ = rearEnded_ = false;
      sideFront_ = true;
      remaining_ = 0;
    }
  } else if (mode_ == kDuplexEof) {
    Pipe* side = eofCount_ % 2 == 1 ? FrontIo(ctx_) : RearIo(ctx_);
    WritePageInfo(side);
    WritePageClose(side, kPacketEndOfPage, message);
    if (eofCount_ % 2 == 1) {
      eop_ = blank_ = false;
    } else {
      eofCount_ = 0;
      remaining_ = 0;
    }
  } else {
    WritePageInfo(FrontIo(ctx_));
    WritePageClose(FrontIo(ctx_), kPacketEndOfPage, message);
    eofCount_ = 0;
    remaining_ = 0;
  }
  if (ctx_->flags.EopMark != 0) {
    carryOffset_ = delivered;
    carrySize_ = blockSize_ > delivered ? blockSize_ - delivered : 0;
    PrintLog(1, "IOThread: Z5 EOP Mark=> Shift from %d size %d", static_cast<int>(carryOffset_),
             static_cast<int>(carrySize_));
  }
}

// Reads the feeder's paper status into IoFeederStatus. 0 when the check answered or failed with
// a multiple feed or skew the job goes on after; else the failing status (the answer stays
// unread).
int32_t IoJobReader::CheckMedia(uint8_t* answer, const FeedLogs& logs, FeedVerdict* verdict) {
  *verdict = FeedVerdict{FeedCondition::kNone, false};
  if (io_->MediaCheck(answer, 5, 0)) {
    ctx_->reader.IoFeederStatus = answer[4];
    return QX_SUCCESS;
  }
  int32_t status = io_->GetLastStatus();
  if (status == 0) status = QX_SYSTEM_ERROR;
  *verdict = SortFeedFailure(status, logs);
  if (!verdict->goOn) return status;
  ctx_->reader.IoFeederStatus = answer[4];
  return QX_SUCCESS;
}

bool IoJobReader::ContinuousPageEnd(uint32_t delivered) {
  const bool release = Has(kCapReleaseBetweenPages) || Has(kCapReleaseBetweenPages20);
  if (release) {
    marker_ = kMarkPageEnd;
    if (!Step(io_->ReleaseUnit(0), kStageRelease)) return false;
  }
  PrintLog(1, "IOThread: Continuous scan media check ");
  uint8_t answer[5] = {};
  FeedVerdict verdict;
  const int32_t status = CheckMedia(answer, kContinuousMediaLogs, &verdict);
  if (status != QX_SUCCESS) return Fail(release ? kStageRelease : kStageContinuousMedia, status);
  const int32_t message = blank_ ? QX_BLANK_PAGE : 0;
  WritePageInfo(FrontIo(ctx_));
  WritePageClose(FrontIo(ctx_), kPacketEndOfPage, message);
  pageOpen_ = false;
  if (!noCarry_ && blockSize_ > delivered) {
    // The rest of the block after the device's end of page opens the next page.
    const uint32_t size = blockSize_ - delivered;
    WriteImageData(ctx_, dual_, false, size, size, delivered);
    pageOpen_ = true;
  }
  eop_ = blank_ = false;
  delivered_ = 0;
  if ((ctx_->reader.IoFeederStatus & 1) == 0) return true;
  return ContinuousNextPage();
}

// Paper is still there: the next page of a continuous job starts without leaving the block loop.
bool IoJobReader::ContinuousNextPage() {
  PrintLog(1, "IOThread: Continuous scan in EOP Wait Pipe");
  Pipe* front = FrontIo(ctx_);
  if (front->IsHighUsage()) front->WaitLowUsage();
  ++pagesRead_;
  SetDumpNames();
  if (!Has(kCapReleaseBetweenPages) && !Has(kCapReleaseBetweenPages20)) return true;
  marker_ = kMarkPageSetUp;
  if (Has(kCapResendAfterRelease)) {
    PrintLog(1, "IOThread: continuous scan simulate Set Window");
    if (!SendPageWindow()) return false;
    if (Has(kCapRecalibrateEveryPage) && !Step(DeviceStepsOf(ctx_).doCalibration(ctx_), kStagePageSetUp)) {
      return false;
    }
    if ((ColourMode(w_.dwScanMode) == 6 || Has(kCapColourMatrixAlways)) &&
        !Step(DeviceStepsOf(ctx_).sendColorMatrix(ctx_), kStagePageSetUp)) {
      return false;
    }
  }
  PrintLog(1, "IOThread: Reserve Unit");
  if (!Step(io_->ReserveUnit(0), kStagePageSetUp)) return false;
  marker_ = kMarkReading;
  return true;
}

// The checks after each block, under the context's lock. True when the page stops.
bool IoJobReader::StopChecks() {
  CritSecGuard guard(&ctx_->progress.cs);
  if (continuous_ && (ctx_->reader.IoFeederStatus & 1) == 0) {
    PrintLog(1, "IOThread: Continuous scan no paper");
    return true;
  }
  if (CancelRequested(ctx_)) {
    cancelled_ = true;
    PrintLog(1, "IOThread: Remaining size=%lld *User Cancel", static_cast<long long>(remaining_));
    return true;
  }
  if (pipeFailed_) {
    // Nobody can receive more of this job.
    cancelled_ = ioError_ = lastBlockFailed_ = true;
    blockStatus_ = kPipeSpoolFailure;
    PrintLog(1, "IOThread: pipe failed *IoErrorCancel");
    return true;
  }
  if (remaining_ <= 0 && !continuous_) {
    PrintLog(1, "IOThread: Remaining size=0");
    return true;
  }
  if (goodBlock_ && ctx_->progress.ApplicationPageDone != 0) {
    uint32_t value = ctx_->progress.ApplicationPageDone;
    // An odd page of a two-sided job is a sheet's front: its rear is the application's next page
    // and still to be read (after the front, or in blocks in turn with it), so it does not end
    // the sheet. Counted in sides, the rear page ends sheet value / 2.
    if (twoSidedCounting_) {
      value = value % 2 == 0 ? value / 2 : 0;
    } else if (pageAlternating_ && value % 2 == 1) {
      value = 0;
    }
    if (infrared_ && ultraviolet_) {
      value = value % 3 != 0 ? 2 * (value / 3) + 1 : 2 * (value / 3);
    } else if (infrared_ || ultraviolet_) {
      value = (value + 1) / 2;
    }
    ctx_->progress.ApplicationPageDone = 0;
    if (!EofRearSide() && value == pagesRead_) {
      PrintLog(1, "IOThread: AP end current scanning page (page %d)", static_cast<int>(pagesRead_));
      return true;
    }
  }
  if (!goodBlock_) {
    cancelled_ = true;
    if (blockStatus_ == QX_READ_ABORT) {
      PrintLog(1, "IOThread: *user press HW cancel");
      hwCancel_ = true;
    } else {
      PrintLog(1, "IOThread: *IoErrorCancel");
      ioError_ = true;
    }
    PrintLog(1, "IOThread: Remaining size=%lld *IoErrorCancel", static_cast<long long>(remaining_));
    return true;
  }
  return false;
}

// False when a device step failed.
bool IoJobReader::BlockLoop() {
  marker_ = kMarkReading;
  for (;;) {
    if (!ReadOneBlock()) return false;
    if (StopChecks()) return true;
  }
}

void IoJobReader::ChooseEndReason(PageOutcome& out) {
  out.failStatus = blockStatus_;
  if (!feeder_) {
    out.reason = "Not ADF mode";
    return;
  }
  if (ctx_->flags.GoOnMultiFeed == 0 && multiFeed_) {
    out.reason = "Stop for Multi feed";
    out.failed = true;
  } else if (lastBlockFailed_) {
    std::snprintf(out.errorReason, sizeof out.errorReason, "Have Error (Endorser error=%d)",
                  static_cast<int>(io_->GetEndorserError()));
    out.reason = out.errorReason;
    out.failed = true;
  } else if (cancelled_) {
    out.reason = "(User/IoError) Cancel";
  } else if (maxPages_ != 0 && pagesRead_ == maxPages_) {
    out.reason = "till max scan count";
  } else if (continuous_) {
    out.reason = "Continuous scan end job";
  } else {
    out.ends = false;
    out.feederCheck = true;
  }
}

void IoJobReader::ReleaseAfterPage(PageOutcome& out) {
  const bool keepUnit =
      !out.ends && ((continuous_ && Has(kCapReleaseBetweenPages) && Has(kCapReleaseBetweenPages20)) ||
                    (mode_ == kDuplexPagesInTurnHold && pagesRead_ % 2 == 1));
  if (keepUnit) return;
  uint8_t link = 0;
  if (ctx_->page.ReadMode != 0) {
    link = 3;
  } else if (Has(kCapReleaseLink1AfterCancel) && (CancelRequested(ctx_) || hwCancel_)) {
    link = 1;
  }
  PrintLog(1, "IOThread: Release unit Control link = %d", static_cast<int>(link));
  if (io_->ReleaseUnit(link)) return;
  const int32_t status = io_->GetLastStatus();
  const FeedVerdict v = SortFeedFailure(status, kReleaseLogs);
  if (v.goOn) return;
  if (v.condition != FeedCondition::kNone) {
    StopFor(v.condition);
    LogIf(v.condition == FeedCondition::kMultiFeed ? kReleaseLogs.multiStop : kReleaseLogs.skewStop);
  } else {
    out.failStatus = IsPageEventCode(status) ? QX_UNKNOWN_ERROR : status;
  }
  out.releaseFailed = true;
  out.feederCheck = false;
}

void IoJobReader::CheckFeederAfterPage(PageOutcome& out) {
  if (PagesInTurn() && pagesRead_ % 2 == 1) {
    out.feederCheck = false;  // the sheet's rear page follows
  } else {
    ctx_->reader.IoFeederStatus = 0;
  }
  if (!Has(kCapMediaCheckAfterRelease) && !out.feederCheck) return;
  uint8_t answer[5] = {};
  FeedVerdict verdict;
  const int32_t status = CheckMedia(answer, kPageMediaLogs, &verdict);
  if (status == QX_SUCCESS) return;
  if (verdict.condition != FeedCondition::kNone) {
    StopFor(verdict.condition);
  } else {
    // The answer was not filled: the page fails with the check's status rather than reading
    // as an empty feeder that ends the job with success.
    out.failStatus = IsPageEventCode(status) ? QX_UNKNOWN_ERROR : status;
  }
  out.releaseFailed = true;
}

void IoJobReader::SettleOutcome(PageOutcome& out) {
  if (out.releaseFailed) {
    out.reason = "Have Error (After Release/MediaCheck)";
    out.ends = true;
    out.failed = true;
  } else if (!out.ends && (ctx_->reader.IoFeederStatus & 1) == 0) {
    out.reason = "No paper in ADF";
    out.ends = true;
    ctx_->pageMode.IoDone = 1;
  }
  if (out.ends) PrintLog(1, "IOTHREAD: Do End Job , Reason=%s", out.reason);
}

void IoJobReader::WritePageEndPackets(const PageOutcome& out) {
  const uint8_t finished = out.ends ? 1 : 0;
  if (cancelled_ && !ioError_) {
    WriteStatus(FrontIo(ctx_), QX_READ_ABORT, finished);
    if (BothIoPipes()) WriteStatus(RearIo(ctx_), QX_READ_ABORT, finished);
  }
  // A continuous job closes only the page it left unfinished.
  if (continuous_ ? pageOpen_ : !eop_) {
    WritePageClose(FrontIo(ctx_), kPacketEndOfPage, 0);
    if (BothIoPipes()) WritePageClose(RearIo(ctx_), kPacketEndOfPage, 0);
  }
  int32_t message = ctx_->reader.IoMessageCode;
  ctx_->reader.IoMessageCode = 0;
  int32_t status = 0;
  if (!out.failed) {
    if (multiFeed_ && ctx_->flags.GoOnMultiFeed != 0) message = QX_MULTIPLE_FEED;
    else if (skew_ && ctx_->flags.GoOnSkew != 0) message = QX_OCCUR_SKEW;
  } else if (multiFeed_ && ctx_->flags.GoOnMultiFeed == 0) {
    status = QX_MULTIPLE_FEED;
  } else if (skew_ && ctx_->flags.GoOnSkew == 0) {
    status = QX_OCCUR_SKEW;
  } else {
    status = out.failStatus != 0 ? out.failStatus : QX_SYSTEM_ERROR;
  }
  // One end packet closes a continuous job; its pages are closed by their end of page only.
  if (!continuous_ || out.ends) {
    WriteEnd(FrontIo(ctx_), status, message, finished);
    if (BothIoPipes()) WriteEnd(RearIo(ctx_), status, message, finished);
  }
}

// The page's end: reason, release, feeder check and closing packets. True when the job ends.
bool IoJobReader::PageEnd() {
  marker_ = kMarkPageEnd;
  PageOutcome out;
  ChooseEndReason(out);
  ReleaseAfterPage(out);
  CheckFeederAfterPage(out);
  SettleOutcome(out);
  WritePageEndPackets(out);
  return out.ends;
}

// The closing path of a failed step: the paper is withdrawn and each IO pipe gets a status
// packet, an end of page and the job's last end packet.
void IoJobReader::WithdrawPath(const StageExit& exit) {
  PrintLog(1, "IOTHREAD: Get Exception stage %d", static_cast<int>(marker_));
  // Every stage comes while the job holds the unit: the paper is withdrawn whichever failed.
  PrintLog(1, "IOTHREAD: Get Exception stage Scanning Withdraw paper");
  if (ctx_->page.ReadMode != 0) {
    io_->ReleaseUnit(3);
    uint8_t info[36] = {};
    if (io_->ReadData(info, sizeof info, kDataPageInfo)) {
      ReceivedPageInfo& r = ctx_->read.received;
      r.width = GetBE32(info + 4);
      r.height = GetBE32(info + 8);
      r.imageSize = GetBE32(info + 12);
      r.jpegRestartInterval = GetBE16(info + 16);
      r.bytesPerLine = GetBE32(info + 18);
      r.formatBits = GetBE32(info + 22);
    }
  } else {
    io_->ReleaseUnit(0);
  }
  const int32_t status = cancelled_ || CancelRequested(ctx_) ? QX_READ_ABORT : exit.status;
  auto close = [&](Pipe* pipe) {
    if (pipe == nullptr) return;
    WriteStatus(pipe, status, 0);
    WritePageClose(pipe, kPacketEndOfPage, 0);
    WriteEnd(pipe, 0, 0, 1);
  };
  close(FrontIo(ctx_));
  if (BothIoPipes()) close(RearIo(ctx_));
}

void IoJobReader::ResetPageState() {
  eop_ = eof_ = blank_ = multiFeed_ = skew_ = false;
  cancelled_ = hwCancel_ = ioError_ = lastBlockFailed_ = false;
  // Every sheet of interleaved sides starts on its front side.
  sideFront_ = true;
  frontEnded_ = rearEnded_ = false;
  blockStatus_ = 0;
  pageCount_ = 0;
}

// The bytes after the previous page's end-of-page mark open this page.
void IoJobReader::WriteCarry() {
  if (carrySize_ == 0) return;
  PrintLog(1, "IOThread: Z5 EOP Mark=> put last result in first block , from shift %d size %d",
           static_cast<int>(carryOffset_), static_cast<int>(carrySize_));
  PrintLog(1, "IOThread: Remain %lld bytes", static_cast<long long>(remaining_));
  WriteImageData(ctx_, dual_, false, carrySize_, carrySize_, carryOffset_);
  pageCount_ += carrySize_;
  remaining_ -= carrySize_;
  carrySize_ = 0;
}

void IoJobReader::StartPage() {
  marker_ = kMarkPageSetUp;
  ++pagesRead_;
  SetDumpNames();
  PrintLog(1, "IOThread: Wait Pipe");
  Pipe* front = FrontIo(ctx_);
  if (front->IsHighUsage()) front->WaitLowUsage();
}

// The page loop.
PagesEnd IoJobReader::ReadPages() {
  for (bool done = false; !done;) {
    if (!PageModeWait()) break;
    StartPage();
    if (!PageSetUp()) return PagesEnd::kStepFailed;
    // Read mode without a callback reads no image, only the page information of the reserved
    // page.
    if (ctx_->page.ReadMode != 0 && ctx_->page.NoCallbackMode != 0 && !RearPageOfAlternating()) {
      return PagesEnd::kPageInformationOnly;
    }
    marker_ = kMarkReading;
    remaining_ = PageReadBytes();
    ResetPageState();
    WriteCarry();
    if (!BlockLoop()) return PagesEnd::kStepFailed;
    done = PageEnd();
  }
  marker_ = kMarkFinished;
  return PagesEnd::kJobDone;
}

void IoJobReader::Run() {
  try {
    if (!JobSetUp()) {
      WithdrawPath(exit_);
      return;
    }
    switch (ReadPages()) {
      case PagesEnd::kJobDone: break;
      case PagesEnd::kStepFailed: WithdrawPath(exit_); break;
      // The withdraw path's release and page-information read are all such a job does.
      case PagesEnd::kPageInformationOnly: WithdrawPath(StageExit{kStagePageSetUp, QX_SUCCESS}); break;
    }
  } catch (const std::bad_alloc&) {
    // Only the standard library's strings and containers throw; the job closes as after a
    // failed step.
    WithdrawPath(StageExit{StageOfMark(), QX_ALLOCATE_MEMORY_FAILED});
  }
}

}  // namespace

uint32_t IOThread(void* context) {
  auto* ctx = static_cast<DeviceContext*>(context);
  RegisterLogThread(CurrentThreadId());
  if (ctx->io != nullptr && ctx->scanner != nullptr) {
    IoJobReader(ctx).Run();
  } else {
    // Without a device there is nothing to read; the job still closes.
    PacketHeader end = MakePacketHeader(kPacketEnd);
    end.blJobFinished = 1;
    if (FrontIo(ctx) != nullptr) FrontIo(ctx)->Write(kPacketHeaderSize, &end);
  }
  ctx->pageMode.IoDone = 1;
  UnregisterLogThread(CurrentThreadId());
  EndWorkerThread();
  return 0;
}

}  // namespace qx
