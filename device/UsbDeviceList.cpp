// The USB back end's enumerator: the attached devices with the identifiers of the model table.
#include <cstring>
#include <new>
#include <vector>

#include "device/CUsbIO.h"
#include "device/DeviceOpen.h"
#include "device/DeviceManager.h"
#include "core/Log.h"
#include "platform/Alloc.h"

namespace qx {

namespace {

constexpr uint32_t kLog = 1;
constexpr uint32_t kListGrowth = 16;

// The vendor and product ids of every USB row, up to the table's end row.
std::vector<UsbId> ModelIds() {
  std::vector<UsbId> ids;
  for (uint32_t m = 0; m < kModelTableRows && ModelTable[m].interfaceType != kInterfaceNone; ++m) {
    const ModelEntry& row = ModelTable[m];
    if (row.interfaceType == kInterfaceUsb) ids.push_back(UsbId{row.identity.ids[0], row.identity.ids[1]});
  }
  return ids;
}

// Appends a record, growing the array by 16 records when it is full. False when the array cannot
// grow (the record is then skipped).
bool Append(DeviceAddress** array, uint32_t* count, uint32_t* capacity, const DeviceAddress& record) {
  if (*count == *capacity) {
    const uint32_t grown = *capacity + kListGrowth;
    auto* larger = static_cast<DeviceAddress*>(QxAlloc(sizeof(DeviceAddress) * grown));
    if (!larger) return false;
    if (*array) {
      std::memcpy(larger, *array, sizeof(DeviceAddress) * *count);
      QxFree(*array);
    }
    *array = larger;
    *capacity = grown;
  }
  std::memcpy(&(*array)[*count], &record, sizeof record);
  ++*count;
  return true;
}

}  // namespace

bool CUsbIO::GetDeviceList(DeviceAddress** devices, uint32_t* count) {
  PrintLog(kLog, "=>CUsbIO::GetDeviceList");
  if (!devices || !count) return false;
  *devices = nullptr;
  *count = 0;
  bool listed = false;
  try {
    const std::vector<UsbId> ids = ModelIds();
    std::vector<UsbDeviceInfo> found;
    const UsbBackend& bus = UsbService();
    const int32_t r = bus.enumerate(ids.data(), ids.size(), &found);
    if (r != kUsbOk) {
      PrintLog(kLog, "CUsbIO::GetDeviceList enumeration failed: %s", UsbStatusText(r));
    } else {
      listed = true;
      uint32_t capacity = 0;
      for (const UsbDeviceInfo& info : found) {
        DeviceAddress record{};
        if (info.path.empty() || info.path.size() >= sizeof record.DevicePath) continue;
        std::memcpy(record.DevicePath, info.path.data(), info.path.size());
        IoObject::GetLockName(record.DevicePath, record.DeviceLockName, sizeof record.DeviceLockName);
        record.InterfaceType = kInterfaceUsb;
        record.Identity.ids[0] = info.vendorId;
        record.Identity.ids[1] = info.productId;
        if (FindSupportedModel(record)) {
          // The strings need the device open; one that does not open cannot be used.
          UsbDevice* dev = nullptr;
          const int32_t opened = bus.open(record.DevicePath, &dev);
          if (opened != kUsbOk) {
            PrintLog(kLog, "CUsbIO::GetDeviceList cannot open %s: %s", record.DevicePath,
                     UsbStatusText(opened));
            continue;
          }
          ReadUsbStrings(dev, record.VendorName, record.ModelName, record.SerialAsRead);
          dev->backend->close(dev);
          std::memcpy(record.SerialNumber, record.SerialAsRead, sizeof record.SerialNumber);
          record.SerialNumber[sizeof record.SerialNumber - 1] = '\0';
          PrintLog(kLog, "Record device info VendorName = %s", record.VendorName);
          PrintLog(kLog, "Record device info ModelName = %s", record.ModelName);
          PrintLog(kLog, "Record device info SerialNumber = %s", record.SerialNumber);
        }
        Append(devices, count, &capacity, record);
      }
    }
  } catch (const std::bad_alloc&) {
    // The records gathered so far are the list.
    PrintLog(kLog, "memory allocation failed : %s", "device list");
  }
  if (*count == 0 && *devices) {
    QxFree(*devices);
    *devices = nullptr;
  }
  PrintLog(kLog, "<=CUsbIO::GetDeviceList");
  return listed;
}

}  // namespace qx
