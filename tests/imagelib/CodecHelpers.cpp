// Shared tools of the own-codec tests.
#include "CodecHelpers.h"

#include <sys/wait.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "imagelib/JPGJpegLib.h"
#include "support/ScratchFolder.h"

namespace qxtest {

namespace {
// Advances the caller's state by a linear congruential step modulo 2^32 and returns its upper 24
// bits. The low bits of such a generator repeat after short cycles, so they are dropped before
// callers take a remainder. Equal seeds give equal images, as long as the number and order of
// calls stay the same.
uint32_t Next(uint32_t& state) {
  state = state * 1664525u + 1013904223u;
  return state >> 8;
}

// Runs a shell command and collects its standard output; callers append 2>&1 when they want the
// error text too. The status is the exit code, or -1 when the process did not exit normally, for
// example when a signal ended it.
std::string Output(const std::string& command, int* status) {
  std::string text;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) throw std::runtime_error("cannot run " + command);
  char chunk[512];
  size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) text.append(chunk, n);
  // The pipe is read to its end first, so the child cannot block on a full pipe while pclose waits
  // for it.
  const int rc = pclose(pipe);
  *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  return text;
}

struct Silent : jpeg_error_mgr {};
// libjpeg requires that error_exit does not return. Throwing here carries the formatted message to
// the catch blocks below, which destroy the codec object and rethrow.
void ThrowError(j_common_ptr info) {
  char text[JMSG_LENGTH_MAX];
  (*info->err->format_message)(info, text);
  throw std::runtime_error(text);
}
void NoMessage(j_common_ptr) {}
}  // namespace

// Draws a smooth background with random ink rectangles on top, repeatable for a given seed. Width
// and height must be at least 1, since both are used as divisors of a remainder, and components at
// most 3, the size of the ink array.
Image MakePage(int width, int height, int components, uint32_t seed) {
  Image image{width, height, components, Bytes(static_cast<size_t>(width) * height * components)};
  uint32_t state = seed * 2654435761u + 7;
  // One rectangle plus one more per 400 pixels: a 100 x 80 page gets 1 + 8000 / 400 = 21.
  const int strokes = 1 + width * height / 400;
  for (int y = 0; y < height; ++y) {
    uint8_t* row = image.Row(y);
    for (int x = 0; x < width; ++x) {
      // The wave keeps shade within 160..240, and the later step of 10 per component lowers it by
      // at most 20, so the cast to a byte cannot wrap.
      const int shade = 200 + static_cast<int>(40.0 * std::sin(x * 0.013 + seed) * std::cos(y * 0.011));
      for (int c = 0; c < components; ++c) row[x * components + c] = static_cast<uint8_t>(shade - 10 * c);
    }
  }
  for (int s = 0; s < strokes; ++s) {
    const int x0 = static_cast<int>(Next(state) % static_cast<uint32_t>(width));
    const int y0 = static_cast<int>(Next(state) % static_cast<uint32_t>(height));
    const int w = 1 + static_cast<int>(Next(state) % 12), h = 1 + static_cast<int>(Next(state) % 12);
    const uint8_t ink[3] = {static_cast<uint8_t>(Next(state) % 80), static_cast<uint8_t>(Next(state) % 256),
                            static_cast<uint8_t>(Next(state) % 120)};
    // A rectangle may start near the right or bottom edge, so both loops also stop at the image
    // border.
    for (int y = y0; y < y0 + h && y < height; ++y)
      for (int x = x0; x < x0 + w && x < width; ++x)
        for (int c = 0; c < components; ++c) image.Row(y)[x * components + c] = ink[c];
  }
  return image;
}

Image MakeNoise(int width, int height, int components, uint32_t seed) {
  Image image{width, height, components, Bytes(static_cast<size_t>(width) * height * components)};
  uint32_t state = seed * 2654435761u + 3;
  for (auto& b : image.pixels) b = static_cast<uint8_t>(Next(state));
  return image;
}

// Fills the image with small glyph-like marks on a light ground of 240..246, giving many sharp
// edges close together. An image too small for a text line or a cell keeps just the background.
Image MakeDenseText(int width, int height, int components, uint32_t seed) {
  Image image{width, height, components, Bytes(static_cast<size_t>(width) * height * components)};
  uint32_t state = seed * 2654435761u + 11;
  for (int y = 0; y < height; ++y) {
    uint8_t* row = image.Row(y);
    for (int x = 0; x < width; ++x)
      for (int c = 0; c < components; ++c) row[x * components + c] = static_cast<uint8_t>(240 + (x + y + c) % 7);
  }
  // Lines of 9 pixels; glyph cells of 6 x 9 with a 5 x 7 glyph; words of 2..8 glyphs.
  for (int top = 2; top + 9 <= height; top += 9) {
    int x = 3;
    while (x + 6 <= width) {
      const int letters = 2 + static_cast<int>(Next(state) % 7);
      // The random number is drawn for three components only, so a grey image and a colour image
      // with the same seed get different words. About one colour word in six is red.
      const bool red = components == 3 && Next(state) % 6 == 0;
      const uint8_t ink[3] = {static_cast<uint8_t>(red ? 200 + Next(state) % 40 : Next(state) % 30),
                              static_cast<uint8_t>(red ? Next(state) % 40 : Next(state) % 30),
                              static_cast<uint8_t>(red ? Next(state) % 50 : Next(state) % 30)};
      for (int l = 0; l < letters && x + 6 <= width; ++l, x += 6) {
        // A glyph: a few vertical and horizontal strokes and a diagonal, 1 or 2 pixels thick.
        const uint32_t shape = Next(state);
        // Bit 0 of shape picks the thickness and bits 1 to 7 each switch one stroke on, so strokes
        // combine freely. If bits 1 to 7 are all zero, the cell stays blank.
        const int thick = 1 + static_cast<int>(shape & 1);
        auto ink_at = [&](int px, int py) {
          if (px < 0 || py < 0 || px >= width || py >= height) return;
          for (int c = 0; c < components; ++c) image.Row(py)[px * components + c] = ink[c];
        };
        for (int gy = 0; gy < 7; ++gy)
          for (int gx = 0; gx < 5; ++gx) {
            bool on = false;
            if ((shape & 2) && gx < thick) on = true;                       // left stem
            if ((shape & 4) && gx >= 5 - thick) on = true;                  // right stem
            if ((shape & 8) && gy < thick) on = true;                       // top bar
            if ((shape & 16) && gy >= 3 && gy < 3 + thick) on = true;       // middle bar
            if ((shape & 32) && gy >= 7 - thick) on = true;                 // bottom bar
            // Diagonal: gy * 5 / 7 maps rows 0..6 to columns 0, 0, 1, 2, 2, 3, 4. With thickness 2
            // the next column is set as well, except in the last row, where column 5 lies outside
            // the glyph.
            if ((shape & 64) && (gx == gy * 5 / 7 || (thick == 2 && gx == gy * 5 / 7 + 1))) on = true;
            if ((shape & 128) && gx == 2) on = true;                        // centre stem
            if (on) ink_at(x + gx, top + gy);
          }
      }
      // With the unused sixth column of the last cell this leaves 5 blank columns between words.
      x += 4;  // word gap
    }
  }
  return image;
}

// Tiles the image with seven high-contrast patterns. There is no random state, so the size and
// component count alone determine the result.
Image MakeHardBlocks(int width, int height, int components) {
  Image image{width, height, components, Bytes(static_cast<size_t>(width) * height * components)};
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      // Cell pattern by 8 x 8 cell; every other band of cells is shifted by one pixel so the
      // edges fall inside blocks as well.
      const int shift = (y / 64) % 2;
      // Rows 64..127 use shift 1, so there x = 7 already gives cx = 1 and u = 0, and the cell edge
      // falls one pixel before the 8-pixel boundary.
      const int cx = (x + shift) / 8, cy = y / 8, u = (x + shift) % 8, v = y % 8;
      bool on = false;
      // Moving one cell right advances the pattern by 1 and one cell down by 3, so neither
      // neighbour repeats it. Cell (2, 1) gives (2 + 3) % 7 = 5, half and half.
      switch ((cx + 3 * cy) % 7) {
        case 0: on = ((u + v) & 1) != 0; break;        // checkerboard
        case 1: on = (u & 1) != 0; break;              // vertical lines
        case 2: on = (v & 1) != 0; break;              // horizontal lines
        case 3: on = u == 3 && v == 4; break;          // one dark pixel
        case 4: on = !(u == 4 && v == 3); break;       // one light pixel
        case 5: on = u < 4; break;                     // half and half
        default: on = ((u / 2 + v / 2) & 1) != 0; break;  // 2-pixel checkerboard
      }
      for (int c = 0; c < components; ++c) {
        // Colour: the dark value differs per component and cell, so chroma blocks are busy too.
        const uint8_t dark = static_cast<uint8_t>(components == 3 && c != 0 && (cx + cy) % 3 == 0 ? 255 : 0);
        // Grey images get plain 0 and 255. In colour, cell (1, 2) has on pixels of (0, 255, 255)
        // and off pixels of (255, 255, 0).
        image.Row(y)[x * components + c] = on ? dark : static_cast<uint8_t>(c == 2 && cx % 2 ? 0 : 255);
      }
    }
  return image;
}

Image MakeGradient(int width, int height, int components) {
  Image image{width, height, components, Bytes(static_cast<size_t>(width) * height * components)};
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      for (int c = 0; c < components; ++c) {
        // t stays below 1, so the value written lies between 30 - 25 = 5 and 30 + 190 + 25 = 245
        // and needs no clamping.
        const double t = (static_cast<double>(x) / width + static_cast<double>(y) / height) * 0.5;
        // Each component has its own wave frequency, so the colour balance drifts across the
        // image; for component 0 the y term vanishes.
        const double drift = std::sin((x * (c + 1)) * 0.002 + y * 0.003 * c);
        image.Row(y)[x * components + c] = static_cast<uint8_t>(std::lround(30 + 190 * t + 25 * drift));
      }
  return image;
}

// Encodes in memory with libjpeg. The sampling factors apply to three-component images alone, and
// restartMcus counts MCUs, with 0 meaning no restart markers. Library errors arrive as
// std::runtime_error.
Bytes LibjpegEncode(const Image& image, int quality, int hSamp, int vSamp, unsigned restartMcus) {
  jpeg_compress_struct info{};
  Silent err;
  info.err = jpeg_std_error(&err);
  // The hooks are replaced after jpeg_std_error, because that call fills in the whole table with
  // the default handlers.
  err.error_exit = ThrowError;
  err.output_message = NoMessage;
  jpeg_create_compress(&info);
  unsigned char* out = nullptr;
  unsigned long size = 0;
  Bytes stream;
  try {
    // Starting from a null pointer and size 0 makes the library allocate the buffer and replace it
    // as it grows; the caller has to free it, which both exits below do.
    jpeg_mem_dest(&info, &out, &size);
    info.image_width = static_cast<JDIMENSION>(image.width);
    info.image_height = static_cast<JDIMENSION>(image.height);
    info.input_components = image.components;
    info.in_color_space = image.components == 1 ? JCS_GRAYSCALE : JCS_RGB;
    // The defaults depend on in_color_space, so it is set first. The call also resets quality, DCT
    // method and sampling, so those settings must follow it.
    jpeg_set_defaults(&info);
    jpeg_set_quality(&info, quality, TRUE);
    info.dct_method = JDCT_IFAST;
    info.restart_interval = restartMcus;
    if (image.components == 3) {
      // Component 0 is luma after the default conversion to YCbCr. The chroma components keep 1 x
      // 1, so 2 x 2 here halves chroma in both directions.
      info.comp_info[0].h_samp_factor = hSamp;
      info.comp_info[0].v_samp_factor = vSamp;
    }
    jpeg_start_compress(&info, TRUE);
    while (info.next_scanline < info.image_height) {
      // The library's row type is not const, though the encoder just reads the row.
      JSAMPROW row = const_cast<uint8_t*>(image.Row(static_cast<int>(info.next_scanline)));
      jpeg_write_scanlines(&info, &row, 1);
    }
    jpeg_finish_compress(&info);
    stream.assign(out, out + size);
  } catch (...) {
    jpeg_destroy_compress(&info);
    std::free(out);
    throw;
  }
  jpeg_destroy_compress(&info);
  std::free(out);
  return stream;
}

// Encodes through the cjpeg program, feeding it a binary PGM or PPM file. A non-zero exit status
// throws with the program's own output as the message.
Bytes RunCjpeg(const Image& image, int quality, const std::string& sample, int restartMcus) {
  ScratchFolder folder;
  const std::string in = folder.File(image.components == 1 ? "in.pgm" : "in.ppm"), out = folder.File("out.jpg");
  std::string header = (image.components == 1 ? "P5\n" : "P6\n") + std::to_string(image.width) + " " +
                       std::to_string(image.height) + "\n255\n";
  WriteWholeFile(in, header + std::string(image.pixels.begin(), image.pixels.end()));
  std::string command = "/usr/bin/cjpeg -quality " + std::to_string(quality) + " -baseline";
  if (!sample.empty()) command += " -sample " + sample;
  // The B suffix makes cjpeg count MCUs instead of MCU rows, the same unit as restartMcus in
  // LibjpegEncode.
  if (restartMcus > 0) command += " -restart " + std::to_string(restartMcus) + "B";
  command += " -outfile " + out + " " + in + " 2>&1";
  int status = 0;
  const std::string text = Output(command, &status);
  if (status != 0) throw std::runtime_error("cjpeg failed: " + text);
  const std::string bytes = ReadWholeFile(out);
  return Bytes(bytes.begin(), bytes.end());
}

// Checks a stream with the djpeg program. The pixels go to /dev/null, so the returned text holds
// just its messages. A rejected stream is reported through ok, not thrown; djpeg also exits with a
// non-zero status after mere warnings.
std::string RunDjpeg(const Bytes& stream, bool* ok) {
  ScratchFolder folder;
  const std::string in = folder.File("in.jpg");
  WriteWholeFile(in, std::string(stream.begin(), stream.end()));
  int status = 0;
  const std::string text = Output("/usr/bin/djpeg -outfile /dev/null " + in + " 2>&1", &status);
  *ok = status == 0;
  return text;
}

// Decodes to interleaved pixels with libjpeg. Errors throw, but warnings about damaged data are
// silent because the message hook does nothing, so a damaged stream can still yield an image.
Image LibjpegDecode(const Bytes& stream) {
  jpeg_decompress_struct info{};
  Silent err;
  info.err = jpeg_std_error(&err);
  err.error_exit = ThrowError;
  err.output_message = NoMessage;
  jpeg_create_decompress(&info);
  Image image;
  try {
    jpeg_mem_src(&info, stream.data(), static_cast<unsigned long>(stream.size()));
    jpeg_read_header(&info, TRUE);
    // Both settings must come after jpeg_read_header, which sets defaults, and before
    // jpeg_start_decompress, which acts on them. Without fancy upsampling, chroma samples are
    // repeated, not interpolated.
    info.dct_method = JDCT_IFAST;
    info.do_fancy_upsampling = FALSE;
    jpeg_start_decompress(&info);
    image = Image{static_cast<int>(info.output_width), static_cast<int>(info.output_height),
                  info.output_components, {}};
    image.pixels.resize(static_cast<size_t>(image.width) * image.height * image.components);
    while (info.output_scanline < info.output_height) {
      JSAMPROW row = image.Row(static_cast<int>(info.output_scanline));
      jpeg_read_scanlines(&info, &row, 1);
    }
    jpeg_finish_decompress(&info);
  } catch (...) {
    jpeg_destroy_decompress(&info);
    throw;
  }
  jpeg_destroy_decompress(&info);
  return image;
}

// Returns the quantized DCT coefficients and quantization tables without dequantizing or running
// the inverse DCT, so streams can be compared free of rounding differences in the pixels.
Coefficients LibjpegCoefficients(const Bytes& stream) {
  jpeg_decompress_struct info{};
  Silent err;
  info.err = jpeg_std_error(&err);
  err.error_exit = ThrowError;
  err.output_message = NoMessage;
  jpeg_create_decompress(&info);
  Coefficients out;
  try {
    jpeg_mem_src(&info, stream.data(), static_cast<unsigned long>(stream.size()));
    jpeg_read_header(&info, TRUE);
    jvirt_barray_ptr* arrays = jpeg_read_coefficients(&info);
    out.components = info.num_components;
    for (int c = 0; c < info.num_components; ++c) {
      const jpeg_component_info& comp = info.comp_info[c];
      // These counts leave out the padding blocks that complete an MCU. With 2 x 2 luma sampling,
      // an image 17 pixels wide has 3 luma blocks across, although its two MCUs code 4.
      const int wide = static_cast<int>(comp.width_in_blocks), high = static_cast<int>(comp.height_in_blocks);
      out.blocksWide.push_back(wide);
      out.blocksHigh.push_back(high);
      std::vector<int16_t> blocks;
      for (int by = 0; by < high; ++by) {
        // The row pointer is good only until the next access to the array, so the coefficients are
        // copied at once. FALSE asks for read access.
        JBLOCKARRAY row = (*info.mem->access_virt_barray)(reinterpret_cast<j_common_ptr>(&info), arrays[c],
                                                           static_cast<JDIMENSION>(by), 1, FALSE);
        for (int bx = 0; bx < wide; ++bx)
          for (int k = 0; k < 64; ++k) blocks.push_back(row[0][bx][k]);
      }
      out.blocks.push_back(std::move(blocks));
      std::vector<uint16_t> q(64);
      for (int k = 0; k < 64; ++k) q[k] = comp.quant_table->quantval[k];
      out.quant.push_back(q);
    }
    jpeg_finish_decompress(&info);
  } catch (...) {
    jpeg_destroy_decompress(&info);
    throw;
  }
  jpeg_destroy_decompress(&info);
  return out;
}

// Runs the own encoder in three stages tied together by id: set up, feed pixels, fetch the stream.
// A code below 1 counts as failure and gives an empty stream. The result pointer may be null;
// otherwise it receives the code of the last stage reached.
Bytes OwnEncode(const Image& image, int sampling, int quality, int stripLines, int32_t* result) {
  int32_t id = 0;
  int32_t r = qx::ZYJPGJpegEncoder(&id, 0, sampling, quality, image.components * 8, image.width, image.height,
                                   300, 300);
  if (result) *result = r;
  if (r < 1) return {};
  const int32_t line = image.width * image.components;
  uint32_t size = 0;
  if (stripLines == 0) {
    r = qx::ZYJPGWriteImage(&id, image.pixels.data(), line, &size);
  } else {
    for (int y = 0; y < image.height && r >= 1; y += stripLines) {
      // The last strip may be shorter: 50 lines in strips of 16 go in as 16, 16, 16 and 2.
      const int lines = std::min(stripLines, image.height - y);
      // Each strip in a buffer of its own, so a read past it is caught.
      Bytes strip(image.Row(y), image.Row(y) + static_cast<size_t>(lines) * line);
      r = qx::ZYJPGWriteStrip(&id, strip.data(), y, lines, line, &size);
    }
  }
  if (result) *result = r;
  if (r < 1) return {};
  // The size reported by the last write call fixes the buffer for the finished stream.
  Bytes stream(size);
  r = qx::ZYJPGReadJFIF(&id, stream.data(), size);
  if (result) *result = r;
  if (r < 1) return {};
  return stream;
}

// Decodes with the own decoder, as a whole when stripLines is 0, else strip by strip. If a strip
// fails, the image is still returned with the rows after it left at zero, so callers must look at
// result.
Image OwnDecode(const Bytes& stream, int stripLines, int32_t* result) {
  int32_t id = 0, bpp = 0, w = 0, h = 0;
  int32_t r = qx::ZYJPGWriteJFIF(&id, stream.data(), static_cast<uint32_t>(stream.size()), 0, &bpp, &w, &h, nullptr,
                                 nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
  if (result) *result = r;
  if (r < 1) return {};
  Image image{w, h, bpp / 8, Bytes(static_cast<size_t>(w) * h * (bpp / 8))};
  const int32_t line = w * image.components;
  // A strip height above h is cut to h, so one call covers the whole image.
  const int step = stripLines == 0 || stripLines > h ? h : stripLines;
  for (int y = 0; y < h && r >= 1; y += step) {
    const int lines = std::min(step, h - y);
    // The fill value makes rows that the decoder leaves unwritten stand out in the comparison.
    Bytes strip(static_cast<size_t>(lines) * line, 0xA5);
    // The request is for step lines even at the bottom, while the buffer holds just the lines that
    // remain, so the decoder has to stop at the image's last row.
    r = qx::ZYJPGJpegDecoderStrip(&id, strip.data(), y, step, line);
    std::memcpy(image.Row(y), strip.data(), strip.size());
    if (r < 1) break;
  }
  if (result) *result = r;
  qx::ZYJPGResetJpeg(&id);
  return image;
}

// Gives the largest and the mean absolute difference over all component bytes: {10, 20} against
// {13, 19} gives max 3 and mean 2. Only the byte counts are matched, not width and height.
Difference Compare(const Image& a, const Image& b) {
  Difference d;
  if (a.pixels.size() != b.pixels.size() || a.pixels.empty()) {
    // 256 is one more than two bytes can differ, so images of unequal size or without pixels
    // exceed every real difference.
    d.max = 256;
    return d;
  }
  double sum = 0;
  for (size_t i = 0; i < a.pixels.size(); ++i) {
    const int diff = std::abs(a.pixels[i] - b.pixels[i]);
    if (diff > d.max) d.max = diff;
    sum += diff;
  }
  d.mean = sum / static_cast<double>(a.pixels.size());
  return d;
}

}  // namespace qxtest
