// A scripted transport for the command layer: each command takes the next answer of the script,
// the device's transfers to the host queue up as they would on the bus (data, then status), and
// every command block and data phase is recorded.
#pragma once
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <deque>
#include <string>
#include <unistd.h>
#include <optional>
#include <stdexcept>
#include <vector>

#include "device/IoObject.h"
#include "platform/DeviceLock.h"
#include "platform/ByteOrder.h"

namespace qxtest {

using Bytes = std::vector<uint8_t>;

struct Answer {
  std::optional<Bytes> data;  // the data-in transfer; default: the requested length, ControlID first
  uint8_t status = qx::kDeviceStatusGood;
  std::optional<uint16_t> statusId;  // default: the object's ControlID
  bool noStatus = false;             // the device sends no status phase
  bool failSend = false;             // the command block does not go out
  bool failData = false;             // the data-in transfer fails (its bytes are lost)
  bool failWrite = false;            // the data-out transfer fails
  std::optional<uint32_t> accept;    // bytes of data-out the device takes
  bool throwOnSend = false;
};

inline Answer Good() { return {}; }
inline Answer Status(uint8_t status) {
  Answer a;
  a.status = status;
  return a;
}
inline Answer Data(Bytes bytes) {
  Answer a;
  a.data = std::move(bytes);
  return a;
}

// A 44-byte sense block.
struct SenseFields {
  uint8_t response = 0x70;
  uint8_t key = 0;
  uint16_t ascAscq = 0;
  uint32_t senseInfo = 0;
  uint32_t width = 0, height = 0, size = 0, bytesPerLine = 0, scanMode = 0;
  uint16_t jpegDri = 0;
};

inline Bytes SenseBlock(const SenseFields& f) {
  Bytes b(qx::kSenseDataLength, 0);
  b[4] = f.response;
  b[5] = f.key;
  qx::PutBE16(&b[7], f.ascAscq);
  qx::PutBE32(&b[9], f.senseInfo);
  qx::PutBE32(&b[19], f.width);
  qx::PutBE32(&b[23], f.height);
  qx::PutBE32(&b[27], f.size);
  qx::PutBE16(&b[31], f.jpegDri);
  qx::PutBE32(&b[33], f.bytesPerLine);
  qx::PutBE32(&b[37], f.scanMode);
  return b;
}

inline Answer Sense(uint8_t key, uint16_t ascAscq, uint32_t senseInfo = 0) {
  SenseFields f;
  f.key = key;
  f.ascAscq = ascAscq;
  f.senseInfo = senseInfo;
  return Data(SenseBlock(f));
}

struct Exchange {
  qx::CommandBlock cdb;
  uint32_t readLength;
  uint32_t writeLength;
  Bytes out;  // data sent to the device
  Bytes Cdb() const { return Bytes(cdb.bytes, cdb.bytes + 12); }
};

class ScriptedIo : public qx::IoObject, private qx::CommandCarrier {
 public:
  explicit ScriptedIo(uint16_t controlId = 0x1234) : IoObject(controlId) {}

  // The command that fails its check condition is followed by its sense command.
  void Expect(Answer answer) { script.push_back(std::move(answer)); }
  void ExpectCheck(Answer sense) {
    Expect(Status(qx::kDeviceStatusCheckCondition));
    Expect(std::move(sense));
  }

  bool DoIo(const qx::CommandBlock& block, uint8_t* buffer, uint32_t readLength,
            uint32_t writeLength) override {
    readLength_ = readLength;
    writeLength_ = writeLength;
    return RunCommand(*this, block, buffer, readLength, writeLength);
  }
  bool GetButtonStatus(uint8_t* status) override {
    std::memset(status, 0, 8);
    return true;
  }
  bool CheckDevice() override {
    ++checkCalls;
    if (checkResults.empty()) return true;
    bool r = checkResults.front();
    checkResults.pop_front();
    return r;
  }
  bool InitializeDevice(qx::DeviceAddress* record) override {
    ++initCalls;
    if (failInit) {
      lastStatus = QX_NOT_FIND_SCANNER;
      return false;
    }
    // Like a transport, name the lock after the device path; an empty record gets a path of
    // this process's own so that parallel test processes never share a lock.
    if (record->DeviceLockName[0] == '\0') {
      // Shaped like a virtual device's path, so the lock file goes with the lock.
      std::string path = "usb:scripted@" + std::to_string(getpid());
      std::snprintf(record->DevicePath, sizeof record->DevicePath, "%s", path.c_str());
      GetLockName(path.c_str(), record->DeviceLockName, sizeof record->DeviceLockName);
    }
    return IoObject::InitializeDevice(record);
  }

  uint16_t Id() const { return ControlID; }
  bool DeferMultifeed() const { return deferMultifeed; }

  std::deque<Answer> script;
  std::vector<Exchange> log;
  std::deque<Bytes> toHost;  // transfers the device has queued for the host
  int resyncs = 0;
  int transferFailures = 0;
  int checkCalls = 0;
  int initCalls = 0;
  std::deque<bool> checkResults;
  bool failInit = false;

 private:
  bool SendCommand(const uint8_t* block, uint32_t length) override {
    EXPECT_EQ(length, 12u);
    Exchange e{};
    std::memcpy(e.cdb.bytes, block, 12);
    e.readLength = readLength_;
    e.writeLength = writeLength_;
    log.push_back(e);
    current_ = script.empty() ? Answer{} : script.front();
    if (!script.empty()) script.pop_front();
    if (current_.throwOnSend) throw std::runtime_error("transport fault");
    if (current_.failSend) return false;
    if (readLength_ && !current_.failData) {
      Bytes data;
      if (current_.data) {
        data = *current_.data;
        if (data.size() > readLength_) data.resize(readLength_);
      } else {
        data.assign(readLength_, 0);
        if (readLength_ >= 2) qx::PutBE16(data.data(), ControlID);
      }
      toHost.push_back(std::move(data));
    }
    if (!writeLength_) QueueStatus();
    return true;
  }
  bool ReceiveData(uint8_t* buffer, uint32_t length, uint32_t* received) override {
    *received = 0;
    if (current_.failData) {
      current_.failData = false;
      return false;
    }
    if (toHost.empty()) return false;
    Bytes t = std::move(toHost.front());
    toHost.pop_front();
    uint32_t n = std::min<uint32_t>(length, static_cast<uint32_t>(t.size()));
    if (n) std::memcpy(buffer, t.data(), n);
    *received = n;
    return true;
  }
  bool SendDataPhase(const uint8_t* buffer, uint32_t length, uint32_t* written) override {
    *written = 0;
    if (current_.failWrite) {
      QueueStatus();  // the device still ends the command
      return false;
    }
    uint32_t n = current_.accept ? std::min(*current_.accept, length) : length;
    log.back().out.assign(buffer, buffer + n);
    *written = n;
    QueueStatus();
    return true;
  }
  bool ReceiveStatus(uint8_t* status, uint32_t length, uint32_t* received) override {
    *received = 0;
    if (toHost.empty()) return false;
    Bytes t = std::move(toHost.front());
    toHost.pop_front();
    uint32_t n = std::min<uint32_t>(length, static_cast<uint32_t>(t.size()));
    if (n) std::memcpy(status, t.data(), n);
    *received = n;
    return true;
  }
  void Resynchronise() override {
    ++resyncs;
    toHost.clear();
  }
  void AfterTransferFailure() override { ++transferFailures; }

  void QueueStatus() {
    if (current_.noStatus) return;
    Bytes s(3);
    qx::PutBE16(s.data(), current_.statusId.value_or(ControlID));
    s[2] = current_.status;
    toHost.push_back(std::move(s));
  }

  Answer current_;
  uint32_t readLength_ = 0;
  uint32_t writeLength_ = 0;
};

}  // namespace qxtest
