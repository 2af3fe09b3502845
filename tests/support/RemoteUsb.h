// One virtual device reached from other processes over a stream socket.
//
// The process that owns the device serves it (RemoteUsbServer, one per connection, on a thread of
// its own); each other process attaches a RemoteUsbDevice to its own virtual bus, which forwards
// every call of the device's table over the socket. With VirtualUsbAttachShared every process
// names the same device lock, so processes that share the scanner meet at the system's lock
// alone: nothing else in the link keeps them apart.
//
// A request is {op, length, setup, index, langId, payload size} and its payload; an answer is
// {result, transferred, payload size} and its payload. Both sides bound every size before use.
#pragma once
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/Usb.h"
#include "platform/UsbVirtual.h"

namespace qxtest {

namespace remote_usb {

enum Op : uint32_t { kDescriptor = 1, kString, kSpeed, kControlOut, kControlIn, kBulkOut, kBulkIn, kInterruptIn };

// Larger than any single transfer the driver asks for, small enough to allocate at once.
constexpr uint32_t kMaxPayload = 64u << 20;

struct Request {
  uint32_t op = 0;
  uint32_t length = 0;  // bytes asked for (reads) or sent (writes)
  uint8_t requestType = 0, request = 0;
  uint16_t value = 0, index = 0;
  uint16_t stringIndex = 0, langId = 0;
  uint32_t payload = 0;
};

struct Answer {
  int32_t result = qx::kUsbOk;
  uint32_t transferred = 0;
  uint32_t payload = 0;
};

inline bool SendAll(int fd, const void* data, size_t size) {
  const auto* p = static_cast<const uint8_t*>(data);
  while (size > 0) {
    const ssize_t n = ::send(fd, p, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

inline bool ReceiveAll(int fd, void* data, size_t size) {
  auto* p = static_cast<uint8_t*>(data);
  while (size > 0) {
    const ssize_t n = ::recv(fd, p, size, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace remote_usb

// The stand-in a process attaches to its own bus for a device served elsewhere. A broken link
// is a device that left the bus.
class RemoteUsbDevice : public qx::VirtualUsbDevice {
 public:
  explicit RemoteUsbDevice(int fd) : fd_(fd) {}
  ~RemoteUsbDevice() override { ::close(fd_); }

  qx::UsbDeviceDescriptor DeviceDescriptor() override {
    qx::UsbDeviceDescriptor d;
    std::vector<uint8_t> bytes;
    remote_usb::Request r;
    r.op = remote_usb::kDescriptor;
    r.length = 18;
    if (Call(r, nullptr, 18, &bytes).result == qx::kUsbOk) qx::UsbParseDeviceDescriptor(bytes.data(), bytes.size(), &d);
    return d;
  }
  bool StringDescriptor(uint8_t index, uint16_t langId, std::vector<uint8_t>* out) override {
    remote_usb::Request r;
    r.op = remote_usb::kString;
    r.length = 255;
    r.stringIndex = index;
    r.langId = langId;
    return Call(r, nullptr, 255, out).result == qx::kUsbOk;
  }
  uint32_t SpeedMbps() override {
    remote_usb::Request r;
    r.op = remote_usb::kSpeed;
    const remote_usb::Answer a = Call(r, nullptr, 0, nullptr);
    return a.result == qx::kUsbOk ? a.transferred : 0;
  }
  int32_t ControlOut(const qx::UsbSetup& setup, const uint8_t* data, uint16_t length) override {
    remote_usb::Request r = WithSetup(remote_usb::kControlOut, setup, length);
    return Call(r, data, 0, nullptr).result;
  }
  int32_t ControlIn(const qx::UsbSetup& setup, uint8_t* data, uint16_t length, uint32_t* transferred) override {
    return Into(WithSetup(remote_usb::kControlIn, setup, length), data, transferred);
  }
  int32_t BulkOut(const uint8_t* data, uint32_t length, uint32_t* transferred) override {
    remote_usb::Request r;
    r.op = remote_usb::kBulkOut;
    r.length = length;
    const remote_usb::Answer a = Call(r, data, 0, nullptr);
    *transferred = std::min(a.transferred, length);
    return a.result;
  }
  int32_t BulkIn(uint8_t* data, uint32_t length, uint32_t* transferred) override {
    remote_usb::Request r;
    r.op = remote_usb::kBulkIn;
    r.length = length;
    return Into(r, data, transferred);
  }
  int32_t InterruptIn(uint8_t* data, uint32_t length, uint32_t* transferred) override {
    remote_usb::Request r;
    r.op = remote_usb::kInterruptIn;
    r.length = length;
    return Into(r, data, transferred);
  }

 private:
  static remote_usb::Request WithSetup(uint32_t op, const qx::UsbSetup& setup, uint32_t length) {
    remote_usb::Request r;
    r.op = op;
    r.length = length;
    r.requestType = setup.requestType;
    r.request = setup.request;
    r.value = setup.value;
    r.index = setup.index;
    return r;
  }

  int32_t Into(const remote_usb::Request& r, uint8_t* data, uint32_t* transferred) {
    std::vector<uint8_t> bytes;
    const remote_usb::Answer a = Call(r, nullptr, r.length, &bytes);
    if (!bytes.empty()) std::memcpy(data, bytes.data(), bytes.size());
    *transferred = static_cast<uint32_t>(bytes.size());
    return a.result;
  }

  // One request and its answer; an answer's payload is cut to `limit` bytes.
  remote_usb::Answer Call(remote_usb::Request r, const uint8_t* payload, uint32_t limit, std::vector<uint8_t>* in) {
    std::lock_guard<std::mutex> lock(mutex_);
    remote_usb::Answer a;
    a.result = qx::kUsbNoDevice;
    r.payload = payload != nullptr ? r.length : 0;
    if (!remote_usb::SendAll(fd_, &r, sizeof r) || (r.payload != 0 && !remote_usb::SendAll(fd_, payload, r.payload)) ||
        !remote_usb::ReceiveAll(fd_, &a, sizeof a) || a.payload > remote_usb::kMaxPayload) {
      return {qx::kUsbNoDevice, 0, 0};
    }
    std::vector<uint8_t> bytes(a.payload);
    if (a.payload != 0 && !remote_usb::ReceiveAll(fd_, bytes.data(), a.payload)) return {qx::kUsbNoDevice, 0, 0};
    if (bytes.size() > limit) bytes.resize(limit);
    if (in != nullptr) *in = std::move(bytes);
    return a;
  }

  int fd_;
  std::mutex mutex_;
};

// Serves `device` to the process at the other end of `fd` until that end closes (or the server
// goes). `onCommand` sees every control-out request with its data before the device does.
class RemoteUsbServer {
 public:
  using CommandHook = std::function<void(const qx::UsbSetup& setup, const uint8_t* data, uint16_t length)>;

  RemoteUsbServer(std::shared_ptr<qx::VirtualUsbDevice> device, int fd, CommandHook onCommand,
                  std::function<void()> onClosed)
      : device_(std::move(device)), fd_(fd), onCommand_(std::move(onCommand)), onClosed_(std::move(onClosed)),
        thread_([this] { Serve(); }) {}
  ~RemoteUsbServer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  RemoteUsbServer(const RemoteUsbServer&) = delete;
  RemoteUsbServer& operator=(const RemoteUsbServer&) = delete;

 private:
  void Serve() {
    for (;;) {
      remote_usb::Request r;
      if (!remote_usb::ReceiveAll(fd_, &r, sizeof r) || r.payload > remote_usb::kMaxPayload ||
          r.length > remote_usb::kMaxPayload) {
        break;
      }
      std::vector<uint8_t> out(r.payload);
      if (r.payload != 0 && !remote_usb::ReceiveAll(fd_, out.data(), r.payload)) break;
      std::vector<uint8_t> in;
      remote_usb::Answer a = Dispatch(r, out, &in);
      a.payload = static_cast<uint32_t>(in.size());
      if (!remote_usb::SendAll(fd_, &a, sizeof a) || (!in.empty() && !remote_usb::SendAll(fd_, in.data(), in.size()))) {
        break;
      }
    }
    if (onClosed_) onClosed_();
  }

  remote_usb::Answer Dispatch(const remote_usb::Request& r, const std::vector<uint8_t>& out, std::vector<uint8_t>* in) {
    remote_usb::Answer a;
    const qx::UsbSetup setup{r.requestType, r.request, r.value, r.index};
    switch (r.op) {
      case remote_usb::kDescriptor: {
        uint8_t bytes[18];
        qx::UsbBuildDeviceDescriptor(device_->DeviceDescriptor(), bytes);
        in->assign(bytes, bytes + sizeof bytes);
        break;
      }
      case remote_usb::kString:
        a.result = device_->StringDescriptor(static_cast<uint8_t>(r.stringIndex), r.langId, in) ? qx::kUsbOk
                                                                                                : qx::kUsbStall;
        break;
      case remote_usb::kSpeed:
        a.transferred = device_->SpeedMbps();
        break;
      case remote_usb::kControlOut: {
        const uint16_t length = static_cast<uint16_t>(std::min<size_t>(out.size(), 0xFFFF));
        if (onCommand_) onCommand_(setup, out.data(), length);
        a.result = device_->ControlOut(setup, out.data(), length);
        break;
      }
      case remote_usb::kControlIn:
        in->resize(std::min<uint32_t>(r.length, 0xFFFF));
        a.result = device_->ControlIn(setup, in->data(), static_cast<uint16_t>(in->size()), &a.transferred);
        break;
      case remote_usb::kBulkOut:
        a.result = device_->BulkOut(out.data(), static_cast<uint32_t>(out.size()), &a.transferred);
        break;
      case remote_usb::kBulkIn:
        in->resize(r.length);
        a.result = device_->BulkIn(in->data(), r.length, &a.transferred);
        break;
      case remote_usb::kInterruptIn:
        in->resize(std::min<uint32_t>(r.length, qx::kUsbMaxInterruptLength));
        a.result = device_->InterruptIn(in->data(), static_cast<uint32_t>(in->size()), &a.transferred);
        break;
      default:
        a.result = qx::kUsbInvalid;
        break;
    }
    if (r.op == remote_usb::kControlIn || r.op == remote_usb::kBulkIn || r.op == remote_usb::kInterruptIn) {
      in->resize(std::min<size_t>(a.transferred, in->size()));
    }
    return a;
  }

  std::shared_ptr<qx::VirtualUsbDevice> device_;
  int fd_;
  CommandHook onCommand_;
  std::function<void()> onClosed_;
  std::thread thread_;
};

}  // namespace qxtest
