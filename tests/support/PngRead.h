// Reads a PNG file back through libpng as it is stored: packed one-bit rows, 16-bit samples
// big-endian, no transforms. The bits past a packed row's last pixel, which libpng does not
// keep, are cleared.
#pragma once
#include <png.h>

#include <csetjmp>
#include <cstdint>
#include <cstring>
#include <vector>

namespace qxtest {

struct PngPicture {
  bool ok = false;
  uint32_t width = 0, height = 0;
  int depth = 0, colour = 0;
  std::vector<uint8_t> rows;  // one after the other
};

namespace png_read_detail {
struct Reader {
  const std::vector<uint8_t>* file;
  size_t at;
};
inline void ReadBytes(png_structp png, png_bytep out, png_size_t size) {
  auto* r = static_cast<Reader*>(png_get_io_ptr(png));
  if (r->at + size > r->file->size()) png_error(png, "short file");
  std::memcpy(out, r->file->data() + r->at, size);
  r->at += size;
}
}  // namespace png_read_detail

inline PngPicture ReadPng(const std::vector<uint8_t>& file) {
  PngPicture out;
  png_read_detail::Reader reader{&file, 0};
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png)) != 0) {
    png_destroy_read_struct(&png, &info, nullptr);
    return PngPicture{};
  }
  png_set_read_fn(png, &reader, png_read_detail::ReadBytes);
  png_read_png(png, info, PNG_TRANSFORM_IDENTITY, nullptr);
  out.width = png_get_image_width(png, info);
  out.height = png_get_image_height(png, info);
  out.depth = png_get_bit_depth(png, info);
  out.colour = png_get_color_type(png, info);
  const size_t rowBytes = png_get_rowbytes(png, info);
  png_bytepp rows = png_get_rows(png, info);
  const uint64_t rowBits = static_cast<uint64_t>(out.width) * out.depth * png_get_channels(png, info);
  for (uint32_t y = 0; y < out.height; ++y) {
    out.rows.insert(out.rows.end(), rows[y], rows[y] + rowBytes);
    if (rowBits % 8 != 0) out.rows.back() &= static_cast<uint8_t>(0xFF00u >> (rowBits % 8));
  }
  png_destroy_read_struct(&png, &info, nullptr);
  out.ok = true;
  return out;
}

}  // namespace qxtest
