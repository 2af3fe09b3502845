// The QXJFIF writer: chunks of a compressed page collected behind a reserved head, the JFIF or
// JBIG headers written into that head by the final call, so no image data is copied twice.
#include "pipeline/QxJfifWriter.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

#include "imagelib/JPGStandardTables.h"
#include "pipeline/JpegScanTrim.h"
#include "platform/Alloc.h"
#include "platform/ByteOrder.h"
#include "platform/Thread.h"

namespace qx {

namespace {

constexpr int64_t kMiB = 1024 * 1024;
constexpr int kAllocationTries = 100;
constexpr uint32_t kAllocationRetryMs = 10;
// The first chunk's markers are looked at only this far.
constexpr size_t kMarkerWalkLimit = 1020;

constexpr uint8_t kComment[] = "QXJFIF writer 1.00 of the qxdrv KVR-8100D scan driver.";
static_assert(sizeof kComment - 1 == 54, "the comment segment holds 54 bytes of text");

// Upper bounds of the luminance entries, natural order.
constexpr uint8_t kLuminanceLimit[64] = {
    48, 50,  54,  60,  68,  76,  84,  96,  50, 54,  60,  68,  76,  84,  96,  104,
    54, 60,  68,  76,  84,  104, 104, 104, 60, 68,  76,  84,  104, 112, 112, 112,
    68, 76,  84,  104, 120, 120, 120, 120, 76, 84,  104, 120, 120, 120, 128, 128,
    84, 104, 104, 112, 120, 128, 128, 128, 96, 104, 104, 112, 120, 128, 128, 128};



// A complete DHT segment of one table: marker, length, class and id, counts, values.
template <size_t N>
struct HuffmanSegment {
  uint8_t bytes[2 + 2 + 1 + 16 + N];
};

template <size_t N>
constexpr HuffmanSegment<N> MakeHuffmanSegment(uint8_t classAndId, const uint8_t (&bits)[16],
                                              const uint8_t (&values)[N]) {
  HuffmanSegment<N> segment{};
  constexpr size_t length = 2 + 1 + 16 + N;
  segment.bytes[0] = 0xFF;
  segment.bytes[1] = 0xC4;
  segment.bytes[2] = static_cast<uint8_t>(length >> 8);
  segment.bytes[3] = static_cast<uint8_t>(length);
  segment.bytes[4] = classAndId;
  for (size_t i = 0; i < 16; ++i) segment.bytes[5 + i] = bits[i];
  for (size_t i = 0; i < N; ++i) segment.bytes[21 + i] = values[i];
  return segment;
}

constexpr auto kDhtDcLuminance = MakeHuffmanSegment(0x00, kDcLuminanceBits, kDcValues);
constexpr auto kDhtAcLuminance = MakeHuffmanSegment(0x10, kAcLuminanceBits, kAcLuminanceValues);
constexpr auto kDhtDcChrominance = MakeHuffmanSegment(0x01, kDcChrominanceBits, kDcValues);
constexpr auto kDhtAcChrominance = MakeHuffmanSegment(0x11, kAcChrominanceBits, kAcChrominanceValues);
static_assert(sizeof kDhtDcLuminance.bytes + sizeof kDhtAcLuminance.bytes == 216);

constexpr uint8_t kScanGray[] = {0xFF, 0xDA, 0x00, 0x08, 0x01, 0x01, 0x00, 0x00, 0x3F, 0x00};
constexpr uint8_t kScanColour[] = {0xFF, 0xDA, 0x00, 0x0C, 0x03, 0x01, 0x00,
                                   0x02, 0x11, 0x03, 0x11, 0x00, 0x3F, 0x00};
constexpr uint8_t kLumaSampling[4] = {0x11, 0x21, 0x12, 0x22};
static_assert(kScanGray[6] == 0x00 && kScanColour[6] == 0x00 && kScanColour[8] == 0x11 &&
                  kScanColour[10] == 0x11,
              "the headerless walk builds tables 0 and 1 only");

constexpr size_t kJfifHeadSize = 2 + 18 + 58;
constexpr size_t kJbigHeadSize = 20;

uint8_t* AllocateWithRetries(size_t bytes) {
  for (int attempt = 0; attempt < kAllocationTries; ++attempt) {
    if (attempt > 0) SleepMs(kAllocationRetryMs);
    if (void* block = QxAlloc(bytes)) return static_cast<uint8_t*>(block);
  }
  return nullptr;
}

// The first allocation, sized from the first chunk and the page's size in 8 x 8 blocks.
int64_t FirstCapacity(const JfifWriter& w, int32_t length) {
  if (length <= 0) return length + 6 * kMiB;
  int64_t factor = 8;
  if (w.width != 0) {
    const int64_t height = w.height >= 32 ? w.height : 2048;
    const int64_t blocks = ((height + 7) / 8) * ((static_cast<int64_t>(w.width) + 7) / 8);
    factor = blocks / 135000 + 1;
  }
  const int64_t capacity = static_cast<int64_t>(length) * factor + 2 * kMiB;
  return capacity < 4 * kMiB ? 4 * kMiB : capacity;
}

// Makes room for `need` bytes in steps of 2 MiB, keeping what is stored.
bool Grow(JfifWriter* w, int64_t need) {
  if (w->capacity >= need) return true;
  if (need > INT32_MAX) return false;
  int64_t capacity = w->capacity + ((need - w->capacity + 2 * kMiB - 1) / (2 * kMiB)) * 2 * kMiB;
  if (capacity > INT32_MAX) capacity = INT32_MAX;
  uint8_t* block = AllocateWithRetries(static_cast<size_t>(capacity));
  if (!block) return false;
  std::memcpy(block, w->allocation, static_cast<size_t>(w->used));
  QxFree(w->allocation);
  w->allocation = block;
  w->output = block;
  w->capacity = static_cast<int32_t>(capacity);
  return true;
}

// Offset in the frame header segment of its height, and the bytes of a segment's start kept for
// the frame header fields.
constexpr int32_t kFrameHeightOffset = 5;
constexpr int32_t kSegmentHeadKept = sizeof(JfifStripWalk::held);
// A strip's header section is walked only this far; one that has not ended by then is broken.
constexpr int32_t kHeaderLimit = 64 * 1024;

enum StripStage : int32_t {
  kUndecided = 0,  // nothing seen, or only the first bytes of what may be a start marker
  kHeadless,       // entropy-coded or JBIG data alone
  kFirstHeaders,   // the page's headers: kept
  kScanData,       // kept
  kAfterEnd,       // a strip's end marker put out; another strip may follow and take it back
  kLaterHeaders,   // a later strip's headers: dropped
  kSkipStrip,      // a later strip whose headers are broken: dropped up to the next start marker
};

bool IsSoiPrefix(const uint8_t* bytes, size_t count) {
  static constexpr uint8_t kStart[3] = {0xFF, 0xD8, 0xFF};
  return std::memcmp(bytes, kStart, count < 3 ? count : 3) == 0;
}

// Frame-header fields of an SOF0 segment at data[pos..end); false when it is too short.
bool ReadFrameHeight(const uint8_t* data, size_t pos, size_t end, int32_t* height) {
  if (pos + 9 > end) return false;
  *height = GetBE16(data + pos + 5);
  return true;
}

void ReadFrameHeader(JfifWriter* w, const uint8_t* data, size_t pos, size_t end) {
  if (pos + 10 > end) return;
  const int32_t precision = data[pos + 4];
  const int32_t components = data[pos + 9];
  w->height = GetBE16(data + pos + 5);
  w->width = GetBE16(data + pos + 7);
  w->bitsPerPixel = components * precision;
  if (w->bitsPerPixel == 24 && pos + 12 <= end) {
    for (int32_t code = 0; code < 4; ++code) {
      if (data[pos + 11] == kLumaSampling[code]) w->samplingCode = code;
    }
  }
}

// Room for these bytes was made before the walk: a chunk never puts out more than its own
// length and what the walk held back from the chunk before.
void Put(JfifWriter* w, const uint8_t* bytes, size_t count) {
  std::memcpy(w->output + w->used, bytes, count);
  w->used += static_cast<int32_t>(count);
}

// An end marker of a strip goes out as it came; only another strip's start marker behind it
// (after fill bytes, if any) takes it back, so that the strips' scans join.
void PutStripEnd(JfifWriter* w) {
  static constexpr uint8_t kEnd[2] = {0xFF, 0xD9};
  w->strips.endAt = w->used;
  Put(w, kEnd, 2);
  w->strips.stage = kAfterEnd;
}

void BeginLaterStrip(JfifStripWalk* s) {
  ++s->laterStrips;
  s->stage = kLaterHeaders;
  s->headerBytes = 2;
  s->segmentSize = 0;
  s->heldCount = 0;
}

// A header section that breaks its own rules: the first strip's bytes go on as they are, as
// they always did; a later strip is dropped, so nothing of it lands in the scan data.
void AbandonHeaders(JfifWriter* w) {
  JfifStripWalk& s = w->strips;
  if (s.stage == kFirstHeaders) {
    if (s.segmentSize == 0) Put(w, s.held, static_cast<size_t>(s.heldCount));
    s.stage = kScanData;
  } else {
    s.stage = kSkipStrip;
  }
  s.segmentSize = 0;
  s.heldCount = 0;
}

// The first strip's markers are looked at only among its first bytes; later ones pass as they are.
bool SegmentAtStart(const JfifStripWalk& s) {
  return static_cast<size_t>(s.segmentStart) + 1 < kMarkerWalkLimit;
}

void EndSegment(JfifWriter* w) {
  JfifStripWalk& s = w->strips;
  const uint8_t marker = s.held[1];
  const size_t kept = static_cast<size_t>(s.segmentSize < kSegmentHeadKept ? s.segmentSize : kSegmentHeadKept);
  if (marker == 0xC0 && s.stage == kFirstHeaders) {
    if (SegmentAtStart(s)) ReadFrameHeader(w, s.held, 0, kept);
    if (s.frameAt != 0) w->frameHeightPos = s.frameAt;
    s.frameAt = 0;
  } else if (marker == 0xC0) {
    int32_t height = 0;
    if (ReadFrameHeight(s.held, 0, kept, &height) && height > w->height) w->height = height;
  }
  if (marker == 0xDA) s.stage = kScanData;
  s.segmentSize = 0;
  s.heldCount = 0;
}

// A strip's headers after its start marker, up to the end of its scan header. The first strip's
// go to the output but for the APP0, APP1 and comment segments among its first bytes; a later
// strip's are dropped, its frame height raising the page's. Returns the bytes used.
size_t WalkHeaders(JfifWriter* w, const uint8_t* data, size_t length) {
  JfifStripWalk& s = w->strips;
  const bool first = s.stage == kFirstHeaders;
  size_t pos = 0;
  while (pos < length && (s.stage == kFirstHeaders || s.stage == kLaterHeaders)) {
    if (s.headerBytes >= kHeaderLimit) {
      AbandonHeaders(w);
      break;
    }
    if (s.segmentSize > 0) {
      const size_t seen = static_cast<size_t>(s.headerBytes - s.segmentStart);
      const size_t left = static_cast<size_t>(s.segmentSize) - seen;
      const size_t take = left < length - pos ? left : length - pos;
      for (size_t i = 0; i < take && s.heldCount < kSegmentHeadKept; ++i) s.held[s.heldCount++] = data[pos + i];
      if (first && s.keepSegment) Put(w, data + pos, take);
      pos += take;
      s.headerBytes += static_cast<int32_t>(take);
      if (take == left) EndSegment(w);
      continue;
    }
    const uint8_t b = data[pos++];
    ++s.headerBytes;
    if (s.heldCount == 0) {
      if (b == 0xFF) {
        s.segmentStart = s.headerBytes - 1;
        s.held[s.heldCount++] = b;
      } else if (first) {
        Put(w, &b, 1);  // a stray byte between segments stays where it was
      }
      continue;
    }
    if (s.heldCount == 1) {
      if (b == 0xFF) {  // the FF before was a fill byte
        if (first) Put(w, s.held, 1);
        s.segmentStart = s.headerBytes - 1;
      } else if (b == 0x00 || b == 0x01 || (b >= 0xD0 && b <= 0xD8)) {
        if (first) {
          const uint8_t marker[2] = {0xFF, b};
          Put(w, marker, 2);
        }
        s.heldCount = 0;
      } else if (b == 0xD9) {  // the strip ends before its scan
        s.heldCount = 0;
        if (first) {
          PutStripEnd(w);
        } else {
          s.stage = kSkipStrip;
        }
      } else {
        s.held[s.heldCount++] = b;
      }
      continue;
    }
    s.held[s.heldCount++] = b;
    if (s.heldCount < 4) continue;
    const int32_t size = 2 + GetBE16(s.held + 2);
    if (size < 4) {
      AbandonHeaders(w);
      break;
    }
    const uint8_t marker = s.held[1];
    const bool atStart = SegmentAtStart(s);
    s.segmentSize = size;
    s.keepSegment = !(first && atStart && (marker == 0xE0 || marker == 0xE1 || marker == 0xFE));
    if (first && s.keepSegment) {
      // Where its height lands; it counts once the whole frame header is in.
      if (marker == 0xC0 && atStart && size >= 10) s.frameAt = w->used + kFrameHeightOffset;
      Put(w, s.held, 4);
    }
    if (size == 4) EndSegment(w);
  }
  return pos;
}

// Scan data, kept or (for a broken strip) dropped. Inside entropy-coded data an FF is followed
// only by 00, a fill FF or a restart marker, so FF D9 is the strip's end and FF D8 a strip that
// began without the end of the one before (or after the broken headers of one).
size_t WalkScan(JfifWriter* w, const uint8_t* data, size_t length) {
  JfifStripWalk& s = w->strips;
  const bool keep = s.stage == kScanData;
  size_t pos = 0;
  while (pos < length) {
    if (s.heldCount == 1) {  // an FF whose second byte is data[pos]
      s.heldCount = 0;
      if (data[pos] == 0xD9 && keep) {
        PutStripEnd(w);
        return pos + 1;
      }
      if (data[pos] == 0xD8) {
        BeginLaterStrip(&s);
        return pos + 1;
      }
      if (keep) Put(w, s.held, 1);
      continue;
    }
    // A run of scan data goes out in one piece up to the first FF that may begin a marker that
    // matters here (a start or an end), or that ends the chunk: stuffed FF 00 pairs and restart
    // markers are data, and most FFs of entropy data are those.
    size_t end = pos;
    const uint8_t* found = nullptr;
    for (;;) {
      found = static_cast<const uint8_t*>(std::memchr(data + end, 0xFF, length - end));
      if (found == nullptr) {
        end = length;
        break;
      }
      const size_t at = static_cast<size_t>(found - data);
      const uint8_t next = at + 1 < length ? data[at + 1] : 0xFF;
      if (next == 0xD8 || next == 0xD9 || next == 0xFF) {
        end = at;
        break;
      }
      end = at + 2;
      if (end >= length) {
        found = nullptr;
        break;
      }
    }
    if (keep) Put(w, data + pos, end - pos);
    pos = end;
    if (found) {
      s.held[0] = 0xFF;
      s.heldCount = 1;
      ++pos;
    }
  }
  return pos;
}

// After a strip's end marker: another strip's start takes the marker back with the fill bytes
// behind it; anything else follows it as it came.
size_t WalkAfterEnd(JfifWriter* w, const uint8_t* data, size_t length) {
  JfifStripWalk& s = w->strips;
  size_t pos = 0;
  for (; pos < length && data[pos] == 0xFF; ++pos) {
    if (s.heldCount == 1) Put(w, s.held, 1);
    s.held[0] = 0xFF;
    s.heldCount = 1;
  }
  if (pos == length) return pos;
  if (s.heldCount == 1 && data[pos] == 0xD8) {
    w->used = s.endAt;
    BeginLaterStrip(&s);
    return pos + 1;
  }
  s.stage = kScanData;  // a held FF and this byte are the scan walk's
  return pos;
}

// Appends a JPEG chunk: the first strip's headers, then the scan data of every strip, wherever
// the chunks cut the strips.
void WalkJpeg(JfifWriter* w, const uint8_t* data, size_t length) {
  for (size_t pos = 0; pos < length;) {
    switch (w->strips.stage) {
      case kFirstHeaders:
      case kLaterHeaders: pos += WalkHeaders(w, data + pos, length - pos); break;
      case kScanData:
      case kSkipStrip: pos += WalkScan(w, data + pos, length - pos); break;
      default: pos += WalkAfterEnd(w, data + pos, length - pos); break;
    }
  }
}

bool EndsWithEoi(const JfifWriter& w) {
  return w.used >= kJfifHeadReserve + 2 && w.output[w.used - 2] == 0xFF && w.output[w.used - 1] == 0xD9;
}

void Append(JfifWriter* w, const uint8_t* data, size_t length) {
  if (length == 0) return;
  if (EndsWithEoi(*w)) w->used -= 2;
  std::memcpy(w->output + w->used, data, length);
  w->used += static_cast<int32_t>(length);
}

void CloseWithEoi(JfifWriter* w) {
  if (!EndsWithEoi(*w)) {
    w->output[w->used++] = 0xFF;
    w->output[w->used++] = 0xD9;
  }
}

// The stream ends with an end marker after every chunk; one the writer adds goes again before
// the next chunk.
void CloseJpeg(JfifWriter* w) {
  w->strips.closed = EndsWithEoi(*w) ? 0 : 1;
  if (w->strips.closed) {
    w->output[w->used++] = 0xFF;
    w->output[w->used++] = 0xD9;
  }
}

uint8_t* PutBytes(uint8_t* p, const void* bytes, size_t count) {
  std::memcpy(p, bytes, count);
  return p + count;
}

// SOI, APP0 and the comment: 78 bytes.
uint8_t* PutJfifHead(uint8_t* p, const JfifWriter& w) {
  const uint8_t soiApp0[] = {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 'J', 'F', 'I', 'F', 0x00, 1, 0, 1};
  p = PutBytes(p, soiApp0, sizeof soiApp0);
  JfifPutU16(static_cast<uint32_t>(w.xDensity), p);
  JfifPutU16(static_cast<uint32_t>(w.yDensity), p + 2);
  p[4] = 0;
  p[5] = 0;
  p += 6;
  const uint8_t com[] = {0xFF, 0xFE, 0x00, 0x38};
  p = PutBytes(p, com, sizeof com);
  return PutBytes(p, kComment, sizeof kComment - 1);
}

uint8_t* PutQuantTable(uint8_t* p, uint8_t id, const uint8_t* table) {
  const uint8_t dqt[] = {0xFF, 0xDB, 0x00, 0x43, id};
  p = PutBytes(p, dqt, sizeof dqt);
  for (int k = 0; k < 64; ++k) *p++ = table[kJpgZigZag[k]];
  return p;
}

uint8_t* PutFrameHeader(uint8_t* p, const JfifWriter& w) {
  const bool colour = w.bitsPerPixel == 24;
  const uint8_t sof[] = {0xFF, 0xC0, 0x00, static_cast<uint8_t>(colour ? 17 : 11), 8};
  p = PutBytes(p, sof, sizeof sof);
  JfifPutU16(static_cast<uint32_t>(w.height), p);
  JfifPutU16(static_cast<uint32_t>(w.width), p + 2);
  p += 4;
  if (!colour) {
    const uint8_t component[] = {1, 1, 0x11, 0};
    return PutBytes(p, component, sizeof component);
  }
  const uint8_t components[] = {3, 1, kLumaSampling[w.samplingCode], 0, 2, 0x11, 1, 3, 0x11, 1};
  return PutBytes(p, components, sizeof components);
}

size_t HeadlessHeadSize(const JfifWriter& w) {
  const bool colour = w.bitsPerPixel == 24;
  return kJfifHeadSize + (colour ? 2 * 69 : 69) + (colour ? 19 : 13) + (colour ? 432 : 216) +
         (colour ? sizeof kScanColour : sizeof kScanGray);
}

// Cuts the scan data at `scanStart` after the last MCU of the frame, and moves the end marker
// behind it: the device encodes whole MCU rows past the lines the frame tells.
void TrimToFrame(JfifWriter* w, size_t scanStart, const ScanLayout& layout) {
  if (!EndsWithEoi(*w) || scanStart + 2 > static_cast<size_t>(w->used)) return;
  const size_t dataLength = static_cast<size_t>(w->used) - 2 - scanStart;
  const size_t kept = TrimScanToFrame(w->output + scanStart, dataLength, layout);
  if (kept == dataLength) return;
  w->used = static_cast<int32_t>(scanStart + kept);
  w->output[w->used++] = 0xFF;
  w->output[w->used++] = 0xD9;
}

// `sourceHeight`: the height the device's own frame header gave a page of one strip, 0 when
// unknown. A page whose device frame ends in the same row of MCUs as the frame written holds no
// row to cut, and the walk is saved.
void TrimKeptJpeg(JfifWriter* w, int32_t sourceHeight) {
  if (w->bitsPerPixel != 8 && w->bitsPerPixel != 24) return;
  JpegScanHeaders headers;
  const size_t from = kJfifHeadReserve;
  if (!ReadJpegScanHeaders(w->output + from, static_cast<size_t>(w->used) - from, &headers)) return;
  int32_t mcuHeight = 0;
  for (int32_t c = 0; c < headers.layout.componentCount; ++c) {
    mcuHeight = std::max(mcuHeight, 8 * static_cast<int32_t>(headers.layout.components[c].v));
  }
  if (sourceHeight > 0 && mcuHeight > 0 &&
      (sourceHeight + mcuHeight - 1) / mcuHeight <= (headers.layout.height + mcuHeight - 1) / mcuHeight) {
    return;
  }
  TrimToFrame(w, from + headers.scanStart, headers.layout);
}

// The walk of headerless data uses the tables and selectors of the headers this writer puts.
void TrimHeadless(JfifWriter* w) {
  const bool colour = w->bitsPerPixel == 24;
  ScanHuffmanTable dc[2], ac[2];
  if (!BuildScanHuffmanTable(kDcLuminanceBits, kDcValues, sizeof kDcValues, &dc[0]) ||
      !BuildScanHuffmanTable(kAcLuminanceBits, kAcLuminanceValues, sizeof kAcLuminanceValues, &ac[0]))
    return;
  if (colour && (!BuildScanHuffmanTable(kDcChrominanceBits, kDcValues, sizeof kDcValues, &dc[1]) ||
                 !BuildScanHuffmanTable(kAcChrominanceBits, kAcChrominanceValues,
                                        sizeof kAcChrominanceValues, &ac[1])))
    return;
  const uint8_t* scan = colour ? kScanColour : kScanGray;
  ScanLayout layout{};
  layout.width = w->width;
  layout.height = w->height;
  layout.componentCount = scan[4];
  for (int c = 0; c < layout.componentCount; ++c) {
    const uint8_t sampling = c == 0 && colour ? kLumaSampling[w->samplingCode] : 0x11;
    const uint8_t selectors = scan[6 + 2 * c];
    layout.components[c] = {static_cast<uint8_t>(sampling >> 4), static_cast<uint8_t>(sampling & 15),
                            &dc[selectors >> 4], &ac[selectors & 15]};
  }
  TrimToFrame(w, kJfifHeadReserve, layout);
}

int32_t FinishJpeg(JfifWriter* w) {
  int32_t sourceHeight = 0;
  if (w->frameHeightPos > 0 && w->height > 0 && w->frameHeightPos + 2 <= w->used) {
    if (w->strips.laterStrips == 0) sourceHeight = GetBE16(w->output + w->frameHeightPos);
    JfifPutU16(static_cast<uint32_t>(w->height), w->output + w->frameHeightPos);
  }
  TrimKeptJpeg(w, sourceHeight);
  uint8_t* start = w->output + kJfifHeadReserve - kJfifHeadSize;
  PutJfifHead(start, *w);
  w->used -= static_cast<int32_t>(kJfifHeadReserve - kJfifHeadSize);
  w->output = start;
  return 1;
}

int32_t FinishHeadless(JfifWriter* w) {
  if (w->bitsPerPixel == 1) {
    if (EndsWithEoi(*w)) w->used -= 2;
    uint8_t* p = w->output + kJfifHeadReserve - kJbigHeadSize;
    p[0] = 0;  // DL
    p[1] = 0;  // D
    p[2] = 1;  // P
    p[3] = 0;
    PutBE32(p + 4, static_cast<uint32_t>(w->width));
    PutBE32(p + 8, static_cast<uint32_t>(w->height));
    PutBE32(p + 12, 128);  // L0
    p[16] = 16;            // MX
    p[17] = 0;             // MY
    p[18] = 0;             // order
    p[19] = 0x40;          // options
    w->used -= static_cast<int32_t>(kJfifHeadReserve - kJbigHeadSize);
    w->output = p;
    return 1;
  }
  if (w->bitsPerPixel != 8 && w->bitsPerPixel != 24) return kJfifBadArgument;
  // A colour frame names table 1, so a stream without it could not be decoded.
  if (!w->luminanceTable || (w->bitsPerPixel == 24 && !w->chrominanceTable)) return kJfifBadArgument;
  TrimHeadless(w);
  const bool colour = w->bitsPerPixel == 24;
  uint8_t* start = w->output + kJfifHeadReserve - HeadlessHeadSize(*w);
  uint8_t* p = PutJfifHead(start, *w);
  p = PutQuantTable(p, 0, w->luminanceTable);
  if (colour) p = PutQuantTable(p, 1, w->chrominanceTable);
  p = PutFrameHeader(p, *w);
  p = PutBytes(p, kDhtDcLuminance.bytes, sizeof kDhtDcLuminance.bytes);
  p = PutBytes(p, kDhtAcLuminance.bytes, sizeof kDhtAcLuminance.bytes);
  if (colour) {
    p = PutBytes(p, kDhtDcChrominance.bytes, sizeof kDhtDcChrominance.bytes);
    p = PutBytes(p, kDhtAcChrominance.bytes, sizeof kDhtAcChrominance.bytes);
  }
  p = colour ? PutBytes(p, kScanColour, sizeof kScanColour) : PutBytes(p, kScanGray, sizeof kScanGray);
  w->used -= static_cast<int32_t>(start - w->output);
  w->output = start;
  return 1;
}

}  // namespace

int32_t JfifWrite(JfifWriter* w, const uint8_t* data, int32_t length, int32_t final) {
  if (!w || final < 0 || length < 0) return kJfifBadArgument;
  if (w->width < 0 || w->width > 65535 || w->height < 0 || w->height > 65535) return kJfifBadArgument;
  if (w->samplingCode < 0 || w->samplingCode > 3) return kJfifBadArgument;
  // A completed stream starts inside the reserved head; nothing more may be added to it.
  if (w->allocation && w->output != w->allocation) return kJfifBadArgument;

  if (!w->allocation) {
    int64_t capacity = FirstCapacity(*w, length);
    if (capacity > INT32_MAX) capacity = INT32_MAX;
    w->allocation = AllocateWithRetries(static_cast<size_t>(capacity));
    if (!w->allocation) return kJfifNoMemory;
    w->output = w->allocation;
    w->used = 0;
    w->capacity = static_cast<int32_t>(capacity);
  }

  JfifStripWalk& strips = w->strips;
  if (data && length > 0) {
    const int64_t used = w->used > 0 ? w->used : kJfifHeadReserve;
    if (!Grow(w, used + length + 2 + kSegmentHeadKept)) return kJfifNoMemory;
    const auto size = static_cast<size_t>(length);
    if (w->used == 0) {
      w->used = kJfifHeadReserve;
      std::memset(w->output, 0, kJfifHeadReserve);
    }
    if (strips.stage == kUndecided) {
      // The page's first bytes tell a JPEG stream from data alone; a chunk too short to tell
      // waits for the next.
      uint8_t start[4];
      size_t known = 0, taken = 0;
      for (; known < static_cast<size_t>(strips.heldCount); ++known) start[known] = strips.held[known];
      while (known < 4 && taken < size) start[known++] = data[taken++];
      const bool jpeg = IsSoiPrefix(start, known);
      if (jpeg && known < 4) {
        std::memcpy(strips.held + strips.heldCount, data, size);
        strips.heldCount += static_cast<int32_t>(size);
      } else {
        uint8_t before[4];
        const size_t beforeCount = static_cast<size_t>(strips.heldCount);
        std::memcpy(before, strips.held, beforeCount);
        strips.heldCount = 0;
        if (jpeg) {
          // The start marker is the head's own; the walk begins after it.
          w->inputIsJpeg = 1;
          strips.stage = kFirstHeaders;
          strips.headerBytes = 2;
          const size_t skipBefore = beforeCount < 2 ? beforeCount : 2;
          WalkJpeg(w, before + skipBefore, beforeCount - skipBefore);
          const size_t skipData = 2 - skipBefore;
          WalkJpeg(w, data + skipData, size - skipData);
          CloseJpeg(w);
        } else {
          strips.stage = kHeadless;
          Append(w, before, beforeCount);
          Append(w, data, size);
          CloseWithEoi(w);
        }
      }
    } else if (strips.stage == kHeadless) {
      Append(w, data, size);
      CloseWithEoi(w);
    } else {
      if (strips.closed) w->used -= 2;
      WalkJpeg(w, data, size);
      CloseJpeg(w);
    }
  }
  if (final != 0 && strips.stage == kUndecided && strips.heldCount > 0) {
    // A page shorter than a start marker is data alone.
    strips.stage = kHeadless;
    Append(w, strips.held, static_cast<size_t>(strips.heldCount));
    strips.heldCount = 0;
    CloseWithEoi(w);
  }

  if (final == 0) return 1;
  if (w->used < kJfifHeadReserve) return kJfifNothingWritten;
  if (w->bitsPerPixel != 1 && w->bitsPerPixel != 8 && w->bitsPerPixel != 24) return kJfifBadArgument;
  return w->inputIsJpeg ? FinishJpeg(w) : FinishHeadless(w);
}

void JfifFree(JfifWriter* w) {
  if (!w) return;
  QxFree(w->allocation);
  *w = JfifWriter{};
}

JfifWriter* JfifCreate() { return new (std::nothrow) JfifWriter{}; }

void JfifDestroy(JfifWriter** writer) {
  if (writer == nullptr || *writer == nullptr) return;
  JfifFree(*writer);
  delete *writer;
  *writer = nullptr;
}

int32_t JfifQuantTables(int32_t quality, int32_t components, int32_t samplingCode, int32_t width,
                        int32_t height, uint8_t* luminance, uint8_t* chrominance) {
  if (!luminance || !chrominance || (components != 1 && components != 3)) return -1;
  float factor = 1.0f;
  if (components == 3) {
    switch (samplingCode) {
      case 0: factor = 1.0f; break;
      case 1:
      case 2: factor = 1.6f; break;
      case 3: factor = 3.0f; break;
      default: return -1;
    }
  }
  int64_t blocks = ((static_cast<int64_t>(width) + 7) / 8) * ((static_cast<int64_t>(height) + 7) / 8);
  if (blocks < 40000) blocks = 40000;
  float scale = factor * 9.0f * 135000.0f / static_cast<float>(blocks) *
                static_cast<float>(quality > 1 ? quality : 1) / 6.0f;
  if (scale < 1.0f) scale = 1.0f;
  if (scale > 255.0f) scale = 255.0f;
  const float rounding = scale > 1.0f ? std::trunc(scale) - 1.0f : 0.0f;
  auto entry = [&](uint8_t base) {
    float v = std::trunc((static_cast<float>(base) + rounding) / scale);
    if (v < 4.0f) v = 4.0f;
    if (v > 255.0f) v = 255.0f;
    return static_cast<uint8_t>(v);
  };
  for (int i = 0; i < 64; ++i) {
    const uint8_t v = entry(kLuminanceQuant[i]);
    luminance[i] = v < kLuminanceLimit[i] ? v : kLuminanceLimit[i];
    chrominance[i] = entry(kChrominanceQuant[i]);
  }
  return 1;
}

void JfifPutU16(uint32_t value, uint8_t* destination) {
  destination[0] = static_cast<uint8_t>(value >> 8);
  destination[1] = static_cast<uint8_t>(value);
}

}  // namespace qx
