// The model family of the registered scanner: a 256 KiB transfer block and a duplex interleave
// counted in lines.
#pragma once
#include "device/CScanner.h"

namespace qx {

inline constexpr uint32_t kMW374TransferBlock = 0x40000;  // 256 KiB

class CMW374 : public CScanner {
 public:
  explicit CMW374(const uint32_t* capabilities);

  // The interleave the device reported at job start, in lines.
  bool GetDuplexInterleave(uint32_t* value) const override;
};

}  // namespace qx
