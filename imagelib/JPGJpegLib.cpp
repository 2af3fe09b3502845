// The own baseline codec's interface layer: image ids, contexts and entry points.
#include "imagelib/JPGJpegLib.h"

#include <cstring>

#include "imagelib/Interface.h"
#include "imagelib/JPGDecoder.h"

namespace qx {

namespace {
constexpr char kJpgUnit[] = ".\\JPGJpegLib";
constexpr int kAssignScans = 1000;

bool IsImageId(int32_t id) { return id >= 1 && id <= kJpgMaxImageId; }

// Detaches an id's context and frees the id; the context is freed outside the lock.
void ReleaseId(int32_t id) {
  if (!IsImageId(id)) return;
  JPGCodecContext* context = nullptr;
  {
    JpgLockGuard lock;
    context = ImageIdContext[id];
    ImageIdContext[id] = nullptr;
    ImageIdInUse[id] = 0;
  }
  jpgFreeContext(context);
}

// Releases the id held in the caller's variable (only a real id: -1 there is no id) and sets
// the variable to 0.
void ReleaseHeld(int32_t* pnJPGImageId) {
  if (!pnJPGImageId) return;
  ReleaseId(*pnJPGImageId);
  *pnJPGImageId = 0;
}

int32_t IdOf(const int32_t* pnJPGImageId) { return pnJPGImageId ? *pnJPGImageId : 0; }

int32_t PositiveOrZero(int32_t v) { return v < 1 ? 0 : v; }

}  // namespace

uint8_t ImageIdInUse[kJpgMaxImageId + 1] = {};
JPGCodecContext* ImageIdContext[kJpgMaxImageId + 1] = {};

void jpgResetContext(JPGCodecContext* context) {
  if (!context) return;
  FreeMemory(context->stream);
  jpgFreeECS(context->chunkHead);
  for (int i = 0; i < 4; ++i) {
    FreeMemory(context->quant[i]);
    FreeMemory(context->dc[i]);
    FreeMemory(context->ac[i]);
  }
  FreeMemory(context->zeroPosition);
  std::memset(context, 0, sizeof *context);
  std::memset(context->quantSelector, kJpgNoTable, sizeof context->quantSelector);
  std::memset(context->dcSelector, kJpgNoTable, sizeof context->dcSelector);
  std::memset(context->acSelector, kJpgNoTable, sizeof context->acSelector);
  context->mcuWidth = 8;
  context->mcuHeight = 8;
}

JPGCodecContext* jpgNewContext() {
  auto* context = static_cast<JPGCodecContext*>(jpgAllocateRetry(sizeof(JPGCodecContext)));
  if (!context) return nullptr;
  std::memset(context, 0, sizeof *context);
  jpgResetContext(context);
  return context;
}

void jpgFreeContext(JPGCodecContext* context) {
  if (!context) return;
  jpgResetContext(context);
  FreeMemory(context);
}

JPGCodecContext* jpgContextForId(int32_t id) {
  if (!IsImageId(id)) return nullptr;
  JpgLockGuard lock;
  return ImageIdInUse[id] ? ImageIdContext[id] : nullptr;
}

bool jpgSetContextForId(int32_t id, JPGCodecContext* context) {
  if (!IsImageId(id)) return false;
  JpgLockGuard lock;
  if (!ImageIdInUse[id]) return false;
  ImageIdContext[id] = context;
  return true;
}

int32_t jpgAssignImageId(int32_t* pnJPGImageId) {
  JPG_LOG(kJpgLogSteps, "[%s:%d] %s In: pnJPGImageId=%p\n", static_cast<void*>(pnJPGImageId));
  if (!pnJPGImageId) {
    JPG_LOG(kJpgLogInterface, "[%s:%d] %s Error!!MSGOut: %d\n", JPGMsg_BadValue);
    return JPGMsg_BadValue;
  }
  ReleaseHeld(pnJPGImageId);
  for (int scan = 0; scan < kAssignScans; ++scan) {
    int32_t id = 0;
    JPGCodecContext* leftover = nullptr;
    {
      JpgLockGuard lock;
      for (int32_t i = 1; i <= kJpgMaxImageId; ++i) {
        if (!ImageIdInUse[i]) {
          ImageIdInUse[i] = 1;
          leftover = ImageIdContext[i];
          ImageIdContext[i] = nullptr;
          id = i;
          break;
        }
      }
    }
    if (id) {
      jpgFreeContext(leftover);  // a context left behind in the slot (a kit release keeps none)
      *pnJPGImageId = id;
      JPG_LOG(kJpgLogSteps, "[%s:%d] %s Out: pnJPGImageId[0]=%d\n", id);
      return JPGMsg_Ok;
    }
  }
  JPG_LOG(kJpgLogInterface, "[%s:%d] %s Error!!Busy...MSGOut: %d\n", JPGMsg_Busy);
  return JPGMsg_Busy;
}

int32_t ZYJPGResetJpeg(int32_t* pnJPGImageId) {
  if (!pnJPGImageId) {
    JPG_LOG(kJpgLogSteps, "[%s:%d] %s Message: null image Id pointer.\n");
    return JPGMsg_Ok;
  }
  JPG_LOG(kJpgLogSteps, "[%s:%d] %s In: pnJPGImageId[0]=%d\n", *pnJPGImageId);
  if (*pnJPGImageId == -1) {
    JPGCodecContext* contexts[kJpgMaxImageId + 1] = {};
    {
      JpgLockGuard lock;
      for (int32_t i = 0; i <= kJpgMaxImageId; ++i) {
        contexts[i] = ImageIdContext[i];
        ImageIdContext[i] = nullptr;
        ImageIdInUse[i] = 0;
      }
    }
    for (JPGCodecContext* c : contexts) jpgFreeContext(c);
  } else {
    ReleaseId(*pnJPGImageId);
  }
  *pnJPGImageId = 0;
  return JPGMsg_Ok;
}

// ---- Encoder entry points: their bodies come with the encoder; until then they refuse.
int32_t ZYJPGJpegEncoder(int32_t* pnJPGImageId, int32_t lCompactMode, int32_t lJpgSampling, int32_t lQuality,
                         int32_t bitsPerPixel, int32_t width, int32_t height, int32_t xResolution,
                         int32_t yResolution) {
  (void)lCompactMode, (void)lJpgSampling, (void)lQuality, (void)bitsPerPixel, (void)width, (void)height,
      (void)xResolution, (void)yResolution;
  if (!pnJPGImageId) return JPGMsg_BadValue;
  ReleaseHeld(pnJPGImageId);
  JPG_LOG(kJpgLogInterface, "[%s:%d] %s Error!!MSGOut: %d\n", JPGMsg_Unsupported);
  return JPGMsg_Unsupported;
}

int32_t ZYJPGWriteStrip(int32_t* pnJPGImageId, const uint8_t* pBuffer, int32_t lPosY, int32_t lLinesNum,
                        int32_t lBytesPerLine, uint32_t* pulJFIFSize) {
  (void)pBuffer, (void)lPosY, (void)lLinesNum, (void)lBytesPerLine;
  if (!pnJPGImageId) return JPGMsg_BadValue;
  if (!jpgContextForId(*pnJPGImageId)) return JPGMsg_Sequence;
  ReleaseHeld(pnJPGImageId);
  if (pulJFIFSize) *pulJFIFSize = 0;
  JPG_LOG(kJpgLogInterface, "[%s:%d] %s Error!!MSGOut: %d\n", JPGMsg_Unsupported);
  return JPGMsg_Unsupported;
}

int32_t ZYJPGWriteImage(int32_t* pnJPGImageId, const uint8_t* pBuffer, int32_t lBytesPerLine,
                        uint32_t* pulJFIFSize) {
  if (!pnJPGImageId) return JPGMsg_BadValue;
  JPGCodecContext* context = jpgContextForId(*pnJPGImageId);
  if (!context) return JPGMsg_Sequence;
  return ZYJPGWriteStrip(pnJPGImageId, pBuffer, 0, context->height, lBytesPerLine, pulJFIFSize);
}

int32_t ZYJPGJpegDecoderStrip(int32_t* pnJPGImageId, uint8_t* pBuffer, int32_t lPosY, int32_t lLinesNum,
                              int32_t lBytesPerLine) {
  (void)pBuffer, (void)lPosY, (void)lLinesNum, (void)lBytesPerLine;
  if (!pnJPGImageId) return JPGMsg_BadValue;
  if (!jpgContextForId(*pnJPGImageId)) return JPGMsg_Sequence;
  ReleaseHeld(pnJPGImageId);
  JPG_LOG(kJpgLogInterface, "[%s:%d] %s Error!!MSGOut: %d\n", JPGMsg_Unsupported);
  return JPGMsg_Unsupported;
}

// ---- Stream out, parse, query.
int32_t ZYJPGReadJFIF(int32_t* pnJPGImageId, uint8_t* pJFIF, uint32_t ulJFIFSize) {
  JPG_LOG(kJpgLogSteps, "[%s:%d] %s In\n");
  JPG_LOG(kJpgLogSteps, "[%s:%d] %s In: pnJPGImageId=%p\n", static_cast<void*>(pnJPGImageId));
  if (!pnJPGImageId) {
    JPG_LOG(kJpgLogInterface, "[%s:%d] %s Error!!MSGOut: %d\n", JPGMsg_BadValue);
    return JPGMsg_BadValue;
  }
  const int32_t id = *pnJPGImageId;
  JPG_LOG(kJpgLogSteps, "[%s:%d] %s In: pnJPGImageId[0]=%d\n", id);
  JPG_LOG(kJpgLogSteps, "[%s:%d] %s In: pJFIF=%p, ulJFIFSize=%u\n", static_cast<void*>(pJFIF), ulJFIFSize);
  int32_t result = JPGMsg_Ok;
  JPGCodecContext* context = jpgContextForId(id);
  if (!context || !context->stream || context->streamSize == 0) {
    result = JPGMsg_Sequence;
  } else if (!pJFIF || ulJFIFSize < context->streamSize) {
    result = JPGMsg_Memory;
  } else {
    std::memcpy(pJFIF, context->stream, context->streamSize);
  }
  ReleaseHeld(pnJPGImageId);
  if (result < 1) JPG_LOG(kJpgLogInterface, "[%s:%d] %s Error!!ID=%d, MSGOut: %d\n", id, result);
  JPG_LOG(kJpgLogSteps, "[%s:%d] %s MSGOut: %d\n", result);
  return result;
}

int32_t ZYJPGWriteJFIF(int32_t* pnJPGImageId, const uint8_t* pJFIF, uint32_t ulJFIFSize, int32_t nDoReadInfoOnly,
                       int32_t* bitsPerPixel, int32_t* width, int32_t* height, int32_t* xResolution,
                       int32_t* yResolution, int32_t* lMCUCount, int32_t* lStripCount, int32_t* lStripMCUCount,
                       int32_t* lMCUWidth, int32_t* lMCUHeight) {
  const bool headerOnly = nDoReadInfoOnly != 0;
  JPG_LOG(kJpgLogSteps, "[%s:%d] %s In\n");
  JPG_LOG(kJpgLogSteps, "[%s:%d] %s In: pnJPGImageId=%p\n", static_cast<void*>(pnJPGImageId));
  JPG_LOG(kJpgLogSteps, "[%s:%d] %s In: pnJPGImageId[0]=%d\n", IdOf(pnJPGImageId));
  JPG_LOG(kJpgLogSteps, "[%s:%d] %s In: pJFIF=%p, ulJFIFSize=%u, nDoReadInfoOnly=%d\n",
          static_cast<const void*>(pJFIF), ulJFIFSize, nDoReadInfoOnly);
  if (!headerOnly && !pnJPGImageId) {
    JPG_LOG(kJpgLogInterface, "[%s:%d] %s Error!!MSGOut: %d\n", JPGMsg_BadValue);
    return JPGMsg_BadValue;
  }
  const int32_t id = IdOf(pnJPGImageId);
  auto fail = [&](int32_t code) {
    if (!headerOnly) ReleaseHeld(pnJPGImageId);
    JPG_LOG(kJpgLogInterface, "[%s:%d] %s Error!!ID=%d, MSGOut: %d\n", id, code);
    return code;
  };
  if (!pJFIF || ulJFIFSize == 0 || !bitsPerPixel || !width || !height) return fail(JPGMsg_BadValue);

  JPGCodecContext* context = jpgNewContext();
  if (!context) {
    if (!headerOnly) ReleaseHeld(pnJPGImageId);
    JPG_LOG(kJpgLogInterface, "[%s:%d] %s Error!!ID=%d, MSGOut: %d, Allocate size: %d\n", id, JPGMsg_Memory,
            static_cast<int>(sizeof(JPGCodecContext)));
    return JPGMsg_Memory;
  }
  const int32_t result = jpgReadJFIFInfo(context, pJFIF, ulJFIFSize, headerOnly ? 1 : 0);

  // A header query answers even for a header the reader called damaged, so that the caller
  // sees what was there.
  if (result >= 1 || (headerOnly && result == JPGMsg_DamagedHeader)) {
    *bitsPerPixel = context->precision * context->components;
    *width = context->width;
    *height = context->height;
    if (xResolution) *xResolution = static_cast<int32_t>(context->xResolution);
    if (yResolution) *yResolution = static_cast<int32_t>(context->yResolution);
    if (lMCUCount) {
      *lMCUCount = 0;
      if (context->mcuWidth >= 1 && context->mcuHeight >= 1 && context->width > 0 && context->height > 0)
        *lMCUCount = ((context->width + context->mcuWidth - 1) / context->mcuWidth) *
                     ((context->height + context->mcuHeight - 1) / context->mcuHeight);
    }
    if (lStripCount) *lStripCount = PositiveOrZero(context->chunkCount);
    if (lStripMCUCount) *lStripMCUCount = PositiveOrZero(context->restartInterval);
    if (lMCUWidth) *lMCUWidth = PositiveOrZero(context->mcuWidth);
    if (lMCUHeight) *lMCUHeight = PositiveOrZero(context->mcuHeight);
    JPG_LOG(kJpgLogSteps, "[%s:%d] %s Out: bitsPerPixel=%d, width=%d, height=%d\n", *bitsPerPixel, *width,
            *height);
  }

  if (headerOnly) {
    jpgFreeContext(context);
    JPG_LOG(kJpgLogSteps, "[%s:%d] %s MSGOut: %d\n", result);
    return result;
  }
  if (result < 1) {
    jpgFreeContext(context);
    return fail(result);
  }
  const int32_t assigned = jpgAssignImageId(pnJPGImageId);
  if (assigned != JPGMsg_Ok) {
    jpgFreeContext(context);
    JPG_LOG(kJpgLogInterface, "[%s:%d] %s Error!!ID=%d, MSGOut: %d\n", id, assigned);
    return assigned;
  }
  context->chunkCurrent = context->chunkHead;
  jpgSetContextForId(*pnJPGImageId, context);
  JPG_LOG(kJpgLogSteps, "[%s:%d] %s Out: pnJPGImageId[0]=%d\n", *pnJPGImageId);
  JPG_LOG(kJpgLogSteps, "[%s:%d] %s MSGOut: %d\n", result);
  return result;
}

int32_t ZYJPGGetJFIFInfo(int32_t* pnJPGImageId, int32_t* bitsPerPixel, int32_t* width, int32_t* height,
                         int32_t* xResolution, int32_t* yResolution) {
  JPG_LOG(kJpgLogSteps, "[%s:%d] %s In: pnJPGImageId=%p\n", static_cast<void*>(pnJPGImageId));
  int32_t result = JPGMsg_Ok;
  JPGCodecContext* context = nullptr;
  if (!pnJPGImageId) {
    result = JPGMsg_BadValue;
  } else if (*pnJPGImageId <= 0) {
    result = JPGMsg_Sequence;
  } else if (!bitsPerPixel || !width || !height) {
    result = JPGMsg_BadValue;
  } else if (!(context = jpgContextForId(*pnJPGImageId))) {
    result = JPGMsg_BadValue;
  }
  if (result < 1) {
    JPG_LOG(kJpgLogInterface, "[%s:%d] %s Error!!ID=%d, MSGOut: %d\n", IdOf(pnJPGImageId), result);
    return result;
  }
  *bitsPerPixel = context->precision * context->components;
  *width = context->width;
  *height = context->height;
  if (xResolution) *xResolution = static_cast<int32_t>(context->xResolution);
  if (yResolution) *yResolution = static_cast<int32_t>(context->yResolution);
  JPG_LOG(kJpgLogSteps, "[%s:%d] %s MSGOut: %d\n", result);
  return result;
}

}  // namespace qx
