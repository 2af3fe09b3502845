// Codec tables of the own baseline codec.
#include "imagelib/JPGInfoSettings.h"

#include <cstring>

#include "imagelib/JPGCommon.h"

namespace qx {

namespace {
constexpr char kJpgUnit[] = ".\\JPGInfoSettings";
}

const uint8_t kJpgZigZag[64] = {
    0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
    12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
    35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
    58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63,
};

const int32_t kJpgAanScale[64] = {
    16384, 22725, 21407, 19266, 16384, 12873, 8867,  4520,
    22725, 31521, 29692, 26722, 22725, 17855, 12299, 6270,
    21407, 29692, 27969, 25172, 21407, 16819, 11585, 5906,
    19266, 26722, 25172, 22654, 19266, 15137, 10426, 5315,
    16384, 22725, 21407, 19266, 16384, 12873, 8867,  4520,
    12873, 17855, 16819, 15137, 12873, 10114, 6967,  3552,
    8867,  12299, 11585, 10426, 8867,  6967,  4799,  2446,
    4520,  6270,  5906,  5315,  4520,  3552,  2446,  1247,
};

int32_t jpgBuildQuantTb(int32_t mode, JPGQuantTable* table, int32_t shift) {
  JPG_LOG(kJpgLogInner, "[%s:%d] %s In: mode=%d, shift=%d\n", mode, shift);
  if (!table || shift < 1 || shift > 20) {
    JPG_LOG(kJpgLogInterface, "[%s:%d] %s Error!!MSGOut: %d\n", -2);
    return -2;
  }
  const int32_t round = 1 << (shift - 1);
  for (int k = 0; k < 64; ++k) table->scaled[k] = (table->raw[k] * kJpgAanScale[k] + round) >> shift;
  JPG_LOG(kJpgLogInner, "[%s:%d] %s MSGOut: %d\n", 1);
  return 1;
}

bool jpgHuffTableIsValid(const JPGHuffTable* table) {
  if (!table) return false;
  int32_t sum = 0;
  for (int n = 0; n < 16; ++n) sum += table->bits[n];
  if (sum != table->codeCount || sum > kJpgMaxHuffCodes) return false;
  // Canonical assignment: the codes of each length must fit in that many bits.
  uint32_t code = 0;
  for (int n = 1; n <= 16; ++n) {
    code += table->bits[n - 1];
    if (code > (1u << n)) return false;
    code <<= 1;
  }
  return true;
}

int32_t jpgSortHuffTb(JPGHuffTable* table) {
  JPG_LOG(kJpgLogInner, "[%s:%d] %s In\n");
  if (!table) return -2;
  const int count = table->codeCount < 0 ? 0 : (table->codeCount > 255 ? 255 : table->codeCount);
  table->firstIndex[0] = 0;
  for (int n = 1; n <= 16; ++n) table->firstIndex[n] = static_cast<uint8_t>(count);
  int previous = 0;
  for (int k = 0; k < count; ++k) {
    const int length = table->codeLength[k];
    int ones = 0;
    while (ones < length && ((table->code[k] >> (length - 1 - ones)) & 1u)) ++ones;
    if (ones != previous) {
      table->firstIndex[ones] = static_cast<uint8_t>(k);
      previous = ones;
    }
  }
  JPG_LOG(kJpgLogInner, "[%s:%d] %s MSGOut: %d, Return: JPGMsg_Ok\n", 1);
  return 1;
}

int32_t jpgBuildHuffTb(JPGHuffTable* table) {
  JPG_LOG(kJpgLogInner, "[%s:%d] %s In\n");
  if (!table) return -2;
  if (!jpgHuffTableIsValid(table)) {
    JPG_LOG(kJpgLogInterface, "[%s:%d] %s Error!!Damaged Jpeg header data. MSGOut: %d\n", -302);
    return -302;
  }
  std::memset(table->code, 0, sizeof table->code);
  std::memset(table->codeLength, 0, sizeof table->codeLength);
  uint32_t code = 0;
  int k = 0;
  for (int n = 1; n <= 16; ++n) {
    for (int i = 0; i < table->bits[n - 1]; ++i, ++k) {
      table->code[k] = static_cast<uint16_t>(code++);
      table->codeLength[k] = static_cast<uint8_t>(n);
    }
    code <<= 1;
  }
  jpgSortHuffTb(table);
  std::memset(table->lookup, 255, sizeof table->lookup);
  table->shortCount = 0;
  for (k = 0; k < table->codeCount; ++k) {
    const int n = table->codeLength[k];
    if (n > 8) break;
    const int span = 1 << (8 - n);
    std::memset(table->lookup + (table->code[k] << (8 - n)), k, static_cast<size_t>(span));
    table->shortCount = k + 1;
  }
  JPG_LOG(kJpgLogInner, "[%s:%d] %s MSGOut: %d, Return: JPGMsg_Ok\n", 1);
  return 1;
}

int32_t jpgBuildZeroPositionTable(uint8_t* table) {
  JPG_LOG(kJpgLogInner, "[%s:%d] %s In\n");
  if (!table) return -2;
  for (int b = 0; b < 255; ++b) {
    int ones = 0;
    while (ones < 8 && ((b << ones) & 0x80)) ++ones;
    table[b] = static_cast<uint8_t>(ones);
  }
  table[255] = 255;
  JPG_LOG(kJpgLogInner, "[%s:%d] %s MSGOut: %d\n", 1);
  return 1;
}

}  // namespace qx
