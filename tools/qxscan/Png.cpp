/*
 * Encodes one raw page as a complete PNG in memory. EncodePng picks the depth and colour type
 * through LayoutOf, checks that the buffer covers the lines, then has libpng write header, rows
 * and trailer, with PngLine converting each row and Append collecting the output. Errors inside
 * libpng leave through Failed, which jumps back to the setjmp in EncodePng, where the libpng
 * structs are freed and the output is emptied.
 */
#include "tools/qxscan/Png.h"

#include <png.h>

#include <csetjmp>
#include <utility>

namespace qxscan {

namespace {

void Append(png_structp png, png_bytep data, png_size_t size) {
  auto* out = static_cast<std::vector<uint8_t>*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + size);
}

void Flush(png_structp) {}

// libpng reports through longjmp; the message is kept for the caller.
void Failed(png_structp png, png_const_charp message) {
  auto* error = static_cast<std::string*>(png_get_error_ptr(png));
  if (error != nullptr) *error = std::string("PNG: ") + message;
  // libpng forbids its error handler to return. The temporary string above is already destroyed
  // here, so the jump skips no destructor.
  png_longjmp(png, 1);
}

void Warned(png_structp, png_const_charp) {}

struct Layout {
  int depth, colour;
  uint64_t lineBytes;
};

bool LayoutOf(const PnmImage& im, Layout* l, std::string* error) {
  switch (im.bitsPerPixel) {
    // One-bit lines round up to whole bytes: 10 pixels take (10 + 7) / 8 = 2. The 64-bit sums
    // cannot wrap for large widths.
    case 1: *l = {1, PNG_COLOR_TYPE_GRAY, (static_cast<uint64_t>(im.width) + 7) / 8}; return true;
    case 8: *l = {8, PNG_COLOR_TYPE_GRAY, im.width}; return true;
    case 16: *l = {16, PNG_COLOR_TYPE_GRAY, 2ull * im.width}; return true;
    case 24: *l = {8, PNG_COLOR_TYPE_RGB, 3ull * im.width}; return true;
    case 48: *l = {16, PNG_COLOR_TYPE_RGB, 6ull * im.width}; return true;
    default:
      *error = "PNG holds 1, 8, 16, 24 or 48 bits a pixel here, not " + std::to_string(im.bitsPerPixel);
      return false;
  }
}

// One line as PNG wants it: one-bit pixels inverted, 16-bit samples big-endian.
void PngLine(const uint8_t* in, const PnmImage& im, const Layout& l, std::vector<uint8_t>* line) {
  line->assign(in, in + l.lineBytes);
  if (im.bitsPerPixel == 1) {
    // This also sets padding bits that were 0, hence the mask: at width 10, 0xFF00 >> 2 is 0x3FC0,
    // whose low byte 0xC0 keeps the last two pixels.
    for (uint8_t& b : *line) b = static_cast<uint8_t>(~b);
    // The bits past the last pixel are the source's padding: left clear.
    if (im.width % 8 != 0) line->back() &= static_cast<uint8_t>(0xFF00u >> (im.width % 8));
  } else if (l.depth == 16) {
    for (size_t i = 0; i + 1 < line->size(); i += 2) std::swap((*line)[i], (*line)[i + 1]);
  }
}

}  // namespace

bool EncodePng(const PnmImage& im, std::vector<uint8_t>* out, std::string* error) {
  Layout l{};
  if (!LayoutOf(im, &l, error)) return false;
  if (im.width == 0 || im.height == 0) {
    *error = "an empty page";
    return false;
  }
  if (im.bytesPerLine < l.lineBytes || im.data == nullptr ||
      static_cast<uint64_t>(im.bytesPerLine) * (im.height - 1) + l.lineBytes > im.size) {
    *error = "the page holds fewer bytes than its lines need";
    return false;
  }
  out->clear();
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, error, Failed, Warned);
  if (png == nullptr) {
    *error = "PNG: out of memory";
    return false;
  }
  png_infop info = png_create_info_struct(png);
  // Set before the jump point: the locals a longjmp returns to must not change after it.
  std::vector<uint8_t> line;
  line.reserve(static_cast<size_t>(l.lineBytes));
  // setjmp gives 0 on the first pass and nonzero when Failed jumps back, so the libpng calls below
  // need no checks of their own.
  if (info == nullptr || setjmp(png_jmpbuf(png)) != 0) {
    png_destroy_write_struct(&png, &info);
    if (error->empty()) *error = "PNG: out of memory";
    out->clear();
    return false;
  }
  png_set_write_fn(png, out, Append, Flush);
  png_set_IHDR(png, info, im.width, im.height, l.depth, l.colour, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (uint32_t y = 0; y < im.height; ++y) {
    // Steps by the source's line length, which may exceed the bytes PngLine copies.
    PngLine(im.data + static_cast<size_t>(im.bytesPerLine) * y, im, l, &line);
    png_write_row(png, line.data());
  }
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return true;
}

}  // namespace qxscan
