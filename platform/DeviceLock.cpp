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
#include <map>
#include <mutex>
#include <new>
#include <string>

#include "platform/Clock.h"
#include "platform/Files.h"

namespace qx {

struct DeviceLock {
  int fd = -1;
  std::string path;
  DeviceLockScope scope = DeviceLockScope::System;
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
// The folder the installed tmpfiles rule makes, and the one root makes where it is missing.
constexpr const char* kInstalledFolder = "/run/qxdrv";
constexpr const char* kRunLockFolder = "/run/lock/qxdrv";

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

// A folder lock files may go in: a folder (not a link to one) of root or of the effective user,
// that this process can write to. A shared folder must not be writable by every user, a private
// one by nobody but its owner. Group members of a group-writable folder share its files.
bool UsableLockFolder(const std::string& folder, bool shared, long* group, std::string* why) {
  struct stat st;
  if (::lstat(folder.c_str(), &st) != 0) {
    *why = folder + " is missing";
    return false;
  }
  const mode_t openToOthers = shared ? S_IWOTH : (S_IWGRP | S_IWOTH);
  if (!S_ISDIR(st.st_mode)) {
    *why = folder + " is not a folder";
  } else if (st.st_uid != 0 && st.st_uid != ::geteuid()) {
    *why = folder + " belongs to another user";
  } else if ((st.st_mode & openToOthers) != 0) {
    *why = folder + " is writable by other users";
  } else if (::access(folder.c_str(), W_OK | X_OK) != 0) {
    *why = folder + " is not writable here";
  } else {
    *group = (st.st_mode & S_IWGRP) != 0 ? static_cast<long>(st.st_gid) : -1;
    return true;
  }
  return false;
}

struct LockFolderChoice {
  std::string folder;  // with a trailing "/"; empty when none is usable
  long group = -1;     // the group whose members share the folder's files, or -1
};

std::mutex g_folderMutex;
std::string g_testFolder;

LockFolderChoice ChooseLockFolder(std::string* why) {
  std::string testFolder;
  {
    std::lock_guard<std::mutex> lock(g_folderMutex);
    testFolder = g_testFolder;
  }
  LockFolderChoice choice;
  std::string reasons;
  auto tryFolder = [&](const std::string& folder, bool shared) {
    std::string reason;
    if (UsableLockFolder(folder, shared, &choice.group, &reason)) {
      choice.folder = folder + "/";
      return true;
    }
    reasons += (reasons.empty() ? "" : "; ") + reason;
    return false;
  };
  if (!testFolder.empty()) {
    if (tryFolder(testFolder, true)) return choice;
  } else {
    if (tryFolder(kInstalledFolder, true)) return choice;
    // Root may make the shared folder where nothing installed one; others may only use it.
    if (::geteuid() == 0) ::mkdir(kRunLockFolder, 0755);
    if (tryFolder(kRunLockFolder, true)) return choice;
    // The user's own folder: no other user can plant a file in it or hold its locks.
    const std::string own = "qxdrv-" + std::to_string(::geteuid());
    for (const std::string& parent : {std::string("/run/lock/"), TempFolder()}) {
      ::mkdir((parent + own).c_str(), 0700);
      if (tryFolder(parent + own, false)) return choice;
    }
  }
  if (why != nullptr) *why = "no usable lock folder: " + reasons;
  return {};
}

// Handles open in this process per lock file: a Process lock's file goes with the last one.
// Opening and closing hold the mutex, so no handle opens a file that is being removed.
std::mutex g_openMutex;
std::map<std::string, unsigned> g_openHandles;

}  // namespace

DeviceLock* DeviceLockOpen(const char* name, DeviceLockScope scope, std::string* why) {
  std::string reason;
  if (why == nullptr) why = &reason;
  if (name == nullptr) {
    *why = "no lock name";
    return nullptr;
  }
  std::string file = LockFileName(name);
  if (file.empty()) {
    *why = "the lock name has no letters or digits";
    return nullptr;
  }
  LockFolderChoice choice = ChooseLockFolder(why);
  if (choice.folder.empty()) return nullptr;
  auto* lock = new (std::nothrow) DeviceLock;
  if (lock == nullptr) {
    *why = "out of memory";
    return nullptr;
  }
  lock->path = choice.folder + file + ".lock";
  lock->scope = scope;
  // Members of a shared folder's group open each other's lock files; nobody else can reach them.
  const CheckedOpenRules rules = {.access = O_RDONLY,
                                  .createMode = static_cast<mode_t>(choice.group >= 0 ? 0660 : 0600),
                                  .acceptGroup = choice.group,
                                  .acceptRoot = true};
  std::lock_guard<std::mutex> guard(g_openMutex);
  lock->fd = OpenCheckedFile(lock->path.c_str(), rules, nullptr, why);
  if (lock->fd < 0) {
    *why = lock->path + " " + *why;
    delete lock;
    return nullptr;
  }
  ++g_openHandles[lock->path];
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
  {
    std::lock_guard<std::mutex> guard(g_openMutex);
    auto it = g_openHandles.find(lock->path);
    const bool last = it == g_openHandles.end() || --it->second == 0;
    if (last && it != g_openHandles.end()) g_openHandles.erase(it);
    // A System lock file stays: another process may be waiting on it. Nobody outside this
    // process can name a Process lock, so its file goes with the last handle.
    if (last && lock->scope == DeviceLockScope::Process) ::unlink(lock->path.c_str());
    ::close(lock->fd);
  }
  delete lock;
}

const char* DeviceLockPath(const DeviceLock* lock) { return lock == nullptr ? "" : lock->path.c_str(); }

std::string DeviceLockFolder(std::string* why) { return ChooseLockFolder(why).folder; }

void SetDeviceLockFolderForTest(const std::string& folder) {
  std::lock_guard<std::mutex> lock(g_folderMutex);
  g_testFolder = folder;
  while (g_testFolder.size() > 1 && g_testFolder.back() == '/') g_testFolder.pop_back();
}

void SetDeviceLockDeadline(uint32_t milliseconds) { g_deadlineMs.store(milliseconds); }
uint32_t DeviceLockDeadline() { return g_deadlineMs.load(); }

}  // namespace qx
