// The own baseline encoder: its tables, stream layout and coding, strips against one call, and
// its streams read back by libjpeg-turbo and djpeg.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "CodecHelpers.h"
#include "EncoderReference.h"
#include "imagelib/JPGEncoder.h"
#include "imagelib/JPGJpegLib.h"

namespace qx {
namespace {

using qxtest::Bytes;
using qxtest::Image;

// Checks the encoder from its tables up to whole streams: coefficients and bits are compared with
// the plain model in EncoderReference, and finished streams are read back by libjpeg, djpeg and
// the own decoder. An encode opens an image id, passes strips from top to bottom and then reads
// the stream out. Ids and their contexts are process-wide, so this fixture resets them before and
// after each test; otherwise an id left by a failed test would upset the counts of free ids.
// Expected and EncoderContext open an id just to use its tables and must release it again.
class Encoder : public ::testing::Test {
 protected:
  void SetUp() override {
    int32_t all = -1;
    ZYJPGResetJpeg(&all);
  }
  void TearDown() override {
    int32_t all = -1;
    ZYJPGResetJpeg(&all);
  }
};

// An id is free when it has no context. A result of kJpgMaxImageId therefore means that no test
// step has left an id open.
int FreeIds() {
  int free = 0;
  for (int i = 1; i <= kJpgMaxImageId; ++i) free += jpgContextForId(i) == nullptr;
  return free;
}

// JPEG marker segments store lengths and dimensions with the high byte first.
uint32_t BE16(const Bytes& s, size_t at) { return (static_cast<uint32_t>(s[at]) << 8) | s[at + 1]; }

TEST(EncoderTables, QualityCurve) {
  struct Case {
    int quality;
    uint8_t lumaFirstRow[8];
  };
  const Case cases[] = {
      {72, {6, 5, 4, 7, 10, 15, 20, 25}},
      {20, {32, 22, 21, 35, 50, 79, 101, 128}},
  };
  for (const Case& c : cases) {
    JPGQuantTable luma{}, chroma{};
    // The first slot receives the luminance table and the second the chrominance table; null slots
    // are left out.
    JPGQuantTable* tables[4] = {&luma, &chroma, nullptr, nullptr};
    ASSERT_EQ(jpgInitBaselineDCTQuantTb(tables, c.quality), 1);
    EXPECT_EQ(std::memcmp(luma.raw, c.lumaFirstRow, 8), 0) << c.quality;
  }
  // The curve steps down between 49 and 50: quality 49 is finer.
  auto first = [](int quality) {
    JPGQuantTable luma{};
    JPGQuantTable* tables[4] = {&luma, nullptr, nullptr, nullptr};
    jpgInitBaselineDCTQuantTb(tables, quality);
    return luma.raw[0];
  };
  EXPECT_EQ(first(49), 5);
  EXPECT_EQ(first(50), 14);
  // Both ends of the quality range are included. No quantiser may become 0, as the coefficients
  // are later divided by it.
  for (int q = 0; q <= 100; ++q) {
    JPGQuantTable luma{}, chroma{};
    JPGQuantTable* tables[4] = {&luma, &chroma, nullptr, nullptr};
    ASSERT_EQ(jpgInitBaselineDCTQuantTb(tables, q), 1);
    for (int k = 0; k < 64; ++k) ASSERT_TRUE(luma.raw[k] >= 1 && chroma.raw[k] >= 1);
  }
  EXPECT_EQ(jpgInitBaselineDCTQuantTb(nullptr, 50), JPGMsg_BadValue);
}

TEST(EncoderTables, ColourConversionAndPadding) {
  const JPGColourTables* t = jpgBuildRGBToYCbCrTb();
  ASSERT_EQ(t, jpgBuildRGBToYCbCrTb());  // built once
  struct Case {
    uint8_t r, g, b;
    int y, cb, cr;
  };
  // For pure red, Y is 0.299 * 255 = 76 and Cb is 128 - 0.1687 * 255 = 85. Cr works out at 255.5
  // and has to stay at 255 to fit a byte. White and black both have neutral chroma, 128.
  const Case cases[] = {{255, 0, 0, 76, 85, 255}, {255, 255, 255, 255, 128, 128}, {0, 0, 0, 0, 128, 128}};
  for (const Case& c : cases) {
    uint8_t mcu[8 * 8 * 3];
    // All 64 pixels are alike, so any coefficient position may be looked at below.
    for (int i = 0; i < 64; ++i) mcu[3 * i] = c.r, mcu[3 * i + 1] = c.g, mcu[3 * i + 2] = c.b;
    EcsBlockArea area[4] = {};
    const uint8_t rep[4] = {1, 1, 1, 1};
    RefConvertRGBToYCbCr(mcu, area, 24, 8, 8, t, 12, rep, rep);
    // Blocks hold level-shifted samples; adding 128 gives the usual 0 to 255 value back.
    EXPECT_EQ(area[0].coef[0] + 128, c.y);
    EXPECT_EQ(area[1].coef[63] + 128, c.cb);
    EXPECT_EQ(area[2].coef[17] + 128, c.cr);
  }
  // Width 17 with 2 x 2 sampling: padded to 32, columns 17..31 repeat pixel 16; the last line
  // repeats down to the MCU height.
  uint8_t src[3 * 17 * 3];
  // The 153 bytes are all different, so a sample copied from the wrong pixel, line or component
  // shows up.
  for (int i = 0; i < 3 * 17 * 3; ++i) src[i] = static_cast<uint8_t>(i);
  uint8_t dst[16 * 32 * 3] = {};
  jpgPadEdges(src, dst, 8, 3, 17, 3, 17 * 3, 32, 16, 32 * 3);
  for (int y = 0; y < 16; ++y) {
    const int from = y < 3 ? y : 2;
    for (int x = 0; x < 32; ++x)
      for (int c = 0; c < 3; ++c)
        ASSERT_EQ(dst[y * 96 + x * 3 + c], src[from * 51 + (x < 17 ? x : 16) * 3 + c]) << x << "," << y;
  }
}

// Reads codes back from a chunk's bits.
struct Bits {
  const uint8_t* data;
  size_t pos = 0;
  // Takes the most significant bit first, the order in which the writer puts them. Since pos
  // counts bits from the start of the data, it can be compared with the chunk's position at the
  // end.
  uint32_t Take(int n) {
    uint32_t v = 0;
    for (int i = 0; i < n; ++i, ++pos) v = (v << 1) | ((data[pos / 8] >> (7 - pos % 8)) & 1);
    return v;
  }
};

TEST(EncoderTables, AcCoding) {
  JPGHuffTable ac{};
  JPGHuffTable* dcs[4] = {};
  JPGHuffTable* acs[4] = {&ac};
  // This fills in counts and symbols only for the slots that are set, here one AC table. The codes
  // and symbolIndex are there only after jpgBuildHuffTb.
  ASSERT_EQ(jpgInitBaselineDCTHuffmanTb(dcs, acs), 1);
  ASSERT_EQ(jpgBuildHuffTb(&ac), 1);
  auto code = [&](int symbol) {
    const int i = ac.symbolIndex[symbol];
    return std::pair<uint32_t, int>(ac.code[i], ac.codeLength[i]);
  };
  struct Case {
    const char* name;
    std::vector<std::pair<int, int>> values;  // zig-zag position, value
    std::vector<std::pair<int, int>> symbols;  // expected symbol, then its value bits (-1: none)
  };
  // With only position 63 set, 62 zeros come first: three runs of 16 and 14 more, so the symbol is
  // 0xE1 with value bit 1. With position 21 set, 20 zeros are 16 + 4; -3 has category 2, which
  // makes 0x42 with value bits 00.
  const Case cases[] = {
      {"all zero: end of block alone", {}, {{0x00, -1}}},
      {"last coefficient set: no end of block", {{63, 1}}, {{0xF0, -1}, {0xF0, -1}, {0xF0, -1}, {0xE1, 1}}},
      {"20 zeros: one ZRL and a run of 4", {{21, -3}}, {{0xF0, -1}, {0x42, 0}, {0x00, -1}}},
      {"first position", {{1, 2}}, {{0x02, 2}, {0x00, -1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int32_t coef[64] = {};
    for (auto [pos, v] : c.values) coef[kJpgZigZag[pos]] = v;
    uint8_t data[64] = {};
    EcsChunk chunk{};
    chunk.data = data;
    chunk.capacity = 48;
    RefEncodeAC(&chunk, coef, &ac);
    Bits bits{data};
    for (auto [symbol, value] : c.symbols) {
      const auto [want, length] = code(symbol);
      EXPECT_EQ(bits.Take(length), want) << "symbol " << symbol;
      if (value >= 0) {
        // The low four bits of the symbol give the number of value bits that follow it.
        EXPECT_EQ(bits.Take(symbol & 15), static_cast<uint32_t>(value));
      }
    }
    // Equal positions prove that nothing was written after the last expected symbol.
    EXPECT_EQ(chunk.bytePos * 8 + chunk.bitPos, bits.pos);
  }
  // The last byte is completed with 1 bits.
  uint8_t data[8] = {0xA0};
  EcsChunk chunk{};
  chunk.data = data;
  chunk.bitPos = 3;
  jpgFinishChunk(&chunk);
  EXPECT_EQ(chunk.capacity, 1u);
  // 0xA0 holds the three bits 101; five 1 bits after them give 10111111. The finished chunk's
  // capacity is then its length in bytes.
  EXPECT_EQ(data[0], 0xBF);
}

TEST_F(Encoder, StreamLayout) {
  struct Case {
    const char* name;
    int components, sampling, width, height;
    std::vector<std::pair<size_t, uint32_t>> markers;  // offset, marker code
    size_t dataStart;
  };
  // Each offset is the previous one plus the segment's size. The start marker takes 2 bytes, the
  // JFIF segment 18, the comment 61 and a quantisation table 69, hence 2, 20, 81 and 150. The
  // frame header takes 13 bytes for gray and 19 for colour, a DC Huffman table 33, an AC table
  // 183, and the scan header 10 or 14. Colour has a second quantisation table, and both its DC
  // tables come before the AC tables: 238, 271, 304, 487.
  const Case cases[] = {
      {"gray 1x1", 1, 0, 1, 1, {{0, 0xD8}, {2, 0xE0}, {20, 0xFE}, {81, 0xDB}, {150, 0xC0}, {163, 0xC4}, {196, 0xC4},
                                {379, 0xDA}}, 389},
      {"colour 4:2:0", 3, 48, 33, 17, {{0, 0xD8}, {2, 0xE0}, {20, 0xFE}, {81, 0xDB}, {150, 0xDB}, {219, 0xC0},
                                       {238, 0xC4}, {271, 0xC4}, {304, 0xC4}, {487, 0xC4}, {670, 0xDA}}, 684},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes s = qxtest::OwnEncode(qxtest::MakePage(c.width, c.height, c.components), c.sampling, 72);
    ASSERT_GT(s.size(), c.dataStart + 2);
    for (auto [at, code] : c.markers) {
      EXPECT_EQ(s[at], 0xFF) << at;
      EXPECT_EQ(s[at + 1], code) << at;
    }
    const Bytes app0(s.begin() + 2, s.begin() + 20);
    // After the identifier come version 1.0, the unit dots per inch and twice the density, 1 * 256
    // + 44 = 300.
    EXPECT_EQ(app0, (Bytes{0xFF, 0xE0, 0, 16, 'J', 'F', 'I', 'F', 0, 1, 0, 1, 1, 44, 1, 44, 0, 0}));
    // The length counts its own two bytes and the 57 characters of the comment.
    EXPECT_EQ(BE16(s, 22), 59u);
    EXPECT_EQ(std::string(s.begin() + 24, s.begin() + 81), kJpgEncoderComment);
    // Colour streams have one more table of 69 bytes ahead of the frame header: 150 + 69 = 219.
    const size_t sof = c.components == 1 ? 150 : 219;
    EXPECT_EQ(BE16(s, sof + 5), static_cast<uint32_t>(c.height));
    EXPECT_EQ(BE16(s, sof + 7), static_cast<uint32_t>(c.width));
    if (c.components == 3) {
      // From offset 10 of the frame header each component takes three bytes: id, sampling factors,
      // quantisation table. So 11 and 12 belong to luminance, 14 and 15 to the first chroma
      // component.
      EXPECT_EQ(s[sof + 11], 0x22);  // luminance 2 x 2
      EXPECT_EQ(s[sof + 14], 0x11);
      EXPECT_EQ(s[sof + 12], 0);
      EXPECT_EQ(s[sof + 15], 1);
    }
    EXPECT_EQ(s[s.size() - 2], 0xFF);
    EXPECT_EQ(s[s.size() - 1], 0xD9);
    // Every FF in the data is stuffed.
    for (size_t i = c.dataStart; i + 2 < s.size(); ++i) {
      if (s[i] == 0xFF) {
        // The increment also steps over the stuffed zero. The loop bound leaves out the end
        // marker, the one place here where FF is followed by something else.
        ASSERT_EQ(s[++i], 0x00) << i;
      }
    }
  }
  // A 1 x 1 gray image: one block of the pixel repeated, read back by libjpeg as that pixel.
  Image one{1, 1, 1, {200}};
  const Image back = qxtest::LibjpegDecode(qxtest::OwnEncode(one, 0, 90));
  EXPECT_LE(std::abs(back.pixels[0] - 200), 1);
}

// What the encoder means to write, from the same public steps: padding, sampling, DCT and
// quantisation of each block.
qxtest::Coefficients Expected(const Image& image, int sampling, int quality) {
  int32_t id = 0;
  EXPECT_EQ(ZYJPGJpegEncoder(&id, 0, sampling, quality, image.components * 8, image.width, image.height, 300, 300),
            1);
  // The struct is copied, but its quant pointers still lead to the tables of the open id. That is
  // why the id is reset only at the end, after the last block.
  const JPGCodecContext c = *jpgContextForId(id);
  const int mw = c.mcuWidth, mh = c.mcuHeight;
  // Rounds up to whole MCUs: at width 17 and 16-pixel MCUs there are 2 per row, 32 pixels after
  // padding.
  const int perRow = (image.width + mw - 1) / mw, rows = (image.height + mh - 1) / mh;
  const int paddedW = perRow * mw, paddedH = rows * mh, comps = image.components;
  Bytes padded(static_cast<size_t>(paddedW) * paddedH * comps);
  jpgPadEdges(image.pixels.data(), padded.data(), 8, comps, image.width, image.height, image.width * comps, paddedW,
              paddedH, paddedW * comps);
  qxtest::Coefficients out;
  out.components = comps;
  for (int i = 0; i < comps; ++i) {
    // The block grid includes the MCU padding, so it can be larger than the one libjpeg returns.
    out.blocksWide.push_back(perRow * c.hSampling[i]);
    out.blocksHigh.push_back(rows * c.vSampling[i]);
    out.blocks.emplace_back(static_cast<size_t>(out.blocksWide[i]) * out.blocksHigh[i] * 64);
    std::vector<uint16_t> q(64);
    // The stream carries the raw quantisers; the scaled ones, which also contain the DCT factors,
    // are used only for the division below.
    for (int k = 0; k < 64; ++k) q[k] = c.quant[c.quantSelector[i]]->raw[k];
    out.quant.push_back(q);
  }
  for (int my = 0; my < rows; ++my) {
    for (int mx = 0; mx < perRow; ++mx) {
      EcsBlockArea area[4] = {};
      const uint8_t* pixel = padded.data() + (static_cast<size_t>(my) * mh * paddedW + mx * mw) * comps;
      if (comps == 3)
        RefConvertRGBToYCbCr(pixel, area, paddedW * 3, mw, mh, jpgBuildRGBToYCbCrTb(), 12, c.hReplication,
                             c.vReplication);
      else
        RefLoadBlocks(pixel, area, paddedW, mw, mh);
      for (int i = 0; i < comps; ++i) {
        for (int b = 0; b < area[i].blockCount; ++b) {
          int32_t* block = area[i].coef + 64 * b;
          RefFDCTQuant(block, c.quant[c.quantSelector[i]]->scaled);
          // Turns the block number inside an MCU into a place in the component's grid. For 2 x 2
          // luminance, block 3 of MCU 1 in the first row goes to column 1 * 2 + 1 = 3 and row 0 +
          // 1 = 1.
          const int bx = mx * c.hSampling[i] + b % c.hSampling[i], by = my * c.vSampling[i] + b / c.hSampling[i];
          int16_t* dst = out.blocks[i].data() + 64 * (static_cast<size_t>(by) * out.blocksWide[i] + bx);
          for (int k = 0; k < 64; ++k) dst[k] = static_cast<int16_t>(block[k]);
        }
      }
    }
  }
  ZYJPGResetJpeg(&id);
  return out;
}

TEST_F(Encoder, LibjpegReadsBackExactlyTheCoefficientsAndDjpegHasNoWarnings) {
  struct Case {
    const char* name;
    int components, sampling, width, height, quality;
    bool noise;
  };
  // Most sizes are no multiple of the MCU, so right and bottom edges are padded. The noise cases
  // at quality 0, 95 and 100 bring in the coarsest and the finest quantisers and long codes.
  const Case cases[] = {
      {"gray", 1, 0, 100, 100, 72, false},       {"gray noise q100", 1, 0, 37, 21, 100, true},
      {"444", 3, 0, 61, 45, 72, false},           {"422 (2x1)", 3, 32, 50, 33, 50, false},
      {"440 (1x2)", 3, 16, 41, 50, 30, false},    {"420", 3, 48, 17, 17, 72, false},
      {"420 noise q95", 3, 48, 70, 30, 95, true}, {"444 noise q0", 3, 0, 24, 24, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Image image = c.noise ? qxtest::MakeNoise(c.width, c.height, c.components)
                                : qxtest::MakePage(c.width, c.height, c.components);
    const Bytes stream = qxtest::OwnEncode(image, c.sampling, c.quality);
    ASSERT_FALSE(stream.empty());
    const qxtest::Coefficients got = qxtest::LibjpegCoefficients(stream);
    const qxtest::Coefficients want = Expected(image, c.sampling, c.quality);
    ASSERT_EQ(got.components, want.components);
    for (int i = 0; i < got.components; ++i) {
      // libjpeg keeps the blocks that cover the component's own size, not the MCU padding.
      ASSERT_LE(got.blocksWide[i], want.blocksWide[i]);
      ASSERT_LE(got.blocksHigh[i], want.blocksHigh[i]);
      EXPECT_EQ(got.quant[i], want.quant[i]);
      for (int by = 0; by < got.blocksHigh[i]; ++by) {
        for (int bx = 0; bx < got.blocksWide[i]; ++bx) {
          // The two grids may differ in width, so each side is indexed with its own blocksWide and
          // the blocks are compared one at a time.
          const int16_t* g = got.blocks[i].data() + 64 * (static_cast<size_t>(by) * got.blocksWide[i] + bx);
          const int16_t* w = want.blocks[i].data() + 64 * (static_cast<size_t>(by) * want.blocksWide[i] + bx);
          ASSERT_EQ(std::memcmp(g, w, 64 * sizeof(int16_t)), 0) << "component " << i << " block " << bx << "," << by;
        }
      }
    }
    bool ok = false;
    // djpeg can succeed and still complain about damaged data, so its messages must be empty as
    // well as its status good.
    EXPECT_EQ(qxtest::RunDjpeg(stream, &ok), "");
    EXPECT_TRUE(ok);
    // And the own decoder reads it too.
    EXPECT_LE(qxtest::Compare(qxtest::OwnDecode(stream), qxtest::LibjpegDecode(stream)).max, 5);
  }
}

TEST_F(Encoder, StripsEqualWholeImageByteForByte) {
  struct Case {
    const char* name;
    int components, sampling, width, height;
  };
  const Case cases[] = {{"gray 100x100", 1, 0, 100, 100}, {"420 width 17", 3, 48, 17, 70},
                        {"422", 3, 32, 90, 33},          {"440", 3, 16, 64, 48}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Image image = qxtest::MakePage(c.width, c.height, c.components);
    const Bytes whole = qxtest::OwnEncode(image, c.sampling, 72);
    ASSERT_FALSE(whole.empty());
    // Strips of 16 and 32 lines end on MCU rows for every sampling used here. The last strip may
    // be shorter: 100 lines leave 4 after six strips of 16. DC predictors and a partly filled byte
    // have to carry over from strip to strip, or the bytes would differ.
    EXPECT_EQ(qxtest::OwnEncode(image, c.sampling, 72, 16), whole);
    EXPECT_EQ(qxtest::OwnEncode(image, c.sampling, 72, 32), whole);
  }
  EXPECT_EQ(FreeIds(), kJpgMaxImageId);
}

TEST_F(Encoder, SetUpChecks) {
  struct Case {
    const char* name;
    int32_t sampling, quality, bits, width, height, result;
  };
  // Values outside a parameter's range give JPGMsg_BadValue. A pixel depth of 16 and sizes above
  // 65535, which the 16-bit fields of a frame header can't hold, give JPGMsg_Unsupported.
  const Case cases[] = {
      {"sampling 8", 8, 72, 24, 16, 16, JPGMsg_BadValue},     {"quality 101", 0, 101, 24, 16, 16, JPGMsg_BadValue},
      {"quality -1", 0, -1, 24, 16, 16, JPGMsg_BadValue},     {"16 bits", 0, 72, 16, 16, 16, JPGMsg_Unsupported},
      {"width 65536", 0, 72, 8, 65536, 16, JPGMsg_Unsupported}, {"height 65536", 0, 72, 8, 16, 65536, JPGMsg_Unsupported},
      {"width 0", 0, 72, 8, 0, 16, JPGMsg_BadValue},          {"height -1", 0, 72, 8, 16, -1, JPGMsg_BadValue},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int32_t id = 0;
    EXPECT_EQ(ZYJPGJpegEncoder(&id, 0, c.sampling, c.quality, c.bits, c.width, c.height, 300, 300), c.result);
    // A refused set-up hands out no id, so the caller has nothing to release.
    EXPECT_EQ(id, 0);
  }
  int32_t id = 0;
  // With 1 as the second argument a height of 0 is accepted, and the context then works with
  // 65535, the most a frame header can state. Sampling 48 means 2 x 2, hence MCUs 16 pixels wide.
  ASSERT_EQ(ZYJPGJpegEncoder(&id, 1, 48, 72, 24, 16, 0, 300, 300), 1);
  EXPECT_EQ(jpgContextForId(id)->height, 65535);
  EXPECT_EQ(jpgContextForId(id)->mcuWidth, 16);
  ZYJPGResetJpeg(&id);
  EXPECT_EQ(FreeIds(), kJpgMaxImageId);
}

TEST_F(Encoder, StripChecksReleaseTheId) {
  const Image image = qxtest::MakePage(40, 64, 1);
  struct Case {
    const char* name;
    int32_t posY, lines, bytesPerLine;
    bool buffer, size;
  };
  const Case cases[] = {
      {"20 lines mid-image", 0, 20, 40, true, true}, {"not the next strip", 32, 16, 40, true, true},
      {"line too short", 0, 16, 39, true, true},     {"no buffer", 0, 16, 40, false, true},
      {"no size", 0, 16, 40, true, false},           {"past the height", 64, 16, 40, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int32_t id = 0;
    ASSERT_EQ(ZYJPGJpegEncoder(&id, 0, 0, 72, 8, 40, 64, 300, 300), 1);
    // Starts at a value other than 0, so the check below proves that a failing call clears the
    // size.
    uint32_t size = 99;
    EXPECT_EQ(ZYJPGWriteStrip(&id, c.buffer ? image.pixels.data() : nullptr, c.posY, c.lines, c.bytesPerLine,
                              c.size ? &size : nullptr),
              JPGMsg_BadValue);
    // A failed strip ends the whole encode: the id is released and zeroed, and the caller must
    // start again.
    EXPECT_EQ(id, 0);
    if (c.size) {
      EXPECT_EQ(size, 0u);
    }
  }
  // A last strip of any length is accepted; the id then holds the stream until it is read.
  int32_t id = 0;
  ASSERT_EQ(ZYJPGJpegEncoder(&id, 0, 0, 72, 8, 40, 64, 300, 300), 1);
  uint32_t size = 0;
  ASSERT_EQ(ZYJPGWriteStrip(&id, image.pixels.data(), 0, 48, 40, &size), 1);
  // The size stays 0 while lines are outstanding; only the strip that completes the image reports
  // the stream length.
  EXPECT_EQ(size, 0u);
  // 48 + 20 passes the height of 64, and the strip is still taken as the last one.
  ASSERT_EQ(ZYJPGWriteStrip(&id, image.Row(48), 48, 20, 40, &size), 1);
  // The headers of a gray stream take 389 bytes, so anything above that is coded data.
  EXPECT_GT(size, 389u);
  Bytes stream(size - 1);
  // A buffer one byte too small is refused, and the id is given up all the same, so the stream
  // can't be asked for a second time.
  EXPECT_EQ(ZYJPGReadJFIF(&id, stream.data(), size - 1), JPGMsg_Memory);
  EXPECT_EQ(id, 0);
  EXPECT_EQ(FreeIds(), kJpgMaxImageId);
}

TEST_F(Encoder, WidestLinesOfNoiseReserveTheirRoom) {
  // One MCU row of 65535 noisy pixels at quality 100 needs more than the first chunk's growth
  // step; the chunk is grown before the row is coded.
  const Image image = qxtest::MakeNoise(65535, 16, 3, 5);
  int32_t result = 0;
  const Bytes stream = qxtest::OwnEncode(image, 0, 100, 16, &result);
  ASSERT_EQ(result, 1);
  EXPECT_GT(stream.size(), 2u * 1024 * 1024);
  // libjpeg stops at 65500 pixels; the own decoder reads the widest lines.
  int32_t decoded = 0;
  const qxtest::Image back = qxtest::OwnDecode(stream, 16, &decoded);
  ASSERT_EQ(decoded, 1);
  EXPECT_EQ(back.width, 65535);
  EXPECT_EQ(back.height, 16);
}

}  // namespace
}  // namespace qx

namespace qx {
namespace {

// A colour context with tables for quality q, as the encoder sets one up.
struct EncoderContext {
  int32_t id = 0;
  // Points into the library's own context and is valid only until the destructor resets the id. It
  // should be checked for null before use, since the constructor doesn't report a failed set-up.
  JPGCodecContext* c = nullptr;
  EncoderContext(int sampling, int quality, int bits = 24) {
    ZYJPGJpegEncoder(&id, 0, sampling, quality, bits, 64, 32, 300, 300);
    c = jpgContextForId(id);
  }
  // Releases the id even when an assertion leaves the test early. A copy of this struct would
  // reset the same id again, so it is used only as a local object.
  ~EncoderContext() { ZYJPGResetJpeg(&id); }
};

TEST(EncoderRows, VectorQuantisationEqualsTheScalarOneForEveryInput) {
  EncoderContext e(0, 72);
  ASSERT_NE(e.c, nullptr);
  // Divisors of every kind: 1, 2, powers of two, odd ones, the largest a table gives, and one
  // past the vector range (taken by the scalar path).
  const int32_t divisors[] = {1, 2, 3, 4, 5, 8, 9, 255, 256, 1000, 3925, 32767, 40000};
  for (int32_t d : divisors) {
    SCOPED_TRACE(d);
    // Odd positions take the divisor under test, even ones small divisors from 1 to 5, so
    // neighbouring vector lanes divide by different values. The change goes into the context's own
    // table and has to come before jpgPrepareEncode, which derives its divisors from it.
    for (int k = 0; k < 64; ++k) e.c->quant[0]->scaled[k] = k % 2 ? d : (k % 5) + 1;
    JPGEncodePrepared p;
    jpgPrepareEncode(e.c, &p);
    // The vector path needs divisors that fit a signed 16-bit lane; 40000 doesn't, and switches it
    // off.
    EXPECT_EQ(p.vectorDivide, d <= 32767);
    alignas(16) int16_t dct[64], got[64];
    int32_t want[64];
    // Every 16-bit input meets the divisor d at the odd positions.
    for (int32_t x = -32768; x <= 32767; x += 32) {
      // For odd k, k / 2 runs from 0 to 31, and x advances by 32, so the odd positions together go
      // through every 16-bit value once.
      for (int k = 0; k < 64; ++k) dct[k] = static_cast<int16_t>(std::min(32767, x + k / 2));
      jpgQuantizeVector(dct, &p, 0, got);
      // The scalar division of the same prepared table is the measure; results are compared as
      // 16-bit values, the width of the vector output.
      jpgQuantize(dct, &p.scalar.table[0], want);
      for (int k = 0; k < 64; ++k)
        ASSERT_EQ(got[k], static_cast<int16_t>(want[k])) << dct[k] << " / " << e.c->quant[0]->scaled[k];
    }
  }
}

// The library's row coder against the reference model MCU by MCU, on noise and on hard
// high-contrast blocks (long zero runs, the last coefficient set, values of every category).
TEST(EncoderRows, RowCoderGivesTheBitsOfTheReferenceModel) {
  // The four samplings are 1 x 1, 1 x 2, 2 x 1 and 2 x 2, so the MCU height is 8 or 16 lines.
  for (int sampling : {0, 16, 32, 48}) {
    SCOPED_TRACE(sampling);
    for (const auto& [quality, hard] : {std::pair{0, false}, {72, false}, {100, false}, {0, true}, {72, true},
                                       {100, true}}) {
      SCOPED_TRACE(testing::Message() << "quality " << quality << (hard ? " hard blocks" : " noise"));
      EncoderContext e(sampling, quality);
      ASSERT_NE(e.c, nullptr);
      // The image is exactly one MCU row high, and 64 pixels are whole MCUs at each sampling, so
      // no padding is involved.
      qxtest::Image image = qxtest::MakeNoise(64, e.c->mcuHeight, 3, static_cast<uint32_t>(quality + 1));
      if (hard) {
        const qxtest::Image blocks = qxtest::MakeHardBlocks(64, 64 + e.c->mcuHeight, 3);
        // A band from further down, where the shifted cells put edges inside blocks.
        std::copy(blocks.Row(64), blocks.Row(64) + image.pixels.size(), image.pixels.begin());
      }
      // The row coder over the whole row...
      std::vector<uint8_t> rowData(1 << 16), mcuData(1 << 16);
      EcsChunk row{}, mcu{};
      row.data = rowData.data();
      row.capacity = 1 << 15;
      mcu.data = mcuData.data();
      mcu.capacity = 1 << 15;
      JPGEncodePrepared p;
      jpgPrepareEncode(e.c, &p);
      // Working space for the row coder: three component planes of 64 x 16 samples, enough for the
      // tallest MCU without subsampling.
      std::vector<uint8_t> planes(64 * 16 * 3);
      jpgEncodeMCURow(&row, e.c, &p, image.pixels.data(), 64 * 3, 64, planes.data());
      // ... and MCU by MCU with the reference model.
      for (int x = 0; x < 64; x += e.c->mcuWidth) {
        EcsBlockArea area[4] = {};
        RefConvertRGBToYCbCr(image.pixels.data() + x * 3, area, 64 * 3, e.c->mcuWidth, e.c->mcuHeight,
                             jpgBuildRGBToYCbCrTb(), 12, e.c->hReplication, e.c->vReplication);
        // The predictors stay in the chunk from one MCU to the next and start at 0, as at the
        // beginning of a scan. Resetting them for each MCU would change all DC codes after the
        // first MCU.
        RefEncodeMCU(&mcu, e.c, area, mcu.dcPred);
      }
      ASSERT_EQ(row.bytePos, mcu.bytePos);
      // The bit position is compared too, because a missing or extra bit at the end needn't change
      // the byte count.
      ASSERT_EQ(row.bitPos, mcu.bitPos);
      // The + 1 takes in the last, partly filled byte.
      EXPECT_EQ(std::memcmp(rowData.data(), mcuData.data(), row.bytePos + 1), 0);
    }
  }
}

}  // namespace
}  // namespace qx
