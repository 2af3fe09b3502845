// The JPEG kit back end: the mapping of the kit's own result codes onto the library's message
// and status codes.
#pragma once
#include <cstdint>

namespace qx {

// Kit codes named by the library (the kit's own values).
enum : int32_t {
  kIjlOk = 0,
  kIjlInterruptOk = 1,
  kIjlRoiOk = 2,
  kIjlExceptionDetected = -1,
  kIjlInvalidEncoder = -2,
  kIjlUnsupportedSubsampling = -3,
  kIjlUnsupportedBytesPerPixel = -4,
  kIjlMemoryError = -5,
  kIjlBadHuffmanTable = -6,
  kIjlBadQuantTable = -7,
  kIjlInvalidJpegProperties = -8,
  kIjlErrEof = -11,
  kIjlNotSupported = -12,
  kIjlNotJpeg = -13,
  kIjlErrorComp = -14,
  kIjlDataError = -21,
  kIjlNoImage = -22,
  kIjlBufferTooSmall = -28,
  kIjlUnsupportedFrame = -29,
};

// Kit code to Msg; the status is written only when `pStatus` is not null.
int32_t jpgMapIJLMessage(int32_t kitCode, int32_t* pStatus);

}  // namespace qx
