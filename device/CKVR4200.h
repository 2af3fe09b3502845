// The one model the driver registers.
#pragma once
#include "device/CMW374.h"

namespace qx {

// Capability numbers of the model, ended by 0.
extern const uint32_t kKVR4200Capabilities[];

class CKVR4200 : public CMW374 {
 public:
  CKVR4200();
};

// Factory of the model's table row: a new CKVR4200, or null when memory is exhausted (the
// enumeration then skips the device).
CScanner* CreateKVR4200();

}  // namespace qx
