// What the two-process tests and their peer process agree on: the page every job scans, how a
// page is reduced to a hash, and the port the shared scanner takes on each process's bus.
#pragma once
#include <cstdint>
#include <vector>

#include "qxdrv.h"

namespace qxtest {

constexpr uint8_t kTwoProcessPort = 7;
// Small enough that a page takes several callbacks, so a page can be cut in the middle.
constexpr uint32_t kTwoProcessBlockSize = 16000;
constexpr uint32_t kTwoProcessPixels = 800;
constexpr uint32_t kTwoProcessLines = 200;

// One side, gray, 8 bits, from the feeder.
inline ScanParameter TwoProcessPageParameter() {
  ScanParameter p{};
  p.wVersion = QX_RECORD_VERSION;
  p.wSize = sizeof p;
  p.wXRes = p.wYRes = 200;
  p.dwPixelNum = kTwoProcessPixels;
  p.dwLineNum = kTwoProcessLines;
  p.byBitsPerPixel = 8;
  p.dwBytesPerLine = kTwoProcessPixels;
  p.dwScanMode = 2;
  p.wScanMethod = 1;
  return p;
}

// FNV-1a over the page's bytes and its length.
inline uint64_t PageHash(const std::vector<uint8_t>& page) {
  uint64_t hash = 1469598103934665603ull;
  for (uint8_t b : page) hash = (hash ^ b) * 1099511628211ull;
  return (hash ^ page.size()) * 1099511628211ull;
}

}  // namespace qxtest
