#include "tools/qxscan/Scan.h"

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "sim/DemoScanner.h"
#include "tools/qxscan/Pnm.h"

namespace qxscan {

namespace {

constexpr uint32_t kCallerId = 0x5158;
constexpr uint32_t kA4Width = 2480, kA4Length = 3508;  // at 300 dpi
constexpr auto kPageTimeout = std::chrono::minutes(5);

struct Name {
  int32_t code;
  const char* text;
};
constexpr Name kNames[] = {
    {QX_SUCCESS, "success"},
    {QX_DRIVER_BUSY, "the scanner is used by another program"},
    {QX_SCANNER_BUSY, "the scanner is busy"},
    {QX_HANDSHAKE_TIME_OUT, "the scanner does not answer"},
    {QX_PARAMETER_CHECK_ERROR, "the driver refused the request or does not support it"},
    {QX_ALLOCATE_MEMORY_FAILED, "out of memory"},
    {QX_SCANNER_LOCKED, "the scanner is locked"},
    {QX_SCANNER_WARM_UP, "the scanner is warming up"},
    {QX_READ_ABORT, "the scan was cancelled"},
    {QX_PAPER_JAM, "paper jam"},
    {QX_ADF_COVER_OPEN, "the feeder cover is open"},
    {QX_NO_PAPER_IN_ADF, "no paper in the feeder"},
    {QX_NOT_FIND_SCANNER, "no such scanner"},
    {QX_BACK_TO_HOME_FAILED, "the scan head did not return"},
    {QX_END_OF_PAGE, "end of page"},
    {QX_SYSTEM_ERROR, "system or transport failure"},
    {QX_WRITE_NVRAM_ERROR, "the scanner's memory could not be written"},
    {QX_OCCUR_SKEW, "the sheet went in skewed"},
    {QX_END_OF_FILE, "end of side"},
    {QX_BLANK_PAGE, "blank page"},
    {QX_SCANNER_ASLEEP, "the scanner was asleep and is waking up: try again"},
    {QX_UNKNOWN_ERROR, "unknown scanner error"},
    {QX_FLATBED_LAMP_ERROR, "lamp failure"},
    {QX_ADF_LAMP_ERROR, "lamp failure in the feeder"},
    {QX_MULTIPLE_FEED, "more than one sheet went in at once"},
    {QX_EOP_MULTIFEED, "end of page with a multiple feed"},
    {QX_EOP_BLANK_PAPER, "end of page with a blank page"},
};

// The codes that ride on a page that goes on. The tool leaves ExtParam0 at 0, which makes a
// multiple feed a message and a skew the page's failure: the driver calls no more after it.
bool IsMessage(int32_t code) { return code == QX_MULTIPLE_FEED || code == QX_BLANK_PAGE; }

// What the callback collects of the page under way; shared with the driver's delivery thread.
struct Page {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<uint8_t> bytes;
  uint64_t limit = 0;  // more than this is not a page of this scan
  bool ended = false;
  int32_t failure = 0;
  std::vector<int32_t> messages;
  // Progress.
  bool progress = false;
  uint32_t number = 0;
  uint64_t expected = 0;
  std::chrono::steady_clock::time_point started, shown;
  uint64_t total = 0;  // bytes of the batch so far
};

Page* gPage = nullptr;

void ShowProgress(Page& p, bool force) {
  auto now = std::chrono::steady_clock::now();
  if (!force && now - p.shown < std::chrono::milliseconds(100)) return;
  p.shown = now;
  double seconds = std::chrono::duration<double>(now - p.started).count();
  double mb = static_cast<double>(p.total + p.bytes.size()) / 1e6;
  if (p.expected != 0) {
    unsigned percent = static_cast<unsigned>(std::min<uint64_t>(100, p.bytes.size() * 100 / p.expected));
    std::fprintf(stderr, "\rScanning page %u: %3u%%  %.1f MB  %.1f MB/s ", p.number, percent, mb,
                 seconds > 0 ? mb / seconds : 0.0);
  } else {
    std::fprintf(stderr, "\rScanning page %u: %.1f MB  %.1f MB/s ", p.number, mb, seconds > 0 ? mb / seconds : 0.0);
  }
  std::fflush(stderr);
}

int32_t Callback(uint32_t, DeviceHandle*, uint8_t* buffer, uint32_t size, int32_t, int32_t, CallbackStatus* status) {
  Page& p = *gPage;
  std::lock_guard<std::mutex> lock(p.mutex);
  if (buffer != nullptr && size != 0 && size != 0xFFFFFFFFu) {
    if (p.bytes.size() + size > p.limit) {
      p.failure = QX_UNKNOWN_ERROR;  // the driver hands over more than a page can hold
    } else {
      p.bytes.insert(p.bytes.end(), buffer, buffer + size);
    }
  }
  if (status != nullptr) {
    for (int32_t code : status->lStatusCodes) {
      if (code == 0) continue;
      if (code == QX_END_OF_PAGE || code == QX_END_OF_FILE) {
        p.ended = true;
      } else if (IsMessage(code)) {
        p.messages.push_back(code);
      } else if (p.failure == 0) {
        p.failure = code;
      }
    }
  }
  if (p.progress) ShowProgress(p, p.ended);
  if (p.ended || p.failure != 0) p.changed.notify_all();
  return p.failure != 0 ? 1 : 0;
}

void Report(FILE* err, const char* what, int32_t code) {
  std::fprintf(err, "qxscan: %s failed: %s\n", what, StatusText(code).c_str());
}

// Starts the driver (and plugs in the virtual scanner first when asked to).
class Session {
 public:
  explicit Session(const Options& o) {
    if (o.virtualScanner) {
      qx::DemoScannerSetup setup;
      setup.sheets = o.sheets;
      scanner_ = qx::AttachDemoScanner(setup);
    }
  }
  ~Session() {
    if (opened_) QXTerminateDevice(kCallerId, &handle_);
    if (started_) QXTerminateDriver();
  }
  bool VirtualFailed(const Options& o) const { return o.virtualScanner && scanner_ == nullptr; }
  // The virtual scanner has nobody to press its button: it is pressed once as the wait begins.
  void PressVirtualButton() {
    if (scanner_) scanner_->PushButtonReport({0x01, 0, 0, 0, 0, 0, 0, 0});
  }
  int32_t Start() {
    int32_t r = QXInitializeDriver(kCallerId);
    started_ = r == QX_SUCCESS;
    return r;
  }
  int32_t Open(const std::string& device) {
    int32_t r = QXInitializeDevice(kCallerId, device.empty() ? nullptr : device.c_str(), &handle_);
    opened_ = r == QX_SUCCESS;
    return r;
  }
  DeviceHandle* Handle() { return &handle_; }

 private:
  std::shared_ptr<qx::VirtualScanner> scanner_;
  bool started_ = false, opened_ = false;
  DeviceHandle handle_ = 0;
};

std::string Text(const char* s, size_t limit) {
  if (s == nullptr) return std::string();
  size_t n = 0;
  while (n < limit && s[n] != '\0') ++n;
  return std::string(s, n);
}

// Polls the button until a report with any bit set comes (each poll waits a moment in the
// driver); 0 then, or the failing code.
int32_t WaitForButton(Session& session, FILE* err) {
  std::fprintf(err, "qxscan: waiting for the scanner's button...\n");
  std::fflush(err);
  session.PressVirtualButton();
  for (;;) {
    PushButtonInfo info;
    std::memset(&info, 0, sizeof info);
    PushButtonInfo* record = &info;
    const int32_t r = QXReadPushButton(kCallerId, session.Handle(), &record);
    if (r != QX_SUCCESS) return r;
    for (uint8_t b : info.byButtonStatus) {
      if (b != 0) return QX_SUCCESS;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// 1 when the feeder reports paper (bit 0 of its status), 0 when it is empty, or the failing code.
int32_t FeederHasPaper(Session& session) {
  const uint32_t feeder = 0;
  uint8_t status = 0;
  const int32_t r = QXSensorStatus(kCallerId, session.Handle(), &feeder, &status);
  if (r != QX_SUCCESS) return r;
  return (status & 0x01) != 0 ? 1 : 0;
}

}  // namespace

std::string StatusText(int32_t code) {
  for (const Name& n : kNames) {
    if (n.code == code) return std::to_string(code) + " (" + n.text + ")";
  }
  return std::to_string(code);
}

ScanParameter BuildScanParameter(const Options& o) {
  ScanParameter p;
  std::memset(&p, 0, sizeof p);
  p.wVersion = QX_RECORD_VERSION;
  p.wSize = sizeof p;
  p.wBaseRes = 300;
  p.dwWidth = kA4Width;
  p.dwLength = kA4Length;
  p.wXRes = p.wYRes = static_cast<uint16_t>(o.resolution);
  // Whole bytes of one-bit lines and every pixel multiple the scanner may ask for.
  p.dwPixelNum = kA4Width * o.resolution / 300 / 8 * 8;
  p.dwLineNum = kA4Length * o.resolution / 300;
  const bool jpeg = o.format == Format::Jpeg;
  switch (o.mode) {
    case Mode::Lineart:
      p.byBitsPerPixel = 1;
      p.dwScanMode = 0;
      break;
    case Mode::Gray:
      p.byBitsPerPixel = 8;
      p.dwScanMode = jpeg ? 0x6000002 : 2;
      break;
    case Mode::Color:
      p.byBitsPerPixel = 24;
      p.dwScanMode = jpeg ? 0x3000004 : 4;
      break;
  }
  p.dwBytesPerLine = p.byBitsPerPixel * p.dwPixelNum / 8;
  p.wScanMethod = o.source == Source::AdfDuplex ? 4 : 1;
  // No adjustment: the window carries contrast and brightness less 128.
  p.chContrast = static_cast<int8_t>(-128);
  p.chBrightness = static_cast<int8_t>(-128);
  p.byHighlight = 255;
  p.byShadow = 0;
  p.byThreshold = 128;
  p.wCtrlMode = 0;  // batch, each page to its end
  return p;
}

int ListDevices(const Options& o, FILE* out, FILE* err) {
  Session session(o);
  if (session.VirtualFailed(o)) {
    std::fprintf(err, "qxscan: the virtual scanner could not be plugged in\n");
    return 1;
  }
  int32_t r = session.Start();
  if (r != QX_SUCCESS) {
    Report(err, "QXInitializeDriver", r);
    return 1;
  }
  DeviceList* list = nullptr;
  int32_t count = 0;
  r = QXGetDeviceList(kCallerId, &list, &count);
  if (r != QX_SUCCESS) {
    Report(err, "QXGetDeviceList", r);
    return 1;
  }
  int shown = 0;
  for (DeviceNode* n = list != nullptr ? list->pDeviceNode : nullptr; n != nullptr && shown < count; n = n->pNext) {
    std::fprintf(out, "device `%s' is a %s %s (serial %s) on %s\n", Text(n->DeviceName, 256).c_str(),
                 Text(n->VendorName, 64).c_str(), Text(n->ModelName, 64).c_str(), Text(n->SerialNumber, 128).c_str(),
                 Text(n->Interface, 10).c_str());
    ++shown;
  }
  if (shown == 0) std::fprintf(out, "No scanners were found.\n");
  if (list != nullptr) QXMemFree(kCallerId, list);
  return 0;
}

int ScanBatch(const Options& o, FILE* out, FILE* err) {
  Session session(o);
  if (session.VirtualFailed(o)) {
    std::fprintf(err, "qxscan: the virtual scanner could not be plugged in\n");
    return 1;
  }
  int32_t r = session.Start();
  if (r != QX_SUCCESS) {
    Report(err, "QXInitializeDriver", r);
    return 1;
  }
  r = session.Open(o.device);
  if (r != QX_SUCCESS) {
    Report(err, o.device.empty() ? "opening the first scanner" : ("opening " + o.device).c_str(), r);
    return 1;
  }
  if (o.waitButton && (r = WaitForButton(session, err)) != QX_SUCCESS) {
    Report(err, "QXReadPushButton", r);
    return 1;
  }
  // An empty feeder is said as such before a job is started that could only fail.
  r = FeederHasPaper(session);
  if (r == 0) {
    std::fprintf(err, "qxscan: no paper in the feeder\n");
    return 1;
  }
  if (r != 1) {
    Report(err, "QXSensorStatus", r);
    return 1;
  }
  const ScanParameter param = BuildScanParameter(o);
  if ((r = QXSetParameter(kCallerId, session.Handle(), &param)) != QX_SUCCESS) {
    Report(err, "QXSetParameter", r);
    return 1;
  }
  if ((r = QXStartJob(kCallerId, session.Handle())) != QX_SUCCESS) {
    Report(err, "QXStartJob", r);
    return 1;
  }

  const bool jpeg = o.format == Format::Jpeg;
  const uint64_t pageBytes = static_cast<uint64_t>(param.dwBytesPerLine) * param.dwLineNum;
  // Raw pages come in blocks of whole lines, for the progress line; a JPEG page comes whole.
  const uint32_t block = jpeg ? 0 : param.dwBytesPerLine * std::max<uint32_t>(1, (1u << 20) / param.dwBytesPerLine);
  Page page;
  page.progress = o.progress;
  page.started = std::chrono::steady_clock::now();
  page.limit = pageBytes + (64u << 20);
  gPage = &page;
  std::vector<std::string> written;
  int status = 0;
  for (uint32_t number = 1;; ++number) {
    {
      std::lock_guard<std::mutex> lock(page.mutex);
      page.total += page.bytes.size();
      page.bytes.clear();
      page.ended = false;
      page.failure = 0;
      page.messages.clear();
      page.number = number;
      page.expected = jpeg ? 0 : pageBytes;
    }
    r = QXStartScan(kCallerId, session.Handle(), Callback, block);
    if (r == QX_NO_PAPER_IN_ADF && number > 1) break;  // the batch is done
    if (r != QX_SUCCESS) {
      if (o.progress) std::fputc('\n', stderr);
      Report(err, "QXStartScan", r);
      status = 1;
      break;
    }
    bool timedOut;
    {
      std::unique_lock<std::mutex> lock(page.mutex);
      timedOut = !page.changed.wait_for(lock, kPageTimeout, [&] { return page.ended || page.failure != 0; });
    }
    if (timedOut) QXStopScan(kCallerId, session.Handle(), 1);
    int32_t stop = QXStopScan(kCallerId, session.Handle(), 0);
    std::lock_guard<std::mutex> lock(page.mutex);
    for (int32_t m : page.messages) std::fprintf(err, "\nqxscan: page %u: %s\n", number, StatusText(m).c_str());
    int32_t failure = timedOut ? QX_HANDSHAKE_TIME_OUT : page.failure != 0 ? page.failure : IsMessage(stop) ? 0 : stop;
    if (failure != 0) {
      if (o.progress) std::fputc('\n', stderr);
      Report(err, ("page " + std::to_string(number)).c_str(), failure);
      status = 1;
      break;
    }
    if (page.bytes.empty()) {
      std::fprintf(err, "qxscan: page %u is empty, no file written\n", number);
      --number;
      continue;
    }
    std::string name = BatchFileName(o.batch, number), error;
    bool ok;
    if (jpeg) {
      ok = WriteFileBytes(name, page.bytes.data(), page.bytes.size(), &error);
    } else {
      PnmImage image;
      image.width = param.dwPixelNum;
      image.bitsPerPixel = param.byBitsPerPixel;
      image.bytesPerLine = param.dwBytesPerLine;
      image.height = static_cast<uint32_t>(page.bytes.size() / param.dwBytesPerLine);
      image.data = page.bytes.data();
      image.size = page.bytes.size();
      ok = WritePnm(name, image, &error);
    }
    if (!ok) {
      if (o.progress) std::fputc('\n', stderr);
      std::fprintf(err, "qxscan: %s\n", error.c_str());
      status = 1;
      break;
    }
    written.push_back(name);
  }
  QXStopJob(kCallerId, session.Handle());
  gPage = nullptr;
  if (o.progress && status == 0) std::fputc('\n', stderr);
  if (!written.empty()) {
    std::fprintf(out, "%zu page%s written: %s%s%s\n", written.size(), written.size() == 1 ? "" : "s",
                 written.front().c_str(), written.size() > 1 ? " ... " : "",
                 written.size() > 1 ? written.back().c_str() : "");
  }
  return status;
}

}  // namespace qxscan
