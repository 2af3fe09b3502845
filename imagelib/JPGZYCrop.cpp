// The page assembly: feeding, stitching, finishing and chunk management. The drain is in
// JPGZYCropDrain.cpp.
#include "imagelib/JPGZYCrop.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <vector>

#include "imagelib/JPGCommon.h"
#include "imagelib/JPGJpeg.h"
#include "platform/Alloc.h"

namespace qx {

// Builds each side of a page from pieces fed one at a time, JPEG strips or raw lines, and keeps
// the result as a linked list of chunks in that side's record. jpgZYSetInput is the way in: raw
// lines go straight into a raw chunk or wait in a strip buffer until they are encoded, and an
// encoded strip is fed back through the same function as JPEG. JPEG strips are joined without
// decoding, by copying their entropy data behind the chunk's first header with restart markers
// between them. jpgZYFinishInput must follow the last piece, because a partly filled strip buffer
// is encoded only there or when a JPEG strip arrives. The two records are global state with no
// locking here, and a failed feed empties its whole side.
JPGCropRecord pJPGCrop[2] = {};

namespace {
constexpr char kJpgUnit[] = ".\\JPGZYJpegCrop";

// A strip's markers up to its scan header must lie in this many first bytes.
constexpr uint32_t kHeaderArea = 2048;
constexpr uint32_t kMinStripBytes = 256;
// The restart interval in a DRI segment is a 16-bit number, and a stitched chunk uses one whole
// strip as its interval, so a strip with more MCUs than this cannot be continued.
constexpr int32_t kMaxStripMcus = 65535;
// A first strip grows by at most 8 bytes: 6 for an inserted DRI segment and 2 for the end marker.
// The writers do no bounds checks of their own and rely on this spare room.
constexpr int32_t kStripRoomSpare = 64;
// Chunks with less room than this (16 MiB) grow fourfold, larger ones twofold; see
// jpgZYDoJpegResize.
constexpr int32_t kGrowQuadrupleBelow = 16 * 1048576;  // room beyond a strip's size: the inserted DRI and the end marker

int32_t Fail(int32_t msg, int32_t status, int32_t* pStatus) {
  *pStatus = status;
  return msg;
}

uint32_t Be16(const uint8_t* p) { return (static_cast<uint32_t>(p[0]) << 8) | p[1]; }
void PutBe16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

JPGCropRecord& Side(int32_t side) { return pJPGCrop[side ? 1 : 0]; }

// Chunk bytes are written before they are read, so their blocks are not zeroed first (FreeMemory
// takes them back like any other block).
uint8_t* ChunkMemory(int64_t size) {
  void* block = QxAlloc(static_cast<size_t>(size));
  JPG_LOG(kJpgLogAlloc, "[%s:%d] %s AllocateMemory: block=%p, size=%u\n", block, static_cast<uint32_t>(size));
  return static_cast<uint8_t*>(block);
}

ImageChunk* LastChunk(const JPGCropRecord& r) {
  // The list has no tail pointer, so the last chunk is found by walking; a side without chunks
  // gives null.
  ImageChunk* c = r.pFirst;
  while (c && c->pNext) c = c->pNext;
  return c;
}

// Frees one chunk with both of its buffers but does not unlink it, so the caller must read pNext
// first and must own the list.
void FreeChunk(ImageChunk* c) {
  FreeMemory(c->pMemory);
  FreeMemory(c->pSignature);
  FreeMemory(c);
}

// ---- What stitching needs to know of one JPEG strip.
struct StripLayout {
  int32_t bpp = 0, width = 0, lines = 0, xRes = 0, yRes = 0;
  int32_t mcus = 0, segments = 0, interval = 0;
  int32_t mcuHeight = 8;
  // The sof fields, the positions and the signature come from WalkHeader. The fields above them
  // come from the image info call, or from these ones when the strip continues a chunk.
  int32_t sofWidth = 0, sofLines = 0, sofComponents = 0, mcuWidth = 8;
  uint32_t sofHeightPos = 0;  // the two height bytes of the frame header
  int64_t driPos = -1;        // the two interval bytes of its DRI, -1 without one
  uint32_t sosPos = 0, sosEnd = 0, entropyEnd = 0;
  std::vector<uint8_t> signature;  // tables, frame header without its height, scan header
};

// Walks the header segments by their lengths from SOI to the scan header; a byte search could
// take entropy-coded or payload bytes for a marker.
bool WalkHeader(const uint8_t* b, uint32_t size, StripLayout* s) {
  // True only when a baseline frame header and then a scan header were found. The signature is
  // appended to as the walk goes, so a failed walk leaves part of one behind and the layout must
  // be cleared before another try.
  if (size < 4 || b[0] != 0xFF || b[1] != 0xD8) return false;
  bool sof = false;
  uint32_t pos = 2;
  // Only the start of a marker must lie within the header area; its segment may run on up to the
  // strip's real size.
  const uint32_t limit = std::min(size, kHeaderArea);
  while (pos + 1 < limit) {
    if (b[pos] != 0xFF) return false;
    if (b[pos + 1] == 0xFF) {  // fill byte
      ++pos;
      continue;
    }
    const uint8_t marker = b[pos + 1];
    // TEM, the restart markers and SOI carry no length field, so reading one here would skip by a
    // bogus amount.
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD8)) {
      pos += 2;
      continue;
    }
    if (marker == 0xD9 || marker == 0x00 || pos + 4 > size) return false;
    const uint32_t length = Be16(b + pos + 2);
    const uint32_t end = pos + 2 + length;
    if (length < 2 || end > size) return false;
    const uint8_t* seg = b + pos;
    if (marker == 0xDA) {
      // A scan without a frame header before it has no known size or MCU shape, so nothing could
      // be counted for it.
      if (!sof) return false;
      s->sosPos = pos;
      s->sosEnd = end;
      s->signature.insert(s->signature.end(), seg, seg + 2 + length);
      return true;
    }
    if (marker == 0xC0) {
      // The component count is byte 9 of the segment, counted from its FF, so a length of 8 is the
      // least that covers it; the next check covers the 3 bytes of each component.
      if (length < 8) return false;
      const uint32_t components = seg[9];
      if (components < 1 || length < 8 + 3 * components) return false;
      s->sofHeightPos = pos + 5;
      s->sofLines = static_cast<int32_t>(Be16(seg + 5));
      s->sofWidth = static_cast<int32_t>(Be16(seg + 7));
      s->sofComponents = static_cast<int32_t>(components);
      int32_t maxH = 1, maxV = 1;
      for (uint32_t i = 0; i < components; ++i) {
        // The high four bits are the horizontal factor and the low four the vertical one. With
        // three components and a largest factor byte of 0x22, an MCU is 16 by 16 pixels.
        maxH = std::max<int32_t>(maxH, seg[11 + 3 * i] >> 4);
        maxV = std::max<int32_t>(maxV, seg[11 + 3 * i] & 0x0F);
      }
      // One component is coded block by block, whatever its sampling factors say.
      s->mcuWidth = components == 1 ? 8 : 8 * maxH;
      s->mcuHeight = components == 1 ? 8 : 8 * maxV;
      const size_t at = s->signature.size();
      s->signature.insert(s->signature.end(), seg, seg + 2 + length);
      // Bytes 5 and 6 are the height. With them zeroed, a strip of 128 lines and a last one of 40
      // still compare equal, while a different width, table or sampling does not.
      s->signature[at + 5] = s->signature[at + 6] = 0;  // the height differs from strip to strip
      sof = true;
    } else if (marker >= 0xC1 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC) {
      return false;  // only baseline frames are stitched
    } else if (marker == 0xDD) {
      // The interval stays out of the signature: a following strip gives only its entropy data, so
      // its own DRI never reaches the chunk.
      if (length != 4) return false;
      s->driPos = pos + 4;
    } else if (marker == 0xDB || marker == 0xC4) {
      s->signature.insert(s->signature.end(), seg, seg + 2 + length);
    }
    pos = end;
  }
  return false;
}

// The end of the entropy data: the strip's trailing EOI, walking back over fill bytes after it
// and before it. Without one the data run to the strip's end.
uint32_t EntropyEnd(const uint8_t* b, uint32_t size, uint32_t start) {
  // For a strip ending in 3A FF FF D9 00 00, p stops just after D9 and q then steps back over both
  // FF bytes, so the data end after 3A. A fill byte left in would stand before the restart marker
  // written later.
  uint32_t p = size;
  while (p > start && (b[p - 1] == 0x00 || b[p - 1] == 0xFF)) --p;
  if (p >= start + 2 && b[p - 1] == 0xD9 && b[p - 2] == 0xFF) {
    uint32_t q = p - 2;
    while (q > start && b[q - 1] == 0xFF) --q;
    return q;
  }
  return size;
}

}  // namespace

int32_t jpgZYSide(const Ni* pNi) {
  // The result picks the record: 1 for scan type 3, and for scan type 2 page 1 gives 0, page 2
  // gives 1, and so on by odd and even.
  switch (pNi->InImage.ScanType) {
    case 3: return 1;
    case 2: return (pNi->InImage.CurPages & 1) ? 0 : 1;
    default: return 0;
  }
}

// ---- Chunks.

void jpgZYReset(int32_t side) {
  JPG_LOG(kJpgLogBackEnd, "[%s:%d] %s In. lIsRearSide=%d\n", side);
  JPGCropRecord& r = Side(side);
  for (ImageChunk* c = r.pFirst; c;) {
    // The link is read before the chunk that holds it is freed.
    ImageChunk* next = c->pNext;
    FreeChunk(c);
    c = next;
  }
  FreeMemory(r.pStripBuffer);
  // Clearing the record also drops the page geometry and the counters, so the next piece starts a
  // new page.
  std::memset(&r, 0, sizeof r);
  JPG_LOG(kJpgLogBackEnd, "[%s:%d] %s Out.\n");
}

ImageChunk* jpgZYCreateImage(int32_t side, int32_t size) {
  if (size < 1) return nullptr;
  auto* c = static_cast<ImageChunk*>(AllocateMemory(sizeof(ImageChunk)));
  if (c) {
    // Zeroed fields matter: the chunk starts open, with no strips, no lines and no signature, and
    // ChooseChunk and Stitchable test those values.
    std::memset(c, 0, sizeof *c);
    c->pMemory = ChunkMemory(size);
    if (!c->pMemory) {
      FreeMemory(c);
      c = nullptr;
    }
  }
  if (!c) {
    JPG_LOG(kJpgLogInterface, "[%s:%d] %s Jpeg low memory. Size = %d.\n", size);
    return nullptr;
  }
  c->nMemorySize = size;
  JPGCropRecord& r = Side(side);
  // Once linked, the chunk belongs to the side. A caller that fails afterwards need not free it,
  // since the reset in jpgZYSetInput does.
  if (ImageChunk* last = LastChunk(r))
    last->pNext = c;
  else
    r.pFirst = c;
  JPG_LOG(kJpgLogInner, "[%s:%d] %s New chunk: side=%d, size=%d\n", side, size);
  return c;
}

// Makes sure that `add` more bytes fit behind the bytes in use. It returns 1 or 0, not a message
// code, and on 0 the chunk keeps its old block and contents. On success the block may have moved,
// so pointers into pMemory must be taken again afterwards.
int32_t jpgZYDoJpegResize(ImageChunk* chunk, int32_t add) {
  if (!chunk || add < 0) {
    JPG_LOG(kJpgLogInterface, "[%s:%d] %s Wrong parameters or input.\n");
    return 0;
  }
  if (chunk->nImageSize > chunk->nMemorySize) {
    JPG_LOG(kJpgLogInterface, "[%s:%d] %s Wrong image size. nImageSize=%d, nMemorySize=%d\n", chunk->nImageSize,
            chunk->nMemorySize);
    return 0;
  }
  if (chunk->nMemorySize - chunk->nImageSize >= add) return 1;
  const int64_t need = static_cast<int64_t>(chunk->nImageSize) + add;
  if (need > INT32_MAX) {
    JPG_LOG(kJpgLogInterface, "[%s:%d] %s Memory allocated failed, using the original memory.\n");
    return 0;
  }
  // Room for several more pieces, so that a page of many strips is copied a fraction of once in
  // all rather than once per strip (four times the room while small, twice beyond 16 MiB); the
  // exact need when that much is not to be had.
  const int64_t factor = chunk->nMemorySize < kGrowQuadrupleBelow ? 4 : 2;
  // A full chunk of 1 MiB that needs 100 KiB more gets 4 MiB, and a full one of 20 MiB gets 40
  // MiB. The cap is needed because chunk sizes are kept in 32-bit signed fields.
  const int64_t doubled = std::min<int64_t>(std::max<int64_t>(need, factor * static_cast<int64_t>(chunk->nMemorySize)),
                                            INT32_MAX);
  int64_t size = doubled;
  uint8_t* block = ChunkMemory(size);
  if (!block && doubled > need) {
    size = need;
    block = ChunkMemory(size);
  }
  if (!block) {
    JPG_LOG(kJpgLogInterface, "[%s:%d] %s Memory allocated failed, using the original memory.\n");
    return 0;
  }
  if (chunk->nImageSize > 0) std::memcpy(block, chunk->pMemory, static_cast<size_t>(chunk->nImageSize));
  FreeMemory(chunk->pMemory);
  chunk->pMemory = block;
  chunk->nMemorySize = static_cast<int32_t>(size);
  JPG_LOG(kJpgLogGrowth, "[%s:%d] %s Chunk grown: nMemorySize=%d\n", chunk->nMemorySize);
  return 1;
}

// The most lines one encoded strip of this width may have, so that its MCU count still fits the
// 16-bit restart interval. It counts 8 by 8 blocks, which is never too few when MCUs are larger.
int32_t jpgZYStripCapacity(int32_t width, int32_t bitsPerPixel, int32_t qualityByte) {
  if (width < 1) return 0;
  const int32_t blocks = (width + 7) / 8;
  // A width of 2480 is 310 blocks, 65535 / 310 gives 211 block rows, and so 1688 lines before the
  // cap below.
  int32_t lines = (kMaxStripMcus / blocks) * 8;
  if (lines > kChunkLineLimit) lines = kChunkLineLimit;
  const uint32_t selector = JpegSamplingSelector(static_cast<uint8_t>(qualityByte));
  // For these selectors the line count must be a multiple of 16: 1688 becomes 1680. A strip that
  // ended inside an MCU row would close its chunk.
  if (bitsPerPixel == 24 && (selector == 2 || selector == 3)) lines = lines / 16 * 16;
  return lines;
}

namespace {

// The settings of one feed, handed down through the steps; side is already 0 or 1 here.
struct Feed {
  int32_t side, compact, jpegOutput, quality;
};

// Both the strip capacity and the encoder take their quality from here, so the line count is
// rounded for the same quality byte that the strip is encoded with.
int32_t StripQuality(const Feed& f) { return f.jpegOutput ? f.quality : kStripQualityRawOutput; }

// Encodes the lines waiting in the strip buffer as one strip and feeds it back as JPEG.
int32_t EncodeStrip(const Feed& f, int32_t compact, int32_t* pStatus) {
  JPGCropRecord& r = Side(f.side);
  const int32_t bpp = r.nChannels * 8;
  // The strip buffer holds lines packed without padding, whatever stride the caller's lines had.
  const int32_t tight = r.nImageWidth * r.nChannels;
  Ni ni;
  std::memset(&ni, 0, sizeof ni);
  ni.InImage.BitsPerPixel = static_cast<uint8_t>(bpp);
  ni.InImage.SamplePerPixel = static_cast<uint8_t>(r.nChannels);
  ni.InImage.ScanMode = r.nChannels == 1 ? 0x42 : 0x44;
  ni.OutImage.ScanMode = ni.InImage.ScanMode;
  ni.InImage.Pixel = r.nImageWidth;
  ni.InImage.Line = static_cast<uint32_t>(r.nStripLines);
  ni.InImage.BytesPerLine = tight;
  ni.InImage.XRes = static_cast<uint16_t>(r.nResolutionX);
  ni.InImage.YRes = static_cast<uint16_t>(r.nResolutionY);
  const uint8_t quality = static_cast<uint8_t>(StripQuality(f));
  ni.OutImage.Gray.Compression = ni.OutImage.Color.Compression = 2;
  ni.OutImage.Gray.JPEGQuality = ni.OutImage.Color.JPEGQuality = quality;
  uint8_t* stream = nullptr;
  uint32_t size = 0;
  int32_t msg = JpegEncoder(r.pStripBuffer, &stream, &ni, &size, pStatus);
  if (msg != kMsgSuccess) {
    JPG_LOG(kJpgLogInterface, "[%s:%d] %s Error!!Jpeg encoder failed: Out=%d, Status=%d\n", msg, *pStatus);
    FreeMemory(stream);
    return msg;
  }
  const int32_t lines = r.nStripLines;
  // This must come before the feed below: SetInputSteps encodes waiting lines ahead of a JPEG
  // strip, so a count still set would encode the same buffer again without end.
  r.nStripLines = 0;
  // If this nested feed fails it resets the side, which frees the strip buffer too; callers must
  // return at once and not go on filling it.
  msg = jpgZYSetInput(f.side, 1, f.jpegOutput, compact, f.jpegOutput, quality, stream, size, bpp, ni.InImage.Pixel,
                      lines, tight, ni.InImage.XRes, ni.InImage.YRes, pStatus);
  // The chunk has its own copy of the strip by now, so the encoder's stream can go.
  FreeMemory(stream);
  return msg;
}

// Raw lines into the strip buffer, each full buffer encoded as a strip.
int32_t FillStripBuffer(const Feed& f, const uint8_t* src, int32_t lines, int32_t srcBytesPerLine, int32_t bpp,
                        int32_t width, int32_t xRes, int32_t yRes, int32_t* pStatus) {
  JPGCropRecord& r = Side(f.side);
  if (!r.pStripBuffer) {
    // This limit also keeps the capacity above zero: 65535 pixels are 8192 blocks, which still
    // leaves 7 block rows or 56 lines, 48 after rounding to 16. With zero capacity the copy loop
    // would make no progress.
    if (width > 65535) {
      JPG_LOG(kJpgLogInterface, "[%s:%d] %s Error!!Illegal input parameters.\n");
      return Fail(kMsgBadValue, kStatusBadValue, pStatus);
    }
    const int32_t capacity = jpgZYStripCapacity(width, bpp, StripQuality(f));
    const uint64_t bytes = static_cast<uint64_t>(capacity + 16) * static_cast<uint64_t>(width) * (bpp / 8);
    uint8_t* buffer = bytes <= UINT32_MAX ? ChunkMemory(static_cast<int64_t>(bytes)) : nullptr;
    if (!buffer) {
      JPG_LOG(kJpgLogInterface, "[%s:%d] %s Jpeg low memory. Size = %d.\n",
              static_cast<int32_t>(std::min<uint64_t>(bytes, INT32_MAX)));
      return Fail(kMsgNoMemory, kStatusNoMemory, pStatus);
    }
    // Without a chunk nothing has recorded the page's geometry yet. EncodeStrip reads it from the
    // record, and SetInputSteps checks later raw pieces against it. With JPEG chunks present,
    // their values stay.
    if (!r.pFirst) {
      r.nDepth = 8;
      r.nChannels = bpp / 8;
      r.nImageWidth = width;
      r.nImageWidthStep = width * (bpp / 8);
      r.nResolutionX = xRes;
      r.nResolutionY = yRes;
    }
    r.pStripBuffer = buffer;
    r.nStripLines = 0;
    r.nStripCapacity = capacity;
  }
  const size_t lineBytes = static_cast<size_t>(width) * (bpp / 8);
  for (int32_t done = 0; done < lines;) {
    // With a capacity of 1680 and pieces of 1000 lines, the first piece just waits; the second
    // adds 680 lines, which triggers a strip, and its last 320 lines wait for the next piece or
    // for jpgZYFinishInput.
    const int32_t n = std::min(r.nStripCapacity - r.nStripLines, lines - done);
    for (int32_t i = 0; i < n; ++i)
      std::memcpy(r.pStripBuffer + static_cast<size_t>(r.nStripLines + i) * lineBytes,
                  src + static_cast<size_t>(done + i) * static_cast<size_t>(srcBytesPerLine), lineBytes);
    r.nStripLines += n;
    done += n;
    if (r.nStripLines >= r.nStripCapacity) {
      const int32_t msg = EncodeStrip(f, f.compact, pStatus);
      if (msg != kMsgSuccess) return msg;
    }
  }
  return kMsgSuccess;
}

// A raw page that turns JPEG: its raw chunks go through the strip buffer, in order.
int32_t RawChunksToStrips(const Feed& f, int32_t* pStatus) {
  // The old record is copied and its chunk list detached, so the reset clears the side without
  // freeing the chunks that are still to be read.
  JPGCropRecord saved = Side(f.side);
  Side(f.side).pFirst = nullptr;
  Side(f.side).pStripBuffer = nullptr;  // a raw side has none
  jpgZYReset(f.side);
  int32_t msg = kMsgSuccess;
  ImageChunk* c = saved.pFirst;
  while (c) {
    ImageChunk* next = c->pNext;
    // After a failure the loop goes on only to free the remaining chunks, which no record owns any
    // more.
    if (msg == kMsgSuccess) {
      if (!c->pMemory || c->nLines < 1 || saved.nImageWidthStep < 1) {
        JPG_LOG(kJpgLogInterface, "[%s:%d] %s Error!!Illegal input parameters.\n");
        msg = Fail(kMsgDamaged, kStatusAssemblyUnusable, pStatus);
      } else {
        // The geometry comes from the saved copy because the reset has zeroed the side's own
        // record.
        msg = FillStripBuffer(f, c->pMemory, c->nLines, saved.nImageWidthStep, saved.nChannels * 8,
                              saved.nImageWidth, saved.nResolutionX, saved.nResolutionY, pStatus);
      }
    }
    FreeChunk(c);
    c = next;
  }
  FreeMemory(saved.pStripBuffer);
  return msg;
}

// ---- One JPEG strip into its chunk.

// What stitching counts of a strip comes from its own headers: MCUs, segments and interval.
void CountStrip(const uint8_t* src, StripLayout* s) {
  // A strip 2480 wide and 128 lines high with 16 by 16 MCUs has 155 x 8 = 1240 MCUs; partial MCUs
  // at the right and bottom count as whole ones.
  s->mcus = static_cast<int32_t>(std::min<int64_t>(
      static_cast<int64_t>((s->sofWidth + s->mcuWidth - 1) / s->mcuWidth) * ((s->sofLines + s->mcuHeight - 1) / s->mcuHeight),
      INT32_MAX));
  s->interval = s->driPos >= 0 ? static_cast<int32_t>(Be16(src + s->driPos)) : 0;
  // Restart markers come only every interval MCUs: the headers tell how many segments follow.
  const int32_t segments = s->interval > 0 ? (s->mcus + s->interval - 1) / s->interval : 1;
  // With 1240 MCUs and an interval of 155 this gives 8 segments. The larger of this and a count
  // already found is kept; for a following strip no count was set, so the headers alone decide.
  s->segments = std::max(s->segments, segments);
}

// A strip that continues its chunk (same tables, frame and scan as the chunk's first strip,
// which the header reader checked) is read from its headers alone: stitching never decodes.
bool ReadFollowingStrip(const JPGCropRecord& r, const uint8_t* src, uint32_t size, StripLayout* s) {
  const ImageChunk* last = LastChunk(r);
  // The width needs no check of its own: it is part of the signature, so equal signatures mean
  // equal widths.
  if (!WalkHeader(src, size, s) || !last || last->nIsClosed || last->nStrips < 1 || !last->pSignature ||
      last->nSignatureSize != static_cast<int32_t>(s->signature.size()) ||
      std::memcmp(last->pSignature, s->signature.data(), s->signature.size()) != 0 || s->sofLines < 1)
    return false;
  s->bpp = 8 * s->sofComponents;
  s->width = s->sofWidth;
  s->lines = s->sofLines;
  // The resolution is taken from the page, as the strip's own is not read on this path.
  s->xRes = r.nResolutionX;
  s->yRes = r.nResolutionY;
  s->entropyEnd = EntropyEnd(src, size, s->sosEnd);
  CountStrip(src, s);
  return true;
}

int32_t ReadStrip(const JPGCropRecord& r, const uint8_t* src, uint32_t size, StripLayout* s, int32_t* pStatus) {
  if (size < kMinStripBytes) {
    JPG_LOG(kJpgLogInterface, "[%s:%d] %s Error!!Illegal input buffer: pSrc=%p, ulSrcJFIFSize=%u\n",
            static_cast<const void*>(src), size);
    return Fail(kMsgBadValue, kStatusBadValue, pStatus);
  }
  // A failed attempt may have put header bytes into the signature, so the layout is cleared before
  // the full reading; otherwise the second walk would append to them.
  if (ReadFollowingStrip(r, src, size, s)) return kMsgSuccess;
  *s = StripLayout{};
  int32_t msg = jpgGetJFIFImageInfo(src, size, &s->bpp, &s->width, &s->lines, &s->xRes, &s->yRes, &s->mcus,
                                    &s->segments, &s->interval, nullptr, nullptr, pStatus);
  if (msg != kMsgSuccess) {
    JPG_LOG(kJpgLogInterface, "[%s:%d] %s Error!! Out=0x%d, Status=0x%d\n", msg, *pStatus);
    return msg;
  }
  if (s->bpp != 8 && s->bpp != 24) {
    JPG_LOG(kJpgLogInterface, "[%s:%d] %s Error!!Bad value: BitsPerPixel=0x%d\n", s->bpp);
    return Fail(kMsgUnsupported, kStatusUnsupported, pStatus);
  }
  if (s->width < 1 || s->lines < 1 || s->xRes < 1 || s->yRes < 1) {
    JPG_LOG(kJpgLogInterface, "[%s:%d] %s Error!!Illegal input parameters.\n");
    return Fail(kMsgBadValue, kStatusBadValue, pStatus);
  }
  // A frame whose height comes later (DNL) cannot be stitched: its end would pass for data.
  if (!WalkHeader(src, size, s) || s->sofLines != s->lines || s->sofWidth != s->width) {
    JPG_LOG(kJpgLogInterface, "[%s:%d] %s Error!!Unsupport Jpeg image format.\n");
    return Fail(kMsgUnsupported, kStatusBadValue, pStatus);
  }
  s->entropyEnd = EntropyEnd(src, size, s->sosEnd);
  CountStrip(src, s);
  return kMsgSuccess;
}

bool Stitchable(const ImageChunk* c, const StripLayout& s) {
  // A raw chunk has no strips and no signature, so the strip count is tested before anything is
  // compared.
  return c->nStrips > 0 && c->nMcuHeight == s.mcuHeight && s.segments <= 1 &&
         c->nSignatureSize == static_cast<int32_t>(s.signature.size()) &&
         std::memcmp(c->pSignature, s.signature.data(), s.signature.size()) == 0;
}

// A chunk must stay one decodable stream: nothing follows a strip that does not end on an MCU
// row, has restart markers of its own, or whose interval is not the chunk's.
bool EndsChunk(const StripLayout& s) {
  const bool mcusOk = s.mcus >= 1 && s.mcus <= kMaxStripMcus;
  // With 16-line MCUs, a strip of 128 lines can be continued but one of 100 cannot: its last MCU
  // row holds 12 lines of filling that would end up inside the picture. An interval larger than
  // the strip also ends the chunk, since the decoder would expect the next marker too late.
  return !mcusOk || s.segments > 1 || s.lines % s.mcuHeight != 0 || (s.interval != 0 && s.interval != s.mcus);
}

void WriteFirstStrip(ImageChunk* c, const uint8_t* b, const StripLayout& s) {
  uint8_t* out = c->pMemory;
  size_t at = 0;
  const bool mcusOk = s.mcus >= 1 && s.mcus <= kMaxStripMcus;
  std::memcpy(out, b, s.sosPos);
  at = s.sosPos;
  // One strip becomes one restart interval. For 4960 MCUs the inserted segment ends in 13 60. It
  // goes directly before the scan header, so the offsets of the frame header and of an existing
  // DRI hold in the copy as well.
  if (s.driPos < 0 && mcusOk) {
    const uint8_t dri[6] = {0xFF, 0xDD, 0x00, 0x04, static_cast<uint8_t>(s.mcus >> 8), static_cast<uint8_t>(s.mcus)};
    std::memcpy(out + at, dri, sizeof dri);
    at += sizeof dri;
  } else if (s.driPos >= 0 && mcusOk && Be16(b + s.driPos) == 0) {
    PutBe16(out + s.driPos, static_cast<uint32_t>(s.mcus));
  }
  std::memcpy(out + at, b + s.sosPos, s.sosEnd - s.sosPos);
  at += s.sosEnd - s.sosPos;
  std::memcpy(out + at, b + s.sosEnd, s.entropyEnd - s.sosEnd);
  at += s.entropyEnd - s.sosEnd;
  out[at++] = 0xFF;
  out[at++] = 0xD9;
  c->nImageSize = static_cast<int32_t>(at);
  // Kept as an offset, not a pointer, so it still holds after the chunk's block is moved by
  // growth.
  c->nSOFHeightPos = static_cast<int32_t>(s.sofHeightPos);
  c->nMcuHeight = s.mcuHeight;
}

void AppendStrip(ImageChunk* c, const uint8_t* b, const StripLayout& s) {
  uint8_t* out = c->pMemory;
  // The chunk ends in FF D9, and changing the second byte turns its end marker into a restart
  // marker. The second strip is preceded by D0, the ninth by D7 and the tenth by D0 again, the
  // cyclic order decoders expect.
  out[c->nImageSize - 1] = static_cast<uint8_t>(0xD0 + ((c->nStrips - 1) & 7));
  size_t at = static_cast<size_t>(c->nImageSize);
  std::memcpy(out + at, b + s.sosEnd, s.entropyEnd - s.sosEnd);
  at += s.entropyEnd - s.sosEnd;
  out[at++] = 0xFF;
  out[at++] = 0xD9;
  c->nImageSize = static_cast<int32_t>(at);
}

// Steps shared by JPEG strips and raw lines once the piece is known: the chunk it goes into.
ImageChunk* ChooseChunk(JPGCropRecord& r, int32_t lines, const StripLayout* strip, bool* fresh) {
  ImageChunk* last = LastChunk(r);
  if (last && !last->nIsClosed) {
    // A taller strip would have more MCUs than the chunk's restart interval. The division gives
    // the exact strip height, because a shorter strip closes its chunk. Raw chunks keep nStrips at
    // 0 and skip this test.
    if (last->nStrips > 0 && lines > last->nLines / last->nStrips) last->nIsClosed = 1;
    // Tested before the piece is added, so a chunk that takes further pieces stays below the
    // limit. A single piece in a fresh chunk is not held to it.
    if (static_cast<int64_t>(last->nLines) + lines >= kChunkLineLimit) last->nIsClosed = 1;
    if (strip && !Stitchable(last, *strip)) last->nIsClosed = 1;
  }
  *fresh = !r.pFirst || !last || last->nIsClosed || (strip && strip->mcus > kMaxStripMcus);
  // Closing the old chunk here keeps the rule that only the last chunk of a side can be open.
  if (*fresh && last) last->nIsClosed = 1;
  return *fresh ? nullptr : last;
}

// Sets the page's geometry and zeroes its counters when the first chunk is about to be made. The
// strip buffer fields are left alone, since this can run while FillStripBuffer is still using
// them.
void StartPage(JPGCropRecord& r, int32_t isJpeg, int32_t final, int32_t compact, int32_t channels, int32_t width,
               int32_t widthStep, int32_t xRes, int32_t yRes) {
  r.nIsJpeg = isJpeg;
  r.nIsCompact = (final || (compact && isJpeg)) ? 1 : 0;
  r.nDepth = 8;
  r.nChannels = channels;
  r.nImageWidth = width;
  r.nImageWidthStep = widthStep;
  r.nResolutionX = xRes;
  r.nResolutionY = yRes;
  // Both count up as pieces arrive; nImageStripNum counts chunks, not the strips fed.
  r.nImageHeight = r.nImageStripNum = 0;
  r.nCropTop = r.nCropLeft = r.nCropRight = r.nCropBottom = 0;
  r.nOutWidth = r.nOutHeight = r.nOutWidthStep = r.nOutLines = 0;
}

int32_t LowMemory(int64_t size, int32_t* pStatus) {
  JPG_LOG(kJpgLogInterface, "[%s:%d] %s Jpeg low memory. Size = %d.\n",
          static_cast<int32_t>(std::min<int64_t>(size, INT32_MAX)));
  return Fail(kMsgNoMemory, kStatusNoMemory, pStatus);
}

int32_t PutJpegStrip(const Feed& f, int32_t final, const uint8_t* src, uint32_t size, int32_t* pStatus) {
  JPGCropRecord& r = Side(f.side);
  StripLayout s;
  int32_t msg = ReadStrip(r, src, size, &s, pStatus);
  if (msg != kMsgSuccess) return msg;
  bool fresh = false;
  ImageChunk* c = ChooseChunk(r, s.lines, &s, &fresh);
  // This must come before the chunk is created, because an empty list is what marks the first
  // piece of a page.
  if (!r.pFirst)
    StartPage(r, 1, final, f.compact, s.bpp / 8, s.width, s.width * (s.bpp / 8), s.xRes, s.yRes);
  const int64_t room = static_cast<int64_t>(size) + kStripRoomSpare;
  bool closeAfter = EndsChunk(s);
  if (fresh) {
    if (room > INT32_MAX) return LowMemory(room, pStatus);
    c = jpgZYCreateImage(f.side, static_cast<int32_t>(room));
    if (!c) return LowMemory(room, pStatus);
    c->pSignature = static_cast<uint8_t*>(AllocateMemory(static_cast<uint32_t>(s.signature.size())));
    // The chunk is already linked but has no strips; the error return makes jpgZYSetInput reset
    // the side, which frees it.
    if (!c->pSignature) return LowMemory(room, pStatus);
    std::memcpy(c->pSignature, s.signature.data(), s.signature.size());
    c->nSignatureSize = static_cast<int32_t>(s.signature.size());
    WriteFirstStrip(c, src, s);
    r.nImageStripNum += 1;
  } else {
    // Growth comes before the append, which takes pMemory afresh and writes without checking the
    // room.
    if (static_cast<int64_t>(c->nImageSize) + room > INT32_MAX || !jpgZYDoJpegResize(c, static_cast<int32_t>(room)))
      return LowMemory(room, pStatus);
    // Taller strips were already sent to a new chunk. A shorter one may still join as the last
    // segment, as the final interval of a scan may hold fewer MCUs.
    if (s.lines != c->nLines / c->nStrips) closeAfter = true;  // a shorter strip ends its chunk
    AppendStrip(c, src, s);
  }
  c->nLines += s.lines;
  c->nStrips += 1;
  // The frame header still holds the first strip's height. It is rewritten after every strip, so
  // the chunk is a complete stream at any time: three strips of 128 lines give 384.
  PutBe16(c->pMemory + c->nSOFHeightPos, static_cast<uint32_t>(c->nLines));
  if (closeAfter) c->nIsClosed = 1;
  r.nImageHeight += s.lines;
  return kMsgSuccess;
}

int32_t PutRawLines(const Feed& f, const uint8_t* src, int32_t lines, int32_t bytesPerLine, int32_t bpp,
                    int32_t width, int32_t xRes, int32_t yRes, int32_t* pStatus) {
  JPGCropRecord& r = Side(f.side);
  bool fresh = false;
  ImageChunk* c = ChooseChunk(r, lines, nullptr, &fresh);
  if (!r.pFirst) StartPage(r, 0, 0, f.compact, bpp / 8, width, bytesPerLine, xRes, yRes);
  // The page's stride, set by its first piece, decides the room, so StartPage has to run first.
  const int64_t room = static_cast<int64_t>(lines) * r.nImageWidthStep;
  if (room > INT32_MAX) return LowMemory(room, pStatus);
  if (fresh) {
    c = jpgZYCreateImage(f.side, static_cast<int32_t>(room));
    if (!c) return LowMemory(room, pStatus);
    r.nImageStripNum += 1;
  } else if (static_cast<int64_t>(c->nImageSize) + room > INT32_MAX ||
             !jpgZYDoJpegResize(c, static_cast<int32_t>(room))) {
    return LowMemory(room, pStatus);
  }
  // Every feed keeps its own stride; the chunk keeps the page's.
  const size_t lineBytes = static_cast<size_t>((static_cast<int64_t>(width) * bpp + 7) / 8);
  uint8_t* at = c->pMemory + c->nImageSize;
  // A page of 100 gray pixels per line begun with a stride of 104 gets 4 zero bytes per line, even
  // from a later piece whose own stride is 100.
  const size_t pad = static_cast<size_t>(r.nImageWidthStep) > lineBytes ? r.nImageWidthStep - lineBytes : 0;
  for (int32_t i = 0; i < lines; ++i) {
    uint8_t* line = at + static_cast<size_t>(i) * r.nImageWidthStep;
    std::memcpy(line, src + static_cast<size_t>(i) * static_cast<size_t>(bytesPerLine), lineBytes);
    if (pad) std::memset(line + lineBytes, 0, pad);  // the page's padding goes out too: never stale bytes
  }
  c->nImageSize += static_cast<int32_t>(room);
  c->nLines += lines;
  r.nImageHeight += lines;
  return kMsgSuccess;
}

// Chooses the path for one piece: a JPEG strip is stitched, raw lines go into a raw chunk or
// through the strip buffer. Once a side holds JPEG chunks or a strip buffer, later raw lines take
// the buffer too, which keeps the page in order and of one kind.
int32_t SetInputSteps(const Feed& f, int32_t isJpeg, int32_t final, const uint8_t* pSrc, uint32_t size,
                      int32_t bpp, int32_t width, int32_t lines, int32_t bytesPerLine, int32_t xRes, int32_t yRes,
                      int32_t* pStatus) {
  if (!pSrc) {
    JPG_LOG(kJpgLogInterface, "[%s:%d] %s Error!!Illegal input buffer: pSrc=%p, ulSrcJFIFSize=%u\n",
            static_cast<const void*>(pSrc), size);
    return Fail(kMsgNoBuffer, kStatusNoBuffer, pStatus);
  }
  JPGCropRecord& r = Side(f.side);
  if (isJpeg) {
    // The lines that came before this strip go first, so the page keeps its order.
    if (r.pFirst && !r.nIsJpeg) {
      const int32_t msg = RawChunksToStrips(f, pStatus);
      if (msg != kMsgSuccess) return msg;
    }
    // This runs after the raw chunks were turned into strips, because that step can leave its last
    // lines waiting in the buffer, and they belong before the new strip.
    if (r.pStripBuffer && r.nStripLines > 0) {
      const int32_t msg = EncodeStrip(f, f.compact, pStatus);
      if (msg != kMsgSuccess) return msg;
    }
    return PutJpegStrip(f, final, pSrc, size, pStatus);
  }
  if (bpp != 8 && bpp != 24) {
    JPG_LOG(kJpgLogInterface, "[%s:%d] %s Error!!Bad value: BitsPerPixel=0x%d\n", bpp);
    return Fail(kMsgUnsupported, kStatusUnsupported, pStatus);
  }
  // The strip buffer can hold lines before any chunk exists, so either one fixes the width and
  // channel count for the pieces that follow.
  const bool sideInUse = r.pFirst || r.pStripBuffer;
  if (width < 1 || lines < 1 || bytesPerLine < static_cast<int64_t>(width) * bpp / 8 || xRes < 1 || yRes < 1 ||
      (sideInUse && (width != r.nImageWidth || bpp / 8 != r.nChannels))) {
    JPG_LOG(kJpgLogInterface, "[%s:%d] %s Error!!Illegal input parameters.\n");
    return Fail(kMsgBadValue, kStatusBadValue, pStatus);
  }
  // The page's height in inches with this piece included: 3000 lines stored and 300 more at 300
  // lines per inch make 11. At the limit the page changes from raw chunks to JPEG strips.
  const bool tall = (static_cast<double>(r.nImageHeight) + lines) / yRes >= kRawPageInches;
  if ((r.pFirst && r.nIsJpeg) || f.compact || tall || r.pStripBuffer) {
    if (r.pFirst && !r.nIsJpeg) {
      const int32_t msg = RawChunksToStrips(f, pStatus);
      if (msg != kMsgSuccess) return msg;
    }
    return FillStripBuffer(f, pSrc, lines, bytesPerLine, bpp, width, xRes, yRes, pStatus);
  }
  return PutRawLines(f, pSrc, lines, bytesPerLine, bpp, width, xRes, yRes, pStatus);
}

}  // namespace

int32_t jpgZYSetInput(int32_t side, int32_t isJpeg, int32_t final, int32_t compact, int32_t jpegOutput,
                      int32_t qualityByte, const uint8_t* pSrc, uint32_t ulSrcSize, int32_t bitsPerPixel,
                      int32_t width, int32_t lines, int32_t bytesPerLine, int32_t xRes, int32_t yRes,
                      int32_t* pStatus) {
  JPG_LOG(kJpgLogSteps, "[%s:%d] %s In: lIsRearSide=%d, lIsJpeg=%d\n", side, isJpeg);
  int32_t status = kStatusNone;
  // Any nonzero side becomes 1, so the reset on failure hits the same record as the feed.
  const Feed f{side ? 1 : 0, compact, jpegOutput, qualityByte};
  const int32_t msg =
      SetInputSteps(f, isJpeg, final, pSrc, ulSrcSize, bitsPerPixel, width, lines, bytesPerLine, xRes, yRes, &status);
  if (msg != kMsgSuccess) {
    // There is no partial result: after an error all earlier pieces of this side are gone and the
    // page must be fed again from its start.
    jpgZYReset(f.side);
    JPG_LOG(kJpgLogInterface, "[%s:%d] %s Reset JpegCrop: IsRearSide=%d, msg=%d, lStatus=%d\n", f.side, msg, status);
  }
  // The steps work on a local status, so they can write through their pointer even when the caller
  // passes null.
  if (pStatus) *pStatus = status;
  JPG_LOG(kJpgLogSteps, "[%s:%d] %s Out: msg=%d, lStatus=%d\n", msg, status);
  return msg;
}

// Ends a side's input by encoding the lines still waiting as a last, usually shorter strip, then
// gives up the strip buffer. For a side that holds only raw chunks it changes nothing in them.
int32_t jpgZYFinishInput(int32_t side, int32_t jpegOutput, int32_t qualityByte, int32_t* pStatus) {
  JPG_LOG(kJpgLogSteps, "[%s:%d] %s In: lIsRearSide=%d\n", side);
  const Feed f{side ? 1 : 0, 1, jpegOutput, qualityByte};
  JPGCropRecord& r = Side(f.side);
  int32_t msg = kMsgSuccess, status = kStatusNone;
  if (r.pStripBuffer && r.nStripLines > 0) {
    msg = EncodeStrip(f, 1, &status);
    if (msg != kMsgSuccess)
      JPG_LOG(kJpgLogInterface, "[%s:%d] %s Error!!Jpeg encoder failed: Out=%d, Status=%d\n", msg, status);
  }
  // The pointer is read again from the record rather than kept from before, since a failed feed
  // inside EncodeStrip has already freed the buffer and cleared the field.
  FreeMemory(r.pStripBuffer);
  r.pStripBuffer = nullptr;
  r.nStripLines = r.nStripCapacity = 0;
  if (msg != kMsgSuccess) {
    jpgZYReset(f.side);
    JPG_LOG(kJpgLogInterface, "[%s:%d] %s Reset JpegCrop: IsRearSide=%d, msg=%d, lStatus=%d\n", f.side, msg, status);
  }
  if (pStatus) *pStatus = status;
  JPG_LOG(kJpgLogSteps, "[%s:%d] %s Out: msg=%d, lStatus=%d\n", msg, status);
  return msg;
}

}  // namespace qx
