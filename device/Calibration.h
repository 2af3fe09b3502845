// Shading calibration: the scanner scans its calibration target, the driver averages every sensor
// column over the raw lines, turns each average into a gain that lifts it to the target level and
// sends the gain table back.
//
// DoCalibration is the device step; the pieces below it are pure so that the arithmetic can be
// checked on its own.
#pragma once
#include <cstdint>

#include "qxdrv.h"

namespace qx {

struct DeviceContext;

inline constexpr uint32_t kCalibrationInfoLength = 36;
inline constexpr uint32_t kCalibrationDataLead = 5;     // bytes before the samples in a raw read
inline constexpr uint32_t kShadingBlockHead = 7;         // bytes before the gains in a shading block
inline constexpr uint16_t kUnityGain = 0x4000;           // 1.0 with 14 fractional bits
inline constexpr uint8_t kCalibrationNotNeeded = 3;      // state byte
inline constexpr uint8_t kCalibrationFlagPlanes = 0x01;  // gains go out as three colour planes
inline constexpr uint8_t kCalibrationFlagColour = 0x08;  // the data are colour (capability 25)
inline constexpr uint32_t kCalibrationDumpHeader = 44;

// The fields of the 36-byte calibration information the driver reads.
struct CalibrationInfo {
  uint32_t width;           // samples per line and colour
  uint32_t bytesPerSample;  // 1, or 2 for little-endian 16-bit samples
  uint32_t lines;           // all colours together
  uint8_t state;
  uint8_t flags;
  uint8_t target[3];        // red, green, blue levels (the low byte of each 16-bit field)
};

CalibrationInfo ParseCalibrationInfo(const uint8_t* block);

// Colour means three interleaved colours per line.
bool CalibrationIsColour(const ScanParameter& working, bool capability25, bool capability26,
                         uint8_t flags);

// How the raw data lie: `linesPerColour` lines of `samplesPerLine` samples after the lead bytes.
struct CalibrationLayout {
  bool colour;
  uint32_t samplesPerLine;
  uint32_t linesPerColour;
  uint32_t dataLength;  // bytes of samples, without the lead bytes
};

// False when the device's information cannot describe usable data: a width or line count of 0,
// bytes per sample other than 1 or 2, or a colour line count that is not a multiple of 3.
bool PlanCalibration(const CalibrationInfo& info, bool colour, CalibrationLayout* layout);

// Mean of `count` samples (taken modulo 256) with about a third of them trimmed, half from the
// low end and half from the high end; the samples are reordered in place. 0 for no samples.
uint16_t TrimmedMean(uint16_t* samples, uint32_t count);

// The gain that lifts `mean` to `target` x 256, between unity and 0xFFFF; a mean of 0 counts as 1.
uint16_t CalibrationGain(uint8_t target, uint16_t mean);

// The mean of every sample position over the lines of `data` (the samples after the lead bytes).
// `column` holds at least linesPerColour samples, `means` samplesPerLine entries.
void CalibrationColumnMeans(const uint8_t* data, const CalibrationLayout& layout,
                            uint32_t bytesPerSample, uint16_t* column, uint16_t* means);

// Gains for every sample position. In colour the table is three planes of `width` gains (red,
// green, blue); a red target of 0 leaves unity gains. Otherwise one target, chosen by the colour
// filter (1 red, 2 green, 3 blue, any other green), for all positions.
void CalibrationGains(const uint16_t* means, const CalibrationLayout& layout,
                      const CalibrationInfo& info, uint8_t colorFilter, uint16_t* gains);

// Fills the 44-byte little-endian header of the calibration dump files.
void FillCalibrationDumpHeader(uint8_t* header, uint16_t channels, uint16_t bitsPerSample,
                               uint16_t linesPerChannel, uint32_t width, uint32_t bytesFollowing,
                               uint32_t flags, uint32_t bytesPerChannelLine);

// Reads the calibration information and data, computes the gains and sends the shading blocks.
// False on failure: a command's code (or -2999 for unusable information) in the I/O object's last
// status, or -2006 in the context's last error when memory runs out.
bool DoCalibration(DeviceContext* context);

}  // namespace qx
