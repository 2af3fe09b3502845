// qxscan: scans from a scanner through libqxdrv's exports, as a scanning front end does.
#include <cstdio>
#include <string>

#include "tools/qxscan/Options.h"
#include "tools/qxscan/Scan.h"

// The first match decides: help, version, device list, option list, and otherwise a scan, so
// `help` wins when `version` is set too.
int main(int argc, char** argv) {
  qxscan::Options options;
  std::string error;
  if (!qxscan::ParseOptions(argc, argv, &options, &error)) {
    std::fprintf(stderr, "qxscan: %s\n", error.c_str());
    return qxscan::kExitBadOption;
  }
  if (options.help) {
    std::fputs(qxscan::UsageText().c_str(), stdout);
    return qxscan::kExitDone;
  }
  if (options.version) {
    std::fputs(qxscan::VersionText().c_str(), stdout);
    return qxscan::kExitDone;
  }
  // Must come before the three calls below, so that a first SIGINT during a scan cancels it
  // instead of ending the process.
  qxscan::InstallInterruptHandlers();
  if (options.listDevices) return qxscan::ListDevices(options, stdout, stderr);
  if (options.allOptions) return qxscan::ShowAllOptions(options, stdout, stderr);
  return qxscan::Scan(options, stdout, stderr);
}
