// The set-up data the firmware takes: the hardware image-processing block.
#include <gtest/gtest.h>

#include "sim/RawHost.h"

namespace {

using qxtest::DataCdb;

// Sends a 68-byte block under data code 0x98 through the raw host and checks which header bytes
// the firmware takes and which it answers with a check condition.
class SetupCommands : public qxtest::RawHost {};

std::vector<uint8_t> HwBlock() {
  std::vector<uint8_t> b(68, 0);
  b[2] = 100;
  b[3] = 68;
  return b;
}

TEST_F(SetupCommands, HardwareBlockHeaderIsChecked) {
  struct Case {
    const char* name;
    uint32_t length;
    void (*change)(std::vector<uint8_t>&);
    bool good;
  } cases[] = {
      {"front", 68, [](std::vector<uint8_t>&) {}, true},
      {"rear", 68, [](std::vector<uint8_t>& b) { b[4] = 1; }, true},
      {"side 2", 68, [](std::vector<uint8_t>& b) { b[4] = 2; }, false},
      {"wrong kind", 68, [](std::vector<uint8_t>& b) { b[2] = 99; }, false},
      {"wrong length byte", 68, [](std::vector<uint8_t>& b) { b[3] = 64; }, false},
      {"short block", 64, [](std::vector<uint8_t>& b) { b.resize(64); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case changes a fresh good block, so no change carries over into the next case.
    std::vector<uint8_t> block = HwBlock();
    c.change(block);
    // In the short case the command names 64 bytes too, so the transfer itself agrees and just
    // byte 3, still 68, disagrees with the size.
    auto x = Run(DataCdb(qx::sim_op::kSend, 0x98, c.length), 0, block);
    EXPECT_EQ(x.StatusByte(), c.good ? 0 : 2);
    if (!c.good) {
      EXPECT_EQ(Sense()[5], 5);  // illegal request
    }
  }
}

}  // namespace
