// PNG files of raw scan lines through libpng: one bit a pixel as 1-bit gray (the scanner's 1 is
// black, PNG's 0), 8 and 16-bit gray, 24 and 48-bit RGB; 16-bit samples arrive in host order.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "tools/qxscan/Pnm.h"

namespace qxscan {

// The whole file; false with a message for an image it cannot write.
bool EncodePng(const PnmImage& image, std::vector<uint8_t>* out, std::string* error);

}  // namespace qxscan
