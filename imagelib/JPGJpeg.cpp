// The own codec's side of the codec dispatch.
#include "imagelib/JPGJpeg.h"

#include <climits>

#include "imagelib/Interface.h"
#include "imagelib/JPGCommon.h"
#include "imagelib/JPGIJL.h"
#include "imagelib/JPGJpegLib.h"

namespace qx {

namespace {
// Encodes and decodes JFIF images by driving the ZYJPG codec calls, and turns each of their
// results into a message and a status. The encoder opens and releases its codec image within one
// call. The decoder keeps an image open across calls through the caller's id byte: position 0
// opens it, later positions continue it, and the last strip or a codec failure releases it and
// clears the byte. jpgReset does that release, for both codecs.
constexpr char kJpgUnit[] = ".\\JPGJpeg";
}

std::atomic<int32_t> jpgUseIJL{1};

// The return value says whether to go on, the status what to report, and the two can differ: -301
// gives success together with kStatusBadValue, so a partly decoded picture counts as usable while
// the status marks the damage. Results of 0 and above are success.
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

// Runs no codec in spite of its name: it clears jpgUseIJL under the lock, and the flag stays 0
// until something stores 1 again.
void jpgDoRunIntelJpeg() {
  JpgLockGuard lock;
  jpgUseIJL.store(0);
  JPG_LOG(kJpgLogInterface, "[%s:%d] %s Error!!Intel Jpeg throws exception.\n");
}


bool jpgStripLines(int32_t posY, int32_t stripLines, int32_t height, int32_t* lines) {
  *lines = 0;
  if (posY < 0 || posY >= height || stripLines < 0) return false;
  if (stripLines == 0) {
    if (posY != 0) return false;
    *lines = height;
    return true;
  }
  // A strip that reaches the image's end is cut to it, also when the strip height exceeds the
  // whole image (a short page decoded with the job's strip height).
  const int32_t left = height - posY;
  if (stripLines >= left) {
    *lines = left;
    return true;
  }
  // The tallest MCU has 16 lines, so a strip that stops inside the image has to end on such a
  // boundary for the next one to resume there.
  if (stripLines % 16 != 0) return false;
  *lines = stripLines;
  return true;
}

void jpgReset(uint8_t* pImageId, int32_t all) {
  JPG_LOG(kJpgLogBackEnd, "[%s:%d] %s In: pImageId=%p, all=%d\n", static_cast<void*>(pImageId), all);
  int32_t id = 0;
  if (pImageId) {
    // With a byte given, any nonzero value of all selects -1; without one only the value 1 does,
    // and otherwise there is nothing to release.
    id = all ? -1 : *pImageId;
  } else if (all == 1) {
    id = -1;
  } else {
    JPG_LOG(kJpgLogBackEnd, "[%s:%d] %s MSGOut: %d\n", 0);
    return;
  }
  jpgResetJpegIJL(id);
  // This call gets id by address and so runs second, after the other codec has received the
  // unchanged value. The caller's byte is cleared separately, which marks it as holding no image.
  ZYJPGResetJpeg(&id);
  if (pImageId) *pImageId = 0;
  JPG_LOG(kJpgLogBackEnd, "[%s:%d] %s MSGOut: %d\n", 0);
}

int32_t jpgAssign(uint8_t* pImageId, int32_t* pStatus) {
  JPG_LOG(kJpgLogBackEnd, "[%s:%d] %s In: pImageId=%p, pStatus=%p\n", static_cast<void*>(pImageId),
          static_cast<void*>(pStatus));
  if (!pStatus) {
    JPG_LOG(kJpgLogInterface, "[%s:%d] %s Error!!MSGOut: %d\n", kMsgBadValue);
    return kMsgBadValue;
  }
  if (!pImageId) {
    JPG_LOG(kJpgLogInterface, "[%s:%d] %s Error!!MSGOut: %d\n", JPGMsg_BadValue);
    *pStatus = kStatusNone;
    return kMsgSuccess;
  }
  // The old image is released before a new id is requested, so a failed assignment leaves the byte
  // at 0 instead of a stale id.
  jpgReset(pImageId, 0);
  int32_t id = 0;
  const int32_t msg = jpgMapCodecMessage(jpgAssignImageId(&id), pStatus);
  if (msg == kMsgSuccess) *pImageId = static_cast<uint8_t>(id);
  JPG_LOG(kJpgLogBackEnd, "[%s:%d] %s Out: ID=%d\n", *pImageId);
  JPG_LOG(kJpgLogBackEnd, "[%s:%d] %s MSGOut: %d\n", msg);
  return msg;
}

int32_t jpgEncoder(const uint8_t* pImage, uint8_t** ppJFIF, int32_t compact, int32_t quality, int32_t bitsPerPixel,
                   int32_t width, int32_t lines, int32_t bytesPerLine, int32_t xResolution, int32_t yResolution,
                   uint32_t* pulJFIFSize, int32_t* pStatus) {
  JPG_LOG(kJpgLogBackEnd, "[%s:%d] %s In\n");
  JPG_LOG(kJpgLogBackEnd, "[%s:%d] %s In: pImage=%p, ppJFIF=%p, compact=%d, quality=0x%x, bitsPerPixel=%d\n",
          static_cast<const void*>(pImage), static_cast<void*>(ppJFIF), compact, quality, bitsPerPixel);
  JPG_LOG(kJpgLogBackEnd, "[%s:%d] %s In: width=%d, lines=%d, bytesPerLine=%d, xRes=%d, yRes=%d\n", width, lines,
          bytesPerLine, xResolution, yResolution);
  if (!pulJFIFSize || !pStatus) {
    JPG_LOG(kJpgLogInterface, "[%s:%d] %s Error!!Bad value\n");
    if (pStatus) *pStatus = kStatusNone;
    return kMsgBadValue;
  }
  int32_t msg = kMsgSuccess, status = kStatusNone;
  uint32_t size = 0;
  *pulJFIFSize = 0;
  auto finish = [&]() {
    *pulJFIFSize = msg == kMsgSuccess ? size : 0;
    *pStatus = status;
    JPG_LOG(kJpgLogBackEnd, "[%s:%d] %s MSGOut: %d\n", msg);
    return msg;
  };
  if (!pImage || !ppJFIF) {
    msg = kMsgBadValue, status = kStatusNullPointer;
    JPG_LOG(kJpgLogInterface, "[%s:%d] %s Error!!Bad value: pImage=%p, pJFIF=%p\n", static_cast<const void*>(pImage),
            static_cast<void*>(ppJFIF));
    return finish();
  }
  // The product is formed in 64 bits so that a large width cannot wrap past the test. 100 pixels
  // at 24 bits need at least 300 bytes per line.
  if (width < 1 || lines < 1 || bytesPerLine < static_cast<int64_t>(width) * bitsPerPixel / 8) {
    msg = kMsgBadValue, status = kStatusBadValue;
    JPG_LOG(kJpgLogInterface, "[%s:%d] %s Error!!Bad value: lWidth=%d, lHeight=%d, lBytesPerLine=%d\n", width,
            lines, bytesPerLine);
    return finish();
  }
  static const int32_t kSampling[4] = {32, 0, 16, 48};
  const uint32_t selector = JpegSamplingSelector(static_cast<uint8_t>(quality));
  // Only the low byte of quality counts, for both the sampling selector and the quality index.
  // Index 0 gives 20, index 7 gives 20 + 546 / 15 = 56 and index 15 gives 98. The check below also
  // keeps kSampling from being read out of range.
  const int32_t ownQuality = static_cast<int32_t>(20 + (78 * JpegQualityIndex(static_cast<uint8_t>(quality))) / 15);
  if (selector > 3 || ownQuality < 1 || ownQuality > 100) {
    msg = kMsgBadValue, status = kStatusBadValue;
    JPG_LOG(kJpgLogInterface, "[%s:%d] %s Error!!Bad value: lZYJpgSampling=%d, lZYQuality=%d\n",
            static_cast<int32_t>(selector), ownQuality);
    return finish();
  }
  if (bitsPerPixel != 8 && bitsPerPixel != 24) {
    msg = kMsgUnsupported, status = kStatusWrongMode;
    JPG_LOG(kJpgLogInterface, "[%s:%d] %s Error!!Bad value: lBitsPerPixel=%d\n", bitsPerPixel);
    return finish();
  }
  int32_t id = 0;
  // Each codec step runs only if the one before succeeded: set up, take in the pixels, copy the
  // stream out. The size is not known until the second step, which is why the buffer is allocated
  // between the second and the third.
  msg = jpgMapCodecMessage(ZYJPGJpegEncoder(&id, compact, kSampling[selector], ownQuality, bitsPerPixel, width,
                                            lines, xResolution, yResolution),
                           &status);
  if (msg == kMsgSuccess) msg = jpgMapCodecMessage(ZYJPGWriteImage(&id, pImage, bytesPerLine, &size), &status);
  if (msg == kMsgSuccess && size == 0) {
    msg = kMsgFailure, status = kStatusBadValue;
    JPG_LOG(kJpgLogInterface, "[%s:%d] %s Error!!MSGOut: %d\n", msg);
  }
  uint8_t* allocated = nullptr;
  // A null *ppJFIF asks for a buffer of the exact size, which passes to the caller on success. A
  // buffer brought along must already be large enough, as pulJFIFSize is purely an output and says
  // nothing about it.
  if (msg == kMsgSuccess && !*ppJFIF) {
    allocated = static_cast<uint8_t*>(jpgAllocateRetry(size));
    if (!allocated) {
      msg = kMsgNoMemory, status = kStatusNoMemory;
      JPG_LOG(kJpgLogInterface, "[%s:%d] %s Error!!MSGOut: %d, Allocate size: %d\n", msg, static_cast<int32_t>(size));
    } else {
      *ppJFIF = allocated;
    }
  }
  if (msg == kMsgSuccess) msg = jpgMapCodecMessage(ZYJPGReadJFIF(&id, *ppJFIF, size), &status);
  if (msg != kMsgSuccess && allocated) {
    FreeMemory(allocated);
    *ppJFIF = nullptr;
  }
  // Reached on success and failure alike once the codec has been started, so the encoder's image
  // does not outlive the call.
  ZYJPGResetJpeg(&id);
  return finish();
}

int32_t jpgDecoder(uint8_t* pImageId, const uint8_t* pJFIF, uint8_t** ppImage, uint32_t ulJFIFSize, int32_t posY,
                   int32_t stripLines, int32_t* plBitsPerPixel, int32_t* plWidth, int32_t* plHeight,
                   int32_t* plBytesPerLine, int32_t* plXResolution, int32_t* plYResolution, int32_t* pStatus) {
  JPG_LOG(kJpgLogBackEnd, "[%s:%d] %s In\n");
  JPG_LOG(kJpgLogBackEnd, "[%s:%d] %s In: pImageId=%p, pJFIF=%p, ppImage=%p, ulJFIFSize=%u\n",
          static_cast<void*>(pImageId), static_cast<const void*>(pJFIF), static_cast<void*>(ppImage), ulJFIFSize);
  JPG_LOG(kJpgLogBackEnd, "[%s:%d] %s In: ID=%d, lPosY=%d, lStripLines=%d\n", pImageId ? *pImageId : 0, posY,
          stripLines);
  if (!pStatus) {
    JPG_LOG(kJpgLogInterface, "[%s:%d] %s Error!!MSGOut: %d\n", kMsgBadValue);
    return kMsgBadValue;
  }
  int32_t msg = kMsgSuccess, status = kStatusNone;
  int32_t bpp = 0, width = 0, height = 0, lineBytes = 0, xRes = 0, yRes = 0;
  // Each later return goes through here, so the geometry outputs are written on failure too, as
  // zeros. Null outputs are skipped because this also serves the null-argument errors.
  auto finish = [&]() {
    if (plBitsPerPixel) *plBitsPerPixel = bpp;
    if (plWidth) *plWidth = width;
    if (plHeight) *plHeight = height;
    if (plBytesPerLine) *plBytesPerLine = lineBytes;
    if (plXResolution) *plXResolution = xRes;
    if (plYResolution) *plYResolution = yRes;
    *pStatus = status;
    JPG_LOG(kJpgLogBackEnd, "[%s:%d] %s MSGOut: %d\n", msg);
    return msg;
  };
  if (!pImageId) {
    msg = kMsgBadValue, status = kStatusNullPointer;
    JPG_LOG(kJpgLogInterface, "[%s:%d] %s Error!!Bad value: pImageId=%p\n", static_cast<void*>(pImageId));
    return finish();
  }
  const int32_t heldId = *pImageId;
  if (!pJFIF || !ppImage || !plBitsPerPixel || !plWidth || !plHeight || !plBytesPerLine) {
    msg = kMsgBadValue, status = kStatusNullPointer;
    JPG_LOG(kJpgLogInterface, "[%s:%d] %s Error!!ID=%d, Bad value: pJFIF=%p, ppImage=%p\n", heldId,
            static_cast<const void*>(pJFIF), static_cast<void*>(ppImage));
    JPG_LOG(kJpgLogInterface, "[%s:%d] %s Error!!ID=%d, Bad value: plBitsPerPixel=%p, plWidth=%p\n", heldId,
            static_cast<void*>(plBitsPerPixel), static_cast<void*>(plWidth));
    JPG_LOG(kJpgLogInterface, "[%s:%d] %s Error!!ID=%d, Bad value: plHeight=%p, plBytesPerLine=%p\n", heldId,
            static_cast<void*>(plHeight), static_cast<void*>(plBytesPerLine));
    return finish();
  }
  // Argument errors return before any reset, so an image already held stays open and its strips
  // can still be requested.
  if (ulJFIFSize == 0 || posY < 0 || stripLines < 0) {
    msg = kMsgBadValue, status = kStatusBadValue;
    JPG_LOG(kJpgLogInterface, "[%s:%d] %s Error!!ID=%d, Bad value: ulJFIFSize=%u, lPosY=%d, lStripLines=%d\n",
            heldId, ulJFIFSize, posY, stripLines);
    return finish();
  }

  int32_t id = heldId;
  if (posY == 0) {
    // A new image: whatever the byte held is released in both codecs first.
    jpgReset(pImageId, 0);
    id = 0;
    msg = jpgMapCodecMessage(ZYJPGWriteJFIF(&id, pJFIF, ulJFIFSize, 0, &bpp, &width, &height, &xRes, &yRes, nullptr,
                                            nullptr, nullptr, nullptr, nullptr),
                             &status);
    *pImageId = static_cast<uint8_t>(id);
  } else {
    // For later strips the geometry comes from the held image and pJFIF is not passed on. The
    // pointer and the size must still get through the checks above, so they have to be non-null
    // and nonzero.
    msg = jpgMapCodecMessage(ZYJPGGetJFIFInfo(&id, &bpp, &width, &height, &xRes, &yRes), &status);
  }
  if (msg == kMsgSuccess) {
    lineBytes = static_cast<int32_t>((static_cast<int64_t>(width) * bpp + 7) / 8);
    if ((bpp != 8 && bpp != 24) || width < 1 || width > kJpgMaxDimension || height < 1 ||
        height > kJpgMaxDimension) {
      msg = kMsgDamaged, status = kStatusDamaged;
      JPG_LOG(kJpgLogInterface, "[%s:%d] %s Error!!ID=%d, Wrong Jpeg calling sequence.\n", id);
    }
  }
  uint8_t* allocated = nullptr;
  bool reachedEnd = false;
  // A position at or past the end counts as success without lines: *ppImage is left alone and the
  // image is released.
  if (msg == kMsgSuccess && posY >= height) reachedEnd = true;
  if (msg == kMsgSuccess && posY < height) {
    int32_t lines = 0;
    if (!jpgStripLines(posY, stripLines, height, &lines)) {
      msg = kMsgBadValue, status = kStatusBadValue;
      JPG_LOG(kJpgLogInterface, "[%s:%d] %s Error!!ID=%d, Wrong Jpeg decoding lines: lPosY=%d, lStripLines=%d\n", id,
              posY, stripLines);
    }
    const uint64_t outBytes = static_cast<uint64_t>(lineBytes) * static_cast<uint64_t>(lines);
    if (msg == kMsgSuccess && !*ppImage) {
      // The allocator takes a 32-bit size, so a larger output is reported as out of memory instead
      // of being cut to a smaller block.
      allocated = outBytes <= UINT32_MAX ? static_cast<uint8_t*>(jpgAllocateRetry(static_cast<uint32_t>(outBytes)))
                                         : nullptr;
      if (!allocated) {
        msg = kMsgNoMemory, status = kStatusNoMemory;
        JPG_LOG(kJpgLogInterface, "[%s:%d] %s Error!!ID=%d, MSGOut: %d, Allocate size: %d\n", id, msg,
                static_cast<int32_t>(outBytes > INT32_MAX ? INT32_MAX : outBytes));
      } else {
        *ppImage = allocated;
      }
    }
    if (msg == kMsgSuccess) {
      int32_t decodeStatus = kStatusNone;
      msg = jpgMapCodecMessage(ZYJPGJpegDecoderStrip(&id, *ppImage, posY, lines, lineBytes), &decodeStatus);
      // The separate variable keeps a warning raised when the image was opened: a good strip does
      // not erase it, while a damaged one, -301, sets its own and still succeeds.
      if (decodeStatus != kStatusNone) status = decodeStatus;
      if (posY + lines >= height && stripLines != 0) reachedEnd = true;
    }
  }
  *pImageId = static_cast<uint8_t>(id);
  if (msg != kMsgSuccess) {
    // Only a buffer allocated in this call is freed; one supplied by the caller is left to it. The
    // reset that follows clears the id byte, so decoding has to start again from position 0.
    if (allocated) {
      FreeMemory(allocated);
      *ppImage = nullptr;
    }
    jpgReset(pImageId, 0);
    bpp = width = height = lineBytes = xRes = yRes = 0;
  } else if (reachedEnd) {
    jpgReset(pImageId, 0);
  }
  return finish();
}

int32_t jpgGetJFIFImageInfo(const uint8_t* pJFIF, uint32_t ulJFIFSize, int32_t* plBitsPerPixel, int32_t* plWidth,
                            int32_t* plHeight, int32_t* plXResolution, int32_t* plYResolution, int32_t* plMCUCount,
                            int32_t* plStripCount, int32_t* plRestartInterval, void* unused1, void* unused2,
                            int32_t* pStatus) {
  (void)unused1, (void)unused2;
  JPG_LOG(kJpgLogBackEnd, "[%s:%d] %s In: pJFIF=%p, ulJFIFSize=%u\n", static_cast<const void*>(pJFIF), ulJFIFSize);
  if (!pStatus) {
    JPG_LOG(kJpgLogInterface, "[%s:%d] %s Error!!MSGOut: %d\n", kMsgBadValue);
    return kMsgBadValue;
  }
  int32_t msg = kMsgSuccess, status = kStatusNone;
  if (!pJFIF || !plBitsPerPixel || !plWidth || !plHeight) {
    msg = kMsgBadValue, status = kStatusNullPointer;
    JPG_LOG(kJpgLogInterface, "[%s:%d] %s Error!!ID=0, Bad value: pJFIF=%p, plBitsPerPixel=%p\n",
            static_cast<const void*>(pJFIF), static_cast<void*>(plBitsPerPixel));
    JPG_LOG(kJpgLogInterface, "[%s:%d] %s Error!!ID=0, Bad value: plWidth=%p, plHeight=%p\n",
            static_cast<void*>(plWidth), static_cast<void*>(plHeight));
  } else if (ulJFIFSize == 0) {
    msg = kMsgBadValue, status = kStatusBadValue;
    JPG_LOG(kJpgLogInterface, "[%s:%d] %s Error!!ID=0, Bad value: ulJFIFSize=%d\n", static_cast<int32_t>(ulJFIFSize));
  } else {
    int32_t bpp = 0, width = 0, height = 0, xRes = 0, yRes = 0, mcus = 0, strips = 0, interval = 0;
    // No id is passed, so the caller gets no image to continue or release. The outputs are written
    // whatever the codec's result, whereas the argument errors above leave them untouched.
    msg = jpgMapCodecMessage(ZYJPGWriteJFIF(nullptr, pJFIF, ulJFIFSize, 1, &bpp, &width, &height, &xRes, &yRes, &mcus,
                                            &strips, &interval, nullptr, nullptr),
                             &status);
    *plBitsPerPixel = bpp;
    *plWidth = width;
    *plHeight = height;
    if (plXResolution) *plXResolution = xRes;
    if (plYResolution) *plYResolution = yRes;
    if (plMCUCount) *plMCUCount = mcus;
    if (plStripCount) *plStripCount = strips;
    if (plRestartInterval) *plRestartInterval = interval;
  }
  *pStatus = status;
  JPG_LOG(kJpgLogBackEnd, "[%s:%d] %s MSGOut: %d\n", msg);
  return msg;
}

}  // namespace qx
