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
#include "persist/records/containers.hpp"
#include "persist/records/playerdata.hpp"
#include "persist/rows/container_rows.hpp"
#include "persist/rows/player_rows.hpp"
#include "persist/sqlite.hpp"
#include "sim/books.hpp"
#include "sim/saves.hpp"
#include "world/records.hpp"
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
// An open container's row, likewise.
constexpr std::string_view kSaveOpenContainer =
    "INSERT INTO containers (name, version, data) VALUES (?1, ?2, ?3)\n"
    "             ON CONFLICT(name) DO UPDATE SET version = excluded.version, data = excluded.data\n"
    "             WHERE data IS NOT excluded.data";
struct Row {
  std::string key;                 // the player's 64 hexadecimal characters, or the container's name
  std::vector<std::uint8_t> data;  // the version byte, then the record
};

struct Rows {
  std::vector<Row> players;
  std::vector<Row> containers;  // the open ones, as their holders' lent views hold them now
};

// Every row in one transaction: all of them or none. Answers how many changed.
std::expected<std::size_t, WorldError> write_rows(world::World& world, const Rows& rows) {
  auto& conn = world.db().connection();
  auto failed = [&](const persist::sqlite::SqliteError& e) {
    conn.rollback();
    return std::unexpected(WorldError::sql(e));
  };
  if (auto r = conn.begin(); !r) return failed(r.error());
  std::size_t changed = 0;
  const auto write = [&](std::string_view sql, std::int64_t version,
                         const std::vector<Row>& list) -> persist::sqlite::Result<void> {
    if (list.empty()) return {};
    auto stmt = conn.cached(sql);
    if (!stmt) return std::unexpected(stmt.error());
    for (const Row& row : list) {
      persist::sqlite::Result<void> r = stmt->bind_text(1, row.key);
      if (r) r = stmt->bind_i64(2, version);
      if (r) r = stmt->bind_blob(3, row.data);
      if (r) r = stmt->run();
      if (!r) return r;
      changed += static_cast<std::size_t>(conn.changes());
      stmt->reset();
    }
    return {};
  };
  if (auto r = write(kSaveChanged, persist::playerdata::kPlayerVersion, rows.players); !r) {
    return failed(r.error());
  }
  if (auto r = write(kSaveOpenContainer, persist::containers::kContainerVersion, rows.containers); !r) {
    return failed(r.error());
  }
  if (auto r = conn.commit(); !r) return failed(r.error());
  return changed;
}

// The holders' lent views taken out of their records and made container rows; the records made
// player rows. Stacks this world cannot name are left out, each record's through its own limit.
// Added to `again`, for the next save to take once more: the players whose own row is not
// written, and those whose row or open containers leave out a stack this world cannot name (met
// again at every save while they hold it).
Rows rows_of(const Books& books, const std::set<PlayerUuid>& online,
             std::vector<std::pair<PlayerUuid, Slots>>& inventories,
             const std::map<PlayerUuid, std::vector<std::string>>& held, world::World& world,
             std::vector<PlayerUuid>& again) {
  const auto& materials = world.db().materials();
  Rows rows;
  rows.players.reserve(inventories.size());
  for (auto& [player, slots] : inventories) {
    if (!online.contains(player)) {
      again.push_back(player);
      continue;
    }
    bool unnamed = false;
    if (auto it = held.find(player); it != held.end()) {
      auto& views = slots.views();
      for (auto v = views.begin(); v != views.end();) {
        if (std::ranges::find(it->second, v->first) == it->second.end()) {
          ++v;
          continue;
        }
        auto data = persist::container_rows::row_data(v->second, materials);
        world::note_unnamed(world, "container", v->first, data.dropped);
        unnamed = unnamed || data.dropped != 0;
        rows.containers.push_back({v->first, std::move(data.bytes)});
        v = views.erase(v);
      }
    }
    // Its stored row stays as it is; the containers it holds are still written above.
    if (books.unreadable_inventories.contains(player)) {
      again.push_back(player);
      continue;
    }
    auto data = persist::player_rows::row_data(slots, materials);
    world::note_unnamed(world, "player", player.to_hex(), data.dropped);
    if (unnamed || data.dropped != 0) again.push_back(player);
    rows.players.push_back({player.to_hex(), std::move(data.bytes)});
  }
  return rows;
}

}  // namespace

std::size_t save_online_inventories(containers::Shared& containers, const Books& books,
                                    transport::endpoint::Shared& hub, const std::set<PlayerUuid>& online,
                                    world::World& world, ostrel_core::log::Limited& failures) {
  if (online.empty()) return 0;
  // Lock order: the containers, then the hub's inventories. Both are read in one go so that a
  // held view and the slots it sits in agree. A lent view changes only through its holder's
  // slots, which marks the holder: an open container is written whenever its holder is.
  std::map<PlayerUuid, std::vector<std::string>> held;
  std::vector<std::pair<PlayerUuid, Slots>> inventories;
  {
    auto table = containers.state().lock();
    if (!table) {
      failures.failed(log::Level::Error, kSaveTarget,
                      "online players' inventories were not saved: the container table's lock is poisoned");
      return 0;
    }
    inventories = hub.take_unsaved_inventories();
    for (const auto& [p, slots] : inventories) {
      if (!online.contains(p)) continue;
      if (auto names = (*table)->held_by(p); !names.empty()) held.emplace(p, std::move(names));
    }
  }
  // Whatever was taken and is not written is marked again, so that a later save writes it.
  const auto mark_again = [&](const std::vector<PlayerUuid>& players) {
    if (!players.empty()) hub.mark_unsaved(players);
  };
  const auto taken = [&] {
    std::vector<PlayerUuid> out;
    out.reserve(inventories.size());
    for (const auto& [p, slots] : inventories) out.push_back(p);
    return out;
  };
  if (hub.inventories_poisoned()) {
    mark_again(taken());
    failures.failed(log::Level::Error, kSaveTarget,
                    "online players' inventories were not saved: the inventory lock is poisoned");
    return 0;
  }
  if (inventories.empty()) return 0;

  // Stacks this world cannot name are named through each record's limit.
  std::vector<PlayerUuid> again;
  const Rows rows = rows_of(books, online, inventories, held, world, again);
  mark_again(again);
  if (rows.players.empty() && rows.containers.empty()) return 0;
  auto saved = sqlclock::timed(world.calls(), "save players", [&] { return write_rows(world, rows); });
  if (!saved) {
    mark_again(taken());
    failures.failed(
        log::Level::Error, kSaveTarget,
        fmt::format("could not save the online players' inventories: {}", ostrel_core::report(saved.error())),
        {log::value("players", rows.players.size())});
    return 0;
  }
  failures.cleared(kSaveTarget, "saving the online players' inventories");
  return *saved;
}

}  // namespace ostrel_server::sim
