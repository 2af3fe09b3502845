// Page conversion behind JpegCrop: the copy, whole-image and strip roads through both codecs,
// the strip conversion of a page held in several chunks, the fall-backs, and output buffers.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "KitHelpers.h"
#include "PageHelpers.h"
#include "imagelib/Interface.h"
#include "imagelib/JPGIJL.h"
#include "imagelib/JPGIJLCrop.h"
#include "imagelib/JPGInfoSettings.h"
#include "imagelib/JPGJpeg.h"
#include "imagelib/JPGJpegCrop.h"
#include "imagelib/JPGJpegLib.h"
#include "imagelib/JPGPageConvert.h"
#include "imagelib/JPGZYCrop.h"
#include "imagelib/JpegKit.h"
#include "platform/Alloc.h"
#include "platform/Clock.h"

namespace qx {
namespace {

using qxtest::Bytes;
using qxtest::Image;
using qxtest::Writer;

class Conversion : public ::testing::Test {
 protected:
  void SetUp() override {
    jpgUseIJL.store(1);
    JpegCrop(nullptr, nullptr, nullptr, nullptr, nullptr, 0, nullptr);
  }
  void TearDown() override {
    JpegCrop(nullptr, nullptr, nullptr, nullptr, nullptr, 0, nullptr);
    FailAllocationsClear();
    SetSleepDivisor(1);
    for (auto call : {JpegKitCall::Init, JpegKitCall::ReadParams, JpegKitCall::ReadImage, JpegKitCall::Write,
                      JpegKitCall::Free})
      JpegKitRaiseOn(call, 0);
    EXPECT_EQ(qxtest::IdsInUse(), 0);
    EXPECT_EQ(qxtest::KitRecordsKept(), 0);
    int32_t all = -1;
    ZYJPGResetJpeg(&all);
    jpgResetJpegIJL(-1);
    jpgUseIJL.store(1);
  }
};

// A diagonal triangle wave: smooth for the codec, and any shift of the image area shows.
Image Ramp(int width, int height, int components) {
  Image image{width, height, components, Bytes(static_cast<size_t>(width) * height * components)};
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      for (int c = 0; c < components; ++c) {
        const int t = (3 * x + 5 * y + 60 * c) % 400;
        image.Row(y)[x * components + c] = static_cast<uint8_t>(20 + (t < 200 ? t : 400 - t));
      }
  return image;
}

Image Area(const Image& page, int left, int top, int width, int height) {
  Image area{width, height, page.components, {}};
  for (int y = 0; y < height; ++y) {
    const uint8_t* row = page.Row(top + y) + left * page.components;
    area.pixels.insert(area.pixels.end(), row, row + width * page.components);
  }
  return area;
}

struct Shot {
  int32_t msg = 0, status = 0, height = 0;
  Ni ni{};
  Bytes data;
};

// One JpegCrop call with source and output on a fresh side: the whole image converted at once.
Shot SingleShot(const Bytes& src, Ni ni) {
  Shot s;
  uint8_t* out = nullptr;
  uint32_t size = 0;
  s.msg = JpegCrop(src.data(), &out, &ni, &size, &s.status, static_cast<uint32_t>(src.size()), &s.height);
  s.ni = ni;
  if (out) {
    const bool jpeg = (ni.OutImage.ScanMode & 0x80) != 0;
    const size_t bytes =
        jpeg ? size : static_cast<size_t>(ni.OutImage.ImageHeight) * static_cast<size_t>(ni.InImage.BytesPerLine);
    s.data.assign(out, out + bytes);
  }
  FreeMemory(out);
  return s;
}

void ExpectStrict(const Bytes& stream) {
  bool ok = false;
  EXPECT_EQ(qxtest::RunDjpegStrict(stream, &ok), "");
  EXPECT_TRUE(ok);
}

class Roads : public Conversion, public ::testing::WithParamInterface<int> {
 protected:
  void SetUp() override {
    Conversion::SetUp();
    jpgUseIJL.store(GetParam());
  }
  Writer writer() const { return GetParam() ? Writer::Kit : Writer::Own; }
};

// The image area starts at the offsets, once: a raw page of a wider, taller source.
TEST_P(Roads, RawSourceTakesItsAreaAtTheOffsets) {
  const int sw = 140, sh = 100, w = 120, h = 90, ox = 8, oy = 4;
  for (int components : {1, 3}) {
    const Image source = Ramp(sw, sh, components);
    const Image area = Area(source, ox, oy, w, h);
    Ni ni = qxtest::CropNi(components * 8, w, h, false, false, false, 0);
    ni.InImage.BytesPerLine = sw * components;
    ni.InImage.OffsetX = ox;
    ni.InImage.OffsetY = oy;
    // Copy road.
    Shot raw = SingleShot(source.pixels, ni);
    ASSERT_EQ(raw.msg, kMsgSuccess);
    EXPECT_EQ(raw.height, h);
    // The output keeps the source's line stride.
    ASSERT_EQ(raw.data.size(), static_cast<size_t>(sw) * components * h);
    for (int y = 0; y < h; ++y)
      EXPECT_EQ(std::memcmp(raw.data.data() + static_cast<size_t>(y) * sw * components,
                            source.Row(oy + y) + ox * components, static_cast<size_t>(w) * components), 0);
    // Whole-image road: exactly what the codec makes of the area on its own.
    Ni jn = ni;
    jn.OutImage.Gray.Compression = jn.OutImage.Color.Compression = 2;
    jn.OutImage.Gray.JPEGQuality = jn.OutImage.Color.JPEGQuality = 0x1C;
    Shot jpeg = SingleShot(source.pixels, jn);
    ASSERT_EQ(jpeg.msg, kMsgSuccess);
    EXPECT_EQ(jpeg.status, kStatusNone);
    EXPECT_EQ(jpeg.ni.OutImage.ScanMode & 0x80, 0x80);
    ExpectStrict(jpeg.data);
    const Image expected = qxtest::LibjpegDecode(qxtest::EncodeLines(area, 0, h, 0x1C, writer()));
    EXPECT_EQ(qxtest::Compare(qxtest::LibjpegDecode(jpeg.data), expected).max, 0);
    // Strip road: a page of 42 inches.
    jn.InImage.YRes = 2;  // 90 lines at 2 dpi: 45 inches
    Shot tall = SingleShot(source.pixels, jn);
    ASSERT_EQ(tall.msg, kMsgSuccess);
    ExpectStrict(tall.data);
    EXPECT_LT(qxtest::Compare(qxtest::LibjpegDecode(tall.data), area).mean, 3.0);
  }
}

TEST_P(Roads, JpegSourceIsCopiedDecodedOrReencoded) {
  const Image page = qxtest::MakePage(150, 200, 3, 41);
  const Bytes stream = qxtest::EncodeLines(page, 0, 200, 0x3C, writer());
  const Image decoded = qxtest::LibjpegDecode(stream);
  // The kit decodes as libjpeg does by default, the own codec as libjpeg's fast settings.
  const Image reference =
      GetParam() ? Image{150, 200, 3, qxtest::Reference(stream).pixels} : qxtest::LibjpegDecode(stream);
  Ni ni = qxtest::CropNi(24, 0, 0, true, true, true, 0x1C);
  // Compact JPEG to JPEG: the stream as it is.
  Shot copy = SingleShot(stream, ni);
  ASSERT_EQ(copy.msg, kMsgSuccess);
  EXPECT_EQ(copy.data, stream);
  EXPECT_EQ(static_cast<int>(copy.ni.InImage.BytesPerLine), 150 * 3);
  EXPECT_EQ(copy.height, 200);
  // Not compact: decoded and encoded again at the Ni's quality.
  ni.InImage.ScanMode &= static_cast<uint8_t>(~0x40);
  Shot again = SingleShot(stream, ni);
  ASSERT_EQ(again.msg, kMsgSuccess);
  EXPECT_NE(again.data, stream);
  ExpectStrict(again.data);
  EXPECT_LT(qxtest::Compare(qxtest::LibjpegDecode(again.data), decoded).mean, 3.0);
  // Raw out, whole and strip by strip (42 inches and more).
  for (int dpi : {300, 4}) {
    Ni rn = qxtest::CropNi(24, 0, 0, true, false, false, 0, dpi);
    Shot raw = SingleShot(stream, rn);
    ASSERT_EQ(raw.msg, kMsgSuccess) << dpi;
    ASSERT_EQ(raw.data.size(), decoded.pixels.size());
    const qxtest::Difference d = qxtest::Compare(Image{150, 200, 3, raw.data}, reference);
    EXPECT_LT(d.mean, 1.5);
    EXPECT_LE(d.max, 8);
  }
}

INSTANTIATE_TEST_SUITE_P(Codec, Roads, ::testing::Values(1, 0),
                         [](const auto& info) { return info.param ? std::string("Kit") : std::string("Own"); });

std::string Comment(const Bytes& stream) {
  const qxtest::Decoded d = qxtest::Reference(stream);
  return d.comments.empty() ? std::string() : d.comments[0];
}

// 42 inches and more go strip by strip (the kit's pieces are merged, under the merger's comment);
// one line less is converted whole.
TEST_F(Conversion, FortyTwoInchesTakeTheStripRoad) {
  const int dpi = 10;
  for (int lines : {420, 419}) {
    const Image page = Ramp(64, lines, 1);
    Ni ni = qxtest::CropNi(8, 64, lines, false, false, true, 0x1C, dpi);
    Shot s = SingleShot(page.pixels, ni);
    ASSERT_EQ(s.msg, kMsgSuccess);
    ExpectStrict(s.data);
    if (lines == 420) {
      EXPECT_EQ(Comment(s.data), std::string(kJfifMergeComment, 56));
      EXPECT_EQ(qxtest::RestartInterval(s.data), 8 * 16);
    } else {
      EXPECT_EQ(Comment(s.data), JpegKitComment());
      EXPECT_EQ(qxtest::RestartInterval(s.data), -1);
    }
  }
}

// When the whole-image road cannot have its decode buffer the page goes strip by strip, and
// says so with -1035.
TEST_F(Conversion, NoMemoryForTheWholeDecodeTakesTheStripRoad) {
  SetSleepDivisor(100000);
  const Image page = qxtest::MakePage(120, 160, 1, 43);
  const Bytes stream = qxtest::EncodeLines(page, 0, 160, 0x1C, Writer::Kit);
  const Image decoded = qxtest::LibjpegDecode(stream);
  Ni ni = qxtest::CropNi(8, 0, 0, true, false, false, 0);
  bool found = false;
  for (uint32_t ok = 0; ok < 40 && !found; ++ok) {
    FailAllocationsAfter(ok, 52);  // every try of one retried allocation
    Shot s = SingleShot(stream, ni);
    FailAllocationsClear();
    JpegCrop(nullptr, nullptr, nullptr, nullptr, nullptr, 0, nullptr);
    if (s.msg == kMsgSuccess && s.status == kStatusReduced) {
      found = true;
      EXPECT_LT(qxtest::Compare(Image{120, 160, 1, s.data}, decoded).mean, 1.0);
    }
    EXPECT_EQ(qxtest::IdsInUse(), 0) << ok;
  }
  EXPECT_TRUE(found);
}

// Several chunks that are not final are converted strip by strip, through either codec.
struct ChunkedCase {
  const char* name;
  int kit;
  bool jpegOut;
};

class Chunked : public Conversion, public ::testing::WithParamInterface<ChunkedCase> {};

TEST_P(Chunked, PageOfSeveralChunksIsConvertedStripByStrip) {
  const ChunkedCase& c = GetParam();
  jpgUseIJL.store(c.kit);
  const Image page = qxtest::MakePage(136, 256, 3, 44);
  const std::vector<Bytes> strips = qxtest::CutStrips(page, {64, 128, 64}, 0x1C, Writer::Kit);
  Ni ni = qxtest::CropNi(24, 136, 0, true, false, c.jpegOut, 0x2C);
  for (const Bytes& s : strips) ASSERT_EQ(qxtest::Feed(s, &ni), kMsgSuccess);
  ASSERT_EQ(qxtest::ChunkLines(0), (std::vector<int>{64, 192}));
  const std::vector<std::vector<int>> parts = {{0}, {1, 2}};
  const std::vector<int> heights = {64, 192};
  for (size_t k = 0; k < parts.size(); ++k) {
    const qxtest::Drained d = qxtest::Drain(&ni);
    ASSERT_EQ(d.msg, kMsgSuccess);
    EXPECT_EQ(d.status, k + 1 < parts.size() ? kStatusMoreStrips : kStatusNone);
    EXPECT_EQ(d.height, heights[k]);
    EXPECT_EQ(static_cast<int>(ni.OutImage.ImageHeight), 256);
    std::vector<Image> original;
    for (int i : parts[k]) original.push_back(qxtest::LibjpegDecode(strips[i]));
    const Image expected = qxtest::Stack(original);
    Image got;
    if (c.jpegOut) {
      ExpectStrict(d.data);
      got = qxtest::LibjpegDecode(d.data);
    } else {
      got = Image{136, d.height, 3, d.data};
    }
    // A second encoding with chroma subsampling: near, not equal.
    EXPECT_LT(qxtest::Compare(got, expected).mean, 5.0) << k;
  }
  const qxtest::Drained after = qxtest::Drain(&ni);
  EXPECT_EQ(after.msg, kMsgBadValue);
  EXPECT_EQ(after.status, kStatusBadValue);
}

INSTANTIATE_TEST_SUITE_P(Page, Chunked,
                         ::testing::Values(ChunkedCase{"KitJpeg", 1, true}, ChunkedCase{"KitRaw", 1, false},
                                           ChunkedCase{"OwnJpeg", 0, true}, ChunkedCase{"OwnRaw", 0, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A kit exception before the first strip went out switches to the own codec and still delivers;
// after it, the page fails and the codec stays.
TEST_F(Conversion, KitExceptionInTheDrainSwitchesOnlyBeforeTheFirstStrip) {
  const Image page = qxtest::MakePage(96, 192, 1, 45);
  const std::vector<Bytes> strips = qxtest::CutStrips(page, {64, 128}, 0x1C, Writer::Kit);
  for (bool first : {false, true}) {
    jpgUseIJL.store(1);
    Ni ni = qxtest::CropNi(8, 96, 0, true, false, true, 0x1C);
    for (const Bytes& s : strips) ASSERT_EQ(qxtest::Feed(s, &ni), kMsgSuccess);
    if (first) {
      JpegKitRaiseOn(JpegKitCall::ReadParams, 1);
      const qxtest::Drained d = qxtest::Drain(&ni);
      EXPECT_EQ(d.msg, kMsgSuccess);
      EXPECT_EQ(d.status, kStatusMoreStrips);
      EXPECT_EQ(jpgUseIJL.load(), 0);
      ExpectStrict(d.data);
    } else {
      ASSERT_EQ(qxtest::Drain(&ni).msg, kMsgSuccess);
      JpegKitRaiseOn(JpegKitCall::ReadParams, 1);
      const qxtest::Drained d = qxtest::Drain(&ni);
      EXPECT_EQ(d.msg, kMsgKitException);
      EXPECT_EQ(jpgUseIJL.load(), 1);
      EXPECT_EQ(pJPGCrop[0].pFirst, nullptr);
    }
    JpegKitRaiseOn(JpegKitCall::ReadParams, 0);
    JpegCrop(nullptr, nullptr, nullptr, nullptr, nullptr, 0, nullptr);
  }
}

// An output buffer whose size the library is not told is never written; the source's own buffer
// takes an output that fits it.
TEST_F(Conversion, OutputBuffersOfUnknownSizeAreRefused) {
  const Image page = qxtest::MakePage(64, 64, 1, 46);
  const Bytes stream = qxtest::EncodeLines(page, 0, 64, 0x1C, Writer::Kit);
  Bytes canary(1 << 16, 0x5A);
  uint8_t* out = canary.data();
  uint32_t size = 0;
  int32_t status = 0, height = 0;
  Ni ni = qxtest::CropNi(8, 0, 0, true, false, false, 0);
  EXPECT_EQ(JpegCrop(stream.data(), &out, &ni, &size, &status, static_cast<uint32_t>(stream.size()), &height),
            kMsgNoMemory);
  EXPECT_EQ(status, kStatusKitBufferSmall);
  EXPECT_EQ(canary, Bytes(1 << 16, 0x5A));
  // In place: the raw page does not fit where its JPEG was.
  Bytes inPlace = stream;
  out = inPlace.data();
  EXPECT_EQ(JpegCrop(inPlace.data(), &out, &ni, &size, &status, static_cast<uint32_t>(inPlace.size()), &height),
            kMsgNoMemory);
  EXPECT_EQ(status, kStatusKitBufferSmall);
  EXPECT_EQ(inPlace, stream);
  // The drain too.
  Ni feed = qxtest::CropNi(8, 64, 0, true, true, true, 0x1C);
  ASSERT_EQ(qxtest::Feed(stream, &feed), kMsgSuccess);
  out = canary.data();
  EXPECT_EQ(JpegCrop(nullptr, &out, &feed, &size, &status, 0, &height), kMsgNoMemory);
  EXPECT_EQ(status, kStatusKitBufferSmall);
  EXPECT_EQ(canary, Bytes(1 << 16, 0x5A));
}

TEST_F(Conversion, RawPageConvertedInItsOwnBuffer) {
  const int dpi = 5;  // 200 lines: 40 inches
  const Image page = Ramp(96, 200, 3);
  Bytes buffer = page.pixels;
  uint8_t* out = buffer.data();
  uint32_t size = 0;
  int32_t status = 0, height = 0;
  Ni ni = qxtest::CropNi(24, 96, 200, false, false, true, 0x1C, dpi);
  ASSERT_EQ(JpegCrop(buffer.data(), &out, &ni, &size, &status, 0, &height), kMsgSuccess);
  EXPECT_EQ(out, buffer.data());
  EXPECT_EQ(height, 200);
  const Bytes stream(buffer.begin(), buffer.begin() + size);
  ExpectStrict(stream);
  EXPECT_LT(qxtest::Compare(qxtest::LibjpegDecode(stream), page).mean, 3.0);
}

// The strip members on their own: a page held in three chunks gives three strips, then strips
// of height 0.
TEST_F(Conversion, StripMemberAfterTheLastStripGivesHeightZero) {
  const Image page = qxtest::MakePage(80, 224, 1, 47);
  const std::vector<Bytes> strips = qxtest::CutStrips(page, {32, 64, 128}, 0x1C, Writer::Kit);
  for (int kit : {1, 0}) {
    Ni ni = qxtest::CropNi(8, 80, 0, true, true, true, 0x1C);
    for (const Bytes& s : strips) ASSERT_EQ(qxtest::Feed(s, &ni), kMsgSuccess);
    ASSERT_EQ(qxtest::ChunkLines(0), (std::vector<int>{32, 64, 128}));
    auto call = kit ? JPGIJLJpegCropStrip : JPGQXJpegCropStrip;
    const int32_t expect[3] = {kStatusMoreStrips, kStatusMoreStrips, kStatusNone};
    for (int k = 0; k < 4; ++k) {
      uint8_t* out = nullptr;
      uint32_t size = 0;
      int32_t stripHeight = -1, w = 0, h = 0, bpl = 0, status = 1;
      EXPECT_EQ(call(1, 0, 1, &pJPGCrop[0], 1, 65520, 0x1C, &out, &size, &stripHeight, &w, &h, &bpl, &status),
                kMsgSuccess);
      if (k < 3) {
        EXPECT_EQ(status, expect[k]);
        EXPECT_EQ(stripHeight, 32 << k);
        ExpectStrict(Bytes(out, out + size));
      } else {
        EXPECT_EQ(status, kStatusNone);
        EXPECT_EQ(stripHeight, 0);
        EXPECT_EQ(out, nullptr);
      }
      FreeMemory(out);
    }
    JpegCrop(nullptr, nullptr, nullptr, nullptr, nullptr, 0, nullptr);
  }
}

// The kit's pieces: up to 128 lines one piece without restart markers, 129 lines two pieces
// joined by RST0. The own codec refuses a sampling selector it does not know; the kit does not.
TEST_F(Conversion, StripConvertersOnWholeImages) {
  for (int lines : {128, 129}) {
    const Image page = Ramp(64, lines, 1);
    uint8_t* out = nullptr;
    uint32_t size = 0;
    int32_t w = 0, h = 0, bpl = 0, status = 0;
    ASSERT_EQ(JPGIJLJpegCrop(1, 0, 0, page.pixels.data(), 0, 8, 64, lines, 64, 300, 300, 1, 0x1C, &out, &size, &w, &h,
                             &bpl, &status),
              kMsgSuccess);
    const Bytes stream(out, out + size);
    FreeMemory(out);
    EXPECT_EQ(h, lines);
    ExpectStrict(stream);
    const std::vector<int> markers = lines == 128 ? std::vector<int>{0xD9} : std::vector<int>{0xD0, 0xD9};
    EXPECT_EQ(qxtest::EntropyMarkers(stream), markers);
  }
  const Image page = Ramp(64, 64, 3);
  for (int kit : {1, 0}) {
    uint8_t* out = nullptr;
    uint32_t size = 0;
    int32_t w = 0, h = 0, bpl = 0, status = 0;
    auto call = kit ? JPGIJLJpegCrop : JPGQXJpegCrop;
    const int32_t msg =
        call(1, 0, 0, page.pixels.data(), 0, 24, 64, 64, 192, 300, 300, 1, 0x4C, &out, &size, &w, &h, &bpl, &status);
    EXPECT_EQ(msg, kit ? kMsgSuccess : kMsgBadValue);
    EXPECT_EQ(status, kit ? kStatusNone : kStatusBadValue);
    EXPECT_EQ(out != nullptr, kit == 1);
    FreeMemory(out);
  }
}

}  // namespace
}  // namespace qx
