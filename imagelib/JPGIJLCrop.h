// Strip conversion through the JPEG codec kit: a whole image, or a page assembly one output strip
// per call, converted between raw lines and JPEG a block of 128 lines at a time.
#pragma once
#include <cstdint>

#include "imagelib/JPGZYCrop.h"

namespace qx {

// lNumThreads and lDoCrop play no part. See jpgStripCropImage for the output buffer.
int32_t JPGIJLJpegCrop(int32_t lNumThreads, int32_t lDoCrop, int32_t lDoInputJpeg, const uint8_t* pSrc,
                       uint32_t ulJpegSizeSrc, int32_t lBitsPerPixel, int32_t lSrcWidth, int32_t lSrcHeight,
                       int32_t lSrcBytesPerLine, int32_t lXResolution, int32_t lYResolution, int32_t lDoOutputJpeg,
                       int32_t lQuality, uint8_t** pDes, uint32_t* pulJpegSizeDes, int32_t* plDesWidth,
                       int32_t* plDesHeight, int32_t* plDesBytesPerLine, int32_t* pStatus);

// Status -1036 while strips remain; after the last strip a call gives strip height 0.
int32_t JPGIJLJpegCropStrip(int32_t lNumThreads, int32_t lDoCrop, int32_t lDoInputJpeg, JPGCropRecord* pJPGCrop,
                            int32_t lDoOutputJpeg, int32_t lMaxStripLines, int32_t lQuality, uint8_t** pDes,
                            uint32_t* pulJpegSizeDes, int32_t* plDesStripHeight, int32_t* plDesWidth,
                            int32_t* plDesHeight, int32_t* plDesBytesPerLine, int32_t* pStatus);

}  // namespace qx
