// Allocation with failure on request.
#include "platform/Alloc.h"

#include <atomic>
#include <cstdlib>

namespace qx {

namespace {
// Wraps malloc, calloc and free, and lets two process-wide countdowns decide when an allocation
// returns null instead.
std::atomic<bool> g_armed{false};
std::atomic<int64_t> g_okLeft{0};
std::atomic<int64_t> g_failLeft{0};

bool ShouldFail() {
  if (!g_armed.load(std::memory_order_relaxed)) return false;
  // fetch_sub returns the value before the subtraction: armed with 2 and 1, two calls pass, the
  // third fails, and the fourth disarms the seam and passes.
  if (g_okLeft.fetch_sub(1) > 0) return false;
  if (g_failLeft.fetch_sub(1) > 0) return true;
  g_armed.store(false);
  return false;
}
}  // namespace

void* QxAlloc(size_t size) {
  if (ShouldFail()) return nullptr;
  // malloc(0) may return null, which a caller would take for exhaustion.
  return std::malloc(size == 0 ? 1 : size);
}

void* QxAllocZero(size_t size) {
  if (ShouldFail()) return nullptr;
  return std::calloc(1, size == 0 ? 1 : size);
}

void QxFree(void* block) { std::free(block); }

void FailAllocationsAfter(uint32_t okCount, uint32_t failCount) {
  g_okLeft.store(okCount);
  g_failLeft.store(failCount);
  g_armed.store(failCount > 0);
}

void FailAllocationsClear() { g_armed.store(false); }

}  // namespace qx
