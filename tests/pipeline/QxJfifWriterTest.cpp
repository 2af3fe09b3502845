// The QXJFIF writer: byte goldens against streams made by libjpeg, the JBIG head, argument and
// memory failures, bounded walks over malformed chunks, the quantisation tables and the status map.
#include "pipeline/QxJfifWriter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <random>

#include "pipeline/JfifStatus.h"
#include "platform/Alloc.h"
#include "platform/Clock.h"
#include "tests/pipeline/JpegTestSupport.h"

namespace {

using qx::JfifFree;
using qx::JfifWrite;
using qx::JfifWriter;
using qxtest::Bytes;

constexpr int32_t kMiB = 1024 * 1024;

// Owns one writer for the length of a test: the writer starts zeroed and its memory is given back
// when the Page leaves scope, also when an ASSERT returns early. Tests build it in place and hand
// it on only by reference, since a copy would hold the same buffer pointers and free them a second
// time.
struct Page {
  JfifWriter w{};
  ~Page() { JfifFree(&w); }
  int32_t Write(const Bytes& data, int32_t final = 0) {
    return JfifWrite(&w, data.data(), static_cast<int32_t>(data.size()), final);
  }
  // The final call brings no bytes of its own, so null with length 0 is a valid argument pair as
  // long as the final flag is 1.
  int32_t Finish() { return JfifWrite(&w, nullptr, 0, 1); }
  // Copies from output, not from allocation. Until the page is completed the two are equal and the
  // copy starts with 1024 bytes kept free for the head, so data appended first is found at 1024;
  // after a successful final call output is where the finished stream begins.
  Bytes Stream() const { return Bytes(w.output, w.output + w.used); }
};

Bytes Slice(const Bytes& s, size_t from, size_t to) {
  return Bytes(s.begin() + static_cast<long>(from), s.begin() + static_cast<long>(to));
}

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// SOI, APP0 (JFIF 1.00, dots per inch) and the 58-byte comment segment of `stream`, checked
// field by field; returns those 78 bytes as they must be.
Bytes ExpectedHead(const Bytes& stream, uint16_t xDpi, uint16_t yDpi) {
  // Multi-byte fields are big-endian: 300 dpi is 0x012C, stored as 01 2C. The comment length
  // 0x0038 is 56 and counts its own two bytes, which leaves 54 text bytes and puts the end of the
  // head at 24 + 54 = 78.
  Bytes head = {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 'J', 'F', 'I', 'F', 0x00, 0x01, 0x00, 0x01,
                static_cast<uint8_t>(xDpi >> 8), static_cast<uint8_t>(xDpi), static_cast<uint8_t>(yDpi >> 8),
                static_cast<uint8_t>(yDpi), 0x00, 0x00, 0xFF, 0xFE, 0x00, 0x38};
  EXPECT_GE(stream.size(), 78u);
  // EXPECT_GE lets the function run on, so a short stream has to leave here before the loop
  // indexes up to byte 77. The caller's comparison then fails as well.
  if (stream.size() < 78) return head;
  // The text is taken from the stream itself and only has to be printable ASCII, so the tests fix
  // the length and place of the comment but not its wording.
  for (size_t i = 24; i < 78; ++i) {
    EXPECT_TRUE(stream[i] >= 0x20 && stream[i] < 0x7F) << "comment byte " << i;
    head.push_back(stream[i]);
  }
  return head;
}

void ExpectDecodes(const Bytes& stream) {
  const auto result = qxtest::Djpeg(stream.data(), stream.size());
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(result.errors, "");
}

// A position in the entropy data just after an FF byte (of a stuffed FF 00 pair).
size_t AfterStuffedFf(const Bytes& s, size_t from) {
  for (size_t i = from; i + 1 < s.size(); ++i) {
    if (s[i] == 0xFF && s[i + 1] == 0x00) return i + 1;
  }
  return 0;
}

TEST(JfifWriter, DevicePageInThreeChunksKeepsItsTablesAndDropsItsAppSegments) {
  qxtest::JpegOptions o;
  o.width = 120;
  o.height = 80;
  o.components = 3;
  o.samplingCode = 3;
  o.comment = "device comment";
  o.app1 = "device app1 data";
  const Bytes device = qxtest::EncodeJpeg(o);
  ASSERT_FALSE(device.empty());
  const auto segments = qxtest::HeaderSegments(device);
  const qxtest::Segment* sos = qxtest::FindSegment(segments, 0xDA);
  ASSERT_NE(sos, nullptr);
  const size_t dataStart = sos->offset + sos->size;
  // Starting 20 bytes into the scan keeps the cut well inside the entropy data, clear of the
  // headers.
  const size_t stuffed = AfterStuffedFf(device, dataStart + 20);
  ASSERT_GT(stuffed, 0u);

  // The expected page is the device stream without APP0, APP1 and comment segments. Its own start
  // marker is skipped by slicing from 2, because ExpectedHead already begins with one.
  const Bytes kept = qxtest::WithoutSegments(device, {0xE0, 0xE1, 0xFE});
  struct Cut {
    const char* name;
    size_t first, second;
  } cuts[] = {
      {"in the scan data", dataStart + 7, dataStart + (device.size() - dataStart) / 2},
      {"between FF and its stuffed 00", stuffed, stuffed + 9},
      {"before the last byte of the end marker", dataStart + 1, device.size() - 1},
  };
  for (const Cut& cut : cuts) {
    SCOPED_TRACE(cut.name);
    Page page;
    page.w.xDensity = 300;
    page.w.yDensity = 300;
    ASSERT_EQ(page.Write(Slice(device, 0, cut.first)), 1);
    ASSERT_EQ(page.Write(Slice(device, cut.first, cut.second)), 1);
    // Here the last data and the final flag arrive in one call. In the third case that chunk is
    // the lone D9 of the end marker; the comparison below also shows that no second end marker is
    // added.
    ASSERT_EQ(page.Write(Slice(device, cut.second, device.size()), 1), 1);
    EXPECT_EQ(page.w.inputIsJpeg, 1);
    EXPECT_EQ(page.w.width, 120);
    EXPECT_EQ(page.w.height, 80);
    // These values were never set by the test: the writer read them from the frame header, where
    // three components of 8 bits give 24.
    EXPECT_EQ(page.w.bitsPerPixel, 24);
    EXPECT_EQ(page.w.samplingCode, 3);
    const Bytes stream = page.Stream();
    EXPECT_EQ(stream, Concat({ExpectedHead(stream, 300, 300), Slice(kept, 2, kept.size())}));
    ExpectDecodes(stream);
  }
}

TEST(JfifWriter, StripsWithTheirOwnHeadersJoinIntoOnePageOfTheTallestHeight) {
  // One stream with a restart marker after every MCU row, cut after the second marker into two
  // strips that each carry the headers, as a device sends them.
  qxtest::JpegOptions o;
  o.restartRows = 1;
  const Bytes device = qxtest::EncodeJpeg(o);
  const auto segments = qxtest::HeaderSegments(device);
  const qxtest::Segment* sos = qxtest::FindSegment(segments, 0xDA);
  const qxtest::Segment* sof = qxtest::FindSegment(segments, 0xC0);
  ASSERT_TRUE(sos && sof);
  const size_t headerEnd = sos->offset + sos->size;
  size_t cut = 0;
  for (size_t i = headerEnd, seen = 0; i + 1 < device.size(); ++i) {
    // The counter is the last operand, so short-circuiting raises it only on a real restart marker
    // (FF D0 to FF D7). A stuffed FF 00 does not count.
    if (device[i] == 0xFF && device[i + 1] >= 0xD0 && device[i + 1] <= 0xD7 && ++seen == 2) {
      // The cut falls after the two marker bytes, so the restart marker stays with the first strip
      // and the joined scan data is the original without a gap or a repeat.
      cut = i + 2;
      break;
    }
  }
  ASSERT_GT(cut, 0u);
  Bytes strip1 = Slice(device, 0, cut);
  // In a frame segment the height follows the marker (2 bytes), the length (2) and the precision
  // (1), hence offsets 5 and 6, high byte first. Two MCU rows of 8 lines make 16.
  strip1[sof->offset + 5] = 0;
  strip1[sof->offset + 6] = 16;  // the first strip's frame tells only its own lines
  const Bytes strip2 = Concat({Slice(device, 0, headerEnd), Slice(device, cut, device.size())});

  Page page;
  page.w.xDensity = page.w.yDensity = 200;
  ASSERT_EQ(page.Write(strip1), 1);
  EXPECT_EQ(page.w.height, 16);
  ASSERT_EQ(page.Write(strip2), 1);
  // The larger height wins. The first strip's headers are the ones kept, so the comparison below
  // also requires that their 16 was overwritten with 48 on completion.
  EXPECT_EQ(page.w.height, 48);
  ASSERT_EQ(page.Finish(), 1);
  const Bytes kept = qxtest::WithoutSegments(device, {0xE0});
  const Bytes stream = page.Stream();
  EXPECT_EQ(stream, Concat({ExpectedHead(stream, 200, 200), Slice(kept, 2, kept.size())}));
  ExpectDecodes(stream);
}

// A page as a device sends it in strips: one libjpeg stream restarting after every `mcuRows`
// rows of MCUs, cut after each restart marker, each strip given the headers with its own height.
struct StripPage {
  Bytes whole;
  std::vector<Bytes> strips;
  std::vector<size_t> stripStarts;  // in the strips joined
  size_t headerSize = 0;            // of every strip, up to its scan data
  int lines = 0;
  int stripLines = 0;
};

StripPage MakeStripPage(qxtest::JpegOptions o, int mcuRows) {
  StripPage page;
  o.restartRows = mcuRows;
  page.whole = qxtest::EncodeJpeg(o);
  page.lines = o.height;
  // An MCU is 16 lines high for colour with sampling code 2 or 3 and 8 lines otherwise; gray
  // ignores the code. One MCU row of 2x2 colour is thus a 16-line strip, and two rows of 1x1
  // colour are 16 lines too.
  page.stripLines = mcuRows * (o.components == 3 && o.samplingCode >= 2 ? 16 : 8);
  const auto segments = qxtest::HeaderSegments(page.whole);
  const qxtest::Segment* sos = qxtest::FindSegment(segments, 0xDA);
  const qxtest::Segment* sof = qxtest::FindSegment(segments, 0xC0);
  // Leaves the strip list empty when a header is absent; callers assert the number of strips
  // before they index into it.
  if (!sos || !sof) return page;
  const Bytes& w = page.whole;
  const size_t headerEnd = sos->offset + sos->size;
  page.headerSize = headerEnd;
  size_t from = headerEnd, joined = 0;
  for (size_t i = headerEnd; i + 1 < w.size(); ++i) {
    const bool restart = w[i] == 0xFF && w[i + 1] >= 0xD0 && w[i + 1] <= 0xD7;
    const bool end = w[i] == 0xFF && w[i + 1] == 0xD9;
    if (!restart && !end) continue;
    // A restart marker is kept at the end of its strip, while the page's own end marker is left
    // out because each strip gets a fresh FF D9 below.
    const size_t to = restart ? i + 2 : i;
    // The last strip may be short: 72 lines in strips of 16 give four full strips and one of 72 -
    // 4 * 16 = 8 lines.
    const int lines = std::min(page.stripLines, page.lines - static_cast<int>(page.strips.size()) * page.stripLines);
    Bytes strip = Concat({Slice(w, 0, headerEnd), Slice(w, from, to), {0xFF, 0xD9}});
    strip[sof->offset + 5] = static_cast<uint8_t>(lines >> 8);
    strip[sof->offset + 6] = static_cast<uint8_t>(lines);
    // Recorded before the length is added, so it is the offset of this strip's FF D8 once the
    // strips are joined.
    page.stripStarts.push_back(joined);
    joined += strip.size();
    page.strips.push_back(std::move(strip));
    from = to;
    if (end) break;
  }
  return page;
}

Bytes Joined(const std::vector<Bytes>& parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// `all` cut at the given offsets (ascending).
std::vector<Bytes> CutAt(const Bytes& all, std::vector<size_t> cuts) {
  std::vector<Bytes> chunks;
  size_t from = 0;
  cuts.push_back(all.size());
  for (size_t cut : cuts) {
    chunks.push_back(Slice(all, from, cut));
    from = cut;
  }
  return chunks;
}

// The size must not be 0, or the loop would not advance. Ten bytes by 4 give cuts at 4 and 8 and
// chunks of 4, 4 and 2; a size of the whole length or more gives one chunk and no empty tail.
std::vector<Bytes> CutEvery(const Bytes& all, size_t size) {
  std::vector<size_t> cuts;
  for (size_t at = size; at < all.size(); at += size) cuts.push_back(at);
  return CutAt(all, cuts);
}

struct Written {
  Bytes stream;
  int32_t heightSeen = -1;  // the writer's page height before the final call
};

// The chunks through the writer, completed the way the application thread does: the page's
// size given before the final call.
Written WriteChunks(const std::vector<Bytes>& chunks, int lines) {
  Written out;
  Page page;
  page.w.xDensity = page.w.yDensity = 200;
  for (const Bytes& chunk : chunks) EXPECT_EQ(page.Write(chunk), 1);
  // Read before the override below, so a test can still see what height the writer worked out from
  // the strips alone.
  out.heightSeen = page.w.height;
  // Strip headers tell only their own lines, so the page height has to be in place before the
  // final call writes it into the kept frame header.
  page.w.height = lines;
  EXPECT_EQ(page.Finish(), 1);
  out.stream = page.Stream();
  return out;
}

struct StripCase {
  const char* name;
  int width, height, components, samplingCode, mcuRows;
  const char* comment;
};

// Between them the cases cover one and three components, MCU heights of 8 and 16, one and two MCU
// rows a strip, a comment to be dropped, and a last strip shorter than the rest (8 of 16 lines,
// then 4 of 16).
const StripCase kStripCases[] = {
    {"gray, one MCU row a strip", 64, 48, 1, 0, 1, nullptr},
    {"colour 2x2 with a comment, a short last strip", 120, 72, 3, 3, 1, "strip comment"},
    {"colour 1x1, two MCU rows a strip", 40, 36, 3, 0, 2, nullptr},
};

TEST(JfifWriterStrips, JoinIntoTheUnstripedStreamWhereverTheChunksCutThem) {
  for (const StripCase& c : kStripCases) {
    SCOPED_TRACE(c.name);
    qxtest::JpegOptions o;
    o.width = c.width;
    o.height = c.height;
    o.components = c.components;
    o.samplingCode = c.samplingCode;
    o.comment = c.comment;
    const StripPage page = MakeStripPage(o, c.mcuRows);
    ASSERT_GE(page.strips.size(), 3u);
    const Bytes all = Joined(page.strips);

    // One strip a chunk: the stream the strips were cut from, with the writer's head.
    const Written perStrip = WriteChunks(page.strips, page.lines);
    // This result is first checked against the uncut stream and then serves as the reference for
    // the other ways of cutting.
    const Bytes& expected = perStrip.stream;
    // Equals the height of a full strip: the strips' heights are not added up, and a short last
    // strip does not lower the value.
    EXPECT_EQ(perStrip.heightSeen, page.stripLines);
    const Bytes kept = qxtest::WithoutSegments(page.whole, {0xE0, 0xE1, 0xFE});
    EXPECT_EQ(expected, Concat({ExpectedHead(expected, 200, 200), Slice(kept, 2, kept.size())}));
    ExpectDecodes(expected);
    // Decoding each strip alone and stacking the rows must give the joined picture. This catches
    // scan data that was put together wrongly yet still decodes.
    Bytes stripPixels;
    for (const Bytes& strip : page.strips) {
      const qxtest::DecodedImage picture = qxtest::DecodeJpeg(strip);
      ASSERT_TRUE(picture.ok);
      stripPixels.insert(stripPixels.end(), picture.pixels.begin(), picture.pixels.end());
    }
    const qxtest::DecodedImage joined = qxtest::DecodeJpeg(expected);
    ASSERT_TRUE(joined.ok);
    EXPECT_EQ(joined.height, page.lines);
    EXPECT_TRUE(joined.pixels == stripPixels);

    EXPECT_EQ(WriteChunks({all}, page.lines).stream, expected) << "all strips in one chunk";
    // With size 1 each marker, length and header field is split between calls, so whatever the
    // writer has half read must survive from one call to the next. The larger sizes move the cuts
    // through the strips at differing phases.
    for (size_t size = 1; size <= 400; ++size) {
      EXPECT_EQ(WriteChunks(CutEvery(all, size), page.lines).stream, expected) << "chunks of " << size;
    }
    // Cuts at either side of a strip's end marker and between its FF and D9, inside the next
    // start marker, and at either side of a scan's first byte.
    std::vector<size_t> boundaries;
    for (size_t start : page.stripStarts) {
      // The offsets before start are the previous strip's end marker: start - 2 cuts before its
      // FF, start - 1 between FF and D9, start between the strips, and start + 1 inside the next
      // FF D8. The first strip has nothing before it.
      if (start > 0) boundaries.insert(boundaries.end(), {start - 2, start - 1, start, start + 1});
      const size_t scan = start + page.headerSize;
      boundaries.insert(boundaries.end(), {scan - 1, scan, scan + 1});
    }
    for (size_t cut : boundaries) {
      EXPECT_EQ(WriteChunks(CutAt(all, {cut}), page.lines).stream, expected) << "cut at " << cut;
    }
    // CutAt needs ascending offsets, and this run uses all of them at once, which yields many
    // chunks of a byte or two.
    std::sort(boundaries.begin(), boundaries.end());
    EXPECT_EQ(WriteChunks(CutAt(all, boundaries), page.lines).stream, expected) << "cut at every boundary";
  }
}

// A later strip whose headers break their rules, run on past any table set or are cut off gives
// nothing to the scan data: the page is the other strips'.
TEST(JfifWriterStrips, BrokenHeadersLeaveNothingInTheScanData) {
  qxtest::JpegOptions o;
  o.components = 3;
  const StripPage page = MakeStripPage(o, 1);
  // The default picture has 48 lines, cut here into strips of 8. The blocks below index strips 1
  // and 2 and rely on this count.
  ASSERT_EQ(page.strips.size(), 6u);
  const Bytes expected = WriteChunks(page.strips, page.lines).stream;

  {
    SCOPED_TRACE("headers far past any table set, then the other strips");
    // Each comment takes 260 bytes: two of marker and a length of 0x0102 = 258, which counts
    // itself and 256 filler bytes. The loop stops after 270 of them, at 70202 bytes.
    Bytes endless = {0xFF, 0xD8};
    while (endless.size() < 70000) {
      const Bytes comment = {0xFF, 0xFE, 0x01, 0x02};
      endless.insert(endless.end(), comment.begin(), comment.end());
      endless.insert(endless.end(), 256, 'x');
    }
    // A well-formed scan header after the overlong run, followed by 300 data bytes and an end
    // marker. None of these may reach the page, although the strip looks regular again from here
    // on.
    const Bytes lateScan = {0xFF, 0xDA, 0x00, 0x08, 0x01, 0x01, 0x00, 0x00, 0x3F, 0x00};
    endless.insert(endless.end(), lateScan.begin(), lateScan.end());
    endless.insert(endless.end(), 300, 0x55);
    endless.insert(endless.end(), {0xFF, 0xD9});
    std::vector<Bytes> strips = page.strips;
    // Placed after the first strip, so the page already has its headers and the four chunk sizes
    // must all lead back to the page without this strip.
    strips.insert(strips.begin() + 1, endless);
    const Bytes all = Joined(strips);
    for (size_t size : {size_t{1}, size_t{97}, size_t{4096}, all.size()}) {
      const Bytes stream = WriteChunks(CutEvery(all, size), page.lines).stream;
      EXPECT_EQ(stream, expected) << "chunks of " << size;
    }
  }
  {
    SCOPED_TRACE("a strip's headers cut off at the page's end");
    // Runs from a lone FF up to complete headers with no scan data behind them. Each cut is tried
    // as a chunk of its own and again joined to the earlier strips, since the writer meets the
    // fragment differently in the two.
    for (size_t cut = 1; cut <= page.headerSize; ++cut) {
      std::vector<Bytes> chunks = page.strips;
      chunks.push_back(Slice(page.strips[1], 0, cut));
      EXPECT_EQ(WriteChunks(chunks, page.lines).stream, expected) << "cut at " << cut;
      EXPECT_EQ(WriteChunks({Joined(chunks)}, page.lines).stream, expected) << "cut at " << cut;
    }
  }
  {
    SCOPED_TRACE("a segment length below 2");
    std::vector<Bytes> strips = page.strips;
    const auto segments = qxtest::HeaderSegments(strips[2]);
    const qxtest::Segment* dqt = qxtest::FindSegment(segments, 0xDB);
    ASSERT_NE(dqt, nullptr);
    // A segment length counts its own two bytes, so 1 cannot be valid and gives no place for the
    // next segment to start. The whole strip is expected to drop out.
    strips[2][dqt->offset + 2] = 0;
    strips[2][dqt->offset + 3] = 1;
    // The reference is the page written without the third strip. Both sides are completed with the
    // same height, so only the scan data could differ.
    std::vector<Bytes> others = page.strips;
    others.erase(others.begin() + 2);
    const Bytes withoutIt = WriteChunks(others, page.lines).stream;
    for (size_t size : {size_t{1}, size_t{100}}) {
      EXPECT_EQ(WriteChunks(CutEvery(Joined(strips), size), page.lines).stream, withoutIt) << "chunks of " << size;
    }
  }
}

// Entropy data made by libjpeg with the writer's tables, wrapped by the writer, must give
// libjpeg's own stream but for the JFIF head.
struct HeaderlessCase {
  int bits;
  int samplingCode;
};

// Each parameter is a page whose chunks carry bare entropy data, so the writer has to make the
// tables, frame and scan headers from its fields.
class HeaderlessPage : public ::testing::TestWithParam<HeaderlessCase> {};

TEST_P(HeaderlessPage, GetsTheHeadersThatLibjpegWritesForTheSameTables) {
  const HeaderlessCase c = GetParam();
  const int components = c.bits == 24 ? 3 : 1;
  uint8_t luminance[64], chrominance[64];
  // The same two arrays go to libjpeg and to the writer, which makes the quantisation segments
  // comparable. They are declared before the Page and outlive its final call, which is when the
  // tables are needed.
  ASSERT_EQ(qx::JfifQuantTables(6, components, c.samplingCode, 64, 48, luminance, chrominance), 1);
  qxtest::JpegOptions o;
  o.components = components;
  o.samplingCode = c.samplingCode;
  o.luminance = luminance;
  o.chrominance = chrominance;
  // Without a JFIF segment the reference goes from its start marker straight on to the rest, so
  // everything from offset 2 can follow the writer's own head.
  o.jfifHeader = false;
  const Bytes reference = qxtest::EncodeJpeg(o);
  const Bytes entropy = qxtest::EntropyData(reference);
  ASSERT_GT(entropy.size(), 10u);

  Page page;
  page.w.bitsPerPixel = c.bits;
  page.w.width = 64;
  page.w.height = 48;
  // The two densities differ so that swapped fields in the head would show.
  page.w.xDensity = 150;
  page.w.yDensity = 600;
  page.w.samplingCode = c.samplingCode;
  page.w.luminanceTable = luminance;
  page.w.chrominanceTable = chrominance;
  const size_t half = entropy.size() / 2;
  ASSERT_EQ(page.Write(Slice(entropy, 0, half)), 1);
  ASSERT_EQ(page.Write(Slice(entropy, half, entropy.size())), 1);
  ASSERT_EQ(page.Finish(), 1);
  const Bytes stream = page.Stream();
  EXPECT_EQ(stream, Concat({ExpectedHead(stream, 150, 600), Slice(reference, 2, reference.size())}));
  ExpectDecodes(stream);
}

INSTANTIATE_TEST_SUITE_P(Pages, HeaderlessPage,
                         ::testing::Values(HeaderlessCase{8, 0}, HeaderlessCase{24, 0}, HeaderlessCase{24, 1},
                                           HeaderlessCase{24, 2}, HeaderlessCase{24, 3}));

TEST(JfifWriter, HeaderlessGrayHeadIsLaidOutInOrder) {
  uint8_t luminance[64];
  // Values 1 to 64 in row order make each table entry name its own position, so a wrong scan order
  // is visible in the bytes.
  for (int i = 0; i < 64; ++i) luminance[i] = static_cast<uint8_t>(i + 1);
  Page page;
  page.w.bitsPerPixel = 8;
  page.w.width = 0x1234;
  page.w.height = 0x0567;
  page.w.luminanceTable = luminance;
  ASSERT_EQ(page.Write({0x12, 0x34}, 1), 1);
  const Bytes s = page.Stream();
  // Head 78, quantisation segment 2 + 2 + 1 + 64 = 69, frame header 13, Huffman tables 33 + 183 =
  // 216, scan header 10, data 2, end marker 2: 390 in all. The offsets 147, 160 and 376 below are
  // running sums of these.
  ASSERT_EQ(s.size(), 78u + 69 + 13 + 216 + 10 + 2 + 2);
  // Zig-zag order visits row-order positions 0, 1, 8, 16, 9, 2, and each entry is its position
  // plus 1. The length 0x43 is 67: itself, the table id byte and 64 entries.
  const Bytes dqtHead = {0xFF, 0xDB, 0x00, 0x43, 0x00, 1, 2, 9, 17, 10, 3};  // zig-zag order
  EXPECT_EQ(Slice(s, 78, 78 + dqtHead.size()), dqtHead);
  EXPECT_EQ(s[78 + 68], 64);
  // Height comes before width in the frame header, so 0x0567 precedes 0x1234. The length 0x0B is 8
  // fixed bytes plus 3 for the one component.
  const Bytes sof = {0xFF, 0xC0, 0x00, 0x0B, 0x08, 0x05, 0x67, 0x12, 0x34, 0x01, 0x01, 0x11, 0x00};
  EXPECT_EQ(Slice(s, 147, 160), sof);
  EXPECT_EQ(Slice(s, 160, 162), (Bytes{0xFF, 0xC4}));
  EXPECT_EQ(Slice(s, 160 + 33, 160 + 35), (Bytes{0xFF, 0xC4}));
  const Bytes sos = {0xFF, 0xDA, 0x00, 0x08, 0x01, 0x01, 0x00, 0x00, 0x3F, 0x00, 0x12, 0x34, 0xFF, 0xD9};
  EXPECT_EQ(Slice(s, 376, s.size()), sos);
}

TEST(JfifWriter, OneBitPageGetsTheJbigHead) {
  Page page;
  page.w.bitsPerPixel = 1;
  page.w.width = 2480;
  page.w.height = 3508;
  ASSERT_EQ(page.Write({0x11, 0x22, 0x33}), 1);
  ASSERT_EQ(page.Write({0x44}), 1);
  ASSERT_EQ(page.Finish(), 1);
  // Width 2480 is 0x09B0 and height 3508 is 0x0DB4, each as four big-endian bytes. The head is 20
  // bytes, the four data bytes follow unchanged, and unlike a JPEG page nothing is added at the
  // end.
  const Bytes expected = {0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x09, 0xB0, 0x00, 0x00, 0x0D, 0xB4,
                          0x00, 0x00, 0x00, 0x80, 0x10, 0x00, 0x00, 0x40, 0x11, 0x22, 0x33, 0x44};
  EXPECT_EQ(page.Stream(), expected);
}

TEST(JfifWriter, BadArgumentsAreRefused) {
  const uint8_t data[4] = {1, 2, 3, 4};
  EXPECT_EQ(JfifWrite(nullptr, data, 4, 0), -1);
  // Each row departs in one value from an accepted call (10 x 10, sampling code 0, 4 bytes, not
  // final), so a refusal can only come from that value. 65536 is the first size that no longer
  // fits a 16-bit field; 65535 is accepted in a later test.
  struct Case {
    const char* name;
    int32_t width, height, sampling, length, final;
  } cases[] = {
      {"negative final flag", 10, 10, 0, 4, -1}, {"negative width", -1, 10, 0, 4, 0},
      {"width past 16 bits", 65536, 10, 0, 4, 0}, {"negative height", 10, -1, 0, 4, 0},
      {"height past 16 bits", 10, 65536, 0, 4, 0}, {"sampling code 4", 10, 10, 4, 4, 0},
      {"negative sampling code", 10, 10, -1, 4, 0}, {"negative length", 10, 10, 0, -4, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Page page;
    page.w.width = c.width;
    page.w.height = c.height;
    page.w.samplingCode = c.sampling;
    page.w.bitsPerPixel = 8;
    EXPECT_EQ(JfifWrite(&page.w, data, c.length, c.final), -1);
  }
}

TEST(JfifWriter, FinalCallFailures) {
  uint8_t table[64] = {};
  {
    SCOPED_TRACE("nothing written");
    Page page;
    page.w.bitsPerPixel = 8;
    page.w.luminanceTable = table;
    // An empty page has a result of its own, -4, apart from the -1 for bad settings.
    EXPECT_EQ(page.Finish(), -4);
  }
  struct Case {
    const char* name;
    int32_t bits;
    const uint8_t* luminance;
    const uint8_t* chrominance;
  } cases[] = {
      {"bits per pixel 12", 12, table, table},
      {"gray without luminance table", 8, nullptr, table},
      {"colour without luminance table", 24, nullptr, table},
      {"colour without chrominance table", 24, table, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Page page;
    page.w.bitsPerPixel = c.bits;
    page.w.width = page.w.height = 8;
    page.w.luminanceTable = c.luminance;
    page.w.chrominanceTable = c.chrominance;
    // Appending succeeds with these settings; the bit depth and the tables are judged only by the
    // final call.
    ASSERT_EQ(page.Write({0xAB, 0xCD}), 1);
    EXPECT_EQ(page.Finish(), -1);
    // The page stays as appended: the caller may still complete it.
    EXPECT_EQ(page.w.output, page.w.allocation);
    page.w.bitsPerPixel = c.bits == 12 ? 8 : c.bits;
    page.w.luminanceTable = page.w.chrominanceTable = table;
    ASSERT_EQ(page.Finish(), 1);
    const Bytes s = page.Stream();
    // The data bytes appear once, directly before the end marker, so the failed attempt left no
    // trace in the page.
    EXPECT_EQ(Slice(s, s.size() - 4, s.size()), (Bytes{0xAB, 0xCD, 0xFF, 0xD9}));
  }
}

TEST(JfifWriter, CompletedStreamTakesNoMoreData) {
  uint8_t table[64] = {};
  Page page;
  page.w.bitsPerPixel = 24;
  page.w.luminanceTable = page.w.chrominanceTable = table;
  ASSERT_EQ(page.Write({1, 2, 3}, 1), 1);
  const Bytes before = page.Stream();
  // After completion both further data and a second final call are refused, and the copy taken
  // before them must still match byte for byte.
  EXPECT_EQ(page.Write({4, 5, 6}), -1);
  EXPECT_EQ(page.Finish(), -1);
  EXPECT_EQ(page.Stream(), before);
}

// Allocation failures and the sleep divisor are global state, so they are reset after each test,
// also after a failed one. The divisor shortens the waits that the retries would otherwise spend.
class JfifWriterMemory : public ::testing::Test {
 protected:
  void SetUp() override { qx::SetSleepDivisor(1000); }
  void TearDown() override {
    qx::FailAllocationsClear();
    qx::SetSleepDivisor(1);
  }
};

TEST_F(JfifWriterMemory, FirstAllocationRetriesBeforeGivingUp) {
  {
    Page page;
    page.w.bitsPerPixel = 8;
    // A hundred failures in a row exhaust the writer and give -5, while the 99 of the second block
    // still end in success, which fixes the number of attempts at exactly 100.
    qx::FailAllocationsAfter(0, 100);
    EXPECT_EQ(page.Write({1, 2, 3}), -5);
    EXPECT_EQ(page.w.allocation, nullptr);
  }
  {
    Page page;
    page.w.bitsPerPixel = 8;
    qx::FailAllocationsAfter(0, 99);
    EXPECT_EQ(page.Write({1, 2, 3}), 1);
    EXPECT_EQ(page.w.capacity, 4 * kMiB);
  }
}

TEST_F(JfifWriterMemory, GrowthKeepsTheDataOrFailsWithoutLosingIt) {
  Page page;
  page.w.bitsPerPixel = 8;
  const Bytes first(1000, 0x5A);
  ASSERT_EQ(page.Write(first), 1);
  ASSERT_EQ(page.w.capacity, 4 * kMiB);
  const int32_t used = page.w.used;
  Bytes big(5 * kMiB, 0);
  // A changing pattern, unlike the constant first chunk, reveals bytes that were shifted or lost
  // while the buffer grew.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 7);

  qx::FailAllocationsAfter(0, 100);
  EXPECT_EQ(page.Write(big), -5);
  // The same used and capacity after the failure are what let the caller simply repeat the call,
  // as happens below.
  EXPECT_EQ(page.w.used, used);
  EXPECT_EQ(page.w.capacity, 4 * kMiB);
  qx::FailAllocationsClear();

  ASSERT_EQ(page.Write(big), 1);
  EXPECT_EQ(page.w.capacity, 6 * kMiB);  // grown in 2 MiB steps past 1024 + 1000 + 2 + 5 MiB + 2
  EXPECT_EQ(Slice(page.Stream(), 1024, 2024), first);
  // The second chunk starts at 2024, right after the first, although used stood at 1024 + 1000 +
  // 2: the two bytes kept after the data are overwritten by the next append.
  EXPECT_EQ(Slice(page.Stream(), 2024, 2024 + big.size()), big);
}

TEST(JfifWriter, FirstCapacityIsComputedWithoutOverflow) {
  // 8192 x 8192 blocks give a factor of 498; 5 MiB times that does not fit 32 bits.
  Page page;
  page.w.bitsPerPixel = 8;
  page.w.width = page.w.height = 65535;
  const Bytes chunk(5 * kMiB, 0x33);
  ASSERT_EQ(page.Write(chunk), 1);
  // 5242880 * 498 is 2610954240, above INT32_MAX (2147483647), so the capacity is capped there
  // instead of wrapping to a negative number.
  EXPECT_EQ(page.w.capacity, INT32_MAX);
  EXPECT_EQ(page.w.used, 1024 + 5 * kMiB + 2);
}

TEST(JfifWriter, FirstCapacityFollowsThePageSize) {
  // Blocks are 8 x 8, rounded up: 2480 x 3508 is 310 * 439 = 136090, and 9000 wide at 2048 lines
  // is 1125 * 256 = 288000. The capacities 10, 8 and 11 MiB are each chunk times factor plus 2
  // MiB: 8 + 2, 6 + 2 and 9 + 2.
  struct Case {
    int32_t width, height, length, capacity;
  } cases[] = {
      {0, 0, 1 * kMiB, 10 * kMiB},           // no width: factor 8
      {2480, 3508, 1 * kMiB, 4 * kMiB},      // 136090 blocks: factor 2, raised to 4 MiB
      {2480, 3508, 3 * kMiB, 8 * kMiB},
      {9000, 10, 3 * kMiB, 11 * kMiB},       // a height below 32 counts as 2048: factor 3
  };
  for (const Case& c : cases) {
    Page page;
    page.w.bitsPerPixel = 8;
    page.w.width = c.width;
    page.w.height = c.height;
    ASSERT_EQ(page.Write(Bytes(static_cast<size_t>(c.length), 1)), 1);
    EXPECT_EQ(page.w.capacity, c.capacity) << c.width << " x " << c.height;
  }
}

// Chunks that begin like JPEG but break off or lie about their segment lengths: every read stays
// inside the chunk (the sanitizer build checks), and the call completes.
TEST(JfifWriter, MalformedChunksAreWalkedWithinTheirLength) {
  // The list breaks off after a marker, inside a length, and inside a frame header before its
  // height, and claims lengths of 0 and 1, which cannot hold the length field, or of 65535 with
  // one byte present. Lengths 8 and 9 with three components leave the component entries out or cut
  // them.
  const Bytes chunks[] = {
      {0xFF, 0xD8, 0xFF, 0xD9},
      {0xFF, 0xD8, 0xFF, 0xE0},
      {0xFF, 0xD8, 0xFF, 0xE0, 0xFF},
      {0xFF, 0xD8, 0xFF, 0xE0, 0xFF, 0xFF, 0x01},
      {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x00, 0x11},
      {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x01, 0x11},
      {0xFF, 0xD8, 0xFF, 0xC0, 0x00, 0x04, 0x08, 0x00},
      {0xFF, 0xD8, 0xFF, 0xC0, 0x00, 0x0B},
      {0xFF, 0xD8, 0xFF, 0xC0, 0x00, 0x0B, 0x08},
      {0xFF, 0xD8, 0xFF, 0xC0, 0x00, 0x08, 0x08, 0x00, 0x10, 0x00, 0x10, 0x03},
      {0xFF, 0xD8, 0xFF, 0xC0, 0x00, 0x09, 0x08, 0x00, 0x10, 0x00, 0x10, 0x03, 0x01},
      {0xFF, 0xD8, 0xFF, 0xDA, 0x00, 0x30, 0x01},
      {0xFF, 0xD8, 0xFF, 0xFE, 0x00, 0x02, 0xFF},
  };
  // A completed stream ends with its end marker, also when the page stops inside the frame
  // header whose height the final call writes.
  auto endsWithEoi = [](const Page& page) {
    return page.w.used >= 2 && page.w.output[page.w.used - 2] == 0xFF && page.w.output[page.w.used - 1] == 0xD9;
  };
  for (const Bytes& first : chunks) {
    for (const Bytes& later : chunks) {
      // The null entry writes only the first chunk, so a page is also completed right where that
      // chunk breaks off, with no later bytes to continue it.
      for (const Bytes* last : {&later, static_cast<const Bytes*>(nullptr)}) {
        Page page;
        ASSERT_EQ(page.Write(first), 1);
        if (last != nullptr) {
          ASSERT_EQ(page.Write(*last), 1);
        }
        // A height the chunks do not contain forces the final call to write into the frame header,
        // including one that the page's data ends within.
        page.w.height = 300;
        const int32_t result = page.Finish();
        // Both results are accepted because some of these pages have no usable headers; the point
        // is that the bounds below hold either way.
        EXPECT_TRUE(result == 1 || result == -1);
        EXPECT_GE(page.w.used, 0);
        EXPECT_LE(page.w.used, page.w.capacity);
        if (result == 1) {
          EXPECT_TRUE(endsWithEoi(page));
        }
      }
    }
  }
  // The seed is fixed, so a failing round comes back identically on the next run.
  std::mt19937 random(7);
  for (int round = 0; round < 300; ++round) {
    // The length is 4 to 1503 bytes, so the three bytes forced below exist. Roughly a third of the
    // rest are FF, which makes false markers and lengths frequent.
    Bytes chunk(4 + random() % 1500);
    for (uint8_t& b : chunk) b = random() % 3 == 0 ? 0xFF : static_cast<uint8_t>(random());
    chunk[0] = 0xFF;
    chunk[1] = 0xD8;
    chunk[2] = 0xFF;
    Page page;
    ASSERT_EQ(page.Write(chunk), 1);
    ASSERT_EQ(page.Write(chunk), 1);
    const int32_t result = page.Finish();
    EXPECT_TRUE(result == 1 || result == -1);
    EXPECT_LE(page.w.used, page.w.capacity);
  }
}

TEST(JfifQuantTables, ScaleFollowsThePageSizeAndQuality) {
  uint8_t lum[64], chrom[64];
  // 135000 blocks at quality 8: f = 12, so v = (entry + 11) / 12, at least 4.
  ASSERT_EQ(qx::JfifQuantTables(8, 1, 0, 3000, 2880, lum, chrom), 1);
  const uint8_t lumBase[8] = {16, 11, 10, 16, 24, 40, 51, 61};
  // Worked through: 16 gives 27 / 12 = 2, raised to 4; 51 gives 62 / 12 = 5; 61 gives 72 / 12 = 6.
  // Integer division after adding f - 1 rounds up.
  for (int i = 0; i < 8; ++i) EXPECT_EQ(lum[i], std::max(4, (lumBase[i] + 11) / 12)) << i;
  EXPECT_EQ(lum[0], 4);
  // The chrominance table is filled for a gray page too; 110 / 12 gives 9.
  EXPECT_EQ(chrom[63], (99 + 11) / 12);

  // Below 40000 blocks a page counts as 40000 blocks.
  uint8_t small[64], small2[64], counted[64], counted2[64];
  // 100 x 100 is 13 * 13 = 169 blocks and 1600 x 1600 is exactly 200 * 200 = 40000, so both must
  // give the same tables.
  ASSERT_EQ(qx::JfifQuantTables(8, 3, 0, 100, 100, small, small2), 1);
  ASSERT_EQ(qx::JfifQuantTables(8, 3, 0, 1600, 1600, counted, counted2), 1);
  EXPECT_EQ(0, std::memcmp(small, counted, 64));
  EXPECT_EQ(0, std::memcmp(small2, counted2, 64));

  // Quality 0 counts as 1; gray ignores the sampling code; colour 2 x 2 quantises finer.
  uint8_t a[64], b[64], c[64], d[64];
  // Sampling code 7 would be refused for colour, but with one component it is not looked at.
  ASSERT_EQ(qx::JfifQuantTables(0, 1, 7, 3000, 2880, a, b), 1);
  ASSERT_EQ(qx::JfifQuantTables(1, 1, 0, 3000, 2880, c, d), 1);
  EXPECT_EQ(0, std::memcmp(a, c, 64));
  ASSERT_EQ(qx::JfifQuantTables(8, 3, 3, 3000, 2880, a, b), 1);
  // The last entry is compared because the first already sits at the lower limit of 4 and could
  // not show a finer table.
  EXPECT_LT(a[63], lum[63]);
  // A huge page keeps the scale at 1: the base tables themselves.
  ASSERT_EQ(qx::JfifQuantTables(1, 3, 0, INT32_MAX, INT32_MAX, a, b), 1);
  EXPECT_EQ(a[0], 16);
  EXPECT_EQ(b[0], 17);
}

// Both output arrays are required even for a gray page, and only 1 or 3 components are known.
// Colour accepts sampling codes 0 to 3, so 4 and -1 lie just outside.
TEST(JfifQuantTables, RefusesWhatItCannotCompute) {
  uint8_t lum[64], chrom[64];
  EXPECT_EQ(qx::JfifQuantTables(8, 1, 0, 100, 100, nullptr, chrom), -1);
  EXPECT_EQ(qx::JfifQuantTables(8, 1, 0, 100, 100, lum, nullptr), -1);
  EXPECT_EQ(qx::JfifQuantTables(8, 2, 0, 100, 100, lum, chrom), -1);
  EXPECT_EQ(qx::JfifQuantTables(8, 3, 4, 100, 100, lum, chrom), -1);
  EXPECT_EQ(qx::JfifQuantTables(8, 3, -1, 100, 100, lum, chrom), -1);
}

TEST(MapJfifStatus, GivesAStatusForEveryFailure) {
  // -9 and INT32_MIN are not among the writer's listed failures and fall to the general -2999.
  // INT32_MIN also has no positive counterpart, so a mapping that negated its input would overflow
  // on it. Both 0 and 1 count as success.
  const std::pair<int32_t, int32_t> cases[] = {
      {-7, -2999}, {-4, -2999}, {-2, -2999}, {-6, -2006}, {-5, -2006}, {-8, -2005}, {-3, -2005},
      {-1, -2005}, {-9, -2999}, {INT32_MIN, -2999}, {1, 0}, {0, 0},
  };
  for (const auto& [result, status] : cases) EXPECT_EQ(qx::MapJfifStatus(result), status) << result;
}

}  // namespace
