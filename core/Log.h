// The driver log: registry settings, the levelled line log, hex dumps and dump files.
#pragma once
#include <cstdint>
#include <string>

namespace qx {

// The process-wide debug level: the larger of DEBUGLEVEL and DRIVERLEVEL. 0 until loaded.
uint32_t DebugLevel();
// The log folder (SAVEPATH with its trailing separator) and the log file path.
std::string LogFolder();
std::string LogPath();

// Reads the registry settings and starts the log; does nothing while the settings are loaded.
void LoadLogSettings();
// Stops the logger (joins its writer thread). Level and path stay: later lines append directly.
void CloseLog();
bool LogSettingsLoaded();

// Levelled printf-style line. Nothing when `level` is above the debug level. Returns the count
// of bytes written (0 when refused). A null text argument prints "(null)"; a line longer than
// the line limit is cut.
int PrintLog(uint32_t level, const char* format, ...) __attribute__((format(printf, 2, 3)));

// 16 bytes a row: "%04x : " then "%02x " per byte, each row a PrintLog line at `level`.
void LogHexDump(uint32_t level, const void* bytes, uint32_t count);

// Worker threads take the first free place in the logger's thread table while they run.
void RegisterLogThread(uint32_t threadId);
void UnregisterLogThread(uint32_t threadId);

// Dump files in the log folder. Callers check the debug level themselves. A name built from
// device data goes through SanitizeDumpName first.
void DeleteDumpFile(const char* name);
void AppendDumpFile(const char* name, const void* bytes, uint32_t count);
// Keeps letters, digits, '-' and '_' of a device-supplied text (a serial number) used in names.
std::string SanitizeDumpName(const char* text);

// Milliseconds from the time-stamp counter and the measured clock.
double GetClockMs();
void MeasureCpuClock();
double CpuClockMhz();
void LogSystemInfo();

// Test seams: drop every setting so the next LoadLogSettings reads the registry again; hold the
// writer thread's passes so that lines stay in the ring; how often a producer has waited for
// ring space. The clock measurement's samples shrink with the test clock (SetSleepDivisor).
void ResetLogForTest();
void HoldLogWriterForTest(bool hold);
uint64_t LogRingWaitsForTest();

}  // namespace qx
