// The memory table of the blocks handed to the application while the driver is started.
#include "frame/DriverState.h"

#include <mutex>
#include <vector>

#include "platform/Alloc.h"

namespace qx {

namespace {

// Interim table: the blocks handed out, until the driver's memory table is linked in.
struct BlockTable {
  std::mutex mutex;
  bool exists = false;
  std::vector<void*> blocks;
};

BlockTable& Table() {
  static BlockTable table;
  return table;
}

}  // namespace

void* DriverBlockAlloc(uint32_t size) {
  BlockTable& t = Table();
  std::lock_guard<std::mutex> lock(t.mutex);
  if (!t.exists) return nullptr;
  void* block = QxAlloc(size);
  if (block == nullptr) return nullptr;
  try {
    t.blocks.push_back(block);
  } catch (...) {
    QxFree(block);
    return nullptr;
  }
  return block;
}

void DriverBlockFree(void* block) {
  if (block == nullptr) return;
  BlockTable& t = Table();
  std::lock_guard<std::mutex> lock(t.mutex);
  for (auto it = t.blocks.begin(); it != t.blocks.end(); ++it) {
    if (*it == block) {
      QxFree(block);
      t.blocks.erase(it);
      return;
    }
  }
}

bool DriverMemoryTableExists() {
  BlockTable& t = Table();
  std::lock_guard<std::mutex> lock(t.mutex);
  return t.exists;
}

uint32_t DriverBlocksHeld() {
  BlockTable& t = Table();
  std::lock_guard<std::mutex> lock(t.mutex);
  return static_cast<uint32_t>(t.blocks.size());
}

bool DriverMemoryTableCreate() {
  DriverMemoryTableDestroy();
  BlockTable& t = Table();
  std::lock_guard<std::mutex> lock(t.mutex);
  t.exists = true;
  return true;
}

void DriverMemoryTableDestroy() {
  BlockTable& t = Table();
  std::lock_guard<std::mutex> lock(t.mutex);
  for (void* block : t.blocks) QxFree(block);
  t.blocks.clear();
  t.exists = false;
}

}  // namespace qx
