// Cuts the entropy-coded data of a baseline JPEG scan after the last MCU its frame covers. A
// device encodes whole rows of MCUs past the lines the application asked for; the frame header
// then tells the asked height and the extra row would be left as stray bytes before the EOI.
// The walk follows the Huffman codes only, decodes no coefficient values and allocates nothing.
#pragma once
#include <cstddef>
#include <cstdint>

namespace qx {

// Code lengths looked up in one step; longer codes are searched length by length.
constexpr int kScanFastBits = 9;

// A Huffman table prepared for walking: code lengths and symbols, no coefficient tables.
struct ScanHuffmanTable {
  // (code length + value bits) << 8 | symbol, for codes of up to kScanFastBits; 0: longer
  uint16_t fast[1 << kScanFastBits];
  int32_t maxCode[18];                // largest code of each length, -1 when there is none
  int32_t valueOffset[17];            // index in `values` of a code of that length, less the code
  uint8_t values[256];
};

// Prepares a table from its code counts per length (1..16) and its symbols. False for a table
// no baseline decoder accepts: more than 256 codes, or counts that overflow their lengths.
bool BuildScanHuffmanTable(const uint8_t counts[16], const uint8_t* values, size_t valueCount,
                           ScanHuffmanTable* table);

struct ScanComponent {
  uint8_t h;  // sampling factors 1..4
  uint8_t v;
  const ScanHuffmanTable* dc;
  const ScanHuffmanTable* ac;
};

// One interleaved scan over all components of a frame.
struct ScanLayout {
  int32_t width;
  int32_t height;
  int32_t componentCount;  // 1..4, in scan order
  int32_t restartInterval; // MCUs between restart markers; 0: none may appear
  ScanComponent components[4];
};

// Cuts data[0..length) (after the scan header, without the EOI) right after the frame's last
// MCU when more follows than the pad bits of the last byte and a closing restart marker. The
// last kept byte gets its unused low bits set to 1, and a stuffed zero when it becomes 0xFF.
// Returns the new length; `length` with the data untouched when nothing is to be cut or the
// data cannot be walked (a bad code, too few MCUs, a marker other than the expected restart).
size_t TrimScanToFrame(uint8_t* data, size_t length, const ScanLayout& layout);

// The tables and layout read from JPEG headers, and where the scan data starts.
struct JpegScanHeaders {
  ScanHuffmanTable dc[4];
  ScanHuffmanTable ac[4];
  ScanLayout layout;
  size_t scanStart;  // offset of the entropy-coded data
};

// Reads the segments of data[0..length) (an optional SOI, then segments up to and including the
// first SOS): a baseline frame header, its Huffman tables, a restart interval and an interleaved
// scan over all frame components. False for anything else or anything out of bounds.
bool ReadJpegScanHeaders(const uint8_t* data, size_t length, JpegScanHeaders* out);

}  // namespace qx
