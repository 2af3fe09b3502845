// The job's only reader of the scanner: runs the job's device steps, then reads the job page by
// page into the IO pipes as packets, and closes every page and the job with end packets.
#pragma once
#include <cstdint>

namespace qx {

struct DeviceContext;

// The thread procedure; the argument is the job's DeviceContext. It reports nothing but packets.
uint32_t IOThread(void* context);

// One data packet from the front IO part of the transfer buffer at `offset` into the front IO
// pipe; with `dual` the same bytes of the rear IO part follow in the rear IO pipe, without a
// header. The packet carries the pending message of the context, which is then cleared.
void WriteImageData(DeviceContext* ctx, bool dual, bool last, uint32_t size, uint32_t effectiveSize,
                    uint32_t offset);
// Into the front IO pipe while the end-of-file counter is even, the rear one while it is odd.
void WriteEofDuplexData(DeviceContext* ctx, uint32_t eofCounter, bool last, uint32_t size,
                        uint32_t effectiveSize, uint32_t offset);
// Into the front IO pipe when `front` is set, else the rear one.
void WriteInterleavedDuplexData(DeviceContext* ctx, bool front, bool last, uint32_t size,
                                uint32_t effectiveSize, uint32_t offset);

// The page-mode wait of the reader: marks it waiting and waits for QXStartScan's signal, unless a
// cancel is already set. Returns whether the cancel flag is set afterwards.
bool WaitForPageStart(DeviceContext* ctx);

}  // namespace qx
