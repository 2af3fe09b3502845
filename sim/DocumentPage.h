// A page that looks like a document, for the demo: a border, a coloured heading with the sheet
// number and side in large segment digits, a gray and a colour gradient, and lines of text-like
// bars (a page of them on one side of a sheet, one paragraph on the other). It is drawn in the
// scan's own format (colour, gray at 4, 8 or 16 bits, or one bit a pixel) at any resolution, and
// like the test pattern it depends only on its coordinates.
#pragma once
#include <cstdint>

#include "sim/PageSource.h"

namespace qx {

class DocumentPageSource : public PageSource {
 public:
  // The page's colour at pixel (x, y) of a page of `pixels` x `lines` at the given resolution.
  struct Rgb {
    uint8_t r, g, b;
  };
  static Rgb Colour(uint32_t sheet, uint32_t side, uint32_t x, uint32_t y, const SimPageFormat& format);

  // Without a format the page is drawn as 8-bit gray at 200 dpi, 1700 pixels wide.
  void Fill(uint32_t sheet, uint32_t side, uint32_t line, uint32_t offset, uint8_t* out,
            uint32_t count) const override;
  // Bytes of the line in the format's layout: bit 7 of a one-bit byte is its first pixel and
  // 1 is black; a 4-bit byte holds two pixels, the first in the high nibble; 16-bit samples are
  // in the host's byte order (little-endian), as the application receives them; colour is R, G,
  // B (a fourth byte 0 at 32 bits).
  void FillLine(const SimPageFormat& format, uint32_t sheet, uint32_t side, uint32_t line,
                uint32_t offset, uint8_t* out, uint32_t count) const override;
};

}  // namespace qx
