// MCU decoding and the strip loop of the own strip decoder: MCUs into component planes, the
// planes' lines to the caller's pixels.
#pragma once
#include <cstdint>

#include "imagelib/JPGHuffDecode.h"
#include "imagelib/JPGJpegLib.h"

namespace qx {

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
// and the zero-position table is there: what jpgDecodeMCUs relies on.
bool jpgDecoderContextUsable(const JPGCodecContext* context);

// Decodes the lines posY .. stripEnd - 1 of a checked context into `buffer` (its first line
// is posY), gray or R, G, B. The chunks' positions carry to the next strip. 1, -301 for damaged
// data (the lines decoded before stay, converted), or the conversion's failure.
int32_t jpgDecodeStrip(JPGCodecContext* context, int32_t id, uint8_t* buffer, int32_t posY, int32_t stripEnd,
                       int32_t bytesPerLine);

}  // namespace qx
