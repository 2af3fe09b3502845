// The enumerated record of one device, copied whole between the enumerator, the device manager
// and the I/O object. Texts are zero-terminated.
#pragma once
#include <cstddef>
#include <cstdint>

namespace qx {

inline constexpr uint32_t kInterfaceUsb = 1;
inline constexpr uint32_t kInterfaceScsi = 2;
inline constexpr uint32_t kInterfaceScsi2 = 3;
inline constexpr uint32_t kInterfaceDualUsb = 257;
inline constexpr uint32_t kInterfaceTcpIp = 513;
inline constexpr uint32_t kInterfaceVirtual = 3841;

struct DeviceAddress {
  char TargetID[256];
  char VendorName[64];
  char ModelName[64];
  char SerialNumber[128];
  char SerialAsRead[128];
  // One area for the identity of every interface type.
  union {
    uint16_t ids[4];  // USB: vendor, product; dual USB: all four
    struct {
      uint8_t address[4];
      uint16_t port;
    } tcpip;
    struct {
      char first[8];
      char second[120];
    } texts;  // SCSI, virtual
    uint8_t raw[128];
  } identifiers;
  uint32_t InterfaceType;
  uint8_t reserved[384];
  char DevicePath[512];
  char DeviceLockName[512];
};

static_assert(sizeof(DeviceAddress) == 2180);
static_assert(offsetof(DeviceAddress, identifiers) == 640);
static_assert(offsetof(DeviceAddress, InterfaceType) == 768);
static_assert(offsetof(DeviceAddress, DevicePath) == 1156);
static_assert(offsetof(DeviceAddress, DeviceLockName) == 1668);

}  // namespace qx
