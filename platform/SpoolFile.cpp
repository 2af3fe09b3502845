// Pipe spool files: mkstemp + unlink + posix_fallocate in the temporary folder.
#include "platform/SpoolFile.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <limits>
#include <new>
#include <string>

#include "platform/Files.h"

namespace qx {

// Reserves a fixed-size temporary file without a name and moves bytes at given offsets within it.
// SpoolFileCreate sets the size for good; SpoolFileWrite and SpoolFileRead check their range
// against it and pass their own offset, so the descriptor's file position plays no part.
// SpoolFileClose comes last and ends the handle; the storage goes with the descriptor, as the name
// is already unlinked. Process-wide atomic counters make creation or transfers fail on demand.
struct SpoolFile {
  int fd;
  uint64_t size;
};

namespace {
std::atomic<uint32_t> g_failIo{0};
std::atomic<uint32_t> g_failCreate{0};
std::atomic<SpoolFailure> g_failCreateStep{SpoolFailure::kEndOfFile};

// Takes one armed failure. A failed exchange reloads `left`, so two threads never take the same
// one and the counter cannot wrap below zero.
bool TakeFault(std::atomic<uint32_t>& counter) {
  uint32_t left = counter.load();
  while (left > 0) {
    if (counter.compare_exchange_weak(left, left - 1)) return true;
  }
  return false;
}

// The range must lie inside the reserved size: a spool file never grows.
bool InRange(const SpoolFile* file, uint64_t offset, uint32_t count) {
  // Testing the offset first keeps the subtraction from wrapping. With size 100, offset 90 allows
  // 10 bytes but not 11.
  return file != nullptr && offset <= file->size && count <= file->size - offset;
}
}  // namespace

SpoolFile* SpoolFileCreate(uint64_t size, SpoolFailure* failure) {
  SpoolFailure ignored;
  SpoolFailure& why = failure != nullptr ? *failure : ignored;
  why = SpoolFailure::kNone;
  if (TakeFault(g_failCreate)) {
    why = g_failCreateStep.load();
    return nullptr;
  }
  const std::string folder = TempFolder();
  if (folder.empty()) {
    why = SpoolFailure::kTempPath;
    return nullptr;
  }
  if (size > static_cast<uint64_t>(std::numeric_limits<off_t>::max())) {
    why = SpoolFailure::kFilePointer;
    return nullptr;
  }
  std::string pattern = folder + "KTWXXXXXX";
  // The call writes the real name into `pattern`, which the unlink then uses.
  int fd = mkostemp(pattern.data(), O_CLOEXEC);
  if (fd < 0) {
    why = SpoolFailure::kCreate;
    return nullptr;
  }
  ::unlink(pattern.c_str());
  // posix_fallocate rejects a zero length, so an empty spool skips it. It returns its error rather
  // than setting errno.
  if (size > 0) {
    const int error = posix_fallocate(fd, 0, static_cast<off_t>(size));
    if (error != 0) {
      why = error == EFBIG || error == EINVAL ? SpoolFailure::kFilePointer : SpoolFailure::kEndOfFile;
      ::close(fd);
      return nullptr;
    }
  }
  auto* file = new (std::nothrow) SpoolFile{fd, size};
  if (file == nullptr) {
    why = SpoolFailure::kCreate;
    ::close(fd);
  }
  return file;
}

bool SpoolFileWrite(SpoolFile* file, uint64_t offset, const void* bytes, uint32_t count) {
  if (!InRange(file, offset, count) || (bytes == nullptr && count > 0)) return false;
  if (TakeFault(g_failIo)) return false;
  const auto* p = static_cast<const unsigned char*>(bytes);
  // A call may move fewer bytes than asked, so the loop goes on from there; a failure midway
  // leaves the earlier bytes written.
  while (count > 0) {
    ssize_t n = ::pwrite(file->fd, p, count, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    offset += static_cast<uint64_t>(n);
    count -= static_cast<uint32_t>(n);
  }
  return true;
}

bool SpoolFileRead(SpoolFile* file, uint64_t offset, void* bytes, uint32_t count) {
  if (!InRange(file, offset, count) || (bytes == nullptr && count > 0)) return false;
  if (TakeFault(g_failIo)) return false;
  auto* p = static_cast<unsigned char*>(bytes);
  while (count > 0) {
    ssize_t n = ::pread(file->fd, p, count, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    // Zero means end of file, and retrying would loop forever.
    if (n <= 0) return false;
    p += n;
    offset += static_cast<uint64_t>(n);
    count -= static_cast<uint32_t>(n);
  }
  return true;
}

void SpoolFileClose(SpoolFile* file) {
  if (file == nullptr) return;
  ::close(file->fd);
  delete file;
}

void SpoolFileFailNext(uint32_t count) { g_failIo.store(count); }
void SpoolFileFailCreate(uint32_t count, SpoolFailure step) {
  // The step is stored before the count, so a creation that takes a newly armed failure finds its
  // step.
  g_failCreateStep.store(step);
  g_failCreate.store(count);
}

}  // namespace qx
