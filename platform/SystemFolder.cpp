// The system folder.
#include "platform/SystemFolder.h"

#include <mutex>

namespace qx {

namespace {
// Holds the folder override behind a mutex; readers get a copy, so a later change does not affect
// text already returned.
std::mutex g_folderMutex;
std::string g_testFolder;
}  // namespace

std::string SystemFolder() {
  std::lock_guard<std::mutex> lock(g_folderMutex);
  return g_testFolder.empty() ? std::string("/usr/lib") : g_testFolder;
}

void SetSystemFolderForTest(const std::string& folder) {
  std::lock_guard<std::mutex> lock(g_folderMutex);
  g_testFolder = folder;
}

}  // namespace qx
