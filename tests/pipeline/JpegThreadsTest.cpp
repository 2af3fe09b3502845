// The JPEG decoder and encoder threads on hand-fed pipes: each runs alone between pipes the test
// fills and reads, with the real image library or a table of library operations that fails
// where a case says, and ends at the job's end packet.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "imagelib/Interface.h"
#include "pipeline/ImageLibGlue.h"
#include "pipeline/JpegDecodeThread.h"
#include "pipeline/JpegEncodeThread.h"
#include "pipeline/JpegTestSupport.h"
#include "pipeline/ScanJobFixture.h"
#include "platform/Alloc.h"
#include "qxdrv.h"
#include "support/InquiryBlock.h"
#include "support/Watchdog.h"

namespace {

using namespace std::chrono_literals;
using namespace qx;
using qxtest::Kinds;
using qxtest::ReadPacket;
using qxtest::TakePackets;
using Bytes = std::vector<uint8_t>;

// What the fake library saw, and where it fails; one case at a time.
struct FakeLibrary {
  int32_t failDecodeAtPosY = -1;  // a decode of this strip fails
  bool failFeed = false;          // feeding the assembly fails
  bool moreStrips = false;        // the drain says more strips would follow
  std::atomic<int> resets{0};     // decoder resets with an image id held
  std::atomic<int> allocations{0}, frees{0};
  std::vector<uint8_t> feedQuality;  // quality byte of every feed
  std::vector<uint8_t> feedScanType;
};
FakeLibrary g_fake;

int32_t FakeDecoder(const uint8_t* src, uint8_t** des, Ni* ni, uint32_t* size, int32_t* status) {
  if (src == nullptr && ni->Jpeg.ImageId != 0) g_fake.resets++;
  if (src != nullptr && des != nullptr && ni->Jpeg.PosY == g_fake.failDecodeAtPosY) {
    *status = kStatusDamaged;
    return kMsgDamaged;  // the image id stays held, as after a failure mid-page
  }
  const int32_t msg = GlueJpegDecoder(src, des, ni, size, status);
  if (msg == 0 && des != nullptr && *des != nullptr) g_fake.allocations++;
  return msg;
}

int32_t FakeCrop(const uint8_t* src, uint8_t** des, Ni* ni, uint32_t* size, int32_t* status, uint32_t srcSize,
                 int32_t* stripHeight) {
  if (src != nullptr && ni != nullptr) {
    g_fake.feedQuality.push_back(ni->OutImage.Color.JPEGQuality);
    g_fake.feedScanType.push_back(ni->InImage.ScanType);
    if (g_fake.failFeed) {
      *status = kStatusNoMemory;
      return kMsgNoMemory;
    }
  }
  const int32_t msg = GlueJpegCrop(src, des, ni, size, status, srcSize, stripHeight);
  if (msg == 0 && des != nullptr && *des != nullptr) g_fake.allocations++;
  if (msg == 0 && des != nullptr && g_fake.moreStrips) *status = kStatusMoreStrips;
  return msg;
}

int32_t FakeFree(void* p) {
  if (p != nullptr) g_fake.frees++;
  return GlueFreeMemory(p);
}

const JpegLibraryCalls kFakeCalls{FakeDecoder, FakeCrop, FakeFree};

class JpegThreadsTest : public qxtest::ScanJobFixture {
 protected:
  void SetUp() override {
    ScanJobFixture::SetUp();
    g_fake.failDecodeAtPosY = -1;
    g_fake.failFeed = g_fake.moreStrips = false;
    g_fake.resets = g_fake.allocations = g_fake.frees = 0;
    g_fake.feedQuality.clear();
    g_fake.feedScanType.clear();
    ctx->jpegCalls = &kFakeCalls;
    qxtest::InquiryBlock inquiry;
    for (uint32_t i = 0; i < 9; ++i) inquiry.Set8(103 + i, static_cast<uint8_t>(30 + 20 * i));
    ASSERT_TRUE(scanner->LoadInquiry(inquiry));
  }

  Pipe* NewPipe(uint32_t ownedIndex) {
    auto* pipe = new Pipe();
    EXPECT_TRUE(pipe->InitPipe(1, 1ll << 30, 0, 256ull << 20));
    ctx->job.PipeSlots[kOwnedPipeFirst + ownedIndex] = pipe;
    return pipe;
  }

  // A decoder job: the IO pipes in, new pipes out, a decode buffer of `buffer` bytes.
  void MakeDecodeJob(const ScanParameter& p, uint32_t readBlock, uint64_t buffer, bool twoSides = false) {
    UseParameters(p);
    MakeJob(readBlock, readBlock, twoSides);
    ctx->flags.TwoSided = twoSides ? 1 : 0;
    ctx->job.JobBuffers[kBufJpegDecode] = static_cast<uint8_t*>(QxAllocZero(buffer));
    ctx->job.JpegDecodeBufferSize = buffer;
    ctx->job.PipeSlots[kSlotJpegDecodeInFront] = &FrontPipe();
    outFront = NewPipe(twoSides ? 2 : 1);  // the owned list has no gaps: the job end stops at one
    ctx->job.PipeSlots[kSlotJpegDecodeOutFront] = outFront;
    if (twoSides) {
      ctx->job.PipeSlots[kSlotJpegDecodeInRear] = &RearPipe();
      outRear = NewPipe(3);
      ctx->job.PipeSlots[kSlotJpegDecodeOutRear] = outRear;
    }
  }

  // An encoder job of the application's JPEG mode: the IO pipes in, new pipes out.
  void MakeEncodeJob(const ScanParameter& p, uint32_t block, bool twoSides = false) {
    UseParameters(p);
    MakeJob(block, block, twoSides);
    ctx->flags.TwoSided = twoSides ? 1 : 0;
    ctx->job.JobBuffers[kBufJpegEncode] = static_cast<uint8_t*>(QxAllocZero(2ull * block));
    ctx->job.PipeSlots[kSlotJpegEncodeInFront] = &FrontPipe();
    outFront = NewPipe(twoSides ? 2 : 1);
    ctx->job.PipeSlots[kSlotJpegEncodeOutFront] = outFront;
    if (twoSides) {
      ctx->job.PipeSlots[kSlotJpegEncodeInRear] = &RearPipe();
      outRear = NewPipe(3);
      ctx->job.PipeSlots[kSlotJpegEncodeOutRear] = outRear;
    }
  }

  static void Put(Pipe* pipe, uint32_t type, const Bytes& payload = {}, uint8_t finished = 0, int32_t status = 0,
                  int32_t message = 0) {
    PacketHeader h = MakePacketHeader(type);
    h.bADFStatus = 1;
    h.dwSize = h.dwEffectiveSize = static_cast<uint32_t>(payload.size());
    h.blJobFinished = finished;
    h.lStatusLong = status;
    h.lMessageStatusLong = message;
    ASSERT_TRUE(pipe->Write(kPacketHeaderSize, &h));
    if (!payload.empty()) {
      ASSERT_TRUE(pipe->Write(h.dwSize, payload.data()));
    }
  }

  static Bytes Info(uint32_t pixels, uint32_t lines, uint32_t bytesPerLine) {
    PageInfo info{};
    info.pixelsPerLine = pixels;
    info.lines = lines;
    info.bytesPerLine = bytesPerLine;
    for (int i = 0; i < 64; ++i) info.luminanceTable[i] = info.chrominanceTable[i] = 8;
    Bytes b(sizeof info);
    std::memcpy(b.data(), &info, sizeof info);
    return b;
  }

  // One page of a JPEG stream in pieces of `piece` bytes, its page information, end of page and
  // end packet.
  static void PutJpegPage(Pipe* pipe, const Bytes& jpeg, uint32_t pixels, uint32_t lines, uint32_t bpl,
                          bool finished, size_t piece = 5000) {
    for (size_t at = 0; at < jpeg.size(); at += piece) {
      Put(pipe, kPacketData, Bytes(jpeg.begin() + at, jpeg.begin() + std::min(jpeg.size(), at + piece)));
    }
    Put(pipe, kPacketPageInfo, Info(pixels, lines, bpl));
    Put(pipe, kPacketEndOfPage);
    Put(pipe, kPacketEnd, {}, finished ? 1 : 0);
  }

  void Run(ThreadProc proc) {
    JobThread slot{};
    ASSERT_TRUE(CreateWorkerThread(&slot.handle, proc, ctx.get(), &slot.id));
    qxtest::Watchdog dog(20s, "JPEG thread");
    WaitForHandle(&slot.handle);
    HandleClose(&slot.handle);
  }

  static Bytes DataOf(const std::vector<ReadPacket>& packets) {
    Bytes out;
    for (const auto& p : packets) {
      if (p.header.type == kPacketData) out.insert(out.end(), p.payload.begin(), p.payload.end());
    }
    return out;
  }
  static std::vector<uint32_t> DataSizes(const std::vector<ReadPacket>& packets) {
    std::vector<uint32_t> sizes;
    for (const auto& p : packets) {
      if (p.header.type == kPacketData && p.header.dwSize != 0) sizes.push_back(p.header.dwSize);
    }
    return sizes;
  }

  Pipe* outFront = nullptr;
  Pipe* outRear = nullptr;
};

Bytes Jpeg(int width, int height, int components, int samplingCode = 0) {
  qxtest::JpegOptions o;
  o.width = width;
  o.height = height;
  o.components = components;
  o.samplingCode = samplingCode;
  return qxtest::EncodeJpeg(o);
}

// ---- FillPaddingLines

TEST(FillPaddingLines, GrayTakesTheMeanColourTheTripletAndOtherModesNothing) {
  uint8_t inquiry[265] = {};
  const uint8_t triplets[9] = {10, 20, 33, 200, 100, 0, 255, 255, 254};
  std::memcpy(inquiry + 103, triplets, 9);
  struct Case {
    uint32_t mode, side;
    std::vector<uint8_t> want;
  } const cases[] = {
      {2, 0, {21, 21, 21, 21, 21, 21, 21}},
      {0x6000002, 1, {100, 100, 100, 100, 100, 100, 100}},
      {2, 2, {254, 254, 254, 254, 254, 254, 254}},
      {4, 0, {10, 20, 33, 10, 20, 33, 0xEE}},  // whole pixels only
      {4, 2, {255, 255, 254, 255, 255, 254, 0xEE}},
      {0, 0, {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE}},
      {2, 3, {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE}},  // no such side
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> buffer(7, 0xEE);
    FillPaddingLines(buffer.data(), 7, c.side, inquiry, c.mode);
    EXPECT_EQ(buffer, c.want) << c.mode << " side " << c.side;
  }
}

// ---- JpegDecodeThread

// A read block of 1 MiB and 7200 bytes a line: strips of 144 lines (145 rounded down to 16).
TEST_F(JpegThreadsTest, DecoderStripsAreTheReadBlockInRowsOf16) {
  MakeDecodeJob(Colour(2400, 300), 1 << 20, 1 << 20);
  const Bytes jpeg = Jpeg(2400, 300, 3);
  PutJpegPage(&FrontPipe(), jpeg, 2400, 300, 7200, true, 60000);
  Run(JpegDecodeThread);
  const auto packets = TakePackets(*outFront);
  EXPECT_EQ(Kinds(packets), "DDDIEX");
  EXPECT_EQ(DataSizes(packets), (std::vector<uint32_t>{144 * 7200, 144 * 7200, 12 * 7200}));
  PageInfo info{};
  std::memcpy(&info, packets[3].payload.data(), sizeof info);
  EXPECT_EQ(info.lines, 300u);
  EXPECT_EQ(info.imageBytes, 300u * 7200);
  EXPECT_EQ(g_fake.allocations.load(), g_fake.frees.load());
}

// The strip never outgrows the decode buffer, and a read block below 16 lines still decodes in
// rows of 16.
TEST_F(JpegThreadsTest, DecoderStripsFitTheDecodeBuffer) {
  struct Case {
    uint32_t readBlock;
    uint64_t buffer;
    uint32_t strip;
  } const cases[] = {{1 << 20, 40 * 640, 32}, {100, 16 * 640, 16}, {640 * 50, 640 * 64, 48}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.readBlock);
    MakeDecodeJob(Gray(640, 100), c.readBlock < 4096 ? 4096 : c.readBlock, c.buffer);
    ctx->job.ReadBlockSize = c.readBlock;
    PutJpegPage(&FrontPipe(), Jpeg(640, 100, 1), 640, 100, 640, true);
    Run(JpegDecodeThread);
    const auto sizes = DataSizes(TakePackets(*outFront));
    ASSERT_FALSE(sizes.empty());
    EXPECT_EQ(sizes[0], c.strip * 640);
    uint64_t total = 0;
    for (uint32_t s : sizes) total += s;
    EXPECT_EQ(total, 100u * 640);
    FreeJob();
  }
}

// A page of unknown length: the lines come from the stream.
TEST_F(JpegThreadsTest, DecoderTakesTheLinesOfAPageOfUnknownLengthFromTheStream) {
  ScanParameter p = Gray(320, kUnknownLineNum);
  MakeDecodeJob(p, 64 * 320, 64 * 320);
  ctx->flags.UnknownLength = 1;
  const Bytes jpeg = Jpeg(320, 150, 1);
  PutJpegPage(&FrontPipe(), jpeg, 320, 150, 320, true);
  Run(JpegDecodeThread);
  const auto packets = TakePackets(*outFront);
  EXPECT_EQ(Kinds(packets), "DDDIEX");
  EXPECT_EQ(DataOf(packets).size(), 150u * 320);
}

// A fixed-length page of a scanner with capability 64: 100 lines short are padded with the side's
// colour, the first padding lines completing the last strip; a page longer than the window is cut.
TEST_F(JpegThreadsTest, DecoderPadsAShortFixedLengthPageAndCutsALongOne) {
  scanner->SetCapabilities({kCapReencodeJpeg});
  struct Case {
    uint32_t lineNum, jpegLines;
    std::vector<uint32_t> stripLines;
  } const cases[] = {{300, 200, {64, 64, 64, 64, 44}}, {100, 150, {64, 36}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lineNum);
    ScanParameter p = Gray(320, c.lineNum);
    p.wCtrlMode = 2;
    MakeDecodeJob(p, 64 * 320, 64 * 320);
    PutJpegPage(&FrontPipe(), Jpeg(320, static_cast<int>(c.jpegLines), 1), 320, c.jpegLines, 320, true);
    Run(JpegDecodeThread);
    const auto packets = TakePackets(*outFront);
    std::vector<uint32_t> want;
    for (uint32_t l : c.stripLines) want.push_back(l * 320);
    EXPECT_EQ(DataSizes(packets), want);
    const Bytes data = DataOf(packets);
    ASSERT_EQ(data.size(), c.lineNum * 320u);
    const uint8_t mean = static_cast<uint8_t>((30 + 50 + 70) / 3);  // side 0's triplet
    for (size_t i = std::min(c.lineNum, c.jpegLines) * 320u; i < data.size(); ++i) ASSERT_EQ(data[i], mean) << i;
    FreeJob();
  }
}

// A decode that fails mid-page: one status packet of -2999, no page information, the page and
// the job still close, and the library's context of the page is released.
TEST_F(JpegThreadsTest, DecoderFailureGivesOneStatusAndReleasesTheLibraryContext) {
  g_fake.failDecodeAtPosY = 32;
  MakeDecodeJob(Gray(320, 100), 32 * 320, 32 * 320);
  PutJpegPage(&FrontPipe(), Jpeg(320, 100, 1), 320, 100, 320, false);
  PutJpegPage(&FrontPipe(), Jpeg(320, 100, 1), 320, 100, 320, true);
  Run(JpegDecodeThread);
  const auto packets = TakePackets(*outFront);
  EXPECT_EQ(Kinds(packets), "DSEXEX");  // the failure holds for the rest of the job
  EXPECT_EQ(packets[1].header.lStatusLong, QX_UNKNOWN_ERROR);
  EXPECT_EQ(g_fake.resets.load(), 1);
  EXPECT_EQ(g_fake.allocations.load(), g_fake.frees.load());
}

// Status packets pass; codes on consumed JPEG bytes reach the application as status packets.
TEST_F(JpegThreadsTest, DecoderForwardsStatusPacketsAndTheCodesOfConsumedData) {
  MakeDecodeJob(Gray(320, 64), 64 * 320, 64 * 320);
  const Bytes jpeg = Jpeg(320, 64, 1);
  Put(&FrontPipe(), kPacketData, Bytes(jpeg.begin(), jpeg.begin() + 100), 0, 0, QX_MULTIPLE_FEED);
  Put(&FrontPipe(), kPacketData, Bytes(jpeg.begin() + 100, jpeg.end()));
  Put(&FrontPipe(), kPacketData, {}, 0, QX_PAPER_JAM);
  Put(&FrontPipe(), kPacketPageInfo, Info(320, 64, 320));
  Put(&FrontPipe(), kPacketEndOfPage);
  Put(&FrontPipe(), kPacketEnd, {}, 1);
  Run(JpegDecodeThread);
  const auto packets = TakePackets(*outFront);
  ASSERT_EQ(Kinds(packets), "SSDIEX");
  EXPECT_EQ(packets[0].header.lMessageStatusLong, QX_MULTIPLE_FEED);
  EXPECT_EQ(packets[1].header.lStatusLong, QX_PAPER_JAM);
}

// Two sides: pages in turn from the front and the rear input, each to its own output.
TEST_F(JpegThreadsTest, DecoderAlternatesTheSidesOfATwoSidedJob) {
  MakeDecodeJob(Gray(320, 48, 4), 48 * 320, 48 * 320, true);
  qxtest::JpegOptions o;
  o.width = 320;
  o.height = 48;
  const Bytes front = qxtest::EncodeJpeg(o);
  o.restartMcus = 4;  // another stream of the same size
  const Bytes rear = qxtest::EncodeJpeg(o);
  PutJpegPage(&FrontPipe(), front, 320, 48, 320, true);
  PutJpegPage(&RearPipe(), rear, 320, 48, 320, true);
  Run(JpegDecodeThread);
  const auto f = TakePackets(*outFront), r = TakePackets(*outRear);
  EXPECT_EQ(Kinds(f), "DIEX");
  EXPECT_EQ(Kinds(r), "DIEX");
  EXPECT_TRUE(DataOf(f) == qxtest::DecodeJpeg(front).pixels);
}

// ---- JpegEncodeThread

TEST(JpegEncodeQuality, TheLibrarysSelectorOfEachScannerSampling) {
  EXPECT_EQ(JpegEncodeQuality(0x3000004), 58);
  EXPECT_EQ(JpegEncodeQuality(0x4000004), 10);
  EXPECT_EQ(JpegEncodeQuality(0x5000004), 26);
  EXPECT_EQ(JpegEncodeQuality(0x6000002), 10);
  EXPECT_EQ(JpegEncodeQuality(4), 0);
}

// A raw page in packets: one stream, sent in packets of at most a block, before the page
// information that gives its size; djpeg takes it without a word.
TEST_F(JpegThreadsTest, EncoderSendsOneStreamInBlocksBeforeThePageInformation) {
  ScanParameter p = Colour(256, 96);
  p.dwScanMode = 0x3000004;
  MakeEncodeJob(p, 4096);
  Bytes raw(256 * 3 * 96);
  for (size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<uint8_t>((i / 3 % 256) ^ (i / 768 * 5));
  for (int part = 0; part < 6; ++part) {
    Put(&FrontPipe(), kPacketData, Bytes(raw.begin() + part * 16 * 768, raw.begin() + (part + 1) * 16 * 768));
  }
  Put(&FrontPipe(), kPacketPageInfo, Info(256, 96, 768));
  Put(&FrontPipe(), kPacketEndOfPage);
  Put(&FrontPipe(), kPacketEnd, {}, 1);
  Run(JpegEncodeThread);
  const auto packets = TakePackets(*outFront);
  const std::string kinds = Kinds(packets);
  ASSERT_GE(kinds.size(), 4u);
  EXPECT_EQ(kinds.substr(kinds.size() - 3), "IEX");
  for (uint32_t s : DataSizes(packets)) EXPECT_LE(s, 4096u);
  const Bytes stream = DataOf(packets);
  const qxtest::DecodeResult clean = qxtest::Djpeg(stream.data(), stream.size());
  EXPECT_EQ(clean.exitCode, 0);
  EXPECT_EQ(clean.errors, "");
  PageInfo info{};
  std::memcpy(&info, packets[kinds.size() - 3].payload.data(), sizeof info);
  EXPECT_EQ(info.imageBytes, stream.size());
  EXPECT_EQ(g_fake.feedQuality, std::vector<uint8_t>(12, 58));  // each packet in two pieces
  EXPECT_EQ(g_fake.allocations.load(), g_fake.frees.load());
}

// Failures: feeding gives one status packet and drops the rest of the data; a page that would
// need more than one stream gets -2999 in its page information; the pages still close.
TEST_F(JpegThreadsTest, EncoderFailuresEndThePageWithTheirStatus) {
  struct Case {
    const char* what;
    bool failFeed, moreStrips;
    std::string kinds;
  } const cases[] = {{"feed", true, false, "SIEXIEX"}, {"more strips", false, true, "IEXIEX"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    g_fake.failFeed = c.failFeed;
    g_fake.moreStrips = c.moreStrips;
    g_fake.allocations = g_fake.frees = 0;
    ScanParameter p = Gray(128, 32);
    p.dwScanMode = 0x6000002;
    MakeEncodeJob(p, 4096);
    for (int page = 0; page < 2; ++page) {
      Put(&FrontPipe(), kPacketData, Bytes(128 * 16, 0x80));
      Put(&FrontPipe(), kPacketData, Bytes(128 * 16, 0x40));
      Put(&FrontPipe(), kPacketPageInfo, Info(128, 32, 128));
      Put(&FrontPipe(), kPacketEndOfPage);
      Put(&FrontPipe(), kPacketEnd, {}, page == 1 ? 1 : 0);
    }
    Run(JpegEncodeThread);
    const auto packets = TakePackets(*outFront);
    EXPECT_EQ(Kinds(packets), c.kinds);
    ASSERT_FALSE(packets.empty());
    EXPECT_EQ(packets[0].header.lStatusLong, QX_UNKNOWN_ERROR);  // the status packet, or the page information
    EXPECT_EQ(g_fake.allocations.load(), g_fake.frees.load());
    FreeJob();
  }
}

// Every page gets its Ni: the quality and the side of each page's feeds, one and two sides.
TEST_F(JpegThreadsTest, EncoderSetsUpTheNiForEveryPageAndAlternatesSides) {
  ScanParameter p = Colour(64, 16, 4);
  p.dwScanMode = 0x5000004;
  MakeEncodeJob(p, 4096, true);
  for (int sheet = 0; sheet < 2; ++sheet) {
    for (Pipe* in : {&FrontPipe(), &RearPipe()}) {
      Put(in, kPacketData, Bytes(64 * 3 * 16, static_cast<uint8_t>(sheet * 40 + 20)));
      Put(in, kPacketPageInfo, Info(64, 16, 192));
      Put(in, kPacketEndOfPage);
      Put(in, kPacketEnd, {}, sheet == 1 ? 1 : 0);
    }
  }
  Run(JpegEncodeThread);
  EXPECT_EQ(g_fake.feedQuality, std::vector<uint8_t>(4, 26));
  EXPECT_EQ(g_fake.feedScanType, (std::vector<uint8_t>{1, 3, 1, 3}));
  const auto f = TakePackets(*outFront), r = TakePackets(*outRear);
  for (const auto* packets : {&f, &r}) {
    const std::string kinds = Kinds(*packets);
    EXPECT_EQ(std::count(kinds.begin(), kinds.end(), 'X'), 2);
    EXPECT_EQ(std::count(kinds.begin(), kinds.end(), 'I'), 2);
  }
}

}  // namespace
