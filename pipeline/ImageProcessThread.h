// The thread that runs a job's software image-processing stages: every data packet goes through
// the side's stage chain, page information is rewritten to the processed image, every other
// packet is passed on.
#pragma once
#include <cstdint>

namespace qx {

// The thread procedure; the argument is the job's DeviceContext.
uint32_t ImageProcessThread(void* context);

// The format bits page information carries for the application's image: `mode` is the low 24
// bits of its ScanMode. `kept` is the packet's own value, kept for depths the table has no row
// for.
uint32_t ProcessedFormatBits(uint32_t mode, uint8_t bitsPerPixel, uint32_t kept);

}  // namespace qx
