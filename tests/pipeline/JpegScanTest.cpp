// JPEG jobs of models that cannot hand JPEG to the application (capability 65) on the virtual
// scanner, through the job control: the scanner sends JPEG, the driver decodes it and the
// application gets raw lines, one or two sides, gray and the three colour samplings.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api/ExportCommon.h"
#include "api/JobControl.h"
#include "core/DeviceContext.h"
#include "device/CMW374.h"
#include "device/CapabilitySet.h"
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

// A model that scans in JPEG whatever the application asks for: the working mode of a raw
// gray or colour job is the JPEG mode the test picks.
class RawOnlyModel : public CMW374 {
 public:
  RawOnlyModel() : CMW374(kRawOnlyCapabilities) {}
  uint32_t jpegMode = 0x6000002;
  void PrepareParameters(DeviceContext* context) override {
    CMW374::PrepareParameters(context);
    working.dwScanMode = jpegMode;
  }
};

struct JpegToRawCase {
  const char* what;
  uint32_t jpegMode;  // the scanner's
  uint16_t method;    // 1 front, 4 both sides
  SimJpegForm form;
};

std::string CaseName(const ::testing::TestParamInfo<JpegToRawCase>& info) {
  std::string name = info.param.what;
  for (char& ch : name) {
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  }
  return name;
}

qxtest::Bytes Reference(const qxtest::Bytes& stream, uint32_t rows);

class JpegToRaw : public ::testing::TestWithParam<JpegToRawCase> {
 public:
  static JpegToRaw* current;

  void SetUp() override {
    current = this;
    SetSleepDivisor(100);
    SelectUsbBus(UsbBus::Virtual);
    ScannerProfile profile = DefaultScannerProfile();
    device = VirtualScanner::Create(profile);
    ASSERT_EQ(device->Attach(), kUsbOk);
    io = std::make_unique<qxtest::SimIo>(device->Path());
    ASSERT_TRUE(io->Ready());
    model = std::make_unique<RawOnlyModel>();
    ASSERT_TRUE(model->SetInquiryData(profile.inquiry.data(), static_cast<uint32_t>(profile.inquiry.size())));
    ASSERT_TRUE(InitDeviceContext(&ctx));
    ctx.io = io.get();
    ctx.scanner = model.get();
    ctx.setup.GammaHeadSize = 1024;
    ctx.setup.GammaStore = static_cast<uint8_t*>(QxAlloc(2048));
    for (uint32_t i = 0; i < 2048; ++i) ctx.setup.GammaStore[i] = static_cast<uint8_t>(i);
  }
  void TearDown() override {
    GuardBody(&ctx, [&] { return StopJob(&ctx); });
    FreeDeviceContext(&ctx);
    io->TerminateDevice();
    io.reset();
    VirtualUsbDetachAll();
    SelectUsbBus(UsbBus::System);
    SetSleepDivisor(1);
  }

  static int32_t Collect(uint32_t, DeviceHandle*, uint8_t* buffer, uint32_t size, int32_t, int32_t,
                         CallbackStatus*) {
    std::lock_guard<std::mutex> lock(current->mutex);
    if (buffer != nullptr && size != 0xFFFFFFFFu) {
      current->pages.back().insert(current->pages.back().end(), buffer, buffer + size);
    }
    return 0;
  }

  std::vector<int32_t> ScanAll() {
    std::vector<int32_t> stops;
    for (int i = 0; i < 20; ++i) {
      pages.emplace_back();
      if (GuardBody(&ctx, [&] { return StartScan(&ctx, 1, &handle, Collect, 0); }) != 0) {
        pages.pop_back();
        break;
      }
      if (HandleIsValid(&ctx.job.ApThread.handle)) WaitForHandle(&ctx.job.ApThread.handle);
      stops.push_back(GuardBody(&ctx, [&] { return StopScan(&ctx, 0); }));
      if (ctx.job.JobRunning.load() == 0) break;
    }
    return stops;
  }

  static ScanParameter Params(bool colour, uint16_t method, uint32_t lines) {
    ScanParameter p{};
    p.wVersion = 200;
    p.wSize = sizeof p;
    p.wXRes = p.wYRes = 200;
    p.dwPixelNum = 400;
    p.dwLineNum = lines;
    p.byBitsPerPixel = colour ? 24 : 8;
    p.dwBytesPerLine = 400 * p.byBitsPerPixel / 8;
    p.dwScanMode = colour ? 4 : 2;
    p.wScanMethod = method;
    return p;
  }

  // The scanner's own picture of a side, decoded by libjpeg-turbo, `rows` rows of it.
  qxtest::Bytes DevicePicture(uint32_t sheet, uint32_t side, uint32_t rows) const {
    SimJpegPage page;
    EXPECT_TRUE(EncodeSimJpegSide(PatternPageSource(), device->Images()->LastFormat(), sheet, side,
                                  SimJpegForm::WholeStream, 0, device->Images()->JpegTables(), &page));
    return Reference(page.bytes, rows);
  }

  std::shared_ptr<VirtualScanner> device;
  std::unique_ptr<qxtest::SimIo> io;
  std::unique_ptr<RawOnlyModel> model;
  DeviceContext ctx{};
  uint32_t handle = 1;
  std::mutex mutex;
  std::vector<std::vector<uint8_t>> pages;
};
JpegToRaw* JpegToRaw::current = nullptr;

// libjpeg-turbo's picture of a stream with its default (smooth) chroma upsampling, `rows` rows.
qxtest::Bytes Reference(const qxtest::Bytes& stream, uint32_t rows) {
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

// Two decoders of one stream differ only by rounding of their transforms and upsampling.
constexpr int kCodecTolerance = 8;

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
  const bool colour = c.jpegMode != 0x6000002;
  const uint32_t lines = 290;  // not a whole row of 16: the decoder must stop at the page's lines
  device->SetSheets(2);
  device->Images()->SetJpegForm(c.form, 32);
  model->jpegMode = c.jpegMode;
  model->SetScanParameter(Params(colour, c.method, lines));
  const std::vector<int32_t> stops = ScanAll();
  const uint32_t sides = c.method == 4 ? 2 : 1;
  EXPECT_EQ(stops, std::vector<int32_t>(2 * sides, 0)) << ctx.status.LastError;
  ASSERT_EQ(pages.size(), 2u * sides);
  const size_t lineBytes = 400u * (colour ? 3 : 1);
  for (uint32_t i = 0; i < pages.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(pages[i].size(), lineBytes * lines);
    ExpectWithinTolerance(pages[i], DevicePicture(i / sides, i % sides, lines));
  }
  EXPECT_FALSE(device->State().reserved);
}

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

}  // namespace
