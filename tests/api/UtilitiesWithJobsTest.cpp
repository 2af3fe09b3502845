// The utility exports next to a job: a read-mode job sends the collected image before it reads,
// and the button is polled on one thread while another scans.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "VirtualDevice.h"
#include "support/LogCapture.h"
#include "support/Watchdog.h"

using namespace std::chrono_literals;
using namespace qx;
using qxtest::VirtualDevice;

namespace {

class UtilitiesWithJobs : public VirtualDevice {
 public:
  static UtilitiesWithJobs* current;

  void SetUp() override {
    VirtualDevice::SetUp();
    current = this;
  }

  static ScanParameter Gray() {
    ScanParameter p{};
    p.wVersion = QX_RECORD_VERSION;
    p.wSize = sizeof p;
    p.wXRes = p.wYRes = 200;
    p.dwPixelNum = 800;
    p.dwLineNum = 300;
    p.byBitsPerPixel = 8;
    p.dwBytesPerLine = 800;
    p.dwScanMode = 2;
    p.wScanMethod = 1;
    return p;
  }

  static int32_t Collect(uint32_t, DeviceHandle*, uint8_t* buffer, uint32_t size, int32_t, int32_t,
                         CallbackStatus* status) {
    UtilitiesWithJobs* self = current;
    std::lock_guard<std::mutex> lock(self->mutex);
    if (buffer != nullptr && size != 0 && size != 0xFFFFFFFFu) self->bytes += size;
    ++self->calls;
    for (int32_t c : status->lStatusCodes) {
      if (c != 0) self->ended = true;
    }
    self->changed.notify_all();
    return self->callbackResult;
  }

  // One page: its start, the wait for its end, its stop; the stop's result.
  int32_t Page(bool readMode) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      ended = false;
      bytes = 0;
    }
    const int32_t start = readMode ? QXStartRead(kCaller, &handle, Collect, 0)
                                   : QXStartScan(kCaller, &handle, Collect, 0);
    if (start != QX_SUCCESS) return start;
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [&] { return ended; });
    lock.unlock();
    return readMode ? QXStopRead(kCaller, &handle) : QXStopScan(kCaller, &handle, 0);
  }

  std::mutex mutex;
  std::condition_variable changed;
  bool ended = false;
  size_t bytes = 0;
  int32_t callbackResult = 0;
  uint32_t calls = 0;
};
UtilitiesWithJobs* UtilitiesWithJobs::current = nullptr;

size_t IndexOf(const std::vector<SimCommandRecord>& log, uint8_t opcode, uint16_t type) {
  for (size_t i = 0; i < log.size(); ++i) {
    if (log[i].command.Opcode() == opcode && log[i].command.DataTypeCode() == type) return i;
  }
  return log.size();
}

TEST_F(UtilitiesWithJobs, ReadModeJobSendsTheImageBlockAndTheDataBeforeItReads) {
  qxtest::Watchdog dog(60s);
  Start();
  scanner->SetSheets(1);
  ImageInfo info{};
  info.wVersion = 200;
  info.wSize = 40;
  info.dwImageMode = 2;
  info.dwImageWidth = 100;
  info.dwImageHeight = 10;
  info.byBitsPerPixel = 8;
  ASSERT_EQ(QXSendImageInfo(kCaller, &handle, &info), QX_SUCCESS);
  std::vector<uint8_t> image(1000);
  for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i * 13 + 1);
  ASSERT_EQ(QXStartSend(kCaller, &handle), QX_SUCCESS);
  ASSERT_EQ(QXSendImageData(kCaller, &handle, image.data(), 600), QX_SUCCESS);
  ASSERT_EQ(QXSendImageData(kCaller, &handle, image.data() + 600, 400), QX_SUCCESS);
  ASSERT_EQ(QXStopSend(kCaller, &handle), QX_SUCCESS);
  const ScanParameter p = Gray();
  ASSERT_EQ(QXSetParameter(kCaller, &handle, &p), QX_SUCCESS);
  ASSERT_EQ(QXStartJob(kCaller, &handle), QX_SUCCESS);
  scanner->ClearLog();
  ASSERT_EQ(Page(/*readMode=*/true), QX_SUCCESS);
  EXPECT_EQ(bytes, 800u * 300u);

  const SimState state = scanner->State();
  EXPECT_EQ(state.sentImage, image);
  std::vector<uint8_t> block(36, 0);
  block[0] = static_cast<uint8_t>(ControlId() >> 8);
  block[1] = static_cast<uint8_t>(ControlId());
  block[2] = 100;
  block[3] = 36;
  block[7] = 16;     // gray, 8 bits
  block[11] = 100;   // width
  block[15] = 10;    // height
  block[18] = 0x03;  // 1000 bytes
  block[19] = 0xE8;
  ASSERT_EQ(state.lastSent.count(0x9A), 1u);
  EXPECT_EQ(state.lastSent.at(0x9A), block);
  const auto log = scanner->CommandLog();
  const size_t blockAt = IndexOf(log, sim_op::kSend, 0x9A);
  const size_t dataAt = IndexOf(log, sim_op::kSend, 0x00);
  const size_t readAt = IndexOf(log, sim_op::kRead, 0x00);
  EXPECT_LT(blockAt, dataAt);
  EXPECT_LT(dataAt, readAt);
  EXPECT_LT(readAt, log.size());
  // What was sent is gone; the next read-mode page sends nothing.
  EXPECT_EQ(Context()->setup.SendImageSize, 0u);
  EXPECT_EQ(Context()->setup.SendImageData, nullptr);
  EXPECT_EQ(QXStopJob(kCaller, &handle), QX_SUCCESS);

  scanner->SetSheets(1);
  scanner->ClearLog();
  ASSERT_EQ(Page(/*readMode=*/true), QX_SUCCESS);
  EXPECT_EQ(Sends(0x9A).size(), 0u);
  EXPECT_EQ(Sends(0x00).size(), 0u);
  EXPECT_EQ(QXStopJob(kCaller, &handle), QX_SUCCESS);
}

TEST_F(UtilitiesWithJobs, ButtonPolledOnOneThreadWhileAnotherScans) {
  qxtest::Watchdog dog(120s);
  Start();
  const ScanParameter p = Gray();
  ASSERT_EQ(QXSetParameter(kCaller, &handle, &p), QX_SUCCESS);
  const std::array<uint8_t, 8> report = {0x04, 0, 0, 0, 0, 0, 0, 0x01};

  std::atomic<bool> stop{false};
  std::atomic<uint32_t> polls{0}, pressed{0}, failures{0};
  std::thread poller([&] {
    while (!stop.load()) {
      PushButtonInfo info{};
      PushButtonInfo* record = &info;
      if (QXReadPushButton(kCaller, &handle, &record) != QX_SUCCESS) ++failures;
      if (std::memcmp(info.byButtonStatus, report.data(), 8) == 0) ++pressed;
      ++polls;
    }
  });
  // Three jobs of two pages, a button press before each: every press is read between the jobs
  // (a job answers zeros and leaves the press queued), and no poll fails.
  for (int job = 0; job < 3; ++job) {
    // Counted before the press: the poller may read it at once.
    const uint32_t before = pressed.load();
    scanner->PushButtonReport(report);
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (pressed.load() == before && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
    }
    if (pressed.load() == before) {
      stop = true;
      poller.join();
      FAIL() << "job " << job << ": the press was not read; polls " << polls.load() << ", failures "
             << failures.load();
    }
    scanner->SetSheets(2);
    ASSERT_EQ(QXStartJob(kCaller, &handle), QX_SUCCESS);
    ASSERT_EQ(Page(false), QX_SUCCESS);
    ASSERT_EQ(Page(false), QX_SUCCESS);
    EXPECT_EQ(bytes, 800u * 300u);
    EXPECT_EQ(QXStopJob(kCaller, &handle), QX_SUCCESS);
  }
  stop = true;
  poller.join();
  EXPECT_EQ(pressed.load(), 3u);
  EXPECT_EQ(failures.load(), 0u);
  EXPECT_GT(polls.load(), 3u);
  EXPECT_EQ(scanner->UnexpectedTransfers(), 0u);
}

// A job stopped by the callback's "cancel", or by the device let go while it runs, logs the
// export lines of the stop, as when the application stops it.
TEST_F(UtilitiesWithJobs, StopsTheDriverMakesItselfLogAsTheExports) {
  qxtest::Watchdog dog(60s);
  qxtest::LogCapture log;
  Start();
  const ScanParameter p = Gray();
  ASSERT_EQ(QXSetParameter(kCaller, &handle, &p), QX_SUCCESS);
  scanner->SetSheets(2);
  callbackResult = 2;
  {
    std::lock_guard<std::mutex> lock(mutex);
    ended = false;
    calls = 0;
  }
  log.Mark();
  ASSERT_EQ(QXStartScan(kCaller, &handle, Collect, 8000), QX_SUCCESS);
  {
    // The callback's answer is acted on as it returns; the stop below waits for the page's
    // thread to end, so the cancel's lines are written by then.
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [&] { return calls != 0; });
  }
  ASSERT_EQ(QXStopScan(kCaller, &handle, 0), Context()->status.LastError);
  // The page's thread writes its lines indented by its place in the log's thread table.
  const std::string entry = "=> QXStopScan -------> HDevice = " + std::to_string(handle);
  const std::vector<std::string> lines = log.Since();
  size_t first = lines.size(), indent = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string& l = lines[i];
    // The application's own stop is the line without an indent.
    if (l.size() > entry.size() && l.compare(l.size() - entry.size(), entry.size(), entry) == 0 &&
        l.find_first_not_of(' ') == l.size() - entry.size()) {
      first = i;
      indent = l.size() - entry.size();
      break;
    }
  }
  ASSERT_LT(first, lines.size());
  // Other threads' lines may come between; the cancel's own lines keep its indent.
  const std::set<std::string> ofCancel = {entry, " Ctrl = 1", "=> DoCancel", "<= DoCancel ", "<= QXStopScan ret=0"};
  std::vector<std::string> cancel;
  for (size_t i = first; i < lines.size() && cancel.size() < 5; ++i) {
    if (lines[i].size() < indent || lines[i].find_first_not_of(' ') < indent) continue;
    const std::string own = lines[i].substr(indent);
    if (ofCancel.count(own) != 0) cancel.push_back(own);
  }
  const std::vector<std::string> expected = {entry, " Ctrl = 1", "=> DoCancel", "<= DoCancel ",
                                             "<= QXStopScan ret=0"};
  EXPECT_EQ(cancel, expected);
  QXStopJob(kCaller, &handle);

  // A device let go during a job.
  callbackResult = 0;
  scanner->SetSheets(2);
  ASSERT_EQ(QXStartJob(kCaller, &handle), QX_SUCCESS);
  ASSERT_EQ(QXStartScan(kCaller, &handle, Collect, 8000), QX_SUCCESS);
  log.Mark();
  EXPECT_EQ(QXTerminateDevice(kCaller, &handle), QX_SUCCESS);
  const auto stopLines = log.Since();
  const std::string stopEntry = "=>QXStopJob -------> HDevice = " + std::to_string(handle);
  auto at = std::find(stopLines.begin(), stopLines.end(), stopEntry);
  ASSERT_NE(at, stopLines.end());
  EXPECT_NE(std::find_if(at, stopLines.end(), [](const std::string& l) { return l.rfind("<=QXStopJob out = ", 0) == 0; }),
            stopLines.end());
}

}  // namespace
