/*
 * Turns the command line into an Options value and builds the usage, version and batch file names.
 * One table of option rows drives both the parser and the usage text, so the two stay in step.
 * ParseOptions walks the arguments, finds the row for each option by letter or long name and lets
 * the row check and store its value. Once every argument has been read, CheckTogether tests the
 * combinations and settles the format and the default batch pattern. Failures come back as false
 * with a message in *error, and the caller's Options are written only on success.
 */
#include "tools/qxscan/Options.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

namespace qxscan {

namespace {

constexpr const char* kVersion = "1.0";

// Reads a plain decimal number within low..high; on failure *out keeps its old value, so a default
// survives.
bool Number(const std::string& text, uint32_t low, uint32_t high, uint32_t* out) {
  // Digits only, because strtoul by itself would accept leading spaces and a sign. At most 9
  // digits, so the largest value, 999999999, fits 32 bits and cannot overflow; a tenth digit is
  // refused even if it is a leading zero.
  if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos) return false;
  unsigned long v = std::strtoul(text.c_str(), nullptr, 10);
  if (v < low || v > high) return false;
  *out = static_cast<uint32_t>(v);
  return true;
}

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Compares without regard to ASCII case, so "gray" and "GRAY" both select Gray; the lengths must
// match first, which keeps b[i] within its string.
bool SameText(const std::string& a, const char* b) {
  if (a.size() != std::strlen(b)) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

enum class Takes { Nothing, Value, OptionalValue };  // an optional value comes only as --name=value

// One option: its letter (0 for none), its long name, what it takes, and what it does to the
// options. `value` names the value in the usage text.
struct OptionRow {
  char letter;
  const char* name;
  Takes takes;
  const char* value;
  const char* help;
  // Gets an empty string when the option was given no value. Returns false only after setting
  // *error, because the parser passes the failure on without adding a message.
  bool (*apply)(const std::string& value, Options* o, std::string* error);
};

// Row order is the order of the usage text. Letters must stay unique, since ByLetter returns the
// first match. A new long name can also make an abbreviation ambiguous: "--res" works only while
// "resolution" is the one name that begins that way.
const OptionRow kOptionRows[] = {
    {'d', "device", Takes::Value, "TARGETID", "the scanner to use (default: the first one)",
     [](const std::string& v, Options* o, std::string* e) {
       // The comma expression stores the message first and then yields false, so one return does
       // both; the other rows use the same form.
       if (v.empty() || v.size() > 255) return *e = "--device needs a Target ID of 1 to 255 characters", false;
       o->device = v;
       return true;
     }},
    {'L', "list-devices", Takes::Nothing, nullptr, "list the scanners and exit",
     [](const std::string&, Options* o, std::string*) { return o->listDevices = true; }},
    {'A', "all-options", Takes::Nothing, nullptr, "list the scanner's modes, resolutions and sources\nand exit",
     [](const std::string&, Options* o, std::string*) { return o->allOptions = true; }},
    {0, "mode", Takes::Value, "Lineart|Gray|Color", "(default Color)",
     [](const std::string& v, Options* o, std::string* e) {
       if (SameText(v, "Lineart")) {
         o->mode = Mode::Lineart;
       } else if (SameText(v, "Gray")) {
         o->mode = Mode::Gray;
       } else if (SameText(v, "Color")) {
         o->mode = Mode::Color;
       } else {
         return *e = "--mode is Lineart, Gray or Color, not '" + v + "'", false;
       }
       return true;
     }},
    {0, "resolution", Takes::Value, "DPI", "(default 200; qxscan -A gives the scanner's range)",
     [](const std::string& v, Options* o, std::string* e) {
       if (!Number(v, 1, 65535, &o->resolution)) return *e = "--resolution is a number of dots per inch", false;
       return true;
     }},
    {0, "source", Takes::Value, "ADF|ADF-Duplex", "(default ADF)",
     [](const std::string& v, Options* o, std::string* e) {
       if (SameText(v, "ADF")) {
         o->source = Source::Adf;
       } else if (SameText(v, "ADF-Duplex")) {
         o->source = Source::AdfDuplex;
       } else {
         return *e = "--source is ADF or ADF-Duplex, not '" + v + "'", false;
       }
       return true;
     }},
    {0, "format", Takes::Value, "pnm|png|jpeg",
     "raw lines as PNM or PNG, or JPEG as the scanner sends it\n"
     "(default: as the file name says, else pnm)",
     [](const std::string& v, Options* o, std::string* e) {
       if (SameText(v, "pnm")) {
         o->format = Format::Pnm;
       } else if (SameText(v, "png")) {
         o->format = Format::Png;
       } else if (SameText(v, "jpeg") || SameText(v, "jpg")) {
         o->format = Format::Jpeg;
       } else {
         return *e = "--format is pnm, png or jpeg, not '" + v + "'", false;
       }
       // Records that the user chose the format, so that CheckTogether can tell --format=pnm from
       // the default Pnm when a file name says something else.
       o->formatGiven = true;
       return true;
     }},
    {'b', "batch", Takes::OptionalValue, "PATTERN",
     "one file a page until the feeder is empty, named with the\n"
     "page number (default out%d and the format's extension);\n"
     "both sides are numbered in order, e.g. --batch=page%03d.pnm",
     [](const std::string& v, Options* o, std::string* e) {
       // An empty value, from a bare -b or --batch, passes here and leaves the pattern for
       // CheckTogether to fill in.
       if (!v.empty() && !ValidBatchPattern(v)) {
         return *e = "--batch needs one page number conversion such as %d or %03d, and no other", false;
       }
       o->batch = true;
       o->batchPattern = v;
       return true;
     }},
    {0, "batch-start", Takes::Value, "N", "the first page's number (default 1); implies --batch",
     [](const std::string& v, Options* o, std::string* e) {
       if (!Number(v, 0, 999999999, &o->batchStart)) return *e = "--batch-start is a page number", false;
       // Only switches batch on and leaves batchPattern alone, so a pattern given before or after
       // this option is kept.
       return o->batch = true;
     }},
    {0, "batch-count", Takes::Value, "N", "scan N pages at most; implies --batch",
     [](const std::string& v, Options* o, std::string* e) {
       // Zero is refused because batchCount 0 already stands for no limit.
       if (!Number(v, 1, 999999999, &o->batchCount)) return *e = "--batch-count is a number of pages from 1", false;
       return o->batch = true;
     }},
    {'o', "output-file", Takes::Value, "FILE", "without --batch: the page's file\n(default standard output)",
     [](const std::string& v, Options* o, std::string* e) {
       if (v.empty()) return *e = "-o needs a file name", false;
       o->output = v;
       return true;
     }},
    {'p', "progress", Takes::Nothing, nullptr, "show a progress line on standard error",
     [](const std::string&, Options* o, std::string*) { return o->progress = true; }},
    {0, "wait-button", Takes::Nothing, nullptr, "wait for the scanner's button, then scan",
     [](const std::string&, Options* o, std::string*) { return o->waitButton = true; }},
    {0, "virtual", Takes::Nothing, nullptr, "use the virtual scanner instead of USB",
     [](const std::string&, Options* o, std::string*) { return o->virtualScanner = true; }},
    {0, "sheets", Takes::Value, "N", "sheets in the virtual scanner's feeder (default 5)",
     [](const std::string& v, Options* o, std::string* e) {
       if (!Number(v, 0, 10000, &o->sheets)) return *e = "--sheets is a number of sheets from 0 to 10000", false;
       return o->sheetsGiven = true;
     }},
    {0, "virtual-duplex-mode", Takes::Value, "N",
     "the duplex transfer mode the virtual scanner answers,\n"
     "0 to 7 (default 0); modes 1 to 3 interleave 16 lines",
     [](const std::string& v, Options* o, std::string* e) {
       if (!Number(v, 0, 7, &o->virtualDuplexMode)) return *e = "--virtual-duplex-mode is a mode from 0 to 7", false;
       return o->virtualDuplexModeGiven = true;
     }},
    {0, "virtual-model", Takes::Value, "MODEL",
     "the virtual scanner's model: kvr8100d (default), jpeg-only,\n"
     "reencode, jpeg-only-padded or infrared",
     [](const std::string& v, Options* o, std::string* e) {
       const std::optional<qx::VirtualModel> model = qx::VirtualModelOfName(v);
       if (!model) {
         return *e = "--virtual-model is one of kvr8100d, jpeg-only, reencode, jpeg-only-padded, infrared", false;
       }
       o->virtualModel = *model;
       return o->virtualModelGiven = true;
     }},
    {0, "fixed-length", Takes::Nothing, nullptr, "every page cut or padded to the A4 length",
     [](const std::string&, Options* o, std::string*) { return o->fixedLength = true; }},
    {'h', "help", Takes::Nothing, nullptr, "show this text and exit",
     [](const std::string&, Options* o, std::string*) { return o->help = true; }},
    {'V', "version", Takes::Nothing, nullptr, "show the version and exit",
     [](const std::string&, Options* o, std::string*) { return o->version = true; }},
};

const OptionRow* ByLetter(char letter) {
  for (const OptionRow& row : kOptionRows) {
    if (row.letter != 0 && row.letter == letter) return &row;
  }
  return nullptr;
}

// An exact long name, or the one long name that begins with `name`.
const OptionRow* ByName(const std::string& name, std::string* error) {
  // Exact names return at once, even after prefixes have been counted. That is what makes
  // "--batch" usable although "batch-start" and "batch-count" begin with it; "--batch-" matches
  // those two and is ambiguous.
  const OptionRow* found = nullptr;
  int prefixes = 0;
  for (const OptionRow& row : kOptionRows) {
    if (name == row.name) return &row;
    // An empty name, as in "--=x", would be a prefix of every row; skipping it gives the
    // unknown-option message instead.
    if (!name.empty() && std::strncmp(row.name, name.c_str(), name.size()) == 0) {
      found = &row;
      ++prefixes;
    }
  }
  if (prefixes == 1) return found;
  *error = (prefixes == 0 ? "unknown option '--" : "ambiguous option '--") + name + "' (qxscan -h lists them)";
  return nullptr;
}

std::string Shown(const OptionRow& row, bool asLetter) {
  return asLetter ? std::string("-") + row.letter : std::string("--") + row.name;
}

// One argument that begins with '-'; `i` moves past a value taken from the next argument.
bool ParseArgument(int argc, const char* const* argv, int* i, Options* o, std::string* error) {
  const std::string arg = argv[*i];
  // Consumes the next argument whatever it looks like, so "-o -p" takes "-p" as the file name.
  // Advancing *i here makes the loop in ParseOptions skip the value.
  auto nextValue = [&](const OptionRow& row, bool asLetter, std::string* value) {
    if (*i + 1 >= argc) {
      *error = "option '" + Shown(row, asLetter) + "' needs a value";
      return false;
    }
    *value = argv[++*i];
    return true;
  };
  if (arg.size() > 2 && arg[1] == '-') {
    // The first '=' ends the name, and later ones belong to the value. For "--mode=Gray" eq is 6,
    // so the name is the 4 characters from index 2 and the value starts at index 7.
    const size_t eq = arg.find('=');
    const OptionRow* row = ByName(arg.substr(2, eq == std::string::npos ? std::string::npos : eq - 2), error);
    if (row == nullptr) return false;
    std::string value;
    if (eq != std::string::npos) {
      if (row->takes == Takes::Nothing) {
        *error = "option '--" + std::string(row->name) + "' takes no value";
        return false;
      }
      value = arg.substr(eq + 1);
    } else if (row->takes == Takes::Value && !nextValue(*row, false, &value)) {
      // An optional value never reaches for the next argument: in "--batch page%d.png" the batch
      // value stays empty and the second word is refused as unexpected.
      return false;
    }
    return row->apply(value, o, error);
  }
  // Letters, bundled: -Lp; a letter that takes a value takes the rest (-dusb:1) or the next argument.
  for (size_t k = 1; k < arg.size(); ++k) {
    const OptionRow* row = ByLetter(arg[k]);
    if (row == nullptr) {
      *error = std::string("unknown option '-") + arg[k] + "' (qxscan -h lists them)";
      return false;
    }
    std::string value;
    // Only a required value ends the bundle: "-pofile" applies p, then gives "file" to o. The
    // letter b takes an optional value, so it gets an empty one here and "-bp" goes on to p.
    if (row->takes == Takes::Value) {
      if (k + 1 < arg.size()) {
        value = arg.substr(k + 1);
      } else if (!nextValue(*row, true, &value)) {
        return false;
      }
      return row->apply(value, o, error);
    }
    if (!row->apply(value, o, error)) return false;
  }
  return true;
}

// What the options say together.
bool CheckTogether(Options* o, std::string* error) {
  // Testing the Given flag rather than the number also catches --sheets=5, which equals the
  // default. Since this runs after all arguments, --virtual may come before or after the options
  // that need it.
  if (o->sheetsGiven && !o->virtualScanner) {
    *error = "--sheets is for the virtual scanner (--virtual)";
    return false;
  }
  if (o->virtualDuplexModeGiven && !o->virtualScanner) {
    *error = "--virtual-duplex-mode is for the virtual scanner (--virtual)";
    return false;
  }
  if (o->virtualModelGiven && !o->virtualScanner) {
    *error = "--virtual-model is for the virtual scanner (--virtual)";
    return false;
  }
  if (o->batch && !o->output.empty()) {
    *error = "-o names the file of one page; with --batch the pattern names the files";
    return false;
  }
  // Both strings can be empty, for standard output or the default pattern; the format then stays
  // as --format or the default set it.
  const std::string name = o->batch ? o->batchPattern : o->output;
  Format named;
  // "-o scan.png" alone selects Png, and with --format=pnm it is an error. A name with no known
  // extension, such as "scan.dat", leaves the format as it was.
  if (!name.empty() && FormatOfName(name, &named)) {
    if (o->formatGiven && named != o->format) {
      *error = "the file name '" + name + "' says " + FormatName(named) + ", but --format is " + FormatName(o->format);
      return false;
    }
    o->format = named;
  }
  // Must follow the step above, so that "-o scan.jpg --mode=Lineart" is caught as well as an
  // explicit --format=jpeg.
  if (o->format == Format::Jpeg && o->mode == Mode::Lineart) {
    *error = "JPEG needs --mode=Gray or --mode=Color";
    return false;
  }
  // Comes last because the extension depends on the settled format. From here on, a batch run has
  // a non-empty pattern.
  if (o->batch && o->batchPattern.empty()) {
    o->batchPattern = o->format == Format::Jpeg ? "out%d.jpg" : o->format == Format::Png ? "out%d.png" : "out%d.pnm";
  }
  return true;
}

}  // namespace

std::string UsageText() {
  std::string text =
      "Usage: qxscan [OPTION]...\n"
      "Scans from the scanner's document feeder: one page to standard output (or -o FILE), or with\n"
      "--batch one file a page until the feeder is empty. Messages go to standard error.\n"
      "\n";
  for (const OptionRow& row : kOptionRows) {
    // Both forms are 6 characters wide, so the long names line up with or without a letter.
    std::string head = row.letter != 0 ? std::string("  -") + row.letter + ", " : std::string("      ");
    head += std::string("--") + row.name;
    if (row.takes == Takes::Value) head += std::string("=") + row.value;
    if (row.takes == Takes::OptionalValue) head += std::string("[=") + row.value + "]";
    // Help starts at column 34. A head of up to 33 characters is padded and keeps at least one
    // space before the help; a longer one gets the help on its own line.
    if (head.size() < 34) {
      head.resize(34, ' ');
    } else {
      head += "\n" + std::string(34, ' ');
    }
    // Help lines after the first line up under it.
    for (const char* h = row.help; *h != '\0'; ++h) {
      head += *h;
      if (*h == '\n') head += std::string(34, ' ');
    }
    text += head + "\n";
  }
  text +=
      "\n"
      "Ctrl-C cancels the scan: the page under way is not kept, and the exit status is 130.\n"
      "Exit status: 0 done, 1 the scanner or a file failed, 2 a bad command line, 128+n a signal n.\n";
  return text;
}

std::string VersionText() { return std::string("qxscan ") + kVersion + " (libqxdrv host tool)\n"; }

// Guards the use of the pattern as a printf format with a single 32-bit argument. In
// "page%03d.pnm" the '%' is at 4, '0' is read as a flag, '3' as the width and 'd' ends the
// conversion, giving a count of one.
bool ValidBatchPattern(const std::string& p) {
  int conversions = 0;
  for (size_t i = 0; i < p.size(); ++i) {
    if (p[i] != '%') continue;
    // Steps over both signs of "%%", so the second is not taken for the start of a conversion.
    if (i + 1 < p.size() && p[i + 1] == '%') {
      ++i;
      continue;
    }
    size_t j = i + 1;
    while (j < p.size() && std::strchr("-0+ ", p[j]) != nullptr) ++j;
    size_t digits = 0;
    while (j < p.size() && p[j] >= '0' && p[j] <= '9') ++j, ++digits;
    // Limits the width to two digits. Anything else between the width and the letter fails too, so
    // "%s", "%ld" and "%.3d" are refused, as is a pattern that ends inside a conversion.
    if (digits > 2 || j >= p.size() || std::strchr("diu", p[j]) == nullptr) return false;
    ++conversions;
    i = j;
  }
  return conversions == 1;
}

// Fills in the page number: "page%03d.pnm" with page 7 gives "page007.pnm". An empty result means
// the pattern was invalid or the name did not fit, so callers must test for it.
std::string BatchFileName(const std::string& pattern, uint32_t page) {
  if (!ValidBatchPattern(pattern)) return std::string();
  char name[4096];
  // The pattern holds one integer conversion only (checked above), so it is safe as a format.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  int n = std::snprintf(name, sizeof name, pattern.c_str(), page);
#pragma GCC diagnostic pop
  // snprintf returns the full length wanted, without the terminator; a result of 4096 or more
  // means the name was cut, and a cut name could be the same for several pages.
  if (n < 0 || static_cast<size_t>(n) >= sizeof name) return std::string();
  return name;
}

bool FormatOfName(const std::string& name, Format* format) {
  const size_t dot = name.rfind('.');
  // A '/' after the last dot means that the dot belongs to a directory, as in "scans.png/page",
  // and the name has no extension.
  if (dot == std::string::npos || name.find('/', dot) != std::string::npos) return false;
  const std::string ext = name.substr(dot + 1);
  for (const char* pnm : {"pnm", "pbm", "pgm", "ppm"}) {
    if (SameText(ext, pnm)) return *format = Format::Pnm, true;
  }
  if (SameText(ext, "png")) return *format = Format::Png, true;
  if (SameText(ext, "jpg") || SameText(ext, "jpeg")) return *format = Format::Jpeg, true;
  return false;
}

const char* FormatName(Format format) {
  switch (format) {
    case Format::Png: return "png";
    case Format::Jpeg: return "jpeg";
    default: return "pnm";
  }
}

bool ParseOptions(int argc, const char* const* argv, Options* out, std::string* error) {
  // Parsing fills a local copy, so options applied before a later error never reach *out. A
  // repeated option overwrites its earlier value.
  Options o;
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    // A lone "-", "--" and an empty argument are refused here along with plain words, so
    // ParseArgument can count on at least one character after the dash.
    if (arg[0] != '-' || arg[1] == '\0' || std::strcmp(arg, "--") == 0) {
      *error = std::string("unexpected argument '") + arg + "' (qxscan -h lists the options)";
      return false;
    }
    // Passes i by address because an option may use up the following argument. Parsing doesn't
    // stop at -h or -V, so a bad option after them still fails the whole command line.
    if (!ParseArgument(argc, argv, &i, &o, error)) return false;
  }
  if (!CheckTogether(&o, error)) return false;
  *out = o;
  return true;
}

}  // namespace qxscan
