// The command line of qxscan.
#pragma once
#include <cstdint>
#include <string>

namespace qxscan {

enum class Mode { Lineart, Gray, Color };
enum class Source { Adf, AdfDuplex };
enum class Format { Pnm, Jpeg };

struct Options {
  bool help = false;
  bool listDevices = false;
  std::string device;  // empty: the first device
  std::string batch;   // empty: out%d.pnm or out%d.jpg
  Mode mode = Mode::Color;
  uint32_t resolution = 200;
  Source source = Source::Adf;
  Format format = Format::Pnm;
  bool progress = false;
  bool virtualScanner = false;
  uint32_t sheets = 5;  // virtual only
  bool sheetsGiven = false;
  bool waitButton = false;  // wait for a press of the scanner's button before the batch
};

// Parses argv[1..]; false with a message in *error for a bad command line.
bool ParseOptions(int argc, const char* const* argv, Options* out, std::string* error);

// The usage text of -h.
std::string UsageText();

// A batch name pattern must hold exactly one page-number conversion (%d, %i or %u, with flags
// and width such as %03d) and no other conversion but %%; the page number fills it in.
bool ValidBatchPattern(const std::string& pattern);
std::string BatchFileName(const std::string& pattern, uint32_t page);

}  // namespace qxscan
