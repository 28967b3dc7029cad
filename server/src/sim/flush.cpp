#include "sim/flush.hpp"

#include <fmt/format.h>

#include <optional>
#include <utility>

#include "base/log.hpp"
#include "base/log_limit.hpp"
#include "hub/edit_queue.hpp"
#include "hub/hub.hpp"
#include "persist/writable.hpp"
#include "session/store.hpp"
#include "sim/edits.hpp"
#include "sim/fluid_phase.hpp"
#include "sim/saves.hpp"
#include "sim/setup.hpp"
#include "sim/tick_state.hpp"
#include "world/mod_storage.hpp"
#include "world/records.hpp"
#include "world/world.hpp"

namespace ostrel_server::sim {
namespace {

namespace log = ostrel_core::log;

void run_leave_hooks(Sim& sim) {
  if (!sim.script_side.script) return;
  for (const auto& [player, slots] : sim.hub->all_inventories()) {
    if (sim.books.unreadable_inventories.contains(player)) continue;  // sent away before it joined
    const auto name = sim.books.display_names.find(player);
    auto outcome = sim.script_side.script->vm().player_leave(
        {player, name == sim.books.display_names.end() ? std::string() : name->second});
    for (const auto& fault : outcome.faulted) {
      OSTREL_ERROR(
          kSaveTarget,
          fmt::format("mod disabled after an on_player_leave failure at shutdown: {}", fault.error.message()),
          log::text("mod_id", fault.mod_id));
    }
  }
}

void close_containers(Sim& sim) {
  for (const auto& [player, slots] : sim.hub->all_inventories())
    sim.script_side.containers->close_all_held_by(player);
  if (auto g = sim.script_side.containers->state().lock()) (*g)->mark_all();
}

// An inventory whose stored row could not be read is not written over it; one whose save at
// leave failed is written now. True when every inventory was written.
bool save_inventories(Sim& sim, world::World& world) {
  bool all = true;
  if (sim.hub->inventories_poisoned()) {
    OSTREL_ERROR(kSaveTarget, "online players' inventories were not saved: the inventory lock is poisoned");
    all = false;
  }
  const auto save = [&](const ostrel_core::identity::PlayerUuid& player, const auto& slots) {
    if (auto r = world::save_player_slots(world, player, slots); !r) {
      OSTREL_ERROR(kSaveTarget,
                   fmt::format("could not save an inventory on shutdown: {}", ostrel_core::report(r.error())),
                   log::value("player", player.to_hex()));
      all = false;
    }
  };
  for (const auto& [player, slots] : sim.hub->all_inventories()) {
    if (!sim.books.unreadable_inventories.contains(player)) save(player, slots);
  }
  for (const auto& [player, slots] : sim.books.kept_inventories) save(player, slots);
  return all;
}

// How long the flush goes on stamping the plans still queued.
constexpr std::chrono::seconds kStampLimit{10};

// Takes every write of the stamps without applying it, counting them: what is lost of the
// stamps the flush could not finish.
class UnstampedCount final : public plans::EditQueue {
 public:
  explicit UnstampedCount(const plans::EditQueue& rules) : rules_(rules) {}
  plans::Queued queue_seed(std::string_view, const transport::endpoint::Seed&) override {
    ++blocks;
    return plans::Queued::Queued;
  }
  plans::Queued queue_merge(std::string_view, transport::endpoint::BlockPos, transport::endpoint::MaterialId,
                            std::uint32_t) override {
    ++blocks;
    return plans::Queued::Queued;
  }
  bool is_whole(transport::endpoint::MaterialId material) const override { return rules_.is_whole(material); }

  std::uint64_t blocks = 0;

 private:
  const plans::EditQueue& rules_;
};

// The blocks of the stamps still waiting, counted in one line; the stamps are emptied. True when
// none was left.
bool count_unstamped(Sim& sim) {
  UnstampedCount left(*sim.hub);
  while (sim.script_side.stamps->waiting() != 0 && sim.script_side.stamps->pump(left) != 0) {
  }
  if (left.blocks == 0) return true;
  OSTREL_ERROR(kSaveTarget, "blocks of queued plans were not stamped before the world closed",
               log::value("blocks", left.blocks));
  return false;
}

// What the step of queued writes left unwritten.
struct Unapplied {
  std::size_t writes = 0;  // block writes dropped: the fluid lock is poisoned (named with the fluid)
  bool stamps = false;     // blocks of plans left unstamped (named at once)
};

// What the leave hooks queued, then the plan stamps still waiting, written before the saves. The
// stamps are pumped until none waits or kStampLimit has passed on the Sim's clock; what is left
// is counted. A write takes the fluid lock: when it is poisoned none is applied, and the block
// writes dropped are answered for the fluid step's one line.
Unapplied apply_queued_writes(Sim& sim, world::World& world) {
  if (sim.world_side.ponds->is_poisoned()) {
    Unapplied out;
    out.writes = sim.hub->drain_seeds().size();
    out.stamps = !count_unstamped(sim);
    return out;
  }
  TickState leaving;
  leaving.source = chunk_source(sim.script_side);
  const auto apply_drained = [&] {
    for (const auto& request : sim.hub->drain_seeds()) {
      for (const auto& e :
           seed_writes(world, *leaving.source, *sim.hub, request, sim.books.limits->whole_writes)) {
        apply_operator_edit(sim.world_side, *sim.hub, leaving, world, request.domain, e);
      }
    }
  };
  apply_drained();
  const ostrel_core::clock::Clock& clock = *sim.clock;
  const auto until = clock.now() + kStampLimit;
  while (sim.script_side.stamps->waiting() != 0 && clock.now() < until) {
    const std::uint64_t units = sim.script_side.stamps->pump(*sim.hub);
    apply_drained();
    if (units == 0) break;
  }
  return Unapplied{0, !count_unstamped(sim)};
}

bool save_entities_at_shutdown(Sim& sim, world::World& world) {
  std::vector<ent::ChunkEntities> batch;
  if (sim.world_side.population->is_poisoned()) {
    OSTREL_ERROR(kSaveTarget, std::string(kEntitiesPoisoned));
    return false;
  }
  std::size_t unread = 0;
  auto frozen = take_in_unloaded_entities(sim.world_side, world, Lines::AtOnce, &unread);
  if (auto pop = sim.world_side.population->write()) batch = (*pop)->take_dirty();
  for (auto& f : frozen) batch.push_back(std::move(f));
  if (batch.empty()) return unread == 0;
  if (auto r = save_entities_by_domain(world, std::move(batch)); !r) {
    OSTREL_ERROR(kSaveTarget,
                 fmt::format("could not save entities: {}", ostrel_core::report(r.error().error)));
    return false;
  }
  return unread == 0;
}

// Every pour still waiting taken in first, so the save writes it. A poisoned fluid lock is named
// once here, with the leave hooks' block writes it kept from being applied.
bool save_fluid_at_shutdown(Sim& sim, world::World& world, std::size_t unapplied_writes) {
  if (sim.world_side.ponds->is_poisoned()) {
    if (unapplied_writes != 0) {
      OSTREL_ERROR(kSaveTarget, std::string(kFluidPoisoned),
                   log::value("unapplied_writes", unapplied_writes));
    } else {
      OSTREL_ERROR(kSaveTarget, std::string(kFluidPoisoned));
    }
    return false;
  }
  const std::size_t not_taken_in =
      take_in_every_pour(sim.world_side, sim.books, *sim.clock, world, chunk_source(sim.script_side));
  if (not_taken_in != 0) {
    OSTREL_ERROR(kSaveTarget, "pours into chunks that could not be taken in were not saved",
                 log::value("pours", not_taken_in));
  }
  std::vector<fluid::DirtyLayer> batch;
  if (auto ponds = sim.world_side.ponds->write()) batch = (*ponds)->take_dirty();
  if (batch.empty()) return not_taken_in == 0;
  if (auto r = save_fluid_by_domain(world, std::move(batch)); !r) {
    OSTREL_ERROR(kSaveTarget,
                 fmt::format("could not save fluid on shutdown: {}", ostrel_core::report(r.error().error)));
    return false;
  }
  return not_taken_in == 0;
}

bool save_identities(Sim& sim, world::World& world, std::chrono::nanoseconds wait) {
  constexpr std::string_view kFailed = "could not persist identity changes on shutdown: {}";
  // What the ticks took and could not write goes first, before anything newer.
  auto& pending = sim.books.identity_writes;
  while (!pending.empty()) {
    if (auto r = ostrel_core::session::store::write(world.db(), pending.front()); !r) {
      OSTREL_ERROR(kSaveTarget, fmt::format(fmt::runtime(kFailed), ostrel_core::report(r.error())));
      return false;
    }
    pending.erase(pending.begin());
  }
  auto registry = sim.hub->identities().lock_blocking_for(wait);
  if (!registry) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(wait).count();
    OSTREL_ERROR(kSaveTarget, fmt::format(fmt::runtime(kFailed),
                                          fmt::format("the identity registry stayed locked for {} ms", ms)));
    return false;
  }
  if (auto r = ostrel_core::session::store::flush(world.db(), **registry); !r) {
    OSTREL_ERROR(kSaveTarget, fmt::format(fmt::runtime(kFailed), ostrel_core::report(r.error())));
    return false;
  }
  return true;
}

// Steps 2 (the queued writes) to 9, on a world whose files take writes: true when each wrote what
// it took. Every step runs whatever the steps before it did, and names its failure at once.
bool save_all(Sim& sim, world::World& world, std::chrono::nanoseconds identity_wait) {
  const Unapplied unapplied = apply_queued_writes(sim, world);
  bool all = unapplied.writes == 0 && !unapplied.stamps;
  all = flush_mod_storage(world, *sim.script_side.storage, storage::kWholeFlush, Lines::AtOnce) && all;
  all = flush_plans(world, *sim.script_side.plan_store, plans::kWholePlanFlush, Lines::AtOnce) && all;
  all = save_time_of_day(world, *sim.hub, Lines::AtOnce) && all;
  // Instances, positions and skies changed since the last tick (by a leave hook too), or whose
  // last write failed.
  if (sim.world_side.domain_access) {
    all = sim.world_side.domain_access->store_if_changed(world, domains::StoreLines::AtOnce) && all;
  }
  close_containers(sim);
  all = flush_containers(world, *sim.script_side.containers, Lines::AtOnce) && all;
  all = save_inventories(sim, world) && all;
  all = save_entities_at_shutdown(sim, world) && all;
  all = save_fluid_at_shutdown(sim, world, unapplied.writes) && all;
  all = save_identities(sim, world, identity_wait) && all;
  return all;
}

}  // namespace

bool flush_on_shutdown(Sim& sim, std::chrono::nanoseconds identity_wait) {
  // What the tick's limits still hold goes out first: the flush's own lines follow, each at once.
  ostrel_core::log::write_pending_summaries();
  std::optional<world::World> world = take_world(sim);
  if (!world) OSTREL_ERROR(kSaveTarget, "the world was not in its slot at shutdown; nothing of it is saved");
  run_leave_hooks(sim);
  if (!world) return false;
  bool saved = false;
  if (auto writable = ostrel_core::persist::check_writable(world->db().path()); !writable) {
    // No write at all (SQLite would write its mapped -shm and end the process with SIGBUS); the
    // close counts the chunks this leaves unwritten.
    OSTREL_ERROR(kSaveTarget,
                 fmt::format("the world's files cannot be written; nothing is saved at shutdown: {}",
                             writable.error().message()));
  } else {
    saved = save_all(sim, *world, identity_wait);
  }
  if (auto closed = world::World::close(std::move(*world)); !closed) {
    OSTREL_ERROR(kSaveTarget, fmt::format("failed to flush the world on shutdown: {}",
                                          ostrel_core::report(closed.error())));
    return false;
  }
  return saved;
}

}  // namespace ostrel_server::sim
