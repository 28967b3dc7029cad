#include "sim/tick.hpp"

#include <fmt/format.h>

#include <limits>
#include <optional>
#include <set>
#include <stdexcept>
#include <utility>

#include "base/error.hpp"
#include "base/log.hpp"
#include "hub/hub.hpp"
#include "persist/rows/entity_rows.hpp"
#include "persist/writable.hpp"
#include "proto/server.hpp"
#include "session/store.hpp"
#include "sim/actions.hpp"
#include "sim/arrivals.hpp"
#include "sim/bodies.hpp"
#include "sim/digging.hpp"
#include "sim/domain_phase.hpp"
#include "sim/edits.hpp"
#include "sim/entity_phase.hpp"
#include "sim/fluid_phase.hpp"
#include "sim/joins.hpp"
#include "sim/loop.hpp"
#include "sim/mod_hooks.hpp"
#include "sim/placing.hpp"
#include "sim/player_saves.hpp"
#include "sim/pose_trace.hpp"
#include "sim/relight.hpp"
#include "sim/replication.hpp"
#include "sim/saves.hpp"
#include "sim/serving.hpp"
#include "sim/setup.hpp"
#include "sim/transfers.hpp"
#include "sim/unload.hpp"
#include "sim/uses.hpp"
#include "world/mod_storage.hpp"
#include "world/script_host.hpp"
#include "world/world.hpp"
#include "world/world_source.hpp"

namespace ostrel_server::sim {
namespace {

namespace log = ostrel_core::log;
using ostrel_core::persist::WorldError;

constexpr std::string_view kTickTarget = kLoopTarget;

// The world out of its slot for the tick, and back in at its end, also when a phase throws.
class Taken {
 public:
  explicit Taken(Sim& sim) : sim_(sim) {
    if (sim.world()->is_poisoned()) throw std::runtime_error("the world lease is poisoned");
    world_ = take_world(sim);
    if (!world_) throw std::runtime_error("the world is put back at the end of every tick");
  }
  Taken(const Taken&) = delete;
  Taken& operator=(const Taken&) = delete;
  ~Taken() {
    // After a lend that broke, the world left through the lease; the one here is moved from.
    if (world_ && !sim_.books.world_lost) put_world(sim_, std::move(*world_));
  }
  world::World& operator*() { return *world_; }

 private:
  Sim& sim_;
  std::optional<world::World> world_;
};

std::size_t dirty_chunks(world::World& world) {
  std::size_t n = 0;
  for (const auto& domain : world.resident_domains()) n += world.space_of(domain).dirty.size();
  return n;
}

void report_over_budget(Sim& sim, TickState& state, world::World& world, Nanos took, Instant now) {
  const std::string phases = over_budget_report(sim.books.phases, world.db(), now);
  const std::string world_line =
      fmt::format("world {} chunks dirty, {} summary rows", dirty_chunks(world), world.db().summary_rows());
  const std::string report = state.serving.counted() ? fmt::format("{} \u2014 serving {} \u2014 {}", phases,
                                                                   state.serving.line(), world_line)
                                                     : fmt::format("{} \u2014 {}", phases, world_line);
  // A slow mod makes every tick run over: once, then every 10 s the slowest report of those 10 s.
  const auto us = static_cast<std::uint64_t>(took.count()) / 1000;
  sim.books.limits->over_budget.failed(ostrel_core::log::Level::Warn, kTickTarget,
                                       fmt::format("a tick ran over its budget \u2014 {}", report), {}, us);
  sim.control->note_tick_phases(us, report);
}

}  // namespace

// ---- Steps ------------------------------------------------------------------------------------

void flush_identities(Sim& sim, world::World& world) {
  namespace store = ostrel_core::session::store;
  auto& pending = sim.books.identity_writes;
  {
    // The changes leave the registry under its lock; the lock is not held while they are written,
    // so a login never waits on the disk.
    auto registry = sim.hub->identities().try_lock();
    if (registry && (*registry)->has_changes()) pending.push_back(store::take_changes(**registry));
  }
  if (pending.empty()) return;
  // Looked up only when there is something to write: most ticks have nothing.
  ostrel_core::log::Limited& failures = world.save_failures().identities;
  // Not into files that refuse writes (see save): the changes wait, taken, for a later tick.
  if (auto writable = ostrel_core::persist::check_writable(world.db().path()); !writable) {
    failures.failed(log::Level::Error, kTickTarget,
                    fmt::format("could not persist identity changes: {}", writable.error().message()));
    return;
  }
  while (!pending.empty()) {
    auto written = sqlclock::timed(world.calls(), "identities",
                                   [&] { return store::write(world.db(), pending.front()); });
    if (!written) {
      // Tried again every tick while changes wait: rate-limited.
      failures.failed(
          log::Level::Error, kTickTarget,
          fmt::format("could not persist identity changes: {}", ostrel_core::report(written.error())));
      return;
    }
    pending.erase(pending.begin());
  }
  failures.cleared(kTickTarget, "persisting identity changes");
}

void advance_time_of_day(Sim& sim, std::uint64_t tick) {
  sim.hub->advance_time_of_day();
  if (tick % kTimeBroadcastEvery == 0) {
    sim.hub->broadcast(ostrel_core::proto::server::TimeOfDay{sim.hub->day_fraction()});
  }
}

bool save_due(Sim& sim, const TickState& state, std::uint64_t tick) {
  return tick % kTicksBetweenSaves == 0 || state.carry_over || sim.control->take_save_request();
}

void save(Sim& sim, TickState& state, world::World& world) {
  SaveFailures& failures = world.save_failures();
  const auto lap = [&](std::string_view phase) { end_phase(sim.script_side, sim.books, *sim.clock, phase); };
  // Files that refuse writes get none: SQLite would write its mapped -shm as a write
  // transaction starts, and that ends the process (SIGBUS). Everything stays changed for later.
  if (auto writable = ostrel_core::persist::check_writable(world.db().path()); !writable) {
    failures.files.failed(
        log::Level::Error, kTickTarget,
        fmt::format("the world's files cannot be written; nothing is saved: {}", writable.error().message()));
    for (const char* phase : {"save chunks", "save mod state", "save entities"}) lap(phase);
    return;
  }
  failures.files.cleared(kTickTarget, "writing the world's files");
  const world::SaveResult chunks = world.save_dirty_within(kChunkSaveBudget);
  // Chunks that failed or cannot be encoded wait for the next periodic save.
  state.carry_over = chunks.left > chunks.failed;
  sim.books.phases.count("save chunks", "written", chunks.written);
  sim.books.phases.count("save chunks", "left", chunks.left);
  lap("save chunks");

  flush_mod_storage(world, *sim.script_side.storage, storage::kStorageSaveBudget);
  flush_plans(world, *sim.script_side.plan_store, plans::kPlanSaveBudget);
  save_time_of_day(world, *sim.hub);
  flush_containers(world, *sim.script_side.containers);
  save_online_inventories(*sim.script_side.containers, sim.books, *sim.hub, state.roster.known, world,
                          failures.inventories);
  lap("save mod state");

  // A poisoned entity lock skips the entities (one line); the rest is still saved.
  if (sim.world_side.population->is_poisoned()) {
    failures.entity_lock.failed(log::Level::Error, kTickTarget, kEntitiesPoisoned);
  } else {
    save_entities(sim.world_side, world, take_in_unloaded_entities(sim.world_side, world));
  }
  lap("save entities");
  save_fluid(sim.world_side, world);
}

// ---- The tick ---------------------------------------------------------------------------------

namespace {

// The phases from the edits to the unload, each handed the parts of the Sim it uses. Filled by
// the phases that follow the edits; each records its lap even when it has nothing to do.
void run_phases(Sim& sim, TickState& state, world::World& world, std::uint64_t tick) {
  const ostrel_core::clock::Clock& clock = *sim.clock;
  WorldSide& world_side = sim.world_side;
  ScriptSide& script_side = sim.script_side;
  Books& books = sim.books;
  Hub& hub = *sim.hub;
  const auto lap = [&](std::string_view phase) { end_phase(script_side, books, clock, phase); };

  flush_identities(sim, world);
  apply_seeds(world_side, books, *script_side.stamps, hub, state, world);
  apply_client_edits(world_side, hub, state, world);
  lap("edits");
  move_bodies(world_side, books, hub, state, world, tick);
  join_and_leave(world_side, script_side, books, hub, clock, state, world, tick);
  lap("players");
  run_digs(world_side, script_side, books, hub, state, world);
  lap("digging");
  run_placements(world_side, script_side, books, hub, state, world);
  run_uses(world_side, script_side, books, hub, state, world);
  lap("placing");
  run_mod_hooks(world_side, script_side, books, hub, state, world, tick);
  run_transfers(world_side, script_side, books, hub, state, world);
  settle_domains(world_side, *script_side.entities, hub, world);
  lap("mods");
  serve_chunks(world_side, books, hub, sim.pool ? &*sim.pool : nullptr, clock, state, world, tick);
  lap("serving");
  adopt_arrived(world_side, books, world, clock);
  lap("light");
  run_player_hooks(world_side, script_side, books, hub, state, world, tick);
  lap("player hooks");
  step_entities(world_side, script_side, books, state, world);
  replicate_entities(world_side, books, hub, sim.fan_out.get(), state, tick);
  lap("entities");
  if (books.poses) {
    trace_poses(*books.poses, world_side, hub, state, tick);
    lap("pose trace");
  }
  run_fluids(world_side, script_side, books, hub, state, world, tick, clock);
  relight_edits(world_side, books, hub, state, world, clock);
  lap("fluid");
  unload_chunks(world_side, hub, state, world, tick);
  lap("unload");
}

}  // namespace

Ticker::Ticker() : state_(std::make_shared<TickState>()) {}

void Ticker::operator()(Sim& sim, std::uint64_t tick) const {
  TickState& state = *state_;
  const ostrel_core::clock::Clock& clock = *sim.clock;
  Taken world(sim);
  if (!state.source) state.source = chunk_source(sim.script_side);
  sim.world_side.lease.path_budget()->refill();
  sim.books.phases.begin(clock.now());
  drop_mod_hook_times(sim.script_side);
  open_mod_tick(sim.script_side);
  state.edited.clear();

  run_phases(sim, state, *world, tick);

  advance_time_of_day(sim, tick);
  if (save_due(sim, state, tick)) save(sim, state, *world);

  charge_mod_hooks(sim.script_side, sim.books, "saving");
  close_mod_tick(sim.script_side);
  const Instant end = clock.now();
  const Nanos took =
      close_tick(sim.books.phases, "saving", (*world).calls(), *sim.control, state.minute, tick, end);
  if (took > kTickBudget) report_over_budget(sim, state, *world, took, end);
  state.serving = {};
}

}  // namespace ostrel_server::sim
