// The library's debug log: level rule, line format, start banner, size restart, names, folders.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "imagelib/Interface.h"
#include "imagelib/JPGCommon.h"
#include "platform/Files.h"
#include "platform/System.h"
#include "support/HostileFiles.h"
#include "support/Watchdog.h"

namespace qx {
namespace {

namespace fs = std::filesystem;
// LineFormatAndStartBanner expects this text in the first bracket of a JPG_LOG line, so a change
// here needs the same change in that pattern.
constexpr char kJpgUnit[] = ".\\LogTest";

// Reads in binary so that line ends are compared as written. A file that cannot be opened gives an
// empty string, so a missing log fails the caller's expectation instead of throwing.
std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Pattern match: '#' one digit, '+' one or more digits, '@' one letter, '?' any character,
// '*' any run without a line end; everything else stands for itself.
bool Matches(const char* text, const char* pattern) {
  // Each case moves `text` itself, past what it matched, while the loop moves only the pattern.
  for (; *pattern; ++pattern) {
    switch (*pattern) {
      case '#':
        // The terminating NUL is no digit, so a text that ends early fails here before anything
        // past its end is read.
        if (!std::isdigit(static_cast<unsigned char>(*text++))) return false;
        break;
      case '+':
        // Takes the whole run of digits and never gives any back: "+#" cannot match "12", because
        // '+' has already used both digits.
        if (!std::isdigit(static_cast<unsigned char>(*text))) return false;
        while (std::isdigit(static_cast<unsigned char>(*text))) ++text;
        break;
      case '@':
        if (!std::isalpha(static_cast<unsigned char>(*text++))) return false;
        break;
      case '?':
        if (!*text++) return false;
        break;
      case '*':
        // Tries the rest of the pattern at every position, starting with an empty run, and gives
        // up at a line end or the end of the text. The loop is left only by a return, so control
        // never falls into the default case.
        for (const char* t = text;; ++t) {
          if (Matches(t, pattern + 1)) return true;
          if (!*t || *t == '\n') return false;
        }
      default:
        if (*text++ != *pattern) return false;
    }
  }
  // The match covers the whole text: anything left over once the pattern is used up is a mismatch.
  return *text == '\0';
}
bool Matches(const std::string& text, const char* pattern) { return Matches(text.c_str(), pattern); }

// The stamp expected before messages whose level has bit 31 set. The last number may have any
// length, hence '+'.
constexpr char kStamp[] = "####-##-##, ##:##:##:####, + => ";

// The log's level, folder and name table are global to the process, so each test starts and ends
// by resetting them and works in a folder of its own.
class LibraryLog : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // Process id and test name keep test processes running at the same time out of each other's
    // folders.
    dir_ = fs::temp_directory_path() / ("qxjpglog-" + std::to_string(getpid()) + "-" + info->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // Puts the fallback folder inside the test's own, so that rejected paths also log where
    // TearDown cleans up.
    SetPrivateLogFolderForTest((dir_ / "private").string());
    ClearNameTable();
  }
  void TearDown() override {
    SetPrivateLogFolderForTest("");
    // Level 0 turns logging off before the folder is deleted.
    LogLevel.store(0);
    jpgSetLogFolder("");
    ClearNameTable();
    fs::remove_all(dir_);
  }
  // Names stay in the table from one message to the next. Tests that count banners or fill the
  // table need it empty, and the library's lock is held while it is replaced.
  static void ClearNameTable() {
    JpgLockGuard lock;
    LogNameTable = {};
    LogNameTable.current = -1;
  }
  // Logs into this test's folder at the configured level.
  void Configure(uint32_t level) { SetDebugInfo(level, dir_.string().c_str()); }
  // The file that a message with an empty log name goes to.
  fs::path LogFile() const { return dir_ / kJpgDefaultLogName; }
  fs::path dir_;
};

TEST_F(LibraryLog, LevelRule) {
  struct Case {
    uint32_t configured, message;
    bool written;
  };
  // With bit 31 clear in the configured level, the message's number without bit 31 must not exceed
  // it: 3 passes 0x80000003 but not 0x80000004. With bit 31 configured, a message carrying that
  // bit passes whatever its number (6 against 1), while a plain 2 against 0x80000001 is still
  // dropped.
  const Case cases[] = {
      {1, 0x80000001, true},          {1, 0x80000002, false},          {3, 0x80000003, true},
      {3, 0x80000004, false},         {0x80000001, 0x80000006, true},  {0x80000000, 0x80000003, true},
      {0x80000001, 2, false},         {5, 3, true},                    {0x0FFFFFFF, 0x8FFFFFFF, true},
  };
  for (const Case& c : cases) {
    // Without a fresh file and table, a file left by the previous case would count as written.
    fs::remove(LogFile());
    ClearNameTable();
    Configure(c.configured);
    jpgDebugLog(c.message, "", "", "probe %u\n", c.message);
    EXPECT_EQ(fs::exists(LogFile()), c.written) << std::hex << c.configured << " " << c.message;
  }
}

TEST_F(LibraryLog, LevelZeroTouchesNoFile) {
  Configure(0);
  jpgDebugLog(0x80000001, "", "", "nothing\n");
  // By number alone 0 would not exceed 0, so this shows that level 0 is off altogether.
  jpgDebugLog(0, "", "", "nothing\n");
  EXPECT_TRUE(fs::is_empty(dir_));
}

TEST_F(LibraryLog, LineFormatAndStartBanner) {
  // The 5 lets the plain level 3 message below through, which bit 31 alone would not do.
  Configure(0x80000005);
  JPG_LOG(kJpgLogInterface, "[%s:%d] %s Out: Msg=%d, Status=%d\n", -4003, -1013);
  JPG_LOG(kJpgLogAlloc, "[%s:%d] %s second\n");
  jpgDebugLog(3, "", "PFX ", "no stamp %d\n", 7);  // without bit 31: no time stamp
  const std::string text = Slurp(LogFile());
  // "?#" accepts a day of the month padded with a space as well as one of two digits.
  const std::string pattern = std::string("\n+=> Start time:\t@@@ @@@ ?# ##:##:## ####\n\n") + kStamp +
                              "[.\\LogTest:+] TestBody Out: Msg=-4003, Status=-1013\n" + kStamp +
                              "[.\\LogTest:+] TestBody second\n"
                              "PFX no stamp 7\n";
  EXPECT_TRUE(Matches(text, pattern.c_str())) << text;
  // These two check the matcher itself: a missing first character and one extra at the end must
  // both fail.
  EXPECT_FALSE(Matches(text.substr(1), pattern.c_str()));
  EXPECT_FALSE(Matches(text + "x", pattern.c_str()));
}

TEST_F(LibraryLog, BannerOncePerFileAndProcess) {
  Configure(1);
  // The two names alternate, so returning to a known file must not bring a second banner.
  jpgDebugLog(0x80000001, "", "", "a\n");
  jpgDebugLog(0x80000001, "other.log", "", "b\n");
  jpgDebugLog(0x80000001, "", "", "c\n");
  jpgDebugLog(0x80000001, "other.log", "", "d\n");
  auto banners = [](const std::string& t) {
    size_t n = 0;
    for (size_t p = t.find("Start time:"); p != std::string::npos; p = t.find("Start time:", p + 1)) ++n;
    return n;
  };
  EXPECT_EQ(banners(Slurp(LogFile())), 1u);
  EXPECT_EQ(banners(Slurp(dir_ / "other.log")), 1u);
  EXPECT_NE(Slurp(dir_ / "other.log").find("d\n"), std::string::npos);
  // The same name in another folder is another file with a banner of its own.
  const fs::path second = dir_ / "second";
  // The name table is deliberately not cleared here: the new banner must come from the change of
  // folder.
  SetDebugInfo(1, second.string().c_str());
  jpgDebugLog(0x80000001, "", "", "e\n");
  EXPECT_EQ(banners(Slurp(second / kJpgDefaultLogName)), 1u);
}

TEST_F(LibraryLog, FileAbove256MiBRestartsAtTheFirstMessageOnly) {
  const uint64_t limit = kJpgLogRestartBytes;
  { std::ofstream(LogFile()) << "old"; }
  // Extends the file to one byte over the limit without writing that much data.
  fs::resize_file(LogFile(), limit + 1);
  Configure(1);
  jpgDebugLog(0x80000001, "", "", "fresh\n");
  std::string text = Slurp(LogFile());
  // rfind from position 0 tests for a prefix.
  EXPECT_EQ(text.rfind("Delete the previous log data.\n\n", 0), 0u);
  EXPECT_NE(text.find("fresh\n"), std::string::npos);
  EXPECT_LT(fs::file_size(LogFile()), 1000u);
  // Grown again within the same process: appended to, not restarted.
  fs::resize_file(LogFile(), limit + 1);
  // The name is already known to this process, so the size no longer leads to a restart.
  jpgDebugLog(0x80000001, "", "", "more\n");
  EXPECT_GT(fs::file_size(LogFile()), limit + 1);
  // Exactly 256 MiB is kept.
  const fs::path other = dir_ / "exact.log";
  { std::ofstream(other) << "old"; }
  // The name is new, so this is again a first message, but the size must exceed the limit to
  // restart the file.
  fs::resize_file(other, limit);
  jpgDebugLog(0x80000001, "exact.log", "", "kept\n");
  EXPECT_GT(fs::file_size(other), limit);
}

// Another user's file at the log's name: nothing is written or cut through it, nothing waits,
// and the message is dropped after one open, not 1024.
TEST_F(LibraryLog, APlantedLogFileIsNeitherWrittenNorCut) {
  for (qxtest::Hostile kind : qxtest::AllHostileKinds()) {
    SCOPED_TRACE(qxtest::HostileName(kind));
    qxtest::Watchdog dog(std::chrono::seconds(10), "library log on a planted file");
    // A name of its own per case: a refused file is reported once per process.
    const std::string name = "planted" + std::to_string(static_cast<int>(kind)) + ".log";
    const std::string path = (dir_ / name).string(), victim = (dir_ / "victim").string();
    std::string skip;
    if (!qxtest::PlantHostile(kind, path, victim, &skip)) {
      // A kind that cannot be set up here must give a reason; without one the test fails.
      ASSERT_FALSE(skip.empty());
      continue;
    }
    // Above the restart size, so that a followed link would also be emptied.
    const bool sized = kind != qxtest::Hostile::Fifo && kind != qxtest::Hostile::Folder;
    // The file whose content must survive: the planted file itself for OtherOwner, otherwise the
    // victim.
    const std::string big = kind == qxtest::Hostile::OtherOwner ? path : victim;
    if (sized) fs::resize_file(big, kJpgLogRestartBytes + 1);
    qxtest::StderrCapture err((dir_ / "stderr").string());
    Configure(1);
    jpgDebugLog(0x80000001, name.c_str(), "", "through\n");
    // The second message shows that the refusal is reported only once.
    jpgDebugLog(0x80000001, name.c_str(), "", "again\n");
    const std::string said = err.Text();
    // Compares only the length of the victim text, since the enlarged file goes on far beyond it.
    std::string head(std::strlen(qxtest::kVictimText), '\0');
    std::ifstream(big, std::ios::binary).read(head.data(), static_cast<std::streamsize>(head.size()));
    EXPECT_EQ(head, qxtest::kVictimText);
    if (sized) {
      EXPECT_EQ(fs::file_size(big), kJpgLogRestartBytes + 1);
    }
    EXPECT_EQ(qxtest::CountOf(said, path), 1u) << said;
    // remove_all, because the planted object can be a folder.
    fs::remove_all(path);
    fs::remove(victim);
  }
}

TEST_F(LibraryLog, OverlongNamesAndAFullNameTableDropMessages) {
  Configure(1);
  const std::string fifty(50, 'n'), fiftyOne(51, 'n');
  jpgDebugLog(0x80000001, fiftyOne.c_str(), "", "x\n");
  EXPECT_TRUE(fs::is_empty(dir_));
  jpgDebugLog(0x80000001, fifty.c_str(), "", "x\n");
  EXPECT_TRUE(fs::exists(dir_ / fifty));
  // The name of 50 characters holds the first entry, so these kLogNameMax - 1 names fill the table
  // exactly. The refused name of 51 must not have used one up.
  for (int i = 1; i < kLogNameMax; ++i) jpgDebugLog(0x80000001, ("f" + std::to_string(i)).c_str(), "", "x\n");
  EXPECT_TRUE(fs::exists(dir_ / ("f" + std::to_string(kLogNameMax - 1))));
  jpgDebugLog(0x80000001, "one-too-many", "", "x\n");
  EXPECT_FALSE(fs::exists(dir_ / "one-too-many"));
  jpgDebugLog(0x80000001, "f3", "", "known\n");  // names already in the table still log
  EXPECT_NE(Slurp(dir_ / "f3").find("known"), std::string::npos);
}

TEST_F(LibraryLog, SetDebugInfoFolders) {
  // A last part with a dot is taken for a file name and cut off, as in the "driver.log" case, so a
  // dot in the test folder's name could upset the expected folders.
  ASSERT_EQ(dir_.string().find('.'), std::string::npos) << "the test folder must have no dot";
  struct Case {
    std::string path, folder;
  };
  const Case cases[] = {
      {(dir_ / "plain").string(), (dir_ / "plain").string() + "/"},
      {(dir_ / "slash").string() + "/", (dir_ / "slash").string() + "/"},
      {(dir_ / "files" / "driver.log").string(), (dir_ / "files").string() + "/"},
      {std::string(300, 'x'), TempFolder()},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SetDebugInfo(1, c.path.c_str()), 0);
    EXPECT_EQ(std::string(LogFolder), c.folder) << c.path;
    EXPECT_TRUE(fs::is_directory(c.folder)) << c.folder;
  }
  // A path in Windows form is not used; the private folder replaces it.
  EXPECT_EQ(SetDebugInfo(1, "C:\\temp"), 0);
  EXPECT_EQ(std::string(LogFolder), PrivateLogFolder());
  // Empty: the folder of the library's own file.
  EXPECT_EQ(SetDebugInfo(7, ""), 0);
  const std::string module = LibraryFilePath();
  // The + 1 keeps the final slash.
  EXPECT_EQ(std::string(LogFolder), module.substr(0, module.find_last_of('/') + 1));
  EXPECT_EQ(LogLevel.load(), 7u);
}

TEST_F(LibraryLog, FolderNeverOverflows) {
  for (size_t n : {142, 143, 144, 1000, 100000}) {
    const std::string text(n, 'a');
    // Unlike SetDebugInfo, this call stores a fitting text as it is, with no slash added.
    jpgSetLogFolder(text.c_str());
    const size_t kept = std::strlen(LogFolder);
    ASSERT_LE(kept, kLogFolderChars);
    // A folder that does not fit is not followed: the private folder takes its place.
    EXPECT_EQ(std::string(LogFolder), n <= kLogFolderChars ? text : PrivateLogFolder()) << n;
  }
}

TEST_F(LibraryLog, ThreadsNeverInterleaveMessages) {
  Configure(0x80000000);
  qxtest::Watchdog watchdog(std::chrono::seconds(60), "log threads");
  // Each thread repeats a single letter, so a line mixed from both threads matches neither pattern
  // below.
  auto writer = [](char tag) {
    const std::string body(200, tag);
    for (int i = 0; i < 300; ++i) jpgDebugLog(0x80000003, "", "", "%s %d\n", body.c_str(), i);
  };
  std::thread a(writer, 'a'), b(writer, 'b');
  a.join();
  b.join();
  std::istringstream lines(Slurp(LogFile()));
  const std::string lineA = std::string(kStamp) + std::string(200, 'a') + " +";
  const std::string lineB = std::string(kStamp) + std::string(200, 'b') + " +";
  int count = 0;
  for (std::string l; std::getline(lines, l);) {
    // Skips the start banner and its blank lines, leaving only messages.
    if (l.empty() || l.find("Start time") != std::string::npos) continue;
    EXPECT_TRUE(Matches(l, lineA.c_str()) || Matches(l, lineB.c_str())) << l.substr(0, 80);
    ++count;
  }
  // Two threads with 300 messages each: none may be lost or split.
  EXPECT_EQ(count, 600);
}

}  // namespace
}  // namespace qx
