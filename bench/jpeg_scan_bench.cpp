// The JPEG threads alone on pipes the benchmark fills, against the image library doing the same
// work in the same run: A4 pages at 300 dpi, gray and colour, one and two sides.
//
// DeviceJpegAsRaw: the scanner's JPEG of each side through the JpegDecodeThread into raw lines,
// beside the library's decoder on the same streams in the same strips. RawReencodedToJpeg: raw
// pages through the JpegEncodeThread into one stream a side, beside the library's page assembly
// fed the same lines and drained. Each iteration runs the library on the pages, then the thread,
// so both meet the same load. Both are timed in CPU time: the library's calls (the checksum of
// what they made taken off), and the process while the thread runs less what the consumers that
// drain its output pipes spent (each reads into one reused block, as the read path does). The
// input pipes are filled before the thread starts. Every page the thread hands on must equal the
// library's own output for the same page byte for byte (CRC-32C), else the row fails.
// Counters: "ms_per_page", the thread's CPU a page; "codec_ms_per_page", the library's for the
// same page; "overhead_pct", the one over the other, the median of the iterations' ratios (goal:
// under 10); "vs_usb2", the rate of the
// pages' raw lines on the thread's CPU over the USB 2.0 link rate (about 40 MB/s).
#include <benchmark/benchmark.h>

#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "bench/BenchMeasure.h"
#include "core/DeviceContext.h"
#include "device/CScanner.h"
#include "imagelib/Interface.h"
#include "pipeline/ImageLibGlue.h"
#include "pipeline/JobBuffers.h"
#include "pipeline/JpegDecodeThread.h"
#include "pipeline/JpegEncodeThread.h"
#include "pipeline/Packet.h"
#include "pipeline/Pipe.h"
#include "platform/Alloc.h"
#include "platform/Thread.h"
#include "sim/ImageDelivery.h"
#include "sim/JpegPages.h"
#include "sim/PageSource.h"

namespace {

using Bytes = std::vector<uint8_t>;

using qxbench::CpuSeconds;
using qxbench::Crc32c;
using qxbench::ProcessCpuSeconds;


constexpr uint32_t kPixels = 2480, kLines = 3508;
constexpr uint32_t kBlock = 1u << 20;  // the job's transfer and read block
constexpr uint32_t kPiece = 64u << 10; // the scanner's JPEG in reads of this size

uint32_t JpegMode(bool colour) { return colour ? 0x3000004 : 0x6000002; }

class BenchScanner : public qx::CScanner {
 public:
  BenchScanner() : qx::CScanner(nullptr) {}
  void Use(const ScanParameter& p) {
    application = p;
    working = p;
  }
};

ScanParameter A4(bool colour, bool duplex) {
  ScanParameter p{};
  p.wVersion = 200;
  p.wSize = sizeof p;
  p.wXRes = p.wYRes = 300;
  p.dwPixelNum = kPixels;
  p.dwLineNum = kLines;
  p.byBitsPerPixel = colour ? 24 : 8;
  p.dwBytesPerLine = kPixels * p.byBitsPerPixel / 8;
  p.dwScanMode = JpegMode(colour);
  p.wScanMethod = duplex ? 4 : 1;
  return p;
}

// The scanner's JPEG of a side, as the virtual scanner makes it.
Bytes SidePage(bool colour, uint32_t side) {
  qx::SimPageFormat f;
  f.pixels = kPixels;
  f.lines = kLines;
  f.bitsPerPixel = colour ? 24 : 8;
  f.bytesPerLine = kPixels * f.bitsPerPixel / 8;
  f.xRes = f.yRes = 300;
  f.imageType = colour ? 3 : 4;
  f.subKind = colour ? 1 : 4;
  qx::SimJpegPage page;
  if (!qx::EncodeSimJpegSide(qx::PatternPageSource(), f, 0, side, qx::SimJpegForm::WholeStream, 0,
                             qx::DefaultSimJpegTables(), &page)) {
    return {};
  }
  return page.bytes;
}

Bytes RawSide(bool colour, uint32_t side) {
  qx::SimPageFormat f;
  f.pixels = kPixels;
  f.lines = kLines;
  f.bitsPerPixel = colour ? 24 : 8;
  f.bytesPerLine = kPixels * f.bitsPerPixel / 8;
  return qx::SimRawSide(qx::PatternPageSource(), f, 0, side);
}

// A context with the pipes and buffers of one JPEG thread, one or two sides.
class ThreadBench {
 public:
  ThreadBench(bool colour, bool duplex, bool decoder) : decoder_(decoder) {
    qx::InitDeviceContext(&ctx_);
    scanner_.Use(A4(colour, duplex));
    ctx_.scanner = &scanner_;
    ctx_.job.ReadApParameter = A4(colour, duplex);
    ctx_.job.BlockSize = ctx_.job.ReadBlockSize = kBlock;
    ctx_.flags.TwoSided = duplex ? 1 : 0;
    const uint32_t sides = duplex ? 2 : 1;
    for (uint32_t s = 0; s < sides; ++s) {
      for (uint32_t k = 0; k < 2; ++k) {
        auto* pipe = new qx::Pipe();
        pipe->InitPipe(1, 1ll << 31, 0, 512ull << 20);
        pipes_.push_back(pipe);
      }
      const uint32_t in = decoder ? (s == 0 ? qx::kSlotJpegDecodeInFront : qx::kSlotJpegDecodeInRear)
                                  : (s == 0 ? qx::kSlotJpegEncodeInFront : qx::kSlotJpegEncodeInRear);
      const uint32_t out = decoder ? (s == 0 ? qx::kSlotJpegDecodeOutFront : qx::kSlotJpegDecodeOutRear)
                                   : (s == 0 ? qx::kSlotJpegEncodeOutFront : qx::kSlotJpegEncodeOutRear);
      ctx_.job.PipeSlots[in] = pipes_[2 * s];
      ctx_.job.PipeSlots[out] = pipes_[2 * s + 1];
    }
    const uint64_t buffer = decoder ? kBlock : 2ull * kBlock;
    buffer_ = static_cast<uint8_t*>(qx::QxAllocZero(buffer));
    ctx_.job.JobBuffers[decoder ? qx::kBufJpegDecode : qx::kBufJpegEncode] = buffer_;
    ctx_.job.JpegDecodeBufferSize = decoder ? buffer : 0;
  }
  ~ThreadBench() {
    qx::QxFree(buffer_);
    for (qx::Pipe* p : pipes_) delete p;
    qx::FreeDeviceContext(&ctx_);
  }

  static void Put(qx::Pipe* pipe, uint32_t type, const uint8_t* data, uint32_t size, uint8_t finished = 0) {
    qx::PacketHeader h = qx::MakePacketHeader(type);
    h.bADFStatus = 1;
    h.dwSize = h.dwEffectiveSize = size;
    h.blJobFinished = finished;
    pipe->Write(qx::kPacketHeaderSize, &h);
    if (size != 0) pipe->Write(size, data);
  }

  // One page of a side: its bytes in pieces, the page information, end of page, end packet.
  void Feed(uint32_t side, const Bytes& page, uint32_t piece, bool finished) {
    qx::Pipe* in = pipes_[2 * side];
    for (size_t at = 0; at < page.size(); at += piece) {
      Put(in, qx::kPacketData, page.data() + at, static_cast<uint32_t>(std::min<size_t>(piece, page.size() - at)));
    }
    qx::PageInfo info{};
    info.pixelsPerLine = kPixels;
    info.lines = kLines;
    info.bytesPerLine = ctx_.job.ReadApParameter.dwBytesPerLine;
    const qx::SimJpegTables tables = qx::DefaultSimJpegTables();
    std::memcpy(info.luminanceTable, tables.luma.data(), 64);
    std::memcpy(info.chrominanceTable, tables.chroma.data(), 64);
    Put(in, qx::kPacketPageInfo, reinterpret_cast<const uint8_t*>(&info), sizeof info);
    Put(in, qx::kPacketEndOfPage, nullptr, 0);
    Put(in, qx::kPacketEnd, nullptr, 0, finished ? 1 : 0);
  }

  // What a consumer found in a side's output: its data bytes and their checksum.
  struct Drained {
    uint64_t bytes = 0;
    uint32_t crc = 0;
    double cpu = 0;  // the consumer's own CPU seconds
  };

  // Runs the thread to its end while one consumer a side drains its output up to the side's end
  // packet; the thread's CPU seconds (the process's less the consumers').
  double Run(uint32_t sides, std::vector<Drained>* drained) {
    drained->assign(sides, Drained{});
    qx::JobThread slot{};
    const double cpu0 = ProcessCpuSeconds();
    std::vector<std::thread> consumers;
    for (uint32_t s = 0; s < sides; ++s) consumers.emplace_back([this, s, drained] { Drain(s, &(*drained)[s]); });
    qx::CreateWorkerThread(&slot.handle, decoder_ ? qx::JpegDecodeThread : qx::JpegEncodeThread, &ctx_, &slot.id);
    qx::WaitForHandle(&slot.handle);
    for (std::thread& t : consumers) t.join();
    double cpu = ProcessCpuSeconds() - cpu0;
    for (const Drained& d : *drained) cpu -= d.cpu;
    qx::HandleClose(&slot.handle);
    return cpu;
  }

 private:
  // Reads a side's output as the read path does, into one reused block, to the side's end packet.
  void Drain(uint32_t side, Drained* d) {
    const double t0 = CpuSeconds(CLOCK_THREAD_CPUTIME_ID);
    qx::Pipe* out = pipes_[2 * side + 1];
    std::vector<uint8_t> block(2 * kBlock);
    qx::PacketHeader h{};
    while (out->Read(qx::kPacketHeaderSize, &h)) {
      if (h.dwSize != 0) {
        if (h.dwSize > block.size()) block.resize(h.dwSize);
        if (!out->Read(h.dwSize, block.data())) break;
        if (h.type == qx::kPacketData) {
          d->crc = Crc32c(d->crc, block.data(), h.dwSize);
          d->bytes += h.dwSize;
        }
      }
      if (h.type == qx::kPacketEnd) break;
    }
    d->cpu = CpuSeconds(CLOCK_THREAD_CPUTIME_ID) - t0;
  }

  bool decoder_;
  BenchScanner scanner_;
  qx::DeviceContext ctx_{};
  std::vector<qx::Pipe*> pipes_;
  uint8_t* buffer_ = nullptr;
};

// The library decoding a side's stream in the thread's strips; its CPU seconds (the checksum of
// what it made not counted), or a negative value when it failed.
double CodecDecodePage(const Bytes& stream, bool colour, uint32_t* crc) {
  const uint32_t lineBytes = kPixels * (colour ? 3 : 1);
  const uint16_t strip = static_cast<uint16_t>((kBlock / lineBytes) & ~15u);
  *crc = 0;
  double crcSeconds = 0;
  const double t0 = ProcessCpuSeconds();
  qx::Ni ni{};
  ni.Jpeg.JPEGDecodeLines = strip;
  for (uint32_t y = 0; y < kLines; y += strip) {
    ni.Jpeg.PosY = static_cast<uint16_t>(y);
    uint8_t* out = nullptr;
    uint32_t size = static_cast<uint32_t>(stream.size());
    int32_t status = 0;
    if (qx::JpegDecoder(stream.data(), &out, &ni, &size, &status) != 0) return -1;
    const double c0 = ProcessCpuSeconds();
    *crc = Crc32c(*crc, out, static_cast<size_t>(std::min<uint32_t>(strip, kLines - y)) * lineBytes);
    crcSeconds += ProcessCpuSeconds() - c0;
    qx::FreeMemory(out);
  }
  // The page's decoder context goes, as the thread lets it go at the page's end.
  uint32_t none = 0;
  int32_t status = 0;
  qx::JpegDecoder(nullptr, nullptr, &ni, &none, &status);
  return ProcessCpuSeconds() - t0 - crcSeconds;
}

// The library's page assembly fed a side's raw lines in the strips the decoder hands on, then
// drained; its CPU seconds, or a negative value when it failed.
double CodecEncodePage(const Bytes& raw, bool colour, bool duplex, uint32_t side, uint32_t* crc) {
  const ScanParameter p = A4(colour, duplex);
  const uint32_t lineBytes = p.dwBytesPerLine;
  const uint32_t strip = (kBlock / lineBytes) & ~15u;
  const double t0 = ProcessCpuSeconds();
  qx::Ni ni{};
  ni.InImage.ScanType = side == 0 ? 1 : 3;
  ni.InImage.ScanMode = static_cast<uint8_t>((colour ? 4 : 2) + 0x40);
  ni.InImage.BitsPerPixel = p.byBitsPerPixel;
  ni.InImage.SamplePerPixel = colour ? 3 : 1;
  ni.InImage.Pixel = kPixels;
  ni.InImage.XRes = ni.InImage.YRes = 300;
  ni.InImage.BytesPerLine = static_cast<int32_t>(lineBytes);
  ni.OutImage.Gray.Compression = ni.OutImage.Color.Compression = 2;
  ni.OutImage.Gray.JPEGQuality = ni.OutImage.Color.JPEGQuality = qx::JpegEncodeQuality(p.dwScanMode);
  int32_t status = 0;
  qx::JpegCrop(nullptr, nullptr, &ni, nullptr, &status, 0, nullptr);
  for (uint32_t y = 0; y < kLines; y += strip) {
    ni.InImage.Line = std::min(strip, kLines - y);
    if (qx::JpegCrop(raw.data() + static_cast<size_t>(y) * lineBytes, nullptr, &ni, nullptr, &status,
                     ni.InImage.Line * lineBytes, nullptr) != 0) {
      return -1;
    }
  }
  uint8_t* out = nullptr;
  uint32_t size = 0;
  int32_t height = 0;
  if (qx::JpegCrop(nullptr, &out, &ni, &size, &status, 0, &height) != 0 || out == nullptr || size == 0) return -1;
  const double c0 = ProcessCpuSeconds();
  *crc = Crc32c(0, out, size);
  const double crcSeconds = ProcessCpuSeconds() - c0;
  qx::FreeMemory(out);
  qx::JpegCrop(nullptr, nullptr, &ni, nullptr, &status, 0, nullptr);
  return ProcessCpuSeconds() - t0 - crcSeconds;
}

// The overhead is the median of the iterations' own ratios, so that one iteration that met a
// burst of load on either side does not make the figure.
void Report(benchmark::State& state, double threadSeconds, double codecSeconds, uint64_t pages, uint64_t rawBytes,
            std::vector<double> ratios) {
  if (pages == 0 || ratios.empty()) return;
  const double perPage = threadSeconds / static_cast<double>(pages);
  const double codecPerPage = codecSeconds / static_cast<double>(pages);
  std::sort(ratios.begin(), ratios.end());
  const size_t n = ratios.size();
  const double median = n % 2 == 1 ? ratios[n / 2] : (ratios[n / 2 - 1] + ratios[n / 2]) / 2;
  state.counters["ms_per_page"] = 1000.0 * perPage;
  state.counters["codec_ms_per_page"] = 1000.0 * codecPerPage;
  state.counters["vs_usb2"] = static_cast<double>(rawBytes) / threadSeconds / static_cast<double>(qx::kUsb2LinkRate);
  state.counters["overhead_pct"] = 100.0 * (median - 1.0);
}

// Each iteration runs the library on the pages and then the thread on the same pages, so that
// both sides meet the same load; the sums of the two give the overhead.
void DeviceJpegAsRaw(benchmark::State& state) {
  const bool colour = state.range(0) != 0, duplex = state.range(1) != 0;
  const uint32_t sides = duplex ? 2 : 1;
  std::vector<Bytes> streams;
  for (uint32_t s = 0; s < sides; ++s) streams.push_back(SidePage(colour, s));
  const uint64_t pageBytes = static_cast<uint64_t>(kLines) * kPixels * (colour ? 3 : 1);
  double threadSeconds = 0, codecSeconds = 0;
  uint64_t pages = 0, bytes = 0;
  std::vector<double> ratios;
  for (auto _ : state) {
    std::vector<uint32_t> want(sides);
    double codec = 0;
    for (uint32_t s = 0; s < sides; ++s) {
      const double c = CodecDecodePage(streams[s], colour, &want[s]);
      if (c < 0) return state.SkipWithError("the codec failed");
      codec += c;
    }
    ThreadBench bench(colour, duplex, true);
    for (uint32_t s = 0; s < sides; ++s) bench.Feed(s, streams[s], kPiece, true);
    std::vector<ThreadBench::Drained> got;
    const double thread = bench.Run(sides, &got);
    codecSeconds += codec;
    threadSeconds += thread;
    ratios.push_back(thread / codec);
    for (uint32_t s = 0; s < sides; ++s) {
      if (got[s].bytes != pageBytes) return state.SkipWithError("the thread's page is not whole");
      if (got[s].crc != want[s]) return state.SkipWithError("the thread's lines differ from the library's");
      bytes += got[s].bytes;
    }
    pages += sides;
  }
  Report(state, threadSeconds, codecSeconds, pages, bytes, ratios);
}

void RawReencodedToJpeg(benchmark::State& state) {
  const bool colour = state.range(0) != 0, duplex = state.range(1) != 0;
  const uint32_t sides = duplex ? 2 : 1;
  std::vector<Bytes> raws;
  for (uint32_t s = 0; s < sides; ++s) raws.push_back(RawSide(colour, s));
  const uint32_t lineBytes = kPixels * (colour ? 3 : 1);
  const uint32_t strip = ((kBlock / lineBytes) & ~15u) * lineBytes;  // the decoder's strips
  double threadSeconds = 0, codecSeconds = 0;
  uint64_t pages = 0, bytes = 0;
  std::vector<double> ratios;
  for (auto _ : state) {
    std::vector<uint32_t> want(sides);
    double codec = 0;
    for (uint32_t s = 0; s < sides; ++s) {
      const double c = CodecEncodePage(raws[s], colour, duplex, s, &want[s]);
      if (c < 0) return state.SkipWithError("the codec failed");
      codec += c;
    }
    ThreadBench bench(colour, duplex, false);
    for (uint32_t s = 0; s < sides; ++s) bench.Feed(s, raws[s], strip, true);
    std::vector<ThreadBench::Drained> got;
    const double thread = bench.Run(sides, &got);
    codecSeconds += codec;
    threadSeconds += thread;
    ratios.push_back(thread / codec);
    for (uint32_t s = 0; s < sides; ++s) {
      if (got[s].crc != want[s]) return state.SkipWithError("the thread's stream differs from the library's");
      bytes += static_cast<uint64_t>(kLines) * lineBytes;  // the page's raw lines
    }
    pages += sides;
  }
  Report(state, threadSeconds, codecSeconds, pages, bytes, ratios);
}

#define JPEG_ROWS(f) \
  BENCHMARK(f)->ArgNames({"colour", "duplex"})->Args({0, 0})->Args({1, 0})->Args({0, 1})->Args({1, 1}) \
      ->Unit(benchmark::kMillisecond)->Iterations(9)->UseRealTime()

JPEG_ROWS(DeviceJpegAsRaw);
JPEG_ROWS(RawReencodedToJpeg);

}  // namespace

BENCHMARK_MAIN();
