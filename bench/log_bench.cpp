// The log's throughput when nobody is slow: lines a second from one thread, the output going to
// /dev/null. BM_LogLinesWrittenByTheLogger: the logger writing each line itself (what a tool does,
// and what the server did before its writer); BM_LogLinesThroughTheWriter: the server's output,
// each line queued for its writer thread, counted once the writer has written them all.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "base/log.hpp"
#include "start/log_writer.hpp"

namespace {

namespace log = ostrel_core::log;

constexpr std::string_view kLogBenchTarget = "ostrel_server::log_bench";

// Standard output pointed at /dev/null for the benchmark's life; the results are printed after.
class QuietOutput {
 public:
  QuietOutput() {
    std::fflush(stdout);
    saved_ = ::dup(STDOUT_FILENO);
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ::dup2(null, STDOUT_FILENO);
    ::close(null);
    log::install(log::Options{.filter = {}, .colour = false});
  }
  ~QuietOutput() {
    std::fflush(stdout);
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
    log::install(log::options_from_env());
  }
  QuietOutput(const QuietOutput&) = delete;
  QuietOutput& operator=(const QuietOutput&) = delete;

 private:
  int saved_ = -1;
};

// A line as the tick writes many: a text and three fields.
void one_line(std::int64_t i) {
  OSTREL_INFO(kLogBenchTarget, "a chunk was served", log::value("x", i), log::value("z", -i),
              log::text("domain", "overworld"));
}

void BM_LogLinesWrittenByTheLogger(benchmark::State& state) {
  QuietOutput quiet;
  std::int64_t i = 0;
  for (auto _ : state) one_line(i++);
  state.counters["lines_per_s"] = benchmark::Counter(static_cast<double>(i), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_LogLinesWrittenByTheLogger)->UseRealTime();

void BM_LogLinesThroughTheWriter(benchmark::State& state) {
  QuietOutput quiet;
  std::int64_t i = 0;
  std::uint64_t dropped = 0;
  for (auto _ : state) {
    // A batch of 100,000 lines, timed until the writer has written them.
    ostrel_server::handle::LogWriter writer(STDOUT_FILENO);
    for (int n = 0; n < 100'000; ++n) one_line(i++);
    if (!writer.stop(std::chrono::seconds(60))) state.SkipWithError("the writer did not finish");
    dropped += writer.dropped();
  }
  // Lines written: a line the queue had no room for is not counted.
  state.counters["lines_per_s"] =
      benchmark::Counter(static_cast<double>(i) - static_cast<double>(dropped), benchmark::Counter::kIsRate);
  state.counters["dropped"] = static_cast<double>(dropped);
}
BENCHMARK(BM_LogLinesThroughTheWriter)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
