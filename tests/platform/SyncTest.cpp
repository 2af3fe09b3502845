/*
 * Tests threads, events and mutexes behind handles, then the critical section and the byte swaps.
 * The central case is WaitEventUnderMutex, which gives up the mutex, waits for the event and takes
 * the mutex back before it returns; SetLater plays the other side on a second thread. A watchdog
 * covers both tests that wait on another thread.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "platform/ByteOrder.h"
#include "platform/Sync.h"
#include "platform/Thread.h"
#include "support/Watchdog.h"

using namespace qx;
using namespace std::chrono_literals;

namespace {

// Lives on the test's stack and is used by both threads, so the test must outwait the worker.
struct Shared {
  Handle event = nullptr;
  Handle mutex = nullptr;
  std::atomic<int> stage{0};
};

uint32_t SetLater(void* arg) {
  auto* s = static_cast<Shared*>(arg);
  MutexLock(&s->mutex);  // only possible once the waiter released it
  // Stored before the event is set, so the waiter finds 1 once it returns.
  s->stage = 1;
  EventSet(&s->event);
  // The waiter needs the mutex back, so it can return only after this unlock, not right at the
  // event.
  MutexUnlock(&s->mutex);
  EndWorkerThread();
  return 0;
}

}  // namespace

TEST(Sync, ThreadHandleCanBeWaitedTwice) {
  qxtest::Watchdog dog(10s);
  Handle thread = nullptr;
  uint32_t id = 0;
  std::atomic<int> ran{0};
  ASSERT_TRUE(CreateWorkerThread(
      &thread, [](void* a) -> uint32_t { static_cast<std::atomic<int>*>(a)->store(1); return 0; }, &ran, &id));
  EXPECT_NE(id, 0u);
  EXPECT_TRUE(WaitForHandle(&thread));
  // A finished thread stays signalled; unlike an auto-reset event, the first wait uses nothing up.
  EXPECT_TRUE(WaitForHandle(&thread));
  EXPECT_EQ(ran.load(), 1);
  EXPECT_TRUE(HandleClose(&thread));
  EXPECT_FALSE(HandleIsValid(&thread));
}

TEST(Sync, AutoResetEventLatchesOneSignal) {
  Handle e = nullptr;
  ASSERT_TRUE(EventCreate(&e));
  EXPECT_FALSE(WaitForHandleTimeout(&e, 10));
  EventSet(&e);
  EventSet(&e);
  EXPECT_TRUE(WaitForHandleTimeout(&e, 10));
  EXPECT_FALSE(WaitForHandleTimeout(&e, 10));  // two sets latch one signal
  HandleClose(&e);
}

TEST(Sync, MutexIsRecursiveAndOwned) {
  Handle m = nullptr;
  ASSERT_TRUE(MutexCreate(&m));
  EXPECT_EQ(MutexLock(&m), kWaitObject0);
  EXPECT_EQ(MutexLock(&m), kWaitObject0);
  EXPECT_TRUE(MutexUnlock(&m));
  EXPECT_TRUE(MutexUnlock(&m));
  EXPECT_FALSE(MutexUnlock(&m));  // not owned any more
  HandleClose(&m);
}

TEST(Sync, WaitEventUnderMutexReturnsHoldingTheMutex) {
  qxtest::Watchdog dog(10s);
  Shared s;
  HandleClear(&s.event);
  HandleClear(&s.mutex);
  ASSERT_TRUE(EventCreate(&s.event));
  ASSERT_TRUE(MutexCreate(&s.mutex));
  MutexLock(&s.mutex);
  Handle thread = nullptr;
  // The mutex is already held when the worker starts, so the event cannot be set before the wait
  // below has let go of it.
  ASSERT_TRUE(CreateWorkerThread(&thread, SetLater, &s, nullptr));
  EXPECT_EQ(WaitEventUnderMutex(&s.event, &s.mutex), kWaitObject0);
  EXPECT_EQ(s.stage.load(), 1);
  EXPECT_TRUE(MutexUnlock(&s.mutex));  // we own it again
  // The worker may still be unlocking; the handles and s have to outlive it.
  WaitForHandle(&thread);
  HandleClose(&thread);
  HandleClose(&s.event);
  HandleClose(&s.mutex);
}

TEST(Sync, FailedWaitEventUnderMutexReturnsWithoutTheMutex) {
  Handle m = nullptr;
  ASSERT_TRUE(MutexCreate(&m));
  // A valid handle of the wrong kind, as opposed to the empty one the loop makes for its nullptr
  // entry.
  Handle mutexAsEvent = m;
  for (Handle* badEvent : {static_cast<Handle*>(nullptr), &mutexAsEvent}) {
    Handle none = nullptr;
    Handle* event = badEvent != nullptr ? badEvent : &none;
    MutexLock(&m);
    EXPECT_EQ(WaitEventUnderMutex(event, &m), kWaitFailed);
    EXPECT_FALSE(MutexUnlock(&m));  // released before the wait, not taken again
  }
  HandleClose(&m);
}

TEST(Sync, CriticalSectionIsRecursive) {
  CritSec cs;
  ASSERT_TRUE(CritSecInit(&cs));
  CritSecEnter(&cs);
  CritSecEnter(&cs);
  CritSecLeave(&cs);
  CritSecLeave(&cs);
  EXPECT_TRUE(CritSecDelete(&cs));
}

TEST(ByteOrder, Swaps) {
  EXPECT_EQ(Swap16(0x1234), 0x3412);
  EXPECT_EQ(Swap32(0x12345678u), 0x78563412u);
  EXPECT_EQ(Swap64(0x0102030405060708ull), 0x0807060504030201ull);
  unsigned char b[4] = {1, 2, 3, 4};
  EXPECT_EQ(Swap16InPlace(b), 0x0102);  // little-endian host: bytes 02 01 read back as 0x0102
  EXPECT_EQ(b[0], 2);
  // Only the first two bytes were swapped so far, so this starts from 02 01 03 04 and leaves 04 03
  // 01 02.
  Swap32InPlace(b);
  EXPECT_EQ(GetBE32(b), 0x04030102u);
}
