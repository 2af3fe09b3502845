/*
 * Builds the registered model by handing its zero-ended capability numbers to the family
 * constructor.
 */
#include "device/CKVR4200.h"

#include <new>

namespace qx {

const uint32_t kKVR4200Capabilities[] = {8, 9, 10, 12, 19, 36, 37, 48, 59, 60, 61, 62, 0};

CKVR4200::CKVR4200() : CMW374(kKVR4200Capabilities) {}

CScanner* CreateKVR4200() { return new (std::nothrow) CKVR4200(); }

}  // namespace qx
