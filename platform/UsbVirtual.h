// The virtual USB bus: devices implemented in this process attach to it, and the USB service's
// virtual table (UsbVirtualBackend, chosen with SelectUsbBus(UsbBus::Virtual)) reaches them as
// the libusb table reaches real ones. The driver library itself contains no device: tests, the
// benchmarks and the host tool attach one (the virtual scanner of sim/).
//
// Virtual devices live on bus 0, which no real bus uses, so a virtual path never names a real
// device.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/Usb.h"

namespace qx {

// What a virtual device implements. The bus calls it from any thread, also from two at a time
// (a command and a button wait), so an implementation locks its own state. Every transfer answers
// at once: a transfer that a real device would leave unanswered (NAK) returns kUsbTimeout without
// waiting for the deadline. Returning kUsbNoDevice from any call unplugs the device from the bus.
class VirtualUsbDevice {
 public:
  virtual ~VirtualUsbDevice() = default;

  virtual UsbDeviceDescriptor DeviceDescriptor() = 0;
  // The raw string descriptor (index 0: the language list); false when there is none.
  virtual bool StringDescriptor(uint8_t index, uint16_t langId, std::vector<uint8_t>* out) = 0;
  // Link speed in Mbit/s.
  virtual uint32_t SpeedMbps() = 0;

  virtual int32_t ControlOut(const UsbSetup& setup, const uint8_t* data, uint16_t length) = 0;
  virtual int32_t ControlIn(const UsbSetup& setup, uint8_t* data, uint16_t length, uint32_t* transferred) = 0;
  virtual int32_t BulkOut(const uint8_t* data, uint32_t length, uint32_t* transferred) = 0;
  virtual int32_t BulkIn(uint8_t* data, uint32_t length, uint32_t* transferred) = 0;
  // The interrupt-in endpoint: kUsbOk with a report when one is ready, kUsbTimeout when none is.
  // A device that queues a report later calls VirtualUsbNotify so that a waiting read looks again.
  virtual int32_t InterruptIn(uint8_t* data, uint32_t length, uint32_t* transferred) = 0;

  // Called when the device is plugged in (attached); a device that was unplugged comes back in
  // its power-on state.
  virtual void OnAttach() {}
};

// Plugs `device` into `port` (1 to 255; 0 takes the lowest free port) and returns its path.
// kUsbBusy when the port is taken, kUsbInvalid for a null device.
int32_t VirtualUsbAttach(std::shared_ptr<VirtualUsbDevice> device, uint8_t port, std::string* path);
// Plugs in a device that other processes reach as well (each through a stand-in of its own,
// attached under the same `sharedName` at the same port): its path carries the name in place of
// this process's mark, so every process names the same device lock. The name is letters and
// digits (1 to 32 of them); kUsbInvalid otherwise.
int32_t VirtualUsbAttachShared(std::shared_ptr<VirtualUsbDevice> device, uint8_t port, const std::string& sharedName,
                               std::string* path);
// Unplugs the device at `path`: its open handles get kUsbNoDevice from then on. kUsbNotFound
// when nothing is attached there.
int32_t VirtualUsbDetach(const std::string& path);
// Unplugs every device (tests restore the bus with it).
void VirtualUsbDetachAll();
// Wakes interrupt reads waiting on `device` so they ask it again.
void VirtualUsbNotify(const VirtualUsbDevice* device);

}  // namespace qx
