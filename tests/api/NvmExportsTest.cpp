// The four non-volatile memory exports end to end: the driver started on a virtual scanner with a
// record in either layout, the device opened with its inquiry and record pull, and every export
// called as an application would.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "device/CScanner.h"
#include "device/ModelIds.h"
#include "device/Nvm.h"
#include "device/RegisterModels.h"
#include "device/DeviceCalls.h"
#include "core/DeviceContext.h"
#include "device/DeviceManager.h"
#include "api/DriverHooks.h"
#include "core/DriverState.h"
#include "platform/Alloc.h"
#include "platform/Clock.h"
#include "qxdrv.h"
#include "sim/SimIo.h"
#include "sim/VirtualScanner.h"
#include "support/LogCapture.h"

using namespace qx;
using namespace qxtest;

namespace {

// The driver on one virtual scanner, reached through a test back end; the device open reads the
// inquiry into the scanner object and pulls the record as the real open does.
class NvmExports : public ::testing::TestWithParam<uint8_t> {
 protected:
  // The order matters. The scanner must be attached and path_ filled before the driver starts,
  // because Enumerate and CreateIo both read path_. The parameter goes into the profile before
  // Configure, so a derived fixture has the last word on it.
  void SetUp() override {
    RegisterModels();
    SelectUsbBus(UsbBus::Virtual);
    ScannerProfile profile = DefaultScannerProfile();
    profile.SetNvm(GetParam());
    Configure(profile);
    scanner_ = VirtualScanner::Create(profile);
    ASSERT_EQ(scanner_->Attach(), kUsbOk);
    path_ = scanner_->Path();

    // A copy of the real hooks with only the open replaced. It is a member and not a local because
    // the driver is handed its address, and the tests call exports long after SetUp has returned.
    hooks_ = kDriverHooks;
    hooks_.openDevice = &OpenDevice;
    const DriverTables tables{.hooks = &hooks_,
                              .manager = {.backends = kBackends, .models = ModelTable, .calls = &kDeviceObjectCalls}};
    ASSERT_EQ(StartDriver(1, tables), QX_SUCCESS);
    ASSERT_EQ(QXInitializeDevice(0, nullptr, &handle), QX_SUCCESS);
    // The open itself sends an inquiry and may read the record. Clearing the log afterwards lets a
    // test claim that an export sent nothing by checking for an empty log.
    scanner_->ClearLog();
  }
  // The driver goes down first, while the scanner its I/O object talks to still exists. Allocation
  // failures and the bus choice are global, so both are put back for whatever test runs next.
  void TearDown() override {
    QXTerminateDriver();
    FailAllocationsClear();
    scanner_.reset();
    VirtualUsbDetachAll();
    SelectUsbBus(UsbBus::System);
  }
  // A test changes the profile before the scanner is made.
  virtual void Configure(ScannerProfile&) {}

  uint8_t Layout() const { return GetParam(); }
  DeviceContext* Context() const { return GetDeviceManager()->FindDeviceByHandle(handle); }
  size_t Commands(uint8_t opcode) const { return scanner_->CountCommands(opcode); }

  // Into the application's own record, whose head says it holds a whole NVMData.
  NVMData ReadWhole() {
    // The head is filled in the layout 2 form even for a layout 1 device, since it describes the
    // room in r and not the scanner. A non-null p asks the export to fill that memory; p must come
    // back unchanged, which shows that no driver block was handed out instead. The record read
    // then overwrites the head.
    NVMData r{};
    r.Layout2.Version = 200;
    r.Layout2.Size = sizeof(NVMData);
    void* p = &r;
    EXPECT_EQ(QXReadNVMData(0, &handle, &p, 0), QX_SUCCESS);
    EXPECT_EQ(p, &r);
    return r;
  }

  uint32_t handle = 0;
  // Static because Enumerate, CreateIo and OpenDevice are plain functions in the driver's tables
  // and get no fixture object. Every SetUp fills both members anew.
  static inline std::string path_;
  static inline std::shared_ptr<VirtualScanner> scanner_;

 private:
  // Reports one USB address, or none with a count of 0 and false when the allocation fails. The
  // block comes from the driver's allocator and is left to the caller.
  static bool Enumerate(DeviceAddress** out, uint32_t* count) {
    *out = static_cast<DeviceAddress*>(QxAllocZero(sizeof(DeviceAddress)));
    *count = *out != nullptr ? 1 : 0;
    if (*out == nullptr) return false;
    (*out)->InterfaceType = kInterfaceUsb;
    (*out)->Identity.ids[0] = kBrandVendorId;
    (*out)->Identity.ids[1] = kKVR4200ProductId;
    // Bounded by the field: a longer path would be cut and still be terminated.
    std::snprintf((*out)->DevicePath, sizeof (*out)->DevicePath, "%s", path_.c_str());
    return true;
  }
  // Ownership of the new object passes to the caller. One that is not ready is deleted here, so
  // the caller sees either a usable object or null.
  static IoObject* CreateIo(const DeviceAddress&) {
    auto* io = new SimIo(path_, GetDriverControlID());
    if (!io->Ready()) {
      delete io;
      return nullptr;
    }
    return io;
  }
  // Runs inquiry and record pull under one lock, and sets LastError on every way out.
  // QXInitializeDevice reports that value when the open fails, so a false result has to leave its
  // reason there.
  static bool OpenDevice(DeviceContext* ctx) {
    if (!ctx->io->IoLockStart()) {
      ctx->status.LastError = ctx->io->GetLastStatus();
      return false;
    }
    uint8_t inquiry[512] = {};
    // The inquiry comes first because its flags tell the scanner object whether the device offers
    // a record at all, which decides whether the pull reads one.
    bool ok = ctx->io->InquiryPage0(inquiry, sizeof inquiry) &&
              ctx->scanner->SetInquiryData(inquiry, sizeof inquiry);
    StatusCode code = ok ? PullNvmData(*ctx->io, *ctx->scanner) : ctx->io->GetLastStatus();
    ctx->io->IoLockEnd();
    // Stored on success as well, so an error left from an earlier attempt doesn't survive a good
    // open.
    ctx->status.LastError = code;
    return code == QX_SUCCESS;
  }

  static constexpr IoBackend kBackends[] = {{.enumerate = &Enumerate, .create = &CreateIo}, {}};
  DriverHooks hooks_{};
};

// A copy (packed fields cannot be bound to references).
#define FIELD(r, name) (+(Layout() == 1 ? (r).Layout1.name : (r).Layout2.name))

TEST_P(NvmExports, DeviceOpenKeepsTheLayout) {
  EXPECT_EQ(Context()->scanner->GetNvmLayout(), Layout());
}

// A null pointer makes the export allocate the block, which raises the driver's block count by one
// until QXMemFree. ReadWhole covers the other way, with the caller's memory.
TEST_P(NvmExports, WholeRecordIntoATableBlockOrTheCallersRecord) {
  void* block = nullptr;
  const uint32_t held = DriverBlocksHeld();
  ASSERT_EQ(QXReadNVMData(0, &handle, &block, 0), QX_SUCCESS);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(DriverBlocksHeld(), held + 1);
  const NVMData& r = *static_cast<const NVMData*>(block);
  // Layout 1 reports version 100 and layout 2 reports 200.
  EXPECT_EQ(+r.Head.Version, Layout() * 100);
  EXPECT_EQ(FIELD(r, PadScanCount), 15200u);
  // Ten characters are taken by count, so the comparison doesn't rely on a terminator inside the
  // field.
  EXPECT_EQ(std::string(FIELD(r, SN), 10), "KV81000001");
  // A whole NVMData, zero past a layout-1 record.
  if (Layout() == 1) {
    for (size_t i = sizeof(NVMDataLayout1); i < sizeof(NVMData); ++i) ASSERT_EQ(r.Bytes[i], 0) << i;
  }
  const NVMData mine = ReadWhole();
  // Only the bytes of the device's own layout are compared.
  EXPECT_EQ(0, std::memcmp(mine.Bytes, r.Bytes, NvmRecordBytes(Layout())));
  EXPECT_EQ(QXMemFree(0, block), QX_SUCCESS);
  // Back at the starting count, which also shows that ReadWhole left no driver block behind.
  EXPECT_EQ(DriverBlocksHeld(), held);
  EXPECT_FALSE(Context()->io->IsLockHeld());
}

// The record is read first and then edited, so its head already matches the device's layout. Tag 0
// stands for the whole record in reads and writes alike.
TEST_P(NvmExports, WholeRecordWrittenBackReadsTheSame) {
  NVMData r = ReadWhole();
  if (Layout() == 1) {
    r.Layout1.MultifeedCount = 77;
    // Eight bytes for seven letters: the terminator is copied too, so nothing of a longer old name
    // is left visible after it.
    std::memcpy(r.Layout1.FormalName, "Renamed", 8);
  } else {
    r.Layout2.MultifeedCount = 77;
    r.Layout2.ReverseRollerCount = 123456;
  }
  static const uint8_t kWrite = 1;
  ASSERT_EQ(QXWriteNVMData(0, &handle, 0, 0, &r, kWrite), QX_SUCCESS);
  const NVMData back = ReadWhole();
  EXPECT_EQ(0, std::memcmp(back.Bytes, r.Bytes, NvmRecordBytes(Layout())));
  EXPECT_EQ(FIELD(back, MultifeedCount), 77u);
}

TEST_P(NvmExports, RecordOfTheOtherLayoutIsRefusedUnsent) {
  LogCapture log;
  NVMData r = ReadWhole();
  // Claims the other layout: 200 on a layout 1 device, 100 on a layout 2 device.
  r.Head.Version = Layout() == 1 ? 200 : 100;
  EXPECT_EQ(QXWriteNVMData(0, &handle, 0, 0, &r, 0), QX_PARAMETER_CHECK_ERROR);
  EXPECT_TRUE(log.HasLine(" Version not match!")) << log.Text();
  // ReadWhole has already put read commands in the log, so the check counts sends instead of
  // expecting an empty log.
  EXPECT_EQ(Commands(sim_op::kSend), 0u);
}

TEST_P(NvmExports, TaggedValueWrittenAndReadBack) {
  // 300 is 0x012C and needs two bytes, so a mistake in byte order or a value cut to one byte would
  // show when it is read back.
  const uint32_t count = 300;
  ASSERT_EQ(QXWriteNVMData(0, &handle, 4, 3, &count, 0), QX_SUCCESS);
  void* value = nullptr;
  ASSERT_EQ(QXReadNVMData(0, &handle, &value, 4), QX_SUCCESS);
  ASSERT_NE(value, nullptr);
  uint32_t got = 0;
  std::memcpy(&got, value, 4);
  EXPECT_EQ(got, 300u);
  EXPECT_EQ(QXMemFree(0, value), QX_SUCCESS);

  // Tag 3 carries three 16-bit words, six bytes in all. The pointer is not null this time, so the
  // value lands in date and there is nothing to free.
  uint16_t date[3] = {0, 0, 0};
  void* into = date;
  const uint16_t written[3] = {6, 15, 2026};
  ASSERT_EQ(QXWriteNVMData(0, &handle, 3, 6, written, 0), QX_SUCCESS);
  ASSERT_EQ(QXReadNVMData(0, &handle, &into, 3), QX_SUCCESS);
  EXPECT_EQ(0, std::memcmp(date, written, sizeof date));
  // The third word written by tag shows up as a field of the whole record, so both ways of access
  // reach the same stored data.
  EXPECT_EQ(FIELD(ReadWhole(), FirstScanYear), 2026);
}

TEST_P(NvmExports, RefusedTagsSendNothing) {
  LogCapture log;
  const uint8_t bytes[24] = {};
  void* p = nullptr;
  // Tag 4 takes type 3 in the test above, so type 5 is a known type of the wrong length, while
  // type 9 is not known at all. Each has its own log line.
  struct Case {
    const char* what;
    std::function<StatusCode()> call;
    const char* line;
  } const cases[] = {
      {"read tag 13", [&] { return QXReadNVMData(0, &handle, &p, 13); }, "Unknow Tag."},
      {"write tag 13", [&] { return QXWriteNVMData(0, &handle, 13, 3, bytes, 0); }, "Unknow Tag."},
      {"write tag 8", [&] { return QXWriteNVMData(0, &handle, 8, 1, bytes, 0); }, "Unknow Tag."},
      {"write type 9", [&] { return QXWriteNVMData(0, &handle, 4, 9, bytes, 0); }, "Unknow Type."},
      {"type of another length", [&] { return QXWriteNVMData(0, &handle, 4, 5, bytes, 0); },
       "Type 5 does not fit tag 4."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Three cases expect the same line; without clearing, the first one's line would satisfy the
    // others.
    log.Clear();
    EXPECT_EQ(c.call(), QX_PARAMETER_CHECK_ERROR);
    EXPECT_TRUE(log.HasLine(c.line)) << log.Text();
  }
  EXPECT_EQ(p, nullptr);
  // The command log is not cleared between cases, so this one check covers all of them.
  EXPECT_EQ(scanner_->CommandLog().size(), 0u);
}

// Tag 11 exists on layout 2 only. There the null pointer yields a driver block, which must be
// freed; on layout 1 the refusal comes before any command is sent.
TEST_P(NvmExports, LayoutTwoTagsOnlyOnLayoutTwo) {
  void* p = nullptr;
  const StatusCode expected = Layout() == 2 ? QX_SUCCESS : QX_PARAMETER_CHECK_ERROR;
  EXPECT_EQ(QXReadNVMData(0, &handle, &p, 11), expected);
  if (p != nullptr) QXMemFree(0, p);
  if (Layout() == 1) {
    EXPECT_EQ(scanner_->CommandLog().size(), 0u);
  }
}

TEST_P(NvmExports, TestLeavesTheRecordAndLogsItsLines) {
  LogCapture log;
  // A copy of the simulated device's bytes, not a reference, so that any change the test command
  // leaves behind would be seen.
  const std::vector<uint8_t> before = scanner_->State().nvm;
  EXPECT_EQ(QXTestNVM(0, &handle), QX_SUCCESS);
  EXPECT_EQ(scanner_->State().nvm, before);
  EXPECT_TRUE(log.HasLine("=> TestNVM -------> HDevice = " + std::to_string(handle)));
  EXPECT_TRUE(log.HasLine("<= TestNVM ret=0"));
  EXPECT_FALSE(Context()->io->IsLockHeld());
}

TEST_P(NvmExports, InitializeWritesAFreshRecordOfTheKeptLayout) {
  NVMInitInfo info{};
  info.wVersion = 200;
  // Seven bytes without a terminator; the zeroed info supplies it.
  std::memcpy(info.SN, "FRESH-1", 7);
  info.CCDType = 3;
  info.FunctionIndex = 5;
  ASSERT_EQ(QXInitializeNVM(0, &handle, &info), QX_SUCCESS);
  // On the device, byte 2 holds the layout number itself, 1 or 2, while the record handed to an
  // application has 100 or 200 in its version field. The fresh record must keep the layout the
  // device had.
  EXPECT_EQ(scanner_->State().nvm[2], Layout());
  const NVMData r = ReadWhole();
  EXPECT_EQ(std::string(FIELD(r, SN)), "FRESH-1");
  EXPECT_EQ(FIELD(r, CCDType), 3);
  EXPECT_EQ(FIELD(r, FunctionIndex), 5);
  // This value and the ones below are not in the info: they are filled in by the driver, with the
  // counter at zero and the year taken from the local clock.
  EXPECT_EQ(FIELD(r, PowerSavingTime), 15);
  EXPECT_EQ(FIELD(r, PowerOffTime), 240);  // the default device has the power-off timer
  EXPECT_EQ(FIELD(r, RollerCount), 0u);
  EXPECT_EQ(FIELD(r, BornYear), LocalTime().year);
}

TEST_P(NvmExports, InitializeRefusesAnotherVersionUnasked) {
  LogCapture log;
  NVMInitInfo info{};
  // The version of the info is independent of the record's layout: 200 is accepted for both
  // layouts and 100 is refused for both, including layout 1, whose record has version 100.
  info.wVersion = 100;
  EXPECT_EQ(QXInitializeNVM(0, &handle, &info), QX_PARAMETER_CHECK_ERROR);
  EXPECT_TRUE(log.HasLine("Not support version = 100")) << log.Text();
  EXPECT_EQ(scanner_->CommandLog().size(), 0u);
}

TEST_P(NvmExports, DeviceFailureIsTheResultAndTheLastError) {
  // The fault is tied to reads of one data type, the one used for the record. The jam must come
  // out as the export's result and as LastError, with the pointer still null and the lock
  // released.
  scanner_->InjectFault(SimFault::Check(sim_op::kRead, SimSense::Jam()).ForDataType(0x0069));
  void* p = nullptr;
  EXPECT_EQ(QXReadNVMData(0, &handle, &p, 0), QX_PAPER_JAM);
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(Context()->status.LastError, QX_PAPER_JAM);
  EXPECT_FALSE(Context()->io->IsLockHeld());
  // A later success does not report the stale error.
  EXPECT_EQ(QXTestNVM(0, &handle), QX_SUCCESS);
}

TEST_P(NvmExports, NoMemoryForTheBlock) {
  const uint32_t held = DriverBlocksHeld();
  // The very first allocation fails, which is the block for the caller. The pointer and the block
  // count must both look as if the call had not been made.
  FailAllocationsAfter(0);
  void* p = nullptr;
  EXPECT_EQ(QXReadNVMData(0, &handle, &p, 0), QX_ALLOCATE_MEMORY_FAILED);
  FailAllocationsClear();
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(DriverBlocksHeld(), held);
}

// An application that sized its record for one layout gets no more than that, whatever the device
// reports; the record's head says how much it holds.
TEST_P(NvmExports, TheCallersRecordGetsNoMoreThanItsHeadSays) {
  // The last member is how many bytes the head allows. A size of 0 means the layout 1 record, a
  // size such as 40 is taken as it is, and 5000 is cut to a whole NVMData.
  struct Case {
    const char* what;
    uint8_t version;
    uint16_t size;
    uint32_t holds;
  } const cases[] = {
      {"zeroed head: the smaller layout", 0, 0, sizeof(NVMDataLayout1)},
      {"version 100", 100, 0, sizeof(NVMDataLayout1)},
      {"version 100, size 40", 100, 40, 40},
      {"version 200, size 140", 200, 140, 140},
      {"version 200, size of the union", 200, sizeof(NVMData), sizeof(NVMData)},
      {"version 200, size beyond the record", 200, 5000, sizeof(NVMData)},
  };
  const NVMData whole = ReadWhole();
  const uint32_t reported = NvmRecordBytes(Layout());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A heap block of exactly the size the head claims (at least the head), so ASan sees any
    // write past it.
    const uint32_t block = std::max<uint32_t>(c.holds, 5);
    // The filler is neither zero nor likely record data, so bytes that the export should have
    // cleared and did not will stand out.
    std::vector<uint8_t> record(block, 0xA5);
    record[2] = c.version;
    // With version 200 the size is a 16-bit value in bytes 3 and 4; otherwise it is the single
    // byte 3. That is why the block is never shorter than 5 bytes.
    if (c.version == 200) std::memcpy(&record[3], &c.size, 2);
    else record[3] = static_cast<uint8_t>(c.size);
    void* p = record.data();
    ASSERT_EQ(QXReadNVMData(0, &handle, &p, 0), QX_SUCCESS);
    EXPECT_EQ(p, record.data());
    // The smaller of the two limits wins. Room for 40 bytes gets the first 40, whichever layout
    // the device has; where the head allows more than the device reports, the rest up to that
    // limit must be zero.
    const uint32_t copied = std::min(reported, c.holds);
    EXPECT_EQ(0, std::memcmp(record.data(), whole.Bytes, copied));
    for (uint32_t i = copied; i < c.holds; ++i) ASSERT_EQ(record[i], 0) << i;
  }
}

// Runs every test of the fixture once for each layout and ends the test names in Layout1 or
// Layout2.
INSTANTIATE_TEST_SUITE_P(BothLayouts, NvmExports, ::testing::Values(1, 2),
                         [](const auto& info) { return "Layout" + std::to_string(info.param); });

// A device that offers only reading: the writes, the test and the fresh record are refused
// before anything is sent.
class NvmExportsReadOnly : public NvmExports {
 protected:
  // Leaves only two bits of this inquiry byte set. With them ReadWhole still works, while the four
  // calls in the test below are refused.
  void Configure(ScannerProfile& p) override { p.inquiry[inquiry::kFlags89] = 0x08 | 0x10; }
};

TEST_P(NvmExportsReadOnly, WhatTheDeviceDoesNotOfferIsRefused) {
  LogCapture log;
  NVMData r = ReadWhole();
  // The read just made is allowed and has left commands in the log; they must go, or the final
  // check for an empty log would fail.
  scanner_->ClearLog();
  const uint32_t count = 1;
  NVMInitInfo info{};
  info.wVersion = 200;
  struct Case {
    const char* what;
    std::function<StatusCode()> call;
    const char* line;
  } const cases[] = {
      {"tag write", [&] { return QXWriteNVMData(0, &handle, 4, 3, &count, 0); },
       " Not support write specific tag NVRAM."},
      {"whole write", [&] { return QXWriteNVMData(0, &handle, 0, 0, &r, 0); },
       " Not support write whole NVRAM."},
      {"test", [&] { return QXTestNVM(0, &handle); }, " Not support whole NVRAM."},
      {"fresh record", [&] { return QXInitializeNVM(0, &handle, &info); },
       " Not support whole NVRAM."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The last two cases expect the same line, so the log has to start empty for each.
    log.Clear();
    EXPECT_EQ(c.call(), QX_PARAMETER_CHECK_ERROR);
    EXPECT_TRUE(log.HasLine(c.line)) << log.Text();
  }
  EXPECT_EQ(scanner_->CommandLog().size(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Layout2, NvmExportsReadOnly, ::testing::Values(2),
                         [](const auto& info) { return "Layout" + std::to_string(info.param); });

// A device that offers no record at all opens without a record read and refuses the reads.
class NvmExportsNone : public NvmExports {
 protected:
  // Clears the flags while the parameter has still put a layout 1 record into the profile, so the
  // flags alone decide what the driver believes.
  void Configure(ScannerProfile& p) override { p.inquiry[inquiry::kFlags89] = 0; }
};

TEST_P(NvmExportsNone, ReadsAreRefused) {
  LogCapture log;
  // Zero is the layout of a device without a record, even though the fixture's parameter is 1.
  EXPECT_EQ(Context()->scanner->GetNvmLayout(), 0);
  void* p = nullptr;
  EXPECT_EQ(QXReadNVMData(0, &handle, &p, 0), QX_PARAMETER_CHECK_ERROR);
  EXPECT_TRUE(log.HasLine(" Not support read whole NVRAM."));
  EXPECT_EQ(QXReadNVMData(0, &handle, &p, 4), QX_PARAMETER_CHECK_ERROR);
  EXPECT_TRUE(log.HasLine(" Not support read specific tag NVRAM."));
  // SetUp cleared the log after the open, so this count covers the two refused reads above.
  EXPECT_EQ(scanner_->CountCommands(sim_op::kRead, 0x0069), 0u);
}

INSTANTIATE_TEST_SUITE_P(Layout1, NvmExportsNone, ::testing::Values(1),
                         [](const auto& info) { return "Layout" + std::to_string(info.param); });

}  // namespace
