// The read path over packets as the reader threads write them, from arbitrary bytes: data, page
// information, ends of side and page, job ends, unknown types, with statuses and messages, read
// by requests of the application's sizes. The first byte sets the job: bit 0 continuous, bit 1 a
// real length, bit 2 colour, bit 3 a fixed read size (the second byte sets it). Then each packet
// is a type byte, a feeder byte, a status byte, a message byte, a 16-bit size, and that many
// bytes (fewer where the input ends: the size says what is there, as the reader's always does).
// The stream ends with an end of page (and in continuous scanning the job's end), as the reader
// closes every page. Every request must end, count no byte it was not given and write nothing
// past its buffer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "core/DeviceContext.h"
#include "pipeline/Packet.h"
#include "pipeline/Pipe.h"
#include "pipeline/ReadScan.h"

namespace {

int32_t Code(uint8_t byte) { return (byte & 0x80) != 0 ? -2000 - (byte & 0x3F) : 0; }

bool WritePacket(qx::Pipe& pipe, uint32_t type, uint8_t paper, int32_t status, int32_t message,
                 const uint8_t* payload, uint32_t size) {
  qx::PacketHeader h = qx::MakePacketHeader(type);
  h.bADFStatus = paper;
  h.lStatusLong = status;
  h.lMessageStatusLong = message;
  h.dwSize = h.dwEffectiveSize = size;
  if (!pipe.Write(qx::kPacketHeaderSize, &h)) return false;
  if (size != 0 && !pipe.Write(size, payload)) return false;
  // The reader counts every page it closes.
  if (type == qx::kPacketEndOfSide || type == qx::kPacketEndOfPage) pipe.IncreasePageCount();
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size > (1u << 16)) return 0;
  const uint8_t job = data[0];
  const uint32_t readSize = (job & 8) != 0 ? 1 + data[1] * 37u : 0;
  auto ctx = std::make_unique<qx::DeviceContext>();
  qx::Pipe front;
  if (!front.InitPipe(1, 4 << 20, 0, 0)) return 0;
  ctx->flags.ContinuousScan = job & 1;
  ctx->read.RealLength = (job >> 1) & 1;
  ctx->read.ApReadSize = readSize;
  ctx->job.ReadApParameter.dwScanMode = (job & 4) != 0 ? 4 : 2;
  ctx->job.ReadApParameter.byBitsPerPixel = (job & 4) != 0 ? 24 : 8;
  ctx->job.ReadApParameter.dwBytesPerLine = (job & 4) != 0 ? 30 : 10;
  ctx->job.ReadApParameter.wScanMethod = 1;
  ctx->job.ReadWorkingScanMethod = 1;
  std::memset(ctx->setup.PadColours, 0xDC, 6);
  ctx->page.SavedPaperStatus = 1;
  ctx->read.LastPaperStatus = 1;
  ctx->read.CurrentFrontPipe = &front;
  if (ctx->flags.ContinuousScan != 0) {
    ctx->read.ReadState = qx::kReadAfterEopLast;
    ctx->read.CurrentType = qx::kPacketEndOfPage;
  } else {
    ctx->read.ReadState = qx::kReadFrontPage;
    ctx->read.PreviousType = qx::kPacketEndOfPage;
  }

  size_t at = 2;
  while (at + 6 <= size) {
    const uint8_t* p = data + at;
    const uint32_t want = static_cast<uint32_t>(p[4]) << 8 | p[5];
    at += 6;
    const uint32_t take = static_cast<uint32_t>(want < size - at ? want : size - at);
    if (!WritePacket(front, p[0] % 8, p[1], Code(p[2]), Code(p[3]), data + at, take)) return 0;
    at += take;
  }
  WritePacket(front, qx::kPacketEndOfPage, 1, 0, 0, nullptr, 0);
  if (ctx->flags.ContinuousScan != 0) WritePacket(front, qx::kPacketEnd, 0, 0, 0, nullptr, 0);

  const uint32_t request = readSize != 0 ? readSize : 4096;
  std::vector<uint8_t> buffer(request + 1);
  for (int i = 0; i < 1000; ++i) {
    // A request after the stream's end would wait for a writer that is not there.
    const bool ended = ctx->flags.ContinuousScan != 0 ? ctx->read.ReadState == qx::kReadJobEnded
                                                      : ctx->read.EopPadding != 0;
    if (front.DataSize() == 0 && !ended) break;
    std::memset(buffer.data(), 0xEE, buffer.size());
    qx::ReadScanRequest r{};
    r.pBuffer = buffer.data();
    r.dwBufferSize = request;
    const int result = qx::ReadScanInternal(ctx.get(), &r);
    if (r.dwEffectiveSize > request || buffer[request] != 0xEE) std::abort();
    if (result == 0 && ctx->status.LastError != 0) break;
    if (ended) break;
  }
  return 0;
}
