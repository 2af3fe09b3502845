// Building the image and background stage lists.
#include "device/ImageProcessList.h"

#include <cstring>

namespace qx {

void ClearImageProcessLists(ImageProcessLists* lists) { std::memset(lists, 0, sizeof *lists); }

void BuildImageList(ImageProcessLists* lists, const ScanParameter& app) {
  lists->imageCount = 0;
  lists->modifyWidth = {};
  // The product is formed in 64 bits so it cannot overflow. At 24 bits and 2550 pixels a line
  // fills 7650 bytes: a request for 7650 adds no stage, while 7652 adds one that widens 7650 to
  // 7652.
  const uint64_t filled = static_cast<uint64_t>(app.byBitsPerPixel) * app.dwPixelNum / 8;
  if (filled == app.dwBytesPerLine) return;
  lists->modifyWidth.dwSrcBytesPerLine = static_cast<uint32_t>(filled);
  lists->modifyWidth.dwDstBytesPerLine = app.dwBytesPerLine;
  lists->modifyWidth.bPaddingValue = 0;
  lists->image[lists->imageCount++] = {kStageModifyWidth, &lists->modifyWidth};
}

void BuildBackgroundList(ImageProcessLists* lists, const ScanParameter& app, const ScanParameter& working,
                         uint32_t pixelMultiple, bool widthIsPixelNum, uint32_t maxScanWidth) {
  lists->backgroundCount = 0;
  lists->nearestScale = {};
  lists->colorUnpack = {};
  const uint32_t m = pixelMultiple == 0 ? 1 : pixelMultiple;
  // The inquiry width counts pixels at 300 dpi, so 2592 at a working resolution of 200 becomes
  // 1728.
  uint32_t w = widthIsPixelNum ? working.dwPixelNum
                               : static_cast<uint32_t>(static_cast<uint64_t>(maxScanWidth) * working.wXRes / 300);
  // Rounds down to a whole multiple, such as 1733 to 1728 for a multiple of 8; m is at least 1, so
  // the remainder is defined.
  w -= w % m;
  if (w != app.dwPixelNum) {
    NearestScaleParams& p = lists->nearestScale;
    p.dwSrcWidth = w;
    // Source and destination lengths are equal, so only the width is scaled.
    p.dwSrcLength = working.byBackgroundLines;
    p.dwDestWidth = app.dwPixelNum;
    p.dwDestLength = working.byBackgroundLines;
    p.dwYRateFraction[0] = 0;
    p.dwYRateFraction[1] = 0;
    p.dwBitsPerPixel = working.byBitsPerPixel;
    p.flag = 0;
    lists->background[lists->backgroundCount++] = {kStageNearestScale, &lists->nearestScale};
  }
  // Added after the scaling entry, so its pixel count is already the application's width.
  if (app.dwScanMode == 4 && app.byBitsPerPixel == 24) {
    lists->colorUnpack.Pixel = app.dwPixelNum;
    lists->background[lists->backgroundCount++] = {kStageBackgroundColorUnpack, &lists->colorUnpack};
  }
}

}  // namespace qx
