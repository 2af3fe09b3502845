// The JPEG kit back end.
#include "imagelib/JPGIJL.h"

#include <climits>
#include <cstring>

#include "imagelib/Interface.h"
#include "imagelib/JPGCommon.h"
#include "imagelib/JPGJpeg.h"
#include "imagelib/JPGJpegLib.h"

namespace qx {

namespace {
// Encodes whole images to JPEG and decodes JPEG streams, whole or strip by strip, by filling a
// JPEG_PROPERTIES record and passing it to the kit's ijlInit, ijlRead, ijlWrite and ijlFree. The
// encoder keeps its record on the stack for one call. The decoder allocates one and, when further
// calls are expected, parks it with a copy of the stream in two tables indexed by image id, where
// later strips find it under the library lock. A parked record stays until the last line is
// delivered, a call on it fails or the id is reset. Kit codes pass through one mapping, and both
// entry points leave through a local finish that writes the outputs on success and failure alike.
constexpr char kJpgUnit[] = ".\\JPGIJL";
}

// Positive kit codes count as success here, including the one for an interrupted operation. A
// caller that needs a finished result must therefore compare with kIjlOk itself and treat a mapped
// success as a failure where needed, as the encoder and the header read do. Codes without a case
// keep the damaged defaults.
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
  // The status is overwritten on success too, with kStatusNone, so mapping a good code after a
  // warning has been set would erase the warning.
  if (pStatus) *pStatus = status;
  return msg;
}


// ---- Kept records.

JPEG_PROPERTIES* IJLRecordTable[kIjlTableSize] = {};
// Entry i is set and cleared together with record i under one lock. The copy must live as long as
// the record, whose jpegBytes points into it.
uint8_t* IJLStreamTable[kIjlTableSize] = {};

namespace {

// Guards the table index: ids arrive as bytes of up to 255, while the tables end at 64. Id 0 means
// no image.
bool IsKitId(int32_t id) { return id >= 1 && id < kIjlTableSize; }

// Detaches a record from its buffers and releases it; the kit's code.
int32_t FreeRecord(JPEG_PROPERTIES* record) {
  // The image and stream buffers have other owners, and the stream may already be freed when this
  // runs. Both pointers are cleared first so that ijlFree sees no stale address. The record's own
  // memory goes last, because ijlFree still works on it.
  if (!record) return kIjlOk;
  record->imageBytes = nullptr;
  record->jpegBytes = nullptr;
  const int32_t code = ijlFree(record);
  FreeMemory(record);
  return code;
}

// Densities in dots per inch from a JFIF segment.
int32_t DotsPerInch(int32_t units, int32_t density) {
  if (units == kIjlUnitsDpi) return density;
  // One inch is 2.54 cm, and adding 50 before the division rounds to the nearest: 118 per cm gives
  // (29972 + 50) / 100 = 300. The product is formed in 64 bits so that a large density cannot
  // overflow. Units other than these two carry no absolute density and give 0.
  if (units == kIjlUnitsDpcm) return static_cast<int32_t>((static_cast<int64_t>(density) * 254 + 50) / 100);
  return 0;
}

// Selectors 0 and 2 share 4:2:2, 3 halves the chroma in both directions, and every other value
// keeps full chroma resolution.
int32_t KitSubsampling(uint32_t selector) {
  switch (selector) {
    case 0:
    case 2:
      return kIjlSubsampling422;
    case 3:
      return kIjlSubsampling2x2;
    default:
      return kIjlSubsamplingNone;
  }
}

constexpr uint32_t kMiB = 1048576u;
constexpr uint32_t kEncoderMinBuffer = 4 * kMiB;
// Above this estimate the encoder starts with 8 MiB and grows on demand instead of allocating the
// full estimate at once.
constexpr uint32_t kEncoderGrowFrom = 8 * kMiB;
constexpr uint32_t kEncoderStep = 4 * kMiB;

// Saturates instead of wrapping, so an oversized request stays huge rather than turning into a
// small, plausible size.
uint32_t ClampU32(uint64_t v) { return v > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(v); }

}  // namespace

// The entries are moved to local arrays under the lock and released after it, so the lock is not
// held during kit calls and no other thread can find a record that is being freed. An id outside
// the tables, other than -1, matches no entry and nothing happens.
void jpgResetJpegIJL(int32_t imageId) {
  JPG_LOG(kJpgLogSteps, "[%s:%d] %s In: imageId=%d\n", imageId);
  JPEG_PROPERTIES* records[kIjlTableSize] = {};
  uint8_t* streams[kIjlTableSize] = {};
  {
    JpgLockGuard lock;
    for (int32_t i = 0; i < kIjlTableSize; ++i) {
      if (imageId != -1 && i != imageId) continue;
      records[i] = IJLRecordTable[i];
      streams[i] = IJLStreamTable[i];
      IJLRecordTable[i] = nullptr;
      IJLStreamTable[i] = nullptr;
      if (imageId != -1) break;
    }
  }
  for (int32_t i = 0; i < kIjlTableSize; ++i) {
    FreeMemory(streams[i]);
    if (records[i]) {
      JPG_LOG(kJpgLogSteps, "[%s:%d] %s Release kit record: ID=%d\n", i);
      FreeRecord(records[i]);
    }
  }
}

// Both conditions are read under one lock, so the answer cannot mix the states before and after a
// reset. An id in use without a kit record belongs to the other codec.
bool jpgImageOwnedByKit(int32_t imageId) {
  if (!IsKitId(imageId)) return false;
  JpgLockGuard lock;
  return ImageIdInUse[imageId] && IJLRecordTable[imageId] != nullptr;
}

int32_t jpgEncoderIJL(int32_t threads, const uint8_t* pImage, uint8_t** ppJFIF, int32_t quality,
                      int32_t bitsPerPixel, int32_t width, int32_t lines, int32_t bytesPerLine, int32_t xResolution,
                      int32_t yResolution, uint32_t* pulJFIFSize, int32_t* pStatus) {
  (void)threads;
  JPG_LOG(kJpgLogBackEnd, "[%s:%d] %s In\n");
  JPG_LOG(kJpgLogBackEnd, "[%s:%d] %s In: pImage=%p, ppJFIF=%p, quality=0x%x, bitsPerPixel=%d\n",
          static_cast<const void*>(pImage), static_cast<void*>(ppJFIF), quality, bitsPerPixel);
  JPG_LOG(kJpgLogBackEnd, "[%s:%d] %s In: width=%d, lines=%d, bytesPerLine=%d, xRes=%d, yRes=%d\n", width, lines,
          bytesPerLine, xResolution, yResolution);
  int32_t msg = kMsgSuccess, status = kStatusNone;
  // Captures msg and status by reference, so both must be set before the call. The null tests are
  // needed because the first argument check also leaves through here.
  auto finish = [&](uint32_t size) {
    if (pulJFIFSize) *pulJFIFSize = size;
    if (pStatus) *pStatus = status;
    JPG_LOG(kJpgLogBackEnd, "[%s:%d] %s MSGOut: %d\n", msg);
    return msg;
  };
  if (!pulJFIFSize || !pStatus || !pImage || !ppJFIF) {
    msg = kMsgBadValue, status = kStatusNullPointer;
    JPG_LOG(kJpgLogInterface, "[%s:%d] %s Error!!Bad value: pImage=%p, ppJFIF=%p\n",
            static_cast<const void*>(pImage), static_cast<void*>(ppJFIF));
    return finish(0);
  }
  *pulJFIFSize = 0;
  const uint32_t q = JpegQualityIndex(static_cast<uint8_t>(quality));
  // Maps the quality index linearly onto the kit's scale: 0 gives 20, 7 gives 20 + 560 / 15 = 57,
  // and 15 gives 100. An index of 16 would give 105 and be refused by the range check below.
  const int32_t kitQuality = static_cast<int32_t>(20 + (80 * q) / 15);
  const int64_t lineBytes = static_cast<int64_t>(width) * bitsPerPixel / 8;
  // Geometry is tested before the pixel depth, so a line length too short for its width reports a
  // bad value even when the depth is unsupported as well.
  if (width < 1 || lines < 1 || bytesPerLine < lineBytes || kitQuality < 1 || kitQuality > 100) {
    msg = kMsgBadValue, status = kStatusBadValue;
    JPG_LOG(kJpgLogInterface, "[%s:%d] %s Error!!Bad value: lWidth=%d, lHeight=%d, lBytesPerLine=%d\n", width,
            lines, bytesPerLine);
    return finish(0);
  }
  if (bitsPerPixel != 8 && bitsPerPixel != 24) {
    msg = kMsgUnsupported, status = kStatusWrongMode;
    JPG_LOG(kJpgLogInterface, "[%s:%d] %s Error!!Bad value: lBitsPerPixel=%d\n", bitsPerPixel);
    return finish(0);
  }
  const int32_t channels = bitsPerPixel / 8;

  JPEG_PROPERTIES props;
  std::memset(&props, 0, sizeof props);
  int32_t code = ijlInit(&props);
  if (code != kIjlOk) {
    msg = jpgMapIJLMessage(code, &status);
    JPG_LOG(kJpgLogInterface, "[%s:%d] %s Error!!IJL failed: out=%d, status=%d, IJLMsg=%d\n", msg, status, code);
    return finish(0);
  }
  props.imageWidth = props.jpegWidth = width;
  props.imageHeight = props.jpegHeight = lines;
  props.imageChannels = props.JPGChannels = channels;
  // Bytes the kit skips after each line: 101 RGB pixels in lines of 304 bytes leave 304 - 303 = 1.
  // The check above keeps this from going negative.
  props.imagePadBytes = static_cast<int32_t>(bytesPerLine - static_cast<int64_t>(width) * channels);
  props.imageBytes = const_cast<uint8_t*>(pImage);  // read only while writing
  if (channels == 1) {
    props.imageColor = props.jpegColor = kIjlColorGray;
    props.jpegSubsampling = kIjlSubsamplingNone;
  } else {
    props.imageColor = kIjlColorRgb;
    props.jpegColor = kIjlColorYCbCr;
    // The same quality argument supplies both the compression quality and the chroma subsampling.
    props.jpegSubsampling = KitSubsampling(JpegSamplingSelector(static_cast<uint8_t>(quality)));
  }
  props.quality = kitQuality;
  props.jfifPresent = 1;
  props.jfifVersion = 0x0101;
  props.jfifUnits = kIjlUnitsDpi;
  props.jfifXDensity = xResolution;
  props.jfifYDensity = yResolution;

  // The buffer: the caller's, or one of the library's sized from an estimate.
  uint8_t* const target = *ppJFIF;
  // In place, the kit cannot write straight into the target, because it still reads pixels from
  // there. The stream is built in a separate buffer and copied over at the end.
  const bool inPlace = target == pImage;
  const bool callerBuffer = target && !inPlace;
  uint8_t* buffer = nullptr;  // the library's
  uint32_t capacity = 0;
  bool grow = false;
  if (callerBuffer) {
    // The caller passes no buffer size, so this is the room it must have provided. For 1000 x 1000
    // RGB that is 1063 x 1015 x 3 + 1048576 = 4285411 bytes. Such a buffer is never grown.
    capacity = ClampU32((static_cast<uint64_t>(lines) + 63) * (static_cast<uint64_t>(width) + 15) * channels + kMiB);
    props.jpegBytes = target;
  } else {
    // Estimates 6 to 9 bits per sample depending on quality, then converts to bytes. At quality
    // 100, 1000 RGB pixels give 9 x 1015 x 3 / 8 = 3425 bytes a line; with 1063 lines and the
    // extra MiB the estimate is 4689351, which lies between the minimum and the growth limit and
    // is used as it is.
    const uint64_t perLine = ((static_cast<uint64_t>(kitQuality) / 30 + 6) * (static_cast<uint64_t>(width) + 15) *
                              static_cast<uint64_t>(channels)) / 8;
    const uint64_t estimate = perLine * (static_cast<uint64_t>(lines) + 63) + kMiB;
    capacity = estimate < kEncoderMinBuffer ? kEncoderMinBuffer : ClampU32(estimate);
    if (estimate > kEncoderGrowFrom) {
      capacity = kEncoderGrowFrom;
      grow = true;
    }
    buffer = static_cast<uint8_t*>(jpgAllocateRetry(capacity));
    // No early return here: the record is already initialised, so the failure runs on to the
    // shared cleanup, where ijlFree is called. The message keeps the write from starting.
    if (!buffer) {
      msg = kMsgNoMemory, status = kStatusNoMemory;
      JPG_LOG(kJpgLogInterface, "[%s:%d] %s Error!!MSGOut: %d, Allocate size: %u\n", msg, capacity);
    }
    props.jpegBytes = buffer;
  }
  props.jpegSizeBytes = capacity;

  if (msg == kMsgSuccess) {
    // With interrupt set, ijlWrite returns between steps with kIjlInterruptOk, which gives the
    // loop its chance to enlarge the buffer. Otherwise one call is expected to write the whole
    // stream.
    props.interrupt = grow ? 1 : 0;
    for (;;) {
      code = ijlWrite(&props, kIjlWriteImage);
      if (code != kIjlInterruptOk || !grow) break;
      // The next step runs only with at least 4 MiB free; the loop relies on no single step
      // writing more than that.
      if (capacity - props.jpegWritten >= kEncoderStep) continue;
      // Growing from 8 MiB in steps of 4, the buffer can reach 4092 MiB. One more step would wrap
      // the 32-bit size to 0, so the kit's own code for a small buffer is reported instead.
      if (capacity > UINT32_MAX - kEncoderStep) {
        code = kIjlBufferTooSmall;
        break;
      }
      // Fewer than 4 MiB free: move the stream into a buffer 4 MiB larger.
      const uint32_t larger = capacity + kEncoderStep;
      auto* moved = static_cast<uint8_t*>(jpgAllocateRetry(larger));
      // The old buffer is still held in buffer and is released by the cleanup below.
      if (!moved) {
        msg = kMsgNoMemory, status = kStatusNoMemory;
        JPG_LOG(kJpgLogInterface, "[%s:%d] %s Error!!MSGOut: %d, Allocate size: %u\n", msg, larger);
        break;
      }
      // Only the bytes written so far matter. The old block is freed after the copy, and the
      // record must receive both the new address and the new capacity before the next ijlWrite
      // continues the stream.
      std::memcpy(moved, buffer, props.jpegWritten);
      FreeMemory(buffer);
      buffer = moved;
      capacity = larger;
      props.jpegBytes = buffer;
      props.jpegSizeBytes = capacity;
    }
    // The message is tested first because a failed enlargement leaves code at kIjlInterruptOk, and
    // mapping that would replace the out-of-memory status.
    if (msg == kMsgSuccess && code != kIjlOk) {
      msg = jpgMapIJLMessage(code, &status);
      if (msg == kMsgSuccess) msg = kMsgFailure, status = kStatusBadValue;  // steps never ended
      JPG_LOG(kJpgLogInterface, "[%s:%d] %s Error!!IJL failed: out=%d, status=%d, IJLMsg=%d\n", msg, status, code);
    }
  }

  uint32_t size = 0;
  if (msg == kMsgSuccess) {
    // The field that held the capacity going in is read as the stream's length once the write has
    // finished.
    size = props.jpegSizeBytes;
    if (size < 1) {
      msg = kMsgFailure, status = kStatusBadValue;
      JPG_LOG(kJpgLogInterface, "[%s:%d] %s Error!!Wrong JFIF size=%d\n", static_cast<int32_t>(size));
    }
  }
  if (msg == kMsgSuccess && inPlace) {
    // The stream replaces the image only where the image was: never past its last byte.
    const uint64_t imageBytes =
        static_cast<uint64_t>(lines - 1) * static_cast<uint64_t>(bytesPerLine) + static_cast<uint64_t>(lineBytes);
    // The last line counts without its padding, since the caller's buffer may end there: 3 lines
    // of 303 bytes at a distance of 304 give 2 x 304 + 303 = 911 bytes. A longer stream is refused
    // and the image stays untouched.
    if (size > imageBytes) {
      msg = kMsgNoMemory, status = kStatusKitBufferSmall;
      JPG_LOG(kJpgLogInterface, "[%s:%d] %s Error!!Wrong JFIF size=%d\n", static_cast<int32_t>(size));
    } else {
      std::memmove(target, buffer, size);
    }
  }
  bool handedOut = false;
  if (msg == kMsgSuccess && !target) {
    *ppJFIF = buffer;
    // From here the caller owns the buffer, so the cleanup must not free it unless a later step
    // fails.
    handedOut = true;
  }

  props.imageBytes = nullptr;
  props.jpegBytes = nullptr;
  if (!handedOut) FreeMemory(buffer);
  // A failure to release the kit's state fails the whole call. A stream already handed out is then
  // taken back, while a caller's buffer or an overwritten image keeps its bytes and only the
  // reported size becomes 0.
  code = ijlFree(&props);
  if (msg == kMsgSuccess) msg = jpgMapIJLMessage(code, &status);
  if (msg != kMsgSuccess) {
    if (handedOut) {
      FreeMemory(*ppJFIF);
      *ppJFIF = nullptr;
    }
    size = 0;
  }
  return finish(size);
}

int32_t jpgDecoderIJL(uint8_t* pImageId, int32_t threads, const uint8_t* pJFIF, uint8_t** ppImage,
                      uint32_t ulJFIFSize, int32_t bytesPerLine, int32_t posY, int32_t stripLines,
                      int32_t* plBitsPerPixel, int32_t* plWidth, int32_t* plHeight, int32_t* plBytesPerLine,
                      int32_t* plXResolution, int32_t* plYResolution, int32_t* pStatus) {
  (void)threads;
  JPG_LOG(kJpgLogBackEnd, "[%s:%d] %s In\n");
  JPG_LOG(kJpgLogBackEnd, "[%s:%d] %s In: pImageId=%p, pJFIF=%p, ppImage=%p, ulJFIFSize=%u\n",
          static_cast<void*>(pImageId), static_cast<const void*>(pJFIF), static_cast<void*>(ppImage), ulJFIFSize);
  JPG_LOG(kJpgLogBackEnd, "[%s:%d] %s In: ID=%d, lBytesPerLine=%d, lPosY=%d, lStripLines=%d\n",
          pImageId ? *pImageId : 0, bytesPerLine, posY, stripLines);
  int32_t msg = kMsgSuccess, status = kStatusNone;
  int32_t bpp = 0, width = 0, height = 0, lineBytes = 0, xRes = 0, yRes = 0;
  auto finish = [&]() {
    if (plBitsPerPixel) *plBitsPerPixel = bpp;
    if (plWidth) *plWidth = width;
    if (plHeight) *plHeight = height;
    if (plBytesPerLine) *plBytesPerLine = lineBytes;
    if (plXResolution) *plXResolution = xRes;
    if (plYResolution) *plYResolution = yRes;
    if (pStatus) *pStatus = status;
    JPG_LOG(kJpgLogBackEnd, "[%s:%d] %s MSGOut: %d\n", msg);
    return msg;
  };
  if (!pStatus || !pImageId) {
    msg = kMsgBadValue, status = kStatusNullPointer;
    JPG_LOG(kJpgLogInterface, "[%s:%d] %s Error!!Bad value.\n");
    return finish();
  }
  // A zero stream size matters only when opening; calls for later strips may pass 0.
  if (posY < 0 || stripLines < 0 || (posY == 0 && pJFIF && ulJFIFSize == 0)) {
    msg = kMsgBadValue, status = kStatusBadValue;
    JPG_LOG(kJpgLogInterface, "[%s:%d] %s Error!!Bad value.\n");
    return finish();
  }
  if (posY == 0 && stripLines == 0 && !pJFIF) {
    msg = kMsgBadValue, status = kStatusNullPointer;
    JPG_LOG(kJpgLogInterface, "[%s:%d] %s Error!!Bad value.\n");
    return finish();
  }

  JPEG_PROPERTIES* record = nullptr;
  uint8_t* copy = nullptr;
  bool kept = false;  // the record lives in the tables under the id
  int32_t code = kIjlOk;
  if (posY == 0 && pJFIF) {
    // Releases whatever the caller's id still holds, so reusing an id variable does not leave an
    // old image open.
    jpgReset(pImageId, 0);
    record = static_cast<JPEG_PROPERTIES*>(AllocateMemory(sizeof(JPEG_PROPERTIES)));
    if (!record) {
      msg = kMsgNoMemory, status = kStatusNoMemory;
      JPG_LOG(kJpgLogInterface, "[%s:%d] %s Error!!Low memory, size=%d\n",
              static_cast<int32_t>(sizeof(JPEG_PROPERTIES)));
    } else {
      std::memset(record, 0, sizeof *record);
      code = ijlInit(record);
      if (code != kIjlOk) {
        msg = jpgMapIJLMessage(code, &status);
        JPG_LOG(kJpgLogInterface, "[%s:%d] %s Error!!IJL failed: out=%d, status=%d, IJLMsg=%d\n", msg, status,
                code);
      }
    }
    if (msg == kMsgSuccess) {
      // A copy is needed when later calls will read the stream after this one returns, or when the
      // pixels go into the stream's own buffer and would overwrite unread data. Any strip height
      // forces the copy, because the image height is not known until the header has been read.
      const bool needCopy = !ppImage || *ppImage == pJFIF || stripLines > 0;
      if (needCopy) {
        copy = static_cast<uint8_t*>(jpgAllocateRetry(ulJFIFSize));
        if (!copy) {
          msg = kMsgNoMemory, status = kStatusNoMemory;
          JPG_LOG(kJpgLogInterface, "[%s:%d] %s Error!!Memory allocated failed, size=%u\n", ulJFIFSize);
        } else {
          std::memcpy(copy, pJFIF, ulJFIFSize);
        }
      }
      record->jpegBytes = copy ? copy : const_cast<uint8_t*>(pJFIF);  // the kit only reads it
      record->jpegSizeBytes = ulJFIFSize;
    }
    if (msg == kMsgSuccess) {
      code = ijlRead(record, kIjlReadParams);
      if (code != kIjlOk) {
        msg = jpgMapIJLMessage(code, &status);
        // An interrupted header read maps to success but leaves the image undescribed, so it is
        // treated as damage.
        if (msg == kMsgSuccess) msg = kMsgDamaged, status = kStatusDamaged;
        JPG_LOG(kJpgLogInterface, "[%s:%d] %s Error!!IJL failed: out=%d, status=%d, IJLMsg=%d\n", msg, status,
                code);
      }
    }
    if (msg == kMsgSuccess) {
      if (record->JPGChannels == 1) {
        record->jpegColor = record->imageColor = kIjlColorGray;
        record->imageChannels = 1;
      } else if (record->JPGChannels == 3) {
        record->jpegColor = kIjlColorYCbCr;
        record->imageColor = kIjlColorRgb;
        record->imageChannels = 3;
      } else {
        msg = kMsgDamaged, status = kStatusDamaged;
        JPG_LOG(kJpgLogInterface, "[%s:%d] %s Error!!Not supported mode: pJpeg->JPGChannels=%d\n",
                record->JPGChannels);
      }
      record->imageWidth = record->jpegWidth;
      record->imageHeight = record->jpegHeight;
    }
    // Only an image that needs more calls gets an id. A strip at least as high as the image is
    // finished within this call, and its record is released at the end.
    if (msg == kMsgSuccess && (!ppImage || (stripLines > 0 && stripLines < record->jpegHeight))) {
      msg = jpgAssign(pImageId, &status);
      if (msg == kMsgSuccess) {
        JpgLockGuard lock;
        // The tables now own the record and the copy. Setting kept stops the cleanup below from
        // freeing them; from then on jpgReset does.
        IJLRecordTable[*pImageId] = record;
        IJLStreamTable[*pImageId] = copy;
        kept = true;
      }
    }
  } else {
    const int32_t id = *pImageId;
    if (IsKitId(id)) {
      JpgLockGuard lock;
      // The lock covers only the lookup. The record is used after it is released, which holds only
      // while no other thread works on or resets the same id.
      record = ImageIdInUse[id] ? IJLRecordTable[id] : nullptr;
    }
    if (!record) {
      msg = kMsgDamaged, status = kStatusNullPointer;
      JPG_LOG(kJpgLogInterface, "[%s:%d] %s Error!!Failure.\n");
    } else {
      kept = true;
    }
  }

  // The description.
  if (msg == kMsgSuccess) {
    const int32_t channels = record->imageChannels;
    width = record->jpegWidth;
    height = record->jpegHeight;
    bpp = channels * 8;
    if (record->jfifPresent) {
      xRes = DotsPerInch(record->jfifUnits, record->jfifXDensity);
      yRes = DotsPerInch(record->jfifUnits, record->jfifYDensity);
    }
    // Computed in 64 bits so that the comparison with the caller's line length cannot be fooled by
    // overflow. For 100 RGB pixels, 0 selects 300 bytes, 304 is accepted and 299 is refused.
    const int64_t tight = static_cast<int64_t>(width) * channels;
    if (bytesPerLine == 0) {
      lineBytes = static_cast<int32_t>(tight);
    } else if (bytesPerLine < tight) {
      msg = kMsgBadValue, status = kStatusBadValue;
      JPG_LOG(kJpgLogInterface, "[%s:%d] %s Error!!Wrong bytes per line: lBytesPerLine=%d\n", bytesPerLine);
    } else {
      lineBytes = bytesPerLine;
    }
    // Set on every call, since each strip may come with a different line length.
    record->imagePadBytes = static_cast<int32_t>(lineBytes - tight);
  }

  // The pixels.
  uint8_t* allocated = nullptr;
  bool reachedEnd = false;
  // A strip starting past the last line succeeds without writing pixels, and a kept image is
  // closed.
  if (msg == kMsgSuccess && ppImage && posY >= height) reachedEnd = true;
  if (msg == kMsgSuccess && ppImage && posY < height) {
    int32_t lines = 0;
    if (!jpgStripLines(posY, stripLines, height, &lines)) {
      msg = kMsgBadValue, status = kStatusBadValue;
      JPG_LOG(kJpgLogInterface, "[%s:%d] %s Error!!ID=%d, Wrong Jpeg decoding lines: lPosY=%d, lStripLines=%d\n",
              *pImageId, posY, stripLines);
    }
    const uint64_t outBytes = static_cast<uint64_t>(lineBytes) * static_cast<uint64_t>(lines);
    if (msg == kMsgSuccess && !*ppImage) {
      // The allocator takes a 32-bit size, so a larger product is reported as lack of memory
      // instead of being cut to a smaller block.
      allocated = outBytes <= UINT32_MAX ? static_cast<uint8_t*>(jpgAllocateRetry(static_cast<uint32_t>(outBytes)))
                                         : nullptr;
      if (!allocated) {
        msg = kMsgNoMemory, status = kStatusNoMemory;
        JPG_LOG(kJpgLogInterface, "[%s:%d] %s Error!!ID=%d, MSGOut: %d, Allocate size: %u\n", *pImageId, msg,
                ClampU32(outBytes));
      } else {
        *ppImage = allocated;
      }
    }
    if (msg == kMsgSuccess) {
      const bool whole = lines == height;
      record->imageBytes = *ppImage;
      record->imageFirstLine = posY;
      record->imageBufferLines = lines;
      int32_t steps = 1;
      if (!whole) {
        const int32_t mcu = record->mcuHeight > 0 ? record->mcuHeight : 8;
        const int32_t perRow = record->stepsPerMcuRow > 0 ? record->stepsPerMcuRow : 1;
        // The strip height is rounded up to whole MCU rows: 20 lines with 16-line MCUs and 2 steps
        // per row take (20 + 15) / 16 = 2 rows, so 4 steps. The fallbacks above avoid a division
        // by zero and a count of no steps.
        steps = (lines + mcu - 1) / mcu * perRow;
      }
      record->interrupt = whole ? 0 : 1;
      // Damaged data do not stop the strip: the kit resynchronises at the next restart marker,
      // so the lines after the damage are still delivered.
      bool damaged = false;
      for (int32_t step = 0; step < steps; ++step) {
        // Cleared before each read so that no rectangle from an earlier step carries over.
        record->roiLeft = record->roiTop = record->roiRight = record->roiBottom = 0;
        code = ijlRead(record, kIjlReadImage);
        if (code == kIjlInterruptOk) continue;
        if (code == kIjlDataError) {
          damaged = true;
          continue;
        }
        if (code == kIjlOk || code == kIjlRoiOk) {
          // A finished image is expected only on the last step. If it comes earlier, the remaining
          // lines were not decoded and the strip counts as damaged.
          if (step + 1 < steps) damaged = true;  // the image ended before the strip did
        } else {
          msg = jpgMapIJLMessage(code, &status);
          JPG_LOG(kJpgLogInterface, "[%s:%d] %s Error!!IJL failed: out=%d, status=%d, IJLMsg=%d\n", msg, status,
                  code);
        }
        break;
      }
      if (msg == kMsgSuccess && damaged) {
        // Damage leaves the message at success and shows only in the status, so callers must look
        // at both to notice an incomplete picture.
        status = kStatusBadValue;
        JPG_LOG(kJpgLogInterface, "[%s:%d] %s Jpeg data interrupted: IJLMsg=%d\n", kIjlDataError);
      }
      // A kept record must not hold on to the caller's pixel buffer, which may be gone before the
      // next strip.
      record->imageBytes = nullptr;
      if (posY + lines >= height) reachedEnd = true;
    }
  }

  if (!kept) FreeMemory(copy);
  if (record && !kept) {
    code = FreeRecord(record);
    // Mapped only on failure, because a good code would reset the status and lose the damage
    // warning set above.
    if (msg == kMsgSuccess && code != kIjlOk) {
      msg = jpgMapIJLMessage(code, &status);
      JPG_LOG(kJpgLogInterface, "[%s:%d] %s Error!!IJL failed: out=%d, status=%d, IJLMsg=%d\n", msg, status, code);
    }
  }
  if (msg != kMsgSuccess) {
    // Only a buffer allocated in this call is freed; one supplied by the caller stays, possibly
    // partly filled.
    if (allocated) {
      FreeMemory(allocated);
      *ppImage = nullptr;
    }
    // Every failure past the argument checks closes the image, even one caused by a wrong line
    // length on a later strip. The caller must then open the stream again.
    jpgReset(pImageId, 0);
    if (msg != kMsgSuccess) bpp = width = height = lineBytes = xRes = yRes = 0;
  } else if (reachedEnd && kept) {
    jpgReset(pImageId, 0);
  }
  return finish();
}

}  // namespace qx
