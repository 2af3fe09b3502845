// Page and job control on the application's thread: the page start resets the read path, the page
// end takes the rest of the page out of the read pipes and decides whether the job goes on, and
// the job end stops, joins and frees everything the job made and gives the device back.
#pragma once
#include <cstdint>

namespace qx {

struct DeviceContext;

// Always 1.
int StartPage(DeviceContext* ctx);
// 1, or 0 when the page or its end packet carried a failure (then in the last error).
int EndPage(DeviceContext* ctx);
// 1, or 0 when the drain of a continuous job found a failure status. Safe after a job start that
// failed halfway, and safe to call again.
int EndJob(DeviceContext* ctx);

// The application-side dump names of the page numbered `page`; the front file is deleted, and the
// rear one in a one-pass duplex job. Only above debug level 2.
void SetApDumpNames(DeviceContext* ctx, uint32_t page);
// A continuous job's next page gets dump files of its own.
void NextContinuousDumpPage(DeviceContext* ctx);

// Wakes a reader thread that waits for the next page in page mode, without waiting for it.
void WakePageModeWait(DeviceContext* ctx);

}  // namespace qx
