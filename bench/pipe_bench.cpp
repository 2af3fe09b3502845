// Pipe throughput against memcpy of the same bytes, measured in the same run.
//
// A producer thread writes pages of 256 KiB packets (header, then payload) as the IOThread does;
// the consumer takes requests of 64 KiB, 1 MiB or a whole page, filling each from as many packets
// as it needs. The counter "vs_memcpy" is the pipe's rate divided by the rate of one memcpy of the
// same bytes, timed just before each pipe run; the reported time is the pipe's alone.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "pipeline/Packet.h"
#include "pipeline/Pipe.h"

namespace {

constexpr uint32_t kPayload = 256 * 1024;
constexpr uint32_t kPacketsPerPage = 40;  // 10 MiB pages
constexpr uint32_t kPages = 4;
constexpr uint64_t kPageBytes = uint64_t{kPayload} * kPacketsPerPage;
constexpr uint64_t kTotalBytes = kPageBytes * kPages;
// The middle-pipe sizes of a job with this block: 12 and 20 blocks and headers.
constexpr uint64_t kMinimum = 12 * (kPayload + 28);
constexpr uint64_t kMaximum = 20 * (kPayload + 28);

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

void Produce(qx::Pipe* pipe, const uint8_t* payload) {
  for (uint32_t page = 0; page < kPages; ++page) {
    for (uint32_t packet = 0; packet < kPacketsPerPage; ++packet) {
      qx::PacketHeader header = qx::MakePacketHeader(qx::kPacketData);
      header.dwSize = header.dwEffectiveSize = kPayload;
      header.blLastImage = packet + 1 == kPacketsPerPage;
      pipe->Write(qx::kPacketHeaderSize, &header);
      pipe->Write(kPayload, payload);
    }
  }
}

// Requests of `request` bytes (0: a whole page) filled packet by packet into the page buffer.
void Consume(qx::Pipe* pipe, uint8_t* page, uint64_t request) {
  if (request == 0) request = kPageBytes;
  uint32_t remaining = 0;
  uint64_t taken = 0, inPage = 0;
  while (taken < kTotalBytes) {
    uint64_t filled = 0;
    while (filled < request && taken < kTotalBytes) {
      if (remaining == 0) {
        qx::PacketHeader header;
        pipe->Read(qx::kPacketHeaderSize, &header);
        remaining = header.dwSize;
        continue;
      }
      uint32_t piece = static_cast<uint32_t>(std::min<uint64_t>(remaining, request - filled));
      if (inPage + piece > kPageBytes) inPage = 0;
      pipe->Read(piece, page + inPage);
      inPage += piece;
      remaining -= piece;
      filled += piece;
      taken += piece;
    }
  }
}

void BM_Pipe(benchmark::State& state) {
  const bool spool = state.range(0) != 0;
  const uint64_t request = static_cast<uint64_t>(state.range(1));
  std::vector<uint8_t> payload(kPayload, 0x5A);
  std::vector<uint8_t> page(kPageBytes, 0);
  std::vector<uint8_t> source(kTotalBytes, 0x33), copy(kTotalBytes, 0);
  double pipeSeconds = 0, memcpySeconds = 0;
  for (auto _ : state) {
    auto m0 = Clock::now();
    std::memcpy(copy.data(), source.data(), kTotalBytes);
    benchmark::DoNotOptimize(copy.data());
    auto m1 = Clock::now();
    memcpySeconds += Seconds(m0, m1);

    qx::Pipe pipe;
    if (!pipe.InitPipe(1, spool ? 0 : int64_t{1} << 30, kMinimum, kMaximum)) {
      state.SkipWithError("pipe could not be made");
      return;
    }
    auto p0 = Clock::now();
    std::thread producer(Produce, &pipe, payload.data());
    Consume(&pipe, page.data(), request);
    producer.join();
    auto p1 = Clock::now();
    pipeSeconds += Seconds(p0, p1);
    state.SetIterationTime(Seconds(p0, p1));
    benchmark::DoNotOptimize(page.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotalBytes));
  state.counters["vs_memcpy"] = pipeSeconds > 0 ? memcpySeconds / pipeSeconds : 0;
  state.counters["memcpy_GBps"] =
      memcpySeconds > 0 ? static_cast<double>(state.iterations() * kTotalBytes) / memcpySeconds / 1e9 : 0;
  state.SetLabel(std::string(spool ? "spool" : "memory") + ", request " +
                 (request == 0 ? std::string("whole page") : std::to_string(request / 1024) + " KiB"));
}

BENCHMARK(BM_Pipe)
    ->ArgsProduct({{0, 1}, {64 * 1024, 1024 * 1024, 0}})
    ->ArgNames({"spool", "request"})
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
