// The device command layer: every operation on the scanner's firmware as one command block with
// an optional data phase and a status phase, the sense decoding, the merged image reads, the
// deferred multifeed and the cross-process device lock.
//
// The carriage over a bus (DoIo, GetButtonStatus) is the transport's; a transport builds its
// DoIo on RunCommand so that every transport keeps the same protocol checks.
#pragma once
#include <cstdint>

#include "device/CommandBlock.h"
#include "device/CommandFrame.h"
#include "device/DataTypeCode.h"
#include "core/DeviceAddress.h"
#include "device/QXObj.h"
#include "device/Sense.h"
#include "platform/FairLock.h"

namespace qx {

struct DeviceContext;
struct DeviceLock;

// Prefix of every device lock name; the device path's letters and digits follow.
inline constexpr const char kDeviceLockPrefix[] = "Global\\QXDrv2006ACCESS";

class IoObject : public QXObj {
 public:
  // `controlId` is the driver's ControlID (GetDriverControlID) at construction; every command
  // block and status phase carries it.
  explicit IoObject(uint16_t controlId);
  IoObject(const IoObject&) = delete;
  IoObject& operator=(const IoObject&) = delete;

  // Releases the lock and closes it.
  virtual ~IoObject();

  // Keeps a copy of the record and opens the device lock named in it. A transport replaces
  // this and calls the base step last; it may rewrite the record.
  virtual bool InitializeDevice(DeviceAddress* address);
  // Releases and closes the device lock; true.
  virtual bool TerminateDevice();
  // True when the device can still be reached; true in the base.
  virtual bool CheckDevice();

  // Command 0xE3: 44 bytes of sense into SenseData, then ProcessSense. False when the command
  // fails or the sense reports an error (its code is the last status).
  virtual bool RequestSense(uint8_t argument);
  // Decodes SenseData into the last status and SenseImageInfo; true only for code 0.
  virtual bool ProcessSense();
  // Command 0xE8: mode 2 sends `length` bytes, every other mode reads them.
  virtual bool MediaCheck(uint8_t* buffer, uint32_t length, uint8_t mode);
  // Command 0xE2 in two steps: 5 bytes, then the smaller of the block's length and `length`.
  virtual bool Inquiry(uint8_t* buffer, uint32_t length, uint8_t page);
  virtual bool InquiryPage0(uint8_t* buffer, uint32_t length);
  virtual bool ReserveUnit(uint8_t argument);
  // Opens the page's deferral window whatever the result.
  virtual bool ReleaseUnit(uint8_t controlLink);
  // Decides the deferral from descriptor byte 62, sends the descriptor, opens the deferral
  // window whatever the result.
  virtual bool SetWindow(uint8_t* descriptor, uint32_t length);
  virtual bool ReadData(uint8_t* buffer, uint32_t length, DataTypeCode code);
  // Reads one block of each given side; `delivered` is the side's size (front first). End of
  // page, end of file and multifeed come back as false with their code and a valid size.
  virtual bool ReadImage(DeviceContext* context, uint8_t* front, uint8_t* rear, uint32_t size,
                         DataTypeCode code, uint32_t* delivered);
  // The ControlID is written over bytes 0-1 of `buffer` for codes that carry it.
  virtual bool SendData(uint8_t* buffer, uint32_t length, DataTypeCode code);
  virtual bool ResetScanner();
  // Model hook after a successful shading calibration.
  virtual bool ProcessEndoserData();
  // The imprinter's error byte; 0 in the base.
  virtual uint8_t GetEndorserError();

  // One command with at most one data phase (the transport's carriage).
  virtual bool DoIo(const CommandBlock& block, uint8_t* buffer, uint32_t readLength,
                    uint32_t writeLength) = 0;
  // A raw transfer for the pass-through exports; leaves the last status as it is.
  virtual bool DoIoPass(uint32_t operation, uint8_t* buffer, uint32_t length,
                        uint32_t* transferred, uint32_t timeout);
  virtual void FilterBeforeIo(const CommandBlock& block, uint8_t* buffer, uint32_t readLength,
                              uint32_t writeLength);
  // Sees every command's result and may change it (the deferred multifeed).
  virtual void FilterAfterIo(const CommandBlock& block, uint8_t* buffer, uint32_t readLength,
                             uint32_t writeLength, bool* result);
  // The 8-byte push-button state (the transport's).
  virtual bool GetButtonStatus(uint8_t* status) = 0;
  virtual bool PrepareReadImage();
  virtual bool FinishReadImage();
  // Takes the device lock, reopening the device once when it no longer answers. Threads of this
  // process queue for it first come, first served; the wait for another process follows. A
  // start that fails gives back only what it took itself, never another holder's lock.
  virtual bool IoLockStart();
  // Gives back what this object holds; nothing when it holds nothing.
  virtual bool IoLockEnd();

  bool GetControlID(uint16_t* controlId) const;
  // "Global\QXDrv2006ACCESS" and the ASCII letters and digits of `devicePath`, cut to fit.
  static void GetLockName(const char* devicePath, char* name, uint32_t nameSize);

  const DeviceAddress& GetDeviceAddress() const { return address; }
  const SenseImageInfo& GetSenseImageInfo() const { return senseImageInfo; }
  const uint8_t* GetSenseData() const { return SenseData; }
  const char* GetLinkText() const { return LinkText; }
  const char* GetInterfaceName() const { return InterfaceName; }
  bool IsLockHeld() const { return lockHeld; }

 protected:
  // Runs one command over `carrier` with every check of the protocol: ControlID in the data of
  // the codes that carry it and in the status, check conditions through RequestSense, -2023 for
  // every other failure, the status phase read (or the link resynchronised) even after a failed
  // data phase, and the two filters around it.
  bool RunCommand(CommandCarrier& carrier, const CommandBlock& block, uint8_t* buffer,
                  uint32_t readLength, uint32_t writeLength);

  void SetLinkText(const char* text);
  void SetInterfaceName(const char* text);

  DeviceAddress address;
  bool deferMultifeed = false;
  bool multifeedStored = false;
  bool noImageReadYet = false;
  uint8_t SenseData[kSenseDataLength] = {};
  SenseImageInfo senseImageInfo = {};
  char LinkText[32];
  char InterfaceName[32];
  DeviceLock* lockEvent = nullptr;
  bool lockHeld = false;
  // The in-process queue in front of the device lock, and whether this object's holder has its
  // turn. While a start runs, the lock end of its reopen steps keeps the turn.
  FairLock turn;
  bool turnHeld = false;
  bool lockStarting = false;
  uint16_t ControlID;

 private:
  enum Template { kSense, kMedia, kInquiry, kReserve, kRelease, kWindow, kRead, kSend, kReset,
                  kTemplateCount };

  CommandBlock& Prepare(Template which);
  bool LockAttempt(bool mayReopen);
  bool Fail(StatusCode code);

  CommandBlock templates[kTemplateCount];
};

}  // namespace qx
