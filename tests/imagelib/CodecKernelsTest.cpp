// The codec's vector kernels against their scalar twins, and the values the arithmetic must give.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "imagelib/JPGDecoderSIMD.h"
#include "imagelib/JPGInfoSettings.h"

namespace qx {
namespace {

TEST(CodecKernels, InverseDctVectorAndScalarGiveTheSameValues) {
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> any(-32768, 32767), small(-300, 300), quant(1, 2000);
  alignas(16) int16_t coef[64], dq[64], a[64], b[64];
  alignas(16) uint8_t sa[64], sb[64];
  for (int round = 0; round < 20000; ++round) {
    // Ordinary blocks, and blocks whose 16-bit arithmetic wraps everywhere.
    const bool wild = round % 4 == 0;
    for (int k = 0; k < 64; ++k) {
      coef[k] = static_cast<int16_t>(wild ? any(rng) : (k < 10 || rng() % 5 == 0 ? small(rng) : 0));
      dq[k] = static_cast<int16_t>(wild ? any(rng) : quant(rng));
    }
    jpgIDCT16Scalar(coef, dq, a);
    jpgIDCT16Sse2(coef, dq, b);
    ASSERT_EQ(std::memcmp(a, b, sizeof a), 0) << "round " << round;
    jpgIDCTSamplesScalar(coef, dq, sa);
    jpgIDCTSamplesSse2(coef, dq, sb);
    ASSERT_EQ(std::memcmp(sa, sb, sizeof sa), 0) << "round " << round;
  }
}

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
    int32_t block[64] = {c.dc};
    jpgIDCT(block, table.scaled);
    for (int k = 0; k < 64; ++k) ASSERT_EQ(block[k], c.value);
    alignas(16) int16_t coef[64] = {static_cast<int16_t>(c.dc)}, dq[64];
    for (int k = 0; k < 64; ++k) dq[k] = static_cast<int16_t>(table.scaled[k]);
    alignas(16) uint8_t samples[64];
    jpgIDCTSamples(coef, dq, samples);
    for (int k = 0; k < 64; ++k) ASSERT_EQ(samples[k], c.sample);
  }
}

TEST(CodecKernels, ForwardDctVectorAndScalarGiveTheSameValues) {
  std::mt19937 rng(11);
  std::uniform_int_distribution<int> sample(-128, 127), any(-32768, 32767);
  alignas(16) int16_t in[64], a[64], b[64];
  for (int round = 0; round < 20000; ++round) {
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
    for (int32_t x = -32768; x <= 32767; x += 64) {
      for (int k = 0; k < 64; ++k) dct[k] = static_cast<int16_t>(x + k);
      jpgQuantize(dct, &q, out);
      for (int k = 0; k < 64; ++k) {
        const int32_t v = x + k, m = v < 0 ? -v : v;
        const int32_t want = (m + d / 2) / d;
        ASSERT_EQ(out[k], v < 0 ? -want : want) << v << " / " << d;
      }
    }
  }
  for (int k = 0; k < 64; ++k) scaled[k] = 0;  // never divides by zero
  JPGQuantDivisors q;
  jpgPrepareDivisors(scaled, &q);
  EXPECT_EQ(q.divisor[0], 1u);
}

TEST(CodecKernels, ColourConversionValues) {
  struct Case {
    uint8_t y, cb, cr, r, g, b;
  };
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
  for (int pixels = 0; pixels <= 70; ++pixels) {
    std::vector<uint8_t> src(static_cast<size_t>(pixels) * 3);
    for (auto& v : src) v = static_cast<uint8_t>(rng());
    std::vector<uint8_t> a(src.size()), b(src.size()), inPlace = src;
    jpgYCbCrLineScalar(src.data(), a.data(), pixels);
    jpgYCbCrLineSse2(src.data(), b.data(), pixels);
    jpgYCbCrLineSse2(inPlace.data(), inPlace.data(), pixels);
    ASSERT_EQ(a, b) << pixels;
    ASSERT_EQ(a, inPlace) << pixels;
  }
}

TEST(CodecKernels, ConvertEntryChecksAndLineGeometry) {
  uint8_t buffer[2 * 12] = {};
  EXPECT_EQ(jpgConvertYCbCrToRGBSIMD(nullptr, buffer, 8, 3, 4, 2, 12, 4, 2, 12), -2);
  EXPECT_EQ(jpgConvertYCbCrToRGBSIMD(buffer, nullptr, 8, 3, 4, 2, 12, 4, 2, 12), -2);
  EXPECT_EQ(jpgConvertYCbCrToRGBSIMD(buffer, buffer, 8, 2, 4, 2, 12, 4, 2, 12), -4);
  EXPECT_EQ(jpgConvertYCbCrToRGBSIMD(buffer, buffer, 16, 3, 4, 2, 12, 4, 2, 12), -4);
  EXPECT_EQ(jpgConvertYCbCrToRGBSIMD(buffer, buffer, 8, 3, 4, 2, 11, 4, 2, 12), -2);  // line too short
  // Lines of 3 pixels in rows of 12 bytes: the padding bytes stay as they are.
  uint8_t lines[24];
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
