// The page-mode handshake between the application's thread and the reader: it ends when the
// reader has left its wait, when the reader is done, or when the job ends, whoever ends it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "api/JobControl.h"
#include "core/DeviceContext.h"
#include "platform/Clock.h"
#include "support/Watchdog.h"

using namespace qx;
using namespace std::chrono_literals;

namespace {

class PageModeHandshakeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(InitDeviceContext(&ctx));
    SetSleepDivisor(100);
    ctx.job.JobRunning = 1;
    ctx.pageMode.PageModeActive = 1;
    ctx.pageMode.IoWaiting = 1;  // the reader waits for the next page
  }
  void TearDown() override {
    SetSleepDivisor(1);
    FreeDeviceContext(&ctx);
  }
  // Runs the handshake on its own thread; waits until it has signalled the reader.
  void StartHandshake() {
    handshake = std::thread([this] {
      PageModeHandshake(&ctx);
      returned = true;
    });
    while (ctx.pageMode.IoWaiting.load() != 0) std::this_thread::sleep_for(100us);
  }
  DeviceContext ctx{};
  std::thread handshake;
  std::atomic<bool> returned{false};
};

// The job ends on another thread before the reader was seen leaving its wait: the job end
// clears the reader's marks, and the handshake ends with its job instead of polling for ever.
TEST_F(PageModeHandshakeTest, EndsWhenTheJobEndsOnAnotherThread) {
  qxtest::Watchdog dog(20s, "page-mode handshake after the job end");
  StartHandshake();
  // What the job end leaves: the reader joined, its marks reset, the job over.
  ctx.gate.JobSerial.fetch_add(1);
  ctx.pageMode.IoWoken = 0;
  ctx.pageMode.IoDone = 0;
  ctx.job.JobRunning = 0;
  handshake.join();
  EXPECT_TRUE(returned.load());
}

// The same when the next job has already started by the time the handshake looks again.
TEST_F(PageModeHandshakeTest, EndsWhenAnotherJobHasStarted) {
  qxtest::Watchdog dog(20s, "page-mode handshake after the next job's start");
  StartHandshake();
  ctx.gate.JobSerial.fetch_add(1);
  ctx.pageMode.IoWoken = 0;
  ctx.pageMode.IoDone = 0;
  handshake.join();
  EXPECT_TRUE(returned.load());
}

TEST_F(PageModeHandshakeTest, EndsWhenTheReaderLeavesItsWaitOrIsDone) {
  qxtest::Watchdog dog(20s, "page-mode handshake with its reader");
  StartHandshake();
  ctx.pageMode.IoWoken = 1;  // the reader took the signal
  handshake.join();
  EXPECT_TRUE(returned.load());
  EXPECT_EQ(ctx.pageMode.IoWoken.load(), 0);  // taken by the handshake

  ctx.pageMode.IoWaiting = 1;
  returned = false;
  StartHandshake();
  ctx.pageMode.IoDone = 1;  // the reader ended (no paper) instead of taking the signal
  handshake.join();
  EXPECT_TRUE(returned.load());
}

}  // namespace
