// The infrared splitter.
#include "pipeline/DeIRThread.h"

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
#include "platform/Thread.h"
#include "qxdrv.h"

namespace qx {

// Turns one input stream of combined sheets into two pages on one output pipe, the normal page and
// behind it the infrared page. SplitInfraredLines separates the planes of each line, and the class
// DeIR runs the packet loop around it. Normal packets go out as they arrive, while infrared
// packets wait in a pipe of their own until the sheet's end packet, when ReplayInfrared copies
// them to the output. In some modes the normal page is left out, and with ultraviolet scanning on,
// split sheets alternate with sheets passed through whole. DeIRThread is the entry that runs all
// this on one thread.
void SplitInfraredLines(const uint8_t* in, uint32_t lines, uint32_t width, uint32_t k, uint8_t* normal,
                        uint8_t* infrared) {
  // A line holds the infrared plane first, then k normal planes of width bytes each. k must be 1
  // or 3, since the branch for values other than 1 reads three planes.
  const size_t lineBytes = static_cast<size_t>(k + 1) * width;
  for (uint32_t y = 0; y < lines; ++y) {
    const uint8_t* line = in + y * lineBytes;
    std::memcpy(infrared + static_cast<size_t>(y) * width, line, width);
    uint8_t* out = normal + static_cast<size_t>(y) * k * width;
    if (k == 1) {
      std::memcpy(out, line + width, width);
      continue;
    }
    const uint8_t* p1 = line + width;
    const uint8_t* p2 = p1 + width;
    const uint8_t* p3 = p2 + width;
    // Planes become pixels: with a width of 2, the planes a0 a1, b0 b1 and c0 c1 are written as a0
    // b0 c0 a1 b1 c1.
    for (uint32_t j = 0; j < width; ++j) {
      out[3 * j] = p1[j];
      out[3 * j + 1] = p2[j];
      out[3 * j + 2] = p3[j];
    }
  }
}

namespace {

// Uses the job's pipes and buffers without owning them. A handler returns false to end the packet
// loop and true to go on, even when a packet had to be skipped.
class DeIR {
 public:
  explicit DeIR(DeviceContext* ctx)
      : ctx_(ctx),
        in_(ctx->job.PipeSlots[kSlotIoFront]),
        normal_(ctx->job.PipeSlots[kSlotDeIrNormal]),
        infrared_(ctx->job.PipeSlots[kSlotDeIrInfrared]),
        ultraviolet_(ctx->job.PipeSlots[kSlotDeIrUltraviolet]),
        work_(ctx->job.JobBuffers[kBufRearIoPart]),
        workCapacity_(4ull * ctx->job.BlockSize),
        input_(ctx->job.JobBuffers[kBufInfraredPart0]),
        normalImage_(ctx->job.JobBuffers[kBufInfraredPart1]),
        infraredImage_(ctx->job.JobBuffers[kBufInfraredPart2]),
        partCapacity_(ctx->job.BlockSize),
        withUltraviolet_(ctx->flags.UvScan != 0) {
    // Without a scanner the defaults stay, one plane and width 0, and SplitData then finds no
    // whole lines.
    if (ctx->scanner != nullptr) {
      const ScanParameter& w = ctx->scanner->GetWorkingParameter();
      k_ = w.byBitsPerPixel >= 24 ? 3 : 1;
      width_ = w.dwPixelNum;
      workingBits_ = w.byBitsPerPixel;
      workingMode_ = w.dwScanMode & 0x00FFFFFFu;
      const uint32_t appMode = ctx->scanner->GetScanParameter().dwScanMode;
      // In these modes the normal page is not sent, and the normal output carries the infrared
      // page alone.
      irOnly_ = ctx->scanner->HasCapability(kCapInfraredUltraviolet) &&
                (appMode == 6 || appMode == 0x8000007 || appMode == 0x9000006);
    }
    if (DebugLevel() > 2) serial_ = SanitizeDumpName(ctx->address.SerialNumber);
  }

  void Run() {
    // The ultraviolet pipe may be missing, because its packets then go to the normal output.
    if (in_ == nullptr || normal_ == nullptr || infrared_ == nullptr) return;
    PacketHeader h{};
    while (in_->Read(kPacketHeaderSize, &h)) {
      const uint32_t type = h.type;
      bool finished = false;
      const bool ok = ultravioletMode_ ? PassUltraviolet(h, &finished) : HandleNormalAndInfrared(h, &finished);
      if (!ok) return;
      // A sheet counts when its end packet directly follows an end-of-page packet; the page counts
      // and the ultraviolet turn change just there. previous_ must therefore be updated after this
      // test.
      if (type == kPacketEnd && previous_ == kPacketEndOfPage) EndOfSheet();
      previous_ = type;
      if (finished) return;
    }
  }

 private:
  // ---- Normal and infrared.

  bool HandleNormalAndInfrared(PacketHeader& h, bool* finished) {
    PrintLog(1, "DeIRThread: Image = Normal + IR");
    if (h.type == kPacketData && h.dwSize != 0) return SplitData(h);
    if (h.type == kPacketPageInfo && h.dwSize != 0) return SplitPageInfo(h);
    if (h.type == kPacketEnd) return EndNormalThenReplay(h, finished);
    // Any other packet goes to both pages.
    if (h.dwSize != 0 && !ReadInto(h, work_, workCapacity_)) return !pipeFailed_;
    if (!irOnly_ && !WritePacket(*normal_, h, work_)) return false;
    return WriteInfrared(h, work_);
  }

  bool SplitData(PacketHeader& h) {
    if (previous_ != kPacketData) NextDumpSheet();
    PrintLog(1, "DeIRThread: Get Image Packet size=%d", static_cast<int>(h.dwSize));
    PrintLog(1, "DeIRThread: Effective size=%d", static_cast<int>(h.dwEffectiveSize));
    PrintLog(1, "DeIRThread: Is Last Image Packet=%d", static_cast<int>(h.blLastImage));
    // The payload still has to be taken off the pipe, or the next header would be read from the
    // middle of image data.
    if (cancelled_ || failed_) return in_->Read(h.dwSize, nullptr);
    if (!ReadInto(h, input_, partCapacity_)) return !pipeFailed_;
    // Whole lines only, and each header says exactly the bytes that follow.
    const uint64_t lineBytes = static_cast<uint64_t>(k_ + 1) * width_;
    // With k_ = 3, width_ = 1000 and 10000 bytes, lineBytes is 4000, so 2 lines are split into
    // 6000 normal and 2000 infrared bytes and the last 2000 bytes are left out. A width of 0 gives
    // no lines instead of a division by zero.
    const uint32_t lines = lineBytes != 0 ? static_cast<uint32_t>(h.dwSize / lineBytes) : 0;
    SplitInfraredLines(input_, lines, width_, k_, normalImage_, infraredImage_);
    const uint32_t effective = std::min(h.dwEffectiveSize, h.dwSize);
    const uint32_t normalBytes = lines * k_ * width_, infraredBytes = lines * width_;
    PacketHeader n = h, r = h;
    n.dwSize = normalBytes;
    // Dividing before multiplying keeps whole pixels: 6001 effective bytes with k_ = 3 give 1500 *
    // 3 = 4500 normal and 1500 infrared bytes. The cap keeps the figure within the payload that
    // follows.
    n.dwEffectiveSize = std::min(normalBytes, effective / (k_ + 1) * k_);
    r.dwSize = infraredBytes;
    r.dwEffectiveSize = std::min(infraredBytes, effective / (k_ + 1));
    Dump("Normal", normalImage_, normalBytes);
    Dump("IR", infraredImage_, infraredBytes);
    if (!irOnly_ && !WritePacket(*normal_, n, normalImage_)) return false;
    return WriteInfrared(r, infraredImage_);
  }

  bool SplitPageInfo(PacketHeader& h) {
    if (!ReadInto(h, work_, workCapacity_)) return !pipeFailed_;
    // Too short to hold a PageInfo, so the payload is passed on unchanged.
    if (h.dwSize < kPageInfoSize) {
      if (!irOnly_ && !WritePacket(*normal_, h, work_)) return false;
      return WriteInfrared(h, work_);
    }
    PageInfo info{};
    std::memcpy(&info, work_, sizeof info);
    // One normal plane beside the infrared one halves the sizes. Otherwise the shares are three
    // quarters and one quarter, so 4000 bytes per line become 3000 and 1000.
    const bool eightToFifteen = workingBits_ >= 8 && workingBits_ <= 15;
    PageInfo normal = info, infrared = info;
    if (eightToFifteen) {
      normal.imageBytes = info.imageBytes / 2;
      normal.bytesPerLine = info.bytesPerLine / 2;
      infrared.imageBytes = info.imageBytes / 2;
      infrared.bytesPerLine = info.bytesPerLine / 2;
    } else {
      normal.imageBytes = info.imageBytes / 4 * 3;
      normal.bytesPerLine = info.bytesPerLine / 4 * 3;
      infrared.imageBytes = info.imageBytes / 4;
      infrared.bytesPerLine = info.bytesPerLine / 4;
    }
    normal.formatBits = workingMode_ == 4 ? 0x80 : 0x10;
    infrared.formatBits = 0x400;
    uint8_t bytes[kPageInfoSize];
    std::memcpy(bytes, &normal, sizeof normal);
    if (!irOnly_ && !WritePacket(*normal_, h, bytes)) return false;
    std::memcpy(bytes, &infrared, sizeof infrared);
    return WriteInfrared(h, bytes);
  }

  // The end packet closes the normal page as if more paper followed; the real one closes the
  // infrared page, which then follows the normal page on the same output.
  bool EndNormalThenReplay(const PacketHeader& h, bool* finished) {
    if (h.dwSize != 0 && !ReadInto(h, work_, workCapacity_)) return !pipeFailed_;
    if (!irOnly_) {
      PacketHeader copy = h;
      copy.bADFStatus = 1;
      copy.blJobFinished = 0;
      if (!WritePacket(*normal_, copy, work_)) return false;
    }
    // After an earlier dropped packet this writes nothing, and the replay builds the end packet
    // from h instead.
    if (!WriteInfrared(h, work_)) return false;
    if (!ReplayInfrared(h)) return false;
    // Asked once per sheet, after its pages are closed, so a cancel discards the image data of
    // later sheets and not the rest of this one.
    cancelled_ = CancelRequested(ctx_);
    *finished = h.blJobFinished != 0;
    return true;
  }

  // Copies the infrared pipe into the normal output up to and including its first end packet.
  // An infrared page cut short for want of memory gets its failure and the sheet's end packet.
  bool ReplayInfrared(const PacketHeader& end) {
    PacketHeader h{};
    infrared_->SetEndFlag(true);  // every byte is there already: an empty pipe must not wait
    bool ok = true, ended = false;
    while (ok && infrared_->Read(kPacketHeaderSize, &h)) {
      if (h.dwSize != 0 && (h.dwSize > workCapacity_ || !infrared_->Read(h.dwSize, work_))) {
        ok = false;
        break;
      }
      if (h.type == kPacketEnd) {
        // The end packet is held back with its payload in work_, so that a failure status can
        // still go out ahead of it.
        ended = true;
        break;
      }
      ok = WritePacket(*normal_, h, work_);
    }
    // Taken back on failure as well as success, since the same pipe collects the next sheet's
    // infrared page.
    infrared_->SetEndFlag(false);
    if (!ok) return false;
    if (infraredFailed_) {
      PacketHeader s = end;
      s.type = kPacketData;
      s.dwSize = s.dwEffectiveSize = 0;
      s.lStatusLong = QX_ALLOCATE_MEMORY_FAILED;
      if (!normal_->Write(kPacketHeaderSize, &s)) return false;
    }
    if (!ended) {
      h = end;
      // work_ may hold the payload of another packet by now, so the rebuilt end packet goes out
      // without one.
      h.dwSize = 0;
    }
    return WritePacket(*normal_, h, h.dwSize != 0 ? work_ : nullptr);
  }

  // The infrared page waits whole in its pipe while the normal page streams on: the pipe grows
  // for it as far as memory allows. What cannot go in is dropped; the replay then closes the
  // infrared page with -2006.
  bool WriteInfrared(const PacketHeader& h, const uint8_t* payload) {
    // Once one packet is lost the rest of the page is dropped too; a later packet would otherwise
    // leave a gap in the middle of the image.
    if (infraredFailed_) return true;
    const uint32_t need = kPacketHeaderSize + h.dwSize;
    // The thread that fills this pipe also empties it, and does so after the sheet's end packet,
    // so waiting for room here would block for good. The pipe is enlarged until header and payload
    // fit together.
    while (infrared_->IsBufferFull(need)) {
      if (!infrared_->EnlargeBuffer()) {
        PrintLog(1, "DeIRThread: infrared page does not fit its pipe");
        infraredFailed_ = true;
        return true;
      }
    }
    return WritePacket(*infrared_, h, payload);
  }

  // ---- Ultraviolet sheets.

  bool PassUltraviolet(const PacketHeader& h, bool* finished) {
    PrintLog(1, "DeIRThread: Image = UV");
    Pipe* out = ultraviolet_ != nullptr ? ultraviolet_ : normal_;
    if (h.type == kPacketData && h.dwSize != 0 && previous_ != kPacketData) NextDumpSheet();
    if (h.type == kPacketData && h.dwSize != 0 && (cancelled_ || failed_)) return in_->Read(h.dwSize, nullptr);
    if (h.dwSize != 0 && !ReadInto(h, work_, workCapacity_)) return !pipeFailed_;
    if (h.type == kPacketData && h.dwSize != 0) Dump("UV", work_, h.dwSize);
    if (!WritePacket(*out, h, work_)) return false;
    if (h.type == kPacketEnd) {
      cancelled_ = CancelRequested(ctx_);
      *finished = h.blJobFinished != 0;
    }
    return true;
  }

  // ---- Shared steps.

  void EndOfSheet() {
    in_->DecreasePageCount();
    if (ultravioletMode_) {
      (ultraviolet_ != nullptr ? ultraviolet_ : normal_)->IncreasePageCount();
    } else {
      // One sheet in becomes two pages out, normal and infrared, or one page when the normal one
      // is left out.
      normal_->IncreasePageCount();
      if (!irOnly_) normal_->IncreasePageCount();
    }
    infraredFailed_ = false;
    // With ultraviolet on, the first sheet is split, the second passed through and the third split
    // again.
    if (withUltraviolet_) ultravioletMode_ = !ultravioletMode_;
  }

  // A payload that does not fit its buffer is skipped, and the page gets a status instead.
  bool ReadInto(const PacketHeader& h, uint8_t* buffer, uint64_t capacity) {
    if (buffer != nullptr && h.dwSize <= capacity) {
      if (in_->Read(h.dwSize, buffer)) return true;
      pipeFailed_ = true;
      return false;
    }
    PrintLog(1, "DeIRThread: packet of %u bytes does not fit the buffer", h.dwSize);
    if (!in_->Read(h.dwSize, nullptr)) {
      pipeFailed_ = true;
      return false;
    }
    // Stays set for the rest of the run, so the image data of later packets is read and discarded.
    failed_ = true;
    PacketHeader s = h;
    // The status travels in a data packet without payload, so the header must announce 0 bytes or
    // the reader would take the next header for image data.
    s.type = kPacketData;
    s.dwSize = s.dwEffectiveSize = 0;
    s.lStatusLong = QX_UNKNOWN_ERROR;
    if (!normal_->Write(kPacketHeaderSize, &s)) pipeFailed_ = true;
    return false;
  }

  // Header and payload are two writes, and h.dwSize must equal the bytes at payload, because the
  // reader uses it to find the next header.
  static bool WritePacket(Pipe& pipe, const PacketHeader& h, const uint8_t* payload) {
    if (!pipe.Write(kPacketHeaderSize, &h)) return false;
    return h.dwSize == 0 || pipe.Write(h.dwSize, payload);
  }

  void NextDumpSheet() {
    if (DebugLevel() <= 2) return;
    sheet_ += 1;
    // Dumps grow packet by packet, so leftovers under the new sheet's names are deleted before the
    // first append.
    for (const char* part : {"Normal", "IR", "UV"}) DeleteDumpFile(DumpName(part).c_str());
  }
  void Dump(const char* part, const uint8_t* bytes, uint32_t size) {
    if (DebugLevel() <= 2 || size == 0) return;
    AppendDumpFile(DumpName(part).c_str(), bytes, size);
  }
  std::string DumpName(const char* part) const {
    char name[160];
    std::snprintf(name, sizeof name, "%s-DeIRRaw%03d_%s.raw", serial_.c_str(), static_cast<int>(sheet_), part);
    return name;
  }

  DeviceContext* ctx_;
  Pipe* in_;
  Pipe* normal_;
  Pipe* infrared_;
  Pipe* ultraviolet_;
  uint8_t* work_;
  uint64_t workCapacity_;
  uint8_t* input_;
  uint8_t* normalImage_;
  uint8_t* infraredImage_;
  uint64_t partCapacity_;
  bool withUltraviolet_;
  // Normal planes per line, 1 or 3, beside the one infrared plane.
  uint32_t k_ = 1;
  uint32_t width_ = 0;
  uint32_t workingBits_ = 8;
  uint32_t workingMode_ = 2;
  bool irOnly_ = false;
  bool ultravioletMode_ = false;
  bool cancelled_ = false;
  bool failed_ = false;
  // Concerns a single sheet; EndOfSheet clears it so the next infrared page is collected again.
  bool infraredFailed_ = false;
  // Tells a failed pipe from a skipped payload after ReadInto has returned false.
  bool pipeFailed_ = false;
  // Starting as an end packet makes the first data packet open a dump sheet, and keeps an end
  // packet at the very start from counting as a page.
  uint32_t previous_ = kPacketEnd;
  uint32_t sheet_ = 0;
  std::string serial_;
};

}  // namespace

// The argument must be a DeviceContext that stays valid until the loop ends. The DeIR object is a
// temporary, so it is gone before the thread is taken off the log.
uint32_t DeIRThread(void* context) {
  auto* ctx = static_cast<DeviceContext*>(context);
  RegisterLogThread(CurrentThreadId());
  DeIR(ctx).Run();
  UnregisterLogThread(CurrentThreadId());
  EndWorkerThread();
  return 0;
}

}  // namespace qx
