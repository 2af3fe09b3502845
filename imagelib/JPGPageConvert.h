// Page conversion: one whole image in one buffer (raw lines or a JPEG stream) into the form the
// Ni asks for, by copy, whole in memory, or strip by strip for tall pages and low memory.
#pragma once
#include <cstdint>

#include "imagelib/Interface.h"

namespace qx {

// A page this tall (inches) or taller is converted strip by strip.
constexpr double kStripRoadInches = 42.0;

// The continuous-scan request (lIsContScan, pSrcRequest, its size and lines) plays no part.
// `*pDes` null: the output is allocated (FreeMemory); `*pDes` equal to `pSrc`: the output
// replaces the source where it fits in the source's bytes (raw: Line x BytesPerLine, JPEG: its
// size); any other buffer has no known size and is refused with -4001/-1023.
int32_t jpgZYJpegCrop(int32_t lIsContScan, int32_t lIsCompact, const uint8_t* pSrc, uint32_t ulSrcJFIFSize,
                      const uint8_t* pSrcRequest, uint32_t ulSrcRequestJFIFSize, int32_t lSrcRequestLines,
                      uint8_t** pDes, uint32_t* pulDesJFIFSize, Ni* pNi, int32_t* pStatus);

}  // namespace qx
