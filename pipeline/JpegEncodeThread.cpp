// The JPEG encoder thread: every data packet of a page is fed to the side's page assembly, which
// is drained into one stream at the page information; the stream goes on as data packets of at
// most a transfer block, before the page information that now gives its size.
#include "pipeline/JpegEncodeThread.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/CancelFlag.h"
#include "core/DeviceContext.h"
#include "core/Log.h"
#include "device/CScanner.h"
#include "pipeline/ImageLibGlue.h"
#include "pipeline/JobBuffers.h"
#include "pipeline/JpegSampling.h"
#include "pipeline/Packet.h"
#include "pipeline/PacketRelay.h"
#include "pipeline/Pipe.h"
#include "platform/Thread.h"
#include "qxdrv.h"

namespace qx {

uint8_t JpegEncodeQuality(uint32_t scanMode) {
  // Quality index 10, with the library's selector for the scanner's own sampling.
  const JpegSampling* row = FindJpegSampling(scanMode);
  return row != nullptr ? static_cast<uint8_t>(16 * row->librarySelector + 10) : 0;
}

namespace {

constexpr uint8_t kNiFront = 1;
constexpr uint8_t kNiRear = 3;
constexpr uint8_t kNiCompactInput = 0x40;
constexpr uint8_t kNiCompressionJpeg = 2;

using EncodeSide = RelaySide;

class JpegPageEncoder : private PacketRelay {
 public:
  explicit JpegPageEncoder(DeviceContext* ctx)
      : PacketRelay("JpegEncodeThread", ctx->job.JobBuffers[kBufJpegEncode], 2ull * ctx->job.BlockSize),
        ctx_(ctx),
        lib_(JpegCallsOf(ctx)),
        app_(ctx->job.ReadApParameter),
        block_(ctx->job.BlockSize),
        twoSided_(ctx->flags.TwoSided != 0) {
    front_ = {ctx->job.PipeSlots[kSlotJpegEncodeInFront], ctx->job.PipeSlots[kSlotJpegEncodeOutFront]};
    rear_ = {ctx->job.PipeSlots[kSlotJpegEncodeInRear], ctx->job.PipeSlots[kSlotJpegEncodeOutRear]};
    if (DebugLevel() > 2) serial_ = SanitizeDumpName(ctx->address.SerialNumber);
  }

  void Run() {
    if (buffer_ == nullptr || block_ == 0) return;
    SetUpNi();
    lib_.crop(nullptr, nullptr, nullptr, nullptr, nullptr, 0, nullptr);
    EncodeSide* side = &front_;
    PacketHeader h{};
    while (side->in != nullptr && side->out != nullptr && side->in->Read(kPacketHeaderSize, &h)) {
      bool ok = true;
      switch (h.type) {
        case kPacketData: ok = OnData(*side, h); break;
        case kPacketPageInfo: ok = OnPageInfo(*side, h); break;
        case kPacketEnd: {
          ok = Forward(*side, h);
          if (CancelRequested(ctx_)) cancelled_ = true;
          pages_ += 1;
          const bool even = pages_ % 2 == 0;
          if (!ok || (h.blJobFinished != 0 && (!twoSided_ || even))) return;
          // The side's assembly starts afresh, and so does the Ni of the next page.
          lib_.crop(nullptr, nullptr, &ni_, nullptr, nullptr, 0, nullptr);
          side->in->DecreasePageCount();
          side->out->IncreasePageCount();
          if (twoSided_) side = even ? &front_ : &rear_;
          SetUpNi();
          continue;
        }
        default: ok = Forward(*side, h); break;
      }
      if (!ok) return;
    }
  }

 private:
  uint32_t PageNumber() const { return pages_ + 1; }

  uint8_t ScanTypeOfPage() const { return twoSided_ && PageNumber() % 2 == 0 ? kNiRear : kNiFront; }

  void SetUpNi() {
    std::memset(&ni_, 0, sizeof ni_);
    const uint32_t mode = app_.dwScanMode;
    const uint8_t quality = JpegEncodeQuality(mode);
    ni_.InImage.ScanType = ScanTypeOfPage();
    ni_.InImage.ScanMode = static_cast<uint8_t>((mode == 0x6000002 ? 2 : 4) + kNiCompactInput);
    ni_.InImage.BitsPerPixel = app_.byBitsPerPixel;
    ni_.InImage.SamplePerPixel = app_.byBitsPerPixel >= 8 && app_.byBitsPerPixel <= 15 ? 1 : 3;
    ni_.InImage.Pixel = static_cast<int32_t>(std::min<uint32_t>(uint32_t{app_.dwPixelNum}, INT32_MAX));
    ni_.InImage.XRes = app_.wXRes;
    ni_.InImage.YRes = app_.wYRes;
    ni_.InImage.BytesPerLine = static_cast<int32_t>(std::min<uint32_t>(uint32_t{app_.dwBytesPerLine}, INT32_MAX));
    ni_.OutImage.Gray.Compression = kNiCompressionJpeg;
    ni_.OutImage.Gray.JPEGQuality = quality;
    ni_.OutImage.Color.Compression = kNiCompressionJpeg;
    ni_.OutImage.Color.JPEGQuality = quality;
    const char* const kSeparator = "JpegEncodeThread: =====================================";
    PrintLog(1, "%s", kSeparator);
    PrintLog(1, "JpegEncodeThread: Ni.InImage.ScanType = %d", ni_.InImage.ScanType);
    PrintLog(1, "JpegEncodeThread: Ni.InImage.ScanMode = %d", ni_.InImage.ScanMode);
    PrintLog(1, "JpegEncodeThread: Ni.InImage.BitsPerPixel = %d", ni_.InImage.BitsPerPixel);
    PrintLog(1, "JpegEncodeThread: Ni.InImage.SamplePerPixel = %d", ni_.InImage.SamplePerPixel);
    PrintLog(1, "JpegEncodeThread: Ni.InImage.Pixel = %d", static_cast<int>(ni_.InImage.Pixel));
    PrintLog(1, "JpegEncodeThread: Ni.InImage.Line = %d", static_cast<int>(ni_.InImage.Line));
    PrintLog(1, "JpegEncodeThread: Ni.InImage.XRes = %d", ni_.InImage.XRes);
    PrintLog(1, "JpegEncodeThread: Ni.InImage.YRes = %d", ni_.InImage.YRes);
    PrintLog(1, "JpegEncodeThread: Ni.InImage.BytesPerLine = %d", static_cast<int>(ni_.InImage.BytesPerLine));
    PrintLog(1, "JpegEncodeThread: Ni.OutImage.Gray.Compression = %d", ni_.OutImage.Gray.Compression);
    PrintLog(1, "JpegEncodeThread: Ni.OutImage.Gray.JPEGQuality = %d", ni_.OutImage.Gray.JPEGQuality);
    PrintLog(1, "JpegEncodeThread: Ni.OutImage.Color.Compression = %d", ni_.OutImage.Color.Compression);
    PrintLog(1, "JpegEncodeThread: Ni.OutImage.Color.JPEGQuality = %d", ni_.OutImage.Color.JPEGQuality);
    PrintLog(1, "%s", kSeparator);
    pageStarted_ = false;
    fedLines_ = 0;
  }

  std::string DumpName() const {
    char name[160];
    std::snprintf(name, sizeof name, "%s-JpegEncodeSrc%03d.raw", serial_.c_str(), static_cast<int>(PageNumber()));
    return name;
  }







  bool OnData(EncodeSide& side, const PacketHeader& h) {
    if (h.dwSize == 0) return side.out->Write(kPacketHeaderSize, &h);  // a status packet
    if (failed_ || cancelled_) return side.in->Read(h.dwSize, nullptr) && PassCodes(side, h);
    if (!pageStarted_) {
      pageStarted_ = true;
      ni_.InImage.ScanType = ScanTypeOfPage();
      if (DebugLevel() > 2) DeleteDumpFile(DumpName().c_str());
    }
    PrintLog(1, "JpegEncodeThread: Get Image Packet size=%d", static_cast<int>(h.dwSize));
    PrintLog(1, "JpegEncodeThread: Effective size=%d", static_cast<int>(h.dwEffectiveSize));
    PrintLog(1, "JpegEncodeThread: Is Last Image Packet=%d", static_cast<int>(h.blLastImage));
    // A packet larger than the encode buffer is fed in pieces of whole lines, so nothing of the
    // page is lost to the buffer's size.
    const uint32_t bytesPerLine = app_.dwBytesPerLine;
    const uint64_t pieceLines = bytesPerLine != 0 ? capacity_ / bytesPerLine : 0;
    if (pieceLines == 0) {
      if (!side.in->Read(h.dwSize, nullptr)) return false;
      return WriteStatus(side, h, QX_UNKNOWN_ERROR) && PassCodes(side, h);
    }
    uint32_t left = h.dwSize;
    while (left >= bytesPerLine && !failed_) {
      const uint32_t take = static_cast<uint32_t>(std::min<uint64_t>(left / bytesPerLine, pieceLines) * bytesPerLine);
      if (!side.in->Read(take, buffer_)) return false;
      left -= take;
      if (!FeedLines(side, h, take)) return false;
    }
    // A cut last line, or what a failure left, is not image data to feed.
    if (left != 0 && !side.in->Read(left, nullptr)) return false;
    return PassCodes(side, h);
  }

  // Feeds `bytes` of whole lines from the encode buffer to the side's assembly. False only when a
  // pipe failed.
  bool FeedLines(EncodeSide& side, const PacketHeader& h, uint32_t bytes) {
    if (DebugLevel() > 2) AppendDumpFile(DumpName().c_str(), buffer_, bytes);
    uint64_t lines = bytes / app_.dwBytesPerLine;
    // The scanner encodes whole rows of 16 lines, and a short page is padded to the working
    // length: the stream holds the application's lines and no more.
    if (app_.dwLineNum != kUnknownLineNum) {
      lines = std::min<uint64_t>(lines, app_.dwLineNum - std::min<uint64_t>(fedLines_, app_.dwLineNum));
    }
    ni_.InImage.Line = static_cast<uint32_t>(lines);
    PrintLog(1, "JpegEncodeThread: encode lines = %d", static_cast<int>(ni_.InImage.Line));
    if (lines == 0) return true;
    int32_t status = 0;
    const int32_t msg = lib_.crop(buffer_, nullptr, &ni_, nullptr, &status, bytes, nullptr);
    fedLines_ += lines;
    if (msg == 0) return true;
    PrintLog(1, "JpegEncodeThread: lVimlaRet error=%d , lVimlaStatus = %d", static_cast<int>(msg),
             static_cast<int>(status));
    return WriteStatus(side, h, QX_UNKNOWN_ERROR);
  }

  // The page's stream in packets of at most a transfer block.
  bool WriteStream(EncodeSide& side, const uint8_t* stream, uint32_t size) {
    for (uint32_t done = 0; done < size;) {
      const uint32_t n = std::min(size - done, block_);
      PacketHeader d = MakePacketHeader(kPacketData);
      d.bADFStatus = 1;
      d.dwSize = d.dwEffectiveSize = n;
      if (!side.out->Write(kPacketHeaderSize, &d) || !side.out->Write(n, stream + done)) return false;
      done += n;
    }
    return true;
  }

  bool OnPageInfo(EncodeSide& side, PacketHeader& h) {
    bool read = false;
    if (h.dwSize != 0 && !ReadPayload(side, h, &read)) return false;
    if (h.dwSize != 0 && !read) return true;
    uint32_t streamSize = 0;
    bool encoded = false;
    // A page without lines (a blank page, a page the scanner ended at once) has nothing to drain.
    if (!failed_ && !cancelled_ && fedLines_ != 0) {
      uint8_t* stream = nullptr;
      int32_t status = 0, stripHeight = 0;
      const int32_t msg = lib_.crop(nullptr, &stream, &ni_, &streamSize, &status, 0, &stripHeight);
      // More strips would follow: the pipeline takes only a page that fits one stream.
      if (msg != 0 || status == kStatusMoreStrips || stream == nullptr) {
        PrintLog(1, "JpegEncodeThread: lVimlaRet error=%d , lVimlaStatus = %d", static_cast<int>(msg),
                 static_cast<int>(status));
        h.lStatusLong = QX_UNKNOWN_ERROR;
        failed_ = true;
      } else {
        PrintLog(1, "JpegEncodeThread: encode result , lDesJpegHeight = %d", static_cast<int>(stripHeight));
        if (!WriteStream(side, stream, streamSize)) {
          lib_.freeMemory(stream);
          return false;
        }
        encoded = true;
      }
      lib_.freeMemory(stream);
    }
    if (encoded && h.dwSize >= kPageInfoSize) {
      PageInfo info{};
      std::memcpy(&info, buffer_, sizeof info);
      info.imageBytes = streamSize;
      std::memcpy(buffer_, &info, sizeof info);
    }
    if (!side.out->Write(kPacketHeaderSize, &h)) return false;
    return h.dwSize == 0 || side.out->Write(h.dwSize, buffer_);
  }

  DeviceContext* ctx_;
  const JpegLibraryCalls& lib_;
  ScanParameter app_;
  uint32_t block_;
  bool twoSided_;
  EncodeSide front_, rear_;
  std::string serial_;
  Ni ni_{};
  uint32_t pages_ = 0;
  uint64_t fedLines_ = 0;  // lines of the current page given to the assembly
  bool pageStarted_ = false;
  bool cancelled_ = false;
};

}  // namespace

uint32_t JpegEncodeThread(void* context) {
  auto* ctx = static_cast<DeviceContext*>(context);
  RegisterLogThread(CurrentThreadId());
  JpegPageEncoder(ctx).Run();
  UnregisterLogThread(CurrentThreadId());
  EndWorkerThread();
  return 0;
}

}  // namespace qx
