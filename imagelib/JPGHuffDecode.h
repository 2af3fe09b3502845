// Huffman decoding of the own strip decoder: the tables a strip prepares once, the bit reader
// and the decoding of one block's DC and AC coefficients. The decoding is inline so that the
// MCU loop keeps the reader in registers.
#pragma once
#include <cstdint>
#include <cstring>

#include "imagelib/JPGJpegLib.h"

namespace qx {

struct JPGKernels;

// What a strip call prepares once from the context's tables: the dequantisers as 16-bit lanes,
// and per Huffman table a one-step decode of the next kJpgFastBits bits where they hold a whole
// code: bits 0-4 the bits to consume, bit 7 set when those include the value bits too,
// bits 8-15 the symbol, bits 16-31 the value. 0 where the full search of the table decides.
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
// The one-step decode (1 << kJpgFastBits entries) and the long-code search of one table.
void jpgPrepareHuffTable(const JPGHuffTable* table, bool ac, uint32_t* fast, JPGLongCodes* longCodes);

// Logs damaged entropy data; -301.
int32_t jpgEntropyDamaged();

namespace jpgdec {

// The chunk's read position, kept in registers while an MCU is decoded: a left-aligned bit
// buffer holding `count` (at least 32 after a refill) bits from the position on, and the index
// of the next byte to load. Bytes past the chunk's size read as 0, which is what the chunk's
// zeroed spare bytes hold, without touching them.
struct BitReader {
  const uint8_t* data;
  uint64_t size;
  uint64_t buf;
  uint64_t fill;
  int count;

  BitReader(const EcsChunk* chunk) : data(chunk->data), size(chunk->capacity), buf(0), fill(chunk->bytePos), count(0) {
    Refill();
    const int skip = static_cast<int>(chunk->bitPos & 7);
    buf <<= skip;
    count -= skip;
  }
  // The bit and the byte position of the next unread bit.
  inline uint64_t Position() const { return fill * 8 - static_cast<uint64_t>(count); }
  inline uint64_t Byte() const { return Position() >> 3; }
  inline void Refill() {
    if (count >= 32) return;
    if (fill + 8 <= size) {
      uint64_t v;
      std::memcpy(&v, data + fill, 8);
      buf |= __builtin_bswap64(v) >> count;
      const int take = (63 - count) >> 3;
      fill += static_cast<uint64_t>(take);
      count += 8 * take;
    } else {
      while (count <= 56) {
        const uint64_t b = fill < size ? data[fill] : 0u;
        buf |= b << (56 - count);
        ++fill;
        count += 8;
      }
    }
  }
  inline void Skip(int n) {
    buf <<= n;
    count -= n;
  }
  void Store(EcsChunk* chunk) const {
    // The position may stand a few bytes past a damaged chunk's end; the next DC check stops it.
    const uint64_t bit = fill * 8 - static_cast<uint64_t>(count);
    chunk->bytePos = (bit >> 3) > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(bit >> 3);
    chunk->bitPos = static_cast<uint32_t>(bit & 7);
  }
};

// The value of `s` (1..15) bits following the top `used` bits of the window, sign-extended.
inline int32_t Extend(uint64_t window, int used, int s) {
  int32_t v = static_cast<int32_t>((window << used) >> (64 - s));
  if (v < (1 << (s - 1))) v += 1 - (1 << s);
  return v;
}

// Searches the indices from..to-1 for the code that the window's top bits begin with.
inline int SearchCode(const JPGHuffTable* t, uint32_t top, int from, int to) {
  for (int k = from; k < to; ++k) {
    const int length = t->codeLength[k];
    if (length >= 1 && (top >> (32 - length)) == t->code[k]) return k;
  }
  return -1;
}

// The code longer than 8 bits that the window's top bits begin with, by the canonical codes'
// largest code per length; -1 when there is none. (Where the lookup holds no short code, only
// a longer one can match.)
inline int LongCode(const JPGLongCodes* t, uint32_t top) {
  for (int length = 9; length <= 16; ++length) {
    const int32_t code = static_cast<int32_t>(top >> (32 - length));
    if (code <= t->maxCode[length]) return code + t->offset[length];
  }
  return -1;
}

// DC difference of one block. The predictor wraps modulo 2^32, as a damaged stream may drive
// it past any range; only its low 16 bits reach the inverse DCT. `fast` and `longCodes` are the
// table's prepared forms (jpgPrepareHuffTable).
__attribute__((always_inline)) inline int32_t DecodeDC(BitReader& r, const JPGHuffTable* t, const uint32_t* fast,
                                                       const JPGLongCodes* longCodes, int32_t* predictor) {
  if (r.Byte() > r.size) return jpgEntropyDamaged();
  r.Refill();
  const uint64_t w = r.buf;
  const uint32_t top = static_cast<uint32_t>(w >> 32);
  int length, s;
  const uint32_t entry = fast[top >> (32 - kJpgFastBits)];
  if (entry & kJpgFastWithValue) {
    r.Skip(static_cast<int>(entry & 0x1F));
    const int32_t v = static_cast<int16_t>(entry >> 16);
    *predictor = static_cast<int32_t>(static_cast<uint32_t>(*predictor) + static_cast<uint32_t>(v));
    return JPGMsg_Ok;
  }
  if (entry) {
    length = entry & 0x1F;
    s = (entry >> 8) & 0xFF;
  } else {
    int index = t->lookup[top >> 24];
    if (index == 255) {
      index = LongCode(longCodes, top);
      if (index < 0) return jpgEntropyDamaged();
    }
    length = t->codeLength[index];
    s = t->huffval[index];
  }
  // An 8-bit baseline difference has at most 11 bits; a larger category is damage.
  if (s > 11) return jpgEntropyDamaged();
  int32_t v = 0;
  if (s) v = Extend(w, length, s);
  r.Skip(length + s);
  *predictor = static_cast<int32_t>(static_cast<uint32_t>(*predictor) + static_cast<uint32_t>(v));
  return JPGMsg_Ok;
}

// AC coefficients of one block into the row-major int16 block. `kChecked`: the byte position
// is tested against the chunk's size before every code, as the decoding must stop there; a
// block that cannot reach the end (63 codes of at most 31 bits) runs without the test.
template <bool kChecked>
__attribute__((always_inline)) inline int32_t DecodeACRun(BitReader& r, const JPGHuffTable* t, const uint32_t* fast,
                                                          const JPGLongCodes* longCodes, const uint8_t* zeroPosition,
                                                          int16_t* coef, int* last) {
  int k = 1;
  const uint64_t endBits = r.size * 8;
  while (!kChecked || r.Position() < endBits) {
    r.Refill();
    const uint64_t w = r.buf;
    const uint32_t top = static_cast<uint32_t>(w >> 32);
    int length, rs;
    const uint32_t entry = fast[top >> (32 - kJpgFastBits)];
    if (entry & kJpgFastWithValue) {
      // Code and value bits in one step.
      r.Skip(static_cast<int>(entry & 0x1F));
      rs = static_cast<int>((entry >> 8) & 0xFF);
      if (rs == 0x00) break;
      if (rs == 0xF0) {
        k += 16;
        if (k > 63) break;
        continue;
      }
      k += rs >> 4;
      if (k > 63) return jpgEntropyDamaged();
      coef[kJpgZigZag[k]] = static_cast<int16_t>(entry >> 16);
      if (++k > 63) break;
      continue;
    }
    if (entry) {
      length = entry & 0x1F;
      rs = (entry >> 8) & 0xFF;
    } else if (t->lookup[top >> 24] == 255 && (top >> 16) != 0xFFFF) {
      const int index = LongCode(longCodes, top);
      if (index < 0) return jpgEntropyDamaged();
      length = t->codeLength[index];
      rs = t->huffval[index];
    } else {
      int ones = zeroPosition[top >> 24];
      if (ones == 255) {
        const int more = zeroPosition[(top >> 16) & 0xFF];
        if (more == 255) return jpgEntropyDamaged();
        ones = 8 + more;
      }
      int index;
      if (t->firstIndex[ones + 1] < t->shortCount) {
        index = t->lookup[top >> 24];
        if (index == 255) return jpgEntropyDamaged();
      } else {
        index = SearchCode(t, top, t->firstIndex[ones], t->firstIndex[ones + 1]);
        if (index < 0) return jpgEntropyDamaged();
      }
      length = t->codeLength[index];
      rs = t->huffval[index];
    }
    if (rs == 0x00) {
      r.Skip(length);
      break;
    }
    if (rs == 0xF0) {
      r.Skip(length);
      k += 16;
      if (k > 63) break;
      continue;
    }
    const int s = rs & 15;
    k += rs >> 4;
    // A run past the last coefficient has no place in the block.
    if (k > 63) return jpgEntropyDamaged();
    int32_t v = 0;
    if (s) v = Extend(w, length, s);
    r.Skip(length + s);
    coef[kJpgZigZag[k]] = static_cast<int16_t>(v);
    if (++k > 63) break;
  }
  *last = k;
  return JPGMsg_Ok;
}

// *nonZero is set when anything past the DC may have been written: the block then takes the
// full inverse DCT, which gives the same samples for a block whose AC values are all zero.
__attribute__((always_inline)) inline int32_t DecodeAC(BitReader& r, const JPGHuffTable* t, const uint32_t* fast,
                                                       const JPGLongCodes* longCodes, const uint8_t* zeroPosition,
                                                       int16_t* coef, bool* nonZero) {
  constexpr uint64_t kLongestBlockBits = 63 * 31 + 64;
  int last = 1;
  const uint64_t position = r.Position(), endBits = r.size * 8;
  const int32_t result = position < endBits && endBits - position > kLongestBlockBits
                             ? DecodeACRun<false>(r, t, fast, longCodes, zeroPosition, coef, &last)
                             : DecodeACRun<true>(r, t, fast, longCodes, zeroPosition, coef, &last);
  *nonZero = last > 1;
  return result;
}

}  // namespace jpgdec

}  // namespace qx
