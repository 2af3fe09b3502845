/*
 * Keeps the scan parameters twice: as the application set them, and as a working copy that
 * PrepareParameters derives from them. PrepareImageProcess runs that step first, because the
 * background list, the transfer block and the line alignment all read the working copy. The line
 * and pixel multiples come from the inquiry block, so SetInquiryData has to succeed before a job
 * is prepared for them to reflect the device.
 */
#include "device/CScanner.h"

#include <algorithm>
#include <cstring>

#include "device/WindowDescriptor.h"
#include "core/DeviceContext.h"
#include "core/Log.h"
#include "core/ScanMethod.h"

namespace qx {

namespace {

constexpr uint32_t kLog = 1;

// Working ScanMode values with their own line multiple.
constexpr uint32_t kModeYcc422 = 0x1000004;
constexpr uint32_t kModeYcc420 = 0x2000004;
constexpr uint32_t kModeJpegColour3 = 0x3000004;
constexpr uint32_t kModeJpegColour4 = 0x4000004;
constexpr uint32_t kModeJpegColour5 = 0x5000004;
constexpr uint32_t kModeJpegGray = 0x6000002;

constexpr uint16_t kCtrlPage = 0x0001;
constexpr uint16_t kCtrlContinuous = 0x0004;

}  // namespace

CScanner::CScanner(const uint32_t* capabilities) { ResetScannerState(capabilities); }

CScanner::~CScanner() = default;

// Puts the transfer block back to the default, so a model that sets its own size in its
// constructor loses it if this runs again later.
void CScanner::ResetScannerState(const uint32_t* capabilities) {
  inquiry.Clear();
  nvmLayout = 0;
  std::memset(nvmData, 0, sizeof nvmData);
  nvmSize = 0;
  application = {};
  working = {};
  hwImageProcessing = 0;
  std::memset(hwParam, 0, sizeof hwParam);
  alignedLineNum = savedLength = linesAdded = 0;
  ResetProcessLists();
  DuplexTransferMode = 0;
  duplexInterleave = 0;
  transferBlock = kDefaultTransferBlock;
  SetCapabilityList(capabilities);
}

void CScanner::ResetProcessLists() { ClearImageProcessLists(&processLists); }

void CScanner::GetImageProcessList(uint32_t which, uint32_t* count, const StageEntry** list) const {
  uint32_t n = 0;
  const StageEntry* entries = nullptr;
  if (which == kImageListFront || which == kImageListRear) {
    n = processLists.imageCount;
    entries = processLists.image;
  } else if (which == kBackgroundListFront || which == kBackgroundListRear) {
    n = processLists.backgroundCount;
    entries = processLists.background;
  }
  if (count) *count = n;
  // An empty list is given as null, so a caller may test either output. The entries stay the
  // scanner's own and change when the next job rebuilds them.
  if (list) *list = n > 0 ? entries : nullptr;
}

void CScanner::GetIrUvImageProcessList(uint32_t* count, const StageEntry** list) const {
  if (count) *count = 0;
  if (list) *list = nullptr;
}

uint32_t CScanner::GetCompressedReadUnit() const { return kCompressedReadUnit; }

uint32_t CScanner::GetTransferBlockSize() const {
  const ScanParameter& p = working;
  uint32_t block;
  if (IsCompressedType(p.dwScanMode)) {
    // Compressed data has no fixed number of bytes per line, so the block is not scaled by the
    // pixel depth.
    block = transferBlock;
  } else if (!HasCapability(kCapFullTransferBlockForFeeder) && IsFeederMethod(p.wScanMethod) &&
             (p.wCtrlMode & kCtrlContinuous) && !(p.wCtrlMode & kCtrlPage) &&
             !HasCapability(kCapReleaseBetweenPages)) {
    // Continuous feeding reads one inch of lines at most, so that a short page ends soon.
    uint64_t inch = static_cast<uint64_t>(p.dwPixelNum) * p.byBitsPerPixel / 8 * p.wYRes;
    // The division by 8 comes before the multiplication by wYRes: 2550 pixels of 1 bit at 300
    // lines per inch give 318 * 300 = 95400 bytes. The same page at 24 bits gives 2295000, and the
    // transfer block then sets the limit.
    block = static_cast<uint32_t>(std::min<uint64_t>(transferBlock, inch));
  } else {
    // Scales the block by depth against 24 bits: with a block of 0x40000, 24 bits keep 262144
    // bytes, 8 bits get 87381 and 1 bit gets 10922. The product is formed in 64 bits so that it
    // cannot wrap.
    block = static_cast<uint32_t>(static_cast<uint64_t>(p.byBitsPerPixel) * transferBlock / 24);
  }
  // The job divides by the block; a line of no bytes must not make it 0.
  return block ? block : 1;
}

bool CScanner::HasCapability(uint32_t number) const { return capabilitySet.Has(number); }

bool CScanner::UseEopMark() const { return HasCapability(kCapEopMarkInData); }

uint32_t CScanner::GetLineAlignment() const {
  const ScanParameter& p = working;
  switch (p.dwScanMode) {
    case 0:
    case 3:
      return inquiry.LineMultipleDivisor(kLineLineart);
    case 1:
      return inquiry.LineMultipleDivisor(kLineHalftone);
    case 4:
      return inquiry.LineMultipleDivisor(kLineColour);
    case 5:
      return inquiry.LineMultipleDivisor(kLineErrorDiffusion);
    case 2:
    case 6:
    case 7:
      if (p.byBitsPerPixel == 4) return inquiry.LineMultipleDivisor(kLineGray4);
      if (p.byBitsPerPixel == 8) return inquiry.LineMultipleDivisor(kLineGray);
      // A multiple of 1 divides every line count, so PrepareParameters adds no lines for such a
      // mode.
      return 1;
    case kModeJpegColour3:
    case kModeJpegColour4:
    case kModeJpegColour5:
      return inquiry.LineMultipleDivisor(kLineColourJpeg);
    case kModeJpegGray:
      return inquiry.LineMultipleDivisor(kLineGrayJpeg);
    default:
      return 1;
  }
}

uint32_t CScanner::GetPixelAlignment(const ScanParameter& p) const {
  // A mode with an image type in its top byte is far above 7, so all of those take the fixed 16
  // and never consult the inquiry.
  if (p.dwScanMode > 7) return 16;
  switch (p.dwScanMode) {
    case 0:
    case 3:
      return inquiry.PixelMultipleDivisor(kPixLineart);
    case 1:
      return inquiry.PixelMultipleDivisor(kPixHalftone);
    case 4:
      return inquiry.PixelMultipleDivisor(kPixColour);
    case 5:
      return inquiry.PixelMultipleDivisor(kPixErrorDiffusion);
    default:  // 2, 6, 7
      return inquiry.PixelMultipleDivisor(p.byBitsPerPixel == 4 ? kPixGray4 : kPixGray);
  }
}

uint32_t GetPixelAlignment(const DeviceContext* context, const ScanParameter& parameter) {
  if (!context || !context->scanner) return 1;
  return context->scanner->GetPixelAlignment(parameter);
}

void CScanner::SetDuplexInterleave(uint32_t lines) { duplexInterleave = lines; }

bool CScanner::GetDuplexInterleave(uint32_t* value) const {
  if (value) *value = 0;
  return false;
}

void CScanner::SetDuplexTransferMode(uint32_t mode) { DuplexTransferMode = mode; }

uint32_t CScanner::GetDuplexTransferMode() const { return DuplexTransferMode; }

void CScanner::AdjustGammaTable(uint8_t*, uint32_t, uint32_t, const ScanParameter&) {}

void CScanner::PrepareParameters(DeviceContext*) {
  // The copy must come first: GetLineAlignment and the background rule below read the working
  // mode, which would otherwise still be the previous job's.
  working = application;
  alignedLineNum = application.dwLineNum;
  savedLength = application.dwLength;
  linesAdded = 0;
  ResetProcessLists();

  if (HasCapability(kCapAdjustBackgroundLines)) {
    uint8_t& lines = working.byBackgroundLines;
    if (lines == 0) {
      uint32_t type = ImageType(working.dwScanMode);
      // A count of 0 is replaced by image type: 2 lines for types 1 and 2, 1 for type 0 and those
      // above 7. Types 3 to 7 are compressed and stay at 0.
      lines = (type == 1 || type == 2) ? 2 : (type >= 3 && type <= 7) ? 0 : 1;
      PrintLog(kLog, "Reset Background Line to %d", lines);
    } else if (lines > kMaxBackgroundLines) {
      lines = kMaxBackgroundLines;
      PrintLog(kLog, "Reset Background Line to %d", lines);
    }
  }

  // An unknown length stays unknown; a count that would wrap past 32 bits stays as it is.
  uint32_t m = GetLineAlignment();
  uint32_t rest = alignedLineNum % m;
  if (alignedLineNum != kUnknownLineNum && rest != 0 && alignedLineNum <= UINT32_MAX - (m - rest)) {
    // With a multiple of 8, 1001 lines leave a rest of 1, so 7 are added and the job reads 1008.
    // GetLinesAdded reports the 7.
    linesAdded = m - rest;
    alignedLineNum += linesAdded;
  }

  if (!(application.dwLineNum == kUnknownLineNum && application.dwLength == kUnknownLineNum)) {
    working.dwLineNum = alignedLineNum;
    // The length goes back as the application gave it; the line count is the only one of the two
    // that rounding can change.
    working.dwLength = savedLength;
  }
}

void CScanner::BuildImageProcessList(DeviceContext*) { BuildImageList(&processLists, application); }

void CScanner::BuildBackgroundProcessList(DeviceContext*) {
  // Needs PrepareParameters to have run, since the working copy gives both the widths and the
  // pixel multiple here. The image list is built from the application's copy alone.
  BuildBackgroundList(&processLists, application, working, GetPixelAlignment(working),
                      HasCapability(kCapBackgroundWidthIsPixelNum), inquiry.MaxScanWidth());
}

void CScanner::PrepareImageProcess(DeviceContext* context) {
  PrepareParameters(context);
  BuildImageProcessList(context);
  BuildBackgroundProcessList(context);
}

bool CScanner::SetInquiryData(const uint8_t* block, uint32_t available) {
  if (!block || available < kInquiryHeaderLength) {
    SetLastStatus(QX_SYSTEM_ERROR);
    return false;
  }
  if (!inquiry.Set(block, available)) {
    PrintLog(kLog, "Error , not support inquiry version: %d", block[kInqVersion]);
    SetLastStatus(QX_SYSTEM_ERROR);
    return false;
  }
  return true;
}

void CScanner::GetInquiryData(uint8_t* out) const {
  if (out) std::memcpy(out, inquiry.Bytes(), kInquiryKeptLength);
}

bool CScanner::SetNvmData(const uint8_t* record, uint8_t version, uint16_t size) {
  // One byte holds at most 255, so the layout is 0, 1 or 2 and only versions below 100 fail.
  // Version 150 gives layout 1. A failure leaves the earlier data in place although the layout has
  // changed.
  nvmLayout = static_cast<uint8_t>(version / 100);
  uint32_t limit = nvmLayout == 1 ? kNvmLayout1Bytes : nvmLayout == 2 ? kNvmLayout2Bytes : 0;
  if (limit == 0) {
    SetLastStatus(QX_PARAMETER_CHECK_ERROR);
    return false;
  }
  std::memset(nvmData, 0, sizeof nvmData);
  // A null record succeeds and leaves the store empty. A longer record is cut to the layout's
  // limit, so the copy stays inside nvmData.
  nvmSize = record ? std::min<uint32_t>(size, limit) : 0;
  if (nvmSize) std::memcpy(nvmData, record, nvmSize);
  return true;
}

bool CScanner::SetHWImageProcParam(const HWImageProcParam& block, uint32_t side) {
  switch (side) {
    case kHwSideBoth:
      hwParam[0] = block;
      hwParam[1] = block;
      return true;
    case kHwSetFront:
      hwParam[0] = block;
      return true;
    case kHwSetRear:
      hwParam[1] = block;
      return true;
    default:
      SetLastStatus(QX_PARAMETER_CHECK_ERROR);
      return false;
  }
}

bool CScanner::GetHWImageProcParam(HWImageProcParam* block, uint32_t side) const {
  // The side is used directly as the index, and it is numbered differently from the setter: front
  // is 0 here but 1 there, so the setter's front number would read the rear settings.
  if (!block || side > kHwGetRear) return false;
  *block = hwParam[side];
  return true;
}

void CScanner::GetWindowDescriptor(uint8_t* block, const ScanParameter& parameter,
                                   uint16_t controlId) const {
  PrintLog(kLog, "=>CScanner::GetWindowDescriptor");
  FillWindowDescriptor(block, parameter, controlId);
  PrintLog(kLog, "<=CScanner::GetWindowDescriptor");
}

}  // namespace qx
