// The image-library glue: logging wrappers over the library's interface functions.
#include "pipeline/ImageLibGlue.h"

#include <atomic>
#include <new>

#include "core/DeviceContext.h"
#include "core/Log.h"
#include "qxdrv.h"

namespace qx {

namespace {

// Keeps one process-wide glue object between the start and the stop of the image library. A start
// first stops an earlier glue, then builds and initializes a new one, and publishes it in this
// pointer only after both library calls have succeeded. A stop takes the pointer out before it
// terminates the library and frees the object. The JPEG wrappers use no glue object: they call the
// library directly and are reached through the table that JpegCallsOf picks.
std::atomic<ImageLibGlue*> g_glue{nullptr};

}  // namespace

ImageLibGlue* ConstructImageLibGlue() { return new (std::nothrow) ImageLibGlue{}; }

bool InitImageLibGlue(ImageLibGlue* glue, uint32_t debugLevel, const char* logFolder) {
  if (glue == nullptr) return false;
  PrintLog(1, "*** Use Imvara static library.");
  int32_t result = InitializeLib(nullptr);
  // Skipped when InitializeLib fails, so the logged code is that of the first call that failed.
  if (result == 0) result = SetDebugInfo(debugLevel, logFolder != nullptr ? logFolder : "");
  if (result != 0) {
    PrintLog(1, "*** Imvara initialize fail lRet = %d", static_cast<int>(result));
    return false;
  }
  return true;
}

void TerminateImageLibGlue(ImageLibGlue* glue) {
  if (glue != nullptr) TerminateLib();
}

void DestroyImageLibGlue(ImageLibGlue* glue) {
  if (glue == nullptr) return;
  TerminateLib();
  delete glue;
}

int32_t GlueJpegDecoder(const uint8_t* pSrc, uint8_t** ppDes, Ni* pNi, uint32_t* pulJpegSize,
                        int32_t* pStatus) {
  PrintLog(1, "=> Vimla image - JpegDecoder");
  const int32_t result = JpegDecoder(pSrc, ppDes, pNi, pulJpegSize, pStatus);
  PrintLog(1, "<= Vimla image - JpegDecoder");
  return result;
}

int32_t GlueJpegCrop(const uint8_t* pSrc, uint8_t** ppDes, Ni* pNi, uint32_t* pulDesJFIFSize,
                     int32_t* pStatus, uint32_t ulSrcJFIFSize, int32_t* plDesStripHeight) {
  PrintLog(1, "=> Vimla image - JpegCrop");
  const int32_t result =
      JpegCrop(pSrc, ppDes, pNi, pulDesJFIFSize, pStatus, ulSrcJFIFSize, plDesStripHeight);
  PrintLog(1, "<= Vimla image - JpegCrop");
  return result;
}

int32_t GlueFreeMemory(void* p) {
  PrintLog(1, "=> Vimla image - FreeMemory");
  const int32_t result = FreeMemory(p);
  PrintLog(1, "<= Vimla image - FreeMemory");
  return result;
}

int32_t StartImageLibGlue(uint32_t debugLevel, const char* logFolder) {
  StopImageLibGlue();
  ImageLibGlue* glue = ConstructImageLibGlue();
  if (glue == nullptr) return QX_ALLOCATE_MEMORY_FAILED;
  if (!InitImageLibGlue(glue, debugLevel, logFolder)) {
    TerminateImageLibGlue(glue);
    DestroyImageLibGlue(glue);
    return QX_SYSTEM_ERROR;
  }
  g_glue.store(glue);
  return QX_SUCCESS;
}

void StopImageLibGlue() {
  // The exchange hands the pointer to one caller alone: of two stops at once, the second sees null
  // and returns, so the glue is not deleted twice.
  ImageLibGlue* glue = g_glue.exchange(nullptr);
  if (glue == nullptr) return;
  TerminateImageLibGlue(glue);
  DestroyImageLibGlue(glue);
}

// The caller gets no ownership: the next start or stop deletes the object behind this pointer.
ImageLibGlue* CurrentImageLibGlue() { return g_glue.load(); }

const JpegLibraryCalls kGlueJpegCalls{GlueJpegDecoder, GlueJpegCrop, GlueFreeMemory};

const JpegLibraryCalls& JpegCallsOf(const DeviceContext* ctx) {
  return ctx->jpegCalls != nullptr ? *ctx->jpegCalls : kGlueJpegCalls;
}

}  // namespace qx
