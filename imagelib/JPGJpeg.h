// The own codec's side of the codec dispatch: the process-wide codec switch, the mapping of
// the own codec's results onto the library's message and status codes, the image-id handling
// both codecs share, the whole-image encoder and strip decoder over the own codec, and the
// header query.
#pragma once
#include <atomic>
#include <cstdint>

namespace qx {

// While non-zero, operations use the JPEG kit first. Cleared once, by the first kit exception
// that hits an operation which can be redone with the own codec; never set again.
extern std::atomic<int32_t> jpgUseIJL;

// Own codec result (1 or another non-negative value: success) to Msg; the status is written
// through `pStatus` when it is not null.
int32_t jpgMapCodecMessage(int32_t ownResult, int32_t* pStatus);

// The codec switch: clears jpgUseIJL under the library lock and logs it. The caller then logs
// its own switch line and redoes its work with the own codec.
void jpgDoRunIntelJpeg();

// Releases an image id in both codecs: the byte's id, or every id when `all` is set (a null
// pointer does something only with `all`). The byte is set to 0.
void jpgReset(uint8_t* pImageId, int32_t all);

// Releases the byte's id and takes a fresh one into it. Msg; a null status pointer gives -4003,
// a null id pointer 0 with status 0 (nothing happens).
int32_t jpgAssign(uint8_t* pImageId, int32_t* pStatus);

// One whole raw image to one JPEG stream through the own codec. `*ppJFIF` null: allocated for
// the caller; otherwise it must hold the stream.
int32_t jpgEncoder(const uint8_t* pImage, uint8_t** ppJFIF, int32_t compact, int32_t quality, int32_t bitsPerPixel,
                   int32_t width, int32_t lines, int32_t bytesPerLine, int32_t xResolution, int32_t yResolution,
                   uint32_t* pulJFIFSize, int32_t* pStatus);

// One strip (or, with strip lines 0 at line 0, the whole image) through the own codec; the
// first strip opens the stream under a new id in the byte.
int32_t jpgDecoder(uint8_t* pImageId, const uint8_t* pJFIF, uint8_t** ppImage, uint32_t ulJFIFSize, int32_t posY,
                   int32_t stripLines, int32_t* plBitsPerPixel, int32_t* plWidth, int32_t* plHeight,
                   int32_t* plBytesPerLine, int32_t* plXResolution, int32_t* plYResolution, int32_t* pStatus);

// The header query: image information of a stream, no context kept. The two `unused` outputs
// are never written.
int32_t jpgGetJFIFImageInfo(const uint8_t* pJFIF, uint32_t ulJFIFSize, int32_t* plBitsPerPixel, int32_t* plWidth,
                            int32_t* plHeight, int32_t* plXResolution, int32_t* plYResolution, int32_t* plMCUCount,
                            int32_t* plStripCount, int32_t* plRestartInterval, void* unused1, void* unused2,
                            int32_t* pStatus);

// The lines a strip request decodes, shared by both decoders: at `posY` inside an image of
// `height` lines, `stripLines` 0 means the whole image and needs posY 0; a strip that reaches
// the image's end is cut to it; a shorter one must be a multiple of 16. False for any other
// request.
bool jpgStripLines(int32_t posY, int32_t stripLines, int32_t height, int32_t* lines);

}  // namespace qx
