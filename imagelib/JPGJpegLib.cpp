// The own baseline codec's interface layer: image ids, contexts and entry points.
#include "imagelib/JPGJpegLib.h"

#include <algorithm>
#include <cstring>

#include "imagelib/Interface.h"
#include "imagelib/JPGDecoder.h"
#include "imagelib/JPGMCUDecode.h"
#include "imagelib/JPGDecoderSIMD.h"
#include "imagelib/JPGEncoder.h"

namespace qx {

namespace {
constexpr char kJpgUnit[] = ".\\JPGJpegLib";
// Bounds the search for a free id. The passes follow one another without a wait, so this is a
// count of table scans, not a time limit.
constexpr int kAssignScans = 1000;

// Ids index the tables directly, and slot 0 is never handed out, so 0 in a caller's variable means
// "no id". Check this before any table access, because ids come straight from callers.
bool IsImageId(int32_t id) { return id >= 1 && id <= kJpgMaxImageId; }

// Detaches an id's context and frees the id; the context is freed outside the lock.
void ReleaseId(int32_t id) {
  // Values such as 0 or -1 are ignored, so releasing through a variable that was already zeroed
  // does nothing.
  if (!IsImageId(id)) return;
  JPGCodecContext* context = nullptr;
  {
    // The context is detached and the slot marked free under one lock hold. Otherwise another
    // thread could take the id while the old context was still attached to it.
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

// Lets log lines and error paths read the id without first checking the pointer.
int32_t IdOf(const int32_t* pnJPGImageId) { return pnJPGImageId ? *pnJPGImageId : 0; }

int32_t PositiveOrZero(int32_t v) { return v < 1 ? 0 : v; }

}  // namespace

// The two tables run in parallel, indexed by id, and are read and written under JpgLockGuard. A
// slot can be in use with no context yet: that is the state between jpgAssignImageId and
// jpgSetContextForId.
uint8_t ImageIdInUse[kJpgMaxImageId + 1] = {};
JPGCodecContext* ImageIdContext[kJpgMaxImageId + 1] = {};

// Frees everything the context owns and puts it back to its starting state; the record itself
// stays allocated. The pointers must be null or owned by the context, since whatever they hold is
// freed.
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
  // Zero is a real table number (the encoder gives table 0 to the first component), so "no table"
  // needs its own marker after the memset.
  std::memset(context->quantSelector, kJpgNoTable, sizeof context->quantSelector);
  std::memset(context->dcSelector, kJpgNoTable, sizeof context->dcSelector);
  std::memset(context->acSelector, kJpgNoTable, sizeof context->acSelector);
  context->mcuWidth = 8;
  context->mcuHeight = 8;
}

JPGCodecContext* jpgNewContext() {
  auto* context = static_cast<JPGCodecContext*>(jpgAllocateRetry(sizeof(JPGCodecContext)));
  if (!context) return nullptr;
  // Must come before the reset, which would otherwise free whatever random pointers the fresh
  // block contained.
  std::memset(context, 0, sizeof *context);
  jpgResetContext(context);
  return context;
}

// Does not touch the id tables. The caller must have detached the context from its slot, or never
// have attached it, or the slot would keep a dangling pointer.
void jpgFreeContext(JPGCodecContext* context) {
  if (!context) return;
  jpgResetContext(context);
  FreeMemory(context);
}

// The lock covers the lookup alone. The returned pointer stays valid only until the id is
// released, so an id must not be released while another call is working with it.
JPGCodecContext* jpgContextForId(int32_t id) {
  if (!IsImageId(id)) return nullptr;
  JpgLockGuard lock;
  return ImageIdInUse[id] ? ImageIdContext[id] : nullptr;
}

// On success the slot takes ownership, and ReleaseId or a reset frees the context later. A context
// already in the slot is overwritten without being freed, so call this on an empty slot; on false
// the caller still owns the context.
bool jpgSetContextForId(int32_t id, JPGCodecContext* context) {
  if (!IsImageId(id)) return false;
  JpgLockGuard lock;
  if (!ImageIdInUse[id]) return false;
  ImageIdContext[id] = context;
  return true;
}

// Takes the lowest free id: with 1 and 2 in use the result is 3. No context is created here. After
// a busy result the caller's variable is 0, because the old id was given up first.
int32_t jpgAssignImageId(int32_t* pnJPGImageId) {
  JPG_LOG(kJpgLogSteps, "[%s:%d] %s In: pnJPGImageId=%p\n", static_cast<void*>(pnJPGImageId));
  if (!pnJPGImageId) {
    JPG_LOG(kJpgLogInterface, "[%s:%d] %s Error!!MSGOut: %d\n", JPGMsg_BadValue);
    return JPGMsg_BadValue;
  }
  // Giving the old id back before the search means a caller who holds the last id can still get
  // one.
  ReleaseHeld(pnJPGImageId);
  // The lock is taken anew for each pass, which gives other threads the chance to release an id in
  // between.
  for (int scan = 0; scan < kAssignScans; ++scan) {
    int32_t id = 0;
    JPGCodecContext* leftover = nullptr;
    {
      JpgLockGuard lock;
      for (int32_t i = 1; i <= kJpgMaxImageId; ++i) {
        if (!ImageIdInUse[i]) {
          // Marking the slot in the same lock hold that found it free keeps two threads from
          // getting the same id.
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
  // -1 releases every id, whoever holds it, so other users' variables then name ids that are no
  // longer in use. The contexts are gathered under the lock and freed after it, which keeps the
  // lock short.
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
    // Slots without a context give null entries, which jpgFreeContext skips.
    for (JPGCodecContext* c : contexts) jpgFreeContext(c);
  } else {
    // An id out of range is ignored, and the call still reports success and zeroes the variable.
    ReleaseId(*pnJPGImageId);
  }
  *pnJPGImageId = 0;
  return JPGMsg_Ok;
}

// ---- Encoder entry points.
namespace {

constexpr uint32_t kFirstChunkBytes = 2u * 1024u * 1024u;
// The smallest growth step. Since the first chunk is already larger, doubling normally decides the
// new size.
constexpr uint32_t kChunkStep = 1024u * 1024u;

// Allocates a zeroed table record into `slot` when it is empty.
template <typename T>
bool AllocTable(T** slot) {
  // An existing table is kept as it is, contents included; the zeroing applies to a new one.
  if (*slot) return true;
  *slot = static_cast<T*>(jpgAllocateRetry(sizeof(T)));
  if (*slot) std::memset(*slot, 0, sizeof(T));
  return *slot != nullptr;
}

// Gives the chunk room for `need` more bytes after its write position (and the spare bytes the
// bit writer's word stores may touch). False when the size would pass 4 GiB or memory is out.
bool ReserveChunk(EcsChunk* chunk, uint64_t need) {
  // The sum is 64-bit so that it cannot wrap before the comparison. The 16 is the spare room for
  // the word stores.
  const uint64_t required = static_cast<uint64_t>(chunk->bytePos) + need + 16;
  if (required <= chunk->capacity) return true;
  // At least a step, and at least double: a long page moves its data a few times, not once per
  // MiB.
  uint64_t grown = static_cast<uint64_t>(chunk->capacity) + std::max<uint64_t>(kChunkStep, chunk->capacity);
  // Doubling may still be too little. A 2 MiB chunk grows to 4 MiB, but with 1.5 MiB written and 5
  // MiB needed, the required 6.5 MiB plus 16 bytes is taken instead.
  if (grown < required) grown = required;
  // Keeps both the 32-bit capacity and the 4 extra bytes of the allocation from overflowing.
  if (grown > UINT32_MAX - 16) return false;
  auto* data = static_cast<uint8_t*>(AllocateMemory(static_cast<uint32_t>(grown) + 4));
  if (!data) return false;
  JPG_LOG(kJpgLogGrowth, "[%s:%d] %s Grow ECS: %u -> %u\n", chunk->capacity, static_cast<uint32_t>(grown));
  // The byte at the write position is copied too, so one that is still being filled survives the
  // move. The old block is freed after the copy, and a failed allocation leaves the chunk
  // unchanged.
  std::memcpy(data, chunk->data, static_cast<size_t>(chunk->bytePos) + 1);
  FreeMemory(chunk->data);
  chunk->data = data;
  chunk->capacity = static_cast<uint32_t>(grown);
  return true;
}

// Releasing the id also frees the context with its tables and chunks, so callers need no other
// cleanup. The code is passed through so it can be returned directly.
int32_t EncoderFail(int32_t* pnJPGImageId, int32_t id, int32_t code) {
  ReleaseHeld(pnJPGImageId);
  JPG_LOG(kJpgLogInterface, "[%s:%d] %s Error!!ID=%d, MSGOut: %d\n", id, code);
  return code;
}

}  // namespace

// Opens an encoding job without coding any pixels: it checks the settings, takes an id, fills its
// context, builds the tables and creates the output chunk. The pixels follow through
// ZYJPGWriteStrip or ZYJPGWriteImage, and ZYJPGReadJFIF then fetches the stream and ends the job.
int32_t ZYJPGJpegEncoder(int32_t* pnJPGImageId, int32_t lCompactMode, int32_t lJpgSampling, int32_t lQuality,
                         int32_t bitsPerPixel, int32_t width, int32_t height, int32_t xResolution,
                         int32_t yResolution) {
  JPG_LOG(kJpgLogSteps, "[%s:%d] %s In\n");
  JPG_LOG(kJpgLogSteps, "[%s:%d] %s In: pnJPGImageId=%p\n", static_cast<void*>(pnJPGImageId));
  JPG_LOG(kJpgLogSteps, "[%s:%d] %s In: pnJPGImageId[0]=%d\n", IdOf(pnJPGImageId));
  JPG_LOG(kJpgLogSteps, "[%s:%d] %s In: lCompactMode=%d, lJpgSampling=%d, lQuality=%d\n", lCompactMode,
          lJpgSampling, lQuality);
  JPG_LOG(kJpgLogSteps, "[%s:%d] %s In: bitsPerPixel=%d, width=%d, height=%d, xResolution=%d, yResolution=%d\n",
          bitsPerPixel, width, height, xResolution, yResolution);
  int32_t result = JPGMsg_Ok;
  // These checks run before the old id is released, so a refused call leaves it open. The unsigned
  // cast turns a negative quality into a huge number, so one comparison covers both ends of the
  // range 0 to 100. The four sampling values use bits 4 and 5 alone, which means only the first
  // component can have a factor of 2.
  if (!pnJPGImageId)
    result = JPGMsg_BadValue;
  else if (lJpgSampling != 0 && lJpgSampling != 16 && lJpgSampling != 32 && lJpgSampling != 48)
    result = JPGMsg_BadValue;
  else if (static_cast<uint32_t>(lQuality) > 100)
    result = JPGMsg_BadValue;
  else if ((bitsPerPixel != 8 && bitsPerPixel != 24) || width > kJpgMaxDimension || height > kJpgMaxDimension)
    result = JPGMsg_Unsupported;
  else if (width <= 0 || height < 0)
    result = JPGMsg_BadValue;
  // Message codes of 1 and above are successes and anything below 1 is an error; the tests in
  // these functions rely on that.
  if (result < 1) {
    JPG_LOG(kJpgLogInterface, "[%s:%d] %s Error!!MSGOut: %d\n", result);
    return result;
  }

  ReleaseHeld(pnJPGImageId);
  if ((result = jpgAssignImageId(pnJPGImageId)) < 1) return EncoderFail(pnJPGImageId, 0, result);
  const int32_t id = *pnJPGImageId;
  // A newly assigned slot has been emptied, so normally this finds nothing and the context is
  // created below.
  JPGCodecContext* c = jpgContextForId(id);
  if (!c) {
    c = jpgNewContext();
    if (!c) {
      ReleaseHeld(pnJPGImageId);
      JPG_LOG(kJpgLogInterface, "[%s:%d] %s Error!!ID=%d, MSGOut: %d, Allocate size: %d\n", id, JPGMsg_Memory,
              static_cast<int>(sizeof(JPGCodecContext)));
      return JPGMsg_Memory;
    }
    jpgSetContextForId(id, c);
  }
  jpgResetContext(c);
  c->compact = lCompactMode != 0 ? 1u : 0u;
  c->components = bitsPerPixel / 8;
  c->precision = 8;
  c->width = width;
  // A height of 0 is accepted and replaced by the maximum, and all strip checks then work against
  // that line count.
  c->height = height == 0 ? kJpgMaxDimension : height;
  c->xResolution = static_cast<uint32_t>(xResolution);
  c->yResolution = static_cast<uint32_t>(yResolution);
  c->frameMarker = kJpgFrameBaseline;
  if (c->components == 3) {
    // Bits 5/4 give the first component's H/V, 3/2 the second's, 1/0 the third's.
    for (int i = 0; i < 3; ++i) {
      // Sampling 32 (binary 100000) has bit 5 set and bit 4 clear, so the first component gets
      // H=2, V=1 and the others 1 and 1. Sampling 48 gives the first component 2 and 2.
      const int shift = 4 - 2 * i;
      c->hSampling[i] = static_cast<uint8_t>((lJpgSampling >> (shift + 1)) & 1 ? 2 : 1);
      c->vSampling[i] = static_cast<uint8_t>((lJpgSampling >> shift) & 1 ? 2 : 1);
    }
    // The second and third components share table set 1, which is why two sets are enough for
    // three components.
    const uint8_t selectors[3] = {0, 1, 1};
    for (int i = 0; i < 3; ++i) c->quantSelector[i] = c->dcSelector[i] = c->acSelector[i] = selectors[i];
  } else {
    c->hSampling[0] = c->vSampling[0] = 1;
    c->quantSelector[0] = c->dcSelector[0] = c->acSelector[0] = 0;
  }
  const int tables = c->components == 3 ? 2 : 1;
  for (int t = 0; t < tables; ++t) {
    // Tables allocated before a failure already belong to the context, so releasing the id frees
    // them as well.
    if (!AllocTable(&c->quant[t]) || !AllocTable(&c->dc[t]) || !AllocTable(&c->ac[t])) {
      ReleaseHeld(pnJPGImageId);
      JPG_LOG(kJpgLogInterface, "[%s:%d] %s Error!!ID=%d, MSGOut: %d, Allocate size: %d\n", id, JPGMsg_Memory,
              static_cast<int>(sizeof(JPGHuffTable)));
      return JPGMsg_Memory;
    }
  }
  int maxH = 1, maxV = 1;
  for (int i = 0; i < c->components; ++i) {
    if (c->hSampling[i] > maxH) maxH = c->hSampling[i];
    if (c->vSampling[i] > maxV) maxV = c->vSampling[i];
  }
  // The MCU covers 8 samples per block times the largest factor. Sampling 48 gives 16x16, 32 gives
  // 16x8 and 0 gives 8x8.
  c->mcuWidth = 8 * maxH;
  c->mcuHeight = 8 * maxV;
  for (int i = 0; i < c->components; ++i) {
    // How often a component's sample must be repeated to cover the MCU. With factors 2, 1, 1 the
    // values are 1, 2, 2. The division is exact because the factors are 1 or 2.
    c->hReplication[i] = static_cast<uint8_t>(maxH / c->hSampling[i]);
    c->vReplication[i] = static_cast<uint8_t>(maxV / c->vSampling[i]);
  }
  if ((result = jpgInitBaselineDCTQuantTb(c->quant, lQuality)) < 1 ||
      (result = jpgInitBaselineDCTHuffmanTb(c->dc, c->ac)) < 1)
    return EncoderFail(pnJPGImageId, id, result);
  // The raw values must be in place before the derived tables are built from them, so this follows
  // the two init calls. Slots without a table are skipped, so one loop serves both grey and
  // colour.
  for (int t = 0; t < 4; ++t) {
    if (c->quant[t] && (result = jpgBuildQuantTb(1, c->quant[t], 11)) < 1) return EncoderFail(pnJPGImageId, id, result);
    if (c->dc[t] && (result = jpgBuildHuffTb(c->dc[t])) < 1) return EncoderFail(pnJPGImageId, id, result);
    if (c->ac[t] && (result = jpgBuildHuffTb(c->ac[t])) < 1) return EncoderFail(pnJPGImageId, id, result);
  }
  c->chunkCount = 0;
  // Head and current are the same chunk. With no restart interval the whole image goes into this
  // one, which ReserveChunk enlarges when needed.
  c->chunkHead = c->chunkCurrent = jpgCreateECS(kFirstChunkBytes, &c->chunkCount);
  if (!c->chunkHead) {
    ReleaseHeld(pnJPGImageId);
    JPG_LOG(kJpgLogInterface, "[%s:%d] %s Error!!ID=%d, MSGOut: %d, Allocate ECS\n", id, JPGMsg_Memory);
    return JPGMsg_Memory;
  }
  c->restartInterval = 0;
  JPG_LOG(kJpgLogSteps, "[%s:%d] %s Out: pnJPGImageId[0]=%d\n", id);
  JPG_LOG(kJpgLogSteps, "[%s:%d] %s MSGOut: %d\n", JPGMsg_Ok);
  return JPGMsg_Ok;
}

namespace {

// Codes the MCU rows of one strip (the checks are done) into the context's one chunk.
int32_t EncodeStrip(JPGCodecContext* c, int32_t id, const uint8_t* buffer, int32_t posY, int32_t stripEnd,
                    int32_t bytesPerLine) {
  const int32_t comps = c->components, mw = c->mcuWidth, mh = c->mcuHeight, width = c->width, height = c->height;
  // Rounds the width up to whole MCUs: width 100 with 16-wide MCUs gives (100 + 15) / 16 * 16 =
  // 112, and a padded colour line is then 336 bytes.
  const int64_t paddedWidth = (static_cast<int64_t>(width) + mw - 1) / mw * mw;
  const int64_t paddedLine = paddedWidth * comps;
  // The padded row and the row's sample planes share one block.
  const uint64_t workSize = static_cast<uint64_t>(paddedLine) * static_cast<uint64_t>(mh);
  // Room for three planes is reserved whatever the component count, at one byte per sample of the
  // padded row.
  const uint64_t planesSize = static_cast<uint64_t>(paddedWidth) * static_cast<uint64_t>(mh) * 3u;
  auto* work = static_cast<uint8_t*>(jpgAllocateRetry(static_cast<uint32_t>(workSize + planesSize)));
  if (!work) {
    JPG_LOG(kJpgLogInterface, "[%s:%d] %s Error!!ID=%d, MSGOut: %d, Allocate size: %d\n", id, JPGMsg_Memory,
            static_cast<int>(workSize + planesSize));
    return JPGMsg_Memory;
  }
  uint8_t* planes = work + workSize;
  auto* prepared = static_cast<JPGEncodePrepared*>(jpgAllocateRetry(sizeof(JPGEncodePrepared)));
  if (!prepared) {
    // The work block must be given back on this path too; nothing else holds a pointer to it.
    FreeMemory(work);
    JPG_LOG(kJpgLogInterface, "[%s:%d] %s Error!!ID=%d, MSGOut: %d, Allocate size: %d\n", id, JPGMsg_Memory,
            static_cast<int>(sizeof(JPGEncodePrepared)));
    return JPGMsg_Memory;
  }
  jpgPrepareEncode(c, prepared);
  EcsChunk* chunk = c->chunkCurrent ? c->chunkCurrent : c->chunkHead;
  // An upper bound for one full MCU row, so a single reservation before the row covers all its
  // output.
  const uint64_t rowWorst = static_cast<uint64_t>(jpgWorstCaseMCUBytes(c)) * static_cast<uint64_t>(paddedWidth / mw);
  int32_t result = JPGMsg_Ok;
  // MCU rows start on multiples of the MCU height; strips start on multiples of 16.
  for (int64_t y = (posY + mh - 1) / mh * static_cast<int64_t>(mh); y < stripEnd; y += mh) {
    // The buffer begins with the strip's first line, not the image's, hence the offset from posY.
    const uint8_t* source = buffer + static_cast<size_t>(y - posY) * static_cast<size_t>(bytesPerLine);
    int64_t sourceLine = bytesPerLine;
    const bool whole = y + mh <= height;
    // Rows that fill whole MCUs are read straight from the caller's buffer; others are first
    // copied and extended in the work block. At height 100 with 16-line MCUs, the row at 96 has 4
    // real lines and the other 12 are padding.
    if (!whole || paddedWidth != width) {
      const int32_t lines = whole ? mh : static_cast<int32_t>(height - y);
      jpgPadEdges(source, work, 8, comps, width, lines, bytesPerLine, static_cast<int32_t>(paddedWidth), mh,
                  static_cast<int32_t>(paddedLine));
      source = work;
      sourceLine = paddedLine;
    }
    // Space must be secured before the row is coded. Growing may also move the chunk's data, so do
    // not keep a pointer to it across this call.
    if (!ReserveChunk(chunk, rowWorst)) {
      JPG_LOG(kJpgLogInterface, "[%s:%d] %s Error!!ID=%d, MSGOut: %d, Allocate ECS\n", id, JPGMsg_Memory);
      result = JPGMsg_Memory;
      break;
    }
    jpgEncodeMCURow(chunk, c, prepared, source, static_cast<int32_t>(sourceLine), static_cast<int32_t>(paddedWidth),
                    planes);
  }
  FreeMemory(prepared);
  // The coded data runs on from strip to strip within the chunk, so it may be finished only after
  // the image's last strip.
  if (result >= 1 && stripEnd >= height) jpgFinishChunk(chunk);
  FreeMemory(work);
  return result;
}

}  // namespace

// Codes one strip. Strips before the last return success with no size to report; the last one
// assembles the stream and reports its length. The id stays open after that, because the stream is
// held in its context until ZYJPGReadJFIF copies it out.
int32_t ZYJPGWriteStrip(int32_t* pnJPGImageId, const uint8_t* pBuffer, int32_t lPosY, int32_t lLinesNum,
                        int32_t lBytesPerLine, uint32_t* pulJFIFSize) {
  JPG_LOG(kJpgLogSteps, "[%s:%d] %s In\n");
  JPG_LOG(kJpgLogSteps, "[%s:%d] %s In: pnJPGImageId=%p\n", static_cast<void*>(pnJPGImageId));
  if (!pnJPGImageId) {
    JPG_LOG(kJpgLogInterface, "[%s:%d] %s Error!!MSGOut: %d\n", JPGMsg_BadValue);
    return JPGMsg_BadValue;
  }
  const int32_t id = *pnJPGImageId;
  JPG_LOG(kJpgLogSteps, "[%s:%d] %s In: pnJPGImageId[0]=%d\n", id);
  JPG_LOG(kJpgLogSteps, "[%s:%d] %s In: pBuffer=%p, lPosY=%d, lLinesNum=%d, lBytesPerLine=%d, pulJFIFSize=%p\n",
          static_cast<const void*>(pBuffer), lPosY, lLinesNum, lBytesPerLine, static_cast<void*>(pulJFIFSize));
  JPGCodecContext* c = jpgContextForId(id);
  if (!c) {
    JPG_LOG(kJpgLogInterface, "[%s:%d] %s Error!!ID=%d, MSGOut: %d\n", id, JPGMsg_Sequence);
    return JPGMsg_Sequence;
  }
  // An error from here on ends the job: the id and its partial output are gone, and the caller
  // must start again with ZYJPGJpegEncoder.
  auto fail = [&](int32_t code) {
    ReleaseHeld(pnJPGImageId);
    if (pulJFIFSize) *pulJFIFSize = 0;
    JPG_LOG(kJpgLogInterface, "[%s:%d] %s Error!!ID=%d, MSGOut: %d\n", id, code);
    return code;
  };
  if (pulJFIFSize && lPosY <= 0) *pulJFIFSize = 0;
  if (c->width < 1 || c->width > kJpgMaxDimension || c->height < 1 || c->height > kJpgMaxDimension)
    return fail(JPGMsg_Unsupported);
  if (!pBuffer) return fail(JPGMsg_BadValue);
  if (lPosY < 0 || lPosY >= c->height) return fail(JPGMsg_BadValue);
  // The line count must be a multiple of 16, the largest MCU height used here, unless the strip
  // reaches the image's end. For height 100, strips of 48, 48 and 4 pass, while 40 lines at
  // position 0 are refused.
  if (lLinesNum < 0 || lLinesNum > c->height ||
      (lLinesNum % 16 != 0 && static_cast<int64_t>(lPosY) + lLinesNum < c->height))
    return fail(JPGMsg_BadValue);
  if (!pulJFIFSize) return fail(JPGMsg_BadValue);
  if (!c->chunkHead || c->chunkCount < 1) return fail(JPGMsg_Sequence);
  // The product is computed in 64 bits so that a large width cannot overflow it.
  if (static_cast<int64_t>(lBytesPerLine) < static_cast<int64_t>(c->width) * c->components)
    return fail(JPGMsg_BadValue);
  // Strips come in line order: one that starts elsewhere would read rows it does not hold.
  if (lPosY != c->nextLine) return fail(JPGMsg_BadValue);
  if (c->components != 1 && c->components != 3) return fail(JPGMsg_BadValue);

  if (lPosY == 0) c->restartInterval = 0;
  // Cuts the strip at the image's end: 16 lines at position 96 of a 100-line image end at 100, not
  // 112.
  const int32_t stripEnd = static_cast<int32_t>(std::min<int64_t>(c->height, static_cast<int64_t>(lPosY) + lLinesNum));
  int32_t result = EncodeStrip(c, id, pBuffer, lPosY, stripEnd, lBytesPerLine);
  if (result < 1) return fail(result);
  c->nextLine = stripEnd;
  if (stripEnd < c->height) {
    JPG_LOG(kJpgLogSteps, "[%s:%d] %s MSGOut: %d\n", JPGMsg_Ok);
    return JPGMsg_Ok;
  }
  // The stream can be assembled now that all rows are coded. It is kept in the context, apart from
  // the chunks.
  result = jpgWriteJFIFInfo(c);
  if (result < 1) return fail(result);
  *pulJFIFSize = c->streamSize;
  jpgFreeECS(c->chunkHead);
  // Clearing the pointers keeps the later context reset from freeing the chunk a second time.
  c->chunkHead = c->chunkCurrent = nullptr;
  c->chunkCount = 0;
  JPG_LOG(kJpgLogSteps, "[%s:%d] %s Out: ulJFIFSize=%u\n", *pulJFIFSize);
  JPG_LOG(kJpgLogSteps, "[%s:%d] %s MSGOut: %d\n", result);
  return result;
}

int32_t ZYJPGWriteImage(int32_t* pnJPGImageId, const uint8_t* pBuffer, int32_t lBytesPerLine,
                        uint32_t* pulJFIFSize) {
  JPG_LOG(kJpgLogSteps, "[%s:%d] %s In: pnJPGImageId=%p\n", static_cast<void*>(pnJPGImageId));
  if (!pnJPGImageId) {
    JPG_LOG(kJpgLogInterface, "[%s:%d] %s Error!!MSGOut: %d\n", JPGMsg_BadValue);
    return JPGMsg_BadValue;
  }
  // Looked up here because the strip call needs the context's height as its line count; the
  // remaining checks are left to ZYJPGWriteStrip.
  JPGCodecContext* context = jpgContextForId(*pnJPGImageId);
  if (!context) {
    JPG_LOG(kJpgLogInterface, "[%s:%d] %s Error!!ID=%d, MSGOut: %d\n", *pnJPGImageId, JPGMsg_Sequence);
    return JPGMsg_Sequence;
  }
  return ZYJPGWriteStrip(pnJPGImageId, pBuffer, 0, context->height, lBytesPerLine, pulJFIFSize);
}

// ---- Strip decoder.
namespace {


}  // namespace

// Decodes the next strip of a stream that ZYJPGWriteJFIF parsed in full. The id is released with
// the last strip or on a decoding error, so the caller's variable turns 0 when the image is done.
int32_t ZYJPGJpegDecoderStrip(int32_t* pnJPGImageId, uint8_t* pBuffer, int32_t lPosY, int32_t lLinesNum,
                              int32_t lBytesPerLine) {
  JPG_LOG(kJpgLogSteps, "[%s:%d] %s In\n");
  JPG_LOG(kJpgLogSteps, "[%s:%d] %s In: pnJPGImageId=%p\n", static_cast<void*>(pnJPGImageId));
  if (!pnJPGImageId) {
    JPG_LOG(kJpgLogInterface, "[%s:%d] %s Error!!MSGOut: %d\n", JPGMsg_BadValue);
    return JPGMsg_BadValue;
  }
  const int32_t id = *pnJPGImageId;
  JPG_LOG(kJpgLogSteps, "[%s:%d] %s In: pnJPGImageId[0]=%d\n", id);
  JPG_LOG(kJpgLogSteps, "[%s:%d] %s In: pBuffer=%p, lPosY=%d, lLinesNum=%d, lBytesPerLine=%d\n",
          static_cast<void*>(pBuffer), lPosY, lLinesNum, lBytesPerLine);
  JPGCodecContext* c = jpgContextForId(id);
  if (!c) {
    JPG_LOG(kJpgLogInterface, "[%s:%d] %s Error!!ID=%d, MSGOut: %d\n", id, JPGMsg_Sequence);
    return JPGMsg_Sequence;
  }
  auto fail = [&](int32_t code) {
    ReleaseHeld(pnJPGImageId);
    JPG_LOG(kJpgLogInterface, "[%s:%d] %s Error!!ID=%d, MSGOut: %d\n", id, code);
    return code;
  };
  if (!c->chunkHead || c->chunkCount == 0) return fail(JPGMsg_Sequence);
  if (!pBuffer) return fail(JPGMsg_BadValue);
  if (static_cast<int64_t>(lBytesPerLine) < static_cast<int64_t>(c->width) * c->components)
    return fail(JPGMsg_BadValue);
  if (lPosY < 0 || lPosY >= c->height) return fail(JPGMsg_BadValue);
  // The same strip rule as in the encoder: multiples of 16 lines, except for a strip that reaches
  // the image's end.
  if (lLinesNum < 0 || lLinesNum > c->height ||
      (lLinesNum % 16 != 0 && static_cast<int64_t>(lPosY) + lLinesNum < c->height))
    return fail(JPGMsg_BadValue);
  if (c->restartInterval > 0 && c->width < 1) return fail(JPGMsg_BadValue);
  // Strips come in line order, each where the previous one ended: the chunks' positions carry
  // from one to the next, and a strip elsewhere would put rows outside the caller's lines.
  if (lPosY != c->nextLine) return fail(JPGMsg_BadValue);
  // Checked before any decoding, so a context that cannot be decoded is refused without writing to
  // the caller's buffer.
  if (!jpgDecoderContextUsable(c)) return fail(JPGMsg_Sequence);

  const int32_t stripEnd = static_cast<int32_t>(std::min<int64_t>(c->height, static_cast<int64_t>(lPosY) + lLinesNum));
  const int32_t result = jpgDecodeStrip(c, id, pBuffer, lPosY, stripEnd, lBytesPerLine);
  c->nextLine = stripEnd;
  if (result < 1 || stripEnd >= c->height) {
    // This frees the context, so `c` must not be used past this point. The log line below then
    // shows id 0.
    ReleaseHeld(pnJPGImageId);
    if (result < 1) JPG_LOG(kJpgLogInterface, "[%s:%d] %s Error!!ID=%d, MSGOut: %d\n", id, result);
  }
  JPG_LOG(kJpgLogSteps, "[%s:%d] %s Out: pnJPGImageId[0]=%d\n", *pnJPGImageId);
  JPG_LOG(kJpgLogSteps, "[%s:%d] %s MSGOut: %d\n", result);
  return result;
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
  // A stream exists only after the last strip was written; asking earlier is an error of call
  // order.
  if (!context || !context->stream || context->streamSize == 0) {
    result = JPGMsg_Sequence;
  } else if (!pJFIF || ulJFIFSize < context->streamSize) {
    result = JPGMsg_Memory;
  } else {
    std::memcpy(pJFIF, context->stream, context->streamSize);
  }
  // The id is released on failure too. A buffer that is too small therefore loses the stream, and
  // the caller should size it from the value the last ZYJPGWriteStrip call returned.
  ReleaseHeld(pnJPGImageId);
  if (result < 1) JPG_LOG(kJpgLogInterface, "[%s:%d] %s Error!!ID=%d, MSGOut: %d\n", id, result);
  JPG_LOG(kJpgLogSteps, "[%s:%d] %s MSGOut: %d\n", result);
  return result;
}

// Parses a stream into a new context and reports its properties. A full read attaches the context
// to a fresh id for ZYJPGJpegDecoderStrip, while a header query frees it again and leaves the
// caller's id alone.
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
  // Depth, width and height are required outputs; the remaining ones may be null and are then
  // skipped.
  if (!pJFIF || ulJFIFSize == 0 || !bitsPerPixel || !width || !height) return fail(JPGMsg_BadValue);

  // The context is built outside the id table and attached after the parse has succeeded, so no
  // half-filled context can be reached through an id.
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
      // Partial MCUs count as whole ones: 100x50 with 16x16 MCUs gives 7 * 4 = 28. The tests avoid
      // a division by zero and leave the count at 0 when a damaged header has no usable size.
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
  // This also releases the id the caller held before, along with its context.
  const int32_t assigned = jpgAssignImageId(pnJPGImageId);
  // No id owns the new context yet, so it must be freed here. The caller's variable needs no
  // further reset, as the failed assignment left it at 0.
  if (assigned != JPGMsg_Ok) {
    jpgFreeContext(context);
    JPG_LOG(kJpgLogInterface, "[%s:%d] %s Error!!ID=%d, MSGOut: %d\n", id, assigned);
    return assigned;
  }
  // Strip decoding has to begin with the first chunk, wherever the parser left the current one.
  context->chunkCurrent = context->chunkHead;
  jpgSetContextForId(*pnJPGImageId, context);
  JPG_LOG(kJpgLogSteps, "[%s:%d] %s Out: pnJPGImageId[0]=%d\n", *pnJPGImageId);
  JPG_LOG(kJpgLogSteps, "[%s:%d] %s MSGOut: %d\n", result);
  return result;
}

// Reads the properties of an open id and changes nothing. Unlike the coding calls, it keeps the id
// on an error, so a bad query does not end a running job.
int32_t ZYJPGGetJFIFInfo(int32_t* pnJPGImageId, int32_t* bitsPerPixel, int32_t* width, int32_t* height,
                         int32_t* xResolution, int32_t* yResolution) {
  JPG_LOG(kJpgLogSteps, "[%s:%d] %s In: pnJPGImageId=%p\n", static_cast<void*>(pnJPGImageId));
  int32_t result = JPGMsg_Ok;
  JPGCodecContext* context = nullptr;
  // The order of the tests decides the code: an id of 0 or below gives JPGMsg_Sequence, while a
  // positive id without a context gives JPGMsg_BadValue.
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
