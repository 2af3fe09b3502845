// The virtual USB bus and the USB service's table over it.
//
// It enforces what the transport must live with on a real system: one claim of an interface at
// a time, bulk and interrupt transfers only under a claim, and handles that stay dead once their
// device was unplugged (a returning device needs a new open).
#include "platform/UsbVirtual.h"

#include <unistd.h>

#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

namespace qx {

namespace {

struct VirtualHandle;

// One stay of a device on the bus. Handles share ownership, so it outlives the unplug with `alive`
// false. Plugging the same device in again creates a new Attachment, which is why old handles
// never revive.
struct Attachment {
  std::shared_ptr<VirtualUsbDevice> device;
  // Like the device and port, fixed before the attachment enters gPorts and then only read, so it
  // needs no lock.
  std::string path;
  uint8_t port = 0;
  std::mutex mutex;  // everything below, and the interrupt state of its handles
  std::condition_variable cond;
  bool alive = true;
  uint64_t generation = 0;  // bumped by VirtualUsbNotify
  // The single handle that holds the interface, compared by address only; null when it is free.
  const VirtualHandle* claimOwner = nullptr;
};

// One open of an attachment. Its claim and interrupt fields are guarded by the attachment's mutex.
// A read goes from active to done, cancelled or unplugged, and InterruptWait then clears
// irqActive.
struct VirtualHandle : UsbDevice {
  std::shared_ptr<Attachment> at;
  uint32_t claims = 0;
  bool irqActive = false;  // started and not yet collected
  bool irqDone = false;
  bool irqCancel = false;
  int32_t irqResult = kUsbOk;
  uint32_t irqWant = 0;
  uint32_t irqLength = 0;
  uint8_t irqBuffer[kUsbMaxInterruptLength];
};

// Lock order: gBusMutex before an attachment's mutex; a device's own lock is never held while it
// calls into the bus.
std::mutex gBusMutex;
// Keyed by port, so enumeration runs in port order. Holds only attached devices.
std::map<uint8_t, std::shared_ptr<Attachment>> gPorts;

// The backend pointer is the type tag for the downcast; null or another backend's handle gives
// nullptr.
VirtualHandle* From(UsbDevice* device) {
  if (device == nullptr || device->backend != &UsbVirtualBackend()) return nullptr;
  return static_cast<VirtualHandle*>(device);
}

// Takes both mutexes, so callers must hold neither. Calling it twice for the same attachment does
// no harm.
void Unplug(const std::shared_ptr<Attachment>& at) {
  std::lock_guard<std::mutex> bus(gBusMutex);
  auto it = gPorts.find(at->port);
  // The port may already belong to a newer attachment, which must not be removed in place of this
  // one.
  if (it != gPorts.end() && it->second == at) gPorts.erase(it);
  std::lock_guard<std::mutex> lock(at->mutex);
  at->alive = false;
  at->claimOwner = nullptr;
  // Wakes threads blocked in InterruptWait so that they can report kUsbNoDevice.
  at->cond.notify_all();
}

// Passes a device's answer on; kUsbNoDevice means it left the bus.
int32_t Seen(VirtualHandle* h, int32_t result) {
  if (result == kUsbNoDevice) Unplug(h->at);
  return result;
}

// A snapshot only: the device may be unplugged right after. The lock is released before the device
// is called, so that the device can call VirtualUsbNotify from inside the request.
bool Alive(VirtualHandle* h) {
  std::lock_guard<std::mutex> lock(h->at->mutex);
  return h->at->alive;
}

int32_t Enumerate(const UsbId* ids, size_t idCount, std::vector<UsbDeviceInfo>* out) {
  if (out == nullptr || (ids == nullptr && idCount != 0)) return kUsbInvalid;
  out->clear();
  // Copies the attachments first, so that no device code runs under gBusMutex. The shared pointers
  // keep them valid if one is unplugged meanwhile.
  std::vector<std::shared_ptr<Attachment>> attached;
  {
    std::lock_guard<std::mutex> bus(gBusMutex);
    for (auto& [port, at] : gPorts) attached.push_back(at);
  }
  for (auto& at : attached) {
    UsbDeviceDescriptor d = at->device->DeviceDescriptor();
    for (size_t k = 0; k < idCount; ++k) {
      if (ids[k].vendorId == d.idVendor && ids[k].productId == d.idProduct) {
        out->push_back(UsbDeviceInfo{at->path, d.idVendor, d.idProduct, d.bcdDevice});
        break;
      }
    }
  }
  return kUsbOk;
}

int32_t Open(const char* path, UsbDevice** device) {
  if (path == nullptr || device == nullptr) return kUsbInvalid;
  *device = nullptr;
  std::shared_ptr<Attachment> found;
  {
    std::lock_guard<std::mutex> bus(gBusMutex);
    for (auto& [port, at] : gPorts) {
      if (at->path == path) found = at;
    }
  }
  // An unplugged device has left gPorts, so its old path is not found.
  if (!found) return kUsbNotFound;
  auto* h = new (std::nothrow) VirtualHandle;
  if (h == nullptr) return kUsbNoMemory;
  h->backend = &UsbVirtualBackend();
  h->at = std::move(found);
  *device = h;
  return kUsbOk;
}

// No other call on this handle may be running, since it is deleted here.
void Close(UsbDevice* device) {
  VirtualHandle* h = From(device);
  if (h == nullptr) return;
  {
    std::lock_guard<std::mutex> lock(h->at->mutex);
    if (h->at->claimOwner == h) h->at->claimOwner = nullptr;
    h->at->cond.notify_all();
  }
  // Outside the block on purpose: the handle may own the last reference to the attachment, and its
  // mutex must be unlocked before it is destroyed.
  delete h;
}

int32_t Check(UsbDevice* device) {
  VirtualHandle* h = From(device);
  if (h == nullptr) return kUsbInvalid;
  return Alive(h) ? kUsbOk : kUsbNoDevice;
}

// The same handle may claim again and only raises its count; a different handle gets kUsbBusy
// until the owner's last release, its close or the unplug.
int32_t Claim(UsbDevice* device) {
  VirtualHandle* h = From(device);
  if (h == nullptr) return kUsbInvalid;
  std::lock_guard<std::mutex> lock(h->at->mutex);
  if (!h->at->alive) return kUsbNoDevice;
  if (h->at->claimOwner != nullptr && h->at->claimOwner != h) return kUsbBusy;
  h->at->claimOwner = h;
  ++h->claims;
  return kUsbOk;
}

int32_t Release(UsbDevice* device) {
  VirtualHandle* h = From(device);
  if (h == nullptr) return kUsbInvalid;
  std::lock_guard<std::mutex> lock(h->at->mutex);
  if (h->claims == 0) return kUsbOk;
  if (--h->claims == 0) {
    // After an unplug the owner is already null while the handle's count is still above 0, hence
    // the comparison.
    if (h->at->claimOwner == h) h->at->claimOwner = nullptr;
    // The interrupt read may not outlive the claim; a waiter wakes and returns kUsbCancelled.
    if (h->irqActive && !h->irqDone) h->irqCancel = true;
    h->at->cond.notify_all();
  }
  return kUsbOk;
}

// The device answers within the call, so the timeout is not used here, nor in ControlIn and the
// bulk functions.
int32_t ControlOut(UsbDevice* device, const UsbSetup& setup, const void* data, uint16_t length, uint32_t) {
  VirtualHandle* h = From(device);
  if (h == nullptr || (data == nullptr && length != 0) || (setup.requestType & 0x80) != 0) return kUsbInvalid;
  if (!Alive(h)) return kUsbNoDevice;
  return Seen(h, h->at->device->ControlOut(setup, static_cast<const uint8_t*>(data), length));
}

int32_t ControlIn(UsbDevice* device, const UsbSetup& setup, void* data, uint16_t length, uint32_t* transferred,
                  uint32_t) {
  if (transferred != nullptr) *transferred = 0;
  VirtualHandle* h = From(device);
  if (h == nullptr || transferred == nullptr || (data == nullptr && length != 0) || (setup.requestType & 0x80) == 0) {
    return kUsbInvalid;
  }
  if (!Alive(h)) return kUsbNoDevice;
  int32_t r = h->at->device->ControlIn(setup, static_cast<uint8_t*>(data), length, transferred);
  // Keeps a device that reports too much from making the caller read past its buffer.
  if (*transferred > length) *transferred = length;
  return Seen(h, r);
}

// Tests this handle's own count, so a claim held by another handle does not help. A dead device is
// reported before a missing claim.
int32_t CheckBulk(VirtualHandle* h) {
  std::lock_guard<std::mutex> lock(h->at->mutex);
  if (!h->at->alive) return kUsbNoDevice;
  return h->claims > 0 ? kUsbOk : kUsbNotClaimed;
}

int32_t BulkWrite(UsbDevice* device, const void* data, uint32_t length, uint32_t* transferred, uint32_t) {
  if (transferred != nullptr) *transferred = 0;
  VirtualHandle* h = From(device);
  if (h == nullptr || transferred == nullptr || (data == nullptr && length != 0)) return kUsbInvalid;
  if (int32_t r = CheckBulk(h); r != kUsbOk) return r;
  int32_t r = h->at->device->BulkOut(static_cast<const uint8_t*>(data), length, transferred);
  if (*transferred > length) *transferred = length;
  // *transferred keeps what the device took even when the result is an error.
  return Seen(h, r);
}

int32_t BulkRead(UsbDevice* device, void* data, uint32_t length, uint32_t* transferred, uint32_t) {
  if (transferred != nullptr) *transferred = 0;
  VirtualHandle* h = From(device);
  if (h == nullptr || transferred == nullptr || (data == nullptr && length != 0)) return kUsbInvalid;
  if (int32_t r = CheckBulk(h); r != kUsbOk) return r;
  int32_t r = h->at->device->BulkIn(static_cast<uint8_t*>(data), length, transferred);
  if (*transferred > length) *transferred = length;
  return Seen(h, r);
}

// Asks the device once for a report; finishes the read unless it has none. Called without the
// attachment's lock.
void TryInterrupt(VirtualHandle* h) {
  uint8_t report[kUsbMaxInterruptLength];
  uint32_t want;
  {
    std::lock_guard<std::mutex> lock(h->at->mutex);
    if (!h->irqActive || h->irqDone) return;
    want = h->irqWant;
  }
  uint32_t got = 0;
  // Called without the lock, into a local buffer, because the device may notify the bus from here.
  int32_t r = h->at->device->InterruptIn(report, want, &got);
  // From a device this means no report yet, not a failure, so the read stays active.
  if (r == kUsbTimeout) return;
  if (r == kUsbNoDevice) Unplug(h->at);
  std::lock_guard<std::mutex> lock(h->at->mutex);
  // Another thread may have finished or collected the read during the device call; its result must
  // not be overwritten.
  if (!h->irqActive || h->irqDone) return;
  h->irqDone = true;
  h->irqResult = r;
  // If 8 bytes were wanted and the device claims 12, the length becomes 8.
  h->irqLength = got < want ? got : want;
  if (r == kUsbOk) std::memcpy(h->irqBuffer, report, h->irqLength);
}

// A cancelled or finished read that nobody collected is simply replaced. The device is asked once
// right away, so a waiting report is ready for the first InterruptWait.
int32_t InterruptStart(UsbDevice* device, uint32_t length) {
  VirtualHandle* h = From(device);
  if (h == nullptr || length == 0 || length > kUsbMaxInterruptLength) return kUsbInvalid;
  {
    std::lock_guard<std::mutex> lock(h->at->mutex);
    if (!h->at->alive) return kUsbNoDevice;
    if (h->claims == 0) return kUsbNotClaimed;
    if (h->irqActive && !h->irqDone && !h->irqCancel) return kUsbBusy;
    h->irqActive = true;
    h->irqDone = false;
    h->irqCancel = false;
    h->irqWant = length;
    h->irqLength = 0;
  }
  TryInterrupt(h);
  return kUsbOk;
}

// Alternates between asking the device and sleeping until something changes. A timeout leaves the
// read active for a later call.
int32_t InterruptWait(UsbDevice* device, void* data, uint32_t size, uint32_t* transferred, uint32_t timeoutMs) {
  if (transferred != nullptr) *transferred = 0;
  VirtualHandle* h = From(device);
  if (h == nullptr || transferred == nullptr || (data == nullptr && size != 0)) return kUsbInvalid;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    uint64_t generation;
    {
      std::lock_guard<std::mutex> lock(h->at->mutex);
      if (!h->irqActive) return kUsbInvalid;
      // A finished read takes precedence over a cancel or an unplug, so a report that arrived
      // first is still delivered. Each outcome clears irqActive, and a further wait gives
      // kUsbInvalid.
      if (!h->irqDone && h->irqCancel) {
        h->irqActive = false;
        return kUsbCancelled;
      }
      if (!h->irqDone && !h->at->alive) {
        h->irqActive = false;
        return kUsbNoDevice;
      }
      if (h->irqDone) {
        h->irqActive = false;
        if (h->irqResult == kUsbOk) {
          uint32_t n = h->irqLength < size ? h->irqLength : size;
          std::memcpy(data, h->irqBuffer, n);
          *transferred = n;
        }
        return h->irqResult;
      }
      // Taken before the device is asked. A notify that comes between that attempt and the sleep
      // changes the number, so `ready` is already true and the wake-up is not lost.
      generation = h->at->generation;
    }
    TryInterrupt(h);
    std::unique_lock<std::mutex> lock(h->at->mutex);
    auto ready = [&] { return h->irqDone || h->irqCancel || !h->at->alive || h->at->generation != generation; };
    if (timeoutMs == kUsbWaitForever) {
      h->at->cond.wait(lock, ready);
    } else if (!h->at->cond.wait_until(lock, deadline, ready)) {
      return kUsbTimeout;
    }
  }
}

// The read stays active until InterruptWait collects the cancel or InterruptStart replaces it.
void InterruptCancel(UsbDevice* device) {
  VirtualHandle* h = From(device);
  if (h == nullptr) return;
  std::lock_guard<std::mutex> lock(h->at->mutex);
  if (h->irqActive && !h->irqDone) {
    h->irqCancel = true;
    h->at->cond.notify_all();
  }
}

int32_t DeviceDescriptor(UsbDevice* device, UsbDeviceDescriptor* out) {
  VirtualHandle* h = From(device);
  if (h == nullptr || out == nullptr) return kUsbInvalid;
  if (!Alive(h)) return kUsbNoDevice;
  *out = h->at->device->DeviceDescriptor();
  return kUsbOk;
}

int32_t StringDescriptor(UsbDevice* device, uint8_t index, uint16_t langId, char* utf8, size_t size) {
  VirtualHandle* h = From(device);
  if (h == nullptr || utf8 == nullptr || size == 0) return kUsbInvalid;
  utf8[0] = '\0';
  if (index == 0) return kUsbInvalid;
  if (!Alive(h)) return kUsbNoDevice;
  std::vector<uint8_t> raw;
  // A real device stalls a request for a string it does not have, so the refusal is reported the
  // same way.
  if (!h->at->device->StringDescriptor(index, langId, &raw)) return kUsbStall;
  return UsbStringDescriptorToUtf8(raw.data(), raw.size(), utf8, size) ? kUsbOk : kUsbIoError;
}

uint32_t SpeedMbps(UsbDevice* device) {
  VirtualHandle* h = From(device);
  // Answers after an unplug too, since the attachment keeps the device object alive.
  return h == nullptr ? 0 : h->at->device->SpeedMbps();
}

// Entries are matched to UsbBackend's members by position, and several share a signature, so the
// order must follow the struct.
const UsbBackend kVirtualBackend = {
    "virtual",    Enumerate,      Open,          Close,           Check,
    Claim,        Release,        ControlOut,    ControlIn,       BulkWrite,
    BulkRead,     InterruptStart, InterruptWait, InterruptCancel, DeviceDescriptor,
    StringDescriptor, SpeedMbps,
};

}  // namespace

const UsbBackend& UsbVirtualBackend() { return kVirtualBackend; }

// The path's process mark, as VirtualUsbAttach writes it.
static std::string ProcessMark() { return "@" + std::to_string(getpid()); }

// True only for paths made by VirtualUsbAttach in this process. The "@" belongs to the comparison:
// process 234 looks for "@234" and does not match a path ending in "@1234". Shared paths end in
// "=" and a name, so they never match.
bool UsbPathIsProcessLocal(const char* path) {
  if (path == nullptr) return false;
  const std::string text = path;
  const std::string mark = ProcessMark();
  return text.size() > mark.size() && text.compare(0, 4, "usb:") == 0 &&
         text.compare(text.size() - mark.size(), mark.size(), mark) == 0;
}

// Common part of both attach functions; `mark` is the ending that tells their paths apart. *path
// is written only on success.
static int32_t AttachAt(std::shared_ptr<VirtualUsbDevice> device, uint8_t port, const std::string& mark,
                        std::string* path) {
  if (!device) return kUsbInvalid;
  std::lock_guard<std::mutex> bus(gBusMutex);
  for (auto& [p, at] : gPorts) {
    // The same object may sit on one port only; VirtualUsbNotify finds the attachment by the
    // device's address.
    if (at->device == device) return kUsbBusy;
  }
  if (port == 0) {
    // Port 0 asks for the lowest free one: with 1, 2 and 4 taken it picks 3. The counter is wider
    // than uint8_t because that type would wrap after 255 and never end the loop.
    for (unsigned p = 1; p <= 255 && port == 0; ++p) {
      if (gPorts.count(static_cast<uint8_t>(p)) == 0) port = static_cast<uint8_t>(p);
    }
    if (port == 0) return kUsbBusy;
  } else if (gPorts.count(port) != 0) {
    return kUsbBusy;
  }
  // Runs before the device becomes visible in gPorts, with gBusMutex held, so OnAttach must not
  // call back into the bus.
  device->OnAttach();
  auto at = std::make_shared<Attachment>();
  at->device = std::move(device);
  at->port = port;
  at->path = UsbFormatPath(0, &port, 1) + mark;
  gPorts[port] = at;
  if (path != nullptr) *path = at->path;
  return kUsbOk;
}

int32_t VirtualUsbAttach(std::shared_ptr<VirtualUsbDevice> device, uint8_t port, std::string* path) {
  // A virtual device lives in this process alone: the process id in its path keeps the lock
  // named after the path apart from the virtual devices of other processes at the same port.
  return AttachAt(std::move(device), port, ProcessMark(), path);
}

// The path carries no process id, so the same port and name give the same path in every process.
int32_t VirtualUsbAttachShared(std::shared_ptr<VirtualUsbDevice> device, uint8_t port, const std::string& sharedName,
                               std::string* path) {
  constexpr size_t kMaxSharedName = 32;
  if (sharedName.empty() || sharedName.size() > kMaxSharedName) return kUsbInvalid;
  for (char c : sharedName) {
    // Letters and digits only, so a name cannot imitate the "@" process mark. The cast is needed
    // because std::isalnum is undefined for negative char values.
    if (!std::isalnum(static_cast<unsigned char>(c))) return kUsbInvalid;
  }
  return AttachAt(std::move(device), port, "=" + sharedName, path);
}

int32_t VirtualUsbDetach(const std::string& path) {
  std::shared_ptr<Attachment> found;
  {
    std::lock_guard<std::mutex> bus(gBusMutex);
    for (auto& [p, at] : gPorts) {
      if (at->path == path) found = at;
    }
  }
  if (!found) return kUsbNotFound;
  // Called after the block because Unplug locks gBusMutex itself and the mutex is not recursive.
  Unplug(found);
  return kUsbOk;
}

// Works on a snapshot, so a device attached while this runs may stay on the bus.
void VirtualUsbDetachAll() {
  std::vector<std::shared_ptr<Attachment>> all;
  {
    std::lock_guard<std::mutex> bus(gBusMutex);
    for (auto& [p, at] : gPorts) all.push_back(at);
  }
  for (auto& at : all) Unplug(at);
}

// A device calls this when it may have a new report. Raising the generation makes waiting reads
// ask again; it does not finish them by itself. The caller must not hold the device's own lock.
void VirtualUsbNotify(const VirtualUsbDevice* device) {
  std::lock_guard<std::mutex> bus(gBusMutex);
  for (auto& [p, at] : gPorts) {
    if (at->device.get() != device) continue;
    std::lock_guard<std::mutex> lock(at->mutex);
    ++at->generation;
    at->cond.notify_all();
  }
}

}  // namespace qx
