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

#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "device/CKVR4200.h"
#include "core/DeviceContext.h"
#include "api/ExportCommon.h"
#include "api/JobControl.h"
#include "platform/Alloc.h"
#include "platform/Thread.h"
#include "platform/Usb.h"
#include "platform/UsbVirtual.h"
#include "sim/ImageDelivery.h"
#include "sim/PageSource.h"
#include "sim/VirtualScanner.h"
#include "tests/sim/SimIo.h"

namespace {

using Clock = std::chrono::steady_clock;

double CpuSeconds(clockid_t clock) {
  timespec t{};
  clock_gettime(clock, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}
double ProcessCpuSeconds() { return CpuSeconds(CLOCK_PROCESS_CPUTIME_ID); }

// CRC-32C, carried on over any split of the bytes, so that the sink's pieces add up to the page's.
#if defined(__x86_64__)
__attribute__((target("sse4.2"))) uint32_t Crc32c(uint32_t crc, const uint8_t* bytes, size_t count) {
  uint64_t c = ~crc;
  size_t i = 0;
  for (; i + 8 <= count; i += 8) {
    uint64_t word;
    std::memcpy(&word, bytes + i, 8);
    c = __builtin_ia32_crc32di(c, word);
  }
  uint32_t c32 = static_cast<uint32_t>(c);
  for (; i < count; ++i) c32 = __builtin_ia32_crc32qi(c32, bytes[i]);
  return ~c32;
}
#else
uint32_t Crc32c(uint32_t crc, const uint8_t* bytes, size_t count) {
  crc = ~crc;
  for (size_t i = 0; i < count; ++i) {
    crc ^= bytes[i];
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0x82F63B78u & (0u - (crc & 1u)));
  }
  return ~crc;
}
#endif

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

class VirtualJob {
 public:
  VirtualJob() {
    qx::SelectUsbBus(qx::UsbBus::Virtual);
    device_ = qx::VirtualScanner::Create();
    ok_ = device_->Attach() == qx::kUsbOk;
    if (ok_) io_ = std::make_unique<qxtest::SimIo>(device_->Path());
    ok_ = ok_ && io_->Ready();
    model_.reset(qx::CreateKVR4200());
    const qx::ScannerProfile profile = device_->Profile();
    ok_ = ok_ && model_->SetInquiryData(profile.inquiry.data(), static_cast<uint32_t>(profile.inquiry.size()));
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
      if (qx::GuardBody(&ctx_, [&] { return qx::StartScan(&ctx_, 1, &handle_, Sink, 0); }) != 0) {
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

// CPU seconds of one memcpy of `bytes` between two buffers already in memory (the best of three).
double MemcpyCpuSeconds(std::vector<uint8_t>& from, std::vector<uint8_t>& to) {
  double best = 1e9;
  for (int i = 0; i < 3; ++i) {
    const double t0 = ProcessCpuSeconds();
    std::memcpy(to.data(), from.data(), from.size());
    benchmark::DoNotOptimize(to.data());
    benchmark::ClobberMemory();
    best = std::min(best, ProcessCpuSeconds() - t0);
  }
  return best;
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

}  // namespace

BENCHMARK_MAIN();
