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
#include "base/log_limit.hpp"
#include "containers/containers.hpp"
#include "domain/domain.hpp"
#include "entities/access.hpp"
#include "entities/population.hpp"
#include "fluid/ponds.hpp"
#include "fluid/solver.hpp"
#include "inventory/slots.hpp"
#include "light/lights.hpp"
#include "light/tables.hpp"
#include "persist/world_db.hpp"
#include "plans/names.hpp"
#include "plans/stamps.hpp"
#include "script/host.hpp"
#include "script/lua_vm/lua_vm.hpp"
#include "services/screens.hpp"
#include "hub/control.hpp"
#include "sim/profiler.hpp"
#include "sim/trace.hpp"
#include "world/domains.hpp"
#include "lease/lease.hpp"
#include "world/mod_storage.hpp"
#include "world/script_host.hpp"
#include "worldgen/pool.hpp"

namespace ostrel_server::transport::endpoint {
class Shared;
}

namespace ostrel_server::sim {

class FanOut;

using Host = ostrel_core::script::host::ModHost<ostrel_core::script::lua_vm::LuaVm>;
using Hub = transport::endpoint::Shared;
using DomainRegistry = ostrel_core::sync::RwLock<ostrel_core::domain::Registry>;
using MaterialId = ostrel_core::material::MaterialId;
using MaterialNames = std::map<std::string, MaterialId, std::less<>>;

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

// The tick's lines that a client, a mod, a stored row or a failing disk can bring back tick
// after tick, each through the limit of what fails, on the simulation's clock.
struct TickLimits {
  explicit TickLimits(const ostrel_core::clock::Clock& clock)
      : body_reloads(clock),
        arrival_fluid(clock),
        join_chunks(clock),
        join_stacks(clock),
        leave_saves(clock),
        fluid_writes(clock),
        transfers(clock),
        entity_overflow(clock),
        whole_writes(clock),
        over_budget(clock, ostrel_core::log::Limited::KeepHeaviest{"the slowest"}),
        generation_behind(clock) {}
  ostrel_core::log::LimitedByKey body_reloads;     // by domain and chunk: a chunk a body met
  ostrel_core::log::LimitedByKey arrival_fluid;    // by domain and chunk: stored fluid of arriving chunks
  ostrel_core::log::LimitedByKey join_chunks;      // by domain and chunk: the chunk under a joiner
  ostrel_core::log::LimitedByKey join_stacks;      // by player: stored stacks not restored
  ostrel_core::log::LimitedByKey leave_saves;      // by player: the inventory saved at leave
  ostrel_core::log::LimitedByKey fluid_writes;     // by domain and chunk: soaked and washed blocks
  ostrel_core::log::LimitedByKey transfers;        // by destination domain: abandoned transfers
  ostrel_core::log::LimitedByKey entity_overflow;  // by player: a full entity queue
  ostrel_core::log::LimitedByKey whole_writes;     // by line and material: mods' writes of whole materials
  ostrel_core::log::Limited over_budget;           // ticks over 50 ms; summaries carry the slowest
  ostrel_core::log::Limited generation_behind;     // looks that find generation behind
};

// A domain and chunk as a key of a limit.
std::string chunk_key(std::string_view domain, ostrel_core::coords::ChunkPos pos);

// What the thread owns from set-up to its end; ticks borrow it. It goes as the thread ends,
// after the flush (run_simulation), members in reverse order: `trace`, `pool` and `script`
// before the handles above them, and with `script` the script engine's slots and the services
// in them, which hold copies of those handles. Each handle says who else holds it. None of
// them holds the Sim or the script engine, so no handle keeps another alive in a cycle.
struct Sim {
  // Also held by main's ServerHandle (the last holder: dropped once both threads are joined),
  // by the network thread (its accept loop, each connection task and its player slot, the
  // console) until its runtime is torn down as the thread ends, by `containers` and `screens`,
  // and by the script engine's HUD, atmosphere, world edit, tool, inventory, sound and particle
  // services.
  std::shared_ptr<Hub> hub;
  Control control;
  lease::Lease lease;  // its world slot holds the world between ticks; copied into lease::Shared
  // Also held by the hub's domains() slot, which keeps it until the hub goes, by
  // `domain_access` and by `entities`.
  std::shared_ptr<DomainRegistry> domains;
  std::shared_ptr<domains::Shared> domain_access;  // also the script engine's domain slot
  std::shared_ptr<light::LightsLock> lights;       // also the script engine's light::Shared
  std::shared_ptr<fluid::PondsLock> ponds;         // also `lease` and the script engine's fluid::Shared
  std::vector<ostrel_core::fluid::FluidId> light_fluids;  // ascending
  // Also held by `entities`, `lease` and the script engine's particle service (Sprayer).
  std::shared_ptr<ent::Guarded> population;
  std::shared_ptr<ent::Shared> entities;               // also the script engine's entity slot
  std::shared_ptr<storage::Shared> storage;            // also the script engine's storage slot
  std::shared_ptr<containers::Shared> containers;      // also the script engine's container slot
  std::vector<std::uint16_t> random_tick;              // materials with a random-tick handler
  std::vector<std::pair<MaterialId, float>> friction;  // for the movement step, ascending
  std::shared_ptr<const plans::Names> names;           // also `stamps` and the script engine's plans::Shared
  std::shared_ptr<plans::Stamps> stamps;               // also the script engine's plans::Shared
  std::shared_ptr<handle::Screens> screens;  // also the script engine's dialog slot; null without mods
  std::unique_ptr<world::LuaHost> script;    // null without mods
  std::optional<worldgen::Pool> pool;
  std::map<ostrel_core::identity::PlayerUuid, std::string> display_names;  // recorded by the tick
  const ostrel_core::clock::Clock* clock = nullptr;  // the handoff's; never null after set_up
  Phases phases = Phases::start(Instant{});
  // The engine's entry times as charge_mod_hooks ranks them, kept between ticks so that ranking
  // allocates nothing once it has had room for every mod's entries.
  std::vector<const ostrel_core::script::lua_vm::HookTime*> hook_ranks;
  // The body trace, the Sim's alone: its last rows are written and its file closed when the Sim
  // goes. Null unless OSTREL_TRACE_SERVER is set.
  std::unique_ptr<trace::Trace> trace;
  // Players whose stored row could not be read, sent away, by the claim of the connection sent
  // away: their row is never written over, nothing of theirs is saved.
  std::map<ostrel_core::identity::PlayerUuid, std::uint64_t> unreadable_inventories;
  // The limit of each such player's line, kept for the run so that coming back is not named anew.
  std::map<ostrel_core::identity::PlayerUuid, std::unique_ptr<ostrel_core::log::Limited>>
      unreadable_player_lines;
  // The limit of the line of each poured chunk whose take-in waits for a later fluid step (the
  // database refused a read), by domain and chunk; let go once the chunk is taken in or dropped.
  std::map<std::string, std::map<ostrel_core::coords::ChunkPos, std::unique_ptr<ostrel_core::log::Limited>>,
           std::less<>>
      pour_lines;
  // The line of each pour dropped because its chunk's rows do not read, by domain and chunk.
  std::unique_ptr<ostrel_core::log::LimitedByKey> pour_drops;  // made with the clock at set-up
  std::string pour_turn;               // the domain the last take-in of pours ran out of budget in
  std::unique_ptr<TickLimits> limits;  // made with the clock at set-up
  // The threads that share the replication's comparisons with this one; none: this one alone.
  std::shared_ptr<FanOut> fan_out;
  // Inventories whose save at leave failed, kept until a later save writes them.
  std::map<ostrel_core::identity::PlayerUuid, ostrel_core::inventory::slots::Slots> kept_inventories;
  // Set when a lend did not give the world back: what the tick holds is a moved-from world,
  // never to be put back in the slot.
  bool world_lost = false;

  const std::shared_ptr<lease::WorldSlot>& world() const { return lease.world(); }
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
std::optional<world::World> take_world(Sim& sim);
void put_world(Sim& sim, world::World world);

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
