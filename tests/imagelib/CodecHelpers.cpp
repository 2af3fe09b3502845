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
uint32_t Next(uint32_t& state) {
  state = state * 1664525u + 1013904223u;
  return state >> 8;
}

std::string Output(const std::string& command, int* status) {
  std::string text;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) throw std::runtime_error("cannot run " + command);
  char chunk[512];
  size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) text.append(chunk, n);
  const int rc = pclose(pipe);
  *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  return text;
}

struct Silent : jpeg_error_mgr {};
void ThrowError(j_common_ptr info) {
  char text[JMSG_LENGTH_MAX];
  (*info->err->format_message)(info, text);
  throw std::runtime_error(text);
}
void NoMessage(j_common_ptr) {}
}  // namespace

Image MakePage(int width, int height, int components, uint32_t seed) {
  Image image{width, height, components, Bytes(static_cast<size_t>(width) * height * components)};
  uint32_t state = seed * 2654435761u + 7;
  const int strokes = 1 + width * height / 400;
  for (int y = 0; y < height; ++y) {
    uint8_t* row = image.Row(y);
    for (int x = 0; x < width; ++x) {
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

Bytes RunCjpeg(const Image& image, int quality, const std::string& sample, int restartMcus) {
  ScratchFolder folder;
  const std::string in = folder.File(image.components == 1 ? "in.pgm" : "in.ppm"), out = folder.File("out.jpg");
  std::string header = (image.components == 1 ? "P5\n" : "P6\n") + std::to_string(image.width) + " " +
                       std::to_string(image.height) + "\n255\n";
  WriteWholeFile(in, header + std::string(image.pixels.begin(), image.pixels.end()));
  std::string command = "/usr/bin/cjpeg -quality " + std::to_string(quality) + " -baseline";
  if (!sample.empty()) command += " -sample " + sample;
  if (restartMcus > 0) command += " -restart " + std::to_string(restartMcus) + "B";
  command += " -outfile " + out + " " + in + " 2>&1";
  int status = 0;
  const std::string text = Output(command, &status);
  if (status != 0) throw std::runtime_error("cjpeg failed: " + text);
  const std::string bytes = ReadWholeFile(out);
  return Bytes(bytes.begin(), bytes.end());
}

std::string RunDjpeg(const Bytes& stream, bool* ok) {
  ScratchFolder folder;
  const std::string in = folder.File("in.jpg");
  WriteWholeFile(in, std::string(stream.begin(), stream.end()));
  int status = 0;
  const std::string text = Output("/usr/bin/djpeg -outfile /dev/null " + in + " 2>&1", &status);
  *ok = status == 0;
  return text;
}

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
      const int wide = static_cast<int>(comp.width_in_blocks), high = static_cast<int>(comp.height_in_blocks);
      out.blocksWide.push_back(wide);
      out.blocksHigh.push_back(high);
      std::vector<int16_t> blocks;
      for (int by = 0; by < high; ++by) {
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
      const int lines = std::min(stripLines, image.height - y);
      // Each strip in a buffer of its own, so a read past it is caught.
      Bytes strip(image.Row(y), image.Row(y) + static_cast<size_t>(lines) * line);
      r = qx::ZYJPGWriteStrip(&id, strip.data(), y, lines, line, &size);
    }
  }
  if (result) *result = r;
  if (r < 1) return {};
  Bytes stream(size);
  r = qx::ZYJPGReadJFIF(&id, stream.data(), size);
  if (result) *result = r;
  if (r < 1) return {};
  return stream;
}

Image OwnDecode(const Bytes& stream, int stripLines, int32_t* result) {
  int32_t id = 0, bpp = 0, w = 0, h = 0;
  int32_t r = qx::ZYJPGWriteJFIF(&id, stream.data(), static_cast<uint32_t>(stream.size()), 0, &bpp, &w, &h, nullptr,
                                 nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
  if (result) *result = r;
  if (r < 1) return {};
  Image image{w, h, bpp / 8, Bytes(static_cast<size_t>(w) * h * (bpp / 8))};
  const int32_t line = w * image.components;
  const int step = stripLines == 0 || stripLines > h ? h : stripLines;
  for (int y = 0; y < h && r >= 1; y += step) {
    const int lines = std::min(step, h - y);
    Bytes strip(static_cast<size_t>(lines) * line, 0xA5);
    r = qx::ZYJPGJpegDecoderStrip(&id, strip.data(), y, step, line);
    std::memcpy(image.Row(y), strip.data(), strip.size());
    if (r < 1) break;
  }
  if (result) *result = r;
  qx::ZYJPGResetJpeg(&id);
  return image;
}

Difference Compare(const Image& a, const Image& b) {
  Difference d;
  if (a.pixels.size() != b.pixels.size() || a.pixels.empty()) {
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
