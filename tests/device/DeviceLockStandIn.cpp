// In-process stand-in for the platform's device lock until its implementation is in the tree:
// same contract (named, one holder per name, each handle waits like another process would,
// waits end at the deadline). Remove once platform/DeviceLock.cpp exists.
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>

#include "platform/DeviceLock.h"

namespace qx {

struct DeviceLock {
  std::string name;
  bool held = false;
};

namespace {
std::mutex gMutex;
std::condition_variable gCond;
std::map<std::string, bool> gTaken;
uint32_t gDeadline = 10000;
}  // namespace

DeviceLock* DeviceLockOpen(const char* name) {
  std::string key;
  for (const char* p = name ? name : ""; *p; ++p) {
    if ((*p >= 'A' && *p <= 'Z') || (*p >= 'a' && *p <= 'z') || (*p >= '0' && *p <= '9')) key += *p;
  }
  return new DeviceLock{key};
}

bool DeviceLockAcquire(DeviceLock* lock) {
  std::unique_lock<std::mutex> guard(gMutex);
  bool ok = gCond.wait_for(guard, std::chrono::milliseconds(gDeadline),
                           [&] { return !gTaken[lock->name]; });
  if (!ok) return false;
  gTaken[lock->name] = true;
  lock->held = true;
  return true;
}

void DeviceLockRelease(DeviceLock* lock) {
  {
    std::lock_guard<std::mutex> guard(gMutex);
    if (!lock->held) return;
    lock->held = false;
    gTaken[lock->name] = false;
  }
  gCond.notify_all();
}

void DeviceLockClose(DeviceLock* lock) {
  if (!lock) return;
  DeviceLockRelease(lock);
  delete lock;
}

const char* DeviceLockPath(const DeviceLock* lock) { return lock->name.c_str(); }
void SetDeviceLockDeadline(uint32_t milliseconds) { gDeadline = milliseconds; }
uint32_t DeviceLockDeadline() { return gDeadline; }

}  // namespace qx
