// The tests' plain model of the own encoder's steps.
#include "EncoderReference.h"

#include <cstdlib>

#include "imagelib/JPGDecoderSIMD.h"
#include "imagelib/JPGStandardTables.h"

namespace qx {

namespace {

// MSB first, one bit at a time; a byte that fills moves the position on and the next byte
// starts cleared.
struct SlowBits {
  // Belongs to the caller. The position lives in the chunk, so a new writer on the same chunk
  // continues where the last one stopped. The buffer needs one byte beyond the last full one,
  // because Put clears it.
  EcsChunk* chunk;
  // Writes the low `length` bits; a length of 0 writes nothing. No zero byte is inserted after
  // 0xFF at this stage.
  void Put(uint32_t bits, int length) {
    for (int i = length - 1; i >= 0; --i) {
      uint8_t& byte = chunk->data[chunk->bytePos];
      if (chunk->bitPos == 0) byte = 0;
      if ((bits >> i) & 1) byte = static_cast<uint8_t>(byte | (0x80u >> chunk->bitPos));
      if (++chunk->bitPos == 8) {
        chunk->bitPos = 0;
        ++chunk->bytePos;
        chunk->data[chunk->bytePos] = 0;
      }
    }
  }
};

// The number of bits in the magnitude: 0 gives 0, -3 gives 2 and 1023 gives 10.
int Category(int32_t v) {
  int s = 0;
  for (uint32_t m = static_cast<uint32_t>(std::abs(v)); m; m >>= 1) ++s;
  return s;
}

void PutCode(SlowBits& w, const JPGHuffTable* t, int symbol) {
  // symbolIndex leads from a symbol to its place in code order, which code and codeLength share.
  const int index = t->symbolIndex[symbol];
  w.Put(t->code[index], t->codeLength[index]);
}

// The category's code, then its low bits of v (of v - 1 when negative).
void PutValue(SlowBits& w, const JPGHuffTable* t, int run, int32_t v) {
  const int s = Category(v);
  // The symbol has the zero run in its high four bits and the category in the low four: -3 after
  // four zeros is 0x42. DC differences pass a run of 0.
  PutCode(w, t, run * 16 + s);
  // For -3 the category is 2 and the low two bits of -4 are 00; for 3 they are 11. A value of 0
  // has category 0 and adds no bits.
  w.Put(static_cast<uint32_t>(v < 0 ? v - 1 : v) & ((1u << s) - 1u), s);
}

void EncodeAC(SlowBits& w, const int32_t* coef, const JPGHuffTable* t) {
  // If every AC coefficient is zero this ends at 0, the loop below does nothing and the
  // end-of-block code stands alone.
  int last = 63;
  while (last > 0 && coef[kJpgZigZag[last]] == 0) --last;
  int run = 0;
  for (int k = 1; k <= last; ++k) {
    int32_t v = coef[kJpgZigZag[k]];
    if (v == 0) {
      // Sixteen zeros go out as one 0xF0. The loop ends at the last nonzero value, so trailing
      // zeros never produce this code.
      if (++run == 16) {
        PutCode(w, t, 0xF0);
        run = 0;
      }
      continue;
    }
    // The tables code AC values of up to 10 bits.
    v = v > 1023 ? 1023 : (v < -1023 ? -1023 : v);
    PutValue(w, t, run, v);
    run = 0;
  }
  // A nonzero coefficient at position 63 completes the block, so no end-of-block code follows.
  if (last < 63) PutCode(w, t, 0x00);
}

}  // namespace

void RefLoadBlocks(const uint8_t* pixel, EcsBlockArea* area, int32_t bytesPerLine, int32_t mcuWidth,
                   int32_t mcuHeight) {
  int block = 0;
  for (int by = 0; by < mcuHeight; by += 8)
    for (int bx = 0; bx < mcuWidth; bx += 8, ++block)
      for (int v = 0; v < 8; ++v)
        for (int u = 0; u < 8; ++u)
          area[0].coef[64 * block + 8 * v + u] = pixel[(by + v) * bytesPerLine + bx + u] - 128;
  area[0].blockCount = block;
}

void RefConvertRGBToYCbCr(const uint8_t* pixel, EcsBlockArea* area, int32_t bytesPerLine, int32_t mcuWidth,
                          int32_t mcuHeight, const JPGColourTables* t, int32_t shift, const uint8_t* hReplication,
                          const uint8_t* vReplication) {
  const int32_t* const rTab[3] = {t->rY, t->rCb, t->rCr};
  const int32_t* const gTab[3] = {t->gY, t->gCb, t->gCr};
  const int32_t* const bTab[3] = {t->bY, t->bCb, t->bCr};
  for (int c = 0; c < 3; ++c) {
    const int hRep = hReplication[c], vRep = vReplication[c];
    int block = 0;
    // A block covers 8 * vRep lines and 8 * hRep columns of pixels: at 2 x 2 replication, a 16 x
    // 16 MCU gives a single block.
    for (int by = 0; by < mcuHeight; by += 8 * vRep)
      for (int bx = 0; bx < mcuWidth; bx += 8 * hRep, ++block)
        for (int v = 0; v < 8; ++v)
          for (int u = 0; u < 8; ++u) {
            const uint8_t* p = pixel + (by + v * vRep) * bytesPerLine + (bx + u * hRep) * 3;
            // The sum is fixed point. The chroma tables already contain the offset of 128, so grey
            // comes out as 0 after the level shift.
            area[c].coef[64 * block + 8 * v + u] = ((rTab[c][p[0]] + gTab[c][p[1]] + bTab[c][p[2]]) >> shift) - 128;
          }
    area[c].blockCount = block;
  }
}

void RefFDCTQuant(int32_t* block, const int32_t* scaled) {
  int16_t in[64], dct[64];
  for (int k = 0; k < 64; ++k) in[k] = static_cast<int16_t>(block[k]);
  // The transform and the division are the library's scalar routines, so this model checks the
  // vector paths and the coding order around them, not these routines themselves.
  jpgFDCT16Scalar(in, dct);
  JPGQuantDivisors divisors;
  jpgPrepareDivisors(scaled, &divisors);
  jpgQuantize(dct, &divisors, block);
}

void RefIDCT(int32_t* block, const int32_t* scaled) {
  int16_t coef[64], dequant[64], out[64];
  for (int k = 0; k < 64; ++k) {
    coef[k] = static_cast<int16_t>(block[k]);
    dequant[k] = static_cast<int16_t>(scaled[k]);
  }
  jpgIDCT16Scalar(coef, dequant, out);
  for (int k = 0; k < 64; ++k) block[k] = out[k];
}

void RefEncodeAC(EcsChunk* chunk, const int32_t* coef, const JPGHuffTable* table) {
  SlowBits w{chunk};
  EncodeAC(w, coef, table);
}

void RefEncodeMCU(EcsChunk* chunk, const JPGCodecContext* c, EcsBlockArea* blocks, int32_t* dcPredictors) {
  SlowBits w{chunk};
  for (int comp = 0; comp < c->components; ++comp) {
    const JPGHuffTable* dc = c->dc[c->dcSelector[comp]];
    const JPGHuffTable* ac = c->ac[c->acSelector[comp]];
    const int32_t* scaled = c->quant[c->quantSelector[comp]]->scaled;
    for (int b = 0; b < blocks[comp].blockCount; ++b) {
      int32_t coef[64];
      // Works on a copy, since RefFDCTQuant overwrites its block and the caller's samples stay as
      // they were.
      for (int k = 0; k < 64; ++k) coef[k] = blocks[comp].coef[64 * b + k];
      RefFDCTQuant(coef, scaled);
      // A difference beyond 11 bits is limited; the predictor follows what a decoder rebuilds.
      int32_t diff = coef[0] - dcPredictors[comp];
      // With a difference of 2100, 2047 is coded and the predictor rises by 2047, so the remaining
      // 53 enters the next block's difference. Without the limit the category could exceed 11, the
      // largest in the DC tables.
      diff = diff > 2047 ? 2047 : (diff < -2047 ? -2047 : diff);
      dcPredictors[comp] += diff;
      PutValue(w, dc, 0, diff);
      EncodeAC(w, coef, ac);
    }
  }
}

}  // namespace qx
