// Ni records and small calls shared by the codec dispatch tests.
#pragma once
#include <cstdint>
#include <cstring>
#include <vector>

#include "KitImages.h"
#include "imagelib/Interface.h"
#include "imagelib/JPGIJL.h"
#include "imagelib/JPGJpegLib.h"

namespace qxtest {

// A record for JpegEncoder: a raw image of `bpp` bits with the quality byte.
inline qx::Ni EncodeNi(int width, int height, int bpp, uint8_t quality, int stride = 0, int xRes = 300,
                       int yRes = 300) {
  qx::Ni ni;
  std::memset(&ni, 0, sizeof ni);
  ni.InImage.ScanMode = bpp == 8 ? 2 : 4;
  ni.InImage.BitsPerPixel = static_cast<uint8_t>(bpp);
  ni.InImage.Pixel = width;
  ni.InImage.Line = static_cast<uint32_t>(height);
  ni.InImage.BytesPerLine = stride ? stride : width * bpp / 8;
  ni.InImage.XRes = static_cast<uint16_t>(xRes);
  ni.InImage.YRes = static_cast<uint16_t>(yRes);
  ni.OutImage.Gray.Compression = 2;
  ni.OutImage.Color.Compression = 2;
  ni.OutImage.Gray.JPEGQuality = quality;
  ni.OutImage.Color.JPEGQuality = quality;
  return ni;
}

// A stream of the kit from a raw image (gray or colour), for the decoder tests.
inline std::vector<uint8_t> KitStream(const Pixels& image, int width, int height, int bpp, uint8_t quality) {
  uint8_t* out = nullptr;
  uint32_t size = 0;
  int32_t status = 0;
  const int32_t msg = qx::jpgEncoderIJL(1, image.data(), &out, quality, bpp, width, height, width * bpp / 8, 300,
                                        300, &size, &status);
  std::vector<uint8_t> stream;
  if (msg == qx::kMsgSuccess && out) stream.assign(out, out + size);
  qx::FreeMemory(out);
  return stream;
}

// Image ids taken in either codec, and kit records kept.
inline int IdsInUse() {
  int n = 0;
  for (int i = 1; i <= qx::kJpgMaxImageId; ++i) n += qx::ImageIdInUse[i] ? 1 : 0;
  return n;
}
inline int KitRecordsKept() {
  int n = 0;
  for (int i = 0; i < qx::kIjlTableSize; ++i) n += (qx::IJLRecordTable[i] || qx::IJLStreamTable[i]) ? 1 : 0;
  return n;
}

}  // namespace qxtest
