// The firmware's side of the driver's device steps: calibration information and raw data, the
// shading gains, the colour matrix, the gamma tables and the background lines.
#pragma once
#include <cstdint>

namespace qx {

class VirtualScanner;
struct ScannerProfile;

// The sample the calibration data hold at byte-sample index `k` of the data (after the five
// lead bytes): the profile's level for k modulo 3, as a 16-bit value (8-bit data send its high
// byte; 16-bit data send it low byte first with 0x40 in the low byte).
uint16_t SimCalibrationSample(const ScannerProfile& profile, uint64_t k);

// Installs the READ handlers of 0x60, 0x61, 0x62 and 0x9B and the SEND handlers of 0x81, 0x82
// and 0x83.
void InstallDeviceStepCommands(VirtualScanner& scanner);

}  // namespace qx
