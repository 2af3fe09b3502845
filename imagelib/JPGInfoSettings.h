// Codec tables of the own baseline codec: the quantisation and Huffman table records, their
// builders, the leading-one table of the AC decoder, and the constants both directions share.
#pragma once
#include <cstdint>

namespace qx {

struct JPGQuantTable {
  uint8_t raw[64];     // row-major (row v, column u at 8v + u), zig-zag order undone
  int32_t scaled[64];  // made by jpgBuildQuantTb
};

struct JPGHuffTable {
  int32_t codeCount;        // sum of the BITS counts, at most 255
  uint8_t bits[16];         // codes of length 1..16
  uint8_t huffval[256];     // symbols in code order; 0 past the code count
  uint16_t code[256];       // code of the symbol at each index, right-aligned
  uint8_t codeLength[256];  // length in bits of each index's code
  uint8_t symbolIndex[256]; // per symbol value its index in huffval (encoder tables)
  uint8_t firstIndex[17];   // entry n: first index whose code starts with exactly n one bits
  int32_t shortCount;       // codes of at most 8 bits (they come first)
  uint8_t lookup[256];      // next 8 bits of data -> index of the short code they begin with, or 255
};

constexpr int kJpgMaxHuffCodes = 255;  // indices are bytes and 255 marks "no short code"

// For each zig-zag position the row-major index of its coefficient.
extern const uint8_t kJpgZigZag[64];
// 16384 x s(v) x s(u), s(0) = 1, s(k) = sqrt(2) cos(k pi / 16): the AAN DCT scale factors.
extern const int32_t kJpgAanScale[64];

// v + 128 clamped to 0..255.
inline uint8_t jpgRangeLimit(int32_t v) {
  v += 128;
  return static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v));
}

// scaled[k] = (raw[k] x AAN[k] + 2^(shift-1)) >> shift. The encoder uses shift 11, the decoder 12.
// `mode`: 0 decoder, 1 encoder (both compute the same). 1, or -2 for a missing table or a shift
// outside 1..20.
int32_t jpgBuildQuantTb(int32_t mode, JPGQuantTable* table, int32_t shift);

// True when BITS and the code count agree, the count is at most 255 and the canonical codes fit
// their lengths (a prefix code). Builders refuse anything else.
bool jpgHuffTableIsValid(const JPGHuffTable* table);

// Fills codes, lengths, classes, the short-code count and the lookup from codeCount, BITS and
// HUFFVAL. 1; -2 for a missing table; -302 for a table that is not a valid prefix code.
int32_t jpgBuildHuffTb(JPGHuffTable* table);
// Fills firstIndex from the codes and lengths. 1, or -2 for a missing table.
int32_t jpgSortHuffTb(JPGHuffTable* table);

// The leading-one table: entry b is the count of leading one bits of b; entry 255 is 255.
constexpr int kJpgZeroPositionSize = 256;
int32_t jpgBuildZeroPositionTable(uint8_t* table);

}  // namespace qx
