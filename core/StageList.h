// The words a stage list is written in: the stage ids the driver knows and their parameter
// records. The scanner object fills lists of them at each job start; the job's stage chains
// (pipeline/StageChain.h) copy and run them.
#pragma once
#include <cstdint>

namespace qx {

// One element of a stage list; the list and its parameter records belong to the scanner object.
struct StageEntry {
  uint32_t stageId;
  const void* parameters;
};

constexpr uint32_t kStageNearestScale = 20;
constexpr uint32_t kStageBackgroundColorUnpack = 26;
constexpr uint32_t kStageModifyWidth = 35;

// Stage 20: nearest-neighbour scaling of 1-, 8- or 24-bit lines.
struct NearestScaleParams {
  uint32_t dwSrcWidth;      // pixels per line before scaling
  uint32_t dwSrcLength;     // lines of the page before scaling
  uint32_t dwDestWidth;
  uint32_t dwDestLength;
  uint32_t dwYRateFraction[2];  // numerator, denominator
  uint32_t dwBitsPerPixel;  // 1, 8 or 24
  uint8_t flag;
};

// Stage 26: interleaved red, green, blue pixels to three colour planes per line.
struct BackgroundColorUnpackParams {
  uint32_t Pixel;  // pixels per line
};

// Stage 35: every line brought to another byte count, cut or padded.
struct ModifyWidthParams {
  uint32_t dwSrcBytesPerLine;
  uint32_t dwDstBytesPerLine;
  uint8_t bPaddingValue;
};

}  // namespace qx
