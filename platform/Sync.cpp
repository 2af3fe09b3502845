// Critical sections, recursive mutexes and auto-reset events.
#include "platform/Sync.h"

#include <pthread.h>

#include <new>

#include "platform/HandleObject.h"

namespace qx {

// Builds recursive locks and auto-reset events on POSIX threads and the C++ library. A critical
// section is a pthread mutex constructed inside the caller's own record, while events and mutexes
// are heap objects reached through a handle slot. Each such object guards its state with an inner
// mutex and wakes waiters through its condition variable. WaitEventUnderMutex joins the two kinds:
// it unlocks the mutex, waits for the event, then locks again.
static_assert(sizeof(pthread_mutex_t) <= sizeof(CritSec::storage), "critical section storage too small");

static pthread_mutex_t* Native(CritSec* cs) { return reinterpret_cast<pthread_mutex_t*>(cs->storage); }

bool CritSecInit(CritSec* cs) {
  if (cs == nullptr) return false;
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  bool ok = pthread_mutex_init(Native(cs), &attr) == 0;
  pthread_mutexattr_destroy(&attr);
  cs->initialised = ok;
  return ok;
}

// The flag drops before the destroy, so a second delete returns false and does not touch the
// storage.
bool CritSecDelete(CritSec* cs) {
  if (cs == nullptr || !cs->initialised) return false;
  cs->initialised = false;
  return pthread_mutex_destroy(Native(cs)) == 0;
}

// Enter and leave do not look at the initialised flag; the caller must have seen CritSecInit
// succeed.
void CritSecEnter(CritSec* cs) { pthread_mutex_lock(Native(cs)); }
void CritSecLeave(CritSec* cs) { pthread_mutex_unlock(Native(cs)); }

bool EventCreate(Handle* slot) {
  if (slot == nullptr) return false;
  *slot = new (std::nothrow) PlatformObject(ObjectKind::Event);
  return *slot != nullptr;
}

bool EventSet(Handle* slot) {
  if (slot == nullptr || *slot == nullptr || (*slot)->kind != ObjectKind::Event) return false;
  PlatformObject* object = *slot;
  {
    std::lock_guard<std::mutex> lock(object->mutex);
    // This is a latch, not a count: two sets before anyone waits still release one waiter.
    object->signalled = true;
  }
  object->cond.notify_one();
  return true;
}

bool MutexCreate(Handle* slot) {
  if (slot == nullptr) return false;
  *slot = new (std::nothrow) PlatformObject(ObjectKind::Mutex);
  return *slot != nullptr;
}

uint32_t MutexLock(Handle* slot) {
  if (slot == nullptr || *slot == nullptr || (*slot)->kind != ObjectKind::Mutex) return kWaitFailed;
  PlatformObject* object = *slot;
  std::unique_lock<std::mutex> lock(object->mutex);
  auto self = std::this_thread::get_id();
  // The owner must be let through here, since waiting for depth 0 would make it wait for itself.
  if (object->depth > 0 && object->owner == self) {
    ++object->depth;
    return kWaitObject0;
  }
  object->cond.wait(lock, [object] { return object->depth == 0; });
  object->owner = self;
  object->depth = 1;
  return kWaitObject0;
}

bool MutexUnlock(Handle* slot) {
  if (slot == nullptr || *slot == nullptr || (*slot)->kind != ObjectKind::Mutex) return false;
  PlatformObject* object = *slot;
  std::unique_lock<std::mutex> lock(object->mutex);
  if (object->depth == 0 || object->owner != std::this_thread::get_id()) return false;
  // After two locks depth is 2: the first unlock leaves 1 and wakes nobody, the second reaches 0
  // and frees the mutex.
  if (--object->depth == 0) {
    object->owner = std::thread::id();
    lock.unlock();
    object->cond.notify_one();
  }
  return true;
}

uint32_t WaitEventUnderMutex(Handle* eventSlot, Handle* mutexSlot) {
  // The mutex goes first whatever the event is: a failed wait always returns without it, so the
  // caller never has to guess whether it still holds it.
  MutexUnlock(mutexSlot);
  if (eventSlot == nullptr || *eventSlot == nullptr || (*eventSlot)->kind != ObjectKind::Event) {
    return kWaitFailed;
  }
  if (!WaitForHandle(eventSlot)) return kWaitFailed;
  // Other threads may have held the mutex during the wait, so the caller must check its shared
  // state again.
  return MutexLock(mutexSlot);
}

}  // namespace qx
