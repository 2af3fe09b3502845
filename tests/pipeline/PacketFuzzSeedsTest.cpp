// Writes the seed corpora of the packet and device-block fuzz targets in their input forms (see
// fuzz/pipeline_packets_fuzz.cpp and fuzz/device_blocks_fuzz.cpp): pages of data, page
// information and ends as the reader writes them, with and without a read size, page by page
// and continuous; sense blocks, calibration information with its data, and 0xB2 answers of each
// transfer mode.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "pipeline/Packet.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

void WriteSeed(const fs::path& dir, const std::string& name, const Bytes& bytes) {
  std::ofstream(dir / name, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

fs::path Corpus(const char* target) {
  const fs::path dir = fs::path(QXDRV_BINARY_DIR) / "fuzz-corpus" / target;
  fs::create_directories(dir);
  return dir;
}

// One packet in the target's form: type, feeder, status, message, 16-bit size, payload.
void Packet(Bytes* out, uint8_t type, uint16_t size, uint8_t fill = 0x40, uint8_t status = 0,
            uint8_t message = 0) {
  out->insert(out->end(), {type, 1, status, message, static_cast<uint8_t>(size >> 8), static_cast<uint8_t>(size)});
  for (uint16_t i = 0; i < size; ++i) out->push_back(static_cast<uint8_t>(fill + i));
}

TEST(FuzzSeedCorpus, WritesPacketSeeds) {
  const fs::path dir = Corpus("pipeline_packets_fuzz");
  struct Seed {
    const char* name;
    uint8_t job, readSize;
  } const seeds[] = {{"page-whole", 0, 0}, {"page-blocks", 8, 3}, {"page-real-colour", 2 | 4 | 8, 9},
                     {"continuous", 1, 0}, {"continuous-blocks", 1 | 8, 5}};
  for (const Seed& s : seeds) {
    Bytes b = {s.job, s.readSize};
    Packet(&b, qx::kPacketData, 300);
    Packet(&b, qx::kPacketData, 0, 0, 0x81);  // a status packet
    Packet(&b, qx::kPacketData, 120, 7, 0, 0x85);
    Packet(&b, qx::kPacketPageInfo, qx::kPageInfoSize, 1);
    Packet(&b, qx::kPacketEndOfPage, 0);
    Packet(&b, qx::kPacketData, 50, 9);
    Packet(&b, qx::kPacketEndOfSide, 0);
    Packet(&b, qx::kPacketEnd, 0);
    WriteSeed(dir, std::string(s.name) + ".bin", b);
  }
  EXPECT_GE(std::distance(fs::directory_iterator(dir), fs::directory_iterator{}), 5);
}

TEST(FuzzSeedCorpus, WritesDeviceBlockSeeds) {
  const fs::path dir = Corpus("device_blocks_fuzz");
  // Sense: a check condition with page values, an end of page, a multifeed.
  const uint8_t keys[3][3] = {{0x03, 0x80, 0x01}, {0x00, 0x00, 0x00}, {0x0B, 0x80, 0x02}};
  for (int k = 0; k < 3; ++k) {
    Bytes b(1 + 44, 0);
    b[0] = 0;
    b[1 + 4] = 0x70;
    b[1 + 5] = keys[k][0];
    b[1 + 7] = keys[k][1];
    b[1 + 8] = keys[k][2];
    for (int i = 19; i < 41; ++i) b[1 + i] = static_cast<uint8_t>(i * 3);
    WriteSeed(dir, "sense-" + std::to_string(k) + ".bin", b);
  }
  // Calibration: gray and colour, 8 and 16-bit samples.
  for (int colour = 0; colour < 2; ++colour) {
    for (uint8_t bytesPerSample = 1; bytesPerSample <= 2; ++bytesPerSample) {
      Bytes b = {1, static_cast<uint8_t>(colour)};
      Bytes info(36, 0);
      info[5] = 24;  // width
      info[6] = bytesPerSample;
      info[7] = colour != 0 ? 6 : 2;  // lines, all colours together
      info[9] = colour != 0 ? 0x09 : 0x01;
      for (int c = 0; c < 3; ++c) info[14 + 2 * c] = static_cast<uint8_t>(0xC8 - 8 * c);
      b.insert(b.end(), info.begin(), info.end());
      const uint32_t samples = 24u * info[7] * bytesPerSample;
      for (uint32_t i = 0; i < samples + 5; ++i) b.push_back(static_cast<uint8_t>(0x80 + i % 64));
      WriteSeed(dir, "calibration-" + std::to_string(colour) + "-" + std::to_string(bytesPerSample) + ".bin", b);
    }
  }
  // 0xB2: each transfer mode with an interleave of 16 lines, then an A4-like job.
  for (uint8_t mode = 0; mode <= 7; ++mode) {
    Bytes b = {2, 0, 0, 0, 0, mode, 0, 16};
    b.insert(b.end(), {1, 0x09, 0xB0, 0x0D, 0xB4, 6, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    WriteSeed(dir, "duplex-mode-" + std::to_string(mode) + ".bin", b);
  }
  EXPECT_GE(std::distance(fs::directory_iterator(dir), fs::directory_iterator{}), 15);
}

}  // namespace
