// The codec kit's cost over plain libjpeg on the same page: a synthetic A4 page at 300 dpi, gray
// and colour (4:2:0 and 4:4:4). Each iteration runs plain libjpeg and then the kit on the same
// image with the same settings; the reported time is the kit's, and the counter "vs_jpeglib" is
// the kit's total time over plain libjpeg's (goal: below 1.10).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <jpeglib.h>
#include <vector>

#include "bench/BenchPages.h"

#include "imagelib/JPGIJL.h"
#include "imagelib/JpegKit.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kWidth = qxbench::kPageWidth, kHeight = qxbench::kPageHeight, kQuality = 85, kStrip = 128;

double Seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

std::vector<uint8_t> Page(int channels) { return qxbench::DocumentPage(channels); }

// Sampling factors are the luma component's; chroma stays at 1 x 1, so 2, 2 means 4:2:0 and 1, 1
// full resolution.
struct Setup {
  int channels, lumaH, lumaV;
};
// The index comes from the BENCHMARK_CAPTURE lines: 0 is gray, 1 is 4:2:0, and whatever else falls
// through to 4:4:4.
Setup SetupOf(int which) {
  if (which == 0) return {1, 1, 1};
  if (which == 1) return {3, 2, 2};
  return {3, 1, 1};
}
// Testing the horizontal factor is enough because the one setup with 2 there also has 2
// vertically. A 4:2:2 setup would need a case of its own, or it would be taken for 2 x 2.
int KitSubsampling(const Setup& s) {
  return s.lumaH == 2 ? qx::kIjlSubsampling2x2 : qx::kIjlSubsamplingNone;
}

// Writes into `out` without resizing it and returns the stream's length, so a caller that wants
// the stream has to cut the vector to that length itself.
size_t PlainEncode(const std::vector<uint8_t>& page, const Setup& s, std::vector<uint8_t>* out) {
  jpeg_compress_struct c;
  jpeg_error_mgr err;
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char* buffer = out->data();
  unsigned long size = out->size();
  jpeg_mem_dest(&c, &buffer, &size);
  c.image_width = kWidth;
  c.image_height = kHeight;
  c.input_components = s.channels;
  c.in_color_space = s.channels == 1 ? JCS_GRAYSCALE : JCS_RGB;
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, kQuality, TRUE);
  // jpeg_set_defaults gives colour 2 x 2 luma, so the 4:4:4 setup needs its 1, 1 written
  // explicitly, and only after the defaults.
  if (s.channels == 3) {
    c.comp_info[0].h_samp_factor = s.lumaH;
    c.comp_info[0].v_samp_factor = s.lumaV;
  }
  c.density_unit = 1;
  c.X_density = c.Y_density = 300;
  jpeg_start_compress(&c, TRUE);
  const char text[] = "comment";
  // libjpeg accepts extra markers only between jpeg_start_compress and the first scanline. The
  // length leaves out the terminating zero, so 7 bytes are written.
  jpeg_write_marker(&c, JPEG_COM, reinterpret_cast<const JOCTET*>(text), sizeof text - 1);
  const size_t stride = static_cast<size_t>(kWidth) * s.channels;
  JSAMPROW rows[16];
  while (c.next_scanline < c.image_height) {
    JDIMENSION n = 0;
    for (; n < 16 && c.next_scanline + n < c.image_height; ++n)
      rows[n] = const_cast<uint8_t*>(page.data()) + (c.next_scanline + n) * stride;
    jpeg_write_scanlines(&c, rows, n);
  }
  jpeg_finish_compress(&c);
  // A pointer that moved means libjpeg outgrew the vector and allocated a block that the caller
  // has to free.
  if (buffer != out->data()) std::free(buffer);
  jpeg_destroy_compress(&c);
  return size;
}

// The same image and settings as PlainEncode, passed through the kit's property block. Returns the
// stream's length, or 0 when ijlWrite reports anything but kIjlOk, which BM_KitEncode turns into
// an error.
size_t KitEncode(const std::vector<uint8_t>& page, const Setup& s, std::vector<uint8_t>* out) {
  qx::JPEG_PROPERTIES p;
  std::memset(&p, 0, sizeof p);
  qx::ijlInit(&p);
  p.imageBytes = const_cast<uint8_t*>(page.data());
  p.imageWidth = p.jpegWidth = kWidth;
  p.imageHeight = p.jpegHeight = kHeight;
  p.imageChannels = p.JPGChannels = s.channels;
  p.imageColor = s.channels == 1 ? qx::kIjlColorGray : qx::kIjlColorRgb;
  // The input is RGB and the stream YCbCr, as libjpeg does by default for RGB input, so both sides
  // pay for the colour conversion.
  p.jpegColor = s.channels == 1 ? qx::kIjlColorGray : qx::kIjlColorYCbCr;
  p.jpegSubsampling = KitSubsampling(s);
  p.quality = kQuality;
  p.jfifPresent = 1;
  p.jfifVersion = 0x0101;
  p.jfifUnits = qx::kIjlUnitsDpi;
  p.jfifXDensity = p.jfifYDensity = 300;
  p.jpegBytes = out->data();
  // Used in both directions: the room in `out` before ijlWrite, the length of the stream after it.
  p.jpegSizeBytes = static_cast<uint32_t>(out->size());
  const int32_t code = qx::ijlWrite(&p, qx::kIjlWriteImage);
  const size_t size = code == qx::kIjlOk ? p.jpegSizeBytes : 0;
  // Both pointers lead into vectors owned by the caller, so they are taken out before the property
  // block is released.
  p.imageBytes = p.jpegBytes = nullptr;
  qx::ijlFree(&p);
  return size;
}

// `image` must already have the size of the whole page, since rows are written straight into it.
// The DCT and upsampling stay at libjpeg's defaults, and these set the pixels that the kit's
// output is compared with.
void PlainDecode(const std::vector<uint8_t>& stream, int channels, std::vector<uint8_t>* image) {
  jpeg_decompress_struct d;
  jpeg_error_mgr err;
  d.err = jpeg_std_error(&err);
  jpeg_create_decompress(&d);
  jpeg_mem_src(&d, stream.data(), stream.size());
  jpeg_read_header(&d, TRUE);
  d.out_color_space = channels == 1 ? JCS_GRAYSCALE : JCS_RGB;
  jpeg_start_decompress(&d);
  const size_t stride = static_cast<size_t>(kWidth) * channels;
  JSAMPROW rows[16];
  while (d.output_scanline < d.output_height) {
    JDIMENSION n = 0;
    // libjpeg may return fewer rows than it was offered. The row pointers are therefore rebuilt
    // from output_scanline on each pass instead of assuming that 16 lines were done.
    for (; n < 16 && d.output_scanline + n < d.output_height; ++n)
      rows[n] = image->data() + (d.output_scanline + n) * stride;
    jpeg_read_scanlines(&d, rows, n);
  }
  jpeg_finish_decompress(&d);
  jpeg_destroy_decompress(&d);
}

// In strips of 128 lines, one MCU row per step, as the library's strip decoder drives the kit.
void KitDecodeStrips(const std::vector<uint8_t>& stream, int channels, std::vector<uint8_t>* image) {
  // One property block serves all strips, because it carries the decoder's position in the stream
  // from one strip to the next.
  qx::JPEG_PROPERTIES p;
  std::memset(&p, 0, sizeof p);
  qx::ijlInit(&p);
  p.jpegBytes = const_cast<uint8_t*>(stream.data());
  p.jpegSizeBytes = static_cast<uint32_t>(stream.size());
  // The parameters are read before any image data: the step count further down depends on
  // mcuHeight, which nothing in this function sets.
  qx::ijlRead(&p, qx::kIjlReadParams);
  p.imageWidth = kWidth;
  p.imageHeight = kHeight;
  p.imageChannels = channels;
  p.imageColor = channels == 1 ? qx::kIjlColorGray : qx::kIjlColorRgb;
  // Makes ijlRead stop after a step and answer kIjlInterruptOk instead of decoding the page in one
  // call.
  p.interrupt = 1;
  const size_t stride = static_cast<size_t>(kWidth) * channels;
  for (int first = 0; first < kHeight; first += kStrip) {
    const int lines = first + kStrip <= kHeight ? kStrip : kHeight - first;
    // The buffer pointer moves with the strip, while imageFirstLine says which page line its first
    // row holds; the two must change together.
    p.imageBytes = image->data() + first * stride;
    p.imageFirstLine = first;
    p.imageBufferLines = lines;
    // Rounded up, so that a partial MCU row still gets its step. With 16-line MCUs a full strip
    // takes 8 steps and the last 52 lines take 4; with 8-line MCUs it is 16 and 7.
    const int steps = (lines + p.mcuHeight - 1) / p.mcuHeight;
    // Another return code ends the steps of this strip only, and nothing is reported to the
    // caller; the pixel comparison in BM_KitDecodeStrips is the check on the result.
    for (int i = 0; i < steps; ++i)
      if (qx::ijlRead(&p, qx::kIjlReadImage) != qx::kIjlInterruptOk) break;
  }
  p.imageBytes = p.jpegBytes = nullptr;
  qx::ijlFree(&p);
}

// Both encoders write to the same buffer in turn, which works because only the lengths are looked
// at. The buffer is allocated before the loop and so costs neither side any time.
void BM_KitEncode(benchmark::State& state, int which) {
  const Setup s = SetupOf(which);
  const std::vector<uint8_t> page = Page(s.channels);
  std::vector<uint8_t> out(page.size() + (1 << 20));
  double plain = 0, kit = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    benchmark::DoNotOptimize(PlainEncode(page, s, &out));
    const auto t1 = Clock::now();
    const size_t size = KitEncode(page, s, &out);
    const auto t2 = Clock::now();
    if (size == 0) state.SkipWithError("kit encode failed");
    plain += Seconds(t0, t1);
    kit += Seconds(t1, t2);
    state.SetIterationTime(Seconds(t1, t2));
  }
  state.counters["vs_jpeglib"] = plain > 0 ? kit / plain : 0;
}
BENCHMARK_CAPTURE(BM_KitEncode, gray, 0)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_KitEncode, colour_420, 1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_KitEncode, colour_444, 2)->UseManualTime()->Unit(benchmark::kMillisecond);

// The input stream comes from libjpeg, so both decoders read identical bytes and the kit's encoder
// has no influence on the result.
void BM_KitDecodeStrips(benchmark::State& state, int which) {
  const Setup s = SetupOf(which);
  const std::vector<uint8_t> page = Page(s.channels);
  std::vector<uint8_t> out(page.size() + (1 << 20));
  // The encoder fills the oversized vector in place, then the resize cuts it to the stream's
  // length and keeps the bytes written.
  out.resize(PlainEncode(page, s, &out));
  std::vector<uint8_t> a(page.size()), b(page.size());
  double plain = 0, kit = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    PlainDecode(out, s.channels, &a);
    const auto t1 = Clock::now();
    KitDecodeStrips(out, s.channels, &b);
    const auto t2 = Clock::now();
    plain += Seconds(t0, t1);
    kit += Seconds(t1, t2);
    state.SetIterationTime(Seconds(t1, t2));
  }
  // Compares the images of the last iteration, outside the timed spans. The match has to be exact:
  // one byte that differs by 1 marks the run as failed.
  if (a != b) state.SkipWithError("kit decode differs from libjpeg's");
  state.counters["vs_jpeglib"] = plain > 0 ? kit / plain : 0;
}
BENCHMARK_CAPTURE(BM_KitDecodeStrips, gray, 0)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_KitDecodeStrips, colour_420, 1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_KitDecodeStrips, colour_444, 2)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
