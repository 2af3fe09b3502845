// qxscan: scans from a scanner through libqxdrv's exports, as a scanning front end does.
#include <cstdio>
#include <string>

#include "tools/qxscan/Options.h"
#include "tools/qxscan/Scan.h"

int main(int argc, char** argv) {
  qxscan::Options options;
  std::string error;
  if (!qxscan::ParseOptions(argc, argv, &options, &error)) {
    std::fprintf(stderr, "qxscan: %s\n", error.c_str());
    return 2;
  }
  if (options.help) {
    std::fputs(qxscan::UsageText().c_str(), stdout);
    return 0;
  }
  if (options.listDevices) return qxscan::ListDevices(options, stdout, stderr);
  return qxscan::ScanBatch(options, stdout, stderr);
}
