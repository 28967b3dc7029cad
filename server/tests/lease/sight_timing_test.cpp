// Times compared within one run, never against a stated figure: a budget spent on the sight
// questions through a lent world (surface_at down its deepest search, sight lines of up to 64
// blocks through air) and on entities_in_radius over a crowd, finding all of it or none of it,
// takes at most three times what one spent on plain instructions takes, timed against them in
// alternating rounds on the thread's processor time, the best of five. Skipped in the sanitizer
// and assertion builds, whose slowdowns differ from kind to kind.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

#include "entities/access.hpp"
#include "hub/records.hpp"
#include "lease/lease_shared.hpp"
#include "script/lua_vm/lua_vm.hpp"
#include "support/budget_times.hpp"
#include "support/lent_world.hpp"
#include "support/script_engine.hpp"
#include "support/slow_build.hpp"

namespace ostrel_server::lease {
namespace {

using ostrel_core::ent::Entity;
using test::LentWorld;
using test::TimedEngine;
using test::TimedWork;

// A crowd of 1,000 entities of source "zoo" in the overworld, half a block apart from block 1 to 5.5
// on each axis: all of them within 12 blocks of (1, 1, 1).
std::shared_ptr<ent::Guarded> crowd() {
  auto population = std::make_shared<ent::Guarded>();
  auto pop = population->write();
  for (int i = 0; i < 1000; ++i) {
    Entity e;
    e.transform.local = {static_cast<float>(3 + 1.5 * (i % 10)), static_cast<float>(3 + 1.5 * (i / 10 % 10)),
                         static_cast<float>(3 + 1.5 * (i / 100))};
    e.source = "zoo";
    (*pop)->spawn(std::move(e));
  }
  return population;
}

TEST(SightTimes, ABudgetOfSightQuestionsTakesAtMostThreeTimesOneOfPlainInstructions) {
  if (ostrel_core::test::kSlowBuild) GTEST_SKIP() << "times of a sanitizer or assertion build";
  // Air over x 0..79 and y -256..15 in the column x = 0 chunks, z 0..15.
  LentWorld lent;
  lent.air("overworld", ChunkPos{0, -16, 0}, ChunkPos{0, 0, 0});
  lent.air("overworld", ChunkPos{1, 0, 0}, ChunkPos{4, 0, 0});
  const TimedWork kinds[] = {
      {"surface_at_256_blocks_of_air",
       "while true do game.surface_at({ x = 3, z = 3, from = 15, depth = 256 }) end"},
      {"line_of_sight_64_blocks_of_air",
       "while true do game.line_of_sight({ x = 0.5, y = 5.5, z = 5.5 }, { x = 64.5, y = 5.5, z = 5.5 }) end"},
      {"line_of_sight_diagonal",
       "while true do game.line_of_sight({ x = 0.5, y = 0.5, z = 0.5 }, { x = 40.5, y = 15.5, z = 15.5 }) end"},
      {"get_block",
       "local i = 0 while true do i = i + 1 game.get_block({ x = i % 80, y = i % 16, z = 3 }) end"},
      {"entities_in_radius_finding_a_crowd_of_1000",
       "while true do game.entities_in_radius({ x = 1, y = 1, z = 1 }, 12) end"},
      {"entities_in_radius_finding_a_crowd_of_1000_by_source",
       "while true do game.entities_in_radius({ x = 1, y = 1, z = 1 }, 12, 'zoo') end"},
      {"entities_in_radius_finding_none_of_a_crowd_of_1000",
       "while true do game.entities_in_radius({ x = 100, y = 1, z = 1 }, 12) end"},
  };
  const auto population = crowd();
  const auto domains = std::make_shared<ent::Shared::Domains>();
  const auto players = std::make_shared<ent::Shared::Players>();
  ent::Shared entities(population, domains, players);
  ASSERT_EQ(entities.within("overworld", {1, 1, 1}, 12, std::nullopt).size(), 1000u);
  ASSERT_EQ(entities.within("overworld", {1, 1, 1}, 12, "zoo").size(), 1000u);
  ASSERT_TRUE(entities.within("overworld", {100, 1, 1}, 12, std::nullopt).empty());
  test::expect_at_most_three_times_plain(kinds, [&](const std::string& body) {
    TimedEngine r;
    r.vm.emplace(ostrel_core::test::make_engine());
    r.vm->set_sight_access(std::make_shared<Shared>(lent.shared()));
    r.vm->set_entity_access(std::make_shared<ent::Shared>(population, domains, players));
    EXPECT_TRUE(ostrel_core::test::load(*r.vm, "m", "game.register_on_tick(function() " + body + " end)"));
    return r;
  });
}

}  // namespace
}  // namespace ostrel_server::lease
