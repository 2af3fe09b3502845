// Writes the seed corpus of the device-answers fuzz target: the virtual scanner's answers to the
// target's questions, recorded in the form the target replays (each command's data-in bytes,
// then its status byte), for a device without a record and with one in each layout. The replay
// of each seed must open the device as the scanner did.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/Usb.h"
#include "platform/UsbVirtual.h"
#include "sim/VirtualScanner.h"
#include "support/DeviceAnswers.h"
#include "support/FuzzIo.h"

namespace {

namespace fs = std::filesystem;

// The command layer over the virtual bus, keeping what the device sent.
class RecordingIo : public qx::IoObject, private qx::CommandCarrier {
 public:
  explicit RecordingIo(const std::string& path) : IoObject(qxfuzz::kFuzzControlId) {
    const qx::UsbBackend& usb = qx::UsbService();
    ready_ = usb.open(path.c_str(), &device_) == qx::kUsbOk && usb.claimInterface(device_) == qx::kUsbOk;
  }
  ~RecordingIo() override {
    if (device_ != nullptr) qx::UsbService().close(device_);
  }
  bool Ready() const { return ready_; }
  const std::vector<uint8_t>& Answers() const { return answers_; }

  bool DoIo(const qx::CommandBlock& block, uint8_t* buffer, uint32_t readLength,
            uint32_t writeLength) override {
    return RunCommand(*this, block, buffer, readLength, writeLength);
  }
  bool GetButtonStatus(uint8_t* status) override {
    std::memset(status, 0, 8);
    return true;
  }
  bool IoLockStart() override { return true; }
  bool IoLockEnd() override { return true; }

 private:
  static constexpr uint32_t kTimeoutMs = 2000;
  bool SendCommand(const uint8_t* block, uint32_t length) override {
    return qx::UsbService().controlOut(device_, qx::UsbSetup{0x40, 4, 0, 0}, block,
                                       static_cast<uint16_t>(length), kTimeoutMs) == qx::kUsbOk;
  }
  bool ReceiveData(uint8_t* buffer, uint32_t length, uint32_t* received) override {
    *received = 0;
    const bool ok = qx::UsbService().bulkRead(device_, buffer, length, received, kTimeoutMs) == qx::kUsbOk;
    answers_.insert(answers_.end(), buffer, buffer + *received);
    return ok;
  }
  bool SendDataPhase(const uint8_t* buffer, uint32_t length, uint32_t* written) override {
    return qx::UsbService().bulkWrite(device_, buffer, length, written, kTimeoutMs) == qx::kUsbOk;
  }
  bool ReceiveStatus(uint8_t* status, uint32_t length, uint32_t* received) override {
    const bool ok = qx::UsbService().bulkRead(device_, status, length, received, kTimeoutMs) == qx::kUsbOk;
    if (ok && *received >= 3) answers_.push_back(status[2]);
    return ok;
  }
  void Resynchronise() override {}

  qx::UsbDevice* device_ = nullptr;
  bool ready_ = false;
  std::vector<uint8_t> answers_;
};

TEST(FuzzSeedCorpus, WritesDeviceAnswerSeeds) {
  const fs::path dir = fs::path(QXDRV_BINARY_DIR) / "fuzz-corpus" / "device_answers_fuzz";
  fs::create_directories(dir);
  qx::SelectUsbBus(qx::UsbBus::Virtual);
  for (uint8_t layout : {0, 1, 2}) {
    SCOPED_TRACE(static_cast<int>(layout));
    qx::ScannerProfile profile = qx::DefaultScannerProfile();
    profile.SetNvm(layout);
    auto scanner = qx::VirtualScanner::Create(profile);
    ASSERT_EQ(scanner->Attach(), qx::kUsbOk);
    std::vector<uint8_t> answers;
    {
      RecordingIo io(scanner->Path());
      ASSERT_TRUE(io.Ready());
      EXPECT_TRUE(qxfuzz::AskDevice(io));
      answers = io.Answers();
    }
    qx::VirtualUsbDetachAll();
    // The replay meets the same commands and opens the device the same way.
    qxfuzz::FuzzIo replay(answers.data(), answers.size());
    EXPECT_TRUE(qxfuzz::AskDevice(replay));
    EXPECT_EQ(replay.Left(), 0u);
    const fs::path file = dir / ("nvm-layout-" + std::to_string(layout) + ".bin");
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(answers.data()), static_cast<std::streamsize>(answers.size()));
  }
  qx::SelectUsbBus(qx::UsbBus::System);
}

}  // namespace
