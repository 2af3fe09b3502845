// Where the virtual scanner's page content comes from: a deterministic byte for every
// (sheet, side, line, byte), so that a test can check each byte the application receives.
#pragma once
#include <cstdint>

namespace qx {

// The format of the lines the firmware scans, as the window set them (see ImageDelivery.h).
struct SimPageFormat {
  uint32_t pixels = 0;        // per line
  uint32_t lines = 0;         // of the side being scanned
  uint32_t bytesPerLine = 0;
  uint32_t bitsPerPixel = 0;  // 1, 4, 8, 16 (gray); 24, 32, 48 (colour)
  uint32_t modeWord = 0;      // window bytes 39-42: one bit for the colour mode and depth
  uint16_t xRes = 0, yRes = 0;
  uint8_t imageType = 0;      // window byte 45: 0 raw lines, 3 and 4 JPEG
  uint8_t subKind = 0;        // window byte 46: 1 to 3 colour JPEG samplings, 4 gray JPEG
};

class PageSource {
 public:
  virtual ~PageSource() = default;
  // Fills `count` bytes of line `line` of one side (0 front, 1 rear) of sheet `sheet` (from 0),
  // starting at byte `offset` of the line.
  virtual void Fill(uint32_t sheet, uint32_t side, uint32_t line, uint32_t offset, uint8_t* out,
                    uint32_t count) const = 0;
  // The same for a source that draws in the scan's pixel format; a byte pattern ignores it.
  virtual void FillLine(const SimPageFormat& format, uint32_t sheet, uint32_t side, uint32_t line,
                        uint32_t offset, uint8_t* out, uint32_t count) const {
    (void)format;
    Fill(sheet, side, line, offset, out, count);
  }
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
