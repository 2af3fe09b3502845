// The application thread of one page and the status record handed with every callback.
#include "pipeline/APThread.h"

#include <algorithm>
#include <cstring>

#include "device/CScanner.h"
#include "core/DeviceContext.h"
#include "core/Log.h"
#include "pipeline/JfifStatus.h"
#include "pipeline/PageJobEnd.h"
#include "pipeline/JobBuffers.h"
#include "pipeline/JpegSampling.h"
#include "pipeline/QxJfifWriter.h"
#include "pipeline/ReadScan.h"
#include "platform/Thread.h"

namespace qx {

const CompositeCode CompositeCodeTable[] = {
    {QX_EOP_MULTIFEED, 2, {QX_END_OF_PAGE, QX_MULTIPLE_FEED, 0, 0, 0, 0}},
    {QX_EOP_BLANK_PAPER, 2, {QX_END_OF_PAGE, QX_BLANK_PAGE, 0, 0, 0, 0}},
    {0, 0, {0, 0, 0, 0, 0, 0}},
};

namespace {

constexpr int kCodeSlots = 6;

void PutCode(int32_t code, int* position, int32_t* codes) {
  if (code == 0) return;
  if (code > kCompositeCodeLimit) {
    if (*position < kCodeSlots) codes[(*position)++] = code;
    return;
  }
  for (const CompositeCode* row = CompositeCodeTable; row->code != 0 || row->count != 0; ++row) {
    if (row->code != code) continue;
    const int count = std::clamp(row->count, 0, kCodeSlots);
    // Too few places left: the row moves back so that it still ends in the last place.
    int start = std::min(*position, kCodeSlots - count);
    for (int i = 0; i < count; ++i) codes[start + i] = row->codes[i];
    *position = start + count;
    return;
  }
}

}  // namespace

void BuildCallbackStatus(int32_t status, int32_t message, bool endOfPage, bool endOfSide,
                         CallbackStatus* record) {
  std::memset(record, 0, sizeof *record);
  record->wVersion = QX_RECORD_VERSION;
  record->wSize = sizeof *record;
  int position = 0;
  PutCode(status, &position, record->lStatusCodes);
  PutCode(message, &position, record->lStatusCodes);
  if (endOfSide) PutCode(QX_END_OF_FILE, &position, record->lStatusCodes);
  if (endOfPage) PutCode(QX_END_OF_PAGE, &position, record->lStatusCodes);
}

namespace {

constexpr uint32_t kNoData = 0xFFFFFFFFu;

// The application's view of the page the thread hands over.
struct PageFormat {
  uint32_t pixelNum;
  uint32_t lineNum;
  uint32_t bytesPerLine;
  uint32_t scanMode;
  uint8_t bitsPerPixel;
  uint16_t xRes, yRes;
  uint16_t ctrlMode;
  uint32_t imageType;  // top byte of ScanMode
};

bool CancelSet(DeviceContext* ctx) {
  CritSecGuard guard(&ctx->progress.cs);
  return ctx->progress.Cancel != 0;
}

uint32_t PagesStartedNow(DeviceContext* ctx) {
  CritSecGuard guard(&ctx->progress.cs);
  return ctx->progress.PagesStarted;
}

// The number of the scanner's page the application's page belongs to. A two-sided job hands
// each of the scanner's pages over as its front and its rear: both are of one kind.
uint32_t ScannerPageOf(const DeviceContext* ctx, uint32_t applicationPage) {
  return ctx->flags.TwoSided != 0 ? (applicationPage + 1) / 2 : applicationPage;
}

// Infrared and ultraviolet jobs deliver their extra images as pages of their own: 8 bits, one byte
// a pixel, ScanMode 6 (infrared) or 7 (ultraviolet).
void ChoosePageKind(PageFormat* f, uint32_t pageNumber) {
  auto extra = [f](uint32_t mode) {
    f->bytesPerLine = f->pixelNum;
    f->scanMode = mode;
    f->bitsPerPixel = 8;
    f->imageType = 0;
  };
  auto normal = [f] {
    f->scanMode &= 0x00FFFFFFu;
    f->imageType = 0;
  };
  switch (f->imageType) {
    case 10:
      if (pageNumber % 3 == 1) normal();
      else extra(pageNumber % 3 == 2 ? 6 : 7);
      break;
    case 8:
    case 9:
      if (pageNumber % 2 == 1) normal();
      else extra(f->imageType == 8 ? 6 : 7);
      break;
    default:
      break;
  }
}

uint32_t FormatBitsFor(uint32_t mode, uint8_t bits) {
  switch (mode) {
    case 0:
    case 3: return 0x1;
    case 1: return 0x2;
    case 2: return bits == 16 ? 0x20 : bits == 8 ? 0x10 : bits == 4 ? 0x8 : 0;
    case 4: return bits == 48 ? 0x200 : bits == 32 ? 0x100 : bits == 24 ? 0x80 : bits == 8 ? 0x40 : 0;
    case 5: return 0x4;
    default: return 0;
  }
}

int32_t SamplingCode(uint32_t scanMode) {
  const JpegSampling* row = FindJpegSampling(scanMode);
  return row != nullptr ? row->writerCode : 0;
}

class PageDelivery {
 public:
  explicit PageDelivery(DeviceContext* ctx) : ctx_(ctx) {}
  void Run();

 private:
  int32_t Call(uint8_t* buffer, uint32_t size, int32_t lines, int32_t pixels);
  void CallWithoutData(int32_t lines, int32_t pixels);
  void StoreReceived(uint64_t lines, uint64_t bytes);
  void DumpBlock(const uint8_t* block, uint32_t size, bool pageEnded);
  bool Stopped() const { return stopped_ || ctx_->page.ApStop.load() != 0; }
  void TakeContinuousPageEnd();

  DeviceContext* ctx_;
  PageFormat f_{};
  bool rawImage_ = true;     // not image types 1 to 7 and not processed by the scanner
  bool compressed_ = false;  // image types 1 to 7, or processed by the scanner
  bool wrapped_ = false;
  int32_t status_ = 0;
  int32_t message_ = 0;
  int32_t keptMessage_ = 0;
  int32_t callbackResult_ = 0;
  int32_t writerResult_ = 1;
  bool stopped_ = false;
  bool stopLogged_ = false;
  bool endedByCount_ = false;  // the page's bytes ran out before its end of page was read
};

int32_t PageDelivery::Call(uint8_t* buffer, uint32_t size, int32_t lines, int32_t pixels) {
  const CallbackStatus& s = ctx_->ap.callbackStatus;
  PrintLog(1, " *** CallBack --> dwReceivedSize=%d, lReceivedLines=%ld, lReceivedPixels=%ld",
           static_cast<int>(size), static_cast<long>(lines), static_cast<long>(pixels));
  PrintLog(1, " *** CallBack --> lStatus=%d, lMessage=%ld, blEOP=%d, blEOF=%d",
           static_cast<int>(status_), static_cast<long>(message_),
           std::count(s.lStatusCodes, s.lStatusCodes + 6, QX_END_OF_PAGE) != 0 ? 1 : 0,
           std::count(s.lStatusCodes, s.lStatusCodes + 6, QX_END_OF_FILE) != 0 ? 1 : 0);
  int32_t result = ctx_->page.Callback(ctx_->page.CallbackCallerId, ctx_->page.DeviceHandlePtr, buffer, size,
                                  lines, pixels, &ctx_->ap.callbackStatus);
  PrintLog(1, " *** AP return --> lAPRet=%ld", static_cast<long>(result));
  callbackResult_ = result;
  return result;
}

void PageDelivery::CallWithoutData(int32_t lines, int32_t pixels) {
  Call(nullptr, lines < 0 ? kNoData : 0, lines, pixels);
}

void PageDelivery::StoreReceived(uint64_t lines, uint64_t bytes) {
  ReceivedPageInfo& r = ctx_->read.received;
  r.width = f_.pixelNum;
  // Blocks that cut lines each count only their whole lines; the page holds the whole lines
  // of all its bytes.
  if (f_.bytesPerLine != 0) lines = bytes / f_.bytesPerLine;
  r.height = static_cast<uint32_t>(std::min<uint64_t>(lines, UINT32_MAX));
  r.imageSize = static_cast<uint32_t>(std::min<uint64_t>(bytes, UINT32_MAX));
  r.bytesPerLine = f_.bytesPerLine;
  switch (f_.scanMode & 0x00FFFFFFu) {
    case 2: r.formatBits = 0x10; break;
    case 4: r.formatBits = 0x80; break;
    case 6: r.formatBits = 0x400; break;
    case 7: r.formatBits = 0x800; break;
    default: break;
  }
}

void PageDelivery::DumpBlock(const uint8_t* block, uint32_t size, bool pageEnded) {
  if (DebugLevel() <= 2) return;
  if (block != nullptr && size != 0 && size != kNoData) AppendDumpFile(ctx_->job.DumpNames[0], block, size);
  if (pageEnded && ctx_->flags.ContinuousScan != 0) NextContinuousDumpPage(ctx_);
}

void PageDelivery::Run() {
  ctx_->ap.PageStatus = 0;
  const CScanner* scanner = ctx_->scanner;
  const ScanParameter application = scanner != nullptr ? scanner->GetScanParameter() : ctx_->job.ReadApParameter;
  const uint32_t deviceProcessing = scanner != nullptr ? scanner->GetHwImageProcessing() : 0;
  const uint8_t inquiry96 = scanner != nullptr ? scanner->Inquiry().U8(kInqTagBits96) : 0;

  f_.pixelNum = application.dwPixelNum;
  f_.lineNum = application.dwLineNum;
  f_.bytesPerLine = application.dwBytesPerLine;
  f_.scanMode = application.dwScanMode;
  f_.bitsPerPixel = application.byBitsPerPixel;
  f_.xRes = application.wXRes;
  f_.yRes = application.wYRes;
  f_.ctrlMode = application.wCtrlMode;
  f_.imageType = ImageType(application.dwScanMode);
  ChoosePageKind(&f_, ScannerPageOf(ctx_, PagesStartedNow(ctx_)));

  if (deviceProcessing == 0) {
    ctx_->read.received.formatBits |= FormatBitsFor(f_.scanMode & 0x00FFFFFFu, f_.bitsPerPixel);
  }
  compressed_ = (f_.imageType >= 1 && f_.imageType <= 7) || deviceProcessing != 0;
  rawImage_ = !compressed_;
  const bool deviceJpeg = f_.imageType >= 3 && f_.imageType <= 7;
  wrapped_ = deviceJpeg && (inquiry96 & 0x3) != 1 && ctx_->flags.JpegDecodeForStages == 0 &&
             ctx_->flags.JpegReencode == 0;
  if (wrapped_ && ctx_->ap.jfifWriter == nullptr) ctx_->ap.jfifWriter = JfifCreate();
  JfifWriter noWriter{};  // stands in while the page fails for want of a writer
  JfifWriter& writer = ctx_->ap.jfifWriter != nullptr ? *ctx_->ap.jfifWriter : noWriter;
  if (wrapped_ && ctx_->ap.jfifWriter != nullptr) {
    JfifFree(&writer);
    writer.width = static_cast<int32_t>(f_.pixelNum);
    writer.height = static_cast<int32_t>(f_.lineNum);
  }

  const uint64_t bpl = f_.bytesPerLine;
  uint64_t left = static_cast<uint64_t>(f_.lineNum) * bpl;
  if (ctx_->ap.EofContinuation != 0) {
    if (f_.lineNum < ctx_->ap.EofOffsetLines) {
      PrintLog(1, " *** EOF Wrong remain lines, EOF offset line = %d",
               static_cast<int>(ctx_->ap.EofOffsetLines));
      status_ = QX_UNKNOWN_ERROR;
      BuildCallbackStatus(status_, 0, false, false, &ctx_->ap.callbackStatus);
      CallWithoutData(-1, -1);
      left = 0;
    } else {
      left = static_cast<uint64_t>(f_.lineNum - ctx_->ap.EofOffsetLines) * bpl;
      if (left == 0) {
        if (rawImage_) {
          ctx_->read.received.width = f_.pixelNum;
          ctx_->read.received.bytesPerLine = f_.bytesPerLine;
        }
        ctx_->read.received.height = 0;
        ctx_->read.received.imageSize = 0;
        ctx_->ap.EofContinuation = ctx_->ap.EofOffsetLines = ctx_->ap.EofPartLines = 0;
        PrintLog(1, " *** EOF remain lines = 0, set EOP!");
        BuildCallbackStatus(0, 0, true, false, &ctx_->ap.callbackStatus);
        Call(nullptr, 0, 0, static_cast<int32_t>(ctx_->read.received.width));
      }
    }
  }

  uint8_t* buffer = ctx_->job.JobBuffers[kBufBlock];
  // The block buffer was sized by the job start; no read fills it past that.
  const uint64_t capacity = buffer != nullptr ? ctx_->job.BlockBufferCapacity : 0;
  uint64_t readSize = ctx_->read.ApReadSize != 0 ? ctx_->read.ApReadSize : left;
  readSize = std::min<uint64_t>({readSize, capacity, UINT32_MAX});
  if (left != 0 && readSize == 0) {
    PrintLog(1, " *** AP thread has no block buffer");
    status_ = QX_PARAMETER_CHECK_ERROR;
    BuildCallbackStatus(status_, 0, false, false, &ctx_->ap.callbackStatus);
    CallWithoutData(-1, -1);
    left = 0;
  }

  if (wrapped_ && ctx_->ap.jfifWriter == nullptr && status_ == 0 && left != 0) {
    PrintLog(1, " *** AP thread has no JFIF writer");
    status_ = QX_ALLOCATE_MEMORY_FAILED;
    BuildCallbackStatus(status_, 0, false, false, &ctx_->ap.callbackStatus);
    CallWithoutData(-1, -1);
    left = 0;
  }

  uint64_t totalBytes = 0, totalLines = 0;
  bool eopSeen = false;
  while (left > 0 && status_ == 0 && callbackResult_ == 0 && writerResult_ == 1 && !Stopped()) {
    message_ = 0;
    // In a continuous stream the bytes past this page's lines are the next page's: a request
    // that took them would leave them in this page's buffer, lost to both.
    const uint64_t requestSize =
        ctx_->flags.ContinuousScan != 0 ? std::min<uint64_t>(readSize, left) : readSize;
    ReadScanRequest request{buffer, nullptr, static_cast<uint32_t>(requestSize), totalBytes, 0, 0, 0, 0, 0};
    if (ReadScanInternal(ctx_, &request) == 0) {
      if (ctx_->status.LastError != 0) {
        status_ = ctx_->status.LastError;
      } else {
        message_ = request.lMessageLong != 0 ? request.lMessageLong : ctx_->status.LastMessage.load();
        if (deviceJpeg) keptMessage_ = message_;
      }
    }

    // In the end-of-file duplex flow the end of file closes the front side, whose rear comes as
    // the next page: the front page is complete there. Continuing its image into the next page
    // would read the next sheet's front in place of this sheet's rear.
    if (ctx_->flags.EofDuplex != 0 && request.blEOF != 0) {
      request.blEOF = 0;
      request.blEOP = 1;
    }

    uint64_t block = 0;
    int32_t lines = -1, pixels = -1;
    bool reportEop = false, reportEof = false;
    if (ctx_->read.RealLength == 0) {
      block = readSize;
      if (ctx_->read.ApReadSize == 0 && !eopSeen) block = request.dwEffectiveSize;
      if (ctx_->read.ApReadSize != 0 && request.blEOF != 0) block = request.dwEffectiveSize;
      if (request.blEOP != 0) {
        if (ctx_->read.ApReadSize == 0 && block < left && block < readSize) {
          // The rest of the page is already filled: the read that met the end of page padded
          // its whole request (with the pad colour, or zeros in a continuous job). A second
          // read would fill it again, and in a continuous job take the next page's bytes.
          block = std::min(left, readSize);
        }
        eopSeen = true;
      }
      block = std::min(block, left);
      lines = bpl != 0 ? static_cast<int32_t>(block / bpl) : 0;
      pixels = static_cast<int32_t>(f_.pixelNum);
      totalBytes += block;
      totalLines += static_cast<uint64_t>(lines);
      left -= block;
      if (left == 0) {
        StoreReceived(totalLines, totalBytes);
        reportEop = true;
        endedByCount_ = request.blEOP == 0;
        ctx_->ap.EofContinuation = ctx_->ap.EofOffsetLines = ctx_->ap.EofPartLines = 0;
      } else if (request.blEOF != 0) {
        ctx_->ap.EofOffsetLines += static_cast<uint32_t>(lines);
        ctx_->ap.EofPartLines = static_cast<uint32_t>(lines);
        ctx_->ap.EofContinuation = 1;
        left = 0;
        reportEof = true;
      } else if (ctx_->ap.EofContinuation != 0 && eopSeen) {
        reportEof = true;
      }
    } else {
      block = request.dwEffectiveSize;
      bool endOfPage = request.blEOP != 0;
      if (!endOfPage && request.blEOF != 0) {
        const uint64_t received = ctx_->read.received.height;
        // A side that ends with all the page's lines completes the page; continuing it would
        // hand the application an extra page without data.
        if (f_.lineNum <= received + ctx_->ap.EofOffsetLines) {
          endOfPage = true;
        } else {
          ctx_->ap.EofContinuation = 1;
          ctx_->ap.EofOffsetLines += ctx_->read.received.height;
          ctx_->ap.EofPartLines = ctx_->read.received.height;
          left = 0;
          lines = static_cast<int32_t>(ctx_->read.received.height);
          pixels = static_cast<int32_t>(ctx_->read.received.width);
          reportEof = true;
        }
      }
      if (endOfPage) {
        if (compressed_) {
          if (f_.imageType >= 1 && f_.imageType <= 7) {
            if ((f_.ctrlMode & 0x2) == 0) {
              ctx_->read.received.height = std::min(ctx_->read.received.height, f_.lineNum);
            } else {
              ctx_->read.received.height =
                  f_.lineNum - (ctx_->ap.EofContinuation != 0 ? ctx_->ap.EofOffsetLines : 0);
            }
          }
          lines = static_cast<int32_t>(ctx_->read.received.height);
          pixels = static_cast<int32_t>(ctx_->read.received.width);
        } else {
          block = std::min(block, left);
          lines = bpl != 0 ? static_cast<int32_t>(block / bpl) : 0;
          pixels = static_cast<int32_t>(f_.pixelNum);
          totalBytes += block;
          totalLines += static_cast<uint64_t>(lines);
          StoreReceived(totalLines, totalBytes);
        }
        ctx_->ap.EofContinuation = ctx_->ap.EofOffsetLines = ctx_->ap.EofPartLines = 0;
        left = 0;
        reportEop = true;
      } else if (!reportEof) {
        if (compressed_) {
          left -= std::min(block, left);
        } else {
          block = std::min(block, left);
          lines = bpl != 0 ? static_cast<int32_t>(block / bpl) : 0;
          pixels = static_cast<int32_t>(f_.pixelNum);
          totalBytes += block;
          totalLines += static_cast<uint64_t>(lines);
          left -= block;
          if (left == 0) {
            StoreReceived(totalLines, totalBytes);
            reportEop = true;
            endedByCount_ = true;
            ctx_->ap.EofContinuation = ctx_->ap.EofOffsetLines = ctx_->ap.EofPartLines = 0;
          }
        }
      }
    }

    BuildCallbackStatus(status_, message_, reportEop, reportEof, &ctx_->ap.callbackStatus);
    const uint32_t size = static_cast<uint32_t>(block);
    const bool pageEnded = reportEop || reportEof;
    if (!wrapped_) {
      DumpBlock(buffer, size, pageEnded);
      Call(buffer, size, lines, pixels);
    } else if (!pageEnded && status_ != 0) {
      PrintLog(1, " *** CallBack --> Has error lStatus=%ld", static_cast<long>(status_));
      Call(nullptr, 0, 0, 0);
    } else {
      PrintLog(1, " *** Write to QXJFIF size=%d", static_cast<int>(size));
      writerResult_ = size != 0 ? JfifWrite(&writer, buffer, static_cast<int32_t>(size), 0) : 1;
      if (writerResult_ == 1 && pageEnded) {
        writer.bitsPerPixel = f_.bitsPerPixel;
        writer.width = pixels;
        writer.height = lines;
        writer.xDensity = f_.xRes;
        writer.yDensity = f_.yRes;
        writer.samplingCode = SamplingCode(f_.scanMode);
        writer.luminanceTable = ctx_->setup.jpegTables.luminanceQuant;
        writer.chrominanceTable = ctx_->setup.jpegTables.chrominanceQuant;
        writerResult_ = JfifWrite(&writer, nullptr, 0, 1);
        if (writerResult_ == 1) {
          const uint32_t streamSize = static_cast<uint32_t>(std::max(writer.used, 0));
          DumpBlock(writer.output, streamSize, true);
          if (keptMessage_ != 0) {
            message_ = keptMessage_;
            BuildCallbackStatus(status_, message_, reportEop, reportEof, &ctx_->ap.callbackStatus);
          }
          ctx_->read.received.imageSize = streamSize;
          Call(writer.output, streamSize, lines, pixels);
        }
      }
      if (writerResult_ != 1) {
        status_ = MapJfifStatus(writerResult_);
        if (status_ == 0) status_ = QX_UNKNOWN_ERROR;
        BuildCallbackStatus(status_, 0, false, false, &ctx_->ap.callbackStatus);
        PrintLog(1, " ****** QXJFIFRet has error = %d", static_cast<int>(writerResult_));
        CallWithoutData(-1, -1);
      }
    }

    if (callbackResult_ == 1) {
      left = 0;
      stopped_ = true;
      stopLogged_ = true;
    } else if (callbackResult_ == 2) {
      if (ctx_->page.CancelHook != nullptr) ctx_->page.CancelHook(ctx_, true);
      stopped_ = true;
      stopLogged_ = true;
    }
    if (ctx_->page.ApStop.load() != 0) {
      stopped_ = true;
      stopLogged_ = true;
    }
  }

  // A page cut short by a cancel from another thread (a job stop, a device or driver let go)
  // still gets its end: one last call that carries the cancel, so that the application does not
  // wait for a page end that would never come.
  if (left > 0 && status_ == 0 && callbackResult_ == 0 && writerResult_ == 1 &&
      ctx_->page.ApStop.load() != 0 && CancelSet(ctx_)) {
    PrintLog(1, " *** AP thread stopped by a cancel");
    status_ = QX_READ_ABORT;
    BuildCallbackStatus(status_, 0, false, false, &ctx_->ap.callbackStatus);
    CallWithoutData(-1, -1);
  }

  // The page's last call was made; the application's stop that may follow it at once does not
  // leave this page's end to the next page.
  if (endedByCount_ && ctx_->flags.ContinuousScan != 0 && callbackResult_ != 2 && status_ == 0 &&
      ctx_->read.PacketRemaining == 0) {
    TakeContinuousPageEnd();
  }
  if (wrapped_) JfifFree(ctx_->ap.jfifWriter);
  ctx_->ap.PageStatus = status_;
  if (stopLogged_) PrintLog(1, " AP call exit!!");
}

// A continuous page that filled its lines exactly leaves its page information and end of page
// in the pipe; read them now, or the next page would begin with this page's end and come out
// empty. A data header instead (the page is longer than its lines) stays the next page's.
void PageDelivery::TakeContinuousPageEnd() {
  for (int i = 0; i < 2; ++i) {
    if (GetImageToBufferContinuousScan(ctx_) == 0) return;
    if (ctx_->read.ReadState != kReadFrontPage || ctx_->read.PacketRemaining != 0) return;
  }
}

}  // namespace

namespace {
thread_local bool tlsApplicationThread = false;
}  // namespace

bool OnApplicationThread() { return tlsApplicationThread; }

uint32_t APThread(void* context) {
  auto* ctx = static_cast<DeviceContext*>(context);
  tlsApplicationThread = true;
  RegisterLogThread(CurrentThreadId());
  PrintLog(1, " *** AP thread start!");
  if (ctx->page.Callback == nullptr) {
    PrintLog(1, " *** CallBackFunc is NULL!");
  } else {
    PageDelivery(ctx).Run();
  }
  PrintLog(1, " *** AP thread end!");
  UnregisterLogThread(CurrentThreadId());
  tlsApplicationThread = false;
  EndWorkerThread();
  return 0;
}

}  // namespace qx
