// The pipe: a ring of 2 MiB blocks or a spool file, one writer, one reader.
#include "pipeline/Pipe.h"

#include <algorithm>
#include <cstring>

#include "core/Log.h"
#include "platform/Alloc.h"
#include "platform/SpoolFile.h"
#include "platform/System.h"

namespace qx {

namespace {

// Sizes beyond this are refused by every budget anyway; the cap keeps the rounding in range.
constexpr uint64_t kSizeCap = uint64_t{1} << 52;

// Adds one block beyond the whole blocks in size, so the result is never zero and an exact
// multiple still gains a block: 0 gives 2 MiB, 3 MiB gives 4 MiB, 4 MiB gives 6 MiB.
int64_t RoundToBlocks(uint64_t size) {
  uint64_t capped = std::min(size, kSizeCap);
  return static_cast<int64_t>((capped / kPipeBlockSize + 1) * kPipeBlockSize);
}

long long LL(int64_t v) { return static_cast<long long>(v); }

}  // namespace

// The low 32 bits of the object's address, used to tell the pipes apart in the log lines.
unsigned Pipe::Id() const { return static_cast<unsigned>(reinterpret_cast<uintptr_t>(this)); }

void Pipe::Lock() { MutexLock(&mutex_); }
void Pipe::Unlock() { MutexUnlock(&mutex_); }

// Sets the pipe up from nothing, also when it was in use before. The budget must be known before
// Reset, which compares it with the rounded minimum to choose between memory and spool file. On
// failure the pipe is destroyed again, but failureText_ keeps the reason for the caller.
bool Pipe::InitPipe(uint32_t memoryUsageDivider, int64_t diskModeHardLimit, uint64_t minimumSize,
                    uint64_t maximumSize) {
  DestroyPipe();
  failureText_ = "";
  memoryUsageDivider_ = memoryUsageDivider;
  // A limit of zero or less makes the budget 0. The rounded minimum is at least one block, so such
  // a pipe ends up in disk mode.
  diskModeHardLimit_ = diskModeHardLimit > 0 ? static_cast<uint64_t>(diskModeHardLimit) : 0;

  // GetMemoryBudget: the hard limit, lowered to the share of the free memory. A system that
  // cannot tell its free memory is held to the hard limit alone.
  uint64_t budget = diskModeHardLimit_;
  MemoryStatus status{};
  if (GetMemoryStatus(&status)) {
    uint64_t divider = memoryUsageDivider_ != 0 ? memoryUsageDivider_ : 1;
    budget = std::min(budget, status.availPhys / divider);
  }
  memoryBudget_ = static_cast<int64_t>(std::min(budget, kSizeCap));

  head_ = nullptr;
  totalBufferSize_ = freeSize_ = dataSize_ = 0;
  maximumAllocateSize_ = minimizeAllocateSize_ = blockSize_ = 0;
  maximumPageCount_ = pageCount_ = waitPage_ = 0;
  endFlag_ = 0;
  writerWaiting_ = waitPageArmed_ = waitReaderIdle_ = readerCopying_ = false;
  viewLength_ = 0;
  // Nothing else clears these two flags: after a spool failure or a closed read end the pipe stays
  // out of use until the next InitPipe. Reset leaves them as they are.
  failed_ = readEndClosed_ = false;
  spool_ = nullptr;
  diskMode_ = 0;
  if (!MutexCreate(&mutex_) || !EventCreate(&readReady_) || !EventCreate(&writeReady_) ||
      !CritSecInit(&fileLock_)) {
    failureText_ = "bad allocation";
    // DestroyPipe returns at once while created_ is false, so the flag has to be set before the
    // cleanup.
    created_ = true;
    DestroyPipe();
    return false;
  }
  created_ = true;
  SetSize(minimumSize, maximumSize);
  if (!Reset()) {
    DestroyPipe();
    return false;
  }
  return true;
}

// Only records the limits; storage changes at the next Reset. The maximum is never below the
// minimum.
void Pipe::SetSize(uint64_t minimumSize, uint64_t maximumSize) {
  minimizeAllocateSize_ = RoundToBlocks(minimumSize);
  maximumAllocateSize_ = std::max(RoundToBlocks(maximumSize), minimizeAllocateSize_);
  PrintLog(2, "Pipe=%x Allocate size = %lld ~ %lld", Id(), LL(minimizeAllocateSize_),
           LL(maximumAllocateSize_));
}

PipeBlock* Pipe::NewBlock() {
  auto* block = static_cast<PipeBlock*>(QxAlloc(sizeof(PipeBlock)));
  if (block == nullptr) return nullptr;
  block->data = static_cast<uint8_t*>(QxAlloc(kPipeBlockSize));
  if (block->data == nullptr) {
    QxFree(block);
    return nullptr;
  }
  block->next = nullptr;
  return block;
}

void Pipe::FreeBlock(PipeBlock* block) {
  if (block == nullptr) return;
  QxFree(block->data);
  QxFree(block);
}

// Throws away the contents and builds the storage anew. Reads and writes then start at the same
// position with no data. The mode follows from the budget: with a rounded minimum of 12 MiB, a
// budget of 10 MiB gives a spool file and one of 16 MiB gives a ring in memory.
bool Pipe::Reset() {
  pageCount_ = 0;
  waitPage_ = 0;
  FreePipeStorage();
  if (memoryBudget_ < minimizeAllocateSize_) {
    // Disk mode: one spool file of the whole maximum; the "block" is the file.
    minimizeAllocateSize_ = maximumAllocateSize_;
    blockSize_ = maximumAllocateSize_;
    head_ = nullptr;
    if (!CreateSpoolFile(maximumAllocateSize_)) return false;
    totalBufferSize_ = freeSize_ = maximumAllocateSize_;
  } else {
    // The budget is at least the minimum in this branch, so lowering the maximum to it cannot
    // bring it below the minimum.
    maximumAllocateSize_ = std::min(maximumAllocateSize_, memoryBudget_);
    blockSize_ = kPipeBlockSize;
    // The ring starts with two blocks even when the minimum is one. GrowForWrite relies on this:
    // with a second block present, the successor of the write block is never the write block
    // itself.
    PipeBlock* first = NewBlock();
    PipeBlock* second = first != nullptr ? NewBlock() : nullptr;
    if (second == nullptr) {
      FreeBlock(first);
      failureText_ = "bad allocation";
      return false;
    }
    first->next = second;
    second->next = first;
    head_ = first;
    totalBufferSize_ = 2 * kPipeBlockSize;
    PipeBlock* last = second;
    // Each new block goes between the last one and the first, so the ring is closed at every step
    // and FreePipeStorage can free a half-built one. A minimum of 12 MiB adds four blocks to the
    // first two.
    while (totalBufferSize_ < minimizeAllocateSize_) {
      PipeBlock* block = NewBlock();
      if (block == nullptr) {
        FreePipeStorage();
        failureText_ = "bad allocation";
        return false;
      }
      block->next = last->next;
      last->next = block;
      last = block;
      totalBufferSize_ += kPipeBlockSize;
    }
    freeSize_ = totalBufferSize_;
  }
  dataSize_ = 0;
  // Equal positions mean either an empty or a completely full pipe; only dataSize_ tells the two
  // apart. In disk mode the block pointer is null and the offset counts within the file.
  read_ = {head_, 0};
  write_ = {head_, 0};
  readWaitSize_ = writeWaitSize_ = 0;
  PrintLog(2, "Pipe=%x Reset Total=%lld Free=%lld Data=%lld", Id(), LL(totalBufferSize_),
           LL(freeSize_), LL(dataSize_));
  return true;
}

// Frees the ring and closes the spool file, whichever exists. The head block goes last because its
// address is what ends the walk. The wait states are not touched and nobody is woken.
void Pipe::FreePipeStorage() {
  if (head_ != nullptr) {
    PipeBlock* block = head_->next;
    while (block != head_) {
      PipeBlock* next = block->next;
      FreeBlock(block);
      block = next;
    }
    FreeBlock(head_);
    head_ = nullptr;
  }
  CloseSpoolFile();
  totalBufferSize_ = freeSize_ = dataSize_ = 0;
  read_ = write_ = {nullptr, 0};
}

bool Pipe::CreateSpoolFile(int64_t size) {
  SpoolFailure why = SpoolFailure::kNone;
  spool_ = SpoolFileCreate(static_cast<uint64_t>(size), &why);
  if (spool_ == nullptr) {
    // The job start reports the step's own text; only a refused reservation says the disk is full.
    switch (why) {
      case SpoolFailure::kTempPath: failureText_ = "Can not get temp path"; break;
      case SpoolFailure::kCreate: failureText_ = "Can not create temp file"; break;
      case SpoolFailure::kFilePointer: failureText_ = "Set file pointer error"; break;
      default: failureText_ = "DISK_FULL:Set End of File Error"; break;
    }
    return false;
  }
  diskMode_ = 1;
  return true;
}

void Pipe::CloseSpoolFile() {
  if (spool_ != nullptr) SpoolFileClose(spool_);
  spool_ = nullptr;
}

// Read and Write copy without holding the pipe's mutex, so both can reach the spool file at the
// same time. fileLock_ lets one transfer through at a time.
bool Pipe::SpoolRead(int64_t offset, void* bytes, uint32_t count) {
  CritSecGuard guard(&fileLock_);
  return SpoolFileRead(spool_, static_cast<uint64_t>(offset), bytes, count);
}

bool Pipe::SpoolWrite(int64_t offset, const void* bytes, uint32_t count) {
  CritSecGuard guard(&fileLock_);
  return SpoolFileWrite(spool_, static_cast<uint64_t>(offset), bytes, count);
}

// Moves a position forward and wraps it as soon as it touches the block's end, so an offset is
// always below blockSize_ and the callers' pieces are never empty. From 10 bytes before the end, a
// step of 30 lands at offset 20 of the next block. In disk mode the file is the only block, and
// the offset goes back to 0.
void Pipe::Advance(Position* pos, int64_t count) const {
  while (count > 0) {
    int64_t piece = std::min(blockSize_ - pos->offset, count);
    count -= piece;
    pos->offset += piece;
    if (pos->offset == blockSize_) {
      pos->offset = 0;
      if (diskMode_ == 0) pos->block = pos->block->next;
    }
  }
}

// Works on the caller's copy of the position and leaves the counters alone, so it can run without
// the mutex; the caller publishes the position afterwards. The counts come from 32-bit arguments,
// so the cast of a piece loses nothing.
bool Pipe::CopyIn(Position* pos, const uint8_t* source, int64_t count) {
  while (count > 0) {
    int64_t piece = std::min(blockSize_ - pos->offset, count);
    if (diskMode_ != 0) {
      PrintLog(2, "Pipe=%x file Write to offset %lld size=%lld", Id(), LL(pos->offset), LL(piece));
      if (!SpoolWrite(pos->offset, source, static_cast<uint32_t>(piece))) return false;
    } else {
      PrintLog(2, "Pipe=%x Memory Write Copy to %x+%lld size=%lld", Id(),
               static_cast<unsigned>(reinterpret_cast<uintptr_t>(pos->block)), LL(pos->offset),
               LL(piece));
      std::memcpy(pos->block->data + pos->offset, source, static_cast<size_t>(piece));
    }
    source += piece;
    Advance(pos, piece);
    count -= piece;
  }
  return true;
}

// The reading twin of CopyIn: it advances only the caller's position, and the space stays occupied
// until the caller adjusts the counters.
bool Pipe::CopyOut(Position* pos, uint8_t* destination, int64_t count) {
  while (count > 0) {
    int64_t piece = std::min(blockSize_ - pos->offset, count);
    if (diskMode_ != 0) {
      PrintLog(2, "Pipe=%x Read file from offset %lld size=%lld", Id(), LL(pos->offset), LL(piece));
      if (!SpoolRead(pos->offset, destination, static_cast<uint32_t>(piece))) return false;
    } else {
      PrintLog(2, "Pipe=%x Read Copy from %x+%lld size=%lld", Id(),
               static_cast<unsigned>(reinterpret_cast<uintptr_t>(pos->block)), LL(pos->offset),
               LL(piece));
      std::memcpy(destination, pos->block->data + pos->offset, static_cast<size_t>(piece));
    }
    destination += piece;
    Advance(pos, piece);
    count -= piece;
  }
  return true;
}

// Needs the mutex, and a write block without unread bytes ahead of the write position.
// GrowForWrite checks that before it calls.
bool Pipe::InsertAfterWriteBlock() {
  PipeBlock* block = NewBlock();
  if (block == nullptr) return false;
  block->next = write_.block->next;
  write_.block->next = block;
  totalBufferSize_ += kPipeBlockSize;
  freeSize_ += kPipeBlockSize;
  return true;
}

// Adds blocks until the write fits or the maximum is reached, with the mutex held. It may stop
// short: on a full ring, on a failed allocation, or where a block cannot be inserted. The caller
// must therefore look at freeSize_ again.
void Pipe::GrowForWrite(int64_t count) {
  if (diskMode_ != 0) return;
  while (totalBufferSize_ < maximumAllocateSize_) {
    PipeBlock* writeBlock = write_.block;
    if (writeBlock == read_.block &&
        (write_.offset < read_.offset || (write_.offset == read_.offset && dataSize_ != 0))) {
      // A block inserted here would split the unread bytes ahead of the write position.
      if (read_.offset - write_.offset < count) {
        PrintLog(2,
                 "Pipe=%x write & read in same block %x, Write offset %lld Read offset %lld data "
                 "size %lld",
                 Id(), static_cast<unsigned>(reinterpret_cast<uintptr_t>(writeBlock)),
                 LL(write_.offset), LL(read_.offset), LL(count));
        PrintLog(2, "graw size skipped (Need wait), write & read in same block and may overran "
                    "existed data");
      }
      return;
    }
    // The free bytes at the front of the reader's block do not count here, because once the writer
    // enters that block nothing can be inserted any more. With 0.5 MiB left in the write block and
    // 1 MiB to write, a block is added first. An exact fit adds one too, since Advance would step
    // into the reader's block.
    if (writeBlock->next == read_.block) {
      if (blockSize_ - write_.offset > count) return;
    } else if (freeSize_ >= count) {
      return;
    }
    if (!InsertAfterWriteBlock()) return;
    PrintLog(2, "Pipe=%x Write graw size Total=%lld Free=%lld Data=%lld", Id(),
             LL(totalBufferSize_), LL(freeSize_), LL(dataSize_));
  }
}

void Pipe::RewindIfEmpty() {
  // An empty ring starts over at the beginning of the block the reader stands in, so that a
  // reader that keeps up keeps the writer in the same few warm blocks instead of walking the
  // whole ring through cold memory. Only the writer moves the write position, and an empty pipe
  // has no reader copy or view in progress.
  if (diskMode_ != 0 || dataSize_ != 0 || readerCopying_ || read_.block == nullptr) return;
  // The counters need no change: with no data, freeSize_ already equals totalBufferSize_ wherever
  // the positions stand.
  read_.offset = 0;
  write_ = read_;
}

// Decides under the mutex whether the waiting writer may go on; the caller sets the event when
// this returns true. Room and page count must both be reached: after WaitFreeAndPageCount(4 MiB,
// 1), 6 MiB free with two pages left does not wake it, but the drop to one page does. The request
// is cleared, so one wait gets one wake-up.
bool Pipe::ApplyWriterWakeRule() {
  if (!writerWaiting_) return false;
  PrintLog(2, "Pipe=%x wait size=%lld wait page=%d  FreeSize=%lld PageCount=%d", Id(),
           LL(writeWaitSize_), waitPageArmed_ ? static_cast<int>(waitPage_) : 0, LL(freeSize_),
           static_cast<int>(pageCount_));
  bool spaceReached = freeSize_ >= writeWaitSize_;
  bool pagesReached = !waitPageArmed_ || pageCount_ <= waitPage_;
  if (!spaceReached || !pagesReached) return false;
  writerWaiting_ = false;
  writeWaitSize_ = 0;
  waitPageArmed_ = false;
  waitPage_ = 0;
  PrintLog(2, "Pipe=%x Set write data ready", Id());
  return true;
}

// Example: the ring is at its 4 MiB maximum and holds 3 MiB, the reader waits for 4 MiB and the
// writer for 2 MiB. Neither could go on, so the reader is let go and takes the 3 MiB.
bool Pipe::ReleaseWaitingReaderForPartialRead() {
  // A reader that waits for more bytes than are there takes what there is while the writer
  // waits for room, so that neither side waits on the other.
  if (readWaitSize_ == 0 || dataSize_ == 0) return false;
  readWaitSize_ = 0;
  return true;
}

// The caller must have set writerWaiting_ and its sizes before. The reader released here looks at
// writerWaiting_ to see that it may take a partial piece; without it, it would wait again.
void Pipe::WaitForWriteReady() {
  if (ReleaseWaitingReaderForPartialRead()) EventSet(&readReady_);
  WaitEventUnderMutex(&writeReady_, &mutex_);
}

void Pipe::WaitForReadReady() { WaitEventUnderMutex(&readReady_, &mutex_); }

// Called with the mutex held. failed_ is set before the events, so that whoever wakes up sees the
// failure, and both sides are released because no further transfer would wake them.
void Pipe::Fail() {
  failed_ = true;
  PrintLog(2, "Pipe=%x spool file transfer failed", Id());
  if (writerWaiting_ || waitReaderIdle_) {
    writerWaiting_ = waitPageArmed_ = waitReaderIdle_ = false;
    writeWaitSize_ = 0;
    EventSet(&writeReady_);
  }
  if (readWaitSize_ != 0) {
    readWaitSize_ = 0;
    EventSet(&readReady_);
  }
}

// Returns once all bytes are in the pipe, dropped because the read end is closed (also true), or
// lost to a spool failure (false). For a 5 MiB write into an empty ring that cannot grow past 4
// MiB, the first pass stores 4 MiB. The remaining 1 MiB now fits the ring, so it waits until 1 MiB
// is free and is stored in one piece.
bool Pipe::Write(uint32_t count, const void* source) {
  PrintLog(2, "Pipe=%x Write==>", Id());
  if (!created_) return false;
  const auto* bytes = static_cast<const uint8_t*>(source);
  int64_t remaining = count;
  bool ok = true;
  Lock();
  PrintLog(2, "Pipe=%x Write Total=%lld Free=%lld Data=%lld", Id(), LL(totalBufferSize_),
           LL(freeSize_), LL(dataSize_));
  while (remaining > 0) {
    if (failed_) {
      ok = false;
      break;
    }
    if (readEndClosed_) break;  // nobody reads: the bytes go nowhere
    RewindIfEmpty();
    GrowForWrite(remaining);
    int64_t piece;
    if (freeSize_ >= remaining) {
      piece = remaining;
    } else if (remaining > totalBufferSize_ && freeSize_ > 0) {
      piece = freeSize_;  // more than the ring holds: write what fits, then wait for the rest
    } else {
      // Room for the whole write, or, for a write the ring cannot hold, for half the ring.
      writeWaitSize_ = remaining <= totalBufferSize_ ? remaining : std::max<int64_t>(totalBufferSize_ / 2, 1);
      writerWaiting_ = true;
      PrintLog(2, "Pipe=%x Need to wait free for size=%lld", Id(), LL(writeWaitSize_));
      // After the wake-up the loop starts over, since the reason may have been room, a failure or
      // a closed read end.
      WaitForWriteReady();
      continue;
    }
    // The copy runs without the mutex so that the reader can work meanwhile. The reader goes by
    // dataSize_, so it cannot see these bytes until the counters change below.
    Position pos = write_;
    Unlock();
    PrintLog(2, "Pipe=%x start to write data", Id());
    bool copied = CopyIn(&pos, bytes, piece);
    Lock();
    if (!copied) {
      Fail();
      ok = false;
      break;
    }
    write_ = pos;
    dataSize_ += piece;
    freeSize_ -= piece;
    remaining -= piece;
    bytes += piece;
    PrintLog(2, "Pipe=%x Write after write free space Total=%lld Free=%lld Data=%lld", Id(),
             LL(totalBufferSize_), LL(freeSize_), LL(dataSize_));
    PrintLog(2, "Pipe=%x Write read wait size=%lld", Id(), LL(readWaitSize_));
    // A reader that wants more than is there now sleeps on. If the writer then has to wait for
    // room, WaitForWriteReady lets that reader go.
    if (readWaitSize_ != 0 && dataSize_ >= readWaitSize_) {
      readWaitSize_ = 0;
      PrintLog(2, "Pipe=%x Set read data ready", Id());
      EventSet(&readReady_);
    }
  }
  Unlock();
  PrintLog(2, "Pipe=%x Write<==", Id());
  return ok;
}

// Stores two pieces as one step: when both fit, the reader sees them arrive together and is woken
// at most once. When they do not, two plain writes follow, and the reader may then see the first
// piece before the second.
bool Pipe::WriteGather(uint32_t firstCount, const void* first, uint32_t secondCount,
                       const void* second) {
  if (!created_) return false;
  const int64_t total = static_cast<int64_t>(firstCount) + secondCount;
  Lock();
  if (!Gone()) {
    RewindIfEmpty();
    GrowForWrite(total);
  }
  if (Gone() || freeSize_ < total) {
    // No room for both now (or nobody reads): the plain writes wait, move in pieces or drop.
    Unlock();
    return Write(firstCount, first) && Write(secondCount, second);
  }
  Position pos = write_;
  Unlock();
  const bool copied = CopyIn(&pos, static_cast<const uint8_t*>(first), firstCount) &&
                      CopyIn(&pos, static_cast<const uint8_t*>(second), secondCount);
  Lock();
  if (!copied) {
    Fail();
    Unlock();
    return false;
  }
  write_ = pos;
  dataSize_ += total;
  freeSize_ -= total;
  if (readWaitSize_ != 0 && dataSize_ >= readWaitSize_) {
    readWaitSize_ = 0;
    EventSet(&readReady_);
  }
  Unlock();
  return true;
}

// Takes count bytes in order, or skips them when destination is null. A false result can come
// after some pieces were already taken, so the buffer may be partly filled and the read position
// moved.
bool Pipe::Read(uint32_t count, void* destination) {
  PrintLog(2, "Pipe=%x Read==>", Id());
  if (!created_) return false;
  auto* bytes = static_cast<uint8_t*>(destination);
  int64_t remaining = count;
  bool ok = true;
  Lock();
  while (remaining > 0) {
    PrintLog(2, "Pipe=%x Read Total=%lld Free=%lld Data=%lld", Id(), LL(totalBufferSize_),
             LL(freeSize_), LL(dataSize_));
    if (Gone()) {
      ok = false;
      break;
    }
    // Once the end flag is set, missing bytes are not waited for. What is there stays in the pipe.
    if (endFlag_ != 0 && dataSize_ < remaining) {
      PrintLog(2, "Not enough data for read package header!!");
      ok = false;
      break;
    }
    // The ring can never hold more than its size, so a larger wait would not end. A 6 MiB read
    // from a 4 MiB ring waits for 4 MiB, takes them and then waits for the last 2 MiB.
    int64_t need = std::min(remaining, totalBufferSize_);
    int64_t piece;
    if (dataSize_ >= need) {
      piece = std::min(dataSize_, remaining);
    } else if (writerWaiting_ && dataSize_ > 0) {
      piece = dataSize_;
    } else {
      readWaitSize_ = need;
      WaitForReadReady();
      continue;
    }
    Position pos = read_;
    // While this is set, EnlargeBuffer does not move the bytes being copied and RewindIfEmpty
    // leaves the positions alone.
    readerCopying_ = true;
    Unlock();
    bool copied = true;
    if (bytes != nullptr) {
      copied = CopyOut(&pos, bytes, piece);
      bytes += piece;
    } else {
      Advance(&pos, piece);
    }
    Lock();
    readerCopying_ = false;
    if (!copied) {
      Fail();
      ok = false;
      break;
    }
    read_ = pos;
    dataSize_ -= piece;
    freeSize_ += piece;
    remaining -= piece;
    PrintLog(2, "Pipe=%x Read after read free space Total=%lld Free=%lld Data=%lld", Id(),
             LL(totalBufferSize_), LL(freeSize_), LL(dataSize_));
    PrintLog(2, "Pipe=%x Read write wait size=%lld", Id(), LL(writeWaitSize_));
    bool wakeWriter = ApplyWriterWakeRule();
    // EnlargeBuffer sleeps on the same event until the copy is over, whatever the room or page
    // count, so it is woken apart from the wake rule.
    if (waitReaderIdle_) {
      waitReaderIdle_ = false;
      wakeWriter = true;
    }
    if (wakeWriter) EventSet(&writeReady_);
  }
  Unlock();
  PrintLog(2, "Pipe=%x Read<==", Id());
  return ok;
}

// Lends the reader a pointer into the block instead of copying. The view ends at the block's end:
// with 40 bytes left there, a request for 100 gets 40, and the rest takes another call. True must
// be followed by ReleaseView, and the pointer is good until then. In disk mode there is no block
// to point into, so the result is false.
bool Pipe::ReadView(uint32_t count, const uint8_t** bytes, uint32_t* length) {
  *bytes = nullptr;
  *length = 0;
  if (!created_ || count == 0) return false;
  Lock();
  bool ok = false;
  while (diskMode_ == 0) {
    if (Gone()) break;
    if (endFlag_ != 0 && dataSize_ < count) break;
    // The same waits as Read: all of it, or as much as the ring holds, or what there is while
    // the writer waits for room.
    const int64_t need = std::min<int64_t>(count, totalBufferSize_);
    if (dataSize_ < need && !(writerWaiting_ && dataSize_ > 0)) {
      readWaitSize_ = need;
      WaitForReadReady();
      continue;
    }
    const int64_t run =
        std::min({dataSize_, static_cast<int64_t>(count), blockSize_ - read_.offset});
    *bytes = read_.block->data + read_.offset;
    *length = static_cast<uint32_t>(run);
    viewLength_ = run;
    // Held like a copy in progress: EnlargeBuffer never moves the bytes under the reader.
    readerCopying_ = true;
    ok = true;
    break;
  }
  Unlock();
  return ok;
}

// Gives back the view and consumes the first taken bytes of it; the others stay for the next read.
// More than the view held is cut to its length, and a call without an open view changes nothing.
void Pipe::ReleaseView(uint32_t taken) {
  if (!created_) return;
  Lock();
  if (readerCopying_) {
    const int64_t n = std::min<int64_t>(taken, viewLength_);
    viewLength_ = 0;
    Advance(&read_, n);
    dataSize_ -= n;
    freeSize_ += n;
    readerCopying_ = false;
    bool wakeWriter = ApplyWriterWakeRule();
    if (waitReaderIdle_) {
      waitReaderIdle_ = false;
      wakeWriter = true;
    }
    if (wakeWriter) EventSet(&writeReady_);
  }
  Unlock();
}

// Waits once for size free bytes, or for an empty ring if size is larger than the ring. It also
// comes back after a failure or a closed read end and does not say which, so a return is no
// promise of room.
void Pipe::WaitFree(int64_t size) {
  PrintLog(2, "Pipe=%x WaitFree==> size=%lld", Id(), LL(size));
  if (!created_) return;
  Lock();
  int64_t want = std::min(size, totalBufferSize_);
  if (!Gone() && size > 0 && freeSize_ < want) {
    PrintLog(2, "Pipe=%x need to wait ", Id());
    writeWaitSize_ = want;
    writerWaiting_ = true;
    WaitForWriteReady();
  }
  Unlock();
  PrintLog(2, "Pipe=%x WaitFree<== ", Id());
}

// Only the page count starts a wait here: at or below page it returns at once, however little room
// is free.
void Pipe::WaitFreeAndPageCount(int64_t size, uint32_t page) {
  PrintLog(2, "Pipe=%x WaitFreeAndPageCount==> size=%lld page=%d", Id(), LL(size),
           static_cast<int>(page));
  if (!created_) return;
  Lock();
  // The page limit holds however much room is free; once the pages are down, the writer also
  // waits for the room it asked for.
  if (!Gone() && pageCount_ > page) {
    PrintLog(2, "Pipe=%x need to wait ", Id());
    writeWaitSize_ = size > 0 ? std::min(size, totalBufferSize_) : 0;
    waitPage_ = page;
    waitPageArmed_ = true;
    writerWaiting_ = true;
    WaitForWriteReady();
  }
  Unlock();
  PrintLog(2, "Pipe=%x WaitFree<== ", Id());
}

bool Pipe::IsHighUsage() {
  PrintLog(2, "Pipe=%x ==>IsHighUsage", Id());
  if (!created_) return false;
  Lock();
  PrintLog(2,
           "Pipe=%x Free size (%lld) + MaximumAllocateSize(%lld) - TotalBufferSize(%lld) : "
           "MinimizeAllocateSize(%lld)",
           Id(), LL(freeSize_), LL(maximumAllocateSize_), LL(totalBufferSize_),
           LL(minimizeAllocateSize_));
  PrintLog(2, "Pipe=%x MaximumPage Count = %d : Current Page Count= %d", Id(),
           static_cast<int>(maximumPageCount_), static_cast<int>(pageCount_));
  // Counts the free bytes plus what the ring may still grow. With a minimum of 4 MiB, a maximum of
  // 10 MiB and 1 MiB free, a 6 MiB ring is not high (1 + 10 - 6 = 5), but a 10 MiB ring is (1). In
  // disk mode all three sizes are equal, so any unread byte counts as high. A page limit of 0
  // means no limit.
  bool high = freeSize_ + maximumAllocateSize_ - totalBufferSize_ < minimizeAllocateSize_ ||
              (maximumPageCount_ != 0 && pageCount_ >= maximumPageCount_);
  if (Gone()) high = false;  // nothing to wait for on a pipe that nobody reads
  Unlock();
  PrintLog(2, "Pipe=%x <==IsHighUsage ret=%d", Id(), high ? 1 : 0);
  return high;
}

void Pipe::WaitLowUsage() {
  if (!created_) return;
  Lock();
  PrintLog(2, "Pipe=%x Allocate size = %lld ~ %lld", Id(), LL(minimizeAllocateSize_),
           LL(maximumAllocateSize_));
  PrintLog(2, "Pipe=%x MaximumPage Count = %d : Current Page Count= %d", Id(),
           static_cast<int>(maximumPageCount_), static_cast<int>(pageCount_));
  // The target lies at or above the level where IsHighUsage turns true, unless the ring itself is
  // smaller. With a minimum of 4 MiB, a maximum of 10 MiB and a full-grown ring, the writer waits
  // for 6 MiB free. In disk mode this is the whole file, so it waits until the file is drained.
  int64_t lowSize =
      std::min(totalBufferSize_, std::max(maximumAllocateSize_ - minimizeAllocateSize_,
                                          minimizeAllocateSize_));
  bool pageLimit = maximumPageCount_ != 0 && pageCount_ >= maximumPageCount_;
  PrintLog(2, "Pipe=%x Low size = %lld ", Id(), LL(lowSize));
  Unlock();
  if (lowSize == 0) return;
  if (pageLimit) {
    // At the page limit it waits until one page at most is left, not just until the count is below
    // the limit.
    WaitFreeAndPageCount(lowSize, 1);
  } else {
    WaitFree(lowSize);
  }
}

// Looks at the room free right now and ignores that the ring could still grow. A pipe that was not
// created reports full.
bool Pipe::IsBufferFull(uint32_t size) {
  PrintLog(2, "Pipe=%x ==>IsBufferFull", Id());
  if (!created_) return true;
  Lock();
  bool full = freeSize_ < static_cast<int64_t>(size);
  Unlock();
  PrintLog(2, "Pipe=%x <==IsBufferFull ret=%d", Id(), full ? 1 : 0);
  return full;
}

// Adds one block whatever the maximum says, even where GrowForWrite has to give up. It returns
// false in disk mode, on a pipe not created and when memory runs out. The block is allocated
// before the lock is taken, so the reader is not held up by that.
bool Pipe::EnlargeBuffer() {
  PrintLog(2, "Pipe=%x  ==>Enlarge buffer", Id());
  bool ok = false;
  if (created_ && diskMode_ == 0) {
    PipeBlock* block = NewBlock();
    if (block != nullptr) {
      Lock();
      PipeBlock* writeBlock = write_.block;
      // Unread bytes ahead of the write position in its own block: the new block goes after
      // it and takes over those bytes, so that the data stay in one piece. The reader must not
      // be copying from them meanwhile.
      while (!failed_ && readerCopying_ && writeBlock == read_.block &&
             (write_.offset < read_.offset || (write_.offset == read_.offset && dataSize_ != 0))) {
        waitReaderIdle_ = true;
        WaitEventUnderMutex(&writeReady_, &mutex_);
      }
      // Checked again because the reader may have left the block during the wait, and then nothing
      // has to move.
      if (writeBlock == read_.block &&
          (write_.offset < read_.offset || (write_.offset == read_.offset && dataSize_ != 0))) {
        // The bytes keep their offsets, so only the reader's block pointer changes. With the write
        // offset at 100 and the read offset at 300, the gap of 200 bytes becomes the rest of the
        // old block plus the first 300 bytes of the new one: 200 bytes and one block, as the
        // counters say.
        std::memcpy(block->data + read_.offset, writeBlock->data + read_.offset,
                    static_cast<size_t>(blockSize_ - read_.offset));
        read_.block = block;
      }
      block->next = writeBlock->next;
      writeBlock->next = block;
      totalBufferSize_ += kPipeBlockSize;
      freeSize_ += kPipeBlockSize;
      PrintLog(2, "Pipe=%x Graw size Total=%lld Free=%lld Data=%lld", Id(), LL(totalBufferSize_),
               LL(freeSize_), LL(dataSize_));
      Unlock();
      ok = true;
    }
  }
  PrintLog(2, "Pipe=%x  <==Enlarge buffer ret=%d", Id(), ok ? 1 : 0);
  return ok;
}

void Pipe::SetMaximumPageCount(uint32_t pages) {
  PrintLog(2, "Pipe=%x SetMaximumPageCount=%d", Id(), static_cast<int>(pages));
  if (!created_) return;
  Lock();
  maximumPageCount_ = pages;
  Unlock();
}

void Pipe::IncreasePageCount() {
  if (!created_) return;
  Lock();
  ++pageCount_;
  PrintLog(2, "Pipe=%x IncreasePageCount after=%d", Id(), static_cast<int>(pageCount_));
  Unlock();
}

// Stops at zero instead of wrapping round. A lower count can be the last thing a writer in
// WaitFreeAndPageCount waits for, so the wake rule runs here as it does after a read.
void Pipe::DecreasePageCount() {
  if (!created_) return;
  Lock();
  if (pageCount_ != 0) --pageCount_;
  PrintLog(2, "Pipe=%x DecreasePageCount after=%d", Id(), static_cast<int>(pageCount_));
  if (ApplyWriterWakeRule()) EventSet(&writeReady_);
  Unlock();
}

// Read and ReadView test this flag before they decide to wait: with it set, a request for more
// than the pipe holds fails instead of waiting for the writer.
void Pipe::SetEndFlag(bool on) {
  if (!created_) return;
  Lock();
  endFlag_ = on ? 1 : 0;
  Unlock();
}

// Lets go of both sides. From here on Write reports success and drops its bytes, so a writer can
// run to its end without a reader.
void Pipe::CloseReadEnd() {
  if (!created_) return;
  Lock();
  readEndClosed_ = true;
  PrintLog(2, "Pipe=%x read end closed", Id());
  if (writerWaiting_ || waitReaderIdle_) {
    writerWaiting_ = waitPageArmed_ = waitReaderIdle_ = false;
    writeWaitSize_ = 0;
    EventSet(&writeReady_);
  }
  if (readWaitSize_ != 0) {
    readWaitSize_ = 0;
    EventSet(&readReady_);
  }
  Unlock();
}

// Reports spool failures only; a closed read end or a pipe not created gives 0.
int32_t Pipe::Status() {
  if (!created_) return 0;
  Lock();
  int32_t status = failed_ ? kPipeSpoolFailure : 0;
  Unlock();
  return status;
}

// Takes no lock and closes the mutex itself, so no other thread may still be inside the pipe.
// Afterwards created_ makes the other calls return early, and a second call does nothing.
void Pipe::DestroyPipe() {
  if (!created_) return;
  FreePipeStorage();
  diskMode_ = 0;
  HandleClose(&mutex_);
  HandleClose(&readReady_);
  HandleClose(&writeReady_);
  CritSecDelete(&fileLock_);
  created_ = false;
}

// Each observer reads its value under the mutex, but the other thread may change it right after
// the unlock, so the result is a snapshot. On a pipe not created it is 0 or false.
#define QX_PIPE_OBSERVER(type, name, expr) \
  type Pipe::name() {                      \
    if (!created_) return 0;               \
    Lock();                                \
    type value = (expr);                   \
    Unlock();                              \
    return value;                          \
  }

QX_PIPE_OBSERVER(int64_t, TotalBufferSize, totalBufferSize_)
QX_PIPE_OBSERVER(int64_t, FreeSize, freeSize_)
QX_PIPE_OBSERVER(int64_t, DataSize, dataSize_)
QX_PIPE_OBSERVER(int64_t, MaximumAllocateSize, maximumAllocateSize_)
QX_PIPE_OBSERVER(int64_t, MinimizeAllocateSize, minimizeAllocateSize_)
QX_PIPE_OBSERVER(uint32_t, PageCount, pageCount_)
QX_PIPE_OBSERVER(uint32_t, MaximumPageCount, maximumPageCount_)
QX_PIPE_OBSERVER(bool, IsDiskMode, diskMode_ != 0)
QX_PIPE_OBSERVER(bool, ReaderWaiting, readWaitSize_ != 0)
QX_PIPE_OBSERVER(bool, WriterWaiting, writerWaiting_ || waitReaderIdle_)

#undef QX_PIPE_OBSERVER

uint32_t Pipe::BlockCount() {
  if (!created_) return 0;
  Lock();
  uint32_t count = 0;
  // In disk mode there is no ring and the count stays 0. The walk tests at its end because it
  // starts on the block that also stops it.
  if (head_ != nullptr) {
    const PipeBlock* block = head_;
    do {
      ++count;
      block = block->next;
    } while (block != head_);
  }
  Unlock();
  return count;
}

}  // namespace qx
