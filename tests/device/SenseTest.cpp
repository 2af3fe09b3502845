// Sense decoding, row by row, through a check condition on a real command.
#include <gtest/gtest.h>

#include "ScriptedIo.h"

using namespace qx;
using namespace qxtest;

namespace {

// Feeds hand-built sense blocks to the command layer and checks the status code, return value and
// image values that come out. The table tests go through RunCase, which scripts a check condition
// followed by the sense data and sends ReserveUnit to trigger both. Each row gets a new
// ScriptedIo, so no status carries over from one row to the next. The last two tests look at what
// is stored beside the code, and call RequestSense directly, where a single scripted answer is
// enough.
struct SenseCase {
  uint8_t response;
  uint8_t key;
  uint16_t ascAscq;
  StatusCode expect;
};

void RunCase(const SenseCase& c) {
  SCOPED_TRACE(testing::Message() << std::hex << "response 0x" << int(c.response) << " key 0x"
                                  << int(c.key) << " asc 0x" << c.ascAscq);
  ScriptedIo io;
  io.SetLastStatus(0);  // a stale success must never survive a failing sense
  SenseFields f;
  f.response = c.response;
  f.key = c.key;
  f.ascAscq = c.ascAscq;
  io.ExpectCheck(Data(SenseBlock(f)));
  // A check condition does not have to fail the command: when the sense decodes to QX_SUCCESS, as
  // for key 1 with ASC/ASCQ 0, the call returns true and the stale status set above is what
  // remains expected.
  EXPECT_EQ(io.ReserveUnit(0), c.expect == QX_SUCCESS);
  EXPECT_EQ(io.GetLastStatus(), c.expect);
}

// The ASC/ASCQ values used here leave the decision to the key. Keys 0, 1, 12 and 15 turn the check
// condition into a success. Masking explains the odd rows: 0xF2 & 0x0F is key 2, and 0xF0 & 0x7F
// is response 0x70.
TEST(Sense, KeysWithNeutralAscAscq) {
  const SenseCase cases[] = {
      {0x70, 0, 0x0000, QX_SUCCESS},
      {0x70, 1, 0x0000, QX_SUCCESS},
      {0x70, 2, 0x0000, QX_SCANNER_WARM_UP},
      {0x70, 3, 0x0000, QX_HANDSHAKE_TIME_OUT},
      {0x70, 4, 0x0000, QX_HANDSHAKE_TIME_OUT},
      {0x70, 5, 0x0000, QX_PARAMETER_CHECK_ERROR},
      {0x70, 6, 0x0000, QX_HANDSHAKE_TIME_OUT},
      {0x70, 7, 0x0000, QX_UNKNOWN_ERROR},  // failures the key table has no code for
      {0x70, 8, 0x0000, QX_UNKNOWN_ERROR},
      {0x70, 9, 0x0000, QX_HANDSHAKE_TIME_OUT},
      {0x70, 10, 0x0000, QX_UNKNOWN_ERROR},
      {0x70, 11, 0x0000, QX_READ_ABORT},
      {0x70, 12, 0x0000, QX_SUCCESS},
      {0x70, 13, 0x0000, QX_UNKNOWN_ERROR},
      {0x70, 14, 0x0000, QX_UNKNOWN_ERROR},
      {0x70, 15, 0x0000, QX_SUCCESS},
      {0x70, 2, 0x0006, QX_SCANNER_WARM_UP},  // 0x0006 keeps the key's code too
      {0x70, 0, 0x0006, QX_SUCCESS},
      {0x70, 0xF2, 0x0000, QX_SCANNER_WARM_UP},  // only bits 0-3 hold the key
      {0x7F, 3, 0x0000, QX_HANDSHAKE_TIME_OUT},
      {0xF0, 2, 0x0000, QX_SCANNER_WARM_UP},  // bit 7 of the response code is not part of it
      {0xFF, 5, 0x0000, QX_PARAMETER_CHECK_ERROR},
  };
  for (const SenseCase& c : cases) RunCase(c);
}

// A value outside the table gives -2999 in place of the key's code. For rows that expect -2005 the
// key 5 run cannot tell table from key, so the key 0 run is the one that proves them.
TEST(Sense, AscAscqTableReplacesTheKeysCode) {
  const std::pair<uint16_t, StatusCode> rows[] = {
      {0x1502, -3001}, {0x1504, -2008}, {0x1505, -2036}, {0x1A00, -2005}, {0x2000, -2005},
      {0x2600, -2005}, {0x2601, -2005}, {0x2602, -2005}, {0x2C02, -2005}, {0x4401, -3003},
      {0x4402, -3004}, {0x4403, -2024}, {0x6001, -3005}, {0x6002, -3006}, {0x6003, -3010},
      {0x6200, -2021}, {0x9000, -2001}, {0xA001, -2001}, {0x8001, -2013}, {0x8009, -2013},
      {0x8002, -2014}, {0x8003, -2015}, {0x8004, -2022}, {0x8005, -3101}, {0x8007, -3007},
      {0x8016, -60000}, {0x801C, -2033}, {0x801D, -3211}, {0x8021, -2039}, {0x8022, -2038},
      {0x8023, -2040}, {0x8024, -2042},
      // Any value the table does not name.
      {0x0001, -2999}, {0x8000, -2999}, {0x8006, -2999}, {0x1503, -2999}, {0xFFFF, -2999},
  };
  for (const auto& [asc, code] : rows) {
    RunCase({0x70, 0, asc, code});  // key 0 alone would be a success
    RunCase({0x70, 5, asc, code});  // key 5 alone would be -2005
  }
}

// With an unknown response code the key is ignored: key 2 with 0x0006 would be QX_SCANNER_WARM_UP
// under 0x70, but gives QX_UNKNOWN_ERROR under 0x72.
TEST(Sense, UndecodableResponseCodeNeverReportsSuccess) {
  const SenseCase cases[] = {
      {0x71, 0, 0x0000, QX_UNKNOWN_ERROR},
      {0x00, 0, 0x0000, QX_UNKNOWN_ERROR},
      {0x72, 2, 0x0006, QX_UNKNOWN_ERROR},
      {0x71, 0, 0x8004, QX_END_OF_PAGE},  // a code the firmware named still counts
      {0x71, 0, 0x1234, QX_UNKNOWN_ERROR},
  };
  for (const SenseCase& c : cases) RunCase(c);
}

TEST(Sense, ImageValuesAreKeptWithAnErrorAndClearedWithSuccess) {
  ScriptedIo io;
  SenseFields f;
  f.key = 0;
  f.ascAscq = 0x8022;
  f.senseInfo = 0x01020304;
  f.width = 2480;
  f.height = 3508;
  f.size = 0x00FEDCBA;
  f.jpegDri = 0xBEEF;
  f.bytesPerLine = 7440;
  f.scanMode = 0x0400;
  io.ExpectCheck(Data(SenseBlock(f)));
  // The scripted check condition still queues 16 default data bytes that start with the ControlID,
  // so the data phase is in order and the failure comes from the status.
  uint8_t buf[16];
  EXPECT_FALSE(io.ReadData(buf, sizeof buf, kDataImage));
  EXPECT_EQ(io.GetLastStatus(), QX_END_OF_FILE);
  const SenseImageInfo& info = io.GetSenseImageInfo();
  EXPECT_EQ(info.dwSenseInfo, 0x01020304u);
  EXPECT_EQ(info.dwImageWidth, 2480u);
  EXPECT_EQ(info.dwImageHeight, 3508u);
  EXPECT_EQ(info.dwImageSize, 0x00FEDCBAu);
  EXPECT_EQ(info.wImageJPEGDRI, 0xBEEF);
  EXPECT_EQ(info.dwImageBytesPerLine, 7440u);
  EXPECT_EQ(info.dwImageScanMode, 0x0400u);

  io.Expect(Sense(0, 0));
  EXPECT_TRUE(io.RequestSense(0));
  EXPECT_EQ(io.GetSenseImageInfo().dwSenseInfo, 0u);
  EXPECT_EQ(io.GetSenseImageInfo().wImageJPEGDRI, 0);
}

TEST(Sense, RequestSenseOfItsOwnReportsTheDecodedCode) {
  ScriptedIo io;
  io.Expect(Sense(0, 0x9000));
  EXPECT_FALSE(io.RequestSense(1));
  EXPECT_EQ(io.GetLastStatus(), QX_SCANNER_BUSY);
  // No command ran before it, so log entry 0 is the sense command itself, with the argument 1 in
  // its last byte.
  EXPECT_EQ(io.log[0].cdb.bytes[11], 1);
  EXPECT_EQ(Bytes(io.GetSenseData(), io.GetSenseData() + 44), SenseBlock({0x70, 0, 0x9000}));
}

}  // namespace
