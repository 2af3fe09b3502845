#include "device/Sense.h"

#include <cstring>

#include "device/IoObject.h"
#include "frame/Log.h"
#include "platform/ByteOrder.h"

namespace qx {

namespace {

constexpr uint32_t kLog = 1;

struct AscRow {
  uint16_t ascAscq;
  StatusCode code;
};

// Conditions the firmware names by ASC/ASCQ; each replaces the sense key's code.
constexpr AscRow kAscTable[] = {
    {0x1502, kStatusSense1502},       {0x1504, kStatusScannerLocked},
    {0x1505, kStatusSense1505},       {0x1A00, kStatusParameterError},
    {0x2000, kStatusParameterError},  {0x2600, kStatusParameterError},
    {0x2601, kStatusParameterError},  {0x2602, kStatusParameterError},
    {0x2C02, kStatusParameterError},  {0x4401, kStatusFlatbedDram},
    {0x4402, kStatusAdfDram},         {0x4403, kStatusNvramWrite},
    {0x6001, kStatusFlatbedLamp},     {0x6002, kStatusAdfLamp},
    {0x6003, kStatusSense6003},       {0x6200, kStatusHomeFailed},
    {0x8001, kStatusPaperJam},        {0x8002, kStatusAdfCoverOpen},
    {0x8003, kStatusNoPaper},         {0x8004, kStatusEndOfPage},
    {0x8005, kStatusMultifeed},       {0x8007, kStatusFlatbedCoverOpen},
    {0x8009, kStatusPaperJam},        {0x8016, kStatusEopMultifeed},
    {0x801C, kStatusSkew},            {0x801D, kStatusSense801D},
    {0x8021, kStatusBlankPage},       {0x8022, kStatusEndOfFile},
    {0x8023, kStatusSense8023},       {0x8024, kStatusSense8024},
    {0x9000, kStatusScannerBusy},     {0xA001, kStatusScannerBusy},
};

// ASC/ASCQ values that leave the sense key's code in place.
bool AscKeepsKeyCode(uint16_t ascAscq) { return ascAscq == 0x0000 || ascAscq == 0x0006; }

bool LookUpAsc(uint16_t ascAscq, StatusCode* code) {
  for (const AscRow& row : kAscTable) {
    if (row.ascAscq == ascAscq) {
      *code = row.code;
      return true;
    }
  }
  return false;
}

StatusCode SenseKeyCode(uint8_t key) {
  switch (key) {
    case 0:
    case 1:   // recovered error
    case 12:  // obsolete
    case 15:  // reserved
      return kStatusSuccess;
    case 2:
      return kStatusWarmUp;
    case 3:
    case 4:
    case 6:
    case 9:
      return kStatusHandshakeTimeout;
    case 5:
      return kStatusParameterError;
    case 11:
      return kStatusReadAbort;
    default:  // 7, 8, 10, 13, 14: failures without a code of their own
      return kStatusUnknownError;
  }
}

}  // namespace

StatusCode DecodeSenseCode(const uint8_t* sense) {
  const uint8_t response = sense[4] & 0x7F;
  const uint16_t ascAscq = GetBE16(sense + 7);
  StatusCode code = kStatusUnknownError;
  if (response == 0x70 || response == 0x7F) {
    code = SenseKeyCode(sense[5] & 0x0F);
    if (!AscKeepsKeyCode(ascAscq) && !LookUpAsc(ascAscq, &code)) code = kStatusUnknownError;
  } else {
    // A block the driver cannot read still reports a failed command.
    if (!AscKeepsKeyCode(ascAscq)) LookUpAsc(ascAscq, &code);
  }
  return code;
}

SenseImageInfo DecodeSenseImageInfo(const uint8_t* sense) {
  SenseImageInfo info;
  info.dwSenseInfo = GetBE32(sense + 9);
  info.dwImageWidth = GetBE32(sense + 19);
  info.dwImageHeight = GetBE32(sense + 23);
  info.dwImageSize = GetBE32(sense + 27);
  info.wImageJPEGDRI = GetBE16(sense + 31);
  info.dwImageBytesPerLine = GetBE32(sense + 33);
  info.dwImageScanMode = GetBE32(sense + 37);
  return info;
}

bool IoObject::ProcessSense() {
  PrintLog(kLog, "=>IoObject::ProcessSense() ");
  lastStatus = DecodeSenseCode(SenseData);
  const bool ok = lastStatus == kStatusSuccess;
  senseImageInfo = ok ? SenseImageInfo{} : DecodeSenseImageInfo(SenseData);
  PrintLog(kLog, "FW Sense data -- ASC & ASCQ=%x sense errorcode=%d, LLD long-error=%i",
           GetBE16(SenseData + 7), SenseData[4], lastStatus);
  if (lastStatus == kStatusEndOfPage || lastStatus == kStatusEndOfFile) {
    PrintLog(kLog, "FW -- dwSenseInfo = %d", senseImageInfo.dwSenseInfo);
    PrintLog(kLog, "FW -- dwImageSize = %d", senseImageInfo.dwImageSize);
    PrintLog(kLog, "FW -- dwImageWidth = %d", senseImageInfo.dwImageWidth);
    PrintLog(kLog, "FW -- dwImageHeight = %d", senseImageInfo.dwImageHeight);
    PrintLog(kLog, "FW -- wImageJPEGDRI = %d", senseImageInfo.wImageJPEGDRI);
    PrintLog(kLog, "FW -- dwImageScanMode = 0x%04x", senseImageInfo.dwImageScanMode);
  }
  PrintLog(kLog, "<=IoObject::ProcessSense() Ret=%d", ok ? 1 : 0);
  return ok;
}

bool IoObject::RequestSense(uint8_t argument) {
  try {
    CommandBlock& block = Prepare(kSense);
    block.bytes[10] = static_cast<uint8_t>(kSenseDataLength);
    block.bytes[11] = argument;
    std::memset(SenseData, 0, sizeof SenseData);
    if (!DoIo(block, SenseData, kSenseDataLength, 0)) {
      if (lastStatus == kStatusSuccess) lastStatus = kStatusSystemError;
      return false;
    }
    return ProcessSense();
  } catch (...) {
    lastStatus = kStatusSystemError;
  }
  return false;
}

}  // namespace qx
