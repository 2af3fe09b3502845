// The own codec's vector kernels, the only place of the codec that uses vector instructions:
// the fast integer (AAN) inverse DCT with dequantisation, the forward DCT and quantisation,
// upsampling with YCbCr to RGB conversion, RGB to YCbCr, block loading and the non-zero mask of
// the encoder, all in 16-bit lanes. Every kernel has a scalar twin that gives the same bytes,
// an SSE2 form and, where lines are long enough to gain, an AVX2 form; one kernel set is chosen
// once from the CPU's features (jpgKernels), and the tests hold every set to the scalar one.
#pragma once
#include <cstdint>

namespace qx {

// ---- Inverse DCT.
// The inverse DCT with dequantisation on 16-bit data: the low 16 bits of each coefficient
// times its dequantiser (quantiser x AAN factor x 4), a column and a row pass without
// descaling, each result shifted right by 5. `out` receives the results.
void jpgIDCT16Scalar(const int16_t* coef, const int16_t* dequant, int16_t* out);
void jpgIDCT16Sse2(const int16_t* coef, const int16_t* dequant, int16_t* out);

// The decoder's form: the results level-shifted by 128 and limited to 0..255, eight rows of
// eight bytes `stride` apart.
void jpgIDCTSamplesScalar(const int16_t* coef, const int16_t* dequant, uint8_t* out, int32_t stride);
void jpgIDCTSamplesSse2(const int16_t* coef, const int16_t* dequant, uint8_t* out, int32_t stride);

// ---- Forward DCT and quantisation.
// The forward DCT on 16-bit data: 64 level-shifted samples (row-major) in, a row and a column
// pass without descaling, unquantised results out.
void jpgFDCT16Scalar(const int16_t* in, int16_t* out);
void jpgFDCT16Sse2(const int16_t* in, int16_t* out);

// Exact rounding division by a table's scaled quantisers, prepared once per table.
struct JPGQuantDivisors {
  uint32_t divisor[64];  // at least 1
  uint64_t magic[64];    // ceil(2^32 / divisor): floor(n / d) = (n x magic) >> 32 for n < 2^17
};
void jpgPrepareDivisors(const int32_t* scaled, JPGQuantDivisors* divisors);
// DCT results to quantised coefficients: round(|x| / d) with halves away from zero.
void jpgQuantize(const int16_t* dct, const JPGQuantDivisors* divisors, int32_t* out);

// ---- YCbCr to RGB.
// Converts `pixels` Y, Cb, Cr triples to R, G, B (7-bit factors 179, 43, 90, 227, floor shifts,
// limited to 0..255). `src` and `dst` may be the same line.
void jpgYCbCrLineScalar(const uint8_t* src, uint8_t* dst, int32_t pixels);
void jpgYCbCrLineSse2(const uint8_t* src, uint8_t* dst, int32_t pixels);

// Converts the destination's lines and width. One component: lines are copied when source and
// destination differ. 1; -2 for a missing buffer; -4 for components other than 1 or 3 or bits
// other than 8.
int32_t jpgConvertYCbCrToRGBSIMD(const uint8_t* pSrc, uint8_t* pDst, int32_t bits, int32_t components,
                                 int32_t srcWidth, int32_t srcLines, int32_t srcBytesPerLine, int32_t dstWidth,
                                 int32_t dstLines, int32_t dstBytesPerLine);

// ---- Upsampling and colour conversion of one line in one pass, from the component planes.
// rows[c] is component c's sample row, read with horizontal replication hRep[c] (1 or 2);
// `pixels` R, G, B triples go to `dst`, with the arithmetic of jpgYCbCrLineScalar. Nothing
// past the line's last pixel is written.
void jpgMcuRowToRGBScalar(const uint8_t* const rows[3], const int hRep[3], int32_t pixels, uint8_t* dst);
void jpgMcuRowToRGBSse2(const uint8_t* const rows[3], const int hRep[3], int32_t pixels, uint8_t* dst);
void jpgMcuRowToRGBAvx2(const uint8_t* const rows[3], const int hRep[3], int32_t pixels, uint8_t* dst);
void jpgYCbCrLineAvx2(const uint8_t* src, uint8_t* dst, int32_t pixels);
// Two lines that share their chroma rows (rows[1], rows[2]): rows[0] to `dst`, y2 to `dst2`,
// the chroma terms computed once.
void jpgMcuRowPairToRGBScalar(const uint8_t* const rows[3], const uint8_t* y2, const int hRep[3], int32_t pixels,
                              uint8_t* dst, uint8_t* dst2);
void jpgMcuRowPairToRGBSse2(const uint8_t* const rows[3], const uint8_t* y2, const int hRep[3], int32_t pixels,
                            uint8_t* dst, uint8_t* dst2);
void jpgMcuRowPairToRGBAvx2(const uint8_t* const rows[3], const uint8_t* y2, const int hRep[3], int32_t pixels,
                            uint8_t* dst, uint8_t* dst2);

// ---- Encoder kernels.
// Exact division of DCT results by 16-bit divisors (each below 32768) in 16-bit lanes:
// round(|x| / d) with halves away from zero, as jpgQuantize gives.
struct JPGVectorDivisors {
  alignas(16) uint16_t half[64];     // d / 2
  alignas(16) uint16_t magic[64];    // floor(n / d) = (m + ((n - m) >> 1)) >> (l - 1), m = mulhi(n, magic)
  alignas(16) uint16_t post[64];     // 2^(16 - (l - 1)) for the final shift as a high multiply; 0: none
  alignas(16) uint16_t noShift[64];  // all ones where l - 1 = 0
  alignas(16) uint16_t byOne[64];    // all ones where d = 1
};
// Fills the constants for 64 divisors; false when one is 32768 or more (the lanes cannot
// hold it).
bool jpgPrepareVectorDivisors(const uint32_t divisor[64], JPGVectorDivisors* out);
void jpgQuantizeDivScalar(const int16_t* dct, const JPGVectorDivisors* divisors, int16_t* out);
void jpgQuantizeDivSse2(const int16_t* dct, const JPGVectorDivisors* divisors, int16_t* out);
// One line of R, G, B pixels to Y, Cb and Cr samples (12-bit factors, floor shift); Y alone
// when cb and cr are null. chromaStep 2: chroma of the even pixels only, side by side.
void jpgRGBLineToYCbCrScalar(const uint8_t* rgb, int32_t pixels, uint8_t* y, uint8_t* cb, uint8_t* cr,
                             int chromaStep);
void jpgRGBLineToYCbCrSse2(const uint8_t* rgb, int32_t pixels, uint8_t* y, uint8_t* cb, uint8_t* cr,
                           int chromaStep);
void jpgRGBLineToYCbCrAvx2(const uint8_t* rgb, int32_t pixels, uint8_t* y, uint8_t* cb, uint8_t* cr,
                           int chromaStep);
// One block's samples minus 128 from a plane, point-sampled by hRep and vRep (1 or 2).
void jpgLoadBlockScalar(const uint8_t* plane, int32_t planeLine, int hRep, int vRep, int16_t* block);
void jpgLoadBlockSse2(const uint8_t* plane, int32_t planeLine, int hRep, int vRep, int16_t* block);
// For each coefficient of a row-major block (16-byte aligned), limited to +-1023 (what the AC
// tables code): its category (bit length of the magnitude, 0 for 0) and its value bits (the
// category's low bits of v, of v - 1 when negative).
void jpgAcSymbolsScalar(const int16_t* block, uint16_t* bits, uint8_t* categories);
void jpgAcSymbolsSse2(const int16_t* block, uint16_t* bits, uint8_t* categories);
// Bit n set where coefficient n of a row-major block (16-byte aligned) is not zero.
uint64_t jpgNonZeroMaskScalar(const int16_t* block);
uint64_t jpgNonZeroMaskSse2(const int16_t* block);

// ---- Kernel sets: one form of every kernel per instruction set, all giving the same bytes.
// The codec takes its set from jpgKernels(), chosen once from the CPU's features; the tests run
// every set the CPU can.
struct JPGKernels {
  const char* name;
  void (*idctSamples)(const int16_t* coef, const int16_t* dequant, uint8_t* out, int32_t stride);
  void (*fdct16)(const int16_t* in, int16_t* out);
  void (*ycbcrLine)(const uint8_t* src, uint8_t* dst, int32_t pixels);
  void (*mcuRowToRGB)(const uint8_t* const rows[3], const int hRep[3], int32_t pixels, uint8_t* dst);
  void (*mcuRowPairToRGB)(const uint8_t* const rows[3], const uint8_t* y2, const int hRep[3], int32_t pixels,
                          uint8_t* dst, uint8_t* dst2);
  void (*quantize)(const int16_t* dct, const JPGVectorDivisors* divisors, int16_t* out);
  void (*rgbToYCbCr)(const uint8_t* rgb, int32_t pixels, uint8_t* y, uint8_t* cb, uint8_t* cr, int chromaStep);
  void (*loadBlock)(const uint8_t* plane, int32_t planeLine, int hRep, int vRep, int16_t* block);
  uint64_t (*nonZeroMask)(const int16_t* block);
  void (*acSymbols)(const int16_t* block, uint16_t* bits, uint8_t* categories);
};
enum class JPGKernelLevel { kScalar, kSse2, kAvx2 };
// The set of one level, or null when this CPU cannot run it.
const JPGKernels* jpgKernelsFor(JPGKernelLevel level);
// The fastest set this CPU runs.
const JPGKernels& jpgKernels();

// Clears 64 coefficients (16-byte aligned).
void jpgClearBlock(int16_t* coef);

}  // namespace qx
