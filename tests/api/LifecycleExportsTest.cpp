// Driver and device lifecycle exports and the shape every export shares.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "FakeDriver.h"
#include "device/DeviceManager.h"
#include "core/DriverState.h"
#include "qxdrv.h"

namespace {

using qxtest::FakeDriver;

// Each comparison adds 0 or 1, so only exact matches are counted: "stopJob" is never counted as
// "close", and an event that isn't in the log gives 0.
int Count(const std::vector<std::string>& events, const std::string& what) {
  int n = 0;
  for (const auto& e : events) n += e == what;
  return n;
}

// The low half wins when both halves are set: 0xFFFF0002 gives 2. The high half is used when the
// low one is zero, so 0x00050000 gives 5, and a value of zero leaves the id at 0.
TEST(DriverStart, ControlIdFromEitherHalf) {
  FakeDriver world;
  struct Case {
    uint32_t value;
    uint16_t controlId;
  } const cases[] = {{0x00050000u, 5}, {0x00000002u, 2}, {0xFFFF0002u, 2}, {0u, 0}};
  for (const Case& c : cases) {
    // No terminate stands between the cases, so each start after the first runs over a driver that
    // is already started and must replace the previous id. The last case has to bring it from 2
    // back to 0.
    ASSERT_EQ(world.StartDriver(c.value), QX_SUCCESS);
    EXPECT_EQ(qx::GetDriverControlID(), c.controlId) << std::hex << c.value;
  }
}

// Termination may be repeated: it succeeds with nothing started and again after the driver is
// already down. After it neither the device manager nor the memory table may remain.
TEST(DriverStart, TerminateWithoutStartAndTwice) {
  FakeDriver world;
  EXPECT_EQ(QXTerminateDriver(), QX_SUCCESS);
  ASSERT_EQ(world.StartDriver(1), QX_SUCCESS);
  EXPECT_EQ(QXTerminateDriver(), QX_SUCCESS);
  EXPECT_EQ(QXTerminateDriver(), QX_SUCCESS);
  EXPECT_EQ(qx::GetDeviceManager(), nullptr);
  EXPECT_FALSE(qx::DriverMemoryTableExists());
}

TEST(DriverStart, LibraryThatDoesNotStartUndoesEverything) {
  FakeDriver world;
  world.AddUsbDevice("a");
  // Set before the start, so that the library's own result is what StartDriver hands back. The
  // checks below then look for leftovers: no manager, no memory table, and handle 1 unknown
  // although device "a" is plugged in.
  world.glueResult = QX_SYSTEM_ERROR;
  EXPECT_EQ(world.StartDriver(1), QX_SYSTEM_ERROR);
  EXPECT_EQ(qx::GetDeviceManager(), nullptr);
  EXPECT_FALSE(qx::DriverMemoryTableExists());
  uint32_t handle = 1;
  EXPECT_EQ(QXDeviceStatus(0, &handle), QX_NOT_FIND_SCANNER);
}

TEST(DriverStart, ManagerThatCannotBeMadeGivesMemoryError) {
  FakeDriver world;
  // Zero allocations may succeed, so the first one made during the start fails. The failure is
  // switched off again before the last check, so that nothing after the start runs under it.
  qx::FailAllocationsAfter(0);
  EXPECT_EQ(world.StartDriver(1), QX_ALLOCATE_MEMORY_FAILED);
  qx::FailAllocationsClear();
  EXPECT_EQ(qx::GetDeviceManager(), nullptr);
}

TEST(DriverStart, RunningJobsStopBeforeTheirObjectsGo) {
  FakeDriver world;
  world.AddUsbDevice("a");
  world.AddUsbDevice("b");
  ASSERT_EQ(world.StartDriver(1), QX_SUCCESS);
  // A nonzero PagesStarted is enough for the teardown to treat the device as having a running job.
  // Only device 2 gets one, which is why exactly one stopJob is expected although two devices
  // exist.
  FakeDriver::ContextOf(2)->progress.PagesStarted = 1;
  // Drops the events of the first start, so that indices 0 and 1 below are the first two steps of
  // the repeated start.
  world.events.clear();
  // A repeated start replaces the contexts: the job on device 2 stops first.
  ASSERT_EQ(world.StartDriver(1), QX_SUCCESS);
  ASSERT_GE(world.events.size(), 2u);
  EXPECT_EQ(world.events[0], "stopJob");
  EXPECT_EQ(world.events[1], "close");
  EXPECT_EQ(Count(world.events, "stopJob"), 1);

  FakeDriver::ContextOf(1)->progress.PagesStarted = 3;
  world.events.clear();
  ASSERT_EQ(QXTerminateDriver(), QX_SUCCESS);
  // The whole log is compared, so order and number both count: the job stops, its device closes,
  // and the glue is terminated last. There is one close for two devices, since device 2 has no job
  // this time and was not opened.
  const std::vector<std::string> expected = {"stopJob", "close", "glueTerminate(table)"};
  EXPECT_EQ(world.events, expected);
}

// Every export that takes a handle pointer, with valid other arguments.
struct DeviceExportCase {
  // The name labels failures and also lets the lock test skip single exports. The handle pointer
  // is the one argument left open, so the same table serves null, unknown and valid handles.
  const char* name;
  std::function<int32_t(uint32_t*)> call;
};

std::vector<DeviceExportCase> AllDeviceExports() {
  // The arguments are static because the lambdas outlive this function: they name the variables
  // without capturing them, and ordinary locals would be gone by the time a test calls through the
  // table. All calls therefore share one set of records and buffers, and what one export writes
  // stays there for the next.
  static ScanParameter scan{};
  // The exports that check a record's version want 200; a zeroed version could be refused for
  // itself and hide the handle result a test is after.
  scan.wVersion = 200;
  static HWImageProcParam hw{};
  hw.wVersion = 200;
  static ImageInfo image{};
  image.wVersion = 200;
  static RawDataControl rdc{};
  rdc.wVersion = 200;
  static ControlRawData request{};
  static ControlRawDataAnswer answer{};
  static FlashRAMInfo flash{};
  static ScsiCommand scsi{};
  static UsbBypassRequest bypass{};
  // One buffer serves as input and output for many exports. It must cover the largest length
  // passed in the table, the 256 bytes of QXSetGamma.
  static uint8_t bytes[512];
  static uint32_t sensor = 0;
  static void* nvm = nullptr;
  static DeviceAbility* ability = nullptr;
  static ImageInformation* info = nullptr;
  static PushButtonInfo* button = nullptr;
  static uint8_t* network = nullptr;
  auto callback = [](uint32_t, DeviceHandle*, uint8_t*, uint32_t, int32_t, int32_t,
                     CallbackStatus*) -> int32_t { return 0; };
  static ScanCallback cb = callback;
  return {
      {"QXGetDeviceAbility", [](uint32_t* h) { return QXGetDeviceAbility(0, h, &ability); }},
      {"QXSensorStatus", [](uint32_t* h) { return QXSensorStatus(0, h, &sensor, bytes); }},
      {"QXReadPushButton", [](uint32_t* h) { return QXReadPushButton(0, h, &button); }},
      {"QXRequestImageInfo", [](uint32_t* h) { return QXRequestImageInfo(0, h, &info); }},
      {"QXSetParameter", [](uint32_t* h) { return QXSetParameter(0, h, &scan); }},
      {"QXSetHWProcess", [](uint32_t* h) { return QXSetHWProcess(0, h, &hw, 0); }},
      {"QXSetGamma", [](uint32_t* h) { return QXSetGamma(0, h, bytes, 256, 8, 0, 1); }},
      {"QXStartJob", [](uint32_t* h) { return QXStartJob(0, h); }},
      {"QXStopJob", [](uint32_t* h) { return QXStopJob(0, h); }},
      {"QXStartScan", [](uint32_t* h) { return QXStartScan(0, h, cb, 0); }},
      {"QXStopScan", [](uint32_t* h) { return QXStopScan(0, h, 0); }},
      {"QXStartRead", [](uint32_t* h) { return QXStartRead(0, h, nullptr, 0); }},
      {"QXStopRead", [](uint32_t* h) { return QXStopRead(0, h); }},
      {"QXReleasePaper", [](uint32_t* h) { return QXReleasePaper(0, h, 0, 1, 0); }},
      {"QXSendImageInfo", [](uint32_t* h) { return QXSendImageInfo(0, h, &image); }},
      {"QXStartSend", [](uint32_t* h) { return QXStartSend(0, h); }},
      {"QXSendImageData", [](uint32_t* h) { return QXSendImageData(0, h, bytes, 10); }},
      {"QXStopSend", [](uint32_t* h) { return QXStopSend(0, h); }},
      {"QXReadNVMData", [](uint32_t* h) { return QXReadNVMData(0, h, &nvm, 0); }},
      {"QXWriteNVMData", [](uint32_t* h) { return QXWriteNVMData(0, h, 3, 1, bytes, 0); }},
      {"QXTestNVM", [](uint32_t* h) { return QXTestNVM(0, h); }},
      {"QXInitializeNVM",
       [](uint32_t* h) {
         // The shared bytes stand for the record here, so its version is not set to 200 as in the
         // records above. The tests using the table look at handle errors or at the lock depth,
         // not at whether this call succeeds.
         return QXInitializeNVM(0, h, reinterpret_cast<const NVMInitInfo*>(bytes));
       }},
      {"QXShadingCalibration", [](uint32_t* h) { return QXShadingCalibration(0, h, 1); }},
      {"QXSendRawDataControl", [](uint32_t* h) { return QXSendRawDataControl(0, h, &rdc); }},
      {"QXSendControlRawData",
       [](uint32_t* h) { return QXSendControlRawData(0, h, &request, &answer); }},
      {"QXReadRawData", [](uint32_t* h) { return QXReadRawData(0, h, bytes, 64); }},
      {"QXReadFlashRAMInfo", [](uint32_t* h) { return QXReadFlashRAMInfo(0, h, &flash); }},
      {"QXReadFlashRAMData", [](uint32_t* h) { return QXReadFlashRAMData(0, h, bytes, 64); }},
      {"QXSCSICommand", [](uint32_t* h) { return QXSCSICommand(0, h, &scsi); }},
      {"QXUSBBypass", [](uint32_t* h) { return QXUSBBypass(0, h, &bypass, bytes); }},
      {"QXGeneralOperation",
       [](uint32_t* h) { return QXGeneralOperation(0, h, 1, 20, 2, 1, bytes); }},
      {"QXReadNetworkValue", [](uint32_t* h) { return QXReadNetworkValue(0, h, 0, &network); }},
      {"QXWriteNetworkValue",
       [](uint32_t* h) { return QXWriteNetworkValue(0, h, 1, 3, bytes); }},
      {"QXDeviceStatus", [](uint32_t* h) { return QXDeviceStatus(0, h); }},
      {"QXResetDevice", [](uint32_t* h) { return QXResetDevice(0, h); }},
  };
}

// The lookup must fail in the same way with no driver at all and with a driver that doesn't know
// the handle. The first loop uses handle 1, which would be valid after a start, to show that the
// missing start alone decides.
TEST(DeviceExports, NotFoundBeforeStartAndForUnknownHandles) {
  FakeDriver world;
  world.AddUsbDevice("a");
  uint32_t handle = 1;
  for (const auto& c : AllDeviceExports()) {
    EXPECT_EQ(c.call(&handle), QX_NOT_FIND_SCANNER) << c.name << " before start";
  }
  uint32_t unused = 0;
  EXPECT_EQ(QXInitializeDevice(0, nullptr, &unused), QX_NOT_FIND_SCANNER);
  // With no driver running there is nothing to terminate and the call succeeds. Once the driver is
  // started, an unknown handle is an error here too, as the loop below checks.
  EXPECT_EQ(QXTerminateDevice(0, &handle), QX_SUCCESS);

  ASSERT_EQ(world.StartDriver(1), QX_SUCCESS);
  // Handles count from 1 and one device is plugged in, so 0 lies just below the valid range and 2
  // just above it. The two large values must be refused as well instead of being used as an index.
  for (uint32_t bad : {0u, 2u, 127u, 0xFFFFFFFFu}) {
    for (const auto& c : AllDeviceExports()) {
      EXPECT_EQ(c.call(&bad), QX_NOT_FIND_SCANNER) << c.name << " handle " << bad;
    }
    EXPECT_EQ(QXTerminateDevice(0, &bad), QX_NOT_FIND_SCANNER);
  }
}

// A null handle pointer is a caller's mistake and gets the parameter error, not the "not found"
// result of an unknown handle. For QXInitializeDevice the null path is allowed, as other tests
// here use it; the null result pointer is what gets refused.
TEST(DeviceExports, NullHandlePointerIsRefused) {
  FakeDriver world;
  world.AddUsbDevice("a");
  ASSERT_EQ(world.StartDriver(1), QX_SUCCESS);
  for (const auto& c : AllDeviceExports()) {
    EXPECT_EQ(c.call(nullptr), QX_PARAMETER_CHECK_ERROR) << c.name;
  }
  EXPECT_EQ(QXTerminateDevice(0, nullptr), QX_PARAMETER_CHECK_ERROR);
  EXPECT_EQ(QXInitializeDevice(0, nullptr, nullptr), QX_PARAMETER_CHECK_ERROR);
}

TEST(DeviceExports, NullRecordsAndBuffersAreRefused) {
  FakeDriver world;
  world.AddUsbDevice("a");
  ASSERT_EQ(world.StartDriver(1), QX_SUCCESS);
  // Handle 1 exists from the start alone. The device is never initialized, so these refusals must
  // not depend on an open scanner.
  uint32_t h = 1;
  uint32_t sensor = 0;
  uint8_t status = 0, bytes[16] = {};
  ControlRawDataAnswer answer{};
  ControlRawData request{};
  UsbBypassRequest bypass{};
  // Each call has exactly one null among otherwise usable arguments, so the refusal can only come
  // from that pointer. Exports with two pointers appear twice, once for each. QXStartRead is left
  // out because the export table passes null there as a valid argument.
  const int32_t results[] = {
      QXGetDeviceAbility(0, &h, nullptr),
      QXSensorStatus(0, &h, nullptr, &status),
      QXSensorStatus(0, &h, &sensor, nullptr),
      QXReadPushButton(0, &h, nullptr),
      QXRequestImageInfo(0, &h, nullptr),
      QXSetParameter(0, &h, nullptr),
      QXSetHWProcess(0, &h, nullptr, 0),
      QXSetGamma(0, &h, nullptr, 256, 8, 0, 1),
      QXStartScan(0, &h, nullptr, 0),
      QXSendImageInfo(0, &h, nullptr),
      QXSendImageData(0, &h, nullptr, 4),
      QXReadNVMData(0, &h, nullptr, 0),
      QXWriteNVMData(0, &h, 1, 1, nullptr, 0),
      QXInitializeNVM(0, &h, nullptr),
      QXSendRawDataControl(0, &h, nullptr),
      QXSendControlRawData(0, &h, nullptr, &answer),
      QXSendControlRawData(0, &h, &request, nullptr),
      QXReadRawData(0, &h, nullptr, 8),
      QXReadFlashRAMInfo(0, &h, nullptr),
      QXReadFlashRAMData(0, &h, nullptr, 8),
      QXSCSICommand(0, &h, nullptr),
      QXUSBBypass(0, &h, nullptr, bytes),
      QXUSBBypass(0, &h, &bypass, nullptr),
      QXGeneralOperation(0, &h, 1, 20, 2, 1, nullptr),
      QXReadNetworkValue(0, &h, 0, nullptr),
      QXWriteNetworkValue(0, &h, 1, 3, nullptr),
  };
  for (size_t i = 0; i < sizeof(results) / sizeof(results[0]); ++i) {
    // The number counts the rows above from 0, so "call 4" is QXRequestImageInfo. A row inserted
    // in the middle shifts the numbers after it.
    EXPECT_EQ(results[i], QX_PARAMETER_CHECK_ERROR) << "call " << i;
  }
}

TEST(DeviceExports, RecordOfAnotherVersionIsRefused) {
  FakeDriver world;
  world.AddUsbDevice("a");
  ASSERT_EQ(world.StartDriver(1), QX_SUCCESS);
  uint32_t h = 1;
  ScanParameter scan{};
  scan.wVersion = 100;
  scan.wSize = 0xFFFF;  // never checked
  EXPECT_EQ(QXSetParameter(0, &h, &scan), QX_PARAMETER_CHECK_ERROR);
  ImageInfo image{};
  image.wVersion = 200;
  // The version is the accepted one here, so it is the image mode that gets the record refused.
  image.dwImageMode = 6;
  EXPECT_EQ(QXSendImageInfo(0, &h, &image), QX_PARAMETER_CHECK_ERROR);
  HWImageProcParam hw{};
  hw.wVersion = 200;
  // This record is acceptable too; the last argument, 3, causes the refusal, while the export
  // table passes 0 in that place.
  EXPECT_EQ(QXSetHWProcess(0, &h, &hw, 3), QX_PARAMETER_CHECK_ERROR);
}

// The utility and pass-through exports that reach the command layer or the scanner's inquiry
// block: the fake objects have neither.
bool TalksToRealDevice(const std::string& name) {
  // The names are compared whole and must match those in AllDeviceExports. A misspelled entry
  // would raise no error here; its export would just be run against the fake object.
  static const char* const kNames[] = {
      "QXSensorStatus",     "QXReadPushButton",  "QXReleasePaper",     "QXShadingCalibration",
      "QXSendControlRawData", "QXReadRawData",   "QXReadFlashRAMData", "QXSCSICommand",
      "QXUSBBypass",        "QXGeneralOperation", "QXReadNetworkValue", "QXWriteNetworkValue"};
  for (const char* n : kNames) {
    if (name == n) return true;
  }
  return false;
}

TEST(DeviceExports, LockIsReleasedAfterEveryExport) {
  FakeDriver world;
  world.AddUsbDevice("a");
  ASSERT_EQ(world.StartDriver(1), QX_SUCCESS);
  uint32_t handle = 0;
  ASSERT_EQ(QXInitializeDevice(0, nullptr, &handle), QX_SUCCESS);
  qxtest::FakeIo* io = FakeDriver::FakeOf(handle);
  ASSERT_NE(io, nullptr);
  struct Mode {
    const char* what;
    bool failLock;
    bool failSense;
  } const modes[] = {{"working device", false, false},
                     {"failing sense", false, true},
                     {"lock not obtained", true, false}};
  for (const Mode& m : modes) {
    // Both flags are assigned on every pass, so a mode never inherits a failure from the one
    // before: the last mode turns failSense off again. The sense code matters only while failSense
    // is set.
    io->failLock = m.failLock;
    io->failSense = m.failSense;
    io->senseCode = QX_PAPER_JAM;
    for (const auto& c : AllDeviceExports()) {
      // Their bodies talk to the real command layer or need a real scanner object; their own
      // tests follow the lock (the utility and pass-through exports against the virtual
      // scanner).
      const std::string name = c.name;
      if (name == "QXSetParameter" || name == "QXStartScan" || name == "QXStartRead" ||
          TalksToRealDevice(name)) {
        continue;
      }
      // The result is ignored because it differs by export and mode. What must hold on every way
      // out is that lock starts and ends balance. The depth isn't reset between calls, so after a
      // leak the first export reported is the one to look at.
      c.call(&handle);
      EXPECT_EQ(io->lockDepth, 0) << c.name << ", " << m.what;
    }
  }
}

TEST(DeviceStatus, SenseResultLockFailureAndBusyJob) {
  FakeDriver world;
  world.AddUsbDevice("a");
  ASSERT_EQ(world.StartDriver(1), QX_SUCCESS);
  uint32_t h = 0;
  ASSERT_EQ(QXInitializeDevice(0, nullptr, &h), QX_SUCCESS);
  qxtest::FakeIo* io = FakeDriver::FakeOf(h);
  qx::DeviceContext* ctx = FakeDriver::ContextOf(h);

  EXPECT_EQ(QXDeviceStatus(0, &h), QX_SUCCESS);
  io->failSense = true;
  io->senseCode = QX_NO_PAPER_IN_ADF;
  EXPECT_EQ(QXDeviceStatus(0, &h), QX_NO_PAPER_IN_ADF);
  // The code returned is also kept as the device's last error, and the later success has to set it
  // back to 0.
  EXPECT_EQ(ctx->status.LastError, QX_NO_PAPER_IN_ADF);
  // The stale error of the last call is not reported for a later success.
  io->failSense = false;
  EXPECT_EQ(QXDeviceStatus(0, &h), QX_SUCCESS);
  EXPECT_EQ(ctx->status.LastError, 0);

  io->failLock = true;
  EXPECT_EQ(QXDeviceStatus(0, &h), QX_DRIVER_BUSY);
  io->failLock = false;

  ctx->job.JobRunning = 1;
  // The lock count must not move during the next call: a running job is noticed before any attempt
  // to lock, and gives QX_SCANNER_BUSY. A lock that cannot be obtained gives QX_DRIVER_BUSY
  // instead.
  const int starts = io->lockStarts;
  EXPECT_EQ(QXDeviceStatus(0, &h), QX_SCANNER_BUSY);
  EXPECT_EQ(io->lockStarts, starts);
  ctx->job.JobRunning = 0;
}

TEST(InitializeDevice, OpensOnceThenResets) {
  FakeDriver world;
  world.AddUsbDevice("a");
  world.AddUsbDevice("b");
  ASSERT_EQ(world.StartDriver(1), QX_SUCCESS);
  world.events.clear();
  uint32_t h = 0;
  // The device was added in lower case and is found by an upper-case path, so paths match without
  // regard to case. It is the second device, hence handle 2.
  ASSERT_EQ(QXInitializeDevice(0, "USB:0x1234:0x5678:B", &h), QX_SUCCESS);
  EXPECT_EQ(h, 2u);
  EXPECT_EQ(world.events, std::vector<std::string>{"open"});
  EXPECT_EQ(FakeDriver::ContextOf(2)->setup.Opened, 1);

  world.events.clear();
  ASSERT_EQ(QXTerminateDevice(0, &h), QX_SUCCESS);
  ASSERT_EQ(QXInitializeDevice(0, "usb:0x1234:0x5678:b", &h), QX_SUCCESS);
  // The first "close" belongs to QXTerminateDevice. The other three come from the second
  // QXInitializeDevice, which doesn't simply open a device that was initialized before but resets
  // it: stop the job, close, open, then one reset.
  const std::vector<std::string> reset = {"close", "stopJob", "close", "open"};
  EXPECT_EQ(world.events, reset);
  EXPECT_EQ(FakeDriver::FakeOf(2)->resets, 1);
  EXPECT_EQ(FakeDriver::FakeOf(2)->lockDepth, 0);

  EXPECT_EQ(QXInitializeDevice(0, "usb:0x1234:0x5678:c", &h), QX_NOT_FIND_SCANNER);
}

TEST(InitializeDevice, OpenFailureReportsTheDeviceError) {
  FakeDriver world;
  world.AddUsbDevice("a");
  ASSERT_EQ(world.StartDriver(1), QX_SUCCESS);
  uint32_t h = 0;
  world.failOpen = true;
  world.openError = QX_HANDSHAKE_TIME_OUT;
  EXPECT_EQ(QXInitializeDevice(0, nullptr, &h), QX_HANDSHAKE_TIME_OUT);
  EXPECT_EQ(FakeDriver::ContextOf(1)->setup.Opened, 0);
  // The log was not cleared after the start, so this covers the whole test up to here: the failed
  // open is followed by one close, and the device stays marked as not opened.
  EXPECT_EQ(Count(world.events, "close"), 1);
  // An open that fails without saying why is still a failure.
  world.openError = 0;
  EXPECT_EQ(QXInitializeDevice(0, nullptr, &h), QX_UNKNOWN_ERROR);
  // The manager mutex was released on every way out.
  world.failOpen = false;
  EXPECT_EQ(QXInitializeDevice(0, nullptr, &h), QX_SUCCESS);
}

TEST(ResetDevice, JobThatDoesNotStopEndsTheReset) {
  FakeDriver world;
  world.AddUsbDevice("a");
  ASSERT_EQ(world.StartDriver(1), QX_SUCCESS);
  uint32_t h = 0;
  ASSERT_EQ(QXInitializeDevice(0, nullptr, &h), QX_SUCCESS);
  world.events.clear();
  world.stopJobResult = QX_READ_ABORT;
  EXPECT_EQ(QXResetDevice(0, &h), QX_READ_ABORT);
  // A job that doesn't stop ends the reset at its first step, with that step's error as the
  // result; the device is neither closed nor opened again.
  EXPECT_EQ(world.events, std::vector<std::string>{"stopJob"});
  world.stopJobResult = 0;
  world.failOpen = true;
  world.openError = QX_SCANNER_WARM_UP;
  EXPECT_EQ(QXResetDevice(0, &h), QX_SCANNER_WARM_UP);
  // The counter spans both attempts. The first ended at the job and the second at the open, so
  // neither got as far as the reset itself.
  EXPECT_EQ(FakeDriver::FakeOf(h)->resets, 0);
}

}  // namespace
