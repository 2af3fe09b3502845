// The non-volatile record over a scripted device: both layouts converted field by field and
// written back byte for byte, hostile heads, tagged values, the user-record check, the write and
// read-back test and the fresh record.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <algorithm>
#include <functional>
#include <type_traits>

#include "ScriptedIo.h"
#include "device/Nvm.h"
#include "platform/Clock.h"
#include "support/LogCapture.h"

using namespace qx;
using namespace qxtest;

namespace {

// Checks the NVM functions against a scripted device that keeps its record in one of two layouts.
// MakeRecord builds one record in host order and in the device's byte order; the tests script
// answers from the device form and compare results with either form. A whole read takes two
// commands, a five-byte head and then as many bytes as the head names, so ExpectWholeRead queues
// two answers. The tag tests read and write single values in the same manner. The byte tables
// below spell this ControlID out as 0x12, 0x34 and must change with it.
constexpr uint16_t kId = 0x1234;

// Every number of a layout, from the public header; the conversion under test must agree with it.
template <class L, class F>
void ForEachNumber(F&& f) {
// Hands f the offset and width of one field. sizeof does not evaluate its operand, so the null
// pointer is not dereferenced.
#define QX_NUMBER(name) f(offsetof(L, name), sizeof(static_cast<L*>(nullptr)->name));
  QX_NUMBER(CtrlID) QX_NUMBER(Size) QX_NUMBER(PadScanCount) QX_NUMBER(ADFSingleModeScanCount)
  QX_NUMBER(ADFDuplexModeScanCount) QX_NUMBER(FlatbedScanCount) QX_NUMBER(LeadingEdgeFletbed)
  QX_NUMBER(SideEdgeFletbed) QX_NUMBER(LeadingEgdeADFFrontPage) QX_NUMBER(SideEdgeADFFrontPage)
  QX_NUMBER(LeadingEdgeADFRearPage) QX_NUMBER(SideEdgeADFRearPage) QX_NUMBER(BornMonth)
  QX_NUMBER(BornDay) QX_NUMBER(BornYear) QX_NUMBER(FirstScanMonth) QX_NUMBER(FirstScanDay)
  QX_NUMBER(FirstScanYear) QX_NUMBER(VerticalMagnification) QX_NUMBER(HorizontalMagnification)
  QX_NUMBER(PowerSavingTime) QX_NUMBER(RollerCount) QX_NUMBER(MultifeedCount) QX_NUMBER(JamCount)
  QX_NUMBER(PowerOffTime) QX_NUMBER(PowerOnTime)
#undef QX_NUMBER
  if constexpr (std::is_same_v<L, NVMDataLayout2>) {
    // Fields visited for layout 2 alone, whose record is 262 bytes long against 132 for layout 1.
    f(offsetof(L, ReverseRollerCount), 4);
    f(offsetof(L, PickupRollerCount), 4);
  }
}

// A record of `layout` as the driver should see it (host order) and as the device sends it.
struct RecordPair {
  uint8_t layout;
  // Bytes the device sends, which may be fewer than the layout's full size.
  uint32_t length;
  NVMData host;
  Bytes device;
};

// Builds the host form first and derives the device form from it by reversing each number. A
// length of 0 means the full layout; a smaller one gives a shortened record. For layout 1 the
// length must fit in one byte, because that is the width of its Size field.
RecordPair MakeRecord(uint8_t layout, uint32_t length = 0) {
  RecordPair r{};
  r.layout = layout;
  const uint32_t full = layout == 1 ? sizeof(NVMDataLayout1) : sizeof(NVMDataLayout2);
  r.length = length != 0 ? length : full;
  for (uint32_t i = 0; i < full; ++i) r.host.Bytes[i] = static_cast<uint8_t>(i * 7 + 3);
  r.host.Head.CtrlID = kId;
  // The driver sees 100 or 200 here, while the device sends 1 or 2 in the same byte; byte 2 of the
  // device form is set to that further down.
  r.host.Head.Version = static_cast<uint8_t>(layout * 100);
  if (layout == 1) {
    r.host.Layout1.Size = static_cast<uint8_t>(r.length);
  } else {
    r.host.Layout2.Size = static_cast<uint16_t>(r.length);
  }
  // Copied after the head fields are set, so that they are reversed along with the other numbers.
  r.device.assign(r.host.Bytes, r.host.Bytes + full);
  auto reverse = [&](size_t offset, size_t size) {
    // Swaps the outer bytes inwards. A one-byte number, such as Size in layout 1, has nothing to
    // swap and stays as it is.
    for (size_t i = 0; i < size / 2; ++i) std::swap(r.device[offset + i], r.device[offset + size - 1 - i]);
  };
  if (layout == 1) {
    ForEachNumber<NVMDataLayout1>(reverse);
  } else {
    ForEachNumber<NVMDataLayout2>(reverse);
  }
  r.device[2] = layout;
  r.device.resize(r.length);
  // The device's record past its length reads as zeros.
  std::memset(r.host.Bytes + r.length, 0, sizeof r.host - r.length);
  return r;
}

void ExpectWholeRead(ScriptedIo& io, const Bytes& device) {
  io.Expect(Data(device));  // the head: the first five bytes
  io.Expect(Data(device));
}

// Builds the 12-byte block expected for a data command: opcode, ControlID in bytes 1-2, code in
// bytes 3-4 and length in bytes 7-10, high byte first.
Bytes Cdb(uint8_t opcode, uint16_t code, uint32_t length) {
  Bytes b(12, 0);
  b[0] = opcode;
  PutBE16(&b[1], kId);
  PutBE16(&b[3], code);
  PutBE32(&b[7], length);
  return b;
}

TEST(NvmWholeRead, EveryFieldOfBothLayoutsInHostOrder) {
  for (uint8_t layout : {1, 2}) {
    SCOPED_TRACE(static_cast<int>(layout));
    const RecordPair r = MakeRecord(layout);
    ScriptedIo io(kId);
    ExpectWholeRead(io, r.device);
    NVMData got;
    uint8_t version = 0;
    uint16_t size = 0;
    ASSERT_EQ(InternalReadNVMData_Full(io, &got, &version, &size), QX_SUCCESS);
    EXPECT_EQ(version, layout * 100);
    EXPECT_EQ(size, r.length);
    // Compares the whole of NVMData, not just the record. got starts uninitialised, so the read
    // must also have zeroed the bytes after the record.
    EXPECT_EQ(0, std::memcmp(got.Bytes, r.host.Bytes, sizeof got));
    ASSERT_EQ(io.log.size(), 2u);
    // Both commands use code 0x0069; they differ in length alone, 5 for the head and then the size
    // found in it.
    EXPECT_EQ(io.log[0].Cdb(), Cdb(0xA8, 0x0069, 5));
    EXPECT_EQ(io.log[1].Cdb(), Cdb(0xA8, 0x0069, r.length));
  }
}

TEST(NvmWholeRead, NamedValuesAndSignedEdges) {
  RecordPair r = MakeRecord(2);
  PutBE32(&r.device[5], 300);          // PadScanCount
  // 0xFED4 is 65236, and 65236 - 65536 is -300, so reading the field as unsigned would fail.
  PutBE16(&r.device[21], 0xFED4);      // LeadingEdgeFletbed = -300
  PutBE32(&r.device[137], 0x0A0B0C0D); // PickupRollerCount
  ScriptedIo io(kId);
  ExpectWholeRead(io, r.device);
  NVMData got;
  uint8_t version = 0;
  uint16_t size = 0;
  ASSERT_EQ(InternalReadNVMData_Full(io, &got, &version, &size), QX_SUCCESS);
  // The unary plus makes a temporary. The numbers sit at unaligned offsets, here 5, and EXPECT_EQ
  // takes its arguments by reference, which cannot bind to a packed field.
  EXPECT_EQ(+got.Layout2.PadScanCount, 300u);
  EXPECT_EQ(+got.Layout2.LeadingEdgeFletbed, -300);
  EXPECT_EQ(+got.Layout2.PickupRollerCount, 0x0A0B0C0Du);
}

TEST(NvmWholeRead, ShorterRecordLeavesTheRestZero) {
  const RecordPair r = MakeRecord(1, 100);
  ScriptedIo io(kId);
  ExpectWholeRead(io, r.device);
  NVMData got;
  // Makes the tail non-zero beforehand, so bytes 100 onwards come out as 0 only if the read clears
  // them.
  std::memset(&got, 0xEE, sizeof got);
  uint8_t version = 0;
  uint16_t size = 0;
  ASSERT_EQ(InternalReadNVMData_Full(io, &got, &version, &size), QX_SUCCESS);
  EXPECT_EQ(size, 100u);
  EXPECT_EQ(0, std::memcmp(got.Bytes, r.host.Bytes, sizeof got));
}

TEST(NvmWholeRead, HostileHeadsAreRefusedBeforeTheSecondRead) {
  struct Case {
    const char* what;
    // ControlID, layout, then the size: one byte for layout 1, two bytes high byte first for
    // layout 2. 133 is one more than the 132 bytes of layout 1, 01 07 is 263 against the 262 of
    // layout 2, and 4 is less than the five-byte head itself.
    Bytes head;
    StatusCode code;
    const char* line;
  } const cases[] = {
      {"unknown layout", {0x12, 0x34, 3, 132, 0}, QX_PARAMETER_CHECK_ERROR,
       "FW return unknowed version."},
      {"layout 0", {0x12, 0x34, 0, 132, 0}, QX_PARAMETER_CHECK_ERROR,
       "FW return unknowed version."},
      {"layout 1 longer than its record", {0x12, 0x34, 1, 133, 0}, QX_UNKNOWN_ERROR,
       "FW NVM size out of range."},
      {"layout 2 longer than its record", {0x12, 0x34, 2, 0x01, 0x07}, QX_UNKNOWN_ERROR,
       "FW NVM size out of range."},
      {"layout 2 network-sized", {0x12, 0x34, 2, 0xFF, 0xFF}, QX_UNKNOWN_ERROR,
       "FW NVM size out of range."},
      {"shorter than its head", {0x12, 0x34, 1, 4, 0}, QX_UNKNOWN_ERROR,
       "FW NVM size out of range."},
      {"empty", {0x12, 0x34, 2, 0, 0}, QX_UNKNOWN_ERROR, "FW NVM size out of range."},
  };
  LogCapture log;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Without this a line logged by an earlier row could satisfy the check of this one.
    log.Clear();
    ScriptedIo io(kId);
    io.Expect(Data(c.head));
    NVMData got;
    // Values the read would not produce, so the checks below show that a refused head leaves both
    // outputs untouched.
    uint8_t version = 0xEE;
    uint16_t size = 0xEEEE;
    EXPECT_EQ(InternalReadNVMData_Full(io, &got, &version, &size), c.code);
    EXPECT_EQ(io.log.size(), 1u);
    EXPECT_EQ(version, 0xEE);
    EXPECT_EQ(size, 0xEEEE);
    EXPECT_TRUE(log.HasLine(c.line)) << log.Text();
  }
}

TEST(NvmWholeRead, FailedReadsGiveTheDeviceStatus) {
  const RecordPair r = MakeRecord(1);
  for (int failing : {0, 1}) {
    SCOPED_TRACE(failing);
    ScriptedIo io(kId);
    // With failing equal to 1 the head is answered properly and the check condition meets the
    // second read; with 0 it meets the head itself.
    if (failing == 1) io.Expect(Data(r.device));
    io.ExpectCheck(Sense(3, 0));  // hardware error: -2003
    NVMData got;
    uint8_t version = 0;
    uint16_t size = 0;
    EXPECT_EQ(InternalReadNVMData_Full(io, &got, &version, &size), QX_HANDSHAKE_TIME_OUT);
  }
}

TEST(NvmWholeRead, LogsEveryFieldInOrder) {
  LogCapture log;
  RecordPair r = MakeRecord(2);
  // Fills the 24 bytes of the serial number completely, so the log code must stop at the end of
  // the field and not look for a terminator.
  std::memcpy(&r.device[51], "SERIAL-0123456789ABCDEFG", 24);  // no terminator
  ScriptedIo io(kId);
  ExpectWholeRead(io, r.device);
  NVMData got;
  uint8_t version = 0;
  uint16_t size = 0;
  ASSERT_EQ(InternalReadNVMData_Full(io, &got, &version, &size), QX_SUCCESS);
  const std::string text = log.Text();
  EXPECT_TRUE(log.HasLine("FW NVM version = 2 , size = 262"));
  // 4660 is 0x1234 in decimal, so the log shows the converted value.
  EXPECT_TRUE(log.HasLine("NVMData.CtrlID = 4660"));
  EXPECT_TRUE(log.HasLine("NVMData.Version = 200"));
  EXPECT_TRUE(log.HasLine("NVMData.SN = SERIAL-0123456789ABCDEFG"));
  EXPECT_TRUE(log.HasLine("<= InternalReadNVMData_Full ret=0"));
  size_t at = 0;
  for (const char* name : {"CtrlID", "Version", "Size", "PadScanCount", "LeadingEgdeADFFrontPage",
                           "BornMonth", "FirstScanYear", "CCDType", "SN", "PowerSavingTime",
                           "JamCount", "IdentifyInfo", "FormalName", "byte122", "FunctionIndex",
                           "PowerOffTime", "PowerOnTime", "ReverseRollerCount",
                           "PickupRollerCount"}) {
    // Each search starts at the previous match, so a name logged too early is not found. at stays
    // where it was when a name is missing, so one missing name does not fail the names after it.
    const size_t next = text.find(std::string("NVMData.") + name + " = ", at);
    EXPECT_NE(next, std::string::npos) << name;
    if (next != std::string::npos) at = next;
  }
}

TEST(NvmWholeWrite, RoundTripIsByteExactInBothLayouts) {
  struct Case {
    uint8_t layout;
    // The record's own head is replaced by a block head two bytes longer: 132 - 4 + 6 = 134 for
    // layout 1 and 262 - 5 + 7 = 264 for layout 2.
    uint32_t blockBytes;
    uint32_t headBytes;  // block head before the record's bytes
    uint32_t recordHead; // record bytes the block head replaces
  } const cases[] = {{1, 134, 6, 4}, {2, 264, 7, 5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.layout));
    const RecordPair r = MakeRecord(c.layout);
    ScriptedIo io(kId);
    ExpectWholeRead(io, r.device);
    NVMData got;
    uint8_t version = 0;
    uint16_t size = 0;
    ASSERT_EQ(InternalReadNVMData_Full(io, &got, &version, &size), QX_SUCCESS);
    ASSERT_EQ(WriteNVMDataInternal(io, got.Bytes, c.layout, kNvmWriteQualifier), QX_SUCCESS);
    ASSERT_EQ(io.log.size(), 3u);
    // The third command, after the two reads. Its length counts the block head as well as the
    // record bytes.
    EXPECT_EQ(io.log[2].Cdb(), Cdb(0xAA, 0x0085, c.blockBytes));
    const Bytes& block = io.log[2].out;
    ASSERT_EQ(block.size(), c.blockBytes);
    EXPECT_EQ(GetBE16(&block[0]), kId);
    EXPECT_EQ(block[2], c.layout);
    // The block's size field is one byte in layout 1 and two in layout 2, which moves the
    // qualifier from byte 4 to byte 5.
    if (c.layout == 1) {
      EXPECT_EQ(block[3], 134);
      EXPECT_EQ(GetBE16(&block[4]), 20);
    } else {
      EXPECT_EQ(GetBE16(&block[3]), 264);
      EXPECT_EQ(GetBE16(&block[5]), 20);
    }
    // Past the heads, the bytes sent must equal those first read, so converting to host order and
    // back changed nothing.
    EXPECT_EQ(Bytes(block.begin() + c.headBytes, block.end()),
              Bytes(r.device.begin() + c.recordHead, r.device.end()));
  }
}

TEST(NvmWholeWrite, BlockNamesTheLayoutGivenNotTheRecordVersion) {
  NVMData record{};
  // Version 0 belongs to neither layout, so the 2 expected in the block can have come only from
  // the argument.
  record.Head.Version = 0;
  ScriptedIo io(kId);
  ASSERT_EQ(WriteNVMDataInternal(io, record.Bytes, 2, kNvmWriteQualifier), QX_SUCCESS);
  EXPECT_EQ(io.log.at(0).out.at(2), 2);
  EXPECT_EQ(WriteNVMDataInternal(io, record.Bytes, 0, kNvmWriteQualifier),
            QX_PARAMETER_CHECK_ERROR);
  EXPECT_EQ(WriteNVMDataInternal(io, record.Bytes, 3, kNvmWriteQualifier),
            QX_PARAMETER_CHECK_ERROR);
  // Still the one write from above: layouts 0 and 3 were refused before anything was sent.
  EXPECT_EQ(io.log.size(), 1u);
}

TEST(NvmWholeWrite, LayoutOneReadsOnlyItsOwnBytes) {
  // A record of exactly 132 bytes: ASan catches a read past it.
  auto* record = new NVMDataLayout1{};
  // CheckUserNVMData accepts a layout 1 record only with version 100.
  record->Version = 100;
  ScriptedIo io(kId);
  EXPECT_TRUE(CheckUserNVMData(reinterpret_cast<const uint8_t*>(record), 1));
  EXPECT_EQ(WriteNVMDataInternal(io, reinterpret_cast<const uint8_t*>(record), 1, 20), QX_SUCCESS);
  delete record;
}

TEST(NvmTag, ReadsConvertByTag) {
  struct Case {
    uint32_t tag;
    Bytes value;     // as the device sends it, after the 4-byte head
    Bytes expected;  // in host order
  } const cases[] = {
      {1, Bytes(16, 'a'), Bytes(16, 'a')},
      {3, {0x00, 0x0C, 0x00, 0x1F, 0x07, 0xEA}, {0x0C, 0x00, 0x1F, 0x00, 0xEA, 0x07}},
      {4, {0x00, 0x00, 0x01, 0x2C}, {0x2C, 0x01, 0x00, 0x00}},
      {6, {0x00, 0xF0}, {0xF0, 0x00}},
      {8, {0x05}, {0x05}},
      {10, {0x01, 0x02, 0x03, 0x04}, {0x04, 0x03, 0x02, 0x01}},
      {12, {0x01, 0x02, 0x03, 0x04}, {0x04, 0x03, 0x02, 0x01}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tag);
    ScriptedIo io(kId);
    // The value starts at byte 4. AB CD in bytes 2-3 is filler that the read must pass over
    // without using it.
    Bytes answer{0x12, 0x34, 0xAB, 0xCD};
    answer.insert(answer.end(), c.value.begin(), c.value.end());
    io.Expect(Data(answer));
    uint8_t value[kNvmTagValueMax];
    std::memset(value, 0xEE, sizeof value);
    uint16_t length = 0;
    // Layout 2 is used because the table includes tag 12, which layout 1 does not have.
    ASSERT_EQ(InternalReadNVMData_Tag(io, 2, c.tag, value, &length), QX_SUCCESS);
    EXPECT_EQ(length, c.expected.size());
    EXPECT_EQ(Bytes(value, value + length), c.expected);
    // The code sent is 0xFF plus the tag, so tag 1 asks for 0x0100 and tag 12 for 0x010B. The
    // length covers the 4-byte head too: 10 for the six bytes of tag 3.
    EXPECT_EQ(io.log.at(0).Cdb(), Cdb(0xA8, static_cast<uint16_t>(0xFF + c.tag),
                                      static_cast<uint32_t>(4 + c.value.size())));
  }
  // The 300 of a tag-4 answer 00 00 01 2C.
  ScriptedIo io(kId);
  io.Expect(Data({0x12, 0x34, 0, 0, 0x00, 0x00, 0x01, 0x2C}));
  uint32_t count = 0;
  uint16_t length = 0;
  uint8_t value[kNvmTagValueMax];
  ASSERT_EQ(InternalReadNVMData_Tag(io, 1, 4, value, &length), QX_SUCCESS);
  // Copied with memcpy because a byte array need not be aligned for a 32-bit number.
  std::memcpy(&count, value, 4);
  EXPECT_EQ(count, 300u);
}

TEST(NvmTag, RefusedReadsSendNothing) {
  struct Case {
    uint8_t layout;
    // Tags 0 and 13 lie just outside the valid range 1 to 12, and tags 11 and 12 need layout 2.
    // 0xFF + 0xFFFFFFFF wraps to 0xFE, which looks like an ordinary code, so the tag has to be
    // checked before it is added.
    uint32_t tag;
  } const cases[] = {{1, 11}, {1, 12}, {0, 11}, {2, 0}, {2, 13}, {2, 0xFFFFFFFF}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tag);
    ScriptedIo io(kId);
    uint8_t value[kNvmTagValueMax];
    uint16_t length = 0;
    EXPECT_EQ(InternalReadNVMData_Tag(io, c.layout, c.tag, value, &length),
              QX_PARAMETER_CHECK_ERROR);
    EXPECT_TRUE(io.log.empty());
  }
}

TEST(NvmTag, WritesCarryTheTypesLengthConvertedByTag) {
  struct Case {
    uint32_t tag;
    uint32_t type;
    Bytes value;  // host order
    // A 1, the value's length in bytes, then the value high byte first. The second byte is the
    // length and not the type: type 3 sends 4, while types 2 and 6 send 2 and 6.
    Bytes sent;   // after the ControlID
  } const cases[] = {
      {3, 6, {0x0C, 0x00, 0x1F, 0x00, 0xEA, 0x07}, {1, 6, 0x00, 0x0C, 0x00, 0x1F, 0x07, 0xEA}},
      {4, 3, {0x2C, 0x01, 0x00, 0x00}, {1, 4, 0x00, 0x00, 0x01, 0x2C}},
      {7, 2, {0xF0, 0x00}, {1, 2, 0x00, 0xF0}},
      {11, 3, {1, 2, 3, 4}, {1, 4, 4, 3, 2, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tag);
    ScriptedIo io(kId);
    ASSERT_EQ(WriteNVMDataTag(io, 2, c.tag, c.type, c.value.data()), QX_SUCCESS);
    ASSERT_EQ(io.log.size(), 1u);
    EXPECT_EQ(io.log[0].Cdb(), Cdb(0xAA, static_cast<uint16_t>(0xFF + c.tag),
                                   static_cast<uint32_t>(4 + c.value.size())));
    Bytes expected{0x12, 0x34};
    expected.insert(expected.end(), c.sent.begin(), c.sent.end());
    EXPECT_EQ(io.log[0].out, expected);
  }
}

TEST(NvmTag, RefusedWritesSendNothing) {
  struct Case {
    const char* what;
    uint8_t layout;
    uint32_t tag;
    uint32_t type;
    // The tag and type range errors each log a line. The rows with null check the status alone: a
    // type whose length differs from the tag's, or a tag that layout 1 lacks.
    const char* line;  // or null
  } const cases[] = {
      {"read-only tag 8", 2, 8, 1, "Unknow Tag."},
      {"read-only tag 1", 2, 1, 4, "Unknow Tag."},
      {"tag 0", 2, 0, 3, "Unknow Tag."},
      {"tag 13", 2, 13, 3, "Unknow Tag."},
      {"type 0", 2, 4, 0, "Unknow Type."},
      {"type 7", 2, 4, 7, "Unknow Type."},
      {"1-byte type for a 32-bit tag", 2, 4, 1, nullptr},
      {"24-byte type for a 32-bit tag", 2, 10, 5, nullptr},
      {"2-byte type for the date tag", 2, 3, 2, nullptr},
      {"32-bit type for a 16-bit tag", 2, 6, 3, nullptr},
      {"tag 11 on layout 1", 1, 11, 3, nullptr},
      {"tag 12 on layout 1", 1, 12, 3, nullptr},
  };
  LogCapture log;
  // 24 bytes, enough for the longest type in the table.
  const uint8_t value[24] = {};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    log.Clear();
    ScriptedIo io(kId);
    EXPECT_EQ(WriteNVMDataTag(io, c.layout, c.tag, c.type, value), QX_PARAMETER_CHECK_ERROR);
    EXPECT_TRUE(io.log.empty());
    if (c.line != nullptr) {
      EXPECT_TRUE(log.HasLine(c.line)) << log.Text();
    }
  }
}

TEST(NvmTag, ValueIsReadForExactlyItsLength) {
  // A 2-byte value on the heap: ASan catches a read past it.
  auto* value = new uint16_t(0x00F0);
  ScriptedIo io(kId);
  EXPECT_EQ(WriteNVMDataTag(io, 2, 6, 2, value), QX_SUCCESS);
  EXPECT_EQ(io.log.at(0).out, (Bytes{0x12, 0x34, 1, 2, 0x00, 0xF0}));
  delete value;
}

TEST(NvmUserRecord, VersionMustMatchTheKeptLayout) {
  // A record passes when its version is the kept layout times 100. Version 0 would satisfy that
  // for layout 0, since 0 * 100 is 0, but it is refused with a message of its own.
  struct Case {
    uint8_t version;
    uint8_t layout;
    bool ok;
    const char* line;
  } const cases[] = {
      {100, 1, true, nullptr},
      {200, 2, true, nullptr},
      {200, 1, false, " Version not match!"},
      {100, 2, false, " Version not match!"},
      {0, 0, false, "Not support user version = 0"},
      {44, 0, false, " Version not match!"},
  };
  LogCapture log;
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.version));
    log.Clear();
    NVMData record{};
    record.Head.Version = c.version;
    EXPECT_EQ(CheckUserNVMData(record.Bytes, c.layout), c.ok);
    if (c.line != nullptr) {
      EXPECT_TRUE(log.HasLine(c.line)) << log.Text();
    }
    // The version line must appear for accepted records and be absent for refused ones, so a
    // refused record is not dumped to the log.
    EXPECT_EQ(log.HasLine("NVMData.Version = " + std::to_string(c.version)), c.ok);
  }
}

// The date words of a device record of `layout`, big-endian at the layout's offsets.
uint16_t DeviceDate(const Bytes& device, uint8_t layout, int index) {
  // Index 0 to 5 covers the month, day and year of BornMonth to BornYear and then of
  // FirstScanMonth to FirstScanYear, six 16-bit numbers in a row.
  const size_t born = layout == 1 ? offsetof(NVMDataLayout1, BornMonth)
                                  : offsetof(NVMDataLayout2, BornMonth);
  return GetBE16(&device[born + 2 * index]);
}

// Rebuilds a device record from a logged write so that it can be compared with the record read.
// The first 4 or 5 bytes are copied from head, because the block has its own head instead; a
// comparison therefore tests only the bytes after them.
Bytes SentRecord(const Exchange& write, uint8_t layout, const Bytes& head) {
  Bytes device = head;
  const size_t blockHead = layout == 1 ? 6 : 7;
  const size_t recordHead = layout == 1 ? 4 : 5;
  device.resize(recordHead);
  device.insert(device.end(), write.out.begin() + blockHead, write.out.end());
  return device;
}

TEST(NvmTest, WritesDatesReadsThemBackAndRestores) {
  for (uint8_t layout : {1, 2}) {
    SCOPED_TRACE(static_cast<int>(layout));
    const RecordPair r = MakeRecord(layout);
    ScriptedIo io(kId);
    ExpectWholeRead(io, r.device);
    // Answers the test write, which comes between the two whole reads.
    io.Expect(Good());
    // The read-back answers what was written.
    Bytes written = r.device;
    for (int i = 0; i < 6; ++i) {
      // Offset of BornMonth in each layout; layout 2 is one byte further on because its Size field
      // is a byte wider.
      const size_t born = layout == 1 ? 32 : 33;
      PutBE16(&written[born + 2 * i], static_cast<uint16_t>(i + 1));
    }
    ExpectWholeRead(io, written);
    io.Expect(Good());
    EXPECT_EQ(TestNVM(io), QX_SUCCESS);
    // Two reads, the test write, two reads to check it, and the restoring write: log[2] is the
    // test write and log[5] the restore.
    ASSERT_EQ(io.log.size(), 6u);
    const Bytes probe = SentRecord(io.log[2], layout, r.device);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(DeviceDate(probe, layout, i), i + 1);
    // The restore sends the record as it was read.
    EXPECT_EQ(SentRecord(io.log[5], layout, r.device), r.device);
  }
}

TEST(NvmTest, MismatchFailedStepsAndFailedRestore) {
  const RecordPair r = MakeRecord(1);
  struct Case {
    const char* what;
    std::function<void(ScriptedIo&)> script;
    StatusCode code;
    // Counts the sense request after each check condition as a command too.
    size_t commands;
  } const cases[] = {
      {"dates not kept",
       [&](ScriptedIo& io) {
         ExpectWholeRead(io, r.device);
         io.Expect(Good());
         // Reads back the record as it was before the test write, so the dates 1 to 6 are missing
         // and the test must fail. The restore still follows.
         ExpectWholeRead(io, r.device);
         io.Expect(Good());
       },
       QX_UNKNOWN_ERROR, 6},
      {"test write refused",
       [&](ScriptedIo& io) {
         ExpectWholeRead(io, r.device);
         // A refused test write skips the read-back and goes straight to the restore: two reads,
         // the write, its sense request and the restore make 5.
         io.ExpectCheck(Sense(5, 0x2600));
         io.Expect(Good());
       },
       QX_PARAMETER_CHECK_ERROR, 5},
      {"read-back fails",
       [&](ScriptedIo& io) {
         ExpectWholeRead(io, r.device);
         io.Expect(Good());
         io.ExpectCheck(Sense(3, 0));
         io.Expect(Good());
       },
       QX_HANDSHAKE_TIME_OUT, 6},
      {"restore fails after a good test",
       [&](ScriptedIo& io) {
         ExpectWholeRead(io, r.device);
         io.Expect(Good());
         Bytes written = r.device;
         for (int i = 0; i < 6; ++i) PutBE16(&written[32 + 2 * i], static_cast<uint16_t>(i + 1));
         ExpectWholeRead(io, written);
         // The test itself passed, but the record could not be put back, so the result must be the
         // status of the restore.
         io.ExpectCheck(Sense(4, 0x4403));
       },
       -2024, 7},
      {"restore fails after a mismatch",
       [&](ScriptedIo& io) {
         ExpectWholeRead(io, r.device);
         io.Expect(Good());
         ExpectWholeRead(io, r.device);
         // Two failures at once: the status of the restore takes the place of the mismatch, which
         // alone would give QX_UNKNOWN_ERROR.
         io.ExpectCheck(Sense(4, 0x4403));
       },
       -2024, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedIo io(kId);
    c.script(io);
    EXPECT_EQ(TestNVM(io), c.code);
    EXPECT_EQ(io.log.size(), c.commands);
    // Whatever happened, the last write sends the record as it was.
    const Exchange* last = nullptr;
    for (const Exchange& e : io.log) {
      // Looks for the last send command, opcode 0xAA, because a failed restore is followed in the
      // log by its sense request.
      if (e.cdb.bytes[0] == 0xAA) last = &e;
    }
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(SentRecord(*last, 1, r.device), r.device);
  }
}

TEST(NvmTest, FailedFirstReadWritesNothing) {
  ScriptedIo io(kId);
  io.ExpectCheck(Sense(3, 0));
  EXPECT_EQ(TestNVM(io), QX_HANDSHAKE_TIME_OUT);
  EXPECT_EQ(io.log.size(), 2u);  // the read and its sense
}

// The host record a whole-write block of layout L carries (its head bytes left 0).
template <class L>
L SentHostRecord(const Bytes& block) {
  constexpr size_t recordHead = std::is_same_v<L, NVMDataLayout1> ? 4 : 5;
  L record{};
  auto* bytes = reinterpret_cast<uint8_t*>(&record);
  // The block's head is two bytes longer than the record's in both layouts, hence the + 2. Record
  // bytes before recordHead stay 0.
  std::memcpy(bytes + recordHead, block.data() + recordHead + 2, sizeof(L) - recordHead);
  ForEachNumber<L>([&](size_t offset, size_t size) {
    // Numbers inside the head were not copied, so they are skipped; the others are turned back to
    // host order.
    if (offset >= recordHead) std::reverse(bytes + offset, bytes + offset + size);
  });
  return record;
}

template <class L>
void ExpectFreshRecord(const Bytes& block, const NVMInitInfo& info, bool timer,
                       const SystemTime& before, const SystemTime& after) {
  constexpr size_t recordHead = std::is_same_v<L, NVMDataLayout1> ? 4 : 5;
  const L sent = SentHostRecord<L>(block);
  // The clock is read before and after the call, and either date is accepted, so a run across
  // midnight does not fail.
  EXPECT_TRUE(sent.BornYear == before.year || sent.BornYear == after.year);
  EXPECT_TRUE(sent.BornMonth == before.month || sent.BornMonth == after.month);
  EXPECT_TRUE(sent.BornDay == before.day || sent.BornDay == after.day);
  L expected{};
  const int16_t edges[6] = {-10, -20, -30, -40, -50, -60};
  // Six adjacent 16-bit edge values starting at LeadingEdgeFletbed. They are the values put into
  // the device's current record, so a fresh record must carry its edges over from the old one.
  std::memcpy(&expected.LeadingEdgeFletbed, edges, sizeof edges);
  std::memcpy(expected.SN, info.SN, sizeof expected.SN);
  expected.CCDType = info.CCDType;
  expected.FunctionIndex = info.FunctionIndex;
  expected.PowerSavingTime = 15;
  expected.PowerOffTime = timer ? 240 : 0;
  // The birth date was checked above, so the sent one is copied to let the comparison below cover
  // the rest of the record.
  expected.BornMonth = sent.BornMonth;
  expected.BornDay = sent.BornDay;
  expected.BornYear = sent.BornYear;
  // Everything else, counters, texts and reserved bytes included, starts again from 0.
  EXPECT_EQ(0, std::memcmp(reinterpret_cast<const uint8_t*>(&expected) + recordHead,
                           reinterpret_cast<const uint8_t*>(&sent) + recordHead,
                           sizeof(L) - recordHead));
}

TEST(NvmInitialize, FreshRecordOfTheKeptLayout) {
  NVMInitInfo info{};
  // Stays 200 in the rows that keep layout 1 too; the layout of the block must follow keptLayout
  // and not this number.
  info.wVersion = 200;
  std::memcpy(info.SN, "SN-000042", 9);
  info.CCDType = 7;
  info.FunctionIndex = 9;
  struct Case {
    // The layout read from the device and the one written are varied separately, so the edges must
    // also survive a change from one layout to the other.
    uint8_t currentLayout;
    uint8_t keptLayout;
    bool timer;
  } const cases[] = {{1, 1, true}, {2, 2, false}, {1, 2, true}, {2, 1, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "current " << int(c.currentLayout) << " kept "
                                    << int(c.keptLayout));
    RecordPair r = MakeRecord(c.currentLayout);
    const size_t edge = c.currentLayout == 1 ? 20 : 21;
    for (int i = 0; i < 6; ++i) {
      // The negative edges go out as two's complement, -10 as FF F6, at offset 20 or 21 according
      // to the layout.
      PutBE16(&r.device[edge + 2 * i], static_cast<uint16_t>(-10 * (i + 1)));
    }
    ScriptedIo io(kId);
    ExpectWholeRead(io, r.device);
    const SystemTime before = LocalTime();
    ASSERT_EQ(InitializeNVM(io, c.keptLayout, c.timer, info), QX_SUCCESS);
    const SystemTime after = LocalTime();
    // Two commands to read the current record and a single write, with no read-back.
    ASSERT_EQ(io.log.size(), 3u);
    const Bytes& block = io.log[2].out;
    ASSERT_EQ(block.size(), c.keptLayout == 1 ? 134u : 264u);
    EXPECT_EQ(block[2], c.keptLayout);
    if (c.keptLayout == 1) {
      ExpectFreshRecord<NVMDataLayout1>(block, info, c.timer, before, after);
    } else {
      ExpectFreshRecord<NVMDataLayout2>(block, info, c.timer, before, after);
    }
  }
}

TEST(NvmInitialize, UnknownLayoutOrFailedReadWritesNothing) {
  NVMInitInfo info{};
  info.wVersion = 200;
  ScriptedIo none(kId);
  EXPECT_EQ(InitializeNVM(none, 0, false, info), QX_PARAMETER_CHECK_ERROR);
  // Layout 0 is refused before the current record is even read.
  EXPECT_TRUE(none.log.empty());
  ScriptedIo failing(kId);
  failing.ExpectCheck(Sense(3, 0));
  EXPECT_EQ(InitializeNVM(failing, 2, false, info), QX_HANDSHAKE_TIME_OUT);
  // The failed read and its sense request; no write follows, because the edge values to carry over
  // are not known.
  EXPECT_EQ(failing.log.size(), 2u);
}

}  // namespace
