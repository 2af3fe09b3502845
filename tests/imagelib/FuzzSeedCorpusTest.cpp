// Writes the seed corpus of the header-reader fuzz target: one small stream of each kind the
// reader meets, accepted and refused.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "JpegStreams.h"

namespace {

namespace fs = std::filesystem;
using qxtest::Bytes;
using qxtest::JpegParams;

// Eight parameter sets go through MakeJpeg in one loop; the DNL stream is built separately because
// it needs patching afterwards. Each variant starts from a fresh small(), so settings do not carry
// over.
TEST(FuzzSeedCorpus, WritesHeaderReaderSeeds) {
  const fs::path dir = fs::path(QXDRV_BINARY_DIR) / "fuzz-corpus" / "imagelib_header_fuzz";
  fs::create_directories(dir);
  auto small = [] {
    JpegParams s;
    s.width = 24;
    s.height = 16;
    s.quality = 50;
    return s;
  };
  std::vector<std::pair<std::string, JpegParams>> specs;
  JpegParams s = small();
  s.space = JCS_GRAYSCALE;
  specs.emplace_back("gray", s);
  s = small();
  s.lumaH = s.lumaV = 1;
  specs.emplace_back("444", s);
  specs.emplace_back("420", small());
  s = small();
  s.restartInterval = 1;
  specs.emplace_back("restart", s);
  s = small();
  s.progressive = true;
  specs.emplace_back("progressive", s);
  s = small();
  s.space = JCS_CMYK;
  specs.emplace_back("cmyk", s);
  s = small();
  s.jfif = false;
  // A big-endian TIFF block with one entry, tag 282 (1 * 256 + 26). Its value offset 26 is 8
  // header + 2 count + 12 entry + 4 next-directory bytes, and the rational there is 300/1.
  s.markers = {{0xE1, {'E', 'x', 'i', 'f', 0, 0, 'M', 'M', 0, 42, 0, 0, 0, 8, 0, 1, 1, 26, 0, 5, 0, 0, 0, 1,
                       0, 0, 0, 26, 0, 0, 0, 0, 0, 0, 1, 44, 0, 0, 0, 1}}};
  specs.emplace_back("exif", s);
  s = small();
  // The APP2 and comment payloads look like EOI and SOS, so a reader must skip them by length.
  s.markers = {{0xE1, qxtest::Text("http://ns.adobe.com/xap/1.0/")}, {0xE2, {0xFF, 0xD9}}, {0xFE, {0xFF, 0xDA}}};
  specs.emplace_back("xmp-app2-com", s);
  for (const auto& [name, params] : specs) {
    const Bytes stream = qxtest::MakeJpeg(params);
    ASSERT_GT(stream.size(), 100u);
    std::ofstream(dir / (name + ".jpg"), std::ios::binary)
        .write(reinterpret_cast<const char*>(stream.data()), static_cast<std::streamsize>(stream.size()));
  }
  // A frame whose height comes from a DNL segment after the data.
  Bytes dnl = qxtest::MakeJpeg(small());
  const long sof = qxtest::FindMarker(dnl, 0xC0);
  // Bytes 5 and 6 after the marker's FF hold the frame height. The DNL goes before the two-byte
  // EOI and restores 16.
  dnl[sof + 5] = dnl[sof + 6] = 0;
  dnl = qxtest::Insert(dnl, dnl.size() - 2, qxtest::Segment(0xDC, {0, 16}));
  std::ofstream(dir / "dnl.jpg", std::ios::binary)
      .write(reinterpret_cast<const char*>(dnl.data()), static_cast<std::streamsize>(dnl.size()));
  // At least nine, since files from earlier runs may remain.
  EXPECT_GE(std::distance(fs::directory_iterator(dir), fs::directory_iterator{}), 9);
}

}  // namespace
