// The codec's vector kernels against their scalar twins, and the values the arithmetic must give.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "EncoderReference.h"
#include "imagelib/JPGDecoderSIMD.h"
#include "imagelib/JPGInfoSettings.h"

namespace qx {
namespace {

// The scalar version is the reference and the SSE2 one must match it bit for bit, both for the
// 16-bit results and for the finished samples written with a stride of 8. No tolerance is allowed,
// so a change to rounding or to the order of operations in one twin has to be made in the other as
// well.
TEST(CodecKernels, InverseDctVectorAndScalarGiveTheSameValues) {
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> any(-32768, 32767), small(-300, 300), quant(1, 2000);
  alignas(16) int16_t coef[64], dq[64], a[64], b[64];
  alignas(16) uint8_t sa[64], sb[64];
  for (int round = 0; round < 20000; ++round) {
    // Ordinary blocks, and blocks whose 16-bit arithmetic wraps everywhere.
    const bool wild = round % 4 == 0;
    for (int k = 0; k < 64; ++k) {
      // Ordinary blocks are front-loaded: the first ten coefficients always draw a value, and
      // later ones are zero about four times in five. Wild rounds use the whole int16 range for
      // coefficients and quantisers alike, so both twins must also wrap in the same way.
      coef[k] = static_cast<int16_t>(wild ? any(rng) : (k < 10 || rng() % 5 == 0 ? small(rng) : 0));
      dq[k] = static_cast<int16_t>(wild ? any(rng) : quant(rng));
    }
    jpgIDCT16Scalar(coef, dq, a);
    jpgIDCT16Sse2(coef, dq, b);
    ASSERT_EQ(std::memcmp(a, b, sizeof a), 0) << "round " << round;
    jpgIDCTSamplesScalar(coef, dq, sa, 8);
    jpgIDCTSamplesSse2(coef, dq, sb, 8);
    ASSERT_EQ(std::memcmp(sa, sb, sizeof sa), 0) << "round " << round;
  }
}

// With a quantiser of 8 the factor cancels the DC scaling of the inverse transform, so a lone DC
// value comes back unchanged in all 64 places. The sample is that value plus 128, limited to a
// byte: -200 gives -72 and so 0, 300 gives 428 and so 255.
TEST(CodecKernels, DcOnlyBlocksWithQuantiser8) {
  JPGQuantTable table{};
  std::memset(table.raw, 8, sizeof table.raw);
  ASSERT_EQ(jpgBuildQuantTb(0, &table, 12), 1);
  struct Case {
    int dc;
    int32_t value;   // every result of jpgIDCT
    uint8_t sample;  // after the level shift and limit
  };
  const Case cases[] = {{-128, -128, 0}, {127, 127, 255}, {0, 0, 128}, {-200, -200, 0}, {300, 300, 255}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dc);
    // Only the first element is set and the others are zero. The block is built anew for each case
    // because RefIDCT overwrites it with its results.
    int32_t block[64] = {c.dc};
    RefIDCT(block, table.scaled);
    for (int k = 0; k < 64; ++k) ASSERT_EQ(block[k], c.value);
    alignas(16) int16_t coef[64] = {static_cast<int16_t>(c.dc)}, dq[64];
    for (int k = 0; k < 64; ++k) dq[k] = static_cast<int16_t>(table.scaled[k]);
    alignas(16) uint8_t samples[64];
    // The same DC now goes through the kernel set the dispatcher picked, which takes 16-bit
    // coefficients and quantisers and applies the level shift and limit itself.
    jpgKernels().idctSamples(coef, dq, samples, 8);
    for (int k = 0; k < 64; ++k) ASSERT_EQ(samples[k], c.sample);
  }
}

TEST(CodecKernels, ForwardDctVectorAndScalarGiveTheSameValues) {
  std::mt19937 rng(11);
  std::uniform_int_distribution<int> sample(-128, 127), any(-32768, 32767);
  alignas(16) int16_t in[64], a[64], b[64];
  for (int round = 0; round < 20000; ++round) {
    // Three rounds in four stay within -128..127, the range of level-shifted 8-bit samples. The
    // fourth uses any int16 value, where intermediate sums can overflow and the twins must still
    // agree.
    for (int k = 0; k < 64; ++k) in[k] = static_cast<int16_t>(round % 4 == 0 ? any(rng) : sample(rng));
    jpgFDCT16Scalar(in, a);
    jpgFDCT16Sse2(in, b);
    ASSERT_EQ(std::memcmp(a, b, sizeof a), 0) << "round " << round;
  }
}

TEST(CodecKernels, QuantisationRoundsExactlyForEveryInput) {
  int32_t scaled[64];
  const int32_t divisors[] = {1, 2, 3, 7, 8, 16, 155, 1000, 3925, 65535};
  for (int32_t d : divisors) {
    for (int k = 0; k < 64; ++k) scaled[k] = d;
    JPGQuantDivisors q;
    jpgPrepareDivisors(scaled, &q);
    alignas(16) int16_t dct[64];
    int32_t out[64];
    // Steps of 64 with 64 consecutive values per block visit each int16 value exactly once: the
    // last block starts at 32704 and ends at 32767, so the cast never wraps.
    for (int32_t x = -32768; x <= 32767; x += 64) {
      for (int k = 0; k < 64; ++k) dct[k] = static_cast<int16_t>(x + k);
      jpgQuantize(dct, &q, out);
      for (int k = 0; k < 64; ++k) {
        const int32_t v = x + k, m = v < 0 ? -v : v;
        // The magnitude is rounded and the sign put back afterwards, so halves move away from
        // zero: -5 / 2 becomes (5 + 1) / 2 = 3, then -3. At the far end -32768 / 65535 gives
        // (32768 + 32767) / 65535 = 1, then -1, while 32767 gives 0.
        const int32_t want = (m + d / 2) / d;
        ASSERT_EQ(out[k], v < 0 ? -want : want) << v << " / " << d;
      }
    }
  }
  for (int k = 0; k < 64; ++k) scaled[k] = 0;  // never divides by zero
  JPGQuantDivisors q;
  jpgPrepareDivisors(scaled, &q);
  // A zero table entry is turned into divisor 1 during preparation, so the quantiser needs no
  // check of its own.
  EXPECT_EQ(q.divisor[0], 1u);
}

TEST(CodecKernels, ColourConversionValues) {
  struct Case {
    uint8_t y, cb, cr, r, g, b;
  };
  // Chroma 128 is neutral and leaves gray as it is. With all inputs 0, red and blue fall below
  // zero and clamp to 0 while green rises to 133; with all inputs 255, red and blue clamp to 255
  // and green drops to 123.
  const Case cases[] = {
      {255, 128, 255, 255, 165, 255},  // R clamped from 432
      {128, 128, 128, 128, 128, 128}, {0, 0, 0, 0, 133, 0}, {255, 255, 255, 255, 123, 255},
      {76, 85, 255, 253, 1, 0},  // pure red after a round trip through YCbCr
  };
  for (const Case& c : cases) {
    const uint8_t src[3] = {c.y, c.cb, c.cr};
    uint8_t out[3];
    jpgYCbCrLineScalar(src, out, 1);
    EXPECT_EQ(out[0], c.r);
    EXPECT_EQ(out[1], c.g);
    EXPECT_EQ(out[2], c.b);
  }
}

TEST(CodecKernels, ColourLineVectorAndScalarGiveTheSameBytes) {
  std::mt19937 rng(3);
  // Running through each length from 0 to 70 exercises the empty line, lines shorter than a vector
  // and different remainders after the vector loop.
  for (int pixels = 0; pixels <= 70; ++pixels) {
    std::vector<uint8_t> src(static_cast<size_t>(pixels) * 3);
    for (auto& v : src) v = static_cast<uint8_t>(rng());
    std::vector<uint8_t> a(src.size()), b(src.size()), inPlace = src;
    jpgYCbCrLineScalar(src.data(), a.data(), pixels);
    jpgYCbCrLineSse2(src.data(), b.data(), pixels);
    // Source and destination are the same buffer here, so a kernel must not overwrite pixels it
    // has yet to read.
    jpgYCbCrLineSse2(inPlace.data(), inPlace.data(), pixels);
    ASSERT_EQ(a, b) << pixels;
    ASSERT_EQ(a, inPlace) << pixels;
  }
}

// Every kernel set this CPU runs, the scalar one first: the reference of the others.
std::vector<const JPGKernels*> KernelSets() {
  std::vector<const JPGKernels*> sets;
  // The order from scalar to AVX2 matters: the dispatcher test expects the scalar set at the front
  // and the chosen one at the back. A level for which jpgKernelsFor returns null is left out.
  for (JPGKernelLevel level : {JPGKernelLevel::kScalar, JPGKernelLevel::kSse2, JPGKernelLevel::kAvx2})
    if (const JPGKernels* k = jpgKernelsFor(level)) sets.push_back(k);
  return sets;
}

TEST(CodecKernels, DispatcherTakesTheBestSetAndEverySetIsThere) {
  const std::vector<const JPGKernels*> sets = KernelSets();
  ASSERT_FALSE(sets.empty());
  EXPECT_STREQ(sets.front()->name, "scalar");
  // Addresses are compared, not contents, so the dispatcher and jpgKernelsFor must hand out the
  // same kernel set object.
  EXPECT_EQ(&jpgKernels(), sets.back());
#if defined(__x86_64__)
  EXPECT_GE(sets.size(), 2u);  // SSE2 is part of x86-64
  if (__builtin_cpu_supports("avx2")) {
    EXPECT_STREQ(jpgKernels().name, "avx2");
  }
#endif
}

TEST(CodecKernels, EverySetGivesTheScalarBytes) {
  const std::vector<const JPGKernels*> sets = KernelSets();
  std::mt19937 rng(5);
  std::uniform_int_distribution<int> any(-32768, 32767), small(-600, 600), quant(1, 2000);
  for (const JPGKernels* k : sets) {
    SCOPED_TRACE(k->name);
    for (int round = 0; round < 5000; ++round) {
      alignas(16) int16_t coef[64], dq[64], in[64], fa[64], fb[64];
      alignas(16) uint8_t sa[64], sb[64];
      const bool wild = round % 4 == 0;
      for (int q = 0; q < 64; ++q) {
        coef[q] = static_cast<int16_t>(wild ? any(rng) : small(rng));
        dq[q] = static_cast<int16_t>(wild ? any(rng) : quant(rng));
        // The remainder keeps the sign of the dividend, so ordinary input lies in -127..127; -600,
        // for example, becomes -88.
        in[q] = static_cast<int16_t>(wild ? any(rng) : small(rng) % 128);
      }
      jpgIDCTSamplesScalar(coef, dq, sa, 8);
      k->idctSamples(coef, dq, sb, 8);
      ASSERT_EQ(std::memcmp(sa, sb, sizeof sa), 0) << "round " << round;
      jpgFDCT16Scalar(in, fa);
      k->fdct16(in, fb);
      ASSERT_EQ(std::memcmp(fa, fb, sizeof fa), 0) << "round " << round;
    }
    for (int pixels = 0; pixels <= 70; ++pixels) {
      std::vector<uint8_t> src(static_cast<size_t>(pixels) * 3 + 1);
      for (auto& v : src) v = static_cast<uint8_t>(rng());
      std::vector<uint8_t> a(src.size(), 0x33), b(src.size(), 0x33), inPlace = src;
      jpgYCbCrLineScalar(src.data(), a.data(), pixels);
      k->ycbcrLine(src.data(), b.data(), pixels);
      k->ycbcrLine(inPlace.data(), inPlace.data(), pixels);
      // The last byte of inPlace still holds random source data, so it is set to the filler before
      // comparing. b is not reset, which makes its comparison with a the one that notices a write
      // past the line.
      inPlace.back() = a.back() = 0x33;  // the byte past the line is never written
      ASSERT_EQ(a, b) << pixels;
      ASSERT_EQ(a, inPlace) << pixels;
    }
  }
}

// One pass of upsampling and conversion against replication into triples followed by the
// line conversion, for every replication the decoder meets and both MCU widths; the byte past
// the line stays.
TEST(CodecKernels, FusedRowEqualsReplicationThenConversion) {
  // Each triple tells how many neighbouring pixels share one sample of the first, second and third
  // plane. With {1, 2, 2}, pixels 6 and 7 take their own first-plane samples but both use sample 3
  // of the other two.
  const int reps[][3] = {{1, 1, 1}, {1, 2, 2}, {2, 1, 1}, {1, 2, 1}, {1, 1, 2}, {2, 2, 2}};
  std::mt19937 rng(9);
  for (const JPGKernels* k : KernelSets()) {
    SCOPED_TRACE(k->name);
    for (const auto& rep : reps) {
      for (int pixels : {8, 16}) {
        if (pixels == 8 && (rep[0] == 2 || rep[1] == 2 || rep[2] == 2)) continue;  // 8-wide MCUs replicate nothing
        for (int round = 0; round < 200; ++round) {
          alignas(16) uint8_t planes[3][16];
          // The first four rounds fill all three planes with 0, 85, 170 and 255 in turn, which
          // reaches the clamping limits for certain; later rounds are random.
          for (auto& plane : planes)
            for (auto& v : plane) v = static_cast<uint8_t>(round < 4 ? round * 85 : rng());
          const uint8_t* rows[3] = {planes[0], planes[1], planes[2]};
          uint8_t triples[48], want[49], got[49];
          for (int x = 0; x < pixels; ++x)
            for (int c = 0; c < 3; ++c) triples[3 * x + c] = planes[c][x / rep[c]];
          jpgYCbCrLineScalar(triples, want, pixels);
          want[3 * pixels] = got[3 * pixels] = 0x77;
          k->mcuRowToRGB(rows, rep, pixels, got);
          ASSERT_EQ(std::memcmp(want, got, static_cast<size_t>(3 * pixels + 1)), 0)
              << "rep " << rep[0] << rep[1] << rep[2] << " pixels " << pixels << " round " << round;
        }
      }
    }
  }
}

// The encoder's kernels: the vector division against the exact rounding division, the colour
// line against the 12-bit formula, block loading and the non-zero mask against their scalar
// twins, in every set.
// Whole lines of any length, one line and two lines sharing their chroma rows, against the
// scalar twin; nothing is written past a line.
TEST(CodecKernels, FusedLinesOfAnyLengthAndLinePairsGiveTheScalarBytes) {
  const int reps[][3] = {{1, 1, 1}, {1, 2, 2}, {2, 1, 1}, {1, 2, 1}};
  std::mt19937 rng(17);
  for (const JPGKernels* k : KernelSets()) {
    SCOPED_TRACE(k->name);
    for (const auto& rep : reps) {
      for (int pixels = 0; pixels <= 75; ++pixels) {
        std::vector<uint8_t> planes[4];
        for (auto& plane : planes) {
          // The planes keep 96 samples whatever the line length, so even the longest line of 75
          // pixels leaves 21 readable bytes behind it.
          plane.resize(96);
          for (auto& v : plane) v = static_cast<uint8_t>(rng());
        }
        const uint8_t* rows[3] = {planes[0].data(), planes[1].data(), planes[2].data()};
        // The second line has its own luma but the same chroma rows. This mirrors the pair kernel,
        // which receives only one extra luma pointer.
        const uint8_t* second[3] = {planes[3].data(), planes[1].data(), planes[2].data()};
        const size_t bytes = static_cast<size_t>(pixels) * 3;
        std::vector<uint8_t> want(bytes + 1, 0x77), want2(bytes + 1, 0x77), got(bytes + 1, 0x77),
            got2(bytes + 1, 0x77);
        jpgMcuRowToRGBScalar(rows, rep, pixels, want.data());
        jpgMcuRowToRGBScalar(second, rep, pixels, want2.data());
        k->mcuRowToRGB(rows, rep, pixels, got.data());
        ASSERT_EQ(got, want) << "rep " << rep[0] << rep[1] << rep[2] << " pixels " << pixels;
        // The buffer is filled again so that the pair kernel cannot pass on bytes left by the
        // single-line call.
        std::fill(got.begin(), got.end(), 0x77);
        k->mcuRowPairToRGB(rows, planes[3].data(), rep, pixels, got.data(), got2.data());
        ASSERT_EQ(got, want) << "pair, rep " << rep[0] << rep[1] << rep[2] << " pixels " << pixels;
        ASSERT_EQ(got2, want2) << "pair, rep " << rep[0] << rep[1] << rep[2] << " pixels " << pixels;
      }
    }
  }
}

TEST(CodecKernels, EncoderKernelsOfEverySetGiveTheScalarResults) {
  std::mt19937 rng(13);
  const uint32_t fixed[] = {1, 2, 3, 7, 8, 16, 155, 1000, 3925, 32767};
  for (const JPGKernels* k : KernelSets()) {
    SCOPED_TRACE(k->name);
    for (int round = 0; round < 60; ++round) {
      uint32_t divisor[64];
      int32_t scaled[64];
      for (int q = 0; q < 64; ++q) {
        // Rounds 0 to 9 use one fixed divisor throughout, rounds 10 to 29 mix divisors of 1 to
        // 200, and the rest mix 1 to 32767. The mixed tables show that each position is divided by
        // its own entry.
        divisor[q] = round < 10 ? fixed[round] : 1 + rng() % (round < 30 ? 200 : 32767);
        scaled[q] = static_cast<int32_t>(divisor[q]);
      }
      JPGVectorDivisors v;
      ASSERT_TRUE(jpgPrepareVectorDivisors(divisor, &v));
      JPGQuantDivisors exact;
      jpgPrepareDivisors(scaled, &exact);
      alignas(16) int16_t dct[64], got[64];
      int32_t want[64];
      for (int32_t x = -32768; x <= 32767; x += 61) {
        // Neighbouring positions differ by 7, so one block mixes magnitudes. The clamp keeps the
        // top end from wrapping to negative: x = 32746 at q = 63 would be 33187 and is held at
        // 32767.
        for (int q = 0; q < 64; ++q) dct[q] = static_cast<int16_t>(std::max(-32768, std::min(32767, x + 7 * q)));
        jpgQuantize(dct, &exact, want);
        k->quantize(dct, &v, got);
        for (int q = 0; q < 64; ++q) ASSERT_EQ(got[q], want[q]) << "x " << dct[q] << " d " << divisor[q];
      }
    }
    // The vector preparation must refuse a divisor of 40000 by returning false, whereas the exact
    // form is tested up to 65535. Callers therefore have to look at its result.
    uint32_t tooBig[64];
    for (auto& d : tooBig) d = 40000;
    JPGVectorDivisors v;
    EXPECT_FALSE(jpgPrepareVectorDivisors(tooBig, &v));

    for (int pixels = 0; pixels <= 40; ++pixels) {
      std::vector<uint8_t> rgb(static_cast<size_t>(pixels) * 3);
      for (auto& b : rgb) b = static_cast<uint8_t>(pixels < 3 ? 255 * (pixels & 1) : rng());
      std::vector<uint8_t> got(static_cast<size_t>(pixels) * 3 + 3, 0x5A);
      // One buffer holds the three planes, each followed by a filler byte: Y starts at 0, Cb at
      // pixels + 1 and Cr at 2 * pixels + 2. The final argument is the chroma step, here one
      // sample per pixel.
      k->rgbToYCbCr(rgb.data(), pixels, got.data(), got.data() + pixels + 1, got.data() + 2 * pixels + 2, 1);
      for (int x = 0; x < pixels; ++x) {
        const int r = rgb[3 * x], g = rgb[3 * x + 1], b = rgb[3 * x + 2];
        EXPECT_EQ(got[x], (1225 * r + 2404 * g + 467 * b) >> 12);
        EXPECT_EQ(got[pixels + 1 + x], (-690 * r - 1356 * g + 2048 * b + 524288) >> 12);
        EXPECT_EQ(got[2 * pixels + 2 + x], (2048 * r - 1714 * g - 332 * b + 524288) >> 12);
      }
      EXPECT_EQ(got[pixels], 0x5A);  // nothing past a line
      // Luma alone: the same Y.
      std::vector<uint8_t> luma(static_cast<size_t>(pixels) + 1, 0x5A);
      // Null chroma pointers ask for luma only, and must not change the Y values.
      k->rgbToYCbCr(rgb.data(), pixels, luma.data(), nullptr, nullptr, 1);
      EXPECT_TRUE(std::equal(luma.begin(), luma.begin() + pixels, got.begin()));
      EXPECT_EQ(luma[static_cast<size_t>(pixels)], 0x5A);
      // Chroma of the even pixels, side by side.
      const size_t half = static_cast<size_t>(pixels + 1) / 2;
      std::vector<uint8_t> y2(static_cast<size_t>(pixels) + 1, 0x5A), cb2(half + 1, 0x5A), cr2(half + 1, 0x5A);
      k->rgbToYCbCr(rgb.data(), pixels, y2.data(), cb2.data(), cr2.data(), 2);
      EXPECT_TRUE(std::equal(y2.begin(), y2.begin() + pixels, got.begin()));
      for (size_t i = 0; i < half; ++i) {
        EXPECT_EQ(cb2[i], got[pixels + 1 + 2 * i]) << i;
        EXPECT_EQ(cr2[i], got[2 * pixels + 2 + 2 * i]) << i;
      }
      EXPECT_EQ(cb2[half], 0x5A);
      EXPECT_EQ(cr2[half], 0x5A);
    }

    alignas(16) uint8_t plane[16 * 16 + 16];
    for (auto& b : plane) b = static_cast<uint8_t>(rng());
    for (int hRep : {1, 2})
      for (int vRep : {1, 2}) {
        alignas(16) int16_t a[64], b[64];
        jpgLoadBlockScalar(plane, 16, hRep, vRep, a);
        k->loadBlock(plane, 16, hRep, vRep, b);
        ASSERT_EQ(std::memcmp(a, b, sizeof a), 0) << hRep << vRep;
        // This ties the scalar twin itself to the definition: each output takes the top-left
        // sample of its hRep x vRep cell, less 128. For row 3, column 5 with both factors 2, that
        // is plane[106].
        EXPECT_EQ(a[8 * 3 + 5], plane[3 * vRep * 16 + 5 * hRep] - 128);
      }

    for (int round = 0; round < 1000; ++round) {
      alignas(16) int16_t block[64];
      for (auto& c : block) {
        const uint32_t pick = rng() % 6;
        c = static_cast<int16_t>(pick == 0 ? static_cast<int>(rng() % 65536) - 32768
                                           : (pick == 1 ? static_cast<int>(rng() % 2047) - 1023 : 0));
      }
      // One block is made entirely zero, because random filling would hardly ever produce the
      // empty mask.
      if (round == 0) std::memset(block, 0, sizeof block);
      uint64_t want = 0;
      // Bit q stands for block[q] in the order of storage; no zigzag reordering is applied.
      for (int q = 0; q < 64; ++q) want |= static_cast<uint64_t>(block[q] != 0) << q;
      ASSERT_EQ(k->nonZeroMask(block), want);
      alignas(16) uint16_t bits[64];
      alignas(16) uint8_t categories[64];
      k->acSymbols(block, bits, categories);
      for (int q = 0; q < 64; ++q) {
        // Values beyond 1023 in magnitude are limited first, so a category never exceeds 10. The
        // category is the bit length of the magnitude, and a negative value stores the low bits of
        // v - 1: -5 has category 3 and bits -6 & 7 = 2, while 5 stores 5. Zero gives 0 for both.
        const int v = std::clamp<int>(block[q], -1023, 1023);
        int s = 0;
        while ((std::abs(v) >> s) != 0) ++s;
        ASSERT_EQ(categories[q], s) << v;
        ASSERT_EQ(bits[q], static_cast<uint16_t>((v < 0 ? v - 1 : v) & ((1 << s) - 1))) << v;
      }
    }
  }
}

TEST(CodecKernels, ConvertEntryChecksAndLineGeometry) {
  uint8_t buffer[2 * 12] = {};
  // Null buffers and a line too short for its pixels return -2, while an unsupported component
  // count or bit depth returns -4. Four pixels of 3 bytes need 12, so 11 is refused.
  EXPECT_EQ(jpgConvertYCbCrToRGBSIMD(nullptr, buffer, 8, 3, 4, 2, 12, 4, 2, 12), -2);
  EXPECT_EQ(jpgConvertYCbCrToRGBSIMD(buffer, nullptr, 8, 3, 4, 2, 12, 4, 2, 12), -2);
  EXPECT_EQ(jpgConvertYCbCrToRGBSIMD(buffer, buffer, 8, 2, 4, 2, 12, 4, 2, 12), -4);
  EXPECT_EQ(jpgConvertYCbCrToRGBSIMD(buffer, buffer, 16, 3, 4, 2, 12, 4, 2, 12), -4);
  EXPECT_EQ(jpgConvertYCbCrToRGBSIMD(buffer, buffer, 8, 3, 4, 2, 11, 4, 2, 12), -2);  // line too short
  // Lines of 3 pixels in rows of 12 bytes: the padding bytes stay as they are.
  uint8_t lines[24];
  // Neutral gray converts to itself, so the pixels stay at 128. The padding value 7 would not
  // survive conversion, which reveals a loop that runs over the row's full 12 bytes instead of the
  // 9 in use.
  for (int i = 0; i < 24; ++i) lines[i] = static_cast<uint8_t>(i % 12 < 9 ? 128 : 7);
  EXPECT_EQ(jpgConvertYCbCrToRGBSIMD(lines, lines, 8, 3, 3, 2, 12, 3, 2, 12), 1);
  for (int i = 0; i < 24; ++i) EXPECT_EQ(lines[i], i % 12 < 9 ? 128 : 7) << i;
  // Gray: copied when the buffers differ.
  const uint8_t gray[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  uint8_t copy[8] = {};
  EXPECT_EQ(jpgConvertYCbCrToRGBSIMD(gray, copy, 8, 1, 4, 2, 4, 4, 2, 4), 1);
  EXPECT_EQ(std::memcmp(gray, copy, 8), 0);
}

}  // namespace
}  // namespace qx
