// Application records and status codes: the status text table, the version rule for records
// the application passes in, and the copies of those records into the driver's own.
#pragma once
#include <cstdint>

#include "qxdrv.h"

namespace qx {

// One row of the status text table: the code and its text.
struct ErrorTextRow {
  int32_t lCode;
  char szText[32];
};

// Status texts, ended by the row whose code is kErrorTextTableEnd.
extern const ErrorTextRow ErrorTextTable[];
constexpr int32_t kErrorTextTableEnd = 65535;

// The text of a status code, or null when the table has none for it.
const char* FindStatusText(StatusCode code);

// The only record version the driver reads or writes.
constexpr uint16_t kRecordVersion = QX_RECORD_VERSION;

// The version rule for a record the application passes in: true for version 200; any other
// version logs "Not support version = %d" and gives false. A null record gives false.
bool CheckRecordVersion(const void* record);

// How many bytes of an application record may be dumped to the log: the record's own Size
// field, but never more than the record's real size (the field is the application's claim).
uint32_t RecordDumpSize(const void* record, uint32_t realSize);
// Hex-dumps the record at `level`, bounded as RecordDumpSize says. Null dumps nothing.
void LogRecordDump(uint32_t level, const void* record, uint32_t realSize);

// The bytes of an application record the driver may read: its Size field, never more than the
// record's real size. A Size below the 4-byte head (left 0) stands for the whole record, as the
// interface has always read such records.
uint32_t CallerRecordBytes(const void* record, uint32_t realSize);
// Copies CallerRecordBytes of `src` into `dest` (`realSize` bytes) and zeroes the rest, so a
// record an application built for a smaller layout is never read past its end.
void CopyCallerRecord(void* dest, const void* src, uint32_t realSize);

// Copy a version-200 record into the driver's own as CopyCallerRecord does; any other version
// fails with the version log line and leaves `dest` as it was.
bool CopyScanParameter(ScanParameter* dest, const ScanParameter* src);
bool CopyHWImageProcParam(HWImageProcParam* dest, const HWImageProcParam* src);
bool CopyImageInfo(ImageInfo* dest, const ImageInfo* src);

// The signed value of a crop margin field: its first byte as sign (bit 7) and magnitude
// (bits 0 to 6).
int32_t CropMarginValue(uint16_t margin);

}  // namespace qx
