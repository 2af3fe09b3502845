// The JPEG codec kit: four calls on one zeroed properties record, over libjpeg.
//
// The library reaches its external codec only through these calls. A record is zeroed by the
// caller, prepared with ijlInit, used for reading (mode 1: the stream parameters; mode 3: the
// pixels) or for writing (mode 9), and released with ijlFree. Every call returns a kit code
// (the kIjl* values of JPGIJL.h). libjpeg's errors come back as codes: nothing is printed and
// nothing aborts. A record is used by one thread at a time; the kit keeps no shared state
// except the test hook.
#pragma once
#include <cstdint>

namespace qx {

// Colour spaces, by the kit's values.
enum : int32_t {
  kIjlColorOther = 0,
  kIjlColorRgb = 1,
  kIjlColorYCbCr = 3,
  kIjlColorGray = 4,
};

// Chroma subsampling of a written stream (the luminance factors; chrominance is 1 x 1).
enum : int32_t {
  kIjlSubsamplingNone = 0,  // 1 x 1
  kIjlSubsampling2x2 = 1,   // two across, two down
  kIjlSubsampling422 = 2,   // two across, one down
};

// The operations of ijlRead and ijlWrite (memory buffers only).
enum : int32_t {
  kIjlReadParams = 1,
  kIjlReadImage = 3,
  kIjlWriteImage = 9,
};

// JFIF density units.
enum : int32_t {
  kIjlUnitsNone = 0,
  kIjlUnitsDpi = 1,
  kIjlUnitsDpcm = 2,
};

struct JpegKitState;

struct JPEG_PROPERTIES {
  // ---- Image side: the pixels. Line n of the image (n >= imageFirstLine) lies at
  // imageBytes + (n - imageFirstLine) x (imageWidth x imageChannels + imagePadBytes).
  uint8_t* imageBytes;
  int32_t imageWidth;
  int32_t imageHeight;
  int32_t imagePadBytes;   // bytes after each line's pixels
  int32_t imageChannels;   // 1 gray, 3 R, G, B
  int32_t imageColor;      // kIjlColorGray or kIjlColorRgb
  // Reading only: the image line that imageBytes holds, and how many lines the buffer holds
  // from there (0: up to the image's end). Lines outside are decoded but never written.
  int32_t imageFirstLine;
  int32_t imageBufferLines;

  // ---- JPEG side: the stream.
  uint8_t* jpegBytes;
  uint32_t jpegSizeBytes;  // size of the buffer; after a finished write the bytes written
  uint32_t jpegWritten;    // bytes written so far by a write in steps
  int32_t jpegWidth;
  int32_t jpegHeight;
  int32_t JPGChannels;
  int32_t jpegColor;       // kIjlColorGray or kIjlColorYCbCr (kIjlColorOther when read)
  int32_t jpegSubsampling; // writing: kIjlSubsampling*
  int32_t quality;         // writing: 1..100

  // ---- The JFIF segment (written when present; reported when read).
  int32_t jfifPresent;
  int32_t jfifVersion;     // 0x0101 for 1.01
  int32_t jfifUnits;       // kIjlUnits*
  int32_t jfifXDensity;
  int32_t jfifYDensity;

  // ---- Writing: the comment segment's text; null writes the kit's own, naming its version.
  const char* comment;

  // ---- Steps: with the flag set, a read decodes one MCU row per call and a write encodes one;
  // code 1 means more follows.
  int32_t interrupt;
  // The region of interest; only the whole image (all four 0) is supported.
  int32_t roiLeft;
  int32_t roiTop;
  int32_t roiRight;
  int32_t roiBottom;
  // Reported by a parameter read: lines per MCU row, and read steps per MCU row.
  int32_t mcuHeight;
  int32_t stepsPerMcuRow;

  JpegKitState* state;  // the kit's own, between ijlInit and ijlFree
};

// Prepares a zeroed record. 0; -8 for a null record or one already prepared; -5 without memory.
int32_t ijlInit(JPEG_PROPERTIES* props);
// Releases what the kit holds for the record (not the buffers the record points to). 0.
int32_t ijlFree(JPEG_PROPERTIES* props);

// Mode 1: reads width, height, JPGChannels, colour, the JFIF segment and the MCU geometry
// from jpegBytes / jpegSizeBytes. Mode 3: decodes into the image side, the whole image or (with
// the interrupt flag) one MCU row per call: 1 after a step when more follows, 0 at the end; -21
// when the data were damaged (the lines are decoded as far as they go). The stream must stay
// in place until the record is freed.
int32_t ijlRead(JPEG_PROPERTIES* props, int32_t mode);

// Mode 9: encodes the image side into jpegBytes / jpegSizeBytes as baseline JPEG, the whole
// image or (with the interrupt flag) one MCU row per call. Between steps the caller may move the
// written bytes (jpegWritten of them) to a larger buffer and set jpegBytes and jpegSizeBytes
// anew. -28 when the buffer is full.
int32_t ijlWrite(JPEG_PROPERTIES* props, int32_t mode);

// ---- Test hook: the `nth` call (1: the next) of `call` from now on returns the kit's
// exception code (-1) and does nothing else (a raising ijlFree still releases the record, so
// that a test leaks nothing). nth 0 disarms. Process-wide; the hook fires once.
enum class JpegKitCall { Init, ReadParams, ReadImage, Write, Free };
void JpegKitRaiseOn(JpegKitCall call, int32_t nth);

// The text of the kit's own comment.
const char* JpegKitComment();

}  // namespace qx
