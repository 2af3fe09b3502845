// The enumerated record of one device: copied whole between the enumerator, the device manager
// and the I/O object. Texts are zero-terminated; the record is zeroed before it is filled.
#pragma once
#include <cstddef>
#include <cstdint>

namespace qx {

// Interface type codes of a DeviceAddress and a ModelEntry (0 ends the model table).
enum InterfaceType : uint32_t {
  kInterfaceNone = 0,
  kInterfaceUsb = 1,
  kInterfaceScsi = 2,
  kInterfaceScsi2 = 3,
  kInterfaceDualUsb = 257,
  kInterfaceTcpip = 513,
  kInterfaceVirtual = 3841,
};

constexpr size_t kTargetIdSize = 256;

// One area holds the identity of every interface type.
union DeviceIdentity {
  uint16_t ids[4];  // USB: vendor, product, 0, 0; dual USB: all four
  struct {
    uint8_t address[4];
    uint16_t port;
  } tcpip;
  struct {
    char first[8];
    char second[120];
  } texts;  // SCSI and virtual
  uint8_t bytes[128];
};
static_assert(sizeof(DeviceIdentity) == 128);

struct DeviceAddress {
  char TargetId[kTargetIdSize];  // written by the device manager; empty from the enumerator
  char VendorName[64];
  char ModelName[64];
  char SerialNumber[128];
  char SerialAsRead[128];
  DeviceIdentity Identity;
  uint32_t InterfaceType;
  uint8_t Reserved[384];
  char DevicePath[512];
  char DeviceLockName[512];
};
static_assert(sizeof(DeviceAddress) == 2180);
static_assert(offsetof(DeviceAddress, Identity) == 640);
static_assert(offsetof(DeviceAddress, InterfaceType) == 768);
static_assert(offsetof(DeviceAddress, DevicePath) == 1156);

}  // namespace qx
