// The per-device record shared by the exports, the job code and every pipeline thread.
//
// One context per enumerated and matched device, owned by the device manager. The job code owns
// the objects that the job fields point to; they are released by the job end before the context
// is freed. Its fields are grouped by the code and thread that write them; each group says which
// lock, if any, guards it.
#pragma once
#include <atomic>
#include <cstdint>

#include "core/DeviceAddress.h"
#include "core/JpegTableSet.h"
#include "platform/FairLock.h"
#include "platform/Sync.h"
#include "platform/Thread.h"
#include "qxdrv.h"

namespace qx {

class IoObject;
class CScanner;
class Pipe;
struct StageChain;
struct JfifWriter;
struct DeviceContext;
struct DeviceObjectCalls;
struct JobDeviceSteps;
struct JobStartHook;
struct JpegLibraryCalls;

constexpr uint32_t kJobBufferCount = 14;  // the last one is the job's block buffer
constexpr uint32_t kPipeSlotCount = 29;   // 21 wiring slots, then the 8 pipes the job owns
constexpr uint32_t kWiringSlotCount = 21;

// A worker thread of a job: its handle slot and id.
struct JobThread {
  Handle handle;
  uint32_t id;
};

// Cached background lines and the parameters they were read for.
struct BackgroundCache {
  int32_t key[4];          // XRes, ScanMode, ScanMethod, byBackgroundLines; -1 when empty
  uint32_t pixelCount;     // pixels per line the lines were made for
  uint32_t failed;         // the last read failed and left zeroed lines
  uint8_t* lines;          // owned; front lines, then the rear lines when there are two sides
  int64_t bytesPerSide;
  uint32_t rearOffset;     // offset of the rear lines in `lines`; 0 when there is no rear side
};

// The page information of the last page, as the read path received it.
struct ReceivedPageInfo {
  uint32_t width;
  uint32_t height;
  uint32_t imageSize;
  uint32_t bytesPerLine;
  uint32_t formatBits;
  uint16_t jpegRestartInterval;
};

// What the device open and the set-up and utility exports keep about the device, on the
// application's calling thread. No lock: the exports change what a job reads only between jobs
// (during one they refuse or keep the old value), and the job reads it from its own threads. The
// job's device steps on the reader thread write the pad colours, the background cache and
// GammaChanged, and the reader replaces jpegTables with the device's own at the job's set-up.
struct DeviceSetUp {
  uint8_t Opened;               // later QXInitializeDevice calls reset instead of opening

  // Send-image mode: the block built by QXSendImageInfo and the bytes collected for it.
  uint8_t SendImageBlock[36];
  uint32_t SendImageSize;
  uint8_t* SendImageData;       // owned

  // Gamma: two heads of four tables each (head 1 then head 2; filters 0 to 3 in a head).
  uint8_t* GammaStore;          // owned
  uint16_t GammaHeadSize;       // 2048 for 16-bit gamma, else 1024
  uint32_t GammaChanged;        // a table changed since it was last sent

  uint8_t PadColours[6];        // front then rear, three bytes each
  double YccWeights[3];         // red, green, blue luma weights
  JpegTableSet jpegTables;
  uint8_t DeviceImageProcessing;  // the scanner processes images itself
  // The application stored hardware image-processing settings after the last job start, so the
  // next QXStartJob keeps them.
  uint8_t HwProcessPending;

  BackgroundCache background;

  uint8_t RawDataControl[36];     // the record last given to QXSendRawDataControl
  uint8_t ShadingAnswer[36];      // answer of the last QXShadingCalibration
  uint8_t ControlRequestCopy[20]; // the last version-200 ControlRawData sent
  uint8_t ControlAnswer[36];      // answer of the last QXSendControlRawData
};

// The job's flags, set by the job start on the application's thread before the job's threads
// exist, and only read while they run; the one exception is EofFlow, which the reader also sets,
// under progress.cs.
struct JobFlags {
  uint32_t ContinuousScan;
  uint32_t UnknownLength;
  uint32_t OnePassDuplex;
  uint32_t TwoSided;
  uint32_t IrScan;
  uint32_t UvScan;
  uint32_t EofFlow;
  uint32_t EofDuplex;
  uint32_t Hn508Duplex;
  uint32_t RearOnly;
  uint32_t EopMark;
  uint32_t DemuxDuplex;
  uint32_t GoOnMultiFeed;
  uint32_t GoOnSkew;
  uint32_t DeviceJpeg;
  uint32_t JpegReencode;
  uint32_t JpegDecodeForStages;
  uint32_t JpegToRaw;

  uint32_t DuplexInterleaveBytes;  // bytes of one side before the scanner switches sides
  uint32_t UvInterleaveBytes;      // the same for an ultraviolet page, one byte a pixel
  uint32_t DuplexTransferMode;     // how the two sides arrive
};

// What the job start builds and the job end releases, both on the application's thread: sizes,
// buffers, pipes, chains, dump names and the job's threads. Written before the threads are made
// and after they have ended, so no lock; the threads only read it. JobStarted and JobRunning
// are atomics because every thread reads them while the application's thread changes them.
struct JobResources {
  uint32_t PipeMemoryUsageDivider;
  int64_t PipeDiskModeHardLimit;
  uint32_t BatchScanPageRange[2];
  int64_t BatchScanDisableThreshold;
  uint32_t BlockSize;             // the job's transfer block
  int64_t PageBytes;              // bytes of one page of one side

  uint8_t* JobBuffers[kJobBufferCount];
  uint32_t LineUnit;
  uint32_t ReadBlockSize;
  // The block buffer's size in bytes: no read fills it past that, even when a later page asks
  // for a larger read size.
  uint64_t BlockBufferCapacity;
  // The JPEG decode buffer's size: a block, and never less than 16 working lines, so that the
  // decoder always has room for one strip.
  uint64_t JpegDecodeBufferSize;

  Pipe* PipeSlots[kPipeSlotCount];
  uint8_t JobPipelineFlags;       // the job's wiring

  StageChain* FrontChain;
  StageChain* RearChain;
  StageChain* IrUvChain;

  char DumpNames[2][256];         // application-side dumps, front and rear
  char IoDumpNames[2][64];        // device-side dumps, front and rear

  // The job's parameters that the read path reads, copied from the scanner object: the
  // application's ScanParameter, the working ScanMethod and capability 12.
  ScanParameter ReadApParameter;
  uint16_t ReadWorkingScanMethod;
  uint8_t ReadHasCapability12;

  // What the job has taken from the device, so that a failed start or the job end gives back
  // exactly that.
  uint8_t JobReadPrepared;
  uint8_t JobLockHeld;
  uint8_t JobUnitReserved;

  JobThread IoThread;
  JobThread DeMuxThread;
  JobThread DeIRThread;
  JobThread JpegDecodeThread;
  JobThread JpegEncodeThread;
  JobThread ImageProcessThread;
  JobThread ApThread;

  std::atomic<uint32_t> JobStarted;  // the job's threads run
  std::atomic<uint32_t> JobRunning;  // the job runs for the exports
};

// The job's page counters and its cancel, written by the application's thread (page start and
// end, QXStopScan) and by the reader, always under cs.
struct JobProgress {
  CritSec cs;
  uint32_t PagesStarted;          // pages started by QXStartScan in this job
  uint32_t SidePages;             // pages ended in the end-of-side flows
  uint32_t ApplicationPageDone;   // the page the application ended early
  uint8_t Cancel;
  // A cancel reached a running job and the application has not yet been told (a stop that
  // answered -2010): the next page start answers -2010.
  std::atomic<uint8_t> CancelToReport;
};

// The page's start and end on the application's calling thread (QXStartScan, QXStartRead,
// QXStopScan, QXStopRead), read by the page's APThread, which the start creates after writing
// them; the job start clears the page-end fields. ApStop is an atomic: the stop writes it while
// the APThread runs. SavedPaperStatus is also written by the read path, which runs only while
// the page's end does not.
struct PageState {
  uint8_t ReadMode;               // set by QXStartRead, cleared by QXStartJob and QXStopRead
  uint8_t NoCallbackMode;         // read mode without a callback
  uint32_t ScanCallerId;          // the CallerId of the last QXStartScan
  ScanCallback Callback;
  // The job control's cancel, which the page's thread calls when the callback answers "cancel":
  // the same road as QXStopScan(1), without the page's thread waiting on itself.
  void (*CancelHook)(DeviceContext* ctx, bool fromApThread);
  uint32_t CallbackCallerId;
  uint32_t* DeviceHandlePtr;
  std::atomic<uint8_t> ApStop;    // asks the APThread to stop

  uint32_t NextIsRear;            // the next application page is a rear side
  uint8_t SavedPaperStatus;       // feeder status of the last media check or page end
  uint8_t PageEndStatus;          // paper status of the front page's end packet
  uint32_t ReportAtStop;          // QXStopScan must report the last error
};

// The page-mode handshake between the application's thread and the reader: the flags are
// atomics written by both, and the reader's wait is ordered by PageModeMutex and PageModeEvent.
struct PageModeState {
  Handle PageModeMutex;
  Handle PageModeEvent;
  std::atomic<uint8_t> PageModeActive;
  std::atomic<uint8_t> IoWaiting;
  std::atomic<uint8_t> IoWoken;
  std::atomic<uint8_t> IoDone;
};

// Written by the reader thread alone for the packets it writes; no lock.
struct ReaderState {
  uint8_t IoFeederStatus;         // feeder status written into the reader's packets
  uint32_t IoMessageFlag;         // a message for the next packet
  int32_t IoMessageCode;
};

// The read path's state: written by the page's reader (its APThread, then the page end) and
// reset by the page start, one thread at a time, so without a lock.
struct ReadPathState {
  uint32_t PacketRemaining;
  Pipe* CurrentFrontPipe;
  Pipe* CurrentRearPipe;
  uint8_t LastPaperStatus;
  uint32_t EopPadding;
  uint32_t MessagePending;
  int32_t MessageCode;
  uint32_t NotEnoughData;
  uint32_t PreviousType;
  uint32_t CurrentType;
  uint8_t RealLength;
  uint32_t ReadState;
  uint32_t HeaderSize;
  uint32_t FrontByteCount;
  uint32_t ReaderCounters[5];
  uint32_t ApReadSize;
  uint8_t FirstRead;
  uint8_t ApReadSizeAdjusted;
  // The job's final end packet once the continuous reader has taken it: the job end then has
  // nothing left to drain.
  uint32_t FinalEndRead;
  int32_t FinalEndStatus;
  ReceivedPageInfo received;      // QXRequestImageInfo reads it once the page has ended
};

// Written by the page's APThread; the job start clears it before the first page, and the job end
// frees the writer once the thread has ended.
struct ApThreadState {
  JfifWriter* jfifWriter;         // owned by the job: the page's JFIF wrapping, null between pages
  // End-of-side continuation of the page's lines.
  uint32_t EofContinuation;
  uint32_t EofOffsetLines;
  uint32_t EofPartLines;
  CallbackStatus callbackStatus;  // rebuilt before every callback
  // The failure the page's calls reported (0 none), for the page's stop to answer with it when
  // nothing else of the page or the job failed: a failure met past the reader (a JPEG thread,
  // the writer) reaches the application's QXStopScan too.
  int32_t PageStatus;
};

// The failure to report, written by whichever code meets it (the exports, the job start and end,
// the read path on the page's thread): atomics, so a status read on another thread sees a whole
// value.
struct DeviceOutcome {
  std::atomic<int32_t> LastError;    // 0 none
  std::atomic<int32_t> LastMessage;  // reported when no error is stored
};

// The device's exports on several application threads. The export gate lets them in one at a
// time, first come first served (the thread inside may enter again: an export that calls
// another); which exports pass beside it is written once in api/ExportCommon.h. The job's
// thread handles are touched by the exports only inside the gate. JobSerial grows at every job
// end, so a wait that belongs to one job ends with it whoever ends it.
struct ExportGateState {
  FairLock ExportGate;
  std::atomic<uint32_t> ExportGateOwner;  // thread id inside the gate; 0 when none
  uint32_t ExportGateDepth;               // touched by the thread inside only
  std::atomic<uint32_t> JobSerial;
};

struct DeviceContext {
  // Made by the device manager with the context and kept for its life.
  IoObject* io;                 // owned: the device's command layer
  CScanner* scanner;            // owned: the model object
  // The tables of operations that reach the device classes, the job's device steps and the job
  // start, so that a test hands its own to one context. Null: the driver's own.
  const DeviceObjectCalls* deviceCalls;
  const JobDeviceSteps* jobSteps;
  const JobStartHook* jobStart;
  const JpegLibraryCalls* jpegCalls;  // the JPEG threads' image-library operations
  DeviceContext* next;          // manager list
  DeviceAddress address;        // first 256 bytes rewritten with the Target ID on demand

  DeviceSetUp setup;
  JobFlags flags;
  JobResources job;
  JobProgress progress;
  PageState page;
  PageModeState pageMode;
  ReaderState reader;
  ReadPathState read;
  ApThreadState ap;
  DeviceOutcome status;
  ExportGateState gate;
};

// Defaults of a freshly zeroed context: JPEG tables, luma weights, pad colours, background keys,
// and the critical section and page-mode mutex and event. False when a lock object could not be
// made (the context is then freed with FreeDeviceContext).
bool InitDeviceContext(DeviceContext* ctx);
// Releases what the context itself owns: locks, gamma store, background cache, send-image data.
void FreeDeviceContext(DeviceContext* ctx);

// Frees the cached background lines and empties the key; marks the gamma as changed so the next
// feeder job reads the background again.
void ResetBackgroundCache(DeviceContext* ctx);

// The last error, or the last message (with the flag set) when no error is stored.
void GetLastDeviceError(const DeviceContext* ctx, bool* messageFlag, int32_t* code);
// The same as a result: the code an export reports for a failure without its own code.
int32_t LastDeviceError(const DeviceContext* ctx);

}  // namespace qx
