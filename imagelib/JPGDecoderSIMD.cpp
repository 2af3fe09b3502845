// The own codec's vector kernels and their scalar twins.
#include "imagelib/JPGDecoderSIMD.h"

#include <cstring>

#include "imagelib/JPGCommon.h"
#include "imagelib/JPGStandardTables.h"

#if defined(__SSE2__)
#include <emmintrin.h>
// SSE2 is decided at compile time alone: once __SSE2__ is defined the vector bodies are built and
// used with no run-time test. Without it the Sse2 names still exist further down, as plain
// forwards, so the rest of the code needs no conditions of its own.
#define QX_HAVE_SSE2 1
#else
#define QX_HAVE_SSE2 0
#endif
#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define QX_HAVE_AVX2 1
// The attribute lets a single function use AVX2 instructions while the rest of the file is built
// for the base target. A function marked with it may run only after a run-time test of the
// processor, which CpuHas makes.
#define QX_AVX2 __attribute__((target("avx2")))
#else
#define QX_HAVE_AVX2 0
#endif

namespace qx {

namespace {
constexpr char kJpgUnit[] = ".\\JPGDecoderSIMD";

// 16-bit lane arithmetic: every sum, difference and shift wraps as a vector lane does.
inline int16_t W(int32_t v) { return static_cast<int16_t>(static_cast<uint16_t>(v)); }
// The high 16 bits of a 16 x 16-bit product.
inline int16_t MulHi(int16_t a, int16_t b) { return static_cast<int16_t>((static_cast<int32_t>(a) * b) >> 16); }

// Inverse DCT constants: 1.414213562, 1.847759065 and 1.082392200 applied to the operand times
// 4, 2.613125930 to the operand times 8 (in 32 bits, see Mul2613).
constexpr int16_t kI1414 = 23170, kI1847 = 30274, kI1082 = 17734, kI2613 = 21407;
// Forward DCT constants: 0.707106781 (operand x 2), 0.382683433 (x 1), 0.541196100 (x 2),
// 1.306562965 (x 4).
constexpr int16_t kF0707 = 23170, kF0382 = 25080, kF0541 = 17734, kF1306 = 21407;

// z10 x 2.613125930 as the high half of (z10 x 8) x 21407, taken from the full 32-bit product:
// z10 x 8 leaves 16 bits once |z10| reaches 4096, which the blocks of dense text do.
inline int16_t Mul2613(int16_t z10) { return W((static_cast<int32_t>(z10) * kI2613) >> 13); }

// One 8-point inverse AAN butterfly on in[0..7] with stride; results to out with stride.
inline void Idct1D(const int16_t* in, int is, int16_t* out, int os) {
  // The eight inputs are copied to locals before the first result is stored, so out may be the
  // same array as in with the same stride. Both passes of jpgIDCT16Scalar work in place and depend
  // on this.
  const int16_t i0 = in[0], i1 = in[is], i2 = in[2 * is], i3 = in[3 * is];
  const int16_t i4 = in[4 * is], i5 = in[5 * is], i6 = in[6 * is], i7 = in[7 * is];
  const int16_t t10 = W(i0 + i4), t11 = W(i0 - i4);
  const int16_t t13 = W(i2 + i6);
  // The operand is multiplied by 4 first because MulHi drops 16 bits and the constant is 1.414 x
  // 16384. With i2 = 100 and i6 = 20: 80 x 4 = 320, 320 x 23170 >> 16 = 113, less t13 = 120 gives
  // -7. A difference of 8192 or more wraps in the x 4, exactly as the vector lane does.
  const int16_t t12 = W(MulHi(W((i2 - i6) * 4), kI1414) - t13);
  const int16_t e0 = W(t10 + t13), e3 = W(t10 - t13);
  const int16_t e1 = W(t11 + t12), e2 = W(t11 - t12);

  // The odd half: inputs 1, 3, 5 and 7 are first paired into sums and differences, so that five
  // multiplications are enough for the four odd terms.
  const int16_t z13 = W(i5 + i3), z10 = W(i5 - i3);
  const int16_t z11 = W(i1 + i7), z12 = W(i1 - i7);
  const int16_t t7 = W(z11 + z13);
  const int16_t o11 = MulHi(W((z11 - z13) * 4), kI1414);
  // z5 is the shared product of the two rotations: o10 subtracts it and o12 adds it, which saves
  // one multiplication. The rounding down in MulHi therefore enters both terms, and computing them
  // separately would change the low bits.
  const int16_t z5 = MulHi(W((z10 + z12) * 4), kI1847);
  const int16_t o10 = W(MulHi(W(z12 * 4), kI1082) - z5);
  const int16_t o12 = W(z5 - Mul2613(z10));
  // The three terms are chained, t6 from t7, t5 from t6, t4 from t5, so these lines cannot be
  // reordered.
  const int16_t t6 = W(o12 - t7);
  const int16_t t5 = W(o11 - t6);
  const int16_t t4 = W(o10 + t5);
  out[0] = W(e0 + t7);
  out[7 * os] = W(e0 - t7);
  out[os] = W(e1 + t6);
  out[6 * os] = W(e1 - t6);
  out[2 * os] = W(e2 + t5);
  out[5 * os] = W(e2 - t5);
  // The pair 3 and 4 has its signs the other way round from the other three pairs: the sum goes to
  // output 4 and the difference to output 3.
  out[4 * os] = W(e3 + t4);
  out[3 * os] = W(e3 - t4);
}

// One 8-point forward AAN butterfly, with the same stride convention as Idct1D and likewise usable
// in place. The results keep the algorithm's scale factors: eight inputs of 10 give out[0] = 80
// and zero elsewhere. Whatever divides the coefficients later has to take that scale out.
inline void Fdct1D(const int16_t* in, int is, int16_t* out, int os) {
  const int16_t d0 = in[0], d1 = in[is], d2 = in[2 * is], d3 = in[3 * is];
  const int16_t d4 = in[4 * is], d5 = in[5 * is], d6 = in[6 * is], d7 = in[7 * is];
  const int16_t t0 = W(d0 + d7), t7 = W(d0 - d7), t1 = W(d1 + d6), t6 = W(d1 - d6);
  const int16_t t2 = W(d2 + d5), t5 = W(d2 - d5), t3 = W(d3 + d4), t4 = W(d3 - d4);
  const int16_t t10 = W(t0 + t3), t13 = W(t0 - t3), t11 = W(t1 + t2), t12 = W(t1 - t2);
  out[0] = W(t10 + t11);
  out[4 * os] = W(t10 - t11);
  // Multiplying by 2 before the high-half product gives 0.7071 from a 16-bit constant. With t12 +
  // t13 = 100: 200 x 23170 >> 16 = 70. Negative products round down, not towards zero, as the
  // vector instruction does.
  const int16_t z1 = MulHi(W((t12 + t13) * 2), kF0707);
  out[2 * os] = W(t13 + z1);
  out[6 * os] = W(t13 - z1);
  const int16_t u10 = W(t4 + t5), u11 = W(t5 + t6), u12 = W(t6 + t7);
  // z5 is common to z2 and z4, the rotation done with three multiplications instead of four. With
  // u10 = 100 and u12 = -100: 200 x 25080 >> 16 = 76.
  const int16_t z5 = MulHi(W(u10 - u12), kF0382);
  const int16_t z2 = W(MulHi(W(u10 * 2), kF0541) + z5);
  const int16_t z4 = W(MulHi(W(u12 * 4), kF1306) + z5);
  const int16_t z3 = MulHi(W(u11 * 2), kF0707);
  const int16_t z11 = W(t7 + z3), z13 = W(t7 - z3);
  out[5 * os] = W(z13 + z2);
  out[3 * os] = W(z13 - z2);
  out[os] = W(z11 + z4);
  out[7 * os] = W(z11 - z4);
}

inline uint8_t Clamp255(int v) { return static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v)); }

#if QX_HAVE_SSE2
// Transposes an 8 x 8 block of 16-bit values in place by interleaving 16-, 32- and 64-bit units in
// turn. Lane 0 of r0..r3 meets in b0, that of r4..r7 in b4, and joining their low halves makes the
// new r0. Applying it twice restores the block, which lets one column pass serve for rows as well.
inline void Transpose8(__m128i& r0, __m128i& r1, __m128i& r2, __m128i& r3, __m128i& r4, __m128i& r5, __m128i& r6,
                       __m128i& r7) {
  const __m128i a0 = _mm_unpacklo_epi16(r0, r1), a1 = _mm_unpackhi_epi16(r0, r1);
  const __m128i a2 = _mm_unpacklo_epi16(r2, r3), a3 = _mm_unpackhi_epi16(r2, r3);
  const __m128i a4 = _mm_unpacklo_epi16(r4, r5), a5 = _mm_unpackhi_epi16(r4, r5);
  const __m128i a6 = _mm_unpacklo_epi16(r6, r7), a7 = _mm_unpackhi_epi16(r6, r7);
  const __m128i b0 = _mm_unpacklo_epi32(a0, a2), b1 = _mm_unpackhi_epi32(a0, a2);
  const __m128i b2 = _mm_unpacklo_epi32(a1, a3), b3 = _mm_unpackhi_epi32(a1, a3);
  const __m128i b4 = _mm_unpacklo_epi32(a4, a6), b5 = _mm_unpackhi_epi32(a4, a6);
  const __m128i b6 = _mm_unpacklo_epi32(a5, a7), b7 = _mm_unpackhi_epi32(a5, a7);
  r0 = _mm_unpacklo_epi64(b0, b4);
  r1 = _mm_unpackhi_epi64(b0, b4);
  r2 = _mm_unpacklo_epi64(b1, b5);
  r3 = _mm_unpackhi_epi64(b1, b5);
  r4 = _mm_unpacklo_epi64(b2, b6);
  r5 = _mm_unpackhi_epi64(b2, b6);
  r6 = _mm_unpacklo_epi64(b3, b7);
  r7 = _mm_unpackhi_epi64(b3, b7);
}

// The butterfly of Idct1D on eight lanes at once: r[k] holds input k of every lane.
inline void IdctPass(__m128i r[8]) {
  const __m128i c1414 = _mm_set1_epi16(kI1414), c1847 = _mm_set1_epi16(kI1847);
  const __m128i c1082 = _mm_set1_epi16(kI1082), c2613 = _mm_set1_epi16(kI2613);
  const __m128i t10 = _mm_add_epi16(r[0], r[4]), t11 = _mm_sub_epi16(r[0], r[4]);
  const __m128i t13 = _mm_add_epi16(r[2], r[6]);
  // Shifting left by 2 and taking the high product is the lane form of MulHi(W(x * 4), c). Every
  // step here has to mirror Idct1D, roundings and wraps included, or the two versions will differ
  // in the low bits.
  const __m128i t12 = _mm_sub_epi16(_mm_mulhi_epi16(_mm_slli_epi16(_mm_sub_epi16(r[2], r[6]), 2), c1414), t13);
  const __m128i e0 = _mm_add_epi16(t10, t13), e3 = _mm_sub_epi16(t10, t13);
  const __m128i e1 = _mm_add_epi16(t11, t12), e2 = _mm_sub_epi16(t11, t12);
  const __m128i z13 = _mm_add_epi16(r[5], r[3]), z10 = _mm_sub_epi16(r[5], r[3]);
  const __m128i z11 = _mm_add_epi16(r[1], r[7]), z12 = _mm_sub_epi16(r[1], r[7]);
  const __m128i t7 = _mm_add_epi16(z11, z13);
  const __m128i o11 = _mm_mulhi_epi16(_mm_slli_epi16(_mm_sub_epi16(z11, z13), 2), c1414);
  const __m128i z5 = _mm_mulhi_epi16(_mm_slli_epi16(_mm_add_epi16(z10, z12), 2), c1847);
  const __m128i o10 = _mm_sub_epi16(_mm_mulhi_epi16(_mm_slli_epi16(z12, 2), c1082), z5);
  // Mul2613: bits 13..28 of the 32-bit product, from its high and low halves.
  const __m128i p2613 = _mm_or_si128(_mm_slli_epi16(_mm_mulhi_epi16(z10, c2613), 3),
                                     _mm_srli_epi16(_mm_mullo_epi16(z10, c2613), 13));
  // With z10 = 5000 the product with 21407 is 107035000, whose halves are 1633 and 14712: 1633 <<
  // 3 is 13064, 14712 >> 13 is 1, together 13065. The low half needs a logical shift, since its
  // top bit is not a sign.
  const __m128i o12 = _mm_sub_epi16(z5, p2613);
  const __m128i t6 = _mm_sub_epi16(o12, t7);
  const __m128i t5 = _mm_sub_epi16(o11, t6);
  const __m128i t4 = _mm_add_epi16(o10, t5);
  r[0] = _mm_add_epi16(e0, t7);
  r[7] = _mm_sub_epi16(e0, t7);
  r[1] = _mm_add_epi16(e1, t6);
  r[6] = _mm_sub_epi16(e1, t6);
  r[2] = _mm_add_epi16(e2, t5);
  r[5] = _mm_sub_epi16(e2, t5);
  r[4] = _mm_add_epi16(e3, t4);
  r[3] = _mm_sub_epi16(e3, t4);
}

// Fdct1D on eight lanes at once, in place: r[k] holds input k of eight separate transforms on
// entry and output k on return. The arithmetic has to stay step for step that of the scalar twin.
inline void FdctPass(__m128i r[8]) {
  const __m128i c0707 = _mm_set1_epi16(kF0707), c0382 = _mm_set1_epi16(kF0382);
  const __m128i c0541 = _mm_set1_epi16(kF0541), c1306 = _mm_set1_epi16(kF1306);
  const __m128i t0 = _mm_add_epi16(r[0], r[7]), t7 = _mm_sub_epi16(r[0], r[7]);
  const __m128i t1 = _mm_add_epi16(r[1], r[6]), t6 = _mm_sub_epi16(r[1], r[6]);
  const __m128i t2 = _mm_add_epi16(r[2], r[5]), t5 = _mm_sub_epi16(r[2], r[5]);
  const __m128i t3 = _mm_add_epi16(r[3], r[4]), t4 = _mm_sub_epi16(r[3], r[4]);
  const __m128i t10 = _mm_add_epi16(t0, t3), t13 = _mm_sub_epi16(t0, t3);
  const __m128i t11 = _mm_add_epi16(t1, t2), t12 = _mm_sub_epi16(t1, t2);
  // The registers can be overwritten from here on because t0 to t7 have already taken up all eight
  // inputs.
  r[0] = _mm_add_epi16(t10, t11);
  r[4] = _mm_sub_epi16(t10, t11);
  const __m128i z1 = _mm_mulhi_epi16(_mm_slli_epi16(_mm_add_epi16(t12, t13), 1), c0707);
  r[2] = _mm_add_epi16(t13, z1);
  r[6] = _mm_sub_epi16(t13, z1);
  const __m128i u10 = _mm_add_epi16(t4, t5), u11 = _mm_add_epi16(t5, t6), u12 = _mm_add_epi16(t6, t7);
  const __m128i z5 = _mm_mulhi_epi16(_mm_sub_epi16(u10, u12), c0382);
  const __m128i z2 = _mm_add_epi16(_mm_mulhi_epi16(_mm_slli_epi16(u10, 1), c0541), z5);
  const __m128i z4 = _mm_add_epi16(_mm_mulhi_epi16(_mm_slli_epi16(u12, 2), c1306), z5);
  const __m128i z3 = _mm_mulhi_epi16(_mm_slli_epi16(u11, 1), c0707);
  const __m128i z11 = _mm_add_epi16(t7, z3), z13 = _mm_sub_epi16(t7, z3);
  r[5] = _mm_add_epi16(z13, z2);
  r[3] = _mm_sub_epi16(z13, z2);
  r[1] = _mm_add_epi16(z11, z4);
  r[7] = _mm_sub_epi16(z11, z4);
}

// Dequantises, runs both passes and leaves r[k] = output row k, shifted right by 5.
inline void IdctSse2(const int16_t* coef, const int16_t* dequant, __m128i r[8]) {
  // The low 16 bits of the product are kept, the same wrap as W(coef * dequant) in the scalar
  // version. The loads are unaligned, so neither the coefficients nor the table need any
  // alignment.
  for (int k = 0; k < 8; ++k)
    r[k] = _mm_mullo_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(coef + 8 * k)),
                           _mm_loadu_si128(reinterpret_cast<const __m128i*>(dequant + 8 * k)));
  // Columns come first, as in jpgIDCT16Scalar. The passes round down at each multiplication, so
  // running the rows first would give slightly different samples.
  IdctPass(r);  // columns: register k is row k, each lane one column
  Transpose8(r[0], r[1], r[2], r[3], r[4], r[5], r[6], r[7]);
  IdctPass(r);  // rows: register k is column k, each lane one row
  // The row pass leaves columns in the registers; this second transpose makes register k output
  // row k again, which the callers store directly.
  Transpose8(r[0], r[1], r[2], r[3], r[4], r[5], r[6], r[7]);
  for (int k = 0; k < 8; ++k) r[k] = _mm_srai_epi16(r[k], 5);
}
#endif

}  // namespace

// ---- Inverse DCT.
void jpgIDCT16Scalar(const int16_t* coef, const int16_t* dequant, int16_t* out) {
  // The whole block is dequantised into a local array before anything is written, so out may be
  // the same array as coef.
  int16_t work[64];
  // The product wraps to 16 bits instead of saturating: 300 x 300 = 90000 becomes 24464. Extreme
  // coefficients thus give the same result here as in the vector lanes.
  for (int k = 0; k < 64; ++k) work[k] = W(coef[k] * dequant[k]);
  for (int col = 0; col < 8; ++col) Idct1D(work + col, 8, work + col, 8);
  for (int row = 0; row < 8; ++row) Idct1D(work + 8 * row, 1, work + 8 * row, 1);
  // The passes add the DC term unscaled into each sample, so this shift is what sets the final
  // scale: a dequantised DC of 320 alone gives 10 in all 64 places. It rounds down, and -1 stays
  // -1.
  for (int k = 0; k < 64; ++k) out[k] = static_cast<int16_t>(work[k] >> 5);
}

// Turns one coefficient block into 8 x 8 samples inside a larger plane: the signed result is moved
// up by 128 and limited, so -140 becomes 0 and 130 becomes 255. The lines lie stride bytes apart,
// and eight bytes of each are written.
void jpgIDCTSamplesScalar(const int16_t* coef, const int16_t* dequant, uint8_t* out, int32_t stride) {
  int16_t values[64];
  jpgIDCT16Scalar(coef, dequant, values);
  for (int row = 0; row < 8; ++row)
    for (int u = 0; u < 8; ++u) out[static_cast<ptrdiff_t>(row) * stride + u] = Clamp255(values[8 * row + u] + 128);
}

#if QX_HAVE_SSE2
// The stores are unaligned, and the registers hold the complete result before the first one, so
// writing over coef is possible here too.
void jpgIDCT16Sse2(const int16_t* coef, const int16_t* dequant, int16_t* out) {
  __m128i r[8];
  IdctSse2(coef, dequant, r);
  for (int k = 0; k < 8; ++k) _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 8 * k), r[k]);
}

void jpgIDCTSamplesSse2(const int16_t* coef, const int16_t* dequant, uint8_t* out, int32_t stride) {
  __m128i r[8];
  IdctSse2(coef, dequant, r);
  // Saturating to -128..127 and flipping the sign bit is v + 128 limited to 0..255.
  const __m128i flip = _mm_set1_epi8(static_cast<char>(0x80));
  for (int k = 0; k < 8; k += 2) {
    // Two rows are packed into one register, row k in the low eight bytes and row k + 1 in the
    // high ones. For example 130 saturates to 127 (0x7F) and flips to 0xFF = 255, 0 becomes 0x80 =
    // 128, and -140 saturates to 0x80 and flips to 0.
    const __m128i two = _mm_xor_si128(_mm_packs_epi16(r[k], r[k + 1]), flip);
    // An 8-byte store touches just this block's part of the line; a 16-byte one would overwrite
    // samples of the block to its right.
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + static_cast<ptrdiff_t>(k) * stride), two);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + static_cast<ptrdiff_t>(k + 1) * stride), _mm_srli_si128(two, 8));
  }
}
#else
// In a build without SSE2 these names forward to the scalar versions, so that the kernel tables
// below compile unchanged.
void jpgIDCT16Sse2(const int16_t* coef, const int16_t* dequant, int16_t* out) { jpgIDCT16Scalar(coef, dequant, out); }
void jpgIDCTSamplesSse2(const int16_t* coef, const int16_t* dequant, uint8_t* out, int32_t stride) {
  jpgIDCTSamplesScalar(coef, dequant, out, stride);
}
#endif

// ---- Forward DCT and quantisation.
void jpgFDCT16Scalar(const int16_t* in, int16_t* out) {
  // The copy makes in-place use possible and leaves the input untouched when out is a separate
  // array.
  int16_t work[64];
  std::memcpy(work, in, sizeof work);
  // Rows first, then columns, the reverse of the inverse transform. jpgFDCT16Sse2 uses the same
  // order, which the rounding inside each pass makes significant.
  for (int row = 0; row < 8; ++row) Fdct1D(work + 8 * row, 1, work + 8 * row, 1);
  for (int col = 0; col < 8; ++col) Fdct1D(work + col, 8, work + col, 8);
  std::memcpy(out, work, sizeof work);
}

#if QX_HAVE_SSE2
void jpgFDCT16Sse2(const int16_t* in, int16_t* out) {
  __m128i r[8];
  for (int k = 0; k < 8; ++k) r[k] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 8 * k));
  // FdctPass transforms down the registers, so the block is transposed first to make that a pass
  // over rows. The second transpose sets up the column pass, whose result is already in row order,
  // so no third one is needed.
  Transpose8(r[0], r[1], r[2], r[3], r[4], r[5], r[6], r[7]);
  FdctPass(r);  // rows: register k is column k
  Transpose8(r[0], r[1], r[2], r[3], r[4], r[5], r[6], r[7]);
  FdctPass(r);  // columns: register k is row k
  for (int k = 0; k < 8; ++k) _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 8 * k), r[k]);
}
#else
void jpgFDCT16Sse2(const int16_t* in, int16_t* out) { jpgFDCT16Scalar(in, out); }
#endif

// Precomputes for each divisor the rounded-up reciprocal ceil(2^32 / d), with which jpgQuantize
// replaces a division by a multiplication. For d = 3 it is 1431655766; for d = 1 it is 2^32
// itself, which no longer fits in 32 bits.
void jpgPrepareDivisors(const int32_t* scaled, JPGQuantDivisors* divisors) {
  for (int k = 0; k < 64; ++k) {
    // A divisor below 1 cannot come from a table of 8-bit quantisers; it is taken as 1.
    const uint32_t d = scaled[k] < 1 ? 1u : static_cast<uint32_t>(scaled[k]);
    divisors->divisor[k] = d;
    divisors->magic[k] = ((uint64_t{1} << 32) + d - 1) / d;
  }
}

// Divides each coefficient with rounding to the nearest integer, halves going away from zero: -7
// by 2 gives n = 7 + 1 = 8 and q = 4, stored as -4. The sign is taken off first so that both signs
// round alike.
void jpgQuantize(const int16_t* dct, const JPGQuantDivisors* divisors, int32_t* out) {
  for (int k = 0; k < 64; ++k) {
    // Widened to 32 bits so that negating -32768 gives 32768 instead of overflowing.
    const int32_t x = dct[k];
    const uint32_t d = divisors->divisor[k];
    // |x| <= 32768 and d < 2^16, so n < 2^17 and the magic product is exact.
    const uint64_t n = static_cast<uint64_t>(x < 0 ? -x : x) + (d >> 1);
    // For divisors up to 65535, n is at most 32768 + 32767 = 65535. The reciprocal is too large by
    // less than 1, so the quotient is too large by less than 65535 / 2^32, which is below the 1 /
    // d that could carry it to the next integer.
    const int32_t q = static_cast<int32_t>((n * divisors->magic[k]) >> 32);
    out[k] = x < 0 ? -q : q;
  }
}

// ---- YCbCr to RGB.
void jpgYCbCrLineScalar(const uint8_t* src, uint8_t* dst, int32_t pixels) {
  // The three bytes of a pixel are read before any is written, so a line can be converted in
  // place. A count of zero does nothing, which the vector versions use when they hand over an
  // empty remainder.
  for (int32_t i = 0; i < pixels; ++i, src += 3, dst += 3) {
    const int y = src[0], cb = src[1] - 128, cr = src[2] - 128;
    // Arithmetic shifts round down, as the vector lanes do.
    dst[0] = Clamp255(y + ((kJpgCrToR * cr) >> 7));
    // Both products are added before the one shift. Shifting them separately would round twice and
    // could differ by one from the vector versions, which also add first.
    dst[1] = Clamp255(y + ((-kJpgCbToG * cb - kJpgCrToG * cr) >> 7));
    dst[2] = Clamp255(y + ((kJpgCbToB * cb) >> 7));
  }
}

#if QX_HAVE_SSE2
namespace {

// R, G, B of eight pixels from their Y, Cb, Cr in 16-bit lanes.
inline void ConvertLanes(__m128i y, __m128i cb, __m128i cr, __m128i* r, __m128i* g, __m128i* b) {
  // Removing the bias first brings chroma to -128..127. The 16-bit low products are right only
  // while constant times chroma fits a signed lane, so larger colour constants would need wider
  // arithmetic. The results are not limited here; the caller packs them with saturation.
  const __m128i bias = _mm_set1_epi16(128);
  cb = _mm_sub_epi16(cb, bias);
  cr = _mm_sub_epi16(cr, bias);
  *r = _mm_add_epi16(y, _mm_srai_epi16(_mm_mullo_epi16(cr, _mm_set1_epi16(kJpgCrToR)), 7));
  *g = _mm_add_epi16(y, _mm_srai_epi16(_mm_add_epi16(_mm_mullo_epi16(cb, _mm_set1_epi16(-kJpgCbToG)),
                                                     _mm_mullo_epi16(cr, _mm_set1_epi16(-kJpgCrToG))),
                                       7));
  *b = _mm_add_epi16(y, _mm_srai_epi16(_mm_mullo_epi16(cb, _mm_set1_epi16(kJpgCbToB)), 7));
}

// Four pixels held as 4-byte lanes (bytes 0..2 used) to 12 packed bytes.
inline __m128i Pack12(__m128i p) {
  // These masks act on each 64-bit half, which holds two pixels. The first keeps bytes 0..2;
  // shifting right by 8 moves bytes 4..6 to 3..5, which the second keeps. So R0 G0 B0 x R1 G1 B1 x
  // becomes R0 G0 B0 R1 G1 B1 in the lower six bytes.
  const __m128i low = _mm_set_epi32(0, 0x00FFFFFF, 0, 0x00FFFFFF);
  const __m128i next = _mm_set_epi32(0x0000FFFF, static_cast<int>(0xFF000000u), 0x0000FFFF,
                                     static_cast<int>(0xFF000000u));
  // The second step closes the gap between the halves: bytes 0..5 stay, bytes 8..13 move down by
  // two to 6..11. The top four bytes come out zero.
  const __m128i lane0 = _mm_set_epi32(0, 0, 0x0000FFFF, -1), lane1 = _mm_set_epi32(0x0000FFFF, -1, 0, 0);
  const __m128i six = _mm_or_si128(_mm_and_si128(p, low), _mm_and_si128(_mm_srli_epi64(p, 8), next));
  return _mm_or_si128(_mm_and_si128(six, lane0), _mm_srli_si128(_mm_and_si128(six, lane1), 2));
}

}  // namespace

// Takes 48 bytes of Y, Cb, Cr triples to 48 bytes of R, G, B per step. All three loads come before
// the stores, so src and dst may be the same line. The results match jpgYCbCrLineScalar, which
// also finishes the last 0 to 15 pixels.
void jpgYCbCrLineSse2(const uint8_t* src, uint8_t* dst, int32_t pixels) {
  const __m128i zero = _mm_setzero_si128();
  int32_t i = 0;
  // Sixteen pixels (48 bytes) per step, as two groups of eight lanes: the even and the odd ones.
  for (; pixels - i >= 16; i += 16, src += 48, dst += 48) {
    __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src));
    __m128i f = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 16));
    __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 32));
    // Byte sorting network: three rounds of interleaving halves part the three components,
    // even pixels from odd ones.
    __m128i g = _mm_srli_si128(a, 8);
    // Round one puts bytes 24 apart side by side (a = 0, 24, 1, 25 ... 7, 31), round two bytes 12
    // apart (0, 12, 24, 36, 1 ...), round three bytes 6 apart. Six bytes are two pixels, so a ends
    // as 0, 6 ... 42, the Y of pixels 0, 2 ... 14, followed by their Cb.
    a = _mm_unpackhi_epi8(_mm_slli_si128(a, 8), f);
    g = _mm_unpacklo_epi8(g, b);
    f = _mm_unpackhi_epi8(_mm_slli_si128(f, 8), b);
    // The upper half of a has to be saved before the next line overwrites a. The same holds for g
    // above and e below, so the order of these statements is fixed.
    __m128i d = _mm_srli_si128(a, 8);
    a = _mm_unpackhi_epi8(_mm_slli_si128(a, 8), g);
    d = _mm_unpacklo_epi8(d, f);
    g = _mm_unpackhi_epi8(_mm_slli_si128(g, 8), f);
    __m128i e = _mm_srli_si128(a, 8);
    a = _mm_unpackhi_epi8(_mm_slli_si128(a, 8), d);  // Y even | Cb even
    e = _mm_unpacklo_epi8(e, g);                      // Cr even | Y odd
    d = _mm_unpackhi_epi8(_mm_slli_si128(d, 8), g);  // Cb odd | Cr odd
    __m128i re, ge, be, ro, go, bo;
    ConvertLanes(_mm_unpacklo_epi8(a, zero), _mm_unpackhi_epi8(a, zero), _mm_unpacklo_epi8(e, zero), &re, &ge, &be);
    ConvertLanes(_mm_unpackhi_epi8(e, zero), _mm_unpacklo_epi8(d, zero), _mm_unpackhi_epi8(d, zero), &ro, &go, &bo);
    // Limit to 0..255, put even and odd pixels back in order, interleave R, G, B.
    const __m128i r8 = _mm_packus_epi16(re, ro), g8 = _mm_packus_epi16(ge, go), b8 = _mm_packus_epi16(be, bo);
    // r8 holds pixels 0, 2 ... 14 in its low half and 1, 3 ... 15 in its high half. Interleaving
    // the two halves restores the order 0, 1, 2 ... 15.
    const __m128i rn = _mm_unpacklo_epi8(r8, _mm_srli_si128(r8, 8));
    const __m128i gn = _mm_unpacklo_epi8(g8, _mm_srli_si128(g8, 8));
    const __m128i bn = _mm_unpacklo_epi8(b8, _mm_srli_si128(b8, 8));
    const __m128i rg0 = _mm_unpacklo_epi8(rn, gn), rg1 = _mm_unpackhi_epi8(rn, gn);
    const __m128i bz0 = _mm_unpacklo_epi8(bn, zero), bz1 = _mm_unpackhi_epi8(bn, zero);
    // Interleaving the R G pairs with the B 0 pairs gives four pixels of the form R G B 0, the
    // 4-byte layout that Pack12 expects.
    const __m128i q0 = Pack12(_mm_unpacklo_epi16(rg0, bz0)), q1 = Pack12(_mm_unpackhi_epi16(rg0, bz0));
    const __m128i q2 = Pack12(_mm_unpacklo_epi16(rg1, bz1)), q3 = Pack12(_mm_unpackhi_epi16(rg1, bz1));
    // Each 16-byte store spills 4 bytes that the next one writes; the last stays inside.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), q0);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 12), q1);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 24), q2);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + 36), q3);
    // The last four pixels are written as 8 bytes at offset 36 and 4 at offset 44, ending exactly
    // at byte 48. A 16-byte store would run four bytes past the end of the line.
    const uint32_t tail = static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_srli_si128(q3, 8)));
    std::memcpy(dst + 44, &tail, 4);
  }
  jpgYCbCrLineScalar(src, dst, pixels - i);
}
#else
void jpgYCbCrLineSse2(const uint8_t* src, uint8_t* dst, int32_t pixels) { jpgYCbCrLineScalar(src, dst, pixels); }
#endif

// Converts an image line by line and returns 1 on success, -2 for a null pointer or a line stride
// too short, and -4 for an unsupported format. With one component the lines are copied as they
// are, not expanded to three.
int32_t jpgConvertYCbCrToRGBSIMD(const uint8_t* pSrc, uint8_t* pDst, int32_t bits, int32_t components,
                                 int32_t srcWidth, int32_t srcLines, int32_t srcBytesPerLine, int32_t dstWidth,
                                 int32_t dstLines, int32_t dstBytesPerLine) {
  if (!pSrc || !pDst) {
    JPG_LOG(kJpgLogInterface, "[%s:%d] %s Error (!pSrc || !pDst)!!MSGOut: %d\n", -2);
    return -2;
  }
  if ((components != 1 && components != 3) || bits != 8) {
    JPG_LOG(kJpgLogInterface, "[%s:%d] %s Error!!MSGOut: %d\n", -4);
    return -4;
  }
  // Never past either image: the smaller width and line count are converted.
  const int32_t width = srcWidth < dstWidth ? srcWidth : dstWidth;
  const int32_t lines = srcLines < dstLines ? srcLines : dstLines;
  // An empty image counts as success. The test comes before the stride checks, so strides do not
  // matter when there is nothing to convert.
  if (width <= 0 || lines <= 0) return 1;
  // Computed in 64 bits: with three components a width above 715827882 would overflow a 32-bit
  // product and slip past the comparison below.
  const int64_t lineBytes = static_cast<int64_t>(width) * components;
  // Since lineBytes is at least 1 here, this also refuses zero and negative strides. The
  // conversions to size_t in the loop rely on that.
  if (srcBytesPerLine < lineBytes || dstBytesPerLine < lineBytes) {
    JPG_LOG(kJpgLogInterface, "[%s:%d] %s Error!!MSGOut: %d\n", -2);
    return -2;
  }
  const JPGKernels& kernels = jpgKernels();
  for (int32_t line = 0; line < lines; ++line) {
    const uint8_t* s = pSrc + static_cast<size_t>(line) * static_cast<size_t>(srcBytesPerLine);
    uint8_t* d = pDst + static_cast<size_t>(line) * static_cast<size_t>(dstBytesPerLine);
    if (components == 1) {
      // Source and destination lines may overlap, hence memmove; a line copied onto itself is
      // skipped.
      if (s != d) std::memmove(d, s, static_cast<size_t>(width));
    } else {
      kernels.ycbcrLine(s, d, width);
    }
  }
  return 1;
}

// ---- Upsampling and colour conversion in one pass.
void jpgMcuRowToRGBScalar(const uint8_t* const rows[3], const int hRep[3], int32_t pixels, uint8_t* dst) {
  // A replication factor of 2 becomes a shift by one, so pixels 4 and 5 both take sample 2.
  // Samples are repeated, not interpolated. Each component has its own factor, so subsampled luma
  // works too.
  const int ys = hRep[0] == 2 ? 1 : 0, bs = hRep[1] == 2 ? 1 : 0, rs = hRep[2] == 2 ? 1 : 0;
  for (int32_t x = 0; x < pixels; ++x, dst += 3) {
    const int y = rows[0][x >> ys], cb = rows[1][x >> bs] - 128, cr = rows[2][x >> rs] - 128;
    dst[0] = Clamp255(y + ((kJpgCrToR * cr) >> 7));
    dst[1] = Clamp255(y + ((-kJpgCbToG * cb - kJpgCrToG * cr) >> 7));
    dst[2] = Clamp255(y + ((kJpgCbToB * cb) >> 7));
  }
}

void jpgMcuRowPairToRGBScalar(const uint8_t* const rows[3], const uint8_t* y2, const int hRep[3], int32_t pixels,
                              uint8_t* dst, uint8_t* dst2) {
  // The second line has its own luma row but shares both chroma rows, the case of chroma halved
  // vertically.
  const uint8_t* second[3] = {y2, rows[1], rows[2]};
  jpgMcuRowToRGBScalar(rows, hRep, pixels, dst);
  jpgMcuRowToRGBScalar(second, hRep, pixels, dst2);
}

#if QX_HAVE_SSE2
namespace {

// Sixteen (or eight) samples of one component row as bytes, replicated when hRep is 2.
inline __m128i RowBytes(const uint8_t* row, int hRep, int32_t pixels) {
  // With replication eight samples are loaded whatever the pixel count: for eight pixels four of
  // them matter, but the row must still have eight readable bytes. Interleaving the register with
  // itself gives s0 s0 s1 s1 and so on.
  if (hRep == 2) {
    const __m128i half = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(row));
    return _mm_unpacklo_epi8(half, half);
  }
  return pixels == 16 ? _mm_loadu_si128(reinterpret_cast<const __m128i*>(row))
                      : _mm_loadl_epi64(reinterpret_cast<const __m128i*>(row));
}

// The chroma terms of eight pixels: what Cr adds to R, Cb and Cr to G, Cb to B.
inline void ChromaTerms(__m128i cb, __m128i cr, __m128i* tr, __m128i* tg, __m128i* tb) {
  // The arithmetic of ConvertLanes without the luma. Because Y is added after the shift, these
  // terms can be kept and reused for a second line or a neighbouring pixel without changing the
  // result.
  const __m128i bias = _mm_set1_epi16(128);
  cb = _mm_sub_epi16(cb, bias);
  cr = _mm_sub_epi16(cr, bias);
  *tr = _mm_srai_epi16(_mm_mullo_epi16(cr, _mm_set1_epi16(kJpgCrToR)), 7);
  *tg = _mm_srai_epi16(
      _mm_add_epi16(_mm_mullo_epi16(cb, _mm_set1_epi16(-kJpgCbToG)), _mm_mullo_epi16(cr, _mm_set1_epi16(-kJpgCrToG))),
      7);
  *tb = _mm_srai_epi16(_mm_mullo_epi16(cb, _mm_set1_epi16(kJpgCbToB)), 7);
}

// R, G, B bytes of sixteen pixels to 48 interleaved bytes (eight pixels: 24 bytes).
inline void StoreRGB(__m128i r8, __m128i g8, __m128i b8, int32_t pixels, uint8_t* dst) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i rg0 = _mm_unpacklo_epi8(r8, g8), bz0 = _mm_unpacklo_epi8(b8, zero);
  const __m128i q0 = Pack12(_mm_unpacklo_epi16(rg0, bz0)), q1 = Pack12(_mm_unpackhi_epi16(rg0, bz0));
  // This 16-byte store writes 12 useful bytes, and the spill at 12..15 is overwritten by the next
  // store. The 8-byte and 4-byte stores after it end the group at exactly byte 24.
  _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), q0);
  _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + 12), q1);
  uint32_t tail = static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_srli_si128(q1, 8)));
  std::memcpy(dst + 20, &tail, 4);
  if (pixels == 8) return;
  const __m128i rg1 = _mm_unpackhi_epi8(r8, g8), bz1 = _mm_unpackhi_epi8(b8, zero);
  const __m128i q2 = Pack12(_mm_unpacklo_epi16(rg1, bz1)), q3 = Pack12(_mm_unpackhi_epi16(rg1, bz1));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 24), q2);
  _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + 36), q3);
  tail = static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_srli_si128(q3, 8)));
  std::memcpy(dst + 44, &tail, 4);
}

}  // namespace

namespace {
// The terms are signed 16-bit values, not yet limited. For a group of eight pixels the second set
// of three is filled from lanes that carry no pixels and is not stored later.
struct Terms16 {
  __m128i r0, g0, b0, r1, g1, b1;  // what chroma adds to R, G, B of pixels 0..7 and 8..15
};

// Gives the chroma contribution for a group of 16 or 8 pixels. The two branches yield the same
// terms; the first is a shortcut for the case where both chroma components are halved
// horizontally.
inline Terms16 ChromaTerms16(const uint8_t* const rows[3], const int hRep[3], int32_t pixels) {
  const __m128i zero = _mm_setzero_si128();
  Terms16 t;
  if (pixels == 16 && hRep[1] == 2 && hRep[2] == 2) {
    // Each chroma sample covers two pixels: its terms are computed once and then doubled.
    const __m128i cb = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(rows[1])), zero);
    const __m128i cr = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(rows[2])), zero);
    __m128i tr, tg, tb;
    ChromaTerms(cb, cr, &tr, &tg, &tb);
    // Doubling happens on the finished 16-bit terms: the low half becomes t0 t0 t1 t1 t2 t2 t3 t3
    // for pixels 0..7, and the high half covers pixels 8..15 with t4 to t7.
    t.r0 = _mm_unpacklo_epi16(tr, tr), t.r1 = _mm_unpackhi_epi16(tr, tr);
    t.g0 = _mm_unpacklo_epi16(tg, tg), t.g1 = _mm_unpackhi_epi16(tg, tg);
    t.b0 = _mm_unpacklo_epi16(tb, tb), t.b1 = _mm_unpackhi_epi16(tb, tb);
  } else {
    const __m128i cb8 = RowBytes(rows[1], hRep[1], pixels), cr8 = RowBytes(rows[2], hRep[2], pixels);
    ChromaTerms(_mm_unpacklo_epi8(cb8, zero), _mm_unpacklo_epi8(cr8, zero), &t.r0, &t.g0, &t.b0);
    ChromaTerms(_mm_unpackhi_epi8(cb8, zero), _mm_unpackhi_epi8(cr8, zero), &t.r1, &t.g1, &t.b1);
  }
  return t;
}

// Adds luma to prepared chroma terms and stores the pixels. Packing with unsigned saturation does
// the work of Clamp255, so sums below 0 or above 255 need no separate test.
inline void ApplyTerms16(const uint8_t* yRow, int yRep, const Terms16& t, int32_t pixels, uint8_t* dst) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i y8 = RowBytes(yRow, yRep, pixels);
  const __m128i y0 = _mm_unpacklo_epi8(y8, zero), y1 = _mm_unpackhi_epi8(y8, zero);
  const __m128i r8 = _mm_packus_epi16(_mm_add_epi16(y0, t.r0), _mm_add_epi16(y1, t.r1));
  const __m128i g8 = _mm_packus_epi16(_mm_add_epi16(y0, t.g0), _mm_add_epi16(y1, t.g1));
  const __m128i b8 = _mm_packus_epi16(_mm_add_epi16(y0, t.b0), _mm_add_epi16(y1, t.b1));
  StoreRGB(r8, g8, b8, pixels, dst);
}

// Sixteen pixels (or eight, when `pixels` is 8).
inline void Row16ToRGBSse2(const uint8_t* const rows[3], const int hRep[3], int32_t pixels, uint8_t* dst) {
  ApplyTerms16(rows[0], hRep[0], ChromaTerms16(rows, hRep, pixels), pixels, dst);
}

// Runs a 16-pixel kernel along a line; the last pixels short of 16 go to the scalar twin.
template <typename Kernel>
inline void AlongLine(const uint8_t* const rows[3], const int hRep[3], int32_t pixels, uint8_t* dst, Kernel k16) {
  const uint8_t* at[3] = {rows[0], rows[1], rows[2]};
  int32_t x = 0;
  for (; pixels - x >= 16; x += 16, dst += 48) {
    k16(at, dst);
    // Sixteen pixels use 16 samples of a full component and 8 of a halved one, so each pointer
    // advances by its own amount. The factor has to be 1 or 2.
    for (int c = 0; c < 3; ++c) at[c] += 16 / hRep[c];
  }
  // x is a multiple of 16 here, so the halved components restart on a whole sample and the scalar
  // loop can count its pixels from zero again.
  if (x < pixels) jpgMcuRowToRGBScalar(at, hRep, pixels - x, dst);
}
}  // namespace

void jpgMcuRowToRGBSse2(const uint8_t* const rows[3], const int hRep[3], int32_t pixels, uint8_t* dst) {
  // Exactly eight pixels get a vector path of their own. Other counts run in groups of 16 with a
  // scalar remainder, so 24 pixels are one group plus eight scalar ones.
  if (pixels == 8) {
    Row16ToRGBSse2(rows, hRep, 8, dst);
    return;
  }
  AlongLine(rows, hRep, pixels, dst,
            [hRep](const uint8_t* const at[3], uint8_t* out) { Row16ToRGBSse2(at, hRep, 16, out); });
}

void jpgMcuRowPairToRGBSse2(const uint8_t* const rows[3], const uint8_t* y2, const int hRep[3], int32_t pixels,
                            uint8_t* dst, uint8_t* dst2) {
  const uint8_t* at[3] = {rows[0], rows[1], rows[2]};
  int32_t x = 0;
  for (; pixels - x >= 16; x += 16, dst += 48, dst2 += 48) {
    // The chroma terms once for both lines.
    const Terms16 t = ChromaTerms16(at, hRep, 16);
    ApplyTerms16(at[0], hRep[0], t, 16, dst);
    // The distance already covered in the first luma row is applied to y2, which keeps both luma
    // rows on the same pixel without a second running pointer.
    ApplyTerms16(y2 + (at[0] - rows[0]), hRep[0], t, 16, dst2);
    for (int c = 0; c < 3; ++c) at[c] += 16 / hRep[c];
  }
  // The remainder, including a whole line of eight pixels, is done one line at a time by the
  // scalar version, starting at the samples the loop has reached.
  if (x < pixels) {
    const uint8_t* second[3] = {y2 + (at[0] - rows[0]), at[1], at[2]};
    jpgMcuRowToRGBScalar(at, hRep, pixels - x, dst);
    jpgMcuRowToRGBScalar(second, hRep, pixels - x, dst2);
  }
}
#else
void jpgMcuRowToRGBSse2(const uint8_t* const rows[3], const int hRep[3], int32_t pixels, uint8_t* dst) {
  jpgMcuRowToRGBScalar(rows, hRep, pixels, dst);
}
void jpgMcuRowPairToRGBSse2(const uint8_t* const rows[3], const uint8_t* y2, const int hRep[3], int32_t pixels,
                            uint8_t* dst, uint8_t* dst2) {
  jpgMcuRowPairToRGBScalar(rows, y2, hRep, pixels, dst, dst2);
}
#endif

#if QX_HAVE_AVX2
namespace {

// 48 interleaved bytes from sixteen R, G and B bytes: each output vector gathers its bytes from
// the three inputs with one shuffle each.
QX_AVX2 inline void StoreRGB16Avx2(__m128i r, __m128i g, __m128i b, uint8_t* dst) {
  // Byte i of output vector o comes from pixel (16 o + i) / 3, component (16 o + i) % 3.
  alignas(16) static const int8_t kMask[3][3][16] = {
      {{0, -1, -1, 1, -1, -1, 2, -1, -1, 3, -1, -1, 4, -1, -1, 5},
       {-1, 0, -1, -1, 1, -1, -1, 2, -1, -1, 3, -1, -1, 4, -1, -1},
       {-1, -1, 0, -1, -1, 1, -1, -1, 2, -1, -1, 3, -1, -1, 4, -1}},
      {{-1, -1, 6, -1, -1, 7, -1, -1, 8, -1, -1, 9, -1, -1, 10, -1},
       {5, -1, -1, 6, -1, -1, 7, -1, -1, 8, -1, -1, 9, -1, -1, 10},
       {-1, 5, -1, -1, 6, -1, -1, 7, -1, -1, 8, -1, -1, 9, -1, -1}},
      {{-1, 11, -1, -1, 12, -1, -1, 13, -1, -1, 14, -1, -1, 15, -1, -1},
       {-1, -1, 11, -1, -1, 12, -1, -1, 13, -1, -1, 14, -1, -1, 15, -1},
       {10, -1, -1, 11, -1, -1, 12, -1, -1, 13, -1, -1, 14, -1, -1, 15}}};
  // A mask byte of -1 makes the shuffle write zero, and for each output position exactly one of
  // the three masks holds an index, so OR merges the colours. Output byte 16, for instance, is G
  // of pixel 5, the first byte of the second vector. The three stores cover exactly 48 bytes.
  for (int o = 0; o < 3; ++o) {
    const __m128i v = _mm_or_si128(
        _mm_or_si128(_mm_shuffle_epi8(r, _mm_load_si128(reinterpret_cast<const __m128i*>(kMask[o][0]))),
                     _mm_shuffle_epi8(g, _mm_load_si128(reinterpret_cast<const __m128i*>(kMask[o][1])))),
        _mm_shuffle_epi8(b, _mm_load_si128(reinterpret_cast<const __m128i*>(kMask[o][2]))));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 16 * o), v);
  }
}

// Sixteen pixels of Y, Cb, Cr as 16-bit lanes to R, G, B bytes.
// What chroma adds to R, G and B of sixteen pixels.
struct Terms16Avx2 {
  __m256i r, g, b;
};
// The same formula as ChromaTerms on 16 lanes. Replication has already been done by Row16Avx2, so
// there is no separate shortcut for halved chroma.
QX_AVX2 inline Terms16Avx2 TermsAvx2(__m256i cb, __m256i cr) {
  const __m256i bias = _mm256_set1_epi16(128);
  cb = _mm256_sub_epi16(cb, bias);
  cr = _mm256_sub_epi16(cr, bias);
  Terms16Avx2 t;
  t.r = _mm256_srai_epi16(_mm256_mullo_epi16(cr, _mm256_set1_epi16(kJpgCrToR)), 7);
  t.g = _mm256_srai_epi16(_mm256_add_epi16(_mm256_mullo_epi16(cb, _mm256_set1_epi16(-kJpgCbToG)),
                                           _mm256_mullo_epi16(cr, _mm256_set1_epi16(-kJpgCrToG))),
                          7);
  t.b = _mm256_srai_epi16(_mm256_mullo_epi16(cb, _mm256_set1_epi16(kJpgCbToB)), 7);
  return t;
}

QX_AVX2 inline void ApplyAvx2(__m256i y, const Terms16Avx2& t, __m128i* r8, __m128i* g8, __m128i* b8) {
  // The two 128-bit halves are taken apart and packed with the 128-bit instruction. The 256-bit
  // pack works within each half and would leave the pixels out of order.
  const __m256i r = _mm256_add_epi16(y, t.r), g = _mm256_add_epi16(y, t.g), b = _mm256_add_epi16(y, t.b);
  *r8 = _mm_packus_epi16(_mm256_castsi256_si128(r), _mm256_extracti128_si256(r, 1));
  *g8 = _mm_packus_epi16(_mm256_castsi256_si128(g), _mm256_extracti128_si256(g, 1));
  *b8 = _mm_packus_epi16(_mm256_castsi256_si128(b), _mm256_extracti128_si256(b, 1));
}

// Sixteen pixels of Y, Cb, Cr as 16-bit lanes to R, G, B bytes.
QX_AVX2 inline void ConvertAvx2(__m256i y, __m256i cb, __m256i cr, __m128i* r8, __m128i* g8, __m128i* b8) {
  ApplyAvx2(y, TermsAvx2(cb, cr), r8, g8, b8);
}

// Loads the samples for 16 pixels, reading 8 bytes when they are replicated and 16 otherwise, and
// widens them to 16-bit lanes in pixel order.
QX_AVX2 inline __m256i Row16Avx2(const uint8_t* row, int hRep) {
  if (hRep == 2) {
    const __m128i half = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(row));
    return _mm256_cvtepu8_epi16(_mm_unpacklo_epi8(half, half));
  }
  return _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row)));
}

}  // namespace

QX_AVX2 void jpgMcuRowToRGBAvx2(const uint8_t* const rows[3], const int hRep[3], int32_t pixels, uint8_t* dst) {
  // The AVX2 loop needs 16 pixels per step, so a line of eight goes to the SSE2 version and its
  // dedicated 8-pixel path.
  if (pixels == 8) {
    jpgMcuRowToRGBSse2(rows, hRep, pixels, dst);
    return;
  }
  const uint8_t* at[3] = {rows[0], rows[1], rows[2]};
  const int step[3] = {16 / hRep[0], 16 / hRep[1], 16 / hRep[2]};
  int32_t x = 0;
  for (; pixels - x >= 16; x += 16, dst += 48) {
    __m128i r8, g8, b8;
    ConvertAvx2(Row16Avx2(at[0], hRep[0]), Row16Avx2(at[1], hRep[1]), Row16Avx2(at[2], hRep[2]), &r8, &g8, &b8);
    StoreRGB16Avx2(r8, g8, b8, dst);
    for (int c = 0; c < 3; ++c) at[c] += step[c];
  }
  if (x < pixels) jpgMcuRowToRGBScalar(at, hRep, pixels - x, dst);
}

QX_AVX2 void jpgMcuRowPairToRGBAvx2(const uint8_t* const rows[3], const uint8_t* y2, const int hRep[3],
                                    int32_t pixels, uint8_t* dst, uint8_t* dst2) {
  // Eight pixels are too few for the loop below. The SSE2 pair version has no vector path for them
  // either and finishes them in its scalar remainder.
  if (pixels == 8) {
    jpgMcuRowPairToRGBSse2(rows, y2, hRep, pixels, dst, dst2);
    return;
  }
  const uint8_t* at[3] = {rows[0], rows[1], rows[2]};
  // The second luma row has its own pointer, advanced by the luma step. Together with the
  // unchanged at[1] and at[2] it forms the second line's rows for the remainder.
  const uint8_t* second = y2;
  const int step[3] = {16 / hRep[0], 16 / hRep[1], 16 / hRep[2]};
  int32_t x = 0;
  for (; pixels - x >= 16; x += 16, dst += 48, dst2 += 48) {
    // The chroma terms once for both lines.
    const Terms16Avx2 t = TermsAvx2(Row16Avx2(at[1], hRep[1]), Row16Avx2(at[2], hRep[2]));
    __m128i r8, g8, b8;
    ApplyAvx2(Row16Avx2(at[0], hRep[0]), t, &r8, &g8, &b8);
    StoreRGB16Avx2(r8, g8, b8, dst);
    ApplyAvx2(Row16Avx2(second, hRep[0]), t, &r8, &g8, &b8);
    StoreRGB16Avx2(r8, g8, b8, dst2);
    for (int c = 0; c < 3; ++c) at[c] += step[c];
    second += step[0];
  }
  if (x < pixels) {
    const uint8_t* other[3] = {second, at[1], at[2]};
    jpgMcuRowToRGBScalar(at, hRep, pixels - x, dst);
    jpgMcuRowToRGBScalar(other, hRep, pixels - x, dst2);
  }
}

QX_AVX2 void jpgYCbCrLineAvx2(const uint8_t* src, uint8_t* dst, int32_t pixels) {
  // The inverse of StoreRGB16Avx2's shuffles: Y, Cb and Cr bytes of sixteen pixels from 48.
  alignas(16) static const int8_t kPick[3][3][16] = {
      {{0, 3, 6, 9, 12, 15, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1},
       {-1, -1, -1, -1, -1, -1, 2, 5, 8, 11, 14, -1, -1, -1, -1, -1},
       {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 1, 4, 7, 10, 13}},
      {{1, 4, 7, 10, 13, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1},
       {-1, -1, -1, -1, -1, 0, 3, 6, 9, 12, 15, -1, -1, -1, -1, -1},
       {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 2, 5, 8, 11, 14}},
      {{2, 5, 8, 11, 14, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1},
       {-1, -1, -1, -1, -1, 1, 4, 7, 10, 13, -1, -1, -1, -1, -1, -1},
       {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 0, 3, 6, 9, 12, 15}}};
  int32_t i = 0;
  for (; pixels - i >= 16; i += 16, src += 48, dst += 48) {
    const __m128i in[3] = {_mm_loadu_si128(reinterpret_cast<const __m128i*>(src)),
                           _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 16)),
                           _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 32))};
    __m128i comp[3];
    // Each component is gathered from all three input vectors, the masks filling different
    // positions. Cb of pixel 5 is byte 16 of the group, so the mask for the second vector names
    // index 0 at position 5.
    for (int c = 0; c < 3; ++c)
      comp[c] = _mm_or_si128(
          _mm_or_si128(_mm_shuffle_epi8(in[0], _mm_load_si128(reinterpret_cast<const __m128i*>(kPick[c][0]))),
                       _mm_shuffle_epi8(in[1], _mm_load_si128(reinterpret_cast<const __m128i*>(kPick[c][1])))),
          _mm_shuffle_epi8(in[2], _mm_load_si128(reinterpret_cast<const __m128i*>(kPick[c][2]))));
    __m128i r8, g8, b8;
    ConvertAvx2(_mm256_cvtepu8_epi16(comp[0]), _mm256_cvtepu8_epi16(comp[1]), _mm256_cvtepu8_epi16(comp[2]), &r8,
                &g8, &b8);
    StoreRGB16Avx2(r8, g8, b8, dst);
  }
  jpgYCbCrLineScalar(src, dst, pixels - i);
}
// Splits a line of RGB into separate Y, Cb and Cr rows. A null cb asks for luma alone. With
// chromaStep 2 chroma is taken from the even pixels and not averaged over the pair, as in the
// scalar version that finishes the line.
QX_AVX2 void jpgRGBLineToYCbCrAvx2(const uint8_t* rgb, int32_t pixels, uint8_t* y, uint8_t* cb, uint8_t* cr,
                                   int chromaStep) {
  // R, G and B bytes of sixteen pixels from 48 (the shuffles of jpgYCbCrLineAvx2).
  alignas(16) static const int8_t kPick[3][3][16] = {
      {{0, 3, 6, 9, 12, 15, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1},
       {-1, -1, -1, -1, -1, -1, 2, 5, 8, 11, 14, -1, -1, -1, -1, -1},
       {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 1, 4, 7, 10, 13}},
      {{1, 4, 7, 10, 13, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1},
       {-1, -1, -1, -1, -1, 0, 3, 6, 9, 12, 15, -1, -1, -1, -1, -1},
       {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 2, 5, 8, 11, 14}},
      {{2, 5, 8, 11, 14, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1},
       {-1, -1, -1, -1, -1, 1, 4, 7, 10, 13, -1, -1, -1, -1, -1, -1},
       {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 0, 3, 6, 9, 12, 15}}};
  // Puts two 16-bit factors into one 32-bit lane. The lower one is masked because the sign bits of
  // a negative factor would otherwise spill into the upper one.
  auto pack = [](int32_t lo, int32_t hi) {
    return static_cast<int>((static_cast<uint32_t>(hi) << 16) | (static_cast<uint32_t>(lo) & 0xFFFF));
  };
  // The lambda body is a function in its own right and uses an AVX2 intrinsic, so it carries the
  // target attribute itself.
  auto pair = [&](int32_t lo, int32_t hi) QX_AVX2 { return _mm256_set1_epi32(pack(lo, hi)); };
  const __m256i zero = _mm256_setzero_si256(), offset = _mm256_set1_epi32(kJpgChromaOffset);
  // Each pair matches the interleaved R G samples: one multiply-add instruction yields R times its
  // factor plus G times its factor in a 32-bit lane. Blue is paired with zero in the same way, and
  // the two sums are added later.
  const __m256i rg[3] = {pair(kJpgRY, kJpgGY), pair(kJpgRCb, kJpgGCb), pair(kJpgRCr, kJpgGCr)};
  const __m256i bz[3] = {pair(kJpgBY, 0), pair(kJpgBCb, 0), pair(kJpgBCr, 0)};
  // Moves bytes 0, 2 ... 14 to the low half, which leaves the chroma of the eight even pixels side
  // by side for an 8-byte store.
  const __m128i evenBytes = _mm_setr_epi8(0, 2, 4, 6, 8, 10, 12, 14, -1, -1, -1, -1, -1, -1, -1, -1);
  uint8_t* out[3] = {y, cb, cr};
  int32_t x = 0;
  for (; pixels - x >= 16; x += 16) {
    const uint8_t* p = rgb + 3 * x;
    const __m128i in[3] = {_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)),
                           _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16)),
                           _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 32))};
    __m256i c16[3];
    for (int c = 0; c < 3; ++c)
      c16[c] = _mm256_cvtepu8_epi16(_mm_or_si128(
          _mm_or_si128(_mm_shuffle_epi8(in[0], _mm_load_si128(reinterpret_cast<const __m128i*>(kPick[c][0]))),
                       _mm_shuffle_epi8(in[1], _mm_load_si128(reinterpret_cast<const __m128i*>(kPick[c][1])))),
          _mm_shuffle_epi8(in[2], _mm_load_si128(reinterpret_cast<const __m128i*>(kPick[c][2])))));
    // Pairs of 16-bit products summed in 32-bit lanes: the scalar sums exactly. Unpacking and
    // packing both work within 128-bit halves, so the pixels come back in order.
    const __m256i rgLo = _mm256_unpacklo_epi16(c16[0], c16[1]), rgHi = _mm256_unpackhi_epi16(c16[0], c16[1]);
    const __m256i bLo = _mm256_unpacklo_epi16(c16[2], zero), bHi = _mm256_unpackhi_epi16(c16[2], zero);
    // Without a chroma destination the loop stops after luma, so out[1] and out[2] are not
    // touched.
    for (int c = 0; c < (cb ? 3 : 1); ++c) {
      const __m256i add = c > 0 ? offset : zero;
      const __m256i lo = _mm256_srai_epi32(
          _mm256_add_epi32(_mm256_add_epi32(_mm256_madd_epi16(rgLo, rg[c]), _mm256_madd_epi16(bLo, bz[c])), add),
          kJpgColourShift);
      const __m256i hi = _mm256_srai_epi32(
          _mm256_add_epi32(_mm256_add_epi32(_mm256_madd_epi16(rgHi, rg[c]), _mm256_madd_epi16(bHi, bz[c])), add),
          kJpgColourShift);
      const __m256i v16 = _mm256_packs_epi32(lo, hi);
      const __m128i bytes = _mm_packus_epi16(_mm256_castsi256_si128(v16), _mm256_extracti128_si256(v16, 1));
      if (c > 0 && chromaStep == 2)
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out[c] + x / 2), _mm_shuffle_epi8(bytes, evenBytes));
      else
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out[c] + x), bytes);
    }
  }
  // x is a multiple of 16, so x / 2 is a whole sample index, and the scalar version's test for
  // even pixels, which counts from zero, still picks the even pixels of the full line. Null chroma
  // pointers are passed on as null and not offset.
  const int32_t chromaAt = chromaStep == 2 ? x / 2 : x;
  jpgRGBLineToYCbCrScalar(rgb + 3 * x, pixels - x, y + x, cb ? cb + chromaAt : nullptr, cr ? cr + chromaAt : nullptr,
                          chromaStep);
}
#else
// Without AVX2 support in the build the names forward to the SSE2 versions, which in turn forward
// to scalar code when SSE2 is missing too.
void jpgRGBLineToYCbCrAvx2(const uint8_t* rgb, int32_t pixels, uint8_t* y, uint8_t* cb, uint8_t* cr,
                           int chromaStep) {
  jpgRGBLineToYCbCrSse2(rgb, pixels, y, cb, cr, chromaStep);
}
void jpgMcuRowToRGBAvx2(const uint8_t* const rows[3], const int hRep[3], int32_t pixels, uint8_t* dst) {
  jpgMcuRowToRGBSse2(rows, hRep, pixels, dst);
}
void jpgYCbCrLineAvx2(const uint8_t* src, uint8_t* dst, int32_t pixels) { jpgYCbCrLineSse2(src, dst, pixels); }
void jpgMcuRowPairToRGBAvx2(const uint8_t* const rows[3], const uint8_t* y2, const int hRep[3], int32_t pixels,
                            uint8_t* dst, uint8_t* dst2) {
  jpgMcuRowPairToRGBSse2(rows, y2, hRep, pixels, dst, dst2);
}
#endif

// ---- Encoder kernels.
namespace {
constexpr int16_t kMaxAcValue = 1023;  // the largest AC value the tables code (category 10)
// The unsigned counterpart of MulHi. The quantiser needs it because magnitude plus rounding term
// can pass 32767.
inline uint16_t MulHiU(uint16_t a, uint16_t b) { return static_cast<uint16_t>((static_cast<uint32_t>(a) * b) >> 16); }
}  // namespace

// Prepares division by multiplication in 16-bit lanes. The result is false when a divisor exceeds
// 32767, but the tables are filled either way, so the caller has to look at the result before
// using them.
bool jpgPrepareVectorDivisors(const uint32_t divisor[64], JPGVectorDivisors* v) {
  bool fits = true;
  for (int k = 0; k < 64; ++k) {
    const uint32_t d = divisor[k];
    if (d > 32767) fits = false;
    // floor(n / d) = (m + ((n - m) >> 1)) >> (l - 1), m = mulhi(n, m'), l = ceil(log2 d).
    int l = 0;
    while (l < 31 && (1u << l) < d) ++l;
    // For d = 3, l is 2 and m is 65536 x 1 / 3 + 1 = 21846. These are the low 16 bits of a 17-bit
    // multiplier; the quantiser makes up for the missing top bit by averaging with n.
    const uint32_t m = d <= 1 ? 1u : static_cast<uint32_t>(((uint64_t{1} << 16) * ((1u << l) - d)) / d + 1);
    const int post = l > 0 ? l - 1 : 0;
    v->half[k] = static_cast<uint16_t>(d >> 1);
    v->magic[k] = static_cast<uint16_t>(m);
    // SSE2 has no shift with a separate count for each 16-bit lane, so the shift is stored as a
    // factor: the high half of u x 2^(16 - post) is u >> post. A shift of zero would need 65536,
    // which does not fit, so noShift covers that case.
    v->post[k] = static_cast<uint16_t>(post > 0 && post < 16 ? 1u << (16 - post) : 0u);
    v->noShift[k] = static_cast<uint16_t>(d >= 2 && post == 0 ? 0xFFFF : 0);
    // A divisor of 1, or 0 treated as 1, bypasses the multiplication and takes n as the quotient.
    // Its rounding term is 0, so n is the plain magnitude.
    v->byOne[k] = static_cast<uint16_t>(d <= 1 ? 0xFFFF : 0);
  }
  return fits;
}

// Divides with rounding to nearest, halves away from zero, using the tables of
// jpgPrepareVectorDivisors. For x = 10 and d = 3: n = 11, m = 11 x 21846 >> 16 = 3, u = 3 + (8 >>
// 1) = 7, and 7 x 32768 >> 16 = 3.
void jpgQuantizeDivScalar(const int16_t* dct, const JPGVectorDivisors* d, int16_t* out) {
  for (int k = 0; k < 64; ++k) {
    // The lanes' arithmetic, 16 bits unsigned throughout.
    const int16_t x = dct[k];
    const uint16_t sign = x < 0 ? 0xFFFF : 0;
    // XOR with the sign mask and subtracting it negates a negative value: -7 becomes 6, then 7. In
    // unsigned 16 bits -32768 turns into 32768 correctly.
    const uint16_t n = static_cast<uint16_t>(((static_cast<uint16_t>(x) ^ sign) - sign) + d->half[k]);
    const uint16_t m = MulHiU(n, d->magic[k]);
    // This is (n + m) / 2 without forming the sum, which could need 17 bits. m is not larger than
    // n, so the difference does not go below zero.
    const uint16_t u = static_cast<uint16_t>(m + (static_cast<uint16_t>(n - m) >> 1));
    uint16_t q = d->noShift[k] ? u : MulHiU(u, d->post[k]);
    if (d->byOne[k]) q = n;
    out[k] = static_cast<int16_t>(static_cast<uint16_t>((q ^ sign) - sign));
  }
}

void jpgRGBLineToYCbCrScalar(const uint8_t* rgb, int32_t pixels, uint8_t* y, uint8_t* cb, uint8_t* cr,
                             int chromaStep) {
  for (int32_t x = 0; x < pixels; ++x, rgb += 3) {
    const int32_t r = rgb[0], g = rgb[1], b = rgb[2];
    y[x] = static_cast<uint8_t>((kJpgRY * r + kJpgGY * g + kJpgBY * b) >> kJpgColourShift);
    // With chromaStep 2 the odd pixels give luma alone. An odd width still gets chroma for its
    // last pixel: five pixels write three samples, from pixels 0, 2 and 4, and the chroma rows
    // need room for that.
    if (!cb || (chromaStep == 2 && (x & 1))) continue;
    const int32_t at = chromaStep == 2 ? x >> 1 : x;
    cb[at] = static_cast<uint8_t>((kJpgRCb * r + kJpgGCb * g + kJpgBCb * b + kJpgChromaOffset) >> kJpgColourShift);
    cr[at] = static_cast<uint8_t>((kJpgRCr * r + kJpgGCr * g + kJpgBCr * b + kJpgChromaOffset) >> kJpgColourShift);
  }
}

void jpgLoadBlockScalar(const uint8_t* plane, int32_t planeLine, int hRep, int vRep, int16_t* block) {
  for (int v = 0; v < 8; ++v)
    for (int u = 0; u < 8; ++u)
      block[8 * v + u] = static_cast<int16_t>(plane[static_cast<ptrdiff_t>(v * vRep) * planeLine + u * hRep] - 128);
}

void jpgAcSymbolsScalar(const int16_t* block, uint16_t* bits, uint8_t* categories) {
  for (int k = 0; k < 64; ++k) {
    // Larger values are limited to 1023 in either direction, so the category is at most 10. The
    // loop also covers entry 0, which gets the same treatment as the others.
    const int32_t v = block[k] > kMaxAcValue ? kMaxAcValue : (block[k] < -kMaxAcValue ? -kMaxAcValue : block[k]);
    const uint32_t magnitude = static_cast<uint32_t>(v < 0 ? -v : v);
    int s = 0;
    while ((magnitude >> s) != 0) ++s;
    categories[k] = static_cast<uint8_t>(s);
    // Negative values are coded as v - 1 in the lowest s bits: 5 gives s = 3 and bits 101, -5
    // gives -6 & 7 = 010. Zero has category 0 and no bits.
    bits[k] = static_cast<uint16_t>(static_cast<uint32_t>(v < 0 ? v - 1 : v) & ((1u << s) - 1u));
  }
}

uint64_t jpgNonZeroMaskScalar(const int16_t* block) {
  uint64_t mask = 0;
  // Bit k stands for entry k in the order the block is passed in, so a scan over the set bits can
  // jump across runs of zeros.
  for (int k = 0; k < 64; ++k) mask |= static_cast<uint64_t>(block[k] != 0) << k;
  return mask;
}

#if QX_HAVE_SSE2
void jpgQuantizeDivSse2(const int16_t* dct, const JPGVectorDivisors* d, int16_t* out) {
  for (int k = 0; k < 64; k += 8) {
    // The divisor tables are read with aligned loads and must lie on 16-byte boundaries; the
    // coefficients and the output may lie anywhere.
    auto at = [&](const uint16_t* table) { return _mm_load_si128(reinterpret_cast<const __m128i*>(table + k)); };
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(dct + k));
    const __m128i sign = _mm_srai_epi16(x, 15);
    const __m128i n = _mm_add_epi16(_mm_sub_epi16(_mm_xor_si128(x, sign), sign), at(d->half));
    const __m128i m = _mm_mulhi_epu16(n, at(d->magic));
    const __m128i u = _mm_add_epi16(m, _mm_srli_epi16(_mm_sub_epi16(n, m), 1));
    const __m128i noShift = at(d->noShift), byOne = at(d->byOne);
    // The masks replace the scalar version's branches: both results are computed, and AND with
    // ANDNOT picks u where noShift is set and the shifted value elsewhere. The next line does the
    // same for divisors of 1.
    __m128i q = _mm_or_si128(_mm_andnot_si128(noShift, _mm_mulhi_epu16(u, at(d->post))), _mm_and_si128(noShift, u));
    q = _mm_or_si128(_mm_andnot_si128(byOne, q), _mm_and_si128(byOne, n));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + k), _mm_sub_epi16(_mm_xor_si128(q, sign), sign));
  }
}

void jpgRGBLineToYCbCrSse2(const uint8_t* rgb, int32_t pixels, uint8_t* y, uint8_t* cb, uint8_t* cr,
                           int chromaStep) {
  // Pairs of 16-bit products summed in 32-bit lanes: the scalar sums exactly.
  const __m128i zero = _mm_setzero_si128();
  // The lower factor is masked so that a negative one does not disturb the upper half of the lane.
  auto pair = [](int32_t lo, int32_t hi) {
    return _mm_set1_epi32(static_cast<int>((static_cast<uint32_t>(hi) << 16) | (static_cast<uint32_t>(lo) & 0xFFFF)));
  };
  const __m128i rg[3] = {pair(kJpgRY, kJpgGY), pair(kJpgRCb, kJpgGCb), pair(kJpgRCr, kJpgGCr)};
  const __m128i bz[3] = {pair(kJpgBY, 0), pair(kJpgBCb, 0), pair(kJpgBCr, 0)};
  const __m128i offset = _mm_set1_epi32(kJpgChromaOffset);
  // Computes one output component for eight pixels. Interleaving splits the lanes into a low and a
  // high four, and the pack at the end joins them in the same order.
  auto component = [&](__m128i r, __m128i g, __m128i b, int c) {
    // r, g, b: eight 16-bit samples; the result: eight 16-bit values 0..255.
    const __m128i add = c > 0 ? offset : zero;
    const __m128i lo = _mm_add_epi32(_mm_madd_epi16(_mm_unpacklo_epi16(r, g), rg[c]),
                                     _mm_madd_epi16(_mm_unpacklo_epi16(b, zero), bz[c]));
    const __m128i hi = _mm_add_epi32(_mm_madd_epi16(_mm_unpackhi_epi16(r, g), rg[c]),
                                     _mm_madd_epi16(_mm_unpackhi_epi16(b, zero), bz[c]));
    return _mm_packs_epi32(_mm_srai_epi32(_mm_add_epi32(lo, add), kJpgColourShift),
                           _mm_srai_epi32(_mm_add_epi32(hi, add), kJpgColourShift));
  };
  uint8_t* out[3] = {y, cb, cr};
  int32_t x = 0;
  for (; pixels - x >= 16; x += 16) {
    const uint8_t* p = rgb + 3 * x;
    __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    __m128i f = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16));
    __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 32));
    // The byte sorting network of jpgYCbCrLineSse2: components apart, even pixels from odd ones.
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
    for (int c = 0; c < (cb ? 3 : 1); ++c) {
      if (c > 0 && chromaStep == 2) {
        // The even pixels alone: eight chroma samples side by side.
        const __m128i even = component(re, ge, be, c);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out[c] + x / 2), _mm_packus_epi16(even, even));
        continue;
      }
      // After packing, the even pixels fill the low half and the odd ones the high half;
      // interleaving the two halves restores pixel order.
      const __m128i bytes = _mm_packus_epi16(component(re, ge, be, c), component(ro, go, bo, c));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out[c] + x), _mm_unpacklo_epi8(bytes, _mm_srli_si128(bytes, 8)));
    }
  }
  // The remainder begins at a multiple of 16, so halving x gives the exact chroma position and
  // even pixels stay even in the scalar count.
  const int32_t chromaAt = chromaStep == 2 ? x / 2 : x;
  jpgRGBLineToYCbCrScalar(rgb + 3 * x, pixels - x, y + x, cb ? cb + chromaAt : nullptr, cr ? cr + chromaAt : nullptr,
                          chromaStep);
}

void jpgLoadBlockSse2(const uint8_t* plane, int32_t planeLine, int hRep, int vRep, int16_t* block) {
  const __m128i bias = _mm_set1_epi16(128), evenBytes = _mm_set1_epi16(0x00FF), zero = _mm_setzero_si128();
  for (int v = 0; v < 8; ++v) {
    const uint8_t* row = plane + static_cast<ptrdiff_t>(v * vRep) * planeLine;
    __m128i s;
    // With a step of 2, masking the upper byte of each 16-bit lane selects samples 0, 2 ... 14 and
    // widens them at once. It loads 16 bytes, one more than the scalar version reads, so the row
    // must be readable that far. Any other factor is handled as 1.
    if (hRep == 2)
      s = _mm_and_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row)), evenBytes);
    else
      s = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(row)), zero);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(block + 8 * v), _mm_sub_epi16(s, bias));
  }
}

void jpgAcSymbolsSse2(const int16_t* block, uint16_t* bits, uint8_t* categories) {
  const __m128i zero = _mm_setzero_si128(), limit = _mm_set1_epi16(kMaxAcValue), bias = _mm_set1_epi32(126);
  for (int k = 0; k < 64; k += 16) {
    __m128i cat[2];
    for (int half = 0; half < 2; ++half) {
      // An aligned load: the block must lie on a 16-byte boundary, while bits and categories may
      // lie anywhere.
      __m128i v = _mm_load_si128(reinterpret_cast<const __m128i*>(block + k + 8 * half));
      v = _mm_max_epi16(_mm_min_epi16(v, limit), _mm_sub_epi16(zero, limit));
      const __m128i sign = _mm_srai_epi16(v, 15);
      const __m128i magnitude = _mm_sub_epi16(_mm_xor_si128(v, sign), sign);
      // All ones up to the top bit of the magnitude: the category's mask.
      __m128i mask = _mm_or_si128(magnitude, _mm_srli_epi16(magnitude, 1));
      // Shifts of 1, 2, 4 and 8 spread the top bit over all lower places of a 16-bit lane: 5 (101)
      // becomes 111. For -5 the bits are then 5 ^ 7 = 010, the value the scalar version gets from
      // v - 1.
      mask = _mm_or_si128(mask, _mm_srli_epi16(mask, 2));
      mask = _mm_or_si128(mask, _mm_srli_epi16(mask, 4));
      mask = _mm_or_si128(mask, _mm_srli_epi16(mask, 8));
      // v - 1 within the mask is the magnitude's complement within it.
      _mm_storeu_si128(reinterpret_cast<__m128i*>(bits + k + 8 * half),
                       _mm_xor_si128(magnitude, _mm_and_si128(mask, sign)));
      // The bit length from the exponent of the magnitude as a float (exact below 2^24).
      auto length = [&](__m128i m32) {
        // The magnitude is not negative, so shifting out the 23 fraction bits leaves the biased
        // exponent alone. 5 has exponent 129, and 129 - 126 = 3 bits.
        const __m128i e = _mm_srli_epi32(_mm_castps_si128(_mm_cvtepi32_ps(m32)), 23);
        return _mm_sub_epi32(e, bias);
      };
      const __m128i lo = length(_mm_unpacklo_epi16(magnitude, zero)), hi = length(_mm_unpackhi_epi16(magnitude, zero));
      // Zero comes out as -126: limited to 0.
      cat[half] = _mm_max_epi16(_mm_packs_epi32(lo, hi), zero);
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(categories + k), _mm_packus_epi16(cat[0], cat[1]));
  }
}

uint64_t jpgNonZeroMaskSse2(const int16_t* block) {
  uint64_t mask = 0;
  for (int k = 0; k < 64; k += 16) {
    // Both loads are aligned, so the block must start on a 16-byte boundary.
    const __m128i a = _mm_load_si128(reinterpret_cast<const __m128i*>(block + k));
    const __m128i b = _mm_load_si128(reinterpret_cast<const __m128i*>(block + k + 8));
    // Saturating to bytes keeps zero as zero and anything else as not zero.
    const __m128i zero = _mm_cmpeq_epi8(_mm_packs_epi16(a, b), _mm_setzero_si128());
    // The comparison marks the zeros, so the bits are inverted. Narrowing to 16 bits first drops
    // the ones that the inversion sets in the upper half, which would otherwise end up in the mask
    // for later entries.
    mask |= static_cast<uint64_t>(static_cast<uint16_t>(~_mm_movemask_epi8(zero))) << k;
  }
  return mask;
}
#else
// As with the transforms above, the SSE2 names of the encoder kernels fall back to the scalar
// versions in a build without SSE2.
void jpgQuantizeDivSse2(const int16_t* dct, const JPGVectorDivisors* d, int16_t* out) {
  jpgQuantizeDivScalar(dct, d, out);
}
void jpgRGBLineToYCbCrSse2(const uint8_t* rgb, int32_t pixels, uint8_t* y, uint8_t* cb, uint8_t* cr,
                           int chromaStep) {
  jpgRGBLineToYCbCrScalar(rgb, pixels, y, cb, cr, chromaStep);
}
void jpgLoadBlockSse2(const uint8_t* plane, int32_t planeLine, int hRep, int vRep, int16_t* block) {
  jpgLoadBlockScalar(plane, planeLine, hRep, vRep, block);
}
uint64_t jpgNonZeroMaskSse2(const int16_t* block) { return jpgNonZeroMaskScalar(block); }
void jpgAcSymbolsSse2(const int16_t* block, uint16_t* bits, uint8_t* categories) {
  jpgAcSymbolsScalar(block, bits, categories);
}
#endif

// ---- Kernel sets.
namespace {
// The entries are matched to the members of JPGKernels by position. A new or moved member needs
// the same change in all three tables, in the same order.
const JPGKernels kScalarKernels = {"scalar",
                                   jpgIDCTSamplesScalar,
                                   jpgFDCT16Scalar,
                                   jpgYCbCrLineScalar,
                                   jpgMcuRowToRGBScalar,
                                   jpgMcuRowPairToRGBScalar,
                                   jpgQuantizeDivScalar,
                                   jpgRGBLineToYCbCrScalar,
                                   jpgLoadBlockScalar,
                                   jpgNonZeroMaskScalar,
                                   jpgAcSymbolsScalar};
const JPGKernels kSse2Kernels = {"sse2",
                                 jpgIDCTSamplesSse2,
                                 jpgFDCT16Sse2,
                                 jpgYCbCrLineSse2,
                                 jpgMcuRowToRGBSse2,
                                 jpgMcuRowPairToRGBSse2,
                                 jpgQuantizeDivSse2,
                                 jpgRGBLineToYCbCrSse2,
                                 jpgLoadBlockSse2,
                                 jpgNonZeroMaskSse2,
                                 jpgAcSymbolsSse2};
// Block kernels keep their SSE2 form (eight 16-bit lanes are one row of a block); the line
// kernels have AVX2 forms.
const JPGKernels kAvx2Kernels = {"avx2",
                                 jpgIDCTSamplesSse2,
                                 jpgFDCT16Sse2,
                                 jpgYCbCrLineAvx2,
                                 jpgMcuRowToRGBAvx2,
                                 jpgMcuRowPairToRGBAvx2,
                                 jpgQuantizeDivSse2,
                                 jpgRGBLineToYCbCrAvx2,
                                 jpgLoadBlockSse2,
                                 jpgNonZeroMaskSse2,
                                 jpgAcSymbolsSse2};

// Tells whether a kernel set can run here. SSE2 is settled by the build, AVX2 by asking the
// processor. AVX2 also requires an SSE2 build, because its table borrows the SSE2 block kernels.
bool CpuHas(JPGKernelLevel level) {
  switch (level) {
    case JPGKernelLevel::kScalar:
      return true;
    case JPGKernelLevel::kSse2:
      return QX_HAVE_SSE2 != 0;
    case JPGKernelLevel::kAvx2:
#if QX_HAVE_AVX2 && QX_HAVE_SSE2
      return __builtin_cpu_supports("avx2") != 0;
#else
      return false;
#endif
  }
  return false;
}
}  // namespace

// Returns the table for one particular level, or null when the build or the processor lacks it, so
// the caller must test the result.
const JPGKernels* jpgKernelsFor(JPGKernelLevel level) {
  if (!CpuHas(level)) return nullptr;
  switch (level) {
    case JPGKernelLevel::kScalar:
      return &kScalarKernels;
    case JPGKernelLevel::kSse2:
      return &kSse2Kernels;
    case JPGKernelLevel::kAvx2:
      return &kAvx2Kernels;
  }
  return nullptr;
}

// Returns the best set available, which stays the same for the life of the process. The tables are
// static, so the reference can be kept.
const JPGKernels& jpgKernels() {
  // Chosen once, on first use; a static's initialisation is thread-safe.
  static const JPGKernels* const chosen = [] {
    // Tried from the widest level down; the first one present wins. If neither is, the scalar set,
    // which has no requirements, is used.
    for (JPGKernelLevel level : {JPGKernelLevel::kAvx2, JPGKernelLevel::kSse2})
      if (const JPGKernels* k = jpgKernelsFor(level)) return k;
    return &kScalarKernels;
  }();
  return *chosen;
}

void jpgClearBlock(int16_t* coef) {
#if QX_HAVE_SSE2
  // Eight explicit vector stores: a plain clear of 128 bytes becomes a slow string instruction.
  __m128i* p = reinterpret_cast<__m128i*>(coef);
  const __m128i z = _mm_setzero_si128();
  // Eight stores of 16 bytes clear the 64 coefficients. They are aligned stores, so coef must lie
  // on a 16-byte boundary, a condition that the memset branch does not have.
  for (int k = 0; k < 8; ++k) _mm_store_si128(p + k, z);
#else
  std::memset(coef, 0, 64 * sizeof(int16_t));
#endif
}

}  // namespace qx
