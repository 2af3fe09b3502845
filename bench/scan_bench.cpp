// Whole scan jobs on the unthrottled virtual scanner, through the job control: the job start with
// its device steps, the reader thread, the application threads, page and job end.
//
// ScanThroughput: A4 pages at 300 dpi, gray and colour, one and two sides; two sides in duplex
// transfer mode 0 (both sides in one read) and 3 (one interleaved stream through the line
// splitter, whose CPU per page is to stay within one copy of the page of mode 0's); one side
// through a Modify Width stage (lines padded by 4 bytes). Counters: pages a second, the process's
// CPU time per page, the image bytes a second the application received and "vs_usb2", that rate
// over the USB 2.0 link rate (about 40 MB/s) the driver must never hold back (goal: at least 10).
// ContinuousMemory: a 200-page continuous job; the peak resident memory after 20 pages and after
// 200 pages. The pipes bound the job's memory, not the page count: "growth_MiB" stays near 0.
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <time.h>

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
#include "sim/VirtualScanner.h"
#include "tests/sim/SimIo.h"

namespace {

using Clock = std::chrono::steady_clock;

double ProcessCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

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

int32_t Sink(uint32_t, DeviceHandle*, uint8_t* buffer, uint32_t size, int32_t, int32_t,
             CallbackStatus* status) {
  if (buffer != nullptr && size != 0xFFFFFFFFu) {
    g_bytes += size;
    benchmark::DoNotOptimize(buffer[size / 2]);
  }
  for (int32_t code : status->lStatusCodes) {
    if (code == QX_END_OF_PAGE) {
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
  double wall = 0, cpu = 0;
  uint64_t bytes = 0, pages = 0;
  for (auto _ : state) {
    g_bytes = 0;
    g_pagesDone = 0;
    const double cpu0 = ProcessCpuSeconds();
    const auto t0 = Clock::now();
    if (!job.Scan(A4(colour, duplex, 0, padBytes), kSheets)) {
      state.SkipWithError("the job failed");
      return;
    }
    wall += std::chrono::duration<double>(Clock::now() - t0).count();
    cpu += ProcessCpuSeconds() - cpu0;
    bytes += g_bytes;
    pages += g_pagesDone;
  }
  const double mbps = static_cast<double>(bytes) / wall / 1e6;
  state.counters["pages_per_s"] = static_cast<double>(pages) / wall;
  state.counters["cpu_ms_per_page"] = 1000.0 * cpu / static_cast<double>(pages);
  state.counters["MB_per_s"] = mbps;
  state.counters["vs_usb2"] = mbps / (static_cast<double>(qx::kUsb2LinkRate) / 1e6);
}
// The reference for the splitter's cost: one copy of a page (both sides), in ms of CPU a page.
void PageCopy(benchmark::State& state) {
  const bool colour = state.range(0) != 0;
  const ScanParameter p = A4(colour, true);
  const size_t bytes = 2ull * p.dwBytesPerLine * p.dwLineNum;
  std::vector<uint8_t> from(bytes, 0x5A), to(bytes);
  double cpu = 0;
  uint64_t copies = 0;
  for (auto _ : state) {
    const double cpu0 = ProcessCpuSeconds();
    std::memcpy(to.data(), from.data(), bytes);
    benchmark::DoNotOptimize(to.data());
    benchmark::ClobberMemory();
    cpu += ProcessCpuSeconds() - cpu0;
    ++copies;
  }
  if (to[bytes / 2] != 0x5A) state.SkipWithError("copy went wrong");
  // A sheet of two sides is two pages of the throughput rows.
  state.counters["cpu_ms_per_page"] = 1000.0 * cpu / static_cast<double>(2 * copies);
}
BENCHMARK(PageCopy)->ArgNames({"colour"})->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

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
    ->Iterations(2)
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
