/*
 * Switches to the virtual USB bus, builds a scanner from the setup and attaches it last, so that
 * sheets, page source and link rate are set before the bus can reach it.
 */
#include "sim/DemoScanner.h"

#include "sim/DocumentPage.h"

namespace qx {

std::shared_ptr<VirtualScanner> AttachDemoScanner(const DemoScannerSetup& setup) {
  SelectUsbBus(UsbBus::Virtual);
  ScannerProfile profile = VirtualModelProfile(setup.model);
  profile.duplexTransferMode = setup.duplexTransferMode;
  profile.duplexInterleave = setup.duplexInterleave;
  auto scanner = VirtualScanner::Create(profile);
  scanner->SetSheets(setup.sheets);
  if (setup.documentPages) scanner->SetPageSource(std::make_shared<DocumentPageSource>());
  scanner->Images()->SetLinkRate(setup.linkRate);
  if (scanner->Attach() != kUsbOk) return nullptr;
  return scanner;
}

}  // namespace qx
