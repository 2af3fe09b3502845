// The page assembly on an A4 page at 300 dpi, gray and colour (4:2:0).
// - Stitch: JPEG strips of 128 lines fed to one side, stitched into one stream, against two
//   copies of the strips' bytes into fresh blocks (goal: counter "vs_2copies" below 1.0).
// - CompactEncode: raw lines fed in blocks of 64 in compact mode and drained as one stream
//   through the kit, against plain libjpeg compressing the same lines in one go with the same
//   settings (goal: counter "vs_jpeglib" below 1.10).
// Each iteration runs the reference and then the assembly on the same input; the reported time
// is the assembly's.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <jpeglib.h>
#include <vector>

#include "bench/BenchPages.h"

#include "imagelib/Interface.h"
#include "imagelib/JPGIJL.h"
#include "imagelib/JPGJpeg.h"
#include "imagelib/JPGZYCrop.h"

namespace {

using Clock = std::chrono::steady_clock;
// The page is not a multiple of either step, so both loops end on a short piece: 3508 lines make
// 27 strips of 128 and one of 52, or 54 blocks of 64 and one of 52.
constexpr int kWidth = qxbench::kPageWidth, kHeight = qxbench::kPageHeight, kStrip = 128, kFeedLines = 64;

double Seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

std::vector<uint8_t> Page(int channels) { return qxbench::DocumentPage(channels); }

// Quality byte 0x1C (gray) or 0x3C (colour, 2 x 2): index 12, the kit's quality 84.
uint8_t QualityByte(int channels) { return channels == 1 ? 0x1C : 0x3C; }
// The multiplication has to come first in integer arithmetic: 80 * 12 / 15 is 64 and the sum 84,
// while 12 / 15 taken first would be 0 and leave 20.
constexpr int kKitQuality = 20 + 80 * 12 / 15;

// Everything not set below stays zero. The JPEG flag 0x80 is what tells a strip feed from a raw
// one: ScanMode is 0xC2 or 0xC4 for JPEG input, 0x42 or 0x44 for raw lines, gray first.
// BytesPerLine is the packed row, 2480 or 7440 bytes, matching the page buffer.
qx::Ni FeedNi(int channels, bool jpegIn, int lines) {
  qx::Ni ni;
  std::memset(&ni, 0, sizeof ni);
  ni.InImage.ScanType = 1;
  ni.InImage.ScanMode = static_cast<uint8_t>((channels == 1 ? 2 : 4) | 0x40 | (jpegIn ? 0x80 : 0));
  ni.InImage.BitsPerPixel = static_cast<uint8_t>(channels * 8);
  ni.InImage.Pixel = kWidth;
  ni.InImage.Line = static_cast<uint32_t>(lines);
  ni.InImage.BytesPerLine = kWidth * channels;
  ni.InImage.XRes = ni.InImage.YRes = 300;
  ni.OutImage.Gray.Compression = ni.OutImage.Color.Compression = 2;
  ni.OutImage.Gray.JPEGQuality = ni.OutImage.Color.JPEGQuality = QualityByte(channels);
  return ni;
}

// A JpegCrop call with every argument null or zero. The assembly keeps its pages in global state
// (qx::pJPGCrop), so each measured page must start after one of these calls, or it would continue
// on lines left by the run before.
void ResetSides() { qx::JpegCrop(nullptr, nullptr, nullptr, nullptr, nullptr, 0, nullptr); }

// The strips are encoded once, before the loop, so that iterations time only the copying and the
// stitching. Both sums run over all iterations, and the counter is their quotient: 3 ms of
// stitching against 4 ms of copies gives 0.75.
void BM_Stitch(benchmark::State& state, int channels) {
  const std::vector<uint8_t> page = Page(channels);
  std::vector<std::vector<uint8_t>> strips;
  size_t total = 0;
  for (int y = 0; y < kHeight; y += kStrip) {
    const int lines = y + kStrip <= kHeight ? kStrip : kHeight - y;
    uint8_t* out = nullptr;
    uint32_t size = 0;
    int32_t status = 0;
    qx::jpgEncoderIJL(1, page.data() + static_cast<size_t>(y) * kWidth * channels, &out, QualityByte(channels),
                      channels * 8, kWidth, lines, kWidth * channels, 300, 300, &size, &status);
    // The encoder's block is copied into a vector and then handed back with FreeMemory, so the
    // strips do not depend on the kit's memory during the loop.
    strips.emplace_back(out, out + size);
    total += size;
    qx::FreeMemory(out);
  }
  qx::Ni ni = FeedNi(channels, true, 0);
  ResetSides();
  double copies = 0, stitch = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    // Allocation and release belong to the reference's time too: the first block gathers the
    // strips one after the other, the second takes the whole in one copy.
    auto* a = static_cast<uint8_t*>(qx::AllocateMemory(static_cast<uint32_t>(total)));
    size_t at = 0;
    for (const auto& s : strips) {
      std::memcpy(a + at, s.data(), s.size());
      at += s.size();
    }
    auto* b = static_cast<uint8_t*>(qx::AllocateMemory(static_cast<uint32_t>(total)));
    std::memcpy(b, a, total);
    // Reading the last byte through DoNotOptimize keeps the compiler from dropping copies whose
    // result is otherwise unused.
    benchmark::DoNotOptimize(b[total - 1]);
    qx::FreeMemory(a);
    qx::FreeMemory(b);
    const auto t1 = Clock::now();
    for (const auto& s : strips) {
      int32_t status = 0;
      if (qx::JpegCrop(s.data(), nullptr, &ni, nullptr, &status, static_cast<uint32_t>(s.size()), nullptr) != 0)
        state.SkipWithError("feeding a strip failed");
    }
    // Has to be read before ResetSides, while side 0 still describes the finished page. One strip
    // entry with all 3508 lines means that the 28 inputs were joined into a single stream.
    const bool one = qx::pJPGCrop[0].nImageStripNum == 1 && qx::pJPGCrop[0].nImageHeight == kHeight;
    // Inside the timed span, so dropping the page counts as part of the stitching, and the next
    // iteration begins empty.
    ResetSides();
    const auto t2 = Clock::now();
    if (!one) state.SkipWithError("the strips did not make one stream");
    copies += Seconds(t0, t1);
    stitch += Seconds(t1, t2);
    state.SetIterationTime(Seconds(t1, t2));
  }
  state.counters["strips"] = static_cast<double>(strips.size());
  state.counters["MB"] = static_cast<double>(total) / 1e6;
  state.counters["vs_2copies"] = copies > 0 ? stitch / copies : 0;
}
BENCHMARK_CAPTURE(BM_Stitch, gray, 1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Stitch, colour_420, 3)->UseManualTime()->Unit(benchmark::kMillisecond);

// Returns the stream's length, the only result the benchmark uses. libjpeg starts writing in the
// vector's memory, and `buffer` and `size` follow the stream if it needs a larger block.
size_t PlainEncode(const std::vector<uint8_t>& page, int channels, std::vector<uint8_t>* out) {
  jpeg_compress_struct c;
  jpeg_error_mgr err;
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char* buffer = out->data();
  unsigned long size = out->size();
  jpeg_mem_dest(&c, &buffer, &size);
  c.image_width = kWidth;
  c.image_height = kHeight;
  c.input_components = channels;
  c.in_color_space = channels == 1 ? JCS_GRAYSCALE : JCS_RGB;
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, kKitQuality, TRUE);
  // Luma at 2 x 2 with both chroma components left at 1 x 1 is 4:2:0.
  if (channels == 3) c.comp_info[0].h_samp_factor = c.comp_info[0].v_samp_factor = 2;
  c.density_unit = 1;
  c.X_density = c.Y_density = 300;
  jpeg_start_compress(&c, TRUE);
  const size_t stride = static_cast<size_t>(kWidth) * channels;
  JSAMPROW rows[16];
  while (c.next_scanline < c.image_height) {
    JDIMENSION n = 0;
    // Hands over up to 16 rows at a time; the page's last call has 4, since 3508 is 219 * 16 + 4.
    // The cast is needed because libjpeg's row type is not const, though compression only reads
    // the rows.
    for (; n < 16 && c.next_scanline + n < c.image_height; ++n)
      rows[n] = const_cast<uint8_t*>(page.data()) + (c.next_scanline + n) * stride;
    jpeg_write_scanlines(&c, rows, n);
  }
  jpeg_finish_compress(&c);
  // jpeg_mem_dest allocates with malloc when the given buffer is too small, and leaves that block
  // to the caller. A changed pointer is the sign of it; the vector's own memory must not be freed
  // here.
  if (buffer != out->data()) std::free(buffer);
  jpeg_destroy_compress(&c);
  return size;
}

void BM_CompactEncode(benchmark::State& state, int channels) {
  const std::vector<uint8_t> page = Page(channels);
  // One MiB above the raw size, so that the reference normally has no reason to grow its buffer
  // within the timed span.
  std::vector<uint8_t> plainOut(page.size() + (1 << 20));
  const size_t stride = static_cast<size_t>(kWidth) * channels;
  // A process-wide switch, set before the first line is fed; nothing here puts it back afterwards.
  qx::jpgUseIJL.store(1);
  ResetSides();
  double plain = 0, ours = 0;
  size_t plainSize = 0, ourSize = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    plainSize = PlainEncode(page, channels, &plainOut);
    const auto t1 = Clock::now();
    qx::Ni ni = FeedNi(channels, false, kFeedLines);
    for (int y = 0; y < kHeight; y += kFeedLines) {
      // Only the line count changes between feeds. The final block must say 52 instead of 64, or
      // it would describe rows beyond the page.
      ni.InImage.Line = static_cast<uint32_t>(y + kFeedLines <= kHeight ? kFeedLines : kHeight - y);
      int32_t status = 0;
      if (qx::JpegCrop(page.data() + y * stride, nullptr, &ni, nullptr, &status, 0, nullptr) != 0)
        state.SkipWithError("feeding lines failed");
    }
    uint8_t* out = nullptr;
    uint32_t size = 0;
    int32_t status = 0, lines = 0;
    // The closing call has no input but somewhere to put the stream, its size and its line count.
    // `ni` still carries the line count of the last block.
    const int32_t msg = qx::JpegCrop(nullptr, &out, &ni, &size, &status, 0, &lines);
    ResetSides();
    const auto t2 = Clock::now();
    // Checked after the clock has stopped. The line count must be the full 3508, so a page that
    // lost a block cannot pass as a fast one.
    if (msg != 0 || status != 0 || lines != kHeight || size == 0) state.SkipWithError("the page did not come out whole");
    ourSize = size;
    // The drained block is this function's to release, and it is still held after ResetSides has
    // run.
    qx::FreeMemory(out);
    plain += Seconds(t0, t1);
    ours += Seconds(t1, t2);
    state.SetIterationTime(Seconds(t1, t2));
  }
  // Shown beside the time ratio so that speed bought with a larger stream is visible: 1.05 means 5
  // percent more bytes than libjpeg's.
  state.counters["size_vs_jpeglib"] = plainSize > 0 ? static_cast<double>(ourSize) / plainSize : 0;
  state.counters["vs_jpeglib"] = plain > 0 ? ours / plain : 0;
}
BENCHMARK_CAPTURE(BM_CompactEncode, gray, 1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_CompactEncode, colour_420, 3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
