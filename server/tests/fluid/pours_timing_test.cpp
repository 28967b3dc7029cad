// Times compared within one run, never against a stated figure: a budget spent on pours through
// the world's fluid stores (into chunks nothing has taken in, each its first pour; again and again
// into one) takes at most three times what one spent on plain instructions takes, timed against
// them in alternating rounds on the thread's processor time, the best of five. And a mod pouring
// into 4,000 chunks not taken in on the server's tick is not stopped by a watchdog whose judge runs
// ten times as fast as the thread's processor time. Skipped in the sanitizer and assertion builds,
// whose slowdowns differ from kind to kind.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/clock.hpp"
#include "fluid/ponds.hpp"
#include "script/budget.hpp"
#include "script/lua_vm/lua_vm.hpp"
#include "sim/script_side.hpp"
#include "start/stage_mods.hpp"
#include "support/budget_times.hpp"
#include "support/script_engine.hpp"
#include "support/slow_build.hpp"
#include "support/tick_harness.hpp"
#include "world/script_host.hpp"
#include "world/world.hpp"

namespace ostrel_server::fluid {
namespace {

using ostrel_core::clock::Instant;
using ostrel_core::coords::BlockPos;
using ostrel_core::fluid::Registered;
namespace budget = ostrel_core::script::budget;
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

// The thread's processor time, `times` as fast from when it was made: the judge (and pace) of a
// machine on which the watchdog's 250 ms of unexplained time are 250 / `times` ms of this one's.
class FastThreadClock final : public ostrel_core::clock::Clock {
 public:
  explicit FastThreadClock(int times) : times_(times), origin_(cpu().now()) {}

  Instant now() const override { return origin_ + (cpu().now() - origin_) * times_; }
  void sleep_until(Instant) const override {}
  std::optional<std::chrono::steady_clock::time_point> on_steady(Instant) const override {
    return std::nullopt;
  }
  [[nodiscard]] ostrel_core::clock::StepWatch on_step(std::function<void()>) const override { return {}; }

 private:
  static const ostrel_core::clock::Clock& cpu() { return ostrel_core::clock::thread_cpu(); }

  int times_;
  Instant origin_;
};

// At its third tick, one pour into each of 4,000 chunks of the world (63 rows of 64), none of
// them taken in: an odd tick, whose fluid phase takes nothing in, so the pours wait as poured.
constexpr int kSpreadPours = 4000;
constexpr const char* kSpreadPourer = R"(
  local ticks = 0
  game.register_on_tick(function()
    ticks = ticks + 1
    if ticks ~= 3 then return end
    for i = 0, 3999 do
      game.set_fluid({ x = 16 * (i % 64) + 1, y = 16 * (i // 64) + 1, z = 1 }, { fluid = 'test:water', volume = 27 })
    end
  end)
)";
BlockPos spread_pour(int i) { return {16 * (i % 64) + 1, 16 * (i / 64) + 1, 1}; }

// The server's tick and budget, the pours' real work on the thread's processor time: what they are
// charged explains their time, so a judge ten times as fast (the rate measured on it) leaves the
// mod running, its 250 ms of unexplained time being 25 ms of this machine's.
TEST(PourTimes, AModPouringIntoChunksNotTakenInIsPaidForAndNotStoppedByAJudgeTenTimesFast) {
  if (ostrel_core::test::kSlowBuild) GTEST_SKIP() << "times of a sanitizer or assertion build";
  test::TickSetup setup;
  Registered water;
  water.name = "test:water";
  const auto water_id = setup.fluids.register_fluid(water);
  ASSERT_TRUE(water_id.has_value());
  setup.budget = handle::kInstructionBudget;
  setup.mods = {{"m", kSpreadPourer}};
  test::TickHarness h(std::move(setup));
  auto& vm = h.sim().script_side.script->vm();
  // Pace and judge both: the pace says when to read the judge, and may not run slower than it.
  FastThreadClock judge(10);
  vm.set_clock(judge);
  vm.set_watchdog_clock(judge);
  h.tick(1);  // measures the plain-instruction rate on the judge
  h.tick(2);
  ASSERT_GT(vm.plain_rate(), 0u);
  h.with_world([](world::World& w) {
    for (int i = 0; i < kSpreadPours; ++i)
      ASSERT_EQ(w.resident("overworld", spread_pour(i).chunk()), nullptr);
  });

  const auto& charged = budget::of(vm.state());
  const std::uint64_t before = budget::units_charged(charged);
  const Instant started = ostrel_core::clock::thread_cpu().now();
  h.tick(3);
  const auto took = ostrel_core::clock::elapsed(started, ostrel_core::clock::thread_cpu().now());
  ::testing::Test::RecordProperty("tick_3_ms",
                                  std::to_string(std::chrono::duration<double, std::milli>(took).count()));
  const std::uint64_t spent = budget::units_charged(charged) - before;
  EXPECT_FALSE(vm.is_faulted("m"));
  EXPECT_GE(spent, kSpreadPours * (budget::kPerFluidWrite + budget::kPerWaitingChunk));
  auto ponds = h.sim().world_side.ponds->read();
  const Fluidics* overworld = (*ponds)->find("overworld");
  ASSERT_NE(overworld, nullptr);
  EXPECT_EQ(overworld->waiting_count(), static_cast<std::size_t>(kSpreadPours));
  for (int i = 0; i < kSpreadPours; ++i) {
    ASSERT_EQ(overworld->at(spread_pour(i)), ostrel_core::fluid::Fluid::of(*water_id, 27)) << i;
  }
}

}  // namespace
}  // namespace ostrel_server::fluid
