// Facts about the system and the host process.
#pragma once
#include <cstdint>
#include <string>

namespace qx {

struct MemoryStatus {
  uint32_t memoryLoad;  // percent in use
  uint64_t totalPhys, availPhys, totalPageFile, availPageFile, totalVirtual, availVirtual,
      availExtendedVirtual;
};
// From /proc/meminfo; false when it cannot be read (the record is then zeroed).
bool GetMemoryStatus(MemoryStatus* status);

struct OsVersion {
  std::string system;  // the kernel's name ("Linux")
  uint32_t major, minor, build;
  std::string servicePack;  // the kernel's version text
};
OsVersion GetOsVersion();

// The host process's executable (full path and file name) and current folder.
std::string HostExecutablePath();
std::string HostExecutableName();
std::string CurrentFolder();
// The file holding the driver code (the shared library, or the executable when linked in).
std::string LibraryFilePath();

// Test seam: replaces the host facts (empty strings restore the real ones).
void SetHostFactsForTest(const std::string& executablePath, const std::string& currentFolder);

}  // namespace qx
