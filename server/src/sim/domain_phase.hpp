#pragma once
// The end of the "mods" phase, after the transfers: the hot-bar selections scripts queued, the
// movement abilities of players who have not had theirs (ascending player id), the instances
// scripts doomed (a destroyed instance's fluid and light go with it), then the domain instances,
// positions and skies stored when something changed them ("domain instances").
//
// Locks: the entity lock (read) and the players map to count occupants, released before the
// registry's; the fluid lock, then the lighting lock, each on its own for a destroyed instance.

namespace ostrel_server::world {
class World;
}

namespace ostrel_server::sim {

struct Sim;

void settle_domains(Sim& sim, world::World& world);

}  // namespace ostrel_server::sim
