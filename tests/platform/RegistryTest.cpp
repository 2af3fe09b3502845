/*
 * Looks up settings in regedit's text format, read either from two files named by environment
 * variables or from a store in memory. One table of queries runs over both backings and several
 * encodings, so all have to give the same answers; further tests cover missing, replaced and
 * oversized files, cut text and malformed lines. The chosen backing and the memory contents belong
 * to the whole process. Tests that use memory therefore clear it before and after, and files are
 * selected again at the end, by the test or by the fixture.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>

#include "platform/Registry.h"
#include "support/ScopedEnv.h"
#include "support/ScratchFolder.h"
#include "support/Watchdog.h"

using namespace qx;

namespace {

// An export as regedit writes it, plus the hand-written forms a user may add.
const char* const kExport =
    "Windows Registry Editor Version 5.00\r\n"
    "\r\n"
    "; driver settings\r\n"
    "[HKEY_LOCAL_MACHINE\\Software\\Fennory\\TWAIN]\r\n"
    "\"SAVEPATH\"=\"C:\\\\logs\\\\qx\\\\\"\r\n"
    "\"DEBUGLEVEL\"=dword:0000000a\r\n"
    "\"Quoted\"=\"say \\\"hi\\\"\"\r\n"
    "\"Plain\"=\"C:\\temp\"\r\n"
    "\"Blob\"=hex:01,02,03,\\\r\n"
    "  04,05\r\n"
    "\"AfterBlob\"=dword:FFFFFFFF\r\n"
    "@=\"default\"\r\n"
    "\r\n"
    "[HKEY_CURRENT_USER\\Software\\Imvara\\Lib]\r\n"
    "\"DEBUGLEVEL\"=dword:00000002\r\n";

// What a value should answer to. Missing covers an absent value and one of another type alike, as
// both queries return false for either.
enum class Kind { Text, Dword, Missing };
struct Query {
  Hive hive;
  const char* key;
  const char* name;
  Kind kind;
  const char* text;
  // Compared only for Kind::Dword, as text is only for Kind::Text; the other rows carry fillers.
  uint32_t dword;
};

// Key paths and value names match in any case, a trailing backslash on the path is ignored, and
// the empty name reads the @ line. Doubled backslashes in the export become one, yet the single
// one in Plain is kept, so C:\temp holds no tab. AfterBlob shows that the continued hex value
// before it is stepped over whole.
const Query kQueries[] = {
    {Hive::LocalMachine, "Software\\Fennory\\TWAIN", "SAVEPATH", Kind::Text, "C:\\logs\\qx\\", 0},
    {Hive::LocalMachine, "SOFTWARE\\fennory\\twain\\", "savepath", Kind::Text, "C:\\logs\\qx\\", 0},
    {Hive::LocalMachine, "Software\\Fennory\\TWAIN", "DEBUGLEVEL", Kind::Dword, nullptr, 10},
    {Hive::LocalMachine, "Software\\Fennory\\TWAIN", "Quoted", Kind::Text, "say \"hi\"", 0},
    {Hive::LocalMachine, "Software\\Fennory\\TWAIN", "Plain", Kind::Text, "C:\\temp", 0},
    {Hive::LocalMachine, "Software\\Fennory\\TWAIN", "AfterBlob", Kind::Dword, nullptr, 0xFFFFFFFFu},
    {Hive::LocalMachine, "Software\\Fennory\\TWAIN", "", Kind::Text, "default", 0},
    // Wrong type and absent values.
    {Hive::LocalMachine, "Software\\Fennory\\TWAIN", "Blob", Kind::Missing, nullptr, 0},
    {Hive::LocalMachine, "Software\\Fennory\\TWAIN", "DRIVERLEVEL", Kind::Missing, nullptr, 0},
    {Hive::CurrentUser, "Software\\Imvara\\Lib", "DEBUGLEVEL", Kind::Dword, nullptr, 2},
    // Each hive holds only its own keys.
    {Hive::CurrentUser, "Software\\Fennory\\TWAIN", "DEBUGLEVEL", Kind::Missing, nullptr, 0},
};

// The caller selects and fills the backing beforehand; the argument only labels failures.
void ExpectQueries(const char* backing) {
  for (const Query& q : kQueries) {
    SCOPED_TRACE(std::string(backing) + ": " + q.key + " / " + q.name);
    RegKey key = RegOpenKey(q.hive, q.key);
    // The one row whose key is absent too: the export lists Fennory under the machine hive only,
    // so opening fails and there is nothing to query or close.
    if (q.hive == Hive::CurrentUser && std::strstr(q.key, "Fennory") != nullptr) {
      EXPECT_EQ(key, nullptr);
      continue;
    }
    ASSERT_NE(key, nullptr);
    char text[64] = {};
    uint32_t dword = 0;
    // Both queries run on each value, so one that also answers to the wrong type fails the test.
    bool isText = RegQueryString(key, q.name, text, sizeof(text));
    bool isDword = RegQueryDword(key, q.name, &dword);
    EXPECT_EQ(isText, q.kind == Kind::Text);
    EXPECT_EQ(isDword, q.kind == Kind::Dword);
    if (q.kind == Kind::Text) {
      EXPECT_STREQ(text, q.text);
    }
    if (q.kind == Kind::Dword) {
      EXPECT_EQ(dword, q.dword);
    }
    RegCloseKey(key);
  }
}

// Puts the mark FF FE first, then each character as a low byte and a zero high byte: "A" gives FF
// FE 41 00. This holds for ASCII only, since UTF-8 sequences are not decoded.
std::string Utf16LeWithBom(const std::string& ascii) {
  std::string out = "\xFF\xFE";
  for (char c : ascii) {
    out += c;
    out += '\0';
  }
  return out;
}

class RegistryFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.Path().empty());
    RegUseFiles();
  }
  // Undoes a test's RegUseMemory even when an ASSERT ended that test early.
  void TearDown() override { RegUseFiles(); }
  std::string MachineFile() const { return dir_.File("machine.reg"); }
  std::string UserFile() const { return dir_.File("user.reg"); }

  // Has to stay above the two variables: members are initialised in this order, and theirs call
  // dir_.File.
  qxtest::ScratchFolder dir_;
  qxtest::ScopedEnv machine_{"QXDRV_MACHINE_REGISTRY", dir_.File("machine.reg")};
  qxtest::ScopedEnv user_{"QXDRV_USER_REGISTRY", dir_.File("user.reg")};
};

}  // namespace

TEST_F(RegistryFiles, FileAndMemoryBackingsReadTheSameValues) {
  qxtest::WriteWholeFile(MachineFile(), kExport);
  // Each file holds the sections of both hives, so the Fennory row for the current user also
  // proves that a file serves its own hive only.
  qxtest::WriteWholeFile(UserFile(), kExport);
  ExpectQueries("file");

  RegUseMemory();
  RegClearMemory();
  EXPECT_TRUE(RegLoadText(kExport));
  ExpectQueries("memory");
  RegClearMemory();
}

TEST_F(RegistryFiles, Utf16ExportFromRegeditReadsLikeUtf8) {
  qxtest::WriteWholeFile(MachineFile(), Utf16LeWithBom(kExport));
  // The machine file is UTF-16 and the user file UTF-8 with its three-byte mark, so one pass over
  // the table covers both.
  qxtest::WriteWholeFile(UserFile(), "\xEF\xBB\xBF" + std::string(kExport));
  ExpectQueries("utf-16 / utf-8 with mark");
}

TEST_F(RegistryFiles, MissingFileIsMissingKeyAndCreatingWritesNothing) {
  EXPECT_EQ(RegOpenKey(Hive::LocalMachine, "Software\\Fennory\\TWAIN"), nullptr);
  RegKey created = RegCreateKey(Hive::CurrentUser, "Software\\Imvara\\New");
  ASSERT_NE(created, nullptr);
  uint32_t v = 0;
  EXPECT_FALSE(RegQueryDword(created, "DEBUGLEVEL", &v));
  RegCloseKey(created);
  EXPECT_FALSE(std::filesystem::exists(UserFile()));
  EXPECT_FALSE(std::filesystem::exists(MachineFile()));
  // The created key lives on in this process only.
  RegKey again = RegOpenKey(Hive::CurrentUser, "software\\imvara\\NEW");
  EXPECT_NE(again, nullptr);
  RegCloseKey(again);
}

TEST_F(RegistryFiles, ParentOfAListedKeyExists) {
  qxtest::WriteWholeFile(MachineFile(), kExport);
  // The export has no section for either path; they open only because the listed key lies below
  // them.
  for (const char* path : {"Software", "Software\\Fennory"}) {
    RegKey key = RegOpenKey(Hive::LocalMachine, path);
    EXPECT_NE(key, nullptr) << path;
    RegCloseKey(key);
  }
  EXPECT_EQ(RegOpenKey(Hive::LocalMachine, "Software\\Fenn"), nullptr);  // a prefix, not a parent
}

TEST(Registry, LongTextIsCutAndTerminated) {
  RegUseMemory();
  RegClearMemory();
  RegSetString(Hive::LocalMachine, "K", "V", "abcdefghij");
  RegKey key = RegOpenKey(Hive::LocalMachine, "k");
  ASSERT_NE(key, nullptr);
  char out[5];
  // The filling would expose a missing terminator. Five bytes hold four characters and the zero,
  // so "abcdefghij" is cut to "abcd" and the query still succeeds.
  std::memset(out, 'x', sizeof(out));
  EXPECT_TRUE(RegQueryString(key, "v", out, sizeof(out)));
  EXPECT_STREQ(out, "abcd");
  // With size 0 not even the terminator fits, so this fails instead of cutting.
  EXPECT_FALSE(RegQueryString(key, "v", out, 0));
  RegCloseKey(key);
  RegClearMemory();
  RegUseFiles();
}

TEST(Registry, MalformedLinesAreReportedAndTheRestKept) {
  RegUseMemory();
  RegClearMemory();
  // Three lines are bad: a dword of nine digits, a string without its closing quote and a section
  // without its bracket. The result is false, yet Z, which stands between them, is kept.
  EXPECT_FALSE(RegLoadText("[HKEY_LOCAL_MACHINE\\A]\n\"X\"=dword:123456789\n\"Y\"=\"open\n\"Z\"=dword:1\n[broken\n"));
  RegKey key = RegOpenKey(Hive::LocalMachine, "A");
  ASSERT_NE(key, nullptr);
  uint32_t v = 0;
  char text[8];
  EXPECT_FALSE(RegQueryDword(key, "X", &v));  // nine digits do not fit a dword
  EXPECT_FALSE(RegQueryString(key, "Y", text, sizeof(text)));
  EXPECT_TRUE(RegQueryDword(key, "Z", &v));
  EXPECT_EQ(v, 1u);
  RegCloseKey(key);
  RegClearMemory();
  RegUseFiles();
}

namespace {

// Returns 0 for a missing key and a missing value alike, so the tests write levels from 1 up to
// tell a read from a failure.
uint32_t MachineLevel() {
  uint32_t level = 0;
  if (RegKey key = RegOpenKey(Hive::LocalMachine, "Software\\Fennory\\TWAIN")) {
    RegQueryDword(key, "DEBUGLEVEL", &level);
    RegCloseKey(key);
  }
  return level;
}

// The level takes eight hex digits whatever its value, so these files all have the same length and
// a change cannot be told by size.
std::string LevelFile(uint32_t level) {
  char text[128];
  std::snprintf(text, sizeof text, "[HKEY_LOCAL_MACHINE\\Software\\Fennory\\TWAIN]\n\"DEBUGLEVEL\"=dword:%08x\n",
                level);
  return text;
}

}  // namespace

TEST_F(RegistryFiles, AFileIsReadAgainOnlyWhenItChanged) {
  qxtest::WriteWholeFile(MachineFile(), LevelFile(1));
  EXPECT_EQ(MachineLevel(), 1u);
  EXPECT_EQ(MachineLevel(), 1u);
  // Another file put in its place (as editors save) is read at the next open.
  const std::string next = dir_.File("next.reg");
  qxtest::WriteWholeFile(next, LevelFile(2));
  ASSERT_EQ(std::rename(next.c_str(), MachineFile().c_str()), 0);
  EXPECT_EQ(MachineLevel(), 2u);
  // Written in place, to the same length: its time tells.
  qxtest::WriteWholeFile(MachineFile(), LevelFile(3));
  // Moves the modification time five seconds ahead and leaves the access time alone. Without this
  // the rewrite could carry the same timestamp as the file before it, and with equal lengths
  // nothing would tell them apart.
  struct timespec later[2] = {{0, UTIME_OMIT}, {time(nullptr) + 5, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, MachineFile().c_str(), later, 0), 0);
  EXPECT_EQ(MachineLevel(), 3u);
  ::unlink(MachineFile().c_str());
  EXPECT_EQ(MachineLevel(), 0u);  // a missing file is a missing key, whatever was cached
}

TEST_F(RegistryFiles, OversizedFilesAndFifosAreNotSettings) {
  qxtest::Watchdog dog(std::chrono::seconds(10), "registry open on a FIFO");
  // A megabyte of comment lines before the key: a settings file is never that large.
  qxtest::WriteWholeFile(MachineFile(), std::string((1u << 20) - 10, ';') + "\n" + LevelFile(4));
  // The file has 1048566 + 1 + 72 = 1048639 bytes, 63 more than a megabyte, and is refused whole
  // although its last lines are well formed.
  EXPECT_EQ(MachineLevel(), 0u);
  qxtest::WriteWholeFile(MachineFile(), std::string(1000, ';') + "\n" + LevelFile(4));
  // The same layout with a short comment is read, so it was the size and not the comment line that
  // kept the first file out.
  EXPECT_EQ(MachineLevel(), 4u);
  ::unlink(MachineFile().c_str());
  // A plain blocking open of a FIFO for reading waits for a writer, and none ever comes here; the
  // watchdog guards against that hang.
  ASSERT_EQ(::mkfifo(MachineFile().c_str(), 0600), 0);
  EXPECT_EQ(MachineLevel(), 0u);  // returns at once, no writer needed
}
