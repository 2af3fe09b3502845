// The USB transport: the command layer's carriage over the platform's USB service.
//
// One open handle per device and process carries the commands, the pass-through transfers and
// the button wait; it stays open from InitializeDevice to TerminateDevice. The interface is
// claimed only while this object holds the device lock, for one command or transfer, or during
// one button wait, so a second process can use the scanner once the lock is released.
#pragma once
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "device/IoObject.h"
#include "platform/Usb.h"

namespace qx {

// Pieces of a data-in read at 1 and 12 Mbit/s.
inline constexpr uint32_t kUsbChunkBytes = 204800;
// Every command transfer waits this long for the device.
inline constexpr uint32_t kUsbCommandTimeoutMs = 30000;
// One GetButtonStatus call waits this long for a button report.
inline constexpr uint32_t kButtonWaitMs = 70;
inline constexpr uint32_t kButtonReportBytes = 8;

class CUsbIO : public IoObject {
 public:
  explicit CUsbIO(uint16_t controlId);
  ~CUsbIO() override;

  // Opens the device of the record and checks that it is the one the record names; a device
  // that moved, or one that is not there, is looked for again among the attached devices by
  // its identifiers and serial number, and the record is rewritten with the one found.
  bool InitializeDevice(DeviceAddress* address) override;
  // Ends a running button wait, gives back the interface and closes the device, then the lock.
  bool TerminateDevice() override;
  // True while the open device still answers on its port.
  bool CheckDevice() override;

  bool DoIo(const CommandBlock& block, uint8_t* buffer, uint32_t readLength,
            uint32_t writeLength) override;
  // Operations 2 control out, 3 bulk in, 4 bulk out, 5 interrupt in; `timeout` in seconds.
  bool DoIoPass(uint32_t operation, uint8_t* buffer, uint32_t length, uint32_t* transferred,
                uint32_t timeout) override;
  // Waits up to kButtonWaitMs for the 8-byte button report; true with eight zero bytes when none
  // came, or while another process holds the interface.
  bool GetButtonStatus(uint8_t* status) override;

  // The device lock also holds the interface, so a job's commands keep it between them.
  bool IoLockStart() override;
  bool IoLockEnd() override;

  // The enumerator of the USB back end: every attached device with the identifiers of a USB row
  // of the model table. The array is QxAlloc'd (none when the count is 0); false when the bus
  // cannot be listed.
  static bool GetDeviceList(DeviceAddress** devices, uint32_t* count);
  // A new object on which InitializeDevice succeeded, or null.
  static CUsbIO* CreateUsbIo(const DeviceAddress& address);

  // Reads up to `length` bytes in pieces of at most kUsbChunkBytes; stops after a piece that
  // came back shorter than asked. False on a failed read (`count` holds what arrived).
  static bool ReadFileChunked(UsbDevice* device, uint8_t* buffer, uint32_t length,
                              uint32_t* count, uint32_t timeoutMs, int32_t* error);
  // The vendor test request; true when the device answers it.
  static bool TestRequest(UsbDevice* device);
  // After a failed transfer the device may be resetting its pipes: waits (at most 3 s) until it
  // stops answering the test request.
  static void WaitTestHandleFail(UsbDevice* device);
  // The manufacturer, product and serial-number strings the device descriptor names (null
  // pointers skip a text); a string the device does not have is an empty text. False when a
  // request fails.
  static bool ReadUsbStrings(UsbDevice* device, char* vendor, char* model, char* serial);

  uint32_t LinkSpeed() const { return linkSpeed; }
  bool IsOpen() const;

 private:
  void ProbeUsbSpeed();
  UsbDevice* Handle() const;
  // Opens the record's path and checks its identity; false leaves nothing open.
  bool OpenAndMatch(const DeviceAddress& record, int32_t* failure);
  void CloseHandle();
  bool ButtonRead(uint8_t* status);
  bool PassTransfer(UsbDevice* dev, uint32_t operation, uint8_t* buffer, uint32_t length, uint32_t* transferred,
                    uint32_t timeoutMs, bool* transferFailed);

  UsbDevice* device = nullptr;
  bool lockClaimed = false;  // the interface claim that goes with the device lock
  char devicePath[sizeof(DeviceAddress::DevicePath)] = {};
  uint32_t linkSpeed = 0;    // Mbit/s; 0 unknown

  // Guards `device` against being closed while a button wait runs on another thread.
  mutable std::mutex mutex;
  std::condition_variable buttonDone;
  bool buttonPending = false;
};

// The rows of the I/O back-end table.
bool UsbGetDeviceList(DeviceAddress** devices, uint32_t* count);
IoObject* UsbCreateIo(const DeviceAddress& address);

}  // namespace qx
