// Cost of a log line for the thread that writes it: buffered lines only format into the ring,
// unbuffered lines open and append to the file. The reference is formatting the same text into
// a local buffer.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "core/Log.h"
#include "platform/Registry.h"

namespace {

// Gives one benchmark a log of its own for as long as the object lives: a temporary folder and
// settings held in the in-memory registry. These are process-wide, so two such objects must not
// overlap.
class ScratchLog {
 public:
  explicit ScratchLog(bool buffered) {
    // mkdtemp replaces the X characters in place, hence the writable string; folder_ stays empty
    // if no folder could be made.
    std::string pattern = (std::filesystem::temp_directory_path() / "qxbench-XXXXXX").string();
    if (mkdtemp(pattern.data()) != nullptr) folder_ = pattern;
    qx::ResetLogForTest();
    qx::RegUseMemory();
    qx::RegClearMemory();
    qx::RegSetString(qx::Hive::LocalMachine, "Software\\Fennory\\TWAIN", "SAVEPATH", folder_.c_str());
    qx::RegSetDword(qx::Hive::LocalMachine, "Software\\Fennory\\TWAIN", "DEBUGLEVEL", 1);
    qx::RegSetDword(qx::Hive::LocalMachine, "Software\\Fennory\\TWAIN", "BUFFERED_LOG", buffered ? 1 : 0);
    // Has to come last, as it picks up the values stored just above.
    qx::LoadLogSettings();
  }
  // The log is reset before its folder is deleted, and the registry is emptied before it goes back
  // to files. The error_code overload keeps a failed removal from throwing out of the destructor.
  ~ScratchLog() {
    qx::ResetLogForTest();
    qx::RegClearMemory();
    qx::RegUseFiles();
    std::error_code ec;
    std::filesystem::remove_all(folder_, ec);
  }

 private:
  std::string folder_;
};

void BM_FormatReference(benchmark::State& state) {
  char line[256];
  int i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(std::snprintf(line, sizeof(line), "IOThread: read block %d of %d bytes", i++, 65536));
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_FormatReference);

void BM_PrintLogBuffered(benchmark::State& state) {
  ScratchLog log(true);
  int i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(qx::PrintLog(1, "IOThread: read block %d of %d bytes", i++, 65536));
}
BENCHMARK(BM_PrintLogBuffered);

void BM_PrintLogUnbuffered(benchmark::State& state) {
  ScratchLog log(false);
  int i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(qx::PrintLog(1, "IOThread: read block %d of %d bytes", i++, 65536));
}
BENCHMARK(BM_PrintLogUnbuffered);

// Level 3 against a DEBUGLEVEL of 1, so this measures what a line costs when it is turned away.
void BM_PrintLogRefused(benchmark::State& state) {
  ScratchLog log(true);
  for (auto _ : state) benchmark::DoNotOptimize(qx::PrintLog(3, "IOThread: read block %d", 1));
}
BENCHMARK(BM_PrintLogRefused);

}  // namespace

BENCHMARK_MAIN();
