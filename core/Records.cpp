/*
 * Looks up status texts and controls how much of a versioned record is copied or logged. A copy
 * passes the version check first, then takes no more bytes than both the record's own size field
 * and the driver's structure allow, and zeroes the remainder. Dumps obey the same upper limit but
 * treat very small sizes differently.
 */
#include "core/Records.h"

#include <cstring>

#include "core/Log.h"

namespace qx {

// The search carries no row count, so the end row must stay last; rows placed after it would not
// be found.
const ErrorTextRow ErrorTextTable[] = {
    {QX_DRIVER_BUSY, "Driver Busy"},
    {QX_SCANNER_BUSY, "Scanner Busy"},
    {QX_HANDSHAKE_TIME_OUT, "HandShake Time Out"},
    {QX_PARAMETER_CHECK_ERROR, "Parameter Check Error"},
    {QX_ALLOCATE_MEMORY_FAILED, "Allocate Memory Failed"},
    {QX_SCANNER_LOCKED, "Scanner locked"},
    {QX_SCANNER_WARM_UP, "Scanner Warm up"},
    {QX_READ_ABORT, "Read Abort"},
    {QX_PAPER_JAM, "Paper Jam"},
    {QX_ADF_COVER_OPEN, "ADF Cover Open"},
    {QX_NO_PAPER_IN_ADF, "No paper in ADF"},
    {QX_NOT_FIND_SCANNER, "not find scanner"},
    {QX_BACK_TO_HOME_FAILED, "Back to Home Position Failed"},
    {QX_END_OF_PAGE, "end of page"},
    {QX_SYSTEM_ERROR, "System error"},
    {QX_WRITE_NVRAM_ERROR, "Write NVRAM error"},
    {QX_OCCUR_SKEW, "Occur skew"},
    {QX_UNKNOWN_ERROR, "unknow error"},
    {QX_FLATBED_DRAM_ERROR, "Flatbed DRAM Error"},
    {QX_ADF_DRAM_ERROR, "ADF DRAM Error"},
    {QX_FLATBED_LAMP_ERROR, "Flatbed Lamp Error"},
    {QX_ADF_LAMP_ERROR, "ADF Lamp Error"},
    {QX_FLATBED_COVER_OPEN, "Flatbed cover open"},
    {QX_MULTIPLE_FEED, "Multiple feed"},
    {QX_EOP_MULTIFEED, "EOP+Multifeed"},
    {QX_EOP_BLANK_PAPER, "EOP+Blank peper"},
    {kErrorTextTableEnd, ""},
};

// Scans row by row, so the first match wins. The end marker's own code counts as unknown, and
// callers must expect null for any code without a row.
const char* FindStatusText(StatusCode code) {
  if (code == kErrorTextTableEnd) return nullptr;
  for (const ErrorTextRow* row = ErrorTextTable; row->lCode != kErrorTextTableEnd; ++row) {
    if (row->lCode == code) return row->szText;
  }
  return nullptr;
}

namespace {

// Every versioned record begins with the 16-bit version and the 16-bit size.
constexpr uint32_t kRecordHeadSize = 4;

// Copying the bytes avoids a misaligned read, whatever address the record has.
uint16_t ReadHostU16(const void* record, uint32_t offset) {
  uint16_t value;
  std::memcpy(&value, static_cast<const uint8_t*>(record) + offset, sizeof value);
  return value;
}

}  // namespace

// With a realSize of 100, a claimed 60 gives 60 and a claimed 200 gives 100. A claimed 2 cannot
// cover the head, so it is ignored and gives 100.
uint32_t CallerRecordBytes(const void* record, uint32_t realSize) {
  if (!record || realSize < kRecordHeadSize) return 0;
  const uint32_t claimed = ReadHostU16(record, 2);
  if (claimed < kRecordHeadSize) return realSize;
  return claimed < realSize ? claimed : realSize;
}

// The destination must have room for realSize bytes, since all of them are written: a claimed 60
// of 100 copies 60 and zeroes 40. The copied size field still holds the caller's claim.
void CopyCallerRecord(void* dest, const void* src, uint32_t realSize) {
  if (!dest || !src) return;
  const uint32_t count = CallerRecordBytes(src, realSize);
  // memmove: the caller may hand the driver's own record back to it.
  std::memmove(dest, src, count);
  std::memset(static_cast<uint8_t*>(dest) + count, 0, realSize - count);
}

namespace {

// A refused version or a null pointer leaves the destination untouched.
template <typename Record>
bool CopyVersionedRecord(Record* dest, const Record* src) {
  if (!dest || !CheckRecordVersion(src)) return false;
  CopyCallerRecord(dest, src, sizeof(Record));
  return true;
}

}  // namespace

bool CheckRecordVersion(const void* record) {
  if (!record) return false;
  const uint16_t version = ReadHostU16(record, 0);
  if (version != kRecordVersion) {
    PrintLog(1, "Not support version = %d", version);
    return false;
  }
  return true;
}

// Unlike CallerRecordBytes, a claimed size below 4 is kept as it is: 0 logs nothing and 2 logs
// just the version.
uint32_t RecordDumpSize(const void* record, uint32_t realSize) {
  if (!record || realSize < kRecordHeadSize) return 0;
  const uint32_t claimed = ReadHostU16(record, 2);
  return claimed < realSize ? claimed : realSize;
}

void LogRecordDump(uint32_t level, const void* record, uint32_t realSize) {
  const uint32_t count = RecordDumpSize(record, realSize);
  if (count) LogHexDump(level, record, count);
}

bool CopyScanParameter(ScanParameter* dest, const ScanParameter* src) {
  return CopyVersionedRecord(dest, src);
}

bool CopyHWImageProcParam(HWImageProcParam* dest, const HWImageProcParam* src) {
  return CopyVersionedRecord(dest, src);
}

bool CopyImageInfo(ImageInfo* dest, const ImageInfo* src) {
  return CopyVersionedRecord(dest, src);
}

// Decodes sign and magnitude, not two's complement: 0x05 gives 5, 0x85 gives -5 and 0x80 gives 0.
// The range is -127 to 127, and the high byte is ignored.
int32_t CropMarginValue(uint16_t margin) {
  // Host order is little-endian, so the field's first byte is its low byte.
  const uint8_t first = static_cast<uint8_t>(margin & 0xFF);
  const int32_t magnitude = first & 0x7F;
  return (first & 0x80) ? -magnitude : magnitude;
}

}  // namespace qx
