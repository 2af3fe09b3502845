// The page assembly on arbitrary JPEG strips: feed them to one side, drain the page, and check
// that nothing is left behind. Input: one byte of flags (bit 0 compact, bit 1 JPEG output,
// bit 2 colour), one byte with the strip count, a 16-bit big-endian length per strip, then the
// strips one after the other. Seeds: the test FuzzSeedCorpus writes them to fuzz-corpus/ in
// the build.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "imagelib/Interface.h"
#include "imagelib/JPGIJL.h"
#include "imagelib/JPGJpegLib.h"
#include "imagelib/JPGZYCrop.h"
#include "platform/Clock.h"

namespace {

bool AnythingHeld() {
  for (int i = 1; i <= qx::kJpgMaxImageId; ++i)
    if (qx::ImageIdInUse[i]) return true;
  for (int i = 0; i < qx::kIjlTableSize; ++i)
    if (qx::IJLRecordTable[i] || qx::IJLStreamTable[i]) return true;
  return qx::pJPGCrop[0].pFirst || qx::pJPGCrop[0].pStripBuffer;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size > (1u << 20)) return 0;
  qx::SetSleepDivisor(1000000);  // memory waits would only slow the fuzzer down
  const uint8_t flags = data[0];
  const size_t count = data[1] % 9;
  size_t at = 2 + 2 * count;
  if (at > size) return 0;
  const int bpp = (flags & 4) ? 24 : 8;
  qx::Ni ni;
  std::memset(&ni, 0, sizeof ni);
  ni.InImage.ScanType = 1;
  ni.InImage.ScanMode = static_cast<uint8_t>((bpp == 8 ? 2 : 4) | 0x80 | ((flags & 1) ? 0x40 : 0));
  ni.InImage.BitsPerPixel = static_cast<uint8_t>(bpp);
  if (flags & 2) {
    ni.OutImage.Gray.Compression = ni.OutImage.Color.Compression = 2;
    ni.OutImage.Gray.JPEGQuality = ni.OutImage.Color.JPEGQuality = 0x1C;
  }
  for (size_t i = 0; i < count; ++i) {
    const size_t length = (static_cast<size_t>(data[2 + 2 * i]) << 8) | data[3 + 2 * i];
    if (at + length > size) break;
    int32_t status = 0;
    if (qx::JpegCrop(data + at, nullptr, &ni, nullptr, &status, static_cast<uint32_t>(length), nullptr) != 0) break;
    at += length;
  }
  // Headers may promise any size; only pages of a few megapixels are converted.
  const qx::JPGCropRecord& side = qx::pJPGCrop[0];
  if (static_cast<int64_t>(side.nImageWidth) * side.nImageHeight <= (int64_t{1} << 24)) {
    for (int k = 0; k < 16; ++k) {
      uint8_t* out = nullptr;
      uint32_t bytes = 0;
      int32_t status = 0, lines = 0;
      const int32_t msg = qx::JpegCrop(nullptr, &out, &ni, &bytes, &status, 0, &lines);
      qx::FreeMemory(out);
      if (msg != 0 || status != qx::kStatusMoreStrips) break;
    }
  }
  qx::JpegCrop(nullptr, nullptr, &ni, nullptr, nullptr, 0, nullptr);
  if (AnythingHeld()) std::abort();
  return 0;
}
