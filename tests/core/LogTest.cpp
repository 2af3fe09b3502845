/*
 * Drives the driver log from its registry settings to the bytes in its file. The fixture gives
 * each test an in-memory registry and a scratch folder; a test writes settings, calls
 * LoadLogSettings, prints, and reads the file back. Settings count only when no log is loaded, so
 * tests that start the log repeatedly call ResetLogForTest first. Lines of an unbuffered log can
 * be read at once, while a buffered log has to be closed before its file is complete. The later
 * tests put hostile files, shared folders and unusable paths in the log's way.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/Log.h"
#include "platform/Clock.h"
#include "platform/Files.h"
#include "platform/Registry.h"
#include "platform/System.h"
#include "platform/Thread.h"
#include "support/HostileFiles.h"
#include "support/ScopedEnv.h"
#include "support/ScratchFolder.h"
#include "support/Watchdog.h"

using namespace qx;
using namespace std::chrono_literals;

namespace {

// The tests write every log setting under this one key, so it has to be the key LoadLogSettings
// reads.
constexpr const char* kKey = "Software\\Fennory\\TWAIN";

// Linux keeps one entry per live thread in this folder. The count includes the test's own threads,
// so it means something only against an earlier count.
size_t ThreadCount() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// The text of a prefixed line: everything after "pid-tid:ms : ".
std::string TextOf(const std::string& line) {
  // Cuts at the first separator only, so a hex dump row keeps the " : " that follows its offset. A
  // line without a separator comes back whole.
  size_t at = line.find(" : ");
  return at == std::string::npos ? line : line.substr(at + 3);
}

// A small pattern match: '#' stands for one or more digits, '*' for any text.
bool Matches(const char* text, const char* pattern) {
  // The pattern must cover the whole text: when it ends, the text must end too.
  if (*pattern == '\0') return *text == '\0';
  // Tries the empty match first, then gives up one character of text at a time.
  if (*pattern == '*') return Matches(text, pattern + 1) || (*text != '\0' && Matches(text + 1, pattern));
  if (*pattern == '#') {
    if (!std::isdigit(static_cast<unsigned char>(*text))) return false;
    // Tries each length of the digit run, so that a following '#' can take the rest: "##" matches
    // "12" and "123" but not "1".
    while (std::isdigit(static_cast<unsigned char>(*text))) {
      ++text;
      if (Matches(text, pattern + 1)) return true;
    }
    return false;
  }
  return *text == *pattern && Matches(text + 1, pattern + 1);
}
bool Matches(const std::string& text, const std::string& pattern) { return Matches(text.c_str(), pattern.c_str()); }

// Splits "pid-tid:ms.mmm : text" into its parts; false when the line has another shape.
bool ParsePrefix(const std::string& line, unsigned long* pid, unsigned long* tid, std::string* text) {
  size_t dash = line.find('-'), colon = line.find(':'), sep = line.find(" : ");
  if (dash == std::string::npos || colon == std::string::npos || sep == std::string::npos || dash > colon ||
      colon > sep) {
    return false;
  }
  std::string ms = line.substr(colon + 1, sep - colon - 1);
  // The pattern accepts three or more decimals; the length check then allows only the point and
  // exactly three, as in "12.345".
  if (!Matches(ms, "#.###") || ms.size() - ms.find('.') != 4) return false;
  // The first character that is not a lower-case hex digit must be the dash, and the next one
  // after it the colon.
  if (line.find_first_not_of("0123456789abcdef") != dash ||
      line.find_first_not_of("0123456789abcdef", dash + 1) != colon) {
    return false;
  }
  *pid = std::stoul(line.substr(0, dash), nullptr, 16);
  *tid = std::stoul(line.substr(dash + 1, colon - dash - 1), nullptr, 16);
  *text = line.substr(sep + 3);
  // The outputs are written only after all checks of the shape have passed, so a false result
  // leaves them alone.
  return true;
}

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.Path().empty());
    // Whatever an earlier test left loaded has to go first, because LoadLogSettings keeps a log
    // that is already running.
    ResetLogForTest();
    RegUseMemory();
    RegClearMemory();
    SetSleepDivisor(20);  // faster writer passes and clock samples
    // A log whose SAVEPATH is missing or refused goes to the private folder; placing that inside
    // the scratch folder keeps such logs within the test.
    SetPrivateLogFolderForTest(dir_.File("private"));
  }
  void TearDown() override {
    SetPrivateLogFolderForTest("");
    // The log is shut down while the in-memory registry and the short sleeps are still in force;
    // only then are they switched back.
    ResetLogForTest();
    RegClearMemory();
    RegUseFiles();
    SetSleepDivisor(1);
  }

  void SetDword(const char* name, uint32_t value) { RegSetDword(Hive::LocalMachine, kKey, name, value); }
  void SetSavePath(const std::string& path) { RegSetString(Hive::LocalMachine, kKey, "SAVEPATH", path.c_str()); }
  // A log in the scratch folder at `level`, buffered or not.
  void StartLog(uint32_t level, bool buffered) {
    // The settings must be in the registry before the load, and no log may be loaded yet, or the
    // call changes nothing.
    SetSavePath(dir_.Path());
    SetDword("DEBUGLEVEL", level);
    SetDword("BUFFERED_LOG", buffered ? 1 : 0);
    LoadLogSettings();
  }
  std::string LogFile() const { return dir_.File("QXDrv.txt"); }
  // The file's lines without their CR LF; a last line without one fails the test.
  std::vector<std::string> Lines() const {
    // For a buffered log call CloseLog first; until then the writer may still hold lines.
    std::string text = qxtest::ReadWholeFile(LogFile());
    std::vector<std::string> lines;
    size_t pos = 0;
    while (pos < text.size()) {
      size_t end = text.find("\r\n", pos);
      if (end == std::string::npos) {
        ADD_FAILURE() << "line without CR LF: " << text.substr(pos);
        break;
      }
      lines.push_back(text.substr(pos, end - pos));
      pos = end + 2;
    }
    return lines;
  }
  // Texts of the lines that start with `marker` after their prefix.
  std::vector<std::string> TextsStartingWith(const std::string& marker) const {
    std::vector<std::string> out;
    for (const std::string& line : Lines()) {
      std::string text = TextOf(line);
      // rfind from position 0 tests for a prefix without searching the rest of the text.
      if (text.rfind(marker, 0) == 0) out.push_back(text);
    }
    return out;
  }

  // Declared first and so destroyed last: the watchdog also covers the removal of the folder.
  qxtest::Watchdog dog_{30s, "log test"};
  qxtest::ScratchFolder dir_;
  // Must stay below dir_, whose path it uses. Being destroyed earlier, it puts TMPDIR back before
  // the folder goes.
  qxtest::ScopedEnv tmp_{"TMPDIR", dir_.Path()};
};

}  // namespace

TEST_F(LogTest, DebugLevelIsTheLargerOfTheTwoLevels) {
  // The last case shows that levels compare as unsigned numbers: as a signed value 0xFFFFFFFF
  // would be -1 and lose to 1.
  struct Case {
    uint32_t debug, driver, level;
  } cases[] = {{1, 3, 3}, {5, 2, 5}, {0, 0, 0}, {1, 0xFFFFFFFFu, 0xFFFFFFFFu}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.debug);
    ResetLogForTest();
    SetSavePath(dir_.Path());
    SetDword("DEBUGLEVEL", c.debug);
    SetDword("DRIVERLEVEL", c.driver);
    LoadLogSettings();
    EXPECT_EQ(DebugLevel(), c.level);
  }
  ResetLogForTest();
  SetDword("DEBUGLEVEL", 1);
  SetDword("DRIVERLEVEL", 3);
  SetDword("BUFFERED_LOG", 0);
  LoadLogSettings();
  // A line at exactly the debug level is written; one level above it is dropped and returns 0.
  EXPECT_GT(PrintLog(3, "level three"), 0);
  EXPECT_EQ(PrintLog(4, "level four"), 0);
  EXPECT_EQ(TextsStartingWith("level").size(), 1u);
}

TEST_F(LogTest, SavePathBecomesTheLogFolder) {
  struct Case {
    bool set;
    std::string savePath;
    std::string folder;
  } cases[] = {
      {true, dir_.Path(), dir_.Path() + "/"},
      {true, dir_.Path() + "/", dir_.Path() + "/"},
      {true, "C:\\", dir_.Path() + "/private/"},  // the private folder stands in for the default
      {false, "", dir_.Path() + "/private/"},     // a missing value is "C:\"
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.savePath);
    ResetLogForTest();
    // Without this the case with no SAVEPATH would find the value the case before it had set.
    RegClearMemory();
    if (c.set) SetSavePath(c.savePath);
    SetDword("DEBUGLEVEL", 1);
    SetDword("BUFFERED_LOG", 0);
    LoadLogSettings();
    EXPECT_EQ(LogFolder(), c.folder);
    EXPECT_EQ(LogPath(), c.folder + "QXDrv.txt");
    EXPECT_TRUE(FileExists(LogPath().c_str()));  // the banner went there
  }
  // A start while loaded keeps the running log and its settings.
  SetSavePath("/elsewhere");
  LoadLogSettings();
  // The last case left the log in the private folder, so that is the folder which must survive the
  // second load.
  EXPECT_EQ(LogFolder(), dir_.Path() + "/private/");
}

TEST_F(LogTest, LevelZeroCreatesNoFileAndStartsNoThread) {
  // Covers both ways to have no log: no settings at all, and an explicit level of 0.
  for (bool keyPresent : {false, true}) {
    SCOPED_TRACE(keyPresent);
    ResetLogForTest();
    RegClearMemory();
    if (keyPresent) {
      SetSavePath(dir_.Path());
      SetDword("DEBUGLEVEL", 0);
      // Asks for buffering on purpose: the unchanged thread count shows that level 0 wins over it.
      SetDword("BUFFERED_LOG", 1);
    }
    size_t threads = ThreadCount();
    LoadLogSettings();
    EXPECT_TRUE(LogSettingsLoaded());
    EXPECT_EQ(DebugLevel(), 0u);
    EXPECT_EQ(ThreadCount(), threads);
    // Level 0 switches off even lines printed at level 0, although 0 is not above the debug level.
    EXPECT_EQ(PrintLog(0, "nothing"), 0);
    EXPECT_EQ(PrintLog(1, "nothing"), 0);
    LogHexDump(0, "abc", 3);
    CloseLog();
    EXPECT_EQ(PrintLog(0, "nothing after close"), 0);
    // The scratch folder has to be completely empty, so no private folder was made either.
    EXPECT_TRUE(std::filesystem::is_empty(dir_.Path()));
  }
}

TEST_F(LogTest, BufferedLogRunsOneWriterThreadUntilClosed) {
  // Taken before the log starts, so that the writer is the only difference expected below.
  size_t threads = ThreadCount();
  StartLog(1, true);
  EXPECT_EQ(ThreadCount(), threads + 1);
  PrintLog(1, "buffered line");
  CloseLog();
  // The joined thread's last instructions may still run for a moment after the join.
  for (int i = 0; i < 2000 && ThreadCount() != threads; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(ThreadCount(), threads);
  EXPECT_EQ(TextsStartingWith("buffered line").size(), 1u);
}

TEST_F(LogTest, LinePrefixAndIndentationByThreadPlace) {
  StartLog(1, false);
  PrintLog(1, "main %d", 7);
  unsigned long pid = 0, tid = 0;
  std::string text;
  std::vector<std::string> lines = Lines();
  ASSERT_FALSE(lines.empty());
  ASSERT_TRUE(ParsePrefix(lines.back(), &pid, &tid, &text)) << lines.back();
  EXPECT_EQ(pid, CurrentProcessId());
  EXPECT_EQ(tid, CurrentThreadId());
  EXPECT_EQ(text, "main 7");  // place 0: no indentation

  // Other ids take the places before the worker; a full table leaves it without a place.
  struct Case {
    // The main thread holds place 0, and each place indents by four blanks. With two ids taken the
    // worker gets place 3 and 12 blanks; with seven taken all eight places are used and it gets
    // none, like a thread that never registers.
    uint32_t taken;
    bool registers;
    size_t blanks;
  } cases[] = {{0, true, 4}, {2, true, 12}, {6, true, 28}, {7, true, 0}, {0, false, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.taken);
    // These ids lie above the largest thread id Linux hands out, so they cannot clash with the
    // worker's.
    for (uint32_t i = 0; i < c.taken; ++i) RegisterLogThread(0x7FFF0000u + i);
    uint32_t workerId = 0;
    std::thread worker([&c, &workerId] {
      workerId = CurrentThreadId();
      if (c.registers) RegisterLogThread(workerId);
      PrintLog(1, "worker");
      if (c.registers) UnregisterLogThread(workerId);
    });
    // The join makes the worker's line the last one in the file before it is read.
    worker.join();
    // Frees the places again, so the next case starts with only the main thread registered.
    for (uint32_t i = 0; i < c.taken; ++i) UnregisterLogThread(0x7FFF0000u + i);
    lines = Lines();
    ASSERT_TRUE(ParsePrefix(lines.back(), &pid, &tid, &text)) << lines.back();
    EXPECT_EQ(tid, workerId);
    EXPECT_EQ(text, std::string(c.blanks, ' ') + "worker");
  }
}

TEST_F(LogTest, BufferedAndUnbufferedHoldTheSameLinesAcrossRingWraps) {
  // About 800 KiB of lines of many lengths: the 512 KiB ring wraps while the writer is held,
  // so its first wrap meets a read offset still at 0. No line reaches the 256-byte cut: where
  // that falls in the text depends on the width of the thread id in the line's prefix, which
  // differs between the two runs' threads.
  constexpr int kLines = 6000;
  auto produce = [] {
    std::string pad(200, '.');
    for (int i = 0; i < kLines; ++i) PrintLog(1, "line %05d %.*s", i, (i * 37) % 200, pad.c_str());
  };
  std::vector<std::vector<std::string>> results;
  // The unbuffered run comes first and serves as the reference for the buffered one.
  for (bool buffered : {false, true}) {
    SCOPED_TRACE(buffered);
    ResetLogForTest();
    std::filesystem::remove(LogFile());
    StartLog(1, buffered);
    std::atomic<bool> done{false};
    // Held before the producer starts, so that no line leaves the ring while it fills.
    if (buffered) HoldLogWriterForTest(true);
    std::thread producer([&] {
      produce();
      done = true;
    });
    if (buffered) {
      while (!done && LogRingWaitsForTest() == 0) SleepMs(1);
      // The loop above ends once the producer has had to wait for room, or has finished. The
      // writer must then be released, or a waiting producer would never end and the join would
      // hang.
      HoldLogWriterForTest(false);
    }
    producer.join();
    // Writes out what is still in the ring; the file is complete only after this.
    CloseLog();
    results.push_back(TextsStartingWith("line "));
  }
  ASSERT_EQ(results[0].size(), static_cast<size_t>(kLines));
  EXPECT_EQ(results[1].size(), static_cast<size_t>(kLines));
  // Finds the first differing line for the message. The vectors are compared as a plain bool
  // below, so a failure does not print thousands of lines.
  size_t same = 0;
  while (same < results[0].size() && same < results[1].size() && results[0][same] == results[1][same]) ++same;
  EXPECT_TRUE(results[0] == results[1]) << "first difference at line " << same << ":\n  "
                                        << (same < results[0].size() ? results[0][same] : "") << "\n  "
                                        << (same < results[1].size() ? results[1][same] : "");
  // Without this check the test could pass without the ring ever being full.
  EXPECT_GT(LogRingWaitsForTest(), 0u);  // the held writer did fill the ring
}

TEST_F(LogTest, LongTextIsCutAndNullTextPrinted) {
  for (bool buffered : {false, true}) {
    SCOPED_TRACE(buffered);
    ResetLogForTest();
    std::filesystem::remove(LogFile());
    StartLog(1, buffered);
    std::string longText(1000, 'x');
    // The result counts the bytes written, so it is the cut length of 256 and not the length of
    // the formatted text.
    EXPECT_EQ(PrintLog(1, "long %s", longText.c_str()), 256);
    // volatile hides the null from the compiler, which could otherwise warn about the call or
    // change it.
    const char* volatile nothing = nullptr;
    PrintLog(1, "null %s", nothing);
    CloseLog();
    auto longLines = TextsStartingWith("long ");
    ASSERT_EQ(longLines.size(), 1u);
    // Lines() strips the line ends, so the length including CR LF has to be measured in the raw
    // text.
    std::string raw = qxtest::ReadWholeFile(LogFile());
    size_t at = raw.find("long ");
    size_t lineStart = raw.rfind("\r\n", at) + 2;
    EXPECT_EQ(raw.find("\r\n", at) + 2 - lineStart, 256u);  // the whole line, CR LF included
    EXPECT_EQ(TextsStartingWith("null "), std::vector<std::string>{"null (null)"});
  }
}

TEST_F(LogTest, HexDumpRowsOfSixteenBytes) {
  StartLog(2, false);
  unsigned char bytes[20];
  // Gives 0x00, 0x11 up to 0xff for the first sixteen bytes. From 16 on the product is cut to a
  // byte: 16 x 17 = 272 becomes 0x10.
  for (int i = 0; i < 20; ++i) bytes[i] = static_cast<unsigned char>(i * 17);
  LogHexDump(2, bytes, 20);
  LogHexDump(3, bytes, 20);  // above the debug level
  // An empty dump writes no row, not even an offset.
  LogHexDump(2, bytes, 0);
  auto rows = TextsStartingWith("00");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0], "0000 : 00 11 22 33 44 55 66 77 88 99 aa bb cc dd ee ff ");
  // Offsets are hexadecimal, so 0010 is byte 16; the short last row is not padded.
  EXPECT_EQ(rows[1], "0010 : 10 21 32 43 ");
}

TEST_F(LogTest, AfterCloseLinesAppendDirectlyWithoutPrefix) {
  StartLog(2, true);
  PrintLog(1, "before close");
  CloseLog();
  EXPECT_FALSE(LogSettingsLoaded());
  // Closing unloads the settings but keeps the level, which still filters the direct lines below.
  EXPECT_EQ(DebugLevel(), 2u);
  // 13 is the 11 characters of the text plus CR LF; no prefix is counted.
  EXPECT_EQ(PrintLog(2, "after %s", "close"), 13);
  EXPECT_EQ(PrintLog(3, "too detailed"), 0);
  std::vector<std::string> lines = Lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(TextOf(lines[lines.size() - 2]), "before close");
  EXPECT_EQ(lines.back(), "after close");
}

TEST_F(LogTest, DeleteLogRemovesALogOfThatAgeOrOlder) {
  // A log goes when its age reaches the limit: at 7 days, ages 7 and 8 are deleted and 6 is kept.
  // A limit of 0 deletes nothing, and neither does a start at level 0.
  struct Case {
    uint32_t deleteDays;
    int ageDays;
    uint32_t level;
    bool deleted;
  } cases[] = {{7, 7, 1, true}, {7, 8, 1, true}, {7, 6, 1, false}, {7, 30, 0, false}, {0, 30, 1, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.deleteDays << " days, age " << c.ageDays << ", level " << c.level);
    ResetLogForTest();
    // Written anew for each case; the old line later tells a continued file from a replaced one.
    qxtest::WriteWholeFile(LogFile(), "old line\r\n");
    // The age is set through the file's creation time, which needs extended attributes here;
    // without them the test cannot run.
    if (!SetFileCreationTime(LogFile().c_str(), UnixTimeNow() - int64_t{c.ageDays} * 86400)) {
      GTEST_SKIP() << "no extended attributes here";
    }
    SetSavePath(dir_.Path());
    SetDword("DEBUGLEVEL", c.level);
    SetDword("BUFFERED_LOG", 0);
    SetDword("DELETELOG", c.deleteDays);
    LoadLogSettings();
    std::string text = qxtest::ReadWholeFile(LogFile());
    EXPECT_EQ(text.find("old line") == std::string::npos, c.deleted);
  }
}

TEST_F(LogTest, DumpFilesStayInTheLogFolder) {
  StartLog(3, false);
  // Only the serial-number part is sanitized, losing its slashes, dots and blank. The suffix is
  // added afterwards and keeps its own dash and dot.
  std::string name = SanitizeDumpName("SN/../42 x") + "-IORawFront001.raw";
  EXPECT_EQ(name, "SN42x-IORawFront001.raw");
  AppendDumpFile(name.c_str(), "abc", 3);
  AppendDumpFile(name.c_str(), "de", 2);
  // A second dump under the same name extends the file.
  EXPECT_EQ(qxtest::ReadWholeFile(dir_.File(name)), "abcde");
  DeleteDumpFile(name.c_str());
  EXPECT_FALSE(FileExists(dir_.File(name).c_str()));
  EXPECT_EQ(SanitizeDumpName(nullptr), "");

  // The folder must exist, or "sub/x.raw" would fail for lack of a folder and prove nothing about
  // the name check.
  std::filesystem::create_directory(dir_.File("sub"));
  // These names contain a separator of either kind, point to the parent folder, or are too long
  // for a file name.
  for (const std::string& bad : {std::string("sub/x.raw"), std::string("../x.raw"), std::string(".."),
                                 std::string("a\\b"), std::string(600, 'n')}) {
    AppendDumpFile(bad.c_str(), "z", 1);
  }
  AppendDumpFile(nullptr, "z", 1);
  EXPECT_TRUE(std::filesystem::is_empty(dir_.File("sub")));
  EXPECT_FALSE(FileExists((dir_.Path() + "/../x.raw").c_str()));
  size_t files = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir_.Path())) ++files;
  EXPECT_EQ(files, 2u);  // the log and the folder "sub"
}

TEST_F(LogTest, StartBannerLines) {
  StartLog(1, false);
  std::vector<std::string> texts;
  for (const std::string& line : Lines()) texts.push_back(TextOf(line));
  // Twelve fixed lines, then four about the CPU and the driver. The CPU name line may be present
  // in between.
  ASSERT_GE(texts.size(), 16u);
  OsVersion os = GetOsVersion();
  char process[32], windows[512];
  // The process ID is printed in hex, as in the line prefixes.
  std::snprintf(process, sizeof(process), "Process ID: %x", CurrentProcessId());
  utsname u{};
  ASSERT_EQ(uname(&u), 0);
  // The system it runs on, in the line's own shape.
  std::snprintf(windows, sizeof(windows), "%s: Version %u.%u build %u %s", u.sysname, os.major, os.minor, os.build,
                u.version);
  EXPECT_EQ(texts[0], "============Debug Start============");
  EXPECT_TRUE(Matches(texts[1], "Date: #/#/# ##:##:##")) << texts[1];
  EXPECT_EQ(texts[2], process);
  EXPECT_EQ(texts[3], windows);
  const char* memory[] = {"dwMemoryLoad", "ullTotalPhys", "ullAvailPhys", "ullTotalPageFile", "ullAvailPageFile",
                          "ullTotalVirtual", "ullAvailVirtual", "ullAvailExtendedVirtual"};
  for (size_t i = 0; i < 8; ++i) {
    EXPECT_TRUE(Matches(texts[4 + i], std::string("MemoryStatus.") + memory[i] + " : #")) << texts[4 + i];
  }
  size_t next = 12;
  // This line is optional, so the index moves on only when it is there.
  if (texts[next].rfind("CPU Name String : ", 0) == 0) ++next;
  EXPECT_TRUE(Matches(texts[next], "CPU Family # Model # Stepping #")) << texts[next];
  ++next;
  EXPECT_TRUE(Matches(texts[next], "CPU count : #")) << texts[next];
  ++next;
  EXPECT_TRUE(Matches(texts[next], "CPU frequency : #.### Mhz")) << texts[next];
  ++next;
  // The '*' stands for the folder of the test binary, which is the module named here because the
  // driver code runs inside it.
  EXPECT_TRUE(Matches(texts[next], "Driver dll (/*test_core) version = #.#.#.#")) << texts[next];
  EXPECT_GT(CpuClockMhz(), 0.0);
}

// ---- The log in a process that may be privileged, beside other users.

TEST_F(LogTest, APlantedLogFileTakesNoLineAndStopsNoThread) {
  for (qxtest::Hostile kind : qxtest::AllHostileKinds()) {
    for (bool buffered : {false, true}) {
      SCOPED_TRACE(std::string(qxtest::HostileName(kind)) + (buffered ? " buffered" : " unbuffered"));
      // A planted file that makes an open or a write block ends in a watchdog failure instead of a
      // hang.
      qxtest::Watchdog dog(20s, "logging to a planted file");
      qxtest::ScratchFolder folder;
      const std::string victim = folder.File("victim");
      std::string skip;
      if (!qxtest::PlantHostile(kind, folder.File("QXDrv.txt"), victim, &skip)) {
        // A kind that cannot be planted on this system is passed over only if the helper gives a
        // reason.
        ASSERT_FALSE(skip.empty());
        continue;
      }
      // The capture file lies in the fixture's folder, apart from the one with the planted log,
      // and the capture starts before the log does.
      qxtest::StderrCapture err(dir_.File("stderr"));
      ResetLogForTest();
      SetSavePath(folder.Path());
      SetDword("DEBUGLEVEL", 3);
      SetDword("BUFFERED_LOG", buffered ? 1 : 0);
      LoadLogSettings();
      for (int i = 0; i < 50; ++i) PrintLog(1, "line %d", i);
      CloseLog();
      PrintLog(1, "after close");
      // The planted target must still hold just its own text, after lines from the running log and
      // one after the close.
      EXPECT_EQ(qxtest::HostileContents(kind, folder.File("QXDrv.txt"), victim), qxtest::kVictimText);
      const std::string said = err.Text();
      // Fifty-one lines are dropped, but the file is named just once on standard error.
      EXPECT_EQ(qxtest::CountOf(said, folder.File("QXDrv.txt")), 1u) << said;
    }
  }
}

TEST_F(LogTest, DumpsGoOnlyIntoAFolderOfTheUsersOwn) {
  struct Case {
    const char* what;
    mode_t mode;
    bool otherOwner;
    bool dumps;
  } cases[] = {
      {"own, closed", 0700, false, true},
      {"own, readable", 0755, false, true},
      {"shared like /tmp", 01777, false, false},
      {"another user's, open to all", 0777, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Only root can give a folder to another user, so this case is left out for everyone else.
    if (c.otherOwner && geteuid() != 0) continue;
    const std::string folder = dir_.File(std::string("d") + std::to_string(&c - cases));
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    // The mode given to mkdir is reduced by the umask; chmod sets exactly the bits of the case.
    ASSERT_EQ(chmod(folder.c_str(), c.mode), 0);
    if (c.otherOwner) {
      ASSERT_EQ(chown(folder.c_str(), qxtest::kOtherUser, qxtest::kOtherUser), 0);
    }
    ResetLogForTest();
    SetSavePath(folder);
    SetDword("DEBUGLEVEL", 3);
    SetDword("BUFFERED_LOG", 0);
    LoadLogSettings();
    AppendDumpFile("page.raw", "pixels", 6);
    EXPECT_EQ(FileExists((folder + "/page.raw").c_str()), c.dumps);
    const std::string log = qxtest::ReadWholeFile(folder + "/QXDrv.txt");
    // Only the dumps are refused. The log itself still goes to the shared folder and says there
    // why dumps are missing.
    EXPECT_EQ(log.find("dump files are not written: ") != std::string::npos, !c.dumps) << log;
    if (c.dumps) {
      struct stat st;
      ASSERT_EQ(stat((folder + "/page.raw").c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0600u);  // scanned pages are the user's alone
    }
  }
}

TEST_F(LogTest, ASavePathThatIsNotAnAbsoluteFolderThatFitsIsNotFollowed) {
  // The scratch path, a slash and the filler make 249 characters, and the closing separator makes
  // 250. The scratch path itself may have at most 248, or the subtraction would wrap.
  const std::string fits = dir_.Path() + "/" + std::string(250 - dir_.Path().size() - 2, 'f');
  struct Case {
    std::string savePath;
    bool followed;
  } cases[] = {
      {"relative\\logs", false},
      {"logs", false},
      {dir_.Path() + "/" + std::string(300, 'x'), false},
      {fits, true},                   // 250 characters with the separator: the longest that fits
      {fits + "g", false},
      {dir_.Path() + "/new/sub", true},  // a missing folder is made
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.savePath);
    ResetLogForTest();
    SetSavePath(c.savePath);
    SetDword("DEBUGLEVEL", 1);
    SetDword("BUFFERED_LOG", 0);
    LoadLogSettings();
    const std::string expected = c.followed ? NormaliseFolder(c.savePath) : dir_.Path() + "/private/";
    EXPECT_EQ(LogFolder(), expected);
    // After a refusal this is the log in the private folder, and the line quoting the refused
    // SAVEPATH is looked for there.
    const std::string log = qxtest::ReadWholeFile(LogPath());
    EXPECT_NE(log.find("============Debug Start============"), std::string::npos);
    EXPECT_EQ(log.find("SAVEPATH \"") != std::string::npos, !c.followed) << log;
  }
}

TEST_F(LogTest, AFolderThatCannotBeMadeIsSaidOnceOnStandardError) {
  // A plain file in the middle of the path makes creating the folder fail even for root, whom
  // folder permissions would not stop.
  qxtest::WriteWholeFile(dir_.File("blocker"), "a file where the folder should be");
  const std::string folder = dir_.File("blocker/logs");
  qxtest::StderrCapture err(dir_.File("stderr"));
  // The second start follows a full reset, yet the message must not be repeated.
  for (int start = 0; start < 2; ++start) {
    ResetLogForTest();
    SetSavePath(folder);
    SetDword("DEBUGLEVEL", 1);
    SetDword("BUFFERED_LOG", 0);
    LoadLogSettings();
    PrintLog(1, "lost");
  }
  const std::string said = err.Text();
  EXPECT_EQ(qxtest::CountOf(said, "the driver log cannot be written: " + folder + "/ cannot be created"), 1u)
      << said;
  EXPECT_EQ(qxtest::CountOf(said, "qxdrv: "), 1u) << said;  // one line, not one per dropped line
}

TEST_F(LogTest, APlantedDumpFileTakesNoPageData) {
  StartLog(3, false);
  for (qxtest::Hostile kind : qxtest::AllHostileKinds()) {
    SCOPED_TRACE(qxtest::HostileName(kind));
    qxtest::Watchdog dog(10s, "dump to a planted file");
    // Each kind gets a file name of its own, so the message counted below belongs to this kind
    // alone.
    const std::string name = std::string("planted-") + std::to_string(static_cast<int>(kind)) + ".raw";
    const std::string victim = dir_.File("victim");
    std::string skip;
    if (!qxtest::PlantHostile(kind, dir_.File(name), victim, &skip)) {
      ASSERT_FALSE(skip.empty());
      continue;
    }
    qxtest::StderrCapture err(dir_.File("stderr"));
    AppendDumpFile(name.c_str(), "page bytes", 10);
    // The second append fails as well but adds no second message, as the count of one below
    // requires.
    AppendDumpFile(name.c_str(), "more bytes", 10);
    EXPECT_EQ(qxtest::HostileContents(kind, dir_.File(name), victim), qxtest::kVictimText);
    EXPECT_EQ(qxtest::CountOf(err.Text(), dir_.File(name)), 1u);
  }
}
