// A plain model of the own encoder's steps, as the tests' reference: samples of one MCU into
// blocks (gray, or RGB to YCbCr through the process-wide colour tables with point sampling),
// the forward DCT and quantisation of one block, and the entropy coding of one MCU with a
// bit-by-bit writer. The library's row coder must give the same bits.
#pragma once
#include <cstdint>

#include "imagelib/JPGEncoder.h"

namespace qx {

// Level-shifted samples of one gray MCU (blocks in raster order) into area[0].
void RefLoadBlocks(const uint8_t* pixel, EcsBlockArea* area, int32_t bytesPerLine, int32_t mcuWidth, int32_t mcuHeight);
// One colour MCU converted with the tables (`shift` 12), each component's blocks at its
// sampling, the pixel at the top left of each hRep x vRep cell taken.
void RefConvertRGBToYCbCr(const uint8_t* pixel, EcsBlockArea* area, int32_t bytesPerLine, int32_t mcuWidth,
                          int32_t mcuHeight, const JPGColourTables* tables, int32_t shift, const uint8_t* hReplication,
                          const uint8_t* vReplication);
// Replaces 64 level-shifted samples by quantised coefficients (row-major) with the scaled
// quantisers: the fast forward DCT, then the rounding division.
void RefFDCTQuant(int32_t* block, const int32_t* scaled);
// The inverse DCT of a block of coefficients (row-major, low 16 bits taken) with the scaled
// dequantisers: 64 values before the level shift.
void RefIDCT(int32_t* block, const int32_t* scaled);
// Codes positions 1..63 of a quantised block (row-major) at the chunk's position.
void RefEncodeAC(EcsChunk* chunk, const int32_t* coef, const JPGHuffTable* table);
// Transforms, quantises and codes one MCU of blocks at the chunk's position; the predictors
// follow the (limited) differences coded.
void RefEncodeMCU(EcsChunk* chunk, const JPGCodecContext* context, EcsBlockArea* blocks, int32_t* dcPredictors);

}  // namespace qx
