// The stage chain: build failures, runs through several stages, output buffers, memory failures
// and the stage-list dump.
#include "pipeline/StageChain.h"

#include <gtest/gtest.h>

#include <chrono>
#include <numeric>

#include "core/Log.h"
#include "pipeline/StageImplementations.h"
#include "platform/Alloc.h"
#include "platform/Clock.h"
#include "platform/Registry.h"
#include "support/ScopedEnv.h"
#include "support/ScratchFolder.h"
#include "support/Watchdog.h"

namespace {

using namespace qx;

// Ties construct and destroy to scope, so a test that leaves early through a failed ASSERT still
// releases whatever the stages had allocated.
struct Chain {
  StageChain c{};
  Chain() { StageChainConstruct(&c); }
  ~Chain() { StageChainDestroy(&c); }
};

// Source and destination length are both 100, so a stage built from this gives one output line per
// input line and only the width changes. The lengths must be non-zero or init would refuse them.
NearestScaleParams Scale(uint32_t srcWidth, uint32_t destWidth, uint32_t bits = 8) {
  NearestScaleParams p{};
  p.dwSrcWidth = srcWidth;
  p.dwDestWidth = destWidth;
  p.dwSrcLength = p.dwDestLength = 100;
  p.dwBitsPerPixel = bits;
  return p;
}

// Values wrap after 255, so byte 256 is 0 again.
std::vector<uint8_t> Ramp(size_t size) {
  std::vector<uint8_t> v(size);
  std::iota(v.begin(), v.end(), uint8_t{0});
  return v;
}

TEST(StageChain, EmptyListHandsTheInputBack) {
  Chain chain;
  // A null list is accepted only because the count is 0; the same null with a count of 1 is
  // refused.
  ASSERT_TRUE(StageChainInit(&chain.c, 0, nullptr));
  ASSERT_TRUE(StageChainReset(&chain.c));
  const uint8_t input[5] = {1, 2, 3, 4, 5};
  const uint8_t* out = nullptr;
  uint32_t size = 0;
  ASSERT_TRUE(StageChainRun(&chain.c, input, 5, &out, &size));
  // Compares pointers, not contents: with no stage nothing is copied, so the result lives only as
  // long as the caller's buffer.
  EXPECT_EQ(out, input);
  EXPECT_EQ(size, 5u);
}

TEST(StageChain, UnknownStageOrMissingParametersFailBeforeAnyInit) {
  const NearestScaleParams scale = Scale(4, 4);
  // The faulty entry comes second, behind a valid one. A build that checked each entry just before
  // initialising it would already have set up stage 0 by then.
  const StageEntry unknown[] = {{kStageNearestScale, &scale}, {99, &scale}};
  const StageEntry missing[] = {{kStageNearestScale, &scale}, {kStageModifyWidth, nullptr}};
  for (const StageEntry* list : {unknown, missing}) {
    Chain chain;
    EXPECT_FALSE(StageChainInit(&chain.c, 2, list));
    EXPECT_EQ(chain.c.status, -2005);
    EXPECT_EQ(chain.c.contexts[0].privateData, nullptr);  // the first stage was not initialised
    EXPECT_EQ(chain.c.contexts[0].parameters, nullptr);
  }
  Chain chain;
  EXPECT_FALSE(StageChainInit(&chain.c, 1, nullptr));
  EXPECT_EQ(chain.c.status, -2005);
}

TEST(StageChain, FailingInitStopsTheBuildAndTheChainNeverRuns) {
  const NearestScaleParams good = Scale(8, 4);
  // Source width 0 gets past the list check, since the id is known and the parameters are present.
  // Only the stage's own init refuses it, which is why stage 0 is already built by then.
  const NearestScaleParams bad = Scale(0, 4);
  const StageEntry list[] = {{kStageNearestScale, &good}, {kStageNearestScale, &bad}, {kStageNearestScale, &good}};
  Chain chain;
  EXPECT_FALSE(StageChainInit(&chain.c, 3, list));
  EXPECT_EQ(chain.c.status, -2005);
  EXPECT_NE(chain.c.contexts[0].privateData, nullptr);
  EXPECT_EQ(chain.c.contexts[1].status, -2005);
  // Status 0 with no private data shows that the third stage was never tried, although its
  // parameters are good.
  EXPECT_EQ(chain.c.contexts[2].privateData, nullptr);
  EXPECT_EQ(chain.c.contexts[2].status, 0);

  // The third stage has no column map: running the chain would read through a null pointer.
  const uint8_t input[8] = {};
  // Starts non-null, with a non-zero size, so the checks below prove that a refused run clears
  // both results.
  const uint8_t* out = input;
  uint32_t size = 8;
  EXPECT_FALSE(StageChainReset(&chain.c));
  EXPECT_FALSE(StageChainRun(&chain.c, input, 8, &out, &size));
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(size, 0u);
  // The destructor frees the first two stages' data; the sanitizer build checks for leaks.
}

TEST(StageChain, StagesRunInOrderOnEachOthersOutput) {
  // 2-pixel lines widened to 3 pixels with a grey pad, then split into planes.
  const ModifyWidthParams widen{6, 9, 0x80};
  // Three pixels are 9 bytes, exactly one widened line, so each group that is split into planes is
  // one line.
  const BackgroundColorUnpackParams unpack{3};
  const StageEntry list[] = {{kStageModifyWidth, &widen}, {kStageBackgroundColorUnpack, &unpack}};
  Chain chain;
  ASSERT_TRUE(StageChainInit(&chain.c, 2, list));
  ASSERT_TRUE(StageChainReset(&chain.c));
  const uint8_t input[12] = {1, 2, 3, 4, 5, 6, 11, 12, 13, 14, 15, 16};
  const uint8_t* out = nullptr;
  uint32_t size = 0;
  ASSERT_TRUE(StageChainRun(&chain.c, input, 12, &out, &size));
  // The first line reaches the second stage as pixels (1,2,3), (4,5,6) and (0x80,0x80,0x80), and
  // leaves as planes 1 4 0x80, 2 5 0x80 and 3 6 0x80.
  const std::vector<uint8_t> expected = {1, 4, 0x80, 2, 5, 0x80, 3, 6, 0x80, 11, 14, 0x80, 12, 15, 0x80, 13, 16, 0x80};
  EXPECT_EQ(std::vector<uint8_t>(out, out + size), expected);

  uint32_t firstSize = 0;
  const uint8_t* first = nullptr;
  // Each stage writes to a buffer of its own, so the first stage's result is still readable after
  // the second has run.
  ASSERT_TRUE(StageChainOutput(&chain.c, 0, &firstSize, &first));
  const std::vector<uint8_t> widened = {1, 2, 3, 4, 5, 6, 0x80, 0x80, 0x80, 11, 12, 13, 14, 15, 16, 0x80, 0x80, 0x80};
  EXPECT_EQ(std::vector<uint8_t>(first, first + firstSize), widened);
  // Index 2 is one past the last stage. The call fails and clears both results, which still held
  // stage 0's values.
  EXPECT_FALSE(StageChainOutput(&chain.c, 2, &firstSize, &first));
  EXPECT_EQ(firstSize, 0u);
  EXPECT_EQ(first, nullptr);
}

TEST(StageChain, ParametersAreCopiedAtBuild) {
  ModifyWidthParams widen{2, 3, 0xEE};
  const StageEntry list[] = {{kStageModifyWidth, &widen}};
  Chain chain;
  ASSERT_TRUE(StageChainInit(&chain.c, 1, list));
  // If the stage still read the caller's struct, the run would give one byte, or pad with 0x11,
  // instead of 5, 6, 0xEE.
  widen.bPaddingValue = 0x11;
  widen.dwDstBytesPerLine = 1;
  const uint8_t input[2] = {5, 6};
  const uint8_t* out = nullptr;
  uint32_t size = 0;
  ASSERT_TRUE(StageChainRun(&chain.c, input, 2, &out, &size));
  EXPECT_EQ(std::vector<uint8_t>(out, out + size), (std::vector<uint8_t>{5, 6, 0xEE}));
}

TEST(StageChain, OutputBufferIsReusedAndGrowsToTheNeedPlusSlack) {
  // Equal line widths make the output as large as the input, so the input size is the need.
  const ModifyWidthParams same{10, 10, 0};
  const StageEntry list[] = {{kStageModifyWidth, &same}};
  Chain chain;
  ASSERT_TRUE(StageChainInit(&chain.c, 1, list));
  const auto input = Ramp(400);
  const uint8_t* out = nullptr;
  uint32_t size = 0;
  ASSERT_TRUE(StageChainRun(&chain.c, input.data(), 200, &out, &size));
  // A reference, so the checks after later runs see the current state of the stage.
  const StageContext& context = chain.c.contexts[0];
  EXPECT_EQ(context.outputCapacity, 200u + 32);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(context.output) % 16, 0u);
  // The raw block is compared rather than the output pointer, which is moved up to a 16-byte
  // boundary inside it. Part of the 32 extra bytes makes room for that shift of at most 15.
  const void* allocation = context.outputAllocation;

  ASSERT_TRUE(StageChainRun(&chain.c, input.data(), 200, &out, &size));
  EXPECT_EQ(context.outputAllocation, allocation);
  ASSERT_TRUE(StageChainRun(&chain.c, input.data(), 100, &out, &size));
  EXPECT_EQ(context.outputAllocation, allocation);  // never shrinks
  EXPECT_EQ(context.outputCapacity, 200u + 32);

  // 400 bytes no longer fit in 232, so the buffer is replaced. The new capacity follows the new
  // need, 400 + 32, and is not a multiple of the old one.
  ASSERT_TRUE(StageChainRun(&chain.c, input.data(), 400, &out, &size));
  EXPECT_EQ(context.outputCapacity, 400u + 32);
  EXPECT_EQ(std::vector<uint8_t>(out, out + size), input);
}

TEST(StageChain, OutputStartsOnTheNextSixteenByteBoundary) {
  // The block itself is aligned, so the offset alone decides how many bytes are skipped.
  alignas(16) static uint8_t block[64];
  // Pairs of offset and expected skip. Offsets 0 and 16 are already on a boundary and stay put; 17
  // moves on 15 bytes to 32.
  const std::pair<size_t, size_t> cases[] = {{0, 0}, {1, 15}, {8, 8}, {15, 1}, {16, 0}, {17, 15}};
  for (const auto& [offset, skip] : cases) EXPECT_EQ(AlignStageOutput(block + offset), block + offset + skip) << offset;
}

// Every allocation of a build and a run fails in turn: the failure is -2006, the chain reports
// no output, and destroying it frees what was made (the sanitizer build checks for leaks).
TEST(StageChain, MemoryFailureAnywhereGivesMinus2006) {
  const NearestScaleParams scale = Scale(8, 4);
  const ModifyWidthParams widen{4, 6, 0};
  const StageEntry list[] = {{kStageNearestScale, &scale}, {kStageModifyWidth, &widen}, {kStageNearestScale, &scale}};
  const auto input = Ramp(64);
  bool sawSuccess = false;
  // The count of allocations let through rises by one each round until build and run both succeed.
  // The limit of 20 only keeps the loop finite.
  for (uint32_t ok = 0; ok < 20 && !sawSuccess; ++ok) {
    Chain chain;
    FailAllocationsAfter(ok, 1);
    const uint8_t* out = input.data();
    uint32_t size = 1;
    const bool built = StageChainInit(&chain.c, 3, list);
    // A failed build skips the reset and the run, so the two results keep their starting values.
    // That is why they are checked below only when the build succeeded.
    const bool ran = built && StageChainReset(&chain.c) && StageChainRun(&chain.c, input.data(), 64, &out, &size);
    // Cleared before the checks and before the chain is destroyed, so the forced failure does not
    // reach beyond the calls under test.
    FailAllocationsClear();
    if (ran) {
      sawSuccess = true;
      // In bytes: 64 shrink to 32, grow to 48 and shrink to 24.
      EXPECT_EQ(size, 24u);  // 8 lines of 4, widened to 6 bytes, read as 6 lines of 8 pixels
    } else {
      EXPECT_EQ(chain.c.status, -2006) << "allocation " << ok;
      if (built) {
        EXPECT_EQ(out, nullptr);
        EXPECT_EQ(size, 0u);
      }
    }
  }
  // Without this the test would also pass if all 20 rounds failed.
  EXPECT_TRUE(sawSuccess);
}

TEST(StageChain, FailedStageKeepsFailing) {
  const ModifyWidthParams same{4, 4, 0};
  const StageEntry list[] = {{kStageModifyWidth, &same}};
  Chain chain;
  ASSERT_TRUE(StageChainInit(&chain.c, 1, list));
  const auto input = Ramp(8);
  const uint8_t* out = nullptr;
  uint32_t size = 0;
  // Set after the build, so the first allocation to fail is the run's output buffer.
  FailAllocationsAfter(0, 1);
  EXPECT_FALSE(StageChainRun(&chain.c, input.data(), 8, &out, &size));
  FailAllocationsClear();
  EXPECT_EQ(chain.c.contexts[0].output, nullptr);
  EXPECT_EQ(chain.c.contexts[0].outputCapacity, 0u);
  // Memory is available again here, yet the run is still refused: the error stays in the chain and
  // is not retried.
  EXPECT_FALSE(StageChainRun(&chain.c, input.data(), 8, &out, &size));
  EXPECT_EQ(chain.c.status, -2006);
  EXPECT_FALSE(StageChainOutput(&chain.c, 0, &size, &out));
}

TEST(StageChain, DumpListsEveryStageWithItsParameters) {
  // The fraction is set to 3/4 although both lengths are 16, so the dump must print the stored
  // fraction rather than work one out from the lengths.
  NearestScaleParams scale{};
  scale.dwSrcWidth = 248;
  scale.dwSrcLength = 16;
  scale.dwDestWidth = 240;
  scale.dwDestLength = 16;
  scale.dwYRateFraction[0] = 3;
  scale.dwYRateFraction[1] = 4;
  scale.dwBitsPerPixel = 24;
  const BackgroundColorUnpackParams unpack{240};
  const ModifyWidthParams widen{744, 748, 255};
  // The last entry has an id the build would refuse. The dump still lists it, as "?", and prints
  // none of its parameters because their type is unknown.
  const StageEntry list[] = {{kStageNearestScale, &scale}, {kStageBackgroundColorUnpack, &unpack},
                             {kStageModifyWidth, &widen}, {7, &widen}};
  const std::vector<std::string> expected = {
      "ImageProcess Stage 0 : Nearest Scale",
      " -> dwSrcWidth : 248",
      " -> dwSrcLength : 16",
      " -> dwDestWidth : 240",
      " -> dwDestLength : 16",
      " -> dwYRateFraction : 3/4",
      " -> dwBitsPerPixel : 24",
      "ImageProcess Stage 1 : Background Color Unpack",
      " -> Pixel : 240",
      "ImageProcess Stage 2 : Modify Width",
      " -> dwSrcBytesPerLine : 744",
      " -> dwDstBytesPerLine : 748",
      " -> bPaddingValue : 255",
      "ImageProcess Stage 3 : ?",
  };
  EXPECT_EQ(FormatImageProcessStages(4, list), expected);
  EXPECT_TRUE(FormatImageProcessStages(2, nullptr).empty());
}

// The dump reaches the driver log at its own level and not above the configured one.
TEST(StageChain, DumpIsWrittenToTheLogAtItsLevel) {
  qxtest::Watchdog dog(std::chrono::seconds(30), "stage dump log");
  qxtest::ScratchFolder dir;
  // Checked before any process-wide setting is changed, so leaving here needs no restoring.
  ASSERT_FALSE(dir.Path().empty());
  qxtest::ScopedEnv tmp("TMPDIR", dir.Path());
  const char* key = "Software\\Fennory\\TWAIN";
  SetSleepDivisor(20);  // faster clock samples at the log start
  ResetLogForTest();
  RegUseMemory();
  RegClearMemory();
  // The values must be stored before LoadLogSettings reads them.
  RegSetString(Hive::LocalMachine, key, "SAVEPATH", dir.Path().c_str());
  RegSetDword(Hive::LocalMachine, key, "DEBUGLEVEL", 1);
  RegSetDword(Hive::LocalMachine, key, "BUFFERED_LOG", 0);
  LoadLogSettings();
  const ModifyWidthParams widen{744, 748, 0};
  const StageEntry list[] = {{kStageModifyWidth, &widen}};
  // The same list is dumped at level 1 and then at level 2, with the configured level at 1, so
  // only the first may appear.
  DumpImageProcessStages(1, 1, list);
  DumpImageProcessStages(2, 1, list);
  // The log is closed before the file is read back.
  CloseLog();
  const std::string text = qxtest::ReadWholeFile(dir.File("QXDrv.txt"));
  // Log, registry and sleep settings are shared by the whole process, so they are put back before
  // the checks.
  ResetLogForTest();
  RegClearMemory();
  RegUseFiles();
  SetSleepDivisor(1);
  size_t count = 0;
  for (size_t at = text.find("ImageProcess Stage 0 : Modify Width\r\n"); at != std::string::npos;
       at = text.find("ImageProcess Stage 0 : Modify Width\r\n", at + 1))
    ++count;
  // Two would mean that the level 2 dump got through, none that the level 1 dump was lost.
  EXPECT_EQ(count, 1u);
  EXPECT_NE(text.find(" -> bPaddingValue : 0\r\n"), std::string::npos);
}

}  // namespace
