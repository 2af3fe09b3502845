// The job's cancel flag as the pipeline threads see it.
#pragma once
#include "core/DeviceContext.h"
#include "platform/Sync.h"

namespace qx {

// True when a cancel was asked for. Reads the flag under the context's lock, which DoCancel and
// the page end take when they write it.
inline bool CancelRequested(DeviceContext* ctx) {
  CritSecGuard guard(&ctx->progress.cs);
  return ctx->progress.Cancel != 0;
}

}  // namespace qx
