// The QXJFIF writer: collects the chunks of one compressed page in memory and puts the headers in
// front with one final call, giving a JFIF stream or, for 1-bit pages, a JBIG stream.
#pragma once
#include <cstdint>

#include "pipeline/JfifWriter.h"

namespace qx {

// Bytes reserved in front of the first chunk for the headers of the final call.
constexpr int32_t kJfifHeadReserve = 1024;

// Failure codes of JfifWrite.
constexpr int32_t kJfifBadArgument = -1;
constexpr int32_t kJfifNothingWritten = -4;
constexpr int32_t kJfifNoMemory = -5;

// Appends `length` bytes of `data` (data may be null: nothing is appended); a non-zero `final`
// then completes the stream. Result 1, or -1 (bad arguments, also a call on a completed stream),
// -4 (nothing written before the final call) or -5 (memory). A failure leaves the bytes already
// appended in place. A JPEG page may come as strips that each carry their own headers, cut
// anywhere by the chunks: the stream gets the first strip's headers and every strip's scan data.
int32_t JfifWrite(JfifWriter* writer, const uint8_t* data, int32_t length, int32_t final);

// Frees the allocation and zeroes the record.
void JfifFree(JfifWriter* writer);
// A zeroed writer record, or null when memory is short.
JfifWriter* JfifCreate();
// Frees the writer's buffer and the record, and clears the pointer; null does nothing.
void JfifDestroy(JfifWriter** writer);

// The quantisation tables (natural order) for a page: components 1 (gray) or 3 (colour).
// Result 1, or -1 for a missing table, other components, or a colour sampling code outside 0..3.
int32_t JfifQuantTables(int32_t quality, int32_t components, int32_t samplingCode, int32_t width,
                        int32_t height, uint8_t* luminance, uint8_t* chrominance);

// Stores the low 16 bits of `value` big-endian.
void JfifPutU16(uint32_t value, uint8_t* destination);

}  // namespace qx
