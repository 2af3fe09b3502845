// The device lock around device talk, and the reopen of a device that stopped answering.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "ScriptedIo.h"
#include "platform/DeviceLock.h"
#include "support/Watchdog.h"

using namespace qx;
using namespace qxtest;
using namespace std::chrono_literals;

namespace {

// A device record with a lock name of its own, so parallel test processes never share a lock.
DeviceAddress Record(const char* tag) {
  DeviceAddress a{};
  a.InterfaceType = kInterfaceUsb;
  // A path only this process can name, like a virtual device's: its lock file goes with it.
  std::snprintf(a.DevicePath, sizeof a.DevicePath, "usb:test-%s@%d", tag, static_cast<int>(getpid()));
  IoObject::GetLockName(a.DevicePath, a.DeviceLockName, sizeof a.DeviceLockName);
  return a;
}

class IoLock : public testing::Test {
 protected:
  void SetUp() override {
    saved_ = DeviceLockDeadline();
    SetDeviceLockDeadline(50);
  }
  void TearDown() override { SetDeviceLockDeadline(saved_); }
  uint32_t saved_ = 0;
  Watchdog watchdog_{20s, "device lock test"};
};

TEST_F(IoLock, OneHolderAtATime) {
  DeviceAddress a = Record("one");
  ScriptedIo first, second;
  ASSERT_TRUE(first.InitializeDevice(&a));
  ASSERT_TRUE(second.InitializeDevice(&a));
  EXPECT_STREQ(first.GetDeviceAddress().DevicePath, a.DevicePath);

  ASSERT_TRUE(first.IoLockStart());
  EXPECT_TRUE(first.IsLockHeld());
  EXPECT_FALSE(second.IoLockStart());
  EXPECT_EQ(second.GetLastStatus(), QX_DRIVER_BUSY);
  EXPECT_FALSE(second.IsLockHeld());

  EXPECT_TRUE(first.IoLockEnd());
  EXPECT_FALSE(first.IsLockHeld());
  EXPECT_TRUE(second.IoLockStart());
  EXPECT_EQ(second.GetLastStatus(), QX_SUCCESS);
  // Ending a lock this object does not hold leaves the holder alone.
  EXPECT_TRUE(first.IoLockEnd());
  EXPECT_FALSE(first.IoLockStart());
  EXPECT_TRUE(second.IoLockEnd());
}

TEST_F(IoLock, DestroyedHolderReleasesTheLock) {
  DeviceAddress a = Record("destroy");
  ScriptedIo waiter;
  ASSERT_TRUE(waiter.InitializeDevice(&a));
  {
    ScriptedIo holder;
    ASSERT_TRUE(holder.InitializeDevice(&a));
    ASSERT_TRUE(holder.IoLockStart());
  }
  EXPECT_TRUE(waiter.IoLockStart());
  waiter.IoLockEnd();
}

TEST_F(IoLock, DeviceThatStopsAnsweringIsReopenedOnce) {
  DeviceAddress a = Record("reopen");
  ScriptedIo io;
  ASSERT_TRUE(io.InitializeDevice(&a));
  io.initCalls = 0;
  io.checkResults = {false, true};
  EXPECT_TRUE(io.IoLockStart());
  EXPECT_EQ(io.initCalls, 1);
  EXPECT_EQ(io.checkCalls, 2);
  EXPECT_TRUE(io.IsLockHeld());
  io.IoLockEnd();
}

TEST_F(IoLock, ReopenThatDoesNotHelpFailsWithSystemError) {
  DeviceAddress a = Record("dead");
  ScriptedIo io;
  ASSERT_TRUE(io.InitializeDevice(&a));
  io.initCalls = 0;
  io.checkResults = {false, false, false, false};
  EXPECT_FALSE(io.IoLockStart());
  EXPECT_EQ(io.GetLastStatus(), QX_SYSTEM_ERROR);
  EXPECT_EQ(io.initCalls, 1);
  EXPECT_EQ(io.checkCalls, 2);
  EXPECT_FALSE(io.IsLockHeld());

  // Nothing of the lock is left behind for another user of the device.
  ScriptedIo other;
  ASSERT_TRUE(other.InitializeDevice(&a));
  EXPECT_TRUE(other.IoLockStart());
  other.IoLockEnd();
}

TEST_F(IoLock, FailedReopenKeepsItsCode) {
  DeviceAddress a = Record("gone");
  ScriptedIo io;
  ASSERT_TRUE(io.InitializeDevice(&a));
  io.checkResults = {false};
  io.failInit = true;
  EXPECT_FALSE(io.IoLockStart());
  EXPECT_EQ(io.GetLastStatus(), QX_NOT_FIND_SCANNER);
  EXPECT_FALSE(io.IsLockHeld());
}

TEST_F(IoLock, ObjectWithoutALockOpensItOnFirstUse) {
  ScriptedIo io;  // never initialised: the record is empty
  EXPECT_TRUE(io.IoLockStart());
  EXPECT_EQ(io.initCalls, 1);
  EXPECT_TRUE(io.IsLockHeld());
  EXPECT_TRUE(io.TerminateDevice());
  EXPECT_FALSE(io.IsLockHeld());
}

TEST_F(IoLock, OpeningAgainWhileHoldingReleasesTheOldLock) {
  DeviceAddress a = Record("again-a");
  DeviceAddress b = Record("again-b");
  ScriptedIo io, other;
  ASSERT_TRUE(io.InitializeDevice(&a));
  ASSERT_TRUE(io.IoLockStart());
  ASSERT_TRUE(io.InitializeDevice(&b));
  EXPECT_FALSE(io.IsLockHeld());
  ASSERT_TRUE(other.InitializeDevice(&a));
  EXPECT_TRUE(other.IoLockStart());
  other.IoLockEnd();
}

// Threads of one process share one I/O object. A sibling whose wait runs out gets -2000 and
// leaves the holder's lock as it was (it took nothing, so it gives nothing back); tight loops of
// siblings do not starve another thread, which gets its turn well within the deadline.
TEST_F(IoLock, SiblingThreadsQueueAndAFailedWaitKeepsTheHoldersLock) {
  DeviceAddress a = Record("siblings");
  ScriptedIo io, otherProcess;
  ASSERT_TRUE(io.InitializeDevice(&a));
  ASSERT_TRUE(otherProcess.InitializeDevice(&a));
  ASSERT_TRUE(io.IoLockStart());
  bool siblingGot = true;
  int32_t siblingStatus = 0;
  std::thread sibling([&] {
    siblingGot = io.IoLockStart();
    siblingStatus = io.GetLastStatus();
  });
  sibling.join();
  EXPECT_FALSE(siblingGot);
  EXPECT_EQ(siblingStatus, QX_DRIVER_BUSY);
  EXPECT_TRUE(io.IsLockHeld());
  EXPECT_FALSE(otherProcess.IoLockStart());  // the cross-process lock is still taken
  io.IoLockEnd();

  SetDeviceLockDeadline(2000);
  std::atomic<bool> stop{false};
  auto spin = [&] {
    while (!stop.load()) {
      if (io.IoLockStart()) io.IoLockEnd();
    }
  };
  std::thread s1(spin), s2(spin);
  int failures = 0;
  for (int i = 0; i < 500; ++i) {
    if (io.IoLockStart()) {
      io.IoLockEnd();
    } else {
      ++failures;
    }
  }
  stop = true;
  s1.join();
  s2.join();
  EXPECT_EQ(failures, 0);
}

}  // namespace
