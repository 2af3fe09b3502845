// Job control on the application's thread.
#include "api/JobControl.h"

#include "device/CScanner.h"
#include "core/DeviceContext.h"
#include "api/ExportCommon.h"
#include "core/Log.h"
#include "pipeline/APThread.h"
#include "pipeline/JobStart.h"
#include "pipeline/PageJobEnd.h"
#include "platform/Sync.h"
#include "platform/Thread.h"

namespace qx {

namespace {

constexpr uint32_t kHandshakePollMs = 100;

bool PageModeOn(const DeviceContext* ctx, const ScanParameter& p) {
  return (p.wCtrlMode & 0x1) != 0 && ctx->scanner->HasCapability(60) && ctx->pageMode.PageModeActive.load() != 0;
}

// The page's own thread may run before its handle is stored; it knows itself.
bool OnApThread(const DeviceContext*) { return OnApplicationThread(); }

}  // namespace

const JobStartHook kJobStart{.startJob = StartJob};

const JobStartHook& JobStartOf(const DeviceContext* ctx) {
  return ctx->jobStart != nullptr ? *ctx->jobStart : kJobStart;
}

void PageModeHandshake(DeviceContext* ctx) {
  // The handshake belongs to the job that runs now: it ends when the reader has left its wait,
  // when the reader is done, or when the job ends, whichever thread ends it.
  const uint32_t job = ctx->gate.JobSerial.load();
  auto jobGoesOn = [ctx, job] {
    return ctx->pageMode.IoDone.load() == 0 && ctx->job.JobRunning.load() != 0 && ctx->gate.JobSerial.load() == job;
  };
  bool signalled = false;
  while (jobGoesOn()) {
    MutexLock(&ctx->pageMode.PageModeMutex);
    if (!signalled && ctx->pageMode.IoWaiting.load() != 0) {
      ctx->pageMode.IoWaiting = 0;
      EventSet(&ctx->pageMode.PageModeEvent);
      signalled = true;
    }
    if (signalled && ctx->pageMode.IoWoken.load() != 0) {
      ctx->pageMode.IoWoken = 0;
      MutexUnlock(&ctx->pageMode.PageModeMutex);
      return;
    }
    MutexUnlock(&ctx->pageMode.PageModeMutex);
    SleepMs(kHandshakePollMs);
  }
}

int32_t StartScan(DeviceContext* ctx, uint32_t callerId, uint32_t* handle, ScanCallback callback,
                  uint32_t blockSize) {
  PrintLog(1, " block size = %d", static_cast<int>(blockSize));
  if (ctx->scanner == nullptr) FailExport(QX_PARAMETER_CHECK_ERROR);
  // One page at a time: a page whose deliveries have not been ended keeps its thread.
  if (HandleIsValid(&ctx->job.ApThread.handle)) {
    PrintLog(1, " StartScan: the previous page is not ended");
    FailExport(QX_PARAMETER_CHECK_ERROR);
  }
  // A cancel ended the last job and no stop has told the application yet: this start tells it,
  // rather than feeding the next sheet as if nothing had happened.
  if (ctx->job.JobRunning.load() == 0) {
    bool cancelled;
    {
      CritSecGuard guard(&ctx->progress.cs);
      cancelled = ctx->progress.CancelToReport.exchange(0) != 0;
    }
    if (cancelled) {
      PrintLog(1, " StartScan: the last job ended by a cancel");
      FailExport(QX_READ_ABORT);
    }
  }
  const ScanParameter param = ctx->scanner->GetScanParameter();
  ctx->page.ScanCallerId = callerId;
  if (ctx->read.ApReadSizeAdjusted == 0) ctx->read.ApReadSize = blockSize;
  ctx->page.Callback = callback;
  ctx->page.CallbackCallerId = callerId;
  ctx->page.DeviceHandlePtr = handle;

  const uint32_t type = ImageType(param.dwScanMode);
  uint8_t realLength = 1;
  // A fixed-length page is padded to the lines asked for; a page of unknown length has none to
  // pad to (padding it to the unknown-length mark would never end): it is as long as its sheet.
  if ((param.wCtrlMode & 0x2) != 0 && param.dwLineNum != kUnknownLineNum) {
    realLength = type >= 1 && type <= 7 ? 1 : 0;
  }
  if (ctx->scanner->GetHwImageProcessing() != 0) realLength = 1;
  ctx->read.RealLength = realLength;

  if (PageModeOn(ctx, param) && ctx->ap.EofContinuation == 0) {
    bool sideFlow;
    uint32_t count;
    {
      CritSecGuard guard(&ctx->progress.cs);  // the reader sets EofFlow under it
      sideFlow = ctx->flags.EofFlow != 0 || ctx->flags.EofDuplex != 0;
      count = sideFlow ? ctx->progress.SidePages : ctx->progress.PagesStarted;
    }
    // The second side of a sheet already read needs no new read.
    if (!(param.wScanMethod == 4 && count % 2 == 1)) {
      PrintLog(1, sideFlow ? " (EOF)Page mode set event to let IOThread continue scan."
                           : " Page mode set event to let IOThread continue scan.");
      PageModeHandshake(ctx);
    }
  }

  if (ctx->job.JobRunning.load() == 0) {
    if (!JobStartOf(ctx).startJob(ctx)) {
      const int32_t code = FailureResult(ctx, 0);
      EndJob(ctx);
      ctx->status.LastError = code;
      FailExport(code);
    }
    // A continuous two-sided job reads its rear side in step with the front one, and the
    // callback has one buffer: the rear side could only be overwritten or left in its pipe.
    if (ctx->flags.ContinuousScan != 0 && ctx->flags.TwoSided != 0 &&
        !(ctx->flags.RearOnly != 0 && ctx->flags.OnePassDuplex != 0)) {
      PrintLog(1, " StartScan: a continuous two-sided job cannot deliver its rear side");
      EndJob(ctx);
      FailExport(QX_PARAMETER_CHECK_ERROR);
    }
  }

  StartPage(ctx);
  uint32_t page;
  {
    CritSecGuard guard(&ctx->progress.cs);
    page = ++ctx->progress.PagesStarted;
  }
  PrintLog(1, " Start scan page %d", static_cast<int>(page));
  PrintLog(1, "Create AP read thread");
  ctx->page.ApStop = 0;
  ctx->page.CancelHook = CancelAsStopScan;
  if (!CreateWorkerThread(&ctx->job.ApThread.handle, APThread, ctx, &ctx->job.ApThread.id)) {
    HandleClear(&ctx->job.ApThread.handle);
    ctx->job.ApThread.id = 0;
    FailExport(QX_SYSTEM_ERROR);
  }
  return QX_SUCCESS;
}

void CancelScan(DeviceContext* ctx, bool /*fromApThread*/) {
  PrintLog(1, "=> DoCancel");
  // The cancel runs beside the other exports: it reads atomics and what cs guards, and sets the
  // cancel only for a job that runs; a cancel that finds no job returns at once. A job whose
  // first page is still being started counts: its reader runs already and must see the cancel.
  bool reached = false;
  if (ctx->job.JobRunning.load() != 0) {
    CritSecGuard guard(&ctx->progress.cs);
    ctx->progress.Cancel = 1;
    ctx->progress.CancelToReport = 1;
    reached = true;
  }
  // The reader marks page mode only in a page-mode job of a scanner that has it.
  if (reached && ctx->pageMode.PageModeActive.load() != 0) {
    PrintLog(1, " Page mode set event to let IOThread continue scan.");
    // The wake alone: a reader not yet waiting finds the cancel before it waits (it looks under
    // the page-mode mutex), so no thread's cancel needs to wait for the reader.
    WakePageModeWait(ctx);
  }
  PrintLog(1, "<= DoCancel ");
}

int32_t StopScan(DeviceContext* ctx, uint32_t control) {
  PrintLog(1, " Ctrl = %ld", static_cast<long>(control));
  if (control == 1) {
    CancelScan(ctx, OnApThread(ctx));
    return QX_SUCCESS;
  }
  if (control != 0) return QX_SUCCESS;
  // The page's own thread cannot wait for itself to end: it stops the page by its result.
  if (OnApThread(ctx)) {
    PrintLog(1, " StopScan: called from the page's callback, refused");
    return QX_PARAMETER_CHECK_ERROR;
  }
  ctx->page.ApStop = 1;
  if (HandleIsValid(&ctx->job.ApThread.handle)) {
    WaitForHandle(&ctx->job.ApThread.handle);
    HandleClose(&ctx->job.ApThread.handle);
    ctx->job.ApThread.id = 0;
  }
  ctx->page.ApStop = 0;
  ctx->page.ReportAtStop = 0;
  if (ctx->job.JobRunning.load() == 0) {
    PrintLog(1, " not in scanning state do nothing");
    return QX_SUCCESS;
  }
  const int pageOk = EndPage(ctx);
  PrintLog(1, "  %d page end", static_cast<int>(ctx->progress.PagesStarted));
  int jobOk = 1;
  if (ctx->job.JobRunning.load() == 0) {
    PrintLog(1, "Do End Job ");
    jobOk = EndJob(ctx);
  }
  int32_t result = QX_SUCCESS;
  if (pageOk == 0 || jobOk == 0) {
    result = FailureResult(ctx, 0);
  } else if (ctx->page.ReportAtStop != 0) {
    result = LastDeviceError(ctx);
  } else if (ctx->ap.PageStatus != 0 && ctx->ap.PageStatus != QX_READ_ABORT) {
    result = ctx->ap.PageStatus;
  }
  ctx->ap.PageStatus = 0;
  // The application has now been told of the cancel.
  if (result == QX_READ_ABORT) {
    CritSecGuard guard(&ctx->progress.cs);
    ctx->progress.CancelToReport = 0;
  }
  return result;
}

int32_t StartRead(DeviceContext* ctx, uint32_t callerId, uint32_t* handle, ScanCallback callback,
                  uint32_t blockSize) {
  ctx->page.ReadMode = 1;
  if (callback == nullptr) ctx->page.NoCallbackMode = 1;
  return StartScan(ctx, callerId, handle, callback, blockSize);
}

int32_t StopRead(DeviceContext* ctx) {
  const int32_t result = StopScan(ctx, 0);
  ctx->page.ReadMode = 0;
  ctx->page.NoCallbackMode = 0;
  return result;
}

// A cancel or stop the driver makes on its own logs as the export would, so that a log reads
// the same whichever way a job stopped.
void CancelAsStopScan(DeviceContext* ctx, bool) {
  const uint32_t* handle = ctx->page.DeviceHandlePtr;
  PrintLog(1, "=> QXStopScan -------> HDevice = %d", handle != nullptr ? *handle : 0u);
  const int32_t result = StopScan(ctx, 1);
  PrintLog(1, "<= QXStopScan ret=%d", result);
}

int32_t StopJobAsExport(DeviceContext* ctx, const uint32_t* handle) {
  PrintLog(1, "=>QXStopJob -------> HDevice = %d", handle != nullptr ? *handle : 0u);
  const int32_t result = StopJob(ctx);
  PrintLog(1, "<=QXStopJob out = %i", result);
  return result;
}

int32_t StopJob(DeviceContext* ctx) {
  if (ctx->job.JobRunning.load() == 0) return QX_SUCCESS;
  PrintLog(1, "QXStopJob have job stop");
  // The cancel goes at once, beside whatever the application's other threads are doing on the
  // device; the job's end then waits its turn. A page being read ends at the reader's next block,
  // so the export under way (a page start or stop) comes to its end.
  const bool sendCancel = ctx->status.LastError.load() == 0;
  if (sendCancel) StopScan(ctx, 1);
  ExportGateScope gate(ctx);
  if (!gate.entered()) return QX_SCANNER_BUSY;
  if (ctx->job.JobRunning.load() == 0) return QX_SUCCESS;  // ended meanwhile by its own thread
  // Once more in its turn: a job started while the first cancel waited did not see it, and a
  // page stopped without the cancel would end without a word.
  if (sendCancel) StopScan(ctx, 1);
  const int32_t result = StopScan(ctx, 0);
  // The thread that runs the job's pages has not been told: its next page start will be.
  CritSecGuard guard(&ctx->progress.cs);
  if (sendCancel) ctx->progress.CancelToReport = 1;
  return result;
}

}  // namespace qx
