// DeviceContext defaults, release and the last-error rule of the exports.
#include "core/DeviceContext.h"

#include <cstring>

#include "platform/Alloc.h"

namespace qx {

bool InitDeviceContext(DeviceContext* ctx) {
  std::memcpy(&ctx->setup.jpegTables, &DefaultJpegTableSet(), sizeof(ctx->setup.jpegTables));
  ctx->setup.YccWeights[0] = 0.299;
  ctx->setup.YccWeights[1] = 0.587;
  ctx->setup.YccWeights[2] = 0.114;
  std::memset(ctx->setup.PadColours, 0xDC, 4);
  // With -1 in the key fields the cache counts as empty, whereas the zeros of a fresh context
  // could pass for real parameters.
  for (int32_t& key : ctx->setup.background.key) key = -1;
  bool ok = CritSecInit(&ctx->progress.cs);
  // Both handles are cleared before either create call, so FreeDeviceContext can test them even
  // after a failed start.
  HandleClear(&ctx->pageMode.PageModeMutex);
  HandleClear(&ctx->pageMode.PageModeEvent);
  // The call stands left of &&, so it runs even when an earlier lock failed; ok still stays false.
  ok = MutexCreate(&ctx->pageMode.PageModeMutex) && ok;
  ok = EventCreate(&ctx->pageMode.PageModeEvent) && ok;
  return ok;
}

void ResetBackgroundCache(DeviceContext* ctx) {
  BackgroundCache& cache = ctx->setup.background;
  QxFree(cache.lines);
  // Cleared so that a second reset does not free the same block again.
  cache.lines = nullptr;
  for (int32_t& key : cache.key) key = -1;
  cache.bytesPerSide = 0;
  cache.rearOffset = 0;
  ctx->setup.GammaChanged = 1;
}

void FreeDeviceContext(DeviceContext* ctx) {
  // Each lock is tested first because InitDeviceContext may have made only some of them.
  if (ctx->progress.cs.initialised) CritSecDelete(&ctx->progress.cs);
  if (HandleIsValid(&ctx->pageMode.PageModeMutex)) HandleClose(&ctx->pageMode.PageModeMutex);
  if (HandleIsValid(&ctx->pageMode.PageModeEvent)) HandleClose(&ctx->pageMode.PageModeEvent);
  QxFree(ctx->setup.GammaStore);
  ctx->setup.GammaStore = nullptr;
  ResetBackgroundCache(ctx);
  // Collected send-image data belongs to the context too; nothing else frees it.
  QxFree(ctx->setup.SendImageData);
  ctx->setup.SendImageData = nullptr;
  ctx->setup.SendImageSize = 0;
}

// A stored error hides the message: LastError -5 with LastMessage 7 gives -5, LastError 0 gives 7.
// Only messageFlag may be null.
void GetLastDeviceError(const DeviceContext* ctx, bool* messageFlag, int32_t* code) {
  const bool message = ctx->status.LastError == 0;
  if (messageFlag != nullptr) *messageFlag = message;
  *code = message ? ctx->status.LastMessage : ctx->status.LastError;
}

int32_t LastDeviceError(const DeviceContext* ctx) {
  int32_t code = 0;
  GetLastDeviceError(ctx, nullptr, &code);
  return code;
}

}  // namespace qx
