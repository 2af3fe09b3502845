// qxscan's work, through the driver's exports only: list the scanners, describe one, scan.
#pragma once
#include <cstdint>
#include <cstdio>
#include <string>

#include "include/qxdrv.h"
#include "tools/qxscan/Options.h"

namespace qxscan {

// Exit codes: 0 done, 1 the driver or a file failed (the message went to `err`), 2 an option the
// scanner cannot do, 128 + n after signal n.
constexpr int kExitDone = 0, kExitFailed = 1, kExitBadOption = 2, kExitSignal = 128;

// "-2015 (no paper in the feeder)".
std::string StatusText(int32_t code);

// The scan set-up for the options: an A4 page from the feeder.
ScanParameter BuildScanParameter(const Options& options);

// What the scanner's ability record says it can do, as the tool's options name it.
struct ScannerRange {
  uint32_t minResolution = 0, maxResolution = 0;
  bool lineart = false, gray = false, color = false, jpeg = false;
  bool adf = false, adfDuplex = false;
};
ScannerRange RangeOfAbility(const DeviceAbility& ability);
// The -A text.
std::string AllOptionsText(const std::string& device, const ScannerRange& range, const Options& defaults);
// Empty when the scanner can do what the options ask, else the message.
std::string CheckAgainstScanner(const Options& options, const ScannerRange& range);

// SIGINT and SIGTERM cancel the scan under way; a second one ends the process at once.
void InstallInterruptHandlers();
// The signal that asked to stop, or 0.
int PendingInterrupt();

int ListDevices(const Options& options, FILE* out, FILE* err);
int ShowAllOptions(const Options& options, FILE* out, FILE* err);
// Without options.batch, one page to options.output or `out`; with it, one file a page.
int Scan(const Options& options, FILE* out, FILE* err);

}  // namespace qxscan
