// One encoding and one decoding thread in the library at once, as the two JPEG threads of a job
// are: ids, kept records, the codec switch and the log under the library lock.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "KitHelpers.h"
#include "JpegStreams.h"
#include "KitImages.h"
#include "support/ScratchFolder.h"
#include "support/Watchdog.h"
#include "imagelib/Interface.h"
#include "imagelib/JPGCommon.h"
#include "imagelib/JPGIJL.h"
#include "imagelib/JPGJpeg.h"
#include "imagelib/JpegKit.h"

namespace qx {
namespace {

using qxtest::Bytes;
using qxtest::Pixels;

TEST(CodecSwitchThreads, EncoderSwitchesWhileTheDecoderIsBetweenStrips) {
  qxtest::Watchdog watchdog(std::chrono::seconds(60), "encode and decode threads");
  qxtest::ScratchFolder folder;
  jpgUseIJL.store(1);
  jpgSetLogFolder(folder.Path().c_str());
  LogLevel.store(kJpgLogBackEnd);  // the back ends log too, from both threads

  qxtest::JpegParams params;
  params.width = 80;
  params.height = 100;
  const Bytes stream = qxtest::MakeJpeg(params);
  const qxtest::Decoded ref = qxtest::Reference(stream);
  const Pixels raw = qxtest::MakeImage(64, 64, 3);
  constexpr int kImages = 40;
  // The encoder's tenth image meets a kit exception and switches the process.
  JpegKitRaiseOn(JpegKitCall::Write, 10);

  std::atomic<int> encoded{0}, kitImagesDone{0};
  std::thread encoder([&] {
    for (int i = 0; i < kImages; ++i) {
      Ni ni = qxtest::EncodeNi(64, 64, 24, 0x1A);
      uint8_t* out = nullptr;
      uint32_t size = 0;
      int32_t status = 0;
      const int32_t msg = JpegEncoder(raw.data(), &out, &ni, &size, &status);
      if (msg == kMsgSuccess) {
        EXPECT_GT(size, 0u);
        ++encoded;
      }
      EXPECT_NE(msg, kMsgKitException);
      FreeMemory(out);
    }
  });
  std::thread decoder([&] {
    for (int i = 0; i < kImages; ++i) {
      Ni ni;
      std::memset(&ni, 0, sizeof ni);
      uint32_t size = static_cast<uint32_t>(stream.size());
      Pixels image;
      bool kitImage = false, complete = true;
      for (int posY = 0; posY < 100; posY += 32) {
        ni.Jpeg.PosY = static_cast<uint16_t>(posY);
        ni.Jpeg.JPEGDecodeLines = 32;
        uint8_t* out = nullptr;
        int32_t status = 0;
        const int32_t msg = JpegDecoder(stream.data(), &out, &ni, &size, &status);
        if (posY == 0) kitImage = msg == kMsgSuccess && jpgImageOwnedByKit(ni.Jpeg.ImageId);
        if (kitImage) {
          // Opened by the kit: every strip stays with it, whatever the other thread switched.
          EXPECT_EQ(msg, kMsgSuccess) << "image " << i << " strip " << posY;
        }
        if (msg != kMsgSuccess) {
          complete = false;
          FreeMemory(out);
          break;
        }
        image.insert(image.end(), out, out + static_cast<size_t>(std::min(32, 100 - posY)) * 80 * 3);
        FreeMemory(out);
      }
      if (kitImage) {
        EXPECT_TRUE(complete);
        EXPECT_EQ(image, ref.pixels);
        ++kitImagesDone;
      }
      EXPECT_EQ(+ni.Jpeg.ImageId, 0);
    }
  });
  encoder.join();
  decoder.join();
  LogLevel.store(0);
  jpgSetLogFolder("");
  JpegKitRaiseOn(JpegKitCall::Write, 0);

  EXPECT_EQ(jpgUseIJL.load(), 0);
  EXPECT_GE(encoded.load(), 9);  // the kit's images before the switch at least
  EXPECT_GE(kitImagesDone.load(), 1);
  EXPECT_EQ(qxtest::IdsInUse(), 0);
  EXPECT_EQ(qxtest::KitRecordsKept(), 0);
  jpgUseIJL.store(1);
}

}  // namespace
}  // namespace qx
