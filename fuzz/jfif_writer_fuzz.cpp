// The JFIF writer on arbitrary pages cut into arbitrary chunks. The first byte picks the page's
// kind for the final call (gray, colour with a sampling, one bit) and the size of its chunks; the
// rest is the page as a device might send it. Whatever comes, the writer stays inside its
// allocation, and a completed stream starts with its head and ends with an end marker.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "pipeline/JfifWriter.h"
#include "pipeline/QxJfifWriter.h"

namespace {

constexpr uint8_t kTable[64] = {8,  6,  5,  8,  12, 20, 26, 31, 6,  6,  7,  10, 13, 29, 30, 28,
                                7,  7,  8,  12, 20, 29, 35, 28, 7,  9,  11, 15, 26, 44, 40, 31,
                                9,  11, 19, 28, 34, 55, 52, 39, 12, 18, 28, 32, 41, 52, 57, 46,
                                25, 32, 39, 44, 52, 61, 60, 51, 36, 46, 48, 49, 56, 50, 52, 50};

void CheckAt(bool ok, int line) {
  if (!ok) {
    std::fprintf(stderr, "jfif_writer_fuzz: check on line %d failed\n", line);
    std::abort();
  }
}
#define Check(ok) CheckAt((ok), __LINE__)

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint8_t choice = data[0];
  const uint8_t cut = data[1];
  data += 2;
  size -= 2;

  qx::JfifWriter w{};
  static constexpr int32_t kBits[4] = {8, 24, 24, 1};
  w.bitsPerPixel = kBits[choice & 3];
  w.samplingCode = (choice >> 2) & 3;
  w.width = 1 + ((choice >> 4) & 7) * 97;
  w.height = 1 + (choice >> 7) * 300 + (cut & 63);
  w.xDensity = w.yDensity = 200;
  w.luminanceTable = kTable;
  w.chrominanceTable = kTable;

  // Chunks of 1 to 256 bytes, their sizes cycling through a short pattern.
  const size_t chunk = static_cast<size_t>(cut) + 1;
  size_t at = 0;
  for (unsigned n = 0; at < size; ++n) {
    size_t take = (chunk * (n % 3 + 1)) % 257 + 1;
    if (take > size - at) take = size - at;
    const int32_t r = qx::JfifWrite(&w, data + at, static_cast<int32_t>(take), 0);
    Check(r == 1 || r == qx::kJfifNoMemory);
    if (r != 1) break;
    Check(w.used >= 0 && w.used <= w.capacity);
    at += take;
  }
  // The page's kind is the caller's at the final call, as the application thread sets it.
  w.bitsPerPixel = kBits[choice & 3];
  w.samplingCode = (choice >> 2) & 3;
  const int32_t result = qx::JfifWrite(&w, nullptr, 0, 1);
  if (result == 1) {
    Check(w.output >= w.allocation && w.used >= 2);
    Check(w.output + w.used <= w.allocation + w.capacity);
    if (w.bitsPerPixel != 1) {
      Check(w.output[0] == 0xFF && w.output[1] == 0xD8);
      Check(w.output[w.used - 2] == 0xFF && w.output[w.used - 1] == 0xD9);
    }
    // A completed stream takes nothing more.
    Check(qx::JfifWrite(&w, data, size > 0 ? 1 : 0, 0) == qx::kJfifBadArgument || size == 0);
  }
  qx::JfifFree(&w);
  return 0;
}
