// Device manager: Target IDs, model matching, handles, and the device list.
#include "device/DeviceManager.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "FakeDriver.h"
#include "core/DriverState.h"
#include "platform/Alloc.h"

namespace {

using qx::DeviceAddress;
using qxtest::FakeDriver;

// Value-initialisation leaves every text empty and every id zero, so a test fills in just the
// fields its case needs and the serial number stays out of the Target ID unless it is set.
DeviceAddress Address(uint32_t type) {
  DeviceAddress a{};
  a.InterfaceType = type;
  return a;
}

// The first text may use its whole field, and then it has no terminator. The second gives up its
// last byte, which stays 0 because Address() cleared the structure, so it always ends.
void SetTexts(DeviceAddress& a, const char* first, const char* second) {
  std::strncpy(a.Identity.texts.first, first, sizeof(a.Identity.texts.first));
  std::strncpy(a.Identity.texts.second, second, sizeof(a.Identity.texts.second) - 1);
}

TEST(FormatDeviceAddress, EveryInterfaceTypeWithAndWithoutSerial) {
  struct Case {
    const char* what;
    DeviceAddress address;
    const char* serial;
    const char* expected;
  };
  DeviceAddress usb = Address(qx::kInterfaceUsb);
  usb.Identity.ids[0] = 0x04a9;
  // Three hex digits on purpose: the expected text 0x01F2 shows that ids are padded to four digits
  // and printed in upper case.
  usb.Identity.ids[1] = 0x1F2;
  DeviceAddress scsi = Address(qx::kInterfaceScsi2);
  SetTexts(scsi, "VEND", "MODEL-X");
  DeviceAddress dual = Address(qx::kInterfaceDualUsb);
  dual.Identity.ids[0] = 1;
  dual.Identity.ids[1] = 0xABCD;
  dual.Identity.ids[2] = 3;
  dual.Identity.ids[3] = 0xFFFF;
  DeviceAddress tcp = Address(qx::kInterfaceTcpip);
  const uint8_t ip[4] = {192, 168, 0, 7};
  std::memcpy(tcp.Identity.tcpip.address, ip, 4);
  tcp.Identity.tcpip.port = 9100;
  std::strcpy(tcp.VendorName, "Acme");
  std::strcpy(tcp.ModelName, "Net");
  DeviceAddress virt = Address(qx::kInterfaceVirtual);
  SetTexts(virt, "SIM", "Bench");
  // An 8-byte first text with no terminator must not run into the second text.
  DeviceAddress full = Address(qx::kInterfaceVirtual);
  std::memcpy(full.Identity.texts.first, "ABCDEFGH", 8);
  std::strcpy(full.Identity.texts.second, "tail");
  DeviceAddress other = Address(7);

  const Case cases[] = {
      {"usb", usb, "", "usb:0x04A9:0x01F2"},
      {"usb serial", usb, "SN42", "usb:0x04A9:0x01F2:SN42"},
      {"scsi", scsi, "", "scsi:VEND:MODEL-X"},
      {"dual usb", dual, "", "dualusb:0x0001:0xABCD:0x0003:0xFFFF"},
      {"tcpip serial", tcp, "X1", "tcpip:192.168.0.7:9100:Acme:Net:X1"},
      {"virtual", virt, "", "virtual::SIM:Bench"},
      {"unterminated first text", full, "", "virtual::ABCDEFGH:tail"},
      {"unknown type ignores serial", other, "SN", "???"},
  };
  for (const Case& c : cases) {
    // The table is const and FormatDeviceAddress writes its result into the address itself, so
    // each case works on a copy.
    DeviceAddress a = c.address;
    std::strcpy(a.SerialNumber, c.serial);
    // Filling the target with 'x' makes a missing terminator or an untouched buffer show up in the
    // string comparison.
    std::memset(a.TargetId, 'x', sizeof(a.TargetId));
    qx::FormatDeviceAddress(&a);
    EXPECT_STREQ(a.TargetId, c.expected) << c.what;
  }
  EXPECT_STREQ(qx::InterfaceText(7), "???");
  EXPECT_STREQ(qx::InterfaceText(qx::kInterfaceScsi2), "scsi");
}

TEST(FormatDeviceAddress, LongestTextsStayInsideTheTargetId) {
  DeviceAddress a = Address(qx::kInterfaceTcpip);
  std::memset(a.VendorName, 'V', sizeof(a.VendorName));     // no terminator anywhere
  std::memset(a.ModelName, 'M', sizeof(a.ModelName));
  std::memset(a.SerialNumber, 'S', sizeof(a.SerialNumber));
  qx::FormatDeviceAddress(&a);
  // The result is cut to fill the Target ID exactly, with the last byte kept for the terminator.
  // Reading past an unterminated source field must not change that.
  EXPECT_EQ(std::strlen(a.TargetId), qx::kTargetIdSize - 1);
}

TEST(MatchModel, RowsAgainstAddresses) {
  qx::ModelEntry usbRow;
  // With both text arguments null the row still gets a printable name, "?".
  qx::InitModelEntry(&usbRow, qx::kInterfaceUsb, nullptr, nullptr, 0x1234, 0x5678);
  EXPECT_STREQ(usbRow.name, "?");
  qx::ModelEntry filtered = usbRow;
  std::strcpy(filtered.serialFilter, "AB12");
  qx::ModelEntry scsiRow = usbRow;
  scsiRow.interfaceType = qx::kInterfaceScsi;
  // Five bytes take the terminator along, so the text ends after "vend" whatever the row copied
  // from usbRow held there.
  std::memcpy(scsiRow.identity.text, "vend", 5);
  // This row is of the virtual type with an empty identity. The table pairs it with a TCP/IP
  // address and expects a match, so the two interface types are compatible here and an empty
  // identity accepts any vendor.
  qx::ModelEntry tcpAny{};
  tcpAny.interfaceType = qx::kInterfaceVirtual;
  qx::ModelEntry tcpAcme = tcpAny;
  tcpAcme.interfaceType = qx::kInterfaceTcpip;
  std::strcpy(tcpAcme.identity.text, "ACME");

  DeviceAddress usb = Address(qx::kInterfaceUsb);
  usb.Identity.ids[0] = 0x1234;
  usb.Identity.ids[1] = 0x5678;
  DeviceAddress usbSerial = usb;
  std::strcpy(usbSerial.SerialNumber, "AB12");
  DeviceAddress usbOtherSerial = usb;
  // Serials are compared with case, unlike the vendor texts: "ab12" fails the filter "AB12", while
  // "acme" matches "ACME". A device that reports no serial passes the filter.
  std::strcpy(usbOtherSerial.SerialNumber, "ab12");
  DeviceAddress usbOtherProduct = usb;
  usbOtherProduct.Identity.ids[1] = 0x5679;
  DeviceAddress scsi = Address(qx::kInterfaceScsi2);
  SetTexts(scsi, "VEND", "");
  DeviceAddress tcp = Address(qx::kInterfaceTcpip);
  std::strcpy(tcp.VendorName, "acme");
  DeviceAddress odd = Address(7);

  // The cases hold references to the rows and addresses above, so those locals must outlive the
  // table and must not change before the loop runs.
  struct Case {
    const char* what;
    const qx::ModelEntry& row;
    const DeviceAddress& address;
    bool match;
  } const cases[] = {
      {"usb ids", usbRow, usb, true},
      {"usb other product", usbRow, usbOtherProduct, false},
      {"empty serial passes the filter", filtered, usb, true},
      {"same serial", filtered, usbSerial, true},
      {"serial compared with case", filtered, usbOtherSerial, false},
      {"usb device never matches a scsi row", scsiRow, usb, false},
      {"scsi identity without case", scsiRow, scsi, true},
      {"tcpip on a virtual row with empty identity", tcpAny, tcp, true},
      {"tcpip vendor without case", tcpAcme, tcp, true},
      {"unknown type", usbRow, odd, false},
  };
  for (const Case& c : cases) EXPECT_EQ(qx::MatchModel(c.row, c.address), c.match) << c.what;
}

// A device that matches no model row uses up no handle: of the three devices added, "one" gets 1
// and "two" gets 2. The second round repeats the checks after a restart to show that the numbering
// does not go on from the old values.
TEST(DeviceManager, HandlesInEnumerationOrderAndStableAcrossRestarts) {
  FakeDriver world;
  world.AddUsbDevice("one");
  world.AddUsbDevice("skip", 0x1111, 0x2222);  // matches no model row
  world.AddUsbDevice("two");
  ASSERT_EQ(world.StartDriver(1), QX_SUCCESS);
  for (int round = 0; round < 2; ++round) {
    // Fetched again in each round because the restart at the end of the loop enumerates anew; a
    // pointer from before it should not be relied on.
    qx::DeviceManager* m = qx::GetDeviceManager();
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->DeviceCount(), 2u);
    uint32_t handle = 0;
    ASSERT_TRUE(m->FindDeviceHandle("USB:0X1234:0X5678:ONE", &handle)) << "round " << round;
    EXPECT_EQ(handle, 1u);
    ASSERT_TRUE(m->FindDeviceHandle("usb:0x1234:0x5678:two", &handle));
    EXPECT_EQ(handle, 2u);
    // A null or empty name selects the first device, but a name that lacks the serial is no prefix
    // match and finds nothing. Handles start at 1, so 0 and 3 both lie outside the two devices.
    ASSERT_TRUE(m->FindDeviceHandle(nullptr, &handle));
    EXPECT_EQ(handle, 1u);
    ASSERT_TRUE(m->FindDeviceHandle("", &handle));
    EXPECT_EQ(handle, 1u);
    EXPECT_FALSE(m->FindDeviceHandle("usb:0x1234:0x5678", &handle));
    EXPECT_EQ(m->FindDeviceByHandle(0), nullptr);
    EXPECT_EQ(m->FindDeviceByHandle(3), nullptr);
    ASSERT_EQ(world.StartDriver(1), QX_SUCCESS);  // re-enumerates
  }
}

TEST(DeviceManager, DeviceWithoutObjectsIsSkipped) {
  FakeDriver world;
  world.AddUsbDevice("a");
  // Must be set before StartDriver, which enumerates the devices and creates their objects. The
  // device matches a model row, yet without its objects it gets no handle and the list stays
  // empty.
  world.failCreateIo = true;
  ASSERT_EQ(world.StartDriver(1), QX_SUCCESS);
  EXPECT_EQ(qx::GetDeviceManager()->DeviceCount(), 0u);
  EXPECT_EQ(qx::GetDeviceManager()->FirstHandleEntry(), nullptr);
}

TEST(DeviceManager, AtMost127Handles) {
  FakeDriver world;
  for (int i = 0; i < 130; ++i) world.AddUsbDevice(std::to_string(i).c_str());
  ASSERT_EQ(world.StartDriver(1), QX_SUCCESS);
  qx::DeviceManager* m = qx::GetDeviceManager();
  uint32_t entries = 0, last = 0;
  for (const qx::DeviceHandleEntry* e = m->FirstHandleEntry(); e != nullptr; e = e->next) {
    ++entries;
    last = e->handle;
  }
  // Of 130 matching devices the first 127 get an entry, and the last handle equals the count. The
  // other three are left out while the start still succeeds.
  EXPECT_EQ(entries, 127u);
  EXPECT_EQ(last, 127u);
}

TEST(DeviceContext, DefaultsOfANewContext) {
  FakeDriver world;
  world.AddUsbDevice("a");
  ASSERT_EQ(world.StartDriver(1), QX_SUCCESS);
  qx::DeviceContext* ctx = FakeDriver::ContextOf(1);
  ASSERT_NE(ctx, nullptr);
  EXPECT_EQ(ctx->setup.jpegTables.luminanceQuant[0], 16);
  EXPECT_EQ(ctx->setup.jpegTables.chrominanceQuant[63], 99);
  EXPECT_DOUBLE_EQ(ctx->setup.YccWeights[0], 0.299);
  EXPECT_DOUBLE_EQ(ctx->setup.YccWeights[1], 0.587);
  EXPECT_DOUBLE_EQ(ctx->setup.YccWeights[2], 0.114);
  const uint8_t pads[6] = {0xDC, 0xDC, 0xDC, 0xDC, 0, 0};
  EXPECT_EQ(std::memcmp(ctx->setup.PadColours, pads, 6), 0);
  for (int32_t key : ctx->setup.background.key) EXPECT_EQ(key, -1);
  EXPECT_TRUE(qx::HandleIsValid(&ctx->pageMode.PageModeMutex));
  EXPECT_TRUE(qx::HandleIsValid(&ctx->pageMode.PageModeEvent));
  EXPECT_EQ(ctx->status.LastError, 0);
}

TEST(DeviceContext, LastErrorBeforeLastMessage) {
  qx::DeviceContext ctx{};
  // Both outputs start with the opposite of what is expected first, so the call has to write them.
  // LastError is 0 here, so the message is reported and the flag is true; once LastError is set it
  // wins, although LastMessage still holds its value.
  bool message = false;
  int32_t code = 1;
  ctx.status.LastMessage = QX_MULTIPLE_FEED;
  qx::GetLastDeviceError(&ctx, &message, &code);
  EXPECT_TRUE(message);
  EXPECT_EQ(code, QX_MULTIPLE_FEED);
  ctx.status.LastError = QX_PAPER_JAM;
  qx::GetLastDeviceError(&ctx, &message, &code);
  EXPECT_FALSE(message);
  EXPECT_EQ(code, QX_PAPER_JAM);
}

class DeviceListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    world_.AddUsbDevice("S1");
    // A device without a serial, so that its name ends after the product id.
    world_.AddUsbDevice("");
    ASSERT_EQ(world_.StartDriver(1), QX_SUCCESS);
  }
  FakeDriver world_;
};

TEST_F(DeviceListTest, NewListThenRefillInPlace) {
  DeviceList* list = nullptr;
  int32_t count = -1;
  ASSERT_EQ(QXGetDeviceList(0, &list, &count), QX_SUCCESS);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(count, 2);
  EXPECT_EQ(qx::DriverBlocksHeld(), 2u + 2u * 5u);  // head, nodes, five texts per node
  DeviceNode* first = list->pDeviceNode;
  ASSERT_NE(first, nullptr);
  EXPECT_STREQ(first->DeviceName, "usb:0x1234:0x5678:S1");
  EXPECT_STREQ(first->VendorName, "Vendor");
  EXPECT_STREQ(first->ModelName, "Model 1");
  EXPECT_STREQ(first->SerialNumber, "S1");
  EXPECT_STREQ(first->Interface, "usb");
  EXPECT_EQ(first->VID, 0x1234u);
  EXPECT_EQ(first->PID, 0x5678u);
  EXPECT_EQ(first->Address, nullptr);
  // The nodes are one array in a single block, linked in order. That is why the block count above
  // has one for all nodes, and why a node cannot be freed by itself.
  ASSERT_EQ(first->pNext, first + 1);
  EXPECT_STREQ(first->pNext->DeviceName, "usb:0x1234:0x5678");
  EXPECT_EQ(first->pNext->pNext, nullptr);

  // Handed back in: the same blocks are refilled and the head word is set to 0.
  char* nameBlock = first->DeviceName;
  // Stale values in the name, the second node's VID and the head word prove that the refill writes
  // each of them, while the pointer checks prove that it allocates nothing.
  std::strcpy(nameBlock, "stale");
  first->pNext->VID = 0;
  list->wReserved = 77;
  DeviceList* again = list;
  ASSERT_EQ(QXGetDeviceList(0, &again, &count), QX_SUCCESS);
  EXPECT_EQ(again, list);
  EXPECT_EQ(count, 2);
  EXPECT_EQ(list->wReserved, 0);
  EXPECT_EQ(first->DeviceName, nameBlock);
  EXPECT_STREQ(nameBlock, "usb:0x1234:0x5678:S1");
  EXPECT_EQ(first->pNext->VID, 0x1234u);
  EXPECT_EQ(qx::DriverBlocksHeld(), 12u);

  // A list shorter than the device list is filled as far as it goes.
  first->pNext = nullptr;
  // The refill follows pNext, so cutting the link limits it to one node. The cut frees nothing:
  // all 12 blocks stay held, and freeing the name leaves 11.
  ASSERT_EQ(QXGetDeviceList(0, &again, &count), QX_SUCCESS);
  EXPECT_EQ(count, 1);

  EXPECT_EQ(QXMemFree(0, nameBlock), QX_SUCCESS);
  EXPECT_EQ(qx::DriverBlocksHeld(), 11u);
  int foreign = 0;
  // A pointer the driver did not hand out, and null, are both accepted with success and leave the
  // count of held blocks alone.
  EXPECT_EQ(QXMemFree(0, &foreign), QX_SUCCESS);
  EXPECT_EQ(QXMemFree(0, nullptr), QX_SUCCESS);
  EXPECT_EQ(qx::DriverBlocksHeld(), 11u);
}

TEST_F(DeviceListTest, AllocationFailureReturnsEveryBlock) {
  // Fail each allocation of the list in turn: head, nodes, and the texts of both nodes.
  for (uint32_t ok = 0; ok < 12; ++ok) {
    DeviceList* list = nullptr;
    int32_t count = -1;
    // The first `ok` allocations succeed and the next one fails: 0 stops at the head, 1 at the
    // nodes, 11 at the last text of the second node. With 12 the list would be complete, so the
    // loop ends before it.
    qx::FailAllocationsAfter(ok);
    EXPECT_EQ(QXGetDeviceList(0, &list, &count), QX_ALLOCATE_MEMORY_FAILED) << "after " << ok;
    qx::FailAllocationsClear();
    EXPECT_EQ(list, nullptr);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(qx::DriverBlocksHeld(), 0u) << "after " << ok;
  }
}

TEST(DeviceList, NoDevicesHandsOutNothing) {
  FakeDriver world;
  ASSERT_EQ(world.StartDriver(1), QX_SUCCESS);
  DeviceList* list = nullptr;
  int32_t count = -1;
  EXPECT_EQ(QXGetDeviceList(0, &list, &count), QX_SUCCESS);
  EXPECT_EQ(list, nullptr);
  EXPECT_EQ(count, 0);
}

TEST(DeviceList, BeforeDriverStart) {
  FakeDriver world;
  world.AddUsbDevice("S1");
  DeviceList* list = nullptr;
  int32_t count = -1;
  // No memory table exists to hand out a new list.
  EXPECT_EQ(world.GetDeviceList(&list, &count), QX_NOT_FIND_SCANNER);
  EXPECT_EQ(list, nullptr);
  EXPECT_EQ(count, 0);

  // A list of the application's own is refilled through a temporary manager.
  char name[256] = {}, vendor[64] = {}, model[64] = {}, serial[128] = {}, iface[10] = {};
  // The node points at the application's own buffers and the refill writes into them, which is why
  // this works without a memory table.
  DeviceNode node{name, vendor, model, serial, iface, 0, 0, nullptr, nullptr};
  DeviceList own{5, &node};
  DeviceList* ownPtr = &own;
  EXPECT_EQ(world.GetDeviceList(&ownPtr, &count), QX_SUCCESS);
  EXPECT_EQ(count, 1);
  EXPECT_STREQ(name, "usb:0x1234:0x5678:S1");
  // The temporary manager is gone after the call, so listing devices does not leave the driver
  // looking started.
  EXPECT_EQ(qx::GetDeviceManager(), nullptr);

  // Either output pointer being null is rejected, even with a usable list in the other argument.
  EXPECT_EQ(world.GetDeviceList(nullptr, &count), QX_PARAMETER_CHECK_ERROR);
  EXPECT_EQ(world.GetDeviceList(&ownPtr, nullptr), QX_PARAMETER_CHECK_ERROR);
}

}  // namespace
