// The virtual scanner driven through the USB service with raw command blocks.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "device/ModelIds.h"
#include "RawHost.h"
#include "support/Watchdog.h"

using namespace qx;
using namespace qxtest;
using namespace std::chrono_literals;

namespace {

// Runs raw 12-byte command blocks against the virtual scanner and checks each phase: the command,
// the data in or out, and the 3-byte status. Run carries a whole exchange, while tests that must
// stop between phases call SendCdb, ReadBulk and ReadStatus in that order. After a status byte of
// 2, Sense fetches the reason and clears it. Tests steer the device through its profile, injected
// faults and read handlers, then look at its state and logs.
class Scanner : public RawHost {};

// The length field is one byte, so callers pass the low 8 bits: 265 goes in as 9 and 300 as 44.
// The page goes into byte 4.
std::array<uint8_t, 12> InquiryCdb(uint8_t lengthLow8, uint8_t page = 0) {
  auto c = Cdb(sim_op::kInquiry);
  c[4] = page;
  c[10] = lengthLow8;
  return c;
}

// The code is big-endian in bytes 7 and 8, so at least 9 bytes are needed. A shorter block gives
// 0xFFFF, which none of the tests expects, so the comparison fails instead of reading past the
// end.
uint16_t SenseCode(const std::vector<uint8_t>& sense) { return sense.size() >= 9 ? GetBE16(&sense[7]) : 0xFFFF; }

}  // namespace

TEST_F(Scanner, ReportsItsIdentity) {
  const UsbId ids[] = {{kBrandVendorId, kKVR4200ProductId}};
  std::vector<UsbDeviceInfo> found;
  ASSERT_EQ(UsbService().enumerate(ids, 1, &found), kUsbOk);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].path, scanner->Path());

  UsbDeviceDescriptor d;
  ASSERT_EQ(usb.deviceDescriptor(device, &d), kUsbOk);
  EXPECT_EQ(d.idVendor, kBrandVendorId);
  EXPECT_EQ(d.idProduct, kKVR4200ProductId);
  char text[128];
  // The string indexes come from the descriptor just read, and 0x0409 is the language ID of US
  // English.
  ASSERT_EQ(usb.stringDescriptor(device, d.iManufacturer, 0x0409, text, 64), kUsbOk);
  EXPECT_STREQ(text, "Fennory");
  ASSERT_EQ(usb.stringDescriptor(device, d.iProduct, 0x0409, text, 64), kUsbOk);
  EXPECT_STREQ(text, "KVR-8100D");
  ASSERT_EQ(usb.stringDescriptor(device, d.iSerialNumber, 0x0409, text, 128), kUsbOk);
  EXPECT_STREQ(text, "KV81000001");
  EXPECT_EQ(usb.speedMbps(device), 480u);
}

TEST_F(Scanner, ProfileChangesItsIdentityFromTheNextPlugIn) {
  ScannerProfile p = DefaultScannerProfile();
  p.serial = "";
  p.product = "KVR-8100D \xE2\x84\xA2";  // a non-ASCII product name survives UTF-16 both ways
  p.speedMbps = 12;
  // This scanner is plugged in beside the fixture's own, so it is opened by its own path and
  // through a separate handle.
  auto other = VirtualScanner::Create(p);
  ASSERT_EQ(other->Attach(), kUsbOk);
  UsbDevice* h = nullptr;
  ASSERT_EQ(usb.open(other->Path().c_str(), &h), kUsbOk);
  UsbDeviceDescriptor d;
  ASSERT_EQ(usb.deviceDescriptor(h, &d), kUsbOk);
  EXPECT_EQ(d.iSerialNumber, 0);
  char text[64];
  EXPECT_EQ(usb.stringDescriptor(h, 3, 0x0409, text, sizeof text), kUsbStall);
  ASSERT_EQ(usb.stringDescriptor(h, d.iProduct, 0x0409, text, sizeof text), kUsbOk);
  EXPECT_STREQ(text, "KVR-8100D \xE2\x84\xA2");
  EXPECT_EQ(usb.speedMbps(h), 12u);
  usb.close(h);
}

// Every inquiry byte the driver reads must make sense in the default device, or device open and
// the ability record would be tested against a broken block.
TEST(ScannerProfileTest, DefaultInquiryBlockIsConsistent) {
  ScannerProfile p = DefaultScannerProfile();
  const auto& q = p.inquiry;
  EXPECT_EQ(q[2], 2);
  uint16_t total = GetBE16(&q[3]);
  EXPECT_EQ(total, 265);
  // These fields hold offsets of zero-terminated texts. Each must point beyond offset 120 and
  // reach its terminator before byte 265, or a reader would run off the block.
  for (size_t field : {8u, 10u, 12u}) {
    uint16_t at = GetBE16(&q[field]);
    ASSERT_GT(at, 120u) << field;
    ASSERT_LT(at, total) << field;
    bool terminated = false;
    for (size_t i = at; i < total && !terminated; ++i) terminated = q[i] == 0;
    EXPECT_TRUE(terminated) << field;
  }
  EXPECT_STREQ(reinterpret_cast<const char*>(&q[GetBE16(&q[10])]), "KVR-8100D");
  for (size_t field : {48u, 64u, 66u, 68u}) {
    uint16_t at = GetBE16(&q[field]);
    ASSERT_GT(at, 120u) << field;
    // A count byte leads each list, followed by 6-byte items for field 48 and single bytes for the
    // others. With a count of 3 at offset 200, the 6-byte list would end at 200 + 1 + 18 = 219,
    // which must not exceed the total.
    size_t itemSize = field == 48 ? 6 : 1;
    EXPECT_LE(at + 1 + q[at] * itemSize, total) << field;
  }
  EXPECT_EQ(GetBE16(&q[16]), 300);
  EXPECT_EQ(GetBE24(&q[24]), 2592u);
  uint32_t mask = GetBE24(&q[51]);
  EXPECT_NE(mask & 0x38, 0u);   // gray
  EXPECT_NE(mask & 0x380, 0u);  // colour
  EXPECT_NE(q[55] & 0x40, 0);   // feeder
  EXPECT_NE(q[55] & 0x04, 0);   // duplex
  EXPECT_NE(q[93] & 0x08, 0);   // JPEG
  EXPECT_EQ(GetBE16(&q[56]) & 0x1000, 0);
  for (size_t i = 70; i < 76; ++i) EXPECT_NE(q[i], 0) << i;
  for (size_t i = 112; i < 120; ++i) EXPECT_NE(q[i], 0) << i;
  EXPECT_EQ(q[98] | q[99] | q[100], 0);  // the device leaves image processing to the driver
  EXPECT_LE(q[101], 3);
  EXPECT_EQ(q[89] & 0x10, 0);  // no whole-record read at open while no record is served
  EXPECT_GE(GetBE16(&q[58]), GetBE16(&q[94]));

  p.SetInfrared(true);
  // The field is big-endian, so 0x1000 is bit 0x10 of byte 56. Clearing it again must bring back
  // the default checked above.
  EXPECT_EQ(GetBE16(&p.inquiry[56]) & 0x1000, 0x1000);
  p.SetInfrared(false);
  EXPECT_EQ(GetBE16(&p.inquiry[56]) & 0x1000, 0);
  // Setters never write outside the block.
  p.SetInquiry16(511, 0xFFFF);
  p.SetInquiryText(8, 508, "long text");
  EXPECT_EQ(GetBE16(&p.inquiry[8]), GetBE16(&q[8]));
}

TEST_F(Scanner, InquiryAsTheDriverReadsIt) {
  ScannerProfile p = scanner->Profile();
  // The first five bytes are enough to learn the whole length, which is in bytes 3 and 4. The
  // second inquiry then asks for exactly that much.
  Exchange head = Run(InquiryCdb(5), 5);
  ASSERT_EQ(head.in.size(), 5u);
  EXPECT_EQ(head.StatusByte(), 0);
  EXPECT_EQ(GetBE16(&head.statusBytes[0]), kControlId);
  uint16_t total = GetBE16(&head.in[3]);
  ASSERT_EQ(total, 265);

  // 265 does not fit the 8-bit length field: the block carries 9 and still gets 265 bytes.
  Exchange all = Run(InquiryCdb(static_cast<uint8_t>(total & 0xFF)), total);
  ASSERT_EQ(all.in.size(), 265u);
  EXPECT_EQ(all.StatusByte(), 0);
  EXPECT_EQ(GetBE16(&all.in[0]), kControlId);
  // The first two bytes are left out because the device puts the ControlID there instead of the
  // profile's own bytes.
  EXPECT_TRUE(std::equal(all.in.begin() + 2, all.in.end(), p.inquiry.begin() + 2));
}

TEST_F(Scanner, InquiryBytesCanBeOverridden) {
  ScannerProfile p = DefaultScannerProfile();
  p.SetInquiry8(101, 4);
  // The total in the block also moves the amount served: at 300 the read gets 35 bytes more than
  // the default block has.
  p.SetInquiry16(3, 300);
  scanner->SetProfile(p);
  Exchange x = Run(InquiryCdb(300 & 0xFF), 300);
  ASSERT_EQ(x.in.size(), 300u);
  EXPECT_EQ(x.in[101], 4);
  EXPECT_EQ(GetBE16(&x.in[3]), 300);
}

TEST_F(Scanner, EightBitLengthsSettleOnTheFirstTransfer) {
  struct Case {
    uint8_t lengthByte;
    uint32_t hostRead;
    size_t delivered;
  };
  // The host's first read agrees with the field, or the field alone counts.
  const Case cases[] = {{5, 5, 5}, {9, 265, 265}, {5, 265, 5}, {0, 256, 256}};
  // The low byte of 265 is 9, so a field of 9 agrees with a 265-byte read and all of it comes. A
  // field of 5 doesn't agree, so 5 bytes come. A field of 0 agrees with 256, whose low byte is 0.
  for (const Case& c : cases) {
    Exchange x = Run(InquiryCdb(c.lengthByte), c.hostRead);
    EXPECT_EQ(x.in.size(), c.delivered) << int(c.lengthByte) << "/" << c.hostRead;
    EXPECT_EQ(x.StatusByte(), 0) << int(c.lengthByte) << "/" << c.hostRead;
  }
  // A host that reads the data in pieces gets the length the field names, piece by piece.
  ASSERT_EQ(SendCdb(InquiryCdb(200)), kUsbOk);
  std::vector<uint8_t> part;
  // 100 doesn't match the field's 200 in the low byte, so the field decides and the total is fixed
  // at 200.
  ASSERT_EQ(ReadBulk(100, &part), kUsbOk);
  EXPECT_EQ(part.size(), 100u);
  // Asking for 150 gets the 100 that are left; the read doesn't run on into the status.
  ASSERT_EQ(ReadBulk(150, &part), kUsbOk);
  EXPECT_EQ(part.size(), 100u);
  Exchange x;
  ReadStatus(&x);
  EXPECT_EQ(x.StatusByte(), 0);
}

TEST(SimSenseTest, BlockLayout) {
  // The fields set below use the bytes 0x01 to 0x18, each once, so a swapped byte order or a field
  // at the wrong offset shows up as a wrong value.
  SimSense s = SimSense::EndOfPage(5000);
  s.imageWidth = 0x01020304;
  s.imageHeight = 0x05060708;
  s.imageSize = 0x090A0B0C;
  s.jpegDri = 0x0D0E;
  s.bytesPerLine = 0x11121314;
  s.scanMode = 0x15161718;
  auto b = s.Bytes();
  EXPECT_EQ(b[4], 0x70);
  EXPECT_EQ(b[5], 0);
  EXPECT_EQ(GetBE16(&b[7]), 0x8004);
  EXPECT_EQ(GetBE32(&b[9]), 5000u);
  EXPECT_EQ(GetBE32(&b[19]), 0x01020304u);
  EXPECT_EQ(GetBE32(&b[23]), 0x05060708u);
  EXPECT_EQ(GetBE32(&b[27]), 0x090A0B0Cu);
  EXPECT_EQ(GetBE16(&b[31]), 0x0D0E);
  EXPECT_EQ(GetBE32(&b[33]), 0x11121314u);
  EXPECT_EQ(GetBE32(&b[37]), 0x15161718u);
  EXPECT_EQ(b[41] | b[42] | b[43], 0);
}

TEST_F(Scanner, CheckConditionOnTheNthCommandThenSense) {
  // The last argument picks the second reserve: the first passes, the second gets the check
  // condition, and the one at the end passes again.
  scanner->InjectFault(SimFault::Check(sim_op::kReserveUnit, SimSense::Multifeed(), 2));
  auto reserve = Cdb(sim_op::kReserveUnit);
  EXPECT_EQ(Run(reserve).StatusByte(), 0);
  Exchange second = Run(reserve);
  EXPECT_EQ(second.StatusByte(), 2);
  EXPECT_EQ(GetBE16(&second.statusBytes[0]), kControlId);
  std::vector<uint8_t> sense = Sense();
  ASSERT_EQ(sense.size(), 44u);
  EXPECT_EQ(GetBE16(&sense[0]), kControlId);
  EXPECT_EQ(sense[4], 0x70);
  EXPECT_EQ(SenseCode(sense), 0x8005);
  // Reading the sense clears it, and the fault struck once.
  EXPECT_EQ(SenseCode(Sense()), 0x0000);
  EXPECT_EQ(Run(reserve).StatusByte(), 0);
}

TEST_F(Scanner, FaultsCountOnlyTheirKind) {
  // Reads of 0x00A0 neither trip this fault nor use up its count. Times(2) makes the first two
  // reads of 0x00B2 fail, and the third succeeds.
  scanner->InjectFault(SimFault::Check(sim_op::kRead, SimSense::Jam()).ForDataType(0x00B2).Times(2));
  auto state = DataCdb(sim_op::kRead, 0x00A0, 5);
  auto duplex = DataCdb(sim_op::kRead, 0x00B2, 7);
  EXPECT_EQ(Run(state, 5).StatusByte(), 0);
  EXPECT_EQ(Run(duplex, 7).StatusByte(), 2);
  EXPECT_EQ(SenseCode(Sense()), 0x8001);
  EXPECT_EQ(Run(state, 5).StatusByte(), 0);
  EXPECT_EQ(Run(duplex, 7).StatusByte(), 2);
  EXPECT_EQ(Run(duplex, 7).StatusByte(), 0);
}

TEST_F(Scanner, WhatTheFirmwareDoesNotKnowIsACheckCondition) {
  struct Case {
    const char* what;
    std::array<uint8_t, 12> cdb;
    uint32_t in;
    std::vector<uint8_t> out;
    uint16_t sense;
  };
  const Case cases[] = {
      {"unknown opcode", Cdb(0x12), 0, {}, 0x2000},
      {"unknown read type", DataCdb(sim_op::kRead, 0x0043, 36), 36, {}, 0x2600},
      {"unknown send type", DataCdb(sim_op::kSend, 0x0093, 20), 0, std::vector<uint8_t>(20, 7), 0x2600},
      {"inquiry page 1", InquiryCdb(16, 1), 16, {}, 0x2600},
      {"wake request with a wrong body", DataCdb(sim_op::kSend, 0x00A0, 5), 0, {0, 0, 1, 5, 0}, 0x2600},
  };
  // An unknown opcode gives 0x2000. A known opcode with a type, page or body that isn't accepted
  // gives 0x2600, and both come with sense key 5.
  for (const Case& c : cases) {
    Exchange x = Run(c.cdb, c.in, c.out);
    EXPECT_EQ(x.in.size(), c.in) << c.what;  // the data phase runs its whole length
    EXPECT_EQ(x.written, c.out.size()) << c.what;
    EXPECT_EQ(x.StatusByte(), 2) << c.what;
    std::vector<uint8_t> sense = Sense();
    EXPECT_EQ(sense[5], 5) << c.what;
    EXPECT_EQ(SenseCode(sense), c.sense) << c.what;
  }
}

TEST_F(Scanner, DataInStartsWithTheControlIdExceptRawStreams) {
  // Every byte is 0xAB, so whatever the device writes over the handler's data can be seen.
  SimHandler pattern = [](SimContext&, const SimCommand& cmd, SimReply* reply) {
    reply->DataIn(std::vector<uint8_t>(cmd.Length32(), 0xAB), cmd.Length32());
  };
  for (uint16_t code : {0x0000, 0x0043, 0x0099, 0x009A, 0x009B}) scanner->SetReadHandler(code, pattern);
  for (uint16_t code : {0x0000, 0x0043, 0x0099, 0x009A, 0x009B}) {
    Exchange x = Run(DataCdb(sim_op::kRead, code, 8), 8);
    ASSERT_EQ(x.in.size(), 8u);
    // For these three codes the handler's bytes go out untouched. For the others the ControlID
    // replaces bytes 0 and 1, so the handler's first two bytes never reach the host.
    bool raw = code == 0x0000 || code == 0x009A || code == 0x009B;
    EXPECT_EQ(GetBE16(&x.in[0]), raw ? 0xABAB : kControlId) << code;
    EXPECT_EQ(x.in[7], 0xAB);
  }
  // A handler may stream its data instead of giving a block.
  scanner->SetReadHandler(0x0000, [](SimContext&, const SimCommand& cmd, SimReply* reply) {
    // Without a call to DataIn the handler has to set the phase and the length itself.
    reply->phase = SimDataPhase::In;
    reply->length = cmd.Length32();
    // The producer keeps no position of its own. It fills n bytes from the offset it is handed, so
    // the pattern joins up however the 1000 bytes are divided.
    reply->produce = [](SimContext& ctx, uint64_t offset, uint8_t* out, uint32_t n) {
      ctx.pages->Fill(0, 0, 0, static_cast<uint32_t>(offset), out, n);
    };
  });
  Exchange x = Run(DataCdb(sim_op::kRead, 0x0000, 1000), 1000);
  ASSERT_EQ(x.in.size(), 1000u);
  for (uint32_t i = 0; i < 1000; ++i) ASSERT_EQ(x.in[i], PatternPageSource::Byte(0, 0, 0, i)) << i;
}

TEST_F(Scanner, DeviceStateAndWakeRequest) {
  scanner->SetDeviceState(0);
  Exchange x = Run(DataCdb(sim_op::kRead, 0x00A0, 5), 5);
  ASSERT_EQ(x.in.size(), 5u);
  EXPECT_EQ(GetBE16(&x.in[0]), kControlId);
  EXPECT_EQ(x.in[4], 0);
  // The last byte of the body must be 1. The same block ending in 0 is refused in the test of
  // unknown commands.
  EXPECT_EQ(Run(DataCdb(sim_op::kSend, 0x00A0, 5), 0, {0, 0, 1, 5, 1}).StatusByte(), 0);
  EXPECT_EQ(scanner->State().wakeRequests, 1u);
  x = Run(DataCdb(sim_op::kRead, 0x00A0, 5), 5);
  EXPECT_EQ(x.in[4], 1);
  // A device warming up stays so after a wake request.
  scanner->SetDeviceState(2);
  Run(DataCdb(sim_op::kSend, 0x00A0, 5), 0, {0, 0, 1, 5, 1});
  EXPECT_EQ(Run(DataCdb(sim_op::kRead, 0x00A0, 5), 5).in[4], 2);
}

TEST_F(Scanner, MediaCheckReportsPaper) {
  auto check = Cdb(sim_op::kMediaCheck);
  check[10] = 5;
  Exchange x = Run(check, 5);
  ASSERT_EQ(x.in.size(), 5u);
  // Bit 0 of byte 4 is the paper flag, so it's masked out and the other bits don't matter here.
  EXPECT_EQ(x.in[4] & 1, 0);
  scanner->SetSheets(3);
  EXPECT_EQ(Run(check, 5).in[4] & 1, 1);
  auto send = check;
  // A 2 in byte 9 turns the same command round: the five bytes now go from the host to the device.
  send[9] = 2;
  EXPECT_EQ(Run(send, 0, {9, 8, 7, 6, 5}).StatusByte(), 0);
  EXPECT_EQ(scanner->State().mediaSent, (std::vector<uint8_t>{9, 8, 7, 6, 5}));
}

TEST_F(Scanner, WindowReservationAndReset) {
  std::vector<uint8_t> window(96);
  // Each byte holds its own index, so lost, repeated or reordered bytes would show in the
  // comparison.
  for (size_t i = 0; i < window.size(); ++i) window[i] = static_cast<uint8_t>(i);
  auto setWindow = Cdb(sim_op::kSetWindow);
  // The window length is a 24-bit big-endian number in bytes 8 to 10, unlike the single length
  // byte of an inquiry.
  PutBE24(&setWindow[8], 96);
  Exchange x = Run(setWindow, 0, window);
  EXPECT_EQ(x.written, 96u);
  EXPECT_EQ(x.StatusByte(), 0);
  auto reserve = Cdb(sim_op::kReserveUnit);
  reserve[11] = 2;
  Run(reserve);
  SimState s = scanner->State();
  EXPECT_EQ(s.window, window);
  EXPECT_TRUE(s.reserved);
  EXPECT_EQ(s.reserveArgument, 2);
  auto release = Cdb(sim_op::kReleaseUnit);
  release[11] = 1;
  Run(release);
  EXPECT_FALSE(scanner->State().reserved);
  EXPECT_EQ(scanner->State().releaseLink, 1);
  // Reserved again so that the reset has a reservation to clear as well as the window.
  Run(reserve);
  EXPECT_EQ(Run(Cdb(sim_op::kReset)).StatusByte(), 0);
  s = scanner->State();
  EXPECT_FALSE(s.reserved);
  EXPECT_TRUE(s.window.empty());
  EXPECT_EQ(s.resets, 1u);
}

TEST_F(Scanner, DuplexTransferModeFromTheProfile) {
  ScannerProfile p = DefaultScannerProfile();
  p.duplexTransferMode = 3;
  p.duplexInterleave = 0x0102;
  scanner->SetProfile(p);
  // The new profile applies to the device as it stands; it isn't plugged in again before this
  // read.
  Exchange x = Run(DataCdb(sim_op::kRead, 0x00B2, 7), 7);
  ASSERT_EQ(x.in.size(), 7u);
  EXPECT_EQ(x.in[4], 3);
  EXPECT_EQ(GetBE16(&x.in[5]), 0x0102);
}

TEST_F(Scanner, CommandLogHoldsEveryPhase) {
  auto setWindow = Cdb(sim_op::kSetWindow);
  PutBE24(&setWindow[8], 4);
  Run(setWindow, 0, {1, 2, 3, 4});
  Run(InquiryCdb(5), 5);
  ASSERT_EQ(SendCdb(Cdb(sim_op::kReserveUnit)), kUsbOk);  // its status is never read
  // This block arrives while the reserve's status is still waiting. That is what marks the reserve
  // as abandoned, and the release itself runs normally.
  Run(Cdb(sim_op::kReleaseUnit));

  auto log = scanner->CommandLog();
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[0].command.cdb, setWindow);
  EXPECT_EQ(log[0].dataOut, (std::vector<uint8_t>{1, 2, 3, 4}));
  EXPECT_EQ(log[0].dataOutLength, 4u);
  EXPECT_TRUE(log[0].statusSent);
  EXPECT_EQ(log[0].status[2], 0);
  EXPECT_EQ(log[1].command.Opcode(), sim_op::kInquiry);
  EXPECT_EQ(log[1].dataInLength, 5u);
  EXPECT_EQ(GetBE16(&log[1].dataIn[3]), 265);
  EXPECT_TRUE(log[2].abandoned);
  EXPECT_FALSE(log[2].statusSent);
  EXPECT_FALSE(log[3].abandoned);
  EXPECT_EQ(scanner->CountCommands(sim_op::kInquiry), 1u);
  EXPECT_EQ(scanner->CountCommands(sim_op::kRead), 0u);

  // A command still in progress shows last.
  ASSERT_EQ(SendCdb(InquiryCdb(5)), kUsbOk);
  log = scanner->CommandLog();
  ASSERT_EQ(log.size(), 5u);
  EXPECT_FALSE(log[4].statusSent);
  scanner->ClearLog();
  EXPECT_EQ(scanner->CommandLog().size(), 1u);  // the one in progress
}

TEST_F(Scanner, HostOutOfStepWithTheProtocol) {
  std::vector<uint8_t> in;
  EXPECT_EQ(ReadBulk(3, &in), kUsbTimeout);  // nothing to say: the device NAKs
  uint32_t moved = 0;
  uint8_t byte = 0;
  // No command is waiting for data, so the byte isn't taken. This write and the read before it are
  // the two transfers counted as unexpected.
  EXPECT_EQ(usb.bulkWrite(device, &byte, 1, &moved, 100), kUsbTimeout);
  EXPECT_EQ(scanner->UnexpectedTransfers(), 2u);
  // A status read too small for the 3-byte packet overflows and the status stays.
  ASSERT_EQ(SendCdb(Cdb(sim_op::kReserveUnit)), kUsbOk);
  EXPECT_EQ(ReadBulk(2, &in), kUsbOverflow);
  Exchange x;
  ReadStatus(&x);
  EXPECT_EQ(x.StatusByte(), 0);
  // A block of another size than 12 is refused.
  uint8_t eleven[11] = {sim_op::kReserveUnit};
  EXPECT_EQ(usb.controlOut(device, UsbSetup{0x40, 4, 0, 0}, eleven, 11, 100), kUsbStall);
  auto controls = scanner->ControlLog();
  // The 12-byte reserve block sent earlier isn't in this log; the one entry is the refused 11-byte
  // block.
  ASSERT_EQ(controls.size(), 1u);
  EXPECT_EQ(controls[0].data.size(), 11u);
  // Sending a larger data block than the command names: the firmware takes what it asked for.
  auto setWindow = Cdb(sim_op::kSetWindow);
  PutBE24(&setWindow[8], 4);
  x = Run(setWindow, 0, {1, 2, 3, 4, 5, 6});
  EXPECT_EQ(x.written, 4u);
  EXPECT_EQ(scanner->State().window.size(), 4u);
}

TEST_F(Scanner, TransferFaults) {
  auto state7 = DataCdb(sim_op::kRead, 0x00A0, 7);
  struct Case {
    const char* what;
    SimFault fault;
    std::array<uint8_t, 12> cdb;
    uint32_t in;
    std::vector<uint8_t> out;
    // The expected result of each phase. Phases that aren't reached after a failure are expected
    // to keep kUsbOk and a size of 0, as with a stalled block, where only `command` differs.
    int32_t command, data, status;
    size_t inSize, statusSize;
    uint8_t statusByte;
    bool idFlipped;
  };
  const Case cases[] = {
      {"stall of the block", SimFault::StallAt(sim_op::kRead, SimPhase::Command), state7, 7, {},
       kUsbStall, kUsbOk, kUsbOk, 0, 0, 0xEE, false},
      {"stall of the data", SimFault::StallAt(sim_op::kRead, SimPhase::DataIn), state7, 7, {},
       kUsbOk, kUsbStall, kUsbOk, 0, 0, 0xEE, false},
      {"stall of the status", SimFault::StallAt(sim_op::kRead, SimPhase::Status), state7, 7, {},
       kUsbOk, kUsbOk, kUsbStall, 7, 0, 0xEE, false},
      {"short status", SimFault::Short(sim_op::kRead, SimPhase::Status, 2), state7, 7, {},
       kUsbOk, kUsbOk, kUsbOk, 7, 2, 0xEE, false},
      {"undefined status byte", SimFault::BadStatus(sim_op::kRead, 1), state7, 7, {},
       kUsbOk, kUsbOk, kUsbOk, 7, 3, 1, false},
      {"another ControlID in the status", SimFault::WrongId(sim_op::kRead, SimPhase::Status), state7, 7, {},
       kUsbOk, kUsbOk, kUsbOk, 7, 3, 0, true},
      {"stall of data out", SimFault::StallAt(sim_op::kSend, SimPhase::DataOut), DataCdb(sim_op::kSend, 0xA0, 5), 0,
       {0, 0, 1, 5, 1}, kUsbOk, kUsbStall, kUsbOk, 0, 0, 0xEE, false},
      {"time-out of the block", SimFault::TimeoutAt(sim_op::kRead, SimPhase::Command), state7, 7, {},
       kUsbTimeout, kUsbOk, kUsbOk, 0, 0, 0xEE, false},
      {"time-out of the data", SimFault::TimeoutAt(sim_op::kRead, SimPhase::DataIn), state7, 7, {},
       kUsbOk, kUsbTimeout, kUsbOk, 0, 0, 0xEE, false},
      {"time-out of the status", SimFault::TimeoutAt(sim_op::kRead, SimPhase::Status), state7, 7, {},
       kUsbOk, kUsbOk, kUsbTimeout, 7, 0, 0xEE, false},
      {"time-out of data out", SimFault::TimeoutAt(sim_op::kSend, SimPhase::DataOut), DataCdb(sim_op::kSend, 0xA0, 5),
       0, {0, 0, 1, 5, 1}, kUsbOk, kUsbTimeout, kUsbOk, 0, 0, 0xEE, false},
  };
  for (const Case& c : cases) {
    // A fault the previous row left unused would otherwise strike in this one.
    scanner->ClearFaults();
    scanner->InjectFault(c.fault);
    Exchange x = Run(c.cdb, c.in, c.out);
    EXPECT_EQ(x.command, c.command) << c.what;
    EXPECT_EQ(x.data, c.data) << c.what;
    EXPECT_EQ(x.status, c.status) << c.what;
    EXPECT_EQ(x.in.size(), c.inSize) << c.what;
    EXPECT_EQ(x.statusBytes.size(), c.statusSize) << c.what;
    // Rows without a full 3-byte status skip this part, so their statusByte and idFlipped values
    // are never compared.
    if (c.statusSize == 3) {
      EXPECT_EQ(x.StatusByte(), c.statusByte) << c.what;
      EXPECT_EQ(GetBE16(&x.statusBytes[0]) != kControlId, c.idFlipped) << c.what;
    }
    // The next command runs as usual.
    EXPECT_EQ(Run(Cdb(sim_op::kReleaseUnit)).StatusByte(), 0) << c.what;
  }
}

TEST_F(Scanner, ShortDataEndsWithAnEmptyPacket) {
  // The command asks for 7 bytes but the device stops after 5, so the host has to learn from the
  // packets that the data is over.
  scanner->InjectFault(SimFault::Short(sim_op::kRead, SimPhase::DataIn, 5));
  ASSERT_EQ(SendCdb(DataCdb(sim_op::kRead, 0x00A0, 7)), kUsbOk);
  std::vector<uint8_t> in;
  ASSERT_EQ(ReadBulk(7, &in), kUsbOk);
  EXPECT_EQ(in.size(), 5u);
  // Two bytes are still owed, and an empty packet comes in their place. It has to be read before
  // the status, which follows it on the same pipe.
  ASSERT_EQ(ReadBulk(2, &in), kUsbOk);
  EXPECT_EQ(in.size(), 0u);
  Exchange x;
  ReadStatus(&x);
  EXPECT_EQ(x.StatusByte(), 0);
  EXPECT_EQ(scanner->CommandLog().back().faults, std::vector<SimFaultKind>{SimFaultKind::ShortTransfer});

  // A short data out: the firmware takes only part and reports the command aborted.
  scanner->InjectFault(SimFault::Short(sim_op::kSend, SimPhase::DataOut, 3));
  x = Run(DataCdb(sim_op::kSend, 0x00A0, 5), 0, {0, 0, 1, 5, 1});
  EXPECT_EQ(x.written, 3u);
  EXPECT_EQ(x.StatusByte(), 2);
  EXPECT_EQ(Sense()[5], 0x0B);
  EXPECT_EQ(scanner->State().wakeRequests, 0u);

  // The wrong ControlID at the head of the data.
  scanner->InjectFault(SimFault::WrongId(sim_op::kRead, SimPhase::DataIn));
  x = Run(DataCdb(sim_op::kRead, 0x00A0, 5), 5);
  EXPECT_NE(GetBE16(&x.in[0]), kControlId);
}

TEST_F(Scanner, TestRequestGoesQuietAfterAFailedTransfer) {
  // True only if the transfer works, moves one byte and that byte is 0. The byte starts at 0xFF,
  // so a buffer left untouched can't pass for an answer.
  auto test = [&] {
    uint8_t byte = 0xFF;
    uint32_t moved = 0;
    int32_t r = usb.controlIn(device, UsbSetup{0xC0, 0x0C, 0x8E, 0}, &byte, 1, &moved, 100);
    return r == kUsbOk && moved == 1 && byte == 0;
  };
  EXPECT_TRUE(test());
  scanner->InjectFault(SimFault::StallAt(sim_op::kReserveUnit, SimPhase::Status));
  Exchange x = Run(Cdb(sim_op::kReserveUnit));
  EXPECT_EQ(x.status, kUsbStall);
  EXPECT_FALSE(test());
  // Asked twice to show that the request doesn't clear the condition itself. It takes the complete
  // command below to bring the answer back.
  EXPECT_FALSE(test());
  Run(Cdb(sim_op::kReserveUnit));
  EXPECT_TRUE(test());
}

TEST_F(Scanner, DisappearsInTheMiddleOfACommandAndComesBack) {
  std::string path = scanner->Path();
  // The device goes away after taking the block, so the command is sent without error and the loss
  // first shows in the data read.
  scanner->InjectFault(SimFault::DisappearAt(sim_op::kRead, SimPhase::DataIn));
  ASSERT_EQ(SendCdb(DataCdb(sim_op::kRead, 0x00A0, 5)), kUsbOk);
  std::vector<uint8_t> in;
  EXPECT_EQ(ReadBulk(5, &in), kUsbNoDevice);
  EXPECT_EQ(SendCdb(Cdb(sim_op::kReserveUnit)), kUsbNoDevice);
  EXPECT_EQ(usb.check(device), kUsbNoDevice);
  const UsbId ids[] = {{kBrandVendorId, kKVR4200ProductId}};
  std::vector<UsbDeviceInfo> found;
  ASSERT_EQ(usb.enumerate(ids, 1, &found), kUsbOk);
  EXPECT_TRUE(found.empty());
  // The log outlives the unplugging and shows the command that was cut off, together with the
  // fault that did it.
  auto log = scanner->CommandLog();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_TRUE(log[0].abandoned);
  EXPECT_EQ(log[0].faults, std::vector<SimFaultKind>{SimFaultKind::Disappear});

  // Plugged into the same port it has the same path and answers a new handle.
  ASSERT_EQ(scanner->Attach(1), kUsbOk);
  EXPECT_EQ(scanner->Path(), path);
  // The old handle stays dead although the path is the same again, so it has to be closed and a
  // new one opened and claimed.
  EXPECT_EQ(usb.check(device), kUsbNoDevice);
  usb.close(device);
  // If the open below fails, the fixture's member is then null and not a handle that has already
  // been closed.
  device = nullptr;
  ASSERT_EQ(usb.open(path.c_str(), &device), kUsbOk);
  ASSERT_EQ(usb.claimInterface(device), kUsbOk);
  EXPECT_EQ(Run(InquiryCdb(5), 5).in.size(), 5u);
}

TEST_F(Scanner, ButtonReportsOnTheInterruptPipe) {
  // Two waits below have no limit of their own, so a lost report or cancel would hang the test.
  qxtest::Watchdog dog(10s);
  std::array<uint8_t, 8> report{};
  uint32_t moved = 0;
  ASSERT_EQ(usb.interruptStart(device, 8), kUsbOk);
  // The time-out doesn't end the started transfer, which is why the endless wait below needs no
  // second interruptStart.
  EXPECT_EQ(usb.interruptWait(device, report.data(), 8, &moved, 0), kUsbTimeout);
  std::thread press([&] {
    // The delay gives the main thread time to be blocked in its wait, so the report arrives during
    // the wait and not before it.
    std::this_thread::sleep_for(20ms);
    scanner->PushButtonReport({1, 2, 3, 4, 5, 6, 7, 8});
  });
  EXPECT_EQ(usb.interruptWait(device, report.data(), 8, &moved, kUsbWaitForever), kUsbOk);
  press.join();
  EXPECT_EQ(moved, 8u);
  EXPECT_EQ(report, (std::array<uint8_t, 8>{1, 2, 3, 4, 5, 6, 7, 8}));

  // Reports queue in order; a command in between does not disturb them.
  scanner->PushButtonReport({9});
  scanner->PushButtonReport({10});
  EXPECT_EQ(Run(Cdb(sim_op::kReserveUnit)).StatusByte(), 0);
  for (uint8_t expected : {9, 10}) {
    // A wait that delivered a report has used up its start, so each report needs a new one. A
    // time-out of 0 is enough because both reports are already queued.
    ASSERT_EQ(usb.interruptStart(device, 8), kUsbOk);
    ASSERT_EQ(usb.interruptWait(device, report.data(), 8, &moved, 0), kUsbOk);
    EXPECT_EQ(report[0], expected);
  }

  // A wait without limit ends when another thread cancels it.
  ASSERT_EQ(usb.interruptStart(device, 8), kUsbOk);
  std::thread cancel([&] {
    std::this_thread::sleep_for(20ms);
    usb.interruptCancel(device);
  });
  // Cancelling has a result of its own, kUsbCancelled, so a caller can tell it from a time-out or
  // a report.
  EXPECT_EQ(usb.interruptWait(device, report.data(), 8, &moved, kUsbWaitForever), kUsbCancelled);
  cancel.join();
}

TEST(PatternPageSourceTest, EveryCoordinateChangesTheContent) {
  PatternPageSource pages;
  uint8_t a[64], b[64];
  pages.Fill(2, 1, 300, 10, a, 64);
  for (uint32_t i = 0; i < 64; ++i) ASSERT_EQ(a[i], PatternPageSource::Byte(2, 1, 300, 10 + i));
  struct Other {
    uint32_t sheet, side, line, offset;
  };
  for (Other o : {Other{3, 1, 300, 10}, Other{2, 0, 300, 10}, Other{2, 1, 301, 10}, Other{2, 1, 300 + 256, 10},
                  Other{2, 1, 300, 11}}) {
    pages.Fill(o.sheet, o.side, o.line, o.offset, b, 64);
    EXPECT_NE(std::memcmp(a, b, 64), 0) << o.sheet << " " << o.side << " " << o.line << " " << o.offset;
  }
}
