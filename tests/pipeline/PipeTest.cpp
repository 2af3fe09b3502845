// The pipe: sizing, modes, growth, blocking, page counts, failures and a two-thread stress run.
#include "pipeline/Pipe.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "core/DeviceContext.h"
#include "pipeline/Packet.h"
#include "platform/Alloc.h"
#include "platform/SpoolFile.h"
#include "support/Watchdog.h"

using namespace std::chrono_literals;
using qx::kPipeBlockSize;
using qx::Pipe;

namespace {

constexpr uint64_t kMiB = 1048576;
// A hard limit far above every size used here keeps a pipe in memory (the budget is the smaller
// of the limit and the free memory; test pipes are a few MiB).
constexpr int64_t kMemoryLimit = 256 * kMiB;

// The byte at stream position i: the checks see every lost, doubled or reordered byte.
uint8_t StreamByte(uint64_t i) { return static_cast<uint8_t>((i * 2654435761u) >> 11 ^ (i >> 17)); }

std::vector<uint8_t> StreamBytes(uint64_t from, size_t count) {
  std::vector<uint8_t> bytes(count);
  for (size_t k = 0; k < count; ++k) bytes[k] = StreamByte(from + k);
  return bytes;
}

bool MatchesStream(const uint8_t* bytes, uint64_t from, size_t count) {
  for (size_t k = 0; k < count; ++k) {
    if (bytes[k] != StreamByte(from + k)) return false;
  }
  return true;
}

// Writes `count` stream bytes from `from` on.
void WriteStream(Pipe& pipe, uint64_t from, size_t count) {
  auto bytes = StreamBytes(from, count);
  ASSERT_TRUE(pipe.Write(static_cast<uint32_t>(count), bytes.data()));
}

void ReadStream(Pipe& pipe, uint64_t from, size_t count) {
  std::vector<uint8_t> bytes(count);
  ASSERT_TRUE(pipe.Read(static_cast<uint32_t>(count), bytes.data()));
  ASSERT_TRUE(MatchesStream(bytes.data(), from, count));
}

// Waits until the pipe holds the thread in a wait or the thread has come back; true when it is
// held. A thread that comes back before the pipe could let it go shows the fault.
template <class Waiting>
bool Held(const std::atomic<bool>& done, Waiting waiting) {
  while (!done.load() && !waiting()) std::this_thread::sleep_for(100us);
  return !done.load();
}
bool ReaderHeld(Pipe& pipe, const std::atomic<bool>& done) {
  return Held(done, [&] { return pipe.ReaderWaiting(); });
}
bool WriterHeld(Pipe& pipe, const std::atomic<bool>& done) {
  return Held(done, [&] { return pipe.WriterWaiting(); });
}

TEST(PipeSize, RoundsToWholeBlocksWithOneMore) {
  struct Case {
    uint64_t minimum, maximum;
    int64_t wantMinimum, wantMaximum;
  };
  const Case cases[] = {
      {0, 0, 2 * kMiB, 2 * kMiB},
      {1 * kMiB, 1 * kMiB, 2 * kMiB, 2 * kMiB},
      {2 * kMiB, 2 * kMiB, 4 * kMiB, 4 * kMiB},
      {3 * kMiB, 3 * kMiB, 4 * kMiB, 4 * kMiB},
      {3 * kMiB, 9 * kMiB, 4 * kMiB, 10 * kMiB},
      {9 * kMiB, 3 * kMiB, 10 * kMiB, 10 * kMiB},  // a maximum below the minimum is raised
  };
  for (const Case& c : cases) {
    Pipe pipe;
    ASSERT_TRUE(pipe.InitPipe(1, kMemoryLimit, c.minimum, c.maximum));
    EXPECT_EQ(pipe.MinimizeAllocateSize(), c.wantMinimum) << c.minimum;
    EXPECT_EQ(pipe.MaximumAllocateSize(), c.wantMaximum) << c.maximum;
    EXPECT_FALSE(pipe.IsDiskMode());
    EXPECT_GE(pipe.TotalBufferSize(), c.wantMinimum);
    EXPECT_EQ(pipe.FreeSize(), pipe.TotalBufferSize());
  }
}

TEST(PipeSize, MemoryPipeHasAtLeastTwoBlocks) {
  Pipe pipe;
  ASSERT_TRUE(pipe.InitPipe(1, kMemoryLimit, 0, 0));
  EXPECT_EQ(pipe.BlockCount(), 2u);
  EXPECT_EQ(pipe.TotalBufferSize(), 4 * static_cast<int64_t>(kMiB));

  Pipe larger;
  ASSERT_TRUE(larger.InitPipe(1, kMemoryLimit, 5 * kMiB, 5 * kMiB));  // 6 MiB
  EXPECT_EQ(larger.BlockCount(), 3u);
}

TEST(PipeSize, BudgetBetweenMinimumAndMaximumLowersTheMaximum) {
  Pipe pipe;
  ASSERT_TRUE(pipe.InitPipe(1, 8 * kMiB, 2 * kMiB, 20 * kMiB));
  EXPECT_FALSE(pipe.IsDiskMode());
  EXPECT_EQ(pipe.MaximumAllocateSize(), 8 * static_cast<int64_t>(kMiB));
}

TEST(PipeSize, BudgetBelowTheMinimumGivesASpoolFileOfTheMaximum) {
  Pipe pipe;
  ASSERT_TRUE(pipe.InitPipe(1, 1 * kMiB, 2 * kMiB, 5 * kMiB));
  EXPECT_TRUE(pipe.IsDiskMode());
  EXPECT_EQ(pipe.MaximumAllocateSize(), 6 * static_cast<int64_t>(kMiB));
  EXPECT_EQ(pipe.MinimizeAllocateSize(), pipe.MaximumAllocateSize());
  EXPECT_EQ(pipe.TotalBufferSize(), 6 * static_cast<int64_t>(kMiB));
  EXPECT_EQ(pipe.BlockCount(), 0u);
  EXPECT_FALSE(pipe.EnlargeBuffer());  // the file has its whole size already
}

TEST(PipeSize, StorageThatCannotBeHadFailsWithItsText) {
  for (uint32_t okCount : {0u, 1u, 2u, 3u}) {  // first node, first block, second node, second block
    qx::FailAllocationsAfter(okCount);
    Pipe pipe;
    EXPECT_FALSE(pipe.InitPipe(1, kMemoryLimit, 0, 0)) << okCount;
    EXPECT_STREQ(pipe.FailureText(), "bad allocation");
    qx::FailAllocationsClear();
    EXPECT_FALSE(pipe.Write(4, "abcd"));  // an unmade pipe refuses, never crashes
  }
  qx::FailAllocationsAfter(4);  // the third block of a 6 MiB minimum
  Pipe pipe;
  EXPECT_FALSE(pipe.InitPipe(1, kMemoryLimit, 5 * kMiB, 5 * kMiB));
  qx::FailAllocationsClear();
}

// A spool file that cannot be made fails the pipe with the text of the step that failed; only a
// refused reservation says the disk is full.
TEST(PipeSize, ASpoolFileThatCannotBeMadeSaysWhichStepFailed) {
  struct Case {
    qx::SpoolFailure step;
    const char* text;
  } const cases[] = {
      {qx::SpoolFailure::kTempPath, "Can not get temp path"},
      {qx::SpoolFailure::kCreate, "Can not create temp file"},
      {qx::SpoolFailure::kFilePointer, "Set file pointer error"},
      {qx::SpoolFailure::kEndOfFile, "DISK_FULL:Set End of File Error"},
  };
  for (const Case& c : cases) {
    qx::SpoolFileFailCreate(1, c.step);
    Pipe pipe;
    EXPECT_FALSE(pipe.InitPipe(1, 0, 0, 0));
    qx::SpoolFileFailCreate(0);
    EXPECT_STREQ(pipe.FailureText(), c.text);
  }
}

TEST(PipeSize, TakesTheBatchLimitsOfTheJob) {
  auto ctx = std::make_unique<qx::DeviceContext>();
  ctx->job.PipeMemoryUsageDivider = 2;
  ctx->job.PipeDiskModeHardLimit = 1 * kMiB;  // below the minimum: spool file
  Pipe pipe;
  ASSERT_TRUE(pipe.InitPipe(ctx->job.PipeMemoryUsageDivider, ctx->job.PipeDiskModeHardLimit, 0, 0));
  EXPECT_TRUE(pipe.IsDiskMode());
}

TEST(PipeIo, SpoolPipeWrapsFromTheFileEndToTheStart) {
  Pipe pipe;
  ASSERT_TRUE(pipe.InitPipe(1, 0, 0, 0));  // a 2 MiB file
  ASSERT_TRUE(pipe.IsDiskMode());
  uint64_t written = 0, read = 0;
  // 700 KiB steps cross the file's end on the third and sixth write.
  for (int round = 0; round < 7; ++round) {
    WriteStream(pipe, written, 700 * 1024);
    written += 700 * 1024;
    ReadStream(pipe, read, 700 * 1024);
    read += 700 * 1024;
  }
  EXPECT_EQ(pipe.DataSize(), 0);
  EXPECT_EQ(pipe.FreeSize(), pipe.TotalBufferSize());
}

TEST(PipeIo, NullDestinationSkipsTheBytes) {
  Pipe pipe;
  ASSERT_TRUE(pipe.InitPipe(1, kMemoryLimit, 0, 0));
  WriteStream(pipe, 0, 3 * kMiB);
  ASSERT_TRUE(pipe.Read(2 * kMiB + 5, nullptr));
  EXPECT_EQ(pipe.DataSize(), static_cast<int64_t>(kMiB - 5));
  EXPECT_EQ(pipe.FreeSize(), pipe.TotalBufferSize() - static_cast<int64_t>(kMiB - 5));
  ReadStream(pipe, 2 * kMiB + 5, kMiB - 5);
}

TEST(PipeIo, EndFlagReadOfTooFewBytesTakesNothing) {
  Pipe pipe;
  ASSERT_TRUE(pipe.InitPipe(1, kMemoryLimit, 0, 0));
  WriteStream(pipe, 0, 10);
  pipe.SetEndFlag(true);
  uint8_t header[28];
  EXPECT_FALSE(pipe.Read(28, header));
  EXPECT_EQ(pipe.DataSize(), 10);
  WriteStream(pipe, 10, 18);
  EXPECT_TRUE(pipe.Read(28, header));
  EXPECT_TRUE(MatchesStream(header, 0, 28));
  pipe.SetEndFlag(false);
}

TEST(PipeIo, ReadWaitsUntilAWriteBringsEnough) {
  qxtest::Watchdog watchdog(5s, "read wait");
  Pipe pipe;
  ASSERT_TRUE(pipe.InitPipe(1, kMemoryLimit, 0, 0));
  WriteStream(pipe, 0, 100);
  std::atomic<bool> done{false};
  std::vector<uint8_t> got(300);
  std::thread reader([&] {
    EXPECT_TRUE(pipe.Read(300, got.data()));
    done = true;
  });
  EXPECT_TRUE(ReaderHeld(pipe, done));
  WriteStream(pipe, 100, 100);
  EXPECT_TRUE(ReaderHeld(pipe, done));
  WriteStream(pipe, 200, 100);
  reader.join();
  EXPECT_TRUE(MatchesStream(got.data(), 0, 300));
}

TEST(PipeGrowth, AWriteReachingTheEndOfTheBlockBeforeTheReadBlockGrows) {
  Pipe pipe;
  ASSERT_TRUE(pipe.InitPipe(1, kMemoryLimit, 0, 16 * kMiB));  // blocks A, B
  uint64_t w = 0, r = 0;
  // Write position into A at 0.5 MiB, read position in B at 1.5 MiB: A is followed by B. A byte
  // stays unread on the way, so that the ring does not start over where it ran empty.
  WriteStream(pipe, w, 2 * kMiB + kMiB / 2 + 1), w += 2 * kMiB + kMiB / 2 + 1;
  ReadStream(pipe, r, 2 * kMiB + kMiB / 2), r += 2 * kMiB + kMiB / 2;
  WriteStream(pipe, w, 2 * kMiB - 1), w += 2 * kMiB - 1;
  ReadStream(pipe, r, kMiB), r += kMiB;
  ASSERT_EQ(pipe.TotalBufferSize(), 4 * static_cast<int64_t>(kMiB));
  // 1.5 MiB fits in the 3 MiB free but fills A up to B: a block is added first.
  WriteStream(pipe, w, kMiB + kMiB / 2), w += kMiB + kMiB / 2;
  EXPECT_EQ(pipe.TotalBufferSize(), 6 * static_cast<int64_t>(kMiB));
  EXPECT_EQ(pipe.BlockCount(), 3u);
  ReadStream(pipe, r, w - r);
}

TEST(PipeGrowth, AFullRingWithBothPositionsInOneBlockWaitsInsteadOfGrowing) {
  qxtest::Watchdog watchdog(5s, "full ring");
  Pipe pipe;
  ASSERT_TRUE(pipe.InitPipe(1, kMemoryLimit, 0, 16 * kMiB));
  WriteStream(pipe, 0, kMiB + 1);  // a byte stays unread: the ring does not start over
  ReadStream(pipe, 0, kMiB);
  WriteStream(pipe, kMiB + 1, 4 * kMiB - 1);  // full; both positions at 1 MiB of the first block
  ASSERT_EQ(pipe.FreeSize(), 0);
  std::atomic<bool> done{false};
  std::thread writer([&] {
    WriteStream(pipe, 5 * kMiB, 28);
    done = true;
  });
  EXPECT_TRUE(WriterHeld(pipe, done));
  EXPECT_EQ(pipe.TotalBufferSize(), 4 * static_cast<int64_t>(kMiB));
  ReadStream(pipe, kMiB, kMiB);
  writer.join();
  ReadStream(pipe, 2 * kMiB, 3 * kMiB + 28);
}

TEST(PipeGrowth, EnlargeBufferGoesPastTheMaximumAndKeepsUnreadBytesTogether) {
  Pipe pipe;
  ASSERT_TRUE(pipe.InitPipe(1, kMemoryLimit, 0, 0));  // 4 MiB ring, maximum 2 MiB
  // Unread bytes on both sides of the write position in one block: 1 MiB..2 MiB of A, all of B,
  // and 0..0.5 MiB of A again (a byte stays unread, so that the ring does not start over).
  WriteStream(pipe, 0, kMiB + 1);
  ReadStream(pipe, 0, kMiB);
  WriteStream(pipe, kMiB + 1, 3 * kMiB + kMiB / 2 - 1);
  ASSERT_TRUE(pipe.EnlargeBuffer());
  EXPECT_EQ(pipe.TotalBufferSize(), 6 * static_cast<int64_t>(kMiB));
  EXPECT_EQ(pipe.FreeSize(), 2 * static_cast<int64_t>(kMiB) + kMiB / 2);
  WriteStream(pipe, 4 * kMiB + kMiB / 2, 2 * kMiB + kMiB / 2);  // fills the new room
  ReadStream(pipe, kMiB, 6 * kMiB);

  qx::FailAllocationsAfter(0);
  EXPECT_FALSE(pipe.EnlargeBuffer());
  qx::FailAllocationsClear();
  EXPECT_EQ(pipe.TotalBufferSize(), 6 * static_cast<int64_t>(kMiB));
}

// A view shows the next bytes in place up to the end of their block, and holds them: growth
// that would move them waits until the reader lets go, and the stream stays in order.
TEST(PipeView, StopsAtTheBlockEndAndHoldsItsBytesAgainstGrowth) {
  qxtest::Watchdog watchdog(10s, "held view");
  Pipe pipe;
  ASSERT_TRUE(pipe.InitPipe(1, kMemoryLimit, 0, 0));  // 4 MiB ring, maximum 2 MiB
  // As in the growth test above: unread bytes on both sides of the write position in one block.
  WriteStream(pipe, 0, kMiB + 1);
  ReadStream(pipe, 0, kMiB);
  WriteStream(pipe, kMiB + 1, 3 * kMiB + kMiB / 2 - 1);
  const uint8_t* bytes = nullptr;
  uint32_t length = 0;
  ASSERT_TRUE(pipe.ReadView(2 * kMiB, &bytes, &length));
  ASSERT_EQ(length, kMiB);  // the rest of the first block
  std::atomic<bool> done{false};
  std::thread writer([&] {
    EXPECT_TRUE(pipe.EnlargeBuffer());
    WriteStream(pipe, 4 * kMiB + kMiB / 2, 2 * kMiB + kMiB / 2);
    done = true;
  });
  EXPECT_TRUE(WriterHeld(pipe, done)) << "the pipe grew under a held view";
  EXPECT_TRUE(MatchesStream(bytes, kMiB, length));
  pipe.ReleaseView(kMiB / 2);  // half of it taken; the rest is read again below
  writer.join();
  ASSERT_TRUE(pipe.ReadView(kMiB, &bytes, &length));
  EXPECT_EQ(length, kMiB / 2);
  EXPECT_TRUE(MatchesStream(bytes, kMiB + kMiB / 2, length));
  pipe.ReleaseView(0);
  ReadStream(pipe, kMiB + kMiB / 2, 5 * kMiB + kMiB / 2);
  EXPECT_EQ(pipe.DataSize(), 0);
}

// A ring that the reader empties starts over at the beginning of the reader's block: the next
// write lies in one piece from there, even one that would have crossed the block's end, and the
// ring does not grow for it. Bytes still unread keep both positions where they are.
TEST(PipeView, AnEmptiedRingStartsOverInTheReadersBlock) {
  Pipe pipe;
  ASSERT_TRUE(pipe.InitPipe(1, kMemoryLimit, 0, 16 * kMiB));  // blocks A, B; may grow
  const uint8_t* bytes = nullptr;
  uint32_t length = 0;
  uint64_t at = 0;
  for (int round = 0; round < 6; ++round) {
    // 1.5 MiB packets: without the start over every other one would cross a block end.
    WriteStream(pipe, at, kMiB + kMiB / 2);
    ASSERT_TRUE(pipe.ReadView(kMiB + kMiB / 2, &bytes, &length)) << round;
    EXPECT_EQ(length, kMiB + kMiB / 2) << round;
    EXPECT_TRUE(MatchesStream(bytes, at, length)) << round;
    pipe.ReleaseView(length);
    at += length;
  }
  EXPECT_EQ(pipe.BlockCount(), 2u);

  // One byte left unread: the next write goes on after it, across the block end.
  WriteStream(pipe, at, kMiB + kMiB / 2 + 1);
  ReadStream(pipe, at, kMiB + kMiB / 2);
  at += kMiB + kMiB / 2;
  WriteStream(pipe, at + 1, kMiB - 1);
  ASSERT_TRUE(pipe.ReadView(kMiB, &bytes, &length));
  EXPECT_EQ(length, kMiB / 2);  // from 1.5 MiB to the end of the block
  EXPECT_TRUE(MatchesStream(bytes, at, length));
  pipe.ReleaseView(0);
  ReadStream(pipe, at, kMiB);
  EXPECT_EQ(pipe.DataSize(), 0);
}

TEST(PipeView, RefusedInSpoolModeAndAfterTheReadEndCloses) {
  const uint8_t* bytes = nullptr;
  uint32_t length = 0;
  Pipe spool;
  ASSERT_TRUE(spool.InitPipe(1, 0, 0, 0));
  ASSERT_TRUE(spool.IsDiskMode());
  WriteStream(spool, 0, 100);
  EXPECT_FALSE(spool.ReadView(100, &bytes, &length));
  ReadStream(spool, 0, 100);  // nothing was held or taken

  Pipe closed;
  ASSERT_TRUE(closed.InitPipe(1, kMemoryLimit, 0, 0));
  WriteStream(closed, 0, 100);
  closed.CloseReadEnd();
  EXPECT_FALSE(closed.ReadView(100, &bytes, &length));
  EXPECT_EQ(bytes, nullptr);
  EXPECT_EQ(length, 0u);
}

// A header and its payload written together reach a reader that waits for the header in one
// step; without room for both they go as two writes, and with nobody reading they are dropped.
TEST(PipeIo, GatheredWriteGivesAWaitingReaderTheHeaderWithItsPayload) {
  qxtest::Watchdog watchdog(10s, "gathered write");
  Pipe pipe;
  ASSERT_TRUE(pipe.InitPipe(1, kMemoryLimit, 0, 0));  // 4 MiB, no growth
  const auto header = StreamBytes(0, qx::kPacketHeaderSize);
  const auto payload = StreamBytes(qx::kPacketHeaderSize, 300 * 1024);
  std::atomic<bool> done{false};
  int64_t seenWithHeader = -1;
  std::thread reader([&] {
    ReadStream(pipe, 0, qx::kPacketHeaderSize);
    seenWithHeader = pipe.DataSize();
    done = true;
  });
  ASSERT_TRUE(ReaderHeld(pipe, done));
  ASSERT_TRUE(pipe.WriteGather(qx::kPacketHeaderSize, header.data(), static_cast<uint32_t>(payload.size()),
                               payload.data()));
  reader.join();
  EXPECT_EQ(seenWithHeader, static_cast<int64_t>(payload.size()));
  ReadStream(pipe, qx::kPacketHeaderSize, payload.size());

  // More than the ring holds: the second part moves in pieces while it is read.
  const uint64_t at = qx::kPacketHeaderSize + payload.size();
  const auto big = StreamBytes(at + 100, 5 * kMiB);
  std::thread bigReader([&] { ReadStream(pipe, at, 100 + 5 * kMiB); });
  EXPECT_TRUE(pipe.WriteGather(100, StreamBytes(at, 100).data(), static_cast<uint32_t>(big.size()), big.data()));
  bigReader.join();
  EXPECT_EQ(pipe.DataSize(), 0);

  pipe.CloseReadEnd();
  EXPECT_TRUE(pipe.WriteGather(qx::kPacketHeaderSize, header.data(), 10, payload.data()));
  EXPECT_EQ(pipe.DataSize(), 0);
}

TEST(PipeGrowth, AWriteLargerThanTheRingMovesInPieces) {
  qxtest::Watchdog watchdog(10s, "large write");
  for (bool spool : {false, true}) {
    Pipe pipe;
    ASSERT_TRUE(pipe.InitPipe(1, spool ? 0 : kMemoryLimit, 0, 0));  // 4 MiB ring or 2 MiB file
    const size_t size = 9 * kMiB + 77;
    std::thread writer([&] { WriteStream(pipe, 0, size); });
    // One read of the whole, then reads of odd sizes across a second large write.
    ReadStream(pipe, 0, size);
    writer.join();
    std::thread second([&] { WriteStream(pipe, size, size); });
    uint64_t at = size;
    while (at < 2 * size) {
      size_t piece = std::min<size_t>(3 * kMiB + 1, 2 * size - at);
      ReadStream(pipe, at, piece);
      at += piece;
    }
    second.join();
    EXPECT_EQ(pipe.DataSize(), 0) << spool;
  }
}

TEST(PipeGrowth, ReaderAndWriterOfSizesThatTogetherExceedTheRingDoNotWaitOnEachOther) {
  qxtest::Watchdog watchdog(10s, "crossed sizes");
  Pipe pipe;
  ASSERT_TRUE(pipe.InitPipe(1, kMemoryLimit, 0, 0));  // 4 MiB, no growth
  const size_t writeSize = 3 * kMiB, readSize = 3 * kMiB + 512 * 1024;
  const uint64_t total = 6 * writeSize;
  std::thread writer([&] {
    for (uint64_t at = 0; at < total; at += writeSize) WriteStream(pipe, at, writeSize);
  });
  for (uint64_t at = 0; at < total;) {
    size_t piece = std::min<uint64_t>(readSize, total - at);
    ReadStream(pipe, at, piece);
    at += piece;
  }
  writer.join();
}

TEST(PipePages, CountsNeverGoBelowZero) {
  Pipe pipe;
  ASSERT_TRUE(pipe.InitPipe(1, kMemoryLimit, 0, 0));
  pipe.DecreasePageCount();
  EXPECT_EQ(pipe.PageCount(), 0u);
  pipe.IncreasePageCount();
  pipe.IncreasePageCount();
  pipe.DecreasePageCount();
  EXPECT_EQ(pipe.PageCount(), 1u);
}

TEST(PipePages, WaitFreeAndPageCountReturnsAtOnceWithinThePageLimit) {
  qxtest::Watchdog watchdog(5s, "page wait at once");
  Pipe pipe;
  ASSERT_TRUE(pipe.InitPipe(1, kMemoryLimit, 0, 0));
  WriteStream(pipe, 0, 4 * kMiB - 10);  // little room left
  pipe.WaitFreeAndPageCount(2 * kMiB, 1);  // 0 pages
  pipe.IncreasePageCount();
  pipe.WaitFreeAndPageCount(2 * kMiB, 1);  // 1 page
  EXPECT_EQ(pipe.PageCount(), 1u);
}

TEST(PipePages, ThePageLimitHoldsAlsoWhenMemoryIsFree) {
  qxtest::Watchdog watchdog(5s, "page wait with free memory");
  Pipe pipe;
  ASSERT_TRUE(pipe.InitPipe(1, kMemoryLimit, 0, 0));
  for (int i = 0; i < 3; ++i) pipe.IncreasePageCount();
  std::atomic<bool> done{false};
  std::thread writer([&] {
    pipe.WaitFreeAndPageCount(kMiB, 1);  // the pipe is empty: only the pages hold it
    done = true;
  });
  EXPECT_TRUE(WriterHeld(pipe, done));
  pipe.DecreasePageCount();
  EXPECT_TRUE(WriterHeld(pipe, done));
  pipe.DecreasePageCount();  // down to the wait page
  writer.join();
  EXPECT_EQ(pipe.PageCount(), 1u);
}

TEST(PipePages, ThePageDropWakesTheWriterOnlyOnceTheRoomIsThere) {
  qxtest::Watchdog watchdog(5s, "page and room");
  Pipe pipe;
  ASSERT_TRUE(pipe.InitPipe(1, kMemoryLimit, 0, 0));
  WriteStream(pipe, 0, 3 * kMiB);
  pipe.IncreasePageCount();
  pipe.IncreasePageCount();
  std::atomic<bool> done{false};
  std::thread writer([&] {
    pipe.WaitFreeAndPageCount(2 * kMiB, 1);
    done = true;
  });
  EXPECT_TRUE(WriterHeld(pipe, done));
  pipe.DecreasePageCount();  // pages reached, room not yet
  EXPECT_TRUE(WriterHeld(pipe, done));
  ReadStream(pipe, 0, kMiB);  // 2 MiB free now
  writer.join();
}

TEST(PipePages, HighUsageAndWaitLowUsage) {
  qxtest::Watchdog watchdog(5s, "low usage");
  Pipe pipe;
  ASSERT_TRUE(pipe.InitPipe(1, kMemoryLimit, 2 * kMiB, 2 * kMiB));  // 4 MiB, no growth
  pipe.SetMaximumPageCount(2);
  EXPECT_FALSE(pipe.IsHighUsage());
  WriteStream(pipe, 0, kMiB);  // 3 MiB free of a 4 MiB minimum: high
  EXPECT_TRUE(pipe.IsHighUsage());
  ReadStream(pipe, 0, kMiB);
  EXPECT_FALSE(pipe.IsHighUsage());

  WriteStream(pipe, kMiB, 1000);
  pipe.IncreasePageCount();
  WriteStream(pipe, kMiB + 1000, 1000);
  pipe.IncreasePageCount();
  EXPECT_TRUE(pipe.IsHighUsage());  // at the page limit
  std::atomic<bool> done{false};
  std::thread writer([&] {
    pipe.WaitLowUsage();  // down to one page and the whole ring free
    done = true;
  });
  ReadStream(pipe, kMiB, 1000);
  pipe.DecreasePageCount();
  EXPECT_TRUE(WriterHeld(pipe, done));  // one page, but 1000 bytes still in
  ReadStream(pipe, kMiB + 1000, 1000);
  writer.join();
}

TEST(PipeFailure, SpoolWriteErrorFailsThePipeAndReleasesTheReader) {
  qxtest::Watchdog watchdog(5s, "spool write error");
  Pipe pipe;
  ASSERT_TRUE(pipe.InitPipe(1, 0, 0, 0));
  ASSERT_TRUE(pipe.IsDiskMode());
  std::atomic<bool> readResult{true};
  std::thread reader([&] {
    uint8_t header[28];
    readResult = pipe.Read(28, header);
  });
  while (!pipe.ReaderWaiting()) std::this_thread::sleep_for(100us);
  qx::SpoolFileFailNext(1);
  EXPECT_FALSE(pipe.Write(28, StreamBytes(0, 28).data()));
  reader.join();
  qx::SpoolFileFailNext(0);
  EXPECT_FALSE(readResult.load());
  EXPECT_EQ(pipe.Status(), qx::kPipeSpoolFailure);
  EXPECT_FALSE(pipe.Write(4, "abcd"));
  EXPECT_FALSE(pipe.Read(1, nullptr));
  EXPECT_FALSE(pipe.IsHighUsage());
  pipe.WaitFree(pipe.TotalBufferSize());  // returns at once on a failed pipe
}

TEST(PipeFailure, SpoolReadErrorFailsThePipeAndReleasesTheWriter) {
  qxtest::Watchdog watchdog(5s, "spool read error");
  Pipe pipe;
  ASSERT_TRUE(pipe.InitPipe(1, 0, 0, 0));
  WriteStream(pipe, 0, 2 * kMiB);  // full
  std::atomic<bool> writeResult{true};
  std::thread writer([&] { writeResult = pipe.Write(100, StreamBytes(0, 100).data()); });
  while (!pipe.WriterWaiting()) std::this_thread::sleep_for(100us);
  qx::SpoolFileFailNext(1);
  std::vector<uint8_t> got(1000);
  EXPECT_FALSE(pipe.Read(1000, got.data()));
  writer.join();
  qx::SpoolFileFailNext(0);
  EXPECT_FALSE(writeResult.load());
  EXPECT_EQ(pipe.Status(), qx::kPipeSpoolFailure);
}

TEST(PipeFailure, ClosingTheReadEndReleasesABlockedProducer) {
  qxtest::Watchdog watchdog(5s, "read end closed");
  struct Case {
    const char* what;
    void (*block)(Pipe&);
  };
  const Case cases[] = {
      {"Write", [](Pipe& p) { EXPECT_TRUE(p.Write(100, StreamBytes(0, 100).data())); }},
      {"WaitFree", [](Pipe& p) { p.WaitFree(kMiB); }},
      {"WaitFreeAndPageCount", [](Pipe& p) { p.WaitFreeAndPageCount(kMiB, 0); }},
      {"WaitLowUsage", [](Pipe& p) { p.WaitLowUsage(); }},
  };
  for (const Case& c : cases) {
    Pipe pipe;
    ASSERT_TRUE(pipe.InitPipe(1, kMemoryLimit, 0, 0));
    pipe.SetMaximumPageCount(2);
    WriteStream(pipe, 0, 4 * kMiB);
    pipe.IncreasePageCount();
    pipe.IncreasePageCount();
    std::atomic<bool> done{false};
    std::thread producer([&] {
      c.block(pipe);
      done = true;
    });
    EXPECT_TRUE(WriterHeld(pipe, done)) << c.what;
    pipe.CloseReadEnd();
    producer.join();
    EXPECT_TRUE(pipe.Write(10, "0123456789")) << c.what;  // dropped, never blocks
  }
}

// Packets of random sizes through a pipe, the reader taking headers whole and payloads in random
// pieces; the writer grows the ring now and then. Every payload byte is checked.
struct StressMode {
  const char* name;
  int64_t hardLimit;
  uint64_t minimum, maximum;
  bool enlarge;
  bool views;  // some pieces are taken through ReadView, checked in place
};

void RunStress(const StressMode& mode, uint64_t totalBytes, uint32_t seed) {
  Pipe pipe;
  ASSERT_TRUE(pipe.InitPipe(1, mode.hardLimit, mode.minimum, mode.maximum)) << mode.name;
  ASSERT_EQ(pipe.IsDiskMode(), mode.hardLimit == 0) << mode.name;
  std::atomic<bool> writerOk{true};
  std::thread writer([&] {
    std::mt19937 random(seed);
    std::uniform_int_distribution<uint32_t> payloadSize(0, 300 * 1024);
    std::vector<uint8_t> payload;
    uint64_t at = 0;
    uint32_t packets = 0;
    while (at < totalBytes) {
      uint32_t size = payloadSize(random);
      if (packets % 37 == 36) size = 5 * kMiB + 3;  // now and then more than the ring holds
      qx::PacketHeader header = qx::MakePacketHeader(qx::kPacketData);
      header.dwSize = size;
      header.dwEffectiveSize = static_cast<uint32_t>(at);
      payload = StreamBytes(at, size);
      // Every other packet goes as one gathered write.
      const bool written = packets % 2 == 0
                               ? pipe.WriteGather(qx::kPacketHeaderSize, &header, size, payload.data())
                               : pipe.Write(qx::kPacketHeaderSize, &header) && pipe.Write(size, payload.data());
      if (!written) {
        writerOk = false;
        return;
      }
      at += size;
      ++packets;
      if (mode.enlarge && packets % 50 == 0) pipe.EnlargeBuffer();
    }
    qx::PacketHeader end = qx::MakePacketHeader(qx::kPacketEnd);
    end.blJobFinished = 1;
    writerOk = pipe.Write(qx::kPacketHeaderSize, &end);
  });

  std::mt19937 random(seed ^ 0x5a5a5a5a);
  std::uniform_int_distribution<uint32_t> pieceSize(1, 1200 * 1024);
  std::vector<uint8_t> buffer(1200 * 1024);
  uint64_t at = 0;
  bool intact = true;
  for (;;) {
    qx::PacketHeader header{};
    ASSERT_TRUE(pipe.Read(qx::kPacketHeaderSize, &header)) << mode.name;
    if (header.type == qx::kPacketEnd) break;
    ASSERT_EQ(header.type, qx::kPacketData);
    ASSERT_EQ(header.dwEffectiveSize, static_cast<uint32_t>(at)) << mode.name << " packet lost";
    uint32_t left = header.dwSize;
    while (left > 0) {
      uint32_t piece = std::min(left, pieceSize(random));
      if (mode.views && piece % 3 == 0) {
        const uint8_t* bytes = nullptr;
        uint32_t length = 0;
        ASSERT_TRUE(pipe.ReadView(piece, &bytes, &length)) << mode.name;
        ASSERT_GT(length, 0u);
        ASSERT_LE(length, piece);
        if (!MatchesStream(bytes, at, length)) intact = false;
        const uint32_t taken = piece % 2 == 0 ? length : length - length / 4;  // partly, now and then
        pipe.ReleaseView(taken);
        at += taken;
        left -= taken;
        continue;
      }
      bool skip = piece % 11 == 0;  // some pieces are skipped, not copied
      ASSERT_TRUE(pipe.Read(piece, skip ? nullptr : buffer.data()));
      if (!skip && !MatchesStream(buffer.data(), at, piece)) intact = false;
      at += piece;
      left -= piece;
    }
  }
  writer.join();
  EXPECT_TRUE(writerOk.load()) << mode.name;
  EXPECT_TRUE(intact) << mode.name << ": payload bytes differ";
  EXPECT_GE(at, totalBytes);
  EXPECT_EQ(pipe.DataSize(), 0);
  EXPECT_EQ(pipe.FreeSize(), pipe.TotalBufferSize());
}

TEST(PipeStress, TwoThreadsRandomPacketsEveryByteArrivesInOrder) {
  qxtest::Watchdog watchdog(60s, "pipe stress");
  const StressMode modes[] = {
      {"growing ring", kMemoryLimit, 0, 12 * kMiB, true, false},
      {"fixed ring", kMemoryLimit, 3 * kMiB, 0, false, false},
      {"spool file", 0, 0, 3 * kMiB, false, false},
      {"growing ring read partly in place", kMemoryLimit, 0, 12 * kMiB, true, true},
      {"fixed ring read partly in place", kMemoryLimit, 3 * kMiB, 0, false, true},
  };
  uint32_t seed = 20240601;
  for (const StressMode& mode : modes) RunStress(mode, 24 * kMiB, seed++);
}

}  // namespace
