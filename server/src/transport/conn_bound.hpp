#pragma once
// What one connection holds in memory for its client, against one bound, and when a client that
// does not read is sent away.
//
// The connection task counts, each time it looks:
//   sending   bytes written to the stream and not yet acknowledged (the QUIC send side)
//   queued    what the task holds for the client besides: chunk answers waiting for their turn
//             and the updates kept for chunks on their way
//   received  bytes from the client not yet handled: the stream's unread bytes, the messages
//             read and not yet taken, and those held for their meter or share
//             (received_held_bytes)
// While their sum is at kConnectionBound the task takes nothing more from the hub (no drain, no
// chunk answers, no new requests, no content slices; the hub's caps then hold what waits for the
// player) and the reader reads no more (at_bound, the one thing that stops it: a message past
// its meter waits in the held buffers). Broadcasts are still read, the stream's own
// limit (quic::kSendLimit) holding their writes, so a client that stays behind falls behind the
// broadcast ring as before.
//
// A client is sent away, through the kick path (a Disconnect saying why, then the close, which
// says it too and happens whether or not the Disconnect was read), when
//   its held bytes stayed at the bound for kStallLimit                 kHeldAtBoundReason
//   the stream took nothing for kStallLimit while bytes waited in it    kNoProgressReason
// (no byte acknowledged: a client that stopped reading, or reads a byte a second, which a
// client's flow control turns into rare, large steps).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/clock.hpp"

namespace ostrel_server::transport::endpoint {

inline constexpr std::size_t kConnectionBound = 1 << 20;
inline constexpr std::chrono::seconds kStallLimit{30};
inline constexpr std::string_view kHeldAtBoundReason = "client left 1 MiB unread for 30 s";
inline constexpr std::string_view kNoProgressReason = "client read nothing for 30 s";

struct Held {
  std::size_t sending = 0;
  std::size_t queued = 0;
  std::size_t received = 0;
  std::size_t total() const { return sending + queued + received; }
  bool at_bound() const { return total() >= kConnectionBound; }
};

// Whether a client has stopped reading, from what its connection holds at each look.
class StallWatch {
 public:
  // `acknowledged`: bytes of the stream the client has acknowledged so far. Answers why the
  // client is to be sent away, or nothing.
  std::optional<std::string_view> look(ostrel_core::clock::Instant now, const Held& held,
                                       std::uint64_t acknowledged);

 private:
  std::optional<ostrel_core::clock::Instant> at_bound_since_;
  // Since when bytes have waited in the stream with none acknowledged.
  std::optional<ostrel_core::clock::Instant> waiting_since_;
  std::uint64_t acknowledged_ = 0;
};

}  // namespace ostrel_server::transport::endpoint
