// What the driver asks a device it opens, in one fixed order, so that a fuzz input (the answers,
// see FuzzIo.h) and its seeds (the virtual scanner's answers, recorded) meet the same commands:
// the inquiry in its two steps and the non-volatile record (the device open), the ability record
// built from them, the record again in whichever layout the device names with its tagged values,
// and the tagged values of GeneralRead.
#pragma once
#include <cstdint>
#include <memory>
#include <new>

#include "api/TaggedValues.h"
#include "core/DeviceContext.h"
#include "core/DriverState.h"
#include "device/CKVR4200.h"
#include "device/DeviceOpen.h"
#include "device/Nvm.h"
#include "platform/Alloc.h"

namespace qxfuzz {

inline void FreeAbility(DeviceAbility* a) {
  if (a == nullptr) return;
  qx::DriverBlockFree(a->pInquiryText1);
  qx::DriverBlockFree(a->pInquiryText2);
  qx::DriverBlockFree(a->pInquiryText3);
  qx::DriverBlockFree(a->pLinkText);
  qx::DriverBlockFree(a->pInterfaceName);
  qx::DriverBlockFree(a);
}

// Runs the questions over `io`; true when the device open went through.
inline bool AskDevice(qx::IoObject& io) {
  std::unique_ptr<qx::CScanner> scanner(qx::CreateKVR4200());
  void* memory = qx::QxAllocZero(sizeof(qx::DeviceContext));
  if (memory == nullptr || !scanner) return false;
  auto* ctx = new (memory) qx::DeviceContext();
  bool opened = false;
  if (qx::InitDeviceContext(ctx)) {
    ctx->io = &io;
    ctx->scanner = scanner.get();
    opened = qx::OpenDevice(ctx);
    if (opened) {
      DeviceAbility* ability = nullptr;
      if (qx::BuildDeviceAbility(ctx, &ability) == QX_SUCCESS) FreeAbility(ability);
      NVMData record{};
      uint8_t version = 0;
      uint16_t size = 0;
      if (qx::InternalReadNVMData_Full(io, &record, &version, &size) == QX_SUCCESS) {
        const uint8_t layout = static_cast<uint8_t>(version / 100);
        qx::CheckUserNVMData(reinterpret_cast<const uint8_t*>(&record), layout);
        qx::LogNvmFields(reinterpret_cast<const uint8_t*>(&record), layout);
        for (uint32_t tag = 1; tag <= 12; ++tag) {
          uint8_t value[qx::kNvmTagValueMax] = {};
          uint16_t length = 0;
          qx::InternalReadNVMData_Tag(io, layout, tag, value, &length);
        }
      }
      // Every tag of GeneralRead, as bytes and as 32-bit values.
      for (uint32_t tag = 1; tag <= 28; ++tag) {
        uint8_t value[512] = {};
        qx::GeneralRead(ctx, tag, 2, sizeof value, value);
        qx::GeneralRead(ctx, tag, 4, 3, value);
      }
    }
  }
  qx::FreeDeviceContext(ctx);
  ctx->~DeviceContext();
  qx::QxFree(memory);
  return opened;
}

}  // namespace qxfuzz
