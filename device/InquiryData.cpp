/*
 * Keeps a private copy of the scanner's inquiry block and decodes numbers, texts and lists from
 * it. Set fills the copy, and U8 holds the bounds check on which U16, U24 and the accessors built
 * on them rest. Text and List follow an offset stored in the block and return views into the kept
 * bytes, so their results must not outlive the object or be used across a later Set or Clear.
 */
#include "device/InquiryData.h"

#include <algorithm>
#include <cstring>

namespace qx {

void InquiryData::Clear() {
  std::memset(bytes, 0, sizeof bytes);
  length = 0;
}

bool InquiryData::Set(const uint8_t* block, uint32_t available) {
  if (!block || available < kInquiryHeaderLength || block[kInqVersion] != kInquiryVersion) {
    return false;
  }
  // Big-endian: the bytes 01 09 give 265.
  uint32_t total = (static_cast<uint32_t>(block[kInqTotalLength]) << 8) | block[kInqTotalLength + 1];
  // Clearing waits until the header is accepted, so a refused block leaves the earlier contents in
  // place.
  Clear();
  length = std::min({total, kInquiryKeptLength, available});
  std::memcpy(bytes, block, length);
  return true;
}

uint8_t InquiryData::U8(uint32_t pos) const { return pos < length ? bytes[pos] : 0; }

uint16_t InquiryData::U16(uint32_t pos) const {
  return static_cast<uint16_t>((U8(pos) << 8) | U8(pos + 1));
}

uint32_t InquiryData::U24(uint32_t pos) const {
  return (static_cast<uint32_t>(U8(pos)) << 16) | (static_cast<uint32_t>(U8(pos + 1)) << 8) |
         U8(pos + 2);
}

std::string_view InquiryData::Text(uint32_t offsetField) const {
  uint32_t offset = U16(offsetField);
  if (offset >= length) return {};
  const char* start = reinterpret_cast<const char*>(bytes + offset);
  const void* end = std::memchr(start, 0, length - offset);
  size_t n = end ? static_cast<size_t>(static_cast<const char*>(end) - start) : length - offset;
  return {start, n};
}

uint32_t InquiryData::CopyText(uint32_t offsetField, char* out, uint32_t outSize) const {
  if (!out || outSize == 0) return 0;
  std::string_view text = Text(offsetField);
  uint32_t n = static_cast<uint32_t>(std::min<size_t>(text.size(), outSize - 1));
  if (n) std::memcpy(out, text.data(), n);
  out[n] = '\0';
  return n;
}

InquiryList InquiryData::List(uint32_t offsetField, uint32_t itemSize) const {
  InquiryList list;
  list.itemSize = itemSize ? itemSize : 1;
  uint32_t offset = U16(offsetField);
  if (offset == 0 || offset >= length) return list;
  list.declared = bytes[offset];
  // The count byte takes one byte of the room. With 265 bytes kept, offset 200 and 6-byte items,
  // 64 / 6 leaves room for 10, so a declared 12 is cut to 10.
  uint32_t room = (length - offset - 1) / list.itemSize;
  list.count = std::min(list.declared, room);
  if (list.count) list.items = bytes + offset + 1;
  return list;
}

uint32_t InquiryData::PixelMultipleDivisor(PixelMultipleIndex i) const {
  uint32_t m = PixelMultiple(i);
  return m ? m : 1;
}

uint32_t InquiryData::LineMultipleDivisor(LineMultipleIndex i) const {
  uint32_t m = LineMultiple(i);
  return m ? m : 1;
}

uint32_t InquiryData::ScaleFromBaseResolution(uint32_t value, uint32_t resolution) const {
  uint32_t base = BaseResolution();
  if (base == 0) return 0;
  // Multiplying first in 64 bits keeps precision: 10200 at resolution 300 over base 1200 gives
  // 2550. A result too large for 32 bits is held at the maximum instead of wrapping.
  uint64_t scaled = static_cast<uint64_t>(value) * resolution / base;
  return scaled > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(scaled);
}

bool InquiryData::DeviceProcessesImages() const {
  return U8(kInqDeviceProcessing) || U8(kInqDeviceProcessing + 1) ||
         U8(kInqDeviceProcessing + 2) || U8(kInqDeviceProcessing + 3) > 3;
}

}  // namespace qx
