// Infrared through the exports, on a virtual scanner of a model with infrared handling: each
// sheet gives its normal page, then its infrared page, byte for byte the scanner's pattern.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "pipeline/VirtualDriverFixture.h"
#include "qxdrv.h"
#include "sim/ImageDelivery.h"
#include "sim/PageSource.h"
#include "sim/VirtualModels.h"
#include "support/Watchdog.h"

using namespace std::chrono_literals;
using namespace qx;

namespace {

constexpr uint32_t kCaller = 0x53;

class InfraredExports : public ::testing::Test, protected qxtest::VirtualDriverFixture {
 public:
  // The callback carries no pointer to the test, so Collect reaches the running fixture through
  // this; SetUp sets it before the driver opens.
  static InfraredExports* current;
  void SetUp() override {
    current = this;
    OpenDriver(kCaller, VirtualModel::InfraredUv);
  }
  void TearDown() override { CloseDriver(kCaller); }

  // Appends delivered bytes to the newest page and notes the page's end. A size of 0xFFFFFFFF is
  // not a byte count, so it must never reach the insert. A non-zero status code ends the page
  // whether or not data came with it.
  static int32_t Collect(uint32_t, DeviceHandle*, uint8_t* buffer, uint32_t size, int32_t, int32_t,
                         CallbackStatus* status) {
    std::lock_guard<std::mutex> lock(current->mutex);
    if (buffer != nullptr && size != 0 && size != 0xFFFFFFFFu) {
      current->pages.back().insert(current->pages.back().end(), buffer, buffer + size);
    }
    for (int32_t c : status->lStatusCodes) {
      if (c != 0) current->ended = true;
    }
    current->changed.notify_all();
    return 0;
  }

  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::vector<uint8_t>> pages;
  bool ended = false;
};
InfraredExports* InfraredExports::current = nullptr;

struct InfraredCase {
  uint32_t mode, bits;
};

class InfraredExportsCase : public InfraredExports, public ::testing::WithParamInterface<InfraredCase> {};

TEST_P(InfraredExportsCase, EachSheetGivesItsNormalPageThenItsInfraredPage) {
  const uint32_t bits = GetParam().bits;
  qxtest::Watchdog dog(60s);
  scanner->SetSheets(2);
  ScanParameter p{};
  p.wVersion = QX_RECORD_VERSION;
  p.wSize = sizeof p;
  p.wXRes = p.wYRes = 200;
  p.dwPixelNum = 400;
  p.dwLineNum = 120;
  p.byBitsPerPixel = static_cast<uint8_t>(bits);
  p.dwBytesPerLine = 400 * bits / 8;
  p.dwScanMode = GetParam().mode;
  p.wScanMethod = 1;
  ASSERT_EQ(QXSetParameter(kCaller, &handle, &p), QX_SUCCESS);
  ASSERT_EQ(QXStartJob(kCaller, &handle), QX_SUCCESS);
  std::vector<int32_t> stops;
  for (int i = 0; i < 10; ++i) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      // The page must exist before the scan starts, because Collect appends to the last one. If
      // the start is refused, the empty page is taken off again, which leaves one entry per
      // started scan.
      pages.emplace_back();
      ended = false;
    }
    if (QXStartScan(kCaller, &handle, Collect, 0) != QX_SUCCESS) {
      pages.pop_back();
      break;
    }
    {
      std::unique_lock<std::mutex> lock(mutex);
      // The predicate also covers a page that ended before this wait began, when the notification
      // is already past.
      changed.wait(lock, [&] { return ended; });
    }
    stops.push_back(QXStopScan(kCaller, &handle, 0));
  }
  EXPECT_EQ(stops, std::vector<int32_t>(4, QX_SUCCESS));
  ASSERT_EQ(pages.size(), 4u);
  SimPageFormat f;
  f.pixels = 400;
  f.lines = 120;
  f.bitsPerPixel = bits;
  f.bytesPerLine = 400 * bits / 8;
  const PatternPageSource pattern;
  for (uint32_t sheet = 0; sheet < 2; ++sheet) {
    SCOPED_TRACE(sheet);
    // The pattern depends on the feed number, so the job's two sheets are the last two counted: a
    // count of 2 gives 0 and 1, a count of 4 gives 2 and 3.
    const uint32_t fed = scanner->Images()->SheetsFed() - 2 + sheet;
    EXPECT_TRUE(pages[2 * sheet] == SimRawSide(pattern, f, fed, 0));
    // The infrared page has one byte a pixel whatever the image depth: 48000 bytes, beside a
    // 24-bit normal page of 144000.
    std::vector<uint8_t> infrared(400 * 120);
    for (uint32_t y = 0; y < 120; ++y) pattern.Fill(fed, 2, y, 0, &infrared[y * 400], 400);
    EXPECT_TRUE(pages[2 * sheet + 1] == infrared);
  }
  EXPECT_EQ(QXStopJob(kCaller, &handle), QX_SUCCESS);
  EXPECT_FALSE(scanner->State().reserved);
}
INSTANTIATE_TEST_SUITE_P(InfraredExports, InfraredExportsCase,
                         ::testing::Values(InfraredCase{0x8000002, 8}, InfraredCase{0x8000004, 24}));

}  // namespace
