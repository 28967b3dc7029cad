#pragma once
// The first half of the "mods" phase: the random-tick handlers, then the join hooks (this tick's
// joins in order), the move hooks (a player who left since the move was recorded is skipped) and
// the tick hook with one step, all while the world is lent to the lease. Each hook's faulted
// mods are logged at ERROR with `mod_id`; the tick goes on.

#include <cstdint>

namespace ostrel_server::world {
class World;
}

namespace ostrel_server::sim {

struct Sim;
struct TickState;

void run_mod_hooks(Sim& sim, TickState& state, world::World& world, std::uint64_t tick);

}  // namespace ostrel_server::sim
