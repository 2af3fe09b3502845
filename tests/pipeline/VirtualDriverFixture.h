// The driver started on the virtual bus with one virtual scanner plugged in and opened, as a
// front end opens it, for tests that scan through the exports alone. A scanner of a virtual
// model comes with its model rows, which the driver's start is handed as the front end's
// virtual path hands them; the registered model's scanner starts the driver as
// QXInitializeDriver does.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>

#include "api/DriverHooks.h"
#include "platform/Clock.h"
#include "platform/Usb.h"
#include "platform/UsbVirtual.h"
#include "qxdrv.h"
#include "sim/VirtualModels.h"
#include "sim/VirtualScanner.h"

namespace qxtest {

class VirtualDriverFixture {
 protected:
  // `profile`: the model's profile as the test changed it; null: VirtualModelProfile(model).
  void OpenDriver(uint32_t caller, qx::VirtualModel model = qx::VirtualModel::Registered,
                  const qx::ScannerProfile* profile = nullptr) {
    qx::SetSleepDivisor(100);
    qx::SelectUsbBus(qx::UsbBus::Virtual);
    scanner = qx::VirtualScanner::Create(profile != nullptr ? *profile : qx::VirtualModelProfile(model));
    ASSERT_EQ(scanner->Attach(), qx::kUsbOk);
    if (model == qx::VirtualModel::Registered) {
      ASSERT_EQ(QXInitializeDriver(1), QX_SUCCESS);
    } else {
      qx::DriverTables tables = qx::DefaultDriverTables();
      tables.manager.models = qx::VirtualModelRows();
      ASSERT_EQ(qx::StartDriver(1, tables), QX_SUCCESS);
    }
    ASSERT_EQ(QXInitializeDevice(caller, nullptr, &handle), QX_SUCCESS);
  }
  // Stops a job left running, lets the device and the driver go and unplugs the scanner.
  void CloseDriver(uint32_t caller) {
    QXStopJob(caller, &handle);
    QXTerminateDevice(caller, &handle);
    QXTerminateDriver();
    scanner.reset();
    qx::VirtualUsbDetachAll();
    qx::SelectUsbBus(qx::UsbBus::System);
    qx::SetSleepDivisor(1);
  }

  std::shared_ptr<qx::VirtualScanner> scanner;
  DeviceHandle handle = 0;
};

}  // namespace qxtest
