// The memory table of the blocks handed to the application while the driver is started.
#include "core/DriverState.h"

#include <mutex>

#include "core/MemoryTable.h"

namespace qx {

namespace {

// Guards the table pointer: a termination may destroy the table while an export hands out a block.
std::mutex g_mutex;
MemoryTable* g_table = nullptr;

}  // namespace

void* DriverBlockAlloc(uint32_t size) {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_table != nullptr ? MemTableAlloc(g_table, size) : nullptr;
}

void DriverBlockFree(void* block) {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (g_table != nullptr) MemTableFree(g_table, block);
}

bool DriverMemoryTableExists() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_table != nullptr;
}

uint32_t DriverBlocksHeld() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_table != nullptr ? g_table->usedCount : 0;
}

bool DriverMemoryTableCreate() {
  std::lock_guard<std::mutex> lock(g_mutex);
  MemTableDestroy(g_table);
  g_table = MemTableCreate();
  return g_table != nullptr;
}

void DriverMemoryTableDestroy() {
  std::lock_guard<std::mutex> lock(g_mutex);
  MemTableDestroy(g_table);
  g_table = nullptr;
}

}  // namespace qx
