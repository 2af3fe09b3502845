// The thread that decodes the scanner's JPEG pages into raw lines, strip by strip, for the
// stages, the re-encoder or an application that asked for raw lines.
#pragma once
#include <cstdint>

namespace qx {

// The thread procedure; the argument is the job's DeviceContext.
uint32_t JpegDecodeThread(void* context);

// Fills `count` bytes with the background colour of `side` (0 to 2), taken from the inquiry
// block's colour triplets at bytes 103 to 111. Mode 2 (gray): every byte is the triplet's mean;
// mode 4 (colour): every whole pixel is the triplet; any other mode writes nothing. `inquiry`
// must hold at least 112 bytes.
void FillPaddingLines(uint8_t* buffer, uint32_t count, uint32_t side, const uint8_t* inquiry,
                      uint32_t scanMode);

}  // namespace qx
