// The first-come, first-served lock.
#include "platform/FairLock.h"

#include <algorithm>
#include <chrono>

namespace qx {

// Passes the lock on in arrival order by a queue of tickets under one mutex. Acquire succeeds at
// once only when the lock is free and nobody waits; otherwise it sleeps until its ticket is in
// front and the lock is free, or time runs out.
bool FairLock::Acquire(uint32_t milliseconds) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (!held_ && queue_.empty()) {
    held_ = true;
    return true;
  }
  const uint64_t ticket = nextTicket_++;
  queue_.push_back(ticket);
  auto myTurn = [&] { return !held_ && queue_.front() == ticket; };
  bool got;
  if (milliseconds == kNoLimit) {
    turn_.wait(lock, myTurn);
    got = true;
  } else {
    got = turn_.wait_for(lock, std::chrono::milliseconds(milliseconds), myTurn);
  }
  // After a timeout the ticket can be anywhere in the queue, hence the search.
  queue_.erase(std::find(queue_.begin(), queue_.end(), ticket));
  if (got) {
    held_ = true;
  } else if (!held_ && !queue_.empty()) {
    // This waiter may have been the one the last release was meant for.
    turn_.notify_all();
  }
  return got;
}

void FairLock::Release() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!held_) return;
    held_ = false;
    if (queue_.empty()) return;
  }
  // Everyone is woken because notify_one could pick a thread whose ticket is not in front.
  turn_.notify_all();
}

bool FairLock::IsHeld() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return held_;
}

uint32_t FairLock::Waiting() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<uint32_t>(queue_.size());
}

}  // namespace qx
