// A device whose answers are the fuzz input, read in command order: each command's data-in bytes
// (as many as it asks; fewer when the input ends, which is a short transfer), then one status
// byte (0 good, 2 check condition, which makes the next answer the sense data; anything else is
// undefined). The ControlID goes where the protocol wants it, so that the input reaches the
// parsers behind the framing. Seeds in this form are written by recording the virtual scanner.
#pragma once
#include <cstdint>
#include <cstring>

#include "device/CommandBlock.h"
#include "device/CommandFrame.h"
#include "device/DataTypeCode.h"
#include "device/IoObject.h"
#include "platform/ByteOrder.h"

namespace qxfuzz {

inline constexpr uint16_t kFuzzControlId = 0x2468;

class FuzzIo : public qx::IoObject, private qx::CommandCarrier {
 public:
  FuzzIo(const uint8_t* data, size_t size) : IoObject(kFuzzControlId), data_(data), left_(size) {}

  bool DoIo(const qx::CommandBlock& block, uint8_t* buffer, uint32_t readLength,
            uint32_t writeLength) override {
    return RunCommand(*this, block, buffer, readLength, writeLength);
  }
  bool GetButtonStatus(uint8_t* status) override {
    std::memset(status, 0, 8);
    return Take(status, 8) == 8;
  }
  // No other process shares this device.
  bool IoLockStart() override { return true; }
  bool IoLockEnd() override { return true; }

  size_t Left() const { return left_; }

 private:
  size_t Take(uint8_t* out, size_t count) {
    const size_t n = count < left_ ? count : left_;
    if (n != 0) std::memcpy(out, data_, n);
    data_ += n;
    left_ -= n;
    return n;
  }

  bool SendCommand(const uint8_t* block, uint32_t) override {
    opcode_ = block[0];
    code_ = qx::GetBE16(block + 3);
    return true;
  }
  bool ReceiveData(uint8_t* buffer, uint32_t length, uint32_t* received) override {
    *received = static_cast<uint32_t>(Take(buffer, length));
    const bool carriesId = (opcode_ == qx::kOpRead || opcode_ == qx::kOpSend) &&
                           qx::DataCarriesControlID(static_cast<qx::DataTypeCode>(code_));
    if (carriesId && *received >= 2) qx::PutBE16(buffer, kFuzzControlId);
    return true;
  }
  bool SendDataPhase(const uint8_t*, uint32_t length, uint32_t* written) override {
    *written = length;
    return true;
  }
  bool ReceiveStatus(uint8_t* status, uint32_t length, uint32_t* received) override {
    if (length < 3) return false;
    qx::PutBE16(status, kFuzzControlId);
    status[2] = 0;
    // An input that has ended answers good with nothing more: every loop still ends.
    Take(status + 2, 1);
    *received = 3;
    return true;
  }
  void Resynchronise() override {}

  const uint8_t* data_;
  size_t left_;
  uint8_t opcode_ = 0;
  uint16_t code_ = 0;
};

}  // namespace qxfuzz
