// The job start: takes the device for the job, checks paper and readiness, downloads what the
// device needs, derives the job flags, builds the stage chains, and then the buffers, pipes and
// threads (JobBuffers.h).
#pragma once
#include <cstdint>

#include "qxdrv.h"

namespace qx {

struct DeviceContext;

inline constexpr uint32_t kHwProcessBlockLength = 68;
inline constexpr uint32_t kDuplexAnswerLength = 7;
// The caller id of the one host that gets the gray invert workaround.
inline constexpr uint32_t kInvertWorkaroundCallerId = 919919;

// True when the job runs; false with the failure in the context's last error. A failed start
// gives back everything it made and took (see AbandonJobStart), so the device sees no lock or
// unit held after it.
bool StartJob(DeviceContext* ctx);

// Gives back what a job start made and took, whatever part of it exists: the threads, buffers
// and pipes, the stage chains, then the reserved unit and the device lock, each only when the
// job took it. The job end uses it for the same things. Safe to call again.
void AbandonJobStart(DeviceContext* ctx);

// True only when the current folder is the system folder and the host's file name does not
// contain "paperport" (in any case).
bool CheckHostApplication();

// The block that carries one side's hardware image-processing settings (side 0 front, 1 rear).
void BuildHWProcessBlock(const HWImageProcParam& param, uint16_t side,
                         uint8_t block[kHwProcessBlockLength]);

// JPEG quality and sampling of the device's quantisation tables for a working ScanMode; the
// sampling is -1 for a JPEG mode without one.
int32_t JpegQualityFor(uint32_t scanMode, uint16_t xRes);
int32_t JpegSamplingFor(uint32_t scanMode);

}  // namespace qx
