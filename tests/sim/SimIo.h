// A command layer over the virtual bus for tests: the shared command framing of IoObject with a
// carrier that moves each phase through the USB service to an attached virtual scanner.
#pragma once
#include <cstring>
#include <string>
#include <unistd.h>

#include "device/IoObject.h"
#include "platform/Usb.h"

namespace qxtest {

class SimIo : public qx::IoObject, private qx::CommandCarrier {
 public:
  SimIo(const std::string& path, uint16_t controlId = 0x2468) : IoObject(controlId) {
    if (usb.open(path.c_str(), &device) != qx::kUsbOk) device = nullptr;
    if (device != nullptr && usb.claimInterface(device) != qx::kUsbOk) {
      usb.close(device);
      device = nullptr;
    }
  }
  ~SimIo() override {
    if (device != nullptr) usb.close(device);
  }
  bool Opened() const { return device != nullptr; }

  bool DoIo(const qx::CommandBlock& block, uint8_t* buffer, uint32_t readLength,
            uint32_t writeLength) override {
    return RunCommand(*this, block, buffer, readLength, writeLength);
  }
  bool GetButtonStatus(uint8_t* status) override {
    std::memset(status, 0, 8);
    return true;
  }

 private:
  static constexpr uint32_t kTimeout = 2000;

  bool SendCommand(const uint8_t* block, uint32_t length) override {
    return usb.controlOut(device, qx::UsbSetup{0x40, 4, 0, 0}, block, static_cast<uint16_t>(length), kTimeout) ==
           qx::kUsbOk;
  }
  bool ReceiveData(uint8_t* buffer, uint32_t length, uint32_t* received) override {
    *received = 0;
    while (*received < length) {
      uint32_t moved = 0;
      if (usb.bulkRead(device, buffer + *received, length - *received, &moved, kTimeout) != qx::kUsbOk) return false;
      *received += moved;
      if (moved == 0) break;  // the device ended its data early
    }
    return true;
  }
  bool SendDataPhase(const uint8_t* buffer, uint32_t length, uint32_t* written) override {
    return usb.bulkWrite(device, buffer, length, written, kTimeout) == qx::kUsbOk;
  }
  bool ReceiveStatus(uint8_t* status, uint32_t length, uint32_t* received) override {
    return usb.bulkRead(device, status, length, received, kTimeout) == qx::kUsbOk;
  }
  void Resynchronise() override {}

  const qx::UsbBackend& usb = qx::UsbVirtualBackend();
  qx::UsbDevice* device = nullptr;
};

}  // namespace qxtest
