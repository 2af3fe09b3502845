#include "tools/qxscan/Options.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace qxscan {

namespace {

// The value of "--name=value" (or of "--name value", taking the next argument).
bool Value(const char* arg, const char* name, int argc, const char* const* argv, int* i, std::string* value) {
  size_t n = std::strlen(name);
  if (std::strncmp(arg, name, n) != 0) return false;
  if (arg[n] == '=') {
    *value = arg + n + 1;
    return true;
  }
  if (arg[n] == '\0' && *i + 1 < argc) {
    *value = argv[++*i];
    return true;
  }
  return false;
}

bool Number(const std::string& text, uint32_t low, uint32_t high, uint32_t* out) {
  if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos) return false;
  unsigned long v = std::strtoul(text.c_str(), nullptr, 10);
  if (v < low || v > high) return false;
  *out = static_cast<uint32_t>(v);
  return true;
}

bool SameText(const std::string& a, const char* b) {
  if (a.size() != std::strlen(b)) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

std::string UsageText() {
  return "Usage: qxscan [OPTION]...\n"
         "Scans a batch from the scanner's document feeder into one file a page.\n"
         "\n"
         "  -L, --list-devices        list the scanners and exit\n"
         "      --device=TARGETID     the scanner to use (default: the first one)\n"
         "      --batch=PATTERN       file names, with the page number (default out%d.pnm,\n"
         "                            out%d.jpg with --format=jpeg); both sides are numbered\n"
         "                            in order, e.g. --batch=page%03d.pnm\n"
         "      --mode=Lineart|Gray|Color    (default Color)\n"
         "      --resolution=DPI      (default 200)\n"
         "      --source=ADF|ADF-Duplex      (default ADF)\n"
         "      --format=pnm|jpeg     raw lines as PNM, or JPEG as the scanner sends it\n"
         "      --progress            show a progress line\n"
         "      --wait-button         wait for the scanner's button, then scan\n"
         "      --virtual             use the virtual scanner instead of USB\n"
         "      --sheets=N            sheets in the virtual scanner's feeder (default 5)\n"
         "  -h, --help                show this text\n";
}

bool ValidBatchPattern(const std::string& p) {
  int conversions = 0;
  for (size_t i = 0; i < p.size(); ++i) {
    if (p[i] != '%') continue;
    if (i + 1 < p.size() && p[i + 1] == '%') {
      ++i;
      continue;
    }
    size_t j = i + 1;
    while (j < p.size() && std::strchr("-0+ ", p[j]) != nullptr) ++j;
    size_t digits = 0;
    while (j < p.size() && p[j] >= '0' && p[j] <= '9') ++j, ++digits;
    if (digits > 2 || j >= p.size() || std::strchr("diu", p[j]) == nullptr) return false;
    ++conversions;
    i = j;
  }
  return conversions == 1;
}

std::string BatchFileName(const std::string& pattern, uint32_t page) {
  if (!ValidBatchPattern(pattern)) return std::string();
  char name[4096];
  // The pattern holds one integer conversion only (checked above), so it is safe as a format.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  int n = std::snprintf(name, sizeof name, pattern.c_str(), page);
#pragma GCC diagnostic pop
  if (n < 0 || static_cast<size_t>(n) >= sizeof name) return std::string();
  return name;
}

bool ParseOptions(int argc, const char* const* argv, Options* out, std::string* error) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    std::string v;
    if (std::strcmp(arg, "-h") == 0 || std::strcmp(arg, "--help") == 0) {
      o.help = true;
    } else if (std::strcmp(arg, "-L") == 0 || std::strcmp(arg, "--list-devices") == 0) {
      o.listDevices = true;
    } else if (std::strcmp(arg, "--progress") == 0) {
      o.progress = true;
    } else if (std::strcmp(arg, "--virtual") == 0) {
      o.virtualScanner = true;
    } else if (std::strcmp(arg, "--wait-button") == 0) {
      o.waitButton = true;
    } else if (Value(arg, "--device", argc, argv, &i, &v)) {
      if (v.empty() || v.size() > 255) {
        *error = "--device needs a Target ID of 1 to 255 characters";
        return false;
      }
      o.device = v;
    } else if (Value(arg, "--batch", argc, argv, &i, &v)) {
      if (!ValidBatchPattern(v)) {
        *error = "--batch needs one page number conversion such as %d or %03d, and no other";
        return false;
      }
      o.batch = v;
    } else if (Value(arg, "--mode", argc, argv, &i, &v)) {
      if (SameText(v, "Lineart")) {
        o.mode = Mode::Lineart;
      } else if (SameText(v, "Gray")) {
        o.mode = Mode::Gray;
      } else if (SameText(v, "Color")) {
        o.mode = Mode::Color;
      } else {
        *error = "--mode is Lineart, Gray or Color, not '" + v + "'";
        return false;
      }
    } else if (Value(arg, "--resolution", argc, argv, &i, &v)) {
      if (!Number(v, 50, 1200, &o.resolution)) {
        *error = "--resolution is a number of dots per inch from 50 to 1200";
        return false;
      }
    } else if (Value(arg, "--source", argc, argv, &i, &v)) {
      if (SameText(v, "ADF")) {
        o.source = Source::Adf;
      } else if (SameText(v, "ADF-Duplex")) {
        o.source = Source::AdfDuplex;
      } else {
        *error = "--source is ADF or ADF-Duplex, not '" + v + "'";
        return false;
      }
    } else if (Value(arg, "--format", argc, argv, &i, &v)) {
      if (SameText(v, "pnm")) {
        o.format = Format::Pnm;
      } else if (SameText(v, "jpeg") || SameText(v, "jpg")) {
        o.format = Format::Jpeg;
      } else {
        *error = "--format is pnm or jpeg, not '" + v + "'";
        return false;
      }
    } else if (Value(arg, "--sheets", argc, argv, &i, &v)) {
      if (!Number(v, 0, 10000, &o.sheets)) {
        *error = "--sheets is a number of sheets from 0 to 10000";
        return false;
      }
      o.sheetsGiven = true;
    } else {
      *error = std::string("unknown option '") + arg + "' (qxscan -h lists them)";
      return false;
    }
  }
  if (o.sheetsGiven && !o.virtualScanner) {
    *error = "--sheets is for the virtual scanner (--virtual)";
    return false;
  }
  if (o.format == Format::Jpeg && o.mode == Mode::Lineart) {
    *error = "JPEG needs --mode=Gray or --mode=Color";
    return false;
  }
  if (o.batch.empty()) o.batch = o.format == Format::Jpeg ? "out%d.jpg" : "out%d.pnm";
  *out = o;
  return true;
}

}  // namespace qxscan
