// The page assembly behind JpegCrop: JPEG strips stitched into one stream, the rules that start
// and close chunks, bad strips, raw lines encoded strip by strip, and the drain. Every stitched
// stream is checked with djpeg -strict and against its strips decoded one by one.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "KitHelpers.h"
#include "PageHelpers.h"
#include "imagelib/Interface.h"
#include "imagelib/JPGIJL.h"
#include "imagelib/JPGJpeg.h"
#include "imagelib/JPGJpegLib.h"
#include "imagelib/JPGZYCrop.h"
#include "imagelib/JpegKit.h"
#include "platform/Alloc.h"

namespace qx {
namespace {

using qxtest::Bytes;
using qxtest::Image;
using qxtest::Writer;

class Assembly : public ::testing::Test {
 protected:
  void SetUp() override {
    jpgUseIJL.store(1);
    JpegCrop(nullptr, nullptr, nullptr, nullptr, nullptr, 0, nullptr);
  }
  void TearDown() override {
    JpegCrop(nullptr, nullptr, nullptr, nullptr, nullptr, 0, nullptr);
    FailAllocationsClear();
    // No scenario may keep an image id or a kit record once its side is reset.
    EXPECT_EQ(qxtest::IdsInUse(), 0);
    EXPECT_EQ(qxtest::KitRecordsKept(), 0);
    int32_t all = -1;
    ZYJPGResetJpeg(&all);
    jpgResetJpegIJL(-1);
    jpgUseIJL.store(1);
  }
};

// The stitched stream must be valid to a strict decoder and hold exactly the strips' pixels.
void ExpectSameAsStrips(const Bytes& stream, const std::vector<Bytes>& strips) {
  bool ok = false;
  const std::string errors = qxtest::RunDjpegStrict(stream, &ok);
  EXPECT_TRUE(ok) << errors;
  EXPECT_EQ(errors, "");
  std::vector<Image> parts;
  for (const Bytes& s : strips) parts.push_back(qxtest::LibjpegDecode(s));
  const Image expected = qxtest::Stack(parts);
  const Image got = qxtest::LibjpegDecode(stream);
  ASSERT_EQ(got.width, expected.width);
  ASSERT_EQ(got.height, expected.height);
  EXPECT_EQ(qxtest::Compare(got, expected).max, 0);
}

struct StitchCase {
  const char* name;
  int components;
  uint8_t quality;  // the strips' quality byte: its selector gives their sampling
  Writer writer;
  std::vector<int> heights;
  int mcuWidth;
};

class Stitch : public Assembly, public ::testing::WithParamInterface<StitchCase> {};

TEST_P(Stitch, StripsOfOneHeightBecomeOneStreamWithRestartMarkers) {
  const StitchCase& c = GetParam();
  int total = 0;
  for (int h : c.heights) total += h;
  const Image page = qxtest::MakePage(200, total, c.components, 7);
  const std::vector<Bytes> strips = qxtest::CutStrips(page, c.heights, c.quality, c.writer);
  Ni ni = qxtest::CropNi(c.components * 8, 200, 0, true, true, true, c.quality);
  for (const Bytes& s : strips) ASSERT_EQ(qxtest::Feed(s, &ni), kMsgSuccess);
  EXPECT_EQ(qxtest::ChunkLines(0), std::vector<int>{total});
  const qxtest::Drained d = qxtest::Drain(&ni);
  ASSERT_EQ(d.msg, kMsgSuccess);
  EXPECT_EQ(d.status, kStatusNone);
  EXPECT_EQ(d.height, total);
  EXPECT_EQ(qxtest::FrameHeight(d.data), total);
  EXPECT_EQ(qxtest::CountSegments(d.data, 0xDD), 1);
  const int mcuHeight = c.components == 1 ? 8 : (JpegSamplingSelector(c.quality) == 3 ? 16 : 8);
  const int mcuWidth = c.mcuWidth;
  EXPECT_EQ(qxtest::RestartInterval(d.data), ((200 + mcuWidth - 1) / mcuWidth) * (c.heights[0] / mcuHeight));
  std::vector<int> expected;
  for (size_t i = 1; i < strips.size(); ++i) expected.push_back(0xD0 + static_cast<int>((i - 1) % 8));
  expected.push_back(0xD9);
  EXPECT_EQ(qxtest::EntropyMarkers(d.data), expected);
  ExpectSameAsStrips(d.data, strips);
  // One chunk gives the whole page at every drain.
  const qxtest::Drained again = qxtest::Drain(&ni);
  EXPECT_EQ(again.msg, kMsgSuccess);
  EXPECT_EQ(again.data, d.data);
}

INSTANTIATE_TEST_SUITE_P(
    Page, Stitch,
    ::testing::Values(StitchCase{"GrayThree", 1, 0x1C, Writer::Kit, {64, 64, 64}, 8},
                      StitchCase{"Colour420Three", 3, 0x3C, Writer::Kit, {48, 48, 48}, 16},
                      StitchCase{"Colour422Three", 3, 0x0C, Writer::Kit, {40, 40, 40}, 16},
                      StitchCase{"OwnWriterColour444", 3, 0x1A, Writer::Own, {32, 32, 32}, 8},
                      StitchCase{"NinthJoinIsRst0Again", 1, 0x1C, Writer::Kit,
                                 {16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16}, 8}),
    [](const auto& info) { return std::string(info.param.name); });

struct ChunkCase {
  const char* name;
  int width;
  std::vector<int> heights;
  std::vector<uint8_t> qualities;  // per strip; one value for all
  std::vector<int> chunks;         // lines of each chunk
  int components = 1;
};

class Chunks : public Assembly, public ::testing::WithParamInterface<ChunkCase> {};

// Strips that cannot continue a chunk start a new one; each chunk still decodes to its strips,
// and the drain hands them out one by one.
TEST_P(Chunks, StripsThatDoNotFitStartANewChunk) {
  const ChunkCase& c = GetParam();
  int total = 0;
  for (int h : c.heights) total += h;
  const Image page = qxtest::MakePage(c.width, total, c.components, 3);
  std::vector<Bytes> strips;
  int y = 0;
  for (size_t i = 0; i < c.heights.size(); ++i) {
    const uint8_t q = c.qualities[i < c.qualities.size() ? i : 0];
    strips.push_back(qxtest::EncodeLines(page, y, c.heights[i], q, Writer::Kit));
    y += c.heights[i];
  }
  Ni ni = qxtest::CropNi(c.components * 8, c.width, 0, true, true, true, c.qualities[0]);
  for (const Bytes& s : strips) ASSERT_EQ(qxtest::Feed(s, &ni), kMsgSuccess);
  ASSERT_EQ(qxtest::ChunkLines(0), c.chunks);
  size_t next = 0;
  for (size_t k = 0; k < c.chunks.size(); ++k) {
    const qxtest::Drained d = qxtest::Drain(&ni);
    ASSERT_EQ(d.msg, kMsgSuccess);
    EXPECT_EQ(d.status, k + 1 < c.chunks.size() ? kStatusMoreStrips : kStatusNone);
    EXPECT_EQ(d.height, c.chunks[k]);
    std::vector<Bytes> mine;
    for (int lines = 0; lines < c.chunks[k] && next < strips.size(); ++next) {
      lines += c.heights[next];
      mine.push_back(strips[next]);
    }
    ExpectSameAsStrips(d.data, mine);
  }
  // Everything went out: a further drain is an error, not the last chunk again.
  const qxtest::Drained after = qxtest::Drain(&ni);
  EXPECT_EQ(after.msg, kMsgBadValue);
  EXPECT_EQ(after.status, kStatusBadValue);
  EXPECT_TRUE(after.data.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Page, Chunks,
    ::testing::Values(
        ChunkCase{"TallerStripStartsAChunk", 96, {64, 64, 128, 64}, {0x1C}, {128, 192}},
        ChunkCase{"ShorterStripClosesItsChunk", 96, {64, 64, 32, 64}, {0x1C}, {160, 64}},
        ChunkCase{"ChunkStopsBefore65520Lines", 16, std::vector<int>(16, 4096), {0x1C}, {61440, 4096}},
        ChunkCase{"OtherTablesStartAChunk", 96, {64, 64, 64}, {0x1C, 0x14, 0x14}, {64, 128}},
        ChunkCase{"OtherSamplingStartsAChunk", 96, {64, 64, 64}, {0x3C, 0x1C, 0x1C}, {64, 128}, 3},
        ChunkCase{"HeightOffTheMcuRowEndsAChunk", 96, {40, 40, 40}, {0x3C}, {40, 40, 40}, 3}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Assembly, StripOfAnotherWidthStartsAChunk) {
  const Image a = qxtest::MakePage(96, 64, 1, 1), b = qxtest::MakePage(120, 64, 1, 2);
  const Bytes sa = qxtest::EncodeLines(a, 0, 64, 0x1C, Writer::Kit), sb = qxtest::EncodeLines(b, 0, 64, 0x1C, Writer::Kit);
  Ni ni = qxtest::CropNi(8, 96, 0, true, true, true, 0x1C);
  ASSERT_EQ(qxtest::Feed(sa, &ni), kMsgSuccess);
  ASSERT_EQ(qxtest::Feed(sb, &ni), kMsgSuccess);
  EXPECT_EQ(qxtest::ChunkLines(0), (std::vector<int>{64, 64}));
  const qxtest::Drained first = qxtest::Drain(&ni), second = qxtest::Drain(&ni);
  ExpectSameAsStrips(first.data, {sa});
  ExpectSameAsStrips(second.data, {sb});
}

struct BadStripCase {
  const char* name;
  int32_t msg, status;
};

class BadStrip : public Assembly, public ::testing::WithParamInterface<BadStripCase> {};

TEST_P(BadStrip, IsRefusedAndEmptiesTheSide) {
  const Image page = qxtest::MakePage(96, 128, 1, 5);
  Ni ni = qxtest::CropNi(8, 96, 0, true, true, true, 0x1C);
  ASSERT_EQ(qxtest::Feed(qxtest::EncodeLines(page, 0, 64, 0x1C, Writer::Kit), &ni), kMsgSuccess);
  Bytes bad = qxtest::EncodeLines(page, 64, 64, 0x1C, Writer::Kit);
  if (std::string(GetParam().name) == "Of255Bytes") {
    bad.resize(255);
  } else {
    // A comment of 2100 bytes puts the scan header past the strip's first 2048 bytes.
    bad = qxtest::Insert(bad, 2, qxtest::Segment(0xFE, Bytes(2100, 'x')));
  }
  int32_t status = 0;
  EXPECT_EQ(qxtest::Feed(bad, &ni, &status), GetParam().msg);
  EXPECT_EQ(status, GetParam().status);
  EXPECT_EQ(pJPGCrop[0].pFirst, nullptr);
  // The side has nothing left to give.
  const qxtest::Drained d = qxtest::Drain(&ni);
  EXPECT_EQ(d.msg, kMsgBadValue);
  EXPECT_EQ(d.status, kStatusBadValue);
}

INSTANTIATE_TEST_SUITE_P(Strip, BadStrip,
                         ::testing::Values(BadStripCase{"Of255Bytes", kMsgBadValue, kStatusBadValue},
                                           BadStripCase{"ScanHeaderPast2048", kMsgUnsupported, kStatusBadValue}),
                         [](const auto& info) { return std::string(info.param.name); });

// Markers are found by walking segments: an FF D9 or FF DA inside a comment is no marker.
TEST_F(Assembly, MarkerBytesInsideASegmentAreNotMarkers) {
  const Image page = qxtest::MakePage(96, 128, 1, 8);
  std::vector<Bytes> strips = qxtest::CutStrips(page, {64, 64}, 0x1C, Writer::Kit);
  for (Bytes& s : strips) s = qxtest::Insert(s, 2, qxtest::Segment(0xFE, {0xFF, 0xDA, 0xFF, 0xC0, 0xFF, 0xD9}));
  // Fill bytes after the end marker are not entropy data.
  strips[0].insert(strips[0].end(), {0x00, 0x00, 0xFF, 0xFF});
  Ni ni = qxtest::CropNi(8, 96, 0, true, true, true, 0x1C);
  for (const Bytes& s : strips) ASSERT_EQ(qxtest::Feed(s, &ni), kMsgSuccess);
  const qxtest::Drained d = qxtest::Drain(&ni);
  ASSERT_EQ(d.msg, kMsgSuccess);
  EXPECT_EQ(qxtest::EntropyMarkers(d.data), (std::vector<int>{0xD0, 0xD9}));
  ExpectSameAsStrips(d.data, strips);
}

TEST_F(Assembly, AStripsOwnDriOfZeroGetsTheMcuCount) {
  const Image page = qxtest::MakePage(96, 128, 1, 9);
  std::vector<Bytes> strips = qxtest::CutStrips(page, {64, 64}, 0x1C, Writer::Kit);
  for (Bytes& s : strips) s = qxtest::Insert(s, static_cast<size_t>(qxtest::FindMarker(s, 0xDA)), qxtest::Segment(0xDD, {0, 0}));
  Ni ni = qxtest::CropNi(8, 96, 0, true, true, true, 0x1C);
  for (const Bytes& s : strips) ASSERT_EQ(qxtest::Feed(s, &ni), kMsgSuccess);
  const qxtest::Drained d = qxtest::Drain(&ni);
  ASSERT_EQ(d.msg, kMsgSuccess);
  EXPECT_EQ(qxtest::CountSegments(d.data, 0xDD), 1);
  EXPECT_EQ(qxtest::RestartInterval(d.data), 12 * 8);
  ExpectSameAsStrips(d.data, strips);
}

// A strip with restart markers of its own keeps its interval, and nothing is stitched behind it
// (its markers would not follow on from the chunk's).
TEST_F(Assembly, AStripWithItsOwnRestartIntervalKeepsIt) {
  qxtest::JpegParams params;
  params.width = 64;
  params.height = 64;
  params.space = JCS_GRAYSCALE;
  params.restartInterval = 8;
  params.xDensity = params.yDensity = 300;
  std::vector<Bytes> strips;
  for (uint32_t seed = 1; seed <= 2; ++seed) {
    params.seed = seed;
    strips.push_back(qxtest::MakeJpeg(params));
  }
  Ni ni = qxtest::CropNi(8, 64, 0, true, true, true, 0x1C);
  for (const Bytes& s : strips) ASSERT_EQ(qxtest::Feed(s, &ni), kMsgSuccess);
  EXPECT_EQ(qxtest::ChunkLines(0), (std::vector<int>{64, 64}));
  for (const Bytes& s : strips) {
    const qxtest::Drained d = qxtest::Drain(&ni);
    ASSERT_EQ(d.msg, kMsgSuccess);
    EXPECT_EQ(qxtest::CountSegments(d.data, 0xDD), 1);
    EXPECT_EQ(qxtest::RestartInterval(d.data), 8);
    ExpectSameAsStrips(d.data, {s});
  }
}

TEST_F(Assembly, StripHeightIsTheMostMcuRowsThatStayUnder65535Mcus) {
  EXPECT_EQ(jpgZYStripCapacity(319 * 8, 8, 0x1C), 1640);
  EXPECT_EQ(jpgZYStripCapacity(319 * 8, 24, 0x3C), 1632);
  EXPECT_EQ(jpgZYStripCapacity(319 * 8, 24, 0x1C), 1640);
  // A narrow page would give more lines than a JPEG strip may hold.
  EXPECT_EQ(jpgZYStripCapacity(8, 8, 0x1C), 65520);
}

struct CompactCase {
  const char* name;
  int components;
  uint8_t quality;
  int strip;
  Writer codec = Writer::Kit;  // the codec the library encodes with
};

class CompactRaw : public Assembly, public ::testing::WithParamInterface<CompactCase> {};

// Compact raw lines wait only until a strip is full; the page comes out as one stream within
// the codec's tolerance of the lines.
TEST_P(CompactRaw, LinesAreEncodedStripByStrip) {
  const CompactCase& c = GetParam();
  jpgUseIJL.store(c.codec == Writer::Kit ? 1 : 0);
  const int width = 319 * 8, lines = 2000;
  const Image page = qxtest::MakePage(width, lines, c.components, 11);
  Ni ni = qxtest::CropNi(c.components * 8, width, 700, false, true, true, c.quality);
  for (int y = 0; y < lines; y += 700) {
    const int n = std::min(700, lines - y);
    ni.InImage.Line = static_cast<uint32_t>(n);
    const Bytes part(page.Row(y), page.Row(y) + static_cast<size_t>(n) * width * c.components);
    ASSERT_EQ(qxtest::Feed(part, &ni), kMsgSuccess);
  }
  EXPECT_EQ(pJPGCrop[0].nImageHeight, c.strip);
  EXPECT_EQ(pJPGCrop[0].nStripLines, lines - c.strip);
  const qxtest::Drained d = qxtest::Drain(&ni);
  ASSERT_EQ(d.msg, kMsgSuccess);
  EXPECT_EQ(d.status, kStatusNone);
  EXPECT_EQ(d.height, lines);
  bool ok = false;
  EXPECT_EQ(qxtest::RunDjpegStrict(d.data, &ok), "");
  EXPECT_TRUE(ok);
  EXPECT_EQ(qxtest::EntropyMarkers(d.data), (std::vector<int>{0xD0, 0xD9}));
  // Strips that end on MCU rows encode each block as the whole page would: the decoded page is
  // the kit's own encoding of all the lines in one go.
  const Image whole = qxtest::LibjpegDecode(qxtest::EncodeLines(page, 0, lines, c.quality, c.codec));
  const Image got = qxtest::LibjpegDecode(d.data);
  EXPECT_EQ(qxtest::Compare(got, whole).max, 0);
  EXPECT_LT(qxtest::Compare(got, page).mean, 6.0);
}

INSTANTIATE_TEST_SUITE_P(Page, CompactRaw,
                         ::testing::Values(CompactCase{"Gray", 1, 0x1C, 1640},
                                           CompactCase{"Colour2x2", 3, 0x3C, 1632},
                                           CompactCase{"OwnCodecColour1x2", 3, 0x2C, 1632, Writer::Own}),
                         [](const auto& info) { return std::string(info.param.name); });

// Lines that are not compact stay raw below 32 inches; the feed that reaches 32 inches turns the
// page into JPEG strips in one call, the lines short of a strip waiting in the strip buffer.
TEST_F(Assembly, RawPageTurnsJpegAt32Inches) {
  const int width = 319 * 8, dpi = 100;
  const Image page = qxtest::MakePage(width, 3200, 1, 12);
  Ni ni = qxtest::CropNi(8, width, 1600, false, false, false, 0, dpi);
  const Bytes top(page.Row(0), page.Row(1600)), bottom(page.Row(1600), page.Row(0) + page.pixels.size());
  ASSERT_EQ(qxtest::Feed(top, &ni), kMsgSuccess);
  EXPECT_EQ(pJPGCrop[0].nIsJpeg, 0);
  EXPECT_EQ(qxtest::ChunkLines(0), std::vector<int>{1600});
  ASSERT_EQ(qxtest::Feed(bottom, &ni), kMsgSuccess);
  EXPECT_EQ(pJPGCrop[0].nIsJpeg, 1);
  EXPECT_EQ(pJPGCrop[0].nImageHeight, 1640);
  EXPECT_EQ(pJPGCrop[0].nStripLines, 1560);
  const qxtest::Drained d = qxtest::Drain(&ni);
  ASSERT_EQ(d.msg, kMsgSuccess);
  ASSERT_EQ(d.height, 3200);
  Image got{width, 3200, 1, d.data};
  const qxtest::Difference diff = qxtest::Compare(got, page);
  EXPECT_LT(diff.mean, 3.0);
  EXPECT_LT(diff.max, 80);
}

TEST_F(Assembly, RawLinesBelow32InchesPassThroughUnchanged) {
  const Image page = qxtest::MakePage(100, 300, 3, 13);
  Ni ni = qxtest::CropNi(24, 100, 150, false, false, false, 0);
  ASSERT_EQ(qxtest::Feed(Bytes(page.Row(0), page.Row(150)), &ni), kMsgSuccess);
  ASSERT_EQ(qxtest::Feed(Bytes(page.Row(150), page.Row(0) + page.pixels.size()), &ni), kMsgSuccess);
  const qxtest::Drained d = qxtest::Drain(&ni);
  ASSERT_EQ(d.msg, kMsgSuccess);
  EXPECT_EQ(d.height, 300);
  EXPECT_EQ(d.data, page.pixels);
}

// Fed lines start at the offsets of the Ni, and only there.
TEST_F(Assembly, FedRawLinesStartAtTheOffsets) {
  const int sw = 90, w = 80, h = 40, ox = 6, oy = 3;
  const Image source = qxtest::MakeNoise(sw, h + oy, 1, 14);
  Ni ni = qxtest::CropNi(8, w, h, false, false, false, 0);
  ni.InImage.BytesPerLine = sw;
  ni.InImage.OffsetX = ox;
  ni.InImage.OffsetY = oy;
  ASSERT_EQ(qxtest::Feed(source.pixels, &ni), kMsgSuccess);
  // The page keeps the first feed's stride; what lies past each line's pixels is zero.
  uint8_t* out = nullptr;
  uint32_t size = 0;
  int32_t status = 0, height = 0;
  ASSERT_EQ(JpegCrop(nullptr, &out, &ni, &size, &status, 0, &height), kMsgSuccess);
  ASSERT_EQ(height, h);
  for (int y = 0; y < h; ++y) {
    EXPECT_EQ(std::memcmp(out + static_cast<size_t>(y) * sw, source.Row(oy + y) + ox, w), 0) << y;
    EXPECT_EQ(out[static_cast<size_t>(y) * sw + w], 0);
  }
  FreeMemory(out);
}

// A JPEG strip that follows raw lines comes after them: the waiting lines are encoded first.
TEST_F(Assembly, JpegStripAfterRawLinesKeepsThePageInOrder) {
  const Image page = qxtest::MakePage(96, 160, 1, 15);
  Ni raw = qxtest::CropNi(8, 96, 96, false, true, true, 0x1C);
  ASSERT_EQ(qxtest::Feed(Bytes(page.Row(0), page.Row(96)), &raw), kMsgSuccess);
  EXPECT_EQ(pJPGCrop[0].nStripLines, 96);
  const Bytes strip = qxtest::EncodeLines(page, 96, 64, 0x1C, Writer::Kit);
  Ni jpeg = qxtest::CropNi(8, 96, 0, true, true, true, 0x1C);
  ASSERT_EQ(qxtest::Feed(strip, &jpeg), kMsgSuccess);
  EXPECT_EQ(pJPGCrop[0].nStripLines, 0);
  const qxtest::Drained d = qxtest::Drain(&jpeg);
  ASSERT_EQ(d.msg, kMsgSuccess);
  ASSERT_EQ(d.height, 160);
  ExpectSameAsStrips(d.data, {qxtest::EncodeLines(page, 0, 96, 0x1C, Writer::Kit), strip});
}

TEST_F(Assembly, RawLinesOfAnotherWidthAreRefused) {
  Ni ni = qxtest::CropNi(8, 100, 10, false, true, true, 0x1C);
  ASSERT_EQ(qxtest::Feed(Bytes(1000, 0x80), &ni), kMsgSuccess);
  ni.InImage.Pixel = 120;
  ni.InImage.BytesPerLine = 120;
  int32_t status = 0;
  EXPECT_EQ(qxtest::Feed(Bytes(1200, 0x80), &ni, &status), kMsgBadValue);
  EXPECT_EQ(status, kStatusBadValue);
  EXPECT_EQ(pJPGCrop[0].pStripBuffer, nullptr);
}

TEST_F(Assembly, AnEmptySideHasNothingToDrain) {
  Ni ni = qxtest::CropNi(8, 100, 0, true, true, true, 0x1C);
  const qxtest::Drained d = qxtest::Drain(&ni);
  EXPECT_EQ(d.msg, kMsgBadValue);
  EXPECT_EQ(d.status, kStatusBadValue);
  EXPECT_EQ(d.height, 0);
}

// The two sides are separate pages: what goes to the rear stays out of the front.
TEST_F(Assembly, FrontAndRearAreAssembledApart) {
  const Image front = qxtest::MakePage(96, 128, 1, 21), rear = qxtest::MakeNoise(96, 128, 1, 22);
  const std::vector<Bytes> fs = qxtest::CutStrips(front, {64, 64}, 0x1C, Writer::Kit);
  const std::vector<Bytes> rs = qxtest::CutStrips(rear, {64, 64}, 0x1C, Writer::Kit);
  Ni nf = qxtest::CropNi(8, 96, 0, true, true, true, 0x1C, 300, 2), nr = nf;
  nf.InImage.CurPages = 1;
  nr.InImage.CurPages = 2;
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(qxtest::Feed(fs[i], &nf), kMsgSuccess);
    ASSERT_EQ(qxtest::Feed(rs[i], &nr), kMsgSuccess);
  }
  ExpectSameAsStrips(qxtest::Drain(&nr).data, rs);
  ExpectSameAsStrips(qxtest::Drain(&nf).data, fs);
}

// The library's first start and last stop empty both sides.
TEST_F(Assembly, LibraryStartAndStopResetBothSides) {
  const Image page = qxtest::MakePage(96, 64, 1, 31);
  const Bytes strip = qxtest::EncodeLines(page, 0, 64, 0x1C, Writer::Kit);
  Ni front = qxtest::CropNi(8, 96, 0, true, true, true, 0x1C, 300, 1), rear = front;
  rear.InImage.ScanType = 3;
  const int32_t count = nZYInitializeCount;
  nZYInitializeCount = 1;
  ASSERT_EQ(qxtest::Feed(strip, &front), kMsgSuccess);
  ASSERT_EQ(qxtest::Feed(strip, &rear), kMsgSuccess);
  TerminateLib();
  EXPECT_EQ(pJPGCrop[0].pFirst, nullptr);
  EXPECT_EQ(pJPGCrop[1].pFirst, nullptr);
  nZYInitializeCount = count;
}

}  // namespace
}  // namespace qx
