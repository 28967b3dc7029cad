#include "sim/feet_drop.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "base/log.hpp"
#include "hub/hub.hpp"

namespace ostrel_server::sim {
namespace {

namespace log = ostrel_core::log;
constexpr std::string_view kFeetDropTarget = "ostrel_server::handle";

struct Feet {
  std::string domain;
  ostrel_core::ent::component::Transform at;
};

std::optional<Feet> feet_of(transport::endpoint::Shared& hub,
                            const ostrel_core::identity::PlayerUuid& player) {
  auto players = hub.players()->lock();
  if (!players) return std::nullopt;
  auto it = (*players)->find(player);
  if (it == (*players)->end()) return std::nullopt;
  Feet f;
  f.domain = it->second.domain;
  f.at.chunk = it->second.chunk;
  f.at.local = {it->second.local[0], it->second.local[1], it->second.local[2]};
  return f;
}

}  // namespace

std::size_t drop_at_feet(transport::endpoint::Shared& hub, ent::Guarded& population,
                         const ostrel_core::identity::PlayerUuid& player,
                         std::vector<ostrel_core::inventory::Stack> stacks, std::string_view why) {
  std::uint64_t units = 0;
  for (const auto& s : stacks) units += s.units;
  if (units == 0) return 0;
  auto lost = [&] {
    OSTREL_ERROR(kFeetDropTarget, "units that fitted nowhere could not be set down and are lost",
                 log::value("player", player.to_hex()), log::value("units", units), log::text("why", why));
    return std::size_t{0};
  };
  const auto feet = feet_of(hub, player);
  if (!feet) return lost();
  auto pop = population.write();
  if (!pop) return lost();
  std::size_t spawned = 0;
  for (auto& s : stacks) {
    if (s.units == 0) continue;
    ostrel_core::ent::Entity e;
    e.transform = feet->at;
    e.collider = ostrel_core::phys::Shape{kItemColliderCells, kItemColliderCells};
    e.item = std::move(s);
    e.source = std::string(kItemSource);
    const auto id = (*pop)->spawn(std::move(e));
    (*pop)->set_domain(id, feet->domain);
    ++spawned;
  }
  OSTREL_INFO(kFeetDropTarget, "units that fitted nowhere were set down at the player's feet",
              log::value("player", player.to_hex()), log::value("units", units), log::text("why", why));
  return spawned;
}

}  // namespace ostrel_server::sim
