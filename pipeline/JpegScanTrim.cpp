// Walks baseline Huffman-coded MCUs code by code: the size categories and run lengths decide how
// many bits follow, the values themselves are skipped. Every read is bounded by the data length.
#include "pipeline/JpegScanTrim.h"

#include <bit>
#include <cstdint>
#include <cstring>

#include "platform/ByteOrder.h"

namespace qx {

namespace {

constexpr int kMaxBlocksPerMcu = 10;

// Eight bytes in stream order as one big-endian word.
inline uint64_t LoadBig(const uint8_t* p) {
  uint64_t word;
  std::memcpy(&word, p, 8);
  return std::endian::native == std::endian::little ? Swap64(word) : word;
}

inline bool HasFfByte(uint64_t word) {
  const uint64_t inverted = ~word;
  return ((inverted - 0x0101010101010101ull) & ~inverted & 0x8080808080808080ull) != 0;
}

// The reader's state after a byte-by-byte fill, which is kept out of line and passes the state
// by value, so that the reader itself stays in registers on the common path.
struct ByteFill {
  size_t pos;
  uint64_t buffer;
  int bits;
  bool stopped;
  size_t markerAt;
};

// Byte by byte, taking stuffed pairs apart and stopping at a marker.
[[gnu::noinline]] ByteFill FillByBytes(const uint8_t* data, size_t length, size_t pos, uint64_t buffer,
                                       int bits) {
  while (bits <= 56) {
    if (pos >= length) return {pos, buffer, bits, true, length};
    const uint8_t byte = data[pos];
    if (byte != 0xFF) {
      buffer |= static_cast<uint64_t>(byte) << (56 - bits);
      bits += 8;
      ++pos;
      continue;
    }
    size_t next = pos + 1;
    while (next < length && data[next] == 0xFF) ++next;  // fill bytes
    if (next < length && data[next] == 0x00) {
      buffer |= uint64_t{0xFF} << (56 - bits);
      bits += 8;
      pos = next + 1;
      continue;
    }
    return {pos, buffer, bits, true, next};
  }
  return {pos, buffer, bits, false, 0};
}

// Bits of the scan data, MSB first at the top of `buffer`, with stuffed zeros removed. Filling
// stops in front of a marker (or the fill bytes before one) and at the end of the data; the
// bits below the valid ones read as 0, and a code or value that would need them fails.
struct BitReader {
  const uint8_t* data;
  size_t length;
  size_t pos = 0;          // next byte to load
  size_t segment = 0;      // where the data after the last restart marker starts
  uint64_t buffer = 0;
  int bits = 0;            // valid bits at the top of `buffer`
  bool stopped = false;    // no more bytes until the marker at `markerAt` is dealt with
  size_t markerAt = 0;     // offset of the marker code byte; `length` at the end of the data

  BitReader(const uint8_t* d, size_t n) : data(d), length(n) {}

  // Tops the buffer up to at least 56 bits where the data allows.
  [[gnu::always_inline]] void Fill() {
    if (stopped || bits >= 56) return;
    if (pos + 8 <= length) {
      const uint64_t word = LoadBig(data + pos);
      if (!HasFfByte(word)) {  // the common case: whole bytes at once
        const int count = (63 - bits) >> 3;
        buffer |= (word >> (64 - 8 * count)) << (64 - bits - 8 * count);
        bits += 8 * count;
        pos += static_cast<size_t>(count);
        return;
      }
    }
    FillBytes();
  }

  void FillBytes() {
    const ByteFill f = FillByBytes(data, length, pos, buffer, bits);
    pos = f.pos;
    buffer = f.buffer;
    bits = f.bits;
    stopped = f.stopped;
    if (f.stopped) markerAt = f.markerAt;
  }

  void Drop(int count) {  // count <= bits <= 63
    buffer <<= count;
    bits -= count;
  }

  bool RestAllOnes() const {  // bits < 8 wherever this is asked
    return bits == 0 || (buffer >> (64 - bits)) == (uint64_t{1} << bits) - 1;
  }

  // Passes the restart marker `number` at an MCU boundary: only pad bits may stand before it.
  bool Restart(int number) {
    if (bits >= 8) return false;
    Fill();
    if (bits >= 8 || !stopped || markerAt >= length || !RestAllOnes()) return false;
    if (data[markerAt] != 0xD0 + number) return false;
    pos = segment = markerAt + 1;
    buffer = 0;
    bits = 0;
    stopped = false;
    return true;
  }

  // Offset of the byte that holds the last bit taken (of the FF of a stuffed pair): the bytes
  // still whole in the buffer are stepped back over, the stuffed pairs among them included.
  size_t LastByteTaken() const {
    size_t at = pos;
    for (int whole = bits / 8; whole >= 0; --whole) {
      if (at < segment + 1) return SIZE_MAX;
      if (at >= segment + 2 && data[at - 1] == 0x00 && data[at - 2] == 0xFF) {
        at -= 2;
        if (whole == 0) return at;
        while (at > segment && data[at - 1] == 0xFF) --at;  // fill bytes before the pair
      } else {
        --at;
        if (whole == 0) return at;
      }
    }
    return SIZE_MAX;
  }
};


// The symbol of the next code, and the bits it takes with the value bits that follow it (the
// low four bits of the symbol count them); false for a code the table lacks.
inline bool Decode(const BitReader& r, const ScanHuffmanTable& t, int* taken, int* symbol) {
  const auto peek = static_cast<uint32_t>(r.buffer >> 48);
  const uint16_t entry = t.fast[peek >> (16 - kScanFastBits)];
  if (entry != 0) {
    *taken = entry >> 8;
    *symbol = entry & 0xFF;
    return true;
  }
  int n = kScanFastBits + 1;
  while (n <= 16 && static_cast<int32_t>(peek >> (16 - n)) > t.maxCode[n]) ++n;
  if (n > 16) return false;
  const int32_t index = t.valueOffset[n] + static_cast<int32_t>(peek >> (16 - n));
  if (index < 0 || index > 255) return false;
  *symbol = t.values[index];
  *taken = n + (*symbol & 15);
  return true;
}

// One 8 x 8 block: a DC size category and its bits, then AC run/size codes up to the end of
// block or the 63rd coefficient. A code and its value bits are dropped together.
inline bool SkipBlock(BitReader& r, const ScanHuffmanTable& dc, const ScanHuffmanTable& ac) {
  int taken, symbol;
  if (r.bits < 32) r.Fill();
  if (!Decode(r, dc, &taken, &symbol) || symbol > 15 || taken > r.bits) return false;
  r.Drop(taken);
  for (int k = 1; k < 64;) {
    if (r.bits < 32) r.Fill();
    if (!Decode(r, ac, &taken, &symbol) || taken > r.bits) return false;
    r.Drop(taken);
    const int run = symbol >> 4;
    if ((symbol & 15) == 0) {
      if (run == 0) return true;        // end of block
      if (run != 15) return false;      // no baseline symbol
      k += 16;                          // sixteen zeros
    } else {
      k += run + 1;
    }
    if (k > 64) return false;
  }
  return true;
}

// Nothing but fill bytes, or fill bytes closed by one restart marker.
bool OnlyPadding(const uint8_t* data, size_t length) {
  size_t i = 0;
  while (i < length && data[i] == 0xFF) ++i;
  if (i == length) return true;
  return i > 0 && i + 1 == length && data[i] >= 0xD0 && data[i] <= 0xD7;
}

}  // namespace

bool BuildScanHuffmanTable(const uint8_t counts[16], const uint8_t* values, size_t valueCount,
                           ScanHuffmanTable* table) {
  if (!counts || !table) return false;
  size_t total = 0;
  for (int i = 0; i < 16; ++i) total += counts[i];
  if (total > 256 || total > valueCount || (total > 0 && !values)) return false;
  std::memset(table, 0, sizeof *table);
  if (total > 0) std::memcpy(table->values, values, total);
  int32_t code = 0;
  int32_t index = 0;
  for (int length = 1; length <= 16; ++length) {
    const int count = counts[length - 1];
    table->valueOffset[length] = index - code;
    table->maxCode[length] = count > 0 ? code + count - 1 : -1;
    for (int i = 0; i < count; ++i, ++code, ++index) {
      // Codes must fit their length, and the all-ones code stays unused.
      if (code + 1 >= (int32_t{1} << length)) return false;
      if (length <= kScanFastBits) {
        const int shift = kScanFastBits - length;
        const uint8_t symbol = table->values[index];
        const auto entry = static_cast<uint16_t>(((length + (symbol & 15)) << 8) | symbol);
        for (int32_t j = code << shift; j < (code + 1) << shift; ++j) table->fast[j] = entry;
      }
    }
    code <<= 1;
  }
  table->maxCode[0] = table->maxCode[17] = -1;
  return true;
}

size_t TrimScanToFrame(uint8_t* data, size_t length, const ScanLayout& layout) {
  if (!data || length == 0) return length;
  if (layout.width <= 0 || layout.height <= 0 || layout.width > 65535 || layout.height > 65535) return length;
  if (layout.componentCount < 1 || layout.componentCount > 4) return length;
  if (layout.restartInterval < 0 || layout.restartInterval > 65535) return length;

  // The blocks of one MCU in order, with their tables.
  const ScanHuffmanTable* dcOf[kMaxBlocksPerMcu];
  const ScanHuffmanTable* acOf[kMaxBlocksPerMcu];
  int blocks = 0;
  int hMax = 1, vMax = 1;
  for (int c = 0; c < layout.componentCount; ++c) {
    const ScanComponent& k = layout.components[c];
    if (k.h < 1 || k.h > 4 || k.v < 1 || k.v > 4 || !k.dc || !k.ac) return length;
    if (k.h > hMax) hMax = k.h;
    if (k.v > vMax) vMax = k.v;
    const int count = layout.componentCount == 1 ? 1 : k.h * k.v;
    for (int b = 0; b < count; ++b) {
      if (blocks == kMaxBlocksPerMcu) return length;
      dcOf[blocks] = k.dc;
      acOf[blocks] = k.ac;
      ++blocks;
    }
  }
  // A single-component scan is walked block by block whatever its sampling factors.
  const int mcuWidth = layout.componentCount == 1 ? 8 : 8 * hMax;
  const int mcuHeight = layout.componentCount == 1 ? 8 : 8 * vMax;
  const uint64_t mcus = static_cast<uint64_t>((layout.width + mcuWidth - 1) / mcuWidth) *
                        static_cast<uint64_t>((layout.height + mcuHeight - 1) / mcuHeight);
  const auto interval = static_cast<uint64_t>(layout.restartInterval);

  BitReader r(data, length);
  for (uint64_t m = 0; m < mcus; ++m) {
    if (interval != 0 && m != 0 && m % interval == 0 && !r.Restart(static_cast<int>((m / interval - 1) & 7)))
      return length;
    for (int b = 0; b < blocks; ++b) {
      if (!SkipBlock(r, *dcOf[b], *acOf[b])) return length;
    }
  }

  // The byte that holds the last bit used: the unread bits are that byte's low bits and the
  // whole bytes after it.
  const size_t last = r.LastByteTaken();
  if (last >= length) return length;
  const int padBits = r.bits % 8;
  const bool stuffed = data[last] == 0xFF;
  const size_t rest = last + (stuffed ? 2 : 1);
  if (rest > length || OnlyPadding(data + rest, length - rest)) return length;
  if (stuffed) return rest;
  const auto byte = static_cast<uint8_t>(data[last] | ((1u << padBits) - 1));
  data[last] = byte;
  if (byte != 0xFF) return rest;
  data[rest] = 0x00;  // rest < length: more data followed
  return rest + 1;
}

bool ReadJpegScanHeaders(const uint8_t* data, size_t length, JpegScanHeaders* out) {
  if (!data || !out) return false;
  struct FrameComponent {
    uint8_t id, h, v;
    bool used;
  } frame[4] = {};
  int frameComponents = 0;
  int32_t width = 0, height = 0, restart = 0;
  bool dcDefined[4] = {}, acDefined[4] = {};

  size_t pos = length >= 2 && data[0] == 0xFF && data[1] == 0xD8 ? 2 : 0;
  while (pos + 4 <= length) {
    if (data[pos] != 0xFF) return false;
    const uint8_t marker = data[pos + 1];
    if (marker == 0xFF) {  // a fill byte
      ++pos;
      continue;
    }
    const size_t segment = (static_cast<size_t>(data[pos + 2]) << 8) | data[pos + 3];
    if (segment < 2 || pos + 2 + segment > length) return false;
    const uint8_t* p = data + pos + 4;
    size_t n = segment - 2;
    if (marker == 0xC0) {
      if (frameComponents != 0 || n < 6 || p[0] != 8) return false;
      height = (p[1] << 8) | p[2];
      width = (p[3] << 8) | p[4];
      frameComponents = p[5];
      if (frameComponents < 1 || frameComponents > 4 || n != 6 + 3 * static_cast<size_t>(frameComponents))
        return false;
      for (int c = 0; c < frameComponents; ++c) {
        frame[c].id = p[6 + 3 * c];
        frame[c].h = p[7 + 3 * c] >> 4;
        frame[c].v = p[7 + 3 * c] & 15;
      }
    } else if ((marker >= 0xC1 && marker <= 0xCF && marker != 0xC4) || marker == 0x01 ||
               (marker >= 0xD0 && marker <= 0xD9)) {
      return false;  // another coding process, or a marker that has no place here
    } else if (marker == 0xC4) {
      while (n > 0) {
        if (n < 17) return false;
        const int tableClass = p[0] >> 4, id = p[0] & 15;
        if (tableClass > 1 || id > 3) return false;
        size_t count = 0;
        for (int i = 0; i < 16; ++i) count += p[1 + i];
        if (17 + count > n) return false;
        ScanHuffmanTable* table = tableClass == 0 ? &out->dc[id] : &out->ac[id];
        if (!BuildScanHuffmanTable(p + 1, p + 17, count, table)) return false;
        (tableClass == 0 ? dcDefined : acDefined)[id] = true;
        p += 17 + count;
        n -= 17 + count;
      }
    } else if (marker == 0xDD) {
      if (n != 2) return false;
      restart = (p[0] << 8) | p[1];
    } else if (marker == 0xDA) {
      if (frameComponents == 0 || n < 1) return false;
      const int scanComponents = p[0];
      if (scanComponents != frameComponents || n != 4 + 2 * static_cast<size_t>(scanComponents)) return false;
      ScanLayout& layout = out->layout;
      layout = ScanLayout{};
      layout.width = width;
      layout.height = height;
      layout.componentCount = scanComponents;
      layout.restartInterval = restart;
      for (int s = 0; s < scanComponents; ++s) {
        const uint8_t id = p[1 + 2 * s];
        const int dc = p[2 + 2 * s] >> 4, ac = p[2 + 2 * s] & 15;
        if (dc > 3 || ac > 3 || !dcDefined[dc] || !acDefined[ac]) return false;
        int c = 0;
        while (c < frameComponents && (frame[c].id != id || frame[c].used)) ++c;
        if (c == frameComponents) return false;
        frame[c].used = true;
        layout.components[s] = {frame[c].h, frame[c].v, &out->dc[dc], &out->ac[ac]};
      }
      const uint8_t* tail = p + 1 + 2 * scanComponents;
      if (tail[0] != 0 || tail[1] != 63 || tail[2] != 0) return false;  // a sequential scan
      out->scanStart = pos + 2 + segment;
      return true;
    }
    pos += 2 + segment;
  }
  return false;
}

}  // namespace qx
