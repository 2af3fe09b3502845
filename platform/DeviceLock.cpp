// The named cross-process device lock over flock.
//
// Each handle opens the lock file itself, so each has its own open file description and two
// handles in one process exclude each other like two processes. The held flag makes the lock
// non-recursive on one handle too: flock alone would let a second acquire on the same descriptor
// succeed at once.
#include "platform/DeviceLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <new>
#include <string>

#include "platform/Clock.h"
#include "platform/Files.h"

namespace qx {

struct DeviceLock {
  int fd = -1;
  std::string path;
  std::mutex mutex;
  std::condition_variable released;
  bool held = false;
};

namespace {

std::atomic<uint32_t> g_deadlineMs{10000};
constexpr uint32_t kPollMs = 10;
// Room for the letters and digits of a long device path; longer names are cut and given a
// hash of the whole name so that two devices still get two files.
constexpr size_t kMaxNameChars = 160;

std::string LockFileName(const char* name) {
  std::string letters;
  for (const char* p = name; *p != '\0'; ++p) {
    unsigned char c = static_cast<unsigned char>(*p);
    if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) letters += *p;
  }
  if (letters.size() > kMaxNameChars) {
    uint64_t hash = 1469598103934665603ull;  // FNV-1a over the whole name
    for (const char* p = name; *p != '\0'; ++p) {
      hash = (hash ^ static_cast<unsigned char>(*p)) * 1099511628211ull;
    }
    char tail[20];
    std::snprintf(tail, sizeof(tail), "%016llx", static_cast<unsigned long long>(hash));
    letters.resize(kMaxNameChars);
    letters += tail;
  }
  return letters;
}

std::string LockFolder() {
  if (::access("/run/lock", W_OK | X_OK) == 0) return "/run/lock/";
  return TempFolder();
}

// Opens an existing lock file, else creates it. A plain O_CREAT on another user's file in a
// sticky folder is refused by protected_regular, and a symbolic link is never followed.
int OpenLockFile(const std::string& path) {
  for (int attempt = 0; attempt < 4; ++attempt) {
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0 || errno != ENOENT) return fd;
    fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd >= 0) {
      fchmod(fd, 0644);  // readable by every user, so that each can open and lock it
      return fd;
    }
    if (errno != EEXIST) return -1;
  }
  return -1;
}

}  // namespace

DeviceLock* DeviceLockOpen(const char* name) {
  if (name == nullptr) return nullptr;
  std::string file = LockFileName(name);
  if (file.empty()) return nullptr;
  auto* lock = new (std::nothrow) DeviceLock;
  if (lock == nullptr) return nullptr;
  lock->path = LockFolder() + file + ".lock";
  lock->fd = OpenLockFile(lock->path);
  if (lock->fd < 0) {
    delete lock;
    return nullptr;
  }
  return lock;
}

bool DeviceLockAcquire(DeviceLock* lock) {
  if (lock == nullptr) return false;
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(g_deadlineMs.load());
  std::unique_lock<std::mutex> guard(lock->mutex);
  for (;;) {
    if (!lock->held && ::flock(lock->fd, LOCK_EX | LOCK_NB) == 0) {
      lock->held = true;
      return true;
    }
    auto now = Clock::now();
    if (now >= deadline) return false;
    // Another process's release is only seen by polling; a release through this handle wakes
    // the waiter at once.
    uint32_t divisor = SleepDivisor();
    auto poll = std::chrono::microseconds(kPollMs * 1000u / (divisor == 0 ? 1 : divisor) + 1);
    auto wake = std::min<Clock::time_point>(deadline, now + poll);
    lock->released.wait_until(guard, wake);
  }
}

void DeviceLockRelease(DeviceLock* lock) {
  if (lock == nullptr) return;
  {
    std::lock_guard<std::mutex> guard(lock->mutex);
    if (!lock->held) return;
    ::flock(lock->fd, LOCK_UN);
    lock->held = false;
  }
  lock->released.notify_one();
}

void DeviceLockClose(DeviceLock* lock) {
  if (lock == nullptr) return;
  DeviceLockRelease(lock);
  ::close(lock->fd);  // the lock file stays: another process may be waiting on it
  delete lock;
}

const char* DeviceLockPath(const DeviceLock* lock) { return lock == nullptr ? "" : lock->path.c_str(); }

void SetDeviceLockDeadline(uint32_t milliseconds) { g_deadlineMs.store(milliseconds); }
uint32_t DeviceLockDeadline() { return g_deadlineMs.load(); }

}  // namespace qx
