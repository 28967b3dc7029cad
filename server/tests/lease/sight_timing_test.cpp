// Times compared within one run, never against a stated figure: a budget spent on the sight
// questions through a lent world (surface_at down its deepest search, sight lines of up to 64
// blocks through air) takes at most three times what one spent on plain instructions takes, timed
// against them in alternating rounds on the thread's processor time, the best of five. Skipped in
// the sanitizer and assertion builds, whose slowdowns differ from kind to kind.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

#include "lease/lease_shared.hpp"
#include "script/lua_vm/lua_vm.hpp"
#include "support/budget_times.hpp"
#include "support/lent_world.hpp"
#include "support/script_engine.hpp"
#include "support/slow_build.hpp"

namespace ostrel_server::lease {
namespace {

using test::LentWorld;
using test::TimedEngine;
using test::TimedWork;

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
  };
  test::expect_at_most_three_times_plain(kinds, [&](const std::string& body) {
    TimedEngine r;
    r.vm.emplace(ostrel_core::test::make_engine());
    r.vm->set_sight_access(std::make_shared<Shared>(lent.shared()));
    EXPECT_TRUE(ostrel_core::test::load(*r.vm, "m", "game.register_on_tick(function() " + body + " end)"));
    return r;
  });
}

}  // namespace
}  // namespace ostrel_server::lease
