// Processor instructions: the time-stamp counter and identification, with portable fallbacks.
#pragma once
#include <cstdint>
#include <string>

namespace qx {

// The processor's time-stamp counter; off x86-64, a monotonic nanosecond count.
uint64_t ReadTimeStamp();

// Runs the identification instruction with `leaf` (also the sub-leaf) and stores eax, ebx, ecx,
// edx in that order. Off x86-64 all four are 0.
void CpuId(uint32_t leaf, uint32_t regs[4]);

// The brand text of the extended leaves 0x80000002..4, empty when the processor has none.
std::string CpuBrandString();

// Processors the process may run on (set bits of the affinity mask).
uint32_t ProcessorCount();
// The low 64 bits of the process affinity mask.
uint64_t ProcessAffinityMask();

// For the length of a clock measurement: binds the calling thread to the first processor it may
// run on and raises its priority as far as the system allows; both are restored at the end.
class TimingScope {
 public:
  TimingScope();
  ~TimingScope();
  TimingScope(const TimingScope&) = delete;
  TimingScope& operator=(const TimingScope&) = delete;

 private:
  alignas(8) unsigned char savedMask_[128] = {};
  bool pinned_ = false;
  bool raised_ = false;
  int savedNice_ = 0;
};

}  // namespace qx
