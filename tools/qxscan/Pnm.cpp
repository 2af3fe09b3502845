/*
 * Turns a raw page into PNM bytes in memory and writes byte buffers to disk. EncodePnm derives the
 * line length from the bit depth, checks the buffer against it, then emits a text header and the
 * lines without their trailing padding. WritePnm creates the file only after encoding has
 * succeeded.
 */
#include "tools/qxscan/Pnm.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace qxscan {

bool EncodePnm(const PnmImage& im, std::vector<uint8_t>* out, std::string* error) {
  const char* magic = nullptr;
  uint64_t lineBytes = 0;
  uint32_t maxval = 255, sampleBytes = 1;
  switch (im.bitsPerPixel) {
    case 1: magic = "P4"; lineBytes = (static_cast<uint64_t>(im.width) + 7) / 8; break;
    case 8: magic = "P5"; lineBytes = im.width; break;
    case 16: magic = "P5"; lineBytes = 2ull * im.width; maxval = 65535; sampleBytes = 2; break;
    case 24: magic = "P6"; lineBytes = 3ull * im.width; break;
    case 48: magic = "P6"; lineBytes = 6ull * im.width; maxval = 65535; sampleBytes = 2; break;
    default:
      *error = "PNM holds 1, 8, 16, 24 or 48 bits a pixel, not " + std::to_string(im.bitsPerPixel);
      return false;
  }
  if (im.width == 0 || im.height == 0) {
    *error = "an empty page";
    return false;
  }
  // The last line needs no padding: 3 lines of 100 bytes with 90 used need 290. Height 0 is
  // refused above, so height - 1 cannot wrap.
  if (im.bytesPerLine < lineBytes || im.data == nullptr ||
      static_cast<uint64_t>(im.bytesPerLine) * (im.height - 1) + lineBytes > im.size) {
    *error = "the page holds fewer bytes than its lines need";
    return false;
  }
  char head[64];
  // P4 has no maxval line. The longest header is 31 characters, well within the buffer.
  int n = im.bitsPerPixel == 1 ? std::snprintf(head, sizeof head, "%s\n%u %u\n", magic, im.width, im.height)
                               : std::snprintf(head, sizeof head, "%s\n%u %u\n%u\n", magic, im.width, im.height, maxval);
  out->assign(head, head + n);
  out->reserve(out->size() + static_cast<size_t>(lineBytes * im.height));
  for (uint32_t y = 0; y < im.height; ++y) {
    const uint8_t* line = im.data + static_cast<size_t>(im.bytesPerLine) * y;
    if (sampleBytes == 1) {
      // P4 takes 1 as black, as the scanner does, so one-bit lines go out unchanged.
      out->insert(out->end(), line, line + lineBytes);
    } else {
      for (uint64_t i = 0; i + 1 < lineBytes; i += 2) {
        out->push_back(line[i + 1]);
        out->push_back(line[i]);
      }
    }
  }
  return true;
}

bool WriteFileBytes(const std::string& path, const uint8_t* data, size_t size, std::string* error) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) {
    *error = "cannot create " + path + ": " + std::strerror(errno);
    return false;
  }
  bool ok = size == 0 || std::fwrite(data, 1, size, f) == size;
  // fclose comes first so the file is closed even after a short write; it also flushes, so its
  // failure counts as a write failure.
  ok = std::fclose(f) == 0 && ok;
  if (!ok) *error = "cannot write " + path + ": " + std::strerror(errno);
  return ok;
}

bool WritePnm(const std::string& path, const PnmImage& image, std::string* error) {
  std::vector<uint8_t> bytes;
  return EncodePnm(image, &bytes, error) && WriteFileBytes(path, bytes.data(), bytes.size(), error);
}

}  // namespace qxscan
