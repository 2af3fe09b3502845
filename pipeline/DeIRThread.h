// The splitter of infrared jobs: each scanner line holds an infrared plane before the image
// planes; the thread writes the normal page and then the infrared page as two pages of one
// stream. In jobs that scan ultraviolet too, the ultraviolet sheets, which come in turn with the
// others, pass through unchanged.
#pragma once
#include <cstdint>

namespace qx {

// The thread procedure; the argument is the job's DeviceContext.
uint32_t DeIRThread(void* context);

// Splits `lines` scanner lines of (k + 1) planes of `width` bytes: the infrared plane to
// `infrared`, the image to `normal` (gray: the plane as it is; colour: the three planes
// interleaved into pixels).
void SplitInfraredLines(const uint8_t* in, uint32_t lines, uint32_t width, uint32_t k, uint8_t* normal,
                        uint8_t* infrared);

}  // namespace qx
