// The stage framework: table, chain build, reset, run, destroy, output buffers and the list dump.
#include "pipeline/StageChain.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "core/Log.h"
#include "pipeline/StageImplementations.h"
#include "platform/Alloc.h"
#include "qxdrv.h"

namespace qx {

namespace {

// Every output buffer carries this much slack behind the bytes asked for, so a stage may write
// a trailing partial byte or round its loops up without checking the end.
constexpr uint32_t kOutputSlack = 32;

// Kept apart from the stage table, so a new stage needs a row in both; without one here the dump
// prints "?" for it.
struct StageNameRow {
  uint32_t stageId;
  const char* name;
};

constexpr StageNameRow kStageNames[] = {
    {kStageNearestScale, "Nearest Scale"},
    {kStageBackgroundColorUnpack, "Background Color Unpack"},
    {kStageModifyWidth, "Modify Width"},
};

std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Text beyond 255 characters is cut off; vsnprintf still ends the line with a zero.
std::string Format(const char* format, ...) {
  char line[256];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  return line;
}

}  // namespace

void EmptyStep(StageContext*) {}

// Rows are found by id, so their order is free, except that the end row must be last: the search
// stops at it and the chain build takes the last index for it. Each size must be that of the
// record the stage reads, as that many bytes are copied. Init, reset and process are called
// without a null test, hence EmptyStep; only free may be null.
const StageTableRow StageTable[] = {
    {kStageNearestScale, sizeof(NearestScaleParams), NearestScaleInit, NearestScaleReset,
     NearestScaleProcess, NearestScaleFree},
    {kStageBackgroundColorUnpack, sizeof(BackgroundColorUnpackParams), BackgroundColorUnpackInit,
     EmptyStep, BackgroundColorUnpackProcess, nullptr},
    {kStageModifyWidth, sizeof(ModifyWidthParams), ModifyWidthInit, EmptyStep, ModifyWidthProcess,
     nullptr},
    {kStageTableEnd, 0, nullptr, nullptr, nullptr, nullptr},
};

const char* StageName(uint32_t stageId) {
  for (const StageNameRow& row : kStageNames) {
    if (row.stageId == stageId) return row.name;
  }
  return nullptr;
}

// Overwrites the fields without freeing anything, so it is meant for fresh memory; a chain that
// was built has to be destroyed first.
StageChain* StageChainConstruct(StageChain* chain) {
  if (chain) *chain = StageChain{};
  return chain;
}

// Works in two passes: the first resolves every id and adds up the record sizes, the second copies
// the records and runs the init steps. A failure frees nothing here; what was allocated stays in
// the chain for StageChainDestroy.
bool StageChainInit(StageChain* chain, uint32_t count, const StageEntry* list) {
  if (!chain) return false;
  chain->status = 0;
  chain->built = false;
  if (count > 0 && !list) {
    chain->status = QX_PARAMETER_CHECK_ERROR;
    return false;
  }
  chain->stageCount = count;
  if (count == 0) {
    chain->built = true;
    return true;
  }
  // The zero fill matters: the chain never clears a stage's status, so this is where it starts at
  // 0, and an output capacity of 0 forces the first allocation.
  chain->contexts = static_cast<StageContext*>(QxAllocZero(sizeof(StageContext) * count));
  chain->tableRows = static_cast<uint32_t*>(QxAllocZero(sizeof(uint32_t) * count));
  if (!chain->contexts || !chain->tableRows) {
    chain->status = QX_ALLOCATE_MEMORY_FAILED;
    return false;
  }
  // Until its row is found a stage points at the end row, which has no free step.
  const uint32_t endRow = sizeof StageTable / sizeof StageTable[0] - 1;
  for (uint32_t i = 0; i < count; ++i) chain->tableRows[i] = endRow;

  size_t total = 0;
  // Finishing this pass before any init step means that an unknown id or null record, even in the
  // last entry, fails the build with no stage initialised.
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t row = 0;
    while (StageTable[row].stageId != kStageTableEnd && StageTable[row].stageId != list[i].stageId) ++row;
    if (StageTable[row].stageId == kStageTableEnd || !list[i].parameters) {
      chain->status = QX_PARAMETER_CHECK_ERROR;
      return false;
    }
    chain->tableRows[i] = row;
    total += StageTable[row].parameterSize;
  }

  chain->parameterStore = QxAllocZero(total);
  if (!chain->parameterStore) {
    chain->status = QX_ALLOCATE_MEMORY_FAILED;
    return false;
  }

  // All records share one block, each slice starting where the last ended, in list order.
  auto* slice = static_cast<uint8_t*>(chain->parameterStore);
  for (uint32_t i = 0; i < count; ++i) {
    const StageTableRow& row = StageTable[chain->tableRows[i]];
    StageContext& context = chain->contexts[i];
    context.parameters = slice;
    // Copy before init, because the init steps read their record through the context. The caller's
    // list may go away once the build returns.
    std::memcpy(slice, list[i].parameters, row.parameterSize);
    slice += row.parameterSize;
    row.init(&context);
    // Earlier stages stay initialised and later ones keep their zeroed contexts; the chain is not
    // marked built, so it can only be destroyed.
    if (context.status != 0) {
      chain->status = context.status;
      return false;
    }
  }
  chain->built = true;
  return true;
}

// Stops at the first failing stage, leaving those after it as they were. A status left by an
// earlier run also fails the reset unless the stage's own reset step clears it.
bool StageChainReset(StageChain* chain) {
  if (!chain) return false;
  chain->status = 0;
  if (!chain->built) {
    chain->status = QX_PARAMETER_CHECK_ERROR;
    return false;
  }
  for (uint32_t i = 0; i < chain->stageCount; ++i) {
    StageContext& context = chain->contexts[i];
    StageTable[chain->tableRows[i]].reset(&context);
    if (context.status != 0) {
      chain->status = context.status;
      return false;
    }
  }
  return true;
}

// Hands each stage's output to the next by pointer, without copying. Either answer pointer may be
// null.
bool StageChainRun(StageChain* chain, const uint8_t* input, uint32_t inputSize,
                   const uint8_t** output, uint32_t* outputSize) {
  const uint8_t* current = input;
  uint32_t currentSize = inputSize;
  bool ok = chain != nullptr;
  if (ok) {
    chain->status = 0;
    // A null input is accepted with size 0; the stages still run, with nothing to read.
    if (!chain->built || (!input && inputSize > 0)) {
      chain->status = QX_PARAMETER_CHECK_ERROR;
      ok = false;
    }
  }
  for (uint32_t i = 0; ok && i < chain->stageCount; ++i) {
    StageContext& context = chain->contexts[i];
    context.input = current;
    context.inputSize = currentSize;
    StageTable[chain->tableRows[i]].process(&context);
    // The status sticks: after one failed step, later runs stop at this stage again unless the
    // step itself clears it.
    if (context.status != 0) {
      chain->status = context.status;
      ok = false;
    } else {
      // Each stage sees the size the one before produced. For example, 24 bytes through an unpack
      // of 4 pixels stay 24, and a width change from 12 to 16 bytes then gives 2 lines, 32 bytes.
      current = context.output;
      currentSize = context.outputSize;
    }
  }
  if (output) *output = ok ? current : nullptr;
  if (outputSize) *outputSize = ok ? currentSize : 0;
  return ok;
}

// Looks at the one stage only, not at the chain's status. After a failed run, stages before the
// failure still show their output and later ones that of the previous run. Before the first run
// the answer is true with null and 0.
bool StageChainOutput(const StageChain* chain, uint32_t index, uint32_t* size, const uint8_t** data) {
  const bool ok = chain && chain->contexts && index < chain->stageCount && chain->contexts[index].status == 0;
  if (size) *size = ok ? chain->contexts[index].outputSize : 0;
  if (data) *data = ok ? chain->contexts[index].output : nullptr;
  return ok;
}

void StageChainDestroy(StageChain* chain) {
  if (!chain) return;
  if (chain->contexts) {
    for (uint32_t i = 0; i < chain->stageCount; ++i) {
      // The row indexes are tested because their allocation may have failed while the contexts
      // exist. The free step must come before the private data is released, since it finds its own
      // allocations through it.
      StageContext& context = chain->contexts[i];
      // A free step finds a zeroed context when its stage's init never ran.
      if (chain->tableRows && StageTable[chain->tableRows[i]].free) StageTable[chain->tableRows[i]].free(&context);
      QxFree(context.privateData);
      QxFree(context.outputAllocation);
    }
    QxFree(chain->contexts);
  }
  QxFree(chain->parameterStore);
  QxFree(chain->tableRows);
  *chain = StageChain{};
}

// Growing discards the old contents, so a stage calls this before it writes. It does not set the
// output size on success; the stage does.
bool EnsureStageOutput(StageContext* context, uint32_t bytesNeeded) {
  // Added in 64 bits: 0xFFFFFFF0 + 32 would wrap to 16 and pass for a small buffer. A sum past 32
  // bits takes the same path as a failed allocation.
  const uint64_t need = static_cast<uint64_t>(bytesNeeded) + kOutputSlack;
  if (context->outputCapacity >= need) return true;
  QxFree(context->outputAllocation);
  context->outputAllocation = need <= UINT32_MAX ? QxAlloc(need) : nullptr;
  if (!context->outputAllocation) {
    // The old buffer is already gone, so pointer, capacity and size are cleared together; capacity
    // 0 makes the next call allocate afresh.
    context->output = nullptr;
    context->outputCapacity = 0;
    context->outputSize = 0;
    context->status = QX_ALLOCATE_MEMORY_FAILED;
    return false;
  }
  context->output = AlignStageOutput(context->outputAllocation);
  context->outputCapacity = static_cast<uint32_t>(need);
  return true;
}

// Reads the caller's list, not a built chain, so it also works for lists that would fail to build.
// An entry without parameters gives its stage line only.
std::vector<std::string> FormatImageProcessStages(uint32_t count, const StageEntry* list) {
  std::vector<std::string> lines;
  for (uint32_t i = 0; list && i < count; ++i) {
    const char* name = StageName(list[i].stageId);
    lines.push_back(Format("ImageProcess Stage %d : %s", static_cast<int>(i), name ? name : "?"));
    const void* p = list[i].parameters;
    if (!p) continue;
    switch (list[i].stageId) {
      case kStageNearestScale: {
        const auto* s = static_cast<const NearestScaleParams*>(p);
        lines.push_back(Format(" -> dwSrcWidth : %d", static_cast<int>(s->dwSrcWidth)));
        lines.push_back(Format(" -> dwSrcLength : %d", static_cast<int>(s->dwSrcLength)));
        lines.push_back(Format(" -> dwDestWidth : %d", static_cast<int>(s->dwDestWidth)));
        lines.push_back(Format(" -> dwDestLength : %d", static_cast<int>(s->dwDestLength)));
        // Printed as it stands in the record; the scaling step takes its line ratio from the two
        // lengths.
        lines.push_back(Format(" -> dwYRateFraction : %d/%d", static_cast<int>(s->dwYRateFraction[0]),
                               static_cast<int>(s->dwYRateFraction[1])));
        lines.push_back(Format(" -> dwBitsPerPixel : %d", static_cast<int>(s->dwBitsPerPixel)));
        break;
      }
      case kStageBackgroundColorUnpack: {
        const auto* s = static_cast<const BackgroundColorUnpackParams*>(p);
        lines.push_back(Format(" -> Pixel : %d", static_cast<int>(s->Pixel)));
        break;
      }
      case kStageModifyWidth: {
        const auto* s = static_cast<const ModifyWidthParams*>(p);
        lines.push_back(Format(" -> dwSrcBytesPerLine : %d", static_cast<int>(s->dwSrcBytesPerLine)));
        lines.push_back(Format(" -> dwDstBytesPerLine : %d", static_cast<int>(s->dwDstBytesPerLine)));
        lines.push_back(Format(" -> bPaddingValue : %u", static_cast<unsigned>(s->bPaddingValue)));
        break;
      }
      default:
        break;
    }
  }
  return lines;
}

void DumpImageProcessStages(uint32_t level, uint32_t count, const StageEntry* list) {
  // Tested before formatting, so a silent level costs no string work.
  if (level > DebugLevel()) return;
  for (const std::string& line : FormatImageProcessStages(count, list)) PrintLog(level, "%s", line.c_str());
}

}  // namespace qx
