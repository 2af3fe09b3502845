// The application thread over read pipes that the test fills, and the callback status record.
#include "pipeline/APThread.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "api/JobControl.h"
#include "pipeline/JpegTestSupport.h"
#include "pipeline/PageJobEnd.h"
#include "pipeline/QxJfifWriter.h"
#include "pipeline/ReadScan.h"
#include "pipeline/ScanJobFixture.h"
#include "support/Watchdog.h"

using namespace std::chrono_literals;
using namespace qx;
using namespace qxtest;

namespace {

// Skips zero slots and keeps the other codes in slot order, so a record compares with a short
// list. A zero between two codes does not show in the result.
std::vector<int32_t> Codes(const CallbackStatus& s) {
  std::vector<int32_t> codes;
  for (int32_t c : s.lStatusCodes) {
    if (c != 0) codes.push_back(c);
  }
  return codes;
}

// The rows fix one order: the codes of the status, those of the message, end of file, end of page.
// Nothing is merged: in the fifth row both composites expand to an end of page plus their own
// code, and the two flags still add QX_END_OF_FILE and another QX_END_OF_PAGE. The unknown
// composite -60005 adds no code, so only the flag's end of page remains.
TEST(CallbackStatusRecord, CodesInOrderWithCompositesExpanded) {
  struct Case {
    int32_t status, message;
    bool eop, eof;
    std::vector<int32_t> codes;
  } const cases[] = {
      {0, 0, false, false, {}},
      {QX_MULTIPLE_FEED, QX_EOP_MULTIFEED, false, false,
       {QX_MULTIPLE_FEED, QX_END_OF_PAGE, QX_MULTIPLE_FEED}},
      {0, 0, true, true, {QX_END_OF_FILE, QX_END_OF_PAGE}},
      {-60005, 0, true, false, {QX_END_OF_PAGE}},  // a composite code not in the table
      {QX_EOP_MULTIFEED, QX_EOP_BLANK_PAPER, true, true,
       {QX_END_OF_PAGE, QX_MULTIPLE_FEED, QX_END_OF_PAGE, QX_BLANK_PAGE, QX_END_OF_FILE,
        QX_END_OF_PAGE}},
      {QX_PAPER_JAM, QX_OCCUR_SKEW, true, false, {QX_PAPER_JAM, QX_OCCUR_SKEW, QX_END_OF_PAGE}},
  };
  for (const Case& c : cases) {
    CallbackStatus s;
    // Starts from a non-zero pattern, so a code slot or reserved byte that BuildCallbackStatus
    // leaves unwritten fails the checks instead of passing as a zero by chance.
    std::memset(&s, 0xAB, sizeof s);
    BuildCallbackStatus(c.status, c.message, c.eop, c.eof, &s);
    EXPECT_EQ(s.wVersion, 200);
    EXPECT_EQ(s.wSize, 48);
    EXPECT_EQ(s.dwReserved, 0u);
    EXPECT_EQ(Codes(s), c.codes) << c.status << " " << c.message;
    for (uint8_t b : s.byReserved) EXPECT_EQ(b, 0);
  }
}

// One callback as the application saw it.
struct Call {
  // Stays empty for a null buffer or for the size 0xFFFFFFFF; size keeps the raw value in both
  // cases.
  std::vector<uint8_t> bytes;
  uint32_t size;
  int32_t lines, pixels;
  std::vector<int32_t> codes;
  bool hadBuffer;
};

class ApThreadTest : public ScanJobFixture {
 protected:
  // Record gets no pointer to the test, so it reaches the fixture through this static. SetUp must
  // set it before a page runs, and only one fixture can be live at a time.
  static ApThreadTest* current;
  // Record holds it while it appends. The tests read calls without it, which works because RunPage
  // has already waited for the thread to end.
  std::mutex mutex;
  std::vector<Call> calls;
  // What Record returns for each block; a test that needs something other than 0 sets it before
  // RunPage.
  int32_t answer = 0;

  static int32_t Record(uint32_t, DeviceHandle*, uint8_t* buffer, uint32_t size, int32_t lines,
                        int32_t pixels, CallbackStatus* status) {
    std::lock_guard<std::mutex> lock(current->mutex);
    // Copies bytes and codes instead of keeping the pointers, so the checks after the page do not
    // depend on how long the buffer or the record lives.
    Call c{{}, size, lines, pixels, Codes(*status), buffer != nullptr};
    // 0xFFFFFFFF is not a byte count here; taken as a length it would read far past the buffer.
    if (buffer != nullptr && size != 0xFFFFFFFFu) c.bytes.assign(buffer, buffer + size);
    current->calls.push_back(std::move(c));
    return current->answer;
  }

  void SetUp() override {
    ScanJobFixture::SetUp();
    current = this;
    ctx->page.Callback = Record;
    ctx->page.CancelHook = CancelScan;
    // The two halves differ, so a fill taken from the second three bytes would not match the 0xDC
    // that the gray test expects.
    const uint8_t pads[6] = {0xDC, 0xDC, 0xDC, 0x11, 0x22, 0x33};
    std::memcpy(ctx->setup.PadColours, pads, 6);
  }
  // The job end frees the writer of wrapped pages; these pages run without one.
  void TearDown() override {
    qx::JfifDestroy(&ctx->ap.jfifWriter);
    ScanJobFixture::TearDown();
  }

  // The page start and one application thread run to its end.
  void RunPage(uint32_t page = 1) {
    // The packets must be in the pipe before this call, since it returns only when the thread has
    // ended. A page that waits for more data is caught by the watchdog.
    StartPage(ctx.get());
    ctx->progress.PagesStarted = page;
    ctx->job.JobRunning = 1;  // a page runs inside a job; a cancel reaches only a running job
    Watchdog dog(10s, "application thread");
    // A failed assertion here leaves only this helper; the calling test goes on to its own checks.
    ASSERT_TRUE(CreateWorkerThread(&ctx->job.ApThread.handle, APThread, ctx.get(), &ctx->job.ApThread.id));
    WaitForHandle(&ctx->job.ApThread.handle);
    HandleClose(&ctx->job.ApThread.handle);
  }

  // Writes one packet to the front pipe: the header, then the payload if there is one. Both size
  // fields carry the payload's length, so a packet without payload is a header with size 0. Status
  // and message travel in the header and can therefore ride on a data packet or on an empty one.
  void Put(uint32_t type, const std::vector<uint8_t>& payload = {}, int32_t status = 0,
           int32_t message = 0) {
    PacketHeader h = MakePacketHeader(type);
    h.bADFStatus = 1;
    h.dwSize = h.dwEffectiveSize = static_cast<uint32_t>(payload.size());
    h.lStatusLong = status;
    h.lMessageStatusLong = message;
    ASSERT_TRUE(FrontPipe().Write(kPacketHeaderSize, &h));
    if (!payload.empty()) {
      ASSERT_TRUE(FrontPipe().Write(h.dwSize, payload.data()));
    }
  }
  void PutInfo(uint32_t width, uint32_t lines, uint32_t bytes) {
    PageInfo info{};
    info.pixelsPerLine = width;
    info.lines = lines;
    info.imageBytes = bytes;
    std::vector<uint8_t> payload(kPageInfoSize);
    // Copies kPageInfoSize bytes, not sizeof info, so the payload has the packet's length;
    // PageInfo must not be smaller than that.
    std::memcpy(payload.data(), &info, kPageInfoSize);
    Put(kPacketPageInfo, payload);
  }
};
ApThreadTest* ApThreadTest::current = nullptr;

// Ten lines of 100 bytes are asked for and six arrive in two packets. With a read size of 0 and a
// fixed length, the page comes as one block of 1000 bytes: 600 of data and 400 of the pad colour.
TEST_F(ApThreadTest, WholePageAtOnceIsPaddedAfterAnEarlyEnd) {
  UseParameters(Gray(100, 10));
  MakeJob(1000, 1000);
  ctx->read.ApReadSize = 0;
  ctx->read.RealLength = 0;
  Put(kPacketData, Pattern(0, 0, 0, 300));
  Put(kPacketData, Pattern(0, 0, 300, 300));
  PutInfo(100, 6, 600);
  Put(kPacketEndOfPage);
  Put(kPacketEnd);
  RunPage();
  ASSERT_EQ(calls.size(), 1u);
  const Call& c = calls[0];
  ASSERT_EQ(c.size, 1000u);
  EXPECT_EQ(c.lines, 10);
  EXPECT_EQ(c.pixels, 100);
  EXPECT_EQ(c.codes, (std::vector<int32_t>{QX_END_OF_PAGE}));
  std::vector<uint8_t> expect = Pattern(0, 0, 0, 600);
  expect.resize(1000, 0xDC);
  EXPECT_EQ(c.bytes, expect);
  // The received record counts the filled lines too: 10 lines and 1000 bytes, although the page
  // information said 6 and 600.
  EXPECT_EQ(ctx->read.received.height, 10u);
  EXPECT_EQ(ctx->read.received.imageSize, 1000u);
  EXPECT_EQ(ctx->read.received.formatBits & 0x10, 0x10u);
}

// A fixed-length page read whole that ends early is filled once, by the read that met its end:
// a colour tail goes on with the pixel where the data stopped, and a continuous page's tail is
// zeros while the next page's packets stay in the pipe for the next page.
struct EarlyEndCase {
  const char* name;
  bool colour, continuous;
  // Less than a full page. In the colour cases a line has 30 bytes, so 100 bytes are three lines,
  // three pixels and one byte of the next pixel.
  uint32_t dataBytes;
};
class EarlyEndOfAWholePage : public ApThreadTest, public ::testing::WithParamInterface<EarlyEndCase> {};

TEST_P(EarlyEndOfAWholePage, IsFilledOnceAndTakesNothingMore) {
  const EarlyEndCase& c = GetParam();
  SCOPED_TRACE(c.name);
  const uint8_t pads[6] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
  ScanParameter p = c.colour ? Colour(10, 10) : Gray(100, 10);
  if (c.continuous) p.wCtrlMode = 0x4 | 0x2;  // continuous, fixed length
  UseParameters(p);
  const uint32_t pageBytes = p.dwBytesPerLine * p.dwLineNum;
  MakeJob(1000, pageBytes);
  // Replaces the fixture's pads with six distinct values, so a fill that starts at the wrong
  // colour is visible.
  std::memcpy(ctx->setup.PadColours, pads, 6);
  ctx->read.ApReadSize = 0;
  ctx->read.RealLength = 0;
  Put(kPacketData, Pattern(0, 0, 0, c.dataBytes));
  // The line count rounds down: 100 bytes of 30-byte lines are announced as 3 lines, while the
  // byte count stays 100.
  PutInfo(p.dwPixelNum, c.dataBytes / p.dwBytesPerLine, c.dataBytes);
  Put(kPacketEndOfPage);
  int64_t nextPage = 0;
  if (c.continuous) {
    // Takes the next page's share as a difference of pipe sizes, which includes its headers. After
    // the run exactly this much must be left.
    const int64_t before = FrontPipe().DataSize();
    Put(kPacketData, Pattern(1, 0, 0, 300));
    PutInfo(p.dwPixelNum, 3, 300);
    Put(kPacketEndOfPage);
    nextPage = FrontPipe().DataSize() - before;
  } else {
    Put(kPacketEnd);
  }
  RunPage();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].size, pageBytes);
  EXPECT_EQ(calls[0].codes, (std::vector<int32_t>{QX_END_OF_PAGE}));
  std::vector<uint8_t> want = Pattern(0, 0, 0, c.dataBytes);
  while (want.size() < pageBytes) {
    // The colour follows the position in the line: at byte 100, 100 % 30 = 10 and 10 % 3 = 1, so
    // the fill starts with 0x22, then 0x33, then 0x11. A continuous page gets zeros whether it is
    // gray or colour.
    const size_t inLine = want.size() % p.dwBytesPerLine;
    want.push_back(c.continuous ? 0 : c.colour ? pads[inLine % 3] : pads[0]);
  }
  EXPECT_EQ(calls[0].bytes, want);
  if (c.continuous) {
    EXPECT_EQ(FrontPipe().DataSize(), nextPage) << "the page took bytes of the next page";
  }
}

// Test names may not contain spaces, so the index names the case and SCOPED_TRACE shows the
// readable text.
INSTANTIATE_TEST_SUITE_P(
    ApThreadTest, EarlyEndOfAWholePage,
    ::testing::Values(EarlyEndCase{"colour page cut inside a pixel", true, false, 100},
                      EarlyEndCase{"continuous page followed by the next page", false, true, 600},
                      EarlyEndCase{"continuous colour page", true, true, 100}),
    [](const ::testing::TestParamInfo<EarlyEndCase>& info) { return "case" + std::to_string(info.index); });

// With real length on, nothing is filled: 700 bytes at a read size of 400 give blocks of 400 and
// 300 bytes, that is 4 and 3 lines. Only the last one carries the end of page.
TEST_F(ApThreadTest, RealLengthBlocksEndAtTheDevicesEndOfPage) {
  UseParameters(Gray(100, 10));
  MakeJob(1000, 1000);
  ctx->read.ApReadSize = 400;
  ctx->read.RealLength = 1;
  Put(kPacketData, Pattern(0, 0, 0, 700));
  PutInfo(100, 7, 700);
  Put(kPacketEndOfPage);
  Put(kPacketEnd);
  RunPage();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].size, 400u);
  EXPECT_EQ(calls[0].lines, 4);
  EXPECT_TRUE(calls[0].codes.empty());
  EXPECT_EQ(calls[1].size, 300u);
  EXPECT_EQ(calls[1].lines, 3);
  EXPECT_EQ(calls[1].codes, (std::vector<int32_t>{QX_END_OF_PAGE}));
  std::vector<uint8_t> all = calls[0].bytes;
  all.insert(all.end(), calls[1].bytes.begin(), calls[1].bytes.end());
  EXPECT_EQ(all, Pattern(0, 0, 0, 700));
  EXPECT_EQ(ctx->read.received.height, 7u);
  EXPECT_EQ(ctx->read.received.imageSize, 700u);
}

// The jam arrives on an empty data packet after one full block. The last callback reports it
// alone, without an end of page, and the second jam on the end packet causes no third call.
TEST_F(ApThreadTest, FailureStatusEndsThePageWithOneLastCallback) {
  UseParameters(Gray(100, 10));
  MakeJob(1000, 1000);
  ctx->read.ApReadSize = 200;
  ctx->read.RealLength = 1;
  Put(kPacketData, Pattern(0, 0, 0, 200));
  Put(kPacketData, {}, QX_PAPER_JAM);
  Put(kPacketEndOfPage);
  Put(kPacketEnd, {}, QX_PAPER_JAM);
  RunPage();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_TRUE(calls[0].codes.empty());
  EXPECT_EQ(calls[1].codes, (std::vector<int32_t>{QX_PAPER_JAM}));
}

// The message neither ends the page nor repeats on the second block. The end of page comes with
// the last 500 bytes, not in an empty call of its own.
TEST_F(ApThreadTest, MessageRidesOnItsBlock) {
  UseParameters(Gray(100, 10));
  MakeJob(1000, 1000);
  ctx->read.ApReadSize = 500;
  ctx->read.RealLength = 1;
  Put(kPacketData, Pattern(0, 0, 0, 500), 0, QX_MULTIPLE_FEED);
  Put(kPacketData, Pattern(0, 0, 500, 500));
  Put(kPacketEndOfPage);
  RunPage();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].codes, (std::vector<int32_t>{QX_MULTIPLE_FEED}));
  EXPECT_EQ(calls[0].bytes, Pattern(0, 0, 0, 500));
  EXPECT_EQ(calls[1].codes, (std::vector<int32_t>{QX_END_OF_PAGE}));
}

// Each non-zero answer in the table ends the page, but only 2 also sets the cancel.
struct AnswerCase {
  int32_t answer;
  bool cancels;
} const kAnswerCases[] = {{1, false}, {2, true}, {7, false}};

class CallbackResultsStopTheLoop : public ApThreadTest, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(CallbackResultsStopTheLoop, Case) {
  const AnswerCase& c = GetParam();
  SCOPED_TRACE(c.answer);
  calls.clear();
  UseParameters(Gray(100, 10));
  MakeJob(1000, 1000);
  ctx->read.ApReadSize = 100;
  ctx->read.RealLength = 1;
  answer = c.answer;
  // Enough for ten blocks of 100 bytes and no end packet behind them, so the single call expected
  // below can only come from the answer.
  Put(kPacketData, Pattern(0, 0, 0, 1000));
  RunPage();
  EXPECT_EQ(calls.size(), 1u);
  EXPECT_EQ(ctx->progress.Cancel, c.cancels ? 1 : 0);
}
INSTANTIATE_TEST_SUITE_P(ApThreadTest, CallbackResultsStopTheLoop, ::testing::ValuesIn(kAnswerCases));

// Page 1 has three bytes per pixel (1200 for 4 lines of 100), pages 2 and 3 have one (400). All
// must report 4 lines, so the line length has to follow the page number: 400 bytes counted in
// 300-byte lines would give 1.
TEST_F(ApThreadTest, InfraredAndUltravioletPagesAreOneBytePerPixel) {
  ScanParameter p = Colour(100, 4);
  p.dwScanMode = 0x0A000004;
  UseParameters(p);
  MakeJob(4000, 4000);
  ctx->read.ApReadSize = 0;
  // Real length, so that the 400-byte pages are not filled up to the 1200 bytes of a colour page.
  ctx->read.RealLength = 1;
  struct Page {
    uint32_t number;
    uint32_t bytes;
  } const pages[] = {{1, 1200}, {2, 400}, {3, 400}};
  for (const Page& page : pages) {
    SCOPED_TRACE(page.number);
    calls.clear();
    Put(kPacketData, Pattern(page.number, 0, 0, page.bytes));
    Put(kPacketEndOfPage);
    Put(kPacketEnd);
    RunPage(page.number);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].size, page.bytes);
    EXPECT_EQ(calls[0].lines, 4);
    // What the page end does before the next page.
    ReadScanWithdrawBuffer(ctx.get());
    TakePackets(FrontPipe());
  }
  EXPECT_EQ(ctx->read.received.formatBits & 0x800, 0x800u);  // the last page was ultraviolet
}

// A device JPEG page is collected whole and handed over in one callback after its end.
TEST_F(ApThreadTest, WrappedJpegPageIsOneCallbackWithTheWholeStream) {
  ScanParameter p = Gray(64, 48);
  p.dwScanMode = 0x05000002;
  UseParameters(p);
  MakeJob(4096, 4096);
  ctx->read.ApReadSize = 300;
  ctx->read.RealLength = 1;
  JpegOptions o;
  o.jfifHeader = false;
  Bytes jpeg = EncodeJpeg(o);
  // The stream must be longer than the read size of 300, or a single callback would prove nothing
  // about collecting the page.
  ASSERT_GT(jpeg.size(), 300u);
  for (size_t at = 0; at < jpeg.size(); at += 250) {
    // The last packet takes the remainder: a stream of 620 bytes would go as 250, 250 and 120.
    size_t n = std::min<size_t>(250, jpeg.size() - at);
    Put(kPacketData, std::vector<uint8_t>(jpeg.begin() + at, jpeg.begin() + at + n));
  }
  PutInfo(64, 48, static_cast<uint32_t>(jpeg.size()));
  Put(kPacketEndOfPage);
  Put(kPacketEnd);
  RunPage();
  ASSERT_EQ(calls.size(), 1u);
  const Call& c = calls[0];
  EXPECT_EQ(c.codes, (std::vector<int32_t>{QX_END_OF_PAGE}));
  EXPECT_EQ(c.lines, 48);
  EXPECT_EQ(c.pixels, 64);
  EXPECT_EQ(ctx->read.received.imageSize, c.size);
  ASSERT_GT(c.size, jpeg.size());  // the writer's headers in front
  // The size alone does not show that the added headers fit the stream, so a decoder has to accept
  // the result.
  EXPECT_EQ(Djpeg(c.bytes.data(), c.bytes.size()).exitCode, 0);
}

// The read size of 5000 is cut to the 300-byte buffer, so 1000 bytes come as 300, 300, 300 and
// 100: four calls, the end of page on the last.
TEST_F(ApThreadTest, ReadSizeNeverPassesTheBlockBuffer) {
  UseParameters(Gray(100, 10));
  MakeJob(1000, 300);  // the job start could only get 300 bytes
  ctx->read.ApReadSize = 5000;
  ctx->read.RealLength = 1;
  Put(kPacketData, Pattern(0, 0, 0, 1000));
  Put(kPacketEndOfPage);
  RunPage();
  ASSERT_EQ(calls.size(), 4u);
  for (const Call& c : calls) EXPECT_LE(c.size, 300u);
  EXPECT_EQ(calls.back().codes, (std::vector<int32_t>{QX_END_OF_PAGE}));
}

}  // namespace

namespace {

// A side that ends exactly with the page's lines is the end of the page, not the first part of
// an image that goes on on the next page.
TEST_F(ApThreadTest, SideEndingWithAllLinesEndsThePage) {
  UseParameters(Gray(100, 10));
  MakeJob(1000, 2000);
  // Larger than the side's 1000 bytes, so the block is still part empty when the side ends; it
  // must go out at that size instead of waiting for more.
  ctx->read.ApReadSize = 1500;
  ctx->read.RealLength = 1;
  Put(kPacketData, Pattern(0, 0, 0, 1000));
  PutInfo(100, 10, 1000);
  Put(kPacketEndOfSide);
  RunPage();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].size, 1000u);
  EXPECT_EQ(calls[0].codes, (std::vector<int32_t>{QX_END_OF_PAGE}));
  EXPECT_EQ(ctx->ap.EofContinuation, 0u);
}

}  // namespace
