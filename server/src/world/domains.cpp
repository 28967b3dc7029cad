/*
 * Guards script access to the domain registry and carries its changes to the database. Script
 * calls first check whether the stored row they would alter is kept, then take the registry lock,
 * and set changed_ when something must be written. Destruction has two stages: destroy() queues an
 * id, and destroy_doomed() later removes its data and then its registry entry. store_if_changed()
 * writes the registry's state when the flag is set. The registry lock and the queue lock are not
 * held together.
 */
#include "world/domains.hpp"

#include <fmt/format.h>

#include "base/log.hpp"
#include "persist/rows/domain_store.hpp"
#include "world/save_failures.hpp"
#include "world/world.hpp"

namespace ostrel_server::domains {

namespace log = ostrel_core::log;
constexpr std::string_view kDomainsTarget = "ostrel_server::domains";

namespace {

// Indexed by Row through index_of(), so the order must match the enum's.
constexpr std::array<std::string_view, kRows> kRowKeys{"domain_instances", "domain_positions",
                                                       "domain_skies"};

std::size_t index_of(Row row) { return static_cast<std::size_t>(row); }

}  // namespace

Shared::Shared(std::shared_ptr<ostrel_core::sync::RwLock<Registry>> registry,
               const ostrel_core::clock::Clock& clock)
    : registry_(std::move(registry)), create_failures_(clock), occupied_(clock) {
  // The array starts out as null pointers, and refused() dereferences its entry without a check.
  for (auto& limit : refusals_) limit = std::make_unique<log::Limited>(clock);
}

void Shared::keep(Row row) { kept_[index_of(row)].store(true); }

bool Shared::refused(Row row, std::string_view what, std::string_view id) {
  const std::size_t i = index_of(row);
  if (!kept_[i].load()) return false;
  refusals_[i]->failed(log::Level::Error, kDomainsTarget,
                       fmt::format("{} was refused: the world's stored meta `{}` could not be read and is "
                                   "kept as damaged until it is repaired, so the change could not be stored",
                                   what, kRowKeys[i]),
                       {log::text("domain", id)});
  return true;
}

std::optional<std::string> Shared::create(std::string_view template_id, std::string_view key) {
  return create_at(template_id, key, std::nullopt);
}

std::optional<std::string> Shared::create_at(std::string_view template_id, std::string_view key,
                                             std::optional<UniversalPos> position) {
  // No id exists yet, so a refusal names the request instead: template `cave` with key `a` is
  // logged as `cave/a`.
  const std::string asked = fmt::format("{}/{}", template_id, key);
  if (refused(Row::Instances, "creating a domain", asked)) return std::nullopt;
  if (position && refused(Row::Positions, "creating a domain at a position", asked)) return std::nullopt;
  auto g = registry_->write();
  if (!g) return std::nullopt;
  auto id = (*g)->create_at(template_id, key, position);
  if (!id) {
    create_failures_.failed(log::Level::Warn, kDomainsTarget, "a mod could not make a domain",
                            {log::text("err", id.error().message())});
    return std::nullopt;
  }
  changed_.store(true);
  return std::move(*id);
}

std::optional<UniversalPos> Shared::position_of(std::string_view id) {
  auto g = registry_->write();
  if (!g) return std::nullopt;
  return (*g)->position_of(id);
}

// False covers a kept row, a registry that cannot be locked and an id the registry does not
// accept; in each case changed_ is left alone.
bool Shared::set_sky(std::string_view id, std::optional<DomainSky> sky) {
  if (refused(Row::Skies, "setting a domain's sky", id)) return false;
  auto g = registry_->write();
  if (!g) return false;
  const bool live = (*g)->set_sky(id, std::move(sky));
  if (live) changed_.store(true);
  return live;
}

// True means queued, not gone: the domain stays in the registry until destroy_doomed() gets to it,
// and may still be refused there.
bool Shared::destroy(std::string_view id) {
  if (refused(Row::Instances, "destroying a domain", id)) return false;
  {
    auto g = registry_->write();
    if (!g || !(*g)->is_instance(id)) return false;
  }  // the registry lock is released before the queue's is taken
  auto q = doomed_.lock();
  if (!q) return false;
  changed_.store(true);
  (*q)->emplace_back(id);
  return true;
}

bool Shared::exists(std::string_view id) {
  auto g = registry_->write();
  if (!g) return false;
  // An orphan counts as existing although it may have no spec.
  return (*g)->spec(id).has_value() || (*g)->is_orphan(id);
}

std::vector<std::string> Shared::take_doomed() {
  auto q = doomed_.lock();
  if (!q) return {};
  return std::exchange(**q, {});
}

// Works on a queue emptied up front, so ids queued meanwhile wait for the next call. The registry
// lock is taken twice for each id, for the check and for the final removal, and is free while the
// world deletes the domain's data.
std::vector<std::string> Shared::destroy_doomed(world::World& world,
                                                const std::function<Occupancy(std::string_view)>& occupants) {
  std::vector<std::string> destroyed;
  std::vector<std::string> retry;
  // Tried again every tick while the world refuses it: rate-limited.
  ostrel_core::log::LimitedThings& failures = world.save_failures().domain_removals;
  for (const std::string& id : take_doomed()) {
    const Occupancy in = occupants(id);
    bool allowed = false;
    if (auto g = registry_->write()) allowed = (*g)->check_destroy(id, in.bodies + in.players).has_value();
    if (!allowed) {
      occupied_.failed(
          id, log::Level::Warn, kDomainsTarget, "a domain was not destroyed; something is still in it",
          {log::text("domain", id), log::value("bodies", in.bodies), log::value("players", in.players)});
      // An occupied domain is not queued again, unlike one whose removal failed; destroy() has to
      // be called anew.
      continue;
    }
    occupied_.forget(id);
    if (auto removed = world.forget_domain(id); !removed) {
      failures.failed(
          id, log::Level::Error, kDomainsTarget,
          fmt::format("could not remove a destroyed domain: {}", ostrel_core::report(removed.error())),
          {log::text("domain", id)});
      retry.push_back(id);
      continue;
    }
    // Only the same domain's removal says it works again; another's says nothing of it.
    failures.worked(id, kDomainsTarget, "removing destroyed domains");
    // The lock was free during the removal, so the registry has the last word: the id is reported
    // as destroyed only if it agrees.
    auto g = registry_->write();
    if (g && (*g)->destroy(id, 0)) {
      changed_.store(true);
      destroyed.push_back(id);
    }
  }
  if (!retry.empty()) {
    // Failed ids go in front, in their old order: retries a, b and a newly queued c give a, b, c.
    if (auto q = doomed_.lock()) (*q)->insert((*q)->begin(), retry.begin(), retry.end());
  }
  return destroyed;
}

bool Shared::store_if_changed(world::World& world, StoreLines lines) {
  // The flag is cleared before the registry is read. A change that comes in between is either part
  // of the copies below or sets the flag again, so it is not lost; clearing afterwards could wipe
  // out its mark.
  if (!take_changed()) return true;
  std::vector<std::pair<std::string, std::string>> instances;
  std::vector<std::pair<std::string, UniversalPos>> positions;
  std::vector<std::pair<std::string, DomainSky>> skies;
  {
    // The three lists are copied under one read lock, so they describe the same moment, and the
    // lock is released before the database is touched.
    auto g = registry_->read();
    if (!g) {
      // Written once another change sets the flag again; the stop has no later change.
      if (lines == StoreLines::AtOnce) {
        OSTREL_ERROR(kDomainsTarget,
                     "could not write the world's domain instances: the domain registry's lock is poisoned");
      }
      return false;
    }
    instances = (*g)->stored_instances();
    positions = (*g)->instance_positions();
    skies = (*g)->sky_overrides();
  }
  auto& db = world.db();
  auto result = sqlclock::timed(world.calls(), "domain instances", [&] {
    auto r = ostrel_core::domain_store::set_domain_instances(db, instances);
    // Each write runs only if the one before it succeeded, and the first error is the one
    // reported.
    if (r) r = ostrel_core::domain_store::set_domain_positions(db, positions);
    if (r) r = ostrel_core::domain_store::set_domain_skies(db, skies);
    return r;
  });
  // Tried again every tick while it fails: rate-limited.
  ostrel_core::log::Limited& failures = world.save_failures().domain_rows;
  if (result) {
    failures.cleared(kDomainsTarget, "writing the world's domain instances");
    return true;
  }
  std::string line =
      fmt::format("could not write the world's domain instances: {}", ostrel_core::report(result.error()));
  if (lines == StoreLines::AtOnce) {
    OSTREL_ERROR(kDomainsTarget, line);
  } else {
    failures.failed(log::Level::Error, kDomainsTarget, std::move(line));
  }
  // One flag stands for all three lists, so the retry writes them all again, including any that
  // already succeeded.
  changed_.store(true);
  return false;
}

}  // namespace ostrel_server::domains
