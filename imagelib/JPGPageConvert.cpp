// Page conversion: the copy road, the whole-image road and the strip road.
#include "imagelib/JPGPageConvert.h"

#include <climits>
#include <cstring>

#include "imagelib/JPGCommon.h"
#include "imagelib/JPGIJLCrop.h"
#include "imagelib/JPGJpeg.h"
#include "imagelib/JPGJpegCrop.h"

namespace qx {

namespace {
// Converts one page between raw lines and a JPEG stream, or copies it when the format stays the
// same. CropSteps checks the pointers, has Describe condense source and requested output into one
// Page record, and picks a road from it: a copy, decoding and encoding the image in one piece, or
// the strip codecs. Describe must come first, because the roads rely on the sizes and offset it
// has checked or read. The last two roads build their result in a new buffer and pass it to
// Deliver, which settles who owns it.
constexpr char kJpgUnit[] = ".\\JPGZYJpegCrop";

// The page as the roads see it. For a JPEG source the sizes come from the stream's header and
// `offset` stays 0; for a raw source they are the caller's, checked. `reduced` is set when the
// whole-image decode ran out of memory.
struct Page {
  bool inJpeg = false, outJpeg = false, reduced = false;
  int32_t width = 0, lines = 0, bpp = 0, bpl = 0, xRes = 0, yRes = 0;
  uint8_t quality = 0;
  uint64_t offset = 0;
  uint64_t sourceBytes = 0;  // what a buffer replacing the source may hold
};

// Sets the status and hands the message back, so a failure fits in one return statement.
int32_t Fail(int32_t msg, int32_t status, int32_t* pStatus) {
  *pStatus = status;
  return msg;
}

int32_t LogFail(int32_t msg, int32_t* pStatus) {
  JPG_LOG(kJpgLogInterface, "[%s:%d] %s Error!! Out=0x%d, Status=0x%d\n", msg, *pStatus);
  return msg;
}

// A message of kMsgNoMemory made here does not start the strip road: CropSteps looks at
// Page::reduced, not at the message.
int32_t Unsized(int32_t* pStatus) {
  JPG_LOG(kJpgLogInterface, "[%s:%d] %s Error!!Output buffer of unknown size: Out=0x%d, Status=0x%d\n", kMsgNoMemory,
          kStatusKitBufferSmall);
  return Fail(kMsgNoMemory, kStatusKitBufferSmall, pStatus);
}

// Hands a library buffer to the caller: as it is for a null `*pDes`, or copied over the source
// when the caller asked for the output in place and it fits there.
int32_t Deliver(uint8_t* made, uint32_t size, uint8_t** pDes, const uint8_t* pSrc, const Page& p, int32_t* pStatus) {
  // Takes over `made` on every path: it becomes the caller's buffer or is freed here, so callers
  // must not free it afterwards, even on failure.
  if (!*pDes) {
    *pDes = made;
    return kMsgSuccess;
  }
  // The source's own size is the one capacity known. A raw source of 100 lines of 300 bytes can
  // take 30000 bytes in place; a result of 30001 is refused and the source stays untouched.
  if (*pDes != pSrc || size > p.sourceBytes) {
    FreeMemory(made);
    return Unsized(pStatus);
  }
  std::memmove(*pDes, made, size);
  FreeMemory(made);
  return kMsgSuccess;
}

// Bits are added and none cleared, so whatever the caller left in OutImage.ScanMode remains. From
// 0, a 24-bit JPEG gives 0x84.
void OrMode(Ni* pNi, int32_t bpp, bool jpeg) {
  pNi->OutImage.ScanMode = static_cast<uint16_t>(pNi->OutImage.ScanMode | (bpp == 8 ? 2 : 4) | (jpeg ? 0x80 : 0));
}

// Fills Page and, for a JPEG source, overwrites the caller's InImage fields with what the header
// says. Those changes remain even if a later step fails.
int32_t Describe(const uint8_t* pSrc, uint32_t size, Ni* pNi, uint32_t* pulDesJFIFSize, Page* p, int32_t* pStatus) {
  // Line is unsigned but the roads count lines in int32_t; a larger value would turn negative in
  // the cast below.
  if (pNi->InImage.Line > INT32_MAX) return Fail(kMsgBadValue, kStatusBadValue, pStatus);
  p->width = pNi->InImage.Pixel;
  p->lines = static_cast<int32_t>(pNi->InImage.Line);
  p->bpp = pNi->InImage.BitsPerPixel;
  p->bpl = pNi->InImage.BytesPerLine;
  p->xRes = pNi->InImage.XRes;
  p->yRes = pNi->InImage.YRes;
  p->inJpeg = (pNi->InImage.ScanMode & 0x80) != 0;
  if (p->inJpeg) {
    if (size == 0) {
      JPG_LOG(kJpgLogInterface, "[%s:%d] %s Error!!Bad value: ulSrcJFIFSize=%u\n", size);
      return Fail(kMsgBadValue, kStatusBadValue, pStatus);
    }
    int32_t bpp = 0, w = 0, h = 0, xr = 0, yr = 0;
    const int32_t msg = jpgGetJFIFImageInfo(pSrc, size, &bpp, &w, &h, &xr, &yr, nullptr, nullptr, nullptr, nullptr,
                                            nullptr, pStatus);
    if (msg != kMsgSuccess) return LogFail(msg, pStatus);
    pNi->InImage.Pixel = p->width = w;
    pNi->InImage.Line = static_cast<uint32_t>(p->lines = h);
    pNi->InImage.BitsPerPixel = static_cast<uint8_t>(p->bpp = bpp);
    pNi->InImage.XRes = static_cast<uint16_t>(p->xRes = xr);
    pNi->InImage.YRes = static_cast<uint16_t>(p->yRes = yr);
    // Rounded up to whole bytes: 101 pixels at 24 bits give 303. The 64-bit product keeps a wide
    // image from overflowing.
    p->bpl = static_cast<int32_t>((static_cast<int64_t>(w) * bpp + 7) / 8);
    // The colour bits must agree with the header, since WholeRoad reads them again for the output
    // mode. The 0x80 bit is kept: a gray stream described as 0x84 becomes 0x82.
    if (bpp == 8) {
      pNi->InImage.ScanMode = static_cast<uint8_t>((pNi->InImage.ScanMode & ~0x05) | 0x02);
      pNi->InImage.SamplePerPixel = 1;
    } else if (bpp == 24) {
      pNi->InImage.ScanMode = static_cast<uint8_t>((pNi->InImage.ScanMode & ~0x03) | 0x04);
      pNi->InImage.SamplePerPixel = 3;
    }
    p->sourceBytes = size;
  } else {
    if ((pNi->InImage.ScanMode & 0x07) == 1 || (p->bpp != 8 && p->bpp != 24)) {
      JPG_LOG(kJpgLogInterface, "[%s:%d] %s Error!!Bad value: pNi=0x%d\n", pNi->InImage.ScanMode);
      return Fail(kMsgUnsupported, kStatusUnsupported, pStatus);
    }
    // Lines may be padded but not shorter than their pixels, otherwise the line copies would run
    // into the next line.
    if (p->width < 1 || p->lines < 1 || p->bpl < (static_cast<int64_t>(p->width) * p->bpp + 7) / 8) {
      JPG_LOG(kJpgLogInterface, "[%s:%d] %s Error!!Bad value: pNi=0x%d\n", pNi->InImage.ScanMode);
      return Fail(kMsgBadValue, kStatusBadValue, pStatus);
    }
    // Byte position of the first pixel. OffsetY 10 with 300-byte lines and OffsetX 5 at 24 bits
    // give 3000 + 15 = 3015.
    p->offset = static_cast<uint64_t>(pNi->InImage.OffsetY) * static_cast<uint64_t>(p->bpl) +
                (static_cast<uint64_t>(pNi->InImage.OffsetX) * p->bpp + 7) / 8;
    p->sourceBytes = static_cast<uint64_t>(p->lines) * static_cast<uint64_t>(p->bpl);
  }
  if (p->bpp == 8 && pNi->OutImage.Gray.Compression == 2) {
    p->outJpeg = true;
    p->quality = pNi->OutImage.Gray.JPEGQuality;
  } else if (p->bpp == 24 && pNi->OutImage.Color.Compression == 2) {
    p->outJpeg = true;
    p->quality = pNi->OutImage.Color.JPEGQuality;
  }
  // The size pointer is needed just for JPEG output. Checking it here lets the roads write through
  // it without a test, and before anything is allocated.
  if (p->outJpeg && !pulDesJFIFSize) {
    JPG_LOG(kJpgLogInterface, "[%s:%d] %s Error!!Bad value: pulDesJFIFSize=%p\n", static_cast<void*>(pulDesJFIFSize));
    return Fail(kMsgBadValue, kStatusNullPointer, pStatus);
  }
  return kMsgSuccess;
}

int32_t CopyRoad(const uint8_t* pSrc, uint32_t size, uint8_t** pDes, uint32_t* pulDesJFIFSize, Ni* pNi,
                 const Page& p, int32_t* pStatus) {
  pNi->InImage.BytesPerLine = p.bpl;
  const uint64_t bytes = p.inJpeg ? size : static_cast<uint64_t>(p.bpl) * static_cast<uint64_t>(p.lines);
  // With output in place the data already stands where it is wanted, so just the descriptions
  // below are updated.
  if (*pDes != pSrc) {
    auto* out = bytes <= UINT32_MAX ? static_cast<uint8_t*>(AllocateMemory(static_cast<uint32_t>(bytes))) : nullptr;
    JPG_LOG(kJpgLogAlloc, "[%s:%d] %s AllocateMemory. pDes[0]=%p, Size=%u.\n", static_cast<void*>(out),
            static_cast<uint32_t>(bytes));
    if (!out) return LogFail(Fail(kMsgNoMemory, kStatusNoMemory, pStatus), pStatus);
    if (p.inJpeg) {
      std::memcpy(out, pSrc, size);
    } else {
      // Only the pixel bytes of a line are copied; padding in the new buffer is not written.
      // Copying the full p.bpl from a start shifted by OffsetX would read past the end of the last
      // source line.
      const size_t tight = static_cast<size_t>((static_cast<int64_t>(p.width) * p.bpp + 7) / 8);
      const size_t n = tight < static_cast<size_t>(p.bpl) ? tight : static_cast<size_t>(p.bpl);
      for (int32_t i = 0; i < p.lines; ++i)
        std::memcpy(out + static_cast<size_t>(i) * p.bpl, pSrc + p.offset + static_cast<size_t>(i) * p.bpl, n);
    }
    *pDes = out;
  }
  OrMode(pNi, p.bpp, p.outJpeg);
  if (p.outJpeg) *pulDesJFIFSize = size;
  pNi->OutImage.ImageWidth = p.width;
  pNi->OutImage.ImageHeight = p.lines;
  return kMsgSuccess;
}

// Decodes a JPEG page whole. -4001 from the decoder asks for the strip road.
int32_t DecodeWhole(const uint8_t* pSrc, uint32_t size, Ni* pNi, const Page& p, uint8_t** decoded,
                    int32_t* decodedBpl, int32_t* pStatus) {
  // The decoder works on a copy, so its changes to Ni stay away from the caller; of them, only
  // BytesPerLine is passed on, after success.
  Ni dn = *pNi;
  dn.Jpeg.ImageId = 0;
  dn.Jpeg.PosY = 0;
  dn.Jpeg.JPEGDecodeLines = 0;
  uint32_t sz = size;
  const int32_t msg = JpegDecoder(pSrc, decoded, &dn, &sz, pStatus);
  jpgReset(&dn.Jpeg.ImageId, 0);  // a whole-image decode keeps its context otherwise
  if (msg != kMsgSuccess) {
    FreeMemory(*decoded);
    *decoded = nullptr;
    return msg;
  }
  // The buffer must match what Describe read from the header, because later steps walk it with
  // Page's width and lines. A smaller decoded image would be read past its end.
  if (dn.InImage.Pixel != p.width || static_cast<int32_t>(dn.InImage.Line) != p.lines || dn.InImage.BitsPerPixel != p.bpp) {
    FreeMemory(*decoded);
    *decoded = nullptr;
    return Fail(kMsgDamaged, kStatusDamaged, pStatus);
  }
  pNi->InImage.BytesPerLine = dn.InImage.BytesPerLine;
  *decodedBpl = dn.InImage.BytesPerLine;
  return kMsgSuccess;
}

int32_t WholeRoad(const uint8_t* pSrc, uint32_t size, uint8_t** pDes, uint32_t* pulDesJFIFSize, Ni* pNi, Page* p,
                  int32_t* pStatus) {
  uint8_t* decoded = nullptr;
  const uint8_t* image = pSrc + p->offset;
  int32_t imageBpl = p->bpl;
  if (p->inJpeg) {
    const int32_t msg = DecodeWhole(pSrc, size, pNi, *p, &decoded, &imageBpl, pStatus);
    // Not logged as a failure: nothing has been delivered yet, so CropSteps can still start over
    // on the strip road. Running out of memory in the encoder below does not set `reduced` and
    // ends the call.
    if (msg == kMsgNoMemory) {
      JPG_LOG(kJpgLogInterface, "[%s:%d] %s Jpeg low memory.\n");
      p->reduced = true;
      return kMsgNoMemory;
    }
    if (msg != kMsgSuccess) return LogFail(msg, pStatus);
    image = decoded;
  }
  pNi->OutImage.ImageWidth = p->width;
  pNi->OutImage.ImageHeight = p->lines;
  if (pNi->InImage.ScanMode & 0x02)
    pNi->OutImage.ScanMode = static_cast<uint16_t>(pNi->OutImage.ScanMode | 2);
  else if (pNi->InImage.ScanMode & 0x04)
    pNi->OutImage.ScanMode = static_cast<uint16_t>(pNi->OutImage.ScanMode | 4);
  int32_t msg = kMsgSuccess;
  if (p->outJpeg) {
    Ni en = *pNi;
    en.InImage.OffsetX = en.InImage.OffsetY = 0;  // the lines handed over start at the image
    en.InImage.Pixel = p->width;
    en.InImage.Line = static_cast<uint32_t>(p->lines);
    en.InImage.BytesPerLine = imageBpl;
    // A raw source may arrive with no colour bit set; the encoder's copy then gets 2 or 4 from the
    // bit depth.
    if ((en.InImage.ScanMode & 0x07) < 2)
      en.InImage.ScanMode = static_cast<uint8_t>((en.InImage.ScanMode & ~0x07) | (p->bpp == 8 ? 2 : 4));
    uint8_t* stream = nullptr;
    uint32_t sz = 0;
    msg = JpegEncoder(image, &stream, &en, &sz, pStatus);
    // Delivery waits until the encoder has finished, since in-place output overwrites the source
    // it reads. Deliver disposes of the stream itself, so it is freed here only when encoding
    // failed.
    if (msg == kMsgSuccess) msg = Deliver(stream, sz, pDes, pSrc, *p, pStatus);
    else FreeMemory(stream);
    if (msg == kMsgSuccess) {
      pNi->OutImage.ScanMode = en.OutImage.ScanMode;
      *pulDesJFIFSize = sz;
    } else {
      LogFail(msg, pStatus);
    }
    FreeMemory(decoded);
  } else {
    // Only a JPEG source reaches here: its decoded lines are the output.
    const uint64_t bytes = static_cast<uint64_t>(imageBpl) * static_cast<uint64_t>(p->lines);
    // Capped rather than cut to 32 bits: 4294967396 bytes would wrap to 100 and pass Deliver's
    // size test.
    msg = Deliver(decoded, static_cast<uint32_t>(bytes > UINT32_MAX ? UINT32_MAX : bytes), pDes, pSrc, *p, pStatus);
  }
  return msg;
}

int32_t StripRoad(const uint8_t* pSrc, uint32_t size, uint8_t** pDes, uint32_t* pulDesJFIFSize, Ni* pNi,
                  const Page& p, int32_t* pStatus) {
  uint8_t* made = nullptr;
  uint32_t sz = 0;
  int32_t w = 0, h = 0, bpl = 0;
  const uint8_t* src = pSrc + p.offset;
  auto own = [&]() {
    return JPGQXJpegCrop(1, 0, p.inJpeg, src, size, p.bpp, p.width, p.lines, p.bpl, p.xRes, p.yRes, p.outJpeg,
                         p.quality, &made, &sz, &w, &h, &bpl, pStatus);
  };
  int32_t msg = kMsgSuccess;
  if (jpgUseIJL.load()) {
    msg = JPGIJLJpegCrop(1, 0, p.inJpeg, src, size, p.bpp, p.width, p.lines, p.bpl, p.xRes, p.yRes, p.outJpeg,
                         p.quality, &made, &sz, &w, &h, &bpl, pStatus);
    // Only a kit exception is retried with the own codec, over the whole page again; other kit
    // failures go back to the caller.
    if (msg == kMsgKitException) {
      jpgDoRunIntelJpeg();
      JPG_LOG(kJpgLogInterface, "[%s:%d] %s Intel Jpeg Lib throws exception. Turn to use QXJpeg. Msg=%d, Status=%d\n",
              msg, *pStatus);
      msg = own();
    }
  } else {
    msg = own();
  }
  if (msg != kMsgSuccess) return LogFail(msg, pStatus);
  const uint32_t bytes = p.outJpeg ? sz : static_cast<uint32_t>(static_cast<uint64_t>(bpl) * static_cast<uint64_t>(h));
  msg = Deliver(made, bytes, pDes, pSrc, p, pStatus);
  if (msg != kMsgSuccess) return msg;
  OrMode(pNi, p.bpp, p.outJpeg);
  if (p.outJpeg)
    *pulDesJFIFSize = sz;
  else
    pNi->InImage.BytesPerLine = bpl;
  pNi->OutImage.ImageWidth = w;
  pNi->OutImage.ImageHeight = h;
  return kMsgSuccess;
}

int32_t CropSteps(int32_t lIsCompact, const uint8_t* pSrc, uint32_t size, uint8_t** pDes, uint32_t* pulDesJFIFSize,
                  Ni* pNi, int32_t* pStatus) {
  if (!pNi) {
    JPG_LOG(kJpgLogInterface, "[%s:%d] %s Error!!Bad value: pNi=%p\n", static_cast<void*>(pNi));
    return Fail(kMsgBadValue, kStatusNullPointer, pStatus);
  }
  if (!pSrc || !pDes) {
    JPG_LOG(kJpgLogInterface, "[%s:%d] %s Error!!Illegal input buffer: pSrc=%p, pDes=%p\n",
            static_cast<const void*>(pSrc), static_cast<void*>(pDes));
    return Fail(kMsgNoBuffer, kStatusNoBuffer, pStatus);
  }
  Page p;
  int32_t msg = Describe(pSrc, size, pNi, pulDesJFIFSize, &p, pStatus);
  if (msg != kMsgSuccess) return msg;
  // A buffer that is neither null nor the source has an unknown size, so it is refused before any
  // decoding starts.
  if (*pDes && *pDes != pSrc) return Unsized(pStatus);
  // Raw to raw is copied in either mode, JPEG to JPEG only in compact mode; otherwise the stream
  // is decoded and encoded anew.
  if (p.inJpeg == p.outJpeg && (!p.inJpeg || lIsCompact)) return CopyRoad(pSrc, size, pDes, pulDesJFIFSize, pNi, p, pStatus);
  // Height in inches decides: 3300 lines at 300 per inch count as 11. Without a resolution the
  // page is taken as tall, which also avoids dividing by zero.
  const bool tall = p.yRes == 0 ? p.lines > 0 : static_cast<double>(p.lines) / p.yRes >= kStripRoadInches;
  if (!tall) {
    msg = WholeRoad(pSrc, size, pDes, pulDesJFIFSize, pNi, &p, pStatus);
    if (!p.reduced) return msg;
  }
  msg = StripRoad(pSrc, size, pDes, pulDesJFIFSize, pNi, p, pStatus);
  // The call still succeeds, and the status tells the caller that memory forced the strip road.
  if (msg == kMsgSuccess && p.reduced) *pStatus = kStatusReduced;
  return msg;
}

}  // namespace

int32_t jpgZYJpegCrop(int32_t lIsContScan, int32_t lIsCompact, const uint8_t* pSrc, uint32_t ulSrcJFIFSize,
                      const uint8_t* pSrcRequest, uint32_t ulSrcRequestJFIFSize, int32_t lSrcRequestLines,
                      uint8_t** pDes, uint32_t* pulDesJFIFSize, Ni* pNi, int32_t* pStatus) {
  JPG_LOG(kJpgLogSteps, "[%s:%d] %s In: lIsContScan=%d, pSrc=%p, ulSrcJFIFSize=%u\n", lIsContScan,
          static_cast<const void*>(pSrc), ulSrcJFIFSize);
  JPG_LOG(kJpgLogSteps, "[%s:%d] %s In: pSrcRequest=%p, ulSrcRequestJFIFSize=%u, lSrcRequestLines=%d\n",
          static_cast<const void*>(pSrcRequest), ulSrcRequestJFIFSize, lSrcRequestLines);
  JPG_LOG(kJpgLogSteps, "[%s:%d] %s In: pDes=%p, pNi=%p, pulDesJFIFSize=%p\n", static_cast<void*>(pDes),
          static_cast<void*>(pNi), static_cast<void*>(pulDesJFIFSize));
  // The inner functions write the status without testing the pointer, so they get a local one and
  // the caller's pStatus may be null.
  int32_t status = kStatusNone;
  const int32_t msg = CropSteps(lIsCompact, pSrc, ulSrcJFIFSize, pDes, pulDesJFIFSize, pNi, &status);
  if (pStatus) *pStatus = status;
  if (pDes) JPG_LOG(kJpgLogSteps, "[%s:%d] %s Out: *pDes=%p\n", static_cast<void*>(*pDes));
  JPG_LOG(kJpgLogSteps, "[%s:%d] %s Out: msg=%d, lStatus=%d\n", msg, status);
  return msg;
}

}  // namespace qx
