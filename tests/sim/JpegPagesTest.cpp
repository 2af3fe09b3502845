// JPEG pages of the virtual scanner in their three forms, checked with libjpeg's own decoder.
#include <gtest/gtest.h>

#include <csetjmp>
#include <cstdlib>

#include <jpeglib.h>

#include "RawHost.h"
#include "sim/DocumentPage.h"
#include "sim/ImageDelivery.h"
#include "sim/JpegPages.h"

using namespace qx;
using namespace qxtest;

namespace {

// What one decode yields. The size, the component count and the sampling factors of the first
// component are read from the header before any pixels, so they may be set even when ok is false.
struct Decoded {
  bool ok = false;
  uint32_t width = 0, height = 0;
  int components = 0, h0 = 0, v0 = 0;
  std::vector<uint8_t> pixels;
};

// The libjpeg error manager has to stay the first member: error_exit receives a pointer to pub and
// casts it back to DecodeError to reach the jump buffer.
struct DecodeError {
  jpeg_error_mgr pub;
  jmp_buf jump;
};

// The pixel buffer belongs to the caller, because a fatal decoder error leaves the libjpeg calls
// by longjmp, which runs no destructors. Objects outside this frame stay intact whichever way it
// ends.
void DecodeInto(const std::vector<uint8_t>& bytes, Decoded* d, std::vector<uint8_t>* pixels) {
  jpeg_decompress_struct c;
  DecodeError err;
  c.err = jpeg_std_error(&err.pub);
  // The library's own error_exit ends the process, and a replacement must not return to the
  // decoder, hence the jump.
  err.pub.error_exit = [](j_common_ptr p) { longjmp(reinterpret_cast<DecodeError*>(p->err)->jump, 1); };
  // Warnings are dropped, so ok means that no fatal error occurred, not that the data was free of
  // warnings.
  err.pub.emit_message = [](j_common_ptr, int) {};
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&c);
    d->ok = false;
    return;
  }
  jpeg_create_decompress(&c);
  // The decoder reads from the vector in place, so bytes must stay unchanged until decoding ends.
  jpeg_mem_src(&c, bytes.data(), static_cast<unsigned long>(bytes.size()));
  jpeg_read_header(&c, TRUE);
  d->width = c.image_width;
  d->height = c.image_height;
  d->components = c.num_components;
  d->h0 = c.comp_info[0].h_samp_factor;
  d->v0 = c.comp_info[0].v_samp_factor;
  jpeg_start_decompress(&c);
  const size_t stride = static_cast<size_t>(c.output_width) * c.output_components;
  pixels->resize(stride * c.output_height);
  // jpeg_read_scanlines advances output_scanline, which both ends the loop and places the next
  // row. Rows are packed without padding: a 400 pixel colour page has a stride of 1200 bytes.
  while (c.output_scanline < c.output_height) {
    JSAMPROW row = pixels->data() + stride * c.output_scanline;
    jpeg_read_scanlines(&c, &row, 1);
  }
  jpeg_finish_decompress(&c);
  jpeg_destroy_decompress(&c);
  d->ok = true;
}

Decoded Decode(const std::vector<uint8_t>& bytes) {
  Decoded d;
  std::vector<uint8_t> pixels;
  DecodeInto(bytes, &d, &pixels);
  d.pixels = std::move(pixels);
  return d;
}

// Offset just after the SOS segment.
size_t AfterSos(const std::vector<uint8_t>& s) {
  // Starts behind the two-byte SOI. A segment's length counts its own two length bytes but not the
  // marker, so a length of 0x1F moves on 33 bytes. Zero means that no SOS was found.
  size_t at = 2;
  while (at + 4 <= s.size() && s[at] == 0xFF) {
    size_t len = static_cast<size_t>(s[at + 2]) << 8 | s[at + 3];
    bool sos = s[at + 1] == 0xDA;
    at += 2 + len;
    if (sos) return at;
  }
  return 0;
}

// Returns the offset of the segment's 0xFF byte, or 0 if it is absent, which cannot be a hit
// because the walk starts at 2. Callers pass the end of the headers as the limit, since scan data
// has no segment lengths to follow.
size_t FindMarker(const std::vector<uint8_t>& s, uint8_t marker, size_t end) {
  for (size_t at = 2; at + 4 <= end && s[at] == 0xFF;) {
    if (s[at + 1] == marker) return at;
    at += 2 + (static_cast<size_t>(s[at + 2]) << 8 | s[at + 3]);
  }
  return 0;
}

// Kind 4 is one byte per pixel and the other kinds are three, so 400 pixels give 400 or 1200 bytes
// per line.
SimPageFormat ColourFormat(uint32_t pixels, uint32_t lines, uint8_t subKind) {
  SimPageFormat f;
  f.pixels = pixels;
  f.lines = lines;
  f.bitsPerPixel = subKind == 4 ? 8 : 24;
  f.bytesPerLine = pixels * f.bitsPerPixel / 8;
  f.modeWord = subKind == 4 ? 0x10 : 0x80;
  f.xRes = f.yRes = 200;
  f.imageType = 3;
  f.subKind = subKind;
  return f;
}

// Maps a position in the stream to the row-by-row index of an 8 x 8 block: entry 2 is 8, so the
// third value sent is the first one of the second row.
constexpr uint8_t kZigZag[64] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
                                 12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
                                 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
                                 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

}  // namespace

TEST(JpegPagesTest, WholeStreamUsesTheTablesAndTheSamplingOfItsKind) {
  DocumentPageSource doc;
  SimJpegTables tables = DefaultSimJpegTables();
  tables.luma[1] = 3;  // a table of the host's, not a library default
  struct Case {
    uint8_t subKind;
    int components, h0, v0;
  };
  // Kinds 1 to 4 stand for 2x2, 2x1 and 1x1 colour sampling and for grey. With 2x2 sampling an MCU
  // is 16 lines high and 300 is no multiple of that, so the padding must not show in the decoded
  // height.
  for (const Case& c : {Case{1, 3, 2, 2}, Case{2, 3, 2, 1}, Case{3, 3, 1, 1}, Case{4, 1, 1, 1}}) {
    SimPageFormat f = ColourFormat(400, 300, c.subKind);
    SimJpegPage page;
    ASSERT_TRUE(EncodeSimJpegSide(doc, f, 0, 0, SimJpegForm::WholeStream, 0, tables, &page));
    Decoded d = Decode(page.bytes);
    ASSERT_TRUE(d.ok) << int(c.subKind);
    EXPECT_EQ(d.width, 400u);
    EXPECT_EQ(d.height, 300u);
    EXPECT_EQ(d.components, c.components);
    EXPECT_EQ(d.h0, c.h0);
    EXPECT_EQ(d.v0, c.v0);
    // The luminance table goes out in zig-zag order, exactly as the host holds it.
    size_t dqt = FindMarker(page.bytes, 0xDB, AfterSos(page.bytes));
    ASSERT_NE(dqt, 0u);
    // After the marker and the length comes one byte for precision and table number, then the 64
    // values from offset 5.
    ASSERT_EQ(page.bytes[dqt + 4], 0);  // table 0, 8-bit
    for (int i = 0; i < 64; ++i) ASSERT_EQ(page.bytes[dqt + 5 + i], tables.luma[kZigZag[i]]) << i;
    // Close to the drawn page: the mean error of a JPEG of a sharp-edged page stays small.
    SimPageFormat drawn = f;
    // The raw page is drawn in the layout the decoder puts out, so the buffers compare byte by
    // byte: 360000 bytes in colour, 120000 in grey.
    drawn.bytesPerLine = 400 * c.components;
    drawn.bitsPerPixel = 8 * c.components;
    drawn.modeWord = c.components == 1 ? 0x10 : 0x80;
    std::vector<uint8_t> want = SimRawSide(doc, drawn, 0, 0);
    ASSERT_EQ(d.pixels.size(), want.size());
    uint64_t error = 0;
    for (size_t i = 0; i < want.size(); ++i) error += static_cast<uint64_t>(std::abs(d.pixels[i] - want[i]));
    EXPECT_LT(error / want.size(), 8u) << int(c.subKind);
  }
}

TEST(JpegPagesTest, StandardHuffmanTablesForHeaderlessData) {
  SimJpegPage page;
  ASSERT_TRUE(EncodeSimJpegSide(PatternPageSource(), ColourFormat(64, 32, 3), 0, 0, SimJpegForm::WholeStream, 0,
                                DefaultSimJpegTables(), &page));
  // The first DHT is the luminance DC table of T.81 Annex K (K.3).
  size_t dht = FindMarker(page.bytes, 0xC4, AfterSos(page.bytes));
  ASSERT_NE(dht, 0u);
  // The length 0x1F is 31: two length bytes, one for class and number, 16 counts of codes per
  // length, and the 12 symbols those counts add up to.
  const uint8_t k3[] = {0xFF, 0xC4, 0x00, 0x1F, 0x00, 0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0,
                        0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
  EXPECT_TRUE(std::equal(std::begin(k3), std::end(k3), page.bytes.begin() + static_cast<std::ptrdiff_t>(dht)));
}

TEST(JpegPagesTest, StripsStandAloneAndJoinToThePage) {
  DocumentPageSource doc;
  SimPageFormat f = ColourFormat(320, 250, 1);  // MCUs of 16 x 16
  SimJpegPage whole, strips, entropy;
  SimJpegTables t = DefaultSimJpegTables();
  ASSERT_TRUE(EncodeSimJpegSide(doc, f, 2, 1, SimJpegForm::WholeStream, 0, t, &whole));
  ASSERT_TRUE(EncodeSimJpegSide(doc, f, 2, 1, SimJpegForm::Strips, 100, t, &strips));  // rounded to 112
  ASSERT_TRUE(EncodeSimJpegSide(doc, f, 2, 1, SimJpegForm::EntropyOnly, 0, t, &entropy));
  Decoded page = Decode(whole.bytes);
  ASSERT_TRUE(page.ok);

  ASSERT_EQ(strips.stripStarts.size(), 3u);
  // 320 pixels make 20 MCUs per row and 112 lines make 7 rows. A strip that stands alone starts
  // its DC prediction afresh, so the joined scan needs a reset at every strip boundary, which an
  // interval of exactly one strip gives.
  EXPECT_EQ(strips.restartInterval, 20 * 7);
  // The last strip holds what is left: 250 - 2 * 112 = 26 lines.
  const uint32_t heights[] = {112, 112, 26};
  std::vector<uint8_t> joined;
  for (size_t i = 0; i < 3; ++i) {
    size_t from = strips.stripStarts[i], to = i + 1 < 3 ? strips.stripStarts[i + 1] : strips.bytes.size();
    std::vector<uint8_t> strip(strips.bytes.begin() + static_cast<std::ptrdiff_t>(from),
                               strips.bytes.begin() + static_cast<std::ptrdiff_t>(to));
    ASSERT_EQ(strip[0], 0xFF);
    ASSERT_EQ(strip[1], 0xD8);
    Decoded d = Decode(strip);
    ASSERT_TRUE(d.ok) << i;
    EXPECT_EQ(d.height, heights[i]);
    // Joined as a host joins strips: the first one's headers, every strip's scan data.
    size_t data = i == 0 ? 0 : AfterSos(strip);
    joined.insert(joined.end(), strip.begin() + static_cast<std::ptrdiff_t>(data), strip.end() - 2);
  }
  joined.push_back(0xFF);
  joined.push_back(0xD9);
  size_t sof = FindMarker(joined, 0xC0, AfterSos(joined));
  // The joined headers come from the first strip and still say 112 lines. The height follows the
  // marker, the length and the precision byte, hence offset 5.
  PutBE16(&joined[sof + 5], 250);
  Decoded d = Decode(joined);
  ASSERT_TRUE(d.ok);
  // Equality is exact, with no tolerance, because joining must not alter any coefficient.
  EXPECT_EQ(d.pixels, page.pixels);

  // Headerless: the whole stream's headers in front of the data give the same page.
  ASSERT_NE(entropy.bytes[0], 0xFF);
  std::vector<uint8_t> wrapped(whole.bytes.begin(), whole.bytes.begin() + static_cast<std::ptrdiff_t>(AfterSos(whole.bytes)));
  wrapped.insert(wrapped.end(), entropy.bytes.begin(), entropy.bytes.end());
  wrapped.push_back(0xFF);
  wrapped.push_back(0xD9);
  EXPECT_EQ(wrapped, whole.bytes);
}

TEST(JpegPagesTest, RefusesWhatItCannotEncode) {
  SimJpegPage page;
  SimJpegTables t = DefaultSimJpegTables();
  PatternPageSource p;
  // Refused in turn: an empty width, a height beyond the 16 bits of a JPEG size field, and a page
  // whose sides both fit but whose raw size would be 10.8 billion bytes.
  EXPECT_FALSE(EncodeSimJpegSide(p, ColourFormat(0, 10, 3), 0, 0, SimJpegForm::WholeStream, 0, t, &page));
  EXPECT_FALSE(EncodeSimJpegSide(p, ColourFormat(10, 70000, 3), 0, 0, SimJpegForm::WholeStream, 0, t, &page));
  EXPECT_FALSE(EncodeSimJpegSide(p, ColourFormat(60000, 60000, 3), 0, 0, SimJpegForm::WholeStream, 0, t, &page));
}

class JpegScan : public RawHost {};

// A JPEG page read block by block: the stream of the chosen form, ended by an end of page that
// gives its size and restart interval.
TEST_F(JpegScan, PageArrivesInBlocksAndEndsWithAnEndOfPage) {
  auto images = scanner->Images();
  scanner->SetSheets(3);
  std::vector<uint8_t> w(96, 0);
  PutBE16(&w[5], 300);
  PutBE16(&w[23], 200);
  PutBE16(&w[25], 200);
  PutBE32(&w[27], 320);
  PutBE32(&w[31], 240);
  PutBE32(&w[35], 960);
  PutBE32(&w[39], 0x80);
  PutBE16(&w[43], 1);
  w[45] = 3;
  w[46] = 1;
  auto setWindow = Cdb(sim_op::kSetWindow);
  // The length in the command block must match the 96 bytes that Run writes after it.
  PutBE24(&setWindow[8], 96);
  ASSERT_EQ(Run(setWindow, 0, w).StatusByte(), 0);
  SimPageFormat f = SimPageFormatOfWindow(w);
  for (SimJpegForm form : {SimJpegForm::WholeStream, SimJpegForm::Strips, SimJpegForm::EntropyOnly}) {
    images->SetJpegForm(form, 64);
    ASSERT_EQ(Run(Cdb(sim_op::kReserveUnit)).StatusByte(), 0);
    // Read after the unit is reserved and before the first block, because the expected page is
    // built from this sheet number.
    uint32_t sheet = images->SheetsFed();
    std::vector<uint8_t> want = images->SideBytes(PatternPageSource(), f, sheet, 0);
    ASSERT_FALSE(want.empty());
    std::vector<uint8_t> got;
    std::vector<uint8_t> sense;
    // The bound of 100 reads stops the loop if no end of page ever comes.
    for (int i = 0; i < 100 && sense.empty(); ++i) {
      Exchange x = Run(DataCdb(sim_op::kRead, 0, 4096), 4096);
      uint32_t n = 4096;
      if (x.StatusByte() == 2) {
        sense = Sense();
        ASSERT_EQ(GetBE16(&sense[7]), 0x8004);
        // The last block is only partly filled, and the sense tells how much of it counts. A page
        // of 10000 bytes would come as two full blocks and a third with n = 1808.
        n = GetBE32(&sense[9]);
      }
      got.insert(got.end(), x.in.begin(), x.in.begin() + n);
    }
    EXPECT_EQ(got, want) << int(form);
    EXPECT_EQ(GetBE32(&sense[27]), want.size());
    // Strips of 64 lines are 4 MCU rows of 20 MCUs, so the interval is 80. The other two forms
    // report none.
    EXPECT_EQ(GetBE16(&sense[31]), form == SimJpegForm::Strips ? 20 * 4 : 0);
    EXPECT_EQ(GetBE32(&sense[23]), 240u);
    EXPECT_EQ(got[0] == 0xFF, form != SimJpegForm::EntropyOnly);
    auto release = Cdb(sim_op::kReleaseUnit);
    ASSERT_EQ(Run(release).StatusByte(), 0);
  }
}
