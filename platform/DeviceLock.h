// The named cross-process device lock.
//
// An exclusive flock on a lock file named after the lock name's letters and digits. The system
// releases it when its holder dies. A wait polls until its deadline (10 s unless tests shorten it).
//
// Lock files live in a folder made for them: /run/qxdrv (installed, group-owned, not writable by
// every user), else /run/lock/qxdrv, else a folder of the effective user's own. A lock file is
// opened without following links or blocking, and one that is not a regular file of the expected
// owner is refused, never waited on.
#pragma once
#include <cstdint>
#include <string>

namespace qx {

struct DeviceLock;

// Who can name the lock. A System lock keeps one stable file that every process of the machine
// opens. A Process lock belongs to a device only this process can reach (a virtual scanner): its
// file goes when the process's last handle on it is closed.
enum class DeviceLockScope { System, Process };

// Opens (creating) the lock file for `name`. Null when it cannot be opened; `why` then says why.
DeviceLock* DeviceLockOpen(const char* name, DeviceLockScope scope = DeviceLockScope::System,
                           std::string* why = nullptr);
// Takes the lock, waiting at most the deadline. True when taken. The lock is not recursive and
// belongs to the handle: a second handle in the same process waits like another process would.
bool DeviceLockAcquire(DeviceLock* lock);
void DeviceLockRelease(DeviceLock* lock);
void DeviceLockClose(DeviceLock* lock);
// The lock file's path (for logs and tests).
const char* DeviceLockPath(const DeviceLock* lock);

// The folder lock files go in now, with a trailing "/"; empty (and `why`) when none is usable.
std::string DeviceLockFolder(std::string* why = nullptr);

// Test seam: a folder that takes the place of the installed one (empty restores the search).
void SetDeviceLockFolderForTest(const std::string& folder);
// Test seam: the deadline of every wait, in milliseconds (default 10000).
void SetDeviceLockDeadline(uint32_t milliseconds);
uint32_t DeviceLockDeadline();

}  // namespace qx
