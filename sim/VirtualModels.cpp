#include "sim/VirtualModels.h"

#include <array>
#include <cstring>
#include <new>

#include "core/DeviceAddress.h"
#include "device/CKVR4200.h"
#include "device/CMW374.h"
#include "device/CapabilitySet.h"
#include "device/ModelIds.h"

namespace qx {

namespace {


// The registered model's list and one more number each.
const uint32_t kJpegOnlyCapabilities[] = {8, 9, 10, 12, 19, 36, 37, 48, 59, 60, 61, 62, kCapNoJpeg, 0};
const uint32_t kReencodeCapabilities[] = {8, 9, 10, 12, 19, 36, 37, 48, 59, 60, 61, 62, kCapReencodeJpeg, 0};
const uint32_t kJpegOnlyPaddedCapabilities[] = {8,  9,  10, 12, 19, 36, 37, 48, 59, 60, 61, 62, kCapReencodeJpeg,
                                                kCapNoJpeg, 0};
const uint32_t kInfraredUvCapabilities[] = {8, 9, 10, 12, 19, 36, 37, 48, 59, 60, 61, 62, kCapInfraredUltraviolet, 0};

// A model that cannot hand JPEG to the application but scans gray and colour in JPEG: the
// working mode of an 8-bit gray or 24-bit colour job is the device's JPEG mode, so the job
// decodes the scanner's JPEG into the raw lines the application asked for.
class JpegOnlyScanner : public CMW374 {
 public:
  explicit JpegOnlyScanner(const uint32_t* capabilities) : CMW374(capabilities) {}
  void PrepareParameters(DeviceContext* context) override {
    CMW374::PrepareParameters(context);
    if (working.dwScanMode == 2 && working.byBitsPerPixel == 8) working.dwScanMode = kVirtualJpegOnlyGrayMode;
    if (working.dwScanMode == 4 && working.byBitsPerPixel == 24) working.dwScanMode = kVirtualJpegOnlyColourMode;
  }
};

CScanner* CreateJpegOnly() { return new (std::nothrow) JpegOnlyScanner(kJpegOnlyCapabilities); }
CScanner* CreateReencode() { return new (std::nothrow) CMW374(kReencodeCapabilities); }
CScanner* CreateJpegOnlyPadded() { return new (std::nothrow) JpegOnlyScanner(kJpegOnlyPaddedCapabilities); }
CScanner* CreateInfraredUv() { return new (std::nothrow) CMW374(kInfraredUvCapabilities); }

struct ModelInfo {
  VirtualModel model;
  const char* name;     // on the command line
  const char* rowName;  // in the model table
  const char* product;  // the USB product text
  const char* serial;   // the device's serial number; the row's filter (null: any serial)
  CScanner* (*factory)();
};

// The registered model last: its row takes every serial number the others leave.
const ModelInfo kModels[] = {
    {VirtualModel::JpegOnly, "jpeg-only", "VirtualJpegOnly", "KVR-8100D (JPEG only)", "KV8100V065", CreateJpegOnly},
    {VirtualModel::Reencode, "reencode", "VirtualReencode", "KVR-8100D (re-encoding)", "KV8100V064", CreateReencode},
    {VirtualModel::JpegOnlyPadded, "jpeg-only-padded", "VirtualJpegOnlyPadded", "KVR-8100D (JPEG only, padded)",
     "KV8100V645", CreateJpegOnlyPadded},
    {VirtualModel::InfraredUv, "infrared", "VirtualInfraredUv", "KVR-8100D (infrared)", "KV8100V063",
     CreateInfraredUv},
    {VirtualModel::Registered, "kvr8100d", "CKVR4200", "KVR-8100D", nullptr, CreateKVR4200},
};
constexpr size_t kModelCount = sizeof kModels / sizeof kModels[0];

const ModelInfo& InfoOf(VirtualModel model) {
  for (const ModelInfo& m : kModels) {
    if (m.model == model) return m;
  }
  return kModels[kModelCount - 1];
}

}  // namespace

const char* VirtualModelName(VirtualModel model) { return InfoOf(model).name; }

std::optional<VirtualModel> VirtualModelOfName(const std::string& name) {
  for (const ModelInfo& m : kModels) {
    if (name == m.name) return m.model;
  }
  return std::nullopt;
}

ScannerProfile VirtualModelProfile(VirtualModel model) {
  const ModelInfo& m = InfoOf(model);
  ScannerProfile p = DefaultScannerProfile();
  p.product = m.product;
  if (m.serial != nullptr) p.serial = m.serial;
  if (model == VirtualModel::InfraredUv) {
    p.SetInfrared(true);
    p.SetUltraviolet(true);
  }
  return p;
}

std::span<const ModelEntry> VirtualModelRows() {
  // Built once; the device manager keeps a view of the rows for as long as the driver runs.
  static const std::array<ModelEntry, kModelCount + 1> rows = [] {
    std::array<ModelEntry, kModelCount + 1> r{};
    for (size_t i = 0; i < kModelCount; ++i) {
      InitModelEntry(&r[i], kInterfaceUsb, kModels[i].rowName, kModels[i].factory, kBrandVendorId,
                     kKVR4200ProductId);
      if (kModels[i].serial != nullptr) {
        std::strncpy(r[i].serialFilter, kModels[i].serial, sizeof r[i].serialFilter - 1);
      }
    }
    InitEmptyModelEntry(&r[kModelCount]);
    return r;
  }();
  return rows;
}

CScanner* CreateVirtualModel(VirtualModel model) { return InfoOf(model).factory(); }

}  // namespace qx
