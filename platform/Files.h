// Files and folders.
//
// Paths use "/". A default Windows folder ("C:\", "C:\temp") maps to the temporary folder.
#pragma once
#include <cstdint>
#include <string>

namespace qx {

// The system's temporary folder ($TMPDIR or /tmp), with a trailing "/".
std::string TempFolder();

// Maps a folder setting to a usable folder: "C:\" and other drive paths become the temporary
// folder, "\" separators become "/", and a trailing "/" is appended.
std::string NormaliseFolder(const std::string& folder);

// Keeps only letters, digits, '-' and '_' of a name built from device data, so that a file
// named after it stays inside its folder.
std::string SanitizeFileName(const std::string& name);

bool FileExists(const char* path);
bool DeleteFilePath(const char* path);
// Creates a folder and its parents; true when it exists afterwards.
bool CreateFolder(const char* path);

// Appends bytes to a file, creating it; true when every byte was written. When the file was
// newly created, its creation time is recorded as now.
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
