// Allocation with failure on request.
//
// Driver code that must report memory exhaustion (-2006) allocates its buffers here; tests make
// the n-th allocation fail.
#pragma once
#include <cstddef>
#include <cstdint>

namespace qx {

// malloc/calloc/free that honour the failure seam. QxAllocZero returns zeroed memory.
void* QxAlloc(size_t size);
void* QxAllocZero(size_t size);
void QxFree(void* block);

// Test seam: after `okCount` more successful allocations, the next `failCount` fail.
// FailAllocationsClear() turns it off. The seam is process-wide.
void FailAllocationsAfter(uint32_t okCount, uint32_t failCount = 1);
void FailAllocationsClear();

}  // namespace qx
