// The switch to the own codec after a kit exception: the encoder, the decoder at the first strip
// of an image, and the decoder at a later strip. The switch never turns back within a process,
// so each test sets it itself and restores it (under ctest each test runs in a process of its
// own anyway).
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "KitHelpers.h"
#include "JpegStreams.h"
#include "KitImages.h"
#include "imagelib/Interface.h"
#include "imagelib/JPGIJL.h"
#include "imagelib/JPGJpeg.h"
#include "imagelib/JpegKit.h"

namespace qx {
namespace {

using qxtest::Bytes;
using qxtest::Pixels;

class Switch : public ::testing::Test {
 protected:
  void SetUp() override {
    jpgUseIJL.store(1);
    int32_t all = -1;
    ZYJPGResetJpeg(&all);
    jpgResetJpegIJL(-1);
  }
  void TearDown() override {
    for (auto call : {JpegKitCall::Init, JpegKitCall::ReadParams, JpegKitCall::ReadImage, JpegKitCall::Write,
                      JpegKitCall::Free})
      JpegKitRaiseOn(call, 0);
    int32_t all = -1;
    ZYJPGResetJpeg(&all);
    jpgResetJpegIJL(-1);
    jpgUseIJL.store(1);
  }
};

// The kit is not reached: an armed hook is still armed afterwards.
bool WriteHookStillArmed() {
  JPEG_PROPERTIES p;
  std::memset(&p, 0, sizeof p);
  ijlInit(&p);
  const bool armed = ijlWrite(&p, kIjlWriteImage) == kIjlExceptionDetected;
  ijlFree(&p);
  return armed;
}

TEST_F(Switch, EncoderSwitchesAndEncodesTheImageAgain) {
  const Pixels image = qxtest::MakeImage(48, 32, 3);
  const uint8_t quality = 0x3A;
  JpegKitRaiseOn(JpegKitCall::Write, 1);
  Ni ni = qxtest::EncodeNi(48, 32, 24, quality);
  uint8_t* out = nullptr;
  uint32_t size = 0;
  int32_t status = 0;
  const int32_t msg = JpegEncoder(image.data(), &out, &ni, &size, &status);
  EXPECT_EQ(jpgUseIJL.load(), 0);
  EXPECT_NE(msg, kMsgKitException);

  // The result is the own codec's for the same image.
  uint8_t* own = nullptr;
  uint32_t ownSize = 0;
  int32_t ownStatus = 0;
  const int32_t ownMsg = jpgEncoder(image.data(), &own, 0, quality, 24, 48, 32, 144, 300, 300, &ownSize, &ownStatus);
  EXPECT_EQ(msg, ownMsg);
  EXPECT_EQ(status, ownStatus);
  ASSERT_EQ(size, ownSize);
  if (msg == kMsgSuccess) {
    EXPECT_EQ(0, std::memcmp(out, own, size));
    const qxtest::Decoded ref = qxtest::Reference(Bytes(out, out + size));
    EXPECT_TRUE(ref.ok);
    EXPECT_EQ(ref.jfifMajor * 100 + ref.jfifMinor, 100);  // the own encoder writes JFIF 1.00
  } else {
    EXPECT_EQ(out, nullptr);
  }
  FreeMemory(out);
  FreeMemory(own);

  // Later images go to the own codec directly: the kit is not called any more.
  JpegKitRaiseOn(JpegKitCall::Write, 1);
  out = nullptr;
  EXPECT_EQ(JpegEncoder(image.data(), &out, &ni, &size, &status), ownMsg);
  FreeMemory(out);
  EXPECT_TRUE(WriteHookStillArmed());
}

TEST_F(Switch, OtherKitFailuresLeaveTheSwitchAlone) {
  Ni ni = qxtest::EncodeNi(66000, 16, 24, 0x1A);  // wider than the kit handles
  Pixels wide(static_cast<size_t>(66000) * 3 * 16);
  uint8_t* out = nullptr;
  uint32_t size = 0;
  int32_t status = 0;
  EXPECT_EQ(JpegEncoder(wide.data(), &out, &ni, &size, &status), kMsgUnsupported);
  EXPECT_EQ(status, kStatusUnsupported);
  EXPECT_EQ(jpgUseIJL.load(), 1);
  EXPECT_EQ(out, nullptr);
}

// Decodes the first strip (32 lines) with the hook armed on `call`.
void FirstStripSwitches(JpegKitCall call) {
  qxtest::JpegParams params;
  params.height = 100;
  const Bytes stream = qxtest::MakeJpeg(params);
  uint32_t size = static_cast<uint32_t>(stream.size());
  JpegKitRaiseOn(call, 1);
  Ni ni;
  std::memset(&ni, 0, sizeof ni);
  ni.Jpeg.JPEGDecodeLines = 32;
  uint8_t* out = nullptr;
  int32_t status = 0;
  const int32_t msg = JpegDecoder(stream.data(), &out, &ni, &size, &status);
  EXPECT_EQ(jpgUseIJL.load(), 0);
  EXPECT_NE(msg, kMsgKitException);
  EXPECT_EQ(qxtest::KitRecordsKept(), 0);  // the kit's half-open image is gone

  // What the own codec gives for the same strip.
  uint8_t ownId = 0;
  uint8_t* own = nullptr;
  int32_t bpp, width, height, bpl, xres, yres, ownStatus = 0;
  const int32_t ownMsg =
      jpgDecoder(&ownId, stream.data(), &own, size, 0, 32, &bpp, &width, &height, &bpl, &xres, &yres, &ownStatus);
  EXPECT_EQ(msg, ownMsg);
  EXPECT_EQ(status, ownStatus);
  EXPECT_EQ(+ni.Jpeg.ImageId != 0, ownId != 0);
  if (msg == kMsgSuccess) {
    EXPECT_EQ(+ni.InImage.Line, 100u);
    EXPECT_EQ(0, std::memcmp(out, own, static_cast<size_t>(bpl) * 32));
    // The next strip of that image goes on with the own codec.
    ni.Jpeg.PosY = 32;
    EXPECT_EQ(JpegDecoder(stream.data(), &out, &ni, &size, &status), kMsgSuccess);
  } else {
    EXPECT_EQ(out, nullptr);
  }
  FreeMemory(out);
  FreeMemory(own);
  jpgReset(&ownId, 0);
  jpgReset(&ni.Jpeg.ImageId, 0);
}

TEST_F(Switch, DecoderSwitchesAtTheFirstStripWhenTheOpenRaises) { FirstStripSwitches(JpegKitCall::ReadParams); }

TEST_F(Switch, DecoderSwitchesAtTheFirstStripWhenItsDecodingRaises) { FirstStripSwitches(JpegKitCall::ReadImage); }

TEST_F(Switch, DecoderAtALaterStripFailsAndKeepsTheKit) {
  qxtest::JpegParams params;
  params.height = 100;
  const Bytes stream = qxtest::MakeJpeg(params);
  const qxtest::Decoded ref = qxtest::Reference(stream);
  uint32_t size = static_cast<uint32_t>(stream.size());
  Ni ni;
  std::memset(&ni, 0, sizeof ni);
  ni.Jpeg.JPEGDecodeLines = 32;
  uint8_t* out = nullptr;
  int32_t status = 0;
  ASSERT_EQ(JpegDecoder(stream.data(), &out, &ni, &size, &status), kMsgSuccess);
  ASSERT_TRUE(jpgImageOwnedByKit(ni.Jpeg.ImageId));

  JpegKitRaiseOn(JpegKitCall::ReadImage, 1);
  ni.Jpeg.PosY = 32;
  Ni before = ni;
  EXPECT_EQ(JpegDecoder(stream.data(), &out, &ni, &size, &status), kMsgKitException);
  EXPECT_EQ(status, kStatusDamaged);
  EXPECT_EQ(jpgUseIJL.load(), 1);
  EXPECT_EQ(+ni.Jpeg.ImageId, 0);  // the image is released
  before.Jpeg.ImageId = 0;
  EXPECT_EQ(0, std::memcmp(&ni, &before, sizeof ni));  // and nothing else of Ni changed
  EXPECT_EQ(qxtest::KitRecordsKept(), 0);
  EXPECT_EQ(qxtest::IdsInUse(), 0);

  // The next image starts with the kit again and decodes in full.
  Pixels image;
  for (int posY = 0; posY < 100; posY += 32) {
    ni.Jpeg.PosY = static_cast<uint16_t>(posY);
    ASSERT_EQ(JpegDecoder(stream.data(), &out, &ni, &size, &status), kMsgSuccess);
    image.insert(image.end(), out, out + static_cast<size_t>(std::min(32, 100 - posY)) * 64 * 3);
  }
  EXPECT_EQ(image, ref.pixels);
  FreeMemory(out);
}

}  // namespace
}  // namespace qx
