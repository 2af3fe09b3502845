// The JPEG codec kit over libjpeg: round trips, steps, growth, bounds, errors and the test hook.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "JpegStreams.h"
#include "KitImages.h"
#include "imagelib/JPGIJL.h"
#include "imagelib/JpegKit.h"

namespace qx {
namespace {

using qxtest::Bytes;
using qxtest::Pixels;

// A zeroed record, prepared and released around one test step.
struct Record {
  JPEG_PROPERTIES p;
  // The zero fill comes before ijlInit because a plain declaration leaves indeterminate bytes in
  // the record, and ijlInit refuses one that is already prepared.
  Record() {
    std::memset(&p, 0, sizeof p);
    EXPECT_EQ(ijlInit(&p), kIjlOk);
  }
  // The destructor also runs when an ASSERT leaves a test early, so the record is released on that
  // path too. The checks here are EXPECT because the ASSERT macros do not compile in constructors
  // and destructors.
  ~Record() { EXPECT_EQ(ijlFree(&p), kIjlOk); }
};

void SetImage(JPEG_PROPERTIES& p, const Pixels& image, int width, int height, int channels, int pad = 0) {
  // The field is not const because the same pointer is the source of an encode and the target of a
  // decode, so a const image needs the cast.
  p.imageBytes = const_cast<uint8_t*>(image.data());
  // Both widths and both heights get the same value, since a write with differing image and JPEG
  // sizes is refused.
  p.imageWidth = p.jpegWidth = width;
  p.imageHeight = p.jpegHeight = height;
  p.imageChannels = p.JPGChannels = channels;
  p.imagePadBytes = pad;
  p.imageColor = channels == 1 ? kIjlColorGray : kIjlColorRgb;
  // Colour is RGB in memory but YCbCr in the stream, while gray is the same on both sides.
  p.jpegColor = channels == 1 ? kIjlColorGray : kIjlColorYCbCr;
}

// Encodes in a single call and returns the stream cut to its real length. A failure is recorded by
// EXPECT and gives back an empty vector, because ASSERT cannot be used in a function that returns
// a value; a caller that needs the bytes should check for empty.
Bytes Encode(const Pixels& image, int width, int height, int channels, int quality = 90,
             int subsampling = kIjlSubsamplingNone, int pad = 0, const char* comment = nullptr) {
  Record r;
  SetImage(r.p, image, width, height, channels, pad);
  r.p.quality = quality;
  r.p.jpegSubsampling = subsampling;
  r.p.jfifPresent = 1;
  r.p.jfifVersion = 0x0101;
  r.p.jfifUnits = kIjlUnitsDpi;
  r.p.jfifXDensity = 300;
  r.p.jfifYDensity = 200;
  r.p.comment = comment;
  // Twice the raw size plus 4096 bytes leaves room for tiny images, where the headers outweigh the
  // pixels: 1x1 in colour gives 6 + 4096. The cast makes the whole product size_t.
  Bytes out(static_cast<size_t>(width) * height * channels * 2 + 4096);
  r.p.jpegBytes = out.data();
  // This field goes in as the capacity of the buffer and comes back as the length of the stream,
  // which the resize below relies on.
  r.p.jpegSizeBytes = static_cast<uint32_t>(out.size());
  const int32_t code = ijlWrite(&r.p, kIjlWriteImage);
  EXPECT_EQ(code, kIjlOk);
  out.resize(code == kIjlOk ? r.p.jpegSizeBytes : 0);
  // The pixels belong to the caller and the stream to out, so both pointers are cleared before the
  // destructor hands the record to ijlFree.
  r.p.imageBytes = r.p.jpegBytes = nullptr;
  return out;
}

// Decodes a whole stream through the kit into tight lines.
int32_t KitDecode(const Bytes& stream, int channels, Pixels* out) {
  // Two reads share one record: the first fills in the dimensions, the second decodes into a
  // buffer sized from them. If the first fails, its code is returned and out is left untouched.
  Record r;
  r.p.jpegBytes = const_cast<uint8_t*>(stream.data());
  r.p.jpegSizeBytes = static_cast<uint32_t>(stream.size());
  int32_t code = ijlRead(&r.p, kIjlReadParams);
  if (code != kIjlOk) return code;
  // The buffer gets its full size before any pixel is decoded, so out has width * height *
  // channels bytes even when the image read fails. The damaged streams further down are checked
  // for exactly that.
  out->assign(static_cast<size_t>(r.p.jpegWidth) * r.p.jpegHeight * channels, 0);
  r.p.imageBytes = out->data();
  r.p.imageWidth = r.p.jpegWidth;
  r.p.imageHeight = r.p.jpegHeight;
  r.p.imageChannels = channels;
  r.p.imageColor = channels == 1 ? kIjlColorGray : kIjlColorRgb;
  code = ijlRead(&r.p, kIjlReadImage);
  r.p.imageBytes = r.p.jpegBytes = nullptr;
  return code;
}

TEST(JpegKit, RoundTripsBaselineJfifWithDpiAndOurComment) {
  struct Case {
    // lumaH and lumaV are the sampling factors expected in the frame header, so 4:2:2 must come
    // back as 2 by 1 and 4:2:0 as 2 by 2.
    int width, height, channels, subsampling, lumaH, lumaV;
  };
  // 97 and 61 are multiples of neither 8 nor 16, so the last MCU column and row are only partly
  // covered by the image. The 1x1 case is nearly all edge.
  const Case cases[] = {
      {100, 100, 1, kIjlSubsampling2x2, 1, 1},  // gray ignores subsampling
      {97, 61, 3, kIjlSubsamplingNone, 1, 1},
      {97, 61, 3, kIjlSubsampling422, 2, 1},
      {97, 61, 3, kIjlSubsampling2x2, 2, 2},
      {1, 1, 3, kIjlSubsampling2x2, 2, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << "x" << c.channels << " s" << c.subsampling);
    const Pixels image = qxtest::MakeImage(c.width, c.height, c.channels);
    const Bytes stream = Encode(image, c.width, c.height, c.channels, 95, c.subsampling);
    // An empty stream means that Encode failed, and there is nothing to hand to the reference
    // decoder.
    ASSERT_FALSE(stream.empty());
    const qxtest::Decoded ref = qxtest::Reference(stream);
    ASSERT_TRUE(ref.ok) << ref.error;
    EXPECT_EQ(ref.warnings, 0);
    EXPECT_TRUE(ref.baseline);
    EXPECT_FALSE(ref.progressive);
    EXPECT_EQ(ref.width, c.width);
    EXPECT_EQ(ref.height, c.height);
    EXPECT_EQ(ref.components, c.channels);
    EXPECT_TRUE(ref.jfif);
    // The version 0x0101 that Encode sets is split here into major 1 from the high byte and minor
    // 1 from the low byte.
    EXPECT_EQ(ref.jfifMajor, 1);
    EXPECT_EQ(ref.jfifMinor, 1);
    EXPECT_EQ(ref.densityUnit, 1);
    EXPECT_EQ(ref.xDensity, 300);
    EXPECT_EQ(ref.yDensity, 200);
    ASSERT_EQ(ref.comments.size(), 1u);
    // Encode passed a null comment, and in that case the kit writes its own text, exactly once.
    EXPECT_EQ(ref.comments[0], JpegKitComment());
    EXPECT_NE(ref.comments[0].find("1.0"), std::string::npos);
    EXPECT_EQ(ref.lumaH, c.lumaH);
    EXPECT_EQ(ref.lumaV, c.lumaV);
    // Gray and 4:4:4 at quality 95 stay close; subsampled colour loses chroma detail.
    EXPECT_LE(qxtest::MaxDiff(ref.pixels, image), c.lumaH * c.lumaV == 1 ? 20 : 60);

    Pixels kit;
    ASSERT_EQ(KitDecode(stream, c.channels, &kit), kIjlOk);
    EXPECT_EQ(kit, ref.pixels);  // the same library underneath: the same pixels
  }
}

TEST(JpegKit, CallerCommentReplacesOurs) {
  const Pixels image = qxtest::MakeImage(16, 16, 1);
  // Quality 75, no subsampling and no padding are spelled out only to reach the comment parameter
  // at the end.
  const Bytes stream = Encode(image, 16, 16, 1, 75, 0, 0, "page 7");
  const qxtest::Decoded ref = qxtest::Reference(stream);
  // A count of one shows that the caller's text takes the place of the kit's comment and is not
  // added next to it.
  ASSERT_EQ(ref.comments.size(), 1u);
  EXPECT_EQ(ref.comments[0], "page 7");
}

TEST(JpegKit, PadBytesAreSkippedBothWays) {
  // One line is 40 * 3 = 120 pixel bytes plus 5 of padding, so lines start 125 bytes apart.
  const int width = 40, height = 24, pad = 5, stride = width * 3 + pad;
  // MakeImage leaves the padding at 0xEE, which tight does not contain. If the encoder took
  // padding for pixels, the two streams below would differ.
  const Pixels padded = qxtest::MakeImage(width, height, 3, stride);
  Pixels tight;
  for (int y = 0; y < height; ++y)
    tight.insert(tight.end(), padded.begin() + y * stride, padded.begin() + y * stride + width * 3);
  const Bytes a = Encode(padded, width, height, 3, 90, 0, pad);
  const Bytes b = Encode(tight, width, height, 3, 90, 0, 0);
  EXPECT_EQ(a, b);

  // Decoding into padded lines leaves the padding alone.
  Record r;
  r.p.jpegBytes = const_cast<uint8_t*>(a.data());
  r.p.jpegSizeBytes = static_cast<uint32_t>(a.size());
  ASSERT_EQ(ijlRead(&r.p, kIjlReadParams), kIjlOk);
  // The 0x5A fill marks the padding, so a decoder that writes whole 125-byte strides is caught by
  // the check of each pad byte.
  Pixels out(static_cast<size_t>(stride) * height, 0x5A);
  SetImage(r.p, out, width, height, 3, pad);
  r.p.imageBytes = out.data();
  ASSERT_EQ(ijlRead(&r.p, kIjlReadImage), kIjlOk);
  const qxtest::Decoded ref = qxtest::Reference(a);
  for (int y = 0; y < height; ++y) {
    // The two sides advance differently: out by the padded stride of 125, the reference by 120, as
    // its lines are tight.
    EXPECT_EQ(0, std::memcmp(out.data() + y * stride, ref.pixels.data() + y * width * 3, width * 3)) << y;
    for (int k = 0; k < pad; ++k) EXPECT_EQ(out[y * stride + width * 3 + k], 0x5A);
  }
  r.p.imageBytes = r.p.jpegBytes = nullptr;
}

TEST(JpegKit, ParametersOfAStream) {
  struct Case {
    qxtest::JpegParams params;
    int channels, color, mcuHeight, units, xd;
  };
  qxtest::JpegParams gray;
  // The sampling fields keep their default of 2, but MakeJpeg applies them to three-channel images
  // only. Gray and CMYK therefore end up with MCUs of 8 lines.
  gray.space = JCS_GRAYSCALE;
  gray.xDensity = gray.yDensity = 150;
  qxtest::JpegParams yuv420;
  yuv420.lumaH = yuv420.lumaV = 2;
  qxtest::JpegParams yuv422;
  // Only the vertical factor decides the MCU height, so 2 by 1 sampling expects 8 lines where 2 by
  // 2 expects 16.
  yuv422.lumaH = 2, yuv422.lumaV = 1;
  yuv422.jfif = false;
  qxtest::JpegParams cmyk;
  cmyk.space = JCS_CMYK;
  cmyk.jfif = false;
  // The columns after the parameters are channels, colour code, MCU height, density unit and
  // horizontal density. Without a JFIF header the last two are expected to be 0, which differs
  // from the 0 and 1 of a header with default density.
  const Case cases[] = {
      {gray, 1, kIjlColorGray, 8, 1, 150},
      {yuv420, 3, kIjlColorYCbCr, 16, 0, 1},  // libjpeg's default density: aspect 1:1
      {yuv422, 3, kIjlColorYCbCr, 8, 0, 0},
      {cmyk, 4, kIjlColorOther, 8, 0, 0},
  };
  for (const Case& c : cases) {
    const Bytes stream = qxtest::MakeJpeg(c.params);
    Record r;
    r.p.jpegBytes = const_cast<uint8_t*>(stream.data());
    r.p.jpegSizeBytes = static_cast<uint32_t>(stream.size());
    ASSERT_EQ(ijlRead(&r.p, kIjlReadParams), kIjlOk);
    EXPECT_EQ(r.p.jpegWidth, c.params.width);
    EXPECT_EQ(r.p.jpegHeight, c.params.height);
    EXPECT_EQ(r.p.JPGChannels, c.channels);
    EXPECT_EQ(r.p.jpegColor, c.color);
    EXPECT_EQ(r.p.mcuHeight, c.mcuHeight);
    EXPECT_EQ(r.p.stepsPerMcuRow, 1);
    EXPECT_EQ(r.p.jfifPresent, c.params.jfif ? 1 : 0);
    // The version is compared only when the stream has a JFIF header to take it from.
    if (c.params.jfif) {
      EXPECT_EQ(r.p.jfifVersion, 0x0101);
    }
    EXPECT_EQ(r.p.jfifUnits, c.units);
    EXPECT_EQ(r.p.jfifXDensity, c.xd);
    r.p.jpegBytes = nullptr;
  }
}

// Decodes in steps of one MCU row into a buffer that holds only the window [first, first+lines),
// with guard bytes around it.
TEST(JpegKit, StepsDecodeOneMcuRowIntoTheWindowOnly) {
  qxtest::JpegParams params;
  // 100 lines in rows of 16 make six full rows and a last one of 4 lines, which is why the final
  // strip is shorter than the others.
  params.width = 50;
  params.height = 100;
  params.lumaH = params.lumaV = 2;  // MCU 16 lines
  // A width of 50 takes four MCUs of 16 pixels, so an interval of 3 puts restart markers inside
  // the rows and not just at their ends.
  params.restartInterval = 3;
  const Bytes stream = qxtest::MakeJpeg(params);
  const qxtest::Decoded ref = qxtest::Reference(stream);
  ASSERT_TRUE(ref.ok);
  const size_t line = 50 * 3;

  Record r;
  r.p.jpegBytes = const_cast<uint8_t*>(stream.data());
  r.p.jpegSizeBytes = static_cast<uint32_t>(stream.size());
  ASSERT_EQ(ijlRead(&r.p, kIjlReadParams), kIjlOk);
  ASSERT_EQ(r.p.mcuHeight, 16);
  struct Strip {
    int first, lines, steps, lastCode;
  };
  // The strip at 64 is skipped: the decoder moves past it on its own.
  const Strip strips[] = {{0, 32, 2, kIjlInterruptOk}, {32, 32, 2, kIjlInterruptOk}, {96, 4, 1, kIjlOk}};
  constexpr size_t kGuard = 64;
  for (const Strip& s : strips) {
    SCOPED_TRACE(s.first);
    // The buffer has room for the strip alone, with 64 marked bytes on either side, so a line
    // written outside the window changes a guard.
    Pixels buffer(kGuard + line * s.lines + kGuard, 0xA5);
    r.p.imageBytes = buffer.data() + kGuard;
    r.p.imageWidth = 50;
    r.p.imageHeight = 100;
    r.p.imageChannels = 3;
    r.p.imageColor = kIjlColorRgb;
    r.p.imageFirstLine = s.first;
    r.p.imageBufferLines = s.lines;
    r.p.interrupt = 1;
    int32_t code = kIjlInterruptOk;
    // One call decodes one MCU row, so a strip of 32 lines takes two calls with the same window.
    for (int step = 0; step < s.steps; ++step) code = ijlRead(&r.p, kIjlReadImage);
    EXPECT_EQ(code, s.lastCode);
    EXPECT_EQ(0, std::memcmp(buffer.data() + kGuard, ref.pixels.data() + line * s.first, line * s.lines));
    for (size_t k = 0; k < kGuard; ++k) {
      EXPECT_EQ(buffer[k], 0xA5);
      EXPECT_EQ(buffer[buffer.size() - 1 - k], 0xA5);
    }
  }
  // After the end there is nothing more; a window behind the decoder is refused.
  Pixels spare(line * 16);
  r.p.imageBytes = spare.data();
  r.p.imageFirstLine = 0;
  r.p.imageBufferLines = 16;
  EXPECT_EQ(ijlRead(&r.p, kIjlReadImage), kIjlOk);
  r.p.imageBytes = r.p.jpegBytes = nullptr;
}

TEST(JpegKit, WindowBehindTheDecoderIsRefused) {
  qxtest::JpegParams params;
  params.space = JCS_GRAYSCALE;
  params.height = 64;
  const Bytes stream = qxtest::MakeJpeg(params);
  Record r;
  r.p.jpegBytes = const_cast<uint8_t*>(stream.data());
  r.p.jpegSizeBytes = static_cast<uint32_t>(stream.size());
  ASSERT_EQ(ijlRead(&r.p, kIjlReadParams), kIjlOk);
  Pixels buffer(64 * 32);
  // The record describes all 64 lines although the buffer holds 32; imageFirstLine and
  // imageBufferLines, set just below, limit what is written.
  SetImage(r.p, buffer, 64, 64, 1);
  r.p.imageBytes = buffer.data();
  r.p.imageFirstLine = 32;
  r.p.imageBufferLines = 32;
  r.p.interrupt = 1;
  EXPECT_EQ(ijlRead(&r.p, kIjlReadImage), kIjlInterruptOk);  // skips to 32, decodes 32..39
  r.p.imageFirstLine = 0;
  r.p.imageBufferLines = 16;
  EXPECT_EQ(ijlRead(&r.p, kIjlReadImage), kIjlInvalidJpegProperties);
  r.p.imageBytes = r.p.jpegBytes = nullptr;
}

TEST(JpegKit, StepsEncodeTheSameStreamAndFollowAMovedBuffer) {
  const int width = 300, height = 200;
  // Noise at quality 100 compresses badly, which makes a stream far larger than the first
  // 20000-byte buffer.
  const Pixels image = qxtest::MakeNoisePixels(width, height, 3);
  const Bytes whole = Encode(image, width, height, 3, 100, kIjlSubsampling422);
  // The rest depends on this size: with more than 40000 bytes the small buffer has to be replaced
  // before the stream is complete.
  ASSERT_GT(whole.size(), 40000u);

  // A small buffer, moved to a larger one whenever less than 16 KiB is free.
  Record r;
  // The settings repeat those that Encode uses, with the comment left null as well, because the
  // two streams are compared byte by byte.
  SetImage(r.p, image, width, height, 3);
  r.p.quality = 100;
  r.p.jpegSubsampling = kIjlSubsampling422;
  r.p.jfifPresent = 1;
  r.p.jfifVersion = 0x0101;
  r.p.jfifUnits = kIjlUnitsDpi;
  r.p.jfifXDensity = 300;
  r.p.jfifYDensity = 200;
  r.p.interrupt = 1;
  // Old buffers stay in this list, so their memory remains valid after a move. Growing the list
  // moves the inner vectors without changing their data addresses, so jpegBytes still points to
  // the right place.
  std::vector<Bytes> buffers;
  buffers.emplace_back(20000);
  r.p.jpegBytes = buffers.back().data();
  r.p.jpegSizeBytes = 20000;
  int32_t code = kIjlInterruptOk;
  int steps = 0, moves = 0;
  while ((code = ijlWrite(&r.p, kIjlWriteImage)) == kIjlInterruptOk) {
    // The limit ends the test if the encoder never reports completion.
    ASSERT_LT(++steps, 1000);
    // With 4000 of 20000 bytes written, 16000 are free, which is under the limit, and the next
    // buffer has 20000 + 16384 = 36384.
    if (r.p.jpegSizeBytes - r.p.jpegWritten < 16384) {
      Bytes larger(r.p.jpegSizeBytes + 16384);
      // The bytes written so far must be copied before the old buffer is overwritten, since they
      // are the start of the final stream.
      std::memcpy(larger.data(), r.p.jpegBytes, r.p.jpegWritten);
      std::memset(buffers.back().data(), 0xCC, buffers.back().size());  // the old one is gone
      buffers.push_back(std::move(larger));
      // Pointer and capacity change together between two steps, and the encoder has to take both
      // from the record at its next call. Output sent to the old address would be missing from the
      // final comparison.
      r.p.jpegBytes = buffers.back().data();
      r.p.jpegSizeBytes = static_cast<uint32_t>(buffers.back().size());
      ++moves;
    }
  }
  ASSERT_EQ(code, kIjlOk);
  // 4:2:2 has MCU rows of 8 lines, so 200 lines make 25 rows. The last one may return kIjlOk,
  // which leaves at least 24 interrupted steps.
  EXPECT_GE(steps, height / 8 - 1);
  EXPECT_GT(moves, 0);
  ASSERT_EQ(r.p.jpegSizeBytes, whole.size());
  EXPECT_EQ(0, std::memcmp(r.p.jpegBytes, whole.data(), whole.size()));
  r.p.imageBytes = r.p.jpegBytes = nullptr;
}

TEST(JpegKit, FullBufferIsReportedNotOverrun) {
  const Pixels image = qxtest::MakeNoisePixels(64, 64, 3);
  // 100 bytes cannot even hold the two quantisation tables of a colour stream, while the larger
  // sizes let the encoder get further before it runs out.
  for (const uint32_t room : {100u, 2000u, 9000u}) {
    for (const int32_t interrupt : {0, 1}) {
      SCOPED_TRACE(testing::Message() << room << " interrupt " << interrupt);
      Record r;
      SetImage(r.p, image, 64, 64, 3);
      r.p.quality = 100;
      r.p.interrupt = interrupt;
      // The 64 bytes behind the stated capacity really exist, so an overrun changes the 0x77 fill
      // and is found by the loop below.
      Bytes out(room + 64, 0x77);
      r.p.jpegBytes = out.data();
      r.p.jpegSizeBytes = room;
      int32_t code;
      // Without interrupt the first call already gives the final code; with it, steps may succeed
      // until the space is used up.
      int steps = 0;
      while ((code = ijlWrite(&r.p, kIjlWriteImage)) == kIjlInterruptOk) ASSERT_LT(++steps, 1000);
      EXPECT_EQ(code, kIjlBufferTooSmall);
      for (size_t k = room; k < out.size(); ++k) ASSERT_EQ(out[k], 0x77) << k;
      r.p.imageBytes = r.p.jpegBytes = nullptr;
    }
  }
}

TEST(JpegKit, ErrorsBecomeCodesAndNothingReachesStderr) {
  // Everything libjpeg could say goes through the kit; stderr stays empty.
  std::fflush(stderr);
  // This must be a writable array, because mkstemp replaces the X characters with the name it
  // chose.
  char path[] = "/tmp/qxkit-stderr-XXXXXX";
  const int capture = mkstemp(path);
  ASSERT_GE(capture, 0);
  // Redirecting descriptor 2 catches output however it is written, and the saved copy allows it to
  // be restored. Up to that point only EXPECT is used, as an early return from an ASSERT would
  // leave stderr pointing at the file.
  const int saved = dup(2);
  dup2(capture, 2);

  qxtest::JpegParams params;
  params.height = 64;
  params.restartInterval = 2;
  const Bytes good = qxtest::MakeJpeg(params);
  // Damaged entropy data: a run of bytes overwritten in the middle.
  Bytes damaged = good;
  const size_t entropy = static_cast<size_t>(qxtest::EntropyStart(good));
  // Sixty bytes become FF, starting 200 bytes into the entropy data. The bound keeps the last two
  // bytes, the end marker, as they were.
  for (size_t i = entropy + 200; i < entropy + 260 && i < damaged.size() - 2; ++i) damaged[i] = 0xFF;
  // The cut lies halfway between the start of the entropy data and the end of the stream, so the
  // headers are complete and only pixel data is lost.
  Bytes truncated(good.begin(), good.begin() + (entropy + good.size()) / 2);
  qxtest::JpegParams progressive = params;
  progressive.progressive = true;
  const Bytes notJpeg = {'G', 'I', 'F', '8', '9', 'a', 0, 0};
  // Everything before the SOF0 marker is kept and an end marker (FF D9) is added, which gives a
  // well-formed start that never declares a frame.
  Bytes noSof = Bytes(good.begin(), good.begin() + qxtest::FindMarker(good, 0xC0));
  noSof.push_back(0xFF);
  noSof.push_back(0xD9);

  struct Case {
    const char* what;
    Bytes stream;
    int32_t params, image;
  };
  // The last two columns are the codes expected from reading the parameters and then the image.
  // Damaged and truncated streams have intact headers, so they fail only in the second.
  const Case cases[] = {
      {"damaged", damaged, kIjlOk, kIjlDataError},
      {"truncated", truncated, kIjlOk, kIjlDataError},
      {"progressive", qxtest::MakeJpeg(progressive), kIjlUnsupportedFrame, kIjlUnsupportedFrame},
      {"not JPEG", notJpeg, kIjlNotJpeg, kIjlNotJpeg},
      {"no frame", noSof, kIjlNoImage, kIjlNoImage},
      {"empty", Bytes(1, 0xFF), kIjlNotJpeg, kIjlNotJpeg},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Pixels out;
    Record r;
    r.p.jpegBytes = const_cast<uint8_t*>(c.stream.data());
    r.p.jpegSizeBytes = static_cast<uint32_t>(c.stream.size());
    EXPECT_EQ(ijlRead(&r.p, kIjlReadParams), c.params);
    r.p.jpegBytes = nullptr;
    if (c.params == kIjlOk) {
      EXPECT_EQ(KitDecode(c.stream, 3, &out), c.image);
      // The size comes from the header and is 64 * 64 * 3 = 12288 even though decoding failed.
      EXPECT_EQ(out.size(), 64u * 64 * 3);
    }
  }
  // A record whose read failed stays refused.
  {
    Record r;
    r.p.jpegBytes = const_cast<uint8_t*>(notJpeg.data());
    r.p.jpegSizeBytes = static_cast<uint32_t>(notJpeg.size());
    EXPECT_EQ(ijlRead(&r.p, kIjlReadParams), kIjlNotJpeg);
    // The second call does not repeat kIjlNotJpeg; the failed record itself is now what gets
    // refused.
    EXPECT_EQ(ijlRead(&r.p, kIjlReadImage), kIjlInvalidJpegProperties);
    r.p.jpegBytes = nullptr;
  }

  // Text still buffered has to be flushed while descriptor 2 points at the file, or it would
  // escape the count.
  std::fflush(stderr);
  dup2(saved, 2);
  close(saved);
  // The file started empty, so its end offset is the number of bytes that reached stderr.
  const off_t written = lseek(capture, 0, SEEK_END);
  close(capture);
  unlink(path);
  EXPECT_EQ(written, 0);
}

TEST(JpegKit, BadRecordsAndSettingsAreRefused) {
  EXPECT_EQ(ijlInit(nullptr), kIjlInvalidJpegProperties);
  // Releasing null counts as success, unlike the other three calls, which refuse it.
  EXPECT_EQ(ijlFree(nullptr), kIjlOk);
  EXPECT_EQ(ijlRead(nullptr, kIjlReadParams), kIjlInvalidJpegProperties);
  EXPECT_EQ(ijlWrite(nullptr, kIjlWriteImage), kIjlInvalidJpegProperties);
  JPEG_PROPERTIES fresh;
  std::memset(&fresh, 0, sizeof fresh);
  EXPECT_EQ(ijlRead(&fresh, kIjlReadParams), kIjlInvalidJpegProperties);  // never prepared
  {
    Record r;
    EXPECT_EQ(ijlInit(&r.p), kIjlInvalidJpegProperties);  // prepared twice
    EXPECT_EQ(ijlRead(&r.p, 2), kIjlNotSupported);         // file modes are not offered
    EXPECT_EQ(ijlWrite(&r.p, 8), kIjlNotSupported);
  }

  const Pixels image = qxtest::MakeImage(16, 16, 3);
  Bytes out(65536);
  struct Case {
    const char* what;
    void (*change)(JPEG_PROPERTIES&);
    int32_t code;
  };
  // Each case changes one aspect of a record that is otherwise valid, so the code can be traced to
  // that change. Size and channel changes touch both the image and JPEG fields where a mismatch
  // would be refused first. 65536 is one more than a 16-bit JFIF density can hold, and 65535 is
  // above libjpeg's limit of 65500 pixels.
  const Case cases[] = {
      {"quality 0", [](JPEG_PROPERTIES& p) { p.quality = 0; }, kIjlInvalidJpegProperties},
      {"quality 101", [](JPEG_PROPERTIES& p) { p.quality = 101; }, kIjlInvalidJpegProperties},
      {"sizes differ", [](JPEG_PROPERTIES& p) { p.jpegWidth = 15; }, kIjlInvalidJpegProperties},
      {"no pixels", [](JPEG_PROPERTIES& p) { p.imageBytes = nullptr; }, kIjlInvalidJpegProperties},
      {"no stream", [](JPEG_PROPERTIES& p) { p.jpegBytes = nullptr; }, kIjlInvalidJpegProperties},
      {"BGR", [](JPEG_PROPERTIES& p) { p.imageColor = 2; }, kIjlNotSupported},
      {"four channels", [](JPEG_PROPERTIES& p) { p.imageChannels = p.JPGChannels = 4; }, kIjlNotSupported},
      {"subsampling 3", [](JPEG_PROPERTIES& p) { p.jpegSubsampling = 3; }, kIjlUnsupportedSubsampling},
      {"negative pad", [](JPEG_PROPERTIES& p) { p.imagePadBytes = -1; }, kIjlInvalidJpegProperties},
      {"region", [](JPEG_PROPERTIES& p) { p.roiRight = 8; }, kIjlInvalidJpegProperties},
      {"density", [](JPEG_PROPERTIES& p) { p.jfifXDensity = 65536; }, kIjlInvalidJpegProperties},
      {"too wide", [](JPEG_PROPERTIES& p) { p.imageWidth = p.jpegWidth = 65535; }, kIjlNotSupported},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Record r;
    SetImage(r.p, image, 16, 16, 3);
    r.p.quality = 75;
    r.p.jfifPresent = 1;
    r.p.jpegBytes = out.data();
    r.p.jpegSizeBytes = static_cast<uint32_t>(out.size());
    // The change comes last, after the valid values, or they would overwrite it.
    c.change(r.p);
    EXPECT_EQ(ijlWrite(&r.p, kIjlWriteImage), c.code);
    r.p.imageBytes = r.p.jpegBytes = nullptr;
  }
}

TEST(JpegKit, TheHookRaisesTheChosenCallOnce) {
  const Pixels image = qxtest::MakeImage(32, 32, 1);
  const Bytes stream = Encode(image, 32, 32, 1);
  Bytes out(65536);
  Pixels pixels(32 * 32);

  // The number counts calls from here on: with 2, the first ijlInit passes and the second one
  // raises.
  JpegKitRaiseOn(JpegKitCall::Init, 2);
  // Plain records are used because Record expects kIjlOk from ijlInit and ijlFree, and here both
  // are made to fail.
  JPEG_PROPERTIES a, b;
  std::memset(&a, 0, sizeof a);
  std::memset(&b, 0, sizeof b);
  EXPECT_EQ(ijlInit(&a), kIjlOk);
  EXPECT_EQ(ijlInit(&b), kIjlExceptionDetected);
  // A failed preparation leaves no state behind, which is why the same record can be prepared
  // again.
  EXPECT_EQ(b.state, nullptr);
  EXPECT_EQ(ijlInit(&b), kIjlOk);  // once only

  JpegKitRaiseOn(JpegKitCall::ReadParams, 1);
  a.jpegBytes = const_cast<uint8_t*>(stream.data());
  a.jpegSizeBytes = static_cast<uint32_t>(stream.size());
  EXPECT_EQ(ijlRead(&a, kIjlReadParams), kIjlExceptionDetected);
  // A raised error does not spoil the record, in contrast to a real failure such as a stream that
  // is not JPEG.
  EXPECT_EQ(ijlRead(&a, kIjlReadParams), kIjlOk);

  JpegKitRaiseOn(JpegKitCall::ReadImage, 2);
  SetImage(a, pixels, 32, 32, 1);
  a.imageBytes = pixels.data();
  a.interrupt = 1;
  EXPECT_EQ(ijlRead(&a, kIjlReadImage), kIjlInterruptOk);
  EXPECT_EQ(ijlRead(&a, kIjlReadImage), kIjlExceptionDetected);
  // 32 gray lines make four rows of 8, so lines remain after the raised call and the answer is
  // kIjlInterruptOk, not kIjlOk.
  EXPECT_EQ(ijlRead(&a, kIjlReadImage), kIjlInterruptOk);

  JpegKitRaiseOn(JpegKitCall::Write, 1);
  SetImage(b, image, 32, 32, 1);
  b.quality = 50;
  b.jpegBytes = out.data();
  b.jpegSizeBytes = static_cast<uint32_t>(out.size());
  EXPECT_EQ(ijlWrite(&b, kIjlWriteImage), kIjlExceptionDetected);
  EXPECT_EQ(ijlWrite(&b, kIjlWriteImage), kIjlOk);

  JpegKitRaiseOn(JpegKitCall::Free, 1);
  EXPECT_EQ(ijlFree(&a), kIjlExceptionDetected);
  EXPECT_EQ(a.state, nullptr);  // released anyway
  // The raise was used up by the first release, so this one succeeds normally.
  EXPECT_EQ(ijlFree(&b), kIjlOk);

  JpegKitRaiseOn(JpegKitCall::Write, 3);
  JpegKitRaiseOn(JpegKitCall::Write, 0);  // disarmed
  // The same input must give the same bytes as at the start, which shows that the earlier raises
  // left nothing behind in the encoder.
  EXPECT_EQ(Encode(image, 32, 32, 1), stream);
}

}  // namespace
}  // namespace qx
