// The JPEG kit back end.
#include "imagelib/JPGIJL.h"

#include "imagelib/Interface.h"

namespace qx {

int32_t jpgMapIJLMessage(int32_t kitCode, int32_t* pStatus) {
  int32_t msg = kMsgDamaged;
  int32_t status = kStatusDamaged;
  switch (kitCode) {
    case kIjlOk:
    case kIjlInterruptOk:
    case kIjlRoiOk:
      msg = kMsgSuccess;
      status = kStatusNone;
      break;
    case kIjlUnsupportedFrame:
    case kIjlNoImage:
    case kIjlDataError:
    case kIjlErrorComp:
    case kIjlNotJpeg:
    case kIjlErrEof:
    case kIjlInvalidJpegProperties:
    case kIjlBadQuantTable:
    case kIjlBadHuffmanTable:
      msg = kMsgBadValue;
      status = kStatusBadValue;
      break;
    case kIjlBufferTooSmall:
      msg = kMsgNoMemory;
      status = kStatusKitBufferSmall;
      break;
    case kIjlNotSupported:
    case kIjlUnsupportedBytesPerPixel:
    case kIjlUnsupportedSubsampling:
      msg = kMsgUnsupported;
      status = kStatusUnsupported;
      break;
    case kIjlMemoryError:
      msg = kMsgDamaged;
      status = kStatusKitNoMemory;
      break;
    case kIjlExceptionDetected:
      msg = kMsgKitException;
      status = kStatusDamaged;
      break;
    default:
      break;
  }
  if (pStatus) *pStatus = status;
  return msg;
}

}  // namespace qx
