// The one call a front end needs to scan from the virtual scanner instead of USB: it selects
// the virtual bus and plugs in a scanner with the default profile whose feeder holds document
// pages. Call it before the driver is started, which enumerates the bus.
#pragma once
#include <cstdint>
#include <memory>

#include "sim/ImageDelivery.h"
#include "sim/VirtualModels.h"
#include "sim/VirtualScanner.h"

namespace qx {

struct DemoScannerSetup {
  uint32_t sheets = 5;
  bool documentPages = true;         // else the byte pattern of the tests
  uint64_t linkRate = kUsb2LinkRate;  // bytes a second; 0 unthrottled
  uint8_t duplexTransferMode = 0;      // as the 0xB2 answer gives them
  uint16_t duplexInterleave = 0;       // lines
  // A scanner of another model needs its rows in the driver's start (VirtualModelRows).
  VirtualModel model = VirtualModel::Registered;
};

// The scanner stays plugged in while the returned pointer (or the bus) holds it; null when it
// could not be plugged in.
std::shared_ptr<VirtualScanner> AttachDemoScanner(const DemoScannerSetup& setup);

}  // namespace qx
