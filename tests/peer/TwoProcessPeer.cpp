// A second application process for the two-process tests: it drives the driver through the
// exports on a virtual scanner that the test process serves over a socket, one command line at a
// time from the test, each answered with one line.
//
//   two_process_peer <device socket fd> <control socket fd> <lock folder> <shared device name>
//
// Commands and their answers:
//   open          QXInitializeDriver and QXInitializeDevice: "<status>"
//   deadline <ms> the device lock's wait: "0"
//   status        QXDeviceStatus (it takes the device lock): "<status>"
//   scan <n>      a job of n gray pages, then its stop: "<pages' status> <stop's status> <hash of
//                 each page>..." (a stop with sheets left in the feeder cancels the batch)
//   begin         a job's start and its first page, the job left running: "<status> <hash>"
//   stall         a job's start and a page whose callback stops at its first block for good:
//                 "<status>" once that block came (the process is then killed)
//   end           QXStopJob: "<status>"
//   reset         QXResetDevice: "<status>"
//   quit          the device and the driver let go: "0", then the process ends
#include <unistd.h>

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "platform/Clock.h"
#include "platform/DeviceLock.h"
#include "platform/Usb.h"
#include "platform/UsbVirtual.h"
#include "qxdrv.h"
#include "support/RemoteUsb.h"
#include "support/TwoProcessPage.h"

namespace {

constexpr uint32_t kCaller = 0x5E;

std::mutex g_mutex;
std::condition_variable g_changed;
std::vector<uint8_t> g_page;
bool g_ended = false;
bool g_stallAtFirstBlock = false;
bool g_stalled = false;

int32_t Collect(uint32_t, DeviceHandle*, uint8_t* buffer, uint32_t size, int32_t, int32_t, CallbackStatus* status) {
  std::unique_lock<std::mutex> lock(g_mutex);
  if (buffer != nullptr && size != 0 && size != 0xFFFFFFFFu) g_page.insert(g_page.end(), buffer, buffer + size);
  for (int32_t c : status->lStatusCodes) {
    if (c != 0) g_ended = true;
  }
  if (g_stallAtFirstBlock && !g_page.empty()) {
    g_stalled = true;
    g_changed.notify_all();
    // Holds the page (and with it the job and the device lock) until the process is killed.
    g_changed.wait(lock, [] { return false; });
  }
  g_changed.notify_all();
  return 0;
}

int32_t StartGrayJob(DeviceHandle* handle) {
  ScanParameter p = qxtest::TwoProcessPageParameter();
  int32_t status = QXSetParameter(kCaller, handle, &p);
  if (status == QX_SUCCESS) status = QXStartJob(kCaller, handle);
  return status;
}

// One page through the callback; its status and the hash of its bytes.
int32_t ScanPage(DeviceHandle* handle, uint64_t* hash) {
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_page.clear();
    g_ended = false;
  }
  int32_t status = QXStartScan(kCaller, handle, Collect, qxtest::kTwoProcessBlockSize);
  if (status != QX_SUCCESS) return status;
  {
    std::unique_lock<std::mutex> lock(g_mutex);
    g_changed.wait(lock, [] { return g_ended; });
    *hash = qxtest::PageHash(g_page);
  }
  return QXStopScan(kCaller, handle, 0);
}

std::string Run(const std::string& line, DeviceHandle* handle) {
  std::istringstream in(line);
  std::string what;
  in >> what;
  std::ostringstream out;
  if (what == "open") {
    int32_t status = QXInitializeDriver(1);
    if (status == QX_SUCCESS) status = QXInitializeDevice(kCaller, nullptr, handle);
    out << status;
  } else if (what == "deadline") {
    uint32_t ms = 0;
    in >> ms;
    qx::SetDeviceLockDeadline(ms);
    out << 0;
  } else if (what == "status") {
    out << QXDeviceStatus(kCaller, handle);
  } else if (what == "scan" || what == "begin") {
    unsigned pages = 1;
    if (what == "scan") in >> pages;
    int32_t status = StartGrayJob(handle);
    std::vector<uint64_t> hashes;
    for (unsigned i = 0; i < pages && status == QX_SUCCESS; ++i) {
      uint64_t hash = 0;
      status = ScanPage(handle, &hash);
      hashes.push_back(hash);
    }
    out << status;
    if (what == "scan") out << ' ' << QXStopJob(kCaller, handle);
    for (uint64_t h : hashes) out << ' ' << h;
  } else if (what == "stall") {
    int32_t status = StartGrayJob(handle);
    if (status == QX_SUCCESS) {
      std::lock_guard<std::mutex> lock(g_mutex);
      g_page.clear();
      g_stallAtFirstBlock = true;
    }
    if (status == QX_SUCCESS) status = QXStartScan(kCaller, handle, Collect, qxtest::kTwoProcessBlockSize);
    if (status == QX_SUCCESS) {
      std::unique_lock<std::mutex> lock(g_mutex);
      g_changed.wait(lock, [] { return g_stalled; });
    }
    out << status;
  } else if (what == "end") {
    out << QXStopJob(kCaller, handle);
  } else if (what == "reset") {
    out << QXResetDevice(kCaller, handle);
  } else if (what == "quit") {
    QXTerminateDevice(kCaller, handle);
    QXTerminateDriver();
    out << 0;
  } else {
    out << "unknown command " << what;
  }
  return out.str();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s <device fd> <control fd> <lock folder> <shared name>\n", argv[0]);
    return 2;
  }
  const int deviceFd = std::atoi(argv[1]);
  const int controlFd = std::atoi(argv[2]);
  qx::SetSleepDivisor(100);
  qx::SetDeviceLockFolderForTest(argv[3]);
  qx::SelectUsbBus(qx::UsbBus::Virtual);
  auto device = std::make_shared<qxtest::RemoteUsbDevice>(deviceFd);
  std::string path;
  if (qx::VirtualUsbAttachShared(device, qxtest::kTwoProcessPort, argv[4], &path) != qx::kUsbOk) {
    std::fprintf(stderr, "peer: the shared device could not be attached\n");
    return 2;
  }
  // One stream each way: a stream that both reads and writes a socket would need a seek between.
  FILE* commands = ::fdopen(controlFd, "r");
  FILE* answers = ::fdopen(::dup(controlFd), "w");
  if (commands == nullptr || answers == nullptr) return 2;
  DeviceHandle handle = 0;
  char line[256];
  while (std::fgets(line, sizeof line, commands) != nullptr) {
    line[std::strcspn(line, "\n")] = '\0';
    const std::string answer = Run(line, &handle);
    std::fprintf(answers, "%s\n", answer.c_str());
    std::fflush(answers);
    if (std::strcmp(line, "quit") == 0) break;
  }
  device.reset();
  qx::VirtualUsbDetachAll();
  std::fclose(answers);
  std::fclose(commands);
  return 0;
}
