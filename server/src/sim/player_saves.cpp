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
#include "sim/saves.hpp"
#include "sim/setup.hpp"
#include "world/records.hpp"
#include "world/world.hpp"

namespace ostrel_server::sim {

using ostrel_core::identity::PlayerUuid;
using ostrel_core::inventory::slots::Slots;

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
      failures.failed(ostrel_core::log::Level::Error, kSaveTarget,
                      "online players' inventories were not saved: the container table's lock is poisoned");
      return 0;
    }
    for (const auto& p : online) {
      if (auto names = (*containers)->held_by(p); !names.empty()) held.emplace(p, std::move(names));
    }
    inventories = sim.hub->all_inventories();
  }

  std::vector<std::pair<PlayerUuid, std::vector<std::uint8_t>>> rows;
  for (auto& [player, slots] : inventories) {
    if (!online.contains(player) || sim.unreadable_inventories.contains(player)) continue;
    if (auto it = held.find(player); it != held.end()) {
      std::erase_if(slots.views(), [&](const auto& view) {
        return std::ranges::find(it->second, view.first) != it->second.end();
      });
    }
    auto bytes = world::player_row(world, player, slots);
    if (auto last = sim.written_inventories.find(player);
        last != sim.written_inventories.end() && last->second == bytes) {
      continue;
    }
    rows.emplace_back(player, std::move(bytes));
  }
  if (rows.empty()) return 0;
  if (auto saved = world::save_player_rows(world, rows); !saved) {
    failures.failed(ostrel_core::log::Level::Error, kSaveTarget,
                    fmt::format("could not save the online players' inventories: {}",
                                ostrel_core::report(saved.error())),
                    {ostrel_core::log::value("players", rows.size())});
    return 0;
  }
  failures.cleared(kSaveTarget, "saving the online players' inventories");
  for (auto& [player, bytes] : rows) sim.written_inventories.insert_or_assign(player, std::move(bytes));
  return rows.size();
}

}  // namespace ostrel_server::sim
