// Every command a job sends, failed once in every way the scanner can fail it. A clean run of
// each kind of job records the commands; then, for each of them, the job runs again with that
// command failed once: a check condition with a sense of each class the driver tells apart, a
// short transfer, a stalled pipe, a time-out, an undefined status byte or another command's
// ControlID in the status, the scanner leaving the bus. Each run must end
// with a clear status at the exports (a page that claims success is the scanner's picture),
// never hang, give the device lock back, and the next job on the reset or re-opened device
// must scan cleanly. The counts of outcomes are printed, not asserted.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api/DriverHooks.h"
#include "core/DeviceContext.h"
#include "device/CMW374.h"
#include "device/CapabilitySet.h"
#include "device/DeviceManager.h"
#include "pipeline/JpegTestSupport.h"
#include "platform/Clock.h"
#include "platform/DeviceLock.h"
#include "platform/Usb.h"
#include "platform/UsbVirtual.h"
#include "qxdrv.h"
#include "sim/ImageDelivery.h"
#include "sim/JpegPages.h"
#include "sim/PageSource.h"
#include "sim/VirtualScanner.h"
#include "support/Watchdog.h"

using namespace std::chrono_literals;
using namespace qx;

namespace {

constexpr uint32_t kCaller = 0x5E;

// Capabilities of models that take the JPEG roads: the registered model's list with the one that
// makes the driver decode the scanner's JPEG to raw lines (65), or re-encode it (64).
const uint32_t kDecodeToRawCapabilities[] = {8, 9, 10, 12, 19, 36, 37, 48, 59, 60, 61, 62, kCapNoJpeg, 0};
const uint32_t kReencodeCapabilities[] = {8, 9, 10, 12, 19, 36, 37, 48, 59, 60, 61, 62, kCapReencodeJpeg, 0};

// A model that scans in a JPEG mode of its own whatever raw mode the application asks for.
template <const uint32_t* Capabilities, uint32_t JpegMode>
class JpegModel : public CMW374 {
 public:
  JpegModel() : CMW374(Capabilities) {}
  void PrepareParameters(DeviceContext* context) override {
    CMW374::PrepareParameters(context);
    working.dwScanMode = JpegMode;
  }
  static CScanner* Make() { return new JpegModel; }
};

enum class Picture { Raw, JpegDecoded, JpegStream };

struct JobKind {
  const char* name;
  uint32_t mode;       // the application's
  uint16_t method;     // 1 front, 4 both sides
  uint16_t ctrl;       // 0 batch, 1 page mode, 2 fixed length, 4 continuous
  uint8_t duplexMode;  // the scanner's transfer mode for two sides
  uint32_t sheets;
  Picture picture;
  CScanner* (*factory)();  // null: the registered model
  uint32_t blockSize;
};

const JobKind kKinds[] = {
    {"batch gray", 2, 1, 0, 0, 2, Picture::Raw, nullptr, 0},
    {"two-sided colour, mode 0", 4, 4, 0, 0, 1, Picture::Raw, nullptr, 0},
    {"two-sided colour, mode 3", 4, 4, 0, 3, 1, Picture::Raw, nullptr, 0},
    {"two-sided colour, mode 7", 4, 4, 0, 7, 1, Picture::Raw, nullptr, 20000},
    {"two-sided gray, mode 6", 2, 4, 0, 6, 1, Picture::Raw, nullptr, 0},
    {"device JPEG decoded to raw", 2, 4, 0, 0, 1, Picture::JpegDecoded,
     &JpegModel<kDecodeToRawCapabilities, 0x6000002>::Make, 0},
    {"device JPEG decoded to raw, mode 6", 2, 4, 0, 6, 1, Picture::JpegDecoded,
     &JpegModel<kDecodeToRawCapabilities, 0x6000002>::Make, 0},
    {"raw re-encoded to JPEG", 0x3000004, 1, 2, 0, 1, Picture::JpegStream,
     &JpegModel<kReencodeCapabilities, 0x3000004>::Make, 0},
    {"page mode", 2, 1, 1, 0, 2, Picture::Raw, nullptr, 0},
    {"continuous", 2, 1, 4, 0, 2, Picture::Raw, nullptr, 6000},
};

constexpr uint32_t kPixels = 256, kLines = 64;

// The ways a command can fail.
// The pipe faults strike the data phase, or the command block where there is none; the status
// ways strike the status.
enum class Way { Check, Short, Stall, StallStatus, Timeout, TimeoutStatus, Unplug, BadStatus, WrongId };

struct FailureWay {
  const char* name;
  Way way;
  SimSense sense;  // for Check
  // A page event rather than a failure: the scanner says where the page ended, so its pages
  // need not be the whole picture.
  bool pageEvent;
};

std::vector<FailureWay> Ways() {
  return {
      {"recovered error", Way::Check, SimSense::Of(0x01, 0x0000), false},
      {"end of page", Way::Check, SimSense::EndOfPage(0), true},
      {"end of file", Way::Check, SimSense::EndOfFile(0), true},
      {"end of page and multifeed", Way::Check, SimSense::Of(0, 0x8016), true},
      {"multifeed", Way::Check, SimSense::Multifeed(), false},
      {"blank page", Way::Check, SimSense::BlankPage(), true},
      {"skew", Way::Check, SimSense::Skew(), false},
      {"no paper", Way::Check, SimSense::NoPaper(), false},
      {"paper jam", Way::Check, SimSense::Jam(), false},
      {"aborted", Way::Check, SimSense::Of(0x0B, 0x0000), false},
      {"invalid field", Way::Check, SimSense::InvalidField(), false},
      {"short transfer", Way::Short, {}, false},
      {"stalled pipe", Way::Stall, {}, false},
      {"stalled status", Way::StallStatus, {}, false},
      {"time-out", Way::Timeout, {}, false},
      {"status time-out", Way::TimeoutStatus, {}, false},
      {"unplugged", Way::Unplug, {}, false},
      {"undefined status byte", Way::BadStatus, {}, false},
      {"another ControlID in the status", Way::WrongId, {}, false},
  };
}

// One command position of the clean run.
struct Position {
  SimCommand command;
  uint32_t nth;  // among the commands of its opcode (and data type)
  SimDataPhase phase;
  uint64_t length;
  // The firmware answered it with a check condition of its own (an end of page): an injected
  // sense stands in for that event, so the page's bounds are the injected sense's word.
  bool checked;
};

std::string Describe(const SimCommand& c) {
  char text[48];
  if (c.IsReadOrSend()) {
    std::snprintf(text, sizeof text, "%s 0x%02X", c.Opcode() == sim_op::kRead ? "READ" : "SEND", c.DataTypeCode());
  } else {
    std::snprintf(text, sizeof text, "0x%02X", c.Opcode());
  }
  return text;
}

SimFault FaultAt(const Position& p, const FailureWay& w) {
  const uint8_t op = p.command.Opcode();
  const SimPhase data = p.phase == SimDataPhase::In    ? SimPhase::DataIn
                        : p.phase == SimDataPhase::Out ? SimPhase::DataOut
                                                       : SimPhase::Command;
  SimFault f;
  switch (w.way) {
    case Way::Check: {
      // The sense tells the truth about what the read delivered, as the firmware's own does.
      SimSense sense = w.sense;
      if (p.phase == SimDataPhase::In) sense.info = static_cast<uint32_t>(p.length);
      f = SimFault::Check(op, sense, p.nth);
      break;
    }
    case Way::Short:
      f = p.phase == SimDataPhase::None ? SimFault::Short(op, SimPhase::Status, 2, p.nth)
                                        : SimFault::Short(op, data, static_cast<uint32_t>(p.length / 2), p.nth);
      break;
    case Way::Stall: f = SimFault::StallAt(op, data, p.nth); break;
    case Way::StallStatus: f = SimFault::StallAt(op, SimPhase::Status, p.nth); break;
    case Way::Timeout: f = SimFault::TimeoutAt(op, data, p.nth); break;
    case Way::TimeoutStatus: f = SimFault::TimeoutAt(op, SimPhase::Status, p.nth); break;
    case Way::Unplug: f = SimFault::DisappearAt(op, data, p.nth); break;
    case Way::BadStatus: f = SimFault::BadStatus(op, 1, p.nth); break;
    case Way::WrongId: f = SimFault::WrongId(op, SimPhase::Status, p.nth); break;
  }
  if (p.command.IsReadOrSend()) f.ForDataType(p.command.DataTypeCode());
  return f;
}

// What the application got of one page.
struct Page {
  std::vector<uint8_t> bytes;
  std::vector<int32_t> codes;
  bool ended = false;
  bool failedCall = false;  // the call for a failed page (size, lines and pixels -1)
  int32_t stop = 0;
};

// What a job ended with.
struct JobResult {
  std::vector<Page> pages;
  std::vector<int32_t> failures;  // every failure code the exports or the callback gave, in order
  bool endMissing = false;        // a page never got its end
  uint32_t firstSheet = 0;
};

bool IsMessage(int32_t code) { return code == QX_MULTIPLE_FEED || code == QX_BLANK_PAGE; }
bool IsPageEnd(int32_t code) { return code == QX_END_OF_PAGE || code == QX_END_OF_FILE; }

class FaultSweep : public ::testing::TestWithParam<JobKind> {
 public:
  static FaultSweep* current;

  void SetUp() override {
    current = this;
    SetSleepDivisor(100);
    savedDeadline_ = DeviceLockDeadline();
    SetDeviceLockDeadline(1000);
    SelectUsbBus(UsbBus::Virtual);
    const JobKind& k = GetParam();
    ScannerProfile profile = DefaultScannerProfile();
    if (k.duplexMode != 0) profile.duplexTransferMode = k.duplexMode;
    // Interleaved sides take turns 16 lines at a time.
    if (k.duplexMode >= 1 && k.duplexMode <= 3) profile.duplexInterleave = 16;
    scanner = VirtualScanner::Create(profile);
    ASSERT_EQ(scanner->Attach(), kUsbOk);
    tables_ = DefaultDriverTables();
    if (k.factory != nullptr) {
      models_[0] = ModelTable[0];
      models_[0].factory = k.factory;
      InitEmptyModelEntry(&models_[1]);
      tables_.manager.models = std::span<const ModelEntry>(models_, 2);
    }
    ASSERT_EQ(StartDriver(1, tables_), QX_SUCCESS);
    ASSERT_EQ(QXInitializeDevice(kCaller, nullptr, &handle), QX_SUCCESS);
  }
  void TearDown() override {
    QXStopJob(kCaller, &handle);
    QXTerminateDevice(kCaller, &handle);
    QXTerminateDriver();
    scanner.reset();
    VirtualUsbDetachAll();
    SelectUsbBus(UsbBus::System);
    SetDeviceLockDeadline(savedDeadline_);
    SetSleepDivisor(1);
  }

  static int32_t Collect(uint32_t, DeviceHandle*, uint8_t* buffer, uint32_t size, int32_t, int32_t,
                         CallbackStatus* status) {
    FaultSweep* self = current;
    std::lock_guard<std::mutex> lock(self->mutex_);
    Page& page = self->job_.pages.back();
    if (buffer != nullptr && size != 0 && size != 0xFFFFFFFFu) page.bytes.insert(page.bytes.end(), buffer, buffer + size);
    if (size == 0xFFFFFFFFu) page.failedCall = page.ended = true;
    if (status != nullptr) {
      for (int32_t c : status->lStatusCodes) {
        if (c == 0) continue;
        page.codes.push_back(c);
        if (!IsMessage(c)) page.ended = true;
      }
    }
    self->changed_.notify_all();
    return 0;
  }

  ScanParameter Params() const {
    const JobKind& k = GetParam();
    ScanParameter p{};
    p.wVersion = QX_RECORD_VERSION;
    p.wSize = sizeof p;
    p.wXRes = p.wYRes = 200;
    p.dwPixelNum = kPixels;
    p.dwLineNum = kLines;
    p.byBitsPerPixel = (k.mode & 0xFF) == 4 ? 24 : 8;
    p.dwBytesPerLine = p.dwPixelNum * p.byBitsPerPixel / 8;
    p.dwScanMode = k.mode;
    p.wScanMethod = k.method;
    p.wCtrlMode = k.ctrl;
    return p;
  }
  uint32_t Sides() const { return GetParam().method == 4 ? 2 : 1; }

  void Fail(int32_t code) {
    if (code != QX_SUCCESS && !IsMessage(code)) job_.failures.push_back(code);
  }

  // One job as an application runs it: parameters, job start, pages until the feeder is empty
  // or a page fails, job stop.
  JobResult RunJob(uint32_t sheets) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      job_ = JobResult{};
      job_.firstSheet = scanner->Images()->SheetsFed();
    }
    scanner->SetSheets(sheets);
    const ScanParameter p = Params();
    // Only a page's calls and its stop carry messages; any other answer but 0 is a failure.
    auto failed = [&](int32_t r) {
      if (r != QX_SUCCESS) job_.failures.push_back(r);
      return r != QX_SUCCESS;
    };
    if (!failed(QXSetParameter(kCaller, &handle, &p)) && !failed(QXStartJob(kCaller, &handle))) {
      ScanPages(sheets * Sides());
    }
    failed(QXStopJob(kCaller, &handle));
    std::lock_guard<std::mutex> lock(mutex_);
    return job_;
  }

  void ScanPages(uint32_t expected) {
    for (uint32_t i = 0; i <= expected + 1; ++i) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        job_.pages.emplace_back();
      }
      const int32_t start = QXStartScan(kCaller, &handle, Collect, GetParam().blockSize);
      if (start != QX_SUCCESS) {
        std::lock_guard<std::mutex> lock(mutex_);
        job_.pages.pop_back();
        // The feeder found empty after the last page is the job's normal end.
        // Any other answer means the page did not start, whatever the code would mean in a callback.
        if (!(start == QX_NO_PAPER_IN_ADF && job_.pages.size() == expected && job_.failures.empty())) {
          job_.failures.push_back(start);
        }
        return;
      }
      bool ended;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        ended = changed_.wait_for(lock, 3s, [&] { return job_.pages.back().ended; });
        if (!ended) job_.endMissing = true;
      }
      const int32_t stop = QXStopScan(kCaller, &handle, 0);
      std::lock_guard<std::mutex> lock(mutex_);
      Page& page = job_.pages.back();
      page.stop = stop;
      for (int32_t c : page.codes) {
        // A failed page's codes are failures, whatever they would mean on a page that goes on.
        if (page.failedCall && c != QX_SUCCESS) {
          job_.failures.push_back(c);
        } else if (!IsPageEnd(c)) {
          Fail(c);
        }
      }
      if (page.failedCall && page.codes.empty()) job_.failures.push_back(QX_UNKNOWN_ERROR);
      Fail(stop);
      if (!ended || !job_.failures.empty()) return;
    }
  }

  // Whether a page is the scanner's picture of a side.
  bool IsPicture(const std::vector<uint8_t>& got, uint32_t sheet, uint32_t side) const {
    const SimPageFormat format = scanner->Images()->LastFormat();
    if (GetParam().picture == Picture::Raw) return got == SimRawSide(PatternPageSource(), format, sheet, side);
    SimJpegPage page;
    if (!EncodeSimJpegSide(PatternPageSource(), format, sheet, side, SimJpegForm::WholeStream, 0,
                           scanner->Images()->JpegTables(), &page)) {
      return false;
    }
    const qxtest::DecodedImage want = qxtest::DecodeJpeg(page.bytes);
    if (!want.ok) return false;
    std::vector<uint8_t> pixels = got;
    if (GetParam().picture == Picture::JpegStream) {
      const qxtest::DecodedImage image = qxtest::DecodeJpeg(got);
      if (!image.ok || image.width != want.width || image.height != want.height) return false;
      pixels = image.pixels;
    }
    if (pixels.size() != want.pixels.size()) return false;
    // Two decoders differ by rounding only; a stream encoded again also by a second lossy pass,
    // which on a page this small and dense comes to about 6 a sample. Another sheet or a shifted
    // page is many times that.
    uint64_t sum = 0;
    for (size_t i = 0; i < pixels.size(); ++i) sum += static_cast<uint64_t>(std::abs(pixels[i] - want.pixels[i]));
    const double limit = GetParam().picture == Picture::JpegStream ? 12.0 : 2.0;
    return static_cast<double>(sum) / static_cast<double>(pixels.size()) < limit;
  }

  // Why a job's result breaks the rules, or empty.
  std::string Broken(const JobResult& job, bool pageEvent, uint32_t sheets) const {
    if (job.endMissing) {
      std::string codes;
      for (int32_t c : job.pages.back().codes) codes += " " + std::to_string(c);
      return "page " + std::to_string(job.pages.size() - 1) + " never got its end; its codes:" + codes +
             ", its stop " + std::to_string(job.pages.back().stop);
    }
    if (pageEvent) return "";
    for (size_t i = 0; i < job.pages.size(); ++i) {
      const Page& page = job.pages[i];
      const bool failed = page.failedCall || std::any_of(page.codes.begin(), page.codes.end(),
                                      [](int32_t c) { return !IsPageEnd(c) && !IsMessage(c); }) ||
                          (page.stop != QX_SUCCESS && !IsMessage(page.stop));
      if (failed) break;  // a failed page may hold anything; the job ends with it
      const uint32_t sheet = job.firstSheet + static_cast<uint32_t>(i) / Sides();
      if (!IsPicture(page.bytes, sheet, static_cast<uint32_t>(i) % Sides())) {
        std::string codes;
        for (int32_t c : page.codes) codes += " " + std::to_string(c);
        return "page " + std::to_string(i) + " reported whole is not the scanner's picture (" +
               std::to_string(page.bytes.size()) + " bytes, codes" + codes + ", stop " + std::to_string(page.stop) +
               ", job's failures " + std::to_string(job.failures.size()) + ")";
      }
    }
    if (job.failures.empty() && job.pages.size() != sheets * Sides()) {
      return std::to_string(job.pages.size()) + " pages of " + std::to_string(sheets * Sides()) +
             " without a failure";
    }
    return "";
  }

  // The driver started afresh and the device opened, so that a job meets the device as the
  // first job after an open does (steps whose results are kept run again).
  void Reopen() {
    QXTerminateDevice(kCaller, &handle);
    QXTerminateDriver();
    ASSERT_EQ(StartDriver(1, tables_), QX_SUCCESS);
    ASSERT_EQ(QXInitializeDevice(kCaller, nullptr, &handle), QX_SUCCESS);
  }

  // The device back in use: plugged in again if it left, re-opened (or reset) by the export.
  // Its lock must be free: a held one makes the open wait out its deadline and fail.
  int32_t Recover(bool unplugged) {
    scanner->ClearFaults();
    // The only scanner on the bus comes back to its own port, the lowest free one.
    if (unplugged) {
      EXPECT_EQ(scanner->Attach(), kUsbOk);
    }
    return QXInitializeDevice(kCaller, nullptr, &handle);
  }

  std::shared_ptr<VirtualScanner> scanner;
  DeviceHandle handle = 0;

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  JobResult job_;
  uint32_t savedDeadline_ = 10000;
  DriverTables tables_{};
  ModelEntry models_[2]{};
};
FaultSweep* FaultSweep::current = nullptr;

TEST_P(FaultSweep, EveryCommandFailedOnceInEveryWay) {
  const JobKind& kind = GetParam();
  const uint32_t sheets = kind.sheets;

  // The clean run: its commands are the positions.
  std::vector<Position> positions;
  {
    qxtest::Watchdog dog(30s, std::string(kind.name) + ", clean run");
    scanner->ClearLog();
    const JobResult clean = RunJob(sheets);
    ASSERT_TRUE(clean.failures.empty()) << clean.failures.front();
    ASSERT_EQ(Broken(clean, false, sheets), "");
    std::map<std::pair<uint8_t, int32_t>, uint32_t> seen;
    for (const SimCommandRecord& r : scanner->CommandLog()) {
      const SimCommand& c = r.command;
      const int32_t type = c.IsReadOrSend() ? c.DataTypeCode() : -1;
      const uint32_t nth = ++seen[{c.Opcode(), type}];
      const SimDataPhase phase = r.dataInLength > 0 ? SimDataPhase::In : r.dataOutLength > 0 ? SimDataPhase::Out
                                                                                              : SimDataPhase::None;
      const bool checked = r.statusSent && r.status[2] == 2;
      positions.push_back({c, nth, phase, std::max(r.dataInLength, r.dataOutLength), checked});
    }
  }
  ASSERT_FALSE(positions.empty());

  const std::vector<FailureWay> ways = Ways();
  std::map<std::string, std::map<std::string, uint32_t>> table;  // way -> outcome -> runs
  for (size_t at = 0; at < positions.size(); ++at) {
    const Position& pos = positions[at];
    for (const FailureWay& way : ways) {
      const std::string what = std::string(kind.name) + ", command " + std::to_string(at) + " (" +
                               Describe(pos.command) + " #" + std::to_string(pos.nth) + "), " + way.name;
      SCOPED_TRACE(what);
      qxtest::Watchdog dog(30s, what);
      Reopen();
      scanner->ClearLog();
      scanner->InjectFault(FaultAt(pos, way));
      const JobResult job = RunJob(sheets);
      bool fired = false;
      for (const SimCommandRecord& r : scanner->CommandLog()) fired = fired || !r.faults.empty();
      EXPECT_EQ(Broken(job, way.pageEvent || (way.way == Way::Check && pos.checked), sheets), "");

      std::string outcome = !fired ? "not reached" : job.failures.empty() ? "clean" : std::to_string(job.failures.front());
      table[way.name][outcome] += 1;

      // The next job on the device brought back scans cleanly.
      ASSERT_EQ(Recover(fired && way.way == Way::Unplug), QX_SUCCESS);
      // A call that needs the device lock gets it within the shortened deadline.
      const uint32_t feeder = 0;
      uint8_t sensor = 0;
      ASSERT_EQ(QXSensorStatus(kCaller, &handle, &feeder, &sensor), QX_SUCCESS);
      const JobResult next = RunJob(1);
      ASSERT_TRUE(next.failures.empty()) << next.failures.front();
      ASSERT_EQ(Broken(next, false, 1), "");
      EXPECT_FALSE(scanner->State().reserved);
    }
  }

  std::printf("%s: %zu command positions\n", kind.name, positions.size());
  for (const FailureWay& way : ways) {
    std::printf("  %-32s", way.name);
    for (const auto& [outcome, runs] : table[way.name]) std::printf(" %s x%u,", outcome.c_str(), runs);
    std::printf("\n");
  }
}

// A command of the job other than an image read (a device step, the page's reserve, the release
// and media check after it) answered with one of a page's own events: the page fails, or its
// stop does once it came whole, with a code the application cannot take for the end of a page
// that came whole, nor for a message on a page that goes on.
class StepAnsweredWithAPageEvent : public FaultSweep {};

bool IsPlainFailure(int32_t code) {
  return code != QX_SUCCESS && !IsPageEnd(code) && !IsMessage(code) && code != QX_EOP_MULTIFEED;
}

TEST_P(StepAnsweredWithAPageEvent, FailsThePageWithAFailureCode) {
  struct Case {
    const char* what;
    SimFault fault;
    bool pageCameWhole;
  };
  const Case cases[] = {
      {"gamma, end of page", SimFault::Check(sim_op::kSend, SimSense::EndOfPage(0)).ForDataType(0x82), false},
      {"gamma, end of file", SimFault::Check(sim_op::kSend, SimSense::EndOfFile(0)).ForDataType(0x82), false},
      {"gamma, blank page", SimFault::Check(sim_op::kSend, SimSense::BlankPage()).ForDataType(0x82), false},
      {"gamma, end of page and multifeed", SimFault::Check(sim_op::kSend, SimSense::Of(0, 0x8016)).ForDataType(0x82),
       false},
      {"page's reserve, end of page", SimFault::Check(sim_op::kReserveUnit, SimSense::EndOfPage(0), 2), false},
      {"page's reserve, blank page", SimFault::Check(sim_op::kReserveUnit, SimSense::BlankPage(), 2), false},
      {"release after the page, end of page", SimFault::Check(sim_op::kReleaseUnit, SimSense::EndOfPage(0)), true},
      {"release after the page, blank page", SimFault::Check(sim_op::kReleaseUnit, SimSense::BlankPage()), true},
      {"media check after the page, end of file", SimFault::Check(sim_op::kMediaCheck, SimSense::EndOfFile(0), 2),
       true},
      {"media check after the page, blank page", SimFault::Check(sim_op::kMediaCheck, SimSense::BlankPage(), 2), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    qxtest::Watchdog dog(30s, c.what);
    Reopen();
    scanner->InjectFault(c.fault);
    const JobResult job = RunJob(1);
    EXPECT_FALSE(job.endMissing);
    ASSERT_EQ(job.pages.size(), 1u);
    const Page& page = job.pages[0];
    if (c.pageCameWhole) {
      EXPECT_TRUE(IsPicture(page.bytes, job.firstSheet, 0));
      EXPECT_TRUE(IsPlainFailure(page.stop)) << page.stop;
    } else {
      EXPECT_TRUE(page.bytes.empty());
      ASSERT_FALSE(page.codes.empty());
      EXPECT_TRUE(IsPlainFailure(page.codes.back())) << page.codes.back();
      EXPECT_EQ(page.stop, page.codes.back());
    }
    scanner->ClearFaults();
  }
}
INSTANTIATE_TEST_SUITE_P(FaultSweep, StepAnsweredWithAPageEvent, ::testing::Values(kKinds[0]),
                         [](const ::testing::TestParamInfo<JobKind>&) { return std::string("batch_gray"); });

INSTANTIATE_TEST_SUITE_P(FaultSweep, FaultSweep, ::testing::ValuesIn(kKinds),
                         [](const ::testing::TestParamInfo<JobKind>& info) {
                           std::string name = info.param.name;
                           for (char& ch : name) {
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           }
                           return name;
                         });

}  // namespace
