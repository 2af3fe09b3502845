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

// Where one data packet lies in its page's stream, for the split. Exposed for the thread and its
// tests.
struct DeMuxSplit {
  uint64_t phase;       // image bytes of the page before this packet, modulo two units
  uint32_t imageBytes;  // the packet's effective bytes
  uint32_t unit;        // interleave unit, never 0
  uint32_t mode;        // duplex transfer mode
  bool last;            // the page's last packet: it may end in a pair shorter than two units
};

// Walks `payload` (of `payloadSize` bytes) and hands out each side's runs in stream order:
// `out(front, data, size)`. From the phase on the sides take turns a unit at a time; a packet
// need not begin or end on a unit (the bytes after a sheet's end-of-page mark open the next
// page wherever the mark lay). In the last packet a final pair shorter than the unit is h bytes
// a side, the rear following at once, or in mode 3 on the next unit boundary. A run that would
// pass the payload is cut there: the sides never read past what came.
template <typename Out>
void SplitInterleaved(const DeMuxSplit& s, const uint8_t* payload, uint32_t payloadSize, Out&& out) {
  const uint64_t unit = s.unit, pair = 2 * unit;
  uint64_t pos = 0;
  auto take = [&](bool front, uint64_t count) {
    if (pos >= payloadSize || count == 0) return;
    const uint64_t n = count < payloadSize - pos ? count : payloadSize - pos;
    out(front, payload + pos, static_cast<uint32_t>(n));
    pos += n;
  };
  const uint64_t end = s.phase + s.imageBytes;  // counted from the pair the packet begins in
  const uint64_t tail = s.last ? end % pair : 0;
  const uint64_t lastPair = end - tail;
  for (uint64_t x = s.phase; x < lastPair;) {
    const uint64_t within = x % pair;
    const bool front = within < unit;
    const uint64_t limit = (front ? unit : pair) - within;
    const uint64_t run = limit < lastPair - x ? limit : lastPair - x;
    take(front, run);
    x += run;
  }
  if (tail == 0) return;
  const uint64_t h = tail / 2;
  const uint64_t begun = s.phase > lastPair ? s.phase - lastPair : 0;  // of the short pair, in an earlier packet
  if (begun < h) {
    take(true, h - begun);
    if (s.mode == kDuplexDemuxNoMark) pos += unit - h;
    take(false, h);
  } else if (begun < 2 * h) {
    take(false, 2 * h - begun);
  }
}

}  // namespace qx
