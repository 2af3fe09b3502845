// Merged front and rear image reads and the multifeed held back before a page's first read.
#include <gtest/gtest.h>

#include "ScriptedIo.h"

using namespace qx;
using namespace qxtest;

namespace {

// Scripts the device's answers, runs reads against them, then checks the status, the bytes
// delivered and the commands sent. SetWindow has to come first, because byte 62 of the window
// decides whether a multifeed is held back or reported at once. Answers are queued in the order
// the commands use them, front side before rear. The table covers ReadImage on one side or both;
// the later tests follow a multifeed from ReserveUnit to the image read that reports it.
constexpr uint32_t kBlock = 4096;

// A window descriptor of `length` bytes; byte 62 bit 3 set asks not to hold back a multifeed.
Bytes Window(uint32_t length, bool noDefer) {
  Bytes w(length, 0);
  // Byte 62 exists from a length of 63 on. A 62-byte window ends at byte 61, so noDefer has no
  // place to go and is dropped.
  if (length > 62 && noDefer) w[62] = 0x08;
  return w;
}

// How the device answers one side's read.
struct SideAnswer {
  enum Kind { kNone, kGood, kCheck } kind = kNone;
  uint16_t ascAscq = 0;
  // The rows treat this as the bytes obtained before an EOP or EOF: 1000 delivers 1000, while 5000
  // is cut to the block of 4096.
  uint32_t senseInfo = 0;
};
constexpr SideAnswer kAbsent{SideAnswer::kNone};
constexpr SideAnswer kGoodRead{SideAnswer::kGood};
constexpr SideAnswer Check(uint16_t asc, uint32_t info = 0) { return {SideAnswer::kCheck, asc, info}; }

struct ReadCase {
  const char* name;
  bool defer;  // the window asked to hold back a multifeed
  SideAnswer front;
  SideAnswer rear;
  bool ok;
  StatusCode code;
  // One count serves both sides. With an EOF or EOP it follows the front if that side is read, so
  // a good front of 4096 with a rear EOF at 10 gives 4096; a rear read alone gives its own 77. A
  // jam gives 0.
  uint32_t delivered;
  // A front jam, or a front multifeed that is not held, ends the call before the rear read; a
  // front EOP or EOF does not.
  size_t reads;  // READ commands sent
};

void Script(ScriptedIo& io, const SideAnswer& side) {
  if (side.kind == SideAnswer::kGood) io.Expect(Data(Bytes(kBlock, 0x5A)));
  if (side.kind == SideAnswer::kCheck) io.ExpectCheck(Sense(0, side.ascAscq, side.senseInfo));
}

TEST(ReadImage, MergesBothSides) {
  // When both sides report something, the statuses are ranked: EOF (-2038) wins over EOP (-2022),
  // and EOP with multifeed (-60000) wins over plain EOP. Without deferral that combined status
  // also drops the count from 100 to 0.
  const ReadCase cases[] = {
      {"front good", false, kGoodRead, kAbsent, true, 0, kBlock, 1},
      {"rear only good", false, kAbsent, kGoodRead, true, 0, kBlock, 1},
      {"both good", false, kGoodRead, kGoodRead, true, 0, kBlock, 2},
      {"front EOP beyond block", false, Check(0x8004, 5000), kAbsent, false, -2022, kBlock, 1},
      {"front EOP inside block", false, Check(0x8004, 1000), kAbsent, false, -2022, 1000, 1},
      {"front EOF", false, Check(0x8022, 300), kAbsent, false, -2038, 300, 1},
      {"rear EOF, size from front", false, kGoodRead, Check(0x8022, 10), false, -2038, kBlock, 2},
      {"rear only EOP", false, kAbsent, Check(0x8004, 77), false, -2022, 77, 1},
      {"front EOP, rear EOP+multifeed, deferred", true, Check(0x8004, 100), Check(0x8016, 100), false,
       -60000, 100, 2},
      {"front EOP, rear EOP+multifeed, not deferred", false, Check(0x8004, 100), Check(0x8016, 100),
       false, -60000, 0, 2},
      {"front EOF beats rear EOP", false, Check(0x8022, 100), Check(0x8004, 200), false, -2038, 100, 2},
      {"front EOP, rear good", false, Check(0x8004, 100), kGoodRead, false, -2022, 100, 2},
      {"front multifeed, deferred", true, Check(0x8005), kGoodRead, false, -3101, kBlock, 2},
      {"front multifeed, not deferred", false, Check(0x8005), kGoodRead, false, -3101, 0, 1},
      {"front EOP+multifeed beyond block, deferred", true, Check(0x8016, 9000), kAbsent, false, -60000,
       kBlock, 1},
      {"front jam: rear not read", false, Check(0x8001), kGoodRead, false, -2013, 0, 1},
      {"rear jam", false, kGoodRead, Check(0x8001), false, -2013, 0, 2},
  };
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedIo io;
    Bytes window = Window(96, !c.defer);
    ASSERT_TRUE(io.SetWindow(window.data(), 96));
    // The front answer is queued first because ReadImage asks for that side first; swapped, the
    // answers would land on the wrong sides.
    Script(io, c.front);
    Script(io, c.rear);
    Bytes front(kBlock + 8, 0), rear(kBlock + 8, 0);
    // A start value no row expects, so the call has to write the count on failures too.
    uint32_t delivered = 0xDEAD;
    bool ok = io.ReadImage(nullptr, c.front.kind ? front.data() : nullptr,
                           c.rear.kind ? rear.data() : nullptr, kBlock, kDataImage, &delivered);
    EXPECT_EQ(ok, c.ok);
    if (!c.ok) {
      EXPECT_EQ(io.GetLastStatus(), c.code);
    }
    EXPECT_EQ(delivered, c.delivered);
    size_t reads = 0;
    for (const Exchange& e : io.log) reads += e.cdb.bytes[0] == kOpRead;
    EXPECT_EQ(reads, c.reads);
  }
}

TEST(ReadImage, RawDataReadsUseTheirCode) {
  ScriptedIo io;
  uint32_t delivered = 0;
  Bytes buf(100);
  io.Expect(Data(Bytes(100, 1)));  // raw data carries no ControlID
  EXPECT_TRUE(io.ReadImage(nullptr, buf.data(), nullptr, 100, kDataRaw, &delivered));
  EXPECT_EQ(delivered, 100u);
  EXPECT_EQ(io.log[0].cdb.bytes[4], 0x9A);
}

TEST(ReadImage, NoBufferIsRefused) {
  ScriptedIo io;
  uint32_t delivered = 5;
  // The refusal comes before any command goes out, and the count is still cleared from 5 to 0.
  EXPECT_FALSE(io.ReadImage(nullptr, nullptr, nullptr, kBlock, kDataImage, &delivered));
  EXPECT_EQ(io.GetLastStatus(), QX_PARAMETER_CHECK_ERROR);
  EXPECT_EQ(delivered, 0u);
  EXPECT_TRUE(io.log.empty());
}

// ---- Deferred multifeed ----

TEST(DeferredMultifeed, HeldUntilTheFirstImageReadHasItsData) {
  ScriptedIo io;
  Bytes window = Window(96, false);
  ASSERT_TRUE(io.SetWindow(window.data(), 96));
  io.ExpectCheck(Sense(0, 0x8005));
  // The device answers with a multifeed check, yet the call succeeds: the report is stored for the
  // page's first image read.
  EXPECT_TRUE(io.ReserveUnit(0));
  EXPECT_EQ(io.GetLastStatus(), QX_SUCCESS);

  // Commands with other codes before the first image read leave the report held.
  uint8_t state[5];
  EXPECT_TRUE(io.ReadData(state, 5, kDataDeviceState));

  Bytes page(kBlock, 0);
  io.Expect(Data(Bytes(kBlock, 0x42)));
  // The device answers this read well; the failure is the stored report.
  EXPECT_FALSE(io.ReadData(page.data(), kBlock, kDataImage));
  EXPECT_EQ(io.GetLastStatus(), QX_MULTIPLE_FEED);
  EXPECT_EQ(page[kBlock - 1], 0x42) << "the data read with the held multifeed is kept";

  io.Expect(Data(Bytes(kBlock, 0x43)));
  // Handing the report out clears it, so the next block reads normally.
  EXPECT_TRUE(io.ReadData(page.data(), kBlock, kDataImage));
}

TEST(DeferredMultifeed, WindowWithByte62Bit3SetFailsAtOnce) {
  ScriptedIo io;
  Bytes window = Window(96, true);
  ASSERT_TRUE(io.SetWindow(window.data(), 96));
  io.ExpectCheck(Sense(0, 0x8005));
  EXPECT_FALSE(io.ReserveUnit(0));
  EXPECT_EQ(io.GetLastStatus(), QX_MULTIPLE_FEED);
}

TEST(DeferredMultifeed, ShortWindowNeverDefers) {
  ScriptedIo io;
  Bytes window = Window(62, false);
  ASSERT_TRUE(io.SetWindow(window.data(), 62));
  EXPECT_FALSE(io.DeferMultifeed());
  io.ExpectCheck(Sense(0, 0x8005));
  EXPECT_FALSE(io.ReserveUnit(0));
  // A later window replaces the earlier choice. Here byte 62 is present and 0, which asks for
  // holding.
  Bytes w63 = Window(63, false);
  ASSERT_TRUE(io.SetWindow(w63.data(), 63));
  EXPECT_TRUE(io.DeferMultifeed());
}

TEST(DeferredMultifeed, OnlyBeforeThePagesFirstImageRead) {
  ScriptedIo io;
  Bytes window = Window(96, false);
  ASSERT_TRUE(io.SetWindow(window.data(), 96));
  Bytes page(kBlock);
  EXPECT_TRUE(io.ReadData(page.data(), kBlock, kDataImage));
  // After the first read a multifeed is a failure as it comes ...
  io.ExpectCheck(Sense(0, 0x8005));
  EXPECT_FALSE(io.ReserveUnit(0));
  EXPECT_EQ(io.GetLastStatus(), QX_MULTIPLE_FEED);
  // ... until a release opens the next page's window.
  EXPECT_TRUE(io.ReleaseUnit(0));
  io.ExpectCheck(Sense(0, 0x8005));
  // No new window was sent, so the choice made by SetWindow lasts across pages.
  EXPECT_TRUE(io.ReserveUnit(0));
}

TEST(DeferredMultifeed, OtherFailuresAreNotHeld) {
  ScriptedIo io;
  Bytes window = Window(96, false);
  ASSERT_TRUE(io.SetWindow(window.data(), 96));
  io.ExpectCheck(Sense(0, 0x8001));
  EXPECT_FALSE(io.ReserveUnit(0));
  EXPECT_EQ(io.GetLastStatus(), QX_PAPER_JAM);
  Bytes page(kBlock);
  EXPECT_TRUE(io.ReadData(page.data(), kBlock, kDataImage));
}

TEST(DeferredMultifeed, ReadImageReportsTheHeldMultifeedWithTheBlock) {
  ScriptedIo io;
  Bytes window = Window(96, false);
  ASSERT_TRUE(io.SetWindow(window.data(), 96));
  io.ExpectCheck(Sense(0, 0x8005));
  ASSERT_TRUE(io.ReserveUnit(0));
  Bytes front(kBlock), rear(kBlock);
  uint32_t delivered = 0;
  EXPECT_FALSE(io.ReadImage(nullptr, front.data(), rear.data(), kBlock, kDataImage, &delivered));
  EXPECT_EQ(io.GetLastStatus(), QX_MULTIPLE_FEED);
  EXPECT_EQ(delivered, kBlock);
}

}  // namespace
