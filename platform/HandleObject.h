// The object behind a Handle: one shape for threads, events and mutexes (layer-internal).
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "platform/Thread.h"

namespace qx {

enum class ObjectKind { Thread, Event, Mutex };

struct PlatformObject {
  explicit PlatformObject(ObjectKind k) : kind(k) {}
  ObjectKind kind;
  std::atomic<int> refs{1};
  std::mutex mutex;
  std::condition_variable cond;
  bool signalled = false;  // thread ended / event set
  // Mutex state (recursive ownership).
  std::thread::id owner{};
  uint32_t depth = 0;
  uint32_t threadId = 0;
};

void ReleaseObject(PlatformObject* object);

}  // namespace qx
