// The drain of the page assembly: one stream for a one-chunk page, else strip by strip
// (converted) or chunk by chunk (passed through).
#include <climits>
#include <cstring>

#include "imagelib/JPGCommon.h"
#include "imagelib/JPGIJLCrop.h"
#include "imagelib/JPGJpeg.h"
#include "imagelib/JPGJpegCrop.h"
#include "imagelib/JPGPageConvert.h"
#include "imagelib/JPGZYCrop.h"

namespace qx {

namespace {
// Hands out one side's assembled page. jpgZYJpegCropStrip wraps DrainSteps, which picks the side's
// record in pJPGCrop and checks the request. A page held in one chunk goes to OneChunk and leaves
// in a single call. A longer page leaves one piece per call, through Convert when the stored form
// differs from the wanted one and through PassThrough otherwise. The record's nOutLines carries
// the position from call to call, so calls for one side must follow one another, and PassThrough
// answers kStatusMoreStrips until the last chunk is out.
constexpr char kJpgUnit[] = ".\\JPGZYJpegCrop";

// Sets the status and hands the message back, so an error path is one return statement. pStatus
// must not be null here; jpgZYJpegCropStrip ensures that by passing its own local.
int32_t Fail(int32_t msg, int32_t status, int32_t* pStatus) {
  *pStatus = status;
  return msg;
}

// The shared answer when no lines can be given: an empty side, a page already delivered, or a
// position that no chunk covers.
int32_t NothingToDrain(int32_t* pStatus) {
  JPG_LOG(kJpgLogInterface, "[%s:%d] %s Error!! Out=0x%d, Status=0x%d\n", kMsgBadValue, kStatusBadValue);
  return Fail(kMsgBadValue, kStatusBadValue, pStatus);
}

void DescribePage(const JPGCropRecord& r, Ni* ni) {
  // Three channels of 8 bits give 24, one channel gives 8.
  ni->InImage.BitsPerPixel = static_cast<uint8_t>(r.nChannels * r.nDepth);
  ni->InImage.Pixel = r.nImageWidth;
  ni->InImage.Line = static_cast<uint32_t>(r.nImageHeight);
  ni->InImage.BytesPerLine = r.nImageWidthStep;
  ni->InImage.XRes = static_cast<uint16_t>(r.nResolutionX);
  ni->InImage.YRes = static_cast<uint16_t>(r.nResolutionY);
}

// A final JPEG page asked as JPEG is the chunk's stream as it is; the record knows its geometry,
// so the stream is not read again.
bool DeliverFinalStream(const JPGCropRecord& r, uint8_t** pDes, uint32_t* pulDesJFIFSize, int32_t* plDesStripHeight,
                        Ni* pNi, int32_t* msg, int32_t* pStatus) {
  // The output settings are split by colour type, so the channel count decides whether the Gray or
  // the Color compression is looked at.
  const bool jpegOut = (r.nChannels == 1 && pNi->OutImage.Gray.Compression == 2) ||
                       (r.nChannels == 3 && pNi->OutImage.Color.Compression == 2);
  // False means that nothing was touched and OneChunk goes on with the crop call. A caller's own
  // buffer (*pDes set) also takes that way, since its size is not known here.
  if (!r.nIsJpeg || !r.nIsCompact || !jpegOut || !pulDesJFIFSize || *pDes) return false;
  const ImageChunk* c = r.pFirst;
  auto* out = static_cast<uint8_t*>(AllocateMemory(static_cast<uint32_t>(c->nImageSize)));
  if (!out) {
    JPG_LOG(kJpgLogInterface, "[%s:%d] %s Error!! Out=0x%d, Status=0x%d\n", kMsgNoMemory, kStatusNoMemory);
    *msg = Fail(kMsgNoMemory, kStatusNoMemory, pStatus);
    // True together with an error message: the request counts as handled, so OneChunk returns the
    // error instead of trying the crop call.
    return true;
  }
  std::memcpy(out, c->pMemory, static_cast<size_t>(c->nImageSize));
  *pDes = out;
  *pulDesJFIFSize = static_cast<uint32_t>(c->nImageSize);
  // Adds bits to what the caller has set: 2 for gray or 4 for colour, and 0x80 for JPEG.
  pNi->OutImage.ScanMode = static_cast<uint16_t>(pNi->OutImage.ScanMode | (r.nChannels == 1 ? 2 : 4) | 0x80);
  pNi->OutImage.ImageWidth = r.nImageWidth;
  pNi->OutImage.ImageHeight = c->nLines;
  *plDesStripHeight = c->nLines;
  *pStatus = kStatusNone;
  *msg = kMsgSuccess;
  return true;
}

int32_t OneChunk(JPGCropRecord& r, uint8_t** pDes, uint32_t* pulDesJFIFSize, int32_t* plDesStripHeight, Ni* pNi,
                 int32_t* pStatus) {
  int32_t msg = kMsgSuccess;
  if (DeliverFinalStream(r, pDes, pulDesJFIFSize, plDesStripHeight, pNi, &msg, pStatus)) return msg;
  // The crop call gets a copy, so the caller's InImage keeps its values; just the three OutImage
  // fields below are carried back.
  Ni copy = *pNi;
  DescribePage(r, &copy);
  // Replaces the page total from DescribePage with the line count of the chunk that is really
  // passed.
  copy.InImage.Line = static_cast<uint32_t>(r.pFirst->nLines);
  copy.InImage.OffsetX = copy.InImage.OffsetY = 0;
  // The mask clears bits 0 to 2 and bit 7 before the stored form is set, so an old type cannot mix
  // with the new one. A mode of 0x02 with a stored colour JPEG becomes 0x84.
  copy.InImage.ScanMode = static_cast<uint8_t>((copy.InImage.ScanMode & ~0x87) | (r.nChannels == 1 ? 2 : 4) |
                                               (r.nIsJpeg ? 0x80 : 0));
  msg = jpgZYJpegCrop(0, r.nIsCompact != 0, r.pFirst->pMemory,
                                    static_cast<uint32_t>(r.pFirst->nImageSize), nullptr, 0, 0, pDes, pulDesJFIFSize,
                                    &copy, pStatus);
  pNi->OutImage.ScanMode = copy.OutImage.ScanMode;
  pNi->OutImage.ImageWidth = copy.OutImage.ImageWidth;
  pNi->OutImage.ImageHeight = copy.OutImage.ImageHeight;
  if (msg == kMsgSuccess) *plDesStripHeight = copy.OutImage.ImageHeight;
  return msg;
}

int32_t Convert(JPGCropRecord& r, bool jpegOut, int32_t quality, uint8_t** pDes, uint32_t* size, int32_t* lines,
                int32_t* pStatus) {
  int32_t w = 0, h = 0, bpl = 0;
  // JPEG output is bounded because a JPEG frame header holds its height in 16 bits; raw output
  // passes 0.
  const int32_t maxLines = jpegOut ? kChunkLineLimit : 0;
  // Takes the same arguments as the Intel call below, so a fallback repeats the identical request.
  auto own = [&]() {
    return JPGQXJpegCropStrip(1, 0, r.nIsJpeg, &r, jpegOut, maxLines, quality, pDes, size, lines, &w, &h, &bpl,
                              pStatus);
  };
  int32_t msg = kMsgSuccess;
  if (jpgUseIJL.load()) {
    msg = JPGIJLJpegCropStrip(1, 0, r.nIsJpeg, &r, jpegOut, maxLines, quality, pDes, size, lines, &w, &h, &bpl,
                              pStatus);
    // Only before the first strip went out: later strips must come from the same codec.
    if (msg == kMsgKitException && r.nOutLines < 1) {
      jpgDoRunIntelJpeg();
      JPG_LOG(kJpgLogInterface, "[%s:%d] %s Intel Jpeg Lib throws exception. Turn to use QXJpeg. Msg=%d, Status=%d\n",
              msg, *pStatus);
      msg = own();
    }
  } else {
    msg = own();
  }
  if (msg != kMsgSuccess) JPG_LOG(kJpgLogInterface, "[%s:%d] %s Error!! Out=0x%d, Status=0x%d\n", msg, *pStatus);
  // Success without lines is turned into an error, so a caller that loops for more strips cannot
  // loop without progress.
  if (msg == kMsgSuccess && *lines < 1) return NothingToDrain(pStatus);
  return msg;
}

int32_t PassThrough(JPGCropRecord& r, uint8_t** pDes, uint32_t* size, int32_t* lines, int32_t* pStatus) {
  // The first call sets the output area to the whole page, since chunks are passed on uncropped.
  // Later calls rely on these values.
  if (r.nOutLines < 1) {
    r.nCropTop = r.nCropLeft = 0;
    r.nCropRight = r.nOutWidth = r.nImageWidth;
    r.nCropBottom = r.nOutHeight = r.nImageHeight;
    r.nOutWidthStep = r.nImageWidthStep;
  }
  int32_t start = 0;
  ImageChunk* c = r.pFirst;
  // Finds the chunk whose line range holds nOutLines. With chunks of 3000 and 2000 lines and 3000
  // lines delivered, [0, 3000) fails and [3000, 5000) matches. A chunk without lines matches
  // nothing and is stepped over.
  while (c && !(r.nOutLines >= start && r.nOutLines < start + c->nLines)) {
    start += c->nLines;
    c = c->pNext;
  }
  if (!c || !c->pMemory) return NothingToDrain(pStatus);
  // The raw size is multiplied in 64 bits so that it cannot wrap before the comparison below,
  // which keeps the copy within the chunk's used bytes.
  const uint64_t bytes =
      r.nIsJpeg ? static_cast<uint64_t>(c->nImageSize) : static_cast<uint64_t>(c->nLines) * r.nOutWidthStep;
  if (bytes > static_cast<uint64_t>(c->nImageSize)) return NothingToDrain(pStatus);
  if (*pDes) {
    JPG_LOG(kJpgLogInterface, "[%s:%d] %s Error!!Output buffer of unknown size.\n");
    return Fail(kMsgNoMemory, kStatusKitBufferSmall, pStatus);
  }
  auto* out = static_cast<uint8_t*>(jpgAllocateRetry(static_cast<uint32_t>(bytes)));
  if (!out) {
    JPG_LOG(kJpgLogInterface, "[%s:%d] %s Error!! Out=0x%d, Status=0x%d\n", kMsgNoMemory, kStatusNoMemory);
    return Fail(kMsgNoMemory, kStatusNoMemory, pStatus);
  }
  std::memcpy(out, c->pMemory, static_cast<size_t>(bytes));
  *pDes = out;
  *size = static_cast<uint32_t>(bytes);
  *lines = c->nLines;
  // Advances after the copy has succeeded, so a call that failed earlier can be repeated and finds
  // the same chunk.
  r.nOutLines += c->nLines;
  if (r.nOutLines < r.nOutHeight) {
    *pStatus = kStatusMoreStrips;
  } else {
    r.nOutLines = r.nOutHeight;
    *pStatus = kStatusNone;
  }
  return kMsgSuccess;
}

int32_t DrainSteps(uint8_t** pDes, uint32_t* pulDesJFIFSize, int32_t* plDesStripHeight, Ni* pNi, int32_t* pStatus) {
  // Comes first because pNi also selects the side whose record is used.
  if (!pNi) {
    JPG_LOG(kJpgLogInterface, "[%s:%d] %s Error!!Bad value: pNi=%p\n", static_cast<void*>(pNi));
    return Fail(kMsgBadValue, kStatusNullPointer, pStatus);
  }
  JPGCropRecord& r = pJPGCrop[jpgZYSide(pNi)];
  if (!pDes || !plDesStripHeight) {
    JPG_LOG(kJpgLogInterface, "[%s:%d] %s Error!!Illegal input buffer: nImageStripNum=0x%d, pDes=%p\n",
            r.nImageStripNum, static_cast<void*>(pDes));
    return Fail(kMsgNoBuffer, kStatusNoBuffer, pStatus);
  }
  // An empty side has no page to give, not an old one.
  if (!r.pFirst || r.nImageStripNum < 1) return NothingToDrain(pStatus);
  if (!r.pFirst->pNext) return OneChunk(r, pDes, pulDesJFIFSize, plDesStripHeight, pNi, pStatus);

  // Unlike the one-chunk route, this writes the page's geometry into the caller's own Ni.
  DescribePage(r, pNi);
  bool jpegOut = false;
  int32_t quality = 0;
  if (r.nChannels == 1 && pNi->OutImage.Gray.Compression == 2) {
    jpegOut = true;
    quality = pNi->OutImage.Gray.JPEGQuality;
  } else if (r.nChannels == 3 && pNi->OutImage.Color.Compression == 2) {
    jpegOut = true;
    quality = pNi->OutImage.Color.JPEGQuality;
  }
  if (jpegOut && !pulDesJFIFSize) {
    JPG_LOG(kJpgLogInterface, "[%s:%d] %s Error!!Bad value: pulDesJFIFSize=%p\n", static_cast<void*>(pulDesJFIFSize));
    return Fail(kMsgBadValue, kStatusNullPointer, pStatus);
  }
  // Everything went out already: a further drain is an error, not the last strip again.
  if (r.nOutLines > 0 && r.nOutLines >= r.nImageHeight) return NothingToDrain(pStatus);
  uint32_t size = 0;
  int32_t lines = 0;
  // Raw to raw and compact JPEG to JPEG pass through. JPEG to raw, raw to JPEG, and JPEG that is
  // not compact are converted.
  const bool convert = (r.nIsJpeg != 0) != jpegOut || (r.nIsJpeg && !r.nIsCompact);
  const int32_t msg = convert ? Convert(r, jpegOut, quality, pDes, &size, &lines, pStatus)
                              : PassThrough(r, pDes, &size, &lines, pStatus);
  // On failure the caller's size, strip height and OutImage stay as they were.
  if (msg != kMsgSuccess) return msg;
  pNi->OutImage.ScanMode = static_cast<uint16_t>(pNi->OutImage.ScanMode | (r.nChannels == 1 ? 2 : 4));
  if (jpegOut) {
    pNi->OutImage.ScanMode = static_cast<uint16_t>(pNi->OutImage.ScanMode | 0x80);
    *pulDesJFIFSize = size;
  }
  *plDesStripHeight = lines;
  // These describe the whole output page, while plDesStripHeight holds the lines of this piece.
  pNi->OutImage.ImageWidth = r.nOutWidth;
  pNi->OutImage.ImageHeight = r.nOutHeight;
  return kMsgSuccess;
}

}  // namespace

int32_t jpgZYJpegCropStrip(int32_t lIsContScan, const uint8_t* pRequest, uint32_t ulRequestSize,
                           int32_t lRequestLines, uint8_t** pDes, uint32_t* pulDesJFIFSize,
                           int32_t* plDesStripHeight, Ni* pNi, int32_t* pStatus) {
  (void)lIsContScan, (void)pRequest, (void)ulRequestSize, (void)lRequestLines;
  JPG_LOG(kJpgLogSteps, "[%s:%d] %s In: pDes=%p, pNi=%p\n", static_cast<void*>(pDes), static_cast<void*>(pNi));
  // The local status lets the caller pass a null pStatus while the steps below write theirs
  // unchecked.
  int32_t status = kStatusNone;
  const int32_t msg = DrainSteps(pDes, pulDesJFIFSize, plDesStripHeight, pNi, &status);
  if (pStatus) *pStatus = status;
  JPG_LOG(kJpgLogSteps, "[%s:%d] %s Out: msg=%d, lStatus=%d\n", msg, status);
  return msg;
}

}  // namespace qx
