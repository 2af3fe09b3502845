/*
 * Exercises spool files, temporary files of a reserved size that are created in the TMPDIR folder
 * and accessed by offset. The fixture points TMPDIR at a scratch folder and finds the open files
 * through /proc/self/fd, as they have no directory entry left. Injected failures are set by count,
 * and TearDown puts both counts back to zero so that none reaches a later test.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <numeric>
#include <string>
#include <vector>

#include "platform/SpoolFile.h"
#include "support/ScopedEnv.h"
#include "support/ScratchFolder.h"

using namespace qx;

namespace {

class SpoolFileTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(dir_.Path().empty()); }
  void TearDown() override {
    SpoolFileFailNext(0);
    SpoolFileFailCreate(0);
  }

  // The spool files this process holds open, as /proc names them.
  std::vector<std::string> OpenSpoolNames() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
      std::error_code ec;
      // A descriptor whose link cannot be read is passed over through ec instead of throwing.
      std::string target = std::filesystem::read_symlink(entry.path(), ec).string();
      // The added slash keeps out a sibling folder whose name merely begins the same way. Only the
      // part after it is returned.
      if (!ec && target.rfind(dir_.Path() + "/", 0) == 0) names.push_back(target.substr(dir_.Path().size() + 1));
    }
    return names;
  }

  // Declared before tmp_, whose initialiser needs the path.
  qxtest::ScratchFolder dir_;
  qxtest::ScopedEnv tmp_{"TMPDIR", dir_.Path()};
};

}  // namespace

TEST_F(SpoolFileTest, RoundTripInsideTheReservedSize) {
  const uint32_t size = 1 << 20;
  SpoolFile* file = SpoolFileCreate(size);
  ASSERT_NE(file, nullptr);

  // Unlinked at once, so nothing is left in the folder, yet the open file carries the prefix.
  EXPECT_TRUE(std::filesystem::is_empty(dir_.Path()));
  auto names = OpenSpoolNames();
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(names[0].rfind("KTW", 0), 0u) << names[0];
  EXPECT_NE(names[0].find("(deleted)"), std::string::npos);

  std::vector<unsigned char> data(4096);
  std::iota(data.begin(), data.end(), 0);
  // The start, an unaligned place, and the last 4096 bytes, which end exactly at the reserved
  // size.
  for (uint64_t offset : {uint64_t{0}, uint64_t{12345}, uint64_t{size - 4096}}) {
    SCOPED_TRACE(offset);
    ASSERT_TRUE(SpoolFileWrite(file, offset, data.data(), 4096));
    std::vector<unsigned char> back(4096);
    ASSERT_TRUE(SpoolFileRead(file, offset, back.data(), 4096));
    EXPECT_EQ(back, data);
  }
  // Nothing moves past the end, and the size arithmetic cannot wrap.
  EXPECT_FALSE(SpoolFileWrite(file, size - 10, data.data(), 11));
  EXPECT_FALSE(SpoolFileRead(file, size - 10, data.data(), 11));
  // The sum UINT64_MAX - 5 + 10 wraps to 4, which a plain comparison of offset plus length with
  // the size would let through.
  EXPECT_FALSE(SpoolFileRead(file, UINT64_MAX - 5, data.data(), 10));
  EXPECT_TRUE(SpoolFileRead(file, size, data.data(), 0));
  SpoolFileClose(file);
  EXPECT_TRUE(OpenSpoolNames().empty());
}

TEST_F(SpoolFileTest, FaultSeamFailsTheNextOperations) {
  SpoolFile* file = SpoolFileCreate(64);
  ASSERT_NE(file, nullptr);
  unsigned char b[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  // Reads and writes draw on the same count: one of each uses up the 2, and the third operation
  // works.
  SpoolFileFailNext(2);
  EXPECT_FALSE(SpoolFileWrite(file, 0, b, 8));
  EXPECT_FALSE(SpoolFileRead(file, 0, b, 8));
  EXPECT_TRUE(SpoolFileWrite(file, 0, b, 8));
  SpoolFileClose(file);

  SpoolFileFailCreate(1);
  EXPECT_EQ(SpoolFileCreate(64), nullptr);
  file = SpoolFileCreate(64);
  EXPECT_NE(file, nullptr);
  SpoolFileClose(file);
}

TEST_F(SpoolFileTest, FolderThatCannotHoldFilesFailsCreation) {
  qxtest::ScopedEnv missing("TMPDIR", dir_.File("no-such-folder"));
  EXPECT_EQ(SpoolFileCreate(64), nullptr);
}
