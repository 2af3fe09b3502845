// The scan-parameter check as a table of records against a scanner, and the ready check over a
// scripted device.
#include "pipeline/ScanParameterCheck.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "device/ScriptedIo.h"
#include "core/DeviceContext.h"
#include "support/InquiryBlock.h"
#include "support/LogCapture.h"
#include "support/TestScanner.h"

using namespace qx;
using qxtest::InquiryBlock;

namespace {

// A scanner that can do everything the check asks about, so each case takes one thing away.
InquiryBlock CapableInquiry() {
  // Sheet bytes are addressed by inquiry offset. Rows that expect acceptance start from this
  // block, so a newly checked capability needs its bit set here as well, or those rows begin to
  // fail.
  InquiryBlock b;
  b.Set24(51, 0x1FFFF);   // every mode bit
  b.Set16(54, 0x00FC);    // every scan method
  b.Set16(56, 0x3000);    // infrared and ultraviolet
  // The 600 and 1200 limits differ so that one Y value can tell the paths apart: 900 passes on the
  // flatbed (method 0) and fails in the feeder (method 1).
  b.Set16(58, 600).Set16(60, 600).Set16(62, 1200);
  // Pixel multiples, one byte for each kind of image. A multiple of 1 accepts any width; the
  // boundary rows raise a single byte to 4.
  for (uint32_t i = 70; i < 76; ++i) b.Set8(i, 1);
  b.Set8(88, 0x24);       // X and Y may differ, may be woken
  b.Set8(92, 0x7F);       // every eject direction
  b.Set8(93, 0xC8);       // JPEG, YCC 4:2:2 and 4:2:0
  // The smallest resolution: 40 x 40 is refused because of it, and the zero-resolution row clears
  // it to reach a different message.
  b.Set16(94, 50);
  return b;
}

// The baseline record, an A4 page at 300 dpi through the feeder. The capable scanner accepts it
// unchanged, so a refusal in a row comes from that row's own edits.
ScanParameter Gray300() {
  ScanParameter p{};
  p.wVersion = 200;
  p.wSize = sizeof p;
  p.wXRes = p.wYRes = 300;
  p.dwPixelNum = 2480;
  p.dwLineNum = 3508;
  // 2480 pixels of 8 bits make 2480 bytes. Rows that switch to 24 bits leave this value alone and
  // can still be accepted, so the verdict does not hang on it matching the width.
  p.dwBytesPerLine = 2480;
  p.dwScanMode = 2;
  p.wScanMethod = 1;
  p.byBitsPerPixel = 8;
  return p;
}

// One row of a table: edits to a fresh baseline, then the expected answer. Either edit may be
// null, which leaves its baseline as it is.
struct Case {
  const char* name;
  std::function<void(ScanParameter&)> record;
  std::function<void(InquiryBlock&)> inquiry;  // null: the capable scanner
  // The list does not own its numbers. They live only as long as the braces that built the row, so
  // a Case must not be stored beyond the Run call it was written in.
  std::initializer_list<uint32_t> capabilities;
  const char* error;                           // null: accepted
};

// Captures by value because the lambda outlives this call. Mode and depth are set together since
// the verdict can depend on the pair: colour JPEG without mask bit 12 passes at 24 bits and fails
// at 8.
auto Mode(uint32_t mode, uint8_t bits = 8) {
  return [=](ScanParameter& p) {
    p.dwScanMode = mode;
    p.byBitsPerPixel = bits;
  };
}
// Replaces the whole 24-bit mask instead of clearing bits in it, so a row that removes one bit
// must spell out the rest, as in 0x1FFFF & ~0x38.
auto MaskOnly(uint32_t mask) {
  return [=](InquiryBlock& b) { b.Set24(51, mask); };
}

// Judge builds scanner, inquiry, record and context anew for each row, so rows cannot influence
// each other. Only the log capture is shared, and its mark separates one row's lines from the
// next.
class ScanParameterCheckTable : public ::testing::Test {
 protected:
  // The check's answer for one case: "" when accepted, else the logged text.
  std::string Judge(const Case& c) {
    qxtest::TestScanner scanner(c.capabilities);
    InquiryBlock inquiry = CapableInquiry();
    if (c.inquiry) c.inquiry(inquiry);
    // The row's edit has to come before this load, because the scanner is handed the finished
    // block.
    EXPECT_TRUE(scanner.LoadInquiry(inquiry));
    ScanParameter p = Gray300();
    if (c.record) c.record(p);
    scanner.SetScanParameter(p);
    // Only the scanner is set, no io, so these rows need no scripted device.
    DeviceContext ctx{};
    ctx.scanner = &scanner;
    // Marked after the setup, so that lines logged while loading the inquiry or setting the record
    // are not counted as the check's answer.
    log.Mark();
    const bool ok = CheckScanParameter(&ctx);
    const auto lines = log.Since();
    if (ok) {
      EXPECT_TRUE(lines.empty());
      return "";
    }
    // One line exactly: the check reports the first problem it meets and stops. This is an EXPECT
    // because an ASSERT cannot be used in a function that returns a value, hence the guard for an
    // empty list below.
    EXPECT_EQ(lines.size(), 1u);
    const std::string prefix = "Check Scan Parameter error = ";
    // Cuts "Check Scan Parameter error = Not support Gray" down to "Not support Gray", the form
    // used in the tables. The "?" matches no row, so a silent refusal fails even where acceptance
    // was expected.
    return lines.empty() ? "?" : lines.back().substr(prefix.size());
  }

  void Run(std::initializer_list<Case> cases) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      // A null error becomes the empty string that Judge returns for acceptance. A mismatch does
      // not stop the remaining rows.
      EXPECT_EQ(Judge(c), c.error ? c.error : "");
    }
  }

  qxtest::LogCapture log;
};

// The low digits of the mode pick the kind of image and the digits from 0x1000000 up pick a
// variant: 0x7 JBIG, 0x8 with infrared, 0x9 with ultraviolet, 0xA with both. Infrared mode 6 under
// variant 0x9 therefore needs both lamps and gives the IR+UV message.
TEST_F(ScanParameterCheckTable, ImageModes) {
  // Gray needs any one of mask bits 3 to 5 (0x38), so bit 4 alone is enough; colour fails once
  // bits 7 to 9 (0x380) are all gone. In the word at 56, 0x1000 stands for infrared and 0x2000 for
  // ultraviolet.
  Run({
      {"gray with only mask bit 4", Mode(2), MaskOnly(1u << 4), {}, nullptr},
      {"gray without gray bits", Mode(2), MaskOnly(0x1FFFF & ~0x38u), {}, "Not support Gray"},
      {"lineart", Mode(0, 1), MaskOnly(0x1FFFE), {}, "Not support Lineart (threshold control)"},
      {"halftone", Mode(1, 1), MaskOnly(0x1FFFD), {}, "Not support Halftone"},
      {"dynamic threshold", Mode(3, 1), MaskOnly(0x1FFFF & ~(1u << 11)), {},
       "Not support Lineart (Dynamic threshold)"},
      {"colour", Mode(4, 24), MaskOnly(0x1FFFF & ~0x380u), {}, "Not support color"},
      {"error diffusion", Mode(5, 1), MaskOnly(0x1FFFB), {}, "Not support Error Diffusion"},
      {"infrared", Mode(6), [](InquiryBlock& b) { b.Set16(56, 0x2000); }, {}, "Not support IR"},
      {"ultraviolet", Mode(7), [](InquiryBlock& b) { b.Set16(56, 0x1000); }, {}, "Not support UV"},
      {"unknown", Mode(8), nullptr, {}, "Unknown scan mode"},
      {"unknown image type", Mode(0xB000004), nullptr, {}, "Unknown scan mode"},
      {"JBIG lineart", Mode(0x7000003, 1), MaskOnly(0x1FFFF & ~(1u << 13)), {},
       "Not support JBIG Lineart"},
      {"JBIG halftone", Mode(0x7000001, 1), MaskOnly(0x1FFFF & ~(1u << 14)), {},
       "Not support JBIG Halftone"},
      {"JBIG error diffusion", Mode(0x7000005, 1), MaskOnly(0x1FFFF & ~(1u << 15)), {},
       "Not support JBIG ErrorDiffusion"},
      {"gray with IR, no IR", Mode(0x8000002), [](InquiryBlock& b) { b.Set16(56, 0x2000); }, {},
       "Not support with IR"},
      {"gray with IR, no gray", Mode(0x8000002), MaskOnly(0x1FFC7), {}, "Not support Gray"},
      {"colour with UV, no colour", Mode(0x9000004, 24), MaskOnly(0x1FC7F), {}, "Not support color"},
      {"colour with UV, no UV", Mode(0x9000004, 24), [](InquiryBlock& b) { b.Set16(56, 0x1000); },
       {}, "Not support with UV"},
      {"IR+UV", Mode(0x9000006), [](InquiryBlock& b) { b.Set16(56, 0x1000); }, {},
       "Not support with IR+UV"},
      {"gray IR+UV", Mode(0xA000002), nullptr, {}, nullptr},
      {"colour IR+UV without UV", Mode(0xA000004, 24), [](InquiryBlock& b) { b.Set16(56, 0x1000); },
       {}, "Not support with IR+UV"},
  });
}

TEST_F(ScanParameterCheckTable, YccAndJpeg) {
  // Takes away both the general YCC permission, mask bit 10, and the 0x80 bit of byte 93, so a row
  // can show which of the two is tested first.
  auto noYcc = [](InquiryBlock& b) {
    b.Set24(51, 0x1FFFF & ~(1u << 10));
    b.Set8(93, 0x48);  // 4:2:2 bit, no 4:2:0 bit
  };
  // YCC passes two gates. Capability 3 or 7 can stand in for mask bit 10, but the subsampling bit
  // is still required: with capability 7 the 4:2:0 row gets past "Not support YCC" and stops at
  // "Not support YCC420".
  Run({
      {"YCC 4:2:2", Mode(0x1000004, 24), nullptr, {}, nullptr},
      {"YCC not allowed", Mode(0x1000004, 24), noYcc, {}, "Not support YCC"},
      {"YCC allowed by capability 3", Mode(0x1000004, 24), noYcc, {3}, nullptr},
      {"YCC 4:2:0 without its bit", Mode(0x2000004, 24), noYcc, {7}, "Not support YCC420"},
      {"YCC 4:2:2 without its bit", Mode(0x1000004, 24), [](InquiryBlock& b) { b.Set8(93, 0x88); },
       {}, "Not support YCC422"},
      {"YCC compressed",
       [](ScanParameter& p) { Mode(0x2000004, 24)(p); p.wCompression = 1; }, nullptr, {},
       "Not support YCC compression argument"},
      {"colour JPEG 24 bits without mask bit 12", Mode(0x3000004, 24), MaskOnly(0x1EFFF), {}, nullptr},
      {"colour JPEG 8 bits without mask bit 12", Mode(0x3000004, 8), MaskOnly(0x1EFFF), {},
       "Not supported JPEG(Color mode)"},
      {"gray JPEG 4 bits without mask bit 16", Mode(0x6000002, 4), MaskOnly(0x0FFFF), {},
       "Not supported JPEG(Gray mode)"},
      {"JPEG with capability 65", Mode(0x5000004, 24), MaskOnly(0), {65}, "Not supported JPEG"},
      {"JPEG not offered", Mode(0x4000004, 24), [](InquiryBlock& b) { b.Set8(93, 0xC0); }, {},
       "Not support set 0 JPEG"},
  });
  // Both ends of the two accepted ranges, 0 to 4 and 129 to 132, and the values just outside them:
  // 5, 128 and 133.
  for (uint16_t compression : {0, 4, 129, 132, 5, 128, 133}) {
    const bool good = compression <= 4 || (compression >= 129 && compression <= 132);
    Case c{"compression",
           [=](ScanParameter& p) { Mode(0x6000002)(p); p.wCompression = compression; }, nullptr,
           {}, good ? nullptr : "Not support Jpeg compression argument"};
    // These cases share one name, so the number in the trace tells which one failed.
    SCOPED_TRACE(compression);
    EXPECT_EQ(Judge(c), c.error ? c.error : "");
  }
}

TEST_F(ScanParameterCheckTable, MethodResolutionAlignmentLengthEject) {
  auto method = [](uint16_t m) { return [=](ScanParameter& p) { p.wScanMethod = m; }; };
  // The 8-bit argument is written as a 16-bit field, which clears the upper half. Nothing is lost,
  // as the capable scanner's method bits, 0xFC, all lie in the lower half.
  auto methods = [](uint8_t bits) { return [=](InquiryBlock& b) { b.Set16(54, bits); }; };
  auto res = [](uint16_t x, uint16_t y) {
    return [=](ScanParameter& p) {
      p.wXRes = x;
      p.wYRes = y;
    };
  };
  // A width must divide by the multiple for its depth. With capability 28, 248 lineart pixels fill
  // 31 bytes and pass while 249 fail; with a multiple of 4, 250 leaves 2 over and fails.
  auto pixels = [](uint32_t mode, uint32_t n, uint8_t bits = 1) {
    return [=](ScanParameter& p) {
      p.dwScanMode = mode;
      p.dwPixelNum = n;
      p.byBitsPerPixel = bits;
    };
  };
  const char* kMethod = "Device does not support this scan method";
  // Duplex doubles the line count, so 0x80000000 would wrap to 0 in 32 bits and is refused, while
  // the feeder accepts it and 0xFFFFFFFF stays the mark for an unknown length. The eject direction
  // sits in the low three bits of dwExtParam0: 0x13 gives 3, which needs bit 2 of byte 92, and
  // 0x18 gives none, which needs no bit.
  Run({
      {"method 6", method(6), nullptr, {}, kMethod},
      {"flatbed by 0x20", method(0), methods(0x20), {}, nullptr},
      {"flatbed without 0x80 or 0x20", method(0), methods(0x5C), {}, kMethod},
      {"feeder by 0x10", method(1), methods(0x10), {}, nullptr},
      {"method 3 needs 0x08", method(3), methods(0xF4), {}, kMethod},
      {"duplex needs 0x04", method(4), methods(0xF8), {}, kMethod},
      {"X above the largest", res(601, 601), [](InquiryBlock& b) { b.Set8(88, 0x24); }, {},
       "Resolution exceed device's Maxmum resolution"},
      {"flatbed Y between the two largest",
       [](ScanParameter& p) { p.wScanMethod = 0; p.wXRes = 300; p.wYRes = 900; }, nullptr, {},
       nullptr},
      {"feeder Y between the two largest", res(300, 900), nullptr, {},
       "Resolution exceed device's Maxmum resolution"},
      {"below the smallest", res(40, 40), nullptr, {}, "Resolution exceed device's Minimum resolution"},
      {"X and Y differ without byte 88 bit 2", res(300, 600), [](InquiryBlock& b) { b.Set8(88, 0x20); },
       {}, "Device does not support X/Y resolution different"},
      {"lineart 249 pixels, capability 28", pixels(0, 249), nullptr, {28}, "Pixel boundary is error"},
      {"lineart 248 pixels, capability 28", pixels(0, 248), nullptr, {28}, nullptr},
      {"gray 4 bits odd, capability 28", pixels(2, 249, 4), nullptr, {28}, "Pixel boundary is error"},
      {"colour by byte 72", pixels(4, 250, 24), [](InquiryBlock& b) { b.Set8(72, 4); }, {},
       "Pixel boundary is error"},
      {"gray 4 bits by byte 75", pixels(2, 250, 4), [](InquiryBlock& b) { b.Set8(75, 4); }, {},
       "Pixel boundary is error"},
      {"multiple 0 counts as 1", pixels(0, 249), [](InquiryBlock& b) { b.Set8(70, 0); }, {}, nullptr},
      {"duplex unknown length",
       [](ScanParameter& p) { p.wScanMethod = 4; p.dwLineNum = 0xFFFFFFFF; }, nullptr, {}, nullptr},
      {"duplex 0x80000000 lines",
       [](ScanParameter& p) { p.wScanMethod = 4; p.dwLineNum = 0x80000000; }, nullptr, {},
       "Line count is too large"},
      {"feeder 0x80000000 lines", [](ScanParameter& p) { p.dwLineNum = 0x80000000; }, nullptr, {},
       nullptr},
      {"eject direction 3 needs bit 2", [](ScanParameter& p) { p.dwExtParam0 = 0x13; },
       [](InquiryBlock& b) { b.Set8(92, 0x7B); }, {}, "FW not support this direction of paper eject"},
      {"eject direction 3", [](ScanParameter& p) { p.dwExtParam0 = 3; },
       [](InquiryBlock& b) { b.Set8(92, 0x04); }, {}, nullptr},
      {"no eject direction", [](ScanParameter& p) { p.dwExtParam0 = 0x18; },
       [](InquiryBlock& b) { b.Set8(92, 0); }, {}, nullptr},
  });
}

// Zero needs its own checks because the range checks can let it through: with the minimum
// resolution set to 0, a resolution of 0 is not below it. Filter 3 is the last accepted value and
// 4 the first refused.
TEST_F(ScanParameterCheckTable, ValuesTheJobDividesByAreRefused) {
  Run({
      {"no pixels", [](ScanParameter& p) { p.dwPixelNum = 0; }, nullptr, {}, "Pixel number is zero"},
      {"no bits", [](ScanParameter& p) { p.byBitsPerPixel = 0; }, nullptr, {}, "Bits per pixel is zero"},
      {"no lines", [](ScanParameter& p) { p.dwLineNum = 0; }, nullptr, {}, "Line count is zero"},
      {"resolution 0 below no minimum", [](ScanParameter& p) { p.wXRes = p.wYRes = 0; },
       [](InquiryBlock& b) { b.Set16(94, 0); }, {}, "Resolution is zero"},
      {"colour filter 4", [](ScanParameter& p) { p.byColorFilter = 4; }, nullptr, {},
       "Color filter is out of range"},
      {"colour filter 3", [](ScanParameter& p) { p.byColorFilter = 3; }, nullptr, {}, nullptr},
  });
}

// ---- Ready check ----

class ReadyCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    InquiryBlock b = CapableInquiry();
    ASSERT_TRUE(scanner.LoadInquiry(b));
    ctx.io = &io;
    ctx.scanner = &scanner;
  }
  // 0x24 and 0x04 differ only in 0x20, the bit that permits waking. The inquiry is loaded again
  // because the scanner already holds the one from SetUp.
  void MayWake(bool yes) {
    InquiryBlock b = CapableInquiry();
    b.Set8(88, yes ? 0x24 : 0x04);
    ASSERT_TRUE(scanner.LoadInquiry(b));
  }
  // A status answer: the ControlID 0x12 0x34 first and the state in the fifth byte, where 0 is
  // asleep, 1 ready and 2 warming up.
  qxtest::Answer State(uint8_t state) { return qxtest::Data({0x12, 0x34, 0, 0, state}); }
  // Counts the logged commands with opcode 0xAA, the one that carries the wake request; each
  // comparison adds 0 or 1.
  size_t Sends() const {
    size_t n = 0;
    for (const auto& e : io.log) n += e.cdb.bytes[0] == 0xAA;
    return n;
  }

  qxtest::ScriptedIo io;
  qxtest::TestScanner scanner;
  DeviceContext ctx{};
};

TEST_F(ReadyCheck, StatesAndTheWakeRequest) {
  io.Expect(State(1));
  EXPECT_TRUE(CheckDeviceReady(&ctx));
  EXPECT_EQ(ctx.status.LastError, 0);

  io.Expect(State(2));
  EXPECT_FALSE(CheckDeviceReady(&ctx));
  EXPECT_EQ(ctx.status.LastError, QX_SCANNER_WARM_UP);

  MayWake(false);
  // Drops the earlier status reads, so that counts and positions in the log belong to this step
  // alone.
  io.log.clear();
  io.Expect(State(0));
  EXPECT_FALSE(CheckDeviceReady(&ctx));
  EXPECT_EQ(ctx.status.LastError, QX_SCANNER_ASLEEP);
  EXPECT_EQ(Sends(), 0u);

  MayWake(true);
  io.log.clear();
  io.Expect(State(0));
  io.Expect(qxtest::Good());
  // Not ready even though the wake request succeeded: the scanner is still reported asleep, and
  // the caller has to ask again later.
  EXPECT_FALSE(CheckDeviceReady(&ctx));
  EXPECT_EQ(ctx.status.LastError, QX_SCANNER_ASLEEP);
  ASSERT_EQ(io.log.size(), 2u);
  EXPECT_EQ(io.log[1].out, (qxtest::Bytes{0x12, 0x34, 1, 5, 1}));  // the ControlID leads it
}

TEST_F(ReadyCheck, FailedCommandsKeepTheirStatus) {
  qxtest::Answer lost;
  lost.failSend = true;
  io.Expect(lost);
  EXPECT_FALSE(CheckDeviceReady(&ctx));
  EXPECT_EQ(ctx.status.LastError, QX_SYSTEM_ERROR);

  // Cleared so that the error found below can only come from the second call.
  ctx.status.LastError = 0;
  io.Expect(State(0));
  io.ExpectCheck(qxtest::Sense(3, 0x8002));  // the wake request meets a check condition
  EXPECT_FALSE(CheckDeviceReady(&ctx));
  // A failed wake request must keep its own error. Reporting the scanner as asleep here would hide
  // the check condition from the caller.
  EXPECT_NE(ctx.status.LastError, 0);
  EXPECT_NE(ctx.status.LastError, QX_SCANNER_ASLEEP);
  EXPECT_EQ(ctx.status.LastError, io.GetLastStatus());
}

}  // namespace
