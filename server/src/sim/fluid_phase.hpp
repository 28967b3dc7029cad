#pragma once
// The fluid half of the "fluid" phase, on even ticks only: for every domain with a fluid state,
// in name order, the chunks a mod poured into before they were taken in are taken in over their
// stored fluid, the solver runs with step tick / 2, the chunks the flows touched are broadcast,
// soaked and washed blocks are written, and the flows the solver refused go to the mods'
// on_fluid_flow hooks. Blocks whose light-affecting fluid changed join the tick's edited list
// for the relight that follows.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "fluid/solver.hpp"
#include "sim/tick_state.hpp"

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

// Whether a flow changes the light-affecting fluid its block holds: a fluid of `light_fluids`
// arrived, left or became another; a level change of one fluid is not.
bool changes_light(const ostrel_core::fluid::solver::Flow& flow,
                   std::span<const ostrel_core::fluid::FluidId> light_fluids);

// What a fluid step spends, over all its domains, taking in the chunks mods poured into: the
// first chunk always, then one more while the time spent, plus the longest one chunk took so
// far, stays within it. The domains take turns: each step starts with the domain after the one
// the last step's budget ran out in. The rest wait, each domain's in the order they were first
// poured into, for the next steps.
inline constexpr Nanos kPourTakeInBudget = std::chrono::milliseconds(4);

// Nothing on an odd tick. Records the part "pours" of "fluid" once, its parts "solver",
// "broadcast", "edits" and "hooks" per domain, and the counters "poured", "active", "carried",
// "deferred", "evaporating" and "chunks". A poured chunk is taken in over its stored chunk and
// fluid:
//   both read               the pour is laid over the stored fluid
//   a row damaged           the pour is dropped and the chunk held as damaged, so later writes
//                           into it are refused: the world names the damage, and the drop has
//                           its own line (ERROR) on the chunk's own key, "a pour into chunk {}
//                           was dropped: its stored fluid could not be read"
//   the database refused    the pour waits for the next step, named (WARN) through its own limit
// so that a pour is never laid over an empty layer in place of stored fluid, nor over a readable
// fluid row beside a chunk row that is not.
void run_fluids(WorldSide& world_side, ScriptSide& script_side, Books& books, Hub& hub, TickState& state,
                world::World& world, std::uint64_t tick, const ostrel_core::clock::Clock& clock);

// The stop's take-in: every chunk still waiting, of every domain, taken in as a step takes it in,
// without a budget, so that the save after it writes every pour. Answers how many could not be
// taken in (left waiting, or dropped as damaged). `source` is the chunk source the chunks are
// read with.
std::size_t take_in_every_pour(WorldSide& world_side, Books& books, const ostrel_core::clock::Clock& clock,
                               world::World& world, std::unique_ptr<world::Generator> source);

}  // namespace ostrel_server::sim
