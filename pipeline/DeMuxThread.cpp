// The line-interleaved duplex splitter.
#include "pipeline/DeMuxThread.h"

#include <algorithm>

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
        mode_(ctx->flags.DuplexTransferMode),
        unknownLength_(ctx->flags.UnknownLength != 0) {}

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
    // A pipe in memory is split where its bytes lie, straight into the outputs; a spooled one
    // is read into the work buffer first.
    const bool inPlace = !in_->IsDiskMode();
    if (!inPlace) {
      if (h.dwSize > capacity_ || work_ == nullptr) return Drop(h);
      if (!in_->Read(h.dwSize, work_)) return false;
    }

    const uint32_t effective = std::min(h.dwEffectiveSize, h.dwSize);
    DeMuxSplit split{effective / 2, unit_, mode_};
    // Each header says exactly the bytes that follow on each side: a payload too short for its
    // effective size (or for the gap of mode 3) gives both sides what both can have.
    uint32_t frontBytes = 0, rearBytes = 0;
    SplitInterleaved(split, h.dwSize, [&](bool front, uint32_t, uint32_t size) {
      (front ? frontBytes : rearBytes) += size;
    });
    if (frontBytes != split.sideBytes || rearBytes != split.sideBytes) {
      PrintLog(1, "DeMuxThread: payload holds %u front and %u rear bytes", frontBytes, rearBytes);
      split.sideBytes = std::min(frontBytes, rearBytes);
    }
    // The payload is the whole read; in mode 3 it also holds the gap before a short last rear
    // chunk, so the split may look past the effective bytes, never past the payload.
    const uint32_t payloadSize = h.dwSize;
    if (unknownLength_ && !MakeRearRoom(split.sideBytes)) {
      // Without room for the rear bytes the sides cannot stay in step: the page fails here and
      // the job's later data are dropped, so the reader never waits for rear bytes.
      failed_ = true;
      if (inPlace && !in_->Read(payloadSize, nullptr)) return false;
      return WriteStatus(h, QX_ALLOCATE_MEMORY_FAILED);
    }
    h.dwSize = h.dwEffectiveSize = split.sideBytes;
    if (inPlace) {
      const uint8_t* bytes = nullptr;
      uint32_t length = 0;
      if (!in_->ReadView(payloadSize, &bytes, &length)) return false;
      if (length == payloadSize) return SplitHeldPayload(split, h, bytes, payloadSize);
      in_->ReleaseView(0);  // across a block end of the input: chunk by chunk below
    }
    // The header goes out with the first front bytes, so that the reader wakes once for both.
    const PacketHeader* header = &h;
    bool ok = true;
    uint32_t taken = 0;  // payload bytes already taken from the input (in place)
    SplitInterleaved(split, payloadSize, [&](bool front, uint32_t at, uint32_t size) {
      if (!ok) return;
      Pipe* out = front ? front_ : rear_;
      const PacketHeader** prefix = front ? &header : nullptr;
      if (!inPlace) {
        ok = WriteWithPrefix(out, prefix, size, work_ + at);
        return;
      }
      ok = (at == taken || in_->Read(at - taken, nullptr)) && MoveFromInput(out, prefix, size);
      taken = at + size;
    });
    if (ok && header != nullptr) ok = front_->Write(kPacketHeaderSize, header);
    if (ok && inPlace && taken < payloadSize) ok = in_->Read(payloadSize - taken, nullptr);
    return ok;
  }

  // A payload that lies in one piece in the input: the rear bytes go out first, so that the
  // reader, woken by the front header (sent with the first front bytes), finds its rear bytes
  // already there. Releasing the view takes the payload from the input.
  bool SplitHeldPayload(const DeMuxSplit& split, const PacketHeader& h, const uint8_t* bytes,
                        uint32_t payloadSize) {
    bool ok = true;
    SplitInterleaved(split, payloadSize, [&](bool front, uint32_t at, uint32_t size) {
      if (ok && !front) ok = rear_->Write(size, bytes + at);
    });
    const PacketHeader* header = &h;
    SplitInterleaved(split, payloadSize, [&](bool front, uint32_t at, uint32_t size) {
      if (ok && front) ok = WriteWithPrefix(front_, &header, size, bytes + at);
    });
    if (ok && header != nullptr) ok = front_->Write(kPacketHeaderSize, header);
    in_->ReleaseView(payloadSize);
    return ok;
  }

  // Writes the bytes, after the header `*prefix` points at when there is one still to go.
  static bool WriteWithPrefix(Pipe* out, const PacketHeader** prefix, uint32_t count,
                              const uint8_t* bytes) {
    if (prefix == nullptr || *prefix == nullptr) return out->Write(count, bytes);
    const PacketHeader* header = *prefix;
    *prefix = nullptr;
    return out->WriteGather(kPacketHeaderSize, header, count, bytes);
  }

  // Moves `count` bytes from the input to `out` as they lie in the input's memory.
  bool MoveFromInput(Pipe* out, const PacketHeader** prefix, uint32_t count) {
    while (count > 0) {
      const uint8_t* bytes = nullptr;
      uint32_t length = 0;
      if (!in_->ReadView(count, &bytes, &length)) return false;
      const bool written = WriteWithPrefix(out, prefix, length, bytes);
      in_->ReleaseView(written ? length : 0);
      if (!written) return false;
      count -= length;
    }
    return true;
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
  uint32_t mode_;
  bool unknownLength_;
  bool cancelled_ = false;
  bool failed_ = false;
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
