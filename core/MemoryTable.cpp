// The table of memory blocks handed to the application.
#include "core/MemoryTable.h"

#include <cstring>
#include <new>

#include "platform/Alloc.h"
#include "platform/Sync.h"

namespace qx {

namespace {
// Keeps a list of heap blocks so that each can be freed singly, or all of them together at the
// end. A block enters the first free slot and leaves when its address is found again, both by a
// linear scan under the mutex. The array grows only when usedCount equals slotCount, so both
// counts must stay exact. Destruction comes last, with no other thread still using the table,
// because the mutex goes with it.
constexpr uint32_t kGrowth = 10;
}  // namespace

MemoryTable* MemTableCreate() {
  auto* table = new (std::nothrow) MemoryTable{};
  if (table == nullptr) return nullptr;
  HandleClear(&table->mutex);
  if (!MutexCreate(&table->mutex)) {
    delete table;
    return nullptr;
  }
  return table;
}

void* MemTableAlloc(MemoryTable* table, uint32_t size) {
  if (table == nullptr) return nullptr;
  MutexLock(&table->mutex);
  // Everything is obtained before the table changes, so a failure leaves it as it was.
  MemorySlot* grown = nullptr;
  if (table->usedCount == table->slotCount) {
    if (table->slotCount > UINT32_MAX - kGrowth) {
      MutexUnlock(&table->mutex);
      return nullptr;
    }
    // New slots arrive zeroed, which marks them free: a full table of 10 becomes one of 20 with
    // slots 10 to 19 open.
    grown = static_cast<MemorySlot*>(QxAllocZero(sizeof(MemorySlot) * (size_t{table->slotCount} + kGrowth)));
    if (grown == nullptr) {
      MutexUnlock(&table->mutex);
      return nullptr;
    }
  }
  void* block = QxAllocZero(size);
  if (block == nullptr) {
    QxFree(grown);
    MutexUnlock(&table->mutex);
    return nullptr;
  }
  if (grown != nullptr) {
    if (table->slotCount > 0) std::memcpy(grown, table->slots, sizeof(MemorySlot) * table->slotCount);
    QxFree(table->slots);
    table->slots = grown;
    table->slotCount += kGrowth;
  }
  // A free slot must exist here: either usedCount was below slotCount or the array has just grown.
  for (uint32_t i = 0; i < table->slotCount; ++i) {
    MemorySlot& slot = table->slots[i];
    if (slot.used == 0) {
      slot.block = block;
      slot.used = 1;
      ++table->usedCount;
      break;
    }
  }
  MutexUnlock(&table->mutex);
  return block;
}

void MemTableFree(MemoryTable* table, void* block) {
  if (table == nullptr || block == nullptr) return;
  MutexLock(&table->mutex);
  for (uint32_t i = 0; i < table->slotCount; ++i) {
    MemorySlot& slot = table->slots[i];
    if (slot.used != 0 && slot.block == block) {
      QxFree(slot.block);
      slot.block = nullptr;
      slot.used = 0;
      --table->usedCount;
      break;
    }
  }
  MutexUnlock(&table->mutex);
}

void MemTableDestroy(MemoryTable* table) {
  if (table == nullptr) return;
  MutexLock(&table->mutex);
  for (uint32_t i = 0; i < table->slotCount; ++i) {
    // MemTableFree nulls the pointer of a slot it clears, so this test keeps a returned block from
    // being freed twice.
    if (table->slots[i].block != nullptr) QxFree(table->slots[i].block);
  }
  QxFree(table->slots);
  table->slots = nullptr;
  table->slotCount = 0;
  table->usedCount = 0;
  MutexUnlock(&table->mutex);
  HandleClose(&table->mutex);
  delete table;
}

}  // namespace qx
