// The exports under concurrent use, as front ends drive them: a scan thread runs jobs page by
// page while other threads cancel, stop the job, let the device or the driver go, or poll the
// device's status. Each scenario is a row of one table; each iteration draws its timing from a
// seed that every failure message names (QXDRV_STRESS_SEED repeats a run). After each iteration:
// every delivered page is complete or reported, every fed sheet was delivered or a failure was
// reported, the scanner is given back (a clean page scans at once), and every thread has ended.
//
// QXDRV_STRESS_ITERATIONS sets the count per scenario (a short one by default, for CI);
// QXDRV_STRESS_SECONDS runs each scenario for that long instead (scripts/soak).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/Clock.h"
#include "platform/DeviceLock.h"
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

enum class Feeding { Batch, PageMode, Continuous, TwoSided };
enum class Disturbance {
  None,             // pollers only
  CancelScan,       // QXStopScan(1) from another thread at a random point
  CancelAtPageEnd,  // QXStopScan(1) from another thread while the scan thread stops the page
  StopJob,          // QXStopJob from another thread at a random point
  CallbackCancel,   // the callback returns 2 in a random block (a rear page's last, often)
  TerminateDevice,  // QXTerminateDevice from another thread mid-page
  TerminateDriver,  // QXTerminateDriver from another thread mid-page
};

struct Scenario {
  const char* name;
  Feeding feeding;
  Disturbance disturbance;
  bool pollers;  // two threads poll QXGetDeviceList and QXDeviceStatus throughout
};

const Scenario kScenarios[] = {
    {"PageModeCancelWhileThePageEnds", Feeding::PageMode, Disturbance::CancelAtPageEnd, false},
    {"BatchStopJobFromAnotherThread", Feeding::Batch, Disturbance::StopJob, false},
    {"TwoSidedCallbackCancel", Feeding::TwoSided, Disturbance::CallbackCancel, false},
    {"PollersBesideJobs", Feeding::Batch, Disturbance::None, true},
    {"BatchCancelScan", Feeding::Batch, Disturbance::CancelScan, true},
    {"PageModeCancelScan", Feeding::PageMode, Disturbance::CancelScan, false},
    {"ContinuousCancelScan", Feeding::Continuous, Disturbance::CancelScan, false},
    {"TwoSidedCancelScan", Feeding::TwoSided, Disturbance::CancelScan, false},
    {"PageModeStopJob", Feeding::PageMode, Disturbance::StopJob, false},
    {"ContinuousStopJob", Feeding::Continuous, Disturbance::StopJob, true},
    {"TwoSidedStopJob", Feeding::TwoSided, Disturbance::StopJob, false},
    {"BatchTerminateDevice", Feeding::Batch, Disturbance::TerminateDevice, false},
    {"TwoSidedTerminateDriver", Feeding::TwoSided, Disturbance::TerminateDriver, false},
};

uint32_t EnvNumber(const char* name, uint32_t fallback) {
  const char* text = std::getenv(name);
  return text != nullptr && *text != '\0' ? static_cast<uint32_t>(std::strtoul(text, nullptr, 0)) : fallback;
}

uint32_t ThreadCount() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Threads:", 0) == 0) return static_cast<uint32_t>(std::stoul(line.substr(8)));
  }
  return 0;
}

bool IsEnd(int32_t code) { return code == QX_END_OF_PAGE || code == QX_END_OF_FILE; }
bool IsMessage(int32_t code) { return code == QX_MULTIPLE_FEED || code == QX_BLANK_PAGE; }
// A code that tells the application a page or the job did not come to its end. No paper is not
// among them: a sheet lost before an empty feeder would read as the end of the batch.
bool IsReport(int32_t code) {
  return code != 0 && !IsEnd(code) && !IsMessage(code) && code != QX_NO_PAPER_IN_ADF;
}

struct Page {
  std::vector<uint8_t> bytes;
  std::vector<int32_t> codes;
  uint32_t calls = 0;
  bool ended = false;  // an end of page or side, or a failure: no more calls will come
  int32_t stop = 0;    // the page's QXStopScan(0)
};

class ExportStress : public ::testing::TestWithParam<Scenario>, protected qxtest::VirtualDriverFixture {
 public:
  static ExportStress* current;

  void SetUp() override {
    current = this;
    // A wait for the device lock within this process ends well before the watchdog.
    savedDeadline = DeviceLockDeadline();
    SetDeviceLockDeadline(2000);
    OpenDriver(kCaller);
  }
  void TearDown() override {
    CloseDriver(kCaller);
    SetDeviceLockDeadline(savedDeadline);
    current = nullptr;
  }

  static ScanParameter Params(Feeding feeding) {
    ScanParameter p{};
    p.wVersion = QX_RECORD_VERSION;
    p.wSize = sizeof p;
    p.wXRes = p.wYRes = 200;
    p.dwPixelNum = 1600;
    p.dwLineNum = 200;
    p.byBitsPerPixel = 8;
    p.dwBytesPerLine = p.dwPixelNum;
    p.dwScanMode = 2;
    p.wScanMethod = feeding == Feeding::TwoSided ? 4 : 1;
    p.wCtrlMode = feeding == Feeding::PageMode ? 0x1 : feeding == Feeding::Continuous ? 0x4 : 0;
    return p;
  }

  static int32_t Collect(uint32_t, DeviceHandle*, uint8_t* buffer, uint32_t size, int32_t, int32_t,
                         CallbackStatus* status) {
    ExportStress* self = current;
    std::unique_lock<std::mutex> lock(self->mutex);
    Page& page = self->pages.back();
    ++page.calls;
    ++self->totalCalls;
    if (buffer != nullptr && size != 0 && size != 0xFFFFFFFFu) page.bytes.insert(page.bytes.end(), buffer, buffer + size);
    bool ended = false;
    for (int32_t c : status->lStatusCodes) {
      if (c == 0) continue;
      page.codes.push_back(c);
      if (!IsMessage(c)) ended = true;
    }
    int32_t result = 0;
    if (self->cancelPage == self->pages.size() - 1 &&
        (self->cancelCall == page.calls || (self->cancelCall == 0 && ended))) {
      result = 2;
    }
    if (result != 0 || ended) page.ended = true;
    self->changed.notify_all();
    return result;
  }

  // The pages of one job, as a front end's scan thread makes them: start, wait for the end,
  // stop; until a start or a stop reports something other than success.
  void ScanJob(const Scenario& s, std::mt19937& rng) {
    const ScanParameter p = Params(s.feeding);
    const int32_t set = QXSetParameter(kCaller, &handle, &p);
    if (set != QX_SUCCESS) {
      Note(set);
      return;
    }
    const int32_t started = QXStartJob(kCaller, &handle);
    if (started != QX_SUCCESS) {
      Note(started);
      return;
    }
    const uint32_t blockSize = std::uniform_int_distribution<uint32_t>(0, 2)(rng) == 0 ? 0 : 65536;
    for (int i = 0; i < 40; ++i) {
      {
        std::lock_guard<std::mutex> lock(mutex);
        pages.emplace_back();
      }
      const int32_t start = QXStartScan(kCaller, &handle, Collect, blockSize);
      if (start != QX_SUCCESS) {
        {
          std::lock_guard<std::mutex> lock(mutex);
          pages.pop_back();
        }
        Note(start);
        break;
      }
      {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return pages.back().ended; });
      }
      if (s.disturbance == Disturbance::CancelAtPageEnd && static_cast<size_t>(i) == cancelPage) {
        // The cancel and this stop come in either order, close together.
        atPageEnd = true;
        std::this_thread::sleep_for(std::chrono::microseconds(stopDelay));
      }
      const int32_t stop = QXStopScan(kCaller, &handle, 0);
      {
        std::lock_guard<std::mutex> lock(mutex);
        pages.back().stop = stop;
      }
      if (stop != QX_SUCCESS && !IsMessage(stop)) {
        Note(stop);
        break;
      }
    }
  }

  void Note(int32_t code) {
    std::lock_guard<std::mutex> lock(mutex);
    results.push_back(code);
  }

  // The other thread's act: after a number of callback calls and a random pause.
  void Disturb(const Scenario& s, uint32_t afterCalls, uint32_t pauseMicros) {
    if (s.disturbance == Disturbance::CancelAtPageEnd) {
      while (!atPageEnd.load() && !scanDone.load()) std::this_thread::sleep_for(20us);
    } else {
      std::unique_lock<std::mutex> lock(mutex);
      changed.wait_for(lock, 5s, [&] { return totalCalls >= afterCalls || scanDone.load(); });
    }
    std::this_thread::sleep_for(std::chrono::microseconds(pauseMicros));
    DeviceHandle h = handle;
    switch (s.disturbance) {
      case Disturbance::CancelScan:
      case Disturbance::CancelAtPageEnd:
        EXPECT_EQ(QXStopScan(kCaller, &h, 1), QX_SUCCESS);
        break;
      case Disturbance::StopJob: {
        const int32_t r = QXStopJob(kCaller, &h);
        EXPECT_TRUE(r == QX_SUCCESS || r == QX_READ_ABORT) << r;
        break;
      }
      case Disturbance::TerminateDevice:
        EXPECT_EQ(QXTerminateDevice(kCaller, &h), QX_SUCCESS);
        deviceClosed = true;
        break;
      case Disturbance::TerminateDriver:
        EXPECT_EQ(QXTerminateDriver(), QX_SUCCESS);
        driverStopped = true;
        break;
      default:
        break;
    }
  }

  void Poll(bool list) {
    while (!scanDone.load()) {
      DeviceList* devices = nullptr;
      int32_t count = 0;
      const int32_t listed = list ? QXGetDeviceList(kCaller, &devices, &count) : QX_SUCCESS;
      if (devices != nullptr) QXMemFree(kCaller, devices);
      DeviceHandle h = handle;
      const int32_t status = QXDeviceStatus(kCaller, &h);
      EXPECT_TRUE(listed == QX_SUCCESS || listed == QX_NOT_FIND_SCANNER) << listed;
      EXPECT_TRUE(status == QX_SUCCESS || status == QX_SCANNER_BUSY) << status;
    }
  }

  std::vector<uint8_t> Expected(uint32_t sheet, uint32_t side) const {
    return SimRawSide(PatternPageSource(), scanner->Images()->LastFormat(), sheet, side);
  }

  void CheckIteration(const Scenario& s, uint32_t firstSheet, uint32_t sheetsFed) {
    const uint32_t sides = s.feeding == Feeding::TwoSided ? 2 : 1;
    bool reported = std::any_of(results.begin(), results.end(), IsReport);
    // No other process uses the scanner: the device lock is never out of reach.
    EXPECT_EQ(std::count(results.begin(), results.end(), QX_DRIVER_BUSY), 0);
    uint32_t completeSheets = 0;
    for (size_t i = 0; i < pages.size(); ++i) {
      SCOPED_TRACE("page " + std::to_string(i));
      const Page& page = pages[i];
      const uint32_t sheet = firstSheet + static_cast<uint32_t>(i / sides);
      const std::vector<uint8_t> want = Expected(sheet, static_cast<uint32_t>(i % sides));
      const bool pageReported = std::any_of(page.codes.begin(), page.codes.end(), IsReport) || IsReport(page.stop);
      reported = reported || pageReported;
      // Pages come in the order of the sheets, each from its beginning: no sheet is skipped.
      ASSERT_LE(page.bytes.size(), want.size());
      ASSERT_TRUE(std::equal(page.bytes.begin(), page.bytes.end(), want.begin()));
      const bool complete = page.bytes.size() == want.size();
      // The application asked to stop this page itself: it needs no report.
      const bool ownCancel = cancelPage == i && page.calls >= 1;
      EXPECT_TRUE(complete || pageReported || ownCancel || reported) << "a page cut short without a word";
      if (complete && i % sides == sides - 1 && completeSheets == i / sides) ++completeSheets;
    }
    // A sheet the scanner fed is delivered, or the application heard of a failure or cancel.
    if (sheetsFed > completeSheets) {
      EXPECT_TRUE(reported) << sheetsFed << " sheets fed, " << completeSheets << " delivered, nothing reported";
    }
  }

  // After the iteration: the driver and device as the application would open them again, the
  // scanner given back, a clean page at once, and no thread of the job left.
  void CheckDeviceGivenBack() {
    if (driverStopped) {
      ASSERT_EQ(QXInitializeDriver(1), QX_SUCCESS);
    }
    if (driverStopped || deviceClosed) {
      ASSERT_EQ(QXInitializeDevice(kCaller, nullptr, &handle), QX_SUCCESS);
    }
    EXPECT_EQ(QXStopJob(kCaller, &handle), QX_SUCCESS);
    EXPECT_FALSE(scanner->State().reserved);
    EXPECT_EQ(scanner->UnexpectedTransfers(), 0u);
    scanner->SetSheets(1);
    const uint32_t sheet = scanner->Images()->SheetsFed();
    const ScanParameter p = Params(Feeding::Batch);
    ASSERT_EQ(QXSetParameter(kCaller, &handle, &p), QX_SUCCESS);
    ASSERT_EQ(QXStartJob(kCaller, &handle), QX_SUCCESS);
    pages.clear();
    pages.emplace_back();
    cancelPage = SIZE_MAX;
    ASSERT_EQ(QXStartScan(kCaller, &handle, Collect, 0), QX_SUCCESS);
    {
      std::unique_lock<std::mutex> lock(mutex);
      changed.wait(lock, [&] { return pages.back().ended; });
    }
    EXPECT_EQ(QXStopScan(kCaller, &handle, 0), QX_SUCCESS);
    EXPECT_TRUE(pages.back().bytes == Expected(sheet, 0)) << "the clean page after the iteration";
    EXPECT_EQ(QXStopJob(kCaller, &handle), QX_SUCCESS);
    EXPECT_FALSE(scanner->State().reserved);
    // Every thread of the job has ended (detached threads leave just after their last signal).
    while (ThreadCount() > baselineThreads) std::this_thread::sleep_for(1ms);
  }

  void RunIteration(const Scenario& s, uint32_t seed) {
    baselineThreads = ThreadCount();  // the test's own threads, its watchdog among them
    // The page-mode handshake polls at its own pace, as in production: its windows are as wide.
    SetSleepDivisor(s.feeding == Feeding::PageMode ? 1 : 100);
    std::mt19937 rng(seed);
    auto draw = [&](uint32_t lo, uint32_t hi) { return std::uniform_int_distribution<uint32_t>(lo, hi)(rng); };
    if (s.feeding == Feeding::TwoSided) {
      ScannerProfile profile = scanner->Profile();
      const uint8_t modes[] = {0, 4, 5, 6, 7};
      profile.duplexTransferMode = modes[draw(0, 4)];
      scanner->SetProfile(profile);
    }
    const uint32_t sheets = draw(2, 5);
    scanner->SetSheets(sheets);
    scanner->Images()->SetLinkRate(static_cast<uint64_t>(draw(10, 80)) * 1'000'000);
    pages.clear();
    results.clear();
    totalCalls = 0;
    atPageEnd = false;
    scanDone = false;
    deviceClosed = driverStopped = false;
    const uint32_t sides = s.feeding == Feeding::TwoSided ? 2 : 1;
    cancelPage = SIZE_MAX;
    cancelCall = 0;
    if (s.disturbance == Disturbance::CallbackCancel) {
      cancelPage = draw(0, sheets * sides - 1);
      // Often the rear page's last block: the sheet after it is under way in the scanner.
      if (draw(0, 1) == 0) cancelPage |= 1;
      cancelPage = std::min<size_t>(cancelPage, sheets * sides - 1);
      cancelCall = draw(0, 2) == 0 ? draw(1, 4) : 0;
    } else if (s.disturbance == Disturbance::CancelAtPageEnd) {
      cancelPage = draw(0, sheets - 1);
      stopDelay = draw(0, 8000);
    }
    const uint32_t firstSheet = scanner->Images()->SheetsFed();

    std::vector<std::thread> others;
    if (s.disturbance != Disturbance::None && s.disturbance != Disturbance::CallbackCancel) {
      const uint32_t afterCalls = draw(0, 6);
      const uint32_t pause = s.disturbance == Disturbance::CancelAtPageEnd ? draw(0, 5000) : draw(0, 3000);
      others.emplace_back([this, &s, afterCalls, pause] { Disturb(s, afterCalls, pause); });
    }
    if (s.pollers) {
      others.emplace_back([this] { Poll(true); });
      others.emplace_back([this] { Poll(false); });
    }
    ScanJob(s, rng);
    // A front end stops its job when it is done, whatever happened.
    if (!driverStopped) QXStopJob(kCaller, &handle);
    scanDone = true;
    changed.notify_all();
    for (std::thread& t : others) t.join();
    // The disturbance may have come after the job's last stop.
    if (!driverStopped) QXStopJob(kCaller, &handle);
    CheckIteration(s, firstSheet, scanner->Images()->SheetsFed() - firstSheet);
    CheckDeviceGivenBack();
  }

  uint32_t baselineThreads = 0;
  uint32_t savedDeadline = 10000;
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Page> pages;
  std::vector<int32_t> results;  // what the scan thread's exports reported
  uint32_t totalCalls = 0;
  size_t cancelPage = SIZE_MAX;  // the page whose callback answers 2 (or whose end meets a cancel)
  uint32_t cancelCall = 0;       // at this call; 0: at the page's end
  uint32_t stopDelay = 0;        // microseconds between a page's end and its stop
  std::atomic<bool> atPageEnd{false};
  std::atomic<bool> scanDone{false};
  std::atomic<bool> deviceClosed{false};
  std::atomic<bool> driverStopped{false};
};
ExportStress* ExportStress::current = nullptr;

TEST_P(ExportStress, NoHangNoLostSheetNoRace) {
  const Scenario& s = GetParam();
  const uint32_t base = EnvNumber("QXDRV_STRESS_SEED", std::random_device{}());
  const uint32_t seconds = EnvNumber("QXDRV_STRESS_SECONDS", 0);
  const uint32_t count = EnvNumber("QXDRV_STRESS_ITERATIONS", 3);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  uint32_t done = 0;
  for (uint32_t i = 0; seconds != 0 ? std::chrono::steady_clock::now() < until : i < count; ++i) {
    const uint32_t seed = base + i;
    const std::string what = std::string(s.name) + " seed " + std::to_string(seed) +
                             " (QXDRV_STRESS_SEED=" + std::to_string(seed) + " QXDRV_STRESS_ITERATIONS=1)";
    SCOPED_TRACE(what);
    qxtest::Watchdog dog(60s, what);
    RunIteration(s, seed);
    ++done;
    if (HasFailure()) break;
  }
  std::printf("%s: %u iterations, first seed %u\n", s.name, done, base);
}

INSTANTIATE_TEST_SUITE_P(Scenarios, ExportStress, ::testing::ValuesIn(kScenarios),
                         [](const ::testing::TestParamInfo<Scenario>& info) { return std::string(info.param.name); });

}  // namespace
