// DeviceContext defaults, release and the last-error rule of the exports.
#include "core/DeviceContext.h"

#include <cstring>

#include "platform/Alloc.h"

namespace qx {

bool InitDeviceContext(DeviceContext* ctx) {
  std::memcpy(&ctx->jpegTables, &DefaultJpegTableSet(), sizeof(ctx->jpegTables));
  ctx->YccWeights[0] = 0.299;
  ctx->YccWeights[1] = 0.587;
  ctx->YccWeights[2] = 0.114;
  std::memset(ctx->PadColours, 0xDC, 4);
  for (int32_t& key : ctx->background.key) key = -1;
  bool ok = CritSecInit(&ctx->cs);
  HandleClear(&ctx->PageModeMutex);
  HandleClear(&ctx->PageModeEvent);
  ok = MutexCreate(&ctx->PageModeMutex) && ok;
  ok = EventCreate(&ctx->PageModeEvent) && ok;
  return ok;
}

void ResetBackgroundCache(DeviceContext* ctx) {
  BackgroundCache& cache = ctx->background;
  QxFree(cache.lines);
  cache.lines = nullptr;
  for (int32_t& key : cache.key) key = -1;
  cache.bytesPerSide = 0;
  cache.rearOffset = 0;
  ctx->GammaChanged = 1;
}

void FreeDeviceContext(DeviceContext* ctx) {
  if (ctx->cs.initialised) CritSecDelete(&ctx->cs);
  if (HandleIsValid(&ctx->PageModeMutex)) HandleClose(&ctx->PageModeMutex);
  if (HandleIsValid(&ctx->PageModeEvent)) HandleClose(&ctx->PageModeEvent);
  QxFree(ctx->GammaStore);
  ctx->GammaStore = nullptr;
  ResetBackgroundCache(ctx);
  // Collected send-image data belongs to the context too; nothing else frees it.
  QxFree(ctx->SendImageData);
  ctx->SendImageData = nullptr;
  ctx->SendImageSize = 0;
}

void GetLastDeviceError(const DeviceContext* ctx, bool* messageFlag, int32_t* code) {
  const bool message = ctx->LastError == 0;
  if (messageFlag != nullptr) *messageFlag = message;
  *code = message ? ctx->LastMessage : ctx->LastError;
}

int32_t LastDeviceError(const DeviceContext* ctx) {
  int32_t code = 0;
  GetLastDeviceError(ctx, nullptr, &code);
  return code;
}

}  // namespace qx
