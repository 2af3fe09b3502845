// The own baseline decoder and encoder against libjpeg-turbo, on the same synthetic A4 page at
// 300 dpi (gray and colour, 4:2:0 and 4:4:4), measured in the same run and printed as ratios:
// libjpeg-turbo's time / the own codec's time (1.0: as fast; goals: decoder 0.7, encoder 0.6).
// The reference does the same work: the fast integer DCT, replication upsampling, baseline
// Huffman tables without optimisation.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <jpeglib.h>
#include <map>
#include <time.h>
#include <string>
#include <vector>

#include "imagelib/JPGJpegLib.h"

namespace {

constexpr int kWidth = 2480, kHeight = 3508;  // A4 at 300 dpi
constexpr int kQuality = 72;                  // what the driver's quality bytes give

struct Kind {
  const char* name;
  int components;
  int lumaH, lumaV;  // 2, 2 for 4:2:0
  int ownSampling;   // the own encoder's sampling code
};
const Kind kKinds[] = {{"gray", 1, 1, 1, 0}, {"colour420", 3, 2, 2, 48}, {"colour444", 3, 1, 1, 0}};

// A document page: light paper with shading, lines of dark "text" strokes, a colour photo area.
std::vector<uint8_t> MakePage(int components) {
  std::vector<uint8_t> page(static_cast<size_t>(kWidth) * kHeight * components);
  uint32_t state = 12345;
  for (int y = 0; y < kHeight; ++y) {
    uint8_t* row = page.data() + static_cast<size_t>(y) * kWidth * components;
    const bool textLine = (y / 40) % 2 == 0 && y > 300 && y < 3200;
    for (int x = 0; x < kWidth; ++x) {
      int v[3] = {235, 232, 228};
      if (textLine && x > 250 && x < 2230) {
        state = state * 1664525u + 1013904223u;
        if (((x / 9) + (y / 7)) % 5 == 0 || (state >> 28) == 0) v[0] = v[1] = v[2] = 30;
      }
      if (y > 1200 && y < 2000 && x > 600 && x < 1900) {
        v[0] = 128 + static_cast<int>(90 * std::sin(x * 0.01) * std::cos(y * 0.013));
        v[1] = 128 + static_cast<int>(80 * std::cos(x * 0.007 + y * 0.004));
        v[2] = 128 + static_cast<int>(70 * std::sin((x + y) * 0.005));
      }
      for (int c = 0; c < components; ++c) row[x * components + c] = static_cast<uint8_t>(v[c]);
    }
  }
  return page;
}

std::vector<uint8_t> TurboEncode(const std::vector<uint8_t>& page, const Kind& k) {
  jpeg_compress_struct info{};
  jpeg_error_mgr err{};
  info.err = jpeg_std_error(&err);
  jpeg_create_compress(&info);
  unsigned char* out = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&info, &out, &size);
  info.image_width = kWidth;
  info.image_height = kHeight;
  info.input_components = k.components;
  info.in_color_space = k.components == 1 ? JCS_GRAYSCALE : JCS_RGB;
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, 80, TRUE);
  info.dct_method = JDCT_IFAST;
  info.optimize_coding = FALSE;
  if (k.components == 3) {
    info.comp_info[0].h_samp_factor = k.lumaH;
    info.comp_info[0].v_samp_factor = k.lumaV;
  }
  jpeg_start_compress(&info, TRUE);
  const size_t line = static_cast<size_t>(kWidth) * k.components;
  while (info.next_scanline < info.image_height) {
    JSAMPROW rows[16];
    const int n = std::min<int>(16, kHeight - static_cast<int>(info.next_scanline));
    for (int i = 0; i < n; ++i) rows[i] = const_cast<uint8_t*>(page.data()) + (info.next_scanline + i) * line;
    jpeg_write_scanlines(&info, rows, static_cast<JDIMENSION>(n));
  }
  jpeg_finish_compress(&info);
  std::vector<uint8_t> stream(out, out + size);
  std::free(out);
  jpeg_destroy_compress(&info);
  return stream;
}

void TurboDecode(const std::vector<uint8_t>& stream, std::vector<uint8_t>& out) {
  jpeg_decompress_struct info{};
  jpeg_error_mgr err{};
  info.err = jpeg_std_error(&err);
  jpeg_create_decompress(&info);
  jpeg_mem_src(&info, stream.data(), static_cast<unsigned long>(stream.size()));
  jpeg_read_header(&info, TRUE);
  info.dct_method = JDCT_IFAST;
  info.do_fancy_upsampling = FALSE;
  jpeg_start_decompress(&info);
  const size_t line = static_cast<size_t>(info.output_width) * info.output_components;
  out.resize(line * info.output_height);
  while (info.output_scanline < info.output_height) {
    JSAMPROW rows[16];
    for (int i = 0; i < 16; ++i) rows[i] = out.data() + std::min<size_t>(info.output_scanline + i, info.output_height - 1) * line;
    jpeg_read_scanlines(&info, rows, 16);
  }
  jpeg_finish_decompress(&info);
  jpeg_destroy_decompress(&info);
}

// The own decoder the way the decode thread drives it: one parse, strips of 128 lines.
void OwnDecode(const std::vector<uint8_t>& stream, std::vector<uint8_t>& out) {
  int32_t id = 0, bpp = 0, w = 0, h = 0;
  if (qx::ZYJPGWriteJFIF(&id, stream.data(), static_cast<uint32_t>(stream.size()), 0, &bpp, &w, &h, nullptr, nullptr,
                         nullptr, nullptr, nullptr, nullptr, nullptr) != 1)
    std::abort();
  const int32_t line = w * bpp / 8;
  out.resize(static_cast<size_t>(line) * h);
  for (int y = 0; y < h; y += 128)
    if (qx::ZYJPGJpegDecoderStrip(&id, out.data() + static_cast<size_t>(y) * line, y, 128, line) != 1) std::abort();
}

std::vector<uint8_t> OwnEncode(const std::vector<uint8_t>& page, const Kind& k) {
  int32_t id = 0;
  if (qx::ZYJPGJpegEncoder(&id, 0, k.ownSampling, kQuality, 8 * k.components, kWidth, kHeight, 300, 300) != 1)
    std::abort();
  uint32_t size = 0;
  const int32_t line = kWidth * k.components;
  for (int y = 0; y < kHeight; y += 128)
    if (qx::ZYJPGWriteStrip(&id, page.data() + static_cast<size_t>(y) * line, y, std::min(128, kHeight - y), line,
                            &size) != 1)
      std::abort();
  std::vector<uint8_t> stream(size);
  if (qx::ZYJPGReadJFIF(&id, stream.data(), size) != 1) std::abort();
  return stream;
}

struct Inputs {
  std::vector<uint8_t> page, stream;
};
Inputs& InputsFor(const Kind& k) {
  static std::map<std::string, Inputs> all;
  Inputs& in = all[k.name];
  if (in.page.empty()) {
    in.page = MakePage(k.components);
    in.stream = TurboEncode(in.page, k);
  }
  return in;
}

double ThreadSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

// Each iteration runs the reference and the own codec once each, back to back, so that both
// meet the same machine; the fastest run of each counts.
template <typename Turbo, typename Own>
void Pair(benchmark::State& state, size_t bytes, Turbo turbo, Own own) {
  double bestTurbo = 1e30, bestOwn = 1e30;
  for (auto _ : state) {
    double t0 = ThreadSeconds();
    turbo();
    double t1 = ThreadSeconds();
    own();
    double t2 = ThreadSeconds();
    bestTurbo = std::min(bestTurbo, t1 - t0);
    bestOwn = std::min(bestOwn, t2 - t1);
  }
  state.counters["turbo_ms"] = bestTurbo * 1e3;
  state.counters["own_ms"] = bestOwn * 1e3;
  state.counters["ratio"] = bestTurbo / bestOwn;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes) * 2);
}

void BM_Decode(benchmark::State& state, const Kind* k) {
  Inputs& in = InputsFor(*k);
  std::vector<uint8_t> a, b;
  Pair(state, in.page.size(), [&] { TurboDecode(in.stream, a); }, [&] { OwnDecode(in.stream, b); });
}

void BM_Encode(benchmark::State& state, const Kind* k) {
  Inputs& in = InputsFor(*k);
  Pair(
      state, in.page.size(), [&] { benchmark::DoNotOptimize(TurboEncode(in.page, *k).size()); },
      [&] { benchmark::DoNotOptimize(OwnEncode(in.page, *k).size()); });
}

// Keeps each benchmark's ratio for the summary at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> ratio;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      auto it = r.counters.find("ratio");
      if (r.run_type == Run::RT_Iteration && it != r.counters.end()) ratio[r.run_name.function_name] = it->second;
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  for (const Kind& k : kKinds) {
    benchmark::RegisterBenchmark(("decode/" + std::string(k.name)).c_str(), BM_Decode, &k)
        ->Unit(benchmark::kMillisecond)
        ->MinTime(2.0);
    benchmark::RegisterBenchmark(("encode/" + std::string(k.name)).c_str(), BM_Encode, &k)
        ->Unit(benchmark::kMillisecond)
        ->MinTime(2.0);
  }
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\nspeed of the own codec relative to libjpeg-turbo (turbo time / own time, fastest runs)\n");
  for (const char* op : {"decode", "encode"}) {
    for (const Kind& k : kKinds) {
      auto it = reporter.ratio.find(std::string(op) + "/" + k.name);
      if (it == reporter.ratio.end()) continue;
      std::printf("  %-6s %-10s %.2f  (goal %.1f)\n", op, k.name, it->second, std::strcmp(op, "decode") == 0 ? 0.7 : 0.6);
    }
  }
  benchmark::Shutdown();
  return 0;
}
