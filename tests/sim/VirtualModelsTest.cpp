// The virtual models' rows in a driver start: every scanner plugged in gets the model its profile
// names, told apart by serial number, and a scanner of no virtual model falls through to the
// registered model's row.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "api/DriverHooks.h"
#include "core/DeviceContext.h"
#include "device/CScanner.h"
#include "device/CapabilitySet.h"
#include "device/DeviceManager.h"
#include "platform/Usb.h"
#include "platform/UsbVirtual.h"
#include "qxdrv.h"
#include "sim/VirtualModels.h"
#include "sim/VirtualScanner.h"

using namespace qx;

namespace {

// Plugs one virtual scanner per model into the virtual bus, starts the driver on them and checks
// the capabilities each device context ends up with. The serial number is the link between the two
// halves: the map filled while attaching leads from a context back to the case it must satisfy.
// The bus has to be selected before the first Attach, and the scanners attached before
// StartDriver, which is when the driver's contexts are counted.
TEST(VirtualModels, EachScannerGetsItsOwnModel) {
  struct Case {
    VirtualModel model;
    std::vector<uint32_t> has, hasNot;
  } const cases[] = {
      {VirtualModel::Registered, {9, 62}, {kCapInfraredUltraviolet, kCapReencodeJpeg, kCapNoJpeg}},
      {VirtualModel::JpegOnly, {9, kCapNoJpeg}, {kCapReencodeJpeg, kCapInfraredUltraviolet}},
      {VirtualModel::Reencode, {9, kCapReencodeJpeg}, {kCapNoJpeg, kCapInfraredUltraviolet}},
      {VirtualModel::JpegOnlyPadded, {kCapReencodeJpeg, kCapNoJpeg}, {kCapInfraredUltraviolet}},
      {VirtualModel::InfraredUv, {9, kCapInfraredUltraviolet}, {kCapReencodeJpeg, kCapNoJpeg}},
  };
  SelectUsbBus(UsbBus::Virtual);
  std::vector<std::shared_ptr<VirtualScanner>> scanners;
  std::map<std::string, const Case*> bySerial;
  for (const Case& c : cases) {
    const ScannerProfile profile = VirtualModelProfile(c.model);
    scanners.push_back(VirtualScanner::Create(profile));
    ASSERT_EQ(scanners.back()->Attach(), kUsbOk);
    // A repeated serial would overwrite the earlier map entry, and one model would then be judged
    // by another's capabilities.
    ASSERT_EQ(bySerial.count(profile.serial), 0u) << "two models share " << profile.serial;
    bySerial[profile.serial] = &c;
  }
  // A scanner of the registered model with a serial number of its own.
  ScannerProfile other = VirtualModelProfile(VirtualModel::Registered);
  other.serial = "KV81000777";
  scanners.push_back(VirtualScanner::Create(other));
  ASSERT_EQ(scanners.back()->Attach(), kUsbOk);
  // This sixth scanner has a serial that none of the five cases uses, so it must get the
  // capabilities of the first case, the registered model.
  bySerial[other.serial] = &cases[0];

  DriverTables tables = DefaultDriverTables();
  tables.manager.models = VirtualModelRows();
  ASSERT_EQ(StartDriver(1, tables), QX_SUCCESS);
  DeviceManager* manager = GetDeviceManager();
  ASSERT_NE(manager, nullptr);
  EXPECT_EQ(manager->DeviceCount(), scanners.size());
  uint32_t seen = 0;
  for (DeviceContext* ctx = manager->FirstContext(); ctx != nullptr; ctx = ctx->next) {
    const std::string serial = ctx->address.SerialNumber;
    SCOPED_TRACE(serial);
    ASSERT_EQ(bySerial.count(serial), 1u);
    const Case& c = *bySerial[serial];
    ASSERT_NE(ctx->scanner, nullptr);
    for (uint32_t n : c.has) EXPECT_TRUE(ctx->scanner->HasCapability(n)) << n;
    for (uint32_t n : c.hasNot) EXPECT_FALSE(ctx->scanner->HasCapability(n)) << n;
    ++seen;
  }
  // Together with the unique serials this shows that the list walk reached six contexts, one for
  // each scanner plugged in.
  EXPECT_EQ(seen, scanners.size());
  // The driver stops while its devices are still plugged in, and the bus is switched back last so
  // that later tests in this process don't stay on the virtual one.
  QXTerminateDriver();
  scanners.clear();
  VirtualUsbDetachAll();
  SelectUsbBus(UsbBus::System);
}

}  // namespace
