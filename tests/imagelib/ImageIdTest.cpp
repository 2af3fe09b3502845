// Image ids 1..64 with their contexts, the own codec's entry points, chunks and buffers.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "JpegStreams.h"
#include "imagelib/Interface.h"
#include "imagelib/JPGJpegLib.h"
#include "platform/Alloc.h"
#include "platform/Clock.h"
#include "support/Watchdog.h"

namespace qx {
namespace {

// Fills, empties and misuses the table of image ids and checks that an id and its context come and
// go together. jpgAssignImageId takes an id through the caller's variable, jpgSetContextForId or a
// full parse attaches a context, and ZYJPGResetJpeg releases both and writes 0 back. The table
// belongs to the whole process, so the fixture empties it before and after each of its tests, and
// FreeIds counts the zero flags to show what a call took or gave back. The concurrency, chunk and
// buffer tests run without the fixture and restore shared state themselves.
class ImageIds : public ::testing::Test {
 protected:
  void SetUp() override { ResetAll(); }
  // Fault injection and the sleep divisor are process-wide too; putting them back here covers a
  // test that stops early at an ASSERT.
  void TearDown() override {
    ResetAll();
    FailAllocationsClear();
    SetSleepDivisor(1);
  }
  static void ResetAll() {
    // -1 stands for all ids. It has to sit in a variable because the reset writes 0 through the
    // pointer.
    int32_t all = -1;
    ZYJPGResetJpeg(&all);
  }
  static int FreeIds() {
    int free = 0;
    // Slot 0 is skipped, since ids start at 1.
    for (int i = 1; i <= kJpgMaxImageId; ++i) free += ImageIdInUse[i] == 0;
    return free;
  }
  // Gives a taken id a context holding an encoder's finished stream.
  static void GiveStream(int32_t id, const std::vector<uint8_t>& bytes) {
    JPGCodecContext* c = jpgNewContext();
    // The context takes this block over and it goes when the id is released, so callers keep no
    // pointer to it.
    c->stream = static_cast<uint8_t*>(AllocateMemory(static_cast<uint32_t>(bytes.size())));
    std::memcpy(c->stream, bytes.data(), bytes.size());
    c->streamSize = static_cast<uint32_t>(bytes.size());
    // A failing ASSERT leaves only this helper; the calling test would carry on without the
    // context.
    ASSERT_TRUE(jpgSetContextForId(id, c));
  }
};

TEST_F(ImageIds, SixtyFourIdsThenBusyAndResetAllFreesThem) {
  // The variables start at 0 because assigning first releases an id that the variable still holds.
  std::vector<int32_t> ids(kJpgMaxImageId, 0);
  for (int i = 0; i < kJpgMaxImageId; ++i) {
    ASSERT_EQ(jpgAssignImageId(&ids[i]), JPGMsg_Ok);
    EXPECT_EQ(ids[i], i + 1);
  }
  int32_t extra = 0;
  EXPECT_EQ(jpgAssignImageId(&extra), JPGMsg_Busy);
  EXPECT_EQ(extra, 0);
  // A released id is the one handed out next.
  ZYJPGResetJpeg(&ids[20]);
  EXPECT_EQ(ids[20], 0);
  EXPECT_EQ(jpgAssignImageId(&extra), JPGMsg_Ok);
  // ids[20] held 21, and with the table otherwise full that is the one free slot.
  EXPECT_EQ(extra, 21);
  int32_t all = -1;
  EXPECT_EQ(ZYJPGResetJpeg(&all), JPGMsg_Ok);
  EXPECT_EQ(all, 0);
  EXPECT_EQ(FreeIds(), kJpgMaxImageId);
}

TEST_F(ImageIds, ValuesOutsideTheRangeAreNoIds) {
  int32_t held = 0;
  ASSERT_EQ(jpgAssignImageId(&held), JPGMsg_Ok);
  // 0 and 65 lie just outside 1..64. -1 is left out because it would release everything.
  for (int32_t notAnId : {0, 65, 1000, -2, -64}) {
    int32_t v = notAnId;
    EXPECT_EQ(ZYJPGResetJpeg(&v), JPGMsg_Ok);
    EXPECT_EQ(v, 0);
    EXPECT_EQ(jpgContextForId(notAnId), nullptr);
    EXPECT_FALSE(jpgSetContextForId(notAnId, nullptr));
  }
  // 64 - 1 = 63 free: none of the five values released the held id.
  EXPECT_EQ(FreeIds(), kJpgMaxImageId - 1);
  // A -1 in the caller's variable of a new assignment releases nothing but that variable.
  int32_t garbage = -1;
  ASSERT_EQ(jpgAssignImageId(&garbage), JPGMsg_Ok);
  // 62 free. Had the -1 been taken as a reset of all ids, `held` would have gone too and 63 would
  // be free.
  EXPECT_EQ(FreeIds(), kJpgMaxImageId - 2);
  // A null pointer is harmless to a reset but an error for an assignment, which has nowhere to put
  // the id.
  EXPECT_EQ(ZYJPGResetJpeg(nullptr), JPGMsg_Ok);
  EXPECT_EQ(jpgAssignImageId(nullptr), JPGMsg_BadValue);
}

TEST_F(ImageIds, ContextsGoWithTheirIds) {
  int32_t id = 0;
  ASSERT_EQ(jpgAssignImageId(&id), JPGMsg_Ok);
  GiveStream(id, {1, 2, 3});
  // Assigning again releases the held id with its context (the leak check sees a loss).
  ASSERT_EQ(jpgAssignImageId(&id), JPGMsg_Ok);
  EXPECT_EQ(jpgContextForId(id), nullptr);
  // A context left in a slot whose flag was cleared behind its back is released on reuse.
  GiveStream(id, {4, 5});
  // Clearing the flag directly bypasses the reset, so the slot looks free while its context is
  // still attached.
  ImageIdInUse[id] = 0;
  int32_t next = 0;
  ASSERT_EQ(jpgAssignImageId(&next), JPGMsg_Ok);
  EXPECT_EQ(next, id);
  EXPECT_EQ(jpgContextForId(next), nullptr);
}

TEST_F(ImageIds, ReadJfifCopiesTheStreamAndAlwaysReleasesTheId) {
  const std::vector<uint8_t> stream = {0xFF, 0xD8, 7, 8, 0xFF, 0xD9};
  uint8_t out[16] = {};
  struct Case {
    const char* what;
    bool withStream;
    uint8_t* dest;
    uint32_t size;
    int32_t result;
  };
  // The stream has 6 bytes, so a size of 6 just fits and 5 is refused. A null destination gives
  // the same result as too little room, however large the size; a missing context gives a sequence
  // error instead.
  const Case cases[] = {
      {"room for it", true, out, 6, JPGMsg_Ok},
      {"one byte short", true, out, 5, JPGMsg_Memory},
      {"no destination", true, nullptr, 16, JPGMsg_Memory},
      {"no stream", false, out, 16, JPGMsg_Sequence},
  };
  for (const Case& c : cases) {
    int32_t id = 0;
    ASSERT_EQ(jpgAssignImageId(&id), JPGMsg_Ok);
    if (c.withStream) GiveStream(id, stream);
    std::memset(out, 0, sizeof out);
    EXPECT_EQ(ZYJPGReadJFIF(&id, c.dest, c.size), c.result) << c.what;
    // The id is gone after a failure as well, so a caller cannot repeat the read with a larger
    // buffer.
    EXPECT_EQ(id, 0) << c.what;
    EXPECT_EQ(FreeIds(), kJpgMaxImageId) << c.what;
    if (c.result == JPGMsg_Ok) {
      EXPECT_EQ(std::vector<uint8_t>(out, out + 6), stream);
    }
  }
  // Id 0 is a valid variable without an image, hence the sequence error; a null pointer is a bad
  // value.
  int32_t none = 0;
  EXPECT_EQ(ZYJPGReadJFIF(&none, out, 16), JPGMsg_Sequence);
  EXPECT_EQ(ZYJPGReadJFIF(nullptr, out, 16), JPGMsg_BadValue);
}

TEST_F(ImageIds, ParsedStreamGetsAnIdAndHeaderQueryTakesNone) {
  qxtest::JpegParams params;
  params.width = 33;
  params.height = 17;
  params.xDensity = params.yDensity = 150;
  const auto s = qxtest::MakeJpeg(params);
  const uint32_t size = static_cast<uint32_t>(s.size());
  int32_t bpp = 0, w = 0, h = 0, x = 0, y = 0;
  // Header only, no id pointer and no optional outputs.
  EXPECT_EQ(ZYJPGWriteJFIF(nullptr, s.data(), size, 1, &bpp, &w, &h, nullptr, nullptr, nullptr, nullptr, nullptr,
                           nullptr, nullptr),
            JPGMsg_Ok);
  EXPECT_EQ(w, 33);
  // The header query filled in the sizes without taking a slot.
  EXPECT_EQ(FreeIds(), kJpgMaxImageId);

  int32_t id = 0;
  ASSERT_EQ(jpgAssignImageId(&id), JPGMsg_Ok);  // an id held before is replaced
  ASSERT_EQ(ZYJPGWriteJFIF(&id, s.data(), size, 0, &bpp, &w, &h, &x, &y, nullptr, nullptr, nullptr, nullptr,
                           nullptr),
            JPGMsg_Ok);
  EXPECT_GE(id, 1);
  // Exactly one id is taken, so the one held before the parse was released and not left behind.
  EXPECT_EQ(FreeIds(), kJpgMaxImageId - 1);
  JPGCodecContext* c = jpgContextForId(id);
  ASSERT_NE(c, nullptr);
  // After a parse the current chunk is the first one, where decoding has to start.
  EXPECT_EQ(c->chunkCurrent, c->chunkHead);
  // Cleared so that the values below can only come from the query.
  bpp = w = h = x = y = 0;
  EXPECT_EQ(ZYJPGGetJFIFInfo(&id, &bpp, &w, &h, &x, &y), JPGMsg_Ok);
  EXPECT_EQ(bpp, 24);
  EXPECT_EQ(w, 33);
  EXPECT_EQ(h, 17);
  EXPECT_EQ(x, 150);
  EXPECT_EQ(y, 150);
  EXPECT_EQ(ZYJPGGetJFIFInfo(&id, &bpp, &w, &h, nullptr, nullptr), JPGMsg_Ok);

  // A failing full parse releases the id it was given.
  const uint8_t junk[] = {0xFF, 0xD8, 0x00, 0x00};
  // The junk opens with FF D8, but 00 00 follows where a marker has to begin with FF.
  EXPECT_EQ(ZYJPGWriteJFIF(&id, junk, sizeof junk, 0, &bpp, &w, &h, nullptr, nullptr, nullptr, nullptr, nullptr,
                           nullptr, nullptr),
            JPGMsg_DamagedHeader);
  EXPECT_EQ(id, 0);
  EXPECT_EQ(FreeIds(), kJpgMaxImageId);
}

TEST_F(ImageIds, EntryPointArgumentChecks) {
  const uint8_t b[] = {0xFF, 0xD8};
  int32_t bpp = 0, w = 0, h = 0, id = 0;
  // A full parse needs somewhere to store the id, so the null pointer accepted for a header query
  // is refused here.
  EXPECT_EQ(ZYJPGWriteJFIF(nullptr, b, 2, 0, &bpp, &w, &h, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                           nullptr),
            JPGMsg_BadValue);
  EXPECT_EQ(ZYJPGWriteJFIF(&id, nullptr, 2, 1, &bpp, &w, &h, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                           nullptr),
            JPGMsg_BadValue);
  EXPECT_EQ(ZYJPGWriteJFIF(&id, b, 0, 1, &bpp, &w, &h, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                           nullptr),
            JPGMsg_BadValue);
  EXPECT_EQ(ZYJPGWriteJFIF(&id, b, 2, 1, &bpp, nullptr, &h, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                           nullptr),
            JPGMsg_BadValue);
  // The information query: id 0 has no context yet (-6); a free id is a bad value.
  int32_t zero = 0, freeId = 5;
  EXPECT_EQ(ZYJPGGetJFIFInfo(&zero, &bpp, &w, &h, nullptr, nullptr), JPGMsg_Sequence);
  // 5 is within the range, but nothing has taken it in this empty table.
  EXPECT_EQ(ZYJPGGetJFIFInfo(&freeId, &bpp, &w, &h, nullptr, nullptr), JPGMsg_BadValue);
  EXPECT_EQ(ZYJPGGetJFIFInfo(nullptr, &bpp, &w, &h, nullptr, nullptr), JPGMsg_BadValue);
  ASSERT_EQ(jpgAssignImageId(&id), JPGMsg_Ok);
  EXPECT_EQ(ZYJPGGetJFIFInfo(&id, &bpp, nullptr, &h, nullptr, nullptr), JPGMsg_BadValue);
  EXPECT_EQ(ZYJPGGetJFIFInfo(&id, &bpp, &w, &h, nullptr, nullptr), JPGMsg_BadValue);  // no context
  EXPECT_NE(id, 0);  // the query leaves the id as it was
}

TEST_F(ImageIds, CodecEntryPointsWithoutAContextReportWrongSequence) {
  int32_t id = 0;
  uint32_t size = 7;
  uint8_t line[64] = {};
  EXPECT_EQ(ZYJPGJpegEncoder(nullptr, 0, 0, 80, 8, 8, 8, 300, 300), JPGMsg_BadValue);
  // `id` is still 0 here: a valid pointer to no image is a sequence error, while the null pointers
  // below are bad values.
  EXPECT_EQ(ZYJPGWriteStrip(&id, line, 0, 8, 8, &size), JPGMsg_Sequence);
  EXPECT_EQ(ZYJPGWriteImage(&id, line, 8, &size), JPGMsg_Sequence);
  EXPECT_EQ(ZYJPGJpegDecoderStrip(&id, line, 0, 8, 8), JPGMsg_Sequence);
  EXPECT_EQ(ZYJPGWriteStrip(nullptr, line, 0, 8, 8, &size), JPGMsg_BadValue);
  EXPECT_EQ(ZYJPGJpegDecoderStrip(nullptr, line, 0, 8, 8), JPGMsg_BadValue);
  EXPECT_EQ(FreeIds(), kJpgMaxImageId);
}

TEST(ImageIdConcurrency, ThreadsNeverShareAnId) {
  // There is no fixture here, so the test empties the table itself.
  int32_t all = -1;
  ZYJPGResetJpeg(&all);
  qxtest::Watchdog watchdog(std::chrono::seconds(60), "image id threads");
  // Indexed by id; 0 means that no thread holds it, which is why the workers are numbered from 1.
  std::atomic<int> owner[kJpgMaxImageId + 1] = {};
  std::atomic<int> clashes{0};
  auto worker = [&](int me) {
    for (int round = 0; round < 2000; ++round) {
      int32_t id = 0;
      if (jpgAssignImageId(&id) != JPGMsg_Ok) continue;
      // The exchange sets the new owner and returns the old one in a single step, so two threads
      // holding one id cannot both see 0.
      if (owner[id].exchange(me) != 0) clashes++;
      JPGCodecContext* c = jpgNewContext();
      if (!jpgSetContextForId(id, c)) clashes++;
      if (jpgContextForId(id) != c) clashes++;
      // The mark has to go before the id does. The other way round, another thread could take the
      // released id, find the old mark and count a false clash.
      owner[id].store(0);
      ZYJPGResetJpeg(&id);
    }
  };
  std::vector<std::thread> threads;
  for (int t = 1; t <= 4; ++t) threads.emplace_back(worker, t);
  for (auto& t : threads) t.join();
  EXPECT_EQ(clashes.load(), 0);
  for (int i = 1; i <= kJpgMaxImageId; ++i) EXPECT_EQ(ImageIdInUse[i], 0);
}

// ---- Chunks and buffers.
TEST(EcsChunks, CreateCountsAndRefusesANegativeCount) {
  int32_t count = 0;
  EcsChunk* head = jpgCreateECS(100, &count);
  ASSERT_NE(head, nullptr);
  EXPECT_EQ(count, 1);
  EXPECT_EQ(head->capacity, 100u);
  // Four bytes past the capacity of 100 are allocated and zeroed as well.
  for (uint32_t i = 0; i < 104; ++i) ASSERT_EQ(head->data[i], 0);
  head->next = jpgCreateECS(0, &count);
  ASSERT_NE(head->next, nullptr);
  EXPECT_EQ(count, 2);
  // Frees the whole list, including the chunk linked through `next`.
  jpgFreeECS(head);
  int32_t negative = -1;
  EXPECT_EQ(jpgCreateECS(10, &negative), nullptr);
  EXPECT_EQ(negative, -1);
  EXPECT_EQ(jpgCreateECS(10, nullptr), nullptr);
  jpgFreeECS(nullptr);
}

TEST(EcsChunks, ExhaustedMemoryGivesNoChunkAndKeepsTheCount) {
  // Shortens the waits between the allocation tries, so that running out of them takes little
  // time.
  SetSleepDivisor(100000);
  int32_t count = 3;
  FailAllocationsAfter(1, 1000);  // the node, then every try for its data
  EXPECT_EQ(jpgCreateECS(64, &count), nullptr);
  FailAllocationsClear();
  SetSleepDivisor(1);
  // The count goes up only for a finished chunk; here the node was allocated but its data was not.
  EXPECT_EQ(count, 3);
}

TEST(ByteBuffers, GrowthKeepsTheDataAndZeroesTheRest) {
  uint32_t capacity = 0;
  uint8_t* b = jpgGrowBuffer(nullptr, 0, &capacity, 16, 8);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(capacity, 16u);
  // 16 bytes of capacity and 4 spare ones behind them.
  for (int i = 0; i < 20; ++i) ASSERT_EQ(b[i], 0);
  for (int i = 0; i < 10; ++i) b[i] = static_cast<uint8_t>(i + 1);
  EXPECT_EQ(jpgGrowBuffer(b, 7, &capacity, 16, 8), b);  // 9 free > 8: unchanged
  b[8] = 0xAB;  // a byte in progress at the write position
  // With 8 of 16 bytes used, 8 are free, which is no longer more than 8, so the buffer grows to
  // 24. The old pointer is given up and only `g` is freed below.
  uint8_t* g = jpgGrowBuffer(b, 8, &capacity, 16, 8);
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(capacity, 24u);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(g[i], i + 1);
  // The byte at the write position survives although the used count of 8 does not include it.
  EXPECT_EQ(g[8], 0xAB);
  for (int i = 9; i < 28; ++i) EXPECT_EQ(g[i], 0) << i;
  FreeMemory(g);
}

TEST(ByteBuffers, AllocationRetryWaitsThenGivesUp) {
  SetSleepDivisor(100000);
  // Three tries fail and a later one succeeds, so the caller sees only a delay.
  FailAllocationsAfter(0, 3);
  void* late = jpgAllocateRetry(64);
  EXPECT_NE(late, nullptr);
  FreeMemory(late);
  // More failures than there are tries, so null comes back for a small and for a big block.
  FailAllocationsAfter(0, 100000);
  EXPECT_EQ(jpgAllocateRetry(64), nullptr);
  EXPECT_EQ(jpgAllocateRetry(kJpgRetryBigBlock), nullptr);
  FailAllocationsClear();
  SetSleepDivisor(1);
}

}  // namespace
}  // namespace qx
