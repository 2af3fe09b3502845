// The shape every export shares: entry and exit log lines, the handle mapped to its context,
// the device lock around device talk, a failure without its own code turned into the context's
// last error, and no exception leaving the library.
#pragma once
#include <cstdint>
#include <initializer_list>
#include <new>

#include "core/DeviceContext.h"
#include "core/Log.h"
#include "qxdrv.h"

#define QX_EXPORT extern "C" __attribute__((visibility("default")))

namespace qx {

// Raised inside an export body; its code becomes the result. 0 stands for the context's last
// error (or its last message when no error is stored).
struct ExportFailure {
  int32_t code;
};
[[noreturn]] inline void FailExport(int32_t code) { throw ExportFailure{code}; }

// The context of a handle, or null when the driver is not started or the handle is unknown.
DeviceContext* MapHandle(uint32_t handle);

// What an export reports for a failure: an explicit code, else the context's last error or last
// message; a failure that finds neither still never reads as success.
int32_t FailureResult(const DeviceContext* ctx, int32_t code);

// Copies the I/O object's last status into the context's last error (a failed device operation).
void KeepDeviceStatus(DeviceContext* ctx);

// Holds the context's device lock for a scope; released on every way out. When the lock cannot
// be taken the I/O object's status becomes the last error and the export fails with it.
class DeviceLockScope {
 public:
  explicit DeviceLockScope(DeviceContext* ctx);
  ~DeviceLockScope();
  DeviceLockScope(const DeviceLockScope&) = delete;
  DeviceLockScope& operator=(const DeviceLockScope&) = delete;

 private:
  DeviceContext* ctx_;
};

// Runs an export body and turns whatever it raises into a result.
template <class Body>
int32_t GuardBody(DeviceContext* ctx, Body&& body) noexcept {
  try {
    const int32_t result = body();
    return result;
  } catch (const ExportFailure& failure) {
    return FailureResult(ctx, failure.code);
  } catch (const std::bad_alloc&) {
    if (ctx != nullptr) ctx->status.LastError = QX_ALLOCATE_MEMORY_FAILED;
    return QX_ALLOCATE_MEMORY_FAILED;
  } catch (...) {
    return FailureResult(ctx, QX_UNKNOWN_ERROR);
  }
}

// The log lines of a device export: the entry format takes the handle's value, the exit format
// the result.
struct ExportLog {
  const char* entry;
  const char* exit;
};

inline bool AnyNull(std::initializer_list<const void*> pointers) {
  for (const void* p : pointers) {
    if (p == nullptr) return true;
  }
  return false;
}

// The common shape of an export that works on a device: log the entry (the handle's value, 0 for
// a null pointer, which is never read), check the handle pointer and the pointers the export
// cannot do without (-2005), map the handle (-2019), clear a stale last error, run the body, log
// the exit.
template <class Body>
int32_t RunDeviceExport(const ExportLog& log, const uint32_t* handle,
                        std::initializer_list<const void*> required, Body&& body) noexcept {
  PrintLog(1, log.entry, handle != nullptr ? *handle : 0u);
  int32_t result;
  if (handle == nullptr || AnyNull(required)) {
    result = QX_PARAMETER_CHECK_ERROR;
  } else if (DeviceContext* ctx = MapHandle(*handle); ctx == nullptr) {
    result = QX_NOT_FIND_SCANNER;
  } else {
    // A running job keeps its error for the export that ends the page.
    if (ctx->job.JobRunning.load() == 0) ctx->status.LastError = 0;
    result = GuardBody(ctx, [&] { return body(ctx); });
  }
  PrintLog(1, log.exit, result);
  return result;
}

// Checks a versioned application record: null or a version other than 200 is refused with
// -2005 (the version is logged).
void RequireVersion200(const void* record);
// Refuses a null pointer argument with -2005.
inline void RequirePointer(const void* pointer) {
  if (pointer == nullptr) FailExport(QX_PARAMETER_CHECK_ERROR);
}

}  // namespace qx
