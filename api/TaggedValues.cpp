// Tagged values: what a tag reads from the kept inquiry block, the JPEG tables or the device,
// and the block each writable tag sends. Every length the caller or the device gives is checked
// against the block it describes before a byte is copied.
#include "api/TaggedValues.h"

#include <algorithm>
#include <cstring>

#include "core/DeviceContext.h"
#include "core/Log.h"
#include "device/CScanner.h"
#include "device/DeviceCalls.h"
#include "device/InquiryData.h"
#include "device/IoObject.h"
#include "platform/Alloc.h"
#include "platform/ByteOrder.h"
#include "qxdrv.h"

namespace qx {

namespace {

// Tag numbers of the writable values.
constexpr uint32_t kTagWrite16395 = 16395;
constexpr uint32_t kTagWrite16396 = 16396;
constexpr uint32_t kTagWrite16397 = 16397;
constexpr uint32_t kTagWrite16398 = 16398;
constexpr uint32_t kTagWrite16399 = 16399;
constexpr uint32_t kTagWrite16400 = 16400;
constexpr uint32_t kLastReadTag = 28;

// Inquiry bits that offer the tagged values.
constexpr uint8_t kInq91Words14 = 0x01;   // tags 1-4
constexpr uint8_t kInq91Words58 = 0x02;   // tags 5-8
constexpr uint8_t kInq96Values16395 = 0x10;  // 16395-16397, reads 25-27
constexpr uint8_t kInq96Value16400 = 0x20;   // 16400, reads 23-24
constexpr uint8_t kInq96Value16399 = 0x40;   // 16399, reads 21-22
constexpr uint8_t kInq96Bit7 = 0x80;         // read 20
constexpr uint32_t kInqFlags97 = 97;
constexpr uint8_t kInq97Value16398 = 0x80;

// The item of the 0xE1/0xE2 tables: 260 bytes, its first word and (when byte 2 is 1) byte 3 / 2
// words from byte 6 big-endian on the device.
constexpr uint32_t kTableItemBytes = 260;
constexpr uint32_t kStateReadBytes = 7;     // 0x9D
constexpr uint32_t kValue25ReadBytes = 20;  // 0xE0
constexpr uint32_t kItemReadBytes = 265;    // 0xE1
constexpr uint32_t kItemReadOffset = 5;
constexpr uint32_t kTableReadOffset = 7;    // 0xE2
// The largest value a tag other than 27 makes: a counted list of 255 items of 6 bytes.
constexpr uint32_t kValueMax = 6 * 255;

const InquiryData& Inquiry(const DeviceContext* ctx) {
  static const InquiryData kEmpty;
  return ctx->scanner != nullptr ? ctx->scanner->Inquiry() : kEmpty;
}

bool Fail(DeviceContext* ctx, int32_t code) {
  ctx->status.LastError = code;
  return false;
}

void KeepIoStatus(DeviceContext* ctx) {
  const int32_t status = IoCallLastStatus(ctx);
  ctx->status.LastError = status != 0 ? status : QX_UNKNOWN_ERROR;
}

bool LockedExchange(DeviceContext* ctx, uint8_t* buffer, uint32_t length, DataTypeCode code,
                    bool read) {
  if (ctx->io == nullptr) return Fail(ctx, QX_NOT_FIND_SCANNER);
  if (!IoCallLockStart(ctx)) {
    KeepIoStatus(ctx);
    return false;
  }
  const bool ok = read ? ctx->io->ReadData(buffer, length, code)
                       : ctx->io->SendData(buffer, length, code);
  if (!ok) KeepIoStatus(ctx);
  IoCallLockEnd(ctx);
  return ok;
}

// Turns a 260-byte table item from the device's order into the host's, in place.
void ItemToHost(uint8_t* item) {
  const uint16_t first = GetBE16(item);
  std::memcpy(item, &first, 2);
  if (item[2] != 1) return;
  const uint32_t words = item[3] / 2u;  // at most 127: they end inside the item
  for (uint32_t i = 0; i < words; ++i) {
    uint8_t* w = item + 6 + 2 * i;
    const uint16_t v = GetBE16(w);
    std::memcpy(w, &v, 2);
  }
}

// The same item from the host's order into the device's.
void ItemToDevice(const uint8_t* from, uint8_t* to) {
  std::memcpy(to, from, kTableItemBytes);
  uint16_t first;
  std::memcpy(&first, from, 2);
  PutBE16(to, first);
  if (from[2] != 1) return;
  const uint32_t words = from[3] / 2u;
  for (uint32_t i = 0; i < words; ++i) {
    uint16_t v;
    std::memcpy(&v, from + 6 + 2 * i, 2);
    PutBE16(to + 6 + 2 * i, v);
  }
}

// Tags 1 to 8: a length word of the inquiry block scaled from the base resolution to the
// largest one. A base resolution of 0 gives 0 rather than a division by zero.
uint16_t ScaledWord(const InquiryData& inq, uint32_t tag) {
  const uint8_t offer = tag <= 4 ? kInq91Words14 : kInq91Words58;
  if (!inq.Bit(kInqFlags91, offer)) return 0;
  const uint16_t w = inq.U16(kInqTaggedWords + 2 * ((tag - 1) / 2));
  const uint32_t top = w >> 14;
  // Even tags yield a value only with both top bits set; odd ones also with neither.
  if (!(top == 3 || (top == 0 && (tag & 1) != 0))) return 0;
  const uint32_t base = inq.BaseResolution();
  if (base == 0) return 0;
  return static_cast<uint16_t>((w & 0x3FFFu) * inq.U16(kInqMaxXRes) / base);
}

uint32_t PutWord(uint8_t* value, uint16_t word) {
  std::memcpy(value, &word, 2);
  return 2;
}

uint32_t HuffmanBits(const HuffmanSpec& table, bool values, uint8_t* value) {
  if (!values) {
    std::memcpy(value, table.bits, sizeof table.bits);
    return sizeof table.bits;
  }
  uint32_t total = 0;
  for (uint8_t b : table.bits) total += b;
  total = std::min<uint32_t>(total, sizeof table.values);
  std::memcpy(value, table.values, total);
  return total;
}

// A counted list of the inquiry block, its numbers turned to host order: 4-byte items as two
// words (tag 19), 6-byte items with a 32-bit number in bytes 2-5 (tag 28).
uint32_t ListValue(const InquiryData& inq, uint32_t offsetField, uint32_t itemSize,
                   uint8_t* value) {
  const InquiryList list = inq.List(offsetField, itemSize);
  for (uint32_t i = 0; i < list.count; ++i) {
    const uint8_t* from = list.items + i * itemSize;
    uint8_t* to = value + i * itemSize;
    std::memcpy(to, from, itemSize);
    if (itemSize == 4) {
      PutWord(to, GetBE16(from));
      PutWord(to + 2, GetBE16(from + 2));
    } else {
      const uint32_t v = GetBE32(from + 2);
      std::memcpy(to + 2, &v, 4);
    }
  }
  return list.count * itemSize;
}

// Tag 27: n / 260 table items read at once; memory that cannot be had leaves the zeroed data.
bool ReadTable(DeviceContext* ctx, uint64_t n, uint8_t* data) {
  if (n == 0 || n % kTableItemBytes != 0) return true;
  if (n + kTableReadOffset > UINT32_MAX) return Fail(ctx, QX_PARAMETER_CHECK_ERROR);
  const uint32_t length = static_cast<uint32_t>(n + kTableReadOffset);
  auto* answer = static_cast<uint8_t*>(QxAlloc(length));
  if (answer == nullptr) return true;
  const bool ok = LockedReadData(ctx, answer, length, kDataTagValue16397);
  if (ok) {
    for (uint64_t at = 0; at < n; at += kTableItemBytes) {
      uint8_t* item = answer + kTableReadOffset + at;
      ItemToHost(item);
      std::memcpy(data + at, item, kTableItemBytes);
    }
  }
  QxFree(answer);
  return ok;
}

// Makes the value of a read tag (1 to 28 but 27) into `value`; its size in `size`.
bool MakeValue(DeviceContext* ctx, uint32_t tag, uint8_t* value, uint32_t* size) {
  const InquiryData& inq = Inquiry(ctx);
  const JpegTableSet& tables = ctx->setup.jpegTables;
  const uint8_t bits96 = inq.U8(kInqTagBits96);
  *size = 0;
  if (tag <= 8) {
    *size = PutWord(value, ScaledWord(inq, tag));
    return true;
  }
  switch (tag) {
    case 9:
      std::memcpy(value, tables.luminanceQuant, 64);
      *size = 64;
      return true;
    case 10:
      std::memcpy(value, tables.chrominanceQuant, 64);
      *size = 64;
      return true;
    case 11: case 12: *size = HuffmanBits(tables.acLuminance, tag == 12, value); return true;
    case 13: case 14: *size = HuffmanBits(tables.dcLuminance, tag == 14, value); return true;
    case 15: case 16: *size = HuffmanBits(tables.acChrominance, tag == 16, value); return true;
    case 17: case 18: *size = HuffmanBits(tables.dcChrominance, tag == 18, value); return true;
    case 19: *size = ListValue(inq, kInqListOffset64, 4, value); return true;
    case 20: value[0] = (bits96 & kInq96Bit7) != 0; *size = 1; return true;
    case 21: value[0] = (bits96 & kInq96Value16399) != 0; *size = 1; return true;
    case 23: value[0] = (bits96 & kInq96Value16400) != 0; *size = 1; return true;
    case 22:
    case 24: {
      const uint8_t offer = tag == 22 ? kInq96Value16399 : kInq96Value16400;
      uint8_t answer[kStateReadBytes] = {};
      if ((bits96 & offer) != 0 &&
          !LockedReadData(ctx, answer, sizeof answer, kDataTagValue16400)) {
        return false;
      }
      if (tag == 22) {
        *size = PutWord(value, GetBE16(answer + 4));
      } else {
        value[0] = answer[6];
        *size = 1;
      }
      return true;
    }
    case 25: {
      if ((bits96 & kInq96Values16395) == 0) return true;
      uint8_t answer[kValue25ReadBytes] = {};
      if (!LockedReadData(ctx, answer, sizeof answer, kDataTagValue16395)) return false;
      const uint32_t first = GetBE32(answer + 4);
      std::memcpy(value, &first, 4);
      PutWord(value + 4, GetBE16(answer + 8));
      std::memcpy(value + 6, answer + 10, 10);
      *size = 16;
      return true;
    }
    case 26: {
      if ((bits96 & kInq96Values16395) == 0) return true;
      uint8_t answer[kItemReadBytes] = {};
      if (!LockedReadData(ctx, answer, sizeof answer, kDataTagValue16396)) return false;
      ItemToHost(answer + kItemReadOffset);
      std::memcpy(value, answer + kItemReadOffset, kTableItemBytes);
      *size = kTableItemBytes;
      return true;
    }
    case 28: *size = ListValue(inq, kInqListOffset48, 6, value); return true;
    default:
      return true;
  }
}

// The block a writable tag sends, when its requirements hold: the offering inquiry bit and the
// exact length (or, for 16398, enough data for the item count it names).
struct SendBlock {
  uint8_t fixed[kItemReadBytes];
  uint8_t* bytes;
  uint32_t length;
  DataTypeCode code;
};

bool BuildFixed(uint32_t tag, uint64_t n, const uint8_t* data, const InquiryData& inq,
                SendBlock* out) {
  const uint8_t bits96 = inq.U8(kInqTagBits96);
  uint8_t* b = out->fixed;
  std::memset(b, 0, sizeof out->fixed);
  out->bytes = b;
  b[2] = 1;
  switch (tag) {
    case kTagWrite16395: {
      if ((bits96 & kInq96Values16395) == 0 || n != 16) return false;
      uint32_t first;
      std::memcpy(&first, data, 4);
      b[3] = 20;
      PutBE32(b + 4, first);
      std::memcpy(b + 8, data + 4, 12);
      out->length = 20;
      out->code = kDataTagValue16395;
      return true;
    }
    case kTagWrite16396: {
      if ((bits96 & kInq96Values16395) == 0 || n != 2) return false;
      uint16_t word;
      std::memcpy(&word, data, 2);
      b[3] = 6;
      PutBE16(b + 4, word);
      out->length = 6;
      out->code = kDataTagValue16396;
      return true;
    }
    case kTagWrite16397:
      if ((bits96 & kInq96Values16395) == 0 || n != kTableItemBytes) return false;
      PutBE16(b + 3, kItemReadBytes);
      ItemToDevice(data, b + kItemReadOffset);
      out->length = kItemReadBytes;
      out->code = kDataTagValue16397;
      return true;
    case kTagWrite16399:
      if ((bits96 & kInq96Value16399) == 0 || n != 9) return false;
      std::memcpy(b + 3, data, 9);
      out->length = 12;
      out->code = kDataTagValue16399;
      return true;
    case kTagWrite16400:
      if ((bits96 & kInq96Value16400) == 0 || n != 1) return false;
      b[3] = data[0];
      out->length = 4;
      out->code = kDataTagValue16400;
      return true;
    default:
      return false;
  }
}

// Tag 16398: {ControlID, 1, 0 0 0 0, data byte 0, count, count 8-byte items}.
bool Send16398(DeviceContext* ctx, uint64_t n, const uint8_t* data) {
  if (!Inquiry(ctx).Bit(kInqFlags97, kInq97Value16398) || n < 2 ||
      n < 8ull * data[1] + 2) {
    return Fail(ctx, QX_PARAMETER_CHECK_ERROR);
  }
  const uint32_t items = data[1];
  const uint32_t length = 8 * items + 9;
  auto* block = static_cast<uint8_t*>(QxAllocZero(length));
  if (block == nullptr) return Fail(ctx, QX_ALLOCATE_MEMORY_FAILED);
  block[2] = 1;
  block[7] = data[0];
  block[8] = data[1];
  std::memcpy(block + 9, data + 2, 8 * items);
  const bool ok = LockedSendData(ctx, block, length, kDataTagValue16398);
  QxFree(block);
  return ok;
}

}  // namespace

uint32_t ElementSize(uint32_t dataType) {
  switch (dataType) {
    case 3: case 7: case 11: return 2;
    case 4: case 8: case 12: case 14: return 4;
    case 5: case 13: case 15: return 8;
    case 2: case 6: case 9: case 10: return 1;
    default: return 0;
  }
}

bool LockedReadData(DeviceContext* ctx, uint8_t* buffer, uint32_t length, DataTypeCode code) {
  return LockedExchange(ctx, buffer, length, code, true);
}

bool LockedSendData(DeviceContext* ctx, uint8_t* buffer, uint32_t length, DataTypeCode code) {
  return LockedExchange(ctx, buffer, length, code, false);
}

bool GeneralRead(DeviceContext* ctx, uint32_t tag, uint32_t dataType, uint32_t count,
                 uint8_t* data) {
  PrintLog(1, "GeneralRead:Tag %d,DataType %d, Count%d", tag, dataType, count);
  const uint64_t n = static_cast<uint64_t>(count) * ElementSize(dataType);
  if (n != 0) std::memset(data, 0, static_cast<size_t>(n));
  if (tag < 1 || tag > kLastReadTag) return true;
  if (tag == 27) {
    if ((Inquiry(ctx).U8(kInqTagBits96) & kInq96Values16395) == 0) return true;
    return ReadTable(ctx, n, data);
  }
  uint8_t value[kValueMax] = {};
  uint32_t size = 0;
  if (!MakeValue(ctx, tag, value, &size)) return false;
  const uint64_t copied = std::min<uint64_t>(n, size);
  if (copied != 0) std::memcpy(data, value, static_cast<size_t>(copied));
  return true;
}

bool GeneralSend(DeviceContext* ctx, uint32_t tag, uint32_t dataType, uint32_t count,
                 const uint8_t* data) {
  PrintLog(1, "GeneralSend:Tag %d,DataType %d, Count%d", tag, dataType, count);
  const uint64_t n = static_cast<uint64_t>(count) * ElementSize(dataType);
  if (tag == kTagWrite16398) return Send16398(ctx, n, data);
  if (tag < kTagWrite16395 || tag > kTagWrite16400) return true;
  SendBlock block;
  if (!BuildFixed(tag, n, data, Inquiry(ctx), &block)) return Fail(ctx, QX_PARAMETER_CHECK_ERROR);
  return LockedSendData(ctx, block.bytes, block.length, block.code);
}

}  // namespace qx
