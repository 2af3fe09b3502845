// The image library's face: the image-information record Ni, the message and status codes, and
// the entry points the driver and the library's own code call.
#pragma once
#include <cstddef>
#include <cstdint>

namespace qx {

// ---- Ni: packed, native (little-endian) byte order, 269 bytes. Reserved bytes are zeroed by
// the caller and left alone by the library.
#pragma pack(push, 1)
struct NiInImage {          // bytes 28..63
  uint8_t ScanType;         // JpegCrop side: 1 front, 3 rear, 2 by page parity, other: front
  uint8_t ScanMode;         // bits 0-2: 2 gray, 4 colour; bit 6 compact; bit 7 JPEG data
  uint8_t BitsPerPixel;     // 8 or 24
  uint8_t SamplePerPixel;   // 1 or 3, written by the decoders
  uint16_t OffsetX;         // first pixel of the image area in each source line
  uint16_t OffsetY;         // first line of the image area in the source
  int32_t Pixel;            // pixels per line
  uint32_t Line;            // lines
  uint16_t CurPages;        // page number (side when ScanType is 2)
  uint8_t Reserved46[2];
  uint16_t XRes;            // dots per inch
  uint16_t YRes;
  int32_t BytesPerLine;     // distance between source lines
  uint8_t Reserved56[8];
};

struct NiGray {             // bytes 111..121
  uint8_t Compression;      // 2: 8-bit images as JPEG
  uint8_t Reserved112[9];
  uint8_t JPEGQuality;      // quality byte for 8-bit images
};

struct NiColor {            // bytes 177..178
  uint8_t Compression;      // 2: 24-bit images as JPEG
  uint8_t JPEGQuality;
};

struct NiOutImage {         // bytes 64..199
  uint16_t ScanMode;        // output mode written by the library
  uint8_t Reserved66[45];
  NiGray Gray;
  uint8_t Reserved122[55];
  NiColor Color;
  uint8_t Reserved179[6];
  int32_t ImageWidth;       // written
  int32_t ImageHeight;      // written
  uint8_t Reserved193[7];
};

struct NiJpeg {             // bytes 200..268
  uint8_t ImageId;          // decoder context id kept between strips (0: none; 1..64)
  uint8_t Reserved201[32];
  uint16_t PosY;            // first line of the strip to decode
  uint16_t JPEGDecodeLines; // lines per strip, a multiple of 16 (0 at PosY 0: whole image)
  uint8_t Reserved237[32];
};

struct Ni {
  uint8_t Reserved0[28];
  NiInImage InImage;
  NiOutImage OutImage;
  NiJpeg Jpeg;
};
#pragma pack(pop)

static_assert(sizeof(Ni) == 269);
static_assert(offsetof(Ni, InImage.ScanType) == 28);
static_assert(offsetof(Ni, InImage.ScanMode) == 29);
static_assert(offsetof(Ni, InImage.BitsPerPixel) == 30);
static_assert(offsetof(Ni, InImage.SamplePerPixel) == 31);
static_assert(offsetof(Ni, InImage.OffsetX) == 32);
static_assert(offsetof(Ni, InImage.OffsetY) == 34);
static_assert(offsetof(Ni, InImage.Pixel) == 36);
static_assert(offsetof(Ni, InImage.Line) == 40);
static_assert(offsetof(Ni, InImage.CurPages) == 44);
static_assert(offsetof(Ni, InImage.XRes) == 48);
static_assert(offsetof(Ni, InImage.YRes) == 50);
static_assert(offsetof(Ni, InImage.BytesPerLine) == 52);
static_assert(offsetof(Ni, OutImage.ScanMode) == 64);
static_assert(offsetof(Ni, OutImage.Gray.Compression) == 111);
static_assert(offsetof(Ni, OutImage.Gray.JPEGQuality) == 121);
static_assert(offsetof(Ni, OutImage.Color.Compression) == 177);
static_assert(offsetof(Ni, OutImage.Color.JPEGQuality) == 178);
static_assert(offsetof(Ni, OutImage.ImageWidth) == 185);
static_assert(offsetof(Ni, OutImage.ImageHeight) == 189);
static_assert(offsetof(Ni, Jpeg.ImageId) == 200);
static_assert(offsetof(Ni, Jpeg.PosY) == 233);
static_assert(offsetof(Ni, Jpeg.JPEGDecodeLines) == 235);
static_assert(offsetof(Ni, Jpeg.Reserved237) + sizeof(NiJpeg::Reserved237) == 269);

// The quality byte: bits 0-3 the quality index, bits 4-6 the chroma sampling selector.
inline constexpr uint32_t JpegQualityIndex(uint8_t quality) { return quality & 0x0Fu; }
inline constexpr uint32_t JpegSamplingSelector(uint8_t quality) { return (quality >> 4) & 0x07u; }

// ---- Message codes (Msg), returned by the image operations and every back-end operation.
enum : int32_t {
  kMsgSuccess = 0,
  kMsgFailure = -4000,
  kMsgNoMemory = -4001,
  kMsgUnsupported = -4002,
  kMsgBadValue = -4003,
  kMsgKitException = -4004,  // triggers the codec switch
  kMsgDamaged = -4005,       // damaged data or wrong calling sequence
  kMsgNoBuffer = -4007,      // source or output buffer missing
};

// ---- Status codes refining a message.
enum : int32_t {
  kStatusNone = 0,
  kStatusWrongMode = -1006,       // image mode, compression byte or bits per pixel
  kStatusBadValue = -1007,
  kStatusBppConversion = -1008,
  kStatusAssemblyUnusable = -1009,
  kStatusKitNoMemory = -1011,
  kStatusNoMemory = -1012,
  kStatusNullPointer = -1013,
  kStatusUnsupported = -1014,
  kStatusDamaged = -1015,         // damaged data, kit exception, wrong size or sequence
  kStatusNoBuffer = -1018,
  kStatusKitBufferSmall = -1023,
  kStatusReduced = -1035,         // success after a low-memory fall-back
  kStatusMoreStrips = -1036,      // success, more output strips of this page follow
};

// ---- Process-wide state of the interface.
extern int32_t nZYInitializeCount;  // the use count
extern int32_t nJpegCropCalls[2];   // JpegCrop calls with a source, front and rear

// ---- Entry points.
int32_t InitializeLib(void* unused);
// `path`: a folder or a file path; empty: the library's own folder.
int32_t SetDebugInfo(uint32_t level, const char* path);
int32_t TerminateLib();

// Blocks handed out by the library, zeroed; FreeMemory takes them back (null does nothing).
void* AllocateMemory(uint32_t size);
int32_t FreeMemory(void* block);

// One raw image to one JPEG stream. `*pDes` null: the output is allocated for the caller.
int32_t JpegEncoder(const uint8_t* pSrc, uint8_t** pDes, Ni* pNi, uint32_t* pulJFIFSize, int32_t* pStatus);
// A JPEG stream to raw lines strip by strip; `pDes` null: header query; both null: reset.
int32_t JpegDecoder(const uint8_t* pSrc, uint8_t** pDes, Ni* pNi, uint32_t* pulJpegSize, int32_t* pStatus);
// Per-side page assembly of raw lines or JPEG strips.
int32_t JpegCrop(const uint8_t* pSrc, uint8_t** pDes, Ni* pNi, uint32_t* pulDesJFIFSize, int32_t* pStatus,
                 uint32_t ulSrcJFIFSize, int32_t* plDesStripHeight);

// The registry reads of InitializeLib.
void ReadDriverLogSettings(uint32_t* machineLevel);
bool ReadLibDebugLevel(uint32_t* userLevel);

// The per-user key of the library's own debug level.
inline constexpr const char kLibUserKey[] = "Software\\Imvara\\ZYJPG";
inline constexpr const char kDriverMachineKey[] = "Software\\Fennory\\TWAIN";

}  // namespace qx
