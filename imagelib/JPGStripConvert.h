// The block engine shared by the strip converters: a source image (raw lines in place, or a
// JPEG stream decoded 128 lines at a time) is turned into raw lines or a JPEG stream, holding no
// more than two blocks of decoded lines at once. Both codec back ends run through it; the
// converters of JPGJpegCrop (own codec) and JPGIJLCrop (the kit) are its front ends.
#pragma once
#include <cstdint>

#include "imagelib/JPGZYCrop.h"

namespace qx {

enum class StripCodec { Own, Kit };

// Lines per source block and per output piece.
constexpr int32_t kStripBlockLines = 128;
// Most lines in one output strip of a page assembly.
constexpr int32_t kStripMaxLines = 65520;

// One source image. A JPEG source brings its own geometry: StripOpen fills it in.
struct StripSource {
  int32_t isJpeg = 0;
  const uint8_t* data = nullptr;
  uint32_t jpegSize = 0;
  int32_t bitsPerPixel = 0, width = 0, height = 0, bytesPerLine = 0;
  int32_t xRes = 0, yRes = 0;
};

// What a conversion hands out: a buffer from the library (the caller frees it with FreeMemory).
struct StripOutput {
  uint8_t* data = nullptr;
  uint32_t size = 0;         // JPEG bytes, or raw bytes in use
  int32_t bytesPerLine = 0;  // raw output only
};

// The encoder settings a quality byte gives one codec: -4003/-1007 for a selector the codec
// refuses.
struct StripQuality {
  int32_t quality = 0;      // 1..100
  int32_t ownSampling = 0;  // own encoder's sampling code
  int32_t kitSubsampling = 0;
};
int32_t jpgStripQuality(StripCodec codec, int32_t qualityByte, StripQuality* out, int32_t* pStatus);

// One conversion: opens the source's decoder (JPEG), converts source lines [first, end) and
// releases every image id and buffer it took, whatever happens.
class StripConversion {
 public:
  explicit StripConversion(StripCodec codec) : codec_(codec) {}
  ~StripConversion();
  StripConversion(const StripConversion&) = delete;
  StripConversion& operator=(const StripConversion&) = delete;

  // JPEG source: parses the stream into a decoder and fills in its geometry (bits per pixel 8
  // or 24, width and height 1..65535, tight lines). Raw: checks the geometry.
  int32_t Open(StripSource* source, int32_t* pStatus);
  // Converts lines [first, end) of the opened source. Raw output goes into `rawOut` when given
  // (room for (end - first) lines of `rawBytesPerLine`), else into a buffer allocated here.
  int32_t Run(int32_t first, int32_t end, int32_t outJpeg, int32_t qualityByte, uint8_t* rawOut,
              int32_t rawBytesPerLine, StripOutput* out, int32_t* pStatus);

 private:
  int32_t DecodeUpTo(int32_t line, int32_t* pStatus);

  StripCodec codec_;
  StripSource src_;
  bool opened_ = false;
  int32_t ownId_ = 0;
  uint8_t kitId_ = 0;
  uint8_t* buffer_ = nullptr;  // decoded lines [bufferFirst_, decodedTo_)
  int32_t bufferFirst_ = 0;
  int32_t decodedTo_ = 0;
  int32_t stride_ = 0;
};

// The two front ends, for either codec. A whole image in one buffer; `*pDes` null: the output is
// allocated here; `*pDes` equal to `pSrc`: the output replaces the source when it fits in the
// source's bytes (raw: lines x bytes per line, JPEG: its size), else -4001/-1023. Any other
// buffer has no known size and is refused with -4001/-1023.
int32_t jpgStripCropImage(StripCodec codec, int32_t inJpeg, const uint8_t* pSrc, uint32_t ulJpegSizeSrc,
                          int32_t bitsPerPixel, int32_t width, int32_t height, int32_t bytesPerLine, int32_t xRes,
                          int32_t yRes, int32_t outJpeg, int32_t qualityByte, uint8_t** pDes,
                          uint32_t* pulJpegSizeDes, int32_t* plDesWidth, int32_t* plDesHeight,
                          int32_t* plDesBytesPerLine, int32_t* pStatus);
// One output strip of a page assembly per call; status -1036 while more follow. The output is
// always allocated here: a non-null `*pDes` is refused with -4001/-1023.
int32_t jpgStripCropPage(StripCodec codec, int32_t inJpeg, JPGCropRecord* crop, int32_t outJpeg,
                         int32_t maxStripLines, int32_t qualityByte, uint8_t** pDes, uint32_t* pulJpegSizeDes,
                         int32_t* plDesStripHeight, int32_t* plDesWidth, int32_t* plDesHeight,
                         int32_t* plDesBytesPerLine, int32_t* pStatus);

}  // namespace qx
