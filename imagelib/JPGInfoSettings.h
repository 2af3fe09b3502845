// Codec tables of the own baseline codec: the quantisation and Huffman table records, their
// builders, the leading-one table of the AC decoder, and the constants both directions share.
// Also the JFIF strip merger, which joins complete JPEG pieces into one stream.
#pragma once
#include <cstdint>

#include "imagelib/JPGStandardTables.h"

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

// ---- The JFIF strip merger: joins complete baseline JPEG pieces of the same geometry into one
// stream with the first piece's headers, a restart marker between pieces, and a head of its own.
// Zeroed by the caller and filled (output, capacity, width, height, densities, restart interval;
// the rest is taken from the first piece) before the first call. It allocates nothing.
struct JfifMergeRecord {
  uint8_t* output;          // the caller's buffer; at the end the finished stream starts here
  int32_t used;             // bytes in use; the first piece reserves kJfifHeadRoom at the start
  int32_t capacity;
  int32_t bitsPerPixel;     // 8 or 24, from the first piece's SOF0
  int32_t width;            // 1..65535, from the first piece's SOF0
  int32_t height;           // 0..65535: lines of the finished image, written into the SOF0
  int32_t stripHeight;      // lines of one piece, from the first piece's SOF0
  int32_t xDensity;         // dots per inch
  int32_t yDensity;
  int32_t samplingCode;     // 0, 16 (2 across, MCU 16 x 8), 32 (2 down, MCU 8 x 16), 48 (2 x 2)
  int32_t restartInterval;  // 0: no restart markers; -1: computed at the end; 1..65535: given
  int32_t jpegMode;         // the first piece was a JPEG stream
  int32_t piecesJoined;     // pieces appended while the restart interval is not 0
  int32_t sof0HeightPos;    // output position of the SOF0 height's high byte
  int32_t driPos;           // output position of the first piece's DRI interval, 0 when none
};

constexpr int32_t kJfifHeadRoom = 1024;

// Appends one piece (null data appends nothing); a final flag other than 0 then finishes the
// stream. 1; -2 wrong parameters; -6 wrong calling sequence (also: the piece does not fit); at
// the end the failure of jpgJFIFGetDRI.
int32_t jpgJFIFWrite(JfifMergeRecord* record, const uint8_t* data, int32_t length, int32_t final);
// The restart interval of a piece: its MCU count. 1; -2; -4 for 1 bit per pixel.
int32_t jpgJFIFGetDRI(int32_t samplingCode, int32_t bitsPerPixel, int32_t width, int32_t lines, int32_t* interval);
// Zeroes the record (null does nothing).
void jpgJFIFFree(JfifMergeRecord* record);

// The 56 bytes of the merger's comment segment.
extern const char kJfifMergeComment[57];

}  // namespace qx
