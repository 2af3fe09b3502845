#include "sim/PageSource.h"

namespace qx {

uint8_t PatternPageSource::Byte(uint32_t sheet, uint32_t side, uint32_t line, uint32_t offset) {
  // Odd multipliers keep every coordinate visible in the low byte; the line is mixed in twice so
  // that a line shifted by 256 still differs.
  uint32_t v = offset * 7u + line * 13u + (line >> 8) * 29u + side * 101u + sheet * 59u;
  return static_cast<uint8_t>(v ^ (v >> 8));
}

void PatternPageSource::Fill(uint32_t sheet, uint32_t side, uint32_t line, uint32_t offset,
                             uint8_t* out, uint32_t count) const {
  for (uint32_t i = 0; i < count; ++i) out[i] = Byte(sheet, side, line, offset + i);
}

}  // namespace qx
