#pragma once
// Domain transfers, in the "mods" phase after the tick hook: each request `game.transfer_entity`
// queued is carried out in queue order, once every hook that could ask has run.
//
// For one request:
//   stale entity, or already in the destination  -> dropped, no hook
//   destination outside the world (or not finite) -> dropped, no hook
//   destination chunk cannot be made resident     -> ERROR "a transfer was abandoned: ...", no hook
//   exit hook refuses                             -> dropped, no enter hook
//   enter hook refuses                            -> dropped, the entity stays
//   otherwise: the entity's domain and place set, velocity zero; a player's record follows and
//   the player's next move event carries no previous block.
// A sparse destination needs no chunk. The world is held by the tick throughout, not lent.
//
// Locks: the entity lock is read before the hooks and written after them, released before the
// players map is taken; never two at once.

namespace ostrel_server::world {
class World;
}

namespace ostrel_server::transport::endpoint {
class Shared;
}

namespace ostrel_server::sim {

using Hub = transport::endpoint::Shared;

struct Books;
struct ScriptSide;
struct WorldSide;
struct TickState;

void run_transfers(WorldSide& world_side, ScriptSide& script_side, Books& books, Hub& hub, TickState& state,
                   world::World& world);

}  // namespace ostrel_server::sim
