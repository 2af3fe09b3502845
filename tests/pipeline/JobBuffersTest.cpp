// Job sizes, the wiring table, and the pipes, buffers and threads a wiring builds.
#include "pipeline/JobBuffers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <vector>

#include "pipeline/Pipe.h"
#include "platform/Alloc.h"
#include "support/LogCapture.h"
#include "support/Watchdog.h"

using namespace std::chrono_literals;
using namespace qx;

namespace {

// The threshold lies 1 MiB under the hard limit: 512 MiB gives 0x20000000 and 0x1FF00000. A limit
// of 1 MiB or less keeps its full value, since the margin would leave nothing or a negative
// number. Two sides double the divider to 4 and halve the requested size, so 256 MiB ends at
// 0x8000000, the same figure as the default.
TEST(JobBatchLimits, FromCacheModeAndSides) {
  struct Case {
    bool twoSided;
    uint8_t cacheMode;
    uint32_t cacheSize;
    uint32_t divider;
    int64_t hard, threshold;
  } cases[] = {
      {false, 0, 0, 2, 0x8000000, 0x7F00000},
      {false, 0, 0x20000000, 2, 0x20000000, 0x1FF00000},
      {false, 0, 0x20000001, 2, 0x8000000, 0x7F00000},  // above 512 MiB: the default
      {true, 0, 0x10000000, 4, 0x8000000, 0x7F00000},   // 256 MiB halved for two sides
      {false, 0, 0x80000, 2, 0x80000, 0x80000},         // at most 1 MiB: no margin taken
      {false, 1, 1000, 2, 0x8000000, 0x7F00000},        // page caching keeps the default
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cacheSize);
    const BatchLimits l = ComputeBatchLimits(c.twoSided, c.cacheMode, c.cacheSize);
    EXPECT_EQ(l.memoryUsageDivider, c.divider);
    EXPECT_EQ(l.diskModeHardLimit, c.hard);
    EXPECT_EQ(l.disableThreshold, c.threshold);
  }
}

// Lcm answers 0 both for a zero operand and for a result that does not fit 64 bits, so a caller
// has to test for 0 before dividing by it or aligning to it. 0xFFFFFFFF and 0xFFFFFFFE are
// neighbours without a common factor, so their multiple is the full product, which still fits.
TEST(JobArithmetic, GcdAndLcm) {
  EXPECT_EQ(Lcm(6, 4), 12u);
  EXPECT_EQ(Gcd(0, 5), 5u);
  EXPECT_EQ(Gcd(5, 0), 5u);
  EXPECT_EQ(Gcd(0, 0), 0u);
  EXPECT_EQ(Lcm(0, 5), 0u);  // no multiple to align to
  EXPECT_EQ(Lcm(5, 0), 0u);
  EXPECT_EQ(Lcm(0xFFFFFFFFu, 0xFFFFFFFEu), 0xFFFFFFFFull * 0xFFFFFFFEull);  // past 32 bits
  EXPECT_EQ(Lcm(1ull << 63, 3), 0u);  // past 64 bits
}

// One side, gray 8 bits, batch, known length; the block unit is the line.
JobSizingInput Gray(uint32_t pixels, uint32_t lines) {
  JobSizingInput in{};
  in.imageType = 0;
  in.bitsPerPixel = 8;
  in.pixelNum = pixels;
  in.lineNum = lines;
  in.yRes = 300;
  in.scanMethod = 1;
  // At 8 bits a pixel is one byte, so the application's line has no padding. Tests that change the
  // depth or need padding set this field themselves.
  in.appBytesPerLine = pixels;
  in.appLineNum = lines;
  in.transferBlockSize = 0x10000;
  in.lineAlignment = 1;
  in.compressedReadUnit = 16;
  return in;
}

// Runs the two sizing steps in the order they need: the pipe sizes build on the page and block
// sizes already in the record. The default limits are those of one side without a cache request, a
// threshold of 0x7F00000.
JobSizes Sized(const JobSizingInput& in, const BatchLimits& limits = ComputeBatchLimits(false, 0, 0)) {
  JobSizes sizes{};
  EXPECT_EQ(ComputePageAndBlockSizes(in, &sizes), 0);
  ComputePipeSizes(in, limits, &sizes);
  return sizes;
}

// n is the page plus 28 bytes for each whole block and 582 more. Here 8699840 / 65536 gives 132
// blocks, so n is 8699840 + 3696 + 582 = 8704118. Four of these are 34816472, well under the
// threshold of 133169152, so k is not cut. w is one and a half application pages, and s12 and s20
// count blocks with their 28 bytes.
TEST(JobPageSizes, BatchPageCachesFourPagesBelowTheThreshold) {
  const JobSizes s = Sized(Gray(2480, 3508));
  EXPECT_EQ(s.pageBytes, 2480 * 3508);
  EXPECT_EQ(s.n, 8699840 + (8699840 / 0x10000) * 28 + 582);
  EXPECT_EQ(s.k, 4 * s.n);
  EXPECT_EQ(s.w, s.appImageSize + s.appImageSize / 2);
  EXPECT_EQ(s.s12, 12 * (0x10000 + 28));
  EXPECT_EQ(s.s20, 20 * (0x10000 + 28));
}

// A page of 15300 x 7016 is 107344800 bytes, so four would need over 429 million and k stops at
// 0x7F00000. With 14000 lines one page is already 214200000 bytes; k then follows n past the
// threshold, because the cache has to hold at least one page.
TEST(JobPageSizes, CacheBoundedByThresholdButNeverBelowOnePage) {
  JobSizingInput in = Gray(15300, 7016);  // 107 MB a page: four pages pass the threshold
  JobSizes s = Sized(in);
  EXPECT_EQ(s.k, 0x7F00000);
  in.lineNum = 14000;  // one page alone passes it
  s = Sized(in);
  EXPECT_GT(s.n, 0x7F00000);
  EXPECT_EQ(s.k, s.n);
}

TEST(JobPageSizes, InterleavedSidesDoubleTheIoSizes) {
  JobSizingInput in = Gray(1000, 1000);
  in.demuxDuplex = true;
  in.duplexInterleaveBytes = 1000;
  const JobSizes s = Sized(in);
  // The count of blocks comes from the computed block size, since the interleave takes part in
  // choosing it. With a block of 65536 one side is 1000000 + 15 * 28 + 582 = 1001002 bytes; both
  // sides share the IO pipe, so n is twice that and k, still four times n, is eight times.
  const int64_t onePage = 1000000 + (1000000 / s.blockSize) * 28 + 582;
  EXPECT_EQ(s.n, 2 * onePage);
  EXPECT_EQ(s.k, 8 * onePage);
}

// An unknown length is sized as 4 MiB instead of being multiplied out from the line count
// 0xFFFFFFFF. The four-page cache does not apply here or in page mode: k is the larger of n and w.
// For 2000 x 3000 that is w, 9000000 against an n of little more than 6000000.
TEST(JobPageSizes, PageModeAndUnknownLengthTakeTheLargerOfPageAndRearSize) {
  JobSizingInput in = Gray(2000, 0xFFFFFFFFu);
  in.unknownLength = true;
  JobSizes s = Sized(in);
  EXPECT_EQ(s.pageBytes, 0x400000);
  EXPECT_EQ(s.appImageSize, 0x400000u);
  EXPECT_EQ(s.w, 0x600000);
  EXPECT_EQ(s.k, std::max(s.n, s.w));

  in = Gray(2000, 3000);
  in.ctrlMode = 1;  // page mode
  s = Sized(in);
  EXPECT_EQ(s.k, std::max(s.n, s.w));
}

// A continuous job has no line count to go by, so 0 lines are accepted and the resolution gives
// the length: 200 lines an inch over 14 inches is 2800 lines, or 5600000 bytes.
TEST(JobPageSizes, ContinuousPageIsFourteenInches) {
  JobSizingInput in = Gray(2000, 0);
  in.continuous = true;
  in.yRes = 200;
  const JobSizes s = Sized(in);
  EXPECT_EQ(s.pageBytes, 2000 * 200 * 14);
  EXPECT_EQ(s.appImageSize, 2000u * 200 * 14);
}

// One line is 0x30000000 bytes, which still fits 32 bits, but 8400 lines of it pass the page
// limit. From there n, w and k are the limit itself, without the block overhead or the factors of
// one and a half and four.
TEST(JobPageSizes, AboveTheLimitNoPerBlockOverhead) {
  JobSizingInput in = Gray(0x10000000, 0);  // 256 Mi pixels a line
  in.bitsPerPixel = 24;
  in.continuous = true;
  in.yRes = 600;
  const JobSizes s = Sized(in);
  EXPECT_GT(s.pageBytes, kPageSizeLimit);
  EXPECT_EQ(s.n, kPageSizeLimit);
  EXPECT_EQ(s.w, kPageSizeLimit);
  EXPECT_EQ(s.k, kPageSizeLimit);
}

// A 24-bit pixel takes three bytes and the infrared plane adds one, so 1000 pixels make a line of
// 4000 bytes.
TEST(JobPageSizes, InfraredLineCarriesAPlaneAndTheApplicationPageItsPadding) {
  JobSizingInput in = Gray(1000, 10);
  in.imageType = 8;
  in.bitsPerPixel = 24;
  JobSizes s = Sized(in);
  EXPECT_EQ(s.pageBytes, 4 * 1000 * 10);
  EXPECT_EQ(s.lineUnit, 4000u);

  // 1-bit lines of 2479 pixels padded to 312 bytes: the whole page must fit.
  in = Gray(2479, 100);
  in.bitsPerPixel = 1;
  in.appBytesPerLine = 312;
  s = Sized(in);
  // 2479 bits are 309 whole bytes and 7 bits over, and the scanner's line is rounded down. The
  // application page uses the padded line instead: 31200 bytes, where 309 a line would give 30900
  // and cut the page short.
  EXPECT_EQ(s.lineBytes, 309u);
  EXPECT_EQ(s.appImageSize, 312u * 100);
}

// The read block is the largest whole number of line units within the transfer block: 65536 /
// 12288 gives five units, 61440 bytes, while the block stays at 65536. A single unit is never
// split, so one of 73728 bytes lifts both sizes.
TEST(JobBlockSizes, ReadBlockIsWholeUnitsAndRaisesTheBlock) {
  struct Case {
    uint32_t pixels;
    uint32_t block, readBlock;
  } cases[] = {
      {12 * 1024, 64 * 1024, 60 * 1024},  // five units fit the block
      {72 * 1024, 72 * 1024, 72 * 1024},  // a unit above the block raises it
      {64 * 1024, 64 * 1024, 64 * 1024},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pixels);
    const JobSizes s = Sized(Gray(c.pixels, 10));
    EXPECT_EQ(s.readBlockSize, c.readBlock);
    EXPECT_EQ(s.blockSize, c.block);
  }
}

// The changes add up on one input. An alignment of 3 makes units of three lines, and YCC doubles
// that to 6000 bytes. For JPEG from the device the lines no longer matter: the unit is
// compressedReadUnit, 16 bytes, which divides the transfer block exactly.
TEST(JobBlockSizes, UnitByImageKind) {
  JobSizingInput in = Gray(1000, 10);
  in.lineAlignment = 3;
  EXPECT_EQ(Sized(in).lineUnit, 3000u);
  in.imageType = 1;  // YCC: an even number of aligned lines
  EXPECT_EQ(Sized(in).lineUnit, 6000u);
  in.imageType = 3;
  in.deviceJpeg = true;
  EXPECT_EQ(Sized(in).lineUnit, 16u);
  EXPECT_EQ(Sized(in).readBlockSize, 0x10000u);
}

TEST(JobBlockSizes, DuplexInterleave) {
  // Mode 3: two interleave units per read with capability 48, else whole lines of both.
  JobSizingInput in = Gray(1000, 10);
  in.scanMethod = 4;
  in.duplexTransferMode = 3;
  in.demuxDuplex = true;
  in.duplexInterleaveBytes = 3000;
  in.hasCapability48 = true;
  JobSizes s = Sized(in);
  EXPECT_EQ(s.readBlockSize, 6000u);
  in.hasCapability48 = false;
  in.duplexInterleaveBytes = 1500;  // V = Lcm(3000, 1000) = 3000
  s = Sized(in);
  // Two interleaves of 1500 bytes already hold three whole lines of 1000, so the common unit is
  // 3000 bytes and 21 of them, 63000 bytes, fit the block.
  EXPECT_EQ(s.readBlockSize, 3000u * (0x10000 / 3000));

  // Modes 1 and 2: the unit covers both sides' interleave; the block holds two interleaves.
  in.duplexTransferMode = 1;
  // Twice 40000 bytes is a whole number of lines and more than the transfer block of 65536, so the
  // unit, the read block and the block all become 80000.
  in.duplexInterleaveBytes = 40000;
  s = Sized(in);
  EXPECT_EQ(s.lineUnit, 80000u);
  EXPECT_EQ(s.readBlockSize, 80000u);
  EXPECT_EQ(s.blockSize, 80000u);
}

TEST(JobBlockSizes, ZeroAndOverflowAreRefused) {
  struct Case {
    const char* what;
    // A plain function pointer is enough, as none of the changes captures anything.
    void (*change)(JobSizingInput&);
  } cases[] = {
      {"no pixels", [](JobSizingInput& in) { in.pixelNum = 0; }},
      {"no bits", [](JobSizingInput& in) { in.bitsPerPixel = 0; }},
      {"no lines", [](JobSizingInput& in) { in.lineNum = 0; }},
      {"continuous without resolution", [](JobSizingInput& in) { in.continuous = true; in.yRes = 0; }},
      {"alignment 0", [](JobSizingInput& in) { in.lineAlignment = 0; }},
      {"transfer block 0", [](JobSizingInput& in) { in.transferBlockSize = 0; }},
      {"line past 32 bits", [](JobSizingInput& in) { in.bitsPerPixel = 24; in.pixelNum = 0xFFFFFFFF; }},
      {"page past 63 bits", [](JobSizingInput& in) { in.pixelNum = 0xFFFFFFFF; in.lineNum = 0xFFFFFFFE; }},
      {"unit past 32 bits", [](JobSizingInput& in) { in.pixelNum = 0x40000000; in.lineAlignment = 8; }},
      {"mode 3 interleave 0",
       [](JobSizingInput& in) { in.scanMethod = 4; in.duplexTransferMode = 3; in.demuxDuplex = true; }},
      {"demux interleave 0", [](JobSizingInput& in) { in.demuxDuplex = true; }},
      {"demux unit past 32 bits",
       [](JobSizingInput& in) { in.demuxDuplex = true; in.pixelNum = 65521; in.duplexInterleaveBytes = 65519; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh valid input for each case means that its one change is what gets refused. The
    // products differ in where they overflow: 0xFFFFFFFF by 0xFFFFFFFE fits an unsigned 64-bit
    // number but not a signed one, and the last case has a common multiple of 4292870399, which
    // fits 32 bits until it is doubled for the two sides.
    JobSizingInput in = Gray(1000, 10);
    c.change(in);
    JobSizes s{};
    EXPECT_EQ(ComputePageAndBlockSizes(in, &s), QX_PARAMETER_CHECK_ERROR);
  }
}

// The read block is cut to whole application lines: 61440 holds 61 lines of 1000. The last
// argument asks for a multiple of 16 as well, and 61000 goes down to 60992, which is no longer
// whole lines. A line longer than the read block wins over it, so 5000 comes back for 4096.
TEST(JobBlockSizes, LoweredReadSize) {
  EXPECT_EQ(LoweredApReadSize(61440, 0, 1000, false), 61000u);
  EXPECT_EQ(LoweredApReadSize(61440, 0, 1000, true), 60992u);
  EXPECT_EQ(LoweredApReadSize(61440, 3, 1000, true), 61440u);  // compressed: the read block
  EXPECT_EQ(LoweredApReadSize(61440, 7, 1000, false), 61440u);
  EXPECT_EQ(LoweredApReadSize(4096, 0, 5000, false), 5000u);    // at least one line
}

// ---- The wiring table ----

uint32_t ThreadsByFlags(uint8_t f) {
  // Works out the threads from the flags alone, as a second opinion on the table's own masks. The
  // IO thread is in every wiring. Decoding to raw still needs the decoder but drops the encoder,
  // even when one of the other two JPEG flags is set.
  uint32_t t = JobThreadBit(kThreadIO);
  const bool decodeForStages = f & kFlagJpegDecodeForStages, reencode = f & kFlagJpegReencode,
             toRaw = f & kFlagJpegToRaw;
  if ((decodeForStages || reencode) && !toRaw) t |= JobThreadBit(kThreadJpegEncode);
  if (f & kFlagFrontChain) t |= JobThreadBit(kThreadImageProcess);
  if (decodeForStages || reencode || toRaw) t |= JobThreadBit(kThreadJpegDecode);
  if (f & kFlagIrScan) t |= JobThreadBit(kThreadDeIR);
  if (f & kFlagDemuxDuplex) t |= JobThreadBit(kThreadDeMux);
  return t;
}

uint32_t FilledSlots(const Wiring& w) {
  uint32_t slots = 0;
  for (uint32_t i = 0; i < w.pipeCount; ++i) {
    // A slot names one pipe, so two pipes claiming the same bit would mean that the later one
    // replaces the first in the slot array.
    EXPECT_EQ(slots & w.pipes[i].slots, 0u) << "a slot filled twice in wiring " << int(w.flags);
    slots |= w.pipes[i].slots;
  }
  return slots;
}

TEST(JobWiring, TwentyWiringsAndNothingElse) {
  const uint8_t expected[] = {0,  1,  4,  5,  6,  7,   12,  13,  14,  15,  16,
                              17, 33, 37, 64, 68, 128, 192, 132, 196, 161, 165};
  uint32_t count = 0;
  WiringTable(&count);
  // sizeof serves as the number of entries because each is one byte.
  EXPECT_EQ(count, sizeof expected);  // twenty rows of the table, 128/192 and 132/196 doubled
  for (uint8_t f : expected) EXPECT_NE(FindWiring(f), nullptr) << int(f);
  uint32_t wired = 0;
  // Trying all 256 flag values finds rows missing from the list above. The equal count also rules
  // out two rows with the same flags, since a lookup by flags would count them once.
  for (uint32_t f = 0; f < 256; ++f) wired += FindWiring(static_cast<uint8_t>(f)) != nullptr;
  EXPECT_EQ(wired, count);
  for (uint8_t f : {2, 3, 8, 20, 21, 32, 36, 96, 129, 255}) EXPECT_EQ(FindWiring(f), nullptr) << int(f);
}

// Checks the table without building anything: for each wiring, the slots its threads read and
// write must be filled, and the pipes must join one thread's output to the next one's input.
TEST(JobWiring, EveryThreadFindsItsPipes) {
  uint32_t count = 0;
  const Wiring* table = WiringTable(&count);
  auto bit = [](PipeSlot s) { return 1u << s; };
  for (uint32_t i = 0; i < count; ++i) {
    const Wiring& w = table[i];
    SCOPED_TRACE(int(w.flags));
    const uint32_t slots = FilledSlots(w);
    // Rear slots are required just where a rear side exists, whether it comes on its own or is
    // split out of an interleaved stream.
    const bool rear = (w.flags & (kFlagTwoSided | kFlagDemuxDuplex)) != 0;
    EXPECT_EQ(w.threads, ThreadsByFlags(w.flags));
    EXPECT_LE(w.pipeCount, kOwnedPipeCount);
    EXPECT_EQ(w.pipes[0].role, kRoleFrontIo);
    EXPECT_NE(slots & bit(kSlotReadFront), 0u);
    EXPECT_EQ((slots & bit(kSlotReadRear)) != 0, rear);
    // Passes over threads that the wiring does not start. The second list counts only with a rear
    // side; the duplex splitter names its rear slot in the first list because it cannot work
    // without one.
    auto needs = [&](JobThreadRole role, std::initializer_list<PipeSlot> front,
                     std::initializer_list<PipeSlot> back) {
      if ((w.threads & JobThreadBit(role)) == 0) return;
      for (PipeSlot s : front) EXPECT_NE(slots & bit(s), 0u) << "slot " << s;
      if (rear) {
        for (PipeSlot s : back) EXPECT_NE(slots & bit(s), 0u) << "slot " << s;
      }
    };
    needs(kThreadImageProcess, {kSlotIpInFront, kSlotIpOutFront}, {kSlotIpInRear, kSlotIpOutRear});
    needs(kThreadJpegDecode, {kSlotJpegDecodeInFront, kSlotJpegDecodeOutFront},
          {kSlotJpegDecodeInRear, kSlotJpegDecodeOutRear});
    needs(kThreadJpegEncode, {kSlotJpegEncodeInFront, kSlotJpegEncodeOutFront},
          {kSlotJpegEncodeInRear, kSlotJpegEncodeOutRear});
    needs(kThreadDeMux, {kSlotDeMuxFront, kSlotDeMuxRear}, {});
    needs(kThreadDeIR, {kSlotDeIrNormal, kSlotDeIrInfrared, kSlotDeIrUltraviolet}, {});
    // The JPEG decoder reads the IO pipes themselves.
    if (w.threads & JobThreadBit(kThreadJpegDecode)) {
      EXPECT_NE(w.pipes[0].slots & bit(kSlotJpegDecodeInFront), 0u);
    }
    // The encoder's output is what the reader reads; with stages its input is their output.
    if (w.threads & JobThreadBit(kThreadJpegEncode)) {
      for (uint32_t p = 0; p < w.pipeCount; ++p) {
        if (w.pipes[p].slots & bit(kSlotJpegEncodeOutFront)) {
          // A filled slot is not enough here: both bits must belong to the same pipe, or the
          // encoder would write where nobody reads and the reader would wait on another pipe.
          EXPECT_NE(w.pipes[p].slots & bit(kSlotReadFront), 0u);
        }
        if ((w.flags & kFlagFrontChain) && (w.pipes[p].slots & bit(kSlotIpOutFront))) {
          EXPECT_NE(w.pipes[p].slots & bit(kSlotJpegEncodeInFront), 0u);
        }
      }
    }
  }
}

TEST(JobWiring, RearReadSizesOfTheInterleavedWirings) {
  auto rearRead = [](uint8_t flags) {
    const Wiring* w = FindWiring(flags);
    for (uint32_t i = 0; i < w->pipeCount; ++i) {
      if (w->pipes[i].role == kRoleRearRead) return w->pipes[i];
    }
    ADD_FAILURE() << "no rear read pipe";
    // The failure is already recorded; the empty record lets the remaining checks run.
    return WiredPipe{};
  };
  EXPECT_EQ(rearRead(15).minimum, kSizeS12);
  EXPECT_EQ(rearRead(15).maximum, kSizeK);
  EXPECT_EQ(rearRead(14).maximum, kSizeS20);
  EXPECT_EQ(rearRead(6).minimum, kSizeW);
  EXPECT_EQ(FindWiring(4)->pipes[1].minimum, kSizeW);  // two buffers: the rear IO pipe
  EXPECT_EQ(FindWiring(5)->pipes[1].minimum, kSizeN);
}

// ---- Building a wiring ----

std::mutex g_orderLock;
// The workers add to this under g_orderLock. The tests read it after ReleaseJobPipeline has joined
// the workers, or where none was started.
std::vector<JobThreadRole> g_started;
std::atomic<int> g_outOfOrder{0};

// A stand-in worker: notes its start and whether every thread the wiring starts before it was
// already there, then waits on its input pipe until the job's tear-down closes it.
template <JobThreadRole role, PipeSlot input>
uint32_t FakeThread(void* argument) {
  auto* ctx = static_cast<DeviceContext*>(argument);
  const Wiring* wiring = FindWiring(ctx->job.JobPipelineFlags);
  // Role numbers are the start order, consumers before their producers, with IO last. A worker
  // therefore expects a valid handle for each lower role of its wiring; a missing one means it
  // could have produced data before its consumer existed.
  for (uint32_t r = 0; r < role; ++r) {
    if ((wiring->threads & (1u << r)) != 0 &&
        !HandleIsValid(&JobThreadSlot(ctx, static_cast<JobThreadRole>(r)).handle)) {
      ++g_outOfOrder;
    }
  }
  {
    std::lock_guard<std::mutex> lock(g_orderLock);
    g_started.push_back(role);
  }
  uint8_t byte = 0;
  // The IO role is left out because the front IO slot is its output, not its input. The others
  // block in Read, as nothing is ever written, and leave when the closing of the pipe makes Read
  // fail.
  if (role != kThreadIO && ctx->job.PipeSlots[input] != nullptr) {
    while (ctx->job.PipeSlots[input]->Read(1, &byte)) {
    }
  }
  return 0;
}

// Builds real pipes and buffers but puts FakeThread in place of the workers, so the tests see the
// order of starts and the tear-down without a scanner. Each test sets the flags through SetFlags,
// adjusts the sizing, and calls BuildJobPipeline; ReleaseJobPipeline undoes it and allows another
// build on the same context.
class JobPipelineBuild : public ::testing::Test {
 protected:
  void SetUp() override {
    g_started.clear();
    g_outOfOrder = 0;
    // The table is shared by the whole process, so TearDown has to restore it or later tests would
    // run these workers.
    JobThreadEntry* t = JobThreadTable();
    t[kThreadJpegEncode].proc = FakeThread<kThreadJpegEncode, kSlotJpegEncodeInFront>;
    t[kThreadImageProcess].proc = FakeThread<kThreadImageProcess, kSlotIpInFront>;
    t[kThreadJpegDecode].proc = FakeThread<kThreadJpegDecode, kSlotJpegDecodeInFront>;
    t[kThreadDeIR].proc = FakeThread<kThreadDeIR, kSlotIoFront>;
    t[kThreadDeMux].proc = FakeThread<kThreadDeMux, kSlotIoFront>;
    t[kThreadIO].proc = FakeThread<kThreadIO, kSlotIoFront>;
    ctx = std::make_unique<DeviceContext>();
    ASSERT_TRUE(InitDeviceContext(ctx.get()));
    in.sizing = Gray(200, 100);
    in.sizing.transferBlockSize = 4096;
  }
  void TearDown() override {
    // The release comes first because it joins the workers, which use the context until then.
    ReleaseJobPipeline(ctx.get());
    FreeDeviceContext(ctx.get());
    ResetJobThreadTable();
    FailAllocationsClear();
  }

  void SetFlags(uint8_t f) {
    // This address serves as a non-null pointer and nothing more; the workers here never follow
    // it.
    static StageChain* const kSomeChain = reinterpret_cast<StageChain*>(&g_orderLock);
    // Spreads the flag byte over the context fields from which the build puts it together again,
    // so a test can ask for a wiring by number.
    ctx->job.FrontChain = (f & kFlagFrontChain) ? kSomeChain : nullptr;
    ctx->flags.DemuxDuplex = (f & kFlagDemuxDuplex) != 0;
    ctx->flags.TwoSided = (f & kFlagTwoSided) != 0;
    ctx->flags.OnePassDuplex = (f & kFlagOnePassDuplex) != 0;
    ctx->flags.IrScan = (f & kFlagIrScan) != 0;
    ctx->flags.JpegDecodeForStages = (f & kFlagJpegDecodeForStages) != 0;
    ctx->flags.JpegReencode = (f & kFlagJpegReencode) != 0;
    ctx->flags.JpegToRaw = (f & kFlagJpegToRaw) != 0;
    in.sizing.demuxDuplex = ctx->flags.DemuxDuplex != 0;
    // An interleave of 0 is refused for a split duplex job, so such wirings get 200 bytes, one
    // line of the fixture's page.
    in.sizing.duplexInterleaveBytes = ctx->flags.DemuxDuplex ? 200 : 0;
  }

  uint32_t OwnedPipes() const {
    // Stops at the first empty slot, so it relies on the owned pipes being stored without gaps.
    uint32_t n = 0;
    while (n < kOwnedPipeCount && ctx->job.PipeSlots[kOwnedPipeFirst + n] != nullptr) ++n;
    return n;
  }

  qxtest::LogCapture log;
  std::unique_ptr<DeviceContext> ctx;
  JobBuildInput in{};
};

TEST_F(JobPipelineBuild, EachWiringMakesItsPipesAndStartsItsThreadsConsumersFirst) {
  qxtest::Watchdog dog(20s, "wiring builds");
  uint32_t count = 0;
  const Wiring* table = WiringTable(&count);
  for (uint32_t i = 0; i < count; ++i) {
    const Wiring& w = table[i];
    SCOPED_TRACE(int(w.flags));
    g_started.clear();
    SetFlags(w.flags);
    // Limits the later search to the lines of this build; without the mark, pipes of earlier
    // wirings would be counted too.
    log.Mark();
    ASSERT_TRUE(BuildJobPipeline(ctx.get(), in)) << ctx->status.LastError;
    EXPECT_EQ(ctx->job.JobPipelineFlags, w.flags);
    ASSERT_EQ(OwnedPipes(), w.pipeCount);
    JobSizes sizes{};
    ASSERT_EQ(ComputePageAndBlockSizes(in.sizing, &sizes), 0);
    // Repeats the sizing with cache mode and size 0, as the fixture's build input leaves them, so
    // the limits match those of the build.
    ComputePipeSizes(in.sizing, ComputeBatchLimits(ctx->flags.TwoSided, 0, 0), &sizes);
    // The pipes in the table's order with their sizes, as the log names them.
    std::vector<std::string> made;
    for (const std::string& line : log.Since()) {
      if (line.rfind("  Allocate ", 0) == 0 && line.find(" pipe ") != std::string::npos) {
        made.push_back(line);
      }
    }
    ASSERT_EQ(made.size(), w.pipeCount);
    for (uint32_t p = 0; p < w.pipeCount; ++p) {
      char expected[160];
      std::snprintf(expected, sizeof expected, PipeRoleLogFormat(w.pipes[p].role),
                    static_cast<long long>(PipeSize(sizes, w.pipes[p].minimum)),
                    static_cast<long long>(PipeSize(sizes, w.pipes[p].maximum)));
      EXPECT_EQ(made[p], expected);
      Pipe* pipe = ctx->job.PipeSlots[kOwnedPipeFirst + p];
      for (uint32_t s = 0; s < kWiringSlotCount; ++s) {
        if (w.pipes[p].slots & (1u << s)) {
          EXPECT_EQ(ctx->job.PipeSlots[s], pipe) << "slot " << s;
        }
      }
    }
    // Slots outside the wiring must be empty, which also shows that nothing of the previous
    // round's wiring is left over.
    for (uint32_t s = 0; s < kWiringSlotCount; ++s) {
      if ((FilledSlots(w) & (1u << s)) == 0) {
        EXPECT_EQ(ctx->job.PipeSlots[s], nullptr) << "slot " << s;
      }
    }
    EXPECT_EQ(ctx->job.JobBuffers[kBufInfrared] != nullptr, (w.buffers & kExtraInfrared) != 0);
    EXPECT_EQ(ctx->job.JobBuffers[kBufJpegDecode] != nullptr, (w.buffers & kExtraJpegDecode) != 0);
    EXPECT_EQ(ctx->job.JobBuffers[kBufJpegEncode] != nullptr, (w.buffers & kExtraJpegEncode) != 0);
    for (uint32_t r = 0; r < kJobThreadRoleCount; ++r) {
      const auto role = static_cast<JobThreadRole>(r);
      EXPECT_EQ(HandleIsValid(&JobThreadSlot(ctx.get(), role).handle),
                (w.threads & JobThreadBit(role)) != 0)
          << JobThreadTable()[r].name;
    }
    ReleaseJobPipeline(ctx.get());  // joins: every started thread has noted its start
    // One start for each thread bit of the wiring: a count that differs means a thread was missed
    // or started twice.
    EXPECT_EQ(g_started.size(), static_cast<size_t>(__builtin_popcount(w.threads)));
    EXPECT_EQ(g_outOfOrder.load(), 0) << "a thread started before a consumer of its wiring";
    EXPECT_EQ(OwnedPipes(), 0u);
    EXPECT_EQ(ctx->job.JobBuffers[kBufTransfer], nullptr);
    EXPECT_EQ(ctx->job.PipeSlots[kSlotReadFront], nullptr);
  }
}

TEST_F(JobPipelineBuild, BuffersAndTheirParts) {
  in.sizing = Gray(1000, 50);
  in.sizing.transferBlockSize = 4000;
  ctx->read.ApReadSize = 0;
  SetFlags(kFlagIrScan);
  ASSERT_TRUE(BuildJobPipeline(ctx.get(), in));
  uint8_t* transfer = ctx->job.JobBuffers[kBufTransfer];
  EXPECT_EQ(ctx->job.BlockSize, 4000u);
  EXPECT_EQ(ctx->job.JobBuffers[kBufFrontIoPart], transfer);
  // The transfer buffer is divided in units of the block: four blocks of 4000 for the front, four
  // for the rear, and the image part from the eighth on.
  EXPECT_EQ(ctx->job.JobBuffers[kBufRearIoPart], transfer + 16000);
  EXPECT_EQ(ctx->job.JobBuffers[kBufImagePart], transfer + 32000);
  EXPECT_EQ(ctx->job.JobBuffers[kBufInfraredPart1], ctx->job.JobBuffers[kBufInfrared] + 4000);
  EXPECT_EQ(ctx->job.JobBuffers[kBufInfraredPart2], ctx->job.JobBuffers[kBufInfrared] + 8000);
  EXPECT_EQ(ctx->job.BlockBufferCapacity, 50000u);  // the whole page with a read size of 0
  EXPECT_EQ(ctx->read.ApReadSizeAdjusted, 0);
  ReleaseJobPipeline(ctx.get());

  ctx->read.ApReadSize = 3000;
  SetFlags(0);
  ASSERT_TRUE(BuildJobPipeline(ctx.get(), in));
  // A read size smaller than the page sets the capacity directly, 3000 bytes instead of 50000.
  EXPECT_EQ(ctx->job.BlockBufferCapacity, 3000u);
  ReleaseJobPipeline(ctx.get());

  // A read size beyond the page takes no more than the page.
  ctx->read.ApReadSize = 0xFFFFFFFFu;
  ASSERT_TRUE(BuildJobPipeline(ctx.get(), in));
  EXPECT_EQ(ctx->job.BlockBufferCapacity, 50000u);
  // The cap applies to the buffer alone; the application's own figure stays as it was given.
  EXPECT_EQ(ctx->read.ApReadSize, 0xFFFFFFFFu);
}

TEST_F(JobPipelineBuild, BlockBufferThatCannotBeHadLowersTheReadSize) {
  in.sizing = Gray(1000, 50);
  in.sizing.appBytesPerLine = 1030;
  in.hasCapability65 = true;
  ctx->read.ApReadSize = 0;
  SetFlags(0);
  FailAllocationsAfter(1);  // the transfer buffer, then the first try of the block buffer
  ASSERT_TRUE(BuildJobPipeline(ctx.get(), in));
  EXPECT_EQ(ctx->job.ReadBlockSize, 65000u);
  // The padded line is 1030 bytes, so 65000 holds 63 lines, 64890 bytes, and capability 65 takes
  // that down to 64880. The adjusted mark tells this value from one the application chose.
  EXPECT_EQ(ctx->read.ApReadSize, 64880u);  // 63 lines, down to a multiple of 16
  EXPECT_EQ(ctx->read.ApReadSizeAdjusted, 1);
  EXPECT_EQ(ctx->job.BlockBufferCapacity, 64880u);
}

TEST_F(JobPipelineBuild, RefusalsBuildNothing) {
  SetFlags(kFlagIrScan | kFlagTwoSided);  // no wiring
  EXPECT_FALSE(BuildJobPipeline(ctx.get(), in));
  EXPECT_EQ(ctx->status.LastError, QX_PARAMETER_CHECK_ERROR);

  SetFlags(kFlagDemuxDuplex);
  JobThreadTable()[kThreadDeMux].proc = nullptr;  // not built yet
  // Cleared before each further refusal, or the error of the one before would satisfy the check.
  ctx->status.LastError = 0;
  EXPECT_FALSE(BuildJobPipeline(ctx.get(), in));
  EXPECT_EQ(ctx->status.LastError, QX_PARAMETER_CHECK_ERROR);

  SetFlags(0);
  in.sizing.pixelNum = 0;
  ctx->status.LastError = 0;
  EXPECT_FALSE(BuildJobPipeline(ctx.get(), in));
  EXPECT_EQ(ctx->status.LastError, QX_PARAMETER_CHECK_ERROR);

  // Starts again from valid sizes, so that the zero line length is the one thing wrong.
  in.sizing = Gray(100, 100);
  in.sizing.appBytesPerLine = 0;  // a whole-page read of nothing
  ctx->read.ApReadSize = 0;
  ctx->status.LastError = 0;
  EXPECT_FALSE(BuildJobPipeline(ctx.get(), in));
  EXPECT_EQ(ctx->status.LastError, QX_PARAMETER_CHECK_ERROR);

  EXPECT_EQ(OwnedPipes(), 0u);
  EXPECT_EQ(ctx->job.JobBuffers[kBufTransfer], nullptr);
  EXPECT_TRUE(g_started.empty());
}

TEST_F(JobPipelineBuild, ApplicationPageAboveTheLimitIsAMemoryFailure) {
  in.sizing = Gray(100, 100);
  in.sizing.appBytesPerLine = 2000000;
  in.sizing.appLineNum = 100000;  // 200 GB
  // Even with a small read size the page limit applies. The scan itself is a mere 100 x 100; the
  // application's page alone is too large, and this counts as a lack of memory, not as a wrong
  // parameter.
  ctx->read.ApReadSize = 4096;
  SetFlags(0);
  EXPECT_FALSE(BuildJobPipeline(ctx.get(), in));
  EXPECT_EQ(ctx->status.LastError, QX_ALLOCATE_MEMORY_FAILED);
  EXPECT_EQ(OwnedPipes(), 0u);
}

TEST_F(JobPipelineBuild, EveryAllocationFailureIsAMemoryFailureAndLeavesNothingBehind) {
  qxtest::Watchdog dog(20s, "allocation failures");
  SetFlags(kFlagFrontChain | kFlagTwoSided | kFlagJpegDecodeForStages);  // wiring 37
  ctx->read.ApReadSize = 1000;
  // Lets the first ok allocations succeed and fails the one after, moving the failure one step
  // further each round. The loop ends with the first build that succeeds, when the failure point
  // lies beyond the allocations the build makes.
  for (uint32_t ok = 0;; ++ok) {
    SCOPED_TRACE(ok);
    ctx->status.LastError = 0;
    g_started.clear();
    FailAllocationsAfter(ok);
    const bool built = BuildJobPipeline(ctx.get(), in);
    FailAllocationsClear();
    // Runs after failed builds too, so the release has to cope with a context where nothing was
    // built.
    ReleaseJobPipeline(ctx.get());
    if (built) break;
    EXPECT_EQ(ctx->status.LastError, QX_ALLOCATE_MEMORY_FAILED);
    EXPECT_TRUE(g_started.empty());  // no thread before every pipe and buffer exists
    // Keeps a build that never succeeds from looping for ever.
    ASSERT_LT(ok, 200u);
  }
}

TEST_F(JobPipelineBuild, PageCacheLimitAndContinuousReadState) {
  in.appCacheMode = 1;
  in.appCacheSize = 3;
  ctx->flags.ContinuousScan = 1;
  // The values set here are left from earlier reading. The build must carry the saved paper status
  // over into the new read state, but clear the cancel request and the rest of a half-read packet,
  // which would otherwise end or misplace the first read.
  ctx->page.SavedPaperStatus = 0x81;
  ctx->progress.Cancel = 1;
  ctx->read.PacketRemaining = 77;
  in.sizing.continuous = true;
  SetFlags(kFlagTwoSided | kFlagOnePassDuplex);
  ASSERT_TRUE(BuildJobPipeline(ctx.get(), in));
  // In page caching the cache size is a number of pages, so 3 becomes the pipe's page limit and
  // not a size in bytes.
  EXPECT_EQ(ctx->job.PipeSlots[kSlotIoFront]->MaximumPageCount(), 3u);
  EXPECT_EQ(ctx->read.ReadState, 3u);
  EXPECT_EQ(ctx->read.CurrentType, 2u);
  EXPECT_EQ(ctx->read.LastPaperStatus, 0x81);
  EXPECT_EQ(ctx->read.CurrentFrontPipe, ctx->job.PipeSlots[kSlotReadFront]);
  EXPECT_EQ(ctx->read.CurrentRearPipe, ctx->job.PipeSlots[kSlotReadRear]);
  EXPECT_EQ(ctx->read.PacketRemaining, 0u);
  EXPECT_EQ(ctx->progress.Cancel, 0);
}

}  // namespace
