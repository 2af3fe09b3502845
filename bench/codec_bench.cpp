// The own baseline decoder and encoder against libjpeg-turbo, measured in the same run on the
// same work, printed as ratios: libjpeg-turbo's time / the own codec's time (1.0: as fast).
// Goals: decoder 1.0, encoder 0.8, on every kind of content.
//
// Content: the A4 300 dpi document page, dense small text, a smooth gradient and noise; each in
// gray, 4:2:0 and 4:4:4. Both sides get the same work:
// - decode: the same libjpeg-turbo stream (quality 80); libjpeg-turbo with its fast integer
//   inverse DCT and plain (replicating) upsampling, the own decoder in strips of 128 lines as
//   the decode thread drives it. Every run checks the own pixels against libjpeg-turbo's and
//   fails beyond 4 levels.
// - encode: the own encoder at quality 72 (what the driver's quality bytes give) and
//   libjpeg-turbo with the own encoder's quantisation tables, its fast integer forward DCT and
//   the standard Huffman tables. The PSNR of both streams (decoded the same way) is printed.
// Each iteration runs both sides back to back, alternating which goes first; the fastest
// thread CPU time of each counts. Run pinned to one core, e.g. `taskset -c 3 codec_bench`.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <jpeglib.h>
#include <map>
#include <string>
#include <time.h>
#include <vector>

#include "imagelib/JPGJpegLib.h"
#include "imagelib/JPGStandardTables.h"

namespace {

constexpr int kWidth = 2480, kHeight = 3508;  // A4 at 300 dpi
constexpr int kOwnQuality = 72;               // what the driver's quality bytes give
constexpr int kDecodeQuality = 80;
constexpr int kMaxDecodeDifference = 4;

using Bytes = std::vector<uint8_t>;

struct Layout {
  const char* name;
  int components;
  int lumaH, lumaV;  // 2, 2 for 4:2:0
  int ownSampling;   // the own encoder's sampling code
};
const Layout kLayouts[] = {{"gray", 1, 1, 1, 0}, {"420", 3, 2, 2, 48}, {"444", 3, 1, 1, 0}};

uint32_t Next(uint32_t& state) {
  state = state * 1664525u + 1013904223u;
  return state >> 8;
}

// A document page: light paper with shading, lines of dark "text" strokes, a colour photo area.
void DocumentPixel(int x, int y, uint32_t& state, int v[3]) {
  v[0] = 235, v[1] = 232, v[2] = 228;
  const bool textLine = (y / 40) % 2 == 0 && y > 300 && y < 3200;
  if (textLine && x > 250 && x < 2230) {
    if (((x / 9) + (y / 7)) % 5 == 0 || (Next(state) >> 20) == 0) v[0] = v[1] = v[2] = 30;
  }
  if (y > 1200 && y < 2000 && x > 600 && x < 1900) {
    v[0] = 128 + static_cast<int>(90 * std::sin(x * 0.01) * std::cos(y * 0.013));
    v[1] = 128 + static_cast<int>(80 * std::cos(x * 0.007 + y * 0.004));
    v[2] = 128 + static_cast<int>(70 * std::sin((x + y) * 0.005));
  }
}

// Dense small glyphs on near-white paper: 5 x 7 glyphs of 1-2 pixel strokes on a 9-line pitch,
// every sixth word red.
Bytes MakeText(int components) {
  Bytes page(static_cast<size_t>(kWidth) * kHeight * components);
  for (size_t i = 0; i < page.size(); ++i) page[i] = static_cast<uint8_t>(242 + i % 5);
  uint32_t state = 99;
  auto put = [&](int x, int y, const uint8_t ink[3]) {
    uint8_t* p = page.data() + (static_cast<size_t>(y) * kWidth + x) * components;
    for (int c = 0; c < components; ++c) p[c] = ink[c];
  };
  for (int top = 40; top + 9 <= kHeight - 40; top += 9) {
    int x = 40;
    while (x + 6 <= kWidth - 40) {
      const int letters = 2 + static_cast<int>(Next(state) % 7);
      const bool red = components == 3 && Next(state) % 6 == 0;
      const uint8_t ink[3] = {static_cast<uint8_t>(red ? 210 : 20), 20, static_cast<uint8_t>(red ? 30 : 20)};
      for (int l = 0; l < letters && x + 6 <= kWidth - 40; ++l, x += 6) {
        const uint32_t shape = Next(state);
        const int thick = 1 + static_cast<int>(shape & 1);
        for (int gy = 0; gy < 7; ++gy)
          for (int gx = 0; gx < 5; ++gx) {
            const bool on = ((shape & 2) && gx < thick) || ((shape & 4) && gx >= 5 - thick) ||
                            ((shape & 8) && gy < thick) || ((shape & 16) && gy >= 3 && gy < 3 + thick) ||
                            ((shape & 32) && gy >= 7 - thick) || ((shape & 64) && gx == gy * 5 / 7) ||
                            ((shape & 128) && gx == 2);
            if (on) put(x + gx, top + gy, ink);
          }
      }
      x += 4;
    }
  }
  return page;
}

Bytes MakeContent(const std::string& content, int components) {
  if (content == "text") return MakeText(components);
  Bytes page(static_cast<size_t>(kWidth) * kHeight * components);
  uint32_t state = 12345;
  const bool document = content == "document", gradient = content == "gradient";
  for (int y = 0; y < kHeight; ++y) {
    uint8_t* row = page.data() + static_cast<size_t>(y) * kWidth * components;
    for (int x = 0; x < kWidth; ++x) {
      int v[3];
      if (document) {
        DocumentPixel(x, y, state, v);
      } else if (gradient) {
        const double t = (static_cast<double>(x) / kWidth + static_cast<double>(y) / kHeight) * 0.5;
        for (int c = 0; c < 3; ++c)
          v[c] = static_cast<int>(30 + 190 * t + 25 * std::sin(x * (c + 1) * 0.002 + y * 0.003 * c));
      } else {  // noise
        for (int c = 0; c < 3; ++c) v[c] = static_cast<int>(Next(state) & 0xFF);
      }
      for (int c = 0; c < components; ++c) row[x * components + c] = static_cast<uint8_t>(v[c]);
    }
  }
  return page;
}
const char* const kContents[] = {"document", "text", "gradient", "noise"};

struct TurboTables {
  bool given = false;
  unsigned table[2][64];  // row-major
};

Bytes TurboEncode(const Bytes& page, const Layout& k, int quality, const TurboTables& tables) {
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
  jpeg_set_quality(&info, quality, TRUE);
  if (tables.given)
    for (int t = 0; t < (k.components == 1 ? 1 : 2); ++t) jpeg_add_quant_table(&info, t, tables.table[t], 100, TRUE);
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
  Bytes stream(out, out + size);
  std::free(out);
  jpeg_destroy_compress(&info);
  return stream;
}

// `fast`: the fast integer inverse DCT and plain upsampling (the own decoder's methods);
// otherwise the accurate DCT with smooth upsampling, for measuring what an encoder kept.
void TurboDecode(const Bytes& stream, Bytes& out, bool fast = true) {
  jpeg_decompress_struct info{};
  jpeg_error_mgr err{};
  info.err = jpeg_std_error(&err);
  jpeg_create_decompress(&info);
  jpeg_mem_src(&info, stream.data(), static_cast<unsigned long>(stream.size()));
  jpeg_read_header(&info, TRUE);
  info.dct_method = fast ? JDCT_IFAST : JDCT_ISLOW;
  info.do_fancy_upsampling = fast ? FALSE : TRUE;
  jpeg_start_decompress(&info);
  const size_t line = static_cast<size_t>(info.output_width) * info.output_components;
  out.resize(line * info.output_height);
  while (info.output_scanline < info.output_height) {
    JSAMPROW rows[16];
    for (int i = 0; i < 16; ++i)
      rows[i] = out.data() + std::min<size_t>(info.output_scanline + i, info.output_height - 1) * line;
    jpeg_read_scanlines(&info, rows, 16);
  }
  jpeg_finish_decompress(&info);
  jpeg_destroy_decompress(&info);
}

// The own decoder the way the decode thread drives it: one parse, strips of 128 lines.
void OwnDecode(const Bytes& stream, Bytes& out) {
  int32_t id = 0, bpp = 0, w = 0, h = 0;
  if (qx::ZYJPGWriteJFIF(&id, stream.data(), static_cast<uint32_t>(stream.size()), 0, &bpp, &w, &h, nullptr, nullptr,
                         nullptr, nullptr, nullptr, nullptr, nullptr) != 1)
    std::abort();
  const int32_t line = w * bpp / 8;
  out.resize(static_cast<size_t>(line) * h);
  for (int y = 0; y < h; y += 128)
    if (qx::ZYJPGJpegDecoderStrip(&id, out.data() + static_cast<size_t>(y) * line, y, 128, line) != 1) std::abort();
}

Bytes OwnEncode(const Bytes& page, const Layout& k) {
  int32_t id = 0;
  if (qx::ZYJPGJpegEncoder(&id, 0, k.ownSampling, kOwnQuality, 8 * k.components, kWidth, kHeight, 300, 300) != 1)
    std::abort();
  uint32_t size = 0;
  const int32_t line = kWidth * k.components;
  for (int y = 0; y < kHeight; y += 128)
    if (qx::ZYJPGWriteStrip(&id, page.data() + static_cast<size_t>(y) * line, y, std::min(128, kHeight - y), line,
                            &size) != 1)
      std::abort();
  Bytes stream(size);
  if (qx::ZYJPGReadJFIF(&id, stream.data(), size) != 1) std::abort();
  return stream;
}

// The quantisation tables of a stream's DQT segments, row-major.
TurboTables TablesOf(const Bytes& s) {
  TurboTables t;
  size_t p = 2;
  while (p + 4 <= s.size() && s[p] == 0xFF && s[p + 1] != 0xDA) {
    const size_t length = static_cast<size_t>(s[p + 2]) << 8 | s[p + 3];
    if (s[p + 1] == 0xDB)
      for (size_t q = p + 4; q + 65 <= p + 2 + length; q += 65) {
        const int id = s[q] & 0x0F;
        if (id < 2)
          for (int k = 0; k < 64; ++k) t.table[id][qx::kJpgZigZag[k]] = s[q + 1 + k];
      }
    p += 2 + length;
  }
  t.given = true;
  return t;
}

double Psnr(const Bytes& a, const Bytes& b) {
  if (a.size() != b.size()) return 0;
  double sum = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    const double d = static_cast<double>(a[i]) - b[i];
    sum += d * d;
  }
  const double mse = sum / static_cast<double>(a.size());
  return mse == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

struct Inputs {
  Bytes page, stream;
  TurboTables ownTables;
};
Inputs& InputsFor(const std::string& content, const Layout& k) {
  static std::map<std::string, Inputs> all;
  Inputs& in = all[content + "/" + k.name];
  if (in.page.empty()) {
    in.page = MakeContent(content, k.components);
    in.stream = TurboEncode(in.page, k, kDecodeQuality, TurboTables{});
    in.ownTables = TablesOf(OwnEncode(in.page, k));
  }
  return in;
}

double ThreadSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

// Each iteration runs both sides back to back, the first side alternating, so that both meet
// the same machine; the fastest run of each counts.
template <typename Turbo, typename Own>
void Pair(benchmark::State& state, size_t bytes, Turbo turbo, Own own) {
  double bestTurbo = 1e30, bestOwn = 1e30;
  bool turboFirst = true;
  for (auto _ : state) {
    for (int side = 0; side < 2; ++side) {
      const bool runTurbo = (side == 0) == turboFirst;
      const double t0 = ThreadSeconds();
      if (runTurbo)
        turbo();
      else
        own();
      const double t = ThreadSeconds() - t0;
      double& best = runTurbo ? bestTurbo : bestOwn;
      best = std::min(best, t);
    }
    turboFirst = !turboFirst;
  }
  state.counters["turbo_ms"] = bestTurbo * 1e3;
  state.counters["own_ms"] = bestOwn * 1e3;
  state.counters["ratio"] = bestTurbo / bestOwn;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes) * 2);
}

struct Case {
  std::string content;
  const Layout* layout;
};

void BM_Decode(benchmark::State& state, Case c) {
  Inputs& in = InputsFor(c.content, *c.layout);
  Bytes a, b;
  Pair(state, in.page.size(), [&] { TurboDecode(in.stream, a); }, [&] { OwnDecode(in.stream, b); });
  int worst = 0;
  for (size_t i = 0; i < a.size() && a.size() == b.size(); ++i) worst = std::max(worst, std::abs(a[i] - b[i]));
  if (a.size() != b.size()) worst = 256;
  state.counters["max_diff"] = worst;
  if (worst > kMaxDecodeDifference) state.SkipWithError("own decoder's pixels differ from libjpeg-turbo's");
}

void BM_Encode(benchmark::State& state, Case c) {
  Inputs& in = InputsFor(c.content, *c.layout);
  Bytes turboStream, ownStream;
  Pair(
      state, in.page.size(), [&] { turboStream = TurboEncode(in.page, *c.layout, kOwnQuality, in.ownTables); },
      [&] { ownStream = OwnEncode(in.page, *c.layout); });
  Bytes decoded;
  TurboDecode(ownStream, decoded, false);
  state.counters["own_psnr"] = Psnr(in.page, decoded);
  TurboDecode(turboStream, decoded, false);
  state.counters["turbo_psnr"] = Psnr(in.page, decoded);
  state.counters["own_kb"] = static_cast<double>(ownStream.size()) / 1024.0;
  state.counters["turbo_kb"] = static_cast<double>(turboStream.size()) / 1024.0;
}

// Keeps each benchmark's counters for the summary at the end.
class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, std::map<std::string, double>> counters;
  std::vector<std::string> order;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.run_type != Run::RT_Iteration || r.error_occurred) continue;
      const std::string name = r.run_name.function_name;
      if (!counters.count(name)) order.push_back(name);
      for (const auto& [key, counter] : r.counters) counters[name][key] = counter.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<Case> cases;
  for (const char* content : kContents)
    for (const Layout& k : kLayouts) cases.push_back({content, &k});
  for (const char* op : {"decode", "encode"})
    for (const Case& c : cases) {
      const std::string name = std::string(op) + "/" + c.content + "/" + c.layout->name;
      auto* b = std::strcmp(op, "decode") == 0 ? benchmark::RegisterBenchmark(name.c_str(), BM_Decode, c)
                                               : benchmark::RegisterBenchmark(name.c_str(), BM_Encode, c);
      b->Unit(benchmark::kMillisecond)->MinTime(1.0);
    }
  benchmark::Initialize(&argc, argv);
  SummaryReporter reporter;
  const size_t ran = benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\nown codec against libjpeg-turbo: turbo time / own time (fastest runs)\n");
  int missed = 0;
  for (const std::string& name : reporter.order) {
    auto& c = reporter.counters[name];
    const bool decode = name.rfind("decode", 0) == 0;
    const double goal = decode ? 1.0 : 0.8;
    missed += c["ratio"] < goal;
    if (decode)
      std::printf("  %-22s %.2f (goal %.1f)  own %.1f ms, turbo %.1f ms, pixels within %g\n", name.c_str(), c["ratio"],
                  goal, c["own_ms"], c["turbo_ms"], c["max_diff"]);
    else
      std::printf("  %-22s %.2f (goal %.1f)  own %.1f ms, turbo %.1f ms, PSNR own %.2f dB / turbo %.2f dB, "
                  "size own %.0f KiB / turbo %.0f KiB\n",
                  name.c_str(), c["ratio"], goal, c["own_ms"], c["turbo_ms"], c["own_psnr"], c["turbo_psnr"],
                  c["own_kb"], c["turbo_kb"]);
  }
  std::printf("%d of %zu below their goal\n", missed, reporter.order.size());
  benchmark::Shutdown();
  // A decode whose pixels were wrong reports no ratio: the run fails.
  return reporter.order.size() == ran ? 0 : 1;
}
