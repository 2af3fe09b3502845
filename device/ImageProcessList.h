// The software image-processing stage lists the scanner object prepares at each job start: the
// image list run on every data packet of both sides, and the background list run on the
// background lines. The parameter blocks live beside the entries that point to them; a stage
// chain copies them when it is built, so a rebuild never disturbs a running job.
#pragma once
#include <cstdint>

#include "core/StageList.h"
#include "qxdrv.h"

namespace qx {

inline constexpr uint32_t kMaxStageEntries = 8;

struct ImageProcessLists {
  uint32_t imageCount;
  StageEntry image[kMaxStageEntries];
  ModifyWidthParams modifyWidth;

  uint32_t backgroundCount;
  StageEntry background[kMaxStageEntries];
  NearestScaleParams nearestScale;
  BackgroundColorUnpackParams colorUnpack;
};

// Zeroes both lists and every parameter block.
void ClearImageProcessLists(ImageProcessLists* lists);

// The image list from the application's parameters: "Modify Width" when the line length the
// application asked for differs from the bytes its pixels fill.
void BuildImageList(ImageProcessLists* lists, const ScanParameter& application);

// The background list: "Nearest Scale" from the device's background width to the application's,
// then "Background Color Unpack" for 24-bit colour. `pixelMultiple` is the pixel alignment of the
// working parameters (0 counts as 1); `maxScanWidth` the inquiry's full width at 300 dpi.
void BuildBackgroundList(ImageProcessLists* lists, const ScanParameter& application,
                         const ScanParameter& working, uint32_t pixelMultiple,
                         bool widthIsPixelNum, uint32_t maxScanWidth);

}  // namespace qx
