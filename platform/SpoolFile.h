// Pipe spool files: an anonymous temporary file of a fixed size in the temporary folder, name
// prefix "KTW", deleted on close (unlinked at once, so it also vanishes when the process dies).
#pragma once
#include <cstdint>

namespace qx {

struct SpoolFile;

// The step at which a spool file could not be made.
enum class SpoolFailure {
  kNone,
  kTempPath,       // no usable temporary folder
  kCreate,         // the file could not be made in it
  kFilePointer,    // the size cannot be a file's size
  kEndOfFile,      // the room could not be reserved (nearly always a full disk)
};

// Creates the file and reserves `size` bytes on disk. Null when it cannot be made; `failure`
// (when given) then says at which step.
SpoolFile* SpoolFileCreate(uint64_t size, SpoolFailure* failure = nullptr);
// Positioned reads and writes inside the reserved size; true only when every byte moved.
bool SpoolFileWrite(SpoolFile* file, uint64_t offset, const void* bytes, uint32_t count);
bool SpoolFileRead(SpoolFile* file, uint64_t offset, void* bytes, uint32_t count);
void SpoolFileClose(SpoolFile* file);

// Test seams: the next `count` reads or writes fail; the next `count` creations fail at `step`
// (the reservation by default).
void SpoolFileFailNext(uint32_t count);
void SpoolFileFailCreate(uint32_t count, SpoolFailure step = SpoolFailure::kEndOfFile);

}  // namespace qx
