// Parsing headers and entropy data of streams made by libjpeg, and refusing what the codec
// cannot decode or what is damaged.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "JpegStreams.h"
#include "imagelib/JPGDecoder.h"
#include "imagelib/JPGJpegLib.h"

namespace qx {
namespace {

using qxtest::Bytes;
using qxtest::JpegParams;
using qxtest::MakeJpeg;

// Holds what one ZYJPGWriteJFIF call reports. Starting the outputs at -1 keeps a value that was
// never stored apart from a real 0, such as the stripMcus of a stream without restart intervals.
struct Info {
  int32_t result = 0, bpp = -1, width = -1, height = -1, xres = -1, yres = -1, mcus = -1, strips = -1,
          stripMcus = -1, mcuW = -1, mcuH = -1;
};

// A header query passes a null id and flag 1; a full parse passes the address of id and flag 0.
// ZYJPGResetJpeg is called either way, and after a header query it gets the initial id of 0.
Info Query(const Bytes& s, bool headerOnly = true) {
  Info i;
  int32_t id = 0;
  i.result = ZYJPGWriteJFIF(headerOnly ? nullptr : &id, s.data(), static_cast<uint32_t>(s.size()),
                            headerOnly ? 1 : 0, &i.bpp, &i.width, &i.height, &i.xres, &i.yres, &i.mcus, &i.strips,
                            &i.stripMcus, &i.mcuW, &i.mcuH);
  ZYJPGResetJpeg(&id);
  return i;
}

struct ContextDeleter {
  void operator()(JPGCodecContext* c) const { jpgFreeContext(c); }
};
using Context = std::unique_ptr<JPGCodecContext, ContextDeleter>;

// A full parse into a context of the test's own.
Context Parse(const Bytes& s, int32_t* result, bool headerOnly = false) {
  // The context is returned even when parsing fails, so callers must check *result before
  // following its tables or chunks. The unique_ptr frees it through jpgFreeContext.
  Context c(jpgNewContext());
  *result = jpgReadJFIFInfo(c.get(), s.data(), static_cast<uint32_t>(s.size()), headerOnly ? 1 : 0);
  return c;
}

// Copies the chunk list into plain vectors that can be compared with ExpectedSegments. It takes
// capacity as the length of the data, so a chunk allocated larger than its contents would fail
// those comparisons.
std::vector<Bytes> Chunks(const JPGCodecContext* c) {
  std::vector<Bytes> out;
  for (const EcsChunk* e = c->chunkHead; e; e = e->next) out.emplace_back(e->data, e->data + e->capacity);
  return out;
}

// Finds the baseline frame marker only; a progressive frame starts with C2. The returned offset is
// that of the FF byte, so the length field is at +2 and the payload at +4.
long Sof(const Bytes& s) { return qxtest::FindMarker(s, 0xC0); }
long Sos(const Bytes& s) { return qxtest::FindMarker(s, 0xDA); }

TEST(HeaderReader, AcceptedStreamsAnswerTheHeaderQuery) {
  struct Case {
    const char* what;
    JpegParams params;
    int32_t bpp, mcuW, mcuH;
  };
  JpegParams gray;
  gray.space = JCS_GRAYSCALE;
  JpegParams s444;
  s444.lumaH = s444.lumaV = 1;
  JpegParams s420;
  JpegParams s422;
  s422.lumaV = 1;
  JpegParams s12;
  s12.lumaH = 1;
  const Case cases[] = {
      {"gray", gray, 8, 8, 8},        {"4:4:4", s444, 24, 8, 8},   {"4:2:0", s420, 24, 16, 16},
      {"4:2:2", s422, 24, 16, 8},     {"1x2", s12, 24, 8, 16},
  };
  // Neither 70 nor 45 is a multiple of 8 or 16, so each case has partial MCUs at the right and
  // bottom edges. The densities differ so that swapped axes would show.
  for (const Case& c : cases) {
    JpegParams params = c.params;
    params.width = 70;
    params.height = 45;
    params.xDensity = 300;
    params.yDensity = 200;
    const Bytes s = MakeJpeg(params);
    const Info i = Query(s);
    EXPECT_EQ(i.result, 1) << c.what;
    EXPECT_EQ(i.bpp, c.bpp) << c.what;
    EXPECT_EQ(i.width, 70) << c.what;
    EXPECT_EQ(i.height, 45) << c.what;
    EXPECT_EQ(i.xres, 300) << c.what;
    EXPECT_EQ(i.yres, 200) << c.what;
    EXPECT_EQ(i.mcuW, c.mcuW) << c.what;
    EXPECT_EQ(i.mcuH, c.mcuH) << c.what;
    // Both divisions round up. For 4:2:0 this is (85 / 16) * (60 / 16) = 5 * 3 = 15 MCUs, for
    // 4:4:4 it is 9 * 6 = 54.
    EXPECT_EQ(i.mcus, ((70 + c.mcuW - 1) / c.mcuW) * ((45 + c.mcuH - 1) / c.mcuH)) << c.what;
    EXPECT_EQ(i.strips, 1) << c.what;
    // Without a restart interval the whole scan is one strip, and its MCU count is reported as 0
    // rather than the total.
    EXPECT_EQ(i.stripMcus, 0) << c.what;
    // The full parse of the same stream succeeds and leaves the decoding tables built.
    int32_t r = 0;
    Context ctx = Parse(s, &r);
    ASSERT_EQ(r, 1) << c.what;
    ASSERT_NE(ctx->zeroPosition, nullptr);
    // Counted from the high bit starting at 0, the first zero bit of 0xFE is bit 7.
    EXPECT_EQ(ctx->zeroPosition[0xFE], 7);
    EXPECT_EQ(ctx->chunkCurrent, ctx->chunkHead);
    for (int k = 0; k < ctx->components; ++k) {
      // Sampling times replication must fill the MCU for every component. In 4:2:0 luminance has 2
      // * 1 and chrominance 1 * 2, both equal to 16 / 8.
      EXPECT_EQ(ctx->hReplication[k] * ctx->hSampling[k], c.mcuW / 8) << c.what;
      EXPECT_EQ(ctx->vReplication[k] * ctx->vSampling[k], c.mcuH / 8) << c.what;
      const JPGQuantTable* q = ctx->quant[ctx->quantSelector[k]];
      ASSERT_NE(q, nullptr);
      // This works out as four times the raw value: 16 gives (262144 + 2048) >> 12 = 64, the
      // rounding term being shifted away.
      EXPECT_EQ(q->scaled[0], (q->raw[0] * 16384 + 2048) >> 12);
      EXPECT_GT(ctx->dc[ctx->dcSelector[k]]->codeCount, 0);
      EXPECT_GT(ctx->ac[ctx->acSelector[k]]->shortCount, 0);
    }
    EXPECT_EQ(Chunks(ctx.get()), qxtest::ExpectedSegments(s)) << c.what;
  }
}

TEST(HeaderReader, QuantisationTablesAreStoredInRowMajorOrder) {
  JpegParams params;
  params.space = JCS_GRAYSCALE;
  Bytes s = MakeJpeg(params);
  const long dqt = qxtest::FindMarker(s, 0xDB);
  // The values start 5 bytes after the marker's FF: two marker bytes, two length bytes and one
  // byte for precision and table id. Numbering them by position shows where each one lands. Left
  // in zig-zag order, raw[8] would be 9 instead of 3, while entries 0, 1 and 63 are the same in
  // both orders.
  for (int k = 0; k < 64; ++k) s[dqt + 5 + k] = static_cast<uint8_t>(k + 1);  // zig-zag position + 1
  int32_t r = 0;
  Context c = Parse(s, &r, true);
  ASSERT_EQ(r, 1);
  const uint8_t* raw = c->quant[0]->raw;
  EXPECT_EQ(raw[0], 1);
  EXPECT_EQ(raw[1], 2);   // (0,1) is zig-zag position 1
  EXPECT_EQ(raw[8], 3);   // (1,0) is position 2
  EXPECT_EQ(raw[16], 4);  // (2,0) is position 3
  EXPECT_EQ(raw[63], 64);
}

TEST(HeaderReader, UnsupportedAndDamagedStreamsAreRefused) {
  JpegParams base;
  const Bytes plain = MakeJpeg(base);
  // Returns a copy with one byte changed, so each case has a single defect and plain stays intact.
  auto patched = [&](long at, uint8_t value) {
    Bytes s = plain;
    s[at] = value;
    return s;
  };
  JpegParams progressive;
  progressive.progressive = true;
  JpegParams cmyk;
  cmyk.space = JCS_CMYK;
  JpegParams wideTables;
  wideTables.quality = 1;
  wideTables.forceBaseline = false;  // quantisers above 255: 16-bit tables
  // Offsets used below, from each marker's FF. Frame: +4 precision, +8 width low byte, +9
  // component count, +11 and +12 sampling and quantisation selector of the first component. Scan:
  // +4 component count, +6 table selectors of the first component, then +12 for the end of the
  // spectral range, after three two-byte component entries and the start byte.
  const long sof = Sof(plain), sos = Sos(plain), dqt = qxtest::FindMarker(plain, 0xDB),
             dht = qxtest::FindMarker(plain, 0xC4);
  // Offset 2 is right after SOI, which puts this segment ahead of the stream's own JFIF segment.
  // The explicit length 6 keeps the embedded zero and the byte after it.
  const Bytes jfxx = qxtest::Insert(plain, 2, qxtest::Segment(0xE0, qxtest::Text(std::string("JFXX\0\x10", 6))));
  struct Case {
    const char* what;
    Bytes stream;
    int32_t result;
  };
  // Features the codec does not decode answer Unsupported, broken or contradictory data
  // DamagedHeader. Three Huffman codes of one bit cannot exist, as one bit allows two. A segment
  // length counts its own two bytes, so 1 is too small, and 0xFF in the high byte claims at least
  // 65280 bytes. The cut at dht + 10 falls inside the 16 code-length counts.
  const Case cases[] = {
      {"progressive", MakeJpeg(progressive), JPGMsg_Unsupported},
      {"12-bit samples", patched(sof + 4, 12), JPGMsg_Unsupported},
      {"CMYK", MakeJpeg(cmyk), JPGMsg_Unsupported},
      {"16-bit quantisation table", MakeJpeg(wideTables), JPGMsg_Unsupported},
      {"arithmetic coding", patched(sof + 1, 0xC9), JPGMsg_Unsupported},
      {"4x1 luminance sampling", patched(sof + 11, 0x41), JPGMsg_Unsupported},
      {"two components", patched(sof + 9, 2), JPGMsg_Unsupported},
      {"scan of one component of three", patched(sos + 4, 1), JPGMsg_Unsupported},
      {"spectral selection", patched(sos + 4 + 1 + 6 + 1, 5), JPGMsg_Unsupported},
      {"JFIF extension segment first", jfxx, JPGMsg_DamagedHeader},
      {"sampling factor 0", patched(sof + 11, 0x01), JPGMsg_DamagedHeader},
      {"quantisation selector 4 in the frame", patched(sof + 12, 4), JPGMsg_DamagedHeader},
      {"Huffman selector 4 in the scan", patched(sos + 6, 0x40), JPGMsg_DamagedHeader},
      {"quantisation table id 4", patched(dqt + 4, 0x04), JPGMsg_DamagedHeader},
      {"Huffman table id 5", patched(dht + 4, 0x05), JPGMsg_DamagedHeader},
      {"Huffman table that is no prefix code", patched(dht + 5, 3), JPGMsg_DamagedHeader},
      {"segment length 1", patched(dqt + 3, 1), JPGMsg_DamagedHeader},
      {"segment longer than the data", patched(dht + 2, 0xFF), JPGMsg_DamagedHeader},
      {"cut inside the headers", Bytes(plain.begin(), plain.begin() + dht + 10), JPGMsg_DamagedHeader},
      {"no frame", Bytes{0xFF, 0xD8, 0xFF, 0xD9}, JPGMsg_DamagedHeader},
      {"zero width", patched(sof + 8, 0), JPGMsg_DamagedHeader},
  };
  // Clearing only the low byte gives width 0 as long as the high byte is 0, so a default width
  // above 255 would need both bytes patched.
  ASSERT_EQ(plain[sof + 8], 64);  // width low byte, for the zero-width case
  for (const Case& c : cases) {
    EXPECT_EQ(Query(c.stream).result, c.result) << c.what;
    EXPECT_EQ(Query(c.stream, false).result, c.result) << c.what;
  }
}

TEST(HeaderReader, HuffmanTableWithMoreThan255CodesIsRefused) {
  // 255 codes of 9 bits and one of 10: a prefix code, but 256 codes, with every symbol present.
  Bytes payload(1 + 16, 0);
  // Class 1 (AC), table 0. The 16 counts follow, so payload[1 + 8] is the number of 9-bit codes
  // and payload[1 + 9] that of 10-bit codes.
  payload[0] = 0x10;
  payload[1 + 8] = 255;
  payload[1 + 9] = 1;
  // 256 symbol bytes match the counts 255 + 1, which leaves the number of codes as the reason for
  // refusal rather than a short segment.
  payload.resize(payload.size() + 256, 0x01);
  const Bytes plain = MakeJpeg(JpegParams{});
  const Bytes s = qxtest::Insert(plain, 2, qxtest::Segment(0xC4, payload));
  EXPECT_EQ(Query(s).result, JPGMsg_DamagedHeader);
}

TEST(HeaderReader, TablesMissingForTheScanFailOnlyTheFullParse) {
  JpegParams params;
  params.space = JCS_GRAYSCALE;
  Bytes s = MakeJpeg(params);
  const long sos = Sos(s);
  // Selector 2 is within range, unlike the refused selector 4, so the fault shows only when the
  // full parse needs the tables. The high four bits select DC, the low four AC.
  s[sos + 6] = 0x22;  // DC and AC table 2, which the stream never defines
  EXPECT_EQ(Query(s).result, 1);
  EXPECT_EQ(Query(s, false).result, JPGMsg_DamagedHeader);
}

TEST(HeaderReader, StructureRefusals) {
  const Bytes plain = MakeJpeg(JpegParams{});
  const long sos = Sos(plain);
  const long eoi = static_cast<long>(plain.size()) - 2;
  const Bytes sosSegment(plain.begin() + sos, plain.begin() + qxtest::EntropyStart(plain));
  // A second scan reached through a DNL after the first one's data.
  Bytes secondScan = qxtest::Insert(plain, static_cast<size_t>(eoi), qxtest::Segment(0xDC, {0, 48}));
  // The DNL segment takes 6 bytes: marker, length and height, two each. The copied scan header
  // therefore lands directly after it.
  secondScan = qxtest::Insert(secondScan, static_cast<size_t>(eoi) + 6, sosSegment);
  EXPECT_EQ(Query(secondScan).result, JPGMsg_DamagedHeader);
  // A second frame header.
  const long sof = Sof(plain);
  // The big-endian length leaves out the two marker bytes, hence the extra 2.
  const Bytes sofSegment(plain.begin() + sof, plain.begin() + sof + 2 + ((plain[sof + 2] << 8) | plain[sof + 3]));
  EXPECT_EQ(Query(qxtest::Insert(plain, static_cast<size_t>(sos), sofSegment)).result, JPGMsg_DamagedHeader);
  // A restart marker before the scan is passed over.
  const Bytes early = qxtest::Insert(plain, static_cast<size_t>(sos), {0xFF, 0xD3});
  const Info i = Query(early, false);
  EXPECT_EQ(i.result, 1);
  EXPECT_EQ(i.strips, 1);
}

TEST(HeaderReader, RestartIntervalsBecomeOneChunkEach) {
  JpegParams params;
  params.space = JCS_GRAYSCALE;
  params.width = 80;   // 10 MCUs a row
  params.height = 480; // 60 rows: 600 MCUs, six intervals of 100
  params.restartInterval = 100;
  // Top quality produces much entropy data and makes FF bytes likely; the assertion on stuffed
  // below stops the test if there were none.
  params.quality = 100;
  const Bytes s = MakeJpeg(params);
  const Info i = Query(s);
  ASSERT_EQ(i.result, 1);
  EXPECT_EQ(i.strips, 6);
  EXPECT_EQ(i.stripMcus, 100);
  EXPECT_EQ(i.mcus, 600);

  int32_t r = 0;
  Context c = Parse(s, &r);
  ASSERT_EQ(r, 1);
  const auto expected = qxtest::ExpectedSegments(s);
  ASSERT_EQ(expected.size(), 6u);
  EXPECT_EQ(Chunks(c.get()), expected);
  EXPECT_EQ(c->chunkCount, 6);
  // The data held stuffed bytes, and every one came out as a single FF.
  size_t stuffed = 0;
  // Restart markers and EOI have a non-zero second byte, so only stuffed pairs are counted.
  for (size_t k = static_cast<size_t>(qxtest::EntropyStart(s)); k + 1 < s.size(); ++k)
    stuffed += s[k] == 0xFF && s[k + 1] == 0x00;
  ASSERT_GT(stuffed, 0u);
  size_t ffs = 0;
  for (const Bytes& chunk : Chunks(c.get())) {
    for (size_t k = 0; k < chunk.size(); ++k) ffs += chunk[k] == 0xFF;
    EXPECT_FALSE(chunk.size() >= 2 && chunk[chunk.size() - 2] == 0xFF && chunk.back() >= 0xD0 && chunk.back() <= 0xD7);
  }
  // Equal counts mean that no stuffed FF was lost and that no FF of a marker slipped into a chunk.
  EXPECT_EQ(ffs, stuffed);
  for (const EcsChunk* e = c->chunkHead; e; e = e->next) EXPECT_EQ(e->bytePos, 0u);

  // A restart marker right after the scan header adds no empty chunk.
  const Bytes leading = qxtest::Insert(s, static_cast<size_t>(qxtest::EntropyStart(s)), {0xFF, 0xD7});
  Context lc = Parse(leading, &r);
  ASSERT_EQ(r, 1);
  EXPECT_EQ(Chunks(lc.get()), expected);
}

TEST(HeaderReader, EntropyDataCutOffStillParses) {
  JpegParams params;
  params.restartInterval = 2;
  const Bytes whole = MakeJpeg(params);
  const size_t start = static_cast<size_t>(qxtest::EntropyStart(whole));
  // Keeps the headers and the first half of what follows them, so the stream ends without EOI.
  const Bytes cut(whole.begin(), whole.begin() + static_cast<long>(start + (whole.size() - start) / 2));
  int32_t r = 0;
  Context c = Parse(cut, &r);
  EXPECT_EQ(r, 1);
  const auto expected = qxtest::ExpectedSegments(whole);
  const auto got = Chunks(c.get());
  ASSERT_GE(got.size(), 1u);
  // Fewer chunks than intervals proves that the cut removed whole intervals, and it keeps the
  // index into expected below within range.
  ASSERT_LT(got.size(), expected.size());
  for (size_t k = 0; k + 1 < got.size(); ++k) EXPECT_EQ(got[k], expected[k]);
  // The last chunk holds the start of its interval.
  const Bytes& last = got.back();
  const Bytes& full = expected[got.size() - 1];
  ASSERT_LE(last.size(), full.size());
  EXPECT_TRUE(std::equal(last.begin(), last.end(), full.begin()));
}

TEST(HeaderReader, SkippedSegmentsMayHoldMarkerBytes) {
  JpegParams params;
  params.markers = {{0xE2, {0x01, 0xFF, 0xD9, 0xFF, 0xDA}}, {0xFE, {'a', 0xFF, 0xD9, 'b'}}};
  const Bytes s = MakeJpeg(params);
  int32_t r = 0;
  Context c = Parse(s, &r);
  EXPECT_EQ(r, 1);
  EXPECT_EQ(Chunks(c.get()), qxtest::ExpectedSegments(s));
  // A JFIF thumbnail holding marker bytes is skipped by its length too.
  Bytes jfif = {'J', 'F', 'I', 'F', 0, 1, 2, 1, 0, 72, 0, 72, 1, 1, 0xFF, 0xD9, 0xFF};
  // Built without its own JFIF segment, so the resolution can come only from the inserted one.
  Bytes noJfif = MakeJpeg([] { JpegParams j; j.jfif = false; return j; }());
  const Info i = Query(qxtest::Insert(noJfif, 2, qxtest::Segment(0xE0, jfif)), false);
  EXPECT_EQ(i.result, 1);
  EXPECT_EQ(i.xres, 72);
}

// Builds an Exif payload with X and Y resolution in either byte order. The default xOffset of 38
// points at the first rational; another value makes that entry point elsewhere.
Bytes ExifSegment(bool bigEndian, uint32_t xNum, uint32_t xDen, uint32_t yNum, uint32_t yDen, uint32_t xOffset = 38) {
  Bytes t;
  auto put16 = [&](uint32_t v) {
    if (bigEndian) t.insert(t.end(), {uint8_t(v >> 8), uint8_t(v)});
    else t.insert(t.end(), {uint8_t(v), uint8_t(v >> 8)});
  };
  auto put32 = [&](uint32_t v) {
    if (bigEndian) t.insert(t.end(), {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)});
    else t.insert(t.end(), {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)});
  };
  t.insert(t.end(), bigEndian ? std::initializer_list<uint8_t>{'M', 'M'} : std::initializer_list<uint8_t>{'I', 'I'});
  put16(42);
  put32(8);       // directory right after the header
  put16(2);       // two entries: 8 + 2 + 24 + 4 = 38 bytes to the values
  // An entry is 12 bytes: tag, type 5 (rational), count and value offset. The second rational
  // follows 8 bytes after the first, at 46.
  put16(282), put16(5), put32(1), put32(xOffset);
  put16(283), put16(5), put32(1), put32(46);
  put32(0);       // no next directory
  put32(xNum), put32(xDen), put32(yNum), put32(yDen);
  const Bytes id = {'E', 'x', 'i', 'f', 0, 0};
  // Offsets count from the byte-order mark, so the six identifier bytes go in front only after the
  // block is laid out.
  t.insert(t.begin(), id.begin(), id.end());
  return t;
}

TEST(HeaderReader, ExifResolution) {
  struct Case {
    const char* what;
    Bytes payload;
    int32_t xres, yres;
  };
  // 600/2 shows that the division is done. With a denominator of 0 the numerator is the answer,
  // 150. An offset past the segment gives 0 for that axis only, and the stream is still accepted.
  const Case cases[] = {
      {"big-endian 300/1", ExifSegment(true, 300, 1, 600, 2), 300, 300},
      {"little-endian 300/1", ExifSegment(false, 300, 1, 200, 1), 300, 200},
      {"denominator 0", ExifSegment(true, 150, 0, 0, 0), 150, 0},
      {"value outside the segment", ExifSegment(true, 300, 1, 200, 1, 5000), 0, 200},
  };
  JpegParams params;
  params.jfif = false;
  for (const Case& c : cases) {
    params.markers = {{0xE1, c.payload}};
    const Info i = Query(MakeJpeg(params));
    EXPECT_EQ(i.result, 1) << c.what;
    EXPECT_EQ(i.xres, c.xres) << c.what;
    EXPECT_EQ(i.yres, c.yres) << c.what;
  }
  // A wrong byte-order header is damage.
  Bytes bad = ExifSegment(true, 300, 1, 300, 1);
  // Index 6 is the first byte-order letter, after the six identifier bytes.
  bad[6] = 'X';
  params.markers = {{0xE1, bad}};
  EXPECT_EQ(Query(MakeJpeg(params)).result, JPGMsg_DamagedHeader);
  // A later JFIF segment overrides the Exif values.
  params.markers = {{0xE1, ExifSegment(true, 300, 1, 300, 1)},
                  {0xE0, {'J', 'F', 'I', 'F', 0, 1, 1, 1, 0, 96, 0, 97, 0, 0}}};
  const Info later = Query(MakeJpeg(params));
  EXPECT_EQ(later.xres, 96);
  EXPECT_EQ(later.yres, 97);
}

TEST(HeaderReader, XmpSegmentFailsOnlyTheHeaderQuery) {
  JpegParams params;
  params.width = 40;
  params.height = 24;
  // The length 42 is 28 for the address, 1 for the zero, 12 for the element and 1 for the
  // literal's own terminator. Without it the string would end at the first zero.
  params.markers = {{0xE1, qxtest::Text(std::string("http://ns.adobe.com/xap/1.0/\0<x:xmpmeta/>", 42))}};
  const Bytes s = MakeJpeg(params);
  const Info header = Query(s);
  EXPECT_EQ(header.result, JPGMsg_DamagedHeader);
  // The dimensions and counts are filled in although the result is an error, so a caller can still
  // read them.
  EXPECT_EQ(header.bpp, 24);
  EXPECT_EQ(header.width, 40);
  EXPECT_EQ(header.height, 24);
  EXPECT_EQ(header.mcus, 3 * 2);
  EXPECT_EQ(header.strips, 1);
  EXPECT_EQ(Query(s, false).result, 1);
}

TEST(HeaderReader, DnlSetsTheHeightLeftOpenByTheFrame) {
  JpegParams params;
  params.space = JCS_GRAYSCALE;
  params.height = 40;
  Bytes s = MakeJpeg(params);
  const long sof = Sof(s);
  s[sof + 5] = 0;
  s[sof + 6] = 0;
  EXPECT_EQ(Query(s).result, JPGMsg_DamagedHeader);  // no height at all
  // The DNL goes between the entropy data and the two-byte EOI.
  const Bytes withDnl = qxtest::Insert(s, s.size() - 2, qxtest::Segment(0xDC, {0, 40}));
  const Info i = Query(withDnl, false);
  EXPECT_EQ(i.result, 1);
  EXPECT_EQ(i.height, 40);
  int32_t r = 0;
  Context c = Parse(withDnl, &r);
  // The expected data comes from the stream without the DNL, so none of its bytes may end up in a
  // chunk.
  EXPECT_EQ(Chunks(c.get()), qxtest::ExpectedSegments(s));
}

TEST(HeaderReader, NextMarker) {
  struct Case {
    const char* what;
    Bytes bytes;
    std::vector<int32_t> markers;  // in order, ending with -1
  };
  // FF 00 is returned as 0 and a run of FF counts as one prefix. For APP2 the length 4 leads from
  // offset 2 to offset 6, past the embedded FF D9, where the comment begins; its length of 2 means
  // an empty payload. A skipped segment that reaches or passes the end is itself returned, and the
  // next call gives -1.
  const Case cases[] = {
      {"plain markers", {0xFF, 0xD8, 0x12, 0xFF, 0xD9}, {0xD8, 0xD9, -1}},
      {"stuffed byte", {0x00, 0xFF, 0x00, 0x01, 0xFF, 0xD9}, {0, 0xD9, -1}},
      {"fill bytes", {0xFF, 0xFF, 0xFF, 0xD0, 0x00}, {0xD0, -1}},
      {"APP2 and COM skipped", {0xFF, 0xE2, 0x00, 0x04, 0xFF, 0xD9, 0xFF, 0xFE, 0x00, 0x02, 0xFF, 0xC4, 0x00},
       {0xC4, -1}},
      {"skipped segment reaching the end", {0xFF, 0xFE, 0x00, 0x10, 0x01}, {0xFE, -1}},
      {"length cut off", {0xFF, 0xEF, 0x00}, {0xEF, -1}},
      {"FF as the last byte", {0x01, 0xFF}, {-1}},
      {"empty", {}, {-1}},
  };
  for (const Case& c : cases) {
    uint32_t pos = 0;
    const uint32_t size = static_cast<uint32_t>(c.bytes.size());
    std::vector<int32_t> got;
    // The bound ends the loop if pos stops advancing; the longest case needs three calls.
    for (int guard = 0; guard < 10; ++guard) {
      got.push_back(jpgNextMarker(c.bytes.data(), &pos, size));
      ASSERT_LE(pos, size) << c.what;
      if (got.back() == -1) break;
    }
    EXPECT_EQ(got, c.markers) << c.what;
  }
}

TEST(HeaderReader, Readers) {
  const uint8_t b[] = {0x12, 0x34, 0x56, 0x78, 0x9A};
  uint32_t pos = 0, v = 0;
  EXPECT_TRUE(jpgRead16BE(b, 5, &pos, &v));
  EXPECT_EQ(v, 0x1234u);
  EXPECT_TRUE(jpgRead16(b, 5, &pos, &v));
  EXPECT_EQ(v, 0x7856u);
  // One byte is left at position 4, too few for 16 bits. A failed read must leave the position
  // where it was.
  EXPECT_FALSE(jpgRead16(b, 5, &pos, &v));
  EXPECT_EQ(pos, 4u);
  pos = 0;
  EXPECT_TRUE(jpgRead32BE(b, 5, &pos, &v));
  EXPECT_EQ(v, 0x12345678u);
  pos = 1;
  EXPECT_TRUE(jpgRead32(b, 5, &pos, &v));
  EXPECT_EQ(v, 0x9A785634u);
  // The read before this one took bytes 1 to 4 and left the position at the end, 5.
  EXPECT_FALSE(jpgRead32BE(b, 5, &pos, &v));
}

}  // namespace
}  // namespace qx
