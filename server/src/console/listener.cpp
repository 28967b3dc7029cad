// g++ 12 inlines Asio's coroutine frame allocation into the session coroutine and then takes the
// frame's own operator delete for a mismatch with the global new underneath it.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <array>
#include <atomic>
#include <cerrno>
#include <memory>
#include <utility>

#include <fmt/format.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/error.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/post.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "base/log.hpp"
#include "base/log_limit.hpp"
#include "console/line.hpp"
#include "console/rcon.hpp"
#include "hub/hub.hpp"
#include "transport/asio_addr.hpp"

namespace ostrel_server::rcon {

namespace log = ostrel_core::log;
using asio::ip::tcp;
using ostrel_core::IoError;
using ostrel_core::clock::Clock;
using ostrel_core::clock::Instant;
using Served = std::expected<void, IoError>;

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
  Gate(const Clock& c, std::size_t door_seats)
      : clock(c),
        seats(door_seats),
        bad_tokens(c),
        accept_failures(c),
        turned_away(c),
        flood(c),
        door_silent(c),
        ended_by_peer(c),
        ended_too_long(c),
        ended_by_write(c) {}
  const Clock& clock;
  Seats seats;
  Waiting waiting;                              // greeted sessions before their first line
  Waiting door;                                 // door sessions before their first line
  std::atomic<std::size_t> bad_token_waits{0};  // wrong tokens waiting out kBadTokenDelay
  log::Limited bad_tokens;                      // "RCON authentication failed"
  log::Limited accept_failures;                 // temporary accept failures
  log::Limited turned_away;                     // a right token with every operator's seat held
  // Connections the door turned away (no seat there) or evicted for a newcomer: one
  // line for a local process flooding the console, then how many every 10 s.
  log::Limited flood;
  // Connections at the door turned away for sending no line within kDoorDeadline: one line for a
  // local process that opens them again and again, then how many every 10 s.
  log::Limited door_silent;
  // "RCON session ended: {}", by kind of end.
  log::Limited ended_by_peer;   // the peer's reset, a read failing, the end of input
  log::Limited ended_too_long;  // a line too long
  log::Limited ended_by_write;  // a write of the server's own failed

  void turn_away_logged(std::size_t seats) {
    turned_away.failed(log::Level::Warn, kTarget,
                       fmt::format("console connection turned away: all {} seats are taken", seats));
  }
  void door_silent_logged() {
    door_silent.failed(
        log::Level::Warn, kTarget,
        fmt::format("console connection turned away at the door: it sent no line within {} ms, "
                    "while the {} greeted seats were taken",
                    kDoorDeadline.count(), kMaxGreetedSessions));
  }
  void flood_logged() {
    flood.failed(log::Level::Warn, kTarget,
                 fmt::format("console connection turned away or evicted at the door: its {} seats and the {} "
                             "greeted ones are taken or waited on",
                             seats.door(), kMaxGreetedSessions));
  }
};

// The seat one session holds, given back when the session ends.
class Seat {
 public:
  Seat(std::shared_ptr<Gate> gate, SeatKind kind) : gate_(std::move(gate)), kind_(kind) {}
  Seat(Seat&& other) noexcept : gate_(std::move(other.gate_)), kind_(other.kind_) {}
  Seat& operator=(Seat&&) = delete;
  ~Seat() { release(); }
  SeatKind kind() const { return kind_; }
  // Moves to an authenticated seat; false when none is free.
  bool authenticate() {
    if (!gate_->seats.authenticate(kind_)) return false;
    kind_ = SeatKind::Authenticated;
    return true;
  }
  void release() {
    if (gate_) std::exchange(gate_, nullptr)->seats.leave(kind_);
  }

 private:
  std::shared_ptr<Gate> gate_;
  SeatKind kind_;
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

// How a session ended other than normally, for its line and the limit that line goes through.
enum class EndKind : std::uint8_t { Peer, TooLong, Write };
struct Ended {
  EndKind kind;
  IoError error;
};
using Done = std::expected<void, Ended>;

// Writes all of `bytes`; a write that takes nothing fails as "write zero". A peer that reset or
// went away makes the write fail as the peer's end, not the server's.
asio::awaitable<Done> write_all(tcp::socket& socket, std::string_view bytes) {
  auto [ec, n] = co_await asio::async_write(socket, asio::buffer(bytes.data(), bytes.size()), kTuple);
  if (ec) {
    const bool peer = ec == asio::error::connection_reset || ec == asio::error::broken_pipe ||
                      ec == asio::error::eof || ec == asio::error::connection_aborted;
    co_return std::unexpected(Ended{peer ? EndKind::Peer : EndKind::Write, IoError::from_code(ec)});
  }
  if (n != bytes.size()) co_return std::unexpected(Ended{EndKind::Write, IoError("write zero")});
  co_return Done{};
}

// Reads the socket's lines through one read buffer of kMaxLineBytes.
class LineReader {
 public:
  // The next line's bytes; nothing at the end of the stream; the read error or "RCON line too
  // long".
  asio::awaitable<std::expected<std::optional<std::string>, Ended>> next(tcp::socket& socket) {
    std::string line;
    for (;;) {
      switch (lines_.next(line)) {
        case LineBuffer::Status::Line:
          co_return std::optional<std::string>(std::move(line));
        case LineBuffer::Status::TooLong:
          co_return std::unexpected(
              Ended{EndKind::TooLong, IoError(std::string(kLineTooLong), asio::error::invalid_argument)});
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
        if (ec) co_return std::unexpected(Ended{EndKind::Peer, IoError::from_code(ec)});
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

using LineRead = std::expected<std::optional<std::string>, Ended>;

// A greeted session's place among those waiting for their first line. Its eviction sets the
// flag and wakes the wait on the session's strand.
struct Eviction {
  explicit Eviction(const asio::any_io_executor& ex) : alarm(ex, asio::steady_timer::time_point::max()) {}
  std::atomic<bool> evicted{false};
  asio::steady_timer alarm;  // cancelled by the eviction; touched only on the session's strand
};

// Completes once the session is evicted, or when the race it is in cancels it.
asio::awaitable<void> until_evicted(std::shared_ptr<Eviction> eviction) {
  while (!eviction->evicted.load(std::memory_order_acquire)) {
    co_await eviction->alarm.async_wait(kTuple);
    const auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) co_return;
  }
}

// A greeted or door session on its waiting list until its first line, or its end, takes it off.
class WaitingTicket {
 public:
  WaitingTicket(Waiting& waiting, const std::shared_ptr<Eviction>& eviction, asio::any_io_executor strand)
      : waiting_(waiting), id_(waiting.enter([eviction, strand = std::move(strand)] {
          eviction->evicted.store(true, std::memory_order_release);
          asio::post(strand, [eviction] { eviction->alarm.cancel(); });
        })) {}
  WaitingTicket(const WaitingTicket&) = delete;
  WaitingTicket& operator=(const WaitingTicket&) = delete;
  ~WaitingTicket() { (void)leave(); }
  // Off the list; false when an eviction took it off first.
  bool leave() {
    if (!left_) {
      left_ = true;
      kept_ = waiting_.done(id_);
    }
    return kept_;
  }

 private:
  Waiting& waiting_;
  std::uint64_t id_;
  bool left_ = false;  // leave() was called
  bool kept_ = false;  // and found the ticket still on the list
};

// Writes the answer; the session then ends.
asio::awaitable<std::expected<std::optional<Instant>, Ended>> answer_and_end(tcp::socket& socket,
                                                                             std::string_view text) {
  if (auto w = co_await write_all(socket, text); !w) co_return std::unexpected(std::move(w.error()));
  co_return std::nullopt;
}

// A wrong token's answer: given after kBadTokenDelay, waited out holding no seat (the caller
// gave it back) while fewer than kMaxBadTokenWaits wait; past that, at once.
asio::awaitable<std::expected<std::optional<Instant>, Ended>> answer_bad_token(Gate& gate,
                                                                               tcp::socket& socket) {
  const Instant answer_at = gate.clock.now() + kBadTokenDelay;
  gate.bad_tokens.failed(log::Level::Warn, kTarget, "RCON authentication failed");
  if (gate.bad_token_waits.fetch_add(1, std::memory_order_acq_rel) < kMaxBadTokenWaits) {
    co_await console_sleep_until(gate.clock, answer_at);
  }
  gate.bad_token_waits.fetch_sub(1, std::memory_order_acq_rel);
  co_return co_await answer_and_end(socket, kBadToken);
}

// The lines before authentication. Every session is greeted first, on a greeted seat or at the
// door alike (48 bytes a new socket takes at once); a greeted session waits until kAuthDeadline
// or its eviction, a door session until kDoorDeadline or its eviction by a newcomer at a full
// door. The instant the right token came, once authenticated; none when the session ends
// without an error.
asio::awaitable<std::expected<std::optional<Instant>, Ended>> authenticate(const RconContext& ctx, Gate& gate,
                                                                           Seat& seat, tcp::socket& socket,
                                                                           LineReader& reader) {
  using namespace asio::experimental::awaitable_operators;
  const Clock& clock = gate.clock;
  const bool door = seat.kind() == SeatKind::Door;
  const Instant deadline = clock.now() + (door ? kDoorDeadline : kAuthDeadline);  // before the greeting
  if (auto w = co_await write_all(socket, kGreeting); !w) co_return std::unexpected(w.error());
  const auto strand = co_await asio::this_coro::executor;
  auto eviction = std::make_shared<Eviction>(strand);
  WaitingTicket ticket(door ? gate.door : gate.waiting, eviction, strand);
  for (;;) {
    auto raced =
        co_await (reader.next(socket) || console_sleep_until(clock, deadline) || until_evicted(eviction));
    if (raced.index() == 1) {
      if (!door) {
        OSTREL_DEBUG(kTarget, "closed an RCON session that did not authenticate in time");
        co_return std::nullopt;
      }
      if (!ticket.leave()) co_return std::nullopt;  // evicted as its time ran out
      gate.door_silent_logged();
      co_return co_await answer_and_end(socket, kTooManySessions);
    }
    if (raced.index() == 2) {
      // At the door the newcomer that evicted it is counted in the flood's line.
      if (!door) {
        OSTREL_DEBUG(kTarget, "closed an RCON session that had not authenticated, for an operator's seat");
      }
      co_return std::nullopt;
    }
    LineRead bytes = std::move(std::get<0>(raced));
    if (!bytes) co_return std::unexpected(std::move(bytes.error()));
    if (!*bytes) co_return std::nullopt;  // the peer closed
    const std::string text = line_text(**bytes);
    if (text.empty()) continue;
    if (!ticket.leave()) co_return std::nullopt;  // evicted as the line came
    const Instant line_at = clock.now();
    switch (check_auth_line(text, ctx.token)) {
      case AuthOutcome::Accepted:
        if (!seat.authenticate()) {
          gate.turn_away_logged(kMaxAuthenticatedSessions);
          co_return co_await answer_and_end(socket, kTooManySessions);
        }
        // From the door, the operator takes the place of the session that has waited longest.
        if (door) gate.waiting.evict_oldest();
        if (auto w = co_await write_all(socket, kAuthenticated); !w) co_return std::unexpected(w.error());
        co_return line_at;
      case AuthOutcome::BadToken:
        seat.release();
        co_return co_await answer_bad_token(gate, socket);
      case AuthOutcome::NotAuth:
        co_return co_await answer_and_end(socket, kAuthenticateFirst);
    }
  }
}

// An authenticated session's commands, until a reply closes it, the peer leaves or kIdleLimit
// passes without a command; `since` is when the last line came.
asio::awaitable<Done> commands(const RconContext& ctx, Gate& gate, tcp::socket& socket, LineReader& reader,
                               Instant since) {
  using namespace asio::experimental::awaitable_operators;
  const Clock& clock = gate.clock;
  Instant idle_at = since + kIdleLimit;
  for (;;) {
    auto raced = co_await (reader.next(socket) || console_sleep_until(clock, idle_at));
    if (raced.index() == 1) {
      OSTREL_DEBUG(kTarget, "closed an RCON session that sent no command for 10 minutes");
      co_return co_await write_all(socket, kIdleClosed);
    }
    LineRead bytes = std::move(std::get<0>(raced));
    if (!bytes) co_return std::unexpected(std::move(bytes.error()));
    if (!*bytes) co_return Done{};  // the peer closed
    const std::string text = line_text(**bytes);
    if (text.empty()) continue;
    idle_at = clock.now() + kIdleLimit;  // from the command's arrival, before its reply goes out
    auto answer = co_await execute(text, ctx);
    Reply reply = answer ? std::move(*answer) : Reply::ok(fmt::format("error: {}", answer.error().message()));
    reply.text += kReplyEnd;
    if (auto w = co_await write_all(socket, reply.text); !w) co_return w;
    if (reply.close) co_return Done{};
  }
}

// One connection, from its seat to its end: success when the peer closes, authentication fails
// or comes too late, the session is evicted, idles out or a reply closes; else how it ended.
asio::awaitable<Done> run_lines(const RconContext& ctx, Gate& gate, Seat& seat, tcp::socket& socket) {
  LineReader reader;
  auto in = co_await authenticate(ctx, gate, seat, socket, reader);
  if (!in) co_return std::unexpected(std::move(in.error()));
  if (!*in) co_return Done{};
  co_return co_await commands(ctx, gate, socket, reader, **in);
}

// The limit that a session's end of this kind is logged through.
log::Limited& end_limit(Gate& gate, EndKind kind) {
  switch (kind) {
    case EndKind::Peer:
      return gate.ended_by_peer;
    case EndKind::TooLong:
      return gate.ended_too_long;
    case EndKind::Write:
      return gate.ended_by_write;
  }
  return gate.ended_by_peer;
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
    end_limit(*gate, done.error().kind)
        .failed(log::Level::Warn, kTarget,
                fmt::format("RCON session ended: {}", done.error().error.message()),
                {log::value("peer", peer)});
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
asio::awaitable<Served> accept_on_strand(tcp::acceptor& acceptor, Context ctx, std::chrono::milliseconds poll,
                                         asio::any_io_executor ex) {
  using namespace asio::experimental::awaitable_operators;
  auto gate = std::make_shared<Gate>(*ctx->clock, ctx->door != 0 ? ctx->door : door_seats());
  for (;;) {
    auto first = co_await (acceptor.async_accept(kTuple) || wait_for_stop(*ctx, poll));
    if (first.index() == 1) co_return Served{};  // the acceptor closes as it goes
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
    SeatKind kind = SeatKind::Greeted;
    if (!gate->seats.take(kind)) {
      kind = SeatKind::Door;
      if (!gate->seats.take(kind)) {
        // The door is full: the connection there that has waited longest gives its seat.
        gate->flood_logged();
        if (!gate->door.evict_oldest()) {
          turn_away(socket);  // every door seat's line came: they are being answered
          continue;
        }
        gate->seats.take_over_door();
      }
    }
    asio::co_spawn(asio::make_strand(ex),
                   run_session(ctx, gate, Seat(gate, kind), std::move(socket), peer_text), asio::detached);
  }
}

}  // namespace

asio::awaitable<Served> accept_loop(tcp::acceptor acceptor, Context ctx, std::chrono::milliseconds poll) {
  const auto ex = co_await asio::this_coro::executor;
  co_return co_await asio::co_spawn(
      asio::make_strand(ex), accept_on_strand(acceptor, std::move(ctx), poll, ex), asio::use_awaitable);
}

asio::awaitable<Served> serve(config::SocketAddr addr, Context ctx, std::chrono::milliseconds poll) {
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
           std::vector<ostrel_core::proto::ModEntry> mods, std::function<bool(std::string_view)> disabled,
           std::shared_ptr<transport::endpoint::Shared> hub, std::function<void()> on_stop) {
  if (!rcon) return false;
  auto ctx = std::make_shared<RconContext>();
  ctx->token = rcon->token;
  ctx->mods = std::move(mods);
  ctx->disabled = std::move(disabled);
  ctx->hub = std::move(hub);
  ctx->on_stop = std::move(on_stop);
  spawn(ex, rcon->bind_addr, std::move(ctx));
  return true;
}

}  // namespace ostrel_server::rcon
