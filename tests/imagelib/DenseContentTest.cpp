// The own decoder on content with large AC energy (dense text, worst-case high-contrast blocks)
// against libjpeg-turbo's fast integer decode of the same streams, pixel by pixel.
#include <gtest/gtest.h>

#include <algorithm>

#include "CodecHelpers.h"
#include "imagelib/JPGJpegLib.h"
#include "platform/Alloc.h"
#include "platform/Clock.h"

namespace qxtest {
namespace {

struct DenseCase {
  const char* name;
  Image (*make)(int width, int height, int components);
  int components, hSamp, vSamp, quality;
};

Image Text(int w, int h, int c) { return MakeDenseText(w, h, c, 7); }
Image Noise(int w, int h, int c) { return MakeNoise(w, h, c, 5); }

// Share of samples that differ by more than 4 levels, and the largest difference.
void ExpectSamePixels(const Image& own, const Image& ref, const std::string& what) {
  ASSERT_EQ(own.pixels.size(), ref.pixels.size()) << what;
  size_t beyond = 0, firstBad = own.pixels.size();
  int worst = 0;
  for (size_t i = 0; i < own.pixels.size(); ++i) {
    const int d = std::abs(own.pixels[i] - ref.pixels[i]);
    if (d > worst) worst = d;
    if (d > 4 && beyond++ == 0) firstBad = i;
  }
  // Both decoders use the same 16-bit fast inverse DCT and replication: the same bytes,
  // with at most a level of rounding in the colour conversion.
  EXPECT_EQ(beyond, 0u) << what << ": " << beyond << " samples beyond 4 levels, worst " << worst
                        << ", first at sample " << firstBad;
  EXPECT_LE(worst, 4) << what;
}

TEST(DenseContent, OwnDecoderMatchesLibjpegPixelByPixel) {
  const DenseCase cases[] = {
      {"text gray q80", Text, 1, 1, 1, 80},
      {"text 4:2:0 q80", Text, 3, 2, 2, 80},
      {"text 4:4:4 q80", Text, 3, 1, 1, 80},
      {"text 4:2:0 q95", Text, 3, 2, 2, 95},
      {"text gray q100", Text, 1, 1, 1, 100},
      {"hard blocks gray q80", MakeHardBlocks, 1, 1, 1, 80},
      {"hard blocks 4:2:0 q80", MakeHardBlocks, 3, 2, 2, 80},
      {"hard blocks 4:4:4 q90", MakeHardBlocks, 3, 1, 1, 90},
      {"hard blocks gray q100", MakeHardBlocks, 1, 1, 1, 100},
      {"hard blocks 4:4:4 q100", MakeHardBlocks, 3, 1, 1, 100},
      {"hard blocks 4:2:2 q50", MakeHardBlocks, 3, 2, 1, 50},
      {"noise gray q100", Noise, 1, 1, 1, 100},
      {"noise 4:4:4 q98", Noise, 3, 1, 1, 98},
      {"noise 4:2:0 q90", Noise, 3, 2, 2, 90},
  };
  for (const DenseCase& c : cases) {
    const Image page = c.make(331, 203, c.components);
    const Bytes stream = LibjpegEncode(page, c.quality, c.hSamp, c.vSamp);
    int32_t result = 0;
    const Image own = OwnDecode(stream, 16, &result);
    ASSERT_GE(result, 1) << c.name;
    ExpectSamePixels(own, LibjpegDecode(stream), c.name);
  }
}

// Colour MCUs come out as RGB in one pass; what a failure leaves undecoded is still converted
// from what the buffer held. Cut in the middle of the data, at every strip height: the rows
// before the failing MCU row equal the intact decode, and the last lines hold the caller's
// fill byte 0xA5 taken as Y, Cb, Cr (R 216, G 126, B 230). (A failing strip is the last one
// decoded; strips of 96 and of 64 lines put the failure in the first.)
TEST(DenseContent, DamagedColourStripKeepsDecodedRowsAndConvertsTheRest) {
  const Image page = MakeDenseText(96, 96, 3, 3);
  for (int hSamp : {1, 2}) {
    for (unsigned restart : {0u, 5u}) {
      const Bytes good = LibjpegEncode(page, 80, hSamp, hSamp, restart);
      const Image whole = OwnDecode(good);
      const long data = EntropyStart(good);
      const Bytes cut(good.begin(), good.begin() + data + (static_cast<long>(good.size()) - data) / 3);
      for (int strip : {64, 96}) {
        SCOPED_TRACE(testing::Message() << "h " << hSamp << " restart " << restart << " strip " << strip);
        int32_t result = 0;
        const Image partial = OwnDecode(cut, strip, &result);
        ASSERT_EQ(result, -301);
        ASSERT_EQ(partial.pixels.size(), whole.pixels.size());
        // A third of the data reaches well past the first 16 lines and stops before line 48.
        EXPECT_TRUE(std::equal(whole.pixels.begin(), whole.pixels.begin() + 96 * 3 * 16, partial.pixels.begin()));
        for (int y = 48; y < 64; ++y)
          for (int x = 0; x < 96; ++x) {
            const uint8_t* p = partial.Row(y) + 3 * x;
            ASSERT_TRUE(p[0] == 216 && p[1] == 126 && p[2] == 230) << "at " << x << ", " << y;
          }
      }
    }
  }
}

// Without memory for a row of component planes the decoder goes on one MCU at a time in
// planes of its own: the same pixels.
TEST(DenseContent, DecoderWithoutRowPlanesGivesTheSamePixels) {
  for (const auto& [components, h] : {std::pair{1, 1}, {3, 2}, {3, 1}}) {
    SCOPED_TRACE(testing::Message() << components << " components, h " << h);
    const Bytes stream = LibjpegEncode(MakeDenseText(75, 37, components, 9), 85, h, h, 3);
    const Image normal = OwnDecode(stream);
    int32_t id = 0, bpp = 0, w = 0, height = 0;
    ASSERT_EQ(qx::ZYJPGWriteJFIF(&id, stream.data(), static_cast<uint32_t>(stream.size()), 0, &bpp, &w, &height,
                                 nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
              1);
    Bytes out(static_cast<size_t>(w) * height * components);
    qx::SetSleepDivisor(100000);
    qx::FailAllocationsAfter(0, 100000);  // every try for the planes fails
    const int32_t r = qx::ZYJPGJpegDecoderStrip(&id, out.data(), 0, height, w * components);
    qx::FailAllocationsClear();
    qx::SetSleepDivisor(1);
    EXPECT_EQ(r, 1);
    EXPECT_EQ(out, normal.pixels);
    qx::ZYJPGResetJpeg(&id);
  }
}

}  // namespace
}  // namespace qxtest
