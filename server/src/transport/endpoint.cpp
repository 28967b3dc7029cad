/*
 * Runs the life of the listening endpoint: it accepts connections, starts a detached task for each
 * on that connection's executor, and at shutdown waits until the last task is gone. The tasks and
 * the loop share one Tasks object, which holds the running count, the timer that signals zero and
 * the log limiter. A task performs the handshake, arms the first login deadline and hands over to
 * the handler, which moves the deadlines on through hello_received and entered_world.
 */
#include "transport/endpoint.hpp"

#include <memory>

#include <fmt/format.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "base/log.hpp"

namespace ostrel_server::transport::endpoint {
namespace {

constexpr const char* kEndpointTarget = "ostrel_server::transport::endpoint";

// Connection tasks still running; the accept loop waits for the last.
struct Tasks {
  // The expiry is the clock's last time point, so in practice a wait on the timer ends by
  // cancellation.
  explicit Tasks(const asio::any_io_executor& ex) : done(ex, asio::steady_timer::time_point::max()) {}
  std::size_t running = 0;
  asio::steady_timer done;  // cancelled when running drops to 0
  // Shared by every connection's task; made on the endpoint's clock with the first connection,
  // before its task starts.
  std::optional<ConnectionEnds> ends;
};

// What failed connections are limited by.
std::string failure_kind(const frame::FrameError& error) {
  switch (error.kind()) {
    case frame::FrameErrorKind::Protocol:
      return "protocol";
    case frame::FrameErrorKind::DeclaredTooLarge:
      return "declared too large";
    case frame::FrameErrorKind::DeclaredEmpty:
      return "declared empty";
    case frame::FrameErrorKind::Stream:
      break;
  }
  // Only the Stream kind gets here, which io() requires. The key joins the error category and its
  // number, so two stream failures with different codes are limited apart.
  const std::error_code code = error.io().code();
  return fmt::format("stream {} {}", code.category().name(), code.value());
}

// The parameters are taken by value because the task is detached: the coroutine frame must own
// them after the accept loop has gone on to the next connection.
asio::awaitable<void> run_connection(quic::Connection conn, Handler handler, std::shared_ptr<Tasks> tasks) {
  const std::string remote = quic::format_addr(conn.remote());
  if (auto h = co_await conn.handshake(); !h) {
    OSTREL_DEBUG(kEndpointTarget, fmt::format("handshake failed: {}", h.error().message()),
                 ostrel_core::log::value("remote", remote));
  } else {
    conn.set_deadline(conn.settings().hello_within, std::string(kNoHelloReason));
    // The handler gets a copy of the connection, so this one can still be asked how it closed.
    // `ends` needs no check, as the accept loop fills it before it spawns a task.
    if (auto r = co_await handler(conn); !r) tasks->ends->log(conn.close_info(), r.error(), remote);
  }
  // The count belongs to the accept loop's executor; the connection may run on another shard.
  asio::post(tasks->done.get_executor(), [tasks] {
    // The count is a plain integer, so it is changed only on the accept loop's executor. If nobody
    // waits yet, the cancel wakes no one, and the loop later sees zero and does not wait.
    if (--tasks->running == 0) tasks->done.cancel();
  });
}

// The body of accept_loop: its frame holds the file-local Tasks.
asio::awaitable<void> accept_connections(quic::Endpoint& endpoint, Handler handler,
                                         const std::atomic<bool>& stop) {
  if (auto addr = endpoint.local_address()) {
    OSTREL_INFO(kEndpointTarget, "listening for QUIC connections",
                ostrel_core::log::value("addr", quic::format_addr(*addr)));
  } else {
    OSTREL_INFO(kEndpointTarget, "listening for QUIC connections");
  }
  auto tasks = std::make_shared<Tasks>(endpoint.executor());
  for (;;) {
    auto incoming = co_await endpoint.accept();
    if (!incoming) break;
    if (stop.load(std::memory_order_acquire)) break;  // the endpoint close below refuses it
    // Made once, from the first connection's settings; the limiter is built on that clock, which
    // must outlive it.
    if (!tasks->ends) tasks->ends.emplace(*incoming->settings().clock);
    // Counted before the spawn, so a task that ends quickly cannot bring the count below zero.
    ++tasks->running;
    // On the connection's own shard: its task, its packets and its timers share one thread.
    const asio::any_io_executor ex = incoming->executor();
    asio::co_spawn(ex, run_connection(std::move(*incoming), handler, tasks), asio::detached);
  }
  endpoint.close(kShutdownCode, kShutdownReason);
  co_await endpoint.wait_idle();
  // With two tasks left, the first to end leaves 1 and cancels nothing; the second leaves 0 and
  // wakes this wait. as_tuple hands the cancellation back as a value, where use_awaitable alone
  // would throw, and the loop then checks the count again.
  while (tasks->running > 0) {
    co_await tasks->done.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  }
}

}  // namespace

void ConnectionEnds::log(const std::optional<quic::CloseInfo>& info, const frame::FrameError& error,
                         std::string_view remote) {
  // Tested first, because a missed deadline also makes the handler fail with some frame error,
  // which would otherwise decide the log level.
  if (info && info->kind == quic::CloseInfo::Kind::Deadline) {
    OSTREL_DEBUG(kEndpointTarget, fmt::format("connection closed: {}", info->reason),
                 ostrel_core::log::value("remote", remote));
  } else if (error.is_early_eof()) {
    OSTREL_DEBUG(kEndpointTarget, "connection closed", ostrel_core::log::value("remote", remote));
  } else {
    // Limited by kind and not by message: the text of an oversized frame names its length, so each
    // different length would otherwise count as a new failure.
    failed_.failed(failure_kind(error), ostrel_core::log::Level::Warn, kEndpointTarget,
                   fmt::format("connection failed: {}", error.message()),
                   {ostrel_core::log::value("remote", remote)});
  }
}

std::expected<quic::Endpoint, quic::EndpointError> bind(const asio::any_io_executor& ex,
                                                        const asio::ip::udp::endpoint& addr,
                                                        const cert::ServerCert& cert,
                                                        const quic::Settings& settings) {
  return quic::Endpoint::bind(ex, addr, cert, settings);
}

std::expected<quic::Endpoint, quic::EndpointError> bind(std::span<const asio::any_io_executor> shards,
                                                        const asio::ip::udp::endpoint& addr,
                                                        const cert::ServerCert& cert,
                                                        const quic::Settings& settings) {
  return quic::Endpoint::bind(shards, addr, cert, settings);
}

// Not a coroutine itself. The awaitable it returns keeps references to `endpoint` and `stop`, so
// both must live until the loop has finished.
asio::awaitable<void> accept_loop(quic::Endpoint& endpoint, Handler handler, const std::atomic<bool>& stop) {
  return accept_connections(endpoint, std::move(handler), stop);
}

asio::awaitable<std::expected<quic::Stream, frame::FrameError>> accept_stream(quic::Connection& conn) {
  auto s = co_await conn.accept_stream();
  if (s) co_return std::move(*s);
  const auto& info = s.error().info();
  // An application close counts from either side, a transport close only from the peer. These
  // become UnexpectedEof, which ConnectionEnds logs as an ordinary close; the rest, such as a
  // transport close from this side, become Closed and are logged as failures unless a deadline
  // caused them.
  const bool clean = info.kind == quic::CloseInfo::Kind::Application ||
                     (info.by_peer && info.kind == quic::CloseInfo::Kind::Transport);
  const auto kind = clean ? StreamErrc::UnexpectedEof : StreamErrc::Closed;
  co_return std::unexpected(
      frame::FrameError::stream(ostrel_core::IoError(info.describe(), make_error_code(kind))));
}

void hello_received(quic::Connection& conn) {
  conn.set_deadline(conn.settings().world_within, std::string(kNoWorldReason));
}

void entered_world(quic::Connection& conn) { conn.clear_deadline(); }

asio::awaitable<void> flush_and_close(quic::Stream& stream, quic::Connection& conn) {
  return flush_and_close(stream, conn, kDisconnectedReason);
}

asio::awaitable<void> flush_and_close(quic::Stream& stream, quic::Connection& conn, std::string_view reason) {
  // The order matters: a QUIC close drops whatever is still undelivered, so the stream is finished
  // and given its time to be acknowledged before the connection goes.
  stream.finish();
  (void)co_await stream.delivered(kFlushLimit);  // a timeout is not an error: close anyway
  conn.close(0, reason);
}

}  // namespace ostrel_server::transport::endpoint
