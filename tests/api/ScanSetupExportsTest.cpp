// The scan set-up exports through the driver's front door, on a scripted device with a test
// model: parameters, hardware image-processing settings, gamma tables, the page's image
// information and the job's preparation.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "device/ScriptedIo.h"
#include "core/DeviceContext.h"
#include "device/DeviceCalls.h"
#include "device/DeviceManager.h"
#include "api/DriverHooks.h"
#include "core/DriverState.h"
#include "api/ScanSetup.h"
#include "platform/Alloc.h"
#include "qxdrv.h"
#include "support/InquiryBlock.h"
#include "support/LogCapture.h"
#include "support/TestScanner.h"

using namespace qx;
using qxtest::Bytes;

namespace {

constexpr uint16_t kVendor = 0x1234, kProduct = 0x5678;

// Global because the driver calls MakeScanner as a plain function, which has no fixture to take
// the block from. SetUp sets it anew for each test.
qxtest::InquiryBlock g_inquiry;

qxtest::InquiryBlock Capable() {
  qxtest::InquiryBlock b;
  b.Set24(51, 0x1FFFF).Set16(54, 0xFC).Set16(56, 0x3000);
  b.Set16(58, 600).Set16(60, 600).Set16(62, 600);
  for (uint32_t i = 70; i < 76; ++i) b.Set8(i, 1);
  b.Set8(88, 0x24).Set8(92, 0x7F).Set8(93, 0xC8).Set16(94, 50);
  return b;
}

// A record that agrees with itself and passes the checks: 800 pixels of 8 bits are 800 bytes a
// line. Tests change one field at a time, so a refusal can be put down to that field.
ScanParameter Gray() {
  ScanParameter p{};
  p.wVersion = 200;
  p.wSize = sizeof p;
  p.wXRes = p.wYRes = 300;
  p.dwPixelNum = 800;
  p.dwLineNum = 1000;
  p.dwBytesPerLine = 800;
  p.dwScanMode = 2;
  p.wScanMethod = 1;
  p.byBitsPerPixel = 8;
  p.wCtrlMode = 5;
  return p;
}

// The tests use byAutoColor as a marker to see which side a record was stored for. It also decides
// the outcome: nonzero turns the processing on and 0 asks for it off.
HWImageProcParam Hw(uint8_t autoColor) {
  HWImageProcParam p{};
  p.wVersion = 200;
  p.wSize = sizeof p;
  p.byAutoColor = autoColor;
  return p;
}

// The device's answer to a state read, with its ControlID in front. In these tests state 1 is
// ready and 0 is asleep.
qxtest::Answer State(uint8_t state) { return qxtest::Data({0x12, 0x34, 0, 0, state}); }

// One scripted device of a test model behind the real device manager.
class SetupExports : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both rows are emptied and just the first is filled, so the second ends the table.
    for (auto& row : models_) InitEmptyModelEntry(&row);
    InitModelEntry(&models_[0], kInterfaceUsb, "Test", &MakeScanner, kVendor, kProduct);
    // Starts from the driver's real hooks and replaces the opening of the device, so that no
    // scripted answers are needed for it.
    hooks_ = kDriverHooks;
    hooks_.openDevice = [](DeviceContext*) { return true; };
    // Has to be set before Connect, since the scanner made there loads it.
    g_inquiry = Capable();
    Connect();
  }
  void TearDown() override {
    QXTerminateDriver();
    // Allocation failures outlast the test that asks for them, so they are cleared here for the
    // next one.
    FailAllocationsClear();
  }

  void Connect() {
    const DriverTables tables{.hooks = &hooks_,
                              .manager = {.backends = kBackends, .models = models_, .calls = &kDeviceObjectCalls}};
    ASSERT_EQ(StartDriver(1, tables), QX_SUCCESS);
    ASSERT_EQ(QXInitializeDevice(0, "", &handle), QX_SUCCESS);
    ctx = GetDeviceManager()->FindDeviceByHandle(handle);
    ASSERT_NE(ctx, nullptr);
    // The casts hold because CreateIo and MakeScanner below make these very types.
    io = static_cast<qxtest::ScriptedIo*>(ctx->io);
    scanner = static_cast<qxtest::TestScanner*>(ctx->scanner);
    // Tests count commands from an empty log, without whatever the start and the open may have
    // sent.
    io->log.clear();
  }
  // A gamma store as the device open makes it: two heads of `headSize` bytes.
  void GammaStore(uint16_t headSize) {
    // The old store is released first, so a test may call this on a context that already has one.
    QxFree(ctx->setup.GammaStore);
    ctx->setup.GammaHeadSize = headSize;
    ctx->setup.GammaStore = static_cast<uint8_t*>(QxAllocZero(2u * headSize));
  }
  // Heads count from 1 and filters from 0, with four tables to a head. In a store with heads of
  // 1024 bytes, head 2 filter 1 starts at 1024 + 256 = 1280.
  const uint8_t* Table(int head, int filter) const {
    return ctx->setup.GammaStore + (head - 1) * ctx->setup.GammaHeadSize + filter * (ctx->setup.GammaHeadSize / 4);
  }

  static bool Enumerate(DeviceAddress** out, uint32_t* count) {
    *out = static_cast<DeviceAddress*>(QxAllocZero(sizeof(DeviceAddress)));
    (*out)->InterfaceType = kInterfaceUsb;
    (*out)->Identity.ids[0] = kVendor;
    (*out)->Identity.ids[1] = kProduct;
    *count = 1;
    return true;
  }
  static IoObject* CreateIo(const DeviceAddress& address) {
    auto* io = new qxtest::ScriptedIo();
    // InitializeDevice wants an address it may change, so it gets a copy of the const one.
    DeviceAddress copy = address;
    if (!io->InitializeDevice(&copy)) {
      delete io;
      return nullptr;
    }
    return io;
  }
  static CScanner* MakeScanner() {
    auto* s = new qxtest::TestScanner();
    s->LoadInquiry(g_inquiry);
    return s;
  }

  qxtest::LogCapture log;
  uint32_t handle = 0;
  // These three point at objects reached through the driver. The fixture does not delete them, and
  // they must not be used after QXTerminateDriver.
  DeviceContext* ctx = nullptr;
  qxtest::ScriptedIo* io = nullptr;
  qxtest::TestScanner* scanner = nullptr;

 private:
  static constexpr IoBackend kBackends[] = {{.enumerate = &Enumerate, .create = &CreateIo}, {}};
  ModelEntry models_[2];
  DriverHooks hooks_{};
};

TEST_F(SetupExports, SetParameterChecksReadinessStoresAndJudges) {
  ScanParameter p = Gray();
  p.dwScanMode = 0x08000007;  // taken as infrared with ultraviolet
  io->Expect(State(1));
  EXPECT_EQ(QXSetParameter(0, &handle, &p), QX_SUCCESS);
  // The unary plus turns the record's field into a plain value before gtest takes a reference to
  // it.
  EXPECT_EQ(+scanner->GetScanParameter().dwScanMode, 0x09000006u);
  EXPECT_TRUE(log.Has(" Set UV+IR as IR+UV !!"));
  EXPECT_TRUE(log.Has("AP.ScanParameter.ScanMode     = 0x09000006"));
  EXPECT_TRUE(log.Has("AP.ScanParameter.Size    = 116"));
  EXPECT_TRUE(log.Has("AP.ScanParameter.CtrlMode     = 0x0005"));
  // A name as long as the column or longer still has its blank before the "=".
  EXPECT_TRUE(log.Has("AP.ScanParameter.BytesPerLine = 800"));
  EXPECT_TRUE(log.Has("AP.ScanParameter.DetectFeedLength = 0"));
  EXPECT_TRUE(log.Has("AP.ScanParameter.TuneScanLengthBottom = 0"));
  EXPECT_TRUE(log.Has("\t\t\t// Bit 0 : 0-batch , 1-page"));
  ASSERT_EQ(io->log.size(), 1u);  // the device-state read, under the lock
  EXPECT_EQ(io->log[0].cdb.bytes[0], 0xA8);
  EXPECT_FALSE(io->IsLockHeld());

  p = Gray();
  p.dwScanMode = 0x0B000004;
  io->Expect(State(1));
  EXPECT_EQ(QXSetParameter(0, &handle, &p), QX_PARAMETER_CHECK_ERROR);
  // The mode is refused, yet the record has been stored by then, as the sleeping case below shows.
  EXPECT_TRUE(log.Has("Check Scan Parameter error = Unknown scan mode"));

  // Asleep: woken, nothing stored, the caller tries again.
  p = Gray();
  io->Expect(State(0));
  // The second answer is for the wake command that follows a state of 0.
  io->Expect(qxtest::Good());
  EXPECT_EQ(QXSetParameter(0, &handle, &p), QX_SCANNER_ASLEEP);
  // Still the mode of the refused record before it, so a call that finds the scanner asleep stores
  // nothing.
  EXPECT_EQ(+scanner->GetScanParameter().dwScanMode, 0x0B000004u);
  EXPECT_FALSE(io->IsLockHeld());

  p.wVersion = 100;
  EXPECT_EQ(QXSetParameter(0, &handle, &p), QX_PARAMETER_CHECK_ERROR);
}

TEST_F(SetupExports, SetParameterDumpIsBoundedByTheRecord) {
  ScanParameter p = Gray();
  // The dump must stop at the real 116 bytes. Its last row starts at 0x70 = 112 and holds four
  // bytes, and a row at 0x80 would already be outside the record.
  p.wSize = 0xFFFF;  // the application's claim, not the record's size
  io->Expect(State(1));
  EXPECT_EQ(QXSetParameter(0, &handle, &p), QX_SUCCESS);
  EXPECT_TRUE(log.Has("0070 : 00 00 00 00 "));   // the last row: bytes 112 to 115
  EXPECT_FALSE(log.Has("0080 : 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 "));
}

TEST_F(SetupExports, SetParameterDuringAJobOnlyCompares) {
  const ScanParameter p = Gray();
  io->Expect(State(1));
  ASSERT_EQ(QXSetParameter(0, &handle, &p), QX_SUCCESS);
  io->log.clear();
  // The flag alone makes the driver treat the job as running. It is put back at the end, so that
  // the driver is not shut down with a job marked as active.
  ctx->job.JobRunning = 1;
  EXPECT_EQ(QXSetParameter(0, &handle, &p), QX_SUCCESS);
  EXPECT_TRUE(log.Has("AP transfer same scan parameter, we bypass it"));
  ScanParameter other = p;
  other.wXRes = 600;
  // A different record also returns success; the warning in the log is the sole sign that it was
  // dropped, and the stored resolution stays 300.
  EXPECT_EQ(QXSetParameter(0, &handle, &other), QX_SUCCESS);
  EXPECT_TRUE(log.Has("WARNING: AP transfer different scan parameter, we afread it will make error "
                      "in the next steps."));
  EXPECT_EQ(+scanner->GetScanParameter().wXRes, 300);
  EXPECT_TRUE(io->log.empty());  // no lock, no device talk
  ctx->job.JobRunning = 0;
}

TEST_F(SetupExports, SetHWProcessSides) {
  HWImageProcParam rec = Hw(1);
  EXPECT_EQ(QXSetHWProcess(0, &handle, &rec, 0), QX_PARAMETER_CHECK_ERROR);  // not such a scanner
  ctx->setup.DeviceImageProcessing = 1;
  // Side 0 stands for both, 1 for the front and 2 for the rear, so 3 is the first value out of
  // range.
  EXPECT_EQ(QXSetHWProcess(0, &handle, &rec, 3), QX_PARAMETER_CHECK_ERROR);
  rec.wVersion = 201;
  EXPECT_EQ(QXSetHWProcess(0, &handle, &rec, 0), QX_PARAMETER_CHECK_ERROR);

  HWImageProcParam got{};
  rec = Hw(1);
  ASSERT_EQ(QXSetHWProcess(0, &handle, &rec, 0), QX_SUCCESS);
  EXPECT_TRUE(log.Has(" Turn on HW image process"));
  EXPECT_EQ(scanner->GetHwImageProcessing(), 1);
  // Sets the front alone; the rear must keep the 1 that the call for both sides gave it.
  rec = Hw(2);
  ASSERT_EQ(QXSetHWProcess(0, &handle, &rec, 1), QX_SUCCESS);
  scanner->GetHWImageProcParam(&got, kHwGetFront);
  EXPECT_EQ(got.byAutoColor, 2);
  scanner->GetHWImageProcParam(&got, kHwGetRear);
  EXPECT_EQ(got.byAutoColor, 1);
  rec = Hw(0);
  // The margin is a sign bit and a magnitude: 0x85 is the sign with 5, so -5. Read as a signed
  // byte it would be -123.
  rec.wCropDeskewMarginTop = 0x85;  // -5
  ASSERT_EQ(QXSetHWProcess(0, &handle, &rec, 2), QX_SUCCESS);
  EXPECT_TRUE(log.Has(" Turn off HW image process"));
  EXPECT_TRUE(log.Has("AP.HWImageProcParam.CropDeskewMarginTop    = -5"));
  scanner->GetHWImageProcParam(&got, kHwGetFront);
  EXPECT_EQ(got.byAutoColor, 2);
  scanner->GetHWImageProcParam(&got, kHwGetRear);
  EXPECT_EQ(got.byAutoColor, 0);

  ctx->job.JobRunning = 1;
  rec = Hw(2);
  // Side 1 is compared with the stored front, which is 2 as well. The call for both sides below
  // matches the front but not the rear, and one difference is enough for the warning.
  EXPECT_EQ(QXSetHWProcess(0, &handle, &rec, 1), QX_SUCCESS);
  EXPECT_TRUE(log.Has("AP transfer same HW image process parameter, we bypass it"));
  EXPECT_EQ(QXSetHWProcess(0, &handle, &rec, 0), QX_SUCCESS);  // the rear differs
  EXPECT_TRUE(log.Has("WARNING: AP transfer different HW image process parameter, we afread it "
                      "will make error in the next steps."));
  scanner->GetHWImageProcParam(&got, kHwGetRear);
  EXPECT_EQ(got.byAutoColor, 0);
  ctx->job.JobRunning = 0;
}

TEST_F(SetupExports, GammaHeadsFiltersAndSizes) {
  GammaStore(1024);  // 8-bit gamma: four tables of 256 bytes a head
  std::vector<uint8_t> t(256, 0x11);
  // The last three arguments are the depth, the filter and the head, so this writes the third
  // table of head 1 and nothing else.
  EXPECT_EQ(QXSetGamma(0, &handle, t.data(), 256, 8, 2, 1), QX_SUCCESS);
  EXPECT_EQ(Table(1, 2)[0], 0x11);
  EXPECT_EQ(Table(2, 2)[0], 0);
  EXPECT_EQ(ctx->setup.GammaChanged, 1u);

  // Head 0, filter 0: filters 1 to 3 of both heads, filter 0 as it was.
  std::fill(t.begin(), t.end(), 0x22);
  ctx->setup.GammaChanged = 0;
  // Head 0 means both heads, and filter 0 here means the three filters 1 to 3. Six tables are
  // written by one call.
  EXPECT_EQ(QXSetGamma(0, &handle, t.data(), 256, 8, 0, 0), QX_SUCCESS);
  for (int h = 1; h <= 2; ++h) {
    EXPECT_EQ(Table(h, 0)[0], 0);
    for (int f = 1; f <= 3; ++f) EXPECT_EQ(Table(h, f)[255], 0x22) << h << f;
  }
  EXPECT_EQ(ctx->setup.GammaChanged, 1u);
  std::fill(t.begin(), t.end(), 0x33);
  EXPECT_EQ(QXSetGamma(0, &handle, t.data(), 256, 8, 3, 0), QX_SUCCESS);
  EXPECT_EQ(Table(1, 3)[0], 0x33);
  EXPECT_EQ(Table(2, 3)[0], 0x33);
  EXPECT_EQ(Table(1, 2)[0], 0x22);

  // Every road range-checks the filter and the head; only the table size is taken.
  const std::vector<uint8_t> before(ctx->setup.GammaStore, ctx->setup.GammaStore + 2048);
  struct Bad {
    uint32_t size;
    int32_t filter, head;
    const char* line;
  } bad[] = {{256, 4, 0, "Illegal Filter =4"}, {256, -1, 0, "Illegal Filter =-1"},
             {256, 4, 1, "Illegal Filter =4"}, {256, 0, 3, "Illegal head =3"},
             {256, 0, -1, "Illegal head =-1"}, {128, 0, 1, "Illegal Size =128"},
             {512, 0, 1, "Illegal Size =512"}};
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.line);
    // 512 bytes, so the largest size in the cases is backed by real data.
    std::vector<uint8_t> big(512, 0x44);
    EXPECT_EQ(QXSetGamma(0, &handle, big.data(), b.size, 8, b.filter, b.head),
              QX_PARAMETER_CHECK_ERROR);
    EXPECT_TRUE(log.Has(b.line));
  }
  EXPECT_EQ(std::vector<uint8_t>(ctx->setup.GammaStore, ctx->setup.GammaStore + 2048), before);

  // During a job a different table is only warned about.
  ctx->job.JobRunning = 1;
  std::fill(t.begin(), t.end(), 0x55);
  // The call succeeds, but head 2 filter 1 keeps 0x22: tables are not exchanged while a job runs.
  EXPECT_EQ(QXSetGamma(0, &handle, t.data(), 256, 8, 1, 2), QX_SUCCESS);
  EXPECT_TRUE(log.Has("WARNING: GammaTable set different value in job"));
  EXPECT_EQ(Table(2, 1)[0], 0x22);
  ctx->job.JobRunning = 0;
}

TEST_F(SetupExports, SixteenBitGammaWidensAHalfSizeTable) {
  g_inquiry.Set8(120, 0x10);
  // The scanner loaded its inquiry when it was made, so the change to the global block has to be
  // loaded again.
  ASSERT_TRUE(scanner->LoadInquiry(g_inquiry));
  GammaStore(2048);  // tables of 512 bytes
  std::vector<uint8_t> t(256);
  for (int i = 0; i < 256; ++i) t[i] = static_cast<uint8_t>(i);
  EXPECT_EQ(QXSetGamma(0, &handle, t.data(), 256, 8, 1, 1), QX_SUCCESS);
  EXPECT_TRUE(log.Has(" Transform *** Size=512   bits=16   Filter=1   head=1"));
  // Each 8-bit value becomes the high byte of a little-endian 16-bit entry with a low byte of 0,
  // so 0x80 is stored as 00 80, or 0x8000.
  for (int i = 0; i < 256; ++i) {
    ASSERT_EQ(Table(1, 1)[2 * i], 0);
    ASSERT_EQ(Table(1, 1)[2 * i + 1], i);
  }
  std::vector<uint8_t> full(512, 9);
  EXPECT_EQ(QXSetGamma(0, &handle, full.data(), 512, 16, 2, 1), QX_SUCCESS);
  EXPECT_EQ(Table(1, 2)[511], 9);
  // Widening needs memory for the larger table. With the next allocation failing the call must
  // report it; TearDown lifts the failure again.
  FailAllocationsAfter(0);
  EXPECT_EQ(QXSetGamma(0, &handle, t.data(), 256, 8, 1, 1), QX_ALLOCATE_MEMORY_FAILED);
}

TEST_F(SetupExports, RequestImageInfoFromTheReceivedPage) {
  ctx->read.received = ReceivedPageInfo{1700, 2200, 3740000, 1700, 0x100, 8};
  ImageInformation* info = nullptr;
  // The null pointer makes the driver allocate the record. It stays counted as a held block, as
  // the check at the end of this part shows.
  ASSERT_EQ(QXRequestImageInfo(0, &handle, &info), QX_SUCCESS);
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(+info->wVersion, 200);
  EXPECT_EQ(+info->wSize, 64);
  EXPECT_EQ(+info->dwWidth, 1700u);
  EXPECT_EQ(+info->dwHeight, 2200u);
  EXPECT_EQ(+info->dwImageSize, 3740000u);
  EXPECT_EQ(+info->dwBytesPerLine, 1700u);
  EXPECT_EQ(+info->dwScanMode, 4u);
  EXPECT_EQ(+info->wJPEGDRI, 8);
  EXPECT_EQ(DriverBlocksHeld(), 1u);

  // A record of the application's own is filled in place.
  ImageInformation mine;
  std::memset(&mine, 0xEE, sizeof mine);
  ImageInformation* pointer = &mine;
  // Format bits that match no known mode are not an error: the mode becomes 0 and the log names
  // the bits.
  ctx->read.received.formatBits = 0x3000;
  ASSERT_EQ(QXRequestImageInfo(0, &handle, &pointer), QX_SUCCESS);
  EXPECT_EQ(pointer, &mine);
  EXPECT_EQ(+mine.dwScanMode, 0u);
  // The last checked reserved byte was 0xEE before, so the driver clears the caller's record and
  // does not just fill in the fields it knows.
  EXPECT_EQ(mine.byReserved[37], 0);
  EXPECT_TRUE(log.Has(" FW return unknow mode =0x00003000"));

  // Several bits share a mode: 8, 16 and 32 all give 2, and 64 and 512 both give 4.
  struct Case {
    uint32_t bits, mode;
  } cases[] = {{1, 0}, {2, 1}, {4, 5}, {8, 2}, {16, 2}, {32, 2}, {64, 4}, {512, 4}, {1024, 6},
               {2048, 7}};
  for (const Case& c : cases) {
    bool known = false;
    EXPECT_EQ(ImageModeFromFormatBits(c.bits, &known), c.mode) << c.bits;
    EXPECT_TRUE(known);
  }
}

TEST_F(SetupExports, StartJobClearsTheHandshakeAndTheDeviceProcessing) {
  ctx->pageMode.PageModeActive = ctx->pageMode.IoWaiting = ctx->pageMode.IoWoken = ctx->pageMode.IoDone = 1;
  ctx->page.ReadMode = ctx->page.NoCallbackMode = 1;
  EXPECT_EQ(QXStartJob(0, &handle), QX_SUCCESS);
  // The values are joined by OR, so the result is 0 just when all four flags were cleared.
  EXPECT_EQ(ctx->pageMode.PageModeActive.load() | ctx->pageMode.IoWaiting.load() | ctx->pageMode.IoWoken.load() |
                ctx->pageMode.IoDone.load(),
            0);
  EXPECT_EQ(ctx->page.ReadMode | ctx->page.NoCallbackMode, 0);
  EXPECT_TRUE(io->log.empty());  // a scanner without image processing hears nothing

  // Settings left from an earlier job are cleared, and the device is told so.
  ctx->setup.DeviceImageProcessing = 1;
  // Put straight into the scanner and not through QXSetHWProcess, so the driver takes them for
  // leftovers and not for settings of the coming job.
  scanner->SetHwImageProcessing(1);
  scanner->SetHWImageProcParam(Hw(3), kHwSideBoth);
  EXPECT_EQ(QXStartJob(0, &handle), QX_SUCCESS);
  EXPECT_EQ(scanner->GetHwImageProcessing(), 0);
  HWImageProcParam got{};
  scanner->GetHWImageProcParam(&got, kHwGetRear);
  EXPECT_EQ(got.byAutoColor, 0);
  ASSERT_EQ(io->log.size(), 1u);
  // The block that tells the device to stop processing: the ControlID, 100, its own length of 68,
  // and zeros for all settings.
  Bytes block(68, 0);
  block[0] = 0x12;
  block[1] = 0x34;  // the ControlID
  block[2] = 100;
  block[3] = 68;
  // Byte 4 is the low byte of the data type in the command block.
  EXPECT_EQ(io->log[0].cdb.bytes[4], 0x98);
  EXPECT_EQ(io->log[0].out, block);
  EXPECT_FALSE(io->IsLockHeld());

  // In the documented order the application's settings come before QXStartJob: they stay.
  HWImageProcParam rec = Hw(7);
  ASSERT_EQ(QXSetHWProcess(0, &handle, &rec, 0), QX_SUCCESS);
  EXPECT_EQ(QXStartJob(0, &handle), QX_SUCCESS);
  EXPECT_EQ(scanner->GetHwImageProcessing(), 1);
  scanner->GetHWImageProcParam(&got, kHwGetFront);
  EXPECT_EQ(got.byAutoColor, 7);
  // The next job's QXStartJob without new settings clears them again.
  EXPECT_EQ(QXStartJob(0, &handle), QX_SUCCESS);
  // Settings survive one QXStartJob. An application that wants them for each job has to set them
  // again before each start.
  EXPECT_EQ(scanner->GetHwImageProcessing(), 0);

  // A failed send reports the device's code and leaves the lock free.
  io->log.clear();
  // The scanner still has image processing, so this start sends the block too, and the device
  // answers it with a check condition.
  io->ExpectCheck(qxtest::Sense(5, 0x2600));
  EXPECT_NE(QXStartJob(0, &handle), QX_SUCCESS);
  EXPECT_FALSE(io->IsLockHeld());

  // While a job runs, its handshake is not touched.
  ctx->job.JobRunning = 1;
  ctx->pageMode.IoDone = 1;
  // The busy answer comes before the flags are cleared. Clearing them under a running job would
  // lose the IoDone mark that is already set.
  EXPECT_EQ(QXStartJob(0, &handle), QX_SCANNER_BUSY);
  EXPECT_EQ(ctx->pageMode.IoDone.load(), 1);
  ctx->job.JobRunning = 0;
}

}  // namespace
