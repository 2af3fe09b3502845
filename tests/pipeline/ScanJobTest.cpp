// Whole jobs through the job control on a fake device: the reader thread, the application
// threads, page and job end, with the bytes the application receives checked against the
// device's pattern.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "api/ExportCommon.h"
#include "api/JobControl.h"
#include "pipeline/IOThread.h"
#include "pipeline/PageJobEnd.h"
#include "pipeline/ScanJobFixture.h"
#include "platform/Clock.h"
#include "support/CaseName.h"
#include "support/Watchdog.h"

using namespace std::chrono_literals;
using namespace qx;
using namespace qxtest;

namespace {

// What the callbacks of one started page handed over. Start adds an entry and Collect fills the
// newest one. codes gets one list per call, empty when that call carried no nonzero code, so its
// length equals calls and codes.back() is what the last callback reported.
struct Delivery {
  std::vector<uint8_t> bytes;
  std::vector<std::vector<int32_t>> codes;
  uint32_t calls = 0;
};

class ScanJobTest : public ScanJobFixture {
 protected:
  // The start hook and Collect are plain functions without captures, so they reach the running
  // test through this pointer. SetUp points it at the new instance before any job can start.
  static ScanJobTest* current;

  void SetUp() override {
    ScanJobFixture::SetUp();
    current = this;
    static constexpr JobStartHook kTestStart{
        .startJob = [](DeviceContext* c) { return current->StartTestJob(c); }};
    ctx->jobStart = &kTestStart;
    SetSleepDivisor(100);  // the page-mode handshake polls every 100 ms
    pages.clear();
    onCallback = nullptr;
    blockSize = 1000;
    twoSided = failStart = startReaderBeforeFailing = false;
    pageLimit = 0;
  }
  void TearDown() override {
    // Ends the job while the pipes, the fake device and the scanner still exist. The base TearDown
    // frees them, and a reader thread still running would go on using them.
    EndJob(ctx.get());
    SetSleepDivisor(1);
    ScanJobFixture::TearDown();
  }

  // What the job start leaves behind for a wiring without middle threads.
  bool StartTestJob(DeviceContext* c) {
    // Set ahead of the failure branch, so a failed start also leaves the unit reserved and the
    // lock held, and the job control has them to give back.
    c->job.JobUnitReserved = 1;
    c->job.JobLockHeld = 1;
    c->status.LastError = c->status.LastMessage = 0;
    c->flags.EofFlow = 0;
    if (failStart) {
      // The error Start is expected to return when the hook answers false.
      c->status.LastError = QX_ADF_COVER_OPEN;
      if (startReaderBeforeFailing) {
        MakeJob(blockSize, BlockBuffer(), twoSided);
        CreateWorkerThread(&c->job.IoThread.handle, IOThread, c, &c->job.IoThread.id);
      }
      return false;
    }
    // The order matters: FrontPipe() dereferences a slot that MakeJob fills, and the page limit
    // has to be on the pipe before the reader thread starts filling it. A pageLimit of 0 leaves
    // the pipe as InitPipe made it.
    MakeJob(blockSize, BlockBuffer(), twoSided);
    if (pageLimit != 0) FrontPipe().SetMaximumPageCount(pageLimit);
    c->job.JobStarted = 1;
    if (!CreateWorkerThread(&c->job.IoThread.handle, IOThread, c, &c->job.IoThread.id)) return false;
    // Set only once the reader exists. ScanAll and the tests take a nonzero value to mean that
    // another page can be started.
    c->job.JobRunning = 1;
    return true;
  }
  // Capacity of the block buffer: the application's read size, or a whole page when that is 0. For
  // Gray(100, 30), a read size of 700 gives 700 and a read size of 0 gives 30 * 100 = 3000. The
  // cast makes the product 64 bits wide.
  uint64_t BlockBuffer() const {
    const ScanParameter& p = scanner->GetScanParameter();
    return ctx->read.ApReadSize != 0 ? ctx->read.ApReadSize : uint64_t{p.dwLineNum} * p.dwBytesPerLine;
  }

  // Runs for each delivery and holds the mutex until onCallback returns. A test's onCallback may
  // therefore look at pages, but must not call Start, which takes the same mutex. Its result goes
  // back to the job: the tests use 0 to go on, 1 to end the page and 2 to cancel.
  static int32_t Collect(uint32_t, DeviceHandle*, uint8_t* buffer, uint32_t size, int32_t,
                         int32_t, CallbackStatus* status) {
    ScanJobTest* t = current;
    std::lock_guard<std::mutex> lock(t->mutex);
    Delivery& d = t->pages.back();
    // A size of 0xFFFFFFFF is not taken as a byte count. Such a call adds no bytes, but its codes
    // and the call itself still count.
    if (buffer != nullptr && size != 0xFFFFFFFFu) d.bytes.insert(d.bytes.end(), buffer, buffer + size);
    std::vector<int32_t> codes;
    for (int32_t code : status->lStatusCodes) {
      if (code != 0) codes.push_back(code);
    }
    d.codes.push_back(codes);
    ++d.calls;
    if (t->onCallback) return t->onCallback(d);
    return 0;
  }

  // The entry is added before StartScan because the first callback can arrive before StartScan
  // returns, and Collect writes to pages.back(). A refused start leaves an empty entry behind, so
  // the size checks on pages also show that no extra start was made.
  int32_t Start(uint32_t blockSizeForApp) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      pages.emplace_back();
    }
    return GuardBody(ctx.get(), [&] {
      return StartScan(ctx.get(), 7, &handle, Collect, blockSizeForApp);
    });
  }
  // An application ends the page once its deliveries are over: the page's thread has ended.
  void WaitPage() {
    if (HandleIsValid(&ctx->job.ApThread.handle)) WaitForHandle(&ctx->job.ApThread.handle);
  }
  int32_t Stop(uint32_t control = 0) {
    return GuardBody(ctx.get(), [&] { return StopScan(ctx.get(), control); });
  }

  // Pages until the job ends, at most `limit`; the result of each page's stop.
  std::vector<int32_t> ScanAll(uint32_t apReadSize, int limit = 20) {
    std::vector<int32_t> stops;
    for (int i = 0; i < limit; ++i) {
      if (Start(apReadSize) != 0) break;
      WaitPage();
      stops.push_back(Stop());
      // Looked at after the stop, when the last page must have ended the job. Three sheets then
      // give exactly three results and no fourth Start.
      if (ctx->job.JobRunning.load() == 0) break;
    }
    return stops;
  }

  // Checks that both threads are gone, the job flags are cleared, the pipes are released and the
  // unit was given back with link 2, the one release that does not move the fake to its next
  // sheet.
  void ExpectJobGone() {
    EXPECT_FALSE(HandleIsValid(&ctx->job.IoThread.handle));
    EXPECT_FALSE(HandleIsValid(&ctx->job.ApThread.handle));
    EXPECT_EQ(ctx->job.JobRunning.load(), 0u);
    EXPECT_EQ(ctx->job.JobStarted.load(), 0u);
    EXPECT_EQ(ctx->job.PipeSlots[kSlotIoFront], nullptr);
    auto events = io->Events();
    EXPECT_NE(std::find(events.begin(), events.end(), "release 2"), events.end());
  }

  uint32_t handle = 1;
  uint32_t blockSize = 1000;
  bool twoSided = false;
  bool failStart = false;
  bool startReaderBeforeFailing = false;
  uint32_t pageLimit = 0;
  std::mutex mutex;
  std::vector<Delivery> pages;
  std::function<int32_t(const Delivery&)> onCallback;
};
ScanJobTest* ScanJobTest::current = nullptr;

// The read sizes cover both ways a page can end. A gray page of 3000 bytes is four blocks of 700
// and a short one of 200, while a colour page of 9000 bytes is exactly six blocks of 1500.
struct BatchCase {
  const char* what;
  bool colour;
  uint32_t apReadSize;
} const kBatchCases[] = {{"gray, whole pages", false, 0},
                   {"gray, blocks", false, 700},
                   {"colour, whole pages", true, 0},
                   {"colour, blocks", true, 1500}};

class BatchDeliversEveryByteOfEverySheet : public ScanJobTest, public ::testing::WithParamInterface<BatchCase> {};

TEST_P(BatchDeliversEveryByteOfEverySheet, Case) {
  const BatchCase& c = GetParam();
  SCOPED_TRACE(c.what);
  Watchdog dog(20s, c.what);
  const ScanParameter p = c.colour ? Colour(100, 30) : Gray(100, 30);
  UseParameters(p);
  // 1200 is four colour lines of 300 bytes, so a 9000-byte page ends inside its eighth read. 1000
  // is ten gray lines, so a 3000-byte page ends exactly with its third.
  blockSize = c.colour ? 1200 : 1000;  // whole lines, as the job start sizes it
  const uint64_t page = uint64_t{p.dwBytesPerLine} * p.dwLineNum;
  io->sheets = {{page}, {page}, {page}};
  std::vector<int32_t> stops = ScanAll(c.apReadSize);
  EXPECT_EQ(stops, (std::vector<int32_t>{0, 0, 0}));
  ASSERT_EQ(pages.size(), 3u);
  for (uint32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(pages[i].bytes, Pattern(i, 0, 0, page)) << "page " << i << " size " << pages[i].bytes.size() << " calls " << pages[i].calls;
    EXPECT_EQ(pages[i].codes.back(), (std::vector<int32_t>{QX_END_OF_PAGE}));
  }
  ExpectJobGone();
}
INSTANTIATE_TEST_SUITE_P(ScanJobTest, BatchDeliversEveryByteOfEverySheet, ::testing::ValuesIn(kBatchCases), qxtest::CaseName<BatchCase>);

// Dual transfer: each sheet is a front page and then a rear page of the same length.
TEST_F(ScanJobTest, DuplexDeliversFrontThenRearOfEachSheet) {
  Watchdog dog(20s);
  ScanParameter p = Gray(100, 20, 4);
  UseParameters(p);
  scanner->SetDuplexTransferMode(0);
  ctx->flags.TwoSided = 1;
  // Makes StartTestJob ask MakeJob for a rear pipe; the context's TwoSided flag alone does not
  // create one.
  twoSided = true;
  io->sheets = {{2000}, {2000}};
  std::vector<int32_t> stops = ScanAll(0);
  EXPECT_EQ(stops, (std::vector<int32_t>{0, 0, 0, 0}));
  ASSERT_EQ(pages.size(), 4u);
  for (uint32_t i = 0; i < 4; ++i) {
    // Pages alternate sides: page 3 is sheet 3 / 2 = 1, side 3 % 2 = 1, the rear of the second
    // sheet.
    EXPECT_EQ(pages[i].bytes, Pattern(i / 2, i % 2, 0, 2000)) << "page " << i;
  }
  ExpectJobGone();
}

class ContinuousJobDeliversSheetAfterSheet : public ScanJobTest, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(ContinuousJobDeliversSheetAfterSheet, Case) {
  const uint32_t apReadSize = GetParam();
  SCOPED_TRACE(apReadSize);
  Watchdog dog(20s);
  ScanParameter p = Gray(100, 30);
  // 0x4 without 0x1 makes UseParameters set ContinuousScan, and MakeJob then begins with ReadState
  // 3 instead of 0.
  p.wCtrlMode = 0x4;
  UseParameters(p);
  io->continuousStream = true;
  io->sheets = {{3000}, {3000}, {3000}};
  // The third read holds the last 400 bytes of sheet 0 followed by the first 900 of sheet 1. Sheet
  // 1 then ends 800 bytes into its second further read, with 500 bytes of sheet 2 behind it. The
  // job has to split such blocks and carry the tail over to the next page.
  blockSize = 1300;  // pages end inside blocks
  std::vector<int32_t> stops = ScanAll(apReadSize);
  ASSERT_EQ(pages.size(), 3u);
  for (uint32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(pages[i].bytes, Pattern(i, 0, 0, 3000)) << "page " << i;
  }
  EXPECT_EQ(stops.back(), 0);
  ExpectJobGone();
}
INSTANTIATE_TEST_SUITE_P(ScanJobTest, ContinuousJobDeliversSheetAfterSheet, ::testing::Values(0u, 900u));

// Page mode: the reader waits for each page's start before it reads the next sheet.
TEST_F(ScanJobTest, PageModeReadsOneSheetPerPageStart) {
  Watchdog dog(20s);
  ScanParameter p = Gray(100, 10);
  p.wCtrlMode = 0x1;
  UseParameters(p);
  scanner->SetCapabilities({60});
  io->sheets = {{1000}, {1000}, {1000}};
  for (uint32_t i = 0; i < 3; ++i) {
    ASSERT_EQ(Start(0), 0);
    WaitPage();
    ASSERT_EQ(Stop(), 0);
    // After the third page the job is over and the reader does not wait again, so polling then
    // would run until the watchdog.
    if (i < 2) {
      // The reader is held before the next sheet.
      while (ctx->pageMode.IoWaiting.load() == 0) std::this_thread::sleep_for(1ms);
      // Once the reader is waiting, it must have reserved the unit only for the pages already
      // started: once after page 0, twice after page 1.
      EXPECT_EQ(io->reserves.load(), static_cast<int>(i + 1));
    }
  }
  ASSERT_EQ(pages.size(), 3u);
  for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(pages[i].bytes, Pattern(i, 0, 0, 1000));
  ExpectJobGone();
}

// Where the cancel comes from: CancelScan on another thread during a callback, a callback
// returning 2, or Stop(1) while the page-mode reader is held between two pages.
enum CancelWay { kOtherThread, kCallbackResult, kPageModeWait };

class CancelThreeWaysEndsWithReadAbort : public ScanJobTest, public ::testing::WithParamInterface<CancelWay> {};

TEST_P(CancelThreeWaysEndsWithReadAbort, Case) {
  const CancelWay way = GetParam();
  SCOPED_TRACE(static_cast<int>(way));
  Watchdog dog(20s);
  ScanParameter p = Gray(100, 100);
  if (way == kPageModeWait) p.wCtrlMode = 0x1;
  UseParameters(p);
  if (way == kPageModeWait) scanner->SetCapabilities({60});
  io->sheets = {{10000}, {10000}, {10000}};
  std::atomic<bool> cancelled{false};
  // The device is slow enough that the cancel lands within the first page.
  if (way != kPageModeWait) io->onRead = [] { std::this_thread::sleep_for(2ms); };
  if (way == kOtherThread) {
    onCallback = [&](const Delivery& d) {
      if (d.calls == 1) {
        // Joined inside the callback, so the cancel is set before the first delivery returns. The
        // callback holds the fixture's mutex here, which is no deadlock because CancelScan is
        // called directly and not through Start.
        std::thread([&] {
          CancelScan(ctx.get(), false);
          cancelled = true;
        }).join();
      }
      return 0;
    };
  } else if (way == kCallbackResult) {
    onCallback = [](const Delivery& d) { return d.calls == 1 ? 2 : 0; };
  }
  // Blocks of 500 make twenty deliveries of a 10000-byte page, so a cancel at the first one falls
  // well before its end. The page-mode case cancels between pages and takes them whole.
  const uint32_t apReadSize = way == kPageModeWait ? 0 : 500;
  ASSERT_EQ(Start(apReadSize), 0);
  WaitPage();
  int32_t stop = Stop();
  if (way == kPageModeWait) {
    EXPECT_EQ(stop, 0);
    while (ctx->pageMode.IoWaiting.load() == 0) std::this_thread::sleep_for(1ms);
    // The first page has already ended well, so this stop returns 0 too. The cancel shows only in
    // the page started next, which is why one more page is run.
    EXPECT_EQ(Stop(1), 0);
    ASSERT_EQ(Start(0), 0);
    WaitPage();
    stop = Stop();
  }
  const Delivery& last = pages.back();
  bool sawAbort = false;
  for (const auto& codes : last.codes) {
    sawAbort = sawAbort || std::find(codes.begin(), codes.end(), QX_READ_ABORT) != codes.end();
  }
  // The application sees the cancel: in the page's last callback, or as the page's result.
  EXPECT_TRUE(sawAbort || stop == QX_READ_ABORT) << stop;
  EXPECT_EQ(ctx->job.JobRunning.load(), 0u);
  ExpectJobGone();
  // The reader may already have begun the second sheet when the cancel lands, but it must not get
  // to the third.
  EXPECT_LT(io->reserves.load(), 3);
}
INSTANTIATE_TEST_SUITE_P(ScanJobTest, CancelThreeWaysEndsWithReadAbort, ::testing::Values(kOtherThread, kCallbackResult, kPageModeWait));

// A cancel between two pages stays set for the reader: the next page ends with it.
TEST_F(ScanJobTest, CancelBetweenPagesReachesTheReader) {
  Watchdog dog(20s);
  UseParameters(Gray(100, 100));
  io->sheets.assign(10, FakeSheet{10000});
  // The second sheet is held at its first read until the cancel is set.
  std::atomic<bool> cancelled{false};
  // Sheet 1 is the second one, counted from 0. Holding it keeps the job running through the first
  // page's stop, so the cancel surely falls between two pages.
  io->onRead = [&] {
    while (io->sheet == 1 && !cancelled.load()) std::this_thread::sleep_for(1ms);
  };
  ASSERT_EQ(Start(1000), 0);
  WaitPage();
  ASSERT_EQ(Stop(), 0);
  ASSERT_EQ(ctx->job.JobRunning.load(), 1u);
  CancelScan(ctx.get(), false);
  // Set after CancelScan, so the held reader cannot go on before the cancel is in place.
  cancelled = true;
  ASSERT_EQ(Start(1000), 0);
  WaitPage();
  Stop();
  bool sawAbort = false;
  for (const auto& codes : pages.back().codes) {
    sawAbort = sawAbort || std::find(codes.begin(), codes.end(), QX_READ_ABORT) != codes.end();
  }
  EXPECT_TRUE(sawAbort);
  ExpectJobGone();
  EXPECT_LT(io->reserves.load(), 10);
}

// The application ends a page early; the rest of it is dropped and the next page is clean.
TEST_F(ScanJobTest, StopMidPageThenCleanNextPage) {
  Watchdog dog(20s);
  UseParameters(Gray(100, 100));
  io->sheets = {{10000}, {10000}};
  // Collect stores the block before it asks onCallback, so ending the first page at its second
  // call keeps 2 * 1000 = 2000 bytes. The test on pages.size() leaves the second page alone.
  onCallback = [this](const Delivery& d) { return pages.size() == 1 && d.calls == 2 ? 1 : 0; };
  std::vector<int32_t> stops = ScanAll(1000);
  EXPECT_EQ(stops, (std::vector<int32_t>{0, 0}));
  ASSERT_EQ(pages.size(), 2u);
  EXPECT_EQ(pages[0].bytes, Pattern(0, 0, 0, 2000));
  EXPECT_EQ(pages[1].bytes, Pattern(1, 0, 0, 10000));
  ExpectJobGone();
}

// A slow application: the reader stays within the pipe's page limit ahead of it.
TEST_F(ScanJobTest, BatchReadAheadStaysNearThePageLimit) {
  Watchdog dog(30s);
  UseParameters(Gray(100, 10));
  pageLimit = 2;
  io->sheets.assign(8, FakeSheet{1000});
  std::atomic<int> worst{0};
  onCallback = [&](const Delivery&) {
    std::this_thread::sleep_for(5ms);
    // Sheets the reader has finished minus pages the application has started. Four finished sheets
    // during the first page give 4 - 1 = 3, the most allowed with a limit of 2. Negative values
    // never replace the initial 0.
    const int ahead = static_cast<int>(io->sheet) - static_cast<int>(pages.size());
    worst = std::max(worst.load(), ahead);
    return 0;
  };
  std::vector<int32_t> stops = ScanAll(0);
  EXPECT_EQ(stops.size(), 8u);
  EXPECT_LE(worst.load(), 3);
  ExpectJobGone();
}

TEST_F(ScanJobTest, ErrorEndsTheJobAndTheNextJobRunsClean) {
  Watchdog dog(20s);
  UseParameters(Gray(100, 10));
  // The second sheet fails at its first read, so the job ends after two pages and the third sheet
  // is never delivered.
  io->sheets = {{1000}, {1000, true, QX_PAPER_JAM, 0}, {1000}};
  std::vector<int32_t> stops = ScanAll(0);
  ASSERT_EQ(stops.size(), 2u);
  EXPECT_EQ(stops[0], 0);
  EXPECT_EQ(stops[1], QX_PAPER_JAM);
  ExpectJobGone();

  pages.clear();
  io->sheets = {{1000}, {1000}};
  // The fake keeps its position from the failed job, so it is rewound by hand, which needs the old
  // reader to have ended. Its private block counter is not reset, but that matters only for sheets
  // with a readFault.
  io->sheet = 0;
  io->offset = 0;
  stops = ScanAll(0);
  EXPECT_EQ(stops, (std::vector<int32_t>{0, 0}));
  ASSERT_EQ(pages.size(), 2u);
  EXPECT_EQ(pages[1].bytes, Pattern(1, 0, 0, 1000));
}

TEST_F(ScanJobTest, StopJobMidJobStopsTheReaderAndGivesTheDeviceBack) {
  Watchdog dog(20s);
  UseParameters(Gray(100, 10));
  // Far more sheets than one page needs, each slowed by the read hook, so the reader is still at
  // work when StopJob comes.
  io->sheets.assign(50, FakeSheet{1000});
  io->onRead = [] { std::this_thread::sleep_for(1ms); };
  ASSERT_EQ(Start(0), 0);
  WaitPage();
  ASSERT_EQ(Stop(), 0);
  // The cancelled page reports the cancel.
  EXPECT_EQ(GuardBody(ctx.get(), [&] { return StopJob(ctx.get()); }), QX_READ_ABORT);
  ExpectJobGone();
  EXPECT_LT(io->reserves.load(), 50);
}

TEST_F(ScanJobTest, FailedJobStartEndsTheThreadsItStarted) {
  Watchdog dog(20s);
  ScanParameter p = Gray(100, 10);
  p.wCtrlMode = 0x1;  // the reader will wait for a page start that never comes
  UseParameters(p);
  scanner->SetCapabilities({60});
  io->sheets = {{1000}, {1000}};
  failStart = true;
  // The hook builds the pipes and starts the reader, then reports failure with JobStarted still
  // unset. The thread must be ended all the same.
  startReaderBeforeFailing = true;
  EXPECT_EQ(Start(0), QX_ADF_COVER_OPEN);
  EXPECT_FALSE(HandleIsValid(&ctx->job.IoThread.handle));
  EXPECT_EQ(ctx->progress.PagesStarted, 0u);
}

// The callback's own thread cannot wait for itself: the page stop from inside it is refused.
TEST_F(ScanJobTest, PageStopFromInsideTheCallbackIsRefused) {
  Watchdog dog(20s);
  UseParameters(Gray(100, 10));
  io->sheets = {{1000}};
  std::atomic<int32_t> inner{1};
  onCallback = [&](const Delivery&) {
    // Stop does not take the fixture's mutex, so calling it while Collect holds that mutex cannot
    // block here.
    inner = Stop(0);
    return 0;
  };
  ASSERT_EQ(Start(0), 0);
  WaitPage();
  // The refused call must leave the page intact, so the regular stop still succeeds.
  EXPECT_EQ(Stop(), 0);
  EXPECT_EQ(inner.load(), QX_PARAMETER_CHECK_ERROR);
  ExpectJobGone();
}

TEST_F(ScanJobTest, ContinuousTwoSidedJobIsRefused) {
  Watchdog dog(20s);
  ScanParameter p = Gray(100, 10, 4);
  // Continuous feeding and dual transfer each work alone in the tests above; only the combination
  // is refused. ExpectJobGone also wants the unit released after the refusal.
  p.wCtrlMode = 0x4;
  UseParameters(p);
  scanner->SetDuplexTransferMode(0);
  ctx->flags.TwoSided = 1;
  ctx->flags.OnePassDuplex = 1;
  twoSided = true;
  io->sheets = {{1000}};
  EXPECT_EQ(Start(0), QX_PARAMETER_CHECK_ERROR);
  ExpectJobGone();
}

}  // namespace
