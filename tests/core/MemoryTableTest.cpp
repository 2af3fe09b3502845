/*
 * Drives the memory table through its public calls and checks the counts and slot pointers those
 * calls leave behind. The fixture gives each test a fresh, empty table and destroys it afterwards,
 * so blocks still listed need no free of their own. Injected allocation failures act outside the
 * table, so they are cleared before the table is used again or torn down.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

#include "core/MemoryTable.h"
#include "platform/Alloc.h"
#include "support/Watchdog.h"

using namespace qx;
using namespace std::chrono_literals;

namespace {

class MemoryTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    table_ = MemTableCreate();
    ASSERT_NE(table_, nullptr);
  }
  void TearDown() override {
    FailAllocationsClear();
    MemTableDestroy(table_);  // frees what a test kept: the leak checker sees the rest
  }
  MemoryTable* table_ = nullptr;
};

}  // namespace

TEST_F(MemoryTableTest, GrowsByTenSlots) {
  EXPECT_EQ(table_->slotCount, 0u);
  EXPECT_EQ(table_->slots, nullptr);
  // The expected count rounds i up to a multiple of ten: 10 gives 10, 11 gives 20 and 21 gives 30.
  // Running to 21 therefore crosses the boundary twice after the first growth from nothing.
  for (uint32_t i = 1; i <= 21; ++i) {
    ASSERT_NE(MemTableAlloc(table_, 8), nullptr);
    EXPECT_EQ(table_->slotCount, (i + 9) / 10 * 10) << i;
    EXPECT_EQ(table_->usedCount, i);
  }
}

TEST_F(MemoryTableTest, FreedSlotIsReusedAndUnlistedPointersIgnored) {
  void* a = MemTableAlloc(table_, 4);
  void* b = MemTableAlloc(table_, 4);
  void* c = MemTableAlloc(table_, 4);
  MemTableFree(table_, b);
  EXPECT_EQ(table_->usedCount, 2u);
  void* d = MemTableAlloc(table_, 4);
  // The freed middle slot is filled again, and its neighbours keep their places.
  EXPECT_EQ(table_->slots[1].block, d);
  EXPECT_EQ(table_->slots[0].block, a);
  EXPECT_EQ(table_->slots[2].block, c);

  int local = 0;
  MemTableFree(table_, &local);
  MemTableFree(table_, nullptr);
  MemTableFree(nullptr, a);
  EXPECT_EQ(MemTableAlloc(nullptr, 4), nullptr);
  EXPECT_EQ(table_->usedCount, 3u);
  MemTableFree(table_, a);
  MemTableFree(table_, a);  // a second free of the same block finds nothing
  EXPECT_EQ(table_->usedCount, 2u);
}

TEST_F(MemoryTableTest, BlocksAreZeroedEvenWhenTheHeapReusesMemory) {
  for (int round = 0; round < 4; ++round) {
    auto* p = static_cast<unsigned char*>(MemTableAlloc(table_, 256));
    ASSERT_NE(p, nullptr);
    for (int i = 0; i < 256; ++i) ASSERT_EQ(p[i], 0) << "byte " << i << " round " << round;
    // Dirty the block before freeing it, so that memory handed out again in the next round would
    // show 0xAB if it were not cleared.
    std::memset(p, 0xAB, 256);
    MemTableFree(table_, p);
  }
}

TEST_F(MemoryTableTest, AllocationFailureLeavesTheTableAsItWas) {
  // Ten blocks fill the first ten slots exactly, so the next allocation has to grow the array.
  for (int i = 0; i < 10; ++i) ASSERT_NE(MemTableAlloc(table_, 16), nullptr);
  MemorySlot* slots = table_->slots;
  struct Case {
    uint32_t okFirst;  // 0: the grown array fails; 1: the array succeeds, the block fails
  } cases[] = {{0}, {1}};
  for (const Case& c : cases) {
    FailAllocationsAfter(c.okFirst, 1);
    EXPECT_EQ(MemTableAlloc(table_, 16), nullptr);
    FailAllocationsClear();
    EXPECT_EQ(table_->slotCount, 10u);
    EXPECT_EQ(table_->usedCount, 10u);
    // In the second case the larger array was already obtained, yet the old pointer must still be
    // in place: growth takes effect only once the block exists too.
    EXPECT_EQ(table_->slots, slots);
  }
  MemTableFree(table_, table_->slots[3].block);
  FailAllocationsAfter(0, 1);
  EXPECT_EQ(MemTableAlloc(table_, 16), nullptr);  // a free slot, but no block
  FailAllocationsClear();
  EXPECT_EQ(table_->usedCount, 9u);
  EXPECT_EQ(table_->slots[3].used, 0u);
  // The first of these takes free slot 3 and brings the count back to ten; the second finds the
  // table full and grows it.
  EXPECT_NE(MemTableAlloc(table_, 16), nullptr);
  EXPECT_NE(MemTableAlloc(table_, 16), nullptr);
  EXPECT_EQ(table_->slotCount, 20u);
}

TEST_F(MemoryTableTest, ConcurrentAllocAndFreeKeepTheCounts) {
  qxtest::Watchdog dog(30s, "memory table threads");
  constexpr int kThreads = 4, kRounds = 500, kKept = 7;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t] {
      std::vector<void*> kept;
      for (int r = 0; r < kRounds; ++r) {
        auto* p = static_cast<unsigned char*>(MemTableAlloc(table_, 32));
        if (p == nullptr) continue;
        p[0] = static_cast<unsigned char>(t);
        // 500 / 7 is 71 in whole numbers, so r = 0, 71, ... 497 gives eight chances to keep a
        // block. The size test stops at seven, which makes 28 blocks over the four threads.
        if (r % (kRounds / kKept) == 0 && kept.size() < kKept) {
          kept.push_back(p);
        } else {
          MemTableFree(table_, p);
        }
      }
    });
  }
  // The counts below are read straight from the table, so every thread must have finished first.
  for (auto& th : threads) th.join();
  EXPECT_EQ(table_->usedCount, static_cast<uint32_t>(kThreads * kKept));
  uint32_t listed = 0;
  for (uint32_t i = 0; i < table_->slotCount; ++i) listed += table_->slots[i].used;
  EXPECT_EQ(listed, table_->usedCount);
}
