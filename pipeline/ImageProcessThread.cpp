// The image-process thread and its four variants: one side, two sides in step, two sides that
// come as alternate pages from the JPEG decoder, and the normal/infrared/ultraviolet pages of an
// infrared job.
#include "pipeline/ImageProcessThread.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/CancelFlag.h"
#include "core/DeviceContext.h"
#include "core/Log.h"
#include "device/CScanner.h"
#include "device/CapabilitySet.h"
#include "pipeline/JobBuffers.h"
#include "pipeline/Packet.h"
#include "pipeline/Pipe.h"
#include "pipeline/StageChain.h"
#include "platform/Thread.h"
#include "qxdrv.h"

namespace qx {

// Moves a job's packets from its input pipes through the stage chains to its output pipes, until
// the end packet that finishes the job or a pipe failure. Run picks one of four loops by the
// context's flags; each reads a header, forwards packets without image bytes and sends the others
// through a chain. The bytes produced are summed per page and written into the page info, which
// must therefore come after the page's data. After a failure or a noticed cancel, image bytes are
// still read but dropped, while other packets pass on.
uint32_t ProcessedFormatBits(uint32_t mode, uint8_t bits, uint32_t kept) {
  switch (mode) {
    case 0:
    case 3: return 0x1;
    case 1: return 0x2;
    // A depth outside the list keeps the incoming bits: mode 2 with 8 bits gives 0x10, but with 12
    // bits it returns `kept`.
    case 2: return bits == 4 ? 0x8 : bits == 8 ? 0x10 : bits == 16 ? 0x20 : kept;
    case 4:
      return bits == 8 ? 0x40 : bits == 24 ? 0x80 : bits == 32 ? 0x100 : bits == 48 ? 0x200 : kept;
    case 5: return 0x4;
    case 6: return 0x400;
    case 7: return 0x800;
    default: return 0;
  }
}

namespace {

// Compares the whole mode word, high bits included, whereas RewritePageInfo masks them off. When
// true, ProcessNormalIrUv starts with an infrared page and expects no normal ones.
bool InfraredOnly(const DeviceContext* ctx) {
  const uint32_t mode = ctx->job.ReadApParameter.dwScanMode;
  return ctx->scanner != nullptr && ctx->scanner->HasCapability(kCapInfraredUltraviolet) &&
         (mode == 6 || mode == 0x8000007 || mode == 0x9000006);
}

// One pipe pair and its chain, with the bytes the chain produced for the current page.
struct Side {
  Pipe* in = nullptr;
  Pipe* out = nullptr;
  StageChain* chain = nullptr;
  // Grows with the output of each data packet and is read and zeroed by RewritePageInfo.
  uint64_t pageBytes = 0;
  const char* dumpTag = "";  // "", "Front" or "Rear": the dump file names
};

// A data packet's payload: in place in its input pipe when it lies there in one piece (held
// until released, which takes it from the pipe), else copied into the processing buffer.
class Payload {
 public:
  Payload() = default;
  Payload(const Payload&) = delete;
  Payload& operator=(const Payload&) = delete;
  ~Payload() { Release(); }
  void Hold(Pipe* pipe, const uint8_t* bytes, uint32_t size) {
    pipe_ = pipe;
    bytes_ = bytes;
    size_ = size;
  }
  // Leaves pipe_ null, so Release has nothing to give back for bytes in the processing buffer.
  void Copied(const uint8_t* bytes) { bytes_ = bytes; }
  // May be called early and again by the destructor: the cleared pipe_ makes the second call do
  // nothing, so the bytes are taken from the pipe once. In-place bytes must not be read
  // afterwards.
  void Release() {
    if (pipe_ != nullptr) pipe_->ReleaseView(size_);
    pipe_ = nullptr;
  }
  const uint8_t* bytes() const { return bytes_; }

 private:
  Pipe* pipe_ = nullptr;
  const uint8_t* bytes_ = nullptr;
  uint32_t size_ = 0;
};

class ImageProcessor {
 public:
  explicit ImageProcessor(DeviceContext* ctx)
      : ctx_(ctx),
        app_(ctx->job.ReadApParameter),
        buffer_(ctx->job.JobBuffers[kBufImagePart]),
        capacity_(8ull * ctx->job.BlockSize) {
    front_ = {ctx->job.PipeSlots[kSlotIpInFront], ctx->job.PipeSlots[kSlotIpOutFront], ctx->job.FrontChain, 0, ""};
    rear_ = {ctx->job.PipeSlots[kSlotIpInRear], ctx->job.PipeSlots[kSlotIpOutRear], ctx->job.RearChain, 0, ""};
    if (DebugLevel() > 2) serial_ = SanitizeDumpName(ctx->address.SerialNumber);
  }

  // The infrared flag is tested first, so an infrared job runs on the front pipe pair whatever
  // TwoSided says.
  void Run() {
    if (ctx_->flags.IrScan != 0) {
      ProcessNormalIrUv();
    } else if (ctx_->flags.TwoSided == 0) {
      ProcessOneSide();
    } else if (ctx_->flags.JpegDecodeForStages != 0) {
      ProcessFrontRearDecoded();
    } else {
      ProcessFrontRear();
    }
  }

 private:
  enum class Rewrite { Normal, IrUv };

  // ---- The one-sided pattern, on one pipe pair at a time.

  void ProcessOneSide() {
    Side& side = front_;
    if (side.in == nullptr || side.out == nullptr) return;
    // Starting as if a page had just ended makes the first data packet call BeginPage.
    uint32_t previous = kPacketEndOfPage;
    PacketHeader h{};
    while (side.in->Read(kPacketHeaderSize, &h)) {
      bool finished = false;
      if (!HandleOne(side, h, previous, Rewrite::Normal, &finished)) return;
      // The count moves only when the end-of-page packet directly follows the page info.
      if (h.type == kPacketEndOfPage && previous == kPacketPageInfo) MovePageCount(side);
      previous = h.type;
      if (finished) return;
    }
  }

  // One packet of the one-sided pattern. False when a pipe failed; `finished` at the job's end.
  bool HandleOne(Side& side, PacketHeader& h, uint32_t previous, Rewrite rewrite, bool* finished) {
    // A data packet of size 0 has no bytes for the chain, so its header goes on as it is.
    if (h.type != kPacketData || h.dwSize == 0) {
      PrintLog(1, "ImageProcessThread: Forward Packet (Type=%d)", static_cast<int>(h.type));
      if (!ForwardWithPayload(side, h, rewrite)) return false;
      if (h.type == kPacketEnd) {
        // The cancel flag is sampled here and not per data packet, so a cancel takes effect on the
        // data after an end packet.
        cancelled_ = CancelRequested(ctx_);
        *finished = h.blJobFinished != 0;
      }
      return true;
    }
    if (previous != kPacketData) BeginPage(side);
    PrintLog(1, "ImageProcessThread : Get Image Packet size=%d", static_cast<int>(h.dwSize));
    // The payload must still be taken from the pipe, or the next header read would land in the
    // middle of image bytes.
    if (failed_ || cancelled_) return side.in->Read(h.dwSize, nullptr);
    Payload in;
    // An oversized payload also gives false, but by then it has been skipped and a status written,
    // so the loop goes on unless a pipe failed.
    if (!TakePayload(side, h, &in)) return !pipeFailed_;
    const uint8_t* output = nullptr;
    uint32_t outputSize = 0;
    if (!RunChain(side, in.bytes(), h.dwSize, &output, &outputSize)) {
      in.Release();
      return WriteChainFailure(side, h);
    }
    // The chain's output lies in its own buffers: the input can go before the output is written.
    if (output != in.bytes()) in.Release();
    h.dwSize = outputSize;
    // Without a chain the output is the input itself, so the view stays held through this write
    // and is released by the destructor. A chain that yields no bytes still gets its header sent,
    // with dwSize 0.
    if (!side.out->WriteGather(kPacketHeaderSize, &h, outputSize, output)) return false;
    side.pageBytes += outputSize;
    return true;
  }

  // The payload in place when the input pipe holds it in one piece, else read into the
  // processing buffer (ReadPayload's rules). False as ReadPayload.
  bool TakePayload(Side& side, const PacketHeader& h, Payload* payload) {
    if (buffer_ != nullptr && h.dwSize <= capacity_ && !side.in->IsDiskMode()) {
      const uint8_t* bytes = nullptr;
      uint32_t length = 0;
      if (side.in->ReadView(h.dwSize, &bytes, &length)) {
        if (length == h.dwSize) {
          payload->Hold(side.in, bytes, length);
          return true;
        }
        // Releasing 0 bytes ends the view but takes nothing, so ReadPayload below reads the same
        // payload from its first byte.
        side.in->ReleaseView(0);  // across a block end: copied instead
      }
    }
    if (!ReadPayload(side, h)) return false;
    payload->Copied(buffer_);
    return true;
  }

  // A packet without image data, with its payload; page information is rewritten first.
  bool ForwardWithPayload(Side& side, const PacketHeader& h, Rewrite rewrite) {
    // When the payload does not fit, the packet itself is dropped, as ReadPayload has already sent
    // a status in its place; true keeps the loop running.
    if (h.dwSize != 0 && !ReadPayload(side, h)) return !pipeFailed_;
    if (h.type == kPacketPageInfo && h.dwSize != 0) RewritePageInfo(side, h.dwSize, rewrite);
    return side.out->WriteGather(kPacketHeaderSize, &h, h.dwSize, buffer_);
  }

  // Reads a payload into the processing buffer. A payload that does not fit is skipped and the
  // page gets a status instead (false, with the pipes still good).
  bool ReadPayload(Side& side, const PacketHeader& h) {
    if (buffer_ != nullptr && h.dwSize <= capacity_) {
      if (side.in->Read(h.dwSize, buffer_)) return true;
      pipeFailed_ = true;
      return false;
    }
    PrintLog(1, "ImageProcessThread : packet of %u bytes does not fit the buffer", h.dwSize);
    if (!side.in->Read(h.dwSize, nullptr)) {
      pipeFailed_ = true;
      return false;
    }
    PacketHeader s = h;
    s.type = kPacketData;
    // The status keeps the other header fields of the skipped packet, but zero sizes tell the
    // reader that no payload follows.
    s.dwSize = s.dwEffectiveSize = 0;
    s.lStatusLong = QX_UNKNOWN_ERROR;
    failed_ = true;
    if (!Out(side).Write(kPacketHeaderSize, &s)) pipeFailed_ = true;
    return false;
  }

  // Status packets of two-sided jobs go to the front output.
  Pipe& Out(Side& side) { return &side == &rear_ && inStep_ ? *front_.out : *side.out; }

  // With no chain the output aliases the input, so callers compare the two pointers before they
  // release the input.
  bool RunChain(Side& side, const uint8_t* input, uint32_t size, const uint8_t** output,
                uint32_t* outputSize) {
    if (side.chain == nullptr) {
      *output = input;
      *outputSize = size;
      return true;
    }
    PrintLog(1, "ImageProcessThread : Process start");
    const bool ok = StageChainRun(side.chain, input, size, output, outputSize);
    PrintLog(1, "ImageProcessThread : Process end");
    if (ok) DumpStages(side);
    return ok;
  }

  // Sends the chain's own status, or QX_UNKNOWN_ERROR when it left 0. Setting failed_ stops
  // further chain runs, so later blocks do not each report a failure. The caller must already have
  // taken the failed payload from the pipe.
  bool WriteChainFailure(Side& side, const PacketHeader& from) {
    PacketHeader s = from;
    s.type = kPacketData;
    s.dwSize = 0;
    s.lStatusLong = side.chain != nullptr && side.chain->status != 0 ? side.chain->status
                                                                      : QX_UNKNOWN_ERROR;
    PrintLog(1, "ImageProcessThread : Process fail, status = %d", static_cast<int>(s.lStatusLong));
    failed_ = true;
    return Out(side).Write(kPacketHeaderSize, &s);
  }

  void RewritePageInfo(Side& side, uint32_t payloadSize, Rewrite rewrite) {
    PageInfo info{};
    // A payload too short to hold a PageInfo is forwarded unchanged.
    if (payloadSize < kPageInfoSize) return;
    std::memcpy(&info, buffer_, sizeof info);
    const uint64_t bytes = side.pageBytes;
    info.pixelsPerLine = app_.dwPixelNum;
    info.imageBytes = static_cast<uint32_t>(std::min<uint64_t>(bytes, UINT32_MAX));
    if (rewrite == Rewrite::Normal) {
      info.bytesPerLine = app_.dwBytesPerLine;
      // Uses the 64-bit total, not the capped imageBytes, and drops a partial line: 10,100 bytes
      // at 1,000 per line give 10 lines. A line size of 0 gives 0 lines.
      info.lines = app_.dwBytesPerLine != 0 ? static_cast<uint32_t>(bytes / app_.dwBytesPerLine) : 0;
      info.formatBits =
          ProcessedFormatBits(app_.dwScanMode & 0x00FFFFFFu, app_.byBitsPerPixel, info.formatBits);
    } else {
      // Infrared and ultraviolet pages have one byte per pixel.
      const bool eightToFifteen = app_.byBitsPerPixel >= 8 && app_.byBitsPerPixel <= 15;
      // Outside 8 to 15 bits the job's line size is taken as three bytes per pixel: at 24 bits,
      // 7,650 bytes per line become 2,550.
      info.bytesPerLine = eightToFifteen ? app_.dwBytesPerLine : app_.dwBytesPerLine / 3;
      info.lines = app_.dwPixelNum != 0 ? static_cast<uint32_t>(bytes / app_.dwPixelNum) : 0;
      info.formatBits = 0x400;
    }
    std::memcpy(buffer_, &info, sizeof info);
    side.pageBytes = 0;
  }

  void MovePageCount(Side& side) {
    side.in->DecreasePageCount();
    side.out->IncreasePageCount();
    page_ += 1;
  }

  // Resets the chain so that nothing of the previous page carries over. Old dump files of this
  // page number are deleted because DumpStages appends to them block by block.
  void BeginPage(Side& side) {
    if (side.chain != nullptr) StageChainReset(side.chain);
    if (DebugLevel() <= 2 || side.chain == nullptr) return;
    for (uint32_t i = 0; i < side.chain->stageCount; ++i) DeleteDumpFile(DumpName(side, i).c_str());
  }

  // Stage 0 of page 3 on the side tagged Front ends in "-IPRawFront00-003.raw".
  std::string DumpName(const Side& side, uint32_t stage) const {
    char name[160];
    std::snprintf(name, sizeof name, "%s-IPRaw%s%02d-%03d.raw", serial_.c_str(), side.dumpTag,
                  static_cast<int>(stage), static_cast<int>(page_));
    return name;
  }

  void DumpStages(const Side& side) {
    if (DebugLevel() <= 2 || side.chain == nullptr) return;
    for (uint32_t i = 0; i < side.chain->stageCount; ++i) {
      uint32_t size = 0;
      const uint8_t* data = nullptr;
      if (StageChainOutput(side.chain, i, &size, &data)) AppendDumpFile(DumpName(side, i).c_str(), data, size);
    }
  }

  // ---- Two sides in step: the rear pipes carry bare bytes beside the front packets.

  void ProcessFrontRear() {
    // Makes Out send rear status packets to the front pipe, since the rear pipe carries no headers
    // and would pass them off as image bytes.
    inStep_ = true;
    front_.dumpTag = "Front";
    rear_.dumpTag = "Rear";
    if (front_.in == nullptr || front_.out == nullptr || rear_.in == nullptr || rear_.out == nullptr) return;
    uint32_t previous = kPacketEndOfPage;
    PacketHeader h{};
    while (front_.in->Read(kPacketHeaderSize, &h)) {
      if (h.type != kPacketData || h.dwSize == 0) {
        PrintLog(1, "ImageProcessThread: Forward Packet (Type=%d)", static_cast<int>(h.type));
        if (h.type == kPacketPageInfo) rear_.pageBytes = 0;  // the front total describes the page
        if (!ForwardWithPayload(front_, h, Rewrite::Normal)) return;
        if (h.type == kPacketEndOfPage) {
          // Clears both totals even if the page had no page info, so the next page's padding
          // starts from equal counts.
          ResetBoth();
          MovePageCount(front_);
        }
        previous = h.type;
        if (h.type == kPacketEnd) {
          cancelled_ = CancelRequested(ctx_);
          if (h.blJobFinished != 0) return;
        }
        continue;
      }
      if (previous != kPacketData) {
        BeginPage(front_);
        BeginPage(rear_);
      }
      previous = kPacketData;
      PrintLog(1, "ImageProcessThread : Get Image Packet size=%d", static_cast<int>(h.dwSize));
      if (!StepBothSides(h)) return;
    }
  }

  // One data packet of both sides: the rear bytes first, then the front packet.
  bool StepBothSides(PacketHeader& h) {
    const uint32_t size = h.dwSize;
    if (failed_ || cancelled_) {
      return rear_.in->Read(size, nullptr) && front_.in->Read(size, nullptr);
    }
    const uint8_t* output = nullptr;
    uint32_t outputSize = 0;
    {
      Payload rearIn;
      if (!TakePayload(rear_, h, &rearIn)) {
        // The rear bytes are already skipped and the status sent; the matching front bytes have to
        // go too.
        return !pipeFailed_ && front_.in->Read(size, nullptr);
      }
      if (!RunChain(rear_, rearIn.bytes(), size, &output, &outputSize)) {
        rearIn.Release();
        // The front bytes of this block are dropped unprocessed, and the rear chain's status goes
        // out in place of the front packet.
        return front_.in->Read(size, nullptr) && WriteChainFailure(rear_, h);
      }
      if (output != rearIn.bytes()) rearIn.Release();
      // Must come before the front payload is taken: without a chain, this output may lie in the
      // shared buffer, which the front bytes would overwrite.
      if (outputSize != 0 && !rear_.out->Write(outputSize, output)) return false;
      rear_.pageBytes += outputSize;
    }

    Payload frontIn;
    if (!TakePayload(front_, h, &frontIn)) return !pipeFailed_;
    if (!RunChain(front_, frontIn.bytes(), size, &output, &outputSize)) {
      frontIn.Release();
      return WriteChainFailure(front_, h);
    }
    if (output != frontIn.bytes()) frontIn.Release();
    uint64_t frontTotal = front_.pageBytes + outputSize;
    // The page's last block: the shorter side is padded with zeros to the other's total.
    uint64_t frontPad = 0, rearPad = 0;
    if (h.blLastImage != 0) {
      // With totals of 9,000 front and 8,200 rear bytes, 800 zeros go to the rear pipe. Padding
      // waits for the last block because the chains may yield different amounts for the same input
      // until then.
      if (rear_.pageBytes < frontTotal) rearPad = frontTotal - rear_.pageBytes;
      if (frontTotal < rear_.pageBytes) frontPad = rear_.pageBytes - frontTotal;
    }
    if (rearPad != 0 && !WriteZeros(*rear_.out, rearPad)) return false;
    rear_.pageBytes += rearPad;
    // The header counts the front padding, though the zeros follow in separate writes: 2,000
    // output bytes and 1,000 of padding are announced as 3,000.
    h.dwSize = static_cast<uint32_t>(std::min<uint64_t>(outputSize + frontPad, UINT32_MAX));
    if (!front_.out->WriteGather(kPacketHeaderSize, &h, outputSize, output)) return false;
    if (frontPad != 0 && !WriteZeros(*front_.out, frontPad)) return false;
    front_.pageBytes = frontTotal + frontPad;
    return true;
  }

  bool WriteZeros(Pipe& pipe, uint64_t count) {
    static const uint8_t kZeros[4096] = {};
    // The lower bound of 1 keeps the loop moving if BlockSize is 0. With blocks of 4,096 or more,
    // 10,000 zeros go out as 4,096, 4,096 and 1,808.
    const uint64_t piece = std::max<uint64_t>(1, std::min<uint64_t>(ctx_->job.BlockSize, sizeof kZeros));
    while (count > 0) {
      const uint32_t n = static_cast<uint32_t>(std::min(count, piece));
      if (!pipe.Write(n, kZeros)) return false;
      count -= n;
    }
    return true;
  }

  void ResetBoth() {
    if (front_.chain != nullptr) StageChainReset(front_.chain);
    if (rear_.chain != nullptr) StageChainReset(rear_.chain);
    front_.pageBytes = rear_.pageBytes = 0;
  }

  // ---- Two sides as alternate pages of the JPEG decoder, each on its own pipe pair.

  void ProcessFrontRearDecoded() {
    const bool twoSides = ctx_->flags.TwoSided != 0;
    Side* side = &front_;
    uint32_t previous = kPacketEndOfPage;
    uint32_t pages = 0;
    PacketHeader h{};
    while (side->in != nullptr && side->out != nullptr && side->in->Read(kPacketHeaderSize, &h)) {
      bool finished = false;
      if (!HandleOne(*side, h, previous, Rewrite::Normal, &finished)) return;
      previous = h.type;
      if (h.type != kPacketEnd) continue;
      side->in->DecreasePageCount();
      side->out->IncreasePageCount();
      pages += 1;
      page_ += 1;
      // The rear page of the last sheet still follows a finished front page.
      const bool even = pages % 2 == 0;
      // If page 3 finishes the job, the loop still reads page 4 from the rear pipe. `finished` is
      // judged anew for each packet, so that page's end packet must carry blJobFinished as well.
      if (finished && (!twoSides || even)) return;
      if (twoSides) side = even ? &front_ : &rear_;
      // Makes the next side's first data packet reset its own chain.
      previous = kPacketEndOfPage;
    }
  }

  // ---- Infrared jobs: normal, infrared and ultraviolet pages in turn on one pipe pair.

  void ProcessNormalIrUv() {
    Side& side = front_;
    if (side.in == nullptr || side.out == nullptr) return;
    const bool uv = ctx_->flags.UvScan != 0;
    const bool irOnly = InfraredOnly(ctx_);
    StageChain* const normalChain = ctx_->job.FrontChain;
    // 0 is a normal page, 1 infrared, 2 ultraviolet.
    uint32_t state = irOnly ? 1 : 0;
    uint32_t previous = kPacketEnd;
    PacketHeader h{};
    while (side.in->Read(kPacketHeaderSize, &h)) {
      // Infrared and ultraviolet pages share one chain, so the reset in BeginPage is what
      // separates them.
      side.chain = state == 0 ? normalChain : ctx_->job.IrUvChain;
      PrintLog(1, "ImageProcessThread : Image state=%d", static_cast<int>(state));
      bool finished = false;
      if (h.type == kPacketData && h.dwSize != 0 && side.chain == nullptr) {
        if (!PassUnchanged(side, h)) return;
      } else if (!HandleOne(side, h, previous, state == 0 ? Rewrite::Normal : Rewrite::IrUv, &finished)) {
        return;
      }
      // The state advances only on an end packet right after an end-of-page packet; other end
      // packets leave the page kind and the counts alone.
      if (h.type == kPacketEnd && previous == kPacketEndOfPage) {
        side.in->DecreasePageCount();
        side.out->IncreasePageCount();
        state = NextIrUvState(page_, uv, irOnly);
        page_ += 1;
      }
      previous = h.type;
      if (finished) return;
    }
  }

  // `ended` is the 1-based number of the page just closed. With ultraviolet, pages 1, 2 and 3 are
  // followed by states 1, 2 and 0; without it, states 1 and 0 alternate. Infrared-only jobs
  // alternate 2 and 1 with ultraviolet, and otherwise stay at 1.
  static uint32_t NextIrUvState(uint32_t ended, bool uv, bool irOnly) {
    if (irOnly) return uv ? (ended % 2 == 1 ? 2 : 1) : 1;
    if (uv) {
      const uint32_t r = ended % 3;
      return r == 1 ? 1 : r == 2 ? 2 : 0;
    }
    return ended % 2 == 1 ? 1 : 0;
  }

  bool PassUnchanged(Side& side, const PacketHeader& h) {
    PrintLog(1, "ImageProcessThread : No need process, pass data.");
    if (failed_ || cancelled_) return side.in->Read(h.dwSize, nullptr);
    Payload in;
    if (!TakePayload(side, h, &in)) return !pipeFailed_;
    // DumpStages writes nothing without a chain, so the block is dumped here.
    if (DebugLevel() > 2) {
      char name[160];
      std::snprintf(name, sizeof name, "%s-IPRawNome-%03d.raw", serial_.c_str(), static_cast<int>(page_));
      AppendDumpFile(name, in.bytes(), h.dwSize);
    }
    // Counted like chain output, so that the page info still gets the right size.
    side.pageBytes += h.dwSize;
    return side.out->WriteGather(kPacketHeaderSize, &h, h.dwSize, in.bytes());
  }

  DeviceContext* ctx_;
  ScanParameter app_;
  uint8_t* buffer_;
  uint64_t capacity_;
  Side front_, rear_;
  std::string serial_;
  // Number of the current page, from 1; it names the dump files and drives NextIrUvState.
  uint32_t page_ = 1;
  bool inStep_ = false;
  // Never cleared: after one failure the rest of the job's image data is dropped.
  bool failed_ = false;
  bool cancelled_ = false;
  // Tells a broken pipe from an oversized payload, as ReadPayload returns false for both.
  bool pipeFailed_ = false;
};

}  // namespace

uint32_t ImageProcessThread(void* context) {
  auto* ctx = static_cast<DeviceContext*>(context);
  RegisterLogThread(CurrentThreadId());
  // The processor is a temporary, destroyed before the log thread is unregistered and the worker
  // ended. Run returns nothing: chain failures travel as status packets and the thread's result
  // stays 0.
  ImageProcessor(ctx).Run();
  UnregisterLogThread(CurrentThreadId());
  EndWorkerThread();
  return 0;
}

}  // namespace qx
