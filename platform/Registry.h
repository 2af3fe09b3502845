// The registry stand-in: values under HKEY_LOCAL_MACHINE and HKEY_CURRENT_USER.
//
// Production backing is one text file per hive in the Windows registry export syntax:
//   [HKEY_LOCAL_MACHINE\Software\Fennory\TWAIN]
//   "SAVEPATH"="/var/log/qxdrv/"
//   "DEBUGLEVEL"=dword:00000003
// The machine file is $QXDRV_MACHINE_REGISTRY (default /etc/qxdrv/registry.reg), the user file
// $QXDRV_USER_REGISTRY (default $XDG_CONFIG_HOME/qxdrv/registry.reg, or ~/.config/...).
// The variables are read through EnvironmentValue: a privileged process takes none of them from
// its caller. A file is parsed once and again only when it changed; one that is not a regular
// file of at most 1 MiB is not read (a FIFO is never waited on).
// A missing file is a missing key. Key paths compare without regard to case and use "\".
// Creating a key never writes a file. Tests switch to an in-memory registry.
#pragma once
#include <cstdint>
#include <string>

namespace qx {

enum class Hive { LocalMachine, CurrentUser };

struct RegKeyData;
using RegKey = RegKeyData*;

// Opens an existing key; null when it does not exist.
RegKey RegOpenKey(Hive hive, const char* path);
// Opens a key, creating it (in memory only) when missing; never null.
RegKey RegCreateKey(Hive hive, const char* path);
void RegCloseKey(RegKey key);

// Reads a text value into `out` (at most `capacity` bytes with its terminating zero; a longer
// value is cut and still terminated). False when the value is missing or not text.
bool RegQueryString(RegKey key, const char* name, char* out, uint32_t capacity);
// Reads a 32-bit value. False when missing or not a dword.
bool RegQueryDword(RegKey key, const char* name, uint32_t* out);

// Test seams: an in-memory registry replaces both files until RegUseFiles(). Values are set or
// whole hives loaded from export-syntax text.
void RegUseMemory();
void RegUseFiles();
void RegClearMemory();
void RegSetString(Hive hive, const char* path, const char* name, const char* value);
void RegSetDword(Hive hive, const char* path, const char* name, uint32_t value);
// Parses export-syntax text into the in-memory hive (keys named with their hive root).
bool RegLoadText(const std::string& text);

}  // namespace qx
