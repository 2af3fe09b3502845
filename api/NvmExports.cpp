// Non-volatile memory exports: what the device offers (inquiry byte 89) decides what may be asked,
// the record layout the scanner object keeps decides how a record is read and written, and the
// device lock is held while the record operations talk to the device.
#include <cstdint>
#include <cstring>

#include "device/Nvm.h"
#include "device/DeviceCalls.h"
#include "core/DeviceContext.h"
#include "core/DriverState.h"
#include "core/Records.h"
#include "api/ExportCommon.h"

namespace qx {
namespace {

constexpr uint8_t kNvmLayout1Version = 100;
constexpr uint8_t kNvmLayout2Version = 200;

struct NvmState {
  uint8_t offered = 0;
  uint8_t layout = 0;
};

NvmState StateOf(const DeviceContext* ctx) {
  NvmState s;
  ScannerCallNvmSupport(ctx, &s.offered, &s.layout);
  return s;
}

void RequireOffered(const NvmState& s, uint8_t bits, const char* refusal) {
  if ((s.offered & bits) != bits) {
    PrintLog(1, "%s", refusal);
    FailExport(QX_PARAMETER_CHECK_ERROR);
  }
}

// A failed record operation's code becomes the context's last error as well as the result.
int32_t Kept(DeviceContext* ctx, int32_t code) {
  if (code != QX_SUCCESS) ctx->status.LastError = code;
  return code;
}

// Hands `length` bytes out under the record-pointer rule: into the application's buffer (at most
// `callerCapacity` bytes), or into a block of `blockSize` bytes (zero past `length`) from the
// memory table.
int32_t HandOut(void** record, const void* bytes, uint32_t length, uint32_t blockSize,
                uint32_t callerCapacity) {
  if (*record != nullptr) {
    const uint32_t copied = length < callerCapacity ? length : callerCapacity;
    std::memcpy(*record, bytes, copied);
    std::memset(static_cast<uint8_t*>(*record) + copied, 0, callerCapacity - copied);
    return QX_SUCCESS;
  }
  void* block = DriverBlockAlloc(blockSize);
  if (block == nullptr) {
    PrintLog(1, "memory allocation failed : %s", "QXReadNVMData");
    return QX_ALLOCATE_MEMORY_FAILED;
  }
  std::memset(block, 0, blockSize);
  std::memcpy(block, bytes, length);
  *record = block;
  return QX_SUCCESS;
}

// How many bytes an application's own NVM record holds, from its head as the application filled
// it in: Version 200 with its 16-bit Size, Version 100 with its 8-bit Size; any other head (a
// zeroed buffer) is taken for the smaller layout, never the device's length.
uint32_t CallerNvmCapacity(const void* record) {
  const auto* head = static_cast<const uint8_t*>(record);
  const uint8_t version = head[2];
  if (version == kNvmLayout2Version) {
    uint16_t size;
    std::memcpy(&size, head + 3, sizeof size);
    if (size != 0) return size < sizeof(NVMData) ? size : static_cast<uint32_t>(sizeof(NVMData));
  }
  if (version == kNvmLayout1Version && head[3] != 0) {
    return head[3] < sizeof(NVMDataLayout1) ? head[3] : static_cast<uint32_t>(sizeof(NVMDataLayout1));
  }
  return sizeof(NVMDataLayout1);
}

int32_t ReadNVMDataBody(DeviceContext* ctx, void** record, uint32_t tag) {
  const NvmState s = StateOf(ctx);
  if (tag != 0) {
    RequireOffered(s, kNvmTagRead, " Not support read specific tag NVRAM.");
    uint8_t value[kNvmTagValueMax] = {};
    uint16_t length = 0;
    int32_t code;
    {
      DeviceLockScope lock(ctx);
      code = InternalReadNVMData_Tag(*ctx->io, s.layout, tag, value, &length);
    }
    if (code != QX_SUCCESS) return Kept(ctx, code);
    return Kept(ctx, HandOut(record, value, length, length, length));
  }
  RequireOffered(s, kNvmWholeRead, " Not support read whole NVRAM.");
  NVMData data;
  uint8_t version = 0;
  uint16_t size = 0;
  int32_t code;
  {
    DeviceLockScope lock(ctx);
    code = InternalReadNVMData_Full(*ctx->io, &data, &version, &size);
  }
  if (code != QX_SUCCESS) return Kept(ctx, code);
  // A block the driver allocates holds a whole NVMData, so that no field of either layout lies
  // past its end; the application's own record gets what its head says it holds.
  const uint32_t capacity = *record != nullptr ? CallerNvmCapacity(*record) : sizeof(NVMData);
  if (*record != nullptr && size > capacity) {
    PrintLog(1, " NVRAM record of %u bytes cut to the caller's %u.", static_cast<unsigned>(size),
             static_cast<unsigned>(capacity));
  }
  return Kept(ctx, HandOut(record, data.Bytes, size, sizeof(NVMData), capacity));
}

int32_t WriteNVMDataBody(DeviceContext* ctx, uint32_t tag, uint32_t type, const void* data) {
  const NvmState s = StateOf(ctx);
  if (tag != 0) {
    RequireOffered(s, kNvmTagWrite, " Not support write specific tag NVRAM.");
    DeviceLockScope lock(ctx);
    return Kept(ctx, WriteNVMDataTag(*ctx->io, s.layout, tag, type, data));
  }
  RequireOffered(s, kNvmWholeWrite, " Not support write whole NVRAM.");
  const uint8_t* record = static_cast<const uint8_t*>(data);
  if (!CheckUserNVMData(record, s.layout)) FailExport(QX_PARAMETER_CHECK_ERROR);
  DeviceLockScope lock(ctx);
  return Kept(ctx, WriteNVMDataInternal(*ctx->io, record, s.layout, kNvmWriteQualifier));
}

// The test and the fresh record read and write the record whole: a device that offers neither
// is not sent commands it has said it does not take.
constexpr uint8_t kWholeReadWrite = kNvmWholeRead | kNvmWholeWrite;

int32_t TestNVMBody(DeviceContext* ctx) {
  RequireOffered(StateOf(ctx), kWholeReadWrite, " Not support whole NVRAM.");
  DeviceLockScope lock(ctx);
  return Kept(ctx, TestNVM(*ctx->io));
}

int32_t InitializeNVMBody(DeviceContext* ctx, const NVMInitInfo* info) {
  // Only a version-200 record says which SN, CCDType and FunctionIndex to write.
  RequireVersion200(info);
  // Read no further than the application's record says it reaches.
  NVMInitInfo own;
  CopyCallerRecord(&own, info, sizeof own);
  const NvmState s = StateOf(ctx);
  RequireOffered(s, kWholeReadWrite, " Not support whole NVRAM.");
  DeviceLockScope lock(ctx);
  return Kept(ctx, InitializeNVM(*ctx->io, s.layout, (s.offered & kNvmPowerOffTimer) != 0, own));
}

void RequireKnownTag(uint32_t tag) {
  if (tag > kNvmLastTag) {
    PrintLog(1, "Unknow Tag.");
    FailExport(QX_PARAMETER_CHECK_ERROR);
  }
}

}  // namespace
}  // namespace qx

using namespace qx;

QX_EXPORT StatusCode QXReadNVMData(uint32_t, DeviceHandle* handle, void** record, uint32_t tag) {
  static constexpr ExportLog kLog{"=> QXReadNVMData -------> HDevice = %d",
                                  "<= QXReadNVMData ret=%d"};
  return RunDeviceExport(kLog, handle, {record}, [&](DeviceContext* ctx) {
    RequireKnownTag(tag);
    return ReadNVMDataBody(ctx, record, tag);
  });
}

QX_EXPORT StatusCode QXWriteNVMData(uint32_t, DeviceHandle* handle, uint32_t tag, uint32_t type,
                                    const void* data, uint32_t writeToDevice) {
  static constexpr ExportLog kLog{"=> QXWriteNVMData -------> HDevice = %d",
                                  "<= QXWriteNVMData ret=%d"};
  return RunDeviceExport(kLog, handle, {data}, [&](DeviceContext* ctx) {
    PrintLog(1, " Tag=%ld Type=%d WriteToDevice=%d", static_cast<long>(tag), type, writeToDevice);
    RequireKnownTag(tag);
    return WriteNVMDataBody(ctx, tag, type, data);
  });
}

QX_EXPORT StatusCode QXTestNVM(uint32_t, DeviceHandle* handle) {
  static constexpr ExportLog kLog{"=> TestNVM -------> HDevice = %d", "<= TestNVM ret=%d"};
  return RunDeviceExport(kLog, handle, {}, [&](DeviceContext* ctx) { return TestNVMBody(ctx); });
}

QX_EXPORT StatusCode QXInitializeNVM(uint32_t, DeviceHandle* handle, const NVMInitInfo* info) {
  static constexpr ExportLog kLog{"=> InitializeNVM",
                                  "<= InitializeNVM ret=%d"};
  return RunDeviceExport(kLog, handle, {info},
                         [&](DeviceContext* ctx) { return InitializeNVMBody(ctx, info); });
}
