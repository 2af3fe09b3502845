// The lifecycle exports end to end: the real back end, model table and hooks over virtual
// scanners (and over the system bus, which has none of them).
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "UsbFixture.h"
#include "platform/Registry.h"
#include "qxdrv.h"
#include "support/LogCapture.h"

using namespace qx;
using namespace qxtest;

namespace {

// Calls the driver's exported functions in the order a client would: driver first, then a device
// handle, then status, ability and reset on that handle. The virtual scanners underneath count the
// commands they receive, which shows what each export sent and to which scanner. The registry is
// switched to memory for the length of a test, and the driver is terminated before the base
// fixture detaches the scanners and restores the bus.
class UsbExports : public UsbFixture {
 protected:
  void SetUp() override {
    UsbFixture::SetUp();
    RegUseMemory();
    RegClearMemory();
  }
  // Runs after a failed assertion too, so a test that stops halfway does not leave an initialised
  // driver behind for the next one. The registry goes back to files after the memory has been
  // cleared.
  void TearDown() override {
    QXTerminateDriver();
    RegClearMemory();
    RegUseFiles();
    UsbFixture::TearDown();
  }

  struct Node {
    std::string name, vendor, model, serial, interface;
    uint32_t vid, pid;
  };
  // Copies the driver's list into strings of the test's own. The count starts at -1, so a call
  // that fails without setting it runs the loop zero times and gives an empty result.
  static std::vector<Node> List() {
    DeviceList* list = nullptr;
    int32_t count = -1;
    EXPECT_EQ(QXGetDeviceList(0, &list, &count), QX_SUCCESS);
    std::vector<Node> nodes;
    for (int32_t i = 0; i < count; ++i) {
      const DeviceNode& n = list->pDeviceNode[i];
      nodes.push_back({n.DeviceName, n.VendorName, n.ModelName, n.SerialNumber, n.Interface, n.VID, n.PID});
    }
    return nodes;
  }
};

TEST_F(UsbExports, TargetIdsWithAndWithoutSerial) {
  auto with = Attach(Profile("KV81000001"), 0);
  auto without = Attach(Profile(""), 1);
  ASSERT_EQ(QXInitializeDriver(1), QX_SUCCESS);
  std::vector<Node> nodes = List();
  ASSERT_EQ(nodes.size(), 2u);
  // Sorted because the order of the driver's list is not part of the check; the name without a
  // serial is a prefix of the other and so comes first.
  std::vector<std::string> names = {nodes[0].name, nodes[1].name};
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"usb:0x3A5C:0x8100", "usb:0x3A5C:0x8100:KV81000001"}));
  for (const Node& n : nodes) {
    EXPECT_EQ(n.vendor, "Fennory");
    EXPECT_EQ(n.model, "KVR-8100D");
    EXPECT_EQ(n.interface, "usb");
    EXPECT_EQ(n.vid, kBrandVendorId);
    EXPECT_EQ(n.pid, kKVR4200ProductId);
  }
  // Each Target ID opens its own scanner.
  uint32_t h1 = 0, h2 = 0;
  // Opening costs the scanner two INQUIRY commands, so the counters show which one was opened: 2
  // on the named scanner and 0 on the other.
  ASSERT_EQ(QXInitializeDevice(0, "usb:0x3A5C:0x8100:KV81000001", &h1), QX_SUCCESS);
  EXPECT_EQ(with->CountCommands(sim_op::kInquiry), 2u);
  EXPECT_EQ(without->CountCommands(sim_op::kInquiry), 0u);
  // Prefix and hex digits match without regard to case. Both scanners share these ids, yet an ID
  // without a serial has to pick the scanner that has none.
  ASSERT_EQ(QXInitializeDevice(0, "USB:0x3a5c:0x8100", &h2), QX_SUCCESS);
  EXPECT_NE(h1, h2);
  EXPECT_EQ(without->CountCommands(sim_op::kInquiry), 2u);
  // A serial that no scanner has fails the open; it does not fall back to a scanner with the same
  // ids.
  EXPECT_EQ(QXInitializeDevice(0, "usb:0x3A5C:0x8100:other", &h1), QX_NOT_FIND_SCANNER);
}

// Follows two counters through three initialisations. The first gives 2 inquiries and no reset,
// the second 4 inquiries and 1 reset, and the third, after QXTerminateDevice, brings the resets to
// 2.
TEST_F(UsbExports, LaterInitializeResets) {
  auto s = Attach();
  ASSERT_EQ(QXInitializeDriver(kTestControlId), QX_SUCCESS);
  uint32_t h = 0;
  ASSERT_EQ(QXInitializeDevice(0, nullptr, &h), QX_SUCCESS);
  EXPECT_EQ(s->CountCommands(sim_op::kInquiry), 2u);
  EXPECT_EQ(s->State().resets, 0u);

  // Open once: the second call reopens and resets.
  ASSERT_EQ(QXInitializeDevice(0, nullptr, &h), QX_SUCCESS);
  EXPECT_EQ(s->CountCommands(sim_op::kInquiry), 4u);
  EXPECT_EQ(s->State().resets, 1u);

  // Terminating the device keeps it open for the reset road.
  ASSERT_EQ(QXTerminateDevice(0, &h), QX_SUCCESS);
  ASSERT_EQ(QXInitializeDevice(0, nullptr, &h), QX_SUCCESS);
  EXPECT_EQ(s->State().resets, 2u);
  const std::vector<SimCommandRecord> log = s->CommandLog();
  ASSERT_FALSE(log.empty());
  // The reset is the last command of the initialisation and carries the control ID that was given
  // to QXInitializeDriver.
  EXPECT_EQ(log.back().command.Opcode(), sim_op::kReset);
  EXPECT_EQ(log.back().command.ControlId(), kTestControlId);
  EXPECT_EQ(s->UnexpectedTransfers(), 0u);
}

TEST_F(UsbExports, AbilityStatusAndReset) {
  auto s = Attach();
  ASSERT_EQ(QXInitializeDriver(kTestControlId), QX_SUCCESS);
  uint32_t h = 0;
  ASSERT_EQ(QXInitializeDevice(0, nullptr, &h), QX_SUCCESS);
  DeviceAbility* a = nullptr;
  ASSERT_EQ(QXGetDeviceAbility(0, &h, &a), QX_SUCCESS);
  ASSERT_NE(a, nullptr);
  EXPECT_STREQ(a->pInquiryText2, "KVR-8100D");
  EXPECT_STREQ(a->pLinkText, "USB");
  EXPECT_EQ(a->wMaxXRes, 600);
  // The second call gets the block of the first one back and must answer from what the driver
  // already holds, so the command count may not move.
  const size_t commands = s->CommandLog().size();
  ASSERT_EQ(QXGetDeviceAbility(0, &h, &a), QX_SUCCESS);  // refilled, nothing sent
  EXPECT_EQ(s->CommandLog().size(), commands);
  // Each text is a block of its own beside the structure. The list reads all the pointers out of
  // the structure before the first block is freed.
  for (void* block : {static_cast<void*>(a->pInquiryText1), static_cast<void*>(a->pInquiryText2),
                      static_cast<void*>(a->pInquiryText3), static_cast<void*>(a->pLinkText),
                      static_cast<void*>(a->pInterfaceName), static_cast<void*>(a)}) {
    EXPECT_EQ(QXMemFree(0, block), QX_SUCCESS);
  }

  EXPECT_EQ(QXDeviceStatus(0, &h), QX_SUCCESS);
  EXPECT_EQ(s->CountCommands(sim_op::kRequestSense), 1u);
  // The fault is bound to REQUEST SENSE, so the status call fails on it while the reset below
  // still goes through.
  s->InjectFault(SimFault::BadStatus(sim_op::kRequestSense, 9));
  EXPECT_EQ(QXDeviceStatus(0, &h), QX_SYSTEM_ERROR);

  EXPECT_EQ(QXResetDevice(0, &h), QX_SUCCESS);
  EXPECT_EQ(s->State().resets, 1u);
  EXPECT_EQ(s->UnexpectedTransfers(), 0u);
}

TEST_F(UsbExports, DeviceThatDisappearsMidCommand) {
  LogCapture log;
  SetSleepDivisor(10);
  auto s = Attach();
  ASSERT_EQ(QXInitializeDriver(1), QX_SUCCESS);
  uint32_t h = 0;
  ASSERT_EQ(QXInitializeDevice(0, nullptr, &h), QX_SUCCESS);
  // The scanner vanishes while the command is running, which is a transport error. The calls after
  // it find no device to open and report QX_NOT_FIND_SCANNER instead.
  s->InjectFault(SimFault::DisappearAt(sim_op::kRequestSense, SimPhase::DataIn));
  EXPECT_EQ(QXDeviceStatus(0, &h), QX_SYSTEM_ERROR);
  EXPECT_TRUE(log.HasLine("Read data error(A)")) << log.Text();

  // Still gone: the next exports fail cleanly.
  EXPECT_EQ(QXDeviceStatus(0, &h), QX_NOT_FIND_SCANNER);
  EXPECT_EQ(QXResetDevice(0, &h), QX_NOT_FIND_SCANNER);

  // Back: the next export reopens it.
  s->ClearFaults();
  // Attached to the same port as before, so the handle from before the loss finds its scanner
  // again.
  ASSERT_EQ(s->Attach(Port()), kUsbOk);
  EXPECT_EQ(QXDeviceStatus(0, &h), QX_SUCCESS);
  EXPECT_EQ(QXResetDevice(0, &h), QX_SUCCESS);
  // The reset that was tried while the scanner was gone is not counted.
  EXPECT_EQ(s->State().resets, 1u);
}

TEST_F(UsbExports, SystemBusWithoutScannersListsNothing) {
  SelectUsbBus(UsbBus::System);
  ASSERT_EQ(QXInitializeDriver(1), QX_SUCCESS);
  DeviceList* list = nullptr;
  // Starts at -1 so that the 0 expected below must have been written by the export.
  int32_t count = -1;
  EXPECT_EQ(QXGetDeviceList(0, &list, &count), QX_SUCCESS);
  EXPECT_EQ(count, 0);
  uint32_t h = 0;
  EXPECT_EQ(QXInitializeDevice(0, nullptr, &h), QX_NOT_FIND_SCANNER);
}

}  // namespace

// A device's string descriptors are its own to fill: line ends and escapes in them reach the log
// replaced, so no string can end a log line early or forge one.
TEST_F(UsbExports, DeviceStringsCannotForgeLogLines) {
  qxtest::LogCapture log;
  // The serial and vendor texts contain what looks like a log prefix after a line end. Copied as
  // they are, they would start a line that reads like a real one.
  qx::ScannerProfile profile = Profile("SN1\r\n1-1:0.000 : forged serial");
  profile.manufacturer = "Fennory\n1-1:0.000 : forged vendor\x1b[2J";
  profile.product = "KVR-8100D\r";
  auto s = Attach(profile);
  ASSERT_EQ(QXInitializeDriver(1), QX_SUCCESS);
  std::vector<Node> nodes = List();
  ASSERT_EQ(nodes.size(), 1u);
  const std::string text = log.Text();
  EXPECT_EQ(text.find("\r\n1-1:0.000"), std::string::npos) << text;
  EXPECT_EQ(text.find('\x1b'), std::string::npos);
  // Every line still carries its own prefix; the device texts stay inside their lines.
  size_t pos = 0, lines = 0;
  // Cuts the log at each CR LF pair. A lone CR or LF from a device string would stay inside a
  // piece and is caught there, and a last line without its line end stops the test.
  while (pos < text.size()) {
    const size_t end = text.find("\r\n", pos);
    ASSERT_NE(end, std::string::npos);
    const std::string line = text.substr(pos, end - pos);
    EXPECT_EQ(line.find_first_of("\r\n"), std::string::npos) << line;
    EXPECT_NE(line.find(" : "), std::string::npos) << line;
    pos = end + 2;
    ++lines;
  }
  EXPECT_GT(lines, 0u);
  // The escape character shows up as '?', which proves that the vendor text did reach the log and
  // was not simply left out.
  EXPECT_NE(text.find("forged vendor?[2J"), std::string::npos) << text;
}
