// The one table of the JPEG image types' chroma samplings: the code the JFIF writer and the
// job's quantisation tables use, and the selector the image library's quality byte carries, so
// that the scanner's sampling, the headers put in front of its data and a page the driver
// encodes again all agree.
#pragma once
#include <cstdint>

namespace qx {

struct JpegSampling {
  uint32_t scanMode;
  int32_t writerCode;       // 0 all 1x1, 1 luma 2x1, 3 luma 2x2
  uint8_t librarySelector;  // bits 4-6 of the library's quality byte: 1 none, 0 2x1, 3 2x2
};

inline constexpr JpegSampling kJpegSamplings[] = {
    {0x3000004, 3, 3},
    {0x4000004, 1, 0},
    {0x5000004, 0, 1},
    {0x6000002, 0, 0},  // gray: one component, nothing to sample
};

// The row of a JPEG image type, or null.
inline const JpegSampling* FindJpegSampling(uint32_t scanMode) {
  for (const JpegSampling& row : kJpegSamplings) {
    if (row.scanMode == scanMode) return &row;
  }
  return nullptr;
}

}  // namespace qx
