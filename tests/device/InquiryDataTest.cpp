// The kept inquiry block against hostile devices: offsets past the end, texts without a
// terminator, counts larger than the block, multiples and base resolutions of 0. Each block is
// handed over in a heap buffer of exactly the bytes the device sent, so a read past it is an
// AddressSanitizer failure.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "device/CKVR4200.h"
#include "device/InquiryData.h"
#include "sim/ScannerProfile.h"
#include "support/InquiryBlock.h"

namespace {

using qx::InquiryData;
using qxtest::InquiryBlock;

// The block copied into a buffer of exactly `available` bytes.
InquiryData Keep(const InquiryBlock& block, uint32_t available) {
  // The result is read after this buffer is freed, so Set has to take its own copy of the bytes.
  // Callers must not ask for more than block.size(), or the tail of the buffer would be
  // uninitialised.
  std::unique_ptr<uint8_t[]> exact(new uint8_t[available]);
  std::memcpy(exact.get(), block.data(), std::min(available, block.size()));
  InquiryData data;
  EXPECT_TRUE(data.Set(exact.get(), available));
  return data;
}

InquiryData Keep(const InquiryBlock& block) { return Keep(block, block.size()); }

// Bytes 8, 10 and 12 each hold a 16-bit offset, counted from the start of the block, at which a
// text begins. The length CopyText returns leaves out the terminator, hence 9 for "KVR-8100D".
TEST(InquiryText, FoundThroughItsOffset) {
  InquiryBlock b;
  b.Set16(8, 130).SetChars(130, "FENNORY").Set16(10, 140).SetChars(140, "KVR-8100D");
  b.Set16(12, 160).SetChars(160, "1.02");
  InquiryData d = Keep(b);
  EXPECT_EQ(d.Text(qx::kInqTextOffset1), "FENNORY");
  EXPECT_EQ(d.Text(qx::kInqTextOffset2), "KVR-8100D");
  EXPECT_EQ(d.Text(qx::kInqTextOffset3), "1.02");
  char out[64];
  EXPECT_EQ(d.CopyText(qx::kInqTextOffset2, out, sizeof out), 9u);
  EXPECT_STREQ(out, "KVR-8100D");
}

TEST(InquiryText, HostileOffsetsAndTerminators) {
  struct Case {
    const char* name;
    uint16_t total;       // the block's own length field
    uint32_t available;   // bytes the device really sent
    uint16_t offset;
    std::string expected;
  };
  // Text ends at the smallest of the declared length, the bytes sent and the 265 bytes kept. With
  // offset 195, a declared length of 200 leaves 200 - 195 = 5 characters, and 199 bytes sent leave
  // 4.
  const Case cases[] = {
      {"offset far past the end", 265, 265, 0xFFFF, ""},
      {"offset at the end", 265, 265, 265, ""},
      {"offset past the kept 265 bytes", 512, 512, 300, ""},
      {"unterminated text at the block's end", 265, 265, 260, "ABCDE"},
      {"text cut by the length field", 200, 265, 195, "ABCDE"},
      {"text cut by the bytes sent", 265, 199, 195, "ABCD"},
      {"offset past a short length field", 100, 265, 150, ""},
      {"offset 0 reads from the block's start", 265, 265, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InquiryBlock b(512);
    // The block is larger than the 265 bytes kept, so offset 300 lands on real letters and would
    // give a non-empty text if more were kept.
    b.SetTotalLength(c.total).Set16(8, c.offset);
    // Letters everywhere the text might run, no terminator anywhere near.
    std::string letters;
    for (int i = 0; i < 300; ++i) letters += static_cast<char>('A' + i % 26);
    b.SetChars(195, "ABCDEFGHIJ").SetChars(260, "ABCDE").SetChars(265, letters);
    InquiryData d = Keep(b, c.available);
    EXPECT_EQ(std::string(d.Text(qx::kInqTextOffset1)), c.expected);
    char out[400];
    // The filler makes sure that the terminator found at out[n] was written by CopyText and was
    // not there before.
    std::memset(out, 'x', sizeof out);
    uint32_t n = d.CopyText(qx::kInqTextOffset1, out, sizeof out);
    EXPECT_EQ(out[n], '\0');
    EXPECT_EQ(std::strlen(out), n);
  }
}

// One byte of the buffer is reserved for the terminator, so four bytes take three characters and
// one byte takes none. A null buffer gives 0 whatever size is passed with it.
TEST(InquiryText, CopyIsCutToTheBufferAndTerminated) {
  InquiryBlock b;
  b.Set16(8, 255).SetChars(255, "0123456789");  // runs to the end, unterminated
  InquiryData d = Keep(b);
  char out[4] = {'x', 'x', 'x', 'x'};
  EXPECT_EQ(d.CopyText(qx::kInqTextOffset1, out, sizeof out), 3u);
  EXPECT_STREQ(out, "012");
  char one[1] = {'x'};
  EXPECT_EQ(d.CopyText(qx::kInqTextOffset1, one, 1), 0u);
  EXPECT_EQ(one[0], '\0');
  EXPECT_EQ(d.CopyText(qx::kInqTextOffset1, nullptr, 10), 0u);
}

TEST(InquiryList, CountsAreBoundedByTheBlock) {
  struct Case {
    const char* name;
    uint16_t offset;
    uint8_t count;
    uint32_t itemSize;
    uint32_t total;
    uint32_t expected;
  };
  // The offset leads to a count byte and the items follow it, so the room is total - offset - 1
  // bytes, and only whole items count. At offset 250 of 265 that is 14 bytes: two items of 6 or
  // three of 4, though the count byte says 255. At 264 the count byte fits but no item does.
  const Case cases[] = {
      {"offset 0 is an empty list", 0, 5, 6, 265, 0},
      {"a list that fits", 200, 3, 6, 265, 3},
      {"count 12 of single bytes", 200, 12, 1, 265, 12},
      {"huge count of 6-byte entries", 250, 255, 6, 265, 2},
      {"huge count of 4-byte items", 250, 255, 4, 265, 3},
      {"count byte is the last byte", 264, 255, 1, 265, 0},
      {"offset past the end", 265, 255, 1, 265, 0},
      {"offset past a short block", 150, 9, 1, 120, 0},
      {"item size 0 counts single bytes", 260, 200, 0, 265, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InquiryBlock b(c.total);
    b.Set16(48, c.offset);
    // An offset of 0 stands for no list, so a count written there would only alter the block's
    // first byte; an offset past the end has no byte to write.
    if (c.offset && c.offset < c.total) b.Set8(c.offset, c.count);
    InquiryData d = Keep(b);
    qx::InquiryList list = d.List(qx::kInqListOffset48, c.itemSize);
    EXPECT_EQ(list.count, c.expected);
    if (list.count) {
      ASSERT_NE(list.items, nullptr);
      // The device's own count is kept beside the bounded one, 255 against 2 for example.
      EXPECT_EQ(list.declared, c.count);
      // Touch every item byte the list claims; ASan reports any that lie outside.
      uint32_t sum = 0;
      for (uint32_t i = 0; i < list.count * list.itemSize; ++i) sum += list.items[i];
      (void)sum;
      EXPECT_LE(list.items + list.count * list.itemSize, d.Bytes() + d.Length());
    } else {
      // Items is null whenever no item fits, even if the device's count byte is not 0.
      EXPECT_EQ(list.items, nullptr);
    }
  }
}

// Multi-byte reads are bounded byte by byte: a missing byte counts as 0 and the ones present keep
// their place. U16 at 19 has only its high byte, giving 0xFF00, and U24 at 18 lacks its low byte,
// giving 0xFFFF00.
TEST(InquiryFields, ReadsPastTheKeptBlockGiveZero) {
  InquiryBlock b(20);
  for (uint32_t i = 5; i < 20; ++i) b.Set8(i, 0xFF);
  InquiryData d = Keep(b);
  EXPECT_EQ(d.Length(), 20u);
  EXPECT_EQ(d.U8(19), 0xFF);
  EXPECT_EQ(d.U16(19), 0xFF00);
  EXPECT_EQ(d.U24(18), 0xFFFF00u);
  EXPECT_EQ(d.U8(20), 0);
  EXPECT_EQ(d.U16(264), 0);
  // Adding 1 to this offset in 32 bits wraps to 0, so a careless bounds check would read the start
  // of the block.
  EXPECT_EQ(d.U24(0xFFFFFFFFu), 0u);
  EXPECT_EQ(d.U8(0xFFFFFFFFu), 0);
}

// A multiple of 0 is still reported as 0 by PixelMultiple, while the divisor form turns it into 1
// so that callers can divide by it. A base resolution of 0 makes the scaled value 0 instead of
// dividing by zero.
TEST(InquiryFields, DivisorsNeverZero) {
  InquiryData zero = Keep(InquiryBlock());
  for (uint32_t i = 0; i < 6; ++i) {
    EXPECT_EQ(zero.PixelMultiple(static_cast<qx::PixelMultipleIndex>(i)), 0);
    EXPECT_EQ(zero.PixelMultipleDivisor(static_cast<qx::PixelMultipleIndex>(i)), 1u);
  }
  for (uint32_t i = 0; i < 8; ++i) {
    EXPECT_EQ(zero.LineMultipleDivisor(static_cast<qx::LineMultipleIndex>(i)), 1u);
  }
  EXPECT_EQ(zero.ScaleFromBaseResolution(600, 600), 0u);

  InquiryData d = Keep(InquiryBlock().Set16(16, 300).Set8(72, 8).Set8(119, 16));
  // The value is multiplied by the resolution and divided by the base: 600 * 600 / 300 = 1200. The
  // next product does not fit 32 bits even after the division, so the result stops at the largest
  // 32-bit value.
  EXPECT_EQ(d.ScaleFromBaseResolution(0x258, 600), 1200u);
  EXPECT_EQ(d.ScaleFromBaseResolution(0xFFFFFFFFu, 65535), 0xFFFFFFFFu);  // saturates
  EXPECT_EQ(d.PixelMultipleDivisor(qx::kPixColour), 8u);
  EXPECT_EQ(d.LineMultipleDivisor(qx::kLineColourJpeg), 16u);
}

TEST(InquiryFields, DeviceProcessingAndGammaBits) {
  struct Case {
    uint8_t b98, b99, b100, b101;
    bool processes;
  };
  // One non-zero byte among 98, 99 and 100 is enough, as the rows with 1, 0x80 and 2 show. Byte
  // 101 differs: 3 does not count as processing, 4 does.
  const Case cases[] = {{0, 0, 0, 3, false}, {0, 0, 0, 4, true}, {1, 0, 0, 0, true},
                        {0, 0x80, 0, 0, true}, {0, 0, 2, 0, true}, {0, 0, 0, 0, false}};
  for (const Case& c : cases) {
    InquiryData d = Keep(InquiryBlock().Set8(98, c.b98).Set8(99, c.b99).Set8(100, c.b100)
                             .Set8(101, c.b101));
    EXPECT_EQ(d.DeviceProcessesImages(), c.processes)
        << int(c.b98) << " " << int(c.b99) << " " << int(c.b100) << " " << int(c.b101);
  }
  // The low four bits of byte 120 play no part: 0x1F passes like 0x10, and 0x01 fails. 0x20 shows
  // that another high bit does not do instead.
  EXPECT_TRUE(Keep(InquiryBlock().Set8(120, 0x10)).Has16BitGamma());
  EXPECT_TRUE(Keep(InquiryBlock().Set8(120, 0x1F)).Has16BitGamma());
  EXPECT_FALSE(Keep(InquiryBlock().Set8(120, 0x20)).Has16BitGamma());
  EXPECT_FALSE(Keep(InquiryBlock().Set8(120, 0x01)).Has16BitGamma());
}

// Distinct bytes such as 0x0A, 0x1B and 0x2C would expose a swapped order. Version is not set
// here, so the 2 comes from the test block's own defaults.
TEST(InquiryFields, NamedFieldsAreBigEndian) {
  InquiryData d = Keep(InquiryBlock().Set16(16, 300).Set24(24, 0x0A1B2C).Set24(51, 0x01F8FF));
  EXPECT_EQ(d.BaseResolution(), 300);
  EXPECT_EQ(d.MaxScanWidth(), 0x0A1B2Cu);
  EXPECT_EQ(d.ModeMask(), 0x01F8FFu);
  EXPECT_EQ(d.Version(), 2);
}

// Ties the simulator's default profile to the reader through the scanner class: a length of 265
// means nothing was cut. A change to the profile's texts, base resolution or these two lists has
// to be matched here.
TEST(InquiryOfTheVirtualScanner, DefaultProfileIsKeptWhole) {
  qx::ScannerProfile profile = qx::DefaultScannerProfile();
  qx::CKVR4200 scanner;
  ASSERT_TRUE(scanner.SetInquiryData(profile.inquiry.data(), profile.inquiry.size()));
  const InquiryData& d = scanner.Inquiry();
  EXPECT_EQ(d.Length(), 265u);
  EXPECT_EQ(d.Text(qx::kInqTextOffset1), "Fennory");
  EXPECT_EQ(d.Text(qx::kInqTextOffset2), "KVR-8100D");
  EXPECT_EQ(d.Text(qx::kInqTextOffset3), "1.00");
  EXPECT_EQ(d.BaseResolution(), 300);
  EXPECT_EQ(d.List(qx::kInqListOffset66, 1).count, 3u);
  EXPECT_EQ(d.List(qx::kInqListOffset48, 6).count, 2u);
}

}  // namespace
