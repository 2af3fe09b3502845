// The working-parameter rules of the model: transfer block, line and pixel alignment, and the
// working copy that PrepareParameters derives.
#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <vector>

#include "device/CKVR4200.h"
#include "device/CScanner.h"
#include "support/InquiryBlock.h"
#include "support/TestScanner.h"

namespace {

using qxtest::InquiryBlock;
using qxtest::TestScanner;

// Checks the values a scanner derives from its scan parameters, capabilities and inquiry block
// before a job. Some tests put parameters straight into the working copy with SetWorking and ask
// for one value. Others take the full path, SetScanParameter followed by PrepareParameters, which
// derives the working copy from the application's copy and leaves the latter unchanged. The
// inquiry block supplies the alignment multiples, so it has to be loaded before they are asked
// for. Params zero-fills the structure, so a case sets just the fields its rule depends on.
ScanParameter Params(uint32_t mode, uint8_t bits, uint16_t method = 0, uint16_t ctrl = 0) {
  ScanParameter p{};
  p.wVersion = 200;
  p.wSize = sizeof(ScanParameter);
  p.dwScanMode = mode;
  p.byBitsPerPixel = bits;
  p.wScanMethod = method;
  p.wCtrlMode = ctrl;
  return p;
}

TEST(TransferBlock, Rules) {
  struct Case {
    const char* name;
    std::vector<uint32_t> caps;
    // The stored block, which is the ceiling for the result. Uncompressed data outside the
    // one-inch rule gets bits x block / 24, so 24-bit colour keeps the full block.
    uint32_t block;
    uint32_t mode;
    uint8_t bits;
    uint16_t method;
    uint16_t ctrl;
    uint32_t pixels;
    uint16_t yres;
    uint32_t expected;
  };
  const uint32_t k256 = 0x40000;
  // The one-inch rule is bytes per line x yres, capped at the block: 200 x 3 x 100 = 60000 fits,
  // but 2480 x 3 x 300 = 2232000 is cut to 262144. The rows apply it to control modes 4 and 6 with
  // methods 1, 4 and 5. Seven pixels of 1 bit make 0 whole bytes, so the result is raised to 1.
  // The huge row needs more than 32 bits for its product.
  const Case cases[] = {
      {"continuous colour: one inch of lines", {}, k256, 4, 24, 1, 4, 200, 100, 200 * 3 * 100},
      {"continuous colour: inch above the block", {}, k256, 4, 24, 1, 4, 2480, 300, k256},
      {"page-mode colour keeps the full block", {}, k256, 4, 24, 1, 5, 200, 100, k256},
      {"8-bit page mode, rounded down", {}, k256, 2, 8, 1, 5, 200, 100, 8 * k256 / 24},
      {"16-bit on the base block", {}, 0x10000, 2, 16, 0, 0, 200, 100, 16 * 0x10000 / 24},
      {"continuous fixed length", {}, k256, 4, 24, 4, 6, 100, 100, 100 * 3 * 100},
      {"duplex feeder, continuous", {}, k256, 4, 24, 4, 4, 100, 100, 30000},
      {"rear feeder, continuous", {}, k256, 4, 24, 5, 4, 100, 100, 30000},
      {"flatbed continuous: full block", {}, k256, 4, 24, 0, 4, 100, 100, k256},
      {"method 2 continuous: full block", {}, k256, 4, 24, 2, 4, 100, 100, k256},
      {"capability 31 keeps the full block", {31}, k256, 4, 24, 1, 4, 100, 100, k256},
      {"capability 11 keeps the full block", {11}, k256, 4, 24, 1, 4, 100, 100, k256},
      {"JPEG: the block as is", {}, k256, 0x3000004, 8, 1, 4, 100, 100, k256},
      {"JBIG: the block as is", {}, k256, 0x7000000, 1, 1, 4, 100, 100, k256},
      {"infrared is not compressed", {}, k256, 0x8000004, 8, 0, 0, 100, 100, 8 * k256 / 24},
      {"type 8 continuous counts inches", {}, k256, 0x8000004, 24, 1, 4, 100, 100, 30000},
      {"zero bits never give 0", {}, k256, 2, 0, 0, 0, 100, 100, 1},
      {"zero-byte line never gives 0", {}, k256, 0, 1, 1, 4, 7, 300, 1},
      {"huge line does not wrap", {}, k256, 4, 255, 1, 4, 0xFFFFFFFFu, 65535, k256},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestScanner s;
    std::vector<uint32_t> caps = c.caps;
    // The list is passed without a length, so a 0 has to end it.
    caps.push_back(0);
    // The reset must come before the next setters, because it puts the block back to 0x10000 and
    // clears the working copy.
    s.ResetScannerState(caps.data());
    s.SetTransferBlock(c.block);
    ScanParameter p = Params(c.mode, c.bits, c.method, c.ctrl);
    p.dwPixelNum = c.pixels;
    p.wYRes = c.yres;
    s.SetWorking(p);
    EXPECT_EQ(s.GetTransferBlockSize(), c.expected);
  }
}

TEST(TransferBlock, Kvr4200Examples) {
  qx::CKVR4200 s;
  ScanParameter p = Params(4, 24, 1, 4);
  // The model has neither capability 11 nor 31, so the one-inch rule applies and 1000 x 3 x 50 =
  // 150000 stays below the block.
  p.dwPixelNum = 1000;
  p.wYRes = 50;
  s.SetScanParameter(p);
  s.PrepareParameters(nullptr);
  EXPECT_EQ(s.GetTransferBlockSize(), 1000u * 3 * 50);
  p.wYRes = 600;
  s.SetScanParameter(p);
  s.PrepareParameters(nullptr);
  EXPECT_EQ(s.GetTransferBlockSize(), 0x40000u);
  // The result equals the one before but comes from another rule: page mode gives 24 x block / 24,
  // where the continuous case was cut at the ceiling.
  p.wCtrlMode = 5;
  s.SetScanParameter(p);
  s.PrepareParameters(nullptr);
  EXPECT_EQ(s.GetTransferBlockSize(), 0x40000u);
  p.byBitsPerPixel = 8;
  s.SetScanParameter(p);
  s.PrepareParameters(nullptr);
  EXPECT_EQ(s.GetTransferBlockSize(), 87381u);  // 8 x 256 KiB / 24, rounded down
}

// Line multiples 112..119 made distinct so each mode shows which byte it reads.
InquiryBlock LineMultiples() {
  InquiryBlock b;
  // Byte 112 becomes 2 and byte 119 becomes 9. None becomes 1, so an expected 1 below means that
  // no multiple was used.
  for (uint32_t i = 0; i < 8; ++i) b.Set8(112 + i, static_cast<uint8_t>(2 + i));
  return b;
}

TEST(LineAlignment, ByWorkingScanMode) {
  struct Case {
    uint32_t mode;
    uint8_t bits;
    uint32_t expected;
  };
  // 112=2 lineart, 113=3 gray, 114=4 colour, 115=5 halftone, 116=6 error diffusion,
  // 117=7 gray at 4 bits, 118=8 gray JPEG, 119=9 colour JPEG.
  const Case cases[] = {
      {0, 1, 2},          {3, 1, 2},          {1, 1, 5},          {4, 24, 4},
      {5, 1, 6},          {2, 4, 7},          {2, 8, 3},          {2, 16, 1},
      {6, 8, 3},          {7, 4, 7},          {6, 1, 1},          {0x3000004, 24, 9},
      {0x4000004, 24, 9}, {0x5000004, 24, 9}, {0x6000002, 8, 8},  {0x1000004, 24, 1},
      {0x2000004, 24, 1}, {0x7000000, 1, 1},  {0x8000004, 24, 1}, {0x6000004, 24, 1},
      {8, 8, 1},
  };
  TestScanner s;
  ASSERT_TRUE(s.LoadInquiry(LineMultiples()));
  for (const Case& c : cases) {
    s.SetWorking(Params(c.mode, c.bits));
    EXPECT_EQ(s.GetLineAlignment(), c.expected) << std::hex << "mode 0x" << c.mode << std::dec
                                                << " bits " << int(c.bits);
  }
}

// A multiple of 1 leaves a line count as it is, so a device that reports 0 gets no rounding.
TEST(LineAlignment, ZeroMultipleCountsAsOne) {
  TestScanner s;
  ASSERT_TRUE(s.LoadInquiry(InquiryBlock()));
  for (uint32_t mode : {0u, 1u, 2u, 3u, 4u, 5u, 0x3000004u, 0x6000002u}) {
    s.SetWorking(Params(mode, 8));
    EXPECT_EQ(s.GetLineAlignment(), 1u) << mode;
  }
}

TEST(PixelAlignment, ByScanMode) {
  struct Case {
    uint32_t mode;
    uint8_t bits;
    uint32_t expected;
  };
  // 70=8 lineart, 71=2 gray, 72=3 colour, 73=4 halftone, 74=5 error diffusion, 75=6 gray 4.
  InquiryBlock b;
  const uint8_t multiples[] = {8, 2, 3, 4, 5, 6};
  for (uint32_t i = 0; i < 6; ++i) b.Set8(70 + i, multiples[i]);
  // Unlike the line rule, this one takes its parameters as an argument and not from the working
  // copy. The 16 expected for mode 8 and the compressed modes is not among the multiples loaded
  // above, so it does not come from these bytes.
  const Case cases[] = {
      {0, 1, 8}, {3, 1, 8}, {1, 1, 4}, {4, 24, 3}, {5, 1, 5}, {2, 8, 2}, {2, 4, 6},
      {6, 4, 6}, {7, 16, 2}, {6, 8, 2}, {8, 8, 16}, {0x3000004, 24, 16}, {0x6000002, 8, 16},
  };
  TestScanner s;
  ASSERT_TRUE(s.LoadInquiry(b));
  for (const Case& c : cases) {
    EXPECT_EQ(s.GetPixelAlignment(Params(c.mode, c.bits)), c.expected)
        << std::hex << "mode 0x" << c.mode;
  }
  TestScanner zero;
  ASSERT_TRUE(zero.LoadInquiry(InquiryBlock()));
  // Stops before mode 8, which gives 16 without using a multiple.
  for (uint32_t mode = 0; mode < 8; ++mode) {
    EXPECT_EQ(zero.GetPixelAlignment(Params(mode, 8)), 1u) << mode;
  }
}

TEST(PrepareParameters, BackgroundLines) {
  struct Case {
    bool cap8;
    uint32_t mode;
    uint8_t lines;
    uint8_t expected;
  };
  // With capability 8, a request of 0 becomes 2 for types 1 and 2, stays 0 for the types 3, 6 and
  // 7, and becomes 1 otherwise; uncompressed requests above 100 are cut to 100. Without the
  // capability the request passes through, even 150.
  const Case cases[] = {
      {true, 0x1000004, 0, 2},  {true, 0x2000004, 0, 2}, {true, 0x3000004, 0, 0},
      {true, 0x6000002, 0, 0},  {true, 0x7000000, 0, 0}, {true, 4, 0, 1},
      {true, 0, 0, 1},          {true, 0x8000004, 0, 1}, {true, 4, 150, 100},
      {true, 4, 255, 100},      {true, 4, 100, 100},     {true, 4, 101, 100},
      {true, 0x3000004, 5, 5},  {false, 4, 0, 0},        {false, 4, 150, 150},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "cap8 " << c.cap8 << " mode 0x" << std::hex << c.mode
                                    << std::dec << " lines " << int(c.lines));
    TestScanner s;
    if (c.cap8) s.SetCapabilities({8});
    ScanParameter p = Params(c.mode, 24);
    p.byBackgroundLines = c.lines;
    s.SetScanParameter(p);
    s.PrepareParameters(nullptr);
    EXPECT_EQ(s.GetWorkingParameter().byBackgroundLines, c.expected);
    EXPECT_EQ(s.GetScanParameter().byBackgroundLines, c.lines);  // the application's copy stays
  }
}

TEST(PrepareParameters, LineAlignment) {
  struct Case {
    const char* name;
    uint32_t lineNum;
    uint32_t length;
    uint32_t workingLines;
    uint32_t added;
  };
  // Rounding up to fours turns 1001 into 1004. 0xFFFFFFF9 still fits as 0xFFFFFFFC, but 0xFFFFFFFE
  // would pass the 32-bit limit and is left alone. 0xFFFFFFFF means unknown and must not be
  // rounded.
  const Case cases[] = {
      {"1001 grows to 1004", 1001, 5000, 1004, 3},
      {"a multiple stays", 1000, 5000, 1000, 0},
      {"1 grows to 4", 1, 0, 4, 3},
      {"unknown length stays unknown", 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0},
      {"unknown line count with a length stays unknown", 0xFFFFFFFFu, 3000, 0xFFFFFFFFu, 0},
      {"a count that would wrap stays", 0xFFFFFFFEu, 3000, 0xFFFFFFFEu, 0},
      {"largest count that fits", 0xFFFFFFF9u, 3000, 0xFFFFFFFCu, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestScanner s;
    ASSERT_TRUE(s.LoadInquiry(InquiryBlock().Set8(114, 4)));  // colour lines in fours
    ScanParameter p = Params(4, 24);
    p.dwLineNum = c.lineNum;
    p.dwLength = c.length;
    p.dwPixelNum = 2480;
    p.dwExtParam0 = 0x1234;
    s.SetScanParameter(p);
    s.PrepareParameters(nullptr);
    const ScanParameter& w = s.GetWorkingParameter();
    EXPECT_EQ(w.dwLineNum, c.workingLines);
    // The length is not adjusted to the added lines; the difference is kept in GetLinesAdded.
    EXPECT_EQ(w.dwLength, c.length);
    EXPECT_EQ(s.GetLinesAdded(), c.added);
    EXPECT_EQ(s.GetSavedLength(), c.length);
    EXPECT_EQ(s.GetAlignedLineNum(), c.workingLines);
    EXPECT_EQ(w.dwPixelNum, 2480u);
    EXPECT_EQ(w.dwExtParam0, 0x1234u);
    EXPECT_EQ(s.GetScanParameter().dwLineNum, c.lineNum);
  }
}

TEST(PrepareParameters, RunsAgainFromTheApplicationCopy) {
  // A second job start must not align the already aligned working copy again.
  TestScanner s({8});
  ASSERT_TRUE(s.LoadInquiry(InquiryBlock().Set8(114, 4)));
  ScanParameter p = Params(4, 24);
  p.dwLineNum = 1001;
  s.SetScanParameter(p);
  s.PrepareImageProcess(nullptr);
  s.PrepareImageProcess(nullptr);
  EXPECT_EQ(s.GetWorkingParameter().dwLineNum, 1004u);
  // This is the check that catches a second rounding of the working copy: 1004 is already a
  // multiple of 4, so the count of added lines would fall to 0.
  EXPECT_EQ(s.GetLinesAdded(), 3u);
  EXPECT_EQ(s.GetWorkingParameter().byBackgroundLines, 1);
}

}  // namespace
