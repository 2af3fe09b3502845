// Virtual scanners on the virtual USB bus for the transport, device-open and export tests: the
// bus, the model table, a short lock deadline and a fast test clock, all put back afterwards.
#pragma once
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include "device/CUsbIO.h"
#include "device/ModelIds.h"
#include "device/RegisterModels.h"
#include "device/DeviceManager.h"
#include "platform/Alloc.h"
#include "platform/Clock.h"
#include "platform/DeviceLock.h"
#include "platform/Usb.h"
#include "platform/UsbVirtual.h"
#include "sim/VirtualScanner.h"
#include "support/Watchdog.h"

namespace qxtest {

inline constexpr uint16_t kTestControlId = 0x4B31;

class UsbFixture : public testing::Test {
 protected:
  void SetUp() override {
    savedBus_ = qx::SelectedUsbBus();
    savedDeadline_ = qx::DeviceLockDeadline();
    savedDivisor_ = qx::SleepDivisor();
    savedControlId_ = qx::GetDriverControlID();
    qx::SelectUsbBus(qx::UsbBus::Virtual);
    qx::SetDeviceLockDeadline(5000);
    qx::SetSleepDivisor(10);
    qx::SetDriverControlID(kTestControlId);
    qx::RegisterModels();
  }
  void TearDown() override {
    qx::VirtualUsbDetachAll();
    // Leave no lock files of the virtual paths behind.
    for (const std::string& path : paths_) {
      char name[512];
      qx::IoObject::GetLockName(path.c_str(), name, sizeof name);
      if (qx::DeviceLock* lock = qx::DeviceLockOpen(name)) {
        unlink(qx::DeviceLockPath(lock));
        qx::DeviceLockClose(lock);
      }
    }
    qx::SetDriverControlID(savedControlId_);
    qx::SetSleepDivisor(savedDivisor_);
    qx::SetDeviceLockDeadline(savedDeadline_);
    qx::SelectUsbBus(savedBus_);
  }

  // Ports apart from those of test processes running beside this one, so their device lock
  // files differ.
  static uint8_t Port(int k = 0) {
    return static_cast<uint8_t>(1 + (static_cast<unsigned>(getpid()) * 3u + static_cast<unsigned>(k)) % 250u);
  }

  static qx::ScannerProfile Profile(const std::string& serial = "KV81000001", uint32_t speed = 480) {
    qx::ScannerProfile p = qx::DefaultScannerProfile();
    p.serial = serial;
    p.speedMbps = speed;
    return p;
  }

  std::shared_ptr<qx::VirtualScanner> Attach(const qx::ScannerProfile& profile = Profile(), int k = 0) {
    auto scanner = qx::VirtualScanner::Create(profile);
    EXPECT_EQ(scanner->Attach(Port(k)), qx::kUsbOk);
    Track(scanner->Path());
    return scanner;
  }
  void Track(const std::string& path) { paths_.push_back(path); }

  static std::vector<qx::DeviceAddress> Enumerated() {
    qx::DeviceAddress* list = nullptr;
    uint32_t count = 0;
    std::vector<qx::DeviceAddress> out;
    EXPECT_TRUE(qx::CUsbIO::GetDeviceList(&list, &count));
    for (uint32_t i = 0; i < count; ++i) out.push_back(list[i]);
    if (count != 0) qx::QxFree(list);
    return out;
  }

  // The enumerated record of the scanner at `path`.
  static qx::DeviceAddress RecordAt(const std::string& path) {
    for (const qx::DeviceAddress& a : Enumerated()) {
      if (path == a.DevicePath) return a;
    }
    ADD_FAILURE() << "no record for " << path;
    return qx::DeviceAddress{};
  }

  // An open transport on the scanner at `path`.
  static std::unique_ptr<qx::CUsbIO> Open(const std::string& path) {
    auto io = std::make_unique<qx::CUsbIO>(kTestControlId);
    qx::DeviceAddress a = RecordAt(path);
    EXPECT_TRUE(io->InitializeDevice(&a)) << io->GetLastStatus();
    return io;
  }

  Watchdog watchdog_{std::chrono::seconds(30), "USB test"};

 private:
  qx::UsbBus savedBus_ = qx::UsbBus::System;
  uint32_t savedDeadline_ = 10000;
  uint32_t savedDivisor_ = 1;
  uint16_t savedControlId_ = 0;
  std::vector<std::string> paths_;
};

}  // namespace qxtest
