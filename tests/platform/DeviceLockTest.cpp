/*
 * Checks the device lock from both sides of a conflict: two handles in one process, a waiter woken
 * by another thread, and a forked child as holder or as waiter. Each test opens handles by name
 * through the fixture, which shortens the shared wait deadline beforehand and removes the lock
 * files afterwards. The process tests fork after building the name, so parent and child contend
 * for the same lock, and a pipe byte tells the parent when the child has reached the state under
 * test.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/Clock.h"
#include "platform/DeviceLock.h"
#include "platform/Thread.h"
#include "support/Watchdog.h"

using namespace qx;
using namespace std::chrono_literals;

namespace {

// A lock name of the shape the driver uses, unique to this test process.
std::string UniqueName(const char* what) {
  // The process id keeps parallel runs apart, and `what` keeps the tests of one run apart.
  return std::string("Global\\QXDrv2006ACCESS\\\\?\\usb#test-") + what + "-" + std::to_string(getpid());
}

class DeviceLockTest : public ::testing::Test {
 protected:
  void SetUp() override { SetDeviceLockDeadline(100); }
  void TearDown() override {
    SetDeviceLockDeadline(10000);
    // Two handles of one name list the same path twice; the second unlink fails and its result is
    // ignored.
    for (const std::string& path : files_) ::unlink(path.c_str());
  }
  // Opens a handle and remembers its file: the layer leaves lock files in place for others.
  DeviceLock* Open(const std::string& name) {
    DeviceLock* lock = DeviceLockOpen(name.c_str());
    // The path is taken while the handle is open, because tests close their handles before
    // TearDown runs.
    if (lock != nullptr) files_.push_back(DeviceLockPath(lock));
    return lock;
  }

 private:
  std::vector<std::string> files_;
};

// Kills and reaps a forked child that a failed assertion would otherwise leave behind.
struct ChildGuard {
  pid_t pid;
  ~ChildGuard() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
};

// Reads one byte from the child, or fails after the watchdog's time.
char ReadByte(int fd) {
  char c = 0;
  // End of file, as when the child dies without writing, gives 0, which matches neither 'L' nor
  // 'T'.
  return ::read(fd, &c, 1) == 1 ? c : 0;
}

}  // namespace

TEST_F(DeviceLockTest, FileIsNamedAfterTheLettersAndDigits) {
  DeviceLock* lock = Open("Global\\QXDrv2006ACCESS\\\\?\\usb#vid_04c5&pid_1234");
  ASSERT_NE(lock, nullptr);
  std::string path = DeviceLockPath(lock);
  // Backslashes, '?', '#', '_' and '&' drop out, so "usb#vid_04c5" becomes "usbvid04c5".
  EXPECT_EQ(path.substr(path.find_last_of('/') + 1), "GlobalQXDrv2006ACCESSusbvid04c5pid1234.lock");
  DeviceLockClose(lock);
  EXPECT_EQ(DeviceLockOpen(nullptr), nullptr);
  // With no letter or digit in the name, nothing is left to name a file after.
  EXPECT_EQ(DeviceLockOpen("\\\\?#&"), nullptr);
}

TEST_F(DeviceLockTest, TwoHandlesInOneProcessExcludeEachOther) {
  qxtest::Watchdog dog(10s);
  std::string name = UniqueName("handles");
  DeviceLock* a = Open(name);
  DeviceLock* b = Open(name);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_TRUE(DeviceLockAcquire(a));
  uint64_t start = PerfCounter();
  EXPECT_FALSE(DeviceLockAcquire(b));
  EXPECT_GE((PerfCounter() - start) / 1000000u, 90u);  // it waited out the deadline
  EXPECT_FALSE(DeviceLockAcquire(a));                 // not recursive on its own handle either
  DeviceLockRelease(a);
  EXPECT_TRUE(DeviceLockAcquire(b));
  DeviceLockRelease(b);
  DeviceLockRelease(b);  // a second release does nothing
  EXPECT_TRUE(DeviceLockAcquire(a));
  DeviceLockClose(a);  // closing releases
  EXPECT_TRUE(DeviceLockAcquire(b));
  DeviceLockClose(b);
}

TEST_F(DeviceLockTest, ReleaseOnAnotherThreadWakesTheWaiter) {
  qxtest::Watchdog dog(10s);
  // The wait must outlast the worker's 30 ms sleep by a wide margin, even on a loaded machine.
  SetDeviceLockDeadline(5000);
  std::string name = UniqueName("thread");
  DeviceLock* a = Open(name);
  DeviceLock* b = Open(name);
  ASSERT_TRUE(DeviceLockAcquire(a));
  Handle thread = nullptr;
  ASSERT_TRUE(CreateWorkerThread(
      &thread,
      [](void* arg) -> uint32_t {
        SleepMs(30);
        DeviceLockRelease(static_cast<DeviceLock*>(arg));
        return 0;
      },
      a, nullptr));
  EXPECT_TRUE(DeviceLockAcquire(b));
  // The worker uses `a`, so it has to finish before that handle is closed.
  WaitForHandle(&thread);
  HandleClose(&thread);
  DeviceLockClose(b);
  DeviceLockClose(a);
}

TEST_F(DeviceLockTest, HolderInAnotherProcessExcludesUntilItIsKilled) {
  qxtest::Watchdog dog(20s);
  std::string name = UniqueName("killed");
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    DeviceLock* lock = DeviceLockOpen(name.c_str());
    char c = (lock != nullptr && DeviceLockAcquire(lock)) ? 'L' : 'F';
    (void)!::write(ready[1], &c, 1);
    for (;;) pause();  // holds the lock until killed
  }
  ChildGuard guard{child};
  ::close(ready[1]);
  ASSERT_EQ(ReadByte(ready[0]), 'L');
  DeviceLock* lock = Open(name);
  ASSERT_NE(lock, nullptr);
  EXPECT_FALSE(DeviceLockAcquire(lock));
  kill(child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);
  // The child is already reaped; zero stops the guard from signalling a process id that may have
  // been reused.
  guard.pid = 0;
  EXPECT_TRUE(WIFSIGNALED(status));
  SetDeviceLockDeadline(5000);
  EXPECT_TRUE(DeviceLockAcquire(lock));
  DeviceLockClose(lock);
  ::close(ready[0]);
}

TEST_F(DeviceLockTest, WaiterInAnotherProcessGetsTheLockOnRelease) {
  qxtest::Watchdog dog(20s);
  std::string name = UniqueName("waiter");
  DeviceLock* lock = Open(name);
  ASSERT_NE(lock, nullptr);
  ASSERT_TRUE(DeviceLockAcquire(lock));
  int tried[2];
  ASSERT_EQ(pipe(tried), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    DeviceLock* mine = DeviceLockOpen(name.c_str());
    if (mine == nullptr) _exit(10);
    SetDeviceLockDeadline(50);
    bool early = DeviceLockAcquire(mine);
    char c = 'T';
    (void)!::write(tried[1], &c, 1);
    SetDeviceLockDeadline(10000);
    bool late = !early && DeviceLockAcquire(mine);
    // Exit codes name the failing step: 10 no handle, 11 acquired while the parent held the lock,
    // 12 second wait failed. `_exit` keeps the child out of the parent's test teardown and exit
    // handlers.
    _exit(early ? 11 : late ? 0 : 12);
  }
  ChildGuard guard{child};
  ::close(tried[1]);
  // Releasing before this byte arrives could let the child's first attempt succeed and end it with
  // 11.
  ASSERT_EQ(ReadByte(tried[0]), 'T');  // the child timed out once while we held it
  DeviceLockRelease(lock);
  int status = 0;
  waitpid(child, &status, 0);
  guard.pid = 0;
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  DeviceLockClose(lock);
  ::close(tried[0]);
}
