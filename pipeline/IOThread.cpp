// The reader thread of a scan job.
#include "pipeline/IOThread.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "device/CScanner.h"
#include "device/DataTypeCode.h"
#include "device/IoObject.h"
#include "device/WindowDescriptor.h"
#include "core/DeviceContext.h"
#include "core/Log.h"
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
  bool ok = PipeWrite(pipe, kPacketHeaderSize, &h) && PipeWrite(pipe, size, bytes);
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
  bool cancelled;
  {
    CritSecGuard guard(&ctx->progress.cs);
    cancelled = ctx->progress.Cancel != 0;
  }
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
  CritSecGuard guard(&ctx->progress.cs);
  return ctx->progress.Cancel != 0;
}

namespace {

// A device step that failed: the stage it raises and the status it failed with.
struct StageFailure {
  uint32_t stage;
  int32_t status;
};

constexpr uint32_t kStageJobSetUp = 0, kStagePageSetUp = 1, kStageContinuousMedia = 2,
                   kStageRelease = 3;
constexpr uint32_t kMarkReading = 2, kMarkPageEnd = 3, kMarkFinished = 4;

constexpr int64_t kUnknownPageRead = 1234567;
constexpr uint32_t kNoDuplexMode = 0xFFFFFFFFu;

class IoJobReader {
 public:
  explicit IoJobReader(DeviceContext* ctx)
      : ctx_(ctx), io_(ctx->io), scanner_(ctx->scanner) {}
  void Run();

 private:
  // Set-up and configuration.
  void Configure();
  void JobSetUp();
  void SendTuneBlocks();
  void JpegTableStep();
  void Step(bool ok, uint32_t stage);
  [[noreturn]] void Raise(uint32_t stage, int32_t status = 0);
  bool Cap(uint32_t n) const { return scanner_->HasCapability(n); }
  bool RearPageOfAlternating() const { return (mode_ == 4 || mode_ == 5) && i_ % 2 == 0; }

  // Pages.
  bool PageModeWait();
  void SetDumpNames();
  void SendPageWindow();
  void PageSetUp();
  void ReserveForPage();
  int64_t PageReadBytes() const;
  void BlockLoop();
  bool ReadOneBlock();
  void GoOnAfterMultiFeed();
  void HandleEndOfFile();
  void HandleEndOfPage();
  void ContinuousPageEnd(uint32_t delivered);
  bool StopChecks();
  bool PageEnd();
  void CheckMedia(bool continuous, bool afterRelease);

  // Packets.
  void WriteData(bool last, uint32_t size, uint32_t effectiveSize, uint32_t offset);
  void WritePageInfo(Pipe* pipe);
  void WritePageClose(Pipe* pipe, uint32_t type, int32_t message);
  void WriteStatus(Pipe* pipe, int32_t status, uint8_t finished);
  void WriteEnd(Pipe* pipe, int32_t status, int32_t message, uint8_t finished);
  bool BothIoPipes() const { return mode_ == 6 || mode_ == 7; }
  void FailurePath(const StageFailure& failure);
  void RenameEofDump();

  DeviceContext* ctx_;
  IoObject* io_;
  CScanner* scanner_;
  ScanParameter w_{};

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
  uint32_t marker_ = 0;
  uint32_t i_ = 0, j_ = 0;
  int64_t remaining_ = 0;
  uint32_t h_ = 0, s_ = 0;
  int64_t pageCount_ = 0;
  bool eop_ = false, eof_ = false, blank_ = false, multiFeed_ = false, skew_ = false;
  bool goodBlock_ = false, lastBlockFailed_ = false, cancelled_ = false;
  bool hwCancel_ = false, ioError_ = false, pipeFailed_ = false;
  int32_t blockStatus_ = 0;
  bool sideFront_ = true, frontEnded_ = false, rearEnded_ = false;
  uint32_t carryOffset_ = 0, carrySize_ = 0;
  bool pageOpen_ = false;  // continuous: data written since the last end of page
};

void IoJobReader::Raise(uint32_t stage, int32_t status) {
  throw StageFailure{stage, status};
}

void IoJobReader::Step(bool ok, uint32_t stage) {
  if (ok) return;
  int32_t status = io_->GetLastStatus();
  Raise(stage, status != 0 ? status : QX_SYSTEM_ERROR);
}

void IoJobReader::Configure() {
  ctx_->reader.IoMessageCode = 0;
  ctx_->reader.IoFeederStatus = ctx_->page.SavedPaperStatus;
  w_ = scanner_->GetWorkingParameter();
  const uint16_t method = w_.wScanMethod;
  const uint32_t type = ImageType(w_.dwScanMode);
  feeder_ = method == 1 || method == 4 || method == 5;
  compressed_ = type >= 3 && type <= 7;
  deviceProcessing_ = scanner_->GetHwImageProcessing() != 0;
  infrared_ = type == 8 || type == 10;
  ultraviolet_ = type == 9 || type == 10;
  continuous_ = ctx_->flags.ContinuousScan != 0;
  forwardMultiFeed_ = Cap(34) && !continuous_;
  lineBytes_ = static_cast<uint64_t>(w_.byBitsPerPixel) * w_.dwPixelNum / 8;
  noCarry_ = Cap(37);
  rearAlone_ = method == 5 || method == 12;
  if (method == 4) {
    mode_ = scanner_->GetDuplexTransferMode();
    dual_ = mode_ == 0;
    twoSidedCounting_ = mode_ <= 3 || mode_ == 6 || mode_ == 7;
    pageAlternating_ = mode_ == 4 || mode_ == 5;
    wholeBlockLast_ = mode_ == 2 || mode_ == 3;
    if (wholeBlockLast_) noCarry_ = true;
    if (mode_ > 7) {
      PrintLog(1, "IOThread: duplex transfer mode %d is not supported", static_cast<int>(mode_));
      Raise(kStageJobSetUp, QX_PARAMETER_CHECK_ERROR);
    }
  }
  maxPages_ = w_.dwJobPages;
  if (twoSidedCounting_ && maxPages_ != 0) maxPages_ = (maxPages_ + 1) / 2;

  if (ctx_->job.JobBuffers[kBufFrontIoPart] == nullptr || FrontIo(ctx_) == nullptr ||
      ((dual_ || BothIoPipes()) && (RearIo(ctx_) == nullptr || ctx_->job.JobBuffers[kBufRearIoPart] == nullptr))) {
    PrintLog(1, "IOThread: the job has no transfer buffer or IO pipe");
    Raise(kStageJobSetUp, QX_PARAMETER_CHECK_ERROR);
  }
  // Every read lands in one IO part of the transfer buffer (four blocks).
  partSize_ = static_cast<uint32_t>(std::min<uint64_t>(4ull * ctx_->job.BlockSize, UINT32_MAX));
  if (ctx_->job.ReadBlockSize == 0 || ctx_->job.ReadBlockSize > partSize_) {
    PrintLog(1, "IOThread: read block %d does not fit the transfer buffer",
             static_cast<int>(ctx_->job.ReadBlockSize));
    Raise(kStageJobSetUp, QX_PARAMETER_CHECK_ERROR);
  }
}

void IoJobReader::SendTuneBlocks() {
  const InquiryData& inquiry = scanner_->Inquiry();
  const bool bit0 = inquiry.Bit(kInqFlags91, 0x01), bit1 = inquiry.Bit(kInqFlags91, 0x02);
  if (!feeder_ || (!bit0 && !bit1)) return;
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
    Step(io_->SendData(data, sizeof data, code), kStageJobSetUp);
  };
  block(w_.wTuneScanLengthBottom, w_.wTuneScanLengthRight, kDataTuneScanLength1);
  block(w_.wTuneScanLengthTop, w_.wTuneScanLengthLeft, kDataTuneScanLength2);
}

void IoJobReader::JpegTableStep() {
  const uint32_t type = ImageType(w_.dwScanMode);
  if (type < 3 || type > 6) return;
  std::memset(jpegBlock_, 0, sizeof jpegBlock_);
  jpegBlock_[2] = 1;
  jpegBlock_[3] = 132;
  if (w_.wCompression == 132) {
    std::memcpy(jpegBlock_ + 4, ctx_->setup.jpegTables.luminanceQuant, 64);
    std::memcpy(jpegBlock_ + 68, ctx_->setup.jpegTables.chrominanceQuant, 64);
    Step(io_->SendData(jpegBlock_, sizeof jpegBlock_, kDataJpegTables), kStageJobSetUp);
  } else {
    Step(io_->ReadData(jpegBlock_, sizeof jpegBlock_, kDataJpegTables), kStageJobSetUp);
  }
}

void IoJobReader::JobSetUp() {
  marker_ = kStageJobSetUp;
  Configure();
  const JobDeviceSteps& steps = DeviceStepsOf(ctx_);
  const uint32_t type = ImageType(w_.dwScanMode);
  const bool jpegWith65 = Cap(65) && type >= 3 && type <= 6;
  if (feeder_ && Cap(13) && w_.byBackgroundLines > 0 && !jpegWith65) {
    PrintLog(1, "IOThread: ScanBackground");
    Step(steps.scanBackground(ctx_), kStageJobSetUp);
  }
  SendTuneBlocks();
  JpegTableStep();
  if (!Cap(42)) Step(steps.doCalibration(ctx_), kStageJobSetUp);
  if (type == 1 || type == 2 || Cap(16)) Step(steps.sendColorMatrix(ctx_), kStageJobSetUp);
  PrintLog(1, "IOThread:Send Gamma");
  Step(steps.sendGamma(ctx_), kStageJobSetUp);
  if (feeder_ && !Cap(13) && w_.byBackgroundLines > 0 && !jpegWith65) {
    PrintLog(1, "IOThread: ReadBackground");
    Step(steps.readBackground(ctx_), kStageJobSetUp);
  }
  if (feeder_) {
    PrintLog(1, "IOThread: Counting Padding Values");
    steps.countPaddingValues(ctx_);
  }
}

// Waits where page mode asks for it. False when the job was cancelled during the wait; its end
// packet is then written.
bool IoJobReader::PageModeWait() {
  const bool pageMode = (w_.wCtrlMode & 0x1) != 0 && Cap(60);
  if (!pageMode) return true;
  if (ctx_->pageMode.PageModeActive.load() == 0) {
    ctx_->pageMode.PageModeActive = 1;
    return true;
  }
  const uint16_t method = w_.wScanMethod;
  if (method != 1 && method != 4 && method != 5) return true;
  if ((mode_ == 4 || mode_ == 5) && i_ % 2 == 1) return true;  // the rear page of a sheet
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
  const bool uvPage = ultraviolet_ && i_ % 2 == 0;
  std::snprintf(ctx_->job.IoDumpNames[0], sizeof ctx_->job.IoDumpNames[0],
                uvPage ? "%s-IORawFront%03d_UV.raw" : "%s-IORawFront%03d.raw", serial.c_str(),
                static_cast<int>(i_));
  std::snprintf(ctx_->job.IoDumpNames[1], sizeof ctx_->job.IoDumpNames[1],
                uvPage ? "%s-IORawRear%03d_UV.raw" : "%s-IORawRear%03d.raw", serial.c_str(),
                static_cast<int>(i_));
  DeleteDumpFile(ctx_->job.IoDumpNames[0]);
  if (mode_ == 0 || mode_ == 7) DeleteDumpFile(ctx_->job.IoDumpNames[1]);
}

void IoJobReader::RenameEofDump() {
  if (DebugLevel() <= 2) return;
  const std::string serial = SanitizeDumpName(ctx_->address.SerialNumber);
  if (mode_ == 6 && j_ % 2 == 0) {
    std::snprintf(ctx_->job.IoDumpNames[0], sizeof ctx_->job.IoDumpNames[0], "%s-IORawRear%03d_EOF%03d.raw",
                  serial.c_str(), static_cast<int>(i_), static_cast<int>(j_ / 2));
  } else {
    const uint32_t part = mode_ == 6 ? j_ / 2 + 1 : j_;
    std::snprintf(ctx_->job.IoDumpNames[0], sizeof ctx_->job.IoDumpNames[0], "%s-IORawFront%03d_EOF%03d.raw",
                  serial.c_str(), static_cast<int>(i_), static_cast<int>(part));
  }
}

void IoJobReader::SendPageWindow() {
  uint8_t window[kWindowDescriptorLength] = {};
  BuildWindowDescriptor(ctx_, window);
  if (Cap(63)) {
    const uint32_t type = ImageType(w_.dwScanMode);
    uint32_t word = GetBE32(window + kWindowModeWord);
    const bool odd = i_ % 2 == 1;
    if (type == 10) word = odd ? word + 0x3000000u : 0x800u;
    else if (type == 8) word += 0x1000000u;
    else if (type == 9 && !odd) word = 0x800u;
    PutBE32(window + kWindowModeWord, word);
  }
  PrintLog(1, "Dump Window Descriptor");
  LogHexDump(1, window, sizeof window);
  PrintLog(1, "IOThread:Set Window");
  Step(io_->SetWindow(window, sizeof window), kStagePageSetUp);
}

void IoJobReader::ReserveForPage() {
  if (ctx_->page.ReadMode != 0) {
    PrintLog(1, "IOThread: Reserve Unit(3)");
    Step(io_->ReserveUnit(3), kStagePageSetUp);
    // Read mode without a callback reads no image: the page information is all it fetches.
    if (ctx_->page.NoCallbackMode != 0) Raise(kStagePageSetUp, 0);
  } else {
    PrintLog(1, "IOThread: Reserve Unit(0)");
    Step(io_->ReserveUnit(0), kStagePageSetUp);
  }
}

void IoJobReader::PageSetUp() {
  if (RearPageOfAlternating()) return;
  if (i_ > 1) {
    const InquiryData& inquiry = scanner_->Inquiry();
    if (!inquiry.Bit(kInqFlags88, 0x08)) SendPageWindow();
    if (!inquiry.Bit(kInqFlags88, 0x10)) {
      PrintLog(1, "IOThread:Send Gamma");
      Step(DeviceStepsOf(ctx_).sendGamma(ctx_), kStagePageSetUp);
    }
    if (Cap(10) && !Cap(42) && !inquiry.Bit(kInqFlags88, 0x08)) {
      Step(DeviceStepsOf(ctx_).doCalibration(ctx_), kStagePageSetUp);
    }
  }
  ReserveForPage();
}

int64_t IoJobReader::PageReadBytes() const {
  if (compressed_ || deviceProcessing_) return kUnknownPageRead;
  if (RearPageOfAlternating()) return pageCount_;
  const int64_t page = ctx_->job.PageBytes;
  if (ultraviolet_ && i_ % 2 == 0) {
    const uint32_t colour = ColourMode(w_.dwScanMode);
    const bool colourJob = colour == 4;  // the device reads the extra image from one channel
    if (colourJob) return infrared_ ? page / 4 : page / 3;
    return infrared_ ? page / 2 : page;
  }
  // The two sides travel in one stream: the page holds both.
  if (mode_ != kNoDuplexMode && (mode_ <= 3 || mode_ == 6 || mode_ == 7)) return page * 2;
  return page;
}

void IoJobReader::WriteData(bool last, uint32_t size, uint32_t effectiveSize, uint32_t offset) {
  if (mode_ == 6) {
    WriteEofDuplexData(ctx_, j_, last, size, effectiveSize, offset);
  } else if (mode_ == 7) {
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
  if (!PipeWrite(pipe, kPacketHeaderSize, &h) || !PipeWrite(pipe, kPageInfoSize, &info)) {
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

// One device read and its sorting. True when the block loop goes on to its stop checks.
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

bool IoJobReader::ReadOneBlock() {
  h_ = ctx_->job.ReadBlockSize;
  const bool knownLength = !continuous_ && !compressed_ && !deviceProcessing_;
  if (knownLength && (mode_ != 6 || j_ % 2 == 0)) {
    h_ = static_cast<uint32_t>(std::min<int64_t>(h_, std::max<int64_t>(remaining_, 0)));
    remaining_ -= h_;
  }
  PrintLog(1, "IOThread: Read image %d Bytes remain %lld bytes", static_cast<int>(h_),
           static_cast<long long>(remaining_));
  uint8_t* frontPart = ctx_->job.JobBuffers[kBufFrontIoPart];
  uint32_t delivered = 0;
  bool ok;
  if (h_ == 0) {
    ok = true;  // nothing is left to read on this page
  } else if (dual_) {
    ok = io_->ReadImage(ctx_, frontPart, ctx_->job.JobBuffers[kBufRearIoPart], h_, kDataImage, &delivered);
  } else if (rearAlone_) {
    ok = io_->ReadImage(ctx_, nullptr, frontPart, h_, kDataImage, &delivered);
  } else {
    ok = io_->ReadImage(ctx_, frontPart, nullptr, h_, kDataImage, &delivered);
  }
  s_ = std::min(delivered, h_);
  goodBlock_ = ok;
  lastBlockFailed_ = false;
  bool failed = false;
  if (!ok) {
    const int32_t status = io_->GetLastStatus();
    switch (status) {
      case QX_END_OF_PAGE:
        PrintLog(1, "IOThread: Set EOP for get EOP");
        eop_ = true;
        break;
      case QX_END_OF_FILE:
        PrintLog(1, "IOThread: Set EOF for get EOF");
        eof_ = true;
        if (w_.wScanMethod != 4) {
          // The application's thread reads it for its page count.
          CritSecGuard guard(&ctx_->progress.cs);
          ctx_->flags.EofFlow = 1;
        }
        break;
      case QX_BLANK_PAGE:
        PrintLog(1, "IOThread: Set BlankPaper as EOP");
        eop_ = blank_ = true;
        break;
      case QX_EOP_MULTIFEED:
        PrintLog(1, "IOThread: Get EOP with multi feed in read image");
        if (ctx_->flags.GoOnMultiFeed != 0) {
          eop_ = true;
          GoOnAfterMultiFeed();
        } else if (forwardMultiFeed_) {
          multiFeed_ = eop_ = true;
          PrintLog(1, "IOThread: Foward multifeed status and virtual set EOP");
        } else {
          multiFeed_ = true;
          failed = true;
        }
        break;
      case QX_MULTIPLE_FEED:
        PrintLog(1, "IOThread: Get multi feed in read image");
        if (ctx_->flags.GoOnMultiFeed != 0) {
          goodBlock_ = true;
          s_ = h_;
          GoOnAfterMultiFeed();
        } else if (forwardMultiFeed_) {
          goodBlock_ = multiFeed_ = eop_ = true;
          s_ = 0;
          PrintLog(1, "IOThread: Foward multifeed status and virtual set EOP");
        } else {
          failed = true;
        }
        break;
      case QX_OCCUR_SKEW:
        PrintLog(1, "IOThread: Get skew error in read image");
        if (ctx_->flags.GoOnSkew != 0) {
          goodBlock_ = true;
          s_ = h_;
          ctx_->reader.IoMessageCode = QX_OCCUR_SKEW;
          PrintLog(1, "IOThread: set skew error message");
        } else {
          failed = true;
        }
        break;
      default:
        failed = true;
        break;
    }
    if (!failed) {
      goodBlock_ = true;
      io_->SetLastStatus(QX_SUCCESS);
    }
  }

  if (failed) {
    goodBlock_ = false;
    lastBlockFailed_ = true;
    blockStatus_ = multiFeed_ ? QX_MULTIPLE_FEED : skew_ ? QX_OCCUR_SKEW : io_->GetLastStatus();
    if (blockStatus_ == 0) blockStatus_ = QX_SYSTEM_ERROR;
    WriteStatus(FrontIo(ctx_), blockStatus_, 0);
    PrintLog(1, "IOThread: get error %ld (Endorser error=%d)", static_cast<long>(blockStatus_),
             static_cast<int>(io_->GetEndorserError()));
  } else if (eop_ || eof_) {
    // The block was counted whole against the page; its end came after fewer bytes.
    if (knownLength && (mode_ != 6 || j_ % 2 == 0)) remaining_ += h_ - s_;
    if (eop_) {
      HandleEndOfPage();
    } else {
      HandleEndOfFile();
    }
  } else if (h_ != 0) {
    WriteData(remaining_ == 0, h_, h_, 0);
    if (mode_ == 7 && !frontEnded_ && !rearEnded_) sideFront_ = !sideFront_;
    if (mode_ != 6 || j_ % 2 == 0) pageCount_ += h_;
    PrintLog(1, "IOThread: get image OK");
  }
  return true;
}

void IoJobReader::HandleEndOfFile() {
  if (mode_ == 6 && j_ % 2 == 1) {
    PrintLog(1, "IOThread: Get EOF(R) size=%d", static_cast<int>(s_));
  } else {
    pageCount_ += s_;
    PrintLog(1, "IOThread: Get EOF(F) size=%d", static_cast<int>(s_));
  }
  // Whole lines only for raw modes: the image type in the high byte (JPEG and the like) is part
  // of the test, so compressed data is never cut.
  if (w_.dwScanMode <= 4 && !deviceProcessing_ && lineBytes_ != 0) {
    s_ -= static_cast<uint32_t>(s_ % lineBytes_);
  }
  WriteData(true, wholeBlockLast_ ? h_ : s_, s_, 0);
  Pipe* side = mode_ == 6 && j_ % 2 == 1 ? RearIo(ctx_) : FrontIo(ctx_);
  WritePageInfo(side);
  WritePageClose(side, kPacketEndOfSide, 0);
  ++j_;
  RenameEofDump();
  eof_ = false;
}

void IoJobReader::HandleEndOfPage() {
  const uint32_t delivered = s_;
  if (!(mode_ == 6 && j_ % 2 == 1)) pageCount_ += s_;
  PrintLog(1, "IOThread: Get EOP size=%d", static_cast<int>(s_));
  if (w_.dwScanMode <= 5 && !deviceProcessing_ && lineBytes_ != 0) {
    s_ -= static_cast<uint32_t>(s_ % lineBytes_);
  }
  goodBlock_ = true;
  if (mode_ == 7) {
    // Only the valid bytes: the rest of the block is not image data.
    WriteInterleavedDuplexData(ctx_, sideFront_, remaining_ == 0, s_, s_, 0);
  } else if (mode_ == 6) {
    WriteEofDuplexData(ctx_, j_, true, s_, s_, 0);
  } else {
    WriteImageData(ctx_, dual_, true, wholeBlockLast_ ? h_ : s_, s_, 0);
  }
  if (j_ != 0 || mode_ == 6) {
    ++j_;
    RenameEofDump();
  }
  const int32_t message = blank_ ? QX_BLANK_PAGE : 0;
  if (continuous_) {
    ContinuousPageEnd(delivered);
  } else if (mode_ == 7) {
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
  } else if (mode_ == 6) {
    Pipe* side = j_ % 2 == 1 ? FrontIo(ctx_) : RearIo(ctx_);
    WritePageInfo(side);
    WritePageClose(side, kPacketEndOfPage, message);
    if (j_ % 2 == 1) {
      eop_ = blank_ = false;
    } else {
      j_ = 0;
      remaining_ = 0;
    }
  } else {
    WritePageInfo(FrontIo(ctx_));
    WritePageClose(FrontIo(ctx_), kPacketEndOfPage, message);
    j_ = 0;
    remaining_ = 0;
  }
  if (ctx_->flags.EopMark != 0 && !continuous_) {
    carryOffset_ = delivered;
    carrySize_ = h_ > delivered ? h_ - delivered : 0;
    PrintLog(1, "IOThread: Z5 EOP Mark=> Shift from %d size %d", static_cast<int>(carryOffset_),
             static_cast<int>(carrySize_));
  }
}

void IoJobReader::CheckMedia(bool continuous, bool afterRelease) {
  uint8_t answer[5] = {};
  if (io_->MediaCheck(answer, sizeof answer, 0)) {
    ctx_->reader.IoFeederStatus = answer[4];
    return;
  }
  const int32_t status = io_->GetLastStatus();
  if (status == QX_MULTIPLE_FEED && ctx_->flags.GoOnMultiFeed != 0) {
    PrintLog(1, "IOThread: Continuous scan get multi feed and continue");
    ctx_->reader.IoMessageCode = QX_MULTIPLE_FEED;
  } else if (status == QX_OCCUR_SKEW && ctx_->flags.GoOnSkew != 0) {
    PrintLog(1, "IOThread: Continuous scan get skew error and continue");
    ctx_->reader.IoMessageCode = QX_OCCUR_SKEW;
  } else {
    (void)continuous;
    Raise(afterRelease ? kStageRelease : kStageContinuousMedia, status != 0 ? status : QX_SYSTEM_ERROR);
  }
  ctx_->reader.IoFeederStatus = answer[4];
}

void IoJobReader::ContinuousPageEnd(uint32_t delivered) {
  const bool release = Cap(11) || Cap(20);
  if (release) {
    marker_ = kMarkPageEnd;
    Step(io_->ReleaseUnit(0), kStageRelease);
  }
  PrintLog(1, "IOThread: Continuous scan media check ");
  CheckMedia(true, release);
  const int32_t message = blank_ ? QX_BLANK_PAGE : 0;
  WritePageInfo(FrontIo(ctx_));
  WritePageClose(FrontIo(ctx_), kPacketEndOfPage, message);
  pageOpen_ = false;
  if (!noCarry_ && h_ > delivered) {
    // The rest of the block after the device's end of page opens the next page.
    const uint32_t size = h_ - delivered;
    WriteImageData(ctx_, dual_, false, size, size, delivered);
    pageOpen_ = true;
  }
  eop_ = blank_ = false;
  s_ = 0;
  if ((ctx_->reader.IoFeederStatus & 1) == 0) return;
  PrintLog(1, "IOThread: Continuous scan in EOP Wait Pipe");
  Pipe* front = FrontIo(ctx_);
  if (front->IsHighUsage()) front->WaitLowUsage();
  ++i_;
  SetDumpNames();
  if (release) {
    marker_ = kStagePageSetUp;
    if (Cap(15)) {
      PrintLog(1, "IOThread: continuous scan simulate Set Window");
      SendPageWindow();
      if (Cap(10)) Step(DeviceStepsOf(ctx_).doCalibration(ctx_), kStagePageSetUp);
      if (ColourMode(w_.dwScanMode) == 6 || Cap(16)) {
        Step(DeviceStepsOf(ctx_).sendColorMatrix(ctx_), kStagePageSetUp);
      }
    }
    PrintLog(1, "IOThread: Reserve Unit");
    Step(io_->ReserveUnit(0), kStagePageSetUp);
    marker_ = kMarkReading;
  }
}

// The checks after each block, under the context's lock. True when the page stops.
bool IoJobReader::StopChecks() {
  CritSecGuard guard(&ctx_->progress.cs);
  if (continuous_ && (ctx_->reader.IoFeederStatus & 1) == 0) {
    PrintLog(1, "IOThread: Continuous scan no paper");
    return true;
  }
  if (ctx_->progress.Cancel != 0) {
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
    if (!(mode_ == 6 && j_ % 2 == 1) && value == i_) {
      PrintLog(1, "IOThread: AP end current scanning page (page %d)", static_cast<int>(i_));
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

void IoJobReader::BlockLoop() {
  marker_ = kMarkReading;
  for (;;) {
    ReadOneBlock();
    if (StopChecks()) break;
  }
}

// The page's end: reason, release, feeder check and closing packets. True when the job ends.
bool IoJobReader::PageEnd() {
  marker_ = kMarkPageEnd;
  const char* reason = "?";
  bool ends = true;
  bool feederCheck = false;
  bool failed = false;          // the end packet carries a failure
  bool releaseFailed = false;   // the release or the feeder check failed
  int32_t failStatus = blockStatus_;
  char errorReason[64];
  if (feeder_) {
    if (ctx_->flags.GoOnMultiFeed == 0 && multiFeed_) {
      reason = "Stop for Multi feed";
      failed = true;
    } else if (lastBlockFailed_) {
      std::snprintf(errorReason, sizeof errorReason, "Have Error (Endorser error=%d)",
                    static_cast<int>(io_->GetEndorserError()));
      reason = errorReason;
      failed = true;
    } else if (cancelled_) {
      reason = "(User/IoError) Cancel";
    } else if (maxPages_ != 0 && i_ == maxPages_) {
      reason = "till max scan count";
    } else if (continuous_) {
      reason = "Continuous scan end job";
    } else {
      ends = false;
      feederCheck = true;
    }
  } else {
    reason = "Not ADF mode";
  }

  const bool frontOfAlternating = (mode_ == 4 || mode_ == 5) && i_ % 2 == 1;
  const bool keepUnit = (continuous_ && Cap(11) && Cap(20) && !ends) || (mode_ == 5 && i_ % 2 == 1 && !ends);
  if (!keepUnit) {
    uint8_t link = 0;
    bool cancelFlag;
    {
      CritSecGuard guard(&ctx_->progress.cs);
      cancelFlag = ctx_->progress.Cancel != 0;
    }
    if (ctx_->page.ReadMode != 0) link = 3;
    else if (Cap(61) && (cancelFlag || hwCancel_)) link = 1;
    PrintLog(1, "IOThread: Release unit Control link = %d", static_cast<int>(link));
    if (!io_->ReleaseUnit(link)) {
      const int32_t status = io_->GetLastStatus();
      if (status == QX_MULTIPLE_FEED) {
        PrintLog(1, "IOThread: Get multi feed in Release unit");
        if (ctx_->flags.GoOnMultiFeed != 0) {
          ctx_->reader.IoMessageCode = QX_MULTIPLE_FEED;
          PrintLog(1, "IOThread: set multi feed message");
        } else {
          multiFeed_ = true;
          PrintLog(1, "IOThread: treat multi feed as error");
          releaseFailed = true;
        }
      } else if (status == QX_OCCUR_SKEW) {
        PrintLog(1, "IOThread: Get skew in Release unit");
        if (ctx_->flags.GoOnSkew != 0) {
          ctx_->reader.IoMessageCode = QX_OCCUR_SKEW;
          PrintLog(1, "IOThread: set skew message");
        } else {
          skew_ = true;
          PrintLog(1, "IOThread: treat skew as error");
          releaseFailed = true;
        }
      } else {
        releaseFailed = true;
        failStatus = status;
      }
      if (releaseFailed) feederCheck = false;
    }
  }

  if (frontOfAlternating) {
    feederCheck = false;
  } else {
    ctx_->reader.IoFeederStatus = 0;
  }
  if (Cap(21) || feederCheck) {
    uint8_t answer[5] = {};
    if (io_->MediaCheck(answer, sizeof answer, 0)) {
      ctx_->reader.IoFeederStatus = answer[4];
    } else {
      PrintLog(1, "IOThread: Get error in Media Check");
      const int32_t status = io_->GetLastStatus();
      if (status == QX_MULTIPLE_FEED) {
        PrintLog(1, "IOThread: Get multi feed in Media Check");
        if (ctx_->flags.GoOnMultiFeed != 0) {
          ctx_->reader.IoMessageCode = QX_MULTIPLE_FEED;
          ctx_->reader.IoFeederStatus = answer[4];
        } else {
          multiFeed_ = true;
          releaseFailed = true;
        }
      } else if (status == QX_OCCUR_SKEW) {
        PrintLog(1, "IOThread: Get skew in Media Check");
        if (ctx_->flags.GoOnSkew != 0) {
          ctx_->reader.IoMessageCode = QX_OCCUR_SKEW;
          ctx_->reader.IoFeederStatus = answer[4];
        } else {
          skew_ = true;
          releaseFailed = true;
        }
      } else {
        // The answer was not filled: the page fails with the check's status rather than reading
        // as an empty feeder that ends the job with success.
        releaseFailed = true;
        failStatus = status != 0 ? status : QX_SYSTEM_ERROR;
      }
    }
  }

  if (releaseFailed) {
    reason = "Have Error (After Release/MediaCheck)";
    ends = true;
    failed = true;
  } else if (!ends && (ctx_->reader.IoFeederStatus & 1) == 0) {
    reason = "No paper in ADF";
    ends = true;
    ctx_->pageMode.IoDone = 1;
  }
  if (ends) PrintLog(1, "IOTHREAD: Do End Job , Reason=%s", reason);

  const uint8_t finished = ends ? 1 : 0;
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
  if (!failed) {
    if (multiFeed_ && ctx_->flags.GoOnMultiFeed != 0) message = QX_MULTIPLE_FEED;
    else if (skew_ && ctx_->flags.GoOnSkew != 0) message = QX_OCCUR_SKEW;
  } else if (multiFeed_ && ctx_->flags.GoOnMultiFeed == 0) {
    status = QX_MULTIPLE_FEED;
  } else if (skew_ && ctx_->flags.GoOnSkew == 0) {
    status = QX_OCCUR_SKEW;
  } else {
    status = failStatus != 0 ? failStatus : QX_SYSTEM_ERROR;
  }
  // One end packet closes a continuous job; its pages are closed by their end of page only.
  if (!continuous_ || ends) {
    WriteEnd(FrontIo(ctx_), status, message, finished);
    if (BothIoPipes()) WriteEnd(RearIo(ctx_), status, message, finished);
  }
  return ends;
}

void IoJobReader::FailurePath(const StageFailure& failure) {
  PrintLog(1, "IOTHREAD: Get Exception stage %d", static_cast<int>(marker_));
  if (failure.stage <= kStageRelease) {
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
  }
  bool cancelFlag;
  {
    CritSecGuard guard(&ctx_->progress.cs);
    cancelFlag = ctx_->progress.Cancel != 0;
  }
  const int32_t status = cancelled_ || cancelFlag ? QX_READ_ABORT : failure.status;
  auto close = [&](Pipe* pipe) {
    if (pipe == nullptr) return;
    WriteStatus(pipe, status, 0);
    WritePageClose(pipe, kPacketEndOfPage, 0);
    WriteEnd(pipe, 0, 0, 1);
  };
  close(FrontIo(ctx_));
  if (BothIoPipes()) close(RearIo(ctx_));
}

void IoJobReader::Run() {
  try {
    JobSetUp();
    for (bool done = false; !done;) {
      if (!PageModeWait()) break;
      marker_ = kStagePageSetUp;
      ++i_;
      SetDumpNames();
      PrintLog(1, "IOThread: Wait Pipe");
      Pipe* front = FrontIo(ctx_);
      if (front->IsHighUsage()) front->WaitLowUsage();
      PageSetUp();
      marker_ = kMarkReading;
      remaining_ = PageReadBytes();
      eop_ = eof_ = blank_ = multiFeed_ = skew_ = false;
      cancelled_ = hwCancel_ = ioError_ = lastBlockFailed_ = false;
      // Every sheet of interleaved sides starts on its front side.
      sideFront_ = true;
      frontEnded_ = rearEnded_ = false;
      blockStatus_ = 0;
      pageCount_ = 0;
      if (carrySize_ != 0) {
        PrintLog(1, "IOThread: Z5 EOP Mark=> put last result in first block , from shift %d size %d",
                 static_cast<int>(carryOffset_), static_cast<int>(carrySize_));
        PrintLog(1, "IOThread: Remain %lld bytes", static_cast<long long>(remaining_));
        WriteImageData(ctx_, dual_, false, carrySize_, carrySize_, carryOffset_);
        pageCount_ += carrySize_;
        remaining_ -= carrySize_;
        carrySize_ = 0;
      }
      BlockLoop();
      done = PageEnd();
    }
    marker_ = kMarkFinished;
  } catch (const StageFailure& failure) {
    FailurePath(failure);
  } catch (const std::bad_alloc&) {
    FailurePath(StageFailure{marker_ <= kStageRelease ? marker_ : kStagePageSetUp,
                             QX_ALLOCATE_MEMORY_FAILED});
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
