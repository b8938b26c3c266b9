// Cost of a log line while 1 and 8 threads log at once, as the workers do
// with their per-job lines, into /dev/null so that only the logger's own
// work counts: the timestamp, the formatting, the lock and the one write(2)
// per line. Time is per line and thread; with 8 threads it rises with the
// wait for the lock, which is held only around the write.
//
//   cmake --build build --target hlsfetch_bench && build/hlsfetch_bench --benchmark_filter=Log

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

#include "base/log.h"

namespace {

int openDevNull() {
  int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (fd < 0) std::abort();
  return fd;
}

hlsfetch::Logger& nullLogger() {
  static hlsfetch::Logger logger(openDevNull());
  return logger;
}

// The worker's per-job line, formatted.
void BM_LogPrintf(benchmark::State& state) {
  hlsfetch::Logger& log = nullLogger();
  const int worker = state.thread_index() + 1;
  uint64_t seg = 0;
  for (auto _ : state) {
    log.Printf("worker [%d] downloading seg %llu (decrypting, iv %s)", worker,
               static_cast<unsigned long long>(seg++), "0000000000000000000000000000002a");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LogPrintf)->Threads(1)->Threads(8)->UseRealTime();

// A line of operands.
void BM_LogPrintln(benchmark::State& state) {
  hlsfetch::Logger& log = nullLogger();
  for (auto _ : state) {
    log.Println("downloading key from:", "https://keys.example.com/key?id=7");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LogPrintln)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
