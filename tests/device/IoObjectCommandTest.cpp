// Command blocks, the ControlID rules, the status phase and the two-step inquiry.
#include <gtest/gtest.h>

#include <functional>

#include "ScriptedIo.h"

using namespace qx;
using namespace qxtest;

namespace {

// Drives the command methods through a ScriptedIo: a test queues the answers the device will give,
// calls a command, then compares the logged exchange and the last status with what it expects.
// Where nothing is queued the scripted device answers with success, so simple tests just call the
// command. Many tests send another command after a failed one, because a status phase left unread
// would be taken for the next command's answer. The inquiry tests expect two exchanges per call,
// the first giving the length that limits the second.
struct CdbCase {
  const char* name;
  std::function<bool(ScriptedIo&)> run;
  Bytes cdb;  // of the last command sent
  uint32_t readLength;
  uint32_t writeLength;
};

TEST(IoObjectCommands, EachCommandSendsItsBlock) {
  // Static storage lets the captureless lambdas below use these arrays; local automatic arrays
  // would have to be captured.
  static uint8_t buffer[600];
  // The size has three different non-zero bytes, so a swapped or dropped length byte shows: bytes
  // 8 to 10 of the SetWindow block must read 01 02 60.
  static uint8_t window[0x010260];
  // Bytes 1-2 hold the ControlID 0x1234, and ReadData and SendData put their code in bytes 3-4.
  // MediaCheck differs from the other rows: byte 9 holds its third argument and byte 10 the low
  // eight bits of the length, so 0x105 bytes go out under 02 05.
  const CdbCase cases[] = {
      {"RequestSense", [](ScriptedIo& io) { io.Expect(Sense(0, 0)); return io.RequestSense(7); },
       {0xE3, 0x12, 0x34, 0, 0, 0, 0, 0, 0, 0, 44, 7}, 44, 0},
      {"MediaCheck read", [](ScriptedIo& io) { return io.MediaCheck(buffer, 5, 0); },
       {0xE8, 0x12, 0x34, 0, 0, 0, 0, 0, 0, 0, 5, 0}, 5, 0},
      {"MediaCheck send", [](ScriptedIo& io) { return io.MediaCheck(buffer, 0x105, 2); },
       {0xE8, 0x12, 0x34, 0, 0, 0, 0, 0, 0, 2, 0x05, 0}, 0, 0x105},
      {"ReserveUnit", [](ScriptedIo& io) { return io.ReserveUnit(3); },
       {0xE6, 0x12, 0x34, 0, 0, 0, 0, 0, 0, 0, 0, 3}, 0, 0},
      {"ReleaseUnit", [](ScriptedIo& io) { return io.ReleaseUnit(2); },
       {0xE7, 0x12, 0x34, 0, 0, 0, 0, 0, 0, 0, 0, 2}, 0, 0},
      {"SetWindow", [](ScriptedIo& io) { return io.SetWindow(window, sizeof window); },
       {0xE4, 0x12, 0x34, 0, 0, 0, 0, 0, 0x01, 0x02, 0x60, 0}, 0, 0x010260},
      {"ReadData", [](ScriptedIo& io) { return io.ReadData(buffer, 36, 0x0043); },
       {0xA8, 0x12, 0x34, 0x00, 0x43, 0, 0, 0, 0, 0, 36, 0}, 36, 0},
      {"SendData", [](ScriptedIo& io) { return io.SendData(buffer, 0x104, 0x0098); },
       {0xAA, 0x12, 0x34, 0x00, 0x98, 0, 0, 0, 0, 0x01, 0x04, 0}, 0, 0x104},
      {"ResetScanner", [](ScriptedIo& io) { return io.ResetScanner(); },
       {0xFF, 0x12, 0x34, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 0, 0},
  };
  for (const CdbCase& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedIo io;
    EXPECT_TRUE(c.run(io)) << io.GetLastStatus();
    // Stops this test on an empty log, since back() on an empty container is undefined.
    ASSERT_FALSE(io.log.empty());
    EXPECT_EQ(io.log.back().Cdb(), c.cdb);
    EXPECT_EQ(io.log.back().readLength, c.readLength);
    EXPECT_EQ(io.log.back().writeLength, c.writeLength);
  }
}

TEST(IoObjectCommands, ReadLengthUsesAllFourBytes) {
  ScriptedIo io;
  // 0x01020304 is 16,909,060 bytes. The four length bytes all differ, so their order in bytes 7 to
  // 10 of the block can be checked.
  Bytes big(0x01020304);
  io.Expect(Data({}));  // the device ends the transfer at once: a short read
  EXPECT_FALSE(io.ReadData(big.data(), static_cast<uint32_t>(big.size()), kDataImage));
  // The block is logged although the read fails, so the length field can be tested without
  // scripting 16 MB of data.
  EXPECT_EQ(io.log[0].Cdb(), (Bytes{0xA8, 0x12, 0x34, 0, 0, 0, 0, 0x01, 0x02, 0x03, 0x04, 0}));
  EXPECT_EQ(io.GetLastStatus(), QX_SYSTEM_ERROR);
}

TEST(IoObjectCommands, ControlIdTravelsBigEndianAndPatchesReusedTemplates) {
  // The two bytes of 0xA55A differ, so a ControlID sent low byte first would fail the loop below.
  ScriptedIo io(0xA55A);
  uint8_t buf[8] = {};
  EXPECT_TRUE(io.ReserveUnit(0));
  EXPECT_TRUE(io.ReadData(buf, 8, 0x0060));
  EXPECT_TRUE(io.ReadData(buf, 4, 0x009B));
  for (const Exchange& e : io.log) {
    EXPECT_EQ(e.cdb.bytes[1], 0xA5);
    EXPECT_EQ(e.cdb.bytes[2], 0x5A);
  }
  // The second READ overwrote the first's code and length in the shared template.
  EXPECT_EQ(io.log[2].Cdb(), (Bytes{0xA8, 0xA5, 0x5A, 0x00, 0x9B, 0, 0, 0, 0, 0, 4, 0}));
}

struct DataIdCase {
  uint16_t code;
  bool matches;  // bytes 0-1 of the data equal the ControlID
  bool ok;
};

TEST(IoObjectCommands, ControlIdInReadDataIsCheckedForCodesThatCarryIt) {
  // Codes 0x0043 and 0x0099 are refused when bytes 0-1 differ from the ControlID. Codes 0x0000,
  // 0x009A and 0x009B must be accepted with a mismatch, so their first two bytes are plain data to
  // the caller.
  const DataIdCase cases[] = {
      {0x0043, true, true},  {0x0043, false, false}, {0x0099, false, false},
      {0x0000, false, true}, {0x009A, false, true},  {0x009B, false, true},
  };
  for (const DataIdCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "code " << c.code << " matches " << c.matches);
    ScriptedIo io;
    // Without the PutBE16 below, bytes 0-1 stay EE EE, which cannot equal the ControlID 0x1234.
    Bytes data(36, 0xEE);
    if (c.matches) PutBE16(data.data(), io.Id());
    io.Expect(Data(data));
    io.Expect(Good());  // the next command must find its own status
    uint8_t buf[36];
    EXPECT_EQ(io.ReadData(buf, 36, c.code), c.ok);
    if (!c.ok) {
      EXPECT_EQ(io.GetLastStatus(), QX_SYSTEM_ERROR);
    }
    EXPECT_TRUE(io.ReserveUnit(0)) << "status phase of the failed read was left unread";
    // Both queued answers must be used up: the read takes the first, with its status, and
    // ReserveUnit the second.
    EXPECT_TRUE(io.toHost.empty());
  }
}

TEST(IoObjectCommands, SendPutsControlIdIntoDataForEveryCodeButImageData) {
  // The send-image block (0x009A) leaves bytes 0-1 for the ControlID like every other block;
  // only image data (code 0) goes out as given.
  for (uint16_t code : {uint16_t{0x0098}, uint16_t{0x0000}, uint16_t{0x009A}}) {
    SCOPED_TRACE(code);
    ScriptedIo io;
    uint8_t block[7] = {0xAB, 0xCD, 1, 2, 1, 0, 0};
    EXPECT_TRUE(io.SendData(block, sizeof block, code));
    // The copy is taken after the call and bytes 0-1 are then set by hand, so the check holds
    // whether SendData put the ControlID into block itself or into a copy of it.
    Bytes expect(block, block + 7);
    if (code != 0x0000) expect[0] = 0x12, expect[1] = 0x34;
    else expect[0] = 0xAB, expect[1] = 0xCD;
    EXPECT_EQ(io.log[0].out, expect);
  }
}

TEST(IoObjectCommands, SendTooShortToHoldTheControlIdIsRefused) {
  ScriptedIo io;
  uint8_t one = 5;
  // One byte cannot hold the two-byte ControlID, so the command is refused before sending. The
  // same byte passes as image data below, because code 0 carries no ControlID.
  EXPECT_FALSE(io.SendData(&one, 1, 0x0093));
  EXPECT_EQ(io.GetLastStatus(), QX_PARAMETER_CHECK_ERROR);
  EXPECT_TRUE(io.log.empty());
  EXPECT_TRUE(io.SendData(&one, 1, kDataImage));
  EXPECT_EQ(io.log[0].out, Bytes{5});
}

struct StatusCase {
  const char* name;
  Answer answer;
  bool ok;
  StatusCode code;
};

TEST(IoObjectCommands, StatusPhase) {
  Answer wrongId = Good();
  // Differs from the expected 0x1234 in the low byte alone, so comparing just the high byte of the
  // status phase would not be enough.
  wrongId.statusId = 0x1235;
  Answer noStatus = Good();
  noStatus.noStatus = true;
  Answer sendFails = Good();
  sendFails.failSend = true;
  const StatusCase cases[] = {
      {"good", Good(), true, QX_SUCCESS},
      {"undefined status 1", Status(1), false, QX_SYSTEM_ERROR},
      {"undefined status 0xFF", Status(0xFF), false, QX_SYSTEM_ERROR},
      {"ControlID mismatch", wrongId, false, QX_SYSTEM_ERROR},
      {"no status", noStatus, false, QX_SYSTEM_ERROR},
      {"block not sent", sendFails, false, QX_SYSTEM_ERROR},
  };
  for (const StatusCase& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedIo io;
    // Replaces the initial status, so a failing row must store its code over an earlier value.
    io.SetLastStatus(-1);
    io.Expect(c.answer);
    EXPECT_EQ(io.ReserveUnit(0), c.ok);
    if (!c.ok) {
      EXPECT_EQ(io.GetLastStatus(), c.code);
    }
    EXPECT_TRUE(io.ResetScanner()) << "the next command is out of step";
  }
}

TEST(IoObjectCommands, CheckConditionCarriesTheSenseCode) {
  ScriptedIo io;
  // Queues two answers: a check condition for ReserveUnit, then the sense data for the request
  // that ReserveUnit sends by itself. Sense(0, 0x8001) must come back as QX_PAPER_JAM.
  io.ExpectCheck(Sense(0, 0x8001));
  EXPECT_FALSE(io.ReserveUnit(0));
  EXPECT_EQ(io.GetLastStatus(), QX_PAPER_JAM);
  ASSERT_EQ(io.log.size(), 2u);
  EXPECT_EQ(io.log[1].Cdb(), (Bytes{0xE3, 0x12, 0x34, 0, 0, 0, 0, 0, 0, 0, 44, 0}));

  // A check condition whose sense says nothing is wrong makes the command a success.
  io.ExpectCheck(Sense(0, 0));
  EXPECT_TRUE(io.ReserveUnit(0));
}

TEST(IoObjectCommands, FailingSenseCommandFailsTheCommandWithSystemError) {
  ScriptedIo io;
  Answer senseLost;
  // The check condition arrives, but the data phase of the sense command that follows it fails, so
  // there is no sense code to map.
  senseLost.failData = true;
  io.Expect(Status(kDeviceStatusCheckCondition));
  io.Expect(senseLost);
  EXPECT_FALSE(io.ReserveUnit(0));
  EXPECT_EQ(io.GetLastStatus(), QX_SYSTEM_ERROR);

  // The sense command itself answering with a check condition does not recurse.
  io.Expect(Status(kDeviceStatusCheckCondition));
  io.Expect(Status(kDeviceStatusCheckCondition));
  EXPECT_FALSE(io.ReserveUnit(0));
  EXPECT_EQ(io.GetLastStatus(), QX_SYSTEM_ERROR);
  // Two exchanges for each of the two ReserveUnit calls. A sense request sent for the failed sense
  // request would make it more than four.
  EXPECT_EQ(io.log.size(), 4u);
}

TEST(IoObjectCommands, DataPhaseFailureStillConsumesTheStatus) {
  struct Case {
    const char* name;
    Answer answer;
  };
  // Five of the seven bytes requested arrive. They start with the right ControlID, so the read has
  // to fail for its length and not for a ControlID mismatch.
  Answer shortRead = Data(Bytes(5, 0));
  PutBE16(shortRead.data->data(), 0x1234);
  Answer stalled = Good();
  stalled.failData = true;
  const Case cases[] = {{"short read", shortRead}, {"stalled read", stalled}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedIo io;
    io.Expect(c.answer);
    Bytes next(7, 0x77);
    PutBE16(next.data(), io.Id());
    io.Expect(Data(next));
    uint8_t buf[7];
    EXPECT_FALSE(io.ReadData(buf, 7, 0x00B2));
    EXPECT_EQ(io.GetLastStatus(), QX_SYSTEM_ERROR);
    EXPECT_TRUE(io.toHost.empty());
    EXPECT_TRUE(io.ReadData(buf, 7, 0x00B2)) << io.GetLastStatus();
    EXPECT_EQ(Bytes(buf, buf + 7), next);
    // The status did arrive after the failed data phase, so the link was still in step and needed
    // no resynchronisation.
    EXPECT_EQ(io.resyncs, 0);
  }
}

TEST(IoObjectCommands, FailedWriteStillConsumesTheStatus) {
  ScriptedIo io;
  Answer partial = Good();
  // The device takes 3 of the 10 bytes and still sends its status, while the second answer fails
  // the write outright.
  partial.accept = 3;
  Answer broken = Good();
  broken.failWrite = true;
  uint8_t block[10] = {};
  for (const Answer& a : {partial, broken}) {
    io.Expect(a);
    EXPECT_FALSE(io.SendData(block, sizeof block, 0x0095));
    EXPECT_EQ(io.GetLastStatus(), QX_SYSTEM_ERROR);
    EXPECT_TRUE(io.toHost.empty()) << "status of the failed send left unread";
    EXPECT_TRUE(io.ReserveUnit(0));
  }
  // The counter runs over both passes of the loop, so just one of the two failures may be counted
  // as a transfer failure.
  EXPECT_EQ(io.transferFailures, 1);
}

TEST(IoObjectCommands, LostStatusResynchronisesTheLink) {
  ScriptedIo io;
  // All seven bytes asked for arrive and the status alone is missing, the reverse of the data
  // phase tests above. Image data carries no ControlID, so the zero bytes are no reason to fail.
  Answer truncated = Data(Bytes(7, 0));
  truncated.noStatus = true;
  io.Expect(truncated);
  uint8_t buf[7];
  EXPECT_FALSE(io.ReadData(buf, 7, kDataImage));
  EXPECT_EQ(io.resyncs, 1);
  EXPECT_EQ(io.transferFailures, 1);
  EXPECT_TRUE(io.ReserveUnit(0));
}

TEST(IoObjectCommands, TransportExceptionBecomesSystemError) {
  ScriptedIo io;
  Answer a;
  a.throwOnSend = true;
  io.Expect(a);
  EXPECT_FALSE(io.ReserveUnit(0));
  EXPECT_EQ(io.GetLastStatus(), QX_SYSTEM_ERROR);
}

TEST(IoObjectCommands, MissingBufferIsRefusedBeforeAnythingIsSent) {
  ScriptedIo io;
  EXPECT_FALSE(io.ReadData(nullptr, 4, kDataImage));
  EXPECT_FALSE(io.SendData(nullptr, 4, kDataImage));
  EXPECT_FALSE(io.MediaCheck(nullptr, 5, 0));
  EXPECT_FALSE(io.SetWindow(nullptr, 96));
  // Read once after four calls, so it pins the status of the last one; the false results and the
  // empty log cover the others.
  EXPECT_EQ(io.GetLastStatus(), QX_PARAMETER_CHECK_ERROR);
  EXPECT_TRUE(io.log.empty());
}

// ---- Inquiry ----

Bytes InquiryBlock(uint16_t total, size_t size) {
  Bytes b(size);
  // Byte i holds i * 7 modulo 256, for example 280 - 256 = 24 at byte 40, so a copy shifted by a
  // byte would not match. Bytes 2 to 4 are overwritten next, so size must be at least 5.
  for (size_t i = 0; i < size; ++i) b[i] = static_cast<uint8_t>(i * 7);
  b[2] = 2;
  PutBE16(&b[3], total);
  return b;
}

TEST(IoObjectInquiry, TooShortBufferFailsAndSendsNothing) {
  ScriptedIo io;
  // One byte less than the five that the first inquiry step reads.
  uint8_t buf[4];
  EXPECT_FALSE(io.InquiryPage0(buf, 4));
  EXPECT_EQ(io.GetLastStatus(), QX_PARAMETER_CHECK_ERROR);
  EXPECT_TRUE(io.log.empty());
}

TEST(IoObjectInquiry, ReadsTheSmallerOfBlockAndBufferInTwoSteps) {
  struct Case {
    uint16_t deviceTotal;
    uint32_t bufferLength;
    uint32_t expectRead;
    uint8_t expectByte10;
  };
  // Byte 10 of the second block is the read length modulo 256: 265 is 0x109 and gives 9, 512 is
  // 0x200 and gives 0. The length really transferred is therefore compared separately, through
  // expectRead.
  const Case cases[] = {
      {265, 265, 265, 9},       // only the low 8 bits fit in the block
      {0x0200, 265, 265, 9},    // the device offers more than the buffer holds
      {100, 265, 100, 100},     // the device's block is shorter
      {0xFFFF, 512, 512, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.deviceTotal << " into " << c.bufferLength);
    ScriptedIo io;
    Bytes block = InquiryBlock(c.deviceTotal, 600);
    // The same block is queued twice because both steps read from its start: five bytes first,
    // then expectRead bytes.
    io.Expect(Data(block));
    io.Expect(Data(block));
    // The 16 extra bytes of 0xCC follow the length passed to Inquiry and show a write past it.
    Bytes buf(c.bufferLength + 16, 0xCC);
    EXPECT_TRUE(io.Inquiry(buf.data(), c.bufferLength, 3));
    ASSERT_EQ(io.log.size(), 2u);
    EXPECT_EQ(io.log[0].Cdb(), (Bytes{0xE2, 0x12, 0x34, 0, 3, 0, 0, 0, 0, 0, 5, 0}));
    EXPECT_EQ(io.log[0].readLength, 5u);
    EXPECT_EQ(io.log[1].cdb.bytes[10], c.expectByte10);
    EXPECT_EQ(io.log[1].readLength, c.expectRead);
    EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + c.expectRead, block.begin()));
    EXPECT_EQ(buf[c.bufferLength], 0xCC) << "written past the buffer";
  }
}

TEST(IoObjectInquiry, FirstStepFailureStops) {
  ScriptedIo io;
  io.ExpectCheck(Sense(2, 0));
  uint8_t buf[265];
  EXPECT_FALSE(io.InquiryPage0(buf, sizeof buf));
  EXPECT_EQ(io.GetLastStatus(), QX_SCANNER_WARM_UP);
  EXPECT_EQ(io.log.size(), 2u);  // the inquiry and its sense, no second step
}

TEST(IoObjectLockName, LettersAndDigitsOfThePathFollowThePrefix) {
  char name[512];
  IoObject::GetLockName("\\\\?\\usb#vid_04a9&pid_1234#SN-01#{6bdd1fc6}", name, sizeof name);
  EXPECT_STREQ(name, "Global\\QXDrv2006ACCESSusbvid04a9pid1234SN016bdd1fc6");
  // The prefix has 22 characters, so 26 bytes leave room for "usb" and the terminator; the digits
  // 142 that would follow are cut off.
  IoObject::GetLockName("usb:1:4.2", name, 26);
  EXPECT_STREQ(name, "Global\\QXDrv2006ACCESSusb");
}

// Pins what a caller can read before any command is sent.
TEST(IoObjectState, AfterConstruction) {
  ScriptedIo io(0x0102);
  uint16_t id = 0;
  EXPECT_TRUE(io.GetControlID(&id));
  EXPECT_EQ(id, 0x0102);
  EXPECT_EQ(io.GetLastStatus(), 0);
  EXPECT_STREQ(io.GetLinkText(), "Unknown");
  EXPECT_STREQ(io.GetInterfaceName(), "Unknown");
  EXPECT_FALSE(io.IsLockHeld());
  EXPECT_EQ(io.GetSenseImageInfo().dwSenseInfo, 0u);
  EXPECT_EQ(io.GetEndorserError(), 0);
  EXPECT_TRUE(io.ProcessEndoserData());
}

}  // namespace
