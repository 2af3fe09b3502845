// The driver started on one virtual scanner through the real USB back end on the virtual bus,
// its device opened: the exports reach the scanner as an application's calls would.
#pragma once
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "core/DeviceContext.h"
#include "device/DeviceManager.h"
#include "platform/Clock.h"
#include "platform/DeviceLock.h"
#include "platform/Usb.h"
#include "platform/UsbVirtual.h"
#include "qxdrv.h"
#include "sim/VirtualScanner.h"

namespace qxtest {

class VirtualDevice : public ::testing::Test {
 protected:
  static constexpr uint32_t kCaller = 0x4C;

  void SetUp() override {
    qx::SetSleepDivisor(100);
    // A lock left held would make the next call wait this long and fail.
    savedDeadline_ = qx::DeviceLockDeadline();
    qx::SetDeviceLockDeadline(1500);
    qx::SelectUsbBus(qx::UsbBus::Virtual);
  }
  void TearDown() override {
    Stop();
    qx::SelectUsbBus(qx::UsbBus::System);
    qx::SetDeviceLockDeadline(savedDeadline_);
    qx::SetSleepDivisor(1);
  }

  // Starts the driver on a scanner of `profile` and opens it; the open's commands are dropped
  // from the scanner's log.
  void Start(const qx::ScannerProfile& profile = qx::DefaultScannerProfile()) {
    Stop();
    scanner = qx::VirtualScanner::Create(profile);
    ASSERT_EQ(scanner->Attach(), qx::kUsbOk);
    ASSERT_EQ(QXInitializeDriver(1), QX_SUCCESS);
    ASSERT_EQ(QXInitializeDevice(kCaller, nullptr, &handle), QX_SUCCESS);
    scanner->ClearLog();
  }
  void Stop() {
    if (!scanner) return;
    QXStopJob(kCaller, &handle);
    QXTerminateDevice(kCaller, &handle);
    QXTerminateDriver();
    scanner.reset();
    qx::VirtualUsbDetachAll();
  }

  qx::DeviceContext* Context() const { return qx::GetDeviceManager()->FindDeviceByHandle(handle); }
  uint16_t ControlId() const { return qx::GetDriverControlID(); }

  // The commands the scanner saw with this opcode and (for READ and SEND) data type.
  std::vector<qx::SimCommandRecord> Commands(uint8_t opcode, int32_t dataType = -1) const {
    std::vector<qx::SimCommandRecord> out;
    for (const qx::SimCommandRecord& r : scanner->CommandLog()) {
      if (r.command.Opcode() != opcode) continue;
      if (dataType >= 0 && r.command.DataTypeCode() != dataType) continue;
      out.push_back(r);
    }
    return out;
  }
  std::vector<qx::SimCommandRecord> Sends(uint16_t dataType) const { return Commands(qx::sim_op::kSend, dataType); }
  std::vector<qx::SimCommandRecord> Reads(uint16_t dataType) const { return Commands(qx::sim_op::kRead, dataType); }

  // A call that needs the device lock; it fails after the shortened deadline when a call before
  // it kept the lock.
  int32_t LockedCall() {
    const uint32_t feeder = 0;
    uint8_t status = 0;
    return QXSensorStatus(kCaller, &handle, &feeder, &status);
  }

  std::shared_ptr<qx::VirtualScanner> scanner;
  DeviceHandle handle = 0;

 private:
  uint32_t savedDeadline_ = 10000;
};

}  // namespace qxtest
