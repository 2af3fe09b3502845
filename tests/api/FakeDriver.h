// A stand-in world for the export tests: a fake I/O back end listing chosen devices, one model
// row that matches them, fake I/O and scanner objects, and recording hooks, handed to the driver
// as the tables of its start; the driver's own tables are never touched.
#pragma once
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "device/DeviceCalls.h"
#include "device/DeviceManager.h"
#include "api/DriverHooks.h"
#include "core/DriverState.h"
#include "platform/Alloc.h"
#include "qxdrv.h"

namespace qxtest {

// What a fake I/O object records and how it fails on request.
struct FakeIo {
  // Held locks only: a refused lock leaves it unchanged, so a balanced sequence of calls brings it
  // back to 0.
  int lockDepth = 0;  // held now
  // Counts attempts, refused ones included, so it can exceed the locks actually granted.
  int lockStarts = 0;
  bool failLock = false;
  // Written by a refused lock and by every sense request; a granted lock leaves the previous value
  // in place.
  int32_t status = 0;  // last status
  bool failSense = false;
  int32_t senseCode = 0;
  int resets = 0;
};
// Reaches the driver as a CScanner pointer by cast alone. It has no virtual table, so it may only
// be used through the call table, which casts it back.
struct FakeScanner {
  uint8_t nvmOffered = 0;  // inquiry byte 89
  uint8_t nvmLayout = 0;
};

// The hooks are plain function pointers without a context argument, so they find their world
// through one static pointer. Hence only one FakeDriver may exist at a time, and it must outlive
// the driver started on it.
class FakeDriver {
 public:
  static constexpr uint16_t kVendor = 0x1234;
  static constexpr uint16_t kProduct = 0x5678;

  FakeDriver() {
    instance_ = this;
    // Both rows are emptied before row 0 is filled, so row 1 stays empty behind the one real
    // model.
    for (auto& row : models_) qx::InitEmptyModelEntry(&row);
    qx::InitModelEntry(&models_[0], qx::kInterfaceUsb, "Fake", &MakeScanner, kVendor, kProduct);
  }

  ~FakeDriver() {
    // Must come before instance_ is cleared: the close and terminate hooks that run during
    // shutdown write to its event list. The members are still alive here, as they are destroyed
    // after this body.
    QXTerminateDriver();
    // Lifts any allocation failure a test left armed, so it can't leak into the next test.
    qx::FailAllocationsClear();
    instance_ = nullptr;
  }
  // A copy would have its own models_ and devices while the hooks kept using the instance
  // registered by the constructor.
  FakeDriver(const FakeDriver&) = delete;
  FakeDriver& operator=(const FakeDriver&) = delete;

  // The driver started (or its devices listed before a start) on this world's tables.
  qx::DriverTables Tables() const {
    // The tables refer to models_ inside this object, so they are valid only as long as it lives.
    return qx::DriverTables{.hooks = &kHooks,
                            .manager = {.backends = kBackends, .models = models_, .calls = &kCalls}};
  }
  int32_t StartDriver(uint32_t value) const { return qx::StartDriver(value, Tables()); }
  int32_t GetDeviceList(DeviceList** list, int32_t* count) const {
    return qx::GetDeviceList(Tables(), list, count);
  }

  // Adds a USB device; the model row matches the default ids.
  void AddUsbDevice(const char* serial, uint16_t vendor = kVendor, uint16_t product = kProduct) {
    qx::DeviceAddress a{};
    a.InterfaceType = qx::kInterfaceUsb;
    a.Identity.ids[0] = vendor;
    a.Identity.ids[1] = product;
    std::snprintf(a.VendorName, sizeof(a.VendorName), "Vendor");
    // The number is taken before the push, so the first device is "Model 1" and the second "Model
    // 2".
    std::snprintf(a.ModelName, sizeof(a.ModelName), "Model %zu", devices.size() + 1);
    std::snprintf(a.SerialNumber, sizeof(a.SerialNumber), "%s", serial);
    devices.push_back(a);
  }

  static FakeIo* Fake(qx::IoObject* io) { return reinterpret_cast<FakeIo*>(io); }
  static qx::DeviceContext* ContextOf(uint32_t handle) {
    // Without a manager, as before a start, the lookup gives null, and FakeOf passes that null on.
    qx::DeviceManager* m = qx::GetDeviceManager();
    return m != nullptr ? m->FindDeviceByHandle(handle) : nullptr;
  }
  static FakeIo* FakeOf(uint32_t handle) {
    qx::DeviceContext* ctx = ContextOf(handle);
    return ctx != nullptr ? Fake(ctx->io) : nullptr;
  }

  std::vector<qx::DeviceAddress> devices;
  std::vector<std::string> events;
  bool failOpen = false;
  int32_t openError = 0;
  // The stop hook returns this as its answer, but logs the event and clears the page count
  // whatever the value.
  int32_t stopJobResult = 0;
  int32_t glueResult = 0;
  bool failCreateIo = false;

 private:
  // Hands out a copy made with the driver's own allocator, so a test can make the listing itself
  // run out of memory. No devices is a success with a null array; a failed allocation also resets
  // the count to 0, so no caller sees a count without an array.
  static bool Enumerate(qx::DeviceAddress** out, uint32_t* count) {
    *count = static_cast<uint32_t>(instance_->devices.size());
    *out = nullptr;
    if (*count == 0) return true;
    *out = static_cast<qx::DeviceAddress*>(qx::QxAlloc(sizeof(qx::DeviceAddress) * *count));
    if (*out == nullptr) {
      *count = 0;
      return false;
    }
    std::memcpy(*out, instance_->devices.data(), sizeof(qx::DeviceAddress) * *count);
    return true;
  }
  static qx::IoObject* CreateIo(const qx::DeviceAddress&) {
    // Null stands for a back end that listed a device but could not make its I/O object.
    if (instance_->failCreateIo) return nullptr;
    return reinterpret_cast<qx::IoObject*>(new FakeIo());
  }
  static qx::CScanner* MakeScanner() {
    return reinterpret_cast<qx::CScanner*>(new FakeScanner());
  }

  static inline FakeDriver* instance_ = nullptr;
  qx::ModelEntry models_[2];

  static const qx::IoBackend kBackends[2];
  static const qx::DeviceObjectCalls kCalls;
  static const qx::DriverHooks kHooks;
};

// The second entry has no functions, leaving one working back end in the table.
inline const qx::IoBackend FakeDriver::kBackends[2] = {{.enumerate = &Enumerate, .create = &CreateIo}, {}};

inline const qx::DeviceObjectCalls FakeDriver::kCalls{
    .destroyIo = [](qx::IoObject* io) { delete Fake(io); },
    .destroyScanner = [](qx::CScanner* s) { delete reinterpret_cast<FakeScanner*>(s); },
    .lockStart =
        [](qx::IoObject* io) {
          FakeIo* f = Fake(io);
          ++f->lockStarts;
          if (f->failLock) {
            // The status is set before the refusal is returned, so a caller asking for the last
            // status finds the busy code.
            f->status = QX_DRIVER_BUSY;
            return false;
          }
          ++f->lockDepth;
          return true;
        },
    .lockEnd =
        [](qx::IoObject* io) {
          FakeIo* f = Fake(io);
          // An unlock without a lock stays at 0 instead of going negative.
          if (f->lockDepth > 0) --f->lockDepth;
        },
    .lastStatus = [](const qx::IoObject* io) { return reinterpret_cast<const FakeIo*>(io)->status; },
    .requestSense =
        [](qx::IoObject* io, uint8_t) {
          FakeIo* f = Fake(io);
          // Success overwrites an earlier code with 0, so a busy status from a refused lock does
          // not survive a good sense request.
          f->status = f->failSense ? f->senseCode : 0;
          return !f->failSense;
        },
    .resetScanner =
        [](qx::IoObject* io) {
          ++Fake(io)->resets;
          return true;
        },
    .nvmSupport =
        [](const qx::CScanner* s, uint8_t* offered, uint8_t* layout) {
          const auto* f = reinterpret_cast<const FakeScanner*>(s);
          *offered = f->nvmOffered;
          *layout = f->nvmLayout;
        },
};

inline const qx::DriverHooks FakeDriver::kHooks{
    .openDevice =
        [](qx::DeviceContext* ctx) {
          instance_->events.push_back("open");
          // The error is stored only on failure; a successful open leaves LastError as the driver
          // had it.
          if (instance_->failOpen) ctx->status.LastError = instance_->openError;
          return !instance_->failOpen;
        },
    .closeDevice =
        [](qx::DeviceContext*) {
          instance_->events.push_back("close");
          return true;
        },
    // The fake scanner keeps no inquiry data.
    .buildDeviceAbility = [](qx::DeviceContext*, DeviceAbility**) -> int32_t { return QX_PARAMETER_CHECK_ERROR; },
    .stopJob =
        [](qx::DeviceContext* ctx, uint32_t, uint32_t*) {
          instance_->events.push_back("stopJob");
          ctx->progress.PagesStarted = 0;
          return instance_->stopJobResult;
        },
    .glueStart =
        [](uint32_t, const char*) {
          instance_->events.push_back("glueStart");
          return instance_->glueResult;
        },
    .glueTerminate =
        [] {
          // The table is looked up at the moment of the call, so the event text records whether
          // the memory table still existed then and a test can check the order of the shutdown.
          instance_->events.push_back(qx::DriverMemoryTableExists() ? "glueTerminate(table)"
                                                                    : "glueTerminate(no table)");
        },
};

}  // namespace qxtest
