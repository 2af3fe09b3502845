// Test streams made with libjpeg.
#include "JpegStreams.h"

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace qxtest {

Bytes MakeJpeg(const JpegParams& params) {
  jpeg_compress_struct cinfo{};
  jpeg_error_mgr jerr{};
  // The error handler has to be in place before the object is created, as creation can already
  // report through it. The standard handler prints a message and exits the process on a fatal
  // error, so impossible parameters end the test program.
  cinfo.err = jpeg_std_error(&jerr);
  jpeg_create_compress(&cinfo);
  unsigned char* out = nullptr;
  unsigned long outSize = 0;
  // With a null pointer and size 0 the library allocates the buffer itself, and the caller must
  // release it with free.
  jpeg_mem_dest(&cinfo, &out, &outSize);
  const int channels = params.space == JCS_GRAYSCALE ? 1 : (params.space == JCS_CMYK ? 4 : 3);
  cinfo.image_width = static_cast<JDIMENSION>(params.width);
  cinfo.image_height = static_cast<JDIMENSION>(params.height);
  cinfo.input_components = channels;
  cinfo.in_color_space = params.space;
  // The defaults depend on in_color_space, and they overwrite sampling, density and the JFIF flag.
  // The colour space is therefore set before this call and the other settings after it.
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, params.quality, params.forceBaseline ? TRUE : FALSE);
  if (channels == 3) {
    cinfo.comp_info[0].h_samp_factor = params.lumaH;
    cinfo.comp_info[0].v_samp_factor = params.lumaV;
  }
  cinfo.restart_interval = params.restartInterval;
  cinfo.write_JFIF_header = params.jfif ? TRUE : FALSE;
  // xDensity alone decides; yDensity is ignored while it is 0.
  if (params.xDensity) {
    cinfo.density_unit = 1;
    cinfo.X_density = static_cast<UINT16>(params.xDensity);
    cinfo.Y_density = static_cast<UINT16>(params.yDensity);
  }
  if (params.progressive) jpeg_simple_progression(&cinfo);
  jpeg_start_compress(&cinfo, TRUE);
  // Extra markers are accepted only between the start of compression and the first scanline.
  for (const auto& [code, payload] : params.markers)
    jpeg_write_marker(&cinfo, code, payload.data(), static_cast<unsigned>(payload.size()));
  std::vector<uint8_t> row(static_cast<size_t>(params.width) * channels);
  uint32_t state = params.seed * 2654435761u + 1;
  while (cinfo.next_scanline < cinfo.image_height) {
    for (size_t i = 0; i < row.size(); ++i) {
      state = state * 1664525u + 1013904223u;
      // The top byte is used because the low bits of such a generator repeat after short periods.
      row[i] = static_cast<uint8_t>(state >> 24);
    }
    JSAMPROW rows[1] = {row.data()};
    jpeg_write_scanlines(&cinfo, rows, 1);
  }
  jpeg_finish_compress(&cinfo);
  // The pointer and size are final only after jpeg_finish_compress, and the copy must be made
  // before the buffer is freed.
  Bytes stream(out, out + outSize);
  std::free(out);
  jpeg_destroy_compress(&cinfo);
  return stream;
}

namespace {
// Walks the header segments; calls `visit(code, offset)` until it returns true or SOS is passed.
template <typename F>
long Walk(const Bytes& s, F visit) {
  size_t pos = 2;  // after SOI
  // Four bytes are needed for a marker and its length, so a shorter rest ends the walk.
  while (pos + 4 <= s.size()) {
    if (s[pos] != 0xFF) return -1;
    const int code = s[pos + 1];
    // An FF followed by another FF is a fill byte, so the walk moves on by one and tries again.
    if (code == 0xFF) {
      ++pos;
      continue;
    }
    const size_t length = (static_cast<size_t>(s[pos + 2]) << 8) | s[pos + 3];
    // The visitor runs before the SOS check, so SOS itself can still be found.
    if (visit(code, pos, length)) return static_cast<long>(pos);
    if (code == 0xDA) return -1;
    // The length counts its own two bytes but not the marker: a segment at 2 with length 16 is
    // followed by one at 20.
    pos += 2 + length;
  }
  return -1;
}
}  // namespace

long FindMarker(const Bytes& stream, int code) {
  return Walk(stream, [code](int c, size_t, size_t) { return c == code; });
}

long EntropyStart(const Bytes& stream) {
  long at = FindMarker(stream, 0xDA);
  if (at < 0) throw std::runtime_error("no SOS");
  const size_t length = (static_cast<size_t>(stream[at + 2]) << 8) | stream[at + 3];
  return at + 2 + static_cast<long>(length);
}

std::vector<Bytes> ExpectedSegments(const Bytes& s) {
  // The list starts with one empty segment, so back() is valid from the first byte. For example,
  // 12 FF 00 34 FF D0 56 becomes {12 FF 34} and {56}.
  std::vector<Bytes> segments(1);
  for (size_t i = static_cast<size_t>(EntropyStart(s)); i < s.size(); ++i) {
    if (s[i] != 0xFF || i + 1 >= s.size()) {
      segments.back().push_back(s[i]);
      continue;
    }
    const uint8_t next = s[i + 1];
    if (next == 0x00) {
      segments.back().push_back(0xFF);
      ++i;
    } else if (next >= 0xD0 && next <= 0xD7) {
      // A restart marker after an empty segment opens no further one, so adjacent markers leave no
      // empty entries between them.
      if (!segments.back().empty()) segments.emplace_back();
      ++i;
    } else if (next == 0xD9) {
      break;
    } else {
      // Only the FF is kept here. The byte after it is examined in the next round, so in FF FF D0
      // the restart marker is still recognised.
      segments.back().push_back(s[i]);
    }
  }
  return segments;
}

Bytes Insert(const Bytes& stream, size_t at, const Bytes& bytes) {
  // The offset must not exceed the stream size; an offset equal to it appends.
  Bytes out(stream.begin(), stream.begin() + static_cast<long>(at));
  out.insert(out.end(), bytes.begin(), bytes.end());
  out.insert(out.end(), stream.begin() + static_cast<long>(at), stream.end());
  return out;
}

Bytes Segment(int code, const Bytes& payload) {
  // The stored length includes its own two bytes, so a payload of 3 gives 00 05. It has 16 bits,
  // which limits the payload to 65533 bytes.
  const size_t length = payload.size() + 2;
  Bytes out = {0xFF, static_cast<uint8_t>(code), static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)};
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

Bytes Text(const std::string& text) { return Bytes(text.begin(), text.end()); }

}  // namespace qxtest
