// A mod's tick as a whole: the units of all its entries in one tick add up against one whole
// budget and the tick allowance, the watchdog counts its time in the tick (and an entry of its
// own, or the pre-pass, alone), the work a count hook does not see is paid for, and the memory
// a hoarder holds costs it the collections it forces.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <lua5.4/lua.hpp>

#include "base/clock.hpp"
#include "script/budget.hpp"
#include "script/lua_vm/lua_vm.hpp"
#include "support/script_engine.hpp"
#include "support/units_clock.hpp"
#include "world/chunk.hpp"

namespace ostrel_core::script {
namespace {

using lua_vm::LuaVm;
using test::load;
using test::LogCapture;
using test::make_engine;
using test::units_of;
using vm::ScriptErrorKind;

// A small budget keeps the loops short: its allowance is 90,000 units a tick.
constexpr std::uint32_t kSmall = 400'000;

// One tick of the simulation as the server runs it: the ledger open around the tick handlers.
std::vector<vm::ModFault> run_tick(LuaVm& vm) {
  vm.open_tick();
  auto ticked = vm.tick(1);
  EXPECT_TRUE(ticked.has_value());
  auto closed = vm.close_tick();
  if (ticked) closed.insert(closed.begin(), ticked->begin(), ticked->end());
  return closed;
}

// The first of up to `ticks` ticks that faulted a mod (0 when none did), with its faults.
struct FirstFaults {
  int tick = 0;
  std::vector<vm::ModFault> faults;
};
FirstFaults run_until_faults(LuaVm& vm, int ticks) {
  for (int tick = 1; tick <= ticks; ++tick) {
    auto faults = run_tick(vm);
    if (!faults.empty()) return {tick, std::move(faults)};
  }
  return {};
}

// ---- The tick allowance ----------------------------------------------------------------------

TEST(TickLedger, AModOverTheAllowanceInTwentyOfFortyTicksIsDisabled) {
  struct Case {
    const char* name;
    const char* body;  // on_tick's; `n` counts the ticks
    int disabled_at;   // the tick whose close disables the mod; 0: none of 80
  };
  const Case cases[] = {
      {"over_every_tick", "for i = 1, 100000 do end", 20},
      {"just_under_every_tick", "for i = 1, 85000 do end", 0},
      {"over_every_other_tick", "if n % 2 == 0 then for i = 1, 100000 do end end", 40},
      {"over_two_ticks_in_five", "if n % 5 < 2 then for i = 1, 100000 do end end", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    auto vm = make_engine(test::kServerMemoryLimit, kSmall);
    ASSERT_TRUE(
        load(vm, "m", std::string("n = 0 game.register_on_tick(function() n = n + 1 ") + c.body + " end)"));
    ASSERT_TRUE(load(vm, "calm", "game.register_on_tick(function() end)"));
    const auto [disabled_at, faults] = run_until_faults(vm, 80);
    if (!faults.empty()) {
      ASSERT_EQ(faults.size(), 1u);
      EXPECT_EQ(faults[0].mod_id, "m");
      EXPECT_EQ(faults[0].error, vm::ScriptError::budget_exceeded("m", "20 of 40 ticks"));
    }
    EXPECT_EQ(disabled_at, c.disabled_at);
    EXPECT_EQ(vm.is_faulted("m"), c.disabled_at != 0);
    EXPECT_FALSE(vm.is_faulted("calm"));
    if (c.disabled_at != 0) {
      const auto lines = logs.containing("disabling mod `m`: its entries spent more than the tick allowance");
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_NE(lines[0].find("of 90000 units in 20 of the last 40 ticks; this tick: on_tick: 1 call, "),
                std::string::npos)
          << lines[0];
    }
  }
}

TEST(TickLedger, EntriesOutsideAnOpenTickStandAlone) {
  // The same ticks without the ledger: each entry has its own budget and no allowance is kept.
  auto vm = make_engine(test::kServerMemoryLimit, kSmall);
  ASSERT_TRUE(load(vm, "m", "game.register_on_tick(function() for i = 1, 300000 do end end)"));
  for (int tick = 0; tick < 60; ++tick) {
    auto ticked = vm.tick(1);
    ASSERT_TRUE(ticked.has_value());
    EXPECT_TRUE(ticked->empty());
  }
  EXPECT_TRUE(vm.close_tick().empty());  // none open
  EXPECT_FALSE(vm.is_faulted("m"));
}

// Eight players moving: every move a fresh entry, all of them the mod's tick.
TEST(TickLedger, AModPastAWholeBudgetInOneTickIsStopped) {
  LogCapture logs;
  auto vm = make_engine(test::kServerMemoryLimit, kSmall);
  ASSERT_TRUE(load(vm, "walker", R"(
    moves = 0
    game.register_on_player_move(function() moves = moves + 1 for i = 1, 150000 do end end)
  )"));
  ASSERT_TRUE(load(vm, "other", "game.register_on_player_move(function() for i = 1, 150000 do end end)"));
  const auto move_all = [&] {
    std::vector<vm::ModFault> faults;
    for (std::uint8_t p = 1; p <= 8; ++p) {
      vm::MoveEvent move;
      move.player = test::player(p);
      const auto out = vm.player_move(move);
      faults.insert(faults.end(), out.faulted.begin(), out.faulted.end());
    }
    return faults;
  };
  // Outside a tick, eight moves of 150,000 units each are eight budgets.
  EXPECT_TRUE(move_all().empty());

  vm.open_tick();
  const auto faults = move_all();
  (void)vm.close_tick();
  // The third move of each passes 400,000 units in the tick: each mod has its own share.
  ASSERT_EQ(faults.size(), 2u);
  EXPECT_EQ(faults[0].error, vm::ScriptError::budget_exceeded("walker", "on_player_move"));
  EXPECT_EQ(faults[1].error, vm::ScriptError::budget_exceeded("other", "on_player_move"));
  ASSERT_TRUE(vm.push_environment("walker"));
  lua_getfield(vm.state(), -1, "moves");
  EXPECT_EQ(lua_tointeger(vm.state(), -1), 8 + 3);
  lua_pop(vm.state(), 2);
  const auto lines =
      logs.containing("mod `walker` spent more than a whole budget (400000 units) in one tick");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("stopped in on_player_move (on_player_move: 3 calls, 4"), std::string::npos)
      << lines[0];
}

// The number that follows `before` in `line`; 0 when none does.
std::uint64_t number_after(const std::string& line, std::string_view before) {
  const auto at = line.find(before);
  if (at == std::string::npos) return 0;
  return std::strtoull(line.c_str() + at + before.size(), nullptr, 10);
}

// Units over the last 40 ticks: a mod past 40 allowances however it spreads them, and all mods
// together past twice that, the one with the largest share going first. The loops' units are
// those the count hook settles (in steps of 4096 past the first 4032).
TEST(TickLedger, TheWindowsBoundAModsUnitsAndAllModsSum) {
  {
    SCOPED_TRACE("a mod spending 350,000 units in 19 ticks of every 40");
    LogCapture logs;
    auto vm = make_engine(test::kServerMemoryLimit, kSmall);
    ASSERT_TRUE(load(vm, "alt",
                     "n = 0 game.register_on_tick(function() n = n + 1 "
                     "if (n - 1) % 40 < 19 then for i = 1, 350000 do end end end)"));
    ASSERT_TRUE(load(vm, "calm", "game.register_on_tick(function() for i = 1, 80000 do end end)"));
    const auto [disabled_at, faults] = run_until_faults(vm, 80);
    if (!faults.empty()) {
      ASSERT_EQ(faults.size(), 1u);
      EXPECT_EQ(faults[0].error, vm::ScriptError::budget_exceeded("alt", "the last 40 ticks"));
    }
    EXPECT_EQ(disabled_at, 11);
    EXPECT_FALSE(vm.is_faulted("calm"));
    const auto lines = logs.containing("disabling mod `alt`: its entries spent ");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(" units over the last 40 ticks, more than 40 tick allowances of 90000 units"),
              std::string::npos)
        << lines[0];
    // Eleven ticks of what this one charged: past 40 allowances, which ten were not.
    const std::uint64_t tick_units = number_after(lines[0], "this tick: on_tick: 1 call, ");
    EXPECT_EQ(number_after(lines[0], "its entries spent "), 11 * tick_units);
    EXPECT_GT(11 * tick_units, 3'600'000u);
    EXPECT_LE(10 * tick_units, 3'600'000u);
    EXPECT_EQ(vm.carried_faults(), std::vector<std::string>{"alt"});  // a budget fault: carried
  }
  {
    SCOPED_TRACE("four mods each under the allowance");
    LogCapture logs;
    auto vm = make_engine(test::kServerMemoryLimit, kSmall);
    // 85,952, 81,856, 77,760 and 73,664 units a tick: 319,232 together, past 7,200,000 in 23 ticks.
    const std::pair<const char*, int> mods[] = {{"a", 88000}, {"b", 84000}, {"c", 80000}, {"d", 76000}};
    for (const auto& [id, n] : mods) {
      ASSERT_TRUE(
          load(vm, id, "game.register_on_tick(function() for i = 1, " + std::to_string(n) + " do end end)"));
    }
    std::vector<std::pair<std::string, int>> disabled;
    for (int tick = 1; tick <= 80; ++tick) {
      for (const auto& f : run_tick(vm)) {
        EXPECT_EQ(f.error, vm::ScriptError::budget_exceeded(f.mod_id, "the last 40 ticks of all mods"));
        disabled.emplace_back(f.mod_id, tick);
      }
    }
    // a goes with the largest share; b and its units past the window again, alone, at tick 31;
    // c and d fit it.
    EXPECT_EQ(disabled, (std::vector<std::pair<std::string, int>>{{"a", 23}, {"b", 31}}));
    const auto first =
        logs.containing("disabling mod `a` on the simulation thread: all mods together spent ");
    ASSERT_EQ(first.size(), 1u);
    EXPECT_GT(number_after(first[0], "all mods together spent "), 7'200'000u);
    // Every mod's share, the largest first: 23 ticks of each.
    std::size_t at = first[0].find("; it has the largest share: ");
    for (const auto& [id, n] : mods) {
      at = first[0].find(std::string(" ") + id + " ", at);
      ASSERT_NE(at, std::string::npos) << id << ": " << first[0];
      EXPECT_EQ(number_after(first[0].substr(at), std::string(" ") + id + " ") % 23, 0u) << first[0];
    }
    const auto second = logs.containing("disabling mod `b` on the simulation thread");
    ASSERT_EQ(second.size(), 1u);
    EXPECT_NE(second[0].find("largest share: b "), std::string::npos) << second[0];
    EXPECT_EQ(second[0].find(" a "), std::string::npos) << second[0];  // its units left the sum
    // Disabled here only: none of the two is carried to the generation engines.
    EXPECT_EQ(vm.faulted_mods(), (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(vm.carried_faults().empty());
  }
}

// A mod capturing a plan every tick pays for each block of the box before it is read: a 64-cube
// box is more than a whole budget, stopped at its first call; a 32-cube one is past the allowance
// every tick, disabled at the twentieth. Both within 40 ticks, two seconds of the server's.
TEST(TickLedger, AModCapturingLargePlansEveryTickIsDisabledWithinFortyTicks) {
  struct Case {
    const char* name;
    int side;
    int disabled_at;
    const char* context;
  };
  const Case cases[] = {
      {"a 64-cube box", 64, 1, "on_tick"},
      {"a 32-cube box", 32, 20, "20 of 40 ticks"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    auto vm = make_engine();
    const std::string far = std::to_string(c.side - 1);
    ASSERT_TRUE(load(
        vm, "m",
        "game.register_on_tick(function() game.plans.capture('p', { x = 0, y = 0, z = 0 }, { x = " + far +
            ", y = " + far + ", z = " + far + " }) end)"));
    const auto [disabled_at, faults] = run_until_faults(vm, 40);
    if (!faults.empty()) {
      ASSERT_EQ(faults.size(), 1u);
      EXPECT_EQ(faults[0].error, vm::ScriptError::budget_exceeded("m", c.context));
    }
    EXPECT_EQ(disabled_at, c.disabled_at);
    EXPECT_TRUE(vm.is_faulted("m"));
    if (c.disabled_at > 1) {
      // Each tick charged the box's blocks.
      const auto lines = logs.containing("disabling mod `m`: its entries spent more than the tick allowance");
      ASSERT_EQ(lines.size(), 1u);
      const std::uint64_t blocks = std::uint64_t(c.side) * c.side * c.side;
      EXPECT_GE(number_after(lines[0], "this tick: on_tick: 1 call, "), blocks * budget::kPerCapturedBlock)
          << lines[0];
    }
  }
}

// ---- The watchdog ----------------------------------------------------------------------------

// An engine whose pace is `pace` and whose judge (the thread's processor time in the server) is
// `judge`. REQUIRES: both outlive the engine.
LuaVm engine_on(const clock::Clock& pace, const clock::Clock& judge) {
  auto vm = make_engine();
  vm.set_clock(pace);
  vm.set_watchdog_clock(judge);
  return vm;
}
LuaVm engine_on(const clock::Clock& clock) { return engine_on(clock, clock); }

// Pushes `advance(ms)`: `ms` of native work on `clock` (upvalue 1), done in one call, as a long
// string comparison or a walk down a hash chain would: work no unit counts.
template <class Clock>
void push_advance(lua_State* state, Clock& clock) {
  lua_pushlightuserdata(state, &clock);
  lua_pushcclosure(
      state,
      [](lua_State* L) -> int {
        auto* c = static_cast<Clock*>(lua_touserdata(L, lua_upvalueindex(1)));
        c->advance(std::chrono::milliseconds(luaL_checkinteger(L, 1)));
        return 0;
      },
      1);
}

// `advance(ms)` in a mod, on the clock the test hands the engine.
template <class Clock>
void give_advance(LuaVm& vm, std::string_view mod, Clock& clock) {
  ASSERT_TRUE(vm.push_environment(mod));
  push_advance(vm.state(), clock);
  lua_setfield(vm.state(), -2, "advance");
  lua_pop(vm.state(), 1);
}

vm::ScriptError watchdog_error(const char* mod, const char* context, const char* text) {
  return vm::ScriptError::runtime(mod, context, text);
}

TEST(Watchdog, CountsAModsTimeAcrossItsEntriesInATick) {
  LogCapture logs;
  clock::ManualClock clock;
  auto vm = engine_on(clock);
  ASSERT_TRUE(load(vm, "slow", "game.register_on_player_move(function() advance(100) end)"));
  ASSERT_TRUE(load(vm, "quick", "game.register_on_player_move(function() advance(60) end)"));
  give_advance(vm, "slow", clock);
  give_advance(vm, "quick", clock);
  const auto move = [&](std::uint8_t p) {
    vm::MoveEvent m;
    m.player = test::player(p);
    return vm.player_move(m).faulted;
  };
  // Outside a tick every entry stands alone: 100 ms a move is far from 250 ms.
  for (std::uint8_t p = 1; p <= 5; ++p) EXPECT_TRUE(move(p).empty());

  vm.open_tick();
  EXPECT_TRUE(move(1).empty());
  EXPECT_TRUE(move(2).empty());
  // 300 ms of `slow` in this tick: its third entry returned past the allowance and is failed;
  // `quick` has spent 180 ms, its own.
  const auto third = move(3);
  ASSERT_EQ(third.size(), 1u);
  EXPECT_EQ(third[0].error, watchdog_error("slow", "on_player_move", budget::kTickWatchdogMessage));
  EXPECT_TRUE(move(4).empty());  // quick: 240 ms
  const auto fifth = move(5);    // quick: 300 ms
  ASSERT_EQ(fifth.size(), 1u);
  EXPECT_EQ(fifth[0].mod_id, "quick");
  (void)vm.close_tick();
  const auto lines = logs.containing("the script watchdog stopped mod `slow` in on_player_move");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(
      lines[0].find("more than 250 ms on the simulation thread this tick that their units do not explain "
                    "(on_player_move: 3 calls"),
      std::string::npos)
      << lines[0];
}

TEST(Watchdog, StopsSlowInstructionsSoonAfterTheAllowanceOfEachKind) {
  struct Case {
    const char* name;
    const char* init;  // loops on advance(1), or registers `f`, which does
    std::chrono::milliseconds allowance;
    const char* text;
  };
  const Case cases[] = {
      {"tick", "game.register_on_tick(f)", std::chrono::milliseconds(250), budget::kTickWatchdogMessage},
      {"generator", "game.register_on_generate(f)", std::chrono::milliseconds(30000),
       budget::kOwnWatchdogMessage},
      {"load", "f()", std::chrono::milliseconds(10000), budget::kLoadWatchdogMessage},
      {"pre_pass", "game.register_on_world_init(f)", std::chrono::milliseconds(60000),
       budget::kPrePassWatchdogMessage},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clock::ManualClock clock;
    auto vm = engine_on(clock);
    // `advance` for the mod loaded next: a millisecond of native work every few instructions,
    // so that the budget never runs out first.
    push_advance(vm.state(), clock);
    lua_setglobal(vm.state(), "advance");
    const clock::Instant before = clock.now();
    auto loaded = load(vm, "m", std::string("local function f() while true do advance(1) end end ") + c.init);
    std::optional<vm::ScriptError> error;
    const std::string_view kind = c.name;
    if (kind == "load") {
      ASSERT_FALSE(loaded.has_value());
      error = loaded.error();
    } else {
      ASSERT_TRUE(loaded);
      ASSERT_TRUE(vm.freeze());
    }
    const clock::Instant started = kind == "load" ? before : clock.now();
    if (kind == "tick") {
      vm.open_tick();
      auto ticked = vm.tick(1);
      (void)vm.close_tick();
      ASSERT_TRUE(ticked && ticked->size() == 1);
      error = (*ticked)[0].error;
    } else if (kind == "generator") {
      auto made = vm.generate_chunk("overworld", 7, {0, 0, 0}, material::kAir);
      ASSERT_FALSE(made.has_value());
      error = made.error();
    } else if (kind == "pre_pass") {
      auto ran = vm.world_init();
      ASSERT_TRUE(ran && ran->size() == 1);
      error = (*ran)[0].error;
    }
    EXPECT_EQ(error->kind(), ScriptErrorKind::Runtime);
    EXPECT_EQ(error->detail(), c.text);
    // Stopped within a few milliseconds of its allowance: once an interval of the count hook took
    // long, the next ones are short.
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - started);
    EXPECT_GT(took, c.allowance);
    EXPECT_LE(took, c.allowance + std::chrono::milliseconds(10));
  }
}

// A clock that counts its readings and moves only when told.
class CountingClock final : public clock::Clock {
 public:
  clock::Instant now() const override {
    ++readings;
    return at;
  }
  void sleep_until(clock::Instant) const override {}
  std::optional<std::chrono::steady_clock::time_point> on_steady(clock::Instant) const override {
    return std::nullopt;
  }
  [[nodiscard]] clock::StepWatch on_step(std::function<void()>) const override { return {}; }

  mutable int readings = 0;
  clock::Instant at{std::chrono::seconds(1)};
};

// `work()` in a mod: native work of `wall` on the pace clock and `processor` on the judge; an
// error once the wall passes a minute, so that a loop the watchdog misses ends.
struct Work {
  CountingClock* pace;
  CountingClock* judge;
  std::chrono::microseconds wall;
  std::chrono::microseconds processor;
};
void give_work(LuaVm& vm, std::string_view mod, Work& work) {
  ASSERT_TRUE(vm.push_environment(mod));
  lua_pushlightuserdata(vm.state(), &work);
  lua_pushcclosure(
      vm.state(),
      [](lua_State* L) -> int {
        auto* w = static_cast<Work*>(lua_touserdata(L, lua_upvalueindex(1)));
        w->pace->at += w->wall;
        w->judge->at += w->processor;
        if (w->pace->at > clock::Instant(std::chrono::seconds(60))) return luaL_error(L, "ran on");
        return 0;
      },
      1);
  lua_setfield(vm.state(), -2, "work");
  lua_pop(vm.state(), 1);
}

// The judge (the thread's processor time in the server) decides; the pace clock (the wall) only
// says when to ask it. A busy machine stretches the wall, not the judge.
TEST(Watchdog, JudgesByItsJudgeAndAsksItOnlyWhenThePaceSaysSo) {
  CountingClock pace;
  CountingClock judge;
  auto vm = engine_on(pace, judge);
  ASSERT_TRUE(load(vm, "m", R"(
    game.register_on_chat(function(e) return nil end)
    game.register_on_tick(function() while true do work() end end)
  )"));
  // Each call: 100 us of the wall, 10 us of the processor.
  Work work{&pace, &judge, std::chrono::microseconds(100), std::chrono::microseconds(10)};
  give_work(vm, "m", work);

  // Short entries never read the judge.
  vm::ChatArgs chat;
  chat.player = test::player(1);
  chat.text = "hi";
  for (int i = 0; i < 100; ++i) (void)vm.chat(chat);
  EXPECT_EQ(judge.readings, 0);

  // Ten times the wall time of its processor time: stopped when the processor time passes
  // 250 ms (its first few milliseconds counted on the wall), about 2.5 s into the wall.
  vm.open_tick();
  auto ticked = vm.tick(1);
  (void)vm.close_tick();
  ASSERT_TRUE(ticked && ticked->size() == 1);
  EXPECT_EQ((*ticked)[0].error.detail(), budget::kTickWatchdogMessage);
  const auto wall = std::chrono::duration_cast<std::chrono::milliseconds>(
      pace.at - clock::Instant(std::chrono::seconds(1)));
  EXPECT_GT(wall, std::chrono::milliseconds(2400));
  EXPECT_LT(wall, std::chrono::milliseconds(2700));
  // Asked about once per pace interval past the allowance, not at every firing.
  EXPECT_LT(judge.readings, 200);
}

// Short entries are timed on the pace alone: a busy machine (or a wait in the engine) stretches
// them. A tick's mod is stopped only once the thread itself has spent the allowance on the judge
// since the tick opened, so a mod whose wall time a descheduled thread stretched goes on, and one
// that burns the processor is still stopped on time.
TEST(Watchdog, WallTimeOfAnIdleThreadStopsNoModAndProcessorTimeStillDoes) {
  CountingClock pace;
  CountingClock judge;
  auto vm = engine_on(pace, judge);
  ASSERT_TRUE(load(vm, "m", "game.register_on_player_move(function() work() end)"));
  // Each call: 40 ms of the wall; of the processor 100 us, then 40 ms.
  Work work{&pace, &judge, std::chrono::microseconds(40'000), std::chrono::microseconds(100)};
  give_work(vm, "m", work);
  const auto move = [&] {
    vm::MoveEvent m;
    m.player = test::player(1);
    return vm.player_move(m).faulted;
  };

  vm.open_tick();
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(move().empty()) << "move " << i;  // 800 ms of wall
  (void)vm.close_tick();

  work.processor = std::chrono::microseconds(40'000);
  vm.open_tick();
  for (int i = 0; i < 6; ++i) EXPECT_TRUE(move().empty()) << "move " << i;  // 240 ms
  const auto seventh = move();                                              // 280 ms
  ASSERT_EQ(seventh.size(), 1u);
  EXPECT_EQ(seventh[0].error, watchdog_error("m", "on_player_move", budget::kTickWatchdogMessage));
  (void)vm.close_tick();
}

// The budget decides; a clock stops only time the units do not explain. The engine measures its
// plain-instruction rate on a clock that runs on its units, then the machine is made `slower`:
// work that is only charged is never stopped by a clock (the units explain six times their time
// at the measured rate), and time no unit explains is stopped past 250 ms in a tick, or disabled
// past 15 ms in 20 of 40 ticks, in this engine only.
TEST(Watchdog, TheBudgetDecidesAndAClockStopsOnlyTimeTheUnitsDoNotExplain) {
  using std::chrono::microseconds;
  using std::chrono::nanoseconds;
  struct Case {
    const char* name;
    clock::Duration per_unit;  // while the rate is measured
    int slower;                // how many times slower the machine runs after
    const char* body;          // on_tick's: `n` counts the ticks; `advance(ms)` takes time no unit counts
    int ticks;
    int disabled_at;     // 0: never
    const char* detail;  // the failure's detail, when disabled
  };
  const Case cases[] = {
      // 380,000 units: 1.14 s of the judge, within the 2.28 s they explain.
      {"a whole budget of charged work, three times slower", microseconds(1), 3,
       "if n == 1 then for i = 1, 380000 do end end", 3, 0, ""},
      {"charged work under the allowance every tick, three times slower", microseconds(1), 3,
       "for i = 1, 85000 do end", 60, 0, ""},
      // Four times the measured time unexplained: 13.6 ms a tick, under the share.
      {"charged work under the allowance every tick, ten times slower", nanoseconds(40), 10,
       "for i = 1, 85000 do end", 60, 0, ""},
      {"300 ms no unit explains in one tick", microseconds(1), 1, "if n == 2 then advance(300) end", 5, 2,
       budget::kTickWatchdogMessage},
      {"20 ms no unit explains in 20 ticks of 40", microseconds(1), 1, "if n % 2 == 0 then advance(20) end",
       80, 40, budget::kShareMessage},
      {"14 ms no unit explains every tick", microseconds(1), 1, "advance(14)", 60, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    auto vm = make_engine(test::kServerMemoryLimit, kSmall);
    test::UnitsClock clock(c.per_unit);
    clock.drive(vm);
    ASSERT_TRUE(
        load(vm, "m", std::string("n = 0 game.register_on_tick(function() n = n + 1 ") + c.body + " end)"));
    give_advance(vm, "m", clock);
    // The first tick measures the rate: one unit a `per_unit`.
    vm.open_tick();
    EXPECT_TRUE(vm.close_tick().empty());
    EXPECT_NEAR(static_cast<double>(vm.plain_rate()), 1e9 / static_cast<double>(c.per_unit.count()), 1.0);
    clock.set_per_unit(c.per_unit * c.slower);
    const auto [disabled_at, faults] = run_until_faults(vm, c.ticks);
    if (!faults.empty()) {
      ASSERT_EQ(faults.size(), 1u);
      EXPECT_EQ(faults[0].mod_id, "m");
      EXPECT_EQ(faults[0].error.kind(), ScriptErrorKind::Runtime);
      EXPECT_EQ(faults[0].error.detail(), c.detail);
    }
    EXPECT_EQ(disabled_at, c.disabled_at);
    EXPECT_EQ(vm.is_faulted("m"), c.disabled_at != 0);
    // A mod disabled for its time is disabled in this engine only.
    EXPECT_TRUE(vm.carried_faults().empty());
  }
}

// A mod disabled for its time in the tick goes on generating in this engine, as in every other,
// until a fault of another kind reaches it.
TEST(Watchdog, AModDisabledForItsTimeInTheTickKeepsGenerating) {
  LogCapture logs;
  auto vm = make_engine(test::kServerMemoryLimit, kSmall);
  test::UnitsClock clock(std::chrono::microseconds(1));
  clock.drive(vm);
  ASSERT_TRUE(load(vm, "m", R"(
    local stone = game.register_block({id = 'stone'})
    game.register_on_generate(function(buf) buf:fill_all(stone) end)
    game.register_on_tick(function() advance(300) end)
  )"));
  give_advance(vm, "m", clock);
  ASSERT_TRUE(vm.freeze());
  const auto faults = run_tick(vm);
  ASSERT_EQ(faults.size(), 1u);
  EXPECT_EQ(faults[0].error.detail(), budget::kTickWatchdogMessage);
  EXPECT_EQ(vm.faulted_mods(), std::vector<std::string>{"m"});
  EXPECT_TRUE(vm.carried_faults().empty());
  const auto stone = chunk::Chunk::filled({0, 0, 0}, 2);
  auto made = vm.generate_chunk("overworld", 7, {0, 0, 0}, material::kAir);
  ASSERT_TRUE(made) << made.error().debug();
  EXPECT_EQ(made->chunk, stone);

  // Its generator failing in another engine is carried here: now it is disabled everywhere.
  vm.fault("m");
  EXPECT_EQ(vm.carried_faults(), std::vector<std::string>{"m"});
  made = vm.generate_chunk("overworld", 7, {0, 0, 0}, material::kAir);
  ASSERT_TRUE(made);
  EXPECT_EQ(made->chunk, chunk::Chunk::filled({0, 0, 0}, material::kAir));
}

// Growing a table of float keys, the charged kind whose units take longest, then writing a row of
// stone as long as what it counted says.
constexpr const char* kHashGenerator = R"(
  local stone = game.register_block({id = 'stone'})
  game.register_on_generate(function(buf)
    local t, n = {}, 0
    for k = 1, 30000 do t[k * 7919 + 0.5] = k end
    for _, v in pairs(t) do n = n + v % 7 end
    for x = 0, n % 16 do buf:set_block(x, 0, 0, stone) end
  end)
)";

// A generator at 90% of its budget on that kind makes the same chunk on a machine three times as
// slow as one where a budget takes a second: its watchdog is 30 s of the worker's processor
// time, so what it makes depends on its units alone.
TEST(Watchdog, AGeneratorAtNinetyPercentOfItsBudgetMakesTheSameChunkOnASlowMachine) {
  std::uint64_t units = 0;
  std::optional<chunk::Chunk> quiet;
  {
    auto vm = make_engine();  // the clocks stand: only the budget could stop it
    ASSERT_TRUE(load(vm, "hash", kHashGenerator));
    ASSERT_TRUE(vm.freeze());
    const std::uint64_t before = budget::units_charged(budget::of(vm.state()));
    auto made = vm.generate_chunk("overworld", 7, {0, 0, 0}, material::kAir);
    ASSERT_TRUE(made) << made.error().debug();
    units = budget::units_charged(budget::of(vm.state())) - before;
    quiet = made->chunk;
  }
  ASSERT_GT(units, 100'000u);
  auto vm = make_engine(test::kServerMemoryLimit, static_cast<std::uint32_t>(units * 10 / 9));
  // A budget takes a second at one unit a `per_unit`; three times that from the start.
  const clock::Duration per_unit =
      clock::Duration(std::chrono::seconds(1)) / static_cast<std::int64_t>(units * 10 / 9);
  test::UnitsClock clock(per_unit * 3);
  clock.drive(vm);
  ASSERT_TRUE(load(vm, "hash", kHashGenerator));
  ASSERT_TRUE(vm.freeze());
  const clock::Instant started = clock.now();
  auto made = vm.generate_chunk("overworld", 7, {0, 0, 0}, material::kAir);
  ASSERT_TRUE(made) << made.error().debug();
  EXPECT_EQ(made->chunk, *quiet);
  EXPECT_NE(*quiet, chunk::Chunk::filled({0, 0, 0}, material::kAir));
  EXPECT_FALSE(vm.is_faulted("hash"));
  EXPECT_GT(clock.now() - started, std::chrono::milliseconds(2500));  // it ran 2.7 s on the judge
}

// A generator the watchdog stopped is the engine's failure: on a chunk's first try its mod is not
// disabled, and the caller makes the chunk again; a second stop on the chunk disables it.
TEST(Watchdog, AGeneratorItStopsIsDisabledOnlyOnItsSecondStopOnAChunk) {
  using lua_vm::Attempt;
  struct Case {
    Attempt attempt;
    bool faulted;
    const char* line;
  };
  const Case cases[] = {
      {Attempt::First, false, "the script watchdog stopped a generator; the chunk is made again"},
      {Attempt::Again, true,
       "disabling mod after the script watchdog stopped its generator twice on the same chunk"},
      {Attempt::Only, true, "disabling mod after generation failure"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    LogCapture logs;
    clock::ManualClock clock;
    auto vm = engine_on(clock);
    ASSERT_TRUE(load(vm, "slow", "game.register_on_generate(function() advance(31000) end)"));
    give_advance(vm, "slow", clock);
    ASSERT_TRUE(vm.freeze());
    auto made = vm.generate_chunk("overworld", 7, {1, 2, 3}, material::kAir, c.attempt);
    ASSERT_FALSE(made);
    EXPECT_TRUE(LuaVm::stopped_by_watchdog(made.error())) << made.error().debug();
    EXPECT_EQ(vm.is_faulted("slow"), c.faulted);
    const auto lines = logs.containing(c.line);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("mod_id=\"slow\""), std::string::npos) << lines[0];
  }
  // Any other failure is not one.
  EXPECT_FALSE(LuaVm::stopped_by_watchdog(vm::ScriptError::runtime("m", "on_generate", "cracked")));
}

// ---- Work a count hook does not see ----------------------------------------------------------

// Loops that fit the server's budget in instructions and in what the engine charged before:
// throwing, switching coroutines, compiling and copying large blocks are paid for now, so each
// runs out of budget. (The C++ build of Lua throws for every error and every yield.)
TEST(Charges, ThrowsSwitchesCompilingAndLargeBlocksArePaidFor) {
  struct Case {
    const char* name;
    const char* body;
  };
  const Case cases[] = {
      {"pcall_error", "for i = 1, 3000000 do pcall(error) end"},
      {"xpcall_error", "local h = function(e) return e end for i = 1, 300000 do xpcall(error, h) end"},
      // A game function refusing is a throw through its native frames, and another when caught.
      {"refused_game_call", "for i = 1, 25000 do pcall(game.get_block, 1) end"},
      {"runtime_error", "local f = function() return nil + 1 end for i = 1, 40000 do pcall(f) end"},
      {"wrapped_coroutine",
       "local co = coroutine.wrap(function() while true do coroutine.yield() end end) "
       "for i = 1, 2000000 do co() end"},
      {"resumed_coroutine",
       "local co = coroutine.create(function() while true do coroutine.yield() end end) "
       "for i = 1, 1500000 do coroutine.resume(co) end"},
      {"load", "local s = string.rep('x=1 ', 100000) for i = 1, 60 do local f = load(s) end"},
      {"large_concatenation", "local s = string.rep('x', 1 << 20) for i = 1, 300 do local t = s .. s end"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The watchdog's clocks stand still: on a busy machine copying 2 MiB blocks can take longer
    // than 250 ms, and what is measured here is units, not time.
    clock::ManualClock clock;
    auto vm = engine_on(clock);
    ASSERT_TRUE(load(vm, "m", std::string("game.register_on_tick(function() ") + c.body + " end)"));
    auto ticked = vm.tick(1);
    ASSERT_TRUE(ticked.has_value());
    ASSERT_EQ(ticked->size(), 1u);
    EXPECT_EQ((*ticked)[0].error, vm::ScriptError::budget_exceeded("m", "on_tick"))
        << (*ticked)[0].error.debug();
  }
}

// Compiling at a mod's loading is paid from an allowance of its own (16 MiB of text); in any
// other entry from the entry's budget.
TEST(Charges, CompilingInitLuaIsPaidFromTheLoadingsAllowance) {
  // 5 MB of statements: 40 million units of compiling, two budgets.
  std::string big;
  for (int i = 0; i < 500000; ++i) big += "x = 1 -- \n";
  auto vm = make_engine();
  auto r = load(vm, "big", big);
  EXPECT_TRUE(r.has_value()) << r.error().debug();
  lua_pushlstring(vm.state(), big.data(), big.size());
  lua_setglobal(vm.state(), "BIG");
  ASSERT_TRUE(load(vm, "ticker", "game.register_on_tick(function() load(BIG) end)"));
  auto ticked = vm.tick(1);
  ASSERT_TRUE(ticked.has_value());
  ASSERT_EQ(ticked->size(), 1u);
  EXPECT_EQ((*ticked)[0].error, vm::ScriptError::budget_exceeded("ticker", "on_tick"));
}

// ---- The collector ---------------------------------------------------------------------------

constexpr std::uint64_t kMemory = 32ull << 20;
// A collection of the whole 32 MiB state costs 8 million units: two of this budget.
constexpr std::uint32_t kBudget = 4'000'000;

// A global `hold(mib)` for the mods loaded afterwards: a table of `mib` MiB made in one
// allocation, so that a hoard is built without garbage (which would force collections while it
// is built).
void give_hold(LuaVm& vm) {
  lua_pushcfunction(vm.state(), [](lua_State* L) -> int {
    lua_createtable(L, static_cast<int>(luaL_checkinteger(L, 1) * 65536), 0);
    return 1;
  });
  lua_setglobal(vm.state(), "hold");
  // The same as one string of `mib` MiB.
  lua_pushcfunction(vm.state(), [](lua_State* L) -> int {
    const std::string text(static_cast<std::size_t>(luaL_checkinteger(L, 1)) << 20, 'x');
    lua_pushlstring(L, text.data(), text.size());
    return 1;
  });
  lua_setglobal(vm.state(), "hold_text");
}

// Holds about 28 MiB of the 32 for as long as it lives.
constexpr const char* kHoard = "hoard = hold(28) ";
// Megabytes of garbage a tick (`base` is 64 KiB), enough to cross the limit over a hoard within a
// tick or two.
constexpr const char* kChurner =
    "local base = ('g'):rep(65536) game.register_on_tick(function() for i = 1, 96 do local s = base .. i end end)";

// Its garbage runs the collector over its hoard again and again: every cycle marks the hoard, and
// each step is charged to the allocation that paid for it, its own.
TEST(Memory, AHoarderWhoseGarbageRunsTheCollectorOverItsHoardPaysForIt) {
  auto vm = make_engine(kMemory, kBudget);
  give_hold(vm);
  ASSERT_TRUE(load(vm, "a_guard", R"(game.register_on_place(function() return "no building here" end))"));
  ASSERT_TRUE(load(vm, "hog", std::string(kHoard) + kChurner));
  ASSERT_TRUE(vm.freeze());
  const auto faults = run_until_faults(vm, 20).faults;
  ASSERT_EQ(faults.size(), 1u);
  EXPECT_EQ(faults[0].error, vm::ScriptError::budget_exceeded("hog", "on_tick"));
  EXPECT_TRUE(vm.is_faulted("hog"));
  vm::PlaceArgs args;
  args.player = test::player(1);
  EXPECT_EQ(vm.place(args).refusal, "no building here");
}

TEST(Memory, CollectionsForcedInTwentyOfFortyTicksReleaseTheModHoldingTheMost) {
  LogCapture logs;
  // A budget whose tick allowance the churner's bills (the forced collections, the collector's
  // marking its blocks bring on) leave standing.
  auto vm = make_engine(kMemory, 200'000'000);
  give_hold(vm);
  ASSERT_TRUE(load(vm, "hog", "hoard = hold(25)"));
  // A block larger than the room the hoard leaves, made in one call: the limit forces a collection.
  ASSERT_TRUE(load(vm, "churner", R"(
    local base = ("c"):rep(1 << 20)
    game.register_on_tick(function() local s = base:rep(3) end)
  )"));
  ASSERT_TRUE(vm.freeze());
  const auto [released_at, faults] = run_until_faults(vm, 60);
  if (!faults.empty()) {
    ASSERT_EQ(faults.size(), 1u);
    EXPECT_EQ(faults[0].error, vm::ScriptError::out_of_memory("hog", "20 of 40 ticks"));
  }
  // The churner forces one every tick; the hoard is released once twenty did.
  EXPECT_EQ(released_at, 20);
  EXPECT_FALSE(vm.is_faulted("churner"));
  EXPECT_EQ(logs.containing("after the memory limit forced collections in 20 of the last 40 ticks").size(),
            1u);
  EXPECT_LT(vm.memory_used(), kMemory / 4);
  for (int tick = 0; tick < 5; ++tick) EXPECT_TRUE(run_tick(vm).empty());
}

// Ordinary garbage: 2,000 small tables a tick, about half a megabyte.
constexpr const char* kGarbage =
    "game.register_on_tick(function() for i = 1, 2000 do local t = { x = i, y = i, name = 'n' .. i } end end)";

// The collector starts a cycle at the latest halfway between the heap it left and the limit, and
// paces it to end before the limit: a mod holding 60% of the memory and making ordinary garbage
// forces no collection (one would cost it two budgets) and runs on.
TEST(Memory, AModHoldingSixtyPercentWithOrdinaryGarbageRunsOn) {
  LogCapture logs;
  auto vm = make_engine(kMemory, kBudget);
  give_hold(vm);
  ASSERT_TRUE(load(vm, "holder", std::string("hoard = hold(19) ") + kGarbage));
  ASSERT_TRUE(vm.freeze());
  for (int tick = 1; tick <= 200; ++tick) {
    const auto faults = run_tick(vm);
    ASSERT_TRUE(faults.empty()) << "tick " << tick << ": " << faults[0].error.debug();
  }
  EXPECT_FALSE(vm.is_faulted("holder"));
  EXPECT_TRUE(logs.containing("disabling mod").empty());
}

// Each step of the collector is charged to the allocations that pay for it: the same garbage
// costs more beside a heap the collector has to mark (a table of 18 MiB of slots) than beside one
// of as many bytes it only sweeps (a string), whose cycles come as often.
TEST(Memory, TheCollectorsStepsAreChargedToTheAllocationsThatPayForThem) {
  const auto units_over = [](const char* hoard) {
    auto vm = make_engine(kMemory, kBudget);
    give_hold(vm);
    EXPECT_TRUE(load(vm, "hog", hoard));
    EXPECT_TRUE(load(vm, "churner", kGarbage));
    EXPECT_TRUE(vm.freeze());
    for (int tick = 0; tick < 100; ++tick) EXPECT_TRUE(run_tick(vm).empty());
    return units_of(vm, "churner", "on_tick");
  };
  // 1.2 million slots to mark every cycle, about 100,000 units of marking a tick.
  const std::uint64_t beside_slots = units_over("hoard = hold(18)");
  const std::uint64_t beside_a_string = units_over("hoard = hold_text(18)");
  EXPECT_GT(beside_slots, beside_a_string + 5'000'000);
}

// A cycle's steps are paid in the tick that runs them, not spread over the bytes before it: with a
// cycle due at the churner's first bytes (the garbage before it made outside any entry), the tick
// that runs the whole cycle over the hoard pays for all of its marking.
TEST(Memory, TheTickThatRunsACyclePaysForItsWholeMarking) {
  auto vm = make_engine(kMemory, 200'000'000);
  give_hold(vm);
  ASSERT_TRUE(load(vm, "hog", "hoard = hold(18)"));
  ASSERT_TRUE(load(vm, "churner",
                   "game.register_on_tick(function() for i = 1, 40000 do local t = { x = i } end end)"));
  ASSERT_TRUE(vm.freeze());
  lua_State* L = vm.state();
  lua_gc(L, LUA_GCCOLLECT);  // the collector knows the hoard it marks
  const budget::Budget& b = budget::of(L);
  const std::uint64_t marking = b.collector.live_work * budget::kStepWork64ths / 64;
  ASSERT_GT(marking, 3'000'000u);  // 1.2 million slots
  while (b.used + 4096 < b.collector.threshold) {
    lua_createtable(L, 0, 1);
    lua_pop(L, 1);
  }
  vm.clear_hook_times();
  const std::uint64_t before = b.collector.threshold;
  ASSERT_TRUE(run_tick(vm).empty());
  EXPECT_NE(b.collector.threshold, before);  // the cycle ended in the tick
  EXPECT_GE(units_of(vm, "churner", "on_tick"), marking);
}

// A collection the limit forces is billed to the mods by what each allocated since the last cycle
// ended, each at most a quarter of a budget: a mod that allocates past the limit over another's
// hoard, alone since the last cycle, pays the collection (before, only the mod holding the most
// paid, and this one paid nothing).
TEST(Memory, AForcedCollectionIsBilledByWhatEachModAllocatedSinceTheLastCycle) {
  constexpr std::uint32_t kServerBudget = 20'000'000;
  auto vm = make_engine(kMemory, kServerBudget);
  give_hold(vm);
  ASSERT_TRUE(load(vm, "hog", "hoard = hold(27)"));
  ASSERT_TRUE(load(vm, "burst", R"(
    local base = ("b"):rep(1 << 20)
    game.register_on_tick(function() local s = base:rep(3) end)
  )"));
  ASSERT_TRUE(vm.freeze());
  lua_gc(vm.state(), LUA_GCCOLLECT);  // a cycle ends: nobody has allocated since
  vm.clear_hook_times();
  const auto faults = run_tick(vm);
  EXPECT_TRUE(faults.empty());
  // The collection of the whole state (8.5 million units) is all its own, held to a quarter of
  // the budget, besides its own work and the collector's steps its allocations pay for.
  const std::uint64_t units = units_of(vm, "burst", "on_tick");
  EXPECT_GE(units, kServerBudget / 4);
  EXPECT_FALSE(vm.is_faulted("burst"));
  EXPECT_FALSE(vm.is_faulted("hog"));
}

}  // namespace
}  // namespace ostrel_core::script
