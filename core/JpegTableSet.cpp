// Default JPEG tables: the ITU T.81 Annex K examples every baseline codec knows.
#include "core/JpegTableSet.h"

#include <cstring>

#include "core/StandardHuffmanTables.h"

namespace qx {

namespace {

constexpr uint8_t kLuminanceQuant[64] = {
    16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,
    14, 13, 16, 24, 40,  57,  69,  56,  14, 17, 22, 29, 51,  87,  80,  62,
    18, 22, 37, 56, 68,  109, 103, 77,  24, 35, 55, 64, 81,  104, 113, 92,
    49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99,
};

constexpr uint8_t kChrominanceQuant[64] = {
    17, 18, 24, 47, 99, 99, 99, 99, 18, 21, 26, 66, 99, 99, 99, 99,
    24, 26, 56, 99, 99, 99, 99, 99, 47, 66, 99, 99, 99, 99, 99, 99,
    99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
    99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
};



template <size_t N>
void FillSpec(HuffmanSpec& params, const uint8_t (&bits)[16], const uint8_t (&values)[N]) {
  static_assert(N <= sizeof(params.values));
  std::memcpy(params.bits, bits, sizeof(params.bits));
  std::memset(params.values, 0, sizeof(params.values));
  std::memcpy(params.values, values, N);
}

JpegTableSet MakeDefaults() {
  JpegTableSet set{};
  std::memcpy(set.luminanceQuant, kLuminanceQuant, 64);
  std::memcpy(set.chrominanceQuant, kChrominanceQuant, 64);
  FillSpec(set.acLuminance, kAcLuminanceBits, kAcLuminanceValues);
  FillSpec(set.dcLuminance, kDcLuminanceBits, kDcValues);
  FillSpec(set.acChrominance, kAcChrominanceBits, kAcChrominanceValues);
  FillSpec(set.dcChrominance, kDcChrominanceBits, kDcValues);
  return set;
}

}  // namespace

const JpegTableSet& DefaultJpegTableSet() {
  static const JpegTableSet defaults = MakeDefaults();
  return defaults;
}

}  // namespace qx
