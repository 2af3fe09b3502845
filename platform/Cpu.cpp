// Processor instructions over the compiler's intrinsics, and the affinity mask.
#include "platform/Cpu.h"

#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/Clock.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <x86intrin.h>
// Reads the time stamp and identification data of the processor, with substitutes where the x86
// instructions are missing, and counts the processors open to the process. TimingScope builds on
// the same affinity calls: its constructor saves the old settings and its destructor puts back
// only what was really changed.
#define QX_HAVE_X86 1
#endif

namespace qx {

uint64_t ReadTimeStamp() {
#ifdef QX_HAVE_X86
  return __rdtsc();
#else
  return PerfCounter();
#endif
}

void CpuId(uint32_t leaf, uint32_t regs[4]) {
#ifdef QX_HAVE_X86
  unsigned a = 0, b = 0, c = 0, d = 0;
  __cpuid_count(leaf, leaf, a, b, c, d);
  regs[0] = a;
  regs[1] = b;
  regs[2] = c;
  regs[3] = d;
#else
  (void)leaf;
  regs[0] = regs[1] = regs[2] = regs[3] = 0;
#endif
}

std::string CpuBrandString() {
  uint32_t regs[4];
  // The base extended leaf returns the highest extended leaf in eax; asking for a leaf beyond it
  // would not give brand text.
  CpuId(0x80000000u, regs);
  if (regs[0] < 0x80000004u) return {};
  // Three leaves of 16 bytes make 48 characters, and the 49th byte stays zero as the terminator.
  char text[49] = {};
  for (uint32_t i = 0; i < 3; ++i) {
    CpuId(0x80000002u + i, regs);
    std::memcpy(text + 16 * i, regs, 16);
  }
  return std::string(text);  // stops at the first zero
}

uint32_t ProcessorCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) != 0) {
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? static_cast<uint32_t>(n) : 1;
  }
  int n = CPU_COUNT(&set);
  return n > 0 ? static_cast<uint32_t>(n) : 1;
}

uint64_t ProcessAffinityMask() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) != 0) return 1;
  uint64_t mask = 0;
  // Processors numbered 64 and up have no bit here, so ProcessorCount can be larger than the
  // number of bits set.
  for (int i = 0; i < 64; ++i) {
    if (CPU_ISSET(i, &set)) mask |= uint64_t{1} << i;
  }
  return mask;
}

TimingScope::TimingScope() {
  static_assert(sizeof(cpu_set_t) <= sizeof(savedMask_), "affinity mask storage too small");
  cpu_set_t old;
  CPU_ZERO(&old);
  if (sched_getaffinity(0, sizeof(old), &old) == 0) {
    std::memcpy(savedMask_, &old, sizeof(old));
    for (int i = 0; i < CPU_SETSIZE; ++i) {
      if (!CPU_ISSET(i, &old)) continue;
      cpu_set_t one;
      CPU_ZERO(&one);
      CPU_SET(i, &one);
      pinned_ = sched_setaffinity(0, sizeof(one), &one) == 0;
      // Only the lowest allowed processor is tried; if binding fails, the thread keeps its old
      // mask.
      break;
    }
  }
  // Raising the priority needs a privilege most processes lack; without it the clock is measured
  // at the normal priority.
  pid_t tid = static_cast<pid_t>(syscall(SYS_gettid));
  // getpriority can return -1 as a real nice value, so only errno, cleared first, tells a failure
  // apart.
  errno = 0;
  int nice = getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
  if (errno == 0) {
    savedNice_ = nice;
    raised_ = setpriority(PRIO_PROCESS, static_cast<id_t>(tid), -20) == 0;
  }
}

// Must run on the thread that ran the constructor, because both calls act on the calling thread.
TimingScope::~TimingScope() {
  if (raised_) {
    pid_t tid = static_cast<pid_t>(syscall(SYS_gettid));
    setpriority(PRIO_PROCESS, static_cast<id_t>(tid), savedNice_);
  }
  if (pinned_) {
    cpu_set_t old;
    std::memcpy(&old, savedMask_, sizeof(old));
    sched_setaffinity(0, sizeof(old), &old);
  }
}

}  // namespace qx
