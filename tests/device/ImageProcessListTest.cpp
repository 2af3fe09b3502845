/*
 * Checks which processing stages are chosen for a scan's image rows and background rows, and with
 * what parameters. The first two tests clear an ImageProcessLists, build one list in it from scan
 * parameters and compare stage ids, order and parameter blocks. The last test goes through a
 * scanner object instead: parameters are set, PrepareImageProcess builds the lists, and
 * GetImageProcessList hands them out by number.
 */
#include "device/ImageProcessList.h"

#include <gtest/gtest.h>

#include "device/CapabilitySet.h"
#include "support/TestScanner.h"

using namespace qx;
using namespace qxtest;

namespace {

// Without an explicit line length the row is packed and the division rounds down: 248 pixels of 24
// bits give 744 bytes.
ScanParameter Params(uint32_t mode, uint8_t bits, uint32_t pixels, uint32_t bytesPerLine = 0) {
  ScanParameter p{};
  p.dwScanMode = mode;
  p.byBitsPerPixel = bits;
  p.dwPixelNum = pixels;
  p.dwBytesPerLine = bytesPerLine ? bytesPerLine : pixels * bits / 8;
  p.wXRes = 300;
  p.byBackgroundLines = 2;
  return p;
}

TEST(ImageListTest, ModifyWidthOnlyWhenTheLineLengthDiffers) {
  struct Case {
    uint8_t bits;
    uint32_t pixels, bytesPerLine;
    uint32_t count, src;
  };
  // The packed length is compared with the requested one: 248 * 24 / 8 = 744 needs no stage for
  // 744 but one for 748. The 1-bit row of 249 pixels counts as 31 bytes, and the last row shows
  // that a shorter line needs the stage too.
  const Case cases[] = {
      {24, 248, 744, 0, 0}, {24, 248, 748, 1, 744}, {1, 249, 32, 1, 31}, {8, 100, 100, 0, 0}, {8, 100, 96, 1, 100},
  };
  for (const Case& c : cases) {
    ImageProcessLists lists;
    ClearImageProcessLists(&lists);
    BuildImageList(&lists, Params(4, c.bits, c.pixels, c.bytesPerLine));
    ASSERT_EQ(lists.imageCount, c.count) << c.pixels << " " << c.bytesPerLine;
    if (c.count == 0) continue;
    EXPECT_EQ(lists.image[0].stageId, kStageModifyWidth);
    const auto* p = static_cast<const ModifyWidthParams*>(lists.image[0].parameters);
    // The entry points into the same ImageProcessLists, so that object must outlive any use of the
    // entry.
    EXPECT_EQ(p, &lists.modifyWidth);
    EXPECT_EQ(p->dwSrcBytesPerLine, c.src);
    EXPECT_EQ(p->dwDstBytesPerLine, c.bytesPerLine);
    EXPECT_EQ(p->bPaddingValue, 0);
  }
}

TEST(BackgroundListTest, ScaleAndUnpack) {
  struct Case {
    uint32_t mode;
    uint8_t bits;
    uint32_t workingPixels, appPixels, multiple;
    bool widthIsPixelNum;
    uint32_t maxWidth;
    std::vector<uint32_t> stages;
    uint32_t srcWidth;
  };
  // The source width is first rounded down to the multiple, and scaling is added only if the
  // result differs from the application's width: 2482 becomes 2480 for 8, which matches 2480 but
  // not 2400. With widthIsPixelNum false the working width of 0 is ignored and maxWidth 2550
  // rounds down to 2544.
  const Case cases[] = {
      {2, 8, 2482, 2480, 8, true, 0, {}, 0},
      {2, 8, 2482, 2480, 16, true, 0, {}, 0},
      {2, 8, 2482, 2400, 8, true, 0, {kStageNearestScale}, 2480},
      {2, 8, 2482, 2482, 0, true, 0, {}, 0},                              // a multiple of 0 counts as 1
      {4, 24, 2480, 2480, 8, true, 0, {kStageBackgroundColorUnpack}, 0},  // colour always unpacks
      {4, 24, 100, 2400, 8, true, 0, {kStageNearestScale, kStageBackgroundColorUnpack}, 96},
      {2, 8, 0, 1200, 8, false, 2550, {kStageNearestScale}, 2544},        // full width at 300 dpi
      {4, 48, 2480, 2400, 8, true, 0, {kStageNearestScale}, 2480},        // 48-bit colour: no unpack
  };
  for (const Case& c : cases) {
    ScanParameter app = Params(c.mode, c.bits, c.appPixels);
    ScanParameter working = app;
    working.dwPixelNum = c.workingPixels;
    ImageProcessLists lists;
    ClearImageProcessLists(&lists);
    BuildBackgroundList(&lists, app, working, c.multiple, c.widthIsPixelNum, c.maxWidth);
    std::vector<uint32_t> ids;
    for (uint32_t i = 0; i < lists.backgroundCount; ++i) ids.push_back(lists.background[i].stageId);
    EXPECT_EQ(ids, c.stages) << c.workingPixels << " -> " << c.appPixels;
    if (!c.stages.empty() && c.stages[0] == kStageNearestScale) {
      const NearestScaleParams& p = lists.nearestScale;
      EXPECT_EQ(p.dwSrcWidth, c.srcWidth);
      EXPECT_EQ(p.dwDestWidth, c.appPixels);
      EXPECT_EQ(p.dwSrcLength, 2u);
      EXPECT_EQ(p.dwDestLength, 2u);
      EXPECT_EQ(p.dwBitsPerPixel, c.bits);
      EXPECT_EQ(p.dwYRateFraction[0] | p.dwYRateFraction[1], 0u);
    }
    // Unpacking comes after scaling, so it works on the application's width: 2400 pixels in the
    // 100-pixel case, not 96.
    if (!c.stages.empty() && c.stages.back() == kStageBackgroundColorUnpack) {
      EXPECT_EQ(lists.colorUnpack.Pixel, c.appPixels);
    }
  }
}

// Through the scanner object: both sides share a list, other values give none, a job start
// rebuilds them.
TEST(ScannerListsTest, GetImageProcessListBySide) {
  TestScanner scanner({kCapBackgroundWidthIsPixelNum});
  InquiryBlock inquiry;
  // Byte 72 is the colour pixel multiple; 248 is 31 * 8, so the background needs no scaling.
  inquiry.Set8(72, 8);
  ASSERT_TRUE(scanner.LoadInquiry(inquiry));
  scanner.SetScanParameter(Params(4, 24, 248, 748));
  scanner.PrepareImageProcess(nullptr);

  uint32_t count = 0;
  const StageEntry* front = nullptr;
  const StageEntry* rear = nullptr;
  scanner.GetImageProcessList(0, &count, &front);
  EXPECT_EQ(count, 1u);
  scanner.GetImageProcessList(1, &count, &rear);
  EXPECT_EQ(front, rear);
  scanner.GetImageProcessList(2, &count, &front);
  EXPECT_EQ(count, 1u);  // the width already fits: only the unpack
  scanner.GetImageProcessList(3, &count, &rear);
  EXPECT_EQ(front, rear);
  // Count and pointer still hold the previous list here, so an unknown number must overwrite both.
  for (uint32_t which : {4u, 5u, 100u}) {
    scanner.GetImageProcessList(which, &count, &front);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(front, nullptr);
  }

  // A packed grey row needs no stage in either list, so anything left from the colour job would
  // show up as a count above 0.
  scanner.SetScanParameter(Params(2, 8, 248));
  scanner.PrepareImageProcess(nullptr);
  scanner.GetImageProcessList(0, &count, &front);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(front, nullptr);
  scanner.GetImageProcessList(2, &count, &front);
  EXPECT_EQ(count, 0u);
}

}  // namespace
