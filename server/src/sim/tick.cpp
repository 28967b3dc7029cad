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
#include "sim/loop.hpp"
#include "sim/mod_hooks.hpp"
#include "sim/placing.hpp"
#include "sim/player_saves.hpp"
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

double serving_ms(Nanos d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The thread's script host lent to the chunk source; the Sim owns it for the thread's life.
class LentHost final : public world::ScriptHost {
 public:
  explicit LentHost(world::LuaHost& host) : host_(&host) {}

  std::expected<Chunk, world::ScriptError> generate_chunk(std::string_view domain, std::uint64_t seed,
                                                          world::ChunkPos pos) override {
    return host_->generate_chunk(domain, seed, pos);
  }
  std::expected<world::Tint, world::ScriptError> chunk_tint(std::string_view domain, std::uint64_t seed,
                                                            world::ChunkPos pos) override {
    return host_->chunk_tint(domain, seed, pos);
  }
  std::expected<std::optional<ostrel_core::proto::ChunkFog>, world::ScriptError> chunk_fog(
      std::string_view domain, std::uint64_t seed, world::ChunkPos pos) override {
    return host_->chunk_fog(domain, seed, pos);
  }
  void fault(std::string_view mod_id) override { host_->fault(mod_id); }
  std::vector<std::string> faulted_mods() const override { return host_->faulted_mods(); }
  std::expected<std::vector<world::ScriptError>, world::ScriptError> tick(std::uint64_t tick) override {
    return host_->tick(tick);
  }
  std::vector<std::string> entity_steppers() const override { return host_->entity_steppers(); }
  std::expected<std::optional<world::ScriptError>, world::ScriptError> entity_step(
      std::string_view mod_id, std::span<const std::uint64_t> entities, std::uint32_t steps) override {
    return host_->entity_step(mod_id, entities, steps);
  }

 private:
  world::LuaHost* host_;
};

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
    if (world_ && !sim_.world_lost) put_world(sim_, std::move(*world_));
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
  const std::string phases = over_budget_report(sim.phases, world.db(), now);
  const std::string world_line =
      fmt::format("world {} chunks dirty, {} summary rows", dirty_chunks(world), world.db().summary_rows());
  const std::string report = state.serving.counted() ? fmt::format("{} \u2014 serving {} \u2014 {}", phases,
                                                                   state.serving.line(), world_line)
                                                     : fmt::format("{} \u2014 {}", phases, world_line);
  OSTREL_WARN(kTickTarget, fmt::format("a tick ran over its budget \u2014 {}", report));
  const auto us = static_cast<std::uint64_t>(took.count()) / 1000;
  sim.control->note_tick_phases(us, report);
}

}  // namespace

// ---- ServingOutcome ---------------------------------------------------------------------------

bool ServingOutcome::counted() const {
  return chunks != 0 || summaries != 0 || deferred != 0 || dark_for_free != 0 || to_workers != 0 || back != 0;
}

std::string ServingOutcome::line() const {
  return fmt::format(
      "{} chunks, {} summaries, {} deferred; gen {:.1f}ms, light {:.1f}ms (relight {:.1f}ms, broadcast "
      "{:.1f}ms, locks {:.1f}ms, fluid load {:.1f}ms; {} dark for free); {} to workers, {} back, {} waiting",
      chunks, summaries, deferred, serving_ms(gen), serving_ms(light), serving_ms(relight),
      serving_ms(broadcast), serving_ms(locks), serving_ms(fluid_load), dark_for_free, to_workers, back,
      waiting);
}

// ---- TickState --------------------------------------------------------------------------------

TickState::TickState() : parked(std::make_unique<handle::Parked>()) {}
TickState::~TickState() = default;
TickState::TickState(TickState&&) noexcept = default;
TickState& TickState::operator=(TickState&&) noexcept = default;

// ---- Steps ------------------------------------------------------------------------------------

std::unique_ptr<world::Generator> chunk_source(Sim& sim) {
  if (!sim.script) return std::make_unique<world::Generator>();
  return std::make_unique<world::Generator>(std::make_unique<LentHost>(*sim.script));
}

void flush_identities(Sim& sim, world::World& world) {
  auto registry = sim.hub->identities().try_lock();
  if (!registry || !(*registry)->has_changes()) return;
  // Looked up only when there is something to write: most ticks have nothing.
  ostrel_core::log::Limited& failures = save_failures(world.db().path()).identities;
  // Not into files that refuse writes (see save): the changes wait in the registry.
  if (auto writable = ostrel_core::persist::check_writable(world.db().path()); !writable) {
    failures.failed(log::Level::Error, kTickTarget,
                    fmt::format("could not persist identity changes: {}", writable.error().message()));
    return;
  }
  auto flushed = sqlclock::timed(world.calls(), "identities",
                                 [&] { return ostrel_core::session::store::flush(world.db(), **registry); });
  if (!flushed) {
    // Tried again every tick while changes wait: rate-limited.
    failures.failed(
        log::Level::Error, kTickTarget,
        fmt::format("could not persist identity changes: {}", ostrel_core::report(flushed.error())));
    return;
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

std::vector<ent::ChunkEntities> take_in_unloaded_entities(Sim& sim, world::World& world) {
  std::vector<ent::ChunkKey> keys;
  if (auto pop = sim.population->read()) {
    keys = (*pop)->unloaded_dirty();
  } else {
    throw std::runtime_error("entity lock");
  }
  std::vector<ent::ChunkEntities> frozen;
  // Tried again at every save while the database fails: rate-limited.
  ostrel_core::log::Limited& failures = save_failures(world.db().path()).entity_loads;
  bool failed = false;
  for (const auto& key : keys) {
    auto stored = sqlclock::timed(world.calls(), "load entities", [&] {
      return ostrel_core::persist::entity_rows::load_chunk_entities_in(world.db(), key.domain, key.chunk);
    });
    if (!stored) {
      failures.failed(log::Level::Error, kTickTarget,
                      fmt::format("could not load a changed chunk's stored entities: {}",
                                  ostrel_core::report(stored.error())),
                      {log::text("domain", key.domain), log::value("pos", key.chunk)});
      failed = true;
      continue;
    }
    auto pop = sim.population->write();
    if (!pop) throw std::runtime_error("entity lock");
    (*pop)->chunk_loaded(key.domain, key.chunk, std::move(*stored));
    if (world.resident(key.domain, key.chunk) != nullptr) continue;
    if (auto out = (*pop)->freeze(key.domain, key.chunk)) {
      frozen.push_back({key.domain, key.chunk, std::move(*out)});
    }
  }
  if (!keys.empty() && !failed) failures.cleared(kTickTarget, "loading stored entities");
  return frozen;
}

void save_entities(Sim& sim, world::World& world, std::vector<ent::ChunkEntities> frozen) {
  SaveFailures& failures = save_failures(world.db().path());
  std::vector<ent::ChunkEntities> batch;
  {
    auto pop = sim.population->write();
    if (!pop) {
      failures.entity_lock.failed(log::Level::Error, kTickTarget, kEntitiesPoisoned);
      return;
    }
    batch = (*pop)->take_dirty();
  }
  std::set<ent::ChunkKey> taken_out;
  for (auto& f : frozen) {
    taken_out.insert({f.domain, f.chunk});
    batch.push_back(std::move(f));
  }
  if (batch.empty()) return;
  auto saved = save_entities_by_domain(world, std::move(batch));
  if (saved) {
    failures.entities.cleared(kTickTarget, "saving entities");
    return;
  }
  failures.entities.failed(
      log::Level::Error, kTickTarget,
      fmt::format("could not save entities: {}", ostrel_core::report(saved.error().error)));
  auto pop = sim.population->write();
  if (!pop) throw std::runtime_error("entity lock");
  for (auto& e : saved.error().unwritten) {
    // A frozen chunk's entities left the population: they go back so that none is lost.
    if (taken_out.contains({e.domain, e.chunk}))
      (*pop)->chunk_loaded(e.domain, e.chunk, std::move(e.entities));
    (*pop)->dirty_chunk(e.domain, e.chunk);
  }
}

void save_fluid(Sim& sim, world::World& world) {
  SaveFailures& failures = save_failures(world.db().path());
  std::vector<fluid::DirtyLayer> batch;
  {
    auto ponds = sim.ponds->write();
    if (!ponds) {
      failures.fluid_lock.failed(log::Level::Error, kTickTarget, kFluidPoisoned);
      return;
    }
    batch = (*ponds)->take_dirty();
  }
  if (batch.empty()) return;
  auto saved = save_fluid_by_domain(world, std::move(batch));
  if (saved) {
    failures.fluid.cleared(kTickTarget, "saving fluid");
    return;
  }
  failures.fluid.failed(log::Level::Error, kTickTarget,
                        fmt::format("could not save fluid: {}", ostrel_core::report(saved.error().error)));
  auto ponds = sim.ponds->write();
  if (!ponds) throw std::runtime_error("fluid lock");
  for (const auto& layer : saved.error().unwritten) (*ponds)->of(layer.domain).mark_dirty(layer.pos);
}

void save(Sim& sim, TickState& state, world::World& world) {
  const ostrel_core::clock::Clock& clock = *sim.clock;
  SaveFailures& failures = save_failures(world.db().path());
  // Files that refuse writes get none: SQLite would write its mapped -shm as a write
  // transaction starts, and that ends the process (SIGBUS). Everything stays changed for later.
  if (auto writable = ostrel_core::persist::check_writable(world.db().path()); !writable) {
    failures.files.failed(
        log::Level::Error, kTickTarget,
        fmt::format("the world's files cannot be written; nothing is saved: {}", writable.error().message()));
    for (const char* lap : {"save chunks", "save mod state", "save entities"})
      sim.phases.mark(lap, clock.now());
    return;
  }
  failures.files.cleared(kTickTarget, "writing the world's files");
  const world::SaveResult chunks = world.save_dirty_within(kChunkSaveBudget);
  // Chunks that failed or cannot be encoded wait for the next periodic save.
  state.carry_over = chunks.left > chunks.failed;
  sim.phases.count("save chunks", "written", chunks.written);
  sim.phases.count("save chunks", "left", chunks.left);
  sim.phases.mark("save chunks", clock.now());

  flush_mod_storage(world, *sim.storage, storage::kStorageSaveBudget);
  save_time_of_day(world, *sim.hub);
  flush_containers(world, *sim.containers);
  save_online_inventories(sim, state.roster.known, world, failures.inventories);
  sim.phases.mark("save mod state", clock.now());

  // A poisoned entity lock skips the entities (one line); the rest is still saved.
  if (sim.population->is_poisoned()) {
    failures.entity_lock.failed(log::Level::Error, kTickTarget, kEntitiesPoisoned);
  } else {
    save_entities(sim, world, take_in_unloaded_entities(sim, world));
  }
  sim.phases.mark("save entities", clock.now());
  save_fluid(sim, world);
}

// ---- The tick ---------------------------------------------------------------------------------

Ticker::Ticker() : state_(std::make_shared<TickState>()) {}

void Ticker::operator()(Sim& sim, std::uint64_t tick) const {
  TickState& state = *state_;
  const ostrel_core::clock::Clock& clock = *sim.clock;
  Taken world(sim);
  if (!state.source) state.source = chunk_source(sim);
  sim.lease.path_budget()->refill();
  sim.phases.begin(clock.now());
  state.edited.clear();

  flush_identities(sim, *world);
  apply_seeds(sim, state, *world);
  apply_client_edits(sim, state, *world);
  sim.phases.mark("edits", clock.now());

  // Filled by the phases that follow; each records its lap even when it has nothing to do.
  move_bodies(sim, state, *world, tick);
  join_and_leave(sim, state, *world, tick);
  sim.phases.mark("players", clock.now());
  run_digs(sim, state, *world);
  sim.phases.mark("digging", clock.now());
  run_placements(sim, state, *world);
  run_uses(sim, state, *world);
  sim.phases.mark("placing", clock.now());
  run_mod_hooks(sim, state, *world, tick);
  run_transfers(sim, state, *world);
  settle_domains(sim, *world);
  charge_mod_hooks(sim);
  sim.phases.mark("mods", clock.now());
  serve_chunks(sim, state, *world, tick);
  sim.phases.mark("serving", clock.now());
  adopt_arrived(sim, *world, clock);
  sim.phases.mark("light", clock.now());
  run_player_hooks(sim, state, *world, tick);
  sim.phases.mark("player hooks", clock.now());
  step_entities(sim, state, *world);
  replicate_entities(sim, state, tick);
  sim.phases.mark("entities", clock.now());
  run_fluids(sim, state, *world, tick, clock);
  relight_edits(sim, state, *world, clock);
  sim.phases.mark("fluid", clock.now());
  unload_chunks(sim, state, *world, tick);
  sim.phases.mark("unload", clock.now());

  advance_time_of_day(sim, tick);
  if (save_due(sim, state, tick)) save(sim, state, *world);

  const Instant end = clock.now();
  const Nanos took =
      close_tick(sim.phases, "saving", (*world).calls(), *sim.control, state.minute, tick, end);
  if (took > kTickBudget) report_over_budget(sim, state, *world, took, end);
  state.serving = {};
}

}  // namespace ostrel_server::sim
