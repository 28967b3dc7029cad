#include "sim/saves.hpp"

#include <fmt/format.h>

#include <array>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "base/log.hpp"
#include "base/thread_safety.hpp"
#include "containers/containers.hpp"
#include "hub/hub.hpp"
#include "persist/rows/entity_rows.hpp"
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
  for (Entry& e : batch) out[e.domain].push_back(std::move(e));
  return out;
}

// Keeps the first error and collects the failed domain's entries.
template <class Entry>
void note_failure(std::optional<BatchError<Entry>>& failed, WorldError error, std::vector<Entry>& entries) {
  if (!failed) failed.emplace(BatchError<Entry>{std::move(error), {}});
  for (Entry& e : entries) failed->unwritten.push_back(std::move(e));
}

}  // namespace

void flush_mod_storage(world::World& world, storage::Shared& storage, std::uint64_t budget) {
  if (storage.inner()->is_poisoned()) {
    save_failures(world.db().path())
        .storage_lock.failed(log::Level::Error, kSaveTarget,
                             "mod storage was not saved: its lock is poisoned");
    return;
  }
  storage.flush(world, budget);
}

void save_time_of_day(world::World& world, const transport::endpoint::Shared& hub) {
  const std::uint64_t t = hub.time_of_day();
  std::array<std::uint8_t, 8> bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(t >> (8 * i));
  auto saved = sqlclock::timed(world.calls(), "time of day",
                               [&] { return world.db().set_meta(kTimeOfDayKey, bytes); });
  ostrel_core::log::Limited& failures = save_failures(world.db().path()).time_of_day;
  if (!saved) {
    failures.failed(log::Level::Error, kSaveTarget,
                    fmt::format("could not save the time of day: {}", ostrel_core::report(saved.error())));
    return;
  }
  failures.cleared(kSaveTarget, "saving the time of day");
}

void flush_containers(world::World& world, containers::Shared& containers) {
  SaveFailures& failures = save_failures(world.db().path());
  if (containers.state().is_poisoned()) {
    failures.container_lock.failed(log::Level::Error, kSaveTarget,
                                   "containers were not saved: the container table's lock is poisoned");
    return;
  }
  // Each failing name was logged (through `failures.containers`) and marked again by the flush.
  if (containers::flush(containers, world, &failures.containers)) {
    failures.containers.cleared(kSaveTarget, "saving containers");
  }
}

std::expected<void, EntityBatchError> save_entities_by_domain(world::World& world,
                                                              std::vector<ent::ChunkEntities> batch) {
  std::optional<EntityBatchError> failed;
  for (auto& [domain, entries] : by_domain(std::move(batch))) {
    std::vector<ostrel_core::persist::entity_rows::ChunkEntities> rows;
    rows.reserve(entries.size());
    for (const auto& e : entries) rows.push_back({e.chunk, e.entities});
    auto saved = sqlclock::timed(world.calls(), "save entities", [&] {
      return ostrel_core::persist::entity_rows::save_chunk_entities_batch_in(world.db(), domain, rows);
    });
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
    for (const auto& e : entries) layers.emplace_back(e.pos, &e.layer);
    auto saved = sqlclock::timed(world.calls(), "save fluid",
                                 [&] { return world.db().save_chunk_fluids_in(domain, layers); });
    if (!saved) note_failure(failed, std::move(saved.error()), entries);
  }
  if (failed) return std::unexpected(std::move(*failed));
  return {};
}

}  // namespace ostrel_server::sim
