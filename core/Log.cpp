// The driver log: registry settings, the Logger with its ring and writer thread, hex dumps, dump
// files, the processor clock and the start banner.
#include "core/Log.h"

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <bit>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <shared_mutex>

#include "platform/Alloc.h"
#include "platform/Clock.h"
#include "platform/Cpu.h"
#include "platform/Files.h"
#include "platform/Registry.h"
#include "platform/Sync.h"
#include "platform/System.h"
#include "platform/Thread.h"

#ifndef QXDRV_VERSION_MAJOR
#define QXDRV_VERSION_MAJOR 0
#define QXDRV_VERSION_MINOR 0
#define QXDRV_VERSION_PATCH 0
#endif

namespace qx {

namespace {

constexpr const char* kSettingsKey = "Software\\Fennory\\TWAIN";
constexpr const char* kLogFileName = "QXDrv.txt";
constexpr const char* kDefaultFolder = "C:\\";
// The folder and the log path fit the settings' 256 and 260 bytes with their terminators.
constexpr size_t kMaxLogPathChars = 259;
constexpr size_t kMaxFolderChars = kMaxLogPathChars - 9;  // room for "QXDrv.txt"
constexpr uint32_t kSavePathRead = 4096;
constexpr uint32_t kRingSize = 0x80000;
// Every line, prefix and CR LF included, fits this; the ring keeps this much room at its end.
constexpr uint32_t kLineLimit = 256;
constexpr size_t kTextEnd = kLineLimit - 2;  // the text stops here; CR LF follow
constexpr uint32_t kThreadPlaces = 8;
constexpr uint32_t kWriterPassMs = 10;
constexpr size_t kDumpPathLimit = 511;
constexpr uint32_t kClockSamples = 9;

struct WriterContext {
  std::atomic<uint32_t> stop{0};
  std::atomic<uint32_t> stopped{0};
};

struct Logger {
  uint32_t level = 0;
  bool timeFlag = false;
  bool idsFlag = false;
  bool buffered = false;
  bool tickCountFlag = false;  // never set here: lines carry milliseconds from the clock
  std::string path;
  char* buffer = nullptr;
  uint32_t bufferSize = 0;
  // The ring: offsets into `buffer`, guarded by ringLock.
  uint32_t readOffset = 0;
  uint32_t writeOffset = 0;
  uint32_t ringSize = 0;
  uint32_t endGap = 0;
  uint32_t writerThreadId = 0;
  Handle writerThread = nullptr;
  CritSec ringLock;
  CritSec lineLock;
  bool locksReady = false;
  // Written by each worker thread at its start and end; 0 is a free place.
  std::atomic<uint32_t> threads[kThreadPlaces] = {};
  WriterContext writer;
};

// Start and stop of the log are serialised; the logger pointer is read under a shared lock so
// that CloseLog never frees a logger a line is being written to.
std::mutex g_lifecycle;
std::shared_mutex g_loggerLock;
Logger* g_logger = nullptr;

std::atomic<uint32_t> g_debugLevel{0};
std::atomic<bool> g_loaded{false};
std::atomic<double> g_cpuMhz{0.0};
std::mutex g_settingsMutex;
std::string g_folder;
std::string g_path;
bool g_dumpsAllowed = false;

std::atomic<bool> g_holdWriter{false};
std::atomic<uint64_t> g_ringWaits{0};

std::string CurrentFolderSetting() {
  std::lock_guard<std::mutex> lock(g_settingsMutex);
  return g_folder;
}

std::string CurrentLogPath() {
  std::lock_guard<std::mutex> lock(g_settingsMutex);
  return g_path;
}

// Writes the text at `out` so that it and a CR LF take at most kLineLimit bytes, and returns the
// line's length. A prefix or text that does not fit is cut.
size_t ComposeLine(const Logger* logger, uint32_t threadId, uint32_t place, const char* format, va_list args,
                   char* out) {
  size_t pos = 0;
  auto advance = [&pos](int written) {
    if (written > 0) pos = std::min(kTextEnd, pos + static_cast<size_t>(written));
  };
  if (logger != nullptr && logger->idsFlag) {
    advance(std::snprintf(out + pos, kTextEnd - pos + 1, "%x-%x:", CurrentProcessId(), threadId));
  }
  if (logger != nullptr && logger->timeFlag) {
    double ms = logger->tickCountFlag ? static_cast<double>(TickCount()) : GetClockMs();
    advance(std::snprintf(out + pos, kTextEnd - pos + 1, "%.3f : ", ms));
  }
  // Place 0 and threads outside the table get no indentation.
  for (uint32_t i = 0; place < kThreadPlaces && i < place; ++i) {
    advance(std::snprintf(out + pos, kTextEnd - pos + 1, "    "));
  }
  const size_t textStart = pos;
  advance(std::vsnprintf(out + pos, kTextEnd - pos + 1, format != nullptr ? format : "(null)", args));
  // Texts from the device (string descriptors, inquiry texts) may hold line ends or escapes:
  // replaced, so that no value can end a line early or forge another.
  for (size_t i = textStart; i < pos; ++i) {
    const unsigned char c = static_cast<unsigned char>(out[i]);
    if ((c < 0x20 && c != '\t') || c == 0x7F) out[i] = '?';
  }
  out[pos++] = '\r';
  out[pos++] = '\n';
  return pos;
}

// Room for one more line. The line goes at the write offset, which always has kLineLimit bytes
// before the ring's end. Behind the read offset it must stop short of it; ahead of it, the wrap
// to the start must not land on a read offset of 0, where a full ring would look empty.
bool RingHasRoom(const Logger* logger) {
  uint32_t read = logger->readOffset;
  uint32_t write = logger->writeOffset;
  if (write < read) return read - write > kLineLimit;
  if (read == 0) return logger->ringSize - write >= 2 * kLineLimit;
  return true;
}

void WaitRingSpace(Logger* logger) {
  for (;;) {
    {
      CritSecGuard guard(&logger->ringLock);
      if (RingHasRoom(logger)) return;
    }
    g_ringWaits.fetch_add(1);
    SleepMs(kWriterPassMs);
  }
}

void CommitLine(Logger* logger, uint32_t length) {
  CritSecGuard guard(&logger->ringLock);
  logger->writeOffset += length;
  if (logger->ringSize - logger->writeOffset < kLineLimit) {
    logger->endGap = logger->ringSize - logger->writeOffset;
    logger->writeOffset = 0;
  }
}

// Appends what the producers committed since the last pass. A file that cannot be opened loses
// those bytes: the ring must move on or the producers would wait for ever.
void WriterPass(Logger* logger) {
  uint32_t read, write, gap;
  {
    CritSecGuard guard(&logger->ringLock);
    read = logger->readOffset;
    write = logger->writeOffset;
    gap = logger->endGap;
  }
  if (read == write) return;
  const bool wrapped = write < read;
  if (wrapped) {
    uint32_t end = logger->ringSize - gap;
    if (end > read) AppendToFile(logger->path.c_str(), logger->buffer + read, end - read);
    if (write > 0) AppendToFile(logger->path.c_str(), logger->buffer, write);
  } else {
    AppendToFile(logger->path.c_str(), logger->buffer + read, write - read);
  }
  CritSecGuard guard(&logger->ringLock);
  logger->readOffset = write;
  // Only the gap this pass consumed: a producer may have wrapped again since the snapshot.
  if (wrapped) logger->endGap = 0;
}

uint32_t WriterMain(void* argument) {
  auto* logger = static_cast<Logger*>(argument);
  while (logger->writer.stop.load() == 0) {
    SleepMs(kWriterPassMs);
    if (!g_holdWriter.load()) WriterPass(logger);
  }
  // Lines committed while the last pass ran are still in the ring.
  WriterPass(logger);
  logger->writer.stopped.store(1);
  EndWorkerThread();
  return 0;
}

void DestroyLogger(Logger* logger) {
  if (logger == nullptr) return;
  if (HandleIsValid(&logger->writerThread)) {
    logger->writer.stop.store(1);
    WaitForHandle(&logger->writerThread);
    HandleClose(&logger->writerThread);
  }
  if (logger->locksReady) {
    CritSecDelete(&logger->ringLock);
    CritSecDelete(&logger->lineLock);
  }
  QxFree(logger->buffer);
  delete logger;
}

Logger* CreateLogger(const std::string& path, bool timeFlag, bool idsFlag, bool buffered, uint32_t level) {
  auto* logger = new (std::nothrow) Logger;
  if (logger == nullptr) return nullptr;
  logger->level = level;
  logger->timeFlag = timeFlag;
  logger->idsFlag = idsFlag;
  logger->buffered = buffered;
  logger->path = path;
  if (level == 0) return logger;  // inert: refuses every line
  logger->threads[0].store(CurrentThreadId());
  if (!CritSecInit(&logger->ringLock)) {
    DestroyLogger(logger);
    return nullptr;
  }
  if (!CritSecInit(&logger->lineLock)) {
    CritSecDelete(&logger->ringLock);
    DestroyLogger(logger);
    return nullptr;
  }
  logger->locksReady = true;
  logger->bufferSize = buffered ? kRingSize : kLineLimit;
  logger->buffer = static_cast<char*>(QxAlloc(logger->bufferSize));
  if (logger->buffer == nullptr) {
    DestroyLogger(logger);
    return nullptr;
  }
  if (buffered) {
    logger->ringSize = kRingSize;
    if (!CreateWorkerThread(&logger->writerThread, WriterMain, logger, &logger->writerThreadId)) {
      // Without its writer a buffered logger would fill and stall every thread that logs.
      DestroyLogger(logger);
      return nullptr;
    }
  }
  return logger;
}

int FormatLogLine(Logger* logger, uint32_t threadId, uint32_t level, const char* format, va_list args) {
  if (logger->level == 0 || level > logger->level) return 0;
  uint32_t place = kThreadPlaces;
  for (uint32_t i = 0; i < kThreadPlaces; ++i) {
    if (logger->threads[i].load(std::memory_order_relaxed) == threadId) {
      place = i;
      break;
    }
  }
  CritSecGuard line(&logger->lineLock);
  if (logger->buffered) {
    WaitRingSpace(logger);
    // Bytes past the write offset belong to this producer until the commit.
    size_t length = ComposeLine(logger, threadId, place, format, args, logger->buffer + logger->writeOffset);
    CommitLine(logger, static_cast<uint32_t>(length));
    return static_cast<int>(length);
  }
  size_t length = ComposeLine(logger, threadId, place, format, args, logger->buffer);
  AppendToFile(logger->path.c_str(), logger->buffer, length);
  return static_cast<int>(length);
}

int64_t DaysSinceEpoch(int64_t unixSeconds) {
  int64_t days = unixSeconds / 86400;
  if (unixSeconds % 86400 < 0) --days;
  return days;
}

void DeleteAgedLog(const std::string& path, uint32_t days) {
  if (!FileExists(path.c_str())) return;
  int64_t created = 0;
  if (!GetFileCreationTime(path.c_str(), &created)) return;
  if (DaysSinceEpoch(UnixTimeNow()) - DaysSinceEpoch(created) >= static_cast<int64_t>(days)) {
    DeleteFilePath(path.c_str());
  }
}

bool DumpFilePath(const char* name, std::string* out) {
  if (name == nullptr || name[0] == '\0') return false;
  {
    std::lock_guard<std::mutex> lock(g_settingsMutex);
    if (!g_dumpsAllowed) return false;
  }
  // A dump file stays in the log folder whatever the name holds.
  if (std::strchr(name, '/') != nullptr || std::strchr(name, '\\') != nullptr || std::strcmp(name, ".") == 0 ||
      std::strcmp(name, "..") == 0) {
    return false;
  }
  std::string folder = CurrentFolderSetting();
  if (folder.empty()) return false;
  *out = folder + name;
  return out->size() <= kDumpPathLimit;
}

}  // namespace

uint32_t DebugLevel() { return g_debugLevel.load(std::memory_order_relaxed); }
std::string LogFolder() { return CurrentFolderSetting(); }
std::string LogPath() { return CurrentLogPath(); }
bool LogSettingsLoaded() { return g_loaded.load(); }

namespace {

// The folder the log and dumps go to, from the SAVEPATH value (null when missing). A value that
// is not an absolute folder, or does not fit, is not followed: the private default folder takes
// its place and `note` says why, for the log.
std::string ResolveLogFolder(const char* savePath, std::string* note) {
  const std::string setting = savePath != nullptr ? savePath : kDefaultFolder;
  std::string folder = NormaliseFolder(setting);
  const char* refusal = nullptr;
  if (folder[0] != '/') {
    refusal = "is not an absolute folder";
  } else if (folder.size() > kMaxFolderChars) {
    refusal = "is too long";
  }
  if (refusal == nullptr) return folder;
  folder = PrivateLogFolder();
  *note = "SAVEPATH \"" + setting.substr(0, 64) + (setting.size() > 64 ? "..." : "") + "\" " + refusal +
          ": the log goes to " + folder;
  return folder;
}

// Makes the log folder. The default folder must be the user's own; a SAVEPATH folder is made
// where it is missing. A folder that cannot be made is said once on standard error.
void PrepareLogFolder(const std::string& folder, bool isDefault) {
  std::string why;
  const bool ok = isDefault ? MakePrivateFolder(folder, &why) : CreateFolder(folder.c_str());
  if (!ok) {
    if (why.empty()) why = folder + " cannot be created (" + std::strerror(errno) + ")";
    // Said under the log file's own key: the file's refused opens then add no second line.
    ReportOnce(folder + kLogFileName, "the driver log cannot be written: " + why);
  }
}

}  // namespace

void LoadLogSettings() {
  std::lock_guard<std::mutex> life(g_lifecycle);
  if (g_loaded.load()) return;
  std::string folder = CurrentFolderSetting();
  std::string note;
  uint32_t level = g_debugLevel.load();
  uint32_t buffered = 1;
  uint32_t deleteDays = 0;
  bool isDefault = folder.empty();
  if (RegKey key = RegOpenKey(Hive::LocalMachine, kSettingsKey)) {
    // Read into more than the folder holds, so that a longer value is seen as too long and not
    // followed cut short.
    std::string savePath(kSavePathRead, '\0');
    const bool haveSavePath = RegQueryString(key, "SAVEPATH", savePath.data(), kSavePathRead);
    folder = ResolveLogFolder(haveSavePath ? savePath.c_str() : nullptr, &note);
    isDefault = folder == PrivateLogFolder();
    uint32_t debugLevel = 0, driverLevel = 0;
    RegQueryDword(key, "DEBUGLEVEL", &debugLevel);
    RegQueryDword(key, "DRIVERLEVEL", &driverLevel);
    level = std::max(debugLevel, driverLevel);
    if (!RegQueryDword(key, "BUFFERED_LOG", &buffered)) buffered = 1;
    if (!RegQueryDword(key, "DELETELOG", &deleteDays)) deleteDays = 0;
    RegCloseKey(key);
  } else if (folder.empty()) {
    folder = PrivateLogFolder();
  }
  std::string path = folder + kLogFileName;
  // Level 0 touches no file and no folder.
  if (level != 0) PrepareLogFolder(folder, isDefault);
  std::string dumpRefusal;
  const bool dumps = level != 0 && FolderIsOwnAndClosed(folder, &dumpRefusal);
  {
    std::lock_guard<std::mutex> lock(g_settingsMutex);
    g_folder = folder;
    g_path = path;
    g_dumpsAllowed = dumps;
  }
  g_debugLevel.store(level);
  if (deleteDays != 0 && level != 0) DeleteAgedLog(path, deleteDays);
  // Only log lines use the clock; with the log off the measurement's busy wait is skipped.
  if (level != 0) MeasureCpuClock();
  Logger* logger = CreateLogger(path, true, true, buffered != 0, level);
  {
    std::unique_lock<std::shared_mutex> lock(g_loggerLock);
    g_logger = logger;
  }
  LogSystemInfo();
  if (!note.empty()) PrintLog(1, "%s", note.c_str());
  // Dumps hold scanned pages: only a folder nobody else can write to takes them.
  if (level != 0 && !dumps) PrintLog(1, "dump files are not written: %s", dumpRefusal.c_str());
  g_loaded.store(true);
}

void CloseLog() {
  std::lock_guard<std::mutex> life(g_lifecycle);
  {
    // Held while the writer drains the ring, so that direct appends only follow its lines.
    std::unique_lock<std::shared_mutex> lock(g_loggerLock);
    DestroyLogger(g_logger);
    g_logger = nullptr;
  }
  g_loaded.store(false);
}

int PrintLog(uint32_t level, const char* format, ...) {
  uint32_t debugLevel = g_debugLevel.load(std::memory_order_relaxed);
  // Level 0 is the log switched off: no line, no file.
  if (debugLevel == 0 || level > debugLevel) return 0;
  va_list args;
  va_start(args, format);
  int written = 0;
  {
    std::shared_lock<std::shared_mutex> lock(g_loggerLock);
    if (g_logger != nullptr) {
      written = FormatLogLine(g_logger, CurrentThreadId(), level, format, args);
      va_end(args);
      return written;
    }
  }
  std::string path = CurrentLogPath();
  if (!path.empty()) {
    char line[kLineLimit];
    size_t length = ComposeLine(nullptr, 0, 0, format, args, line);
    if (AppendToFile(path.c_str(), line, length)) written = static_cast<int>(length);
  }
  va_end(args);
  return written;
}

void LogHexDump(uint32_t level, const void* bytes, uint32_t count) {
  if (level > DebugLevel() || bytes == nullptr) return;
  const auto* p = static_cast<const unsigned char*>(bytes);
  for (uint64_t offset = 0; offset < count; offset += 16) {
    char row[96];
    int n = std::snprintf(row, sizeof(row), "%04x : ", static_cast<unsigned>(offset));
    uint64_t end = std::min<uint64_t>(offset + 16, count);
    for (uint64_t i = offset; i < end; ++i) {
      n += std::snprintf(row + n, sizeof(row) - static_cast<size_t>(n), "%02x ", p[i]);
    }
    PrintLog(level, "%s", row);
  }
}

void RegisterLogThread(uint32_t threadId) {
  if (threadId == 0) return;
  std::shared_lock<std::shared_mutex> lock(g_loggerLock);
  if (g_logger == nullptr) return;
  for (auto& place : g_logger->threads) {
    uint32_t expected = 0;
    if (place.compare_exchange_strong(expected, threadId)) return;
  }
}

void UnregisterLogThread(uint32_t threadId) {
  if (threadId == 0) return;
  std::shared_lock<std::shared_mutex> lock(g_loggerLock);
  if (g_logger == nullptr) return;
  for (auto& place : g_logger->threads) {
    uint32_t expected = threadId;
    if (place.compare_exchange_strong(expected, 0)) return;
  }
}

void DeleteDumpFile(const char* name) {
  std::string path;
  if (DumpFilePath(name, &path)) DeleteFilePath(path.c_str());
}

void AppendDumpFile(const char* name, const void* bytes, uint32_t count) {
  std::string path;
  if (bytes == nullptr && count > 0) return;
  if (DumpFilePath(name, &path)) AppendToFile(path.c_str(), bytes, count);
}

std::string SanitizeDumpName(const char* text) { return text != nullptr ? SanitizeFileName(text) : std::string(); }

double GetClockMs() {
  double mhz = g_cpuMhz.load(std::memory_order_relaxed);
  if (mhz <= 0.0) return static_cast<double>(PerfCounter()) / 1e6;  // before the first measurement
  return static_cast<double>(ReadTimeStamp()) / 1000.0 / mhz;
}

void MeasureCpuClock() {
  TimingScope placement;
  const uint64_t frequency = PerfFrequency();
  if (frequency == 0) return;
  // A twentieth of a second per sample; the test clock shortens it.
  uint32_t divisor = SleepDivisor();
  uint64_t interval = std::max<uint64_t>(1, frequency / 20 / (divisor == 0 ? 1 : divisor));
  uint64_t perf0 = PerfCounter();
  uint64_t stamp0 = ReadTimeStamp();
  double sum = 0.0;
  for (uint32_t i = 0; i < kClockSamples; ++i) {
    uint64_t perf1;
    do {
      perf1 = PerfCounter();
    } while (perf1 - perf0 < interval);
    uint64_t stamp1 = ReadTimeStamp();
    double mhz = static_cast<double>((stamp1 - stamp0) / 1000) / 1000.0 *
                 (static_cast<double>(frequency) / static_cast<double>(perf1 - perf0));
    sum += mhz;
    perf0 = perf1;
    stamp0 = stamp1;
  }
  g_cpuMhz.store(sum / kClockSamples);
}

double CpuClockMhz() { return g_cpuMhz.load(); }

void LogSystemInfo() {
  if (DebugLevel() < 1) return;
  SystemTime t = LocalTime();
  PrintLog(1, "============Debug Start============");
  PrintLog(1, "Date: %d/%d/%d %02d:%02d:%02d", t.year, t.month, t.day, t.hour, t.minute, t.second);
  PrintLog(1, "Process ID: %x", CurrentProcessId());
  OsVersion os = GetOsVersion();
  PrintLog(1, "%s: Version %d.%d build %d %s", os.system.c_str(), static_cast<int>(os.major),
           static_cast<int>(os.minor), static_cast<int>(os.build), os.servicePack.c_str());
  MemoryStatus m{};
  GetMemoryStatus(&m);
  using ull = unsigned long long;
  PrintLog(1, "MemoryStatus.dwMemoryLoad : %u", m.memoryLoad);
  PrintLog(1, "MemoryStatus.ullTotalPhys : %llu", static_cast<ull>(m.totalPhys));
  PrintLog(1, "MemoryStatus.ullAvailPhys : %llu", static_cast<ull>(m.availPhys));
  PrintLog(1, "MemoryStatus.ullTotalPageFile : %llu", static_cast<ull>(m.totalPageFile));
  PrintLog(1, "MemoryStatus.ullAvailPageFile : %llu", static_cast<ull>(m.availPageFile));
  PrintLog(1, "MemoryStatus.ullTotalVirtual : %llu", static_cast<ull>(m.totalVirtual));
  PrintLog(1, "MemoryStatus.ullAvailVirtual : %llu", static_cast<ull>(m.availVirtual));
  PrintLog(1, "MemoryStatus.ullAvailExtendedVirtual : %llu", static_cast<ull>(m.availExtendedVirtual));
  std::string brand = CpuBrandString();
  if (!brand.empty()) PrintLog(1, "CPU Name String : %s", brand.c_str());
  uint32_t regs[4];
  CpuId(1, regs);
  PrintLog(1, "CPU Family %d Model %d Stepping %d", static_cast<int>((regs[0] >> 8) & 0xF),
           static_cast<int>((regs[0] >> 4) & 0xF), static_cast<int>(regs[0] & 0xF));
  PrintLog(1, "CPU count : %d", std::popcount(ProcessAffinityMask() & 0xFFu));
  PrintLog(1, "CPU frequency : %.3f Mhz", CpuClockMhz());
  PrintLog(1, "Driver dll (%s) version = %d.%d.%d.%d", LibraryFilePath().c_str(), QXDRV_VERSION_MAJOR,
           QXDRV_VERSION_MINOR, QXDRV_VERSION_PATCH, 0);
}

void ResetLogForTest() {
  CloseLog();
  std::lock_guard<std::mutex> life(g_lifecycle);
  g_debugLevel.store(0);
  {
    std::lock_guard<std::mutex> lock(g_settingsMutex);
    g_folder.clear();
    g_path.clear();
    g_dumpsAllowed = false;
  }
  g_holdWriter.store(false);
  g_ringWaits.store(0);
}

void HoldLogWriterForTest(bool hold) { g_holdWriter.store(hold); }
uint64_t LogRingWaitsForTest() { return g_ringWaits.load(); }

}  // namespace qx
