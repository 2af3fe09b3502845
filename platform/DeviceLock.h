// The named cross-process device lock.
//
// An exclusive flock on a lock file named after the lock name's letters and digits, in /run/lock
// when writable, else the temporary folder. The system releases it when its holder dies. A wait
// polls until its deadline (10 s unless tests shorten it).
#pragma once
#include <cstdint>

namespace qx {

struct DeviceLock;

// Opens (creating) the lock file for `name`. Null when it cannot be opened.
DeviceLock* DeviceLockOpen(const char* name);
// Takes the lock, waiting at most the deadline. True when taken. The lock is not recursive and
// belongs to the handle: a second handle in the same process waits like another process would.
bool DeviceLockAcquire(DeviceLock* lock);
void DeviceLockRelease(DeviceLock* lock);
void DeviceLockClose(DeviceLock* lock);
// The lock file's path (for logs and tests).
const char* DeviceLockPath(const DeviceLock* lock);

// Test seam: the deadline of every wait, in milliseconds (default 10000).
void SetDeviceLockDeadline(uint32_t milliseconds);
uint32_t DeviceLockDeadline();

}  // namespace qx
