// The kept inquiry block: what the scanner reported about itself.
//
// The device sends up to 512 bytes (big-endian numbers); the driver keeps the first 265. The
// block is device data: every accessor is bounded by the bytes actually kept, texts found
// through an offset end at the block's end even without a terminator, counted lists never
// reach past the block, and the values the driver divides by have accessors that never give 0.
#pragma once
#include <cstdint>
#include <string_view>

namespace qx {

inline constexpr uint32_t kInquiryKeptLength = 265;
inline constexpr uint32_t kInquiryHeaderLength = 5;  // up to and with the total length
inline constexpr uint8_t kInquiryVersion = 2;

// Positions of the fields the driver reads (byte offsets in the block).
enum InquiryField : uint32_t {
  kInqVersion = 2,            // u8, must be 2
  kInqTotalLength = 3,        // u16
  kInqTextOffset1 = 8,        // u16 offsets of three zero-terminated texts
  kInqTextOffset2 = 10,
  kInqTextOffset3 = 12,
  kInqBaseResolution = 16,    // u16
  kInqAbilityU24 = 18,        // six u24, copied to the ability record
  kInqMaxScanWidth = 24,      // u24: full scan width in pixels at the base resolution
  kInqAbilityU16 = 36,        // six u16, copied to the ability record
  kInqListOffset48 = 48,      // u16 offset of a counted list of 6-byte entries
  kInqModeMask = 51,          // u24 colour modes and compressions
  kInqScanMethods = 54,       // u16
  kInqFurtherModes = 56,      // u16: 0x1000 infrared, 0x2000 ultraviolet
  kInqMaxXRes = 58,           // u16
  kInqMaxYRes = 60,           // u16
  kInqMaxYResMethod0 = 62,    // u16
  kInqListOffset64 = 64,      // u16 offset of a counted list (and of a byte for the ability)
  kInqListOffset66 = 66,      // u16 offset of a counted list
  kInqListOffset68 = 68,      // u16 offset of a counted list
  kInqPixelMultiple = 70,     // six u8: lineart, gray, colour, halftone, error diffusion, gray 4
  kInqAbilityBytes76 = 76,    // two u8
  kInqTaggedWords = 80,       // four u16 at 80, 82, 84, 86
  kInqFlags88 = 88,           // 0x04 X/Y may differ, 0x08/0x10 per-page rules, 0x20 wake
  kInqFlags89 = 89,           // NVM and power-off bits
  kInqFlags90 = 90,
  kInqFlags91 = 91,           // 0x01/0x02 scan-length tuning and tagged reads 3-8
  kInqFlags92 = 92,           // eject directions, catch paper, network, wireless
  kInqFlags93 = 93,           // YCC and JPEG variants
  kInqMinResolution = 94,     // u16
  kInqTagBits96 = 96,         // u16 tagged-value availability and ability bits
  kInqDeviceProcessing = 98,  // four bytes 98-101
  kInqFlags102 = 102,
  kInqPadColours = 103,       // three colour triplets 103-111
  kInqLineMultiple = 112,     // eight u8 (by colour mode)
  kInqGammaBits = 120,        // high nibble 1: 16-bit gamma tables
};

// Pixel multiples at kInqPixelMultiple + index.
enum PixelMultipleIndex : uint32_t {
  kPixLineart = 0, kPixGray = 1, kPixColour = 2, kPixHalftone = 3, kPixErrorDiffusion = 4,
  kPixGray4 = 5,
};
// Line multiples at kInqLineMultiple + index.
enum LineMultipleIndex : uint32_t {
  kLineLineart = 0, kLineGray = 1, kLineColour = 2, kLineHalftone = 3, kLineErrorDiffusion = 4,
  kLineGray4 = 5, kLineGrayJpeg = 6, kLineColourJpeg = 7,
};

// A counted list found through an offset: its first byte is the count, the items follow.
struct InquiryList {
  uint32_t count = 0;             // items that lie wholly inside the kept block
  uint32_t declared = 0;          // the count byte as the device sent it
  const uint8_t* items = nullptr; // null when count is 0
  uint32_t itemSize = 1;
};

class InquiryData {
 public:
  InquiryData() { Clear(); }

  void Clear();
  // Keeps the smaller of the block's total length, 265 and `available` bytes, the rest zero.
  // Refuses (and keeps nothing) a block shorter than its header or of another version than 2.
  bool Set(const uint8_t* block, uint32_t available);

  // The 265 kept bytes (zero past Length()).
  const uint8_t* Bytes() const { return bytes; }
  uint32_t Length() const { return length; }

  // Numbers at a position; 0 where the field lies past the kept block.
  uint8_t U8(uint32_t pos) const;
  uint16_t U16(uint32_t pos) const;
  uint32_t U24(uint32_t pos) const;
  bool Bit(uint32_t pos, uint8_t mask) const { return (U8(pos) & mask) != 0; }

  // The text at the offset stored at `offsetField`: up to its terminator or the block's end.
  std::string_view Text(uint32_t offsetField) const;
  // Copies that text with a terminator into `out`, cut to `outSize` - 1 characters. Returns
  // the characters copied. A null or empty `out` copies nothing.
  uint32_t CopyText(uint32_t offsetField, char* out, uint32_t outSize) const;
  // The counted list at the offset stored at `offsetField`; offset 0 is an empty list.
  InquiryList List(uint32_t offsetField, uint32_t itemSize) const;

  uint8_t Version() const { return U8(kInqVersion); }
  uint16_t BaseResolution() const { return U16(kInqBaseResolution); }
  uint32_t MaxScanWidth() const { return U24(kInqMaxScanWidth); }
  uint32_t ModeMask() const { return U24(kInqModeMask); }
  // Raw pixel and line multiples as sent (the ability record copies them as they are).
  uint8_t PixelMultiple(PixelMultipleIndex i) const { return U8(kInqPixelMultiple + static_cast<uint32_t>(i)); }
  uint8_t LineMultiple(LineMultipleIndex i) const { return U8(kInqLineMultiple + static_cast<uint32_t>(i)); }
  // The same as divisors: a multiple of 0 counts as 1.
  uint32_t PixelMultipleDivisor(PixelMultipleIndex i) const;
  uint32_t LineMultipleDivisor(LineMultipleIndex i) const;
  // value x resolution / base resolution, rounded down; 0 when the base resolution is 0.
  uint32_t ScaleFromBaseResolution(uint32_t value, uint32_t resolution) const;
  // The device processes images itself: any of bytes 98-100 set, or byte 101 above 3.
  bool DeviceProcessesImages() const;
  bool Has16BitGamma() const { return (U8(kInqGammaBits) >> 4) == 1; }

 private:
  uint8_t bytes[kInquiryKeptLength];
  uint32_t length = 0;
};

}  // namespace qx
