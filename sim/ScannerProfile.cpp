#include "sim/ScannerProfile.h"

#include "device/ModelIds.h"
#include "platform/ByteOrder.h"

namespace qx {

void ScannerProfile::SetInquiry8(size_t offset, uint8_t value) {
  if (offset < inquiry.size()) inquiry[offset] = value;
}

void ScannerProfile::SetInquiry16(size_t offset, uint16_t value) {
  if (offset + 2 <= inquiry.size()) PutBE16(&inquiry[offset], value);
}

void ScannerProfile::SetInquiry24(size_t offset, uint32_t value) {
  if (offset + 3 <= inquiry.size()) PutBE24(&inquiry[offset], value);
}

void ScannerProfile::SetInquiryText(size_t offsetField, size_t offset, const std::string& text) {
  if (offset + text.size() + 1 > inquiry.size()) return;
  SetInquiry16(offsetField, static_cast<uint16_t>(offset));
  for (size_t i = 0; i < text.size(); ++i) inquiry[offset + i] = static_cast<uint8_t>(text[i]);
  inquiry[offset + text.size()] = 0;
}

void ScannerProfile::SetInfrared(bool on) {
  uint16_t modes = GetBE16(&inquiry[inquiry::kIrUvModes]);
  modes = on ? static_cast<uint16_t>(modes | 0x1000) : static_cast<uint16_t>(modes & ~0x1000);
  SetInquiry16(inquiry::kIrUvModes, modes);
}

void ScannerProfile::SetUltraviolet(bool on) {
  uint16_t modes = GetBE16(&inquiry[inquiry::kIrUvModes]);
  modes = on ? static_cast<uint16_t>(modes | 0x2000) : static_cast<uint16_t>(modes & ~0x2000);
  SetInquiry16(inquiry::kIrUvModes, modes);
}

namespace {
void SetBits(std::array<uint8_t, 512>& block, size_t offset, uint8_t mask, bool on) {
  block[offset] = on ? static_cast<uint8_t>(block[offset] | mask)
                     : static_cast<uint8_t>(block[offset] & ~mask);
}
}  // namespace

void ScannerProfile::SetCatchPaper(bool on) { SetBits(inquiry, inquiry::kFlags92, 0x10, on); }

void ScannerProfile::SetTaggedValues(bool on) {
  SetBits(inquiry, inquiry::kTagBits96, 0xF0, on);
  SetBits(inquiry, inquiry::kTagBits97, 0x80, on);
}

void ScannerProfile::SetNetwork(bool on) { SetBits(inquiry, inquiry::kFlags92, 0xC0, on); }

ScannerProfile DefaultScannerProfile() {
  using namespace inquiry;
  ScannerProfile p;
  p.vendorId = kBrandVendorId;
  p.productId = kKVR4200ProductId;
  p.manufacturer = "Fennory";
  p.product = "KVR-8100D";
  p.serial = "KV81000001";

  // The block is 265 bytes: the fixed fields up to byte 120, the counted lists from 160 on and
  // the three texts from 200 on, every text terminated inside the block.
  p.SetInquiry8(kVersion, 2);
  p.SetInquiry16(kTotalLength, 265);
  p.SetInquiryText(kVendorTextOffset, 200, "Fennory");
  p.SetInquiryText(kModelTextOffset, 212, "KVR-8100D");
  p.SetInquiryText(kRevisionTextOffset, 228, "1.00");
  p.SetInquiry16(kBaseResolution, 300);
  // Six 24-bit sizes at the base resolution: width and length of the largest page, the
  // device's full width, the smallest page, the longest page in long-page mode, 0.
  p.SetInquiry24(18, 2550);
  p.SetInquiry24(21, 4200);
  p.SetInquiry24(kScanWidth, 2592);
  p.SetInquiry24(27, 600);
  p.SetInquiry24(30, 18000);
  p.SetInquiry24(33, 0);
  // Counted lists: entries of six bytes at 160, small lists at 174, 180 and 186.
  p.SetInquiry16(48, 160);
  p.inquiry[160] = 2;  // two 6-byte entries, left zero
  p.SetInquiry16(64, 174);
  p.inquiry[174] = 1;
  p.inquiry[175] = 1;
  p.SetInquiry16(66, 180);
  p.inquiry[180] = 3;
  p.inquiry[181] = 1;
  p.inquiry[182] = 2;
  p.inquiry[183] = 4;
  p.SetInquiry16(68, 186);
  p.inquiry[186] = 2;
  p.inquiry[187] = 1;
  p.inquiry[188] = 2;
  // Lineart, halftone, error diffusion, gray (two depths), colour (two depths), lineart with
  // dynamic threshold.
  p.SetInquiry24(kModeMask, 0x00099F);
  // Feeder front, duplex and rear methods; no flatbed.
  p.SetInquiry16(kScanMethods, 0x004C);
  p.SetInquiry16(kMaxXRes, 600);
  p.SetInquiry16(kMaxYRes, 600);
  p.SetInquiry16(kMaxYResFlatbed, 600);
  const uint8_t pixelMultiples[6] = {8, 1, 1, 8, 8, 2};
  for (size_t i = 0; i < 6; ++i) p.inquiry[kPixelMultiples + i] = pixelMultiples[i];
  p.SetInquiry8(kFlags88, 0x24);  // X and Y resolutions may differ; the device may be woken
  p.SetInquiry8(kFlags89, 0x00);  // no non-volatile record offered
  p.SetInquiry8(kJpegFlags, 0x08);
  p.SetInquiry16(kMinResolution, 75);
  for (size_t i = 0; i < 9; ++i) p.inquiry[kPadColours + i] = 0xFF;
  // Line multiples by mode: 1, but 16 for the JPEG modes (one row of blocks).
  for (size_t i = 0; i < 8; ++i) p.inquiry[kLineMultiples + i] = 1;
  p.inquiry[kLineMultiples + 6] = 16;
  p.inquiry[kLineMultiples + 7] = 16;
  p.SetInquiry8(kGammaFormat, 0x00);  // 8-bit gamma tables
  return p;
}

}  // namespace qx
