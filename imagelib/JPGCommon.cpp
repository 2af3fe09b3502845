// Shared services of the image library: log, lock, allocation with waiting, buffers and chunks.
#include "imagelib/JPGCommon.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "imagelib/Interface.h"
#include "platform/Clock.h"
#include "platform/Files.h"
#include "platform/Thread.h"

namespace qx {

namespace {
// Keeps the library's process-wide log state and supplies its code with memory. A message passes
// the level filter and is formatted without the lock; then, under the library lock, its name is
// looked up in a table and its file is opened and written. The allocation helper logs its waits
// along that same path, and the buffer and chunk helpers build on it, so exhausted memory reaches
// their callers as null after two seconds or more of waiting.
constexpr char kJpgUnit[] = ".\\JPGCommon";
}  // namespace

std::atomic<uint32_t> LogLevel{0};
char LogFolder[kLogFolderChars + 1] = {};
LogNameTableRecord LogNameTable = {{}, 0, -1, 0};

// The lambda runs once, on the first call. The language makes concurrent first callers wait for
// it, so none of them gets the section before CritSecInit has finished.
CritSec* jpgLibraryLock() {
  static CritSec* lock = [] {
    static CritSec cs;
    CritSecInit(&cs);
    return &cs;
  }();
  return lock;
}

// A null folder counts as empty, and a message path is then the bare file name. The fall-back
// folders are found before the lock is taken; the lock covers the copy, which a message being
// written must not see half done.
void jpgSetLogFolder(const char* folder) {
  std::string text = folder ? folder : "";
  if (text.size() > kLogFolderChars) {
    text = PrivateLogFolder();
    if (text.size() > kLogFolderChars) text = TempFolder();
    if (text.size() > kLogFolderChars) text.clear();
  }
  JpgLockGuard lock;
  std::memcpy(LogFolder, text.c_str(), text.size() + 1);
}

namespace {

// Finds the entry for `name` in the current folder, or appends one. -1 when the table is full.
int LookUpLogName(const char* name, bool* usedBefore) {
  LogNameTableRecord& t = LogNameTable;
  auto matches = [&](int i) {
    return std::strcmp(t.entries[i].name, name) == 0 && std::strcmp(t.entries[i].folder, LogFolder) == 0;
  };
  // Tries the entry of the previous message first. The folder is compared as well, so a change of
  // LogFolder makes this shortcut miss and the search below runs.
  if (t.current >= 0 && t.current < t.count && matches(t.current)) {
    *usedBefore = true;
    t.firstUse = 1;
    return t.current;
  }
  for (int i = 0; i < t.count; ++i) {
    if (matches(i)) {
      t.current = i;
      *usedBefore = true;
      t.firstUse = 1;
      return i;
    }
  }
  if (t.count >= kLogNameMax) return -1;
  LogNameEntry& e = t.entries[t.count];
  // Both texts fit uncut: jpgDebugLog drops names of more than 50 characters, and LogFolder holds
  // at most 143.
  std::snprintf(e.name, sizeof e.name, "%s", name);
  std::snprintf(e.folder, sizeof e.folder, "%s", LogFolder);
  t.current = t.count++;
  *usedBefore = false;
  t.firstUse = 0;
  return t.current;
}

// The fixed 24-character English date form: "Wed Jan  2 02:03:55 1980".
std::string StartTimeText(const SystemTime& t) {
  static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char text[64];
  // Month 1 gives index 0 and month 12 gives 23 % 12 = 11. Adding 11 instead of subtracting 1
  // keeps a month of 0 from producing a negative index.
  std::snprintf(text, sizeof text, "%.3s %.3s%3d %.2d:%.2d:%.2d %d\n", kDays[t.dayOfWeek % 7],
                kMonths[(t.month + 11) % 12], t.day, t.hour, t.minute, t.second, t.year);
  return text;
}

}  // namespace

// A message passes when its low 28 bits do not exceed the configured ones, or when both levels
// carry bit 31. With 3 configured, kJpgLogSteps passes and kJpgLogInner does not; with 0x80000001
// configured, every message with bit 31 passes whatever its number. An overlong name, a full table
// or a file that does not open drops the message silently.
void jpgDebugLog(uint32_t level, const char* fileName, const char* prefix, const char* format, ...) {
  const uint32_t configured = LogLevel.load(std::memory_order_relaxed);
  if (configured == 0) return;
  const char* name = (fileName && fileName[0]) ? fileName : kJpgDefaultLogName;
  if (std::strlen(name) > static_cast<size_t>(kLogNameMax)) return;
  const bool admitted = (level & 0x0FFFFFFFu) <= (configured & 0x0FFFFFFFu) ||
                        ((level & 0x80000000u) && (configured & 0x80000000u));
  if (!admitted) return;

  // Format before taking the lock; the lock covers the table and the file.
  va_list args;
  va_start(args, format);
  va_list copy;
  va_copy(copy, args);
  // This pass only measures, but it uses up its argument list, hence the copy. The second pass
  // also writes a terminator, so the string is made one longer and then cut back.
  const int needed = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string message;
  if (needed > 0) {
    message.resize(static_cast<size_t>(needed) + 1);
    std::vsnprintf(message.data(), message.size(), format, args);
    message.resize(static_cast<size_t>(needed));
  }
  va_end(args);

  JpgLockGuard lock;
  bool usedBefore = false;
  if (LookUpLogName(name, &usedBefore) < 0) return;
  std::string path = LogFolder;
  if (!path.empty() && path.back() != '/') path += '/';
  path += name;

  // One checked open: never through a link, never waiting on a FIFO, only the user's own file.
  OwnFile file;
  if (!file.OpenForAppend(path.c_str())) return;

  std::string text;
  if (!usedBefore) {
    if (file.Size() > kJpgLogRestartBytes) {
      if (!file.Truncate()) return;
      text += "Delete the previous log data.\n";
    }
    char banner[64];
    std::snprintf(banner, sizeof banner, "\n%lu=> Start time:\t", static_cast<unsigned long>(TickCount()));
    text += banner;
    text += StartTimeText(LocalTime());
    text += "\n";
  }
  if (level & 0x80000000u) {
    const SystemTime t = LocalTime();
    char stamp[96];
    std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02d, %02d:%02d:%02d:%04d, %lu => ", t.year, t.month, t.day,
                  t.hour, t.minute, t.second, t.milliseconds, static_cast<unsigned long>(TickCount()));
    text += stamp;
  }
  if (prefix) text += prefix;
  text += message;
  file.Write(text.data(), text.size());
}

// The waits add up to 2.5 s for small blocks (50 x 50 ms) and 2 s for big ones (10 x 200 ms), and
// the calling thread sleeps through them.
void* jpgAllocateRetry(uint32_t size) {
  void* block = AllocateMemory(size);
  if (block) return block;
  const bool big = size >= kJpgRetryBigBlock;
  const int waits = big ? 10 : 50;
  const uint32_t sleepMs = big ? 200 : 50;
  for (int i = 0; i < waits && !block; ++i) {
    JPG_LOG(kJpgLogInterface, "[%s:%d] %s Sleep waiting for memory allocation, MemorySize = %u.\n", size);
    SleepMs(sleepMs);
    block = AllocateMemory(size);
  }
  if (!block) block = AllocateMemory(size);
  return block;
}

// With a capacity of 1000 and a step of 300, 600 used bytes leave 400 free and the same buffer
// comes back; 700 leave exactly 300, which is not more than the step, so a block of 1300 replaces
// it. The caller must go on with the returned pointer, since the old one may be freed. `*capacity`
// changes only on success.
uint8_t* jpgGrowBuffer(uint8_t* buffer, uint32_t used, uint32_t* capacity, uint32_t initialSize,
                       uint32_t step) {
  if (!capacity) return nullptr;
  if (!buffer) {
    if (initialSize > UINT32_MAX - 4) return nullptr;
    auto* fresh = static_cast<uint8_t*>(jpgAllocateRetry(initialSize + 4));
    if (!fresh) return nullptr;
    std::memset(fresh, 0, initialSize + 4u);
    *capacity = initialSize;
    return fresh;
  }
  if (used > *capacity) used = *capacity;
  if (*capacity - used > step) return buffer;
  if (*capacity > UINT32_MAX - 4 - step) {
    FreeMemory(buffer);
    return nullptr;
  }
  const uint32_t grown = *capacity + step;
  auto* bigger = static_cast<uint8_t*>(jpgAllocateRetry(grown + 4));
  if (!bigger) {
    FreeMemory(buffer);
    return nullptr;
  }
  JPG_LOG(kJpgLogGrowth, "[%s:%d] %s Grow buffer: %u -> %u\n", *capacity, grown);
  // The byte at `used` may hold bits of a byte in progress, so it goes along.
  std::memcpy(bigger, buffer, used + 1u);
  // The four spare bytes make the index `used` valid even when `used` equals the capacity.
  std::memset(bigger + used + 1, 0, grown + 4u - (used + 1u));
  FreeMemory(buffer);
  *capacity = grown;
  return bigger;
}

// The count goes up only after both blocks exist, so a failed call leaves it as it was. The
// capacity limit keeps `capacity + 4` from wrapping.
EcsChunk* jpgCreateECS(uint32_t capacity, int32_t* chunkCount) {
  if (!chunkCount || *chunkCount < 0 || capacity > UINT32_MAX - 4) return nullptr;
  JPG_LOG(kJpgLogInner, "[%s:%d] %s In: capacity=%u, chunks=%d\n", capacity, *chunkCount);
  auto* chunk = static_cast<EcsChunk*>(jpgAllocateRetry(sizeof(EcsChunk)));
  if (!chunk) return nullptr;
  std::memset(chunk, 0, sizeof *chunk);
  // AllocateMemory hands out zeroed blocks; large blocks are not touched until used.
  chunk->data = static_cast<uint8_t*>(jpgAllocateRetry(capacity + 4));
  if (!chunk->data) {
    FreeMemory(chunk);
    return nullptr;
  }
  chunk->capacity = capacity;
  *chunkCount += 1;
  return chunk;
}

// `next` is read before the chunk that holds it is freed. Null is an empty list.
void jpgFreeECS(EcsChunk* chunk) {
  while (chunk) {
    EcsChunk* next = chunk->next;
    FreeMemory(chunk->data);
    FreeMemory(chunk);
    chunk = next;
  }
}

}  // namespace qx
