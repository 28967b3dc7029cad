#pragma once
// The "engine:item" entities a simulation holds: what each carries and where it lies.

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "entities/population.hpp"
#include "sim/feet_drop.hpp"
#include "sim/setup.hpp"

namespace ostrel_server::test {

struct LyingItem {
  ostrel_core::inventory::Stack item;
  std::string domain;
  ostrel_core::ent::component::Transform at;
  std::optional<ostrel_core::phys::Shape> collider;
};

inline std::vector<LyingItem> lying_items(sim::Sim& sim) {
  std::vector<LyingItem> out;
  auto pop = sim.world_side.population->read();
  if (!pop) throw std::logic_error("the entity lock is poisoned");
  const auto owned = (*pop)->owned_by_mod();
  const auto it = owned.find("engine:item");
  if (it == owned.end()) return out;
  for (const auto id : it->second) {
    const auto* e = (*pop)->get(id);
    if (e == nullptr || !e->item) continue;
    out.push_back({*e->item, std::string((*pop)->domain_of(id)), e->transform, e->collider});
  }
  return out;
}

// In the spot's domain and chunk, within half a cell of it on each axis (the tick's entity step
// may have nudged it since), with the item collider.
inline ::testing::AssertionResult lies_at(const LyingItem& lying, const sim::DropSpot& spot) {
  if (lying.domain != spot.domain) return ::testing::AssertionFailure() << "in domain " << lying.domain;
  if (lying.at.chunk != spot.at.chunk) return ::testing::AssertionFailure() << "in another chunk";
  for (int axis = 0; axis < 3; ++axis) {
    if (std::fabs(lying.at.local[axis] - spot.at.local[axis]) > 0.5f) {
      return ::testing::AssertionFailure()
             << "axis " << axis << " at " << lying.at.local[axis] << ", not " << spot.at.local[axis];
    }
  }
  if (lying.collider != ostrel_core::phys::Shape{sim::kItemColliderCells, sim::kItemColliderCells}) {
    return ::testing::AssertionFailure() << "not an item's collider";
  }
  return ::testing::AssertionSuccess();
}

}  // namespace ostrel_server::test
