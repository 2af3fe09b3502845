// The scan cut on arbitrary bytes. The first byte picks the input: scan data under one of a few
// frame layouts with the standard tables, or (high bit set) a whole header run whose own tables
// and layout are read first. Any cut must end cleanly and be final: cutting again keeps it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "imagelib/JPGStandardTables.h"
#include "pipeline/JpegScanTrim.h"

namespace {

struct StandardTables {
  qx::ScanHuffmanTable dc[2], ac[2];
  StandardTables() {
    if (!qx::BuildScanHuffmanTable(qx::kDcLuminanceBits, qx::kDcValues, sizeof qx::kDcValues, &dc[0]) ||
        !qx::BuildScanHuffmanTable(qx::kAcLuminanceBits, qx::kAcLuminanceValues, sizeof qx::kAcLuminanceValues,
                                   &ac[0]) ||
        !qx::BuildScanHuffmanTable(qx::kDcChrominanceBits, qx::kDcValues, sizeof qx::kDcValues, &dc[1]) ||
        !qx::BuildScanHuffmanTable(qx::kAcChrominanceBits, qx::kAcChrominanceValues,
                                   sizeof qx::kAcChrominanceValues, &ac[1]))
      std::abort();
  }
};

void CheckCut(std::vector<uint8_t>& data, const qx::ScanLayout& layout) {
  const size_t kept = qx::TrimScanToFrame(data.data(), data.size(), layout);
  if (kept > data.size()) std::abort();
  if (kept == data.size()) return;
  if (kept == 0 || data[kept - 1] == 0xFF) std::abort();
  data.resize(kept);
  if (qx::TrimScanToFrame(data.data(), data.size(), layout) != kept) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3 || size > (1u << 20)) return 0;
  static const StandardTables tables;
  const uint8_t pick = data[0];
  if (pick & 0x80) {
    static qx::JpegScanHeaders headers;
    if (!qx::ReadJpegScanHeaders(data + 1, size - 1, &headers)) return 0;
    std::vector<uint8_t> scan(data + 1 + headers.scanStart, data + size);
    CheckCut(scan, headers.layout);
    return 0;
  }
  // Frames small enough that short inputs reach their MCU count.
  const int width = 1 + data[1] % 64;
  const int height = 1 + data[2] % 64;
  const qx::ScanComponent luma{1, 1, &tables.dc[0], &tables.ac[0]};
  const qx::ScanComponent chroma{1, 1, &tables.dc[1], &tables.ac[1]};
  qx::ScanLayout layout{width, height, 1, 0, {luma}};
  switch (pick & 3) {
    case 0: break;
    case 1: layout = {width, height, 3, 0, {{2, 2, luma.dc, luma.ac}, chroma, chroma}}; break;
    case 2: layout = {width, height, 3, 1 + (pick >> 2 & 3), {{2, 1, luma.dc, luma.ac}, chroma, chroma}}; break;
    default: layout = {width, height, 1, 1 + (pick >> 2 & 7), {luma}}; break;
  }
  std::vector<uint8_t> scan(data + 3, data + size);
  CheckCut(scan, layout);
  return 0;
}
