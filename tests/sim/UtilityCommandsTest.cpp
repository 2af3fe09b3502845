// The utility, tagged and network data types as the firmware takes them: the inquiry block
// turns each on and off, and a block whose header does not fit is refused.
#include <gtest/gtest.h>

#include "platform/ByteOrder.h"
#include "sim/RawHost.h"

namespace {

using qxtest::DataCdb;

// Sends and reads data types as raw commands and judges them by the status byte, 0 for taken and 2
// for refused. Offer sets the scanner's profile first, because the same block under the same code
// is refused or taken depending on what the profile offers. What the firmware took is then checked
// in the scanner's recorded state or by reading it back.
class UtilityCommands : public qxtest::RawHost {
 protected:
  // Sends `block` with `code`; the status byte.
  uint8_t Send(uint16_t code, const std::vector<uint8_t>& block) {
    return Run(DataCdb(qx::sim_op::kSend, code, static_cast<uint32_t>(block.size())), 0, block).StatusByte();
  }
  // A given `in` is replaced, not added to, so one vector can serve several reads.
  uint8_t Read(uint16_t code, uint32_t length, std::vector<uint8_t>* in = nullptr) {
    auto x = Run(DataCdb(qx::sim_op::kRead, code, length), length);
    if (in != nullptr) *in = x.in;
    return x.StatusByte();
  }
  // Starts from the default profile on each call, so the flags of an earlier call don't linger.
  void Offer(bool catchPaper, bool tagged, bool network) {
    qx::ScannerProfile p = qx::DefaultScannerProfile();
    p.SetCatchPaper(catchPaper);
    p.SetTaggedValues(tagged);
    p.SetNetwork(network);
    scanner->SetProfile(p);
  }
};

TEST_F(UtilityCommands, InquiryBitsTurnEachPartOnAndOff) {
  const std::vector<uint8_t> catchRelease = {0, 0, 1, 1, 1, 0, 0};
  const std::vector<uint8_t> value16400 = {0, 0, 1, 9};
  const std::vector<uint8_t> network = {0, 0, 1, 2, 'a', 'b'};
  Offer(false, false, false);
  EXPECT_EQ(Send(0x99, catchRelease), 2);
  EXPECT_EQ(Send(0x9D, value16400), 2);
  EXPECT_EQ(Read(0x9D, 7), 2);
  EXPECT_EQ(Send(0xE3, network), 2);
  EXPECT_EQ(Read(0xA7, 5), 2);
  // A refused block leaves no record. This has to be checked before the second Offer, after which
  // blocks are taken.
  EXPECT_TRUE(scanner->State().lastSent.empty());

  Offer(true, true, true);
  EXPECT_EQ(Send(0x99, catchRelease), 0);
  EXPECT_EQ(Send(0x9D, value16400), 0);
  std::vector<uint8_t> in;
  EXPECT_EQ(Read(0x9D, 7, &in), 0);
  ASSERT_EQ(in.size(), 7u);
  EXPECT_EQ(in[6], 9);  // the value sent reads back
  EXPECT_EQ(Send(0xE3, network), 0);
  EXPECT_EQ(Read(0xA7, 5, &in), 0);
  // The command asks for 5 bytes, yet bytes 3 and 4 hold 18, so this field isn't the length of
  // this transfer.
  EXPECT_EQ(qx::GetBE16(&in[3]), 5 + 13);
  EXPECT_EQ(scanner->State().lastSent.at(0xE3), network);
}

TEST_F(UtilityCommands, BlocksWhoseHeaderDoesNotFitAreRefused) {
  Offer(true, true, true);
  struct Case {
    const char* what;
    uint16_t code;
    std::vector<uint8_t> block;
    uint8_t status;
  } const cases[] = {
      {"send-image block", 0x9A, [] { std::vector<uint8_t> b(36, 0); b[2] = 100; b[3] = 36; return b; }(), 0},
      {"send-image block, wrong length byte", 0x9A, [] { std::vector<uint8_t> b(36, 0); b[2] = 100; b[3] = 20; return b; }(), 2},
      {"paper release, 6 bytes", 0x99, {0, 0, 1, 1, 0, 0}, 2},
      {"control request", 0x93, [] { std::vector<uint8_t> b(20, 0); b[2] = 1; b[3] = 20; return b; }(), 0},
      {"16398, one item", 0x8C, [] { std::vector<uint8_t> b(17, 0); b[2] = 1; b[8] = 1; return b; }(), 0},
      {"16398, count past the block", 0x8C, [] { std::vector<uint8_t> b(17, 0); b[2] = 1; b[8] = 2; return b; }(), 2},
      {"network tag 4, two-byte size", 0xE6, {0, 0, 1, 0, 2, 'x', 'y'}, 0},
      {"network tag 4, size past the block", 0xE6, {0, 0, 1, 0, 3, 'x', 'y'}, 2},
      {"image data", 0x00, {1, 2, 3}, 0},
  };
  // The size cases differ by one: the tag 4 block has 7 bytes, so a size of 2 after the 5-byte
  // header fits exactly, while 3 would need 8.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Send(c.code, c.block), c.status);
  }
  // Just the three bytes sent with code 0x00 are here; blocks sent under the other codes don't mix
  // in.
  EXPECT_EQ(scanner->State().sentImage, (std::vector<uint8_t>{1, 2, 3}));
}

TEST_F(UtilityCommands, RawReadsStreamTheirPatternWithoutAControlId) {
  std::vector<uint8_t> in;
  ASSERT_EQ(Read(0x9A, 600, &in), 0);
  ASSERT_EQ(in.size(), 600u);
  for (uint32_t i = 0; i < 600; ++i) ASSERT_EQ(in[i], qx::SimRawDataByte(i)) << i;
}

}  // namespace
