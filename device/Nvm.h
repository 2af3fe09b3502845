// The scanner's non-volatile record: whole reads and writes in both record layouts, tagged
// values, the write and read-back test and a fresh record.
//
// The device sends and takes the record with big-endian numbers; the driver and the application
// see it in host order with Version = layout x 100 (NVMData in qxdrv.h). Every operation returns
// a StatusCode: 0, -2005 for what is refused before the device is asked, -2999 for a device answer
// that does not fit its layout, or the I/O object's status for a failed command.
#pragma once
#include <cstdint>

#include "qxdrv.h"

namespace qx {

class CScanner;
class IoObject;

inline constexpr uint32_t kNvmHeadBytes = 5;        // the first read: layout and total length
inline constexpr uint32_t kNvmLastTag = 12;
inline constexpr uint32_t kNvmTagValueMax = 16;     // longest tagged value
inline constexpr uint16_t kNvmWriteQualifier = 20;  // sent with every whole write

// Inquiry byte 89: what the device offers.
inline constexpr uint8_t kNvmTagWrite = 0x02;
inline constexpr uint8_t kNvmWholeWrite = 0x04;
inline constexpr uint8_t kNvmTagRead = 0x08;
inline constexpr uint8_t kNvmWholeRead = 0x10;
inline constexpr uint8_t kNvmPowerOffTimer = 0x40;

// The fields of the record, in the order of the layout and of the log lines.
enum class NvmField : uint8_t {
  CtrlID, Version, Size,
  PadScanCount, ADFSingleModeScanCount, ADFDuplexModeScanCount, FlatbedScanCount,
  LeadingEdgeFletbed, SideEdgeFletbed, LeadingEgdeADFFrontPage, SideEdgeADFFrontPage,
  LeadingEdgeADFRearPage, SideEdgeADFRearPage,
  BornMonth, BornDay, BornYear, FirstScanMonth, FirstScanDay, FirstScanYear,
  VerticalMagnification, HorizontalMagnification, CCDType, ScanSpeed, SN, PowerSavingTime,
  RollerCount, MultifeedCount, JamCount, IdentifyInfo, FormalName,
  byte122, PreFeed, PreFeedTime, FunctionIndex, PowerOffTime, PowerOnTime,
  ReverseRollerCount, PickupRollerCount,
  Count
};

inline constexpr uint32_t kNvmNoField = 0xFFFFFFFFu;

// Bytes of a record of `layout` (132 or 262); 0 for any other layout.
uint32_t NvmRecordBytes(uint8_t layout);
// Offset and size of a field in `layout`; kNvmNoField (size 0) where the layout has no such field.
uint32_t NvmFieldOffset(NvmField field, uint8_t layout);
uint32_t NvmFieldSize(NvmField field, uint8_t layout);

// Bytes the device answers to a tag read (head included), and the value's length; 0 for tags
// outside 1-12.
uint32_t NvmTagReadLength(uint32_t tag);
uint32_t NvmTagValueLength(uint32_t tag);
// The value length a tag write of `type` carries; 0 for types outside 1-6.
uint32_t NvmTypeLength(uint32_t type);

// Reads the whole record into `record` (zeroed first): the head, then the length it names, at most
// the layout's size. `version` is layout x 100, `size` the length the device reported.
StatusCode InternalReadNVMData_Full(IoObject& io, NVMData* record, uint8_t* version,
                                    uint16_t* size);
// Reads one tagged value (1-12; 11 and 12 only with layout 2) into `value` (kNvmTagValueMax bytes)
// in host order; `length` is the value's length.
StatusCode InternalReadNVMData_Tag(IoObject& io, uint8_t layout, uint32_t tag, uint8_t* value,
                                   uint16_t* length);

// Sends `record` (host order, NvmRecordBytes(layout) bytes are read) whole in the block of
// `layout`, which names the layout in its byte 2 whatever the record's Version says.
StatusCode WriteNVMDataInternal(IoObject& io, const uint8_t* record, uint8_t layout,
                                uint16_t qualifier);
// Sends one tagged value of `type`; the type's length must be the tag's, and the value is read
// for exactly that length.
StatusCode WriteNVMDataTag(IoObject& io, uint8_t layout, uint32_t tag, uint32_t type,
                           const void* value);

// An application record fits the kept layout: Version = layout x 100, and 100 or 200. Reads byte 2
// first, and the rest of the record only once its layout is known. Logs the fields.
bool CheckUserNVMData(const uint8_t* record, uint8_t layout);

// Writes the six date words as 1 to 6, reads them back, and writes the record as it was again.
// -2999 when the words do not come back; a failed restore is reported too.
StatusCode TestNVM(IoObject& io);

// Writes a fresh record of `layout`: zeros but for the edge offsets of the current record, today
// as the manufacturing date, the caller's SN, CCDType and FunctionIndex, and the power settings.
StatusCode InitializeNVM(IoObject& io, uint8_t layout, bool powerOffTimer,
                         const NVMInitInfo& info);

// The record pull of the device open and the job start: when the scanner's inquiry offers the
// whole read, reads the record and keeps it, its version and size in the scanner object (which
// thereby learns the layout). Nothing is read when the whole read is not offered.
StatusCode PullNvmData(IoObject& io, CScanner& scanner);

// Logs every field of a host-order record of `layout` as "NVMData.<field> = <value>".
void LogNvmFields(const uint8_t* record, uint8_t layout);

}  // namespace qx
