#pragma once
// The fluid half of the "fluid" phase, on even ticks only: for every domain with a fluid state,
// in name order, the chunks a mod poured into before they were taken in are taken in over their
// stored fluid, the solver runs with step tick / 2, the chunks the flows touched are broadcast,
// soaked and washed blocks are written, and the flows the solver refused go to the mods'
// on_fluid_flow hooks. Blocks whose light-affecting fluid changed join the tick's edited list
// for the relight that follows.

#include <cstdint>
#include <span>

#include "fluid/solver.hpp"
#include "sim/tick.hpp"

namespace ostrel_server::world {
class World;
}

namespace ostrel_server::sim {

struct Sim;

// Whether a flow changes the light-affecting fluid its block holds: a fluid of `light_fluids`
// arrived, left or became another; a level change of one fluid is not.
bool changes_light(const ostrel_core::fluid::solver::Flow& flow,
                   std::span<const ostrel_core::fluid::FluidId> light_fluids);

// Nothing on an odd tick. Records the parts "solver", "broadcast", "edits" and "hooks" of
// "fluid" per domain and the counters "active", "carried", "deferred", "evaporating" and
// "chunks". A stored layer that cannot be read leaves its poured chunk for the next even tick,
// so that the pour is never laid over an empty layer in place of the stored fluid.
void run_fluids(Sim& sim, TickState& state, world::World& world, std::uint64_t tick,
                const ostrel_core::clock::Clock& clock);

}  // namespace ostrel_server::sim
