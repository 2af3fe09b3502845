// Raw test images and an independent libjpeg decoder.
#include "KitImages.h"

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <jpeglib.h>

namespace qxtest {

Pixels MakeImage(int width, int height, int channels, int stride, uint32_t seed) {
  const size_t line = static_cast<size_t>(width) * channels;
  // A stride of zero or less means tight lines. A positive one must be at least width * channels,
  // or lines would overlap.
  const size_t step = stride > 0 ? static_cast<size_t>(stride) : line;
  // The fill stays visible only in the padding, where a codec that reads past the pixels would
  // pick it up.
  Pixels image(step * height, 0xEE);
  uint32_t state = seed * 2654435761u + 7;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      for (int c = 0; c < channels; ++c) {
        state = state * 1664525u + 1013904223u;
        // Triangle waves (no jumps), a block pattern and a little noise.
        const int t = (x * (2 + c) + y * (3 - c) + 40 * c) % 420;
        // The wave rises to 226 at t = 210 and falls again, so t = 300 gives 16 + 120 = 136.
        const int base = 16 + (t < 210 ? t : 420 - t);  // at most 226 + 20 + 7
        // Blocks of 8 by 8 pixels alternate between 0 and 20, like a chessboard.
        const int detail = ((x / 8 + y / 8) & 1) ? 20 : 0;
        // The top three bits add noise from 0 to 7. The largest sum is 226 + 20 + 7 = 253, so the
        // cast never wraps.
        image[y * step + x * channels + c] = static_cast<uint8_t>(base + detail + static_cast<int>(state >> 29));
      }
    }
  }
  return image;
}

Pixels MakeNoisePixels(int width, int height, int channels, uint32_t seed) {
  Pixels image(static_cast<size_t>(width) * height * channels);
  uint32_t state = seed * 2654435761u + 3;
  for (auto& b : image) {
    // The generator depends on the seed alone, so equal arguments give equal pixels and streams
    // can be compared byte by byte.
    state = state * 1664525u + 1013904223u;
    b = static_cast<uint8_t>(state >> 24);
  }
  return image;
}

namespace {
struct RefError {
  // This must stay the first member, because RefExit casts the library's error pointer back to the
  // whole struct.
  jpeg_error_mgr pub;
  jmp_buf jump;
};
// libjpeg does not expect error_exit to return, so the handler jumps back into Reference, which
// then reports the failure.
void RefExit(j_common_ptr cinfo) { std::longjmp(reinterpret_cast<RefError*>(cinfo->err)->jump, 1); }
// Printing is suppressed, but warnings are still counted in num_warnings.
void RefOutput(j_common_ptr) {}
}  // namespace

Decoded Reference(const std::vector<uint8_t>& stream) {
  Decoded out;
  jpeg_decompress_struct d;
  // Zeroing lets jpeg_destroy_decompress run safely even if creation itself fails.
  std::memset(&d, 0, sizeof d);
  RefError err;
  d.err = jpeg_std_error(&err.pub);
  err.pub.error_exit = RefExit;
  err.pub.output_message = RefOutput;
  JSAMPROW row[1];
  // The jump target has to be set before the first library call that can fail.
  if (setjmp(err.jump)) {
    char text[JMSG_LENGTH_MAX];
    err.pub.format_message(reinterpret_cast<j_common_ptr>(&d), text);
    out.error = text;
    out.ok = false;
    jpeg_destroy_decompress(&d);
    return out;
  }
  jpeg_create_decompress(&d);
  jpeg_mem_src(&d, stream.data(), static_cast<unsigned long>(stream.size()));
  // Comments are dropped by default, so saving must be requested before the header is read.
  jpeg_save_markers(&d, JPEG_COM, 0xFFFF);
  jpeg_read_header(&d, TRUE);
  out.width = static_cast<int>(d.image_width);
  out.height = static_cast<int>(d.image_height);
  out.jfif = d.saw_JFIF_marker;
  out.jfifMajor = d.JFIF_major_version;
  out.jfifMinor = d.JFIF_minor_version;
  out.densityUnit = d.density_unit;
  out.xDensity = d.X_density;
  out.yDensity = d.Y_density;
  for (jpeg_saved_marker_ptr m = d.marker_list; m; m = m->next)
    out.comments.emplace_back(reinterpret_cast<const char*>(m->data), m->data_length);
  out.lumaH = d.comp_info[0].h_samp_factor;
  out.lumaV = d.comp_info[0].v_samp_factor;
  out.progressive = d.progressive_mode;
  out.restartInterval = d.restart_interval;
  out.quant0First = d.quant_tbl_ptrs[0] ? d.quant_tbl_ptrs[0]->quantval[0] : 0;
  // Three components are converted to RGB to match the test images. Other counts keep libjpeg's
  // default, so gray stays at one channel.
  if (d.num_components == 3) d.out_color_space = JCS_RGB;
  jpeg_start_decompress(&d);
  out.components = d.output_components;
  const size_t line = static_cast<size_t>(d.output_width) * d.output_components;
  out.pixels.resize(line * d.output_height);
  while (d.output_scanline < d.output_height) {
    // jpeg_read_scanlines advances output_scanline, which therefore serves as both row index and
    // loop condition.
    row[0] = out.pixels.data() + line * d.output_scanline;
    jpeg_read_scanlines(&d, row, 1);
  }
  jpeg_finish_decompress(&d);
  // The count is taken after finishing, so it includes warnings raised at the end of the stream.
  out.warnings = static_cast<int>(err.pub.num_warnings);
  jpeg_destroy_decompress(&d);
  // SOF0 is the baseline frame marker; look for it before the first scan.
  for (size_t i = 2; i + 3 < stream.size();) {
    if (stream[i] != 0xFF) break;
    const int code = stream[i + 1];
    if (code == 0xC0) out.baseline = true;
    if (code == 0xDA) break;
    // The length covers its own two bytes, and the marker adds two more.
    i += 2 + ((static_cast<size_t>(stream[i + 2]) << 8) | stream[i + 3]);
  }
  out.ok = true;
  return out;
}

int MaxDiff(const uint8_t* a, const uint8_t* b, size_t n) {
  int worst = 0;
  for (size_t i = 0; i < n; ++i) {
    const int d = a[i] > b[i] ? a[i] - b[i] : b[i] - a[i];
    if (d > worst) worst = d;
  }
  return worst;
}

int MaxDiff(const Pixels& a, const Pixels& b) {
  // 256 is more than two bytes can differ, so images of unequal size fail every sensible limit.
  if (a.size() != b.size()) return 256;
  return MaxDiff(a.data(), b.data(), a.size());
}

}  // namespace qxtest
