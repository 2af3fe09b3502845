// Files and folders.
//
// Paths use "/". A default Windows folder ("C:\", "C:\temp") maps to the user's private log
// folder. Every file the driver writes (log, dumps, the image library's log, device locks) is
// opened one way, OpenCheckedFile, which never follows a link, never blocks on a FIFO or device
// and writes only to a regular file of the expected owner with one link.
#pragma once
#include <fcntl.h>
#include <sys/types.h>

#include <cstdint>
#include <string>

namespace qx {

// The system's temporary folder ($TMPDIR when absolute, else /tmp), with a trailing "/".
std::string TempFolder();

// The private folder for logs, with a trailing "/": /var/log/qxdrv/ for root, else
// $XDG_STATE_HOME/qxdrv/ or ~/.local/state/qxdrv/. It may not exist yet (see MakePrivateFolder).
std::string PrivateLogFolder();
// Test seam: a folder that stands in for the private log folder (empty restores it).
void SetPrivateLogFolderForTest(const std::string& folder);

// Maps a folder setting to a usable folder: "C:\", other drive paths, "\" and an empty text
// become PrivateLogFolder(), "\" separators become "/", and a trailing "/" is appended.
std::string NormaliseFolder(const std::string& folder);

// Keeps only letters, digits, '-' and '_' of a name built from device data, so that a file
// named after it stays inside its folder.
std::string SanitizeFileName(const std::string& name);

bool FileExists(const char* path);
bool DeleteFilePath(const char* path);
// Creates a folder and its parents (new ones 0700); true when it exists afterwards.
bool CreateFolder(const char* path);
// Creates the folder (new parts 0700) and checks that it is a folder of the effective user that
// others cannot write to. False with the reason in `why` otherwise.
bool MakePrivateFolder(const std::string& folder, std::string* why);
// True when `folder` is a folder owned by the effective user and not writable by others: the
// only kind that takes image dumps. False with the reason in `why` otherwise.
bool FolderIsOwnAndClosed(const std::string& folder, std::string* why);

// What OpenCheckedFile accepts and how it creates.
struct CheckedOpenRules {
  int access;            // O_WRONLY|O_APPEND, O_RDONLY, ...; the safe flags are added
  mode_t createMode;     // for a new file; 0600 unless a folder is shared on purpose
  // Besides the effective user's: files of this group (a folder shared through its group; -1
  // for none), and root's files when acceptRoot is set.
  long acceptGroup;
  bool acceptRoot;
};
constexpr CheckedOpenRules kOwnFileRules = {.access = O_WRONLY | O_APPEND,
                                            .createMode = 0600,
                                            .acceptGroup = -1,
                                            .acceptRoot = false};

// Opens `path`, creating it when missing, with O_NOFOLLOW|O_NONBLOCK|O_CLOEXEC. The descriptor
// is handed out only when fstat shows a regular file with one link, owned by the effective user
// (or as the rules allow); else -1 and the reason in `why`. `created` says whether this call made
// the file (its creation time is then recorded as now).
int OpenCheckedFile(const char* path, const CheckedOpenRules& rules, bool* created, std::string* why);

// Writes one line on standard error, once per `key` in the process: a refused file is
// reported once, not at every line that is dropped.
void ReportOnce(const std::string& key, const std::string& line);

// A file the driver writes, opened with OpenCheckedFile. A refused file is reported once on
// standard error.
class OwnFile {
 public:
  OwnFile() = default;
  ~OwnFile();
  OwnFile(const OwnFile&) = delete;
  OwnFile& operator=(const OwnFile&) = delete;

  bool OpenForAppend(const char* path);
  bool IsOpen() const { return fd_ >= 0; }
  bool Created() const { return created_; }
  uint64_t Size() const;
  // Empties the file through the checked descriptor.
  bool Truncate();
  bool Write(const void* bytes, size_t count);
  void Close();

 private:
  int fd_ = -1;
  bool created_ = false;
};

// Appends bytes to a file through OwnFile; true when every byte was written.
bool AppendToFile(const char* path, const void* bytes, size_t count, bool* created = nullptr);

// The file's creation time in seconds since 1970 UTC: the layer's own record (written when the
// layer created the file, or set below) where the file system keeps it (an extended attribute),
// else the file system's birth time, else the change time.
bool GetFileCreationTime(const char* path, int64_t* unixSeconds);
// Records a creation time for a file (tests age log files with it). False where the file system
// keeps no extended attributes.
bool SetFileCreationTime(const char* path, int64_t unixSeconds);

uint64_t FileSize(const char* path);  // 0 when missing

}  // namespace qx
