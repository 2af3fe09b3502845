// The driver log at level 1, unbuffered, written into a scratch folder for one test, with its
// lines' texts for assertions. Restores the log and the registry afterwards.
#pragma once
#include <algorithm>
#include <string>
#include <vector>

#include "frame/Log.h"
#include "platform/Clock.h"
#include "platform/Registry.h"
#include "support/ScratchFolder.h"

namespace qxtest {

class LogLines {
 public:
  explicit LogLines(uint32_t level = 1) {
    static constexpr const char* kKey = "Software\\Fennory\\TWAIN";
    qx::ResetLogForTest();
    qx::RegUseMemory();
    qx::RegClearMemory();
    qx::RegSetString(qx::Hive::LocalMachine, kKey, "SAVEPATH", dir_.Path().c_str());
    qx::RegSetDword(qx::Hive::LocalMachine, kKey, "DEBUGLEVEL", level);
    qx::RegSetDword(qx::Hive::LocalMachine, kKey, "BUFFERED_LOG", 0);
    // The start banner measures the processor clock; a faster test clock shortens that.
    qx::SetSleepDivisor(50);
    qx::LoadLogSettings();
    qx::SetSleepDivisor(1);
  }
  ~LogLines() {
    qx::ResetLogForTest();
    qx::RegClearMemory();
    qx::RegUseFiles();
  }
  LogLines(const LogLines&) = delete;
  LogLines& operator=(const LogLines&) = delete;

  // The texts of the lines written so far (the prefix up to " : " removed).
  std::vector<std::string> Texts() const {
    const std::string text = ReadWholeFile(qx::LogPath());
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
  ScratchFolder dir_;
  size_t mark_ = 0;
};

}  // namespace qxtest
