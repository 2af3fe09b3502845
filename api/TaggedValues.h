// Settings of the scanner read and written by tag: the workers of QXGeneralOperation and the
// locked single exchanges they are built on.
#pragma once
#include <cstdint>

#include "device/DataTypeCode.h"

namespace qx {

struct DeviceContext;

// Bytes of one element of a data type; 0 for a type the driver does not know.
uint32_t ElementSize(uint32_t dataType);

// One READ or SEND under the device lock. False leaves the I/O object's status (or the lock's)
// in the context's last error.
bool LockedReadData(DeviceContext* ctx, uint8_t* buffer, uint32_t length, DataTypeCode code);
bool LockedSendData(DeviceContext* ctx, uint8_t* buffer, uint32_t length, DataTypeCode code);

// `count` elements of `dataType` at `data` (count x element size bytes, which the caller owns).
// False leaves the reason in the context's last error. Tags the driver does not know succeed
// and change nothing (a read still zeroes the caller's bytes).
bool GeneralRead(DeviceContext* ctx, uint32_t tag, uint32_t dataType, uint32_t count,
                 uint8_t* data);
bool GeneralSend(DeviceContext* ctx, uint32_t tag, uint32_t dataType, uint32_t count,
                 const uint8_t* data);

}  // namespace qx
