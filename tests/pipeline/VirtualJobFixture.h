// A device context over the virtual scanner with a model object, as the device open leaves it,
// for tests that drive whole jobs through the job control (without the exports).
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>

#include "api/ExportCommon.h"
#include "api/JobControl.h"
#include "core/DeviceContext.h"
#include "device/CScanner.h"
#include "platform/Alloc.h"
#include "platform/Clock.h"
#include "platform/Usb.h"
#include "platform/UsbVirtual.h"
#include "sim/SimIo.h"
#include "sim/VirtualScanner.h"

namespace qxtest {

class VirtualJobFixture {
 protected:
  // Plugs in a scanner of `profile` and opens it for `scanner`, which the fixture then owns.
  void OpenJob(const qx::ScannerProfile& profile, qx::CScanner* scanner) {
    qx::SetSleepDivisor(100);
    qx::SelectUsbBus(qx::UsbBus::Virtual);
    device = qx::VirtualScanner::Create(profile);
    ASSERT_EQ(device->Attach(), qx::kUsbOk);
    io = std::make_unique<SimIo>(device->Path());
    ASSERT_TRUE(io->Ready());
    model.reset(scanner);
    ASSERT_TRUE(model->SetInquiryData(profile.inquiry.data(), static_cast<uint32_t>(profile.inquiry.size())));
    ASSERT_TRUE(qx::InitDeviceContext(&ctx));
    ctx.io = io.get();
    ctx.scanner = model.get();
    // What the device open keeps: two heads of four identity gamma tables.
    ctx.setup.GammaHeadSize = 1024;
    ctx.setup.GammaStore = static_cast<uint8_t*>(qx::QxAlloc(2048));
    for (uint32_t i = 0; i < 2048; ++i) ctx.setup.GammaStore[i] = static_cast<uint8_t>(i);
  }
  void CloseJob() {
    qx::GuardBody(&ctx, [&] { return qx::StopJob(&ctx); });
    qx::FreeDeviceContext(&ctx);
    if (io) io->TerminateDevice();
    io.reset();
    qx::VirtualUsbDetachAll();
    qx::SelectUsbBus(qx::UsbBus::System);
    qx::SetSleepDivisor(1);
  }

  std::shared_ptr<qx::VirtualScanner> device;
  std::unique_ptr<SimIo> io;
  std::unique_ptr<qx::CScanner> model;
  qx::DeviceContext ctx{};
  uint32_t handle = 1;
};

}  // namespace qxtest
