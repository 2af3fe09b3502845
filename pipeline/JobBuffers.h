// The second half of the job start: page and block sizes, the batch limits, the job's buffers,
// the pipe sizes, the pipes of the job's wiring in the context's pipe slots, and its threads.
//
// The arithmetic runs in 64 bits; a size that overflows, or a line or unit of 0 that something
// would divide by, refuses the job (-2005) instead of wrapping.
#pragma once
#include <cstdint>

#include "core/DeviceContext.h"
#include "pipeline/JobThreads.h"

namespace qx {

// Pages above this many bytes are not buffered whole.
inline constexpr int64_t kPageSizeLimit = 150000000000LL;
inline constexpr int64_t kUnknownLengthPageBytes = 0x400000;
inline constexpr uint32_t kBatchScanCachePage = 4;
// Per packet header in a pipe, and room for a page's other packets.
inline constexpr int64_t kPipeHeaderBytes = 28;
inline constexpr int64_t kPipePageOverhead = 582;

// The wiring slots of DeviceContext::job.PipeSlots, then the job's owned pipes.
enum PipeSlot : uint32_t {
  kSlotIoFront = 0,
  kSlotIoRear,
  kSlotDeMuxFront,
  kSlotDeMuxRear,
  kSlotDeIrNormal,
  kSlotDeIrInfrared,
  kSlotDeIrUltraviolet,
  kSlotJpegDecodeInFront,  // always the IO pipe of the side
  kSlotJpegDecodeInRear,
  kSlotJpegDecodeOutFront,
  kSlotJpegDecodeOutRear,
  kSlotJpegEncodeInFront,  // the image-processing output, or the JPEG-decode output
  kSlotJpegEncodeInRear,
  kSlotJpegEncodeOutFront,
  kSlotJpegEncodeOutRear,
  kSlotIpInFront,
  kSlotIpInRear,
  kSlotIpOutFront,
  kSlotIpOutRear,
  kSlotReadFront,
  kSlotReadRear,
  kOwnedPipeFirst = kWiringSlotCount,
};
static_assert(kSlotReadRear + 1 == kWiringSlotCount, "the wiring fills every slot kind once");
inline constexpr uint32_t kOwnedPipeCount = kPipeSlotCount - kWiringSlotCount;

// DeviceContext::job.JobBuffers. The parts point into the buffer before them and are never freed.
enum JobBufferIndex : uint32_t {
  kBufTransfer = 0,
  kBufFrontIoPart,   // offset 0, 4 blocks
  kBufRearIoPart,    // offset 4 blocks, 4 blocks
  kBufImagePart,     // offset 8 blocks, 8 blocks
  kBufInfrared,      // 3 blocks
  kBufInfraredPart0,
  kBufInfraredPart1,
  kBufInfraredPart2,
  kBufJpegDecode,    // 1 block
  kBufJpegEncode,    // 2 blocks
  kBufBlock = kJobBufferCount - 1,  // the application's block buffer
};

// PipelineFlags bits.
enum PipelineFlagBit : uint8_t {
  kFlagFrontChain = 1,
  kFlagDemuxDuplex = 2,
  kFlagTwoSided = 4,
  kFlagOnePassDuplex = 8,
  kFlagIrScan = 16,
  kFlagJpegDecodeForStages = 32,
  kFlagJpegReencode = 64,
  kFlagJpegToRaw = 128,
};
uint8_t BuildPipelineFlags(const DeviceContext* ctx);

// What a pipe of a wiring is, for its log line.
enum PipeRole : uint8_t {
  kRoleFrontIo,
  kRoleRearIo,
  kRoleFrontRead,
  kRoleRearRead,
  kRoleFrontDeMux,
  kRoleRearDeMux,
  kRoleDeIrInfrared,
  kRoleIpInput,
  kRoleFrontJpegDecodeOut,
  kRoleRearJpegDecodeOut,
  kRoleFrontJpegEncodeIn,
  kRoleRearJpegEncodeIn,
};
const char* PipeRoleLogFormat(PipeRole role);

// The sizes a pipe is made with.
enum PipeSizeKind : uint8_t { kSizeN, kSizeK, kSizeW, kSizeS12, kSizeS20 };

struct WiredPipe {
  PipeRole role;
  PipeSizeKind minimum;
  PipeSizeKind maximum;
  uint32_t slots;  // bit per PipeSlot that this pipe fills
};

// Extra buffers of a wiring.
enum WiringBuffer : uint8_t { kExtraInfrared = 1, kExtraJpegDecode = 2, kExtraJpegEncode = 4 };

struct Wiring {
  uint8_t flags;
  const char* job;
  uint8_t pipeCount;
  WiredPipe pipes[kOwnedPipeCount];  // in the order they are made
  uint8_t buffers;                   // WiringBuffer bits
  uint32_t threads;                  // JobThreadBit of every role the wiring runs
};

// The twenty wirings; null for any other flags value.
const Wiring* FindWiring(uint8_t flags);
const Wiring* WiringTable(uint32_t* count);

// Batch limits that every pipe of the job copies.
struct BatchLimits {
  uint32_t memoryUsageDivider;
  int64_t diskModeHardLimit;
  int64_t disableThreshold;
};
BatchLimits ComputeBatchLimits(bool twoSided, uint8_t cacheMode, uint32_t cacheSize);

// Everything the sizes depend on, taken from the two parameter copies, the job flags and the
// scanner object.
struct JobSizingInput {
  // Working parameters.
  uint32_t imageType;
  uint8_t bitsPerPixel;
  uint32_t pixelNum;
  uint32_t lineNum;
  uint16_t yRes;
  uint16_t scanMethod;
  uint16_t ctrlMode;
  // Application parameters.
  uint32_t appBytesPerLine;
  uint32_t appLineNum;
  // Job flags.
  bool unknownLength;
  bool continuous;
  bool demuxDuplex;
  bool deviceJpeg;
  uint32_t duplexInterleaveBytes;
  uint32_t duplexTransferMode;
  // Scanner.
  uint32_t transferBlockSize;
  uint32_t lineAlignment;
  uint32_t compressedReadUnit;
  bool hasCapability48;
};

struct JobSizes {
  uint32_t lineBytes;      // lb: bits per pixel x pixels / 8
  int64_t pageBytes;       // one page of one side from the scanner
  uint64_t appImageSize;   // A: one page for the application
  uint32_t lineUnit;       // U
  uint32_t blockSize;
  uint32_t readBlockSize;
  // Pipe sizes.
  int64_t n, k, w, s12, s20;
};

// Gcd by Euclid; Lcm 0 when either value is 0 or the multiple does not fit 64 bits.
uint64_t Gcd(uint64_t a, uint64_t b);
uint64_t Lcm(uint64_t a, uint64_t b);

// Page and block sizes. 0, or -2005 for a line, unit or interleave of 0 or a size that does not
// fit its field.
int32_t ComputePageAndBlockSizes(const JobSizingInput& in, JobSizes* sizes);
// Pipe sizes, after the page and block sizes; logs the cache-page line when it applies.
void ComputePipeSizes(const JobSizingInput& in, const BatchLimits& limits, JobSizes* sizes);
int64_t PipeSize(const JobSizes& sizes, PipeSizeKind kind);

// The read size after the block buffer could not be had at first: a whole number of
// application lines not above the read block (a multiple of 16 with capability 65), at least one
// line; the read block itself for compressed application types 1 to 7.
uint32_t LoweredApReadSize(uint32_t readBlockSize, uint32_t appImageType, uint32_t appBytesPerLine,
                           bool hasCapability65);

// Steps of the job start from the batch limits to the threads. The caller fills `in` and passes
// the application's CacheMode, CacheSize, image type and capability 65. False with the context's
// last error set (-2005, -2006, -2023); what was made stays in the context for
// ReleaseJobResources.
struct JobBuildInput {
  JobSizingInput sizing;
  uint8_t appCacheMode;
  uint32_t appCacheSize;
  uint32_t appImageType;
  bool hasCapability65;
};
bool BuildJobPipeline(DeviceContext* ctx, const JobBuildInput& in);

// Gives back the threads, buffers and pipes of a job, whatever part of them exists: closes the
// read end of every owned pipe so that no thread stays blocked, joins the started threads, frees
// the buffers (clearing their parts), destroys the owned pipes and clears every slot and the read
// path's pipe pointers that could still name them. Safe to call again.
void ReleaseJobPipeline(DeviceContext* ctx);

// Logs a memory failure of the job start and stores -2006.
void FailJobMemory(DeviceContext* ctx, const char* text);

}  // namespace qx
