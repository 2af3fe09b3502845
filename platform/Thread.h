// Threads and handle slots.
//
// Every thread, event and mutex lives behind a Handle kept in a slot that belongs to the
// caller's record; an empty slot holds null. A thread handle is waitable, and may be waited on
// any number of times, from any thread, until it is closed.
#pragma once
#include <cstdint>

namespace qx {

struct PlatformObject;
using Handle = PlatformObject*;

using ThreadProc = uint32_t (*)(void* argument);

// Starts `proc(argument)` on a new thread with the default stack, running at once.
// Stores the handle in `*slot` and the thread id in `*threadId` (when not null).
// Returns true when the handle is valid.
bool CreateWorkerThread(Handle* slot, ThreadProc proc, void* argument, uint32_t* threadId);

// Waits without time limit for a thread to end or an event to be signalled (an auto-reset event
// is reset by the wait). Returns true when it was signalled; false for an empty slot.
bool WaitForHandle(Handle* slot);

// Waits at most `milliseconds`; true when signalled in time. For watchdogs and the few waits
// that have a deadline; the driver's own waits have none.
bool WaitForHandleTimeout(Handle* slot, uint32_t milliseconds);

// The last call of every thread procedure. Threads end by returning from their procedure, so
// this only marks the end for the reader; it never unwinds the stack.
void EndWorkerThread();

uint32_t CurrentThreadId();
uint32_t CurrentProcessId();

bool HandleIsValid(const Handle* slot);
// Sets the slot to null without closing the object.
void HandleClear(Handle* slot);
// Closes the object and clears the slot. Closing a thread handle does not stop the thread; a
// thread that is still running keeps its own reference until it ends. True when closing
// succeeded (an empty slot gives false).
bool HandleClose(Handle* slot);

// Sleeps for `milliseconds`, scaled by the test clock (see Clock.h).
void SleepMs(uint32_t milliseconds);

}  // namespace qx
