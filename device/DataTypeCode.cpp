/*
 * Holds the table of data-type codes, with the direction, length and content of each, and the
 * lookup over it. A row covers a range of codes in one direction, so a code can appear once for
 * reading and once for sending with different lengths. The table is constant, so lookups change no
 * state.
 */
#include "device/DataTypeCode.h"

namespace qx {

namespace {
constexpr DataDirection R = DataDirection::Read;
constexpr DataDirection S = DataDirection::Send;
// V is 0, so a row with V gives no byte count; the length then depends on the request.
constexpr uint32_t V = kDataLengthVariable;
}  // namespace

const DataTypeCodeEntry kDataTypeCodeTable[] = {
    {0x0000, 0x0000, R, V, "image data of one side (block size)"},
    {0x0000, 0x0000, S, V, "image data gathered for send-image mode"},
    {0x0043, 0x0043, R, 36, "page information after a page withdrawn in read mode"},
    {0x0060, 0x0060, R, 36, "calibration information"},
    {0x0061, 0x0062, R, V, "calibration raw data (data length + 5)"},
    {0x0069, 0x0069, R, V, "NVM record, whole (5, then the whole record)"},
    {0x0081, 0x0081, S, V, "gamma table"},
    {0x0082, 0x0082, S, V, "shading data"},
    {0x0083, 0x0083, S, 18, "colour matrix, nine 16-bit words"},
    {0x0085, 0x0085, S, V, "NVM record, whole (134 or 264)"},
    {0x008B, 0x008B, R, 132, "JPEG table block"},
    {0x008B, 0x008B, S, 132, "JPEG table block"},
    {0x008C, 0x008C, S, V, "tagged value 16398 (9 + 8 n)"},
    {0x0093, 0x0093, S, 20, "control raw data request"},
    {0x0095, 0x0096, S, 10, "scan-length tuning blocks"},
    {0x0098, 0x0098, S, 68, "hardware image-processing block"},
    {0x0099, 0x0099, R, 36, "answer of a control raw data request"},
    {0x0099, 0x0099, S, 7, "paper release"},
    {0x009A, 0x009A, R, V, "raw data (the caller's size)"},
    {0x009A, 0x009A, S, 36, "send-image block"},
    {0x009B, 0x009B, R, V, "background lines (the background size)"},
    {0x009C, 0x009C, S, 12, "tagged value 16399"},
    {0x009D, 0x009D, R, 7, "tagged reads 22 and 24"},
    {0x009D, 0x009D, S, 4, "tagged value 16400"},
    {0x00A0, 0x00A0, R, 5, "device state"},
    {0x00A0, 0x00A0, S, 5, "wake request"},
    {0x00A7, 0x00A8, R, V, "network values 0 and 1 (5, then the total length)"},
    {0x00B2, 0x00B2, R, 7, "duplex transfer mode and interleave"},
    {0x00E0, 0x00E0, R, 20, "tagged read 25"},
    {0x00E0, 0x00E0, S, 20, "tagged value 16395"},
    {0x00E1, 0x00E1, R, 265, "tagged read 26"},
    {0x00E1, 0x00E1, S, 6, "tagged value 16396"},
    {0x00E2, 0x00E2, R, V, "tagged read 27 (7 + n)"},
    {0x00E2, 0x00E2, S, 265, "tagged value 16397"},
    {0x00E3, 0x00E9, S, V, "network values, tags 1 to 7 (4 + n, 5 + n for tags 4 and 5)"},
    {0x0100, 0x010B, R, V, "NVM tags 1 to 12 (20, 20, 10, 8, 8, 6, 6, 5, 5, 8, 8, 8)"},
    {0x0100, 0x010B, S, V, "NVM tags (value + 4)"},
};

// The header declares the array without a size, so code in other files needs this count to walk
// it.
const size_t kDataTypeCodeCount = sizeof(kDataTypeCodeTable) / sizeof(kDataTypeCodeTable[0]);

// The result points into the static table, so the caller must not free it.
const DataTypeCodeEntry* FindDataTypeCode(DataTypeCode code, DataDirection direction) {
  for (size_t i = 0; i < kDataTypeCodeCount; ++i) {
    const DataTypeCodeEntry& e = kDataTypeCodeTable[i];
    // Both ends of the range count, and the direction must match too: 0x0099 for Send passes over
    // the 36-byte Read row and returns the 7-byte one, while 0x0062 for Read falls in the row
    // 0x0061 to 0x0062.
    if (code >= e.first && code <= e.last && e.direction == direction) return &e;
  }
  return nullptr;
}

}  // namespace qx
