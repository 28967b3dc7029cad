// g++ 12 inlines Asio's coroutine frame allocation into the session coroutine and then takes the
// frame's own operator delete for a mismatch with the global new underneath it.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <array>
#include <cerrno>
#include <memory>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>
#include <asio/detached.hpp>
#include <asio/error.hpp>
#include <asio/post.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <fmt/format.h>

#include "base/log.hpp"
#include "base/log_limit.hpp"
#include "console/line.hpp"
#include "console/rcon.hpp"
#include "hub/hub.hpp"
#include "start/asio_addr.hpp"

namespace ostrel_server::rcon {

namespace log = ostrel_core::log;
using asio::ip::tcp;
using ostrel_core::IoError;
using ostrel_core::clock::Clock;
using ostrel_core::clock::Instant;
using Done = std::expected<void, IoError>;

bool Seats::greet() {
  ostrel_core::sync::PlainLock lock(mu_);
  if (greeted_ >= kMaxGreetedSessions) return false;
  ++greeted_;
  return true;
}

bool Seats::authenticate() {
  ostrel_core::sync::PlainLock lock(mu_);
  if (authenticated_ >= kMaxAuthenticatedSessions) return false;
  --greeted_;
  ++authenticated_;
  return true;
}

void Seats::leave(bool authenticated) {
  ostrel_core::sync::PlainLock lock(mu_);
  --(authenticated ? authenticated_ : greeted_);
}

std::size_t Seats::greeted() const {
  ostrel_core::sync::PlainLock lock(mu_);
  return greeted_;
}

std::size_t Seats::authenticated() const {
  ostrel_core::sync::PlainLock lock(mu_);
  return authenticated_;
}

bool is_temporary_accept_failure(const std::error_code& ec) {
  // Asio reports errno values in a system category of its own.
  if (ec.category() != asio::error::get_system_category() && ec.category() != std::system_category() &&
      ec.category() != std::generic_category()) {
    return false;
  }
  switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case ENETDOWN:
    case EPROTO:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
      return true;
    default:
      return false;
  }
}

namespace {

constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

// What one listener's sessions share with it.
struct Gate {
  explicit Gate(const Clock& c) : clock(c), bad_tokens(c), accept_failures(c) {}
  const Clock& clock;
  Seats seats;
  log::Limited bad_tokens;       // "RCON authentication failed"
  log::Limited accept_failures;  // temporary accept failures
};

// The seat one session holds, given back when the session ends.
class Seat {
 public:
  explicit Seat(std::shared_ptr<Gate> gate) : gate_(std::move(gate)) {}
  Seat(Seat&& other) noexcept : gate_(std::move(other.gate_)), authenticated_(other.authenticated_) {}
  Seat& operator=(Seat&&) = delete;
  ~Seat() { release(); }
  // Moves to an authenticated seat; false when none is free.
  bool authenticate() { return authenticated_ = gate_->seats.authenticate(); }
  void release() {
    if (gate_) std::exchange(gate_, nullptr)->seats.leave(authenticated_);
  }

 private:
  std::shared_ptr<Gate> gate_;
  bool authenticated_ = false;
};

// Waits until `clock` reads `at`: on an OS timer for a clock whose time passes by itself, else
// until a step of the clock reaches it. Returns early when the wait is cancelled. REQUIRES: runs
// on a strand (a step's wake-up is posted to it).
asio::awaitable<void> console_sleep_until(const Clock& clock, Instant at) {
  const auto ex = co_await asio::this_coro::executor;
  auto timer = std::make_shared<asio::steady_timer>(ex, asio::steady_timer::time_point::max());
  ostrel_core::clock::StepWatch watch;
  if (const auto steady = clock.on_steady(at)) {
    timer->expires_at(*steady);
  } else {
    watch = clock.on_step([&clock, at, ex, weak = std::weak_ptr<asio::steady_timer>(timer)] {
      if (clock.now() < at) return;
      asio::post(ex, [weak] {
        if (auto t = weak.lock()) t->cancel();
      });
    });
  }
  while (clock.now() < at) {
    co_await timer->async_wait(kTuple);
    const auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) co_return;
  }
}

// Answers a connection beyond the greeted seats and closes it. The reply fits the new socket's
// send buffer whole, so the write never waits.
void turn_away(tcp::socket& socket) {
  std::error_code ec;
  socket.non_blocking(true, ec);
  if (!ec) socket.write_some(asio::buffer(kTooManySessions.data(), kTooManySessions.size()), ec);
  socket.shutdown(tcp::socket::shutdown_send, ec);
  socket.close(ec);
}

// Writes all of `bytes`; a write that takes nothing fails as "write zero".
asio::awaitable<Done> write_all(tcp::socket& socket, std::string_view bytes) {
  auto [ec, n] = co_await asio::async_write(socket, asio::buffer(bytes.data(), bytes.size()), kTuple);
  if (ec) co_return std::unexpected(IoError::from_code(ec));
  if (n != bytes.size()) co_return std::unexpected(IoError("write zero"));
  co_return Done{};
}

// Reads the socket's lines through one read buffer of kMaxLineBytes.
class LineReader {
 public:
  // The next line's bytes; nothing at the end of the stream; the read error or "RCON line too
  // long".
  asio::awaitable<std::expected<std::optional<std::string>, IoError>> next(tcp::socket& socket) {
    std::string line;
    for (;;) {
      switch (lines_.next(line)) {
        case LineBuffer::Status::Line:
          co_return std::optional<std::string>(std::move(line));
        case LineBuffer::Status::TooLong:
          co_return std::unexpected(IoError(std::string(kLineTooLong), asio::error::invalid_argument));
        case LineBuffer::Status::NeedMore:
          break;
      }
      if (begin_ == end_) {
        if (ended_) co_return lines_.finish();
        auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer_), kTuple);
        if (ec == asio::error::eof) {
          ended_ = true;
          continue;
        }
        if (ec) co_return std::unexpected(IoError::from_code(ec));
        begin_ = 0;
        end_ = n;
      }
      begin_ += lines_.feed(std::span<const char>(buffer_.data() + begin_, end_ - begin_));
    }
  }

 private:
  std::array<char, kMaxLineBytes> buffer_{};
  std::size_t begin_ = 0, end_ = 0;  // bytes of buffer_ not yet fed
  bool ended_ = false;               // the peer closed its side
  LineBuffer lines_;
};

using LineRead = std::expected<std::optional<std::string>, IoError>;

// One connection, from the greeting to its end: success when the peer closes, authentication
// fails or comes too late, or a reply closes; the error of a read or write, or "RCON line too
// long".
asio::awaitable<Done> run_lines(const RconContext& ctx, Gate& gate, Seat& seat, tcp::socket& socket) {
  const Clock& clock = gate.clock;
  const Instant deadline = clock.now() + kAuthDeadline;  // fixed before the peer sees the greeting
  if (auto w = co_await write_all(socket, kGreeting); !w) co_return w;
  LineReader reader;
  bool authenticated = false;
  for (;;) {
    LineRead bytes;
    if (authenticated) {
      bytes = co_await reader.next(socket);
    } else {
      using namespace asio::experimental::awaitable_operators;
      auto first = co_await (reader.next(socket) || console_sleep_until(clock, deadline));
      if (first.index() == 1) {
        OSTREL_DEBUG(kTarget, "closed an RCON session that did not authenticate in time");
        co_return Done{};
      }
      bytes = std::move(std::get<0>(first));
    }
    if (!bytes) co_return std::unexpected(std::move(bytes.error()));
    if (!*bytes) co_return Done{};  // the peer closed
    const std::string text = line_text(**bytes);
    if (text.empty()) continue;
    if (!authenticated) {
      switch (check_auth_line(text, ctx.token)) {
        case AuthOutcome::Accepted:
          if (!seat.authenticate()) co_return co_await write_all(socket, kTooManySessions);
          authenticated = true;
          if (auto w = co_await write_all(socket, kAuthenticated); !w) co_return w;
          continue;
        case AuthOutcome::BadToken: {
          const Instant answer_at = clock.now() + kBadTokenDelay;
          gate.bad_tokens.failed(log::Level::Warn, kTarget, "RCON authentication failed");
          co_await console_sleep_until(clock, answer_at);
          co_return co_await write_all(socket, kBadToken);
        }
        case AuthOutcome::NotAuth:
          co_return co_await write_all(socket, kAuthenticateFirst);
      }
    }
    auto answer = co_await execute(text, ctx);
    Reply reply = answer ? std::move(*answer) : Reply::ok(fmt::format("error: {}", answer.error().message()));
    reply.text += kReplyEnd;
    if (auto w = co_await write_all(socket, reply.text); !w) co_return w;
    if (reply.close) co_return Done{};
  }
}

// Runs on a strand of its own. The seat is given back when the frame goes, however it ends; on
// a normal end before the socket closes, so that a peer that saw the close may come straight back.
asio::awaitable<void> run_session(Context ctx, std::shared_ptr<Gate> gate, Seat seat, tcp::socket socket,
                                  std::string peer) {
  auto done = co_await run_lines(*ctx, *gate, seat, socket);
  seat.release();
  std::error_code ignored;
  socket.close(ignored);
  if (!done) {
    OSTREL_WARN(kTarget, fmt::format("RCON session ended: {}", done.error().message()),
                log::value("peer", peer));
  }
}

}  // namespace

bool is_loopback(const asio::ip::address& address) {
  return config::to_socket_addr(tcp::endpoint(address, 0)).is_loopback();
}

std::expected<tcp::acceptor, IoError> bind_listener(const asio::any_io_executor& ex,
                                                    const config::SocketAddr& addr) {
  if (!addr.is_loopback()) {
    return std::unexpected(IoError(
        fmt::format(
            "RCON must bind a loopback address, not {}. Tunnel over SSH for remote access; this protocol "
            "has no transport encryption.",
            addr.to_string()),
        asio::error::invalid_argument));
  }
  const auto endpoint = config::to_endpoint<tcp::endpoint>(addr);
  tcp::acceptor acceptor(ex);
  std::error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected(IoError::from_code(ec));
  return acceptor;
}

asio::awaitable<void> wait_for_stop(const RconContext& ctx, std::chrono::milliseconds poll) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const auto& control = *ctx.hub->control();
  for (;;) {
    timer.expires_after(poll);
    co_await timer.async_wait(asio::use_awaitable);
    if (control.stop_requested()) co_return;
  }
}

namespace {

// Runs on a strand: the race's losing branch is cancelled from the winner's thread, so the two
// must never run side by side. Sessions run on strands of their own off `ex`.
asio::awaitable<Done> accept_on_strand(tcp::acceptor& acceptor, Context ctx, std::chrono::milliseconds poll,
                                       asio::any_io_executor ex) {
  using namespace asio::experimental::awaitable_operators;
  auto gate = std::make_shared<Gate>(*ctx->clock);
  for (;;) {
    auto first = co_await (acceptor.async_accept(kTuple) || wait_for_stop(*ctx, poll));
    if (first.index() == 1) co_return Done{};  // the acceptor closes as it goes
    auto [ec, socket] = std::move(std::get<0>(first));
    if (ec) {
      if (!is_temporary_accept_failure(ec)) co_return std::unexpected(IoError::from_code(ec));
      const Instant retry_at = gate->clock.now() + kAcceptRetry;  // from the failure, before its line
      gate->accept_failures.failed(log::Level::Warn, kTarget,
                                   fmt::format("RCON could not accept a connection: {}; trying again",
                                               IoError::from_code(ec).message()));
      co_await console_sleep_until(gate->clock, retry_at);
      continue;
    }
    gate->accept_failures.cleared(kTarget, "accepting RCON connections");
    std::error_code peer_ec;
    const auto peer = socket.remote_endpoint(peer_ec);
    if (peer_ec) continue;  // gone before it was looked at
    const auto peer_addr = config::to_socket_addr(peer);
    const auto peer_text = peer_addr.to_string();
    if (!peer_addr.is_loopback()) {
      OSTREL_WARN(kTarget, "refused a non-loopback RCON connection", log::value("peer", peer_text));
      continue;  // the socket closes unwritten
    }
    if (!gate->seats.greet()) {
      turn_away(socket);
      continue;
    }
    asio::co_spawn(asio::make_strand(ex), run_session(ctx, gate, Seat(gate), std::move(socket), peer_text),
                   asio::detached);
  }
}

}  // namespace

asio::awaitable<Done> accept_loop(tcp::acceptor acceptor, Context ctx, std::chrono::milliseconds poll) {
  const auto ex = co_await asio::this_coro::executor;
  co_return co_await asio::co_spawn(
      asio::make_strand(ex), accept_on_strand(acceptor, std::move(ctx), poll, ex), asio::use_awaitable);
}

asio::awaitable<Done> serve(config::SocketAddr addr, Context ctx, std::chrono::milliseconds poll) {
  auto acceptor = bind_listener(co_await asio::this_coro::executor, addr);
  if (!acceptor) co_return std::unexpected(std::move(acceptor.error()));
  OSTREL_INFO(kTarget, "RCON listening on loopback", log::value("addr", addr.to_string()));
  co_return co_await accept_loop(std::move(*acceptor), std::move(ctx), poll);
}

void spawn(const asio::any_io_executor& ex, config::SocketAddr addr, Context ctx) {
  asio::co_spawn(
      ex,
      [](config::SocketAddr addr, Context ctx) -> asio::awaitable<void> {
        auto done = co_await serve(addr, std::move(ctx));
        if (!done) OSTREL_ERROR(kTarget, fmt::format("RCON listener stopped: {}", done.error().message()));
      }(addr, std::move(ctx)),
      asio::detached);
}

bool start(const asio::any_io_executor& ex, const std::optional<config::RconConfig>& rcon,
           std::vector<ostrel_core::proto::ModEntry> mods, std::shared_ptr<transport::endpoint::Shared> hub,
           std::function<void()> on_stop) {
  if (!rcon) return false;
  auto ctx = std::make_shared<RconContext>();
  ctx->token = rcon->token;
  ctx->mods = std::move(mods);
  ctx->hub = std::move(hub);
  ctx->on_stop = std::move(on_stop);
  spawn(ex, rcon->bind_addr, std::move(ctx));
  return true;
}

}  // namespace ostrel_server::rcon
