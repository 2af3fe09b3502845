// The own codec's JPEG header reader.
#include "imagelib/JPGDecoder.h"

#include <cstring>


#include "imagelib/Interface.h"
#include "imagelib/JPGDecoderSIMD.h"

namespace qx {

namespace {
// Reads a JPEG stream into a codec context: frame size, sampling, tables, resolutions and the
// entropy data, split at restart markers into a list of chunks. jpgReadJFIFInfo loops over
// jpgNextMarker and hands segments to their readers, which move the shared position on;
// CopyEntropy returns to that loop at each restart marker. Only when the loop is done are the
// dimensions checked and, for a full read, the decoding tables built. The context must start
// zeroed, because the readers take a non-null pointer or a non-zero frameMarker as something
// already read.
constexpr char kJpgUnit[] = ".\\JPGDecoder";

constexpr int32_t kOk = JPGMsg_Ok;
constexpr int32_t kDamaged = JPGMsg_DamagedHeader;
constexpr int32_t kUnsupported = JPGMsg_Unsupported;

// Gives the same code as DataDamaged; only the log line tells the two apart.
int32_t HeaderDamaged() {
  JPG_LOG(kJpgLogInterface, "[%s:%d] %s Error!!Damaged Jpeg header data. MSGOut: %d\n", kDamaged);
  return kDamaged;
}
int32_t DataDamaged() {
  JPG_LOG(kJpgLogInterface, "[%s:%d] %s Error!!Damaged Jpeg data. MSGOut: %d\n", kDamaged);
  return kDamaged;
}
int32_t Refused(int32_t code) {
  JPG_LOG(kJpgLogInterface, "[%s:%d] %s Error!!MSGOut: %d\n", code);
  return code;
}

// `limit` is the end of the segment or of the data. On failure the position stays where it was.
bool ReadByte(const uint8_t* s, uint32_t limit, uint32_t* pos, uint32_t* value) {
  if (*pos >= limit) return false;
  *value = s[(*pos)++];
  return true;
}

// Reads a segment's length at *pos; *segEnd is where the segment ends. False for a length below
// 2 or a segment that runs past the data.
bool OpenSegment(const uint8_t* s, uint32_t size, uint32_t* pos, uint32_t* segEnd) {
  // The length counts its own two bytes, so the end is measured from here. A length of 17 at
  // position 100 gives the end 117, with the content starting at 102.
  const uint32_t lengthPos = *pos;
  uint32_t length = 0;
  // The 64-bit sum below cannot wrap, so a segment reaching past the data is caught even for
  // positions near the 32-bit limit.
  if (!jpgRead16BE(s, size, pos, &length) || length < 2) return false;
  if (static_cast<uint64_t>(lengthPos) + length > size) return false;
  *segEnd = lengthPos + length;
  return true;
}

// Waits for memory like every jpgAllocateRetry call. The table then belongs to the context slot
// the caller stores it in.
void* AllocTable(size_t size) {
  void* table = jpgAllocateRetry(static_cast<uint32_t>(size));
  if (!table)
    JPG_LOG(kJpgLogInterface, "[%s:%d] %s Error!!MSGOut: %d, Allocate size: %d\n", JPGMsg_Memory,
            static_cast<int>(size));
  return table;
}

// Takes the baseline frame only: 8-bit samples and one or three components. A height of 0 is
// accepted here because a DNL segment may supply it after the scan; jpgReadJFIFInfo makes the
// final check. frameMarker is set last, and a non-zero value tells ReadScan that a complete frame
// came before it.
int32_t ReadFrame(JPGCodecContext* c, const uint8_t* s, uint32_t size, uint32_t* pos) {
  uint32_t end = 0, precision = 0, height = 0, width = 0, count = 0;
  if (!OpenSegment(s, size, pos, &end)) return HeaderDamaged();
  // One frame per stream: a second one could change the components under a scan already read.
  if (c->frameMarker != 0) return HeaderDamaged();
  if (!ReadByte(s, end, pos, &precision)) return HeaderDamaged();
  if (precision != 8) return Refused(kUnsupported);
  if (!jpgRead16BE(s, end, pos, &height) || !jpgRead16BE(s, end, pos, &width) || !ReadByte(s, end, pos, &count))
    return HeaderDamaged();
  if (count != 1 && count != 3) return Refused(kUnsupported);
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t id = 0, hv = 0, tq = 0;
    if (!ReadByte(s, end, pos, &id) || !ReadByte(s, end, pos, &hv) || !ReadByte(s, end, pos, &tq))
      return HeaderDamaged();
    const uint32_t h = hv >> 4, v = hv & 0x0F;
    if (h == 0 || v == 0 || tq > 3) return HeaderDamaged();
    // Factors of at most 2 keep a component at four 8x8 blocks per MCU, which is what the 256
    // coefficients of EcsBlockArea hold.
    if (h > 2 || v > 2) return Refused(kUnsupported);
    // A single component forms a non-interleaved scan whose MCU is one block, whatever its
    // factors say.
    c->hSampling[i] = static_cast<uint8_t>(count == 1 ? 1 : h);
    c->vSampling[i] = static_cast<uint8_t>(count == 1 ? 1 : v);
    c->quantSelector[i] = static_cast<uint8_t>(tq);
  }
  c->precision = 8;
  c->height = static_cast<int32_t>(height);
  c->width = static_cast<int32_t>(width);
  c->components = static_cast<int32_t>(count);
  c->frameMarker = kJpgFrameBaseline;
  *pos = end;
  return kOk;
}

// One segment may carry several tables, so the loop runs until its end. Each table takes 1 + 16 +
// sum bytes: a single table with 12 codes makes a segment length of 2 + 29 = 31. A slot defined
// again keeps its block and gets the new content.
int32_t ReadHuffman(JPGCodecContext* c, const uint8_t* s, uint32_t size, uint32_t* pos) {
  uint32_t end = 0;
  if (!OpenSegment(s, size, pos, &end)) return HeaderDamaged();
  while (*pos < end) {
    uint32_t classId = 0;
    ReadByte(s, end, pos, &classId);
    const uint32_t id = classId & 0x0F;
    // After this check the 16 counts can be read without testing each byte.
    if (id > 3 || end - *pos < 16) return HeaderDamaged();
    // The high half of the byte picks the class: 0 is a DC table, and other values go to the AC
    // slots.
    JPGHuffTable** slot = (classId >> 4) == 0 ? &c->dc[id] : &c->ac[id];
    if (!*slot && !(*slot = static_cast<JPGHuffTable*>(AllocTable(sizeof(JPGHuffTable))))) return JPGMsg_Memory;
    JPGHuffTable* t = *slot;
    std::memset(t, 0, sizeof *t);
    int32_t sum = 0;
    for (int n = 0; n < 16; ++n) sum += (t->bits[n] = s[(*pos)++]);
    // Must come before the copy: the first test bounds the write into huffval, the second the read
    // from the segment.
    if (sum > kJpgMaxHuffCodes || static_cast<uint32_t>(sum) > end - *pos) return HeaderDamaged();
    t->codeCount = sum;
    std::memcpy(t->huffval, s + *pos, static_cast<size_t>(sum));
    *pos += static_cast<uint32_t>(sum);
    if (!jpgHuffTableIsValid(t)) return HeaderDamaged();
  }
  return kOk;
}

// Each table takes 65 bytes, so two in one segment give a length of 2 + 130 = 132. A slot defined
// again is overwritten in place.
int32_t ReadQuant(JPGCodecContext* c, const uint8_t* s, uint32_t size, uint32_t* pos) {
  uint32_t end = 0;
  if (!OpenSegment(s, size, pos, &end)) return HeaderDamaged();
  while (*pos < end) {
    uint32_t pqTq = 0;
    ReadByte(s, end, pos, &pqTq);
    if ((pqTq >> 4) != 0) return Refused(kUnsupported);  // 16-bit table
    const uint32_t id = pqTq & 0x0F;
    if (id > 3 || end - *pos < 64) return HeaderDamaged();
    if (!c->quant[id] && !(c->quant[id] = static_cast<JPGQuantTable*>(AllocTable(sizeof(JPGQuantTable)))))
      return JPGMsg_Memory;
    JPGQuantTable* t = c->quant[id];
    std::memset(t, 0, sizeof *t);
    // The stream lists the values in zigzag order; kJpgZigZag gives the place in `raw` for the
    // k-th of them.
    for (int k = 0; k < 64; ++k) t->raw[kJpgZigZag[k]] = s[(*pos)++];
  }
  return kOk;
}

// DRI and DNL: one 16-bit value.
int32_t ReadValueSegment(const uint8_t* s, uint32_t size, uint32_t* pos, int32_t* target) {
  // The caller picks the target: restartInterval for DRI, the height for DNL. A DNL therefore
  // replaces the height that the frame header gave.
  uint32_t end = 0, value = 0;
  if (!OpenSegment(s, size, pos, &end) || !jpgRead16BE(s, end, pos, &value)) return HeaderDamaged();
  *target = static_cast<int32_t>(value);
  *pos = end;
  return kOk;
}

// Both this and ReadExif write the context's resolutions, so the later segment in the stream wins.
// An APP0 without the JFIF identifier ends the read with an error, whereas ReadExif only notes a
// foreign APP1 and goes on.
int32_t ReadJfif(JPGCodecContext* c, const uint8_t* s, uint32_t size, uint32_t* pos) {
  uint32_t end = 0, jf = 0, ifv = 0, x = 0, y = 0;
  if (!OpenSegment(s, size, pos, &end)) return DataDamaged();
  // The two words are the letters "JF" and "IF".
  if (!jpgRead16BE(s, end, pos, &jf) || !jpgRead16BE(s, end, pos, &ifv) || jf != 0x4A46 || ifv != 0x4946)
    return DataDamaged();
  if (end - *pos < 4) return DataDamaged();
  *pos += 4;  // terminator, version, unit byte
  if (!jpgRead16BE(s, end, pos, &x) || !jpgRead16BE(s, end, pos, &y)) return DataDamaged();
  c->xResolution = x;
  c->yResolution = y;
  // A thumbnail may follow; its bytes are image data, not markers.
  *pos = end;
  return kOk;
}

// Exif resolutions. An entry count or offset that leaves the segment is not followed: the walk
// stops at the segment's end, and an entry whose value lies outside is passed over.
int32_t ReadExif(JPGCodecContext* c, const uint8_t* s, uint32_t size, uint32_t* pos, int32_t* running) {
  uint32_t end = 0;
  if (!OpenSegment(s, size, pos, &end)) return DataDamaged();
  static const uint8_t kExif0[6] = {'E', 'x', 'i', 'f', 0, 0};
  static const uint8_t kExifFF[6] = {'E', 'x', 'i', 'f', 0, 0xFF};
  if (end - *pos < 6 || (std::memcmp(s + *pos, kExif0, 6) != 0 && std::memcmp(s + *pos, kExifFF, 6) != 0)) {
    // An XMP packet or other APP1: noted as damage, the rest of the stream still read.
    *running = DataDamaged();
    *pos = end;
    return kOk;
  }
  *pos += 6;
  // Offsets inside Exif data count from this byte-order mark, not from the start of the segment.
  const uint32_t tiff = *pos;
  uint32_t order = 0, magic = 0;
  if (!jpgRead16BE(s, end, pos, &order) || !jpgRead16BE(s, end, pos, &magic)) return DataDamaged();
  bool (*read16)(const uint8_t*, uint32_t, uint32_t*, uint32_t*) = nullptr;
  bool (*read32)(const uint8_t*, uint32_t, uint32_t*, uint32_t*) = nullptr;
  // Both words were read big-endian before the order was known, so the little-endian form of 42
  // shows up as 0x2A00. From here on the chosen readers handle either order through one signature.
  if (order == 0x4D4D && magic == 0x002A) {
    read16 = jpgRead16BE;
    read32 = jpgRead32BE;
  } else if (order == 0x4949 && magic == 0x2A00) {
    read16 = jpgRead16;
    read32 = jpgRead32;
  } else {
    return DataDamaged();
  }
  // Turns an Exif offset into a stream position, refusing one at or past the segment's end. The
  // sum is made in 64 bits because the offset is an arbitrary 32-bit value from the stream.
  auto at = [&](uint32_t offset, uint32_t* p) {
    if (static_cast<uint64_t>(tiff) + offset >= end) return false;
    *p = tiff + offset;
    return true;
  };
  uint32_t ifdOffset = 0, entries = 0, p = 0;
  if (read32(s, end, pos, &ifdOffset) && at(ifdOffset, &p) && read16(s, end, &p, &entries)) {
    // An entry is 12 bytes: tag 2, type 2, count 4, value 4. The bound is tested before each
    // entry, so an exaggerated count stops at the segment's end.
    for (uint32_t i = 0; i < entries && end - p >= 12; ++i) {
      uint32_t tag = 0, valueOffset = 0, q = 0, num = 0, den = 0;
      read16(s, end, &p, &tag);
      // 282 and 283 are the TIFF tags for the horizontal and vertical resolution. Skipping 10
      // bytes after the tag, or 6 and then reading 4, both end at the next entry, so the
      // `continue` below needs no further step.
      if (tag != 282 && tag != 283) {
        p += 10;
        continue;
      }
      p += 6;  // type and count
      read32(s, end, &p, &valueOffset);
      if (!at(valueOffset, &q) || !read32(s, end, &q, &num) || !read32(s, end, &q, &den)) continue;
      // The value is a fraction: 720000 / 10000 gives 72, with any remainder dropped. A
      // denominator of 0 yields the numerator instead of a division by zero.
      const uint32_t resolution = den ? num / den : num;
      (tag == 282 ? c->xResolution : c->yResolution) = resolution;
    }
  }
  *pos = end;
  return kOk;
}

// Empty runs are normal, for example when two markers follow each other directly, and add nothing.
void AppendRun(EcsChunk* chunk, const uint8_t* s, uint32_t from, uint32_t to) {
  if (to <= from) return;
  uint32_t n = to - from;
  const uint32_t room = chunk->capacity - chunk->bytePos;
  if (n > room) n = room;  // cannot happen: a chunk holds all bytes left when it was made
  std::memcpy(chunk->data + chunk->bytePos, s + from, n);
  chunk->bytePos += n;
}

// Closes a full chunk: its data move to a block of exactly their size (+8 spare).
void CloseChunk(EcsChunk* chunk) {
  // Each chunk starts with room for all the data left, so keeping those blocks would add up:
  // 1,000,000 bytes in ten equal intervals would hold about 5,500,000. The smaller copy is
  // optional, hence the plain AllocateMemory without waiting; if it fails, the big block stays in
  // use.
  const uint32_t used = chunk->bytePos;
  if (auto* exact = static_cast<uint8_t*>(AllocateMemory(used + 8))) {
    std::memcpy(exact, chunk->data, used);
    FreeMemory(chunk->data);
    chunk->data = exact;
  }
  // From here on `capacity` means the segment's size, and `bytePos` changes from the fill position
  // to the decoder's read position.
  chunk->capacity = used;
  chunk->bytePos = 0;
}

// jpgCreateECS also counts the chunk in the context; linking it into the list is left to the
// caller.
EcsChunk* NewChunk(JPGCodecContext* c, uint32_t capacity) {
  EcsChunk* chunk = jpgCreateECS(capacity, &c->chunkCount);
  if (!chunk) JPG_LOG(kJpgLogInterface, "[%s:%d] %s Error!!MSGOut: %d, Allocate ECS\n", JPGMsg_Memory);
  return chunk;
}

// Copies entropy data from *pos into the current chunk, unstuffing FF 00, up to the next
// restart marker, EOI or DNL (left for the main loop) or the end of the data (*ended).
int32_t CopyEntropy(JPGCodecContext* c, const uint8_t* s, uint32_t size, uint32_t* pos, bool* ended) {
  // Data are copied in runs: runStart is the first byte not yet copied, and each marker found
  // closes or extends the run. For 12 FF 00 34 the first run is 12 FF, and the next one starts at
  // 34.
  EcsChunk* chunk = c->chunkCurrent;
  uint32_t runStart = *pos;
  for (;;) {
    const int32_t m = *pos < size ? jpgNextMarker(s, pos, size) : -1;
    if (m == -1) {
      // Data that stop without an EOI are accepted: what is there goes into the chunk, and
      // `*ended` finishes the main loop.
      AppendRun(chunk, s, runStart, size);
      *pos = size;
      *ended = true;
      return kOk;
    }
    if (m == 0) {
      AppendRun(chunk, s, runStart, *pos - 1);  // keeps the FF, drops the 00
      runStart = *pos;
      continue;
    }
    if (m >= 0xD0 && m <= 0xD7) {
      *pos -= 2;
      AppendRun(chunk, s, runStart, *pos);
      // The marker stays unread in either case. The main loop reads it, moves past it and calls
      // CopyEntropy again, so an empty interval cannot make the two loop forever.
      if (chunk->bytePos == 0) return kOk;  // an empty interval adds no chunk
      CloseChunk(chunk);
      // Unstuffing only shortens the data, so the bytes left in the stream are always room enough.
      EcsChunk* next = NewChunk(c, size - *pos);
      if (!next) return JPGMsg_Memory;
      chunk->next = next;
      c->chunkCurrent = next;
      return kOk;
    }
    if (m == 0xD9 || m == 0xDC) {
      *pos -= 2;
      AppendRun(chunk, s, runStart, *pos);
      return kOk;
    }
    // Any other marker inside the data: kept as data, decoded as far as it goes.
    AppendRun(chunk, s, runStart, *pos);
    runStart = *pos;
    JPG_LOG(kJpgLogInterface, "[%s:%d] %s Error!!Damaged Jpeg data\n");
  }
}

// Accepts one sequential scan that holds all components of the frame, then copies its data up to
// the first restart or end marker. The later intervals are fetched by the main loop.
int32_t ReadScan(JPGCodecContext* c, const uint8_t* s, uint32_t size, uint32_t* pos, bool* ended) {
  uint32_t end = 0, count = 0;
  if (!OpenSegment(s, size, pos, &end)) return HeaderDamaged();
  // One scan per stream, after its frame.
  if (c->chunkHead || c->frameMarker == 0) return HeaderDamaged();
  if (!ReadByte(s, end, pos, &count)) return HeaderDamaged();
  if (static_cast<int32_t>(count) != c->components) return Refused(kUnsupported);
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t selector = 0, tables = 0;
    if (!ReadByte(s, end, pos, &selector) || !ReadByte(s, end, pos, &tables)) return HeaderDamaged();
    // Selectors index arrays of four tables. Whether the tables exist is checked later by
    // TablesPresent, once the whole stream has been read.
    if ((tables >> 4) > 3 || (tables & 0x0F) > 3) return HeaderDamaged();
    c->dcSelector[i] = static_cast<uint8_t>(tables >> 4);
    c->acSelector[i] = static_cast<uint8_t>(tables & 0x0F);
  }
  uint32_t ss = 0, se = 0, a = 0;
  if (!ReadByte(s, end, pos, &ss) || !ReadByte(s, end, pos, &se) || !ReadByte(s, end, pos, &a))
    return HeaderDamaged();
  // A sequential scan covers coefficients 0 to 63 in one pass without successive approximation;
  // other values belong to progressive streams.
  if (ss != 0 || se != 63 || a != 0) return Refused(kUnsupported);
  *pos = end;
  c->chunkCount = 0;
  EcsChunk* first = NewChunk(c, size - *pos);
  if (!first) return JPGMsg_Memory;
  // The list is anchored in the context before any copying, so the chunks stay reachable when
  // CopyEntropy fails.
  c->chunkHead = c->chunkCurrent = first;
  return CopyEntropy(c, s, size, pos, ended);
}

// Every component must name tables that are present before decoding can use them.
bool TablesPresent(const JPGCodecContext* c) {
  // Run only for a full read; a header query succeeds without tables.
  for (int i = 0; i < c->components; ++i) {
    const uint8_t q = c->quantSelector[i], dc = c->dcSelector[i], ac = c->acSelector[i];
    if (q > 3 || dc > 3 || ac > 3 || !c->quant[q] || !c->dc[dc] || !c->ac[ac]) return false;
  }
  return true;
}

}  // namespace

// The bytes 01 2C give 300. The remaining length is compared instead of adding 2 to the position,
// which could wrap. On failure neither the position nor the value changes.
bool jpgRead16BE(const uint8_t* s, uint32_t limit, uint32_t* pos, uint32_t* value) {
  if (*pos >= limit || limit - *pos < 2) return false;
  *value = (static_cast<uint32_t>(s[*pos]) << 8) | s[*pos + 1];
  *pos += 2;
  return true;
}

// The four-byte form of jpgRead16BE, with the same rules on failure.
bool jpgRead32BE(const uint8_t* s, uint32_t limit, uint32_t* pos, uint32_t* value) {
  if (*pos >= limit || limit - *pos < 4) return false;
  *value = (static_cast<uint32_t>(s[*pos]) << 24) | (static_cast<uint32_t>(s[*pos + 1]) << 16) |
           (static_cast<uint32_t>(s[*pos + 2]) << 8) | s[*pos + 3];
  *pos += 4;
  return true;
}

// Low byte first: 2C 01 gives 300. ReadExif uses it for data marked as little-endian.
bool jpgRead16(const uint8_t* s, uint32_t limit, uint32_t* pos, uint32_t* value) {
  if (*pos >= limit || limit - *pos < 2) return false;
  *value = s[*pos] | (static_cast<uint32_t>(s[*pos + 1]) << 8);
  *pos += 2;
  return true;
}

// Shares its signature with jpgRead32BE so that ReadExif can choose either through a pointer.
bool jpgRead32(const uint8_t* s, uint32_t limit, uint32_t* pos, uint32_t* value) {
  if (*pos >= limit || limit - *pos < 4) return false;
  *value = s[*pos] | (static_cast<uint32_t>(s[*pos + 1]) << 8) | (static_cast<uint32_t>(s[*pos + 2]) << 16) |
           (static_cast<uint32_t>(s[*pos + 3]) << 24);
  *pos += 4;
  return true;
}

// Returns the byte after the next FF and leaves the position behind it, or returns -1 at the end
// of the data. The result is 0 for a stuffed FF 00, which CopyEntropy depends on. APP2 to APP15
// and comment segments are skipped here and normally never reach the callers.
int32_t jpgNextMarker(const uint8_t* s, uint32_t* pos, uint32_t size) {
  for (;;) {
    if (*pos >= size) return -1;
    // The entropy data are long runs without FF: found with one library scan.
    const void* ff = std::memchr(s + *pos, 0xFF, size - *pos);
    if (!ff) {
      *pos = size;
      return -1;
    }
    *pos = static_cast<uint32_t>(static_cast<const uint8_t*>(ff) - s) + 1;
    if (*pos >= size) return -1;
    const uint8_t m = s[(*pos)++];
    if ((m >= 0xE2 && m <= 0xEF) || m == 0xFE) {
      const uint32_t lengthPos = *pos;
      uint32_t length = 0;
      // A segment that reaches or passes the end of the data leaves nothing to search, so its own
      // marker is returned with the position at the end, which stops the main loop.
      if (!jpgRead16BE(s, size, pos, &length) || static_cast<uint64_t>(lengthPos) + length >= size) {
        *pos = size;
        return m;
      }
      *pos = lengthPos + length;
      continue;
    }
    if (m == 0xFF) {
      // For FF FF D8 the position goes back to the second FF, and the next round returns D8. One
      // byte has still been consumed, so the search always moves forward.
      --*pos;  // a fill byte: this FF may start the marker
      continue;
    }
    return m;
  }
}

// A header-only call also walks through the scan data, so a height given by a DNL after the scan
// is included. On an error the chunks and tables read so far stay in the context; nothing is
// released here.
int32_t jpgReadJFIFInfo(JPGCodecContext* c, const uint8_t* s, uint32_t size, int32_t headerOnly) {
  JPG_LOG(kJpgLogInner, "[%s:%d] %s In: size=%u, headerOnly=%d\n", size, headerOnly);
  if (!c || !s || size == 0) return Refused(JPGMsg_BadValue);
  int32_t running = kOk;
  uint32_t pos = 0;
  bool ended = false;
  while (pos < size && !ended) {
    const int32_t m = jpgNextMarker(s, &pos, size);
    int32_t r = kOk;
    switch (m) {
      case -1:
        // Reached when bytes remain but no marker is found in them. A stream whose last segment
        // ends exactly at its end leaves the loop normally instead.
        return DataDamaged();
      case 0xC0:
        r = ReadFrame(c, s, size, &pos);
        break;
      case 0xC1: case 0xC2: case 0xC3: case 0xC5: case 0xC6: case 0xC7:
      case 0xC9: case 0xCA: case 0xCB: case 0xCD: case 0xCE: case 0xCF:
        r = Refused(kUnsupported);
        break;
      case 0xC4:
        r = ReadHuffman(c, s, size, &pos);
        break;
      case 0xDB:
        r = ReadQuant(c, s, size, &pos);
        break;
      case 0xDD:
        r = ReadValueSegment(s, size, &pos, &c->restartInterval);
        break;
      case 0xDC:
        r = ReadValueSegment(s, size, &pos, &c->height);
        break;
      case 0xE0:
        r = ReadJfif(c, s, size, &pos);
        break;
      case 0xE1:
        r = ReadExif(c, s, size, &pos, &running);
        break;
      case 0xDA:
        r = ReadScan(c, s, size, &pos, &ended);
        break;
      case 0xD0: case 0xD1: case 0xD2: case 0xD3: case 0xD4: case 0xD5: case 0xD6: case 0xD7:
        // Before the scan there is no data to split: the marker is passed over.
        if (c->chunkCurrent) r = CopyEntropy(c, s, size, &pos, &ended);
        break;
      case 0xD9:
        ended = true;
        break;
      // Markers without a reader, such as the SOI at the start, are passed over.
      default:
        break;
    }
    // Codes below 1 are errors and stop the read. Damage noted by ReadExif travels in `running`
    // instead and does not.
    if (r < 1) return r;
  }
  if (c->chunkCurrent) {  // the last chunk ends where its data end
    c->chunkCurrent->capacity = c->chunkCurrent->bytePos;
    c->chunkCurrent->bytePos = 0;
  }

  // Fields left at zero because no frame was read fail here too, as does a height that neither the
  // frame nor a DNL supplied.
  if (c->components < 1 || c->precision < 8 || c->width < 1 || c->height < 1) return HeaderDamaged();
  int maxH = 1, maxV = 1;
  for (int i = 0; i < c->components; ++i) {
    if (c->hSampling[i] > maxH) maxH = c->hSampling[i];
    if (c->vSampling[i] > maxV) maxV = c->vSampling[i];
  }
  // Factors of 2x1 for the first component and 1x1 for the others give an MCU of 16 x 8 pixels.
  c->mcuWidth = 8 * maxH;
  c->mcuHeight = 8 * maxV;
  if (headerOnly) {
    JPG_LOG(kJpgLogInner, "[%s:%d] %s MSGOut: %d\n", running);
    // May carry the damage code noted by ReadExif although the dimensions have been filled in.
    return running;
  }

  // A scan without a single data byte leaves one chunk of size 0.
  if (!c->chunkHead || (c->chunkCount == 1 && c->chunkHead->capacity == 0)) return HeaderDamaged();
  if (!TablesPresent(c)) return HeaderDamaged();
  for (int i = 0; i < c->components; ++i) {
    // How often a sample is repeated to fill the MCU. With an MCU 16 wide, a factor of 2 gives 1
    // and a factor of 1 gives 2; since factors are only 1 or 2, the division leaves no remainder.
    c->hReplication[i] = static_cast<uint8_t>((c->mcuWidth / 8) / c->hSampling[i]);
    c->vReplication[i] = static_cast<uint8_t>((c->mcuHeight / 8) / c->vSampling[i]);
  }
  // Builds every table that was read, including those no component names, so an unused table that
  // cannot be built also fails the read.
  for (int i = 0; i < 4; ++i) {
    int32_t r = kOk;
    if (c->quant[i] && (r = jpgBuildQuantTb(0, c->quant[i], 12)) < 1) return r;
    if (c->dc[i] && (r = jpgBuildHuffTb(c->dc[i])) < 1) return r;
    if (c->ac[i] && (r = jpgBuildHuffTb(c->ac[i])) < 1) return r;
  }
  c->zeroPosition = static_cast<uint8_t*>(AllocTable(kJpgZeroPositionSize));
  if (!c->zeroPosition) return JPGMsg_Memory;
  const int32_t result = jpgBuildZeroPositionTable(c->zeroPosition);
  // Filling left this at the last chunk; it goes back to the first one.
  c->chunkCurrent = c->chunkHead;
  JPG_LOG(kJpgLogInner, "[%s:%d] %s MSGOut: %d\n", result);
  return result;
}

}  // namespace qx
