// Codec tables of the own baseline codec, and the JFIF strip merger.
#include "imagelib/JPGInfoSettings.h"

#include <climits>
#include <cstring>

#include "imagelib/JPGCommon.h"

namespace qx {

namespace {
// Two independent jobs are done here. One turns raw quantisation steps and Huffman code counts
// into scaled steps, canonical codes and byte-indexed lookups; the code table is validated before
// codes are assigned, and sorted after. The other joins JPEG pieces, with all state between calls
// in the caller's record. The first piece supplies the headers behind 1024 reserved bytes, later
// ones add entropy data, and the final call writes a new head into the reserve and moves the
// stream to the buffer's start. Pieces must arrive from top to bottom.
constexpr char kJpgUnit[] = ".\\JPGInfoSettings";
}

int32_t jpgBuildQuantTb(int32_t mode, JPGQuantTable* table, int32_t shift) {
  JPG_LOG(kJpgLogInner, "[%s:%d] %s In: mode=%d, shift=%d\n", mode, shift);
  if (!table || shift < 1 || shift > 20) {
    JPG_LOG(kJpgLogInterface, "[%s:%d] %s Error!!MSGOut: %d\n", -2);
    return -2;
  }
  // Adding half the divisor rounds to nearest instead of down. With shift 11 this is 1024, so a
  // product of 3072 gives 4096 >> 11 = 2 and 3071 gives 1. The range check above rules out shift
  // 0, which would shift by -1 here.
  const int32_t round = 1 << (shift - 1);
  for (int k = 0; k < 64; ++k) table->scaled[k] = (table->raw[k] * kJpgAanScale[k] + round) >> shift;
  JPG_LOG(kJpgLogInner, "[%s:%d] %s MSGOut: %d\n", 1);
  return 1;
}

bool jpgHuffTableIsValid(const JPGHuffTable* table) {
  if (!table) return false;
  int32_t sum = 0;
  for (int n = 0; n < 16; ++n) sum += table->bits[n];
  if (sum != table->codeCount || sum > kJpgMaxHuffCodes) return false;
  // Canonical assignment: the codes of each length must fit in that many bits.
  uint32_t code = 0;
  for (int n = 1; n <= 16; ++n) {
    code += table->bits[n - 1];
    // After the addition, code is one past the last code of length n, so equality with 2^n is
    // allowed and means the level is full. Two codes of length 1 give 2 and pass; doubled to 4,
    // one further code of length 2 makes 5 > 4 and the table is refused.
    if (code > (1u << n)) return false;
    code <<= 1;
  }
  return true;
}

// Relies on canonical order, in which the number of leading ones does not fall as the index rises,
// so noting the index at each change is enough. For the codes 00, 01, 10, 110 the entries 0, 1 and
// 2 become 0, 2 and 3, and the rest stay at the count, 4.
int32_t jpgSortHuffTb(JPGHuffTable* table) {
  JPG_LOG(kJpgLogInner, "[%s:%d] %s In\n");
  if (!table) return -2;
  const int count = table->codeCount < 0 ? 0 : (table->codeCount > 255 ? 255 : table->codeCount);
  table->firstIndex[0] = 0;
  for (int n = 1; n <= 16; ++n) table->firstIndex[n] = static_cast<uint8_t>(count);
  int previous = 0;
  for (int k = 0; k < count; ++k) {
    const int length = table->codeLength[k];
    int ones = 0;
    while (ones < length && ((table->code[k] >> (length - 1 - ones)) & 1u)) ++ones;
    if (ones != previous) {
      table->firstIndex[ones] = static_cast<uint8_t>(k);
      previous = ones;
    }
  }
  JPG_LOG(kJpgLogInner, "[%s:%d] %s MSGOut: %d, Return: JPGMsg_Ok\n", 1);
  return 1;
}

int32_t jpgBuildHuffTb(JPGHuffTable* table) {
  JPG_LOG(kJpgLogInner, "[%s:%d] %s In\n");
  if (!table) return -2;
  if (!jpgHuffTableIsValid(table)) {
    JPG_LOG(kJpgLogInterface, "[%s:%d] %s Error!!Damaged Jpeg header data. MSGOut: %d\n", -302);
    return -302;
  }
  std::memset(table->code, 0, sizeof table->code);
  std::memset(table->codeLength, 0, sizeof table->codeLength);
  uint32_t code = 0;
  int k = 0;
  for (int n = 1; n <= 16; ++n) {
    for (int i = 0; i < table->bits[n - 1]; ++i, ++k) {
      table->code[k] = static_cast<uint16_t>(code++);
      table->codeLength[k] = static_cast<uint8_t>(n);
    }
    // Going one bit longer appends a 0 to the next free code, which keeps shorter codes from being
    // prefixes of longer ones: after 00 and 01 the next code is 10 at length 2, or 100 at length
    // 3.
    code <<= 1;
  }
  jpgSortHuffTb(table);
  std::memset(table->lookup, 255, sizeof table->lookup);
  table->shortCount = 0;
  for (k = 0; k < table->codeCount; ++k) {
    const int n = table->codeLength[k];
    if (n > 8) break;
    const int span = 1 << (8 - n);
    // A short code owns each byte value that begins with it. The binary code 101 fills 32 entries,
    // from 5 << 5 = 160 to 191. The validity check keeps these ranges apart and inside the 256
    // entries.
    std::memset(table->lookup + (table->code[k] << (8 - n)), k, static_cast<size_t>(span));
    table->shortCount = k + 1;
  }
  JPG_LOG(kJpgLogInner, "[%s:%d] %s MSGOut: %d, Return: JPGMsg_Ok\n", 1);
  return 1;
}

int32_t jpgBuildZeroPositionTable(uint8_t* table) {
  JPG_LOG(kJpgLogInner, "[%s:%d] %s In\n");
  if (!table) return -2;
  for (int b = 0; b < 255; ++b) {
    int ones = 0;
    while (ones < 8 && ((b << ones) & 0x80)) ++ones;
    table[b] = static_cast<uint8_t>(ones);
  }
  // Eight ones only show that the run is at least eight long, so this byte gets a value that
  // cannot be mistaken for a finished count of 0 to 7. By contrast 0xD0, binary 11010000, gives 2.
  table[255] = 255;
  JPG_LOG(kJpgLogInner, "[%s:%d] %s MSGOut: %d\n", 1);
  return 1;
}


// ---- The JFIF strip merger.

const char kJfifMergeComment[57] = "The qxdrv image library JFIF writer, qxdrv developers   ";
static_assert(sizeof kJfifMergeComment == 57, "the comment text is 56 bytes");

namespace {

constexpr int32_t kHeaderScan = 1020;  // header bytes of the first piece that are looked at
constexpr int32_t kEndSearch = 256;    // trailing bytes searched for the end-of-image marker
constexpr int32_t kHeadBytes = 2 + 18 + 60;
constexpr int32_t kDriBytes = 6;
// SegmentLength accepts nothing under 4 bytes, so at most 255 segments can start within the 1020
// bytes scanned, and 256 slots hold them.
constexpr int kMaxDropped = kHeaderScan / 4 + 1;

uint32_t Be16(const uint8_t* p) { return (static_cast<uint32_t>(p[0]) << 8) | p[1]; }
void PutBe16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

bool IsJpegStream(const uint8_t* data, int32_t length) {
  return data && length >= 4 && data[0] == 0xFF && data[1] == 0xD8 && data[2] == 0xFF;
}

// Markers that carry no length.
bool IsStandalone(uint8_t marker) { return marker == 0x01 || (marker >= 0xD0 && marker <= 0xD9); }

// What the header walk of the first piece found, in the piece's own offsets.
struct FirstPiece {
  int32_t end;  // one past the kept bytes (after the piece's own EOI when it has one)
  int32_t droppedFrom[kMaxDropped];
  int32_t droppedTo[kMaxDropped];
  int32_t dropped;
  int32_t bitsPerPixel, width, lines, samplingCode;  // -1: no SOF0 seen
  int32_t sof0Height;  // offset of the SOF0 height's high byte, -1 when none
  int32_t dri;         // offset of the DRI interval's high byte, -1 when none
};

// A segment at `pos`: its total length, or -1 when its length field is damaged or it runs past
// `length`.
int32_t SegmentLength(const uint8_t* data, int32_t length, int32_t pos) {
  // The length field counts itself but not the two marker bytes, hence the added 2: a field of 16
  // means 18 bytes in all.
  if (pos + 4 > length) return -1;
  const int32_t total = static_cast<int32_t>(Be16(data + pos + 2)) + 2;
  if (total < 4 || pos + total > length) return -1;
  return total;
}

// Walks the first piece's header. False for a damaged header.
bool WalkFirstPiece(const uint8_t* data, int32_t length, int32_t samplingCode, FirstPiece* piece) {
  piece->dropped = 0;
  piece->bitsPerPixel = piece->width = piece->lines = -1;
  piece->samplingCode = samplingCode;
  piece->sof0Height = piece->dri = -1;
  const int32_t limit = length < kHeaderScan ? length : kHeaderScan;
  int32_t pos = 2;
  int32_t entropy = -1;
  while (pos < limit) {
    if (data[pos] != 0xFF || pos + 1 >= length) {
      ++pos;
      continue;
    }
    const uint8_t marker = data[pos + 1];
    if (marker == 0x00) {
      pos += 2;
      continue;
    }
    if (marker == 0xFF) {  // fill byte
      ++pos;
      continue;
    }
    if (IsStandalone(marker)) {
      if (marker == 0xD9) break;  // an image without a scan: nothing more to read
      pos += 2;
      continue;
    }
    const int32_t total = SegmentLength(data, length, pos);
    if (total < 0) return false;
    switch (marker) {
      case 0xC0: {
        if (total < 10) return false;
        // Offsets from the marker: precision at 4, height at 5, width at 7, component count at 9,
        // and the first component's sampling byte at 11. Three components of 8 bits give 24.
        const int32_t components = data[pos + 9];
        piece->bitsPerPixel = components * data[pos + 4];
        piece->lines = static_cast<int32_t>(Be16(data + pos + 5));
        piece->width = static_cast<int32_t>(Be16(data + pos + 7));
        piece->sof0Height = pos + 5;
        if (piece->width < 1) return false;
        if (piece->bitsPerPixel != 8 && piece->bitsPerPixel != 24) return false;
        if (piece->bitsPerPixel == 8) {
          piece->samplingCode = 0;
        } else {
          if (total < 13) return false;
          // The high half of the byte is the horizontal factor and the low half the vertical one,
          // so 0x21 is two across and maps to 16. Other values keep the code the caller supplied.
          switch (data[pos + 11]) {
            case 0x11: piece->samplingCode = 0; break;
            case 0x12: piece->samplingCode = 32; break;
            case 0x21: piece->samplingCode = 16; break;
            case 0x22: piece->samplingCode = 48; break;
            default: break;
          }
        }
        break;
      }
      case 0xDD:
        if (total < 6) return false;
        piece->dri = pos + 4;
        break;
      case 0xE0:
      case 0xE1:
      case 0xFE:
        // These segments are left out of the copy because Finish writes its own APP0 and comment.
        // The ranges are recorded in rising order, which the copy loop and the position mapping
        // depend on.
        if (piece->dropped >= kMaxDropped) return false;
        piece->droppedFrom[piece->dropped] = pos;
        piece->droppedTo[piece->dropped] = pos + total;
        ++piece->dropped;
        break;
      default:
        break;
    }
    pos += total;
    if (marker == 0xDA) {
      entropy = pos;
      break;
    }
  }
  // The end-of-image marker is looked for only after the header, whose tables may hold FF D9.
  const int32_t from0 = entropy >= 0 ? entropy : pos;
  // At most the last 256 bytes are searched. In entropy data an FF byte is followed by a stuffed
  // 00 or a restart marker, so FF D9 there is the real end and anything after it is cut off. When
  // none is found the piece runs to its full length and jpgJFIFWrite adds the marker.
  int32_t from = length - kEndSearch;
  if (from < from0) from = from0;
  piece->end = length;
  for (int32_t i = from; i + 1 < length; ++i) {
    if (data[i] == 0xFF && data[i + 1] == 0xD9) {
      piece->end = i + 2;
      break;
    }
  }
  return true;
}

// Where the later piece's entropy data begin and end. False for a piece without a scan or with
// restart markers of its own.
bool WalkLaterPiece(const uint8_t* data, int32_t length, int32_t* begin, int32_t* end) {
  // Only the entropy bytes of a later piece are used. Its headers are passed over, so it has to be
  // coded with the same geometry and tables as the first piece.
  int32_t pos = 2;
  *begin = -1;
  while (pos < length) {
    if (data[pos] != 0xFF || pos + 1 >= length) {
      ++pos;
      continue;
    }
    const uint8_t marker = data[pos + 1];
    if (marker == 0x00 || marker == 0xFF) {
      pos += marker == 0x00 ? 2 : 1;
      continue;
    }
    if (IsStandalone(marker)) {
      if (marker == 0xD9) return false;
      pos += 2;
      continue;
    }
    const int32_t total = SegmentLength(data, length, pos);
    if (total < 0) return false;
    // Its own restart markers would collide with the ones that join the pieces.
    if (marker == 0xDD && total >= 6 && Be16(data + pos + 4) != 0) return false;
    pos += total;
    if (marker == 0xDA) {
      *begin = pos;
      break;
    }
  }
  if (*begin < 0) return false;
  *end = length;
  const int32_t from = length - kEndSearch > *begin ? length - kEndSearch : *begin;
  // The end found here excludes the marker, unlike in the first piece, because Append closes the
  // stream itself.
  for (int32_t i = length - 2; i >= from; --i) {
    if (data[i] == 0xFF && data[i + 1] == 0xD9) {
      *end = i;
      break;
    }
  }
  return true;
}

int32_t MergeFail(int32_t code, bool sequence) {
  if (sequence)
    JPG_LOG(kJpgLogInterface, "[%s:%d] %s Error!!Wrong calling sequence.\n");
  else
    JPG_LOG(kJpgLogInterface, "[%s:%d] %s Error!!Wrong parameters.\n");
  JPG_LOG(kJpgLogInner, "[%s:%d] %s Out: Msg=%d\n", code);
  return code;
}

// Step 5: appends bytes to the output, joining them to what is there.
void Append(JfifMergeRecord* r, const uint8_t* bytes, int32_t count) {
  if (count < 1) return;
  uint8_t* out = r->output;
  // The previous end marker becomes the joint. With restart markers on, its second byte is
  // overwritten with D0 to D7 in rotation: the second piece follows D0, the ninth D7, the tenth D0
  // again. Without them the marker is removed and the bytes run on.
  if (r->used > kJfifHeadRoom + 2 && out[r->used - 2] == 0xFF && out[r->used - 1] == 0xD9) {
    if (r->restartInterval != 0 && r->piecesJoined >= 1)
      out[r->used - 1] = static_cast<uint8_t>(0xD0 + ((r->piecesJoined - 1) & 7));
    else
      r->used -= 2;
  }
  std::memcpy(out + r->used, bytes, static_cast<size_t>(count));
  r->used += count;
  // The stream is kept closed after each piece, so the next call finds a marker to turn into a
  // joint. The two bytes this may take are part of the room check in jpgJFIFWrite.
  if (count < 2 || bytes[count - 2] != 0xFF || bytes[count - 1] != 0xD9) {
    out[r->used] = 0xFF;
    out[r->used + 1] = 0xD9;
    r->used += 2;
  }
  if (r->restartInterval != 0) r->piecesJoined += 1;
}

// The final call in JPEG mode: the head, the restart interval and the image height.
int32_t Finish(JfifMergeRecord* r) {
  bool dri = false;
  if (r->restartInterval != 0 && r->piecesJoined > 1) {
    if (r->stripHeight >= 1) {
      int32_t interval = 0;
      const int32_t got = jpgJFIFGetDRI(r->samplingCode, r->bitsPerPixel, r->width, r->stripHeight, &interval);
      // A computed interval takes precedence over a given one, which serves as the fallback. With
      // -1 there is no fallback and the call fails.
      if (got == 1 && interval > 0)
        r->restartInterval = interval;
      else if (r->restartInterval == -1)
        return got == 1 ? -2 : got;
    }
    // Without a usable interval restart markers cannot be described.
    if (r->restartInterval < 1) return -2;
    // A DRI already among the copied headers is patched in place, because a new one in the head
    // would be followed, and overridden, by the older one saying 0.
    if (r->driPos > 0)
      PutBe16(r->output + r->driPos, static_cast<uint32_t>(r->restartInterval));  // its own DRI said 0
    else
      dri = true;
  }
  // Patched before the stream is moved, while the stored positions still match the buffer. Height
  // 0 keeps the first piece's own line count.
  if (r->height > 0 && r->sof0HeightPos > 0) PutBe16(r->output + r->sof0HeightPos, static_cast<uint32_t>(r->height));

  // The head is placed to end exactly at byte 1024, where the copied bytes begin: it starts at
  // 944, or at 938 with a restart segment. The whole stream then slides down to the start of the
  // buffer.
  const int32_t headStart = kJfifHeadRoom - kHeadBytes - (dri ? kDriBytes : 0);
  uint8_t* h = r->output + headStart;
  static const uint8_t kSoiApp0[] = {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 0x4A, 0x46, 0x49, 0x46, 0x00, 0x01, 0x00, 0x01};
  std::memcpy(h, kSoiApp0, sizeof kSoiApp0);
  h += sizeof kSoiApp0;
  PutBe16(h, static_cast<uint32_t>(r->xDensity) & 0xFFFFu);
  PutBe16(h + 2, static_cast<uint32_t>(r->yDensity) & 0xFFFFu);
  h[4] = h[5] = 0;  // no thumbnail
  h += 6;
  h[0] = 0xFF, h[1] = 0xFE;
  PutBe16(h + 2, 58);
  std::memcpy(h + 4, kJfifMergeComment, 56);
  h += 60;
  if (dri) {
    h[0] = 0xFF, h[1] = 0xDD;
    PutBe16(h + 2, 4);
    PutBe16(h + 4, static_cast<uint32_t>(r->restartInterval));
  }
  std::memmove(r->output, r->output + headStart, static_cast<size_t>(r->used - headStart));
  r->used -= headStart;
  if (r->sof0HeightPos > 0) r->sof0HeightPos -= headStart;
  if (r->driPos > 0) r->driPos -= headStart;
  return 1;
}

}  // namespace

int32_t jpgJFIFWrite(JfifMergeRecord* record, const uint8_t* data, int32_t length, int32_t final) {
  JPG_LOG(kJpgLogInner, "[%s:%d] %s In\n");
  JfifMergeRecord* r = record;
  if (!r || r->width < 1 || r->width > 65535 || r->height < 0 || r->height > 65535 || r->restartInterval < -1 ||
      r->restartInterval > 65535 || length < 0)
    return MergeFail(-2, false);
  // The record's own bookkeeping is checked too: it decides where bytes are written.
  if (!r->output || r->capacity < 0 || r->used < 0 || r->used > r->capacity ||
      (r->used > 0 && r->used < kJfifHeadRoom) || r->sof0HeightPos < 0 || r->sof0HeightPos + 2 > r->capacity ||
      r->driPos < 0 || r->driPos + 2 > r->capacity)
    return MergeFail(-2, false);
  const bool piece = data && length > 0;
  // While pieces are being added, used is either 0 or at least the head room, so it doubles as the
  // first-piece flag. This is why the record has to start zeroed.
  const bool first = r->used == 0;
  // Room is checked before anything is written, with 2 bytes for an added end marker, and in 64
  // bits so the sum cannot overflow. A first piece of 5000 bytes needs 1024 + 5000 + 2 = 6026.
  const int64_t need = static_cast<int64_t>(first && piece ? kJfifHeadRoom : r->used) + (piece ? length : 0) + 2;
  if (need > r->capacity) return MergeFail(-6, true);

  if (piece && first) {
    if (IsJpegStream(data, length)) {
      FirstPiece p;
      if (!WalkFirstPiece(data, length, r->samplingCode, &p)) return MergeFail(-2, false);
      std::memset(r->output, 0, kJfifHeadRoom);
      r->used = kJfifHeadRoom;
      r->jpegMode = 1;
      // Remembered positions are where their bytes land in the output: after the SOI, less the
      // dropped segments before them.
      auto land = [&](int32_t offset) {
        // With an 18-byte APP0 dropped right after the SOI, a height at offset 163 lands at 1024 +
        // 161 - 18 = 1167.
        int32_t before = 0;
        for (int32_t i = 0; i < p.dropped && p.droppedTo[i] <= offset; ++i) before += p.droppedTo[i] - p.droppedFrom[i];
        return kJfifHeadRoom + (offset - 2) - before;
      };
      if (p.sof0Height >= 0) r->sof0HeightPos = land(p.sof0Height);
      if (p.dri >= 0) r->driPos = land(p.dri);
      if (p.bitsPerPixel > 0) {
        r->bitsPerPixel = p.bitsPerPixel;
        r->width = p.width;
        r->stripHeight = p.lines;
        if (r->restartInterval == 0) r->height = p.lines;
        r->samplingCode = p.samplingCode;
      }
      // Copies the stretches between dropped segments, starting behind the SOI, which the new head
      // supplies. The extra pass takes the last stretch up to the piece's end.
      int32_t from = 2;
      for (int32_t i = 0; i <= p.dropped; ++i) {
        const int32_t to = i < p.dropped ? p.droppedFrom[i] : p.end;
        if (to > from) {
          std::memcpy(r->output + r->used, data + from, static_cast<size_t>(to - from));
          r->used += to - from;
        }
        if (i < p.dropped) from = p.droppedTo[i];
      }
      const uint8_t* tail = r->output + r->used - 2;
      if (r->used - kJfifHeadRoom < 2 || tail[0] != 0xFF || tail[1] != 0xD9) {
        r->output[r->used] = 0xFF;
        r->output[r->used + 1] = 0xD9;
        r->used += 2;
      }
      if (r->restartInterval != 0) r->piecesJoined += 1;
    } else {
      std::memset(r->output, 0, kJfifHeadRoom);
      r->used = kJfifHeadRoom;
      Append(r, data, length);
    }
  } else if (piece) {
    if (r->jpegMode && IsJpegStream(data, length)) {
      // A piece of its own cannot follow without a restart marker: its entropy coding starts
      // afresh. Nor can it follow a first piece that has restart markers of its own.
      if (r->restartInterval == 0) return MergeFail(-2, false);
      if (r->driPos > 0 && Be16(r->output + r->driPos) != 0) return MergeFail(-2, false);
      int32_t begin = 0, end = 0;
      if (!WalkLaterPiece(data, length, &begin, &end)) return MergeFail(-2, false);
      Append(r, data + begin, end - begin);
    } else {
      Append(r, data, length);
    }
  }

  if (final) {
    // Without a JPEG first piece there are no headers to complete, so each path here fails: -6
    // when nothing was appended, the jpgJFIFGetDRI failure when the interval was to be computed,
    // otherwise -2.
    if (!r->jpegMode) {
      if (r->used < kJfifHeadRoom) return MergeFail(-6, true);
      if (r->restartInterval == -1) {
        int32_t interval = 0;
        const int32_t got = jpgJFIFGetDRI(r->samplingCode, r->bitsPerPixel, r->width, r->stripHeight, &interval);
        if (got != 1) return MergeFail(got, false);
      }
      return MergeFail(-2, false);
    }
    const int32_t finished = Finish(r);
    if (finished != 1) return MergeFail(finished, false);
  }
  JPG_LOG(kJpgLogInner, "[%s:%d] %s Out: Msg=%d\n", 1);
  return 1;
}

int32_t jpgJFIFGetDRI(int32_t samplingCode, int32_t bitsPerPixel, int32_t width, int32_t lines, int32_t* interval) {
  JPG_LOG(kJpgLogInner, "[%s:%d] %s In\n");
  if (bitsPerPixel == 1) {
    if (interval) *interval = 0;
    return MergeFail(-4, false);
  }
  // A multiple of 16 lines fills whole MCU rows for either MCU height, 8 or 16, so a piece ends on
  // an MCU boundary, where a restart marker may stand.
  if ((bitsPerPixel == 8 || bitsPerPixel == 24) && width >= 1 && lines >= 1 && lines % 16 == 0 && interval) {
    int32_t mcuWidth = 8, mcuHeight = 8;
    if (bitsPerPixel == 24 && samplingCode != 0) {
      switch (samplingCode) {
        case 16: mcuWidth = 16; break;
        case 32: mcuHeight = 16; break;
        case 48: mcuWidth = mcuHeight = 16; break;
        default:
          *interval = 0;
          JPG_LOG(kJpgLogInner, "[%s:%d] %s Out: Msg=%d\n", -2);
          return -2;
      }
    }
    // Both divisions round up because partial MCUs at the edges are coded in full: 1700 x 128 at
    // code 48 gives 107 x 8 = 856. A count above 65535 does not fit the 16-bit DRI field and is
    // refused, though the output still receives it.
    const int64_t count = static_cast<int64_t>((width + mcuWidth - 1) / mcuWidth) * ((lines + mcuHeight - 1) / mcuHeight);
    *interval = count > INT32_MAX ? INT32_MAX : static_cast<int32_t>(count);
    if (count > 65535) return MergeFail(-2, false);
    JPG_LOG(kJpgLogInner, "[%s:%d] %s Out: Msg=%d\n", 1);
    return 1;
  }
  if (interval) *interval = 0;
  return MergeFail(-2, false);
}

// The output buffer stays the caller's. Only the pointer to it is cleared here, so the caller
// needs its own copy to use or free the stream afterwards.
void jpgJFIFFree(JfifMergeRecord* record) {
  JPG_LOG(kJpgLogInner, "[%s:%d] %s In\n");
  if (record) std::memset(record, 0, sizeof *record);
  JPG_LOG(kJpgLogInner, "[%s:%d] %s Out\n");
}

}  // namespace qx
