/*
 * Encodes scan parameters as the big-endian window block. BuildWindowDescriptor chooses the
 * control id and passes the working parameters to the scanner object, while FillWindowDescriptor
 * writes the byte layout itself. The small helpers above it translate mode, image type and control
 * bits into the scanner's codes and keep no state.
 */
#include "device/WindowDescriptor.h"

#include <cstring>

#include "device/CScanner.h"
#include "device/IoObject.h"
#include "core/DeviceContext.h"
#include "device/DeviceManager.h"
#include "platform/ByteOrder.h"

namespace qx {

namespace {

// Each result is a single bit, picked by colour mode and, for modes 2 and 4, by depth: mode 4 at
// 24 bits gives 0x80. A depth not listed gives 0. Modes 0 and 3 share 0x1; byte 70 of the block
// tells them apart.
uint32_t ModeWord(uint32_t colourMode, uint8_t bits) {
  switch (colourMode) {
    case 0:
    case 3:
      return 0x1;
    case 1:
      return 0x2;
    case 2:
      return bits == 16 ? 0x20 : bits == 8 ? 0x10 : bits == 4 ? 0x8 : 0;
    case 4:
      return bits == 48 ? 0x200 : bits == 32 ? 0x100 : bits == 24 ? 0x80 : bits == 8 ? 0x40 : 0;
    case 5:
      return 0x4;
    case 6:
      return 0x400;
    case 7:
      return 0x800;
    default:
      return 0;
  }
}

// Fixed length adds one to an odd base code, so type 4 gives 3, or 4 with fixed length. Types
// outside 1 to 7 give 0 either way.
uint8_t ImageTypeCode(uint32_t type, bool fixedLength) {
  uint8_t code;
  if (type == 1 || type == 2) {
    code = 1;
  } else if (type >= 3 && type <= 6) {
    code = 3;
  } else if (type == 7) {
    code = 5;
  } else {
    return 0;
  }
  return static_cast<uint8_t>(code + (fixedLength ? 1 : 0));
}

uint8_t SubKind(uint32_t scanMode) {
  switch (scanMode) {
    case 0x1000004: return 1;
    case 0x2000004: return 2;
    case 0x3000004: return 1;
    case 0x4000004: return 2;
    case 0x5000004: return 3;
    case 0x6000002: return 4;
    default: return 0;
  }
}

// Bits 6 to 8 of ext choose the top three bits: ext 0x80 selects case 2 and gives 0xE0.
uint8_t Flags62(uint32_t ext, uint16_t ctrl) {
  uint8_t f = 0;
  switch ((ext >> 6) & 7) {
    case 0: break;
    case 1: f |= 0x80 | 0x20; break;
    case 2: f |= 0x80 | 0x60; break;
    case 3: f |= 0x80 | 0x40; break;
    default: f |= 0x80; break;
  }
  switch ((ext >> 4) & 3) {
    case 1: f |= 0x0C; break;
    case 2: f |= 0x08; break;
    default: break;
  }
  if (ext & (1u << 3)) f |= 0x10;
  // Bit 0 of ctrl decides which other bits count: 0x02 comes from ctrl 0x08 when it is set and
  // from 0x10 when it is clear.
  bool page = ctrl & 0x01;
  if (page && (ctrl & 0x08)) f |= 0x02;
  if (!page && (ctrl & 0x04)) f |= 0x01;
  if (!page && (ctrl & 0x10)) f |= 0x02;
  return f;
}

// Bit 0x04 is set whatever the input; ext 5 with ctrl 0 gives 0xA0 + 0x04 + 0x01 = 0xA5.
uint8_t Flags63(uint32_t ext, uint16_t ctrl) {
  uint8_t f = static_cast<uint8_t>((ext & 7) << 5) | 0x04;
  if (ext & (1u << 10)) f |= 0x10;
  if (ext & (1u << 9)) f |= 0x08;
  if (!(ctrl & 0x01) && !(ctrl & 0x04)) f |= 0x01;
  return f;
}

uint8_t Flags64(uint32_t ext) {
  uint8_t f = 0;
  if (ext & (1u << 11)) f |= 0x80;
  if (ext & (1u << 12)) f |= 0x40;
  if (ext & (1u << 13)) f |= 0x20;
  return f;
}

}  // namespace

void FillWindowDescriptor(uint8_t* b, const ScanParameter& p, uint16_t controlId) {
  std::memset(b, 0, kWindowDescriptorLength);
  uint32_t type = ImageType(p.dwScanMode);
  uint32_t colour = ColourMode(p.dwScanMode);

  PutBE16(b + 0, controlId);
  b[2] = 2;
  PutBE16(b + 3, kWindowDescriptorLength);
  PutBE16(b + 5, 300);
  PutBE32(b + 7, p.dwLeft);
  PutBE32(b + 11, p.dwTop);
  PutBE32(b + 15, p.dwWidth);
  PutBE32(b + 19, p.dwLength);
  PutBE16(b + 23, p.wXRes);
  PutBE16(b + 25, p.wYRes);
  PutBE32(b + 27, p.dwPixelNum);
  PutBE32(b + 31, p.dwLineNum);
  // The product is formed in 64 bits so that it cannot overflow before the division; 48 bits by
  // 5100 pixels gives 30600 bytes.
  PutBE32(b + 35, static_cast<uint32_t>(static_cast<uint64_t>(p.byBitsPerPixel) * p.dwPixelNum / 8));
  PutBE32(b + kWindowModeWord, ModeWord(colour, p.byBitsPerPixel));
  PutBE16(b + 43, p.wScanMethod);
  b[45] = ImageTypeCode(type, p.wCtrlMode & 0x02);
  b[46] = SubKind(p.dwScanMode);
  b[47] = (type >= 3 && type <= 6) ? static_cast<uint8_t>(p.wCompression) : 0;
  b[50] = static_cast<uint8_t>(static_cast<uint8_t>(p.chContrast) - 128);
  // Subtracting 128 modulo 256 shifts a signed setting to an unsigned scale: -128 becomes 0, 0
  // becomes 128 and 127 becomes 255.
  b[51] = static_cast<uint8_t>(static_cast<uint8_t>(p.chBrightness) - 128);
  b[52] = p.byDitherIndex;
  b[53] = p.byHighlight;
  b[54] = p.byShadow;
  b[55] = static_cast<uint8_t>((p.bySpeedMode << 5) | ((p.byColorFilter & 0x0F) << 1) |
                               (p.byInvert ? 1 : 0));
  b[56] = p.byThreshold;
  uint32_t pages = p.dwJobPages & 0xFFFF;
  // Method 4 halves the count and rounds up, so 5 pages become 3.
  if (p.wScanMethod == 4 && p.dwJobPages != 0) pages = (pages + 1) / 2;
  PutBE16(b + 57, static_cast<uint16_t>(pages));
  b[59] = p.byBackgroundLines;
  if (p.dwDetectFeedLength != 0) {
    PutBE16(b + 60, static_cast<uint16_t>(p.dwDetectFeedLength - p.dwLength));
  }
  b[kWindowFlags62] = Flags62(p.dwExtParam0, p.wCtrlMode);
  b[63] = Flags63(p.dwExtParam0, p.wCtrlMode);
  b[64] = Flags64(p.dwExtParam0);
  b[70] = colour == 3 ? 1 : 0;
}

bool BuildWindowDescriptor(DeviceContext* context, uint8_t* block) {
  if (!context || !context->scanner || !block) return false;
  // The driver's id is set first so that controlId holds a value when there is no I/O object.
  uint16_t controlId = GetDriverControlID();
  if (context->io) context->io->GetControlID(&controlId);
  context->scanner->GetWindowDescriptor(block, context->scanner->GetWorkingParameter(), controlId);
  return true;
}

}  // namespace qx
