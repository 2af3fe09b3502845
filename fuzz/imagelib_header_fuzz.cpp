// The JPEG header reader on arbitrary bytes: the header query, the full parse into an image id,
// and the marker scan. Seeds: the test FuzzSeedCorpus writes them to fuzz-corpus/ in the build.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "imagelib/JPGDecoder.h"
#include "imagelib/JPGJpegLib.h"

namespace {

// What a successful parse leaves must hold together: chunks within the stream's size, the
// count matching the list, tables for every component.
void CheckContext(const qx::JPGCodecContext* c, size_t size) {
  if (!c) std::abort();
  int32_t count = 0;
  uint64_t bytes = 0;
  for (const qx::EcsChunk* e = c->chunkHead; e; e = e->next) {
    ++count;
    bytes += e->capacity;
    if (e->bytePos != 0 || !e->data) std::abort();
  }
  if (count != c->chunkCount || bytes > size) std::abort();
  if (c->components != 1 && c->components != 3) std::abort();
  for (int i = 0; i < c->components; ++i) {
    if (!c->quant[c->quantSelector[i]] || !c->dc[c->dcSelector[i]] || !c->ac[c->acSelector[i]]) std::abort();
    if (c->hSampling[i] < 1 || c->hSampling[i] > 2 || c->vSampling[i] < 1 || c->vSampling[i] > 2) std::abort();
  }
  if (!c->zeroPosition || c->chunkCurrent != c->chunkHead) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 22)) return 0;
  const uint32_t n = static_cast<uint32_t>(size);
  int32_t bpp = 0, w = 0, h = 0, x = 0, y = 0, mcus = 0, strips = 0, stripMcus = 0, mw = 0, mh = 0;
  qx::ZYJPGWriteJFIF(nullptr, data, n, 1, &bpp, &w, &h, &x, &y, &mcus, &strips, &stripMcus, &mw, &mh);

  int32_t id = 0;
  const int32_t full =
      qx::ZYJPGWriteJFIF(&id, data, n, 0, &bpp, &w, &h, &x, &y, &mcus, &strips, &stripMcus, &mw, &mh);
  if (full >= 1) {
    CheckContext(qx::jpgContextForId(id), size);
    qx::ZYJPGGetJFIFInfo(&id, &bpp, &w, &h, &x, &y);
  } else if (id != 0) {
    std::abort();  // a failed parse keeps no id
  }
  qx::ZYJPGResetJpeg(&id);

  uint32_t pos = 0;
  for (int guard = 0; guard <= static_cast<int>(size); ++guard) {
    const uint32_t before = pos;
    if (qx::jpgNextMarker(data, &pos, n) == -1) break;
    if (pos > n || pos <= before) std::abort();
  }
  return 0;
}
