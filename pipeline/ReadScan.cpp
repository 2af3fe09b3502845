// The read path: header readers, request filling, the withdraw and the padding.
#include "pipeline/ReadScan.h"

#include <algorithm>
#include <cstring>

#include "core/DeviceContext.h"
#include "core/Log.h"
#include "core/ScanMethod.h"
#include "pipeline/Packet.h"
#include "pipeline/Pipe.h"

namespace qx {

namespace {

enum class HeaderRead { kGot, kNotThere, kFailed };

// The sides are kept in step: the rear pipe carries bare bytes beside the front packets.
bool InStep(const DeviceContext* ctx) { return ctx->flags.OnePassDuplex != 0; }

// Two sides as separate pages one after the other (not in step).
bool TwoSidedByPages(const DeviceContext* ctx) {
  return ctx->job.ReadWorkingScanMethod == kScanDuplex && !InStep(ctx);
}

int32_t PipeFailureStatus(Pipe* pipe) {
  int32_t status = pipe != nullptr ? pipe->Status() : 0;
  return status != 0 ? status : kPipeSpoolFailure;
}

// Reads one header. With `mayWait` clear the read does not wait: a header that is not there sets
// NotEnoughData. A pipe that fails stores its status as the last error.
HeaderRead ReadHeader(DeviceContext* ctx, Pipe* pipe, bool mayWait, PacketHeader* header) {
  if (pipe == nullptr) {
    ctx->status.LastError = kPipeSpoolFailure;
    return HeaderRead::kFailed;
  }
  bool ok;
  if (mayWait) {
    ok = pipe->Read(kPacketHeaderSize, header);
  } else {
    pipe->SetEndFlag(true);
    ok = pipe->Read(kPacketHeaderSize, header);
    pipe->SetEndFlag(false);
  }
  if (ok) return HeaderRead::kGot;
  if (!mayWait && pipe->Status() == 0) {
    ctx->read.NotEnoughData = 1;
    return HeaderRead::kNotThere;
  }
  ctx->status.LastError = PipeFailureStatus(pipe);
  PrintLog(1, "  Read pipe failed (%d)", static_cast<int>(ctx->status.LastError));
  return HeaderRead::kFailed;
}

void LogHeader(const char* side, const PacketHeader& header) {
  PrintLog(1, " %sGet Packet type=%d ", side, static_cast<int>(header.type));
  PrintLog(1, " %sGet Packet dwSize=%d ", side, static_cast<int>(header.dwSize));
  PrintLog(1, " %sGet Packet bADFStatus=%d ", side, static_cast<int>(header.bADFStatus));
  PrintLog(1, " %sGet Packet lStatusLong=%d ", side, static_cast<int>(header.lStatusLong));
  PrintLog(1, " %sGet Packet lMessageStatusLong=%d ", side,
           static_cast<int>(header.lMessageStatusLong));
}

// The message and the status of a header: a status is the last error and the reader's result 0.
int TakeStatusAndMessage(DeviceContext* ctx, const PacketHeader& header) {
  if (header.lMessageStatusLong != 0) {
    ctx->read.MessagePending = 1;
    ctx->read.MessageCode = header.lMessageStatusLong;
  }
  if (header.lStatusLong != 0) {
    ctx->status.LastError = header.lStatusLong;
    return 0;
  }
  return 1;
}

bool AllZero(const uint8_t* bytes, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    if (bytes[i] != 0) return false;
  }
  return true;
}

// Reads a page-information payload of `size` bytes into the received page information. A payload
// of another size is taken as far as it goes (the rest zero) and the remainder skipped.
bool ReadPageInfo(DeviceContext* ctx, Pipe* pipe, uint32_t size) {
  PageInfo info{};
  uint32_t take = std::min(size, kPageInfoSize);
  if (!pipe->Read(take, &info)) return false;
  if (size > take && !pipe->Read(size - take, nullptr)) return false;
  ctx->read.received.width = info.pixelsPerLine;
  ctx->read.received.height = info.lines;
  ctx->read.received.imageSize = info.imageBytes;
  ctx->read.received.jpegRestartInterval = info.restartInterval;
  ctx->read.received.bytesPerLine = info.bytesPerLine;
  ctx->read.received.formatBits = info.formatBits;
  // A job that is not JPEG sends zero tables; they must not replace the device's tables, which
  // later JPEG jobs download and decode with.
  if (!AllZero(info.luminanceTable, sizeof info.luminanceTable)) {
    std::memcpy(ctx->setup.jpegTables.luminanceQuant, info.luminanceTable, sizeof info.luminanceTable);
  }
  if (!AllZero(info.chrominanceTable, sizeof info.chrominanceTable)) {
    std::memcpy(ctx->setup.jpegTables.chrominanceQuant, info.chrominanceTable,
                sizeof info.chrominanceTable);
  }
  return true;
}

// One header of a page (state 0, or state 4 in the flows whose rear pipe has headers).
int ReadPageHeader(DeviceContext* ctx, bool rear, uint32_t endState) {
  Pipe* pipe = ctx->read.CurrentFrontPipe;
  bool mayWait = ctx->read.ApReadSize != 0 || ctx->read.FirstRead != 0;
  if (mayWait) ctx->read.FirstRead = 0;
  PacketHeader header;
  if (ReadHeader(ctx, pipe, mayWait, &header) != HeaderRead::kGot) return 0;
  LogHeader(rear ? "(Rear) " : "(Front) ", header);
  int result = TakeStatusAndMessage(ctx, header);
  if (header.type == kPacketPageInfo) {
    if (!ReadPageInfo(ctx, pipe, header.dwSize)) {
      ctx->status.LastError = PipeFailureStatus(pipe);
      return 0;
    }
    ctx->read.PacketRemaining = 0;
    ctx->read.LastPaperStatus = header.bADFStatus;
    return result;
  }
  if (!rear && TwoSidedByPages(ctx)) ctx->read.FrontByteCount += header.dwSize;
  ctx->read.CurrentType = header.type;
  ctx->read.PacketRemaining = header.dwSize;
  ctx->read.LastPaperStatus = header.bADFStatus;
  if (header.type == kPacketEndOfSide || header.type == kPacketEndOfPage) {
    ctx->read.ReadState = endState;
    pipe->DecreasePageCount();
  }
  return result;
}

void PageEnded(DeviceContext* ctx, uint32_t nextState) {
  ctx->read.CurrentType = kPacketEndOfPage;
  ctx->read.PacketRemaining = 0;
  ctx->read.PreviousType = kPacketData;
  ctx->read.EopPadding = 1;
  ctx->read.ReadState = nextState;
}

void FillZero(uint8_t* front, uint8_t* rear, uint32_t from, uint32_t size) {
  if (rear != nullptr && rear != front) std::memset(rear + from, 0, size - from);
  if (front != nullptr) std::memset(front + from, 0, size - from);
}

}  // namespace

int GetImageToBufferPageScan(DeviceContext* ctx) {
  PrintLog(1, "=>GetImageToBufferPageScan");
  ctx->read.PreviousType = ctx->read.CurrentType;
  int result = 1;
  switch (ctx->read.ReadState) {
    case kReadFrontPage:
      result = ReadPageHeader(ctx, false, kReadFrontEnded);
      break;
    case kReadFrontEnded:
      PageEnded(ctx, TwoSidedByPages(ctx) ? kReadRearPage : kReadFrontPage);
      break;
    case kReadRearPage:
      if (ctx->read.CurrentRearPipe != nullptr) {
        ctx->read.CurrentFrontPipe = ctx->read.CurrentRearPipe;
        ctx->read.CurrentRearPipe = nullptr;
      }
      if (ctx->flags.EofDuplex != 0 || ctx->flags.Hn508Duplex != 0) {
        result = ReadPageHeader(ctx, true, kReadRearEnded);
      } else {
        // The rear pipe has no headers: the rear page is as long as the front page was.
        ctx->read.PacketRemaining = ctx->read.FrontByteCount;
        ctx->read.FrontByteCount = 0;
        ctx->read.ReadState = kReadRearEnded;
      }
      break;
    case kReadRearEnded:
      PageEnded(ctx, kReadFrontPage);
      break;
    default:
      break;
  }
  PrintLog(1, "<=GetImageToBufferPageScan Ret=%d", result);
  return result;
}

int GetImageToBufferContinuousScan(DeviceContext* ctx) {
  PrintLog(1, "=>GetImageToBufferContinuousScan");
  PrintLog(1, "  Continous mode, entry stage=%d", static_cast<int>(ctx->read.ReadState));
  ctx->read.PreviousType = ctx->read.CurrentType;
  int result = 1;
  if (ctx->read.ReadState == kReadJobEnded) {
    // Nothing follows the job's final end packet: a read here would wait for ever.
    ctx->read.EopPadding = 0;
    ctx->read.PacketRemaining = 0;
  } else {
    Pipe* pipe = ctx->read.CurrentFrontPipe;
    ctx->read.FirstRead = 0;
    PacketHeader header;
    if (ReadHeader(ctx, pipe, true, &header) != HeaderRead::kGot) {
      result = 0;
    } else {
      ctx->read.EopPadding = 0;
      // Page information between a page's data and its end of page leaves the type alone, as
      // in page scanning, so that the end of page is still seen as ending data.
      if (header.type != kPacketPageInfo) ctx->read.CurrentType = header.type;
      ctx->read.LastPaperStatus = header.bADFStatus;
      ctx->read.PacketRemaining = header.dwSize;
      LogHeader("", header);
      result = TakeStatusAndMessage(ctx, header);
      bool pageClosed = header.type == kPacketEndOfSide || header.type == kPacketEndOfPage;
      if (header.type == kPacketEnd) {
        ctx->read.ReadState = kReadJobEnded;
        ctx->read.PacketRemaining = header.dwSize = 0;
        ctx->page.SavedPaperStatus = header.bADFStatus;
        ctx->read.FinalEndStatus = header.lStatusLong;
        ctx->read.FinalEndRead = 1;
        ctx->job.JobStarted = 0;
      } else if (ctx->read.ReadState == 0) {
        if (header.type == kPacketPageInfo) {
          if (!ReadPageInfo(ctx, pipe, header.dwSize)) {
            ctx->status.LastError = PipeFailureStatus(pipe);
            result = 0;
          }
          ctx->read.PacketRemaining = 0;
        } else if (header.type == kPacketEndOfPage) {
          ctx->read.ReadState = kReadAfterEopFirst;
          ctx->page.SavedPaperStatus = header.bADFStatus;
          pipe->DecreasePageCount();
        } else if (header.type != kPacketData) {
          PrintLog(1, "  [Error] Continous image to %d Packet Type", static_cast<int>(header.type));
          if (pageClosed) pipe->DecreasePageCount();
        }
      } else {
        // The headers right after an end of page are plain packets: their bytes are the next
        // page's. One that closes a page still leaves the page count, and page information is
        // read as such: a sheet whose data came in one or two packets has its page information
        // among them, and its payload is no image data.
        if (pageClosed) pipe->DecreasePageCount();
        if (header.type == kPacketPageInfo) {
          if (!ReadPageInfo(ctx, pipe, header.dwSize)) {
            ctx->status.LastError = PipeFailureStatus(pipe);
            result = 0;
          }
          ctx->read.PacketRemaining = 0;
        }
        if (ctx->read.ReadState == kReadAfterEopFirst) {
          ctx->read.ReadState = ctx->job.ReadHasCapability12 != 0 ? kReadAfterEopLast : kReadAfterEopSecond;
        } else if (ctx->read.ReadState == kReadAfterEopSecond) {
          ctx->read.ReadState = header.type == kPacketData ? kReadAfterEopLast : kReadFrontPage;
        } else {
          ctx->read.ReadState = kReadFrontPage;
        }
      }
    }
  }
  PrintLog(1, "  Continous mode, exit stage=%d", static_cast<int>(ctx->read.ReadState));
  PrintLog(1, "<=GetImageToBufferContinuousScan Ret=%d", result);
  return result;
}

int ReadScanInternal(DeviceContext* ctx, ReadScanRequest* request) {
  PrintLog(1, "=> ReadScanInternal");
  PrintLog(1, "ReadScanInternal: ->pBuffer=%x",
           static_cast<unsigned>(reinterpret_cast<uintptr_t>(request->pBuffer)));
  PrintLog(1, "ReadScanInternal: ->pBufferRear=%x",
           static_cast<unsigned>(reinterpret_cast<uintptr_t>(request->pBufferRear)));
  PrintLog(1, "ReadScanInternal: ->dwBufferSize=%d", static_cast<int>(request->dwBufferSize));
  request->dwEffectiveSize = 0;
  request->blEOP = request->blEOF = 0;
  request->lStatusLong = 0;
  request->lMessageLong = 0;
  ctx->read.FirstRead = 1;

  const bool inStep = InStep(ctx);
  const bool continuous = ctx->flags.ContinuousScan != 0;
  uint8_t* front = request->pBuffer;
  uint8_t* rear = nullptr;
  if (inStep) {
    rear = request->pBufferRear != nullptr ? request->pBufferRear : request->pBuffer;
    if (ctx->flags.RearOnly != 0) front = nullptr;  // front bytes skipped
  }
  const uint32_t size = request->dwBufferSize;
  if (size != 0 && (inStep ? rear == nullptr : front == nullptr)) {
    ctx->status.LastError = -2005;
    PrintLog(1, "<= ReadScanInternal ret=%d", 0);
    return 0;
  }

  uint16_t method = ctx->job.ReadApParameter.wScanMethod;
  bool feeder = IsFeederMethod(method);
  // A page begun without paper is zeros. A continuous stream says it has no more paper in the
  // headers of its last page, before that page's end and the job's: those are still to be read
  // (the job's end ends the page below), or the page would take zeros and never end.
  bool zeroFill = feeder && !continuous && (ctx->read.LastPaperStatus & 1) == 0;
  if (continuous && ctx->read.ReadState == kReadJobEnded) {
    // The job is over: every request after its final end packet ends the page, reading nothing.
    request->blEOP = 1;
    zeroFill = true;
  }
  int result = ctx->status.LastError == 0 ? 1 : 0;
  uint32_t filled = 0;
  // A real-length page hands over only the bytes taken from the pipes (the effective size):
  // there the rest of a request is no part of the page, and zeroing it would only cost a pass
  // over the application's whole buffer at every page end.
  const bool zeroRest = ctx->read.RealLength == 0;

  while (result == 1 && filled < size) {
    if (ctx->read.EopPadding != 0) {
      PrintLog(1, "ReadScanInternal : EOP padding to AP buffer size = %d", static_cast<int>(size));
      const uint8_t* frontPad = ctx->setup.PadColours + (ctx->page.NextIsRear != 0 ? 3 : 0);
      const uint64_t at = request->dwPageOffset + filled;
      if (rear != nullptr) FillPadding(ctx, rear + filled, size - filled, ctx->setup.PadColours + 3, at);
      if (front != nullptr) FillPadding(ctx, front + filled, size - filled, frontPad, at);
      filled = size;
    } else if (zeroFill) {
      PrintLog(1, "ReadScanInternal : Do useless data padding to AP buffer size = %d",
               static_cast<int>(size));
      if (zeroRest) FillZero(front, rear, filled, size);
      filled = size;
    } else if (ctx->read.PacketRemaining > 0) {
      uint32_t piece = std::min(ctx->read.PacketRemaining, size - filled);
      PrintLog(1, "ReadScanInternal : Copy from pipe to AP buffer size = %d", static_cast<int>(piece));
      // The rear bytes first: when both sides share one buffer, the front bytes win.
      if (inStep && ctx->read.CurrentRearPipe != nullptr &&
          !ctx->read.CurrentRearPipe->Read(piece, rear + filled)) {
        ctx->status.LastError = PipeFailureStatus(ctx->read.CurrentRearPipe);
        result = 0;
        break;
      }
      if (ctx->read.CurrentFrontPipe == nullptr ||
          !ctx->read.CurrentFrontPipe->Read(piece, front != nullptr ? front + filled : nullptr)) {
        ctx->status.LastError = PipeFailureStatus(ctx->read.CurrentFrontPipe);
        result = 0;
        break;
      }
      ctx->read.PacketRemaining -= piece;
      filled += piece;
      request->dwEffectiveSize += piece;
    } else {
      PrintLog(1, "=>GetImageToBuffer");
      result = continuous ? GetImageToBufferContinuousScan(ctx) : GetImageToBufferPageScan(ctx);
      PrintLog(1, "<=GetImageToBuffer Ret=%d", result);
      if (ctx->read.NotEnoughData != 0) break;
      if (continuous && ctx->read.ReadState == kReadJobEnded) {
        // The job is over: this request ends the page, and so does every later one.
        request->blEOP = 1;
        zeroFill = true;
        continue;
      }
      if (ctx->read.CurrentType == kPacketData && ctx->read.PreviousType == kPacketEndOfPage) {
        request->dwEffectiveSize = 0;
      }
      if (ctx->read.PreviousType == kPacketData &&
          (ctx->read.CurrentType == kPacketEndOfPage || ctx->read.CurrentType == kPacketEndOfSide)) {
        if (ctx->read.CurrentType == kPacketEndOfPage) {
          request->blEOP = 1;
        } else {
          request->blEOF = 1;
        }
        if (!continuous && ctx->read.RealLength == 0) {
          ctx->read.EopPadding = 1;
        } else {
          zeroFill = true;
        }
      }
    }
  }

  // A read that only ran out of data for now ends short: its effective size says how far it
  // came and the next read goes on from there, so the rest of the request is not padding.
  const bool endedShort = ctx->read.NotEnoughData != 0;
  if (endedShort) {
    PrintLog(1, "Not enought data!!");
    ctx->read.NotEnoughData = 0;
    result = 1;
  }
  if (filled < size && !endedShort && zeroRest) {
    PrintLog(1, "ReadScanInternal : Do useless data padding to AP buffer size = %d",
             static_cast<int>(size));
    FillZero(front, rear, filled, size);
  }
  if (ctx->read.MessagePending != 0) {
    PrintLog(1, "ReadScanInternal : Have Message = %d", static_cast<int>(ctx->read.MessageCode));
    ctx->status.LastMessage = ctx->read.MessageCode;
    request->lMessageLong = ctx->read.MessageCode;
    ctx->read.MessagePending = 0;
    result = 0;
  }
  PrintLog(1, "ReadScanInternal : ->dwEffectiveSize = %d", static_cast<int>(request->dwEffectiveSize));
  PrintLog(1, "ReadScanInternal : ->blEOP = %d", static_cast<int>(request->blEOP));
  PrintLog(1, "ReadScanInternal : ->blEOF = %d", static_cast<int>(request->blEOF));
  PrintLog(1, "ReadScanInternal : ->lStatusLong = %ld", static_cast<long>(request->lStatusLong));
  PrintLog(1, "ReadScanInternal : ->lMessageLong = %ld", static_cast<long>(request->lMessageLong));
  PrintLog(1, "<= ReadScanInternal ret=%d", result);
  return result;
}

void ReadScanWithdrawBuffer(DeviceContext* ctx) {
  PrintLog(1, "=>ReadScanWithdrawBuffer");
  if (ctx->read.PacketRemaining != 0) {
    bool rear = InStep(ctx) && ctx->read.CurrentRearPipe != nullptr;
    PrintLog(1, "Skip pipe : Front=%d Rear=%d Size=%d", ctx->read.CurrentFrontPipe != nullptr ? 1 : 0,
             rear ? 1 : 0, static_cast<int>(ctx->read.PacketRemaining));
    if (ctx->read.CurrentFrontPipe != nullptr) ctx->read.CurrentFrontPipe->Read(ctx->read.PacketRemaining, nullptr);
    if (rear) ctx->read.CurrentRearPipe->Read(ctx->read.PacketRemaining, nullptr);
    ctx->read.PacketRemaining = 0;
  }
  PrintLog(1, "<=ReadScanWithdrawBuffer");
}

void FillPadding(const DeviceContext* ctx, uint8_t* buffer, uint32_t count, const uint8_t pad[3],
                 uint64_t pageOffset) {
  // The pixel format is in the low bits of ScanMode; the top byte is the image type.
  uint32_t mode = ctx->job.ReadApParameter.dwScanMode & 0x00FFFFFF;
  uint8_t bits = ctx->job.ReadApParameter.byBitsPerPixel;
  // One pixel of the pad colour; samples of 16 bits carry the pad byte as a number, unscaled
  // (little-endian, as the pixels lie in memory).
  uint8_t pixel[6];
  uint32_t pixelSize = 1;
  pixel[0] = pad[0];
  if (mode == 2 && bits == 16) {
    pixelSize = 2;
    pixel[0] = pad[0], pixel[1] = 0;
  } else if (mode == 4 && bits == 24) {
    pixelSize = 3;
    pixel[0] = pad[0], pixel[1] = pad[1], pixel[2] = pad[2];
  } else if (mode == 4 && bits == 48) {
    pixelSize = 6;
    for (int i = 0; i < 3; ++i) pixel[2 * i] = pad[i], pixel[2 * i + 1] = 0;
  }
  if (pixelSize == 1) {
    std::memset(buffer, pad[0], count);
    return;
  }
  // Pixels start again with every line; a request that starts inside a line or a pixel goes on
  // from there, and a line's last part of a pixel is filled as far as it goes.
  const uint64_t lineBytes = ctx->job.ReadApParameter.dwBytesPerLine;
  uint64_t inLine = lineBytes != 0 ? pageOffset % lineBytes : pageOffset;
  uint32_t sample = static_cast<uint32_t>(inLine % pixelSize);
  for (uint32_t i = 0; i < count; ++i) {
    buffer[i] = pixel[sample];
    if (++sample == pixelSize) sample = 0;
    if (lineBytes != 0 && ++inLine == lineBytes) inLine = 0, sample = 0;
  }
}

}  // namespace qx
