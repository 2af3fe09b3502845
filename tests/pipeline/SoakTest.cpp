// Long runs on the virtual scanner through the exports. They are disabled in the normal run;
// scripts/soak runs them and they print their figures:
// - a 1000-page batch, a 1000-page continuous job and a 500-sheet two-sided job, every page
//   compared with the scanner's picture, the resident memory sampled every 50 pages (it must stay
//   flat: the pipes bound a job's memory, not its page count);
// - 1000 jobs cancelled at a random call of their first page (by the callback's result or by
//   QXStopScan from another thread), each followed by a clean page;
// - 1000 job start and stop cycles: descriptors, threads and memory back where they started.
#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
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

namespace {

constexpr uint32_t kCaller = 0x53;
constexpr uint32_t kSampleEvery = 50;

long ResidentKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}
int Entries(const char* folder) {
  int n = 0;
  if (DIR* d = opendir(folder)) {
    while (readdir(d) != nullptr) ++n;
    closedir(d);
  }
  return n;
}

class Soak : public ::testing::Test, protected qxtest::VirtualDriverFixture {
 public:
  static Soak* current;

  void SetUp() override {
    current = this;
    OpenDriver(kCaller);
  }
  void TearDown() override { CloseDriver(kCaller); }

  static ScanParameter Params(uint16_t method, uint16_t ctrl = 0) {
    ScanParameter p{};
    p.wVersion = QX_RECORD_VERSION;
    p.wSize = sizeof p;
    p.wXRes = p.wYRes = 200;
    p.dwPixelNum = 800;
    p.dwLineNum = 300;
    p.byBitsPerPixel = 8;
    p.dwBytesPerLine = 800;
    p.dwScanMode = 2;
    p.wScanMethod = method;
    p.wCtrlMode = ctrl;
    return p;
  }

  static int32_t Sink(uint32_t, DeviceHandle*, uint8_t* buffer, uint32_t size, int32_t, int32_t,
                      CallbackStatus* status) {
    Soak* self = current;
    std::lock_guard<std::mutex> lock(self->mutex);
    ++self->calls;
    if (buffer != nullptr && size != 0 && size != 0xFFFFFFFFu) self->page.insert(self->page.end(), buffer, buffer + size);
    for (int32_t c : status->lStatusCodes) {
      if (c != 0) self->ended = true;  // these jobs carry no messages
    }
    if (self->onCall) self->onCall(self->calls);
    // A callback that cancels gets no further call: its page has ended.
    if (self->callbackResult != 0) self->ended = true;
    self->changed.notify_all();
    return self->callbackResult;
  }

  // One page: its start, the wait for its end, its stop. The start's result when it did not start.
  int32_t ScanPage(uint32_t blockSize, int32_t* stop) {
    // The scanner's command log keeps the first bytes of every transfer: the bench's memory, not
    // the driver's.
    scanner->ClearLog();
    {
      std::lock_guard<std::mutex> lock(mutex);
      page.clear();
      calls = 0;
      ended = false;
    }
    const int32_t start = QXStartScan(kCaller, &handle, Sink, blockSize);
    if (start != QX_SUCCESS) return start;
    {
      std::unique_lock<std::mutex> lock(mutex);
      changed.wait(lock, [&] { return ended; });
    }
    *stop = QXStopScan(kCaller, &handle, 0);
    return QX_SUCCESS;
  }

  // The page the scanner sent as page `index` of a job of `sides` sides begun at sheet `first`.
  bool PageIsRight(uint32_t first, uint32_t index, uint32_t sides) const {
    const std::vector<uint8_t> want =
        qx::SimRawSide(qx::PatternPageSource(), scanner->Images()->LastFormat(), first + index / sides, index % sides);
    return page == want;
  }

  // A job of `sheets` sheets; every page checked, the memory sampled every 50 pages.
  void LongJob(const char* what, const ScanParameter& p, uint32_t sheets, uint32_t sides) {
    qxtest::Watchdog dog(600s, what);
    scanner->SetSheets(sheets);
    const uint32_t first = scanner->Images()->SheetsFed();
    ASSERT_EQ(QXSetParameter(kCaller, &handle, &p), QX_SUCCESS);
    ASSERT_EQ(QXStartJob(kCaller, &handle), QX_SUCCESS);
    std::vector<long> samples;
    uint32_t pages = 0, wrong = 0;
    const auto t0 = std::chrono::steady_clock::now();
    for (;;) {
      int32_t stop = 0;
      if (ScanPage(0, &stop) != QX_SUCCESS) break;
      ASSERT_EQ(stop, QX_SUCCESS) << what << " page " << pages;
      if (!PageIsRight(first, pages, sides)) ++wrong;
      if (++pages % kSampleEvery == 0) samples.push_back(ResidentKiB());
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_EQ(QXStopJob(kCaller, &handle), QX_SUCCESS);
    EXPECT_EQ(pages, sheets * sides) << what;
    EXPECT_EQ(wrong, 0u) << what;
    std::printf("%s: %u pages in %.1f s, %u wrong; resident KiB every %u pages:", what, pages, seconds, wrong,
                kSampleEvery);
    for (long s : samples) std::printf(" %ld", s);
    std::printf("\n");
    ASSERT_GE(samples.size(), 3u);
    // Flat: from the second sample on, no more than a few MiB of growth (the job's end, the last
    // sample, gives its pipes back).
    long high = samples[1];
    for (size_t i = 1; i < samples.size(); ++i) high = std::max(high, samples[i]);
    std::printf("%s: growth after the first %u pages %ld KiB\n", what, kSampleEvery, high - samples[1]);
    EXPECT_LT(high - samples[1], 8 * 1024) << what;
  }

  std::mutex mutex;
  std::condition_variable changed;
  std::vector<uint8_t> page;
  uint32_t calls = 0;
  bool ended = false;
  int32_t callbackResult = 0;
  std::function<void(uint32_t)> onCall;
};
Soak* Soak::current = nullptr;

TEST_F(Soak, DISABLED_ThousandPageBatch) { LongJob("batch", Params(1), 1000, 1); }
TEST_F(Soak, DISABLED_ThousandPageContinuousJob) { LongJob("continuous", Params(1, 0x4), 1000, 1); }
TEST_F(Soak, DISABLED_FiveHundredTwoSidedSheets) { LongJob("two-sided", Params(4), 500, 2); }

TEST_F(Soak, DISABLED_ThousandRandomCancels) {
  qxtest::Watchdog dog(900s, "cancels");
  std::mt19937 random(2026);
  const ScanParameter p = Params(1);
  ASSERT_EQ(QXSetParameter(kCaller, &handle, &p), QX_SUCCESS);
  scanner->Images()->SetLinkRate(40'000'000);
  uint32_t cancelled = 0, clean = 0;
  for (int i = 0; i < 1000; ++i) {
    scanner->SetSheets(2);
    const uint32_t first = scanner->Images()->SheetsFed();
    ASSERT_EQ(QXStartJob(kCaller, &handle), QX_SUCCESS) << i;
    const uint32_t at = 1 + random() % 6;
    const bool fromThread = random() % 2 == 0;
    std::thread canceller;
    onCall = [&](uint32_t call) {
      if (call != at) return;
      if (fromThread) {
        canceller = std::thread([&] { QXStopScan(kCaller, &handle, 1); });
      } else {
        callbackResult = 2;
      }
    };
    int32_t stop = 0;
    const int32_t start = ScanPage(16000, &stop);
    if (canceller.joinable()) canceller.join();
    onCall = nullptr;
    callbackResult = 0;
    if (start == QX_SUCCESS && stop == QX_READ_ABORT) ++cancelled;
    ASSERT_EQ(QXStopJob(kCaller, &handle), QX_SUCCESS) << i;
    // The next job's page is whole (the cancelled job's second sheet is not fed again).
    scanner->SetSheets(1);
    const uint32_t next = scanner->Images()->SheetsFed();
    ASSERT_EQ(QXStartJob(kCaller, &handle), QX_SUCCESS) << i;
    ASSERT_EQ(ScanPage(0, &stop), QX_SUCCESS) << i;
    EXPECT_EQ(stop, QX_SUCCESS) << i;
    if (PageIsRight(next, 0, 1)) ++clean;
    ASSERT_EQ(QXStopJob(kCaller, &handle), QX_SUCCESS) << i;
    (void)first;
  }
  std::printf("cancels: 1000 jobs, %u ended by the cancel at their stop, %u clean pages after\n", cancelled, clean);
  EXPECT_EQ(clean, 1000u);
}

TEST_F(Soak, DISABLED_ThousandStartStopCycles) {
  qxtest::Watchdog dog(900s, "start and stop");
  const ScanParameter p = Params(1);
  ASSERT_EQ(QXSetParameter(kCaller, &handle, &p), QX_SUCCESS);
  auto cycle = [&] {
    scanner->SetSheets(1);
    ASSERT_EQ(QXStartJob(kCaller, &handle), QX_SUCCESS);
    int32_t stop = 0;
    ASSERT_EQ(ScanPage(0, &stop), QX_SUCCESS);
    ASSERT_EQ(QXStopJob(kCaller, &handle), QX_SUCCESS);
  };
  for (int i = 0; i < 20; ++i) cycle();  // the first jobs make what the driver keeps
  const int fds = Entries("/proc/self/fd"), threads = Entries("/proc/self/task");
  const long rss = ResidentKiB();
  for (int i = 0; i < 1000; ++i) cycle();
  const int fdsAfter = Entries("/proc/self/fd"), threadsAfter = Entries("/proc/self/task");
  const long rssAfter = ResidentKiB();
  std::printf("start/stop: 1000 cycles; descriptors %d -> %d, threads %d -> %d, resident KiB %ld -> %ld\n", fds,
              fdsAfter, threads, threadsAfter, rss, rssAfter);
  EXPECT_EQ(fdsAfter, fds);
  EXPECT_EQ(threadsAfter, threads);
  EXPECT_LT(rssAfter - rss, 8 * 1024);
}

}  // namespace
