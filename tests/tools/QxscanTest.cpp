// The host tool run against the virtual scanner as a user runs it: its listings, one page to
// standard output or a file, batches and their numbering, PNG, the progress line, the scanner's
// own range, no scanner, and Ctrl-C mid-page.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "sim/DocumentPage.h"
#include "sim/ImageDelivery.h"
#include "support/PngRead.h"
#include "support/ScratchFolder.h"
#include "support/Watchdog.h"
#include "tools/qxscan/Options.h"
#include "tools/qxscan/Scan.h"

using namespace qxscan;

namespace {

struct ToolRun {
  int status = -1;
  std::string out, err;
};

std::string ToolPath() { return std::string(QXDRV_BINARY_DIR) + "/tools/qxscan"; }

// Runs the tool in `folder` (or here); its standard output and standard error apart.
ToolRun RunTool(const std::string& args, const std::string& folder = "", const std::string& environment = "") {
  qxtest::Watchdog watchdog(std::chrono::seconds(90), "qxscan " + args);
  qxtest::ScratchFolder scratch;
  const std::string errFile = scratch.File("stderr");
  ToolRun r;
  std::string command = (folder.empty() ? "" : "cd '" + folder + "' && ") + environment + ToolPath() + " " + args +
                        " 2>'" + errFile + "'";
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return r;
  char buffer[65536];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) r.out.append(buffer, n);
  int raw = pclose(p);
  r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  r.err = qxtest::ReadWholeFile(errFile);
  return r;
}

bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

std::vector<uint8_t> Bytes(const std::string& text) { return std::vector<uint8_t>(text.begin(), text.end()); }

// A PNM file's magic, width and height, and where its samples start.
struct PnmHead {
  std::string magic;
  uint32_t width = 0, height = 0;
  size_t body = 0;
};

PnmHead ReadPnmHead(const std::string& file) {
  PnmHead h;
  char magic[3] = {};
  unsigned w = 0, hgt = 0, maxval = 0;
  int used = 0;
  if (std::sscanf(file.c_str(), "%2s %u %u %u%n", magic, &w, &hgt, &maxval, &used) == 4) {
    h.magic = magic;
    h.width = w;
    h.height = hgt;
    h.body = static_cast<size_t>(used) + 1;
  }
  return h;
}

}  // namespace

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

TEST(QxscanTool, HelpVersionAndBadOptions) {
  ToolRun help = RunTool("-h");
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("--list-devices"), std::string::npos);
  EXPECT_NE(help.out.find("--virtual-duplex-mode=N"), std::string::npos);
  ToolRun version = RunTool("--version");
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out.rfind("qxscan ", 0), 0u) << version.out;
  ToolRun bad = RunTool("--mode=Sepia");
  EXPECT_EQ(bad.status, 2);
  EXPECT_NE(bad.err.find("qxscan: --mode"), std::string::npos) << bad.err;
  ToolRun missing = RunTool("--virtual --mode");
  EXPECT_EQ(missing.status, 2);
  EXPECT_NE(missing.err.find("option '--mode' needs a value"), std::string::npos) << missing.err;
  EXPECT_EQ(missing.out, "");
}

TEST(QxscanTool, ListsTheVirtualScanner) {
  ToolRun r = RunTool("--virtual -L");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("KVR-8100D"), std::string::npos) << r.out;
}

// -A gives what the scanner's ability record says: the virtual scanner offers 75 to 600 dpi,
// lineart, gray and colour, the feeder one and two-sided, and JPEG.
TEST(QxscanTool, AllOptionsComeFromTheAbilityRecord) {
  ToolRun r = RunTool("--virtual -A");
  ASSERT_EQ(r.status, 0) << r.err;
  for (const char* line : {"--mode Lineart|Gray|Color [Color]", "--resolution 75..600dpi [200]",
                           "--source ADF|ADF-Duplex [ADF]", "--format pnm|png|jpeg [pnm]"}) {
    EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
  }
  EXPECT_NE(r.out.find("Options specific to device `usb:"), std::string::npos) << r.out;
}

TEST(QxscanScan, RangeFromTheAbilityRecord) {
  DeviceAbility a{};
  a.wMinRes = 100;
  a.wMaxXRes = 400;
  a.wMaxYRes = 300;
  a.dwColorModes = 1u << 4;  // gray only
  a.dwScanMethods = 0x40;    // the feeder, one side
  a.byInquiry93 = 0;         // no JPEG
  const ScannerRange r = RangeOfAbility(a);
  EXPECT_EQ(r.minResolution, 100u);
  EXPECT_EQ(r.maxResolution, 300u);
  EXPECT_TRUE(r.gray && r.adf);
  EXPECT_FALSE(r.lineart || r.color || r.jpeg || r.adfDuplex);
  Options o;
  o.mode = Mode::Gray;
  struct Case {
    uint32_t resolution;
    Source source;
    Mode mode;
    Format format;
    const char* message;  // empty: the scanner can do it
  } const cases[] = {
      {100, Source::Adf, Mode::Gray, Format::Pnm, ""},
      {300, Source::Adf, Mode::Gray, Format::Png, ""},
      {99, Source::Adf, Mode::Gray, Format::Pnm, "--resolution=99 is outside the scanner's range, 100 to 300 dpi"},
      {301, Source::Adf, Mode::Gray, Format::Pnm, "outside the scanner's range"},
      {200, Source::AdfDuplex, Mode::Gray, Format::Pnm, "no source ADF-Duplex"},
      {200, Source::Adf, Mode::Color, Format::Pnm, "no such --mode"},
      {200, Source::Adf, Mode::Gray, Format::Jpeg, "no JPEG"},
  };
  for (const Case& c : cases) {
    o.resolution = c.resolution;
    o.source = c.source;
    o.mode = c.mode;
    o.format = c.format;
    const std::string why = CheckAgainstScanner(o, r);
    if (c.message[0] == '\0') {
      EXPECT_EQ(why, "") << c.resolution;
    } else {
      EXPECT_NE(why.find(c.message), std::string::npos) << why;
    }
  }
  const std::string text = AllOptionsText("dev", r, o);
  EXPECT_NE(text.find("--resolution 100..300dpi"), std::string::npos) << text;
  EXPECT_NE(text.find("--mode Gray ["), std::string::npos) << text;
  EXPECT_NE(text.find("--source ADF ["), std::string::npos) << text;
  EXPECT_NE(text.find("--format pnm|png ["), std::string::npos) << text;
}

// The bounds of the scanner's range scan; one past them is refused before anything is fed.
TEST(QxscanTool, ResolutionRangeIsTheScanners) {
  qxtest::ScratchFolder folder;
  struct Case {
    uint32_t resolution;
    int status;
  } const cases[] = {{74, 2}, {75, 0}, {600, 0}, {601, 2}, {50, 2}, {1200, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.resolution);
    const std::string file = folder.File("page" + std::to_string(c.resolution) + ".pnm");
    ToolRun r = RunTool("--virtual --sheets=1 --mode=Gray --resolution=" + std::to_string(c.resolution) + " -o " + file);
    EXPECT_EQ(r.status, c.status) << r.err;
    if (c.status != 0) {
      EXPECT_NE(r.err.find("outside the scanner's range, 75 to 600 dpi"), std::string::npos) << r.err;
      EXPECT_FALSE(Exists(file));
      continue;
    }
    const PnmHead head = ReadPnmHead(qxtest::ReadWholeFile(file));
    EXPECT_EQ(head.magic, "P5");
    EXPECT_EQ(head.width, 2480 * c.resolution / 300 / 8 * 8);
    EXPECT_EQ(head.height, 3508 * c.resolution / 300);
  }
}

// Without --batch one page goes to standard output (or -o FILE), whatever the feeder holds, and
// every message to standard error.
TEST(QxscanTool, OnePageToStandardOutputOrAFile) {
  ToolRun r = RunTool("--virtual --sheets=3 --source=ADF-Duplex --mode=Gray --resolution=100");
  ASSERT_EQ(r.status, 0) << r.err;
  const PnmHead head = ReadPnmHead(r.out);
  EXPECT_EQ(head.magic, "P5");
  EXPECT_EQ(head.width, 824u);
  EXPECT_EQ(head.height, 1169u);
  EXPECT_EQ(r.out.size(), head.body + 824u * 1169u);
  EXPECT_NE(r.err.find("1 page written: standard output"), std::string::npos) << r.err;

  qxtest::ScratchFolder folder;
  ToolRun file = RunTool("--virtual --sheets=3 --mode=Gray --resolution=100 -o page.pnm", folder.Path());
  ASSERT_EQ(file.status, 0) << file.err;
  EXPECT_EQ(file.out, "");
  EXPECT_EQ(qxtest::ReadWholeFile(folder.File("page.pnm")), r.out);  // the same first side

  ToolRun unwritable = RunTool("--virtual --sheets=1 --mode=Gray --resolution=75 -o /nonexistent-folder/page.pnm");
  EXPECT_EQ(unwritable.status, 1);
  EXPECT_NE(unwritable.err.find("cannot create /nonexistent-folder/page.pnm"), std::string::npos) << unwritable.err;
}

TEST(QxscanTool, ScansADuplexBatch) {
  qxtest::ScratchFolder folder;
  std::string pattern = folder.Path() + "/page%03d.pnm";
  ToolRun r = RunTool("--virtual --source=ADF-Duplex --sheets=2 --mode=Gray --resolution=100 --batch=" + pattern);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("4 pages written"), std::string::npos) << r.err;
  for (uint32_t n = 1; n <= 4; ++n) EXPECT_EQ(ReadPnmHead(qxtest::ReadWholeFile(BatchFileName(pattern, n))).magic, "P5");
  EXPECT_FALSE(Exists(BatchFileName(pattern, 5)));  // two sheets, two sides: four pages
}

// Two-sided scanning whatever duplex transfer mode the scanner answers: every page file holds
// the virtual scanner's own picture of that side, front and rear of each sheet in turn.
TEST(QxscanTool, TwoSidedInEveryDuplexMode) {
  struct Case {
    uint32_t duplexMode;
    const char* mode;
  } const cases[] = {{0, "Gray"}, {1, "Gray"}, {2, "Gray"}, {3, "Gray"}, {4, "Gray"},
                     {5, "Gray"}, {6, "Gray"}, {7, "Gray"}, {2, "Color"}, {3, "Color"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + " in duplex mode " + std::to_string(c.duplexMode));
    qxtest::ScratchFolder folder;
    const std::string pattern = folder.Path() + "/page%d.pnm";
    // The driver's log says which mode the scanner answered.
    qxtest::WriteWholeFile(folder.File("machine.reg"), "[HKEY_LOCAL_MACHINE\\Software\\Fennory\\TWAIN]\n\"SAVEPATH\"=\"" +
                                                           folder.Path() + "/\"\n\"DEBUGLEVEL\"=dword:00000001\n");
    const std::string environment = "QXDRV_MACHINE_REGISTRY='" + folder.File("machine.reg") +
                                    "' QXDRV_USER_REGISTRY='" + folder.File("none.reg") + "' ";
    ToolRun r = RunTool("--virtual --virtual-duplex-mode=" + std::to_string(c.duplexMode) +
                            " --source=ADF-Duplex --sheets=2 --mode=" + c.mode + " --resolution=100 --batch=" + pattern,
                        folder.Path(), environment);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("4 pages written"), std::string::npos) << r.err;
    EXPECT_NE(qxtest::ReadWholeFile(folder.File("QXDrv.txt")).find(" - Get duplex transfer mode = " +
                                                                   std::to_string(c.duplexMode)),
              std::string::npos);

    Options o;
    o.resolution = 100;
    o.mode = std::string(c.mode) == "Gray" ? Mode::Gray : Mode::Color;
    o.source = Source::AdfDuplex;
    const ScanParameter p = BuildScanParameter(o);
    qx::SimPageFormat f;
    f.pixels = p.dwPixelNum;
    f.lines = p.dwLineNum;
    f.bytesPerLine = p.dwBytesPerLine;
    f.bitsPerPixel = p.byBitsPerPixel;
    f.modeWord = o.mode == Mode::Gray ? 0x10 : 0x80;
    f.xRes = f.yRes = 100;
    for (uint32_t page = 0; page < 4; ++page) {
      SCOPED_TRACE("page " + std::to_string(page + 1));
      const std::string file = qxtest::ReadWholeFile(BatchFileName(pattern, page + 1));
      const PnmHead head = ReadPnmHead(file);
      ASSERT_EQ(head.magic, o.mode == Mode::Gray ? "P5" : "P6");
      EXPECT_EQ(head.width, f.pixels);
      EXPECT_EQ(head.height, f.lines);
      const std::vector<uint8_t> want = qx::SimRawSide(qx::DocumentPageSource(), f, page / 2, page % 2);
      EXPECT_TRUE(std::vector<uint8_t>(file.begin() + static_cast<std::ptrdiff_t>(head.body), file.end()) == want);
    }
    EXPECT_FALSE(Exists(BatchFileName(pattern, 5)));
  }
}

// --batch alone names the pages out1 ... with the format's extension, in the current folder;
// --batch-start and --batch-count number and count them.
TEST(QxscanTool, BatchNamesAndNumbers) {
  qxtest::ScratchFolder folder;
  // The name after the last page is not touched: no page started for it.
  qxtest::WriteWholeFile(folder.File("out2.png"), "keep");
  ToolRun r = RunTool("--virtual --sheets=1 --mode=Gray --resolution=75 -b --format=png", folder.Path());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(qxtest::ReadWholeFile(folder.File("out1.png")).substr(0, 4), "\x89PNG");
  EXPECT_EQ(qxtest::ReadWholeFile(folder.File("out2.png")), "keep");

  ToolRun counted = RunTool("--virtual --sheets=5 --source=ADF-Duplex --mode=Gray --resolution=75 "
                            "--batch=p%02d.pnm --batch-start=7 --batch-count=3",
                            folder.Path());
  ASSERT_EQ(counted.status, 0) << counted.err;
  EXPECT_NE(counted.err.find("3 pages written: p07.pnm ... p09.pnm"), std::string::npos) << counted.err;
  for (const char* name : {"p07.pnm", "p08.pnm", "p09.pnm"}) EXPECT_TRUE(Exists(folder.File(name))) << name;
  for (const char* name : {"p01.pnm", "p06.pnm", "p10.pnm"}) EXPECT_FALSE(Exists(folder.File(name))) << name;
}

// A PNG page holds the same samples as the PNM page of the same scan, in every mode.
TEST(QxscanTool, PngPagesHoldThePnmSamples) {
  qxtest::ScratchFolder folder;
  for (const char* mode : {"Lineart", "Gray", "Color"}) {
    SCOPED_TRACE(mode);
    const std::string args = std::string("--virtual --sheets=1 --resolution=100 --mode=") + mode + " -o page.";
    ASSERT_EQ(RunTool(args + "pnm", folder.Path()).status, 0);
    ASSERT_EQ(RunTool(args + "png", folder.Path()).status, 0);
    const std::string pnm = qxtest::ReadWholeFile(folder.File("page.pnm"));
    const qxtest::PngPicture png = qxtest::ReadPng(Bytes(qxtest::ReadWholeFile(folder.File("page.png"))));
    ASSERT_TRUE(png.ok);
    const PnmHead head = pnm[1] == '4' ? [&] {
      // P4 has no maxval.
      PnmHead h;
      unsigned w = 0, hgt = 0;
      int used = 0;
      std::sscanf(pnm.c_str(), "P4 %u %u%n", &w, &hgt, &used);
      h.magic = "P4", h.width = w, h.height = hgt, h.body = static_cast<size_t>(used) + 1;
      return h;
    }() : ReadPnmHead(pnm);
    EXPECT_EQ(png.width, head.width);
    EXPECT_EQ(png.height, head.height);
    std::vector<uint8_t> samples(pnm.begin() + static_cast<std::ptrdiff_t>(head.body), pnm.end());
    if (head.magic == "P4") {
      for (uint8_t& b : samples) b = static_cast<uint8_t>(~b);  // PNM's 1 is black, PNG's 0
    }
    EXPECT_TRUE(png.rows == samples);
  }
}

// Each page's progress counts its own bytes up to its whole size, rear pages too.
TEST(QxscanTool, ProgressCountsEachPagesOwnBytes) {
  qxtest::ScratchFolder folder;
  ToolRun r = RunTool("--virtual --sheets=2 --source=ADF-Duplex --mode=Gray --resolution=100 -b -p", folder.Path());
  ASSERT_EQ(r.status, 0) << r.err;
  std::map<std::string, std::string> last;  // page and side: its last progress text
  const std::regex step(R"(Scanning page (\d+ \((front|rear)\)): +(\d+%  [0-9.]+ MB))");
  for (auto it = std::sregex_iterator(r.err.begin(), r.err.end(), step); it != std::sregex_iterator(); ++it) {
    last[(*it)[1]] = (*it)[3];
  }
  ASSERT_EQ(last.size(), 4u) << r.err;
  for (const char* page : {"1 (front)", "2 (rear)", "3 (front)", "4 (rear)"}) {
    EXPECT_EQ(last[page], "100%  1.0 MB") << page;  // 824 x 1169 bytes, not the batch so far
  }
}

// Without a scanner the message says how to check access and where the reason is logged.
TEST(QxscanTool, NoScannerSaysHowToCheck) {
  qxtest::ScratchFolder folder;
  ToolRun r = RunTool("-o page.pnm", folder.Path());
  EXPECT_EQ(r.status, 1);
  for (const char* part : {"no scanner found", "60-qxdrv.rules", "driver log"}) {
    EXPECT_NE(r.err.find(part), std::string::npos) << part << "\n" << r.err;
  }
  EXPECT_FALSE(Exists(folder.File("page.pnm")));
  ToolRun list = RunTool("-L");
  EXPECT_EQ(list.status, 0);
  EXPECT_NE(list.err.find("no scanner found"), std::string::npos) << list.err;
}

// Ctrl-C (or a TERM) mid-page cancels the page through the driver: the exit status is 128 + the
// signal, the finished page stays, the unfinished page's file goes, and the next scan works.
TEST(QxscanTool, SignalMidPageCancelsTheScan) {
  struct Case {
    int signal;
    int status;
  } const cases[] = {{SIGINT, 130}, {SIGTERM, 143}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.signal);
    qxtest::ScratchFolder folder;
    qxtest::Watchdog watchdog(std::chrono::seconds(120), "qxscan and a signal");
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    const std::string command =
        "exec " + ToolPath() + " --virtual --sheets=3 --mode=Color --resolution=300 -b -p >/dev/null";
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      dup2(pipeFds[1], 2);
      close(pipeFds[0]);
      close(pipeFds[1]);
      if (chdir(folder.Path().c_str()) != 0) _exit(99);
      execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
      _exit(98);
    }
    close(pipeFds[1]);
    // Wait until the second page is under way: its progress shows and its file is there.
    std::string err;
    bool midPage = false;
    while (!midPage) {
      pollfd p{pipeFds[0], POLLIN, 0};
      if (poll(&p, 1, 1000) <= 0) continue;
      char buffer[4096];
      const ssize_t n = read(pipeFds[0], buffer, sizeof buffer);
      if (n <= 0) break;
      err.append(buffer, static_cast<size_t>(n));
      midPage = err.find("Scanning page 2") != std::string::npos && Exists(folder.File("out2.pnm"));
    }
    ASSERT_TRUE(midPage) << err;
    kill(pid, c.signal);
    char buffer[4096];
    ssize_t n;
    while ((n = read(pipeFds[0], buffer, sizeof buffer)) > 0) err.append(buffer, static_cast<size_t>(n));
    close(pipeFds[0]);
    int raw = 0;
    ASSERT_EQ(waitpid(pid, &raw, 0), pid);
    ASSERT_TRUE(WIFEXITED(raw)) << err;
    EXPECT_EQ(WEXITSTATUS(raw), c.status) << err;
    EXPECT_NE(err.find("cancelled, out2.pnm"), std::string::npos) << err;
    EXPECT_FALSE(Exists(folder.File("out2.pnm")));
    EXPECT_FALSE(Exists(folder.File("out3.pnm")));
    const std::string first = qxtest::ReadWholeFile(folder.File("out1.pnm"));
    EXPECT_EQ(first.size(), ReadPnmHead(first).body + 2480u * 3508u * 3u);

    ToolRun next = RunTool("--virtual --sheets=1 --mode=Gray --resolution=75 -b", folder.Path());
    EXPECT_EQ(next.status, 0) << next.err;
    EXPECT_NE(next.err.find("1 page written: out1.pnm"), std::string::npos) << next.err;
  }
}

// djpeg's exit status and everything it says; a clean stream gives 0 and nothing.
static ToolRun Djpeg(const std::string& file) {
  qxtest::Watchdog watchdog(std::chrono::seconds(60), "djpeg");
  ToolRun d;
  std::string command = "/usr/bin/djpeg '" + file + "' 2>&1 >/dev/null";
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return d;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) d.err.append(buffer, n);
  int raw = pclose(p);
  d.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return d;
}

// The scanner's JPEG reaches the file whole and no longer than its frame: an independent decoder
// reads every page without a warning (a page cut to whole raw lines loses the end of its entropy
// data; a gray page keeps a row of blocks past the lines asked for unless the driver cuts it; a
// rear page counted by its front is cut or padded). The demo's sides differ in size, the larger
// side front on the first sheet and rear on the second.
TEST(QxscanTool, JpegPagesDecodeCleanly) {
  for (const char* source : {"ADF", "ADF-Duplex"}) {
    for (const char* mode : {"Color", "Gray"}) {
      SCOPED_TRACE(std::string(source) + " " + mode);
      qxtest::ScratchFolder folder;
      std::string pattern = folder.Path() + "/page%03d.jpg";
      ToolRun r = RunTool(std::string("--virtual --source=") + source + " --sheets=2 --mode=" + mode +
                          " --resolution=100 --format=jpeg --batch=" + pattern);
      ASSERT_EQ(r.status, 0) << r.err;
      const int count = std::string(source) == "ADF" ? 2 : 4;
      std::vector<size_t> sizes;
      for (int page = 1; page <= count; ++page) {
        const std::string name = BatchFileName(pattern, static_cast<uint32_t>(page));
        sizes.push_back(qxtest::ReadWholeFile(name).size());
        ToolRun d = Djpeg(name);
        EXPECT_EQ(d.status, 0) << name;
        EXPECT_EQ(d.err, "") << name;
      }
      if (count == 4) {
        EXPECT_GT(sizes[0], sizes[1] + sizes[1] / 4);
        EXPECT_GT(sizes[3], sizes[2] + sizes[2] / 4);
      }
    }
  }
}

// An empty feeder is found before a job starts: one clear line, status 1, no file, no job.
TEST(QxscanTool, EmptyFeederIsSaidBeforeTheBatch) {
  qxtest::ScratchFolder folder;
  std::string pattern = folder.Path() + "/page%03d.pnm";
  ToolRun r = RunTool("--virtual --sheets=0 --mode=Gray --resolution=100 --batch=" + pattern);
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("qxscan: no paper in the feeder\n"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("QXStartScan"), std::string::npos) << r.err;
  char first[4096];
  std::snprintf(first, sizeof first, pattern.c_str(), 1);
  EXPECT_FALSE(std::ifstream(first).good());
}

// --wait-button scans once the button was pressed (the virtual scanner's is pressed for it).
TEST(QxscanTool, WaitsForTheButtonThenScans) {
  Options o;
  std::string error;
  const char* argv[] = {"qxscan", "--wait-button"};
  ASSERT_TRUE(ParseOptions(2, argv, &o, &error)) << error;
  EXPECT_TRUE(o.waitButton);
  EXPECT_NE(UsageText().find("--wait-button"), std::string::npos);

  qxtest::ScratchFolder folder;
  std::string pattern = folder.Path() + "/page%03d.pnm";
  ToolRun r = RunTool("--virtual --wait-button --sheets=1 --mode=Gray --resolution=100 --batch=" + pattern);
  ASSERT_EQ(r.status, 0) << r.err;
  const size_t waited = r.err.find("waiting for the scanner's button");
  const size_t written = r.err.find("1 page written");
  EXPECT_NE(waited, std::string::npos) << r.err;
  EXPECT_NE(written, std::string::npos) << r.err;
  EXPECT_LT(waited, written);
}

namespace {

// The samples of a JPEG file as djpeg writes them (PNM), empty when djpeg fails.
std::string DjpegSamples(const std::string& file, PnmHead* head) {
  qxtest::Watchdog watchdog(std::chrono::seconds(60), "djpeg -pnm");
  std::string out;
  FILE* p = popen(("/usr/bin/djpeg -pnm '" + file + "' 2>/dev/null").c_str(), "r");
  if (p == nullptr) return out;
  char buffer[65536];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
  if (pclose(p) != 0) return std::string();
  *head = ReadPnmHead(out);
  return out.substr(head->body);
}

double MeanDifference(const std::string& a, const std::string& b) {
  if (a.size() != b.size() || a.empty()) return 1e9;
  uint64_t sum = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    sum += static_cast<uint64_t>(std::abs(static_cast<int>(static_cast<uint8_t>(a[i])) -
                                          static_cast<int>(static_cast<uint8_t>(b[i]))));
  }
  return static_cast<double>(sum) / static_cast<double>(a.size());
}

}  // namespace

// --format=jpeg gives clean JPEG files whether the scanner sends its JPEG (the registered model)
// or the driver encodes it (a re-encoding model's fixed-length pages), and a model that sends
// only JPEG still gives raw pages: each page near the scanner's raw picture of the same sheet
// and side, which a raw scan of the registered model writes.
TEST(QxscanTool, JpegWhetherTheScannerSendsItOrTheDriverEncodesIt) {
  struct Case {
    const char* what;
    const char* args;
    bool jpeg;
    bool driverEncoded;
  } const cases[] = {
      {"the scanner's JPEG", "--format=jpeg", true, false},
      {"re-encoded by the driver", "--virtual-model=reencode --fixed-length --format=jpeg", true, true},
      {"JPEG only, raw pages", "--virtual-model=jpeg-only --format=pnm", false, false},
      {"JPEG only, padded raw pages", "--virtual-model=jpeg-only-padded --fixed-length --format=pnm", false, false},
  };
  for (const char* mode : {"Gray", "Color"}) {
    qxtest::ScratchFolder rawFolder;
    const std::string rawPattern = rawFolder.Path() + "/raw%d.pnm";
    const std::string common = std::string(" --source=ADF-Duplex --sheets=1 --resolution=100 --mode=") + mode;
    ToolRun raw = RunTool("--virtual --format=pnm --batch=" + rawPattern + common);
    ASSERT_EQ(raw.status, 0) << raw.err;
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(mode) + ", " + c.what);
      qxtest::ScratchFolder folder;
      const std::string pattern = folder.Path() + (c.jpeg ? "/page%d.jpg" : "/page%d.pnm");
      ToolRun r = RunTool(std::string("--virtual ") + c.args + " --batch=" + pattern + common);
      ASSERT_EQ(r.status, 0) << r.err;
      for (uint32_t page = 1; page <= 2; ++page) {
        SCOPED_TRACE(page);
        const std::string rawFile = qxtest::ReadWholeFile(BatchFileName(rawPattern, page));
        const PnmHead want = ReadPnmHead(rawFile);
        const std::string name = BatchFileName(pattern, page);
        PnmHead got;
        std::string samples;
        if (c.jpeg) {
          const ToolRun strict = Djpeg(name);
          EXPECT_EQ(strict.status, 0);
          EXPECT_EQ(strict.err, "");
          const std::string file = qxtest::ReadWholeFile(name);
          // Who wrote the stream: the driver's writer wraps the scanner's JPEG.
          EXPECT_EQ(file.find("QXJFIF") == std::string::npos, c.driverEncoded);
          samples = DjpegSamples(name, &got);
        } else {
          const std::string file = qxtest::ReadWholeFile(name);
          got = ReadPnmHead(file);
          samples = file.substr(got.body);
        }
        EXPECT_EQ(got.magic, want.magic);
        EXPECT_EQ(got.width, want.width);
        EXPECT_EQ(got.height, want.height);
        // Dense text loses most in a lossy pass; a wrong side or sheet differs by far more.
        EXPECT_LT(MeanDifference(samples, rawFile.substr(want.body)), c.jpeg ? 9.0 : 4.0);
      }
    }
  }
  // A model that cannot hand JPEG on says so before any page.
  ToolRun refused = RunTool("--virtual --virtual-model=jpeg-only --format=jpeg --mode=Gray -o /dev/null");
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("QXSetParameter failed"), std::string::npos) << refused.err;
}
