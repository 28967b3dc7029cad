#pragma once
// The first half of the "entities" phase: the mods' entity steppers over the entities each mod
// spawned, the population's own movement in every domain that holds entities, then the dismount
// hooks for every ride that ended this tick (the body phase's, the join and leave phase's, then
// those the entity access object queued). The entity lock is never held while scripts run; the
// world is lent to the lease while they do.

namespace ostrel_server::world {
class World;
}

namespace ostrel_server::sim {

struct Books;
struct ScriptSide;
struct WorldSide;
struct TickState;

void step_entities(WorldSide& world_side, ScriptSide& script_side, Books& books, TickState& state,
                   world::World& world);

}  // namespace ostrel_server::sim
