// The default JPEG tables against the ones an independent encoder writes for quality 50, which
// are the example tables of the JPEG standard unchanged.
#include "core/JpegTableSet.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include <jpeglib.h>

namespace {

// Encodes one black 8 x 8 RGB block with libjpeg. The pixels do not matter, since the test reads
// only the tables; colour input makes the encoder write both the luminance and the chrominance
// ones.
std::vector<uint8_t> EncodeGrayColourPair() {
  jpeg_compress_struct c{};
  jpeg_error_mgr err{};
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char* out = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&c, &out, &size);
  c.image_width = 8;
  c.image_height = 8;
  c.input_components = 3;
  c.in_color_space = JCS_RGB;
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, 50, TRUE);
  // With optimisation on, libjpeg would compute Huffman tables from the image instead of writing
  // its standard ones.
  c.optimize_coding = FALSE;
  jpeg_start_compress(&c, TRUE);
  unsigned char row[24] = {};
  JSAMPROW rows[1] = {row};
  for (int y = 0; y < 8; ++y) jpeg_write_scanlines(&c, rows, 1);
  jpeg_finish_compress(&c);
  std::vector<uint8_t> bytes(out, out + size);
  jpeg_destroy_compress(&c);
  // jpeg_mem_dest allocates this buffer with malloc and jpeg_destroy_compress does not release it,
  // so it is freed here after the copy.
  std::free(out);
  return bytes;
}

// Maps a position in the file's zigzag order to row x 8 + column: position 2 is entry 8, row 1
// column 0.
constexpr uint8_t kZigzag[64] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
                                 12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
                                 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
                                 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

TEST(JpegTableSet, DefaultsAreTheStandardExampleTables) {
  const std::vector<uint8_t> jpeg = EncodeGrayColourPair();
  uint8_t quant[2][64] = {};
  const qx::HuffmanSpec* want[2][2] = {};  // [class][id]
  const qx::JpegTableSet& set = qx::DefaultJpegTableSet();
  want[0][0] = &set.dcLuminance;
  want[1][0] = &set.acLuminance;
  want[0][1] = &set.dcChrominance;
  want[1][1] = &set.acChrominance;
  int huffmanSeen = 0;
  // Starts after the two-byte start marker. Each segment is 0xFF, a marker and a big-endian length
  // that counts its own two bytes, hence the step of 2 + length.
  for (size_t i = 2; i + 4 <= jpeg.size();) {
    ASSERT_EQ(jpeg[i], 0xFF);
    const uint8_t marker = jpeg[i + 1];
    // Compressed data follows the start of scan, so the walk ends here.
    if (marker == 0xDA) break;
    const size_t length = (jpeg[i + 2] << 8) | jpeg[i + 3];
    const uint8_t* p = &jpeg[i + 4];
    const uint8_t* end = &jpeg[i + 2] + length;
    if (marker == 0xDB) {
      // One segment may hold several tables.
      while (p < end) {
        const int id = *p++ & 0x0F;
        ASSERT_LT(id, 2);
        for (int k = 0; k < 64; ++k) quant[id][kZigzag[k]] = *p++;
      }
    } else if (marker == 0xC4) {
      while (p < end) {
        const int cls = *p >> 4, id = *p & 0x0F;
        ++p;
        ASSERT_LT(cls, 2);
        ASSERT_LT(id, 2);
        const qx::HuffmanSpec& params = *want[cls][id];
        int total = 0;
        for (int k = 0; k < 16; ++k) {
          EXPECT_EQ(params.bits[k], p[k]) << "class " << cls << " id " << id << " length " << k;
          // The sixteen counts add up to the number of values that follow.
          total += p[k];
        }
        p += 16;
        EXPECT_EQ(std::memcmp(params.values, p, total), 0) << "class " << cls << " id " << id;
        for (int k = total; k < 256; ++k) EXPECT_EQ(params.values[k], 0);
        p += total;
        ++huffmanSeen;
      }
    }
    i += 2 + length;
  }
  EXPECT_EQ(huffmanSeen, 4);
  EXPECT_EQ(std::memcmp(quant[0], set.luminanceQuant, 64), 0);
  EXPECT_EQ(std::memcmp(quant[1], set.chrominanceQuant, 64), 0);
  // The set is stored row by row; in zigzag order the third value would be 12.
  const uint8_t firstRow[8] = {16, 11, 10, 16, 24, 40, 51, 61};
  EXPECT_EQ(std::memcmp(set.luminanceQuant, firstRow, 8), 0);
}

}  // namespace
