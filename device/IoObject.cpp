/*
 * Builds the scanner's command blocks, passes them to DoIo, and manages the lock that must
 * surround their use. InitializeDevice copies the device record and opens its lock; IoLockStart
 * then takes a turn among threads followed by the device lock, and IoLockEnd gives both back in
 * reverse. Operations report failure as false with the reason in lastStatus, which the next
 * operation may overwrite. SetWindow, FilterAfterIo and ReadData share the flags that hold back a
 * multifeed seen before the first image read and report it with that read.
 */
#include "device/IoObject.h"

#include <cstring>
#include <new>
#include <string>

#include "core/Log.h"
#include "platform/ByteOrder.h"
#include "platform/DeviceLock.h"
#include "platform/Usb.h"

namespace qx {

namespace {

constexpr uint32_t kLog = 1;
constexpr uint32_t kInquiryHeadLength = 5;
constexpr uint32_t kMaxWindowLength = 0xFFFFFF;  // 24-bit length field
constexpr uint32_t kDeferFlagByte = 62;
constexpr uint8_t kNoDeferBit = 0x08;

// Cuts the text to fit and terminates it. The size must be at least 1, because size - 1 would wrap
// at 0, and the source must not be null.
void CopyText(char* to, size_t size, const char* from) {
  size_t n = std::strlen(from);
  if (n >= size) n = size - 1;
  std::memcpy(to, from, n);
  to[n] = '\0';
}

// No exception leaves a device operation: it becomes the operation's failure.
template <class Body>
bool Guarded(QXObj& object, Body&& body) noexcept {
  // A body that returns false has set its own status, which is passed through untouched; only a
  // thrown exception sets the status here.
  try {
    return body();
  } catch (const std::bad_alloc&) {
    object.SetLastStatus(QX_ALLOCATE_MEMORY_FAILED);
  } catch (...) {
    object.SetLastStatus(QX_SYSTEM_ERROR);
  }
  return false;
}

}  // namespace

IoObject::IoObject(uint16_t controlId) : address{}, ControlID(controlId) {
  CopyText(LinkText, sizeof LinkText, "Unknown");
  CopyText(InterfaceName, sizeof InterfaceName, "Unknown");
  // The order must match the Template values, because Prepare uses them as the index into the
  // blocks built from this table.
  static constexpr uint8_t kOpcodes[kTemplateCount] = {
      kOpRequestSense, kOpMediaCheck, kOpInquiry, kOpReserveUnit, kOpReleaseUnit,
      kOpSetWindow,    kOpRead,       kOpSend,    kOpResetScanner};
  for (int i = 0; i < kTemplateCount; ++i) {
    std::memset(templates[i].bytes, 0, sizeof templates[i].bytes);
    templates[i].bytes[0] = kOpcodes[i];
    PutBE16(templates[i].bytes + 1, ControlID);
  }
  // Set once here; Prepare does not clear a block, so this length stays in place for later sense
  // commands.
  templates[kSense].bytes[10] = static_cast<uint8_t>(kSenseDataLength);
}

// The device lock and turn are given back before the lock handle is closed. TerminateDevice calls
// IoLockEnd again, which then finds nothing held.
IoObject::~IoObject() {
  IoLockEnd();
  IoObject::TerminateDevice();
}

// Returns the shared template itself, not a copy. Only the ControlID is refreshed; all other bytes
// keep their values from the previous command, so a caller must set every byte that can vary.
CommandBlock& IoObject::Prepare(Template which) {
  CommandBlock& block = templates[which];
  PutBE16(block.bytes + 1, ControlID);
  return block;
}

// Returns false in every case, so a caller can record the reason and leave in one statement.
bool IoObject::Fail(StatusCode code) {
  lastStatus = code;
  return false;
}

void IoObject::SetLinkText(const char* text) { CopyText(LinkText, sizeof LinkText, text ? text : ""); }

void IoObject::SetInterfaceName(const char* text) {
  CopyText(InterfaceName, sizeof InterfaceName, text ? text : "");
}

bool IoObject::GetControlID(uint16_t* controlId) const {
  if (controlId) *controlId = ControlID;
  return true;
}

void IoObject::GetLockName(const char* devicePath, char* name, uint32_t nameSize) {
  if (!name || nameSize == 0) return;
  CopyText(name, nameSize, kDeviceLockPrefix);
  size_t n = std::strlen(name);
  // Only ASCII letters and digits of the path follow the prefix, so "/dev/usb/003" adds
  // "devusb003". The bound n + 1 leaves room for the terminator, and a longer path is cut.
  for (const char* p = devicePath ? devicePath : ""; *p && n + 1 < nameSize; ++p) {
    char c = *p;
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) name[n++] = c;
  }
  name[n] = '\0';
  PrintLog(kLog, " GetLockName, Input=%s , Output=%s", devicePath ? devicePath : "", name);
}

// ---- Device set-up and the lock ----

bool IoObject::InitializeDevice(DeviceAddress* record) {
  PrintLog(kLog, "=>IoObject::InitializeDevice()");
  bool ok = Guarded(*this, [&] {
    if (!record) return Fail(QX_PARAMETER_CHECK_ERROR);
    // A record that is already this object's own address is not copied, since memcpy must not be
    // given overlapping memory.
    if (record != &address) std::memcpy(&address, record, sizeof address);
    // Both fields are used as C strings below, so they are terminated whatever the caller's record
    // held.
    address.DeviceLockName[sizeof address.DeviceLockName - 1] = '\0';
    address.DevicePath[sizeof address.DevicePath - 1] = '\0';
    // A record opened again (perhaps another device of the model) gets the lock of its own name;
    // a lock this object still holds is released first, never left taken.
    if (lockEvent) {
      IoLockEnd();
      DeviceLockClose(lockEvent);
      lockEvent = nullptr;
    }
    PrintLog(kLog, " Try to create event (%s)", address.DeviceLockName);
    const DeviceLockScope scope =
        UsbPathIsProcessLocal(address.DevicePath) ? DeviceLockScope::Process : DeviceLockScope::System;
    std::string why;
    lockEvent = DeviceLockOpen(address.DeviceLockName, scope, &why);
    if (!lockEvent) {
      PrintLog(kLog, " create fail Try to open event (%s)", address.DeviceLockName);
      PrintLog(kLog, " device lock refused: %s", why.c_str());
      lastStatus = QX_SYSTEM_ERROR;
      TerminateDevice();
      return false;
    }
    // The lock is only opened here, not taken; LockAttempt takes it in its second pass.
    lockHeld = false;
    return true;
  });
  PrintLog(kLog, "<=IoObject::InitializeDevice() ret=%d", ok ? 1 : 0);
  return ok;
}

bool IoObject::TerminateDevice() {
  IoLockEnd();
  if (lockEvent) {
    DeviceLockClose(lockEvent);
    lockEvent = nullptr;
  }
  return true;
}

// With this check the device counts as present, so LockAttempt reopens it only when there is no
// lock handle.
bool IoObject::CheckDevice() { return true; }

bool IoObject::IoLockStart() {
  PrintLog(kLog, "=>IoObject::IoLockStart()");
  bool ok = false;
  if (!turn.Acquire(DeviceLockDeadline())) {
    // A sibling thread kept the device past the deadline; nothing was taken here, so nothing
    // is given back.
    lastStatus = QX_DRIVER_BUSY;
  } else {
    turnHeld = true;
    // While this is set, IoLockEnd gives back the device lock but keeps the turn. Without it, the
    // cleanup inside LockAttempt would let another thread in between closing and reopening the
    // device.
    lockStarting = true;
    ok = Guarded(*this, [&] { return LockAttempt(true); });
    lockStarting = false;
    // The flag is cleared by now, so this call gives back the turn as well as any device lock.
    if (!ok) IoLockEnd();
  }
  PrintLog(kLog, "<=IoObject::IoLockStart() ret=%d", ok ? 1 : 0);
  return ok;
}

// One pass of the lock start; a device that fails its check is reopened once, and a second
// failing pass ends with -2023 instead of trying again.
bool IoObject::LockAttempt(bool mayReopen) {
  lastStatus = QX_SUCCESS;
  if (lockEvent) {
    if (!DeviceLockAcquire(lockEvent)) return Fail(QX_DRIVER_BUSY);
    lockHeld = true;
  }
  if (CheckDevice()) {
    // A device that passes its check but has no lock handle falls through to the reopen, so
    // success here means that the device lock is held.
    if (lockEvent) return true;
  } else {
    IoLockEnd();
    TerminateDevice();
  }
  if (!mayReopen) return Fail(QX_SYSTEM_ERROR);
  DeviceAddress copy = address;  // the transport may rewrite the record it is given
  if (!InitializeDevice(&copy)) {
    // The status was reset at the start of the pass, so a reopen that failed without giving a
    // reason still reports an error.
    if (lastStatus == QX_SUCCESS) lastStatus = QX_SYSTEM_ERROR;
    IoLockEnd();
    return false;
  }
  if (!LockAttempt(false)) {
    IoLockEnd();
    return false;
  }
  return true;
}

// May be called repeatedly or with nothing held, since each flag is cleared as its lock is given
// back. It leaves lastStatus alone, so a failure reason survives the cleanup.
bool IoObject::IoLockEnd() {
  PrintLog(kLog, "=>IoObject::IoLockEnd()");
  if (lockHeld) {
    if (lockEvent) DeviceLockRelease(lockEvent);
    lockHeld = false;
  }
  if (turnHeld && !lockStarting) {
    // Cleared before the release: once the turn is free, another thread may take it and set this
    // flag for itself.
    turnHeld = false;
    turn.Release();
  }
  PrintLog(kLog, "<=IoObject::IoLockEnd()");
  return true;
}

// ---- Commands ----

bool IoObject::MediaCheck(uint8_t* buffer, uint32_t length, uint8_t mode) {
  return Guarded(*this, [&] {
    if (length && !buffer) return Fail(QX_PARAMETER_CHECK_ERROR);
    CommandBlock& block = Prepare(kMedia);
    block.bytes[9] = mode;
    block.bytes[10] = static_cast<uint8_t>(length);
    // Mode 2 sends the buffer to the device; other modes read into it. DoIo takes the read length
    // first, then the write length.
    if (mode == 2) return DoIo(block, buffer, 0, length);
    return DoIo(block, buffer, length, 0);
  });
}

bool IoObject::Inquiry(uint8_t* buffer, uint32_t length, uint8_t page) {
  PrintLog(kLog, "=>IoObject::Inquiry()");
  bool ok = Guarded(*this, [&] {
    if (length < kInquiryHeadLength || !buffer) return Fail(QX_PARAMETER_CHECK_ERROR);
    CommandBlock& block = Prepare(kInquiry);
    block.bytes[4] = page;
    block.bytes[10] = static_cast<uint8_t>(kInquiryHeadLength);
    // This first read fetches only the head, which carries the block's total length. The second
    // read starts again at the beginning of the buffer and overwrites it.
    if (!DoIo(block, buffer, kInquiryHeadLength, 0)) return false;
    // The data phase reads the block's own length, bounded by the buffer. The command has one
    // length byte and the firmware takes its low 8 bits of a longer block (265 bytes on the
    // KVR-8100D), so cutting the read at 255 would lose the block's last bytes.
    uint32_t total = GetBE16(buffer + 3);
    if (total > length) total = length;
    // A total of 265 is 0x109, so the command byte becomes 9 while DoIo is still asked for all 265
    // bytes.
    block.bytes[10] = static_cast<uint8_t>(total & 0xFFu);
    if (!DoIo(block, buffer, total, 0)) return false;
    PrintLog(kLog, "Dump Inquiry  --  Version = %d", buffer[2]);
    LogHexDump(kLog, buffer, total);
    return true;
  });
  PrintLog(kLog, "<=IoObject::Inquiry() Ret=%d", ok ? 1 : 0);
  return ok;
}

bool IoObject::InquiryPage0(uint8_t* buffer, uint32_t length) { return Inquiry(buffer, length, 0); }

bool IoObject::ReserveUnit(uint8_t argument) {
  return Guarded(*this, [&] {
    CommandBlock& block = Prepare(kReserve);
    block.bytes[11] = argument;
    return DoIo(block, nullptr, 0, 0);
  });
}

bool IoObject::ReleaseUnit(uint8_t controlLink) {
  bool ok = Guarded(*this, [&] {
    CommandBlock& block = Prepare(kRelease);
    block.bytes[11] = controlLink;
    return DoIo(block, nullptr, 0, 0);
  });
  // Set even when the release failed, so a later multifeed again counts as coming before the first
  // image read.
  noImageReadYet = true;
  return ok;
}

bool IoObject::SetWindow(uint8_t* descriptor, uint32_t length) {
  bool ok = Guarded(*this, [&] {
    if ((length && !descriptor) || length > kMaxWindowLength) return Fail(QX_PARAMETER_CHECK_ERROR);
    // The length test comes first, so byte 62 is read only from a descriptor of at least 63 bytes;
    // a shorter one turns deferral off. Bit 0x08 clear means defer: 0x00 holds a multifeed back,
    // 0x08 reports it at once.
    deferMultifeed = length > kDeferFlagByte && (descriptor[kDeferFlagByte] & kNoDeferBit) == 0;
    CommandBlock& block = Prepare(kWindow);
    PutBE24(block.bytes + 8, length);
    return DoIo(block, descriptor, 0, length);
  });
  noImageReadYet = true;
  return ok;
}

bool IoObject::ReadData(uint8_t* buffer, uint32_t length, DataTypeCode code) {
  return Guarded(*this, [&] {
    if (length && !buffer) return Fail(QX_PARAMETER_CHECK_ERROR);
    // Cleared before the transfer, so a multifeed raised by this very read is no longer held back
    // by FilterAfterIo.
    if (code == kDataImage) noImageReadYet = false;
    CommandBlock& block = Prepare(kRead);
    PutBE16(block.bytes + 3, code);
    PutBE32(block.bytes + 7, length);
    if (!DoIo(block, buffer, length, 0)) return false;
    // The multifeed held back before the page's first image read is reported with its data.
    if (code == kDataImage && deferMultifeed && multifeedStored) {
      // Cleared so that the event is reported once. The call returns false although the transfer
      // succeeded and the buffer holds image data; ReadImage accepts this status while deferral is
      // on.
      multifeedStored = false;
      return Fail(QX_MULTIPLE_FEED);
    }
    return true;
  });
}

bool IoObject::SendData(uint8_t* buffer, uint32_t length, DataTypeCode code) {
  return Guarded(*this, [&] {
    if (length && !buffer) return Fail(QX_PARAMETER_CHECK_ERROR);
    // A block that carries the ControlID reserves its first two bytes for it.
    if (length && length < 2 && SendCarriesControlID(code)) return Fail(QX_PARAMETER_CHECK_ERROR);
    CommandBlock& block = Prepare(kSend);
    PutBE16(block.bytes + 3, code);
    PutBE32(block.bytes + 7, length);
    return DoIo(block, buffer, 0, length);
  });
}

bool IoObject::ResetScanner() {
  return Guarded(*this, [&] { return DoIo(Prepare(kReset), nullptr, 0, 0); });
}

// ---- Image reads ----

namespace {

struct SideRead {
  bool good = true;  // absent or read well enough to go on
  bool endOfPage = false;
  bool endOfFile = false;
  bool multifeed = false;
  uint32_t size = 0;
  StatusCode code = QX_SUCCESS;
};

}  // namespace

// Reads the front, then the rear, and merges both outcomes into one status: a read error comes
// first, then end of file, end of page, multifeed and success. End of file, end of page and
// multifeed also return false, so a caller must look at lastStatus and the delivered size before
// treating false as lost data.
bool IoObject::ReadImage(DeviceContext*, uint8_t* front, uint8_t* rear, uint32_t size,
                         DataTypeCode code, uint32_t* delivered) {
  PrintLog(kLog, "=>IoObject::ReadImage()");
  PrintLog(kLog, "Front=%x Rear=%x type=%d Read size=%d",
           static_cast<unsigned>(reinterpret_cast<uintptr_t>(front)),
           static_cast<unsigned>(reinterpret_cast<uintptr_t>(rear)), code, size);
  uint32_t deliveredSize = 0;
  bool ok = Guarded(*this, [&] {
    if (!front && !rear) return Fail(QX_PARAMETER_CHECK_ERROR);

    // The firmware's count of delivered bytes never exceeds what the buffer holds.
    auto readSide = [&](uint8_t* buffer, const char* eopText, const char* eofText) {
      SideRead side;
      side.size = size;
      if (ReadData(buffer, size, code)) return side;
      // Saved at once, because the rear read overwrites lastStatus.
      side.code = lastStatus;
      auto bounded = [&](const char* text) {
        // The sense data gives the bytes delivered. With a size of 65536, a count of 1200 is kept,
        // while 70000 is logged and cut to 65536.
        uint32_t info = senseImageInfo.dwSenseInfo;
        if (info > size) {
          PrintLog(kLog, text, info, size);
          info = size;
        }
        side.size = info;
      };
      switch (side.code) {
        case QX_EOP_MULTIFEED:
          side.multifeed = side.endOfPage = true;
          bounded(eopText);
          // A multifeed stops the read unless SetWindow turned deferral on; then the data is kept
          // and the event is merged into the final status.
          side.good = deferMultifeed;
          break;
        case QX_MULTIPLE_FEED:
          side.multifeed = true;
          side.good = deferMultifeed;
          break;
        case QX_END_OF_FILE:
          side.endOfFile = true;
          bounded(eofText);
          break;
        case QX_END_OF_PAGE:
          side.endOfPage = true;
          bounded(eopText);
          break;
        default:
          side.good = false;
          break;
      }
      return side;
    };

    SideRead f, r;
    if (front) {
      f = readSide(front, "IoObject::ReadImage() detect error : Front EOP size=%d exceed transfer size, change to %d",
                   "IoObject::ReadImage() detect error : Front EOF size=%d exceed transfer size, change to %d");
    }
    // A front side that merely reached the end of its page or file is still good, so the rear is
    // read too; after a front error it is skipped.
    if (rear && f.good) {
      r = readSide(rear, "IoObject::ReadImage() detect error : Rear EOP size=%d exceed transfer size, change to %d",
                   "IoObject::ReadImage() detect error : Rear EOF size=%d exceed transfer size, change to %d");
    }
    if (!f.good || !r.good) {
      PrintLog(kLog, "IoObject::ReadImage() Error Code Front=%d, Rear=%d", f.code, r.code);
      // The front's error takes precedence; the rear's code is used only when the front was good
      // or absent.
      return Fail(f.good ? r.code : f.code);
    }
    // One size stands for both sides, the front's when it was requested. Sides that disagree about
    // the end of page or its size are logged below without changing the result.
    deliveredSize = front ? f.size : r.size;
    if (f.endOfFile || r.endOfFile) return Fail(QX_END_OF_FILE);
    if (f.endOfPage || r.endOfPage) {
      if (front && rear) {
        if (f.endOfPage != r.endOfPage) {
          PrintLog(kLog, "IoObject::ReadImage() detect error : Front EOP=%d RearEOP=%d, not both page have EOP",
                   f.endOfPage ? 1 : 0, r.endOfPage ? 1 : 0);
        } else if (f.size != r.size) {
          PrintLog(kLog, "IoObject::ReadImage() detect error : Front EOP size=%d RearEOP size=%d, both page does different EOP size",
                   f.size, r.size);
        }
      }
      return Fail(f.multifeed || r.multifeed ? QX_EOP_MULTIFEED : QX_END_OF_PAGE);
    }
    if (f.multifeed || r.multifeed) return Fail(QX_MULTIPLE_FEED);
    lastStatus = QX_SUCCESS;
    return true;
  });
  // Written on failure too: the size is 0 after a parameter or read error, but holds the real
  // count at an end of page or file.
  if (delivered) *delivered = deliveredSize;
  PrintLog(kLog, "<=IoObject::ReadImage() ret=%d", ok ? 1 : 0);
  return ok;
}

bool IoObject::ProcessEndoserData() { return true; }

uint8_t IoObject::GetEndorserError() { return 0; }

// Reports success without touching its arguments.
bool IoObject::DoIoPass(uint32_t, uint8_t*, uint32_t, uint32_t*, uint32_t) { return true; }

void IoObject::FilterBeforeIo(const CommandBlock&, uint8_t*, uint32_t, uint32_t) {}

// Turns a failed command into a successful one when its status is QX_MULTIPLE_FEED, deferral is on
// and no image read has begun since the last SetWindow or ReleaseUnit. The event is kept in
// multifeedStored until ReadData reports it with image data. Other failures, QX_EOP_MULTIFEED
// among them, pass through unchanged.
void IoObject::FilterAfterIo(const CommandBlock&, uint8_t*, uint32_t, uint32_t, bool* result) {
  if (result && !*result && noImageReadYet && deferMultifeed && lastStatus == QX_MULTIPLE_FEED) {
    multifeedStored = true;
    lastStatus = QX_SUCCESS;
    *result = true;
    PrintLog(kLog,
             " IoObject::FilterAfterIo() ==> Multifeed before 1st read image, store multifeed "
             "event and reset error");
  }
}

bool IoObject::PrepareReadImage() {
  PrintLog(kLog, "=>IoObject::PrepareReadImage()");
  return true;
}

bool IoObject::FinishReadImage() {
  PrintLog(kLog, "=>IoObject::FinishReadImage()");
  return true;
}

}  // namespace qx
