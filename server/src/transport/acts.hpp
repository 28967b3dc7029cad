#pragma once
// What a player's in-world action does to the hub: edits, placements, uses, punches, actions,
// dialog events and setting changes pushed into its queues, chat to its meter's queue, digs,
// tools, slots, the offhand and movement input set on the player's record. Not for use outside
// server/src/transport.

#include <string_view>

#include "hub/bounded_queue.hpp"
#include "session/session.hpp"

namespace ostrel_server::transport::endpoint {

class Shared;

// Carries out `player`'s `action`; what its push into the hub's queue came to, when it has one
// (Queued otherwise). A record the whole queue refused is said through the limit of the player
// and the kind, the line naming the player by `name`.
Pushed act(Shared& hub, const ostrel_core::identity::PlayerUuid& player, std::string_view name,
           ostrel_core::session::Action& action);

}  // namespace ostrel_server::transport::endpoint
