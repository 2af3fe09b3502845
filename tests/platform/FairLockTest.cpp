// The first-come, first-served lock between threads.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/FairLock.h"
#include "support/Watchdog.h"

using namespace qx;
using namespace std::chrono_literals;

namespace {

void WaitForQueue(const FairLock& lock, uint32_t waiting) {
  while (lock.Waiting() != waiting) std::this_thread::sleep_for(100us);
}

TEST(FairLock, WaitersPassInTheOrderTheyCame) {
  qxtest::Watchdog dog(20s, "fair lock order");
  FairLock lock;
  ASSERT_TRUE(lock.Acquire());
  std::mutex orderMutex;
  std::vector<int> order;
  std::vector<std::thread> threads;
  for (int i = 0; i < 6; ++i) {
    threads.emplace_back([&, i] {
      ASSERT_TRUE(lock.Acquire());
      {
        std::lock_guard<std::mutex> guard(orderMutex);
        order.push_back(i);
      }
      lock.Release();
    });
    WaitForQueue(lock, static_cast<uint32_t>(i + 1));
  }
  lock.Release();
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5}));
  EXPECT_FALSE(lock.IsHeld());
}

// A waiter that gives up leaves the queue: the one behind it is not held up by a ticket that
// will never be served, and the holder keeps the lock.
TEST(FairLock, AWaiterThatGivesUpLeavesTheQueue) {
  qxtest::Watchdog dog(20s, "fair lock give up");
  FairLock lock;
  ASSERT_TRUE(lock.Acquire());
  std::atomic<bool> gaveUp{false};
  std::thread impatient([&] { gaveUp = !lock.Acquire(30); });
  WaitForQueue(lock, 1);
  std::atomic<bool> patientGot{false};
  std::thread patient([&] {
    patientGot = lock.Acquire();
    lock.Release();
  });
  impatient.join();
  EXPECT_TRUE(gaveUp.load());
  EXPECT_TRUE(lock.IsHeld());
  WaitForQueue(lock, 1);
  lock.Release();
  patient.join();
  EXPECT_TRUE(patientGot.load());
  // Released by another thread than the one that took it: the lock is not a thread's.
  std::thread taker([&] { ASSERT_TRUE(lock.Acquire(0)); });
  taker.join();
  EXPECT_TRUE(lock.IsHeld());
  lock.Release();
  lock.Release();  // not held: nothing happens
  EXPECT_FALSE(lock.IsHeld());
}

// Two threads that take and give back the lock in a tight loop do not starve a third.
TEST(FairLock, TightLoopsDoNotStarveAnotherThread) {
  qxtest::Watchdog dog(60s, "fair lock loops");
  FairLock lock;
  std::atomic<bool> stop{false};
  auto spin = [&] {
    while (!stop.load()) {
      if (lock.Acquire(1000)) lock.Release();
    }
  };
  std::thread a(spin), b(spin);
  int failures = 0;
  for (int i = 0; i < 2000; ++i) {
    if (!lock.Acquire(200)) {
      ++failures;
      continue;
    }
    lock.Release();
  }
  stop = true;
  a.join();
  b.join();
  EXPECT_EQ(failures, 0);
}

}  // namespace
