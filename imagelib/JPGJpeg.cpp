// The own codec's side of the codec dispatch.
#include "imagelib/JPGJpeg.h"

#include "imagelib/Interface.h"
#include "imagelib/JPGCommon.h"

namespace qx {

namespace {
constexpr char kJpgUnit[] = ".\\JPGJpeg";
}

std::atomic<int32_t> jpgUseIJL{1};

int32_t jpgMapCodecMessage(int32_t ownResult, int32_t* pStatus) {
  int32_t msg = kMsgFailure;
  int32_t status = kStatusBadValue;
  if (ownResult >= 0) {
    msg = kMsgSuccess;
    status = kStatusNone;
  } else {
    switch (ownResult) {
      case -2: msg = kMsgBadValue; break;
      case -3: msg = kMsgNoMemory; status = kStatusNoMemory; break;
      case -4: msg = kMsgUnsupported; break;
      case -6: msg = kMsgDamaged; status = kStatusDamaged; break;
      case -301: msg = kMsgSuccess; break;  // damaged entropy data: decoded as far as it goes
      case -302: msg = kMsgDamaged; break;
      default: break;  // -1 and any other: failure, bad value
    }
  }
  if (pStatus) *pStatus = status;
  return msg;
}

void jpgDoRunIntelJpeg() {
  JpgLockGuard lock;
  jpgUseIJL.store(0);
  JPG_LOG(kJpgLogInterface, "[%s:%d] %s Error!!Intel Jpeg throws exception.\n");
}

}  // namespace qx
