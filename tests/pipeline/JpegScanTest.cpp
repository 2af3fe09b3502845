// JPEG jobs of models that cannot hand JPEG to the application (capability 65) on the virtual
// scanner, through the job control: the scanner sends JPEG, the driver decodes it and the
// application gets raw lines, one or two sides, gray and the three colour samplings.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>
#include <fstream>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

#include "api/ExportCommon.h"
#include "api/JobControl.h"
#include "api/ScanSetup.h"
#include "core/DeviceContext.h"
#include "device/CKVR4200.h"
#include "device/CMW374.h"
#include "device/CapabilitySet.h"
#include "imagelib/Interface.h"
#include "pipeline/ImageLibGlue.h"
#include "pipeline/JobBuffers.h"
#include "pipeline/JpegTestSupport.h"
#include "platform/Alloc.h"
#include "platform/Clock.h"
#include "platform/Usb.h"
#include "platform/UsbVirtual.h"
#include "sim/ImageDelivery.h"
#include "sim/JpegPages.h"
#include "sim/PageSource.h"
#include "sim/SimIo.h"
#include "sim/VirtualScanner.h"
#include "support/Watchdog.h"

using namespace std::chrono_literals;
using namespace qx;

namespace {

// The registered model's capabilities, and the one that makes the driver decode JPEG.
const uint32_t kRawOnlyCapabilities[] = {8, 9, 10, 12, 19, 36, 37, 48, 59, 60, 61, 62, kCapNoJpeg, 0};

// Capability 64: the driver re-encodes the scanner's JPEG of fixed-length pages, padded to the
// window's length.
const uint32_t kReencodeCapabilities[] = {8, 9, 10, 12, 19, 36, 37, 48, 59, 60, 61, 62, kCapReencodeJpeg, 0};
// Both: a short fixed-length page is padded and handed over as raw lines.
const uint32_t kPadToRawCapabilities[] = {8,  9,  10, 12, 19, 36, 37, 48, 59, 60, 61, 62, kCapReencodeJpeg,
                                          kCapNoJpeg, 0};

// A model that scans in the JPEG mode the test picks: a raw gray or colour job of a model with
// capability 65 scans in JPEG; a JPEG job keeps its own mode.
class JpegModel : public CMW374 {
 public:
  explicit JpegModel(const uint32_t* capabilities) : CMW374(capabilities) {}
  // Set it before the job starts; PrepareParameters copies it into the working parameters.
  uint32_t jpegMode = 0x6000002;
  // The base class prepares its working parameters first and only then is the mode replaced; the
  // other way round the base could overwrite the test's choice.
  void PrepareParameters(DeviceContext* context) override {
    CMW374::PrepareParameters(context);
    working.dwScanMode = jpegMode;
  }
};

// The application's mode is not stored here: the test asks for raw gray when jpegMode is 0x6000002
// and for raw colour otherwise. The text in what also becomes the test's name, so it must stay
// unique once CaseName has changed it.
struct JpegToRawCase {
  const char* what;
  uint32_t jpegMode;  // the scanner's
  uint16_t method;    // 1 front, 4 both sides
  SimJpegForm form;
};

// GoogleTest takes only letters, digits and underscores in a parameter name, so everything else
// becomes an underscore: "gray, one side" turns into "gray__one_side". Two texts that differ only
// in punctuation would end up with the same name.
std::string CaseName(const ::testing::TestParamInfo<JpegToRawCase>& info) {
  std::string name = info.param.what;
  for (char& ch : name) {
    // The cast matters: isalnum is undefined for a negative char.
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  }
  return name;
}

// Declared early because DevicePicture, inside the class below, calls it.
qxtest::Bytes Reference(const qxtest::Bytes& stream, uint32_t rows);

// The common part of the fixtures below. It is not a gtest class itself, so each fixture can join
// it with TestWithParam of its own case type and call SetUpScanner and TearDownScanner from its
// SetUp and TearDown.
class JpegScanBase {
 public:
  // Collect is a static callback that gets no pointer to the fixture, so it finds it here. This
  // allows one live fixture at a time.
  static JpegScanBase* current;

  void SetUpScanner(const uint32_t* capabilities) {
    current = this;
    // The sleep divisor and the bus are settings outside the fixture; TearDownScanner puts both
    // back for the tests that follow.
    SetSleepDivisor(100);
    SelectUsbBus(UsbBus::Virtual);
    // The colours are changed before the profile goes to the device and its inquiry data to the
    // model, so both know the same ones. Three bytes belong to a side: 40, 57, 74 for the first
    // and 91, 108, 125 for the second.
    ScannerProfile profile = DefaultScannerProfile();
    // Background colours of their own for each side, so that padding shows whose it is.
    for (size_t i = 0; i < 9; ++i) profile.inquiry[inquiry::kPadColours + i] = static_cast<uint8_t>(40 + 17 * i);
    device = VirtualScanner::Create(profile);
    ASSERT_EQ(device->Attach(), kUsbOk);
    io = std::make_unique<qxtest::SimIo>(device->Path());
    ASSERT_TRUE(io->Ready());
    model = std::make_unique<JpegModel>(capabilities);
    ASSERT_TRUE(model->SetInquiryData(profile.inquiry.data(), static_cast<uint32_t>(profile.inquiry.size())));
    ASSERT_TRUE(InitDeviceContext(&ctx));
    ctx.io = io.get();
    ctx.scanner = model.get();
    ctx.setup.GammaHeadSize = 1024;
    ctx.setup.GammaStore = static_cast<uint8_t*>(QxAlloc(2048));
    // The cast wraps at 256, so the 2048 bytes hold the ramp 0 to 255 eight times over.
    for (uint32_t i = 0; i < 2048; ++i) ctx.setup.GammaStore[i] = static_cast<uint8_t>(i);
  }
  // The job is stopped first, while the I/O object and the model that the context points to still
  // exist. Then the context goes, and only after it the device connection. StopJob is also reached
  // here when the job has already ended.
  void TearDownScanner() {
    GuardBody(&ctx, [&] { return StopJob(&ctx); });
    FreeDeviceContext(&ctx);
    io->TerminateDevice();
    io.reset();
    VirtualUsbDetachAll();
    SelectUsbBus(UsbBus::System);
    SetSleepDivisor(1);
  }

  // Appends the delivered bytes to the last entry of pages and keeps every non-zero status code.
  // ScanAll must have added that entry beforehand, since back() of an empty vector is undefined.
  // Returning 0 goes on, 2 cancels.
  static int32_t Collect(uint32_t, DeviceHandle*, uint8_t* buffer, uint32_t size, int32_t, int32_t,
                         CallbackStatus* status) {
    std::lock_guard<std::mutex> lock(current->mutex);
    if (status != nullptr) {
      for (int32_t code : status->lStatusCodes) {
        if (code != 0) current->codes.push_back(code);
      }
    }
    // A size of 0xFFFFFFFF is not a byte count; appending that much would read far beyond the
    // buffer.
    if (buffer != nullptr && size != 0xFFFFFFFFu) {
      current->pages.back().insert(current->pages.back().end(), buffer, buffer + size);
    }
    // Calls without image data count too. The count is raised before the comparison, so the first
    // call is number 1 and a cancelAtCall of 0 never matches.
    current->calls += 1;
    // The callback's "cancel" at a chosen call of the first page.
    return current->pages.size() == 1 && current->calls == current->cancelAtCall ? 2 : 0;
  }

  // Scans page after page and returns the stop result of each page that started. It ends when a
  // start fails or when the job is no longer running after a stop; the limit of 20 rounds keeps a
  // job that never ends from looping forever. Afterwards pages and the returned list have the same
  // length, provided pages was empty before.
  std::vector<int32_t> ScanAll(uint32_t blockSize = 0) {
    std::vector<int32_t> stops;
    for (int i = 0; i < 20; ++i) {
      // The entry has to exist before StartScan, because the callback may write to it as soon as
      // the page runs. If the start fails, the empty entry is taken out again.
      pages.emplace_back();
      lastStart = GuardBody(&ctx, [&] { return StartScan(&ctx, 1, &handle, Collect, blockSize); });
      if (lastStart != 0) {
        pages.pop_back();
        break;
      }
      // Waits for the page's thread to finish, so that the page is stopped after its delivery and
      // not in the middle of it.
      if (HandleIsValid(&ctx.job.ApThread.handle)) WaitForHandle(&ctx.job.ApThread.handle);
      stops.push_back(GuardBody(&ctx, [&] { return StopScan(&ctx, 0); }));
      if (ctx.job.JobRunning.load() == 0) break;
    }
    return stops;
  }

  // Without a mode the job asks for raw lines: 4 for colour, 2 for gray. A line is 400 pixels
  // without padding, so 400 * 24 / 8 = 1200 bytes in colour and 400 in gray; tests that want
  // longer lines add to dwBytesPerLine afterwards.
  static ScanParameter Params(bool colour, uint16_t method, uint32_t lines, uint32_t mode = 0) {
    ScanParameter p{};
    p.wVersion = 200;
    p.wSize = sizeof p;
    p.wXRes = p.wYRes = 200;
    p.dwPixelNum = 400;
    p.dwLineNum = lines;
    p.byBitsPerPixel = colour ? 24 : 8;
    p.dwBytesPerLine = 400 * p.byBitsPerPixel / 8;
    p.dwScanMode = mode != 0 ? mode : colour ? 4 : 2;
    p.wScanMethod = method;
    return p;
  }

  // The scanner's own picture of a side, decoded by libjpeg-turbo, `rows` rows of it.
  qxtest::Bytes DevicePicture(uint32_t sheet, uint32_t side, uint32_t rows) const {
    // Encodes the side afresh with the format and tables the device last used, so it is valid only
    // after a scan. The form is WholeStream whatever the job used, because Reference needs a
    // stream with its headers.
    SimJpegPage page;
    EXPECT_TRUE(EncodeSimJpegSide(PatternPageSource(), device->Images()->LastFormat(), sheet, side,
                                  SimJpegForm::WholeStream, 0, device->Images()->JpegTables(), &page));
    return Reference(page.bytes, rows);
  }

  std::shared_ptr<VirtualScanner> device;
  std::unique_ptr<qxtest::SimIo> io;
  std::unique_ptr<JpegModel> model;
  DeviceContext ctx{};
  uint32_t handle = 1;
  std::mutex mutex;
  std::vector<std::vector<uint8_t>> pages;
  // Runs on over all pages and jobs of a test; nothing sets it back to 0.
  uint32_t calls = 0;
  uint32_t cancelAtCall = 0;  // 0: never
  int32_t lastStart = 0;      // the result of the last page start
  std::vector<int32_t> codes;  // every non-zero code the callback was given
};
JpegScanBase* JpegScanBase::current = nullptr;

class JpegToRaw : public JpegScanBase, public ::testing::TestWithParam<JpegToRawCase> {
 public:
  void SetUp() override { SetUpScanner(kRawOnlyCapabilities); }
  void TearDown() override { TearDownScanner(); }
};

// libjpeg-turbo's picture of a stream with its default (smooth) chroma upsampling, `rows` rows.
qxtest::Bytes Reference(const qxtest::Bytes& stream, uint32_t rows) {
  jpeg_decompress_struct info{};
  jpeg_error_mgr error{};
  // The standard error manager ends the whole process on a fatal error, so this is only for
  // streams expected to be valid.
  info.err = jpeg_std_error(&error);
  jpeg_create_decompress(&info);
  jpeg_mem_src(&info, stream.data(), static_cast<unsigned long>(stream.size()));
  jpeg_read_header(&info, TRUE);
  jpeg_start_decompress(&info);
  // The output sizes are filled in by jpeg_start_decompress, so the row length cannot be worked
  // out before it.
  const size_t row = static_cast<size_t>(info.output_width) * info.output_components;
  qxtest::Bytes out(row * info.output_height);
  // jpeg_read_scanlines advances output_scanline itself; it serves both as the index of the next
  // row and as the end of the loop.
  while (info.output_scanline < info.output_height) {
    JSAMPROW line = out.data() + row * info.output_scanline;
    jpeg_read_scanlines(&info, &line, 1);
  }
  jpeg_finish_decompress(&info);
  jpeg_destroy_decompress(&info);
  // Only ever shortens: without the min, asking for more rows than the picture has would add rows
  // of zeros.
  out.resize(std::min<size_t>(out.size(), row * rows));
  return out;
}

// The luma sampling factors of a stream's frame, as one byte (0x22: 2x2).
int LumaSampling(const qxtest::Bytes& stream) {
  jpeg_decompress_struct info{};
  jpeg_error_mgr error{};
  info.err = jpeg_std_error(&error);
  jpeg_create_decompress(&info);
  jpeg_mem_src(&info, stream.data(), static_cast<unsigned long>(stream.size()));
  jpeg_read_header(&info, TRUE);
  // The header is enough for the factors, so nothing is decompressed. They are read before the
  // destroy call, which frees comp_info. 2x1 gives 2 * 16 + 1 = 0x21.
  const int factors = info.comp_info[0].h_samp_factor * 16 + info.comp_info[0].v_samp_factor;
  jpeg_destroy_decompress(&info);
  return factors;
}

// Two decoders of one stream differ only by rounding of their transforms and upsampling.
constexpr int kCodecTolerance = 8;

// Two limits work together: no byte may be off by more than 8, and the mean must stay below 1. A
// whole picture that is 2 too bright passes the first and fails the second. Two empty inputs fail
// as well, since 0 / 0 is not less than 1. The size check leaves only this function; the calling
// test goes on.
void ExpectWithinTolerance(const qxtest::Bytes& got, const qxtest::Bytes& want) {
  ASSERT_EQ(got.size(), want.size());
  int worst = 0;
  uint64_t sum = 0;
  for (size_t i = 0; i < got.size(); ++i) {
    const int d = std::abs(static_cast<int>(got[i]) - static_cast<int>(want[i]));
    worst = std::max(worst, d);
    sum += static_cast<uint64_t>(d);
  }
  EXPECT_LE(worst, kCodecTolerance);
  EXPECT_LT(static_cast<double>(sum) / static_cast<double>(got.size()), 1.0);
}

TEST_P(JpegToRaw, PagesAreTheScannersPictureAsRawLines) {
  const JpegToRawCase& c = GetParam();
  qxtest::Watchdog dog(60s, c.what);
  // Every mode other than 0x6000002 in these tests is a colour mode.
  const bool colour = c.jpegMode != 0x6000002;
  const uint32_t lines = 290;  // not a whole row of 16: the decoder must stop at the page's lines
  device->SetSheets(2);
  device->Images()->SetJpegForm(c.form, 32);
  model->jpegMode = c.jpegMode;
  model->SetScanParameter(Params(colour, c.method, lines));
  const std::vector<int32_t> stops = ScanAll();
  const uint32_t sides = c.method == 4 ? 2 : 1;
  // One stop result of 0 for each page: two sheets give 2 entries on one side and 4 on both.
  EXPECT_EQ(stops, std::vector<int32_t>(2 * sides, 0)) << ctx.status.LastError;
  ASSERT_EQ(pages.size(), 2u * sides);
  const size_t lineBytes = 400u * (colour ? 3 : 1);
  for (uint32_t i = 0; i < pages.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(pages[i].size(), lineBytes * lines);
    // Pages come sheet by sheet, first side first: with two sides, page 3 is sheet 1, side 1.
    ExpectWithinTolerance(pages[i], DevicePicture(i / sides, i % sides, lines));
  }
  EXPECT_FALSE(device->State().reserved);
}

// The colour modes differ in chroma sampling: 0x3000004 is 2x2, 0x4000004 is 2x1 and 0x5000004 is
// 1x1. The forms are spread over the cases, not tried with every mode.
const JpegToRawCase kJpegToRawCases[] = {
    {"gray, one side", 0x6000002, 1, SimJpegForm::WholeStream},
    {"colour 2x2, one side", 0x3000004, 1, SimJpegForm::WholeStream},
    {"colour 2x1, one side, strips", 0x4000004, 1, SimJpegForm::Strips},
    {"colour 1x1, one side, entropy only", 0x5000004, 1, SimJpegForm::EntropyOnly},
    {"gray, two sides, strips", 0x6000002, 4, SimJpegForm::Strips},
    {"colour 2x2, two sides", 0x3000004, 4, SimJpegForm::WholeStream},
    {"colour 1x1, two sides", 0x5000004, 4, SimJpegForm::WholeStream},
};
INSTANTIATE_TEST_SUITE_P(JpegScan, JpegToRaw, ::testing::ValuesIn(kJpegToRawCases), CaseName);

// djpeg in its strict mode: a warning is an error.
qxtest::DecodeResult DjpegStrict(const qxtest::Bytes& stream) {
  // Runs the decoder as a separate program, so a fatal error in the stream shows up as an exit
  // code and text instead of ending the test process. If the temporary file cannot be made, the
  // result comes back as it was constructed.
  qxtest::DecodeResult result;
  // Has to be a writable array, as mkstemp puts the real name in place of the X's.
  char input[] = "/tmp/qxreenc-XXXXXX";
  const int fd = mkstemp(input);
  if (fd < 0) return result;
  const bool written = write(fd, stream.data(), stream.size()) == static_cast<ssize_t>(stream.size());
  close(fd);
  const std::string errors = std::string(input) + ".err";
  if (written) {
    const std::string command = "/usr/bin/djpeg -strict -outfile /dev/null " + std::string(input) + " 2>" + errors;
    const int status = std::system(command.c_str());
    // Anything but a normal exit becomes -1, so it cannot be taken for success.
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::ifstream in(errors);
    std::stringstream text;
    text << in.rdbuf();
    result.errors = text.str();
  }
  // Both files are removed whether or not the command ran; unlink simply fails if the error file
  // was never made.
  unlink(input);
  unlink(errors.c_str());
  return result;
}

// A second lossy pass: the re-encoded picture stays near the scanner's.
void ExpectNear(const qxtest::Bytes& got, const qxtest::Bytes& want, double meanLimit) {
  ASSERT_EQ(got.size(), want.size());
  uint64_t sum = 0;
  // The bytes are promoted to int before the subtraction, so a negative difference is fine. Only
  // the mean is limited, because a second lossy pass may move single bytes by much more than the
  // average.
  for (size_t i = 0; i < got.size(); ++i) sum += static_cast<uint64_t>(std::abs(got[i] - want[i]));
  EXPECT_LT(static_cast<double>(sum) / static_cast<double>(got.size()), meanLimit);
}

struct ReencodeCase {
  const char* what;
  uint32_t mode;  // the application's and the scanner's
  uint16_t method;
  SimJpegForm form;
};

class Reencode : public JpegScanBase, public ::testing::TestWithParam<ReencodeCase> {
 public:
  void SetUp() override { SetUpScanner(kReencodeCapabilities); }
  void TearDown() override { TearDownScanner(); }
};

TEST_P(Reencode, FixedLengthPagesAreStreamsThatDecodeCleanToTheScannersPicture) {
  const ReencodeCase& c = GetParam();
  qxtest::Watchdog dog(60s, c.what);
  const bool colour = c.mode != 0x6000002;
  const uint32_t lines = 290;
  device->SetSheets(2);
  device->Images()->SetJpegForm(c.form, 32);
  model->jpegMode = c.mode;
  // The mode is passed on here, so the application asks for JPEG too instead of the raw default.
  ScanParameter p = Params(colour, c.method, lines, c.mode);
  p.wCtrlMode = 2;  // fixed length
  model->SetScanParameter(p);
  const std::vector<int32_t> stops = ScanAll();
  const uint32_t sides = c.method == 4 ? 2 : 1;
  EXPECT_EQ(stops, std::vector<int32_t>(2 * sides, 0)) << ctx.status.LastError;
  ASSERT_EQ(pages.size(), 2u * sides);
  for (uint32_t i = 0; i < pages.size(); ++i) {
    SCOPED_TRACE(i);
    const qxtest::DecodeResult strict = DjpegStrict(pages[i]);
    EXPECT_EQ(strict.exitCode, 0);
    EXPECT_EQ(strict.errors, "");
    const qxtest::DecodedImage got = qxtest::DecodeJpeg(pages[i]);
    ASSERT_TRUE(got.ok);
    EXPECT_EQ(got.width, 400);
    // The height must be the exact line count. With blocks 16 rows high, 290 lines take 19 rows of
    // blocks, or 304 lines, and the excess must not show in the stream's size.
    EXPECT_EQ(got.height, static_cast<int>(lines));
    EXPECT_EQ(got.components, colour ? 3 : 1);
    ExpectNear(Reference(pages[i], lines), DevicePicture(i / sides, i % sides, lines), 6.0);
    // The stream keeps the scanner's chroma sampling.
    const int luma = c.mode == 0x3000004 ? 0x22 : c.mode == 0x4000004 ? 0x21 : 0x11;
    // A gray stream has no chroma, so its sampling says nothing.
    if (colour) {
      EXPECT_EQ(LumaSampling(pages[i]), luma);
    }
  }
  EXPECT_FALSE(device->State().reserved);
}

const ReencodeCase kReencodeCases[] = {
    {"gray, quality 10", 0x6000002, 1, SimJpegForm::WholeStream},
    {"colour 2x2, quality 58", 0x3000004, 1, SimJpegForm::Strips},
    {"colour 2x1, quality 10", 0x4000004, 1, SimJpegForm::WholeStream},
    {"colour 1x1, quality 26", 0x5000004, 1, SimJpegForm::EntropyOnly},
    {"gray, two sides", 0x6000002, 4, SimJpegForm::Strips},
    {"colour 2x2, two sides", 0x3000004, 4, SimJpegForm::WholeStream},
};
INSTANTIATE_TEST_SUITE_P(JpegScan, Reencode, ::testing::ValuesIn(kReencodeCases),
                         [](const ::testing::TestParamInfo<ReencodeCase>& info) {
                           std::string name = info.param.what;
                           for (char& ch : name) {
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           }
                           return name;
                         });

// A fixed-length page the scanner ended 100 lines short: the page keeps the window's length, the
// last 100 lines in the side's background colour (inquiry bytes 103-111), the first of them
// completing the last decoded strip.
struct ShortCase {
  uint32_t mode;
  SimJpegForm form;
};

class ShortPage : public JpegScanBase, public ::testing::TestWithParam<ShortCase> {
 public:
  void SetUp() override { SetUpScanner(kPadToRawCapabilities); }
  void TearDown() override { TearDownScanner(); }
};

TEST_P(ShortPage, IsPaddedWithTheSidesColour) {
  const uint32_t mode = GetParam().mode;
  qxtest::Watchdog dog(60s);
  device->Images()->SetJpegForm(GetParam().form, 32);
  const bool colour = mode != 0x6000002;
  // In the 2x2 case a row of blocks is 16 lines high and 200 = 12 * 16 + 8, so the padding begins
  // in the middle of a decoded row.
  const uint32_t lines = 300, scanned = 200;
  device->SetSheets(1);
  device->Images()->SetPageLength({scanned, 0});
  model->jpegMode = mode;
  ScanParameter p = Params(colour, 4, lines);
  p.wCtrlMode = 2;
  model->SetScanParameter(p);
  const std::vector<int32_t> stops = ScanAll();
  EXPECT_EQ(stops, std::vector<int32_t>(2, 0)) << ctx.status.LastError;
  ASSERT_EQ(pages.size(), 2u);
  const size_t lineBytes = 400u * (colour ? 3 : 1);
  const uint8_t* inquiry = model->Inquiry().Bytes();
  for (uint32_t side = 0; side < 2; ++side) {
    SCOPED_TRACE(side);
    const qxtest::Bytes& page = pages[side];
    // Must stop the test on a wrong size, because the iterators and indexes below rely on it.
    ASSERT_EQ(page.size(), lineBytes * lines);
    ExpectWithinTolerance(qxtest::Bytes(page.begin(), page.begin() + static_cast<long>(lineBytes * scanned)),
                          DevicePicture(0, side, scanned));
    // Three bytes for each side: the first begins at 103, the second at 106.
    const uint8_t* t = inquiry + 103 + 3 * side;
    for (size_t i = lineBytes * scanned; i < page.size(); ++i) {
      // In colour, i % 3 picks the channel because the 1200 bytes of a line divide by 3, so each
      // line begins with channel 0. Gray uses the mean of the three: (40 + 57 + 74) / 3 = 57 for
      // the first side and (91 + 108 + 125) / 3 = 108 for the second.
      const uint8_t want = colour ? t[i % 3] : static_cast<uint8_t>((t[0] + t[1] + t[2]) / 3);
      ASSERT_EQ(page[i], want) << "byte " << i;
    }
  }
  EXPECT_FALSE(device->State().reserved);
}
INSTANTIATE_TEST_SUITE_P(JpegScan, ShortPage,
                         ::testing::Values(ShortCase{0x6000002, SimJpegForm::WholeStream},
                                           ShortCase{0x3000004, SimJpegForm::Strips},
                                           ShortCase{0x5000004, SimJpegForm::EntropyOnly}));

// A JPEG job whose lines are longer than its pixels fill: the scanner's JPEG is decoded for the
// "Modify Width" stage and encoded again, so the application still gets one clean stream.
struct StagesCase {
  const char* what;
  uint32_t mode;
  uint16_t method;
};

class DecodedForStages : public JpegScanBase, public ::testing::TestWithParam<StagesCase> {
 public:
  void SetUp() override { SetUpScanner(kKVR4200Capabilities); }
  void TearDown() override { TearDownScanner(); }
};

TEST_P(DecodedForStages, ModifyWidthPagesAreReencodedStreams) {
  const StagesCase& c = GetParam();
  qxtest::Watchdog dog(60s, c.what);
  const bool colour = c.mode != 0x6000002;
  const uint32_t lines = 288;
  device->SetSheets(2);
  model->jpegMode = c.mode;
  ScanParameter p = Params(colour, c.method, lines, c.mode);
  // Gray lines grow from 400 to 416 bytes, colour lines from 1200 to 1216. The added bytes are no
  // pixels: the delivered stream must still be 400 wide.
  p.dwBytesPerLine += 16;  // the stage pads every line
  model->SetScanParameter(p);
  const std::vector<int32_t> stops = ScanAll();
  const uint32_t sides = c.method == 4 ? 2 : 1;
  EXPECT_EQ(stops, std::vector<int32_t>(2 * sides, 0)) << ctx.status.LastError;
  // Proves that the job took the decoding path. The picture checks alone would also accept the
  // scanner's own stream passed straight through.
  EXPECT_NE(ctx.job.JobPipelineFlags & kFlagJpegDecodeForStages, 0);
  ASSERT_EQ(pages.size(), 2u * sides);
  for (uint32_t i = 0; i < pages.size(); ++i) {
    SCOPED_TRACE(i);
    const qxtest::DecodeResult strict = DjpegStrict(pages[i]);
    EXPECT_EQ(strict.exitCode, 0);
    EXPECT_EQ(strict.errors, "");
    const qxtest::DecodedImage got = qxtest::DecodeJpeg(pages[i]);
    ASSERT_TRUE(got.ok);
    EXPECT_EQ(got.width, 400);
    EXPECT_EQ(got.height, static_cast<int>(lines));
    ExpectNear(Reference(pages[i], lines), DevicePicture(i / sides, i % sides, lines), 6.0);
  }
  EXPECT_FALSE(device->State().reserved);
}

const StagesCase kStagesCases[] = {
    {"gray, one side", 0x6000002, 1},
    {"colour 2x2, one side", 0x3000004, 1},
    {"colour 1x1, two sides", 0x5000004, 4},
    {"gray, two sides", 0x6000002, 4},
};
INSTANTIATE_TEST_SUITE_P(JpegScan, DecodedForStages, ::testing::ValuesIn(kStagesCases),
                         [](const ::testing::TestParamInfo<StagesCase>& info) {
                           std::string name = info.param.what;
                           for (char& ch : name) {
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           }
                           return name;
                         });

// A cancel by the callback mid-page in each JPEG wiring ends the job with the device given back,
// and the next job delivers its sheet whole.
struct CancelCase {
  const char* what;
  const uint32_t* capabilities;
  uint32_t appMode, jpegMode;
  uint16_t method, ctrl;
  // Added to every line; a value above 0 makes the lines longer than their pixels and so brings in
  // the stages.
  uint32_t padBytes;
};

class CancelMidPage : public JpegScanBase, public ::testing::TestWithParam<CancelCase> {
 public:
  // The capabilities are part of the case here, as each JPEG wiring needs its own list.
  void SetUp() override { SetUpScanner(GetParam().capabilities); }
  void TearDown() override { TearDownScanner(); }
};

TEST_P(CancelMidPage, EndsTheJobAndTheNextJobIsWhole) {
  const CancelCase& c = GetParam();
  qxtest::Watchdog dog(60s, c.what);
  const bool colour = c.jpegMode != 0x6000002;
  // The raw modes are the small values 2 and 4; the JPEG modes used here all lie above 0x1000000.
  const bool jpegOut = c.appMode >= 0x1000000;
  const uint32_t lines = 304;
  model->jpegMode = c.jpegMode;
  ScanParameter p = Params(colour, c.method, lines, c.appMode);
  p.wCtrlMode = c.ctrl;
  p.dwBytesPerLine += c.padBytes;
  model->SetScanParameter(p);
  // More sheets than the test expects to get, so a cancel that was ignored would show as further
  // pages.
  device->SetSheets(3);
  // The second call falls inside the first page only if the page needs several. Hence the small
  // blocks below: 304 raw lines in blocks of 20 lines would take 16.
  cancelAtCall = 2;
  ScanAll(jpegOut ? 4096 : p.dwBytesPerLine * 20);
  EXPECT_EQ(pages.size(), 1u);  // the job ended with the cancelled page
  EXPECT_EQ(ctx.job.JobRunning.load(), 0u);
  GuardBody(&ctx, [&] { return StopJob(&ctx); });
  EXPECT_FALSE(device->State().reserved);

  // With pages emptied, the next job's first page counts as page 1 again, so the cancel is
  // switched off first.
  cancelAtCall = 0;
  pages.clear();
  device->SetSheets(1);
  // A new job, as QXStartJob begins it: a cancel of the last one has nothing left to tell.
  ASSERT_EQ(GuardBody(&ctx, [&] { return StartJobBody(&ctx); }), 0);
  const std::vector<int32_t> stops = ScanAll();
  const uint32_t sides = c.method == 4 ? 2 : 1;
  EXPECT_EQ(stops, std::vector<int32_t>(sides, 0)) << ctx.status.LastError;
  ASSERT_EQ(pages.size(), sides);
  // The cancelled job may have drawn in more than one sheet, so the index of the new one comes
  // from the feed count: after three sheets fed it is 2.
  const uint32_t sheet = device->Images()->SheetsFed() - 1;
  for (uint32_t i = 0; i < sides; ++i) {
    SCOPED_TRACE(i);
    if (jpegOut) {
      EXPECT_EQ(DjpegStrict(pages[i]).errors, "");
      ExpectNear(Reference(pages[i], lines), DevicePicture(sheet, i, lines), 6.0);
    } else {
      // The length includes the padding: a gray job with 8 extra bytes gives 408 * 304 = 124032.
      EXPECT_EQ(pages[i].size(), static_cast<size_t>(p.dwBytesPerLine) * lines);
    }
  }
  EXPECT_FALSE(device->State().reserved);
}

const CancelCase kCancelCases[] = {
    {"to raw, one side", kRawOnlyCapabilities, 2, 0x6000002, 1, 0, 0},
    {"to raw, two sides", kRawOnlyCapabilities, 4, 0x3000004, 4, 0, 0},
    {"to raw with stages, one side", kRawOnlyCapabilities, 2, 0x6000002, 1, 0, 8},
    {"to raw with stages, two sides", kRawOnlyCapabilities, 4, 0x4000004, 4, 0, 8},
    {"re-encoded, one side", kReencodeCapabilities, 0x3000004, 0x3000004, 1, 2, 0},
    {"re-encoded, two sides", kReencodeCapabilities, 0x6000002, 0x6000002, 4, 2, 0},
    {"decoded for stages, one side", kKVR4200Capabilities, 0x5000004, 0x5000004, 1, 0, 16},
    {"decoded for stages, two sides", kKVR4200Capabilities, 0x6000002, 0x6000002, 4, 0, 16},
    {"padded to raw, two sides", kPadToRawCapabilities, 2, 0x6000002, 4, 2, 0},
};
INSTANTIATE_TEST_SUITE_P(JpegScan, CancelMidPage, ::testing::ValuesIn(kCancelCases),
                         [](const ::testing::TestParamInfo<CancelCase>& info) {
                           std::string name = info.param.what;
                           for (char& ch : name) {
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           }
                           return name;
                         });

// A failure of the image library in either thread ends the page with its status and the job
// with the device given back.
int32_t FailingDecoder(const uint8_t* src, uint8_t** des, Ni* ni, uint32_t* size, int32_t* status) {
  // Only a call with both an input and an output pointer fails. Calls with either of them null
  // still reach the real decoder. The failure is told twice, in the status and in the returned
  // message, and the other outputs are left untouched.
  if (src != nullptr && des != nullptr) {
    *status = kStatusDamaged;
    return kMsgDamaged;
  }
  return GlueJpegDecoder(src, des, ni, size, status);
}
// The same for the encoding side, except that ni, not des, is the second pointer that must be set
// for the call to fail.
int32_t FailingCrop(const uint8_t* src, uint8_t** des, Ni* ni, uint32_t* size, int32_t* status, uint32_t srcSize,
                    int32_t* stripHeight) {
  if (src != nullptr && ni != nullptr) {
    *status = kStatusNoMemory;
    return kMsgNoMemory;
  }
  return GlueJpegCrop(src, des, ni, size, status, srcSize, stripHeight);
}
// Each table swaps a single function and keeps the real ones for the rest, so a failure can only
// come from the decoder or only from the encoder.
const JpegLibraryCalls kFailingDecode{FailingDecoder, GlueJpegCrop, GlueFreeMemory};
const JpegLibraryCalls kFailingEncode{GlueJpegDecoder, FailingCrop, GlueFreeMemory};

struct FailureCase {
  const char* what;
  const uint32_t* capabilities;
  const JpegLibraryCalls* calls;
  uint32_t appMode, jpegMode;
  uint16_t method, ctrl;
};

class LibraryFailure : public JpegScanBase, public ::testing::TestWithParam<FailureCase> {
 public:
  void SetUp() override { SetUpScanner(GetParam().capabilities); }
  void TearDown() override { TearDownScanner(); }
};

TEST_P(LibraryFailure, EndsThePageWithItsStatusAndTheJobCleanly) {
  const FailureCase& c = GetParam();
  qxtest::Watchdog dog(60s, c.what);
  // Has to be set after SetUp has initialised the context and before the first page starts.
  ctx.jpegCalls = c.calls;
  model->jpegMode = c.jpegMode;
  ScanParameter p = Params(c.jpegMode != 0x6000002, c.method, 304, c.appMode);
  p.wCtrlMode = c.ctrl;
  model->SetScanParameter(p);
  // The second sheet is there to show that nothing follows the failure: a job that went on would
  // return more stop results than the limit below allows.
  device->SetSheets(2);
  const std::vector<int32_t> stops = ScanAll();
  // The page's callback is told, and no page follows the failed one.
  EXPECT_NE(std::find(codes.begin(), codes.end(), QX_UNKNOWN_ERROR), codes.end());
  EXPECT_EQ(ctx.status.LastError, QX_UNKNOWN_ERROR);
  // With two sides the first side's page may still be started and stopped apart from the failing
  // one, so up to two results are allowed, but none from the second sheet.
  EXPECT_LE(stops.size(), c.method == 4 ? 2u : 1u);
  // The page's stop answers with the failure too, never with success.
  ASSERT_FALSE(stops.empty());
  EXPECT_EQ(stops.back(), QX_UNKNOWN_ERROR);
  EXPECT_EQ(ctx.job.JobRunning.load(), 0u);
  EXPECT_FALSE(device->State().reserved);
}

// The decoder fails in jobs delivered as raw lines, the encoder in re-encoded ones. The latter
// need control mode 2, fixed length, for the driver to encode at all.
const FailureCase kFailureCases[] = {
    {"decoder, to raw", kRawOnlyCapabilities, &kFailingDecode, 2, 0x6000002, 1, 0},
    {"decoder, two sides", kRawOnlyCapabilities, &kFailingDecode, 4, 0x3000004, 4, 0},
    {"encoder, re-encoded", kReencodeCapabilities, &kFailingEncode, 0x3000004, 0x3000004, 1, 2},
    {"encoder, two sides", kReencodeCapabilities, &kFailingEncode, 0x6000002, 0x6000002, 4, 2},
};
INSTANTIATE_TEST_SUITE_P(JpegScan, LibraryFailure, ::testing::ValuesIn(kFailureCases),
                         [](const ::testing::TestParamInfo<FailureCase>& info) {
                           std::string name = info.param.what;
                           for (char& ch : name) {
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           }
                           return name;
                         });

}  // namespace
