#include "sim/DocumentPage.h"

#include <algorithm>
#include <vector>

namespace qx {

namespace {

// Positions are in thousandths of an inch, so the layout is the same at every resolution.
constexpr uint32_t kMargin = 250, kFrame = 50;
constexpr uint32_t kHeadTop = 500, kHeadBottom = 1100;
constexpr uint32_t kRampTop = 1350, kRampMiddle = 1600, kRampBottom = 1850;
constexpr uint32_t kTextTop = 2200, kLinePitch = 250, kBarHeight = 110;
constexpr uint32_t kShortSideRows = 8;  // lines of text on a sheet's short side

uint32_t Hash(uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
  uint32_t h = a * 0x9E3779B1u ^ (b + 0x7F4A7C15u) * 0x85EBCA77u ^ (c + 0x165667B1u) * 0xC2B2AE3Du ^ d * 0x27D4EB2Fu;
  h ^= h >> 15;
  h *= 0x2C1B3C6Du;
  h ^= h >> 13;
  return h;
}

DocumentPageSource::Rgb Hue(uint32_t degrees) {
  // A bright, fully saturated colour on the hue circle.
  uint32_t h = degrees % 360, f = (h % 60) * 255 / 60;
  uint8_t up = static_cast<uint8_t>(f), down = static_cast<uint8_t>(255 - f);
  switch (h / 60) {
    case 0: return {255, up, 0};
    case 1: return {down, 255, 0};
    case 2: return {0, 255, up};
    case 3: return {0, down, 255};
    case 4: return {up, 0, 255};
    default: return {255, 0, down};
  }
}

// Seven-segment digits: bits a (top) to g (middle) of each glyph, then the side letters.
constexpr uint8_t kDigit[10] = {0x3F, 0x06, 0x5B, 0x4F, 0x66, 0x6D, 0x7D, 0x07, 0x7F, 0x6F};
constexpr uint8_t kLetterF = 0x71, kLetterB = 0x7C;

// Is the point (u, v), in a glyph cell of 300 x 500 thousandths, on one of the glyph's segments?
bool OnSegment(uint8_t glyph, uint32_t u, uint32_t v) {
  constexpr uint32_t w = 300, h = 500, t = 60;
  if (u >= w || v >= h) return false;
  bool top = v < t, middle = v >= h / 2 - t / 2 && v < h / 2 + t / 2, bottom = v >= h - t;
  bool left = u < t, right = u >= w - t, upper = v < h / 2, lower = v >= h / 2;
  return ((glyph & 0x01) && top) || ((glyph & 0x02) && right && upper) || ((glyph & 0x04) && right && lower) ||
         ((glyph & 0x08) && bottom) || ((glyph & 0x10) && left && lower) || ((glyph & 0x20) && left && upper) ||
         ((glyph & 0x40) && middle);
}

uint8_t Gray(DocumentPageSource::Rgb c) { return static_cast<uint8_t>((c.r * 299u + c.g * 587u + c.b * 114u) / 1000u); }

enum class Layout { Bilevel, Gray4, Gray8, Gray16, Rgb24, Rgb32, Rgb48 };

Layout LayoutOf(const SimPageFormat& f) {
  switch (f.modeWord) {
    case 0x1: case 0x2: case 0x4: return Layout::Bilevel;
    case 0x8: return Layout::Gray4;
    case 0x10: case 0x40: case 0x400: case 0x800: return Layout::Gray8;
    case 0x20: return Layout::Gray16;
    case 0x80: return Layout::Rgb24;
    case 0x100: return Layout::Rgb32;
    case 0x200: return Layout::Rgb48;
    default: break;
  }
  switch (f.bitsPerPixel) {
    case 1: return Layout::Bilevel;
    case 4: return Layout::Gray4;
    case 16: return Layout::Gray16;
    case 24: return Layout::Rgb24;
    case 32: return Layout::Rgb32;
    case 48: return Layout::Rgb48;
    default: return Layout::Gray8;
  }
}

}  // namespace

DocumentPageSource::Rgb DocumentPageSource::Colour(uint32_t sheet, uint32_t side, uint32_t x, uint32_t y,
                                                   const SimPageFormat& f) {
  const uint64_t xr = f.xRes ? f.xRes : 200, yr = f.yRes ? f.yRes : 200;
  const uint32_t px = static_cast<uint32_t>(x * 1000ull / xr), py = static_cast<uint32_t>(y * 1000ull / yr);
  const uint32_t width = static_cast<uint32_t>(f.pixels * 1000ull / xr);
  const uint32_t length = static_cast<uint32_t>((f.lines ? f.lines : 11 * yr) * 1000ull / yr);
  const Rgb paper = side == 0 ? Rgb{250, 250, 246} : Rgb{244, 246, 250};
  const Rgb ink{24, 24, 28};

  // The frame: a band kFrame wide, kMargin in from each edge.
  auto inBand = [](uint32_t p, uint32_t lo, uint32_t hi) { return p >= lo && p < hi; };
  bool insideX = px >= kMargin && px + kMargin < width, insideY = py >= kMargin && py + kMargin < length;
  if (insideX && insideY &&
      (inBand(px, kMargin, kMargin + kFrame) || inBand(px + kMargin + kFrame, width, width + kFrame) ||
       inBand(py, kMargin, kMargin + kFrame) || inBand(py + kMargin + kFrame, length, length + kFrame))) {
    return ink;
  }
  const uint32_t left = kMargin * 2, right = width > kMargin * 2 ? width - kMargin * 2 : 0;
  if (px < left || px >= right) return paper;

  if (py >= kHeadTop && py < kHeadBottom) {
    // The heading: the sheet's colour, with the sheet number and F or b at its right end.
    uint32_t number = sheet + 1;
    uint8_t glyphs[12];
    int n = 0;
    glyphs[n++] = side == 0 ? kLetterF : kLetterB;
    do {
      glyphs[n++] = kDigit[number % 10];
      number /= 10;
    } while (number != 0 && n < 11);
    uint32_t v = py - kHeadTop - 50;
    for (int i = 0; i < n; ++i) {
      uint32_t cellRight = right - 100 - static_cast<uint32_t>(i) * 400;
      if (cellRight < 300 + left) break;
      uint32_t cellLeft = cellRight - 300;
      if (px >= cellLeft && px < cellRight && OnSegment(glyphs[i], px - cellLeft, v)) return {255, 255, 255};
    }
    Rgb c = Hue(sheet * 67 + side * 30);
    return {static_cast<uint8_t>(c.r / 2 + 40), static_cast<uint8_t>(c.g / 2 + 40), static_cast<uint8_t>(c.b / 2 + 40)};
  }

  const uint32_t span = right - left;
  if (py >= kRampTop && py < kRampMiddle) {
    uint8_t g = static_cast<uint8_t>((px - left) * 255ull / (span ? span : 1));
    return {g, g, g};
  }
  if (py >= kRampMiddle && py < kRampBottom) return Hue(static_cast<uint32_t>((px - left) * 360ull / (span ? span : 1)));

  if (py >= kTextTop && py + kMargin * 3 < length) {
    uint32_t row = (py - kTextTop) / kLinePitch;
    // One side of a sheet holds a single paragraph, the other a page of them, the full side front
    // on one sheet and rear on the next: the two sides compress to sizes far apart, both ways round.
    if ((sheet + side) % 2 == 1 && row >= kShortSideRows) return paper;
    if ((py - kTextTop) % kLinePitch >= kBarHeight || row % 8 == 7) return paper;
    // Words of varied length; the last line of a paragraph ends early.
    uint32_t end = row % 8 == 6 ? left + span * (30 + Hash(sheet, side, row, 99) % 50) / 100 : right;
    uint32_t at = left;
    for (uint32_t word = 0; at < end; ++word) {
      uint32_t h = Hash(sheet, side, row, word);
      uint32_t stop = std::min(end, at + 150 + h % 450);
      if (px >= at && px < stop) return (h >> 16) % 11 == 0 ? Rgb{30, 60, 170} : ink;
      at = stop + 80;
    }
  }
  return paper;
}

void DocumentPageSource::Fill(uint32_t sheet, uint32_t side, uint32_t line, uint32_t offset, uint8_t* out,
                              uint32_t count) const {
  SimPageFormat f;
  f.pixels = 1700;
  f.bytesPerLine = 1700;
  f.bitsPerPixel = 8;
  f.modeWord = 0x10;
  f.xRes = f.yRes = 200;
  FillLine(f, sheet, side, line, offset, out, count);
}

void DocumentPageSource::FillLine(const SimPageFormat& f, uint32_t sheet, uint32_t side, uint32_t line,
                                  uint32_t offset, uint8_t* out, uint32_t count) const {
  // Draw the whole line, then hand out the part asked for; bytes past the line's pixels are 0.
  thread_local std::vector<uint8_t> row;
  row.assign(f.bytesPerLine, 0);
  const Layout layout = LayoutOf(f);
  for (uint32_t x = 0; x < f.pixels; ++x) {
    Rgb c = Colour(sheet, side, x, line, f);
    uint8_t g = Gray(c);
    auto put = [&](uint64_t at, uint8_t v) {
      if (at < row.size()) row[static_cast<size_t>(at)] = v;
    };
    switch (layout) {
      case Layout::Bilevel:
        if (g < 128 && x / 8 < row.size()) row[x / 8] |= static_cast<uint8_t>(0x80u >> (x % 8));
        break;
      case Layout::Gray4:
        if (x / 2 < row.size()) row[x / 2] |= static_cast<uint8_t>(x % 2 == 0 ? (g & 0xF0) : (g >> 4));
        break;
      case Layout::Gray8: put(x, g); break;
      case Layout::Gray16:
        put(2ull * x, g);
        put(2ull * x + 1, g);
        break;
      case Layout::Rgb24:
        put(3ull * x, c.r);
        put(3ull * x + 1, c.g);
        put(3ull * x + 2, c.b);
        break;
      case Layout::Rgb32:
        put(4ull * x, c.r);
        put(4ull * x + 1, c.g);
        put(4ull * x + 2, c.b);
        break;
      case Layout::Rgb48:
        for (uint32_t k = 0; k < 3; ++k) {
          uint8_t v = k == 0 ? c.r : k == 1 ? c.g : c.b;
          put(6ull * x + 2 * k, v);
          put(6ull * x + 2 * k + 1, v);
        }
        break;
    }
  }
  for (uint32_t i = 0; i < count; ++i) {
    uint64_t at = static_cast<uint64_t>(offset) + i;
    out[i] = at < row.size() ? row[static_cast<size_t>(at)] : 0;
  }
}

}  // namespace qx
