#pragma once
// The domain registry's run-time state in the world's meta table, and the deletion of a
// destroyed instance's rows. Formats are in domain/domain.hpp.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "domain/domain.hpp"
#include "persist/world_error.hpp"

namespace ostrel_core::persist {
class WorldDb;
}

namespace ostrel_core::domain_store {

using persist::WorldDb;
using persist::WorldError;

// What a stored list gave: the entries that could be read, and, when the row could not be read in
// full (not UTF-8, a line the writer would not have written, skies that do not decode), the
// MetaDamaged error naming it. A damaged row is kept (WorldDb::keep_meta) for the rest of the run.
template <class T>
struct Stored {
  std::vector<T> items;              // in stored order
  std::optional<WorldError> damage;  // MetaDamaged; none when the row read in full or is absent
};

// Each reader fails only when the meta table cannot be read; an absent value is an empty list.
std::expected<Stored<std::pair<std::string, std::string>>, WorldError> domain_instances(WorldDb& db);
std::expected<Stored<std::pair<std::string, domain::UniversalPos>>, WorldError> domain_positions(WorldDb& db);
std::expected<Stored<std::pair<std::string, domain::DomainSky>>, WorldError> domain_skies(WorldDb& db);
// Each writer leaves a kept row as it is stored and succeeds without writing it.
std::expected<void, WorldError> set_domain_instances(
    WorldDb& db, const std::vector<std::pair<std::string, std::string>>& v);
std::expected<void, WorldError> set_domain_positions(
    WorldDb& db, const std::vector<std::pair<std::string, domain::UniversalPos>>& v);
std::expected<void, WorldError> set_domain_skies(
    WorldDb& db, const std::vector<std::pair<std::string, domain::DomainSky>>& v);

// Deletes the domain's rows from chunks, chunk_fluid, entities and chunk_summaries in one
// transaction (rolled back on failure); refuses "overworld" and touches nothing then.
std::expected<void, WorldError> remove_domain(WorldDb& db, std::string_view id);

}  // namespace ostrel_core::domain_store
