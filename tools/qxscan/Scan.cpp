#include "tools/qxscan/Scan.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "api/DriverHooks.h"
#include "sim/DemoScanner.h"
#include "tools/qxscan/Png.h"
#include "tools/qxscan/Pnm.h"

namespace qxscan {

namespace {

constexpr uint32_t kCallerId = 0x5158;
constexpr uint32_t kA4Width = 2480, kA4Length = 3508;  // at 300 dpi
constexpr uint16_t kVirtualInterleaveLines = 16;        // the virtual scanner's, in modes 1 to 3
constexpr auto kPageTimeout = std::chrono::minutes(5);
constexpr auto kCancelTimeout = std::chrono::seconds(30);
constexpr auto kPoll = std::chrono::milliseconds(50);
constexpr uint32_t kJpegBlock = 256u << 10;  // JPEG in blocks, so the progress line moves

// Ability record bits, as the driver's parameter check reads them.
constexpr uint32_t kModeLineart = 1u << 0, kModesGray = 7u << 3, kModesColor = 7u << 7;
constexpr uint32_t kMethodsFeeder = 0x70, kMethodsDuplex = 0x04;
constexpr uint8_t kJpegAllowed = 0x08;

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

constexpr const char* kNoScannerHint =
    "qxscan: no scanner found. Check that it is plugged in and switched on (lsusb lists it) and\n"
    "that your user may open it: the udev rule 60-qxdrv.rules gives access (README, \"Building for\n"
    "a real scanner\"). The driver log says why a device was left out; the README says how to\n"
    "turn it on.\n";

std::atomic<int> gInterrupt{0};

void OnInterrupt(int signal) {
  // A second signal: the user does not want to wait for the cancel.
  if (gInterrupt.exchange(signal) != 0) _exit(kExitSignal + signal);
}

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
  // Progress: the page's own bytes against what a raw page holds (0 for JPEG).
  bool progress = false;
  uint32_t number = 0;
  const char* side = "";  // " (front)", " (rear)" or nothing
  uint64_t expected = 0;
  std::chrono::steady_clock::time_point jobStarted, shown;
  uint64_t jobBytes = 0;  // of the pages before this one
};

Page* gPage = nullptr;

void ShowProgress(Page& p, bool force) {
  auto now = std::chrono::steady_clock::now();
  if (!force && now - p.shown < std::chrono::milliseconds(100)) return;
  p.shown = now;
  // The page's own bytes; the rate over the job, since a rear page may come already read.
  const double seconds = std::chrono::duration<double>(now - p.jobStarted).count();
  const double mb = static_cast<double>(p.bytes.size()) / 1e6;
  const double rate = seconds > 0 ? static_cast<double>(p.jobBytes + p.bytes.size()) / 1e6 / seconds : 0.0;
  if (p.expected != 0) {
    unsigned percent = static_cast<unsigned>(std::min<uint64_t>(100, p.bytes.size() * 100 / p.expected));
    std::fprintf(stderr, "\rScanning page %u%s: %3u%%  %.1f MB  %.1f MB/s   ", p.number, p.side, percent, mb, rate);
  } else {
    std::fprintf(stderr, "\rScanning page %u%s: %.2f MB  %.1f MB/s   ", p.number, p.side, mb, rate);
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

void Report(FILE* err, const std::string& what, int32_t code) {
  std::fprintf(err, "qxscan: %s failed: %s\n", what.c_str(), StatusText(code).c_str());
}

// Starts the driver (and plugs in the virtual scanner first when asked to); lets everything go
// in the destructor, whichever way the tool leaves.
class Session {
 public:
  explicit Session(const Options& o) {
    if (o.virtualScanner) {
      qx::DemoScannerSetup setup;
      setup.sheets = o.sheets;
      setup.duplexTransferMode = static_cast<uint8_t>(o.virtualDuplexMode);
      if (o.virtualDuplexMode >= 1 && o.virtualDuplexMode <= 3) setup.duplexInterleave = kVirtualInterleaveLines;
      setup.model = o.virtualModel;
      scanner_ = qx::AttachDemoScanner(setup);
    }
  }
  ~Session() {
    if (jobStarted_) QXStopJob(kCallerId, &handle_);
    if (opened_) QXTerminateDevice(kCallerId, &handle_);
    if (started_) QXTerminateDriver();
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // The driver started and the scanner opened; false after the message went to `err`.
  bool Open(const Options& o, FILE* err) {
    if (!Start(o, err)) return false;
    int32_t r = QXInitializeDevice(kCallerId, o.device.empty() ? nullptr : o.device.c_str(), &handle_);
    opened_ = r == QX_SUCCESS;
    if (opened_) return true;
    if (r == QX_NOT_FIND_SCANNER && o.device.empty()) {
      std::fputs(kNoScannerHint, err);
    } else {
      Report(err, o.device.empty() ? "opening the first scanner" : "opening " + o.device, r);
      if (r == QX_NOT_FIND_SCANNER) std::fputs("qxscan: qxscan -L lists the scanners\n", err);
    }
    return false;
  }
  bool Start(const Options& o, FILE* err) {
    if (o.virtualScanner && scanner_ == nullptr) {
      std::fprintf(err, "qxscan: the virtual scanner could not be plugged in\n");
      return false;
    }
    int32_t r;
    if (o.virtualScanner && o.virtualModel != qx::VirtualModel::Registered) {
      // A virtual model is none of the driver's own: the driver starts with its rows, as a
      // front end that brings its scanner's model would start it.
      qx::DriverTables tables = qx::DefaultDriverTables();
      tables.manager.models = qx::VirtualModelRows();
      r = qx::StartDriver(kCallerId, tables);
    } else {
      r = QXInitializeDriver(kCallerId);
    }
    started_ = r == QX_SUCCESS;
    if (!started_) Report(err, "QXInitializeDriver", r);
    return started_;
  }
  bool Ability(ScannerRange* range, FILE* err) {
    DeviceAbility* ability = nullptr;
    int32_t r = QXGetDeviceAbility(kCallerId, &handle_, &ability);
    if (r != QX_SUCCESS || ability == nullptr) {
      Report(err, "QXGetDeviceAbility", r);
      return false;
    }
    *range = RangeOfAbility(*ability);
    QXMemFree(kCallerId, ability);
    return true;
  }
  bool StartJob(FILE* err) {
    int32_t r = QXStartJob(kCallerId, &handle_);
    jobStarted_ = r == QX_SUCCESS;
    if (!jobStarted_) Report(err, "QXStartJob", r);
    return jobStarted_;
  }
  void StopJob() {
    if (jobStarted_) QXStopJob(kCallerId, &handle_);
    jobStarted_ = false;
  }
  DeviceHandle* Handle() { return &handle_; }
  // The virtual scanner has nobody to press its button: it is pressed once as the wait begins.
  void PressVirtualButton() {
    if (scanner_) scanner_->PushButtonReport({0x01, 0, 0, 0, 0, 0, 0, 0});
  }

 private:
  std::shared_ptr<qx::VirtualScanner> scanner_;
  bool started_ = false, opened_ = false, jobStarted_ = false;
  DeviceHandle handle_ = 0;
};

std::string Text(const char* s, size_t limit) {
  if (s == nullptr) return std::string();
  size_t n = 0;
  while (n < limit && s[n] != '\0') ++n;
  return std::string(s, n);
}

// The Target ID of the first scanner the driver lists.
std::string FirstDeviceName() {
  DeviceList* list = nullptr;
  int32_t count = 0;
  std::string name = "the first scanner";
  if (QXGetDeviceList(kCallerId, &list, &count) == QX_SUCCESS && list != nullptr && count > 0 &&
      list->pDeviceNode != nullptr) {
    name = Text(list->pDeviceNode->DeviceName, 256);
  }
  if (list != nullptr) QXMemFree(kCallerId, list);
  return name;
}

// Where one page goes: a file made when the page starts (and removed when it is not finished),
// or standard output.
class PageFile {
 public:
  PageFile(std::string path, FILE* out) : path_(std::move(path)), file_(path_.empty() ? out : nullptr) {}
  ~PageFile() { Abandon(); }
  PageFile(const PageFile&) = delete;
  PageFile& operator=(const PageFile&) = delete;

  bool Create(std::string* error) {
    if (path_.empty()) return true;
    file_ = std::fopen(path_.c_str(), "wb");
    if (file_ == nullptr) *error = "cannot create " + path_ + ": " + std::strerror(errno);
    return file_ != nullptr;
  }
  bool Finish(const std::vector<uint8_t>& bytes, std::string* error) {
    bool ok = bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), file_) == bytes.size();
    ok = (path_.empty() ? std::fflush(file_) == 0 : std::fclose(file_) == 0) && ok;
    if (!path_.empty()) file_ = nullptr;
    if (!ok) {
      *error = "cannot write " + (path_.empty() ? std::string("standard output") : path_) + ": " + std::strerror(errno);
      if (!path_.empty()) std::remove(path_.c_str());
      return false;
    }
    done_ = true;
    return true;
  }
  // The page did not come whole: its file goes.
  void Abandon() {
    if (done_ || path_.empty()) return;
    if (file_ != nullptr) std::fclose(file_);
    file_ = nullptr;
    std::remove(path_.c_str());
    done_ = true;
  }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
  FILE* file_;
  bool done_ = false;
};

bool EncodePage(const Options& o, const ScanParameter& param, const std::vector<uint8_t>& bytes,
                std::vector<uint8_t>* file, std::string* error) {
  if (o.format == Format::Jpeg) {
    *file = bytes;
    return true;
  }
  PnmImage image;
  image.width = param.dwPixelNum;
  image.bitsPerPixel = param.byBitsPerPixel;
  image.bytesPerLine = param.dwBytesPerLine;
  image.height = static_cast<uint32_t>(bytes.size() / param.dwBytesPerLine);
  image.data = bytes.data();
  image.size = bytes.size();
  return o.format == Format::Png ? EncodePng(image, file, error) : EncodePnm(image, file, error);
}

enum class PageEnd { Written, Empty, NoMorePaper, Failed, Interrupted };

// The scan of the job's pages, one at a time, through QXStartScan and QXStopScan.
class Scanner {
 public:
  Scanner(const Options& o, Session& session, FILE* out, FILE* err)
      : o_(o), session_(session), out_(out), err_(err), param_(BuildScanParameter(o)) {
    jpeg_ = o.format == Format::Jpeg;
    pageBytes_ = static_cast<uint64_t>(param_.dwBytesPerLine) * param_.dwLineNum;
    // Raw pages come in blocks of whole lines, JPEG in blocks of its own, for the progress line.
    block_ = jpeg_ ? kJpegBlock : param_.dwBytesPerLine * std::max<uint32_t>(1, (1u << 20) / param_.dwBytesPerLine);
    page_.progress = o.progress;
    page_.limit = pageBytes_ + (64u << 20);
    page_.jobStarted = std::chrono::steady_clock::now();
    gPage = &page_;
  }
  ~Scanner() { gPage = nullptr; }

  const ScanParameter& Parameter() const { return param_; }
  int Run();

 private:
  PageEnd ScanPage(uint32_t scanned, uint32_t number, const std::string& path);
  void ResetPage(uint32_t scanned, uint32_t number);
  bool WaitPage();
  PageEnd Interrupted(PageFile& file);
  void EndLine() {
    if (o_.progress) std::fputc('\n', stderr);
  }

  const Options& o_;
  Session& session_;
  FILE* out_;
  FILE* err_;
  const ScanParameter param_;
  bool jpeg_ = false;
  uint64_t pageBytes_ = 0;
  uint32_t block_ = 0;
  Page page_;
  bool timedOut_ = false;
};

void Scanner::ResetPage(uint32_t scanned, uint32_t number) {
  std::lock_guard<std::mutex> lock(page_.mutex);
  page_.jobBytes += page_.bytes.size();
  page_.bytes.clear();
  page_.ended = false;
  page_.failure = 0;
  page_.messages.clear();
  page_.number = number;
  page_.side = o_.source != Source::AdfDuplex ? "" : scanned % 2 == 1 ? " (front)" : " (rear)";
  page_.expected = jpeg_ ? 0 : pageBytes_;
  page_.shown = std::chrono::steady_clock::now();
}

// Until the page ends or fails, a signal comes or the page takes too long.
bool Scanner::WaitPage() {
  const auto deadline = std::chrono::steady_clock::now() + kPageTimeout;
  std::unique_lock<std::mutex> lock(page_.mutex);
  while (!page_.ended && page_.failure == 0) {
    if (PendingInterrupt() != 0) return false;
    if (std::chrono::steady_clock::now() >= deadline) {
      timedOut_ = true;
      return false;
    }
    page_.changed.wait_for(lock, kPoll);
  }
  return true;
}

// A signal mid-page: the driver cancels the page, which ends with its cancel status.
PageEnd Scanner::Interrupted(PageFile& file) {
  EndLine();
  QXStopScan(kCallerId, session_.Handle(), 1);
  {
    std::unique_lock<std::mutex> lock(page_.mutex);
    page_.changed.wait_for(lock, kCancelTimeout, [&] { return page_.ended || page_.failure != 0; });
  }
  QXStopScan(kCallerId, session_.Handle(), 0);
  file.Abandon();
  std::fprintf(err_, "qxscan: cancelled%s%s\n", file.Path().empty() ? "" : ", ", file.Path().c_str());
  return PageEnd::Interrupted;
}

PageEnd Scanner::ScanPage(uint32_t scanned, uint32_t number, const std::string& path) {
  ResetPage(scanned, number);
  int32_t r = QXStartScan(kCallerId, session_.Handle(), Callback, block_);
  if (r == QX_NO_PAPER_IN_ADF && scanned > 1) return PageEnd::NoMorePaper;
  if (r != QX_SUCCESS) {
    Report(err_, "QXStartScan", r);
    return PageEnd::Failed;
  }
  // The file is there once the page is under way (not before: a page that never starts leaves
  // a file of that name alone).
  PageFile file(path, out_);
  std::string error;
  if (!file.Create(&error)) {
    QXStopScan(kCallerId, session_.Handle(), 1);
    QXStopScan(kCallerId, session_.Handle(), 0);
    std::fprintf(err_, "qxscan: %s\n", error.c_str());
    return PageEnd::Failed;
  }
  if (!WaitPage() && !timedOut_) return Interrupted(file);
  if (timedOut_) QXStopScan(kCallerId, session_.Handle(), 1);
  int32_t stop = QXStopScan(kCallerId, session_.Handle(), 0);
  std::lock_guard<std::mutex> lock(page_.mutex);
  for (int32_t m : page_.messages) std::fprintf(err_, "\nqxscan: page %u: %s\n", number, StatusText(m).c_str());
  int32_t failure = timedOut_ ? QX_HANDSHAKE_TIME_OUT : page_.failure != 0 ? page_.failure : IsMessage(stop) ? 0 : stop;
  if (failure != 0) {
    EndLine();
    Report(err_, "page " + std::to_string(number), failure);
    return PageEnd::Failed;
  }
  if (page_.bytes.empty()) {
    std::fprintf(err_, "qxscan: page %u is empty, nothing written\n", number);
    return PageEnd::Empty;
  }
  std::vector<uint8_t> bytes;
  if (!EncodePage(o_, param_, page_.bytes, &bytes, &error) || !file.Finish(bytes, &error)) {
    EndLine();
    std::fprintf(err_, "qxscan: %s\n", error.c_str());
    return PageEnd::Failed;
  }
  return PageEnd::Written;
}

int Scanner::Run() {
  std::vector<std::string> written;
  int status = kExitDone;
  uint32_t number = o_.batchStart;
  const uint32_t wanted = o_.batch ? o_.batchCount : 1;  // 0: until the feeder is empty
  for (uint32_t scanned = 1; wanted == 0 || written.size() < wanted; ++scanned) {
    if (PendingInterrupt() != 0) {
      // Between pages: the pages written stay, no other starts.
      status = kExitSignal + PendingInterrupt();
      break;
    }
    const std::string path = o_.batch ? BatchFileName(o_.batchPattern, number) : o_.output;
    const PageEnd end = ScanPage(scanned, number, path);
    if (end == PageEnd::Written) {
      written.push_back(path.empty() ? "standard output" : path);
      ++number;
      continue;
    }
    if (end == PageEnd::Empty) continue;
    if (end == PageEnd::Interrupted) status = kExitSignal + PendingInterrupt();
    if (end == PageEnd::Failed) status = kExitFailed;
    break;
  }
  session_.StopJob();
  if (o_.progress && status == kExitDone) std::fputc('\n', stderr);
  if (!written.empty()) {
    std::fprintf(err_, "qxscan: %zu page%s written: %s%s%s\n", written.size(), written.size() == 1 ? "" : "s",
                 written.front().c_str(), written.size() > 1 ? " ... " : "",
                 written.size() > 1 ? written.back().c_str() : "");
  } else if (status == kExitDone) {
    std::fprintf(err_, "qxscan: no page was scanned\n");
    status = kExitFailed;
  }
  return status;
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
  p.wCtrlMode = o.fixedLength ? 0x2 : 0;  // batch, each page to its end (or to the asked length)
  return p;
}

ScannerRange RangeOfAbility(const DeviceAbility& a) {
  ScannerRange r;
  r.minResolution = a.wMinRes;
  r.maxResolution = std::min(a.wMaxXRes, a.wMaxYRes);
  r.lineart = (a.dwColorModes & kModeLineart) != 0;
  r.gray = (a.dwColorModes & kModesGray) != 0;
  r.color = (a.dwColorModes & kModesColor) != 0;
  r.jpeg = (a.byInquiry93 & kJpegAllowed) != 0;
  r.adf = (a.dwScanMethods & kMethodsFeeder) != 0;
  r.adfDuplex = (a.dwScanMethods & kMethodsDuplex) != 0;
  return r;
}

std::string AllOptionsText(const std::string& device, const ScannerRange& r, const Options& d) {
  auto join = [](std::initializer_list<std::pair<bool, const char*>> items) {
    std::string s;
    for (const auto& [on, name] : items) {
      if (on) s += (s.empty() ? "" : "|") + std::string(name);
    }
    return s.empty() ? std::string("(none)") : s;
  };
  const char* modes[] = {"Lineart", "Gray", "Color"};
  std::string text = "Options specific to device `" + device + "':\n";
  text += "    --mode " + join({{r.lineart, "Lineart"}, {r.gray, "Gray"}, {r.color, "Color"}}) + " [" +
          modes[static_cast<int>(d.mode)] + "]\n";
  text += "    --resolution " + std::to_string(r.minResolution) + ".." + std::to_string(r.maxResolution) + "dpi [" +
          std::to_string(d.resolution) + "]\n";
  text += "    --source " + join({{r.adf, "ADF"}, {r.adfDuplex, "ADF-Duplex"}}) + " [" +
          (d.source == Source::Adf ? "ADF" : "ADF-Duplex") + "]\n";
  text += "    --format " + join({{true, "pnm"}, {true, "png"}, {r.jpeg && (r.gray || r.color), "jpeg"}}) + " [" +
          FormatName(d.format) + "]\n";
  return text;
}

std::string CheckAgainstScanner(const Options& o, const ScannerRange& r) {
  if (o.resolution < r.minResolution || o.resolution > r.maxResolution) {
    return "--resolution=" + std::to_string(o.resolution) + " is outside the scanner's range, " +
           std::to_string(r.minResolution) + " to " + std::to_string(r.maxResolution) + " dpi (qxscan -A)";
  }
  if ((o.source == Source::Adf && !r.adf) || (o.source == Source::AdfDuplex && !r.adfDuplex)) {
    return "the scanner has no source " + std::string(o.source == Source::Adf ? "ADF" : "ADF-Duplex") + " (qxscan -A)";
  }
  const bool mode = o.mode == Mode::Lineart ? r.lineart : o.mode == Mode::Gray ? r.gray : r.color;
  if (!mode) return "the scanner has no such --mode (qxscan -A)";
  if (o.format == Format::Jpeg && !r.jpeg) return "the scanner sends no JPEG (qxscan -A)";
  return std::string();
}

void InstallInterruptHandlers() {
  struct sigaction action {};
  action.sa_handler = OnInterrupt;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

int PendingInterrupt() { return gInterrupt.load(); }

int ListDevices(const Options& o, FILE* out, FILE* err) {
  Session session(o);
  if (!session.Start(o, err)) return kExitFailed;
  DeviceList* list = nullptr;
  int32_t count = 0;
  int32_t r = QXGetDeviceList(kCallerId, &list, &count);
  if (r != QX_SUCCESS) {
    Report(err, "QXGetDeviceList", r);
    return kExitFailed;
  }
  int shown = 0;
  for (DeviceNode* n = list != nullptr ? list->pDeviceNode : nullptr; n != nullptr && shown < count; n = n->pNext) {
    std::fprintf(out, "device `%s' is a %s %s (serial %s) on %s\n", Text(n->DeviceName, 256).c_str(),
                 Text(n->VendorName, 64).c_str(), Text(n->ModelName, 64).c_str(), Text(n->SerialNumber, 128).c_str(),
                 Text(n->Interface, 10).c_str());
    ++shown;
  }
  if (list != nullptr) QXMemFree(kCallerId, list);
  if (shown == 0) std::fputs(kNoScannerHint, err);
  return kExitDone;
}

int ShowAllOptions(const Options& o, FILE* out, FILE* err) {
  Session session(o);
  ScannerRange range;
  if (!session.Open(o, err) || !session.Ability(&range, err)) return kExitFailed;
  std::fputs(AllOptionsText(o.device.empty() ? FirstDeviceName() : o.device, range, o).c_str(), out);
  return kExitDone;
}

// Polls the button until a report with any bit set comes (each poll waits a moment in the
// driver); 0 then, or the failing code.
int32_t WaitForButton(Session& session, FILE* err) {
  std::fprintf(err, "qxscan: waiting for the scanner's button...\n");
  std::fflush(err);
  session.PressVirtualButton();
  for (;;) {
    if (PendingInterrupt() != 0) return QX_READ_ABORT;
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

int Scan(const Options& o, FILE* out, FILE* err) {
  if (!o.batch && o.output.empty() && isatty(fileno(out))) {
    std::fprintf(err, "qxscan: the page would go to the terminal: give -o FILE, --batch, or redirect the output\n");
    return kExitBadOption;
  }
  Session session(o);
  ScannerRange range;
  if (!session.Open(o, err) || !session.Ability(&range, err)) return kExitFailed;
  if (const std::string why = CheckAgainstScanner(o, range); !why.empty()) {
    std::fprintf(err, "qxscan: %s\n", why.c_str());
    return kExitBadOption;
  }
  int32_t r = QX_SUCCESS;
  if (o.waitButton && (r = WaitForButton(session, err)) != QX_SUCCESS) {
    if (r == QX_READ_ABORT && PendingInterrupt() != 0) return kExitSignal + PendingInterrupt();
    Report(err, "QXReadPushButton", r);
    return kExitFailed;
  }
  // An empty feeder is said as such before a job is started that could only fail.
  r = FeederHasPaper(session);
  if (r == 0) {
    std::fprintf(err, "qxscan: no paper in the feeder\n");
    return kExitFailed;
  }
  if (r != 1) {
    Report(err, "QXSensorStatus", r);
    return kExitFailed;
  }
  Scanner scanner(o, session, out, err);
  r = QXSetParameter(kCallerId, session.Handle(), &scanner.Parameter());
  if (r != QX_SUCCESS) {
    Report(err, "QXSetParameter", r);
    return kExitFailed;
  }
  if (!session.StartJob(err)) return kExitFailed;
  return scanner.Run();
}

}  // namespace qxscan
