/*
 * Keeps a model's capability numbers as bits in a heap block that Rebuild allocates, Has tests and
 * Clear frees; without a block, Has answers false.
 */
#include "device/CapabilitySet.h"

#include "platform/Alloc.h"

namespace qx {

CapabilitySet::~CapabilitySet() { Clear(); }

void CapabilitySet::Clear() {
  QxFree(bits);
  bits = nullptr;
}

void CapabilitySet::Rebuild(const uint32_t* list) {
  Clear();
  if (!list) return;
  bits = static_cast<uint8_t*>(QxAllocZero(kCapabilitySetBytes));
  if (!bits) return;
  for (const uint32_t* n = list; *n != 0; ++n) {
    // Number 10 sets bit 2 of byte 1, mask 0x04.
    if (*n < kCapabilityLimit) bits[*n / 8] |= static_cast<uint8_t>(1u << (*n % 8));
  }
}

bool CapabilitySet::Has(uint32_t number) const {
  if (!bits || number == 0 || number >= kCapabilityLimit) return false;
  return (bits[number / 8] >> (number % 8)) & 1u;
}

}  // namespace qx
