#pragma once
// The per-player drain: what the hub holds for one player, taken out at each of its connection's
// ticks and encoded in the order the client gets it (also what the `game` table's fuzz target
// reads back, as a connection would send it).

#include <cstdint>
#include <limits>
#include <vector>

#include "proto/frame.hpp"

namespace ostrel_core::identity {
struct PlayerUuid;
}

namespace ostrel_server::transport::endpoint {

class Shared;

// The hub's revisions of what a connection's drains last polled; a fresh one polls everything.
struct DrainSeen {
  static constexpr std::uint64_t kNever = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t presentation = kNever;  // Shared::presentation_revision
  std::uint64_t queued = kNever;        // Shared::queued_revision
};

// The player's state, its dig progress, its entity messages, then its HUD values, sky modifier,
// precipitation, rainbow, cloud map and clouds not yet sent, its notices as chat lines, its
// particle bursts (sm::kMaxBurstsPerMessage a message) and its badges. Each is taken: a second
// call answers only what came in between. The presentation values, and the notices, bursts and
// badges, are polled only when their revision moved since `seen` (one per connection).
std::vector<ostrel_core::proto::Frame> drain(Shared& hub, const ostrel_core::identity::PlayerUuid& player,
                                             DrainSeen& seen);

}  // namespace ostrel_server::transport::endpoint
