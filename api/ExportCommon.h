// The shape every export shares: entry and exit log lines, the handle mapped to its context,
// the device lock around device talk, a failure without its own code turned into the context's
// last error, and no exception leaving the library.
#pragma once
#include <atomic>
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

// ---- Which exports run beside which ----
//
// The one rule of the export layer (include/qxdrv.h states it for application writers):
// - QXInitializeDriver and QXTerminateDriver run alone: they wait until the exports under way
//   have returned, and exports that come meanwhile wait for them (DriverUseScope).
// - On one device the exports run one at a time, first come first served, each for its whole
//   run (the device's export gate, ExportGateScope), so the context has one writer at a time.
// - Beside them, at any time: the cancel (QXStopScan with control 1, and the cancel that
//   QXStopJob sends before it waits for its turn to end the job), QXReadPushButton (a handle of
//   its own, no device lock), and while a job runs QXDeviceStatus (-2001) and QXSensorStatus
//   (answered from the job's state). They read only atomics and what the job keeps under cs.
// - An export called from inside the callback, on the page's own thread, never waits for the
//   gate that another thread holds (that thread may be waiting for this very page): it answers
//   -2001 instead.
enum class ExportRole : uint8_t {
  kSerial,           // through the device's export gate
  kBeside,           // never through the gate
  kBesideDuringJob,  // beside while a job runs, else through the gate
};

// The log lines of a device export: the entry format takes the handle's value, the exit format
// the result; and the export's place in the rule above.
struct ExportLog {
  const char* entry;
  const char* exit;
  ExportRole role = ExportRole::kSerial;
};

// The driver's use by an export, shared with other exports; exclusive for the driver's start and
// stop. Nested exports on one thread (an export that calls another, or the stop that calls the
// job and device ends) take it once. The page's own thread does not take it: the driver's stop
// waits for that thread before anything it uses goes away.
class DriverUseScope {
 public:
  explicit DriverUseScope(bool exclusive = false);
  ~DriverUseScope();
  DriverUseScope(const DriverUseScope&) = delete;
  DriverUseScope& operator=(const DriverUseScope&) = delete;

 private:
  int taken_ = 0;  // 0 none, 1 shared, 2 exclusive
};

// The device's export gate for a scope. The thread inside may enter again. On the page's own
// thread a gate held by another thread is not waited for: entered() is then false.
class ExportGateScope {
 public:
  explicit ExportGateScope(DeviceContext* ctx);
  ~ExportGateScope();
  bool entered() const { return entered_; }
  ExportGateScope(const ExportGateScope&) = delete;
  ExportGateScope& operator=(const ExportGateScope&) = delete;

 private:
  DeviceContext* ctx_;
  bool entered_ = false;
};

inline bool AnyNull(std::initializer_list<const void*> pointers) {
  for (const void* p : pointers) {
    if (p == nullptr) return true;
  }
  return false;
}

// Runs a body in its place of the rule. Through the gate, a stale last error is cleared first
// (a running job keeps its error for the export that ends the page); beside it nothing is
// written but what the body writes.
template <class Body>
int32_t RunInRole(DeviceContext* ctx, ExportRole role, Body&& body) noexcept {
  const bool beside = role == ExportRole::kBeside ||
                      (role == ExportRole::kBesideDuringJob && ctx->job.JobRunning.load() != 0);
  if (beside) return GuardBody(ctx, [&] { return body(ctx); });
  ExportGateScope gate(ctx);
  if (!gate.entered()) return QX_SCANNER_BUSY;
  if (ctx->job.JobRunning.load() == 0) ctx->status.LastError = 0;
  return GuardBody(ctx, [&] { return body(ctx); });
}

// The common shape of an export that works on a device: log the entry (the handle's value, 0 for
// a null pointer, which is never read), check the handle pointer and the pointers the export
// cannot do without (-2005), map the handle (-2019), run the body in its role, log the exit.
template <class Body>
int32_t RunDeviceExport(const ExportLog& log, const uint32_t* handle,
                        std::initializer_list<const void*> required, Body&& body) noexcept {
  PrintLog(1, log.entry, handle != nullptr ? *handle : 0u);
  int32_t result;
  if (handle == nullptr || AnyNull(required)) {
    result = QX_PARAMETER_CHECK_ERROR;
  } else {
    DriverUseScope use;
    DeviceContext* ctx = MapHandle(*handle);
    result = ctx == nullptr ? QX_NOT_FIND_SCANNER : RunInRole(ctx, log.role, body);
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
