/*
 * Checks the file helpers: mapping a configured folder to a usable one, reducing device text to a
 * file name, appending, creation times, and making folders and deleting files. The tests that
 * touch the disk work in a scratch folder of their own. The mapping test touches no files but
 * depends on a private log folder shared by the process, so it sets that first and empties it at
 * the end.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/Clock.h"
#include "platform/Files.h"
#include "support/ScopedEnv.h"
#include "support/ScratchFolder.h"

using namespace qx;

TEST(Files, FolderSettingsMapToUsableFolders) {
  qxtest::ScopedEnv tmp("TMPDIR", "/scratch/tmp");
  EXPECT_EQ(TempFolder(), "/scratch/tmp/");
  SetPrivateLogFolderForTest("/scratch/state");
  // Drive-letter settings, an empty one and a lone backslash fall back to the private folder.
  // Otherwise backslashes become slashes and the result ends in exactly one slash: logs\sub gives
  // logs/sub/, while / stays as it is.
  struct Case {
    const char* setting;
    const char* folder;
  } cases[] = {
      {"C:\\", "/scratch/state/"},        {"C:\\temp", "/scratch/state/"}, {"d:\\logs\\qx\\", "/scratch/state/"},
      {"", "/scratch/state/"},            {"\\", "/scratch/state/"},       {"/var/log/qx", "/var/log/qx/"},
      {"/var/log/qx/", "/var/log/qx/"},   {"logs\\sub", "logs/sub/"},     {"/", "/"},
  };
  for (const Case& c : cases) EXPECT_EQ(NormaliseFolder(c.setting), c.folder) << '"' << c.setting << '"';
  SetPrivateLogFolderForTest("");
}

// Unwanted bytes are dropped, not replaced, so a name may shrink to nothing. Both bytes of a UTF-8
// é go, which leaves only the t of "été".
TEST(Files, NamesFromDeviceDataKeepOnlySafeCharacters) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"SN-0042_a", "SN-0042_a"}, {"../../etc/passwd", "etcpasswd"}, {"C:\\x y\t", "Cxy"},
      {"\xC3\xA9t\xC3\xA9", "t"},  {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(SanitizeFileName(c.in), c.out) << c.in;
}

TEST(Files, AppendCreatesOnceAndRecordsTheCreationTime) {
  qxtest::ScratchFolder dir;
  std::string path = dir.File("log.txt");
  bool created = false;
  // Lower bound for the creation time; the clock read again after the append is the upper one, so
  // a second passing in between does no harm.
  int64_t before = UnixTimeNow();
  ASSERT_TRUE(AppendToFile(path.c_str(), "ab", 2, &created));
  EXPECT_TRUE(created);
  ASSERT_TRUE(AppendToFile(path.c_str(), "cd", 2, &created));
  EXPECT_FALSE(created);
  EXPECT_EQ(qxtest::ReadWholeFile(path), "abcd");
  EXPECT_EQ(FileSize(path.c_str()), 4u);

  int64_t when = 0;
  ASSERT_TRUE(GetFileCreationTime(path.c_str(), &when));
  EXPECT_GE(when, before);
  EXPECT_LE(when, UnixTimeNow());
  // Seven days is 604800 seconds, far enough back that a creation time renewed by the later append
  // would show.
  if (!SetFileCreationTime(path.c_str(), before - 7 * 86400)) GTEST_SKIP() << "no extended attributes here";
  ASSERT_TRUE(GetFileCreationTime(path.c_str(), &when));
  EXPECT_EQ(when, before - 7 * 86400);
  // Later appends keep the creation time, as the age of a log counts from its creation.
  ASSERT_TRUE(AppendToFile(path.c_str(), "e", 1));
  ASSERT_TRUE(GetFileCreationTime(path.c_str(), &when));
  EXPECT_EQ(when, before - 7 * 86400);
}

TEST(Files, FoldersAndDeletion) {
  qxtest::ScratchFolder dir;
  std::string nested = dir.File("a/b/c");
  EXPECT_TRUE(CreateFolder(nested.c_str()));
  EXPECT_TRUE(CreateFolder(nested.c_str()));  // already there
  std::string file = nested + "/f";
  EXPECT_FALSE(FileExists(file.c_str()));
  // Appending creates a missing file but not a missing folder.
  EXPECT_FALSE(AppendToFile(dir.File("missing/f").c_str(), "x", 1));
  ASSERT_TRUE(AppendToFile(file.c_str(), "x", 1));
  EXPECT_TRUE(FileExists(file.c_str()));
  EXPECT_TRUE(DeleteFilePath(file.c_str()));
  EXPECT_FALSE(DeleteFilePath(file.c_str()));
  // A missing file has size 0, so the size alone does not tell it from an empty one.
  EXPECT_EQ(FileSize(file.c_str()), 0u);
  ASSERT_TRUE(AppendToFile(dir.File("blocked").c_str(), "x", 1));
  EXPECT_FALSE(CreateFolder(dir.File("blocked/sub").c_str()));  // a file stands in the way
}
