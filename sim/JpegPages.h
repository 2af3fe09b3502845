// JPEG pages as the virtual scanner sends them, in the three forms a device may use: one JFIF
// stream cut into transfer blocks, a run of strips that each carry their own headers, or the
// entropy-coded data alone (the host knows the tables and adds the headers).
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "sim/PageSource.h"

namespace qx {

enum class SimJpegForm : uint8_t { WholeStream, Strips, EntropyOnly };

// Quantisation tables in natural (row by row) order, as the JPEG table block carries them.
struct SimJpegTables {
  std::array<uint8_t, 64> luma{};
  std::array<uint8_t, 64> chroma{};
};

// The tables a freshly powered device holds: the example tables of ITU-T T.81 Annex K at half
// their size (libjpeg's quality 75).
SimJpegTables DefaultSimJpegTables();

// The JPEG table block of data type 0x8B: bytes 0-1 the ControlID, byte 2 = 1, byte 3 = 132,
// then the luminance and the chrominance table.
std::array<uint8_t, 132> SimJpegTableBlock(const SimJpegTables& tables);

struct SimJpegPage {
  std::vector<uint8_t> bytes;    // what the firmware sends for the side, in order
  uint16_t restartInterval = 0;  // in MCUs; the strips form restarts at each strip
  std::vector<size_t> stripStarts;  // offsets of the strips in `bytes` (the strips form)
};

// Encodes one side: `format.pixels` x `format.lines` from the page source, gray when the format
// is a gray JPEG (sub-kind 4 or 8 bits a pixel), else colour with the luma sampling of its
// sub-kind (1: 2x2, 2: 2x1, 3: 1x1). Baseline, the given tables, the Huffman tables of Annex K.
// `stripLines` is rounded up to whole rows of MCUs. False for a format it cannot encode (no
// pixels or lines, a side above 65535 or above 192 MiB of samples).
bool EncodeSimJpegSide(const PageSource& pages, const SimPageFormat& format, uint32_t sheet, uint32_t side,
                       SimJpegForm form, uint32_t stripLines, const SimJpegTables& tables, SimJpegPage* out);

}  // namespace qx
