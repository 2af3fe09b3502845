// A scanner model for tests: a settable capability list and transfer block, and direct access to
// the working parameters, so a test reaches any rule without a real model's fixed list.
#pragma once
#include <cstdint>
#include <initializer_list>
#include <vector>

#include "device/CScanner.h"
#include "support/InquiryBlock.h"

namespace qxtest {

class TestScanner : public qx::CScanner {
 public:
  TestScanner() : qx::CScanner(nullptr) {}
  explicit TestScanner(std::initializer_list<uint32_t> capabilities) : qx::CScanner(nullptr) {
    SetCapabilities(capabilities);
  }

  // Replaces the capability list; other state stays.
  void SetCapabilities(std::initializer_list<uint32_t> capabilities) {
    list.assign(capabilities);
    list.push_back(0);
    SetCapabilityList(list.data());
  }
  void RemoveCapabilitySet() { SetCapabilityList(nullptr); }

  void SetTransferBlock(uint32_t bytes) { transferBlock = bytes; }
  uint32_t TransferBlock() const { return transferBlock; }
  void SetWorking(const ScanParameter& parameter) { working = parameter; }
  bool LoadInquiry(const InquiryBlock& block) { return SetInquiryData(block.data(), block.size()); }

 private:
  std::vector<uint32_t> list;
};

}  // namespace qxtest
