#include "sim/player_saves.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/log.hpp"
#include "containers/containers.hpp"
#include "hub/hub.hpp"
#include "persist/records/playerdata.hpp"
#include "persist/rows/player_rows.hpp"
#include "persist/sqlite.hpp"
#include "sim/saves.hpp"
#include "sim/setup.hpp"
#include "world/world.hpp"

namespace ostrel_server::sim {
namespace {

namespace log = ostrel_core::log;
namespace persist = ostrel_core::persist;
using ostrel_core::identity::PlayerUuid;
using ostrel_core::inventory::slots::Slots;
using ostrel_core::persist::WorldError;

// The players row, written only when its record differs from the stored one: an unchanged
// inventory costs no page of the log.
constexpr std::string_view kSaveChanged =
    "INSERT INTO players (uuid, version, data) VALUES (?1, ?2, ?3)\n"
    "             ON CONFLICT(uuid) DO UPDATE SET version = excluded.version, data = excluded.data\n"
    "             WHERE data IS NOT excluded.data";

struct OnlineRow {
  std::string uuid;                // 64 hexadecimal characters
  std::vector<std::uint8_t> data;  // the version byte, then the record
};

// Every row in one transaction: all of them or none. Answers how many changed.
std::expected<std::size_t, WorldError> write_online_rows(world::World& world,
                                                         const std::vector<OnlineRow>& rows) {
  auto& conn = world.db().connection();
  auto failed = [&](const persist::sqlite::SqliteError& e) {
    conn.rollback();
    return std::unexpected(WorldError::sql(e));
  };
  if (auto r = conn.begin(); !r) return failed(r.error());
  std::size_t changed = 0;
  {
    auto stmt = conn.cached(kSaveChanged);
    if (!stmt) return failed(stmt.error());
    for (const OnlineRow& row : rows) {
      persist::sqlite::Result<void> r = stmt->bind_text(1, row.uuid);
      if (r) r = stmt->bind_i64(2, persist::playerdata::kPlayerVersion);
      if (r) r = stmt->bind_blob(3, row.data);
      if (r) r = stmt->run();
      if (!r) return failed(r.error());
      changed += static_cast<std::size_t>(conn.changes());
      stmt->reset();
    }
  }
  if (auto r = conn.commit(); !r) return failed(r.error());
  return changed;
}

}  // namespace

std::size_t save_online_inventories(Sim& sim, const std::set<PlayerUuid>& online, world::World& world,
                                    ostrel_core::log::Limited& failures) {
  if (online.empty()) return 0;
  // Lock order: the containers, then the hub's inventories. Both are read in one go so that a
  // held view and the slots it sits in agree.
  std::map<PlayerUuid, std::vector<std::string>> held;
  std::vector<std::pair<PlayerUuid, Slots>> inventories;
  {
    auto containers = sim.containers->state().lock();
    if (!containers) {
      failures.failed(world.clock().now(), log::Level::Error, kSaveTarget,
                      "online players' inventories were not saved: the container table's lock is poisoned");
      return 0;
    }
    for (const auto& p : online) {
      if (auto names = (*containers)->held_by(p); !names.empty()) held.emplace(p, std::move(names));
    }
    inventories = sim.hub->all_inventories();
  }
  if (sim.hub->inventories_poisoned()) {
    failures.failed(world.clock().now(), log::Level::Error, kSaveTarget,
                    "online players' inventories were not saved: the inventory lock is poisoned");
    return 0;
  }

  std::vector<OnlineRow> rows;
  rows.reserve(inventories.size());
  for (auto& [player, slots] : inventories) {
    if (!online.contains(player) || sim.unreadable_inventories.contains(player)) continue;
    if (auto it = held.find(player); it != held.end()) {
      std::erase_if(slots.views(), [&](const auto& view) {
        return std::ranges::find(it->second, view.first) != it->second.end();
      });
    }
    auto data = persist::player_rows::row_data(slots, world.db().materials());
    OnlineRow row{player.to_hex(), std::move(data.bytes)};
    if (data.dropped != 0) {
      OSTREL_WARN("ostrel_server::world",
                  "some stacks hold a material this world cannot name and were not saved",
                  log::text("player", row.uuid), log::value("dropped", data.dropped));
    }
    rows.push_back(std::move(row));
  }
  if (rows.empty()) return 0;
  auto saved = sqlclock::timed(world.calls(), "save players", [&] { return write_online_rows(world, rows); });
  if (!saved) {
    failures.failed(
        world.clock().now(), log::Level::Error, kSaveTarget,
        fmt::format("could not save the online players' inventories: {}", ostrel_core::report(saved.error())),
        {log::value("players", rows.size())});
    return 0;
  }
  failures.cleared(kSaveTarget, "saving the online players' inventories");
  return *saved;
}

}  // namespace ostrel_server::sim
