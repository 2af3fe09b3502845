// The driver's device steps against the virtual scanner: calibration, colour matrix, gamma and
// background lines, end to end over the virtual bus, hostile answers included.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "SimIo.h"
#include "pipeline/Background.h"
#include "device/Calibration.h"
#include "device/CapabilitySet.h"
#include "device/ColorMatrixGamma.h"
#include "core/DeviceContext.h"
#include "platform/Alloc.h"
#include "sim/DeviceSteps.h"
#include "sim/VirtualScanner.h"
#include "support/TestScanner.h"

using namespace qx;
using namespace qxtest;

namespace {

// Runs the driver's device steps against a virtual scanner and compares what arrived there with
// values worked out from the profile and the gamma store. A test edits `profile` first, then calls
// `Start`, which plugs in the device and builds the context, then `Parameters`, which needs that
// context, and then the step itself. Results are read from `device->State()` and the command
// counts, so they show what crossed the virtual bus as well as what the step returned. Faults
// injected into the device stand for refused or short answers.
class DeviceStepsSimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SelectUsbBus(UsbBus::Virtual);
    profile = DefaultScannerProfile();
  }
  // Plugs in a scanner with the test's profile and builds the context over it.
  void Start() {
    device = VirtualScanner::Create(profile);
    ASSERT_EQ(device->Attach(), kUsbOk);
    io = std::make_unique<SimIo>(device->Path());
    ASSERT_TRUE(io->Opened());
    // The context is built by placement new in zeroed memory from the driver's allocator.
    // `TearDown` therefore has to run the destructor by hand and release the block with `QxFree`;
    // a plain `delete` would not match.
    ctx = static_cast<DeviceContext*>(QxAllocZero(sizeof(DeviceContext)));
    new (ctx) DeviceContext();
    ASSERT_TRUE(InitDeviceContext(ctx));
    ctx->io = io.get();
    ctx->scanner = &scanner;
    ASSERT_TRUE(scanner.SetInquiryData(profile.inquiry.data(), static_cast<uint32_t>(profile.inquiry.size())));
    SetGamma(1024);
  }
  void TearDown() override {
    // `ctx` is still null when `Start` was not called or stopped at an early assertion. `io` and
    // `scanner` belong to the fixture, so the context's pointers to them are cleared before it is
    // freed.
    if (ctx != nullptr) {
      ctx->io = nullptr;
      ctx->scanner = nullptr;
      FreeDeviceContext(ctx);
      ctx->~DeviceContext();
      QxFree(ctx);
    }
    io.reset();
    VirtualUsbDetachAll();
    SelectUsbBus(UsbBus::System);
  }
  void SetGamma(uint16_t headSize) {
    QxFree(ctx->setup.GammaStore);
    ctx->setup.GammaHeadSize = headSize;
    ctx->setup.GammaStore = static_cast<uint8_t*>(QxAlloc(2u * headSize));
    // The term `i * 3` repeats every 256 bytes once cut to a byte, and `i / 256` shifts each
    // following block by one. Neighbouring 256-byte blocks thus differ, and a table sent from the
    // wrong offset shows up.
    for (uint32_t i = 0; i < 2u * headSize; ++i) ctx->setup.GammaStore[i] = static_cast<uint8_t>(i * 3 + i / 256);
  }
  void Parameters(uint32_t mode, uint8_t bits, uint32_t pixels = 64, uint16_t method = 1, uint8_t lines = 2) {
    ScanParameter p{};
    p.dwScanMode = mode;
    p.byBitsPerPixel = bits;
    p.dwPixelNum = pixels;
    // For example, 64 pixels of 24 bits give 192 bytes a line. The division drops any part of a
    // byte.
    p.dwBytesPerLine = pixels * bits / 8;
    p.wXRes = 300;
    p.wYRes = 300;
    p.wScanMethod = method;
    p.byBackgroundLines = lines;
    scanner.SetScanParameter(p);
    scanner.PrepareImageProcess(ctx);
  }
  // The gain scales a sample up to 0xC800, with 0x4000 as a factor of one. A sample of 0x6400
  // gives 0x8000; one above 0xC800 is held at 0x4000, and 0x3200 would give 0x10000 and is held at
  // 0xFFFF. The product fits in 32 bits, and the sample must not be zero.
  uint16_t ExpectedGain(uint16_t sample) const {
    uint32_t g = 0x4000u * (0xC8u * 256) / sample;
    return static_cast<uint16_t>(g < 0x4000 ? 0x4000 : (g > 0xFFFF ? 0xFFFF : g));
  }

  ScannerProfile profile;
  std::shared_ptr<VirtualScanner> device;
  std::unique_ptr<SimIo> io;
  TestScanner scanner{kCapBackgroundWidthIsPixelNum};
  DeviceContext* ctx = nullptr;
};

class ColourCalibrationSendsThreePlanes : public DeviceStepsSimTest, public ::testing::WithParamInterface<uint8_t> {};

TEST_P(ColourCalibrationSendsThreePlanes, Case) {
  const uint8_t bytes = GetParam();
  profile.calibrationBytesPerSample = bytes;
  Start();
  Parameters(4, 24);
  ASSERT_TRUE(DoCalibration(ctx)) << io->GetLastStatus();
  EXPECT_EQ(device->CountCommands(0xA8, 0x62), 1u);
  const SimState state = device->State();
  ASSERT_EQ(state.shadingBlocks.size(), 3u);
  for (uint32_t c = 0; c < 3; ++c) {
    // One-byte levels are moved to the high byte so that both sample sizes use the same 16-bit
    // gain formula: level 0x64 becomes 0x6400.
    const uint16_t sample = bytes == 2 ? SimCalibrationSample(profile, c)
                                       : static_cast<uint16_t>(profile.calibrationLevels[c] << 8);
    EXPECT_EQ(state.shadingBlocks[c], std::vector<uint16_t>(profile.calibrationWidth, ExpectedGain(sample)))
        << "plane " << c << ", bytes " << int(bytes);
  }
}
INSTANTIATE_TEST_SUITE_P(DeviceStepsSimTest, ColourCalibrationSendsThreePlanes, ::testing::Values(1, 2));

TEST_F(DeviceStepsSimTest, GrayCalibrationSendsOneBlock) {
  Start();
  Parameters(2, 8);
  ASSERT_TRUE(DoCalibration(ctx));
  EXPECT_EQ(device->CountCommands(0xA8, 0x61), 1u);
  const SimState state = device->State();
  ASSERT_EQ(state.shadingBlocks.size(), 1u);
  ASSERT_EQ(state.shadingBlocks[0].size(), profile.calibrationWidth);
  // In gray the levels alternate along the single block, so its first three entries take levels 0,
  // 1 and 2; in colour each plane has one level throughout.
  for (uint32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(state.shadingBlocks[0][i], ExpectedGain(static_cast<uint16_t>(profile.calibrationLevels[i] << 8)));
  }
}

// Hostile calibration information: the step fails with a code, reads nothing past the
// information and sends nothing; a large but valid block is handled in bounds.
struct HostileCalibrationCase {
  uint16_t width;
  uint8_t bytes, lines;
  bool ok;
};
// The lines are shared among three colours, so two lines leave none for each and must fail. The
// widest valid case needs 65535 * 2 * 3 = 393210 bytes, well past a 16-bit size.
const HostileCalibrationCase kHostileCalibrationCases[] = {
    {0, 1, 6, false}, {48, 1, 0, false}, {48, 1, 2, false}, {48, 3, 6, false}, {48, 0, 6, false},
    {0xFFFF, 2, 3, true},
    // Ten colour lines: three of each colour calibrate, the tenth is left.
    {48, 1, 10, true},
};

class HostileCalibrationInformation : public DeviceStepsSimTest, public ::testing::WithParamInterface<HostileCalibrationCase> {};

TEST_P(HostileCalibrationInformation, Case) {
  const HostileCalibrationCase& c = GetParam();
  profile.calibrationWidth = c.width;
  profile.calibrationBytesPerSample = c.bytes;
  profile.calibrationLines = c.lines;
  Start();
  Parameters(4, 24);
  EXPECT_EQ(DoCalibration(ctx), c.ok) << c.width << "/" << int(c.bytes) << "/" << int(c.lines);
  const SimState state = device->State();
  if (c.ok) {
    ASSERT_EQ(state.shadingBlocks.size(), 3u);
    EXPECT_EQ(state.shadingBlocks[2].size(), c.width);
  } else {
    EXPECT_EQ(io->GetLastStatus(), QX_UNKNOWN_ERROR);
    // No data read at all means the information was refused before any calibration data was asked
    // for.
    EXPECT_EQ(state.calibrationReads, 0u);
    EXPECT_TRUE(state.shadingBlocks.empty());
  }
}
INSTANTIATE_TEST_SUITE_P(DeviceStepsSimTest, HostileCalibrationInformation, ::testing::ValuesIn(kHostileCalibrationCases));

TEST_F(DeviceStepsSimTest, CalibrationNotNeededAndShortData) {
  profile.calibrationState = kCalibrationNotNeeded;
  Start();
  Parameters(4, 24);
  EXPECT_TRUE(DoCalibration(ctx));
  EXPECT_EQ(device->State().calibrationReads, 0u);

  // The device delivers fewer data bytes than it announced: a failure, nothing sent.
  profile.calibrationState = 0;
  // The device is already running, so the changed profile has to be handed to it; edits made
  // before `Start` need no such call.
  device->SetProfile(profile);
  device->InjectFault(SimFault::Short(0xA8, SimPhase::DataIn, 100).ForDataType(0x62));
  EXPECT_FALSE(DoCalibration(ctx));
  EXPECT_NE(io->GetLastStatus(), 0);
  EXPECT_TRUE(device->State().shadingBlocks.empty());
}

TEST_F(DeviceStepsSimTest, MatrixAndGammaReachTheScanner) {
  Start();
  Parameters(0x1000004, 24);
  ASSERT_TRUE(SendColorMatrix(ctx));
  SimState state = device->State();
  EXPECT_EQ(state.colourMatrix,
            (std::vector<uint16_t>{0x2468, 0x024B, 0x0072, 0x01F4, 0x11A2, 0x1051, 0x10A8, 0x114B, 0x01F4}));

  Parameters(4, 24);
  ASSERT_TRUE(SendGamma(ctx));
  state = device->State();
  EXPECT_EQ(state.gammaBlocks, 3u);
  for (uint32_t c = 0; c < 3; ++c) {
    // The first 256 bytes of the store are skipped: the three planes start at 256, 512 and 768.
    const uint8_t* table = ctx->setup.GammaStore + (c + 1) * 256;
    EXPECT_EQ(state.gamma[c], std::vector<uint8_t>(table, table + 256)) << c;
  }

  // A plane is a quarter of the head size, so doubling that from 1024 to 2048 gives 512 entries
  // instead of 256.
  SetGamma(2048);
  ASSERT_TRUE(SendGamma(ctx));
  EXPECT_EQ(device->State().gamma[2].size(), 512u);
}

TEST_F(DeviceStepsSimTest, BackgroundIsCachedUntilTheGammaChanges) {
  Start();
  Parameters(4, 24, 64, 4, 2);
  ctx->setup.GammaChanged = 0;
  EXPECT_TRUE(ReadBackground(ctx));
  EXPECT_EQ(device->State().backgroundReads, 2u);  // duplex transfer mode 0: one read per side
  EXPECT_TRUE(CountPaddingValues(ctx));
  // Six values are three colours for each of the two sides; the one-sided test below checks only
  // three.
  EXPECT_EQ(std::vector<uint8_t>(ctx->setup.PadColours, ctx->setup.PadColours + 6), std::vector<uint8_t>(6, profile.backgroundLevel));

  EXPECT_TRUE(ReadBackground(ctx));
  EXPECT_EQ(device->State().backgroundReads, 2u);
  ctx->setup.GammaChanged = 1;  // as a gamma table set between the jobs leaves it
  EXPECT_TRUE(ReadBackground(ctx));
  EXPECT_EQ(device->State().backgroundReads, 4u);
}

// A failed background read does not fail the step: `ReadBackground` still returns true, sets
// `failed`, and the padding colours come out as zero. Such a result is not kept for reuse like a
// good one. Each injected fault is spent on one read, which is why the third call succeeds without
// clearing anything.
TEST_F(DeviceStepsSimTest, FailedOrShortBackgroundReadsLeaveZeroLines) {
  Start();
  Parameters(4, 24, 64, 1, 2);
  device->InjectFault(SimFault::Check(0xA8, SimSense::Jam()).ForDataType(0x9B));
  EXPECT_TRUE(ReadBackground(ctx));
  EXPECT_EQ(ctx->setup.background.failed, 1u);
  EXPECT_TRUE(CountPaddingValues(ctx));
  EXPECT_EQ(std::vector<uint8_t>(ctx->setup.PadColours, ctx->setup.PadColours + 3), std::vector<uint8_t>(3, 0));

  device->InjectFault(SimFault::Short(0xA8, SimPhase::DataIn, 10).ForDataType(0x9B));
  EXPECT_TRUE(ReadBackground(ctx));
  EXPECT_EQ(ctx->setup.background.failed, 1u);

  EXPECT_TRUE(ReadBackground(ctx));  // retried, and good this time
  EXPECT_EQ(ctx->setup.background.failed, 0u);
  EXPECT_TRUE(CountPaddingValues(ctx));
  EXPECT_EQ(ctx->setup.PadColours[0], profile.backgroundLevel);
}

}  // namespace
