// Quantisation scaling, canonical Huffman codes with their lookup and classes, constant tables.
#include <gtest/gtest.h>
#include <cstddef>
#include <cstdio>
#include <jpeglib.h>

#include <cmath>
#include <cstring>
#include <string>

#include "imagelib/JPGInfoSettings.h"
#include "imagelib/JPGJpegLib.h"

namespace qx {
namespace {

// Builds Huffman, quantisation and constant tables with the library and compares them with values
// computed or written out here. The Huffman tests start from the number of codes per length and
// the symbols in order, which TableFrom packs into a zeroed table; jpgBuildHuffTb must then fill
// in codes, lengths, lookup and class starts before CodeOf or a comparison reads them. The symbol
// array must hold at least as many bytes as the counts add up to. No state passes from test to
// test.
JPGHuffTable TableFrom(const uint8_t bits[16], const uint8_t* vals) {
  JPGHuffTable t{};
  // bits[n] counts the codes of length n + 1, and their sum becomes codeCount: {1, 0, 1} gives 2.
  for (int n = 0; n < 16; ++n) t.codeCount += (t.bits[n] = bits[n]);
  std::memcpy(t.huffval, vals, static_cast<size_t>(t.codeCount));
  return t;
}

// The code of `symbol` as a bit string.
std::string CodeOf(const JPGHuffTable& t, int symbol) {
  // The index k is shared by huffval, code and codeLength. Before jpgBuildHuffTb has run the
  // lengths are still 0 and the result would be an empty string.
  for (int k = 0; k < t.codeCount; ++k) {
    if (t.huffval[k] != symbol) continue;
    std::string text;
    // Going by codeLength keeps leading zeros: code 2 of length 3 gives "010", not "10".
    for (int b = t.codeLength[k] - 1; b >= 0; --b) text += ((t.code[k] >> b) & 1) ? '1' : '0';
    return text;
  }
  // No expected string contains a question mark, so a symbol missing from the table fails the
  // comparison.
  return "?";
}

// The standard tables of T.81 Annex K, taken from libjpeg's defaults.
struct Standard {
  JPGHuffTable dcLuma, dcChroma, acLuma, acChroma;
};
Standard StandardTables() {
  jpeg_compress_struct cinfo{};
  jpeg_error_mgr jerr{};
  // The error manager has to be in place before jpeg_create_compress, which already reports its
  // errors through it.
  cinfo.err = jpeg_std_error(&jerr);
  jpeg_create_compress(&cinfo);
  // jpeg_set_defaults picks the JPEG colour space from the input colour space, so this must be set
  // first.
  cinfo.in_color_space = JCS_RGB;
  cinfo.input_components = 3;
  jpeg_set_defaults(&cinfo);
  // libjpeg leaves bits[0] unused and counts length 1 at index 1; the + 1 lines that up with index
  // 0 of TableFrom.
  auto take = [](JHUFF_TBL* h) { return TableFrom(h->bits + 1, h->huffval); };
  Standard s{take(cinfo.dc_huff_tbl_ptrs[0]), take(cinfo.dc_huff_tbl_ptrs[1]), take(cinfo.ac_huff_tbl_ptrs[0]),
             take(cinfo.ac_huff_tbl_ptrs[1])};
  // This frees libjpeg's tables; s stays valid because TableFrom copied counts and symbols.
  jpeg_destroy_compress(&cinfo);
  return s;
}

TEST(CodecTables, AnnexKTablesGiveTheirPublishedCodes) {
  Standard s = StandardTables();
  for (JPGHuffTable* t : {&s.dcLuma, &s.dcChroma, &s.acLuma, &s.acChroma}) ASSERT_EQ(jpgBuildHuffTb(t), 1);
  struct Case {
    const JPGHuffTable* table;
    int symbol;
    const char* code;
  };
  // Codes of one length count upwards, and a zero is appended at each longer length. In dcLuma the
  // only 2-bit code is 00, so the five 3-bit codes run from 010 to 110 and the 4-bit one is 1110.
  const Case cases[] = {
      {&s.dcLuma, 0, "00"},        {&s.dcLuma, 1, "010"},        {&s.dcLuma, 5, "110"},
      {&s.dcLuma, 6, "1110"},      {&s.dcLuma, 11, "111111110"}, {&s.dcChroma, 0, "00"},
      {&s.dcChroma, 2, "10"},      {&s.dcChroma, 3, "110"},      {&s.dcChroma, 11, "11111111110"},
      {&s.acLuma, 0x00, "1010"},   {&s.acLuma, 0x01, "00"},      {&s.acLuma, 0x03, "100"},
      {&s.acLuma, 0x11, "1100"},   {&s.acLuma, 0x21, "11100"},   {&s.acLuma, 0xF0, "11111111001"},
      {&s.acLuma, 0xFA, "1111111111111110"},
      {&s.acChroma, 0x00, "00"},   {&s.acChroma, 0x02, "100"},   {&s.acChroma, 0x11, "1011"},
      {&s.acChroma, 0x04, "11000"}, {&s.acChroma, 0xF0, "1111111010"},
      {&s.acChroma, 0xFA, "1111111111111110"},
  };
  for (const Case& c : cases) EXPECT_EQ(CodeOf(*c.table, c.symbol), c.code) << "symbol " << c.symbol;
}

TEST(CodecTables, LookupResolvesEveryShortCodeAndClassesStartTheirRuns) {
  Standard s = StandardTables();
  for (JPGHuffTable* t : {&s.dcLuma, &s.dcChroma, &s.acLuma, &s.acChroma}) {
    ASSERT_EQ(jpgBuildHuffTb(t), 1);
    // Every 8-bit prefix maps to the short code it begins with, or 255 when the code is longer.
    for (int bits = 0; bits < 256; ++bits) {
      int expected = 255;
      // The lookup holds the index k, not the symbol. At most one code can match, since no code
      // begins another. For 0x5F in dcLuma, 0x5F >> 5 is 010, the code at index 1.
      for (int k = 0; k < t->shortCount; ++k)
        if ((bits >> (8 - t->codeLength[k])) == t->code[k]) expected = k;
      EXPECT_EQ(t->lookup[bits], expected) << bits;
    }
    // Codes are ordered by length, so those of up to 8 bits fill exactly the indices below
    // shortCount.
    for (int k = 0; k < t->codeCount; ++k) EXPECT_EQ(t->codeLength[k] <= 8, k < t->shortCount);
    // Each code lies in the run of the class of its leading one bits.
    for (int k = 0; k < t->codeCount; ++k) {
      int ones = 0;
      while (ones < t->codeLength[k] && ((t->code[k] >> (t->codeLength[k] - 1 - ones)) & 1)) ++ones;
      // The index must lie from firstIndex[ones] up to, but not including, firstIndex[ones + 1].
      // In dcLuma 1110 has index 6 and three leading ones, so class 3 starts at or before 6 and
      // class 4 after it.
      EXPECT_LE(t->firstIndex[ones], k);
      if (ones < 16) {
        EXPECT_GT(t->firstIndex[ones + 1], k) << "class " << ones;
      }
    }
  }
  // The luminance DC table: 00 covers 0x00..0x3F, and 11 codes are at most 8 bits.
  for (int b = 0; b < 0x40; ++b) EXPECT_EQ(s.dcLuma.lookup[b], 0);
  EXPECT_EQ(s.dcLuma.shortCount, 11);
  // 0x40 is 01000000 and begins with 010, the second code.
  EXPECT_EQ(s.dcLuma.lookup[0x40], 1);
}

TEST(CodecTables, SmallHandMadeTables) {
  // One 1-bit code, no 2-bit code, one 3-bit code: the 3-bit code is 100.
  const uint8_t skip[16] = {1, 0, 1};
  const uint8_t skipVals[] = {7, 9};
  JPGHuffTable t = TableFrom(skip, skipVals);
  ASSERT_EQ(jpgBuildHuffTb(&t), 1);
  EXPECT_EQ(CodeOf(t, 9), "100");
  EXPECT_EQ(t.lookup[0x00], 0);
  EXPECT_EQ(t.lookup[0x9F], 1);
  // 0x9F is the last byte that begins with 100. 0xA0 begins with 101, which starts no code here,
  // so 255 also marks prefixes without a code.
  EXPECT_EQ(t.lookup[0xA0], 255);

  // One 16-bit code: nothing short, a lookup of 255 throughout.
  uint8_t longBits[16] = {};
  longBits[15] = 1;
  const uint8_t longVals[] = {3};
  JPGHuffTable l = TableFrom(longBits, longVals);
  ASSERT_EQ(jpgBuildHuffTb(&l), 1);
  EXPECT_EQ(l.shortCount, 0);
  for (int b = 0; b < 256; ++b) ASSERT_EQ(l.lookup[b], 255);
}

TEST(CodecTables, TablesThatAreNoPrefixCodeOrTooLargeAreRefused) {
  struct Case {
    const char* what;
    uint8_t bits[16];
  };
  // The first three ask for more codes than a length has left: after one 1-bit code only two 2-bit
  // codes remain, not three. The last two would fit by length, but their counts add up to 255 + 1
  // = 256.
  const Case cases[] = {
      {"three 1-bit codes", {3}},
      {"five 2-bit codes", {0, 5}},
      {"2 + 3 codes overflow 2 bits", {1, 3}},
      {"256 codes of 8 bits", {0, 0, 0, 0, 0, 0, 0, 255, 1}},  // 256 > 255 as well
      {"256 codes of 15 and 16 bits", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 255}},
  };
  uint8_t vals[256] = {};
  for (const Case& c : cases) {
    JPGHuffTable t = TableFrom(c.bits, vals);
    EXPECT_FALSE(jpgHuffTableIsValid(&t)) << c.what;
    EXPECT_EQ(jpgBuildHuffTb(&t), JPGMsg_DamagedHeader) << c.what;
  }
  // A code count that disagrees with BITS is refused too.
  const uint8_t bits[16] = {1};
  JPGHuffTable t = TableFrom(bits, vals);
  t.codeCount = 2;
  EXPECT_EQ(jpgBuildHuffTb(&t), JPGMsg_DamagedHeader);
  EXPECT_EQ(jpgBuildHuffTb(nullptr), JPGMsg_BadValue);
}

TEST(CodecTables, QuantisationScaling) {
  JPGQuantTable q{};
  q.raw[0] = 1;
  q.raw[63] = 255;
  ASSERT_EQ(jpgBuildQuantTb(1, &q, 11), 1);
  EXPECT_EQ(q.scaled[0], 8);
  EXPECT_EQ(q.scaled[63], 155);
  ASSERT_EQ(jpgBuildQuantTb(0, &q, 12), 1);
  // Position 0 gives (1 * 16384 + 2048) >> 12 = 4 and position 63 gives (255 * 1247 + 2048) >> 12
  // = 78.
  EXPECT_EQ(q.scaled[0], 4);
  EXPECT_EQ(q.scaled[63], 78);
  for (int k = 0; k < 64; ++k) q.raw[k] = 255;
  ASSERT_EQ(jpgBuildQuantTb(0, &q, 12), 1);
  for (int k = 0; k < 64; ++k) EXPECT_EQ(q.scaled[k], (255 * kJpgAanScale[k] + 2048) >> 12);
  EXPECT_EQ(jpgBuildQuantTb(0, nullptr, 12), JPGMsg_BadValue);
}

TEST(CodecTables, ConstantTables) {
  // AAN factors from their definition.
  const double pi = std::acos(-1.0);
  // The factors have 14 fraction bits: entry 0 is 16384, and entry 63 is 16384 * 0.2759 * 0.2759,
  // rounded to 1247.
  auto s = [pi](int k) { return k == 0 ? 1.0 : std::sqrt(2.0) * std::cos(k * pi / 16); };
  for (int v = 0; v < 8; ++v)
    for (int u = 0; u < 8; ++u) EXPECT_EQ(kJpgAanScale[8 * v + u], std::lround(16384 * s(v) * s(u))) << v << u;
  // Zig-zag: a permutation whose neighbours in the sequence are neighbours in the block.
  bool seen[64] = {};
  for (int k = 0; k < 64; ++k) {
    // An assertion that ends the test, because the value is used as an index into seen next.
    ASSERT_LT(kJpgZigZag[k], 64);
    EXPECT_FALSE(seen[kJpgZigZag[k]]);
    seen[kJpgZigZag[k]] = true;
    if (k > 0) {
      const int a = kJpgZigZag[k - 1], b = kJpgZigZag[k];
      EXPECT_LE(std::abs(a / 8 - b / 8), 1);
      EXPECT_LE(std::abs(a % 8 - b % 8), 1);
    }
  }
  EXPECT_EQ(kJpgZigZag[3], 16);
  EXPECT_EQ(kJpgZigZag[9], 24);
  EXPECT_EQ(kJpgZigZag[61], 55);
  // The range limit.
  EXPECT_EQ(jpgRangeLimit(-1000), 0);
  EXPECT_EQ(jpgRangeLimit(-128), 0);
  EXPECT_EQ(jpgRangeLimit(0), 128);
  EXPECT_EQ(jpgRangeLimit(127), 255);
  EXPECT_EQ(jpgRangeLimit(5000), 255);
  // Leading ones.
  uint8_t z[256];
  ASSERT_EQ(jpgBuildZeroPositionTable(z), 1);
  // The first byte with n leading ones is 256 - (256 >> n): 192 for two, 254 for seven.
  const int starts[] = {0, 128, 192, 224, 240, 248, 252, 254};
  for (int ones = 0; ones < 8; ++ones) {
    // Seven ones leave only 0xFE, since 0xFF has the special value 255.
    const int end = ones == 7 ? 255 : starts[ones + 1];
    for (int b = starts[ones]; b < end; ++b) ASSERT_EQ(z[b], ones) << b;
  }
  EXPECT_EQ(z[0xFE], 7);
  EXPECT_EQ(z[0xFF], 255);
}

}  // namespace
}  // namespace qx
