// Placeholder log: keeps the core linkable until the driver log lands. Writes nothing.
#include "frame/Log.h"

namespace qx {

uint32_t DebugLevel() { return 0; }
std::string LogFolder() { return {}; }
std::string LogPath() { return {}; }
void LoadLogSettings() {}
void CloseLog() {}
bool LogSettingsLoaded() { return false; }
int PrintLog(uint32_t, const char*, ...) { return 0; }
void LogHexDump(uint32_t, const void*, uint32_t) {}
void RegisterLogThread(uint32_t) {}
void UnregisterLogThread(uint32_t) {}
void DeleteDumpFile(const char*) {}
void AppendDumpFile(const char*, const void*, uint32_t) {}
std::string SanitizeDumpName(const char* text) { return text ? text : ""; }
double GetClockMs() { return 0; }
void MeasureCpuClock() {}
double CpuClockMhz() { return 0; }
void LogSystemInfo() {}
void ResetLogForTest() {}

}  // namespace qx
