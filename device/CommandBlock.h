// The 12-byte command block of the device protocol and its status phase.
#pragma once
#include <cstdint>

namespace qx {

struct CommandBlock {
  uint8_t bytes[12];
};
static_assert(sizeof(CommandBlock) == 12);

inline constexpr uint8_t kOpRequestSense = 0xE3;
inline constexpr uint8_t kOpMediaCheck = 0xE8;
inline constexpr uint8_t kOpInquiry = 0xE2;
inline constexpr uint8_t kOpReserveUnit = 0xE6;
inline constexpr uint8_t kOpReleaseUnit = 0xE7;
inline constexpr uint8_t kOpSetWindow = 0xE4;
inline constexpr uint8_t kOpRead = 0xA8;
inline constexpr uint8_t kOpSend = 0xAA;
inline constexpr uint8_t kOpResetScanner = 0xFF;

// Status phase: ControlID (big-endian) and one status byte.
inline constexpr uint32_t kStatusPhaseLength = 3;
inline constexpr uint8_t kDeviceStatusGood = 0;
inline constexpr uint8_t kDeviceStatusCheckCondition = 2;

inline constexpr uint32_t kSenseDataLength = 44;

}  // namespace qx
