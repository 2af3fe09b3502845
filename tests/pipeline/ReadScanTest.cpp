// The read path over pipes that the test fills as the pipeline threads would.
#include "pipeline/ReadScan.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "core/DeviceContext.h"
#include "pipeline/Packet.h"
#include "pipeline/Pipe.h"
#include "platform/SpoolFile.h"
#include "support/Watchdog.h"

using namespace std::chrono_literals;
using namespace qx;

namespace {

// Values climb by one from `first` and wrap at 256, so Bytes(400, 0) runs 0 to 255 and then 0 to
// 143. A block that lands a few bytes off therefore fails the comparison.
std::vector<uint8_t> Bytes(uint32_t count, uint8_t first) {
  std::vector<uint8_t> bytes(count);
  for (uint32_t i = 0; i < count; ++i) bytes[i] = static_cast<uint8_t>(first + i);
  return bytes;
}

// The packets are written on the test's own thread before the request that reads them, so nothing
// arrives while ReadScanInternal runs. The outcome rests on what the pipes hold and on the state
// in ctx->read, which the Start helpers set the way a page or job start would.
class ReadPath : public ::testing::Test {
 protected:
  void SetUp() override {
    ctx = std::make_unique<DeviceContext>();
    // A failed ASSERT in SetUp makes gtest skip the test body, so no test runs on a pipe that was
    // not set up.
    ASSERT_TRUE(front.InitPipe(1, 64 << 20, 0, 0));
    ASSERT_TRUE(rear.InitPipe(1, 64 << 20, 0, 0));
    ctx->job.ReadApParameter.dwScanMode = 2;
    ctx->job.ReadApParameter.byBitsPerPixel = 8;
    ctx->job.ReadApParameter.wScanMethod = 1;  // feeder
    ctx->job.ReadWorkingScanMethod = 1;
    // Bytes 0 to 2 are the front pad colour and bytes 3 to 5 the rear one. Gray padding takes the
    // first byte of its side: 0xDC in front, 0x11 at the rear.
    const uint8_t pads[6] = {0xDC, 0xDC, 0xDC, 0x11, 0x22, 0x33};
    std::memcpy(ctx->setup.PadColours, pads, 6);
    StartFrontPage();
  }

  // What the page start does for a front page.
  void StartFrontPage() {
    // Tests also call this midway to begin another page. It clears what the page before left in
    // ctx->read, but it neither empties the pipes nor resets ctx->status.
    ctx->page.SavedPaperStatus = 1;
    ctx->read.LastPaperStatus = ctx->page.SavedPaperStatus;
    ctx->read.ReadState = kReadFrontPage;
    ctx->read.CurrentFrontPipe = &front;
    ctx->read.CurrentRearPipe = &rear;
    ctx->read.FrontByteCount = ctx->read.PacketRemaining = ctx->read.EopPadding = 0;
    ctx->read.MessagePending = ctx->read.MessageCode = ctx->read.NotEnoughData = 0;
    ctx->read.PreviousType = kPacketEndOfPage;
  }

  // What the job start does for a continuous job.
  void StartContinuousJob() {
    // Runs on top of the state SetUp left. Starting in kReadAfterEopLast means that one header is
    // still taken as a plain packet; after it the reader is in kReadFrontPage and reads headers
    // normally.
    ctx->flags.ContinuousScan = 1;
    ctx->read.ReadState = kReadAfterEopLast;
    ctx->read.CurrentType = kPacketEndOfPage;
    ctx->read.LastPaperStatus = 1;
    ctx->read.CurrentFrontPipe = &front;
    ctx->read.CurrentRearPipe = &rear;
  }

  // Writes the header alone. With a non-zero size the caller must write exactly that many payload
  // bytes next, or the reader would take the following header for payload. The defaults mean paper
  // present and job not finished. A failed ASSERT here leaves this helper, not the calling test.
  static void Header(Pipe& pipe, uint32_t type, uint32_t size = 0, int32_t status = 0,
                     int32_t message = 0, uint8_t paper = 1, uint8_t finished = 0) {
    PacketHeader header = MakePacketHeader(type);
    header.dwSize = header.dwEffectiveSize = size;
    header.lStatusLong = status;
    header.lMessageStatusLong = message;
    header.bADFStatus = paper;
    header.blJobFinished = finished;
    ASSERT_TRUE(pipe.Write(kPacketHeaderSize, &header));
  }
  // The message travels in the header, so it belongs to the packet whose bytes follow it.
  static void Data(Pipe& pipe, const std::vector<uint8_t>& bytes, int32_t message = 0) {
    Header(pipe, kPacketData, static_cast<uint32_t>(bytes.size()), 0, message);
    ASSERT_TRUE(pipe.Write(static_cast<uint32_t>(bytes.size()), bytes.data()));
  }
  // Describes an image of one byte per pixel, so 50 by 10 gives 500 image bytes. Both quantisation
  // tables are filled with the one value `table`; the default 0 is the case in which the reader
  // keeps the tables it already has.
  static void Info(Pipe& pipe, uint32_t width, uint32_t lines, uint8_t table = 0) {
    Header(pipe, kPacketPageInfo, kPageInfoSize);
    PageInfo info{};
    info.pixelsPerLine = width;
    info.lines = lines;
    info.imageBytes = width * lines;
    info.bytesPerLine = width;
    info.formatBits = 0x10;
    info.restartInterval = 7;
    std::memset(info.luminanceTable, table, 64);
    std::memset(info.chrominanceTable, table, 64);
    ASSERT_TRUE(pipe.Write(kPageInfoSize, &info));
  }
  // End of page or side, counted as the IOThread counts it.
  static void PageEnd(Pipe& pipe, uint32_t type = kPacketEndOfPage) {
    // The packet and the count go together: the reader takes one off the count when it reads the
    // end, and the tests check that PageCount() comes back to 0.
    Header(pipe, type);
    pipe.IncreasePageCount();
  }

  struct Answer {
    int result;
    ReadScanRequest request;
  };
  // Without a caller's buffer, buffer_ is filled anew with 0xEE, which differs from the pad
  // colours and from zero, so bytes the reader left alone can be told from padding. Each such call
  // discards the contents of the one before. The request is returned by value after the call, with
  // the fields the reader filled in.
  Answer Request(uint32_t size, uint8_t* buffer = nullptr, uint8_t* rearBuffer = nullptr) {
    if (buffer == nullptr) {
      buffer_.assign(size, 0xEE);
      buffer = buffer_.data();
    }
    ReadScanRequest request{};
    request.pBuffer = buffer;
    request.pBufferRear = rearBuffer;
    request.dwBufferSize = size;
    int result = ReadScanInternal(ctx.get(), &request);
    return {result, request};
  }

  std::unique_ptr<DeviceContext> ctx;
  // ctx->read holds plain pointers to these two pipes, so they have to live as long as requests
  // are made.
  Pipe front, rear;
  std::vector<uint8_t> buffer_;
};

TEST(FillPadding, UsesThePixelFormatOfTheApplication) {
  struct Case {
    uint32_t mode;
    uint8_t bits;
    std::vector<uint8_t> want;  // the first bytes of a 7-byte fill
  };
  // Three different bytes show whether a fill repeats the first byte or walks through the colour.
  // Seven bytes is no multiple of 2, 3 or 6, so the 16, 24 and 48 bit cases also end inside a
  // sample or pixel: at 48 bits, six bytes make one pixel and the seventh starts the next with
  // 0xDC.
  const uint8_t pad[3] = {0xDC, 0x11, 0x22};
  const Case cases[] = {
      {2, 8, {0xDC, 0xDC, 0xDC, 0xDC, 0xDC, 0xDC, 0xDC}},
      {2, 16, {0xDC, 0x00, 0xDC, 0x00, 0xDC, 0x00, 0xDC}},  // 220 as a 16-bit number
      {4, 24, {0xDC, 0x11, 0x22, 0xDC, 0x11, 0x22, 0xDC}},
      {4, 48, {0xDC, 0x00, 0x11, 0x00, 0x22, 0x00, 0xDC}},
      {0x08000004, 24, {0xDC, 0x11, 0x22, 0xDC, 0x11, 0x22, 0xDC}},  // image type aside
      {0, 1, {0xDC, 0xDC, 0xDC, 0xDC, 0xDC, 0xDC, 0xDC}},
  };
  for (const Case& c : cases) {
    auto ctx = std::make_unique<DeviceContext>();
    ctx->job.ReadApParameter.dwScanMode = c.mode;
    ctx->job.ReadApParameter.byBitsPerPixel = c.bits;
    std::vector<uint8_t> buffer(7, 0xEE);
    FillPadding(ctx.get(), buffer.data(), 7, pad);
    EXPECT_EQ(buffer, c.want) << c.mode << "/" << int(c.bits);
  }
}

TEST_F(ReadPath, FixedLengthPageEndsWithThePadColourAndLeavesTheEndPacket) {
  // With a read size set, the request is filled to its end: 400 and 100 data bytes, then 100 bytes
  // of padding. The effective size counts the 500 data bytes alone.
  ctx->read.ApReadSize = 600;
  Data(front, Bytes(400, 0));
  Data(front, Bytes(100, 50));
  Info(front, 50, 10, 3);
  PageEnd(front);
  Header(front, kPacketEnd, 0, 0, 0, 1, 0);

  Answer a = Request(600);
  EXPECT_EQ(a.result, 1);
  EXPECT_EQ(a.request.dwEffectiveSize, 500u);
  EXPECT_EQ(a.request.blEOP, 1u);
  EXPECT_EQ(std::vector<uint8_t>(buffer_.begin(), buffer_.begin() + 400), Bytes(400, 0));
  EXPECT_EQ(std::vector<uint8_t>(buffer_.begin() + 400, buffer_.begin() + 500), Bytes(100, 50));
  EXPECT_EQ(std::vector<uint8_t>(buffer_.begin() + 500, buffer_.end()), std::vector<uint8_t>(100, 0xDC));
  EXPECT_EQ(ctx->read.received.width, 50u);
  EXPECT_EQ(ctx->read.received.height, 10u);
  EXPECT_EQ(ctx->read.received.jpegRestartInterval, 7u);
  EXPECT_EQ(ctx->setup.jpegTables.luminanceQuant[0], 3);
  EXPECT_EQ(front.PageCount(), 0u);  // the end of page left the count
  EXPECT_EQ(front.DataSize(), static_cast<int64_t>(kPacketHeaderSize));  // the end packet stays

  // After the end: the whole buffer is the pad colour and nothing is read.
  a = Request(300);
  EXPECT_EQ(a.result, 1);
  EXPECT_EQ(a.request.dwEffectiveSize, 0u);
  EXPECT_EQ(buffer_, std::vector<uint8_t>(300, 0xDC));
  // One header is still waiting, yet the request after the end was answered with padding and left
  // it there.
  EXPECT_EQ(front.DataSize(), static_cast<int64_t>(kPacketHeaderSize));
}

// Requests that cut pixels: the pad colour of each request goes on with the pixel where the
// request starts in the page, so every padded pixel has its colour's samples in order.
TEST_F(ReadPath, ColourPaddingInRequestsThatCutPixelsKeepsThePixelOrder) {
  ctx->job.ReadApParameter.dwScanMode = 4;
  ctx->job.ReadApParameter.byBitsPerPixel = 24;
  // Six bytes are two 24-bit pixels, so the data fills one line and the requests of 7 bytes cut
  // pixels.
  ctx->job.ReadApParameter.dwBytesPerLine = 6;
  const uint8_t pads[6] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
  std::memcpy(ctx->setup.PadColours, pads, 6);
  ctx->read.ApReadSize = 7;
  Data(front, Bytes(6, 1));
  PageEnd(front);
  std::vector<uint8_t> page;
  for (uint32_t offset = 0; offset < 28; offset += 7) {
    std::vector<uint8_t> block(7, 0xEE);
    ReadScanRequest request{};
    request.pBuffer = block.data();
    request.dwBufferSize = 7;
    // The offset sets where in the pixel the padding begins. At offset 7, 7 % 3 is 1, so that
    // request starts with 0x22; without the offset it would start with 0x11 again and shift the
    // colours.
    request.dwPageOffset = offset;
    EXPECT_EQ(ReadScanInternal(ctx.get(), &request), 1);
    page.insert(page.end(), block.begin(), block.end());
  }
  std::vector<uint8_t> want = Bytes(6, 1);
  while (want.size() < page.size()) want.push_back(pads[want.size() % 3]);
  EXPECT_EQ(page, want);
}

// A real-length page is handed over as far as its effective size: the rest of the request that
// meets its end, or that starts without paper, or that a status stops, is left alone.
TEST_F(ReadPath, RealLengthRequestsLeaveTheirRestAlone) {
  ctx->read.ApReadSize = 300;
  ctx->read.RealLength = 1;
  Data(front, Bytes(100, 1));
  PageEnd(front);
  Answer a = Request(300);
  EXPECT_EQ(a.result, 1);
  EXPECT_EQ(a.request.blEOP, 1u);
  EXPECT_EQ(a.request.dwEffectiveSize, 100u);
  EXPECT_EQ(std::vector<uint8_t>(buffer_.begin(), buffer_.begin() + 100), Bytes(100, 1));
  EXPECT_EQ(std::vector<uint8_t>(buffer_.begin() + 100, buffer_.end()), std::vector<uint8_t>(200, 0xEE));

  StartFrontPage();
  Data(front, Bytes(50, 2));
  // An empty data packet whose status is negative: the request stops there with result 0 and keeps
  // the 50 bytes it had already copied.
  Header(front, kPacketData, 0, -2013);
  a = Request(300);
  EXPECT_EQ(a.result, 0);
  EXPECT_EQ(ctx->status.LastError, -2013);
  EXPECT_EQ(a.request.dwEffectiveSize, 50u);
  EXPECT_EQ(std::vector<uint8_t>(buffer_.begin() + 50, buffer_.end()), std::vector<uint8_t>(250, 0xEE));

  StartFrontPage();
  ctx->status.LastError = 0;
  ctx->read.LastPaperStatus = 0;
  a = Request(300);
  EXPECT_EQ(a.request.dwEffectiveSize, 0u);
  // Without RealLength the same lack of paper fills the buffer with zeros, as
  // AFeederRequestWithoutPaperReturnsZerosAndReadsNothing shows.
  EXPECT_EQ(buffer_, std::vector<uint8_t>(300, 0xEE));
}

TEST_F(ReadPath, ZeroTablesInThePageInformationKeepTheDeviceTables) {
  // The value 16 stands for tables set earlier. Page information with zero tables must not
  // overwrite them, though its width is still taken over.
  std::memset(ctx->setup.jpegTables.luminanceQuant, 16, 64);
  ctx->read.ApReadSize = 100;
  Info(front, 8, 8, 0);
  PageEnd(front);
  Request(100);
  EXPECT_EQ(ctx->setup.jpegTables.luminanceQuant[5], 16);
  EXPECT_EQ(ctx->read.received.width, 8u);
}

TEST_F(ReadPath, WithoutAReadSizeARequestReturnsWhatArrivedAndGoesOnLater) {
  // No other thread writes to this pipe, so a request that waited for more would hang; the
  // watchdog bounds that.
  qxtest::Watchdog watchdog(5s, "slow writer");
  ctx->read.ApReadSize = 0;
  Data(front, Bytes(100, 0));
  Answer a = Request(300);  // the first header may wait; the next one may not
  EXPECT_EQ(a.result, 1);
  EXPECT_EQ(a.request.dwEffectiveSize, 100u);
  // Only the effective size counts: the rest of the request is not padding and stays untouched.
  EXPECT_EQ(std::vector<uint8_t>(buffer_.begin(), buffer_.begin() + 100), Bytes(100, 0));
  EXPECT_EQ(std::vector<uint8_t>(buffer_.begin() + 100, buffer_.end()), std::vector<uint8_t>(200, 0xEE));
  EXPECT_EQ(ctx->read.NotEnoughData, 0u);

  // No page start comes between the two requests: the second goes on with the same page and meets
  // its end after 50 bytes.
  Data(front, Bytes(50, 100));
  PageEnd(front);
  a = Request(300);
  EXPECT_EQ(a.result, 1);
  EXPECT_EQ(a.request.dwEffectiveSize, 50u);
  EXPECT_EQ(a.request.blEOP, 1u);
  EXPECT_EQ(std::vector<uint8_t>(buffer_.begin(), buffer_.begin() + 50), Bytes(50, 100));
}

TEST_F(ReadPath, AFeederRequestWithoutPaperReturnsZerosAndReadsNothing) {
  ctx->read.LastPaperStatus = 0;
  Data(front, Bytes(100, 1));
  Answer a = Request(200);
  EXPECT_EQ(a.result, 1);
  EXPECT_EQ(a.request.dwEffectiveSize, 0u);
  EXPECT_EQ(buffer_, std::vector<uint8_t>(200, 0));
  // Header and payload are both still in the pipe.
  EXPECT_EQ(front.DataSize(), static_cast<int64_t>(kPacketHeaderSize + 100));
}

TEST_F(ReadPath, AStatusStopsTheRequestAndAMessageIsReturnedOnce) {
  ctx->read.ApReadSize = 200;
  // A message does not interrupt the copying. The first request takes both packets, 200 bytes, and
  // then returns 0 with the message. It is full by then, so the failing header behind them is left
  // for the second request.
  Data(front, Bytes(100, 1), -3101);
  Data(front, Bytes(100, 101));
  Header(front, kPacketData, 0, -2013);
  PageEnd(front);

  Answer a = Request(200);  // filled, then the message
  EXPECT_EQ(a.result, 0);
  EXPECT_EQ(a.request.lMessageLong, -3101);
  EXPECT_EQ(a.request.dwEffectiveSize, 200u);
  EXPECT_EQ(ctx->status.LastMessage, -3101);
  EXPECT_EQ(ctx->status.LastError, 0);

  a = Request(200);
  EXPECT_EQ(a.result, 0);
  EXPECT_EQ(a.request.lMessageLong, 0);
  EXPECT_EQ(ctx->status.LastError, -2013);
  // The failure is reported through ctx->status.LastError; the request's own status field stays 0.
  EXPECT_EQ(a.request.lStatusLong, 0);
}

TEST_F(ReadPath, RearPageWithoutHeadersIsAsLongAsTheFrontPage) {
  ctx->read.ApReadSize = 1000;
  ctx->job.ReadWorkingScanMethod = 4;
  ctx->job.ReadApParameter.wScanMethod = 4;
  Data(front, Bytes(400, 0));
  Data(front, Bytes(200, 0));
  PageEnd(front);
  auto rearBytes = Bytes(600, 7);
  // The rear pipe carries bare bytes with no packet headers, so nothing in it marks where the page
  // ends. The reader stops at the length counted on the front page, 400 + 200 = 600, and the 50
  // bytes written next must stay behind.
  ASSERT_TRUE(rear.Write(600, rearBytes.data()));
  ASSERT_TRUE(rear.Write(50, Bytes(50, 0).data()));  // the next sheet's rear side

  Answer a = Request(1000);
  EXPECT_EQ(a.request.dwEffectiveSize, 600u);
  EXPECT_EQ(a.request.blEOP, 1u);
  EXPECT_EQ(ctx->read.FrontByteCount, 600u);

  // The page start of the rear page.
  ctx->page.NextIsRear = 1;
  ctx->read.ReadState = kReadRearPage;
  // FrontByteCount is deliberately not among the fields cleared here, unlike in StartFrontPage: it
  // holds the 600 that gives the rear page its length.
  ctx->read.EopPadding = ctx->read.MessagePending = ctx->read.MessageCode = ctx->read.NotEnoughData = 0;
  a = Request(1000);
  EXPECT_EQ(a.result, 1);
  EXPECT_EQ(a.request.dwEffectiveSize, 600u);
  EXPECT_EQ(a.request.blEOP, 1u);
  EXPECT_EQ(std::vector<uint8_t>(buffer_.begin(), buffer_.begin() + 600), rearBytes);
  EXPECT_EQ(std::vector<uint8_t>(buffer_.begin() + 600, buffer_.begin() + 603),
            (std::vector<uint8_t>{0x11, 0x11, 0x11}));  // the rear pad colour, gray: byte 0
  EXPECT_EQ(rear.DataSize(), 50);
  EXPECT_EQ(ctx->read.ReadState, kReadFrontPage);
}

TEST_F(ReadPath, EndOfFileDuplexRearPageHasItsOwnHeaders) {
  ctx->read.ApReadSize = 500;
  ctx->job.ReadWorkingScanMethod = 4;
  // In this mode each side ends with its own end-of-side packet, which sets blEOF and not blEOP.
  // The rear length comes from the rear pipe's headers, 80 bytes, and not from the 100 of the
  // front.
  ctx->flags.EofDuplex = 1;
  Data(front, Bytes(100, 0));
  Info(front, 10, 10);
  PageEnd(front, kPacketEndOfSide);
  Data(rear, Bytes(80, 9));
  Info(rear, 10, 8);
  PageEnd(rear, kPacketEndOfSide);

  Answer a = Request(500);
  EXPECT_EQ(a.request.blEOF, 1u);
  EXPECT_EQ(a.request.blEOP, 0u);
  EXPECT_EQ(front.PageCount(), 0u);
  ctx->page.NextIsRear = 1;
  ctx->read.ReadState = kReadRearPage;
  ctx->read.EopPadding = 0;
  a = Request(500);
  EXPECT_EQ(a.request.dwEffectiveSize, 80u);
  EXPECT_EQ(a.request.blEOF, 1u);
  EXPECT_EQ(ctx->read.received.height, 8u);
  EXPECT_EQ(rear.PageCount(), 0u);
  // Reading the rear page leaves CurrentFrontPipe pointing at the rear pipe, so a page start for a
  // front page has to set it again, as StartFrontPage does.
  EXPECT_EQ(ctx->read.CurrentFrontPipe, &rear);
}

TEST_F(ReadPath, SidesInStepGoToTheirBuffers) {
  StartContinuousJob();
  // The front pipe has packets and the rear pipe bare bytes. For each front byte taken, one rear
  // byte is taken too, even when a side is not stored.
  ctx->flags.OnePassDuplex = 1;
  ctx->read.ApReadSize = 100;
  struct Case {
    bool rearOnly, shared;
  };
  for (Case c : {Case{false, false}, Case{true, false}, Case{false, true}}) {
    // With RearOnly the front bytes are consumed but not stored, so the first buffer keeps its
    // 0xEE. The three cases share the pipes, which is why both must be empty after each one.
    ctx->flags.RearOnly = c.rearOnly;
    Data(front, Bytes(100, 0));
    ASSERT_TRUE(rear.Write(100, Bytes(100, 100).data()));
    std::vector<uint8_t> one(100, 0xEE), two(100, 0xEE);
    Answer a = Request(100, one.data(), c.shared ? nullptr : two.data());
    EXPECT_EQ(a.result, 1);
    EXPECT_EQ(a.request.dwEffectiveSize, 100u);
    if (c.shared) {
      EXPECT_EQ(one, Bytes(100, 0));  // the front bytes overwrite the rear ones
    } else {
      EXPECT_EQ(two, Bytes(100, 100));
      EXPECT_EQ(one, c.rearOnly ? std::vector<uint8_t>(100, 0xEE) : Bytes(100, 0));
    }
    EXPECT_EQ(front.DataSize(), 0);
    EXPECT_EQ(rear.DataSize(), 0);
  }
}

TEST_F(ReadPath, WithdrawSkipsTheRestOfThePacketOnBothSides) {
  StartContinuousJob();
  ctx->flags.OnePassDuplex = 1;
  ctx->read.ApReadSize = 30;
  Data(front, Bytes(100, 0));
  ASSERT_TRUE(rear.Write(100, Bytes(100, 0).data()));
  // The temporary rear buffer lives until the end of this statement, which covers the call. 30 of
  // the packet's 100 bytes are read from each side, leaving 70.
  Request(30, nullptr, Bytes(30, 0).data());
  EXPECT_EQ(ctx->read.PacketRemaining, 70u);
  ReadScanWithdrawBuffer(ctx.get());
  EXPECT_EQ(ctx->read.PacketRemaining, 0u);
  EXPECT_EQ(front.DataSize(), 0);
  EXPECT_EQ(rear.DataSize(), 0);
}

TEST_F(ReadPath, ContinuousHeadersAfterAnEndOfPageArePlainPackets) {
  qxtest::Watchdog watchdog(5s, "continuous");
  for (uint8_t capability12 : {0, 1}) {
    // The first data header is the one plain packet this state allows, so the page information and
    // the end of page after it are read as usual and the first request ends at 100 bytes.
    StartContinuousJob();
    ctx->job.ReadHasCapability12 = capability12;
    ctx->read.ApReadSize = 1000;
    Data(front, Bytes(100, 0));
    Info(front, 10, 10);
    PageEnd(front);
    // The next page opens with the rest of the block: an end of page, page information and
    // data, all taken as bytes of the page.
    PageEnd(front);
    Data(front, Bytes(30, 1));
    Data(front, Bytes(20, 2));

    Answer a = Request(1000);
    EXPECT_EQ(a.request.dwEffectiveSize, 100u) << int(capability12);
    EXPECT_EQ(a.request.blEOP, 1u);
    EXPECT_EQ(ctx->read.ReadState, kReadAfterEopFirst);
    // Asking for exactly 30 bytes stops the reader at the end of the first data packet, so the
    // state between the two packets can be checked.
    a = Request(30);
    EXPECT_EQ(a.request.dwEffectiveSize, 30u);
    EXPECT_EQ(a.request.blEOP, 0u);
    // With capability 12 two headers are plain (the end of page and the first data), else three.
    EXPECT_EQ(ctx->read.ReadState, capability12 ? kReadFrontPage : kReadAfterEopLast);
    a = Request(20);
    EXPECT_EQ(std::vector<uint8_t>(buffer_.begin(), buffer_.end()), Bytes(20, 2));
    EXPECT_EQ(ctx->read.ReadState, kReadFrontPage);
    EXPECT_EQ(front.PageCount(), 0u) << "a plain end of page still leaves the count";
    EXPECT_EQ(front.DataSize(), 0);
  }
}

TEST_F(ReadPath, ContinuousReaderStopsAtTheFinalEndPacket) {
  qxtest::Watchdog watchdog(5s, "continuous end");
  StartContinuousJob();
  // StartContinuousJob does not set this, and the reader must be seen to clear it when it takes
  // the final end packet.
  ctx->job.JobStarted = 1;
  ctx->read.ApReadSize = 1000;
  Data(front, Bytes(100, 0));
  PageEnd(front);
  Header(front, kPacketEnd, 0, 0, 0, 0, 1);  // right after the end of page, no paper left
  Answer a = Request(1000);
  EXPECT_EQ(a.request.blEOP, 1u);
  // The final end packet brings paper status 0 and the finished mark. Once it has been read, the
  // state stays kReadJobEnded and further requests return an empty page end at once.
  for (int i = 0; i < 3; ++i) {  // none of these may wait for a header that never comes
    a = Request(1000);
    EXPECT_EQ(a.result, 1);
    EXPECT_EQ(a.request.dwEffectiveSize, 0u);
    EXPECT_EQ(a.request.blEOP, 1u);
  }
  EXPECT_EQ(ctx->read.ReadState, kReadJobEnded);
  EXPECT_EQ(ctx->read.FinalEndRead, 1u);
  EXPECT_EQ(ctx->job.JobStarted, 0u);
  EXPECT_EQ(ctx->page.SavedPaperStatus, 0);
  ReadScanWithdrawBuffer(ctx.get());
  EXPECT_EQ(front.DataSize(), 0);
}

TEST_F(ReadPath, ContinuousFinalEndPacketWithAStatusFailsTheRequest) {
  qxtest::Watchdog watchdog(5s, "continuous end status");
  StartContinuousJob();
  ctx->read.ApReadSize = 100;
  Header(front, kPacketEnd, 0, -2013, 0, 0, 1);
  Answer a = Request(100);
  EXPECT_EQ(a.result, 0);
  EXPECT_EQ(ctx->status.LastError, -2013);
  // The status fails the request and is also kept in FinalEndStatus.
  EXPECT_EQ(ctx->read.FinalEndStatus, -2013);
}

TEST_F(ReadPath, ASpoolReadErrorFailsTheRequestWithAStatus) {
  Pipe spool;
  // The second argument is 0 here where SetUp passes 64 << 20; this is the pipe whose data is read
  // back through the spool file.
  ASSERT_TRUE(spool.InitPipe(1, 0, 0, 0));
  ctx->read.CurrentFrontPipe = &spool;
  ctx->read.ApReadSize = 100;
  Data(spool, Bytes(100, 0));
  // Armed after the packet is written, so that the failure meets the read. The switch takes no
  // pipe, so it is put back to 0 straight after the request to keep it from reaching other tests.
  SpoolFileFailNext(1);
  Answer a = Request(100);
  SpoolFileFailNext(0);
  EXPECT_EQ(a.result, 0);
  EXPECT_EQ(ctx->status.LastError, kPipeSpoolFailure);
}

TEST_F(ReadPath, ARequestWithoutABufferIsRefused) {
  // The zeroed request has a size but a null pBuffer; the refusal shows as result 0 with -2005 in
  // LastError.
  ReadScanRequest request{};
  request.dwBufferSize = 10;
  EXPECT_EQ(ReadScanInternal(ctx.get(), &request), 0);
  EXPECT_EQ(ctx->status.LastError, -2005);
}

}  // namespace
