// The job start over a scripted device: its command sequence, the job flags, the blocks it
// sends, every failure code, and that a failed start gives back exactly the lock and unit taken.
#include "pipeline/JobStart.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "device/ScriptedIo.h"
#include "device/WindowDescriptor.h"
#include "core/DeviceContext.h"
#include "pipeline/JobBuffers.h"
#include "pipeline/Pipe.h"
#include "pipeline/QxJfifWriter.h"
#include "pipeline/StageImplementations.h"
#include "platform/Alloc.h"
#include "platform/ByteOrder.h"
#include "platform/System.h"
#include "platform/SystemFolder.h"
#include "support/InquiryBlock.h"
#include "support/LogCapture.h"
#include "support/TestScanner.h"
#include "support/Watchdog.h"

using namespace std::chrono_literals;
using namespace qx;
using qxtest::Answer;
using qxtest::Bytes;

namespace {

// A transport whose first two steps can fail on request.
class StartIo : public qxtest::ScriptedIo {
 public:
  // Sets the status before returning false, because a failed start is expected to report the I/O
  // object's own status: with failPrepare set, LastError must come out as QX_SYSTEM_ERROR.
  bool PrepareReadImage() override {
    if (failPrepare) lastStatus = QX_SYSTEM_ERROR;
    return !failPrepare;
  }
  // A refused lock returns before the base class is called, so the lock is not taken and
  // IsLockHeld() still tells the truth afterwards.
  bool IoLockStart() override {
    if (failLock) {
      lastStatus = QX_DRIVER_BUSY;
      return false;
    }
    return ScriptedIo::IoLockStart();
  }
  bool failPrepare = false;
  bool failLock = false;
};

// A model whose duplex interleave counts lines and whose image list can be set.
class JobScanner : public qxtest::TestScanner {
 public:
  using TestScanner::TestScanner;
  bool GetDuplexInterleave(uint32_t* value) const override {
    *value = duplexInterleave;
    return true;
  }
  // Indexes 0 and 1 share one list; a higher index, or an empty vector, yields count 0 with a null
  // pointer. The pointer leads into the vector's own storage, so a test must release the running
  // job before it assigns a new list.
  void GetImageProcessList(uint32_t which, uint32_t* count, const StageEntry** list) const override {
    *count = which <= 1 ? static_cast<uint32_t>(stages.size()) : 0;
    *list = *count != 0 ? stages.data() : nullptr;
  }
  std::vector<StageEntry> stages;
};

// Stands in for the I/O thread and ends at once, so no worker sends commands of its own and the
// log holds just what the start and the release sent.
uint32_t IdleThread(void*) { return 0; }

// Waits on its input until the tear-down closes the job's pipes.
template <PipeSlot input>
uint32_t WaitingThread(void* argument) {
  // The thread argument is the device context, from which each instance looks up the pipe of its
  // own slot.
  auto* ctx = static_cast<DeviceContext*>(argument);
  uint8_t byte;
  // A job that does not wire this slot leaves it null, and the thread then ends immediately.
  // Otherwise it drops one byte at a time until Read reports failure.
  if (Pipe* pipe = ctx->job.PipeSlots[input]) {
    while (pipe->Read(1, &byte)) {
    }
  }
  return 0;
}

// SetUp requires LoadInquiry to accept this block, so a change to one of these fields can stop the
// whole fixture before a test body runs.
qxtest::InquiryBlock Inquiry() {
  qxtest::InquiryBlock b;
  b.Set24(51, 0x1FFFF).Set16(54, 0xFC).Set16(56, 0x3000);
  b.Set16(58, 600).Set16(60, 600).Set16(62, 600);
  b.Set8(88, 0x24).Set8(92, 0x7F).Set8(93, 0xC8).Set16(94, 50);
  return b;
}

// The baseline job that tests modify: one side from the feeder, raw gray. The sizes must agree
// with each other: 400 pixels of 8 bits make 400 bytes per line, so a test that moves to 24 bits
// also raises dwBytesPerLine to 1200. Fields not named here are zero.
ScanParameter FeederGray() {
  ScanParameter p{};
  p.wVersion = 200;
  p.wSize = sizeof p;
  p.wXRes = p.wYRes = 200;
  p.dwPixelNum = 400;
  p.dwLineNum = 300;
  p.dwBytesPerLine = 400;
  p.dwScanMode = 2;
  p.wScanMethod = 1;
  p.byBitsPerPixel = 8;
  return p;
}

// The value sits in byte 4 of the reply. The failure table shows how the start reads it: 1 is
// ready, 0 asleep, 2 warming up.
Answer State(uint8_t value) { return qxtest::Data({0x12, 0x34, 0, 0, value}); }
// Same layout as State, but as the answer to the media check E8: status 1 lets the job go on, 0
// ends it with QX_NO_PAPER_IN_ADF.
Answer Paper(uint8_t status) { return qxtest::Data({0x12, 0x34, 0, 0, status}); }
// Mode in byte 4, interleave line count big-endian in bytes 5 and 6: Duplex(1, 2) ends in 01 00
// 02.
Answer Duplex(uint8_t mode, uint16_t lines = 0) {
  Bytes b{0x12, 0x34, 0, 0, mode, 0, 0};
  PutBE16(&b[5], lines);
  return qxtest::Data(b);
}

class JobStartTest : public ::testing::Test {
 public:
  // The device must be initialised and the inquiry loaded before the context points at them. Each
  // worker procedure is replaced by a harmless one, so a start can create real threads and wire
  // real pipes without processing an image.
  void SetUp() override {
    ASSERT_TRUE(InitDeviceContext(&ctx));
    DeviceAddress address{};
    ASSERT_TRUE(io.InitializeDevice(&address));
    ASSERT_TRUE(scanner.LoadInquiry(Inquiry()));
    ctx.io = &io;
    ctx.scanner = &scanner;
    JobThreadEntry* t = JobThreadTable();
    t[kThreadJpegEncode].proc = WaitingThread<kSlotJpegEncodeInFront>;
    t[kThreadImageProcess].proc = WaitingThread<kSlotIpInFront>;
    t[kThreadJpegDecode].proc = WaitingThread<kSlotJpegDecodeInFront>;
    // DeIR and DeMux both wait on the I/O front pipe, as each would take its input straight from
    // the I/O thread.
    t[kThreadDeIR].proc = WaitingThread<kSlotIoFront>;
    t[kThreadDeMux].proc = WaitingThread<kSlotIoFront>;
    t[kThreadIO].proc = IdleThread;
    Use(FeederGray());
  }
  // The release comes first, while the device, the pipes and the replaced thread procedures still
  // exist. The thread table and the allocation failure setting outlive the fixture, so they are
  // restored for the next test.
  void TearDown() override {
    AbandonJobStart(&ctx);
    io.TerminateDevice();
    FreeDeviceContext(&ctx);
    ResetJobThreadTable();
    FailAllocationsClear();
  }

  void Use(const ScanParameter& p) { scanner.SetScanParameter(p); }

  // The commands sent so far: opcode, and the data type of READ and SEND ("A8:A0").
  std::vector<std::string> Commands() const {
    std::vector<std::string> out;
    for (const auto& e : io.log) {
      char text[16];
      // READ (A8) and SEND (AA) share one opcode across many data types, so byte 4 is added to
      // tell them apart; other commands show the opcode alone.
      if (e.cdb.bytes[0] == 0xA8 || e.cdb.bytes[0] == 0xAA) {
        std::snprintf(text, sizeof text, "%02X:%02X", e.cdb.bytes[0], e.cdb.bytes[4]);
      } else {
        std::snprintf(text, sizeof text, "%02X", e.cdb.bytes[0]);
      }
      out.push_back(text);
    }
    return out;
  }
  // Gives the first match, or null when there is none; a negative dataType matches any type. The
  // result points into io.log, so it must not be used after the log is cleared.
  const qxtest::Exchange* Find(uint8_t opcode, int dataType = -1) const {
    for (const auto& e : io.log) {
      if (e.cdb.bytes[0] == opcode && (dataType < 0 || e.cdb.bytes[4] == dataType)) return &e;
    }
    return nullptr;
  }
  // The condition is a bool, so each matching exchange adds 1 and the others add 0.
  size_t Count(uint8_t opcode, int dataType = -1) const {
    size_t n = 0;
    for (const auto& e : io.log) {
      n += e.cdb.bytes[0] == opcode && (dataType < 0 || e.cdb.bytes[4] == dataType);
    }
    return n;
  }
  // Replies are used up in the order they are queued, which must be the order of the commands E6,
  // E8, A8:A0, E4. A test whose job sends more commands queues their replies after this call.
  void ScriptReadyFeeder() {
    io.Expect(qxtest::Good());  // reserve unit
    io.Expect(Paper(1));
    io.Expect(State(1));
    io.Expect(qxtest::Good());  // window
  }
  // The start creates threads that block on pipes, so a wiring mistake could hang it; the watchdog
  // limits the wait to ten seconds.
  bool Start() {
    qxtest::Watchdog dog(10s, "job start");
    return StartJob(&ctx);
  }

  qxtest::LogCapture log;
  // Points at io and scanner, which are declared later and so destroyed earlier; TearDown
  // therefore frees the context before any member goes away.
  DeviceContext ctx{};
  StartIo io;
  JobScanner scanner;
};

TEST_F(JobStartTest, FeederJobCommandsFlagsAndWhatItHolds) {
  ScanParameter p = FeederGray();
  p.dwExtParam0 = 0x40;  // skew goes on as a message; multifeed too (bits 4-5 clear)
  Use(p);
  ScriptReadyFeeder();
  ASSERT_TRUE(Start()) << ctx.status.LastError;
  EXPECT_EQ(Commands(), (std::vector<std::string>{"E6", "E8", "A8:A0", "E4"}));
  EXPECT_EQ(io.log[0].cdb.bytes[11], 2);  // the unit reserved with argument 2
  EXPECT_EQ(ctx.job.JobStarted.load(), 1u);
  EXPECT_EQ(ctx.job.JobRunning.load(), 1u);
  EXPECT_TRUE(io.IsLockHeld());
  EXPECT_EQ(ctx.page.SavedPaperStatus, 1);
  EXPECT_EQ(ctx.flags.GoOnMultiFeed, 1u);
  EXPECT_EQ(ctx.flags.GoOnSkew, 1u);
  EXPECT_EQ(ctx.flags.ContinuousScan, 0u);
  EXPECT_EQ(ctx.flags.TwoSided, 0u);
  EXPECT_EQ(ctx.job.JobPipelineFlags, 0);
  // Unary plus yields a copy, so the reference parameter of EXPECT_EQ binds to a temporary and not
  // to the structure's member.
  EXPECT_EQ(+ctx.job.ReadApParameter.dwScanMode, 2u);
  EXPECT_EQ(ctx.job.ReadWorkingScanMethod, 1);
  EXPECT_TRUE(log.Has("<=StartJob() ret=1"));

  // The window the device got is the scanner's own descriptor of the working parameters.
  uint8_t window[kWindowDescriptorLength];
  ASSERT_TRUE(BuildWindowDescriptor(&ctx, window));
  EXPECT_EQ(Find(0xE4)->out, Bytes(window, window + sizeof window));

  // A second call while the job runs does nothing more.
  io.log.clear();
  EXPECT_TRUE(Start());
  EXPECT_TRUE(io.log.empty());

  // The release sends E7 with the same argument 2 that E6 used, and drops the lock.
  AbandonJobStart(&ctx);
  EXPECT_EQ(Commands(), (std::vector<std::string>{"E7"}));
  EXPECT_EQ(io.log[0].cdb.bytes[11], 2);
  EXPECT_FALSE(io.IsLockHeld());
}

TEST_F(JobStartTest, FlatbedAndReadModeSkipTheMediaCheck) {
  ScanParameter p = FeederGray();
  // Method 0 is the flatbed, which has no feeder to ask: E8 is missing from the sequence and no
  // Paper reply is queued. The window command has no scripted reply either, and the start is still
  // expected to succeed.
  p.wScanMethod = 0;
  Use(p);
  io.Expect(qxtest::Good());
  io.Expect(State(1));
  ASSERT_TRUE(Start()) << ctx.status.LastError;
  EXPECT_EQ(Commands(), (std::vector<std::string>{"E6", "A8:A0", "E4"}));
  AbandonJobStart(&ctx);
  // Cleared by hand so that the next Start begins a fresh job and does not count as a second call
  // on a started one.
  ctx.job.JobStarted = 0;

  // Read mode sends the gathered image first: its block (length from byte 3), then the data.
  io.log.clear();
  Use(FeederGray());
  ctx.page.ReadMode = 1;
  // Byte 3 of the block gives its length, hence the 20 bytes expected in the first SEND below.
  ctx.setup.SendImageBlock[3] = 20;
  ctx.setup.SendImageSize = 6;
  // The start takes this buffer over: afterwards the pointer is null and the size 0, so the test
  // allocates with QxAlloc and does not free it.
  ctx.setup.SendImageData = static_cast<uint8_t*>(QxAlloc(6));
  std::memcpy(ctx.setup.SendImageData, "abcdef", 6);
  io.Expect(qxtest::Good());
  io.Expect(qxtest::Good());
  io.Expect(qxtest::Good());
  io.Expect(State(1));
  ASSERT_TRUE(Start()) << ctx.status.LastError;
  EXPECT_EQ(Commands(), (std::vector<std::string>{"E6", "AA:9A", "AA:00", "A8:A0", "E4"}));
  EXPECT_EQ(io.log[1].out.size(), 20u);
  EXPECT_EQ(io.log[2].out, (Bytes{'a', 'b', 'c', 'd', 'e', 'f'}));
  EXPECT_EQ(ctx.setup.SendImageData, nullptr);
  EXPECT_EQ(ctx.setup.SendImageSize, 0u);
  // Neither start in this test sent E8, so this 1 cannot come from a media reply of the device.
  EXPECT_EQ(ctx.page.SavedPaperStatus, 1);
}

// One way to make the start fail. The arrange callbacks reach io through a JobStartTest reference,
// which works because the fixture's members are public.
struct FailureCase {
  const char* name;
  std::function<void(JobStartTest&)> arrange;
  int32_t code;  // 0: the I/O object's status of the failed command
  std::vector<std::string> commands;  // what the device saw, the release included
};

// Each case scripts the device up to the failing step. E7 is expected exactly where E6 succeeded:
// a refused reservation must not be released, and a failure before it sends nothing at all. E3
// follows directly after each command that ended in a check condition.
TEST_F(JobStartTest, EveryFailureGivesBackExactlyWhatWasTaken) {
  // Makes the first command, E6, end in a check condition with the given sense data.
  auto check = [](Answer sense) {
    return [sense](JobStartTest& t) { t.io.ExpectCheck(sense); };
  };
  const FailureCase cases[] = {
      {"prepare fails", [](JobStartTest& t) { t.io.failPrepare = true; }, QX_SYSTEM_ERROR, {}},
      {"lock not obtained", [](JobStartTest& t) { t.io.failLock = true; }, QX_DRIVER_BUSY, {}},
      {"unit not reserved", check(qxtest::Sense(2, 0x0400)), 0, {"E6", "E3"}},
      {"no paper before the ready check",
       [](JobStartTest& t) {
         t.io.Expect(qxtest::Good());
         t.io.Expect(Paper(0));
       },
       QX_NO_PAPER_IN_ADF, {"E6", "E8", "E7"}},
      {"media check fails",
       [](JobStartTest& t) {
         t.io.Expect(qxtest::Good());
         t.io.ExpectCheck(qxtest::Sense(3, 0x8001));
       },
       0, {"E6", "E8", "E3", "E7"}},
      {"asleep: woken, tried again later",
       [](JobStartTest& t) {
         // Four replies, because the start reacts to state 0 by sending the wake-up AA:A0 before
         // it gives up; the caller is expected to try again.
         t.io.Expect(qxtest::Good());
         t.io.Expect(Paper(1));
         t.io.Expect(State(0));
         t.io.Expect(qxtest::Good());
       },
       QX_SCANNER_ASLEEP, {"E6", "E8", "A8:A0", "AA:A0", "E7"}},
      {"warming up",
       [](JobStartTest& t) {
         t.io.Expect(qxtest::Good());
         t.io.Expect(Paper(1));
         t.io.Expect(State(2));
       },
       QX_SCANNER_WARM_UP, {"E6", "E8", "A8:A0", "E7"}},
      {"window refused",
       [](JobStartTest& t) {
         t.io.Expect(qxtest::Good());
         t.io.Expect(Paper(1));
         t.io.Expect(State(1));
         t.io.ExpectCheck(qxtest::Sense(5, 0x2600));
       },
       0, {"E6", "E8", "A8:A0", "E4", "E3", "E7"}},
      {"wiring thread not built",
       [](JobStartTest& t) {
         // All device commands succeed here; the missing procedure shows up after the window has
         // gone out, so the unit and lock must still be given back.
         t.ScriptReadyFeeder();
         JobThreadTable()[kThreadIO].proc = nullptr;
       },
       QX_PARAMETER_CHECK_ERROR, {"E6", "E8", "A8:A0", "E4", "E7"}},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    io.log.clear();
    // A case may stop before using up its replies; any left over would answer the wrong command in
    // the next case.
    io.script.clear();
    io.failPrepare = io.failLock = false;
    // Undoes the case that sets this entry to null, so the order of the table does not matter.
    JobThreadTable()[kThreadIO].proc = IdleThread;
    ctx.status.LastError = 0;
    c.arrange(*this);
    EXPECT_FALSE(Start());
    // Code 0 stands for "whatever the transport reported", read after the start because the status
    // comes from the failed command itself.
    const int32_t expected = c.code != 0 ? c.code : io.GetLastStatus();
    EXPECT_EQ(ctx.status.LastError, expected);
    // Without this check, a case with code 0 would also pass when neither the context nor the
    // transport had recorded an error.
    EXPECT_NE(ctx.status.LastError, 0);
    EXPECT_EQ(Commands(), c.commands);
    EXPECT_FALSE(io.IsLockHeld());
    EXPECT_EQ(ctx.job.JobStarted.load(), 0u);
    EXPECT_EQ(ctx.job.JobRunning.load(), 0u);
    // Pipes, buffers and the I/O thread must be gone too, whether or not the start got as far as
    // creating them.
    EXPECT_EQ(ctx.job.PipeSlots[kOwnedPipeFirst], nullptr);
    EXPECT_EQ(ctx.job.JobBuffers[kBufTransfer], nullptr);
    EXPECT_FALSE(HandleIsValid(&ctx.job.IoThread.handle));
    // A later release gives nothing back twice.
    io.log.clear();
    AbandonJobStart(&ctx);
    EXPECT_TRUE(io.log.empty());
  }
}

TEST_F(JobStartTest, DuplexModesSetTheFlags) {
  // One row per mode the device can answer. Modes 1 to 3 deliver mixed sides that need the demux
  // thread; 2 and 3 also fix the end-of-page mark at 1 and 0. Modes 4 and 5 count as one-sided.
  // Modes 6 and 7 set a flag of their own but add no bit to the pipeline flags.
  struct Case {
    uint8_t mode;
    uint32_t twoSided, demux, eof, hn508;
    int eopMark;  // -1: the scanner's answer (0 here)
    uint8_t flags;
  } cases[] = {
      {0, 1, 0, 0, 0, -1, kFlagTwoSided},
      {1, 1, 1, 0, 0, -1, kFlagTwoSided | kFlagDemuxDuplex},
      {2, 1, 1, 0, 0, 1, kFlagTwoSided | kFlagDemuxDuplex},
      {3, 1, 1, 0, 0, 0, kFlagTwoSided | kFlagDemuxDuplex},
      {4, 0, 0, 0, 0, -1, 0},
      {5, 0, 0, 0, 0, -1, 0},
      {6, 1, 0, 1, 0, -1, kFlagTwoSided},
      {7, 1, 0, 0, 1, -1, kFlagTwoSided},
  };
  ScanParameter p = FeederGray();
  // Method 4 asks for both sides, which makes the start read the transfer mode with A8:B2 once the
  // window is accepted.
  p.wScanMethod = 4;
  Use(p);
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.mode));
    io.log.clear();
    ScriptReadyFeeder();
    // Every row gets 2 interleave lines, yet only the demuxing modes turn them into bytes: 2 x 400
    // = 800. The others must leave the byte count at 0.
    io.Expect(Duplex(c.mode, 2));
    ASSERT_TRUE(Start()) << ctx.status.LastError;
    EXPECT_EQ(Commands(), (std::vector<std::string>{"E6", "E8", "A8:A0", "E4", "A8:B2"}));
    EXPECT_EQ(ctx.flags.DuplexTransferMode, c.mode);
    EXPECT_EQ(ctx.flags.TwoSided, c.twoSided);
    EXPECT_EQ(ctx.flags.DemuxDuplex, c.demux);
    EXPECT_EQ(ctx.flags.EofDuplex, c.eof);
    EXPECT_EQ(ctx.flags.Hn508Duplex, c.hn508);
    EXPECT_EQ(ctx.flags.EopMark, static_cast<uint32_t>(c.eopMark < 0 ? 0 : c.eopMark));
    EXPECT_EQ(ctx.job.JobPipelineFlags, c.flags);
    // Interleave of 2 lines of 400 bytes.
    EXPECT_EQ(ctx.flags.DuplexInterleaveBytes, c.demux ? 800u : 0u);
    AbandonJobStart(&ctx);
    ctx.job.JobStarted = 0;
  }
}

// Compressed sides end at sizes of their own, which the parallel flow of mode 0 (its rear counted
// by its front) cannot carry: such a job reads the blocks in turn, as mode 7 does. Raw lines and
// the other modes keep the device's mode.
TEST_F(JobStartTest, CompressedSidesOfModeZeroAreReadInTurn) {
  // deviceMode is what the device answers, jobMode what the start settles on. Gray JPEG in mode 0
  // becomes 7, raw gray in mode 0 stays 0, and gray JPEG in mode 4 or 6 is left alone.
  struct Case {
    uint32_t scanMode;
    uint8_t deviceMode;
    uint32_t jobMode, hn508;
  } const cases[] = {
      {0x6000002, 0, 7, 1}, {0x3000004, 0, 7, 1}, {2, 0, 0, 0}, {0x6000002, 4, 4, 0}, {0x6000002, 6, 6, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.scanMode) + " in mode " + std::to_string(c.deviceMode));
    ScanParameter p = FeederGray();
    p.wScanMethod = 4;
    p.dwScanMode = c.scanMode;
    // The colour mode needs three bytes per pixel, so the line grows from 400 to 1200 bytes.
    if (c.scanMode == 0x3000004) {
      p.byBitsPerPixel = 24;
      p.dwBytesPerLine = p.dwPixelNum * 3;
    }
    Use(p);
    io.log.clear();
    ScriptReadyFeeder();
    io.Expect(Duplex(c.deviceMode));
    ASSERT_TRUE(Start()) << ctx.status.LastError;
    EXPECT_EQ(ctx.flags.DuplexTransferMode, c.jobMode);
    // The replaced mode must reach the scanner object as well as the job flags; if they differed,
    // code asking one or the other would read the sides differently.
    EXPECT_EQ(scanner.GetDuplexTransferMode(), c.jobMode);
    EXPECT_EQ(ctx.flags.Hn508Duplex, c.hn508);
    EXPECT_EQ(ctx.flags.TwoSided, c.deviceMode == 4 ? 0u : 1u);
    AbandonJobStart(&ctx);
    ctx.job.JobStarted = 0;
  }
}

TEST_F(JobStartTest, RefusedDuplexAndJpegCombinations) {
  // ctrlMode 4 is continuous feeding. The refusal depends on the mode the device answers, so it
  // can come only after A8:B2, when the window is already out; E7 must then follow. Mode 8 lies
  // just past the known range 0 to 7.
  struct Case {
    const char* name;
    uint32_t scanMode;
    uint16_t ctrlMode;
    uint8_t mode;
  } cases[] = {
      {"mode 4, continuous", 2, 4, 4},
      {"mode 5, continuous", 2, 4, 5},
      {"JPEG, continuous, any mode", 0x6000002, 4, 0},
      {"unknown mode", 2, 0, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScanParameter p = FeederGray();
    p.wScanMethod = 4;
    p.dwScanMode = c.scanMode;
    p.wCtrlMode = c.ctrlMode;
    Use(p);
    io.log.clear();
    ScriptReadyFeeder();
    io.Expect(Duplex(c.mode));
    EXPECT_FALSE(Start());
    EXPECT_EQ(ctx.status.LastError, QX_PARAMETER_CHECK_ERROR);
    EXPECT_EQ(Commands(), (std::vector<std::string>{"E6", "E8", "A8:A0", "E4", "A8:B2", "E7"}));
    EXPECT_FALSE(io.IsLockHeld());
  }
  // A one-sided JPEG job may feed continuously.
  ScanParameter p = FeederGray();
  // The same mode and control bits as the refused JPEG row, but with method 1: no second side, so
  // no A8:B2 and no reply for it.
  p.dwScanMode = 0x6000002;
  p.wCtrlMode = 4;
  Use(p);
  io.log.clear();
  ScriptReadyFeeder();
  EXPECT_TRUE(Start()) << ctx.status.LastError;
  EXPECT_EQ(ctx.flags.ContinuousScan, 1u);
  EXPECT_EQ(ctx.flags.DeviceJpeg, 1u);
}

TEST_F(JobStartTest, HardwareImageProcessingBlocks) {
  HWImageProcParam front{}, rear{};
  // The two sides differ in byAutoColor alone, so its value in a sent block shows which side's
  // parameters were used.
  front.wVersion = rear.wVersion = 200;
  front.byAutoColor = 1;
  rear.byAutoColor = 2;
  // Method 4 with equal settings sends one block, marked side 0, for both sides; different
  // settings send side 0 and then side 1. Method 5 sends the rear block alone, and method 1
  // ignores the rear settings even though they differ.
  struct Case {
    const char* name;
    uint16_t method;
    bool differ;
    std::vector<uint8_t> sides;  // block byte 4 of each block, in order
    std::vector<uint8_t> autoColor;
  } cases[] = {
      {"two sides alike", 4, false, {0}, {1}},
      {"two sides differ", 4, true, {0, 1}, {1, 2}},
      {"rear only", 5, true, {1}, {2}},
      {"one side", 1, true, {0}, {1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    scanner.SetHwImageProcessing(1);
    scanner.SetHWImageProcParam(front, kHwSetFront);
    scanner.SetHWImageProcParam(c.differ ? rear : front, kHwSetRear);
    ScanParameter p = FeederGray();
    p.wScanMethod = c.method;
    Use(p);
    io.log.clear();
    ScriptReadyFeeder();
    // These blocks are sent after the window and before the duplex mode is read, so their replies
    // must be queued between the two.
    for (size_t i = 0; i < c.sides.size(); ++i) io.Expect(qxtest::Good());
    if (c.method == 4) io.Expect(Duplex(0));
    ASSERT_TRUE(Start()) << ctx.status.LastError;
    // Has to be an ASSERT: a surplus block would make the loop below index past the end of
    // c.sides.
    ASSERT_EQ(Count(0xAA, 0x98), c.sides.size());
    size_t block = 0;
    for (const auto& e : io.log) {
      if (e.cdb.bytes[0] != 0xAA || e.cdb.bytes[4] != 0x98) continue;
      ASSERT_EQ(e.out.size(), kHwProcessBlockLength);
      EXPECT_EQ(e.out[4], c.sides[block]);
      // Byte 4 of the parameter structure, byAutoColor, lands in byte 6 of the block.
      EXPECT_EQ(e.out[6], c.autoColor[block]);
      ++block;
    }
    AbandonJobStart(&ctx);
    ctx.job.JobStarted = 0;
  }
}

TEST(HWProcessBlock, Layout) {
  HWImageProcParam p{};
  auto* r = reinterpret_cast<uint8_t*>(&p);
  // Writes each byte's own offset through the raw pointer, so a field copied from the wrong place
  // shows up as a wrong number.
  for (int i = 4; i <= 14; ++i) r[i] = static_cast<uint8_t>(i);  // AutoColor .. CropDeskew
  p.wCropDeskewMarginBottom = 0x8105;  // sign bit in the first byte: -5
  p.wCropDeskewMarginRight = 0x0203;
  p.wCropDeskewMarginTop = 0x0405;
  p.wCropDeskewMarginLeft = 0x0607;
  p.byRotate = 0x5A;
  p.dwImageWidthResize = 0x11223344;
  p.dwImageHeightResize = 0x55667788;
  p.byCropBgPaddingR = 0xA1;
  p.byCropBgPaddingG = 0xA2;
  p.byCropBgPaddingB = 0xA3;
  uint8_t b[kHwProcessBlockLength];
  BuildHWProcessBlock(p, 1, b);
  // Written out by hand, without the builder's own logic. Structure bytes 4 to 14 land at 6 to 16,
  // the margins at 17 to 24, rotation at 25, the two sizes at 26 to 33 and the padding colour at
  // 34 to 36. Margins and sizes go high byte first, unlike the side number. The remaining bytes
  // must be zero.
  const Bytes expected = [] {
    Bytes e(kHwProcessBlockLength, 0);
    e[2] = 100;
    e[3] = 68;
    e[4] = 1;  // side, little-endian
    for (int i = 0; i < 11; ++i) e[6 + i] = static_cast<uint8_t>(4 + i);
    const uint8_t margins[] = {0x81, 0x05, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07};
    std::memcpy(&e[17], margins, 8);
    e[25] = 0x5A;
    const uint8_t sizes[] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
    std::memcpy(&e[26], sizes, 8);
    e[34] = 0xA1;
    e[35] = 0xA2;
    e[36] = 0xA3;
    return e;
  }();
  EXPECT_EQ(Bytes(b, b + sizeof b), expected);
}

TEST_F(JobStartTest, JpegTablesFromResolutionAndMode) {
  // The quality depends on both mode and resolution: 0x5000004 gives 4 at 100, 5 at 300 and 10 at
  // 501, while 0x4000004 still gives 5 at 500 and 8 at 600. The sampling follows from the mode
  // alone.
  EXPECT_EQ(JpegQualityFor(0x5000004, 300), 5);
  EXPECT_EQ(JpegQualityFor(0x3000004, 301), 5);
  EXPECT_EQ(JpegSamplingFor(0x3000004), 3);
  EXPECT_EQ(JpegQualityFor(0x6000002, 100), 2);
  EXPECT_EQ(JpegSamplingFor(0x6000002), 0);
  EXPECT_EQ(JpegQualityFor(0x5000004, 100), 4);
  EXPECT_EQ(JpegQualityFor(0x5000004, 501), 10);
  EXPECT_EQ(JpegQualityFor(0x4000004, 500), 5);
  EXPECT_EQ(JpegQualityFor(0x4000004, 600), 8);
  EXPECT_EQ(JpegSamplingFor(0x4000004), 1);

  ScanParameter p = FeederGray();
  p.dwScanMode = 0x3000004;
  p.byBitsPerPixel = 24;
  p.dwBytesPerLine = 1200;
  p.wXRes = p.wYRes = 301;
  Use(p);
  ScriptReadyFeeder();
  ASSERT_TRUE(Start()) << ctx.status.LastError;
  uint8_t lum[64], chrom[64];
  // Quality 5 is the value asserted above for mode 0x3000004 at 301, and 400 by 300 is the size of
  // the job, so the tables the start stored must match these byte for byte.
  ASSERT_EQ(JfifQuantTables(5, 3, 3, 400, 300, lum, chrom), 1);
  EXPECT_EQ(0, std::memcmp(ctx.setup.jpegTables.luminanceQuant, lum, 64));
  EXPECT_EQ(0, std::memcmp(ctx.setup.jpegTables.chrominanceQuant, chrom, 64));
  EXPECT_EQ(ctx.flags.DeviceJpeg, 1u);
  EXPECT_EQ(ctx.flags.JpegDecodeForStages, 0u);  // no stage list: nothing to decode for
}

// The infrared and ultraviolet images are asked for in the window's mode word, on a model with
// capability 63 only; without it the scanner would send the normal image alone, so the job is
// refused before any window goes out.
TEST_F(JobStartTest, InfraredAndUltravioletWindowsNeedCapability63) {
  ScanParameter p = FeederGray();
  p.dwScanMode = 0xA000002;
  Use(p);
  uint8_t plain[kWindowDescriptorLength];
  for (bool cap : {false, true}) {
    SCOPED_TRACE(cap);
    // Both branches name the list type because a braced list cannot stand in a conditional
    // expression by itself.
    scanner.SetCapabilities(cap ? std::initializer_list<uint32_t>{63} : std::initializer_list<uint32_t>{});
    io.log.clear();
    ScriptReadyFeeder();
    if (!cap) {
      EXPECT_FALSE(Start());
      EXPECT_EQ(ctx.status.LastError, QX_PARAMETER_CHECK_ERROR);
      // The refusal must come before the window command, so the device is not left set up for a
      // scan that will not run.
      EXPECT_EQ(Find(0xE4), nullptr);
      EXPECT_FALSE(io.IsLockHeld());
      continue;
    }
    ASSERT_TRUE(Start()) << ctx.status.LastError;
    ASSERT_TRUE(BuildWindowDescriptor(&ctx, plain));
    const Bytes& sent = Find(0xE4)->out;
    // Guards the four-byte read at kWindowModeWord below against a short block.
    ASSERT_EQ(sent.size(), kWindowDescriptorLength);
    // The builder does not include the infrared and ultraviolet bits; the start adds them to the
    // mode word of the window it sends.
    EXPECT_EQ(GetBE32(&sent[kWindowModeWord]), GetBE32(&plain[kWindowModeWord]) + 0x3000000u);
    EXPECT_EQ(ctx.flags.IrScan, 1u);
    EXPECT_EQ(ctx.flags.UvScan, 1u);
    // Both scans are flagged in the context, but the pipeline flags carry a bit for infrared
    // alone.
    EXPECT_EQ(ctx.job.JobPipelineFlags, kFlagIrScan);
    AbandonJobStart(&ctx);
    ctx.job.JobStarted = 0;
  }
}

TEST_F(JobStartTest, StageChainsAndTheirFailures) {
  // Static, because the stage entry holds just a pointer to these parameters and must not outlive
  // them.
  static const ModifyWidthParams widths{400, 400, 0};
  scanner.stages = {{kStageModifyWidth, &widths}};
  ScriptReadyFeeder();
  ASSERT_TRUE(Start()) << ctx.status.LastError;
  EXPECT_NE(ctx.job.FrontChain, nullptr);
  EXPECT_EQ(ctx.job.RearChain, nullptr);  // one side
  EXPECT_EQ(ctx.job.JobPipelineFlags, kFlagFrontChain);
  EXPECT_TRUE(HandleIsValid(&ctx.job.ImageProcessThread.handle));
  AbandonJobStart(&ctx);
  ctx.job.JobStarted = 0;
  EXPECT_EQ(ctx.job.FrontChain, nullptr);

  // The identifier belongs to no stage, so building the chain fails; the half-made chain, the lock
  // and the unit must all be given back.
  scanner.stages = {{0x4242, &widths}};  // no such stage
  io.log.clear();
  ScriptReadyFeeder();
  EXPECT_FALSE(Start());
  EXPECT_EQ(ctx.status.LastError, QX_PARAMETER_CHECK_ERROR);
  EXPECT_EQ(ctx.job.FrontChain, nullptr);
  EXPECT_FALSE(io.IsLockHeld());
}

TEST_F(JobStartTest, MemoryFailuresAnywhereGiveEverythingBack) {
  static const ModifyWidthParams widths{400, 400, 0};
  scanner.stages = {{kStageModifyWidth, &widths}};
  // Lets one more allocation succeed each round: with ok = 0 the first one fails, with ok = 1 the
  // second, and so on until the start gets through. Every allocation in the start is thereby made
  // to fail once.
  for (uint32_t ok = 0;; ++ok) {
    SCOPED_TRACE(ok);
    io.log.clear();
    io.script.clear();
    ScriptReadyFeeder();
    ctx.status.LastError = 0;
    FailAllocationsAfter(ok);
    const bool started = Start();
    // Switched off straight after the start, so that the test's own strings and checks can
    // allocate again.
    FailAllocationsClear();
    if (started) break;
    EXPECT_EQ(ctx.status.LastError, QX_ALLOCATE_MEMORY_FAILED);
    EXPECT_FALSE(io.IsLockHeld());
    EXPECT_EQ(ctx.job.FrontChain, nullptr);
    // Holds from the first round on, so even the earliest allocation happens after the unit was
    // reserved.
    EXPECT_EQ(Commands().back(), "E7");
    // Ends the otherwise unbounded loop if the start keeps failing.
    ASSERT_LT(ok, 100u);
  }
}

TEST_F(JobStartTest, InvertWorkaroundOnlyForItsHost) {
  scanner.SetCapabilities({62});
  SetSystemFolderForTest("/qx/system");
  // The current folder matches the system folder apart from case, one of the conditions for the
  // workaround together with capability 62 and the caller id.
  SetHostFactsForTest("/opt/scan/host", "/QX/System");
  ctx.page.ScanCallerId = kInvertWorkaroundCallerId;
  ScriptReadyFeeder();
  ASSERT_TRUE(Start());
  EXPECT_EQ(scanner.GetScanParameter().byInvert, 1);
  EXPECT_TRUE(log.Has("------------------ set invert !!!"));
  AbandonJobStart(&ctx);
  ctx.job.JobStarted = 0;

  ctx.page.ScanCallerId = 1;  // another caller: untouched
  ScriptReadyFeeder();
  ASSERT_TRUE(Start());
  // Nothing set the parameters again in between, so this 1 is what the first start left: another
  // caller neither sets the field nor resets it.
  EXPECT_EQ(scanner.GetScanParameter().byInvert, 1);
  SetSystemFolderForTest("");
  SetHostFactsForTest("", "");
}

TEST(HostApplication, CurrentFolderAndName) {
  qxtest::LogCapture log;
  // True needs both conditions: the current folder is the system folder, and the program's path
  // lacks the name searched for. That name counts in a folder as well as in the file name, in any
  // case.
  struct Case {
    const char* exe;
    const char* current;
    bool result;
  } cases[] = {
      {"/opt/host/scan", "/qx/sys", true},
      {"/opt/host/scan", "/QX/SYS", true},  // folders compare without case
      {"/opt/PaperPort/scan", "/qx/sys", false},
      {"/opt/host/paperportscan", "/qx/sys", false},
      {"/opt/host/scan", "/home/user", false},
      {"/opt/PaperPort/scan", "/home/user", false},
  };
  SetSystemFolderForTest("/qx/sys");
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.exe) + " in " + c.current);
    SetHostFactsForTest(c.exe, c.current);
    EXPECT_EQ(CheckHostApplication(), c.result);
  }
  // The capture collects over the whole loop, so these lines may come from any of the cases above.
  EXPECT_TRUE(log.Has("------------------ GetSystemDirectory = /qx/sys"));
  EXPECT_TRUE(log.Has(" *** PaperPortScan? = 1"));
  // Both settings are process-wide and would otherwise carry over into later tests.
  SetSystemFolderForTest("");
  SetHostFactsForTest("", "");
}

}  // namespace
