// Raw test images and an independent libjpeg decoder for checking the codec back ends' streams.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace qxtest {

using Pixels = std::vector<uint8_t>;

// A smooth image with some detail: `channels` bytes per pixel, lines `stride` bytes apart (0:
// tight), padding filled with 0xEE.
Pixels MakeImage(int width, int height, int channels, int stride = 0, uint32_t seed = 1);
// Noise: compresses badly, for buffer-growth tests.
Pixels MakeNoisePixels(int width, int height, int channels, uint32_t seed = 1);

struct Decoded {
  bool ok = false;
  std::string error;
  int width = 0, height = 0, components = 0;
  Pixels pixels;  // tight lines, RGB or gray
  int warnings = 0;
  bool jfif = false;
  int jfifMajor = 0, jfifMinor = 0, densityUnit = 0, xDensity = 0, yDensity = 0;
  std::vector<std::string> comments;
  int lumaH = 0, lumaV = 0;  // sampling factors of the first component
  bool progressive = false;
  bool baseline = false;     // SOF0
  unsigned restartInterval = 0;
  int quant0First = 0;       // first value of quantisation table 0
};

// Decodes with plain libjpeg (warnings counted, never printed).
Decoded Reference(const std::vector<uint8_t>& stream);

// The largest absolute difference of two byte runs of the same size (256 when sizes differ).
int MaxDiff(const uint8_t* a, const uint8_t* b, size_t n);
int MaxDiff(const Pixels& a, const Pixels& b);

}  // namespace qxtest
