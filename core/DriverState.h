// Process-wide state of a started driver besides the device manager: the memory table of the
// blocks handed to the application.
#pragma once
#include <cstdint>

namespace qx {

// Blocks from the current memory table; null when the driver is not started or memory is short.
void* DriverBlockAlloc(uint32_t size);
// Returns a block to the current memory table; a block it does not list, or null, does nothing.
void DriverBlockFree(void* block);
bool DriverMemoryTableExists();
// Blocks the table holds now (for checks that nothing is lost).
uint32_t DriverBlocksHeld();

// Creates a new memory table in place of the current one (whose blocks are freed). False when
// it cannot be made.
bool DriverMemoryTableCreate();
// Frees every block still held and the table.
void DriverMemoryTableDestroy();

}  // namespace qx
