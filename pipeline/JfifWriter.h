// The per-page record of the JFIF writer. The caller zeroes it at every page start and sets the
// fields marked "caller"; the writer's operations live with the writer.
#pragma once
#include <cstdint>

namespace qx {

struct JfifWriter {
  uint8_t* output;        // start of the stream, inside the allocation
  int32_t used;           // bytes from output on (includes the reserved head before the final call)
  int32_t capacity;       // bytes of the allocation
  int32_t bitsPerPixel;   // 1, 8 or 24; caller, or from the first JPEG piece
  int32_t width;          // caller, or from the frame header
  int32_t height;         // caller; grown from the pieces' frame headers
  int32_t xDensity;       // dots per inch; caller
  int32_t yDensity;
  int32_t samplingCode;   // 0 all 1x1, 1 luma 2x1, 2 luma 1x2, 3 luma 2x2
  const uint8_t* luminanceTable;    // 64 bytes, natural order; caller
  const uint8_t* chrominanceTable;  // 64 bytes; caller
  uint8_t* allocation;    // the writer's buffer; null until the first call
  int32_t inputIsJpeg;    // the first piece began with a JPEG start marker
  int32_t frameHeightPos; // offset from output of the kept frame header's height; 0 when none
};

}  // namespace qx
