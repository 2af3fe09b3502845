// Where the virtual scanner's page content comes from: a deterministic byte for every
// (sheet, side, line, byte), so that a test can check each byte the application receives.
#pragma once
#include <cstdint>

namespace qx {

class PageSource {
 public:
  virtual ~PageSource() = default;
  // Fills `count` bytes of line `line` of one side (0 front, 1 rear) of sheet `sheet` (from 0),
  // starting at byte `offset` of the line.
  virtual void Fill(uint32_t sheet, uint32_t side, uint32_t line, uint32_t offset, uint8_t* out,
                    uint32_t count) const = 0;
};

// The test pattern: a byte that changes with each of the four coordinates, so that a line
// delivered to the wrong sheet, side or place differs from the expected one.
class PatternPageSource : public PageSource {
 public:
  static uint8_t Byte(uint32_t sheet, uint32_t side, uint32_t line, uint32_t offset);
  void Fill(uint32_t sheet, uint32_t side, uint32_t line, uint32_t offset, uint8_t* out,
            uint32_t count) const override;
};

}  // namespace qx
