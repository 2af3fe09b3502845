// The virtual bus: claims, dead handles after an unplug, and the interrupt read's wait, notify
// and cancel, with a minimal device of the test's own.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <thread>

#include "platform/UsbVirtual.h"
#include "support/Watchdog.h"

using namespace qx;
using namespace std::chrono_literals;

namespace {

// A minimal device with one string, fixed answers to control and bulk requests, and a queue of
// one-byte interrupt reports. The queue has a mutex because a test may add a report on one thread
// while another waits for it.
class FakeDevice : public VirtualUsbDevice {
 public:
  explicit FakeDevice(uint16_t product = 0x0001) : product_(product) {}
  UsbDeviceDescriptor DeviceDescriptor() override {
    UsbDeviceDescriptor d;
    d.idVendor = 0x1234;
    d.idProduct = product_;
    d.iProduct = 2;
    return d;
  }
  bool StringDescriptor(uint8_t index, uint16_t, std::vector<uint8_t>* out) override {
    // Only the index named by iProduct exists; false reaches the caller as kUsbStall.
    if (index != 2) return false;
    *out = UsbStringDescriptorFromUtf8("Fake");
    return true;
  }
  uint32_t SpeedMbps() override { return 12; }
  // Returning kUsbNoDevice is how a device tells the bus that it has gone; the bus then drops it
  // without a detach call.
  int32_t ControlOut(const UsbSetup&, const uint8_t*, uint16_t) override { return vanish ? kUsbNoDevice : kUsbOk; }
  int32_t ControlIn(const UsbSetup&, uint8_t* data, uint16_t length, uint32_t* transferred) override {
    if (length > 0) data[0] = 0x5A;
    *transferred = length > 0 ? 1 : 0;
    return kUsbOk;
  }
  int32_t BulkOut(const uint8_t*, uint32_t length, uint32_t* transferred) override {
    *transferred = length;
    return kUsbOk;
  }
  int32_t BulkIn(uint8_t* data, uint32_t length, uint32_t* transferred) override {
    for (uint32_t i = 0; i < length; ++i) data[i] = static_cast<uint8_t>(i);
    *transferred = length;
    return kUsbOk;
  }
  int32_t InterruptIn(uint8_t* data, uint32_t length, uint32_t* transferred) override {
    std::lock_guard<std::mutex> lock(mutex_);
    // Means that there is no report yet, not that the read failed: it stays pending until
    // VirtualUsbNotify announces one.
    if (reports_.empty()) return kUsbTimeout;
    data[0] = reports_.front();
    reports_.pop_front();
    *transferred = length < 1 ? length : 1;
    return kUsbOk;
  }
  void OnAttach() override { ++attaches; }
  // Queues the report before notifying, so that it is there when the bus asks. The lock is given
  // back first, since InterruptIn takes the same mutex and would deadlock if called from within
  // the notification.
  void Report(uint8_t value) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      reports_.push_back(value);
    }
    VirtualUsbNotify(this);
  }
  std::atomic<bool> vanish{false};
  std::atomic<int> attaches{0};

 private:
  uint16_t product_;
  std::mutex mutex_;
  std::deque<uint8_t> reports_;
};

// Puts one fake device on the bus for each test. Port 0 leaves the choice of port to the bus,
// which gives it port 1.
class VirtualBus : public ::testing::Test {
 protected:
  void SetUp() override {
    device = std::make_shared<FakeDevice>();
    ASSERT_EQ(VirtualUsbAttach(device, 0, &path), kUsbOk);
  }
  // Handles are closed before the devices go. A test that closes one itself must also take it out
  // of the list, or it would be closed twice here.
  void TearDown() override {
    for (UsbDevice* h : handles) usb.close(h);
    VirtualUsbDetachAll();
  }
  UsbDevice* Open() {
    UsbDevice* h = nullptr;
    // An EXPECT, as ASSERT macros need a function that returns void; after a failure the caller
    // receives whatever h holds, which may be null.
    EXPECT_EQ(usb.open(path.c_str(), &h), kUsbOk);
    if (h != nullptr) handles.push_back(h);
    return h;
  }
  const UsbBackend& usb = UsbVirtualBackend();
  std::shared_ptr<FakeDevice> device;
  std::string path;
  std::vector<UsbDevice*> handles;
};

}  // namespace

TEST_F(VirtualBus, EnumeratesByIdsOnBusZero) {
  auto other = std::make_shared<FakeDevice>(0x0002);
  std::string otherPath;
  ASSERT_EQ(VirtualUsbAttach(other, 7, &otherPath), kUsbOk);
  // Bus 0 and the port, then this process: another process's virtual device is another device.
  const std::string self = "@" + std::to_string(getpid());
  EXPECT_EQ(path, "usb:000:001" + self);
  EXPECT_EQ(otherPath, "usb:000:007" + self);
  // Vendor and product must match as a pair. The second entry has the fixture device's product
  // under a foreign vendor, so only the first finds anything.
  const UsbId ids[] = {{0x1234, 0x0002}, {0x9999, 0x0001}};
  std::vector<UsbDeviceInfo> found;
  ASSERT_EQ(usb.enumerate(ids, 2, &found), kUsbOk);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].path, otherPath);
  EXPECT_EQ(found[0].productId, 0x0002);
  // A port holds one device, and a device sits in one port.
  EXPECT_EQ(VirtualUsbAttach(std::make_shared<FakeDevice>(), 7, nullptr), kUsbBusy);
  // Port 9 is free, but this device already sits in port 7.
  EXPECT_EQ(VirtualUsbAttach(other, 9, nullptr), kUsbBusy);
  EXPECT_EQ(VirtualUsbAttach(nullptr, 0, nullptr), kUsbInvalid);
}

// A device that stands for one shared with other processes is named by the name they share, not
// by this process, so its lock is the system's and outlives this process's handles.
TEST_F(VirtualBus, ASharedDeviceIsNamedByItsSharedNameAlone) {
  std::string shared;
  ASSERT_EQ(VirtualUsbAttachShared(std::make_shared<FakeDevice>(0x0003), 5, "scan4", &shared), kUsbOk);
  EXPECT_EQ(shared, "usb:000:005=scan4");
  // The shared name after = takes the place of @ and the process id, so the path reads the same in
  // every process.
  EXPECT_FALSE(UsbPathIsProcessLocal(shared.c_str()));
  EXPECT_TRUE(UsbPathIsProcessLocal(path.c_str()));
  UsbDevice* h = nullptr;
  ASSERT_EQ(usb.open(shared.c_str(), &h), kUsbOk);
  // Opened without the helper, so it is listed by hand for TearDown to close.
  handles.push_back(h);
  // Only letters and digits, so that the path (and the lock name made of it) means one device.
  for (const char* bad : {"", "a/b", "a b", "x=y", "123456789012345678901234567890123"}) {
    // The last name has 33 digits: its characters are allowed, its length is not.
    EXPECT_EQ(VirtualUsbAttachShared(std::make_shared<FakeDevice>(), 0, bad, nullptr), kUsbInvalid) << bad;
  }
  EXPECT_EQ(VirtualUsbAttachShared(std::make_shared<FakeDevice>(), 5, "other", nullptr), kUsbBusy);
}

TEST_F(VirtualBus, DescriptorsStringsAndSpeed) {
  UsbDevice* h = Open();
  UsbDeviceDescriptor d;
  ASSERT_EQ(usb.deviceDescriptor(h, &d), kUsbOk);
  EXPECT_EQ(d.idVendor, 0x1234);
  char text[64];
  EXPECT_EQ(usb.stringDescriptor(h, 2, 0x0409, text, sizeof text), kUsbOk);
  EXPECT_STREQ(text, "Fake");
  // The device's refusal comes back as a stall, and the buffer is cleared of the earlier "Fake".
  EXPECT_EQ(usb.stringDescriptor(h, 3, 0x0409, text, sizeof text), kUsbStall);
  EXPECT_STREQ(text, "");
  // In USB, index 0 holds the list of languages and not a string.
  EXPECT_EQ(usb.stringDescriptor(h, 0, 0x0409, text, sizeof text), kUsbInvalid);
  EXPECT_EQ(usb.speedMbps(h), 12u);
  UsbDevice* missing = nullptr;
  EXPECT_EQ(usb.open("usb:000:200", &missing), kUsbNotFound);
}

TEST_F(VirtualBus, OneHandleAtATimeHoldsTheInterface) {
  UsbDevice* first = Open();
  UsbDevice* second = Open();  // another process, as far as the device can tell
  uint8_t buffer[4];
  uint32_t moved = 0;
  // Bulk and interrupt transfers need a claim by this very handle; an open handle is not enough.
  EXPECT_EQ(usb.bulkRead(first, buffer, 4, &moved, 100), kUsbNotClaimed);
  EXPECT_EQ(usb.interruptStart(first, 8), kUsbNotClaimed);
  // Control requests need no claim.
  EXPECT_EQ(usb.controlOut(first, UsbSetup{0x40, 4, 0, 0}, buffer, 4, 100), kUsbOk);

  // Claims are counted per handle: this and the next line bring the count to 2, and it takes two
  // releases before the other handle can claim.
  ASSERT_EQ(usb.claimInterface(first), kUsbOk);
  ASSERT_EQ(usb.claimInterface(first), kUsbOk);  // the lock and the button wait
  EXPECT_EQ(usb.claimInterface(second), kUsbBusy);
  EXPECT_EQ(usb.bulkRead(first, buffer, 4, &moved, 100), kUsbOk);
  EXPECT_EQ(moved, 4u);
  EXPECT_EQ(usb.releaseInterface(first), kUsbOk);
  EXPECT_EQ(usb.claimInterface(second), kUsbBusy);  // still one claim left
  EXPECT_EQ(usb.releaseInterface(first), kUsbOk);
  EXPECT_EQ(usb.releaseInterface(first), kUsbOk);  // without a claim: nothing
  EXPECT_EQ(usb.claimInterface(second), kUsbOk);
  EXPECT_EQ(usb.bulkRead(first, buffer, 4, &moved, 100), kUsbNotClaimed);
  // Closing a handle that holds the interface gives it back.
  usb.close(second);
  // It was opened last and so sits at the back of the list; TearDown must not close it again.
  handles.pop_back();
  EXPECT_EQ(usb.claimInterface(first), kUsbOk);
}

TEST_F(VirtualBus, UnpluggedHandlesStayDeadAndTheDeviceComesBackOnItsPort) {
  UsbDevice* h = Open();
  ASSERT_EQ(usb.claimInterface(h), kUsbOk);
  EXPECT_EQ(usb.check(h), kUsbOk);
  device->vanish = true;  // the device drops off in the middle of a request
  EXPECT_EQ(usb.controlOut(h, UsbSetup{0x40, 4, 0, 0}, nullptr, 0, 100), kUsbNoDevice);
  // One such answer is enough: the handle is dead, enumeration no longer lists the device, and its
  // path cannot be opened.
  EXPECT_EQ(usb.check(h), kUsbNoDevice);
  uint8_t buffer[4];
  uint32_t moved = 0;
  EXPECT_EQ(usb.bulkRead(h, buffer, 4, &moved, 100), kUsbNoDevice);
  const UsbId ids[] = {{0x1234, 0x0001}};
  std::vector<UsbDeviceInfo> found;
  ASSERT_EQ(usb.enumerate(ids, 1, &found), kUsbOk);
  EXPECT_TRUE(found.empty());
  UsbDevice* none = nullptr;
  EXPECT_EQ(usb.open(path.c_str(), &none), kUsbNotFound);

  // Must come before the new attach, or the next control request would drop the device again.
  device->vanish = false;
  std::string again;
  // Asks for port 1 by number, as the path is built from the port and should come out the same.
  ASSERT_EQ(VirtualUsbAttach(device, 1, &again), kUsbOk);
  EXPECT_EQ(again, path);
  // One attach from SetUp and one from here.
  EXPECT_EQ(device->attaches.load(), 2);
  EXPECT_EQ(usb.check(h), kUsbNoDevice);  // the old handle does not come back
  UsbDevice* fresh = Open();
  EXPECT_EQ(usb.check(fresh), kUsbOk);
  EXPECT_EQ(usb.claimInterface(fresh), kUsbOk);  // the dead handle's claim went with it
  EXPECT_EQ(VirtualUsbDetach(path), kUsbOk);
  EXPECT_EQ(VirtualUsbDetach(path), kUsbNotFound);
}

TEST_F(VirtualBus, InterruptReadStaysPendingUntilAReport) {
  qxtest::Watchdog dog(10s);
  UsbDevice* h = Open();
  ASSERT_EQ(usb.claimInterface(h), kUsbOk);
  uint8_t report[8] = {};
  uint32_t moved = 0;
  EXPECT_EQ(usb.interruptWait(h, report, 8, &moved, 0), kUsbInvalid);  // none started
  EXPECT_EQ(usb.interruptStart(h, 0), kUsbInvalid);
  EXPECT_EQ(usb.interruptStart(h, kUsbMaxInterruptLength + 1), kUsbInvalid);
  ASSERT_EQ(usb.interruptStart(h, 8), kUsbOk);
  EXPECT_EQ(usb.interruptStart(h, 8), kUsbBusy);
  // A timeout ends only the wait. The same read stays pending through both and is completed by the
  // report below.
  EXPECT_EQ(usb.interruptWait(h, report, 8, &moved, 0), kUsbTimeout);
  EXPECT_EQ(usb.interruptWait(h, report, 8, &moved, 20), kUsbTimeout);

  // The delay gives the main thread time to be inside the endless wait when the report arrives.
  std::thread presser([&] {
    std::this_thread::sleep_for(20ms);
    device->Report(0x42);
  });
  EXPECT_EQ(usb.interruptWait(h, report, 8, &moved, kUsbWaitForever), kUsbOk);
  presser.join();
  EXPECT_EQ(moved, 1u);
  EXPECT_EQ(report[0], 0x42);
  EXPECT_EQ(usb.interruptWait(h, report, 8, &moved, 0), kUsbInvalid);  // collected

  // A report that is already there completes the read at once.
  device->Report(0x43);
  // The report was queued while no read was pending; starting one picks it up, so even a wait of 0
  // succeeds.
  ASSERT_EQ(usb.interruptStart(h, 8), kUsbOk);
  EXPECT_EQ(usb.interruptWait(h, report, 8, &moved, 0), kUsbOk);
  EXPECT_EQ(report[0], 0x43);
}

TEST_F(VirtualBus, CancelReleaseAndUnplugEndAWaitingRead) {
  qxtest::Watchdog dog(10s);
  UsbDevice* h = Open();
  ASSERT_EQ(usb.claimInterface(h), kUsbOk);
  uint8_t report[8];
  uint32_t moved = 0;

  struct Case {
    const char* what;
    std::function<void()> end;
    int32_t result;
    // Set where ending the read also gave up the claim, which the next interruptStart needs.
    bool claimAgain;
  };
  // The order matters, as all cases share one handle: cancelling keeps the claim, releasing needs
  // a new one, and the unplug kills the handle and so has to come last.
  const Case cases[] = {
      {"cancel from another thread", [&] { usb.interruptCancel(h); }, kUsbCancelled, false},
      {"release of the last claim", [&] { usb.releaseInterface(h); }, kUsbCancelled, true},
      {"unplug", [&] { VirtualUsbDetach(path); }, kUsbNoDevice, false},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(usb.interruptStart(h, 8), kUsbOk) << c.what;
    std::thread other([&] {
      std::this_thread::sleep_for(20ms);
      c.end();
    });
    // The wait has no time limit, so only the other thread's action can end it, or the watchdog.
    EXPECT_EQ(usb.interruptWait(h, report, 8, &moved, kUsbWaitForever), c.result) << c.what;
    // Joined before claiming again, so that the release has fully returned and cannot take the new
    // claim away.
    other.join();
    if (c.claimAgain) {
      ASSERT_EQ(usb.claimInterface(h), kUsbOk);
    }
  }
}

TEST_F(VirtualBus, ACancelledReadMakesRoomForTheNext) {
  UsbDevice* h = Open();
  ASSERT_EQ(usb.claimInterface(h), kUsbOk);
  ASSERT_EQ(usb.interruptStart(h, 8), kUsbOk);
  usb.interruptCancel(h);
  usb.interruptCancel(h);  // twice is harmless
  // Arrives between the cancel and the next start, so it stays in the device's queue and goes to
  // the new read; the cancelled one must not swallow it.
  device->Report(0x11);
  ASSERT_EQ(usb.interruptStart(h, 8), kUsbOk);
  uint8_t report[8];
  uint32_t moved = 0;
  EXPECT_EQ(usb.interruptWait(h, report, 8, &moved, 0), kUsbOk);
  EXPECT_EQ(report[0], 0x11);
}
