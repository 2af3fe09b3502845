// Whole scans through the exports alone, as a front end makes them: the driver started on the
// virtual bus, the scanner opened by the real USB back end, parameters set, a job started, pages
// read with QXStartScan/QXStopScan (or QXStartRead/QXStopRead) until the feeder is empty, the job
// stopped. Raw pages are compared byte for byte with the scanner's pattern; JPEG pages in each
// form the scanner can send are decoded and compared with the scanner's own picture.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "core/DeviceContext.h"
#include "device/DeviceManager.h"
#include "pipeline/JpegTestSupport.h"
#include "platform/Clock.h"
#include "platform/Sync.h"
#include "platform/Usb.h"
#include "platform/UsbVirtual.h"
#include "qxdrv.h"
#include "sim/ImageDelivery.h"
#include "sim/JpegPages.h"
#include "sim/PageSource.h"
#include "sim/VirtualScanner.h"
#include "support/CaseName.h"
#include "pipeline/VirtualDriverFixture.h"
#include "support/Watchdog.h"

using namespace std::chrono_literals;
using namespace qx;

namespace {

constexpr uint32_t kCaller = 0x51;

// What the callback collected of one page.
struct Page {
  std::vector<uint8_t> bytes;
  std::vector<int32_t> codes;  // every non-zero code of every call
  int32_t lines = 0, pixels = 0;  // of the last call with data
  uint32_t calls = 0;
  bool ended = false;  // end of page or side, or a failure
};

// The picture of a stream, at most `maxRows` rows of it (plainly upsampled, so that a row does not
// depend on rows below a cropped frame's end).
struct Pixels {
  uint32_t width = 0, height = 0, components = 0;
  std::vector<uint8_t> samples;
  bool ok = false;
};

Pixels Decode(const std::vector<uint8_t>& stream, uint32_t maxRows = UINT32_MAX) {
  const qxtest::DecodedImage image = qxtest::DecodeJpeg(stream);
  Pixels out;
  if (!image.ok) return out;
  out.width = static_cast<uint32_t>(image.width);
  out.components = static_cast<uint32_t>(image.components);
  out.height = std::min<uint32_t>(static_cast<uint32_t>(image.height), maxRows);
  const size_t rowBytes = static_cast<size_t>(out.width) * out.components;
  out.samples.assign(image.pixels.begin(), image.pixels.begin() + static_cast<std::ptrdiff_t>(rowBytes * out.height));
  out.ok = true;
  return out;
}

// The threads that have called an application callback, and how many of them have ended. Once
// all have ended no late call can come, so a test can wait for that instead of for a while.
struct CallerThreads {
  std::mutex mutex;
  std::condition_variable changed;
  uint32_t started = 0;
  uint32_t ended = 0;

  // Counts the calling thread once, and its end when it exits. The test's own thread, which
  // outlives every test, is not counted.
  static void Note() {
    if (std::this_thread::get_id() == testThread) return;
    thread_local Notice notice;
  }
  static inline const std::thread::id testThread = std::this_thread::get_id();
  void WaitAllEnded() {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [this] { return ended == started; });
  }

 private:
  struct Notice {
    Notice();
    ~Notice();
  };
};
// Never destroyed: a driver thread may still be running its thread-local destructors (this
// count among them) while the process exits.
CallerThreads& g_callerThreads = *new CallerThreads;
CallerThreads::Notice::Notice() {
  std::lock_guard<std::mutex> lock(g_callerThreads.mutex);
  ++g_callerThreads.started;
}
CallerThreads::Notice::~Notice() {
  std::lock_guard<std::mutex> lock(g_callerThreads.mutex);
  ++g_callerThreads.ended;
  g_callerThreads.changed.notify_all();
}

class ScanExports : public ::testing::Test, protected qxtest::VirtualDriverFixture {
 public:
  static ScanExports* current;

  void SetUp() override {
    current = this;
    OpenDriver(kCaller);
  }
  void TearDown() override {
    CloseDriver(kCaller);
  }

  static ScanParameter Params(uint32_t mode, uint16_t method, uint32_t lines = 300) {
    ScanParameter p{};
    p.wVersion = QX_RECORD_VERSION;
    p.wSize = sizeof p;
    p.wXRes = p.wYRes = 200;
    p.dwPixelNum = 800;
    p.dwLineNum = lines;
    p.byBitsPerPixel = (mode & 0xFF) == 4 ? 24 : 8;
    p.dwBytesPerLine = p.dwPixelNum * p.byBitsPerPixel / 8;
    p.dwScanMode = mode;
    p.wScanMethod = method;
    return p;
  }

  static int32_t Collect(uint32_t caller, DeviceHandle* device, uint8_t* buffer, uint32_t size, int32_t lines,
                         int32_t pixels, CallbackStatus* status) {
    CallerThreads::Note();
    ScanExports* self = current;
    std::unique_lock<std::mutex> lock(self->mutex);
    EXPECT_EQ(caller, kCaller);
    EXPECT_EQ(device, &self->handle);
    Page& page = self->pages.back();
    ++page.calls;
    if (buffer != nullptr && size != 0 && size != 0xFFFFFFFFu) {
      page.bytes.insert(page.bytes.end(), buffer, buffer + size);
      page.lines = lines;
      page.pixels = pixels;
    }
    for (int32_t c : status->lStatusCodes) {
      if (c == 0) continue;
      page.codes.push_back(c);
      if (!self->IsMessage(c)) page.ended = true;
    }
    if (self->onCall) self->onCall(page);
    self->changed.notify_all();
    const int32_t result = self->callbackResult;
    const uint32_t calls = page.calls;
    lock.unlock();
    if (self->holdCall) self->holdCall(calls);
    return result;
  }

  // Starts a page: a new record for the callback, then the page's start, whose result it gives.
  int32_t BeginPage(uint32_t blockSize, bool readMode = false) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      pages.emplace_back();
    }
    const int32_t start = readMode ? QXStartRead(kCaller, &handle, Collect, blockSize)
                                   : QXStartScan(kCaller, &handle, Collect, blockSize);
    if (start != QX_SUCCESS) {
      std::lock_guard<std::mutex> lock(mutex);
      pages.pop_back();
    }
    return start;
  }

  // Waits until the page under way is as `done` wants it.
  template <class Done>
  void WaitPage(Done done) {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [&] { return done(pages.back()); });
  }

  // One page through the exports: its start, the wait for its end, its stop. The start's result
  // when the page did not start.
  int32_t ScanPage(uint32_t blockSize, int32_t* stop, bool readMode = false) {
    const int32_t start = BeginPage(blockSize, readMode);
    if (start != QX_SUCCESS) return start;
    WaitPage([](const Page& page) { return page.ended; });
    *stop = readMode ? QXStopRead(kCaller, &handle) : QXStopScan(kCaller, &handle, 0);
    return QX_SUCCESS;
  }

  // Pages until the feeder is empty; the stops' results.
  std::vector<int32_t> ScanBatch(uint32_t blockSize, int32_t* lastStart = nullptr) {
    std::vector<int32_t> stops;
    for (int i = 0; i < 20; ++i) {
      int32_t stop = 0;
      const int32_t start = ScanPage(blockSize, &stop);
      if (start != QX_SUCCESS) {
        if (lastStart != nullptr) *lastStart = start;
        break;
      }
      stops.push_back(stop);
      // A failed page ends the job; the application does not go on.
      if (stop != QX_SUCCESS && !IsMessage(stop)) break;
    }
    return stops;
  }

  std::vector<uint8_t> Expected(uint32_t sheet, uint32_t side) const {
    return SimRawSide(PatternPageSource(), scanner->Images()->LastFormat(), sheet, side);
  }

  // The scanner's own picture of a JPEG side: its stream as encoded whole, cut to `rows`.
  Pixels DevicePicture(uint32_t sheet, uint32_t side, uint32_t rows) const {
    SimJpegPage page;
    EXPECT_TRUE(EncodeSimJpegSide(PatternPageSource(), scanner->Images()->LastFormat(), sheet, side,
                                  SimJpegForm::WholeStream, 0, scanner->Images()->JpegTables(), &page));
    return Decode(page.bytes, rows);
  }

  void ExpectDeviceGivenBack() const {
    EXPECT_FALSE(scanner->State().reserved);
    EXPECT_EQ(scanner->UnexpectedTransfers(), 0u);
  }

  // A page past `maxBytes` bytes or `maxCalls` calls is cancelled by the callback's result, so
  // that a case whose page never ends fails in place of spinning or filling the memory.
  void CapPages(size_t maxBytes, uint32_t maxCalls) {
    onCall = [this, maxBytes, maxCalls](Page& page) {
      if (page.bytes.size() <= maxBytes && page.calls <= maxCalls) return;
      page.ended = true;
      callbackResult = 2;
    };
  }
  void UncapPages() {
    callbackResult = 0;
    onCall = nullptr;
  }

  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Page> pages;
  std::function<void(Page&)> onCall;  // under the lock, at every call
  std::function<void(uint32_t calls)> holdCall;  // after it, without the lock: may wait
  // The codes that ride on a page that goes on, by the job's settings (ExtParam0 0: a multiple
  // feed is a message, a skew fails the page). Any other code the callback gets ends the page:
  // the driver makes no more calls for it.
  std::vector<int32_t> messages = {QX_MULTIPLE_FEED, QX_BLANK_PAGE};
  bool IsMessage(int32_t code) const { return std::find(messages.begin(), messages.end(), code) != messages.end(); }
  int32_t callbackResult = 0;
};
ScanExports* ScanExports::current = nullptr;

struct RawBatchCase {
  const char* what;
  uint32_t mode;
  uint16_t method;
  uint32_t blockSize;
  uint32_t sheets;
} const kRawBatchCases[] = {
    {"gray, whole pages", 2, 1, 0, 3},
    {"colour, blocks of whole lines", 4, 1, 2400 * 50, 2},
    {"colour, blocks cutting lines", 4, 1, 100000, 2},
    {"gray, a block larger than any page", 2, 1, 0xFFFFFFFFu, 2},
    {"gray, two-sided", 2, 4, 0, 2},
};

class RawBatchesEveryByte : public ScanExports, public ::testing::WithParamInterface<RawBatchCase> {};

TEST_P(RawBatchesEveryByte, Case) {
  const RawBatchCase& c = GetParam();
  SCOPED_TRACE(c.what);
  qxtest::Watchdog dog(60s, c.what);
  pages.clear();
  scanner->SetSheets(c.sheets);
  const ScanParameter p = Params(c.mode, c.method);
  ASSERT_EQ(QXSetParameter(kCaller, &handle, &p), QX_SUCCESS);
  ASSERT_EQ(QXStartJob(kCaller, &handle), QX_SUCCESS);
  int32_t lastStart = 0;
  const std::vector<int32_t> stops = ScanBatch(c.blockSize, &lastStart);
  const uint32_t sides = c.method == 4 ? 2 : 1;
  EXPECT_EQ(stops, std::vector<int32_t>(c.sheets * sides, QX_SUCCESS));
  // The page after the last one finds the feeder empty.
  EXPECT_EQ(lastStart, QX_NO_PAPER_IN_ADF);
  ASSERT_EQ(pages.size(), c.sheets * sides);
  for (uint32_t i = 0; i < pages.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(pages[i].bytes == Expected(i / sides, i % sides));
    EXPECT_EQ(pages[i].pixels, 800);
    // The last call reports the end of the page and only that.
    ASSERT_FALSE(pages[i].codes.empty());
    EXPECT_EQ(pages[i].codes.back(), QX_END_OF_PAGE);
  }
  ImageInformation* info = nullptr;
  ASSERT_EQ(QXRequestImageInfo(kCaller, &handle, &info), QX_SUCCESS);
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(+info->dwWidth, 800u);
  EXPECT_EQ(+info->dwHeight, 300u);
  QXMemFree(kCaller, info);
  EXPECT_EQ(QXStopJob(kCaller, &handle), QX_SUCCESS);
  ExpectDeviceGivenBack();
}
INSTANTIATE_TEST_SUITE_P(ScanExports, RawBatchesEveryByte, ::testing::ValuesIn(kRawBatchCases), qxtest::CaseName<RawBatchCase>);

// The feeding modes: page by page on the application's word (page mode), one continuous
// stream cut into pages, and the two-sided transfer modes that need no line splitter.
struct FeedingModeCase {
  const char* what;
  uint16_t method, ctrl;
  uint8_t duplexMode;
  uint32_t blockSize;
} const kFeedingModeCases[] = {
    {"page mode", 1, 0x1, 0, 0},
    {"continuous, whole pages", 1, 0x4, 0, 0},
    {"continuous, blocks", 1, 0x4, 0, 64000},
    {"two-sided, page after page (4)", 4, 0, 4, 0},
    {"two-sided, page after page (5)", 4, 0, 5, 50000},
    {"two-sided, end of side between (6)", 4, 0, 6, 0},
    {"two-sided, blocks in turn (7)", 4, 0, 7, 50000},
};

class FeedingModesEveryByte : public ScanExports, public ::testing::WithParamInterface<FeedingModeCase> {};

TEST_P(FeedingModesEveryByte, Case) {
  const FeedingModeCase& c = GetParam();
  SCOPED_TRACE(c.what);
  qxtest::Watchdog dog(60s, c.what);
  pages.clear();
  if (c.duplexMode != 0) {
    ScannerProfile profile = scanner->Profile();
    profile.duplexTransferMode = c.duplexMode;
    scanner->SetProfile(profile);
  }
  scanner->SetSheets(3);
  ScanParameter p = Params(2, c.method);
  p.wCtrlMode = c.ctrl;
  ASSERT_EQ(QXSetParameter(kCaller, &handle, &p), QX_SUCCESS);
  ASSERT_EQ(QXStartJob(kCaller, &handle), QX_SUCCESS);
  const std::vector<int32_t> stops = ScanBatch(c.blockSize);
  const uint32_t sides = c.method == 4 ? 2 : 1;
  ASSERT_EQ(pages.size(), 3 * sides);
  EXPECT_EQ(stops, std::vector<int32_t>(3 * sides, QX_SUCCESS));
  for (uint32_t i = 0; i < pages.size(); ++i) {
    EXPECT_TRUE(pages[i].bytes == Expected(i / sides, i % sides)) << "page " << i;
  }
  EXPECT_EQ(QXStopJob(kCaller, &handle), QX_SUCCESS);
  ExpectDeviceGivenBack();
}
INSTANTIATE_TEST_SUITE_P(ScanExports, FeedingModesEveryByte, ::testing::ValuesIn(kFeedingModeCases), qxtest::CaseName<FeedingModeCase>);

// A fixed-length page is padded to the lines asked for. A page of unknown length has no such
// length: asked for both, it is as long as its sheet, in every flow of the sides (padded to the
// unknown-length mark it would never end).
struct UnknownFixedCase {
  const char* what;
  uint32_t mode;
  uint16_t method, ctrl;
  uint8_t duplexMode;
  uint32_t blockSize;
} const kUnknownFixedCases[] = {
    {"gray, one side", 2, 1, 0x2, 0, 0},
    {"colour, one side, page mode, blocks", 4, 1, 0x3, 0, 100000},
    {"gray, two sides", 2, 4, 0x2, 0, 0},
    {"colour, two sides, end of side between (6)", 4, 4, 0x2, 6, 0},
    {"gray, two sides, blocks in turn (7), page mode", 2, 4, 0x3, 7, 50000},
};

class FixedLengthOfUnknownLength : public ScanExports, public ::testing::WithParamInterface<UnknownFixedCase> {};

TEST_P(FixedLengthOfUnknownLength, IsTheSheetsLength) {
  const UnknownFixedCase& c = GetParam();
  qxtest::Watchdog dog(60s, c.what);
  constexpr uint32_t kSheetLines = 250;
  pages.clear();
  ScannerProfile profile = scanner->Profile();
  profile.duplexTransferMode = c.duplexMode;
  scanner->SetProfile(profile);
  scanner->Images()->SetPageLength({kSheetLines, 0});
  scanner->SetSheets(2);
  ScanParameter p = Params(c.mode, c.method, 0xFFFFFFFFu);
  p.wCtrlMode = c.ctrl;
  const size_t sheetBytes = static_cast<size_t>(p.dwBytesPerLine) * kSheetLines;
  CapPages(4 * sheetBytes, UINT32_MAX);
  ASSERT_EQ(QXSetParameter(kCaller, &handle, &p), QX_SUCCESS);
  ASSERT_EQ(QXStartJob(kCaller, &handle), QX_SUCCESS);
  const std::vector<int32_t> stops = ScanBatch(c.blockSize);
  const uint32_t sides = c.method == 4 ? 2 : 1;
  ASSERT_EQ(pages.size(), 2 * sides);
  EXPECT_EQ(stops, std::vector<int32_t>(2 * sides, QX_SUCCESS));
  SimPageFormat format = scanner->Images()->LastFormat();
  format.lines = kSheetLines;
  for (uint32_t i = 0; i < pages.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(pages[i].bytes.size(), sheetBytes);
    EXPECT_TRUE(pages[i].bytes == SimRawSide(PatternPageSource(), format, i / sides, i % sides));
    ASSERT_FALSE(pages[i].codes.empty());
    EXPECT_EQ(pages[i].codes.back(), QX_END_OF_PAGE);
  }
  UncapPages();
  EXPECT_EQ(QXStopJob(kCaller, &handle), QX_SUCCESS);
  ExpectDeviceGivenBack();
}
INSTANTIATE_TEST_SUITE_P(ScanExports, FixedLengthOfUnknownLength, ::testing::ValuesIn(kUnknownFixedCases),
                         qxtest::CaseName<UnknownFixedCase>);

// Continuous jobs, four sheets, each page its sheet byte for byte and the job ended at a page
// start with an empty feeder, where the stream's packets and the application's blocks fall
// unlike its pages:
// - sheets of a packet or two (windows shorter than a read block): every sheet's page
//   information comes among the few headers after the end of the sheet before, which the
//   continuous reader takes as plain packets (its payload is no image data), and after the last
//   sheet the headers behind its data (page information saying the feeder is empty, its end of
//   page, the job's end) are still in the pipe when the next page starts;
// - blocks that do not divide the page: the last request of a page must not take the next
//   page's first bytes.
struct ContinuousPagesCase {
  const char* what;
  uint32_t lines;
  uint16_t ctrl;
  uint32_t blockSize;
} const kContinuousPagesCases[] = {
    {"one line, whole pages", 1, 0x4, 0},
    {"one line, fixed length, blocks", 1, 0x6, 100000},
    {"50 lines, small blocks", 50, 0x4, 7},
    {"50 lines, fixed length, whole pages", 50, 0x6, 0},
    {"100 lines, whole pages", 100, 0x4, 0},
    {"100 lines, blocks", 100, 0x4, 100000},
    {"100 lines, fixed length, small blocks", 100, 0x6, 7},
    {"120 lines, fixed length, blocks", 120, 0x6, 100000},
    {"200 lines, small blocks", 200, 0x4, 7},
    {"200 lines, blocks of more than half a page", 200, 0x4, 100000},
    {"600 lines, fixed length, blocks", 600, 0x6, 333333},
    {"1000 lines, blocks", 1000, 0x4, 333333},
};

class ContinuousPagesAreTheirSheets : public ScanExports, public ::testing::WithParamInterface<ContinuousPagesCase> {};

TEST_P(ContinuousPagesAreTheirSheets, EachPageIsItsSheetAndTheJobEnds) {
  const ContinuousPagesCase& c = GetParam();
  qxtest::Watchdog dog(60s, c.what);
  constexpr uint32_t kSheets = 4;
  pages.clear();
  scanner->SetSheets(kSheets);
  ScanParameter p = Params(2, 1, c.lines);
  p.wCtrlMode = c.ctrl;
  CapPages(SIZE_MAX, 300000);
  ASSERT_EQ(QXSetParameter(kCaller, &handle, &p), QX_SUCCESS);
  ASSERT_EQ(QXStartJob(kCaller, &handle), QX_SUCCESS);
  int32_t lastStart = 0;
  const std::vector<int32_t> stops = ScanBatch(c.blockSize, &lastStart);
  UncapPages();
  // The empty feeder ends the job: at the last page's stop when the scanner found it while that
  // page was read (a stream whose sheets end on a read's end has no end of page between them),
  // else at the next page's start.
  ASSERT_EQ(stops.size(), kSheets);
  for (uint32_t i = 0; i + 1 < kSheets; ++i) EXPECT_EQ(stops[i], QX_SUCCESS) << i;
  if (stops.back() == QX_SUCCESS) {
    EXPECT_EQ(lastStart, QX_NO_PAPER_IN_ADF);
  } else {
    EXPECT_EQ(stops.back(), QX_NO_PAPER_IN_ADF);
  }
  ASSERT_EQ(pages.size(), kSheets);
  for (uint32_t i = 0; i < kSheets; ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(pages[i].bytes == Expected(i, 0));
    ASSERT_FALSE(pages[i].codes.empty());
    EXPECT_EQ(pages[i].codes.back(), QX_END_OF_PAGE);
  }
  EXPECT_EQ(QXStopJob(kCaller, &handle), QX_SUCCESS);
  ExpectDeviceGivenBack();
}
INSTANTIATE_TEST_SUITE_P(ScanExports, ContinuousPagesAreTheirSheets, ::testing::ValuesIn(kContinuousPagesCases),
                         qxtest::CaseName<ContinuousPagesCase>);

// Every raw image type the scanner offers, and one it does not.
struct RawTypeCase {
  uint32_t mode;
  uint8_t bits;
} const kRawTypeCases[] = {{0, 1}, {1, 1}, {3, 1}, {5, 1}, {2, 4}, {2, 16}, {4, 32}, {4, 48}};

class EveryOfferedRawTypeEveryByte : public ScanExports, public ::testing::WithParamInterface<RawTypeCase> {};

TEST_P(EveryOfferedRawTypeEveryByte, Case) {
  const RawTypeCase& c = GetParam();
  SCOPED_TRACE(std::to_string(c.mode) + " at " + std::to_string(c.bits) + " bits");
  qxtest::Watchdog dog(60s);
  pages.clear();
  scanner->SetSheets(1);
  ScanParameter p = Params(c.mode, 1);
  p.byBitsPerPixel = c.bits;
  p.dwBytesPerLine = p.dwPixelNum * c.bits / 8;
  ASSERT_EQ(QXSetParameter(kCaller, &handle, &p), QX_SUCCESS);
  ASSERT_EQ(QXStartJob(kCaller, &handle), QX_SUCCESS);
  EXPECT_EQ(ScanBatch(0), std::vector<int32_t>{QX_SUCCESS});
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_EQ(pages[0].bytes.size(), static_cast<size_t>(p.dwBytesPerLine) * 300);
  EXPECT_TRUE(pages[0].bytes == Expected(0, 0));
  EXPECT_EQ(QXStopJob(kCaller, &handle), QX_SUCCESS);
  ExpectDeviceGivenBack();
}
INSTANTIATE_TEST_SUITE_P(ScanExports, EveryOfferedRawTypeEveryByte, ::testing::ValuesIn(kRawTypeCases));

TEST_F(ScanExports, InfraredIsNotAmongTheScannersModes) {
  // Infrared: not among the scanner's modes.
  const ScanParameter infrared = Params(6, 1);
  EXPECT_EQ(QXSetParameter(kCaller, &handle, &infrared), QX_PARAMETER_CHECK_ERROR);
}

TEST_F(ScanExports, ReadModeReservesForReadingBack) {
  qxtest::Watchdog dog(60s);
  scanner->SetSheets(1);
  const ScanParameter p = Params(2, 1);
  ASSERT_EQ(QXSetParameter(kCaller, &handle, &p), QX_SUCCESS);
  int32_t stop = -1;
  ASSERT_EQ(ScanPage(0, &stop, /*readMode=*/true), QX_SUCCESS);
  EXPECT_EQ(stop, QX_SUCCESS);
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_TRUE(pages[0].bytes == Expected(0, 0));
  // The page is reserved and released for reading back (3), inside the job's own reservation (2).
  std::vector<std::pair<uint8_t, uint8_t>> units;
  for (const SimCommandRecord& r : scanner->CommandLog()) {
    const uint8_t op = r.command.cdb[0];
    if (op == sim_op::kReserveUnit || op == sim_op::kReleaseUnit) units.emplace_back(op, r.command.cdb[11]);
  }
  const std::vector<std::pair<uint8_t, uint8_t>> expected = {
      {sim_op::kReserveUnit, 2}, {sim_op::kReserveUnit, 3}, {sim_op::kReleaseUnit, 3}, {sim_op::kReleaseUnit, 2}};
  EXPECT_EQ(units, expected);
  EXPECT_EQ(QXStopJob(kCaller, &handle), QX_SUCCESS);
  ExpectDeviceGivenBack();
}

// The application ends a sheet's front page early (its callback says stop): the rest of the
// front is dropped, and the rear, the next page, still comes whole, as does the next sheet.
class FrontPageEndedEarlyStillGivesItsRear : public ScanExports, public ::testing::WithParamInterface<uint8_t> {};

TEST_P(FrontPageEndedEarlyStillGivesItsRear, Case) {
  const uint8_t mode = GetParam();
  SCOPED_TRACE(static_cast<int>(mode));
  qxtest::Watchdog dog(60s);
  pages.clear();
  ScannerProfile profile = scanner->Profile();
  profile.duplexTransferMode = mode;
  scanner->SetProfile(profile);
  scanner->SetSheets(2);
  // A slow link: the front's end reaches the reader while it still reads the sheet.
  scanner->Images()->SetLinkRate(8'000'000);
  const ScanParameter p = Params(2, 4);
  ASSERT_EQ(QXSetParameter(kCaller, &handle, &p), QX_SUCCESS);
  ASSERT_EQ(QXStartJob(kCaller, &handle), QX_SUCCESS);
  onCall = [&](Page& page) {
    const bool stop = pages.size() == 1 && page.calls == 1;
    callbackResult = stop ? 1 : 0;
    if (stop) page.ended = true;  // no more calls for this page
  };
  EXPECT_EQ(ScanBatch(40000), std::vector<int32_t>(4, QX_SUCCESS));
  onCall = nullptr;
  callbackResult = 0;
  ASSERT_EQ(pages.size(), 4u);
  EXPECT_EQ(pages[0].bytes.size(), 40000u);
  for (uint32_t i = 1; i < 4; ++i) EXPECT_TRUE(pages[i].bytes == Expected(i / 2, i % 2)) << "page " << i;
  EXPECT_EQ(QXStopJob(kCaller, &handle), QX_SUCCESS);
  ExpectDeviceGivenBack();
}
INSTANTIATE_TEST_SUITE_P(ScanExports, FrontPageEndedEarlyStillGivesItsRear, ::testing::Values(0, 4, 5, 6, 7));

// A cancel from another thread, or by the callback's result, ends the page and the job with
// -2010 (in the page's last call or as its stop's result); the scanner is given back, and a new
// job on the same handle goes on with the next sheet.
enum class CancelWay { OtherThread, CallbackResult };

class CancelledJobThenACleanOne : public ScanExports, public ::testing::WithParamInterface<CancelWay> {};

TEST_P(CancelledJobThenACleanOne, Case) {
  const CancelWay how = GetParam();
  SCOPED_TRACE(how == CancelWay::OtherThread ? "another thread" : "callback result");
  qxtest::Watchdog dog(60s);
  pages.clear();
  scanner->SetSheets(2);
  // Slow enough that the page is still being read when the cancel comes.
  scanner->Images()->SetLinkRate(2'000'000);
  const ScanParameter p = Params(2, 1, 1000);
  ASSERT_EQ(QXSetParameter(kCaller, &handle, &p), QX_SUCCESS);
  ASSERT_EQ(QXStartJob(kCaller, &handle), QX_SUCCESS);
  std::thread canceller;
  if (how == CancelWay::OtherThread) {
    onCall = [&](Page& page) {
      if (page.calls == 1) canceller = std::thread([&] { EXPECT_EQ(QXStopScan(kCaller, &handle, 1), QX_SUCCESS); });
    };
    // The second call waits for the cancel, so it lands mid-page however slow this machine is.
    DeviceContext* ctx = GetDeviceManager()->FindDeviceByHandle(handle);
    ASSERT_NE(ctx, nullptr);
    holdCall = [ctx](uint32_t calls) {
      for (;;) {
        {
          CritSecGuard guard(&ctx->progress.cs);
          if (calls != 2 || ctx->progress.Cancel != 0) return;
        }
        std::this_thread::sleep_for(1ms);
      }
    };
  } else {
    onCall = [&](Page& page) {
      if (page.calls == 1) callbackResult = 2;
    };
  }
  ASSERT_EQ(BeginPage(16000), QX_SUCCESS);
  WaitPage([&](const Page& page) { return page.ended || (how == CancelWay::CallbackResult && page.calls > 0); });
  const int32_t stop = QXStopScan(kCaller, &handle, 0);
  if (canceller.joinable()) canceller.join();
  onCall = nullptr;
  holdCall = nullptr;
  callbackResult = 0;
  const std::vector<int32_t>& codes = pages[0].codes;
  EXPECT_TRUE(stop == QX_READ_ABORT || std::find(codes.begin(), codes.end(), QX_READ_ABORT) != codes.end())
      << stop;
  EXPECT_LT(pages[0].bytes.size(), static_cast<size_t>(800) * 1000);
  EXPECT_EQ(QXStopJob(kCaller, &handle), QX_SUCCESS);
  ExpectDeviceGivenBack();

  scanner->Images()->SetLinkRate(0);
  pages.clear();
  ASSERT_EQ(QXStartJob(kCaller, &handle), QX_SUCCESS);
  int32_t lastStart = 0;
  EXPECT_EQ(ScanBatch(0, &lastStart), std::vector<int32_t>{QX_SUCCESS});
  EXPECT_EQ(lastStart, QX_NO_PAPER_IN_ADF);
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_TRUE(pages[0].bytes == Expected(1, 0));
  EXPECT_EQ(QXStopJob(kCaller, &handle), QX_SUCCESS);
  ExpectDeviceGivenBack();
}
INSTANTIATE_TEST_SUITE_P(ScanExports, CancelledJobThenACleanOne, ::testing::Values(CancelWay::OtherThread, CancelWay::CallbackResult));

// The application lets go mid-page: by stopping the job, terminating the device or the driver.
// The page cut short gets its end, a last call that carries the cancel; when the call returns
// the job is over: no more calls of the callback, the scanner given back, and the next job
// (after opening again where the call closed) scans cleanly.
enum class LetGoWay { StopJob, TerminateDevice, TerminateDriver };

class LettingGoMidPageEndsTheJob : public ScanExports, public ::testing::WithParamInterface<LetGoWay> {};

TEST_P(LettingGoMidPageEndsTheJob, Case) {
  const LetGoWay how = GetParam();
  SCOPED_TRACE(static_cast<int>(how));
  qxtest::Watchdog dog(60s);
  pages.clear();
  scanner->SetSheets(2);
  scanner->Images()->SetLinkRate(4'000'000);
  const ScanParameter p = Params(2, 1, 1000);
  ASSERT_EQ(QXSetParameter(kCaller, &handle, &p), QX_SUCCESS);
  ASSERT_EQ(QXStartJob(kCaller, &handle), QX_SUCCESS);
  // The page's second call waits until the page is being stopped, so the page is mid-way
  // when the call comes, however slow this machine is.
  DeviceContext* ctx = GetDeviceManager()->FindDeviceByHandle(handle);
  ASSERT_NE(ctx, nullptr);
  holdCall = [ctx](uint32_t calls) {
    while (calls == 2 && ctx->page.ApStop.load() == 0) std::this_thread::sleep_for(1ms);
  };
  ASSERT_EQ(BeginPage(16000), QX_SUCCESS);
  WaitPage([](const Page& page) { return page.calls > 0; });
  switch (how) {
    case LetGoWay::StopJob: EXPECT_EQ(QXStopJob(kCaller, &handle), QX_READ_ABORT); break;
    case LetGoWay::TerminateDevice: EXPECT_EQ(QXTerminateDevice(kCaller, &handle), QX_SUCCESS); break;
    case LetGoWay::TerminateDriver: EXPECT_EQ(QXTerminateDriver(), QX_SUCCESS); break;
  }
  uint32_t calls;
  {
    std::lock_guard<std::mutex> lock(mutex);
    calls = pages.back().calls;
  }
  // A call after the return could only come from a thread that has not ended yet.
  g_callerThreads.WaitAllEnded();
  {
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(pages.back().calls, calls);
  }
  holdCall = nullptr;
  // The stop came after the first call and before the page could run on past the second;
  // the page's end came with the stop.
  EXPECT_GE(calls, 2u);
  EXPECT_LE(calls, 3u);
  {
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_TRUE(pages.back().ended);
    ASSERT_FALSE(pages.back().codes.empty());
    EXPECT_EQ(pages.back().codes.back(), QX_READ_ABORT);
  }
  EXPECT_LE(pages.back().bytes.size(), 32000u);
  ExpectDeviceGivenBack();

  if (how == LetGoWay::TerminateDriver) {
    ASSERT_EQ(QXInitializeDriver(1), QX_SUCCESS);
  }
  if (how != LetGoWay::StopJob) {
    ASSERT_EQ(QXInitializeDevice(kCaller, nullptr, &handle), QX_SUCCESS);
  }
  scanner->Images()->SetLinkRate(0);
  pages.clear();
  ASSERT_EQ(QXSetParameter(kCaller, &handle, &p), QX_SUCCESS);
  ASSERT_EQ(QXStartJob(kCaller, &handle), QX_SUCCESS);
  int32_t stop = -1;
  ASSERT_EQ(ScanPage(0, &stop), QX_SUCCESS);
  EXPECT_EQ(stop, QX_SUCCESS);
  EXPECT_EQ(pages[0].bytes.size(), static_cast<size_t>(800) * 1000);
  EXPECT_TRUE(pages[0].bytes == Expected(1, 0));
  EXPECT_EQ(QXStopJob(kCaller, &handle), QX_SUCCESS);
  ExpectDeviceGivenBack();
}
INSTANTIATE_TEST_SUITE_P(ScanExports, LettingGoMidPageEndsTheJob, ::testing::Values(LetGoWay::StopJob, LetGoWay::TerminateDevice, LetGoWay::TerminateDriver));

// Inside the callback, while the scan thread waits in QXStopScan for that very page: an export
// that would wait for the scan thread answers -2001 at once, the cancel and the status during a
// job run beside, and the stop comes to its end.
TEST_F(ScanExports, ExportsFromTheCallbackNeverWaitForTheScanThread) {
  qxtest::Watchdog dog(60s);
  scanner->SetSheets(1);
  scanner->Images()->SetLinkRate(4'000'000);
  const ScanParameter p = Params(2, 1, 1000);
  ASSERT_EQ(QXSetParameter(kCaller, &handle, &p), QX_SUCCESS);
  ASSERT_EQ(QXStartJob(kCaller, &handle), QX_SUCCESS);
  DeviceContext* ctx = GetDeviceManager()->FindDeviceByHandle(handle);
  ASSERT_NE(ctx, nullptr);
  int32_t info = 0, status = 0, cancel = -1;
  holdCall = [&](uint32_t calls) {
    if (calls != 2) return;
    while (ctx->page.ApStop.load() == 0) std::this_thread::sleep_for(1ms);
    ImageInformation* record = nullptr;
    info = QXRequestImageInfo(kCaller, &handle, &record);
    if (record != nullptr) QXMemFree(kCaller, record);
    status = QXDeviceStatus(kCaller, &handle);
    cancel = QXStopScan(kCaller, &handle, 1);
  };
  ASSERT_EQ(BeginPage(16000), QX_SUCCESS);
  WaitPage([](const Page& page) { return page.calls > 0; });
  QXStopScan(kCaller, &handle, 0);
  holdCall = nullptr;
  EXPECT_EQ(info, QX_SCANNER_BUSY);
  EXPECT_EQ(status, QX_SCANNER_BUSY);
  EXPECT_EQ(cancel, QX_SUCCESS);
  QXStopJob(kCaller, &handle);
  ExpectDeviceGivenBack();
}

// JPEG pages as the scanner sends them: one stream in transfer blocks, strips that each carry
// headers, or entropy-coded data alone. The driver hands each page over as one stream of the
// size asked for; its picture is the scanner's own, also when the scanner encoded more lines
// (its JPEG line multiple) than the application asked for.
struct JpegMode {
  const char* what;
  uint32_t scanMode;
} const kJpegModes[] = {{"gray", 0x6000002}, {"colour 2x2", 0x3000004}, {"colour 2x1", 0x4000004},
                        {"colour 1x1", 0x5000004}};
struct JpegForm {
  const char* what;
  SimJpegForm form;
  uint32_t stripLines;
} const kJpegForms[] = {{"whole stream", SimJpegForm::WholeStream, 0},
                        {"strips of 16", SimJpegForm::Strips, 16},
                        {"strips of 64", SimJpegForm::Strips, 64},
                        {"entropy data only", SimJpegForm::EntropyOnly, 0}};
// The scanner encodes whole rows of 16 lines: 290 leaves a row of gray blocks past the frame.
const uint32_t kJpegLines[] = {290u, 300u, 304u};
using JpegCase = std::tuple<JpegMode, JpegForm, uint32_t>;

std::string JpegCaseName(const ::testing::TestParamInfo<JpegCase>& info) {
  const auto& [m, f, lines] = info.param;
  std::string name = std::string(m.what) + " " + f.what + " " + std::to_string(lines) + " lines";
  for (char& ch : name) {
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  }
  return name;
}

class JpegPagesInEveryFormDecodeToTheScannersPicture : public ScanExports,
                                                       public ::testing::WithParamInterface<JpegCase> {};

TEST_P(JpegPagesInEveryFormDecodeToTheScannersPicture, Case) {
  const auto& [m, f, lines] = GetParam();
  const std::string what = std::string(m.what) + ", " + f.what + ", " + std::to_string(lines) + " lines";
  SCOPED_TRACE(what);
  qxtest::Watchdog dog(60s, what);
  pages.clear();
  scanner->SetSheets(1);
  scanner->Images()->SetJpegForm(f.form, f.stripLines);
  const ScanParameter p = Params(m.scanMode, 1, lines);
  ASSERT_EQ(QXSetParameter(kCaller, &handle, &p), QX_SUCCESS);
  ASSERT_EQ(QXStartJob(kCaller, &handle), QX_SUCCESS);
  int32_t stop = -1;
  ASSERT_EQ(ScanPage(0, &stop), QX_SUCCESS);
  EXPECT_EQ(stop, QX_SUCCESS);
  EXPECT_EQ(QXStopJob(kCaller, &handle), QX_SUCCESS);
  ASSERT_EQ(pages.size(), 1u);
  const Page& page = pages[0];
  EXPECT_EQ(page.lines, static_cast<int32_t>(lines));
  EXPECT_EQ(page.pixels, 800);
  const qxtest::DecodeResult clean = qxtest::Djpeg(page.bytes.data(), page.bytes.size());
  EXPECT_EQ(clean.exitCode, 0);
  EXPECT_EQ(clean.errors, "");
  const Pixels got = Decode(page.bytes);
  ASSERT_TRUE(got.ok);
  EXPECT_EQ(got.width, 800u);
  EXPECT_EQ(got.height, lines);
  EXPECT_EQ(got.components, m.scanMode == 0x6000002 ? 1u : 3u);
  const Pixels want = DevicePicture(0, 0, lines);
  ASSERT_TRUE(want.ok);
  EXPECT_TRUE(got.samples == want.samples);
  ExpectDeviceGivenBack();
}
INSTANTIATE_TEST_SUITE_P(ScanExports, JpegPagesInEveryFormDecodeToTheScannersPicture,
                         ::testing::Combine(::testing::ValuesIn(kJpegModes), ::testing::ValuesIn(kJpegForms),
                                            ::testing::ValuesIn(kJpegLines)),
                         JpegCaseName);

// What the scanner reports on the second of three sheets, as the application sees it: a message
// on a page that goes on, or the page's failure that ends the job, by the job's settings.
struct SheetEventCase {
  const char* what;
  SimSheetEvent event;
  uint32_t extParam0;
  std::vector<int32_t> messages;  // of the job's settings
  std::vector<int32_t> stops;
  int32_t code;        // among the second page's codes
  bool wholeSecond;    // the second page's bytes are the sheet's
} const kSheetEventCases[] = {
    {"multifeed as a message", SimSheetEvent::Multifeed, 0, {QX_MULTIPLE_FEED}, {0, 0, 0}, QX_MULTIPLE_FEED, true},
    {"multifeed stops the job", SimSheetEvent::Multifeed, 0x10, {}, {0, QX_MULTIPLE_FEED}, QX_MULTIPLE_FEED, false},
    {"skew stops the job", SimSheetEvent::Skew, 0, {}, {0, QX_OCCUR_SKEW}, QX_OCCUR_SKEW, false},
    {"skew as a message", SimSheetEvent::Skew, 0x40, {QX_OCCUR_SKEW}, {0, 0, 0}, QX_OCCUR_SKEW, true},
    {"jam", SimSheetEvent::Jam, 0, {}, {0, QX_PAPER_JAM}, QX_PAPER_JAM, false},
    {"blank page", SimSheetEvent::BlankPage, 0, {QX_BLANK_PAGE}, {0, 0, 0}, QX_BLANK_PAGE, false},
    {"no paper", SimSheetEvent::NoPaper, 0, {}, {0, QX_NO_PAPER_IN_ADF}, QX_NO_PAPER_IN_ADF, false},
};

class SheetEventsReachTheApplication : public ScanExports, public ::testing::WithParamInterface<SheetEventCase> {};

TEST_P(SheetEventsReachTheApplication, Case) {
  const SheetEventCase& c = GetParam();
  SCOPED_TRACE(c.what);
  qxtest::Watchdog dog(60s, c.what);
  pages.clear();
  messages = c.messages;
  scanner->SetSheets(3);
  scanner->Images()->AddSheetFault({c.event, 1, 0, UINT64_MAX - 1});
  ScanParameter p = Params(2, 1);
  p.dwExtParam0 = c.extParam0;
  ASSERT_EQ(QXSetParameter(kCaller, &handle, &p), QX_SUCCESS);
  ASSERT_EQ(QXStartJob(kCaller, &handle), QX_SUCCESS);
  EXPECT_EQ(ScanBatch(0), c.stops);
  ASSERT_GE(pages.size(), 2u);
  EXPECT_TRUE(pages[0].bytes == Expected(0, 0));
  const std::vector<int32_t>& codes = pages[1].codes;
  EXPECT_NE(std::find(codes.begin(), codes.end(), c.code), codes.end());
  const std::vector<uint8_t> sheet = Expected(1, 0);
  if (c.wholeSecond) {
    EXPECT_TRUE(pages[1].bytes == sheet);
  } else {
    // Whatever came of the sheet is its beginning.
    EXPECT_LT(pages[1].bytes.size(), sheet.size());
    EXPECT_TRUE(std::equal(pages[1].bytes.begin(), pages[1].bytes.end(), sheet.begin()));
  }
  if (c.stops.size() == 3) {
    EXPECT_TRUE(pages[2].bytes == Expected(2, 0));
  }
  EXPECT_EQ(QXStopJob(kCaller, &handle), QX_SUCCESS);
  ExpectDeviceGivenBack();
}
INSTANTIATE_TEST_SUITE_P(ScanExports, SheetEventsReachTheApplication, ::testing::ValuesIn(kSheetEventCases), qxtest::CaseName<SheetEventCase>);

// JPEG pages read in blocks of the application's size, batch and continuous: the blocks cut the
// scanner's stream anywhere, and each page still comes as one stream.
struct JpegBlockCase {
  SimJpegForm form;
  uint32_t blockSize;
  uint16_t ctrl;
} const kJpegBlockCases[] = {{SimJpegForm::Strips, 1000, 0},
                   {SimJpegForm::WholeStream, 65536, 0x4},
                   {SimJpegForm::EntropyOnly, 5000, 0x4},
                   {SimJpegForm::Strips, 5000, 0x4}};

class JpegPagesReadInBlocks : public ScanExports, public ::testing::WithParamInterface<JpegBlockCase> {};

TEST_P(JpegPagesReadInBlocks, Case) {
  const JpegBlockCase& c = GetParam();
  SCOPED_TRACE(std::to_string(static_cast<int>(c.form)) + ", blocks of " + std::to_string(c.blockSize) +
               (c.ctrl != 0 ? ", continuous" : ""));
  qxtest::Watchdog dog(60s);
  pages.clear();
  scanner->SetSheets(2);
  scanner->Images()->SetJpegForm(c.form, 16);
  ScanParameter p = Params(0x3000004, 1, 290);
  p.wCtrlMode = c.ctrl;
  ASSERT_EQ(QXSetParameter(kCaller, &handle, &p), QX_SUCCESS);
  ASSERT_EQ(QXStartJob(kCaller, &handle), QX_SUCCESS);
  EXPECT_EQ(ScanBatch(c.blockSize), std::vector<int32_t>(2, QX_SUCCESS));
  ASSERT_EQ(pages.size(), 2u);
  for (uint32_t i = 0; i < 2; ++i) {
    EXPECT_EQ(pages[i].calls, 1u) << "page " << i;
    EXPECT_EQ(qxtest::Djpeg(pages[i].bytes.data(), pages[i].bytes.size()).errors, "");
    const Pixels got = Decode(pages[i].bytes);
    const Pixels want = DevicePicture(i, 0, 290);
    ASSERT_TRUE(got.ok && want.ok);
    EXPECT_TRUE(got.samples == want.samples) << "page " << i;
  }
  EXPECT_EQ(QXStopJob(kCaller, &handle), QX_SUCCESS);
  ExpectDeviceGivenBack();
}
INSTANTIATE_TEST_SUITE_P(ScanExports, JpegPagesReadInBlocks, ::testing::ValuesIn(kJpegBlockCases));

// Two-sided JPEG: each side is its own stream, from its own pipe, in every transfer mode without
// a line splitter.
struct TwoSidedJpegCase {
  uint8_t mode;
  SimJpegForm form;
} const kTwoSidedJpegCases[] = {{0, SimJpegForm::WholeStream}, {0, SimJpegForm::Strips}, {4, SimJpegForm::WholeStream},
                   {4, SimJpegForm::Strips},      {6, SimJpegForm::WholeStream}, {6, SimJpegForm::Strips},
                   {7, SimJpegForm::WholeStream}, {7, SimJpegForm::Strips}};

class TwoSidedJpegPagesDecodeToTheScannersPictures : public ScanExports, public ::testing::WithParamInterface<TwoSidedJpegCase> {};

TEST_P(TwoSidedJpegPagesDecodeToTheScannersPictures, Case) {
  const TwoSidedJpegCase& c = GetParam();
  SCOPED_TRACE(std::to_string(c.mode) + (c.form == SimJpegForm::Strips ? ", strips" : ", whole stream"));
  qxtest::Watchdog dog(60s);
  pages.clear();
  scanner->Images()->SetJpegForm(c.form, 32);
  ScannerProfile profile = scanner->Profile();
  profile.duplexTransferMode = c.mode;
  scanner->SetProfile(profile);
  scanner->SetSheets(2);
  const ScanParameter p = Params(0x6000002, 4, 290);
  ASSERT_EQ(QXSetParameter(kCaller, &handle, &p), QX_SUCCESS);
  ASSERT_EQ(QXStartJob(kCaller, &handle), QX_SUCCESS);
  EXPECT_EQ(ScanBatch(0), std::vector<int32_t>(4, QX_SUCCESS));
  ASSERT_EQ(pages.size(), 4u);
  for (uint32_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    const qxtest::DecodeResult clean = qxtest::Djpeg(pages[i].bytes.data(), pages[i].bytes.size());
    EXPECT_EQ(clean.errors, "");
    const Pixels got = Decode(pages[i].bytes);
    const Pixels want = DevicePicture(i / 2, i % 2, 290);
    ASSERT_TRUE(got.ok && want.ok);
    EXPECT_EQ(got.height, 290u);
    EXPECT_TRUE(got.samples == want.samples);
  }
  EXPECT_EQ(QXStopJob(kCaller, &handle), QX_SUCCESS);
  ExpectDeviceGivenBack();
}
INSTANTIATE_TEST_SUITE_P(ScanExports, TwoSidedJpegPagesDecodeToTheScannersPictures, ::testing::ValuesIn(kTwoSidedJpegCases));

// Sides that compress to sizes far apart: noise on one side of a sheet, a smooth ramp on the
// other, the noisy side front on even sheets and rear on odd ones.
class UnevenSides : public PageSource {
 public:
  void Fill(uint32_t sheet, uint32_t side, uint32_t line, uint32_t offset, uint8_t* out,
            uint32_t count) const override {
    for (uint32_t i = 0; i < count; ++i) {
      const uint32_t x = offset + i;
      if (side == sheet % 2) {
        uint32_t h = (x * 0x9E3779B1u) ^ (line * 0x85EBCA77u) ^ (sheet * 0xC2B2AE3Du) ^ side;
        h ^= h >> 15;
        h *= 0x2C1B3C6Du;
        out[i] = static_cast<uint8_t>(h >> 13);
      } else {
        out[i] = static_cast<uint8_t>(64 + (line / 4 + x / 16) % 128);
      }
    }
  }
};

// Two-sided JPEG whose sides differ in size, the larger one front and then rear, ending in the
// same transfer block or blocks apart: each side comes whole to its own end, in every transfer
// mode that allows JPEG, and decodes cleanly to the scanner's own picture of that side.
TEST_F(ScanExports, TwoSidedJpegSidesOfDifferentSizesComeWhole) {
  struct Length {
    const char* what;
    uint32_t mode;
    uint32_t lines;
  } const lengths[] = {{"gray, short", 0x6000002, 290}, {"colour, long", 0x3000004, 1200}};
  for (uint8_t mode : {0, 4, 5, 6, 7}) {
    for (const Length& length : lengths) {
      for (SimJpegForm form : {SimJpegForm::WholeStream, SimJpegForm::Strips}) {
        SCOPED_TRACE(std::to_string(mode) + ", " + length.what +
                     (form == SimJpegForm::Strips ? ", strips" : ", whole stream"));
        TearDown();
        SetUp();
        qxtest::Watchdog dog(60s);
        pages.clear();
        auto source = std::make_shared<UnevenSides>();
        scanner->SetPageSource(source);
        scanner->Images()->SetJpegForm(form, 32);
        ScannerProfile profile = scanner->Profile();
        profile.duplexTransferMode = mode;
        scanner->SetProfile(profile);
        scanner->SetSheets(2);
        const ScanParameter p = Params(length.mode, 4, length.lines);
        ASSERT_EQ(QXSetParameter(kCaller, &handle, &p), QX_SUCCESS);
        ASSERT_EQ(QXStartJob(kCaller, &handle), QX_SUCCESS);
        EXPECT_EQ(ScanBatch(0), std::vector<int32_t>(4, QX_SUCCESS));
        ASSERT_EQ(pages.size(), 4u);
        for (uint32_t i = 0; i < 4; ++i) {
          SCOPED_TRACE(i);
          SimJpegPage want;
          ASSERT_TRUE(EncodeSimJpegSide(*source, scanner->Images()->LastFormat(), i / 2, i % 2,
                                        SimJpegForm::WholeStream, 0, scanner->Images()->JpegTables(), &want));
          EXPECT_EQ(qxtest::Djpeg(pages[i].bytes.data(), pages[i].bytes.size()).errors, "");
          const Pixels got = Decode(pages[i].bytes);
          const Pixels expected = Decode(want.bytes, length.lines);
          ASSERT_TRUE(got.ok && expected.ok);
          EXPECT_EQ(got.height, length.lines);
          EXPECT_TRUE(got.samples == expected.samples);
        }
        // The content does what the case is about: the noisy side is several times larger.
        EXPECT_GT(pages[0].bytes.size(), 3 * pages[1].bytes.size());
        EXPECT_GT(pages[3].bytes.size(), 3 * pages[2].bytes.size());
        EXPECT_EQ(QXStopJob(kCaller, &handle), QX_SUCCESS);
        ExpectDeviceGivenBack();
      }
    }
  }
}

// The line-interleaved modes have no splitter to part the sides: a two-sided JPEG job there is
// refused at its first page with -2005, before any sheet is fed.
TEST_F(ScanExports, TwoSidedJpegInLineInterleavedModesIsRefused) {
  for (uint8_t mode : {1, 2, 3}) {
    SCOPED_TRACE(static_cast<int>(mode));
    TearDown();
    SetUp();
    qxtest::Watchdog dog(60s);
    pages.clear();
    ScannerProfile profile = scanner->Profile();
    profile.duplexTransferMode = mode;
    scanner->SetProfile(profile);
    scanner->SetSheets(1);
    const ScanParameter p = Params(0x6000002, 4, 290);
    ASSERT_EQ(QXSetParameter(kCaller, &handle, &p), QX_SUCCESS);
    ASSERT_EQ(QXStartJob(kCaller, &handle), QX_SUCCESS);
    EXPECT_EQ(BeginPage(0), QX_PARAMETER_CHECK_ERROR);
    EXPECT_EQ(scanner->Images()->SheetsFed(), 0u);
    EXPECT_EQ(QXStopJob(kCaller, &handle), QX_SUCCESS);
    ExpectDeviceGivenBack();
  }
}

// One page's bytes for a scan on a second scanner, whose callback cannot use the fixture's.
struct SecondPage {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<uint8_t> bytes;
  bool ended = false;
};
SecondPage* g_secondPage = nullptr;

int32_t CollectSecond(uint32_t, DeviceHandle*, uint8_t* buffer, uint32_t size, int32_t, int32_t,
                      CallbackStatus* status) {
  SecondPage& page = *g_secondPage;
  std::lock_guard<std::mutex> lock(page.mutex);
  if (buffer != nullptr && size != 0 && size != 0xFFFFFFFFu) page.bytes.insert(page.bytes.end(), buffer, buffer + size);
  for (int32_t c : status->lStatusCodes) page.ended |= c != 0 && c != QX_MULTIPLE_FEED && c != QX_BLANK_PAGE;
  page.changed.notify_all();
  return 0;
}

// Two scanners, each named by its Target ID, scan at the same time from two threads: every byte
// reaches the right application page.
TEST_F(ScanExports, TwoScannersScanAtOnce) {
  qxtest::Watchdog dog(60s);
  QXTerminateDevice(kCaller, &handle);
  QXTerminateDriver();
  ScannerProfile profile = DefaultScannerProfile();
  profile.serial = "SECOND";
  std::shared_ptr<VirtualScanner> second = VirtualScanner::Create(profile);
  ASSERT_EQ(second->Attach(3), kUsbOk);
  ASSERT_EQ(QXInitializeDriver(1), QX_SUCCESS);
  DeviceList* list = nullptr;
  int32_t count = 0;
  ASSERT_EQ(QXGetDeviceList(kCaller, &list, &count), QX_SUCCESS);
  std::vector<std::string> ids;
  for (DeviceNode* n = list->pDeviceNode; n != nullptr && static_cast<int32_t>(ids.size()) < count; n = n->pNext) {
    ids.emplace_back(n->DeviceName);
  }
  QXMemFree(kCaller, list);
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_NE(ids[0], ids[1]);
  DeviceHandle secondHandle = 0;
  ASSERT_EQ(QXInitializeDevice(kCaller, ids[0].c_str(), &handle), QX_SUCCESS);
  ASSERT_EQ(QXInitializeDevice(kCaller, ids[1].c_str(), &secondHandle), QX_SUCCESS);
  scanner->SetSheets(3);
  second->SetSheets(3);

  // The first scanner through the fixture, gray; the second, colour, on its own thread.
  std::vector<std::vector<uint8_t>> secondPages;
  std::thread other([&] {
    SecondPage page;
    g_secondPage = &page;
    const ScanParameter p = Params(4, 1);
    ASSERT_EQ(QXSetParameter(kCaller, &secondHandle, &p), QX_SUCCESS);
    ASSERT_EQ(QXStartJob(kCaller, &secondHandle), QX_SUCCESS);
    while (QXStartScan(kCaller, &secondHandle, CollectSecond, 50000) == QX_SUCCESS) {
      std::unique_lock<std::mutex> lock(page.mutex);
      page.changed.wait(lock, [&] { return page.ended; });
      lock.unlock();
      EXPECT_EQ(QXStopScan(kCaller, &secondHandle, 0), QX_SUCCESS);
      lock.lock();
      secondPages.push_back(std::move(page.bytes));
      page.bytes.clear();
      page.ended = false;
    }
    EXPECT_EQ(QXStopJob(kCaller, &secondHandle), QX_SUCCESS);
  });
  const ScanParameter p = Params(2, 1);
  ASSERT_EQ(QXSetParameter(kCaller, &handle, &p), QX_SUCCESS);
  ASSERT_EQ(QXStartJob(kCaller, &handle), QX_SUCCESS);
  EXPECT_EQ(ScanBatch(50000), std::vector<int32_t>(3, QX_SUCCESS));
  other.join();
  g_secondPage = nullptr;

  ASSERT_EQ(pages.size(), 3u);
  ASSERT_EQ(secondPages.size(), 3u);
  for (uint32_t i = 0; i < 3; ++i) {
    EXPECT_TRUE(pages[i].bytes == Expected(i, 0)) << "first scanner, page " << i;
    EXPECT_TRUE(secondPages[i] == SimRawSide(PatternPageSource(), second->Images()->LastFormat(), i, 0))
        << "second scanner, page " << i;
  }
  EXPECT_EQ(QXTerminateDevice(kCaller, &secondHandle), QX_SUCCESS);
  ExpectDeviceGivenBack();
  EXPECT_FALSE(second->State().reserved);
}

}  // namespace
