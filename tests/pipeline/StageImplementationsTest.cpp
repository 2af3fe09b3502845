// Stages 20, 26 and 35 through a chain of one stage: golden lines and refused parameters.
#include "pipeline/StageImplementations.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using namespace qx;
using Bytes = std::vector<uint8_t>;

// One stage in a chain of its own.
class OneStage {
 public:
  // The entry points at the caller's parameters, often a temporary. That is enough because the
  // build copies them before the constructor returns.
  template <typename Params>
  OneStage(uint32_t id, const Params& params) {
    // Construct comes first so that the destructor has a valid chain to destroy even when the
    // build is refused.
    StageChainConstruct(&chain_);
    const StageEntry entry{id, &params};
    // Reset runs only after a successful build. A refusal is kept in built_ rather than reported,
    // because some tests expect it and then read the status.
    built_ = StageChainInit(&chain_, 1, &entry) && StageChainReset(&chain_);
  }
  ~OneStage() { StageChainDestroy(&chain_); }
  bool built() const { return built_; }
  int32_t status() const { return chain_.status; }
  void Reset() { ASSERT_TRUE(StageChainReset(&chain_)); }
  // Returns a copy, since the stage reuses its output buffer on the next run. It uses EXPECT
  // because ASSERT needs a function that returns void.
  Bytes Run(const Bytes& input) {
    const uint8_t* out = nullptr;
    uint32_t size = 0;
    EXPECT_TRUE(StageChainRun(&chain_, input.data(), static_cast<uint32_t>(input.size()), &out, &size));
    return out ? Bytes(out, out + size) : Bytes{};
  }

 private:
  StageChain chain_{};
  bool built_ = false;
};

// The default lengths are equal, which gives one output line per input line; tests of the line
// count pass their own.
NearestScaleParams Scale(uint32_t srcWidth, uint32_t destWidth, uint32_t bits, uint32_t srcLength = 100,
                         uint32_t destLength = 100) {
  NearestScaleParams p{};
  p.dwSrcWidth = srcWidth;
  p.dwSrcLength = srcLength;
  p.dwDestWidth = destWidth;
  p.dwDestLength = destLength;
  p.dwBitsPerPixel = bits;
  return p;
}

TEST(NearestScale, ColourLineOf248PixelsTo240TakesTheRoundedSourcePixel) {
  OneStage stage(kStageNearestScale, Scale(248, 240, 24));
  ASSERT_TRUE(stage.built());
  Bytes line(248 * 3);
  // The three channels follow different formulas and no value repeats within a channel, so both a
  // wrong pixel and a swapped channel show up.
  for (uint32_t p = 0; p < 248; ++p) {
    line[3 * p] = static_cast<uint8_t>(p);
    line[3 * p + 1] = static_cast<uint8_t>(p ^ 0x55);
    line[3 * p + 2] = static_cast<uint8_t>(255 - p);
  }
  const Bytes out = stage.Run(line);
  ASSERT_EQ(out.size(), 240u * 3);
  for (uint32_t i = 0; i < 240; ++i) {
    // (i x 248 / 240 + 0.5) truncated, in exact arithmetic
    const uint32_t source = (i * 248 * 2 + 240) / 480;
    // Pixel 14 takes source 14 but pixel 15 takes 16, because 15.5 + 0.5 is exactly 16, so source
    // 15 is left out. The last pixel, 239, takes 247, the end of the line.
    ASSERT_LE(source, 247u);
    EXPECT_EQ(out[3 * i], static_cast<uint8_t>(source)) << i;
    EXPECT_EQ(out[3 * i + 1], static_cast<uint8_t>(source ^ 0x55)) << i;
    EXPECT_EQ(out[3 * i + 2], static_cast<uint8_t>(255 - source)) << i;
  }
}

TEST(NearestScale, OneBitLineAtTwiceTheWidth) {
  // Output pixel i takes source pixel (i / 2 + 0.5) truncated, the last one limited to 15:
  // the first source bit comes out once, the last three times, every other bit twice.
  OneStage stage(kStageNearestScale, Scale(16, 32, 1));
  ASSERT_TRUE(stage.built());
  const Bytes line = {0b10110010, 0b01011101};
  const Bytes out = stage.Run(line);
  ASSERT_EQ(out.size(), 4u);
  uint32_t expected = 0;
  for (uint32_t i = 0; i < 32; ++i) {
    // Pixel 0 takes source 0, pixels 1 and 2 take 1, and pixel 31 would take 16, which lies past
    // the line.
    const uint32_t source = std::min((i + 1) / 2, 15u);
    // The leftmost pixel is the highest bit of its byte: source 9 is bit 6 of byte 1.
    const uint32_t bit = (line[source / 8] >> (7 - source % 8)) & 1;
    expected |= bit << (31 - i);
  }
  const uint32_t got = (uint32_t{out[0]} << 24) | (uint32_t{out[1]} << 16) | (uint32_t{out[2]} << 8) | out[3];
  EXPECT_EQ(got, expected);
  // The written-out pattern does not depend on the loop above, so a mistake in the loop's formula
  // cannot hide the same mistake in the stage.
  EXPECT_EQ(got, 0b10011110000110000110011111100111u);
}

TEST(NearestScale, OneBitLinesOfAWidthThatIsNoByteMultipleStayInsideTheirBytes) {
  // 12 pixels are one whole byte per line: output pixels past source pixel 7 repeat it instead
  // of reading the next line's bits (or, on the last line, past the buffer).
  OneStage stage(kStageNearestScale, Scale(12, 24, 1));
  ASSERT_TRUE(stage.built());
  // Each input byte is a line of its own and gives 24 output pixels, or 3 bytes.
  const Bytes out = stage.Run({0xF0, 0x0F});
  // In 0xF0 the first pixel comes out once and the next three twice, giving seven ones (0xFE). The
  // rest repeat zeros up to pixel 7 and stay there. 0x0F gives the mirror image, seven zeros and
  // then ones.
  EXPECT_EQ(out, (Bytes{0xFE, 0x00, 0x00, 0x01, 0xFF, 0xFF}));
}

TEST(NearestScale, EqualLengthsGiveOneOutputLinePerInputLineOverAnyBuffers) {
  OneStage stage(kStageNearestScale, Scale(4, 4, 8, 50, 50));
  ASSERT_TRUE(stage.built());
  // Runs on across the buffers and stays below 256, so no byte value repeats and data left over
  // from an earlier buffer would be noticed.
  uint8_t next = 0;
  // With 0 lines the buffer holds only the 2 spare bytes. The run must still succeed, with empty
  // output.
  for (size_t lines : {1, 3, 7, 2, 0, 5}) {
    Bytes buffer(lines * 4 + 2);  // a trailing part line is no line
    for (uint8_t& b : buffer) b = next++;
    const Bytes out = stage.Run(buffer);
    EXPECT_EQ(out, Bytes(buffer.begin(), buffer.begin() + static_cast<long>(lines * 4))) << lines;
  }
}

TEST(NearestScale, UnequalLengthsCountOutputLinesOverThePage) {
  struct Case {
    const char* name;
    uint32_t srcLength, destLength;
    std::vector<uint32_t> inLines;
    std::vector<Bytes> outLines;  // the first byte of each output line = its source line
  } cases[] = {
      {"half the lines", 10, 5, {4, 4, 2}, {{0, 2}, {0, 2}, {0}}},
      {"a tenth, at least one line", 10, 1, {1, 1, 8}, {{0}, {}, {}}},
      {"twice the lines", 5, 10, {2, 3}, {{0, 1, 1, 1}, {0, 1, 1, 2, 2, 2}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One 8-bit pixel per line makes every byte a line.
    OneStage stage(kStageNearestScale, Scale(1, 1, 8, c.srcLength, c.destLength));
    ASSERT_TRUE(stage.built());
    for (int page = 0; page < 2; ++page) {
      stage.Reset();  // every page counts from zero again
      for (size_t b = 0; b < c.inLines.size(); ++b) {
        Bytes buffer(c.inLines[b]);
        // Each line holds its own index within the buffer, so the output names the source lines
        // directly.
        for (size_t i = 0; i < buffer.size(); ++i) buffer[i] = static_cast<uint8_t>(i);
        EXPECT_EQ(stage.Run(buffer), c.outLines[b]) << "page " << page << " buffer " << b;
      }
    }
  }
}

// Two pixels make groups of 6 bytes, each split into planes separately. The odd byte at the end is
// passed on unchanged, so the output is as long as the input.
TEST(BackgroundColorUnpack, InterleavedPixelsBecomeColourPlanes) {
  const BackgroundColorUnpackParams params{2};
  OneStage stage(kStageBackgroundColorUnpack, params);
  ASSERT_TRUE(stage.built());
  const Bytes input = {'R', 'G', 'B', 'r', 'g', 'b', 1, 2, 3, 4, 5, 6, 0xAA};
  EXPECT_EQ(stage.Run(input), (Bytes{'R', 'r', 'G', 'g', 'B', 'b', 1, 4, 2, 5, 3, 6, 0xAA}));
}

TEST(ModifyWidth, LinesAreCopiedPaddedOrCut) {
  // Equal widths copy, a wider destination adds 4 padding bytes per line, and a narrower one drops
  // the last 4.
  struct Case {
    uint32_t src, dst;
  } cases[] = {{744, 744}, {744, 748}, {748, 744}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.src) + " -> " + std::to_string(c.dst));
    const ModifyWidthParams params{c.src, c.dst, 0xC3};
    OneStage stage(kStageModifyWidth, params);
    ASSERT_TRUE(stage.built());
    Bytes input(3 * c.src + 5);  // three lines and a part line, which is dropped
    // The i / 256 term keeps the pattern from repeating every 256 bytes, so a line read from a
    // wrong offset does not match by chance.
    for (size_t i = 0; i < input.size(); ++i) input[i] = static_cast<uint8_t>(i * 13 + i / 256);
    const Bytes out = stage.Run(input);
    ASSERT_EQ(out.size(), 3u * c.dst);
    for (uint32_t line = 0; line < 3; ++line) {
      for (uint32_t k = 0; k < c.dst; ++k) {
        const uint8_t want = k < c.src ? input[line * c.src + k] : 0xC3;
        ASSERT_EQ(out[line * c.dst + k], want) << "line " << line << " byte " << k;
      }
    }
  }
}

TEST(StageParameters, ZeroWidthsLengthsAndUnknownDepthsAreRefusedAtInit) {
  // Each case breaks one rule and leaves the other values valid. A 1-bit line of 7 pixels has 7 /
  // 8 = 0 whole bytes and is refused, while widths such as 12 are accepted because one whole byte
  // remains.
  struct ScaleCase {
    const char* name;
    NearestScaleParams params;
  } scaleCases[] = {
      {"source width 0", Scale(0, 4, 8)},       {"destination width 0", Scale(4, 0, 8)},
      {"source length 0", Scale(4, 4, 8, 0, 4)}, {"destination length 0", Scale(4, 4, 8, 4, 0)},
      {"16 bits per pixel", Scale(4, 4, 16)},   {"1-bit line of no whole byte", Scale(7, 16, 1)},
      {"1-bit output of no whole byte", Scale(16, 7, 1)},
  };
  for (const ScaleCase& c : scaleCases) {
    OneStage stage(kStageNearestScale, c.params);
    EXPECT_FALSE(stage.built()) << c.name;
    EXPECT_EQ(stage.status(), -2005) << c.name;
  }
  // The other two stages refuse a zero size with the same status, although their parameters are
  // present.
  OneStage noPixels(kStageBackgroundColorUnpack, BackgroundColorUnpackParams{0});
  EXPECT_EQ(noPixels.status(), -2005);
  OneStage noSource(kStageModifyWidth, ModifyWidthParams{0, 8, 0});
  EXPECT_EQ(noSource.status(), -2005);
  OneStage noDest(kStageModifyWidth, ModifyWidthParams{8, 0, 0});
  EXPECT_EQ(noDest.status(), -2005);
}

}  // namespace
