#pragma once
// Units that fit nowhere in a player's inventory, set down at the player's feet as item
// entities instead of vanishing: source "engine:item", the stack as its `item`, a 0.25 x 0.25
// collider, in the player's domain; saved with their chunk like any entity, and seen and picked
// up by mods as any item entity.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "entities/population.hpp"
#include "identity/identity.hpp"
#include "inventory/stack.hpp"
#include "world/coords.hpp"

namespace ostrel_server::transport::endpoint {
class Shared;
}

namespace ostrel_server::sim {

inline constexpr std::string_view kItemSource = "engine:item";
inline constexpr float kItemColliderCells = 0.25f;

// A place to set units down: a domain and a point in it.
struct DropSpot {
  std::string domain;
  ostrel_core::ent::component::Transform at;
};

// The player's feet; none when the player has no record or the players lock is poisoned.
std::optional<DropSpot> feet_of(transport::endpoint::Shared& hub,
                                const ostrel_core::identity::PlayerUuid& player);
// The bottom centre of `block`.
DropSpot block_spot(std::string domain, ostrel_core::coords::BlockPos block);

// One entity per non-empty stack at the player's feet; answers how many were spawned. Logged at
// INFO with `why`. A player without a record (gone meanwhile) has them set down at `otherwise`,
// where the action happened. Without that place, or with the entity lock poisoned (a break),
// they are lost, logged at ERROR with the units.
std::size_t drop_at_feet(transport::endpoint::Shared& hub, ent::Guarded& population,
                         const ostrel_core::identity::PlayerUuid& player,
                         std::vector<ostrel_core::inventory::Stack> stacks, std::string_view why,
                         const std::optional<DropSpot>& otherwise);

}  // namespace ostrel_server::sim
