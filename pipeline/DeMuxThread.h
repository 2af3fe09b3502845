// The splitter of line-interleaved two-sided streams (duplex transfer modes 1 to 3): the scanner
// sends one stream in which each side's bytes come in turn, one interleave unit at a time; the
// thread writes the sheet's packets with the front bytes to its front output and the rear bytes,
// bare and in step, to its rear output.
#pragma once
#include <cstdint>

#include "core/ScanMethod.h"

namespace qx {

// The thread procedure; the argument is the job's DeviceContext.
uint32_t DeMuxThread(void* context);

// How one data packet's bytes are split: the bytes each side gets, the unit, the mode. Exposed
// for the thread and its tests.
struct DeMuxSplit {
  uint32_t sideBytes;  // bytes for each side
  uint32_t unit;       // interleave unit, never 0
  uint32_t mode;       // duplex transfer mode
};

// Walks a payload of `payloadSize` bytes and hands out each side's chunks in stream order as
// places in it: `out(front, offset, size)`. A chunk that would run past the payload is cut there:
// the sides never read past what came.
template <typename Out>
void SplitInterleaved(const DeMuxSplit& s, uint32_t payloadSize, Out&& out) {
  uint64_t pos = 0;
  uint32_t left = s.sideBytes;
  auto take = [&](bool front, uint32_t count) {
    if (pos >= payloadSize) return;
    const uint32_t n = static_cast<uint32_t>(count < payloadSize - pos ? count : payloadSize - pos);
    out(front, static_cast<uint32_t>(pos), n);
    pos += n;
  };
  while (left > 0) {
    const uint32_t chunk = left < s.unit ? left : s.unit;
    take(true, chunk);
    // Mode 3: a short last pair keeps the rear bytes on the next unit boundary.
    if (s.mode == kDuplexDemuxNoMark && chunk < s.unit) pos += s.unit - chunk;
    take(false, chunk);
    left -= chunk;
  }
}

}  // namespace qx
