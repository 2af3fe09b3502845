// A command layer over the virtual bus for tests that drive the driver's device code against the
// virtual scanner: the shared command framing (IoObject::RunCommand) carried by the USB service's
// control-out request 4 and the bulk pipes, the way a USB transport carries it.
#pragma once
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

#include "device/IoObject.h"
#include "platform/Usb.h"

namespace qxtest {

class SimIo : public qx::IoObject, private qx::CommandCarrier {
 public:
  SimIo(const std::string& path, uint16_t controlId = 0x2468) : IoObject(controlId) {
    const qx::UsbBackend& usb = qx::UsbService();
    if (usb.open(path.c_str(), &device_) == qx::kUsbOk && usb.claimInterface(device_) == qx::kUsbOk) {
      qx::DeviceAddress address{};
      // A lock of this process's own, so that parallel test processes never share one; the
      // virtual path makes it a process lock, whose file goes with it.
      const std::string lockPath = path + "simio" + std::to_string(getpid());
      std::snprintf(address.DevicePath, sizeof address.DevicePath, "%s", path.c_str());
      GetLockName(lockPath.c_str(), address.DeviceLockName, sizeof address.DeviceLockName);
      ready_ = IoObject::InitializeDevice(&address);
    }
  }
  ~SimIo() override {
    if (device_ != nullptr) qx::UsbService().close(device_);
  }
  bool Ready() const { return ready_; }
  bool Opened() const { return ready_; }

  bool DoIo(const qx::CommandBlock& block, uint8_t* buffer, uint32_t readLength,
            uint32_t writeLength) override {
    return RunCommand(*this, block, buffer, readLength, writeLength);
  }
  bool GetButtonStatus(uint8_t* status) override {
    std::memset(status, 0, 8);
    return true;
  }

 private:
  static constexpr uint32_t kTimeoutMs = 2000;

  bool SendCommand(const uint8_t* block, uint32_t length) override {
    return qx::UsbService().controlOut(device_, qx::UsbSetup{0x40, 4, 0, 0}, block,
                                       static_cast<uint16_t>(length), kTimeoutMs) == qx::kUsbOk;
  }
  // One read: a short packet ends the device's data, and what follows it is the status.
  bool ReceiveData(uint8_t* buffer, uint32_t length, uint32_t* received) override {
    *received = 0;
    return qx::UsbService().bulkRead(device_, buffer, length, received, kTimeoutMs) == qx::kUsbOk;
  }
  bool SendDataPhase(const uint8_t* buffer, uint32_t length, uint32_t* written) override {
    return qx::UsbService().bulkWrite(device_, buffer, length, written, kTimeoutMs) == qx::kUsbOk;
  }
  bool ReceiveStatus(uint8_t* status, uint32_t length, uint32_t* received) override {
    return qx::UsbService().bulkRead(device_, status, length, received, kTimeoutMs) == qx::kUsbOk;
  }
  void Resynchronise() override {}

  qx::UsbDevice* device_ = nullptr;
  bool ready_ = false;
};

}  // namespace qxtest
