// The per-device record shared by the exports, the job code and every pipeline thread.
//
// One context per enumerated and matched device, owned by the device manager. The job code owns
// the objects that the job fields point to; they are released by the job end before the context
// is freed. Fields that the application thread and the job threads both touch are atomics or are
// guarded by `cs` (Cancel and the page counters) or the page-mode mutex.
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

struct DeviceContext {
  IoObject* io;                 // owned: the device's command layer
  CScanner* scanner;            // owned: the model object
  DeviceContext* next;          // manager list
  DeviceAddress address;        // first 256 bytes rewritten with the Target ID on demand

  uint8_t Opened;               // later QXInitializeDevice calls reset instead of opening

  // Send-image mode.
  uint8_t SendImageBlock[36];
  uint32_t SendImageSize;
  uint8_t* SendImageData;       // owned

  uint8_t ReadMode;
  uint8_t NoCallbackMode;
  uint32_t ScanCallerId;

  // Gamma: two heads of four tables each (head 1 then head 2; filters 0 to 3 in a head).
  uint8_t* GammaStore;          // owned
  uint16_t GammaHeadSize;       // 2048 for 16-bit gamma, else 1024
  uint32_t GammaChanged;

  uint8_t PadColours[6];        // front then rear, three bytes each
  double YccWeights[3];         // red, green, blue luma weights
  JpegTableSet jpegTables;
  JfifWriter* jfifWriter;        // owned by the job: the page's JFIF wrapping, null between pages

  // Job flags.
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

  uint32_t DuplexInterleaveBytes;
  uint32_t PipeMemoryUsageDivider;
  int64_t PipeDiskModeHardLimit;
  uint32_t BatchScanPageRange[2];
  int64_t BatchScanDisableThreshold;
  uint8_t DeviceImageProcessing;  // the scanner processes images itself
  uint32_t BlockSize;
  uint32_t DuplexTransferMode;
  uint32_t PagesStarted;          // guarded by cs
  uint32_t SidePages;             // guarded by cs
  uint32_t ApplicationPageDone;   // guarded by cs
  std::atomic<uint32_t> JobStarted;
  std::atomic<uint32_t> JobRunning;
  uint8_t Cancel;                 // guarded by cs
  CritSec cs;

  char DumpNames[2][256];         // application-side dumps, front and rear

  uint32_t EofContinuation;
  uint32_t EofOffsetLines;
  uint32_t EofPartLines;

  StageChain* FrontChain;         // owned by the job
  StageChain* RearChain;
  StageChain* IrUvChain;

  uint32_t NextIsRear;
  uint8_t SavedPaperStatus;
  uint8_t PageEndStatus;
  int64_t PageBytes;

  // Job buffers.
  uint8_t* JobBuffers[kJobBufferCount];
  uint32_t LineUnit;
  uint32_t ReadBlockSize;

  Pipe* PipeSlots[kPipeSlotCount];

  BackgroundCache background;

  uint32_t ReportAtStop;

  // Worker threads of the job. The exports read and write the handles only inside the device's
  // export gate (below); the job's own threads never touch them.
  JobThread IoThread;
  JobThread DeMuxThread;
  JobThread DeIRThread;
  JobThread JpegDecodeThread;
  JobThread JpegEncodeThread;
  JobThread ImageProcessThread;
  JobThread ApThread;

  // Page-mode handshake between the application thread and the IOThread.
  Handle PageModeMutex;
  Handle PageModeEvent;
  std::atomic<uint8_t> PageModeActive;
  std::atomic<uint8_t> IoWaiting;
  std::atomic<uint8_t> IoWoken;
  std::atomic<uint8_t> IoDone;

  // Stored by QXStartScan.
  ScanCallback Callback;
  // The job control's cancel, which the page's thread calls when the callback answers "cancel":
  // the same road as QXStopScan(1), without the page's thread waiting on itself.
  void (*CancelHook)(DeviceContext* ctx, bool fromApThread);
  uint32_t CallbackCallerId;
  uint32_t* DeviceHandlePtr;
  std::atomic<uint8_t> ApStop;

  uint8_t IoFeederStatus;
  char IoDumpNames[2][64];        // device-side dumps, front and rear
  uint32_t IoMessageFlag;
  int32_t IoMessageCode;

  // Read state of the read path.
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

  // Added for the read path: the job's parameters that it reads, copied by the job start from
  // the scanner object (application ScanParameter, working ScanMethod, capability 12), and the
  // job's final end packet once the continuous reader has taken it (the job end then has nothing
  // left to drain).
  ScanParameter ReadApParameter;
  uint16_t ReadWorkingScanMethod;
  uint8_t ReadHasCapability12;
  uint32_t FinalEndRead;
  int32_t FinalEndStatus;

  // Added for the job start: the block buffer's size in bytes (no read fills it past that, even
  // when a later page asks for a larger read size), the job's wiring, and what the job has taken
  // from the device, so that a failed start or the job end gives back exactly that.
  uint64_t BlockBufferCapacity;
  uint8_t JobPipelineFlags;
  uint8_t JobReadPrepared;
  uint8_t JobLockHeld;
  uint8_t JobUnitReserved;
  // The application stored hardware image-processing settings after the last job start, so the
  // next QXStartJob keeps them.
  uint8_t HwProcessPending;

  ReceivedPageInfo received;
  CallbackStatus callbackStatus;  // rebuilt before every callback

  // Written by the exports and by the page's thread (the read path).
  std::atomic<int32_t> LastError;    // the failure to report; 0 none
  std::atomic<int32_t> LastMessage;  // reported when no error is stored

  uint8_t RawDataControl[36];     // the record last given to QXSendRawDataControl
  uint8_t ShadingAnswer[36];      // answer of the last QXShadingCalibration
  uint8_t ControlRequestCopy[20]; // the last version-200 ControlRawData sent
  uint8_t ControlAnswer[36];      // answer of the last QXSendControlRawData

  // Added for exports called from several application threads at once. The export gate lets the
  // device's exports in one at a time, first come first served (the thread inside may enter
  // again: an export that calls another); which exports pass beside it is written once in
  // api/ExportCommon.h. JobSerial grows at every job end, so a wait that belongs to one job ends
  // with it whoever ends it. CancelToReport: a cancel reached a running job and the application
  // has not yet been told (a stop that answered -2010); the next page start answers -2010.
  FairLock ExportGate;
  std::atomic<uint32_t> ExportGateOwner;  // thread id inside the gate; 0 when none
  uint32_t ExportGateDepth;               // touched by the thread inside only
  std::atomic<uint32_t> JobSerial;
  std::atomic<uint8_t> CancelToReport;    // written under cs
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
