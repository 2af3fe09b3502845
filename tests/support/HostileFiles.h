// Files another user might plant where the driver writes: a link to a file the test owns, a FIFO,
// a second hard link, a file of another owner, a folder. Each case prepares its file at a path
// and says what must stay unchanged afterwards.
#pragma once
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "support/ScratchFolder.h"

namespace qxtest {

enum class Hostile { SymlinkToOwnFile, Fifo, HardLink, OtherOwner, Folder };

inline const char* HostileName(Hostile kind) {
  switch (kind) {
    case Hostile::SymlinkToOwnFile: return "symlink";
    case Hostile::Fifo: return "fifo";
    case Hostile::HardLink: return "hard link";
    case Hostile::OtherOwner: return "other owner";
    case Hostile::Folder: return "folder";
  }
  return "?";
}

inline std::vector<Hostile> AllHostileKinds() {
  return {Hostile::SymlinkToOwnFile, Hostile::Fifo, Hostile::HardLink, Hostile::OtherOwner, Hostile::Folder};
}

// The user id a planted file is given when the test may change owners (it runs as root).
constexpr uid_t kOtherUser = 65534;

// The victim a link points at holds this text; it must still hold it afterwards.
inline constexpr const char kVictimText[] = "victim's own bytes\n";

// Plants `kind` at `path`; `victim` is the file a link reaches. False (with a reason) when this
// process cannot make the case (another owner needs root).
inline bool PlantHostile(Hostile kind, const std::string& path, const std::string& victim, std::string* skip) {
  WriteWholeFile(victim, kVictimText);
  switch (kind) {
    case Hostile::SymlinkToOwnFile:
      return ::symlink(victim.c_str(), path.c_str()) == 0;
    case Hostile::Fifo:
      return ::mkfifo(path.c_str(), 0666) == 0;
    case Hostile::HardLink:
      return ::link(victim.c_str(), path.c_str()) == 0;
    case Hostile::OtherOwner:
      if (::geteuid() != 0) {
        *skip = "needs root to give a file another owner";
        return false;
      }
      WriteWholeFile(path, kVictimText);
      return ::chown(path.c_str(), kOtherUser, kOtherUser) == 0;
    case Hostile::Folder:
      return ::mkdir(path.c_str(), 0755) == 0;
  }
  return false;
}

// What the planted thing holds now: the victim's text for links, the file itself for the other
// owner's file.
inline std::string HostileContents(Hostile kind, const std::string& path, const std::string& victim) {
  return kind == Hostile::OtherOwner ? ReadWholeFile(path) : ReadWholeFile(victim);
}

// Standard error caught into a file while the capture lives.
class StderrCapture {
 public:
  explicit StderrCapture(const std::string& file) : file_(file) {
    std::fflush(stderr);
    saved_ = ::dup(STDERR_FILENO);
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
  }
  ~StderrCapture() { Restore(); }
  std::string Text() {
    Restore();
    return ReadWholeFile(file_);
  }

 private:
  void Restore() {
    if (saved_ < 0) return;
    std::fflush(stderr);
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    saved_ = -1;
  }
  std::string file_;
  int saved_ = -1;
};

inline size_t CountOf(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

}  // namespace qxtest
