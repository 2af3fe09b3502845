// A first-come, first-served lock between the threads of one process.
//
// Waiters pass in the order they came, so a thread that takes and gives back the lock in a
// tight loop cannot starve the others: it joins the back of the queue each time. The lock is
// not owned by a thread: what one thread took another may give back (a scan job takes the
// device at its start, and its end may run on another thread).
#pragma once
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>

namespace qx {

class FairLock {
 public:
  FairLock() = default;
  FairLock(const FairLock&) = delete;
  FairLock& operator=(const FairLock&) = delete;

  // Waits for the caller's turn, at most `milliseconds` (kNoLimit: without limit). True when
  // taken. A waiter that gives up leaves the queue; the ones behind it move up.
  static constexpr uint32_t kNoLimit = UINT32_MAX;
  bool Acquire(uint32_t milliseconds = kNoLimit);
  // Gives the lock to the first waiter. Releasing a lock that is not held does nothing.
  void Release();
  bool IsHeld() const;
  // Threads waiting for their turn (for tests).
  uint32_t Waiting() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable turn_;
  std::deque<uint64_t> queue_;  // tickets of the waiters, first come first
  uint64_t nextTicket_ = 0;
  bool held_ = false;
};

}  // namespace qx
