// Device lock files through the exports: a virtual scanner's file goes when the driver lets its
// device go, and the next start scans as before.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "device/IoObject.h"
#include "platform/Clock.h"
#include "platform/DeviceLock.h"
#include "platform/Usb.h"
#include "platform/UsbVirtual.h"
#include "qxdrv.h"
#include "sim/VirtualScanner.h"
#include "support/LogCapture.h"
#include "support/ScratchFolder.h"
#include "support/Watchdog.h"

using namespace std::chrono_literals;
using namespace qx;

namespace {

// The scan test drives the exported calls on a virtual USB scanner and checks, for two rounds,
// that the lock file exists while the device is open and is gone after the driver ends.
// ScanOnePage starts a job and sleeps on g_changed, while the Collect callback adds up bytes and
// marks the end under g_mutex. LockFileOf works out the path to look at, or to plant a FIFO at.
// Bus and sleep divisor are process-wide settings, so tests that change them set them again at
// their end.
constexpr uint32_t kCaller = 0x52;

// Guards g_bytes and g_ended, which the callback writes and ScanOnePage resets and reads.
std::mutex g_mutex;
std::condition_variable g_changed;
size_t g_bytes = 0;
bool g_ended = false;

int32_t Collect(uint32_t, DeviceHandle*, uint8_t* buffer, uint32_t size, int32_t, int32_t, CallbackStatus* status) {
  std::lock_guard<std::mutex> lock(g_mutex);
  // Calls with no buffer, size 0 or size 0xFFFFFFFF add nothing, so the sum holds delivered data
  // only.
  if (buffer != nullptr && size != 0 && size != 0xFFFFFFFFu) g_bytes += size;
  // A nonzero code in any slot ends the wait, whatever it means, so a scan that stops early shows
  // up as a wrong byte count.
  for (int32_t c : status->lStatusCodes) {
    if (c != 0) g_ended = true;
  }
  g_changed.notify_all();
  return 0;
}

// Keeps only letters and digits of the lock name: "a:1.2" would give "a12.lock". The folder is
// joined without a separator, so it must end in one.
std::string LockFileOf(const std::string& devicePath) {
  char name[512];
  IoObject::GetLockName(devicePath.c_str(), name, sizeof name);
  std::string file;
  for (const char* p = name; *p != '\0'; ++p) {
    if (std::isalnum(static_cast<unsigned char>(*p))) file += *p;
  }
  return DeviceLockFolder() + file + ".lock";
}

// One gray page of the virtual scanner through the exports; its byte count.
size_t ScanOnePage(DeviceHandle* handle) {
  ScanParameter p{};
  p.wVersion = QX_RECORD_VERSION;
  p.wSize = sizeof p;
  p.wXRes = p.wYRes = 200;
  // 800 pixels at 8 bits make 800 bytes a line; 200 lines give the 160000 bytes the caller
  // expects.
  p.dwPixelNum = 800;
  p.dwLineNum = 200;
  p.byBitsPerPixel = 8;
  p.dwBytesPerLine = 800;
  p.dwScanMode = 2;
  p.wScanMethod = 1;
  EXPECT_EQ(QXSetParameter(kCaller, handle, &p), QX_SUCCESS);
  EXPECT_EQ(QXStartJob(kCaller, handle), QX_SUCCESS);
  {
    // Reset before the scan starts: a g_ended left from the previous round would end the wait at
    // once, and a later reset could erase what callbacks had already reported.
    std::lock_guard<std::mutex> lock(g_mutex);
    g_bytes = 0;
    g_ended = false;
  }
  EXPECT_EQ(QXStartScan(kCaller, handle, Collect, 0), QX_SUCCESS);
  size_t bytes = 0;
  {
    std::unique_lock<std::mutex> lock(g_mutex);
    // The predicate also catches an end reported before this wait began; the wait itself has no
    // time limit.
    g_changed.wait(lock, [] { return g_ended; });
    bytes = g_bytes;
  }
  QXStopScan(kCaller, handle, 0);
  EXPECT_EQ(QXStopJob(kCaller, handle), QX_SUCCESS);
  return bytes;
}

}  // namespace

TEST(LockFiles, AVirtualScannersLockFileGoesWhenItIsLetGoAndTheNextScanWorks) {
  qxtest::Watchdog dog(60s, "scans around the lock file");
  SetSleepDivisor(100);
  SelectUsbBus(UsbBus::Virtual);
  auto scanner = VirtualScanner::Create();
  ASSERT_EQ(scanner->Attach(), kUsbOk);
  EXPECT_TRUE(UsbPathIsProcessLocal(scanner->Path().c_str()));
  const std::string lockFile = LockFileOf(scanner->Path());
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    scanner->SetSheets(1);
    ASSERT_EQ(QXInitializeDriver(1), QX_SUCCESS);
    DeviceHandle handle = 0;
    ASSERT_EQ(QXInitializeDevice(kCaller, nullptr, &handle), QX_SUCCESS);
    EXPECT_TRUE(std::filesystem::exists(lockFile)) << lockFile;  // in use while the device is open
    EXPECT_EQ(ScanOnePage(&handle), 800u * 200u);
    // The device's context, and with it its lock, stays until the driver lets the device go.
    EXPECT_EQ(QXTerminateDevice(kCaller, &handle), QX_SUCCESS);
    QXTerminateDriver();
    EXPECT_FALSE(std::filesystem::exists(lockFile)) << lockFile;
  }
  scanner.reset();
  VirtualUsbDetachAll();
  SelectUsbBus(UsbBus::System);
  SetSleepDivisor(1);
}

TEST(LockFiles, ARealDevicesPathIsNotProcessLocal) {
  for (const char* path : {"usb:001:002.003", "usb:000:001", "usb:000:001@1", ""}) {
    EXPECT_FALSE(UsbPathIsProcessLocal(path)) << path;
  }
  // A null path must be answered with false too.
  EXPECT_FALSE(UsbPathIsProcessLocal(nullptr));
}

// A FIFO planted at the scanner's lock file: opening the device fails at once with a log line
// that says why, and succeeds once the FIFO is gone.
TEST(LockFiles, APlantedLockFileFailsTheOpenWithALogLineNotAHang) {
  qxtest::Watchdog dog(30s, "device open on a planted lock file");
  qxtest::ScratchFolder folder;
  ASSERT_EQ(chmod(folder.Path().c_str(), 0755), 0);
  // Must come before LockFileOf, which reads the current lock folder.
  SetDeviceLockFolderForTest(folder.Path());
  SetSleepDivisor(100);
  SelectUsbBus(UsbBus::Virtual);
  auto scanner = VirtualScanner::Create();
  ASSERT_EQ(scanner->Attach(), kUsbOk);
  const std::string lockFile = LockFileOf(scanner->Path());
  // Searching backwards from position 0 can match only at the start, so this is a prefix check; it
  // stops the test before it plants anything outside the scratch folder.
  ASSERT_EQ(lockFile.rfind(folder.Path(), 0), 0u) << lockFile;
  // A plain blocking open of one end of a FIFO waits for the other end, which nothing here opens.
  ASSERT_EQ(mkfifo(lockFile.c_str(), 0666), 0);
  {
    qxtest::LogCapture log;
    ASSERT_EQ(QXInitializeDriver(1), QX_SUCCESS);
    DeviceHandle handle = 0;
    EXPECT_NE(QXInitializeDevice(kCaller, nullptr, &handle), QX_SUCCESS);
    EXPECT_TRUE(log.Has(" device lock refused: " + lockFile + " is not a regular file")) << log.Text();
    QXTerminateDriver();
  }
  // Success here also shows that the refused open left the planted file in place.
  ASSERT_EQ(unlink(lockFile.c_str()), 0);
  ASSERT_EQ(QXInitializeDriver(1), QX_SUCCESS);
  DeviceHandle handle = 0;
  EXPECT_EQ(QXInitializeDevice(kCaller, nullptr, &handle), QX_SUCCESS);
  QXTerminateDriver();
  scanner.reset();
  VirtualUsbDetachAll();
  SelectUsbBus(UsbBus::System);
  SetSleepDivisor(1);
  SetDeviceLockFolderForTest("");
}
