// The firmware's side of the utility, tagged and network data types. A type that the inquiry
// block does not offer is refused as an invalid field, the way a scanner without the part
// answers; what the driver sends is kept whole (SimState::lastSent) and its header checked, as
// the simplest consistent behaviour.
#include <cstring>

#include "platform/ByteOrder.h"
#include "sim/VirtualScanner.h"

namespace qx {

namespace {

constexpr uint16_t kImage = 0x0000;
constexpr uint16_t kTagged16398 = 0x008C;
constexpr uint16_t kControlRequest = 0x0093;
constexpr uint16_t kControlAnswer = 0x0099;  // also the paper release (SEND)
constexpr uint16_t kRaw = 0x009A;            // also the send-image block (SEND)
constexpr uint16_t kTagged16399 = 0x009C;
constexpr uint16_t kTagged16400 = 0x009D;
constexpr uint16_t kNetwork0 = 0x00A7;
constexpr uint16_t kNetwork1 = 0x00A8;
constexpr uint16_t kTagged16395 = 0x00E0;
constexpr uint16_t kTagged16396 = 0x00E1;
constexpr uint16_t kTagged16397 = 0x00E2;
constexpr uint16_t kNetworkTagFirst = 0x00E3;
constexpr uint16_t kNetworkTagLast = 0x00E9;
constexpr uint32_t kItemBytes = 260;

bool Bit(const ScannerProfile& p, size_t offset, uint8_t mask) { return (p.inquiry[offset] & mask) != 0; }

// Whether the profile offers a data type, and which way.
bool Offered(const ScannerProfile& p, uint16_t code, bool read) {
  using namespace inquiry;
  switch (code) {
    case kTagged16395:
    case kTagged16396:
    case kTagged16397:
      return Bit(p, kTagBits96, 0x10);
    case kTagged16398:
      return Bit(p, kTagBits97, 0x80);
    case kTagged16399:
      return Bit(p, kTagBits96, 0x40);
    case kTagged16400:
      return read ? Bit(p, kTagBits96, 0x60) : Bit(p, kTagBits96, 0x20);
    case kNetwork0:
    case kNetwork1:
      return Bit(p, kFlags92, 0xC0);
    default:
      if (code >= kNetworkTagFirst && code <= kNetworkTagLast) return Bit(p, kFlags92, 0xC0);
      return true;
  }
}

// A 260-byte table item: its first word, byte 2 = 1 (words follow), byte 3 = 4 (two words),
// the two words from byte 6 on, then a pattern; `index` marks byte 4.
void PutItem(uint8_t* item, uint8_t index) {
  PutBE16(item, 0x1234);
  item[2] = 1;
  item[3] = 4;
  item[4] = index;
  PutBE16(item + 6, 0x0102);
  PutBE16(item + 8, 0x0304);
  for (uint32_t i = 10; i < kItemBytes; ++i) item[i] = static_cast<uint8_t>(i * 3 + index);
}

std::vector<uint8_t> NetworkAnswer(const char* text) {
  const size_t n = std::strlen(text);
  std::vector<uint8_t> b(5 + n, 0);
  b[2] = 1;
  PutBE16(&b[3], static_cast<uint16_t>(b.size()));
  std::memcpy(&b[5], text, n);
  return b;
}

const std::vector<uint8_t>& ValueOf(SimContext& ctx, uint16_t code) {
  auto it = ctx.state.values.find(code);
  if (it == ctx.state.values.end()) {
    it = ctx.state.values.emplace(code, SimDefaultDeviceValue(code)).first;
  }
  return it->second;
}

void ReadValue(SimContext& ctx, const SimCommand& cmd, SimReply* reply) {
  const uint16_t code = cmd.DataTypeCode();
  if (!Offered(ctx.profile, code, true)) {
    reply->DataIn({}, cmd.Length32());
    reply->Check(SimSense::InvalidField());
    return;
  }
  if (code == kTagged16397) {
    // Header, then as many items as the host asks room for.
    const uint32_t length = cmd.Length32();
    std::vector<uint8_t> b(length >= 7 ? length : 7, 0);
    b[2] = 1;
    for (uint32_t at = 7, k = 0; at + kItemBytes <= b.size(); at += kItemBytes, ++k) {
      PutItem(&b[at], static_cast<uint8_t>(k));
    }
    reply->DataIn(std::move(b), length);
    return;
  }
  reply->DataIn(ValueOf(ctx, code), cmd.Length32());
}

void ReadRaw(SimContext&, const SimCommand& cmd, SimReply* reply) {
  reply->phase = SimDataPhase::In;
  reply->length = cmd.Length32();
  reply->produce = [](SimContext&, uint64_t offset, uint8_t* out, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) out[i] = SimRawDataByte(offset + i);
  };
}

// The header every utility block shares, and the length the block says it has; false for a
// block whose header the firmware does not take.
bool HeaderFits(uint16_t code, const std::vector<uint8_t>& d, const ScannerProfile& p) {
  const size_t n = d.size();
  if (code == kImage) return true;
  if (n < 4) return false;
  switch (code) {
    case kRaw:
      return d[2] == 100 && d[3] == n;
    case kControlAnswer:  // paper release; catching needs the feeder part that holds paper
      return n == 7 && d[2] == 1 && (d[4] == 0 || Bit(p, inquiry::kFlags92, 0x10));
    case kControlRequest:
    case kTagged16395:
      return d[2] == 1 && d[3] == n;
    case kTagged16396:
      return n == 6 && d[2] == 1 && d[3] == 6;
    case kTagged16397:
      return n == 265 && d[2] == 1 && GetBE16(&d[3]) == 265;
    case kTagged16398:
      return n >= 9 && d[2] == 1 && n == 8u * d[8] + 9;
    case kTagged16399:
      return n == 12 && d[2] == 1;
    case kTagged16400:
      return n == 4 && d[2] == 1;
    default:
      break;
  }
  if (code >= kNetworkTagFirst && code <= kNetworkTagLast) {
    const bool wide = code == kNetworkTagFirst + 3 || code == kNetworkTagFirst + 4;
    if (d[2] != 1) return false;
    if (wide) return n >= 5 && GetBE16(&d[3]) + 5u == n;
    return d[3] + 4u == n;
  }
  return true;
}

void SendValue(SimContext& ctx, const SimCommand& cmd, SimReply* reply) {
  const uint16_t code = cmd.DataTypeCode();
  if (!Offered(ctx.profile, code, false)) {
    reply->DataOut(cmd.Length32(), nullptr);
    reply->Check(SimSense::InvalidField());
    return;
  }
  reply->DataOut(cmd.Length32(), [code](SimContext& c, const std::vector<uint8_t>& data, SimSense* sense) {
    if (!HeaderFits(code, data, c.profile)) {
      *sense = SimSense::InvalidField();
      return false;
    }
    if (code == kImage) {
      c.state.sentImage.insert(c.state.sentImage.end(), data.begin(), data.end());
      return true;
    }
    c.state.lastSent[code] = data;
    // Values that read back: 16395 as sent, 16400 into byte 6 of the state read.
    if (code == kTagged16395) c.state.values[code] = data;
    if (code == kTagged16400) {
      std::vector<uint8_t> v = ValueOf(c, kTagged16400);
      if (v.size() >= 7) v[6] = data[3];
      c.state.values[code] = v;
    }
    return true;
  });
}

}  // namespace

uint8_t SimRawDataByte(uint64_t offset) { return static_cast<uint8_t>(offset * 7 + 0x21 + (offset >> 8)); }

std::vector<uint8_t> SimDefaultDeviceValue(uint16_t code) {
  std::vector<uint8_t> b;
  switch (code) {
    case kControlAnswer: {
      b.assign(36, 0);
      b[2] = 1;
      b[3] = 36;
      const uint16_t words[5] = {0x4000, 0x0102, 0x0304, 0x0506, 0x0708};
      for (int i = 0; i < 5; ++i) PutBE16(&b[4 + 2 * i], words[i]);
      break;
    }
    case kTagged16400:
      b = {0, 0, 1, 7, 0x01, 0x2C, 0x05};
      break;
    case kTagged16395:
      b.assign(20, 0);
      b[2] = 1;
      b[3] = 20;
      PutBE32(&b[4], 0x11223344);
      PutBE16(&b[8], 0x5566);
      for (int i = 10; i < 20; ++i) b[i] = static_cast<uint8_t>(0xA0 + i);
      break;
    case kTagged16396:
      b.assign(265, 0);
      b[2] = 1;
      PutBE16(&b[3], 265);
      PutItem(&b[5], 0x77);
      break;
    case kNetwork0:
      b = NetworkAnswer("192.168.10.20");
      break;
    case kNetwork1:
      b = NetworkAnswer("KVR-WIRELESS");
      break;
    default:
      break;
  }
  return b;
}

void InstallUtilityCommands(VirtualScanner& s) {
  for (uint16_t code : {kControlAnswer, kTagged16400, kTagged16395, kTagged16396, kTagged16397, kNetwork0,
                        kNetwork1}) {
    s.SetReadHandler(code, ReadValue);
  }
  s.SetReadHandler(kRaw, ReadRaw);
  for (uint16_t code : {kImage, kTagged16398, kControlRequest, kControlAnswer, kRaw, kTagged16399, kTagged16400,
                        kTagged16395, kTagged16396, kTagged16397}) {
    s.SetSendHandler(code, SendValue);
  }
  for (uint16_t code = kNetworkTagFirst; code <= kNetworkTagLast; ++code) s.SetSendHandler(code, SendValue);
}

}  // namespace qx
