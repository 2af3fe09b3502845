// Background lines and pad colour.
#include "pipeline/Background.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "device/CScanner.h"
#include "device/IoObject.h"
#include "core/DeviceContext.h"
#include "core/Log.h"
#include "core/ScanMethod.h"
#include "pipeline/StageChain.h"
#include "platform/Alloc.h"

namespace qx {
namespace {

// Keeps one cached set of background lines per context and turns its first line into the pad bytes
// of both sides. ReadBackground compares the cached parameters with the job's and, on a miss, lets
// ReadAndFill plan the device reads, separate interleaved sides and bring them through the stage
// chains into the cache. CountPaddingValues then averages the cached planes, or falls back to the
// gamma store when the lines cannot be used, so it has to run after ReadBackground. The two share
// context->setup: the cache, the gamma flag and the gamma store. Failures stay in the cache's
// state and are not returned to the caller.
constexpr uint32_t kLog = 1;
constexpr uint32_t kDumpLevel = 2;  // dumps above this level

// Deleting first matters because the write appends: without it the file would also hold the bytes
// of earlier reads.
void ReplaceDump(const char* name, const void* bytes, uint64_t count) {
  DeleteDumpFile(name);
  AppendDumpFile(name, bytes, static_cast<uint32_t>(count));
}

void DumpSize(const char* name, uint32_t width, uint32_t lines) {
  char text[48];
  int n = std::snprintf(text, sizeof text, "%d x %d", static_cast<int>(width), static_cast<int>(lines));
  ReplaceDump(name, text, n > 0 ? static_cast<uint32_t>(n) : 0);
}

// Frees the lines and clears the fields that describe them, but leaves key, pixelCount and failed
// alone. The null pointer is enough to make the next ReadBackground miss.
void DropLines(BackgroundCache& cache) {
  QxFree(cache.lines);
  cache.lines = nullptr;
  cache.bytesPerSide = 0;
  cache.rearOffset = 0;
}

// ReadFailed keeps the cache with zeroed lines, MemoryFailed drops the lines. ReadBackground acts
// on the difference, so a step here just reports which kind of failure it met.
enum class Outcome { Done, ReadFailed, MemoryFailed };

// What the step owns while it runs: the chains and the read buffers.
struct BackgroundWork {
  StageChain chains[2];
  bool built[2] = {false, false};
  uint8_t* read = nullptr;
  uint8_t* split = nullptr;
  // Both chains are constructed up front so that the destructor can destroy them whether or not
  // BuildChain got to them. The early returns of ReadAndFill rely on this for their cleanup.
  BackgroundWork() {
    StageChainConstruct(&chains[0]);
    StageChainConstruct(&chains[1]);
  }
  ~BackgroundWork() {
    StageChainDestroy(&chains[0]);
    StageChainDestroy(&chains[1]);
    QxFree(read);
    QxFree(split);
  }
};

// Builds the chain of background list `which` into `work.chains[slot]`; an empty list builds
// nothing. A chain that cannot be built counts as a failed read, or as a memory failure when
// memory ran out.
Outcome BuildChain(const CScanner& scanner, uint32_t which, const char* label, BackgroundWork& work,
                   uint32_t slot) {
  uint32_t count = 0;
  const StageEntry* list = nullptr;
  scanner.GetImageProcessList(which, &count, &list);
  // built[slot] stays false here, and FillSide then copies the device bytes unchanged.
  if (count == 0 || list == nullptr) return Outcome::Done;
  PrintLog(kLog, "Background %s Page Image Process Count = %i", label, static_cast<int>(count));
  DumpImageProcessStages(1, count, list);
  StageChain& chain = work.chains[slot];
  // The slot counts as built after both calls succeed, so FillSide does not run a half-prepared
  // chain.
  if (!StageChainInit(&chain, count, list) || !StageChainReset(&chain)) {
    return chain.status == QX_ALLOCATE_MEMORY_FAILED ? Outcome::MemoryFailed : Outcome::ReadFailed;
  }
  work.built[slot] = true;
  return Outcome::Done;
}

// One side's lines into its part of the cache, through a chain when there is one; at most the
// side's bytes are taken, a shorter output leaves the rest zero.
bool FillSide(BackgroundWork& work, uint32_t slot, const uint8_t* lines, uint64_t bytes, uint8_t* out,
              uint64_t sideBytes) {
  const uint8_t* from = lines;
  uint64_t size = bytes;
  if (work.built[slot]) {
    uint32_t produced = 0;
    if (!StageChainRun(&work.chains[slot], lines, static_cast<uint32_t>(bytes), &from, &produced)) {
      return false;
    }
    size = produced;
  }
  // With a side of 4800 bytes, an output of 5000 is cut to 4800, and an output of 4500 leaves the
  // last 300 bytes at the zero they got from QxAllocZero.
  if (from != nullptr) std::memcpy(out, from, static_cast<size_t>(std::min(size, sideBytes)));
  return true;
}

// Allocates the cache, makes the device reads, separates the sides and fills the cache. The caller
// must have checked that sideBytes lies between 1 and kMaxBackgroundBytes, which also keeps
// rearOffset within 32 bits.
Outcome ReadAndFill(DeviceContext* context, uint32_t width, uint32_t lines, uint64_t sideBytes) {
  CScanner& scanner = *context->scanner;
  BackgroundCache& cache = context->setup.background;
  const ScanParameter& app = scanner.GetScanParameter();
  const ScanParameter& working = scanner.GetWorkingParameter();
  const bool twoSides = app.wScanMethod == kScanDuplex;

  // The lines are made anew: a failure below leaves zeroed lines of the new size.
  DropLines(cache);
  const uint64_t cacheBytes = sideBytes * (twoSides ? 2 : 1);
  cache.lines = static_cast<uint8_t*>(QxAllocZero(static_cast<size_t>(cacheBytes)));
  if (cache.lines == nullptr) return Outcome::MemoryFailed;
  cache.bytesPerSide = static_cast<int64_t>(sideBytes);
  // An offset of 0 marks a cache with one side; ReadBackground uses it to know how many bytes to
  // clear after a failure.
  cache.rearOffset = twoSides ? static_cast<uint32_t>(sideBytes) : 0;

  // One side as the device sends it, in the working format, which may differ from the page's
  // sideBytes. At 2552 pixels, 24 bits and 8 lines it is 2552 * 24 / 8 * 8 = 61248 bytes.
  const uint64_t v = static_cast<uint64_t>(width) * working.byBitsPerPixel / 8 * lines;
  uint32_t interleaveLines = 0;
  const bool counted = scanner.GetDuplexInterleave(&interleaveLines);
  const uint64_t unit = counted ? static_cast<uint64_t>(interleaveLines) * working.byBitsPerPixel * width / 8 : 0;
  const BackgroundReadPlan plan = PlanBackgroundRead(working.wScanMethod, scanner.GetDuplexTransferMode(), v, unit);
  // The limit is tested on the sum of the reads, so the later casts of readBytes and v to 32 bits
  // cannot cut anything off.
  const uint64_t total = plan.readBytes * plan.reads;
  // Nothing to read, or more than any background: the device gave no usable size.
  if (v == 0 || total > kMaxBackgroundBytes) return Outcome::ReadFailed;

  BackgroundWork work;
  Outcome built = BuildChain(scanner, kBackgroundListFront, "Front", work, 0);
  // The rear list is needed for two-sided output; a rear-only page goes through the front list's
  // chain in slot 0.
  if (built == Outcome::Done && twoSides) built = BuildChain(scanner, kBackgroundListRear, "Rear", work, 1);
  if (built != Outcome::Done) return built;

  work.read = static_cast<uint8_t*>(QxAlloc(static_cast<size_t>(total)));
  if (work.read == nullptr) return Outcome::MemoryFailed;
  const bool dump = DebugLevel() > kDumpLevel;
  for (uint32_t r = 0; r < plan.reads; ++r) {
    uint8_t* at = work.read + r * plan.readBytes;
    if (!context->io->ReadData(at, static_cast<uint32_t>(plan.readBytes), kDataBackground)) {
      return Outcome::ReadFailed;
    }
    // When a single read brings both sides, the front dump holds the whole read.
    if (dump) {
      ReplaceDump(r == 0 ? "ReadBackground_Front.raw" : "ReadBackground_Rear.raw", at, plan.readBytes);
      if (r == 0) DumpSize("ReadBackground.txt", width, lines);
    }
  }

  const uint8_t* front = work.read;
  const uint8_t* rear = nullptr;
  // With two reads, readBytes equals v, so the second read starts at the same offset as a rear
  // side that follows the front within one read.
  if (plan.reads == 2 || plan.rearFollows) rear = work.read + v;
  if (plan.unitBytes > 0) {
    // Moving units within the read buffer would overwrite units still to be copied, so both sides
    // go to a buffer of their own, front first.
    work.split = static_cast<uint8_t*>(QxAlloc(static_cast<size_t>(2 * v)));
    if (work.split == nullptr) return Outcome::MemoryFailed;
    SplitInterleavedBackground(work.read, v, plan.unitBytes, work.split, work.split + v);
    front = work.split;
    rear = work.split + v;
    if (dump) {
      ReplaceDump("ReadBackgroundDe_Front.raw", front, v);
      ReplaceDump("ReadBackgroundDe_Rear.raw", rear, v);
    }
  }

  bool ok;
  // With a duplex working method every branch of PlanBackgroundRead delivers a rear side, so rear
  // is not null here.
  if (working.wScanMethod == kScanDuplex && app.wScanMethod == kScanFeederRear) {
    ok = FillSide(work, 0, rear, v, cache.lines, sideBytes);  // rear only: the rear is the page
  } else {
    ok = FillSide(work, 0, front, v, cache.lines, sideBytes);
    // If the working method is not duplex there is no rear data, and the rear half of the cache
    // keeps its zeros.
    if (ok && twoSides && rear != nullptr) {
      ok = FillSide(work, 1, rear, v, cache.lines + cache.rearOffset, sideBytes);
    }
  }
  if (!ok) return Outcome::ReadFailed;
  // Cleared last, once the sides are in: while the flag is set, ReadBackground does not accept the
  // lines as a hit.
  cache.failed = 0;
  if (dump) {
    ReplaceDump("ReadBackgroundOut_Front.raw", cache.lines, sideBytes);
    DumpSize("ReadBackgroundOut.txt", cache.pixelCount, lines);
    if (twoSides) ReplaceDump("ReadBackgroundOut_Rear.raw", cache.lines + cache.rearOffset, sideBytes);
  }
  return Outcome::Done;
}

}  // namespace

// Takes the working pixel count, or the scanner's maximum width scaled to the working resolution,
// as the capability decides. With an alignment of 8, a width of 2555 becomes 2552; an alignment of
// 0 or 1 leaves it as it is, which also avoids a division by zero.
uint32_t BackgroundDeviceWidth(const CScanner& scanner) {
  const ScanParameter& working = scanner.GetWorkingParameter();
  uint32_t width = scanner.HasCapability(kCapBackgroundWidthIsPixelNum)
                       ? working.dwPixelNum
                       : scanner.Inquiry().ScaleFromBaseResolution(scanner.Inquiry().MaxScanWidth(), working.wXRes);
  const uint32_t multiple = scanner.GetPixelAlignment(working);
  return multiple > 1 ? width - width % multiple : width;
}

BackgroundReadPlan PlanBackgroundRead(uint32_t workingScanMethod, uint32_t duplexTransferMode,
                                      uint64_t sideBytes, uint64_t unitBytes) {
  BackgroundReadPlan plan{1, sideBytes, false, 0};
  if (workingScanMethod != kScanDuplex) return plan;
  switch (duplexTransferMode) {
    case kDuplexDemux:
      // With 60000 bytes a side and a unit of 15000, this is one read of 120000 bytes in which
      // front and rear take turns, four units each.
      plan.readBytes = 2 * sideBytes;
      plan.unitBytes = unitBytes;
      plan.rearFollows = unitBytes == 0;  // no interleave reported: one unit per side
      return plan;
    case kDuplexDemuxEopMark:
    case kDuplexDemuxNoMark:
    case kDuplexPagesInTurnHold:
      plan.readBytes = 2 * sideBytes;
      plan.rearFollows = true;
      return plan;
    default:  // 0, 4, 7, and 6 and unknown modes: one read per side fits the rest of the step
      plan.reads = 2;
      return plan;
  }
}

void SplitInterleavedBackground(const uint8_t* in, uint64_t sideBytes, uint64_t unitBytes,
                                uint8_t* front, uint8_t* rear) {
  uint8_t* out[2] = {front, rear};
  uint64_t filled[2] = {0, 0};
  uint64_t pos = 0;
  // unitBytes must be above 0, or the loop would not advance. With 10 bytes a side and units of 4,
  // the copies are 4 front, 4 rear, 4 front, 4 rear, then 2 and 2, which uses exactly 2 *
  // sideBytes of input.
  for (uint32_t side = 0; filled[0] < sideBytes || filled[1] < sideBytes; side ^= 1) {
    const uint64_t n = std::min(unitBytes, sideBytes - filled[side]);
    std::memcpy(out[side] + filled[side], in + pos, static_cast<size_t>(n));
    filled[side] += n;
    pos += n;
  }
}

uint8_t MiddleMean(const uint8_t* plane, uint32_t pixels) {
  // For 10 pixels, first is 2 and end is 8, so pixels 2 to 7 are summed. A single pixel gives the
  // range 0 to 1 and is its own mean.
  const uint32_t first = pixels / 4;
  const uint32_t end = pixels - pixels / 4;  // one past the last pixel summed
  if (end <= first) return 0;
  uint64_t sum = 0;
  for (uint32_t i = first; i < end; ++i) sum += plane[i];
  // The mean of the pixels summed, rounded to the nearest level: a byte's mean stays a byte, and
  // a ramp's middle lands on its middle level.
  const uint64_t count = end - first;
  // Adding half the count does the rounding: levels 10, 11 and 11 sum to 32, and (32 + 1) / 3
  // gives 11 where plain division would give 10.
  return static_cast<uint8_t>((sum + count / 2) / count);
}

void PadColoursFromGamma(const ScanParameter& app, const uint8_t* store, uint32_t headSize, bool invert,
                         uint8_t pads[6]) {
  // A headSize of 1024 gives tables of 256 bytes read at entry 220, so table 1 is read at byte
  // 476. A headSize of 2048 gives 512 bytes per table, and input 220 is then read at byte 440, two
  // bytes per input.
  const uint32_t tableBytes = headSize / 4;
  const uint32_t entry = tableBytes >= 512 ? 440 : 220;
  // The level each table gives to input 220; an unusable store counts as the identity.
  auto level = [&](uint32_t table) -> uint32_t {
    if (store == nullptr || entry >= tableBytes || table >= 8) return 220;
    return store[table * tableBytes + entry];
  };
  const uint32_t red = level(1), green = level(2), blue = level(3);
  const uint32_t filter = app.byColorFilter;
  // A filter from 1 to 7 picks the table of that number; otherwise the three levels are weighted
  // 1, 3 and 2. Levels 200, 210 and 220 give (200 + 630 + 440) / 6 = 211.
  const uint32_t gray = (filter != 0 && filter < 8) ? level(filter) : (red + 3 * green + 2 * blue) / 6;
  const uint32_t mode = app.dwScanMode;
  if (mode > 6) {
    pads[0] = pads[1] = pads[2] = 0;
  } else if (mode == 2) {
    // Modes that set pads[0] alone leave pads[1] and pads[2] as the caller passed them, and the
    // copy at the end carries those to the rear as well.
    pads[0] = static_cast<uint8_t>(gray);
  } else if (mode == 4) {
    pads[0] = static_cast<uint8_t>(red);
    pads[1] = static_cast<uint8_t>(green);
    pads[2] = static_cast<uint8_t>(blue);
  } else if (mode == 6) {
    pads[0] = static_cast<uint8_t>(gray);
    pads[1] = pads[2] = 128;
  } else {  // 0, 1, 3, 5
    // With an identity table gray is 220, above 128, so the pad is 0x00, or 0xFF when invert is
    // set.
    uint8_t white = gray <= 128 ? 0xFF : 0x00;
    pads[0] = invert ? static_cast<uint8_t>(~white) : white;
  }
  // The gamma store does not distinguish sides, so the rear gets the front's three bytes.
  std::memcpy(pads + 3, pads, 3);
}

bool ReadBackground(DeviceContext* context) {
  CScanner& scanner = *context->scanner;
  BackgroundCache& cache = context->setup.background;
  const ScanParameter& app = scanner.GetScanParameter();
  const ScanParameter& working = scanner.GetWorkingParameter();
  const uint32_t lines = working.byBackgroundLines;
  const uint32_t width = BackgroundDeviceWidth(scanner);
  const uint64_t sideBytes = static_cast<uint64_t>(lines) * app.dwPixelNum * app.byBitsPerPixel / 8;
  const int32_t key[4] = {app.wXRes, static_cast<int32_t>(app.dwScanMode), app.wScanMethod,
                          app.byBackgroundLines};

  // Without the test of failed, the zeroed lines of a failed read would be kept for the following
  // pages instead of being read again.
  const bool hit = cache.lines != nullptr && std::equal(key, key + 4, cache.key) &&
                   cache.pixelCount == app.dwPixelNum && context->setup.GammaChanged == 0 && cache.failed == 0;
  if (!hit) {
    cache.pixelCount = app.dwPixelNum;
    if (sideBytes == 0 || IsBinaryScanMode(app.dwScanMode)) {
      // Lines kept from other parameters would give this job a wrong pad colour.
      DropLines(cache);
    } else if (sideBytes > kMaxBackgroundBytes) {
      DropLines(cache);  // as a memory failure: no lines, the pad colour comes from the gamma
    } else {
      switch (ReadAndFill(context, width, lines, sideBytes)) {
        case Outcome::Done:
          break;
        case Outcome::ReadFailed:
          // The rear side can fail after the front was filled, so the whole cache is cleared again
          // rather than leaving one good side and one empty one.
          if (cache.lines != nullptr) {
            const uint64_t bytes = static_cast<uint64_t>(cache.bytesPerSide) * (cache.rearOffset ? 2 : 1);
            std::memset(cache.lines, 0, static_cast<size_t>(bytes));
          }
          cache.failed = 1;
          PrintLog(kLog, "ReadBackground failed (%d), zero lines kept", static_cast<int>(context->io->GetLastStatus()));
          break;
        case Outcome::MemoryFailed:
          DropLines(cache);
          break;
      }
    }
  }
  // The key is stored after a failure too; the failed flag or the missing lines still force a new
  // attempt next time.
  std::copy(key, key + 4, cache.key);
  context->setup.GammaChanged = 0;
  return true;
}

bool CountPaddingValues(DeviceContext* context) {
  CScanner& scanner = *context->scanner;
  const BackgroundCache& cache = context->setup.background;
  const ScanParameter& app = scanner.GetScanParameter();
  const ScanParameter& working = scanner.GetWorkingParameter();
  const uint32_t type = ImageType(app.dwScanMode);
  const uint32_t channels = (app.dwScanMode == 2 || type == 1 || type == 2) ? 1 : 3;
  const uint32_t sides = app.wScanMethod == kScanDuplex ? 2 : 1;
  const uint64_t n = cache.pixelCount;
  const uint64_t side = cache.bytesPerSide > 0 ? static_cast<uint64_t>(cache.bytesPerSide) : 0;
  // The first line's planes must lie inside each cached side.
  const bool usable = cache.lines != nullptr && n > 0 && channels * n <= side &&
                      (sides == 1 || cache.rearOffset >= side);
  // Binary modes, compressed pages and unusable lines fall through to the gamma store. Zeroed
  // lines left by a failed read pass this test and give a pad level of 0.
  if (!IsBinaryScanMode(app.dwScanMode) && app.wCompression == 0 && usable) {
    for (uint32_t s = 0; s < sides; ++s) {
      const uint8_t* line = cache.lines + (s == 0 ? 0 : cache.rearOffset);
      for (uint32_t k = 0; k < channels; ++k) {
        // The planes of a line lie n bytes apart: with 1000 pixels and three channels they start
        // at 0, 1000 and 2000. The rear side's levels go to PadColours from index 3 on.
        context->setup.PadColours[3 * s + k] = MiddleMean(line + k * n, static_cast<uint32_t>(n));
      }
    }
    // A rear-only page scanned in duplex has a single cached side, whose levels landed in the
    // front slots; the copy gives the rear slots the same values.
    if (working.wScanMethod == kScanDuplex && app.wScanMethod == kScanFeederRear) std::memcpy(context->setup.PadColours + 3, context->setup.PadColours, 3);
    return true;
  }
  PadColoursFromGamma(app, context->setup.GammaStore, context->setup.GammaHeadSize, scanner.HasCapability(kCapInvertPadColour),
                      context->setup.PadColours);
  return true;
}

bool ScanBackground(DeviceContext*) { return true; }

}  // namespace qx
