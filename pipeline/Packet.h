// Packets: what every pipeline thread writes into and reads from its pipes.
//
// A packet is a 28-byte header followed by `dwSize` payload bytes; the writer puts the header
// and the payload into the pipe as two writes and the reader takes them the same way. Numbers are
// little-endian, as the header lies in memory.
#pragma once
#include <cstddef>
#include <cstdint>

namespace qx {

enum PacketType : uint32_t {
  kPacketData = 0,      // image bytes; with dwSize 0 a status packet carrying lStatusLong
  kPacketEndOfSide = 1,  // the side or file ended
  kPacketEndOfPage = 2,  // the page ended; lMessageStatusLong -2039 for a blank page
  kPacketEnd = 3,        // closes a page (page and batch scanning) or the job (continuous)
  kPacketPageInfo = 5,   // payload: PageInfo
};

#pragma pack(push, 1)
struct PacketHeader {
  uint32_t type;
  uint8_t bADFStatus;  // bit 0 set while paper is in the feeder
  uint8_t padding[3];
  uint32_t dwSize;
  uint32_t dwEffectiveSize;
  int32_t lStatusLong;
  int32_t lMessageStatusLong;
  uint8_t blJobFinished;
  uint8_t blLastImage;
  uint8_t reserved[2];
};

struct PageInfo {
  uint32_t pixelsPerLine;
  uint32_t lines;
  uint32_t imageBytes;
  uint16_t restartInterval;
  uint32_t bytesPerLine;
  uint32_t formatBits;
  uint8_t luminanceTable[64];
  uint8_t chrominanceTable[64];
};
#pragma pack(pop)

static_assert(sizeof(PacketHeader) == 28, "PacketHeader is 28 bytes");
static_assert(offsetof(PacketHeader, bADFStatus) == 4);
static_assert(offsetof(PacketHeader, dwSize) == 8);
static_assert(offsetof(PacketHeader, dwEffectiveSize) == 12);
static_assert(offsetof(PacketHeader, lStatusLong) == 16);
static_assert(offsetof(PacketHeader, lMessageStatusLong) == 20);
static_assert(offsetof(PacketHeader, blJobFinished) == 24);
static_assert(offsetof(PacketHeader, blLastImage) == 25);
static_assert(sizeof(PageInfo) == 150, "PageInfo is 150 bytes");
static_assert(offsetof(PageInfo, restartInterval) == 12);
static_assert(offsetof(PageInfo, bytesPerLine) == 14);
static_assert(offsetof(PageInfo, formatBits) == 18);
static_assert(offsetof(PageInfo, luminanceTable) == 22);
static_assert(offsetof(PageInfo, chrominanceTable) == 86);

constexpr uint32_t kPacketHeaderSize = sizeof(PacketHeader);
constexpr uint32_t kPageInfoSize = sizeof(PageInfo);

// A header with every field zero but its type (the padding and reserved bytes stay 0).
inline PacketHeader MakePacketHeader(uint32_t type) {
  PacketHeader header{};
  header.type = type;
  return header;
}

}  // namespace qx
