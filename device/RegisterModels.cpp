#include "device/RegisterModels.h"

#include "device/CKVR4200.h"
#include "core/DeviceAddress.h"
#include "device/ModelIds.h"
#include "device/DeviceManager.h"

namespace qx {

void RegisterModels() {
  InitModelEntry(&ModelTable[0], kInterfaceUsb, "CKVR4200", &CreateKVR4200, kBrandVendorId,
                 kKVR4200ProductId);
  InitEmptyModelEntry(&ModelTable[1]);
}

namespace {

// The table is constant-initialised (all zero), so it exists before this runs.
struct ModelRegistration {
  ModelRegistration() { RegisterModels(); }
  ~ModelRegistration() {
    InitEmptyModelEntry(&ModelTable[0]);
    InitEmptyModelEntry(&ModelTable[1]);
  }
};

const ModelRegistration registration;

}  // namespace

}  // namespace qx
