// The commands every virtual scanner answers, and the small records of SimProtocol.h.
//
// Where the driver's side leaves the firmware's answer open, the firmware does the simplest
// consistent thing; each such place says so.
#include <algorithm>

#include "platform/ByteOrder.h"
#include "sim/VirtualScanner.h"

namespace qx {

std::array<uint8_t, 44> SimSense::Bytes() const {
  std::array<uint8_t, 44> b{};
  b[4] = responseCode;
  b[5] = static_cast<uint8_t>(key & 0x0F);
  PutBE16(&b[7], ascq);
  PutBE32(&b[9], info);
  PutBE32(&b[19], imageWidth);
  PutBE32(&b[23], imageHeight);
  PutBE32(&b[27], imageSize);
  PutBE16(&b[31], jpegDri);
  PutBE32(&b[33], bytesPerLine);
  PutBE32(&b[37], scanMode);
  return b;
}

SimSense SimSense::Of(uint8_t key, uint16_t ascq) {
  SimSense s;
  s.key = key;
  s.ascq = ascq;
  return s;
}

// Paper and page events carry their own code in ASC/ASCQ; the key only says "medium".
SimSense SimSense::InvalidCommand() { return Of(5, 0x2000); }
SimSense SimSense::InvalidField() { return Of(5, 0x2600); }
SimSense SimSense::Multifeed() { return Of(3, 0x8005); }
SimSense SimSense::Jam() { return Of(3, 0x8001); }
SimSense SimSense::NoPaper() { return Of(3, 0x8003); }
SimSense SimSense::CoverOpen() { return Of(3, 0x8002); }
SimSense SimSense::Skew() { return Of(3, 0x801C); }
SimSense SimSense::BlankPage() { return Of(3, 0x8021); }
SimSense SimSense::EndOfPage(uint32_t info) {
  SimSense s = Of(0, 0x8004);
  s.info = info;
  return s;
}
SimSense SimSense::EndOfFile(uint32_t info) {
  SimSense s = Of(0, 0x8022);
  s.info = info;
  return s;
}

void SimReply::DataIn(std::vector<uint8_t> bytes, uint64_t phaseLength) {
  phase = SimDataPhase::In;
  data = std::move(bytes);
  length = phaseLength;
}

void SimReply::DataOut(uint64_t phaseLength,
                       std::function<bool(SimContext&, const std::vector<uint8_t>&, SimSense*)> onData) {
  phase = SimDataPhase::Out;
  length = phaseLength;
  received = std::move(onData);
}

namespace {
// The fields every fault shares; each factory adds its own.
SimFault MakeFault(SimFaultKind kind, uint8_t opcode, SimPhase phase, uint32_t nth) {
  SimFault f;
  f.kind = kind;
  f.opcode = opcode;
  f.phase = phase;
  f.nth = nth;
  return f;
}
}  // namespace

SimFault SimFault::Check(uint8_t opcode, const SimSense& sense, uint32_t nth) {
  SimFault f = MakeFault(SimFaultKind::CheckCondition, opcode, SimFault().phase, nth);
  f.sense = sense;
  return f;
}

SimFault SimFault::Short(uint8_t opcode, SimPhase phase, uint32_t bytes, uint32_t nth) {
  SimFault f = MakeFault(SimFaultKind::ShortTransfer, opcode, phase, nth);
  f.bytes = bytes;
  return f;
}

SimFault SimFault::StallAt(uint8_t opcode, SimPhase phase, uint32_t nth) {
  return MakeFault(SimFaultKind::Stall, opcode, phase, nth);
}

SimFault SimFault::DisappearAt(uint8_t opcode, SimPhase phase, uint32_t nth) {
  return MakeFault(SimFaultKind::Disappear, opcode, phase, nth);
}

SimFault SimFault::BadStatus(uint8_t opcode, uint8_t statusByte, uint32_t nth) {
  SimFault f = MakeFault(SimFaultKind::StatusByte, opcode, SimFault().phase, nth);
  f.statusByte = statusByte;
  return f;
}

SimFault SimFault::WrongId(uint8_t opcode, SimPhase phase, uint32_t nth) {
  return MakeFault(SimFaultKind::WrongControlId, opcode, phase, nth);
}

SimFault SimFault::TimeoutAt(uint8_t opcode, SimPhase phase, uint32_t nth) {
  return MakeFault(SimFaultKind::Timeout, opcode, phase, nth);
}

namespace {

// A 5-byte answer whose byte 4 carries the value (device state, paper status).
std::vector<uint8_t> FiveBytes(uint8_t value) { return {0, 0, 0, 0, value}; }

void Inquiry(SimContext& ctx, const SimCommand& cmd, SimReply* reply) {
  uint8_t page = cmd.cdb[4];
  if (page == 0) {
    reply->DataIn(std::vector<uint8_t>(ctx.profile.inquiry.begin(), ctx.profile.inquiry.end()), cmd.cdb[10]);
  } else {
    // Only page 0 exists: zeros for the asked length, then the check condition.
    reply->DataIn({}, cmd.cdb[10]);
    reply->Check(SimSense::InvalidField());
  }
  reply->lengthLow8 = true;
}

void RequestSense(SimContext& ctx, const SimCommand& cmd, SimReply* reply) {
  // Without a pending check condition the answer is "no sense"; reading it clears it.
  SimSense sense = ctx.state.senseValid ? ctx.state.sense : SimSense{};
  ctx.state.senseValid = false;
  std::array<uint8_t, 44> bytes = sense.Bytes();
  reply->DataIn(std::vector<uint8_t>(bytes.begin(), bytes.end()), cmd.cdb[10]);
  reply->lengthLow8 = true;
}

void SetWindow(SimContext&, const SimCommand& cmd, SimReply* reply) {
  uint32_t length = GetBE24(&cmd.cdb[8]);
  reply->DataOut(length, [](SimContext& ctx, const std::vector<uint8_t>& data, SimSense*) {
    // The firmware keeps the descriptor as it came; checking its fields is the driver's part.
    ctx.state.window = data;
    ++ctx.state.windowsSet;
    return true;
  });
}

void ReserveUnit(SimContext& ctx, const SimCommand& cmd, SimReply*) {
  // Reserving a reserved unit again is good: one host drives the unit at a time anyway.
  ctx.state.reserved = true;
  ctx.state.reserveArgument = cmd.cdb[11];
}

void ReleaseUnit(SimContext& ctx, const SimCommand& cmd, SimReply*) {
  ctx.state.reserved = false;
  ctx.state.releaseLink = cmd.cdb[11];
}

void MediaCheck(SimContext& ctx, const SimCommand& cmd, SimReply* reply) {
  uint8_t mode = cmd.cdb[9];
  if (mode == 2) {
    reply->DataOut(cmd.cdb[10], [](SimContext& c, const std::vector<uint8_t>& data, SimSense*) {
      c.state.mediaSent = data;
      return true;
    });
  } else {
    // Byte 4 is the paper status; bit 0: paper in the feeder. Its other bits stay 0.
    reply->DataIn(FiveBytes(ctx.state.sheets > 0 || ctx.state.sheetInside ? 0x01 : 0x00), cmd.cdb[10]);
  }
  reply->lengthLow8 = true;
}

void Reset(SimContext& ctx, const SimCommand&, SimReply*) {
  // A reset drops the reservation, the window and a pending sense; the profile stays.
  ctx.state.reserved = false;
  ctx.state.window.clear();
  ctx.state.senseValid = false;
  ++ctx.state.resets;
}

void ReadDeviceState(SimContext& ctx, const SimCommand& cmd, SimReply* reply) {
  reply->DataIn(FiveBytes(ctx.state.deviceState), cmd.Length32());
}

void SendDeviceState(SimContext&, const SimCommand& cmd, SimReply* reply) {
  reply->DataOut(cmd.Length32(), [](SimContext& ctx, const std::vector<uint8_t>& data, SimSense* sense) {
    // The wake request is {ControlID, 1, 5, 1}; it wakes a sleeping device at once.
    if (data.size() < 5 || data[2] != 1 || data[3] != 5 || data[4] != 1) {
      *sense = SimSense::InvalidField();
      return false;
    }
    ++ctx.state.wakeRequests;
    if (ctx.state.deviceState == 0) ctx.state.deviceState = 1;
    return true;
  });
}

void ReadDuplexMode(SimContext& ctx, const SimCommand& cmd, SimReply* reply) {
  std::vector<uint8_t> b(7, 0);
  b[4] = ctx.profile.duplexTransferMode;
  PutBE16(&b[5], ctx.profile.duplexInterleave);
  reply->DataIn(std::move(b), cmd.Length32());
}

}  // namespace

void InstallStandardCommands(VirtualScanner& s) {
  // Called from the constructor, before the scanner is shared: no lock needed.
  s.commands_[sim_op::kInquiry] = Inquiry;
  s.commands_[sim_op::kRequestSense] = RequestSense;
  s.commands_[sim_op::kSetWindow] = SetWindow;
  s.commands_[sim_op::kReserveUnit] = ReserveUnit;
  s.commands_[sim_op::kReleaseUnit] = ReleaseUnit;
  s.commands_[sim_op::kMediaCheck] = MediaCheck;
  s.commands_[sim_op::kReset] = Reset;
  s.reads_[0x00A0] = ReadDeviceState;
  s.sends_[0x00A0] = SendDeviceState;
  s.reads_[0x00B2] = ReadDuplexMode;
}

}  // namespace qx
