/*
 * Turns leftover stacks into item entities in the world. drop_at_feet looks up the player's
 * position through feet_of, falls back to the caller's spot, and spawns one entity per stack under
 * a single population write lock. block_spot builds such a fallback from a block. The stacks are
 * taken by value and moved into the entities, so a caller that passes them on keeps nothing to
 * retry with.
 */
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

}  // namespace

std::optional<DropSpot> feet_of(transport::endpoint::Shared& hub,
                                const ostrel_core::identity::PlayerUuid& player) {
  auto players = hub.players()->lock();
  if (!players) return std::nullopt;
  auto it = (*players)->find(player);
  if (it == (*players)->end()) return std::nullopt;
  DropSpot f;
  f.domain = it->second.domain;
  f.at.chunk = it->second.chunk;
  f.at.local = {it->second.local[0], it->second.local[1], it->second.local[2]};
  return f;
}

// Local block coordinates are scaled by 3, the block's width in cells, and 1.5 reaches the middle
// in x and z. Local (2, 4, 0) gives (7.5, 12, 1.5), with y left at the block's floor.
DropSpot block_spot(std::string domain, ostrel_core::coords::BlockPos block) {
  const auto l = block.local();
  DropSpot s;
  s.domain = std::move(domain);
  s.at.chunk = block.chunk();
  s.at.local = {static_cast<float>(l.x) * 3.0f + 1.5f, static_cast<float>(l.y) * 3.0f,
                static_cast<float>(l.z) * 3.0f + 1.5f};
  return s;
}

std::size_t drop_at_feet(transport::endpoint::Shared& hub, ent::Guarded& population,
                         const ostrel_core::identity::PlayerUuid& player,
                         std::vector<ostrel_core::inventory::Stack> stacks, std::string_view why,
                         const std::optional<DropSpot>& otherwise) {
  // Summed before the loop moves the stacks away, since both log lines need the total. Nothing but
  // empty stacks returns 0 without a lock or a log line.
  std::uint64_t units = 0;
  for (const auto& s : stacks) units += s.units;
  if (units == 0) return 0;
  auto lost = [&](std::string_view message) {
    OSTREL_ERROR(kFeetDropTarget, message, log::value("player", player.to_hex()), log::value("units", units),
                 log::text("why", why));
    return std::size_t{0};
  };
  // The players lock is released when feet_of returns, so it is not held while waiting for the
  // population lock.
  auto spot = feet_of(hub, player);
  const bool at_feet = spot.has_value();
  if (!spot) spot = otherwise;
  if (!spot) return lost("units that fitted nowhere could not be set down and are lost: the player is gone");
  auto pop = population.write();
  if (!pop)
    return lost("units that fitted nowhere could not be set down and are lost: the entity lock is poisoned");
  std::size_t spawned = 0;
  for (auto& s : stacks) {
    if (s.units == 0) continue;
    ostrel_core::ent::Entity e;
    e.transform = spot->at;
    e.collider = ostrel_core::phys::Shape{kItemColliderCells, kItemColliderCells};
    e.item = std::move(s);
    e.source = std::string(kItemSource);
    // Spawn and set_domain share one write lock, so no reader meets the entity before its domain
    // is set.
    const auto id = (*pop)->spawn(std::move(e));
    (*pop)->set_domain(id, spot->domain);
    ++spawned;
  }
  OSTREL_INFO(kFeetDropTarget,
              at_feet
                  ? "units that fitted nowhere were set down at the player's feet"
                  : "units that fitted nowhere were set down where the action happened: the player is gone",
              log::value("player", player.to_hex()), log::value("units", units), log::text("why", why));
  return spawned;
}

}  // namespace ostrel_server::sim
