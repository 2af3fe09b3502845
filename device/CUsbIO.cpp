// The USB transport: opening and checking the device, the command carriage, pass-through
// transfers and the button wait. The enumeration is in UsbDeviceList.cpp.
#include "device/CUsbIO.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "device/DeviceManager.h"
#include "core/Log.h"
#include "platform/Alloc.h"
#include "platform/Clock.h"
#include "platform/DeviceLock.h"
#include "platform/Thread.h"

namespace qx {

namespace {

constexpr uint32_t kLog = 1;

constexpr UsbSetup kCommandSetup = {0x40, 4, 0, 0};       // vendor, host to device
constexpr UsbSetup kTestSetup = {0xC0, 0x0C, 0x8E, 0};    // vendor, device to host
constexpr uint16_t kLangEnglishUs = 0x0409;
constexpr uint32_t kTestPollMs = 30;
constexpr uint32_t kTestLimitMs = 3000;
constexpr uint32_t kClaimPollMs = 20;
// A cancelled interrupt read comes back at once on a sound bus; this bounds a bad one.
constexpr uint32_t kCancelCollectMs = 1000;
// Bounds on dropping what a device still sends after a failed status phase.
constexpr uint32_t kDrainReads = 16;
constexpr uint32_t kDrainPieceBytes = 64 * 1024;
constexpr uint32_t kDrainTimeoutMs = 100;

// Every handle carries the table of bus functions that opened it. The device is dereferenced at
// once, so callers must rule out null first.
const UsbBackend& BackendOf(UsbDevice* device) { return *device->backend; }

void CopyText(char* to, size_t size, const char* from) {
  // Text that is too long is cut to leave room for the ending zero. The size must be at least 1,
  // because size - 1 would wrap for 0.
  size_t n = strnlen(from, size - 1);
  std::memcpy(to, from, n);
  to[n] = '\0';
}

uint32_t SecondsToMs(uint32_t seconds) {
  // The product needs 64 bits: 4294968 seconds are 4294968000 ms, just past the 32-bit range.
  // Large values stop one below kUsbWaitForever, so a finite timeout never turns into an endless
  // wait. 0 stays 0.
  const uint64_t ms = static_cast<uint64_t>(seconds) * 1000u;
  return ms >= kUsbWaitForever ? kUsbWaitForever - 1 : static_cast<uint32_t>(ms);
}

// The speed is in Mbit/s, and 12 is USB full speed. A speed of 0, stored when no device is open,
// counts as not chunked.
bool Chunked(uint32_t linkSpeed) { return linkSpeed == 1 || linkSpeed == 12; }

// The data-in loop shared by commands and bulk-in pass-through: each read asks for the
// remainder; a read that comes back shorter than asked means the device ended its transfer, so
// the loop stops there and never takes the status phase for data.
int32_t ReadLoop(UsbDevice* device, uint8_t* buffer, uint32_t length, uint32_t linkSpeed,
                 uint32_t timeoutMs, uint32_t* received) {
  uint32_t total = 0;
  int32_t result = kUsbOk;
  while (total < length) {
    const uint32_t want = length - total;
    PrintLog(kLog, "IO loop read %d bytes", want);
    uint32_t got = 0;
    if (Chunked(linkSpeed)) {
      CUsbIO::ReadFileChunked(device, buffer + total, want, &got, timeoutMs, &result);
    } else {
      result = BackendOf(device).bulkRead(device, buffer + total, want, &got, timeoutMs);
    }
    // A count above the request would push total past length, and the unsigned remainder would
    // then wrap to a huge read.
    if (got > want) got = want;
    total += got;
    if (result != kUsbOk) break;
    PrintLog(kLog, "System get data %d bytes", got);
    // A short read leaves the result at kUsbOk. Callers learn of it by comparing the received
    // count with the length they asked for.
    if (got < want) break;
  }
  *received = total;
  return result;
}

// The bus side of one command on the open handle. A missing handle fails every phase.
class UsbCarrier final : public CommandCarrier {
 public:
  UsbCarrier(UsbDevice* device, uint32_t linkSpeed) : device_(device), linkSpeed_(linkSpeed) {}

  bool SendCommand(const uint8_t* block, uint32_t length) override {
    PrintLog(kLog, "IO Send command 12 bytes");
    if (!device_) return Failed(kUsbNoDevice);
    // A control transfer carries its length in 16 bits, which is ample for the 12-byte command
    // block.
    return Result(BackendOf(device_).controlOut(device_, kCommandSetup, block,
                                                static_cast<uint16_t>(length), kUsbCommandTimeoutMs));
  }

  bool ReceiveData(uint8_t* buffer, uint32_t length, uint32_t* received) override {
    PrintLog(kLog, "IO total need to receive data %d bytes", length);
    *received = 0;
    if (!device_) return Failed(kUsbNoDevice);
    const int32_t r = ReadLoop(device_, buffer, length, linkSpeed_, kUsbCommandTimeoutMs, received);
    PrintLog(kLog, "System total receive data %d bytes", *received);
    return Result(r);
  }

  bool SendDataPhase(const uint8_t* buffer, uint32_t length, uint32_t* written) override {
    PrintLog(kLog, "IO send data %d bytes", length);
    *written = 0;
    if (!device_) return Failed(kUsbNoDevice);
    const int32_t r = BackendOf(device_).bulkWrite(device_, buffer, length, written, kUsbCommandTimeoutMs);
    if (*written > length) *written = length;
    if (r == kUsbOk) PrintLog(kLog, "System Send data %d bytes", *written);
    // A short write without a bus error still returns true; the smaller count in *written is the
    // caller's only sign of it.
    return Result(r);
  }

  bool ReceiveStatus(uint8_t* status, uint32_t length, uint32_t* received) override {
    PrintLog(kLog, "IO receieve status 3 bytes");
    *received = 0;
    if (!device_) return Failed(kUsbNoDevice);
    const int32_t r = BackendOf(device_).bulkRead(device_, status, length, received, kUsbCommandTimeoutMs);
    if (*received > length) *received = length;
    if (r == kUsbOk) PrintLog(kLog, "System receieve status %d bytes", *received);
    return Result(r);
  }

  // Drops what the device still sends until it has nothing more (a stalled pipe was already
  // cleared by the service), within fixed bounds.
  void Resynchronise() override {
    if (!device_) return;
    uint8_t* scratch = new (std::nothrow) uint8_t[kDrainPieceBytes];
    if (!scratch) return;
    // Reads at most 16 pieces of 64 KiB, which is 1 MiB. The first read that does not succeed ends
    // the loop, so a silent device costs one timeout of 100 ms.
    for (uint32_t i = 0; i < kDrainReads; ++i) {
      uint32_t got = 0;
      if (BackendOf(device_).bulkRead(device_, scratch, kDrainPieceBytes, &got, kDrainTimeoutMs) != kUsbOk) break;
    }
    delete[] scratch;
  }

  void AfterTransferFailure() override {
    // A missing device is left out because there is no handle to poll. The test looks at the
    // latest failed phase, as Result records failures and never clears them on success.
    if (device_ && lastError_ != kUsbNoDevice) CUsbIO::WaitTestHandleFail(device_);
  }

  int32_t LastError() const { return lastError_; }

 private:
  bool Failed(int32_t error) {
    lastError_ = error;
    return false;
  }
  bool Result(int32_t r) { return r == kUsbOk ? true : Failed(r); }

  UsbDevice* device_;
  uint32_t linkSpeed_;
  int32_t lastError_ = kUsbOk;
};

// Takes the interface, waiting while another process holds it (it does so only inside its own
// device lock, or for one button wait).
int32_t ClaimWaiting(UsbDevice* device) {
  const uint32_t start = TickCount();
  for (;;) {
    // The claim is tried before the clock is looked at, so there is at least one attempt even with
    // a deadline of 0. Errors other than busy return at once, since waiting would not cure them.
    const int32_t r = BackendOf(device).claimInterface(device);
    if (r != kUsbBusy) return r;
    // Unsigned subtraction stays right when the tick counter wraps: from 0xFFFFFFF0 to 0x10 it
    // gives 32. The busy result goes back to IoLockStart, which reports it as QX_DRIVER_BUSY.
    if (TickCount() - start >= DeviceLockDeadline()) return r;
    SleepMs(kClaimPollMs);
  }
}

// A claim for the length of one command or transfer; claims are counted, so under the device
// lock this only adds to the lock's own.
class ScopedClaim {
 public:
  explicit ScopedClaim(UsbDevice* device) : device_(device) {
    if (device_) result_ = BackendOf(device_).claimInterface(device_);
  }
  ~ScopedClaim() {
    // Releases only a claim that succeeded. An extra release would take away one that the device
    // lock or a button wait still counts on.
    if (device_ && result_ == kUsbOk) BackendOf(device_).releaseInterface(device_);
  }
  ScopedClaim(const ScopedClaim&) = delete;
  ScopedClaim& operator=(const ScopedClaim&) = delete;
  int32_t Result() const { return result_; }

 private:
  UsbDevice* device_;
  int32_t result_ = kUsbNoDevice;
};

}  // namespace

CUsbIO::CUsbIO(uint16_t controlId) : IoObject(controlId) {
  PrintLog(kLog, "=>CUsbIO::CUsbIO");
  SetLinkText("USB Unlink");
  SetInterfaceName("USB");
  PrintLog(kLog, "<=CUsbIO::CUsbIO");
}

CUsbIO::~CUsbIO() { CUsbIO::TerminateDevice(); }

UsbDevice* CUsbIO::Handle() const {
  // The mutex covers just the reading of the pointer. Afterwards the handle stays valid only as
  // long as no other thread closes it, which the device lock ensures for commands.
  std::lock_guard<std::mutex> lock(mutex);
  return device;
}

bool CUsbIO::IsOpen() const { return Handle() != nullptr; }

CUsbIO* CUsbIO::CreateUsbIo(const DeviceAddress& address) {
  CUsbIO* io = new (std::nothrow) CUsbIO(GetDriverControlID());
  if (!io) return nullptr;
  // InitializeDevice may overwrite the record with the address it finds, so it works on a copy and
  // the caller's address stays unchanged.
  DeviceAddress copy = address;
  if (!io->InitializeDevice(&copy)) {
    delete io;
    return nullptr;
  }
  return io;
}

bool UsbGetDeviceList(DeviceAddress** devices, uint32_t* count) {
  return CUsbIO::GetDeviceList(devices, count);
}

IoObject* UsbCreateIo(const DeviceAddress& address) { return CUsbIO::CreateUsbIo(address); }

// ---- Open, check, close ----

void CUsbIO::CloseHandle() {
  std::unique_lock<std::mutex> lock(mutex);
  if (buttonPending && device) BackendOf(device).interruptCancel(device);
  // ButtonRead uses the handle without holding the mutex, so closing has to wait until it has
  // finished. The wait gives up the mutex meanwhile, which lets ButtonRead take it to clear
  // buttonPending.
  buttonDone.wait(lock, [this] { return !buttonPending; });
  if (device) {
    // Closing gives back every claim the handle still holds.
    BackendOf(device).close(device);
    device = nullptr;
  }
  lockClaimed = false;
}

bool CUsbIO::OpenAndMatch(const DeviceAddress& record, int32_t* failure) {
  UsbDevice* opened = nullptr;
  const int32_t r = UsbService().open(devicePath, &opened);
  if (r != kUsbOk) {
    // This return leaves *failure alone, which tells InitializeDevice to look for the device
    // elsewhere. An unreadable descriptor sets *failure and ends the whole attempt instead.
    PrintLog(kLog, "  Open device %s failed: %s", devicePath, UsbStatusText(r));
    return false;
  }
  UsbDeviceDescriptor descriptor;
  if (BackendOf(opened).deviceDescriptor(opened, &descriptor) != kUsbOk) {
    BackendOf(opened).close(opened);
    *failure = QX_SYSTEM_ERROR;
    return false;
  }
  char serial[sizeof record.SerialAsRead] = {};
  ReadUsbStrings(opened, nullptr, nullptr, serial);
  PrintLog(kLog, "  Check device %s is USB: VID=%04X PID=%04X DeviceVer=%04X SN=%s", devicePath,
           descriptor.idVendor, descriptor.idProduct, descriptor.bcdDevice, serial);
  // An empty serial number in the record accepts any unit with the right vendor and product ids.
  // With a serial given, another unit of the same model is refused.
  const bool matches =
      record.InterfaceType == kInterfaceUsb && record.Identity.ids[0] == descriptor.idVendor &&
      record.Identity.ids[1] == descriptor.idProduct &&
      (record.SerialNumber[0] == '\0' ||
       strncmp(record.SerialNumber, serial, sizeof record.SerialNumber) == 0);
  if (!matches) {
    PrintLog(kLog, "It does not match the traget USB ID. Reset is necessary.");
    BackendOf(opened).close(opened);
    return false;
  }
  // The handle is published only after the match, so other threads never see one that belongs to a
  // different device.
  std::lock_guard<std::mutex> lock(mutex);
  device = opened;
  return true;
}

bool CUsbIO::InitializeDevice(DeviceAddress* record) {
  PrintLog(kLog, "=>CUsbIO::InitializeDevice");
  bool ok = false;
  if (!record) {
    lastStatus = QX_PARAMETER_CHECK_ERROR;
  } else {
    CloseHandle();
    // One search among the attached devices at most: a record found there that does not open
    // either ends the attempt.
    for (int attempt = 0; attempt < 2 && !ok; ++attempt) {
      // The record may be this object's own address, and memcpy must not be given overlapping
      // areas. On the second pass this brings in the address that the search found.
      if (record != &address) std::memcpy(&address, record, sizeof address);
      address.DevicePath[sizeof address.DevicePath - 1] = '\0';
      int32_t failure = QX_SUCCESS;
      bool opened = false;
      // An empty path skips the opening and goes straight to the search by ids and serial number.
      if (address.DevicePath[0] != '\0') {
        CopyText(devicePath, sizeof devicePath, address.DevicePath);
        opened = OpenAndMatch(address, &failure);
      }
      if (failure != QX_SUCCESS) {
        lastStatus = failure;
        break;
      }
      if (opened) {
        // The carrier takes linkSpeed to decide on chunked reads, so the speed has to be known
        // before the first command is sent.
        ProbeUsbSpeed();
        SetLinkText("USB");
        ok = IoObject::InitializeDevice(&address);
        // Once the right device is open the search is of no more use, so a failure of the base
        // initialisation also ends the loop.
        break;
      }
      if (attempt == 1) {
        lastStatus = QX_NOT_FIND_SCANNER;
        break;
      }
      DeviceAddress* list = nullptr;
      uint32_t count = 0;
      bool found = false;
      if (GetDeviceList(&list, &count)) {
        for (uint32_t i = 0; i < count && !found; ++i) {
          const DeviceAddress& a = list[i];
          if (a.InterfaceType != record->InterfaceType || a.Identity.ids[0] != record->Identity.ids[0] ||
              a.Identity.ids[1] != record->Identity.ids[1]) {
            continue;
          }
          if (record->SerialNumber[0] != '\0' &&
              strncmp(a.SerialNumber, record->SerialNumber, sizeof a.SerialNumber) != 0) {
            continue;
          }
          // Writes the found address into the caller's record, so the caller learns the current
          // path as well. If a device now sits at another path, the second pass opens it there.
          std::memcpy(record, &a, sizeof *record);
          found = true;
        }
        if (count != 0) QxFree(list);
      }
      if (!found) {
        lastStatus = QX_NOT_FIND_SCANNER;
        break;
      }
    }
  }
  if (!ok) {
    TerminateDevice();
    // Gives a failure without a status of its own a general error, so that false never goes
    // together with QX_SUCCESS.
    if (lastStatus == QX_SUCCESS) lastStatus = QX_SYSTEM_ERROR;
  }
  PrintLog(kLog, "<=CUsbIO::InitializeDevice ret=%d", ok ? 1 : 0);
  return ok;
}

bool CUsbIO::TerminateDevice() {
  CloseHandle();
  return IoObject::TerminateDevice();
}

bool CUsbIO::CheckDevice() {
  bool ok;
  {
    // Holding the mutex during the check keeps CloseHandle from closing the device in the middle
    // of it.
    std::lock_guard<std::mutex> lock(mutex);
    ok = device != nullptr && BackendOf(device).check(device) == kUsbOk;
  }
  PrintLog(kLog, "<=CUsbIO::CheckDevice ret=%d", ok ? 1 : 0);
  return ok;
}

void CUsbIO::ProbeUsbSpeed() {
  std::lock_guard<std::mutex> lock(mutex);
  linkSpeed = device ? BackendOf(device).speedMbps(device) : 0;
}

bool CUsbIO::ReadUsbStrings(UsbDevice* dev, char* vendor, char* model, char* serial) {
  if (!dev) return false;
  UsbDeviceDescriptor d;
  if (BackendOf(dev).deviceDescriptor(dev, &d) != kUsbOk) return false;
  bool ok = true;
  // Null outputs are skipped. A string that cannot be read comes back empty and turns the result
  // false, but the others are still read. The sizes are those of the DeviceAddress fields, so each
  // buffer passed in must be at least that large.
  auto read = [&](uint8_t index, char* out, size_t size) {
    if (!out) return;
    out[0] = '\0';
    // Index 0: the device has no such string.
    if (index != 0 && BackendOf(dev).stringDescriptor(dev, index, kLangEnglishUs, out, size) != kUsbOk) {
      out[0] = '\0';
      ok = false;
    }
  };
  read(d.iManufacturer, vendor, sizeof DeviceAddress::VendorName);
  read(d.iProduct, model, sizeof DeviceAddress::ModelName);
  read(d.iSerialNumber, serial, sizeof DeviceAddress::SerialAsRead);
  return ok;
}

// ---- The device lock holds the interface ----

bool CUsbIO::IoLockStart() {
  if (!IoObject::IoLockStart()) return false;
  // IoLockEnd gives back a single claim, so one that is still held must not be taken a second
  // time.
  if (lockClaimed) return true;
  // The lock holder alone opens and closes the handle, so it stays valid while the claim waits.
  UsbDevice* dev = Handle();
  const int32_t r = dev ? ClaimWaiting(dev) : kUsbNoDevice;
  if (r != kUsbOk) {
    PrintLog(kLog, "CUsbIO::IoLockStart claim interface failed: %s", UsbStatusText(r));
    // Without the claim the device lock is of no use, and keeping it would shut out other
    // processes. The status is set afterwards, so the cause of the failure is what the caller
    // finds.
    IoObject::IoLockEnd();
    lastStatus = r == kUsbBusy ? QX_DRIVER_BUSY : QX_SYSTEM_ERROR;
    return false;
  }
  lockClaimed = true;
  return true;
}

bool CUsbIO::IoLockEnd() {
  {
    std::lock_guard<std::mutex> lock(mutex);
    // The interface goes back before the lock does; otherwise the next lock holder could find it
    // still busy.
    if (lockClaimed && device) BackendOf(device).releaseInterface(device);
    lockClaimed = false;
  }
  return IoObject::IoLockEnd();
}

// ---- Commands ----

bool CUsbIO::DoIo(const CommandBlock& block, uint8_t* buffer, uint32_t readLength,
                  uint32_t writeLength) {
  const uint8_t* b = block.bytes;
  PrintLog(kLog,
           "=>CUsbIO::DoIo  cmd=0x%02X  %02X  %02X  %02X  %02X  %02X  %02X  %02X  %02X  %02X  %02X  %02X",
           b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11]);
  // Commands run under the device lock, on the thread that holds it; the handle is not closed
  // under them.
  UsbDevice* dev = Handle();
  ScopedClaim claim(dev);
  if (dev && claim.Result() != kUsbOk) {
    PrintLog(kLog, "CUsbIO::DoIo claim interface failed: %s", UsbStatusText(claim.Result()));
    // With no device the carrier fails each phase with kUsbNoDevice, so RunCommand takes its
    // ordinary failure path and nothing reaches the bus.
    dev = nullptr;
  }
  UsbCarrier carrier(dev, linkSpeed);
  const bool ok = RunCommand(carrier, block, buffer, readLength, writeLength);
  // A command can also fail while every transfer went well, and then there is no bus error to log.
  if (!ok && carrier.LastError() != kUsbOk) {
    PrintLog(kLog, "System return error code=%d", carrier.LastError());
  }
  PrintLog(kLog, "<=CUsbIO::DoIo ret=%d", ok ? 1 : 0);
  return ok;
}

bool CUsbIO::ReadFileChunked(UsbDevice* dev, uint8_t* buffer, uint32_t length, uint32_t* count,
                             uint32_t timeoutMs, int32_t* error) {
  uint32_t total = 0;
  int32_t r = kUsbOk;
  while (total < length) {
    // The last piece is only as long as what remains: two and a half chunks are read as two full
    // pieces and a half one. A piece that comes back short ends the read early.
    const uint32_t piece = length - total < kUsbChunkBytes ? length - total : kUsbChunkBytes;
    uint32_t got = 0;
    r = BackendOf(dev).bulkRead(dev, buffer + total, piece, &got, timeoutMs);
    if (got > piece) got = piece;
    total += got;
    if (r != kUsbOk || got < piece) break;
  }
  if (count) *count = total;
  if (error) *error = r;
  return r == kUsbOk;
}

bool CUsbIO::TestRequest(UsbDevice* dev) {
  uint8_t answer = 0;
  uint32_t got = 0;
  return BackendOf(dev).controlIn(dev, kTestSetup, &answer, 1, &got, kUsbCommandTimeoutMs) == kUsbOk;
}

void CUsbIO::WaitTestHandleFail(UsbDevice* dev) {
  PrintLog(kLog, "=>WaitTestHandleFail");
  const uint32_t divisor = SleepDivisor() ? SleepDivisor() : 1;
  // A divisor of 10 makes the limit 300 ms, and one above 3000 would give 0, which is raised to 1.
  // A divisor of 0 was already replaced by 1, so the division is defined.
  const uint32_t limit = kTestLimitMs / divisor ? kTestLimitMs / divisor : 1;
  const uint32_t start = TickCount();
  uint32_t timedOut = 0;
  for (;;) {
    SleepMs(kTestPollMs);
    // Polling stops at the first request that fails. The time is checked only after one that
    // succeeds, so a slow request can carry the wait past the limit.
    if (!TestRequest(dev)) break;
    if (TickCount() - start > limit) {
      timedOut = 1;
      break;
    }
  }
  PrintLog(kLog, "<=WaitTestHandleFail,time_out=%u", timedOut);
}

// ---- Pass-through ----

bool CUsbIO::PassTransfer(UsbDevice* dev, uint32_t operation, uint8_t* buffer, uint32_t length,
                          uint32_t* transferred, uint32_t timeoutMs, bool* transferFailed) {
  const UsbBackend& bus = BackendOf(dev);
  int32_t r = kUsbOk;
  // Marks bus errors only. Short transfers and refused arguments return false without the mark, so
  // DoIoPass does not poll the device after them.
  auto failed = [&](const char* text) {
    PrintLog(kLog, "%s", text);
    PrintLog(kLog, "System return error code=%d", r);
    *transferFailed = true;
    return false;
  };
  switch (operation) {
    case 2: {
      PrintLog(kLog, "IO control out %d bytes", length);
      // The length must fit the 16-bit field of a control transfer: 65536 would be cut to 0 by the
      // cast below.
      if (length > 0xFFFF) {
        PrintLog(kLog, "Control out error(A)");
        return false;
      }
      r = bus.controlOut(dev, kCommandSetup, buffer, static_cast<uint16_t>(length), timeoutMs);
      if (r != kUsbOk) return failed("Control out error(A)");
      *transferred = length;
      return true;
    }
    case 3: {
      PrintLog(kLog, "IO Bulk-in total need to receive data %d bytes", length);
      uint32_t got = 0;
      r = ReadLoop(dev, buffer, length, linkSpeed, timeoutMs, &got);
      *transferred = got;
      if (r != kUsbOk) return failed("Read data error(A)");
      PrintLog(kLog, "System total receive data %d bytes", got);
      // Pass-through asks for the exact length, so a short read fails even when the bus reported
      // no error. The count has already been handed out, and the caller can still use the part
      // that came.
      if (got != length) {
        PrintLog(kLog, "Read data error only %d bytes read", got);
        return false;
      }
      return true;
    }
    case 4: {
      PrintLog(kLog, "IO Bulk-out Send data %d bytes", length);
      uint32_t sent = 0;
      r = bus.bulkWrite(dev, buffer, length, &sent, timeoutMs);
      if (sent > length) sent = length;
      *transferred = sent;
      if (r != kUsbOk) return failed("Send scsi data error(A)");
      PrintLog(kLog, "System Send data %d bytes", sent);
      if (sent != length) {
        PrintLog(kLog, "Send data only with %d bytes", sent);
        return false;
      }
      return true;
    }
    case 5: {
      PrintLog(kLog, "IO Interrupt-in need to receive data %d bytes", length);
      r = bus.interruptStart(dev, length);
      uint32_t got = 0;
      if (r == kUsbOk) {
        // For this operation a timeout of 0 means waiting without limit; the other operations hand
        // 0 to the bus unchanged.
        r = bus.interruptWait(dev, buffer, length, &got,
                              timeoutMs == 0 ? kUsbWaitForever : timeoutMs);
        if (r == kUsbTimeout) {
          // Nothing came in time: end the read so the pipe is free again; a report that arrived
          // meanwhile is still delivered.
          bus.interruptCancel(dev);
          r = bus.interruptWait(dev, buffer, length, &got, kCancelCollectMs);
          // The cancellation was this method's own doing, so the caller is told of the timeout
          // that led to it.
          if (r == kUsbCancelled) r = kUsbTimeout;
        }
      }
      *transferred = got;
      if (r != kUsbOk) {
        // A timeout only means that no report came. It returns false but is not marked as a
        // transfer failure, so no polling follows.
        PrintLog(kLog, "GetLastError = %d", r);
        *transferFailed = r != kUsbTimeout;
        return false;
      }
      return true;
    }
    default:
      PrintLog(kLog, "Unknow operation = %d", operation);
      return false;
  }
}

bool CUsbIO::DoIoPass(uint32_t operation, uint8_t* buffer, uint32_t length, uint32_t* transferred,
                      uint32_t timeout) {
  PrintLog(kLog, "=>CUsbIO::DoIoPass ");
  uint32_t moved = 0;
  bool ok = false;
  bool transferFailed = false;
  UsbDevice* dev = Handle();
  // A null buffer is accepted only with a length of 0, as nothing is then read from it or written
  // to it.
  if (length != 0 && !buffer) {
    PrintLog(kLog, "CUsbIO::DoIoPass no buffer for %u bytes", length);
  } else if (!dev) {
    PrintLog(kLog, "CUsbIO::DoIoPass device not open");
  } else {
    ScopedClaim claim(dev);
    if (claim.Result() != kUsbOk) {
      PrintLog(kLog, "CUsbIO::DoIoPass claim interface failed: %s", UsbStatusText(claim.Result()));
    } else {
      ok = PassTransfer(dev, operation, buffer, length, &moved, SecondsToMs(timeout), &transferFailed);
    }
  }
  // The scoped claim has already ended here, so the polling does not keep the interface from
  // others.
  if (transferFailed && dev) WaitTestHandleFail(dev);
  if (transferred) *transferred = moved;
  PrintLog(kLog, "<=CUsbIO::DoIoPass ret=%d", ok ? 1 : 0);
  return ok;
}

// ---- Buttons ----

bool CUsbIO::GetButtonStatus(uint8_t* status) {
  PrintLog(kLog, "=>CUsbIO::GetButtonStatus");
  bool ok;
  if (!status) {
    lastStatus = QX_PARAMETER_CHECK_ERROR;
    ok = false;
  } else {
    // Cleared first because several outcomes return true without a report; all zeros then stand
    // for no news. The caller's buffer must hold kButtonReportBytes.
    std::memset(status, 0, kButtonReportBytes);
    ok = ButtonRead(status);
  }
  PrintLog(kLog, "<=CUsbIO::GetButtonStatus");
  return ok;
}

bool CUsbIO::ButtonRead(uint8_t* status) {
  std::unique_lock<std::mutex> lock(mutex);
  // A wait already running on another thread will report what comes.
  if (buttonPending) return true;
  int32_t r = device ? BackendOf(device).claimInterface(device) : kUsbNoDevice;
  if (r == kUsbNoDevice || r == kUsbInvalid) {
    // The device went away: the lock's check reopens it, then try once more.
    lock.unlock();
    // IoLockStart takes the same mutex through Handle, and a std::mutex cannot be locked twice by
    // one thread, so it had to be released first.
    if (!IoLockStart()) return false;
    IoLockEnd();
    lock.lock();
    // Another thread may have started its own wait while the mutex was free, so this is asked
    // again.
    if (buttonPending) return true;
    r = device ? BackendOf(device).claimInterface(device) : kUsbNoDevice;
  }
  // Another process holds the interface for its commands: no report can come now.
  if (r == kUsbBusy) return true;
  if (r != kUsbOk) {
    lastStatus = QX_SYSTEM_ERROR;
    return false;
  }
  UsbDevice* dev = device;
  const UsbBackend& bus = BackendOf(dev);
  PrintLog(kLog, "Read Interrupt size=%d", kButtonReportBytes);
  r = bus.interruptStart(dev, kButtonReportBytes);
  if (r != kUsbOk) {
    bus.releaseInterface(dev);
    PrintLog(kLog, "CUsbIO::GetButtonStatus interrupt read failed: %s", UsbStatusText(r));
    lastStatus = QX_SYSTEM_ERROR;
    return false;
  }
  // Set before the mutex is released, so CloseHandle cannot miss the running read. It cancels the
  // read and waits, which keeps dev and bus valid below.
  buttonPending = true;
  lock.unlock();

  uint8_t report[kButtonReportBytes] = {};
  uint32_t got = 0;
  r = bus.interruptWait(dev, report, sizeof report, &got, kButtonWaitMs);
  if (r == kUsbTimeout) {
    // No report yet: end this read so the interface is not held between calls; a report that
    // arrived meanwhile is still collected.
    bus.interruptCancel(dev);
    r = bus.interruptWait(dev, report, sizeof report, &got, kCancelCollectMs);
    if (r == kUsbCancelled) r = kUsbTimeout;
  }
  PrintLog(kLog, "Interrupt have returned size=%d", got);

  lock.lock();
  bus.releaseInterface(dev);
  // The flag is cleared only after the last use of the handle, with the mutex held, because a
  // waiting CloseHandle may close the device as soon as it gets the mutex.
  buttonPending = false;
  buttonDone.notify_all();
  switch (r) {
    case kUsbOk:
      std::memcpy(status, report, got < kButtonReportBytes ? got : kButtonReportBytes);
      return true;
    case kUsbTimeout:
    // CloseHandle's cancel ends the wait with this result. Like a timeout or a stall, it counts as
    // no button pressed, and the zeroed status stays as it is.
    case kUsbCancelled:
    case kUsbStall:
      return true;
    default:
      lastStatus = QX_SYSTEM_ERROR;
      return false;
  }
}

}  // namespace qx
