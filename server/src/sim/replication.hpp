#pragma once
// Entity replication, the last step of the "entities" phase: the scene takes the entities once
// and publishes the poses that moved on, then each present player's tracker compares the
// entities in the player's view (the server-wide view caps around the player's chunk, in the
// player's domain, never the player's own body) with what the client was sent, and the
// differences go to the player's entity outbox
// as one EntitySpawn, EntityDespawn, EntityMoves (with the tick) and EntityHandsChanged, each
// only when it has entries. A player is sent at most kMovesPerViewer moves a tick: a quarter
// to the entities nearest the player, the rest by priority (the ticks each waited, weighted by
// its distance); the tracker owes what is left and sends it on the following ticks. Likewise
// at most kSpawnsPerViewer spawns a tick, by priority: a crowd joining at once costs each tick
// a share of the spawns, not all of them.
//
// What every viewer is sent of one entity in one tick is the same, so each spawn and move is
// encoded once a tick and the messages are put together from those bytes. The trackers compare
// on the fan-out, when there is one, and each viewer's moves are put together there right
// after its comparison, each move encoded by the first thread that needs it; the spawns are
// encoded on the simulation thread after, and the messages queued there, in the viewers' order.
//
// A player whose outbox still holds what earlier ticks pushed (the client reads slower than it
// is sent to) gets no update until the connection takes it: the tracker waits, owing what it
// owes, rather than queueing poses already stale. An outbox that overflows, by whoever's push,
// lost the client's pending messages: at the next update the tracker is cleared, keeping the
// departures the client never heard, so it spawns what is in view and despawns what left
// meanwhile. Player name tags come from the identity registry when it is free, else
// from the names players are online under, else there is none; the tick never waits for it.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace ostrel_core::proto::server {
struct EntityDespawn;
}

namespace ostrel_server::transport::endpoint {
class Shared;
}

namespace ostrel_server::sim {

struct Books;
class FanOut;
struct TickState;
struct WorldSide;

// Moves one player is sent a tick at most: about 2.5 KB, so that a crowd of a thousand costs its
// clients' connections 50 KB/s each rather than 800.
inline constexpr std::size_t kMovesPerViewer = 64;
// Spawns one player is sent a tick at most: a crowd of a thousand reaches a newcomer in under a
// second rather than in one tick of a million spawns among all of them.
inline constexpr std::size_t kSpawnsPerViewer = 64;
// Hands changed in one message at most: 1024 pairs with both details at their limit fit a frame.
inline constexpr std::size_t kHandsPerMessage = 1024;
// Departures in one message at most: 65,536 ids of the longest varint, ten bytes, fit a frame.
// A view holds as many entities as came into it, and all may leave in one tick.
inline constexpr std::size_t kDespawnsPerMessage = 65'536;

// The departures `ids` in order, as EntityDespawn messages of at most kDespawnsPerMessage ids;
// none for no id.
std::vector<ostrel_core::proto::server::EntityDespawn> despawn_messages(std::span<const std::uint64_t> ids);

// Runs no mod code. `fan_out`: the threads the comparisons are shared with; null: this one alone.
void replicate_entities(WorldSide& world_side, Books& books, transport::endpoint::Shared& hub,
                        FanOut* fan_out, TickState& state, std::uint64_t tick);

}  // namespace ostrel_server::sim
