// What the scan benchmarks measure with: CPU clocks and a CRC-32C of what a sink received.
#pragma once
#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace qxbench {

inline double CpuSeconds(clockid_t clock) {
  timespec t{};
  clock_gettime(clock, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}
inline double ProcessCpuSeconds() { return CpuSeconds(CLOCK_PROCESS_CPUTIME_ID); }

// CPU seconds of one memcpy of `from` into `to` (as large), two buffers already in memory: the
// best of three. The reference the scan benchmarks measure against in the same run.
inline double MemcpyCpuSeconds(const std::vector<uint8_t>& from, std::vector<uint8_t>& to) {
  double best = 1e9;
  for (int i = 0; i < 3; ++i) {
    const double t0 = ProcessCpuSeconds();
    std::memcpy(to.data(), from.data(), from.size());
    benchmark::DoNotOptimize(to.data());
    benchmark::ClobberMemory();
    best = std::min(best, ProcessCpuSeconds() - t0);
  }
  return best;
}

// CRC-32C, carried on over any split of the bytes, so that a sink's pieces add up to the page's.
#if defined(__x86_64__)
__attribute__((target("sse4.2"))) inline uint32_t Crc32c(uint32_t crc, const uint8_t* bytes, size_t count) {
  uint64_t c = ~crc;
  size_t i = 0;
  for (; i + 8 <= count; i += 8) {
    uint64_t word;
    std::memcpy(&word, bytes + i, 8);
    c = __builtin_ia32_crc32di(c, word);
  }
  uint32_t c32 = static_cast<uint32_t>(c);
  for (; i < count; ++i) c32 = __builtin_ia32_crc32qi(c32, bytes[i]);
  return ~c32;
}
#else
inline uint32_t Crc32c(uint32_t crc, const uint8_t* bytes, size_t count) {
  crc = ~crc;
  for (size_t i = 0; i < count; ++i) {
    crc ^= bytes[i];
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0x82F63B78u & (0u - (crc & 1u)));
  }
  return ~crc;
}
#endif

}  // namespace qxbench
