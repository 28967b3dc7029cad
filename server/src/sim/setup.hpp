#pragma once
// The simulation thread's set-up: what start-up hands the thread (`Handoff`), and the state the
// thread builds from it and owns until it ends (`Sim`). Set-up first checks that this thread
// keeps subnormal floats, then opens the world, restores what the world keeps between runs
// (world options, time of day, domains, containers, mod storage), builds the shared services and
// fills the script engine's access slots in their fixed order.
//
// A thread that fails the float check or cannot open the world runs no tick and flushes nothing;
// both end the thread as failed, set the stop flag and wake main, so that no player enters a
// world that never ticks.

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.hpp"
#include "domain/domain.hpp"
#include "fluid/fluid.hpp"
#include "fluid/solver.hpp"
#include "hub/control.hpp"
#include "light/tables.hpp"
#include "persist/world_db.hpp"
#include "script/host.hpp"
#include "script/lua_vm/lua_vm.hpp"
#include "sim/books.hpp"
#include "sim/fan_out.hpp"
#include "sim/script_side.hpp"
#include "sim/world_side.hpp"
#include "worldgen/pool.hpp"

namespace ostrel_server::sim {

using Host = ostrel_core::script::host::ModHost<ostrel_core::script::lua_vm::LuaVm>;

// Everything start-up prepared for the simulation thread; moved in whole.
struct Handoff {
  ostrel_core::persist::WorldDb db;                    // the open world database
  std::uint64_t seed = 0;                              // a new world's seed; a stored one wins
  std::optional<Host> host;                            // absent when no mods were loaded
  ostrel_core::fluid::Fluids fluids;                   // the fluid registry
  light::Tables light_tables;                          // per material, from the block rules
  ostrel_core::fluid::solver::AbsorbTable absorbs;     // per material, from the block rules
  std::vector<MaterialId> passable;                    // materials fluids pass through
  std::vector<MaterialId> washes_away;                 // materials fluids wash away
  std::vector<std::pair<MaterialId, float>> friction;  // grip unlike 1.0, ascending by material
  MaterialNames blocks;                                // materials the world's map stores, by name
  std::vector<std::pair<std::string, ostrel_core::domain::Spec>> domains;  // the mods', in order
  std::optional<worldgen::Pool> pool;                                      // absent when it could not start
  std::shared_ptr<Hub> hub;  // the Sim copies it; this one goes when set_up returns
  Control control;
  // The simulation's one clock: the loop's ticks and sleeps, every lap and budget of a tick, the
  // world's database timings and the flush's limits. Never null; outlives the thread (the
  // process's steady clock in the server).
  const ostrel_core::clock::Clock* clock = nullptr;
  // Wakes main's wait after set-up set the stop flag itself (an unopenable world), as the
  // console's `stop` does; null: nobody to wake.
  std::function<void()> wake_main;
};

// What the thread owns from set-up to its end; ticks borrow it, each phase the parts it uses. It
// goes as the thread ends, after the flush (run_simulation), members in reverse order: the
// fan-out's helpers, then the books with the trace first, then `pool`, then the script side with
// `script` first, and with it the script engine's slots and the services in them, which hold
// copies of the handles of both sides; then those handles. Each handle says who else holds it.
// None of them holds the Sim or the script engine, so no handle keeps another alive in a cycle.
struct Sim {
  // Also held by main's ServerHandle (the last holder: dropped once both threads are joined),
  // by the network thread (its accept loop, each connection task and its player slot, the
  // console) until its runtime is torn down as the thread ends, by the script side's
  // `containers` and `screens`, and by the script engine's HUD, atmosphere, world edit, tool,
  // inventory, sound and particle services.
  std::shared_ptr<Hub> hub;
  Control control;
  const ostrel_core::clock::Clock* clock = nullptr;  // the handoff's; never null after set_up
  WorldSide world_side;
  ScriptSide script_side;
  // The generation workers, between the sides and the books so that they stop after the trace
  // is closed and before the script engine goes.
  std::optional<worldgen::Pool> pool;
  Books books;
  // The threads that share the replication's comparisons with this one, the Sim's alone; none:
  // this one alone.
  std::unique_ptr<FanOut> fan_out;

  const std::shared_ptr<lease::WorldSlot>& world() const { return world_side.world(); }
};

enum class SetupErrorKind : std::uint8_t {
  NotIeeeMode,  // the thread flushes subnormals: nothing was opened
  World,        // the world could not be opened
};

struct SetupError {
  SetupErrorKind kind = SetupErrorKind::World;
  std::string text;  // the float check's text, or the world error's report

  std::string message() const { return text; }
  const ostrel_core::ErrorSource* source() const { return nullptr; }
};

// The float check, then set-up in its fixed order. A failed float check logs its text, an
// unopenable world "could not read the world seed: {}"; both set the stop flag and wake main.
// Every other failure is logged and set-up goes on without that piece.
[[nodiscard]] std::expected<Sim, SetupError> set_up(Handoff handoff);

// The world out of its slot for a tick or the flush (none when the slot is empty or poisoned),
// and back into it.
inline std::optional<world::World> take_world(Sim& sim) { return take_world(sim.world_side); }
inline void put_world(Sim& sim, world::World world) { put_world(sim.world_side, std::move(world)); }

// ---- Steps, for the thread and its tests ---------------------------------------------------

// Stored options are logged and kept; only a world without the row gets the resolved ones,
// stored as text ("true"/"false" for toggles) and logged. A row that reads as no options (it is
// not UTF-8, or no line of it has an id and a tab) is kept as it is: nothing is stored over it.
void settle_world_options(
    ostrel_core::persist::WorldDb& db,
    const std::vector<std::pair<std::string, ostrel_core::modload::manifest::WorldOptionValue>>& resolved);
// The stored "time_of_day" of exactly 8 bytes, modulo the hub's day length (0: kept as it is).
void restore_time_of_day(ostrel_core::persist::WorldDb& db, Hub& hub);
// The mods' domains registered in order (a refusal logged, the next goes on), then the stored
// instances, positions and skies, each on its own. A stored row that cannot be read in full is
// named at ERROR, gives what can be read and is kept as it is for the run.
ostrel_core::domain::Registry restore_domains(
    ostrel_core::persist::WorldDb& db,
    const std::vector<std::pair<std::string, ostrel_core::domain::Spec>>& domains);
// Registered fluids that are not placeholders and either light their block's material or take
// light out, ascending.
std::vector<ostrel_core::fluid::FluidId> light_fluids(const ostrel_core::fluid::Fluids& fluids,
                                                      const light::Tables& tables);

}  // namespace ostrel_server::sim
