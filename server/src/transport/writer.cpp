#include "transport/writer.hpp"

#include <fmt/format.h>

#include <utility>

#include "base/assert.hpp"
#include "base/log.hpp"
#include "base/log_limit.hpp"
#include "transport/connection.hpp"
#include "transport/inbox.hpp"
#include "transport/stream.hpp"

namespace ostrel_server::transport::endpoint {

namespace {

using ostrel_core::proto::DisconnectReason;
using ostrel_core::proto::Frame;

// How often a task whose client takes no more bytes looks whether the broadcasts overran it.
constexpr std::chrono::milliseconds kLagCheck{50};

// A tick queues a few frames; a queue grown past this by a burst (a step across a chunk's border
// unloads a whole face of the view) is freed once written, not kept for the connection's life.
constexpr std::size_t kKeptFrames = 64;

}  // namespace

Writer::Writer(quic::Connection& conn, quic::Stream& stream, ClientLeft& left,
               const ostrel_core::clock::Clock& clock, BroadcastsMissed missed, Holding holding)
    : conn_(conn),
      stream_(stream),
      left_(left),
      clock_(clock),
      broadcasts_missed_(std::move(missed)),
      held_(std::move(holding)) {}

asio::awaitable<Writer::Result> Writer::send(const Frame& f) {
  if (try_send(f)) co_return Result{};
  const std::size_t size = frame::kHeaderBytes + f.payload().size();
  for (;;) {
    left_.writing_blocked = true;
    const bool room = co_await stream_.writable(size, kLagCheck);
    left_.writing_blocked = false;
    // Closed meanwhile by the reader: the client's goodbye, no failure.
    if (left_.closed) co_return std::unexpected(frame::FrameError::stream(transport::early_eof()));
    if (room) break;
    if (auto missed = broadcasts_missed_()) {
      fell_behind_ = *missed;
      co_return std::unexpected(frame::FrameError::stream(
          ostrel_core::IoError(std::string(kLaggedReason), make_error_code(StreamErrc::Closed))));
    }
    if (stalled()) {
      co_return std::unexpected(frame::FrameError::stream(
          ostrel_core::IoError(std::string(*stalled_), make_error_code(StreamErrc::Closed))));
    }
  }
  co_return co_await frame::write(stream_, f);
}

bool Writer::try_send(const Frame& f) {
  if (!ostrel_core::proto::check_message_size(f.payload().size())) return false;
  return stream_.try_write(frame::header_for(f.payload().size()), f.payload());
}

asio::awaitable<Writer::Result> Writer::flush() {
  take_queue();
  for (const Frame& f : sending_) {
    if (try_send(f)) continue;
    if (auto r = co_await send(f); !r) {
      sent();
      co_return r;
    }
  }
  sent();
  co_return Result{};
}

void Writer::take_queue() {
  // One flush or disconnect at a time. Without assertions, a broken rule drops what the other
  // left unwritten rather than writing it twice.
  OSTREL_ASSERT(sending_.empty());
  sending_.clear();
  sending_.swap(out_);
  queued_bytes_ = 0;
}

void Writer::sent() {
  if (sending_.capacity() > kKeptFrames) {
    std::vector<Frame>().swap(sending_);
  } else {
    sending_.clear();
  }
}

std::size_t Writer::queued_bytes() const {
  OSTREL_ASSERT(queued_bytes_ == [&] {
    std::size_t n = 0;
    for (const Frame& f : out_) n += f.payload().size();
    return n;
  }());
  return queued_bytes_;
}

asio::awaitable<void> Writer::disconnect(const DisconnectReason& reason, std::string_view close_reason) {
  queue(ostrel_core::proto::server::Disconnect{reason});
  take_queue();
  for (const Frame& f : sending_) {
    if (!co_await stream_.writable(frame::kHeaderBytes + f.payload().size(), kFlushLimit)) {
      sent();
      conn_.close(0, close_reason);
      co_return;
    }
    if (auto r = co_await frame::write(stream_, f); !r) break;
  }
  sent();
  co_await flush_and_close(stream_, conn_, close_reason);
}

asio::awaitable<void> Writer::kick(std::string text, std::string_view close_reason) {
  const DisconnectReason reason = ostrel_core::proto::disconnect::Kicked{std::move(text)};
  co_await disconnect(reason, close_reason);
}

std::optional<std::string_view> Writer::stalled() {
  if (!stalled_) stalled_ = stall_watch_.look(clock_.now(), held_(), stream_.acknowledged());
  return stalled_;
}

asio::awaitable<bool> Writer::send_away(ostrel_core::log::Limited& stalls) {
  if (fell_behind_) {
    co_await fall_behind(*fell_behind_);
    co_return true;
  }
  if (stalled_) {
    stalls.failed(ostrel_core::log::Level::Warn, kConnectionTarget,
                  fmt::format("sent away a client that stopped reading: {}", *stalled_),
                  {ostrel_core::log::value("remote", quic::format_addr(conn_.remote()))});
    co_await kick(std::string(*stalled_), *stalled_);
    co_return true;
  }
  co_return false;
}

asio::awaitable<void> Writer::fall_behind(std::uint64_t missed) {
  OSTREL_WARN(kConnectionTarget, std::string(kLaggedReason), ostrel_core::log::value("missed", missed));
  const DisconnectReason reason = ostrel_core::proto::disconnect::Kicked{std::string(kLaggedReason)};
  // The close says it too: a client that lags this far may never read the Disconnect.
  co_await disconnect(reason, kLaggedReason);
}

}  // namespace ostrel_server::transport::endpoint
