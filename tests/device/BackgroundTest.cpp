#include "pipeline/Background.h"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "DeviceStepFixture.h"
#include "device/CapabilitySet.h"

using namespace qx;
using namespace qxtest;

namespace {

TEST(MiddleMeanTest, MeanOfTheMiddleHalf) {
  struct Case {
    std::vector<uint8_t> line;
    uint8_t mean;
  };
  std::vector<uint8_t> ramp10(10);
  std::iota(ramp10.begin(), ramp10.end(), 0);
  std::vector<uint8_t> ramp8(8);
  std::iota(ramp8.begin(), ramp8.end(), 0);
  const Case cases[] = {
      {ramp10, 5},                          // pixels 2..7: 27 over the six pixels summed, rounded
      {std::vector<uint8_t>(10, 255), 255},  // a white line stays white (27/5-style division would wrap)
      {ramp8, 4},                           // pixels 2..5: 14 / 4, rounded
      {{77}, 77},
      {{}, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MiddleMean(c.line.data(), static_cast<uint32_t>(c.line.size())), c.mean) << c.line.size();
  }
}

TEST(BackgroundPlanTest, ReadsByDuplexTransferMode) {
  struct Case {
    uint32_t method, mode;
    uint64_t unit;
    uint32_t reads;
    uint64_t bytes;
    bool rearFollows;
    uint64_t unitOut;
  };
  const Case cases[] = {
      {1, 1, 48, 1, 100, false, 0},  {5, 3, 0, 1, 100, false, 0},  // one side: one read
      {4, 0, 0, 2, 100, false, 0},   {4, 4, 0, 2, 100, false, 0},  {4, 7, 0, 2, 100, false, 0},
      {4, 6, 0, 2, 100, false, 0},   {4, 9, 0, 2, 100, false, 0},  // left open: as mode 0
      {4, 1, 48, 1, 200, false, 48}, {4, 1, 0, 1, 200, true, 0},   // no interleave: sides follow
      {4, 2, 0, 1, 200, true, 0},    {4, 3, 0, 1, 200, true, 0},   {4, 5, 0, 1, 200, true, 0},
  };
  for (const Case& c : cases) {
    BackgroundReadPlan plan = PlanBackgroundRead(c.method, c.mode, 100, c.unit);
    EXPECT_EQ(plan.reads, c.reads) << c.method << "/" << c.mode;
    EXPECT_EQ(plan.readBytes, c.bytes) << c.method << "/" << c.mode;
    EXPECT_EQ(plan.rearFollows, c.rearFollows) << c.method << "/" << c.mode;
    EXPECT_EQ(plan.unitBytes, c.unitOut) << c.method << "/" << c.mode;
  }
}

TEST(BackgroundPlanTest, InterleavedSidesWithAShortLastUnit) {
  // Sides of 5 bytes in units of 2: F F R R F F R R F R.
  const std::vector<uint8_t> in{1, 2, 11, 12, 3, 4, 13, 14, 5, 15};
  std::vector<uint8_t> front(5), rear(5);
  SplitInterleavedBackground(in.data(), 5, 2, front.data(), rear.data());
  EXPECT_EQ(front, (std::vector<uint8_t>{1, 2, 3, 4, 5}));
  EXPECT_EQ(rear, (std::vector<uint8_t>{11, 12, 13, 14, 15}));
  // A unit larger than a side: one unit per side.
  SplitInterleavedBackground(in.data(), 5, 64, front.data(), rear.data());
  EXPECT_EQ(front, (std::vector<uint8_t>{1, 2, 11, 12, 3}));
  EXPECT_EQ(rear, (std::vector<uint8_t>{4, 13, 14, 5, 15}));
}

class PadFromGammaTest : public DeviceStepTest {
 protected:
  std::vector<uint8_t> Pads(uint32_t mode, uint8_t filter, bool invert) {
    ScanParameter p{};
    p.dwScanMode = mode;
    p.byColorFilter = filter;
    uint8_t pads[6] = {1, 2, 3, 4, 5, 6};
    PadColoursFromGamma(p, ctx->setup.GammaStore, ctx->setup.GammaHeadSize, invert, pads);
    return std::vector<uint8_t>(pads, pads + 6);
  }
};

TEST_F(PadFromGammaTest, LevelsByMode) {
  // Entry 220 of tables 1, 2, 3 (red, green, blue) and of table 4 for a filter.
  Table(1)[220] = 60;
  Table(2)[220] = 120;
  Table(3)[220] = 30;
  Table(4)[220] = 200;
  const uint8_t gray = (60 + 3 * 120 + 2 * 30) / 6;  // 80
  using V = std::vector<uint8_t>;
  EXPECT_EQ(Pads(4, 0, false), (V{60, 120, 30, 60, 120, 30}));
  EXPECT_EQ(Pads(2, 0, false), (V{gray, 2, 3, gray, 2, 3}));  // gray sets its first byte only
  EXPECT_EQ(Pads(2, 2, false), (V{120, 2, 3, 120, 2, 3}));
  EXPECT_EQ(Pads(6, 0, false), (V{gray, 128, 128, gray, 128, 128}));
  EXPECT_EQ(Pads(7, 0, false), (V{0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(Pads(0x1000004, 0, false), (V{0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(Pads(0, 4, false), (V{0x00, 2, 3, 0x00, 2, 3}));  // table 4 gives 200 > 128
  EXPECT_EQ(Pads(0, 0, false), (V{0xFF, 2, 3, 0xFF, 2, 3}));
  EXPECT_EQ(Pads(0, 0, true), (V{0x00, 2, 3, 0x00, 2, 3}));
  // A filter past the store's tables falls back to the mix instead of reading past it.
  EXPECT_EQ(Pads(2, 200, false), (V{gray, 2, 3, gray, 2, 3}));
}

TEST_F(PadFromGammaTest, LineartAtTheThreshold) {
  for (uint32_t t = 1; t <= 3; ++t) Table(t)[220] = 128;
  for (uint32_t mode : {0u, 1u, 3u, 5u}) {
    EXPECT_EQ(Pads(mode, 0, false)[0], 0xFF) << mode;
    EXPECT_EQ(Pads(mode, 0, true)[0], 0x00) << mode;
  }
}

TEST_F(PadFromGammaTest, SixteenBitTablesUseByte440) {
  SetGamma(2048);
  Table(1)[440] = 11;
  Table(2)[440] = 22;
  Table(3)[440] = 33;
  EXPECT_EQ(Pads(4, 0, false), (std::vector<uint8_t>{11, 22, 33, 11, 22, 33}));
}

TEST_F(PadFromGammaTest, MissingStoreCountsAsIdentity) {
  QxFree(ctx->setup.GammaStore);
  ctx->setup.GammaStore = nullptr;
  EXPECT_EQ(Pads(4, 0, false), (std::vector<uint8_t>{220, 220, 220, 220, 220, 220}));
}

// ReadBackground and CountPaddingValues over the scripted transport.
class BackgroundStepTest : public DeviceStepTest {
 protected:
  void SetUp() override {
    DeviceStepTest::SetUp();
    InquiryBlock inquiry;
    inquiry.Set16(16, 300).Set24(24, 2550).Set8(71, 8).Set8(72, 8);
    ASSERT_TRUE(scanner.LoadInquiry(inquiry));
    scanner.SetCapabilities({kCapBackgroundWidthIsPixelNum});
  }
  // Parameters for a job; `devicePixels` is the working width the device reads the lines at.
  void Job(uint32_t mode, uint8_t bits, uint32_t pixels, uint16_t method, uint8_t lines,
           uint32_t devicePixels = 0) {
    ScanParameter p{};
    p.dwScanMode = mode;
    p.byBitsPerPixel = bits;
    p.dwPixelNum = pixels;
    p.dwBytesPerLine = pixels * bits / 8;
    p.wXRes = 300;
    p.wScanMethod = method;
    p.byBackgroundLines = lines;
    scanner.SetScanParameter(p);
    scanner.PrepareImageProcess(ctx);
    if (devicePixels != 0) {
      ScanParameter w = scanner.GetWorkingParameter();
      w.dwPixelNum = devicePixels;
      scanner.SetWorking(w);
      scanner.BuildBackgroundProcessList(ctx);
    }
  }
  // Background bytes as the device sends them (no ControlID in this data type).
  static Answer Lines(uint32_t count, uint8_t first) {
    Bytes b(count);
    for (uint32_t i = 0; i < count; ++i) b[i] = static_cast<uint8_t>(first + i);
    return Data(b);
  }
  std::vector<uint8_t> Cached(uint32_t side) const {
    const BackgroundCache& c = ctx->setup.background;
    if (c.lines == nullptr) return {};
    const uint8_t* at = c.lines + (side == 0 ? 0 : c.rearOffset);
    return std::vector<uint8_t>(at, at + c.bytesPerSide);
  }
  size_t BackgroundReads() const { return With(kRead, 0x9B).size(); }
};

TEST_F(BackgroundStepTest, GrayLinesAreCachedAndReusedUntilSomethingChanges) {
  Job(2, 8, 16, 1, 2);
  ctx->setup.GammaChanged = 0;
  io.Expect(Lines(32, 0));
  EXPECT_TRUE(ReadBackground(ctx));
  ASSERT_EQ(BackgroundReads(), 1u);
  EXPECT_EQ(With(kRead, 0x9B)[0].readLength, 32u);
  EXPECT_EQ(ctx->setup.background.bytesPerSide, 32);
  EXPECT_EQ(ctx->setup.background.rearOffset, 0u);
  EXPECT_EQ(Cached(0)[31], 31);
  EXPECT_EQ(ctx->setup.background.key[0], 300);
  EXPECT_EQ(ctx->setup.background.key[1], 2);
  EXPECT_EQ(ctx->setup.background.key[2], 1);
  EXPECT_EQ(ctx->setup.background.key[3], 2);
  EXPECT_EQ(ctx->setup.background.pixelCount, 16u);
  EXPECT_EQ(ctx->setup.GammaChanged, 0u);
  EXPECT_TRUE(CountPaddingValues(ctx));
  EXPECT_EQ(ctx->setup.PadColours[0], (4 + 11 + 1) / 2);  // pixels 4..11 of the first line, rounded

  // The same parameters again: nothing is read.
  EXPECT_TRUE(ReadBackground(ctx));
  EXPECT_EQ(BackgroundReads(), 1u);

  // A changed gamma table, a changed pixel count, a changed key: read again.
  ctx->setup.GammaChanged = 1;
  io.Expect(Lines(32, 100));
  EXPECT_TRUE(ReadBackground(ctx));
  EXPECT_EQ(BackgroundReads(), 2u);
  EXPECT_EQ(ctx->setup.GammaChanged, 0u);
  EXPECT_EQ(Cached(0)[0], 100);

  Job(2, 8, 24, 1, 2);
  io.Expect(Lines(48, 0));
  EXPECT_TRUE(ReadBackground(ctx));
  EXPECT_EQ(BackgroundReads(), 3u);
  EXPECT_EQ(ctx->setup.background.bytesPerSide, 48);

  Job(2, 8, 24, 1, 3);
  io.Expect(Lines(72, 0));
  EXPECT_TRUE(ReadBackground(ctx));
  EXPECT_EQ(BackgroundReads(), 4u);

  // Emptying the cache (the context being freed) makes the next job read again.
  ResetBackgroundCache(ctx);
  EXPECT_EQ(ctx->setup.background.key[0], -1);
  io.Expect(Lines(72, 0));
  EXPECT_TRUE(ReadBackground(ctx));
  EXPECT_EQ(BackgroundReads(), 5u);
}

TEST_F(BackgroundStepTest, FailedReadLeavesZeroLinesAndIsRetried) {
  Job(4, 24, 8, 1, 1);
  ctx->setup.GammaChanged = 0;
  io.ExpectCheck(Sense(3, 0x8001));
  EXPECT_TRUE(ReadBackground(ctx));
  EXPECT_EQ(ctx->setup.background.failed, 1u);
  EXPECT_EQ(Cached(0), std::vector<uint8_t>(24, 0));
  EXPECT_TRUE(CountPaddingValues(ctx));
  EXPECT_EQ(std::vector<uint8_t>(ctx->setup.PadColours, ctx->setup.PadColours + 3), (std::vector<uint8_t>{0, 0, 0}));

  io.Expect(Lines(24, 0));
  EXPECT_TRUE(ReadBackground(ctx));
  EXPECT_EQ(BackgroundReads(), 2u);
  EXPECT_EQ(ctx->setup.background.failed, 0u);
}

// Colour duplex read at twice the page's width: each side is scaled 16 -> 8 pixels and unpacked
// into red, green and blue planes by the step's own chains.
TEST_F(BackgroundStepTest, DuplexColourGoesThroughTheBackgroundChains) {
  Job(4, 24, 8, 4, 1, 16);
  ASSERT_EQ(scanner.GetDuplexTransferMode(), 0u);
  io.Expect(Lines(48, 0));    // front: pixel p is (3p, 3p + 1, 3p + 2)
  io.Expect(Lines(48, 100));  // rear
  EXPECT_TRUE(ReadBackground(ctx));
  auto reads = With(kRead, 0x9B);
  ASSERT_EQ(reads.size(), 2u);
  EXPECT_EQ(reads[0].readLength, 48u);
  EXPECT_EQ(ctx->setup.background.bytesPerSide, 24);
  EXPECT_EQ(ctx->setup.background.rearOffset, 24u);
  std::vector<uint8_t> front;
  for (uint32_t c = 0; c < 3; ++c) {
    for (uint32_t i = 0; i < 8; ++i) front.push_back(static_cast<uint8_t>(3 * (2 * i) + c));  // pixel 2i
  }
  EXPECT_EQ(Cached(0), front);
  std::vector<uint8_t> rear = front;
  for (uint8_t& b : rear) b = static_cast<uint8_t>(b + 100);
  EXPECT_EQ(Cached(1), rear);

  EXPECT_TRUE(CountPaddingValues(ctx));
  // Pixels 2..5 of each plane: 6i + c for i = 2..5.
  const std::vector<uint8_t> pads(ctx->setup.PadColours, ctx->setup.PadColours + 6);
  EXPECT_EQ(pads, (std::vector<uint8_t>{21, 22, 23, 121, 122, 123}));
}

TEST_F(BackgroundStepTest, OneReadForBothSidesByTransferMode) {
  struct Case {
    uint32_t mode;
    uint32_t interleaveLines;
  };
  // Two lines of 8 gray pixels a side. Mode 1 with an interleave of one line: F0 R0 F1 R1.
  for (const Case c : {Case{1, 1}, Case{1, 0}, Case{2, 0}, Case{3, 0}, Case{5, 0}}) {
    io.log.clear();
    scanner.SetDuplexTransferMode(c.mode);
    scanner.interleaveLines = c.interleaveLines;
    ResetBackgroundCache(ctx);
    Job(2, 8, 8, 4, 2);
    io.Expect(Lines(32, 0));
    EXPECT_TRUE(ReadBackground(ctx));
    auto reads = With(kRead, 0x9B);
    ASSERT_EQ(reads.size(), 1u) << c.mode;
    EXPECT_EQ(reads[0].readLength, 32u);
    std::vector<uint8_t> front(16), rear(16);
    if (c.interleaveLines == 1) {
      for (uint32_t i = 0; i < 8; ++i) {
        front[i] = static_cast<uint8_t>(i);
        rear[i] = static_cast<uint8_t>(8 + i);
        front[8 + i] = static_cast<uint8_t>(16 + i);
        rear[8 + i] = static_cast<uint8_t>(24 + i);
      }
    } else {
      std::iota(front.begin(), front.end(), 0);
      std::iota(rear.begin(), rear.end(), 16);
    }
    EXPECT_EQ(Cached(0), front) << c.mode;
    EXPECT_EQ(Cached(1), rear) << c.mode;
  }
}

// Rear only on a device that reads both sides: the rear lines are the page's, and the rear pad
// colour is the front one.
TEST_F(BackgroundStepTest, RearOnlyTakesTheRearLines) {
  Job(2, 8, 8, 5, 1);
  ScanParameter w = scanner.GetWorkingParameter();
  w.wScanMethod = 4;
  scanner.SetWorking(w);
  io.Expect(Lines(8, 0));
  io.Expect(Lines(8, 50));
  EXPECT_TRUE(ReadBackground(ctx));
  EXPECT_EQ(BackgroundReads(), 2u);
  EXPECT_EQ(ctx->setup.background.rearOffset, 0u);
  EXPECT_EQ(Cached(0)[0], 50);
  ctx->setup.PadColours[3] = 0;
  EXPECT_TRUE(CountPaddingValues(ctx));
  EXPECT_EQ(ctx->setup.PadColours[0], (52 + 55 + 1) / 2);  // rounded
  EXPECT_EQ(ctx->setup.PadColours[3], ctx->setup.PadColours[0]);
}

TEST_F(BackgroundStepTest, NothingIsReadForBinaryModesOrWithoutLines) {
  for (uint32_t mode : {0u, 1u, 3u, 5u}) {
    Job(mode, 1, 64, 1, 2);
    EXPECT_TRUE(ReadBackground(ctx));
  }
  Job(2, 8, 64, 1, 0);
  EXPECT_TRUE(ReadBackground(ctx));
  EXPECT_TRUE(io.log.empty());
  EXPECT_EQ(ctx->setup.GammaChanged, 0u);
}

// Lines cached for other parameters are not used for a job that reads none: its pad colour comes
// from the gamma tables, and the old lines are never read past their end for a wider page.
TEST_F(BackgroundStepTest, StaleLinesAreDropped) {
  Job(4, 24, 8, 1, 1);
  io.Expect(Lines(24, 0));
  EXPECT_TRUE(ReadBackground(ctx));
  ASSERT_NE(ctx->setup.background.lines, nullptr);
  Job(4, 24, 4000, 1, 0);
  EXPECT_TRUE(ReadBackground(ctx));
  EXPECT_EQ(ctx->setup.background.lines, nullptr);
  EXPECT_TRUE(CountPaddingValues(ctx));
  EXPECT_EQ(std::vector<uint8_t>(ctx->setup.PadColours, ctx->setup.PadColours + 3), (std::vector<uint8_t>{220, 220, 220}));
}

// Sizes from hostile parameters or a hostile inquiry: nothing is read or allocated past the bound,
// the job goes on.
TEST_F(BackgroundStepTest, HostileSizesAreBounded) {
  Job(4, 24, 0x10000000, 1, 100);  // the cache would be terabytes
  EXPECT_TRUE(ReadBackground(ctx));
  EXPECT_EQ(ctx->setup.background.lines, nullptr);
  EXPECT_TRUE(io.log.empty());
  EXPECT_TRUE(CountPaddingValues(ctx));

  // The device's width from the inquiry: 0xFFFFFF pixels at 300 dpi, scaled to 65535 dpi.
  InquiryBlock inquiry;
  inquiry.Set16(16, 1).Set24(24, 0xFFFFFF).Set8(71, 0);
  ASSERT_TRUE(scanner.LoadInquiry(inquiry));
  scanner.SetCapabilities({});
  Job(2, 8, 16, 1, 100);
  ScanParameter w = scanner.GetWorkingParameter();
  w.wXRes = 65535;
  scanner.SetWorking(w);
  scanner.BuildBackgroundProcessList(ctx);
  EXPECT_TRUE(ReadBackground(ctx));
  EXPECT_EQ(ctx->setup.background.failed, 1u);
  EXPECT_TRUE(io.log.empty());
  EXPECT_EQ(Cached(0), std::vector<uint8_t>(1600, 0));

  // No width at all (a base resolution of 0): nothing to read, zero lines.
  inquiry.Set16(16, 0);
  ASSERT_TRUE(scanner.LoadInquiry(inquiry));
  Job(2, 8, 16, 1, 2);
  EXPECT_TRUE(ReadBackground(ctx));
  EXPECT_EQ(ctx->setup.background.failed, 1u);
  EXPECT_TRUE(io.log.empty());
}

TEST_F(BackgroundStepTest, FailedChainBuildCountsAsAFailedRead) {
  // A 16-bit gray scale has no nearest-scale stage: the chain cannot be built.
  Job(2, 16, 8, 1, 1, 16);
  EXPECT_TRUE(ReadBackground(ctx));
  EXPECT_EQ(ctx->setup.background.failed, 1u);
  EXPECT_EQ(BackgroundReads(), 0u);
  EXPECT_EQ(Cached(0), std::vector<uint8_t>(16, 0));
}

TEST_F(BackgroundStepTest, MemoryFailureLeavesNoLines) {
  Job(4, 24, 8, 4, 1);
  for (uint32_t ok = 0; ok < 3; ++ok) {
    io.log.clear();
    io.script.clear();
    ResetBackgroundCache(ctx);
    io.Expect(Lines(24, 0));
    io.Expect(Lines(24, 0));
    FailAllocationsAfter(ok, 1000);
    EXPECT_TRUE(ReadBackground(ctx)) << ok;
    FailAllocationsClear();
    EXPECT_EQ(ctx->setup.background.lines, nullptr) << ok;
    EXPECT_EQ(ctx->setup.background.bytesPerSide, 0) << ok;
    EXPECT_TRUE(CountPaddingValues(ctx));
    EXPECT_EQ(ctx->setup.PadColours[0], 220);  // from the gamma tables
  }
}

TEST_F(BackgroundStepTest, DumpsAboveLevelTwo) {
  StartLog(3);
  Job(2, 8, 8, 4, 1, 16);
  scanner.SetDuplexTransferMode(1);
  scanner.interleaveLines = 1;
  io.Expect(Lines(32, 0));
  EXPECT_TRUE(ReadBackground(ctx));
  EXPECT_EQ(Dump("ReadBackground_Front.raw").size(), 32u);
  EXPECT_EQ(Dump("ReadBackground.txt"), "16 x 1");
  EXPECT_EQ(Dump("ReadBackgroundDe_Front.raw").size(), 16u);
  EXPECT_EQ(Dump("ReadBackgroundDe_Rear.raw").size(), 16u);
  EXPECT_EQ(Dump("ReadBackgroundOut_Front.raw").size(), 8u);
  EXPECT_EQ(Dump("ReadBackgroundOut_Rear.raw").size(), 8u);
  EXPECT_EQ(Dump("ReadBackgroundOut.txt"), "8 x 1");
}

TEST_F(BackgroundStepTest, ScanBackgroundDoesNothing) {
  EXPECT_TRUE(ScanBackground(ctx));
  EXPECT_TRUE(io.log.empty());
}

}  // namespace
