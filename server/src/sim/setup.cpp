#include "sim/setup.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <utility>

#include "base/assert.hpp"
#include "base/log.hpp"
#include "detgen/float_mode.hpp"
#include "hub/hub.hpp"
#include "persist/rows/domain_store.hpp"
#include "sim/fan_out.hpp"
#include "sim/install.hpp"
#include "sim/pose_trace.hpp"
#include "sim/trace.hpp"
#include "world/world.hpp"

namespace ostrel_server::sim {
namespace {

namespace log = ostrel_core::log;
using ostrel_core::modload::manifest::WorldOptionValue;
using ostrel_core::persist::WorldDb;

// How often the world's log is copied into its file, off the simulation thread.
constexpr std::chrono::milliseconds kLogCheckpointEvery{1000};

void log_option(std::string_view option, std::string_view value) {
  OSTREL_INFO(kSetupTarget, "world option", log::text("option", option), log::text("value", value));
}

// Reads one of the domain registry's stored lists and hands it to the registry: of a damaged
// row, what can be read (the row itself is kept and named once here).
template <class Read, class Restore>
void restore_list(WorldDb& db, Read read, Restore restore, std::string_view failure) {
  auto list = read(db);
  if (!list) {
    OSTREL_ERROR(kSetupTarget, failure, log::text("err", ostrel_core::report(list.error())));
    return;
  }
  if (list->damage) OSTREL_ERROR(kSetupTarget, list->damage->message());
  restore(list->items);
}

// Steps 8 to 13: the services every tick and every script shares.
Sim build_services(Handoff& h, world::World& world, ostrel_core::domain::Registry registry) {
  Sim sim;
  sim.hub = h.hub;
  sim.control = h.control;
  sim.clock = h.clock;
  sim.books.limits = std::make_unique<TickLimits>(*h.clock);
  sim.books.pour_drops = std::make_unique<ostrel_core::log::LimitedByKey>(*h.clock);
  sim.world_side.domains = std::make_shared<DomainRegistry>(std::move(registry));
  // Set once per run: when the slot is filled already, the handle there stays.
  h.hub->domains().set(sim.world_side.domains);
  sim.world_side.domain_access = std::make_shared<domains::Shared>(sim.world_side.domains, *h.clock);
  // Rows the restore could not read are kept as stored: the changes they would carry are refused.
  const std::pair<std::string_view, domains::Row> kept[] = {{"domain_instances", domains::Row::Instances},
                                                            {"domain_positions", domains::Row::Positions},
                                                            {"domain_skies", domains::Row::Skies}};
  for (const auto& [key, row] : kept) {
    if (world.db().meta_kept(key)) sim.world_side.domain_access->keep(row);
  }

  std::set<std::string, std::less<>> sparse;
  for (const auto& [id, spec] : h.domains) {
    if (spec.kind == ostrel_core::domain::Kind::Sparse) sparse.insert(id);
  }
  world.set_sparse(std::move(sparse));
  world.set_fluids(h.fluids);

  sim.world_side.light_fluids = light_fluids(h.fluids, h.light_tables);
  sim.world_side.lights = std::make_shared<light::LightsLock>(light::Lights(std::move(h.light_tables)));
  sim.world_side.ponds = std::make_shared<fluid::PondsLock>(fluid::Ponds(h.fluids, std::move(h.absorbs)));
  if (auto ponds = sim.world_side.ponds->write()) {
    (*ponds)->set_passable(h.passable);
    (*ponds)->set_washes_away(h.washes_away);
  }

  sim.world_side.population = std::make_shared<ent::Guarded>();
  sim.script_side.entities =
      std::make_shared<ent::Shared>(sim.world_side.population, sim.world_side.domains, h.hub->players());
  sim.script_side.storage = std::make_shared<storage::Shared>();
  std::vector<std::uint16_t> terrain(h.passable.begin(), h.passable.end());
  sim.world_side.friction = std::move(h.friction);
  sim.world_side.lease = lease::Lease().with_terrain(std::move(terrain), sim.world_side.ponds);
  sim.world_side.lease.set_players(h.hub->players());
  sim.world_side.lease.set_population(sim.world_side.population);
  // A released container reads its stored row again through the world slot; while a tick holds
  // the world the slot is empty and the container keeps no view until a restart.
  sim.script_side.containers = std::make_shared<containers::Shared>(
      h.hub, [slot = sim.world_side.lease.world()](std::string_view name) -> std::optional<containers::View> {
        auto g = slot->lock();
        if (!g || !**g) return std::nullopt;
        return containers::stored_view(***g, name);
      });

  sim.script_side.names = std::make_shared<const plans::Names>(h.blocks);
  sim.script_side.stamps = std::make_shared<plans::Stamps>(sim.script_side.names, *h.clock);
  sim.script_side.plan_store = std::make_shared<plans::StoreLock>();
  sim.pool = std::move(h.pool);
  return sim;
}

}  // namespace

void settle_world_options(WorldDb& db,
                          const std::vector<std::pair<std::string, WorldOptionValue>>& resolved) {
  // A row that holds anything is the world's, readable or not: nothing is stored over it.
  const auto unread = [](const ostrel_core::persist::WorldError& e) {
    OSTREL_ERROR(kSetupTarget, fmt::format("could not read the world options: {}", ostrel_core::report(e)));
  };
  auto row = db.meta(ostrel_core::persist::kWorldOptionsKey);
  if (!row) return unread(row.error());
  auto stored = db.world_options();
  if (!stored) return unread(stored.error());
  if (*row) {
    for (const auto& [option, value] : *stored) log_option(option, value);
    return;
  }
  if (resolved.empty()) return;
  std::vector<ostrel_core::persist::WorldOption> texts;
  texts.reserve(resolved.size());
  for (const auto& [option, value] : resolved)
    texts.emplace_back(option, ostrel_core::modload::manifest::option_text(value));
  if (auto r = db.set_world_options(texts); !r) {
    OSTREL_ERROR(kSetupTarget,
                 fmt::format("could not store the world options: {}", ostrel_core::report(r.error())));
  } else {
    for (const auto& refused : *r) {
      OSTREL_ERROR(kSetupTarget,
                   fmt::format("could not store the world options: {}", ostrel_core::report(refused)));
    }
  }
  for (const auto& [option, value] : texts) log_option(option, value);
}

void restore_time_of_day(WorldDb& db, Hub& hub) {
  auto stored = db.meta(world::kTimeOfDayKey);
  if (!stored) {
    OSTREL_ERROR(kSetupTarget,
                 fmt::format("could not read the time of day: {}", ostrel_core::report(stored.error())));
    return;
  }
  if (*stored && (*stored)->size() != 8) {
    // Nothing in it can be read back; the clock starts at the first time of day instead.
    OSTREL_WARN(
        kSetupTarget,
        "the stored time of day (meta `time_of_day`) is damaged; the day starts at its first time and "
        "the next save writes it again",
        log::value("length", (*stored)->size()));
    return;
  }
  if (!*stored || hub.day_length() == 0) return;
  std::uint64_t t = 0;
  for (std::size_t i = 0; i < 8; ++i) t |= std::uint64_t{(**stored)[i]} << (8 * i);
  hub.set_time_of_day(t % hub.day_length());
}

ostrel_core::domain::Registry restore_domains(
    WorldDb& db, const std::vector<std::pair<std::string, ostrel_core::domain::Spec>>& domains) {
  ostrel_core::domain::Registry registry;
  for (const auto& [id, spec] : domains) {
    if (auto r = registry.register_domain(id, spec); !r) {
      OSTREL_ERROR(kSetupTarget, "a mod's domain was refused", log::text("err", r.error().message()));
    }
  }
  namespace store = ostrel_core::domain_store;
  restore_list(
      db, [](WorldDb& d) { return store::domain_instances(d); },
      [&](const auto& list) { registry.restore(list); }, "could not read the world's domain instances");
  restore_list(
      db, [](WorldDb& d) { return store::domain_positions(d); },
      [&](const auto& list) { registry.restore_positions(list); },
      "could not read where the world's instances sit");
  restore_list(
      db, [](WorldDb& d) { return store::domain_skies(d); },
      [&](const auto& list) { registry.restore_skies(list); }, "could not read the world's domain skies");
  return registry;
}

std::vector<ostrel_core::fluid::FluidId> light_fluids(const ostrel_core::fluid::Fluids& fluids,
                                                      const light::Tables& tables) {
  std::vector<ostrel_core::fluid::FluidId> out;
  const auto registered = fluids.registered();
  for (std::size_t i = 0; i < registered.size(); ++i) {
    const auto id = static_cast<ostrel_core::fluid::FluidId>(i + 1);
    if (fluids.is_placeholder(id)) continue;
    const auto& f = registered[i];
    if (tables.emission_of(f.material) != 0 || f.light_falloff != 0) out.push_back(id);
  }
  return out;
}

std::expected<Sim, SetupError> set_up(Handoff h) {
  // Before anything is opened or written: a thread that flushes subnormals never simulates.
  if (auto fp = ostrel_core::detgen::check_float_mode(); !fp) {
    OSTREL_ERROR(kSetupTarget, fp.error().message());
    h.control->request_stop();
    if (h.wake_main) h.wake_main();
    return std::unexpected(SetupError{SetupErrorKind::NotIeeeMode, fp.error().message()});
  }
  OSTREL_ASSERT(h.clock != nullptr);
  auto opened = world::World::open(std::move(h.db), h.seed, *h.clock);
  if (!opened) {
    const std::string why = ostrel_core::report(opened.error());
    OSTREL_ERROR(kSetupTarget, fmt::format("could not read the world seed: {}", why));
    h.control->request_stop();
    if (h.wake_main) h.wake_main();
    return std::unexpected(SetupError{SetupErrorKind::World, why});
  }
  world::World world = std::move(*opened);
  OSTREL_INFO(kSetupTarget, "world seed", log::value("seed", world.seed()));
  world.checkpoint_in_background(kLogCheckpointEvery);

  static const std::vector<std::pair<std::string, WorldOptionValue>> kNone;
  settle_world_options(world.db(), h.host ? h.host->option_values : kNone);
  // The hub's seed is fixed when start-up builds it, from the same stored seed.
  if (h.hub->world_seed() != world.seed()) {
    OSTREL_ERROR(kSetupTarget, "the player hub was built with another world seed than the world holds",
                 log::value("hub", h.hub->world_seed()), log::value("world", world.seed()));
  }
  restore_time_of_day(world.db(), *h.hub);
  auto trace = trace::Trace::from_environment();

  Sim sim = build_services(h, world, restore_domains(world.db(), h.domains));
  sim.books.trace = std::move(trace);
  sim.books.poses = PoseTrace::from_environment();
  sim.fan_out = std::make_unique<FanOut>(FanOut::helpers_for_this_machine());
  if (h.host) {
    std::vector<std::string> mods;
    for (const auto& m : h.host->resolved.mods) mods.push_back(m.id);
    // Entries are timed on the tick's clock, as the phases they run in; the watchdog judges a
    // mod's time by the thread's processor time, which a busy machine does not stretch.
    h.host->vm.set_clock(*sim.clock);
    h.host->vm.set_watchdog_clock(ostrel_core::clock::thread_cpu());
    install_services(h.host->vm, sim.world_side, sim.script_side, sim.hub, *sim.clock, world, h.blocks, mods);
    sim.script_side.script = std::make_unique<world::LuaHost>(std::move(*h.host));
  }

  // Set-up's own database timings belong to no tick.
  world.calls().take();
  put_world(sim, std::move(world));
  sim.books.phases = Phases::start(sim.clock->now());
  return sim;
}

}  // namespace ostrel_server::sim
