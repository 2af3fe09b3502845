// Infrared jobs of a model with capability 63 on the virtual scanner, through the job control:
// the scanner sends each line as the infrared plane and the image's planes, and the application
// gets each sheet as the normal page and then the infrared page.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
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

class InfraredScan : public ::testing::TestWithParam<uint32_t>, protected qxtest::VirtualJobFixture {
 public:
  static InfraredScan* current;

  void SetUp() override {
    current = this;
    ScannerProfile profile = DefaultScannerProfile();
    profile.SetInfrared(true);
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
      stops.push_back(GuardBody(&ctx, [&] { return StopScan(&ctx, 0); }));
      if (ctx.job.JobRunning.load() == 0) break;
    }
    return stops;
  }

  // The normal image of a sheet's front, and its infrared plane, as the pattern draws them.
  std::vector<uint8_t> Normal(uint32_t sheet, uint32_t bits) const {
    SimPageFormat f;
    f.pixels = 400;
    f.lines = 120;
    f.bitsPerPixel = bits;
    f.bytesPerLine = 400 * bits / 8;
    return SimRawSide(PatternPageSource(), f, sheet, 0);
  }
  std::vector<uint8_t> Infrared(uint32_t sheet) const {
    std::vector<uint8_t> out(400 * 120);
    for (uint32_t y = 0; y < 120; ++y) PatternPageSource().Fill(sheet, 2, y, 0, &out[y * 400], 400);
    return out;
  }

  std::mutex mutex;
  std::vector<std::vector<uint8_t>> pages;
};
InfraredScan* InfraredScan::current = nullptr;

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

}  // namespace
