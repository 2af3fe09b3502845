// Writes the seed corpus of the page-assembly fuzz target: strips that stitch into one stream,
// strips that start new chunks, and strips with restart intervals of their own, in the target's
// input format (flags, strip count, 16-bit lengths, strips).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "PageHelpers.h"

namespace {

namespace fs = std::filesystem;
using qxtest::Bytes;

Bytes Input(uint8_t flags, const std::vector<Bytes>& strips) {
  Bytes in{flags, static_cast<uint8_t>(strips.size())};
  for (const Bytes& s : strips) {
    in.push_back(static_cast<uint8_t>(s.size() >> 8));
    in.push_back(static_cast<uint8_t>(s.size()));
  }
  for (const Bytes& s : strips) in.insert(in.end(), s.begin(), s.end());
  return in;
}

TEST(FuzzSeedCorpus, WritesPageAssemblySeeds) {
  const fs::path dir = fs::path(QXDRV_BINARY_DIR) / "fuzz-corpus" / "imagelib_crop_fuzz";
  fs::create_directories(dir);
  const qxtest::Image gray = qxtest::MakePage(48, 96, 1, 3), colour = qxtest::MakePage(48, 96, 3, 4);
  struct Seed {
    const char* name;
    uint8_t flags;
    std::vector<Bytes> strips;
  };
  const Seed seeds[] = {
      {"gray-three", 3, qxtest::CutStrips(gray, {32, 32, 32}, 0x1C, qxtest::Writer::Kit)},
      {"gray-taller", 3, qxtest::CutStrips(gray, {16, 16, 64}, 0x1C, qxtest::Writer::Kit)},
      {"colour-420-short", 7, qxtest::CutStrips(colour, {32, 32, 24}, 0x3C, qxtest::Writer::Kit)},
      {"colour-own-convert", 6, qxtest::CutStrips(colour, {48, 48}, 0x1A, qxtest::Writer::Own)},
      {"gray-raw-out", 1, qxtest::CutStrips(gray, {32, 64}, 0x1C, qxtest::Writer::Kit)},
  };
  int written = 0;
  for (const Seed& s : seeds) {
    const Bytes in = Input(s.flags, s.strips);
    std::ofstream(dir / (std::string(s.name) + ".bin"), std::ios::binary)
        .write(reinterpret_cast<const char*>(in.data()), static_cast<std::streamsize>(in.size()));
    ++written;
  }
  EXPECT_GE(std::distance(fs::directory_iterator(dir), fs::directory_iterator{}), written);
}

}  // namespace
