// The line-interleaved duplex splitter.
#include "pipeline/DeMuxThread.h"

#include <algorithm>
#include <new>
#include <vector>

#include "core/CancelFlag.h"
#include "core/DeviceContext.h"
#include "core/Log.h"
#include "pipeline/JobBuffers.h"
#include "pipeline/Packet.h"
#include "pipeline/Pipe.h"
#include "platform/Thread.h"
#include "qxdrv.h"

namespace qx {

namespace {

class DeMux {
 public:
  explicit DeMux(DeviceContext* ctx)
      : ctx_(ctx),
        in_(ctx->job.PipeSlots[kSlotIoFront]),
        front_(ctx->job.PipeSlots[kSlotDeMuxFront]),
        rear_(ctx->job.PipeSlots[kSlotDeMuxRear]),
        work_(ctx->job.JobBuffers[kBufRearIoPart]),
        capacity_(4ull * ctx->job.BlockSize),
        unit_(ctx->flags.DuplexInterleaveBytes != 0 ? ctx->flags.DuplexInterleaveBytes : 1),
        uvUnit_(ctx->flags.UvInterleaveBytes != 0 ? ctx->flags.UvInterleaveBytes : 1),
        normalUnit_(unit_),
        mode_(ctx->flags.DuplexTransferMode),
        unknownLength_(ctx->flags.UnknownLength != 0),
        withUltraviolet_(ctx->flags.UvScan != 0) {}

  void Run() {
    if (in_ == nullptr || front_ == nullptr || rear_ == nullptr) return;
    PacketHeader h{};
    while (in_->Read(kPacketHeaderSize, &h)) {
      const bool data = h.type == kPacketData && h.dwSize != 0;
      if (!data) {
        if (!Forward(h)) return;
        if (h.type == kPacketEnd) {
          cancelled_ = CancelRequested(ctx_);
          if (h.blJobFinished != 0) return;
          // An ultraviolet job's sheets give a normal page, then an ultraviolet one of one byte a
          // pixel, each closed by its end packet; the sides switch after lines of the page's kind.
          if (withUltraviolet_) {
            ultravioletPage_ = !ultravioletPage_;
            unit_ = ultravioletPage_ ? uvUnit_ : normalUnit_;
          }
        }
        continue;
      }
      if (!SplitPacket(h)) return;
    }
  }

 private:
  // A packet without image data goes to the front output with its payload.
  bool Forward(const PacketHeader& h) {
    PrintLog(1, "DeMuxThread: Forward Packet (Type=%d)", static_cast<int>(h.type));
    if (h.dwSize > capacity_ || (h.dwSize != 0 && work_ == nullptr)) return Drop(h);
    if (h.dwSize != 0 && !in_->Read(h.dwSize, work_)) return false;
    if (!front_->WriteGather(kPacketHeaderSize, &h, h.dwSize, work_)) return false;
    if (h.type == kPacketEndOfSide || h.type == kPacketEndOfPage || h.type == kPacketEnd) EndPageStream();
    if (h.type == kPacketEndOfPage) {
      in_->DecreasePageCount();
      front_->IncreasePageCount();
    }
    return true;
  }

  // A payload this thread cannot hold is skipped; the page gets a status in its place.
  bool Drop(const PacketHeader& h) {
    PrintLog(1, "DeMuxThread: packet of %u bytes does not fit the work buffer", h.dwSize);
    if (!in_->Read(h.dwSize, nullptr)) return false;
    return WriteStatus(h, QX_UNKNOWN_ERROR);
  }

  bool WriteStatus(const PacketHeader& from, int32_t status) {
    PacketHeader s = from;
    s.type = kPacketData;
    s.dwSize = s.dwEffectiveSize = 0;
    s.lStatusLong = status;
    return front_->Write(kPacketHeaderSize, &s);
  }

  bool SplitPacket(PacketHeader h) {
    if (cancelled_ || failed_) return in_->Read(h.dwSize, nullptr);
    PrintLog(1, "DeMuxThread: Get Image Packet size=%d", static_cast<int>(h.dwSize));
    PrintLog(1, "DeMuxThread: Is Last Image Packet=%d", static_cast<int>(h.blLastImage));
    PrintLog(1, "DeMuxThread: Effective size=%d", static_cast<int>(h.dwEffectiveSize));
    // A payload that lies in one piece of the input's memory is split where it lies, straight
    // into the outputs; one across a block end, or in a spooled input, is read out first.
    const uint8_t* payload = nullptr;
    uint32_t length = 0;
    const bool viewed = !in_->IsDiskMode() && in_->ReadView(h.dwSize, &payload, &length);
    if (viewed && length != h.dwSize) in_->ReleaseView(0);
    if (!viewed || length != h.dwSize) {
      if (!viewed && !in_->IsDiskMode()) return false;  // the input failed or was closed
      if (h.dwSize > capacity_ || work_ == nullptr) return Drop(h);
      if (!in_->Read(h.dwSize, work_)) return false;
      return SplitPayload(h, work_);
    }
    const bool ok = SplitPayload(h, payload);
    in_->ReleaseView(h.dwSize);
    return ok;
  }

  bool SplitPayload(PacketHeader h, const uint8_t* payload) {
    // The payload is the whole read; in mode 3 it also holds the gap before a short last rear
    // chunk, so the split may look past the effective bytes, never past the payload.
    const uint32_t effective = std::min(h.dwEffectiveSize, h.dwSize);
    const DeMuxSplit split{phase_, effective, unit_, mode_, h.blLastImage != 0};
    phase_ = (phase_ + effective) % (2ull * unit_);
    uint32_t frontBytes = 0, rearBytes = 0;
    SplitInterleaved(split, payload, h.dwSize, [&](bool front, const uint8_t*, uint32_t size) {
      (front ? frontBytes : rearBytes) += size;
    });
    // The rear stream has no headers: each header says exactly the bytes that follow on each
    // side. A packet that ends inside a front unit (the bytes after an end-of-page mark opened
    // the page) holds those front bytes back until their rear bytes come.
    const uint64_t frontReady = held_.size() + frontBytes;
    const uint32_t both = static_cast<uint32_t>(std::min<uint64_t>(frontReady, rearBytes));
    if (unknownLength_ && !MakeRearRoom(both)) {
      // Without room for the rear bytes the sides cannot stay in step: the page fails here and
      // the job's later data are dropped, so the reader never waits for rear bytes.
      failed_ = true;
      held_.clear();
      return WriteStatus(h, QX_ALLOCATE_MEMORY_FAILED);
    }
    // Room for the front bytes this packet leaves waiting, before anything is written.
    try {
      held_.reserve(std::max<uint64_t>(held_.size(), frontReady - both));
    } catch (const std::bad_alloc&) {
      failed_ = true;
      held_.clear();
      return WriteStatus(h, QX_ALLOCATE_MEMORY_FAILED);
    }
    const uint32_t payloadSize = h.dwSize;
    if (both == 0) {
      SplitInterleaved(split, payload, payloadSize, [&](bool front, const uint8_t* bytes, uint32_t size) {
        if (front) held_.insert(held_.end(), bytes, bytes + size);
      });
      // A packet that gave the sides nothing yet still hands its codes on.
      return (h.lStatusLong == 0 && h.lMessageStatusLong == 0) || WriteStatus(h, h.lStatusLong);
    }
    h.dwSize = h.dwEffectiveSize = both;
    return WriteRear(split, payload, payloadSize, both) && WriteFront(split, h, payload, payloadSize, both);
  }

  // The packet's first `both` rear bytes go out before its front header, so that the reader,
  // woken by that header, finds its rear bytes already there.
  bool WriteRear(const DeMuxSplit& split, const uint8_t* payload, uint32_t payloadSize, uint32_t both) {
    uint32_t left = both;
    bool ok = true;
    SplitInterleaved(split, payload, payloadSize, [&](bool front, const uint8_t* bytes, uint32_t size) {
      if (!ok || front) return;
      const uint32_t now = std::min(size, left);
      if (now != 0) ok = rear_->Write(now, bytes);
      left -= now;
    });
    return ok;
  }

  // The header with `both` front bytes: the waiting ones first, then the packet's in stream
  // order; the packet's front bytes past them wait. The header goes out with the first of them,
  // so that the reader wakes once for both.
  bool WriteFront(const DeMuxSplit& split, const PacketHeader& h, const uint8_t* payload,
                  uint32_t payloadSize, uint32_t both) {
    const PacketHeader* header = &h;
    const uint32_t fromHeld = static_cast<uint32_t>(std::min<uint64_t>(held_.size(), both));
    if (fromHeld != 0 && !WriteWithHeader(&header, fromHeld, held_.data())) return false;
    held_.erase(held_.begin(), held_.begin() + fromHeld);
    uint32_t left = both - fromHeld;
    bool ok = true;
    SplitInterleaved(split, payload, payloadSize, [&](bool front, const uint8_t* bytes, uint32_t size) {
      if (!ok || !front) return;
      const uint32_t now = std::min(size, left);
      if (now != 0) ok = WriteWithHeader(&header, now, bytes);
      left -= now;
      if (now < size) held_.insert(held_.end(), bytes + now, bytes + size);
    });
    if (ok && header != nullptr) ok = front_->Write(kPacketHeaderSize, header);
    return ok;
  }

  // Writes the front bytes, after the header `*header` points at while it is still to go.
  bool WriteWithHeader(const PacketHeader** header, uint32_t count, const uint8_t* bytes) {
    if (*header == nullptr) return front_->Write(count, bytes);
    const PacketHeader* h = *header;
    *header = nullptr;
    return front_->WriteGather(kPacketHeaderSize, h, count, bytes);
  }

  // The page's stream begins anew; front bytes still waiting for their rear never get it.
  void EndPageStream() {
    if (!held_.empty()) {
      PrintLog(1, "DeMuxThread: %u front bytes without rear bytes dropped", static_cast<uint32_t>(held_.size()));
    }
    held_.clear();
    phase_ = 0;
  }

  // Grows the rear output until all of a packet's rear bytes fit, before any is written.
  bool MakeRearRoom(uint32_t bytes) {
    while (rear_->IsBufferFull(bytes)) {
      if (!rear_->EnlargeBuffer()) return false;
    }
    return true;
  }

  DeviceContext* ctx_;
  Pipe* in_;
  Pipe* front_;
  Pipe* rear_;
  uint8_t* work_;
  uint64_t capacity_;
  uint32_t unit_;
  uint32_t uvUnit_;
  uint32_t normalUnit_;
  uint32_t mode_;
  bool unknownLength_;
  bool withUltraviolet_;
  bool ultravioletPage_ = false;
  bool cancelled_ = false;
  bool failed_ = false;
  uint64_t phase_ = 0;          // image bytes of the page so far, modulo two units
  std::vector<uint8_t> held_;   // front bytes ahead of their rear bytes (at most a unit)
};

}  // namespace

uint32_t DeMuxThread(void* context) {
  auto* ctx = static_cast<DeviceContext*>(context);
  RegisterLogThread(CurrentThreadId());
  DeMux(ctx).Run();
  UnregisterLogThread(CurrentThreadId());
  EndWorkerThread();
  return 0;
}

}  // namespace qx
