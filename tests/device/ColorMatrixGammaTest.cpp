/*
 * Checks the 16-bit encoding of colour matrix coefficients, then the matrix and gamma blocks that
 * SendColorMatrix and SendGamma put on the scripted transport. A test sets parameters through
 * Mode, runs one step, and reads the result back from the transport log through SentMatrix or
 * SentGamma. The log, the capabilities and the gamma store live in the fixture, so loops over
 * cases clear the log before each step. Failure tests script a refused command or a failed
 * allocation and check the status left in the I/O object.
 */
#include "device/ColorMatrixGamma.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "DeviceStepFixture.h"
#include "device/CapabilitySet.h"

using namespace qx;
using namespace qxtest;

namespace {

// A word holds the sign in bit 12, the integer part modulo 4 in bits 10 and 11, and the
// thousandths in the low ten bits. Thousandths are cut, not rounded: 0.41869 gives 418 (0x1A2) and
// 0.9999 gives 999. For 5.25 the integer part 5 becomes 1, so the word is 0x0400 | 250.
TEST(EncodeMatrixCoefficientTest, Words) {
  struct Case {
    double x;
    uint16_t word;
  };
  const Case cases[] = {
      {0.299, 0x012B},           {0.587, 0x024B},           {0.114, 0x0072},
      {1.0, 0x0400},             {0.5, 0x01F4},             {-0.41869, 0x1000 | 0x1A2},
      {-0.16874, 0x1000 | 0xA8}, {-0.33126, 0x1000 | 0x14B}, {-0.08131, 0x1000 | 0x51},
      {0.0, 0x0000},             {2.75, 0x0800 | 750},      {5.25, 0x0400 | 250},  // integer part mod 4
      {0.9999, 999},
      // Not a number, or too large for an integer: no undefined conversion.
      {std::numeric_limits<double>::quiet_NaN(), 0}, {std::numeric_limits<double>::infinity(), 0},
  };
  for (const Case& c : cases) EXPECT_EQ(EncodeMatrixCoefficient(c.x), c.word) << c.x;
  const uint16_t huge = EncodeMatrixCoefficient(-1e300);
  EXPECT_EQ(huge, 0x1000);  // the sign alone: no integer part or thousandths survive
}

class MatrixGammaTest : public DeviceStepTest {
 protected:
  void Mode(uint32_t scanMode, uint8_t filter = 0) {
    ScanParameter p{};
    p.dwScanMode = scanMode;
    p.byColorFilter = filter;
    // Only the plain value 4 gets 24 bits; a mode with high bits set, such as 0x1000004, runs with
    // 8.
    p.byBitsPerPixel = scanMode == 4 ? 24 : 8;
    SetParameters(p);
  }
  // Expects exactly one matrix block in the log, so a test that sends more than once must clear
  // the log in between. Words are read high byte first.
  std::vector<uint16_t> SentMatrix() {
    auto sends = With(kSend, 0x83);
    EXPECT_EQ(sends.size(), 1u);
    std::vector<uint16_t> words;
    // EXPECT_EQ does not end the function, so this return keeps the code below from indexing an
    // empty list.
    if (sends.empty()) return words;
    EXPECT_EQ(sends[0].out.size(), kColorMatrixBlockLength);
    for (size_t i = 0; i + 1 < sends[0].out.size(); i += 2) words.push_back(GetBE16(&sends[0].out[i]));
    return words;
  }
  // (table, channel) of every gamma block sent; the table is recognised by its content.
  std::vector<std::pair<uint32_t, uint8_t>> SentGamma(bool inverted = false) {
    std::vector<std::pair<uint32_t, uint8_t>> out;
    // GammaHeadSize spans four tables: 2048 bytes make 512 a table.
    const uint32_t t = ctx->setup.GammaHeadSize / 4u;
    for (const Exchange& e : With(kSend, 0x81)) {
      EXPECT_EQ(e.out.size(), t + kGammaBlockHead);
      EXPECT_EQ(e.out[2], 1);
      // The length field counts the head too: 512 + 8 = 520, sent as 0x02 0x08.
      EXPECT_EQ(GetBE16(&e.out[3]), t + kGammaBlockHead);
      EXPECT_EQ(e.out[5], 0);
      EXPECT_EQ(e.out[7], 8);
      // 99 stays when the block matches no table, which makes the comparison in the test fail.
      uint32_t table = 99;
      for (uint32_t k = 0; k < kGammaStoreTables; ++k) {
        bool same = true;
        for (uint32_t b = 0; b < t && same; ++b) {
          uint8_t v = inverted ? static_cast<uint8_t>(~e.out[kGammaBlockHead + b]) : e.out[kGammaBlockHead + b];
          same = v == Table(k)[b];
        }
        // The search goes on after a match, so with equal tables the last one would win. Tests
        // that check table numbers call MarkTables first.
        if (same) table = k;
      }
      out.emplace_back(table, e.out[6]);
    }
    return out;
  }
  // Every table gets a content of its own.
  void MarkTables() {
    const uint32_t t = ctx->setup.GammaHeadSize / 4u;
    for (uint32_t k = 0; k < kGammaStoreTables; ++k) {
      // The k * 31 term shifts each table by a different amount, so tables already differ in their
      // first byte: 0, 31, 62 and so on.
      for (uint32_t b = 0; b < t; ++b) Table(k)[b] = static_cast<uint8_t>(b * 7 + k * 31);
    }
  }
};

TEST_F(MatrixGammaTest, YccMatrixWithDefaultWeights) {
  Mode(0x1000004);
  ASSERT_TRUE(SendColorMatrix(ctx));
  const std::vector<uint16_t> words = SentMatrix();
  ASSERT_EQ(words.size(), 9u);
  EXPECT_EQ(words[0], io.Id());  // the command layer's ControlID over the first word
  const std::vector<uint16_t> rest(words.begin() + 1, words.end());
  EXPECT_EQ(rest, (std::vector<uint16_t>{0x024B, 0x0072,            // 0.587, 0.114
                                         0x01F4, 0x11A2, 0x1051,    // 0.5, -0.41869, -0.08131
                                         0x10A8, 0x114B, 0x01F4})); // -0.16874, -0.33126, 0.5
}

TEST_F(MatrixGammaTest, MatrixByMode) {
  struct Case {
    uint32_t mode;
    uint8_t filter;
    bool identity;
  };
  // Colour and filtered gray expect the identity; modes 2 and 0 without a filter expect the three
  // weights repeated in each row.
  const Case cases[] = {{4, 0, true}, {2, 1, true}, {2, 0, false}, {0, 0, false}};
  for (const Case& c : cases) {
    io.log.clear();
    Mode(c.mode, c.filter);
    ASSERT_TRUE(SendColorMatrix(ctx));
    const std::vector<uint16_t> w = SentMatrix();
    ASSERT_EQ(w.size(), 9u);
    const std::vector<uint16_t> identity{0, 0, 0, 0x0400, 0, 0, 0, 0x0400};
    const std::vector<uint16_t> luma{0x024B, 0x0072, 0x012B, 0x024B, 0x0072, 0x012B, 0x024B, 0x0072};
    EXPECT_EQ(std::vector<uint16_t>(w.begin() + 1, w.end()), c.identity ? identity : luma) << c.mode;
  }
  // Changed weights are used.
  io.log.clear();
  ctx->setup.YccWeights[0] = 0.25;
  Mode(2);
  ASSERT_TRUE(SendColorMatrix(ctx));
  // Word 3 opens the second row and holds the first weight again, 0.25 as 250 (0xFA). Word 0
  // cannot show it because the ControlID replaces it.
  EXPECT_EQ(SentMatrix()[3], 0x00FA);
}

TEST_F(MatrixGammaTest, MatrixSendFailureKeepsTheDeviceCode) {
  Mode(4);
  io.ExpectCheck(Sense(5, 0x2600));
  EXPECT_FALSE(SendColorMatrix(ctx));
  EXPECT_EQ(io.GetLastStatus(), QX_PARAMETER_CHECK_ERROR);
}

TEST_F(MatrixGammaTest, GammaTableChoice) {
  using Sends = std::vector<std::pair<uint32_t, uint8_t>>;
  struct Case {
    uint32_t mode;
    uint8_t filter;
    std::initializer_list<uint32_t> caps;
    Sends sent;
  };
  // Pairs are (table, channel). In gray, filter n sends table n on channel n - 1, and filter 0
  // sends all three tables. Table 4 replaces the tables but leaves the channels as they were,
  // while the three-channel capability repeats the filter's table on channels 0 to 2.
  const Case cases[] = {
      {2, 2, {}, {{2, 1}}},
      {2, 1, {}, {{1, 0}}},
      {4, 0, {}, {{1, 0}, {2, 1}, {3, 2}}},
      {4, 2, {}, {{1, 0}, {2, 1}, {3, 2}}},          // a plain colour mode ignores the filter
      {0x3000004, 3, {}, {{1, 0}, {2, 1}, {3, 2}}},
      {2, 0, {}, {{1, 0}, {2, 1}, {3, 2}}},
      {2, 2, {kCapThreeGammaChannelsForGray}, {{2, 0}, {2, 1}, {2, 2}}},
      {2, 2, {kCapGammaFromTable4}, {{4, 1}}},
      {4, 0, {kCapGammaFromTable4}, {{4, 0}, {4, 1}, {4, 2}}},
      {0x1000004, 0, {kCapYccGammaTable4}, {{4, 0}, {4, 1}, {4, 2}}},
      {0x2000004, 0, {}, {{1, 0}, {2, 1}, {3, 2}}},
      {4, 0, {kCapYccGammaTable4}, {{1, 0}, {2, 1}, {3, 2}}},
  };
  MarkTables();
  for (const Case& c : cases) {
    io.log.clear();
    scanner.SetCapabilities(c.caps);
    Mode(c.mode, c.filter);
    ASSERT_TRUE(SendGamma(ctx));
    EXPECT_EQ(SentGamma(), c.sent) << std::hex << c.mode << " filter " << int(c.filter);
  }
}

TEST_F(MatrixGammaTest, InvertedTablesAndSixteenBitBlocks) {
  SetGamma(2048);
  // MarkTables takes the table size from GammaHeadSize, so it has to follow SetGamma.
  MarkTables();
  scanner.SetCapabilities({kCapInvertedGamma});
  Mode(4);
  ASSERT_TRUE(SendGamma(ctx));
  auto sends = With(kSend, 0x81);
  ASSERT_EQ(sends.size(), 3u);
  EXPECT_EQ(sends[0].out.size(), 520u);
  EXPECT_EQ(sends[0].out[3], 0x02);
  EXPECT_EQ(sends[0].out[4], 0x08);
  EXPECT_EQ(SentGamma(true), (std::vector<std::pair<uint32_t, uint8_t>>{{1, 0}, {2, 1}, {3, 2}}));
  // The store itself is not inverted.
  EXPECT_EQ(Table(1)[1], static_cast<uint8_t>(7 + 31));
}

TEST_F(MatrixGammaTest, GammaStopsAtTheFirstFailedSend) {
  Mode(4);
  // The first block is accepted and the second refused; a count of two sends shows that the third
  // was not tried.
  io.Expect(Good());
  io.ExpectCheck(Sense(5, 0x2600));
  EXPECT_FALSE(SendGamma(ctx));
  EXPECT_EQ(With(kSend, 0x81).size(), 2u);
  EXPECT_EQ(io.GetLastStatus(), QX_PARAMETER_CHECK_ERROR);
}

// A filter that names no table of head 1 would index past the store: refused, nothing sent.
TEST_F(MatrixGammaTest, GammaRefusesFiltersOutsideTheStore) {
  // Filter 4 is refused too, although the store has a table 4 and one of these capabilities sends
  // it.
  for (uint8_t filter : {4, 9, 255}) {
    for (auto caps : {std::initializer_list<uint32_t>{}, {kCapGammaFromTable4}, {kCapThreeGammaChannelsForGray}}) {
      io.log.clear();
      // Clears the code left by the previous round, so the check below sees only what this call
      // sets.
      io.SetLastStatus(0);
      scanner.SetCapabilities(caps);
      Mode(2, filter);
      EXPECT_FALSE(SendGamma(ctx)) << int(filter);
      EXPECT_EQ(io.GetLastStatus(), QX_PARAMETER_CHECK_ERROR);
      EXPECT_TRUE(io.log.empty());
    }
  }
}

TEST_F(MatrixGammaTest, GammaMemoryFailureCarriesACode) {
  Mode(4);
  // The very first allocation fails, and the empty log shows that this happens before any block is
  // sent.
  FailAllocationsAfter(0);
  EXPECT_FALSE(SendGamma(ctx));
  FailAllocationsClear();
  EXPECT_EQ(io.GetLastStatus(), QX_ALLOCATE_MEMORY_FAILED);
  EXPECT_TRUE(io.log.empty());
}

}  // namespace
