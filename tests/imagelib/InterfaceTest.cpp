// The library's entry points: start and stop with the registry settings, memory, the result
// mappings, the codec switch, and image operations that refuse records they cannot use.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "imagelib/Interface.h"
#include "imagelib/JPGCommon.h"
#include "imagelib/JPGIJL.h"
#include "imagelib/JPGJpeg.h"
#include "imagelib/JPGJpegLib.h"
#include "platform/Files.h"
#include "platform/Registry.h"

namespace qx {
namespace {

namespace fs = std::filesystem;

// Checks the library's outer layer: how codec and kit results turn into a message and a status,
// and how starting and stopping the library reads settings and resets state. The mapping tests
// walk tables of input, message and status. The Lifecycle tests put registry values in memory,
// call InitializeLib and TerminateLib and look at the log, the start count and the free image ids.
// The count, the codec switch, the log settings and the id table are process-wide, so a test that
// changes them has to put them back.
TEST(ResultMapping, OwnCodecResults) {
  struct Case {
    int32_t own, msg, status;
  };
  // Zero and above is success, as 7 shows. -5, -8 and -9999 share the fallback of -4000 and -1007.
  // Message and status are independent: -301 gives message 0 with a failing status, and -6 and
  // -302 differ only in the status.
  const Case cases[] = {
      {1, 0, 0},          {0, 0, 0},          {7, 0, 0},           {-1, -4000, -1007}, {-2, -4003, -1007},
      {-3, -4001, -1012}, {-4, -4002, -1007}, {-6, -4005, -1015},  {-301, 0, -1007},   {-302, -4005, -1007},
      {-5, -4000, -1007}, {-8, -4000, -1007}, {-9999, -4000, -1007},
  };
  for (const Case& c : cases) {
    // A value no row expects, so a status left unwritten shows up even where 0 is right.
    int32_t status = 12345;
    EXPECT_EQ(jpgMapCodecMessage(c.own, &status), c.msg) << c.own;
    EXPECT_EQ(status, c.status) << c.own;
    EXPECT_EQ(jpgMapCodecMessage(c.own, nullptr), c.msg) << c.own;
  }
}

TEST(ResultMapping, KitResults) {
  struct Case {
    int32_t kit, msg, status;
  };
  // Here only 0, 1 and 2 are success; 3 falls to the default of -4005 and -1015 together with
  // -100. The numbers do not mean the same as in the own codec: -3 gives -4002 here and -4001
  // there.
  const Case cases[] = {
      {0, 0, 0},           {1, 0, 0},           {2, 0, 0},           {-29, -4003, -1007}, {-22, -4003, -1007},
      {-21, -4003, -1007}, {-14, -4003, -1007}, {-13, -4003, -1007}, {-11, -4003, -1007}, {-8, -4003, -1007},
      {-7, -4003, -1007},  {-6, -4003, -1007},  {-28, -4001, -1023}, {-12, -4002, -1014}, {-4, -4002, -1014},
      {-3, -4002, -1014},  {-5, -4005, -1011},  {-1, -4004, -1015},  {-2, -4005, -1015},  {3, -4005, -1015},
      {-100, -4005, -1015},
  };
  for (const Case& c : cases) {
    int32_t status = 12345;
    EXPECT_EQ(jpgMapIJLMessage(c.kit, &status), c.msg) << c.kit;
    EXPECT_EQ(status, c.status) << c.kit;
    EXPECT_EQ(jpgMapIJLMessage(c.kit, nullptr), c.msg) << c.kit;
  }
}

TEST(CodecSwitch, ClearsTheKitSwitch) {
  // Relies on each earlier test in the process having left the switch at 1.
  ASSERT_EQ(jpgUseIJL.load(), 1);
  jpgDoRunIntelJpeg();
  EXPECT_EQ(jpgUseIJL.load(), 0);
  // A second call leaves 0 in place: the switch is cleared, not toggled.
  jpgDoRunIntelJpeg();
  EXPECT_EQ(jpgUseIJL.load(), 0);
  jpgUseIJL.store(1);  // the process-wide switch, restored for other tests in this process
}

TEST(Memory, BlocksAreZeroedAndFreeTakesNull) {
  auto* b = static_cast<uint8_t*>(AllocateMemory(4096));
  ASSERT_NE(b, nullptr);
  for (int i = 0; i < 4096; ++i) ASSERT_EQ(b[i], 0);
  EXPECT_EQ(FreeMemory(b), 0);
  EXPECT_EQ(FreeMemory(nullptr), 0);
  // Whether size 0 gives a block or null is left open; the free has to take either.
  void* none = AllocateMemory(0);
  EXPECT_EQ(FreeMemory(none), 0);
}

TEST(ImageOperations, RefuseWhatTheyCannotUse) {
  Ni ni{};
  uint8_t src[16] = {};
  uint8_t* des = nullptr;
  uint32_t size = 0;
  int32_t status = 0, height = 0;
  EXPECT_EQ(JpegEncoder(src, &des, nullptr, &size, &status), kMsgBadValue);
  EXPECT_EQ(status, kStatusNullPointer);
  EXPECT_EQ(JpegDecoder(src, &des, &ni, nullptr, &status), kMsgBadValue);
  EXPECT_EQ(status, kStatusNullPointer);
  // The record is all zero and describes no image. Only a failure is asked for, not a particular
  // code.
  EXPECT_NE(JpegEncoder(src, &des, &ni, &size, &status), kMsgSuccess);
  EXPECT_NE(JpegDecoder(src, &des, &ni, &size, nullptr), kMsgSuccess);
  EXPECT_NE(JpegCrop(src, &des, &ni, &size, &status, 16, &height), kMsgSuccess);
  // No refused call left a buffer behind that the caller would have to free.
  EXPECT_EQ(des, nullptr);
}

class Lifecycle : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id in the name keeps test processes running side by side out of each other's
    // folder.
    dir_ = fs::temp_directory_path() / ("qxjpglife-" + std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // Memory mode has to come before the clear; otherwise the clear would hit the registry kept in
    // files.
    RegUseMemory();
    RegClearMemory();
    nZYInitializeCount = 0;
  }
  void TearDown() override {
    // Cleared while still in memory mode, for the same reason as in SetUp.
    RegClearMemory();
    RegUseFiles();
    LogLevel.store(0);
    // The log must stop pointing at the folder before it is removed below.
    jpgSetLogFolder("");
    nZYInitializeCount = 0;
    int32_t all = -1;
    ZYJPGResetJpeg(&all);
    fs::remove_all(dir_);
  }
  static int FreeIds() {
    int free = 0;
    for (int i = 1; i <= kJpgMaxImageId; ++i) free += ImageIdInUse[i] == 0;
    return free;
  }
  fs::path dir_;
};

TEST_F(Lifecycle, RegistrySettingsGovernTheLog) {
  RegSetString(Hive::LocalMachine, kDriverMachineKey, "SAVEPATH", dir_.string().c_str());
  RegSetDword(Hive::LocalMachine, kDriverMachineKey, "DEBUGLEVEL", 1);
  RegSetDword(Hive::CurrentUser, kLibUserKey, "DEBUGLEVEL", 0x80000000u);
  EXPECT_EQ(InitializeLib(nullptr), 0);
  // The machine's 1 and the user's 0x80000000 are combined; neither replaces the other.
  EXPECT_EQ(LogLevel.load(), 0x80000001u);
  EXPECT_EQ(std::string(LogFolder), dir_.string() + "/");
  EXPECT_EQ(TerminateLib(), 0);
  // Read after the stop, because the last lines looked for are written by TerminateLib.
  std::ifstream in(dir_ / kJpgDefaultLogName);
  std::stringstream text;
  text << in.rdbuf();
  const std::string log = text.str();
  EXPECT_NE(log.find("[.\\Interface:"), std::string::npos);
  EXPECT_NE(log.find("Reset the algorithms (JPG) state. nZYInitializeCount = 1\n"), std::string::npos);
  EXPECT_NE(log.find("Out: Success, ZYInitializeCount = 1\n"), std::string::npos);
  EXPECT_NE(log.find("In: TerminateLib\n"), std::string::npos);
  EXPECT_NE(log.find("Out: TerminateLib, nZYInitializeCount = 0\n"), std::string::npos);
}

TEST_F(Lifecycle, FolderFallbacks) {
  // The key without SAVEPATH: no folder; without DEBUGLEVEL values: level 0.
  EXPECT_EQ(InitializeLib(nullptr), 0);
  EXPECT_EQ(std::string(LogFolder), "");
  EXPECT_EQ(LogLevel.load(), 0u);
  TerminateLib();
  // A SAVEPATH too long for the folder is not followed.
  const std::string longPath = "/" + std::string(200, 'd');
  RegSetString(Hive::LocalMachine, kDriverMachineKey, "SAVEPATH", longPath.c_str());
  EXPECT_EQ(InitializeLib(nullptr), 0);
  // The path has 201 characters; it is replaced by the temporary folder, not cut short.
  EXPECT_EQ(std::string(LogFolder), TempFolder());
  TerminateLib();
}

TEST_F(Lifecycle, OnlyTheFirstStartAndTheLastStopReset) {
  InitializeLib(nullptr);
  InitializeLib(nullptr);
  EXPECT_EQ(nZYInitializeCount, 2);
  int32_t id = 0;
  ASSERT_EQ(jpgAssignImageId(&id), JPGMsg_Ok);
  // The count goes from 2 to 1, so the id taken above has to survive.
  TerminateLib();
  EXPECT_EQ(nZYInitializeCount, 1);
  EXPECT_EQ(FreeIds(), kJpgMaxImageId - 1);  // no reset in between
  TerminateLib();
  EXPECT_EQ(nZYInitializeCount, 0);
  EXPECT_EQ(FreeIds(), kJpgMaxImageId);
  // `id` still holds its old number although the stop released it; assigning through it works all
  // the same.
  ASSERT_EQ(jpgAssignImageId(&id), JPGMsg_Ok);
  TerminateLib();  // an extra stop resets again and the count stays 0
  EXPECT_EQ(nZYInitializeCount, 0);
  EXPECT_EQ(FreeIds(), kJpgMaxImageId);
  // A start after the stop resets as the first one.
  ASSERT_EQ(jpgAssignImageId(&id), JPGMsg_Ok);
  InitializeLib(nullptr);
  // The count went from 0 to 1, so the id taken while the library was stopped is released.
  EXPECT_EQ(FreeIds(), kJpgMaxImageId);
  EXPECT_EQ(jpgUseIJL.load(), 1);  // start and stop leave the codec switch alone
}

}  // namespace
}  // namespace qx
