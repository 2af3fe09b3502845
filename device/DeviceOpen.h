// Opening a device for use and describing it to the application: the operations of a
// DeviceContext that the lifecycle exports reach through the driver hooks.
#pragma once
#include <cstdint>

#include "core/DeviceAddress.h"
#include "device/InquiryData.h"
#include "qxdrv.h"

namespace qx {

struct DeviceContext;

// Room of the text blocks of a DeviceAbility the driver hands out: any text of the kept inquiry
// block fits whole; the two interface texts are short. A caller's own record must point to
// blocks of at least these sizes.
inline constexpr uint32_t kAbilityInquiryTextBytes = kInquiryKeptLength + 1;
inline constexpr uint32_t kAbilityInterfaceTextBytes = 32;

// Under the device lock: the inquiry block into the scanner object, whether the device
// processes images itself, the non-volatile record when the device offers it, and a fresh gamma
// store. False leaves the reason in the context's last error.
bool OpenDevice(DeviceContext* ctx);
// The device, its context, inquiry data and gamma store stay as they are; true.
bool CloseDevice(DeviceContext* ctx);
// The 242-byte record from the kept inquiry data: a new record and text blocks from the memory
// table when *record is null, else the caller's record refilled into its own text blocks.
// 0; -2006 when a block cannot be had; -2005 without a record pointer or kept inquiry data.
int32_t BuildDeviceAbility(DeviceContext* ctx, DeviceAbility** record);
// True when a row of the model table accepts the record.
bool FindSupportedModel(const DeviceAddress& address);

}  // namespace qx
