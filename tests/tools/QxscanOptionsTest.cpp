// The host tool's command line, as tables of argument vectors: what each gives, and what each
// refuses with which message.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tools/qxscan/Options.h"

using namespace qxscan;

namespace {

// Runs one row through the real parser. The vector is taken by value because the program name has
// to go in front as argv[0], so the row's table stays unchanged and Joined can still print it
// without that name. The array has no terminating null pointer; the parser is told its length
// through argc.
bool Parse(std::vector<const char*> args, Options* o, std::string* error) {
  args.insert(args.begin(), "qxscan");
  return ParseOptions(static_cast<int>(args.size()), args.data(), o, error);
}

// Gives a row its label in failure output, with one space between arguments: {"-d", "usb:3"}
// becomes "-d usb:3". An empty row gives an empty label.
std::string Joined(const std::vector<const char*>& args) {
  std::string s;
  for (const char* a : args) s += std::string(s.empty() ? "" : " ") + a;
  return s;
}

}  // namespace

// Each row must parse, and its own check then looks just at the fields that row is about. A new
// way of writing an option needs only a new row.
TEST(QxscanOptions, GoodCommandLines) {
  struct Case {
    std::vector<const char*> args;
    // A function rather than a set of expected values, since rows differ in which fields they look
    // at and some also call BatchFileName on the result.
    std::function<void(const Options&)> check;
  } const cases[] = {
      {{}, [](const Options& o) {
         // With no arguments these are the defaults that other rows rely on when they leave an
         // option out.
         EXPECT_FALSE(o.batch);
         EXPECT_EQ(o.output, "");
         EXPECT_EQ(o.format, Format::Pnm);
         EXPECT_EQ(o.source, Source::Adf);
         EXPECT_EQ(o.resolution, 200u);
       }},
      {{"--virtual", "--source=ADF-Duplex", "--sheets=5", "--mode=Color", "--resolution=200",
        "--batch=out/page%03d.pnm", "--progress", "--virtual-duplex-mode", "3"},
       [](const Options& o) {
         EXPECT_TRUE(o.virtualScanner && o.progress && o.batch);
         // The mode came as a separate argument after its option, while the other values in this
         // row were joined with an equals sign; both forms may be mixed in one command line.
         EXPECT_EQ(o.virtualDuplexMode, 3u);
         EXPECT_EQ(o.source, Source::AdfDuplex);
         EXPECT_EQ(o.sheets, 5u);
         EXPECT_EQ(o.batchPattern, "out/page%03d.pnm");
         // The parsed pattern is kept unexpanded and filled in per page: %03d with page 7 gives
         // 007.
         EXPECT_EQ(BatchFileName(o.batchPattern, 7), "out/page007.pnm");
       }},
      // Values after a space, short letters, bundled letters, a letter's value joined or apart.
      {{"--mode", "gray", "--resolution", "300", "-d", "usb:1:2"}, [](const Options& o) {
         // The value was given as "gray" in lower case, so matching it must not depend on the
         // capital used in the messages.
         EXPECT_EQ(o.mode, Mode::Gray);
         EXPECT_EQ(o.resolution, 300u);
         EXPECT_EQ(o.device, "usb:1:2");
       }},
      {{"-Lp", "-dusb:3"}, [](const Options& o) {
         // -L and -p take no value, so they can share one dash; -d takes a value, so the rest of
         // its word, "usb:3", is that value and not more letters.
         EXPECT_TRUE(o.listDevices && o.progress);
         EXPECT_EQ(o.device, "usb:3");
       }},
      {{"-pd", "usb:4"}, [](const Options& o) {
         // A letter that needs a value may end a bundle; with nothing left in its word, it takes
         // the next argument.
         EXPECT_TRUE(o.progress);
         EXPECT_EQ(o.device, "usb:4");
       }},
      {{"-A"}, [](const Options& o) { EXPECT_TRUE(o.allOptions); }},
      {{"--all-options"}, [](const Options& o) { EXPECT_TRUE(o.allOptions); }},
      {{"-V"}, [](const Options& o) { EXPECT_TRUE(o.version); }},
      {{"--version"}, [](const Options& o) { EXPECT_TRUE(o.version); }},
      {{"-h"}, [](const Options& o) { EXPECT_TRUE(o.help); }},
      // A long name may be cut as long as it names one option.
      {{"--res=150", "--prog"}, [](const Options& o) {
         EXPECT_EQ(o.resolution, 150u);
         EXPECT_TRUE(o.progress);
       }},
      // --batch alone takes the default pattern, with the format's extension.
      {{"--batch"}, [](const Options& o) { EXPECT_EQ(o.batchPattern, "out%d.pnm"); }},
      {{"-b", "--format=jpeg", "--mode=Gray"}, [](const Options& o) { EXPECT_EQ(o.batchPattern, "out%d.jpg"); }},
      {{"--batch", "--format=png"}, [](const Options& o) { EXPECT_EQ(o.batchPattern, "out%d.png"); }},
      {{"--batch-start=7", "--batch-count=3"}, [](const Options& o) {
         // Neither argument is --batch itself: giving a start or a count is enough to turn batch
         // mode on, with the default pattern.
         EXPECT_TRUE(o.batch);
         EXPECT_EQ(o.batchStart, 7u);
         EXPECT_EQ(o.batchCount, 3u);
         EXPECT_EQ(o.batchPattern, "out%d.pnm");
       }},
      // The file name's extension gives the format when --format does not.
      {{"-o", "page.PNG"}, [](const Options& o) {
         EXPECT_EQ(o.output, "page.PNG");
         // The extension is matched without regard to case, while the output name above keeps the
         // case it was given.
         EXPECT_EQ(o.format, Format::Png);
       }},
      {{"--batch=p%d.jpeg"}, [](const Options& o) { EXPECT_EQ(o.format, Format::Jpeg); }},
      {{"--batch=p%d.pgm", "--format=pnm"}, [](const Options& o) { EXPECT_EQ(o.format, Format::Pnm); }},
      {{"-o", "scan.tiff.d/page", "--format=png"}, [](const Options& o) { EXPECT_EQ(o.format, Format::Png); }},
      // The scanner's range is checked once it is open, not here.
      {{"--resolution=50"}, [](const Options& o) { EXPECT_EQ(o.resolution, 50u); }},
      {{}, [](const Options& o) {
         EXPECT_EQ(o.virtualModel, qx::VirtualModel::Registered);
         EXPECT_FALSE(o.fixedLength);
       }},
      {{"--virtual", "--virtual-model=reencode", "--fixed-length"}, [](const Options& o) {
         EXPECT_EQ(o.virtualModel, qx::VirtualModel::Reencode);
         EXPECT_TRUE(o.fixedLength);
       }},
      {{"--virtual", "--virtual-model", "jpeg-only"},
       [](const Options& o) { EXPECT_EQ(o.virtualModel, qx::VirtualModel::JpegOnly); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Joined(c.args));
    // Fresh for each row, so a value set by one command line cannot make a later row pass.
    Options o;
    std::string error;
    // An assertion that stops the test, because checking the fields of a refused command line
    // would only add misleading failures.
    ASSERT_TRUE(Parse(c.args, &o, &error)) << error;
    c.check(o);
  }
}

TEST(QxscanOptions, BadCommandLinesSayWhy) {
  // Messages are matched by a fragment, long where the wording matters to the user and short where
  // naming the option is enough. For a bundle such as -pd the message must name the letter at
  // fault, -d, not the whole word.
  struct Case {
    std::vector<const char*> args;
    const char* message;  // a part of the error
  } const cases[] = {
      {{"--mode"}, "option '--mode' needs a value"},
      {{"--resolution"}, "option '--resolution' needs a value"},
      {{"-d"}, "option '-d' needs a value"},
      {{"-pd"}, "option '-d' needs a value"},
      {{"-o"}, "option '-o' needs a value"},
      {{"--progress=yes"}, "option '--progress' takes no value"},
      {{"--frobnicate"}, "unknown option '--frobnicate'"},
      {{"-x"}, "unknown option '-x'"},
      {{"-Lx"}, "unknown option '-x'"},
      {{"--batch-"}, "ambiguous option '--batch-'"},
      {{"page.pnm"}, "unexpected argument 'page.pnm'"},
      {{"--mode=Halftone"}, "--mode is Lineart, Gray or Color"},
      {{"--resolution=300dpi"}, "--resolution"},
      {{"--resolution=0"}, "--resolution"},
      {{"--resolution=99999999999"}, "--resolution"},
      {{"--source=Flatbed"}, "--source is ADF or ADF-Duplex"},
      {{"--format=tiff"}, "--format is pnm, png or jpeg"},
      {{"--sheets=5"}, "--sheets is for the virtual scanner"},
      {{"--virtual", "--sheets=-1"}, "--sheets is a number"},
      {{"--virtual-duplex-mode=2"}, "--virtual-duplex-mode is for the virtual scanner"},
      {{"--virtual", "--virtual-duplex-mode=8"}, "--virtual-duplex-mode is a mode from 0 to 7"},
      {{"--virtual", "--virtual-duplex-mode=x"}, "--virtual-duplex-mode is a mode"},
      {{"--batch=page.pnm"}, "--batch needs one page number conversion"},
      {{"--batch=%d-%d.pnm"}, "--batch needs"},
      {{"--batch=%s.pnm"}, "--batch needs"},
      {{"--batch=%n%d"}, "--batch needs"},
      {{"--batch=%100000d"}, "--batch needs"},
      {{"--batch-count=0"}, "--batch-count"},
      {{"--batch-start=x"}, "--batch-start"},
      {{"--device="}, "--device needs a Target ID"},
      {{"--mode=Lineart", "--format=jpeg"}, "JPEG needs --mode=Gray or --mode=Color"},
      {{"--mode=Lineart", "-o", "page.jpg"}, "JPEG needs"},
      // A name whose extension says another format than --format.
      {{"-o", "page.jpg", "--format=pnm"}, "the file name 'page.jpg' says jpeg, but --format is pnm"},
      {{"--batch=p%d.png", "--format=jpeg"}, "says png, but --format is jpeg"},
      {{"--format=png", "--batch=p%d.ppm"}, "says pnm, but --format is png"},
      {{"-b", "-o", "page.pnm"}, "-o names the file of one page"},
      {{"--virtual-model=reencode"}, "--virtual-model is for the virtual scanner"},
      {{"--virtual", "--virtual-model=flatbed"}, "--virtual-model is one of"},
      {{"--fixed-length=yes"}, "takes no value"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Joined(c.args));
    Options o;
    std::string error;
    // Only an expectation, so one wrongly accepted row does not hide the rest. Such a row normally
    // fails the message check below as well, as no fragment in the table is empty.
    EXPECT_FALSE(Parse(c.args, &o, &error));
    EXPECT_NE(error.find(c.message), std::string::npos) << error;
  }
}

// A pattern must hold exactly one page number conversion, d or u with an optional width. A doubled
// percent sign is literal text and does not count, which is why 100%%-%05u passes; a lone percent
// sign at the end or a length letter as in %ld is refused.
TEST(QxscanOptions, BatchPatterns) {
  EXPECT_TRUE(ValidBatchPattern("page%d.pnm"));
  EXPECT_TRUE(ValidBatchPattern("100%%-%05u.pnm"));
  // Page 12 is padded to five digits, 00012, and the doubled percent sign comes out as one.
  EXPECT_EQ(BatchFileName("100%%-%05u.pnm", 12), "100%-00012.pnm");
  EXPECT_FALSE(ValidBatchPattern("page%"));
  EXPECT_FALSE(ValidBatchPattern("page%ld"));
  // An invalid pattern gives an empty name, not a partly filled one.
  EXPECT_EQ(BatchFileName("page%x", 1), "");
}

// The usage text comes from the option table: every option is in it.
TEST(QxscanOptions, UsageListsEveryOption) {
  const std::string usage = UsageText();
  // The bracket in "--batch[" matters: plain "--batch" would also be found inside "--batch-start",
  // so a missing --batch entry would go unnoticed.
  for (const char* name : {"--device", "--list-devices", "--all-options", "--mode", "--resolution", "--source",
                           "--format", "--batch[", "--batch-start", "--batch-count", "--output-file", "--progress",
                           "--virtual", "--sheets", "--virtual-duplex-mode", "--help", "--version"}) {
    EXPECT_NE(usage.find(name), std::string::npos) << name;
  }
  // The comma ties each letter to its place before the long name; without it, "-d" would be found
  // inside "--device" even if the short form were gone.
  for (const char* letter : {"-d,", "-L,", "-A,", "-b,", "-o,", "-p,", "-h,", "-V,"}) {
    EXPECT_NE(usage.find(letter), std::string::npos) << letter;
  }
}
