// The JPEG decoder thread: each page's JPEG is collected whole through the JFIF writer, then
// decoded strip by strip into data packets of raw lines, padded to the page's length where a
// fixed-length page came short. Two-sided jobs take their pages in turn from the front and the
// rear input.
#include "pipeline/JpegDecodeThread.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/CancelFlag.h"
#include "core/DeviceContext.h"
#include "core/Log.h"
#include "device/CScanner.h"
#include "device/CapabilitySet.h"
#include "device/InquiryData.h"
#include "pipeline/ImageLibGlue.h"
#include "pipeline/JfifStatus.h"
#include "pipeline/JobBuffers.h"
#include "pipeline/JobStart.h"
#include "pipeline/Packet.h"
#include "pipeline/PacketRelay.h"
#include "pipeline/Pipe.h"
#include "pipeline/QxJfifWriter.h"
#include "platform/Thread.h"
#include "qxdrv.h"

namespace qx {

void FillPaddingLines(uint8_t* buffer, uint32_t count, uint32_t side, const uint8_t* inquiry,
                      uint32_t scanMode) {
  if (buffer == nullptr || inquiry == nullptr || side > 2) return;
  const uint8_t* triplet = inquiry + kInqPadColours + 3 * side;
  switch (scanMode & 0x00FFFFFFu) {
    case 2: {
      const uint8_t mean = static_cast<uint8_t>((triplet[0] + triplet[1] + triplet[2]) / 3);
      std::memset(buffer, mean, count);
      break;
    }
    case 4:
      for (uint32_t i = 0; i + 3 <= count; i += 3) std::memcpy(buffer + i, triplet, 3);
      break;
    default: break;
  }
}

namespace {

// Lines the library's strip position can address.
constexpr uint32_t kMaxDecodeLines = 0xFFFF;

// The lines and line bytes of a baseline stream from its frame header, read from the segments
// before the scan (the writer put them there); false when the header holds no such frame or a
// frame of no height (the lines then come later in the stream). The library's own query copies
// the whole entropy data to learn the same, which is a tenth of the page's decoding time.
bool FrameOfStream(const uint8_t* s, uint32_t size, uint32_t* lines, uint32_t* lineBytes) {
  if (s == nullptr || size < 4 || s[0] != 0xFF || s[1] != 0xD8) return false;
  for (uint32_t pos = 2; pos + 4 <= size;) {
    if (s[pos] != 0xFF) return false;
    const uint8_t marker = s[pos + 1];
    if (marker == 0xFF) {  // a fill byte
      pos += 1;
      continue;
    }
    if (marker == 0xDA || marker == 0xD9) return false;  // the scan came first
    const uint32_t length = (static_cast<uint32_t>(s[pos + 2]) << 8) | s[pos + 3];
    if (length < 2 || size - pos - 2 < length) return false;
    if (marker == 0xC0) {
      if (length < 8) return false;
      const uint8_t* f = s + pos + 4;
      const uint32_t height = (static_cast<uint32_t>(f[1]) << 8) | f[2];
      const uint32_t width = (static_cast<uint32_t>(f[3]) << 8) | f[4];
      const uint32_t components = f[5];
      if (f[0] != 8 || height == 0 || width == 0 || (components != 1 && components != 3)) return false;
      *lines = height;
      *lineBytes = width * components;
      return true;
    }
    pos += 2 + length;
  }
  return false;
}

using DecodeSide = RelaySide;

class JpegPageDecoder : private PacketRelay {
 public:
  explicit JpegPageDecoder(DeviceContext* ctx)
      : PacketRelay("JpegDecodeThread", ctx->job.JobBuffers[kBufJpegDecode],
                    ctx->job.JpegDecodeBufferSize != 0 ? ctx->job.JpegDecodeBufferSize : ctx->job.BlockSize),
        ctx_(ctx),
        lib_(JpegCallsOf(ctx)),
        readBlock_(ctx->job.ReadBlockSize),
        twoSided_(ctx->flags.TwoSided != 0) {
    front_ = {ctx->job.PipeSlots[kSlotJpegDecodeInFront], ctx->job.PipeSlots[kSlotJpegDecodeOutFront]};
    rear_ = {ctx->job.PipeSlots[kSlotJpegDecodeInRear], ctx->job.PipeSlots[kSlotJpegDecodeOutRear]};
    if (ctx->scanner != nullptr) {
      work_ = ctx->scanner->GetWorkingParameter();
      std::memcpy(inquiry_, ctx->scanner->Inquiry().Bytes(), sizeof inquiry_);
      cap64_ = ctx->scanner->HasCapability(kCapReencodeJpeg);
    }
    if (DebugLevel() > 2) serial_ = SanitizeDumpName(ctx->address.SerialNumber);
    ResetPage();
  }
  ~JpegPageDecoder() { ReleasePage(); }

  void Run() {
    if (buffer_ == nullptr) return;
    DecodeSide* side = &front_;
    PacketHeader h{};
    while (side->in != nullptr && side->out != nullptr && side->in->Read(kPacketHeaderSize, &h)) {
      bool ok = true;
      switch (h.type) {
        case kPacketData: ok = OnData(*side, h); break;
        case kPacketPageInfo: ok = OnPageInfo(*side, h); break;
        case kPacketEndOfPage: ok = OnEndOfPage(*side, h); break;
        case kPacketEndOfSide: {
          // A side that an end of file ends (the front of a sheet whose sides come in one
          // stream) ends its image as an end of page does: its stream is decoded here, before
          // the end of file goes on, or the side would reach the application empty.
          ok = OnEndOfPage(*side, h);
          const bool started = pageStarted_;
          ResetPage();
          pageStarted_ = started;
          break;
        }
        case kPacketEnd: {
          ok = Forward(*side, h);
          if (CancelRequested(ctx_)) cancelled_ = true;
          ReleasePage();
          ResetPage();
          side->in->DecreasePageCount();
          side->out->IncreasePageCount();
          pages_ += 1;
          const bool even = pages_ % 2 == 0;
          // The rear page of the last sheet still follows a finished front page.
          if (!ok || (h.blJobFinished != 0 && (!twoSided_ || even))) return;
          if (twoSided_) side = even ? &front_ : &rear_;
          continue;
        }
        default: ok = Forward(*side, h); break;
      }
      if (!ok) return;
    }
  }

 private:
  uint32_t PageNumber() const { return pages_ + 1; }

  void ResetPage() {
    std::memset(&writer_, 0, sizeof writer_);
    writer_.width = static_cast<int32_t>(std::min<uint32_t>(uint32_t{work_.dwPixelNum}, INT32_MAX));
    // A page of unknown length has no height until the stream or its page information gives one.
    writer_.height = work_.dwLineNum == kUnknownLineNum
                         ? 0
                         : static_cast<int32_t>(std::min<uint32_t>(uint32_t{work_.dwLineNum}, kMaxDecodeLines));
    std::memset(&ni_, 0, sizeof ni_);
    keptPayload_.clear();
    haveInfo_ = false;
    pageStarted_ = false;
  }

  // The writer's memory and the library's decoder context go back at every page end, whatever
  // ended the page, so that no image id outlives its page.
  void ReleasePage() {
    JfifFree(&writer_);
    if (ni_.Jpeg.ImageId != 0) {
      uint32_t size = 0;
      int32_t status = 0;
      lib_.decoder(nullptr, nullptr, &ni_, &size, &status);
    }
  }

  std::string DumpName() const {
    char name[160];
    std::snprintf(name, sizeof name, "%s-JpegDecodeSrc%03d.jpg", serial_.c_str(), static_cast<int>(PageNumber()));
    return name;
  }






  bool OnData(DecodeSide& side, const PacketHeader& h) {
    if (h.dwSize == 0) return side.out->Write(kPacketHeaderSize, &h);  // a status packet
    if (failed_ || cancelled_) return side.in->Read(h.dwSize, nullptr) && PassCodes(side, h);
    if (!pageStarted_) {
      pageStarted_ = true;
      if (twoSided_) ni_.InImage.ScanType = PageNumber() % 2 == 1 ? 1 : 3;
      if (DebugLevel() > 2) DeleteDumpFile(DumpName().c_str());
    }
    PrintLog(1, "JpegDecodeThread: Get Image Packet size=%d", static_cast<int>(h.dwSize));
    PrintLog(1, "JpegDecodeThread: Effective size=%d", static_cast<int>(h.dwEffectiveSize));
    PrintLog(1, "JpegDecodeThread: Is Last Image Packet=%d", static_cast<int>(h.blLastImage));
    bool read = false;
    if (!ReadPayload(side, h, &read)) return false;
    if (!read) return PassCodes(side, h);
    const uint32_t effective = h.dwEffectiveSize < h.dwSize ? h.dwEffectiveSize : h.dwSize;
    const int32_t result = JfifWrite(&writer_, buffer_, static_cast<int32_t>(effective), 0);
    if (result != 1) {
      PrintLog(1, "JpegDecodeThread: QXJFIF error=%d", static_cast<int>(result));
      const int32_t status = MapJfifStatus(result);
      if (!WriteStatus(side, h, status != 0 ? status : QX_UNKNOWN_ERROR)) return false;
    }
    return PassCodes(side, h);
  }

  bool OnPageInfo(DecodeSide& side, const PacketHeader& h) {
    bool read = false;
    if (h.dwSize != 0 && !ReadPayload(side, h, &read)) return false;
    if (h.dwSize != 0 && !read) return true;
    keptHeader_ = h;
    keptPayload_.assign(buffer_, buffer_ + h.dwSize);
    haveInfo_ = true;
    if (failed_ || h.dwSize < kPageInfoSize) return true;
    std::memcpy(&info_, keptPayload_.data(), sizeof info_);
    linesToDecode_ = info_.lines;
    writer_.bitsPerPixel = work_.byBitsPerPixel;
    writer_.width = static_cast<int32_t>(std::min<uint32_t>(uint32_t{info_.pixelsPerLine}, INT32_MAX));
    writer_.height = static_cast<int32_t>(std::min<uint32_t>(uint32_t{info_.lines}, INT32_MAX));
    writer_.xDensity = work_.wXRes;
    writer_.yDensity = work_.wYRes;
    writer_.samplingCode = std::max(JpegSamplingFor(work_.dwScanMode), 0);
    writer_.luminanceTable = info_.luminanceTable;
    writer_.chrominanceTable = info_.chrominanceTable;
    return true;
  }

  bool OnEndOfPage(DecodeSide& side, PacketHeader& h) {
    if (!failed_ && !cancelled_ && haveInfo_ && writer_.allocation != nullptr) {
      const int32_t result = JfifWrite(&writer_, nullptr, 0, 1);
      if (result != 1) {
        PrintLog(1, "JpegDecodeThread: QXJFIF error=%d", static_cast<int>(result));
        const int32_t status = MapJfifStatus(result);
        h.lStatusLong = status != 0 ? status : QX_UNKNOWN_ERROR;
        failed_ = true;
      } else {
        if (DebugLevel() > 2) {
          AppendDumpFile(DumpName().c_str(), writer_.output, static_cast<uint32_t>(std::max(writer_.used, 0)));
        }
        if (!DecodePage(side)) return false;
      }
    }
    ReleasePage();
    PrintLog(1, "JpegDecodeThread: End decode <<<-------");
    if (!failed_ && haveInfo_) {
      if (!side.out->Write(kPacketHeaderSize, &keptHeader_)) return false;
      if (!keptPayload_.empty() && !side.out->Write(static_cast<uint32_t>(keptPayload_.size()), keptPayload_.data())) {
        return false;
      }
    }
    haveInfo_ = false;
    return side.out->Write(kPacketHeaderSize, &h);
  }

  // The side whose background colour pads the page.
  uint32_t PaddingSide() {
    if (twoSided_) return PageNumber() % 2 == 1 ? 0 : 1;
    switch (work_.wScanMethod) {
      case 0: lastSide_ = 2; break;
      case 1: lastSide_ = 0; break;
      case 5: lastSide_ = 1; break;
      default: break;
    }
    return lastSide_;
  }

  // A decoding failure: one status packet, and the page information stays behind.
  bool FailDecode(DecodeSide& side, int32_t msg, int32_t status) {
    PrintLog(1, "JpegDecodeThread: lVimlaRet error=%d , lVimlaStatus = %d", static_cast<int>(msg),
             static_cast<int>(status));
    return WriteStatus(side, MakePacketHeader(kPacketData), QX_UNKNOWN_ERROR);
  }

  bool WriteLines(DecodeSide& side, const uint8_t* data, uint64_t bytes) {
    PacketHeader d = MakePacketHeader(kPacketData);
    d.bADFStatus = 1;
    d.dwSize = d.dwEffectiveSize = static_cast<uint32_t>(bytes);
    return side.out->Write(kPacketHeaderSize, &d) && (bytes == 0 || side.out->Write(d.dwSize, data));
  }

  // The page's lines: as many as the stream holds (a page of unknown length has no other
  // count), cut or padded to the window's length by the job's kind.
  bool PageLines(uint32_t streamLines, uint32_t* decode, uint32_t* padding) {
    uint32_t lines = linesToDecode_ != 0 && linesToDecode_ < streamLines ? linesToDecode_ : streamLines;
    *padding = 0;
    const bool fixed = (work_.wCtrlMode & 2) != 0;
    const bool known = ctx_->flags.UnknownLength == 0;
    const uint32_t lineNum = work_.dwLineNum;
    if (cap64_ && fixed && known && lineNum != lines) {
      if (lineNum > lines) {
        *padding = lineNum - lines;
      } else {
        lines = lineNum;  // a fixed-length page is never longer than the window
      }
    } else if (!fixed && known && lineNum < lines) {
      lines = lineNum;
    }
    *decode = lines;
    return static_cast<uint64_t>(lines) + *padding <= kMaxDecodeLines;
  }

  bool DecodePage(DecodeSide& side) {
    const uint8_t* stream = writer_.output;
    const uint32_t streamSize = static_cast<uint32_t>(std::max(writer_.used, 0));
    uint32_t size = streamSize;
    int32_t status = 0;
    int32_t msg = 0;
    uint32_t streamLines = 0, lineBytes = 0;
    if (!FrameOfStream(stream, streamSize, &streamLines, &lineBytes)) {
      Ni query{};
      msg = lib_.decoder(stream, nullptr, &query, &size, &status);
      lineBytes = query.InImage.BytesPerLine > 0 ? static_cast<uint32_t>(query.InImage.BytesPerLine) : 0;
      streamLines = query.InImage.Line;
      if (msg != 0 || lineBytes == 0) return FailDecode(side, msg != 0 ? msg : kMsgDamaged, status);
    }

    uint32_t decode = 0, padding = 0;
    if (!PageLines(streamLines, &decode, &padding)) return FailDecode(side, kMsgBadValue, kStatusBadValue);
    // A strip: what the read block holds, in whole rows of 16 lines, at least one row and no more
    // than the decode buffer holds.
    uint64_t strip = (readBlock_ / lineBytes) & ~15ull;
    strip = std::max<uint64_t>(strip, 16);
    strip = std::min<uint64_t>(strip, (capacity_ / lineBytes) & ~15ull);
    strip = std::min<uint64_t>(strip, kMaxDecodeLines & ~15u);
    if (strip < 16) return FailDecode(side, kMsgBadValue, kStatusBadValue);
    PrintLog(1, "JpegDecodeThread: Need do padding lines = %d", static_cast<int>(padding));
    PrintLog(1, "JpegDecodeThread: Start decode ------->>> Jpeg Decode Lines = %d", static_cast<int>(strip));

    const uint32_t total = decode + padding;
    const uint32_t padSide = PaddingSide();
    ni_.Jpeg.PosY = 0;
    ni_.Jpeg.JPEGDecodeLines = static_cast<uint16_t>(strip);
    uint32_t written = 0, decoded = 0, number = 1;
    while (written < total) {
      if (decoded < decode) {
        const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(decode - decoded, strip));
        PrintLog(1, "JpegDecodeThread: ... decoding %d", static_cast<int>(number));
        uint8_t* out = nullptr;
        size = streamSize;
        msg = lib_.decoder(stream, &out, &ni_, &size, &status);
        if (msg != 0) return FailDecode(side, msg, status);
        if (status != 0) PrintLog(1, "JpegDecodeThread: Warning!! has vimla status = %d", static_cast<int>(status));
        ni_.Jpeg.PosY = static_cast<uint16_t>(ni_.Jpeg.PosY + n);
        decoded += n;
        const uint64_t bytes = static_cast<uint64_t>(n) * lineBytes;
        bool ok = true;
        if (decoded == decode && padding != 0 && n < strip) {
          // The first padding lines complete the last strip.
          const uint32_t fill = static_cast<uint32_t>(std::min<uint64_t>(padding, strip - n));
          std::memcpy(buffer_, out, bytes);
          FillPaddingLines(buffer_ + bytes, fill * lineBytes, padSide, inquiry_, work_.dwScanMode);
          ok = WriteLines(side, buffer_, bytes + static_cast<uint64_t>(fill) * lineBytes);
          padding -= fill;
          written += n + fill;
        } else {
          ok = WriteLines(side, out, bytes);
          written += n;
        }
        lib_.freeMemory(out);
        if (!ok) return false;
      } else {
        const uint32_t m = static_cast<uint32_t>(std::min<uint64_t>(padding, strip));
        FillPaddingLines(buffer_, m * lineBytes, padSide, inquiry_, work_.dwScanMode);
        if (!WriteLines(side, buffer_, static_cast<uint64_t>(m) * lineBytes)) return false;
        padding -= m;
        written += m;
      }
      number += 1;
    }
    // The page information describes the lines handed on.
    info_.lines = total;
    info_.bytesPerLine = lineBytes;
    info_.imageBytes = static_cast<uint32_t>(std::min<uint64_t>(static_cast<uint64_t>(total) * lineBytes, UINT32_MAX));
    if (keptPayload_.size() >= kPageInfoSize) std::memcpy(keptPayload_.data(), &info_, sizeof info_);
    return true;
  }

  DeviceContext* ctx_;
  const JpegLibraryCalls& lib_;
  uint32_t readBlock_;
  bool twoSided_;
  bool cap64_ = false;
  ScanParameter work_{};
  uint8_t inquiry_[kInquiryKeptLength] = {};
  DecodeSide front_, rear_;
  std::string serial_;
  JfifWriter writer_{};
  Ni ni_{};
  PacketHeader keptHeader_{};
  std::vector<uint8_t> keptPayload_;
  PageInfo info_{};
  uint32_t linesToDecode_ = 0;
  uint32_t pages_ = 0;
  uint32_t lastSide_ = 0;
  bool haveInfo_ = false;
  bool pageStarted_ = false;
  bool cancelled_ = false;
};

}  // namespace

uint32_t JpegDecodeThread(void* context) {
  auto* ctx = static_cast<DeviceContext*>(context);
  RegisterLogThread(CurrentThreadId());
  {
    JpegPageDecoder decoder(ctx);
    decoder.Run();
  }
  UnregisterLogThread(CurrentThreadId());
  EndWorkerThread();
  return 0;
}

}  // namespace qx
