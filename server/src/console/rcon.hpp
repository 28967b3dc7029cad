#pragma once
// The remote console: a line protocol on loopback TCP for the operator on the same machine.
//
// Session states (seats.hpp holds the seats and their counts):
//   Greeted       -> Authenticated  [a line "auth <token>" whose token matches, an authenticated
//                                    seat free]
//   Door          -> Authenticated  [the same line within kDoorDeadline: it evicts the greeted
//                                    session that has waited longest]
//   Greeted, Door -> Ended          [any other non-blank line; a wrong token, its seat given back
//                                    at once and answered after kBadTokenDelay; kAuthDeadline
//                                    (greeted) or kDoorDeadline (door) passed; evicted (greeted:
//                                    by an operator at the door; door: by a newcomer at a full
//                                    door); no authenticated seat]
//   Authenticated -> Authenticated  [a command; its reply ends in "\n.\n"]
//   Authenticated -> Ended          [kIdleLimit without a command: kIdleClosed]
//   any           -> Ended          [end of stream, a line too long, a reply that closes, an I/O error]
// Blank lines are skipped in every state and never answered.
//
// A connection takes a greeted seat while one is free; else a door seat. Both are greeted at
// once, so a person or a tool that waits for the greeting before it sends `auth` is served at
// the door as at a seat. A door seat reads one line and waits for it at most kDoorDeadline
// (500 ms), and only until kMaxDoorSeats (256) newer connections have come: with every door seat
// held (door_seats(), up to kMaxDoorSeats) a newcomer evicts the connection at the door that has
// waited longest for its line. So a local process that holds every greeted seat, reopening each
// as the auth deadline closes it, that reconnects in a loop, or that sends wrong tokens (whose
// delay holds no seat) leaves the operator a door: a right token there takes the place of the
// oldest waiting greeted session. What the door turns away or evicts is one line, through one
// limit, then how many every 10 s.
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
#include "console/seats.hpp"
#include "console/settings.hpp"
#include "proto/records/content.hpp"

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
inline constexpr std::string_view kIdleClosed = "error: closed after 10 minutes without a command\n.\n";

// How often the listener looks at the stop flag.
inline constexpr std::chrono::milliseconds kStopPoll{100};
// The console's limits, with the seats' counts in seats.hpp.
inline constexpr std::chrono::seconds kAuthDeadline{5};         // from the greeting to `auth`
inline constexpr std::chrono::milliseconds kDoorDeadline{500};  // from a door's accept to `auth`
inline constexpr std::chrono::minutes kIdleLimit{10};           // an operator's silence
inline constexpr std::chrono::seconds kBadTokenDelay{1};        // before "error: bad token"
inline constexpr std::chrono::milliseconds kAcceptRetry{100};   // after a temporary accept failure

// What every session acts on; shared by the listener and all sessions.
struct RconContext {
  std::string token;                                 // the configured rcon.token
  std::vector<ostrel_core::proto::ModEntry> mods;    // the loaded mods, in load order
  std::shared_ptr<transport::endpoint::Shared> hub;  // players, identities, allowlist, control
  std::function<void()> on_stop;                     // after `stop`: wakes main's wait; may be empty
  std::function<bool(std::string_view)> disabled;    // whether a mod was disabled; may be empty
  // The sessions' deadlines and delays, and the rate-limited lines. REQUIRES: outlives the
  // listener and its sessions.
  const ostrel_core::clock::Clock* clock = &ostrel_core::clock::steady();
  std::size_t door = 0;  // the door's seats; 0: door_seats() as the listener starts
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
// after kAcceptRetry. Each loopback peer gets a detached session on a greeted seat or a door seat,
// a full door giving the seat of its longest waiting connection (logged, rate-limited, as the
// door's flood); any other peer is dropped unread. A session's end by an I/O error or a line too long is
// logged at WARN "RCON session ended: {}", rate-limited per kind: the peer's reset or end of input, a line
// too long, a write of the server's own that failed.
asio::awaitable<std::expected<void, ostrel_core::IoError>> accept_loop(
    asio::ip::tcp::acceptor acceptor, Context ctx, std::chrono::milliseconds poll = kStopPoll);

// Binds `addr`, logs "RCON listening on loopback" and runs the accept loop.
asio::awaitable<std::expected<void, ostrel_core::IoError>> serve(config::SocketAddr addr, Context ctx,
                                                                 std::chrono::milliseconds poll = kStopPoll);

// Completes once the control block's stop flag is set, looking every `poll`.
asio::awaitable<void> wait_for_stop(const RconContext& ctx, std::chrono::milliseconds poll = kStopPoll);

// Runs serve detached on `ex`, logging a failure at ERROR "RCON listener stopped: {}".
void spawn(const asio::any_io_executor& ex, config::SocketAddr addr, Context ctx);

// Start-up's console step: with an `rcon` table, the context (its token, the mod list, the
// question whether a mod was disabled, the hub and the stop's wake-up) and its listener spawned
// on `ex`; without one nothing. Answers whether a listener was spawned.
bool start(const asio::any_io_executor& ex, const std::optional<config::RconConfig>& rcon,
           std::vector<ostrel_core::proto::ModEntry> mods, std::function<bool(std::string_view)> disabled,
           std::shared_ptr<transport::endpoint::Shared> hub, std::function<void()> on_stop);

}  // namespace ostrel_server::rcon
