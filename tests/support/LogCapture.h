// An unbuffered driver log at level 1 in a scratch folder, for tests that check log lines. The
// in-memory registry holds the settings; everything is put back when the capture goes.
#pragma once
#include <cstdint>
#include <string>

#include "frame/Log.h"
#include "platform/Clock.h"
#include "platform/Registry.h"
#include "support/ScratchFolder.h"

namespace qxtest {

class LogCapture {
 public:
  LogCapture() {
    static constexpr const char* kKey = "Software\\Fennory\\TWAIN";
    qx::SetSleepDivisor(20);  // the log's start measures the clock: keep it short
    qx::ResetLogForTest();
    qx::RegUseMemory();
    qx::RegClearMemory();
    qx::RegSetString(qx::Hive::LocalMachine, kKey, "SAVEPATH", (dir_.Path() + "/").c_str());
    qx::RegSetDword(qx::Hive::LocalMachine, kKey, "DEBUGLEVEL", 1);
    qx::RegSetDword(qx::Hive::LocalMachine, kKey, "BUFFERED_LOG", 0);
    qx::LoadLogSettings();
  }
  ~LogCapture() {
    qx::ResetLogForTest();
    qx::RegClearMemory();
    qx::RegUseFiles();
    qx::SetSleepDivisor(savedDivisor_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::string Text() const { return ReadWholeFile(dir_.File("QXDrv.txt")); }
  // A line whose text (after the line prefix) is exactly `text`.
  bool HasLine(const std::string& text) const {
    return Text().find(" : " + text + "\r\n") != std::string::npos;
  }
  // Forgets what was logged so far.
  void Clear() const { WriteWholeFile(dir_.File("QXDrv.txt"), ""); }

 private:
  uint32_t savedDivisor_ = qx::SleepDivisor();
  ScratchFolder dir_;
};

}  // namespace qxtest
