// The device utility exports against the virtual scanner: buttons, sensors, paper release, the
// calibration and control records, raw and flash reads, and the image a read-mode job sends.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

#include "VirtualDevice.h"
#include "core/DriverState.h"
#include "platform/Alloc.h"
#include "platform/ByteOrder.h"
#include "support/LogCapture.h"

using namespace qx;
using qxtest::VirtualDevice;

namespace {

// Copies n raw bytes so that EXPECT_EQ can compare records and device blocks by value and print
// both sides when they differ. p must point to at least n readable bytes.
std::vector<uint8_t> Bytes(const void* p, size_t n) {
  const auto* b = static_cast<const uint8_t*>(p);
  return std::vector<uint8_t>(b, b + n);
}

// SetUp only selects the virtual bus and shortens the waits, so each test must call Start before
// it uses the scanner, the handle or Context().
class UtilityExports : public VirtualDevice {};

TEST_F(UtilityExports, PushButtonReportsTheDeviceBytesAndZerosDuringAJob) {
  Start();
  // All eight bytes differ, so a swapped or shifted byte fails the comparison.
  const std::array<uint8_t, 8> report = {0x01, 0x80, 0x00, 0x7F, 0x10, 0x20, 0x30, 0xFE};
  // A report already waiting completes the read at once: its bytes come back.
  scanner->PushButtonReport(report);
  PushButtonInfo own;
  // The 0xEE fill shows which bytes the call wrote: the reserved bytes can read as zero below only
  // because the call cleared them.
  std::memset(&own, 0xEE, sizeof own);
  PushButtonInfo* record = &own;
  ASSERT_EQ(QXReadPushButton(kCaller, &handle, &record), QX_SUCCESS);
  EXPECT_EQ(record, &own);
  // The unary plus passes a promoted copy, so EXPECT_EQ binds its reference to a temporary and not
  // to the record's field. The 20 bytes are version 2, size 2, buttons 8 and reserved 8.
  EXPECT_EQ(+own.wVersion, 200);
  EXPECT_EQ(+own.wSize, 20);
  EXPECT_EQ(Bytes(own.byButtonStatus, 8), Bytes(report.data(), 8));
  EXPECT_EQ(Bytes(own.byReserved, 8), std::vector<uint8_t>(8, 0));

  // No report: eight zero bytes; a null record pointer gets a block of the driver's.
  record = nullptr;
  ASSERT_EQ(QXReadPushButton(kCaller, &handle, &record), QX_SUCCESS);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(+record->wVersion, 200);
  EXPECT_EQ(Bytes(record->byButtonStatus, 8), std::vector<uint8_t>(8, 0));
  // A block the driver allocated belongs to the caller, who gives it back through QXMemFree.
  EXPECT_EQ(QXMemFree(kCaller, record), QX_SUCCESS);

  // During a job the device is not asked: the whole record is zero and the report stays queued.
  scanner->PushButtonReport(report);
  // Setting the flag by hand is enough to make the call take its in-job path; no scan has to run.
  Context()->job.JobRunning = 1;
  std::memset(&own, 0xEE, sizeof own);
  record = &own;
  EXPECT_EQ(QXReadPushButton(kCaller, &handle, &record), QX_SUCCESS);
  EXPECT_EQ(Bytes(&own, sizeof own), std::vector<uint8_t>(sizeof own, 0));
  Context()->job.JobRunning = 0;
  // The report comes back once the flag is clear, which proves that the call during the job did
  // not consume it.
  ASSERT_EQ(QXReadPushButton(kCaller, &handle, &record), QX_SUCCESS);
  EXPECT_EQ(Bytes(own.byButtonStatus, 8), Bytes(report.data(), 8));

  // No memory for the record: -2006, nothing handed out.
  record = nullptr;
  const uint32_t held = DriverBlocksHeld();
  FailAllocationsAfter(0, 100);
  // This is an EXPECT because a failed ASSERT would leave the test before FailAllocationsClear,
  // and TearDown does not end the allocation failures either.
  EXPECT_EQ(QXReadPushButton(kCaller, &handle, &record), QX_ALLOCATE_MEMORY_FAILED);
  FailAllocationsClear();
  EXPECT_EQ(record, nullptr);
  // An unchanged block count shows that the failed call left nothing allocated behind.
  EXPECT_EQ(DriverBlocksHeld(), held);
}

TEST_F(UtilityExports, FeederSensorAsksTheDeviceOutsideAJobAndAnswersFromTheContextInOne) {
  Start();
  uint32_t sensor = 0;
  uint8_t status = 0xEE;
  scanner->SetSheets(2);
  // Sensor 0 is the paper sensor: with two sheets loaded it answers 0x01, with none 0x00.
  ASSERT_EQ(QXSensorStatus(kCaller, &handle, &sensor, &status), QX_SUCCESS);
  EXPECT_EQ(status, 0x01);
  auto checks = Commands(sim_op::kMediaCheck);
  ASSERT_EQ(checks.size(), 1u);
  EXPECT_EQ(checks[0].command.cdb[9], 0);   // mode 0: read the status
  EXPECT_EQ(checks[0].command.cdb[10], 5);  // 5 bytes
  // The answer is also stored in the context, where a call made during a job finds it.
  EXPECT_EQ(Context()->page.SavedPaperStatus, 0x01);

  scanner->SetSheets(0);
  ASSERT_EQ(QXSensorStatus(kCaller, &handle, &sensor, &status), QX_SUCCESS);
  EXPECT_EQ(status, 0x00);

  // During a job: the last status, no command.
  scanner->ClearLog();
  // The empty feeder would answer 0x00, so reading 0x05 back proves that the value came from the
  // context.
  Context()->page.SavedPaperStatus = 0x05;
  Context()->job.JobRunning = 1;
  status = 0xEE;
  EXPECT_EQ(QXSensorStatus(kCaller, &handle, &sensor, &status), QX_SUCCESS);
  // The flag has to be cleared before the fault part below, or that call would not reach the
  // device.
  Context()->job.JobRunning = 0;
  EXPECT_EQ(status, 0x05);
  EXPECT_TRUE(scanner->CommandLog().empty());

  // A failing check gives the device's code, clears the kept status and lets the lock go.
  scanner->InjectFault(SimFault::Check(sim_op::kMediaCheck, SimSense::CoverOpen()));
  EXPECT_EQ(QXSensorStatus(kCaller, &handle, &sensor, &status), QX_ADF_COVER_OPEN);
  // The kept status was 0x05 just before, so the zero comes from the failed check.
  EXPECT_EQ(Context()->page.SavedPaperStatus, 0);
  // LockedCall sends a media check of its own, so it succeeds only if the injected fault is
  // already used up and the lock is free.
  EXPECT_EQ(LockedCall(), QX_SUCCESS);
}

TEST_F(UtilityExports, StatusSensorSendsARequestSenseAndOtherSensorsAreRefused) {
  Start();
  uint32_t sensor = 1;
  uint8_t status = 0xEE;
  EXPECT_EQ(QXSensorStatus(kCaller, &handle, &sensor, &status), QX_SUCCESS);
  EXPECT_EQ(status, 0xEE);  // not written
  auto senses = Commands(sim_op::kRequestSense);
  ASSERT_EQ(senses.size(), 1u);
  EXPECT_EQ(senses[0].command.cdb[11], 0);

  // 2 is the first value after the two accepted sensors and 0xFFFFFFFF is the largest possible.
  // The empty log shows that the refusal comes before any command.
  for (uint32_t other : {2u, 7u, 0xFFFFFFFFu}) {
    scanner->ClearLog();
    sensor = other;
    EXPECT_EQ(QXSensorStatus(kCaller, &handle, &sensor, &status), QX_PARAMETER_CHECK_ERROR) << other;
    EXPECT_TRUE(scanner->CommandLog().empty());
  }
}

TEST_F(UtilityExports, ReleasePaperSendsItsBlockAndRefusesCatchingWithoutThePart) {
  // An empty block marks a case that must be refused. Otherwise the third byte of the block is the
  // direction's low byte and the fourth is bit 0 of extra: 0x1FF gives 0xFF, and 0xFFFFFFFE gives
  // 0 because its lowest bit is clear.
  struct Case {
    const char* what;
    bool catchPart;
    uint32_t direction, extra;
    int32_t result;
    std::vector<uint8_t> block;  // bytes 2..6
  } const cases[] = {
      {"eject forward", false, 1, 0, QX_SUCCESS, {1, 1, 0, 0, 0}},
      {"direction's low byte, other extra bits ignored", false, 0x1FF, 0xFFFFFFFE, QX_SUCCESS, {1, 0xFF, 0, 0, 0}},
      {"catch paper offered", true, 2, 1, QX_SUCCESS, {1, 2, 1, 0, 0}},
      {"catch paper not offered", false, 2, 1, QX_PARAMETER_CHECK_ERROR, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScannerProfile p = DefaultScannerProfile();
    p.SetCatchPaper(c.catchPart);
    // Catch support belongs to the profile a scanner is created with, so each case needs a new
    // scanner and driver start. Start stops the previous one first.
    Start(p);
    // The 3 appears in none of the expected blocks; the bytes sent vary only with the direction,
    // the extra bits and the control ID.
    EXPECT_EQ(QXReleasePaper(kCaller, &handle, c.direction, 3, c.extra), c.result);
    const auto sends = Sends(0x99);
    if (c.block.empty()) {
      EXPECT_TRUE(scanner->CommandLog().empty());
      continue;
    }
    ASSERT_EQ(sends.size(), 1u);
    // The block opens with the driver's control ID, high byte first: an ID of 0x1234 would give
    // 0x12, 0x34.
    std::vector<uint8_t> expected = {static_cast<uint8_t>(ControlId() >> 8), static_cast<uint8_t>(ControlId())};
    expected.insert(expected.end(), c.block.begin(), c.block.end());
    EXPECT_EQ(sends[0].dataOut, expected);
  }
  // A device that refuses the block: its code, and the lock is free again.
  Start();
  // The fault is tied to SEND with data type 0x99, so it hits the release block and not the media
  // check that LockedCall sends.
  scanner->InjectFault(SimFault::Check(sim_op::kSend, SimSense::Jam()).ForDataType(0x99));
  EXPECT_EQ(QXReleasePaper(kCaller, &handle, 1, 1, 0), QX_PAPER_JAM);
  EXPECT_EQ(LockedCall(), QX_SUCCESS);
}

// Builds a version 200 record whose request bytes all differ, so a byte that lands in the wrong
// place of the outgoing block is noticed. The 0xCC fill of the reserved bytes must not show up
// there at all.
RawDataControl Rdc(uint8_t flashKind, uint8_t calibrationMode) {
  RawDataControl r{};
  r.wVersion = 200;
  r.wSize = 36;
  r.wRequestCode = 0x1234;
  r.byRequest6 = 0x66;
  r.byRequest7 = 0x77;
  const uint8_t eight[4] = {0x81, 0x82, 0x83, 0x84};
  std::memcpy(r.byRequest8, eight, 4);
  std::memset(r.byReserved12, 0xCC, sizeof r.byReserved12);
  r.byFlashSizeKind = flashKind;
  r.byCalibrationMode = calibrationMode;
  return r;
}

TEST_F(UtilityExports, ShadingCalibrationBuildsItsRequestFromTheKeptRecord) {
  // Calibration modes 0, 1 and 5 go out unchanged; 2, 7 and 0xFF are replaced by 1.
  struct Case {
    uint8_t mode;
    uint8_t byte15;
  } const cases[] = {{0, 0}, {1, 1}, {5, 5}, {7, 1}, {2, 1}, {0xFF, 1}};
  Start();
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.mode));
    scanner->ClearLog();
    const RawDataControl rdc = Rdc(2, c.mode);
    // This has to come first: QXShadingCalibration gets no record from its caller and takes the
    // request bytes, flash kind and mode from the one kept here.
    ASSERT_EQ(QXSendRawDataControl(kCaller, &handle, &rdc), QX_SUCCESS);
    // Only the low byte of 0x1A7 is sent, as 0xA7 in byte 13.
    ASSERT_EQ(QXShadingCalibration(kCaller, &handle, 0x1A7), QX_SUCCESS);
    const auto sends = Sends(0x93);
    ASSERT_EQ(sends.size(), 1u);
    // The request code 0x1234 travels high byte first in bytes 4 and 5, and byte 12 carries the
    // flash kind, 2.
    const std::vector<uint8_t> expected = {
        static_cast<uint8_t>(ControlId() >> 8), static_cast<uint8_t>(ControlId()), 1, 20,
        0x12, 0x34, 0x66, 0x77, 0x81, 0x82, 0x83, 0x84, 2, 0xA7, 1, c.byte15, 0, 0, 0, 0};
    EXPECT_EQ(sends[0].dataOut, expected);
    // Then the 36-byte answer, kept as the shading answer in host order.
    const auto reads = Reads(0x99);
    ASSERT_EQ(reads.size(), 1u);
    EXPECT_EQ(reads[0].command.Length32(), 36u);
    ControlRawDataAnswer shading;
    std::memcpy(&shading, Context()->setup.ShadingAnswer, sizeof shading);
    EXPECT_EQ(+shading.wVersion, 200);
    EXPECT_EQ(+shading.wSize, 20);
    EXPECT_EQ(+shading.wAnswer[0], 0x4000);
    EXPECT_EQ(+shading.wAnswer[4], 0x0708);
  }
  // Another version is not kept: the earlier record stays.
  RawDataControl other = Rdc(9, 9);
  other.wVersion = 100;
  EXPECT_EQ(QXSendRawDataControl(kCaller, &handle, &other), QX_PARAMETER_CHECK_ERROR);
  EXPECT_EQ(Context()->setup.RawDataControl[20], 2);
}

TEST_F(UtilityExports, ControlRawDataGoesOutWhateverItsVersionAndOnlyVersion200IsKept) {
  Start();
  ControlRawData first{};
  first.wVersion = 200;
  first.wSize = 20;
  first.wRequestCode = 0xBEEF;
  // Fills the request with 0x40 to 0x4D, so each byte can be told from its neighbours.
  for (int i = 0; i < 14; ++i) first.byRequest[i] = static_cast<uint8_t>(0x40 + i);
  ControlRawDataAnswer answer;
  std::memset(&answer, 0xEE, sizeof answer);
  ASSERT_EQ(QXSendControlRawData(kCaller, &handle, &first, &answer), QX_SUCCESS);
  EXPECT_EQ(Bytes(Context()->setup.ControlRequestCopy, 20), Bytes(&first, 20));
  const std::array<uint16_t, 5> words = {0x4000, 0x0102, 0x0304, 0x0506, 0x0708};
  EXPECT_EQ(+answer.wVersion, 200);
  EXPECT_EQ(+answer.wSize, 20);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(+answer.wAnswer[i], words[i]) << i;
  EXPECT_EQ(Bytes(answer.byReserved, 22), std::vector<uint8_t>(22, 0));
  // The caller's record and the context's copy must agree in all 36 bytes: version 2, size 2, five
  // words 10 and reserved 22.
  EXPECT_EQ(Bytes(Context()->setup.ControlAnswer, 36), Bytes(&answer, 36));

  ControlRawData second = first;
  second.wVersion = 100;
  // The new code 0x0102 is looked for in bytes 4 and 5 of the block below, which shows that this
  // record went out although the kept copy is still the first one.
  second.wRequestCode = 0x0102;
  scanner->ClearLog();
  ASSERT_EQ(QXSendControlRawData(kCaller, &handle, &second, &answer), QX_SUCCESS);
  const auto sends = Sends(0x93);
  ASSERT_EQ(sends.size(), 1u);
  EXPECT_EQ(sends[0].dataOut[4], 0x01);
  EXPECT_EQ(sends[0].dataOut[5], 0x02);
  EXPECT_EQ(Bytes(Context()->setup.ControlRequestCopy, 20), Bytes(&first, 20));

  // A failed answer read: the device's code, the kept answer and the caller's record as they
  // were, and the lock free.
  std::memset(&answer, 0xEE, sizeof answer);
  scanner->InjectFault(SimFault::Check(sim_op::kRead, SimSense::InvalidField()).ForDataType(0x99));
  EXPECT_EQ(QXSendControlRawData(kCaller, &handle, &first, &answer), QX_PARAMETER_CHECK_ERROR);
  // 0xEEEE is two bytes of the fill, so the failed call did not write the version.
  EXPECT_EQ(answer.wVersion, 0xEEEE);
  EXPECT_EQ(LockedCall(), QX_SUCCESS);
}

TEST_F(UtilityExports, FlashInfoSizeFollowsTheFlashKindOfTheKeptRecord) {
  // Kinds 0 and 1 give 2 KiB, 2 gives 16 KiB, 3 and 4 give 48 KiB, and 5 gives 16 KiB again.
  struct Case {
    uint8_t kind;
    uint32_t size;
  } const cases[] = {{0, 0x800}, {1, 0x800}, {2, 0x4000}, {3, 0xC000}, {4, 0xC000}, {5, 0x4000}};
  Start();
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.kind));
    const RawDataControl rdc = Rdc(c.kind, 1);
    ASSERT_EQ(QXSendRawDataControl(kCaller, &handle, &rdc), QX_SUCCESS);
    ASSERT_EQ(QXShadingCalibration(kCaller, &handle, 0), QX_SUCCESS);
    // The log is cleared after both preparing calls, so its emptiness below proves that the flash
    // information comes from the state they left in the context.
    scanner->ClearLog();
    FlashRAMInfo info;
    std::memset(&info, 0xEE, sizeof info);
    ASSERT_EQ(QXReadFlashRAMInfo(kCaller, &handle, &info), QX_SUCCESS);
    EXPECT_TRUE(scanner->CommandLog().empty());
    EXPECT_EQ(+info.wVersion, 200);
    // The fields add up to 44 bytes: 6 up to the first reserved part, 4 reserved, 4 signature, 4
    // flash size and 26 reserved.
    EXPECT_EQ(+info.wSize, 44);
    EXPECT_EQ(info.byInfo0, 1);
    EXPECT_EQ(info.byInfo1, 4);
    EXPECT_EQ(+info.dwSignature, 0x00AABBCCu);
    EXPECT_EQ(+info.dwFlashSize, c.size);
    EXPECT_EQ(Bytes(info.byReserved6, 4), std::vector<uint8_t>(4, 0));
    EXPECT_EQ(Bytes(info.byReserved18, 26), std::vector<uint8_t>(26, 0));
  }
}

TEST_F(UtilityExports, RawAndFlashReadsDeliverTheDeviceStream) {
  Start();
  // The buffer is longer than the read, so byte 4000 shows whether the call writes past the
  // requested size.
  std::vector<uint8_t> buffer(5000, 0xEE);
  ASSERT_EQ(QXReadRawData(kCaller, &handle, buffer.data(), 4000), QX_SUCCESS);
  // ASSERT stops at the first wrong byte instead of reporting thousands.
  for (uint32_t i = 0; i < 4000; ++i) ASSERT_EQ(buffer[i], SimRawDataByte(i)) << i;
  EXPECT_EQ(buffer[4000], 0xEE);
  auto reads = Reads(0x9A);
  ASSERT_EQ(reads.size(), 1u);
  EXPECT_EQ(reads[0].command.Length32(), 4000u);

  std::fill(buffer.begin(), buffer.end(), 0xEE);
  ASSERT_EQ(QXReadFlashRAMData(kCaller, &handle, buffer.data(), 300), QX_SUCCESS);
  for (uint32_t i = 0; i < 300; ++i) ASSERT_EQ(buffer[i], SimRawDataByte(i)) << i;

  // An end of page reported by the read is a failure here; the flash read's buffer is zeroed
  // before the read, and the lock is free after either.
  scanner->InjectFault(SimFault::Check(sim_op::kRead, SimSense::EndOfPage(100)).ForDataType(0x9A).Times(2));
  // The fault is good for two reads, one for each export, so the flash read uses data type 0x9A as
  // well. The LockedCall between them sends no READ and leaves the second fault in place.
  EXPECT_EQ(QXReadRawData(kCaller, &handle, buffer.data(), 300), QX_END_OF_PAGE);
  EXPECT_EQ(LockedCall(), QX_SUCCESS);
  EXPECT_EQ(QXReadFlashRAMData(kCaller, &handle, buffer.data(), 300), QX_END_OF_PAGE);
  EXPECT_EQ(LockedCall(), QX_SUCCESS);
}

// Builds a version 200 record; the fields not set here stay zero.
ImageInfo Image(uint32_t mode, uint8_t bits, uint32_t width, uint32_t height) {
  ImageInfo i{};
  i.wVersion = 200;
  i.wSize = 40;
  i.dwImageMode = mode;
  i.dwImageWidth = width;
  i.dwImageHeight = height;
  i.byBitsPerPixel = bits;
  return i;
}

TEST_F(UtilityExports, SendImageInfoBuildsTheBlockWithTheFormatCode) {
  // The format is a single bit chosen by mode and depth. A known mode with an unlisted depth, such
  // as 12 bits in mode 2, is still accepted and gives format 0.
  struct Case {
    uint32_t mode;
    uint8_t bits;
    uint32_t format;
  } const cases[] = {{0, 1, 1},  {3, 1, 1},   {1, 1, 2},   {5, 1, 4},   {2, 4, 8},   {2, 8, 16},
                     {2, 16, 32}, {2, 12, 0},  {4, 8, 64},  {4, 24, 128}, {4, 32, 256}, {4, 48, 512},
                     {4, 16, 0}};
  Start();
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.mode << "/" << static_cast<int>(c.bits));
    const ImageInfo info = Image(c.mode, c.bits, 100, 10);
    ASSERT_EQ(QXSendImageInfo(kCaller, &handle, &info), QX_SUCCESS);
    const uint8_t* b = Context()->setup.SendImageBlock;
    EXPECT_EQ(b[2], 100);
    EXPECT_EQ(b[3], 36);
    EXPECT_EQ(GetBE32(b + 4), c.format);
    EXPECT_EQ(GetBE32(b + 8), 100u);
    EXPECT_EQ(GetBE32(b + 12), 10u);
    // The bytes of a line are rounded down before they are multiplied by the height: 1 bit x 100 /
    // 8 is 12, and 12 x 10 lines is 120.
    EXPECT_EQ(GetBE32(b + 16), c.bits * 100u / 8 * 10);
    EXPECT_EQ(Bytes(b + 20, 16), std::vector<uint8_t>(16, 0));
  }
  // The export only prepares the block in the context; no case has sent a command.
  EXPECT_TRUE(scanner->CommandLog().empty());

  // Refusals leave the block as it was.
  const std::vector<uint8_t> kept = Bytes(Context()->setup.SendImageBlock, 36);
  ImageInfo mode6 = Image(6, 8, 100, 10);
  EXPECT_EQ(QXSendImageInfo(kCaller, &handle, &mode6), QX_PARAMETER_CHECK_ERROR);
  ImageInfo version = Image(2, 8, 100, 10);
  version.wVersion = 199;
  EXPECT_EQ(QXSendImageInfo(kCaller, &handle, &version), QX_PARAMETER_CHECK_ERROR);
  // 48 x 100000 / 8 x 100000 bytes is past the block's 32 bits; one line less than 4 GiB fits.
  ImageInfo huge = Image(4, 48, 100000, 100000);
  EXPECT_EQ(QXSendImageInfo(kCaller, &handle, &huge), QX_PARAMETER_CHECK_ERROR);
  EXPECT_EQ(Bytes(Context()->setup.SendImageBlock, 36), kept);
  // 65536 bytes x 65535 lines is 4294901760, which is 65536 below 4 GiB.
  ImageInfo fits = Image(2, 8, 65536, 65535);
  ASSERT_EQ(QXSendImageInfo(kCaller, &handle, &fits), QX_SUCCESS);
  EXPECT_EQ(GetBE32(Context()->setup.SendImageBlock + 16), 65536u * 65535u);
}

TEST_F(UtilityExports, SendImageDataCollectsInCallOrderAndKeepsItWhenItCannotGrow) {
  Start();
  std::vector<uint8_t> a(100), b(50);
  // The first part rises from 0 to 99 and the second falls from 0xF0 to 0xBF. They share no value,
  // so a wrong order or an overwritten part shows up.
  for (size_t i = 0; i < a.size(); ++i) a[i] = static_cast<uint8_t>(i);
  for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(0xF0 - i);
  ASSERT_EQ(QXStartSend(kCaller, &handle), QX_SUCCESS);
  ASSERT_EQ(QXSendImageData(kCaller, &handle, a.data(), 100), QX_SUCCESS);
  ASSERT_EQ(QXSendImageData(kCaller, &handle, b.data(), 50), QX_SUCCESS);
  // A null pointer is accepted as long as the size is zero, and adds nothing; with a size of 5 it
  // is refused.
  EXPECT_EQ(QXSendImageData(kCaller, &handle, nullptr, 0), QX_SUCCESS);
  EXPECT_EQ(QXSendImageData(kCaller, &handle, nullptr, 5), QX_PARAMETER_CHECK_ERROR);
  EXPECT_EQ(QXStopSend(kCaller, &handle), QX_SUCCESS);
  std::vector<uint8_t> both = a;
  both.insert(both.end(), b.begin(), b.end());
  DeviceContext* ctx = Context();
  // QXStopSend leaves the collected data in place: 100 + 50 bytes are still there.
  ASSERT_EQ(ctx->setup.SendImageSize, 150u);
  EXPECT_EQ(Bytes(ctx->setup.SendImageData, 150), both);

  FailAllocationsAfter(0, 100);
  EXPECT_EQ(QXSendImageData(kCaller, &handle, a.data(), 100), QX_ALLOCATE_MEMORY_FAILED);
  FailAllocationsClear();
  ASSERT_EQ(ctx->setup.SendImageSize, 150u);
  // A failed growth must keep the old buffer and its size, or the parts already collected would be
  // lost.
  EXPECT_EQ(Bytes(ctx->setup.SendImageData, 150), both);

  // A sum past 4 GiB is refused before anything is touched.
  ctx->setup.SendImageSize = 0xFFFFFFF0u;
  // 0xFFFFFFF0 + 16 is exactly 2^32 and would wrap to 0 in 32 bits. The real buffer holds only 150
  // bytes, so the call must refuse before it uses the size.
  EXPECT_EQ(QXSendImageData(kCaller, &handle, a.data(), 16), QX_ALLOCATE_MEMORY_FAILED);
  EXPECT_EQ(ctx->setup.SendImageSize, 0xFFFFFFF0u);
  // Puts the true size back, so that the context describes its buffer again for the calls that
  // follow.
  ctx->setup.SendImageSize = 150;
  EXPECT_EQ(Bytes(ctx->setup.SendImageData, 150), both);
  EXPECT_TRUE(scanner->CommandLog().empty());

  ASSERT_EQ(QXStartSend(kCaller, &handle), QX_SUCCESS);
  // Starting a new send discards what was collected before: size zero and no buffer.
  EXPECT_EQ(ctx->setup.SendImageSize, 0u);
  EXPECT_EQ(ctx->setup.SendImageData, nullptr);
}

}  // namespace
