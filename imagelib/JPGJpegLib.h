// The own baseline codec's interface layer: the process-wide image ids 1..64 with one codec
// context each, and the entry points that encode strip by strip, take the stream out, parse a
// stream (or only its header) and decode strip by strip.
//
// Every entry point takes the caller's id variable first. Ids are shared with the kit decoder,
// which takes its ids through jpgAssignImageId too. A context is used only by the thread that
// holds its id; taking and releasing ids is guarded by the library lock.
#pragma once
#include <cstdint>

#include "imagelib/JPGCommon.h"
#include "imagelib/JPGInfoSettings.h"

namespace qx {

// ---- MSGOut: the result of every function of the own codec.
enum : int32_t {
  JPGMsg_Ok = 1,             // success; from the strip functions also: more strips expected
  JPGMsg_BadValue = -2,      // null pointer, value out of range, wrong strip position
  JPGMsg_Memory = -3,        // allocation failed (also: destination too small in ZYJPGReadJFIF)
  JPGMsg_Unsupported = -4,   // process, precision, components, sampling, or size above 65535
  JPGMsg_Sequence = -6,      // no context for the id, no entropy data
  JPGMsg_Busy = -8,          // no free image id
  JPGMsg_DamagedData = -301,    // damaged entropy-coded data
  JPGMsg_DamagedHeader = -302,  // damaged header data
};

constexpr int32_t kJpgMaxImageId = 64;
constexpr int32_t kJpgMaxDimension = 65535;
constexpr uint8_t kJpgNoTable = 255;  // selector value when no table is selected
constexpr uint32_t kJpgFrameBaseline = 0xC0;

// One per id; the same record serves an encoder and a decoder. Everything it points to is
// owned and comes from AllocateMemory.
struct JPGCodecContext {
  uint8_t* stream;          // the finished JPEG stream of an encoder
  uint32_t streamSize;
  uint32_t compact;         // 0 or 1
  EcsChunk* chunkHead;
  EcsChunk* chunkCurrent;
  int32_t chunkCount;       // entropy chunks in the list
  int32_t restartInterval;  // MCUs per chunk, 0 without restart markers
  int32_t components;       // 1 gray, 3 YCbCr
  int32_t precision;        // 8
  int32_t width;
  int32_t height;
  uint32_t xResolution;     // dots per inch
  uint32_t yResolution;
  uint32_t frameMarker;     // 0xC0 once a frame is known
  uint8_t hSampling[4];     // 1 or 2
  uint8_t vSampling[4];
  uint8_t hReplication[4];  // (MCU width / 8) / H: output pixels per sample
  uint8_t vReplication[4];
  int32_t mcuWidth;         // 8 x the largest H
  int32_t mcuHeight;        // 8 x the largest V
  uint8_t quantSelector[4];
  JPGQuantTable* quant[4];
  uint8_t dcSelector[4];
  JPGHuffTable* dc[4];
  uint8_t acSelector[4];
  JPGHuffTable* ac[4];
  uint8_t* zeroPosition;    // 256 bytes, decoders only
  // Strip bookkeeping of both directions: the line the next strip must start at (a strip
  // anywhere else would read or write past the caller's lines), and the list index of the
  // decoder's current chunk (every chunk before it is finished).
  int32_t nextLine;
  int32_t currentChunkIndex;
};

// ---- The id table (entry 0 is never handed out). Read and written under the library lock.
extern uint8_t ImageIdInUse[kJpgMaxImageId + 1];
extern JPGCodecContext* ImageIdContext[kJpgMaxImageId + 1];

// Frees everything the context owns and sets it to its empty state (selectors 255, MCU 8 x 8).
void jpgResetContext(JPGCodecContext* context);
// A zeroed, reset context from AllocateMemory; null when memory is exhausted.
JPGCodecContext* jpgNewContext();
// Resets and frees a context (null does nothing).
void jpgFreeContext(JPGCodecContext* context);
// The context of a taken id; null for an id outside 1..64, a free id or an id without context.
JPGCodecContext* jpgContextForId(int32_t id);
// Gives a taken id its context (the id must be held by the caller). False for an id outside
// 1..64 or a free id.
bool jpgSetContextForId(int32_t id, JPGCodecContext* context);

// Takes a free id into *pnJPGImageId after releasing the one held there. 1; -2 for a null
// pointer; -8 when no id is free after 1000 scans (the caller's id is then 0).
int32_t jpgAssignImageId(int32_t* pnJPGImageId);

// Releases *pnJPGImageId with its context and sets it to 0; -1 releases every id. Always 1.
int32_t ZYJPGResetJpeg(int32_t* pnJPGImageId);

// Sets up an encoder context under a new id.
int32_t ZYJPGJpegEncoder(int32_t* pnJPGImageId, int32_t lCompactMode, int32_t lJpgSampling, int32_t lQuality,
                         int32_t bitsPerPixel, int32_t width, int32_t height, int32_t xResolution,
                         int32_t yResolution);
// Encodes lines lPosY .. lPosY + lLinesNum - 1; the last strip writes the stream.
int32_t ZYJPGWriteStrip(int32_t* pnJPGImageId, const uint8_t* pBuffer, int32_t lPosY, int32_t lLinesNum,
                        int32_t lBytesPerLine, uint32_t* pulJFIFSize);
// The whole image in one call.
int32_t ZYJPGWriteImage(int32_t* pnJPGImageId, const uint8_t* pBuffer, int32_t lBytesPerLine,
                        uint32_t* pulJFIFSize);

// Copies the finished stream of an encoder into pJFIF and always releases the id.
int32_t ZYJPGReadJFIF(int32_t* pnJPGImageId, uint8_t* pJFIF, uint32_t ulJFIFSize);

// Parses a JPEG stream. Full mode (nDoReadInfoOnly 0): the id is replaced by a new one whose
// context is ready for strip decoding. Header-only: the id pointer may be null, nothing is kept.
// bitsPerPixel, width and height are required; the rest are optional.
int32_t ZYJPGWriteJFIF(int32_t* pnJPGImageId, const uint8_t* pJFIF, uint32_t ulJFIFSize, int32_t nDoReadInfoOnly,
                       int32_t* bitsPerPixel, int32_t* width, int32_t* height, int32_t* xResolution,
                       int32_t* yResolution, int32_t* lMCUCount, int32_t* lStripCount, int32_t* lStripMCUCount,
                       int32_t* lMCUWidth, int32_t* lMCUHeight);

// The basic image information of an existing context.
int32_t ZYJPGGetJFIFInfo(int32_t* pnJPGImageId, int32_t* bitsPerPixel, int32_t* width, int32_t* height,
                         int32_t* xResolution, int32_t* yResolution);

// Decodes lines lPosY .. lPosY + lLinesNum - 1 (gray: 1 byte per pixel; colour: R, G, B).
int32_t ZYJPGJpegDecoderStrip(int32_t* pnJPGImageId, uint8_t* pBuffer, int32_t lPosY, int32_t lLinesNum,
                              int32_t lBytesPerLine);

}  // namespace qx
