// The own codec's JPEG header reader.
#include "imagelib/JPGDecoder.h"

#include <cstring>


#include "imagelib/Interface.h"
#include "imagelib/JPGDecoderSIMD.h"

namespace qx {

namespace {
constexpr char kJpgUnit[] = ".\\JPGDecoder";

constexpr int32_t kOk = JPGMsg_Ok;
constexpr int32_t kDamaged = JPGMsg_DamagedHeader;
constexpr int32_t kUnsupported = JPGMsg_Unsupported;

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

bool ReadByte(const uint8_t* s, uint32_t limit, uint32_t* pos, uint32_t* value) {
  if (*pos >= limit) return false;
  *value = s[(*pos)++];
  return true;
}

// Reads a segment's length at *pos; *segEnd is where the segment ends. False for a length below
// 2 or a segment that runs past the data.
bool OpenSegment(const uint8_t* s, uint32_t size, uint32_t* pos, uint32_t* segEnd) {
  const uint32_t lengthPos = *pos;
  uint32_t length = 0;
  if (!jpgRead16BE(s, size, pos, &length) || length < 2) return false;
  if (static_cast<uint64_t>(lengthPos) + length > size) return false;
  *segEnd = lengthPos + length;
  return true;
}

void* AllocTable(size_t size) {
  void* table = jpgAllocateRetry(static_cast<uint32_t>(size));
  if (!table)
    JPG_LOG(kJpgLogInterface, "[%s:%d] %s Error!!MSGOut: %d, Allocate size: %d\n", JPGMsg_Memory,
            static_cast<int>(size));
  return table;
}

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

int32_t ReadHuffman(JPGCodecContext* c, const uint8_t* s, uint32_t size, uint32_t* pos) {
  uint32_t end = 0;
  if (!OpenSegment(s, size, pos, &end)) return HeaderDamaged();
  while (*pos < end) {
    uint32_t classId = 0;
    ReadByte(s, end, pos, &classId);
    const uint32_t id = classId & 0x0F;
    if (id > 3 || end - *pos < 16) return HeaderDamaged();
    JPGHuffTable** slot = (classId >> 4) == 0 ? &c->dc[id] : &c->ac[id];
    if (!*slot && !(*slot = static_cast<JPGHuffTable*>(AllocTable(sizeof(JPGHuffTable))))) return JPGMsg_Memory;
    JPGHuffTable* t = *slot;
    std::memset(t, 0, sizeof *t);
    int32_t sum = 0;
    for (int n = 0; n < 16; ++n) sum += (t->bits[n] = s[(*pos)++]);
    if (sum > kJpgMaxHuffCodes || static_cast<uint32_t>(sum) > end - *pos) return HeaderDamaged();
    t->codeCount = sum;
    std::memcpy(t->huffval, s + *pos, static_cast<size_t>(sum));
    *pos += static_cast<uint32_t>(sum);
    if (!jpgHuffTableIsValid(t)) return HeaderDamaged();
  }
  return kOk;
}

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
    for (int k = 0; k < 64; ++k) t->raw[kJpgZigZag[k]] = s[(*pos)++];
  }
  return kOk;
}

// DRI and DNL: one 16-bit value.
int32_t ReadValueSegment(const uint8_t* s, uint32_t size, uint32_t* pos, int32_t* target) {
  uint32_t end = 0, value = 0;
  if (!OpenSegment(s, size, pos, &end) || !jpgRead16BE(s, end, pos, &value)) return HeaderDamaged();
  *target = static_cast<int32_t>(value);
  *pos = end;
  return kOk;
}

int32_t ReadJfif(JPGCodecContext* c, const uint8_t* s, uint32_t size, uint32_t* pos) {
  uint32_t end = 0, jf = 0, ifv = 0, x = 0, y = 0;
  if (!OpenSegment(s, size, pos, &end)) return DataDamaged();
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
  const uint32_t tiff = *pos;
  uint32_t order = 0, magic = 0;
  if (!jpgRead16BE(s, end, pos, &order) || !jpgRead16BE(s, end, pos, &magic)) return DataDamaged();
  bool (*read16)(const uint8_t*, uint32_t, uint32_t*, uint32_t*) = nullptr;
  bool (*read32)(const uint8_t*, uint32_t, uint32_t*, uint32_t*) = nullptr;
  if (order == 0x4D4D && magic == 0x002A) {
    read16 = jpgRead16BE;
    read32 = jpgRead32BE;
  } else if (order == 0x4949 && magic == 0x2A00) {
    read16 = jpgRead16;
    read32 = jpgRead32;
  } else {
    return DataDamaged();
  }
  auto at = [&](uint32_t offset, uint32_t* p) {
    if (static_cast<uint64_t>(tiff) + offset >= end) return false;
    *p = tiff + offset;
    return true;
  };
  uint32_t ifdOffset = 0, entries = 0, p = 0;
  if (read32(s, end, pos, &ifdOffset) && at(ifdOffset, &p) && read16(s, end, &p, &entries)) {
    for (uint32_t i = 0; i < entries && end - p >= 12; ++i) {
      uint32_t tag = 0, valueOffset = 0, q = 0, num = 0, den = 0;
      read16(s, end, &p, &tag);
      if (tag != 282 && tag != 283) {
        p += 10;
        continue;
      }
      p += 6;  // type and count
      read32(s, end, &p, &valueOffset);
      if (!at(valueOffset, &q) || !read32(s, end, &q, &num) || !read32(s, end, &q, &den)) continue;
      const uint32_t resolution = den ? num / den : num;
      (tag == 282 ? c->xResolution : c->yResolution) = resolution;
    }
  }
  *pos = end;
  return kOk;
}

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
  const uint32_t used = chunk->bytePos;
  if (auto* exact = static_cast<uint8_t*>(AllocateMemory(used + 8))) {
    std::memcpy(exact, chunk->data, used);
    FreeMemory(chunk->data);
    chunk->data = exact;
  }
  chunk->capacity = used;
  chunk->bytePos = 0;
}

EcsChunk* NewChunk(JPGCodecContext* c, uint32_t capacity) {
  EcsChunk* chunk = jpgCreateECS(capacity, &c->chunkCount);
  if (!chunk) JPG_LOG(kJpgLogInterface, "[%s:%d] %s Error!!MSGOut: %d, Allocate ECS\n", JPGMsg_Memory);
  return chunk;
}

// Copies entropy data from *pos into the current chunk, unstuffing FF 00, up to the next
// restart marker, EOI or DNL (left for the main loop) or the end of the data (*ended).
int32_t CopyEntropy(JPGCodecContext* c, const uint8_t* s, uint32_t size, uint32_t* pos, bool* ended) {
  EcsChunk* chunk = c->chunkCurrent;
  uint32_t runStart = *pos;
  for (;;) {
    const int32_t m = *pos < size ? jpgNextMarker(s, pos, size) : -1;
    if (m == -1) {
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
      if (chunk->bytePos == 0) return kOk;  // an empty interval adds no chunk
      CloseChunk(chunk);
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
    if ((tables >> 4) > 3 || (tables & 0x0F) > 3) return HeaderDamaged();
    c->dcSelector[i] = static_cast<uint8_t>(tables >> 4);
    c->acSelector[i] = static_cast<uint8_t>(tables & 0x0F);
  }
  uint32_t ss = 0, se = 0, a = 0;
  if (!ReadByte(s, end, pos, &ss) || !ReadByte(s, end, pos, &se) || !ReadByte(s, end, pos, &a))
    return HeaderDamaged();
  if (ss != 0 || se != 63 || a != 0) return Refused(kUnsupported);
  *pos = end;
  c->chunkCount = 0;
  EcsChunk* first = NewChunk(c, size - *pos);
  if (!first) return JPGMsg_Memory;
  c->chunkHead = c->chunkCurrent = first;
  return CopyEntropy(c, s, size, pos, ended);
}

// Every component must name tables that are present before decoding can use them.
bool TablesPresent(const JPGCodecContext* c) {
  for (int i = 0; i < c->components; ++i) {
    const uint8_t q = c->quantSelector[i], dc = c->dcSelector[i], ac = c->acSelector[i];
    if (q > 3 || dc > 3 || ac > 3 || !c->quant[q] || !c->dc[dc] || !c->ac[ac]) return false;
  }
  return true;
}

}  // namespace

bool jpgRead16BE(const uint8_t* s, uint32_t limit, uint32_t* pos, uint32_t* value) {
  if (*pos >= limit || limit - *pos < 2) return false;
  *value = (static_cast<uint32_t>(s[*pos]) << 8) | s[*pos + 1];
  *pos += 2;
  return true;
}

bool jpgRead32BE(const uint8_t* s, uint32_t limit, uint32_t* pos, uint32_t* value) {
  if (*pos >= limit || limit - *pos < 4) return false;
  *value = (static_cast<uint32_t>(s[*pos]) << 24) | (static_cast<uint32_t>(s[*pos + 1]) << 16) |
           (static_cast<uint32_t>(s[*pos + 2]) << 8) | s[*pos + 3];
  *pos += 4;
  return true;
}

bool jpgRead16(const uint8_t* s, uint32_t limit, uint32_t* pos, uint32_t* value) {
  if (*pos >= limit || limit - *pos < 2) return false;
  *value = s[*pos] | (static_cast<uint32_t>(s[*pos + 1]) << 8);
  *pos += 2;
  return true;
}

bool jpgRead32(const uint8_t* s, uint32_t limit, uint32_t* pos, uint32_t* value) {
  if (*pos >= limit || limit - *pos < 4) return false;
  *value = s[*pos] | (static_cast<uint32_t>(s[*pos + 1]) << 8) | (static_cast<uint32_t>(s[*pos + 2]) << 16) |
           (static_cast<uint32_t>(s[*pos + 3]) << 24);
  *pos += 4;
  return true;
}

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
      if (!jpgRead16BE(s, size, pos, &length) || static_cast<uint64_t>(lengthPos) + length >= size) {
        *pos = size;
        return m;
      }
      *pos = lengthPos + length;
      continue;
    }
    if (m == 0xFF) {
      --*pos;  // a fill byte: this FF may start the marker
      continue;
    }
    return m;
  }
}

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
      default:
        break;
    }
    if (r < 1) return r;
  }
  if (c->chunkCurrent) {  // the last chunk ends where its data end
    c->chunkCurrent->capacity = c->chunkCurrent->bytePos;
    c->chunkCurrent->bytePos = 0;
  }

  if (c->components < 1 || c->precision < 8 || c->width < 1 || c->height < 1) return HeaderDamaged();
  int maxH = 1, maxV = 1;
  for (int i = 0; i < c->components; ++i) {
    if (c->hSampling[i] > maxH) maxH = c->hSampling[i];
    if (c->vSampling[i] > maxV) maxV = c->vSampling[i];
  }
  c->mcuWidth = 8 * maxH;
  c->mcuHeight = 8 * maxV;
  if (headerOnly) {
    JPG_LOG(kJpgLogInner, "[%s:%d] %s MSGOut: %d\n", running);
    return running;
  }

  if (!c->chunkHead || (c->chunkCount == 1 && c->chunkHead->capacity == 0)) return HeaderDamaged();
  if (!TablesPresent(c)) return HeaderDamaged();
  for (int i = 0; i < c->components; ++i) {
    c->hReplication[i] = static_cast<uint8_t>((c->mcuWidth / 8) / c->hSampling[i]);
    c->vReplication[i] = static_cast<uint8_t>((c->mcuHeight / 8) / c->vSampling[i]);
  }
  for (int i = 0; i < 4; ++i) {
    int32_t r = kOk;
    if (c->quant[i] && (r = jpgBuildQuantTb(0, c->quant[i], 12)) < 1) return r;
    if (c->dc[i] && (r = jpgBuildHuffTb(c->dc[i])) < 1) return r;
    if (c->ac[i] && (r = jpgBuildHuffTb(c->ac[i])) < 1) return r;
  }
  c->zeroPosition = static_cast<uint8_t*>(AllocTable(kJpgZeroPositionSize));
  if (!c->zeroPosition) return JPGMsg_Memory;
  const int32_t result = jpgBuildZeroPositionTable(c->zeroPosition);
  c->chunkCurrent = c->chunkHead;
  JPG_LOG(kJpgLogInner, "[%s:%d] %s MSGOut: %d\n", result);
  return result;
}


// ---- MCU decoding.

namespace {

int32_t EntropyDamaged() {
  JPG_LOG(kJpgLogInterface, "[%s:%d] %s Error!!Damaged Jpeg data. MSGOut: %d\n", JPGMsg_DamagedData);
  return JPGMsg_DamagedData;
}

// The chunk's read position, kept in registers while an MCU is decoded: a left-aligned bit
// buffer holding `count` (at least 32 after a refill) bits from the position on, and the index
// of the next byte to load. Bytes past the chunk's size read as 0, which is what the chunk's
// zeroed spare bytes hold, without touching them.
struct BitReader {
  const uint8_t* data;
  uint64_t size;
  uint64_t buf;
  uint64_t fill;
  int count;

  BitReader(const EcsChunk* chunk) : data(chunk->data), size(chunk->capacity), buf(0), fill(chunk->bytePos), count(0) {
    Refill();
    const int skip = static_cast<int>(chunk->bitPos & 7);
    buf <<= skip;
    count -= skip;
  }
  // The bit and the byte position of the next unread bit.
  inline uint64_t Position() const { return fill * 8 - static_cast<uint64_t>(count); }
  inline uint64_t Byte() const { return Position() >> 3; }
  inline void Refill() {
    if (count >= 32) return;
    if (fill + 8 <= size) {
      uint64_t v;
      std::memcpy(&v, data + fill, 8);
      buf |= __builtin_bswap64(v) >> count;
      const int take = (63 - count) >> 3;
      fill += static_cast<uint64_t>(take);
      count += 8 * take;
    } else {
      while (count <= 56) {
        const uint64_t b = fill < size ? data[fill] : 0u;
        buf |= b << (56 - count);
        ++fill;
        count += 8;
      }
    }
  }
  inline void Skip(int n) {
    buf <<= n;
    count -= n;
  }
  void Store(EcsChunk* chunk) const {
    // The position may stand a few bytes past a damaged chunk's end; the next DC check stops it.
    const uint64_t bit = fill * 8 - static_cast<uint64_t>(count);
    chunk->bytePos = (bit >> 3) > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(bit >> 3);
    chunk->bitPos = static_cast<uint32_t>(bit & 7);
  }
};

// The value of `s` (1..15) bits following the top `used` bits of the window, sign-extended.
inline int32_t Extend(uint64_t window, int used, int s) {
  int32_t v = static_cast<int32_t>((window << used) >> (64 - s));
  if (v < (1 << (s - 1))) v += 1 - (1 << s);
  return v;
}

// Searches the indices from..to-1 for the code that the window's top bits begin with.
inline int SearchCode(const JPGHuffTable* t, uint32_t top, int from, int to) {
  for (int k = from; k < to; ++k) {
    const int length = t->codeLength[k];
    if (length >= 1 && (top >> (32 - length)) == t->code[k]) return k;
  }
  return -1;
}

// The code longer than 8 bits that the window's top bits begin with, by the canonical codes'
// largest code per length; -1 when there is none. (Where the lookup holds no short code, only
// a longer one can match.)
inline int LongCode(const JPGLongCodes* t, uint32_t top) {
  for (int length = 9; length <= 16; ++length) {
    const int32_t code = static_cast<int32_t>(top >> (32 - length));
    if (code <= t->maxCode[length]) return code + t->offset[length];
  }
  return -1;
}

// DC difference of one block. The predictor wraps modulo 2^32, as a damaged stream may drive
// it past any range; only its low 16 bits reach the inverse DCT. `fast` (may be null) resolves
// the codes of at most 8 bits as the table's lookup does.
__attribute__((always_inline)) inline int32_t DecodeDC(BitReader& r, const JPGHuffTable* t, const uint32_t* fast,
                                                       const JPGLongCodes* longCodes, int32_t* predictor) {
  if (r.Byte() > r.size) return EntropyDamaged();
  r.Refill();
  const uint64_t w = r.buf;
  const uint32_t top = static_cast<uint32_t>(w >> 32);
  int length, s;
  const uint32_t entry = fast ? fast[top >> (32 - kJpgFastBits)] : 0;
  if (entry & kJpgFastWithValue) {
    r.Skip(static_cast<int>(entry & 0x1F));
    const int32_t v = static_cast<int16_t>(entry >> 16);
    *predictor = static_cast<int32_t>(static_cast<uint32_t>(*predictor) + static_cast<uint32_t>(v));
    return JPGMsg_Ok;
  }
  if (entry) {
    length = entry & 0x1F;
    s = (entry >> 8) & 0xFF;
  } else {
    int index = t->lookup[top >> 24];
    if (index == 255) {
      index = longCodes ? LongCode(longCodes, top) : SearchCode(t, top, t->shortCount, t->codeCount);
      if (index < 0) return EntropyDamaged();
    }
    length = t->codeLength[index];
    s = t->huffval[index];
  }
  // An 8-bit baseline difference has at most 11 bits; a larger category is damage.
  if (s > 11) return EntropyDamaged();
  int32_t v = 0;
  if (s) v = Extend(w, length, s);
  r.Skip(length + s);
  *predictor = static_cast<int32_t>(static_cast<uint32_t>(*predictor) + static_cast<uint32_t>(v));
  return JPGMsg_Ok;
}

// AC coefficients of one block into the row-major int16 block. `kChecked`: the byte position
// is tested against the chunk's size before every code, as the decoding must stop there; a
// block that cannot reach the end (63 codes of at most 31 bits) runs without the test.
template <bool kChecked>
__attribute__((always_inline)) inline int32_t DecodeACRun(BitReader& r, const JPGHuffTable* t, const uint32_t* fast,
                                                          const JPGLongCodes* longCodes, const uint8_t* zeroPosition,
                                                          int16_t* coef, int* last) {
  int k = 1;
  const uint64_t endBits = r.size * 8;
  while (!kChecked || r.Position() < endBits) {
    r.Refill();
    const uint64_t w = r.buf;
    const uint32_t top = static_cast<uint32_t>(w >> 32);
    int length, rs;
    const uint32_t entry = fast ? fast[top >> (32 - kJpgFastBits)] : 0;
    if (entry & kJpgFastWithValue) {
      // Code and value bits in one step.
      r.Skip(static_cast<int>(entry & 0x1F));
      rs = static_cast<int>((entry >> 8) & 0xFF);
      if (rs == 0x00) break;
      if (rs == 0xF0) {
        k += 16;
        if (k > 63) break;
        continue;
      }
      k += rs >> 4;
      if (k > 63) return EntropyDamaged();
      coef[kJpgZigZag[k]] = static_cast<int16_t>(entry >> 16);
      if (++k > 63) break;
      continue;
    }
    if (entry) {
      length = entry & 0x1F;
      rs = (entry >> 8) & 0xFF;
    } else if (longCodes && t->lookup[top >> 24] == 255 && (top >> 16) != 0xFFFF) {
      const int index = LongCode(longCodes, top);
      if (index < 0) return EntropyDamaged();
      length = t->codeLength[index];
      rs = t->huffval[index];
    } else {
      int ones = zeroPosition[top >> 24];
      if (ones == 255) {
        const int more = zeroPosition[(top >> 16) & 0xFF];
        if (more == 255) return EntropyDamaged();
        ones = 8 + more;
      }
      int index;
      if (t->firstIndex[ones + 1] < t->shortCount) {
        index = t->lookup[top >> 24];
        if (index == 255) return EntropyDamaged();
      } else {
        index = SearchCode(t, top, t->firstIndex[ones], t->firstIndex[ones + 1]);
        if (index < 0) return EntropyDamaged();
      }
      length = t->codeLength[index];
      rs = t->huffval[index];
    }
    if (rs == 0x00) {
      r.Skip(length);
      break;
    }
    if (rs == 0xF0) {
      r.Skip(length);
      k += 16;
      if (k > 63) break;
      continue;
    }
    const int s = rs & 15;
    k += rs >> 4;
    // A run past the last coefficient has no place in the block.
    if (k > 63) return EntropyDamaged();
    int32_t v = 0;
    if (s) v = Extend(w, length, s);
    r.Skip(length + s);
    coef[kJpgZigZag[k]] = static_cast<int16_t>(v);
    if (++k > 63) break;
  }
  *last = k;
  return JPGMsg_Ok;
}

// *nonZero is set when anything past the DC may have been written: the block then takes the
// full inverse DCT, which gives the same samples for a block whose AC values are all zero.
__attribute__((always_inline)) inline int32_t DecodeAC(BitReader& r, const JPGHuffTable* t, const uint32_t* fast,
                                                       const JPGLongCodes* longCodes, const uint8_t* zeroPosition,
                                                       int16_t* coef, bool* nonZero) {
  constexpr uint64_t kLongestBlockBits = 63 * 31 + 64;
  int last = 1;
  const uint64_t position = r.Position(), endBits = r.size * 8;
  const int32_t result = position < endBits && endBits - position > kLongestBlockBits
                             ? DecodeACRun<false>(r, t, fast, longCodes, zeroPosition, coef, &last)
                             : DecodeACRun<true>(r, t, fast, longCodes, zeroPosition, coef, &last);
  *nonZero = last > 1;
  return result;
}

// Writes one block's 64 samples into the MCU with replication.
inline void PutBlock(const uint8_t* samples, uint8_t* dest, int32_t bytesPerLine, int components, int hRep,
                     int vRep) {
  if (components == 1 && hRep == 1 && vRep == 1) {
    for (int row = 0; row < 8; ++row)
      std::memcpy(dest + static_cast<ptrdiff_t>(row) * bytesPerLine, samples + 8 * row, 8);
    return;
  }
  for (int row = 0; row < 8; ++row) {
    uint8_t* line = dest + static_cast<ptrdiff_t>(row * vRep) * bytesPerLine;
    const uint8_t* in = samples + 8 * row;
    if (hRep == 1) {
      for (int u = 0; u < 8; ++u) line[u * components] = in[u];
    } else {
      for (int u = 0; u < 8; ++u) {
        uint8_t* p = line + u * hRep * components;
        for (int h = 0; h < hRep; ++h) p[h * components] = in[u];
      }
    }
    for (int j = 1; j < vRep; ++j) {
      uint8_t* copy = line + static_cast<ptrdiff_t>(j) * bytesPerLine;
      for (int x = 0; x < 8 * hRep; ++x) copy[x * components] = line[x * components];
    }
  }
}

}  // namespace

void jpgPrepareDecode(const JPGCodecContext* context, JPGDecodePrepared* prepared) {
  std::memset(prepared, 0, sizeof *prepared);
  prepared->kernels = &jpgKernels();
  if (!context) return;
  for (int t = 0; t < 4; ++t) {
    if (context->quant[t])
      for (int k = 0; k < 64; ++k)
        prepared->dequant[t][k] = static_cast<int16_t>(static_cast<uint16_t>(context->quant[t]->scaled[k]));
    for (int ac = 0; ac < 2; ++ac) {
      const JPGHuffTable* h = ac ? context->ac[t] : context->dc[t];
      uint32_t* fast = ac ? prepared->acFast[t] : prepared->dcFast[t];
      if (!h) continue;
      JPGLongCodes* longCodes = ac ? &prepared->acLong[t] : &prepared->dcLong[t];
      for (int length = 0; length <= 16; ++length) longCodes->maxCode[length] = -1;
      for (int k = h->codeCount - 1; k >= 0; --k) {
        // Walking down, the last write per length is its first index.
        const int length = h->codeLength[k];
        if (length < 1 || length > 16) continue;
        if (longCodes->maxCode[length] < 0) longCodes->maxCode[length] = h->code[k];
        longCodes->offset[length] = k - h->code[k];
      }
      for (int index = 0; index < h->codeCount; ++index) {
        const int length = h->codeLength[index];
        // A code of only one bits is left to the class search, which treats it apart.
        if (length < 1 || length > kJpgFastBits || (ac && h->code[index] == (1u << length) - 1u)) continue;
        const int symbol = h->huffval[index];
        const int s = symbol & 15;
        const int spare = kJpgFastBits - length;
        for (int v = h->code[index] << spare, end = (h->code[index] + 1) << spare; v < end; ++v) {
          uint32_t entry = static_cast<uint32_t>(length) | (static_cast<uint32_t>(symbol) << 8);
          // The value bits follow within the same window: decoded here once. (A DC category
          // above 11 is no value and stays for the checks.)
          if ((ac || symbol <= 11) && s <= spare) {
            int32_t value = 0;
            if (s) {
              value = (v >> (spare - s)) & ((1 << s) - 1);
              if (value < (1 << (s - 1))) value += 1 - (1 << s);
            }
            entry = static_cast<uint32_t>(length + s) | kJpgFastWithValue | (static_cast<uint32_t>(symbol) << 8) |
                    (static_cast<uint32_t>(static_cast<uint16_t>(value)) << 16);
          }
          fast[v] = entry;
        }
      }
    }
  }
}

uint32_t jpgFetchBits(const uint8_t* data, uint32_t bitPos) {
  uint64_t v = 0;
  for (int i = 0; i < 5; ++i) v = (v << 8) | data[i];
  return static_cast<uint32_t>(((v << (bitPos & 7)) >> 8) & 0xFFFFFFFFu);
}

int32_t jpgDecodingDCFirst(EcsChunk* chunk, const JPGHuffTable* table, int32_t* predictor, int32_t* coef) {
  if (!chunk || !table || !predictor || !coef) return JPGMsg_BadValue;
  BitReader r(chunk);
  const int32_t result = DecodeDC(r, table, nullptr, nullptr, predictor);
  if (result < 1) return result;
  r.Store(chunk);
  coef[0] = *predictor;
  return result;
}

int32_t jpgDecodingHuff(EcsChunk* chunk, const JPGHuffTable* table, const uint8_t* zeroPosition, int32_t* coef) {
  if (!chunk || !table || !zeroPosition || !coef) return JPGMsg_BadValue;
  BitReader r(chunk);
  int16_t block[64] = {};
  bool nonZero = false;
  const int32_t result = DecodeAC(r, table, nullptr, nullptr, zeroPosition, block, &nonZero);
  if (result < 1) return result;
  r.Store(chunk);
  for (int k = 1; k < 64; ++k)
    if (block[k]) coef[k] = block[k];
  return result;
}

bool jpgDecoderContextUsable(const JPGCodecContext* c) {
  if (!c || (c->components != 1 && c->components != 3) || !c->zeroPosition) return false;
  if (c->mcuWidth != 8 && c->mcuWidth != 16) return false;
  if (c->mcuHeight != 8 && c->mcuHeight != 16) return false;
  for (int i = 0; i < c->components; ++i) {
    const int q = c->quantSelector[i], dc = c->dcSelector[i], ac = c->acSelector[i];
    if (q > 3 || dc > 3 || ac > 3 || !c->quant[q] || !c->dc[dc] || !c->ac[ac]) return false;
    const int h = c->hSampling[i], v = c->vSampling[i];
    if (h < 1 || h > 2 || v < 1 || v > 2) return false;
    if (8 * h * c->hReplication[i] != c->mcuWidth || 8 * v * c->vReplication[i] != c->mcuHeight) return false;
  }
  return true;
}

int32_t jpgDecodeMCUs(EcsChunk* chunk, const JPGCodecContext* c, const JPGDecodePrepared* prepared, int32_t count,
                      uint8_t* const planes[3], const int32_t planeStride[3], int32_t* decoded,
                      int32_t partialBlocks[3]) {
  BitReader r(chunk);
  const int components = c->components < 3 ? c->components : 3;
  alignas(16) int16_t coef[64];
  int32_t result = JPGMsg_Ok;
  int32_t m = 0;
  for (int comp = 0; comp < 3; ++comp) partialBlocks[comp] = 0;
  for (; m < count && result >= 1; ++m) {
    for (int comp = 0; comp < components && result >= 1; ++comp) {
      const int dcSel = c->dcSelector[comp], acSel = c->acSelector[comp];
      const JPGHuffTable* dc = c->dc[dcSel];
      const JPGHuffTable* ac = c->ac[acSel];
      const int16_t* dq = prepared->dequant[c->quantSelector[comp]];
      const int h = c->hSampling[comp], blocks = h * c->vSampling[comp];
      const int32_t stride = planeStride[comp];
      // The MCU's first block of this component: h blocks of 8 samples per MCU along the plane.
      uint8_t* mcuOrigin = planes[comp] + static_cast<ptrdiff_t>(m) * 8 * h;
      for (int b = 0; b < blocks; ++b) {
        jpgClearBlock(coef);
        if ((result = DecodeDC(r, dc, prepared->dcFast[dcSel], &prepared->dcLong[dcSel], &chunk->dcPred[comp])) < 1)
          break;
        coef[0] = static_cast<int16_t>(static_cast<uint16_t>(chunk->dcPred[comp]));
        bool nonZero = false;
        if ((result = DecodeAC(r, ac, prepared->acFast[acSel], &prepared->acLong[acSel], c->zeroPosition, coef,
                               &nonZero)) < 1)
          break;
        uint8_t* origin = mcuOrigin + static_cast<ptrdiff_t>(b / h) * 8 * stride + (b % h) * 8;
        if (nonZero) {
          prepared->kernels->idctSamples(coef, dq, origin, stride);
        } else {
          // A block of only its DC passes both butterflies unchanged: one value fills it.
          const int16_t value =
              static_cast<int16_t>(static_cast<int16_t>(static_cast<uint16_t>(coef[0] * dq[0])) >> 5);
          const int sample = value + 128;
          const uint64_t fill =
              0x0101010101010101ull * static_cast<uint8_t>(sample < 0 ? 0 : (sample > 255 ? 255 : sample));
          for (int row = 0; row < 8; ++row) std::memcpy(origin + static_cast<ptrdiff_t>(row) * stride, &fill, 8);
        }
        partialBlocks[comp] = b + 1;
      }
    }
    if (result < 1) break;
  }
  r.Store(chunk);
  *decoded = m;
  return result;
}

void jpgPutPartialMCU(const JPGCodecContext* c, const uint8_t* const planes[3], const int32_t planeStride[3],
                      const int32_t partialBlocks[3], uint8_t* dest, int32_t bytesPerLine) {
  const int components = c->components < 3 ? c->components : 3;
  for (int comp = 0; comp < components; ++comp) {
    const int h = c->hSampling[comp];
    for (int b = 0; b < partialBlocks[comp]; ++b) {
      uint8_t block[64];
      const uint8_t* origin = planes[comp] + static_cast<ptrdiff_t>(b / h) * 8 * planeStride[comp] + (b % h) * 8;
      for (int row = 0; row < 8; ++row)
        std::memcpy(block + 8 * row, origin + static_cast<ptrdiff_t>(row) * planeStride[comp], 8);
      uint8_t* at = dest + static_cast<ptrdiff_t>((b / h) * 8 * c->vReplication[comp]) * bytesPerLine +
                    static_cast<ptrdiff_t>((b % h) * 8 * c->hReplication[comp]) * components + comp;
      PutBlock(block, at, bytesPerLine, components, c->hReplication[comp], c->vReplication[comp]);
    }
  }
}

}  // namespace qx
