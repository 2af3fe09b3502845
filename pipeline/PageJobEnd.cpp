// Page start, page end and job end.
#include "pipeline/PageJobEnd.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "device/CScanner.h"
#include "device/IoObject.h"
#include "core/CancelFlag.h"
#include "core/DeviceContext.h"
#include "core/Log.h"
#include "pipeline/JobBuffers.h"
#include "pipeline/JobStart.h"
#include "pipeline/JobThreads.h"
#include "pipeline/Packet.h"
#include "pipeline/Pipe.h"
#include "pipeline/QxJfifWriter.h"
#include "pipeline/ReadScan.h"
#include "platform/Sync.h"
#include "platform/Thread.h"

namespace qx {

namespace {

// Slots are looked up on each call and may hold null. Drain and SkipRearPayload check for that, so
// callers pass the result on unchecked.
Pipe* ReadFront(DeviceContext* ctx) { return ctx->job.PipeSlots[kSlotReadFront]; }
Pipe* ReadRear(DeviceContext* ctx) { return ctx->job.PipeSlots[kSlotReadRear]; }

void LogDrainHeader(const char* prefix, const PacketHeader& h) {
  PrintLog(1, "%sGet Packet type=%d ", prefix, static_cast<int>(h.type));
  PrintLog(1, "%sGet Packet dwSize=%d ", prefix, static_cast<int>(h.dwSize));
  PrintLog(1, "%sGet Packet bADFStatus=%d ", prefix, static_cast<int>(h.bADFStatus));
  PrintLog(1, "%sGet Packet lStatusLong=%d ", prefix, static_cast<int>(h.lStatusLong));
  PrintLog(1, "%sGet Packet lMessageStatusLong=%d ", prefix, static_cast<int>(h.lMessageStatusLong));
  PrintLog(1, "%sGet Packet blJobFinished=%d ", prefix, static_cast<int>(h.blJobFinished));
}

constexpr const char* kOwnPrefix = " ";
constexpr const char* kFrontPrefix = " (Front) ";
constexpr const char* kRearPrefix = " (Rear) ";

// Reads headers from `pipe` and skips their payloads until an end packet (one with the job-finished
// flag when `needFinished`), which is returned in `end`. `onHeader` sees every header before its
// payload is skipped. False when the pipe can give nothing more (failed, closed, or missing).
template <class OnHeader>
bool Drain(Pipe* pipe, const char* prefix, bool needFinished, PacketHeader* end, OnHeader&& onHeader) {
  if (pipe == nullptr) return false;
  for (;;) {
    PacketHeader h;
    if (!pipe->Read(kPacketHeaderSize, &h)) return false;
    LogDrainHeader(prefix, h);
    // Only page and side ends lower the pipe's page count, once per header taken out; a kPacketEnd
    // leaves it alone.
    if (h.type == kPacketEndOfPage || h.type == kPacketEndOfSide) pipe->DecreasePageCount();
    onHeader(h);
    // A null buffer discards the payload. It has to be taken out even for the end packet, or the
    // next header read would start in the middle of payload bytes.
    if (h.dwSize != 0 && !pipe->Read(h.dwSize, nullptr)) return false;
    // With `needFinished` the ends of single pages are passed over: for an end with blJobFinished
    // 0, then another page, then an end with blJobFinished 1, the drain returns at the second end,
    // and without it at the first.
    if (h.type == kPacketEnd && (!needFinished || h.blJobFinished != 0)) {
      if (end != nullptr) *end = h;
      return true;
    }
  }
}

bool Drain(Pipe* pipe, const char* prefix, bool needFinished, PacketHeader* end) {
  return Drain(pipe, prefix, needFinished, end, [](const PacketHeader&) {});
}

// For jobs whose rear pipe carries bare image bytes without headers: the front's data header gives
// the size for both sides, so a front packet with dwSize 4096 also takes 4096 bytes from the rear
// pipe. A failed rear read is ignored and the front drain goes on.
void SkipRearPayload(DeviceContext* ctx, const PacketHeader& h) {
  if (h.type == kPacketData && h.dwSize != 0 && ReadRear(ctx) != nullptr) {
    ReadRear(ctx)->Read(h.dwSize, nullptr);
  }
}

// True for two-sided jobs whose rear bytes are measured by the front's headers. With EofDuplex or
// Hn508Duplex the rear pipe has packets and an end of its own and is emptied with Drain instead.
bool KeptInStep(const DeviceContext* ctx) {
  return ctx->flags.TwoSided != 0 && ctx->flags.EofDuplex == 0 && ctx->flags.Hn508Duplex == 0;
}

// What a drain collects from the packets of a page.
struct PageOutcome {
  // 1 for a good page, 0 once a status or a pipe failure was met. The two flags tell a code that
  // came with this page from an older one still standing in ctx->status.
  int result = 1;
  bool notedStatus = false;
  bool notedMessage = false;
};

// Looks at the codes of data packets whether or not they carry a payload. An error hides a message
// in the same packet, and a later packet's code replaces an earlier one. Only an error turns the
// result to 0.
void TakeStatusPacket(DeviceContext* ctx, const PacketHeader& h, PageOutcome* out) {
  if (h.type != kPacketData) return;
  if (h.lStatusLong != 0) {
    PrintLog(1, "  EndPage ImagePacket before ReleaseUnit packet get status %d.",
             static_cast<int>(h.lStatusLong));
    ctx->status.LastError = h.lStatusLong;
    out->notedStatus = true;
    out->result = 0;
  } else if (h.lMessageStatusLong != 0) {
    PrintLog(1, "  EndPage: ImagePacket before ReleaseUnit packet get message %d.",
             static_cast<int>(h.lMessageStatusLong));
    ctx->status.LastMessage = h.lMessageStatusLong;
    out->notedMessage = true;
  }
}

// The end packet also decides whether there is more to wait for: blJobFinished 0 keeps JobStarted
// at 1, so the next page end drains again; otherwise it becomes 0 and later page ends don't wait
// on the pipes. A status of 0 doesn't clear an error noted earlier in the page.
void TakeEndPacket(DeviceContext* ctx, const PacketHeader& end, PageOutcome* out) {
  if (end.lStatusLong != 0) {
    PrintLog(1, "  EndPage release unit packet get status %d.", static_cast<int>(end.lStatusLong));
    ctx->status.LastError = end.lStatusLong;
    out->notedStatus = true;
    out->result = 0;
  } else if (end.lMessageStatusLong != 0) {
    PrintLog(1, "  EndPage release unit packet get message %d.",
             static_cast<int>(end.lMessageStatusLong));
    ctx->status.LastMessage = end.lMessageStatusLong;
    out->notedMessage = true;
  }
  ctx->job.JobStarted = end.blJobFinished == 0 ? 1 : 0;
}

// A drain that could not reach its end packet: the pipe failed or the job's tear-down closed it.
void DrainFailed(DeviceContext* ctx, Pipe* pipe, PageOutcome* out) {
  // An error already recorded is kept as the nearer cause. Otherwise the pipe's own status is
  // taken, or kPipeSpoolFailure when the pipe is missing or gives no reason. JobStarted goes to 0
  // so that no later page end waits on this pipe.
  const int32_t status = pipe != nullptr ? pipe->Status() : 0;
  if (ctx->status.LastError == 0) ctx->status.LastError = status != 0 ? status : kPipeSpoolFailure;
  out->result = 0;
  ctx->job.JobStarted = 0;
}

// Publishes how far the application has come, under the lock that guards the counters. Both
// callers do this before they wait for the end packet. In the EOF flows the measure is SidePages,
// which EndPage has already raised for the side now ending; otherwise it is PagesStarted.
void SetApplicationPageDone(DeviceContext* ctx, bool logRearSide) {
  CritSecGuard guard(&ctx->progress.cs);
  const bool eofFlows = ctx->flags.EofFlow != 0 || ctx->flags.EofDuplex != 0;  // EofFlow: under cs
  if (logRearSide) {
    PrintLog(1, "  (EOF/HN508 duplex mode) Ending page (%d)", static_cast<int>(ctx->progress.SidePages));
  }
  if (eofFlows) {
    PrintLog(1, "  In EOF flow ending page (%d)", static_cast<int>(ctx->progress.SidePages));
    ctx->progress.ApplicationPageDone = ctx->progress.SidePages;
  } else {
    ctx->progress.ApplicationPageDone = ctx->progress.PagesStarted;
  }
}

uint32_t PagesStartedNow(DeviceContext* ctx) {
  CritSecGuard guard(&ctx->progress.cs);
  return ctx->progress.PagesStarted;
}

// Ends the second side of a sheet. In a job kept in step, EndFrontPage has already taken the
// sheet's end packet, so there is nothing to wait for unless the job is cancelled. In the EOF and
// HN508 duplex modes the rear pipe delivers its own end packet, which is awaited here.
void EndRearPage(DeviceContext* ctx, bool cancel, PageOutcome* out) {
  PrintLog(1, "  EndPage rear page.");
  PrintLog(1, "  EndPage withdraw rear image data in pipe.");
  ReadScanWithdrawBuffer(ctx);
  // The next EndPage is a front page again. The paper status that came with the front's end packet
  // was held in PageEndStatus and takes effect only now that both sides are done.
  ctx->page.NextIsRear = 0;
  ctx->page.SavedPaperStatus = ctx->page.PageEndStatus;
  if (ctx->flags.EofDuplex == 0 && ctx->flags.Hn508Duplex == 0) {
    if (cancel) {
      // The drain blocks until a job-finished end arrives, so it is tried only while paper was
      // left and the job hasn't reported its end.
      if ((ctx->page.SavedPaperStatus & 1) != 0 && ctx->job.JobStarted.load() != 0) {
        PrintLog(1, "  Cancel in (rear) Page wait release unit.");
        if (!Drain(ReadFront(ctx), kOwnPrefix, true, nullptr,
                   [ctx](const PacketHeader& h) { SkipRearPayload(ctx, h); })) {
          PrintLog(1, "  EndPage drain stopped: the pipe gives nothing more");
        }
      }
      // A cancel is not a failure of the page.
      ctx->status.LastError = 0;
      ctx->status.LastMessage = 0;
      // Nothing more is expected from the pipes; this also makes the test at the end of the
      // function clear JobRunning.
      ctx->job.JobStarted = 0;
    }
  } else if (ctx->job.JobStarted.load() != 0) {
    PrintLog(1, "  (EOF/HN508 duplex mode) EndPage wait release unit packet.");
    SetApplicationPageDone(ctx, true);
    if (ctx->flags.TwoSided != 0 && ctx->flags.EofDuplex != 0 && cancel) {
      PrintLog(1, "  Cancel in (rear) Page.");
      PrintLog(1, "  EOF duplex mode clear front pipe data to prevent dead lock.");
      // The front goes first: while it is full, its writer could be blocked and the rear's end
      // packet awaited below would never be written. The outcome is ignored, since only the rear's
      // end decides the page.
      Drain(ReadFront(ctx), kFrontPrefix, false, nullptr);
    }
    PacketHeader end{};
    // A cancelled job is read through to its job-finished end; otherwise the first end packet
    // closes this page and what follows stays for the next one.
    if (Drain(ReadRear(ctx), kRearPrefix, cancel, &end,
              [ctx, out](const PacketHeader& h) { TakeStatusPacket(ctx, h, out); })) {
      TakeEndPacket(ctx, end, out);
      // In this mode the front is emptied after the rear's end is known, and only if that end
      // reports a non-zero bADFStatus.
      if (ctx->flags.TwoSided != 0 && ctx->flags.Hn508Duplex != 0 && cancel && end.bADFStatus != 0) {
        PrintLog(1, "  Cancel in (rear) Page.");
        PrintLog(1, "  HN508 duplex mode clear front pipe data to prevent dead lock.");
        Drain(ReadFront(ctx), kFrontPrefix, false, nullptr);
      }
    } else {
      DrainFailed(ctx, ReadRear(ctx), out);
    }
  }
  // JobRunning tells whether another page can follow, while JobStarted tells whether an end packet
  // is still to come. The paper bit tested is the one saved from the front's end packet.
  if ((ctx->page.SavedPaperStatus & 1) == 0 || cancel || ctx->status.LastError != 0 ||
      ctx->job.JobStarted.load() == 0) {
    ctx->job.JobRunning = 0;
  }
}

// First empties the front pipe up to its end packet, then decides from what was found whether a
// rear page follows, another sheet follows or the job stops. If JobStarted is already 0 the drain
// is skipped, `haveEnd` stays false and both deciding branches clear JobRunning.
void EndFrontPage(DeviceContext* ctx, bool cancel, PageOutcome* out) {
  PacketHeader end{};
  bool haveEnd = false;
  if (ctx->job.JobStarted.load() != 0) {
    PrintLog(1, "  EndPage withdraw image data in pipe.");
    ReadScanWithdrawBuffer(ctx);
    PrintLog(1, "  EndPage wait release unit packet.");
    SetApplicationPageDone(ctx, false);
    if (ctx->flags.TwoSided != 0 && ctx->flags.EofDuplex != 0 && cancel) {
      PrintLog(1, "  Cancel in (front) Page.");
      PrintLog(1, "  EOF duplex mode clear rear pipe data to prevent dead lock.");
      // Emptied before the wait on the front, for the same reason as in EndRearPage with the sides
      // exchanged.
      Drain(ReadRear(ctx), kRearPrefix, false, nullptr);
    }
    // When a rear page follows, front bytes dropped by this drain are added to FrontByteCount, so
    // the count also covers packets the application left unread.
    const bool countFront = ctx->flags.TwoSided != 0 && ctx->flags.OnePassDuplex == 0 && !cancel;
    // Rear bytes are dropped along with the front's only when no separate rear page will read
    // them: after a cancel, or when one pass delivers both sides together. Otherwise they must
    // stay in the pipe for the rear page.
    const bool skipRear = KeptInStep(ctx) && (cancel || ctx->flags.OnePassDuplex != 0);
    haveEnd = Drain(ReadFront(ctx), kOwnPrefix, cancel, &end, [&](const PacketHeader& h) {
      TakeStatusPacket(ctx, h, out);
      if (countFront && h.type == kPacketData) ctx->read.FrontByteCount += h.dwSize;
      if (skipRear) SkipRearPayload(ctx, h);
    });
    if (haveEnd) {
      TakeEndPacket(ctx, end, out);
      // After a cancel or a failed end packet no rear page will be read, so its packets are
      // cleared up to the next end.
      if (ctx->flags.TwoSided != 0 && ctx->flags.Hn508Duplex != 0 && (cancel || end.lStatusLong != 0)) {
        if (cancel) PrintLog(1, "  Cancel in (front) Page.");
        if (end.lStatusLong != 0) PrintLog(1, "  Error in (front) Page.");
        PrintLog(1, "  EOF/HN508 duplex mode clear rear pipe data to prevent dead lock.");
        Drain(ReadRear(ctx), kRearPrefix, false, nullptr);
      }
    } else {
      DrainFailed(ctx, ReadFront(ctx), out);
    }
    if (ctx->flags.TwoSided == 0 && out->notedMessage && ctx->status.LastMessage == QX_MULTIPLE_FEED) {
      ctx->page.ReportAtStop = 1;
      PrintLog(1, "  simplex multi-feed (message)");
    }
  }

  // A rear page is due here, so the paper bit isn't tested: even after the last sheet its second
  // side must still be delivered. The order of the cases matters: a multi-feed reported as a
  // status stops the job, while one reported as a message lets the rear page follow and sets
  // ReportAtStop.
  if (ctx->flags.TwoSided != 0 && ctx->flags.OnePassDuplex == 0 && !cancel) {
    if (out->notedStatus && ctx->status.LastError == QX_MULTIPLE_FEED) {
      ctx->job.JobRunning = 0;
      out->result = 0;
    } else if (out->notedMessage && ctx->status.LastMessage == QX_MULTIPLE_FEED && ctx->status.LastError == 0) {
      ctx->page.NextIsRear = 1;
      // Kept aside until the rear page ends; StartPage for the rear still hands the reader the
      // older SavedPaperStatus.
      ctx->page.PageEndStatus = end.bADFStatus;
      ctx->page.ReportAtStop = 1;
    } else if (ctx->status.LastError != 0) {
      ctx->job.JobRunning = 0;
      out->result = 0;
    } else if (haveEnd) {
      ctx->page.NextIsRear = 1;
      ctx->page.PageEndStatus = end.bADFStatus;
    } else {
      // Nothing was left to read: the job's final end packet came before.
      ctx->job.JobRunning = 0;
    }
  } else if (!haveEnd || (end.bADFStatus & 1) == 0 || cancel || ctx->status.LastError != 0 ||
             ctx->job.JobStarted.load() == 0) {
    ctx->job.JobRunning = 0;
  }
}

}  // namespace

// Runs only at debug levels above 2; below that the names stay as they were. The serial number is
// sanitised because it becomes part of a file name, and an existing front dump of the same name is
// deleted so that old data can't mix with the new page.
void SetApDumpNames(DeviceContext* ctx, uint32_t page) {
  if (DebugLevel() <= 2) return;
  const std::string serial = SanitizeDumpName(ctx->address.SerialNumber);
  // The top byte of the scan mode chooses the extension: 0x5000004 >> 24 is 5, within 3 to 6, so
  // the dump is named .jpg.
  const uint32_t type = ctx->job.ReadApParameter.dwScanMode >> 24;
  const bool jpeg = type >= 3 && type <= 6;
  std::snprintf(ctx->job.DumpNames[0], sizeof ctx->job.DumpNames[0],
                jpeg ? "%s-APRawFront%03d.jpg" : "%s-APRawFront%03d.raw", serial.c_str(),
                static_cast<int>(page));
  std::snprintf(ctx->job.DumpNames[1], sizeof ctx->job.DumpNames[1],
                jpeg ? "%s-APRawRear%03d.jpg" : "%s-APRawRear%03d.raw", serial.c_str(),
                static_cast<int>(page));
  DeleteDumpFile(ctx->job.DumpNames[0]);
  if (ctx->flags.OnePassDuplex != 0) DeleteDumpFile(ctx->job.DumpNames[1]);
}

void NextContinuousDumpPage(DeviceContext* ctx) {
  // The continuous job's dump page counter rides in the file name; take the next number.
  unsigned page = 0;
  // The search starts at the fixed part of the name, so digits in the serial number don't disturb
  // it: "-APRawFront007" gives 7 and the next name carries 008. A name without that part leaves 0,
  // so numbering starts at 001.
  const char* mark = std::strstr(ctx->job.DumpNames[0], "-APRawFront");
  if (mark != nullptr) std::sscanf(mark, "-APRawFront%3u", &page);
  SetApDumpNames(ctx, page + 1);
}

// Prepares the reader's state for one page and always returns 1. A continuous job keeps its state
// across pages. A rear page resets only the pending flags and leaves the pipes, FrontByteCount and
// PacketRemaining as the front page left them.
int StartPage(DeviceContext* ctx) {
  PrintLog(1, "=>StartPage()");
  if (ctx->flags.ContinuousScan != 0) {
    PrintLog(1, "Start Page Do nothing in continous mode");
  } else if (ctx->page.NextIsRear != 0) {
    PrintLog(1, "StartPage rear page do nothing");
    ctx->read.ReadState = kReadRearPage;
    ctx->read.EopPadding = ctx->read.MessagePending = ctx->read.NotEnoughData = 0;
    ctx->read.MessageCode = 0;
    ctx->read.LastPaperStatus = ctx->page.SavedPaperStatus;
  } else {
    PrintLog(1, " StartPage (1) Reset variable");
    ctx->read.LastPaperStatus = ctx->page.SavedPaperStatus;
    ctx->read.ReadState = kReadFrontPage;
    ctx->read.CurrentFrontPipe = ReadFront(ctx);
    ctx->read.CurrentRearPipe = ReadRear(ctx);
    ctx->read.FrontByteCount = ctx->read.PacketRemaining = ctx->read.EopPadding = 0;
    ctx->read.MessagePending = ctx->read.NotEnoughData = 0;
    ctx->read.MessageCode = 0;
    std::memset(ctx->read.ReaderCounters, 0, sizeof ctx->read.ReaderCounters);
    // The reader begins as if a page had just ended, so no type from the previous sheet carries
    // over.
    ctx->read.PreviousType = kPacketEndOfPage;
    // A cancel that came between pages stays set: the reader must still see it.
  }
  SetApDumpNames(ctx, PagesStartedNow(ctx) + 1);
  PrintLog(1, "<=StartPage() ret=%d", 1);
  return 1;
}

// Ends the page or side the application is on and updates JobRunning. Front and rear ends
// alternate through NextIsRear, which EndFrontPage sets and EndRearPage clears. The result is 0
// only when a status or a pipe failure was met.
int EndPage(DeviceContext* ctx) {
  PrintLog(1, "=>EndPage");
  PageOutcome out;
  const bool cancel = CancelRequested(ctx);
  // A quiet end leaves the pipes alone, because the data of the following pages is still wanted
  // from the same stream. An EOF continuation loses this on a cancel or an error and goes through
  // the full drain below.
  const bool quiet = ctx->flags.ContinuousScan != 0 ||
                     (ctx->ap.EofContinuation != 0 && !cancel && ctx->status.LastError == 0);
  if (quiet) {
    if ((ctx->page.SavedPaperStatus & 1) == 0 || cancel || ctx->status.LastError != 0 ||
        ctx->read.FinalEndRead != 0) {
      ctx->job.JobRunning = 0;
    }
    PrintLog(1, "<=EndPage Ret=%d", out.result);
    return out.result;
  }
  {
    CritSecGuard guard(&ctx->progress.cs);
    // Must come before the side is ended, as SetApplicationPageDone publishes this count.
    if (ctx->flags.EofFlow != 0 || ctx->flags.EofDuplex != 0) ++ctx->progress.SidePages;
  }
  if (ctx->page.NextIsRear == 1) {
    EndRearPage(ctx, cancel, &out);
  } else {
    EndFrontPage(ctx, cancel, &out);
  }
  const uint32_t pages = PagesStartedNow(ctx);
  const uint32_t appPages = ctx->scanner != nullptr ? ctx->scanner->GetScanParameter().dwJobPages : 0;
  const uint32_t workPages = ctx->scanner != nullptr ? ctx->scanner->GetWorkingParameter().dwJobPages : 0;
  // A limit of 0 means none, which is also what a missing scanner gives. With dwJobPages 4 the job
  // stops running once PagesStarted reaches 4.
  if ((appPages != 0 && pages == appPages) || (workPages != 0 && pages == workPages)) {
    ctx->job.JobRunning = 0;
  }
  PrintLog(1, "<=EndPage Ret=%d", out.result);
  return out.result;
}

// Ends a page-mode wait, if there is one. IoWaiting is tested and cleared under the mutex, so one
// wait gets one signal; without a valid mutex there is nothing to wake.
void WakePageModeWait(DeviceContext* ctx) {
  if (!HandleIsValid(&ctx->pageMode.PageModeMutex)) return;
  MutexLock(&ctx->pageMode.PageModeMutex);
  if (ctx->pageMode.IoWaiting.load() != 0) {
    ctx->pageMode.IoWaiting = 0;
    EventSet(&ctx->pageMode.PageModeEvent);
  }
  MutexUnlock(&ctx->pageMode.PageModeMutex);
}

namespace {

// The header goes alone, with dwSize 0, so the reading thread sees a job-finished end and looks
// for no payload.
void WriteBareEnd(Pipe* pipe) {
  if (pipe == nullptr) return;
  PacketHeader end = MakePacketHeader(kPacketEnd);
  end.blJobFinished = 1;
  pipe->Write(kPacketHeaderSize, &end);
}

}  // namespace

// Tears a job down in a fixed order: stop the producer, settle a continuous job's result, close
// the pipes and join the threads, and only then reset the shared state for the next job. It also
// copes with a job whose start failed halfway, hence the handle checks.
int EndJob(DeviceContext* ctx) {
  PrintLog(1, "=>EndJob()");
  // Waits that belong to this job (the cancel's page-mode handshake) end with it.
  ctx->gate.JobSerial.fetch_add(1);
  int result = 1;
  const bool ioStarted = HandleIsValid(&ctx->job.IoThread.handle);
  if (!ioStarted) {
    // Threads without a producer get the job's end, so that each of them comes home.
    if (HandleIsValid(&ctx->job.ImageProcessThread.handle)) WriteBareEnd(ctx->job.PipeSlots[kSlotIpInFront]);
    if (HandleIsValid(&ctx->job.DeIRThread.handle)) WriteBareEnd(ctx->job.PipeSlots[kSlotIoFront]);
    if (HandleIsValid(&ctx->job.DeMuxThread.handle)) WriteBareEnd(ctx->job.PipeSlots[kSlotIoFront]);
    if (HandleIsValid(&ctx->job.JpegDecodeThread.handle)) {
      // Both sides get an end, as this thread has an input pipe for each; a slot without a pipe is
      // passed over.
      WriteBareEnd(ctx->job.PipeSlots[kSlotJpegDecodeInFront]);
      WriteBareEnd(ctx->job.PipeSlots[kSlotJpegDecodeInRear]);
    }
    if (HandleIsValid(&ctx->job.JpegEncodeThread.handle)) {
      WriteBareEnd(ctx->job.PipeSlots[kSlotJpegEncodeInFront]);
      WriteBareEnd(ctx->job.PipeSlots[kSlotJpegEncodeInRear]);
    }
  }

  // A reader that has not finished is still producing (or waits for a page start that will not
  // come, after a failed job start): stop it first.
  if (ioStarted && ctx->pageMode.IoDone.load() == 0) {
    {
      CritSecGuard guard(&ctx->progress.cs);
      // Set before the wake-up, so that the woken reader finds the cancel and doesn't take the
      // signal for a page start.
      ctx->progress.Cancel = 1;
    }
    WakePageModeWait(ctx);
  }

  if (ctx->flags.ContinuousScan != 0 && ioStarted) {
    // The job's end packet has already been read and its status saved; a drain now would wait for
    // an end that won't come again.
    if (ctx->read.FinalEndRead != 0) {
      if (ctx->read.FinalEndStatus != 0) {
        ctx->status.LastError = ctx->read.FinalEndStatus;
        result = 0;
      }
    } else {
      PrintLog(1, "  EndJob continuous scan withdraw image data in pipe.");
      ReadScanWithdrawBuffer(ctx);
      PacketHeader end{};
      const bool skipRear = ctx->flags.OnePassDuplex != 0;
      // In continuous scanning the first end packet closes the whole job, so the finished flag
      // isn't required.
      if (Drain(ReadFront(ctx), kOwnPrefix, false, &end, [&](const PacketHeader& h) {
            if (skipRear) SkipRearPayload(ctx, h);
          })) {
        // Taken even when it is 0, so a clean end replaces an error recorded earlier.
        ctx->status.LastError = end.lStatusLong;
        result = end.lStatusLong == 0 ? 1 : 0;
      } else {
        Pipe* pipe = ReadFront(ctx);
        // Only a pipe with a failure status makes the job fail; one that is missing or was merely
        // closed leaves the result at 1.
        if (pipe != nullptr && pipe->Status() != 0) {
          ctx->status.LastError = pipe->Status();
          result = 0;
        }
      }
    }
    ctx->job.JobStarted = 0;
  }

  // Every pipe's read end is closed before the joins, so no producer stays blocked on a pipe
  // that nobody reads; the joins then run producers first.
  ctx->page.ApStop = 1;
  ReleaseJobPipeline(ctx);
  // The page's thread reads the read pipes only: it comes home once they are closed.
  if (HandleIsValid(&ctx->job.ApThread.handle)) {
    WaitForHandle(&ctx->job.ApThread.handle);
    HandleClose(&ctx->job.ApThread.handle);
    ctx->job.ApThread.id = 0;
  }
  ctx->page.ApStop = 0;
  // Comes after the join, when the page's thread can no longer be using the writer.
  JfifDestroy(&ctx->ap.jfifWriter);

  {
    CritSecGuard guard(&ctx->progress.cs);
    ctx->page.NextIsRear = 0;
    ctx->progress.PagesStarted = 0;
    ctx->progress.SidePages = 0;
    // Cleared only after the threads are joined; earlier, a reader told to stop could miss the
    // cancel and carry on.
    ctx->progress.Cancel = 0;
    ctx->progress.ApplicationPageDone = 0;
  }
  ctx->read.ApReadSizeAdjusted = 0;
  ctx->pageMode.PageModeActive = 0;
  ctx->pageMode.IoWaiting = 0;
  ctx->pageMode.IoWoken = 0;
  ctx->pageMode.IoDone = 0;
  // A wake-up signal that found no waiter must not skip the next job's first wait.
  if (HandleIsValid(&ctx->pageMode.PageModeEvent)) WaitForHandleTimeout(&ctx->pageMode.PageModeEvent, 0);

  // The stage chains, the reserved unit, the device lock and the image reads: what the job start
  // took, each given back once.
  AbandonJobStart(ctx);
  ctx->job.JobStarted = 0;
  ctx->job.JobRunning = 0;
  // Left set, this would make the next continuous job skip its drain here, and its first EndPage
  // would clear JobRunning.
  ctx->read.FinalEndRead = 0;
  ctx->read.FinalEndStatus = 0;
  PrintLog(1, "<=EndJob() ret=%d", result);
  return result;
}

}  // namespace qx
