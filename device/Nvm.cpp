// The non-volatile record: its two layouts as a field table, the conversions between the device's
// big-endian record and the host-order one, and the read, write, test and initialise operations.
#include "device/Nvm.h"

#include <algorithm>
#include <iterator>
#include <cstring>

#include "device/CScanner.h"
#include "device/DataTypeCode.h"
#include "device/IoObject.h"
#include "core/Log.h"
#include "platform/ByteOrder.h"
#include "platform/Clock.h"

namespace qx {

namespace {

constexpr uint32_t kLog = 1;
constexpr uint32_t kLayout1Bytes = sizeof(NVMDataLayout1);
constexpr uint32_t kLayout2Bytes = sizeof(NVMDataLayout2);
// A whole-write block is two bytes longer than the record of its layout, because a 16-bit
// qualifier is inserted after the head: 132 + 2 = 134 here and 262 + 2 = 264 for layout 2.
constexpr uint32_t kLayout1WriteBytes = 134;
constexpr uint32_t kLayout2WriteBytes = 264;
constexpr uint32_t kTagHeadBytes = 4;
// The largest tagged transfer, 4 + 16 = 20 bytes. It sizes the stack buffers of both the tag read
// and the tag write, so a longer entry in kTagReadLength needs a larger kNvmTagValueMax first.
constexpr uint32_t kTagReadMax = kTagHeadBytes + kNvmTagValueMax;

// Unsigned and Signed numbers are byte-swapped alike and differ only in how they are logged. Text
// is never swapped, and its length is bounded by the field when it is logged.
enum class Kind : uint8_t { Unsigned, Signed, Text };

// One field's place in both layouts, as byte offsets from the start of the record. A field that a
// layout lacks has offset kNone and size 0 there.
struct FieldRow {
  const char* name;
  uint16_t offset1;  // kNone: not in layout 1
  uint16_t offset2;
  uint8_t size1;
  uint8_t size2;
  Kind kind;
};

// Real offsets stay below 262, so this mark cannot be mistaken for one. NvmFieldOffset turns it
// into the 32-bit kNvmNoField for callers.
constexpr uint16_t kNone = 0xFFFF;

// Layout 2 is layout 1 with Size widened, so every field from PadScanCount on lies one byte later.
constexpr FieldRow kFields[] = {
    {"CtrlID", 0, 0, 2, 2, Kind::Unsigned},
    {"Version", 2, 2, 1, 1, Kind::Unsigned},
    {"Size", 3, 3, 1, 2, Kind::Unsigned},
    {"PadScanCount", 4, 5, 4, 4, Kind::Unsigned},
    {"ADFSingleModeScanCount", 8, 9, 4, 4, Kind::Unsigned},
    {"ADFDuplexModeScanCount", 12, 13, 4, 4, Kind::Unsigned},
    {"FlatbedScanCount", 16, 17, 4, 4, Kind::Unsigned},
    {"LeadingEdgeFletbed", 20, 21, 2, 2, Kind::Signed},
    {"SideEdgeFletbed", 22, 23, 2, 2, Kind::Signed},
    {"LeadingEgdeADFFrontPage", 24, 25, 2, 2, Kind::Signed},
    {"SideEdgeADFFrontPage", 26, 27, 2, 2, Kind::Signed},
    {"LeadingEdgeADFRearPage", 28, 29, 2, 2, Kind::Signed},
    {"SideEdgeADFRearPage", 30, 31, 2, 2, Kind::Signed},
    {"BornMonth", 32, 33, 2, 2, Kind::Unsigned},
    {"BornDay", 34, 35, 2, 2, Kind::Unsigned},
    {"BornYear", 36, 37, 2, 2, Kind::Unsigned},
    {"FirstScanMonth", 38, 39, 2, 2, Kind::Unsigned},
    {"FirstScanDay", 40, 41, 2, 2, Kind::Unsigned},
    {"FirstScanYear", 42, 43, 2, 2, Kind::Unsigned},
    {"VerticalMagnification", 44, 45, 2, 2, Kind::Unsigned},
    {"HorizontalMagnification", 46, 47, 2, 2, Kind::Unsigned},
    {"CCDType", 48, 49, 1, 1, Kind::Unsigned},
    {"ScanSpeed", 49, 50, 1, 1, Kind::Unsigned},
    {"SN", 50, 51, 24, 24, Kind::Text},
    {"PowerSavingTime", 74, 75, 2, 2, Kind::Unsigned},
    {"RollerCount", 77, 78, 4, 4, Kind::Unsigned},
    {"MultifeedCount", 81, 82, 4, 4, Kind::Unsigned},
    {"JamCount", 85, 86, 4, 4, Kind::Unsigned},
    {"IdentifyInfo", 90, 91, 16, 16, Kind::Text},
    {"FormalName", 106, 107, 16, 16, Kind::Text},
    {"byte122", 122, 123, 1, 1, Kind::Unsigned},
    {"PreFeed", 123, 124, 1, 1, Kind::Unsigned},
    {"PreFeedTime", 124, 125, 1, 1, Kind::Unsigned},
    {"FunctionIndex", 125, 126, 1, 1, Kind::Unsigned},
    {"PowerOffTime", 126, 127, 2, 2, Kind::Unsigned},
    {"PowerOnTime", 128, 129, 4, 4, Kind::Unsigned},
    {"ReverseRollerCount", kNone, 133, 0, 4, Kind::Unsigned},
    {"PickupRollerCount", kNone, 137, 0, 4, Kind::Unsigned},
};
// Only the number of rows is checked here. Row() indexes the table by enum value, so the rows must
// also stand in NvmField order; two exchanged rows would still compile and redirect every access
// by field.
static_assert(std::size(kFields) == static_cast<size_t>(NvmField::Count));

// These fields are two bytes wide in both layouts, which GetHost16 and PutHost16 require. TestNVM
// numbers them in this order.
constexpr NvmField kDateFields[] = {NvmField::BornMonth,      NvmField::BornDay,
                                    NvmField::BornYear,       NvmField::FirstScanMonth,
                                    NvmField::FirstScanDay,   NvmField::FirstScanYear};
// The offsets InitializeNVM carries over from the device's current record; a field left out of
// this list is not preserved by it.
constexpr NvmField kEdgeFields[] = {
    NvmField::LeadingEdgeFletbed,     NvmField::SideEdgeFletbed,
    NvmField::LeadingEgdeADFFrontPage, NvmField::SideEdgeADFFrontPage,
    NvmField::LeadingEdgeADFRearPage, NvmField::SideEdgeADFRearPage};

// Tags 1-12: the device's answer length (4 head bytes, then the value).
constexpr uint8_t kTagReadLength[kNvmLastTag + 1] = {0, 20, 20, 10, 8, 8, 6, 6, 5, 5, 8, 8, 8};
// Types 1-6: the length of the value a tag write carries.
constexpr uint8_t kTypeLength[7] = {0, 1, 2, 4, 16, 24, 6};

bool OnlyInLayout2(uint32_t tag) { return tag == 11 || tag == 12; }
bool ReadOnlyTag(uint32_t tag) { return tag == 1 || tag == 2 || tag == 8 || tag == 9; }

// A failed command's code; never success.
StatusCode IoFailure(const IoObject& io) {
  // A command can return false while the last status still reads success. Passing that on would
  // make the caller treat the failed transfer as good, so it becomes QX_UNKNOWN_ERROR.
  const StatusCode status = io.GetLastStatus();
  return status != QX_SUCCESS ? status : QX_UNKNOWN_ERROR;
}

const FieldRow& Row(NvmField field) { return kFields[static_cast<size_t>(field)]; }

// Swaps every number of a record between the device's order and the host's (the same operation
// both ways).
void SwapRecordNumbers(uint8_t* record, uint8_t layout) {
  // Bytes without a row, such as 76 and 89 in layout 1 or 141 to 261 in layout 2, keep their order
  // and still travel with a whole write. Any layout other than 1 is taken as 2 here, so callers
  // check the layout first.
  for (const FieldRow& row : kFields) {
    const uint16_t offset = layout == 1 ? row.offset1 : row.offset2;
    const uint8_t size = layout == 1 ? row.size1 : row.size2;
    // The kNone test must come before any access, since record + 0xFFFF lies far outside the
    // record. One-byte numbers pass through both size tests below unchanged.
    if (offset == kNone || row.kind == Kind::Text) continue;
    if (size == 2) Swap16InPlace(record + offset);
    if (size == 4) Swap32InPlace(record + offset);
  }
}

// The byte order of a tagged value is the tag's: three 16-bit numbers, one 32-bit or one 16-bit.
void SwapTagValue(uint32_t tag, uint8_t* value) {
  // Tags 1, 2, 8 and 9 reach the default: their values are 16 bytes or a single byte and are
  // handed over as they are. The caller guarantees that the value is as long as the tag says,
  // because nothing here checks it.
  switch (tag) {
    case 3:
      for (int i = 0; i < 3; ++i) Swap16InPlace(value + 2 * i);
      break;
    case 4: case 5: case 10: case 11: case 12:
      Swap32InPlace(value);
      break;
    case 6: case 7:
      Swap16InPlace(value);
      break;
    default:
      break;
  }
}

// The place of a field of `size` bytes in a record of `layout`, or null where the layout has no
// such field. Fields the operations below touch exist in both layouts.
template <class Byte>
Byte* FieldAt(Byte* record, NvmField field, uint8_t layout, uint32_t size) {
  const uint32_t offset = NvmFieldOffset(field, layout);
  // The size must match exactly, so a caller with the wrong width gets null instead of a partial
  // field. Size itself shows why: it is one byte in layout 1 and two in layout 2.
  if (offset == kNvmNoField || NvmFieldSize(field, layout) != size) return nullptr;
  if (offset + size > NvmRecordBytes(layout)) return nullptr;
  return record + offset;
}

// Returns 0 when the field is absent or not two bytes wide, which a caller cannot tell from a
// stored 0. The copy goes through memcpy because many fields lie at odd offsets in layout 2.
uint16_t GetHost16(const uint8_t* record, NvmField field, uint8_t layout) {
  uint16_t v = 0;
  if (const uint8_t* at = FieldAt(record, field, layout, 2)) std::memcpy(&v, at, 2);
  return v;
}
void PutHost16(uint8_t* record, NvmField field, uint8_t layout, uint16_t v) {
  if (uint8_t* at = FieldAt(record, field, layout, 2)) std::memcpy(at, &v, 2);
}
// Writes nothing when `count` is not the field's exact size, and gives no sign of it; the bytes
// already in the record then stay.
void PutBytes(uint8_t* record, NvmField field, uint8_t layout, const void* bytes, uint32_t count) {
  if (uint8_t* at = FieldAt(record, field, layout, count)) std::memcpy(at, bytes, count);
}

StatusCode ReadFull(IoObject& io, NVMData* record, uint8_t* version, uint16_t* size) {
  std::memset(record, 0, sizeof *record);
  // The first read fetches just enough to learn the layout and the length: byte 2 is the layout,
  // and the length starts at byte 3. Five bytes cover the two-byte length of layout 2.
  if (!io.ReadData(record->Bytes, kNvmHeadBytes, kDataNvmReadWhole)) return IoFailure(io);
  const uint8_t layout = record->Bytes[2];
  uint32_t length;
  if (layout == 1) {
    length = record->Bytes[3];
  } else if (layout == 2) {
    // The numbers are still in the device's order at this point, so the length is assembled as
    // big-endian: bytes 01 06 give 262.
    length = GetBE16(record->Bytes + 3);
  } else {
    PrintLog(kLog, "FW return unknowed version.");
    return QX_PARAMETER_CHECK_ERROR;
  }
  PrintLog(kLog, "FW NVM version = %d , size = %d", layout, static_cast<int>(length));
  // The length is the device's claim: it must hold the head and fit the layout.
  if (length < kNvmHeadBytes || length > NvmRecordBytes(layout)) {
    PrintLog(kLog, "FW NVM size out of range.");
    return QX_UNKNOWN_ERROR;
  }
  // The second read starts again at byte 0 and overwrites the head. The range check above must
  // precede it, as `length` decides how much is written into the record.
  if (!io.ReadData(record->Bytes, length, kDataNvmReadWhole)) return IoFailure(io);
  // The swap needs the device's layout number, 1 or 2, so Version is changed to 100 or 200 only
  // afterwards. From here on the layout is recovered as Version / 100.
  SwapRecordNumbers(record->Bytes, layout);
  record->Head.Version = static_cast<uint8_t>(layout * 100);
  LogNvmFields(record->Bytes, layout);
  // The outputs are written only after everything has succeeded; on a failure the caller's
  // variables keep their values. Either pointer may be null.
  if (version != nullptr) *version = record->Head.Version;
  if (size != nullptr) *size = static_cast<uint16_t>(length);
  return QX_SUCCESS;
}

}  // namespace

uint32_t NvmRecordBytes(uint8_t layout) {
  return layout == 1 ? kLayout1Bytes : layout == 2 ? kLayout2Bytes : 0;
}

uint32_t NvmFieldOffset(NvmField field, uint8_t layout) {
  // The bound on `field` must be tested before Row() is called, because Row() indexes the table
  // unchecked. NvmField::Count itself is refused as well.
  if (field >= NvmField::Count || NvmRecordBytes(layout) == 0) return kNvmNoField;
  const uint16_t offset = layout == 1 ? Row(field).offset1 : Row(field).offset2;
  return offset == kNone ? kNvmNoField : offset;
}

uint32_t NvmFieldSize(NvmField field, uint8_t layout) {
  if (NvmFieldOffset(field, layout) == kNvmNoField) return 0;
  return layout == 1 ? Row(field).size1 : Row(field).size2;
}

uint32_t NvmTagReadLength(uint32_t tag) {
  return tag >= 1 && tag <= kNvmLastTag ? kTagReadLength[tag] : 0;
}

uint32_t NvmTagValueLength(uint32_t tag) {
  const uint32_t read = NvmTagReadLength(tag);
  // Tag 3, for example, answers 10 bytes and so has a 6-byte value. The test for 0 keeps an
  // unknown tag from wrapping to a huge unsigned length.
  return read != 0 ? read - kTagHeadBytes : 0;
}

uint32_t NvmTypeLength(uint32_t type) { return type >= 1 && type <= 6 ? kTypeLength[type] : 0; }

// The numbers must already be in host order, and the record must hold all bytes of its layout. An
// unknown layout logs nothing.
void LogNvmFields(const uint8_t* record, uint8_t layout) {
  if (NvmRecordBytes(layout) == 0) return;
  for (const FieldRow& row : kFields) {
    const uint16_t offset = layout == 1 ? row.offset1 : row.offset2;
    const uint8_t size = layout == 1 ? row.size1 : row.size2;
    if (offset == kNone) continue;
    const uint8_t* at = record + offset;
    if (row.kind == Kind::Text) {
      // Device texts need not end in a zero.
      const int length = static_cast<int>(strnlen(reinterpret_cast<const char*>(at), size));
      PrintLog(kLog, "NVMData.%s = %.*s", row.name, length, reinterpret_cast<const char*>(at));
      continue;
    }
    int value = 0;
    if (size == 1) {
      value = at[0];
    } else if (size == 2) {
      uint16_t v;
      std::memcpy(&v, at, 2);
      // The cast extends the sign, so an edge offset stored as 0xFFFE is logged as -2 rather than
      // 65534.
      value = row.kind == Kind::Signed ? static_cast<int16_t>(v) : v;
    } else {
      uint32_t v;
      std::memcpy(&v, at, 4);
      value = static_cast<int>(v);
    }
    PrintLog(kLog, "NVMData.%s = %i", row.name, value);
  }
}

StatusCode InternalReadNVMData_Full(IoObject& io, NVMData* record, uint8_t* version,
                                    uint16_t* size) {
  PrintLog(kLog, "=> InternalReadNVMData_Full");
  const StatusCode ret = ReadFull(io, record, version, size);
  PrintLog(kLog, "<= InternalReadNVMData_Full ret=%d", ret);
  return ret;
}

StatusCode InternalReadNVMData_Tag(IoObject& io, uint8_t layout, uint32_t tag, uint8_t* value,
                                   uint16_t* length) {
  PrintLog(kLog, "=> InternalReadNVMData_Tag");
  StatusCode ret = QX_SUCCESS;
  const uint32_t readLength = NvmTagReadLength(tag);
  // Both refusals happen before any command is sent. An unknown tag has length 0, which also
  // protects the subtraction of the head further down.
  if (readLength == 0 || (OnlyInLayout2(tag) && layout != 2)) {
    ret = QX_PARAMETER_CHECK_ERROR;
  } else {
    uint8_t answer[kTagReadMax] = {};
    // The data type code follows from the tag: tag 1 is read with 0x0100 and tag 12 with 0x010B.
    // WriteNVMDataTag forms its code in the same way.
    if (!io.ReadData(answer, readLength, static_cast<DataTypeCode>(0x00FF + tag))) {
      ret = IoFailure(io);
    } else {
      const uint32_t valueLength = readLength - kTagHeadBytes;
      // The caller's buffer is touched only after a successful read and receives the value without
      // its 4 head bytes. It must have room for kNvmTagValueMax bytes, as its size is not passed
      // in.
      std::memcpy(value, answer + kTagHeadBytes, valueLength);
      SwapTagValue(tag, value);
      if (length != nullptr) *length = static_cast<uint16_t>(valueLength);
    }
  }
  PrintLog(kLog, "<= InternalReadNVMData_Tag ret=%d", ret);
  return ret;
}

StatusCode WriteNVMDataInternal(IoObject& io, const uint8_t* record, uint8_t layout,
                                uint16_t qualifier) {
  PrintLog(kLog, "=> WriteNVMDataInternal");
  StatusCode ret = QX_SUCCESS;
  const uint32_t recordBytes = NvmRecordBytes(layout);
  if (recordBytes == 0) {
    ret = QX_PARAMETER_CHECK_ERROR;
  } else {
    uint8_t device[kLayout2Bytes];
    // The swap works on a copy, so the caller's record stays in host order. TestNVM depends on
    // this: it compares `probe` after sending it.
    std::memcpy(device, record, recordBytes);
    SwapRecordNumbers(device, layout);
    // The block's head replaces the record's: bytes 0-1 take the ControlID on the wire, then the
    // layout, the block length and the qualifier; the record's bytes after its head follow.
    uint8_t block[kLayout2WriteBytes] = {};
    uint32_t blockBytes;
    block[2] = layout;
    if (layout == 1) {
      blockBytes = kLayout1WriteBytes;
      block[3] = static_cast<uint8_t>(kLayout1WriteBytes);
      PutBE16(block + 4, qualifier);
      // The record's 4 head bytes are skipped and the other 128 follow the 6-byte block head,
      // filling the 134 bytes. PadScanCount thus moves from offset 4 to 6.
      std::memcpy(block + 6, device + 4, kLayout1Bytes - 4);
    } else {
      blockBytes = kLayout2WriteBytes;
      PutBE16(block + 3, static_cast<uint16_t>(kLayout2WriteBytes));
      PutBE16(block + 5, qualifier);
      // With the wider Size the record's head is 5 bytes and the block's is 7, so 257 bytes follow
      // and 7 + 257 makes 264.
      std::memcpy(block + 7, device + 5, kLayout2Bytes - 5);
    }
    if (!io.SendData(block, blockBytes, kDataNvmWriteWhole)) ret = IoFailure(io);
  }
  PrintLog(kLog, "<= WriteNVMDataInternal ret=%d", ret);
  return ret;
}

StatusCode WriteNVMDataTag(IoObject& io, uint8_t layout, uint32_t tag, uint32_t type,
                           const void* value) {
  if (OnlyInLayout2(tag) && layout != 2) return QX_PARAMETER_CHECK_ERROR;
  const uint32_t typeLength = NvmTypeLength(type);
  if (typeLength == 0) {
    PrintLog(kLog, "Unknow Type.");
    return QX_PARAMETER_CHECK_ERROR;
  }
  if (tag == 0 || tag > kNvmLastTag || ReadOnlyTag(tag)) {
    PrintLog(kLog, "Unknow Tag.");
    return QX_PARAMETER_CHECK_ERROR;
  }
  // The tag decides how the value is converted: a value of another length would be converted
  // past its end or sent half converted.
  if (typeLength != NvmTagValueLength(tag)) {
    PrintLog(kLog, "Type %d does not fit tag %d.", static_cast<int>(type), static_cast<int>(tag));
    return QX_PARAMETER_CHECK_ERROR;
  }
  if (value == nullptr) return QX_PARAMETER_CHECK_ERROR;
  uint8_t block[kTagReadMax] = {};
  block[2] = 1;
  block[3] = static_cast<uint8_t>(typeLength);
  std::memcpy(block + kTagHeadBytes, value, typeLength);
  // The value is swapped inside the block, never in the caller's memory, which is const.
  SwapTagValue(tag, block + kTagHeadBytes);
  if (!io.SendData(block, kTagHeadBytes + typeLength, static_cast<DataTypeCode>(0x00FF + tag))) {
    return IoFailure(io);
  }
  return QX_SUCCESS;
}

bool CheckUserNVMData(const uint8_t* record, uint8_t layout) {
  PrintLog(kLog, "=> CheckUserNVMData");
  bool ok = false;
  const uint32_t version = record[2];
  // The product is computed as an unsigned int, so layout 3 gives 300 and can never equal a
  // one-byte version. Layout 0 with version 0 does pass here and is refused by the next test.
  if (version != layout * 100u) {
    PrintLog(kLog, " Version not match!");
  } else if (version != 100 && version != 200) {
    PrintLog(kLog, "Not support user version = %d", static_cast<int>(version));
  } else {
    LogNvmFields(record, layout);
    ok = true;
  }
  PrintLog(kLog, "<= CheckUserNVMData ret=%d", ok ? 1 : 0);
  return ok;
}

// Reads the record, writes it with marked dates, reads it again to compare, then writes the
// original back. If the first read fails nothing has been written, so the early return needs no
// restore.
StatusCode TestNVM(IoObject& io) {
  NVMData original;
  uint8_t version = 0;
  StatusCode ret = InternalReadNVMData_Full(io, &original, &version, nullptr);
  if (ret != QX_SUCCESS) return ret;
  const uint8_t layout = static_cast<uint8_t>(version / 100);

  NVMData probe = original;
  uint16_t mark = 1;
  // BornMonth gets 1, BornDay 2 and so on up to FirstScanYear with 6. As the values all differ,
  // two exchanged fields show up as well as a lost write.
  for (NvmField field : kDateFields) PutHost16(probe.Bytes, field, layout, mark++);
  ret = WriteNVMDataInternal(io, probe.Bytes, layout, kNvmWriteQualifier);
  if (ret == QX_SUCCESS) {
    NVMData back;
    uint8_t backVersion = 0;
    ret = InternalReadNVMData_Full(io, &back, &backVersion, nullptr);
    if (ret == QX_SUCCESS) {
      const uint8_t backLayout = static_cast<uint8_t>(backVersion / 100);
      for (NvmField field : kDateFields) {
        // A changed layout counts as a mismatch by itself; the test comes first so that the second
        // record is not read with the wrong offsets.
        if (backLayout != layout ||
            GetHost16(back.Bytes, field, layout) != GetHost16(probe.Bytes, field, layout)) {
          ret = QX_UNKNOWN_ERROR;
        }
      }
      if (ret != QX_SUCCESS) PrintLog(kLog, " NVM test: dates read back differ.");
    }
  }

  // The record goes back whatever the test found; a device left with the test's dates must not
  // pass for a good test or a mere mismatch.
  const StatusCode restore = WriteNVMDataInternal(io, original.Bytes, layout, kNvmWriteQualifier);
  if (restore != QX_SUCCESS) {
    PrintLog(kLog, " NVM test: restoring the record failed, ret=%d", restore);
    // A failed restore replaces success or QX_UNKNOWN_ERROR, but any other code from the test's
    // own write or read is kept as the first failure.
    if (ret == QX_SUCCESS || ret == QX_UNKNOWN_ERROR) ret = restore;
  }
  return ret;
}

StatusCode InitializeNVM(IoObject& io, uint8_t layout, bool powerOffTimer,
                         const NVMInitInfo& info) {
  if (NvmRecordBytes(layout) == 0) {
    PrintLog(kLog, "Not support NVM layout = %d", layout);
    return QX_PARAMETER_CHECK_ERROR;
  }
  NVMData current;
  uint8_t currentVersion = 0;
  // The current record is needed for its edge offsets, so a failed read ends the operation before
  // anything is written and the device keeps its record.
  const StatusCode ret = InternalReadNVMData_Full(io, &current, &currentVersion, nullptr);
  if (ret != QX_SUCCESS) return ret;
  const uint8_t currentLayout = static_cast<uint8_t>(currentVersion / 100);

  NVMData fresh;
  std::memset(&fresh, 0, sizeof fresh);
  // The record names its layout, so the block carries the layout number the device keeps.
  fresh.Head.Version = static_cast<uint8_t>(layout * 100);
  for (NvmField field : kEdgeFields) {
    // Each record is addressed with its own layout, as the two may differ: going from layout 1 to
    // 2, LeadingEdgeFletbed is read at offset 20 and written at 21. Negative offsets survive
    // because the 16 bits are copied unchanged.
    PutHost16(fresh.Bytes, field, layout, GetHost16(current.Bytes, field, currentLayout));
  }
  const SystemTime today = LocalTime();
  PutHost16(fresh.Bytes, NvmField::BornMonth, layout, today.month);
  PutHost16(fresh.Bytes, NvmField::BornDay, layout, today.day);
  PutHost16(fresh.Bytes, NvmField::BornYear, layout, today.year);
  // PutBytes stores the serial only if info.SN is exactly the field's 24 bytes; with another array
  // size the field would silently stay zero.
  PutBytes(fresh.Bytes, NvmField::SN, layout, info.SN, sizeof info.SN);
  PutBytes(fresh.Bytes, NvmField::CCDType, layout, &info.CCDType, 1);
  PutBytes(fresh.Bytes, NvmField::FunctionIndex, layout, &info.FunctionIndex, 1);
  PutHost16(fresh.Bytes, NvmField::PowerSavingTime, layout, 15);
  PutHost16(fresh.Bytes, NvmField::PowerOffTime, layout, powerOffTimer ? 240 : 0);
  return WriteNVMDataInternal(io, fresh.Bytes, layout, kNvmWriteQualifier);
}

StatusCode PullNvmData(IoObject& io, CScanner& scanner) {
  // Success is also returned when nothing was read, so a caller cannot conclude from it that the
  // scanner object holds a record.
  if (!scanner.Inquiry().Bit(kInqFlags89, kNvmWholeRead)) return QX_SUCCESS;
  NVMData record;
  uint8_t version = 0;
  uint16_t size = 0;
  const StatusCode ret = InternalReadNVMData_Full(io, &record, &version, &size);
  if (ret != QX_SUCCESS) return ret;
  // A successful read has layout 1 or 2, which the scanner object takes.
  scanner.SetNvmData(record.Bytes, version, size);
  return QX_SUCCESS;
}

}  // namespace qx
