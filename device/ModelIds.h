// USB identity of the supported scanner, kept in this one place: the model table, the USB
// enumeration and the virtual scanner all read it from here.
//
// The real vendor and product ids of the KVR-8100D are not part of this source. The values
// below are placeholders chosen not to collide with a known maker; replace them with the ids the
// device reports (lsusb shows them) before driving a real scanner, and the udev rule of the
// README with them.
#pragma once
#include <cstdint>

namespace qx {

constexpr uint16_t kBrandVendorId = 0x3A5C;     // placeholder for the brand's vendor id
constexpr uint16_t kKVR4200ProductId = 0x8100;  // placeholder for the model's product id

}  // namespace qx
