// The own codec's baseline encoder.
#include "imagelib/JPGEncoder.h"

#include <cmath>
#include <cstring>

#include "imagelib/Interface.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace qx {

namespace {
constexpr char kJpgUnit[] = ".\\JPGEncoder";

constexpr uint32_t kStreamInitial = 2u * 1024u * 1024u;

// The largest categories the tables code: 11 for a DC difference, 10 for an AC value.
constexpr int32_t kMaxDcDiff = 2047;
constexpr int32_t kMaxAcValue = 1023;

void FillHuffman(JPGHuffTable* t, const uint8_t bits[16], const uint8_t* values, int count) {
  std::memset(t, 0, sizeof *t);
  std::memcpy(t->bits, bits, 16);
  std::memcpy(t->huffval, values, static_cast<size_t>(count));
  t->codeCount = count;
  for (int k = 0; k < count; ++k) t->symbolIndex[values[k]] = static_cast<uint8_t>(k);
}

inline int BitLength(uint32_t v) { return v ? 32 - __builtin_clz(v) : 0; }

// MSB-first bit output into a chunk's data; whole bytes leave the accumulator as they fill.
struct BitWriter {
  uint8_t* data;
  uint32_t pos;
  uint64_t acc;  // the low `count` bits are pending
  int count;

  explicit BitWriter(const EcsChunk* chunk)
      : data(chunk->data), pos(chunk->bytePos), acc(0), count(static_cast<int>(chunk->bitPos & 7)) {
    if (count) acc = data[pos] >> (8 - count);
  }
  // 1 to 27 bits at a time, nothing set above them. Branch-free: the pending bits (fewer than 8
  // between calls) and the new ones are stored as one big-endian word at the byte in progress,
  // the bits after them cleared; whole bytes then count as written. The chunk keeps 8 spare
  // bytes past the room reserved for the row.
  inline void Put(uint32_t bits, int length) {
    acc = (acc << length) | bits;
    count += length;
    const uint64_t be = __builtin_bswap64(acc << (64 - count));
    std::memcpy(data + pos, &be, 8);
    pos += static_cast<uint32_t>(count >> 3);
    count &= 7;
  }
  void Store(EcsChunk* chunk) {
    while (count >= 8) {
      data[pos++] = static_cast<uint8_t>(acc >> (count - 8));
      count -= 8;
    }
    // The byte in progress holds the pending bits at its top, the rest cleared.
    data[pos] = count ? static_cast<uint8_t>((acc << (8 - count)) & 0xFF) : 0;
    chunk->bytePos = pos;
    chunk->bitPos = static_cast<uint32_t>(count);
  }
};

inline void PutSymbol(BitWriter& w, const JPGHuffTable* t, int symbol) {
  const int index = t->symbolIndex[symbol];
  w.Put(t->code[index], t->codeLength[index]);
}

// A value's category and its low bits (of value - 1 when negative).
inline void PutValue(BitWriter& w, const JPGHuffTable* t, int run, int32_t v) {
  const uint32_t magnitude = static_cast<uint32_t>(v < 0 ? -v : v);
  const int s = BitLength(magnitude);
  const int index = t->symbolIndex[(run << 4) | s];
  const uint32_t bits = static_cast<uint32_t>(v < 0 ? v - 1 : v);
  w.Put((static_cast<uint32_t>(t->code[index]) << s) | (bits & ((1u << s) - 1u)), t->codeLength[index] + s);
}

void EncodeAC(BitWriter& w, const int32_t* coef, const JPGHuffTable* t) {
  int last = 63;
  while (last > 0 && coef[kJpgZigZag[last]] == 0) --last;
  int run = 0;
  for (int k = 1; k <= last; ++k) {
    int32_t v = coef[kJpgZigZag[k]];
    if (v == 0) {
      if (++run == 16) {
        PutSymbol(w, t, 0xF0);
        run = 0;
      }
      continue;
    }
    if (v > kMaxAcValue) v = kMaxAcValue;
    if (v < -kMaxAcValue) v = -kMaxAcValue;
    PutValue(w, t, run, v);
    run = 0;
  }
  if (last < 63) PutSymbol(w, t, 0x00);
}

bool EnsureRoom(uint8_t** buffer, uint32_t used, uint32_t* capacity, uint64_t need) {
  if (*capacity > used && *capacity - used > need) return true;
  if (static_cast<uint64_t>(*capacity) + need + 1 > UINT32_MAX - 8) {
    FreeMemory(*buffer);
    *buffer = nullptr;
    return false;
  }
  *buffer = jpgGrowBuffer(*buffer, used, capacity, 0, static_cast<uint32_t>(need + 1));
  return *buffer != nullptr;
}

inline void Put8(uint8_t* b, uint32_t* n, uint32_t v) { b[(*n)++] = static_cast<uint8_t>(v); }

void WriteMarker(uint8_t* b, uint32_t* n, uint32_t code, uint32_t length) {
  Put8(b, n, 0xFF);
  Put8(b, n, code);
  jpgWrite16BE(b, n, length);
}

}  // namespace

int32_t jpgInitBaselineDCTQuantTb(JPGQuantTable** tables, int32_t quality) {
  JPG_LOG(kJpgLogInner, "[%s:%d] %s In: quality=%d\n", quality);
  if (!tables) {
    JPG_LOG(kJpgLogInterface, "[%s:%d] %s Error!!MSGOut: %d\n", JPGMsg_BadValue);
    return JPGMsg_BadValue;
  }
  int32_t a = quality + 1;
  if (a > 128) a = 128;
  if (a < 1) a = 1;
  const float af = static_cast<float>(a);
  float s;
  if (a <= 50) {
    const float t = 0.032f * af;
    s = t * t;
  } else if (a <= 75) {
    s = 1.0f + 0.0576f * (af - 50.0f);
  } else if (a <= 90) {
    s = 1.44f + 2.0f * (af - 75.0f);
  } else {
    s = 31.44f + 7.2f * (af - 90.0f);
  }
  const float offset = s > 1.0f ? std::floor(s) - 1.0f : 0.0f;
  const float inverse = 1.0f / s;
  const uint8_t* standard[2] = {kLuminanceQuant, kChrominanceQuant};
  for (int t = 0; t < 2; ++t) {
    if (!tables[t]) continue;
    for (int k = 0; k < 64; ++k) {
      float v = std::floor((static_cast<float>(standard[t][k]) + offset) * inverse);
      const int zz = kJpgZigZag[k];
      if (zz <= 6)
        v = std::floor(v * 0.9f + 0.5f);
      else if (zz <= 15)
        v = std::floor(v * 0.95f + 0.5f);
      const int q = v < 1.0f ? 1 : (v > 255.0f ? 255 : static_cast<int>(v));
      tables[t]->raw[k] = static_cast<uint8_t>(q);
    }
  }
  JPG_LOG(kJpgLogInner, "[%s:%d] %s MSGOut: %d\n", JPGMsg_Ok);
  return JPGMsg_Ok;
}

int32_t jpgInitBaselineDCTHuffmanTb(JPGHuffTable** dc, JPGHuffTable** ac) {
  JPG_LOG(kJpgLogInner, "[%s:%d] %s In\n");
  if (!dc || !ac) {
    JPG_LOG(kJpgLogInterface, "[%s:%d] %s Error!!MSGOut: %d\n", JPGMsg_BadValue);
    return JPGMsg_BadValue;
  }
  if (dc[0]) FillHuffman(dc[0], kDcLuminanceBits, kDcValues, 12);
  if (dc[1]) FillHuffman(dc[1], kDcChrominanceBits, kDcValues, 12);
  if (ac[0]) FillHuffman(ac[0], kAcLuminanceBits, kAcLuminanceValues, 162);
  if (ac[1]) FillHuffman(ac[1], kAcChrominanceBits, kAcChrominanceValues, 162);
  JPG_LOG(kJpgLogInner, "[%s:%d] %s MSGOut: %d\n", JPGMsg_Ok);
  return JPGMsg_Ok;
}

const JPGColourTables* jpgBuildRGBToYCbCrTb() {
  static const JPGColourTables* const tables = [] {
    static JPGColourTables t;
    for (int v = 0; v < 256; ++v) {
      t.rY[v] = kJpgRY * v;
      t.rCb[v] = kJpgRCb * v;
      t.rCr[v] = kJpgRCr * v;
      t.gY[v] = kJpgGY * v;
      t.gCb[v] = kJpgGCb * v;
      t.gCr[v] = kJpgGCr * v;
      t.bY[v] = kJpgBY * v;
      t.bCb[v] = kJpgChromaOffset + kJpgBCb * v;
      t.bCr[v] = kJpgChromaOffset + kJpgBCr * v;
    }
    return &t;
  }();
  return tables;
}

void jpgPadEdges(const uint8_t* src, uint8_t* dst, int32_t bits, int32_t components, int32_t width, int32_t lines,
                 int32_t srcBytesPerLine, int32_t paddedWidth, int32_t paddedLines, int32_t dstBytesPerLine) {
  if (!src || !dst || width < 1 || lines < 1 || components < 1) return;
  const size_t lineBytes = (static_cast<size_t>(bits) * components * width + 7) / 8;
  const size_t pixelBytes = static_cast<size_t>(components);
  for (int32_t y = 0; y < lines; ++y) {
    const uint8_t* s = src + static_cast<size_t>(y) * static_cast<size_t>(srcBytesPerLine);
    uint8_t* d = dst + static_cast<size_t>(y) * static_cast<size_t>(dstBytesPerLine);
    std::memcpy(d, s, lineBytes);
    const uint8_t* last = d + lineBytes - pixelBytes;
    for (int32_t x = width; x < paddedWidth; ++x) std::memcpy(d + static_cast<size_t>(x) * pixelBytes, last, pixelBytes);
  }
  const uint8_t* lastLine = dst + static_cast<size_t>(lines - 1) * static_cast<size_t>(dstBytesPerLine);
  const size_t paddedBytes = static_cast<size_t>(paddedWidth > width ? paddedWidth : width) * pixelBytes;
  for (int32_t y = lines; y < paddedLines; ++y)
    std::memcpy(dst + static_cast<size_t>(y) * static_cast<size_t>(dstBytesPerLine), lastLine, paddedBytes);
}

void jpgLoadBlocks(const uint8_t* pixel, EcsBlockArea* area, int32_t components, int32_t bytesPerLine,
                   int32_t mcuWidth, int32_t mcuHeight, const JPGColourTables* tables, int32_t shift,
                   const uint8_t* hReplication, const uint8_t* vReplication) {
  (void)components, (void)tables, (void)shift, (void)hReplication, (void)vReplication;
  int32_t* out = area[0].coef;
  int block = 0;
  for (int by = 0; by < mcuHeight; by += 8) {
    for (int bx = 0; bx < mcuWidth; bx += 8, ++block) {
      int32_t* b = out + 64 * block;
      for (int v = 0; v < 8; ++v) {
        const uint8_t* line = pixel + static_cast<ptrdiff_t>(by + v) * bytesPerLine + bx;
        for (int u = 0; u < 8; ++u) b[8 * v + u] = line[u] - 128;
      }
    }
  }
  area[0].blockCount = block;
}

void jpgConvertRGBToYCbCr(const uint8_t* pixel, EcsBlockArea* area, int32_t components, int32_t bytesPerLine,
                          int32_t mcuWidth, int32_t mcuHeight, const JPGColourTables* t, int32_t shift,
                          const uint8_t* hReplication, const uint8_t* vReplication) {
  const int32_t* const rTab[3] = {t->rY, t->rCb, t->rCr};
  const int32_t* const gTab[3] = {t->gY, t->gCb, t->gCr};
  const int32_t* const bTab[3] = {t->bY, t->bCb, t->bCr};
  for (int c = 0; c < components && c < 3; ++c) {
    const int hRep = hReplication[c], vRep = vReplication[c];
    const int32_t* rt = rTab[c];
    const int32_t* gt = gTab[c];
    const int32_t* bt = bTab[c];
    int block = 0;
    for (int by = 0; by < mcuHeight; by += 8 * vRep) {
      for (int bx = 0; bx < mcuWidth; bx += 8 * hRep, ++block) {
        int32_t* b = area[c].coef + 64 * block;
        for (int v = 0; v < 8; ++v) {
          const uint8_t* line = pixel + static_cast<ptrdiff_t>(by + v * vRep) * bytesPerLine + bx * 3;
          for (int u = 0; u < 8; ++u) {
            const uint8_t* p = line + u * hRep * 3;
            b[8 * v + u] = ((rt[p[0]] + gt[p[1]] + bt[p[2]]) >> shift) - 128;
          }
        }
      }
    }
    area[c].blockCount = block;
  }
}

void jpgPrepareEncodeDivisors(const JPGCodecContext* context, JPGEncodeDivisors* divisors) {
  for (int t = 0; t < 4; ++t) {
    static const int32_t kOnes[64] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
                                      1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
                                      1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
    jpgPrepareDivisors(context && context->quant[t] ? context->quant[t]->scaled : kOnes, &divisors->table[t]);
  }
}

uint32_t jpgWorstCaseMCUBytes(const JPGCodecContext* c) {
  // DC: a 16-bit code and 11 bits; AC: 63 times a 16-bit code and 10 bits.
  constexpr uint32_t kBlockBits = 16 + 11 + 63 * (16 + 10);
  uint32_t blocks = 0;
  for (int i = 0; i < c->components && i < 4; ++i) blocks += static_cast<uint32_t>(c->hSampling[i] * c->vSampling[i]);
  return (blocks * kBlockBits + 7) / 8;
}

void jpgEncodeAC(EcsChunk* chunk, const int32_t* coef, const JPGHuffTable* table) {
  BitWriter w(chunk);
  EncodeAC(w, coef, table);
  w.Store(chunk);
}

void jpgEncodeMCU(EcsChunk* chunk, const JPGCodecContext* c, EcsBlockArea* blocks, int32_t* dcPredictors,
                  const JPGEncodeDivisors* divisors) {
  BitWriter w(chunk);
  alignas(16) int16_t samples[64], dct[64];
  int32_t coef[64];
  for (int comp = 0; comp < c->components; ++comp) {
    const JPGHuffTable* dc = c->dc[c->dcSelector[comp]];
    const JPGHuffTable* ac = c->ac[c->acSelector[comp]];
    const JPGQuantDivisors* q = &divisors->table[c->quantSelector[comp]];
    const int count = blocks[comp].blockCount;
    for (int b = 0; b < count; ++b) {
      const int32_t* in = blocks[comp].coef + 64 * b;
      for (int k = 0; k < 64; ++k) samples[k] = static_cast<int16_t>(in[k]);
      jpgFDCT16Sse2(samples, dct);
      jpgQuantize(dct, q, coef);
      // The predictor follows what a decoder rebuilds, also when a difference had to be limited.
      int32_t diff = coef[0] - dcPredictors[comp];
      if (diff > kMaxDcDiff) diff = kMaxDcDiff;
      if (diff < -kMaxDcDiff) diff = -kMaxDcDiff;
      dcPredictors[comp] += diff;
      PutValue(w, dc, 0, diff);
      EncodeAC(w, coef, ac);
    }
  }
  w.Store(chunk);
}

void jpgPrepareEncode(const JPGCodecContext* c, JPGEncodePrepared* p) {
  std::memset(p, 0, sizeof *p);
  jpgPrepareEncodeDivisors(c, &p->scalar);
  p->vectorDivide = true;
  for (int t = 0; t < 4; ++t) {
    for (int k = 0; k < 64; ++k) {
      const uint32_t d = p->scalar.table[t].divisor[k];
      if (d > 32767) p->vectorDivide = false;
      // floor(n / d) = (m + ((n - m) >> 1)) >> (l - 1), m = mulhi(n, m'), l = ceil(log2 d).
      int l = 0;
      while ((1u << l) < d) ++l;
      const uint32_t m = d <= 1 ? 1u : static_cast<uint32_t>(((uint64_t{1} << 16) * ((1u << l) - d)) / d + 1);
      const int post = l > 0 ? l - 1 : 0;
      p->half[t][k] = static_cast<uint16_t>(d >> 1);
      p->magic[t][k] = static_cast<uint16_t>(m);
      p->post[t][k] = static_cast<uint16_t>(post > 0 ? 1u << (16 - post) : 0u);
      p->noShift[t][k] = static_cast<uint16_t>(d >= 2 && post == 0 ? 0xFFFF : 0);
      p->byOne[t][k] = static_cast<uint16_t>(d <= 1 ? 0xFFFF : 0);
    }
    for (int ac = 0; ac < 2; ++ac) {
      const JPGHuffTable* h = ac ? c->ac[t] : c->dc[t];
      if (!h) continue;
      uint16_t* code = ac ? p->acCode[t] : p->dcCode[t];
      uint8_t* length = ac ? p->acLength[t] : p->dcLength[t];
      for (int symbol = 0; symbol < 256; ++symbol) {
        const int index = h->symbolIndex[symbol];
        code[symbol] = h->code[index];
        length[symbol] = h->codeLength[index];
        if (ac) p->acPacked[t][symbol] = (static_cast<uint32_t>(h->code[index]) << 8) | h->codeLength[index];
      }
    }
  }
}

void jpgQuantizeVector(const int16_t* dct, const JPGEncodePrepared* p, int t, int16_t* out) {
#if defined(__SSE2__)
  if (p->vectorDivide) {
    for (int k = 0; k < 64; k += 8) {
      auto at = [&](const uint16_t* table) { return _mm_load_si128(reinterpret_cast<const __m128i*>(table + k)); };
      const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(dct + k));
      const __m128i sign = _mm_srai_epi16(x, 15);
      const __m128i n = _mm_add_epi16(_mm_sub_epi16(_mm_xor_si128(x, sign), sign), at(p->half[t]));
      const __m128i m = _mm_mulhi_epu16(n, at(p->magic[t]));
      const __m128i u = _mm_add_epi16(m, _mm_srli_epi16(_mm_sub_epi16(n, m), 1));
      const __m128i noShift = at(p->noShift[t]), byOne = at(p->byOne[t]);
      __m128i q = _mm_or_si128(_mm_andnot_si128(noShift, _mm_mulhi_epu16(u, at(p->post[t]))),
                               _mm_and_si128(noShift, u));
      q = _mm_or_si128(_mm_andnot_si128(byOne, q), _mm_and_si128(byOne, n));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + k), _mm_sub_epi16(_mm_xor_si128(q, sign), sign));
    }
    return;
  }
#endif
  int32_t wide[64];
  jpgQuantize(dct, &p->scalar.table[t], wide);
  for (int k = 0; k < 64; ++k) out[k] = static_cast<int16_t>(wide[k]);
}

namespace {

// The level-shifted samples of one MCU row as planes: Y, Cb, Cr (or gray alone) at full
// resolution, one byte per sample.
void ConvertRow(const uint8_t* source, int32_t sourceLine, int32_t width, int32_t lines, int components,
                uint8_t* planes) {
  const size_t plane = static_cast<size_t>(width) * static_cast<size_t>(lines);
  if (components == 1) {
    for (int32_t y = 0; y < lines; ++y)
      std::memcpy(planes + static_cast<size_t>(y) * width, source + static_cast<size_t>(y) * sourceLine,
                  static_cast<size_t>(width));
    return;
  }
  const JPGColourTables* t = jpgBuildRGBToYCbCrTb();
  for (int32_t y = 0; y < lines; ++y) {
    const uint8_t* in = source + static_cast<size_t>(y) * sourceLine;
    uint8_t* out[3] = {planes + static_cast<size_t>(y) * width, planes + plane + static_cast<size_t>(y) * width,
                       planes + 2 * plane + static_cast<size_t>(y) * width};
    int32_t x = 0;
#if defined(__SSE2__)
    // The tables are linear (entry v = v x coefficient + start), so pairs of 16-bit products
    // summed in 32-bit lanes give the very same sums.
    const __m128i zero = _mm_setzero_si128();
    const __m128i rgY = _mm_set1_epi32((2404 << 16) | 1225), bY = _mm_set1_epi32(467);
    const __m128i rgCb = _mm_set1_epi32(static_cast<int>((static_cast<uint32_t>(-1356) << 16) | (static_cast<uint32_t>(-690) & 0xFFFF)));
    const __m128i bCb = _mm_set1_epi32(2048);
    const __m128i rgCr = _mm_set1_epi32(static_cast<int>((static_cast<uint32_t>(-1714) << 16) | 2048u));
    const __m128i bCr = _mm_set1_epi32(static_cast<int>(static_cast<uint32_t>(-332) & 0xFFFF));
    const __m128i offset = _mm_set1_epi32(524288);
    auto component = [&](__m128i r, __m128i g, __m128i b, __m128i rg, __m128i bc, bool shifted) {
      // r, g, b: eight 16-bit samples; the result: eight 16-bit values 0..255.
      const __m128i lo = _mm_add_epi32(_mm_madd_epi16(_mm_unpacklo_epi16(r, g), rg),
                                       _mm_madd_epi16(_mm_unpacklo_epi16(b, zero), bc));
      const __m128i hi = _mm_add_epi32(_mm_madd_epi16(_mm_unpackhi_epi16(r, g), rg),
                                       _mm_madd_epi16(_mm_unpackhi_epi16(b, zero), bc));
      const __m128i add = shifted ? offset : zero;
      return _mm_packs_epi32(_mm_srai_epi32(_mm_add_epi32(lo, add), 12), _mm_srai_epi32(_mm_add_epi32(hi, add), 12));
    };
    for (; width - x >= 16; x += 16) {
      const uint8_t* p = in + 3 * x;
      __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      __m128i f = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16));
      __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 32));
      // The byte sorting network of the decoder's colour conversion: components apart, even
      // pixels from odd ones.
      __m128i g = _mm_srli_si128(a, 8);
      a = _mm_unpackhi_epi8(_mm_slli_si128(a, 8), f);
      g = _mm_unpacklo_epi8(g, b);
      f = _mm_unpackhi_epi8(_mm_slli_si128(f, 8), b);
      __m128i d = _mm_srli_si128(a, 8);
      a = _mm_unpackhi_epi8(_mm_slli_si128(a, 8), g);
      d = _mm_unpacklo_epi8(d, f);
      g = _mm_unpackhi_epi8(_mm_slli_si128(g, 8), f);
      __m128i e = _mm_srli_si128(a, 8);
      a = _mm_unpackhi_epi8(_mm_slli_si128(a, 8), d);  // R even | G even
      e = _mm_unpacklo_epi8(e, g);                      // B even | R odd
      d = _mm_unpackhi_epi8(_mm_slli_si128(d, 8), g);  // G odd | B odd
      const __m128i re = _mm_unpacklo_epi8(a, zero), ge = _mm_unpackhi_epi8(a, zero), be = _mm_unpacklo_epi8(e, zero);
      const __m128i ro = _mm_unpackhi_epi8(e, zero), go = _mm_unpacklo_epi8(d, zero), bo = _mm_unpackhi_epi8(d, zero);
      const __m128i rgs[3] = {rgY, rgCb, rgCr}, bs[3] = {bY, bCb, bCr};
      for (int c = 0; c < 3; ++c) {
        const __m128i even = component(re, ge, be, rgs[c], bs[c], c > 0);
        const __m128i odd = component(ro, go, bo, rgs[c], bs[c], c > 0);
        const __m128i bytes = _mm_packus_epi16(even, odd);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out[c] + x), _mm_unpacklo_epi8(bytes, _mm_srli_si128(bytes, 8)));
      }
    }
#endif
    for (; x < width; ++x) {
      const uint8_t* p = in + 3 * x;
      out[0][x] = static_cast<uint8_t>((t->rY[p[0]] + t->gY[p[1]] + t->bY[p[2]]) >> 12);
      out[1][x] = static_cast<uint8_t>((t->rCb[p[0]] + t->gCb[p[1]] + t->bCb[p[2]]) >> 12);
      out[2][x] = static_cast<uint8_t>((t->rCr[p[0]] + t->gCr[p[1]] + t->bCr[p[2]]) >> 12);
    }
  }
}

// One block's level-shifted samples from a plane, point-sampled by the replication factors.
inline void LoadBlock(const uint8_t* plane, int32_t planeLine, int hRep, int vRep, int16_t* block) {
#if defined(__SSE2__)
  const __m128i bias = _mm_set1_epi16(128), evenBytes = _mm_set1_epi16(0x00FF), zero = _mm_setzero_si128();
  for (int v = 0; v < 8; ++v) {
    const uint8_t* row = plane + static_cast<ptrdiff_t>(v * vRep) * planeLine;
    __m128i s;
    if (hRep == 2)
      s = _mm_and_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row)), evenBytes);
    else
      s = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(row)), zero);
    _mm_store_si128(reinterpret_cast<__m128i*>(block + 8 * v), _mm_sub_epi16(s, bias));
  }
#else
  for (int v = 0; v < 8; ++v)
    for (int u = 0; u < 8; ++u) block[8 * v + u] = static_cast<int16_t>(plane[v * vRep * planeLine + u * hRep] - 128);
#endif
}

// Per row of a block and per set of its non-zero columns, the bits of those coefficients'
// zig-zag positions.
struct ZigZagMaskTable {
  uint64_t bits[8][256];
};
constexpr ZigZagMaskTable MakeZigZagMaskTable() {
  ZigZagMaskTable t{};
  int position[64] = {};
  for (int k = 0; k < 64; ++k) position[kJpgZigZag[k]] = k;
  for (int row = 0; row < 8; ++row)
    for (int b = 0; b < 256; ++b)
      for (int u = 0; u < 8; ++u)
        if ((b >> u) & 1) t.bits[row][b] |= uint64_t{1} << position[8 * row + u];
  return t;
}
constexpr ZigZagMaskTable kZigZagMask = MakeZigZagMaskTable();

// Codes one quantised block (row-major, 16-bit) with its DC difference.
inline void CodeBlock(BitWriter& w, const int16_t* q, int32_t* predictor, const uint16_t* dcCode,
                      const uint8_t* dcLength, const uint16_t* acCode, const uint8_t* acLength,
                      const uint32_t* acPacked) {
  int32_t diff = q[0] - *predictor;
  if (diff > kMaxDcDiff) diff = kMaxDcDiff;
  if (diff < -kMaxDcDiff) diff = -kMaxDcDiff;
  *predictor += diff;
  {
    const uint32_t magnitude = static_cast<uint32_t>(diff < 0 ? -diff : diff);
    const int s = BitLength(magnitude);
    const uint32_t bits = static_cast<uint32_t>(diff < 0 ? diff - 1 : diff) & ((1u << s) - 1u);
    w.Put((static_cast<uint32_t>(dcCode[s]) << s) | bits, dcLength[s] + s);
  }
  // Which coefficients are not zero, in row-major order (bit n for coefficient n), then the
  // same bits in zig-zag order, one row (byte) at a time through a table.
  uint64_t natural = 0;
#if defined(__SSE2__)
  for (int k = 0; k < 64; k += 16) {
    const __m128i a = _mm_load_si128(reinterpret_cast<const __m128i*>(q + k));
    const __m128i b = _mm_load_si128(reinterpret_cast<const __m128i*>(q + k + 8));
    const __m128i zero = _mm_cmpeq_epi8(_mm_packs_epi16(a, b), _mm_setzero_si128());
    // packs keeps zero as zero and anything else as not zero.
    natural |= static_cast<uint64_t>(static_cast<uint16_t>(~_mm_movemask_epi8(zero))) << k;
  }
#else
  for (int k = 0; k < 64; ++k) natural |= static_cast<uint64_t>(q[k] != 0) << k;
#endif
  if ((natural & ~uint64_t{1}) == 0) {
    w.Put(acCode[0x00], acLength[0x00]);
    return;
  }
  uint64_t mask = 0;
  for (int row = 0; row < 8; ++row) mask |= kZigZagMask.bits[row][(natural >> (8 * row)) & 0xFF];
  mask &= ~uint64_t{1};
  int previous = 0;  // the last coded position
  while (mask) {
    const int k = __builtin_ctzll(mask);
    mask &= mask - 1;
    int run = k - previous - 1;
    while (run >= 16) {
      w.Put(acCode[0xF0], acLength[0xF0]);
      run -= 16;
    }
    int32_t v = q[kJpgZigZag[k]];
    if (v > kMaxAcValue) v = kMaxAcValue;
    if (v < -kMaxAcValue) v = -kMaxAcValue;
    // v - 1 for a negative value: v plus its sign (all ones).
    const int32_t sign = v >> 31;
    const int s = BitLength(static_cast<uint32_t>((v ^ sign) - sign));
    const uint32_t bits = static_cast<uint32_t>(v + sign) & ((1u << s) - 1u);
    const uint32_t e = acPacked[(run << 4) | s];
    w.Put(((e >> 8) << s) | bits, static_cast<int>(e & 0xFF) + s);
    previous = k;
  }
  if (previous < 63) w.Put(acCode[0x00], acLength[0x00]);
}

}  // namespace

void jpgEncodeMCURow(EcsChunk* chunk, const JPGCodecContext* c, const JPGEncodePrepared* p, const uint8_t* source,
                     int32_t sourceLine, int32_t paddedWidth, uint8_t* planes) {
  const int comps = c->components, mw = c->mcuWidth, mh = c->mcuHeight;
  // Gray blocks are read from the source lines themselves; colour goes through Y, Cb, Cr planes.
  const uint8_t* from = source;
  int32_t line = sourceLine;
  if (comps != 1) {
    ConvertRow(source, sourceLine, paddedWidth, mh, comps, planes);
    from = planes;
    line = paddedWidth;
  }
  const size_t plane = static_cast<size_t>(paddedWidth) * static_cast<size_t>(mh);
  BitWriter w(chunk);
  alignas(16) int16_t samples[64], dct[64], q[64];
  for (int32_t x = 0; x < paddedWidth; x += mw) {
    for (int comp = 0; comp < comps; ++comp) {
      const int h = c->hSampling[comp], v = c->vSampling[comp];
      const int hRep = c->hReplication[comp], vRep = c->vReplication[comp];
      const int qt = c->quantSelector[comp], dt = c->dcSelector[comp], at = c->acSelector[comp];
      for (int b = 0; b < h * v; ++b) {
        const uint8_t* origin = from + plane * comp + static_cast<size_t>((b / h) * 8 * vRep) * line +
                                static_cast<size_t>(x + (b % h) * 8 * hRep);
        LoadBlock(origin, line, hRep, vRep, samples);
        jpgFDCT16Sse2(samples, dct);
        jpgQuantizeVector(dct, p, qt, q);
        CodeBlock(w, q, &chunk->dcPred[comp], p->dcCode[dt], p->dcLength[dt], p->acCode[at], p->acLength[at],
                  p->acPacked[at]);
      }
    }
  }
  w.Store(chunk);
}

void jpgFinishChunk(EcsChunk* chunk) {
  uint32_t size = chunk->bytePos;
  if (chunk->bitPos & 7) {
    chunk->data[size] |= static_cast<uint8_t>(0xFFu >> (chunk->bitPos & 7));
    ++size;
  }
  chunk->capacity = size;
  chunk->bytePos = size;
  chunk->bitPos = 0;
}

void jpgWrite16BE(uint8_t* buffer, uint32_t* length, uint32_t value) {
  buffer[*length] = static_cast<uint8_t>(value >> 8);
  buffer[*length + 1] = static_cast<uint8_t>(value);
  *length += 2;
}

int32_t jpgWriteJFIFInfo(JPGCodecContext* c) {
  JPG_LOG(kJpgLogInner, "[%s:%d] %s In\n");
  if (!c) {
    JPG_LOG(kJpgLogInterface, "[%s:%d] %s Error!!MSGOut: %d\n", JPGMsg_BadValue);
    return JPGMsg_BadValue;
  }
  FreeMemory(c->stream);
  c->stream = nullptr;
  c->streamSize = 0;
  if (c->chunkCount < 1 || !c->chunkHead) {
    JPG_LOG(kJpgLogInterface, "[%s:%d] %s Error!!MSGOut: %d\n", JPGMsg_Sequence);
    return JPGMsg_Sequence;
  }
  if (c->frameMarker == 0) {
    JPG_LOG(kJpgLogInterface, "[%s:%d] %s Error!!MSGOut: %d\n", JPGMsg_BadValue);
    return JPGMsg_BadValue;
  }
  uint32_t capacity = 0;
  uint8_t* b = jpgGrowBuffer(nullptr, 0, &capacity, kStreamInitial, 0);
  if (!b) {
    JPG_LOG(kJpgLogInterface, "[%s:%d] %s Error!!MSGOut: %d, Allocate ECS\n", JPGMsg_Memory);
    return JPGMsg_Memory;
  }
  uint32_t n = 0;
  auto density = [](uint32_t v) { return v > 0xFFFFu ? 0xFFFFu : v; };
  // SOI, APP0 (JFIF 1.00, dots per inch, no thumbnail), COM.
  Put8(b, &n, 0xFF);
  Put8(b, &n, 0xD8);
  WriteMarker(b, &n, 0xE0, 16);
  for (char ch : {'J', 'F', 'I', 'F', '\0'}) Put8(b, &n, static_cast<uint8_t>(ch));
  Put8(b, &n, 1);
  Put8(b, &n, 0);
  Put8(b, &n, 1);
  jpgWrite16BE(b, &n, density(c->xResolution));
  jpgWrite16BE(b, &n, density(c->yResolution));
  Put8(b, &n, 0);
  Put8(b, &n, 0);
  WriteMarker(b, &n, 0xFE, 2 + 57);
  std::memcpy(b + n, kJpgEncoderComment, 57);
  n += 57;
  for (int t = 0; t < 4; ++t) {
    if (!c->quant[t]) continue;
    WriteMarker(b, &n, 0xDB, 67);
    Put8(b, &n, static_cast<uint32_t>(t));
    for (int k = 0; k < 64; ++k) Put8(b, &n, c->quant[t]->raw[kJpgZigZag[k]]);
  }
  const int components = c->components < 1 ? 1 : (c->components > 3 ? 3 : c->components);
  WriteMarker(b, &n, 0xC0, 8 + 3 * static_cast<uint32_t>(components));
  Put8(b, &n, 8);
  jpgWrite16BE(b, &n, static_cast<uint32_t>(c->height) & 0xFFFFu);
  jpgWrite16BE(b, &n, static_cast<uint32_t>(c->width) & 0xFFFFu);
  Put8(b, &n, static_cast<uint32_t>(components));
  for (int i = 0; i < components; ++i) {
    Put8(b, &n, static_cast<uint32_t>(i + 1));
    Put8(b, &n, static_cast<uint32_t>(c->hSampling[i] * 16 + c->vSampling[i]));
    Put8(b, &n, c->quantSelector[i]);
  }
  for (int pass = 0; pass < 2; ++pass) {
    JPGHuffTable* const* tables = pass == 0 ? c->dc : c->ac;
    for (int t = 0; t < 4; ++t) {
      const JPGHuffTable* h = tables[t];
      if (!h) continue;
      const uint32_t count = static_cast<uint32_t>(h->codeCount < 0 ? 0 : (h->codeCount > 255 ? 255 : h->codeCount));
      WriteMarker(b, &n, 0xC4, 2 + 1 + 16 + count);
      Put8(b, &n, static_cast<uint32_t>(pass * 16 + t));
      std::memcpy(b + n, h->bits, 16);
      n += 16;
      std::memcpy(b + n, h->huffval, count);
      n += count;
    }
  }
  WriteMarker(b, &n, 0xDA, 6 + 2 * static_cast<uint32_t>(components));
  Put8(b, &n, static_cast<uint32_t>(components));
  for (int i = 0; i < components; ++i) {
    Put8(b, &n, static_cast<uint32_t>(i + 1));
    Put8(b, &n, static_cast<uint32_t>(c->dcSelector[i] * 16 + c->acSelector[i]));
  }
  Put8(b, &n, 0);
  Put8(b, &n, 63);
  Put8(b, &n, 0);

  // Room for the data with every FF stuffed, and EOI.
  const EcsChunk* chunk = c->chunkHead;
  const uint32_t size = chunk->capacity;
  const uint8_t* data = chunk->data;
  uint64_t stuffed = 0;
  for (uint32_t i = 0; i < size; ++i) stuffed += data[i] == 0xFF;
  if (!EnsureRoom(&b, n, &capacity, static_cast<uint64_t>(size) + stuffed + 2)) {
    JPG_LOG(kJpgLogInterface, "[%s:%d] %s Error!!MSGOut: %d, Allocate ECS\n", JPGMsg_Memory);
    return JPGMsg_Memory;
  }
  uint32_t from = 0;
  while (from < size) {
    const void* ff = std::memchr(data + from, 0xFF, size - from);
    const uint32_t to = ff ? static_cast<uint32_t>(static_cast<const uint8_t*>(ff) - data) + 1 : size;
    std::memcpy(b + n, data + from, to - from);
    n += to - from;
    if (ff) Put8(b, &n, 0x00);
    from = to;
  }
  Put8(b, &n, 0xFF);
  Put8(b, &n, 0xD9);
  c->stream = b;
  c->streamSize = n;
  JPG_LOG(kJpgLogInner, "[%s:%d] %s MSGOut: %d\n", JPGMsg_Ok);
  return JPGMsg_Ok;
}

}  // namespace qx
