// The colour matrix and the gamma tables the scanner applies to its own data, sent before a job
// reads pages.
#pragma once
#include <cstdint>

#include "qxdrv.h"

namespace qx {

struct DeviceContext;
class CScanner;

inline constexpr uint32_t kColorMatrixBlockLength = 18;  // nine 16-bit words, row by row
inline constexpr uint32_t kGammaBlockHead = 8;           // bytes before the table in a gamma block
inline constexpr uint32_t kGammaStoreTables = 8;         // two heads of four tables

// The 16-bit coefficient word: bit 12 the sign, bits 10-11 the integer part modulo 4, bits 0-9
// the thousandths (truncated). Returned as a value; the matrix block stores it high byte first.
// A value that is not a finite number encodes as 0.
uint16_t EncodeMatrixCoefficient(double x);

// The nine coefficients the working parameters ask for, row by row, from the luma weights.
void BuildColorMatrix(const ScanParameter& working, const double weights[3], double matrix[9]);

// One gamma table to send: its index in the store and the channel it goes to.
struct GammaSend {
  uint32_t table;
  uint8_t channel;
};

// The tables the working parameters and the capabilities ask for, in sending order. Returns the
// count (1 or 3), or 0 when the colour filter names no table of the store.
uint32_t ChooseGammaTables(const ScanParameter& working, const CScanner& scanner, GammaSend out[3]);

// True for the plain colour modes of the gamma choice: 4, the YCC image types and the colour
// JPEG modes 0x3000004, 0x4000004 and 0x5000004.
bool IsPlainColourMode(uint32_t scanMode);

// Sends the 18-byte matrix block with data type 0x83. False with the I/O object's status.
bool SendColorMatrix(DeviceContext* context);

// Sends one block per chosen table with data type 0x81, stopping at the first failed send.
// False with the I/O object's status; -2005 there when the colour filter names no table or the
// context has no gamma store; false without a status when the block cannot be allocated.
bool SendGamma(DeviceContext* context);

}  // namespace qx
