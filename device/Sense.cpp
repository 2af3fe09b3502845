/*
 * Turns the firmware's 44-byte sense answer into one status code and a set of page values.
 * IoObject::RequestSense fetches the answer into SenseData, and ProcessSense then decodes it and
 * leaves the outcome in lastStatus and senseImageInfo. The status comes in two steps: the sense
 * key gives a first code, and the ASC/ASCQ pair may replace it. The two decode functions read just
 * the buffer they are given, so they also work on a block that came from elsewhere.
 */
#include "device/Sense.h"

#include <cstring>

#include "device/IoObject.h"
#include "core/Log.h"
#include "platform/ByteOrder.h"

namespace qx {

namespace {

constexpr uint32_t kLog = 1;

// ASC is the high byte and ASCQ the low one, so sense bytes 0x80 0x01 match the row 0x8001.
struct AscRow {
  uint16_t ascAscq;
  StatusCode code;
};

// Conditions the firmware names by ASC/ASCQ; each replaces the sense key's code.
constexpr AscRow kAscTable[] = {
    {0x1502, QX_SENSE_1502},       {0x1504, QX_SCANNER_LOCKED},
    {0x1505, QX_SENSE_1505},       {0x1A00, QX_PARAMETER_CHECK_ERROR},
    {0x2000, QX_PARAMETER_CHECK_ERROR},  {0x2600, QX_PARAMETER_CHECK_ERROR},
    {0x2601, QX_PARAMETER_CHECK_ERROR},  {0x2602, QX_PARAMETER_CHECK_ERROR},
    {0x2C02, QX_PARAMETER_CHECK_ERROR},  {0x4401, QX_FLATBED_DRAM_ERROR},
    {0x4402, QX_ADF_DRAM_ERROR},         {0x4403, QX_WRITE_NVRAM_ERROR},
    {0x6001, QX_FLATBED_LAMP_ERROR},     {0x6002, QX_ADF_LAMP_ERROR},
    {0x6003, QX_SENSE_6003},       {0x6200, QX_BACK_TO_HOME_FAILED},
    {0x8001, QX_PAPER_JAM},        {0x8002, QX_ADF_COVER_OPEN},
    {0x8003, QX_NO_PAPER_IN_ADF},         {0x8004, QX_END_OF_PAGE},
    {0x8005, QX_MULTIPLE_FEED},       {0x8007, QX_FLATBED_COVER_OPEN},
    {0x8009, QX_PAPER_JAM},        {0x8016, QX_EOP_MULTIFEED},
    {0x801C, QX_OCCUR_SKEW},            {0x801D, QX_SENSE_801D},
    {0x8021, QX_BLANK_PAGE},       {0x8022, QX_END_OF_FILE},
    {0x8023, QX_SENSE_8023},       {0x8024, QX_SENSE_8024},
    {0x9000, QX_SCANNER_BUSY},     {0xA001, QX_SCANNER_BUSY},
};

// ASC/ASCQ values that leave the sense key's code in place.
bool AscKeepsKeyCode(uint16_t ascAscq) { return ascAscq == 0x0000 || ascAscq == 0x0006; }

// Writes *code on a match and leaves it alone on a miss, so the caller's preset value survives.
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
      return QX_SUCCESS;
    case 2:
      return QX_SCANNER_WARM_UP;
    case 3:
    case 4:
    case 6:
    case 9:
      return QX_HANDSHAKE_TIME_OUT;
    case 5:
      return QX_PARAMETER_CHECK_ERROR;
    case 11:
      return QX_READ_ABORT;
    default:  // 7, 8, 10, 13, 14: failures without a code of their own
      return QX_UNKNOWN_ERROR;
  }
}

}  // namespace

// For response 0x70, key 3 and ASC/ASCQ 0x8001, the key first gives QX_HANDSHAKE_TIME_OUT and the
// table then replaces it with QX_PAPER_JAM.
StatusCode DecodeSenseCode(const uint8_t* sense) {
  // The top bit is masked off, so 0xF0 is read as 0x70.
  const uint8_t response = sense[4] & 0x7F;
  const uint16_t ascAscq = GetBE16(sense + 7);
  StatusCode code = QX_UNKNOWN_ERROR;
  if (response == 0x70 || response == 0x7F) {
    code = SenseKeyCode(sense[5] & 0x0F);
    // A pair missing from the table overrides even a successful key, so a new firmware condition
    // cannot pass as success.
    if (!AscKeepsKeyCode(ascAscq) && !LookUpAsc(ascAscq, &code)) code = QX_UNKNOWN_ERROR;
  } else {
    // A block the driver cannot read still reports a failed command.
    if (!AscKeepsKeyCode(ascAscq)) LookUpAsc(ascAscq, &code);
  }
  return code;
}

// The fields are unaligned and bytes 13 to 18 are skipped; the last byte read is 40.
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
  const bool ok = lastStatus == QX_SUCCESS;
  // Success clears the page values so that those of an earlier failure do not linger.
  senseImageInfo = ok ? SenseImageInfo{} : DecodeSenseImageInfo(SenseData);
  PrintLog(kLog, "FW Sense data -- ASC & ASCQ=%x sense errorcode=%d, LLD long-error=%i",
           GetBE16(SenseData + 7), SenseData[4], lastStatus);
  if (lastStatus == QX_END_OF_PAGE || lastStatus == QX_END_OF_FILE) {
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
    // If no answer bytes arrive, the zeroed block has response code 0 and decodes to
    // QX_UNKNOWN_ERROR, not to an earlier result.
    std::memset(SenseData, 0, sizeof SenseData);
    if (!DoIo(block, SenseData, kSenseDataLength, 0)) {
      // A failed transfer must not leave a success status beside the false result.
      if (lastStatus == QX_SUCCESS) lastStatus = QX_SYSTEM_ERROR;
      return false;
    }
    return ProcessSense();
  } catch (...) {
    lastStatus = QX_SYSTEM_ERROR;
  }
  return false;
}

}  // namespace qx
