// A plain transport for tests that drive the command layer against the virtual scanner: the
// command block by control-out request 4, the data and the 3-byte status on the bulk pipes,
// straight through the USB service's virtual bus, with the interface claimed for its whole life.
#pragma once
#include <string>
#include <unistd.h>

#include "device/IoObject.h"
#include "platform/Usb.h"

namespace qxtest {

class VirtualIo : public qx::IoObject, private qx::CommandCarrier {
 public:
  explicit VirtualIo(uint16_t controlId = 0x1234) : IoObject(controlId) {}
  ~VirtualIo() override {
    if (device_ != nullptr) usb_.close(device_);
  }

  // Opens the device at `path`; the lock is named after this process so that parallel test
  // processes never share one.
  bool Open(const std::string& path) {
    if (usb_.open(path.c_str(), &device_) != qx::kUsbOk) return false;
    if (usb_.claimInterface(device_) != qx::kUsbOk) return false;
    qx::DeviceAddress address{};
    const std::string lock = "virtualio" + std::to_string(getpid());
    GetLockName(lock.c_str(), address.DeviceLockName, sizeof address.DeviceLockName);
    return InitializeDevice(&address);
  }

  bool DoIo(const qx::CommandBlock& block, uint8_t* buffer, uint32_t readLength,
            uint32_t writeLength) override {
    return RunCommand(*this, block, buffer, readLength, writeLength);
  }
  bool GetButtonStatus(uint8_t* status) override {
    for (int i = 0; i < 8; ++i) status[i] = 0;
    return true;
  }

 private:
  static constexpr uint32_t kTimeoutMs = 2000;

  bool SendCommand(const uint8_t* block, uint32_t length) override {
    return usb_.controlOut(device_, qx::UsbSetup{0x40, 4, 0, 0}, block,
                           static_cast<uint16_t>(length), kTimeoutMs) == qx::kUsbOk;
  }
  bool ReceiveData(uint8_t* buffer, uint32_t length, uint32_t* received) override {
    *received = 0;
    while (*received < length) {
      uint32_t moved = 0;
      if (usb_.bulkRead(device_, buffer + *received, length - *received, &moved, kTimeoutMs) !=
          qx::kUsbOk) {
        return false;
      }
      *received += moved;
      if (moved == 0) break;
    }
    return true;
  }
  bool SendDataPhase(const uint8_t* buffer, uint32_t length, uint32_t* written) override {
    return usb_.bulkWrite(device_, buffer, length, written, kTimeoutMs) == qx::kUsbOk;
  }
  bool ReceiveStatus(uint8_t* status, uint32_t length, uint32_t* received) override {
    return usb_.bulkRead(device_, status, length, received, kTimeoutMs) == qx::kUsbOk;
  }
  void Resynchronise() override {}

  const qx::UsbBackend& usb_ = qx::UsbVirtualBackend();
  qx::UsbDevice* device_ = nullptr;
};

}  // namespace qxtest
