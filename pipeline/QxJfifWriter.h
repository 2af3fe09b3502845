// The QXJFIF writer: collects the chunks of one compressed page in memory and puts the headers in
// front with one final call, giving a JFIF stream or, for 1-bit pages, a JBIG stream.
#pragma once
#include <cstdint>

namespace qx {

// Per-page record. The caller zeroes it at every page start and sets the fields marked
// "caller"; the writer owns `allocation`, and `output` points into it.
struct JfifWriter {
  uint8_t* output;        // start of the stream
  int32_t used;           // bytes from output on; before the final call this includes the
                          // reserved head of kJfifHeadReserve bytes
  int32_t capacity;       // bytes of the allocation
  int32_t bitsPerPixel;   // 1, 8 or 24: caller (headerless data) or the first chunk's frame header
  int32_t width;          // 0..65535: caller or the frame header
  int32_t height;         // 0..65535: caller, raised by the chunks' frame headers
  int32_t xDensity;       // dots per inch: caller
  int32_t yDensity;
  int32_t samplingCode;   // 0: 1x1, 1: luma 2x1, 2: luma 1x2, 3: luma 2x2
  const uint8_t* luminanceTable;    // 64 entries, natural order: caller
  const uint8_t* chrominanceTable;  // 64 entries, natural order: caller
  uint8_t* allocation;
  int32_t inputIsJpeg;            // 1 when the first chunk began with a JPEG start marker
  int32_t frameHeightPosition;    // offset from output of the kept frame header's height; 0: none
};

constexpr int32_t kJfifHeadReserve = 1024;

// Failure codes of JfifWrite.
constexpr int32_t kJfifBadArgument = -1;
constexpr int32_t kJfifNothingWritten = -4;
constexpr int32_t kJfifNoMemory = -5;

// Appends `length` bytes of `data` (data may be null: nothing is appended); a non-zero `final`
// then completes the stream. Result 1, or -1 (bad arguments, also a call on a completed stream),
// -4 (nothing written before the final call) or -5 (memory). A failure leaves the bytes already
// appended in place.
int32_t JfifWrite(JfifWriter* writer, const uint8_t* data, int32_t length, int32_t final);

// Frees the allocation and zeroes the record.
void JfifFree(JfifWriter* writer);

// The quantisation tables (natural order) for a page: components 1 (gray) or 3 (colour).
// Result 1, or -1 for a missing table, other components, or a colour sampling code outside 0..3.
int32_t JfifQuantTables(int32_t quality, int32_t components, int32_t samplingCode, int32_t width,
                        int32_t height, uint8_t* luminance, uint8_t* chrominance);

// Stores the low 16 bits of `value` big-endian.
void JfifPutU16(uint32_t value, uint8_t* destination);

}  // namespace qx
