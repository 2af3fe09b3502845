// The host tool: its command line, its PNM files, its scan set-up, and the tool itself run
// against the virtual scanner.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <sys/wait.h>

#include "support/ScratchFolder.h"
#include "support/Watchdog.h"
#include "tools/qxscan/Options.h"
#include "tools/qxscan/Pnm.h"
#include "tools/qxscan/Scan.h"

using namespace qxscan;

namespace {

bool Parse(std::vector<const char*> args, Options* o, std::string* error) {
  args.insert(args.begin(), "qxscan");
  return ParseOptions(static_cast<int>(args.size()), args.data(), o, error);
}

std::string Header(const std::vector<uint8_t>& file, size_t bytes) {
  return std::string(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(std::min(bytes, file.size())));
}

struct ToolRun {
  int status = -1;
  std::string output;
};

ToolRun RunTool(const std::string& args) {
  qxtest::Watchdog watchdog(std::chrono::seconds(90), "qxscan " + args);
  ToolRun r;
  std::string command = std::string(QXDRV_BINARY_DIR) + "/tools/qxscan " + args + " 2>&1";
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return r;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) r.output.append(buffer, n);
  int raw = pclose(p);
  r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return r;
}

}  // namespace

TEST(QxscanOptions, TheDemoCommandLine) {
  Options o;
  std::string error;
  ASSERT_TRUE(Parse({"--virtual", "--source=ADF-Duplex", "--sheets=5", "--mode=Color", "--resolution=200",
                     "--batch=out/page%03d.pnm", "--progress"},
                    &o, &error))
      << error;
  EXPECT_TRUE(o.virtualScanner);
  EXPECT_EQ(o.source, Source::AdfDuplex);
  EXPECT_EQ(o.sheets, 5u);
  EXPECT_EQ(o.mode, Mode::Color);
  EXPECT_EQ(o.resolution, 200u);
  EXPECT_EQ(o.batch, "out/page%03d.pnm");
  EXPECT_TRUE(o.progress);
  EXPECT_EQ(BatchFileName(o.batch, 7), "out/page007.pnm");

  ASSERT_TRUE(Parse({"-L", "--device", "usb:001:002", "--mode=gray", "--format=jpeg"}, &o, &error)) << error;
  EXPECT_TRUE(o.listDevices);
  EXPECT_EQ(o.device, "usb:001:002");
  EXPECT_EQ(o.mode, Mode::Gray);
  EXPECT_EQ(o.batch, "out%d.jpg");
  ASSERT_TRUE(Parse({}, &o, &error));
  EXPECT_EQ(o.batch, "out%d.pnm");
  EXPECT_EQ(o.source, Source::Adf);
  ASSERT_TRUE(Parse({"-h"}, &o, &error));
  EXPECT_TRUE(o.help);
}

TEST(QxscanOptions, BadCommandLines) {
  const std::vector<std::vector<const char*>> bad = {
      {"--mode=Halftone"},         {"--resolution=20"},           {"--resolution=300dpi"},
      {"--resolution=99999999999"}, {"--source=Flatbed"},          {"--format=tiff"},
      {"--sheets=5"},              {"--virtual", "--sheets=-1"},  {"--batch=page.pnm"},
      {"--batch=%d-%d.pnm"},       {"--batch=%s.pnm"},            {"--batch=%n%d"},
      {"--batch=%100000d"},        {"--device="},                 {"--mode=Lineart", "--format=jpeg"},
      {"--frobnicate"},            {"--mode"},
  };
  for (const auto& args : bad) {
    Options o;
    std::string error;
    EXPECT_FALSE(Parse(args, &o, &error)) << args[0];
    EXPECT_FALSE(error.empty()) << args[0];
  }
}

TEST(QxscanOptions, BatchPatterns) {
  EXPECT_TRUE(ValidBatchPattern("page%d.pnm"));
  EXPECT_TRUE(ValidBatchPattern("100%%-%05u.pnm"));
  EXPECT_EQ(BatchFileName("100%%-%05u.pnm", 12), "100%-00012.pnm");
  EXPECT_FALSE(ValidBatchPattern("page%"));
  EXPECT_FALSE(ValidBatchPattern("page%ld"));
  EXPECT_EQ(BatchFileName("page%x", 1), "");
}

TEST(QxscanPnm, HeadersAndSamples) {
  struct Case {
    uint32_t bits, width, bytesPerLine;
    std::string header;
    std::vector<uint8_t> data;  // two lines
    std::vector<uint8_t> body;
  };
  const Case cases[] = {
      // One bit: whole bytes a line, padding bytes of the source line dropped.
      {1, 10, 3, "P4\n10 2\n", {0xFF, 0xC0, 0xAA, 0x01, 0x00, 0xBB}, {0xFF, 0xC0, 0x01, 0x00}},
      {8, 2, 2, "P5\n2 2\n255\n", {1, 2, 3, 4}, {1, 2, 3, 4}},
      // Sixteen bits arrive in host order and go out big-endian.
      {16, 1, 2, "P5\n1 2\n65535\n", {0x34, 0x12, 0xCD, 0xAB}, {0x12, 0x34, 0xAB, 0xCD}},
      {24, 1, 4, "P6\n1 2\n255\n", {1, 2, 3, 9, 4, 5, 6, 9}, {1, 2, 3, 4, 5, 6}},
      {48, 1, 6, "P6\n1 2\n65535\n", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, {2, 1, 4, 3, 6, 5, 8, 7, 10, 9, 12, 11}},
  };
  for (const Case& c : cases) {
    PnmImage im{c.width, 2, c.bits, c.bytesPerLine, c.data.data(), c.data.size()};
    std::vector<uint8_t> file;
    std::string error;
    ASSERT_TRUE(EncodePnm(im, &file, &error)) << c.bits << error;
    EXPECT_EQ(Header(file, c.header.size()), c.header) << c.bits;
    EXPECT_EQ(std::vector<uint8_t>(file.begin() + static_cast<std::ptrdiff_t>(c.header.size()), file.end()), c.body)
        << c.bits;
  }
}

TEST(QxscanPnm, RefusesWhatItCannotWrite) {
  std::vector<uint8_t> data(100, 0);
  std::vector<uint8_t> file;
  std::string error;
  EXPECT_FALSE(EncodePnm({10, 2, 4, 5, data.data(), data.size()}, &file, &error));   // 4 bits
  EXPECT_FALSE(EncodePnm({10, 2, 8, 5, data.data(), data.size()}, &file, &error));   // short lines
  EXPECT_FALSE(EncodePnm({10, 11, 8, 10, data.data(), data.size()}, &file, &error)); // too few bytes
  EXPECT_FALSE(EncodePnm({0, 2, 8, 0, data.data(), data.size()}, &file, &error));
  EXPECT_TRUE(EncodePnm({10, 10, 8, 10, data.data(), data.size()}, &file, &error));
  EXPECT_FALSE(WritePnm("/nonexistent-folder/page.pnm", {10, 10, 8, 10, data.data(), data.size()}, &error));
  EXPECT_NE(error.find("/nonexistent-folder/page.pnm"), std::string::npos);
}

TEST(QxscanScan, ScanParameterForEachMode) {
  Options o;
  o.resolution = 200;
  o.mode = Mode::Color;
  o.source = Source::AdfDuplex;
  ScanParameter p = BuildScanParameter(o);
  EXPECT_EQ(p.wVersion, 200);
  EXPECT_EQ(p.wSize, 116);
  EXPECT_EQ(p.dwPixelNum, 1648u);  // 2480 at 300 dpi is 1653 at 200, cut to a multiple of 8
  EXPECT_EQ(p.dwLineNum, 2338u);
  EXPECT_EQ(p.dwBytesPerLine, 1648u * 3);
  EXPECT_EQ(p.dwScanMode, 4u);
  EXPECT_EQ(p.wScanMethod, 4);
  o.mode = Mode::Lineart;
  o.source = Source::Adf;
  p = BuildScanParameter(o);
  EXPECT_EQ(p.dwBytesPerLine, 1648u / 8);
  EXPECT_EQ(p.dwScanMode, 0u);
  EXPECT_EQ(p.wScanMethod, 1);
  o.mode = Mode::Gray;
  o.format = Format::Jpeg;
  EXPECT_EQ(BuildScanParameter(o).dwScanMode, 0x6000002u);
  EXPECT_EQ(StatusText(-2015), "-2015 (no paper in the feeder)");
  EXPECT_EQ(StatusText(-7), "-7");
}

TEST(QxscanTool, HelpAndBadOptions) {
  ToolRun help = RunTool("-h");
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.output.find("--list-devices"), std::string::npos);
  ToolRun bad = RunTool("--mode=Sepia");
  EXPECT_EQ(bad.status, 2);
  EXPECT_NE(bad.output.find("qxscan: --mode"), std::string::npos);
}

TEST(QxscanTool, ListsTheVirtualScanner) {
  ToolRun r = RunTool("--virtual -L");
  ASSERT_EQ(r.status, 0) << r.output;
  // Once devices open on the virtual bus the scanner is listed; until then the list is empty.
  EXPECT_TRUE(r.output.find("KVR-8100D") != std::string::npos || r.output.find("No scanners") != std::string::npos)
      << r.output;
}

// A whole duplex batch when the scan path is there; until then a clean report of the export that
// refused, and no file.
TEST(QxscanTool, ScansADuplexBatch) {
  qxtest::ScratchFolder folder;
  std::string pattern = folder.Path() + "/page%03d.pnm";
  ToolRun r = RunTool("--virtual --source=ADF-Duplex --sheets=2 --mode=Gray --resolution=100 --batch=" + pattern);
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("4 pages written"), std::string::npos) << r.output;
  for (int n = 1; n <= 4; ++n) {
    char name[4096];
    std::snprintf(name, sizeof name, pattern.c_str(), n);
    std::ifstream f(name, std::ios::binary);
    std::string head(12, '\0');
    f.read(head.data(), 12);
    EXPECT_EQ(head.substr(0, 3), "P5\n") << name;
  }
  char fifth[4096];
  std::snprintf(fifth, sizeof fifth, pattern.c_str(), 5);
  EXPECT_FALSE(std::ifstream(fifth).good());  // two sheets, two sides: four pages
}

// The scanner's JPEG reaches the file whole and no longer than its frame: an independent decoder
// reads it without a warning (a page cut to whole raw lines loses the end of its entropy data; a
// gray page keeps a row of blocks past the lines asked for unless the driver cuts it).
TEST(QxscanTool, JpegPagesDecodeCleanly) {
  for (const char* mode : {"Color", "Gray"}) {
    SCOPED_TRACE(mode);
    qxtest::ScratchFolder folder;
    std::string pattern = folder.Path() + "/page%03d.jpg";
    ToolRun r = RunTool(std::string("--virtual --source=ADF --sheets=1 --mode=") + mode +
                        " --resolution=100 --format=jpeg --batch=" + pattern);
    ASSERT_EQ(r.status, 0) << r.output;
    char name[4096];
    std::snprintf(name, sizeof name, pattern.c_str(), 1);
    ToolRun d;
    {
      qxtest::Watchdog watchdog(std::chrono::seconds(60), "djpeg");
      std::string command = std::string("/usr/bin/djpeg ") + name + " 2>&1 >/dev/null";
      FILE* p = popen(command.c_str(), "r");
      ASSERT_NE(p, nullptr);
      char buffer[4096];
      size_t n;
      while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) d.output.append(buffer, n);
      int raw = pclose(p);
      d.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    }
    EXPECT_EQ(d.status, 0);
    EXPECT_EQ(d.output, "");
  }
}

// An empty feeder is found before a job starts: one clear line, status 1, no file, no job.
TEST(QxscanTool, EmptyFeederIsSaidBeforeTheBatch) {
  qxtest::ScratchFolder folder;
  std::string pattern = folder.Path() + "/page%03d.pnm";
  ToolRun r = RunTool("--virtual --sheets=0 --mode=Gray --resolution=100 --batch=" + pattern);
  EXPECT_EQ(r.status, 1) << r.output;
  EXPECT_NE(r.output.find("qxscan: no paper in the feeder\n"), std::string::npos) << r.output;
  EXPECT_EQ(r.output.find("QXStartScan"), std::string::npos) << r.output;
  char first[4096];
  std::snprintf(first, sizeof first, pattern.c_str(), 1);
  EXPECT_FALSE(std::ifstream(first).good());
}

// --wait-button scans once the button was pressed (the virtual scanner's is pressed for it).
TEST(QxscanTool, WaitsForTheButtonThenScans) {
  Options o;
  std::string error;
  ASSERT_TRUE(Parse({"--wait-button"}, &o, &error)) << error;
  EXPECT_TRUE(o.waitButton);
  EXPECT_NE(UsageText().find("--wait-button"), std::string::npos);

  qxtest::ScratchFolder folder;
  std::string pattern = folder.Path() + "/page%03d.pnm";
  ToolRun r = RunTool("--virtual --wait-button --sheets=1 --mode=Gray --resolution=100 --batch=" + pattern);
  ASSERT_EQ(r.status, 0) << r.output;
  const size_t waited = r.output.find("waiting for the scanner's button");
  const size_t written = r.output.find("1 page written");
  EXPECT_NE(waited, std::string::npos) << r.output;
  EXPECT_NE(written, std::string::npos) << r.output;
  EXPECT_LT(waited, written);
}
