// The virtual scanner's image reads: sheets, sides, ends of page, duplex transfer modes, page
// events on a chosen sheet, JPEG pages and the link rate, driven with raw command blocks.
#include <gtest/gtest.h>

#include <chrono>
#include <csetjmp>
#include <cstring>

#include <jpeglib.h>

#include <atomic>
#include <thread>

#include "RawHost.h"
#include "support/Watchdog.h"
#include "sim/DocumentPage.h"
#include "sim/ImageDelivery.h"

using namespace qx;
using namespace qxtest;

namespace {

struct Win {
  uint32_t pixels = 100;
  uint32_t lines = 50;  // 0xFFFFFFFF: unknown
  uint32_t bitsPerPixel = 8;
  uint32_t modeWord = 0x10;
  uint16_t method = 1;
  uint16_t res = 200;
  uint8_t imageType = 0;
  uint8_t subKind = 0;
  uint32_t length = 0;  // in 1/300 inch
  uint32_t Bpl() const { return bitsPerPixel * pixels / 8; }
};

std::vector<uint8_t> WindowBytes(const Win& w) {
  std::vector<uint8_t> b(96, 0);
  b[2] = 2;
  PutBE16(&b[3], 96);
  PutBE16(&b[5], 300);
  PutBE32(&b[19], w.length);
  PutBE16(&b[23], w.res);
  PutBE16(&b[25], w.res);
  PutBE32(&b[27], w.pixels);
  PutBE32(&b[31], w.lines);
  PutBE32(&b[35], w.Bpl());
  PutBE32(&b[39], w.modeWord);
  PutBE16(&b[43], w.method);
  b[45] = w.imageType;
  b[46] = w.subKind;
  return b;
}

struct Read {
  uint8_t status = 0;
  uint16_t ascq = 0;
  std::vector<uint8_t> sense;
  std::vector<uint8_t> data;
  uint32_t Info() const { return sense.size() == 44 ? GetBE32(&sense[9]) : 0; }
};

class Images : public RawHost {
 protected:
  void SetUp() override {
    RawHost::SetUp();
    images = scanner->Images();
    scanner->SetSheets(3);
  }
  void SetWindow(const Win& w) {
    auto cdb = Cdb(sim_op::kSetWindow);
    PutBE24(&cdb[8], 96);
    ASSERT_EQ(Run(cdb, 0, WindowBytes(w)).StatusByte(), 0);
    format = SimPageFormatOfWindow(WindowBytes(w));
  }
  void Reserve() { ASSERT_EQ(Run(Cdb(sim_op::kReserveUnit)).StatusByte(), 0); }
  void Release(uint8_t link = 0) {
    auto cdb = Cdb(sim_op::kReleaseUnit);
    cdb[11] = link;
    ASSERT_EQ(Run(cdb).StatusByte(), 0);
  }
  Read ReadImage(uint32_t length) {
    Exchange x = Run(DataCdb(sim_op::kRead, 0x0000, length), length);
    Read r;
    r.status = x.StatusByte();
    r.data = x.in;
    if (r.status == 2) {
      r.sense = Sense();
      r.ascq = GetBE16(&r.sense[7]);
    }
    return r;
  }
  void SetDuplexMode(uint8_t mode) {
    ScannerProfile p = scanner->Profile();
    p.duplexTransferMode = mode;
    scanner->SetProfile(p);
  }
  std::vector<uint8_t> Expected(uint32_t sheet, uint32_t side, uint32_t lines) const {
    SimPageFormat f = format;
    f.lines = lines;
    return SimRawSide(PatternPageSource(), f, sheet, side);
  }
  uint8_t Paper() {
    auto cdb = Cdb(sim_op::kMediaCheck);
    cdb[10] = 5;
    return Run(cdb, 5).in.at(4);
  }

  std::shared_ptr<ImageDelivery> images;
  SimPageFormat format;
};

std::vector<uint8_t> Slice(const std::vector<uint8_t>& v, size_t from, size_t n) {
  return std::vector<uint8_t>(v.begin() + static_cast<std::ptrdiff_t>(from),
                              v.begin() + static_cast<std::ptrdiff_t>(std::min(v.size(), from + n)));
}

}  // namespace

TEST_F(Images, ExactPageEndsWithItsLastFullReadAndTheFeederEmpties) {
  SetWindow({});
  Reserve();
  std::vector<uint8_t> got;
  for (int i = 0; i < 5; ++i) {
    Read r = ReadImage(1000);
    ASSERT_EQ(r.status, 0) << i;
    got.insert(got.end(), r.data.begin(), r.data.end());
  }
  EXPECT_EQ(got, Expected(0, 0, 50));
  Release();
  EXPECT_EQ(images->SheetsFed(), 1u);
  EXPECT_EQ(scanner->State().sheets, 2u);
  EXPECT_EQ(images->ImageBytesSent(), 5000u);

  // Two more sheets; then the feeder is empty and the pick fails.
  for (uint32_t sheet = 1; sheet < 3; ++sheet) {
    Reserve();
    Read r = ReadImage(5000);
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.data, Expected(sheet, 0, 50));
    Release();
  }
  EXPECT_EQ(Paper() & 1, 0);
  Reserve();
  Read none = ReadImage(1000);
  EXPECT_EQ(none.status, 2);
  EXPECT_EQ(none.ascq, 0x8003);
  EXPECT_EQ(images->SheetsFed(), 3u);
}

TEST_F(Images, ReadsNeedAWindowAndAReservedUnit) {
  Read r = ReadImage(100);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.ascq, 0x2C02);
  SetWindow({});
  r = ReadImage(100);
  EXPECT_EQ(r.ascq, 0x2C02);
  EXPECT_EQ(images->SheetsFed(), 0u);
  EXPECT_EQ(scanner->State().sheets, 3u);
}

TEST_F(Images, EveryRawImageTypeOfTheDefaultDevice) {
  struct Case {
    const char* what;
    uint32_t bits, modeWord;
  };
  const Case cases[] = {{"lineart", 1, 0x1},  {"halftone", 1, 0x2}, {"error diffusion", 1, 0x4},
                        {"gray 4", 4, 0x8},   {"gray 8", 8, 0x10},  {"colour 24", 24, 0x80},
                        {"colour 32", 32, 0x100}};
  auto document = std::make_shared<DocumentPageSource>();
  for (bool useDocument : {false, true}) {
    scanner->SetPageSource(useDocument ? std::shared_ptr<PageSource>(document) : nullptr);
    for (const Case& c : cases) {
      scanner->SetSheets(1);
      Win w;
      w.pixels = 480;
      w.lines = 40;
      w.bitsPerPixel = c.bits;
      w.modeWord = c.modeWord;
      SetWindow(w);
      Reserve();
      uint32_t sheet = images->SheetsFed();
      Read r = ReadImage(w.Bpl() * w.lines);
      ASSERT_EQ(r.status, 0) << c.what;
      SimPageFormat f = format;
      f.lines = w.lines;
      PatternPageSource pattern;
      const PageSource& src = useDocument ? static_cast<const PageSource&>(*document) : pattern;
      EXPECT_EQ(r.data, SimRawSide(src, f, sheet, 0)) << c.what << (useDocument ? " document" : " pattern");
      Release();
    }
  }
}

TEST_F(Images, ShortSheetEndsWithAnEndOfPageThatCountsItsBytes) {
  Win w;  // 100 bytes a line, 50 lines asked
  SetWindow(w);
  images->SetSheetLength(0, {23, 0});
  images->SetSheetLength(1, {20, 40});  // a last line cut after 40 bytes
  Reserve();
  EXPECT_EQ(ReadImage(1000).status, 0);
  EXPECT_EQ(ReadImage(1000).status, 0);
  Read last = ReadImage(1000);
  ASSERT_EQ(last.status, 2);
  EXPECT_EQ(last.ascq, 0x8004);
  EXPECT_EQ(last.Info(), 300u);
  EXPECT_EQ(Slice(last.data, 0, 300), Slice(Expected(0, 0, 23), 2000, 300));
  EXPECT_EQ(Slice(last.data, 300, 700), std::vector<uint8_t>(700, 0));
  EXPECT_EQ(GetBE32(&last.sense[19]), 100u);   // width
  EXPECT_EQ(GetBE32(&last.sense[23]), 23u);    // lines
  EXPECT_EQ(GetBE32(&last.sense[27]), 2300u);  // image bytes
  EXPECT_EQ(GetBE32(&last.sense[33]), 100u);   // bytes per line
  EXPECT_EQ(GetBE32(&last.sense[37]), 0x10u);  // the window's mode word
  Release();

  Reserve();
  Read cut = ReadImage(5000);
  ASSERT_EQ(cut.ascq, 0x8004);
  EXPECT_EQ(cut.Info(), 2040u);
  std::vector<uint8_t> want = Expected(1, 0, 21);
  want.resize(2040);
  EXPECT_EQ(Slice(cut.data, 0, 2040), want);
}

TEST_F(Images, UnknownLengthSignalsItsEndAlsoAfterAFullRead) {
  Win w;
  w.lines = 0xFFFFFFFF;
  w.length = 300;  // one inch at 300 units an inch: 200 lines at 200 dpi
  SetWindow(w);
  Reserve();
  Read r = ReadImage(200 * 100);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.ascq, 0x8004);
  EXPECT_EQ(r.Info(), 20000u);
  EXPECT_EQ(r.data, Expected(0, 0, 200));
}

TEST_F(Images, LongerSheetIsCutToTheWindow) {
  SetWindow({});
  images->SetPageLength({80, 0});
  Reserve();
  Read r = ReadImage(5000);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.data, Expected(0, 0, 50));
}

TEST_F(Images, ContinuousFeedingGoesOnWithTheNextSheet) {
  Win w;
  w.lines = 0xFFFFFFFF;
  SetWindow(w);
  images->SetPageLength({15, 0});  // 1500 bytes a sheet
  Reserve();
  EXPECT_EQ(ReadImage(1000).status, 0);
  Read b = ReadImage(1000);
  ASSERT_EQ(b.ascq, 0x8004);
  EXPECT_EQ(b.Info(), 500u);
  Read c = ReadImage(1000);  // no release: the next sheet comes
  EXPECT_EQ(Slice(c.data, 0, 500), Slice(Expected(1, 0, 15), 0, 500));
  EXPECT_EQ(images->SheetsFed(), 2u);
}

TEST_F(Images, RearOnlyScanSendsTheRearSide) {
  Win w;
  w.method = 5;
  SetWindow(w);
  Reserve();
  EXPECT_EQ(ReadImage(5000).data, Expected(0, 1, 50));
}

// Each duplex transfer mode's order of reads: the side, the bytes asked and delivered, the sense.
TEST_F(Images, DuplexTransferModes) {
  struct Step {
    int side;
    uint32_t asked, bytes;
    uint16_t ascq;
    bool releaseAfter;
  };
  struct Case {
    uint8_t mode;
    uint32_t lines;  // of the sheet; the window asks for 30 lines of 100 bytes
    std::vector<Step> steps;
  };
  const Case cases[] = {
      // Front and rear in turn; an exact page needs no end of page.
      {0, 30, {{0, 1000, 1000, 0, false}, {1, 1000, 1000, 0, false}, {0, 2000, 2000, 0, false}, {1, 2000, 2000, 0, true}}},
      {0, 25, {{0, 2000, 2000, 0, false}, {1, 2000, 2000, 0, false}, {0, 2000, 500, 0x8004, false}, {1, 2000, 500, 0x8004, true}}},
      // Sides as pages: mode 4 releases after the front page, and the rear page still follows.
      {4, 30, {{0, 3000, 3000, 0, true}, {1, 3000, 3000, 0, true}}},
      {5, 25, {{0, 2000, 2000, 0, false}, {0, 2000, 500, 0x8004, false}, {1, 2000, 2000, 0, false}, {1, 2000, 500, 0x8004, true}}},
      // One stream with an end of file between the sides, also after a full read.
      {6, 30, {{0, 3000, 3000, 0x8022, false}, {1, 2000, 2000, 0, false}, {1, 2000, 1000, 0x8004, true}}},
      {6, 25, {{0, 2000, 2000, 0, false}, {0, 2000, 500, 0x8022, false}, {1, 3000, 2500, 0x8004, true}}},
      // Blocks of the sides alternate until one ends, then the other alone.
      {7, 30, {{0, 2000, 2000, 0, false}, {1, 2000, 2000, 0, false}, {0, 2000, 1000, 0x8004, false}, {1, 2000, 1000, 0x8004, true}}},
      {7, 25, {{0, 2000, 2000, 0, false}, {1, 1000, 1000, 0, false}, {0, 1000, 500, 0x8004, false}, {1, 2000, 1500, 0x8004, true}}},
  };
  for (const Case& c : cases) {
    SetDuplexMode(c.mode);
    scanner->SetSheets(1);
    Win w;
    w.lines = 30;
    w.method = 4;
    SetWindow(w);
    uint32_t sheet = images->SheetsFed();
    images->SetSheetLength(sheet, {c.lines, 0});
    std::vector<uint8_t> want[2] = {Expected(sheet, 0, c.lines), Expected(sheet, 1, c.lines)};
    uint32_t at[2] = {0, 0};
    Reserve();
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step& s = c.steps[i];
      Read r = ReadImage(s.asked);
      std::string where = "mode " + std::to_string(c.mode) + " lines " + std::to_string(c.lines) + " step " +
                          std::to_string(i);
      EXPECT_EQ(r.ascq, s.ascq) << where;
      if (s.ascq != 0) {
        EXPECT_EQ(r.Info(), s.bytes) << where;
      }
      EXPECT_EQ(Slice(r.data, 0, s.bytes), Slice(want[s.side], at[s.side], s.bytes)) << where;
      EXPECT_EQ(Slice(r.data, s.bytes, s.asked), std::vector<uint8_t>(s.asked - s.bytes, 0)) << where;
      at[s.side] += s.bytes;
      if (s.releaseAfter) Release();
    }
    EXPECT_EQ(images->SheetsFed(), sheet + 1) << "mode " << int(c.mode);
  }
}

TEST_F(Images, ReleaseEjectsTheSheetUnlessItsRearPageIsToCome) {
  SetDuplexMode(4);
  Win w;
  w.method = 4;
  SetWindow(w);
  Reserve();
  ReadImage(2000);  // part of the front page, then a cancel
  Release(1);
  Reserve();
  EXPECT_EQ(ReadImage(5000).data, Expected(1, 0, 50));  // the next sheet's front
}

// Unplugged mid-sheet, the scanner comes back in its power-on state: the sheet it was feeding
// is gone, and the next read picks a new one from the start of its front.
TEST_F(Images, PluggedInAgainMidSheetPicksANewSheet) {
  SetWindow({});
  Reserve();
  ASSERT_EQ(ReadImage(2000).status, 0);
  ASSERT_EQ(images->SheetsFed(), 1u);
  usb.close(device);
  device = nullptr;
  ASSERT_EQ(scanner->Detach(), kUsbOk);
  ASSERT_EQ(scanner->Attach(), kUsbOk);
  ASSERT_EQ(usb.open(scanner->Path().c_str(), &device), kUsbOk);
  ASSERT_EQ(usb.claimInterface(device), kUsbOk);
  SetWindow({});
  Reserve();
  Read r = ReadImage(5000);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.data, Expected(1, 0, 50));
  EXPECT_EQ(images->SheetsFed(), 2u);
}

TEST_F(Images, PageEventsOnAChosenSheet) {
  struct Case {
    const char* what;
    SimSheetFault fault;
    std::vector<uint16_t> reads;  // sense of each 2000-byte read of the 5000-byte page
  };
  const Case cases[] = {
      {"multifeed at the first read", {SimSheetEvent::Multifeed, 1}, {0x8005, 0, 0x8004}},
      {"multifeed with the end of page", {SimSheetEvent::Multifeed, 1, 0, kSimSideEnd}, {0, 0, 0x8016}},
      {"skew", {SimSheetEvent::Skew, 1, 0, 2500}, {0, 0x801C, 0x8004}},
      {"skew at the end: the end follows", {SimSheetEvent::Skew, 1, 0, kSimSideEnd}, {0, 0, 0x801C, 0x8004}},
      {"jam", {SimSheetEvent::Jam, 1}, {0, 0x8001, 0x8001}},
      {"blank page", {SimSheetEvent::BlankPage, 1}, {0x8021}},
  };
  for (const Case& c : cases) {
    scanner->SetSheets(2);
    images->ClearSheetFaults();
    images->SetPageLength({45, 0});  // shorter than the window: the page ends with an end of page
    SetWindow({});
    Reserve();
    ReadImage(5000);  // one sheet without events
    Release();
    SimSheetFault f = c.fault;
    f.sheet = images->SheetsFed();
    images->AddSheetFault(f);
    Reserve();
    std::vector<uint8_t> want = Expected(f.sheet, 0, 45);
    size_t at = 0;
    for (size_t i = 0; i < c.reads.size(); ++i) {
      Read r = ReadImage(2000);
      EXPECT_EQ(r.ascq, c.reads[i]) << c.what << " read " << i;
      bool delivers = r.ascq != 0x8001 && r.ascq != 0x8021;
      if (delivers) {
        size_t n = std::min<size_t>(2000, want.size() - at);
        EXPECT_EQ(Slice(r.data, 0, n), Slice(want, at, n)) << c.what << " read " << i;
        at += n;
      } else {
        EXPECT_EQ(r.data, std::vector<uint8_t>(2000, 0)) << c.what;
      }
    }
    Release();
  }
  // After the jam's release the feeder goes on with the next sheet.
  scanner->SetSheets(1);
  images->ClearSheetFaults();
  SetWindow({});
  Reserve();
  uint32_t next = images->SheetsFed();
  EXPECT_EQ(Slice(ReadImage(5000).data, 0, 4500), Expected(next, 0, 45));
}

TEST_F(Images, NoPaperOnAChosenSheetEmptiesTheFeeder) {
  scanner->SetSheets(5);
  images->AddSheetFault({SimSheetEvent::NoPaper, 2});
  SetWindow({});
  for (int i = 0; i < 2; ++i) {
    Reserve();
    EXPECT_EQ(ReadImage(5000).status, 0);
    Release();
  }
  EXPECT_EQ(Paper() & 1, 1);
  Reserve();
  Read r = ReadImage(5000);
  EXPECT_EQ(r.ascq, 0x8003);
  EXPECT_EQ(scanner->State().sheets, 0u);
  EXPECT_EQ(Paper() & 1, 0);
  EXPECT_EQ(images->SheetsFed(), 2u);
}

TEST_F(Images, MultifeedAtTheEndOfAFrontFileIsReportedBeforeTheEndOfFile) {
  SetDuplexMode(6);
  Win w;
  w.method = 4;
  SetWindow(w);
  images->AddSheetFault({SimSheetEvent::Multifeed, 0, 0, kSimSideEnd});
  Reserve();
  EXPECT_EQ(ReadImage(5000).ascq, 0x8005);
  Read eof = ReadImage(5000);
  EXPECT_EQ(eof.ascq, 0x8022);
  EXPECT_EQ(eof.Info(), 0u);
  EXPECT_EQ(ReadImage(5000).data, Expected(0, 1, 50));
}

TEST_F(Images, JpegTableBlockIsKeptAndReadBack) {
  auto read = DataCdb(sim_op::kRead, 0x008B, 132);
  Exchange x = Run(read, 132);
  ASSERT_EQ(x.in.size(), 132u);
  EXPECT_EQ(GetBE16(&x.in[0]), kControlId);
  EXPECT_EQ(x.in[3], 132);
  SimJpegTables d = DefaultSimJpegTables();
  EXPECT_TRUE(std::equal(d.luma.begin(), d.luma.end(), x.in.begin() + 4));
  EXPECT_EQ(d.luma[0], 8);  // 16 at half size

  std::vector<uint8_t> block(132, 0);
  block[2] = 1;
  block[3] = 132;
  for (int i = 4; i < 132; ++i) block[i] = static_cast<uint8_t>(i);
  EXPECT_EQ(Run(DataCdb(sim_op::kSend, 0x008B, 132), 0, block).StatusByte(), 0);
  x = Run(read, 132);
  EXPECT_TRUE(std::equal(block.begin() + 2, block.end(), x.in.begin() + 2));
  EXPECT_EQ(images->JpegTables().chroma[63], 131);

  block[3] = 100;  // not a table block
  EXPECT_EQ(Run(DataCdb(sim_op::kSend, 0x008B, 132), 0, block).StatusByte(), 2);
  EXPECT_EQ(images->JpegTables().chroma[63], 131);
}

TEST_F(Images, LinkRateHoldsTheDataBack) {
  SetWindow({});
  images->SetLinkRate(1000000);  // 1 MB/s: 5000 bytes take at least 5 ms
  Reserve();
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 10; ++i) {
    Release();
    scanner->SetSheets(1);
    Reserve();
    ReadImage(5000);
  }
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, std::chrono::milliseconds(45));
  images->SetLinkRate(0);
}

// Tests change the settings while the driver's reading thread reads: every setter and query is
// safe beside the reads.
TEST_F(Images, SettingsChangeWhileAnotherThreadReads) {
  qxtest::Watchdog watchdog(std::chrono::seconds(30), "reads beside setters");
  scanner->SetSheets(1000);
  Win w;
  w.lines = 0xFFFFFFFF;
  SetWindow(w);
  images->SetPageLength({20, 0});
  Reserve();
  std::atomic<bool> done{false};
  std::thread other([&] {
    for (uint32_t i = 0; !done; ++i) {
      images->AddSheetFault({SimSheetEvent::Skew, i % 50, 0, 0});
      images->SetSheetLength(i % 50, {10 + i % 7, 0});
      images->SetLinkRate(i % 2 == 0 ? 0 : 1000000000);
      (void)images->SheetsFed();
      (void)images->ImageBytesSent();
      (void)scanner->CommandLog().size();
      if (i % 16 == 0) images->ClearSheetFaults();
    }
  });
  for (int i = 0; i < 200; ++i) ReadImage(700);
  done = true;
  other.join();
  EXPECT_GT(images->SheetsFed(), 10u);
}

// Mode 2 marks a sheet's end inside the stream: when paper is left, the rest of the read that
// holds the mark is the next sheet's stream, the release ejects only the sheet that ended, and
// the next sheet's reads go on after the carried bytes.
TEST_F(Images, ModeTwoCarriesTheNextSheetAfterTheEndOfPageMark) {
  constexpr uint32_t kUnit = 200;  // two lines of 100 bytes
  ScannerProfile p = scanner->Profile();
  p.duplexTransferMode = 2;
  p.duplexInterleave = 2;
  scanner->SetProfile(p);
  scanner->SetSheets(2);
  Win w;
  w.lines = 30;
  w.method = 4;
  SetWindow(w);
  images->SetSheetLength(0, {25, 0});  // ends in a short pair of one line a side
  // Each side a unit at a time, a short last pair of h bytes a side following at once.
  auto stream = [&](uint32_t sheet, uint32_t lines) {
    const std::vector<uint8_t> front = Expected(sheet, 0, lines), rear = Expected(sheet, 1, lines);
    std::vector<uint8_t> out;
    for (size_t at = 0; at < front.size(); at += kUnit) {
      const size_t n = std::min<size_t>(kUnit, front.size() - at);
      out.insert(out.end(), front.begin() + static_cast<std::ptrdiff_t>(at), front.begin() + static_cast<std::ptrdiff_t>(at + n));
      out.insert(out.end(), rear.begin() + static_cast<std::ptrdiff_t>(at), rear.begin() + static_cast<std::ptrdiff_t>(at + n));
    }
    return out;
  };
  const std::vector<uint8_t> first = stream(0, 25), second = stream(1, 30);
  ASSERT_EQ(first.size(), 5000u);
  Reserve();
  Read a = ReadImage(4000);
  EXPECT_EQ(a.status, 0);
  EXPECT_EQ(a.data, Slice(first, 0, 4000));
  Read b = ReadImage(2000);
  EXPECT_EQ(b.ascq, 0x8004);
  EXPECT_EQ(b.Info(), 1000u);  // the mark
  EXPECT_EQ(Slice(b.data, 0, 1000), Slice(first, 4000, 1000));
  EXPECT_EQ(Slice(b.data, 1000, 1000), Slice(second, 0, 1000));
  EXPECT_EQ(images->SheetsFed(), 2u);
  EXPECT_EQ(scanner->State().sheets, 0u);
  EXPECT_EQ(Paper() & 1, 1);  // the second sheet is inside
  Release();
  EXPECT_EQ(Paper() & 1, 1);
  Reserve();
  Read c = ReadImage(5000);  // the rest of an exact sheet: no end of page
  EXPECT_EQ(c.status, 0);
  EXPECT_EQ(c.data, Slice(second, 1000, 5000));
  Release();
  EXPECT_EQ(Paper() & 1, 0);
  Reserve();
  EXPECT_EQ(ReadImage(1000).ascq, 0x8003);

  // The last sheet's mark has no sheet after it: the rest of the read is zeros.
  scanner->SetSheets(1);
  images->SetSheetLength(images->SheetsFed(), {25, 0});
  Reserve();
  Read last = ReadImage(6000);
  EXPECT_EQ(last.ascq, 0x8004);
  EXPECT_EQ(last.Info(), 5000u);
  EXPECT_EQ(Slice(last.data, 5000, 1000), std::vector<uint8_t>(1000, 0));
  Release();
  EXPECT_EQ(Paper() & 1, 0);
}

// Ultraviolet: a window asking for it keeps each sheet's ultraviolet image; a window of 0x800
// reads the kept image as a sheet of its own (no paper fed, one byte a pixel, the sheet's
// lines); plain windows of the same page format keep the images coming, a window of another
// format stops them, and a 0x800 window with nothing kept scans a sheet in ultraviolet alone.
TEST_F(Images, UltravioletImagesAreKeptAndReadAsSheetsOfTheirOwn) {
  ScannerProfile p = scanner->Profile();
  p.SetUltraviolet(true);
  scanner->SetProfile(p);
  scanner->SetSheets(1);
  auto ultraviolet = [&](uint32_t sheet, uint32_t pixels, uint32_t lines) {
    SimPageFormat f;
    f.pixels = f.bytesPerLine = pixels;
    f.lines = lines;
    f.bitsPerPixel = 8;
    f.modeWord = kSimUltravioletOnly;
    return SimRawSide(PatternPageSource(), f, sheet, kSimUltravioletSide);
  };
  Win colour;
  colour.bitsPerPixel = 24;
  colour.modeWord = 0x2000080;
  colour.lines = 0xFFFFFFFFu;
  images->SetSheetLength(0, {40, 0});
  SetWindow(colour);
  Reserve();
  Read normal = ReadImage(15000);
  EXPECT_EQ(normal.ascq, 0x8004);
  EXPECT_EQ(Slice(normal.data, 0, 12000), Expected(0, 0, 40));
  Release();
  EXPECT_EQ(Paper() & 1, 1);  // the feeder is empty, the kept image waits

  Win uvOnly = colour;  // the host's window keeps the colour line length; the image is one byte a pixel
  uvOnly.modeWord = kSimUltravioletOnly;
  SetWindow(uvOnly);
  Reserve();
  Read uv = ReadImage(5000);
  EXPECT_EQ(uv.ascq, 0x8004);
  EXPECT_EQ(uv.Info(), 4000u);
  EXPECT_EQ(Slice(uv.data, 0, 4000), ultraviolet(0, 100, 40));
  Release();
  EXPECT_EQ(images->SheetsFed(), 1u);
  EXPECT_EQ(Paper() & 1, 0);

  // A plain window of the same page format: the session goes on.
  scanner->SetSheets(2);
  Win plain = colour;
  plain.modeWord = 0x80;
  SetWindow(plain);
  Reserve();
  EXPECT_EQ(Slice(ReadImage(15000).data, 0, 15000), Expected(1, 0, 50));
  Release();
  SetWindow(uvOnly);
  Reserve();
  EXPECT_EQ(Slice(ReadImage(5000).data, 0, 5000), ultraviolet(1, 100, 50));
  Release();
  EXPECT_EQ(images->SheetsFed(), 2u);

  // Another page format stops it: the 0x800 window then scans the next sheet in ultraviolet.
  Win other = plain;
  other.pixels = 80;
  SetWindow(other);
  Reserve();
  ReadImage(12000);
  Release();
  EXPECT_EQ(Paper() & 1, 0);
  scanner->SetSheets(1);
  Win otherUv = other;
  otherUv.modeWord = kSimUltravioletOnly;
  SetWindow(otherUv);
  Reserve();
  EXPECT_EQ(Slice(ReadImage(4000).data, 0, 4000), ultraviolet(3, 80, 50));
  Release();
  EXPECT_EQ(images->SheetsFed(), 4u);

  // A scanner that does not offer ultraviolet refuses such windows.
  p.SetUltraviolet(false);
  scanner->SetProfile(p);
  scanner->SetSheets(1);
  for (uint32_t word : {0x2000080u, kSimUltravioletOnly}) {
    Win refused = colour;
    refused.modeWord = word;
    SetWindow(refused);
    Reserve();
    EXPECT_EQ(ReadImage(1000).ascq, 0x2600) << std::hex << word;
    Release();
  }
}
