// The per-page record of the JFIF writer. The caller zeroes it at every page start and sets the
// fields marked "caller"; the writer's operations live with the writer.
#pragma once
#include <cstdint>

namespace qx {

// Where a JPEG page's input stands between chunks: the writer's own, zero at a page start. A
// device may send a page as strips that each carry headers, and the chunks may cut them anywhere.
struct JfifStripWalk {
  int32_t stage;          // undecided, headerless, first headers, scan data, after an end marker...
  int32_t headerBytes;    // bytes of the current strip's headers so far, from its start marker
  int32_t segmentStart;   // offset in the headers of the current segment's first byte
  int32_t segmentSize;    // its size with marker and length; 0 until the length is read
  int32_t keepSegment;    // the current segment of the first strip goes to the output
  int32_t heldCount;      // bytes in `held`
  uint8_t held[12];       // a marker cut by a chunk's end; the first bytes of a segment
  int32_t endAt;          // offset from output of the last strip's end marker, put out until
                          // another strip's start takes it back
  int32_t closed;         // the writer put an end marker behind the last chunk
  int32_t frameAt;        // offset from output of the first strip's frame height while its
                          // frame header is still coming; 0 when none
  int32_t laterStrips;    // strips joined behind the first
};

struct JfifWriter {
  uint8_t* output;        // start of the stream, inside the allocation
  int32_t used;           // bytes from output on (includes the reserved head before the final call)
  int32_t capacity;       // bytes of the allocation
  int32_t bitsPerPixel;   // 1, 8 or 24; caller, or from the first JPEG chunk
  int32_t width;          // caller, or from the frame header
  int32_t height;         // caller; grown from the chunks' frame headers
  int32_t xDensity;       // dots per inch; caller
  int32_t yDensity;
  int32_t samplingCode;   // 0 all 1x1, 1 luma 2x1, 2 luma 1x2, 3 luma 2x2
  const uint8_t* luminanceTable;    // 64 bytes, natural order; caller
  const uint8_t* chrominanceTable;  // 64 bytes; caller
  uint8_t* allocation;    // the writer's buffer; null until the first call
  int32_t inputIsJpeg;    // the first chunk began with a JPEG start marker
  int32_t frameHeightPos; // offset from output of the kept frame header's height; 0 when none
  JfifStripWalk strips;   // the writer's own
};

}  // namespace qx
