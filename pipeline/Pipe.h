// The byte queue between two threads of a scan job.
//
// One thread writes, one thread at a time reads. The bytes live in a growing ring of 2 MiB
// blocks or, when the memory budget is too small for the pipe's minimum, in one spool file of
// the pipe's whole maximum size. Reads and writes block until their bytes can be taken or placed;
// the bytes are copied outside the lock, so reader and writer copy at the same time. Besides bytes
// the pipe counts the whole pages it holds, so that a writer can be held back by pages.
//
// No operation waits with a time limit. A reader that keeps reading always releases a blocked
// writer (and the other way round), whatever the sizes of the two sides' requests: a request that
// the ring cannot hold at once moves in pieces, and a reader takes what is there while the writer
// waits for room. A consumer that stops for good calls CloseReadEnd, which releases the producer.
#pragma once
#include <cstdint>

#include "platform/Sync.h"
#include "platform/Thread.h"

namespace qx {

struct SpoolFile;

constexpr int64_t kPipeBlockSize = 2097152;
// The status every pipe operation fails with after a spool-file read or write went wrong.
constexpr int32_t kPipeSpoolFailure = -2023;

// A node of the ring: the next node and the block's data (kPipeBlockSize bytes).
struct PipeBlock {
  PipeBlock* next;
  uint8_t* data;
};

class Pipe {
 public:
  Pipe() = default;
  ~Pipe() { DestroyPipe(); }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;

  // Makes the pipe with the job's two batch limits: the share of free memory it may take
  // (memoryUsageDivider) and the hard limit above which it spools to disk. False when its storage
  // cannot be had; FailureText() then says why ("bad allocation", or a spool-file text, the disk
  // one beginning "DISK_FULL"). The pipe may be destroyed or initialised again after a failure.
  bool InitPipe(uint32_t memoryUsageDivider, int64_t diskModeHardLimit, uint64_t minimumSize,
                uint64_t maximumSize);
  const char* FailureText() const { return failureText_; }

  // Places all n bytes, growing the ring while it is below its maximum, waiting for room as
  // needed. False only when the pipe has failed (Status()); after CloseReadEnd the bytes are
  // dropped and the result is true.
  bool Write(uint32_t count, const void* source);
  // Places `firstCount` bytes and then `secondCount` bytes, as two Writes would (same results),
  // but when the pipe has room for both at once the reader sees them arrive together: a reader
  // waiting for the first (a packet header) is woken once, with its payload already there.
  bool WriteGather(uint32_t firstCount, const void* first, uint32_t secondCount,
                   const void* second);
  // Takes n bytes into the destination, or skips them when it is null. Waits for them, unless the
  // end flag is set: then too few bytes give false with nothing taken. False also when the pipe
  // has failed or its read end is closed.
  bool Read(uint32_t count, void* destination);

  // The reader's view of the next bytes in place, without copying them out: waits for bytes as
  // Read does, then gives the address and length of the longest run of the next bytes that lies
  // in one piece of memory, at most `count` (never 0). The bytes stay in the pipe, unmoved and
  // unwritten, until ReleaseView takes the first `taken` of them (any number up to the length,
  // 0 too); the reader makes no other read meanwhile. False, with nothing held, when the pipe
  // failed or its read end is closed, and always in spool mode (IsDiskMode), which has no memory
  // to show: such a pipe is read with Read.
  bool ReadView(uint32_t count, const uint8_t** bytes, uint32_t* length);
  void ReleaseView(uint32_t taken);

  // Blocks until at least `size` bytes are free (never more than the pipe can hold now).
  void WaitFree(int64_t size);
  // Blocks while more than `page` whole pages are in the pipe; the writer is let go once the
  // count is down to `page` and `size` bytes are free.
  void WaitFreeAndPageCount(int64_t size, uint32_t page);
  // The room the pipe can still offer, growth included, is below its minimum, or it holds its
  // page limit.
  bool IsHighUsage();
  // Blocks until the pipe is low again (see IsHighUsage).
  void WaitLowUsage();
  bool IsBufferFull(uint32_t size);
  // Adds one block, past the maximum if need be; unread bytes are never split. False when memory
  // cannot be had (or in spool mode, whose file has its whole size from the start).
  bool EnlargeBuffer();

  void SetMaximumPageCount(uint32_t pages);
  void IncreasePageCount();
  // One page fewer (never below 0); may let a writer go.
  void DecreasePageCount();

  // The reader's switch for a header read that must not wait.
  void SetEndFlag(bool on);
  // The consumer takes nothing more: a blocked writer is let go, later writes are dropped and
  // every wait returns at once. For the job end, so that no producer stays blocked on a pipe that
  // nobody will read again.
  void CloseReadEnd();
  // 0, or kPipeSpoolFailure once a spool-file transfer failed; every later operation then fails
  // at once and every waiter is let go.
  int32_t Status();

  // Releases the storage, the lock and the events. Safe to call more than once.
  void DestroyPipe();

  // Observers, each taken under the lock.
  int64_t TotalBufferSize();
  int64_t FreeSize();
  int64_t DataSize();
  int64_t MaximumAllocateSize();
  int64_t MinimizeAllocateSize();
  uint32_t PageCount();
  uint32_t MaximumPageCount();
  bool IsDiskMode();
  uint32_t BlockCount();
  // A reader, or a writer, is held in a wait that only the other side's work ends (for the
  // writer: room, pages, or EnlargeBuffer waiting for the reader to let go of its bytes).
  bool ReaderWaiting();
  bool WriterWaiting();

 private:
  struct Position {
    PipeBlock* block;
    int64_t offset;
  };

  void Lock();
  void Unlock();
  unsigned Id() const;
  void SetSize(uint64_t minimumSize, uint64_t maximumSize);
  bool Reset();
  void FreePipeStorage();
  bool CreateSpoolFile(int64_t size);
  void CloseSpoolFile();
  bool SpoolRead(int64_t offset, void* bytes, uint32_t count);
  bool SpoolWrite(int64_t offset, const void* bytes, uint32_t count);
  PipeBlock* NewBlock();
  static void FreeBlock(PipeBlock* block);
  void RewindIfEmpty();
  void GrowForWrite(int64_t count);
  bool InsertAfterWriteBlock();
  // Moves `count` bytes between the caller and the storage from `pos` on; false on a spool error.
  bool CopyIn(Position* pos, const uint8_t* source, int64_t count);
  bool CopyOut(Position* pos, uint8_t* destination, int64_t count);
  void Advance(Position* pos, int64_t count) const;
  // Under the lock: decides whether the waiting writer may go (clearing its wait) and returns it.
  bool ApplyWriterWakeRule();
  bool ReleaseWaitingReaderForPartialRead();
  void Fail();
  void WaitForWriteReady();
  void WaitForReadReady();
  bool Gone() const { return failed_ || readEndClosed_; }

  PipeBlock* head_ = nullptr;
  int64_t totalBufferSize_ = 0;
  int64_t freeSize_ = 0;
  int64_t dataSize_ = 0;
  int64_t maximumAllocateSize_ = 0;
  int64_t minimizeAllocateSize_ = 0;
  int64_t blockSize_ = 0;
  uint32_t memoryUsageDivider_ = 0;
  uint64_t diskModeHardLimit_ = 0;
  Position read_{nullptr, 0};
  Position write_{nullptr, 0};
  Handle readReady_ = nullptr;
  Handle writeReady_ = nullptr;
  int64_t readWaitSize_ = 0;
  int64_t writeWaitSize_ = 0;
  Handle mutex_ = nullptr;
  SpoolFile* spool_ = nullptr;
  uint8_t diskMode_ = 0;
  CritSec fileLock_;
  int64_t memoryBudget_ = 0;
  uint32_t maximumPageCount_ = 0;
  uint32_t pageCount_ = 0;
  uint32_t waitPage_ = 0;
  uint8_t endFlag_ = 0;

  // Which waits are armed: the writer (in Write, WaitFree or WaitFreeAndPageCount), its page
  // condition, and EnlargeBuffer waiting for the reader to finish a copy.
  bool writerWaiting_ = false;
  bool waitPageArmed_ = false;
  bool waitReaderIdle_ = false;
  bool readerCopying_ = false;
  int64_t viewLength_ = 0;  // the bytes ReadView holds for the reader
  bool failed_ = false;
  bool readEndClosed_ = false;
  bool created_ = false;
  const char* failureText_ = "";
};

}  // namespace qx
