// The command line of qxscan, in the habits of scanimage: short options that may be bundled (-Lp),
// long options as --name=value or --name value, and one table of them (Options.cpp).
#pragma once
#include <cstdint>
#include <string>

#include "sim/VirtualModels.h"

namespace qxscan {

enum class Mode { Lineart, Gray, Color };
enum class Source { Adf, AdfDuplex };
enum class Format { Pnm, Png, Jpeg };

struct Options {
  bool help = false;
  bool version = false;
  bool listDevices = false;
  bool allOptions = false;  // -A: the scanner's modes, resolutions and sources
  std::string device;       // empty: the first device
  // Batch: one file a page, named by the pattern. Without it one page goes to `output`.
  bool batch = false;
  std::string batchPattern;  // empty until the end of parsing: out%d and the format's extension
  uint32_t batchStart = 1;   // the first page's number
  uint32_t batchCount = 0;   // pages to scan; 0 until the feeder is empty
  std::string output;        // -o: the one page's file; empty for standard output
  Mode mode = Mode::Color;
  uint32_t resolution = 200;  // the scanner's range is checked once it is open
  Source source = Source::Adf;
  Format format = Format::Pnm;
  bool formatGiven = false;
  bool progress = false;
  bool virtualScanner = false;
  uint32_t sheets = 5;  // virtual only
  bool sheetsGiven = false;
  uint32_t virtualDuplexMode = 0;  // the duplex transfer mode the virtual scanner answers
  bool virtualDuplexModeGiven = false;
  qx::VirtualModel virtualModel = qx::VirtualModel::Registered;  // virtual only
  bool virtualModelGiven = false;
  // Every page cut or padded to the asked length (the job's fixed-length mode).
  bool fixedLength = false;
  bool waitButton = false;  // wait for a press of the scanner's button before the batch
};

// Parses argv[1..]; false with a message in *error for a bad command line.
bool ParseOptions(int argc, const char* const* argv, Options* out, std::string* error);

// The usage text of -h.
std::string UsageText();
// The version text of -V.
std::string VersionText();

// A batch name pattern must hold exactly one page-number conversion (%d, %i or %u, with flags
// and width such as %03d) and no other conversion but %%; the page number fills it in.
bool ValidBatchPattern(const std::string& pattern);
std::string BatchFileName(const std::string& pattern, uint32_t page);

// The format a file name's extension names (.pnm .pbm .pgm .ppm, .png, .jpg .jpeg, in any case);
// false for a name without one of them.
bool FormatOfName(const std::string& name, Format* format);
const char* FormatName(Format format);

}  // namespace qxscan
