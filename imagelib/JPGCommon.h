// Shared services of the image library: its debug log, the library lock, allocation with
// waiting, byte-buffer growth and the entropy-data chunk list used by both codec directions.
#pragma once
#include <atomic>
#include <cstdint>

#include "platform/Sync.h"

namespace qx {

// ---- Log levels. Every message level carries bit 31.
constexpr uint32_t kJpgLogInterface = 0x80000001u;  // entry points, errors, codec switch, waits
constexpr uint32_t kJpgLogBackEnd = 0x80000002u;    // back-end operations, side resets
constexpr uint32_t kJpgLogSteps = 0x80000003u;      // assembly and conversion steps, codec API
constexpr uint32_t kJpgLogInner = 0x80000004u;      // chunk creation, table builders
constexpr uint32_t kJpgLogGrowth = 0x80000005u;     // chunk growth
constexpr uint32_t kJpgLogAlloc = 0x80000006u;      // every allocation

// ---- Log state (process-wide). LogLevel is read by every message without the lock.
constexpr uint32_t kLogFolderChars = 143;  // plus the terminator
constexpr int kLogNameMax = 50;            // names per table and characters per name
extern std::atomic<uint32_t> LogLevel;
extern char LogFolder[kLogFolderChars + 1];  // written under the library lock

struct LogNameEntry {
  char name[kLogNameMax + 1];
  // The folder the name was first used in: the same name in another folder is another file,
  // which gets its own start banner and size check.
  char folder[kLogFolderChars + 1];
};
struct LogNameTableRecord {
  LogNameEntry entries[kLogNameMax];
  int32_t count;
  int32_t current;   // -1 before the first message
  int32_t firstUse;  // 1 when the current entry had been used before
};
extern LogNameTableRecord LogNameTable;

// The default log file name.
inline constexpr const char kJpgDefaultLogName[] = "ZYJPGDebugLog.Log";
// A log file larger than this is started afresh at its first message in the process.
constexpr uint64_t kJpgLogRestartBytes = 268435456ull;

// Sets LogFolder from a folder text; a text that does not fit falls back to the private log
// folder, then the temporary folder (or to no folder when neither fits). Takes the library lock.
void jpgSetLogFolder(const char* folder);

// Writes one message (see the level rule in the implementation). `fileName` empty: the default
// log; `prefix` is written before the formatted text. Never fails a caller.
void jpgDebugLog(uint32_t level, const char* fileName, const char* prefix, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

// Every message of the library starts "[unit:line] function ". A unit's .cpp defines kJpgUnit
// (".\\" and the unit name) before using this.
#define JPG_LOG(level, format, ...) \
  ::qx::jpgDebugLog((level), "", "", format, kJpgUnit, __LINE__, __func__ __VA_OPT__(, ) __VA_ARGS__)

// ---- The library lock: image ids and the tables indexed by them, the codec switch, and the
// writing of one log message. Recursive, so a locked section may log.
CritSec* jpgLibraryLock();
class JpgLockGuard {
 public:
  JpgLockGuard() : guard_(jpgLibraryLock()) {}

 private:
  CritSecGuard guard_;
};

// ---- Memory.
// AllocateMemory, then up to 50 waits of 50 ms (below 4121440 bytes) or 10 of 200 ms, then one
// last try. Null when memory stays exhausted.
void* jpgAllocateRetry(uint32_t size);
constexpr uint32_t kJpgRetryBigBlock = 4121440u;

// Grows a byte buffer so that more than `step` bytes are free after `used`. Without a buffer a
// zeroed one of `initialSize` (+4 spare) is made. The old buffer is freed on growth; on failure
// the old buffer is freed too and null is returned (the caller reports -3). `used` must not
// exceed `*capacity`.
uint8_t* jpgGrowBuffer(uint8_t* buffer, uint32_t used, uint32_t* capacity, uint32_t initialSize,
                       uint32_t step);

// ---- Entropy-data chunks: one per entropy-coded segment (the data between restart markers).
struct EcsBlockArea {
  int32_t coef[256];  // up to four 8x8 blocks of one component
  int32_t blockCount;  // H x V of that component
};

struct EcsChunk {
  uint8_t* data;       // the segment's bytes without byte stuffing (owned)
  uint32_t capacity;   // bytes allocated; the segment's final size once it is complete
  uint32_t bytePos;    // encoder write / decoder read position (header reader: bytes filled)
  uint32_t bitPos;     // 0..7, bits used in the byte at bytePos
  int32_t mcuCounter;  // MCUs decoded from this segment
  EcsBlockArea blocks[4];
  int32_t dcPred[4];   // 0 at the start of every segment
  EcsChunk* next;
};

// Creates a zeroed chunk with `capacity` (+4 spare) zeroed data bytes and adds one to
// `*chunkCount`. Null when `*chunkCount` is negative or memory is exhausted.
EcsChunk* jpgCreateECS(uint32_t capacity, int32_t* chunkCount);
// Frees the list from `chunk` on.
void jpgFreeECS(EcsChunk* chunk);

}  // namespace qx
