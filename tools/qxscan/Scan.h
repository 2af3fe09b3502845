// qxscan's work, through the driver's exports only: list the scanners, scan a batch.
#pragma once
#include <cstdint>
#include <cstdio>
#include <string>

#include "include/qxdrv.h"
#include "tools/qxscan/Options.h"

namespace qxscan {

// "-2015 (no paper in the feeder)".
std::string StatusText(int32_t code);

// The scan set-up for the options: an A4 page from the feeder.
ScanParameter BuildScanParameter(const Options& options);

// Exit codes: 0 done, 1 the driver or a file failed (the message went to `err`).
int ListDevices(const Options& options, FILE* out, FILE* err);
int ScanBatch(const Options& options, FILE* out, FILE* err);

}  // namespace qxscan
