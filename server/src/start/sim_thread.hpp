#pragma once
// The body of the "simulation" thread and everything start-up hands to it. SimulationInputs is
// the one seam between the assembly and the simulation: the thread owns all of it from its first
// instruction to its end.
//
// The body here keeps the clock and the server's promises to the rest of the process until the
// full tick replaces it: it opens the world (failing ends the thread not clean), runs 20 steps a
// second through an Accumulator storing the counters into Control, answers every chunk request
// with nothing, flushes identity changes whenever their lock is free, and ends on the stop flag:
// then it waits at most kIdentityWait for the lock, flushes, and closes the world.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fluid/fluid.hpp"
#include "fluid/solver.hpp"
#include "light/tables.hpp"
#include "persist/world_db.hpp"
#include "sim/control.hpp"
#include "start/stage_mods.hpp"
#include "start/world_tables.hpp"
#include "world/domain.hpp"
#include "worldgen/pool.hpp"

namespace ostrel_server::transport::endpoint {
class Shared;
}

namespace ostrel_server::handle {

// How long the end waits for the identity registry's lock before flushing without it.
inline constexpr std::chrono::seconds kIdentityWait{10};

struct SimulationInputs {
  std::optional<worldgen::Pool> pool;  // none: generate on the tick
  ostrel_core::persist::WorldDb world;
  std::vector<std::pair<std::string, ostrel_core::domain::Spec>> domains;
  ostrel_core::fluid::Fluids fluids;  // reconciled with the world
  light::Tables light;                // emission, see-through, falloff
  ostrel_core::fluid::solver::AbsorbTable absorbing;
  std::vector<MaterialId> passable;
  std::vector<MaterialId> washes_away;
  std::vector<std::pair<MaterialId, float>> friction;
  std::optional<Host> host;  // none without a mods directory
  std::shared_ptr<transport::endpoint::Shared> hub;
  sim::Control control;
  std::uint64_t world_seed = 0;
  NameMap world_names;
};

// Runs the simulation until the stop flag; throws (the thread's panic) when the world cannot be
// opened or closed cleanly.
void run_simulation(SimulationInputs inputs);

}  // namespace ostrel_server::handle
