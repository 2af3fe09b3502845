// Writes the seed corpus of the scan-cut fuzz target: libjpeg scans one MCU row taller than the
// frame named in the seed's first bytes, for each layout the target knows, and whole streams
// for its header path.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "sim/JpegPages.h"
#include "sim/PageSource.h"
#include "tests/pipeline/JpegTestSupport.h"

namespace {

namespace fs = std::filesystem;
using qxtest::Bytes;

void WriteSeed(const fs::path& file, const Bytes& bytes) {
  std::ofstream(file, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

TEST(FuzzSeedCorpus, WritesScanCutSeeds) {
  const fs::path dir = fs::path(QXDRV_BINARY_DIR) / "fuzz-corpus" / "scan_trim_fuzz";
  fs::create_directories(dir);
  struct Seed {
    const char* name;
    uint8_t pick;  // the target's layout: low two bits, then the restart interval less one
    int components, samplingCode, restartMcus, mcuHeight;
  };
  const Seed seeds[] = {{"gray", 0, 1, 0, 0, 8},
                        {"420", 1, 3, 3, 0, 16},
                        {"422-restart", 2 | 1 << 2, 3, 1, 2, 8},
                        {"gray-restart", 3 | 2 << 2, 1, 0, 3, 8}};
  int written = 0;
  for (const Seed& s : seeds) {
    qxtest::JpegOptions o;
    o.width = 37;
    o.height = 29;
    o.components = s.components;
    o.samplingCode = s.samplingCode;
    o.restartMcus = s.restartMcus;
    const Bytes stream = qxtest::EncodeJpeg(o);
    ASSERT_FALSE(stream.empty());
    const int frameHeight = (o.height + s.mcuHeight - 1) / s.mcuHeight * s.mcuHeight - s.mcuHeight;
    Bytes scan = {s.pick, static_cast<uint8_t>(o.width - 1), static_cast<uint8_t>(frameHeight - 1)};
    const Bytes data = qxtest::EntropyData(stream);
    scan.insert(scan.end(), data.begin(), data.end());
    WriteSeed(dir / (std::string(s.name) + ".bin"), scan);
    Bytes whole = {0x80};
    whole.insert(whole.end(), stream.begin(), stream.end());
    WriteSeed(dir / (std::string(s.name) + "-stream.bin"), whole);
    written += 2;
  }
  EXPECT_GE(std::distance(fs::directory_iterator(dir), fs::directory_iterator{}), written);
}

// The JFIF writer's target: a choice byte (page kind), a chunk-size byte, then a page as a device
// sends it: one stream, strips with their own headers, or entropy data alone.
TEST(FuzzSeedCorpus, WritesJfifWriterSeeds) {
  const fs::path dir = fs::path(QXDRV_BINARY_DIR) / "fuzz-corpus" / "jfif_writer_fuzz";
  fs::create_directories(dir);
  struct Seed {
    const char* name;
    uint8_t choice;  // bits per pixel index (0 gray, 1 colour), sampling code in bits 2-3
    uint8_t subKind;  // of the virtual scanner's format: 4 gray, 1 colour 2x2
    qx::SimJpegForm form;
  };
  const Seed seeds[] = {{"gray-whole", 0, 4, qx::SimJpegForm::WholeStream},
                        {"gray-strips", 0, 4, qx::SimJpegForm::Strips},
                        {"gray-entropy", 0, 4, qx::SimJpegForm::EntropyOnly},
                        {"colour-strips", 1 | 3 << 2, 1, qx::SimJpegForm::Strips},
                        {"colour-entropy", 1 | 3 << 2, 1, qx::SimJpegForm::EntropyOnly}};
  int written = 0;
  for (const Seed& s : seeds) {
    qx::SimPageFormat f;
    f.pixels = 40;
    f.lines = 40;
    f.bitsPerPixel = s.subKind == 4 ? 8 : 24;
    f.bytesPerLine = f.pixels * f.bitsPerPixel / 8;
    f.xRes = f.yRes = 200;
    f.imageType = 3;
    f.subKind = s.subKind;
    qx::SimJpegPage page;
    ASSERT_TRUE(qx::EncodeSimJpegSide(qx::PatternPageSource(), f, 0, 0, s.form, 16, qx::DefaultSimJpegTables(), &page));
    Bytes seed = {s.choice, 45};
    seed.insert(seed.end(), page.bytes.begin(), page.bytes.end());
    WriteSeed(dir / (std::string(s.name) + ".bin"), seed);
    ++written;
  }
  EXPECT_GE(std::distance(fs::directory_iterator(dir), fs::directory_iterator{}), written);
}

}  // namespace
