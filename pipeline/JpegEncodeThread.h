// The thread that turns raw pages into one JPEG stream per page and side through the image
// library's page assembly: for a job that re-encodes the scanner's JPEG, or encodes again what
// the stages made of it.
#pragma once
#include <cstdint>

namespace qx {

// The thread procedure; the argument is the job's DeviceContext.
uint32_t JpegEncodeThread(void* context);

// The quality byte the encoder asks of the library for an image type: 16 x s + 10, s the
// library's selector of the type's sampling (58 for 0x3000004, 10 for 0x4000004, 26 for
// 0x5000004, 10 for 0x6000002); 0 for any other mode.
uint8_t JpegEncodeQuality(uint32_t scanMode);

}  // namespace qx
