// The job start of the registered model against the virtual scanner: the commands the device
// sees, each failure code, and the unit and lock given back after every failed start.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "device/CKVR4200.h"
#include "core/DeviceContext.h"
#include "pipeline/JobBuffers.h"
#include "pipeline/JobStart.h"
#include "pipeline/Pipe.h"
#include "platform/Usb.h"
#include "platform/UsbVirtual.h"
#include "sim/VirtualScanner.h"
#include "sim/SimIo.h"
#include "support/TestScanner.h"
#include "support/Watchdog.h"

using namespace std::chrono_literals;
using namespace qx;

namespace {

// Returns at once, so the job's I/O thread does nothing with the device and the command log holds
// just what the job start sent.
uint32_t IdleThread(void*) { return 0; }

template <PipeSlot input>
uint32_t WaitingThread(void* argument) {
  // Reads the pipe in the given slot byte by byte and throws the data away until Read reports
  // false. With an empty slot the thread ends at once.
  auto* ctx = static_cast<DeviceContext*>(argument);
  uint8_t byte;
  if (Pipe* pipe = ctx->job.PipeSlots[input]) {
    while (pipe->Read(1, &byte)) {
    }
  }
  return 0;
}

// Both sides (method 4), 8-bit gray. 1600 pixels at one byte each make exactly 1600 bytes per
// line, so the lines carry no padding; change one of the two and the other has to follow.
ScanParameter DuplexGray() {
  ScanParameter p{};
  p.wVersion = 200;
  p.wSize = sizeof p;
  p.wXRes = p.wYRes = 200;
  p.dwPixelNum = 1600;
  p.dwLineNum = 2200;
  p.dwBytesPerLine = 1600;
  p.dwScanMode = 2;
  p.wScanMethod = 4;
  p.byBitsPerPixel = 8;
  return p;
}

class JobStartVirtual : public ::testing::Test {
 public:
  // The order matters: the virtual bus is chosen before the device attaches, SimIo opens the
  // device by its path, and the model gets its inquiry data before it is given scan parameters.
  void SetUp() override {
    SelectUsbBus(UsbBus::Virtual);
    device = VirtualScanner::Create();
    ASSERT_EQ(device->Attach(), kUsbOk);
    device->SetSheets(3);
    io = std::make_unique<qxtest::SimIo>(device->Path());
    ASSERT_TRUE(io->Ready());
    model.reset(CreateKVR4200());
    const ScannerProfile profile = device->Profile();
    ASSERT_TRUE(model->SetInquiryData(profile.inquiry.data(), static_cast<uint32_t>(profile.inquiry.size())));
    ASSERT_TRUE(InitDeviceContext(&ctx));
    ctx.io = io.get();
    ctx.scanner = model.get();
    JobThreadEntry* t = JobThreadTable();
    t[kThreadDeMux].proc = WaitingThread<kSlotIoFront>;
    t[kThreadIO].proc = IdleThread;
    model->SetScanParameter(DuplexGray());
    // Drops whatever the set-up itself sent, so that Commands() begins with the first command of
    // the start under test.
    device->ClearLog();
  }
  // The context holds plain pointers to io and model, so the start is abandoned and the context
  // freed while both still exist. AbandonJobStart also runs here after failed starts and after a
  // test that has already called it, so it has to bear a repeated call.
  void TearDown() override {
    AbandonJobStart(&ctx);
    FreeDeviceContext(&ctx);
    ResetJobThreadTable();
    io->TerminateDevice();
    io.reset();
    VirtualUsbDetachAll();
    SelectUsbBus(UsbBus::System);
  }

  // Turns the log into text that can be compared as a list. A read or send also shows its data
  // type, as in "A8:A0"; other commands show the opcode alone, as in "E4". Entries keep the
  // positions of the log, so an index found in one fits the other.
  std::vector<std::string> Commands() const {
    std::vector<std::string> out;
    for (const SimCommandRecord& r : device->CommandLog()) {
      char text[16];
      if (r.command.IsReadOrSend()) {
        std::snprintf(text, sizeof text, "%02X:%02X", r.command.Opcode(), r.command.DataTypeCode());
      } else {
        std::snprintf(text, sizeof text, "%02X", r.command.Opcode());
      }
      out.push_back(text);
    }
    return out;
  }
  bool Start() {
    qxtest::Watchdog dog(10s, "job start");
    return StartJob(&ctx);
  }

  std::shared_ptr<VirtualScanner> device;
  std::unique_ptr<qxtest::SimIo> io;
  std::unique_ptr<CScanner> model;
  DeviceContext ctx{};
};

TEST_F(JobStartVirtual, DuplexJobWithDeviceImageProcessing) {
  HWImageProcParam hw{};
  hw.wVersion = 200;
  hw.byAutoColor = 1;
  model->SetHwImageProcessing(1);
  model->SetHWImageProcParam(hw, kHwSideBoth);
  ScannerProfile profile = device->Profile();
  profile.duplexTransferMode = 1;  // interleaved lines
  profile.duplexInterleave = 4;
  device->SetProfile(profile);

  ASSERT_TRUE(Start()) << ctx.status.LastError;
  // The whole list is compared, so an extra, lost or swapped command fails the test. Entry 4,
  // "AA:98", is the one looked at in detail below.
  EXPECT_EQ(Commands(), (std::vector<std::string>{"E6", "E8", "A8:A0", "E4", "AA:98", "A8:B2"}));
  const auto log = device->CommandLog();
  EXPECT_EQ(log[4].dataOut[4], 0);  // one block for both sides, side 0
  EXPECT_EQ(log[4].dataOut[6], 1);
  EXPECT_EQ(log[4].status[2], 0);
  EXPECT_TRUE(device->State().reserved);
  EXPECT_TRUE(io->IsLockHeld());
  EXPECT_EQ(ctx.flags.DemuxDuplex, 1u);
  // Four interleaved lines of 1600 bytes: 6400.
  EXPECT_EQ(ctx.flags.DuplexInterleaveBytes, 4u * 1600);
  EXPECT_EQ(ctx.job.JobPipelineFlags, kFlagTwoSided | kFlagDemuxDuplex);
  EXPECT_EQ(device->State().window.size(), 96u);

  AbandonJobStart(&ctx);
  EXPECT_FALSE(device->State().reserved);
  EXPECT_EQ(device->State().releaseLink, 2);
  EXPECT_FALSE(io->IsLockHeld());
}

TEST_F(JobStartVirtual, NonVolatileRecordPulledWhenTheModelAsksForIt) {
  ScannerProfile profile = device->Profile();
  profile.SetNvm(2);
  profile.SetInquiry8(inquiry::kFlags89, 0x10);
  device->SetProfile(profile);
  auto* test = new qxtest::TestScanner({29});
  // The reset destroys the model made in SetUp and takes ownership of the new one. The context
  // still points at the old one until the next line replaces it.
  model.reset(test);
  ctx.scanner = test;
  ASSERT_TRUE(test->SetInquiryData(profile.inquiry.data(), static_cast<uint32_t>(profile.inquiry.size())));
  // The new model has not seen the parameters given in SetUp, so it needs its own, here for the
  // front side only.
  ScanParameter p = DuplexGray();
  p.wScanMethod = 1;
  test->SetScanParameter(p);
  ASSERT_TRUE(Start()) << ctx.status.LastError;
  const std::vector<std::string> commands = Commands();
  // Guards the fixed index and the end() - 3 below. Only the second command and the last three are
  // pinned; what comes between is left open.
  ASSERT_GE(commands.size(), 5u);
  EXPECT_EQ(commands[1], "A8:69");
  EXPECT_EQ(std::vector<std::string>(commands.end() - 3, commands.end()),
            (std::vector<std::string>{"E8", "A8:A0", "E4"}));
  EXPECT_EQ(test->GetNvmLayout(), 2);
}

TEST_F(JobStartVirtual, EachFailureCodeAndTheDeviceGivenBack) {
  // A code of 0 stands for "whatever status the I/O object reports last", used where the failure
  // is injected into a command. The last expected command also decides whether the reservation is
  // checked afterwards.
  struct Case {
    const char* name;
    std::function<void(JobStartVirtual&)> arrange;
    int32_t code;
    std::vector<std::string> commands;
  } cases[] = {
      {"no paper, before the ready check", [](JobStartVirtual& t) { t.device->SetSheets(0); },
       QX_NO_PAPER_IN_ADF, {"E6", "E8", "E7"}},
      {"asleep, woken", [](JobStartVirtual& t) { t.device->SetDeviceState(0); }, QX_SCANNER_ASLEEP,
       {"E6", "E8", "A8:A0", "AA:A0", "E7"}},
      {"warming up", [](JobStartVirtual& t) { t.device->SetDeviceState(2); }, QX_SCANNER_WARM_UP,
       {"E6", "E8", "A8:A0", "E7"}},
      {"JPEG fed continuously on two sides",
       [](JobStartVirtual& t) {
         // This is refused only after the window (E4) and the A8:B2 read have gone out, so the
         // unit is already reserved and E7 must follow.
         ScanParameter p = DuplexGray();
         p.dwScanMode = 0x6000002;
         p.wCtrlMode = 4;
         t.model->SetScanParameter(p);
       },
       QX_PARAMETER_CHECK_ERROR, {"E6", "E8", "A8:A0", "E4", "A8:B2", "E7"}},
      {"sides in turn fed continuously",
       [](JobStartVirtual& t) {
         // The refusal needs both halves: the device's transfer mode and the job's control mode.
         // DuplexGray() alone starts well.
         ScannerProfile profile = t.device->Profile();
         profile.duplexTransferMode = 4;
         t.device->SetProfile(profile);
         ScanParameter p = DuplexGray();
         p.wCtrlMode = 4;
         t.model->SetScanParameter(p);
       },
       QX_PARAMETER_CHECK_ERROR, {"E6", "E8", "A8:A0", "E4", "A8:B2", "E7"}},
      {"unit reserved elsewhere",
       [](JobStartVirtual& t) {
         // The fault hits the very first command, so the list stops after E3 and has no E7.
         t.device->InjectFault(SimFault::Check(sim_op::kReserveUnit, SimSense::Of(2, 0x0400)));
       },
       0, {"E6", "E3"}},
      {"cover open at the window",
       [](JobStartVirtual& t) {
         t.device->InjectFault(SimFault::Check(sim_op::kSetWindow, SimSense::CoverOpen()));
       },
       0, {"E6", "E8", "A8:A0", "E4", "E3", "E7"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share one device, model and context. Faults, sheets, device state, profile,
    // parameters and the last error are put back here so that no case inherits them from the one
    // before.
    device->ClearFaults();
    device->SetSheets(3);
    device->SetDeviceState(1);
    device->SetProfile(DefaultScannerProfile());
    model->SetScanParameter(DuplexGray());
    ctx.status.LastError = 0;
    c.arrange(*this);
    // Cleared after the arrangement, so that only the commands of Start() are compared.
    device->ClearLog();
    EXPECT_FALSE(Start());
    EXPECT_EQ(Commands(), c.commands);
    EXPECT_EQ(ctx.status.LastError, c.code != 0 ? c.code : io->GetLastStatus());
    EXPECT_NE(ctx.status.LastError, 0);
    // A reserve that failed is never released; every other start gives its unit back.
    if (c.commands.back() == "E7") {
      EXPECT_FALSE(device->State().reserved);
    }
    EXPECT_FALSE(io->IsLockHeld());
    EXPECT_EQ(ctx.job.JobRunning.load(), 0u);
  }
  // The count runs over all the cases: only the sleeping scanner is sent a wake request, the
  // "AA:A0" in its list.
  EXPECT_EQ(device->State().wakeRequests, 1u);
  EXPECT_EQ(device->UnexpectedTransfers(), 0u);
}

}  // namespace
