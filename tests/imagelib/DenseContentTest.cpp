// The own decoder on content with large AC energy (dense text, worst-case high-contrast blocks)
// against libjpeg-turbo's fast integer decode of the same streams, pixel by pixel.
#include <gtest/gtest.h>

#include "CodecHelpers.h"

namespace qxtest {
namespace {

struct DenseCase {
  const char* name;
  Image (*make)(int width, int height, int components);
  int components, hSamp, vSamp, quality;
};

Image Text(int w, int h, int c) { return MakeDenseText(w, h, c, 7); }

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

}  // namespace
}  // namespace qxtest
