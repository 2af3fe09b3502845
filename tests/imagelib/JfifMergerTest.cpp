// The JFIF strip merger: byte layouts of merged streams, restart markers, the head, the height
// patch, and the refusals that keep a merged stream sound.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "KitHelpers.h"
#include "JpegStreams.h"
#include "KitImages.h"
#include "imagelib/JPGInfoSettings.h"

namespace qx {
namespace {

using qxtest::Bytes;
using qxtest::Pixels;

// Merges strips into one JFIF stream and compares the result byte for byte with a stream assembled
// by hand. Pieces come from the kit's encoder or from FakePiece, whose invented entropy bytes are
// enough because the merger copies them without decoding. Merger::Add collects the pieces behind
// room kept for the head, and Merger::Finish completes the stream, which then starts at the front
// of the buffer. The expected side joins Head, KeptHeader with its height patched, and the Entropy
// of each piece with restart markers between. Refusal tests compare the record, and in places the
// output, with a copy taken before the call.
Bytes Sof0(int width, int lines, int components, uint8_t sampling) {
  Bytes p = {8, static_cast<uint8_t>(lines >> 8), static_cast<uint8_t>(lines), static_cast<uint8_t>(width >> 8),
             static_cast<uint8_t>(width), static_cast<uint8_t>(components)};
  for (int c = 0; c < components; ++c) {
    p.push_back(static_cast<uint8_t>(c + 1));
    p.push_back(c == 0 ? sampling : 0x11);
    p.push_back(c == 0 ? 0 : 1);
  }
  return qxtest::Segment(0xC0, p);
}

Bytes Sos(int components) {
  Bytes p = {static_cast<uint8_t>(components)};
  // Component ids count from 1. The first one uses DC and AC table 0, the others table 1 for both,
  // which the byte 0x11 holds as two halves.
  for (int c = 0; c < components; ++c) {
    p.push_back(static_cast<uint8_t>(c + 1));
    p.push_back(c == 0 ? 0x00 : 0x11);
  }
  // Coefficients 0 to 63 in a single scan without successive approximation, as a baseline stream
  // has them.
  p.insert(p.end(), {0, 63, 0});
  return qxtest::Segment(0xDA, p);
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

const Bytes kSoi = {0xFF, 0xD8};
const Bytes kEoi = {0xFF, 0xD9};

// A piece the merger can take apart: headers as given, made-up entropy data.
Bytes FakePiece(const Bytes& headers, const Bytes& entropy) { return Cat({kSoi, headers, entropy, kEoi}); }

// Owns the output and the merge record that points into it. Replacing or resizing `out` leaves
// r.output stale, so a test that does so has to set the pointer and the capacity again.
struct Merger {
  Bytes out;
  JfifMergeRecord r;
  // The 0x99 filling makes bytes the merger never wrote stand out in a comparison.
  explicit Merger(int width, int height, int interval, size_t capacity = 1 << 20) : out(capacity, 0x99) {
    std::memset(&r, 0, sizeof r);
    r.output = out.data();
    r.capacity = static_cast<int32_t>(capacity);
    r.width = width;
    r.height = height;
    r.xDensity = 300;
    r.yDensity = 200;
    // -1 has the interval computed from the pieces, and 0 means no restart markers.
    r.restartInterval = interval;
  }
  // The last argument is 0 to add a piece and 1 to finish, when no data is passed.
  int32_t Add(const Bytes& piece) { return jpgJFIFWrite(&r, piece.data(), static_cast<int32_t>(piece.size()), 0); }
  int32_t Finish() { return jpgJFIFWrite(&r, nullptr, 0, 1); }
  // Meaningful only after a successful Finish; before that the front of the buffer holds no head
  // yet.
  Bytes Stream() const { return Bytes(out.begin(), out.begin() + r.used); }
};

// The head the merger writes: SOI, APP0 (JFIF 1.00, dots per inch), COM and, with restart
// markers, DRI.
Bytes Head(int xDensity, int yDensity, int interval) {
  Bytes h = {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 'J', 'F', 'I', 'F', 0, 1, 0, 1};
  h.insert(h.end(), {static_cast<uint8_t>(xDensity >> 8), static_cast<uint8_t>(xDensity),
                     static_cast<uint8_t>(yDensity >> 8), static_cast<uint8_t>(yDensity), 0, 0});
  // The length 0x3A is 58: its own 2 bytes and 56 of comment. That makes the head 2 + 18 + 60 = 80
  // bytes, or 86 with the restart interval segment.
  h.insert(h.end(), {0xFF, 0xFE, 0x00, 0x3A});
  h.insert(h.end(), kJfifMergeComment, kJfifMergeComment + 56);
  if (interval > 0)
    h.insert(h.end(), {0xFF, 0xDD, 0x00, 0x04, static_cast<uint8_t>(interval >> 8), static_cast<uint8_t>(interval)});
  return h;
}

// A piece's header after its SOI without APP0, APP1 and COM, up to the end of its SOS.
Bytes KeptHeader(const Bytes& piece) {
  Bytes out;
  size_t pos = 2;
  // Four bytes are needed for a marker and its length.
  while (pos + 4 <= piece.size()) {
    const int code = piece[pos + 1];
    // The stored length counts its own two bytes but not the marker, so 2 is added: 00 3A gives 60
    // bytes.
    const size_t total = 2 + ((static_cast<size_t>(piece[pos + 2]) << 8) | piece[pos + 3]);
    if (code != 0xE0 && code != 0xE1 && code != 0xFE)
      out.insert(out.end(), piece.begin() + static_cast<long>(pos), piece.begin() + static_cast<long>(pos + total));
    pos += total;
    // The loop stops after copying the SOS, since the entropy data behind it has no length fields
    // to follow.
    if (code == 0xDA) break;
  }
  return out;
}

// The entropy data of a piece, without its EOI.
Bytes Entropy(const Bytes& piece) {
  const size_t start = static_cast<size_t>(qxtest::EntropyStart(piece));
  // Takes the last two bytes for the EOI, so the piece must end exactly there.
  return Bytes(piece.begin() + static_cast<long>(start), piece.end() - 2);
}

void PatchHeight(Bytes* header, int height) {
  // KeptHeader leaves out the SOI, so one is put in front for the search and its 2 bytes are taken
  // off the position again. The height follows at offset 5, after the marker, the length and the
  // precision byte.
  const long sof = qxtest::FindMarker(Cat({kSoi, *header}), 0xC0) - 2;
  ASSERT_GE(sof, 0);
  (*header)[sof + 5] = static_cast<uint8_t>(height >> 8);
  (*header)[sof + 6] = static_cast<uint8_t>(height);
}

TEST(JfifMerger, TwoGrayKitPiecesBecomeOneStreamWithARestartMarker) {
  const Pixels top = qxtest::MakeImage(1000, 128, 1, 0, 1);
  const Pixels bottom = qxtest::MakeImage(1000, 128, 1, 0, 2);
  const Bytes a = qxtest::KitStream(top, 1000, 128, 8, 0x1A);
  const Bytes b = qxtest::KitStream(bottom, 1000, 128, 8, 0x1A);
  ASSERT_FALSE(a.empty());
  ASSERT_FALSE(b.empty());
  ASSERT_GT(qxtest::FindMarker(a, 0xFE), 0);  // the kit's comment, which the merger drops

  Merger m(1000, 256, -1, 4 << 20);
  ASSERT_EQ(m.Add(a), 1);
  ASSERT_EQ(m.Add(b), 1);
  ASSERT_EQ(m.Finish(), 1);
  EXPECT_EQ(m.r.restartInterval, 2000);  // 125 x 16 MCUs
  EXPECT_EQ(m.r.samplingCode, 0);
  EXPECT_EQ(m.r.bitsPerPixel, 8);
  EXPECT_EQ(m.r.stripHeight, 128);

  Bytes header = KeptHeader(a);
  // The piece's own frame says 128 lines; the merged one has to give the height of the whole
  // image.
  PatchHeight(&header, 256);
  // One marker joins the two pieces and none follows the last.
  const Bytes expected = Cat({Head(300, 200, 2000), header, Entropy(a), {0xFF, 0xD0}, Entropy(b), kEoi});
  const Bytes merged = m.Stream();
  EXPECT_EQ(merged, expected);
  // The 4 bytes are the restart marker and the EOI; 86 is the head with its interval segment.
  EXPECT_EQ(merged.size(), header.size() + Entropy(a).size() + Entropy(b).size() + 4 + 86);
  // 0x07D0 is 2000, the interval checked above.
  EXPECT_EQ(Bytes(merged.begin() + 80, merged.begin() + 86), (Bytes{0xFF, 0xDD, 0x00, 0x04, 0x07, 0xD0}));

  // An independent decoder reads it as one image made of both pieces.
  const qxtest::Decoded whole = qxtest::Reference(merged);
  ASSERT_TRUE(whole.ok) << whole.error;
  EXPECT_EQ(whole.warnings, 0);
  EXPECT_EQ(whole.height, 256);
  EXPECT_EQ(whole.jfifMajor * 100 + whole.jfifMinor, 100);
  // Each piece was coded from a fresh start, and a restart marker resets the decoder in the same
  // way, so the merged image has to equal the two decoded separately, pixel for pixel.
  Pixels both = qxtest::Reference(a).pixels;
  const Pixels second = qxtest::Reference(b).pixels;
  both.insert(both.end(), second.begin(), second.end());
  EXPECT_EQ(whole.pixels, both);
  // The buffer belongs to the vector in Merger, so the record has to let go of the pointer without
  // freeing it.
  jpgJFIFFree(&m.r);
  EXPECT_EQ(m.r.used, 0);
  EXPECT_EQ(m.r.output, nullptr);
  jpgJFIFFree(nullptr);
}

TEST(JfifMerger, ColourPiecesTakeTheirSamplingFromTheFrame) {
  const Pixels image = qxtest::MakeImage(1000, 128, 3);
  const Bytes piece = qxtest::KitStream(image, 1000, 128, 24, 0x3A);  // 2 x 2: sampling byte 0x22
  Merger m(1000, 256, -1, 4 << 20);
  ASSERT_EQ(m.Add(piece), 1);
  EXPECT_EQ(m.r.samplingCode, 48);
  EXPECT_EQ(m.r.bitsPerPixel, 24);
  ASSERT_EQ(m.Add(piece), 1);
  ASSERT_EQ(m.Finish(), 1);
  // 1000 / 16 is rounded up to 63 columns, and 128 / 16 gives 8 rows.
  EXPECT_EQ(m.r.restartInterval, 504);  // 63 x 8 MCUs of 16 x 16
  const Bytes merged = m.Stream();
  // 0x01F8 is 504.
  EXPECT_EQ(Bytes(merged.begin() + 80, merged.begin() + 86), (Bytes{0xFF, 0xDD, 0x00, 0x04, 0x01, 0xF8}));
  const qxtest::Decoded ref = qxtest::Reference(merged);
  ASSERT_TRUE(ref.ok) << ref.error;
  EXPECT_EQ(ref.warnings, 0);
  EXPECT_EQ(ref.height, 256);
  EXPECT_EQ(ref.restartInterval, 504u);
}

TEST(JfifMerger, RestartMarkersCountRoundEight) {
  const Bytes piece = qxtest::KitStream(qxtest::MakeImage(64, 16, 1), 64, 16, 8, 0x1A);
  Merger m(64, 160, -1);
  // Ten pieces have nine joints, one more than there are different restart markers.
  for (int i = 0; i < 10; ++i) ASSERT_EQ(m.Add(piece), 1);
  ASSERT_EQ(m.Finish(), 1);
  // One piece of 64 x 16 pixels is 8 x 2 blocks.
  EXPECT_EQ(m.r.restartInterval, 16);
  const Bytes merged = m.Stream();
  std::vector<int> markers;
  // Within entropy data a real FF byte is followed by 00, so FF with D0 to D7 can only be a
  // marker. Starting behind the header keeps table bytes out of the search.
  for (size_t i = static_cast<size_t>(qxtest::EntropyStart(merged)); i + 1 < merged.size(); ++i)
    if (merged[i] == 0xFF && merged[i + 1] >= 0xD0 && merged[i + 1] <= 0xD7) markers.push_back(merged[i + 1] - 0xD0);
  EXPECT_EQ(markers, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 0}));
  const qxtest::Decoded ref = qxtest::Reference(merged);
  ASSERT_TRUE(ref.ok);
  EXPECT_EQ(ref.warnings, 0);
  EXPECT_EQ(ref.height, 160);
}

TEST(JfifMerger, OnePieceHasNoRestartInterval) {
  const Bytes piece = qxtest::KitStream(qxtest::MakeImage(100, 100, 1), 100, 100, 8, 0x1A);
  for (const int interval : {0, -1}) {
    SCOPED_TRACE(interval);
    // With interval 0 the height is passed as 0 too, which leaves it to the piece's frame. With -1
    // the one piece covers the whole image, so there is nothing to join and no interval is set.
    Merger m(100, interval == 0 ? 0 : 100, interval);
    ASSERT_EQ(m.Add(piece), 1);
    if (interval == 0) {
      EXPECT_EQ(m.r.height, 100);  // from the piece's frame
    }
    ASSERT_EQ(m.Finish(), 1);
    const Bytes merged = m.Stream();
    EXPECT_EQ(merged, Cat({Head(300, 200, 0), KeptHeader(piece), Entropy(piece), kEoi}));
    // 2 bytes for the EOI and 80 for the head without an interval segment.
    EXPECT_EQ(merged.size(), KeptHeader(piece).size() + Entropy(piece).size() + 2 + 80);
    EXPECT_LT(qxtest::FindMarker(merged, 0xDD), 0);
    EXPECT_EQ(qxtest::Reference(merged).warnings, 0);
  }
}

TEST(JfifMerger, AnIntervalTooLargeFailsTheFinish) {
  // 32768 / 8 = 4096 blocks across and 128 / 8 = 16 down. The product is one more than the 65535
  // that the 16-bit interval field can hold.
  const Bytes piece = FakePiece(Cat({Sof0(32768, 128, 1, 0x11), Sos(1)}), {0x12, 0x34});
  Merger m(32768, 256, -1);
  ASSERT_EQ(m.Add(piece), 1);
  ASSERT_EQ(m.Add(piece), 1);
  const JfifMergeRecord before = m.r;
  const Bytes output = m.out;
  EXPECT_EQ(m.Finish(), -2);  // 4096 x 16 = 65536 MCUs
  // The adds succeed and the failure comes only at the finish, which must then leave the record as
  // it was.
  EXPECT_EQ(0, std::memcmp(&m.r, &before, sizeof before));
  EXPECT_EQ(m.out, output);  // the head is left unwritten
}

TEST(JfifMerger, FinishBeforeAnyPieceIsASequenceError) {
  Merger m(100, 100, -1);
  EXPECT_EQ(m.Finish(), -6);
  EXPECT_EQ(m.r.used, 0);
}

TEST(JfifMerger, HeaderSegmentsToDropMayLieAnywhere) {
  const Bytes dqt = qxtest::Segment(0xDB, Bytes(65, 1));
  const Bytes dht = qxtest::Segment(0xC4, Bytes(29, 0));
  const Bytes app0 = qxtest::Segment(0xE0, qxtest::Text("JFIF\0zz"));
  const Bytes app1 = qxtest::Segment(0xE1, qxtest::Text("Exif stuff"));
  const Bytes com = qxtest::Segment(0xFE, qxtest::Text("a comment"));
  const Bytes app2 = qxtest::Segment(0xE2, qxtest::Text("kept"));
  const Bytes sof = Sof0(64, 16, 1, 0x11);
  // FF 00 in the entropy data is an escaped FF and has to be copied as it stands.
  const Bytes piece = FakePiece(Cat({dqt, app1, sof, com, app2, dht, app0, Sos(1)}), {0x01, 0xFF, 0x00, 0x02});
  Merger m(64, 48, -1);
  ASSERT_EQ(m.Add(piece), 1);
  ASSERT_EQ(m.Add(piece), 1);
  ASSERT_EQ(m.Add(piece), 1);
  ASSERT_EQ(m.Finish(), 1);
  Bytes frame = sof;
  // Bytes 5 and 6 are the height: three pieces of 16 lines make 48.
  frame[5] = 0, frame[6] = 48;
  // The kept segments stay in the order they had in the piece, APP2 among them. Later pieces add
  // only their entropy data, joined by D0 and then D1.
  const Bytes expected = Cat({Head(300, 200, 16), dqt, frame, app2, dht, Sos(1), {0x01, 0xFF, 0x00, 0x02, 0xFF, 0xD0},
                              {0x01, 0xFF, 0x00, 0x02, 0xFF, 0xD1}, {0x01, 0xFF, 0x00, 0x02}, kEoi});
  EXPECT_EQ(m.Stream(), expected);
}

TEST(JfifMerger, TablesHoldingTheEndMarkerDoNotEndAPiece) {
  // A short piece whose quantisation table holds FF D9: the end is looked for after the header.
  Bytes table(65, 0x10);
  table[20] = 0xFF;
  table[21] = 0xD9;
  const Bytes dqt = qxtest::Segment(0xDB, table);
  const Bytes piece = FakePiece(Cat({dqt, Sof0(16, 16, 1, 0x11), Sos(1)}), {0x55, 0x66});
  // At this size the table lies close enough to the end for a search through the piece's tail to
  // meet its FF D9.
  ASSERT_LT(piece.size(), 256u);
  Merger m(16, 16, 0);
  ASSERT_EQ(m.Add(piece), 1);
  ASSERT_EQ(m.Finish(), 1);
  EXPECT_EQ(m.Stream(), Cat({Head(300, 200, 0), dqt, Sof0(16, 16, 1, 0x11), Sos(1), {0x55, 0x66}, kEoi}));
}

TEST(JfifMerger, PiecesThatWouldCorruptTheStreamAreRefused) {
  const Bytes plain = FakePiece(Cat({Sof0(64, 16, 1, 0x11), Sos(1)}), {0x01, 0x02});
  struct Case {
    const char* what;
    Bytes first, second;
    int interval;
  };
  // This piece announces an interval of 4 and has an FF D0 of its own in the entropy data.
  const Bytes withRestarts =
      FakePiece(Cat({qxtest::Segment(0xDD, {0x00, 0x04}), Sof0(64, 16, 1, 0x11), Sos(1)}), {0x01, 0xFF, 0xD0, 0x02});
  const Case cases[] = {
      // Without restart markers a second piece's fresh entropy coding cannot follow the first.
      {"no restart interval", plain, plain, 0},
      // The first piece's own restart markers would collide with the joining ones.
      {"first has restarts", withRestarts, plain, -1},
      {"second has restarts", plain, withRestarts, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Merger m(64, 32, c.interval);
    // A first piece with its own restart markers is accepted, as it could stand alone; the refusal
    // comes when a second one is to be joined.
    ASSERT_EQ(m.Add(c.first), 1);
    const JfifMergeRecord before = m.r;
    const Bytes output = m.out;
    EXPECT_EQ(m.Add(c.second), -2);
    EXPECT_EQ(0, std::memcmp(&m.r, &before, sizeof before));
    // Nothing of the refused piece was written, so the stream collected so far is intact.
    EXPECT_EQ(m.out, output);
  }
}

TEST(JfifMerger, AFirstPieceWithAnEmptyRestartIntervalGetsTheComputedOne) {
  // An interval of 0 means that the piece has no restart markers, so it does not clash with the
  // joining ones.
  const Bytes dri = qxtest::Segment(0xDD, {0x00, 0x00});
  const Bytes piece = FakePiece(Cat({Sof0(64, 16, 1, 0x11), dri, Sos(1)}), {0x01, 0x02});
  Merger m(64, 32, -1);
  ASSERT_EQ(m.Add(piece), 1);
  ASSERT_EQ(m.Add(piece), 1);
  ASSERT_EQ(m.Finish(), 1);
  Bytes frame = Sof0(64, 32, 1, 0x11);
  // Head gets 0 because the piece's own segment is filled in where it stands, with 0x10 = 8 x 2
  // blocks. A second segment in the head would be one too many.
  const Bytes expected = Cat({Head(300, 200, 0), frame, qxtest::Segment(0xDD, {0x00, 0x10}), Sos(1), {0x01, 0x02},
                              {0xFF, 0xD0, 0x01, 0x02}, kEoi});
  EXPECT_EQ(m.Stream(), expected);
}

TEST(JfifMerger, APieceThatDoesNotFitLeavesEverythingAsItWas) {
  const Bytes piece = FakePiece(Cat({Sof0(64, 16, 1, 0x11), Sos(1)}), Bytes(500, 0x42));
  // 1024 bytes are kept for the head. Behind the first piece only about 100 are left, too few for
  // the 500 entropy bytes of the second.
  Merger m(64, 32, -1, 1024 + piece.size() + 2 + 100);
  ASSERT_EQ(m.Add(piece), 1);
  const JfifMergeRecord before = m.r;
  EXPECT_EQ(m.Add(piece), -6);
  EXPECT_EQ(0, std::memcmp(&m.r, &before, sizeof before));
  // The caller moves the stream to a larger buffer and goes on.
  Bytes larger(8192, 0);
  // The used count includes the room kept at the front, so copying from the start keeps each
  // position in the record valid.
  std::memcpy(larger.data(), m.out.data(), static_cast<size_t>(m.r.used));
  m.out.swap(larger);
  // After the swap the record still points at the old buffer, now held by `larger`, and has to be
  // redirected.
  m.r.output = m.out.data();
  m.r.capacity = static_cast<int32_t>(m.out.size());
  ASSERT_EQ(m.Add(piece), 1);
  ASSERT_EQ(m.Finish(), 1);
  // The head with its interval, the kept header, two entropy parts of 500 bytes, one restart
  // marker and the EOI.
  EXPECT_EQ(m.r.used, 86 + static_cast<int32_t>(KeptHeader(piece).size()) + 500 + 2 + 500 + 2);
}

TEST(JfifMerger, WrongParameters) {
  const Bytes piece = FakePiece(Cat({Sof0(64, 16, 1, 0x11), Sos(1)}), {0x01});
  struct Case {
    const char* what;
    void (*change)(JfifMergeRecord&);
  };
  // Each row breaks one field. Width may be 1 to 65535, height 0 to 65535 with 0 taken from the
  // piece, and the interval -1 to 65535.
  const Case cases[] = {
      {"width 0", [](JfifMergeRecord& r) { r.width = 0; }},
      {"width 65536", [](JfifMergeRecord& r) { r.width = 65536; }},
      {"height -1", [](JfifMergeRecord& r) { r.height = -1; }},
      {"height 65536", [](JfifMergeRecord& r) { r.height = 65536; }},
      {"interval -2", [](JfifMergeRecord& r) { r.restartInterval = -2; }},
      {"interval 65536", [](JfifMergeRecord& r) { r.restartInterval = 65536; }},
      {"no output", [](JfifMergeRecord& r) { r.output = nullptr; }},
      {"used past capacity", [](JfifMergeRecord& r) { r.used = r.capacity + 1; }},
      {"height position outside", [](JfifMergeRecord& r) { r.sof0HeightPos = r.capacity; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new record for each row, so that one broken field does not hide another.
    Merger m(64, 16, -1);
    c.change(m.r);
    EXPECT_EQ(m.Add(piece), -2);
  }
  EXPECT_EQ(jpgJFIFWrite(nullptr, piece.data(), 10, 0), -2);
  Merger m(64, 16, -1);
  EXPECT_EQ(jpgJFIFWrite(&m.r, piece.data(), -1, 0), -2);
  // A damaged header: a segment running past the piece.
  Bytes broken = piece;
  // Byte 5 is the low byte of the SOF0 length. 0xF0 claims 240 bytes in a piece of 28.
  broken[5] = 0xF0;
  EXPECT_EQ(m.Add(broken), -2);
  EXPECT_EQ(m.r.used, 0);
  // Data that are not a JPEG stream go in unchanged, but cannot be finished as one.
  const Bytes raw = {1, 2, 3, 4, 5};
  ASSERT_EQ(m.Add(raw), 1);
  EXPECT_EQ(m.r.jpegMode, 0);
  // Pieces are stored from offset 1024 on. An FF D9 is put behind them and counted as used, even
  // for raw data.
  EXPECT_EQ(Bytes(m.out.begin() + 1024, m.out.begin() + m.r.used), (Bytes{1, 2, 3, 4, 5, 0xFF, 0xD9}));
  EXPECT_EQ(m.Finish(), -2);
}

TEST(JfifMerger, RestartIntervalOfAPiece) {
  struct Case {
    int code, bpp, width, lines;
    int32_t result, interval;
  };
  // The interval is columns times rows of MCUs. Code 16 has MCUs of 16 x 8, so 63 x 16 = 1008;
  // code 32 has 8 x 16, so 125 x 8 = 1000; code 48 has 16 x 16, so 63 x 8 = 504. 100 lines are
  // refused because they do not fill whole rows. For a width of 32768 the result is an error, yet
  // the 65536 is still stored.
  const Case cases[] = {
      {0, 8, 1000, 128, 1, 2000},    {48, 8, 1000, 128, 1, 2000},  // gray: MCU 8 x 8 whatever the code
      {0, 24, 1000, 128, 1, 2000},   {16, 24, 1000, 128, 1, 1008},  {32, 24, 1000, 128, 1, 1000},
      {48, 24, 1000, 128, 1, 504},   {8, 24, 1000, 128, -2, 0},     {0, 8, 32768, 128, -2, 65536},
      {0, 8, 1000, 100, -2, 0},      {0, 8, 0, 128, -2, 0},         {0, 16, 1000, 128, -2, 0},
      {0, 1, 1000, 128, -4, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.code << " " << c.bpp << " " << c.width << " " << c.lines);
    // 77 is not expected in any row, so the zeros show that a refusal writes the output as well.
    int32_t interval = 77;
    EXPECT_EQ(jpgJFIFGetDRI(c.code, c.bpp, c.width, c.lines, &interval), c.result);
    EXPECT_EQ(interval, c.interval);
  }
  EXPECT_EQ(jpgJFIFGetDRI(0, 8, 1000, 128, nullptr), -2);
}

}  // namespace
}  // namespace qx
