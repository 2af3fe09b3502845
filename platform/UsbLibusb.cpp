// The USB service over libusb-1.0, for real scanners.
//
// One libusb context is shared by every open device and enumeration and lives only while one of
// them does, so that unloading the driver leaves no libusb thread behind.
#include <libusb-1.0/libusb.h>

#include <chrono>
#include <cstring>
#include <mutex>

#include "platform/Usb.h"

namespace qx {

namespace {

// Larger bulk transfers are split so that no single request exceeds the kernel's per-transfer
// memory budget; a short piece ends a read.
constexpr uint32_t kBulkPiece = 1u << 20;
// Bound on waiting for a cancelled interrupt read to come back before the handle is freed.
constexpr uint32_t kReapLimitMs = 5000;

// Guards gContext and gContextUsers together, so that one thread cannot exit the context while
// another is taking a share in it.
std::mutex gContextMutex;
libusb_context* gContext = nullptr;
uint32_t gContextUsers = 0;

// Each kUsbOk must be paired with one ReleaseContext. A failed libusb_init counts no user and
// leaves gContext null, so the next call simply tries again.
int32_t AcquireContext(libusb_context** out) {
  std::lock_guard<std::mutex> lock(gContextMutex);
  if (gContext == nullptr) {
    libusb_context* ctx = nullptr;
    if (libusb_init(&ctx) != 0) return kUsbNotSupported;
    gContext = ctx;
  }
  ++gContextUsers;
  *out = gContext;
  return kUsbOk;
}

// Call this only once the caller's handle is closed and its device list freed, because the last
// share ends the context. With two users the first call takes the count from 2 to 1 and keeps it;
// the second reaches 0 and runs libusb_exit.
void ReleaseContext() {
  std::lock_guard<std::mutex> lock(gContextMutex);
  if (gContextUsers > 0 && --gContextUsers == 0) {
    libusb_exit(gContext);
    gContext = nullptr;
  }
}

// Expects 0 or a negative libusb code. A positive value, such as a byte count, would fall through
// to kUsbIoError, so callers of the control functions test the sign first.
int32_t MapError(int code) {
  switch (code) {
    case LIBUSB_SUCCESS: return kUsbOk;
    case LIBUSB_ERROR_INVALID_PARAM: return kUsbInvalid;
    case LIBUSB_ERROR_ACCESS: return kUsbAccess;
    case LIBUSB_ERROR_NO_DEVICE: return kUsbNoDevice;
    case LIBUSB_ERROR_NOT_FOUND: return kUsbNotFound;
    case LIBUSB_ERROR_BUSY: return kUsbBusy;
    case LIBUSB_ERROR_TIMEOUT: return kUsbTimeout;
    case LIBUSB_ERROR_OVERFLOW: return kUsbOverflow;
    case LIBUSB_ERROR_PIPE: return kUsbStall;
    case LIBUSB_ERROR_NO_MEM: return kUsbNoMemory;
    case LIBUSB_ERROR_NOT_SUPPORTED: return kUsbNotSupported;
    default: return kUsbIoError;
  }
}

// Transfer statuses are a separate libusb enumeration from the error codes and are never negative.
// Passing one to MapError would turn every status but LIBUSB_TRANSFER_COMPLETED into kUsbIoError.
int32_t MapTransferStatus(int status) {
  switch (status) {
    case LIBUSB_TRANSFER_COMPLETED: return kUsbOk;
    case LIBUSB_TRANSFER_TIMED_OUT: return kUsbTimeout;
    case LIBUSB_TRANSFER_CANCELLED: return kUsbCancelled;
    case LIBUSB_TRANSFER_STALL: return kUsbStall;
    case LIBUSB_TRANSFER_NO_DEVICE: return kUsbNoDevice;
    case LIBUSB_TRANSFER_OVERFLOW: return kUsbOverflow;
    default: return kUsbIoError;
  }
}

// Builds the path from the bus number and the chain of hub ports, not from the device address,
// which changes on each replug. Enumerate and Open both use it, so a path from one compares equal
// in the other.
std::string PathOf(libusb_device* device) {
  uint8_t ports[8];
  int count = libusb_get_port_numbers(device, ports, sizeof ports);
  // A failed port lookup still yields a path, made from the bus number alone.
  if (count < 0) count = 0;
  return UsbFormatPath(libusb_get_bus_number(device), ports, static_cast<size_t>(count));
}

// State of one open device. The handle, interface number and endpoints are set during Open and
// then only read; the claim count and the interrupt read change later, under the mutex.
struct LibusbDevice : UsbDevice {
  libusb_context* context = nullptr;
  libusb_device_handle* handle = nullptr;
  int interfaceNumber = 0;
  // Endpoint addresses with their direction bit; -1 means the interface has no such endpoint, and
  // transfers that need it answer kUsbNotSupported.
  int bulkIn = -1, bulkOut = -1, interruptIn = -1;

  std::mutex mutex;  // claims and the interrupt read
  // Nested claims by this handle; libusb is asked only on the steps from 0 to 1 and from 1 to 0.
  uint32_t claims = 0;
  // Non-null from a successful submit until the transfer is freed, so it also covers a read that
  // finished but was not collected.
  libusb_transfer* irq = nullptr;
  bool irqDone = false;  // the callback ran
  bool irqCancelled = false;  // a cancel was asked for
  int irqCompleted = 0;  // libusb's completion flag for the thread that handles events
  int irqStatus = 0;
  uint32_t irqLength = 0;
  // libusb writes here while a read is pending, so this struct must outlive the transfer.
  unsigned char irqBuffer[kUsbMaxInterruptLength];
};

// The backend pointer serves as the type tag that makes the downcast valid: null and handles
// opened by another backend both give nullptr, which the callers turn into kUsbInvalid, 0 or no
// action.
LibusbDevice* From(UsbDevice* device) {
  if (device == nullptr || device->backend != &UsbLibusbBackend()) return nullptr;
  return static_cast<LibusbDevice*>(device);
}

// Runs on whichever thread is handling libusb events, which can be one inside a synchronous bulk
// or control transfer. It takes the device mutex, so no code may hold that mutex while it handles
// events. It only records the outcome; freeing is left to InterruptWait or CancelAndReap.
void LIBUSB_CALL IrqCallback(libusb_transfer* transfer) {
  auto* dev = static_cast<LibusbDevice*>(transfer->user_data);
  std::lock_guard<std::mutex> lock(dev->mutex);
  dev->irqDone = true;
  dev->irqStatus = transfer->status;
  dev->irqLength = transfer->actual_length > 0 ? static_cast<uint32_t>(transfer->actual_length) : 0;
  dev->irqCompleted = 1;
}

// Handles libusb events until the interrupt read's callback ran or `limitMs` passed (0: one
// look; kUsbWaitForever: no limit).
void PumpUntilDone(LibusbDevice* dev, uint32_t limitMs) {
  auto start = std::chrono::steady_clock::now();
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(dev->mutex);
      // With no transfer there is no callback to wait for; another thread may have collected the
      // read between two passes.
      if (dev->irq == nullptr || dev->irqDone) return;
    }
    auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
    // The time left is recomputed on every pass and capped at 100 ms. With a limit of 250 ms the
    // waits are about 100, 100 and 50 ms, and then a last pass with 0 that only looks.
    int64_t leftUs = limitMs == kUsbWaitForever ? 100000 : static_cast<int64_t>(limitMs) * 1000 - elapsed.count();
    if (leftUs < 0) leftUs = 0;
    if (leftUs > 100000) leftUs = 100000;
    timeval tv{static_cast<time_t>(leftUs / 1000000), static_cast<suseconds_t>(leftUs % 1000000)};
    // The completion flag covers the case that another thread ran the callback after the check
    // above: libusb then returns at once instead of sleeping out the timeout.
    libusb_handle_events_timeout_completed(dev->context, &tv, &dev->irqCompleted);
    // A callback that ran during this last look is not reported as a timeout; the loop goes round
    // once more and returns at the top.
    if (leftUs == 0) {
      std::lock_guard<std::mutex> lock(dev->mutex);
      if (!dev->irqDone && limitMs != kUsbWaitForever) return;
    }
  }
}

// Ends a pending interrupt read and frees it. Called with no lock held.
void CancelAndReap(LibusbDevice* dev) {
  {
    std::lock_guard<std::mutex> lock(dev->mutex);
    if (dev->irq == nullptr) return;
    // Cancelling only requests the end of the transfer. It may be freed only after its callback
    // ran, which is why the pump follows, with the mutex released so that the callback can take
    // it.
    if (!dev->irqDone) libusb_cancel_transfer(dev->irq);
  }
  PumpUntilDone(dev, kReapLimitMs);
  std::lock_guard<std::mutex> lock(dev->mutex);
  // If the callback did not run within the limit, dev->irq stays set. Callers read that as a
  // transfer still owned by libusb.
  if (dev->irq != nullptr && dev->irqDone) {
    libusb_free_transfer(dev->irq);
    dev->irq = nullptr;
  }
}

// Replaces the contents of *out with the devices that match an id. One whose descriptor cannot be
// read is skipped, and a failed list request gives an empty list.
int32_t Enumerate(const UsbId* ids, size_t idCount, std::vector<UsbDeviceInfo>* out) {
  if (out == nullptr || (ids == nullptr && idCount != 0)) return kUsbInvalid;
  out->clear();
  if (idCount == 0) return kUsbOk;
  libusb_context* ctx = nullptr;
  // A system without USB support has no scanners: an empty list, not an error.
  if (AcquireContext(&ctx) != kUsbOk) return kUsbOk;
  libusb_device** list = nullptr;
  ssize_t count = libusb_get_device_list(ctx, &list);
  for (ssize_t i = 0; i < count; ++i) {
    libusb_device_descriptor d;
    if (libusb_get_device_descriptor(list[i], &d) != 0) continue;
    for (size_t k = 0; k < idCount; ++k) {
      if (ids[k].vendorId == d.idVendor && ids[k].productId == d.idProduct) {
        UsbDeviceInfo info;
        info.path = PathOf(list[i]);
        info.vendorId = d.idVendor;
        info.productId = d.idProduct;
        info.bcdDevice = d.bcdDevice;
        out->push_back(std::move(info));
        // Stops at the first matching id, so a duplicate in `ids` does not list a device twice.
        break;
      }
    }
  }
  // The 1 also drops the list's reference on each device, so nothing may use the entries
  // afterwards.
  if (count >= 0) libusb_free_device_list(list, 1);
  ReleaseContext();
  return kUsbOk;
}

// Takes the first bulk-in, bulk-out and interrupt-in endpoint of the first interface's first
// alternate setting. If the configuration cannot be read, the endpoints stay at -1 and Open still
// succeeds, leaving control requests usable.
void FindEndpoints(LibusbDevice* dev) {
  libusb_config_descriptor* config = nullptr;
  if (libusb_get_active_config_descriptor(libusb_get_device(dev->handle), &config) != 0) return;
  if (config->bNumInterfaces > 0 && config->interface[0].num_altsetting > 0) {
    const libusb_interface_descriptor& alt = config->interface[0].altsetting[0];
    dev->interfaceNumber = alt.bInterfaceNumber;
    for (int e = 0; e < alt.bNumEndpoints; ++e) {
      const libusb_endpoint_descriptor& ep = alt.endpoint[e];
      // The low two bits of bmAttributes hold the transfer type and the top bit of the address the
      // direction: attributes 0x02 with address 0x81 is a bulk-in endpoint.
      int type = ep.bmAttributes & 0x03;
      bool in = (ep.bEndpointAddress & 0x80) != 0;
      if (type == LIBUSB_TRANSFER_TYPE_BULK && in && dev->bulkIn < 0) dev->bulkIn = ep.bEndpointAddress;
      if (type == LIBUSB_TRANSFER_TYPE_BULK && !in && dev->bulkOut < 0) dev->bulkOut = ep.bEndpointAddress;
      if (type == LIBUSB_TRANSFER_TYPE_INTERRUPT && in && dev->interruptIn < 0) dev->interruptIn = ep.bEndpointAddress;
    }
  }
  libusb_free_config_descriptor(config);
}

// On success the new device keeps the context share taken here until Close; every failure after
// that point gives it back. *device is null on any failure past the argument check.
int32_t Open(const char* path, UsbDevice** device) {
  if (path == nullptr || device == nullptr) return kUsbInvalid;
  *device = nullptr;
  libusb_context* ctx = nullptr;
  if (AcquireContext(&ctx) != kUsbOk) return kUsbNotFound;
  libusb_device** list = nullptr;
  ssize_t count = libusb_get_device_list(ctx, &list);
  int32_t result = kUsbNotFound;
  libusb_device_handle* handle = nullptr;
  for (ssize_t i = 0; i < count; ++i) {
    if (PathOf(list[i]) != path) continue;
    result = MapError(libusb_open(list[i], &handle));
    break;
  }
  // An opened handle holds its own reference on the device, so freeing the list does not
  // invalidate it.
  if (count >= 0) libusb_free_device_list(list, 1);
  if (result != kUsbOk) {
    ReleaseContext();
    return result;
  }
  auto* dev = new (std::nothrow) LibusbDevice;
  if (dev == nullptr) {
    libusb_close(handle);
    ReleaseContext();
    return kUsbNoMemory;
  }
  dev->backend = &UsbLibusbBackend();
  dev->context = ctx;
  dev->handle = handle;
  // Lets libusb detach a kernel driver when the interface is claimed and attach it again on
  // release. Platforms without this feature refuse the call, which does not stop the open.
  libusb_set_auto_detach_kernel_driver(handle, 1);
  FindEndpoints(dev);
  *device = dev;
  return kUsbOk;
}

// No other call on this device may be running, since the struct is deleted here. The handle is
// closed before the context share is returned, as libusb_exit needs all handles closed.
void Close(UsbDevice* device) {
  LibusbDevice* dev = From(device);
  if (dev == nullptr) return;
  CancelAndReap(dev);
  bool leakTransfer = dev->irq != nullptr;  // never came back: freeing it would be unsafe
  if (dev->claims > 0) libusb_release_interface(dev->handle, dev->interfaceNumber);
  // With a read still outstanding, the handle, the struct with its buffer and the context share
  // are all kept, because a late completion would still use them.
  if (!leakTransfer) {
    libusb_close(dev->handle);
    delete dev;
    ReleaseContext();
  }
}

int32_t Check(UsbDevice* device) {
  LibusbDevice* dev = From(device);
  if (dev == nullptr) return kUsbInvalid;
  unsigned char status[2];
  // A standard GET_STATUS request to the device itself, with a two-byte answer. It needs no claim
  // and makes the device prove that it still responds.
  int r = libusb_control_transfer(dev->handle, LIBUSB_ENDPOINT_IN, LIBUSB_REQUEST_GET_STATUS, 0, 0,
                                  status, sizeof status, 1000);
  return r >= 0 ? kUsbOk : MapError(r);
}

int32_t Claim(UsbDevice* device) {
  LibusbDevice* dev = From(device);
  if (dev == nullptr) return kUsbInvalid;
  std::lock_guard<std::mutex> lock(dev->mutex);
  if (dev->claims == 0) {
    int32_t r = MapError(libusb_claim_interface(dev->handle, dev->interfaceNumber));
    if (r != kUsbOk) return r;
  }
  ++dev->claims;
  return kUsbOk;
}

// Only the last release touches the interface, and it ends a pending interrupt read first.
// Releasing with no claim held is accepted as done.
int32_t Release(UsbDevice* device) {
  LibusbDevice* dev = From(device);
  if (dev == nullptr) return kUsbInvalid;
  {
    std::lock_guard<std::mutex> lock(dev->mutex);
    if (dev->claims == 0) return kUsbOk;
    if (dev->claims > 1) {
      --dev->claims;
      return kUsbOk;
    }
  }
  // CancelAndReap takes the mutex itself, so it must be free here.
  CancelAndReap(dev);
  std::lock_guard<std::mutex> lock(dev->mutex);
  // The count is tested again because another thread may have claimed meanwhile. If it went from 1
  // to 2 during the reap, this only drops it to 1 and the interface stays claimed.
  if (dev->claims > 0 && --dev->claims == 0) {
    return MapError(libusb_release_interface(dev->handle, dev->interfaceNumber));
  }
  return kUsbOk;
}

// Drops the mutex before returning, so that the transfer that follows can handle events and run
// IrqCallback.
bool Claimed(LibusbDevice* dev) {
  std::lock_guard<std::mutex> lock(dev->mutex);
  return dev->claims > 0;
}

int32_t ControlOut(UsbDevice* device, const UsbSetup& setup, const void* data, uint16_t length,
                   uint32_t timeoutMs) {
  LibusbDevice* dev = From(device);
  if (dev == nullptr || (data == nullptr && length != 0) || (setup.requestType & 0x80) != 0) return kUsbInvalid;
  int r = libusb_control_transfer(dev->handle, setup.requestType, setup.request, setup.value, setup.index,
                                  static_cast<unsigned char*>(const_cast<void*>(data)), length, timeoutMs);
  if (r < 0) return MapError(r);
  // A control write counts only as a whole; a partial one is an error, whereas ControlIn accepts a
  // short answer and reports its length.
  return r == length ? kUsbOk : kUsbIoError;
}

int32_t ControlIn(UsbDevice* device, const UsbSetup& setup, void* data, uint16_t length,
                  uint32_t* transferred, uint32_t timeoutMs) {
  if (transferred != nullptr) *transferred = 0;
  LibusbDevice* dev = From(device);
  if (dev == nullptr || transferred == nullptr || (data == nullptr && length != 0) ||
      (setup.requestType & 0x80) == 0) {
    return kUsbInvalid;
  }
  int r = libusb_control_transfer(dev->handle, setup.requestType, setup.request, setup.value, setup.index,
                                  static_cast<unsigned char*>(data), length, timeoutMs);
  if (r < 0) return MapError(r);
  *transferred = static_cast<uint32_t>(r);
  return kUsbOk;
}

// Shared by both directions. A short piece ends the transfer with kUsbOk, so callers must compare
// *transferred with `length`. A length of 0 sends nothing and succeeds.
int32_t Bulk(UsbDevice* device, bool in, void* data, uint32_t length, uint32_t* transferred,
             uint32_t timeoutMs) {
  if (transferred != nullptr) *transferred = 0;
  LibusbDevice* dev = From(device);
  if (dev == nullptr || transferred == nullptr || (data == nullptr && length != 0)) return kUsbInvalid;
  int endpoint = in ? dev->bulkIn : dev->bulkOut;
  if (endpoint < 0) return kUsbNotSupported;
  if (!Claimed(dev)) return kUsbNotClaimed;
  auto* bytes = static_cast<unsigned char*>(data);
  uint32_t done = 0;
  while (done < length) {
    // A length of 2621440 goes out as 1048576, 1048576 and 524288 bytes. The timeout applies to
    // each piece, so the whole call can take several times as long.
    uint32_t piece = length - done < kBulkPiece ? length - done : kBulkPiece;
    int moved = 0;
    int r = libusb_bulk_transfer(dev->handle, static_cast<unsigned char>(endpoint), bytes + done,
                                 static_cast<int>(piece), &moved, timeoutMs);
    // libusb can report moved bytes along with a timeout or other error; they are counted before
    // the error is returned.
    if (moved > 0) done += static_cast<uint32_t>(moved);
    *transferred = done;
    if (r == LIBUSB_ERROR_PIPE) {
      // A halted endpoint stays halted until cleared; clear it so the next command can run.
      libusb_clear_halt(dev->handle, static_cast<unsigned char>(endpoint));
    }
    if (r != 0) return MapError(r);
    if (static_cast<uint32_t>(moved) < piece) break;
  }
  return kUsbOk;
}

int32_t BulkWrite(UsbDevice* device, const void* data, uint32_t length, uint32_t* transferred,
                  uint32_t timeoutMs) {
  return Bulk(device, false, const_cast<void*>(data), length, transferred, timeoutMs);
}

int32_t BulkRead(UsbDevice* device, void* data, uint32_t length, uint32_t* transferred, uint32_t timeoutMs) {
  return Bulk(device, true, data, length, transferred, timeoutMs);
}

// Submits one read and returns without waiting; InterruptWait collects it. Only one read can be
// pending per device, but one already cancelled does not block a new one.
int32_t InterruptStart(UsbDevice* device, uint32_t length) {
  LibusbDevice* dev = From(device);
  if (dev == nullptr || length == 0 || length > kUsbMaxInterruptLength) return kUsbInvalid;
  if (dev->interruptIn < 0) return kUsbNotSupported;
  {
    std::lock_guard<std::mutex> lock(dev->mutex);
    if (dev->claims == 0) return kUsbNotClaimed;
    if (dev->irq != nullptr && !dev->irqDone && !dev->irqCancelled) return kUsbBusy;
  }
  CancelAndReap(dev);  // a finished or cancelled read nobody collected
  std::lock_guard<std::mutex> lock(dev->mutex);
  // Still set if the reap ran out of time or another thread started a read while the mutex was
  // free.
  if (dev->irq != nullptr) return kUsbBusy;
  libusb_transfer* transfer = libusb_alloc_transfer(0);
  if (transfer == nullptr) return kUsbNoMemory;
  // The final 0 means no timeout: the read stays pending until data, an error or a cancel ends it.
  libusb_fill_interrupt_transfer(transfer, dev->handle, static_cast<unsigned char>(dev->interruptIn),
                                 dev->irqBuffer, static_cast<int>(length), IrqCallback, dev, 0);
  dev->irqDone = false;
  dev->irqCancelled = false;
  // A leftover 1 from the previous read would make the event call return at once, without handling
  // this one.
  dev->irqCompleted = 0;
  dev->irqLength = 0;
  // Submitting under the mutex holds back a callback on another thread until dev->irq is set.
  int r = libusb_submit_transfer(transfer);
  if (r != 0) {
    libusb_free_transfer(transfer);
    return MapError(r);
  }
  dev->irq = transfer;
  return kUsbOk;
}

// Collects the pending read and frees it, whatever its outcome. A timeout leaves it pending, so a
// later call can still fetch the report.
int32_t InterruptWait(UsbDevice* device, void* data, uint32_t size, uint32_t* transferred, uint32_t timeoutMs) {
  if (transferred != nullptr) *transferred = 0;
  LibusbDevice* dev = From(device);
  if (dev == nullptr || transferred == nullptr || (data == nullptr && size != 0)) return kUsbInvalid;
  {
    std::lock_guard<std::mutex> lock(dev->mutex);
    if (dev->irq == nullptr) return kUsbInvalid;
  }
  PumpUntilDone(dev, timeoutMs);
  std::lock_guard<std::mutex> lock(dev->mutex);
  // Another thread collected or reaped the read while this one was pumping.
  if (dev->irq == nullptr) return kUsbCancelled;
  if (!dev->irqDone) return kUsbTimeout;
  int32_t result = MapTransferStatus(dev->irqStatus);
  if (result == kUsbOk) {
    // Bytes beyond the caller's buffer are dropped: an 8-byte report read with size 4 delivers 4,
    // and the rest is lost with the transfer.
    uint32_t n = dev->irqLength < size ? dev->irqLength : size;
    std::memcpy(data, dev->irqBuffer, n);
    *transferred = n;
  }
  libusb_free_transfer(dev->irq);
  dev->irq = nullptr;
  return result;
}

// Only requests the end and does not wait. The transfer is freed by the next InterruptWait,
// InterruptStart, last Release or Close.
void InterruptCancel(UsbDevice* device) {
  LibusbDevice* dev = From(device);
  if (dev == nullptr) return;
  std::lock_guard<std::mutex> lock(dev->mutex);
  if (dev->irq != nullptr && !dev->irqDone) {
    dev->irqCancelled = true;
    libusb_cancel_transfer(dev->irq);
  }
}

int32_t DeviceDescriptor(UsbDevice* device, UsbDeviceDescriptor* out) {
  LibusbDevice* dev = From(device);
  if (dev == nullptr || out == nullptr) return kUsbInvalid;
  libusb_device_descriptor d;
  // libusb answers from its cached copy without any transfer, so success does not show that the
  // device is still connected; Check does.
  int r = libusb_get_device_descriptor(libusb_get_device(dev->handle), &d);
  if (r != 0) return MapError(r);
  out->bLength = d.bLength;
  out->bDescriptorType = d.bDescriptorType;
  out->bcdUSB = d.bcdUSB;
  out->bDeviceClass = d.bDeviceClass;
  out->bDeviceSubClass = d.bDeviceSubClass;
  out->bDeviceProtocol = d.bDeviceProtocol;
  out->bMaxPacketSize0 = d.bMaxPacketSize0;
  out->idVendor = d.idVendor;
  out->idProduct = d.idProduct;
  out->bcdDevice = d.bcdDevice;
  out->iManufacturer = d.iManufacturer;
  out->iProduct = d.iProduct;
  out->iSerialNumber = d.iSerialNumber;
  out->bNumConfigurations = d.bNumConfigurations;
  return kUsbOk;
}

int32_t StringDescriptor(UsbDevice* device, uint8_t index, uint16_t langId, char* utf8, size_t size) {
  LibusbDevice* dev = From(device);
  if (dev == nullptr || utf8 == nullptr || size == 0) return kUsbInvalid;
  utf8[0] = '\0';
  // Index 0 stands for the table of language ids, not for a string.
  if (index == 0) return kUsbInvalid;
  // A descriptor's length field is one byte, so 255 bytes hold the longest one.
  unsigned char raw[255];
  int r = libusb_get_string_descriptor(dev->handle, index, langId, raw, sizeof raw);
  if (r < 0) return MapError(r);
  return UsbStringDescriptorToUtf8(raw, static_cast<size_t>(r), utf8, size) ? kUsbOk : kUsbIoError;
}

uint32_t SpeedMbps(UsbDevice* device) {
  LibusbDevice* dev = From(device);
  if (dev == nullptr) return 0;
  switch (libusb_get_device_speed(libusb_get_device(dev->handle))) {
    // Low speed is 1.5 Mbit/s, cut to a whole number. Unknown speeds give 0.
    case LIBUSB_SPEED_LOW: return 1;
    case LIBUSB_SPEED_FULL: return 12;
    case LIBUSB_SPEED_HIGH: return 480;
    case LIBUSB_SPEED_SUPER: return 5000;
    case LIBUSB_SPEED_SUPER_PLUS: return 10000;
    default: return 0;
  }
}

// Entries are matched to UsbBackend's members by position. Check, Claim and Release share one
// signature, so swapping them would still compile.
const UsbBackend kLibusbBackend = {
    "libusb",     Enumerate,      Open,          Close,           Check,
    Claim,        Release,        ControlOut,    ControlIn,       BulkWrite,
    BulkRead,     InterruptStart, InterruptWait, InterruptCancel, DeviceDescriptor,
    StringDescriptor, SpeedMbps,
};

}  // namespace

const UsbBackend& UsbLibusbBackend() { return kLibusbBackend; }

}  // namespace qx
