// The own codec's baseline encoder.
#include "imagelib/JPGEncoder.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "imagelib/Interface.h"


namespace qx {

namespace {
// Codes rows of pixels into an EcsChunk and wraps the finished chunk in a JFIF stream. The table
// initialisers set only raw quantisers and symbol lists, so codes, code lengths and scaled
// divisors must be derived from them before jpgPrepareEncode flattens everything into arrays
// indexed by symbol. jpgEncodeMCURow then converts, transforms, quantises and codes one row per
// call, while the chunk carries the bit position and DC predictors between calls. After the last
// row jpgFinishChunk pads the final byte and turns capacity into the data size, which
// jpgWriteJFIFInfo relies on. Byte stuffing happens only in that writer, so chunk data is
// unstuffed.
constexpr char kJpgUnit[] = ".\\JPGEncoder";

// The least size asked for the output stream; jpgWriteJFIFInfo asks for more when its own estimate
// is larger.
constexpr uint32_t kStreamInitial = 2u * 1024u * 1024u;

// The largest DC difference the tables code (category 11); AC values are limited to category
// 10 by the kernels.
constexpr int32_t kMaxDcDiff = 2047;

// Clearing the whole table first leaves its codes and code lengths at zero until they are derived
// from bits and huffval. symbolIndex inverts huffval, so that a symbol leads to its position in
// code order.
void FillHuffman(JPGHuffTable* t, const uint8_t bits[16], const uint8_t* values, int count) {
  std::memset(t, 0, sizeof *t);
  std::memcpy(t->bits, bits, 16);
  std::memcpy(t->huffval, values, static_cast<size_t>(count));
  t->codeCount = count;
  for (int k = 0; k < count; ++k) t->symbolIndex[values[k]] = static_cast<uint8_t>(k);
}

// The JPEG category of a magnitude: 5 (binary 101) gives 3. Zero is handled apart because
// __builtin_clz is undefined for it.
inline int BitLength(uint32_t v) { return v ? 32 - __builtin_clz(v) : 0; }

// MSB-first bit output into a chunk's data; whole bytes leave the accumulator as they fill.
struct BitWriter {
  uint8_t* data;
  uint32_t pos;
  uint64_t acc;  // the low `count` bits are pending
  int count;

  explicit BitWriter(const EcsChunk* chunk)
      : data(chunk->data), pos(chunk->bytePos), acc(0), count(static_cast<int>(chunk->bitPos & 7)) {
    // Resumes inside a byte that an earlier row left unfinished: with 3 bits pending, the top 3
    // bits of data[pos] move to the low end of acc, where Put expects them.
    if (count) acc = data[pos] >> (8 - count);
  }
  // 1 to 27 bits at a time, nothing set above them. Branch-free: the pending bits (fewer than 8
  // between calls) and the new ones are stored as one big-endian word at the byte in progress,
  // the bits after them cleared; whole bytes then count as written. The chunk keeps 8 spare
  // bytes past the room reserved for the row.
  inline void Put(uint32_t bits, int length) {
    acc = (acc << length) | bits;
    count += length;
    // Bits already written stay in acc above the pending ones, and this shift pushes them out at
    // the top. count is 1 to 34 here, so the shift stays below 64; a length of 0 with nothing
    // pending would break that.
    const uint64_t be = __builtin_bswap64(acc << (64 - count));
    std::memcpy(data + pos, &be, 8);
    pos += static_cast<uint32_t>(count >> 3);
    count &= 7;
  }
  // Hands the position back so that the next BitWriter on this chunk can continue. The byte at pos
  // is written even when nothing is pending, and its cleared low bits are what jpgFinishChunk
  // later ORs its padding into.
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

bool EnsureRoom(uint8_t** buffer, uint32_t used, uint32_t* capacity, uint64_t need) {
  if (*capacity > used && *capacity - used > need) return true;
  // The sum is taken in 64 bits so that a size near 4 GiB is caught instead of wrapping. This
  // branch frees the buffer and nulls the pointer, leaving the caller nothing to release.
  if (static_cast<uint64_t>(*capacity) + need + 1 > UINT32_MAX - 8) {
    FreeMemory(*buffer);
    *buffer = nullptr;
    return false;
  }
  *buffer = jpgGrowBuffer(*buffer, used, capacity, 0, static_cast<uint32_t>(need + 1));
  return *buffer != nullptr;
}

inline void Put8(uint8_t* b, uint32_t* n, uint32_t v) { b[(*n)++] = static_cast<uint8_t>(v); }

// The length counts its own two bytes and the payload, but not the two marker bytes, as JPEG
// segments require.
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
  // Out-of-range qualities are clamped, not rejected: 0 and below act as a = 1, 127 and above as a
  // = 128.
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
  // s divides the standard values, so a larger s means finer steps. For a = 75, s is 2.44 and the
  // offset 1, so a standard value of 16 becomes floor(17 / 2.44) = 6 before the factors below.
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
      // A quantiser of 0 could not be divided by, and the stream stores each one in a single byte,
      // hence 1 to 255.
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
  // 12 DC symbols are the categories 0 to 11. 162 AC symbols are 16 runs times 10 categories, plus
  // end of block and the run of 16 zeros.
  if (dc[0]) FillHuffman(dc[0], kDcLuminanceBits, kDcValues, 12);
  if (dc[1]) FillHuffman(dc[1], kDcChrominanceBits, kDcValues, 12);
  if (ac[0]) FillHuffman(ac[0], kAcLuminanceBits, kAcLuminanceValues, 162);
  if (ac[1]) FillHuffman(ac[1], kAcChrominanceBits, kAcChrominanceValues, 162);
  JPG_LOG(kJpgLogInner, "[%s:%d] %s MSGOut: %d\n", JPGMsg_Ok);
  return JPGMsg_Ok;
}

const JPGColourTables* jpgBuildRGBToYCbCrTb() {
  // A local static is initialised once, and other threads wait for the lambda to return, so no
  // caller sees half-filled tables.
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
      // With the offset inside one of the three summed tables, chroma needs no extra addition per
      // pixel.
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
    // The pixel to repeat is read from the copied line. For 5 RGB pixels padded to 8, lineBytes is
    // 15, last points at byte 12, and bytes 15 to 23 are filled.
    const uint8_t* last = d + lineBytes - pixelBytes;
    for (int32_t x = width; x < paddedWidth; ++x) std::memcpy(d + static_cast<size_t>(x) * pixelBytes, last, pixelBytes);
  }
  // Taken after its own right-hand padding, so copying this line downwards also fills the lower
  // right corner.
  const uint8_t* lastLine = dst + static_cast<size_t>(lines - 1) * static_cast<size_t>(dstBytesPerLine);
  const size_t paddedBytes = static_cast<size_t>(paddedWidth > width ? paddedWidth : width) * pixelBytes;
  for (int32_t y = lines; y < paddedLines; ++y)
    std::memcpy(dst + static_cast<size_t>(y) * static_cast<size_t>(dstBytesPerLine), lastLine, paddedBytes);
}

void jpgPrepareEncodeDivisors(const JPGCodecContext* context, JPGEncodeDivisors* divisors) {
  for (int t = 0; t < 4; ++t) {
    // Stands in for an absent table or a null context, so that all four divisor sets are valid and
    // dividing by them changes nothing.
    static const int32_t kOnes[64] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
                                      1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
                                      1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
    jpgPrepareDivisors(context && context->quant[t] ? context->quant[t]->scaled : kOnes, &divisors->table[t]);
  }
}

uint32_t jpgWorstCaseMCUBytes(const JPGCodecContext* c) {
  // DC: a 16-bit code and 11 bits; AC: 63 times a 16-bit code and 10 bits.
  constexpr uint32_t kBlockBits = 16 + 11 + 63 * (16 + 10);
  // Each block counts 27 + 63 * 26 = 1665 bits. An MCU of six blocks, as with chroma halved both
  // ways, has 9990 bits and so needs 1249 bytes. FF stuffing is left out because the chunk holds
  // unstuffed data.
  uint32_t blocks = 0;
  for (int i = 0; i < c->components && i < 4; ++i) blocks += static_cast<uint32_t>(c->hSampling[i] * c->vSampling[i]);
  return (blocks * kBlockBits + 7) / 8;
}

void jpgPrepareEncode(const JPGCodecContext* c, JPGEncodePrepared* p) {
  std::memset(p, 0, sizeof *p);
  p->kernels = &jpgKernels();
  jpgPrepareEncodeDivisors(c, &p->scalar);
  p->vectorDivide = true;
  for (int t = 0; t < 4; ++t) {
    // One divisor the vector form cannot take switches all four tables to the scalar path, since
    // jpgQuantizeVector tests a single flag.
    if (!jpgPrepareVectorDivisors(p->scalar.table[t].divisor, &p->vector[t])) p->vectorDivide = false;
    for (int ac = 0; ac < 2; ++ac) {
      const JPGHuffTable* h = ac ? c->ac[t] : c->dc[t];
      if (!h) continue;
      uint16_t* code = ac ? p->acCode[t] : p->dcCode[t];
      uint8_t* length = ac ? p->acLength[t] : p->dcLength[t];
      for (int symbol = 0; symbol < 256; ++symbol) {
        // A symbol the table does not list has index 0 and would get the first symbol's code. With
        // the standard tables the category limits on DC and AC keep such symbols from being looked
        // up.
        const int index = h->symbolIndex[symbol];
        code[symbol] = h->code[index];
        length[symbol] = h->codeLength[index];
        if (ac) p->acPacked[t][symbol] = (static_cast<uint32_t>(h->code[index]) << 8) | h->codeLength[index];
      }
    }
  }
}

void jpgQuantizeVector(const int16_t* dct, const JPGEncodePrepared* p, int t, int16_t* out) {
  if (p->vectorDivide) {
    p->kernels->quantize(dct, &p->vector[t], out);
    return;
  }
  // The scalar routine delivers 32-bit values, while nonZeroMask and acSymbols read 16-bit ones,
  // so the result is narrowed.
  int32_t wide[64];
  jpgQuantize(dct, &p->scalar.table[t], wide);
  for (int k = 0; k < 64; ++k) out[k] = static_cast<int16_t>(wide[k]);
}

namespace {

// One MCU row's Y, Cb and Cr planes, one byte per sample. Chroma samples that point sampling
// passes over are not converted: every other line when both chroma components are sampled 2
// lines high, every other pixel (the chroma planes then half as wide) when 2 pixels wide.
void ConvertRow(const JPGKernels* kernels, const uint8_t* source, int32_t sourceLine, int32_t width, int32_t lines,
                bool chromaEveryOtherLine, int chromaStep, uint8_t* planes) {
  // The planes lie one after another, Y, Cb, Cr, each with room for the full width and all lines
  // even when chroma fills less of it. jpgEncodeMCURow computes its block origins from this
  // layout.
  const size_t plane = static_cast<size_t>(width) * static_cast<size_t>(lines);
  for (int32_t y = 0; y < lines; ++y) {
    const size_t at = static_cast<size_t>(y) * width;
    // Chroma lines passed over keep whatever the scratch held before. That does no harm, because
    // blocks are then loaded with a vertical step of 2 from an even line.
    const bool chroma = !chromaEveryOtherLine || (y & 1) == 0;
    kernels->rgbToYCbCr(source + static_cast<size_t>(y) * sourceLine, width, planes + at,
                        chroma ? planes + plane + at : nullptr, chroma ? planes + 2 * plane + at : nullptr,
                        chromaStep);
  }
}

// Per row of a block and per set of its non-zero columns, the bits of those coefficients'
// zig-zag positions.
struct ZigZagMaskTable {
  uint64_t bits[8][256];
};
constexpr ZigZagMaskTable MakeZigZagMaskTable() {
  ZigZagMaskTable t{};
  int position[64] = {};
  // kJpgZigZag gives the row-major index of a zig-zag position; this inverts it. Row 1 with only
  // column 0 set is row-major index 8, zig-zag position 2, so its entry is 1 << 2.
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
                      const uint32_t* acPacked, uint64_t (*nonZero)(const int16_t*),
                      void (*acSymbols)(const int16_t*, uint16_t*, uint8_t*)) {
  // The predictor advances by the limited difference, not to q[0], so it matches what a decoder
  // will hold and later blocks can catch up. From -1000 to 1500 the difference 2500 becomes 2047
  // and the predictor 1047.
  int32_t diff = q[0] - *predictor;
  if (diff > kMaxDcDiff) diff = kMaxDcDiff;
  if (diff < -kMaxDcDiff) diff = -kMaxDcDiff;
  *predictor += diff;
  {
    const uint32_t magnitude = static_cast<uint32_t>(diff < 0 ? -diff : diff);
    const int s = BitLength(magnitude);
    // Negative values are sent as the low s bits of diff - 1: for -5, s is 3 and the bits are 010,
    // while +5 sends 101. A zero difference has s = 0 and sends the code alone.
    const uint32_t bits = static_cast<uint32_t>(diff < 0 ? diff - 1 : diff) & ((1u << s) - 1u);
    // At most a 16-bit code and 11 value bits, which is exactly the 27 bits Put accepts.
    w.Put((static_cast<uint32_t>(dcCode[s]) << s) | bits, dcLength[s] + s);
  }
  // Which coefficients are not zero, in row-major order (bit n for coefficient n), then the
  // same bits in zig-zag order, one row (byte) at a time through a table.
  const uint64_t natural = nonZero(q);
  // Every value's category and bits at once (the AC values limited to what the tables code).
  alignas(16) uint16_t bits[64];
  alignas(16) uint8_t categories[64];
  // Results are indexed in row-major order. Entry 0 goes unused, as the DC value has been coded
  // above.
  acSymbols(q, bits, categories);
  if ((natural & ~uint64_t{1}) == 0) {
    w.Put(acCode[0x00], acLength[0x00]);
    return;
  }
  uint64_t mask = 0;
  for (int row = 0; row < 8; ++row) mask |= kZigZagMask.bits[row][(natural >> (8 * row)) & 0xFF];
  // Left in, the DC bit would be visited as position 0 and give a run of -1.
  mask &= ~uint64_t{1};
  int previous = 0;  // the last coded position
  while (mask) {
    const int k = __builtin_ctzll(mask);
    mask &= mask - 1;
    int run = k - previous - 1;
    // A symbol has only four bits for the run, so longer gaps are split. From position 3 to 40
    // there are 36 zeros: two F0 codes cover 32 and the coefficient's own symbol carries 4.
    // Trailing zeros never reach this loop; the end-of-block code covers them.
    while (run >= 16) {
      w.Put(acCode[0xF0], acLength[0xF0]);
      run -= 16;
    }
    const int n = kJpgZigZag[k];
    const int s = categories[n];
    const uint32_t e = acPacked[(run << 4) | s];
    w.Put(((e >> 8) << s) | bits[n], static_cast<int>(e & 0xFF) + s);
    previous = k;
  }
  // After a coefficient at position 63 the block is full and a decoder expects the next block at
  // once, so an end-of-block code there would be misread.
  if (previous < 63) w.Put(acCode[0x00], acLength[0x00]);
}

}  // namespace

void jpgEncodeMCURow(EcsChunk* chunk, const JPGCodecContext* c, const JPGEncodePrepared* p, const uint8_t* source,
                     int32_t sourceLine, int32_t paddedWidth, uint8_t* planes) {
  const int comps = c->components, mw = c->mcuWidth, mh = c->mcuHeight;
  // Gray blocks are read from the source lines themselves; colour goes through Y, Cb, Cr planes.
  const uint8_t* from = source;
  int32_t line = sourceLine;
  // One step serves both Cb and Cr, so the planes are narrowed only if both components are halved.
  // Otherwise they keep full width and loadBlock skips pixels by the component's own replication.
  const int chromaStep = comps != 1 && c->hReplication[1] == 2 && c->hReplication[2] == 2 ? 2 : 1;
  if (comps != 1) {
    ConvertRow(p->kernels, source, sourceLine, paddedWidth, mh, c->vReplication[1] == 2 && c->vReplication[2] == 2,
               chromaStep, planes);
    from = planes;
    line = paddedWidth;
  }
  const size_t plane = static_cast<size_t>(paddedWidth) * static_cast<size_t>(mh);
  // One writer spans the whole row, because blocks follow each other without byte alignment. The
  // chunk's position stays stale until Store at the end.
  BitWriter w(chunk);
  alignas(16) int16_t samples[64], dct[64], q[64];
  for (int32_t x = 0; x < paddedWidth; x += mw) {
    for (int comp = 0; comp < comps; ++comp) {
      const int h = c->hSampling[comp], v = c->vSampling[comp];
      const int hRep = c->hReplication[comp], vRep = c->vReplication[comp];
      const int qt = c->quantSelector[comp], dt = c->dcSelector[comp], at = c->acSelector[comp];
      // Chroma planes converted at every other pixel hold the sampled pixels side by side.
      const int step = comp > 0 ? chromaStep : 1;
      for (int b = 0; b < h * v; ++b) {
        // Blocks run left to right, then down, inside the MCU. For 2x2 luma with replication 1,
        // block 3 starts 8 lines down and 8 pixels right. For halved chroma at x = 32, dividing by
        // step gives column 16 of the narrowed plane.
        const uint8_t* origin = from + plane * comp + static_cast<size_t>((b / h) * 8 * vRep) * line +
                                static_cast<size_t>(x + (b % h) * 8 * hRep) / step;
        p->kernels->loadBlock(origin, line, hRep / step, vRep, samples);
        p->kernels->fdct16(samples, dct);
        jpgQuantizeVector(dct, p, qt, q);
        // The predictor belongs to the component, not to the table: Cb and Cr may share Huffman
        // tables but must each follow their own DC values.
        CodeBlock(w, q, &chunk->dcPred[comp], p->dcCode[dt], p->dcLength[dt], p->acCode[at], p->acLength[at],
                  p->acPacked[at], p->kernels->nonZeroMask, p->kernels->acSymbols);
      }
    }
  }
  w.Store(chunk);
}

void jpgFinishChunk(EcsChunk* chunk) {
  uint32_t size = chunk->bytePos;
  if (chunk->bitPos & 7) {
    // With 3 bits used, 0xFF >> 3 = 0x1F sets the five free bits. The OR relies on Store having
    // left them clear.
    chunk->data[size] |= static_cast<uint8_t>(0xFFu >> (chunk->bitPos & 7));
    ++size;
  }
  // From here on capacity means bytes of data, no longer bytes of room, so no further row may be
  // coded into this chunk.
  chunk->capacity = size;
  chunk->bytePos = size;
  chunk->bitPos = 0;
}

// Does no bounds check, so the caller must have two bytes free at *length. Bits above the low 16
// are dropped.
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
  // The old stream goes before any check, so each failing return after this leaves the context
  // with a null stream and size 0.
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
  // The buffer is made big enough at once for the headers (well under 1 KiB) and the data with
  // every FF stuffed, so that it never has to grow and move.
  const uint32_t dataSize = c->chunkHead->capacity;
  uint64_t stuffedBytes = 0;
  for (uint32_t i = 0; i < dataSize; ++i) stuffedBytes += c->chunkHead->data[i] == 0xFF;
  // The terms are headers, data, one extra byte per FF, EOI and 64 KiB of slack. The sum is 64-bit
  // so that the test below can reject what 32-bit sizes cannot hold.
  const uint64_t whole = 1024 + static_cast<uint64_t>(dataSize) + stuffedBytes + 2 + 65536;
  if (whole > UINT32_MAX - 8) {
    JPG_LOG(kJpgLogInterface, "[%s:%d] %s Error!!MSGOut: %d, Allocate ECS\n", JPGMsg_Memory);
    return JPGMsg_Memory;
  }
  uint32_t capacity = 0;
  uint8_t* b =
      jpgGrowBuffer(nullptr, 0, &capacity, std::max<uint32_t>(kStreamInitial, static_cast<uint32_t>(whole)), 0);
  if (!b) {
    JPG_LOG(kJpgLogInterface, "[%s:%d] %s Error!!MSGOut: %d, Allocate ECS\n", JPGMsg_Memory);
    return JPGMsg_Memory;
  }
  uint32_t n = 0;
  // JFIF stores densities in 16 bits; a larger one is capped at 65535 instead of wrapping to a
  // small number.
  auto density = [](uint32_t v) { return v > 0xFFFFu ? 0xFFFFu : v; };
  // SOI, APP0 (JFIF 1.00, dots per inch, no thumbnail), COM.
  Put8(b, &n, 0xFF);
  Put8(b, &n, 0xD8);
  // 16 = 2 for the length, 5 for the identifier with its zero, 2 for the version, 1 for the unit,
  // 4 for the densities and 2 for the thumbnail size.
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
    // 67 = 2 for the length, 1 for the table number and 64 values. The number byte's high half
    // stays 0, which marks 8-bit entries.
    WriteMarker(b, &n, 0xDB, 67);
    Put8(b, &n, static_cast<uint32_t>(t));
    // raw is in row-major order, but the segment must list its values in zig-zag order. Decoders
    // multiply by these values, so they must correspond to the scaled ones the encoder divided by.
    for (int k = 0; k < 64; ++k) Put8(b, &n, c->quant[t]->raw[kJpgZigZag[k]]);
  }
  const int components = c->components < 1 ? 1 : (c->components > 3 ? 3 : c->components);
  WriteMarker(b, &n, 0xC0, 8 + 3 * static_cast<uint32_t>(components));
  Put8(b, &n, 8);
  jpgWrite16BE(b, &n, static_cast<uint32_t>(c->height) & 0xFFFFu);
  jpgWrite16BE(b, &n, static_cast<uint32_t>(c->width) & 0xFFFFu);
  Put8(b, &n, static_cast<uint32_t>(components));
  for (int i = 0; i < components; ++i) {
    // Components are numbered from 1, and the scan header below must repeat the same numbers to
    // refer to them.
    Put8(b, &n, static_cast<uint32_t>(i + 1));
    // Horizontal sampling goes in the high four bits, vertical in the low: 2x2 is written as 0x22.
    Put8(b, &n, static_cast<uint32_t>(c->hSampling[i] * 16 + c->vSampling[i]));
    Put8(b, &n, c->quantSelector[i]);
  }
  // The DC tables go first, then the AC tables. The pass is also the table class in the high four
  // bits, so AC table 1 is written as 0x11.
  for (int pass = 0; pass < 2; ++pass) {
    JPGHuffTable* const* tables = pass == 0 ? c->dc : c->ac;
    for (int t = 0; t < 4; ++t) {
      const JPGHuffTable* h = tables[t];
      if (!h) continue;
      const uint32_t count = static_cast<uint32_t>(h->codeCount < 0 ? 0 : (h->codeCount > 255 ? 255 : h->codeCount));
      // For the standard tables this gives 31 with 12 DC symbols and 181 with 162 AC symbols.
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
  // Baseline fixes these three: coefficients 0 to 63 in a single scan, with no successive
  // approximation.
  Put8(b, &n, 0);
  Put8(b, &n, 63);
  Put8(b, &n, 0);

  // Room for the data with every FF stuffed, and EOI.
  const EcsChunk* chunk = c->chunkHead;
  const uint32_t size = chunk->capacity;
  const uint8_t* data = chunk->data;
  if (!EnsureRoom(&b, n, &capacity, static_cast<uint64_t>(size) + stuffedBytes + 2)) {
    JPG_LOG(kJpgLogInterface, "[%s:%d] %s Error!!MSGOut: %d, Allocate ECS\n", JPGMsg_Memory);
    return JPGMsg_Memory;
  }
  uint32_t from = 0;
  while (from < size) {
    // Copies each stretch up to and including the next FF, then adds a zero so that decoders do
    // not take the FF for a marker. 12 FF 34 becomes 12 FF 00 34.
    const void* ff = std::memchr(data + from, 0xFF, size - from);
    const uint32_t to = ff ? static_cast<uint32_t>(static_cast<const uint8_t*>(ff) - data) + 1 : size;
    std::memcpy(b + n, data + from, to - from);
    n += to - from;
    if (ff) Put8(b, &n, 0x00);
    from = to;
  }
  Put8(b, &n, 0xFF);
  Put8(b, &n, 0xD9);
  // The context takes ownership only once the stream is complete; the next call frees it.
  c->stream = b;
  c->streamSize = n;
  JPG_LOG(kJpgLogInner, "[%s:%d] %s MSGOut: %d\n", JPGMsg_Ok);
  return JPGMsg_Ok;
}

}  // namespace qx
