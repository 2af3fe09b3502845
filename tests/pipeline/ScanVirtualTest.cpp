// Whole jobs of the registered model on the virtual scanner, through the job control: the job
// start, the reader thread with the device steps, the application threads, page and job end.
// Every byte the application receives is compared with the scanner's own pattern.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "device/CKVR4200.h"
#include "core/DeviceContext.h"
#include "api/ExportCommon.h"
#include "api/JobControl.h"
#include "pipeline/JobStart.h"
#include "pipeline/VirtualJobFixture.h"
#include "platform/Alloc.h"
#include "platform/Clock.h"
#include "platform/Usb.h"
#include "platform/UsbVirtual.h"
#include "sim/ImageDelivery.h"
#include "sim/PageSource.h"
#include "sim/VirtualScanner.h"
#include "support/CaseName.h"
#include "support/LogCapture.h"
#include "sim/SimIo.h"
#include "support/Watchdog.h"

using namespace std::chrono_literals;
using namespace qx;

namespace {

// What the application received between one start and its stop: the image data joined across
// blocks, and one list of nonzero status codes per callback, empty when a callback carried none.
struct Page {
  std::vector<uint8_t> bytes;
  std::vector<std::vector<int32_t>> codes;
};

// Runs jobs as an application would: set the sheets and the parameters, call ScanAll, then compare
// pages with Expected. The callback appends to the last page, so pages must hold an entry before
// each start.
class ScanVirtual : public ::testing::Test, protected qxtest::VirtualJobFixture {
 public:
  // The callback is a plain function and none of its arguments is used to carry the fixture, so it
  // finds the running test through this pointer. Only one such test can run at a time.
  static ScanVirtual* current;

  void SetUp() override {
    current = this;
    OpenJob(DefaultScannerProfile(), CreateKVR4200());
  }
  void TearDown() override { CloseJob(); }

  // A window of 800 x 300 at 200 dpi: 240000 bytes in gray and 720000 in colour, which is mode 4.
  // Method 1 feeds single-sided and 4 duplex.
  static ScanParameter Params(uint32_t mode, uint16_t method, uint16_t ctrl = 0) {
    ScanParameter p{};
    p.wVersion = 200;
    p.wSize = sizeof p;
    p.wXRes = p.wYRes = 200;
    p.dwPixelNum = 800;
    p.dwLineNum = 300;
    p.byBitsPerPixel = mode == 4 ? 24 : 8;
    p.dwBytesPerLine = p.dwPixelNum * p.byBitsPerPixel / 8;
    p.dwScanMode = mode;
    p.wScanMethod = method;
    p.wCtrlMode = ctrl;
    return p;
  }

  static int32_t Collect(uint32_t, DeviceHandle*, uint8_t* buffer, uint32_t size, int32_t, int32_t,
                         CallbackStatus* status) {
    std::lock_guard<std::mutex> lock(current->mutex);
    Page& page = current->pages.back();
    // A null buffer or the size 0xFFFFFFFF means that the call brings no image data. Its status
    // codes are still recorded below.
    if (buffer != nullptr && size != 0xFFFFFFFFu) page.bytes.insert(page.bytes.end(), buffer, buffer + size);
    std::vector<int32_t> codes;
    for (int32_t c : status->lStatusCodes) {
      if (c != 0) codes.push_back(c);
    }
    page.codes.push_back(codes);
    return 0;
  }

  // Pages until the job ends; the result of each page's stop (a failed start ends the list).
  std::vector<int32_t> ScanAll(uint32_t blockSize, int limit = 20) {
    std::vector<int32_t> stops;
    // The limit turns a job that never ends into a wrong page count instead of an endless loop.
    for (int i = 0; i < limit; ++i) {
      // Added before the start because data may arrive while StartScan is still running.
      pages.emplace_back();
      const int32_t start =
          GuardBody(&ctx, [&] { return StartScan(&ctx, 1, &handle, Collect, blockSize); });
      // A refused start has no page and no stop, so its entry is taken off again and pages and
      // stops keep the same length.
      if (start != 0) {
        startResult = start;
        pages.pop_back();
        break;
      }
      // Waits for the application thread so that the page's data is complete before StopScan. The
      // handle is tested first, since a start need not leave a valid one.
      if (HandleIsValid(&ctx.job.ApThread.handle)) WaitForHandle(&ctx.job.ApThread.handle);
      stops.push_back(GuardBody(&ctx, [&] { return StopScan(&ctx, 0); }));
      // While the job is still running after a stop, the next StartScan fetches the next page of
      // the same job.
      if (ctx.job.JobRunning.load() == 0) break;
    }
    return stops;
  }

  // Built from the model's working parameters, not from the requested ones, so call it after the
  // scan. Sheet and side count from 0, with side 0 the front.
  std::vector<uint8_t> Expected(uint32_t sheet, uint32_t side) const {
    const ScanParameter& w = model->GetWorkingParameter();
    SimPageFormat f;
    f.pixels = w.dwPixelNum;
    f.lines = w.dwLineNum;
    f.bytesPerLine = w.dwPixelNum * w.byBitsPerPixel / 8;
    f.bitsPerPixel = w.byBitsPerPixel;
    return SimRawSide(PatternPageSource(), f, sheet, side);
  }

  // Whatever way a job ended, both thread handles must be closed, the scanner's reservation
  // released and the io lock free; anything left over would burden the next job.
  void ExpectDeviceGivenBack() {
    EXPECT_FALSE(HandleIsValid(&ctx.job.IoThread.handle));
    EXPECT_FALSE(HandleIsValid(&ctx.job.ApThread.handle));
    EXPECT_FALSE(device->State().reserved);
    EXPECT_FALSE(io->IsLockHeld());
  }

  // Guards pages against callbacks that come from the driver's threads.
  std::mutex mutex;
  std::vector<Page> pages;
  int32_t startResult = 0;
};
ScanVirtual* ScanVirtual::current = nullptr;

// A block size of 0 delivers whole pages. 65536 splits a gray page into three full blocks and one
// of 43392 bytes; 100000 splits a colour page into seven and one of 20000, cutting through lines
// of 2400 bytes.
struct BatchCase {
  const char* what;
  uint32_t mode;
  uint32_t blockSize;
} const kBatchCases[] = {{"gray, whole pages", 2, 0},
                   {"gray, blocks", 2, 65536},
                   {"colour, whole pages", 4, 0},
                   {"colour, blocks", 4, 100000}};

class BatchGrayAndColourEveryByte : public ScanVirtual, public ::testing::WithParamInterface<BatchCase> {};

TEST_P(BatchGrayAndColourEveryByte, Case) {
  const BatchCase& c = GetParam();
  SCOPED_TRACE(c.what);
  // A lost wakeup between the reader and application threads would hang the test, so the watchdog
  // limits it to 30 seconds.
  qxtest::Watchdog dog(30s, c.what);
  pages.clear();
  device->SetSheets(3);
  model->SetScanParameter(Params(c.mode, 1));
  std::vector<int32_t> stops = ScanAll(c.blockSize);
  // Three stops for three sheets also show that the job ended with the last page and needed no
  // further start to find the feeder empty.
  EXPECT_EQ(stops, (std::vector<int32_t>{0, 0, 0})) << ctx.status.LastError;
  // Fatal, because the loop below indexes three pages.
  ASSERT_EQ(pages.size(), 3u);
  for (uint32_t i = 0; i < 3; ++i) EXPECT_TRUE(pages[i].bytes == Expected(i, 0)) << "sheet " << i;
  ExpectDeviceGivenBack();
}
INSTANTIATE_TEST_SUITE_P(ScanVirtual, BatchGrayAndColourEveryByte, ::testing::ValuesIn(kBatchCases), qxtest::CaseName<BatchCase>);

TEST_F(ScanVirtual, DuplexModeZeroFrontThenRear) {
  qxtest::Watchdog dog(30s);
  device->SetSheets(2);
  model->SetScanParameter(Params(2, 4));
  std::vector<int32_t> stops = ScanAll(0);
  EXPECT_EQ(stops, (std::vector<int32_t>{0, 0, 0, 0})) << ctx.status.LastError;
  ASSERT_EQ(pages.size(), 4u);
  // Each sheet gives two pages, front before rear: page 3 is sheet 1, side 1.
  for (uint32_t i = 0; i < 4; ++i) {
    EXPECT_TRUE(pages[i].bytes == Expected(i / 2, i % 2)) << "page " << i;
  }
  ExpectDeviceGivenBack();
}

// The transfer modes whose sides need no line splitter: page after page in turn (4, 5), an end of
// file between the sides (6), blocks of the sides in turn (7).
class DuplexTransferModesFrontThenRear : public ScanVirtual, public ::testing::WithParamInterface<uint8_t> {};

TEST_P(DuplexTransferModesFrontThenRear, Case) {
  const uint8_t mode = GetParam();
  SCOPED_TRACE(static_cast<int>(mode));
  qxtest::Watchdog dog(30s);
  pages.clear();
  // The profile is copied, changed in one field and set back, so the rest of the scanner stays as
  // it was opened.
  ScannerProfile profile = device->Profile();
  profile.duplexTransferMode = mode;
  device->SetProfile(profile);
  device->SetSheets(2);
  model->SetScanParameter(Params(2, 4));
  // Modes 4 and 6 run with whole pages, 5 and 7 with blocks of 50000 bytes, which leave a last
  // block of 40000 on each 240000-byte page.
  std::vector<int32_t> stops = ScanAll(mode % 2 == 0 ? 0 : 50000);
  EXPECT_EQ(stops, (std::vector<int32_t>{0, 0, 0, 0})) << ctx.status.LastError;
  ASSERT_EQ(pages.size(), 4u);
  for (uint32_t i = 0; i < 4; ++i) {
    const std::vector<uint8_t> want = Expected(i / 2, i % 2);
    const std::vector<uint8_t>& got = pages[i].bytes;
    // Counts the leading bytes that agree, so a failure tells where the page went wrong, which
    // separates a cut page from swapped sides.
    size_t same = 0;
    while (same < got.size() && same < want.size() && got[same] == want[same]) ++same;
    EXPECT_TRUE(got == want) << "page " << i << ": " << got.size() << " bytes of " << want.size()
                             << ", the first " << same << " right";
  }
  ExpectDeviceGivenBack();
}
INSTANTIATE_TEST_SUITE_P(ScanVirtual, DuplexTransferModesFrontThenRear, ::testing::Values(4, 5, 6, 7));

// With the sides' blocks in turn the front side ends while the rear's last block is still to be
// read; the end of the front page must not end the sheet. A slow link keeps that window open.
TEST_F(ScanVirtual, SidesInTurnKeepTheRearWhenTheFrontPageEndsFirst) {
  qxtest::Watchdog dog(30s);
  ScannerProfile profile = device->Profile();
  profile.duplexTransferMode = 7;
  device->SetProfile(profile);
  device->SetSheets(2);
  // Must be set before the scan starts; at full speed the rear's last block could arrive before
  // the front page ends and the case would go untested.
  device->Images()->SetLinkRate(8'000'000);
  model->SetScanParameter(Params(2, 4));
  std::vector<int32_t> stops = ScanAll(50000);
  EXPECT_EQ(stops, (std::vector<int32_t>{0, 0, 0, 0})) << ctx.status.LastError;
  ASSERT_EQ(pages.size(), 4u);
  for (uint32_t i = 0; i < 4; ++i) {
    // 800 x 300 gray bytes. Checked apart from the content so that a rear page cut short shows as
    // a size and not just as a mismatch.
    EXPECT_EQ(pages[i].bytes.size(), 240000u) << "page " << i;
    EXPECT_TRUE(pages[i].bytes == Expected(i / 2, i % 2)) << "page " << i;
  }
  ExpectDeviceGivenBack();
}

TEST_F(ScanVirtual, ContinuousFeedingEveryByte) {
  qxtest::Watchdog dog(30s);
  device->SetSheets(3);
  // Control bit 0x4 selects continuous feeding.
  model->SetScanParameter(Params(2, 1, 0x4));
  std::vector<int32_t> stops = ScanAll(0);
  ASSERT_EQ(pages.size(), 3u) << ctx.status.LastError;
  for (uint32_t i = 0; i < 3; ++i) EXPECT_TRUE(pages[i].bytes == Expected(i, 0)) << "sheet " << i;
  // Only the last stop is held to 0 here; the content check covers the pages before it.
  EXPECT_EQ(stops.back(), 0);
  ExpectDeviceGivenBack();
}

TEST_F(ScanVirtual, PageModeEveryByte) {
  qxtest::Watchdog dog(30s);
  qxtest::LogCapture log;
  device->SetSheets(3);
  model->SetScanParameter(Params(2, 1, 0x1));
  std::vector<int32_t> stops = ScanAll(0);
  EXPECT_EQ(stops, (std::vector<int32_t>{0, 0, 0})) << ctx.status.LastError;
  // Printed before the ASSERT below, which would leave the test without showing the log.
  if (HasFailure()) std::fprintf(stderr, "%s", log.Text().c_str());
  ASSERT_EQ(pages.size(), 3u);
  for (uint32_t i = 0; i < 3; ++i) EXPECT_TRUE(pages[i].bytes == Expected(i, 0)) << "sheet " << i;
  ExpectDeviceGivenBack();
}

class MultifeedGoesOnAsAMessageOrStopsTheJob : public ScanVirtual, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(MultifeedGoesOnAsAMessageOrStopsTheJob, Case) {
  const uint32_t ext = GetParam();
  SCOPED_TRACE(ext);
  qxtest::Watchdog dog(30s);
  pages.clear();
  device->SetSheets(3);
  // The fault hits sheet index 1, the second of three, so there is a normal page before it and one
  // that may or may not follow.
  device->Images()->AddSheetFault({SimSheetEvent::Multifeed, 1, 0, UINT64_MAX - 1});
  ScanParameter p = Params(2, 1);
  p.dwExtParam0 = ext;
  model->SetScanParameter(p);
  std::vector<int32_t> stops = ScanAll(0);
  bool sawMultifeed = false;
  // The codes of the second page only, or an empty list if the job never got that far, which
  // leaves sawMultifeed false instead of reading past the end.
  for (const auto& codes : pages.size() > 1 ? pages[1].codes : std::vector<std::vector<int32_t>>{}) {
    sawMultifeed |= std::find(codes.begin(), codes.end(), QX_MULTIPLE_FEED) != codes.end();
  }
  // With 0 the double feed is just a message: its code reaches the callback and all three pages
  // are delivered. With 0x10 the job ends at the second page, and its stop returns the code.
  if (ext == 0) {
    EXPECT_EQ(pages.size(), 3u);
    EXPECT_TRUE(sawMultifeed);
  } else {
    EXPECT_EQ(pages.size(), 2u);
    ASSERT_EQ(stops.size(), 2u);
    EXPECT_EQ(stops[1], QX_MULTIPLE_FEED);
  }
  ExpectDeviceGivenBack();
}
INSTANTIATE_TEST_SUITE_P(ScanVirtual, MultifeedGoesOnAsAMessageOrStopsTheJob, ::testing::Values(0u, 0x10u));

TEST_F(ScanVirtual, NoPaperOnAChosenSheetEndsTheJob) {
  qxtest::Watchdog dog(30s);
  device->SetSheets(5);
  device->Images()->AddSheetFault({SimSheetEvent::NoPaper, 2, 0, UINT64_MAX - 1});
  model->SetScanParameter(Params(2, 1));
  ScanAll(0);
  // An upper bound, since the start for the missing third sheet may or may not leave a page entry.
  // The two sheets before it must be complete.
  EXPECT_LE(pages.size(), 3u);
  for (uint32_t i = 0; i < 2; ++i) EXPECT_TRUE(pages[i].bytes == Expected(i, 0)) << "sheet " << i;
  ExpectDeviceGivenBack();
}

// Sheets shorter than the window, one with its last line cut (the reader keeps whole lines of
// raw images): a fixed-length page (control bit 2) ends with the pad colour up to the window's
// lines, a real-length page with the sheet's lines. Blocks that cut lines and pixels split the
// padding over several requests. The pad colour is the scanner's background level.
struct ShortPageCase {
  const char* what;
  uint32_t mode;
  uint32_t blockSize;
  bool fixedLength;
} const kShortPageCases[] = {{"gray fixed whole pages", 2, 0, true},
                             {"gray fixed blocks", 2, 65537, true},
                             {"colour fixed whole pages", 4, 0, true},
                             {"colour fixed blocks", 4, 100000, true},
                             {"colour fixed small blocks", 4, 7001, true},
                             {"gray real whole pages", 2, 0, false},
                             {"colour real blocks", 4, 100000, false}};

class ShortPagesPaddedEveryByte : public ScanVirtual, public ::testing::WithParamInterface<ShortPageCase> {};

TEST_P(ShortPagesPaddedEveryByte, Case) {
  const ShortPageCase& c = GetParam();
  SCOPED_TRACE(c.what);
  qxtest::Watchdog dog(30s, c.what);
  pages.clear();
  // Sheet 0 ends after 123 lines, sheet 1 fills the window because 0 leaves the length alone, and
  // sheet 2 is expected with 200 whole lines.
  const SimSheetLength lengths[3] = {{123, 0}, {0, 0}, {200, 77}};
  for (uint32_t i = 0; i < 3; ++i) device->Images()->SetSheetLength(i, lengths[i]);
  device->SetSheets(3);
  model->SetScanParameter(Params(c.mode, 1, c.fixedLength ? 0x2 : 0));
  std::vector<int32_t> stops = ScanAll(c.blockSize);
  EXPECT_EQ(stops, (std::vector<int32_t>{0, 0, 0})) << ctx.status.LastError;
  ASSERT_EQ(pages.size(), 3u);
  const uint32_t pixel = c.mode == 4 ? 3 : 1;
  // The 800 here and the 300 below repeat the window in Params and must change with it.
  const uint32_t bpl = 800 * pixel;
  const uint8_t pad = device->Profile().backgroundLevel;
  for (uint32_t i = 0; i < 3; ++i) {
    std::vector<uint8_t> want = Expected(i, 0);
    // Cut first, pad second. A gray sheet of 123 lines shrinks to 98400 bytes and then, at fixed
    // length, grows to 240000 with 141600 pad bytes. In the other order the padding would be cut
    // off again.
    if (lengths[i].lines != 0) want.resize(static_cast<size_t>(lengths[i].lines) * bpl);
    if (c.fixedLength) want.resize(static_cast<size_t>(300) * bpl, pad);
    const std::vector<uint8_t>& got = pages[i].bytes;
    size_t same = 0;
    while (same < got.size() && same < want.size() && got[same] == want[same]) ++same;
    EXPECT_TRUE(got == want) << "sheet " << i << ": " << got.size() << " bytes of " << want.size()
                             << ", the first " << same << " right"
                             << (same < got.size() && same < want.size()
                                     ? ": " + std::to_string(got[same]) + " for " + std::to_string(want[same])
                                     : std::string());
  }
  ExpectDeviceGivenBack();
}
INSTANTIATE_TEST_SUITE_P(ScanVirtual, ShortPagesPaddedEveryByte, ::testing::ValuesIn(kShortPageCases), qxtest::CaseName<ShortPageCase>);

}  // namespace
