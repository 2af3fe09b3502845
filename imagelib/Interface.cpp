// The image library's entry points: lifecycle, debug settings, memory and the image operations.
#include "imagelib/Interface.h"

#include <cstring>
#include <string>

#include <climits>

#include "imagelib/JPGCommon.h"
#include "imagelib/JPGIJL.h"
#include "imagelib/JPGJpeg.h"
#include "imagelib/JPGJpegLib.h"
#include "imagelib/JPGPageConvert.h"
#include "imagelib/JPGZYCrop.h"
#include "platform/Alloc.h"
#include "platform/Files.h"
#include "platform/Registry.h"
#include "platform/System.h"

namespace qx {

namespace {
// Starts and stops the JPEG library by reference count, picks its log folder and level, and routes
// encode, decode and page assembly calls to the codecs. The encoder and decoder try the kit codec
// while jpgUseIJL is set and fall back to the library's own codec when the kit throws. Page
// assembly keeps state per side between calls: pieces are fed in, then finished strips are drawn
// out, and a reset must separate one page from the next. Parameters and results travel in the
// caller's Ni, while a message is returned and a finer status goes through an optional pointer.
constexpr char kJpgUnit[] = ".\\Interface";

// Room for a SAVEPATH longer than the log folder holds, so that such a value is recognised as
// too long instead of being followed cut short.
constexpr uint32_t kSavePathRead = 4096;

// The folder the Windows default "C:\temp" stands for.
std::string DefaultLogFolder() { return TempFolder(); }

// The first start and the last stop reset every table of the library.
void ResetAlgorithms() {
  JPG_LOG(kJpgLogInterface, "[%s:%d] %s Reset the algorithms (JPG) state. nZYInitializeCount = %d\n",
          nZYInitializeCount);
  nJpegCropCalls[0] = nJpegCropCalls[1] = 0;
  jpgZYReset(0);
  jpgZYReset(1);
  // The kit's records go first; the image ids are shared with the kit decoder, so -1 frees
  // those too.
  jpgResetJpegIJL(-1);
  // The reset takes the id by pointer, so the value for all ids needs a variable of its own.
  int32_t all = -1;
  ZYJPGResetJpeg(&all);
}
}  // namespace

// Starts not yet matched by a stop. TerminateLib holds it at zero, so surplus stops can't make a
// later start look like anything but the first.
int32_t nZYInitializeCount = 0;
// Source pieces taken per side since that side's last reset. JpegCrop reads a 1 here as the first
// piece, which is what allows a single shot.
int32_t nJpegCropCalls[2] = {0, 0};

// Reads the folder and the level in two separate passes over the same key, so a missing SAVEPATH
// doesn't keep DEBUGLEVEL from being read. The level is 0 unless the value is found.
void ReadDriverLogSettings(uint32_t* machineLevel) {
  *machineLevel = 0;
  // InitializeLib looks for exactly this text afterwards to learn that the key was unavailable, so
  // the two places must change together.
  jpgSetLogFolder("\\");  // stays when the machine key can be neither opened nor created
  if (RegKey key = RegCreateKey(Hive::LocalMachine, kDriverMachineKey)) {
    // From here on the key is known to be open. Without a SAVEPATH value the folder stays empty,
    // which InitializeLib does not replace.
    jpgSetLogFolder("");
    std::string value(kSavePathRead, '\0');
    if (RegQueryString(key, "SAVEPATH", value.data(), kSavePathRead)) {
      // Drops the zero padding so that size() counts characters: a value of "C:\temp" shrinks from
      // 4096 to 7. Without this the length test below would see the buffer's size.
      value.resize(std::strlen(value.c_str()));
      // A value that does not fit is not followed: the temporary folder takes its place.
      jpgSetLogFolder(value.size() > kLogFolderChars ? DefaultLogFolder().c_str() : NormaliseFolder(value).c_str());
    }
    RegCloseKey(key);
  }
  if (RegKey key = RegCreateKey(Hive::LocalMachine, kDriverMachineKey)) {
    uint32_t level = 0;
    if (RegQueryDword(key, "DEBUGLEVEL", &level)) *machineLevel = level;
    RegCloseKey(key);
  }
}

// Returns false when either the key or the value is missing, and the level is then 0 in both
// cases.
bool ReadLibDebugLevel(uint32_t* userLevel) {
  *userLevel = 0;
  RegKey key = RegCreateKey(Hive::CurrentUser, kLibUserKey);
  if (!key) return false;
  const bool read = RegQueryDword(key, "DEBUGLEVEL", userLevel);
  if (!read) *userLevel = 0;
  RegCloseKey(key);
  return read;
}

int32_t InitializeLib(void* unused) {
  (void)unused;
  // Counted before anything else, because the test for the first start further down expects 1, not
  // 0.
  nZYInitializeCount += 1;
  LogLevel.store(0);
  const std::string folder = DefaultLogFolder();
  if (!FileExists(folder.c_str())) CreateFolder(folder.c_str());
  // The temporary folder is in force first, so logging has a place to go while the registry is
  // read; ReadDriverLogSettings then overrides it.
  jpgSetLogFolder(folder.c_str());
  uint32_t machineLevel = 0, userLevel = 0;
  ReadDriverLogSettings(&machineLevel);
  if (!ReadLibDebugLevel(&userLevel)) userLevel = 0;
  // The two levels are joined bit by bit, so either key can switch a bit on and neither can switch
  // off the other's: user 1 and machine 4 give 5.
  LogLevel.store(userLevel | machineLevel);
  {
    // Held across both the comparison and the replacement, so that no other holder of the lock
    // changes the folder in between.
    JpgLockGuard lock;
    if (std::strcmp(LogFolder, "\\") == 0) jpgSetLogFolder(folder.c_str());
  }
  // A nested start leaves the tables alone, since an earlier user may have images open or a page
  // half assembled.
  if (nZYInitializeCount <= 1) ResetAlgorithms();
  JPG_LOG(kJpgLogInterface, "[%s:%d] %s Out: Success, ZYInitializeCount = %d\n", nZYInitializeCount);
  return 0;
}

// Replaces the level outright instead of joining it with the registry's. A null or empty path
// selects the folder the library itself lies in.
int32_t SetDebugInfo(uint32_t level, const char* path) {
  LogLevel.store(level);
  std::string text = path ? path : "";
  if (!text.empty()) {
    // A file path (its name has a dot) logs into the file's folder.
    if (text.find('.') != std::string::npos) {
      // Keeps the separator: in "C:\logs\run.txt" the last one is at index 7, so the text is cut
      // to 8 characters, "C:\logs\".
      const size_t cut = text.find_last_of("\\/");
      if (cut != std::string::npos) text.resize(cut + 1);
    }
    // The length is tested after the file name is cut off, so only the folder part counts against
    // the limit.
    jpgSetLogFolder(text.size() > kLogFolderChars ? DefaultLogFolder().c_str() : NormaliseFolder(text).c_str());
  } else {
    std::string module = LibraryFilePath();
    const size_t cut = module.find_last_of('/');
    // Keeps the trailing slash. A path without one gives an empty folder, for which nothing is
    // created below.
    module.resize(cut == std::string::npos ? 0 : cut + 1);
    jpgSetLogFolder(module.c_str());
  }
  std::string folder;
  {
    // The name is copied under the lock so that the file system calls below run without holding
    // it.
    JpgLockGuard lock;
    folder = LogFolder;
  }
  if (!folder.empty() && !FileExists(folder.c_str())) CreateFolder(folder.c_str());
  return 0;
}

int32_t TerminateLib() {
  JPG_LOG(kJpgLogInterface, "[%s:%d] %s In: TerminateLib\n");
  if (nZYInitializeCount > 0) nZYInitializeCount -= 1;
  // A stop without a matching start leaves the count at 0 and so resets the tables once more.
  if (nZYInitializeCount < 1) ResetAlgorithms();
  JPG_LOG(kJpgLogInterface, "[%s:%d] %s Out: TerminateLib, nZYInitializeCount = %d\n", nZYInitializeCount);
  return 0;
}

// The block comes zeroed and is released with FreeMemory.
void* AllocateMemory(uint32_t size) {
  void* block = QxAllocZero(size);
  JPG_LOG(kJpgLogAlloc, "[%s:%d] %s AllocateMemory: block=%p, size=%u\n", block, size);
  return block;
}

// Accepts null, so a caller can release an output pointer that was never filled.
int32_t FreeMemory(void* block) {
  if (block) QxFree(block);
  return 0;
}

// ---- Image operations.
int32_t JpegEncoder(const uint8_t* pSrc, uint8_t** pDes, Ni* pNi, uint32_t* pulJFIFSize, int32_t* pStatus) {
  JPG_LOG(kJpgLogInterface, "[%s:%d] %s In\n");
  JPG_LOG(kJpgLogInterface, "[%s:%d] %s In: pSrc=%p, pDes=%p, pNi=%p, pulJFIFSize=%p\n",
          static_cast<const void*>(pSrc), static_cast<void*>(pDes), static_cast<void*>(pNi),
          static_cast<void*>(pulJFIFSize));
  int32_t msg = kMsgSuccess, status = kStatusNone;
  // Captures by reference, so each exit reports the values set just before it. The caller may pass
  // a null pStatus.
  auto finish = [&]() {
    if (pStatus) *pStatus = status;
    JPG_LOG(kJpgLogInterface, "[%s:%d] %s Out: Msg=%d, Status=%d\n", msg, status);
    return msg;
  };
  if (!pNi || !pulJFIFSize) {
    msg = kMsgBadValue, status = kStatusNullPointer;
    JPG_LOG(kJpgLogInterface, "[%s:%d] %s Error!!Bad value: pNi=%p, pulJFIFSize=%p\n", static_cast<void*>(pNi),
            static_cast<void*>(pulJFIFSize));
    return finish();
  }
  JPG_LOG(kJpgLogSteps, "[%s:%d] %s In: pNi->InImage.ScanType=%d, pNi->InImage.ScanMode=%d, CurPages=%d\n",
          pNi->InImage.ScanType, pNi->InImage.ScanMode, pNi->InImage.CurPages);
  if (!pSrc || !pDes) {
    msg = kMsgNoBuffer, status = kStatusNoBuffer;
    JPG_LOG(kJpgLogInterface, "[%s:%d] %s Error!!Illegal input buffer: pSrc=%p, pDes=%p\n",
            static_cast<const void*>(pSrc), static_cast<void*>(pDes));
    return finish();
  }
  // The low three bits hold the mode, apart from the flags in bits 6 and 7. A ScanMode of 0xC2 has
  // mode 2 and passes; modes 0 and 1 are refused.
  if ((pNi->InImage.ScanMode & 0x07) < 2) {
    msg = kMsgBadValue, status = kStatusWrongMode;
    JPG_LOG(kJpgLogInterface, "[%s:%d] %s Error!!Bad value: pNi->InImage.ScanMode=%d\n", pNi->InImage.ScanMode);
    return finish();
  }
  *pulJFIFSize = 0;
  const int32_t compact = (pNi->InImage.ScanMode >> 6) & 1;
  const int32_t bpp = pNi->InImage.BitsPerPixel;
  uint8_t quality = 0;
  if (bpp == 8) {
    if (pNi->OutImage.Gray.Compression != 2) {
      msg = kMsgBadValue, status = kStatusWrongMode;
      JPG_LOG(kJpgLogInterface, "[%s:%d] %s Error!!Bad value: pNi->OutImage.Gray.Compression=%d\n",
              pNi->OutImage.Gray.Compression);
      return finish();
    }
    quality = pNi->OutImage.Gray.JPEGQuality;
  } else if (bpp == 24) {
    if (pNi->OutImage.Color.Compression != 2) {
      msg = kMsgBadValue, status = kStatusWrongMode;
      JPG_LOG(kJpgLogInterface, "[%s:%d] %s Error!!Bad value: pNi->OutImage.Color.Compression=%d\n",
              pNi->OutImage.Color.Compression);
      return finish();
    }
    quality = pNi->OutImage.Color.JPEGQuality;
  } else {
    msg = kMsgUnsupported, status = kStatusUnsupported;
    JPG_LOG(kJpgLogInterface, "[%s:%d] %s Error!!Not supported: pNi->InImage.BitsPerPixel=%d\n", bpp);
    return finish();
  }
  const int32_t width = pNi->InImage.Pixel;
  // Lines beyond what a signed count holds are refused by the codecs as a bad value.
  const int32_t lines = pNi->InImage.Line > INT32_MAX ? -1 : static_cast<int32_t>(pNi->InImage.Line);
  // Bytes a line needs without padding, rounded up and computed in 64 bits so a large width can't
  // overflow: 101 pixels at 24 bits give 303.
  const int64_t tight = (static_cast<int64_t>(width) * bpp + 7) / 8;
  // A larger BytesPerLine is taken as padded lines; a smaller one, zero included, gives way to the
  // tight size.
  const int64_t stride = pNi->InImage.BytesPerLine > tight ? pNi->InImage.BytesPerLine : tight;
  if (stride > INT32_MAX) {
    msg = kMsgBadValue, status = kStatusBadValue;
    JPG_LOG(kJpgLogInterface, "[%s:%d] %s Error!!Bad value: lWidth=%d\n", width);
    return finish();
  }
  // OffsetY counts lines and OffsetX pixels. With a stride of 304, offsets Y 2 and X 5 at 24 bits
  // start at 608 + 15 = byte 623.
  const uint8_t* start = pSrc + static_cast<size_t>(pNi->InImage.OffsetY) * static_cast<size_t>(stride) +
                         (static_cast<size_t>(pNi->InImage.OffsetX) * static_cast<size_t>(bpp) + 7) / 8;
  const int32_t xRes = pNi->InImage.XRes, yRes = pNi->InImage.YRes;
  uint32_t size = 0;
  if (jpgUseIJL.load()) {
    msg = jpgEncoderIJL(1, start, pDes, quality, bpp, width, lines, static_cast<int32_t>(stride), xRes, yRes, &size,
                        &status);
    // Only a kit exception leads to a second try, which encodes the same source from its start.
    // Other kit errors go back to the caller as they are.
    if (msg == kMsgKitException) {
      jpgDoRunIntelJpeg();
      JPG_LOG(kJpgLogInterface,
              "[%s:%d] %s Intel Jpeg Lib throws exception. Turn to use QXJpeg. Msg=%d, Status=%d\n", msg, status);
      msg = jpgEncoder(start, pDes, compact, quality, bpp, width, lines, static_cast<int32_t>(stride), xRes, yRes,
                       &size, &status);
    }
  } else {
    msg = jpgEncoder(start, pDes, compact, quality, bpp, width, lines, static_cast<int32_t>(stride), xRes, yRes,
                     &size, &status);
  }
  *pulJFIFSize = size;
  // Bit 7 marks JPEG data, the same bit JpegCrop tests on its input. These output fields are
  // filled in whether or not the codec succeeded.
  pNi->OutImage.ScanMode = static_cast<uint16_t>(pNi->InImage.ScanMode | 0x80);
  pNi->OutImage.ImageWidth = width;
  pNi->OutImage.ImageHeight = static_cast<int32_t>(pNi->InImage.Line);
  // A codec that reports success with an empty stream is turned into a failure, so success implies
  // a size above zero.
  if (msg == kMsgSuccess && size == 0) {
    msg = kMsgFailure, status = kStatusDamaged;
    JPG_LOG(kJpgLogInterface, "[%s:%d] %s Error!!Wrong Jpeg size: pulJFIFSize[0]=0x%d", 0);
  }
  JPG_LOG(kJpgLogInterface, "[%s:%d] %s Out: OutImage.ImageWidth=%d, OutImage.ImageHeight=%d, ulJFIFSize=%lu\n",
          pNi->OutImage.ImageWidth, pNi->OutImage.ImageHeight, static_cast<unsigned long>(size));
  JPG_LOG(kJpgLogInterface, "[%s:%d] %s Out: *pDes=%p\n", static_cast<void*>(*pDes));
  return finish();
}

// The pointers choose the job. Without pSrc the image id is released, which is an error only if
// pDes was given; with pSrc alone just the header is read; with both, the strip at PosY is
// decoded. The id in the Ni links the strips of one image, so the same Ni values must come back
// for each strip.
int32_t JpegDecoder(const uint8_t* pSrc, uint8_t** pDes, Ni* pNi, uint32_t* pulJpegSize, int32_t* pStatus) {
  JPG_LOG(kJpgLogInterface, "[%s:%d] %s In: pSrc=%p, pDes=%p, pNi=%p, pulJpegSize=%p\n",
          static_cast<const void*>(pSrc), static_cast<void*>(pDes), static_cast<void*>(pNi),
          static_cast<void*>(pulJpegSize));
  int32_t msg = kMsgSuccess, status = kStatusNone;
  auto finish = [&]() {
    if (pStatus) *pStatus = status;
    JPG_LOG(kJpgLogInterface, "[%s:%d] %s Out: Msg=%d, Status=%d\n", msg, status);
    return msg;
  };
  if (!pNi || !pulJpegSize) {
    msg = kMsgBadValue, status = kStatusNullPointer;
    JPG_LOG(kJpgLogInterface, "[%s:%d] %s Error!!Bad value: pNi=%p, pulJpegSize=%p\n", static_cast<void*>(pNi),
            static_cast<void*>(pulJpegSize));
    return finish();
  }
  uint8_t* const id = &pNi->Jpeg.ImageId;
  if (!pSrc) {
    jpgReset(id, 0);
    if (pDes) {
      msg = kMsgNoBuffer, status = kStatusNoBuffer;
      JPG_LOG(kJpgLogInterface, "[%s:%d] %s Null source pointer! Do reset decoder only.\n");
    }
    return finish();
  }
  const int32_t posY = pNi->Jpeg.PosY;
  const int32_t stripLines = pNi->Jpeg.JPEGDecodeLines;
  // Strips must be multiples of 16 lines, the tallest MCU when chroma is halved vertically: 32
  // passes, 24 does not. Zero lines are accepted only at PosY 0, because no later strip can follow
  // from it.
  if (stripLines % 16 != 0 || (stripLines == 0 && posY != 0)) {
    msg = kMsgBadValue, status = kStatusBadValue;
    JPG_LOG(kJpgLogInterface, "[%s:%d] %s Error!!Wrong Jpeg decoding lines: Jpeg.JPEGDecodeLines=0x%d\n",
            stripLines);
    return finish();
  }
  int32_t bpp = 0, width = 0, height = 0, lineBytes = 0, xRes = 0, yRes = 0;
  const uint32_t size = *pulJpegSize;
  if (!pDes) {
    msg = jpgGetJFIFImageInfo(pSrc, size, &bpp, &width, &height, &xRes, &yRes, nullptr, nullptr, nullptr, nullptr,
                              nullptr, &status);
    // The header query returns no line size, so the unpadded one is worked out here.
    lineBytes = static_cast<int32_t>((static_cast<int64_t>(width) * bpp + 7) / 8);
  } else {
    // A later strip stays with the codec that opened its image, whatever the switch says now:
    // the other thread may have turned the kit off in between.
    bool useKit = jpgUseIJL.load() != 0;
    if (posY > 0) {
      // If neither codec knows the id, the current switch decides, and that codec reports the
      // outcome.
      if (jpgImageOwnedByKit(*id))
        useKit = true;
      else if (jpgContextForId(*id))
        useKit = false;
    }
    if (useKit) {
      msg = jpgDecoderIJL(id, 1, pSrc, pDes, size, 0, posY, stripLines, &bpp, &width, &height, &lineBytes, &xRes,
                          &yRes, &status);
      // Falling back is possible only at the first strip. Later on the image's state lies with the
      // kit, so its exception is returned to the caller.
      if (msg == kMsgKitException && posY == 0) {
        jpgDoRunIntelJpeg();
        JPG_LOG(kJpgLogInterface,
                "[%s:%d] %s Intel Jpeg Lib throws exception. Turn to use QXJpeg. Msg=%d, Status=%d\n", msg, status);
        msg = jpgDecoder(id, pSrc, pDes, size, posY, stripLines, &bpp, &width, &height, &lineBytes, &xRes, &yRes,
                         &status);
      }
    } else {
      msg = jpgDecoder(id, pSrc, pDes, size, posY, stripLines, &bpp, &width, &height, &lineBytes, &xRes, &yRes,
                       &status);
    }
  }
  // The Ni's image fields change only on success; after a failure they still hold what the caller
  // set.
  if (msg == kMsgSuccess) {
    pNi->InImage.Pixel = width;
    pNi->OutImage.ImageWidth = width;
    pNi->InImage.Line = static_cast<uint32_t>(height);
    pNi->OutImage.ImageHeight = height;
    pNi->InImage.BytesPerLine = lineBytes;
    pNi->InImage.BitsPerPixel = static_cast<uint8_t>(bpp);
    pNi->InImage.XRes = static_cast<uint16_t>(xRes);
    pNi->InImage.YRes = static_cast<uint16_t>(yRes);
    if (bpp == 8) {
      // Replaces the mode and keeps the flag bits: 0xC4 becomes 0xC2 for a gray image.
      pNi->InImage.ScanMode = static_cast<uint8_t>((pNi->InImage.ScanMode & ~0x07) | 2);
      pNi->InImage.SamplePerPixel = 1;
    } else if (bpp == 24) {
      pNi->InImage.ScanMode = static_cast<uint8_t>((pNi->InImage.ScanMode & ~0x07) | 4);
      pNi->InImage.SamplePerPixel = 3;
    }
  }
  JPG_LOG(kJpgLogInterface, "[%s:%d] %s Out: pNi->InImage.BitsPerPixel=%d, pNi->InImage.Pixel=%d, pNi->InImage.Line=%d\n",
          pNi->InImage.BitsPerPixel, pNi->InImage.Pixel, static_cast<int32_t>(pNi->InImage.Line));
  if (pDes) JPG_LOG(kJpgLogInterface, "[%s:%d] %s Out: *pDes=%p\n", static_cast<void*>(*pDes));
  return finish();
}

namespace {

// The count and the assembly go together. Clearing the assembly alone would leave the count above
// zero, and the next page's first piece would not be recognised as such.
void ResetCropSide(int32_t side) {
  nJpegCropCalls[side] = 0;
  jpgZYReset(side);
}

// A piece of the page into the side's assembly; raw lines start at the Ni's offsets.
int32_t FeedCrop(int32_t side, const uint8_t* pSrc, uint32_t ulSrcJFIFSize, const Ni* pNi, int32_t jpegIn,
                 int32_t compact, int32_t jpegOut, int32_t quality, int32_t* status) {
  const int32_t bpp = pNi->InImage.BitsPerPixel;
  const uint8_t* src = pSrc;
  // Only raw lines can be addressed by offset; a JPEG strip has to be passed from its first byte.
  if (!jpegIn) {
    const size_t stride = pNi->InImage.BytesPerLine > 0 ? static_cast<size_t>(pNi->InImage.BytesPerLine) : 0;
    src += static_cast<size_t>(pNi->InImage.OffsetY) * stride +
           (static_cast<size_t>(pNi->InImage.OffsetX) * static_cast<size_t>(bpp) + 7) / 8;
  }
  const int32_t lines = pNi->InImage.Line > INT32_MAX ? -1 : static_cast<int32_t>(pNi->InImage.Line);
  return jpgZYSetInput(side, jpegIn, 0, compact, jpegOut, quality, src, ulSrcJFIFSize, bpp, pNi->InImage.Pixel, lines,
                       pNi->InImage.BytesPerLine, pNi->InImage.XRes, pNi->InImage.YRes, status);
}

}  // namespace

// With a null pNi both sides are reset; with neither buffer, only the Ni's side. A source alone is
// stored, a destination alone draws the next strip, and both together either convert a whole image
// at once or, after earlier pieces, store this one and then draw a strip.
int32_t JpegCrop(const uint8_t* pSrc, uint8_t** pDes, Ni* pNi, uint32_t* pulDesJFIFSize, int32_t* pStatus,
                 uint32_t ulSrcJFIFSize, int32_t* plDesStripHeight) {
  JPG_LOG(kJpgLogInterface, "[%s:%d] %s In: pSrc=%p, pDes=%p, pNi=%p, pulDesJFIFSize=%p, plDesStripHeight=%p\n",
          static_cast<const void*>(pSrc), static_cast<void*>(pDes), static_cast<void*>(pNi),
          static_cast<void*>(pulDesJFIFSize), static_cast<void*>(plDesStripHeight));
  int32_t msg = kMsgSuccess, status = kStatusNone;
  auto finish = [&]() {
    if (pStatus) *pStatus = status;
    JPG_LOG(kJpgLogInterface, "[%s:%d] %s Out: Msg=%d, Status=%d\n", msg, status);
    return msg;
  };
  if (!pNi) {
    JPG_LOG(kJpgLogInterface, "[%s:%d] %s Reset both side.\n");
    ResetCropSide(0);
    ResetCropSide(1);
    return finish();
  }
  JPG_LOG(kJpgLogInterface, "[%s:%d] %s In: pNi->InImage.ScanType=%d, pNi->InImage.ScanMode=%d\n",
          pNi->InImage.ScanType, pNi->InImage.ScanMode);
  JPG_LOG(kJpgLogInterface, "[%s:%d] %s In: pNi->InImage.CurPages=%d\n", pNi->InImage.CurPages);
  const int32_t side = jpgZYSide(pNi);
  const int32_t jpegIn = (pNi->InImage.ScanMode >> 7) & 1;
  const int32_t compact = (pNi->InImage.ScanMode >> 6) & 1;
  const int32_t bpp = pNi->InImage.BitsPerPixel;
  int32_t jpegOut = 0, quality = 0;
  // JPEG output needs the compression setting that matches the depth. A gray page ignores the
  // colour setting and the reverse, and otherwise raw lines come out.
  if (bpp == 8 && pNi->OutImage.Gray.Compression == 2) {
    jpegOut = 1;
    quality = pNi->OutImage.Gray.JPEGQuality;
  } else if (bpp == 24 && pNi->OutImage.Color.Compression == 2) {
    jpegOut = 1;
    quality = pNi->OutImage.Color.JPEGQuality;
  }
  // Cleared before any work, so a call that fails early or only stores a piece reports no output.
  if (pulDesJFIFSize) *pulDesJFIFSize = 0;
  if (plDesStripHeight) *plDesStripHeight = 0;

  if (!pSrc && !pDes) {
    ResetCropSide(side);
    JPG_LOG(kJpgLogBackEnd, "[%s:%d] %s Function resets. IsRearSide=%d\n", side);
    return finish();
  }
  bool drain = pDes != nullptr;
  if (pSrc) {
    nJpegCropCalls[side] += 1;
    // The count is raised first, so 1 means nothing was stored since the reset. With earlier
    // pieces waiting, the same pair of pointers goes to the branch that adds to them.
    if (nJpegCropCalls[side] == 1 && pDes) {
      // A single shot: the source is the whole image.
      msg = jpgZYFinishInput(side, jpegOut, quality, &status);
      if (msg == kMsgSuccess)
        msg = jpgZYJpegCrop(0, jpegIn && jpegOut && compact, pSrc, ulSrcJFIFSize, nullptr, 0, 0, pDes, pulDesJFIFSize,
                            pNi, &status);
      // The image is complete, so the next source counts as a first piece again.
      if (msg == kMsgSuccess) {
        if (plDesStripHeight) *plDesStripHeight = pNi->OutImage.ImageHeight;
        nJpegCropCalls[side] = 0;
      }
      // The whole image has already been delivered, and drawing a strip as well would overwrite
      // the caller's outputs.
      drain = false;
    } else {
      msg = FeedCrop(side, pSrc, ulSrcJFIFSize, pNi, jpegIn, compact, jpegOut, quality, &status);
    }
  }
  if (msg == kMsgSuccess && drain) {
    // Runs before each strip drawn, not just the first. The caller repeats the call while the
    // status is kStatusMoreStrips.
    msg = jpgZYFinishInput(side, jpegOut, quality, &status);
    if (msg == kMsgSuccess) msg = jpgZYJpegCropStrip(0, nullptr, 0, 0, pDes, pulDesJFIFSize, plDesStripHeight, pNi, &status);
  }
  // An error discards the side's whole page, so its pieces must be fed again from the first. After
  // a normal drain the count stays, and the caller resets the side before the next page.
  if (msg < 0) ResetCropSide(side);
  return finish();
}

}  // namespace qx
