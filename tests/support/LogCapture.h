// An unbuffered driver log (level 1 unless a test says otherwise) in a scratch folder, for tests
// that check log lines. The in-memory registry holds the settings; everything is put back when the
// capture goes.
#pragma once
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "core/Log.h"
#include "platform/Clock.h"
#include "platform/Registry.h"
#include "support/ScratchFolder.h"

namespace qxtest {

class LogCapture {
 public:
  explicit LogCapture(uint32_t level = 1) {
    static constexpr const char* kKey = "Software\\Fennory\\TWAIN";
    qx::SetSleepDivisor(20);  // the log's start measures the clock: keep it short
    qx::ResetLogForTest();
    qx::RegUseMemory();
    qx::RegClearMemory();
    qx::RegSetString(qx::Hive::LocalMachine, kKey, "SAVEPATH", (dir_.Path() + "/").c_str());
    qx::RegSetDword(qx::Hive::LocalMachine, kKey, "DEBUGLEVEL", level);
    qx::RegSetDword(qx::Hive::LocalMachine, kKey, "BUFFERED_LOG", 0);
    qx::LoadLogSettings();
    qx::SetSleepDivisor(savedDivisor_);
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

  // The texts of the lines written so far (the prefix up to " : " removed).
  std::vector<std::string> Texts() const {
    const std::string text = Text();
    std::vector<std::string> lines;
    size_t pos = 0;
    while (pos < text.size()) {
      size_t end = text.find("\r\n", pos);
      if (end == std::string::npos) end = text.size();
      std::string line = text.substr(pos, end - pos);
      const size_t at = line.find(" : ");
      lines.push_back(at == std::string::npos ? line : line.substr(at + 3));
      pos = end + 2;
    }
    return lines;
  }
  bool Has(const std::string& text) const {
    const auto lines = Texts();
    return std::find(lines.begin(), lines.end(), text) != lines.end();
  }
  // Lines written from now on are the ones Since() returns.
  void Mark() { mark_ = Texts().size(); }
  std::vector<std::string> Since() const {
    auto lines = Texts();
    lines.erase(lines.begin(), lines.begin() + static_cast<long>(std::min(mark_, lines.size())));
    return lines;
  }

 private:
  uint32_t savedDivisor_ = qx::SleepDivisor();
  ScratchFolder dir_;
  size_t mark_ = 0;
};

}  // namespace qxtest
