// The system folder: where the system's own shared libraries live. A host process whose current
// folder is this one was started the way system services start their helpers.
#pragma once
#include <string>

namespace qx {

// "/usr/lib", or the folder a test put in its place. No trailing separator.
std::string SystemFolder();

// Test seam: replaces the system folder (an empty text restores it).
void SetSystemFolderForTest(const std::string& folder);

}  // namespace qx
