#pragma once
// The server's log output: every line goes into one bounded queue, which one thread of the
// server's own writes out, so that no thread that serves players or ticks the world ever waits
// for whoever reads the output (a slow terminal, an ssh session, a pipe nobody reads).
//
//   a line, the queue below kLogQueueBytes - kLogErrorReserve   queued
//   an ERROR line, the queue below kLogQueueBytes               queued (its reserve)
//   any other line                                              dropped and counted
//   the writer's turn                                           the whole queue written, then,
//                                                               when lines were dropped meanwhile,
//                                                               WARN "{n} log lines dropped: the
//                                                               output is not read fast enough"
//   the stop                                                    what the queue holds written
//                                                               within kLogDrainLimit, else left
//
// An output that refuses writes (a reader gone, a full disk) loses the lines of that turn.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

namespace ostrel_server::handle {

inline constexpr std::size_t kLogQueueBytes = std::size_t{1} << 20;
inline constexpr std::size_t kLogErrorReserve = std::size_t{256} << 10;
inline constexpr std::chrono::milliseconds kLogDrainLimit{2000};
inline constexpr std::string_view kLogWriterTarget = "ostrel_server::handle";
inline constexpr std::string_view kLinesDropped = "{} log lines dropped: the output is not read fast enough";

class LogWriter {
 public:
  // Starts the writer on `fd` (the process's standard output) and makes it the logger's sink.
  explicit LogWriter(int fd);
  LogWriter(const LogWriter&) = delete;
  LogWriter& operator=(const LogWriter&) = delete;
  // stop() with kLogDrainLimit, unless it was called.
  ~LogWriter();

  // The logger writes to standard output again; what the queue holds is written within `limit`.
  // True when everything was; else the writer is left to finish (or to end with the process).
  bool stop(std::chrono::milliseconds limit = kLogDrainLimit);

  // Lines dropped so far, over the writer's life.
  std::uint64_t dropped() const;
  // Bytes queued and not yet taken by the writer.
  std::size_t queued() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
  bool stopped_ = false;
};

}  // namespace ostrel_server::handle
