#pragma once
// The simulation's world side (`WorldSide`): the lease that lends the world, the domains and
// their access, lights, ponds, the population, and the tables the movement and random-tick steps
// read. Part of the Sim; a phase takes it when it touches any of these.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/sync.hpp"
#include "domain/domain.hpp"
#include "entities/population.hpp"
#include "fluid/fluid.hpp"
#include "fluid/ponds.hpp"
#include "lease/lease.hpp"
#include "light/lights.hpp"
#include "world/domains.hpp"
#include "world/material.hpp"
#include "world/world.hpp"

namespace ostrel_server::transport::endpoint {
class Shared;
}

namespace ostrel_server::sim {

using Hub = transport::endpoint::Shared;
using DomainRegistry = ostrel_core::sync::RwLock<ostrel_core::domain::Registry>;
using MaterialId = ostrel_core::material::MaterialId;
using MaterialNames = std::map<std::string, MaterialId, std::less<>>;

struct WorldSide {
  lease::Lease lease;  // its world slot holds the world between ticks; copied into lease::Shared
  // Also held by the hub's domains() slot, which keeps it until the hub goes, by
  // `domain_access` and by the script side's `entities`.
  std::shared_ptr<DomainRegistry> domains;
  std::shared_ptr<domains::Shared> domain_access;  // also the script engine's domain slot
  std::shared_ptr<light::LightsLock> lights;       // also the script engine's light::Shared
  std::shared_ptr<fluid::PondsLock> ponds;         // also `lease` and the script engine's fluid::Shared
  std::vector<ostrel_core::fluid::FluidId> light_fluids;  // ascending
  // Also held by the script side's `entities`, by `lease` and by the script engine's particle
  // service (Sprayer).
  std::shared_ptr<ent::Guarded> population;
  std::vector<std::uint16_t> random_tick;              // materials with a random-tick handler
  std::vector<std::pair<MaterialId, float>> friction;  // for the movement step, ascending

  const std::shared_ptr<lease::WorldSlot>& world() const { return lease.world(); }
};

// The world out of its slot for a tick or the flush (none when the slot is empty or poisoned),
// and back into it.
std::optional<world::World> take_world(const WorldSide& side);
void put_world(const WorldSide& side, world::World world);

}  // namespace ostrel_server::sim
