// Whole scan jobs on the unthrottled virtual scanner, through the job control: the job start with
// its device steps, the reader thread, the application threads, page and job end.
//
// ScanThroughput: A4 pages at 300 dpi, gray and colour, one and two sides; two sides in duplex
// transfer mode 0 (both sides in one read), 1 and 3 (one interleaved stream through the line
// splitter); one side through a Modify Width stage (lines padded by 4 bytes). Five jobs of ten
// sheets a row. The driver is measured alone: the process's CPU time less the virtual scanner's
// own (drawing the pages, answering commands: VirtualScanner::CpuNanoseconds) and less the sink's
// checksum, each taken on the thread that spent it. Every page's checksum is compared with the
// scanner's picture (and the Modify Width stage's zero bytes at each line's end).
// Counters: "driver_ms_per_page", the driver's CPU a page; "memcpy_ms_per_page", a memcpy of one
// page's bytes in the same run; "vs_2_memcpy", the driver over two such copies (goal: at most 1:
// each byte goes from the transfer buffer through one pipe to the application, two copies);
// pages a second, the image bytes a second the application received and "vs_usb2", that rate
// over the USB 2.0 link rate (about 40 MB/s) the driver must never hold back (goal: at least 10).
// ContinuousMemory: a 200-page continuous job; the peak resident memory after 20 pages and after
// 200 pages. The pipes bound the job's memory, not the page count: "growth_MiB" stays near 0.
#include <benchmark/benchmark.h>

#include <jpeglib.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <csetjmp>
#include <cstdlib>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "device/CKVR4200.h"
#include "bench/BenchMeasure.h"
#include "core/DeviceContext.h"
#include "api/ExportCommon.h"
#include "api/JobControl.h"
#include "device/CMW374.h"
#include "imagelib/Interface.h"
#include "pipeline/JpegEncodeThread.h"
#include "platform/Alloc.h"
#include "platform/Thread.h"
#include "platform/Usb.h"
#include "platform/UsbVirtual.h"
#include "sim/ImageDelivery.h"
#include "sim/PageSource.h"
#include "sim/VirtualModels.h"
#include "sim/VirtualScanner.h"
#include "tests/sim/SimIo.h"

namespace {

using Clock = std::chrono::steady_clock;

using qxbench::CpuSeconds;
using qxbench::MemcpyCpuSeconds;
using qxbench::Crc32c;
using qxbench::ProcessCpuSeconds;

// VmHWM: the peak resident set of the process, in KiB.
long PeakResidentKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}
// Lowers the peak to the current resident set, so that a later reading shows the job's own peak.
void ResetPeak() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
}

qx::VirtualScanner* g_device = nullptr;
uint64_t g_bytes = 0;
uint32_t g_pagesDone = 0;
uint32_t g_markAt = 0;
long g_peakAtMark = 0;
// The checksums of the pages received, and the sink's own CPU time for them.
bool g_checksums = false;
uint32_t g_pageCrc = 0;
std::vector<uint32_t> g_pageCrcs;
std::atomic<double> g_sinkCpu{0};

int32_t Sink(uint32_t, DeviceHandle*, uint8_t* buffer, uint32_t size, int32_t, int32_t,
             CallbackStatus* status) {
  if (buffer != nullptr && size != 0xFFFFFFFFu) {
    g_bytes += size;
    if (g_checksums) {
      const double t0 = CpuSeconds(CLOCK_THREAD_CPUTIME_ID);
      g_pageCrc = Crc32c(g_pageCrc, buffer, size);
      g_sinkCpu.store(g_sinkCpu.load() + CpuSeconds(CLOCK_THREAD_CPUTIME_ID) - t0);
    } else {
      benchmark::DoNotOptimize(buffer[size / 2]);
    }
  }
  for (int32_t code : status->lStatusCodes) {
    if (code == QX_END_OF_PAGE) {
      g_pageCrcs.push_back(g_pageCrc);
      g_pageCrc = 0;
      // The virtual scanner keeps the first bytes of every transfer in its command log; that
      // is the test bench's memory, not the driver's.
      if (g_device != nullptr) g_device->ClearLog();
      if (++g_pagesDone == g_markAt) g_peakAtMark = PeakResidentKiB();
    }
  }
  return 0;
}

// A job on a virtual scanner of `model`, its pages handed to `sink`.
class VirtualJob {
 public:
  explicit VirtualJob(qx::VirtualModel model = qx::VirtualModel::Registered, ScanCallback sink = Sink)
      : sink_(sink) {
    qx::SelectUsbBus(qx::UsbBus::Virtual);
    device_ = qx::VirtualScanner::Create(qx::VirtualModelProfile(model));
    ok_ = device_->Attach() == qx::kUsbOk;
    if (ok_) io_ = std::make_unique<qxtest::SimIo>(device_->Path());
    ok_ = ok_ && io_->Ready();
    model_.reset(qx::CreateVirtualModel(model));
    const qx::ScannerProfile profile = device_->Profile();
    ok_ = ok_ && model_ != nullptr &&
          model_->SetInquiryData(profile.inquiry.data(), static_cast<uint32_t>(profile.inquiry.size()));
    ok_ = ok_ && qx::InitDeviceContext(&ctx_);
    ctx_.io = io_.get();
    ctx_.scanner = model_.get();
    g_device = device_.get();
    ctx_.setup.GammaHeadSize = 1024;
    ctx_.setup.GammaStore = static_cast<uint8_t*>(qx::QxAlloc(2048));
    for (uint32_t i = 0; i < 2048; ++i) ctx_.setup.GammaStore[i] = static_cast<uint8_t>(i);
  }
  ~VirtualJob() {
    g_device = nullptr;
    qx::FreeDeviceContext(&ctx_);
    if (io_) io_->TerminateDevice();
    qx::VirtualUsbDetachAll();
    qx::SelectUsbBus(qx::UsbBus::System);
  }
  bool Ok() const { return ok_; }
  uint32_t SheetsFed() const { return device_->Images()->SheetsFed(); }
  double DeviceCpuSeconds() const { return static_cast<double>(device_->CpuNanoseconds()) * 1e-9; }
  uint32_t ReadBlockSize() const { return ctx_.job.ReadBlockSize; }
  // The scanner's JPEG of a side of the last job's format.
  std::vector<uint8_t> SideStream(uint32_t sheet, uint32_t side) const {
    return device_->Images()->SideBytes(qx::PatternPageSource(), device_->Images()->LastFormat(), sheet, side);
  }
  void SetDuplexMode(uint8_t mode, uint16_t interleaveLines) {
    qx::ScannerProfile profile = device_->Profile();
    profile.duplexTransferMode = mode;
    profile.duplexInterleave = interleaveLines;
    device_->SetProfile(profile);
  }

  // Scans `sheets` sheets of `p` as one job, page by page. False when a page failed.
  bool Scan(const ScanParameter& p, uint32_t sheets) {
    device_->SetSheets(sheets);
    model_->SetScanParameter(p);
    for (;;) {
      if (qx::GuardBody(&ctx_, [&] { return qx::StartScan(&ctx_, 1, &handle_, sink_, 0); }) != 0) {
        return false;
      }
      if (qx::HandleIsValid(&ctx_.job.ApThread.handle)) qx::WaitForHandle(&ctx_.job.ApThread.handle);
      if (qx::GuardBody(&ctx_, [&] { return qx::StopScan(&ctx_, 0); }) != 0) return false;
      if (ctx_.job.JobRunning.load() == 0) return true;
    }
  }

 private:
  std::shared_ptr<qx::VirtualScanner> device_;
  std::unique_ptr<qxtest::SimIo> io_;
  std::unique_ptr<qx::CScanner> model_;
  ScanCallback sink_;
  qx::DeviceContext ctx_{};
  uint32_t handle_ = 1;
  bool ok_ = false;
};

ScanParameter A4(bool colour, bool duplex, uint16_t ctrl = 0, uint32_t padBytes = 0) {
  ScanParameter p{};
  p.wVersion = 200;
  p.wSize = sizeof p;
  p.wXRes = p.wYRes = 300;
  p.dwPixelNum = 2480;
  p.dwLineNum = 3508;
  p.byBitsPerPixel = colour ? 24 : 8;
  p.dwBytesPerLine = p.dwPixelNum * p.byBitsPerPixel / 8 + padBytes;
  p.dwScanMode = colour ? 4 : 2;
  p.wScanMethod = duplex ? 4 : 1;
  p.wCtrlMode = ctrl;
  return p;
}

// The checksums of the pages the scanner sends for `sheets` sheets of `p` from sheet `first` (the
// scanner counts its sheets over all jobs), in the order the application receives them (front,
// then rear), with `padBytes` zeros after every line.
std::vector<uint32_t> ExpectedChecksums(const ScanParameter& p, uint32_t first, uint32_t sheets, uint32_t padBytes) {
  qx::SimPageFormat f;
  f.pixels = p.dwPixelNum;
  f.lines = p.dwLineNum;
  f.bytesPerLine = p.dwPixelNum * p.byBitsPerPixel / 8;
  f.bitsPerPixel = p.byBitsPerPixel;
  const uint32_t sides = p.wScanMethod == 4 ? 2 : 1;
  const std::vector<uint8_t> zeros(padBytes, 0);
  std::vector<uint32_t> crcs;
  for (uint32_t sheet = first; sheet < first + sheets; ++sheet) {
    for (uint32_t side = 0; side < sides; ++side) {
      const std::vector<uint8_t> bytes = qx::SimRawSide(qx::PatternPageSource(), f, sheet, side);
      uint32_t crc = 0;
      for (uint32_t line = 0; line < f.lines; ++line) {
        crc = Crc32c(crc, bytes.data() + static_cast<size_t>(line) * f.bytesPerLine, f.bytesPerLine);
        crc = Crc32c(crc, zeros.data(), zeros.size());
      }
      crcs.push_back(crc);
    }
  }
  return crcs;
}

void ScanThroughput(benchmark::State& state) {
  const bool colour = state.range(0) != 0;
  const bool duplex = state.range(1) != 0;
  const auto duplexMode = static_cast<uint8_t>(state.range(2));
  const auto padBytes = static_cast<uint32_t>(state.range(3));
  constexpr uint32_t kSheets = 10;
  VirtualJob job;
  if (!job.Ok()) {
    state.SkipWithError("virtual scanner not available");
    return;
  }
  job.SetDuplexMode(duplexMode, 16);
  const ScanParameter p = A4(colour, duplex, 0, padBytes);
  const size_t pageBytes = static_cast<size_t>(p.dwBytesPerLine) * p.dwLineNum;
  std::vector<uint8_t> copyFrom(pageBytes, 0x5A), copyTo(pageBytes, 0);
  double wall = 0, driverCpu = 0, copyCpu = 0;
  uint64_t bytes = 0, pages = 0, copies = 0;
  g_checksums = true;
  for (auto _ : state) {
    state.PauseTiming();
    const std::vector<uint32_t> want = ExpectedChecksums(p, job.SheetsFed(), kSheets, padBytes);
    state.ResumeTiming();
    g_bytes = 0;
    g_pagesDone = 0;
    g_pageCrc = 0;
    g_pageCrcs.clear();
    g_sinkCpu.store(0);
    const double device0 = job.DeviceCpuSeconds();
    const double cpu0 = ProcessCpuSeconds();
    const auto t0 = Clock::now();
    const bool ok = job.Scan(p, kSheets);
    wall += std::chrono::duration<double>(Clock::now() - t0).count();
    const double cpu = ProcessCpuSeconds() - cpu0;
    if (!ok) {
      state.SkipWithError("the job failed");
      break;
    }
    if (g_pageCrcs != want) {
      state.SkipWithError("the pages differ from the scanner's picture");
      break;
    }
    driverCpu += cpu - (job.DeviceCpuSeconds() - device0) - g_sinkCpu.load();
    bytes += g_bytes;
    pages += g_pagesDone;
    state.PauseTiming();
    copyCpu += MemcpyCpuSeconds(copyFrom, copyTo);
    ++copies;
    state.ResumeTiming();
  }
  g_checksums = false;
  if (pages == 0 || copies == 0) return;
  const double mbps = static_cast<double>(bytes) / wall / 1e6;
  const double driverPerPage = driverCpu / static_cast<double>(pages);
  const double copyPerPage = copyCpu / static_cast<double>(copies);
  state.counters["driver_ms_per_page"] = 1000.0 * driverPerPage;
  state.counters["memcpy_ms_per_page"] = 1000.0 * copyPerPage;
  state.counters["vs_2_memcpy"] = driverPerPage / (2.0 * copyPerPage);
  state.counters["pages_per_s"] = static_cast<double>(pages) / wall;
  state.counters["MB_per_s"] = mbps;
  state.counters["vs_usb2"] = mbps / (static_cast<double>(qx::kUsb2LinkRate) / 1e6);
}

BENCHMARK(ScanThroughput)
    ->ArgNames({"colour", "duplex", "mode", "pad"})
    ->Args({0, 0, 0, 0})
    ->Args({1, 0, 0, 0})
    ->Args({0, 1, 0, 0})
    ->Args({1, 1, 0, 0})
    ->Args({0, 1, 1, 0})
    ->Args({1, 1, 1, 0})
    ->Args({0, 1, 3, 0})
    ->Args({1, 1, 3, 0})
    ->Args({0, 0, 0, 4})
    ->Args({1, 0, 0, 4})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5)
    ->UseRealTime();

void ContinuousMemory(benchmark::State& state) {
  const uint32_t kPages = static_cast<uint32_t>(state.range(0));
  VirtualJob job;
  if (!job.Ok()) {
    state.SkipWithError("virtual scanner not available");
    return;
  }
  ScanParameter p = A4(false, false, 0x4);
  p.dwLineNum = 1169;  // a third of A4, so that 200 pages stay quick
  for (auto _ : state) {
    ResetPeak();
    g_bytes = 0;
    g_pagesDone = 0;
    g_markAt = 20;
    g_peakAtMark = 0;
    if (!job.Scan(p, kPages)) {
      state.SkipWithError("the job failed");
      return;
    }
  }
  const long end = PeakResidentKiB();
  state.counters["pages"] = g_pagesDone;
  state.counters["peak_MiB_at_20"] = static_cast<double>(g_peakAtMark) / 1024.0;
  state.counters["peak_MiB_at_200"] = static_cast<double>(end) / 1024.0;
  state.counters["growth_MiB"] = static_cast<double>(end - g_peakAtMark) / 1024.0;
}
BENCHMARK(ContinuousMemory)->Arg(200)->Arg(400)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// ---- The JPEG wirings ----
// JpegWiringThroughput: A4 pages at 300 dpi, gray and colour, one and two sides, on virtual
// scanners whose models bring the wiring: "device JPEG delivered as raw" (a model that cannot
// hand JPEG on: the scanner sends JPEG, the application asked for raw lines) and "raw re-encoded
// to JPEG" (a model that re-encodes fixed-length JPEG pages: the scanner's JPEG decoded and the
// raw lines encoded again). Five jobs of four sheets a row, the driver counted alone as above
// (less the scanner's own CPU, which here includes encoding its JPEG, and the sink's). After
// each job the image library does the same work for the same pages on this thread (decode, and
// for re-encoding encode as well), the codec's own CPU a page. Raw pages must equal the
// library's decode of the scanner's stream byte for byte; re-encoded pages must decode with
// libjpeg-turbo to the page's size and near the scanner's picture.
// Counters: "driver_ms_per_page" and "codec_ms_per_page", and "overhead_pct" the one over the
// other (goal: under 10); "memcpy_ms_per_page", one copy of the page's raw lines, and
// "vs_2_memcpy" the driver's CPU less the codec's over two such copies (the driver's own work
// moving the page); "pages_per_s" and "vs_usb2", the page's raw lines a second over the USB 2.0
// link rate.

// What the JPEG rows' sink keeps: each page's checksum, and the page itself when it is JPEG.
bool g_keepPages = false;
std::vector<std::vector<uint8_t>> g_keptPages(1);

int32_t JpegSink(uint32_t caller, DeviceHandle* device, uint8_t* buffer, uint32_t size, int32_t lines,
                 int32_t pixels, CallbackStatus* status) {
  if (g_keepPages && buffer != nullptr && size != 0xFFFFFFFFu) {
    const double t0 = CpuSeconds(CLOCK_THREAD_CPUTIME_ID);
    g_keptPages.back().insert(g_keptPages.back().end(), buffer, buffer + size);
    g_sinkCpu.store(g_sinkCpu.load() + CpuSeconds(CLOCK_THREAD_CPUTIME_ID) - t0);
  }
  const int32_t result = Sink(caller, device, buffer, size, lines, pixels, status);
  for (int32_t code : status->lStatusCodes) {
    if (code == QX_END_OF_PAGE && g_keepPages) g_keptPages.emplace_back();
  }
  return result;
}

// A scanner of a virtual model, through the job control.

// libjpeg-turbo's picture of a stream (smooth upsampling), with its size; empty when it fails.
struct Picture {
  std::vector<uint8_t> samples;
  uint32_t width = 0, height = 0;
};
struct JpegFailure {
  jpeg_error_mgr base;
  std::jmp_buf jump;
};
Picture LibjpegPicture(const std::vector<uint8_t>& stream) {
  Picture out;
  if (stream.size() < 4) return out;
  jpeg_decompress_struct info{};
  JpegFailure error{};
  info.err = jpeg_std_error(&error.base);
  error.base.error_exit = [](j_common_ptr c) { std::longjmp(reinterpret_cast<JpegFailure*>(c->err)->jump, 1); };
  if (setjmp(error.jump)) {
    jpeg_destroy_decompress(&info);
    return Picture{};
  }
  jpeg_create_decompress(&info);
  jpeg_mem_src(&info, stream.data(), static_cast<unsigned long>(stream.size()));
  jpeg_read_header(&info, TRUE);
  jpeg_start_decompress(&info);
  const size_t row = static_cast<size_t>(info.output_width) * info.output_components;
  out.samples.resize(row * info.output_height);
  while (info.output_scanline < info.output_height) {
    JSAMPROW line = out.samples.data() + row * info.output_scanline;
    jpeg_read_scanlines(&info, &line, 1);
  }
  jpeg_finish_decompress(&info);
  out.width = info.output_width;
  out.height = info.output_height;
  jpeg_destroy_decompress(&info);
  return out;
}

// The library decoding a stream in strips of `strip` lines; its CPU seconds (the copy of what it
// made not counted) and the page's raw lines, or a negative time when it failed.
double CodecDecode(const std::vector<uint8_t>& stream, uint32_t strip, uint32_t lines, uint32_t lineBytes,
                   std::vector<uint8_t>* raw) {
  raw->assign(static_cast<size_t>(lines) * lineBytes, 0);
  double copySeconds = 0;
  const double t0 = ProcessCpuSeconds();
  qx::Ni ni{};
  ni.Jpeg.JPEGDecodeLines = static_cast<uint16_t>(strip);
  for (uint32_t y = 0; y < lines; y += strip) {
    ni.Jpeg.PosY = static_cast<uint16_t>(y);
    uint8_t* out = nullptr;
    uint32_t size = static_cast<uint32_t>(stream.size());
    int32_t status = 0;
    if (qx::JpegDecoder(stream.data(), &out, &ni, &size, &status) != 0) return -1;
    const double c0 = ProcessCpuSeconds();
    std::memcpy(raw->data() + static_cast<size_t>(y) * lineBytes, out,
                static_cast<size_t>(std::min(strip, lines - y)) * lineBytes);
    copySeconds += ProcessCpuSeconds() - c0;
    qx::FreeMemory(out);
  }
  uint32_t none = 0;
  int32_t status = 0;
  qx::JpegDecoder(nullptr, nullptr, &ni, &none, &status);
  return ProcessCpuSeconds() - t0 - copySeconds;
}

// The library's page assembly fed the raw lines in strips, then drained; its CPU seconds, or a
// negative time when it failed.
double CodecEncode(const std::vector<uint8_t>& raw, const ScanParameter& p, uint32_t side, uint32_t strip) {
  const bool colour = p.byBitsPerPixel == 24;
  const double t0 = ProcessCpuSeconds();
  qx::Ni ni{};
  ni.InImage.ScanType = side == 0 ? 1 : 3;
  ni.InImage.ScanMode = static_cast<uint8_t>((colour ? 4 : 2) + 0x40);
  ni.InImage.BitsPerPixel = p.byBitsPerPixel;
  ni.InImage.SamplePerPixel = colour ? 3 : 1;
  ni.InImage.Pixel = static_cast<int32_t>(p.dwPixelNum);
  ni.InImage.XRes = p.wXRes;
  ni.InImage.YRes = p.wYRes;
  ni.InImage.BytesPerLine = static_cast<int32_t>(p.dwBytesPerLine);
  ni.OutImage.Gray.Compression = ni.OutImage.Color.Compression = 2;
  ni.OutImage.Gray.JPEGQuality = ni.OutImage.Color.JPEGQuality = qx::JpegEncodeQuality(p.dwScanMode);
  int32_t status = 0;
  qx::JpegCrop(nullptr, nullptr, &ni, nullptr, &status, 0, nullptr);
  for (uint32_t y = 0; y < p.dwLineNum; y += strip) {
    ni.InImage.Line = std::min<uint32_t>(strip, p.dwLineNum - y);
    if (qx::JpegCrop(raw.data() + static_cast<size_t>(y) * p.dwBytesPerLine, nullptr, &ni, nullptr, &status,
                     ni.InImage.Line * p.dwBytesPerLine, nullptr) != 0) {
      return -1;
    }
  }
  uint8_t* out = nullptr;
  uint32_t size = 0;
  int32_t height = 0;
  const bool ok = qx::JpegCrop(nullptr, &out, &ni, &size, &status, 0, &height) == 0 && out != nullptr && size != 0;
  qx::FreeMemory(out);
  qx::JpegCrop(nullptr, nullptr, &ni, nullptr, &status, 0, nullptr);
  return ok ? ProcessCpuSeconds() - t0 : -1;
}

double MeanDifference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  if (a.size() != b.size() || a.empty()) return 1e9;
  uint64_t sum = 0;
  for (size_t i = 0; i < a.size(); ++i) sum += static_cast<uint64_t>(std::abs(a[i] - b[i]));
  return static_cast<double>(sum) / static_cast<double>(a.size());
}

void JpegWiringThroughput(benchmark::State& state) {
  const bool reencode = state.range(0) != 0;
  const bool colour = state.range(1) != 0;
  const bool duplex = state.range(2) != 0;
  constexpr uint32_t kSheets = 4;
  VirtualJob job(reencode ? qx::VirtualModel::Reencode : qx::VirtualModel::JpegOnly, JpegSink);
  if (!job.Ok()) {
    state.SkipWithError("virtual scanner not available");
    return;
  }
  ScanParameter p = A4(colour, duplex, reencode ? 0x2 : 0);
  if (reencode) p.dwScanMode = colour ? 0x3000004 : 0x6000002;
  const uint32_t lineBytes = p.dwBytesPerLine;
  const size_t pageBytes = static_cast<size_t>(lineBytes) * p.dwLineNum;
  std::vector<uint8_t> copyFrom(pageBytes, 0x5A), copyTo(pageBytes, 0);
  const uint32_t sides = duplex ? 2 : 1;
  double wall = 0, driverCpu = 0, codecCpu = 0, copyCpu = 0;
  uint64_t pages = 0, copies = 0;
  g_checksums = true;
  g_keepPages = reencode;
  for (auto _ : state) {
    const uint32_t first = job.SheetsFed();
    g_bytes = 0;
    g_pagesDone = 0;
    g_pageCrc = 0;
    g_pageCrcs.clear();
    g_keptPages.assign(1, {});
    g_sinkCpu.store(0);
    const double device0 = job.DeviceCpuSeconds();
    const double cpu0 = ProcessCpuSeconds();
    const auto t0 = Clock::now();
    const bool ok = job.Scan(p, kSheets);
    wall += std::chrono::duration<double>(Clock::now() - t0).count();
    const double cpu = ProcessCpuSeconds() - cpu0;
    if (!ok || g_pageCrcs.size() != kSheets * sides) {
      state.SkipWithError("the job failed");
      break;
    }
    driverCpu += cpu - (job.DeviceCpuSeconds() - device0) - g_sinkCpu.load();
    pages += g_pagesDone;

    state.PauseTiming();
    // The codec on the same pages, and what the application must have received.
    const uint32_t readBlock = job.ReadBlockSize() != 0 ? job.ReadBlockSize() : qx::kMW374TransferBlock;
    const uint32_t strip = std::max<uint32_t>(16, (readBlock / lineBytes) & ~15u);
    for (uint32_t i = 0; i < kSheets * sides && ok; ++i) {
      const std::vector<uint8_t> stream = job.SideStream(first + i / sides, i % sides);
      std::vector<uint8_t> raw;
      const double decode = CodecDecode(stream, strip, p.dwLineNum, lineBytes, &raw);
      const double encode = reencode ? CodecEncode(raw, p, i % sides, strip) : 0;
      if (decode < 0 || encode < 0) {
        state.SkipWithError("the codec failed");
        break;
      }
      codecCpu += decode + encode;
      if (!reencode) {
        if (g_pageCrcs[i] != Crc32c(0, raw.data(), raw.size())) state.SkipWithError("a page differs from the codec's");
        continue;
      }
      const Picture got = LibjpegPicture(g_keptPages[i]);
      const Picture want = LibjpegPicture(stream);
      if (got.width != p.dwPixelNum || got.height != p.dwLineNum) {
        state.SkipWithError("a re-encoded page has the wrong size");
      } else if (want.samples.size() < got.samples.size() ||
                 MeanDifference(got.samples, std::vector<uint8_t>(want.samples.begin(),
                                                                  want.samples.begin() + static_cast<long>(got.samples.size()))) > 6.0) {
        state.SkipWithError("a re-encoded page is far from the scanner's picture");
      }
    }
    copyCpu += MemcpyCpuSeconds(copyFrom, copyTo);
    ++copies;
    state.ResumeTiming();
  }
  g_checksums = false;
  g_keepPages = false;
  g_keptPages.assign(1, {});
  if (pages == 0 || copies == 0) return;
  const double driverPerPage = driverCpu / static_cast<double>(pages);
  const double codecPerPage = codecCpu / static_cast<double>(pages);
  const double copyPerPage = copyCpu / static_cast<double>(copies);
  const double rawRate = static_cast<double>(pages) * static_cast<double>(pageBytes) / wall;
  state.counters["driver_ms_per_page"] = 1000.0 * driverPerPage;
  state.counters["codec_ms_per_page"] = 1000.0 * codecPerPage;
  state.counters["overhead_pct"] = 100.0 * (driverPerPage - codecPerPage) / codecPerPage;
  state.counters["memcpy_ms_per_page"] = 1000.0 * copyPerPage;
  state.counters["vs_2_memcpy"] = (driverPerPage - codecPerPage) / (2.0 * copyPerPage);
  state.counters["pages_per_s"] = static_cast<double>(pages) / wall;
  state.counters["vs_usb2"] = rawRate / static_cast<double>(qx::kUsb2LinkRate);
}

BENCHMARK(JpegWiringThroughput)
    ->ArgNames({"reencoded", "colour", "duplex"})
    ->Args({0, 0, 0})
    ->Args({0, 1, 0})
    ->Args({0, 0, 1})
    ->Args({0, 1, 1})
    ->Args({1, 0, 0})
    ->Args({1, 1, 0})
    ->Args({1, 0, 1})
    ->Args({1, 1, 1})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
