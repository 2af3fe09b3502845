// Infrared-alone and ultraviolet jobs through the exports, on a virtual scanner of the model with
// infrared and ultraviolet handling: each sheet gives the pages its image type asks for, every
// byte as the scanner drew that image (normal picture, infrared plane, ultraviolet image), and
// each page's information says which image it holds. Image types the scanner does not offer, or
// that have no two-sided flow, are refused before anything is scanned.
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <iterator>
#include <mutex>
#include <string>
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

constexpr uint32_t kCaller = 0x54;
constexpr uint32_t kPixels = 400;
constexpr int32_t kRefused = QX_PARAMETER_CHECK_ERROR;

enum class Kind { Normal, Infrared, Ultraviolet };

struct Page {
  std::vector<uint8_t> bytes;
  std::vector<int32_t> codes;
  uint32_t calls = 0;
  bool ended = false;
  uint32_t infoMode = 0xFFFFFFFFu, infoBytesPerLine = 0, infoSize = 0;
};

struct IrUvCase {
  const char* what;
  uint32_t scanMode, bits;
  uint16_t method;            // 1 one side, 4 two sides
  std::vector<Kind> perSheet; // the pages of one sheet, each for every side in turn
  uint32_t sheetLines = 0;    // 0: as the window asks (120 lines); else unknown length, this long
  uint8_t duplexMode = 0;     // how the scanner sends a sheet's two sides
};

constexpr uint16_t kInterleaveLines = 16;  // none of the sheets is a whole number of units of it

class IrUvExports : public ::testing::Test, protected qxtest::VirtualDriverFixture {
 public:
  static IrUvExports* current;

  void SetUp() override { current = this; }
  void TearDown() override { CloseDriver(kCaller); }

  static int32_t Collect(uint32_t, DeviceHandle*, uint8_t* buffer, uint32_t size, int32_t, int32_t,
                         CallbackStatus* status) {
    IrUvExports* self = current;
    std::lock_guard<std::mutex> lock(self->mutex);
    Page& page = self->pages.back();
    ++page.calls;
    if (buffer != nullptr && size != 0 && size != 0xFFFFFFFFu) {
      page.bytes.insert(page.bytes.end(), buffer, buffer + size);
    }
    for (int32_t c : status->lStatusCodes) {
      if (c == 0) continue;
      page.codes.push_back(c);
      page.ended = true;
    }
    self->changed.notify_all();
    return self->pages.size() == 1 && page.calls == self->cancelAtCall ? 2 : 0;
  }

  static ScanParameter Params(uint32_t scanMode, uint32_t bits, uint16_t method, uint32_t lines) {
    ScanParameter p{};
    p.wVersion = QX_RECORD_VERSION;
    p.wSize = sizeof p;
    p.wXRes = p.wYRes = 200;
    p.dwPixelNum = kPixels;
    p.dwLineNum = lines;
    p.byBitsPerPixel = static_cast<uint8_t>(bits);
    p.dwBytesPerLine = kPixels * bits / 8;
    p.dwScanMode = scanMode;
    p.wScanMethod = method;
    return p;
  }

  // Pages until a start fails, each page's information taken after its stop; the stops' results.
  std::vector<int32_t> ScanBatch(uint32_t blockSize, int32_t* lastStart) {
    std::vector<int32_t> stops;
    for (int i = 0; i < 30; ++i) {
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
        changed.wait(lock, [&] {
          const Page& page = pages.back();
          return page.ended || (pages.size() == 1 && cancelAtCall != 0 && page.calls >= cancelAtCall);
        });
      }
      stops.push_back(QXStopScan(kCaller, &handle, 0));
      ImageInformation* info = nullptr;
      if (QXRequestImageInfo(kCaller, &handle, &info) == QX_SUCCESS && info != nullptr) {
        std::lock_guard<std::mutex> lock(mutex);
        pages.back().infoMode = info->dwScanMode;
        pages.back().infoBytesPerLine = info->dwBytesPerLine;
        pages.back().infoSize = info->dwImageSize;
        QXMemFree(kCaller, info);
      }
      if (stops.back() != QX_SUCCESS) break;
    }
    return stops;
  }

  // What the scanner drew for one image of one side of a sheet.
  static std::vector<uint8_t> Picture(Kind kind, uint32_t sheet, uint32_t side, uint32_t bits, uint32_t lines) {
    const PatternPageSource pattern;
    if (kind == Kind::Normal) {
      SimPageFormat f;
      f.pixels = kPixels;
      f.lines = lines;
      f.bitsPerPixel = bits;
      f.bytesPerLine = kPixels * bits / 8;
      return SimRawSide(pattern, f, sheet, side);
    }
    const uint32_t base = kind == Kind::Infrared ? kSimInfraredSide : kSimUltravioletSide;
    std::vector<uint8_t> out(static_cast<size_t>(kPixels) * lines);
    for (uint32_t y = 0; y < lines; ++y) pattern.Fill(sheet, base + side, y, 0, &out[size_t{y} * kPixels], kPixels);
    return out;
  }

  // Checks every page of `sheets` sheets, the first of them `firstSheet`, against the case.
  void ExpectPages(const IrUvCase& c, uint32_t firstSheet, uint32_t sheets, size_t firstPage = 0) {
    const uint32_t sides = c.method == 4 ? 2 : 1;
    const uint32_t lines = c.sheetLines != 0 ? c.sheetLines : 120;
    const size_t perSheet = c.perSheet.size() * sides;
    std::string got;
    for (const Page& page : pages) {
      got += " " + std::to_string(page.bytes.size()) + "/" + std::to_string(page.infoMode) + "/" +
             std::to_string(page.codes.empty() ? 0 : page.codes.back());
    }
    SCOPED_TRACE("bytes/mode/code:" + got);
    ASSERT_EQ(pages.size(), firstPage + sheets * perSheet);
    for (size_t i = firstPage; i < pages.size(); ++i) {
      SCOPED_TRACE("page " + std::to_string(i));
      const size_t n = i - firstPage;
      const uint32_t sheet = firstSheet + static_cast<uint32_t>(n / perSheet);
      const Kind kind = c.perSheet[n % perSheet / sides];
      const uint32_t side = static_cast<uint32_t>(n % sides);
      const std::vector<uint8_t> want = Picture(kind, sheet, side, c.bits, lines);
      EXPECT_EQ(pages[i].bytes.size(), want.size());
      EXPECT_TRUE(pages[i].bytes == want);
      ASSERT_FALSE(pages[i].codes.empty());
      EXPECT_EQ(pages[i].codes.back(), QX_END_OF_PAGE);
      const uint32_t mode = kind == Kind::Infrared ? 6 : kind == Kind::Ultraviolet ? 7 : (c.scanMode & 0xFFFFFFu);
      EXPECT_EQ(pages[i].infoMode, mode);
      EXPECT_EQ(pages[i].infoSize, want.size());
      EXPECT_EQ(pages[i].infoBytesPerLine, kind == Kind::Normal ? kPixels * c.bits / 8 : kPixels);
    }
  }

  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Page> pages;
  uint32_t cancelAtCall = 0;  // 0: never; else the callback cancels at this call of the first page
};
IrUvExports* IrUvExports::current = nullptr;

using K = Kind;
const IrUvCase kOneFlowCases[] = {
    {"infrared alone", 6, 8, 1, {K::Infrared}},
    {"infrared alone, two sides", 6, 8, 4, {K::Infrared}},
    // The same image type under the other order of its name.
    {"infrared alone with ultraviolet, 0x8000007", 0x8000007, 8, 1, {K::Infrared, K::Ultraviolet}},
    {"infrared alone with the ultraviolet type", 0x9000006, 8, 1, {K::Infrared, K::Ultraviolet}},
    {"infrared alone with the ultraviolet type, two sides", 0x9000006, 8, 4, {K::Infrared, K::Ultraviolet}},
    {"ultraviolet alone", 7, 8, 1, {K::Ultraviolet}},
    {"ultraviolet alone, two sides", 7, 8, 4, {K::Ultraviolet}},
    {"gray with ultraviolet", 0x9000002, 8, 1, {K::Normal, K::Ultraviolet}},
    {"colour with ultraviolet", 0x9000004, 24, 1, {K::Normal, K::Ultraviolet}},
    {"gray with ultraviolet, two sides", 0x9000002, 8, 4, {K::Normal, K::Ultraviolet}},
    {"colour with ultraviolet, two sides", 0x9000004, 24, 4, {K::Normal, K::Ultraviolet}},
    {"gray with infrared and ultraviolet", 0xA000002, 8, 1, {K::Normal, K::Infrared, K::Ultraviolet}},
    {"colour with infrared and ultraviolet", 0xA000004, 24, 1, {K::Normal, K::Infrared, K::Ultraviolet}},
    {"colour with infrared and ultraviolet, unknown length", 0xA000004, 24, 1,
     {K::Normal, K::Infrared, K::Ultraviolet}, 90},
    {"colour with infrared, unknown length", 0x8000004, 24, 1, {K::Normal, K::Infrared}, 90},
};

// Two-sided jobs in every flow of the sides that reads a sheet's ultraviolet image: interleaved
// units (with an end-of-page mark, without one), an end of file between the sides, blocks in turn.
std::vector<IrUvCase> AllCases() {
  std::vector<IrUvCase> all(std::begin(kOneFlowCases), std::end(kOneFlowCases));
  static const char* const kModeNames[] = {"", "interleaved", "interleaved with marks", "interleaved without marks",
                                           "", "", "end of file between the sides", "blocks in turn"};
  // Longer than a read block holds past an end-of-page mark: the bytes after the mark are all
  // taken for the next page, which must not end inside them.
  constexpr uint32_t kLongSheet = 300;
  static std::deque<std::string> names;  // the cases keep pointers into it
  for (uint8_t mode : {1, 2, 3, 6, 7}) {
    const IrUvCase two[] = {
        {"gray with ultraviolet", 0x9000002, 8, 4, {K::Normal, K::Ultraviolet}},
        {"colour with ultraviolet", 0x9000004, 24, 4, {K::Normal, K::Ultraviolet}},
        {"colour with ultraviolet, unknown length", 0x9000004, 24, 4, {K::Normal, K::Ultraviolet}, kLongSheet},
        {"infrared alone with the ultraviolet type", 0x9000006, 8, 4, {K::Infrared, K::Ultraviolet}},
        {"gray with ultraviolet, unknown length", 0x9000002, 8, 4, {K::Normal, K::Ultraviolet}, kLongSheet},
    };
    for (IrUvCase c : two) {
      names.push_back(std::string(c.what) + ", two sides " + kModeNames[mode]);
      c.what = names.back().c_str();
      c.duplexMode = mode;
      all.push_back(c);
    }
  }
  return all;
}
const std::vector<IrUvCase> kCases = AllCases();

class IrUvScan : public IrUvExports, public ::testing::WithParamInterface<IrUvCase> {
 protected:
  void OpenFor(const IrUvCase& c) {
    ScannerProfile profile = VirtualModelProfile(VirtualModel::InfraredUv);
    profile.duplexTransferMode = c.duplexMode;
    profile.duplexInterleave = kInterleaveLines;
    OpenDriver(kCaller, VirtualModel::InfraredUv, &profile);
  }
};

TEST_P(IrUvScan, EverySheetGivesItsImagesEveryByte) {
  const IrUvCase& c = GetParam();
  qxtest::Watchdog dog(60s, c.what);
  OpenFor(c);
  constexpr uint32_t kSheets = 2;
  scanner->SetSheets(kSheets);
  if (c.sheetLines != 0) scanner->Images()->SetPageLength({c.sheetLines, 0});
  const ScanParameter p = Params(c.scanMode, c.bits, c.method, c.sheetLines != 0 ? 0xFFFFFFFFu : 120);
  ASSERT_EQ(QXSetParameter(kCaller, &handle, &p), QX_SUCCESS);
  ASSERT_EQ(QXStartJob(kCaller, &handle), QX_SUCCESS);
  int32_t lastStart = 0;
  const std::vector<int32_t> stops = ScanBatch(0, &lastStart);
  const size_t perSheet = c.perSheet.size() * (c.method == 4 ? 2 : 1);
  EXPECT_EQ(stops, std::vector<int32_t>(kSheets * perSheet, QX_SUCCESS));
  EXPECT_EQ(lastStart, QX_NO_PAPER_IN_ADF);
  ExpectPages(c, 0, kSheets);
  EXPECT_EQ(scanner->Images()->SheetsFed(), kSheets);
  EXPECT_EQ(QXStopJob(kCaller, &handle), QX_SUCCESS);
  EXPECT_FALSE(scanner->State().reserved);
  EXPECT_EQ(scanner->UnexpectedTransfers(), 0u);
}

// A cancel by the callback mid-way through a job's first page ends the job with the device given
// back, and the next job delivers its sheet whole, every image of it.
TEST_P(IrUvScan, CancelMidPageThenACleanJob) {
  const IrUvCase& c = GetParam();
  qxtest::Watchdog dog(60s, c.what);
  OpenFor(c);
  scanner->SetSheets(3);
  if (c.sheetLines != 0) scanner->Images()->SetPageLength({c.sheetLines, 0});
  const ScanParameter p = Params(c.scanMode, c.bits, c.method, c.sheetLines != 0 ? 0xFFFFFFFFu : 120);
  ASSERT_EQ(QXSetParameter(kCaller, &handle, &p), QX_SUCCESS);
  ASSERT_EQ(QXStartJob(kCaller, &handle), QX_SUCCESS);
  cancelAtCall = 1;
  int32_t lastStart = 0;
  ScanBatch(p.dwBytesPerLine * 10, &lastStart);  // several calls a page
  EXPECT_EQ(pages.size(), 1u);
  EXPECT_EQ(QXStopJob(kCaller, &handle), QX_SUCCESS);
  EXPECT_FALSE(scanner->State().reserved);

  cancelAtCall = 0;
  pages.clear();
  scanner->SetSheets(1);
  ASSERT_EQ(QXStartJob(kCaller, &handle), QX_SUCCESS);
  const std::vector<int32_t> stops = ScanBatch(0, &lastStart);
  const size_t perSheet = c.perSheet.size() * (c.method == 4 ? 2 : 1);
  EXPECT_EQ(stops, std::vector<int32_t>(perSheet, QX_SUCCESS));
  ExpectPages(c, scanner->Images()->SheetsFed() - 1, 1);
  EXPECT_EQ(QXStopJob(kCaller, &handle), QX_SUCCESS);
  EXPECT_FALSE(scanner->State().reserved);
}

INSTANTIATE_TEST_SUITE_P(ImageTypes, IrUvScan, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<IrUvCase>& info) {
                           std::string name;
                           for (const char* p = info.param.what; *p != '\0'; ++p) {
                             name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                           }
                           return name;
                         });

// What each scanner offers decides what QXSetParameter accepts: infrared alone needs infrared,
// the two types of infrared alone with an ultraviolet part need both, and the registered model
// offers neither. An image type with an infrared plane has no two-sided flow, and a sheet's
// ultraviolet page has none where the scanner sends the sides as pages in turn: those jobs are
// refused before a sheet is fed and the device is given back.
TEST_F(IrUvExports, ImageTypesTheScannerCannotScanAreRefused) {
  struct Case {
    const char* what;
    VirtualModel model;
    bool infrared, ultraviolet;  // what the profile offers
    uint32_t scanMode, bits;
    uint16_t method;
    uint8_t duplexMode;
    int32_t setParameter, scan;  // scan: the job's first failure, or its first page's stop
  } const cases[] = {
      {"registered: infrared alone", VirtualModel::Registered, false, false, 6, 8, 1, 0, kRefused, 0},
      {"registered: 0x8000007", VirtualModel::Registered, false, false, 0x8000007, 8, 1, 0, kRefused, 0},
      {"registered: 0x9000006", VirtualModel::Registered, false, false, 0x9000006, 8, 1, 0, kRefused, 0},
      {"registered: gray with ultraviolet", VirtualModel::Registered, false, false, 0x9000002, 8, 1, 0, kRefused, 0},
      // A scanner that offers both images on a model without their handling: the windows never
      // ask for the infrared plane or the ultraviolet image, so the jobs that need them are
      // refused at their start; infrared alone is the scanner's own image type and scans.
      {"registered, both offered: infrared alone", VirtualModel::Registered, true, true, 6, 8, 1, 0, QX_SUCCESS,
       QX_SUCCESS},
      {"registered, both offered: gray with ultraviolet", VirtualModel::Registered, true, true, 0x9000002, 8, 1, 0,
       QX_SUCCESS, kRefused},
      {"registered, both offered: 0x9000006", VirtualModel::Registered, true, true, 0x9000006, 8, 1, 0, QX_SUCCESS,
       kRefused},
      {"registered, both offered: gray with infrared", VirtualModel::Registered, true, true, 0x8000002, 8, 1, 0,
       QX_SUCCESS, kRefused},
      {"registered, both offered: colour with both", VirtualModel::Registered, true, true, 0xA000004, 24, 1, 0,
       QX_SUCCESS, kRefused},
      {"infrared only: infrared alone", VirtualModel::InfraredUv, true, false, 6, 8, 1, 0, QX_SUCCESS, QX_SUCCESS},
      {"infrared only: 0x8000007", VirtualModel::InfraredUv, true, false, 0x8000007, 8, 1, 0, kRefused, 0},
      {"infrared only: 0x9000006", VirtualModel::InfraredUv, true, false, 0x9000006, 8, 1, 0, kRefused, 0},
      {"infrared only: ultraviolet alone", VirtualModel::InfraredUv, true, false, 7, 8, 1, 0, kRefused, 0},
      {"infrared only: gray with both", VirtualModel::InfraredUv, true, false, 0xA000002, 8, 1, 0, kRefused, 0},
      {"ultraviolet only: infrared alone", VirtualModel::InfraredUv, false, true, 6, 8, 1, 0, kRefused, 0},
      {"ultraviolet only: gray with ultraviolet", VirtualModel::InfraredUv, false, true, 0x9000002, 8, 1, 0,
       QX_SUCCESS, QX_SUCCESS},
      {"two sides: gray with infrared", VirtualModel::InfraredUv, true, true, 0x8000002, 8, 4, 0, QX_SUCCESS,
       kRefused},
      {"two sides: colour with both", VirtualModel::InfraredUv, true, true, 0xA000004, 24, 4, 0, QX_SUCCESS,
       kRefused},
      {"two sides in turn: gray with ultraviolet", VirtualModel::InfraredUv, true, true, 0x9000002, 8, 4, 4,
       QX_SUCCESS, kRefused},
      {"two sides in turn, unit kept: colour with ultraviolet", VirtualModel::InfraredUv, true, true, 0x9000004, 24,
       4, 5, QX_SUCCESS, kRefused},
      {"two sides in turn: 0x9000006", VirtualModel::InfraredUv, true, true, 0x9000006, 8, 4, 4, QX_SUCCESS,
       kRefused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    qxtest::Watchdog dog(30s, c.what);
    ScannerProfile profile = VirtualModelProfile(c.model);
    profile.SetInfrared(c.infrared);
    profile.SetUltraviolet(c.ultraviolet);
    profile.duplexTransferMode = c.duplexMode;
    profile.duplexInterleave = 16;
    OpenDriver(kCaller, c.model, &profile);
    scanner->SetSheets(1);
    const ScanParameter p = Params(c.scanMode, c.bits, c.method, 120);
    EXPECT_EQ(QXSetParameter(kCaller, &handle, &p), c.setParameter);
    if (c.setParameter == QX_SUCCESS) {
      int32_t result = QXStartJob(kCaller, &handle);
      if (result == QX_SUCCESS) {
        pages.clear();
        int32_t lastStart = QX_SUCCESS;
        const std::vector<int32_t> stops = ScanBatch(0, &lastStart);
        result = stops.empty() ? lastStart : stops.front();
      }
      EXPECT_EQ(result, c.scan);
      if (c.scan != QX_SUCCESS) {
        EXPECT_EQ(scanner->Images()->SheetsFed(), 0u);
      }
      QXStopJob(kCaller, &handle);
    }
    EXPECT_FALSE(scanner->State().reserved);
    CloseDriver(kCaller);
  }
  // TearDown closes once more: a driver that is already down takes it quietly.
  OpenDriver(kCaller, VirtualModel::InfraredUv);
}

}  // namespace
