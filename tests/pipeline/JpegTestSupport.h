// Test helpers: JPEG streams made with libjpeg, their segments, their pictures, and a decode
// check with djpeg.
#pragma once
#include <jpeglib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <string>
#include <vector>

namespace qxtest {

using Bytes = std::vector<uint8_t>;

struct JpegOptions {
  int width = 64;
  int height = 48;
  int components = 1;          // 1 gray, 3 colour
  int samplingCode = 0;        // luma 1x1, 2x1, 1x2, 2x2
  const uint8_t* luminance = nullptr;    // natural order; libjpeg's quality 75 tables when null
  const uint8_t* chrominance = nullptr;
  bool jfifHeader = true;
  const char* comment = nullptr;
  const char* app1 = nullptr;
  int restartRows = 0;
  int restartMcus = 0;         // used when restartRows is 0
};

namespace detail {
struct ErrorManager {
  jpeg_error_mgr base;
  std::jmp_buf jump;
};
inline void ErrorExit(j_common_ptr info) { std::longjmp(reinterpret_cast<ErrorManager*>(info->err)->jump, 1); }
// Counts warnings without printing them.
inline void CountWarning(j_common_ptr info, int level) {
  if (level < 0) ++info->err->num_warnings;
}
}  // namespace detail

// A baseline stream of a smooth test picture with the standard Huffman tables.
inline Bytes EncodeJpeg(const JpegOptions& o) {
  jpeg_compress_struct info{};
  detail::ErrorManager error{};
  info.err = jpeg_std_error(&error.base);
  error.base.error_exit = detail::ErrorExit;
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  Bytes result;
  if (setjmp(error.jump)) {
    jpeg_destroy_compress(&info);
    std::free(buffer);
    return {};
  }
  jpeg_create_compress(&info);
  jpeg_mem_dest(&info, &buffer, &size);
  info.image_width = static_cast<JDIMENSION>(o.width);
  info.image_height = static_cast<JDIMENSION>(o.height);
  info.input_components = o.components;
  info.in_color_space = o.components == 3 ? JCS_RGB : JCS_GRAYSCALE;
  jpeg_set_defaults(&info);
  info.optimize_coding = FALSE;
  info.write_JFIF_header = o.jfifHeader ? TRUE : FALSE;
  info.restart_in_rows = o.restartRows;
  if (o.restartRows == 0) info.restart_interval = static_cast<unsigned>(o.restartMcus);
  if (o.components == 3) {
    static const int h[4] = {1, 2, 1, 2}, v[4] = {1, 1, 2, 2};
    info.comp_info[0].h_samp_factor = h[o.samplingCode];
    info.comp_info[0].v_samp_factor = v[o.samplingCode];
    info.comp_info[1].h_samp_factor = info.comp_info[1].v_samp_factor = 1;
    info.comp_info[2].h_samp_factor = info.comp_info[2].v_samp_factor = 1;
  }
  auto addTable = [&](int which, const uint8_t* table) {
    unsigned int values[64];
    for (int i = 0; i < 64; ++i) values[i] = table[i];
    jpeg_add_quant_table(&info, which, values, 100, TRUE);
  };
  if (o.luminance) addTable(0, o.luminance);
  if (o.chrominance) addTable(1, o.chrominance);
  jpeg_start_compress(&info, TRUE);
  if (o.comment)
    jpeg_write_marker(&info, JPEG_COM, reinterpret_cast<const JOCTET*>(o.comment),
                      static_cast<unsigned>(std::strlen(o.comment)));
  if (o.app1)
    jpeg_write_marker(&info, JPEG_APP0 + 1, reinterpret_cast<const JOCTET*>(o.app1),
                      static_cast<unsigned>(std::strlen(o.app1)));
  std::vector<JSAMPLE> line(static_cast<size_t>(o.width) * o.components);
  for (int y = 0; y < o.height; ++y) {
    for (int x = 0; x < o.width; ++x) {
      for (int c = 0; c < o.components; ++c)
        line[static_cast<size_t>(x) * o.components + c] = static_cast<JSAMPLE>((x * 3 + y * 2 + c * 70) & 0xFF);
    }
    JSAMPROW row = line.data();
    jpeg_write_scanlines(&info, &row, 1);
  }
  jpeg_finish_compress(&info);
  result.assign(buffer, buffer + size);
  jpeg_destroy_compress(&info);
  std::free(buffer);
  return result;
}

struct DecodedImage {
  bool ok = false;
  int width = 0;
  int height = 0;
  int components = 0;
  long warnings = 0;
  Bytes pixels;  // rows of width x components samples
};

// Decodes with libjpeg in this process. Chroma is upsampled by replication, so every output row
// depends on its own MCU row only and a cut image can be compared row by row with the whole one.
inline DecodedImage DecodeJpeg(const Bytes& s) {
  jpeg_decompress_struct info{};
  detail::ErrorManager error{};
  info.err = jpeg_std_error(&error.base);
  error.base.error_exit = detail::ErrorExit;
  error.base.emit_message = detail::CountWarning;
  DecodedImage result;
  if (setjmp(error.jump)) {
    jpeg_destroy_decompress(&info);
    return DecodedImage{};
  }
  jpeg_create_decompress(&info);
  jpeg_mem_src(&info, s.data(), static_cast<unsigned long>(s.size()));
  jpeg_read_header(&info, TRUE);
  info.do_fancy_upsampling = FALSE;
  jpeg_start_decompress(&info);
  result.width = static_cast<int>(info.output_width);
  result.height = static_cast<int>(info.output_height);
  result.components = info.output_components;
  const size_t row = static_cast<size_t>(result.width) * static_cast<size_t>(result.components);
  result.pixels.resize(row * static_cast<size_t>(result.height));
  while (info.output_scanline < info.output_height) {
    JSAMPROW out = result.pixels.data() + row * info.output_scanline;
    jpeg_read_scanlines(&info, &out, 1);
  }
  jpeg_finish_decompress(&info);
  result.warnings = error.base.num_warnings;
  result.ok = true;
  jpeg_destroy_decompress(&info);
  return result;
}

// A marker segment (or a standalone marker) as found in the header part of a stream.
struct Segment {
  uint8_t marker;
  size_t offset;  // of the FF
  size_t size;    // bytes including the marker
};

// The segments from SOI up to and including SOS.
inline std::vector<Segment> HeaderSegments(const Bytes& s) {
  std::vector<Segment> out;
  size_t pos = 0;
  while (pos + 1 < s.size() && s[pos] == 0xFF) {
    const uint8_t marker = s[pos + 1];
    if (marker == 0xD8) {
      out.push_back({marker, pos, 2});
      pos += 2;
      continue;
    }
    if (pos + 4 > s.size()) break;
    const size_t size = 2 + ((static_cast<size_t>(s[pos + 2]) << 8) | s[pos + 3]);
    out.push_back({marker, pos, size});
    pos += size;
    if (marker == 0xDA) break;
  }
  return out;
}

inline const Segment* FindSegment(const std::vector<Segment>& segments, uint8_t marker) {
  for (const Segment& segment : segments) {
    if (segment.marker == marker) return &segment;
  }
  return nullptr;
}

// The entropy-coded data: after the scan header, before the end marker.
inline Bytes EntropyData(const Bytes& s) {
  const auto segments = HeaderSegments(s);
  const Segment* sos = FindSegment(segments, 0xDA);
  if (!sos || s.size() < 2) return {};
  return Bytes(s.begin() + static_cast<long>(sos->offset + sos->size), s.end() - 2);
}

// The stream without the segments of the given marker.
inline Bytes WithoutSegments(const Bytes& s, std::initializer_list<uint8_t> markers) {
  Bytes out;
  size_t copied = 0;
  for (const Segment& segment : HeaderSegments(s)) {
    for (uint8_t m : markers) {
      if (segment.marker == m) {
        out.insert(out.end(), s.begin() + static_cast<long>(copied), s.begin() + static_cast<long>(segment.offset));
        copied = segment.offset + segment.size;
      }
    }
  }
  out.insert(out.end(), s.begin() + static_cast<long>(copied), s.end());
  return out;
}

struct DecodeResult {
  int exitCode = -1;
  std::string errors;
};

// Decodes with libjpeg-turbo's djpeg; a clean stream gives exit 0 and nothing on stderr.
inline DecodeResult Djpeg(const uint8_t* data, size_t size) {
  DecodeResult result;
  char input[] = "/tmp/qxjfif-XXXXXX";
  const int fd = mkstemp(input);
  if (fd < 0) return result;
  const bool written = write(fd, data, size) == static_cast<ssize_t>(size);
  close(fd);
  const std::string errors = std::string(input) + ".err";
  if (written) {
    const std::string command = "/usr/bin/djpeg -outfile /dev/null " + std::string(input) + " 2>" + errors;
    const int status = std::system(command.c_str());
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::ifstream in(errors);
    std::stringstream text;
    text << in.rdbuf();
    result.errors = text.str();
  }
  unlink(input);
  unlink(errors.c_str());
  return result;
}

}  // namespace qxtest
