// The host tool's page files: PNM written by hand, PNG through libpng and read back through it.
#include <gtest/gtest.h>

#include <png.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/PngRead.h"
#include "tools/qxscan/Png.h"
#include "tools/qxscan/Pnm.h"

using namespace qxscan;

namespace {

std::string Header(const std::vector<uint8_t>& file, size_t bytes) {
  return std::string(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(std::min(bytes, file.size())));
}

}  // namespace

TEST(QxscanPnm, HeadersAndSamples) {
  struct Case {
    uint32_t bits, width, bytesPerLine;
    std::string header;
    std::vector<uint8_t> data;  // two lines
    std::vector<uint8_t> body;
  };
  const Case cases[] = {
      // One bit: whole bytes a line, padding bytes of the source line dropped.
      {1, 10, 3, "P4\n10 2\n", {0xFF, 0xC0, 0xAA, 0x01, 0x00, 0xBB}, {0xFF, 0xC0, 0x01, 0x00}},
      {8, 2, 2, "P5\n2 2\n255\n", {1, 2, 3, 4}, {1, 2, 3, 4}},
      // Sixteen bits arrive in host order and go out big-endian.
      {16, 1, 2, "P5\n1 2\n65535\n", {0x34, 0x12, 0xCD, 0xAB}, {0x12, 0x34, 0xAB, 0xCD}},
      {24, 1, 4, "P6\n1 2\n255\n", {1, 2, 3, 9, 4, 5, 6, 9}, {1, 2, 3, 4, 5, 6}},
      {48, 1, 6, "P6\n1 2\n65535\n", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, {2, 1, 4, 3, 6, 5, 8, 7, 10, 9, 12, 11}},
  };
  for (const Case& c : cases) {
    PnmImage im{c.width, 2, c.bits, c.bytesPerLine, c.data.data(), c.data.size()};
    std::vector<uint8_t> file;
    std::string error;
    ASSERT_TRUE(EncodePnm(im, &file, &error)) << c.bits << error;
    EXPECT_EQ(Header(file, c.header.size()), c.header) << c.bits;
    EXPECT_EQ(std::vector<uint8_t>(file.begin() + static_cast<std::ptrdiff_t>(c.header.size()), file.end()), c.body)
        << c.bits;
  }
}

TEST(QxscanPnm, RefusesWhatItCannotWrite) {
  std::vector<uint8_t> data(100, 0);
  std::vector<uint8_t> file;
  std::string error;
  EXPECT_FALSE(EncodePnm({10, 2, 4, 5, data.data(), data.size()}, &file, &error));   // 4 bits
  EXPECT_FALSE(EncodePnm({10, 2, 8, 5, data.data(), data.size()}, &file, &error));   // short lines
  EXPECT_FALSE(EncodePnm({10, 11, 8, 10, data.data(), data.size()}, &file, &error)); // too few bytes
  EXPECT_FALSE(EncodePnm({0, 2, 8, 0, data.data(), data.size()}, &file, &error));
  EXPECT_TRUE(EncodePnm({10, 10, 8, 10, data.data(), data.size()}, &file, &error));
  EXPECT_FALSE(WritePnm("/nonexistent-folder/page.pnm", {10, 10, 8, 10, data.data(), data.size()}, &error));
  EXPECT_NE(error.find("/nonexistent-folder/page.pnm"), std::string::npos);
}


TEST(QxscanPng, RowsAsLibpngReadsThem) {
  struct Case {
    uint32_t bits, width, bytesPerLine;
    int depth, colour;
    std::vector<uint8_t> data;  // two lines
    std::vector<uint8_t> rows;  // as stored in the file
  } const cases[] = {
      // One bit: the scanner's 1 is black, PNG's 0; the source line's padding byte is dropped
      // and the bits past the last pixel are clear.
      {1, 10, 3, 1, PNG_COLOR_TYPE_GRAY, {0xFF, 0x80, 0xAA, 0x01, 0x3F, 0xBB}, {0x00, 0x40, 0xFE, 0xC0}},
      {8, 2, 2, 8, PNG_COLOR_TYPE_GRAY, {1, 2, 3, 4}, {1, 2, 3, 4}},
      // Sixteen bits arrive in host order and are stored big-endian.
      {16, 1, 2, 16, PNG_COLOR_TYPE_GRAY, {0x34, 0x12, 0xCD, 0xAB}, {0x12, 0x34, 0xAB, 0xCD}},
      {24, 1, 4, 8, PNG_COLOR_TYPE_RGB, {1, 2, 3, 9, 4, 5, 6, 9}, {1, 2, 3, 4, 5, 6}},
      {48, 1, 6, 16, PNG_COLOR_TYPE_RGB, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12},
       {2, 1, 4, 3, 6, 5, 8, 7, 10, 9, 12, 11}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bits);
    PnmImage im{c.width, 2, c.bits, c.bytesPerLine, c.data.data(), c.data.size()};
    std::vector<uint8_t> file;
    std::string error;
    ASSERT_TRUE(EncodePng(im, &file, &error)) << error;
    const qxtest::PngPicture got = qxtest::ReadPng(file);
    ASSERT_TRUE(got.ok);
    EXPECT_EQ(got.width, c.width);
    EXPECT_EQ(got.height, 2u);
    EXPECT_EQ(got.depth, c.depth);
    EXPECT_EQ(got.colour, c.colour);
    EXPECT_EQ(got.rows, c.rows);
  }
}

TEST(QxscanPng, RefusesWhatItCannotWrite) {
  std::vector<uint8_t> data(100, 0);
  std::vector<uint8_t> file;
  std::string error;
  EXPECT_FALSE(EncodePng({10, 2, 4, 5, data.data(), data.size()}, &file, &error));    // 4 bits
  EXPECT_FALSE(EncodePng({10, 2, 8, 5, data.data(), data.size()}, &file, &error));    // short lines
  EXPECT_FALSE(EncodePng({10, 11, 8, 10, data.data(), data.size()}, &file, &error));  // too few bytes
  EXPECT_FALSE(EncodePng({0, 2, 8, 0, data.data(), data.size()}, &file, &error));
  EXPECT_FALSE(error.empty());
  EXPECT_TRUE(EncodePng({10, 10, 8, 10, data.data(), data.size()}, &file, &error)) << error;
  EXPECT_EQ(Header(file, 8), "\x89PNG\r\n\x1a\n");
}
