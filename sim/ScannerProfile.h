// What a virtual scanner is: its USB identity, its inquiry block and the state it starts in.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace qx {

// Offsets of the inquiry block the default profile fills (the block is big-endian).
namespace inquiry {
constexpr size_t kVersion = 2;          // u8, 2
constexpr size_t kTotalLength = 3;      // u16
constexpr size_t kVendorTextOffset = 8; // u16 offsets of three zero-terminated texts
constexpr size_t kModelTextOffset = 10;
constexpr size_t kRevisionTextOffset = 12;
constexpr size_t kBaseResolution = 16;  // u16
constexpr size_t kScanWidth = 24;       // u24: full width in pixels at the base resolution
constexpr size_t kModeMask = 51;        // u24
constexpr size_t kScanMethods = 54;     // u16
constexpr size_t kIrUvModes = 56;       // u16: 0x1000 infrared, 0x2000 ultraviolet
constexpr size_t kMaxXRes = 58, kMaxYRes = 60, kMaxYResFlatbed = 62;
constexpr size_t kPixelMultiples = 70;  // six u8
constexpr size_t kFlags88 = 88, kFlags89 = 89;
constexpr size_t kFlags91 = 91, kFlags92 = 92;
constexpr size_t kTagBits96 = 96, kTagBits97 = 97;
constexpr size_t kJpegFlags = 93;
constexpr size_t kMinResolution = 94;   // u16
constexpr size_t kPadColours = 103;     // nine u8
constexpr size_t kLineMultiples = 112;  // eight u8
constexpr size_t kGammaFormat = 120;
}  // namespace inquiry

struct ScannerProfile {
  // USB identity.
  uint16_t vendorId = 0;
  uint16_t productId = 0;
  uint16_t bcdDevice = 0x0100;
  std::string manufacturer;
  std::string product;
  std::string serial;  // empty: the device has no serial-number string
  uint32_t speedMbps = 480;

  // The inquiry block of page 0 as the firmware sends it; any byte may be overridden.
  std::array<uint8_t, 512> inquiry{};

  uint8_t deviceState = 1;        // read with data type 0xA0: 1 ready, 0 asleep, other busy
  uint8_t duplexTransferMode = 0;  // read with data type 0xB2
  uint16_t duplexInterleave = 0;   // lines
  uint32_t sheets = 0;            // sheets in the feeder at power-on

  // The non-volatile record: its layout (1 or 2; 0 when the device keeps none) and its bytes as
  // the firmware sends them, big-endian, 132 or 262 bytes. It is the record at power-on; writes
  // change the device's copy (SimState::nvm), not the profile.
  uint8_t nvmLayout = 0;
  std::vector<uint8_t> nvmRecord;
  // Device steps (sim/DeviceSteps.cpp): the calibration information the firmware reports, the
  // level of its calibration samples by position in a line modulo 3, and the gray level of the
  // backing behind the paper. Tests set any of them, hostile values included.
  uint16_t calibrationWidth = 48;
  uint8_t calibrationBytesPerSample = 1;
  uint8_t calibrationLines = 6;      // all colours together
  uint8_t calibrationState = 0;      // 3: no calibration needed
  uint8_t calibrationFlags = 0x09;   // three gain planes; colour data
  std::array<uint16_t, 3> calibrationTargets{0x00C8, 0x00C8, 0x00C8};
  std::array<uint8_t, 3> calibrationLevels{0xA0, 0x90, 0x80};
  uint8_t backgroundLevel = 0xB4;

  void SetInquiry8(size_t offset, uint8_t value);
  void SetInquiry16(size_t offset, uint16_t value);
  void SetInquiry24(size_t offset, uint32_t value);
  // Writes a zero-terminated text at `offset` and points the u16 at `offsetField` to it.
  void SetInquiryText(size_t offsetField, size_t offset, const std::string& text);
  // Offers or withdraws infrared scanning (the optional part of the default device).
  void SetInfrared(bool on);
  // Offers or withdraws ultraviolet scanning (inquiry 56-57 bit 0x2000).
  void SetUltraviolet(bool on);
  // Gives the device a record of `layout` with plausible counters, dates, names and settings
  // (the serial number in SN) and offers every record operation and the power-off timer in
  // inquiry byte 89; layout 0 takes the record and the offer away.
  void SetNvm(uint8_t layout);
  // Offers or withdraws catching paper after an eject (inquiry 92 bit 4), the tagged values
  // (inquiry 96 bits 4-7 and 97 bit 7) and the network and wireless values (inquiry 92 bits 6
  // and 7).
  void SetCatchPaper(bool on);
  void SetTaggedValues(bool on);
  void SetNetwork(bool on);
};

// A KVR-8100D-like device: feeder with duplex, lineart, halftone, gray and colour up to
// 600 dpi, JPEG, no infrared, high-speed USB, the placeholder vendor and product ids.
ScannerProfile DefaultScannerProfile();

}  // namespace qx
