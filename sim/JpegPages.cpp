/*
 * Draws one side of a sheet from the page source, compresses it in memory with libjpeg and returns
 * it as a full stream, as bare entropy data or as strips that each decode alone. All three forms
 * are cut from one complete encoding by walking its marker segments. For strips, the strip height
 * is first turned into a restart interval, so the encoder itself leaves the places to cut.
 * Quantization tables come from the caller, and no state is kept between calls.
 */
#include "sim/JpegPages.h"

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <jpeglib.h>

#include "imagelib/JPGStandardTables.h"

namespace qx {

namespace {

// Cap on the sample buffer in bytes, checked before it is allocated; a 2480 x 3508 colour side
// needs 26,099,520.
constexpr uint64_t kMaxSamples = 192ull << 20;

struct ErrorManager {
  // Must stay the first member: OnError casts libjpeg's pointer to it back to the whole struct.
  jpeg_error_mgr pub;
  jmp_buf jump;
};

// libjpeg's default handler ends the process, and error_exit must not return, so control jumps
// back into Compress.
void OnError(j_common_ptr c) { longjmp(reinterpret_cast<ErrorManager*>(c->err)->jump, 1); }
void Quiet(j_common_ptr, int) {}

// hs and vs are the first component's sampling factors; a restartInterval of 0 writes no restart
// markers.
struct Geometry {
  uint32_t width, height;
  int components, hs, vs;
  uint16_t xRes, yRes;
  unsigned restartInterval;
};

// No object with a destructor lives in this frame: a libjpeg error comes back here by longjmp.
bool Compress(const uint8_t* samples, const Geometry& g, const SimJpegTables& t, unsigned char** outBuf,
              unsigned long* outSize) {
  jpeg_compress_struct c;
  ErrorManager err;
  c.err = jpeg_std_error(&err.pub);
  err.pub.error_exit = OnError;
  err.pub.emit_message = Quiet;
  if (setjmp(err.jump)) {
    jpeg_destroy_compress(&c);
    return false;
  }
  jpeg_create_compress(&c);
  jpeg_mem_dest(&c, outBuf, outSize);
  c.image_width = g.width;
  c.image_height = g.height;
  c.input_components = g.components;
  c.in_color_space = g.components == 1 ? JCS_GRAYSCALE : JCS_RGB;
  // Needs in_color_space set, and overwrites sampling factors, tables and density, so those are
  // set after it.
  jpeg_set_defaults(&c);
  c.optimize_coding = FALSE;  // the Annex K Huffman tables, which a host adds to headerless data
  c.density_unit = 1;
  c.X_density = g.xRes;
  c.Y_density = g.yRes;
  c.comp_info[0].h_samp_factor = g.hs;
  c.comp_info[0].v_samp_factor = g.vs;
  unsigned luma[64], chroma[64];
  for (int i = 0; i < 64; ++i) {
    // A zero entry would be a division by zero in quantization, so it becomes 1.
    luma[i] = t.luma[i] ? t.luma[i] : 1;
    chroma[i] = t.chroma[i] ? t.chroma[i] : 1;
  }
  // Scale 100 keeps the values as given; TRUE holds them to the baseline limit of 255.
  jpeg_add_quant_table(&c, 0, luma, 100, TRUE);
  jpeg_add_quant_table(&c, 1, chroma, 100, TRUE);
  c.restart_interval = g.restartInterval;
  jpeg_start_compress(&c, TRUE);
  const size_t stride = static_cast<size_t>(g.width) * static_cast<size_t>(g.components);
  while (c.next_scanline < c.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(samples + stride * c.next_scanline);
    jpeg_write_scanlines(&c, &row, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  return true;
}

// End of the headers: the byte after the SOS segment; 0 when the stream has none.
size_t ScanDataStart(const std::vector<uint8_t>& s) {
  size_t at = 2;
  while (at + 4 <= s.size() && s[at] == 0xFF) {
    // A segment's length counts its own two bytes but not the marker's, hence the step of 2 +
    // length.
    uint8_t marker = s[at + 1];
    size_t length = static_cast<size_t>(s[at + 2]) << 8 | s[at + 3];
    if (at + 2 + length > s.size()) return 0;
    at += 2 + length;
    if (marker == 0xDA) return at;
  }
  return 0;
}

size_t FrameHeightAt(const std::vector<uint8_t>& s, size_t end) {
  for (size_t at = 2; at + 4 <= end && s[at] == 0xFF;) {
    // In SOF0 the height follows the marker (2 bytes), the length (2) and the precision (1).
    // ScanDataStart has already bounds-checked these segments.
    if (s[at + 1] == 0xC0) return at + 5;
    at += 2 + (static_cast<size_t>(s[at + 2]) << 8 | s[at + 3]);
  }
  return 0;
}

}  // namespace

SimJpegTables DefaultSimJpegTables() {
  SimJpegTables t;
  for (int i = 0; i < 64; ++i) {
    // Half of each entry, rounded up at .5: 16 gives 8, and 11 gives 600 / 100 = 6.
    t.luma[i] = static_cast<uint8_t>((kLuminanceQuant[i] * 50 + 50) / 100);
    t.chroma[i] = static_cast<uint8_t>((kChrominanceQuant[i] * 50 + 50) / 100);
  }
  return t;
}

// Four header bytes, then luma at 4 to 67 and chroma at 68 to 131, 132 bytes in all.
std::array<uint8_t, 132> SimJpegTableBlock(const SimJpegTables& tables) {
  std::array<uint8_t, 132> b{};
  b[2] = 1;
  b[3] = 132;
  std::memcpy(&b[4], tables.luma.data(), 64);
  std::memcpy(&b[68], tables.chroma.data(), 64);
  return b;
}

// Use `out` only when the result is true: it is cleared at the start, but the strips loop can
// still fail after writing pieces.
bool EncodeSimJpegSide(const PageSource& pages, const SimPageFormat& format, uint32_t sheet, uint32_t side,
                       SimJpegForm form, uint32_t stripLines, const SimJpegTables& tables, SimJpegPage* out) {
  *out = SimJpegPage{};
  const bool gray = format.subKind == 4 || (format.subKind == 0 && format.bitsPerPixel == 8);
  Geometry g{format.pixels, format.lines, gray ? 1 : 3, 1, 1, format.xRes, format.yRes, 0};
  if (!gray && format.subKind == 1) g.hs = g.vs = 2;
  if (!gray && format.subKind == 2) g.hs = 2;
  if (g.width == 0 || g.height == 0 || g.width > 65535 || g.height > 65535) return false;
  const uint64_t count = static_cast<uint64_t>(g.width) * g.height * static_cast<uint64_t>(g.components);
  if (count > kMaxSamples) return false;

  // The samples the encoder sees: the page source drawn as 8-bit gray or 24-bit colour.
  SimPageFormat drawn = format;
  drawn.bitsPerPixel = gray ? 8 : 24;
  drawn.bytesPerLine = g.width * static_cast<uint32_t>(g.components);
  drawn.modeWord = gray ? 0x10 : 0x80;
  std::vector<uint8_t> samples(static_cast<size_t>(count));
  for (uint32_t y = 0; y < g.height; ++y) {
    pages.FillLine(drawn, sheet, side, y, 0, &samples[static_cast<size_t>(y) * drawn.bytesPerLine], drawn.bytesPerLine);
  }

  const uint32_t mcuWidth = 8u * static_cast<uint32_t>(g.hs), mcuHeight = 8u * static_cast<uint32_t>(g.vs);
  uint32_t strip = 0;
  if (form == SimJpegForm::Strips) {
    // Rounds up to whole MCU rows, as a restart can only fall between MCUs: 100 lines with 16-line
    // MCUs become 112.
    strip = stripLines == 0 ? mcuHeight : (stripLines + mcuHeight - 1) / mcuHeight * mcuHeight;
    uint64_t interval = static_cast<uint64_t>((g.width + mcuWidth - 1) / mcuWidth) * (strip / mcuHeight);
    // The restart interval is a 16-bit field. A width of 2480 with 16 x 16 MCUs and 128-line
    // strips gives 155 * 8 = 1240.
    if (interval > 65535) return false;
    // A page that fits in one strip gets no markers, and the loop below then emits it as a single
    // piece.
    if (strip < g.height) g.restartInterval = static_cast<unsigned>(interval);
  }

  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  bool ok = Compress(samples.data(), g, tables, &buffer, &size);
  std::vector<uint8_t> stream;
  if (ok && buffer != nullptr) stream.assign(buffer, buffer + size);
  std::free(buffer);
  if (!ok || stream.size() < 4) return false;

  const size_t dataStart = ScanDataStart(stream);
  if (dataStart == 0) return false;
  const size_t dataEnd = stream.size() - 2;  // the EOI
  switch (form) {
    case SimJpegForm::WholeStream:
      out->bytes = std::move(stream);
      return true;
    case SimJpegForm::EntropyOnly:
      out->bytes.assign(stream.begin() + static_cast<std::ptrdiff_t>(dataStart),
                        stream.begin() + static_cast<std::ptrdiff_t>(dataEnd));
      return true;
    case SimJpegForm::Strips:
      break;
  }
  // Cut the scan after each restart marker; each piece gets the page's headers with its own
  // frame height, so every strip stands alone and their scans joined give the page again.
  out->restartInterval = static_cast<uint16_t>(g.restartInterval);
  const size_t heightAt = FrameHeightAt(stream, dataStart);
  if (heightAt == 0) return false;
  size_t from = dataStart;
  uint32_t firstLine = 0;
  // The round at dataEnd closes the last strip, which has no marker after it. A 300-line page with
  // 128-line strips has two markers and gives strips of 128, 128 and 44 lines.
  for (size_t at = dataStart; at <= dataEnd; ++at) {
    // Entropy data follows a 0xFF byte with a stuffed zero, so 0xFF with 0xD0 to 0xD7 can only be
    // a restart marker.
    bool restart = at + 1 < dataEnd && stream[at] == 0xFF && stream[at + 1] >= 0xD0 && stream[at + 1] <= 0xD7;
    if (!restart && at != dataEnd) continue;
    size_t to = restart ? at + 2 : dataEnd;
    uint32_t lines = std::min<uint32_t>(strip, g.height - firstLine);
    if (restart && lines == 0) return false;
    out->stripStarts.push_back(out->bytes.size());
    size_t head = out->bytes.size();
    out->bytes.insert(out->bytes.end(), stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(dataStart));
    out->bytes[head + heightAt] = static_cast<uint8_t>(lines >> 8);
    out->bytes[head + heightAt + 1] = static_cast<uint8_t>(lines);
    out->bytes.insert(out->bytes.end(), stream.begin() + static_cast<std::ptrdiff_t>(from),
                      stream.begin() + static_cast<std::ptrdiff_t>(to));
    out->bytes.push_back(0xFF);
    out->bytes.push_back(0xD9);
    firstLine += lines;
    from = to;
    if (!restart) break;
    ++at;
  }
  return true;
}

}  // namespace qx
