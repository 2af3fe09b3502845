// Files and folders over POSIX, with a creation-time record kept beside the file system's own.
#include "platform/Files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/Clock.h"

namespace qx {

namespace {

// The creation time the layer records, as decimal seconds in an extended attribute: it travels
// with the file and vanishes with it, unlike a record kept elsewhere.
constexpr const char* kCreatedAttribute = "user.qxdrv.created";

bool IsDrivePath(const std::string& folder) {
  return folder.size() >= 2 && std::isalpha(static_cast<unsigned char>(folder[0])) && folder[1] == ':';
}

bool WriteAll(int fd, const void* bytes, size_t count) {
  const auto* p = static_cast<const unsigned char*>(bytes);
  while (count > 0) {
    ssize_t n = ::write(fd, p, count);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return false;
    p += n;
    count -= static_cast<size_t>(n);
  }
  return true;
}

bool ReadRecordedCreation(const char* path, int64_t* unixSeconds) {
  char text[32] = {};
  ssize_t n = getxattr(path, kCreatedAttribute, text, sizeof(text) - 1);
  if (n <= 0) return false;
  text[n] = '\0';
  char* end = nullptr;
  errno = 0;
  long long value = std::strtoll(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0') return false;
  *unixSeconds = value;
  return true;
}

}  // namespace

std::string TempFolder() {
  const char* dir = std::getenv("TMPDIR");
  std::string folder = (dir != nullptr && dir[0] != '\0') ? dir : "/tmp";
  if (folder.back() != '/') folder += '/';
  return folder;
}

std::string NormaliseFolder(const std::string& folder) {
  // A drive path, or the bare root of the current drive, names a Windows folder that does not
  // exist here; the temporary folder stands in for it.
  if (folder.empty() || folder == "\\" || IsDrivePath(folder)) return TempFolder();
  std::string out = folder;
  for (char& c : out) {
    if (c == '\\') c = '/';
  }
  if (out.back() != '/') out += '/';
  return out;
}

std::string SanitizeFileName(const std::string& name) {
  std::string out;
  out.reserve(name.size());
  for (char c : name) {
    unsigned char u = static_cast<unsigned char>(c);
    if ((u >= '0' && u <= '9') || (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || c == '-' || c == '_') {
      out += c;
    }
  }
  return out;
}

bool FileExists(const char* path) {
  if (path == nullptr || path[0] == '\0') return false;
  struct stat st;
  return ::stat(path, &st) == 0;
}

bool DeleteFilePath(const char* path) {
  if (path == nullptr || path[0] == '\0') return false;
  return ::unlink(path) == 0;
}

bool CreateFolder(const char* path) {
  if (path == nullptr || path[0] == '\0') return false;
  std::string p = path;
  for (size_t i = 1; i <= p.size(); ++i) {
    if (i == p.size() || p[i] == '/') {
      std::string part = p.substr(0, i);
      if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return false;
    }
  }
  struct stat st;
  return ::stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

bool AppendToFile(const char* path, const void* bytes, size_t count, bool* created) {
  if (created != nullptr) *created = false;
  if (path == nullptr || path[0] == '\0' || (bytes == nullptr && count > 0)) return false;
  bool isNew = true;
  int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0 && errno == EEXIST) {
    isNew = false;
    fd = ::open(path, O_WRONLY | O_APPEND | O_CLOEXEC);
  }
  if (fd < 0) return false;
  if (isNew) {
    // The creation time starts the age that removes old logs.
    char text[32];
    int n = std::snprintf(text, sizeof(text), "%lld", static_cast<long long>(UnixTimeNow()));
    fsetxattr(fd, kCreatedAttribute, text, static_cast<size_t>(n), 0);
  }
  bool ok = WriteAll(fd, bytes, count);
  ::close(fd);
  if (created != nullptr) *created = isNew;
  return ok;
}

bool GetFileCreationTime(const char* path, int64_t* unixSeconds) {
  if (path == nullptr || unixSeconds == nullptr) return false;
  if (ReadRecordedCreation(path, unixSeconds)) return true;
  struct statx sx;
  if (statx(AT_FDCWD, path, 0, STATX_BTIME | STATX_CTIME, &sx) != 0) return false;
  if ((sx.stx_mask & STATX_BTIME) != 0 && sx.stx_btime.tv_sec != 0) {
    *unixSeconds = sx.stx_btime.tv_sec;
  } else {
    *unixSeconds = sx.stx_ctime.tv_sec;
  }
  return true;
}

bool SetFileCreationTime(const char* path, int64_t unixSeconds) {
  if (path == nullptr) return false;
  char text[32];
  int n = std::snprintf(text, sizeof(text), "%lld", static_cast<long long>(unixSeconds));
  return setxattr(path, kCreatedAttribute, text, static_cast<size_t>(n), 0) == 0;
}

uint64_t FileSize(const char* path) {
  if (path == nullptr) return 0;
  struct stat st;
  if (::stat(path, &st) != 0) return 0;
  return static_cast<uint64_t>(st.st_size);
}

}  // namespace qx
