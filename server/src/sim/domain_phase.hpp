#pragma once
// The end of the "mods" phase, after the transfers: the hot-bar selections scripts queued, the
// movement abilities of players who have not had theirs (ascending player id), the instances
// scripts doomed (a destroyed instance's fluid and light go with it), then the domain instances,
// positions and skies stored when something changed them ("domain instances").
//
// Locks: the entity lock (read) and the players map to count occupants, released before the
// registry's; the fluid lock, then the lighting lock, each on its own for a destroyed instance.

namespace ostrel_server::ent {
class Shared;
}
namespace ostrel_server::transport::endpoint {
class Shared;
}
namespace ostrel_server::world {
class World;
}

namespace ostrel_server::sim {

struct WorldSide;

// Runs no mod code: of the script side it takes only the entity handle, for the selections.
void settle_domains(WorldSide& world_side, ent::Shared& entities, transport::endpoint::Shared& hub,
                    world::World& world);

}  // namespace ostrel_server::sim
