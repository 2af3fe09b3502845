// The image-library glue: the driver's start and stop run the library's start and stop, and the
// JPEG operations reach the library unchanged, logged on entry and exit.
#include "pipeline/ImageLibGlue.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "imagelib/Interface.h"
#include "pipeline/JpegTestSupport.h"
#include "platform/UsbVirtual.h"
#include "qxdrv.h"
#include "support/LogCapture.h"

namespace {

using namespace qx;

TEST(ImageLibGlue, DriverStartAndStopRunTheLibrarysStartAndStop) {
  qxtest::LogCapture log;
  SelectUsbBus(UsbBus::Virtual);
  const int32_t before = nZYInitializeCount;
  ASSERT_EQ(QXInitializeDriver(1), QX_SUCCESS);
  EXPECT_NE(CurrentImageLibGlue(), nullptr);
  EXPECT_EQ(nZYInitializeCount, before + 1);
  EXPECT_TRUE(log.HasLine("*** Use Imvara static library."));

  // A repeated start stops the running library first: one use stays counted.
  ASSERT_EQ(QXInitializeDriver(1), QX_SUCCESS);
  EXPECT_EQ(nZYInitializeCount, before + 1);

  // The stop terminates twice; the count never goes below what it was before the start.
  EXPECT_EQ(QXTerminateDriver(), QX_SUCCESS);
  EXPECT_EQ(CurrentImageLibGlue(), nullptr);
  EXPECT_EQ(nZYInitializeCount, before > 0 ? before - 1 : 0);
  EXPECT_EQ(QXTerminateDriver(), QX_SUCCESS);  // a second stop finds no glue
  nZYInitializeCount = before;
}

TEST(ImageLibGlue, OperationsForwardToTheLibraryAndLogEachCall) {
  qxtest::LogCapture log;
  ASSERT_EQ(StartImageLibGlue(1, ""), QX_SUCCESS);
  qxtest::JpegOptions options;
  const qxtest::Bytes jpeg = qxtest::EncodeJpeg(options);
  ASSERT_FALSE(jpeg.empty());

  // Header query through the glue and straight: the same answer in every byte.
  Ni viaGlue{}, direct{};
  uint32_t size = static_cast<uint32_t>(jpeg.size());
  int32_t glueStatus = 0, directStatus = 0;
  const int32_t glued = GlueJpegDecoder(jpeg.data(), nullptr, &viaGlue, &size, &glueStatus);
  size = static_cast<uint32_t>(jpeg.size());
  const int32_t straight = JpegDecoder(jpeg.data(), nullptr, &direct, &size, &directStatus);
  EXPECT_EQ(glued, straight);
  EXPECT_EQ(glueStatus, directStatus);
  EXPECT_EQ(std::memcmp(&viaGlue, &direct, sizeof direct), 0);

  void* block = AllocateMemory(64);
  EXPECT_EQ(GlueFreeMemory(block), 0);
  for (const char* line : {"=> Vimla image - JpegDecoder", "<= Vimla image - JpegDecoder",
                           "=> Vimla image - FreeMemory", "<= Vimla image - FreeMemory"}) {
    EXPECT_TRUE(log.HasLine(line)) << line;
  }
  StopImageLibGlue();
  StopImageLibGlue();  // harmless without a glue
  EXPECT_EQ(CurrentImageLibGlue(), nullptr);
}

}  // namespace
