// The job-control bodies of the scan exports: page start and end, cancel, read mode and the job
// stop, with the page-mode handshake between the application's thread and the reader thread.
#pragma once
#include <cstdint>

#include "qxdrv.h"

namespace qx {

struct DeviceContext;

// The job start of the first page. False leaves the reason in the context's last error; what the
// start built stays for the job end. A context may carry its own (a test's); else kJobStart.
struct JobStartHook {
  bool (*startJob)(DeviceContext* ctx);
};
extern const JobStartHook kJobStart;
const JobStartHook& JobStartOf(const DeviceContext* ctx);

int32_t StartScan(DeviceContext* ctx, uint32_t callerId, uint32_t* handle, ScanCallback callback,
                  uint32_t blockSize);
// control 0 ends the page (and the job when it is over), 1 cancels; any other value does nothing.
int32_t StopScan(DeviceContext* ctx, uint32_t control);
// The cancel of StopScan(1): sets the cancel of a running job and wakes a reader that waits for
// the next page; it waits for nothing, on any thread (`fromApThread` tells the page's own thread).
void CancelScan(DeviceContext* ctx, bool fromApThread);
int32_t StartRead(DeviceContext* ctx, uint32_t callerId, uint32_t* handle, ScanCallback callback,
                  uint32_t blockSize);
int32_t StopRead(DeviceContext* ctx);
int32_t StopJob(DeviceContext* ctx);
// The same bodies with the export's entry and exit lines: the cancel the page's thread makes for
// the callback's "cancel", and the stop of a job the driver ends itself.
void CancelAsStopScan(DeviceContext* ctx, bool fromApThread);
int32_t StopJobAsExport(DeviceContext* ctx, const uint32_t* handle);

// Wakes the reader waiting for the next page and waits until it has left the wait, it is done,
// or the job has ended, whichever thread ends it.
void PageModeHandshake(DeviceContext* ctx);

}  // namespace qx
