// Files and folders over POSIX, with a creation-time record kept beside the file system's own.
#include "platform/Files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <pwd.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>

#include "platform/Clock.h"
#include "platform/Environment.h"

namespace qx {

namespace {

// The creation time the layer records, as decimal seconds in an extended attribute: it travels
// with the file and vanishes with it, unlike a record kept elsewhere.
constexpr const char* kCreatedAttribute = "user.qxdrv.created";

// Picks and prepares the driver's folders, opens its files with checks, and keeps each file's
// creation time in an extended attribute. OpenCheckedFile is the centre: it examines the opened
// descriptor and stamps new files with the time, OwnFile holds such a descriptor, and AppendToFile
// wraps one open, write and close. GetFileCreationTime reads the stamp first and turns to the file
// system's own times when there is none.
bool IsDrivePath(const std::string& folder) {
  return folder.size() >= 2 && std::isalpha(static_cast<unsigned char>(folder[0])) && folder[1] == ':';
}

bool WriteAll(int fd, const void* bytes, size_t count) {
  const auto* p = static_cast<const unsigned char*>(bytes);
  while (count > 0) {
    // write may take fewer bytes than asked, so the loop goes on from where it stopped.
    ssize_t n = ::write(fd, p, count);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // Without this exit, a write that makes no progress would loop forever.
    if (n == 0) return false;
    p += n;
    count -= static_cast<size_t>(n);
  }
  return true;
}

bool ReadRecordedCreation(const char* path, int64_t* unixSeconds) {
  char text[32] = {};
  // The attribute is stored without a terminating zero, so one byte is held back for it. A value
  // longer than 31 bytes makes the call fail.
  ssize_t n = getxattr(path, kCreatedAttribute, text, sizeof(text) - 1);
  if (n <= 0) return false;
  text[n] = '\0';
  char* end = nullptr;
  // strtoll leaves errno alone on success, so an old error would otherwise look like an overflow.
  errno = 0;
  long long value = std::strtoll(text, &end, 10);
  // Refuses overflow, text without digits and trailing characters: "123" passes, "123x" does not.
  if (errno != 0 || end == text || *end != '\0') return false;
  *unixSeconds = value;
  return true;
}

std::string WithSlash(std::string folder) {
  if (folder.empty() || folder.back() != '/') folder += '/';
  return folder;
}

// The effective user's home from the account database, for a process without $HOME.
std::string AccountHome() {
  struct passwd pw;
  struct passwd* found = nullptr;
  char buffer[4096];
  if (getpwuid_r(::geteuid(), &pw, buffer, sizeof(buffer), &found) != 0 || found == nullptr) return {};
  // pw_dir points into the local buffer, so it is copied before the function returns.
  return found->pw_dir != nullptr ? std::string(found->pw_dir) : std::string();
}

}  // namespace

std::string TempFolder() {
  std::string folder = EnvironmentValue("TMPDIR");
  // A relative folder would change meaning with the current directory, so it counts as unset.
  if (folder.empty() || folder[0] != '/') folder = "/tmp";
  if (folder.back() != '/') folder += '/';
  return folder;
}

namespace {
std::mutex g_privateFolderMutex;
std::string g_testPrivateFolder;
}  // namespace

void SetPrivateLogFolderForTest(const std::string& folder) {
  std::lock_guard<std::mutex> lock(g_privateFolderMutex);
  // Empty stays empty: WithSlash would turn it into "/", and the test folder would then stay in
  // force instead of being cleared.
  g_testPrivateFolder = folder.empty() ? folder : WithSlash(folder);
}

// Only works out the name, with a trailing slash; creating and checking the folder is left to
// MakePrivateFolder.
std::string PrivateLogFolder() {
  {
    std::lock_guard<std::mutex> lock(g_privateFolderMutex);
    if (!g_testPrivateFolder.empty()) return g_testPrivateFolder;
  }
  if (::geteuid() == 0) return "/var/log/qxdrv/";
  std::string state = EnvironmentValue("XDG_STATE_HOME");
  if (!state.empty() && state[0] == '/') return WithSlash(state) + "qxdrv/";
  std::string home = EnvironmentValue("HOME");
  // A relative $HOME is treated like a missing one, and the account database is asked instead.
  if (home.empty() || home[0] != '/') home = AccountHome();
  // Without any home the folder still belongs to this user alone.
  if (home.empty()) return TempFolder() + "qxdrv-" + std::to_string(::geteuid()) + "/";
  return WithSlash(home) + ".local/state/qxdrv/";
}

std::string NormaliseFolder(const std::string& folder) {
  // A drive path, or the bare root of the current drive, names a Windows folder that does not
  // exist here; the private log folder stands in for it.
  if (folder.empty() || folder == "\\" || IsDrivePath(folder)) return PrivateLogFolder();
  // Other paths only change their separators and gain a final slash: "logs\scan" becomes
  // "logs/scan/".
  std::string out = folder;
  for (char& c : out) {
    if (c == '\\') c = '/';
  }
  if (out.back() != '/') out += '/';
  return out;
}

// Dots and slashes are dropped too, so "../a.b" becomes "ab" and the result cannot leave its
// folder. A name without any accepted character gives an empty string.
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

// stat follows links, so a link whose target is gone counts as absent.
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
  // Starting at 1 skips the empty part before a leading slash. "/a/b" is cut at 2 and 4, making
  // "/a" and then "/a/b".
  for (size_t i = 1; i <= p.size(); ++i) {
    if (i == p.size() || p[i] == '/') {
      std::string part = p.substr(0, i);
      // The mode applies only to folders made here; parents that already exist keep theirs.
      if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
    }
  }
  struct stat st;
  // EEXIST is also what mkdir reports for a plain file of that name, so the end result is checked
  // to be a folder.
  return ::stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

bool FolderIsOwnAndClosed(const std::string& folder, std::string* why) {
  struct stat st;
  std::string reason;
  if (::stat(folder.c_str(), &st) != 0) {
    reason = std::string("cannot be read (") + std::strerror(errno) + ")";
  } else if (!S_ISDIR(st.st_mode)) {
    reason = "is not a folder";
  } else if (st.st_uid != ::geteuid()) {
    reason = "belongs to another user";
  } else if ((st.st_mode & S_IWOTH) != 0) {
    reason = "is writable by every user";
  } else {
    return true;
  }
  if (why != nullptr) *why = folder + " " + reason;
  return false;
}

bool MakePrivateFolder(const std::string& folder, std::string* why) {
  if (folder.empty() || folder[0] != '/') {
    if (why != nullptr) *why = "\"" + folder + "\" is not an absolute folder";
    return false;
  }
  if (!CreateFolder(folder.c_str())) {
    if (why != nullptr) *why = folder + " cannot be created (" + std::strerror(errno) + ")";
    return false;
  }
  // CreateFolder also succeeds on a folder that was already there, possibly made by someone else,
  // so owner and mode still need checking.
  return FolderIsOwnAndClosed(folder, why);
}

namespace {

// Why a descriptor that opened is not written to; empty when it may be.
std::string CheckOpened(int fd, const CheckedOpenRules& rules) {
  struct stat st;
  // Examining the descriptor rather than the path ties the answer to the very file that will be
  // used, even if the name is replaced meanwhile.
  if (::fstat(fd, &st) != 0) return std::string("cannot be examined (") + std::strerror(errno) + ")";
  if (!S_ISREG(st.st_mode)) return "is not a regular file";
  // With a second hard link, writes would also change a file known under another name.
  if (st.st_nlink != 1) return "has more than one link";
  // A negative acceptGroup switches the group rule off; otherwise a match of the file's group is
  // enough, whoever owns it.
  const bool ownerOk = st.st_uid == ::geteuid() || (rules.acceptRoot && st.st_uid == 0) ||
                       (rules.acceptGroup >= 0 && st.st_gid == static_cast<gid_t>(rules.acceptGroup));
  if (!ownerOk) return "belongs to another user";
  return {};
}

}  // namespace

int OpenCheckedFile(const char* path, const CheckedOpenRules& rules, bool* created, std::string* why) {
  if (created != nullptr) *created = false;
  if (path == nullptr || path[0] == '\0') {
    if (why != nullptr) *why = "no file name";
    return -1;
  }
  // O_NOFOLLOW refuses a link as the last path component, and O_NONBLOCK keeps the open from
  // hanging on a FIFO before CheckOpened can refuse it.
  constexpr int kSafe = O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  bool isNew = true;
  // O_EXCL makes this open succeed only if it creates the file, which is how `isNew` is known for
  // certain.
  int fd = ::open(path, rules.access | O_CREAT | O_EXCL | kSafe, rules.createMode);
  if (fd < 0 && errno == EEXIST) {
    isNew = false;
    // Without O_CREAT, a file removed between the two opens gives an error here, not a new file
    // that would miss its stamp.
    fd = ::open(path, rules.access | kSafe);
  }
  if (fd < 0) {
    if (why != nullptr) {
      *why = errno == ELOOP ? std::string("is a symbolic link")
                            : std::string("cannot be opened (") + std::strerror(errno) + ")";
    }
    return -1;
  }
  std::string refusal = CheckOpened(fd, rules);
  if (!refusal.empty()) {
    ::close(fd);
    if (why != nullptr) *why = refusal;
    return -1;
  }
  // Writes to the checked file may block as usual.
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  if (isNew) {
    ::fchmod(fd, rules.createMode);  // the mode asked for, whatever the umask
    // The creation time starts the age that removes old logs.
    char text[32];
    int n = std::snprintf(text, sizeof(text), "%lld", static_cast<long long>(UnixTimeNow()));
    // The result is ignored: where the attribute cannot be stored, GetFileCreationTime still has
    // the file system's times.
    fsetxattr(fd, kCreatedAttribute, text, static_cast<size_t>(n), 0);
  }
  if (created != nullptr) *created = isNew;
  // The caller owns the descriptor and must close it.
  return fd;
}

void ReportOnce(const std::string& key, const std::string& line) {
  static std::mutex mutex;
  static std::set<std::string> reported;
  constexpr size_t kMaxReported = 256;  // a flood of names must not grow the set without end
  {
    std::lock_guard<std::mutex> lock(mutex);
    // Once 256 keys are held, lines for new keys are dropped as well.
    if (reported.count(key) != 0 || reported.size() >= kMaxReported) return;
    reported.insert(key);
  }
  // The line is built whole and written in one call, after the mutex is released, so a slow stderr
  // does not hold up other threads.
  std::string text = "qxdrv: " + line + "\n";
  (void)!::write(STDERR_FILENO, text.data(), text.size());
}

OwnFile::~OwnFile() { Close(); }

bool OwnFile::OpenForAppend(const char* path) {
  // Closing first keeps a reopened object from leaking its earlier descriptor.
  Close();
  std::string why;
  fd_ = OpenCheckedFile(path, kOwnFileRules, &created_, &why);
  if (fd_ < 0) {
    std::string name = path != nullptr ? path : "";
    ReportOnce(name, name + " " + why + ": nothing is written to it");
    return false;
  }
  return true;
}

// Returns 0 for a closed file as well as for an empty one.
uint64_t OwnFile::Size() const {
  struct stat st;
  if (fd_ < 0 || ::fstat(fd_, &st) != 0) return 0;
  return static_cast<uint64_t>(st.st_size);
}

bool OwnFile::Truncate() { return fd_ >= 0 && ::ftruncate(fd_, 0) == 0; }

bool OwnFile::Write(const void* bytes, size_t count) {
  // Null bytes with a count of 0 are allowed and succeed without writing.
  if (fd_ < 0 || (bytes == nullptr && count > 0)) return false;
  return WriteAll(fd_, bytes, count);
}

void OwnFile::Close() {
  if (fd_ >= 0) ::close(fd_);
  // Resetting to -1 lets the destructor run after an explicit Close without closing a descriptor
  // number that may have been reused.
  fd_ = -1;
  created_ = false;
}

bool AppendToFile(const char* path, const void* bytes, size_t count, bool* created) {
  if (created != nullptr) *created = false;
  if (path == nullptr || path[0] == '\0' || (bytes == nullptr && count > 0)) return false;
  OwnFile file;
  // The file is opened even for a count of 0, so an empty append can still create it.
  if (!file.OpenForAppend(path)) return false;
  // Set before the write, so it tells of a new file even when the write then fails.
  if (created != nullptr) *created = file.Created();
  return file.Write(bytes, count);
}

bool GetFileCreationTime(const char* path, int64_t* unixSeconds) {
  if (path == nullptr || unixSeconds == nullptr) return false;
  if (ReadRecordedCreation(path, unixSeconds)) return true;
  struct statx sx;
  if (statx(AT_FDCWD, path, 0, STATX_BTIME | STATX_CTIME, &sx) != 0) return false;
  // Not every file system reports a birth time. The change time stands in for it, though it moves
  // forward whenever the file's contents or metadata change.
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
  // Replaces an earlier record; the file must already exist.
  return setxattr(path, kCreatedAttribute, text, static_cast<size_t>(n), 0) == 0;
}

// A missing file also gives 0, so the result alone does not show that a file exists.
uint64_t FileSize(const char* path) {
  if (path == nullptr) return 0;
  struct stat st;
  if (::stat(path, &st) != 0) return 0;
  return static_cast<uint64_t>(st.st_size);
}

}  // namespace qx
