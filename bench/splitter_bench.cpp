// The line splitter of interleaved two-sided streams, measured alone against memcpy of the same
// bytes in the same run.
//
// One sheet of two A4 300 dpi sides (gray or colour, 3504 lines: whole pairs of units), the sides
// taking turns 16 lines at a time (duplex transfer mode 3), in packets of one unit pair as the
// reader thread writes them in a job with that unit. Two ways:
// - alone: the whole sheet already waits in the input and the outputs hold all of it, so the
//   splitter never waits for the other threads; its CPU is the process's while it runs (the
//   calling thread sleeps meanwhile).
// - between threads: a producer writes the packets as the reader thread does, and a consumer takes
//   each front packet and its rear bytes in step, as the application thread does; the splitter's
//   CPU is the process's less the producer's and the consumer's own thread clocks.
// - in the writer: no splitter thread; the producer splits each packet straight into the two
//   outputs as it writes it, the consumer as above: the cost of splitting where the reader
//   thread writes its reads (the producer's CPU, all of it).
// Both sides are checked byte for byte against the sheet's two pictures after every run.
// Counters: "split_ms_per_page", the splitter's CPU a side (in the writer: the producer's);
// "writer_ms_per_page", the producer's; "memcpy_ms_per_page", one memcpy of a side's bytes
// between two resident buffers; "vs_memcpy", the first over the third. The cost of splitting in
// the writer over writing the stream whole is the writer's figure in that row less its figure in
// the row between threads.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "bench/BenchMeasure.h"
#include "core/DeviceContext.h"
#include "core/ScanMethod.h"
#include "pipeline/DeMuxThread.h"
#include "pipeline/JobBuffers.h"
#include "pipeline/Packet.h"
#include "pipeline/Pipe.h"
#include "platform/Alloc.h"
#include "platform/Thread.h"

namespace {

using qxbench::CpuSeconds;
using qxbench::MemcpyCpuSeconds;
using qxbench::ProcessCpuSeconds;

constexpr uint32_t kPixels = 2480;
constexpr uint32_t kLines = 3504;
constexpr uint32_t kInterleaveLines = 16;

struct Sheet {
  uint32_t unit = 0;  // one side's bytes of an interleave unit
  std::vector<uint8_t> front, rear;
  std::vector<uint8_t> stream;  // the sides in turn, a unit at a time
};

Sheet MakeSheet(bool colour) {
  Sheet s;
  const uint32_t lineBytes = kPixels * (colour ? 3 : 1);
  s.unit = lineBytes * kInterleaveLines;
  const size_t side = static_cast<size_t>(lineBytes) * kLines;
  s.front.resize(side);
  s.rear.resize(side);
  // Two different pictures, so that a side swapped or shifted shows.
  for (size_t i = 0; i < side; ++i) {
    s.front[i] = static_cast<uint8_t>(i * 7 + i / 4093);
    s.rear[i] = static_cast<uint8_t>(255 - i * 3 - i / 1021);
  }
  s.stream.reserve(2 * side);
  for (size_t at = 0; at < side; at += s.unit) {
    s.stream.insert(s.stream.end(), s.front.begin() + at, s.front.begin() + at + s.unit);
    s.stream.insert(s.stream.end(), s.rear.begin() + at, s.rear.begin() + at + s.unit);
  }
  return s;
}

// A job context with the splitter's three pipes and its work buffer.
class SplitterJob {
 public:
  SplitterJob(const Sheet& sheet, uint64_t pipeMaximum) {
    qx::InitDeviceContext(&ctx_);
    const uint32_t packet = 2 * sheet.unit;
    ctx_.job.BlockSize = ctx_.job.ReadBlockSize = packet;
    work_ = static_cast<uint8_t*>(qx::QxAllocZero(4ull * packet));
    ctx_.job.JobBuffers[qx::kBufRearIoPart] = work_;
    ctx_.flags.DuplexTransferMode = qx::kDuplexDemuxNoMark;
    ctx_.flags.DuplexInterleaveBytes = sheet.unit;
    ctx_.flags.TwoSided = ctx_.flags.DemuxDuplex = 1;
    ok_ = in_.InitPipe(1, 1ll << 40, 0, pipeMaximum) && front_.InitPipe(1, 1ll << 40, 0, pipeMaximum) &&
          rear_.InitPipe(1, 1ll << 40, 0, pipeMaximum);
    ctx_.job.PipeSlots[qx::kSlotIoFront] = &in_;
    ctx_.job.PipeSlots[qx::kSlotDeMuxFront] = &front_;
    ctx_.job.PipeSlots[qx::kSlotDeMuxRear] = &rear_;
  }
  ~SplitterJob() {
    for (auto& slot : ctx_.job.PipeSlots) slot = nullptr;
    ctx_.job.JobBuffers[qx::kBufRearIoPart] = nullptr;
    qx::QxFree(work_);
    qx::FreeDeviceContext(&ctx_);
  }
  bool Ok() const { return ok_; }
  qx::DeviceContext* Context() { return &ctx_; }
  qx::Pipe& In() { return in_; }
  qx::Pipe& Front() { return front_; }
  qx::Pipe& Rear() { return rear_; }

 private:
  qx::DeviceContext ctx_{};
  qx::Pipe in_, front_, rear_;
  uint8_t* work_ = nullptr;
  bool ok_ = false;
};

// The sheet's packets, its end of page and the job's end, as the reader thread writes them.
bool WriteSheet(qx::Pipe* pipe, const Sheet& sheet) {
  const uint32_t packet = 2 * sheet.unit;
  for (size_t at = 0; at < sheet.stream.size(); at += packet) {
    qx::PacketHeader h = qx::MakePacketHeader(qx::kPacketData);
    h.bADFStatus = 1;
    h.dwSize = h.dwEffectiveSize = packet;
    h.blLastImage = at + packet == sheet.stream.size() ? 1 : 0;
    if (!pipe->WriteGather(qx::kPacketHeaderSize, &h, packet, sheet.stream.data() + at)) return false;
  }
  qx::PacketHeader eop = qx::MakePacketHeader(qx::kPacketEndOfPage);
  qx::PacketHeader end = qx::MakePacketHeader(qx::kPacketEnd);
  end.blJobFinished = 1;
  return pipe->Write(qx::kPacketHeaderSize, &eop) && pipe->Write(qx::kPacketHeaderSize, &end);
}

// Takes the front packets and, for each, as many rear bytes, to the job's end packet.
bool ReadSides(qx::Pipe* front, qx::Pipe* rear, std::vector<uint8_t>* frontOut, std::vector<uint8_t>* rearOut) {
  size_t atFront = 0, atRear = 0;
  for (;;) {
    qx::PacketHeader h{};
    if (!front->Read(qx::kPacketHeaderSize, &h)) return false;
    if (h.type == qx::kPacketEnd) return atFront == frontOut->size() && atRear == rearOut->size();
    if (h.type != qx::kPacketData || h.dwSize == 0) continue;
    if (h.dwSize > frontOut->size() - atFront || h.dwSize > rearOut->size() - atRear) return false;
    if (!front->Read(h.dwSize, frontOut->data() + atFront) || !rear->Read(h.dwSize, rearOut->data() + atRear)) {
      return false;
    }
    atFront += h.dwSize;
    atRear += h.dwSize;
  }
}

struct Sides {
  qx::Pipe* front;
  qx::Pipe* rear;
  std::vector<uint8_t>* frontOut;
  std::vector<uint8_t>* rearOut;
  bool ok = false;
  double cpu = 0;
};

uint32_t ConsumerThread(void* argument) {
  auto* s = static_cast<Sides*>(argument);
  const double t0 = CpuSeconds(CLOCK_THREAD_CPUTIME_ID);
  s->ok = ReadSides(s->front, s->rear, s->frontOut, s->rearOut);
  s->cpu = CpuSeconds(CLOCK_THREAD_CPUTIME_ID) - t0;
  qx::EndWorkerThread();
  return 0;
}

// The sheet split by its writer straight into the two outputs, as the splitter writes them (each
// packet's rear bytes, then its front header with the front bytes), then the end packets.
bool WriteSheetSplit(qx::Pipe* front, qx::Pipe* rear, const Sheet& sheet) {
  const uint32_t packet = 2 * sheet.unit;
  for (size_t at = 0; at < sheet.stream.size(); at += packet) {
    qx::PacketHeader h = qx::MakePacketHeader(qx::kPacketData);
    h.bADFStatus = 1;
    h.dwSize = h.dwEffectiveSize = sheet.unit;
    h.blLastImage = at + packet == sheet.stream.size() ? 1 : 0;
    const qx::DeMuxSplit split{0, packet, sheet.unit, qx::kDuplexDemuxNoMark, h.blLastImage != 0};
    bool ok = true;
    const uint8_t* payload = sheet.stream.data() + at;
    qx::SplitInterleaved(split, payload, packet, [&](bool isFront, const uint8_t* bytes, uint32_t size) {
      if (!isFront) ok = ok && rear->Write(size, bytes);
    });
    qx::SplitInterleaved(split, payload, packet, [&](bool isFront, const uint8_t* bytes, uint32_t size) {
      if (isFront) ok = ok && front->WriteGather(qx::kPacketHeaderSize, &h, size, bytes);
    });
    if (!ok) return false;
  }
  qx::PacketHeader eop = qx::MakePacketHeader(qx::kPacketEndOfPage);
  qx::PacketHeader end = qx::MakePacketHeader(qx::kPacketEnd);
  end.blJobFinished = 1;
  return front->Write(qx::kPacketHeaderSize, &eop) && front->Write(qx::kPacketHeaderSize, &end);
}

struct Feed {
  qx::Pipe* pipe;
  const Sheet* sheet;
  qx::Pipe* splitFront = nullptr;  // set: the producer splits into these itself
  qx::Pipe* splitRear = nullptr;
  bool ok = false;
  double cpu = 0;
};

uint32_t ProducerThread(void* argument) {
  auto* f = static_cast<Feed*>(argument);
  const double t0 = CpuSeconds(CLOCK_THREAD_CPUTIME_ID);
  f->ok = f->splitFront != nullptr ? WriteSheetSplit(f->splitFront, f->splitRear, *f->sheet)
                                   : WriteSheet(f->pipe, *f->sheet);
  f->cpu = CpuSeconds(CLOCK_THREAD_CPUTIME_ID) - t0;
  qx::EndWorkerThread();
  return 0;
}

bool Join(qx::Handle* handle) {
  const bool ok = qx::WaitForHandle(handle);
  qx::HandleClose(handle);
  return ok;
}

void SplitterCpu(benchmark::State& state) {
  const bool colour = state.range(0) != 0;
  const bool threads = state.range(1) != 0;
  const bool inWriter = state.range(1) == 2;
  const Sheet sheet = MakeSheet(colour);
  const size_t side = sheet.front.size();
  std::vector<uint8_t> frontOut(side), rearOut(side), copyTo(side);
  std::vector<uint8_t> copyFrom = sheet.front;
  double splitCpu = 0, writerCpu = 0, copyCpu = 0;
  uint64_t pages = 0, copies = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // Pipes that hold the whole sheet when it runs alone; a job's sizes between threads.
    auto owned = std::make_unique<SplitterJob>(sheet, threads ? 20ull * 2 * sheet.unit : 4 * side);
    SplitterJob& job = *owned;
    if (!job.Ok()) {
      state.SkipWithError("no pipes");
      return;
    }
    Sides sides{&job.Front(), &job.Rear(), &frontOut, &rearOut};
    Feed feed{&job.In(), &sheet};
    if (inWriter) {
      feed.splitFront = &job.Front();
      feed.splitRear = &job.Rear();
    }
    // Alone, each output is first filled and emptied twice (an emptied pipe starts over in the
    // block its reader stands in, so the second round reaches the blocks the first left
    // untouched), so that the split writes into resident memory as it does after a job's first
    // sheet, not into fresh pages.
    bool warm = true;
    for (int round = 0; round < 2 && !threads; ++round) {
      warm = warm && job.Front().Write(static_cast<uint32_t>(side), sheet.front.data()) &&
             job.Front().Read(static_cast<uint32_t>(side), frontOut.data()) &&
             job.Rear().Write(static_cast<uint32_t>(side), sheet.rear.data()) &&
             job.Rear().Read(static_cast<uint32_t>(side), rearOut.data());
    }
    if (!warm) {
      state.SkipWithError("the outputs do not hold a side");
      return;
    }
    if (!threads && !WriteSheet(&job.In(), sheet)) {
      state.SkipWithError("the sheet does not fit the input");
      return;
    }
    std::fill(frontOut.begin(), frontOut.end(), 0);
    std::fill(rearOut.begin(), rearOut.end(), 0);
    state.ResumeTiming();
    qx::Handle splitter = nullptr, producer = nullptr, consumer = nullptr;
    uint32_t id = 0;
    const double cpu0 = ProcessCpuSeconds();
    bool started = true;
    if (threads) {
      started = qx::CreateWorkerThread(&consumer, ConsumerThread, &sides, &id) &&
                qx::CreateWorkerThread(&producer, ProducerThread, &feed, &id);
    }
    if (!inWriter) started = started && qx::CreateWorkerThread(&splitter, qx::DeMuxThread, job.Context(), &id);
    bool joined = inWriter || (splitter != nullptr && Join(&splitter));
    // Should the splitter have stopped short, nothing waits for it for ever: the producer's
    // input is closed and the consumer gets a job end (after the splitter's own, it is never read).
    if (inWriter) joined = producer != nullptr && Join(&producer);
    job.In().CloseReadEnd();
    qx::PacketHeader end = qx::MakePacketHeader(qx::kPacketEnd);
    end.blJobFinished = 1;
    job.Front().Write(qx::kPacketHeaderSize, &end);
    if (threads && !inWriter) joined = (producer != nullptr && Join(&producer)) && joined;
    if (threads) joined = (consumer != nullptr && Join(&consumer)) && joined;
    // Split by the writer, the split is the writer's work: only the consumer's is taken off.
    const double cpu = ProcessCpuSeconds() - cpu0 - (inWriter ? 0 : feed.cpu) - sides.cpu;
    state.PauseTiming();
    if (!started || !joined) {
      state.SkipWithError("a thread did not run");
      return;
    }
    if (!threads) {
      // Everything is written: a missing byte fails the read instead of waiting for it.
      job.Front().SetEndFlag(true);
      job.Rear().SetEndFlag(true);
      sides.ok = ReadSides(&job.Front(), &job.Rear(), &frontOut, &rearOut);
    }
    if (threads && !feed.ok) {
      state.SkipWithError("the producer failed");
      return;
    }
    if (!sides.ok || frontOut != sheet.front || rearOut != sheet.rear) {
      state.SkipWithError("the sides differ from the sheet's pictures");
      return;
    }
    splitCpu += cpu;
    writerCpu += feed.cpu;
    pages += 2;
    copyCpu += MemcpyCpuSeconds(copyFrom, copyTo);
    ++copies;
    owned.reset();
    state.ResumeTiming();
  }
  if (pages == 0 || copies == 0) return;
  const double perPage = splitCpu / static_cast<double>(pages);
  const double copyPerPage = copyCpu / static_cast<double>(copies);
  state.counters["split_ms_per_page"] = 1000.0 * perPage;
  if (threads) state.counters["writer_ms_per_page"] = 1000.0 * writerCpu / static_cast<double>(pages);
  state.counters["memcpy_ms_per_page"] = 1000.0 * copyPerPage;
  state.counters["vs_memcpy"] = perPage / copyPerPage;
}

}  // namespace

BENCHMARK(SplitterCpu)
    ->ArgNames({"colour", "threads"})
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({0, 1})
    ->Args({1, 1})
    ->Args({0, 2})
    ->Args({1, 2})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10)
    ->UseRealTime();

BENCHMARK_MAIN();
