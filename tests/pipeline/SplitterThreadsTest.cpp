// The line-interleaved duplex splitter and the image-process thread on hand-fed pipes: each
// thread runs alone between pipes the test fills and reads, and ends at the job's end packet.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <numeric>
#include <string>
#include <vector>

#include "core/StageList.h"
#include "pipeline/DeMuxThread.h"
#include "pipeline/ImageProcessThread.h"
#include "pipeline/ScanJobFixture.h"
#include "pipeline/StageChain.h"
#include "platform/Alloc.h"
#include "support/Watchdog.h"

namespace {

using namespace std::chrono_literals;
using namespace qx;
using qxtest::Kinds;
using qxtest::ReadPacket;
using qxtest::TakePackets;
using Bytes = std::vector<uint8_t>;

Bytes Ramp(size_t n, uint8_t start = 0) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(start + i * 7 + i / 251);
  return b;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes Slice(const Bytes& b, size_t from, size_t n) { return Bytes(b.begin() + from, b.begin() + from + n); }

class ThreadPipesTest : public qxtest::ScanJobFixture {
 protected:
  // Extra pipes of the job in the owned slots after the fixture's.
  Pipe* NewPipe(uint32_t ownedIndex, uint64_t maximum = 64 << 20) {
    auto* pipe = new Pipe();
    EXPECT_TRUE(pipe->InitPipe(1, 1ll << 30, 0, maximum));
    ctx->job.PipeSlots[kOwnedPipeFirst + ownedIndex] = pipe;
    return pipe;
  }

  void Put(Pipe* pipe, uint32_t type, const Bytes& payload = {}, uint32_t effective = UINT32_MAX,
           uint8_t last = 0, uint8_t finished = 0, int32_t status = 0) {
    PacketHeader h = MakePacketHeader(type);
    h.bADFStatus = 1;
    h.dwSize = static_cast<uint32_t>(payload.size());
    h.dwEffectiveSize = effective == UINT32_MAX ? h.dwSize : effective;
    h.blLastImage = last;
    h.blJobFinished = finished;
    h.lStatusLong = status;
    ASSERT_TRUE(pipe->Write(kPacketHeaderSize, &h));
    if (!payload.empty()) {
      ASSERT_TRUE(pipe->Write(h.dwSize, payload.data()));
    }
  }
  void PutEnd(Pipe* pipe, bool finished) { Put(pipe, kPacketEnd, {}, UINT32_MAX, 0, finished ? 1 : 0); }

  // Runs a thread procedure to its end.
  void RunThread(ThreadProc proc, JobThread* slot) {
    StartThread(proc, slot);
    JoinThread(slot);
  }
  void StartThread(ThreadProc proc, JobThread* slot) {
    ASSERT_TRUE(CreateWorkerThread(&slot->handle, proc, ctx.get(), &slot->id));
  }
  void JoinThread(JobThread* slot) {
    qxtest::Watchdog dog(10s, "pipeline thread");
    WaitForHandle(&slot->handle);
    HandleClose(&slot->handle);
  }

  // Bare bytes left in a pipe by a finished writer.
  static Bytes TakeBytes(Pipe& pipe) {
    Bytes out(static_cast<size_t>(pipe.DataSize()));
    if (!out.empty()) {
      EXPECT_TRUE(pipe.Read(static_cast<uint32_t>(out.size()), out.data()));
    }
    return out;
  }

  static Bytes FrontBytes(const std::vector<ReadPacket>& packets) {
    Bytes out;
    for (const auto& p : packets) {
      if (p.header.type == kPacketData) out.insert(out.end(), p.payload.begin(), p.payload.end());
    }
    return out;
  }
};

// ---- DeMuxThread

class DeMuxTest : public ThreadPipesTest {
 protected:
  void MakeDeMuxJob(uint32_t mode, uint32_t unit, uint32_t block = 4096) {
    UseParameters(Gray(64, 16, 4));
    MakeJob(block, block);
    ctx->flags.DuplexTransferMode = mode;
    ctx->flags.DuplexInterleaveBytes = unit;
    ctx->flags.TwoSided = ctx->flags.DemuxDuplex = 1;
    front = NewPipe(1);
    rear = NewPipe(2);
    ctx->job.PipeSlots[kSlotDeMuxFront] = front;
    ctx->job.PipeSlots[kSlotDeMuxRear] = rear;
  }
  Pipe* front = nullptr;
  Pipe* rear = nullptr;
};

// Each side's bytes in stream order: (front?, offset, size) in the input payload.
struct Piece {
  bool front;
  size_t at, size;
};

struct SplitCase {
  const char* name;
  uint32_t mode, unit;
  size_t payload, effective;
  std::vector<Piece> pieces;
  // Bytes that went through the input before the packet: its payload then starts there in the
  // input's memory (near a block end, it lies in two pieces).
  size_t lead = 0;
};

class DeMuxSplitTest : public DeMuxTest, public ::testing::WithParamInterface<SplitCase> {};

TEST_P(DeMuxSplitTest, SplitsEachPacketUnitByUnit) {
  const SplitCase& c = GetParam();
  MakeDeMuxJob(c.mode, c.unit);
  if (c.lead != 0) {
    Pipe* in = ctx->job.PipeSlots[kSlotIoFront];
    const Bytes lead(c.lead, 0);
    ASSERT_TRUE(in->Write(static_cast<uint32_t>(c.lead), lead.data()));
    ASSERT_TRUE(in->Read(static_cast<uint32_t>(c.lead), nullptr));
  }
  const Bytes input = Ramp(c.payload, 5);
  Put(ctx->job.PipeSlots[kSlotIoFront], kPacketData, input, static_cast<uint32_t>(c.effective), 1);
  Put(ctx->job.PipeSlots[kSlotIoFront], kPacketPageInfo, Bytes(kPageInfoSize, 0x5A));
  Put(ctx->job.PipeSlots[kSlotIoFront], kPacketEndOfPage);
  ctx->job.PipeSlots[kSlotIoFront]->IncreasePageCount();
  PutEnd(ctx->job.PipeSlots[kSlotIoFront], true);
  RunThread(DeMuxThread, &ctx->job.DeMuxThread);

  Bytes wantFront, wantRear;
  for (const Piece& p : c.pieces) {
    Bytes& side = p.front ? wantFront : wantRear;
    const Bytes part = Slice(input, p.at, p.size);
    side.insert(side.end(), part.begin(), part.end());
  }
  const auto packets = TakePackets(*front);
  EXPECT_EQ(Kinds(packets), "DIEX");
  ASSERT_FALSE(packets.empty());
  EXPECT_EQ(packets[0].header.dwSize, wantFront.size());
  EXPECT_EQ(packets[0].header.dwEffectiveSize, wantFront.size());
  EXPECT_EQ(packets[0].header.blLastImage, 1);
  EXPECT_EQ(FrontBytes(packets), wantFront);
  EXPECT_EQ(TakeBytes(*rear), wantRear);
  EXPECT_EQ(packets[1].payload, Bytes(kPageInfoSize, 0x5A));  // forwarded with its payload
  EXPECT_EQ(front->PageCount(), 1u);
  EXPECT_EQ(ctx->job.PipeSlots[kSlotIoFront]->PageCount(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Modes, DeMuxSplitTest,
    ::testing::Values(
        SplitCase{"two units a side: the first unit is the front's", 1, 8, 32, 32,
                  {{true, 0, 8}, {false, 8, 8}, {true, 16, 8}, {false, 24, 8}}},
        SplitCase{"mode 2 short last pair: the rear follows at once", 2, 8, 32, 22,
                  {{true, 0, 8}, {false, 8, 8}, {true, 16, 3}, {false, 19, 3}}},
        SplitCase{"mode 3 short last pair: the rear starts at the next unit", 3, 8, 32, 22,
                  {{true, 0, 8}, {false, 8, 8}, {true, 16, 3}, {false, 24, 3}}},
        SplitCase{"mode 3 whole units need no gap", 3, 8, 32, 32,
                  {{true, 0, 8}, {false, 8, 8}, {true, 16, 8}, {false, 24, 8}}},
        SplitCase{"a unit larger than the packet: half to each side", 1, 64, 40, 40,
                  {{true, 0, 20}, {false, 20, 20}}},
        // The header (28 bytes) and 13 payload bytes end the input's first block.
        SplitCase{"a payload in two pieces of the input", 1, 8, 32, 32,
                  {{true, 0, 8}, {false, 8, 8}, {true, 16, 8}, {false, 24, 8}}, kPipeBlockSize - 41},
        SplitCase{"mode 3 short last pair in two pieces of the input", 3, 8, 32, 22,
                  {{true, 0, 8}, {false, 8, 8}, {true, 16, 3}, {false, 24, 3}}, kPipeBlockSize - 48}),
    [](const ::testing::TestParamInfo<SplitCase>& info) { return "case" + std::to_string(info.index); });

// The bytes after a sheet's end-of-page mark open the next page as a packet of any length, so a
// page's packets need not begin or end on a unit: the split follows the stream across them, and
// front bytes ahead of their rear wait for it. Mode 2, a unit of 8, 27 bytes a side (a short last
// pair of 3), cut into packets in several ways.
class DeMuxStreamTest : public DeMuxTest, public ::testing::WithParamInterface<std::vector<size_t>> {};

TEST_P(DeMuxStreamTest, PacketsOffTheUnitKeepTheSidesApart) {
  constexpr size_t kUnit = 8, kSide = 27;
  MakeDeMuxJob(2, kUnit);
  const Bytes frontSide = Ramp(kSide, 1), rearSide = Ramp(kSide, 101);
  Bytes stream;
  for (size_t at = 0; at < kSide; at += kUnit) {
    const size_t n = std::min(kUnit, kSide - at);
    stream.insert(stream.end(), frontSide.begin() + at, frontSide.begin() + at + n);
    stream.insert(stream.end(), rearSide.begin() + at, rearSide.begin() + at + n);
  }
  Pipe* in = ctx->job.PipeSlots[kSlotIoFront];
  size_t at = 0;
  const std::vector<size_t>& cuts = GetParam();
  for (size_t i = 0; i < cuts.size(); ++i) {
    const bool last = i + 1 == cuts.size();
    Put(in, kPacketData, Slice(stream, at, cuts[i]), UINT32_MAX, last ? 1 : 0);
    at += cuts[i];
  }
  ASSERT_EQ(at, stream.size());
  Put(in, kPacketEndOfPage);
  in->IncreasePageCount();
  PutEnd(in, true);
  RunThread(DeMuxThread, &ctx->job.DeMuxThread);

  const auto packets = TakePackets(*front);
  uint32_t announced = 0;
  for (const auto& p : packets) {
    if (p.header.type != kPacketData) continue;
    EXPECT_EQ(p.header.dwSize, p.payload.size());
    EXPECT_EQ(p.header.dwEffectiveSize, p.header.dwSize);
    announced += p.header.dwSize;
  }
  EXPECT_EQ(announced, kSide);  // the rear bytes the in-step reader takes beside them
  EXPECT_EQ(FrontBytes(packets), frontSide);
  EXPECT_EQ(TakeBytes(*rear), rearSide);
}

INSTANTIATE_TEST_SUITE_P(Cuts, DeMuxStreamTest,
                         ::testing::Values(std::vector<size_t>{5, 13, 16, 20},   // ends inside front, then rear units
                                           std::vector<size_t>{3, 51},           // the rest begins inside a front unit
                                           std::vector<size_t>{12, 4, 38},       // a packet of rear bytes alone
                                           std::vector<size_t>{50, 4},           // the short pair itself cut
                                           std::vector<size_t>{51, 3},           // the last packet: rear bytes only
                                           std::vector<size_t>{16, 16, 22}));    // whole pairs, then the tail

// A cancel seen at an end packet drops the later data; every page still closes and the job's
// end packet still arrives. A sheet's end packet without the job's end keeps the thread going.
TEST_F(DeMuxTest, CancelDropsDataButEveryPageCloses) {
  MakeDeMuxJob(1, 8);
  Pipe* in = ctx->job.PipeSlots[kSlotIoFront];
  Put(in, kPacketData, Ramp(16));
  Put(in, kPacketEndOfPage);
  PutEnd(in, false);
  ctx->progress.Cancel = 1;  // seen at the first end packet
  Put(in, kPacketData, Ramp(32));
  Put(in, kPacketEndOfPage);
  PutEnd(in, true);
  RunThread(DeMuxThread, &ctx->job.DeMuxThread);
  const auto packets = TakePackets(*front);
  EXPECT_EQ(Kinds(packets), "DEXEX");
  EXPECT_EQ(TakeBytes(*rear), Slice(Ramp(16), 8, 8));
}

// An unknown-length job grows its rear output for all of a packet's rear bytes before writing;
// when it cannot, the page gets -2006 and neither side carries data the reader would wait for.
TEST_F(DeMuxTest, RearThatCannotGrowFailsThePageWithoutRearBytes) {
  constexpr uint32_t kBlock = 4 << 20;  // the work buffer holds 16 MiB
  MakeDeMuxJob(1, 4096, kBlock);
  ctx->flags.UnknownLength = 1;
  // The rear output starts with two pipe blocks (4 MiB): a packet of 6 MiB a side must grow it.
  Pipe* in = ctx->job.PipeSlots[kSlotIoFront];
  StartThread(DeMuxThread, &ctx->job.DeMuxThread);
  FailAllocationsAfter(0, 1000);
  Put(in, kPacketData, Ramp(12 << 20));
  Put(in, kPacketData, Ramp(8192));  // dropped after the failure
  Put(in, kPacketEndOfPage);
  PutEnd(in, true);
  JoinThread(&ctx->job.DeMuxThread);
  FailAllocationsClear();
  const auto packets = TakePackets(*front);
  EXPECT_EQ(Kinds(packets), "SEX");
  ASSERT_FALSE(packets.empty());
  EXPECT_EQ(packets[0].header.lStatusLong, -2006);
  EXPECT_EQ(rear->DataSize(), 0);
}

// ---- ImageProcessThread

// A stage that pads every line of 6 bytes to 8 with 0xEE, or fails at its n-th run.
struct PadParams {
  uint32_t src, dst;
};

class ImageProcessTest : public ThreadPipesTest {
 protected:
  void MakeIpJob(bool twoSided) {
    ScanParameter p = Gray(8, 4, twoSided ? 4 : 1);  // 8 bytes a line after the stage
    UseParameters(p);
    MakeJob(4096, 4096, twoSided);
    ctx->flags.TwoSided = twoSided ? 1 : 0;
    inFront = ctx->job.PipeSlots[kSlotIoFront];
    ctx->job.PipeSlots[kSlotIpInFront] = inFront;
    outFront = NewPipe(twoSided ? 2 : 1);  // owned slots stay contiguous: the job end stops at a gap
    ctx->job.PipeSlots[kSlotIpOutFront] = outFront;
    if (twoSided) {
      inRear = ctx->job.PipeSlots[kSlotIoRear];
      ctx->job.PipeSlots[kSlotIpInRear] = inRear;
      outRear = NewPipe(3);
      ctx->job.PipeSlots[kSlotIpOutRear] = outRear;
    }
    ctx->job.FrontChain = MakeChain(6, 8);
    if (twoSided) ctx->job.RearChain = MakeChain(6, 8);
  }
  void TearDown() override {
    for (StageChain** c : {&ctx->job.FrontChain, &ctx->job.RearChain}) {
      if (*c != nullptr) {
        StageChainDestroy(*c);
        delete *c;
        *c = nullptr;
      }
    }
    ThreadPipesTest::TearDown();
  }
  StageChain* MakeChain(uint32_t src, uint32_t dst) {
    params.push_back(ModifyWidthParams{src, dst, 0xEE});
    auto* chain = new StageChain;
    StageChainConstruct(chain);
    const StageEntry entry{kStageModifyWidth, &params.back()};
    EXPECT_TRUE(StageChainInit(chain, 1, &entry));
    return chain;
  }
  static Bytes Padded(const Bytes& lines6) {
    Bytes out;
    for (size_t i = 0; i + 6 <= lines6.size(); i += 6) {
      out.insert(out.end(), lines6.begin() + i, lines6.begin() + i + 6);
      out.push_back(0xEE);
      out.push_back(0xEE);
    }
    return out;
  }
  static PageInfo InfoOf(const ReadPacket& p) {
    PageInfo info{};
    std::memcpy(&info, p.payload.data(), sizeof info);
    return info;
  }
  std::deque<ModifyWidthParams> params;
  Pipe* inFront = nullptr;
  Pipe* outFront = nullptr;
  Pipe* inRear = nullptr;
  Pipe* outRear = nullptr;
};

TEST_F(ImageProcessTest, OneSidePadsLinesAndRewritesThePageInformation) {
  MakeIpJob(false);
  const Bytes page = Ramp(24);  // four lines of 6
  Put(inFront, kPacketData, Slice(page, 0, 12));
  Put(inFront, kPacketData, Slice(page, 12, 12), UINT32_MAX, 1);
  PageInfo info{};
  info.imageBytes = 24;
  info.formatBits = 0x7;
  Bytes infoBytes(kPageInfoSize);
  std::memcpy(infoBytes.data(), &info, sizeof info);
  Put(inFront, kPacketPageInfo, infoBytes);
  Put(inFront, kPacketEndOfPage);
  inFront->IncreasePageCount();
  PutEnd(inFront, true);
  RunThread(ImageProcessThread, &ctx->job.ImageProcessThread);

  const auto packets = TakePackets(*outFront);
  ASSERT_EQ(Kinds(packets), "DDIEX");
  EXPECT_EQ(packets[0].header.dwSize, 16u);
  EXPECT_EQ(packets[0].header.dwEffectiveSize, 12u);  // left as it came
  EXPECT_EQ(FrontBytes(packets), Padded(page));
  const PageInfo out = InfoOf(packets[2]);
  EXPECT_EQ(+out.imageBytes, 32u);
  EXPECT_EQ(+out.bytesPerLine, 8u);
  EXPECT_EQ(+out.lines, 4u);
  EXPECT_EQ(+out.pixelsPerLine, 8u);
  EXPECT_EQ(+out.formatBits, 0x10u);  // gray 8 bits
  EXPECT_EQ(outFront->PageCount(), 1u);
  EXPECT_EQ(inFront->PageCount(), 0u);
}

// A failing chain gives exactly one status packet; the page still closes, later data is dropped.
TEST_F(ImageProcessTest, FailingChainGivesOneStatusAndThePageStillCloses) {
  MakeIpJob(false);
  // The chain's output buffer is made for small blocks; a larger block must grow it, and the
  // allocation fails.
  const uint8_t* out = nullptr;
  uint32_t outSize = 0;
  const Bytes small = Ramp(12);
  ASSERT_TRUE(StageChainRun(ctx->job.FrontChain, small.data(), 12, &out, &outSize));
  StartThread(ImageProcessThread, &ctx->job.ImageProcessThread);
  FailAllocationsAfter(0, 1000);
  Put(inFront, kPacketData, Ramp(12));
  Put(inFront, kPacketData, Ramp(1200));
  Put(inFront, kPacketData, Ramp(12));
  Put(inFront, kPacketEndOfPage);
  PutEnd(inFront, false);
  Put(inFront, kPacketData, Ramp(12));
  Put(inFront, kPacketEndOfPage);
  PutEnd(inFront, true);
  JoinThread(&ctx->job.ImageProcessThread);
  FailAllocationsClear();
  const auto packets = TakePackets(*outFront);
  EXPECT_EQ(Kinds(packets), "DSEXEX");
  ASSERT_GE(packets.size(), 2u);
  EXPECT_EQ(packets[1].header.lStatusLong, -2006);
}

// Two sides in step: the rear bytes go through the rear chain to the rear output; a rear side
// that comes out shorter is padded with zeros at the page's last block.
TEST_F(ImageProcessTest, TwoSidesInStepKeepTheSidesTheSameLength) {
  MakeIpJob(true);
  const Bytes frontPage = Ramp(12, 1), rearPage = Ramp(12, 101);
  Put(inFront, kPacketData, frontPage, UINT32_MAX, 1);
  ASSERT_TRUE(inRear->Write(12, rearPage.data()));
  Put(inFront, kPacketEndOfPage);
  PutEnd(inFront, true);
  RunThread(ImageProcessThread, &ctx->job.ImageProcessThread);
  const auto packets = TakePackets(*outFront);
  EXPECT_EQ(Kinds(packets), "DEX");
  EXPECT_EQ(FrontBytes(packets), Padded(frontPage));
  EXPECT_EQ(TakeBytes(*outRear), Padded(rearPage));
}

TEST_F(ImageProcessTest, ShorterRearIsPaddedWithZerosAtTheLastBlock) {
  MakeIpJob(true);
  // The rear chain cuts lines to 4 bytes: its side falls short by 4 bytes a line.
  StageChainDestroy(ctx->job.RearChain);
  delete ctx->job.RearChain;
  ctx->job.RearChain = MakeChain(6, 4);
  const Bytes frontPage = Ramp(12, 1), rearPage = Ramp(12, 101);
  Put(inFront, kPacketData, frontPage, UINT32_MAX, 1);
  ASSERT_TRUE(inRear->Write(12, rearPage.data()));
  Put(inFront, kPacketEndOfPage);
  PutEnd(inFront, true);
  RunThread(ImageProcessThread, &ctx->job.ImageProcessThread);
  const Bytes rearOut = TakeBytes(*outRear);
  const Bytes want = Cat({Slice(rearPage, 0, 4), Slice(rearPage, 6, 4), Bytes(8, 0)});
  EXPECT_EQ(rearOut, want);
  EXPECT_EQ(FrontBytes(TakePackets(*outFront)), Padded(frontPage));
}

// Two sides that come as alternate pages on their own pipes: the front page's end with the job's
// end flag does not end the thread, since the last sheet's rear page still follows.
TEST_F(ImageProcessTest, DecodedSidesAlternateAndTheLastRearPageStillComes) {
  MakeIpJob(true);
  ctx->flags.JpegDecodeForStages = 1;
  const Bytes front0 = Ramp(12, 1), rear0 = Ramp(12, 51), front1 = Ramp(6, 91), rear1 = Ramp(18, 131);
  Put(inFront, kPacketData, front0);
  Put(inFront, kPacketEndOfPage);
  PutEnd(inFront, false);
  Put(inRear, kPacketData, rear0);
  Put(inRear, kPacketEndOfPage);
  PutEnd(inRear, false);
  Put(inFront, kPacketData, front1);
  Put(inFront, kPacketEndOfPage);
  PutEnd(inFront, true);
  Put(inRear, kPacketData, rear1);
  Put(inRear, kPacketEndOfPage);
  PutEnd(inRear, true);
  RunThread(ImageProcessThread, &ctx->job.ImageProcessThread);
  const auto fronts = TakePackets(*outFront), rears = TakePackets(*outRear);
  EXPECT_EQ(Kinds(fronts), "DEXDEX");
  EXPECT_EQ(Kinds(rears), "DEXDEX");
  EXPECT_EQ(FrontBytes(fronts), Cat({Padded(front0), Padded(front1)}));
  EXPECT_EQ(FrontBytes(rears), Cat({Padded(rear0), Padded(rear1)}));
  EXPECT_EQ(outFront->PageCount(), 2u);
  EXPECT_EQ(outRear->PageCount(), 2u);
}

// Infrared jobs: the normal pages run the front chain, the infrared pages (without a chain of
// their own) pass unchanged, and each page's information describes its own image.
TEST_F(ImageProcessTest, InfraredJobAlternatesNormalAndInfraredPages) {
  MakeIpJob(false);
  ctx->flags.IrScan = 1;
  const Bytes normal0 = Ramp(12, 3), ir0 = Ramp(8, 33), normal1 = Ramp(6, 63);
  PageInfo info{};
  Bytes infoBytes(kPageInfoSize);
  std::memcpy(infoBytes.data(), &info, sizeof info);
  for (const Bytes* page : {&normal0, &ir0, &normal1}) {
    Put(inFront, kPacketData, *page);
    Put(inFront, kPacketPageInfo, infoBytes);
    Put(inFront, kPacketEndOfPage);
    PutEnd(inFront, page == &normal1);
  }
  RunThread(ImageProcessThread, &ctx->job.ImageProcessThread);
  const auto packets = TakePackets(*outFront);
  ASSERT_EQ(Kinds(packets), "DIEXDIEXDIEX");
  EXPECT_EQ(packets[0].payload, Padded(normal0));
  EXPECT_EQ(packets[4].payload, ir0);
  EXPECT_EQ(packets[8].payload, Padded(normal1));
  EXPECT_EQ(+InfoOf(packets[1]).imageBytes, 16u);
  EXPECT_EQ(+InfoOf(packets[1]).formatBits, 0x10u);
  EXPECT_EQ(+InfoOf(packets[5]).imageBytes, 8u);
  EXPECT_EQ(+InfoOf(packets[5]).lines, 1u);  // one byte a pixel, 8 pixels
  EXPECT_EQ(+InfoOf(packets[5]).formatBits, 0x400u);
  EXPECT_EQ(+InfoOf(packets[9]).imageBytes, 8u);
}

TEST(ImageProcessFormatBits, FollowTheApplicationsImage) {
  struct Case {
    uint32_t mode;
    uint8_t bits;
    uint32_t want;
  } const cases[] = {{0, 1, 0x1}, {3, 1, 0x1}, {1, 1, 0x2}, {2, 4, 0x8}, {2, 8, 0x10}, {2, 16, 0x20},
                     {2, 12, 0x77}, {4, 8, 0x40}, {4, 24, 0x80}, {4, 32, 0x100}, {4, 48, 0x200},
                     {4, 16, 0x77}, {5, 1, 0x4}, {6, 8, 0x400}, {7, 8, 0x800}, {8, 8, 0}};
  for (const Case& c : cases) {
    EXPECT_EQ(ProcessedFormatBits(c.mode, c.bits, 0x77), c.want) << c.mode << "/" << int(c.bits);
  }
}

}  // namespace
