// The infrared splitter on hand-fed pipes: scanner lines of an infrared plane and the image planes
// become the normal page and then the infrared page of the sheet; ultraviolet sheets pass
// through between them.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "device/CapabilitySet.h"
#include "pipeline/DeIRThread.h"
#include "pipeline/ScanJobFixture.h"
#include "platform/Alloc.h"
#include "support/Watchdog.h"

namespace {

using namespace std::chrono_literals;
using namespace qx;
using qxtest::Kinds;
using qxtest::ReadPacket;
using qxtest::TakePackets;
using Bytes = std::vector<uint8_t>;

class InfraredSplit : public qxtest::ScanJobFixture {
 protected:
  // A job of `width` pixels, gray (k 1) or colour (k 3), with an infrared plane.
  void MakeIrJob(uint32_t width, uint32_t k, uint32_t block = 4096, uint64_t normalMinimum = 0) {
    ScanParameter p = k == 3 ? Colour(width, 4) : Gray(width, 4);
    p.dwScanMode |= 0x8000000;
    UseParameters(p);
    MakeJob(block, block);
    ctx->flags.IrScan = 1;
    in = ctx->job.PipeSlots[kSlotIoFront];
    infraredBuffer = static_cast<uint8_t*>(QxAllocZero(3ull * block));
    ctx->job.JobBuffers[kBufInfrared] = infraredBuffer;
    ctx->job.JobBuffers[kBufInfraredPart0] = infraredBuffer;
    ctx->job.JobBuffers[kBufInfraredPart1] = infraredBuffer + block;
    ctx->job.JobBuffers[kBufInfraredPart2] = infraredBuffer + 2ull * block;
    normal = NewPipe(1);
    // Grown ahead of the job: the ring keeps its blocks once it has made them.
    const Bytes chunk(1 << 20, 0);
    for (uint64_t made = 0; made < normalMinimum; made += chunk.size()) {
      ASSERT_TRUE(normal->Write(static_cast<uint32_t>(chunk.size()), chunk.data()));
    }
    Bytes drain(1 << 20);
    while (normal->DataSize() > 0) ASSERT_TRUE(normal->Read(static_cast<uint32_t>(drain.size()), drain.data()));
    infrared = NewPipe(2);
    ctx->job.PipeSlots[kSlotDeIrNormal] = ctx->job.PipeSlots[kSlotDeIrUltraviolet] = normal;
    ctx->job.PipeSlots[kSlotDeIrInfrared] = infrared;
    width_ = width;
    k_ = k;
  }
  Pipe* NewPipe(uint32_t ownedIndex) {
    auto* pipe = new Pipe();
    EXPECT_TRUE(pipe->InitPipe(1, 1ll << 34, 0, 64 << 20));
    ctx->job.PipeSlots[kOwnedPipeFirst + ownedIndex] = pipe;
    return pipe;
  }
  void Put(uint32_t type, const Bytes& payload = {}, uint8_t finished = 0, uint8_t adf = 1) {
    PacketHeader h = MakePacketHeader(type);
    h.bADFStatus = adf;
    h.dwSize = h.dwEffectiveSize = static_cast<uint32_t>(payload.size());
    h.blJobFinished = finished;
    ASSERT_TRUE(in->Write(kPacketHeaderSize, &h));
    if (!payload.empty()) {
      ASSERT_TRUE(in->Write(h.dwSize, payload.data()));
    }
  }
  static Bytes Info(uint32_t imageBytes, uint32_t bytesPerLine) {
    PageInfo info{};
    info.imageBytes = imageBytes;
    info.bytesPerLine = bytesPerLine;
    info.formatBits = 0x7;
    Bytes b(kPageInfoSize);
    std::memcpy(b.data(), &info, sizeof info);
    return b;
  }
  static PageInfo InfoOf(const ReadPacket& p) {
    PageInfo info{};
    std::memcpy(&info, p.payload.data(), sizeof info);
    return info;
  }
  // One sheet of scanner lines: each line the infrared plane (100 + line) then k image planes
  // (plane q of line y, pixel x: 16 * q + 3 * y + x), so every byte says where it came from.
  Bytes ScannerLines(uint32_t lines, uint8_t sheet = 0) const {
    Bytes b;
    for (uint32_t y = 0; y < lines; ++y) {
      for (uint32_t x = 0; x < width_; ++x) b.push_back(static_cast<uint8_t>(100 + sheet * 50 + y));
      for (uint32_t q = 1; q <= k_; ++q) {
        for (uint32_t x = 0; x < width_; ++x) b.push_back(static_cast<uint8_t>(16 * q + 3 * y + x + sheet));
      }
    }
    return b;
  }
  Bytes NormalImage(uint32_t lines, uint8_t sheet = 0) const {
    Bytes b;
    for (uint32_t y = 0; y < lines; ++y) {
      for (uint32_t x = 0; x < width_; ++x) {
        for (uint32_t q = 1; q <= k_; ++q) b.push_back(static_cast<uint8_t>(16 * q + 3 * y + x + sheet));
      }
    }
    return b;
  }
  Bytes InfraredImage(uint32_t lines, uint8_t sheet = 0) const {
    Bytes b;
    for (uint32_t y = 0; y < lines; ++y) b.insert(b.end(), width_, static_cast<uint8_t>(100 + sheet * 50 + y));
    return b;
  }
  void Run() {
    qxtest::Watchdog dog(10s, "DeIRThread");
    ASSERT_TRUE(CreateWorkerThread(&ctx->job.DeIRThread.handle, DeIRThread, ctx.get(), &ctx->job.DeIRThread.id));
    WaitForHandle(&ctx->job.DeIRThread.handle);
    HandleClose(&ctx->job.DeIRThread.handle);
  }
  void TearDown() override {
    ctx->job.JobBuffers[kBufInfrared] = nullptr;
    QxFree(infraredBuffer);
    infraredBuffer = nullptr;
    ScanJobFixture::TearDown();
  }
  // Image bytes of the data packets of pages [from, to) of a packet list (pages end with X).
  static std::vector<Bytes> PageBytes(const std::vector<ReadPacket>& packets) {
    std::vector<Bytes> pages(1);
    for (const auto& p : packets) {
      if (p.header.type == kPacketData) pages.back().insert(pages.back().end(), p.payload.begin(), p.payload.end());
      if (p.header.type == kPacketEnd) pages.emplace_back();
    }
    pages.pop_back();
    return pages;
  }

  Pipe* in = nullptr;
  Pipe* normal = nullptr;
  Pipe* infrared = nullptr;
  uint8_t* infraredBuffer = nullptr;
  uint32_t width_ = 0, k_ = 1;
};

struct PlaneCase {
  uint32_t k, infoBytes, normalInfo, infraredInfo;
  uint32_t normalFormat;
};

class InfraredPlanes : public InfraredSplit, public ::testing::WithParamInterface<PlaneCase> {};

TEST_P(InfraredPlanes, SheetGivesTheNormalPageThenTheInfraredPage) {
  const PlaneCase& c = GetParam();
  MakeIrJob(5, c.k);
  const Bytes lines = ScannerLines(4);
  const size_t half = lines.size() / 2;
  Put(kPacketData, Bytes(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(half)));
  Put(kPacketData, Bytes(lines.begin() + static_cast<std::ptrdiff_t>(half), lines.end()));
  Put(kPacketPageInfo, Info(c.infoBytes, c.infoBytes / 4));
  Put(kPacketEndOfPage);
  in->IncreasePageCount();
  Put(kPacketEnd, {}, 1, 0);
  Run();
  const auto packets = TakePackets(*normal);
  ASSERT_EQ(Kinds(packets), "DDIEXDDIEX");
  const auto pages = PageBytes(packets);
  ASSERT_EQ(pages.size(), 2u);
  EXPECT_EQ(pages[0], NormalImage(4));
  EXPECT_EQ(pages[1], InfraredImage(4));
  // The normal page is closed as if more paper followed; the real end closes the infrared page.
  EXPECT_EQ(packets[4].header.blJobFinished, 0);
  EXPECT_EQ(packets[4].header.bADFStatus, 1);
  EXPECT_EQ(packets[9].header.blJobFinished, 1);
  EXPECT_EQ(packets[9].header.bADFStatus, 0);
  EXPECT_EQ(+InfoOf(packets[2]).imageBytes, c.normalInfo);
  EXPECT_EQ(+InfoOf(packets[2]).formatBits, c.normalFormat);
  EXPECT_EQ(+InfoOf(packets[7]).imageBytes, c.infraredInfo);
  EXPECT_EQ(+InfoOf(packets[7]).formatBits, 0x400u);
  // Each header says exactly the bytes that follow.
  EXPECT_EQ(packets[0].header.dwSize, packets[0].payload.size());
  EXPECT_EQ(packets[5].header.dwSize, 5u * 2);
  EXPECT_EQ(normal->PageCount(), 2u);
  EXPECT_EQ(in->PageCount(), 0u);
}

// Gray: page information of 2000 image bytes is 1000 for each page; colour: 4000 is 3000 and 1000.
INSTANTIATE_TEST_SUITE_P(GrayAndColour, InfraredPlanes,
                         ::testing::Values(PlaneCase{1, 2000, 1000, 1000, 0x10}, PlaneCase{3, 4000, 3000, 1000, 0x80}));

// A payload that is not a whole number of scanner lines gives whole lines only, and the header
// says so.
TEST_F(InfraredSplit, PartLinesAreNotAnnounced) {
  MakeIrJob(5, 1);
  Bytes lines = ScannerLines(2);
  lines.resize(lines.size() + 7, 0xAB);  // part of a third line
  Put(kPacketData, lines);
  Put(kPacketEndOfPage);
  Put(kPacketEnd, {}, 1);
  Run();
  const auto packets = TakePackets(*normal);
  ASSERT_EQ(Kinds(packets), "DEXDEX");
  EXPECT_EQ(packets[0].header.dwSize, 10u);
  EXPECT_EQ(packets[0].header.dwEffectiveSize, 10u);
  EXPECT_EQ(packets[0].payload, NormalImage(2));
  EXPECT_EQ(packets[3].payload, InfraredImage(2));
}

// Infrared only (capability 63 and the infrared-only mode): one page a sheet, the infrared image.
TEST_F(InfraredSplit, InfraredOnlyGivesOnePageASheet) {
  scanner->SetCapabilities({kCapInfraredUltraviolet});
  MakeIrJob(5, 1);
  ScanParameter app = scanner->GetScanParameter();
  app.dwScanMode = 6;
  scanner->SetScanParameter(app);
  Put(kPacketData, ScannerLines(3));
  Put(kPacketEndOfPage);
  in->IncreasePageCount();
  Put(kPacketEnd, {}, 1);
  Run();
  const auto packets = TakePackets(*normal);
  ASSERT_EQ(Kinds(packets), "DEX");
  EXPECT_EQ(packets[0].payload, InfraredImage(3));
  EXPECT_EQ(normal->PageCount(), 1u);
}

// With ultraviolet the sheets alternate: normal and infrared, then an ultraviolet sheet as it
// came, then normal and infrared again.
TEST_F(InfraredSplit, UltravioletSheetsPassThroughInTurn) {
  MakeIrJob(4, 1);
  ctx->flags.UvScan = 1;
  const Bytes uv(24, 0x77);
  for (uint8_t sheet = 0; sheet < 3; ++sheet) {
    Put(kPacketData, sheet == 1 ? uv : ScannerLines(2, sheet));
    Put(kPacketEndOfPage);
    Put(kPacketEnd, {}, sheet == 2 ? 1 : 0);
  }
  Run();
  const auto pages = PageBytes(TakePackets(*normal));
  ASSERT_EQ(pages.size(), 5u);
  EXPECT_EQ(pages[0], NormalImage(2, 0));
  EXPECT_EQ(pages[1], InfraredImage(2, 0));
  EXPECT_EQ(pages[2], uv);
  EXPECT_EQ(pages[3], NormalImage(2, 2));
  EXPECT_EQ(pages[4], InfraredImage(2, 2));
}

// An infrared page larger than its pipe can grow never blocks the job: the normal page is whole,
// the infrared page fails with -2006 and the job's end still comes.
TEST_F(InfraredSplit, InfraredPageThatCannotGrowFailsWithoutBlocking) {
  constexpr uint32_t kBlock = 4 << 20;
  constexpr uint32_t kWidth = 4096;
  MakeIrJob(kWidth, 1, kBlock, 40 << 20);  // the normal output has room from the start
  const uint32_t linesPerPacket = kBlock / (2 * kWidth);
  Bytes packet(static_cast<size_t>(linesPerPacket) * 2 * kWidth, 0x42);
  for (int i = 0; i < 4; ++i) Put(kPacketData, packet);  // 8 MiB of infrared: past 2 blocks
  Put(kPacketEndOfPage);
  Put(kPacketEnd, {}, 1);
  FailAllocationsAfter(0, 100000);
  ASSERT_TRUE(CreateWorkerThread(&ctx->job.DeIRThread.handle, DeIRThread, ctx.get(), &ctx->job.DeIRThread.id));
  {
    qxtest::Watchdog dog(20s, "DeIRThread");
    WaitForHandle(&ctx->job.DeIRThread.handle);
    HandleClose(&ctx->job.DeIRThread.handle);
  }
  FailAllocationsClear();
  const auto packets = TakePackets(*normal);
  const std::string kinds = Kinds(packets);
  EXPECT_EQ(kinds.substr(0, 6), "DDDDEX");
  ASSERT_GE(kinds.size(), 8u);
  EXPECT_EQ(kinds.substr(kinds.size() - 2), "SX");  // the failure ends the page, which closes
  EXPECT_EQ(packets[packets.size() - 2].header.lStatusLong, -2006);
  EXPECT_EQ(packets.back().header.blJobFinished, 1);
}

TEST(InfraredLines, ColourPixelTakesByteJOfEachPlane) {
  const uint8_t line[] = {9, 9, 1, 2, 3, 4, 5, 6};  // IR plane, then planes 1..3 of 2 pixels
  uint8_t normal[6] = {}, ir[2] = {};
  SplitInfraredLines(line, 1, 2, 3, normal, ir);
  EXPECT_EQ(Bytes(normal, normal + 6), (Bytes{1, 3, 5, 2, 4, 6}));
  EXPECT_EQ(Bytes(ir, ir + 2), (Bytes{9, 9}));
}

}  // namespace
