#include "start/log_writer.hpp"

#include <fmt/format.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <string>
#include <thread>
#include <utility>

#include "base/log.hpp"
#include "base/log_installed.hpp"
#include "base/thread_safety.hpp"

namespace ostrel_server::handle {

namespace log = ostrel_core::log;

namespace {
// How long the writer waits, once a line has come, for the lines that come with it.
constexpr std::chrono::microseconds kLinger{500};
}  // namespace

struct LogWriter::State {
  State(int f, bool warn, bool c) : fd(f), warn_written(warn), colour(c) {}
  const int fd;
  // The logger's options as the writer started: the thread reads nothing of the logger's own.
  const bool warn_written;  // the filter passes the dropped lines' count
  const bool colour;
  ostrel_core::sync::PlainMutex mu;
  std::condition_variable wake;     // a line queued while the writer waits, or the stop
  std::condition_variable written;  // the writer finished a turn
  std::string queue OSTREL_GUARDED_BY(mu);
  std::uint64_t dropped OSTREL_GUARDED_BY(mu) = 0;  // since the writer's last turn
  std::uint64_t dropped_total OSTREL_GUARDED_BY(mu) = 0;
  bool waiting OSTREL_GUARDED_BY(mu) = false;  // the writer sleeps for lines
  bool writing OSTREL_GUARDED_BY(mu) = false;  // the writer holds a turn not yet written
  bool stopping OSTREL_GUARDED_BY(mu) = false;

  // The logger's sink: never waits but for the queue's lock, which no write holds.
  static void sink(log::Level level, std::string_view line, void* context) {
    auto* s = static_cast<State*>(context);
    const std::size_t room = level == log::Level::Error ? kLogQueueBytes : kLogQueueBytes - kLogErrorReserve;
    ostrel_core::sync::PlainLock lock(s->mu);
    if (s->queue.size() + line.size() > room) {
      ++s->dropped;
      ++s->dropped_total;
      return;
    }
    s->queue.append(line);
    if (s->waiting) s->wake.notify_one();
  }

  bool drained() const OSTREL_REQUIRES(mu) { return queue.empty() && dropped == 0 && !writing; }
  bool stopping_now() {
    ostrel_core::sync::PlainLock lock(mu);
    return stopping;
  }

  // Writes all of `bytes`; false when the output refuses them.
  bool write_all(std::string_view bytes) const {
    while (!bytes.empty()) {
      const ssize_t n = ::write(fd, bytes.data(), bytes.size());
      if (n > 0) {
        bytes.remove_prefix(static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        // An output someone made non-blocking: waited for as a blocking one would be.
        pollfd p{fd, POLLOUT, 0};
        (void)::poll(&p, 1, -1);
        continue;
      }
      return false;
    }
    return true;
  }

  void run() {
    std::string turn;
    for (;;) {
      std::uint64_t dropped_now = 0;
      {
        ostrel_core::sync::PlainLock lock(mu);
        while (queue.empty() && dropped == 0 && !stopping) {
          waiting = true;
          lock.wait(wake);
          waiting = false;
        }
        if (queue.empty() && dropped == 0) return;  // stopping, nothing left
      }
      // Lines that come together are written together: the writer lingers a moment before it
      // takes its turn, so that a burst is one write and wakes it once.
      if (!stopping_now()) std::this_thread::sleep_for(kLinger);
      {
        ostrel_core::sync::PlainLock lock(mu);
        turn.clear();
        turn.swap(queue);
        dropped_now = std::exchange(dropped, 0);
        writing = true;
      }
      (void)write_all(turn);
      // The reader has caught up with the lines queued before the drops: the count goes out.
      if (dropped_now != 0 && warn_written) {
        const std::string line =
            log::format_line(log::Level::Warn, kLogWriterTarget,
                             fmt::format(fmt::runtime(kLinesDropped), dropped_now), {}, colour);
        (void)write_all(line);
      }
      ostrel_core::sync::PlainLock lock(mu);
      writing = false;
      written.notify_all();
    }
  }
};

LogWriter::LogWriter(int fd)
    : state_(std::make_shared<State>(fd, log::enabled(log::Level::Warn, kLogWriterTarget),
                                     log::installed().colour)) {
  std::thread writer([state = state_] { state->run(); });
  pthread_setname_np(writer.native_handle(), "ostrel-log");
  writer.detach();  // the state outlives it; a stop waits for the drain, never for a write
  log::set_level_sink(&State::sink, state_.get());
}

LogWriter::~LogWriter() {
  if (!stopped_) (void)stop();
}

bool LogWriter::stop(std::chrono::milliseconds limit) {
  stopped_ = true;
  log::set_sink(nullptr, nullptr);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  ostrel_core::sync::PlainLock lock(state_->mu);
  state_->stopping = true;
  state_->wake.notify_one();
  while (!state_->drained()) {
    if (!lock.wait_until(state_->written, deadline) && !state_->drained()) return false;
  }
  return true;
}

std::uint64_t LogWriter::dropped() const {
  ostrel_core::sync::PlainLock lock(state_->mu);
  return state_->dropped_total;
}

std::size_t LogWriter::queued() const {
  ostrel_core::sync::PlainLock lock(state_->mu);
  return state_->queue.size();
}

}  // namespace ostrel_server::handle
