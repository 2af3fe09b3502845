/*
 * Raises the transfer block after the base constructor's reset, which would overwrite it, and
 * counts interleave in lines.
 */
#include "device/CMW374.h"

namespace qx {

CMW374::CMW374(const uint32_t* capabilities) : CScanner(capabilities) {
  transferBlock = kMW374TransferBlock;
  DuplexTransferMode = 0;
}

bool CMW374::GetDuplexInterleave(uint32_t* value) const {
  if (value) *value = duplexInterleave;
  return true;
}

}  // namespace qx
