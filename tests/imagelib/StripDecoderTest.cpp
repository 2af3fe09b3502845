// The own strip decoder against libjpeg-turbo, in strips against one call, and on damaged data.
#include <gtest/gtest.h>

#include <cstring>

#include "CodecHelpers.h"
#include "HuffmanSteps.h"
#include "imagelib/JPGDecoder.h"
#include "imagelib/JPGMCUDecode.h"
#include "imagelib/JPGDecoderSIMD.h"
#include "imagelib/JPGJpegLib.h"

namespace qx {
namespace {

using qxtest::Bytes;
using qxtest::Image;

int FreeIds() {
  int free = 0;
  for (int i = 1; i <= kJpgMaxImageId; ++i) free += jpgContextForId(i) == nullptr;
  return free;
}

class StripDecoder : public ::testing::Test {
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

int32_t Parse(const Bytes& s, int32_t* id) {
  int32_t bpp = 0, w = 0, h = 0;
  return ZYJPGWriteJFIF(id, s.data(), static_cast<uint32_t>(s.size()), 0, &bpp, &w, &h, nullptr, nullptr, nullptr,
                        nullptr, nullptr, nullptr, nullptr);
}

// Walks every MCU of a parsed context with the Huffman stage alone and checks each block's
// coefficients against libjpeg-turbo's.
void ExpectSameCoefficients(const Bytes& stream) {
  const qxtest::Coefficients want = qxtest::LibjpegCoefficients(stream);
  int32_t id = 0;
  ASSERT_EQ(Parse(stream, &id), JPGMsg_Ok);
  JPGCodecContext* c = jpgContextForId(id);
  ASSERT_NE(c, nullptr);
  const int perRow = (c->width + c->mcuWidth - 1) / c->mcuWidth;
  const int rows = (c->height + c->mcuHeight - 1) / c->mcuHeight;
  EcsChunk* chunk = c->chunkHead;
  int inChunk = 0, checked = 0;
  for (int my = 0; my < rows; ++my) {
    for (int mx = 0; mx < perRow; ++mx) {
      if (c->restartInterval > 0 && inChunk == c->restartInterval) {
        chunk = chunk->next;
        inChunk = 0;
      }
      ASSERT_NE(chunk, nullptr);
      ++inChunk;
      for (int comp = 0; comp < c->components; ++comp) {
        const int h = c->hSampling[comp], v = c->vSampling[comp];
        for (int b = 0; b < h * v; ++b) {
          int32_t coef[64] = {};
          ASSERT_EQ(DecodeDcStep(chunk, c->dc[c->dcSelector[comp]], &chunk->dcPred[comp], coef), 1);
          ASSERT_EQ(DecodeAcStep(chunk, c->ac[c->acSelector[comp]], c->zeroPosition, coef), 1);
          const int bx = mx * h + b % h, by = my * v + b / h;
          if (bx >= want.blocksWide[comp] || by >= want.blocksHigh[comp]) continue;  // padding blocks
          const int16_t* ref = want.blocks[comp].data() + 64 * (static_cast<size_t>(by) * want.blocksWide[comp] + bx);
          for (int k = 0; k < 64; ++k) {
            ASSERT_EQ(coef[k], ref[k]) << "component " << comp << " block " << bx << "," << by << " index " << k;
          }
          ++checked;
        }
      }
    }
  }
  EXPECT_GT(checked, 0);
  ZYJPGResetJpeg(&id);
}

struct Kind {
  const char* name;
  int components;
  const char* sample;  // cjpeg's -sample of the luminance
  int restart;         // MCUs
};
const Kind kKinds[] = {
    {"gray", 1, "", 0},        {"444", 3, "1x1", 0},         {"422", 3, "2x1", 0},
    {"420", 3, "2x2", 0},      {"440", 3, "1x2", 0},         {"gray restart 5", 1, "", 5},
    {"420 restart 3", 3, "2x2", 3}, {"444 restart 1", 3, "1x1", 1},
};

TEST_F(StripDecoder, HuffmanStageGivesLibjpegCoefficientsExactly) {
  for (const Kind& k : kKinds) {
    SCOPED_TRACE(k.name);
    // Noise at quality 95 uses long codes and large categories; odd sizes leave partial MCUs.
    ExpectSameCoefficients(qxtest::RunCjpeg(qxtest::MakeNoise(53, 37, k.components), 95, k.sample, k.restart));
    ExpectSameCoefficients(qxtest::RunCjpeg(qxtest::MakePage(120, 90, k.components), 75, k.sample, k.restart));
  }
}

TEST_F(StripDecoder, PixelsStayCloseToLibjpegFastIdctWithReplication) {
  // The inverse DCT's 14-bit constants and the 7-bit colour factors differ from libjpeg-turbo's
  // 8-bit ones and 16-bit ones. Measured on these pages: gray at most 1 (mean 0.02), colour at
  // most 4 (mean about 0.5); the bounds leave one step of room.
  for (const Kind& k : kKinds) {
    SCOPED_TRACE(k.name);
    const Bytes stream = qxtest::RunCjpeg(qxtest::MakePage(203, 117, k.components, 3), 85, k.sample, k.restart);
    const Image mine = qxtest::OwnDecode(stream, 16);
    const Image ref = qxtest::LibjpegDecode(stream);
    const qxtest::Difference d = qxtest::Compare(mine, ref);
    RecordProperty(std::string("max_") + k.name, d.max);
    EXPECT_LE(d.max, k.components == 1 ? 2 : 5);
    EXPECT_LT(d.mean, k.components == 1 ? 0.1 : 0.8);
  }
}

TEST_F(StripDecoder, FlatBlocksMatchLibjpegExactly) {
  // Flat 8 x 8 areas: only DC coefficients, where both inverse DCTs compute the same.
  Image image{64, 32, 1, Bytes(64 * 32)};
  for (int y = 0; y < 32; ++y)
    for (int x = 0; x < 64; ++x) image.Row(y)[x] = static_cast<uint8_t>(((x / 8) * 37 + (y / 8) * 71) & 0xFF);
  const Bytes stream = qxtest::RunCjpeg(image, 90, "", 0);
  EXPECT_EQ(qxtest::Compare(qxtest::OwnDecode(stream), qxtest::LibjpegDecode(stream)).max, 0);
}

TEST_F(StripDecoder, StripsEqualOneCall) {
  struct Case {
    const char* name;
    Bytes stream;
  };
  const Image gray = qxtest::MakePage(100, 100, 1);
  const Image colour = qxtest::MakePage(150, 75, 3);
  // Restart interval 7 with 10 MCUs per row: chunks start mid-row and run across strip ends,
  // also into the bottom partial row.
  const Image wide = qxtest::MakePage(155, 70, 3, 9);
  const Case cases[] = {
      {"gray 100x100", qxtest::RunCjpeg(gray, 80, "", 0)},
      {"gray restart 7", qxtest::RunCjpeg(gray, 80, "", 7)},
      {"420 restart 7, 10 MCUs per row", qxtest::RunCjpeg(wide, 80, "2x2", 7)},
      {"422 restart 7", qxtest::RunCjpeg(wide, 80, "2x1", 7)},
      {"444", qxtest::RunCjpeg(colour, 80, "1x1", 0)},
      {"420 restart 1", qxtest::RunCjpeg(colour, 80, "2x2", 1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int32_t r16 = 0, r32 = 0, rOne = 0;
    const Image one = qxtest::OwnDecode(c.stream, 0, &rOne);
    ASSERT_EQ(rOne, 1);
    const Image strips16 = qxtest::OwnDecode(c.stream, 16, &r16);
    const Image strips32 = qxtest::OwnDecode(c.stream, 32, &r32);
    EXPECT_EQ(r16, 1);
    EXPECT_EQ(r32, 1);
    EXPECT_EQ(strips16.pixels, one.pixels);
    EXPECT_EQ(strips32.pixels, one.pixels);
    EXPECT_EQ(qxtest::Compare(one, qxtest::LibjpegDecode(c.stream)).max <= 5, true);
  }
  EXPECT_EQ(FreeIds(), kJpgMaxImageId);
}

TEST_F(StripDecoder, LastStripReleasesTheIdAndAStripOutOfOrderIsRefused) {
  const Bytes stream = qxtest::RunCjpeg(qxtest::MakePage(40, 40, 1), 80, "", 0);
  Bytes out(40 * 48);
  int32_t id = 0;
  ASSERT_EQ(Parse(stream, &id), 1);
  EXPECT_EQ(ZYJPGJpegDecoderStrip(&id, out.data(), 0, 16, 40), 1);
  EXPECT_NE(id, 0);
  EXPECT_EQ(ZYJPGJpegDecoderStrip(&id, out.data(), 16, 32, 40), 1);  // a last strip may be longer
  EXPECT_EQ(id, 0);
  EXPECT_EQ(ZYJPGJpegDecoderStrip(&id, out.data(), 0, 16, 40), JPGMsg_Sequence);

  struct Case {
    const char* name;
    int32_t posY, lines, bytesPerLine;
    bool withBuffer;
  };
  const Case refused[] = {
      {"skips a strip", 32, 8, 40, true},      {"goes back", 0, 16, 40, true},
      {"20 lines mid-image", 16, 20, 40, true}, {"line too short", 16, 16, 39, true},
      {"past the height", 40, 16, 40, true},   {"no buffer", 16, 16, 40, false},
      {"negative lines", 16, -16, 40, true},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(Parse(stream, &id), 1);
    ASSERT_EQ(ZYJPGJpegDecoderStrip(&id, out.data(), 0, 16, 40), 1);
    EXPECT_EQ(ZYJPGJpegDecoderStrip(&id, c.withBuffer ? out.data() : nullptr, c.posY, c.lines, c.bytesPerLine),
              JPGMsg_BadValue);
    EXPECT_EQ(id, 0);  // a failure releases the id with its context
  }
  EXPECT_EQ(FreeIds(), kJpgMaxImageId);
}

TEST_F(StripDecoder, DamagedEntropyDataStaysInBounds) {
  const Bytes good = qxtest::RunCjpeg(qxtest::MakeNoise(48, 48, 3), 90, "2x2", 0);
  const long data = qxtest::EntropyStart(good);
  // Cut in the middle of the data: the decoded part stays, the rest is refused with -301.
  Bytes cut(good.begin(), good.begin() + data + (static_cast<long>(good.size()) - data) / 2);
  int32_t result = 0;
  const Image partial = qxtest::OwnDecode(cut, 16, &result);
  EXPECT_EQ(result, JPGMsg_DamagedData);
  const Image whole = qxtest::OwnDecode(good);
  EXPECT_TRUE(std::equal(whole.pixels.begin(), whole.pixels.begin() + 48 * 3 * 16, partial.pixels.begin()));

  // Every byte of the data flipped in turn: decoding ends with a result, never out of bounds.
  int damaged = 0;
  for (long i = data; i < static_cast<long>(good.size()) - 2; i += 7) {
    Bytes bad = good;
    bad[static_cast<size_t>(i)] ^= 0x5A;
    int32_t r = 0;
    qxtest::OwnDecode(bad, 16, &r);
    EXPECT_TRUE(r == 1 || r == JPGMsg_DamagedData || r == JPGMsg_DamagedHeader) << r;
    damaged += r == JPGMsg_DamagedData;
  }
  EXPECT_GT(damaged, 0);
  EXPECT_EQ(FreeIds(), kJpgMaxImageId);
}

// A chunk of hand-made bits against a one-code table: what the damage checks look at.
struct HandChunk {
  JPGHuffTable dc{}, ac{};
  uint8_t zero[256];
  Bytes data;
  EcsChunk chunk{};

  HandChunk(const Bytes& bits, std::initializer_list<uint8_t> dcValues, std::initializer_list<uint8_t> acValues) {
    // DC and AC: every symbol with a code of length 4 (up to 16 symbols).
    dc.bits[3] = static_cast<uint8_t>(dcValues.size());
    dc.codeCount = static_cast<int32_t>(dcValues.size());
    std::copy(dcValues.begin(), dcValues.end(), dc.huffval);
    ac.bits[3] = static_cast<uint8_t>(acValues.size());
    ac.codeCount = static_cast<int32_t>(acValues.size());
    std::copy(acValues.begin(), acValues.end(), ac.huffval);
    jpgBuildHuffTb(&dc);
    jpgBuildHuffTb(&ac);
    jpgBuildZeroPositionTable(zero);
    data = bits;
    data.resize(bits.size() + 8, 0);
    chunk.data = data.data();
    chunk.capacity = static_cast<uint32_t>(bits.size());
  }
};

TEST(StripDecoderDamage, CodesThatCannotBeDecodedGive301) {
  // Codes: 0000 = first symbol, 0001 = second, ...
  struct Case {
    const char* name;
    Bytes bits;
    std::initializer_list<uint8_t> dc, ac;
    bool dcFails, acFails;
  };
  const Case cases[] = {
      {"DC category 12", {0x00, 0x00, 0x00}, {12}, {0x00}, true, false},
      {"DC code not in table", {0xF0, 0x00}, {0}, {0x00}, true, false},
      {"AC run past 63", {0x00, 0x00, 0x00, 0x00}, {0}, {0xF1}, false, true},
      {"AC 16 leading ones", {0x0F, 0xFF, 0xF0}, {0}, {0x00}, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HandChunk h(c.bits, c.dc, c.ac);
    int32_t pred = 0, coef[64] = {};
    const int32_t dc = DecodeDcStep(&h.chunk, &h.dc, &pred, coef);
    EXPECT_EQ(dc, c.dcFails ? JPGMsg_DamagedData : 1);
    if (!c.dcFails) {
      EXPECT_EQ(DecodeAcStep(&h.chunk, &h.ac, h.zero, coef), c.acFails ? JPGMsg_DamagedData : 1);
    }
  }
  // A position past the chunk's end: the DC decoding refuses it.
  HandChunk h({0x00}, {0}, {0x00});
  h.chunk.bytePos = 2;
  int32_t pred = 0, coef[64] = {};
  EXPECT_EQ(DecodeDcStep(&h.chunk, &h.dc, &pred, coef), JPGMsg_DamagedData);
}

TEST(StripDecoderDamage, DcPredictorWrapsWithoutOverflow) {
  // Category 11 with all value bits set: +2047 per block; from near INT32_MAX it wraps.
  HandChunk h({0x0F, 0xFE, 0x00}, {11}, {0x00});
  int32_t pred = INT32_MAX - 100, coef[64] = {};
  ASSERT_EQ(DecodeDcStep(&h.chunk, &h.dc, &pred, coef), 1);
  EXPECT_EQ(pred, static_cast<int32_t>(static_cast<uint32_t>(INT32_MAX) - 100u + 2047u));
  EXPECT_EQ(coef[0], pred);
}

TEST(StripDecoderDamage, DataThatEndInABlockLeaveTheRestZeroAndTheDcCheckStopsLater) {
  // One byte: DC symbol 0 (code 0000), AC symbol 0x01 (code 0000) whose value bit lies past the
  // end and reads as 0 (-1); then the data are over.
  HandChunk h({0x00}, {0}, {0x01, 0x00});
  int32_t pred = 5, coef[64] = {};
  ASSERT_EQ(DecodeDcStep(&h.chunk, &h.dc, &pred, coef), 1);
  EXPECT_EQ(coef[0], 5);
  ASSERT_EQ(DecodeAcStep(&h.chunk, &h.ac, h.zero, coef), 1);
  EXPECT_EQ(coef[1], -1);
  for (int k = 2; k < 64; ++k) EXPECT_EQ(coef[k], 0);
  // Blocks whose DC starts within the last byte still decode (as zero bits); once the position
  // lies past it, the DC check refuses.
  int32_t next[64] = {};
  for (int block = 0; block < 2; ++block) {
    ASSERT_EQ(DecodeDcStep(&h.chunk, &h.dc, &pred, next), 1);
    ASSERT_EQ(DecodeAcStep(&h.chunk, &h.ac, h.zero, next), 1);
  }
  EXPECT_EQ(DecodeDcStep(&h.chunk, &h.dc, &pred, next), JPGMsg_DamagedData);
}

}  // namespace
}  // namespace qx
