// The QXJFIF writer: chunks of a compressed page collected behind a reserved head, the JFIF or
// JBIG headers written into that head by the final call, so no image data is copied twice.
#include "pipeline/QxJfifWriter.h"

#include <cmath>
#include <cstring>

#include "frame/StandardHuffmanTables.h"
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
// A chunk's end marker is looked for only among its last bytes.
constexpr size_t kEndSearch = 256;

constexpr uint8_t kComment[] = "QXJFIF writer 1.00 of the qxdrv KVR-8100D scan driver.";
static_assert(sizeof kComment - 1 == 54, "the comment segment holds 54 bytes of text");

// Natural-order index of each zig-zag position.
constexpr uint8_t kZigZag[64] = {
    0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
    41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
    30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

// ITU-T T.81 Annex K quantisation tables, natural order.
constexpr uint8_t kLuminanceBase[64] = {
    16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,
    14, 13, 16, 24, 40,  57,  69,  56,  14, 17, 22, 29, 51,  87,  80,  62,
    18, 22, 37, 56, 68,  109, 103, 77,  24, 35, 55, 64, 81,  104, 113, 92,
    49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99};
constexpr uint8_t kChrominanceBase[64] = {
    17, 18, 24, 47, 99, 99, 99, 99, 18, 21, 26, 66, 99, 99, 99, 99,
    24, 26, 56, 99, 99, 99, 99, 99, 47, 66, 99, 99, 99, 99, 99, 99,
    99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
    99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99};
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

bool IsJpegStart(const uint8_t* data, size_t length) {
  return length >= 4 && data[0] == 0xFF && data[1] == 0xD8 && data[2] == 0xFF;
}

// Offset of the chunk's end marker among its last bytes, or `length` when it has none.
size_t FindEnd(const uint8_t* data, size_t length) {
  const size_t first = length > kEndSearch ? length - kEndSearch : 0;
  for (size_t i = length - 1; i > first; --i) {
    if (data[i - 1] == 0xFF && data[i] == 0xD9) return i - 1;
  }
  return length;
}

// One step of a marker walk over data[pos..limit): what stands at pos, and where the next
// step starts. Segment lengths are bounded by the chunk's real length `length`.
struct MarkerStep {
  enum Kind { kByte, kStandalone, kSegment, kStop } kind;
  uint8_t marker;
  size_t next;
};

MarkerStep StepMarker(const uint8_t* data, size_t length, size_t pos) {
  if (data[pos] != 0xFF) return {MarkerStep::kByte, 0, pos + 1};
  const uint8_t marker = data[pos + 1];
  if (marker == 0xFF) return {MarkerStep::kByte, 0, pos + 1};  // a fill byte
  if (marker == 0x00 || marker == 0x01 || (marker >= 0xD0 && marker <= 0xD8))
    return {MarkerStep::kStandalone, marker, pos + 2};
  if (marker == 0xD9 || pos + 4 > length) return {MarkerStep::kStop, marker, pos};
  const size_t segmentLength = GetBE16(data + pos + 2);
  if (segmentLength < 2 || pos + 2 + segmentLength > length) return {MarkerStep::kStop, marker, pos};
  return {MarkerStep::kSegment, marker, pos + 2 + segmentLength};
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

// Copies a first JPEG chunk after its start marker to `dest`, without its APP0, APP1 and
// comment segments, and reads its frame header. Returns the bytes written.
size_t CopyFirstJpegChunk(JfifWriter* w, const uint8_t* data, size_t length, uint8_t* dest) {
  const size_t end = FindEnd(data, length);
  const size_t walkEnd = end < kMarkerWalkLimit ? end : kMarkerWalkLimit;
  const int32_t destOffset = w->used;
  size_t written = 0;
  size_t copiedTo = 2;  // source bytes before this are handled
  bool frameSeen = false;
  for (size_t pos = 2; pos + 1 < walkEnd;) {
    const MarkerStep step = StepMarker(data, length, pos);
    if (step.kind == MarkerStep::kStop) break;
    if (step.kind == MarkerStep::kSegment) {
      if (step.marker == 0xDA && frameSeen) break;
      if (step.marker == 0xC0 && pos + 10 <= step.next) {
        ReadFrameHeader(w, data, pos, step.next);
        w->frameHeightPos = destOffset + static_cast<int32_t>(written + (pos - copiedTo) + 5);
        frameSeen = true;
      } else if (step.marker == 0xE0 || step.marker == 0xE1 || step.marker == 0xFE) {
        std::memcpy(dest + written, data + copiedTo, pos - copiedTo);
        written += pos - copiedTo;
        copiedTo = step.next;
      }
    }
    pos = step.next;
  }
  std::memcpy(dest + written, data + copiedTo, length - copiedTo);
  return written + (length - copiedTo);
}

// The scan data of a later JPEG chunk: after its scan header, before its end marker. Its frame
// header may raise the page height. Empty when the chunk has no scan header.
void FindLaterScanData(JfifWriter* w, const uint8_t* data, size_t length, size_t* from, size_t* to) {
  const size_t end = FindEnd(data, length);
  *from = *to = 0;
  for (size_t pos = 2; pos + 1 < end;) {
    const MarkerStep step = StepMarker(data, length, pos);
    if (step.kind == MarkerStep::kStop) return;
    if (step.kind == MarkerStep::kSegment) {
      int32_t height = 0;
      if (step.marker == 0xC0 && ReadFrameHeight(data, pos, step.next, &height) && height > w->height)
        w->height = height;
      if (step.marker == 0xDA) {
        *from = step.next < end ? step.next : end;
        *to = end;
        return;
      }
    }
    pos = step.next;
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
  for (int k = 0; k < 64; ++k) *p++ = table[kZigZag[k]];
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

void TrimKeptJpeg(JfifWriter* w) {
  if (w->bitsPerPixel != 8 && w->bitsPerPixel != 24) return;
  JpegScanHeaders headers;
  const size_t from = kJfifHeadReserve;
  if (!ReadJpegScanHeaders(w->output + from, static_cast<size_t>(w->used) - from, &headers)) return;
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
  if (w->frameHeightPos > 0 && w->height > 0 && w->frameHeightPos + 2 <= w->used)
    JfifPutU16(static_cast<uint32_t>(w->height), w->output + w->frameHeightPos);
  TrimKeptJpeg(w);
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

  if (data && length > 0) {
    const int64_t used = w->used > 0 ? w->used : kJfifHeadReserve;
    if (!Grow(w, used + length + 2)) return kJfifNoMemory;
    const auto size = static_cast<size_t>(length);
    if (w->used == 0) {
      w->used = kJfifHeadReserve;
      std::memset(w->output, 0, kJfifHeadReserve);
      if (IsJpegStart(data, size)) {
        w->inputIsJpeg = 1;
        w->used += static_cast<int32_t>(CopyFirstJpegChunk(w, data, size, w->output + w->used));
      } else {
        Append(w, data, size);
      }
    } else if (IsJpegStart(data, size)) {
      size_t from = 0, to = 0;
      FindLaterScanData(w, data, size, &from, &to);
      Append(w, data + from, to - from);
    } else {
      Append(w, data, size);
    }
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
    const uint8_t v = entry(kLuminanceBase[i]);
    luminance[i] = v < kLuminanceLimit[i] ? v : kLuminanceLimit[i];
    chrominance[i] = entry(kChrominanceBase[i]);
  }
  return 1;
}

void JfifPutU16(uint32_t value, uint8_t* destination) {
  destination[0] = static_cast<uint8_t>(value >> 8);
  destination[1] = static_cast<uint8_t>(value);
}

}  // namespace qx
