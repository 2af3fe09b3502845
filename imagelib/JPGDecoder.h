// The own codec's JPEG header reader: parses a stream held in memory into a decoder context and
// copies its entropy-coded data, one chunk per restart interval, with the byte stuffing removed.
//
// Accepted: baseline sequential DCT (SOF0), 8-bit samples, one or three components, sampling
// factors 1 or 2, 8-bit quantisation tables, Huffman coding, one interleaved full-spectrum scan.
// Anything else is refused with -4; a damaged header with -302.
#pragma once
#include <cstdint>

#include "imagelib/JPGJpegLib.h"

namespace qx {

// Reads `stream` (`size` bytes) into a freshly reset context. Header-only still scans the
// whole stream and copies the entropy data (the chunk count is part of the answer) but builds
// no decoding tables. MSGOut; what was allocated stays in the context either way.
int32_t jpgReadJFIFInfo(JPGCodecContext* context, const uint8_t* stream, uint32_t size, int32_t headerOnly);

// The code byte of the next marker (0xC0..0xFE), 0 for a stuffed byte (FF 00), or -1 when the
// data end first. APP2..APP15 and COM segments are skipped by their length; when such a segment
// reaches the end of the data, its marker is returned with the position at the end. The
// position never passes `size`.
int32_t jpgNextMarker(const uint8_t* stream, uint32_t* pos, uint32_t size);

// Byte-order readers: read at *pos and advance it, never past `limit`. False (nothing read,
// *pos unchanged) when fewer bytes than the value's width remain before `limit`.
bool jpgRead16BE(const uint8_t* stream, uint32_t limit, uint32_t* pos, uint32_t* value);
bool jpgRead32BE(const uint8_t* stream, uint32_t limit, uint32_t* pos, uint32_t* value);
bool jpgRead16(const uint8_t* stream, uint32_t limit, uint32_t* pos, uint32_t* value);
bool jpgRead32(const uint8_t* stream, uint32_t limit, uint32_t* pos, uint32_t* value);

// ---- MCU decoding of the strip decoder.

// What a strip call prepares once from the context's tables: the dequantisers as 16-bit lanes,
// and per Huffman table a one-step decode of the next kJpgFastBits bits where they hold a whole
// code: bits 0-4 the bits to consume, bit 7 set when those include the value bits too,
// bits 8-15 the symbol, bits 16-31 the value. 0 where the full search of the table decides.
struct JPGKernels;
constexpr int kJpgFastBits = 10;  // the window bits the one-step decode looks at
// Per code length the largest code (-1: none) and index - code, for codes past the lookup.
struct JPGLongCodes {
  int32_t maxCode[17];
  int32_t offset[17];
};
struct JPGDecodePrepared {
  const JPGKernels* kernels;  // the CPU's kernel set
  alignas(16) int16_t dequant[4][64];
  uint32_t dcFast[4][1 << kJpgFastBits];
  uint32_t acFast[4][1 << kJpgFastBits];
  JPGLongCodes dcLong[4];
  JPGLongCodes acLong[4];
};
constexpr uint32_t kJpgFastWithValue = 0x80;
void jpgPrepareDecode(const JPGCodecContext* context, JPGDecodePrepared* prepared);

// The next 32 bits of the data at `data`, shifted by `bitPos` (0..7), first bit most
// significant. Reads 5 bytes: the chunk's data carry spare bytes after their end.
uint32_t jpgFetchBits(const uint8_t* data, uint32_t bitPos);

// Decodes the DC coefficient of one block from the chunk at its byte and bit position:
// *coef := *predictor + the decoded difference, *predictor := *coef. 1, or -301 for a position
// past the chunk's size, a code that is not in the table, or a category above 11.
int32_t jpgDecodingDCFirst(EcsChunk* chunk, const JPGHuffTable* table, int32_t* predictor, int32_t* coef);
// Decodes the AC coefficients 1..63 of one block into the row-major `coef` (left as they are
// where no value is decoded; at the chunk's end the rest stay). 1, or -301 for a code that is
// not in the table, 16 leading one bits, or a run past coefficient 63.
int32_t jpgDecodingHuff(EcsChunk* chunk, const JPGHuffTable* table, const uint8_t* zeroPosition, int32_t* coef);

// Decodes up to `count` MCUs of one MCU row from the chunk into component planes: component c
// at its own resolution (8 x H samples across and 8 x V lines per MCU), the first MCU at
// planes[c], planeStride[c] bytes per plane line. *decoded: the MCUs decoded whole. When one
// fails, partialBlocks[c] tells how many of its blocks of component c were decoded (at their
// place in the planes). 1 or the first failure (-301). The context must have passed
// jpgDecoderContextUsable.
int32_t jpgDecodeMCUs(EcsChunk* chunk, const JPGCodecContext* context, const JPGDecodePrepared* prepared, int32_t count,
                      uint8_t* const planes[3], const int32_t planeStride[3], int32_t* decoded,
                      int32_t partialBlocks[3]);
// The blocks a failed MCU left in the planes (at the planes' start), written into the MCU at
// `dest` with replication, component c at byte c of each pixel: what a failure leaves behind.
void jpgPutPartialMCU(const JPGCodecContext* context, const uint8_t* const planes[3], const int32_t planeStride[3],
                      const int32_t partialBlocks[3], uint8_t* dest, int32_t bytesPerLine);

// True when every component has its tables, its sampling and replication factors fill the MCU,
// and the zero-position table is there: what jpgDecodeMCU relies on.
bool jpgDecoderContextUsable(const JPGCodecContext* context);

}  // namespace qx
