// The JPEG kit back end: the mapping of the kit's own result codes onto the library's message
// and status codes, the kit's records kept between the strips of one image, and the whole-image
// encoder and strip decoder over the kit.
#pragma once
#include <cstdint>

#include "imagelib/JpegKit.h"

namespace qx {

// Kit codes named by the library (the kit's own values).
enum : int32_t {
  kIjlOk = 0,
  kIjlInterruptOk = 1,
  kIjlRoiOk = 2,
  kIjlExceptionDetected = -1,
  kIjlInvalidEncoder = -2,
  kIjlUnsupportedSubsampling = -3,
  kIjlUnsupportedBytesPerPixel = -4,
  kIjlMemoryError = -5,
  kIjlBadHuffmanTable = -6,
  kIjlBadQuantTable = -7,
  kIjlInvalidJpegProperties = -8,
  kIjlErrEof = -11,
  kIjlNotSupported = -12,
  kIjlNotJpeg = -13,
  kIjlErrorComp = -14,
  kIjlDataError = -21,
  kIjlNoImage = -22,
  kIjlBufferTooSmall = -28,
  kIjlUnsupportedFrame = -29,
};

// Kit code to Msg; the status is written only when `pStatus` is not null.
int32_t jpgMapIJLMessage(int32_t kitCode, int32_t* pStatus);

// ---- Records kept between the strip calls of one image, by image id (entry 0 unused). The ids
// come from the own codec's allocator, so both codecs share one id space. Read and written under
// the library lock; a record is used only by the thread that holds its id.
constexpr int32_t kIjlTableSize = 65;
extern JPEG_PROPERTIES* IJLRecordTable[kIjlTableSize];
extern uint8_t* IJLStreamTable[kIjlTableSize];  // the stream copy each kept record reads from

// Frees the kept record and stream copy of `imageId`, or of every id for -1. The id itself is
// not released here (jpgReset releases it in both codecs).
void jpgResetJpegIJL(int32_t imageId);

// True when the image under `imageId` was opened by the kit decoder and is still open there:
// its later strips belong to the kit whatever the codec switch says now.
bool jpgImageOwnedByKit(int32_t imageId);

// One whole raw image to one JPEG stream through the kit. `*ppJFIF`: null (the library
// allocates the stream for the caller), the image's own buffer (the stream replaces the image),
// or a buffer of the caller's with room for (lines + 63) x (width + 15) x channels + 1 MiB.
int32_t jpgEncoderIJL(int32_t threads, const uint8_t* pImage, uint8_t** ppJFIF, int32_t quality,
                      int32_t bitsPerPixel, int32_t width, int32_t lines, int32_t bytesPerLine, int32_t xResolution,
                      int32_t yResolution, uint32_t* pulJFIFSize, int32_t* pStatus);

// Opens a stream (first line 0 with a stream), decodes one strip of an open image, or the whole
// image, through the kit. `ppImage` null only opens (the record is kept under a new id);
// `*ppImage` null is allocated for the strip. `bytesPerLine` 0: lines packed tightly.
int32_t jpgDecoderIJL(uint8_t* pImageId, int32_t threads, const uint8_t* pJFIF, uint8_t** ppImage,
                      uint32_t ulJFIFSize, int32_t bytesPerLine, int32_t posY, int32_t stripLines,
                      int32_t* plBitsPerPixel, int32_t* plWidth, int32_t* plHeight, int32_t* plBytesPerLine,
                      int32_t* plXResolution, int32_t* plYResolution, int32_t* pStatus);

}  // namespace qx
