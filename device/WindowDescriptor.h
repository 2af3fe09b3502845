// The window descriptor: the 96-byte big-endian block that tells the scanner what to scan.
#pragma once
#include <cstdint>

#include "qxdrv.h"

namespace qx {

struct DeviceContext;

inline constexpr uint32_t kWindowDescriptorLength = 96;

// Byte positions the job code and the command layer read or patch.
inline constexpr uint32_t kWindowModeWord = 39;   // u32 mode word
inline constexpr uint32_t kWindowFlags62 = 62;    // 0x08: a multifeed is reported at once

// Zeroes `block` (96 bytes) and fills it from `parameter`; `controlId` leads the block.
void FillWindowDescriptor(uint8_t* block, const ScanParameter& parameter, uint16_t controlId);

// The descriptor of the context's working parameters, with the ControlID its I/O object sends
// (the driver's ControlID when the context has none). False without a scanner object.
bool BuildWindowDescriptor(DeviceContext* context, uint8_t* block);

}  // namespace qx
