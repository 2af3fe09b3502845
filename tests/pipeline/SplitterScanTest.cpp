// Two-sided scans in one stream (duplex transfer modes 1 to 3, line-interleaved, and 6, the rear
// behind the front's end of file) and software stages through the exports on the virtual
// scanner: every byte of every page against the scanner's own pattern.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "platform/Clock.h"
#include "platform/Usb.h"
#include "platform/UsbVirtual.h"
#include "qxdrv.h"
#include "sim/ImageDelivery.h"
#include "sim/PageSource.h"
#include "sim/VirtualScanner.h"
#include "pipeline/VirtualDriverFixture.h"
#include "support/Watchdog.h"

using namespace std::chrono_literals;
using namespace qx;

namespace {

constexpr uint32_t kCaller = 0x52;

struct Page {
  std::vector<uint8_t> bytes;
  std::vector<int32_t> codes;
  uint32_t calls = 0;
  bool ended = false;
};

// One scan's settings: the scanner's duplex transfer mode and interleave, the page, the feeding.
struct ScanCase {
  const char* what;
  uint8_t duplexMode;
  uint16_t interleaveLines;
  uint16_t method;     // 1 one side, 4 two sides
  uint32_t lines;      // 0xFFFFFFFF: unknown length
  uint32_t sheetLines; // the sheets' own length (0: as the window asks)
  uint32_t padBytes;   // bytes the application's lines have past their pixels: a front stage
  uint16_t ctrl;       // 0x1: page mode
  uint32_t blockSize;
};

class SplitterScan : public ::testing::TestWithParam<ScanCase>, protected qxtest::VirtualDriverFixture {
 public:
  static SplitterScan* current;

  void SetUp() override {
    current = this;
    OpenDriver(kCaller);
  }
  void TearDown() override {
    CloseDriver(kCaller);
  }

  static int32_t Collect(uint32_t, DeviceHandle*, uint8_t* buffer, uint32_t size, int32_t, int32_t,
                         CallbackStatus* status) {
    SplitterScan* self = current;
    std::lock_guard<std::mutex> lock(self->mutex);
    Page& page = self->pages.back();
    ++page.calls;
    if (buffer != nullptr && size != 0 && size != 0xFFFFFFFFu) page.bytes.insert(page.bytes.end(), buffer, buffer + size);
    for (int32_t c : status->lStatusCodes) {
      if (c == 0) continue;
      page.codes.push_back(c);
      page.ended = true;
    }
    self->changed.notify_all();
    // The callback's "cancel" at a chosen call of the first page.
    return self->pages.size() == 1 && page.calls == self->cancelAtCall ? 2 : 0;
  }

  // Pages until a start fails; the stops' results and that start's result.
  std::vector<int32_t> ScanBatch(uint32_t blockSize, int32_t* lastStart) {
    std::vector<int32_t> stops;
    for (int i = 0; i < 20; ++i) {
      {
        std::lock_guard<std::mutex> lock(mutex);
        pages.emplace_back();
      }
      const int32_t start = QXStartScan(kCaller, &handle, Collect, blockSize);
      if (start != QX_SUCCESS) {
        std::lock_guard<std::mutex> lock(mutex);
        pages.pop_back();
        *lastStart = start;
        break;
      }
      {
        std::unique_lock<std::mutex> lock(mutex);
        // A page the callback cancelled gets no more calls.
        changed.wait(lock, [&] {
          const Page& page = pages.back();
          return page.ended || (pages.size() == 1 && cancelAtCall != 0 && page.calls >= cancelAtCall);
        });
      }
      stops.push_back(QXStopScan(kCaller, &handle, 0));
      if (stops.back() != QX_SUCCESS) break;
    }
    return stops;
  }

  // The scanner's pattern of one side, with each line laid out as the application asked.
  std::vector<uint8_t> Expected(uint32_t sheet, uint32_t side, uint32_t padBytes) const {
    const std::vector<uint8_t> raw = SimRawSide(PatternPageSource(), scanner->Images()->LastFormat(), sheet, side);
    if (padBytes == 0) return raw;
    const uint32_t lineBytes = scanner->Images()->LastFormat().bytesPerLine;
    std::vector<uint8_t> out;
    for (size_t at = 0; at + lineBytes <= raw.size(); at += lineBytes) {
      out.insert(out.end(), raw.begin() + static_cast<std::ptrdiff_t>(at),
                 raw.begin() + static_cast<std::ptrdiff_t>(at + lineBytes));
      out.insert(out.end(), padBytes, 0);
    }
    return out;
  }

  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Page> pages;
  uint32_t cancelAtCall = 0;  // 0: never
};
SplitterScan* SplitterScan::current = nullptr;

TEST_P(SplitterScan, EveryPageEveryByte) {
  const ScanCase& c = GetParam();
  qxtest::Watchdog dog(60s, c.what);
  ScannerProfile profile = scanner->Profile();
  profile.duplexTransferMode = c.duplexMode;
  profile.duplexInterleave = c.interleaveLines;
  scanner->SetProfile(profile);
  constexpr uint32_t kSheets = 3;
  scanner->SetSheets(kSheets);
  if (c.sheetLines != 0) scanner->Images()->SetPageLength({c.sheetLines, 0});

  ScanParameter p{};
  p.wVersion = QX_RECORD_VERSION;
  p.wSize = sizeof p;
  p.wXRes = p.wYRes = 200;
  p.dwPixelNum = 800;
  p.dwLineNum = c.lines;
  p.byBitsPerPixel = 8;
  p.dwBytesPerLine = 800 + c.padBytes;
  p.dwScanMode = 2;
  p.wScanMethod = c.method;
  p.wCtrlMode = c.ctrl;
  ASSERT_EQ(QXSetParameter(kCaller, &handle, &p), QX_SUCCESS);
  ASSERT_EQ(QXStartJob(kCaller, &handle), QX_SUCCESS);
  int32_t lastStart = 0;
  const std::vector<int32_t> stops = ScanBatch(c.blockSize, &lastStart);
  const uint32_t sides = c.method == 4 ? 2 : 1;
  EXPECT_EQ(stops, std::vector<int32_t>(kSheets * sides, QX_SUCCESS));
  EXPECT_EQ(lastStart, QX_NO_PAPER_IN_ADF);
  ASSERT_EQ(pages.size(), kSheets * sides);
  for (uint32_t i = 0; i < pages.size(); ++i) {
    SCOPED_TRACE("page " + std::to_string(i));
    const std::vector<uint8_t> want = Expected(i / sides, i % sides, c.padBytes);
    EXPECT_EQ(pages[i].bytes.size(), want.size());
    EXPECT_TRUE(pages[i].bytes == want);
    ASSERT_FALSE(pages[i].codes.empty());
    EXPECT_EQ(pages[i].codes.back(), QX_END_OF_PAGE);
  }
  EXPECT_EQ(QXStopJob(kCaller, &handle), QX_SUCCESS);
  EXPECT_FALSE(scanner->State().reserved);
  EXPECT_EQ(scanner->UnexpectedTransfers(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Modes, SplitterScan,
    ::testing::Values(
        ScanCase{"mode 1, whole units", 1, 16, 4, 320, 0, 0, 0, 0},
        ScanCase{"mode 1, a short last pair, blocks cutting lines", 1, 16, 4, 300, 0, 0, 0, 50000},
        ScanCase{"mode 1, page mode", 1, 8, 4, 300, 0, 0, 0x1, 0},
        ScanCase{"mode 2, whole units", 2, 16, 4, 320, 0, 0, 0, 0},
        ScanCase{"mode 2, unknown length, a short last pair", 2, 16, 4, 0xFFFFFFFFu, 290, 0, 0, 0},
        ScanCase{"mode 2, unknown length, blocks cutting lines", 2, 16, 4, 0xFFFFFFFFu, 290, 0, 0, 50000},
        ScanCase{"mode 2, unknown length, whole units", 2, 16, 4, 0xFFFFFFFFu, 288, 0, 0, 0},
        ScanCase{"mode 2, sheets shorter than the window", 2, 16, 4, 320, 301, 0, 0, 0},
        ScanCase{"mode 2, a window that ends in a short pair", 2, 16, 4, 300, 0, 0, 0, 0},
        ScanCase{"mode 2, page mode, unknown length", 2, 8, 4, 0xFFFFFFFFu, 290, 0, 0x1, 0},
        ScanCase{"mode 2 through Modify Width, unknown length", 2, 16, 4, 0xFFFFFFFFu, 290, 4, 0, 0},
        ScanCase{"mode 3, whole units", 3, 16, 4, 320, 0, 0, 0, 0},
        ScanCase{"mode 3, unknown length, a short last pair", 3, 16, 4, 0xFFFFFFFFu, 290, 0, 0, 0},
        ScanCase{"mode 3, a window that ends in a short pair", 3, 16, 4, 300, 0, 0, 0, 0},
        ScanCase{"mode 3, a short last pair, blocks cutting lines", 3, 16, 4, 300, 0, 0, 0, 50000},
        ScanCase{"mode 1, unknown length", 1, 16, 4, 0xFFFFFFFFu, 250, 0, 0, 0},
        ScanCase{"mode 6, unknown length", 6, 0, 4, 0xFFFFFFFFu, 290, 0, 0, 0},
        ScanCase{"mode 6, unknown length, blocks cutting lines", 6, 0, 4, 0xFFFFFFFFu, 290, 0, 0, 30000},
        ScanCase{"mode 6, page mode", 6, 0, 4, 300, 0, 0, 0x1, 0},
        ScanCase{"one side through Modify Width", 0, 0, 1, 300, 0, 4, 0, 0},
        ScanCase{"one side through Modify Width, blocks", 0, 0, 1, 300, 0, 4, 0, 30000},
        ScanCase{"two sides in step through Modify Width", 0, 0, 4, 300, 0, 4, 0, 0},
        ScanCase{"mode 1 through Modify Width", 1, 16, 4, 300, 0, 4, 0, 0}),
    [](const ::testing::TestParamInfo<ScanCase>& info) {
      std::string name;
      for (const char* p = info.param.what; *p != '\0'; ++p) name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
      return name;
    });

}  // namespace

namespace {

// Stages need the rear side in step with the front: the flows that send each side's packets on
// their own refuse them instead of delivering a corrupt rear page.
TEST_F(SplitterScan, StagesAreRefusedWhereTheSidesTravelApart) {
  for (uint8_t mode : {6, 7}) {
    SCOPED_TRACE(static_cast<int>(mode));
    qxtest::Watchdog dog(30s);
    ScannerProfile profile = scanner->Profile();
    profile.duplexTransferMode = mode;
    scanner->SetProfile(profile);
    scanner->SetSheets(1);
    ScanParameter p{};
    p.wVersion = QX_RECORD_VERSION;
    p.wSize = sizeof p;
    p.wXRes = p.wYRes = 200;
    p.dwPixelNum = 800;
    p.dwLineNum = 100;
    p.byBitsPerPixel = 8;
    p.dwBytesPerLine = 804;
    p.dwScanMode = 2;
    p.wScanMethod = 4;
    ASSERT_EQ(QXSetParameter(kCaller, &handle, &p), QX_SUCCESS);
    int32_t result = QXStartJob(kCaller, &handle);
    if (result == QX_SUCCESS) {
      pages.emplace_back();
      result = QXStartScan(kCaller, &handle, Collect, 0);
    }
    EXPECT_EQ(result, QX_PARAMETER_CHECK_ERROR);
    QXStopJob(kCaller, &handle);
    EXPECT_FALSE(scanner->State().reserved);
  }
}

}  // namespace

namespace {

// A cancel by the callback's result mid-page through the splitter and the stage thread ends the
// job with the device given back, and the next job scans every byte.
TEST_P(SplitterScan, CancelMidPageThenACleanJob) {
  const ScanCase& c = GetParam();
  if (c.ctrl != 0) GTEST_SKIP() << "page mode cancels are the job control's";
  qxtest::Watchdog dog(60s, c.what);
  ScannerProfile profile = scanner->Profile();
  profile.duplexTransferMode = c.duplexMode;
  profile.duplexInterleave = c.interleaveLines;
  scanner->SetProfile(profile);
  scanner->SetSheets(3);
  if (c.sheetLines != 0) scanner->Images()->SetPageLength({c.sheetLines, 0});
  ScanParameter p{};
  p.wVersion = QX_RECORD_VERSION;
  p.wSize = sizeof p;
  p.wXRes = p.wYRes = 200;
  p.dwPixelNum = 800;
  p.dwLineNum = c.lines;
  p.byBitsPerPixel = 8;
  p.dwBytesPerLine = 800 + c.padBytes;
  p.dwScanMode = 2;
  p.wScanMethod = c.method;
  ASSERT_EQ(QXSetParameter(kCaller, &handle, &p), QX_SUCCESS);
  ASSERT_EQ(QXStartJob(kCaller, &handle), QX_SUCCESS);
  cancelAtCall = 1;
  int32_t lastStart = 0;
  const uint32_t block = (800 + c.padBytes) * 20;  // several calls a page
  ScanBatch(block, &lastStart);
  EXPECT_EQ(pages.size(), 1u);  // the job ended with the cancelled page
  EXPECT_EQ(QXStopJob(kCaller, &handle), QX_SUCCESS);
  EXPECT_FALSE(scanner->State().reserved);

  // The next job starts at once and delivers its sheet whole.
  cancelAtCall = 0;
  pages.clear();
  scanner->SetSheets(1);
  ASSERT_EQ(QXStartJob(kCaller, &handle), QX_SUCCESS);
  const std::vector<int32_t> stops = ScanBatch(0, &lastStart);
  const uint32_t sides = c.method == 4 ? 2 : 1;
  EXPECT_EQ(stops, std::vector<int32_t>(sides, QX_SUCCESS));
  ASSERT_EQ(pages.size(), sides);
  const uint32_t sheet = scanner->Images()->SheetsFed() - 1;
  for (uint32_t i = 0; i < sides; ++i) EXPECT_TRUE(pages[i].bytes == Expected(sheet, i, c.padBytes)) << i;
  EXPECT_EQ(QXStopJob(kCaller, &handle), QX_SUCCESS);
}

}  // namespace
