// The USB service's shared forms and its libusb implementation, as far as a machine without
// scanners allows.
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <string>

#include "device/ModelIds.h"
#include "platform/Usb.h"

using namespace qx;

namespace {

// Reduces a path to what survives in a lock name. The cast matters because isalnum is undefined
// for negative char values.
std::string LettersAndDigits(const std::string& path) {
  std::string out;
  for (char c : path) {
    if (std::isalnum(static_cast<unsigned char>(c))) out += c;
  }
  return out;
}

// Builds a string descriptor: total length, type 3, then each unit low byte first, so {'A'} gives
// 04 03 41 00. The length is one byte, so more than 126 units would wrap it.
std::vector<uint8_t> Utf16Descriptor(std::initializer_list<uint16_t> units) {
  std::vector<uint8_t> d{static_cast<uint8_t>(2 + 2 * units.size()), 3};
  for (uint16_t u : units) {
    d.push_back(static_cast<uint8_t>(u));
    d.push_back(static_cast<uint8_t>(u >> 8));
  }
  return d;
}

}  // namespace

TEST(UsbLibusb, EnumerationWithoutScannersIsAnEmptyList) {
  const UsbId ids[] = {{kBrandVendorId, kKVR4200ProductId}};
  // The old entry shows that enumerate replaces the list and does not add to it.
  std::vector<UsbDeviceInfo> found{UsbDeviceInfo{"stale", 1, 2, 3}};
  EXPECT_EQ(UsbLibusbBackend().enumerate(ids, 1, &found), kUsbOk);
  EXPECT_TRUE(found.empty());
  // No ids asked for: nothing found, not everything.
  EXPECT_EQ(UsbLibusbBackend().enumerate(nullptr, 0, &found), kUsbOk);
  EXPECT_TRUE(found.empty());
  // A null table is accepted only together with a count of 0.
  EXPECT_EQ(UsbLibusbBackend().enumerate(nullptr, 1, &found), kUsbInvalid);
}

TEST(UsbLibusb, OpeningAMissingPathFailsCleanly) {
  // Starts as something other than null so that the check below sees the failed open write null.
  UsbDevice* device = reinterpret_cast<UsbDevice*>(1);
  EXPECT_EQ(UsbLibusbBackend().open("usb:001:001.002", &device), kUsbNotFound);
  EXPECT_EQ(device, nullptr);
  // Malformed text counts as a path that is not there; only a null pointer is an invalid argument.
  EXPECT_EQ(UsbLibusbBackend().open("not a path", &device), kUsbNotFound);
  EXPECT_EQ(UsbLibusbBackend().open(nullptr, &device), kUsbInvalid);
  // Opening again after failures still works the same (the shared context was given back).
  EXPECT_EQ(UsbLibusbBackend().open("usb:001:001", &device), kUsbNotFound);
}

TEST(UsbLibusb, OperationsRefuseAForeignOrNullDevice) {
  const UsbBackend& usb = UsbLibusbBackend();
  UsbDevice foreign;
  // Marks the device as belonging to the other backend, which is what the libusb functions must
  // notice before they use it as their own.
  foreign.backend = &UsbVirtualBackend();
  uint8_t buffer[8];
  // The 99 shows that a refused read still sets the count to 0.
  uint32_t moved = 99;
  for (UsbDevice* d : {static_cast<UsbDevice*>(nullptr), &foreign}) {
    EXPECT_EQ(usb.claimInterface(d), kUsbInvalid);
    EXPECT_EQ(usb.bulkRead(d, buffer, sizeof buffer, &moved, 10), kUsbInvalid);
    EXPECT_EQ(moved, 0u);
    EXPECT_EQ(usb.interruptStart(d, 8), kUsbInvalid);
    EXPECT_EQ(usb.check(d), kUsbInvalid);
    EXPECT_EQ(usb.speedMbps(d), 0u);
    // Nothing is compared for these two; the test is that they return for a null and a foreign
    // device.
    usb.interruptCancel(d);
    usb.close(d);
  }
}

TEST(UsbService, SelectionChoosesTheTable) {
  // Expects the default, so an earlier test in this process must not leave the virtual bus
  // selected.
  EXPECT_EQ(SelectedUsbBus(), UsbBus::System);
  EXPECT_EQ(&UsbService(), &UsbLibusbBackend());
  SelectUsbBus(UsbBus::Virtual);
  EXPECT_EQ(&UsbService(), &UsbVirtualBackend());
  SelectUsbBus(UsbBus::System);
  EXPECT_EQ(&UsbService(), &UsbLibusbBackend());
}

TEST(UsbService, DevicePathsKeepPortsApartInTheLockName) {
  // Without padding, ports 1.14 and 11.4 on bus 1 would both reduce to usb1114. Three digits a
  // number give usb001001014 and usb001011004.
  const uint8_t a[] = {1, 14};
  const uint8_t b[] = {11, 4};
  EXPECT_EQ(UsbFormatPath(1, a, 2), "usb:001:001.014");
  EXPECT_EQ(UsbFormatPath(1, b, 2), "usb:001:011.004");
  EXPECT_NE(LettersAndDigits(UsbFormatPath(1, a, 2)), LettersAndDigits(UsbFormatPath(1, b, 2)));
  // The largest value in each place still fits three digits, so the padding never gives way.
  const uint8_t c[] = {255, 255, 255, 255, 255, 255, 255};
  EXPECT_EQ(UsbFormatPath(255, c, 7), "usb:255:255.255.255.255.255.255.255");
  EXPECT_EQ(UsbFormatPath(3, nullptr, 0), "usb:003");
}

TEST(UsbService, DeviceDescriptorRoundTrip) {
  UsbDeviceDescriptor d;
  d.idVendor = 0x3A5C;
  d.idProduct = 0x8100;
  d.bcdDevice = 0x0123;
  d.iSerialNumber = 3;
  uint8_t raw[18];
  UsbBuildDeviceDescriptor(d, raw);
  // The vendor id travels low byte first: 0x3A5C is 5C at offset 8 and 3A at offset 9.
  EXPECT_EQ(raw[8], 0x5C);
  EXPECT_EQ(raw[9], 0x3A);
  UsbDeviceDescriptor back;
  ASSERT_TRUE(UsbParseDeviceDescriptor(raw, sizeof raw, &back));
  EXPECT_EQ(back.idVendor, 0x3A5C);
  EXPECT_EQ(back.idProduct, 0x8100);
  EXPECT_EQ(back.bcdDevice, 0x0123);
  EXPECT_EQ(back.iSerialNumber, 3);
  // The descriptor has 18 bytes, and one fewer is refused even though every field checked above
  // lies within the first 17.
  EXPECT_FALSE(UsbParseDeviceDescriptor(raw, 17, &back));
  raw[1] = 2;  // a configuration descriptor is not a device descriptor
  EXPECT_FALSE(UsbParseDeviceDescriptor(raw, sizeof raw, &back));
}

TEST(UsbService, StringDescriptorsBecomeUtf8) {
  struct Case {
    const char* what;
    std::vector<uint8_t> descriptor;
    // Room offered for the text, terminator included; the real buffer has 64 bytes in each case.
    size_t size;
    bool ok;
    const char* text;
  };
  // The pair D83D DE00 is 0x10000 + (0x3D << 10) + 0x200 = U+1F600, four bytes in UTF-8. In the
  // cut case, size 3 leaves one byte after "A" and the terminator, too few for the three of
  // U+20AC, so it is dropped whole. The shorter of bLength and the bytes read decides where the
  // text ends.
  const Case cases[] = {
      {"ascii", Utf16Descriptor({'K', 'V', 'R'}), 64, true, "KVR"},
      {"two- and three-byte forms", Utf16Descriptor({0x00E9, 0x20AC}), 64, true, "\xC3\xA9\xE2\x82\xAC"},
      {"surrogate pair", Utf16Descriptor({0xD83D, 0xDE00}), 64, true, "\xF0\x9F\x98\x80"},
      {"unpaired high surrogate", Utf16Descriptor({0xD83D, 'A'}), 64, true, "\xEF\xBF\xBD" "A"},
      {"unpaired low surrogate", Utf16Descriptor({0xDE00}), 64, true, "\xEF\xBF\xBD"},
      {"high surrogate at the end", Utf16Descriptor({'A', 0xD83D}), 64, true, "A\xEF\xBF\xBD"},
      {"code unit 0 ends the text", Utf16Descriptor({'A', 0, 'B'}), 64, true, "A"},
      {"cut at a character boundary", Utf16Descriptor({'A', 0x20AC}), 3, true, "A"},
      {"room for exactly one", Utf16Descriptor({'A', 'B'}), 2, true, "A"},
      {"empty string", Utf16Descriptor({}), 64, true, ""},
      {"odd length drops the half unit", {5, 3, 'A', 0, 'B'}, 64, true, "A"},
      {"bLength beyond the bytes read", {200, 3, 'A', 0}, 64, true, "A"},
      {"wrong type", {4, 2, 'A', 0}, 64, false, ""},
      {"bLength below the head", {1, 3}, 64, false, ""},
      {"too short to hold a head", {4}, 64, false, ""},
  };
  for (const Case& c : cases) {
    char out[64];
    // The filling proves that a refused descriptor leaves an empty string too, not old contents.
    std::memset(out, 'x', sizeof out);
    EXPECT_EQ(UsbStringDescriptorToUtf8(c.descriptor.data(), c.descriptor.size(), out, c.size), c.ok) << c.what;
    EXPECT_STREQ(out, c.text) << c.what;
  }
}

TEST(UsbService, Utf8BecomesAStringDescriptor) {
  auto d = UsbStringDescriptorFromUtf8("S\xC3\xA9\xF0\x9F\x98\x80");
  // Four units: one for S, one for é and a surrogate pair for the last character, so 10 bytes with
  // the head.
  ASSERT_EQ(d.size(), 2u + 2 * 4);
  EXPECT_EQ(d[0], d.size());
  EXPECT_EQ(d[1], 3);
  char back[32];
  ASSERT_TRUE(UsbStringDescriptorToUtf8(d.data(), d.size(), back, sizeof back));
  EXPECT_STREQ(back, "S\xC3\xA9\xF0\x9F\x98\x80");

  // Invalid UTF-8 (a lone continuation byte, a truncated sequence, an overlong form) becomes
  // U+FFFD, one per bad byte.
  d = UsbStringDescriptorFromUtf8("\x80" "A\xC3");
  ASSERT_TRUE(UsbStringDescriptorToUtf8(d.data(), d.size(), back, sizeof back));
  // The literal is split before the A because a hex escape would take it as a further digit.
  EXPECT_STREQ(back, "\xEF\xBF\xBD" "A\xEF\xBF\xBD");
  d = UsbStringDescriptorFromUtf8("\xC0\xAF");
  EXPECT_EQ(d.size(), 2u + 2 * 2);

  // 126 code units fit; a pair that would cross the limit is left out whole.
  std::string longText(125, 'a');
  d = UsbStringDescriptorFromUtf8(longText + "\xF0\x9F\x98\x80");
  // The pair would make 127 units. One more unit would fit, but half a pair is no character.
  EXPECT_EQ(d.size(), 2u + 2 * 125);
  d = UsbStringDescriptorFromUtf8(std::string(300, 'b'));
  // The text is cut to 126 units: 2 + 2 * 126 = 254, the largest even length one byte can hold.
  EXPECT_EQ(d.size(), 254u);
  EXPECT_EQ(d[0], 254);
}
