/*
 * Moves the world out of its slot under the slot's lock, leaving it empty until put_world fills it
 * again.
 */
#include "sim/world_side.hpp"

#include <utility>

namespace ostrel_server::sim {

std::optional<world::World> take_world(const WorldSide& side) {
  auto slot = side.world()->lock();
  if (!slot || !**slot) return std::nullopt;
  return std::exchange(**slot, std::nullopt);
}

void put_world(const WorldSide& side, world::World world) {
  if (auto slot = side.world()->lock()) **slot = std::move(world);
}

}  // namespace ostrel_server::sim
