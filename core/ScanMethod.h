// How a job takes its sheets (the scan method of a ScanParameter) and how a two-sided scanner
// sends the two sides of a sheet (its duplex transfer mode).
#pragma once
#include <cstdint>

namespace qx {

// ScanParameter::wScanMethod.
enum ScanMethod : uint16_t {
  kScanFlatbed = 0,
  kScanFeeder = 1,       // the front side of each sheet from the feeder
  kScanDuplex = 4,       // both sides of each sheet from the feeder
  kScanFeederRear = 5,   // the rear side of each sheet alone
  kScanRearRead = 12,    // a working method only: the device reads the rear side alone
};

// The methods that take sheets from the feeder.
inline bool IsFeederMethod(uint16_t method) {
  return method == kScanFeeder || method == kScanDuplex || method == kScanFeederRear;
}

// The duplex transfer mode a scanner reports at job start (DuplexTransferMode).
enum DuplexTransfer : uint32_t {
  kDuplexDualBuffer = 0,     // front and rear read in parallel into two buffers
  kDuplexDemux = 1,          // one stream; the sides alternate in interleave units
  kDuplexDemuxEopMark = 2,   // as 1, with the end of page marked inside the data
  kDuplexDemuxNoMark = 3,    // as 1, without the mark
  kDuplexPagesInTurn = 4,    // one stream; the two sides arrive as pages in turn
  kDuplexPagesInTurnHold = 5,  // as 4, the unit kept between the two sides of a sheet
  kDuplexEof = 6,            // one stream; an end of file ends the front side (EofDuplex)
  kDuplexHn508 = 7,          // one stream; blocks of the two sides alternate (Hn508Duplex)
};

inline constexpr uint32_t kDuplexModeCount = 8;  // modes from here on have no reader

}  // namespace qx
