// The window descriptor, byte for byte: whole-block goldens for three typical scans, then the
// single-field rules as tables.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "device/CKVR4200.h"
#include "device/WindowDescriptor.h"

namespace {

using qx::kWindowDescriptorLength;

// Breaks the line before bytes 16, 32 and so on, so a failed golden prints as rows of 16 that line
// up with the literals in the tests. The buffer must hold at least n bytes.
std::string Hex(const uint8_t* b, uint32_t n) {
  std::string s;
  char t[4];
  for (uint32_t i = 0; i < n; ++i) {
    std::snprintf(t, sizeof t, "%02X", b[i]);
    if (i) s += (i % 16) ? " " : "\n";
    s += t;
  }
  return s;
}

// 96 bytes from text such as "12 34 02 ...", whitespace ignored.
std::vector<uint8_t> FromHex(const char* text) {
  std::vector<uint8_t> out;
  unsigned v;
  int used;
  // The width of two keeps joined rows apart: adjacent literals meet without a space, so 00
  // followed by 00 reads as 0000 and still yields two bytes. %n stores the characters consumed and
  // is not counted in the result, so 1 means one byte was read; at the end of the text the result
  // is EOF and the loop stops.
  while (std::sscanf(text, " %2x%n", &v, &used) == 1) {
    out.push_back(static_cast<uint8_t>(v));
    text += used;
  }
  return out;
}

std::vector<uint8_t> Build(const ScanParameter& p, uint16_t controlId = 0) {
  std::vector<uint8_t> b(kWindowDescriptorLength, 0xCC);  // every byte must be written
  qx::FillWindowDescriptor(b.data(), p, controlId);
  return b;
}

// Value-initialised, so a member that a test does not set is zero. The tables rely on this to vary
// a few fields at a time.
ScanParameter Base() {
  ScanParameter p{};
  p.wVersion = 200;
  p.wSize = sizeof(ScanParameter);
  p.wBaseRes = 300;
  p.wXRes = 300;
  p.wYRes = 300;
  return p;
}

// Multi-byte fields are big-endian and unaligned: the control id fills bytes 0 and 1, base
// resolution 300 (01 2C) bytes 5 and 6, left edge 10 bytes 7 to 10. Contrast and brightness left
// at zero come out as 80 in bytes 50 and 51, because they are stored with 128 added.
TEST(WindowDescriptorGolden, ColourBatchFromTheFeeder) {
  ScanParameter p = Base();
  p.dwLeft = 10;
  p.dwTop = 20;
  p.dwWidth = 2480;
  p.dwLength = 3508;
  p.dwPixelNum = 2480;
  p.dwLineNum = 3508;
  p.dwBytesPerLine = 7440;
  p.dwScanMode = 4;
  p.wScanMethod = 1;
  p.byBitsPerPixel = 24;
  p.byHighlight = 255;
  p.byThreshold = 128;
  const char* expected =
      "12 34 02 00 60 01 2C 00 00 00 0A 00 00 00 14 00"
      "00 09 B0 00 00 0D B4 01 2C 01 2C 00 00 09 B0 00"
      "00 0D B4 00 00 1D 10 00 00 00 80 00 01 00 00 00"
      "00 00 80 80 00 FF 00 00 80 00 00 00 00 00 00 05"
      "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"
      "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00";
  std::vector<uint8_t> b = Build(p, 0x1234);
  EXPECT_EQ(Hex(b.data(), 96), Hex(FromHex(expected).data(), 96));
}

// Byte 55 packs three members: 2 << 5 | 3 << 1 | 1 = 0x47. Bytes 35 to 38 hold 1696 x 24 / 8 =
// 5088 (13 E0) although dwBytesPerLine stays zero here, so the line size is computed and not
// copied.
TEST(WindowDescriptorGolden, DuplexJpegContinuousWithEveryExtensionFlag) {
  ScanParameter p = Base();
  p.dwWidth = 2550;
  p.dwLength = 3508;
  p.wXRes = 200;
  p.wYRes = 200;
  p.dwPixelNum = 1696;
  p.dwLineNum = 0xFFFFFFFFu;
  p.dwScanMode = 0x3000004;
  p.wScanMethod = 4;
  p.wCompression = 0x0050;
  p.byBitsPerPixel = 24;
  p.bySpeedMode = 2;
  p.chContrast = -128;  // the byte 128
  p.chBrightness = 16;
  p.byDitherIndex = 3;
  p.byHighlight = 200;
  p.byShadow = 10;
  p.byColorFilter = 0x13;  // only the low nibble counts
  p.byInvert = 1;
  p.wCtrlMode = 0x06;  // fixed length, continuous
  p.dwJobPages = 5;
  p.dwDetectFeedLength = 4000;
  p.byBackgroundLines = 3;
  p.byThreshold = 0x7F;
  // bits 0-2 = 5, bit 3, bits 4-5 = 1, bits 6-8 = 2, bits 9, 10, 11 and 13
  p.dwExtParam0 = 0x2E9D;
  const char* expected =
      "BE EF 02 00 60 01 2C 00 00 00 00 00 00 00 00 00"
      "00 09 F6 00 00 0D B4 00 C8 00 C8 00 00 06 A0 FF"
      "FF FF FF 00 00 13 E0 00 00 00 80 00 04 04 01 50"
      "00 00 00 90 03 C8 0A 47 7F 00 03 03 01 EC FD BC"
      "A0 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"
      "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00";
  std::vector<uint8_t> b = Build(p, 0xBEEF);
  EXPECT_EQ(Hex(b.data(), 96), Hex(FromHex(expected).data(), 96));
}

// Byte 70 is 01 here and 00 in the other two goldens, and no field table looks at it, so this
// block alone pins it.
TEST(WindowDescriptorGolden, DynamicThresholdLineartPageMode) {
  ScanParameter p = Base();
  p.wYRes = 600;
  p.dwWidth = 2480;
  p.dwLength = 7016;
  p.dwPixelNum = 2480;
  p.dwLineNum = 7016;
  p.dwScanMode = 3;
  p.byBitsPerPixel = 1;
  p.chContrast = 10;
  p.chBrightness = -10;
  p.wCtrlMode = 0x09;     // page mode with bit 3
  p.dwExtParam0 = 0x60;   // bits 4-5 = 2, bits 6-8 = 1
  const char* expected =
      "00 01 02 00 60 01 2C 00 00 00 00 00 00 00 00 00"
      "00 09 B0 00 00 1B 68 01 2C 02 58 00 00 09 B0 00"
      "00 1B 68 00 00 01 36 00 00 00 01 00 00 00 00 00"
      "00 00 8A 76 00 00 00 00 00 00 00 00 00 00 AA 04"
      "00 00 00 00 00 00 01 00 00 00 00 00 00 00 00 00"
      "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00";
  std::vector<uint8_t> b = Build(p, 0x0001);
  EXPECT_EQ(Hex(b.data(), 96), Hex(FromHex(expected).data(), 96));
}

// The top byte of the mode must not change the word: 0x3000004 at 24 bits gives 0x80 just as mode
// 4 does. A depth the mode has no bit for, such as mode 4 at 16 bits, gives zero.
TEST(WindowDescriptorFields, ModeWord) {
  struct Case {
    uint32_t mode;
    uint8_t bits;
    uint32_t word;
  };
  const Case cases[] = {
      {0, 1, 0x1},     {3, 1, 0x1},      {1, 1, 0x2},      {2, 16, 0x20},   {2, 8, 0x10},
      {2, 4, 0x8},     {2, 1, 0},        {4, 48, 0x200},   {4, 32, 0x100},  {4, 24, 0x80},
      {4, 8, 0x40},    {4, 16, 0},       {5, 1, 0x4},      {6, 8, 0x400},   {7, 8, 0x800},
      {8, 8, 0},       {0x3000004, 24, 0x80}, {0x6000002, 8, 0x10}, {0x7000005, 1, 0x4},
      {0x8000004, 24, 0x80},
  };
  for (const Case& c : cases) {
    ScanParameter p = Base();
    p.dwScanMode = c.mode;
    p.byBitsPerPixel = c.bits;
    std::vector<uint8_t> b = Build(p);
    // The two high bytes are widened first, because a promoted int cannot hold a byte of 0x80 or
    // more shifted left by 24.
    uint32_t word = (uint32_t(b[39]) << 24) | (uint32_t(b[40]) << 16) | (b[41] << 8) | b[42];
    EXPECT_EQ(word, c.word) << std::hex << "mode 0x" << c.mode << std::dec << " bits "
                            << int(c.bits);
  }
}

// The top byte of the mode picks the type, and bit 1 of wCtrlMode raises it by one, as from 3 to 4
// or from 5 to 6. Compression is cut to its low byte (0x0150 becomes 0x50) and appears for top
// bytes 3 to 6; rows with top byte 0, 1, 7 or 8 set it and expect zero.
TEST(WindowDescriptorFields, ImageTypeSubKindAndCompression) {
  struct Case {
    uint32_t mode;
    uint16_t ctrl;
    uint16_t compression;
    uint8_t type, subKind, compressionByte;
  };
  const Case cases[] = {
      {0x3000004, 2, 0x0050, 4, 1, 0x50}, {0x3000004, 0, 0x0150, 3, 1, 0x50},
      {0x1000004, 0, 0x0050, 1, 1, 0},    {0x2000004, 2, 0, 2, 2, 0},
      {0x4000004, 0, 2, 3, 2, 2},         {0x5000004, 0, 0x84, 3, 3, 0x84},
      {0x6000002, 2, 1, 4, 4, 1},         {0x7000000, 0, 9, 5, 0, 0},
      {0x7000001, 2, 9, 6, 0, 0},         {0x8000004, 2, 9, 0, 0, 0},
      {0x6000004, 0, 9, 3, 0, 9},         {4, 2, 9, 0, 0, 0},
  };
  for (const Case& c : cases) {
    ScanParameter p = Base();
    p.dwScanMode = c.mode;
    p.wCtrlMode = c.ctrl;
    p.wCompression = c.compression;
    std::vector<uint8_t> b = Build(p);
    SCOPED_TRACE(testing::Message() << std::hex << "mode 0x" << c.mode << " ctrl " << c.ctrl);
    EXPECT_EQ(b[45], c.type);
    EXPECT_EQ(b[46], c.subKind);
    EXPECT_EQ(b[47], c.compressionByte);
  }
}

TEST(WindowDescriptorFields, AdjustmentsPagesAndFeedLength) {
  ScanParameter p = Base();
  p.chContrast = static_cast<int8_t>(128);
  p.chBrightness = 0;
  std::vector<uint8_t> b = Build(p);
  EXPECT_EQ(b[50], 0x00);
  EXPECT_EQ(b[51], 0x80);

  struct Pages {
    uint16_t method;
    uint32_t jobPages;
    uint16_t field;
  };
  // Method 4 halves the page count and rounds up. The count is cut to 16 bits before that, so
  // 0x10000 gives 0, but the addition is wider: 0xFFFF + 1 halves to 0x8000 and does not wrap to
  // 0.
  const Pages pages[] = {{4, 5, 3},     {1, 5, 5},         {4, 0, 0},    {4, 1, 1},
                         {4, 0xFFFF, 0x8000}, {1, 0x12345, 0x2345}, {4, 0x10000, 0}};
  for (const Pages& c : pages) {
    p = Base();
    p.wScanMethod = c.method;
    p.dwJobPages = c.jobPages;
    b = Build(p);
    EXPECT_EQ((b[57] << 8) | b[58], c.field) << c.method << " " << c.jobPages;
  }

  struct Feed {
    uint32_t detect, length;
    uint16_t field;
  };
  // The field is detect length minus scan length, cut to 16 bits: 100 - 200 = -100 is stored as
  // 0xFF9C. A detect length of zero gives 0 and skips the subtraction.
  const Feed feeds[] = {{0, 3508, 0}, {4000, 3508, 492}, {100, 200, 0xFF9C}, {0x12345, 0, 0x2345}};
  for (const Feed& c : feeds) {
    p = Base();
    p.dwDetectFeedLength = c.detect;
    p.dwLength = c.length;
    b = Build(p);
    EXPECT_EQ((b[60] << 8) | b[61], c.field) << c.detect << " " << c.length;
  }

  p = Base();
  p.bySpeedMode = 7;
  p.byColorFilter = 0xFF;
  // Nonzero counts as set. Copied as it stands, 2 would leave bit 0 clear and give 0xFE.
  p.byInvert = 2;
  EXPECT_EQ(Build(p)[55], 0xFF);  // 7 << 5 | 0xF << 1 | 1, cut to 8 bits
  p.bySpeedMode = 8;              // shifted out of the byte
  p.byColorFilter = 1;
  p.byInvert = 0;
  EXPECT_EQ(Build(p)[55], 0x02);
}

// Control bit 0 takes precedence over bits 2 and 4: 5 and 0x11 give the same bytes as 1. Bit 3
// counts only together with bit 0, so 8 alone changes nothing while 9 sets 0x02.
TEST(WindowDescriptorFields, FlagBytes) {
  struct Case {
    uint16_t ctrl;
    uint32_t ext;
    uint8_t b62, b63, b64;
  };
  const Case cases[] = {
      {0, 0, 0x00, 0x05, 0},       {4, 0, 0x01, 0x04, 0},      {1, 0, 0x00, 0x04, 0},
      {5, 0, 0x00, 0x04, 0},       {9, 0, 0x02, 0x04, 0},      {8, 0, 0x00, 0x05, 0},
      {0x10, 0, 0x02, 0x05, 0},    {0x14, 0, 0x03, 0x04, 0},   {0x11, 0, 0x00, 0x04, 0},
      {0, 0x10, 0x0C, 0x05, 0},    {0, 0x20, 0x08, 0x05, 0},   {0, 0x30, 0x00, 0x05, 0},
      {0, 0x08, 0x10, 0x05, 0},    {0, 0x40, 0xA0, 0x05, 0},   {0, 0x80, 0xE0, 0x05, 0},
      {0, 0xC0, 0xC0, 0x05, 0},    {0, 0x100, 0x80, 0x05, 0},  {0, 0x1C0, 0x80, 0x05, 0},
      {0, 0x07, 0x00, 0xE5, 0},    {0, 0x03, 0x00, 0x65, 0},   {0, 0x400, 0x00, 0x15, 0},
      {0, 0x200, 0x00, 0x0D, 0},   {0, 0x800, 0x00, 0x05, 0x80}, {0, 0x1000, 0x00, 0x05, 0x40},
      {0, 0x2000, 0x00, 0x05, 0x20}, {0, 0xFFFFC000u, 0x00, 0x05, 0},
  };
  for (const Case& c : cases) {
    ScanParameter p = Base();
    p.wCtrlMode = c.ctrl;
    p.dwExtParam0 = c.ext;
    std::vector<uint8_t> b = Build(p);
    SCOPED_TRACE(testing::Message() << std::hex << "ctrl 0x" << c.ctrl << " ext 0x" << c.ext);
    EXPECT_EQ(b[62], c.b62);
    EXPECT_EQ(b[63], c.b63);
    EXPECT_EQ(b[64], c.b64);
  }
}

TEST(WindowDescriptorFields, BytesPerLineRoundsDownWithoutWrapping) {
  ScanParameter p = Base();
  p.byBitsPerPixel = 1;
  p.dwPixelNum = 249;
  std::vector<uint8_t> b = Build(p);
  EXPECT_EQ((b[35] << 24) | (b[36] << 16) | (b[37] << 8) | b[38], 31);
  p.byBitsPerPixel = 48;
  p.dwPixelNum = 0x10000000;  // 48 x PixelNum overflows 32 bits before the division
  b = Build(p);
  uint32_t bytes = (uint32_t(b[35]) << 24) | (b[36] << 16) | (b[37] << 8) | b[38];
  // The product is 0x300000000, whose low 32 bits are zero; divided in 64 bits it gives
  // 0x60000000.
  EXPECT_EQ(bytes, static_cast<uint32_t>(48ull * 0x10000000 / 8));
}

// The record passed in must decide the block, so the result has to equal that of the free function
// for the same input.
TEST(WindowDescriptorFields, ScannerBuildsFromTheRecordItIsGiven) {
  qx::CKVR4200 scanner;
  ScanParameter p = Base();
  p.dwScanMode = 4;
  p.byBitsPerPixel = 24;
  p.dwPixelNum = 100;
  uint8_t block[kWindowDescriptorLength];
  scanner.GetWindowDescriptor(block, p, 0xA55A);
  EXPECT_EQ(std::vector<uint8_t>(block, block + 96), Build(p, 0xA55A));
  EXPECT_EQ(block[0], 0xA5);
  EXPECT_EQ(block[1], 0x5A);
}

}  // namespace
