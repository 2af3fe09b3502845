// Colour matrix and gamma download.
#include "device/ColorMatrixGamma.h"

#include <cmath>
#include <cstring>

#include "device/CScanner.h"
#include "device/IoObject.h"
#include "core/DeviceContext.h"
#include "platform/Alloc.h"
#include "platform/ByteOrder.h"

namespace qx {

uint16_t EncodeMatrixCoefficient(double x) {
  if (!std::isfinite(x)) return 0;
  const bool negative = x < 0;
  if (negative) x = -x;
  // Both parts are reduced in floating point first, so a huge weight cannot overflow a cast.
  const auto thousandths = static_cast<uint16_t>(std::trunc(std::fmod(x, 1.0) * 1000.0));
  const auto integer = static_cast<uint16_t>(std::fmod(std::floor(x), 4.0));
  return static_cast<uint16_t>((negative ? 0x1000 : 0) + integer * 0x400 + thousandths);
}

void BuildColorMatrix(const ScanParameter& working, const double weights[3], double m[9]) {
  const double kr = weights[0], kg = weights[1], kb = weights[2];
  const uint32_t type = ImageType(working.dwScanMode);
  if (type == 1 || type == 2) {
    const double rows[9] = {kr, kg, kb,
                            (1 - kr) / 1.402, -kg / 1.402, -kb / 1.402,
                            -kr / 1.772, -kg / 1.772, (1 - kb) / 1.772};
    std::memcpy(m, rows, sizeof rows);
    return;
  }
  if (working.dwScanMode == 4 || working.byColorFilter != 0) {
    for (uint32_t i = 0; i < 9; ++i) m[i] = (i % 4 == 0) ? 1.0 : 0.0;
    return;
  }
  for (uint32_t row = 0; row < 3; ++row) {
    m[3 * row] = kr;
    m[3 * row + 1] = kg;
    m[3 * row + 2] = kb;
  }
}

bool SendColorMatrix(DeviceContext* context) {
  double matrix[9];
  BuildColorMatrix(context->scanner->GetWorkingParameter(), context->setup.YccWeights, matrix);
  uint8_t block[kColorMatrixBlockLength];
  for (uint32_t i = 0; i < 9; ++i) PutBE16(block + 2 * i, EncodeMatrixCoefficient(matrix[i]));
  // The command layer writes the ControlID over the first word; the firmware takes the matrix
  // from the second word on, so the block keeps its nine words as the firmware expects them.
  return context->io->SendData(block, sizeof block, kDataColourMatrix);
}

bool IsPlainColourMode(uint32_t scanMode) {
  const uint32_t type = ImageType(scanMode);
  return scanMode == 4 || type == 1 || type == 2 || scanMode == 0x3000004 || scanMode == 0x4000004 ||
         scanMode == 0x5000004;
}

uint32_t ChooseGammaTables(const ScanParameter& working, const CScanner& scanner, GammaSend out[3]) {
  const uint32_t type = ImageType(working.dwScanMode);
  const uint32_t filter = working.byColorFilter;
  const bool single = !IsPlainColourMode(working.dwScanMode) && filter != 0;
  auto three = [out](uint32_t t0, uint32_t t1, uint32_t t2) {
    out[0] = {t0, 0};
    out[1] = {t1, 1};
    out[2] = {t2, 2};
    return 3u;
  };
  // A filter names a table of head 1 and the channel below it: only 1 to 3 mean anything, and
  // anything else would index past the store or the device's three channels.
  if (single && filter > 3) return 0;
  if ((type == 1 || type == 2) && scanner.HasCapability(kCapYccGammaTable4)) return three(4, 4, 4);
  if (scanner.HasCapability(kCapGammaFromTable4)) {
    if (single) {
      out[0] = {4, static_cast<uint8_t>(filter - 1)};
      return 1;
    }
    return three(4, 4, 4);
  }
  if (single) {
    if (scanner.HasCapability(kCapThreeGammaChannelsForGray)) return three(filter, filter, filter);
    out[0] = {filter, static_cast<uint8_t>(filter - 1)};
    return 1;
  }
  return three(1, 2, 3);
}

bool SendGamma(DeviceContext* context) {
  IoObject* io = context->io;
  CScanner* scanner = context->scanner;
  const ScanParameter& working = scanner->GetWorkingParameter();
  GammaSend sends[3];
  const uint32_t count = ChooseGammaTables(working, *scanner, sends);
  const uint32_t tableBytes = context->setup.GammaHeadSize / 4u;
  if (count == 0 || context->setup.GammaStore == nullptr || tableBytes == 0) {
    io->SetLastStatus(QX_PARAMETER_CHECK_ERROR);
    return false;
  }
  const uint32_t blockLength = tableBytes + kGammaBlockHead;
  auto* block = static_cast<uint8_t*>(QxAllocZero(blockLength));
  if (block == nullptr) {
    // The caller reports the I/O object's status: give it the memory failure to report.
    io->SetLastStatus(QX_ALLOCATE_MEMORY_FAILED);
    return false;
  }
  const bool invert = scanner->HasCapability(kCapInvertedGamma);
  bool sent = true;
  for (uint32_t i = 0; i < count && sent; ++i) {
    block[2] = 1;
    PutBE16(block + 3, static_cast<uint16_t>(blockLength));
    block[5] = 0;
    block[6] = sends[i].channel;
    block[7] = 8;
    uint8_t* table = block + kGammaBlockHead;
    std::memcpy(table, context->setup.GammaStore + sends[i].table * tableBytes, tableBytes);
    scanner->AdjustGammaTable(table, tableBytes, sends[i].table, working);
    if (invert) {
      for (uint32_t b = 0; b < tableBytes; ++b) table[b] = static_cast<uint8_t>(~table[b]);
    }
    sent = io->SendData(block, blockLength, kDataGamma);
  }
  QxFree(block);
  return sent;
}

}  // namespace qx
