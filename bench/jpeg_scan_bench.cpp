// The JPEG threads alone on pipes the benchmark fills, against the image library doing the same
// work in the same run: A4 pages at 300 dpi, gray and colour, one and two sides.
//
// DeviceJpegAsRaw: the scanner's JPEG of each side through the JpegDecodeThread into raw lines;
// its reference DecodeCodec decodes the same streams strip by strip with the library's decoder.
// RawReencodedToJpeg: raw pages through the JpegEncodeThread into one stream a side; its
// reference EncodeCodec feeds the same lines to the library's page assembly and drains it.
// Counters: ms a page (wall time of the thread's run, the pipes filled before it starts),
// "vs_usb2": the rate of the pages' raw lines over the USB 2.0 link rate (about 40 MB/s),
// and on the thread rows "overhead_pct": the time over the codec's own for the same pages
// (goal: under 10).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <vector>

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

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;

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

  // Runs the thread to its end; the seconds it took.
  double Run() {
    qx::JobThread slot{};
    const auto t0 = Clock::now();
    qx::CreateWorkerThread(&slot.handle, decoder_ ? qx::JpegDecodeThread : qx::JpegEncodeThread, &ctx_, &slot.id);
    qx::WaitForHandle(&slot.handle);
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    qx::HandleClose(&slot.handle);
    return seconds;
  }

  // The data bytes of a side's output, the pipe emptied.
  uint64_t TakeData(uint32_t side) {
    qx::Pipe* out = pipes_[2 * side + 1];
    out->SetEndFlag(true);
    uint64_t data = 0;
    qx::PacketHeader h{};
    std::vector<uint8_t> scratch;
    while (out->Read(qx::kPacketHeaderSize, &h)) {
      if (h.type == qx::kPacketData) data += h.dwSize;
      if (h.dwSize != 0 && !out->Read(h.dwSize, nullptr)) break;
    }
    out->SetEndFlag(false);
    return data;
  }

 private:
  bool decoder_;
  BenchScanner scanner_;
  qx::DeviceContext ctx_{};
  std::vector<qx::Pipe*> pipes_;
  uint8_t* buffer_ = nullptr;
};

// The codec's own time for the pages, kept for the thread row that follows its reference row.
double g_codecSecondsPerPage[2][2][2] = {};  // [decode?][colour][duplex]

void Report(benchmark::State& state, double seconds, uint64_t pages, uint64_t appBytes, double codecPerPage) {
  const double perPage = seconds / static_cast<double>(pages);
  state.counters["ms_per_page"] = 1000.0 * perPage;
  state.counters["vs_usb2"] = static_cast<double>(appBytes) / seconds / static_cast<double>(qx::kUsb2LinkRate);
  if (codecPerPage > 0) state.counters["overhead_pct"] = 100.0 * (perPage - codecPerPage) / codecPerPage;
}

void DecodeCodec(benchmark::State& state) {
  const bool colour = state.range(0) != 0, duplex = state.range(1) != 0;
  const uint32_t sides = duplex ? 2 : 1;
  std::vector<Bytes> streams;
  for (uint32_t s = 0; s < sides; ++s) streams.push_back(SidePage(colour, s));
  const uint32_t lineBytes = kPixels * (colour ? 3 : 1);
  const uint16_t strip = static_cast<uint16_t>((kBlock / lineBytes) & ~15u);
  double seconds = 0;
  uint64_t pages = 0, bytes = 0;
  for (auto _ : state) {
    for (const Bytes& stream : streams) {
      const auto t0 = Clock::now();
      qx::Ni ni{};
      ni.Jpeg.JPEGDecodeLines = strip;
      for (uint32_t y = 0; y < kLines; y += strip) {
        ni.Jpeg.PosY = static_cast<uint16_t>(y);
        uint8_t* out = nullptr;
        uint32_t size = static_cast<uint32_t>(stream.size());
        int32_t status = 0;
        if (qx::JpegDecoder(stream.data(), &out, &ni, &size, &status) != 0) {
          state.SkipWithError("the codec failed");
          return;
        }
        bytes += static_cast<uint64_t>(std::min<uint32_t>(strip, kLines - y)) * lineBytes;
        qx::FreeMemory(out);
      }
      seconds += std::chrono::duration<double>(Clock::now() - t0).count();
      ++pages;
    }
  }
  if (bytes != pages * static_cast<uint64_t>(kLines) * lineBytes) state.SkipWithError("lines missing");
  g_codecSecondsPerPage[1][colour][duplex] = seconds / static_cast<double>(pages);
  Report(state, seconds, pages, bytes, 0);
}

void DeviceJpegAsRaw(benchmark::State& state) {
  const bool colour = state.range(0) != 0, duplex = state.range(1) != 0;
  const uint32_t sides = duplex ? 2 : 1;
  std::vector<Bytes> streams;
  for (uint32_t s = 0; s < sides; ++s) streams.push_back(SidePage(colour, s));
  const uint64_t pageBytes = static_cast<uint64_t>(kLines) * kPixels * (colour ? 3 : 1);
  double seconds = 0;
  uint64_t pages = 0, bytes = 0;
  for (auto _ : state) {
    ThreadBench bench(colour, duplex, true);
    for (uint32_t s = 0; s < sides; ++s) bench.Feed(s, streams[s], kPiece, true);
    seconds += bench.Run();
    for (uint32_t s = 0; s < sides; ++s) {
      const uint64_t got = bench.TakeData(s);
      if (got != pageBytes) state.SkipWithError("the thread's page is not whole");
      bytes += got;
    }
    pages += sides;
  }
  Report(state, seconds, pages, bytes, g_codecSecondsPerPage[1][colour][duplex]);
}

// The library's page assembly fed in the strips the decoder hands on, then drained.
void EncodeCodec(benchmark::State& state) {
  const bool colour = state.range(0) != 0, duplex = state.range(1) != 0;
  const uint32_t sides = duplex ? 2 : 1;
  std::vector<Bytes> raws;
  for (uint32_t s = 0; s < sides; ++s) raws.push_back(RawSide(colour, s));
  const ScanParameter p = A4(colour, duplex);
  const uint32_t lineBytes = p.dwBytesPerLine;
  const uint32_t strip = (kBlock / lineBytes) & ~15u;
  double seconds = 0;
  uint64_t pages = 0, bytes = 0;
  for (auto _ : state) {
    for (uint32_t s = 0; s < sides; ++s) {
      const auto t0 = Clock::now();
      qx::Ni ni{};
      ni.InImage.ScanType = s == 0 ? 1 : 3;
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
        if (qx::JpegCrop(raws[s].data() + static_cast<size_t>(y) * lineBytes, nullptr, &ni, nullptr, &status,
                         ni.InImage.Line * lineBytes, nullptr) != 0) {
          state.SkipWithError("the codec failed");
          return;
        }
      }
      uint8_t* out = nullptr;
      uint32_t size = 0;
      int32_t height = 0;
      if (qx::JpegCrop(nullptr, &out, &ni, &size, &status, 0, &height) != 0 || out == nullptr) {
        state.SkipWithError("the codec failed");
        return;
      }
      if (size == 0) state.SkipWithError("no stream");
      bytes += static_cast<uint64_t>(kLines) * lineBytes;  // the page's raw lines
      qx::FreeMemory(out);
      qx::JpegCrop(nullptr, nullptr, &ni, nullptr, &status, 0, nullptr);
      seconds += std::chrono::duration<double>(Clock::now() - t0).count();
      ++pages;
    }
  }
  g_codecSecondsPerPage[0][colour][duplex] = seconds / static_cast<double>(pages);
  Report(state, seconds, pages, bytes, 0);
}

void RawReencodedToJpeg(benchmark::State& state) {
  const bool colour = state.range(0) != 0, duplex = state.range(1) != 0;
  const uint32_t sides = duplex ? 2 : 1;
  std::vector<Bytes> raws;
  for (uint32_t s = 0; s < sides; ++s) raws.push_back(RawSide(colour, s));
  const uint32_t lineBytes = kPixels * (colour ? 3 : 1);
  const uint32_t strip = ((kBlock / lineBytes) & ~15u) * lineBytes;  // the decoder's strips
  double seconds = 0;
  uint64_t pages = 0, bytes = 0;
  for (auto _ : state) {
    ThreadBench bench(colour, duplex, false);
    for (uint32_t s = 0; s < sides; ++s) bench.Feed(s, raws[s], strip, true);
    seconds += bench.Run();
    for (uint32_t s = 0; s < sides; ++s) {
      if (bench.TakeData(s) == 0) state.SkipWithError("no stream");
      bytes += static_cast<uint64_t>(kLines) * lineBytes;  // the page's raw lines
    }
    pages += sides;
  }
  Report(state, seconds, pages, bytes, g_codecSecondsPerPage[0][colour][duplex]);
}

#define JPEG_ROWS(f) \
  BENCHMARK(f)->ArgNames({"colour", "duplex"})->Args({0, 0})->Args({1, 0})->Args({0, 1})->Args({1, 1}) \
      ->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime()

JPEG_ROWS(DecodeCodec);
JPEG_ROWS(DeviceJpegAsRaw);
JPEG_ROWS(EncodeCodec);
JPEG_ROWS(RawReencodedToJpeg);

}  // namespace

BENCHMARK_MAIN();
