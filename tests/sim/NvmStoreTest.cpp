// The driver's non-volatile record code against the virtual scanner's store, in both layouts:
// what is written reads back, the test restores the record, a fresh record is taken, and hostile
// heads are refused.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "SimIo.h"
#include "device/Nvm.h"
#include "platform/ByteOrder.h"
#include "platform/Clock.h"
#include "sim/VirtualScanner.h"

using namespace qx;
using namespace qxtest;

namespace {

// Handed to SimIo as the control id and expected again in the head of the device's record.
constexpr uint16_t kId = 0x1A2B;

// Runs each test once per record layout. The parameter is the layout number, 1 or 2.
class NvmStore : public ::testing::TestWithParam<uint8_t> {
 protected:
  // The virtual bus is selected before the scanner attaches, and the layout is put into the
  // profile before the scanner is created from it.
  void SetUp() override {
    SelectUsbBus(UsbBus::Virtual);
    ScannerProfile profile = DefaultScannerProfile();
    profile.SetNvm(Layout());
    scanner = VirtualScanner::Create(profile);
    ASSERT_EQ(scanner->Attach(), kUsbOk);
    io = std::make_unique<SimIo>(scanner->Path(), kId);
    ASSERT_TRUE(io->Ready());
  }
  void TearDown() override {
    // The connection goes before the device it talks to is detached. Returning to the system bus
    // keeps the virtual one from leaking into later tests.
    io.reset();
    VirtualUsbDetachAll();
    SelectUsbBus(UsbBus::System);
  }
  uint8_t Layout() const { return GetParam(); }

  // Reads the record through the driver and checks the version and size reported with it: version
  // 100 for layout 1, 200 for layout 2. EXPECT is used because ASSERT cannot return from a
  // function that has a result, so the record comes back even after a failed check.
  NVMData ReadWhole() {
    NVMData record;
    uint8_t version = 0;
    uint16_t size = 0;
    EXPECT_EQ(InternalReadNVMData_Full(*io, &record, &version, &size), QX_SUCCESS);
    EXPECT_EQ(version, Layout() * 100);
    EXPECT_EQ(size, NvmRecordBytes(Layout()));
    return record;
  }
  std::shared_ptr<VirtualScanner> scanner;
  std::unique_ptr<SimIo> io;
};

// A copy (packed fields cannot be bound to references).
#define FIELD(r, layout, name) (+((layout) == 1 ? (r).Layout1.name : (r).Layout2.name))

TEST_P(NvmStore, WholeReadGivesTheDevicesRecord) {
  const NVMData r = ReadWhole();
  EXPECT_EQ(+r.Head.CtrlID, kId);
  EXPECT_EQ(FIELD(r, Layout(), PadScanCount), 15200u);
  EXPECT_EQ(FIELD(r, Layout(), LeadingEgdeADFFrontPage), -12);
  EXPECT_EQ(FIELD(r, Layout(), BornYear), 2024);
  EXPECT_EQ(FIELD(r, Layout(), PowerOffTime), 240);
  // The length is given explicitly, so the comparison does not depend on a terminator behind the
  // ten characters.
  EXPECT_EQ(std::string(FIELD(r, Layout(), SN), 10), "KV81000001");
  if (Layout() == 2) {
    EXPECT_EQ(+r.Layout2.PickupRollerCount, 11000u);
  }
}

TEST_P(NvmStore, WholeWriteReadsBackByteForByte) {
  NVMData r = ReadWhole();
  if (Layout() == 1) {
    // Four different bytes, so that any mistake in the byte order shows, and below it a negative
    // edge to check that the sign survives.
    r.Layout1.JamCount = 0x01020304;
    r.Layout1.SideEdgeADFRearPage = -77;
    r.Layout1.PreFeedTime = 9;
  } else {
    r.Layout2.JamCount = 0x01020304;
    r.Layout2.SideEdgeADFRearPage = -77;
    r.Layout2.PreFeedTime = 9;
    r.Layout2.ReverseRollerCount = 0xA1B2C3D4;
    r.Layout2.Reserved141[120] = 0x5A;  // carried unchanged to the record's last byte
  }
  ASSERT_EQ(WriteNVMDataInternal(*io, r.Bytes, Layout(), kNvmWriteQualifier), QX_SUCCESS);
  // The record has to go out as one whole write, not in several.
  EXPECT_EQ(scanner->State().nvmWholeWrites, 1u);
  const NVMData back = ReadWhole();
  EXPECT_EQ(0, std::memcmp(back.Bytes, r.Bytes, NvmRecordBytes(Layout())));
  // The device keeps it big-endian.
  const size_t jam = Layout() == 1 ? 85 : 86;
  EXPECT_EQ(GetBE32(&scanner->State().nvm[jam]), 0x01020304u);
}

TEST_P(NvmStore, TaggedValuesReadBackAndLandInTheRecord) {
  struct Case {
    uint32_t tag;
    uint32_t type;
    // Values are little-endian, unlike the device's record: 2C 01 00 00 is 300 and EA 07 is 2026.
    // The checks after the loop read these numbers back from the whole record.
    uint8_t value[6];
  } const cases[] = {
      {3, 6, {12, 0, 31, 0, 0xEA, 0x07}},  // first scan 12/31/2026
      {4, 3, {0x2C, 0x01, 0, 0}},
      {5, 3, {1, 2, 3, 4}},
      {6, 2, {30, 0}},
      {7, 2, {0, 1}},
      {10, 3, {0xFF, 0xFF, 0xFF, 0x7F}},
      {11, 3, {5, 6, 7, 8}},
      {12, 3, {9, 10, 11, 12}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tag);
    const uint32_t length = NvmTypeLength(c.type);
    // Tags 11 and 12 are the reverse and pickup roller counts, which are checked in layout 2 only.
    // With layout 1 the write must be refused, and the loop then skips the read-back.
    const StatusCode expected = (c.tag >= 11 && Layout() == 1) ? QX_PARAMETER_CHECK_ERROR : QX_SUCCESS;
    ASSERT_EQ(WriteNVMDataTag(*io, Layout(), c.tag, c.type, c.value), expected);
    if (expected != QX_SUCCESS) continue;
    uint8_t value[kNvmTagValueMax] = {};
    uint16_t got = 0;
    ASSERT_EQ(InternalReadNVMData_Tag(*io, Layout(), c.tag, value, &got), QX_SUCCESS);
    EXPECT_EQ(got, length);
    EXPECT_EQ(0, std::memcmp(value, c.value, length));
  }
  // Reading the whole record shows that the tagged writes changed the same store and not just a
  // value that the tagged read returns.
  const NVMData r = ReadWhole();
  EXPECT_EQ(FIELD(r, Layout(), FirstScanMonth), 12);
  EXPECT_EQ(FIELD(r, Layout(), FirstScanDay), 31);
  EXPECT_EQ(FIELD(r, Layout(), FirstScanYear), 2026);
  EXPECT_EQ(FIELD(r, Layout(), RollerCount), 300u);
  EXPECT_EQ(FIELD(r, Layout(), PadScanCount), 0x04030201u);
  EXPECT_EQ(FIELD(r, Layout(), PowerSavingTime), 30);
  EXPECT_EQ(FIELD(r, Layout(), PowerOffTime), 256);
  EXPECT_EQ(FIELD(r, Layout(), PowerOnTime), 0x7FFFFFFFu);
  if (Layout() == 2) {
    EXPECT_EQ(+r.Layout2.ReverseRollerCount, 0x08070605u);
    EXPECT_EQ(+r.Layout2.PickupRollerCount, 0x0C0B0A09u);
  }
}

TEST_P(NvmStore, ReadOnlyTagsReadTheRecordsFields) {
  // The whole record serves as the reference, so the tagged reads are checked against the device's
  // content and not against fixed values.
  const NVMData r = ReadWhole();
  uint8_t value[kNvmTagValueMax] = {};
  uint16_t length = 0;
  ASSERT_EQ(InternalReadNVMData_Tag(*io, Layout(), 1, value, &length), QX_SUCCESS);
  EXPECT_EQ(0, std::memcmp(value, FIELD(r, Layout(), IdentifyInfo), 16));
  ASSERT_EQ(InternalReadNVMData_Tag(*io, Layout(), 8, value, &length), QX_SUCCESS);
  EXPECT_EQ(length, 1);
  EXPECT_EQ(value[0], FIELD(r, Layout(), CCDType));
}

TEST_P(NvmStore, TestLeavesTheRecordAsItWas) {
  // A copy, not a reference, since the test under way rewrites the device's record before
  // restoring it.
  const std::vector<uint8_t> before = scanner->State().nvm;
  EXPECT_EQ(TestNVM(*io), QX_SUCCESS);
  EXPECT_EQ(scanner->State().nvm, before);
  // One write carries the test's dates and the second puts the old record back.
  EXPECT_EQ(scanner->State().nvmWholeWrites, 2u);
}

// Replaces the device's whole write: `write` sees each block with its number (from 0) and the
// device's record, and says whether the firmware takes it.
using WholeWrite = std::function<bool(int n, std::vector<uint8_t>& record,
                                      const std::vector<uint8_t>& block, SimSense* sense)>;
// The counter is shared by the handler and its data callbacks, so block numbers run on from one
// SEND to the next. Callbacks that capture locals by reference need those locals to outlive the
// last write.
void ReplaceWholeWrite(VirtualScanner& scanner, WholeWrite write) {
  auto writes = std::make_shared<int>(0);
  scanner.SetSendHandler(0x0085, [writes, write](SimContext&, const SimCommand& cmd, SimReply* reply) {
    reply->DataOut(cmd.Length32(), [writes, write](SimContext& c, const std::vector<uint8_t>& data,
                                                   SimSense* sense) {
      return write((*writes)++, c.state.nvm, data, sense);
    });
  });
}

// Stores a block of `layout` as the firmware does.
void Store(uint8_t layout, std::vector<uint8_t>& record, const std::vector<uint8_t>& block) {
  // The block carries two more bytes than the record between its head and the fields. With layout
  // 1, block byte 6 lands in record byte 4; with layout 2, byte 7 lands in byte 5. The record's
  // own head is left alone.
  const size_t head = layout == 1 ? 4 : 5;
  std::copy(block.begin() + head + 2, block.end(), record.begin() + head);
}

TEST_P(NvmStore, TestThatFindsAnotherDateStillRestores) {
  const std::vector<uint8_t> before = scanner->State().nvm;
  const uint8_t layout = Layout();
  int blocks = 0;
  // A firmware that keeps the first write with its first date word off by one.
  ReplaceWholeWrite(*scanner, [&](int n, std::vector<uint8_t>& record,
                                  const std::vector<uint8_t>& block, SimSense*) {
    ++blocks;
    Store(layout, record, block);
    // Only the first write is spoiled. The second one, the restore, is stored as sent, so the
    // record can match its old state again.
    if (n == 0) ++record[layout == 1 ? 33 : 34];  // low byte of BornMonth
    return true;
  });
  EXPECT_EQ(TestNVM(*io), QX_UNKNOWN_ERROR);
  // The mismatch makes the result an error, yet the second block must still go out.
  EXPECT_EQ(blocks, 2);
  EXPECT_EQ(scanner->State().nvm, before);
}

TEST_P(NvmStore, TestReportsAFailedRestore) {
  const uint8_t layout = Layout();
  // The restore is refused: the device keeps the test's dates, and the test must not pass.
  ReplaceWholeWrite(*scanner, [&](int n, std::vector<uint8_t>& record,
                                  const std::vector<uint8_t>& block, SimSense* sense) {
    // Block 0 is the write of the test's dates and block 1 the restore. Returning false with a
    // sense set makes the device refuse it and leaves the record as block 0 left it.
    if (n == 1) {
      *sense = SimSense::Of(4, 0x4403);
      return false;
    }
    Store(layout, record, block);
    return true;
  });
  EXPECT_EQ(TestNVM(*io), -2024);
  const NVMData r = ReadWhole();
  // These are dates from the test's own write, still in the record because nothing replaced them.
  EXPECT_EQ(FIELD(r, Layout(), BornMonth), 1);
  EXPECT_EQ(FIELD(r, Layout(), FirstScanYear), 6);
}

TEST_P(NvmStore, TestWhoseReadBackFailsStillRestores) {
  const std::vector<uint8_t> before = scanner->State().nvm;
  // Reads of the record: head and whole, then the read-back's head.
  scanner->InjectFault(SimFault::Check(sim_op::kRead, SimSense::Of(3, 0), 3).ForDataType(0x0069));
  EXPECT_EQ(TestNVM(*io), QX_HANDSHAKE_TIME_OUT);
  EXPECT_EQ(scanner->State().nvm, before);
}

TEST_P(NvmStore, FreshRecordKeepsTheEdgesAndTakesTheCallersValues) {
  NVMInitInfo info{};
  // The structure starts zeroed, so the 13 characters copied into SN are followed by a zero. The
  // check of the new serial number relies on that terminator.
  info.wVersion = 200;
  std::memcpy(info.SN, "NEW-SERIAL-77", 13);
  info.CCDType = 4;
  info.FunctionIndex = 2;
  // Taken before the initialisation, as the edges to be kept can only be compared with the old
  // record.
  const NVMData old = ReadWhole();
  const SystemTime today = LocalTime();
  ASSERT_EQ(InitializeNVM(*io, Layout(), true, info), QX_SUCCESS);
  const NVMData r = ReadWhole();
  // Counters, the first scan date and the magnification start from zero, while the edge values
  // carry over from the old record.
  EXPECT_EQ(FIELD(r, Layout(), PadScanCount), 0u);
  EXPECT_EQ(FIELD(r, Layout(), JamCount), 0u);
  EXPECT_EQ(FIELD(r, Layout(), FirstScanYear), 0);
  EXPECT_EQ(FIELD(r, Layout(), VerticalMagnification), 0);
  EXPECT_EQ(FIELD(r, Layout(), LeadingEgdeADFFrontPage), FIELD(old, Layout(), LeadingEgdeADFFrontPage));
  EXPECT_EQ(FIELD(r, Layout(), SideEdgeADFRearPage), FIELD(old, Layout(), SideEdgeADFRearPage));
  EXPECT_EQ(FIELD(r, Layout(), BornYear), today.year);
  EXPECT_EQ(std::string(FIELD(r, Layout(), SN)), "NEW-SERIAL-77");
  EXPECT_EQ(FIELD(r, Layout(), IdentifyInfo)[0], 0);
  EXPECT_EQ(FIELD(r, Layout(), CCDType), 4);
  EXPECT_EQ(FIELD(r, Layout(), FunctionIndex), 2);
  // These two times are not among the caller's values: a fresh record gets 15 and 240 by itself.
  EXPECT_EQ(FIELD(r, Layout(), PowerSavingTime), 15);
  EXPECT_EQ(FIELD(r, Layout(), PowerOffTime), 240);
}

TEST_P(NvmStore, DeviceRefusesABlockOfAnotherLayout) {
  NVMData r = ReadWhole();
  // The bytes are a valid record of the device's own layout; only the layout number given with
  // them is wrong. The write count of zero shows that nothing was stored.
  const uint8_t other = Layout() == 1 ? 2 : 1;
  EXPECT_EQ(WriteNVMDataInternal(*io, r.Bytes, other, kNvmWriteQualifier), QX_PARAMETER_CHECK_ERROR);
  EXPECT_EQ(scanner->State().nvmWholeWrites, 0u);
}

TEST_P(NvmStore, HostileHeadsAreRefusedWithoutTheSecondRead) {
  // The third byte of a head is the layout and the size follows it, in one byte for layout 1 and
  // in two big-endian bytes for layout 2. A layout 2 record has 262 bytes, so 0x0107, or 263, is
  // just one too many. An unknown layout gives a different error from a bad size.
  struct Case {
    const char* what;
    std::vector<uint8_t> head;
    StatusCode code;
  } const cases[] = {
      {"layout 1, 255 bytes", {0, 0, 1, 255, 0}, QX_UNKNOWN_ERROR},
      {"layout 2, 65535 bytes", {0, 0, 2, 0xFF, 0xFF}, QX_UNKNOWN_ERROR},
      {"layout 2, 263 bytes", {0, 0, 2, 0x01, 0x07}, QX_UNKNOWN_ERROR},
      {"layout 9", {0, 0, 9, 132, 0}, QX_PARAMETER_CHECK_ERROR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The head is captured by copy because the handler stays installed in the scanner after the
    // loop's data is gone.
    scanner->SetReadHandler(0x0069, [head = c.head](SimContext&, const SimCommand& cmd, SimReply* reply) {
      // The whole 64 KiB the head claims is there, should anyone read it.
      std::vector<uint8_t> answer(0x10000, 0xA5);
      std::copy(head.begin(), head.end(), answer.begin());
      reply->DataIn(std::move(answer), cmd.Length32());
    });
    // Clearing the log for each case lets the counts below start from zero.
    scanner->ClearLog();
    NVMData record;
    uint8_t version = 0;
    uint16_t size = 0;
    EXPECT_EQ(InternalReadNVMData_Full(*io, &record, &version, &size), c.code);
    // One read means that the driver stopped after the head and never asked for the size it
    // claims.
    EXPECT_EQ(scanner->CountCommands(sim_op::kRead, 0x0069), 1u);
    EXPECT_EQ(TestNVM(*io), c.code);
    // With the head refused there is no record to put back, so TestNVM must not write at all.
    EXPECT_EQ(scanner->CountCommands(sim_op::kSend), 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(BothLayouts, NvmStore, ::testing::Values(1, 2),
                         [](const auto& info) { return "Layout" + std::to_string(info.param); });

// The inquiry flags and the record have to change together: setting a layout fills both, and
// layout 0 clears both again.
TEST(NvmStoreProfile, RecordIsOfferedOnlyWithALayout) {
  ScannerProfile p = DefaultScannerProfile();
  EXPECT_EQ(p.inquiry[inquiry::kFlags89], 0x00);
  p.SetNvm(2);
  EXPECT_EQ(p.inquiry[inquiry::kFlags89], 0x5E);
  EXPECT_EQ(p.nvmRecord.size(), 262u);
  EXPECT_EQ(p.nvmRecord[2], 2);
  // The size stored in the head, 0x0106, has to agree with the real length of the record.
  EXPECT_EQ(GetBE16(&p.nvmRecord[3]), 262);
  p.SetNvm(0);
  EXPECT_EQ(p.inquiry[inquiry::kFlags89], 0x00);
  EXPECT_TRUE(p.nvmRecord.empty());
}

}  // namespace
