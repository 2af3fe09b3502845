// The application's records through the exports, on a driver opened once on the virtual
// scanner. The first byte picks the export: 0 QXSetParameter (ScanParameter), 1 QXSetHWProcess
// (HWImageProcParam, the second byte the side), 2 QXSendImageInfo (ImageInfo), 3 QXSetGamma
// (the table, after a byte of bits, one of filter and one of head). A record lies in memory of
// exactly the length its size field lets the driver read (the whole record for a size below the
// head), so the sanitizers see any byte read past it. Every call must return a status.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/Clock.h"
#include "platform/Usb.h"
#include "platform/UsbVirtual.h"
#include "qxdrv.h"
#include "sim/VirtualScanner.h"

namespace {

constexpr uint32_t kCaller = 0x46;

struct OpenDriver {
  std::shared_ptr<qx::VirtualScanner> scanner;
  DeviceHandle handle = 0;
  bool ok = false;
  OpenDriver() {
    qx::SetSleepDivisor(1000);
    qx::SelectUsbBus(qx::UsbBus::Virtual);
    scanner = qx::VirtualScanner::Create();
    ok = scanner->Attach() == qx::kUsbOk && QXInitializeDriver(1) == QX_SUCCESS &&
         QXInitializeDevice(kCaller, nullptr, &handle) == QX_SUCCESS;
  }
};

// The record's bytes in memory of the length the driver may read.
template <typename Record>
std::vector<uint8_t> RecordBytes(const uint8_t* data, size_t size) {
  uint16_t declared = 0;
  if (size >= 4) std::memcpy(&declared, data + 2, 2);
  const size_t length = declared < 4 ? sizeof(Record) : (declared < sizeof(Record) ? declared : sizeof(Record));
  std::vector<uint8_t> bytes(length, 0);
  std::memcpy(bytes.data(), data, size < length ? size : length);
  return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size > (1u << 16)) return 0;
  static OpenDriver driver;
  if (!driver.ok) std::abort();
  const uint8_t pick = data[0] % 4;
  const uint8_t* rest = data + 1;
  const size_t left = size - 1;
  switch (pick) {
    case 0: {
      std::vector<uint8_t> r = RecordBytes<ScanParameter>(rest, left);
      QXSetParameter(kCaller, &driver.handle, reinterpret_cast<const ScanParameter*>(r.data()));
      break;
    }
    case 1: {
      if (left < 2) return 0;
      std::vector<uint8_t> r = RecordBytes<HWImageProcParam>(rest + 1, left - 1);
      QXSetHWProcess(kCaller, &driver.handle, reinterpret_cast<const HWImageProcParam*>(r.data()), rest[0] % 4);
      break;
    }
    case 2: {
      std::vector<uint8_t> r = RecordBytes<ImageInfo>(rest, left);
      QXSendImageInfo(kCaller, &driver.handle, reinterpret_cast<const ImageInfo*>(r.data()));
      break;
    }
    default: {
      if (left < 3) return 0;
      const std::vector<uint8_t> table(rest + 3, rest + left);
      QXSetGamma(kCaller, &driver.handle, table.empty() ? nullptr : table.data(),
                 static_cast<uint32_t>(table.size()), rest[0], static_cast<int8_t>(rest[1]),
                 static_cast<int8_t>(rest[2]));
      break;
    }
  }
  return 0;
}
