// The scan cut: pages that libjpeg encoded taller than the frame the writer is told, in every
// form a device sends, must come out as clean streams holding the frame's rows; data that cannot
// be walked stays as it is. A bit-level fixture checks the cut byte itself.
#include "pipeline/JpegScanTrim.h"

#include <gtest/gtest.h>

#include <random>

#include "imagelib/JPGStandardTables.h"
#include "pipeline/QxJfifWriter.h"
#include "tests/pipeline/JpegTestSupport.h"

namespace {

using qx::JfifFree;
using qx::JfifWrite;
using qx::JfifWriter;
using qx::ScanHuffmanTable;
using qx::ScanLayout;
using qxtest::Bytes;

// One hundred is no multiple of 8 or 16, so the last MCU of each row is only partly inside the
// picture: 13 MCUs across for 8-pixel MCUs, 7 for 16-pixel ones. The 64 data lines do end on an
// MCU row in both cases.
constexpr int kWidth = 100;
constexpr int kDataHeight = 64;

// `samplingCode` indexes the factor tables in `EncodeJpeg`, and `mcuHeight` must agree with it: 8
// lines times the vertical luma factor, so 16 for codes 2 and 3.
struct Layout {
  const char* name;
  int components;
  int samplingCode;
  int mcuHeight;
};

constexpr Layout kLayouts[] = {
    {"gray", 1, 0, 8},       {"colour 1x1", 3, 0, 8},  {"colour 2x1", 3, 1, 8},
    {"colour 1x2", 3, 2, 16}, {"colour 2x2", 3, 3, 16},
};

// The order matters: `FormName` uses the value as an index into its list of names.
enum class Form { kWholeStream, kHeaderless, kRestartRows, kRestartMcus, kStrips };

// What a device sends for one page, and the whole stream it was cut from.
struct DevicePage {
  Bytes reference;
  std::vector<Bytes> chunks;
  bool headerless = false;
  // Filled for the headerless form only, where the stream's own tables are not sent. The other
  // forms leave both at zero.
  uint8_t luminance[64] = {};
  uint8_t chrominance[64] = {};
};

Bytes Slice(const Bytes& s, size_t from, size_t to) {
  return Bytes(s.begin() + static_cast<long>(from), s.begin() + static_cast<long>(to));
}

// Offset just past the n-th restart marker of the scan data, 0 when there are fewer.
size_t AfterRestart(const Bytes& s, size_t from, int n) {
  // A data byte FF is followed by a stuffed 00, so FF D0 to FF D7 can only be a marker here. The
  // countdown stands last in the condition so that it runs for markers alone.
  for (size_t i = from; i + 1 < s.size(); ++i) {
    if (s[i] == 0xFF && s[i + 1] >= 0xD0 && s[i + 1] <= 0xD7 && --n == 0) return i + 2;
  }
  return 0;
}

size_t ScanStart(const Bytes& s) {
  // `FindSegment` returns a pointer into this vector, so the vector needs a name that outlives the
  // pointer.
  const auto segments = qxtest::HeaderSegments(s);
  const qxtest::Segment* sos = qxtest::FindSegment(segments, 0xDA);
  return sos ? sos->offset + sos->size : 0;
}

DevicePage MakeDevicePage(const Layout& l, Form form) {
  DevicePage page;
  qxtest::JpegOptions o;
  o.width = kWidth;
  o.height = kDataHeight;
  o.components = l.components;
  o.samplingCode = l.samplingCode;
  // Strips can be parted only at a restart marker, where the data is byte aligned and the DC
  // prediction starts afresh. One marker per MCU row puts every such place at a row's end.
  if (form == Form::kRestartRows || form == Form::kStrips) o.restartRows = 1;
  // Rows are 13 or 7 MCUs long, so an interval of 5 drifts against them.
  if (form == Form::kRestartMcus) o.restartMcus = 5;  // markers inside MCU rows
  if (form == Form::kHeaderless) {
    page.headerless = true;
    // The reference is encoded with the same tables that `WritePage` later hands to the writer.
    // With different ones the pixels of the two streams could not be compared.
    qx::JfifQuantTables(6, l.components, l.samplingCode, kWidth, kDataHeight, page.luminance, page.chrominance);
    o.luminance = page.luminance;
    o.chrominance = page.chrominance;
    o.jfifHeader = false;
  }
  page.reference = qxtest::EncodeJpeg(o);
  const Bytes& s = page.reference;
  if (form == Form::kHeaderless) {
    page.chunks.push_back(qxtest::EntropyData(s));
  } else if (form == Form::kStrips) {
    // Two strips that each carry the headers, the first one's frame telling its own lines.
    const size_t start = ScanStart(s);
    // Two MCU rows, with the marker that closes the second one, go to the first strip.
    const size_t cut = AfterRestart(s, start, 2);
    const auto segments = qxtest::HeaderSegments(s);
    const qxtest::Segment* sof = qxtest::FindSegment(segments, 0xC0);
    // Leaves `chunks` empty, which the test asserts against before it goes on.
    if (cut == 0 || !sof) return page;
    Bytes first = Slice(s, 0, cut);
    // The frame height is a big-endian pair 5 and 6 bytes after the marker's FF. Two MCU rows are
    // 16 or 32 lines, so the high byte is zero.
    first[sof->offset + 5] = 0;
    first[sof->offset + 6] = static_cast<uint8_t>(2 * l.mcuHeight);
    page.chunks.push_back(first);
    Bytes second = Slice(s, 0, start);
    // The second strip repeats the headers with the full 64 lines and carries on in the middle of
    // the marker numbering, since its data begins after the second marker.
    second.insert(second.end(), s.begin() + static_cast<long>(cut), s.end());
    page.chunks.push_back(second);
  } else {
    // The halves meet wherever the middle byte falls, without regard to segments, MCUs or FF
    // pairs.
    page.chunks.push_back(Slice(s, 0, s.size() / 2));
    page.chunks.push_back(Slice(s, s.size() / 2, s.size()));
  }
  return page;
}

// The writer's stream for a page, told `height` lines at the final call as the application
// thread does.
Bytes WritePage(const DevicePage& page, const Layout& l, int height) {
  // The data goes in while the picture's size is still zero. Size, density and tables are set only
  // before the closing call, which brings no data, so the height can't be known while the chunks
  // arrive.
  JfifWriter w{};
  for (const Bytes& chunk : page.chunks) {
    EXPECT_EQ(JfifWrite(&w, chunk.data(), static_cast<int32_t>(chunk.size()), 0), 1);
  }
  w.bitsPerPixel = 8 * l.components;
  w.width = kWidth;
  w.height = height;
  w.xDensity = w.yDensity = 200;
  w.samplingCode = l.samplingCode;
  w.luminanceTable = page.luminance;
  w.chrominanceTable = page.chrominance;
  EXPECT_EQ(JfifWrite(&w, nullptr, 0, 1), 1);
  // The output is copied while the writer still holds it, before `JfifFree`.
  Bytes out(w.output, w.output + w.used);
  JfifFree(&w);
  return out;
}

// A decoder can finish a damaged picture and only warn, so stderr must be empty as well. If djpeg
// could not be run, the exit code stays -1 and the check fails.
void ExpectCleanDjpeg(const Bytes& stream) {
  const auto result = qxtest::Djpeg(stream.data(), stream.size());
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(result.errors, "");
}

class ScanTrim : public ::testing::TestWithParam<Form> {};

TEST_P(ScanTrim, FrameGetsItsRowsAndNothingMore) {
  for (const Layout& l : kLayouts) {
    SCOPED_TRACE(l.name);
    const DevicePage page = MakeDevicePage(l, GetParam());
    ASSERT_FALSE(page.chunks.empty());
    const qxtest::DecodedImage whole = qxtest::DecodeJpeg(page.reference);
    ASSERT_TRUE(whole.ok);
    ASSERT_EQ(whole.height, kDataHeight);
    const size_t row = static_cast<size_t>(kWidth) * static_cast<size_t>(l.components);
    const Bytes data = qxtest::EntropyData(page.reference);
    struct Height {
      const char* name;
      int lines;
      bool cut;
    } heights[] = {
        {"two MCU rows past the frame, which ends inside a row", kDataHeight - 2 * l.mcuHeight + 3, true},
        {"one MCU row past the frame, which ends with a row", kDataHeight - l.mcuHeight, true},
        {"frame as tall as the data", kDataHeight, false},
        {"frame taller than the data", kDataHeight + 16, false},
    };
    // With 8-line MCU rows the two cut heights are 51 and 56, and both need 7 of the 8 rows. With
    // 16-line rows they are 35 and 48, needing 3 of 4. A row the frame uses in part has to stay
    // whole.
    for (const Height& h : heights) {
      SCOPED_TRACE(h.name);
      const Bytes out = WritePage(page, l, h.lines);
      // Nothing may be dropped here, so the scan is compared byte for byte. For the strips this
      // also shows that they were joined again without a gap. A frame taller than its data is not
      // decoded, as the decoder would warn about the missing rows.
      if (!h.cut) {
        EXPECT_EQ(qxtest::EntropyData(out), data);
        continue;
      }
      // Surplus rows would not show in the pixels, because a decoder stops at the frame height.
      // The size and the absence of warnings are what reveal them.
      EXPECT_LT(qxtest::EntropyData(out).size(), data.size());
      ExpectCleanDjpeg(out);
      const qxtest::DecodedImage cut = qxtest::DecodeJpeg(out);
      ASSERT_TRUE(cut.ok);
      EXPECT_EQ(cut.warnings, 0);
      EXPECT_EQ(cut.width, kWidth);
      ASSERT_EQ(cut.height, h.lines);
      EXPECT_TRUE(cut.pixels == Slice(whole.pixels, 0, row * static_cast<size_t>(h.lines)));
    }
  }
}

std::string FormName(const ::testing::TestParamInfo<Form>& info) {
  // Test names may hold only letters, digits and underscores here, and must be unique. A new
  // `Form` needs an entry at its own position.
  static const char* names[] = {"WholeStream", "Headerless", "RestartEveryRow", "RestartInsideRows", "Strips"};
  return names[static_cast<int>(info.param)];
}

INSTANTIATE_TEST_SUITE_P(Forms, ScanTrim,
                         ::testing::Values(Form::kWholeStream, Form::kHeaderless, Form::kRestartRows,
                                           Form::kRestartMcus, Form::kStrips),
                         FormName);

TEST(ScanTrim, DataThatCannotBeWalkedIsLeftAsItIs) {
  struct Case {
    const char* name;
    int restartMcus;
    void (*spoil)(Bytes& stream, size_t scanStart);
  } cases[] = {
      {"a run of one bits", 0,
       [](Bytes& s, size_t at) {
         // The middle of the scan lies ahead of the last MCU row, the only one the told height
         // leaves out, so a walk to the cut has to cross the damage.
         at += (s.size() - at) / 2;
         // Without the stuffed zeros this is 32 one bits in a row. JPEG reserves the all-ones
         // code, so no symbol matches it.
         for (size_t i = 0; i < 8; i += 2) s[at + i] = 0xFF, s[at + i + 1] = 0x00;
       }},
      {"an end marker inside", 0,
       [](Bytes& s, size_t at) { s.insert(s.begin() + static_cast<long>(at + (s.size() - at) / 2), {0xFF, 0xD9}); }},
      {"a table segment inside", 0,
       [](Bytes& s, size_t at) {
         // The length 2 counts only itself, so the segment defines no table; its mere presence in
         // the scan is the obstacle.
         s.insert(s.begin() + static_cast<long>(at + (s.size() - at) / 2), {0xFF, 0xC4, 0x00, 0x02});
       }},
      {"a restart marker without a restart interval", 0,
       [](Bytes& s, size_t at) { s.insert(s.begin() + static_cast<long>(at + (s.size() - at) / 2), {0xFF, 0xD0}); }},
      {"restart markers out of order", 4,
       [](Bytes& s, size_t at) {
         const size_t second = AfterRestart(s, at, 2);
         // The second marker should be D1. `AfterRestart` gives the offset past it, so the byte
         // before is the marker's number.
         if (second > 0) s[second - 1] = 0xD5;
       }},
      {"a frame of another coding process", 0,
       [](Bytes& s, size_t) {
         for (size_t i = 2; i + 1 < s.size(); ++i) {
           if (s[i] == 0xFF && s[i + 1] == 0xC0) {
             // Only the marker code changes. The segment keeps its layout and the scan is still
             // the same decodable data, so the refusal rests on the frame type alone.
             s[i + 1] = 0xC1;
             return;
           }
         }
       }},
  };
  // One block per MCU against six: four luma and two chroma.
  for (const Layout& l : {kLayouts[0], kLayouts[4]}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(l.name) + ": " + c.name);
      qxtest::JpegOptions o;
      o.width = kWidth;
      o.height = kDataHeight;
      o.components = l.components;
      o.samplingCode = l.samplingCode;
      o.restartMcus = c.restartMcus;
      DevicePage page;
      page.reference = qxtest::EncodeJpeg(o);
      ASSERT_GT(page.reference.size(), 1024u);  // the spoilt spot lies before the end search
      c.spoil(page.reference, ScanStart(page.reference));
      page.chunks.push_back(page.reference);
      // The told height is one MCU row short, so an undamaged stream would be cut.
      const Bytes out = WritePage(page, l, kDataHeight - l.mcuHeight);
      EXPECT_EQ(qxtest::EntropyData(out), qxtest::EntropyData(page.reference));
    }
  }
}

// ---- The cut byte, on MCUs written bit by bit with tables made for the purpose.

// MSB first, stuffing a zero after each FF, padding with ones.
struct BitWriter {
  Bytes out;
  uint32_t pending = 0;
  int count = 0;
  // Takes the low `bits` bits of `value`, highest first, and ignores those above them.
  void Put(uint32_t value, int bits) {
    for (int i = bits - 1; i >= 0; --i) {
      pending = (pending << 1) | ((value >> i) & 1);
      if (++count == 8) Emit();
    }
  }
  void Emit() {
    out.push_back(static_cast<uint8_t>(pending));
    // The comparison works because `pending` is cleared after every byte and so never holds more
    // than eight bits.
    if (pending == 0xFF) out.push_back(0x00);
    pending = 0;
    count = 0;
  }
  void Align() {
    // Going through `Put` means that padding which completes an FF is stuffed too. An aligned
    // writer gains nothing.
    if (count > 0) Put(0xFF, 8 - count);
  }
  // The marker bypasses `Put`, since a stuffed zero would turn it into data. Numbers wrap after 7,
  // so 8 gives D0 again.
  void Restart(int number) {
    Align();
    out.push_back(0xFF);
    out.push_back(static_cast<uint8_t>(0xD0 + (number & 7)));
  }
};

// DC: "0" category 7. AC: "0" run 14 size 1, "10" run 2 size 15, "110" end of block.
struct SyntheticTables {
  ScanHuffmanTable dc, ac;
  SyntheticTables() {
    const uint8_t dcCounts[16] = {1}, dcValues[] = {7};
    // One code each of length 1, 2 and 3 gives 0, 10 and 110, and leaves 111 unused as the format
    // demands.
    const uint8_t acCounts[16] = {1, 1, 1}, acValues[] = {0xE1, 0x2F, 0x00};
    EXPECT_TRUE(qx::BuildScanHuffmanTable(dcCounts, dcValues, 1, &dc));
    EXPECT_TRUE(qx::BuildScanHuffmanTable(acCounts, acValues, 3, &ac));
  }
};

// One block: the DC bits, then either four run-14 coefficients and one at position 63 (no end
// of block), or just the end of block.
void PutBlock(BitWriter& bits, std::mt19937& random, bool full, bool ones) {
  auto extra = [&](int n) { return ones ? (1u << n) - 1 : static_cast<uint32_t>(random()) & ((1u << n) - 1); };
  bits.Put(0, 1);
  bits.Put(extra(7), 7);
  if (!full) {
    bits.Put(0x6, 3);
    return;
  }
  // Each pair moves 15 positions on, so four reach 60, and the last code's run of 2 lands on 63. A
  // walker that still expected an end of block would eat into the next block. A full block takes
  // 33 bits, a short one 11.
  for (int i = 0; i < 4; ++i) {
    bits.Put(0, 1);
    bits.Put(extra(1), 1);
  }
  bits.Put(0x2, 2);
  bits.Put(extra(15), 15);
}

TEST(ScanTrim, CutEndsOnTheFramesLastMcuWithOnesAndStuffing) {
  const SyntheticTables tables;
  for (int interval : {0, 3}) {
    SCOPED_TRACE(interval);
    std::mt19937 random(11);
    constexpr int kMcus = 40;
    std::vector<Bytes> prefixes;  // the stream of the first m MCUs, for every m
    BitWriter bits;
    for (int m = 0; m < kMcus; ++m) {
      // The marker is written ahead of the MCU that follows it, so the prefix ending at an
      // interval does not contain it. Forty MCUs at interval 3 need 13 markers, which takes the
      // numbers past their wrap.
      if (interval != 0 && m != 0 && m % interval == 0) bits.Restart(m / interval - 1);
      // The first MCU alone ends in a byte that its padding turns into FF.
      PutBlock(bits, random, m == 0 || random() % 2 == 0, m == 0);
      // Padding is put on a copy, because the next MCU must follow in `bits` without a gap.
      BitWriter closed = bits;
      closed.Align();
      prefixes.push_back(closed.out);
    }
    // The 33 bits are 0 and seven ones (7F), 01 four times (55), 10 and six ones (BF), eight ones
    // (FF 00), and a last one that seven padding ones fill up to FF, stuffed again.
    ASSERT_EQ(prefixes[0], (Bytes{0x7F, 0x55, 0xBF, 0xFF, 0x00, 0xFF, 0x00}));
    const Bytes all = prefixes.back();
    // Each frame is one row of `frame` MCUs. The last two values, 40 and 41, are as wide as the
    // data and wider, so both must leave it alone.
    for (int frame = 1; frame <= kMcus + 1; ++frame) {
      SCOPED_TRACE(frame);
      ScanLayout layout{};
      layout.width = 8 * frame;
      layout.height = 8;
      layout.componentCount = 1;
      layout.restartInterval = interval;
      layout.components[0] = {1, 1, &tables.dc, &tables.ac};
      // A fresh copy for each frame, since the trim works in place. For one MCU, the byte shared
      // with the second MCU becomes FF and the stuffed zero overwrites the byte after it.
      Bytes data = all;
      const size_t kept = qx::TrimScanToFrame(data.data(), data.size(), layout);
      if (frame >= kMcus) {
        EXPECT_EQ(kept, all.size());
        EXPECT_EQ(data, all);
      } else {
        EXPECT_EQ(Slice(data, 0, kept), prefixes[static_cast<size_t>(frame) - 1]);
      }
    }
  }
}

TEST(ScanTrim, TablesNoBaselineDecoderAcceptsAreRefused) {
  ScanHuffmanTable table;
  const uint8_t values[256] = {};
  const uint8_t allOnes[16] = {2};             // "0" and "1": the all-ones code
  const uint8_t overfull[16] = {0, 3, 3};      // more codes than three bits hold
  uint8_t tooMany[16] = {};
  // Index i counts the codes of length i + 1. These 257 long codes would fit the code space, but a
  // symbol is one byte and there are only 256.
  tooMany[15] = 255;
  tooMany[14] = 2;
  EXPECT_FALSE(qx::BuildScanHuffmanTable(allOnes, values, 2, &table));
  EXPECT_FALSE(qx::BuildScanHuffmanTable(overfull, values, 5, &table));
  EXPECT_FALSE(qx::BuildScanHuffmanTable(tooMany, values, 256, &table));
  // The counts call for 12 values; the same table is accepted below once all are offered.
  EXPECT_FALSE(qx::BuildScanHuffmanTable(qx::kDcLuminanceBits, qx::kDcValues, 11, &table));  // values short
  EXPECT_TRUE(qx::BuildScanHuffmanTable(qx::kDcLuminanceBits, qx::kDcValues, 12, &table));
}

// Arbitrary bytes as scan data: every read stays inside them (the sanitizer build checks) and a
// cut never ends on a lone FF.
TEST(ScanTrim, ArbitraryDataIsWalkedWithinItsLength) {
  ScanHuffmanTable dc[2], ac[2];
  ASSERT_TRUE(qx::BuildScanHuffmanTable(qx::kDcLuminanceBits, qx::kDcValues, 12, &dc[0]));
  ASSERT_TRUE(qx::BuildScanHuffmanTable(qx::kAcLuminanceBits, qx::kAcLuminanceValues, 162, &ac[0]));
  ASSERT_TRUE(qx::BuildScanHuffmanTable(qx::kDcChrominanceBits, qx::kDcValues, 12, &dc[1]));
  ASSERT_TRUE(qx::BuildScanHuffmanTable(qx::kAcChrominanceBits, qx::kAcChrominanceValues, 162, &ac[1]));
  ScanLayout gray{16, 16, 1, 0, {{1, 1, &dc[0], &ac[0]}}};
  // MCUs of 16x16 make this two across and two down, as 24 lines round up to 32, with a restart
  // after every two. Small frames let random data outlast them, so that cuts do occur.
  ScanLayout colour{32, 24, 3, 2, {{2, 2, &dc[0], &ac[0]}, {1, 1, &dc[1], &ac[1]}, {1, 1, &dc[1], &ac[1]}}};
  std::mt19937 random(5);
  for (int round = 0; round < 400; ++round) {
    Bytes data(1 + random() % 600);
    // A fifth of the bytes are FF and over a quarter are zero, which makes stuffed pairs, markers
    // and lone FFs frequent.
    for (uint8_t& b : data) b = random() % 5 == 0 ? 0xFF : static_cast<uint8_t>(random() % 3 == 0 ? 0 : random());
    const Bytes before = data;
    const size_t kept = qx::TrimScanToFrame(data.data(), data.size(), round % 2 ? colour : gray);
    ASSERT_LE(kept, data.size());
    // An unchanged length means that nothing was cut, and then no byte may have been altered
    // either.
    if (kept == data.size()) {
      EXPECT_EQ(data, before);
    } else {
      // Must hold before the last kept byte is read.
      ASSERT_GT(kept, 0u);
      EXPECT_NE(data[kept - 1], 0xFF);
    }
  }
}

}  // namespace
