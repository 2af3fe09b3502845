// One thread encoding and one decoding with the own codec at the same time, as the driver's two
// JPEG threads do: each gets the same bytes as alone.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "CodecHelpers.h"
#include "imagelib/JPGJpegLib.h"
#include "support/Watchdog.h"

namespace {

TEST(CodecThreads, EncodeAndDecodeAtTheSameTime) {
  int32_t all = -1;
  qx::ZYJPGResetJpeg(&all);
  const qxtest::Image page = qxtest::MakePage(160, 96, 3);
  const qxtest::Bytes stream = qxtest::RunCjpeg(qxtest::MakePage(120, 80, 3, 4), 75, "2x2", 4);
  const qxtest::Bytes encoded = qxtest::OwnEncode(page, 48, 72, 16);
  const qxtest::Image decoded = qxtest::OwnDecode(stream, 16);
  ASSERT_FALSE(encoded.empty());
  qxtest::Watchdog watchdog(std::chrono::seconds(60), "codec threads");
  int encodeMismatches = 0, decodeMismatches = 0;
  std::thread encoder([&] {
    for (int round = 0; round < 20; ++round) encodeMismatches += qxtest::OwnEncode(page, 48, 72, 16) != encoded;
  });
  std::thread decoder([&] {
    for (int round = 0; round < 20; ++round)
      decodeMismatches += qxtest::OwnDecode(stream, 16).pixels != decoded.pixels;
  });
  encoder.join();
  decoder.join();
  EXPECT_EQ(encodeMismatches, 0);
  EXPECT_EQ(decodeMismatches, 0);
  qx::ZYJPGResetJpeg(&all);
}

}  // namespace
