// The own strip decoder on arbitrary streams: parse into an image id, then decode strip by strip
// into buffers of exactly the strip's size, so that any write or read past them is caught.
// The first byte picks the strip height. Seeds: the test FuzzSeedCorpus writes them to
// fuzz-corpus/ in the build.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "imagelib/JPGJpegLib.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size > (1u << 22)) return 0;
  static const int kStrips[4] = {16, 32, 128, 0};
  const int strip = kStrips[data[0] & 3];
  const uint8_t* stream = data + 1;
  const uint32_t n = static_cast<uint32_t>(size - 1);
  int32_t id = 0, bpp = 0, w = 0, h = 0;
  if (qx::ZYJPGWriteJFIF(&id, stream, n, 0, &bpp, &w, &h, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                         nullptr) < 1) {
    if (id != 0) std::abort();  // a failed parse keeps no id
    return 0;
  }
  const int components = bpp / 8;
  const int64_t line = static_cast<int64_t>(w) * components;
  // Headers may promise any size; only images of a few megabytes are decoded.
  const int step = strip == 0 || strip > h ? h : strip;
  if (line * step > (int64_t{1} << 24) || line * h > (int64_t{1} << 26)) {
    qx::ZYJPGResetJpeg(&id);
    return 0;
  }
  int32_t result = 1;
  for (int y = 0; y < h && result >= 1; y += step) {
    const int lines = step < h - y ? step : h - y;
    std::vector<uint8_t> out(static_cast<size_t>(line) * static_cast<size_t>(lines));
    result = qx::ZYJPGJpegDecoderStrip(&id, out.data(), y, step, static_cast<int32_t>(line));
    if (result != 1 && result != qx::JPGMsg_DamagedData) std::abort();
  }
  // The last strip or a failure releases the id.
  if (id != 0) std::abort();
  return 0;
}
