// The virtual scanner: a firmware emulator behind the virtual USB bus.
//
// It speaks the command protocol the driver speaks: a 12-byte command block by vendor
// control-out request 4, the data on the bulk pipes, a 3-byte status on bulk-in (the block's
// ControlID, then 0 good or 2 check condition), the 44-byte sense data on request, and 8-byte
// button reports on the interrupt pipe. Commands are dispatched by opcode, READ and SEND by data
// type; handlers for more of them plug in with SetCommandHandler, SetReadHandler and
// SetSendHandler.
//
//   auto scanner = VirtualScanner::Create();          // DefaultScannerProfile()
//   SelectUsbBus(UsbBus::Virtual);
//   scanner->Attach();                                 // scanner->Path() opens it
//   scanner->InjectFault(SimFault::Check(sim_op::kReserveUnit, SimSense::Multifeed()));
//   ... drive it through UsbService() ...
//   auto log = scanner->CommandLog();
#pragma once
#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/UsbVirtual.h"
#include "sim/ImageDelivery.h"
#include "sim/SimProtocol.h"

namespace qx {

class VirtualScanner : public VirtualUsbDevice, public std::enable_shared_from_this<VirtualScanner> {
 public:
  static std::shared_ptr<VirtualScanner> Create(const ScannerProfile& profile = DefaultScannerProfile());
  explicit VirtualScanner(const ScannerProfile& profile);
  ~VirtualScanner() override;

  // Plugs the scanner into the virtual bus (port 0: the lowest free one); the path stays the same
  // when it is plugged into the same port again.
  int32_t Attach(uint8_t port = 0);
  int32_t Detach();
  std::string Path() const;

  // A new profile's identity and blocks hold at once; its device state at the next plug-in. The
  // state setters act at once.
  ScannerProfile Profile() const;
  void SetProfile(const ScannerProfile& profile);
  SimState State() const;
  void SetSheets(uint32_t sheets);
  void SetDeviceState(uint8_t state);
  void SetPageSource(std::shared_ptr<PageSource> pages);
  // The image reads: sheet lengths, page events on a chosen sheet, the JPEG form, the link rate.
  std::shared_ptr<ImageDelivery> Images() const { return images_; }

  // Replaces what the firmware answers a READ of `dataTypeCode` with (utility, tagged and
  // network types; sim/UtilityCommands.cpp).
  void SetDeviceValue(uint16_t dataTypeCode, std::vector<uint8_t> bytes);

  // Queues a button report for the interrupt pipe (at most 64 wait; the oldest goes first).
  void PushButtonReport(const std::array<uint8_t, 8>& report);

  void InjectFault(const SimFault& fault);
  void ClearFaults();

  // Every command in order, the one in progress last; control requests that were not commands.
  std::vector<SimCommandRecord> CommandLog() const;
  std::vector<SimControlRecord> ControlLog() const;
  void ClearLog();
  size_t CountCommands(uint8_t opcode, int32_t dataTypeCode = -1) const;
  // Transfers that came when the firmware expected none (a host out of step with the protocol).
  uint32_t UnexpectedTransfers() const;
  // CPU time the firmware's own work (drawing pages, answering commands) took on the threads that
  // called it, in nanoseconds: a benchmark takes it off the process's time to count the driver alone.
  uint64_t CpuNanoseconds() const { return cpuNs_.load(std::memory_order_relaxed); }

  void SetCommandHandler(uint8_t opcode, SimHandler handler);
  void SetReadHandler(uint16_t dataTypeCode, SimHandler handler);
  void SetSendHandler(uint16_t dataTypeCode, SimHandler handler);

  // VirtualUsbDevice.
  UsbDeviceDescriptor DeviceDescriptor() override;
  bool StringDescriptor(uint8_t index, uint16_t langId, std::vector<uint8_t>* out) override;
  uint32_t SpeedMbps() override;
  int32_t ControlOut(const UsbSetup& setup, const uint8_t* data, uint16_t length) override;
  int32_t ControlIn(const UsbSetup& setup, uint8_t* data, uint16_t length, uint32_t* transferred) override;
  int32_t BulkOut(const uint8_t* data, uint32_t length, uint32_t* transferred) override;
  int32_t BulkIn(uint8_t* data, uint32_t length, uint32_t* transferred) override;
  int32_t InterruptIn(uint8_t* data, uint32_t length, uint32_t* transferred) override;
  void OnAttach() override;

 private:
  enum class Stage : uint8_t { Idle, DataIn, DataOut, Status };

  int32_t StartCommand(const uint8_t* cdb);
  void Dispatch(const SimCommand& cmd, SimReply* reply);
  void FinishData();
  void EndCommand(bool abandoned);
  void DropForFailure();
  const SimFault* Fired(SimFaultKind kind, SimPhase phase) const;
  void Record(SimFaultKind kind);
  void SettleLength(uint32_t firstTransfer);
  void LogControl(const UsbSetup& setup, const uint8_t* data, uint32_t length, int32_t result);

  mutable std::mutex mutex_;
  ScannerProfile profile_;
  SimState state_;
  std::shared_ptr<PageSource> pages_;
  std::shared_ptr<ImageDelivery> images_;
  std::string path_;
  uint8_t port_ = 0;
  bool gone_ = false;
  bool testRequestFails_ = false;

  std::map<uint8_t, SimHandler> commands_;
  std::map<uint16_t, SimHandler> reads_;
  std::map<uint16_t, SimHandler> sends_;
  std::vector<SimFault> faults_;

  // The command in progress.
  Stage stage_ = Stage::Idle;
  SimCommand cmd_;
  SimReply reply_;
  uint64_t length_ = 0;
  bool settled_ = false;
  uint64_t done_ = 0;
  std::vector<uint8_t> received_;
  std::array<uint8_t, 3> status_{};
  bool emptyPacketNext_ = false;
  std::vector<SimFault> fired_;
  SimCommandRecord current_;

  std::deque<SimCommandRecord> log_;
  std::deque<SimControlRecord> controls_;
  std::deque<std::array<uint8_t, 8>> buttons_;
  uint32_t unexpected_ = 0;
  std::atomic<uint64_t> cpuNs_{0};

  friend void InstallStandardCommands(VirtualScanner& scanner);
};

// The handlers of the commands every profile answers (inquiry, sense, window, reserve, release,
// media check, reset, READ and SEND with the device-state and duplex data types).
void InstallStandardCommands(VirtualScanner& scanner);
// The handlers of the non-volatile record: whole read (0x69) and write (0x85) in the profile's
// layout, and the tagged values (0x100 to 0x10B).
void InstallNvmStore(VirtualScanner& scanner);
// The set-up data of a job: the hardware image-processing block.
void InstallSetupCommands(VirtualScanner& scanner);
// The utility data types: paper release, control requests and answers, raw reads, the
// send-image block and data, the tagged values and the network values. Each answers only when
// the profile's inquiry block offers it.
void InstallUtilityCommands(VirtualScanner& scanner);
// Byte `offset` of the raw data the firmware streams for data type 0x9A.
uint8_t SimRawDataByte(uint64_t offset);
// What the firmware answers a READ of a utility data type with before anything was set.
std::vector<uint8_t> SimDefaultDeviceValue(uint16_t dataTypeCode);

}  // namespace qx
