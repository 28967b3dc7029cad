#pragma once
// The per-player drain: what the hub holds for one player, taken out at each of its connection's
// ticks and encoded in the order the client gets it. Not for use outside server/src/transport.

#include <vector>

#include "proto/frame.hpp"

namespace ostrel_core::identity {
struct PlayerUuid;
}

namespace ostrel_server::transport::endpoint {

class Shared;

// The player's state, its dig progress, its entity messages, then its HUD values, sky modifier,
// precipitation, rainbow, cloud map and clouds not yet sent, its notices as chat lines, its
// particle bursts (sm::kMaxBurstsPerMessage a message) and its badges. Each is taken: a second
// call answers only what came in between.
std::vector<ostrel_core::proto::Frame> drain(Shared& hub, const ostrel_core::identity::PlayerUuid& player);

}  // namespace ostrel_server::transport::endpoint
