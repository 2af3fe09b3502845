// The scan cut's walk over a whole page against a memcpy of the same stream, measured in the
// same run. The page is libjpeg's encoding of a textured A4 sheet at 200 and 300 dpi, gray and
// colour 2x2, one MCU row taller than the frame. "vs_memcpy" is the walk's time over memcpy's;
// "vs_decode" the walk's time over a whole libjpeg decode of the page, for scale.
#include <benchmark/benchmark.h>
#include <jpeglib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "imagelib/JPGStandardTables.h"
#include "pipeline/JpegScanTrim.h"

namespace {

using Clock = std::chrono::steady_clock;

std::vector<uint8_t> EncodePage(int width, int height, int components) {
  jpeg_compress_struct info{};
  jpeg_error_mgr error{};
  info.err = jpeg_std_error(&error);
  jpeg_create_compress(&info);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&info, &buffer, &size);
  info.image_width = static_cast<JDIMENSION>(width);
  info.image_height = static_cast<JDIMENSION>(height);
  info.input_components = components;
  info.in_color_space = components == 3 ? JCS_RGB : JCS_GRAYSCALE;
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, 85, TRUE);
  jpeg_start_compress(&info, TRUE);
  std::vector<JSAMPLE> line(static_cast<size_t>(width) * components);
  uint32_t noise = 1;
  for (int y = 0; y < height; ++y) {
    for (size_t x = 0; x < line.size(); ++x) {
      noise = noise * 1103515245u + 12345u;
      // Text-like stripes on a light page, with some grain.
      const int ink = ((y / 12) % 3 == 0 && (x / 7) % 5 < 3) ? 140 : 0;
      line[x] = static_cast<JSAMPLE>(235 - ink + static_cast<int>((noise >> 16) & 15));
    }
    JSAMPROW row = line.data();
    jpeg_write_scanlines(&info, &row, 1);
  }
  jpeg_finish_compress(&info);
  std::vector<uint8_t> out(buffer, buffer + size);
  jpeg_destroy_compress(&info);
  std::free(buffer);
  return out;
}

// A full libjpeg decode of the stream, for scale.
double DecodeSeconds(const std::vector<uint8_t>& stream) {
  jpeg_decompress_struct info{};
  jpeg_error_mgr error{};
  info.err = jpeg_std_error(&error);
  jpeg_create_decompress(&info);
  jpeg_mem_src(&info, stream.data(), static_cast<unsigned long>(stream.size()));
  const auto t0 = Clock::now();
  jpeg_read_header(&info, TRUE);
  jpeg_start_decompress(&info);
  std::vector<JSAMPLE> line(static_cast<size_t>(info.output_width) * info.output_components);
  while (info.output_scanline < info.output_height) {
    JSAMPROW row = line.data();
    jpeg_read_scanlines(&info, &row, 1);
  }
  jpeg_finish_decompress(&info);
  const auto t1 = Clock::now();
  jpeg_destroy_decompress(&info);
  return std::chrono::duration<double>(t1 - t0).count();
}

void BM_ScanTrim(benchmark::State& state) {
  const int dpi = static_cast<int>(state.range(0));
  const bool colour = state.range(1) != 0;
  const int width = 827 * dpi / 100, mcu = colour ? 16 : 8;
  const int height = (1169 * dpi / 100 + mcu - 1) / mcu * mcu;
  const std::vector<uint8_t> stream = EncodePage(width, height, colour ? 3 : 1);
  qx::JpegScanHeaders headers;
  if (!qx::ReadJpegScanHeaders(stream.data(), stream.size(), &headers)) {
    state.SkipWithError("headers not read");
    return;
  }
  headers.layout.height = height - mcu;
  std::vector<uint8_t> scan(stream.begin() + static_cast<long>(headers.scanStart), stream.end() - 2);
  std::vector<uint8_t> copy(scan.size());
  double walkSeconds = 0, memcpySeconds = 0, decodeSeconds = 0;
  for (int i = 0; i < 3; ++i) decodeSeconds += DecodeSeconds(stream) / 3;
  for (auto _ : state) {
    const auto m0 = Clock::now();
    std::memcpy(copy.data(), scan.data(), scan.size());
    benchmark::DoNotOptimize(copy.data());
    const auto m1 = Clock::now();
    // A cut changes at most the bytes at its end, so walking the same buffer again cuts the same.
    const size_t kept = qx::TrimScanToFrame(scan.data(), scan.size(), headers.layout);
    benchmark::DoNotOptimize(kept);
    const auto m2 = Clock::now();
    if (kept == scan.size()) {
      state.SkipWithError("nothing cut");
      return;
    }
    memcpySeconds += std::chrono::duration<double>(m1 - m0).count();
    walkSeconds += std::chrono::duration<double>(m2 - m1).count();
    state.SetIterationTime(std::chrono::duration<double>(m2 - m1).count());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * scan.size()));
  state.counters["vs_memcpy"] = memcpySeconds > 0 ? walkSeconds / memcpySeconds : 0;
  state.counters["vs_decode"] = decodeSeconds > 0 ? walkSeconds / static_cast<double>(state.iterations()) / decodeSeconds : 0;
  state.counters["scan_KiB"] = static_cast<double>(scan.size()) / 1024;
  state.SetLabel(std::to_string(width) + " x " + std::to_string(height) + (colour ? " colour 2x2" : " gray"));
}

BENCHMARK(BM_ScanTrim)
    ->ArgsProduct({{200, 300}, {0, 1}})
    ->ArgNames({"dpi", "colour"})
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
