// Job sizes, buffers, pipes and wiring.
#include "pipeline/JobBuffers.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "core/Log.h"
#include "core/ScanMethod.h"
#include "pipeline/Pipe.h"
#include "platform/Alloc.h"

namespace qx {

namespace {

// Turns a job's settings into page, block and pipe sizes, then makes the buffers, pipes and
// threads that carry its data. The job's features form one flag byte, and the table row with that
// byte says which pipes, extra buffers and threads are needed. One pipe is entered under the slots
// of both its ends, so neighbouring threads meet without knowing each other. BuildJobPipeline
// computes the sizes before it allocates and starts threads last. What it makes is recorded in
// ctx->job, so ReleaseJobPipeline can take down a half-built job as well as a complete one.
constexpr uint32_t S(PipeSlot slot) { return 1u << slot; }

// The thread masks in the wiring rows are handed unchanged to FirstMissingThread and
// StartJobThreads, so both must read the same bits.
constexpr uint32_t T(JobThreadRole role) { return JobThreadBit(role); }

// These masks are or-ed together as the last field of a wiring row.
constexpr uint32_t kIo = T(kThreadIO);
constexpr uint32_t kIp = T(kThreadImageProcess);
constexpr uint32_t kDeMux = T(kThreadDeMux);
constexpr uint32_t kDeIr = T(kThreadDeIR);
constexpr uint32_t kJd = T(kThreadJpegDecode);
constexpr uint32_t kJe = T(kThreadJpegEncode);

// The front IO pipe holds at least n and at most k. `more` adds the slot of whoever takes the data
// next: in row 0 that is kSlotReadFront, so a single pipe serves as both IO and read pipe.
constexpr WiredPipe IoF(uint32_t more = 0) {
  return {kRoleFrontIo, kSizeN, kSizeK, S(kSlotIoFront) | more};
}
// The rear's bounds are left to the row: row 4 fixes both at w, while row 12 lets the pipe grow
// from n to k like the front.
constexpr WiredPipe IoR(PipeSizeKind min, PipeSizeKind max, uint32_t more = 0) {
  return {kRoleRearIo, min, max, S(kSlotIoRear) | more};
}
// Front read pipes are sized in blocks, 12 to 20 of them, so their memory does not grow with the
// page.
constexpr WiredPipe ReadF(uint32_t more, PipeSizeKind max = kSizeS20) {
  return {kRoleFrontRead, kSizeS12, max, S(kSlotReadFront) | more};
}
// Rear read pipes differ by flow: rows 5, 6 and 7 fix them at w, row 15 lets them reach k, and the
// other two-sided rows that use one stay at 12 to 20 blocks.
constexpr WiredPipe ReadR(PipeSizeKind min, PipeSizeKind max, uint32_t more) {
  return {kRoleRearRead, min, max, S(kSlotReadRear) | more};
}
// A pipe between two working threads: `slot` and `more` name its two ends, as in row 33, where the
// decoder's output slot and the stages' input slot get the same pipe.
constexpr WiredPipe Mid(PipeRole role, PipeSlot slot, uint32_t more) {
  return {role, kSizeS12, kSizeS20, S(slot) | more};
}

// Passed as `more` in the rows that decode JPEG, so that the IO pipe leads into the decoder.
constexpr uint32_t kJdInF = S(kSlotJpegDecodeInFront);
constexpr uint32_t kJdInR = S(kSlotJpegDecodeInRear);

// The twenty wirings. Pipes in the order they are made: front before rear, IO pipes first, read
// pipes last; each pipe lists every slot it fills.
const Wiring kWirings[] = {
    {0, "one side", 1, {IoF(S(kSlotReadFront))}, 0, kIo},
    {1, "one side, stages", 2,
     {IoF(S(kSlotIpInFront)), ReadF(S(kSlotIpOutFront))}, 0, kIo | kIp},
    {4, "two sides", 2,
     {IoF(S(kSlotReadFront)), IoR(kSizeW, kSizeW, S(kSlotReadRear))}, 0, kIo},
    {5, "two sides, stages", 4,
     {IoF(S(kSlotIpInFront)), IoR(kSizeN, kSizeK, S(kSlotIpInRear)), ReadF(S(kSlotIpOutFront)),
      ReadR(kSizeW, kSizeW, S(kSlotIpOutRear))},
     0, kIo | kIp},
    {6, "interleaved sides", 3,
     {IoF(), ReadF(S(kSlotDeMuxFront)), ReadR(kSizeW, kSizeW, S(kSlotDeMuxRear))}, 0,
     kIo | kDeMux},
    {7, "interleaved sides, stages", 5,
     {IoF(), Mid(kRoleFrontDeMux, kSlotDeMuxFront, S(kSlotIpInFront)),
      Mid(kRoleRearDeMux, kSlotDeMuxRear, S(kSlotIpInRear)), ReadF(S(kSlotIpOutFront)),
      ReadR(kSizeW, kSizeW, S(kSlotIpOutRear))},
     0, kIo | kDeMux | kIp},
    {12, "two sides, one pass", 2,
     {IoF(S(kSlotReadFront)), IoR(kSizeN, kSizeK, S(kSlotReadRear))}, 0, kIo},
    {13, "two sides, one pass, stages", 4,
     {IoF(S(kSlotIpInFront)), IoR(kSizeN, kSizeK, S(kSlotIpInRear)), ReadF(S(kSlotIpOutFront)),
      ReadR(kSizeS12, kSizeS20, S(kSlotIpOutRear))},
     0, kIo | kIp},
    {14, "interleaved, one pass", 3,
     {IoF(), ReadF(S(kSlotDeMuxFront)), ReadR(kSizeS12, kSizeS20, S(kSlotDeMuxRear))}, 0,
     kIo | kDeMux},
    {15, "interleaved, one pass, stages", 5,
     {IoF(), Mid(kRoleFrontDeMux, kSlotDeMuxFront, S(kSlotIpInFront)),
      Mid(kRoleRearDeMux, kSlotDeMuxRear, S(kSlotIpInRear)), ReadF(S(kSlotIpOutFront)),
      ReadR(kSizeS12, kSizeK, S(kSlotIpOutRear))},
     0, kIo | kDeMux | kIp},
    {16, "infrared", 3,
     {IoF(), {kRoleDeIrInfrared, kSizeN, kSizeK, S(kSlotDeIrInfrared)},
      ReadF(S(kSlotDeIrNormal) | S(kSlotDeIrUltraviolet))},
     kExtraInfrared, kIo | kDeIr},
    {17, "infrared, stages", 4,
     {IoF(), {kRoleDeIrInfrared, kSizeN, kSizeK, S(kSlotDeIrInfrared)},
      Mid(kRoleIpInput, kSlotIpInFront, S(kSlotDeIrNormal) | S(kSlotDeIrUltraviolet)),
      ReadF(S(kSlotIpOutFront))},
     kExtraInfrared, kIo | kDeIr | kIp},
    {33, "one side, JPEG decoded for the stages", 4,
     {IoF(kJdInF), Mid(kRoleFrontJpegDecodeOut, kSlotJpegDecodeOutFront, S(kSlotIpInFront)),
      Mid(kRoleFrontJpegEncodeIn, kSlotJpegEncodeInFront, S(kSlotIpOutFront)),
      ReadF(S(kSlotJpegEncodeOutFront))},
     kExtraJpegDecode | kExtraJpegEncode, kIo | kJd | kIp | kJe},
    {37, "two sides, JPEG decoded for the stages", 8,
     {IoF(kJdInF), IoR(kSizeN, kSizeK, kJdInR),
      Mid(kRoleFrontJpegDecodeOut, kSlotJpegDecodeOutFront, S(kSlotIpInFront)),
      Mid(kRoleRearJpegDecodeOut, kSlotJpegDecodeOutRear, S(kSlotIpInRear)),
      Mid(kRoleFrontJpegEncodeIn, kSlotJpegEncodeInFront, S(kSlotIpOutFront)),
      Mid(kRoleRearJpegEncodeIn, kSlotJpegEncodeInRear, S(kSlotIpOutRear)),
      ReadF(S(kSlotJpegEncodeOutFront)), ReadR(kSizeS12, kSizeS20, S(kSlotJpegEncodeOutRear))},
     kExtraJpegDecode | kExtraJpegEncode, kIo | kJd | kIp | kJe},
    {64, "one side, JPEG re-encoded", 3,
     {IoF(kJdInF), Mid(kRoleFrontJpegDecodeOut, kSlotJpegDecodeOutFront, S(kSlotJpegEncodeInFront)),
      ReadF(S(kSlotJpegEncodeOutFront))},
     kExtraJpegDecode | kExtraJpegEncode, kIo | kJd | kJe},
    {68, "two sides, JPEG re-encoded", 6,
     {IoF(kJdInF), IoR(kSizeN, kSizeK, kJdInR),
      Mid(kRoleFrontJpegDecodeOut, kSlotJpegDecodeOutFront, S(kSlotJpegEncodeInFront)),
      Mid(kRoleRearJpegDecodeOut, kSlotJpegDecodeOutRear, S(kSlotJpegEncodeInRear)),
      ReadF(S(kSlotJpegEncodeOutFront)), ReadR(kSizeS12, kSizeS20, S(kSlotJpegEncodeOutRear))},
     kExtraJpegDecode | kExtraJpegEncode, kIo | kJd | kJe},
    {128, "one side, JPEG to raw", 2, {IoF(kJdInF), ReadF(S(kSlotJpegDecodeOutFront))},
     kExtraJpegDecode, kIo | kJd},
    {192, "one side, JPEG to raw", 2, {IoF(kJdInF), ReadF(S(kSlotJpegDecodeOutFront))},
     kExtraJpegDecode, kIo | kJd},
    {132, "two sides, JPEG to raw", 4,
     {IoF(kJdInF), IoR(kSizeN, kSizeK, kJdInR), ReadF(S(kSlotJpegDecodeOutFront)),
      ReadR(kSizeS12, kSizeS20, S(kSlotJpegDecodeOutRear))},
     kExtraJpegDecode, kIo | kJd},
    {196, "two sides, JPEG to raw", 4,
     {IoF(kJdInF), IoR(kSizeN, kSizeK, kJdInR), ReadF(S(kSlotJpegDecodeOutFront)),
      ReadR(kSizeS12, kSizeS20, S(kSlotJpegDecodeOutRear))},
     kExtraJpegDecode, kIo | kJd},
    {161, "one side, JPEG to raw, stages", 3,
     {IoF(kJdInF), Mid(kRoleFrontJpegDecodeOut, kSlotJpegDecodeOutFront, S(kSlotIpInFront)),
      ReadF(S(kSlotIpOutFront))},
     kExtraJpegDecode, kIo | kJd | kIp},
    {165, "two sides, JPEG to raw, stages", 6,
     {IoF(kJdInF), IoR(kSizeN, kSizeK, kJdInR),
      Mid(kRoleFrontJpegDecodeOut, kSlotJpegDecodeOutFront, S(kSlotIpInFront)),
      Mid(kRoleRearJpegDecodeOut, kSlotJpegDecodeOutRear, S(kSlotIpInRear)),
      ReadF(S(kSlotIpOutFront)), ReadR(kSizeS12, kSizeS20, S(kSlotIpOutRear))},
     kExtraJpegDecode, kIo | kJd | kIp},
};

// Indexed by PipeRole, so the order must follow that enum and a new role needs its text at the
// same position. Each text is used as a format string with two long long values, the minimum and
// the maximum.
constexpr const char* kRoleLogFormats[] = {
    "  Allocate Front IO pipe (size: %lld-%lld) ",
    "  Allocate Rear IO pipe (size: %lld-%lld) ",
    "  Allocate Front Read pipe (size: %lld-%lld) ",
    "  Allocate Rear Read pipe (size: %lld-%lld) ",
    "  Allocate Front DeDuplex output pipe (size: %lld-%lld) ",
    "  Allocate Rear DeDuplex output pipe (size: %lld-%lld) ",
    "  Allocate DeIR output pipe IR (size: %lld-%lld) ",
    "  Allocate Image process input pipe (size: %lld-%lld) ",
    "  Allocate Front Jpeg decode output pipe (size: %lld-%lld) ",
    "  Allocate Rear Jpeg decode output pipe (size: %lld-%lld) ",
    "  Allocate Front Jpeg encode input pipe (size: %lld-%lld) ",
    "  Allocate Rear Jpeg encode input pipe (size: %lld-%lld) ",
};

// Returns false on overflow. The builtin still stores the product cut to 64 bits, which is why Lcm
// puts 0 in its place.
bool MulU64(uint64_t a, uint64_t b, uint64_t* out) { return !__builtin_mul_overflow(a, b, out); }

// Zero is turned down as well, because these sizes are later used as divisors and as allocation
// sizes.
bool FitsU32(uint64_t value) { return value != 0 && value <= UINT32_MAX; }

// Both the page size and the line unit ask here, so adding a type changes the two together.
bool IsInfraredType(uint32_t type) { return type == 8 || type == 10; }

// Returns the error code so that a check can log and leave in one statement. BuildJobPipeline puts
// the code into LastError.
int32_t Refuse(const char* what) {
  PrintLog(1, "Job size refused: %s", what);
  return QX_PARAMETER_CHECK_ERROR;
}

// A buffer of the job; sizes above the page limit are never asked of the allocator.
uint8_t* AllocJobBuffer(uint64_t size) {
  // A refused size gives the same null as a failed allocation, so callers have one failure to
  // handle. Taking 64 bits lets products such as 16 * blockSize arrive whole.
  if (size == 0 || size > static_cast<uint64_t>(kPageSizeLimit)) return nullptr;
  return static_cast<uint8_t*>(QxAlloc(static_cast<size_t>(size)));
}

}  // namespace

// Sets one bit for each feature that is on. The stage bit depends on the front chain pointer
// alone. FindWiring compares the whole byte, so a new bit also needs rows for every combination
// that is to work.
uint8_t BuildPipelineFlags(const DeviceContext* ctx) {
  uint8_t flags = 0;
  if (ctx->job.FrontChain != nullptr) flags |= kFlagFrontChain;
  if (ctx->flags.DemuxDuplex != 0) flags |= kFlagDemuxDuplex;
  if (ctx->flags.TwoSided != 0) flags |= kFlagTwoSided;
  if (ctx->flags.OnePassDuplex != 0) flags |= kFlagOnePassDuplex;
  if (ctx->flags.IrScan != 0) flags |= kFlagIrScan;
  if (ctx->flags.JpegDecodeForStages != 0) flags |= kFlagJpegDecodeForStages;
  if (ctx->flags.JpegReencode != 0) flags |= kFlagJpegReencode;
  if (ctx->flags.JpegToRaw != 0) flags |= kFlagJpegToRaw;
  return flags;
}

// There is no range check: the role must have a text in the table.
const char* PipeRoleLogFormat(PipeRole role) { return kRoleLogFormats[role]; }

// The table is static, so the caller must not free it; `count` must not be null.
const Wiring* WiringTable(uint32_t* count) {
  *count = sizeof kWirings / sizeof kWirings[0];
  return kWirings;
}

// The match is exact, with no nearest row: 0x14 has none and gives null, which BuildJobPipeline
// reports as a parameter error.
const Wiring* FindWiring(uint8_t flags) {
  for (const Wiring& wiring : kWirings) {
    if (wiring.flags == flags) return &wiring;
  }
  return nullptr;
}

// Two-sided jobs halve the application's cache size and use a larger divider. With mode 0, two
// sides and a cache of 0x10000000, the hard limit is 0x8000000 and the threshold 0x7F00000.
BatchLimits ComputeBatchLimits(bool twoSided, uint8_t cacheMode, uint32_t cacheSize) {
  BatchLimits limits{};
  limits.memoryUsageDivider = twoSided ? 4 : 2;
  // In mode 0 the size counts as bytes and must lie in 1 to 0x20000000; anything else falls to the
  // fixed limit below. In mode 1 BuildJobPipeline uses the same number as a page count.
  if (cacheMode == 0 && cacheSize >= 1 && cacheSize <= 0x20000000u) {
    limits.diskModeHardLimit = twoSided ? cacheSize / 2 : cacheSize;
  } else {
    limits.diskModeHardLimit = 0x8000000;
  }
  // The threshold stays 0x100000 below the hard limit, except where the limit is so small that
  // nothing would be left.
  limits.disableThreshold = limits.diskModeHardLimit > 0x100000
                                ? limits.diskModeHardLimit - 0x100000
                                : limits.diskModeHardLimit;
  return limits;
}

// Euclid's method: 12 and 8 become 8 and 4, then 4 and 0, which gives 4. Two zeros give 0, so Lcm
// must sort out zeros before it divides.
uint64_t Gcd(uint64_t a, uint64_t b) {
  while (b != 0) {
    const uint64_t r = a % b;
    a = b;
    b = r;
  }
  return a;
}

// Divides before multiplying to keep the product small: for 6 and 4 it is 4 * (6 / 2) = 12. A zero
// input or an overflow gives 0, which callers refuse as a size.
uint64_t Lcm(uint64_t a, uint64_t b) {
  if (a == 0 || b == 0) return 0;
  uint64_t out = 0;
  return MulU64(b, a / Gcd(a, b), &out) ? out : 0;
}

// Fills `sizes` step by step, so after a refusal it is only partly set and must not be used. Pipe
// sizes are not touched; ComputePipeSizes works them out from these results.
int32_t ComputePageAndBlockSizes(const JobSizingInput& in, JobSizes* sizes) {
  // The product is taken in 64 bits and the division drops a partial byte: 24 bits by 2550 pixels
  // give 7650, 1 bit by 2551 pixels gives 318.
  const uint64_t lb = static_cast<uint64_t>(in.bitsPerPixel) * in.pixelNum / 8;
  if (!FitsU32(lb)) return Refuse("line bytes");
  sizes->lineBytes = static_cast<uint32_t>(lb);

  // One working line; the infrared types carry an infrared plane beside the image.
  const uint64_t planeLine = static_cast<uint64_t>(in.bitsPerPixel / 8 + 1) * in.pixelNum;
  // At 24 bits and 2550 pixels an infrared type counts (3 + 1) * 2550 = 10200 bytes here, while
  // lineBytes remains 7650.
  const uint64_t line = IsInfraredType(in.imageType) ? planeLine : lb;
  uint64_t page = 0;
  if (in.unknownLength) {
    // With no length to multiply by, device page and application page both take this fixed size.
    page = kUnknownLengthPageBytes;
    sizes->appImageSize = kUnknownLengthPageBytes;
  } else if (in.continuous) {
    // lineNum plays no part in a continuous scan; the page is given 14 * yRes lines. At 300 and
    // 7650 bytes a line that is 4200 lines, or 32130000 bytes.
    if (!MulU64(line, static_cast<uint64_t>(in.yRes) * 14, &page)) return Refuse("page bytes");
    sizes->appImageSize = page;
  } else {
    if (!MulU64(line, in.lineNum, &page)) return Refuse("page bytes");
    // The application's own line size, padding included, so that a whole page fits.
    sizes->appImageSize = static_cast<uint64_t>(in.appBytesPerLine) * in.appLineNum;
  }
  // pageBytes is signed, hence the upper bound. A line count of zero is caught here too.
  // kPageSizeLimit is not applied at this point; BuildJobPipeline and ComputePipeSizes deal with
  // it.
  if (page == 0 || page > static_cast<uint64_t>(INT64_MAX)) return Refuse("page bytes");
  sizes->pageBytes = static_cast<int64_t>(page);

  // Kept in 64 bits until the last check, so that raising it below cannot wrap.
  uint64_t block = in.transferBlockSize;
  const uint64_t align = in.lineAlignment;
  uint64_t unit = 0;
  if (in.imageType == 1 || in.imageType == 2) {
    // These two types need an even number of lines as well as the alignment: an alignment of 3
    // gives 6 lines, 8 stays 8.
    MulU64(Lcm(align, 2), lb, &unit);
  } else if (in.deviceJpeg) {
    // Compressed data has no fixed bytes per line, so the unit comes from the input and not from
    // the line size.
    unit = in.compressedReadUnit;
  } else if (IsInfraredType(in.imageType)) {
    MulU64(align, planeLine, &unit);
  } else {
    MulU64(align, lb, &unit);
  }
  // A zero alignment or compressed unit shows up here as 0 and must be stopped before the division
  // by `unit` below.
  if (!FitsU32(unit)) return Refuse("line unit");
  if (block == 0) return Refuse("transfer block");

  // The bytes of one front and one rear piece together.
  const uint64_t interleave2 = 2ull * in.duplexInterleaveBytes;
  uint64_t readBlock = 0;
  if (in.scanMethod == kScanDuplex && in.duplexTransferMode == kDuplexDemuxNoMark) {
    if (interleave2 == 0) return Refuse("duplex interleave");
    if (in.hasCapability48) {
      readBlock = interleave2;
    } else {
      // The read must end both after a whole front and rear pair and after a whole line: 4000 and
      // 600 give 12000.
      const uint64_t v = Lcm(interleave2, lb);
      if (v == 0) return Refuse("duplex unit");
      // The largest multiple of v that fits the block, but at least one v: with v = 12000, a block
      // of 30000 gives 24000 and a block of 5000 gives 12000.
      readBlock = block > v ? v * (block / v) : v;
    }
  } else {
    if (in.demuxDuplex) {
      if (in.duplexInterleaveBytes == 0) return Refuse("duplex interleave");
      // The smallest run for one side that is whole in both interleave pieces and units. It is
      // doubled below to cover both sides, then fitted to whole lines.
      const uint64_t inner = Lcm(in.duplexInterleaveBytes, unit);
      unit = Lcm(inner * 2, lb);
      // The doubling above may have wrapped to a believable number, so `inner` is tested itself.
      // An `inner` of 0 from a failed Lcm makes `unit` 0 and is refused as well.
      if (inner > UINT64_MAX / 2 || !FitsU32(unit)) return Refuse("duplex unit");
    }
    // Rounds down to whole units but never below one: a block of 65536 with a unit of 7650 reads 8
    // * 7650 = 61200, a block of 5000 reads 7650.
    readBlock = block >= unit ? unit * (block / unit) : unit;
  }
  // The block is only ever raised here: first to hold a front and rear pair, then to hold one full
  // read. This also keeps it above zero for the division in ComputePipeSizes.
  if (in.demuxDuplex && block < interleave2) block = interleave2;
  if (block < readBlock) block = readBlock;
  if (!FitsU32(readBlock) || !FitsU32(block)) return Refuse("read block");
  sizes->lineUnit = static_cast<uint32_t>(unit);
  sizes->readBlockSize = static_cast<uint32_t>(readBlock);
  sizes->blockSize = static_cast<uint32_t>(block);
  return QX_SUCCESS;
}

// Needs pageBytes, blockSize and appImageSize from ComputePageAndBlockSizes. It sets n for one
// device page, k for the batch cache, w for one and a half application pages, and two sizes
// counted in blocks.
void ComputePipeSizes(const JobSizingInput& in, const BatchLimits& limits, JobSizes* sizes) {
  const int64_t page = sizes->pageBytes;
  if (page > kPageSizeLimit) {
    sizes->n = sizes->w = kPageSizeLimit;
  } else {
    // Each full block brings a packet header: a page of 1000000 bytes in blocks of 61200 adds 16
    // headers, then the fixed overhead.
    sizes->n = page + (page / sizes->blockSize) * kPipeHeaderBytes + kPipePageOverhead;
    // Below the page limit the application's page is bounded too (the job start refuses more).
    const int64_t a = static_cast<int64_t>(std::min<uint64_t>(sizes->appImageSize, kPageSizeLimit));
    sizes->w = a + a / 2;
  }
  // Batch caching needs bit 0 of ctrlMode clear and a known page length; otherwise k only has to
  // cover the larger of n and w.
  if ((in.ctrlMode & 1) == 0 && !in.unknownLength) {
    PrintLog(1, " BatchScan - BatchScanCachePage = %d", kBatchScanCachePage);
    sizes->k = sizes->n * kBatchScanCachePage;
    // With interleaved sides the one IO pipe carries front and rear together, so both its bounds
    // double.
    if (in.demuxDuplex) {
      sizes->n *= 2;
      sizes->k *= 2;
    }
    // Caps the cache at the threshold but never below n, since a pipe's maximum may not fall under
    // its minimum. A k of 400000000 against 0x7F00000 becomes 0x7F00000.
    if (sizes->k > limits.disableThreshold) sizes->k = std::max(limits.disableThreshold, sizes->n);
  } else {
    sizes->k = std::max(sizes->n, sizes->w);
  }
  // blockSize is widened before the header is added, so the sum and product cannot wrap in 32
  // bits.
  sizes->s12 = 12 * (static_cast<int64_t>(sizes->blockSize) + kPipeHeaderBytes);
  sizes->s20 = 20 * (static_cast<int64_t>(sizes->blockSize) + kPipeHeaderBytes);
}

// Only meaningful after ComputePipeSizes. The default case answers for kSizeS20.
int64_t PipeSize(const JobSizes& sizes, PipeSizeKind kind) {
  switch (kind) {
    case kSizeN: return sizes.n;
    case kSizeK: return sizes.k;
    case kSizeW: return sizes.w;
    case kSizeS12: return sizes.s12;
    default: return sizes.s20;
  }
}

// Finds a smaller read size for when the first block buffer could not be had. For example, 61200
// with 7652 bytes a line drops to 53564, seven lines, and with capability 65 to 53552, a multiple
// of 16.
uint32_t LoweredApReadSize(uint32_t readBlockSize, uint32_t appImageType, uint32_t appBytesPerLine,
                           bool hasCapability65) {
  if (appImageType >= 1 && appImageType <= 7) return readBlockSize;
  // Without a line size there is nothing to round to, and the remainder below would divide by
  // zero.
  if (appBytesPerLine == 0) return readBlockSize;
  uint32_t size = readBlockSize - readBlockSize % appBytesPerLine;
  if (hasCapability65) size -= size % 16;
  // A read of nothing would mean "the whole page" again; one line is the least that moves on.
  if (size == 0) size = appBytesPerLine;
  return size;
}

// Logs and sets LastError, but frees nothing; the caller still has to return false. The text is
// compared by its first nine characters, so a pipe may add details after DISK_FULL.
void FailJobMemory(DeviceContext* ctx, const char* text) {
  PrintLog(1, "memory allocation failed : %s", text);
  if (std::strncmp(text, "DISK_FULL", 9) == 0) PrintLog(1, "Maybe Disk full for allocation");
  ctx->status.LastError = QX_ALLOCATE_MEMORY_FAILED;
}

namespace {

constexpr const char* kBadAllocation = "bad allocation";

// One allocation of 16 blocks is shared out: 4 for front IO, 4 for rear IO and 8 for the image
// part. The part pointers lie inside it, so only kBufTransfer may be freed.
bool AllocateTransferBuffer(DeviceContext* ctx, uint32_t blockSize) {
  const uint64_t size = 16ull * blockSize;
  PrintLog(1, "Allocate buffer size=%d", static_cast<int>(size));
  uint8_t* buffer = AllocJobBuffer(size);
  if (buffer == nullptr) return false;
  ctx->job.JobBuffers[kBufTransfer] = buffer;
  ctx->job.JobBuffers[kBufFrontIoPart] = buffer;
  ctx->job.JobBuffers[kBufRearIoPart] = buffer + 4ull * blockSize;
  ctx->job.JobBuffers[kBufImagePart] = buffer + 8ull * blockSize;
  return true;
}

// Tries the application's read size first, or the whole page if that is 0, then once more with the
// size from LoweredApReadSize. ComputePageAndBlockSizes must have run.
bool AllocateBlockBuffer(DeviceContext* ctx, const JobBuildInput& in, const JobSizes& sizes) {
  const uint64_t a = sizes.appImageSize;
  PrintLog(1, "AP buffer size=%lld", static_cast<long long>(a));
  uint64_t size = ctx->read.ApReadSize != 0 ? ctx->read.ApReadSize : a;
  // No block holds more than the page: a larger read size from the application is not memory
  // to take (every read is bounded by the buffer's capacity).
  if (a != 0 && size > a) size = a;
  uint8_t* buffer = AllocJobBuffer(size);
  if (buffer == nullptr) {
    // The application's read size is replaced even if the second try fails; ApReadSizeAdjusted is
    // set only once the smaller buffer exists.
    ctx->read.ApReadSize = LoweredApReadSize(sizes.readBlockSize, in.appImageType,
                                        in.sizing.appBytesPerLine, in.hasCapability65);
    PrintLog(1, "Allocate AP buffer fail!! , adjust AP read size = %d", ctx->read.ApReadSize);
    PrintLog(1, "AP buffer size=%d", ctx->read.ApReadSize);
    size = ctx->read.ApReadSize;
    buffer = AllocJobBuffer(size);
    if (buffer == nullptr) return false;
    ctx->read.ApReadSizeAdjusted = 1;
  }
  ctx->job.JobBuffers[kBufBlock] = buffer;
  // The capacity is the size really allocated, which can be less than a page.
  ctx->job.BlockBufferCapacity = size;
  PrintLog(1, "Buffer=%p FrontIO=%p RearIO=%p Image=%p AP=%p",
           static_cast<void*>(ctx->job.JobBuffers[kBufTransfer]),
           static_cast<void*>(ctx->job.JobBuffers[kBufFrontIoPart]),
           static_cast<void*>(ctx->job.JobBuffers[kBufRearIoPart]),
           static_cast<void*>(ctx->job.JobBuffers[kBufImagePart]), static_cast<void*>(buffer));
  return true;
}

// The owned-pipe list entry for a new pipe; the caller has checked there is room.
bool MakeWiredPipe(DeviceContext* ctx, const WiredPipe& wired, const JobSizes& sizes,
                   uint32_t index) {
  const int64_t minimum = PipeSize(sizes, wired.minimum);
  const int64_t maximum = PipeSize(sizes, wired.maximum);
  PrintLog(1, PipeRoleLogFormat(wired.role), static_cast<long long>(minimum),
           static_cast<long long>(maximum));
  // The non-throwing form returns null, so running out of memory takes the same path as other
  // failures.
  Pipe* pipe = new (std::nothrow) Pipe;
  if (pipe == nullptr) {
    FailJobMemory(ctx, kBadAllocation);
    return false;
  }
  // Entered in the owned list before InitPipe, so that ReleaseJobPipeline also deletes a pipe
  // whose set-up failed.
  ctx->job.PipeSlots[kOwnedPipeFirst + index] = pipe;
  if (!pipe->InitPipe(ctx->job.PipeMemoryUsageDivider, ctx->job.PipeDiskModeHardLimit,
                      static_cast<uint64_t>(minimum), static_cast<uint64_t>(maximum))) {
    // The pipe's own text is preferred, as it may say that the disk is full.
    FailJobMemory(ctx, pipe->FailureText()[0] != '\0' ? pipe->FailureText() : kBadAllocation);
    return false;
  }
  // The slots only borrow the pipe and several may hold the same pointer; deletion goes through
  // the owned list.
  for (uint32_t slot = 0; slot < kWiringSlotCount; ++slot) {
    if ((wired.slots & (1u << slot)) != 0) ctx->job.PipeSlots[slot] = pipe;
  }
  return true;
}

// Makes just the buffers the wiring row asks for. On failure the earlier ones stay recorded in
// ctx->job for ReleaseJobPipeline.
bool AllocateExtraBuffers(DeviceContext* ctx, uint8_t buffers, uint32_t blockSize, uint32_t lineBytes) {
  if ((buffers & kExtraInfrared) != 0) {
    // Three blocks in one allocation; the three part pointers lie inside it and are not freed on
    // their own.
    uint8_t* ir = AllocJobBuffer(3ull * blockSize);
    if (ir == nullptr) return false;
    ctx->job.JobBuffers[kBufInfrared] = ir;
    ctx->job.JobBuffers[kBufInfraredPart0] = ir;
    ctx->job.JobBuffers[kBufInfraredPart1] = ir + blockSize;
    ctx->job.JobBuffers[kBufInfraredPart2] = ir + 2ull * blockSize;
  }
  if ((buffers & kExtraJpegDecode) != 0) {
    // The decoder works in strips of at least 16 lines: a block shorter than that is raised.
    const uint64_t size = std::max<uint64_t>(blockSize, 16ull * lineBytes);
    // With blocks of 61200 and lines of 7650 the 16 lines win, 122400 bytes, so the size is
    // recorded separately from the block size.
    if ((ctx->job.JobBuffers[kBufJpegDecode] = AllocJobBuffer(size)) == nullptr) return false;
    ctx->job.JpegDecodeBufferSize = size;
  }
  if ((buffers & kExtraJpegEncode) != 0) {
    if ((ctx->job.JobBuffers[kBufJpegEncode] = AllocJobBuffer(2ull * blockSize)) == nullptr) {
      return false;
    }
  }
  return true;
}

// The read state of the single continuous stream.
void ResetContinuousReadState(DeviceContext* ctx) {
  PrintLog(1, "Continuous scan reset variables");
  ctx->read.ReadState = 3;
  ctx->read.CurrentType = 2;
  ctx->read.LastPaperStatus = ctx->page.SavedPaperStatus;
  // Takes the pipes from the read slots, so this must run after the pipes are made. The rear slot
  // is null when the wiring has no rear.
  ctx->read.CurrentFrontPipe = ctx->job.PipeSlots[kSlotReadFront];
  ctx->read.CurrentRearPipe = ctx->job.PipeSlots[kSlotReadRear];
  ctx->read.PacketRemaining = 0;
  ctx->read.FrontByteCount = 0;
  ctx->read.EopPadding = 0;
  ctx->read.MessagePending = 0;
  ctx->read.MessageCode = 0;
  ctx->read.NotEnoughData = 0;
  ctx->read.PreviousType = 0;
  ctx->read.HeaderSize = 0;
  std::memset(ctx->read.ReaderCounters, 0, sizeof ctx->read.ReaderCounters);
  ctx->read.FinalEndRead = 0;
  ctx->read.FinalEndStatus = 0;
  // Cancel is written under the progress lock. It is cleared before the threads start, so an
  // earlier cancel does not carry over.
  CritSecEnter(&ctx->progress.cs);
  ctx->progress.Cancel = 0;
  CritSecLeave(&ctx->progress.cs);
}

}  // namespace

// Returns true once all threads run. On false, LastError is set and whatever was made remains in
// ctx->job, to be taken down by ReleaseJobPipeline. Refusals that need no memory come before the
// first allocation.
bool BuildJobPipeline(DeviceContext* ctx, const JobBuildInput& in) {
  // 1. Batch limits.
  const BatchLimits limits =
      ComputeBatchLimits(ctx->flags.TwoSided != 0, in.appCacheMode, in.appCacheSize);
  // MakeWiredPipe hands these two to each pipe from ctx, so they must be stored before step 8.
  ctx->job.PipeMemoryUsageDivider = limits.memoryUsageDivider;
  ctx->job.PipeDiskModeHardLimit = limits.diskModeHardLimit;
  ctx->job.BatchScanPageRange[0] = 2;
  ctx->job.BatchScanPageRange[1] = kBatchScanCachePage;
  ctx->job.BatchScanDisableThreshold = limits.disableThreshold;
  PrintLog(1, " BatchScan - PipeMemoryUsageDivider = %d", limits.memoryUsageDivider);
  PrintLog(1, " BatchScan - PipeDiskModeHardLimit = %lld",
           static_cast<long long>(limits.diskModeHardLimit));
  PrintLog(1, " BatchScan - BatchScanPageRange = %d ~ %d ", ctx->job.BatchScanPageRange[0],
           ctx->job.BatchScanPageRange[1]);
  PrintLog(1, " BatchScan - BatchScanDisableThreshold = %lld",
           static_cast<long long>(limits.disableThreshold));

  // 2. The wiring, and every thread it needs, before anything is made for it.
  const uint8_t flags = BuildPipelineFlags(ctx);
  ctx->job.JobPipelineFlags = flags;
  const Wiring* wiring = FindWiring(flags);
  if (wiring == nullptr) {
    PrintLog(1, "No pipe wiring for pipeline flags 0x%02X", flags);
    ctx->status.LastError = QX_PARAMETER_CHECK_ERROR;
    return false;
  }
  // The in-step stage thread reads the rear as bare bytes beside the front packets; in the
  // end-of-file and interleaved-controller flows each side's packets travel on their own. Pages
  // the JPEG decoder hands on come side by side as whole pages, which the stage thread takes in
  // turn whatever the flow.
  if ((flags & kFlagFrontChain) != 0 && (flags & kFlagTwoSided) != 0 &&
      (flags & kFlagJpegDecodeForStages) == 0 &&
      (ctx->flags.EofDuplex != 0 || ctx->flags.Hn508Duplex != 0)) {
    // Refused here, while there are still no buffers or pipes to give back.
    PrintLog(1, "No image process for duplex transfer mode %d", static_cast<int>(ctx->flags.DuplexTransferMode));
    ctx->status.LastError = QX_PARAMETER_CHECK_ERROR;
    return false;
  }
  if (const JobThreadRole missing = FirstMissingThread(wiring->threads);
      missing != kJobThreadRoleCount) {
    PrintLog(1, "%s is not available for pipeline flags 0x%02X", JobThreadTable()[missing].name,
             flags);
    ctx->status.LastError = QX_PARAMETER_CHECK_ERROR;
    return false;
  }

  // 3, 4. Page and block sizes.
  JobSizes sizes{};
  // The size check's own code becomes LastError.
  if (const int32_t status = ComputePageAndBlockSizes(in.sizing, &sizes); status != 0) {
    ctx->status.LastError = status;
    return false;
  }
  ctx->job.PageBytes = sizes.pageBytes;
  ctx->job.BlockSize = sizes.blockSize;
  ctx->job.ReadBlockSize = sizes.readBlockSize;
  ctx->job.LineUnit = sizes.lineUnit;
  if (ctx->read.ApReadSize == 0 && sizes.appImageSize == 0) {
    // A whole-page read of an empty page: nothing could ever be handed over.
    PrintLog(1, "Job size refused: application page size");
    ctx->status.LastError = QX_PARAMETER_CHECK_ERROR;
    return false;
  }

  // 5, 6. Transfer and block buffers.
  if (!AllocateTransferBuffer(ctx, sizes.blockSize) || !AllocateBlockBuffer(ctx, in, sizes)) {
    FailJobMemory(ctx, kBadAllocation);
    return false;
  }

  // 7. Size limit.
  if (!in.sizing.unknownLength && !in.sizing.continuous &&
      sizes.appImageSize > static_cast<uint64_t>(kPageSizeLimit)) {
    // A small application read size lets the block buffer succeed even for a huge page, so the
    // page itself is tested here.
    FailJobMemory(ctx, kBadAllocation);
    return false;
  }

  // 8, 9. Pipes, then the wiring's extra buffers.
  ComputePipeSizes(in.sizing, limits, &sizes);
  // MakeWiredPipe fills only the slots its row names. Clearing first leaves the others null, such
  // as the rear slots of a one-sided job.
  std::fill(ctx->job.PipeSlots, ctx->job.PipeSlots + kWiringSlotCount, nullptr);
  for (uint32_t i = 0; i < wiring->pipeCount; ++i) {
    // The index makes the owned entries consecutive from 0, which the loops in ReleaseJobPipeline
    // depend on.
    if (!MakeWiredPipe(ctx, wiring->pipes[i], sizes, i)) return false;
  }
  if (!AllocateExtraBuffers(ctx, wiring->buffers, sizes.blockSize, sizes.lineBytes)) {
    FailJobMemory(ctx, kBadAllocation);
    return false;
  }

  // 10. Page limit for batch caching.
  if (in.appCacheMode == 1) ctx->job.PipeSlots[kSlotIoFront]->SetMaximumPageCount(in.appCacheSize);

  // 11. The continuous stream's read state.
  if (ctx->flags.ContinuousScan != 0) ResetContinuousReadState(ctx);

  // 12. Threads, consumers first.
  JobThreadRole failed = kJobThreadRoleCount;
  // Started last, because the threads work on the pipes and buffers made above. Some may already
  // run when one fails; ReleaseJobPipeline joins them.
  if (!StartJobThreads(ctx, wiring->threads, &failed)) {
    PrintLog(1, "Create %s fail", JobThreadTable()[failed].name);
    ctx->status.LastError = QX_SYSTEM_ERROR;
    return false;
  }
  return true;
}

// The order matters: close the read ends so that waiting threads can finish, join the threads, and
// only then free the buffers and pipes they were using.
void ReleaseJobPipeline(DeviceContext* ctx) {
  Pipe** owned = ctx->job.PipeSlots + kOwnedPipeFirst;
  // The first null ends the list, as pipes are entered without gaps.
  for (uint32_t i = 0; i < kOwnedPipeCount && owned[i] != nullptr; ++i) owned[i]->CloseReadEnd();
  JoinJobThreads(ctx);
  // Only the start of each allocation is listed; the part entries point inside these, and freeing
  // them too would be a double free.
  for (uint32_t index : {kBufTransfer, kBufInfrared, kBufJpegDecode, kBufJpegEncode, kBufBlock}) {
    QxFree(ctx->job.JobBuffers[index]);
  }
  std::memset(ctx->job.JobBuffers, 0, sizeof ctx->job.JobBuffers);
  ctx->job.BlockBufferCapacity = 0;
  ctx->job.JpegDecodeBufferSize = 0;
  for (uint32_t i = 0; i < kOwnedPipeCount && owned[i] != nullptr; ++i) {
    delete owned[i];
    // A cleared entry keeps a second call from deleting the pipe again.
    owned[i] = nullptr;
  }
  // No slot may keep pointing at a destroyed pipe.
  std::fill(ctx->job.PipeSlots, ctx->job.PipeSlots + kWiringSlotCount, nullptr);
  // The reader's current pipes are copies of slot pointers and would otherwise outlive the pipes.
  ctx->read.CurrentFrontPipe = nullptr;
  ctx->read.CurrentRearPipe = nullptr;
}

}  // namespace qx
