// Critical sections, unnamed mutexes and auto-reset events.
//
// As on the original platform, critical sections and mutexes are recursive: the owning thread
// may enter again and must leave as often. An auto-reset event latches one signal until one
// waiter takes it.
#pragma once
#include <cstdint>

#include "platform/Thread.h"

namespace qx {

// A recursive lock embedded in a record. Initialise before use, delete after.
struct CritSec {
  alignas(8) unsigned char storage[64];
  bool initialised = false;
};

bool CritSecInit(CritSec* cs);
bool CritSecDelete(CritSec* cs);
void CritSecEnter(CritSec* cs);
void CritSecLeave(CritSec* cs);

// Scoped entry, for code that may leave early.
class CritSecGuard {
 public:
  explicit CritSecGuard(CritSec* cs) : cs_(cs) { CritSecEnter(cs_); }
  ~CritSecGuard() { CritSecLeave(cs_); }
  CritSecGuard(const CritSecGuard&) = delete;
  CritSecGuard& operator=(const CritSecGuard&) = delete;

 private:
  CritSec* cs_;
};

// Unnamed auto-reset event, not signalled. True when created.
bool EventCreate(Handle* slot);
// Signals the event: wakes one waiter, or stays signalled until one comes. True on success.
bool EventSet(Handle* slot);

// Wait results of MutexLock and WaitEventUnderMutex.
enum WaitResult : uint32_t { kWaitObject0 = 0, kWaitTimeout = 258, kWaitFailed = 0xFFFFFFFFu };

// Unnamed recursive mutex, not owned. True when created.
bool MutexCreate(Handle* slot);
// Waits for the mutex without time limit.
uint32_t MutexLock(Handle* slot);
// Releases the mutex; true on success (false when the caller does not own it).
bool MutexUnlock(Handle* slot);

// Releases the mutex (which the caller holds once), waits for the event without time limit, then
// takes the mutex again without time limit. When the event wait fails, returns its result without
// taking the mutex.
uint32_t WaitEventUnderMutex(Handle* eventSlot, Handle* mutexSlot);

}  // namespace qx
