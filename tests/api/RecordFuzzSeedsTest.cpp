// Writes the seed corpus of the records fuzz target (fuzz/api_records_fuzz.cpp): a choice byte,
// then scan parameters of gray and colour, one and two sides, continuous and page mode; image
// processing settings for each side; an image to send; gamma tables of 8 and 16 bits.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "qxdrv.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// Lays a seed out as the choice byte, the prefix bytes and then the record's raw bytes in host
// layout. A record that changes size or order needs its seeds written again.
template <typename Record>
Bytes Seed(uint8_t pick, const Record& record, Bytes prefix = {}) {
  Bytes b = {pick};
  b.insert(b.end(), prefix.begin(), prefix.end());
  const auto* p = reinterpret_cast<const uint8_t*>(&record);
  b.insert(b.end(), p, p + sizeof record);
  return b;
}

// Binary mode keeps bytes of value 0x0A from being changed on Windows. The temporary stream closes
// at the end of the statement, so the file is complete on return.
void Write(const fs::path& dir, const std::string& name, const Bytes& bytes) {
  std::ofstream(dir / name, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

TEST(FuzzSeedCorpus, WritesRecordSeeds) {
  const fs::path dir = fs::path(QXDRV_BINARY_DIR) / "fuzz-corpus" / "api_records_fuzz";
  fs::create_directories(dir);
  struct Scan {
    const char* name;
    uint32_t mode;
    uint16_t method, ctrl;
  } const scans[] = {{"gray", 2, 1, 0}, {"colour-duplex", 4, 4, 0}, {"gray-continuous", 2, 1, 0x4},
                     {"colour-page-mode", 4, 1, 0x1}, {"gray-fixed-length", 2, 4, 0x2}};
  for (const Scan& s : scans) {
    ScanParameter p{};
    p.wVersion = QX_RECORD_VERSION;
    p.wSize = sizeof p;
    p.wXRes = p.wYRes = 300;
    p.dwPixelNum = 2480;
    p.dwLineNum = 3508;
    p.byBitsPerPixel = s.mode == 4 ? 24 : 8;
    // Derived from the depth, so that the record agrees with itself: 2480 pixels make 7440 bytes
    // in colour and 2480 in gray.
    p.dwBytesPerLine = p.dwPixelNum * p.byBitsPerPixel / 8;
    p.dwScanMode = s.mode;
    p.wScanMethod = s.method;
    p.wCtrlMode = s.ctrl;
    Write(dir, std::string("parameter-") + s.name + ".bin", Seed(0, p));
  }
  // The side goes in as a prefix byte between the choice byte and the record.
  for (uint8_t side = 0; side < 3; ++side) {
    HWImageProcParam h{};
    h.wVersion = QX_RECORD_VERSION;
    h.wSize = sizeof h;
    Write(dir, "hw-process-" + std::to_string(side) + ".bin", Seed(1, h, {side}));
  }
  ImageInfo info{};
  info.wVersion = QX_RECORD_VERSION;
  info.wSize = sizeof info;
  info.dwImageMode = 2;
  info.dwImageWidth = 800;
  info.dwImageHeight = 600;
  info.byBitsPerPixel = 8;
  Write(dir, "image-info.bin", Seed(2, info));
  for (uint8_t bits : {8, 16}) {
    // The choice byte 3, the depth and two zero bytes stand before the table.
    Bytes b = {3, bits, 0, 0};
    const uint32_t entries = bits == 8 ? 256 : 1024;
    for (uint32_t i = 0; i < entries; ++i) {
      if (bits == 8) {
        b.push_back(static_cast<uint8_t>(i));
      } else {
        // The 1024 entries rise in steps of 64 up to 65472, low byte first, so the last one is
        // written as C0 FF.
        b.push_back(static_cast<uint8_t>(i * 64));
        b.push_back(static_cast<uint8_t>(i * 64 >> 8));
      }
    }
    Write(dir, "gamma-" + std::to_string(bits) + ".bin", b);
  }
  // Five parameter seeds, three of image processing, one image and two gamma tables. More is
  // accepted, since the directory is not emptied first.
  EXPECT_GE(std::distance(fs::directory_iterator(dir), fs::directory_iterator{}), 11);
}

}  // namespace
