// The JPEG tables of a device: two quantisation tables and four Huffman tables.
#pragma once
#include <cstdint>

namespace qx {

// Code counts per length (BITS), then the symbol values (HUFFVAL, zero after the last symbol).
struct HuffmanSpec {
  uint8_t bits[16];
  uint8_t values[256];
};

struct JpegTableSet {
  uint8_t luminanceQuant[64];    // natural row order
  uint8_t chrominanceQuant[64];
  HuffmanSpec acLuminance;
  HuffmanSpec dcLuminance;
  HuffmanSpec acChrominance;
  HuffmanSpec dcChrominance;
};
static_assert(sizeof(JpegTableSet) == 1216);

// The example tables of the JPEG standard (ITU T.81 Annex K), the defaults of every context.
const JpegTableSet& DefaultJpegTableSet();

}  // namespace qx
