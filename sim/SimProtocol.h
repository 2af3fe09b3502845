// The virtual scanner's view of one command: the block it received, the answer a handler gives,
// the sense data it reports, the faults a test asks for and the records it logs.
#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "platform/Usb.h"
#include "sim/PageSource.h"
#include "sim/ScannerProfile.h"

namespace qx {

// Opcodes of the command blocks.
namespace sim_op {
constexpr uint8_t kInquiry = 0xE2;
constexpr uint8_t kRequestSense = 0xE3;
constexpr uint8_t kSetWindow = 0xE4;
constexpr uint8_t kReserveUnit = 0xE6;
constexpr uint8_t kReleaseUnit = 0xE7;
constexpr uint8_t kMediaCheck = 0xE8;
constexpr uint8_t kRead = 0xA8;
constexpr uint8_t kSend = 0xAA;
constexpr uint8_t kReset = 0xFF;
}  // namespace sim_op

// The sense data of a check condition; Bytes() gives the 44-byte block.
struct SimSense {
  uint8_t responseCode = 0x70;
  uint8_t key = 0;
  uint16_t ascq = 0;  // additional sense code and qualifier, as one value
  uint32_t info = 0;  // bytes delivered before an end of page or end of file
  uint32_t imageWidth = 0, imageHeight = 0, imageSize = 0;
  uint16_t jpegDri = 0;
  uint32_t bytesPerLine = 0, scanMode = 0;

  std::array<uint8_t, 44> Bytes() const;

  static SimSense Of(uint8_t key, uint16_t ascq);
  static SimSense InvalidCommand();  // 5 / 0x2000
  static SimSense InvalidField();    // 5 / 0x2600
  static SimSense Multifeed();       // 0x8005
  static SimSense Jam();             // 0x8001
  static SimSense NoPaper();         // 0x8003
  static SimSense CoverOpen();       // 0x8002
  static SimSense Skew();            // 0x801C
  static SimSense BlankPage();       // 0x8021
  static SimSense EndOfPage(uint32_t info);  // 0x8004
  static SimSense EndOfFile(uint32_t info);  // 0x8022
};

// A received command block and the fields every command carries.
struct SimCommand {
  std::array<uint8_t, 12> cdb{};
  uint8_t Opcode() const { return cdb[0]; }
  uint16_t ControlId() const { return static_cast<uint16_t>((cdb[1] << 8) | cdb[2]); }
  // READ and SEND: the data type in bytes 3-4 and the 32-bit length in bytes 7-10.
  uint16_t DataTypeCode() const { return static_cast<uint16_t>((cdb[3] << 8) | cdb[4]); }
  uint32_t Length32() const {
    return (static_cast<uint32_t>(cdb[7]) << 24) | (static_cast<uint32_t>(cdb[8]) << 16) |
           (static_cast<uint32_t>(cdb[9]) << 8) | cdb[10];
  }
  bool IsReadOrSend() const { return cdb[0] == sim_op::kRead || cdb[0] == sim_op::kSend; }
};

constexpr uint64_t kSimMaxDataOut = 16u << 20;

// The firmware's state that handlers read and change (under the scanner's lock).
struct SimState {
  uint8_t deviceState = 1;
  uint32_t sheets = 0;
  // The scanner holds a sheet for the host beside the feeder's: one fed before the sheet ahead
  // of it was ejected (mode 2), or a kept ultraviolet image. The media check reports paper.
  bool sheetInside = false;
  std::vector<uint8_t> window;  // the last window descriptor set
  uint32_t windowsSet = 0;
  bool reserved = false;
  uint8_t reserveArgument = 0;
  uint8_t releaseLink = 0;
  uint32_t resets = 0;
  uint32_t wakeRequests = 0;
  std::vector<uint8_t> mediaSent;  // the data of a media check in mode 2
  bool senseValid = false;         // a check condition's sense waits for the sense command
  SimSense sense;
  std::vector<uint8_t> nvm;        // the non-volatile record as the firmware keeps it (big-endian)
  uint32_t nvmWholeWrites = 0;
  uint32_t nvmTagWrites = 0;

  // Device steps (sim/DeviceSteps.cpp): what the driver sent and read.
  std::vector<std::vector<uint16_t>> shadingBlocks;  // the gains of every shading block, in order
  std::vector<uint16_t> colourMatrix;  // the nine words of the last matrix (the first: ControlID)
  std::array<std::vector<uint8_t>, 3> gamma;  // the last table of each channel
  uint32_t gammaBlocks = 0;
  uint32_t calibrationReads = 0;  // raw data reads (0x61 and 0x62)
  uint32_t backgroundReads = 0;

  // Utility and tagged data (sim/UtilityCommands.cpp): what the firmware answers a READ of a
  // data type with (a type without an entry answers its default), the last block of every SEND
  // of a utility, tagged or network type, and the image data sent with type 0, in order.
  std::map<uint16_t, std::vector<uint8_t>> values;
  std::map<uint16_t, std::vector<uint8_t>> lastSent;
  std::vector<uint8_t> sentImage;
};

struct SimContext {
  const ScannerProfile& profile;
  SimState& state;
  const PageSource* pages;
};

enum class SimDataPhase : uint8_t { None, In, Out };

// A handler's answer: the data phase and the status. A command with a data phase always moves
// the whole length the block names (data in is padded with zeros or cut to it), then the status:
// the host can only tell "fewer bytes" from the sense data, as the end-of-page rule expects.
struct SimReply {
  SimDataPhase phase = SimDataPhase::None;
  uint64_t length = 0;
  // The block carries only the low 8 bits of its length (inquiry, media check, sense): the
  // phase takes the length of the host's first transfer when its low 8 bits agree, else those
  // 8 bits alone.
  bool lengthLow8 = false;
  std::vector<uint8_t> data;  // data in, unless `produce` is set
  // Streams data in instead: fills `count` bytes from `offset` of the phase. Callbacks get the
  // context anew: the one a handler got does not outlive the handler.
  std::function<void(SimContext& ctx, uint64_t offset, uint8_t* out, uint32_t count)> produce;
  // Data in begins with the ControlID, except the raw streams (image data, raw data and
  // background lines); the firmware stamps it into bytes 0-1.
  bool stampControlId = true;
  // Data out: called with the whole block once it arrived (at most kSimMaxDataOut bytes kept);
  // false makes the status a check condition with *sense.
  std::function<bool(SimContext& ctx, const std::vector<uint8_t>& data, SimSense* sense)> received;
  bool check = false;
  SimSense sense;

  void DataIn(std::vector<uint8_t> bytes, uint64_t phaseLength);
  void DataOut(uint64_t phaseLength,
               std::function<bool(SimContext&, const std::vector<uint8_t>&, SimSense*)> onData);
  void Check(const SimSense& s) {
    check = true;
    sense = s;
  }
};

// Handles one command: fills the reply. Runs under the scanner's lock; must not call the bus.
using SimHandler = std::function<void(SimContext& ctx, const SimCommand& cmd, SimReply* reply)>;

// Where a fault strikes.
enum class SimPhase : uint8_t { Command, DataIn, DataOut, Status };

enum class SimFaultKind : uint8_t {
  CheckCondition,  // the status becomes a check condition with `sense`
  ShortTransfer,   // the phase moves only `bytes`: data in ends with an empty packet, the status
                   // is cut, data out takes no more
  Stall,           // the phase's transfer stalls and the command is dropped
  Disappear,       // the device leaves the bus at the phase's transfer
  StatusByte,      // the status byte becomes `statusByte`
  WrongControlId,  // bytes 0-1 of the data in, or of the status, carry another ControlID
  Timeout,         // the phase's transfers get no answer (kUsbTimeout, nothing moves) for the rest
                   // of the command; a timed-out command block never arrives
};

// A fault on the n-th command of a kind (counted from when it was injected), for `times`
// commands in a row.
struct SimFault {
  SimFaultKind kind = SimFaultKind::CheckCondition;
  uint8_t opcode = 0;
  int32_t dataTypeCode = -1;  // READ and SEND: only this data type; -1 any
  uint32_t nth = 1;
  uint32_t times = 1;
  SimPhase phase = SimPhase::Status;
  uint32_t bytes = 0;
  SimSense sense;
  uint8_t statusByte = 1;
  uint32_t seen = 0;  // matching commands so far (kept by the scanner)

  static SimFault Check(uint8_t opcode, const SimSense& sense, uint32_t nth = 1);
  static SimFault Short(uint8_t opcode, SimPhase phase, uint32_t bytes, uint32_t nth = 1);
  static SimFault StallAt(uint8_t opcode, SimPhase phase, uint32_t nth = 1);
  static SimFault DisappearAt(uint8_t opcode, SimPhase phase, uint32_t nth = 1);
  static SimFault BadStatus(uint8_t opcode, uint8_t statusByte, uint32_t nth = 1);
  static SimFault WrongId(uint8_t opcode, SimPhase phase, uint32_t nth = 1);
  static SimFault TimeoutAt(uint8_t opcode, SimPhase phase, uint32_t nth = 1);
  SimFault& ForDataType(uint16_t code) {
    dataTypeCode = code;
    return *this;
  }
  SimFault& Times(uint32_t n) {
    times = n;
    return *this;
  }
};

// Phases are captured up to this many bytes; the lengths count every byte.
constexpr size_t kSimLogCapture = 64 * 1024;

// One command as the firmware saw it.
struct SimCommandRecord {
  SimCommand command;
  std::vector<uint8_t> dataIn, dataOut;
  uint64_t dataInLength = 0, dataOutLength = 0;
  bool statusSent = false;
  std::array<uint8_t, 3> status{};
  bool abandoned = false;  // a new command, a stall or a vanishing device ended it early
  std::vector<SimFaultKind> faults;
};

// A control request that was not a command block.
struct SimControlRecord {
  UsbSetup setup{};
  std::vector<uint8_t> data;
  int32_t result = 0;
};

}  // namespace qx
