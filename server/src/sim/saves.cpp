/*
 * Saves mod storage, plans, the time of day, containers, entities and fluid to the world's
 * database, each in its own step. The entity and fluid steps take the changed data out under the
 * store's lock, write it with the lock released, and take the lock again only to give back what a
 * failing domain did not write. Entities need two calls in order: the list
 * take_in_unloaded_entities returns has to be handed to save_entities, because those entities have
 * left the population and are held only in that list. Failures are reported through limiters kept
 * by the world, which a step given Lines::AtOnce bypasses.
 */
#include "sim/saves.hpp"

#include <fmt/format.h>

#include <array>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "base/log.hpp"
#include "base/log_limit.hpp"
#include "base/thread_safety.hpp"
#include "containers/containers.hpp"
#include "hub/parts.hpp"
#include "hub/skies.hpp"
#include "persist/rows/entity_rows.hpp"
#include "sim/loop.hpp"
#include "sim/world_side.hpp"
#include "world/mod_storage.hpp"
#include "world/world.hpp"

namespace ostrel_server::sim {
namespace {

using ostrel_core::persist::WorldError;
namespace log = ostrel_core::log;

// Entries grouped by domain, in byte order of the domain, each domain's in batch order.
template <class Entry>
std::map<std::string, std::vector<Entry>, std::less<>> by_domain(std::vector<Entry> batch) {
  std::map<std::string, std::vector<Entry>, std::less<>> out;
  // The map key is copied from the entry before push_back moves the entry, so each entry still
  // carries its own domain, which the callers need to put it back after a failure.
  for (Entry& e : batch) out[e.domain].push_back(std::move(e));
  return out;
}

// Keeps the first error and collects the failed domain's entries.
template <class Entry>
void note_failure(std::optional<BatchError<Entry>>& failed, WorldError error, std::vector<Entry>& entries) {
  // With domains a, b and c where b and c fail, the error kept is b's, and unwritten holds b's
  // entries followed by c's. The error of c is dropped, but its entries are not.
  if (!failed) failed.emplace(BatchError<Entry>{std::move(error), {}});
  for (Entry& e : entries) failed->unwritten.push_back(std::move(e));
}

// Writes a save step's failure line: at once, or through `limit`.
void say_failed(log::Limited& limit, Lines lines, std::string_view line) {
  if (lines == Lines::AtOnce) {
    OSTREL_ERROR(kSaveTarget, line);
  } else {
    limit.failed(log::Level::Error, kSaveTarget, line);
  }
}

}  // namespace

bool flush_mod_storage(world::World& world, storage::Shared& storage, std::uint64_t budget, Lines lines) {
  // Checked before the flush takes any changed keys, so the changes stay marked in the store.
  if (storage.inner()->is_poisoned()) {
    say_failed(world.save_failures().storage_lock, lines, "mod storage was not saved: its lock is poisoned");
    return false;
  }
  return !storage.flush(world, budget, lines == Lines::AtOnce).failed;
}

bool flush_plans(world::World& world, plans::StoreLock& plans, std::uint64_t budget, Lines lines) {
  if (plans.is_poisoned()) {
    say_failed(world.save_failures().plan_lock, lines, "plans were not saved: their lock is poisoned");
    return false;
  }
  return !plans::flush(plans, world, budget, lines == Lines::AtOnce).failed;
}

bool save_time_of_day(world::World& world, const transport::endpoint::Shared& hub, Lines lines) {
  const std::uint64_t t = transport::endpoint::skies_of(hub).time_of_day();
  std::array<std::uint8_t, 8> bytes{};
  // Shifting fixes the byte order whatever the machine: a counter of 0x0102 is stored as 02 01
  // followed by six zero bytes.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(t >> (8 * i));
  auto saved = sqlclock::timed(world.calls(), "time of day",
                               [&] { return world.db().set_meta(world::kTimeOfDayKey, bytes); });
  ostrel_core::log::Limited& failures = world.save_failures().time_of_day;
  if (!saved) {
    say_failed(failures, lines,
               fmt::format("could not save the time of day: {}", ostrel_core::report(saved.error())));
    return false;
  }
  failures.cleared(kSaveTarget, "saving the time of day");
  return true;
}

bool flush_containers(world::World& world, containers::Shared& containers, Lines lines) {
  SaveFailures& failures = world.save_failures();
  if (containers.state().is_poisoned()) {
    say_failed(failures.container_lock, lines,
               "containers were not saved: the container table's lock is poisoned");
    return false;
  }
  // Each failing name was logged (through `failures.containers`, or at once) and marked again by
  // the flush.
  if (containers::flush(containers, world, lines == Lines::AtOnce ? nullptr : &failures.containers)) {
    failures.containers.cleared(kSaveTarget, "saving containers");
    return true;
  }
  return false;
}

std::expected<void, EntityBatchError> save_entities_by_domain(world::World& world,
                                                              std::vector<ent::ChunkEntities> batch) {
  std::optional<EntityBatchError> failed;
  for (auto& [domain, entries] : by_domain(std::move(batch))) {
    std::vector<ostrel_core::persist::entity_rows::ChunkEntities> rows;
    rows.reserve(entries.size());
    // The added flag has to travel with each row set: it tells entities to be put beside stored
    // rows from entities that replace them.
    for (const auto& e : entries) rows.push_back({e.chunk, e.entities, e.added});
    auto saved = sqlclock::timed(world.calls(), "save entities", [&] {
      return ostrel_core::persist::entity_rows::save_chunk_entities_batch_in(world.db(), domain, rows);
    });
    // The entries are moved out only here, after the write has returned, so a failing domain gives
    // them back whole. The loop then goes on to the next domain.
    if (!saved) note_failure(failed, std::move(saved.error()), entries);
  }
  if (failed) return std::unexpected(std::move(*failed));
  return {};
}

std::expected<void, FluidBatchError> save_fluid_by_domain(world::World& world,
                                                          std::vector<fluid::DirtyLayer> batch) {
  std::optional<FluidBatchError> failed;
  for (auto& [domain, entries] : by_domain(std::move(batch))) {
    std::vector<std::pair<ostrel_core::coords::ChunkPos, const ostrel_core::fluid::layer::FluidLayer*>>
        layers;
    layers.reserve(entries.size());
    // These are pointers into entries, so entries must not be changed or moved from until
    // save_fluids has returned.
    for (const auto& e : entries) layers.emplace_back(e.pos, &e.layer);
    auto saved = world.save_fluids(domain, layers);
    if (!saved) note_failure(failed, std::move(saved.error()), entries);
  }
  if (failed) return std::unexpected(std::move(*failed));
  return {};
}

// ---- Entities and fluid of a save, and of the flush ---------------------------------------------

std::vector<ent::ChunkEntities> take_in_unloaded_entities(WorldSide& world_side, world::World& world,
                                                          Lines lines, std::size_t* unread) {
  // The keys are copied under a read lock that ends with the if statement. Below, the write lock
  // is taken anew for each chunk, so no population lock is held during a database read.
  std::vector<ent::ChunkKey> keys;
  if (auto pop = world_side.population->read()) {
    keys = (*pop)->unloaded_dirty();
  } else {
    throw std::runtime_error("entity lock");
  }
  std::vector<ent::ChunkEntities> frozen;
  // Tried again at every save while the database fails: rate-limited.
  ostrel_core::log::Limited& failures = world.save_failures().entity_loads;
  bool failed = false;
  bool read = false;
  for (const auto& key : keys) {
    // A chunk the world does not hold: its live entities are added to its stored rows, which
    // are not read (reading and writing them all back made each save as long as everything a
    // mod ever left there).
    if (world.resident(key.domain, key.chunk) == nullptr) {
      auto pop = world_side.population->write();
      if (!pop) throw std::runtime_error("entity lock");
      // No value means the chunk cannot be taken out this way, and it falls through to the loading
      // path below. An empty list means there is nothing to add, so no entry is made. The final
      // true marks the entities as added beside the stored rows.
      if (auto out = (*pop)->take_out_unloaded(key.domain, key.chunk)) {
        if (!out->empty()) frozen.push_back({key.domain, key.chunk, std::move(*out), true});
        continue;
      }
    }
    // Remembers that a load was tried at all: a pass that read nothing proves nothing about the
    // database and must not clear the earlier failure at the end.
    read = true;
    auto stored = sqlclock::timed(world.calls(), "load entities", [&] {
      return ostrel_core::persist::entity_rows::load_chunk_entities_in(world.db(), key.domain, key.chunk);
    });
    if (!stored) {
      const std::string line = fmt::format("could not load a changed chunk's stored entities: {}",
                                           ostrel_core::report(stored.error()));
      if (lines == Lines::AtOnce) {
        OSTREL_ERROR(kLoopTarget, line, log::text("domain", key.domain), log::value("pos", key.chunk));
      } else {
        failures.failed(log::Level::Error, kLoopTarget, line,
                        {log::text("domain", key.domain), log::value("pos", key.chunk)});
      }
      if (unread != nullptr) ++*unread;
      failed = true;
      // The chunk is not marked loaded, so its live entities are never written over rows that
      // could not be read. The remaining chunks are still tried.
      continue;
    }
    auto pop = world_side.population->write();
    if (!pop) throw std::runtime_error("entity lock");
    (*pop)->chunk_loaded(key.domain, key.chunk, std::move(*stored));
    // A resident chunk keeps its entities in the population. One that is not resident is frozen
    // out again, now with its stored entities merged in, and is pushed without the added flag
    // because its list is complete and may replace the rows.
    if (world.resident(key.domain, key.chunk) != nullptr) continue;
    if (auto out = (*pop)->freeze(key.domain, key.chunk)) {
      frozen.push_back({key.domain, key.chunk, std::move(*out)});
    }
  }
  if (read && !failed) failures.cleared(kLoopTarget, "loading stored entities");
  return frozen;
}

void save_entities(WorldSide& world_side, world::World& world, std::vector<ent::ChunkEntities> frozen) {
  SaveFailures& failures = world.save_failures();
  std::vector<ent::ChunkEntities> batch;
  {
    auto pop = world_side.population->write();
    if (!pop) {
      failures.entity_lock.failed(log::Level::Error, kLoopTarget, kEntitiesPoisoned);
      return;
    }
    batch = (*pop)->take_dirty();
  }
  std::set<ent::ChunkKey> taken_out;
  for (auto& f : frozen) {
    // Recorded before the entry is moved into the batch, where frozen chunks can no longer be told
    // from those take_dirty gave.
    taken_out.insert({f.domain, f.chunk});
    batch.push_back(std::move(f));
  }
  // Nothing was written, so an earlier failure is not reported as over.
  if (batch.empty()) return;
  auto saved = save_entities_by_domain(world, std::move(batch));
  if (saved) {
    failures.entities.cleared(kLoopTarget, "saving entities");
    return;
  }
  failures.entities.failed(
      log::Level::Error, kLoopTarget,
      fmt::format("could not save entities: {}", ostrel_core::report(saved.error().error)));
  auto pop = world_side.population->write();
  if (!pop) throw std::runtime_error("entity lock");
  for (auto& e : saved.error().unwritten) {
    // A frozen chunk's entities left the population: they go back so that none is lost, those
    // to be added beside rows never read with the chunk still not taken in.
    if (e.added) {
      (*pop)->put_back_unloaded(e.domain, e.chunk, std::move(e.entities));
      continue;
    }
    // A chunk that was frozen out needs its entities loaded back before it is marked changed. One
    // that came from take_dirty needs only the mark.
    if (taken_out.contains({e.domain, e.chunk}))
      (*pop)->chunk_loaded(e.domain, e.chunk, std::move(e.entities));
    (*pop)->dirty_chunk(e.domain, e.chunk);
  }
}

void save_fluid(WorldSide& world_side, world::World& world) {
  SaveFailures& failures = world.save_failures();
  // The batch outlives the lock's scope, so the fluid lock is free while the database writes.
  std::vector<fluid::DirtyLayer> batch;
  {
    auto ponds = world_side.ponds->write();
    if (!ponds) {
      failures.fluid_lock.failed(log::Level::Error, kLoopTarget, kFluidPoisoned);
      return;
    }
    batch = (*ponds)->take_dirty();
  }
  if (batch.empty()) return;
  auto saved = save_fluid_by_domain(world, std::move(batch));
  if (saved) {
    failures.fluid.cleared(kLoopTarget, "saving fluid");
    return;
  }
  failures.fluid.failed(log::Level::Error, kLoopTarget,
                        fmt::format("could not save fluid: {}", ostrel_core::report(saved.error().error)));
  auto ponds = world_side.ponds->write();
  if (!ponds) throw std::runtime_error("fluid lock");
  // Only the position is marked again. The layer copy in the failed batch is dropped, and the next
  // save takes the layer from the fluid state.
  for (const auto& layer : saved.error().unwritten) (*ponds)->of(layer.domain).mark_dirty(layer.pos);
}

}  // namespace ostrel_server::sim
