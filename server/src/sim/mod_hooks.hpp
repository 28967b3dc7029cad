#pragma once
// The first half of the "mods" phase: the random-tick handlers, then the join hooks (this tick's
// joins in order), the move hooks (a player who left since the move was recorded is skipped) and
// the tick hook with one step, all while the world is lent to the lease. Each hook's faulted
// mods are logged at ERROR with `mod_id`; the tick goes on. The engine's entry times are taken
// from here to the phase's end, for charge_mod_hooks.

#include <cstddef>
#include <cstdint>

namespace ostrel_server::world {
class World;
}

namespace ostrel_server::sim {

struct Sim;
struct TickState;

void run_mod_hooks(Sim& sim, TickState& state, world::World& world, std::uint64_t tick);

// The slowest mod entries since run_mod_hooks began (at most kSlowestHooks), as listed parts
// "{mod} {hook}" of the "mods" phase, so that an over-budget tick names the mod. Called as the
// phase ends.
inline constexpr std::size_t kSlowestHooks = 3;
void charge_mod_hooks(Sim& sim);

}  // namespace ostrel_server::sim
