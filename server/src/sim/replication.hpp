#pragma once
// Entity replication, the last step of the "entities" phase: each present player's tracker
// compares the entities in the player's view (the server-wide view caps around the player's
// chunk, in the player's domain, never the player's own body) with what the client was sent,
// and the differences go to the player's entity outbox as one EntitySpawn, EntityDespawn,
// EntityMoves (with the tick) and EntityHandsChanged, each only when it has entries.
//
// An outbox that overflows lost the client's pending messages: the tracker is cleared, keeping
// the departures the client never heard, so the next update spawns what is in view and despawns
// what left meanwhile. Player name tags come from the identity registry when it is free, else
// from the names players are online under, else there is none; the tick never waits for it.

#include <cstdint>

#include "proto/records/entity.hpp"

namespace ostrel_server::sim {

struct Sim;
struct TickState;

void replicate_entities(Sim& sim, TickState& state, std::uint64_t tick);

}  // namespace ostrel_server::sim
