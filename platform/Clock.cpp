// Clocks over clock_gettime, and the test clock's divisor.
#include "platform/Clock.h"

#include <time.h>

#include <atomic>

namespace qx {

namespace {
// Reads the monotonic clock for intervals and the realtime clock for calendar time; local and UTC
// time differ only in the conversion that fills the tm before FromTm. The sleep divisor is just
// kept here for the code that waits.
std::atomic<uint32_t> g_sleepDivisor{1};

uint64_t Nanoseconds(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

SystemTime FromTm(const tm& t, long nanoseconds) {
  SystemTime s{};
  // tm counts years from 1900 and months from 0, so 124 and 0 become 2024 and 1.
  s.year = static_cast<uint16_t>(t.tm_year + 1900);
  s.month = static_cast<uint16_t>(t.tm_mon + 1);
  s.dayOfWeek = static_cast<uint16_t>(t.tm_wday);
  s.day = static_cast<uint16_t>(t.tm_mday);
  s.hour = static_cast<uint16_t>(t.tm_hour);
  s.minute = static_cast<uint16_t>(t.tm_min);
  s.second = static_cast<uint16_t>(t.tm_sec);
  s.milliseconds = static_cast<uint16_t>(nanoseconds / 1000000);
  return s;
}
}  // namespace

uint64_t PerfCounter() { return Nanoseconds(CLOCK_MONOTONIC); }
uint64_t PerfFrequency() { return 1000000000ull; }
// The cast keeps the low 32 bits, so the count wraps after about 49.7 days; compare readings by
// unsigned subtraction.
uint32_t TickCount() { return static_cast<uint32_t>(Nanoseconds(CLOCK_MONOTONIC) / 1000000ull); }

SystemTime LocalTime() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  tm t{};
  localtime_r(&ts.tv_sec, &t);
  return FromTm(t, ts.tv_nsec);
}

SystemTime UtcTime() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  tm t{};
  gmtime_r(&ts.tv_sec, &t);
  return FromTm(t, ts.tv_nsec);
}

int64_t UnixTimeNow() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec);
}

// Zero is stored as 1 because readers divide by this value.
void SetSleepDivisor(uint32_t divisor) { g_sleepDivisor.store(divisor == 0 ? 1 : divisor); }
uint32_t SleepDivisor() { return g_sleepDivisor.load(); }

}  // namespace qx
