// A raw host for the virtual scanner: the command block by control-out, the data on bulk and
// the 3-byte status, straight through the USB service, with nothing of the driver in between.
#pragma once
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

#include "platform/ByteOrder.h"
#include "platform/Usb.h"
#include "sim/VirtualScanner.h"

namespace qxtest {

constexpr uint16_t kControlId = 0x1A2B;

inline std::array<uint8_t, 12> Cdb(uint8_t opcode) {
  std::array<uint8_t, 12> c{};
  c[0] = opcode;
  qx::PutBE16(&c[1], kControlId);
  return c;
}

// READ or SEND with a data type and a 32-bit length.
inline std::array<uint8_t, 12> DataCdb(uint8_t opcode, uint16_t code, uint32_t length) {
  std::array<uint8_t, 12> c = Cdb(opcode);
  qx::PutBE16(&c[3], code);
  qx::PutBE32(&c[7], length);
  return c;
}

struct Exchange {
  int32_t command = qx::kUsbOk;  // control-out result
  int32_t data = qx::kUsbOk;     // bulk result of the data phase
  int32_t status = qx::kUsbOk;   // bulk result of the status read
  std::vector<uint8_t> in;       // data received
  uint32_t written = 0;
  std::vector<uint8_t> statusBytes;
  uint8_t StatusByte() const { return statusBytes.size() == 3 ? statusBytes[2] : 0xEE; }
};

class RawHost : public ::testing::Test {
 protected:
  void SetUp() override {
    qx::SelectUsbBus(qx::UsbBus::Virtual);
    scanner = qx::VirtualScanner::Create(Profile());
    ASSERT_EQ(scanner->Attach(), qx::kUsbOk);
    ASSERT_EQ(usb.open(scanner->Path().c_str(), &device), qx::kUsbOk);
    ASSERT_EQ(usb.claimInterface(device), qx::kUsbOk);
  }
  void TearDown() override {
    if (device != nullptr) usb.close(device);
    qx::VirtualUsbDetachAll();
    qx::SelectUsbBus(qx::UsbBus::System);
  }
  virtual qx::ScannerProfile Profile() { return qx::DefaultScannerProfile(); }

  int32_t SendCdb(const std::array<uint8_t, 12>& cdb) {
    return usb.controlOut(device, qx::UsbSetup{0x40, 4, 0, 0}, cdb.data(), 12, 1000);
  }
  int32_t ReadBulk(uint32_t length, std::vector<uint8_t>* out) {
    out->assign(length, 0xCC);
    uint32_t moved = 0;
    int32_t r = usb.bulkRead(device, out->data(), length, &moved, 1000);
    out->resize(moved);
    return r;
  }
  void ReadStatus(Exchange* x) { x->status = ReadBulk(3, &x->statusBytes); }

  // One command: block, `readLength` bytes in (in one read) or `out` written, then the status.
  Exchange Run(const std::array<uint8_t, 12>& cdb, uint32_t readLength = 0, const std::vector<uint8_t>& out = {}) {
    Exchange x;
    x.command = SendCdb(cdb);
    if (x.command != qx::kUsbOk) return x;
    if (readLength > 0) {
      x.data = ReadBulk(readLength, &x.in);
    } else if (!out.empty()) {
      x.data = usb.bulkWrite(device, out.data(), static_cast<uint32_t>(out.size()), &x.written, 1000);
    }
    if (x.data != qx::kUsbOk) return x;
    ReadStatus(&x);
    return x;
  }

  // The sense of the last check condition, as the driver reads it.
  std::vector<uint8_t> Sense() {
    auto cdb = Cdb(qx::sim_op::kRequestSense);
    cdb[10] = 44;
    Exchange x = Run(cdb, 44);
    EXPECT_EQ(x.StatusByte(), 0);
    return x.in;
  }

  const qx::UsbBackend& usb = qx::UsbVirtualBackend();
  std::shared_ptr<qx::VirtualScanner> scanner;
  qx::UsbDevice* device = nullptr;
};

}  // namespace qxtest
