// Image-processing stages: the stage table, the per-stage working record and the chain that runs
// a list of stages one after the other on a buffer of whole lines of one side.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "core/StageList.h"

namespace qx {

// The working record of one stage in one chain.
struct StageContext {
  void* parameters;       // the chain's own copy of the stage's parameter record
  void* privateData;      // what the init step made; null when the stage keeps none
  uint32_t inputSize;
  const uint8_t* input;   // the chain's input or the previous stage's output
  uint32_t outputCapacity;
  uint32_t outputSize;
  uint8_t* output;        // 16-byte aligned, inside outputAllocation
  void* outputAllocation;
  int32_t status;         // 0, or the failure of the last step; never cleared by the chain
};

// A stage step reports failure by writing a non-zero status into the context.
using StageStep = void (*)(StageContext* context);

// Does nothing: the init or reset step of a stage that has none.
void EmptyStep(StageContext* context);

struct StageTableRow {
  uint32_t stageId;
  uint32_t parameterSize;
  StageStep init;
  StageStep reset;
  StageStep process;
  StageStep free;  // null when the stage frees nothing beyond its private data
};

constexpr uint32_t kStageTableEnd = 0xFFFF;

// Every stage the driver knows, ended by a row with id kStageTableEnd.
extern const StageTableRow StageTable[];

// The name the stage-list dump logs, or null for an id without a row.
const char* StageName(uint32_t stageId);

struct StageChain {
  uint32_t stageCount;
  StageContext* contexts;
  void* parameterStore;
  uint32_t* tableRows;
  int32_t status;  // 0, or the first failure of the last build, reset or run
  // Set once every init step has succeeded; reset and run refuse a chain without it, so a stage
  // that was never initialised never runs.
  bool built;
};

// Calling order: construct, init, then per page reset once and run per buffer, then destroy.
StageChain* StageChainConstruct(StageChain* chain);
// Builds the chain from `count` entries. False with the chain's status set: -2005 for an unknown
// stage id or bad parameters, -2006 for memory, or the failing init step's status.
bool StageChainInit(StageChain* chain, uint32_t count, const StageEntry* list);
bool StageChainReset(StageChain* chain);
// Runs `input` through every stage. The output stays valid until the last stage runs again or
// the chain is destroyed. With no stages the output is the input. On failure: null and 0.
bool StageChainRun(StageChain* chain, const uint8_t* input, uint32_t inputSize,
                   const uint8_t** output, uint32_t* outputSize);
// One stage's last output, for the per-stage dumps: true when the stage exists and its status
// is 0; otherwise 0 and null.
bool StageChainOutput(const StageChain* chain, uint32_t index, uint32_t* size, const uint8_t** data);
// Runs the free steps and frees everything the chain holds; safe on a partly built chain.
void StageChainDestroy(StageChain* chain);

// Makes the stage's output buffer hold at least `bytesNeeded` + 32 bytes. Buffers only grow.
// False with the context's status -2006 (output null, capacity 0) when memory runs out.
bool EnsureStageOutput(StageContext* context, uint32_t bytesNeeded);

// The first 16-byte boundary at or after `allocation`.
inline uint8_t* AlignStageOutput(void* allocation) {
  auto address = reinterpret_cast<uintptr_t>(allocation);
  return static_cast<uint8_t*>(allocation) + ((16 - (address & 15)) & 15);
}

// Logs a stage list with PrintLog at `level`: the stage line and its parameter lines per entry.
void DumpImageProcessStages(uint32_t level, uint32_t count, const StageEntry* list);
// The lines DumpImageProcessStages logs, in order.
std::vector<std::string> FormatImageProcessStages(uint32_t count, const StageEntry* list);

}  // namespace qx
