// Background lines and pad colour: the lines of the scanner's backing read before a feeder page,
// brought to the page's format by a stage chain of their own and cached in the context, and the
// pad colour per side derived from them or, failing that, from the gamma tables.
//
// None of these steps fails a job: a failed read leaves zeroed lines, a memory failure no lines.
// (ResetBackgroundCache, which empties the cache when a context is freed, is with the context.)
#pragma once
#include <cstdint>

#include "qxdrv.h"

namespace qx {

struct DeviceContext;
struct BackgroundCache;
class CScanner;

// The largest background read and the largest cached side: far above any real background
// (100 lines of a wide colour scan), low enough that a hostile size never reaches the allocator.
inline constexpr uint64_t kMaxBackgroundBytes = 64u << 20;

// Modes without background lines or cached pad colour: lineart, halftone and error diffusion.
constexpr bool IsBinaryScanMode(uint32_t scanMode) {
  return scanMode == 0 || scanMode == 1 || scanMode == 3 || scanMode == 5;
}

// The device's background width for the working parameters, in pixels, rounded down to the
// scanner's pixel alignment.
uint32_t BackgroundDeviceWidth(const CScanner& scanner);

// How the background comes off the device.
struct BackgroundReadPlan {
  uint32_t reads;        // 1 or 2
  uint64_t readBytes;    // bytes of each read
  bool rearFollows;      // a single read holds the rear side after the front side
  uint64_t unitBytes;    // > 0: a single read alternates the sides in units of this many bytes
};

// `sideBytes` is one side's read (v); `unitBytes` the interleave unit of transfer mode 1 (0 when
// the scanner reports none: the sides then follow one another).
BackgroundReadPlan PlanBackgroundRead(uint32_t workingScanMethod, uint32_t duplexTransferMode,
                                      uint64_t sideBytes, uint64_t unitBytes);

// Splits a read whose sides alternate in units of `unitBytes` into `sideBytes` of each side; the
// last unit of a side may be short.
void SplitInterleavedBackground(const uint8_t* in, uint64_t sideBytes, uint64_t unitBytes,
                                uint8_t* front, uint8_t* rear);

// The pad level of one plane of `pixels` samples: the mean of its middle half (from pixel n/4 to
// n - n/4 - 1). 0 for no pixels.
uint8_t MiddleMean(const uint8_t* plane, uint32_t pixels);

// The six pad bytes from the gamma store, for when no usable lines are cached.
void PadColoursFromGamma(const ScanParameter& application, const uint8_t* gammaStore,
                         uint32_t gammaHeadSize, bool invert, uint8_t pads[6]);

// Refreshes the background cache for the current parameters; always true.
bool ReadBackground(DeviceContext* context);
// Sets the six pad-colour bytes; always true.
bool CountPaddingValues(DeviceContext* context);
// The scanner's own background scan needs no driver work; true.
bool ScanBackground(DeviceContext* context);

}  // namespace qx
