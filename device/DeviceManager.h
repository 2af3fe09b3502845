// The device manager: the process-wide owner of every scanner the driver knows.
//
// It enumerates the devices of every I/O back end, matches each against the supported-model
// table, gives each matched device an I/O object, a scanner object, a DeviceContext and a small
// handle, and maps handles and Target IDs back to contexts for the exports.
#pragma once
#include <cstdint>
#include <span>

#include "core/DeviceAddress.h"
#include "core/DeviceContext.h"
#include "platform/Thread.h"
#include "qxdrv.h"

namespace qx {

class IoObject;
class CScanner;
struct DeviceObjectCalls;

constexpr uint32_t kMaxDeviceHandles = 127;
constexpr uint32_t kHandleFlagCount = 128;  // index 0 is never given out

// One row of the supported-model table.
struct ModelEntry {
  char name[64];              // "?" when none is given
  union {
    uint16_t ids[4];          // vendor and product first
    char text[8];             // the first identity text
  } identity;
  char secondText[120];
  char serialFilter[128];     // empty: any serial number
  uint32_t interfaceType;     // 0 ends the table
  CScanner* (*factory)();     // creates the model's scanner object, or null
};

constexpr uint32_t kModelTableRows = 16;
// Filled by the start-up initializer of the model classes; every row past the last model is an
// end row (type 0).
extern ModelEntry ModelTable[kModelTableRows];

void InitModelEntry(ModelEntry* row, uint32_t interfaceType, const char* name,
                    CScanner* (*factory)(), uint16_t vendorId, uint16_t productId);
void InitEmptyModelEntry(ModelEntry* row);

// One row of the I/O back-end table, which ends with a row whose enumerate entry is null.
struct IoBackend {
  // Lists the devices of the bus into a QxAlloc'd array that the caller frees with QxFree when
  // the count is not 0. False (count 0, nothing to free) when the bus cannot be listed.
  bool (*enumerate)(DeviceAddress** devices, uint32_t* count);
  // A ready I/O object for the device, or null.
  IoObject* (*create)(const DeviceAddress& address);
};

constexpr uint32_t kIoBackendRows = 4;
extern const IoBackend IoBackendTable[kIoBackendRows];

// What a manager is made of: the buses it lists (up to the first row without an enumerate
// entry), the models it matches (up to the first end row) and the calls into the objects it
// makes, which each of its contexts keeps.
struct DeviceManagerTables {
  std::span<const IoBackend> backends;
  std::span<const ModelEntry> models;
  const DeviceObjectCalls* calls;
};
// The driver's own: IoBackendTable, ModelTable and the calls into the driver's device classes.
DeviceManagerTables DefaultManagerTables();

// Writes the Target ID of the address into its first 256 bytes.
void FormatDeviceAddress(DeviceAddress* address);
// The short interface text of a device list node ("usb", "scsi", ..., "???").
const char* InterfaceText(uint32_t interfaceType);
bool MatchModel(const ModelEntry& row, const DeviceAddress& address);

struct DeviceHandleEntry {
  char name[256];             // the device's Target ID
  char alternateName[256];    // always empty in this system
  uint32_t handle;            // 1 to 127
  DeviceContext* context;     // not owned
  DeviceHandleEntry* next;
};

class DeviceManager {
 public:
  // Null when the manager mutex cannot be made or memory runs out; enumerates at once.
  static DeviceManager* Create(const DeviceManagerTables& tables);
  // DestroyDeviceContexts, then the manager mutex and the manager itself (null does nothing).
  static void Destroy(DeviceManager* manager);
  ~DeviceManager();
  DeviceManager(const DeviceManager&) = delete;
  DeviceManager& operator=(const DeviceManager&) = delete;

  void EnumerateDevices();
  // The tables the next enumeration uses; the contexts made before keep the calls they were made
  // with.
  void SetTables(const DeviceManagerTables& tables) { tables_ = tables; }
  void DestroyDeviceContexts();

  void LockDeviceManager();
  void UnlockDeviceManager();

  DeviceContext* FindDeviceByHandle(uint32_t handle) const;
  // Null or empty text: the first device. Case-insensitive match of the Target ID.
  bool FindDeviceHandle(const char* targetId, uint32_t* handle) const;
  void GetDeviceAddressText(const IoObject* io, const CScanner* scanner, char* text) const;

  // A new list (null *list) from the memory table, or a list handed back in refilled in place.
  int32_t BuildDeviceList(DeviceList** list, int32_t* count);

  uint32_t DeviceCount() const { return deviceCount_; }
  DeviceContext* FirstContext() const { return firstContext_; }
  const DeviceHandleEntry* FirstHandleEntry() const { return firstHandle_; }

 private:
  DeviceManager() = default;
  DeviceContext* AddDeviceContext(IoObject* io, CScanner* scanner, const DeviceAddress& address);
  bool AddDeviceHandle(const DeviceHandleEntry& entry);
  void FreeDeviceHandles();
  void FillNode(DeviceNode* node, DeviceContext* ctx, uint32_t number);

  DeviceManagerTables tables_{};
  Handle mutex_ = nullptr;
  uint32_t deviceCount_ = 0;
  DeviceContext* firstContext_ = nullptr;
  DeviceContext* lastContext_ = nullptr;
  DeviceHandleEntry* firstHandle_ = nullptr;
  uint32_t inUse_[kHandleFlagCount] = {};
};

// The one manager while the driver is started, else null.
DeviceManager* GetDeviceManager();
void SetDeviceManager(DeviceManager* manager);

// The ControlID stored by QXInitializeDriver; every command block carries it.
uint16_t GetDriverControlID();
void SetDriverControlID(uint16_t controlId);
// The low half of the driver start value, or the high half when the low half is 0.
uint16_t ControlIdFromValue(uint32_t value);

}  // namespace qx
