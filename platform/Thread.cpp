// Threads, handle slots and sleep over POSIX threads.
#include "platform/Thread.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <new>

#include "platform/Clock.h"
#include "platform/HandleObject.h"

namespace qx {

namespace {

// Runs worker threads and gives waitable handles to them. A thread object has two references, one
// for the slot and one for the running thread, and whichever is released last deletes it. The
// creator passes this record to ThreadMain, which takes it over, publishes the thread id, runs the
// procedure and then sets the signalled flag. The wait functions sleep on that same flag, which
// events share.
struct ThreadStart {
  ThreadProc proc;
  void* argument;
  PlatformObject* object;
};

void* ThreadMain(void* raw) {
  ThreadStart start = *static_cast<ThreadStart*>(raw);
  // The record is copied and freed first, so nothing leaks however long the procedure runs.
  delete static_cast<ThreadStart*>(raw);
  {
    std::lock_guard<std::mutex> lock(start.object->mutex);
    start.object->threadId = CurrentThreadId();
  }
  start.object->cond.notify_all();
  start.proc(start.argument);
  {
    std::lock_guard<std::mutex> lock(start.object->mutex);
    start.object->signalled = true;
  }
  // Wakes every waiter, because a finished thread satisfies them all. The thread's own reference
  // keeps the object alive until the release below.
  start.object->cond.notify_all();
  ReleaseObject(start.object);
  return nullptr;
}

}  // namespace

void ReleaseObject(PlatformObject* object) {
  if (object->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete object;
}

bool CreateWorkerThread(Handle* slot, ThreadProc proc, void* argument, uint32_t* threadId) {
  if (slot == nullptr || proc == nullptr) return false;
  auto* object = new (std::nothrow) PlatformObject(ObjectKind::Thread);
  if (object == nullptr) return false;
  object->refs.store(2);  // the slot's and the running thread's
  auto* start = new (std::nothrow) ThreadStart{proc, argument, object};
  if (start == nullptr) {
    delete object;
    return false;
  }
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // The thread is never joined; its end is learned from the signalled flag instead.
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, ThreadMain, start);
  pthread_attr_destroy(&attr);
  // No thread was started, so both references are unused and the object is deleted directly.
  if (rc != 0) {
    delete start;
    delete object;
    *slot = nullptr;
    return false;
  }
  // The new thread publishes its system id first; callers log and register it at once.
  {
    std::unique_lock<std::mutex> lock(object->mutex);
    // Id 0 means not yet published. The predicate also covers a thread that published its id
    // before this wait began.
    object->cond.wait(lock, [object] { return object->threadId != 0; });
  }
  *slot = object;
  if (threadId != nullptr) *threadId = object->threadId;
  return true;
}

static bool WaitObject(PlatformObject* object, const std::chrono::milliseconds* limit) {
  std::unique_lock<std::mutex> lock(object->mutex);
  auto ready = [object] { return object->signalled; };
  if (limit == nullptr) {
    object->cond.wait(lock, ready);
  } else if (!object->cond.wait_for(lock, *limit, ready)) {
    return false;
  }
  // Cleared under the lock, so one signal releases one waiter. A thread's flag stays set, so later
  // waits return at once.
  if (object->kind == ObjectKind::Event) object->signalled = false;  // auto-reset
  return true;
}

bool WaitForHandle(Handle* slot) {
  if (slot == nullptr || *slot == nullptr) return false;
  // Locking and unlocking a mutex never set the signalled flag, so a wait on one would not end.
  if ((*slot)->kind == ObjectKind::Mutex) return false;
  return WaitObject(*slot, nullptr);
}

bool WaitForHandleTimeout(Handle* slot, uint32_t milliseconds) {
  if (slot == nullptr || *slot == nullptr) return false;
  if ((*slot)->kind == ObjectKind::Mutex) return false;
  std::chrono::milliseconds limit(milliseconds);
  return WaitObject(*slot, &limit);
}

void EndWorkerThread() {}

uint32_t CurrentThreadId() { return static_cast<uint32_t>(syscall(SYS_gettid)); }

uint32_t CurrentProcessId() { return static_cast<uint32_t>(getpid()); }

bool HandleIsValid(const Handle* slot) { return slot != nullptr && *slot != nullptr; }

// The reference count is left alone, so the reference this slot held must be released through
// another copy of the handle.
void HandleClear(Handle* slot) {
  if (slot != nullptr) *slot = nullptr;
}

bool HandleClose(Handle* slot) {
  if (slot == nullptr || *slot == nullptr) return false;
  ReleaseObject(*slot);
  *slot = nullptr;
  return true;
}

void SleepMs(uint32_t milliseconds) {
  uint32_t divisor = SleepDivisor();
  uint64_t micros = static_cast<uint64_t>(milliseconds) * 1000u / (divisor == 0 ? 1 : divisor);
  // A nonzero sleep stays nonzero: 5 ms with divisor 10000 gives 5000 / 10000 = 0, raised to 1
  // microsecond.
  if (milliseconds != 0 && micros == 0) micros = 1;
  timespec ts{static_cast<time_t>(micros / 1000000u), static_cast<long>((micros % 1000000u) * 1000u)};
  // nanosleep writes the remaining time back into ts, so a sleep interrupted by a signal resumes
  // and does not start over.
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

}  // namespace qx
