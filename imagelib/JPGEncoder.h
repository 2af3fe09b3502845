// The own codec's baseline encoder: the tables made from a quality, colour conversion and
// point-sampled chroma, edge padding, the entropy coder of one MCU, and the writer of the
// finished JFIF stream. The strip loop lives in JPGJpegLib, the forward DCT in JPGDecoderSIMD.
#pragma once
#include <cstdint>

#include "imagelib/JPGCommon.h"
#include "imagelib/JPGDecoderSIMD.h"
#include "imagelib/JPGJpegLib.h"

namespace qx {

// The text of the stream's comment segment: exactly 57 bytes, no terminator.
inline constexpr char kJpgEncoderComment[] = "Imvara image library, own baseline JPEG encoder, Fennory.";
static_assert(sizeof kJpgEncoderComment - 1 == 57, "the comment segment carries 57 bytes of text");

// Fills the raw values of tables 0 and 1 (where present) from the quality curve, in single
// precision. 1; -2 without an array.
int32_t jpgInitBaselineDCTQuantTb(JPGQuantTable** tables, int32_t quality);
// Fills DC tables 0 (K.3) and 1 (K.4) and AC tables 0 (K.5) and 1 (K.6) where present, with
// their symbol index maps. 1; -2 without arrays.
int32_t jpgInitBaselineDCTHuffmanTb(JPGHuffTable** dc, JPGHuffTable** ac);

// RGB to YCbCr in 12-bit fixed point: sample i = (R table i [R] + G table i [G] + B table i [B])
// >> 12; the B tables of Cb and Cr carry the 128 offset.
struct JPGColourTables {
  int32_t rY[256], rCb[256], rCr[256];
  int32_t gY[256], gCb[256], gCr[256];
  int32_t bY[256], bCb[256], bCr[256];
};
// Builds the process-wide tables once (whichever thread comes first) and returns them.
const JPGColourTables* jpgBuildRGBToYCbCrTb();

// Copies `lines` lines of `width` pixels, repeating each line's last pixel up to the padded
// width and the last line down to the padded line count.
void jpgPadEdges(const uint8_t* src, uint8_t* dst, int32_t bits, int32_t components, int32_t width, int32_t lines,
                 int32_t srcBytesPerLine, int32_t paddedWidth, int32_t paddedLines, int32_t dstBytesPerLine);

// The divisors of a context's quantisation tables, prepared once per strip.
struct JPGEncodeDivisors {
  JPGQuantDivisors table[4];
};
void jpgPrepareEncodeDivisors(const JPGCodecContext* context, JPGEncodeDivisors* divisors);

// What a strip prepares once for the row encoder: per quantisation table the constants of an
// exact vector division (unsigned division by an invariant integer), and per Huffman table its
// codes and lengths by symbol.
struct JPGEncodePrepared {
  JPGEncodeDivisors scalar;
  const JPGKernels* kernels;  // the CPU's kernel set
  bool vectorDivide;          // every divisor below 32768
  JPGVectorDivisors vector[4];
  uint16_t dcCode[4][256], acCode[4][256];
  uint8_t dcLength[4][256], acLength[4][256];
  uint32_t acPacked[4][256];  // code << 8 | length, one load per AC symbol
};
void jpgPrepareEncode(const JPGCodecContext* context, JPGEncodePrepared* prepared);
// Quantises one block of DCT results with table t: the same values as jpgQuantize.
void jpgQuantizeVector(const int16_t* dct, const JPGEncodePrepared* prepared, int t, int16_t* out);

// Converts, transforms and codes one whole MCU row: `source` holds the row's MCU-height lines
// of at least `paddedWidth` pixels, `sourceLine` bytes apart; `planes` is scratch of
// 3 x paddedWidth x MCU height bytes. The chunk must have room for the row's worst case (and 8
// bytes more).
void jpgEncodeMCURow(EcsChunk* chunk, const JPGCodecContext* context, const JPGEncodePrepared* prepared,
                     const uint8_t* source, int32_t sourceLine, int32_t paddedWidth, uint8_t* planes);

// Bytes one MCU can take at most (every coefficient with its longest code and value), so that
// a row's room can be reserved before it is coded.
uint32_t jpgWorstCaseMCUBytes(const JPGCodecContext* context);

// Completes the last byte with 1 bits and sets the chunk's final size.
void jpgFinishChunk(EcsChunk* chunk);

// Appends a 16-bit value, high byte first, and adds 2 to *length.
void jpgWrite16BE(uint8_t* buffer, uint32_t* length, uint32_t value);

// Writes the whole stream (headers, stuffed entropy data, EOI) into the context's stream buffer.
int32_t jpgWriteJFIFInfo(JPGCodecContext* context);

}  // namespace qx
