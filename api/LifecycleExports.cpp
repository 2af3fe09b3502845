// Driver and device lifecycle exports: start and stop the driver, list, open, reset and close
// devices, free handed-out blocks, the ability record and the device status.
#include <cstdint>

#include "device/RegisterModels.h"
#include "device/DeviceCalls.h"
#include "core/DeviceContext.h"
#include "device/DeviceManager.h"
#include "api/DriverHooks.h"
#include "core/DriverState.h"
#include "api/ExportCommon.h"
#include "core/Log.h"
#include "platform/Sync.h"

namespace qx {

namespace {

bool g_glueRunning = false;
// The hooks of the current start; the driver's own while it is not started.
const DriverHooks* g_hooks = &kDriverHooks;

const DriverHooks& ActiveHooks() { return *g_hooks; }

void StopGlue() {
  if (!g_glueRunning) return;
  ActiveHooks().glueTerminate();
  g_glueRunning = false;
}

// Stops every job whose pages have started and closes its device, before the objects the jobs
// use go away.
void StopAllJobs(DeviceManager* manager) {
  for (const DeviceHandleEntry* e = manager->FirstHandleEntry(); e != nullptr; e = e->next) {
    DeviceContext* ctx = e->context;
    if (ctx == nullptr) continue;
    CritSecEnter(&ctx->progress.cs);
    const uint32_t pages = ctx->progress.PagesStarted;
    CritSecLeave(&ctx->progress.cs);
    if (pages == 0) continue;
    uint32_t handle = e->handle;
    ActiveHooks().stopJob(ctx, 0, &handle);
    QXTerminateDevice(0, &handle);
  }
}

void DestroyManager(bool stopJobs) {
  DeviceManager* manager = GetDeviceManager();
  if (manager == nullptr) return;
  if (stopJobs) StopAllJobs(manager);
  SetDeviceManager(nullptr);
  DeviceManager::Destroy(manager);
}

int32_t InitializeDriver(uint32_t value, const DriverTables& tables) {
  SetDriverControlID(ControlIdFromValue(value));
  int32_t result = QX_SUCCESS;
  if (DeviceManager* manager = GetDeviceManager(); manager != nullptr) {
    // Jobs use the contexts that a new enumeration replaces.
    StopAllJobs(manager);
    manager->SetTables(tables.manager);
    manager->EnumerateDevices();
  } else {
    manager = DeviceManager::Create(tables.manager);
    if (manager == nullptr) result = QX_ALLOCATE_MEMORY_FAILED;
    SetDeviceManager(manager);
  }
  // A repeated start keeps the running table: blocks the application holds stay valid until it
  // returns them or the driver stops.
  if (result == QX_SUCCESS && !DriverMemoryTableExists() && !DriverMemoryTableCreate()) {
    result = QX_ALLOCATE_MEMORY_FAILED;
  }
  if (result == QX_SUCCESS) {
    StopGlue();
    const std::string folder = LogFolder();
    result = ActiveHooks().glueStart(DebugLevel(), folder.c_str());
    if (result == QX_SUCCESS) {
      g_glueRunning = true;
    } else {
      ActiveHooks().glueTerminate();
    }
  }
  return result;
}

}  // namespace

int32_t StartDriver(uint32_t value, const DriverTables& tables) {
  int32_t result;
  try {
    LoadLogSettings();
    PrintLog(1, "=> QXInitializeDriver ");
    // Runs alone: the contexts and tables it replaces are what the other exports use.
    DriverUseScope use(/*exclusive=*/true);
    g_hooks = tables.hooks;
    result = InitializeDriver(value, tables);
  } catch (const std::bad_alloc&) {
    result = QX_ALLOCATE_MEMORY_FAILED;
  } catch (...) {
    result = QX_SYSTEM_ERROR;
  }
  if (result != QX_SUCCESS) {
    try {
      DriverUseScope use(/*exclusive=*/true);
      StopGlue();
      DriverMemoryTableDestroy();
      DestroyManager(true);
    } catch (...) {
    }
    g_hooks = &kDriverHooks;
  }
  PrintLog(1, "<= QXInitializeDriver ret=%d", result);
  return result;
}

int32_t GetDeviceList(const DriverTables& tables, DeviceList** list, int32_t* count) {
  PrintLog(1, "=> QXGetDeviceList ");
  int32_t result = QX_PARAMETER_CHECK_ERROR;
  if (list != nullptr && count != nullptr) {
    DriverUseScope use;
    *count = 0;
    DeviceManager* temporary = nullptr;
    result = GuardBody(nullptr, [&]() -> int32_t {
      DeviceManager* manager = GetDeviceManager();
      if (manager == nullptr) {
        // Not started: no memory table can hold a new list; a list handed back in is refilled.
        if (*list == nullptr) return QX_NOT_FIND_SCANNER;
        temporary = DeviceManager::Create(tables.manager);
        if (temporary == nullptr) return QX_ALLOCATE_MEMORY_FAILED;
        manager = temporary;
      }
      const int32_t built = manager->BuildDeviceList(list, count);
      if (built != QX_SUCCESS) *count = 0;
      return built;
    });
    DeviceManager::Destroy(temporary);
  }
  PrintLog(1, "<= QXGetDeviceList ret=%d", result);
  return result;
}

}  // namespace qx

using namespace qx;

QX_EXPORT int32_t QXInitializeDriver(uint32_t value) {
  // The start-up initializer fills the model table when the library loads; a program that links
  // the driver statically may leave that unit out, so the first start fills it here.
  if (ModelTable[0].interfaceType == 0) RegisterModels();
  return StartDriver(value, DefaultDriverTables());
}

QX_EXPORT int32_t QXTerminateDriver() {
  try {
    PrintLog(1, "=> QXTerminateDriver");
    DriverUseScope use(/*exclusive=*/true);
    // Running jobs use the glue and may hand out blocks: they stop first.
    if (DeviceManager* manager = GetDeviceManager(); manager != nullptr) StopAllJobs(manager);
    StopGlue();
    DriverMemoryTableDestroy();
    DestroyManager(false);  // its jobs stopped above
    g_hooks = &kDriverHooks;
    PrintLog(1, "<= QXTerminateDriver ret=%d", 0);
    CloseLog();
  } catch (...) {
  }
  return QX_SUCCESS;
}

QX_EXPORT int32_t QXGetDeviceList(uint32_t, DeviceList** list, int32_t* count) {
  return GetDeviceList(DefaultDriverTables(), list, count);
}

QX_EXPORT int32_t QXInitializeDevice(uint32_t callerId, const char* targetId, uint32_t* handle) {
  PrintLog(1, "=> QXInitializeDevice *******> Target ID = %s", targetId);
  int32_t result;
  DeviceManager* manager = GetDeviceManager();
  if (manager == nullptr) {
    result = QX_NOT_FIND_SCANNER;
  } else {
    DriverUseScope use;
    manager = GetDeviceManager();
    if (manager == nullptr) {
      PrintLog(1, "<= QXInitializeDevice ret=%d", QX_NOT_FIND_SCANNER);
      return QX_NOT_FIND_SCANNER;
    }
    manager->LockDeviceManager();
    result = GuardBody(nullptr, [&]() -> int32_t {
      if (handle == nullptr) return QX_PARAMETER_CHECK_ERROR;
      uint32_t found = 0;
      if (!manager->FindDeviceHandle(targetId, &found)) return QX_NOT_FIND_SCANNER;
      *handle = found;
      DeviceContext* ctx = manager->FindDeviceByHandle(found);
      if (ctx == nullptr) return QX_NOT_FIND_SCANNER;
      PrintLog(1, " *******> Get Device Handle = %d", found);
      ExportGateScope gate(ctx);
      if (!gate.entered()) return QX_SCANNER_BUSY;
      if (ctx->setup.Opened != 0) {
        QXResetDevice(callerId, handle);
      } else {
        if (ctx->job.JobRunning.load() == 0) ctx->status.LastError = 0;
        if (!ActiveHooks().openDevice(ctx)) {
          const int32_t code = FailureResult(ctx, 0);
          QXTerminateDevice(callerId, handle);
          return code;
        }
      }
      ctx->setup.Opened = 1;
      return QX_SUCCESS;
    });
    manager->UnlockDeviceManager();
  }
  PrintLog(1, "<= QXInitializeDevice ret=%d", result);
  return result;
}

QX_EXPORT int32_t QXTerminateDevice(uint32_t callerId, uint32_t* handle) {
  PrintLog(1, "=> QXTerminateDevice -------> HDevice = %d", handle != nullptr ? *handle : 0u);
  int32_t result;
  if (handle == nullptr) {
    result = QX_PARAMETER_CHECK_ERROR;
  } else {
    DriverUseScope use;
    DeviceContext* ctx = GetDeviceManager() != nullptr ? MapHandle(*handle) : nullptr;
    if (GetDeviceManager() == nullptr) {
      result = QX_SUCCESS;
    } else if (ctx == nullptr) {
      result = QX_NOT_FIND_SCANNER;
    } else {
      // A running job of the device ends first: an application that lets the device go expects
      // no more calls of its callback. Its cancel goes at once, beside the device's other
      // exports; the rest waits its turn.
      if (ctx->job.JobRunning.load() != 0) ActiveHooks().stopJob(ctx, callerId, handle);
      ExportGateScope gate(ctx);
      if (!gate.entered()) {
        result = QX_SCANNER_BUSY;
      } else {
        if (ctx->job.JobRunning.load() == 0) ctx->status.LastError = 0;
        result = GuardBody(ctx, [&] {
          ActiveHooks().closeDevice(ctx);
          return QX_SUCCESS;
        });
      }
    }
  }
  PrintLog(1, "<= QXTerminateDevice ret=%d", result);
  return result;
}

QX_EXPORT int32_t QXResetDevice(uint32_t callerId, uint32_t* handle) {
  PrintLog(1, "=> QXResetDevice");
  int32_t result;
  if (handle == nullptr) {
    result = QX_PARAMETER_CHECK_ERROR;
  } else {
    DriverUseScope use;
    DeviceContext* ctx = MapHandle(*handle);
    auto body = [&](DeviceContext*) -> int32_t {
      const int32_t stopped = ActiveHooks().stopJob(ctx, callerId, handle);
      if (stopped != QX_SUCCESS) {
        // The job's own error comes first; its stop code serves when none is kept.
        if (ctx->status.LastError == 0) ctx->status.LastError = stopped;
        FailExport(0);
      }
      if (!ActiveHooks().closeDevice(ctx)) FailExport(0);
      if (!ActiveHooks().openDevice(ctx)) FailExport(0);
      // The reset's outcome is not part of the result.
      if (IoCallLockStart(ctx)) {
        IoCallResetScanner(ctx);
        IoCallLockEnd(ctx);
      }
      return QX_SUCCESS;
    };
    result = ctx == nullptr ? QX_NOT_FIND_SCANNER : RunInRole(ctx, ExportRole::kSerial, body);
  }
  PrintLog(1, "<= QXResetDevice ret=%d", result);
  return result;
}

QX_EXPORT int32_t QXMemFree(uint32_t, void* block) {
  PrintLog(1, "=> QXMemFree");
  {
    DriverUseScope use;
    DriverBlockFree(block);
  }
  PrintLog(1, "<= QXMemFree ret=%d", 0);
  return QX_SUCCESS;
}

QX_EXPORT int32_t QXGetDeviceAbility(uint32_t, uint32_t* handle, DeviceAbility** record) {
  static constexpr ExportLog kLog{"=> QXGetDeviceAbility -------> HDevice = %d",
                                  "<= QXGetDeviceAbility ret=%d"};
  return RunDeviceExport(kLog, handle, {record}, [&](DeviceContext* ctx) {
    return ActiveHooks().buildDeviceAbility(ctx, record);
  });
}

QX_EXPORT int32_t QXDeviceStatus(uint32_t, uint32_t* handle) {
  // During a job it answers at once, beside the job's exports, without the device lock.
  static constexpr ExportLog kLog{"=> QXDeviceStatus -------> HDevice = %d",
                                  "<= QXDeviceStatus ret=%d", ExportRole::kBesideDuringJob};
  return RunDeviceExport(kLog, handle, {}, [&](DeviceContext* ctx) -> int32_t {
    if (ctx->job.JobRunning.load() != 0) return QX_SCANNER_BUSY;
    DeviceLockScope lock(ctx);
    if (!IoCallRequestSense(ctx, 1)) {
      KeepDeviceStatus(ctx);
      FailExport(0);
    }
    return QX_SUCCESS;
  });
}
