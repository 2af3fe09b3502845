// The reader thread against a fake device: the packets it leaves in the IO pipes for each kind of
// page end, condition and duplex transfer mode.
#include "pipeline/IOThread.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <new>
#include <thread>

#include "pipeline/JobDeviceSteps.h"
#include "pipeline/ScanJobFixture.h"
#include "support/CaseName.h"
#include "support/LogCapture.h"
#include "support/Watchdog.h"

using namespace std::chrono_literals;
using namespace qx;
using namespace qxtest;

namespace {

bool Logged(const LogCapture& log, const std::string& text) {
  for (std::string line : log.Texts()) {
    line.erase(0, line.find_first_not_of(' '));
    if (line == text) return true;
  }
  return false;
}

class IoThreadTest : public ScanJobFixture {
 protected:
  // Runs the reader to its end on this thread (nothing here waits for an application).
  void RunReader() {
    Watchdog dog(10s, "reader thread");
    IOThread(ctx.get());
  }
  std::vector<ReadPacket> Front() { return TakePackets(FrontPipe()); }
  std::vector<ReadPacket> Rear() { return TakePackets(RearPipe()); }
};

TEST_F(IoThreadTest, FixedSizePageWithoutEndOfPageEndsByItsLength) {
  UseParameters(Gray(100, 40));  // 4000 bytes, 10 reads of 400
  MakeJob(400, 4000);
  io->sheets = {{4000, false}};
  RunReader();
  auto packets = Front();
  ASSERT_EQ(Kinds(packets), "DDDDDDDDDDEX");
  for (size_t i = 0; i < 10; ++i) {
    EXPECT_EQ(packets[i].header.blLastImage, i == 9 ? 1 : 0);
    EXPECT_EQ(packets[i].payload, Pattern(0, 0, 400 * i, 400)) << i;
  }
  const PacketHeader& end = packets.back().header;
  EXPECT_EQ(end.blJobFinished, 1);
  EXPECT_EQ(end.bADFStatus, 0);  // the feeder is empty
  EXPECT_EQ(end.lStatusLong, 0);
  EXPECT_EQ(FrontPipe().PageCount(), 1u);
  EXPECT_EQ(ctx->pageMode.IoDone.load(), 1);
}

TEST_F(IoThreadTest, EndOfPageKeepsWholeLinesOnly) {
  UseParameters(Gray(300, 100));
  MakeJob(4096, 30000);
  io->script = {{0, 0, 5}, {QX_END_OF_PAGE, 1000, 6}};
  io->sheets = {{1}};  // one sheet in the feeder for the media check, then none
  RunReader();
  auto packets = Front();
  ASSERT_EQ(Kinds(packets), "DDIEX");
  EXPECT_EQ(packets[0].header.dwSize, 4096u);
  EXPECT_EQ(packets[1].header.dwSize, 900u);
  EXPECT_EQ(packets[1].header.dwEffectiveSize, 900u);
  EXPECT_EQ(packets[1].header.blLastImage, 1);
  EXPECT_EQ(packets[2].header.dwSize, kPageInfoSize);
}

// The end of a side keeps whole lines up to colour; error diffusion keeps every byte, which its
// end of page does not.
TEST_F(IoThreadTest, RoundingAtEndOfFileAndEndOfPageByMode) {
  ScanParameter p = Gray(2400, 100);
  p.dwScanMode = 5;
  p.byBitsPerPixel = 1;  // 300-byte lines
  p.dwBytesPerLine = 300;
  UseParameters(p);
  MakeJob(4096, 30000);
  io->script = {{QX_END_OF_FILE, 1000, 1}, {QX_END_OF_PAGE, 1000, 2}};
  io->sheets = {{1}};
  RunReader();
  auto packets = Front();
  ASSERT_EQ(Kinds(packets), "DIFDIEX");
  EXPECT_EQ(packets[0].header.dwSize, 1000u);
  EXPECT_EQ(packets[3].header.dwSize, 900u);
  EXPECT_EQ(ctx->flags.EofFlow, 1u);
}

TEST_F(IoThreadTest, BatchClosesEveryPageAndTheLastOneEndsTheJob) {
  UseParameters(Gray(100, 30));
  MakeJob(1000, 3000);
  io->sheets = {{3000}, {3000}, {3000}};
  RunReader();
  auto packets = Front();
  ASSERT_EQ(Kinds(packets), "DDDIEXDDDIEXDDDIEX");
  for (int page = 0; page < 3; ++page) {
    const PacketHeader& end = packets[6 * page + 5].header;
    EXPECT_EQ(end.blJobFinished, page == 2 ? 1 : 0);
    EXPECT_EQ(end.bADFStatus, page == 2 ? 0 : 1);
    EXPECT_EQ(packets[6 * page + 1].payload, Pattern(page, 0, 1000, 1000));
  }
  EXPECT_EQ(io->reserves.load(), 3);
  EXPECT_EQ(FrontPipe().PageCount(), 3u);
}

// What a device condition on a read becomes: the packets of the page, the end packet's status and
// message, and the page end's reason.
struct ConditionCase {
  const char* what;
  uint32_t extParam0;  // 0: multifeed goes on; 0x10: it stops; 0x40: skew goes on; 0x80 stops
  bool forward;        // capability 34
  std::vector<ReadAnswer> script;
  const char* kinds;
  int32_t dataMessage;  // on the data packet of the condition
  int32_t statusPacket;
  int32_t endStatus;
  int32_t endMessage;
  const char* reason;
};
const ReadAnswer kGoodRead{0, 0, 1}, kEndOfPageRead{QX_END_OF_PAGE, 100, 3};
const ConditionCase kConditionCases[] = {
    {"multifeed, go on", 0, false, {kGoodRead, {QX_MULTIPLE_FEED, 0, 2}, kEndOfPageRead}, "DDDIEX",
     QX_MULTIPLE_FEED, 0, 0, 0, nullptr},
    {"multifeed with end of page, stop", 0x10, false, {kGoodRead, {QX_EOP_MULTIFEED, 500, 2}}, "DSEX",
     0, QX_MULTIPLE_FEED, QX_MULTIPLE_FEED, 0, "IOTHREAD: Do End Job , Reason=Stop for Multi feed"},
    {"plain multifeed, stop", 0x10, false, {kGoodRead, {QX_MULTIPLE_FEED, 0, 2}}, "DSEX", 0,
     QX_MULTIPLE_FEED, QX_MULTIPLE_FEED, 0,
     "IOTHREAD: Do End Job , Reason=Have Error (Endorser error=0)"},
    {"multifeed forwarded, go on", 0, true, {kGoodRead, {QX_EOP_MULTIFEED, 500, 2}}, "DDIEX", 0, 0, 0,
     QX_MULTIPLE_FEED, "IOTHREAD: Do End Job , Reason=No paper in ADF"},
    {"skew, go on", 0x40, false, {kGoodRead, {QX_OCCUR_SKEW, 0, 2}, kEndOfPageRead}, "DDDIEX", QX_OCCUR_SKEW, 0,
     0, 0, nullptr},
    {"skew, stop", 0x80, false, {kGoodRead, {QX_OCCUR_SKEW, 0, 2}}, "DSEX", 0, QX_OCCUR_SKEW,
     QX_OCCUR_SKEW, 0, "IOTHREAD: Do End Job , Reason=Have Error (Endorser error=0)"},
};

class MultifeedAndSkewMatrix : public IoThreadTest, public ::testing::WithParamInterface<ConditionCase> {};

TEST_P(MultifeedAndSkewMatrix, Case) {
  const ConditionCase& c = GetParam();
  SCOPED_TRACE(c.what);
  LogCapture log;
  ScanParameter p = Gray(100, 100);
  p.dwExtParam0 = c.extParam0;
  UseParameters(p);
  if (c.forward) scanner->SetCapabilities({34});
  MakeJob(1000, 10000);
  io->sheets = {{1}};
  io->script.assign(c.script.begin(), c.script.end());
  RunReader();
  auto packets = Front();
  ASSERT_EQ(Kinds(packets), c.kinds);
  if (c.dataMessage != 0) {
    EXPECT_EQ(packets[1].header.lMessageStatusLong, c.dataMessage);
  }
  if (c.statusPacket != 0) {
    EXPECT_EQ(packets[1].header.lStatusLong, c.statusPacket);
  }
  const PacketHeader& end = packets.back().header;
  EXPECT_EQ(end.lStatusLong, c.endStatus);
  EXPECT_EQ(end.lMessageStatusLong, c.endMessage);
  EXPECT_EQ(end.blJobFinished, 1);
  if (c.reason != nullptr) {
    EXPECT_TRUE(Logged(log, c.reason)) << c.reason;
  }
}
INSTANTIATE_TEST_SUITE_P(IoThreadTest, MultifeedAndSkewMatrix, ::testing::ValuesIn(kConditionCases), qxtest::CaseName<ConditionCase>);

TEST_F(IoThreadTest, CancelStopsAfterTheCurrentBlock) {
  LogCapture log;
  UseParameters(Gray(100, 100));
  MakeJob(1000, 10000);
  io->sheets = {{10000}, {10000}};
  io->onRead = [this] {
    if (io->reads.load() == 2) {
      CritSecGuard guard(&ctx->progress.cs);
      ctx->progress.Cancel = 1;
    }
  };
  RunReader();
  auto packets = Front();
  ASSERT_EQ(Kinds(packets), "DDDSEX");
  EXPECT_EQ(packets[3].header.lStatusLong, QX_READ_ABORT);
  EXPECT_EQ(packets[5].header.lStatusLong, 0);
  EXPECT_EQ(packets[5].header.blJobFinished, 1);
  EXPECT_TRUE(Logged(log, "IOTHREAD: Do End Job , Reason=(User/IoError) Cancel"));
  EXPECT_EQ(io->releases.load(), 1);
}

// A failed feeder check after the release has no paper status to give: the page fails with the
// check's code instead of ending the job as an empty feeder.
TEST_F(IoThreadTest, FailedMediaCheckFailsThePage) {
  LogCapture log;
  UseParameters(Gray(100, 10));
  MakeJob(1000, 1000);
  io->sheets = {{1000}, {1000}};
  io->mediaResults = {QX_PAPER_JAM};
  RunReader();
  auto packets = Front();
  ASSERT_EQ(Kinds(packets), "DIEX");
  EXPECT_EQ(packets[3].header.lStatusLong, QX_PAPER_JAM);
  EXPECT_EQ(packets[3].header.blJobFinished, 1);
  EXPECT_TRUE(Logged(log, "IOTHREAD: Do End Job , Reason=Have Error (After Release/MediaCheck)"));
}

TEST_F(IoThreadTest, FailedJobStepTakesTheFailurePath) {
  UseParameters(Gray(100, 10));
  MakeJob(1000, 1000);
  io->sheets = {{1000}};
  static constexpr JobDeviceSteps kGammaFails{
      .scanBackground = NoDeviceStep,
      .doCalibration = NoDeviceStep,
      .sendColorMatrix = NoDeviceStep,
      .sendGamma =
          [](DeviceContext* c) {
            c->io->SetLastStatus(QX_ADF_COVER_OPEN);
            return false;
          },
      .readBackground = NoDeviceStep,
      .countPaddingValues = NoDeviceStep,
  };
  ctx->jobSteps = &kGammaFails;
  RunReader();
  auto packets = Front();
  ASSERT_EQ(Kinds(packets), "SEX");
  EXPECT_EQ(packets[0].header.lStatusLong, QX_ADF_COVER_OPEN);
  EXPECT_EQ(packets[2].header.blJobFinished, 1);
  EXPECT_EQ(io->reads.load(), 0);
}

TEST_F(IoThreadTest, ReadModeWithoutCallbackFetchesThePageInformationOnly) {
  UseParameters(Gray(100, 10));
  MakeJob(1000, 1000);
  ctx->page.ReadMode = 1;
  ctx->page.NoCallbackMode = 1;
  io->sheets = {{1000}};
  RunReader();
  auto packets = Front();
  ASSERT_EQ(Kinds(packets), "SEX");
  EXPECT_EQ(packets[2].header.blJobFinished, 1);
  auto events = io->Events();
  EXPECT_NE(std::find(events.begin(), events.end(), "reserve 3"), events.end());
  EXPECT_NE(std::find(events.begin(), events.end(), "release 3"), events.end());
  EXPECT_NE(std::find(events.begin(), events.end(), "read " + std::to_string(kDataPageInfo)),
            events.end());
  EXPECT_EQ(io->reads.load(), 0);
}

// Dual transfer: the rear bytes follow the front packets in the rear pipe, without headers; the
// job's page count is by sheets.
TEST_F(IoThreadTest, DualTransferKeepsTheSidesInStepAndCountsSheets) {
  LogCapture log;
  ScanParameter p = Gray(100, 20, 4);
  p.dwJobPages = 3;  // sides: the job ends on the second sheet
  UseParameters(p);
  scanner->SetDuplexTransferMode(0);
  ctx->flags.TwoSided = 1;
  MakeJob(1000, 2000, true);
  io->sheets = {{2000}, {2000}, {2000}};
  RunReader();
  auto packets = Front();
  ASSERT_EQ(Kinds(packets), "DDIEXDDIEX");
  EXPECT_EQ(packets.back().header.blJobFinished, 1);
  // Bare bytes, no header: exactly the two sheets' rear sides.
  EXPECT_EQ(RearPipe().DataSize(), 4000);
  std::vector<uint8_t> bytes(4000);
  EXPECT_TRUE(RearPipe().Read(4000, bytes.data()));
  std::vector<uint8_t> expect = Pattern(0, 1, 0, 2000);
  auto second = Pattern(1, 1, 0, 2000);
  expect.insert(expect.end(), second.begin(), second.end());
  EXPECT_EQ(bytes, expect);
  EXPECT_TRUE(Logged(log, "IOTHREAD: Do End Job , Reason=till max scan count"));
}

// End-of-file duplex: the front side closes with an end of side in the front pipe, the rear
// side with an end of page in the rear pipe; with a known page length the rear side is read
// whole.
TEST_F(IoThreadTest, EofDuplexSendsEachSideToItsPipe) {
  UseParameters(Gray(100, 20, 4));
  scanner->SetDuplexTransferMode(6);
  ctx->flags.TwoSided = ctx->flags.EofDuplex = 1;
  MakeJob(1000, 2000, true);
  io->sheets = {{1}};
  io->script = {{0, 0, 1}, {QX_END_OF_FILE, 1000, 2}, {0, 0, 3}, {0, 0, 4},
                {QX_END_OF_PAGE, 200, 5}};
  RunReader();
  auto front = Front();
  auto rear = Rear();
  EXPECT_EQ(Kinds(front), "DDIFX");
  EXPECT_EQ(Kinds(rear), "DDDIEX");
  EXPECT_EQ(rear[2].payload.size(), 200u);
  EXPECT_EQ(front.back().header.blJobFinished, 1);
  EXPECT_EQ(rear.back().header.blJobFinished, 1);
  EXPECT_EQ(rear[0].payload[0], 3);
  EXPECT_EQ(io->reads.load(), 5);
}

// Interleaved duplex: blocks alternate sides until one side ends; the other side then takes every
// block to its own end of page. The last block of each side carries only its valid bytes.
TEST_F(IoThreadTest, InterleavedDuplexAlternatesAndDeliversValidBytesOnly) {
  UseParameters(Gray(100, 100, 4));
  scanner->SetDuplexTransferMode(7);
  ctx->flags.TwoSided = ctx->flags.Hn508Duplex = 1;
  MakeJob(1000, 10000, true);
  io->sheets = {{1}};
  io->script = {{0, 0, 1}, {0, 0, 2}, {QX_END_OF_PAGE, 400, 3}, {0, 0, 4}, {0, 0, 5},
                {QX_END_OF_PAGE, 300, 6}};
  RunReader();
  auto front = Front();
  auto rear = Rear();
  ASSERT_EQ(Kinds(front), "DDIEX");
  ASSERT_EQ(Kinds(rear), "DDDDIEX");
  EXPECT_EQ(front[0].payload[0], 1);
  EXPECT_EQ(front[1].payload.size(), 400u);
  EXPECT_EQ(front[1].payload[0], 3);
  EXPECT_EQ(rear[0].payload[0], 2);
  EXPECT_EQ(rear[1].payload[0], 4);
  EXPECT_EQ(rear[2].payload[0], 5);
  EXPECT_EQ(rear[3].payload.size(), 300u);
  EXPECT_EQ(rear[3].header.dwSize, 300u);
}

// A blank side in the two-sided flows that end each side on its own: only that side's end of
// page says so, the other side's page is not taken for blank.
struct BlankSideCase {
  const char* what;
  uint8_t mode;
  std::deque<ReadAnswer> script;
} const kBlankSideCases[] = {
    // Blocks in turn: front, rear (blank), then the front to its end.
    {"blocks in turn", 7, {{0, 0, 1}, {QX_BLANK_PAGE, 0, 2}, {0, 0, 3}, {QX_END_OF_PAGE, 400, 4}}},
    // End of side between the sides: a blank front, then the rear.
    {"end of side between", 6, {{QX_BLANK_PAGE, 0, 1}, {0, 0, 2}, {QX_END_OF_PAGE, 300, 3}}},
};

class BlankSideIsReportedOnThatSideOnly : public IoThreadTest, public ::testing::WithParamInterface<BlankSideCase> {};

TEST_P(BlankSideIsReportedOnThatSideOnly, Case) {
  const BlankSideCase& c = GetParam();
  SCOPED_TRACE(c.what);
  UseParameters(Gray(100, 100, 4));
  scanner->SetDuplexTransferMode(c.mode);
  ctx->flags.TwoSided = 1;
  (c.mode == 7 ? ctx->flags.Hn508Duplex : ctx->flags.EofDuplex) = 1;
  MakeJob(1000, 10000, true);
  io->sheets = {{1}};
  io->script = c.script;
  RunReader();
  auto endMessage = [](const std::vector<ReadPacket>& packets) {
    for (const ReadPacket& p : packets) {
      if (p.header.type == kPacketEndOfPage) return p.header.lMessageStatusLong;
    }
    return -1;
  };
  const int32_t front = endMessage(Front()), rear = endMessage(Rear());
  EXPECT_EQ(front, c.mode == 7 ? 0 : QX_BLANK_PAGE);
  EXPECT_EQ(rear, c.mode == 7 ? QX_BLANK_PAGE : 0);
}
INSTANTIATE_TEST_SUITE_P(IoThreadTest, BlankSideIsReportedOnThatSideOnly, ::testing::ValuesIn(kBlankSideCases), qxtest::CaseName<BlankSideCase>);

// The application's end of a page reaches the reader between blocks. Counted in sides, the end of
// a sheet's front page leaves its rear (the application's next page) to be read whole; the end of
// its rear page ends the sheet.
class InterleavedDuplexEndsTheSheetOnlyWithItsRearPage : public IoThreadTest, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(InterleavedDuplexEndsTheSheetOnlyWithItsRearPage, Case) {
  const uint32_t done = GetParam();
  SCOPED_TRACE(done);
  LogCapture log;
  UseParameters(Gray(100, 100, 4));
  scanner->SetDuplexTransferMode(7);
  ctx->flags.TwoSided = ctx->flags.Hn508Duplex = 1;
  MakeJob(1000, 10000, true);
  io->sheets = {{1}};
  io->script = {{0, 0, 1}, {0, 0, 2}, {QX_END_OF_PAGE, 400, 3}, {0, 0, 4}, {0, 0, 5},
                {QX_END_OF_PAGE, 300, 6}};
  // Set once the front side has ended, before the rear's next block.
  io->onRead = [this, done] {
    if (io->reads.load() == 4) {
      CritSecGuard guard(&ctx->progress.cs);
      ctx->progress.ApplicationPageDone = done;
    }
  };
  RunReader();
  const bool sheetEnded = Logged(log, "IOThread: AP end current scanning page (page 1)");
  if (done == 1) {
    EXPECT_FALSE(sheetEnded);
    EXPECT_EQ(Kinds(Rear()), "DDDDIEX");
  } else {
    EXPECT_TRUE(sheetEnded);
  }
}
INSTANTIATE_TEST_SUITE_P(IoThreadTest, InterleavedDuplexEndsTheSheetOnlyWithItsRearPage, ::testing::Values(1u, 2u));

// A rear pipe too small for a page grows instead of holding the reader while the application is
// still on the front page.
TEST_F(IoThreadTest, PageAlternatingRearPipeGrowsPastItsLimit) {
  UseParameters(Gray(2048, 3000, 4));  // 6 MiB a side; the rear pipe's limit is 4 MiB
  scanner->SetDuplexTransferMode(0);
  ctx->flags.TwoSided = 1;
  MakeJob(1 << 20, 1 << 20, true, 1);
  io->sheets = {{6144000}};
  RunReader();
  EXPECT_EQ(RearPipe().DataSize(), 6144000);
  EXPECT_EQ(Kinds(Front()).back(), 'X');
}

}  // namespace

// A multiple feed or skew reported by the release or a media check, instead of by a read: the
// job's settings decide between a message and a failed page at every one of these steps.
TEST_F(IoThreadTest, MultifeedAndSkewAtReleaseAndMediaCheck) {
  struct Case {
    const char* what;
    uint32_t extParam0;  // 0: both go on as messages; 0x10: multifeed stops; 0x80: skew stops
    uint16_t ctrlMode;   // 4: continuous
    int32_t release, media;
    const char* kinds;
    int32_t endStatus, endMessage;
    const char* logged;
    const char* reason;
  };
  const char* kAfter = "IOTHREAD: Do End Job , Reason=Have Error (After Release/MediaCheck)";
  const char* kNoPaper = "IOTHREAD: Do End Job , Reason=No paper in ADF";
  const Case cases[] = {
      {"release multifeed, go on", 0, 0, QX_MULTIPLE_FEED, 0, "DIEX", 0, QX_MULTIPLE_FEED,
       "IOThread: set multi feed message", kNoPaper},
      {"release multifeed, stop", 0x10, 0, QX_MULTIPLE_FEED, 0, "DIEX", QX_MULTIPLE_FEED, 0,
       "IOThread: treat multi feed as error", kAfter},
      {"release skew, go on", 0x40, 0, QX_OCCUR_SKEW, 0, "DIEX", 0, QX_OCCUR_SKEW,
       "IOThread: set skew message", kNoPaper},
      {"release skew, stop", 0x80, 0, QX_OCCUR_SKEW, 0, "DIEX", QX_OCCUR_SKEW, 0,
       "IOThread: treat skew as error", kAfter},
      {"release jam", 0, 0, QX_PAPER_JAM, 0, "DIEX", QX_PAPER_JAM, 0, nullptr, kAfter},
      {"media multifeed, go on", 0, 0, 0, QX_MULTIPLE_FEED, "DIEX", 0, QX_MULTIPLE_FEED,
       "IOThread: Get multi feed in Media Check", kNoPaper},
      {"media multifeed, stop", 0x10, 0, 0, QX_MULTIPLE_FEED, "DIEX", QX_MULTIPLE_FEED, 0,
       "IOThread: Get multi feed in Media Check", kAfter},
      {"media skew, go on", 0x40, 0, 0, QX_OCCUR_SKEW, "DIEX", 0, QX_OCCUR_SKEW,
       "IOThread: Get skew in Media Check", kNoPaper},
      {"media skew, stop", 0x80, 0, 0, QX_OCCUR_SKEW, "DIEX", QX_OCCUR_SKEW, 0,
       "IOThread: Get skew in Media Check", kAfter},
      {"continuous media multifeed, go on", 0, 4, 0, QX_MULTIPLE_FEED, "DIEX", 0, QX_MULTIPLE_FEED,
       "IOThread: Continuous scan get multi feed and continue",
       "IOTHREAD: Do End Job , Reason=Continuous scan end job"},
      {"continuous media skew, go on", 0x40, 4, 0, QX_OCCUR_SKEW, "DIEX", 0, QX_OCCUR_SKEW,
       "IOThread: Continuous scan get skew error and continue",
       "IOTHREAD: Do End Job , Reason=Continuous scan end job"},
      // A failed media check of continuous scanning fails the job through the withdraw path.
      {"continuous media multifeed, stop", 0x10, 4, 0, QX_MULTIPLE_FEED, "DSEX", 0, 0,
       "IOTHREAD: Get Exception stage Scanning Withdraw paper", nullptr},
      {"continuous media skew, stop", 0x80, 4, 0, QX_OCCUR_SKEW, "DSEX", 0, 0,
       "IOTHREAD: Get Exception stage Scanning Withdraw paper", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    LogCapture log;
    ScanParameter p = Gray(100, 10);
    p.dwExtParam0 = c.extParam0;
    p.wCtrlMode = c.ctrlMode;
    UseParameters(p);
    MakeJob(1000, 1000);
    io->sheets = {{1000}};
    if (c.release != 0) io->releaseResults = {c.release};
    if (c.media != 0) io->mediaResults = {c.media};
    RunReader();
    auto packets = Front();
    ASSERT_EQ(Kinds(packets), c.kinds);
    const PacketHeader& end = packets.back().header;
    EXPECT_EQ(end.lStatusLong, c.endStatus);
    EXPECT_EQ(end.lMessageStatusLong, c.endMessage);
    EXPECT_EQ(end.blJobFinished, 1);
    if (c.kinds[1] == 'S') {
      EXPECT_EQ(packets[1].header.lStatusLong, c.media);
    }
    if (c.logged != nullptr) {
      EXPECT_TRUE(Logged(log, c.logged)) << c.logged;
    }
    if (c.reason != nullptr) {
      EXPECT_TRUE(Logged(log, c.reason)) << c.reason;
    }
  }
}

// Memory that runs out while a page is read closes the job like a failed device step: the paper
// is withdrawn and the status packet carries the memory failure.
TEST_F(IoThreadTest, MemoryFailureWhileReadingTakesTheWithdrawPath) {
  LogCapture log;
  UseParameters(Gray(100, 40));
  MakeJob(400, 4000);
  io->sheets = {{4000}};
  io->onRead = [this] {
    if (io->reads.load() == 1) throw std::bad_alloc();  // the second read
  };
  RunReader();
  auto packets = Front();
  ASSERT_EQ(Kinds(packets), "DSEX");
  EXPECT_EQ(packets[1].header.lStatusLong, QX_ALLOCATE_MEMORY_FAILED);
  EXPECT_EQ(packets[3].header.blJobFinished, 1);
  EXPECT_TRUE(Logged(log, "IOTHREAD: Get Exception stage 2"));
  EXPECT_TRUE(Logged(log, "IOTHREAD: Get Exception stage Scanning Withdraw paper"));
  auto events = io->Events();
  EXPECT_NE(std::find(events.begin(), events.end(), "release 0"), events.end());
  EXPECT_EQ(ctx->pageMode.IoDone.load(), 1);
}
