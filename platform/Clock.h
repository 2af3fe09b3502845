// Clocks: performance counter, tick count, local and system time, and the test clock.
#pragma once
#include <cstdint>

namespace qx {

// CLOCK_MONOTONIC in nanoseconds; the frequency is therefore 1e9.
uint64_t PerfCounter();
uint64_t PerfFrequency();

// Milliseconds since an arbitrary origin (monotonic), 32-bit like the system tick count.
uint32_t TickCount();

struct SystemTime {
  uint16_t year, month, dayOfWeek, day, hour, minute, second, milliseconds;
};
SystemTime LocalTime();
SystemTime UtcTime();
// Seconds since 1970-01-01 UTC.
int64_t UnixTimeNow();

// Test clock: every SleepMs (and every wait in the layer that polls) is divided by `divisor`
// (1 = real time). Tests speed up 10 ms log passes and lock polls with it.
void SetSleepDivisor(uint32_t divisor);
uint32_t SleepDivisor();

}  // namespace qx
