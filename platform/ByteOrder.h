// Byte-order operations between host order and the big-endian order of the device protocol.
#pragma once
#include <cstdint>
#include <cstring>

namespace qx {

// Reverses the bytes of whole integers by shifting, and reads or writes big-endian values byte by
// byte. A swap applied twice gives back the original, so it serves both directions, while the Get
// and Put functions give the same result on a host of either byte order.
constexpr uint16_t Swap16(uint16_t v) { return static_cast<uint16_t>((v >> 8) | (v << 8)); }
constexpr uint32_t Swap32(uint32_t v) {
  return (v >> 24) | ((v >> 8) & 0x0000FF00u) | ((v << 8) & 0x00FF0000u) | (v << 24);
}
// Swaps each half and exchanges them: in 0x0102030405060708 the low half 0x05060708 becomes
// 0x08070605 and moves to the top.
constexpr uint64_t Swap64(uint64_t v) {
  return (static_cast<uint64_t>(Swap32(static_cast<uint32_t>(v))) << 32) | Swap32(static_cast<uint32_t>(v >> 32));
}

// In-place forms work on unaligned memory.
inline uint16_t Swap16InPlace(void* p) {
  uint16_t v;
  // Copying through a local avoids a misaligned access, which a cast pointer could cause.
  std::memcpy(&v, p, 2);
  v = Swap16(v);
  std::memcpy(p, &v, 2);
  return v;
}
inline void Swap32InPlace(void* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  v = Swap32(v);
  std::memcpy(p, &v, 4);
}
inline void Swap64InPlace(void* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  v = Swap64(v);
  std::memcpy(p, &v, 8);
}

// Big-endian loads and stores at any alignment.
inline uint16_t GetBE16(const void* p) {
  const auto* b = static_cast<const uint8_t*>(p);
  return static_cast<uint16_t>((b[0] << 8) | b[1]);
}
inline uint32_t GetBE24(const void* p) {
  const auto* b = static_cast<const uint8_t*>(p);
  return (static_cast<uint32_t>(b[0]) << 16) | (static_cast<uint32_t>(b[1]) << 8) | b[2];
}
inline uint32_t GetBE32(const void* p) {
  const auto* b = static_cast<const uint8_t*>(p);
  // The cast comes before the shift because a byte of 0x80 or more, promoted to int, would reach
  // the sign bit.
  return (static_cast<uint32_t>(b[0]) << 24) | (static_cast<uint32_t>(b[1]) << 16) |
         (static_cast<uint32_t>(b[2]) << 8) | b[3];
}
inline void PutBE16(void* p, uint16_t v) {
  auto* b = static_cast<uint8_t*>(p);
  b[0] = static_cast<uint8_t>(v >> 8);
  b[1] = static_cast<uint8_t>(v);
}
// The top byte of `v` is dropped: 0x01020304 is stored as 02 03 04.
inline void PutBE24(void* p, uint32_t v) {
  auto* b = static_cast<uint8_t*>(p);
  b[0] = static_cast<uint8_t>(v >> 16);
  b[1] = static_cast<uint8_t>(v >> 8);
  b[2] = static_cast<uint8_t>(v);
}
inline void PutBE32(void* p, uint32_t v) {
  auto* b = static_cast<uint8_t*>(p);
  b[0] = static_cast<uint8_t>(v >> 24);
  b[1] = static_cast<uint8_t>(v >> 16);
  b[2] = static_cast<uint8_t>(v >> 8);
  b[3] = static_cast<uint8_t>(v);
}

}  // namespace qx
