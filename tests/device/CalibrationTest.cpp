#include "device/Calibration.h"

#include <gtest/gtest.h>

#include <vector>

#include "DeviceStepFixture.h"
#include "device/CapabilitySet.h"

using namespace qx;
using namespace qxtest;

namespace {

TEST(TrimmedMeanTest, TrimsAThirdAndKeepsTheLastSample) {
  struct Case {
    std::vector<uint16_t> samples;
    uint32_t count;
    uint16_t mean;
  };
  const Case cases[] = {
      {{10, 200, 20, 30, 40, 50, 0}, 7, 28},  // 10 and 200 trimmed, the last 0 stays in
      {{500}, 1, 500},
      {{1, 3}, 2, 2},
      {{9, 1, 5, 7}, 4, 4},                   // t = 1: the largest of the first three (9) goes
      {{7, 7, 7}, 0, 0},                      // no samples: no division
      {std::vector<uint16_t>(256, 1000), 256, 0},  // the count is taken modulo 256
      {std::vector<uint16_t>(255, 65535), 255, 65535},  // the sum stays inside 32 bits
  };
  for (const Case& c : cases) {
    std::vector<uint16_t> s = c.samples;
    EXPECT_EQ(TrimmedMean(s.data(), c.count), c.mean) << "count " << c.count;
  }
}

TEST(CalibrationGainTest, LiftsTheMeanToTheTargetWithinLimits) {
  EXPECT_EQ(CalibrationGain(200, 200 * 256), kUnityGain);  // already at the target
  EXPECT_EQ(CalibrationGain(200, 65535), kUnityGain);      // above it: never below unity
  EXPECT_EQ(CalibrationGain(200, 100 * 256), 0x8000);
  EXPECT_EQ(CalibrationGain(255, 1), 0xFFFF);              // limited, no 32-bit overflow
  EXPECT_EQ(CalibrationGain(255, 0), 0xFFFF);              // a mean of 0 counts as 1
  EXPECT_EQ(CalibrationGain(0, 100), kUnityGain);
}

// A 36-byte information block as the device answers it (ControlID first).
std::vector<uint8_t> InfoBlock(uint16_t width, uint8_t bytesPerSample, uint8_t lines, uint8_t flags,
                               uint16_t red = 0xC8, uint16_t green = 0xC8, uint16_t blue = 0xC8,
                               uint8_t state = 0) {
  std::vector<uint8_t> b(kCalibrationInfoLength, 0);
  PutBE16(&b[0], 0x1234);
  PutBE16(&b[4], width);
  b[6] = bytesPerSample;
  b[7] = lines;
  b[8] = state;
  b[9] = flags;
  PutBE16(&b[13], red);
  PutBE16(&b[15], green);
  PutBE16(&b[17], blue);
  return b;
}

TEST(CalibrationInfoTest, TargetsAreMaskedToEightBits) {
  std::vector<uint8_t> b = InfoBlock(300, 2, 9, 0x09, 0x12C8, 0x0040, 0xFF01);
  CalibrationInfo info = ParseCalibrationInfo(b.data());
  EXPECT_EQ(info.width, 300u);
  EXPECT_EQ(info.bytesPerSample, 2u);
  EXPECT_EQ(info.lines, 9u);
  EXPECT_EQ(info.flags, 0x09);
  EXPECT_EQ(info.target[0], 0xC8);
  EXPECT_EQ(info.target[1], 0x40);
  EXPECT_EQ(info.target[2], 0x01);
}

TEST(CalibrationInfoTest, UnusableLayoutsAreRefused) {
  struct Case {
    uint32_t width, bytes, lines;
    bool colour, ok;
  };
  const Case cases[] = {
      {0, 1, 9, false, false},  {10, 1, 0, false, false}, {10, 0, 9, false, false},
      {10, 3, 9, false, false}, {10, 1, 10, true, true},  {10, 1, 2, true, false},
      {10, 1, 10, false, true}, {10, 2, 9, true, true},
  };
  for (const Case& c : cases) {
    CalibrationInfo info{};
    info.width = c.width;
    info.bytesPerSample = c.bytes;
    info.lines = c.lines;
    CalibrationLayout layout;
    EXPECT_EQ(PlanCalibration(info, c.colour, &layout), c.ok) << c.width << " " << c.bytes << " " << c.lines;
  }
  CalibrationInfo info{};
  info.width = 10;
  info.bytesPerSample = 2;
  info.lines = 9;
  CalibrationLayout layout;
  ASSERT_TRUE(PlanCalibration(info, true, &layout));
  EXPECT_EQ(layout.samplesPerLine, 30u);
  EXPECT_EQ(layout.linesPerColour, 3u);
  EXPECT_EQ(layout.dataLength, 180u);

  // Ten colour lines: three of each colour are used, the tenth is read and left; the means of
  // the used lines stay inside the data read.
  info.bytesPerSample = 1;
  info.lines = 10;
  ASSERT_TRUE(PlanCalibration(info, true, &layout));
  EXPECT_EQ(layout.linesPerColour, 3u);
  EXPECT_EQ(layout.dataLength, 100u);
  std::vector<uint8_t> data(layout.dataLength);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i < 90 ? 0x80 : 0xFF);
  std::vector<uint16_t> column(layout.linesPerColour), means(layout.samplesPerLine);
  CalibrationColumnMeans(data.data(), layout, 1, column.data(), means.data());
  for (uint16_t m : means) EXPECT_EQ(m, 0x8000);
}

TEST(CalibrationInfoTest, ColourDecision) {
  struct Case {
    uint32_t mode;
    uint8_t filter;
    bool cap25, cap26;
    uint8_t flags;
    bool colour;
  };
  const Case cases[] = {
      {4, 2, false, false, 0, true},     {2, 0, false, false, 0x08, false},
      {2, 0, false, true, 0, true},      {2, 1, false, true, 0x08, false},
      {2, 0, true, false, 0x08, true},   {2, 0, true, false, 0, false},
      {2, 1, true, false, 0x08, false},  {0x1000004, 0, false, false, 0x08, false},
  };
  for (const Case& c : cases) {
    ScanParameter p{};
    p.dwScanMode = c.mode;
    p.byColorFilter = c.filter;
    EXPECT_EQ(CalibrationIsColour(p, c.cap25, c.cap26, c.flags), c.colour) << std::hex << c.mode;
  }
}

class DoCalibrationTest : public DeviceStepTest {
 protected:
  void Colour() {
    ScanParameter p{};
    p.dwScanMode = 4;
    p.byBitsPerPixel = 24;
    SetParameters(p);
  }
  void Gray(uint8_t filter) {
    ScanParameter p{};
    p.dwScanMode = 2;
    p.byBitsPerPixel = 8;
    p.byColorFilter = filter;
    SetParameters(p);
  }
  // Raw data as the device answers it: ControlID, three more lead bytes, then the samples.
  static std::vector<uint8_t> Raw(const std::vector<uint8_t>& samples) {
    std::vector<uint8_t> b(kCalibrationDataLead, 0);
    PutBE16(&b[0], 0x1234);
    b.insert(b.end(), samples.begin(), samples.end());
    return b;
  }
  static std::vector<uint16_t> Gains(const Exchange& e) {
    std::vector<uint16_t> g;
    for (size_t i = kShadingBlockHead; i + 1 < e.out.size(); i += 2) g.push_back(e.out[i] | (e.out[i + 1] << 8));
    return g;
  }
};

TEST_F(DoCalibrationTest, NoCalibrationNeeded) {
  Colour();
  io.Expect(Data(InfoBlock(4, 1, 3, 0, 0xC8, 0xC8, 0xC8, kCalibrationNotNeeded)));
  EXPECT_TRUE(DoCalibration(ctx));
  ASSERT_EQ(io.log.size(), 1u);
  EXPECT_EQ(GetBE16(io.log[0].cdb.bytes + 3), 0x60);
  EXPECT_EQ(io.log[0].readLength, kCalibrationInfoLength);
}

// Colour data, three planes: the data come with code 0x62; each colour's samples of a column
// make that column's mean; the red, green and blue planes go out in that order.
TEST_F(DoCalibrationTest, ColourPlanesGoOutRedGreenBlue) {
  Colour();
  const uint16_t width = 2;
  // Targets: red 0x80, green 0x40, blue 0x20. One line per colour: every sample is its mean.
  io.Expect(Data(InfoBlock(width, 1, 3, kCalibrationFlagPlanes, 0x80, 0x40, 0x20)));
  // Line = R0 G0 B0 R1 G1 B1 (8-bit, used as value x 256).
  io.Expect(Data(Raw({0x40, 0x40, 0x40, 0x80, 0x10, 0x00})));
  ASSERT_TRUE(DoCalibration(ctx));

  auto reads = With(kRead, 0x62);
  ASSERT_EQ(reads.size(), 1u);
  EXPECT_EQ(reads[0].readLength, 2u * 3 + kCalibrationDataLead);
  auto sends = With(kSend, 0x82);
  ASSERT_EQ(sends.size(), 3u);
  for (const Exchange& e : sends) {
    ASSERT_EQ(e.out.size(), kShadingBlockHead + 2u * width);
    EXPECT_EQ(GetBE16(e.out.data()), io.Id());  // the command layer's ControlID
    EXPECT_EQ(e.out[6], 0);                      // high byte of an 11-byte block
    for (int i = 2; i < 6; ++i) EXPECT_EQ(e.out[i], 0);
  }
  EXPECT_EQ(Gains(sends[0]), (std::vector<uint16_t>{0x8000, 0x4000}));  // red 0x80 over 0x40, 0x80
  EXPECT_EQ(Gains(sends[1]), (std::vector<uint16_t>{0x4000, 0xFFFF}));  // green 0x40 over 0x40, 0x10
  EXPECT_EQ(Gains(sends[2]), (std::vector<uint16_t>{0x4000, 0xFFFF}));  // blue 0x20 over 0x40, 0 (as 1)
}

TEST_F(DoCalibrationTest, ColourWithoutPlaneFlagSendsTheRedPlaneOnly) {
  Colour();
  io.Expect(Data(InfoBlock(2, 1, 3, 0, 0x80, 0x40, 0x20)));
  io.Expect(Data(Raw({0x40, 0x40, 0x40, 0x20, 0x10, 0x00})));
  ASSERT_TRUE(DoCalibration(ctx));
  auto sends = With(kSend, 0x82);
  ASSERT_EQ(sends.size(), 1u);
  EXPECT_EQ(Gains(sends[0]), (std::vector<uint16_t>{0x8000, 0xFFFF}));
}

TEST_F(DoCalibrationTest, RedTargetZeroSendsUnityGains) {
  Colour();
  io.Expect(Data(InfoBlock(2, 1, 3, kCalibrationFlagPlanes, 0x00, 0x40, 0x20)));
  io.Expect(Data(Raw({0x01, 0x01, 0x01, 0x01, 0x01, 0x01})));
  ASSERT_TRUE(DoCalibration(ctx));
  auto sends = With(kSend, 0x82);
  ASSERT_EQ(sends.size(), 3u);
  for (const Exchange& e : sends) EXPECT_EQ(Gains(e), (std::vector<uint16_t>{0x4000, 0x4000}));
}

// Mono 16-bit data: code 0x61, samples low byte first, the filter's target, trimmed column means.
TEST_F(DoCalibrationTest, SixteenBitSamplesAreLittleEndian) {
  Gray(3);  // blue target
  io.Expect(Data(InfoBlock(2, 2, 4, kCalibrationFlagPlanes, 0x10, 0x10, 0x80)));
  // Four lines of two samples. Column 0: 0x2000 in every line. Column 1: 0x4000, 0x4000, 0x4000
  // and 0xFF00; t = 1 drops the largest of the first three only, so 0xFF00 stays in the mean.
  io.Expect(Data(Raw({0x00, 0x20, 0x00, 0x40,  //
                      0x00, 0x20, 0x00, 0x40,  //
                      0x00, 0x20, 0x00, 0x40,  //
                      0x00, 0x20, 0x00, 0xFF})));
  ASSERT_TRUE(DoCalibration(ctx));
  EXPECT_EQ(With(kRead, 0x61).size(), 1u);
  EXPECT_EQ(With(kRead, 0x61)[0].readLength, 2u * 2 * 4 + kCalibrationDataLead);
  auto sends = With(kSend, 0x82);
  ASSERT_EQ(sends.size(), 1u);  // not colour: one block whatever the flags say
  const uint32_t mean1 = (0x4000 + 0x4000 + 0xFF00) / 3;
  // Column 0 would need a gain of 4.0: limited to 0xFFFF.
  EXPECT_EQ(Gains(sends[0]), (std::vector<uint16_t>{0xFFFF, static_cast<uint16_t>(0x4000u * 0x8000 / mean1)}));
}

TEST_F(DoCalibrationTest, GrayFilterChoosesTheTarget) {
  struct Case {
    uint8_t filter;
    uint16_t gain;
  };
  // Targets red 0x80, green 0x40, blue 0x20 over a mean of 0x20 x 256.
  const Case cases[] = {{0, 0x8000}, {1, 0xFFFF}, {2, 0x8000}, {3, 0x4000}, {7, 0x8000}};
  for (const Case& c : cases) {
    io.log.clear();
    Gray(c.filter);
    io.Expect(Data(InfoBlock(1, 1, 1, 0, 0x80, 0x40, 0x20)));
    io.Expect(Data(Raw({0x20})));
    ASSERT_TRUE(DoCalibration(ctx));
    auto sends = With(kSend, 0x82);
    ASSERT_EQ(sends.size(), 1u);
    EXPECT_EQ(Gains(sends[0]), std::vector<uint16_t>{c.gain}) << int(c.filter);
  }
}

// Hostile information: nothing is read past it, nothing is sent, the step fails with -2999.
TEST_F(DoCalibrationTest, UnusableInformationFailsWithoutReadingData) {
  const std::vector<uint8_t> blocks[] = {
      InfoBlock(0, 1, 3, 0), InfoBlock(8, 1, 0, 0), InfoBlock(8, 3, 3, 0), InfoBlock(8, 1, 2, 0),
  };
  Colour();
  for (const auto& b : blocks) {
    io.log.clear();
    io.SetLastStatus(0);
    io.Expect(Data(b));
    EXPECT_FALSE(DoCalibration(ctx));
    EXPECT_EQ(io.GetLastStatus(), QX_UNKNOWN_ERROR);
    EXPECT_EQ(io.log.size(), 1u);
  }
}

TEST_F(DoCalibrationTest, FailedCommandsFailTheStep) {
  Colour();
  io.ExpectCheck(Sense(3, 0x8003));  // the information read
  EXPECT_FALSE(DoCalibration(ctx));
  EXPECT_EQ(io.GetLastStatus(), QX_NO_PAPER_IN_ADF);

  io.log.clear();
  io.Expect(Data(InfoBlock(1, 1, 3, kCalibrationFlagPlanes)));
  io.Expect(Data(Raw({1, 2, 3})));
  io.Expect(Good());
  io.ExpectCheck(Sense(5, 0x2600));  // the green plane is refused
  EXPECT_FALSE(DoCalibration(ctx));
  EXPECT_EQ(io.GetLastStatus(), QX_PARAMETER_CHECK_ERROR);
  EXPECT_EQ(With(kSend, 0x82).size(), 2u);  // no blue plane after the failure
}

TEST_F(DoCalibrationTest, MemoryFailureIsReportedInTheContextAndTheIoObject) {
  Colour();
  for (uint32_t ok = 0; ok < 5; ++ok) {
    io.log.clear();
    ctx->status.LastError = 0;
    io.SetLastStatus(0);
    io.Expect(Data(InfoBlock(4, 1, 3, 0)));
    FailAllocationsAfter(ok);
    EXPECT_FALSE(DoCalibration(ctx)) << ok;
    FailAllocationsClear();
    EXPECT_EQ(ctx->status.LastError, QX_ALLOCATE_MEMORY_FAILED);
    // The job reports the I/O object's status; it must not read as success.
    EXPECT_EQ(io.GetLastStatus(), QX_ALLOCATE_MEMORY_FAILED);
    EXPECT_EQ(io.log.size(), 1u);
  }
}

TEST_F(DoCalibrationTest, DumpsByDebugLevel) {
  StartLog(2);
  Colour();
  io.Expect(Data(InfoBlock(2, 1, 3, kCalibrationFlagPlanes, 0x80, 0x40, 0x20)));
  io.Expect(Data(Raw({0x40, 0x40, 0x40, 0x80, 0x10, 0x00})));
  ASSERT_TRUE(DoCalibration(ctx));
  EXPECT_EQ(Dump("CaliRaw.txt"), "CaliRaw\nbyte per pixel = 1\nWidth = 2\nLength = 3\n");
  EXPECT_EQ(Dump("Cali.Raw"), std::string("\x40\x40\x40\x80\x10\x00", 6));
  const std::string h = Dump("CaliH.Raw");
  ASSERT_EQ(h.size(), kCalibrationDumpHeader + 6);
  EXPECT_EQ(h.substr(0, 4), "CALI");
  EXPECT_EQ(h[4], 3);    // channels
  EXPECT_EQ(h[6], 8);    // bits
  EXPECT_EQ(h[8], 1);    // lines per channel
  EXPECT_EQ(h[10], 2);   // width
  EXPECT_EQ(h[12], 6);   // width x channels
  EXPECT_EQ(h[16], 6);   // bytes following
  EXPECT_EQ(h[20], kCalibrationFlagPlanes);
  EXPECT_EQ(Dump("CaliR.Raw"), std::string("\x00\x80\x00\x40", 4));
  EXPECT_EQ(Dump("CaliG.Raw").size(), 4u);
  EXPECT_EQ(Dump("CaliB.Raw").size(), 4u);
  const std::string f = Dump("CaliF.Raw");
  ASSERT_EQ(f.size(), kCalibrationDumpHeader + 12);
  EXPECT_EQ(f[6], 16);
  EXPECT_EQ(f[4], 3);
  EXPECT_EQ(f[16], 12);
  EXPECT_EQ(f.substr(kCalibrationDumpHeader, 4), Dump("CaliR.Raw"));
}

TEST_F(DoCalibrationTest, LevelOneDumpsOnlyTheGainsAndTriplesMonoGains) {
  StartLog(1);
  Gray(0);
  io.Expect(Data(InfoBlock(2, 1, 1, 0, 0x80, 0x40, 0x20)));
  io.Expect(Data(Raw({0x20, 0x40})));
  ASSERT_TRUE(DoCalibration(ctx));
  EXPECT_FALSE(DumpExists("CaliRaw.txt"));
  EXPECT_FALSE(DumpExists("Cali.Raw"));
  EXPECT_FALSE(DumpExists("CaliG.Raw"));
  EXPECT_EQ(Dump("CaliR.Raw"), std::string("\x00\x80\x00\x40", 4));
  const std::string f = Dump("CaliF.Raw");
  ASSERT_EQ(f.size(), kCalibrationDumpHeader + 12);
  EXPECT_EQ(f.substr(kCalibrationDumpHeader), std::string("\x00\x80\x00\x40\x00\x80\x00\x40\x00\x80\x00\x40", 12));
}

}  // namespace
