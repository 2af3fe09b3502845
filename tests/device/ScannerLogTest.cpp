// The model's own log lines, read back from an unbuffered log in a scratch folder.
#include <gtest/gtest.h>

#include <string>

#include "device/CScanner.h"
#include "core/Log.h"
#include "platform/Registry.h"
#include "support/InquiryBlock.h"
#include "support/ScratchFolder.h"
#include "support/TestScanner.h"

namespace {

// Sends the driver's log to a scratch folder, triggers one logged event per test and searches the
// file for the expected text. SetUp switches the registry to memory and stores the folder, level
// and buffering there before LoadLogSettings reads them; done later, they would have no effect on
// the log. Buffering is off so that a line can be read back while the scanner still exists.
// TearDown resets the log and returns the registry to files, so later tests don't inherit these
// settings.
class ScannerLog : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.Path().empty());
    qx::ResetLogForTest();
    qx::RegUseMemory();
    qx::RegClearMemory();
    const char* key = "Software\\Fennory\\TWAIN";
    qx::RegSetString(qx::Hive::LocalMachine, key, "SAVEPATH", dir_.Path().c_str());
    qx::RegSetDword(qx::Hive::LocalMachine, key, "DEBUGLEVEL", 1);
    qx::RegSetDword(qx::Hive::LocalMachine, key, "BUFFERED_LOG", 0);
    qx::LoadLogSettings();
  }
  void TearDown() override {
    qx::ResetLogForTest();
    qx::RegClearMemory();
    qx::RegUseFiles();
  }
  std::string Log() const { return qxtest::ReadWholeFile(dir_.File("QXDrv.txt")); }

  qxtest::ScratchFolder dir_;
};

TEST_F(ScannerLog, RefusedInquiryVersion) {
  qx::CScanner s;
  // Byte 2 holds the version, and the refused value 3 has to appear in the message.
  EXPECT_FALSE(s.SetInquiryData(qxtest::InquiryBlock().Set8(2, 3).data(), 265));
  EXPECT_NE(Log().find("Error , not support inquiry version: 3\r\n"), std::string::npos) << Log();
}

TEST_F(ScannerLog, BackgroundLineReset) {
  qxtest::TestScanner s({8});
  ScanParameter p{};
  p.dwScanMode = 0x1000004;
  s.SetScanParameter(p);
  s.PrepareParameters(nullptr);
  p.byBackgroundLines = 150;
  s.SetScanParameter(p);
  s.PrepareParameters(nullptr);
  std::string log = Log();
  size_t first = log.find("Reset Background Line to 2\r\n");
  EXPECT_NE(first, std::string::npos) << log;
  // Searching from the first match also proves the order: 0 was raised to 2 before 150 was cut to
  // 100.
  EXPECT_NE(log.find("Reset Background Line to 100\r\n", first), std::string::npos) << log;
}

TEST_F(ScannerLog, WindowDescriptorEntryAndExit) {
  qx::CScanner s;
  uint8_t block[96];
  s.GetWindowDescriptor(block, ScanParameter{}, 1);
  std::string log = Log();
  size_t in = log.find("=>CScanner::GetWindowDescriptor\r\n");
  ASSERT_NE(in, std::string::npos) << log;
  EXPECT_NE(log.find("<=CScanner::GetWindowDescriptor\r\n", in), std::string::npos) << log;
}

}  // namespace
