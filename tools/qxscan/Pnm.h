// PNM files of raw scan lines: P4 for one bit a pixel, P5 for gray, P6 for colour; 16-bit
// samples (maxval 65535) are written big-endian as the format asks, from the host order in which
// the driver delivers them.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace qxscan {

struct PnmImage {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t bitsPerPixel = 0;  // 1, 8, 16 (gray), 24, 48 (colour)
  uint32_t bytesPerLine = 0;  // of `data`; at least what a line of the format needs
  const uint8_t* data = nullptr;
  size_t size = 0;
};

// The whole file; false with a message for an image it cannot write.
bool EncodePnm(const PnmImage& image, std::vector<uint8_t>* out, std::string* error);
bool WritePnm(const std::string& path, const PnmImage& image, std::string* error);
bool WriteFileBytes(const std::string& path, const uint8_t* data, size_t size, std::string* error);

}  // namespace qxscan
