// Scanner models that exist only on the virtual bus: the same device as the default profile,
// each with one of the optional behaviours the registered model lacks (JPEG only with the driver
// decoding it, re-encoding, infrared and ultraviolet). The driver's own model table holds none
// of them; whoever plugs such a scanner in hands these rows to the driver's start
// (DriverTables::manager.models). The device keeps the registered model's USB ids, so the bus
// lists it as ever; its row is told apart by the serial number (the row's serial filter), and
// rows that match no serial fall through to the registered model's row at the end.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "device/DeviceManager.h"
#include "sim/ScannerProfile.h"

namespace qx {

enum class VirtualModel : uint8_t {
  Registered,      // the registered model (the default profile)
  JpegOnly,        // capability 65: scans raw jobs in JPEG, the driver hands raw lines on
  Reencode,        // capability 64: fixed-length JPEG pages decoded, padded and encoded again
  JpegOnlyPadded,  // 64 and 65: fixed-length pages from JPEG, padded and handed on as raw lines
  InfraredUv,      // capability 63 with infrared and ultraviolet offered by the device
};

// The command-line names ("kvr8100d", "jpeg-only", "reencode", "jpeg-only-padded", "infrared").
const char* VirtualModelName(VirtualModel model);
std::optional<VirtualModel> VirtualModelOfName(const std::string& name);

// The profile of a scanner of `model`: DefaultScannerProfile() with the model's serial number and
// product text (and infrared and ultraviolet offered for InfraredUv).
ScannerProfile VirtualModelProfile(VirtualModel model);

// The rows of every virtual model and the registered model's, ended by an end row; they live as
// long as the process.
std::span<const ModelEntry> VirtualModelRows();

// A new scanner object of `model` (null when memory runs out), for tests and benchmarks that
// drive the job control without the device manager.
CScanner* CreateVirtualModel(VirtualModel model);

// The colour JPEG mode a JpegOnly scanner uses for colour jobs (2x2 sampling); gray is 0x6000002.
inline constexpr uint32_t kVirtualJpegOnlyColourMode = 0x3000004;
inline constexpr uint32_t kVirtualJpegOnlyGrayMode = 0x6000002;

}  // namespace qx
