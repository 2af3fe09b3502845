// A version-2 inquiry block for tests, 265 bytes long unless a test says otherwise, with setters
// for the big-endian fields.
#pragma once
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

namespace qxtest {

class InquiryBlock {
 public:
  explicit InquiryBlock(uint32_t total = 265) : bytes(total < 5 ? 5 : total, 0) {
    bytes[2] = 2;
    SetTotalLength(static_cast<uint16_t>(total));
  }

  InquiryBlock& Set8(uint32_t pos, uint8_t v) {
    At(pos, 1)[0] = v;
    return *this;
  }
  InquiryBlock& Set16(uint32_t pos, uint16_t v) {
    uint8_t* p = At(pos, 2);
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
    return *this;
  }
  InquiryBlock& Set24(uint32_t pos, uint32_t v) {
    uint8_t* p = At(pos, 3);
    p[0] = static_cast<uint8_t>(v >> 16);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v);
    return *this;
  }
  // Writes the characters of `text` at `pos`, without a terminator.
  InquiryBlock& SetChars(uint32_t pos, std::string_view text) {
    std::memcpy(At(pos, static_cast<uint32_t>(text.size())), text.data(), text.size());
    return *this;
  }
  InquiryBlock& SetTotalLength(uint16_t total) { return Set16(3, total); }

  const uint8_t* data() const { return bytes.data(); }
  uint32_t size() const { return static_cast<uint32_t>(bytes.size()); }

 private:
  uint8_t* At(uint32_t pos, uint32_t n) {
    if (pos + n > bytes.size()) bytes.resize(pos + n, 0);
    return bytes.data() + pos;
  }

  std::vector<uint8_t> bytes;
};

}  // namespace qxtest
