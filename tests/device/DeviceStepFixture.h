// A device context for the device steps: a scripted transport, a test scanner model with its
// parameters, and the gamma store the device open would make.
#pragma once
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ScriptedIo.h"
#include "core/DeviceContext.h"
#include "core/Log.h"
#include "platform/Alloc.h"
#include "platform/Registry.h"
#include "support/ScratchFolder.h"
#include "support/TestScanner.h"

namespace qxtest {

// A test model whose duplex interleave counts lines, as the real family's does.
class StepScanner : public TestScanner {
 public:
  using TestScanner::TestScanner;
  bool GetDuplexInterleave(uint32_t* value) const override {
    *value = interleaveLines;
    return interleaveLines != 0;
  }
  uint32_t interleaveLines = 0;
};

class DeviceStepTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ctx = static_cast<qx::DeviceContext*>(qx::QxAllocZero(sizeof(qx::DeviceContext)));
    new (ctx) qx::DeviceContext();
    ASSERT_TRUE(qx::InitDeviceContext(ctx));
    ctx->io = &io;
    ctx->scanner = &scanner;
    SetGamma(1024);
  }
  void TearDown() override {
    qx::FailAllocationsClear();
    ctx->io = nullptr;
    ctx->scanner = nullptr;
    qx::FreeDeviceContext(ctx);
    ctx->~DeviceContext();
    qx::QxFree(ctx);
    if (logStarted) {
      qx::ResetLogForTest();
      qx::RegClearMemory();
      qx::RegUseFiles();
    }
  }

  // Two heads of four tables; byte i of every table is i (low 8 bits), as the device open makes.
  void SetGamma(uint16_t headSize) {
    qx::QxFree(ctx->setup.GammaStore);
    ctx->setup.GammaHeadSize = headSize;
    ctx->setup.GammaStore = static_cast<uint8_t*>(qx::QxAlloc(2u * headSize));
    for (uint32_t i = 0; i < 2u * headSize; ++i) ctx->setup.GammaStore[i] = static_cast<uint8_t>(i);
  }
  uint8_t* Table(uint32_t k) { return ctx->setup.GammaStore + k * (ctx->setup.GammaHeadSize / 4u); }

  // The application's parameters; the working copy is the same until a test changes it.
  void SetParameters(const ScanParameter& p) {
    scanner.SetScanParameter(p);
    scanner.SetWorking(p);
  }

  // Dumps go to a scratch folder at `level`.
  void StartLog(uint32_t level) {
    qx::ResetLogForTest();
    qx::RegUseMemory();
    qx::RegClearMemory();
    const char* key = "Software\\Fennory\\TWAIN";
    qx::RegSetString(qx::Hive::LocalMachine, key, "SAVEPATH", folder.Path().c_str());
    qx::RegSetDword(qx::Hive::LocalMachine, key, "DEBUGLEVEL", level);
    qx::RegSetDword(qx::Hive::LocalMachine, key, "BUFFERED_LOG", 0);
    qx::LoadLogSettings();
    logStarted = true;
  }
  std::string Dump(const std::string& name) const { return ReadWholeFile(folder.File(name)); }
  bool DumpExists(const std::string& name) const { return std::ifstream(folder.File(name)).good(); }

  // The commands that went out with a READ or SEND of `code`.
  std::vector<Exchange> With(uint8_t opcode, uint16_t code) const {
    std::vector<Exchange> out;
    for (const Exchange& e : io.log) {
      if (e.cdb.bytes[0] == opcode && qx::GetBE16(e.cdb.bytes + 3) == code) out.push_back(e);
    }
    return out;
  }

  ScriptedIo io;
  StepScanner scanner;
  qx::DeviceContext* ctx = nullptr;
  ScratchFolder folder;
  bool logStarted = false;
};

inline constexpr uint8_t kRead = 0xA8;
inline constexpr uint8_t kSend = 0xAA;

}  // namespace qxtest
