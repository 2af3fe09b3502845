// The pass-through and tagged-value exports against the virtual scanner: raw command phases and
// USB transfers, settings read and written by tag, and the network values.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "VirtualDevice.h"
#include "core/JpegTableSet.h"
#include "platform/ByteOrder.h"
#include "support/LogCapture.h"

using namespace qx;
using qxtest::VirtualDevice;

namespace {

// Copies n bytes out of a raw buffer into a vector, so that gtest compares contents instead of
// pointers and prints both sides when they differ.
std::vector<uint8_t> Bytes(const void* p, size_t n) {
  const auto* b = static_cast<const uint8_t*>(p);
  return std::vector<uint8_t>(b, b + n);
}

// Lays the words out as the host stores them, because the exports hand 16-bit values to the caller
// in host order. On a little-endian host 0x1234 gives the bytes 34 12.
std::vector<uint8_t> Host16(std::initializer_list<uint16_t> words) {
  std::vector<uint8_t> out;
  for (uint16_t w : words) {
    const auto* b = reinterpret_cast<const uint8_t*>(&w);
    out.insert(out.end(), b, b + 2);
  }
  return out;
}

// The hex dump text of bytes, as the log writes it.
std::string Hex(const std::vector<uint8_t>& bytes) {
  std::string s;
  // Room for two hex digits, the blank and the terminator, which is exactly what one byte prints.
  char part[4];
  for (uint8_t b : bytes) {
    std::snprintf(part, sizeof part, "%02x ", b);
    s += part;
  }
  // Drops the blank after the last byte, so the text can be found whatever follows it in the log.
  // For no bytes at all the subtraction wraps to the largest size and substr still gives an empty
  // string.
  return s.substr(0, s.size() - 1);
}

class PassThrough : public VirtualDevice {
 protected:
  // Builds a 12-byte command block with the ControlID big-endian in bytes 1 and 2. A read or a
  // send also gets its data type in bytes 3 and 4 and its length in bytes 7 to 10, so Cdb(kSend,
  // 0xE3, 8) ends in 00 00 00 08 00. For other opcodes dataType and length are ignored.
  std::array<uint8_t, 12> Cdb(uint8_t opcode, uint16_t dataType = 0, uint32_t length = 0) const {
    std::array<uint8_t, 12> c{};
    c[0] = opcode;
    PutBE16(&c[1], ControlId());
    if (opcode == sim_op::kRead || opcode == sim_op::kSend) {
      PutBE16(&c[3], dataType);
      PutBE32(&c[7], length);
    }
    return c;
  }
  // Fills the part of the request that belongs to the pipe type and passes it on. A direct of 1
  // reads from the device and 0 writes to it; a control transfer ignores it, since its setup
  // packet fixes the direction. A pipe type that is neither control nor bulk takes the interrupt
  // layout, which also lets a test pass an unknown type.
  int32_t Bypass(uint8_t pipe, uint32_t direct, uint32_t size, uint8_t* data, uint32_t timeout = 1) {
    UsbBypassRequest r{};
    r.PipeType = pipe;
    if (pipe == QX_PIPE_CONTROL) {
      // A vendor request from host to device. Bytes 6 and 7 are the little-endian length, and just
      // the low byte is filled, so control transfers built here must stay under 256 bytes to agree
      // with dwDataSize.
      const uint8_t setup[8] = {0x40, 0x04, 0, 0, 0, 0, static_cast<uint8_t>(size), 0};
      std::memcpy(r.Pipe.Control.SetupPacket, setup, 8);
      r.Pipe.Control.dwDataSize = size;
    } else if (pipe == QX_PIPE_BULK) {
      r.Pipe.Bulk.Direct = direct;
      r.Pipe.Bulk.dwDataSize = size;
    } else {
      r.Pipe.Interrupt.Direct = direct;
      r.Pipe.Interrupt.dwDataSize = size;
      r.Pipe.Interrupt.dwTimeOut = timeout;
    }
    return QXUSBBypass(kCaller, &handle, &r, data);
  }
};

TEST_F(PassThrough, ScsiCommandRunsItsThreePhasesAndDumpsOnlyWhatCameIn) {
  qxtest::LogCapture log;
  ScannerProfile p = DefaultScannerProfile();
  // The second half of the test sends a network value, so the scanner has to offer the network
  // from the start.
  p.SetNetwork(true);
  Start(p);
  // An inquiry of 5 bytes: block out, data in, status in.
  auto cdb = Cdb(sim_op::kInquiry);
  // Byte 10 is the low byte of the length. Cdb fills the length for reads and sends alone, so the
  // inquiry needs it set by hand.
  cdb[10] = 5;
  uint8_t data[5] = {}, status[3] = {};
  ScsiCommand c{};
  c.pCmdBuffer = cdb.data();
  c.byCmdSize = 12;
  c.dwCmdIOtype = QX_IOTYPE_CONTROL_OUT;
  c.pDataBuffer = data;
  c.dwDataSize = 5;
  c.dwDataIOtype = QX_IOTYPE_BULK_IN;
  c.pStatusBuffer = status;
  c.dwStatusSize = 3;
  c.dwStatusIOtype = QX_IOTYPE_BULK_IN;
  ASSERT_EQ(QXSCSICommand(kCaller, &handle, &c), QX_SUCCESS);
  const auto inquiries = Commands(sim_op::kInquiry);
  ASSERT_EQ(inquiries.size(), 1u);
  // The block has to arrive unchanged: this road passes on the caller's bytes and does not rebuild
  // the command.
  EXPECT_EQ(Bytes(inquiries[0].command.cdb.data(), 12), Bytes(cdb.data(), 12));
  EXPECT_EQ(data[2], 2);                  // the inquiry version
  EXPECT_EQ(GetBE16(data + 3), 265);      // its length
  // A status is three bytes: the ControlID, high byte first, then the result, where 0 means
  // success.
  EXPECT_EQ(Bytes(status, 3), (std::vector<uint8_t>{static_cast<uint8_t>(ControlId() >> 8),
                                                    static_cast<uint8_t>(ControlId()), 0}));
  EXPECT_TRUE(log.Has("QXSCSICommand: Data, size=5 IOtype=3"));
  // Data that came in from the device is dumped in full, which is the counterpart of the check on
  // outgoing data below.
  EXPECT_NE(log.Text().find(Hex(Bytes(data, 5))), std::string::npos);

  // A network value written the raw way: its bytes reach the device and never the log.
  const std::vector<uint8_t> secret = {0, 0, 1, 4, 0xC1, 0xA5, 0x5E, 0xC7};
  std::vector<uint8_t> out = secret;
  // Assigning to the array keeps its storage, so c.pCmdBuffer still points at the new block. The
  // status phase is left as the first call set it up.
  cdb = Cdb(sim_op::kSend, 0xE3, 8);
  c.pDataBuffer = out.data();
  c.dwDataSize = 8;
  c.dwDataIOtype = QX_IOTYPE_BULK_OUT;
  ASSERT_EQ(QXSCSICommand(kCaller, &handle, &c), QX_SUCCESS);
  EXPECT_EQ(status[2], 0);
  EXPECT_EQ(scanner->State().lastSent.at(0xE3), secret);
  EXPECT_TRUE(log.Has("QXSCSICommand: Data, size=8 IOtype=4"));
  // The search uses the last four bytes of the value, since short runs such as 00 00 could turn up
  // in the log for other reasons.
  EXPECT_EQ(log.Text().find("c1 a5 5e c7"), std::string::npos);

  // Phases without a buffer or a size are left out; a failing phase fails the call and lets the
  // lock go. Here the status is read when the device has none to give.
  scanner->ClearLog();
  // The sizes stay set, which shows that a null buffer is enough to leave a phase out. What
  // remains is the status read, with no command before it to produce a status.
  c.pCmdBuffer = nullptr;
  c.pDataBuffer = nullptr;
  EXPECT_EQ(QXSCSICommand(kCaller, &handle, &c), QX_SYSTEM_ERROR);
  EXPECT_TRUE(scanner->CommandLog().empty());
  // LockedCall needs the device lock, so its success proves that the failed call gave the lock
  // back.
  EXPECT_EQ(LockedCall(), QX_SUCCESS);
  c.pStatusBuffer = nullptr;
  // With all three buffers null there is no phase left to fail, and the call succeeds without
  // doing anything.
  EXPECT_EQ(QXSCSICommand(kCaller, &handle, &c), QX_SUCCESS);
}

TEST_F(PassThrough, UsbBypassMovesEachPipeTypeAndNothingForAnUnknownOne) {
  qxtest::LogCapture log;
  Start();
  // Control out carries a reset command block through the transport's command request.
  auto reset = Cdb(sim_op::kReset);
  // The size of 12 is the length of a command block and shows up as 0x0C in byte 6 of the setup
  // packet logged below.
  ASSERT_EQ(Bypass(QX_PIPE_CONTROL, 0, 12, reset.data()), QX_SUCCESS);
  EXPECT_TRUE(log.Has(" SetupPacket = 0x40 0x04 0x00 0x00 0x00 0x00 0x0C 0x00"));
  EXPECT_TRUE(log.Has(" dwDataSize = 12"));
  uint8_t status[3] = {};
  // Direct 1 reads the status that the reset left waiting. It must be fetched before the next
  // command block goes out, since each command here is a block, its data if it has some, and a
  // status.
  ASSERT_EQ(Bypass(QX_PIPE_BULK, 1, 3, status), QX_SUCCESS);
  EXPECT_EQ(status[2], 0);
  EXPECT_EQ(scanner->State().resets, 1u);
  EXPECT_TRUE(log.Has(" dwBytesReturned = 3"));

  // Bulk out: the data of a SEND.
  ScannerProfile p = DefaultScannerProfile();
  // Turned on so that the scanner takes a SEND of data type 0x9D. The profile is swapped on the
  // running scanner and the open handle stays in use.
  p.SetTaggedValues(true);
  scanner->SetProfile(p);
  auto send = Cdb(sim_op::kSend, 0x9D, 4);
  uint8_t value[4] = {0, 0, 1, 0x3C};
  // Block, data and status go as three separate bypass calls in this order. The driver does not
  // join them, so the caller is responsible for the sequence.
  ASSERT_EQ(Bypass(QX_PIPE_CONTROL, 0, 12, send.data()), QX_SUCCESS);
  ASSERT_EQ(Bypass(QX_PIPE_BULK, 0, 4, value), QX_SUCCESS);
  ASSERT_EQ(Bypass(QX_PIPE_BULK, 1, 3, status), QX_SUCCESS);
  EXPECT_EQ(status[2], 0);
  EXPECT_EQ(scanner->State().lastSent.at(0x9D), Bytes(value, 4));

  // Interrupt in: a button report.
  const std::array<uint8_t, 8> report = {9, 8, 7, 6, 5, 4, 3, 2};
  // The report is queued before the transfer, so that the interrupt read finds it waiting and does
  // not run into its timeout.
  scanner->PushButtonReport(report);
  uint8_t got[8] = {};
  ASSERT_EQ(Bypass(QX_PIPE_INTERRUPT, 1, 8, got, 5), QX_SUCCESS);
  EXPECT_EQ(Bytes(got, 8), Bytes(report.data(), 8));

  // Another pipe type moves nothing; null data is refused.
  scanner->ClearLog();
  // Control transfers are compared with a count taken beforehand, so those made earlier in the
  // test do not matter.
  const size_t controls = scanner->ControlLog().size();
  // An unknown pipe type returns success although nothing moved, so a caller cannot tell from the
  // result that its type was not recognised.
  EXPECT_EQ(Bypass(7, 0, 12, reset.data()), QX_SUCCESS);
  EXPECT_TRUE(scanner->CommandLog().empty());
  EXPECT_EQ(scanner->ControlLog().size(), controls);
  // The null check answers with a parameter error, unlike the same read with a buffer below, which
  // gets as far as the device and ends in a system error.
  EXPECT_EQ(Bypass(QX_PIPE_BULK, 1, 3, nullptr), QX_PARAMETER_CHECK_ERROR);

  // A transfer the device does not answer fails; the lock is free after it.
  EXPECT_EQ(Bypass(QX_PIPE_BULK, 1, 3, status), QX_SYSTEM_ERROR);
  EXPECT_EQ(LockedCall(), QX_SUCCESS);
}

// Reads and writes by tag on a scanner that offers every tagged value, with its own inquiry
// words and lists.
class Tagged : public PassThrough {
 protected:
  // The words at 80 to 86 serve tags 1 to 7, scaled by 600 / 300 in these tests: 100 becomes 200.
  // Their top two bits decide whether a tag gives its value. In the cases below the odd tags give
  // it for 0 and 3 and nothing for 1, while the even tags give it for 3 and nothing for 0.
  static ScannerProfile Profile() {
    ScannerProfile p = DefaultScannerProfile();
    p.SetTaggedValues(true);
    p.SetInquiry8(inquiry::kFlags91, 0x03);
    p.SetInquiry16(80, 0x0096);  // 150
    p.SetInquiry16(82, 0x0258);  // 600, top bits 0
    p.SetInquiry16(84, 0xC064);  // 100, top bits 3
    p.SetInquiry16(86, 0x4064);  // 100, top bits 1
    // Two 4-byte items at 240 (tag 19) and two 6-byte items at 160 (tag 28).
    p.SetInquiry16(64, 240);
    // The first byte is the number of items, so the array is 1 + 2 x 4 bytes long. The items are
    // big-endian words, which the read turns to host order.
    const uint8_t list19[9] = {2, 0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF0};
    std::memcpy(&p.inquiry[240], list19, sizeof list19);
    // One count byte and 2 x 6 bytes. An item is two single bytes followed by a big-endian 32-bit
    // number, so just the last four bytes of each change order on the way to the caller.
    const uint8_t list28[13] = {2, 0xA1, 0xA2, 1, 2, 3, 4, 0xB1, 0xB2, 0x10, 0x20, 0x30, 0x40};
    std::memcpy(&p.inquiry[160], list28, sizeof list28);
    return p;
  }
  std::vector<uint8_t> Read(uint32_t tag, uint32_t type, uint32_t count, size_t size, int32_t* result) {
    // The 0xEE fill tells three things apart: bytes given a value, bytes zeroed by the export, and
    // bytes not touched. A size larger than the count asks for exposes a write past the caller's
    // data.
    std::vector<uint8_t> data(size, 0xEE);
    *result = QXGeneralOperation(kCaller, &handle, 1, tag, type, count, data.data());
    return data;
  }
};

[[maybe_unused]] uint32_t Host32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// Each case compares the whole buffer. The export zeroes count times the element size, writes the
// value over the start of it and leaves what lies beyond alone.
TEST_F(Tagged, ReadsMakeEachTagsValueAndZeroTheRestOfTheCallersData) {
  Start(Profile());
  const JpegTableSet& tables = DefaultJpegTableSet();
  // Builds an expected buffer: the value, then the zeroed remainder, then the untouched 0xEE
  // bytes. Tag 9 with count 100 in a buffer of 104 is 64 table bytes, 36 zeros and 4 untouched.
  auto plus = [](std::vector<uint8_t> v, size_t zeros, size_t fill) {
    v.insert(v.end(), zeros, 0);
    v.insert(v.end(), fill, 0xEE);
    return v;
  };
  std::vector<uint8_t> item(260);
  {
    // The virtual scanner's table item (sim/UtilityCommands.cpp) in host order.
    const auto head = Host16({0x1234});
    std::copy(head.begin(), head.end(), item.begin());
    item[2] = 1;
    // Byte 3 is the length in bytes of the words that start at byte 6, so 4 means two words. Those
    // words and the one at the front change to host order; the rest of the item is plain bytes.
    item[3] = 4;
    item[4] = 0x77;
    const auto words = Host16({0x0102, 0x0304});
    std::copy(words.begin(), words.end(), item.begin() + 6);
    // The pattern depends on byte 4 of the item, here 0x77, so byte 10 is 30 + 0x77 = 0x95. Items
    // of a table are told apart by the same rule further down.
    for (uint32_t i = 10; i < 260; ++i) item[i] = static_cast<uint8_t>(i * 3 + 0x77);
  }
  // The 16 bytes of tag 25 are a 32-bit number, a 16-bit number and ten plain bytes, 0xAA to 0xB3.
  // The two numbers come in host order.
  std::vector<uint8_t> value25 = {0, 0, 0, 0};
  const uint32_t first25 = 0x11223344;
  std::memcpy(value25.data(), &first25, 4);
  const auto w25 = Host16({0x5566});
  value25.insert(value25.end(), w25.begin(), w25.end());
  for (int i = 10; i < 20; ++i) value25.push_back(static_cast<uint8_t>(0xA0 + i));
  // Each 4-byte item is two 16-bit words, and the count byte in front of the list is not handed
  // out.
  std::vector<uint8_t> list19 = Host16({0x1234, 0x5678, 0x9ABC, 0xDEF0});
  std::vector<uint8_t> list28 = {0xA1, 0xA2, 0, 0, 0, 0, 0xB1, 0xB2, 0, 0, 0, 0};
  const uint32_t l28a = 0x01020304, l28b = 0x10203040;
  std::memcpy(&list28[2], &l28a, 4);
  std::memcpy(&list28[8], &l28b, 4);

  // The type sets the element size: 2 is one byte, 3 two, 4 four and 5 eight, while type 1 has
  // size 0. A count is in elements, so type 3 with count 4 covers 8 bytes. The size is that of the
  // buffer, which may be larger.
  struct Case {
    const char* what;
    uint32_t tag, type, count;
    size_t size;
    std::vector<uint8_t> expected;
  } const cases[] = {
      {"tag 1: 150 x 600 / 300", 1, 3, 1, 4, plus(Host16({300}), 0, 2)},
      {"tag 2, even, top bits 0: nothing", 2, 3, 1, 2, Host16({0})},
      {"tag 3 = 1200", 3, 3, 1, 2, Host16({1200})},
      {"tag 5, top bits 3", 5, 3, 1, 2, Host16({200})},
      {"tag 6, even, top bits 3", 6, 3, 1, 2, Host16({200})},
      {"tag 7, top bits 1: nothing", 7, 3, 1, 2, Host16({0})},
      {"tag 9 with count 100", 9, 2, 100, 104,
       plus(std::vector<uint8_t>(tables.luminanceQuant, tables.luminanceQuant + 64), 36, 4)},
      {"tag 10, fewer bytes than the table", 10, 2, 10, 12,
       plus(std::vector<uint8_t>(tables.chrominanceQuant, tables.chrominanceQuant + 10), 0, 2)},
      {"tag 11: AC luminance BITS", 11, 2, 16, 16, Bytes(tables.acLuminance.bits, 16)},
      {"tag 12: its 162 values", 12, 2, 200, 200, plus(Bytes(tables.acLuminance.values, 162), 38, 0)},
      {"tag 18: DC chrominance values", 18, 2, 20, 20, plus(Bytes(tables.dcChrominance.values, 12), 8, 0)},
      {"tag 19: the list at inquiry 64", 19, 3, 4, 8, list19},
      {"tag 20", 20, 2, 1, 1, {1}},
      {"tag 21", 21, 2, 1, 1, {1}},
      {"tag 22: words 4-5 of the 0x9D read", 22, 3, 1, 2, Host16({300})},
      {"tag 23", 23, 2, 1, 1, {1}},
      {"tag 24: byte 6 of the 0x9D read", 24, 2, 1, 1, {5}},
      {"tag 25", 25, 2, 16, 16, value25},
      {"tag 26", 26, 2, 260, 260, item},
      {"tag 28: the list at inquiry 48", 28, 2, 12, 12, list28},
      {"tag 0: zeroed only", 0, 4, 2, 10, plus({}, 8, 2)},
      {"tag 29: zeroed only", 29, 5, 1, 8, plus({}, 8, 0)},
      {"element size 0: nothing touched", 3, 1, 5, 4, plus({}, 0, 4)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int32_t result = 0;
    EXPECT_EQ(Read(c.tag, c.type, c.count, c.size, &result), c.expected);
    EXPECT_EQ(result, QX_SUCCESS);
  }

  // Tag 27: as many items as the count asks for, read at once.
  scanner->ClearLog();
  int32_t result = 0;
  // 520 bytes are two items of 260, and they must arrive through a single device read.
  const std::vector<uint8_t> table = Read(27, 2, 520, 520, &result);
  ASSERT_EQ(result, QX_SUCCESS);
  const auto reads = Reads(0xE2);
  ASSERT_EQ(reads.size(), 1u);
  // The 520 bytes asked for and the 7 bytes that the device puts in front of them.
  EXPECT_EQ(reads[0].command.Length32(), 527u);
  // Byte 4 numbers the items from 0 and feeds the pattern from byte 10 on, so an item copied from
  // the wrong offset would not match.
  for (uint8_t k = 0; k < 2; ++k) {
    std::vector<uint8_t> expected = item;
    expected[4] = k;
    for (uint32_t i = 10; i < 260; ++i) expected[i] = static_cast<uint8_t>(i * 3 + k);
    // The unary plus makes k an int, so a failure prints a number and not a control character.
    EXPECT_EQ(std::vector<uint8_t>(table.begin() + 260 * k, table.begin() + 260 * (k + 1)), expected) << +k;
  }
  // A size that is not a whole number of items reads nothing.
  scanner->ClearLog();
  // 300 is one item and 40 bytes over. The caller's data is still zeroed, but no partial table is
  // read.
  EXPECT_EQ(Read(27, 2, 300, 300, &result), std::vector<uint8_t>(300, 0));
  EXPECT_TRUE(scanner->CommandLog().empty());

  // A failed device read fails the tag with the device's code; the lock is free after it.
  scanner->InjectFault(SimFault::Check(sim_op::kRead, SimSense::Jam()).ForDataType(0x9D));
  // The byte is 0 and not 0xEE, because the caller's data is zeroed before the device is asked. A
  // caller that ignores the result sees zeros and no leftovers.
  EXPECT_EQ(Read(24, 2, 1, 1, &result), std::vector<uint8_t>{0});
  EXPECT_EQ(result, QX_PAPER_JAM);
  EXPECT_EQ(LockedCall(), QX_SUCCESS);
}

TEST_F(Tagged, ReadsOfValuesTheScannerDoesNotOfferGiveZerosWithoutAsking) {
  ScannerProfile p = DefaultScannerProfile();
  p.SetInquiry16(80, 0x0096);
  // A base resolution of 0 cannot scale a word: the tag gives 0 instead of dividing by it.
  p.SetInquiry8(inquiry::kFlags91, 0x01);
  p.SetInquiry16(82, 0x0258);
  Start(p);
  int32_t result = 0;
  // 150 x 600 / 300 = 300. This comes from the inquiry that the driver already holds, so it adds
  // nothing to the command log checked below.
  EXPECT_EQ(Read(1, 3, 1, 2, &result), Host16({300}));
  // 260 one-byte elements are a whole item for tags 26 and 27, so their zeros come from the
  // scanner not offering the value and not from a size that does not fit.
  for (uint32_t tag : {20u, 21u, 22u, 23u, 24u, 25u, 26u, 27u, 5u}) {
    SCOPED_TRACE(tag);
    EXPECT_EQ(Read(tag, 2, 260, 260, &result), std::vector<uint8_t>(260, 0));
    EXPECT_EQ(result, QX_SUCCESS);
  }
  EXPECT_TRUE(scanner->CommandLog().empty());

  ScannerProfile zero = p;
  zero.SetInquiry16(inquiry::kBaseResolution, 0);
  // Started again so that the driver works from the changed inquiry.
  Start(zero);
  EXPECT_EQ(Read(3, 3, 1, 2, &result), Host16({0}));
  EXPECT_EQ(result, QX_SUCCESS);
}

TEST_F(Tagged, WritesSendEachTagsBlockAndRefuseWhatDoesNotFit) {
  qxtest::LogCapture log;
  Start(Profile());
  const uint8_t id0 = static_cast<uint8_t>(ControlId() >> 8), id1 = static_cast<uint8_t>(ControlId());
  std::vector<uint8_t> d16(16);
  // Four distinctive bytes, so that the log can be searched for them in either byte order.
  const uint32_t n32 = 0xC1A55EC7;
  std::memcpy(d16.data(), &n32, 4);
  for (int i = 4; i < 16; ++i) d16[i] = static_cast<uint8_t>(0x30 + i);
  // The header is the ControlID, a 1 and the total length, 4 + 16 = 20. Just the first number is
  // turned to big-endian; the other twelve bytes go out as they lie, even when the caller declares
  // four 32-bit numbers.
  std::vector<uint8_t> b16395 = {id0, id1, 1, 20, 0xC1, 0xA5, 0x5E, 0xC7};
  b16395.insert(b16395.end(), d16.begin() + 4, d16.end());

  const std::vector<uint8_t> d16396 = Host16({0xABCD});
  std::vector<uint8_t> d16397(260);
  for (int i = 0; i < 260; ++i) d16397[i] = static_cast<uint8_t>(i);
  const auto head = Host16({0x0A0B});
  d16397[0] = head[0];
  d16397[1] = head[1];
  d16397[2] = 1;
  d16397[3] = 6;  // three words from byte 6
  const auto words = Host16({0x1111, 0x2222, 0x3333});
  std::copy(words.begin(), words.end(), d16397.begin() + 6);
  // Here the length takes two bytes: 5 of header and 260 of data are 265, or 0x0109.
  std::vector<uint8_t> b16397 = {id0, id1, 1, 0x01, 0x09};
  b16397.insert(b16397.end(), d16397.begin(), d16397.end());
  b16397[5] = 0x0A;
  b16397[6] = 0x0B;
  const uint8_t be[6] = {0x11, 0x11, 0x22, 0x22, 0x33, 0x33};
  // The item starts at byte 5 of the block and its words at byte 6 of the item. The three words
  // named by the item's length byte go out big-endian; the plain bytes after them keep their
  // order.
  std::copy(be, be + 6, b16397.begin() + 5 + 6);

  // Byte 1 is the number of 8-byte items, so two items need 2 + 16 = 18 bytes. The case with 17 is
  // therefore refused, and with one byte there is no item count to read.
  std::vector<uint8_t> d16398 = {7, 2};
  for (int i = 0; i < 16; ++i) d16398.push_back(static_cast<uint8_t>(0x80 + i));
  std::vector<uint8_t> b16398 = {id0, id1, 1, 0, 0, 0, 0, 7, 2};
  b16398.insert(b16398.end(), d16398.begin() + 2, d16398.end());
  const std::vector<uint8_t> d16399 = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  std::vector<uint8_t> b16399 = {id0, id1, 1};
  b16399.insert(b16399.end(), d16399.begin(), d16399.end());

  struct Case {
    const char* what;
    uint32_t tag, type, count;
    std::vector<uint8_t> data;
    uint16_t code;
    std::vector<uint8_t> block;  // empty: refused (or, with code 0, nothing sent)
    int32_t result;
  } const cases[] = {
      {"16395, four 32-bit numbers", 16395, 4, 4, d16, 0xE0, b16395, QX_SUCCESS},
      {"16395, one byte short", 16395, 2, 15, d16, 0, {}, QX_PARAMETER_CHECK_ERROR},
      {"16396", 16396, 3, 1, d16396, 0xE1, {id0, id1, 1, 6, 0xAB, 0xCD}, QX_SUCCESS},
      {"16397", 16397, 2, 260, d16397, 0xE2, b16397, QX_SUCCESS},
      {"16398, two items", 16398, 2, 18, d16398, 0x8C, b16398, QX_SUCCESS},
      {"16398, data short of its items", 16398, 2, 17, d16398, 0, {}, QX_PARAMETER_CHECK_ERROR},
      {"16398, no count byte", 16398, 2, 1, d16398, 0, {}, QX_PARAMETER_CHECK_ERROR},
      {"16399", 16399, 9, 9, d16399, 0x9C, b16399, QX_SUCCESS},
      {"16400", 16400, 2, 1, {0x42}, 0x9D, {id0, id1, 1, 0x42}, QX_SUCCESS},
      {"16400 with count 2", 16400, 2, 2, {0x42, 0}, 0, {}, QX_PARAMETER_CHECK_ERROR},
      {"16400, element size 0", 16400, 1, 1, {0x42}, 0, {}, QX_PARAMETER_CHECK_ERROR},
      {"16395, element size 0", 16395, 1, 16, d16, 0, {}, QX_PARAMETER_CHECK_ERROR},
      {"a tag not in the table", 5, 2, 1, {1}, 0, {}, QX_SUCCESS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    scanner->ClearLog();
    std::vector<uint8_t> data = c.data;
    // Operation 0x102 writes just as the plain 2 further down does, so the extra high bit has no
    // effect here.
    EXPECT_EQ(QXGeneralOperation(kCaller, &handle, 0x102, c.tag, c.type, c.count, data.data()), c.result);
    const auto sends = Commands(sim_op::kSend);
    // An empty block covers both outcomes that send nothing: a refused write, and a tag not in the
    // table, which still returns success.
    if (c.block.empty()) {
      EXPECT_TRUE(sends.empty());
      continue;
    }
    ASSERT_EQ(sends.size(), 1u);
    EXPECT_EQ(sends[0].command.DataTypeCode(), c.code);
    EXPECT_EQ(sends[0].dataOut, c.block);
  }
  // The bytes written are not in the log; the sizes are.
  EXPECT_EQ(log.Text().find("c1 a5 5e c7"), std::string::npos);
  // The same number as it lies in the caller's memory on a little-endian host, in case the data
  // were dumped before its conversion.
  EXPECT_EQ(log.Text().find("c7 5e a5 c1"), std::string::npos);
  EXPECT_TRUE(log.Has("GeneralSend:Tag 16395,DataType 4, Count4"));

  uint8_t one = 1;
  // 3 is neither the read nor the write operation, and the call is refused although tag 20 itself
  // can be read.
  EXPECT_EQ(QXGeneralOperation(kCaller, &handle, 3, 20, 2, 1, &one), QX_PARAMETER_CHECK_ERROR);

  // A send the device refuses: its code, and the lock is free after it.
  scanner->InjectFault(SimFault::Check(sim_op::kSend, SimSense::CoverOpen()).ForDataType(0x9D));
  EXPECT_EQ(QXGeneralOperation(kCaller, &handle, 2, 16400, 2, 1, &one), QX_ADF_COVER_OPEN);
  EXPECT_EQ(LockedCall(), QX_SUCCESS);
}

TEST_F(Tagged, WritesOnAScannerWithoutTheValuesAreRefusedUnsent) {
  Start();
  std::vector<uint8_t> data(260, 1);
  for (uint32_t tag : {16395u, 16396u, 16397u, 16398u, 16399u, 16400u}) {
    // Each count fits its tag, so the size cannot be the reason for the refusal. For 16398 the
    // data is all ones, which means one item and 2 + 8 = 10 bytes.
    const uint32_t count = tag == 16395 ? 16 : tag == 16396 ? 2 : tag == 16397 ? 260 : tag == 16399 ? 9 : tag == 16398 ? 10 : 1;
    EXPECT_EQ(QXGeneralOperation(kCaller, &handle, 2, tag, 2, count, data.data()), QX_PARAMETER_CHECK_ERROR) << tag;
  }
  EXPECT_TRUE(scanner->CommandLog().empty());
}

class Network : public PassThrough {
 protected:
  void StartNetwork(bool on = true) {
    ScannerProfile p = DefaultScannerProfile();
    p.SetNetwork(on);
    Start(p);
  }
  // Answers the network reads with a header that claims `length` bytes.
  void AnswerWithLength(uint16_t code, uint32_t length) {
    // The answer is 64 bytes longer than it claims and has at least its 5 header bytes. A wrong
    // length therefore shows in what the driver does with it and not as a short transfer.
    std::vector<uint8_t> b(std::max<uint32_t>(length, 5) + 64, 0x5A);
    b[2] = 1;
    PutBE16(&b[3], static_cast<uint16_t>(length));
    scanner->SetDeviceValue(code, b);
  }
};

TEST_F(Network, ReadHandsOutTheValueAfterItsHeader) {
  StartNetwork();
  uint8_t* value = nullptr;
  // With a null pointer the driver allocates the value itself, and the caller has to release it
  // with QXMemFree.
  ASSERT_EQ(QXReadNetworkValue(kCaller, &handle, 0, &value), QX_SUCCESS);
  ASSERT_NE(value, nullptr);
  const std::string text = "192.168.10.20";
  // The caller's copy starts with the big-endian length, which counts the 5 header bytes too: 13
  // characters give 18. The text follows at byte 2.
  const std::vector<uint8_t> head = {0, static_cast<uint8_t>(text.size() + 5)};
  EXPECT_EQ(Bytes(value, 2), head);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(value + 2), text.size()), text);
  EXPECT_EQ(QXMemFree(kCaller, value), QX_SUCCESS);
  const auto reads = Reads(0xA7);
  // The driver reads the 5-byte header first to learn the length, then reads the whole value again
  // with that length.
  ASSERT_EQ(reads.size(), 2u);
  EXPECT_EQ(reads[0].command.Length32(), 5u);
  EXPECT_EQ(reads[1].command.Length32(), text.size() + 5);

  uint8_t own[64];
  std::memset(own, 0xEE, sizeof own);
  // A pointer that is not null makes the driver fill the caller's own buffer, with no size passed
  // to limit it.
  value = own;
  ASSERT_EQ(QXReadNetworkValue(kCaller, &handle, 1, &value), QX_SUCCESS);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(own + 2), 12), "KVR-WIRELESS");
  // Two length bytes and 12 characters end at byte 13, so byte 14 must still hold the fill.
  EXPECT_EQ(own[14], 0xEE);
  EXPECT_EQ(Reads(0xA8).size(), 2u);

  EXPECT_EQ(QXReadNetworkValue(kCaller, &handle, 2, &value), QX_PARAMETER_CHECK_ERROR);
}

// The length includes the first three header bytes, which are not copied, so length - 3 bytes
// reach the caller. 1024 gives 1021 and 3 gives none. A length of 2 would go below zero in that
// subtraction, and 1024 is the largest length taken.
TEST_F(Network, LengthsFromTheDeviceOutsideTheAnswerAreRefusedBeforeCopying) {
  StartNetwork();
  struct Case {
    uint32_t length;
    int32_t result;
    uint32_t copied;
  } const cases[] = {{0, QX_UNKNOWN_ERROR, 0},  {2, QX_UNKNOWN_ERROR, 0},   {3, QX_SUCCESS, 0},
                     {1024, QX_SUCCESS, 1021}, {1025, QX_UNKNOWN_ERROR, 0}, {0xFFFF, QX_UNKNOWN_ERROR, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    AnswerWithLength(0xA7, c.length);
    // Larger than the 1021 bytes that can be copied at most, so a copy running too far lands in
    // the fill and is seen.
    std::vector<uint8_t> own(1100, 0xEE);
    uint8_t* value = own.data();
    EXPECT_EQ(QXReadNetworkValue(kCaller, &handle, 0, &value), c.result);
    for (uint32_t i = 0; i < own.size(); ++i) {
      // The two length bytes come first, 04 00 for 1024, and the 0x5A filler of the answer after
      // them.
      const uint8_t expected = i >= c.copied ? 0xEE : i == 0 ? static_cast<uint8_t>(c.length >> 8)
                                                   : i == 1 ? static_cast<uint8_t>(c.length) : 0x5A;
      ASSERT_EQ(own[i], expected) << i;
    }
    EXPECT_EQ(LockedCall(), QX_SUCCESS);
  }
}

// Tags 4 and 5 carry a two-byte length and the other accepted tags here a one-byte length, which
// is why 255 is the most for tag 3. For tag 4 the limit is a block of 512 bytes: 5 + 507 fits and
// 5 + 508 does not.
TEST_F(Network, WriteBuildsTheBlockOfItsTagAndRefusesWhatDoesNotFit) {
  qxtest::LogCapture log;
  StartNetwork();
  const uint8_t id0 = static_cast<uint8_t>(ControlId() >> 8), id1 = static_cast<uint8_t>(ControlId());
  const std::vector<uint8_t> secret = {0xC1, 0xA5, 0x5E};
  struct Case {
    uint32_t tag, size;
    int32_t result;
    std::vector<uint8_t> head;  // before the data
  } const cases[] = {
      {4, 3, QX_SUCCESS, {id0, id1, 1, 0, 3}},  {5, 3, QX_SUCCESS, {id0, id1, 1, 0, 3}},
      {1, 3, QX_SUCCESS, {id0, id1, 1, 3}},     {7, 3, QX_SUCCESS, {id0, id1, 1, 3}},
      {2, 0, QX_SUCCESS, {id0, id1, 1, 0}},     {3, 255, QX_SUCCESS, {id0, id1, 1, 255}},
      {3, 256, QX_PARAMETER_CHECK_ERROR, {}},   {4, 507, QX_SUCCESS, {id0, id1, 1, 0x01, 0xFB}},
      {4, 508, QX_PARAMETER_CHECK_ERROR, {}},   {0, 3, QX_PARAMETER_CHECK_ERROR, {}},
      {8, 3, QX_PARAMETER_CHECK_ERROR, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.tag << "/" << c.size);
    scanner->ClearLog();
    // At least three bytes, so the marker can be copied in even for the case that writes none.
    std::vector<uint8_t> data(std::max<uint32_t>(c.size, 3), 0x33);
    std::copy(secret.begin(), secret.end(), data.begin());
    EXPECT_EQ(QXWriteNetworkValue(kCaller, &handle, c.tag, c.size, data.data()), c.result);
    const auto sends = Commands(sim_op::kSend);
    if (c.head.empty()) {
      EXPECT_TRUE(sends.empty());
      continue;
    }
    ASSERT_EQ(sends.size(), 1u);
    // The data type follows from the tag: tag 1 is sent as 0xE3 and tag 4 as 0xE6.
    EXPECT_EQ(sends[0].command.DataTypeCode(), 0xE2 + c.tag);
    std::vector<uint8_t> block = c.head;
    block.insert(block.end(), data.begin(), data.begin() + c.size);
    EXPECT_EQ(sends[0].dataOut, block);
  }
  EXPECT_EQ(log.Text().find("c1 a5 5e"), std::string::npos);

  // A write the device refuses, and a read whose first part fails: the device's code, the lock
  // free after each.
  scanner->InjectFault(SimFault::Check(sim_op::kSend, SimSense::InvalidField()).ForDataType(0xE3));
  EXPECT_EQ(QXWriteNetworkValue(kCaller, &handle, 1, 3, secret.data()), QX_PARAMETER_CHECK_ERROR);
  EXPECT_EQ(LockedCall(), QX_SUCCESS);
  scanner->InjectFault(SimFault::Check(sim_op::kRead, SimSense::Jam()).ForDataType(0xA8));
  uint8_t* read = nullptr;
  EXPECT_EQ(QXReadNetworkValue(kCaller, &handle, 1, &read), QX_PAPER_JAM);
  // After a failed read the pointer is still null, so the caller has nothing to release.
  EXPECT_EQ(read, nullptr);
  EXPECT_EQ(LockedCall(), QX_SUCCESS);

  // A scanner without network or wireless sends nothing.
  StartNetwork(false);
  uint8_t* value = nullptr;
  const uint8_t data[3] = {1, 2, 3};
  EXPECT_EQ(QXWriteNetworkValue(kCaller, &handle, 1, 3, data), QX_PARAMETER_CHECK_ERROR);
  EXPECT_EQ(QXReadNetworkValue(kCaller, &handle, 0, &value), QX_PARAMETER_CHECK_ERROR);
  EXPECT_TRUE(scanner->CommandLog().empty());
  EXPECT_TRUE(log.Has("Not support network/wifi"));
  EXPECT_EQ(LockedCall(), QX_SUCCESS);
}

}  // namespace
