// The USB transport over the virtual scanner: enumeration, open and re-enumeration, commands
// and their failures, chunked reads, pass-through, the button wait, and two users of one scanner.
#include <gtest/gtest.h>

#include <chrono>

#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <thread>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "UsbFixture.h"
#include "platform/ByteOrder.h"
#include "platform/Thread.h"
#include "support/LogCapture.h"

using namespace qx;
using namespace qxtest;

namespace {

// Exercises CUsbIO against virtual scanners, from the bus listing up to two processes sharing one
// device. Most tests attach a scanner, open a transport on its enumerated record and take the lock
// with IoLockStart before sending commands. Faults are injected at a chosen command and phase, and
// a further command then shows that host and device are back in step. Log lines, command counters
// and the scanner's count of unexpected transfers serve as evidence beside the return values.
class UsbIo : public UsbFixture {};

// Builds the expected lock name from a path with the same function the fixture uses for its
// cleanup, so the tests do not depend on how the name is formed.
std::string LockNameOf(const std::string& path) {
  char name[512];
  IoObject::GetLockName(path.c_str(), name, sizeof name);
  return name;
}

// ---- Enumeration ----

TEST_F(UsbIo, EnumerationDescribesEachSupportedDevice) {
  struct Case {
    const char* what;
    uint16_t vendor;
    std::string serial;
    bool listed;
  } const cases[] = {
      {"with serial", kBrandVendorId, "KV81000001", true},
      {"without serial", kBrandVendorId, "", true},
      {"foreign ids", 0x1111, "X", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScannerProfile p = Profile(c.serial);
    p.vendorId = c.vendor;
    auto s = Attach(p);
    // The virtual bus holds one scanner at this point, so the size of the list tells directly
    // whether the ids were accepted.
    std::vector<DeviceAddress> list = Enumerated();
    ASSERT_EQ(list.size(), c.listed ? 1u : 0u);
    if (c.listed) {
      const DeviceAddress& a = list[0];
      EXPECT_EQ(std::string(a.DevicePath), s->Path());
      EXPECT_EQ(std::string(a.DeviceLockName), LockNameOf(s->Path()));
      EXPECT_EQ(a.InterfaceType, kInterfaceUsb);
      EXPECT_EQ(a.Identity.ids[0], kBrandVendorId);
      EXPECT_EQ(a.Identity.ids[1], kKVR4200ProductId);
      EXPECT_EQ(a.Identity.ids[2], 0);
      EXPECT_STREQ(a.VendorName, "Fennory");
      EXPECT_STREQ(a.ModelName, "KVR-8100D");
      EXPECT_EQ(std::string(a.SerialNumber), c.serial);
      EXPECT_EQ(std::string(a.SerialAsRead), c.serial);
      EXPECT_EQ(a.TargetId[0], '\0');
      // The reserved bytes must come out as zeros, not as whatever the memory of the list held
      // before.
      const uint8_t zero[sizeof a.Reserved] = {};
      EXPECT_EQ(std::memcmp(a.Reserved, zero, sizeof zero), 0);
    }
    // Each pass attaches to the same Port(), so the scanner has to leave before the next case.
    s->Detach();
  }
}

TEST_F(UsbIo, SeventeenthDeviceGrowsTheList) {
  std::vector<std::shared_ptr<VirtualScanner>> scanners;
  // Port(k) is 1 + (pid * 3 + k) % 250, so 17 consecutive values of k give 17 different ports. For
  // pid 100 they run from 51 to 67.
  for (int k = 0; k < 17; ++k) scanners.push_back(Attach(Profile("S" + std::to_string(k)), k));
  std::vector<DeviceAddress> list = Enumerated();
  ASSERT_EQ(list.size(), 17u);
  std::vector<std::string> serials;
  for (const DeviceAddress& a : list) serials.push_back(a.SerialNumber);
  for (int k = 0; k < 17; ++k) {
    // Looked up by serial, since the order of the list is not checked. Together with the size of
    // 17 this rules out a lost or doubled entry.
    EXPECT_NE(std::find(serials.begin(), serials.end(), "S" + std::to_string(k)), serials.end()) << k;
  }
}

TEST_F(UsbIo, SystemBusWithoutScannersGivesAnEmptyList) {
  SelectUsbBus(UsbBus::System);
  // Both outputs start with wrong values, so the checks prove that an empty result writes a count
  // of 0 and a null list.
  DeviceAddress* list = reinterpret_cast<DeviceAddress*>(1);
  uint32_t count = 99;
  EXPECT_TRUE(CUsbIO::GetDeviceList(&list, &count));
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(list, nullptr);
  EXPECT_EQ(UsbGetDeviceList(&list, &count), true);
}

// ---- Open ----

TEST_F(UsbIo, OpenFindsTheDeviceTheRecordNames) {
  // The cases show the rule of the open: a serial in the record decides, even against the path,
  // and the path decides when the serial is empty. A serial that nobody has fails, although a
  // scanner sits at the path.
  auto a1 = Attach(Profile("A1"), 0);
  auto b2 = Attach(Profile("B2"), 1);
  const std::string pathA = a1->Path(), pathB = b2->Path();
  struct Case {
    const char* what;
    std::string base;    // the enumerated record the case starts from
    std::string path;    // the record's path
    std::string serial;  // the record's serial
    bool opens;
    std::string openedPath;
  } const cases[] = {
      {"path and serial agree", pathA, pathA, "A1", true, pathA},
      {"no serial in the record", pathB, pathB, "", true, pathB},
      {"serial of the other device", pathA, pathA, "B2", true, pathB},
      {"empty path", pathA, "", "A1", true, pathA},
      {"nothing at the path", pathA, "usb:000:255.001", "B2", true, pathB},
      {"serial nobody has", pathA, pathA, "C3", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DeviceAddress record = RecordAt(c.base);
    // Only the path and the serial are replaced; the lock name stays that of the base record until
    // the open.
    std::snprintf(record.DevicePath, sizeof record.DevicePath, "%s", c.path.c_str());
    std::snprintf(record.SerialNumber, sizeof record.SerialNumber, "%s", c.serial.c_str());
    CUsbIO io(kTestControlId);
    EXPECT_EQ(io.InitializeDevice(&record), c.opens);
    EXPECT_EQ(io.IsOpen(), c.opens);
    if (c.opens) {
      EXPECT_EQ(std::string(io.GetDeviceAddress().DevicePath), c.openedPath);
      // The lock name must follow the scanner that was really opened. With the serial of the other
      // device the record comes in with the lock name of path A and must end with that of path B,
      // or two users of one scanner would lock different files.
      EXPECT_EQ(std::string(io.GetDeviceAddress().DeviceLockName), LockNameOf(c.openedPath));
      EXPECT_STREQ(io.GetLinkText(), "USB");
      EXPECT_STREQ(io.GetInterfaceName(), "USB");
    } else {
      EXPECT_EQ(io.GetLastStatus(), QX_NOT_FIND_SCANNER);
      EXPECT_STREQ(io.GetLinkText(), "USB Unlink");
    }
  }
}

TEST_F(UsbIo, EachDeviceKeepsItsOwnLinkSpeed) {
  auto slow = Attach(Profile("F", 12), 0);
  auto fast = Attach(Profile("H", 480), 1);
  EXPECT_EQ(Open(slow->Path())->LinkSpeed(), 12u);
  EXPECT_EQ(Open(fast->Path())->LinkSpeed(), 480u);
  // An object that was never opened has no speed and reports 0.
  EXPECT_EQ(CUsbIO(kTestControlId).LinkSpeed(), 0u);
}

TEST_F(UsbIo, CreateGivesAnOpenObjectOrNone) {
  auto s = Attach();
  DeviceAddress record = RecordAt(s->Path());
  IoObject* io = UsbCreateIo(record);
  ASSERT_NE(io, nullptr);
  EXPECT_TRUE(static_cast<CUsbIO*>(io)->IsOpen());
  // The caller owns the object that UsbCreateIo returns.
  delete io;
  std::snprintf(record.SerialNumber, sizeof record.SerialNumber, "other");
  // A failed open gives a null pointer, so a caller does not receive an object that is closed.
  EXPECT_EQ(CUsbIO::CreateUsbIo(record), nullptr);
}

// ---- Commands ----

TEST_F(UsbIo, InquiryRunsOverTheBus) {
  for (uint32_t speed : {12u, 480u}) {
    SCOPED_TRACE(speed);
    ScannerProfile p = Profile("I", speed);
    auto s = Attach(p);
    auto io = Open(s->Path());
    ASSERT_TRUE(io->IoLockStart());
    uint8_t block[512] = {};
    EXPECT_TRUE(io->InquiryPage0(block, sizeof block));
    // The first two bytes of a data-in answer carry the control ID and differ from the profile, so
    // the comparison starts at byte 2 and covers 263 bytes, up to the full answer length of 265.
    EXPECT_EQ(std::memcmp(block + 2, p.inquiry.data() + 2, 263), 0);
    EXPECT_TRUE(io->IoLockEnd());
    EXPECT_EQ(s->CountCommands(sim_op::kInquiry), 2u);
    EXPECT_EQ(s->UnexpectedTransfers(), 0u);
    // The transport is closed before its scanner leaves the bus.
    io.reset();
    s->Detach();
  }
}

// Every failure of the carriage gives -2023 (a check condition its sense code) with its log
// line, and the next command runs in step.
TEST_F(UsbIo, FailedCommandsAndTheNextOne) {
  const std::array<uint8_t, 5> wake = {0, 0, 1, 5, 1};
  // Each case pairs one fault with the status code and the log line it must leave. In the check
  // condition row 112 is the sense response code 0x70 in decimal, and 0x8001 is the ASC/ASCQ that
  // decodes to -2013.
  struct Case {
    const char* what;
    SimFault fault;
    bool send;  // a SEND of the wake request, else a READ of the device state
    int32_t code;
    const char* line;
  } const cases[] = {
      {"short data in", SimFault::Short(sim_op::kRead, SimPhase::DataIn, 3), false, QX_SYSTEM_ERROR,
       "Read data error only 3 bytes read"},
      {"stalled data in", SimFault::StallAt(sim_op::kRead, SimPhase::DataIn), false, QX_SYSTEM_ERROR,
       "<=WaitTestHandleFail,time_out=0"},
      {"wrong id in the data", SimFault::WrongId(sim_op::kRead, SimPhase::DataIn), false,
       QX_SYSTEM_ERROR, "Control ID not match."},
      {"stalled command block", SimFault::StallAt(sim_op::kRead, SimPhase::Command), false,
       QX_SYSTEM_ERROR, "Send scsi command error(A)"},
      {"short status", SimFault::Short(sim_op::kRead, SimPhase::Status, 2), false, QX_SYSTEM_ERROR,
       "Read status error, get 2 bytes"},
      {"wrong id in the status", SimFault::WrongId(sim_op::kRead, SimPhase::Status), false,
       QX_SYSTEM_ERROR, "Control ID not match."},
      {"undefined status", SimFault::BadStatus(sim_op::kRead, 1), false, QX_SYSTEM_ERROR,
       "Status return 1, undefined value"},
      {"short data out", SimFault::Short(sim_op::kSend, SimPhase::DataOut, 2), true,
       QX_SYSTEM_ERROR, "Write data error only 2 bytes written"},
      {"stalled data out", SimFault::StallAt(sim_op::kSend, SimPhase::DataOut), true,
       QX_SYSTEM_ERROR, "send data error"},
      {"check condition", SimFault::Check(sim_op::kRead, SimSense::Jam()), false, QX_PAPER_JAM,
       "FW Sense data -- ASC & ASCQ=8001 sense errorcode=112, LLD long-error=-2013"},
  };
  LogCapture log;
  SetSleepDivisor(10);
  auto s = Attach();
  auto io = Open(s->Path());
  ASSERT_TRUE(io->IoLockStart());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Without this a line logged by an earlier case could satisfy the check; two of the cases
    // expect the same text.
    log.Clear();
    s->InjectFault(c.fault);
    uint8_t buffer[5] = {};
    // Works on a copy, because the reads write into the buffer and the wake request has to stay
    // intact for the SEND cases.
    std::memcpy(buffer, wake.data(), sizeof buffer);
    const bool ok = c.send ? io->SendData(buffer, 5, kDataDeviceState)
                           : io->ReadData(buffer, 5, kDataDeviceState);
    EXPECT_FALSE(ok);
    EXPECT_EQ(io->GetLastStatus(), c.code);
    EXPECT_TRUE(log.HasLine(c.line)) << log.Text();
    s->ClearFaults();
    // Runs on the same open object without a new lock. It can succeed only if the data or status
    // left over from the failed command is gone.
    EXPECT_TRUE(io->ReadData(buffer, 5, kDataDeviceState));
    EXPECT_EQ(buffer[4], 1);
  }
  io->IoLockEnd();
}

TEST_F(UsbIo, OverLongDataPhaseFailsAndIsDropped) {
  LogCapture log;
  auto s = Attach();
  constexpr uint16_t kCode = 0x0099;
  s->SetReadHandler(kCode, [](SimContext&, const SimCommand& cmd, SimReply* reply) {
    // The block asks for 36 bytes and the scanner sends 76, so 40 bytes are still waiting after
    // the data phase.
    reply->DataIn({}, cmd.Length32() + 40);  // 40 bytes more than the block asked for
  });
  auto io = Open(s->Path());
  ASSERT_TRUE(io->IoLockStart());
  uint8_t answer[36] = {};
  EXPECT_FALSE(io->ReadData(answer, sizeof answer, kCode));
  EXPECT_EQ(io->GetLastStatus(), QX_SYSTEM_ERROR);
  EXPECT_TRUE(log.HasLine("Control ID not match.")) << log.Text();
  uint8_t state[5] = {};
  // If the surplus were still queued, this read would receive it in place of the device state.
  EXPECT_TRUE(io->ReadData(state, sizeof state, kDataDeviceState));
  io->IoLockEnd();
}

// Records the size of every bulk-in request on its way to the scanner.
class RecordingDevice : public VirtualUsbDevice {
 public:
  // Shares ownership of the scanner and passes the calls on to it, so the transport sees an
  // ordinary scanner while the requests are recorded.
  explicit RecordingDevice(std::shared_ptr<VirtualScanner> s) : s_(std::move(s)) {}
  UsbDeviceDescriptor DeviceDescriptor() override { return s_->DeviceDescriptor(); }
  bool StringDescriptor(uint8_t i, uint16_t l, std::vector<uint8_t>* out) override {
    return s_->StringDescriptor(i, l, out);
  }
  uint32_t SpeedMbps() override { return s_->SpeedMbps(); }
  int32_t ControlOut(const UsbSetup& u, const uint8_t* d, uint16_t n) override { return s_->ControlOut(u, d, n); }
  int32_t ControlIn(const UsbSetup& u, uint8_t* d, uint16_t n, uint32_t* t) override {
    return s_->ControlIn(u, d, n, t);
  }
  int32_t BulkOut(const uint8_t* d, uint32_t n, uint32_t* t) override { return s_->BulkOut(d, n, t); }
  int32_t BulkIn(uint8_t* d, uint32_t n, uint32_t* t) override {
    {
      // The mutex covers the vector alone. Its block ends before the call is forwarded, so a slow
      // transfer does not hold up a caller of Requests.
      std::lock_guard<std::mutex> lock(mutex_);
      // Records the length the host asked for, which can be more than the scanner delivers.
      requests_.push_back(n);
    }
    return s_->BulkIn(d, n, t);
  }
  int32_t InterruptIn(uint8_t* d, uint32_t n, uint32_t* t) override { return s_->InterruptIn(d, n, t); }
  void OnAttach() override { s_->OnAttach(); }
  // Returns a copy made under the mutex, so the caller can edit it while transfers go on.
  std::vector<uint32_t> Requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }

 private:
  std::shared_ptr<VirtualScanner> s_;
  std::mutex mutex_;
  std::vector<uint32_t> requests_;
};

TEST_F(UsbIo, SlowLinksReadInPieces) {
  // Two full chunks and a rest of 40400 bytes give three data requests on the links of 1 and 12
  // Mbps and one single request at 480. The 3-byte status follows in each case.
  constexpr uint32_t kLength = 2 * kUsbChunkBytes + 40400;
  struct Case {
    uint32_t speed;
    std::vector<uint32_t> requests;  // data pieces, then the status
  } const cases[] = {
      {12, {kUsbChunkBytes, kUsbChunkBytes, 40400, 3}},
      {1, {kUsbChunkBytes, kUsbChunkBytes, 40400, 3}},
      {480, {kLength, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.speed);
    auto scanner = VirtualScanner::Create(Profile("R", c.speed));
    scanner->SetReadHandler(kDataRaw, [](SimContext&, const SimCommand& cmd, SimReply* reply) {
      reply->produce = [](SimContext&, uint64_t offset, uint8_t* out, uint32_t count) {
        // Each byte is the low 8 bits of its offset times 7, so offset 40 gives 280 - 256 = 24.
        // The host can check every position without a second copy, and a byte lost between two
        // pieces shifts all that follow.
        for (uint32_t i = 0; i < count; ++i) out[i] = static_cast<uint8_t>((offset + i) * 7);
      };
      reply->phase = SimDataPhase::In;
      reply->length = cmd.Length32();
    });
    auto device = std::make_shared<RecordingDevice>(scanner);
    std::string path;
    ASSERT_EQ(VirtualUsbAttach(device, Port(), &path), kUsbOk);
    // The wrapper is attached without the fixture's Attach, so its path has to be recorded here
    // for TearDown to remove the lock file.
    Track(path);
    auto io = Open(path);
    ASSERT_TRUE(io->IoLockStart());
    std::vector<uint8_t> data(kLength);
    const size_t before = device->Requests().size();
    EXPECT_TRUE(io->ReadData(data.data(), kLength, kDataRaw));
    std::vector<uint32_t> requests = device->Requests();
    // Drops the requests made before the read, such as any from the open, and leaves those of this
    // one command.
    requests.erase(requests.begin(), requests.begin() + static_cast<long>(before));
    EXPECT_EQ(requests, c.requests);
    bool same = true;
    for (uint32_t i = 0; i < kLength && same; ++i) same = data[i] == static_cast<uint8_t>(i * 7);
    EXPECT_TRUE(same);
    io->IoLockEnd();
    io.reset();
    VirtualUsbDetach(path);
  }
}

TEST_F(UsbIo, DeviceThatDisappearsIsReopenedWhenItReturns) {
  LogCapture log;
  auto s = Attach();
  auto io = Open(s->Path());
  ASSERT_TRUE(io->IoLockStart());
  s->InjectFault(SimFault::DisappearAt(sim_op::kRead, SimPhase::DataIn));
  uint8_t state[5] = {};
  EXPECT_FALSE(io->ReadData(state, sizeof state, kDataDeviceState));
  EXPECT_EQ(io->GetLastStatus(), QX_SYSTEM_ERROR);
  EXPECT_TRUE(log.HasLine("Read data error(A)")) << log.Text();
  EXPECT_TRUE(log.HasLine("System return error code=" + std::to_string(kUsbNoDevice))) << log.Text();
  io->IoLockEnd();

  // Gone: the lock's check fails and the device is not found again.
  EXPECT_FALSE(io->CheckDevice());
  // A lock that cannot find its device must not stay held, which is why no IoLockEnd follows this
  // call.
  EXPECT_FALSE(io->IoLockStart());
  EXPECT_EQ(io->GetLastStatus(), QX_NOT_FIND_SCANNER);
  EXPECT_FALSE(io->IsLockHeld());
  // A command on the closed object fails as a transport error, so QX_SYSTEM_ERROR replaces the
  // QX_NOT_FIND_SCANNER left by the lock.
  EXPECT_FALSE(io->ReadData(state, sizeof state, kDataDeviceState));
  EXPECT_EQ(io->GetLastStatus(), QX_SYSTEM_ERROR);

  // Back on its port: the next lock reopens it.
  s->ClearFaults();
  // Returning to the same port matters, because the open object looks for its scanner by the
  // record it holds.
  ASSERT_EQ(s->Attach(Port()), kUsbOk);
  ASSERT_TRUE(io->IoLockStart());
  EXPECT_TRUE(io->ReadData(state, sizeof state, kDataDeviceState));
  EXPECT_EQ(state[4], 1);
  io->IoLockEnd();
}

// ---- Pass-through ----

TEST_F(UsbIo, PassThroughCarriesRawPhases) {
  auto s = Attach();
  auto io = Open(s->Path());
  ASSERT_TRUE(io->IoLockStart());
  io->SetLastStatus(-1234);  // pass-through leaves it alone

  // The block is built by hand: the opcode in byte 0, the control ID in bytes 1 and 2, and in byte
  // 10 the length of 5 that the bulk-in below asks for.
  uint8_t cdb[12] = {kOpInquiry};
  PutBE16(cdb + 1, kTestControlId);
  cdb[10] = 5;
  uint32_t moved = 0;
  EXPECT_TRUE(io->DoIoPass(QX_IOTYPE_CONTROL_OUT, cdb, sizeof cdb, &moved, 30));
  uint8_t head[5] = {};
  EXPECT_TRUE(io->DoIoPass(QX_IOTYPE_BULK_IN, head, sizeof head, &moved, 30));
  EXPECT_EQ(moved, 5u);
  // Bytes 3 and 4 of the answer state 265 even though the command asked for 5 bytes.
  EXPECT_EQ(GetBE16(head + 3), 265);
  uint8_t status[3] = {};
  // Pass-through does not fetch the status by itself. Left unread, it would be the next thing a
  // bulk-in receives.
  EXPECT_TRUE(io->DoIoPass(QX_IOTYPE_BULK_IN, status, sizeof status, &moved, 30));
  EXPECT_EQ(GetBE16(status), kTestControlId);
  EXPECT_EQ(status[2], 0);

  // A bulk-in asking more than the device sends fails with what arrived.
  EXPECT_TRUE(io->DoIoPass(QX_IOTYPE_CONTROL_OUT, cdb, sizeof cdb, &moved, 30));
  uint8_t more[10] = {};
  EXPECT_FALSE(io->DoIoPass(QX_IOTYPE_BULK_IN, more, sizeof more, &moved, 30));
  EXPECT_EQ(moved, 5u);
  // The short read used up the data phase, so the status is next in line and can still be read.
  EXPECT_TRUE(io->DoIoPass(QX_IOTYPE_BULK_IN, status, sizeof status, &moved, 30));

  // A SEND through the bulk-out phase.
  uint8_t send[12] = {kOpSend};
  // In a SEND block the data type stands in bytes 3 and 4 and the length in bytes 7 to 10, both
  // with the high byte first.
  PutBE16(send + 1, kTestControlId);
  PutBE16(send + 3, kDataDeviceState);
  PutBE32(send + 7, 5);
  uint8_t wake[5] = {0, 0, 1, 5, 1};
  // Pass-through takes the data as it is, so the control ID at its front is written here by hand.
  PutBE16(wake, kTestControlId);
  EXPECT_TRUE(io->DoIoPass(QX_IOTYPE_CONTROL_OUT, send, sizeof send, &moved, 30));
  EXPECT_TRUE(io->DoIoPass(QX_IOTYPE_BULK_OUT, wake, sizeof wake, &moved, 30));
  EXPECT_EQ(moved, 5u);
  EXPECT_TRUE(io->DoIoPass(QX_IOTYPE_BULK_IN, status, sizeof status, &moved, 30));
  EXPECT_EQ(status[2], 0);
  EXPECT_EQ(s->State().wakeRequests, 1u);

  s->PushButtonReport({1, 2, 3, 4, 5, 6, 7, 8});
  uint8_t report[8] = {};
  EXPECT_TRUE(io->DoIoPass(QX_IOTYPE_INTERRUPT_IN, report, sizeof report, &moved, 30));
  EXPECT_EQ(moved, 8u);
  EXPECT_EQ(report[7], 8);

  // Three calls that are refused: a transfer type that is not known, a null buffer with a length,
  // and 0x10000 bytes, one more than the 16-bit length field of a USB control transfer can hold.
  EXPECT_FALSE(io->DoIoPass(7, report, sizeof report, &moved, 30));
  EXPECT_FALSE(io->DoIoPass(QX_IOTYPE_BULK_IN, nullptr, 4, &moved, 30));
  EXPECT_FALSE(io->DoIoPass(QX_IOTYPE_CONTROL_OUT, cdb, 0x10000, &moved, 30));
  EXPECT_EQ(io->GetLastStatus(), -1234);
  io->IoLockEnd();
  EXPECT_EQ(s->UnexpectedTransfers(), 0u);
}

// ---- Buttons ----

TEST_F(UsbIo, ButtonReadGivesAReportOrZeros) {
  auto s = Attach();
  auto io = Open(s->Path());
  uint8_t status[8];
  // Filled with 0xEE so that the zeros expected below must have been written by the call. Having
  // no report is a success with eight zero bytes, not a failure.
  std::memset(status, 0xEE, sizeof status);
  EXPECT_TRUE(io->GetButtonStatus(status));
  EXPECT_EQ(std::vector<uint8_t>(status, status + 8), std::vector<uint8_t>(8, 0));

  // A report already waiting completes the read at once and is returned.
  s->PushButtonReport({0x10, 0, 0, 0, 0, 0, 0, 0x80});
  EXPECT_TRUE(io->GetButtonStatus(status));
  EXPECT_EQ(status[0], 0x10);
  EXPECT_EQ(status[7], 0x80);
  // A report is handed out once; the next read finds none and gives zeros again.
  EXPECT_TRUE(io->GetButtonStatus(status));
  EXPECT_EQ(status[0], 0);
  EXPECT_FALSE(io->GetButtonStatus(nullptr));
}

TEST_F(UsbIo, ButtonReadWaitsOutAnotherHolderAndFollowsTheDevice) {
  auto s = Attach();
  auto reader = Open(s->Path());
  auto holder = Open(s->Path());
  ASSERT_TRUE(holder->IoLockStart());
  // The report is queued while the other object holds the lock, so the reader gets zeros first and
  // this same report after the release.
  s->PushButtonReport({7, 0, 0, 0, 0, 0, 0, 0});
  uint8_t status[8] = {};
  // The interface belongs to the lock holder: no report can be read now, none is lost.
  EXPECT_TRUE(reader->GetButtonStatus(status));
  EXPECT_EQ(status[0], 0);
  holder->IoLockEnd();
  EXPECT_TRUE(reader->GetButtonStatus(status));
  EXPECT_EQ(status[0], 7);

  // Unplugged: the read reopens through the lock, which finds nothing.
  s->Detach();
  // Failure is kept for a missing device. An idle or busy scanner gives true with zeros, so a
  // caller can tell the two apart by the return value.
  EXPECT_FALSE(reader->GetButtonStatus(status));
  EXPECT_EQ(reader->GetLastStatus(), QX_NOT_FIND_SCANNER);
  ASSERT_EQ(s->Attach(Port()), kUsbOk);
  s->PushButtonReport({9, 0, 0, 0, 0, 0, 0, 0});
  EXPECT_TRUE(reader->GetButtonStatus(status));
  EXPECT_EQ(status[0], 9);
}

// The button wait shares the handle with the commands of the lock holder in the same process,
// and closing the device ends a wait that is running.
TEST_F(UsbIo, ButtonWaitBesideCommands) {
  auto s = Attach();
  auto io = Open(s->Path());
  ASSERT_TRUE(io->IoLockStart());
  // Atomic because the reader thread sets it while the main thread may still be working; it also
  // ends the polling loop.
  std::atomic<bool> seen{false};
  // The reader polls until the report comes (bounded by time, not by a count of polls that a
  // loaded machine may use up before the report is pushed).
  std::thread reader([&] {
    uint8_t status[8] = {};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!seen && std::chrono::steady_clock::now() < deadline) {
      if (io->GetButtonStatus(status) && status[0] == 0x42) seen = true;
    }
  });
  uint8_t state[5] = {};
  // These commands run while the reader polls on the same object, and each must succeed although a
  // button wait may be open at that moment.
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(io->ReadData(state, sizeof state, kDataDeviceState));
  s->PushButtonReport({0x42, 0, 0, 0, 0, 0, 0, 0});
  reader.join();
  EXPECT_TRUE(seen);
  io->IoLockEnd();

  std::thread waiter([&] {
    uint8_t status[8] = {};
    // A wait that is cut short by closing the device still returns true, as a wait without a
    // report does.
    EXPECT_TRUE(io->GetButtonStatus(status));
  });
  // With the fixture's divisor of 10 this is about 10 ms of real time.
  SleepMs(100);  // divided by the test clock: the wait is usually running now
  io->TerminateDevice();
  // Joined before IsOpen is checked, so the waiter has left the object by then.
  waiter.join();
  EXPECT_FALSE(io->IsOpen());
  EXPECT_EQ(s->UnexpectedTransfers(), 0u);
}

// ---- Two users of one scanner ----

TEST_F(UsbIo, TwoObjectsTakeTheScannerInTurn) {
  auto s = Attach();
  auto first = Open(s->Path());
  auto second = Open(s->Path());
  ASSERT_TRUE(first->IoLockStart());
  // The short deadline makes the refused lock return soon; the fixture's 5000 would be waited out
  // in full.
  SetDeviceLockDeadline(50);
  EXPECT_FALSE(second->IoLockStart());
  EXPECT_EQ(second->GetLastStatus(), QX_DRIVER_BUSY);
  uint8_t state[5] = {};
  // The refused attempt must leave the holder's lock and its commands undisturbed.
  EXPECT_TRUE(first->ReadData(state, sizeof state, kDataDeviceState));
  first->IoLockEnd();

  SetDeviceLockDeadline(5000);
  ASSERT_TRUE(second->IoLockStart());
  EXPECT_TRUE(second->ReadData(state, sizeof state, kDataDeviceState));
  second->IoLockEnd();
  ASSERT_TRUE(first->IoLockStart());
  EXPECT_TRUE(first->ReadData(state, sizeof state, kDataDeviceState));
  first->IoLockEnd();
  EXPECT_EQ(s->UnexpectedTransfers(), 0u);
}

char ReadByte(int fd) {
  char c = 0;
  // Gives '?' on an error or at the end of the pipe, so a child that dies before writing shows up
  // as a wrong byte.
  return ::read(fd, &c, 1) == 1 ? c : '?';
}

// A second process that reaches the same scanner shares its lock file: it waits while this
// process holds the lock and runs its commands once it is released. (A virtual scanner is its
// process's own, so the child's stands in for the shared device under this one's lock name.)
TEST_F(UsbIo, SecondProcessGetsTheScannerAfterTheFirst) {
  const uint8_t port = Port();  // the child's Port() would differ
  auto s = Attach();
  const std::string sharedPath = s->Path();
  auto io = Open(s->Path());
  ASSERT_TRUE(io->IoLockStart());
  int waited[2];
  ASSERT_EQ(pipe(waited), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  // The child leaves through _exit on each path, so it does not run the test framework or the
  // fixture's teardown a second time. The codes 10 to 14 tell which step failed.
  if (child == 0) {
    // The fork copied the parent's virtual bus along with its scanner, so the port has to be
    // cleared before the child can attach its own there.
    VirtualUsbDetachAll();
    auto own = VirtualScanner::Create(Profile());
    if (own->Attach(port) != kUsbOk) _exit(10);
    CUsbIO mine(kTestControlId);
    DeviceAddress record = RecordAt(own->Path());
    IoObject::GetLockName(sharedPath.c_str(), record.DeviceLockName, sizeof record.DeviceLockName);
    // Opening does not need the lock, so it must succeed while the parent still holds it.
    if (!mine.InitializeDevice(&record)) _exit(11);
    // The first attempt has to fail with QX_DRIVER_BUSY, since the parent releases the lock only
    // after it has read the byte sent below.
    SetDeviceLockDeadline(50);
    const bool early = mine.IoLockStart();
    const bool busy = !early && mine.GetLastStatus() == QX_DRIVER_BUSY;
    // Sent whether or not the first attempt went as expected, so the parent is not left waiting;
    // the verdict follows in the exit code.
    char c = 'W';
    (void)!::write(waited[1], &c, 1);
    if (!busy) _exit(12);
    // Long enough for the parent to read the byte and release the lock while this call waits.
    SetDeviceLockDeadline(10000);
    if (!mine.IoLockStart()) _exit(13);
    uint8_t block[512] = {};
    const bool inquired = mine.InquiryPage0(block, sizeof block);
    mine.IoLockEnd();
    _exit(inquired ? 0 : 14);
  }
  ::close(waited[1]);
  // The parent has closed its own write end by now, so the read ends if the child exits without a
  // word.
  EXPECT_EQ(ReadByte(waited[0]), 'W');
  io->IoLockEnd();
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // Rules out a child ended by a signal, for which the exit code would mean nothing.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  ::close(waited[0]);
}

}  // namespace
