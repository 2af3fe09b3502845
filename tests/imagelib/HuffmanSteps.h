// One block's DC or AC decoding through the strip decoder's own inline steps and the tables a
// strip prepares: the Huffman stage alone, for tests that look at it block by block.
#pragma once
#include <cstdint>
#include <vector>

#include "imagelib/JPGHuffDecode.h"

namespace qx {

// *coef and *predictor as the decoder leaves them; the chunk's position moves on success.
inline int32_t DecodeDcStep(EcsChunk* chunk, const JPGHuffTable* table, int32_t* predictor, int32_t* coef) {
  std::vector<uint32_t> fast(size_t{1} << kJpgFastBits);
  JPGLongCodes longCodes{};
  jpgPrepareHuffTable(table, false, fast.data(), &longCodes);
  jpgdec::BitReader r(chunk);
  const int32_t result = jpgdec::DecodeDC(r, table, fast.data(), &longCodes, predictor);
  if (result < 1) return result;
  r.Store(chunk);
  coef[0] = *predictor;
  return result;
}

// Coefficients 1..63 into the row-major `coef` where a value is decoded.
inline int32_t DecodeAcStep(EcsChunk* chunk, const JPGHuffTable* table, const uint8_t* zeroPosition, int32_t* coef) {
  std::vector<uint32_t> fast(size_t{1} << kJpgFastBits);
  JPGLongCodes longCodes{};
  jpgPrepareHuffTable(table, true, fast.data(), &longCodes);
  jpgdec::BitReader r(chunk);
  int16_t block[64] = {};
  bool nonZero = false;
  const int32_t result = jpgdec::DecodeAC(r, table, fast.data(), &longCodes, zeroPosition, block, &nonZero);
  if (result < 1) return result;
  r.Store(chunk);
  for (int k = 1; k < 64; ++k)
    if (block[k]) coef[k] = block[k];
  return result;
}

}  // namespace qx
