#pragma once
// The connection task: one client connection from the end of its handshake to its close. It
// drives the login session with every client message, puts the player in the hub when the
// session enters the world, streams chunks and summaries around the player, forwards broadcasts
// and what the hub holds for the player, and is the only writer of the connection's stream.
//
//   Started        stream accepted, reader running, session awaits Hello; no ticks
//   Authenticated  the player's id is known; ticks while content downloads are queued
//   In the world   slot claimed, chunk feed made; every 50 ms tick streams and drains the player
//   Ended          the client's stream ended, a frame error, a closing response, a kick, lag
//                  behind the broadcasts, a newer login of the same player, a write error, a
//                  client that stopped reading, or the hub's broadcasts closing; the slot is
//                  released exactly once
//
// The waits, in the world or before it:
//   held           a message waits for its meter or its player's share in the intake's
//                  buffers; the task goes on with every other kind, tries it at its meter's time
//                  or at the next tick, and refuses past the buffer
//   at the bound   the connection holds 1 MiB for its client: nothing more is taken from the
//                  hub and the reader stops (as it does past the refusals' pace)
//   stalled        at the bound, or with nothing acknowledged, for 30 s: sent away with a kick
//   closed on a goodbye
//                  a Disconnect (or the stream's end while the task is held back) read by the
//                  reader, or found behind what it has not read while it stands at the bound,
//                  closes the connection at once, whatever the task waits for
//
// The cores beside the task; none writes to the stream, those with times take them from it:
//   ChunkFeed (chunk_feed.hpp)  the chunks around the player, their answers and updates
//   Intake (intake.hpp)         what the client may send, when, what is held or refused
//   Skim (skim.hpp)             past the refusals' pace, frames taken off the stream unread
//   drain (drain.hpp)           what the hub holds for the player, encoded in order
//   Held, StallWatch (conn_bound.hpp)
//                               what the connection holds against its bound; when a client
//                               that does not read is sent away
// The task keeps the event loop, the reads and the timers (when it ticks: its Ticker,
// ticker.hpp), writes through its Writer (writer.hpp), takes each tick's share of the hub
// through its TickSend (tick_send.hpp), and carries the session's actions out on the hub
// (acts.hpp).

#include <asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <memory>

#include "transport/endpoint.hpp"
#include "transport/frame.hpp"
#include "transport/quic/endpoint.hpp"
#include "transport/skim.hpp"

namespace ostrel_core::log {
class Limited;
}

namespace ostrel_server::transport::endpoint {

// What the skims of one network thread's connections took off their streams (skim.hpp).
using SkimTotals = skim::Totals;
using skim::skimmed_on;

class Shared;

inline constexpr std::string_view kSupersededReason = "you joined from another connection";
inline constexpr std::string_view kLaggedReason = "client fell behind the broadcast stream";
// Told to a player whose uses past their buffer were dropped, once every kChatNoticeEvery.
inline constexpr std::string_view kUsesTooFast = "you are using too fast; some uses were not made";

// Serves one established connection until it ends: nothing on a clean end, else the frame
// error that ended it (a connection that closes before its stream opens is a Stream error).
// `stalls`: the line of clients sent away for not reading, shared by every connection.
asio::awaitable<std::expected<void, frame::FrameError>> serve(
    quic::Connection conn, std::shared_ptr<Shared> hub, std::shared_ptr<ostrel_core::log::Limited> stalls);

// The accept loop's handler: serve over `hub`, the stall line's limit on the hub's clock.
Handler serving(std::shared_ptr<Shared> hub);

}  // namespace ostrel_server::transport::endpoint
