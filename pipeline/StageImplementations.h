// The image-processing stages: their parameter records and steps. The scanner object fills the
// records; the stage table binds the steps.
#pragma once
#include <cstdint>

#include "pipeline/StageChain.h"

namespace qx {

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

void NearestScaleInit(StageContext* context);
void NearestScaleReset(StageContext* context);
void NearestScaleProcess(StageContext* context);
void NearestScaleFree(StageContext* context);

// Checks the parameters only: a zero width is refused before it can divide.
void BackgroundColorUnpackInit(StageContext* context);
void BackgroundColorUnpackProcess(StageContext* context);

void ModifyWidthInit(StageContext* context);
void ModifyWidthProcess(StageContext* context);

}  // namespace qx
