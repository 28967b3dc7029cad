// Times compared within one run, never against a stated figure: a budget spent on pours through
// the world's fluid stores (into chunks nothing has taken in, each its first pour; again and again
// into one) takes at most three times what one spent on plain instructions takes, timed against
// them in alternating rounds on the thread's processor time, the best of five. Skipped in the
// sanitizer and assertion builds, whose slowdowns differ from kind to kind.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

#include "fluid/ponds.hpp"
#include "script/lua_vm/lua_vm.hpp"
#include "support/budget_times.hpp"
#include "support/script_engine.hpp"
#include "support/slow_build.hpp"

namespace ostrel_server::fluid {
namespace {

using ostrel_core::fluid::Registered;
using test::TimedEngine;
using test::TimedWork;

// A budget that the waiting chunks of the world (at most 4,096) can spend: 3,800 first pours.
constexpr std::uint32_t kBudget = 8'000'000;

TimedEngine engine_with(const std::string& body) {
  Fluids f;
  Registered water;
  water.name = "m:water";
  EXPECT_TRUE(f.register_fluid(water).has_value());
  auto stores = std::make_shared<PondsLock>(Ponds(std::move(f), AbsorbTable{}));
  TimedEngine r;
  r.vm.emplace(ostrel_core::test::make_engine(ostrel_core::test::kServerMemoryLimit, kBudget));
  r.vm->set_fluid_access(std::make_shared<Shared>(stores));
  EXPECT_TRUE(ostrel_core::test::load(*r.vm, "m", "game.register_on_tick(function() " + body + " end)"));
  return r;
}

TEST(PourTimes, ABudgetOfPoursTakesAtMostThreeTimesOneOfPlainInstructions) {
  if (ostrel_core::test::kSlowBuild) GTEST_SKIP() << "times of a sanitizer or assertion build";
  const TimedWork kinds[] = {
      {"first_pours_into_chunks_not_taken_in",
       "local i = 0 while true do game.set_fluid({ x = 16 * (i % 64), y = 16 * (i // 64), z = 0 }, "
       "{ fluid = 'm:water', volume = 27 }) i = i + 1 end"},
      {"pours_into_one_chunk",
       "local i = 0 while true do game.set_fluid({ x = i % 16, y = (i // 16) % 16, z = (i // 256) % 16 }, "
       "{ fluid = 'm:water', volume = 1 + i % 27 }) i = i + 1 end"},
  };
  test::expect_at_most_three_times_plain(kinds, engine_with);
}

}  // namespace
}  // namespace ostrel_server::fluid
