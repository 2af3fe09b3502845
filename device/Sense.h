// Decoding of the firmware's 44-byte sense answer.
#pragma once
#include <cstdint>

#include "qxdrv.h"

namespace qx {

// The page values the firmware reports with an error, in host order.
struct SenseImageInfo {
  uint32_t dwSenseInfo;  // bytes delivered before an end of page or end of file
  uint32_t dwImageWidth;
  uint32_t dwImageHeight;
  uint32_t dwImageSize;
  uint32_t dwImageBytesPerLine;
  uint32_t dwImageScanMode;
  uint16_t wImageJPEGDRI;
};

// The status code a 44-byte sense block stands for; never 0 for a block that reports a
// failure, an unknown condition or an undecodable response code.
StatusCode DecodeSenseCode(const uint8_t* senseData);

// The seven page values of a 44-byte sense block.
SenseImageInfo DecodeSenseImageInfo(const uint8_t* senseData);

}  // namespace qx
