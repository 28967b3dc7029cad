#pragma once
// The remote console: a line protocol on loopback TCP for the operator on the same machine.
//
// Session states:
//   Greeted       -> Authenticated  [a line "auth <token>" whose token matches, a seat free]
//   Greeted       -> Ended          [any other non-blank line; a wrong token, answered after
//                                    kBadTokenDelay; kAuthDeadline passed; no seat free]
//   Authenticated -> Authenticated  [a command; its reply ends in "\n.\n"]
//   any           -> Ended          [end of stream, a line too long, a reply that closes, an I/O error]
// Blank lines are skipped in every state and never answered.
//
// Seats: a listener holds at most kMaxGreetedSessions sessions that have not authenticated and,
// apart from them, kMaxAuthenticatedSessions authenticated ones; a connection or an `auth`
// beyond them is answered kTooManySessions and closed. So a local process reconnecting in a loop
// cannot keep the operator out.
//
// The listener and the sessions are coroutines on the network runtime: nothing here blocks a
// thread (the identity registry is awaited through its asynchronous lock; everything else a
// command touches is a short lock or an atomic).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/thread_safety.hpp"
#include "proto/records/content.hpp"
#include "start/config.hpp"

namespace ostrel_server::transport::endpoint {
class Shared;
}

namespace ostrel_server::rcon {

inline constexpr std::string_view kTarget = "ostrel_server::rcon";

inline constexpr std::string_view kGreeting = "ostrel rcon. first line must be: auth <token>\n.\n";
inline constexpr std::string_view kAuthenticated = "ok: authenticated\n.\n";
inline constexpr std::string_view kBadToken = "error: bad token\n.\n";
inline constexpr std::string_view kAuthenticateFirst = "error: authenticate first: auth <token>\n.\n";
inline constexpr std::string_view kReplyEnd = "\n.\n";
inline constexpr std::string_view kLineTooLong = "RCON line too long";

inline constexpr std::string_view kTooManySessions = "error: too many console sessions\n.\n";

// How often the listener looks at the stop flag.
inline constexpr std::chrono::milliseconds kStopPoll{100};
// The console's limits, all in one place.
inline constexpr std::size_t kMaxGreetedSessions = 16;         // not yet authenticated
inline constexpr std::size_t kMaxAuthenticatedSessions = 4;    // besides the greeted ones
inline constexpr std::chrono::seconds kAuthDeadline{5};        // from the greeting to `auth`
inline constexpr std::chrono::seconds kBadTokenDelay{1};       // before "error: bad token"
inline constexpr std::chrono::milliseconds kAcceptRetry{100};  // after a temporary accept failure

// What every session acts on; shared by the listener and all sessions.
struct RconContext {
  std::string token;                                 // the configured rcon.token
  std::vector<ostrel_core::proto::ModEntry> mods;    // the loaded mods, in load order
  std::shared_ptr<transport::endpoint::Shared> hub;  // players, identities, allowlist, control
  std::function<void()> on_stop;                     // after `stop`: wakes main's wait; may be empty
  // The sessions' deadlines and delays, and the rate-limited lines. REQUIRES: outlives the
  // listener and its sessions.
  const ostrel_core::clock::Clock* clock = &ostrel_core::clock::steady();
};
using Context = std::shared_ptr<const RconContext>;

// One command's answer, without the terminator.
struct Reply {
  std::string text;
  bool close = false;  // end the session once sent

  static Reply ok(std::string text) { return Reply{std::move(text), false}; }
  bool operator==(const Reply&) const = default;
};

enum class CommandErrorKind : std::uint8_t {
  Usage,        // the words do not fit the command
  Unknown,      // no such command, or no such allowlist action
  NoPlayer,     // no identity holds the name
  NotOnline,    // the player is not connected, or nobody is
  NameHeld,     // rename: another identity holds the new name
  BadValue,     // a UUID or public key that does not read
  Refused,      // the identity registry refused the change
  Unavailable,  // the allowlist cannot be reached (its lock is poisoned)
};

// Why a command was not carried out.
class CommandError {
 public:
  CommandError(CommandErrorKind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  CommandErrorKind kind() const { return kind_; }
  // The text sent after "error: ", what an operator typed escaped.
  std::string message() const { return text_; }
  const ostrel_core::ErrorSource* source() const { return nullptr; }
  friend bool operator==(const CommandError&, const CommandError&) = default;

 private:
  CommandErrorKind kind_;
  std::string text_;
};

// One authenticated line, trimmed and not empty: its reply, or why not. Awaits the identity
// registry's lock for kick, rename and rebind.
asio::awaitable<std::expected<Reply, CommandError>> execute(std::string_view line, const RconContext& ctx);

// The sessions one listener holds, by kind. Shared by the listener and its sessions.
class Seats {
 public:
  // Takes a greeted seat; false when all kMaxGreetedSessions are held.
  bool greet();
  // Moves a greeted seat to the authenticated ones; false, the greeted seat still held, when
  // all kMaxAuthenticatedSessions are.
  bool authenticate();
  // Gives back a greeted or an authenticated seat.
  void leave(bool authenticated);

  std::size_t greeted() const;
  std::size_t authenticated() const;

 private:
  mutable ostrel_core::sync::PlainMutex mu_;  // guards the two counts
  std::size_t greeted_ OSTREL_GUARDED_BY(mu_) = 0;
  std::size_t authenticated_ OSTREL_GUARDED_BY(mu_) = 0;
};

// An accept failure that leaves the listening socket usable: out of descriptors, buffers or
// memory, a connection aborted before it was taken, and the pending network errors accept(2)
// says to treat like EAGAIN. The listener waits kAcceptRetry and accepts again.
bool is_temporary_accept_failure(const std::error_code& ec);

// An IPv4 address in 127.0.0.0/8 or exactly ::1; an IPv4-mapped IPv6 address is not loopback.
bool is_loopback(const asio::ip::address& address);

// A listening socket on `addr`, refused before binding unless the address is loopback.
[[nodiscard]] std::expected<asio::ip::tcp::acceptor, ostrel_core::IoError> bind_listener(
    const asio::any_io_executor& ex, const config::SocketAddr& addr);

// Accepts until the stop flag is seen (success; the socket closes, running sessions go on) or
// the listening socket fails. A temporary accept failure is logged (rate-limited) and retried
// after kAcceptRetry. Each loopback peer gets a detached session while a greeted seat is free,
// else kTooManySessions; any other peer is dropped unread.
asio::awaitable<std::expected<void, ostrel_core::IoError>> accept_loop(
    asio::ip::tcp::acceptor acceptor, Context ctx, std::chrono::milliseconds poll = kStopPoll);

// Binds `addr`, logs "RCON listening on loopback" and runs the accept loop.
asio::awaitable<std::expected<void, ostrel_core::IoError>> serve(config::SocketAddr addr, Context ctx,
                                                                 std::chrono::milliseconds poll = kStopPoll);

// Completes once the control block's stop flag is set, looking every `poll`.
asio::awaitable<void> wait_for_stop(const RconContext& ctx, std::chrono::milliseconds poll = kStopPoll);

// Runs serve detached on `ex`, logging a failure at ERROR "RCON listener stopped: {}".
void spawn(const asio::any_io_executor& ex, config::SocketAddr addr, Context ctx);

// Start-up's console step: with an `rcon` table, the context (its token, the mod list, the hub
// and the stop's wake-up) and its listener spawned on `ex`; without one nothing. Answers whether
// a listener was spawned.
bool start(const asio::any_io_executor& ex, const std::optional<config::RconConfig>& rcon,
           std::vector<ostrel_core::proto::ModEntry> mods, std::shared_ptr<transport::endpoint::Shared> hub,
           std::function<void()> on_stop);

}  // namespace ostrel_server::rcon
