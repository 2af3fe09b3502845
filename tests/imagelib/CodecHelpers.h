// Shared tools of the own-codec tests: synthetic pages, the libjpeg-turbo programs and library
// as the independent reference, and the own codec driven through its entry points.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "JpegStreams.h"

namespace qxtest {

struct Image {
  int width = 0, height = 0, components = 1;
  Bytes pixels;  // rows of width x components bytes, tightly packed
  uint8_t* Row(int y) { return pixels.data() + static_cast<size_t>(y) * width * components; }
  const uint8_t* Row(int y) const { return pixels.data() + static_cast<size_t>(y) * width * components; }
};

// A document-like page: a light background with smooth shading, dark strokes and a few colour
// patches; `seed` varies it.
Image MakePage(int width, int height, int components, uint32_t seed = 1);
// Uniform noise: the hardest content for the entropy coder.
Image MakeNoise(int width, int height, int components, uint32_t seed = 1);

// Dense small black glyphs on near-white paper: strokes of 1-2 pixels in 5 x 7 cells, every
// few words red (colour only). The blocks carry large AC energy of both signs.
Image MakeDenseText(int width, int height, int components, uint32_t seed = 1);
// Worst-case high-contrast blocks: 1-pixel checkerboards, 1-pixel line gratings in both
// directions, single black or white pixels, tiled in 8 x 8 cells aligned with the blocks and
// shifted by one pixel elsewhere.
Image MakeHardBlocks(int width, int height, int components);
// A smooth diagonal gradient with a slow colour drift.
Image MakeGradient(int width, int height, int components);

// libjpeg-turbo's own encoder in this process: baseline, the quality's standard tables,
// `hSamp` x `vSamp` luminance sampling (colour), the fast integer forward DCT.
Bytes LibjpegEncode(const Image& image, int quality, int hSamp, int vSamp, unsigned restartMcus = 0);

// Runs /usr/bin/cjpeg on the image (`sample` such as "2x2", empty for gray) and returns the stream.
Bytes RunCjpeg(const Image& image, int quality, const std::string& sample, int restartMcus);
// Runs /usr/bin/djpeg on a stream; returns everything it wrote to stderr (empty: no warnings),
// and `ok` tells whether it exited with 0.
std::string RunDjpeg(const Bytes& stream, bool* ok);

// libjpeg-turbo's decode with the fast integer IDCT and replication upsampling (what the own
// decoder does), RGB or gray out.
Image LibjpegDecode(const Bytes& stream);
// The quantised coefficients of every block, per component in raster order of its blocks.
struct Coefficients {
  int components = 0;
  std::vector<int> blocksWide, blocksHigh;          // per component
  std::vector<std::vector<int16_t>> blocks;         // per component, 64 per block, row-major
  std::vector<std::vector<uint16_t>> quant;         // per component, its quantisation table, row-major
};
Coefficients LibjpegCoefficients(const Bytes& stream);

// The own codec: encode a whole image in strips of `stripLines` (0: one call); decode in strips.
// Both return the MSGOut of the failing call through `result` when it is given.
Bytes OwnEncode(const Image& image, int sampling, int quality, int stripLines = 0, int32_t* result = nullptr);
Image OwnDecode(const Bytes& stream, int stripLines = 0, int32_t* result = nullptr);

// Largest and mean absolute difference of two images of the same size.
struct Difference {
  int max = 0;
  double mean = 0;
};
Difference Compare(const Image& a, const Image& b);

}  // namespace qxtest
