// The codec dispatch over the kit: the whole-image encoder, the strip decoder with its kept
// records, the header query, the id handling, and the entry points that route between codecs.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "KitHelpers.h"
#include "JpegStreams.h"
#include "KitImages.h"
#include "imagelib/Interface.h"
#include "imagelib/JPGIJL.h"
#include "imagelib/JPGJpeg.h"
#include "imagelib/JPGJpegLib.h"

namespace qx {
namespace {

using qxtest::Bytes;
using qxtest::Pixels;

// Each test starts with the kit codec selected and both codecs reset, and must close what it
// opens. The checks in TearDown also run after a failed ASSERT has left the test body early.
class Dispatch : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(jpgUseIJL.load(), 1);
    int32_t all = -1;
    ZYJPGResetJpeg(&all);
    jpgResetJpegIJL(-1);
  }
  void TearDown() override {
    // Every test leaves no image open in either codec.
    EXPECT_EQ(qxtest::IdsInUse(), 0);
    EXPECT_EQ(qxtest::KitRecordsKept(), 0);
    // LaterStripsStayWithTheCodecThatOpenedTheImage switches the flag to 0; without this the
    // ASSERT in the next SetUp would fail.
    jpgUseIJL.store(1);
  }
};

// The high nibble selects subsampling: 3 gives 2 x 2, 0 and 2 give 2 x 1, 1 and 5 give none. The
// low nibble sets the quality, and the values quoted in the table fit 20 + nibble x 80 / 15: 0
// gives 20, 10 gives 73 and 15 gives 100.
TEST_F(Dispatch, KitEncoderReadsTheQualityByteItsOwnWay) {
  struct Case {
    uint8_t quality;
    // At quality 100 libjpeg scales the quantisation entries down to the minimum of 1, so the
    // first entry tells full quality from the rest without comparing pixels.
    int bpp, lumaH, lumaV, quant0;  // quant0: 1 at quality 100, more below
  };
  const Case cases[] = {
      {0x3F, 24, 2, 2, 1},   // quality 100, 2 x 2
      {0x0F, 24, 2, 1, 1},   // 4:2:2
      {0x2F, 24, 2, 1, 1},   // 4:2:2 as well
      {0x1F, 24, 1, 1, 1},   // none
      {0x5A, 24, 1, 1, 0},   // selector 5: none; quality 73
      {0x3F, 8, 1, 1, 1},    // gray: never subsampled
      {0x00, 8, 1, 1, 0},    // quality 20
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "quality 0x" << std::hex << int(c.quality) << std::dec << " bpp " << c.bpp);
    const Pixels image = qxtest::MakeImage(64, 48, c.bpp / 8);
    Ni ni = qxtest::EncodeNi(64, 48, c.bpp, c.quality, 0, 240, 180);
    uint8_t* out = nullptr;
    uint32_t size = 0;
    int32_t status = 1;
    ASSERT_EQ(JpegEncoder(image.data(), &out, &ni, &size, &status), kMsgSuccess);
    EXPECT_EQ(status, kStatusNone);
    ASSERT_NE(out, nullptr);
    // The encoder writes the output half of the record: 2 for gray or 4 for colour, with 0x80
    // added. Unary plus makes a promoted copy, so the macro does not bind a reference to the
    // member and a byte prints as a number.
    EXPECT_EQ(+ni.OutImage.ScanMode, (c.bpp == 8 ? 2 : 4) | 0x80);
    EXPECT_EQ(+ni.OutImage.ImageWidth, 64);
    EXPECT_EQ(+ni.OutImage.ImageHeight, 48);
    // The stream is copied and the library's buffer freed before the ASSERT on the result, so a
    // failed decode does not leak it.
    const qxtest::Decoded ref = qxtest::Reference(Bytes(out, out + size));
    FreeMemory(out);
    ASSERT_TRUE(ref.ok) << ref.error;
    EXPECT_TRUE(ref.baseline);
    EXPECT_EQ(ref.warnings, 0);
    EXPECT_EQ(ref.components, c.bpp / 8);
    EXPECT_EQ(ref.lumaH, c.lumaH);
    EXPECT_EQ(ref.lumaV, c.lumaV);
    if (c.quant0 == 1) {
      EXPECT_EQ(ref.quant0First, 1);
    } else {
      EXPECT_GT(ref.quant0First, 1);
    }
    EXPECT_EQ(ref.jfifMajor * 100 + ref.jfifMinor, 101);
    EXPECT_EQ(ref.densityUnit, 1);
    // The two densities differ, so swapped axes would be noticed.
    EXPECT_EQ(ref.xDensity, 240);
    EXPECT_EQ(ref.yDensity, 180);
  }
}

// The pointer behind the output argument selects the destination: null lets the library allocate,
// another buffer is filled where it lies, and the image's own address means in place. The three
// streams must be identical byte for byte.
TEST_F(Dispatch, KitEncoderWritesWhereItIsTold) {
  const int width = 40, height = 32, stride = 130;  // colour, 10 bytes of padding per line
  const Pixels image = qxtest::MakeImage(width, height, 3, stride);
  uint8_t* allocated = nullptr;
  uint32_t size = 0;
  int32_t status = 0;
  ASSERT_EQ(jpgEncoderIJL(1, image.data(), &allocated, 0x1A, 24, width, height, stride, 300, 300, &size, &status),
            kMsgSuccess);
  const Bytes reference(allocated, allocated + size);
  FreeMemory(allocated);

  // The caller's buffer, with the room the contract asks for.
  Bytes mine((height + 63) * (width + 15) * 3 + 1048576, 0);
  uint8_t* target = mine.data();
  uint32_t size2 = 0;
  ASSERT_EQ(jpgEncoderIJL(1, image.data(), &target, 0x1A, 24, width, height, stride, 300, 300, &size2, &status),
            kMsgSuccess);
  // The caller's pointer must come back unchanged; a replaced one would mean that the library
  // allocated after all.
  EXPECT_EQ(target, mine.data());
  ASSERT_EQ(size2, reference.size());
  EXPECT_EQ(0, std::memcmp(mine.data(), reference.data(), size2));

  // In place: the stream replaces the image.
  Pixels inPlace = image;
  // Source and destination are the same 4160 bytes (130 x 32). Equality with the reference shows
  // that no pixel was overwritten before it had been read.
  uint8_t* self = inPlace.data();
  uint32_t size3 = 0;
  ASSERT_EQ(jpgEncoderIJL(1, self, &self, 0x1A, 24, width, height, stride, 300, 300, &size3, &status), kMsgSuccess);
  EXPECT_EQ(self, inPlace.data());
  ASSERT_EQ(size3, reference.size());
  EXPECT_EQ(0, std::memcmp(inPlace.data(), reference.data(), size3));

  // In place, but the stream would not fit where the image was: refused, the image untouched.
  const Pixels noise = qxtest::MakeNoisePixels(32, 32, 1);
  // Gray noise of 32 x 32 takes 1024 bytes, and at quality 100 it hardly compresses, so the stream
  // with its headers needs more room than the image had.
  Pixels small = noise;
  self = small.data();
  // Starts nonzero so that the 0 expected below must have been written by the refused call.
  uint32_t size4 = 7;
  EXPECT_EQ(jpgEncoderIJL(1, self, &self, 0x1F, 8, 32, 32, 32, 300, 300, &size4, &status), kMsgNoMemory);
  EXPECT_EQ(status, kStatusKitBufferSmall);
  EXPECT_EQ(size4, 0u);
  EXPECT_EQ(small, noise);
}

TEST_F(Dispatch, KitEncoderGrowsItsBufferForLargeEstimates) {
  // Noise at quality 100 without subsampling: the estimate passes 8 MiB and the stream passes
  // the 4 MiB that must stay free.
  const int width = 1600, height = 1600;
  const Pixels noise = qxtest::MakeNoisePixels(width, height, 3);
  uint8_t* out = nullptr;
  uint32_t size = 0;
  int32_t status = 0;
  ASSERT_EQ(jpgEncoderIJL(1, noise.data(), &out, 0x1F, 24, width, height, width * 3, 300, 300, &size, &status),
            kMsgSuccess);
  ASSERT_NE(out, nullptr);
  // Guards the premise of the test: if the noise compressed to less than this, the growth would no
  // longer be exercised and the remaining checks would still pass.
  EXPECT_GT(size, 4u * 1048576);
  const qxtest::Decoded ref = qxtest::Reference(Bytes(out, out + size));
  FreeMemory(out);
  ASSERT_TRUE(ref.ok);
  EXPECT_EQ(ref.warnings, 0);
  EXPECT_EQ(ref.width, width);
  EXPECT_EQ(ref.height, height);
}

// Null pointers, empty dimensions and a short stride are bad values, while a depth of 16 is
// reported as unsupported. The stride of 47 is one byte short of 16 x 3.
TEST_F(Dispatch, KitEncoderRefusesBadArguments) {
  const Pixels image = qxtest::MakeImage(16, 16, 3);
  uint8_t* out = nullptr;
  uint32_t size = 0;
  int32_t status = 0;
  struct Case {
    const uint8_t* image;
    uint8_t** out;
    int bpp, width, lines, stride;
    uint32_t* size;
    int32_t msg, status;
  };
  const Case cases[] = {
      {nullptr, &out, 24, 16, 16, 48, &size, kMsgBadValue, kStatusNullPointer},
      {image.data(), nullptr, 24, 16, 16, 48, &size, kMsgBadValue, kStatusNullPointer},
      {image.data(), &out, 24, 16, 16, 48, nullptr, kMsgBadValue, kStatusNullPointer},
      {image.data(), &out, 24, 0, 16, 48, &size, kMsgBadValue, kStatusBadValue},
      {image.data(), &out, 24, 16, 0, 48, &size, kMsgBadValue, kStatusBadValue},
      {image.data(), &out, 24, 16, 16, 47, &size, kMsgBadValue, kStatusBadValue},
      {image.data(), &out, 16, 16, 16, 48, &size, kMsgUnsupported, kStatusWrongMode},
  };
  for (const Case& c : cases) {
    // Cleared in each round, so a status left over from the previous case cannot satisfy the
    // check.
    status = 0;
    EXPECT_EQ(jpgEncoderIJL(1, c.image, c.out, 0x1A, c.bpp, c.width, c.lines, c.stride, 300, 300, c.size, &status),
              c.msg);
    EXPECT_EQ(status, c.status);
    // A refused call must not allocate. One null pointer serves all the cases, so a leftover
    // buffer would also turn the next call into a write to caller memory.
    EXPECT_EQ(out, nullptr);
  }
}

// The record is checked before anything is encoded. A missing image or output pointer is reported
// as no buffer, a missing record or size as a bad value.
TEST_F(Dispatch, JpegEncoderChecksItsRecord) {
  const Pixels image = qxtest::MakeImage(16, 16, 3);
  uint8_t* out = nullptr;
  uint32_t size = 5;
  int32_t status = 0;
  struct Case {
    const char* what;
    // Lambdas without captures convert to this plain function pointer. Each one spoils a fresh,
    // valid record, so a refusal can be traced to that change.
    void (*change)(Ni&);
    int32_t msg, status;
  };
  const Case cases[] = {
      {"mode 1", [](Ni& n) { n.InImage.ScanMode = 1; }, kMsgBadValue, kStatusWrongMode},
      {"colour not JPEG", [](Ni& n) { n.OutImage.Color.Compression = 1; }, kMsgBadValue, kStatusWrongMode},
      {"gray not JPEG", [](Ni& n) { n.InImage.BitsPerPixel = 8; n.OutImage.Gray.Compression = 0; }, kMsgBadValue,
       kStatusWrongMode},
      {"16 bits", [](Ni& n) { n.InImage.BitsPerPixel = 16; }, kMsgUnsupported, kStatusUnsupported},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Ni ni = qxtest::EncodeNi(16, 16, 24, 0x1A);
    c.change(ni);
    EXPECT_EQ(JpegEncoder(image.data(), &out, &ni, &size, &status), c.msg);
    EXPECT_EQ(status, c.status);
  }
  Ni ni = qxtest::EncodeNi(16, 16, 24, 0x1A);
  EXPECT_EQ(JpegEncoder(nullptr, &out, &ni, &size, &status), kMsgNoBuffer);
  EXPECT_EQ(status, kStatusNoBuffer);
  EXPECT_EQ(JpegEncoder(image.data(), nullptr, &ni, &size, &status), kMsgNoBuffer);
  EXPECT_EQ(JpegEncoder(image.data(), &out, nullptr, &size, &status), kMsgBadValue);
  EXPECT_EQ(status, kStatusNullPointer);
  EXPECT_EQ(JpegEncoder(image.data(), &out, &ni, nullptr, &status), kMsgBadValue);
  EXPECT_EQ(out, nullptr);

  // A stride below the line's bytes is taken as the line's bytes; offsets pick the area.
  Ni narrow = qxtest::EncodeNi(16, 16, 24, 0x1A, 10);
  ASSERT_EQ(JpegEncoder(image.data(), &out, &narrow, &size, nullptr), kMsgSuccess);
  const Bytes a(out, out + size);
  FreeMemory(out);
  out = nullptr;
  EXPECT_EQ(a, qxtest::KitStream(image, 16, 16, 24, 0x1A));

  const Pixels big = qxtest::MakeImage(20, 20, 3);
  Ni offset = qxtest::EncodeNi(16, 16, 24, 0x1A, 60);
  // Offsets count pixels and lines, not bytes: 4 pixels are 12 bytes, so row y of the area runs
  // from y x 60 + 12 to y x 60 + 60, which is 48 bytes or 16 pixels.
  offset.InImage.OffsetX = 4;
  offset.InImage.OffsetY = 4;
  Pixels area;
  for (int y = 4; y < 20; ++y) area.insert(area.end(), big.begin() + y * 60 + 12, big.begin() + y * 60 + 60);
  ASSERT_EQ(JpegEncoder(big.data(), &out, &offset, &size, nullptr), kMsgSuccess);
  EXPECT_EQ(Bytes(out, out + size), qxtest::KitStream(area, 16, 16, 24, 0x1A));
  FreeMemory(out);
}

// Decodes `stream` strip by strip through JpegDecoder, the output allocated by the library.
struct StripRun {
  Pixels image;
  std::vector<int> stripSizes;
  std::vector<int32_t> statuses;
  int32_t lastMsg = 0, lastStatus = 0;
};

// The record carries the image id from one strip to the next, so the caller must zero it before
// the first call and pass the same one throughout. The strip height must be positive, or the
// position would never advance, and positions must fit in 16 bits.
StripRun DecodeInStrips(const Bytes& stream, int stripLines, Ni* ni) {
  StripRun run;
  uint32_t size = static_cast<uint32_t>(stream.size());
  for (int posY = 0;; posY += stripLines) {
    ni->Jpeg.PosY = static_cast<uint16_t>(posY);
    ni->Jpeg.JPEGDecodeLines = static_cast<uint16_t>(stripLines);
    // Null again for each strip, so the library allocates a new buffer, which is freed below once
    // its lines have been copied.
    uint8_t* out = nullptr;
    run.lastMsg = JpegDecoder(stream.data(), &out, ni, &size, &run.lastStatus);
    if (run.lastMsg != kMsgSuccess) break;
    // The height is known only after a successful call has filled in the record. The last strip
    // may be short: with 100 lines in strips of 32, the fourth has 100 - 96 = 4.
    const int height = static_cast<int>(ni->InImage.Line);
    const int lines = std::min(stripLines, height - posY);
    run.stripSizes.push_back(lines);
    run.statuses.push_back(run.lastStatus);
    run.image.insert(run.image.end(), out, out + static_cast<size_t>(lines) * ni->InImage.BytesPerLine);
    FreeMemory(out);
    // The decoder releases the image with the strip that reaches the end, so a further call would
    // no longer continue it.
    if (posY + stripLines >= height) break;
  }
  return run;
}

// A width of 70 makes five MCUs per row with horizontal subsampling, so the restart interval
// equals a row. Without it there are nine, and intervals cross row borders. The height of 100 is
// no multiple of 8 or 16, so the last MCU row is partial.
TEST_F(Dispatch, KitDecoderStripsOfAHundredLineImage) {
  struct Case {
    int bpp, lumaH, lumaV;
  };
  for (const Case& c : {Case{8, 1, 1}, Case{24, 2, 2}, Case{24, 2, 1}, Case{24, 1, 1}}) {
    SCOPED_TRACE(testing::Message() << c.bpp << " bits, " << c.lumaH << "x" << c.lumaV);
    qxtest::JpegParams params;
    params.width = 70;
    params.height = 100;
    params.space = c.bpp == 8 ? JCS_GRAYSCALE : JCS_RGB;
    params.lumaH = c.lumaH;
    params.lumaV = c.lumaV;
    params.restartInterval = 5;
    params.xDensity = params.yDensity = 200;
    const Bytes stream = qxtest::MakeJpeg(params);
    const qxtest::Decoded ref = qxtest::Reference(stream);
    Ni ni;
    // An id of zero stands for no open image; a stray value here would be taken for an image to
    // continue.
    std::memset(&ni, 0, sizeof ni);
    const StripRun run = DecodeInStrips(stream, 32, &ni);
    ASSERT_EQ(run.lastMsg, kMsgSuccess);
    EXPECT_EQ(run.lastStatus, kStatusNone);
    EXPECT_EQ(run.stripSizes, (std::vector<int>{32, 32, 32, 4}));
    // Compared with the reference decode of the whole stream, so strip borders must not leave a
    // seam.
    EXPECT_EQ(run.image, ref.pixels);
    EXPECT_EQ(+ni.Jpeg.ImageId, 0);  // released by the strip that reached the end
    EXPECT_EQ(+ni.InImage.Pixel, 70);
    EXPECT_EQ(+ni.InImage.Line, 100u);
    EXPECT_EQ(+ni.OutImage.ImageHeight, 100);
    // Lines are not padded to a multiple of four: gray gives 70 bytes and colour 210.
    EXPECT_EQ(+ni.InImage.BytesPerLine, 70 * c.bpp / 8);
    EXPECT_EQ(+ni.InImage.BitsPerPixel, c.bpp);
    EXPECT_EQ(+ni.InImage.SamplePerPixel, c.bpp / 8);
    EXPECT_EQ(+ni.InImage.ScanMode & 7, c.bpp == 8 ? 2 : 4);
    EXPECT_EQ(+ni.InImage.XRes, 200);
  }
}

TEST_F(Dispatch, StripHeightBeyondTheImageDecodesItInOneStrip) {
  qxtest::JpegParams params;
  params.space = JCS_GRAYSCALE;
  params.width = 40;
  params.height = 100;
  const Bytes stream = qxtest::MakeJpeg(params);
  Ni ni;
  std::memset(&ni, 0, sizeof ni);
  const StripRun run = DecodeInStrips(stream, 144, &ni);
  ASSERT_EQ(run.lastMsg, kMsgSuccess);
  EXPECT_EQ(run.stripSizes, (std::vector<int>{100}));
  EXPECT_EQ(run.image, qxtest::Reference(stream).pixels);
  EXPECT_EQ(+ni.Jpeg.ImageId, 0);
}

TEST_F(Dispatch, KitDecoderWholeImageAndLineStride) {
  qxtest::JpegParams params;
  params.width = 33;
  params.height = 20;
  const Bytes stream = qxtest::MakeJpeg(params);
  const qxtest::Decoded ref = qxtest::Reference(stream);
  Ni ni;
  std::memset(&ni, 0, sizeof ni);
  uint32_t size = static_cast<uint32_t>(stream.size());
  uint8_t* out = nullptr;
  int32_t status = 0;
  ASSERT_EQ(JpegDecoder(stream.data(), &out, &ni, &size, &status), kMsgSuccess);  // lines 0 at 0: all
  EXPECT_EQ(0, std::memcmp(out, ref.pixels.data(), ref.pixels.size()));
  EXPECT_EQ(+ni.Jpeg.ImageId, 0);
  FreeMemory(out);

  // The back end with a wider line into the caller's buffer.
  const int stride = 33 * 3 + 7;
  // Filled with a known byte so that the seven bytes after the 99 of each line can be shown to
  // stay untouched.
  Pixels mine(static_cast<size_t>(stride) * 20, 0x3C);
  uint8_t id = 0, *target = mine.data();
  int32_t bpp, width, height, bpl, xres, yres;
  ASSERT_EQ(jpgDecoderIJL(&id, 1, stream.data(), &target, size, stride, 0, 0, &bpp, &width, &height, &bpl, &xres,
                          &yres, &status),
            kMsgSuccess);
  EXPECT_EQ(bpl, stride);
  for (int y = 0; y < 20; ++y) {
    EXPECT_EQ(0, std::memcmp(mine.data() + y * stride, ref.pixels.data() + y * 99, 99));
    for (int k = 99; k < stride; ++k) EXPECT_EQ(mine[y * stride + k], 0x3C);
  }
  // One byte less than the 99 a line needs: the stride is refused, not widened, and no image stays
  // open.
  EXPECT_EQ(jpgDecoderIJL(&id, 1, stream.data(), &target, size, 98, 0, 0, &bpp, &width, &height, &bpl, &xres, &yres,
                          &status),
            kMsgBadValue);
  EXPECT_EQ(status, kStatusBadValue);
  EXPECT_EQ(id, 0);
}

// A refused call must leave no buffer and no id behind. The table goes to the back end directly;
// the calls after it go through JpegDecoder, which has checks of its own.
TEST_F(Dispatch, KitDecoderRefusals) {
  qxtest::JpegParams params;
  params.height = 100;
  const Bytes stream = qxtest::MakeJpeg(params);
  qxtest::JpegParams cmyk = params;
  cmyk.space = JCS_CMYK;
  cmyk.jfif = false;
  const Bytes four = qxtest::MakeJpeg(cmyk);
  // Apart from status these start uninitialised, so the bpp of 0 expected in the first case must
  // have been written by the call.
  int32_t bpp, width, height, bpl, xres, yres, status = 0;
  uint8_t id = 0;
  uint8_t* out = nullptr;
  auto decode = [&](const Bytes* s, int posY, int lines, uint8_t** where) {
    return jpgDecoderIJL(&id, 1, s ? s->data() : nullptr, where, s ? static_cast<uint32_t>(s->size()) : 0, 0, posY,
                         lines, &bpp, &width, &height, &bpl, &xres, &yres, &status);
  };
  struct Case {
    const char* what;
    const Bytes* stream;
    int posY, lines;
    int32_t msg, status;
  };
  const Case cases[] = {
      {"24 lines", &stream, 0, 24, kMsgBadValue, kStatusBadValue},
      {"whole from 32", &stream, 32, 0, kMsgDamaged, kStatusNullPointer},  // no open image
      {"negative", &stream, -1, 16, kMsgBadValue, kStatusBadValue},
      {"no stream", nullptr, 0, 0, kMsgBadValue, kStatusNullPointer},
      {"four channels", &four, 0, 32, kMsgDamaged, kStatusDamaged},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(decode(c.stream, c.posY, c.lines, &out), c.msg);
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(id, 0);
    EXPECT_EQ(bpp, 0);
  }
  // Only ten bytes of the stream are announced, yet the missing id is what gets reported.
  EXPECT_EQ(jpgDecoderIJL(nullptr, 1, stream.data(), &out, 10, 0, 0, 0, &bpp, &width, &height, &bpl, &xres, &yres,
                          &status),
            kMsgBadValue);
  EXPECT_EQ(status, kStatusNullPointer);

  // Through the entry point 24 lines are refused before any codec.
  Ni ni;
  std::memset(&ni, 0, sizeof ni);
  ni.Jpeg.JPEGDecodeLines = 24;
  uint32_t size = static_cast<uint32_t>(stream.size());
  EXPECT_EQ(JpegDecoder(stream.data(), &out, &ni, &size, &status), kMsgBadValue);
  EXPECT_EQ(status, kStatusBadValue);
  ni.Jpeg.JPEGDecodeLines = 0;
  ni.Jpeg.PosY = 16;
  EXPECT_EQ(JpegDecoder(stream.data(), &out, &ni, &size, &status), kMsgBadValue);
}

// The result is rounded to the nearest integer: 118 x 2.54 = 299.72 becomes 300, where truncation
// would give 299, and 47 x 2.54 = 119.38 becomes 119.
TEST_F(Dispatch, DotsPerCentimetreAreReportedPerInch) {
  qxtest::JpegParams params;
  params.space = JCS_GRAYSCALE;
  params.xDensity = 118;
  params.yDensity = 47;
  Bytes stream = qxtest::MakeJpeg(params);
  const long app0 = qxtest::FindMarker(stream, 0xE0);
  ASSERT_GT(app0, 0);
  // Counted from the marker's 0xFF: marker 2 bytes, length 2, identifier with its terminator 5,
  // version 2, which puts the units at offset 11.
  stream[app0 + 11] = 2;  // the JFIF units byte: dots per centimetre
  int32_t bpp, width, height, bpl, xres = 0, yres = 0, status;
  uint8_t id = 0;
  uint8_t* out = nullptr;
  ASSERT_EQ(jpgDecoderIJL(&id, 1, stream.data(), &out, static_cast<uint32_t>(stream.size()), 0, 0, 0, &bpp, &width,
                          &height, &bpl, &xres, &yres, &status),
            kMsgSuccess);
  FreeMemory(out);
  EXPECT_EQ(xres, 300);
  EXPECT_EQ(yres, 119);
}

// With a null output argument the back end only opens the image and hands out an id. Later calls
// pass that id with no stream and a size of zero.
TEST_F(Dispatch, OpenedImageIsDecodedLaterWithoutItsStream) {
  qxtest::JpegParams params;
  params.space = JCS_GRAYSCALE;
  params.width = 24;
  params.height = 40;
  Bytes stream = qxtest::MakeJpeg(params);
  const qxtest::Decoded ref = qxtest::Reference(stream);
  uint8_t id = 0;
  int32_t bpp, width, height, bpl, xres, yres, status;
  ASSERT_EQ(jpgDecoderIJL(&id, 1, stream.data(), nullptr, static_cast<uint32_t>(stream.size()), 0, 0, 0, &bpp,
                          &width, &height, &bpl, &xres, &yres, &status),
            kMsgSuccess);
  ASSERT_NE(id, 0);
  EXPECT_TRUE(jpgImageOwnedByKit(id));
  EXPECT_EQ(height, 40);
  std::fill(stream.begin(), stream.end(), 0);  // the record reads its own copy
  Pixels image(24 * 40);
  for (int posY = 0; posY < 40; posY += 16) {
    uint8_t* at = image.data() + posY * 24;
    ASSERT_EQ(jpgDecoderIJL(&id, 1, nullptr, &at, 0, 0, posY, 16, &bpp, &width, &height, &bpl, &xres, &yres,
                            &status),
              kMsgSuccess);
  }
  EXPECT_EQ(image, ref.pixels);
  EXPECT_EQ(id, 0);
}

TEST_F(Dispatch, DamagedStripIsToleratedAndTheImageGoesOn) {
  qxtest::JpegParams params;
  params.space = JCS_GRAYSCALE;
  params.width = 64;
  params.height = 96;
  // At 64 pixels a row has 8 MCUs, so 32 of them cover 32 lines, exactly one strip.
  params.restartInterval = 32;  // four MCU rows: one restart interval per strip
  Bytes stream = qxtest::MakeJpeg(params);
  const qxtest::Decoded clean = qxtest::Reference(stream);
  // Damage inside the second strip's interval: zeros after its restart marker (the markers stay,
  // so the decoder finds the next interval where it belongs).
  const size_t entropy = static_cast<size_t>(qxtest::EntropyStart(stream));
  // The search starts in the entropy-coded data, where an 0xFF that belongs to the data is
  // followed by a stuffed 0x00. An 0xFF 0xD0 found there is therefore the first restart marker,
  // which ends the first strip's interval.
  size_t rst = entropy;
  while (rst + 1 < stream.size() && !(stream[rst] == 0xFF && stream[rst + 1] == 0xD0)) ++rst;
  ASSERT_LT(rst + 40, stream.size());
  // Starts two bytes on to keep the marker itself. Zeros cannot form a new marker.
  for (size_t i = rst + 2; i < rst + 40; ++i) stream[i] = 0x00;
  Ni ni;
  std::memset(&ni, 0, sizeof ni);
  const StripRun run = DecodeInStrips(stream, 32, &ni);
  // Damage shows in the status while the message remains success, so the strip loop runs to the
  // end.
  EXPECT_EQ(run.lastMsg, kMsgSuccess);
  EXPECT_EQ(run.stripSizes, (std::vector<int>{32, 32, 32}));
  // libjpeg notices the damage when it looks for the next restart marker, in the third strip.
  EXPECT_EQ(run.statuses, (std::vector<int32_t>{kStatusNone, kStatusNone, kStatusBadValue}));
  EXPECT_EQ(+ni.Jpeg.ImageId, 0);
  // The first and third strips lie outside the damage and decode as the clean stream does.
  ASSERT_EQ(run.image.size(), clean.pixels.size());
  // One byte per pixel, so a strip is 64 x 32 bytes and the third starts at 64 x 64. The second
  // strip is left out because its pixels are not predictable.
  EXPECT_EQ(0, std::memcmp(run.image.data(), clean.pixels.data(), 64 * 32));
  EXPECT_EQ(0, std::memcmp(run.image.data() + 64 * 64, clean.pixels.data() + 64 * 64, 64 * 32));
}

TEST_F(Dispatch, OutOfOrderStripFailsAndReleasesTheImage) {
  qxtest::JpegParams params;
  params.height = 100;
  const Bytes stream = qxtest::MakeJpeg(params);
  Ni ni;
  std::memset(&ni, 0, sizeof ni);
  uint32_t size = static_cast<uint32_t>(stream.size());
  int32_t status = 0;
  uint8_t* out = nullptr;
  ni.Jpeg.JPEGDecodeLines = 32;
  ASSERT_EQ(JpegDecoder(stream.data(), &out, &ni, &size, &status), kMsgSuccess);
  ni.Jpeg.PosY = 64;
  ASSERT_EQ(JpegDecoder(stream.data(), &out, &ni, &size, &status), kMsgSuccess);  // forward: fine
  ni.Jpeg.PosY = 32;  // backwards: those lines are gone
  EXPECT_EQ(JpegDecoder(stream.data(), &out, &ni, &size, &status), kMsgBadValue);
  EXPECT_EQ(status, kStatusBadValue);
  EXPECT_EQ(+ni.Jpeg.ImageId, 0);
  FreeMemory(out);
}

// A null stream with an open id asks for its release. With an output pointer the call also reports
// a missing buffer, but the image is released all the same.
TEST_F(Dispatch, ResetCallsReleaseTheOpenImage) {
  qxtest::JpegParams params;
  params.height = 64;
  const Bytes stream = qxtest::MakeJpeg(params);
  for (const bool withOutput : {false, true}) {
    Ni ni;
    std::memset(&ni, 0, sizeof ni);
    uint32_t size = static_cast<uint32_t>(stream.size());
    int32_t status = 0;
    uint8_t* out = nullptr;
    // Strips of 16 out of 64 lines keep the image open after the first call.
    ni.Jpeg.JPEGDecodeLines = 16;
    ASSERT_EQ(JpegDecoder(stream.data(), &out, &ni, &size, &status), kMsgSuccess);
    ASSERT_NE(+ni.Jpeg.ImageId, 0);
    EXPECT_EQ(qxtest::KitRecordsKept(), 1);
    EXPECT_EQ(JpegDecoder(nullptr, withOutput ? &out : nullptr, &ni, &size, &status),
              withOutput ? kMsgNoBuffer : kMsgSuccess);
    EXPECT_EQ(status, withOutput ? kStatusNoBuffer : kStatusNone);
    EXPECT_EQ(+ni.Jpeg.ImageId, 0);
    EXPECT_EQ(qxtest::KitRecordsKept(), 0);
    FreeMemory(out);
  }
  // Every record at once, as the library's start and stop do.
  Ni a, b;
  std::memset(&a, 0, sizeof a);
  std::memset(&b, 0, sizeof b);
  a.Jpeg.JPEGDecodeLines = b.Jpeg.JPEGDecodeLines = 16;
  uint32_t size = static_cast<uint32_t>(stream.size());
  uint8_t* out = nullptr;
  ASSERT_EQ(JpegDecoder(stream.data(), &out, &a, &size, nullptr), kMsgSuccess);
  // The buffer from the first record is reused, so a single FreeMemory at the end is enough. Two
  // records on the same stream still get separate ids.
  ASSERT_EQ(JpegDecoder(stream.data(), &out, &b, &size, nullptr), kMsgSuccess);
  EXPECT_NE(+a.Jpeg.ImageId, b.Jpeg.ImageId);
  EXPECT_EQ(qxtest::KitRecordsKept(), 2);
  // A null id with the flag set releases every image. The ids stored in the two records are stale
  // from here on.
  jpgReset(nullptr, 1);
  EXPECT_EQ(qxtest::KitRecordsKept(), 0);
  EXPECT_EQ(qxtest::IdsInUse(), 0);
  FreeMemory(out);
}

// With a stream but no output pointer JpegDecoder fills in the record and leaves no image open,
// unlike the back end, which returns an id for such a call.
TEST_F(Dispatch, HeaderQuery) {
  qxtest::JpegParams params;
  params.width = 100;
  params.height = 50;
  params.lumaH = 2;
  params.lumaV = 1;
  params.restartInterval = 7;
  params.xDensity = 300;
  params.yDensity = 150;
  const Bytes stream = qxtest::MakeJpeg(params);
  Ni ni;
  std::memset(&ni, 0, sizeof ni);
  uint32_t size = static_cast<uint32_t>(stream.size());
  int32_t status = 1;
  ASSERT_EQ(JpegDecoder(stream.data(), nullptr, &ni, &size, &status), kMsgSuccess);
  EXPECT_EQ(+ni.InImage.Pixel, 100);
  EXPECT_EQ(+ni.InImage.Line, 50u);
  EXPECT_EQ(+ni.InImage.BitsPerPixel, 24);
  EXPECT_EQ(+ni.InImage.BytesPerLine, 300);
  EXPECT_EQ(+ni.InImage.XRes, 300);
  EXPECT_EQ(+ni.InImage.YRes, 150);
  EXPECT_EQ(+ni.Jpeg.ImageId, 0);

  int32_t bpp = 0, width = 0, height = 0, xres = 0, yres = 0, mcus = 0, strips = 0, interval = 0;
  ASSERT_EQ(jpgGetJFIFImageInfo(stream.data(), size, &bpp, &width, &height, &xres, &yres, &mcus, &strips, &interval,
                                nullptr, nullptr, &status),
            kMsgSuccess);
  // 100 pixels need 7 MCUs of 16 and 50 lines need 7 rows of 8, so both dimensions are rounded up.
  EXPECT_EQ(mcus, 7 * 7);  // MCU 16 x 8
  EXPECT_EQ(strips, 7);    // ceil(49 / 7)
  EXPECT_EQ(interval, 7);
  EXPECT_EQ(jpgGetJFIFImageInfo(stream.data(), 0, &bpp, &width, &height, nullptr, nullptr, nullptr, nullptr, nullptr,
                                nullptr, nullptr, &status),
            kMsgBadValue);
  EXPECT_EQ(status, kStatusBadValue);
  EXPECT_EQ(jpgGetJFIFImageInfo(stream.data(), size, &bpp, nullptr, &height, nullptr, nullptr, nullptr, nullptr,
                                nullptr, nullptr, nullptr, &status),
            kMsgBadValue);
  EXPECT_EQ(status, kStatusNullPointer);
  // The status pointer is required here, although JpegEncoder and JpegDecoder accept null for
  // theirs.
  EXPECT_EQ(jpgGetJFIFImageInfo(stream.data(), size, &bpp, &width, &height, nullptr, nullptr, nullptr, nullptr,
                                nullptr, nullptr, nullptr, nullptr),
            kMsgBadValue);
}

// Id 0 means none, so valid ids start at 1. The status pointer is mandatory, while a null id is
// accepted and assigns nothing.
TEST_F(Dispatch, AssignAndReset) {
  int32_t status = 5;
  uint8_t id = 0;
  EXPECT_EQ(jpgAssign(&id, nullptr), kMsgBadValue);
  EXPECT_EQ(jpgAssign(nullptr, &status), kMsgSuccess);
  EXPECT_EQ(status, kStatusNone);
  ASSERT_EQ(jpgAssign(&id, &status), kMsgSuccess);
  const uint8_t first = id;
  EXPECT_GE(first, 1);
  ASSERT_EQ(jpgAssign(&id, &status), kMsgSuccess);  // the old id is released first
  EXPECT_EQ(qxtest::IdsInUse(), 1);
  jpgReset(&id, 0);
  EXPECT_EQ(id, 0);
  EXPECT_EQ(qxtest::IdsInUse(), 0);
  jpgReset(nullptr, 0);  // nothing to do

  // All 64 taken: the next one is busy.
  std::vector<uint8_t> ids(kJpgMaxImageId);
  for (auto& i : ids) ASSERT_EQ(jpgAssign(&i, &status), kMsgSuccess);
  uint8_t more = 0;
  EXPECT_EQ(jpgAssign(&more, &status), kMsgFailure);
  EXPECT_EQ(more, 0);
  // With the flag set the id passed in does not limit the reset: all 64 are released, not just
  // number 3.
  uint8_t any = 3;
  jpgReset(&any, 1);
  EXPECT_EQ(qxtest::IdsInUse(), 0);
}

// A codec switch made elsewhere (the other JPEG thread) between two strips of an image the kit
// opened: the later strips still go to the kit.
TEST_F(Dispatch, LaterStripsStayWithTheCodecThatOpenedTheImage) {
  qxtest::JpegParams params;
  params.height = 64;
  const Bytes stream = qxtest::MakeJpeg(params);
  const qxtest::Decoded ref = qxtest::Reference(stream);
  Ni ni;
  std::memset(&ni, 0, sizeof ni);
  uint32_t size = static_cast<uint32_t>(stream.size());
  int32_t status = 0;
  Pixels image;
  for (int posY = 0; posY < 64; posY += 16) {
    // From here new images would go to the other codec. The open one must be routed by its id,
    // since only the kit holds its decoding state.
    if (posY == 32) jpgUseIJL.store(0);
    ni.Jpeg.PosY = static_cast<uint16_t>(posY);
    ni.Jpeg.JPEGDecodeLines = 16;
    uint8_t* out = nullptr;
    ASSERT_EQ(JpegDecoder(stream.data(), &out, &ni, &size, &status), kMsgSuccess) << posY;
    // A strip has 16 lines of 64 pixels at 3 bytes, 3072 bytes in all.
    image.insert(image.end(), out, out + 16 * 64 * 3);
    FreeMemory(out);
  }
  EXPECT_EQ(image, ref.pixels);
  EXPECT_EQ(+ni.Jpeg.ImageId, 0);
}

}  // namespace
}  // namespace qx
