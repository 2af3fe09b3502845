// Test streams made with libjpeg, and small tools to take them apart and patch them.
#pragma once
#include <cstddef>
#include <cstdio>
#include <jpeglib.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace qxtest {

using Bytes = std::vector<uint8_t>;

struct JpegParams {
  int width = 64;
  int height = 48;
  J_COLOR_SPACE space = JCS_RGB;  // JCS_GRAYSCALE, JCS_RGB (stored YCbCr) or JCS_CMYK
  int lumaH = 2, lumaV = 2;       // sampling of the first component (colour only)
  int quality = 90;
  bool forceBaseline = true;      // false with a low quality gives 16-bit tables
  unsigned restartInterval = 0;   // MCUs
  bool progressive = false;
  bool jfif = true;
  unsigned xDensity = 0, yDensity = 0;  // JFIF dots per inch when not 0
  std::vector<std::pair<int, Bytes>> markers;  // written after the headers (APPn, COM)
  uint32_t seed = 1;              // noisy content, so that the data hold FF bytes
};

Bytes MakeJpeg(const JpegParams& params);

// Offset of the first marker `code` (its FF) in the header part (before the first SOS ends),
// or -1. Segments are walked by their lengths from SOI.
long FindMarker(const Bytes& stream, int code);
// Offset just past the SOS segment (the start of the entropy data).
long EntropyStart(const Bytes& stream);
// The entropy data split at restart markers, FF 00 unstuffed: what the reader must produce.
std::vector<Bytes> ExpectedSegments(const Bytes& stream);
// Inserts bytes at an offset.
Bytes Insert(const Bytes& stream, size_t at, const Bytes& bytes);
// A marker segment: FF code, length, payload.
Bytes Segment(int code, const Bytes& payload);
Bytes Text(const std::string& text);

}  // namespace qxtest
