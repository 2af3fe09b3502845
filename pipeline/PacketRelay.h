// What the JPEG threads share in moving packets: a side's pipe pair, one work buffer for the
// payloads they read, packets they do not consume passed on with their payload, and status
// packets in place of what failed. Every header written says exactly the bytes that follow.
#pragma once
#include <cstdint>

#include "core/Log.h"
#include "pipeline/Packet.h"
#include "pipeline/Pipe.h"
#include "qxdrv.h"

namespace qx {

// One side's pipe pair of a pipeline thread.
struct RelaySide {
  Pipe* in = nullptr;
  Pipe* out = nullptr;
};

class PacketRelay {
 protected:
  // `name` is the thread's name as its log lines begin.
  PacketRelay(const char* name, uint8_t* buffer, uint64_t capacity)
      : name_(name), buffer_(buffer), capacity_(capacity) {}

  // A status packet in place of the packet `from`; the failure is recorded.
  bool WriteStatus(RelaySide& side, const PacketHeader& from, int32_t status) {
    PacketHeader s = from;
    s.type = kPacketData;
    s.dwSize = s.dwEffectiveSize = 0;
    s.lStatusLong = status;
    failed_ = true;
    return side.out->Write(kPacketHeaderSize, &s);
  }

  // Reads a payload into the work buffer; one that does not fit is skipped and the page gets a
  // status instead. False only when a pipe failed; `*read` says whether the bytes are there.
  bool ReadPayload(RelaySide& side, const PacketHeader& h, bool* read) {
    *read = false;
    if (buffer_ != nullptr && h.dwSize <= capacity_) {
      if (!side.in->Read(h.dwSize, buffer_)) return false;
      *read = true;
      return true;
    }
    PrintLog(1, "%s: packet of %u bytes does not fit the buffer", name_, h.dwSize);
    if (!side.in->Read(h.dwSize, nullptr)) return false;
    return WriteStatus(side, h, QX_UNKNOWN_ERROR);
  }

  // A packet the thread does not consume goes on with its payload.
  bool Forward(RelaySide& side, const PacketHeader& h) {
    PrintLog(1, "%s: Forward Packet (Type=%d)", name_, static_cast<int>(h.type));
    if (h.dwSize == 0) return side.out->Write(kPacketHeaderSize, &h);
    bool read = false;
    if (!ReadPayload(side, h, &read)) return false;
    if (!read) return true;
    return side.out->Write(kPacketHeaderSize, &h) && side.out->Write(h.dwSize, buffer_);
  }

  // The codes a consumed data packet carried still reach the application, as a status packet.
  bool PassCodes(RelaySide& side, const PacketHeader& h) {
    if (h.lStatusLong == 0 && h.lMessageStatusLong == 0) return true;
    PacketHeader s = h;
    s.dwSize = s.dwEffectiveSize = 0;
    return side.out->Write(kPacketHeaderSize, &s);
  }

  const char* name_;
  uint8_t* buffer_;
  uint64_t capacity_;
  bool failed_ = false;
};

}  // namespace qx
