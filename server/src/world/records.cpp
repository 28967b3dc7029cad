/*
 * Moves player slots, containers, mod storage and plans between the world's database and the
 * caller. Slots are encoded before a save's timed call and decoded after a load's, so the call log
 * shows the row function's time without that conversion. Both slot saves hand their count of
 * dropped stacks to note_unnamed before they write. Errors come back through std::expected, except
 * that a container row which does not decode is listed beside the ones that did.
 */
#include "world/records.hpp"

#include <fmt/format.h>

#include "base/log.hpp"
#include "persist/rows/container_rows.hpp"
#include "persist/rows/player_rows.hpp"
#include "world/world.hpp"

namespace ostrel_server::world {
namespace {

namespace log = ostrel_core::log;
namespace persist = ostrel_core::persist;

constexpr std::size_t kDefaultContainerSlots = 256;

}  // namespace

// Keeps three results apart: an error when the query or the decoding fails, an empty optional when
// there is no row, otherwise the decoded slots. A caller that took an error for a missing row
// could start a stored player from the template and later save over what was stored.
std::expected<std::optional<persist::playerdata::Decoded>, WorldError> load_player_slots(
    World& world, const ostrel_core::identity::PlayerUuid& player,
    const ostrel_core::inventory::slots::Slots& template_slots) {
  const std::string id = player.to_hex();
  auto row = sqlclock::timed(world.calls(), "load player",
                             [&] { return persist::player_rows::load_player(world.db(), id); });
  if (!row) return std::unexpected(row.error());
  // The expected holds an optional: the line above tested for an error, this one tests for the
  // row, so **row below is the row itself.
  if (!*row) return std::nullopt;
  auto decoded = persist::player_rows::slots_of_row(id, **row, template_slots, world.db().materials());
  if (!decoded) return std::unexpected(decoded.error());
  return std::move(*decoded);
}

std::expected<void, WorldError> save_player_slots(World& world,
                                                  const ostrel_core::identity::PlayerUuid& player,
                                                  const ostrel_core::inventory::slots::Slots& slots) {
  const std::string id = player.to_hex();
  auto data = persist::player_rows::row_data(slots, world.db().materials());
  // Noted before the write, so the stacks left out are reported, or the limit let go, even when
  // the save then fails.
  note_unnamed(world, "player", id, data.dropped);
  return sqlclock::timed(world.calls(), "save player", [&] {
    return persist::player_rows::save_player(world.db(), id, persist::playerdata::kPlayerVersion, data.bytes);
  });
}

void note_unnamed(World& world, const char* field, std::string_view name, std::size_t dropped) {
  // The field is part of the key, so a container named like a player's hex id still has a limit of
  // its own: container "chest" is keyed "container chest".
  const std::string key = fmt::format("{} {}", field, name);
  if (dropped == 0) {
    world.save_failures().unnamed_stacks.forget(key);
    return;
  }
  world.save_failures().unnamed_stacks.failed(
      key, log::Level::Warn, "ostrel_server::world",
      "some stacks hold a material this world cannot name and were not saved",
      {log::text(field, name), log::value("dropped", dropped)});
}

std::expected<Containers, WorldError> load_containers(
    World& world, const std::function<std::optional<std::size_t>(std::string_view)>& slot_count) {
  auto rows = sqlclock::timed(world.calls(), "load containers",
                              [&] { return persist::container_rows::load_containers(world.db()); });
  // Only a failed query fails the whole load; a bad row further down costs that row alone.
  if (!rows) return std::unexpected(rows.error());
  Containers out;
  for (const auto& [name, data] : *rows) {
    // Must come before the decoding: data[0] and subspan(1) both need at least one byte.
    if (data.empty()) {
      out.unreadable.push_back({name, "the stored row is empty"});
      continue;
    }
    // decode takes the slot count as an argument: a container for which slot_count answers 27 is
    // decoded with 27 slots, one it answers none for with 256.
    const std::size_t slots = slot_count(name).value_or(kDefaultContainerSlots);
    auto decoded =
        persist::containers::decode(data[0], std::span(data).subspan(1), name, slots, world.db().materials());
    if (!decoded) {
      out.unreadable.push_back({name, decoded.error().message()});
      continue;
    }
    // Counts stacks of decoded containers only; a row listed as unreadable adds nothing here.
    out.dropped += decoded->dropped;
    out.containers.push_back(std::move(*decoded));
  }
  return out;
}

std::expected<void, WorldError> save_container(World& world, std::string_view name,
                                               const ostrel_core::inventory::slots::View& view) {
  auto data = persist::container_rows::row_data(view, world.db().materials());
  note_unnamed(world, "container", name, data.dropped);
  return sqlclock::timed(world.calls(), "save container", [&] {
    return persist::container_rows::save_container(world.db(), name, persist::containers::kContainerVersion,
                                                   data.bytes);
  });
}

std::expected<void, WorldError> delete_container(World& world, std::string_view name) {
  return sqlclock::timed(world.calls(), "delete container",
                         [&] { return persist::container_rows::delete_container(world.db(), name); });
}

// An error must not be taken for an empty store: ModStorage::mark_unreadable is there for that
// case and keeps the stored rows from being written over.
std::expected<std::map<std::string, ostrel_core::storage::Value>, WorldError> load_mod_storage(
    World& world, std::string_view mod_id) {
  return sqlclock::timed(world.calls(), "load mod storage",
                         [&] { return persist::mod_rows::load_mod_storage(world.db(), mod_id); });
}

// Changes that come from ModStorage::take_dirty are no longer marked there, so on an error the
// caller has to mark their keys again or they are not written by the next flush.
std::expected<void, WorldError> save_mod_storage_changes(
    World& world, std::string_view mod_id, std::span<const persist::mod_rows::StorageChange> changes) {
  return sqlclock::timed(world.calls(), "save mod storage", [&] {
    return persist::mod_rows::save_mod_storage_changes(world.db(), mod_id, changes);
  });
}

std::expected<std::vector<persist::mod_rows::StoredPlan>, WorldError> all_plans(World& world) {
  return sqlclock::timed(world.calls(), "load plans",
                         [&] { return persist::mod_rows::all_plans(world.db()); });
}

std::expected<void, WorldError> save_plan_changes(World& world, std::string_view mod_id,
                                                  std::span<const persist::mod_rows::PlanChange> changes) {
  return sqlclock::timed(world.calls(), "save plans",
                         [&] { return persist::mod_rows::save_plan_changes(world.db(), mod_id, changes); });
}

std::expected<std::vector<std::string>, WorldError> plan_names(World& world, std::string_view mod_id) {
  return sqlclock::timed(world.calls(), "plan names",
                         [&] { return persist::mod_rows::plan_names(world.db(), mod_id); });
}

std::expected<std::optional<ostrel_core::plan::Plan>, WorldError> load_plan(World& world,
                                                                            std::string_view mod_id,
                                                                            std::string_view name) {
  return sqlclock::timed(world.calls(), "load plan",
                         [&] { return persist::mod_rows::load_plan(world.db(), mod_id, name); });
}

// Timed as "save plan", one plan by name, where save_plan_changes is timed as "save plans"; the
// call log tells the two apart by that letter.
std::expected<void, WorldError> save_plan(World& world, std::string_view mod_id, std::string_view name,
                                          const ostrel_core::plan::Plan& plan) {
  return sqlclock::timed(world.calls(), "save plan",
                         [&] { return persist::mod_rows::save_plan(world.db(), mod_id, name, plan); });
}

std::expected<bool, WorldError> delete_plan(World& world, std::string_view mod_id, std::string_view name) {
  return sqlclock::timed(world.calls(), "delete plan",
                         [&] { return persist::mod_rows::delete_plan(world.db(), mod_id, name); });
}

}  // namespace ostrel_server::world
