// Huffman decoding of the own strip decoder: the tables prepared per strip.
#include "imagelib/JPGHuffDecode.h"

#include <cstring>

#include "imagelib/Interface.h"
#include "imagelib/JPGDecoderSIMD.h"

namespace qx {

namespace {
// The decoder's stages log under the decoder's name.
constexpr char kJpgUnit[] = ".\\JPGDecoder";
}  // namespace

int32_t jpgEntropyDamaged() {
  JPG_LOG(kJpgLogInterface, "[%s:%d] %s Error!!Damaged Jpeg data. MSGOut: %d\n", JPGMsg_DamagedData);
  return JPGMsg_DamagedData;
}

void jpgPrepareHuffTable(const JPGHuffTable* h, bool ac, uint32_t* fast, JPGLongCodes* longCodes) {
  std::memset(fast, 0, sizeof(uint32_t) << kJpgFastBits);
  for (int length = 0; length <= 16; ++length) longCodes->maxCode[length] = -1;
  for (int k = h->codeCount - 1; k >= 0; --k) {
    // Walking down, the last write per length is its first index.
    const int length = h->codeLength[k];
    if (length < 1 || length > 16) continue;
    if (longCodes->maxCode[length] < 0) longCodes->maxCode[length] = h->code[k];
    longCodes->offset[length] = k - h->code[k];
  }
  for (int index = 0; index < h->codeCount; ++index) {
    const int length = h->codeLength[index];
    // A code of only one bits is left to the class search, which treats it apart.
    if (length < 1 || length > kJpgFastBits || (ac && h->code[index] == (1u << length) - 1u)) continue;
    const int symbol = h->huffval[index];
    const int s = symbol & 15;
    const int spare = kJpgFastBits - length;
    for (int v = h->code[index] << spare, end = (h->code[index] + 1) << spare; v < end; ++v) {
      uint32_t entry = static_cast<uint32_t>(length) | (static_cast<uint32_t>(symbol) << 8);
      // The value bits follow within the same window: decoded here once. (A DC category
      // above 11 is no value and stays for the checks.)
      if ((ac || symbol <= 11) && s <= spare) {
        int32_t value = 0;
        if (s) {
          value = (v >> (spare - s)) & ((1 << s) - 1);
          if (value < (1 << (s - 1))) value += 1 - (1 << s);
        }
        entry = static_cast<uint32_t>(length + s) | kJpgFastWithValue | (static_cast<uint32_t>(symbol) << 8) |
                (static_cast<uint32_t>(static_cast<uint16_t>(value)) << 16);
      }
      fast[v] = entry;
    }
  }
}

void jpgPrepareDecode(const JPGCodecContext* context, JPGDecodePrepared* prepared) {
  std::memset(prepared, 0, sizeof *prepared);
  prepared->kernels = &jpgKernels();
  if (!context) return;
  for (int t = 0; t < 4; ++t) {
    if (context->quant[t])
      for (int k = 0; k < 64; ++k)
        prepared->dequant[t][k] = static_cast<int16_t>(static_cast<uint16_t>(context->quant[t]->scaled[k]));
    for (int ac = 0; ac < 2; ++ac) {
      const JPGHuffTable* h = ac ? context->ac[t] : context->dc[t];
      if (h) jpgPrepareHuffTable(h, ac != 0, ac ? prepared->acFast[t] : prepared->dcFast[t],
                                 ac ? &prepared->acLong[t] : &prepared->dcLong[t]);
    }
  }
}

}  // namespace qx
