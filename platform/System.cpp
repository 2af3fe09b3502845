// Facts about the system and the host process, from /proc, uname and the dynamic linker.
#include "platform/System.h"

#include <dlfcn.h>
#include <limits.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace qx {

namespace {

// Answers questions about memory, kernel version, executable, current folder and library file by
// asking the system anew on each call. Memory figures come from text files under /proc, read whole
// into a stack buffer and searched by name. The executable path and the current folder can be
// overridden for tests; this mutex guards both overrides, and an empty override means the real
// value is used.
std::mutex g_factsMutex;
std::string g_testExecutable;
std::string g_testFolder;

// The user part of the x86-64 address space, the counterpart of the total virtual memory.
constexpr uint64_t kUserAddressSpace = 0x00007FFFFFFFF000ull;

// Reads "Name: value kB" lines; returns the value in bytes, or false when the name is absent.
bool MemInfoValue(const char* text, const char* name, uint64_t* bytes) {
  size_t len = std::strlen(name);
  for (const char* line = text; line != nullptr && *line != '\0';) {
    // The name must start the line and be followed by a colon, so "Cached" does not match the
    // "SwapCached" line.
    if (std::strncmp(line, name, len) == 0 && line[len] == ':') {
      unsigned long long value = std::strtoull(line + len + 1, nullptr, 10);
      *bytes = static_cast<uint64_t>(value) * 1024u;
      return true;
    }
    line = std::strchr(line, '\n');
    if (line != nullptr) ++line;
  }
  return false;
}

// Reads at most capacity - 1 bytes to leave room for the terminator; a longer file is cut. An
// empty file counts as a failure.
bool ReadSmallFile(const char* path, char* out, size_t capacity) {
  FILE* f = std::fopen(path, "re");
  if (f == nullptr) return false;
  size_t n = std::fread(out, 1, capacity - 1, f);
  std::fclose(f);
  out[n] = '\0';
  return n > 0;
}

std::string RealExecutablePath() {
  char buf[PATH_MAX + 1];
  ssize_t n = ::readlink("/proc/self/exe", buf, PATH_MAX);
  if (n <= 0) return {};
  // readlink does not terminate its result, which is why the buffer has one byte more than the
  // length passed.
  buf[n] = '\0';
  return buf;
}

}  // namespace

bool GetMemoryStatus(MemoryStatus* status) {
  if (status == nullptr) return false;
  *status = MemoryStatus{};
  char text[8192];
  if (!ReadSmallFile("/proc/meminfo", text, sizeof(text))) return false;
  uint64_t total = 0, avail = 0, swapTotal = 0, swapFree = 0;
  if (!MemInfoValue(text, "MemTotal", &total)) return false;
  // Kernels that do not report MemAvailable get an estimate from free memory, buffers and page
  // cache. A name missing there simply adds 0.
  if (!MemInfoValue(text, "MemAvailable", &avail)) {
    uint64_t free = 0, buffers = 0, cached = 0;
    MemInfoValue(text, "MemFree", &free);
    MemInfoValue(text, "Buffers", &buffers);
    MemInfoValue(text, "Cached", &cached);
    avail = free + buffers + cached;
  }
  MemInfoValue(text, "SwapTotal", &swapTotal);
  MemInfoValue(text, "SwapFree", &swapFree);
  // Keeps the unsigned subtraction in the load formula from wrapping around.
  if (avail > total) avail = total;
  status->totalPhys = total;
  status->availPhys = avail;
  // With 8000 total and 2000 available this gives 6000 * 100 / 8000 = 75 percent, rounded down.
  status->memoryLoad = total == 0 ? 0 : static_cast<uint32_t>((total - avail) * 100 / total);
  // The page file's counterpart: memory and swap together.
  status->totalPageFile = total + swapTotal;
  status->availPageFile = avail + swapFree;
  status->totalVirtual = kUserAddressSpace;
  status->availVirtual = kUserAddressSpace;
  char self[8192];
  uint64_t used = 0;
  // When the process size cannot be read, the whole address space stays reported as available.
  if (ReadSmallFile("/proc/self/status", self, sizeof(self)) && MemInfoValue(self, "VmSize", &used) &&
      used < kUserAddressSpace) {
    status->availVirtual = kUserAddressSpace - used;
  }
  status->availExtendedVirtual = 0;
  return true;
}

OsVersion GetOsVersion() {
  OsVersion v{"Unknown", 0, 0, 0, {}};
  utsname u{};
  if (uname(&u) != 0) return v;
  v.system = u.sysname;
  unsigned major = 0, minor = 0, build = 0;
  // Parsing stops at the first mismatch: "6.1.0-13" gives 6, 1, 0, and a release with two numbers
  // leaves build at 0.
  std::sscanf(u.release, "%u.%u.%u", &major, &minor, &build);
  v.major = major;
  v.minor = minor;
  v.build = build;
  v.servicePack = u.version;
  return v;
}

std::string HostExecutablePath() {
  {
    std::lock_guard<std::mutex> lock(g_factsMutex);
    if (!g_testExecutable.empty()) return g_testExecutable;
  }
  return RealExecutablePath();
}

// Goes through HostExecutablePath, so a test override changes the name too. An empty path gives an
// empty name.
std::string HostExecutableName() {
  std::string path = HostExecutablePath();
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string CurrentFolder() {
  {
    std::lock_guard<std::mutex> lock(g_factsMutex);
    if (!g_testFolder.empty()) return g_testFolder;
  }
  char buf[PATH_MAX + 1];
  if (::getcwd(buf, sizeof(buf)) == nullptr) return {};
  return buf;
}

std::string LibraryFilePath() {
  Dl_info info{};
  // Looks up the function's own address, so the linker names the object this code was loaded from.
  // The test overrides have no effect here.
  if (dladdr(reinterpret_cast<void*>(&LibraryFilePath), &info) != 0 && info.dli_fname != nullptr &&
      info.dli_fname[0] != '\0') {
    char resolved[PATH_MAX + 1];
    if (::realpath(info.dli_fname, resolved) != nullptr) return resolved;
    // The main program is reported by the name it was started with, which may not resolve.
  }
  return RealExecutablePath();
}

void SetHostFactsForTest(const std::string& executablePath, const std::string& currentFolder) {
  std::lock_guard<std::mutex> lock(g_factsMutex);
  g_testExecutable = executablePath;
  g_testFolder = currentFolder;
}

}  // namespace qx
