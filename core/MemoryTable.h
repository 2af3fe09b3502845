// The table of memory blocks handed to the application.
//
// Every block the driver gives the application comes from here, so that QXMemFree can return
// one and QXTerminateDriver can free every block the application kept. Blocks are zeroed: no
// earlier heap content reaches the application. All operations hold the table's mutex.
#pragma once
#include <cstdint>

#include "platform/Thread.h"

namespace qx {

struct MemorySlot {
  uint32_t used;
  void* block;
};

struct MemoryTable {
  Handle mutex;
  MemorySlot* slots;   // grows by 10 slots at a time, never shrinks
  uint32_t slotCount;
  uint32_t usedCount;
};

// A table with its mutex, no slot array and both counts 0; null when it cannot be made.
MemoryTable* MemTableCreate();
// A zeroed block of `size` bytes listed in the first free slot; null when memory runs out, and
// the table is then as it was.
void* MemTableAlloc(MemoryTable* table, uint32_t size);
// Frees a block the table lists and clears its slot; any other pointer, a null block or a null
// table does nothing.
void MemTableFree(MemoryTable* table, void* block);
// Frees every listed block, the slot array, the mutex and the table itself.
void MemTableDestroy(MemoryTable* table);

}  // namespace qx
