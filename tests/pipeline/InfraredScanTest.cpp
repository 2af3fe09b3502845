// Infrared and ultraviolet jobs of a model with capability 63 on the virtual scanner, through the
// job control: the scanner sends each line as the infrared plane and the image's planes, and the
// application gets each sheet as the normal page and then the infrared page; with ultraviolet,
// the scanner keeps each sheet's ultraviolet image and sends it as a sheet of its own, which
// follows as one more page.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api/ExportCommon.h"
#include "api/JobControl.h"
#include "core/DeviceContext.h"
#include "device/CMW374.h"
#include "device/CapabilitySet.h"
#include "platform/Alloc.h"
#include "platform/Clock.h"
#include "platform/Usb.h"
#include "platform/UsbVirtual.h"
#include "pipeline/VirtualJobFixture.h"
#include "sim/ImageDelivery.h"
#include "sim/PageSource.h"
#include "sim/SimIo.h"
#include "sim/VirtualScanner.h"
#include "support/Watchdog.h"

using namespace std::chrono_literals;
using namespace qx;

namespace {

// The registered model's capabilities and the infrared one.
const uint32_t kInfraredCapabilities[] = {8, 9, 10, 12, 19, 36, 37, 48, 59, 60, 61, 62, kCapInfraredUltraviolet, 0};

class InfraredModel : public CMW374 {
 public:
  InfraredModel() : CMW374(kInfraredCapabilities) {}
};

class IrUvJob : public ::testing::Test, protected qxtest::VirtualJobFixture {
 public:
  static IrUvJob* current;

  void SetUp() override {
    current = this;
    ScannerProfile profile = DefaultScannerProfile();
    profile.SetInfrared(true);
    profile.SetUltraviolet(true);
    OpenJob(profile, new InfraredModel);
  }
  void TearDown() override { CloseJob(); }

  static int32_t Collect(uint32_t, DeviceHandle*, uint8_t* buffer, uint32_t size, int32_t, int32_t,
                         CallbackStatus*) {
    std::lock_guard<std::mutex> lock(current->mutex);
    if (buffer != nullptr && size != 0xFFFFFFFFu) {
      current->pages.back().insert(current->pages.back().end(), buffer, buffer + size);
    }
    return 0;
  }

  std::vector<int32_t> ScanAll(uint32_t blockSize) {
    std::vector<int32_t> stops;
    for (int i = 0; i < 20; ++i) {
      pages.emplace_back();
      if (GuardBody(&ctx, [&] { return StartScan(&ctx, 1, &handle, Collect, blockSize); }) != 0) {
        pages.pop_back();
        break;
      }
      if (HandleIsValid(&ctx.job.ApThread.handle)) WaitForHandle(&ctx.job.ApThread.handle);
      infos.push_back(ctx.read.received);
      stops.push_back(GuardBody(&ctx, [&] { return StopScan(&ctx, 0); }));
      if (ctx.job.JobRunning.load() == 0) break;
    }
    return stops;
  }

  // The normal image of a sheet's front, and its infrared plane, as the pattern draws them.
  std::vector<uint8_t> Normal(uint32_t sheet, uint32_t bits, uint32_t lines = 120) const {
    SimPageFormat f;
    f.pixels = 400;
    f.lines = lines;
    f.bitsPerPixel = bits;
    f.bytesPerLine = 400 * bits / 8;
    return SimRawSide(PatternPageSource(), f, sheet, 0);
  }
  std::vector<uint8_t> Infrared(uint32_t sheet, uint32_t lines = 120) const {
    std::vector<uint8_t> out(static_cast<size_t>(400) * lines);
    for (uint32_t y = 0; y < lines; ++y) PatternPageSource().Fill(sheet, 2, y, 0, &out[y * 400], 400);
    return out;
  }
  // The ultraviolet image of a sheet's front: one byte a pixel.
  std::vector<uint8_t> Ultraviolet(uint32_t sheet, uint32_t lines = 120) const {
    SimPageFormat f;
    f.pixels = f.bytesPerLine = 400;
    f.lines = lines;
    f.bitsPerPixel = 8;
    f.modeWord = kSimUltravioletOnly;
    return SimRawSide(PatternPageSource(), f, sheet, kSimUltravioletSide);
  }

  void SetParameters(uint32_t scanMode, uint32_t bits, uint32_t lines = 120) {
    ScanParameter p{};
    p.wVersion = 200;
    p.wSize = sizeof p;
    p.wXRes = p.wYRes = 200;
    p.dwPixelNum = 400;
    p.dwLineNum = lines;
    p.byBitsPerPixel = static_cast<uint8_t>(bits);
    p.dwBytesPerLine = 400 * bits / 8;
    p.dwScanMode = scanMode;
    p.wScanMethod = 1;
    model->SetScanParameter(p);
  }

  std::mutex mutex;
  std::vector<std::vector<uint8_t>> pages;
  std::vector<ReceivedPageInfo> infos;
};
IrUvJob* IrUvJob::current = nullptr;

class InfraredScan : public IrUvJob, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(InfraredScan, EachSheetGivesTheNormalPageThenTheInfraredPage) {
  const uint32_t bits = GetParam();
  qxtest::Watchdog dog(30s);
  device->SetSheets(2);
  ScanParameter p{};
  p.wVersion = 200;
  p.wSize = sizeof p;
  p.wXRes = p.wYRes = 200;
  p.dwPixelNum = 400;
  p.dwLineNum = 120;
  p.byBitsPerPixel = static_cast<uint8_t>(bits);
  p.dwBytesPerLine = 400 * bits / 8;
  p.dwScanMode = bits == 24 ? 0x8000004 : 0x8000002;
  p.wScanMethod = 1;
  model->SetScanParameter(p);
  const std::vector<int32_t> stops = ScanAll(0);
  EXPECT_EQ(stops, std::vector<int32_t>(4, 0)) << ctx.status.LastError;
  ASSERT_EQ(pages.size(), 4u);
  for (uint32_t sheet = 0; sheet < 2; ++sheet) {
    SCOPED_TRACE(sheet);
    EXPECT_TRUE(pages[2 * sheet] == Normal(sheet, bits));
    EXPECT_TRUE(pages[2 * sheet + 1] == Infrared(sheet));
  }
  EXPECT_FALSE(device->State().reserved);
}

INSTANTIATE_TEST_SUITE_P(GrayAndColour, InfraredScan, ::testing::Values(8u, 24u));

// The image types with ultraviolet: each sheet gives its normal page, the infrared page (types
// with infrared) and then its ultraviolet page, every byte as the scanner drew it, and each extra
// page says what it holds. The scanner feeds one sheet for all of them.
struct UltravioletCase {
  const char* what;
  uint32_t scanMode, bits;
  bool infrared;
  uint32_t sheetLines;  // 0: as the window asks; fewer: the sheet ends early, unknown length
};

class UltravioletScan : public IrUvJob, public ::testing::WithParamInterface<UltravioletCase> {};

TEST_P(UltravioletScan, EachSheetEndsWithItsUltravioletPage) {
  const UltravioletCase& c = GetParam();
  qxtest::Watchdog dog(30s, c.what);
  constexpr uint32_t kSheets = 3;
  device->SetSheets(kSheets);
  uint32_t lines = 120;
  if (c.sheetLines != 0) {
    device->Images()->SetPageLength({c.sheetLines, 0});
    lines = c.sheetLines;
  }
  SetParameters(c.scanMode, c.bits, c.sheetLines != 0 ? 0xFFFFFFFFu : 120);
  const std::vector<int32_t> stops = ScanAll(0);
  const uint32_t perSheet = c.infrared ? 3 : 2;
  EXPECT_EQ(stops, std::vector<int32_t>(kSheets * perSheet, 0)) << ctx.status.LastError;
  ASSERT_EQ(pages.size(), kSheets * perSheet);
  for (uint32_t sheet = 0; sheet < kSheets; ++sheet) {
    SCOPED_TRACE(sheet);
    const uint32_t first = sheet * perSheet;
    EXPECT_TRUE(pages[first] == Normal(sheet, c.bits, lines));
    if (c.infrared) {
      EXPECT_TRUE(pages[first + 1] == Infrared(sheet, lines));
    }
    const uint32_t uv = first + perSheet - 1;
    EXPECT_EQ(pages[uv].size(), static_cast<size_t>(lines) * 400);
    EXPECT_TRUE(pages[uv] == Ultraviolet(sheet, lines));
    EXPECT_EQ(infos[uv].formatBits, 0x800u);
    EXPECT_EQ(infos[uv].bytesPerLine, 400u);
    EXPECT_EQ(infos[uv].imageSize, static_cast<uint32_t>(lines) * 400);
  }
  EXPECT_EQ(device->Images()->SheetsFed(), kSheets);
  EXPECT_FALSE(device->State().reserved);
}

INSTANTIATE_TEST_SUITE_P(
    Types, UltravioletScan,
    ::testing::Values(UltravioletCase{"gray with ultraviolet", 0x9000002, 8, false, 0},
                      UltravioletCase{"colour with ultraviolet", 0x9000004, 24, false, 0},
                      UltravioletCase{"gray with ultraviolet, unknown length", 0x9000002, 8, false, 90},
                      UltravioletCase{"gray with infrared and ultraviolet", 0xA000002, 8, true, 0},
                      UltravioletCase{"colour with infrared and ultraviolet", 0xA000004, 24, true, 0}),
    [](const ::testing::TestParamInfo<UltravioletCase>& info) { return "case" + std::to_string(info.index); });

}  // namespace
