// The virtual scanner's non-volatile record: the whole record read and written in the profile's
// layout, and twelve tagged values mapped onto its fields, so that what is written reads back.
//
// The record is kept as the firmware sends it (big-endian). Where the driver's side leaves the
// firmware open, the store does the simplest consistent thing:
// - a whole write must be the block of the device's own layout (length and layout byte); the
//   qualifier word is taken as it comes;
// - a tag reply's two head bytes are 1 and the value's length, as in a tag write;
// - the tags address these fields: 1 IdentifyInfo, 2 FormalName, 3 the first-scan date (month,
//   day, year), 4 RollerCount, 5 PadScanCount, 6 PowerSavingTime, 7 PowerOffTime, 8 CCDType,
//   9 ScanSpeed, 10 PowerOnTime, 11 ReverseRollerCount, 12 PickupRollerCount (layout 2 only);
//   1, 2, 8 and 9 are read-only;
// - anything refused ends in a check condition "invalid field".
#include <algorithm>
#include <cstring>

#include "platform/ByteOrder.h"
#include "sim/VirtualScanner.h"

namespace qx {

namespace {

constexpr uint16_t kReadWhole = 0x0069;
constexpr uint16_t kWriteWhole = 0x0085;
constexpr uint16_t kFirstTagCode = 0x0100;  // tag n: 0xFF + n
constexpr uint32_t kTags = 12;

uint32_t RecordBytes(uint8_t layout) { return layout == 1 ? 132 : layout == 2 ? 262 : 0; }
uint32_t BlockBytes(uint8_t layout) { return layout == 1 ? 134 : layout == 2 ? 264 : 0; }

// Layout 2 widens the Size byte: every field from byte 4 of layout 1 on lies one byte later.
uint32_t At(uint8_t layout, uint32_t layout1Offset) {
  return layout == 2 && layout1Offset >= 4 ? layout1Offset + 1 : layout1Offset;
}

struct TagField {
  uint32_t offset;  // in layout 1; fields only in layout 2 give their layout-2 offset
  uint8_t length;
  bool writable;
  bool layout2Only;
};

constexpr TagField kTagFields[kTags + 1] = {
    {0, 0, false, false},
    {90, 16, false, false},  // IdentifyInfo
    {106, 16, false, false}, // FormalName
    {38, 6, true, false},    // FirstScanMonth, FirstScanDay, FirstScanYear
    {77, 4, true, false},    // RollerCount
    {4, 4, true, false},     // PadScanCount
    {74, 2, true, false},    // PowerSavingTime
    {126, 2, true, false},   // PowerOffTime
    {48, 1, false, false},   // CCDType
    {49, 1, false, false},   // ScanSpeed
    {128, 4, true, false},   // PowerOnTime
    {133, 4, true, true},    // ReverseRollerCount
    {137, 4, true, true},    // PickupRollerCount
};

// Where a tag's value lies in the record of `layout`; false when the layout has no such field.
bool TagPlace(uint32_t tag, uint8_t layout, uint32_t* offset, uint32_t* length) {
  if (tag < 1 || tag > kTags || RecordBytes(layout) == 0) return false;
  const TagField& f = kTagFields[tag];
  if (f.layout2Only && layout != 2) return false;
  *offset = f.layout2Only ? f.offset : At(layout, f.offset);
  *length = f.length;
  return true;
}

bool HasRecord(const SimContext& ctx) {
  return RecordBytes(ctx.profile.nvmLayout) != 0 &&
         ctx.state.nvm.size() == RecordBytes(ctx.profile.nvmLayout);
}

void Refuse(const SimCommand& cmd, bool read, SimReply* reply) {
  // The data phase still runs its whole length, as for a data type the firmware does not know.
  if (read) {
    reply->DataIn({}, cmd.Length32());
  } else {
    reply->DataOut(cmd.Length32(), nullptr);
  }
  reply->Check(SimSense::InvalidField());
}

void ReadWhole(SimContext& ctx, const SimCommand& cmd, SimReply* reply) {
  if (!HasRecord(ctx)) return Refuse(cmd, true, reply);
  // The head read and the whole read are the same answer cut to the asked length.
  reply->DataIn(ctx.state.nvm, cmd.Length32());
}

void WriteWhole(SimContext& ctx, const SimCommand& cmd, SimReply* reply) {
  if (!HasRecord(ctx)) return Refuse(cmd, false, reply);
  reply->DataOut(cmd.Length32(), [](SimContext& c, const std::vector<uint8_t>& data, SimSense* sense) {
    const uint8_t layout = c.profile.nvmLayout;
    const uint32_t block = BlockBytes(layout);
    const uint32_t stated = layout == 1 ? (data.size() > 3 ? data[3] : 0)
                                        : (data.size() > 4 ? GetBE16(&data[3]) : 0);
    if (!HasRecord(c) || data.size() != block || data[2] != layout || stated != block) {
      *sense = SimSense::InvalidField();
      return false;
    }
    // The block's head (ControlID, layout, length, qualifier) is two bytes longer than the
    // record's; the record keeps its own head.
    const uint32_t recordHead = layout == 1 ? 4 : 5;
    std::copy(data.begin() + recordHead + 2, data.end(), c.state.nvm.begin() + recordHead);
    ++c.state.nvmWholeWrites;
    return true;
  });
}

void ReadTag(uint32_t tag, SimContext& ctx, const SimCommand& cmd, SimReply* reply) {
  uint32_t offset = 0, length = 0;
  if (!HasRecord(ctx) || !TagPlace(tag, ctx.profile.nvmLayout, &offset, &length)) {
    return Refuse(cmd, true, reply);
  }
  std::vector<uint8_t> answer(4 + length, 0);
  answer[2] = 1;
  answer[3] = static_cast<uint8_t>(length);
  std::memcpy(&answer[4], &ctx.state.nvm[offset], length);
  reply->DataIn(std::move(answer), cmd.Length32());
}

void WriteTag(uint32_t tag, SimContext& ctx, const SimCommand& cmd, SimReply* reply) {
  uint32_t offset = 0, length = 0;
  if (!HasRecord(ctx) || !TagPlace(tag, ctx.profile.nvmLayout, &offset, &length) ||
      !kTagFields[tag].writable) {
    return Refuse(cmd, false, reply);
  }
  reply->DataOut(cmd.Length32(), [offset, length](SimContext& c, const std::vector<uint8_t>& data,
                                                       SimSense* sense) {
    if (!HasRecord(c) || data.size() != 4 + length || data[2] != 1 || data[3] != length) {
      *sense = SimSense::InvalidField();
      return false;
    }
    std::copy(data.begin() + 4, data.end(), c.state.nvm.begin() + offset);
    ++c.state.nvmTagWrites;
    return true;
  });
}

}  // namespace

void InstallNvmStore(VirtualScanner& scanner) {
  scanner.SetReadHandler(kReadWhole, ReadWhole);
  scanner.SetSendHandler(kWriteWhole, WriteWhole);
  for (uint32_t tag = 1; tag <= kTags; ++tag) {
    const uint16_t code = static_cast<uint16_t>(kFirstTagCode + tag - 1);
    scanner.SetReadHandler(code, [tag](SimContext& ctx, const SimCommand& cmd, SimReply* reply) {
      ReadTag(tag, ctx, cmd, reply);
    });
    scanner.SetSendHandler(code, [tag](SimContext& ctx, const SimCommand& cmd, SimReply* reply) {
      WriteTag(tag, ctx, cmd, reply);
    });
  }
}

void ScannerProfile::SetNvm(uint8_t layout) {
  constexpr uint8_t kOffered = 0x02 | 0x04 | 0x08 | 0x10;
  constexpr uint8_t kPowerOffTimer = 0x40;
  const uint32_t bytes = RecordBytes(layout);
  nvmLayout = bytes != 0 ? layout : 0;
  nvmRecord.assign(bytes, 0);
  uint8_t flags = inquiry[inquiry::kFlags89];
  flags = static_cast<uint8_t>(bytes != 0 ? flags | kOffered | kPowerOffTimer
                                          : flags & ~(kOffered | kPowerOffTimer));
  inquiry[inquiry::kFlags89] = flags;
  if (bytes == 0) return;

  uint8_t* r = nvmRecord.data();
  r[2] = layout;
  if (layout == 1) {
    r[3] = static_cast<uint8_t>(bytes);
  } else {
    PutBE16(r + 3, static_cast<uint16_t>(bytes));
  }
  auto u16 = [&](uint32_t offset1, uint16_t v) { PutBE16(r + At(layout, offset1), v); };
  auto u32 = [&](uint32_t offset1, uint32_t v) { PutBE32(r + At(layout, offset1), v); };
  auto text = [&](uint32_t offset1, uint32_t size, const std::string& t) {
    std::memcpy(r + At(layout, offset1), t.data(), std::min<size_t>(size, t.size()));
  };
  u32(4, 15200);   // PadScanCount
  u32(8, 9100);    // ADFSingleModeScanCount
  u32(12, 6100);   // ADFDuplexModeScanCount
  const int16_t edges[6] = {0, 0, -12, 8, 14, -6};
  for (uint32_t i = 0; i < 6; ++i) u16(20 + 2 * i, static_cast<uint16_t>(edges[i]));
  u16(32, 3), u16(34, 14), u16(36, 2024);  // born
  u16(38, 4), u16(40, 1), u16(42, 2024);   // first scan
  u16(44, 1000), u16(46, 1000);            // magnifications
  r[At(layout, 48)] = 1;                   // CCDType
  r[At(layout, 49)] = 2;                   // ScanSpeed
  text(50, 24, serial);
  u16(74, 15);                             // PowerSavingTime
  u32(77, 15200);                          // RollerCount
  u32(81, 3);                              // MultifeedCount
  u32(85, 1);                              // JamCount
  text(90, 16, product);
  text(106, 16, manufacturer + " " + product);
  u16(126, 240);                           // PowerOffTime
  u32(128, 5000);                          // PowerOnTime
  if (layout == 2) {
    PutBE32(r + 133, 4200);                // ReverseRollerCount
    PutBE32(r + 137, 11000);               // PickupRollerCount
  }
}

}  // namespace qx
