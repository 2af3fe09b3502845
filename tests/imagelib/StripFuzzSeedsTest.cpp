// Writes the seed corpus of the strip-decoder fuzz target: small streams of each sampling, with
// and without restart intervals, edges that are not whole MCUs, and a cut one. The first byte
// of each seed picks the strip height.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "CodecHelpers.h"

namespace {

namespace fs = std::filesystem;
using qxtest::Bytes;

TEST(FuzzSeedCorpus, WritesStripDecoderSeeds) {
  const fs::path dir = fs::path(QXDRV_BINARY_DIR) / "fuzz-corpus" / "imagelib_strip_fuzz";
  fs::create_directories(dir);
  struct Seed {
    const char* name;
    int components;
    const char* sample;
    int restart;
    uint8_t strip;
  };
  const Seed seeds[] = {{"gray", 1, "", 0, 0},          {"gray-restart", 1, "", 3, 1},
                        {"444", 3, "1x1", 0, 2},        {"422-restart", 3, "2x1", 2, 0},
                        {"420", 3, "2x2", 0, 1},        {"440-restart", 3, "1x2", 1, 3}};
  int written = 0;
  for (const Seed& s : seeds) {
    Bytes stream = qxtest::RunCjpeg(qxtest::MakePage(37, 45, s.components, 2), 60, s.sample, s.restart);
    stream.insert(stream.begin(), s.strip);
    std::ofstream(dir / (std::string(s.name) + ".bin"), std::ios::binary)
        .write(reinterpret_cast<const char*>(stream.data()), static_cast<std::streamsize>(stream.size()));
    stream.resize(stream.size() * 2 / 3);
    std::ofstream(dir / (std::string(s.name) + "-cut.bin"), std::ios::binary)
        .write(reinterpret_cast<const char*>(stream.data()), static_cast<std::streamsize>(stream.size()));
    written += 2;
  }
  EXPECT_GE(std::distance(fs::directory_iterator(dir), fs::directory_iterator{}), written);
}

}  // namespace
