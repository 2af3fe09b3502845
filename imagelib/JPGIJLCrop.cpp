// Strip conversion through the JPEG codec kit, over the shared block engine.
#include "imagelib/JPGIJLCrop.h"

#include "imagelib/JPGStripConvert.h"

namespace qx {

// Both entry points are thin adapters. They fix the codec choice to StripCodec::Kit, pass the
// remaining arguments in the same order to the shared strip functions, and hand the result back
// unchanged. Nothing is checked or stored here, so argument rules, status values and buffer
// handling are those of the called functions.
int32_t JPGIJLJpegCrop(int32_t lNumThreads, int32_t lDoCrop, int32_t lDoInputJpeg, const uint8_t* pSrc,
                       uint32_t ulJpegSizeSrc, int32_t lBitsPerPixel, int32_t lSrcWidth, int32_t lSrcHeight,
                       int32_t lSrcBytesPerLine, int32_t lXResolution, int32_t lYResolution, int32_t lDoOutputJpeg,
                       int32_t lQuality, uint8_t** pDes, uint32_t* pulJpegSizeDes, int32_t* plDesWidth,
                       int32_t* plDesHeight, int32_t* plDesBytesPerLine, int32_t* pStatus) {
  (void)lNumThreads, (void)lDoCrop;
  return jpgStripCropImage(StripCodec::Kit, lDoInputJpeg, pSrc, ulJpegSizeSrc, lBitsPerPixel, lSrcWidth,
                           lSrcHeight, lSrcBytesPerLine, lXResolution, lYResolution, lDoOutputJpeg, lQuality, pDes,
                           pulJpegSizeDes, plDesWidth, plDesHeight, plDesBytesPerLine, pStatus);
}

// Source geometry comes from the crop record instead of loose arguments. The strip line limit goes
// in and the strip height comes out, since a page is delivered over several calls.
int32_t JPGIJLJpegCropStrip(int32_t lNumThreads, int32_t lDoCrop, int32_t lDoInputJpeg, JPGCropRecord* pJPGCrop,
                            int32_t lDoOutputJpeg, int32_t lMaxStripLines, int32_t lQuality, uint8_t** pDes,
                            uint32_t* pulJpegSizeDes, int32_t* plDesStripHeight, int32_t* plDesWidth,
                            int32_t* plDesHeight, int32_t* plDesBytesPerLine, int32_t* pStatus) {
  (void)lNumThreads, (void)lDoCrop;
  return jpgStripCropPage(StripCodec::Kit, lDoInputJpeg, pJPGCrop, lDoOutputJpeg, lMaxStripLines, lQuality, pDes,
                          pulJpegSizeDes, plDesStripHeight, plDesWidth, plDesHeight, plDesBytesPerLine, pStatus);
}

}  // namespace qx
