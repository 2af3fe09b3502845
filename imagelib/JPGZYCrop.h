// The page assembly of JpegCrop: one record per side (front, rear) that collects raw lines or
// JPEG strips over many calls and delivers the page as one stream, strip by strip or chunk by
// chunk. JPEG strips of a page are stitched without decoding: each strip's end marker becomes a
// restart marker, the stream's restart interval is one strip's MCU count and the frame height
// the running total.
#pragma once
#include <cstdint>

#include "imagelib/Interface.h"

namespace qx {

// One part of a side's page: a complete JPEG stream, or raw lines nImageWidthStep apart.
struct ImageChunk {
  int32_t nStrips;        // JPEG strips stitched in (raw chunks keep 0)
  int32_t nIsClosed;      // no further strip may be appended
  uint8_t* pMemory;
  int32_t nMemorySize;    // bytes allocated
  int32_t nImageSize;     // bytes used
  int32_t nLines;
  int32_t nSOFHeightPos;  // position of the two height bytes of the stream's frame header
  ImageChunk* pNext;
  // What a strip must share with the chunk to be stitched in: the decoding-relevant header
  // segments of its first strip (tables, frame without its height, scan header).
  uint8_t* pSignature;
  int32_t nSignatureSize;
  int32_t nMcuHeight;     // lines of one MCU row of the chunk's strips
};

struct JPGCropRecord {
  ImageChunk* pFirst;
  int32_t nIsJpeg;
  int32_t nIsCompact;     // the stored JPEG may be delivered unconverted
  int32_t nChannels;      // bytes per pixel, 1 or 3
  int32_t nDepth;         // bits per channel, 8
  int32_t nResolutionX, nResolutionY;
  int32_t nImageWidth;
  int32_t nImageHeight;   // lines stitched or stored so far
  int32_t nImageWidthStep;
  int32_t nImageStripNum; // chunks
  int32_t nCropTop, nCropLeft, nCropRight, nCropBottom;
  int32_t nOutWidth, nOutHeight, nOutWidthStep;
  int32_t nOutLines;      // lines already delivered by the drain
  uint8_t* pStripBuffer;  // raw lines waiting to be encoded as one strip
  int32_t nStripLines;
  int32_t nStripCapacity;
};

// Front and rear.
extern JPGCropRecord pJPGCrop[2];

// A chunk closes before it would reach this many lines.
constexpr int32_t kChunkLineLimit = 65520;
// The quality byte of strips when no JPEG output is asked (q 14, no subsampling).
constexpr int32_t kStripQualityRawOutput = 30;
// Raw pages that are not compact are kept raw below this height in inches.
constexpr double kRawPageInches = 32.0;

void jpgZYReset(int32_t side);
ImageChunk* jpgZYCreateImage(int32_t side, int32_t size);
int32_t jpgZYDoJpegResize(ImageChunk* chunk, int32_t add);

// The strip height of raw lines encoded for the assembly.
int32_t jpgZYStripCapacity(int32_t width, int32_t bitsPerPixel, int32_t qualityByte);

int32_t jpgZYSetInput(int32_t side, int32_t isJpeg, int32_t final, int32_t compact, int32_t jpegOutput,
                      int32_t qualityByte, const uint8_t* pSrc, uint32_t ulSrcSize, int32_t bitsPerPixel,
                      int32_t width, int32_t lines, int32_t bytesPerLine, int32_t xRes, int32_t yRes,
                      int32_t* pStatus);
int32_t jpgZYFinishInput(int32_t side, int32_t jpegOutput, int32_t qualityByte, int32_t* pStatus);
// The continuous-scan request (lIsContScan, pRequest, size, lines) plays no part.
int32_t jpgZYJpegCropStrip(int32_t lIsContScan, const uint8_t* pRequest, uint32_t ulRequestSize,
                           int32_t lRequestLines, uint8_t** pDes, uint32_t* pulDesJFIFSize,
                           int32_t* plDesStripHeight, Ni* pNi, int32_t* pStatus);

// The side JpegCrop works on: 0 front, 1 rear.
int32_t jpgZYSide(const Ni* pNi);

}  // namespace qx
