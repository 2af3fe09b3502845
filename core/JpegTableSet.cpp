// Default JPEG tables: the ITU T.81 Annex K examples every baseline codec knows.
#include "core/JpegTableSet.h"

#include <cstring>

#include "imagelib/JPGStandardTables.h"

namespace qx {

namespace {

// Builds the default table set on the first request and hands every caller the same read-only
// object. The symbol count comes from the array's type, so a list longer than the 256-byte field
// fails to compile.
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
  // Both DC tables share one symbol list; each has its own code counts.
  FillSpec(set.dcLuminance, kDcLuminanceBits, kDcValues);
  FillSpec(set.acChrominance, kAcChrominanceBits, kAcChrominanceValues);
  FillSpec(set.dcChrominance, kDcChrominanceBits, kDcValues);
  return set;
}

}  // namespace

const JpegTableSet& DefaultJpegTableSet() {
  // Initialisation of a function-local static is thread-safe, so concurrent first callers still
  // get one finished set.
  static const JpegTableSet defaults = MakeDefaults();
  return defaults;
}

}  // namespace qx
