// The JPEG wirings through the exports alone, on virtual scanners whose models bring them: the
// scanner's JPEG handed on as raw lines (a model that cannot hand JPEG to the application), the
// scanner's JPEG decoded and encoded again (a model that re-encodes fixed-length pages, and the
// registered model when a stage must touch the lines), and short fixed-length pages padded with
// each side's colour. Pages are checked against the scanner's own picture, decoded by
// libjpeg-turbo; every JPEG the application gets must pass djpeg -strict silently.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "pipeline/JpegTestSupport.h"
#include "pipeline/VirtualDriverFixture.h"
#include "qxdrv.h"
#include "sim/DocumentPage.h"
#include "sim/ImageDelivery.h"
#include "sim/JpegPages.h"
#include "sim/PageSource.h"
#include "sim/VirtualModels.h"
#include "support/CaseName.h"
#include "support/Watchdog.h"

using namespace std::chrono_literals;
using namespace qx;

namespace {

constexpr uint32_t kCaller = 0x52;
constexpr uint32_t kPixels = 400;
constexpr uint32_t kGrayJpeg = 0x6000002, kColourJpeg = 0x3000004;

struct Page {
  std::vector<uint8_t> bytes;
  std::vector<int32_t> codes;
  uint32_t calls = 0;
  bool ended = false;  // end of page, or a failure
};

// libjpeg-turbo's picture of a stream with its default (smooth) chroma upsampling, as the
// driver's decoder upsamples, `rows` rows of it at most; empty for a stream it refuses.
qxtest::Bytes Reference(const qxtest::Bytes& stream, uint32_t rows = UINT32_MAX) {
  const qxtest::DecodeResult clean = qxtest::Djpeg(stream.data(), stream.size());
  if (clean.exitCode != 0) return {};
  jpeg_decompress_struct info{};
  jpeg_error_mgr error{};
  info.err = jpeg_std_error(&error);
  jpeg_create_decompress(&info);
  jpeg_mem_src(&info, stream.data(), static_cast<unsigned long>(stream.size()));
  jpeg_read_header(&info, TRUE);
  jpeg_start_decompress(&info);
  const size_t row = static_cast<size_t>(info.output_width) * info.output_components;
  qxtest::Bytes out(row * info.output_height);
  while (info.output_scanline < info.output_height) {
    JSAMPROW line = out.data() + row * info.output_scanline;
    jpeg_read_scanlines(&info, &line, 1);
  }
  jpeg_finish_decompress(&info);
  jpeg_destroy_decompress(&info);
  out.resize(std::min<size_t>(out.size(), row * rows));
  return out;
}

// The scanner's own picture of a side: its whole stream decoded by libjpeg-turbo, `rows` rows.
qxtest::Bytes Picture(const PageSource& source, const SimPageFormat& format, uint32_t sheet, uint32_t side,
                      uint32_t rows, const SimJpegTables& tables) {
  SimJpegPage page;
  if (!EncodeSimJpegSide(source, format, sheet, side, SimJpegForm::WholeStream, 0, tables, &page)) return {};
  return Reference(page.bytes, rows);
}

// Two decoders of one stream differ by the rounding of their transforms and upsampling only.
void ExpectSameDecode(const qxtest::Bytes& got, const qxtest::Bytes& want) {
  ASSERT_EQ(got.size(), want.size());
  int worst = 0;
  uint64_t sum = 0;
  for (size_t i = 0; i < got.size(); ++i) {
    const int d = std::abs(static_cast<int>(got[i]) - static_cast<int>(want[i]));
    worst = std::max(worst, d);
    sum += static_cast<uint64_t>(d);
  }
  EXPECT_LE(worst, 8);
  EXPECT_LT(static_cast<double>(sum) / static_cast<double>(got.size()), 1.0);
}

// A second lossy pass stays near the first picture on average.
void ExpectNear(const qxtest::Bytes& got, const qxtest::Bytes& want) {
  ASSERT_EQ(got.size(), want.size());
  uint64_t sum = 0;
  for (size_t i = 0; i < got.size(); ++i) sum += static_cast<uint64_t>(std::abs(got[i] - want[i]));
  EXPECT_LT(static_cast<double>(sum) / static_cast<double>(got.size()), 6.0);
}

// The text of a stream's comment segment, empty without one.
std::string Comment(const qxtest::Bytes& stream) {
  const std::vector<qxtest::Segment> segments = qxtest::HeaderSegments(stream);
  const qxtest::Segment* com = qxtest::FindSegment(segments, 0xFE);
  if (com == nullptr || com->offset + 4 > stream.size()) return std::string();
  const size_t end = std::min(stream.size(), com->offset + com->size);
  return std::string(stream.begin() + static_cast<long>(com->offset + 4), stream.begin() + static_cast<long>(end));
}

class JpegWiringExports : public ::testing::Test, protected qxtest::VirtualDriverFixture {
 public:
  static JpegWiringExports* current;

  void Open(VirtualModel model, uint32_t sheets, bool documentPages = false, uint8_t duplexMode = 0) {
    current = this;
    ScannerProfile profile = VirtualModelProfile(model);
    profile.duplexTransferMode = duplexMode;
    // A background colour of its own for each side, so that padding shows whose colour it took.
    for (size_t i = 0; i < 9; ++i) profile.inquiry[inquiry::kPadColours + i] = static_cast<uint8_t>(40 + 17 * i);
    OpenDriver(kCaller, model, &profile);
    if (documentPages) {
      source = std::make_shared<DocumentPageSource>();
      scanner->SetPageSource(source);
    }
    scanner->SetSheets(sheets);
  }
  void TearDown() override { CloseDriver(kCaller); }

  static ScanParameter Params(uint32_t mode, bool colour, uint16_t method, uint32_t lines, uint16_t ctrl = 0) {
    ScanParameter p{};
    p.wVersion = QX_RECORD_VERSION;
    p.wSize = sizeof p;
    p.wXRes = p.wYRes = 200;
    p.dwPixelNum = kPixels;
    p.dwLineNum = lines;
    p.byBitsPerPixel = colour ? 24 : 8;
    p.dwBytesPerLine = kPixels * p.byBitsPerPixel / 8;
    p.dwScanMode = mode;
    p.wScanMethod = method;
    p.wCtrlMode = ctrl;
    return p;
  }

  static int32_t Collect(uint32_t, DeviceHandle*, uint8_t* buffer, uint32_t size, int32_t, int32_t,
                         CallbackStatus* status) {
    JpegWiringExports* self = current;
    std::lock_guard<std::mutex> lock(self->mutex);
    Page& page = self->pages.back();
    ++page.calls;
    if (buffer != nullptr && size != 0 && size != 0xFFFFFFFFu) page.bytes.insert(page.bytes.end(), buffer, buffer + size);
    for (int32_t c : status->lStatusCodes) {
      if (c == 0) continue;
      page.codes.push_back(c);
      page.ended = true;  // these jobs carry no messages: any code ends the page
    }
    // A cancel by the result: the driver makes no further call for the page.
    const bool cancel = self->cancelAtCall != 0 && self->pages.size() == 1 && page.calls == self->cancelAtCall;
    if (cancel) page.ended = true;
    self->changed.notify_all();
    return cancel ? 2 : 0;
  }

  // Pages until the feeder is empty or a page fails; the stops' results.
  std::vector<int32_t> ScanBatch(uint32_t blockSize) {
    std::vector<int32_t> stops;
    for (int i = 0; i < 20; ++i) {
      {
        std::lock_guard<std::mutex> lock(mutex);
        pages.emplace_back();
      }
      if (QXStartScan(kCaller, &handle, Collect, blockSize) != QX_SUCCESS) {
        std::lock_guard<std::mutex> lock(mutex);
        pages.pop_back();
        break;
      }
      {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return pages.back().ended; });
      }
      const int32_t stop = QXStopScan(kCaller, &handle, 0);
      stops.push_back(stop);
      const std::vector<int32_t>& codes = pages.back().codes;
      if (stop != QX_SUCCESS || codes.empty() || codes.back() != QX_END_OF_PAGE) break;
    }
    return stops;
  }

  qxtest::Bytes DevicePicture(uint32_t sheet, uint32_t side, uint32_t rows) const {
    const PatternPageSource pattern;
    const PageSource& pagesOf = source ? *source : static_cast<const PageSource&>(pattern);
    return Picture(pagesOf, scanner->Images()->LastFormat(), sheet, side, rows, scanner->Images()->JpegTables());
  }

  void ExpectDeviceGivenBack() const {
    EXPECT_FALSE(scanner->State().reserved);
    EXPECT_EQ(scanner->UnexpectedTransfers(), 0u);
  }

  std::shared_ptr<PageSource> source;  // null: the scanner's pattern
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Page> pages;
  uint32_t cancelAtCall = 0;  // the first page's call whose result cancels; 0 none
};
JpegWiringExports* JpegWiringExports::current = nullptr;

// A model that cannot hand JPEG on scans raw jobs in JPEG: the application gets raw lines, as
// many as it asked for, whatever form the scanner's JPEG takes.
struct AsRawCase {
  const char* what;
  bool colour;
  uint16_t method;
  SimJpegForm form;
  uint32_t lines;  // 290: not a whole row of 16, the decoder must stop at the page's lines
  bool documentPages;
  uint32_t blockSize;
  uint8_t duplexMode = 0;  // how the scanner sends a sheet's two sides
} const kAsRawCases[] = {
    {"gray, one side", false, 1, SimJpegForm::WholeStream, 290, false, 0},
    {"colour, one side, strips, blocks", true, 1, SimJpegForm::Strips, 304, false, 400 * 3 * 20},
    {"gray, two sides, entropy data only", false, 4, SimJpegForm::EntropyOnly, 300, false, 0},
    {"colour, two sides, document pages", true, 4, SimJpegForm::WholeStream, 290, true, 0},
    // The front side ends with an end of file, the rear with the end of page.
    {"gray, two sides, an end of file between them", false, 4, SimJpegForm::WholeStream, 290, false, 0, 6},
    {"colour, two sides, an end of file between them, document pages", true, 4, SimJpegForm::Strips, 304, true,
     400 * 3 * 20, 6},
    {"gray, two sides in blocks in turn", false, 4, SimJpegForm::WholeStream, 290, true, 0, 7},
};

class DeviceJpegAsRaw : public JpegWiringExports, public ::testing::WithParamInterface<AsRawCase> {};

TEST_P(DeviceJpegAsRaw, PagesAreTheScannersPictureInRawLines) {
  const AsRawCase& c = GetParam();
  qxtest::Watchdog dog(60s, c.what);
  Open(VirtualModel::JpegOnly, 2, c.documentPages, c.duplexMode);
  scanner->Images()->SetJpegForm(c.form, 32);
  const ScanParameter p = Params(c.colour ? 4 : 2, c.colour, c.method, c.lines);
  ASSERT_EQ(QXSetParameter(kCaller, &handle, &p), QX_SUCCESS);
  ASSERT_EQ(QXStartJob(kCaller, &handle), QX_SUCCESS);
  const uint32_t sides = c.method == 4 ? 2 : 1;
  EXPECT_EQ(ScanBatch(c.blockSize), std::vector<int32_t>(2 * sides, QX_SUCCESS));
  // The scanner sent JPEG.
  EXPECT_NE(scanner->Images()->LastFormat().imageType, 0);
  ASSERT_EQ(pages.size(), 2u * sides);
  for (uint32_t i = 0; i < pages.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(pages[i].codes.back(), QX_END_OF_PAGE);
    EXPECT_EQ(pages[i].bytes.size(), static_cast<size_t>(p.dwBytesPerLine) * c.lines);
    ExpectSameDecode(pages[i].bytes, DevicePicture(i / sides, i % sides, c.lines));
  }
  ImageInformation* info = nullptr;
  ASSERT_EQ(QXRequestImageInfo(kCaller, &handle, &info), QX_SUCCESS);
  EXPECT_EQ(+info->dwHeight, c.lines);
  EXPECT_EQ(+info->dwWidth, kPixels);
  QXMemFree(kCaller, info);
  EXPECT_EQ(QXStopJob(kCaller, &handle), QX_SUCCESS);
  ExpectDeviceGivenBack();
}
INSTANTIATE_TEST_SUITE_P(JpegWiring, DeviceJpegAsRaw, ::testing::ValuesIn(kAsRawCases), qxtest::CaseName<AsRawCase>);

// The scanner's JPEG decoded and encoded again by the driver: fixed-length pages of a model that
// re-encodes, and pages of the registered model whose lines a stage widens. The application gets
// one clean stream a side, written by the image library (not the scanner's stream rewrapped),
// near the scanner's picture.
struct ReencodedCase {
  const char* what;
  VirtualModel model;
  uint32_t mode;
  uint16_t method, ctrl;
  uint32_t padBytes;  // beyond the pixels: the stage pads each line
  uint8_t duplexMode = 0;
} const kReencodedCases[] = {
    {"re-encoding model, gray, one side", VirtualModel::Reencode, kGrayJpeg, 1, 2, 0},
    {"re-encoding model, colour 1x1, two sides", VirtualModel::Reencode, 0x5000004, 4, 2, 0},
    {"decoded for a stage, colour 2x2, one side", VirtualModel::Registered, kColourJpeg, 1, 0, 16},
    {"decoded for a stage, gray, two sides", VirtualModel::Registered, kGrayJpeg, 4, 0, 16},
    {"re-encoding model, gray, two sides, an end of file between them", VirtualModel::Reencode, kGrayJpeg, 4, 2, 0,
     6},
    {"decoded for a stage, colour 2x2, two sides, an end of file between them", VirtualModel::Registered,
     kColourJpeg, 4, 0, 16, 6},
};

class ReencodedJpeg : public JpegWiringExports, public ::testing::WithParamInterface<ReencodedCase> {};

TEST_P(ReencodedJpeg, PagesAreCleanStreamsNearTheScannersPicture) {
  const ReencodedCase& c = GetParam();
  qxtest::Watchdog dog(60s, c.what);
  Open(c.model, 2, false, c.duplexMode);
  const bool colour = c.mode != kGrayJpeg;
  const uint32_t lines = 288;
  ScanParameter p = Params(c.mode, colour, c.method, lines, c.ctrl);
  p.dwBytesPerLine += c.padBytes;
  ASSERT_EQ(QXSetParameter(kCaller, &handle, &p), QX_SUCCESS);
  ASSERT_EQ(QXStartJob(kCaller, &handle), QX_SUCCESS);
  const uint32_t sides = c.method == 4 ? 2 : 1;
  EXPECT_EQ(ScanBatch(4096), std::vector<int32_t>(2 * sides, QX_SUCCESS));
  ASSERT_EQ(pages.size(), 2u * sides);
  for (uint32_t i = 0; i < pages.size(); ++i) {
    SCOPED_TRACE(i);
    const qxtest::Bytes& stream = pages[i].bytes;
    const qxtest::DecodeResult strict = qxtest::Djpeg(stream.data(), stream.size());
    EXPECT_EQ(strict.exitCode, 0);
    EXPECT_EQ(strict.errors, "");
    EXPECT_EQ(Comment(stream).find("QXJFIF"), std::string::npos) << Comment(stream);
    const qxtest::DecodedImage got = qxtest::DecodeJpeg(stream);
    ASSERT_TRUE(got.ok);
    EXPECT_EQ(got.width, static_cast<int>(kPixels));
    EXPECT_EQ(got.height, static_cast<int>(lines));
    EXPECT_EQ(got.components, colour ? 3 : 1);
    ExpectNear(Reference(stream), DevicePicture(i / sides, i % sides, lines));
  }
  EXPECT_EQ(QXStopJob(kCaller, &handle), QX_SUCCESS);
  ExpectDeviceGivenBack();
}
INSTANTIATE_TEST_SUITE_P(JpegWiring, ReencodedJpeg, ::testing::ValuesIn(kReencodedCases),
                         qxtest::CaseName<ReencodedCase>);

// A fixed-length page that the scanner ended 100 lines short keeps the asked length: its last
// lines are in its side's background colour (the inquiry's triplets), as raw lines from a model
// that cannot hand JPEG on, and inside the stream of a model that re-encodes.
struct ShortCase {
  const char* what;
  VirtualModel model;
  uint32_t appMode;
  bool colour;
} const kShortCases[] = {
    {"raw gray", VirtualModel::JpegOnlyPadded, 2, false},
    {"raw colour", VirtualModel::JpegOnlyPadded, 4, true},
    {"re-encoded colour", VirtualModel::Reencode, kColourJpeg, true},
};

class ShortFixedLengthPage : public JpegWiringExports, public ::testing::WithParamInterface<ShortCase> {};

TEST_P(ShortFixedLengthPage, IsPaddedWithItsSidesColour) {
  const ShortCase& c = GetParam();
  qxtest::Watchdog dog(60s, c.what);
  Open(c.model, 1);
  const uint32_t lines = 300, scanned = 200;
  scanner->Images()->SetPageLength({scanned, 0});
  const ScanParameter p = Params(c.appMode, c.colour, 4, lines, 2);
  ASSERT_EQ(QXSetParameter(kCaller, &handle, &p), QX_SUCCESS);
  ASSERT_EQ(QXStartJob(kCaller, &handle), QX_SUCCESS);
  EXPECT_EQ(ScanBatch(0), std::vector<int32_t>(2, QX_SUCCESS));
  ASSERT_EQ(pages.size(), 2u);
  const bool jpegOut = c.appMode > 0xFFFFFF;
  const size_t lineBytes = p.dwBytesPerLine;
  for (uint32_t side = 0; side < 2; ++side) {
    SCOPED_TRACE(side);
    qxtest::Bytes picture = pages[side].bytes;
    if (jpegOut) {
      EXPECT_EQ(qxtest::Djpeg(picture.data(), picture.size()).errors, "");
      const qxtest::DecodedImage got = qxtest::DecodeJpeg(picture);
      ASSERT_TRUE(got.ok);
      ASSERT_EQ(got.height, static_cast<int>(lines));
      picture = Reference(picture);
    }
    ASSERT_EQ(picture.size(), lineBytes * lines);
    const qxtest::Bytes top(picture.begin(), picture.begin() + static_cast<long>(lineBytes * scanned));
    if (jpegOut) {
      ExpectNear(top, DevicePicture(0, side, scanned));
    } else {
      ExpectSameDecode(top, DevicePicture(0, side, scanned));
    }
    // The padding, clear of the seam a second lossy pass blurs.
    const uint8_t t[3] = {static_cast<uint8_t>(40 + 51 * side), static_cast<uint8_t>(57 + 51 * side),
                          static_cast<uint8_t>(74 + 51 * side)};
    const int tolerance = jpegOut ? 6 : 0;
    for (size_t i = lineBytes * (scanned + (jpegOut ? 16 : 0)); i < picture.size(); ++i) {
      const int want = c.colour ? t[i % 3] : (t[0] + t[1] + t[2]) / 3;
      ASSERT_LE(std::abs(picture[i] - want), tolerance) << "byte " << i;
    }
  }
  EXPECT_EQ(QXStopJob(kCaller, &handle), QX_SUCCESS);
  ExpectDeviceGivenBack();
}
INSTANTIATE_TEST_SUITE_P(JpegWiring, ShortFixedLengthPage, ::testing::ValuesIn(kShortCases),
                         qxtest::CaseName<ShortCase>);

// A cancel by the callback's result at the first call of a page, in each JPEG wiring: the page
// gets no further call, the job ends with the device given back, and a new job on the same
// handle delivers its next sheet whole.
struct CancelCase {
  const char* what;
  VirtualModel model;
  uint32_t appMode;
  bool colour;
  uint16_t method, ctrl;
  uint32_t padBytes;
  uint8_t duplexMode = 0;
} const kCancelCases[] = {
    {"as raw, one side", VirtualModel::JpegOnly, 2, false, 1, 0, 0},
    {"as raw, two sides", VirtualModel::JpegOnly, 4, true, 4, 0, 0},
    {"re-encoded, one side", VirtualModel::Reencode, kColourJpeg, true, 1, 2, 0},
    {"re-encoded, two sides", VirtualModel::Reencode, kGrayJpeg, false, 4, 2, 0},
    {"decoded for a stage, two sides", VirtualModel::Registered, kGrayJpeg, false, 4, 0, 16},
    {"padded as raw, two sides", VirtualModel::JpegOnlyPadded, 2, false, 4, 2, 0},
    {"as raw, two sides, an end of file between them", VirtualModel::JpegOnly, 4, true, 4, 0, 0, 6},
    {"re-encoded, two sides, an end of file between them", VirtualModel::Reencode, kGrayJpeg, false, 4, 2, 0, 6},
};

class JpegCancelMidPage : public JpegWiringExports, public ::testing::WithParamInterface<CancelCase> {};

TEST_P(JpegCancelMidPage, EndsTheJobAndTheNextJobIsWhole) {
  const CancelCase& c = GetParam();
  qxtest::Watchdog dog(60s, c.what);
  Open(c.model, 3, false, c.duplexMode);
  const bool jpegOut = c.appMode > 0xFFFFFF;
  const uint32_t lines = 304;
  ScanParameter p = Params(c.appMode, c.colour, c.method, lines, c.ctrl);
  p.dwBytesPerLine += c.padBytes;
  ASSERT_EQ(QXSetParameter(kCaller, &handle, &p), QX_SUCCESS);
  ASSERT_EQ(QXStartJob(kCaller, &handle), QX_SUCCESS);
  cancelAtCall = 1;
  // Blocks small enough that even a plain page's stream takes several calls.
  const uint32_t block = jpegOut ? 512 : p.dwBytesPerLine * 20;
  const std::vector<int32_t> stops = ScanBatch(block);
  ASSERT_EQ(pages.size(), 1u);
  // The page ended where the callback cancelled it: no end of page, nothing after, and no page
  // followed in that job.
  const std::vector<int32_t>& codes = pages[0].codes;
  EXPECT_EQ(std::find(codes.begin(), codes.end(), QX_END_OF_PAGE), codes.end());
  EXPECT_EQ(pages[0].calls, 1u);
  EXPECT_TRUE(stops.at(0) == QX_SUCCESS || stops.at(0) == QX_READ_ABORT) << stops.at(0);
  EXPECT_EQ(QXStopJob(kCaller, &handle), QX_SUCCESS);
  ExpectDeviceGivenBack();

  cancelAtCall = 0;
  pages.clear();
  scanner->SetSheets(1);
  ASSERT_EQ(QXStartJob(kCaller, &handle), QX_SUCCESS);
  const uint32_t sides = c.method == 4 ? 2 : 1;
  EXPECT_EQ(ScanBatch(0), std::vector<int32_t>(sides, QX_SUCCESS));
  ASSERT_EQ(pages.size(), sides);
  const uint32_t sheet = scanner->Images()->SheetsFed() - 1;
  for (uint32_t i = 0; i < sides; ++i) {
    SCOPED_TRACE(i);
    if (jpegOut) {
      EXPECT_EQ(qxtest::Djpeg(pages[i].bytes.data(), pages[i].bytes.size()).errors, "");
      ExpectNear(Reference(pages[i].bytes), DevicePicture(sheet, i, lines));
    } else if (c.padBytes == 0) {
      ExpectSameDecode(pages[i].bytes, DevicePicture(sheet, i, lines));
    } else {
      EXPECT_EQ(pages[i].bytes.size(), static_cast<size_t>(p.dwBytesPerLine) * lines);
    }
  }
  EXPECT_EQ(QXStopJob(kCaller, &handle), QX_SUCCESS);
  ExpectDeviceGivenBack();
}
INSTANTIATE_TEST_SUITE_P(JpegWiring, JpegCancelMidPage, ::testing::ValuesIn(kCancelCases), qxtest::CaseName<CancelCase>);

// A model that cannot hand JPEG on refuses a JPEG job at the parameters; a raw job on it still
// scans in JPEG (above).
TEST_F(JpegWiringExports, JpegOnlyModelRefusesJpegForTheApplication) {
  Open(VirtualModel::JpegOnly, 1);
  for (const uint32_t mode : {kGrayJpeg, kColourJpeg}) {
    const ScanParameter p = Params(mode, mode != kGrayJpeg, 1, 300);
    EXPECT_EQ(QXSetParameter(kCaller, &handle, &p), QX_PARAMETER_CHECK_ERROR) << std::hex << mode;
  }
}

}  // namespace
