// Times compared within one run, never against a stated figure: a whole budget spent on any
// charged kind of work takes at most three times what one spent on plain instructions takes,
// and reading back what mods registered grows with the count, not its square. Skipped in the
// sanitizer and assertion builds, whose slowdowns differ from kind to kind.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

#include <lua5.4/lua.hpp>

#include "script/api/media.hpp"
#include "script/lua_vm/lua_vm.hpp"
#include "support/script_engine.hpp"
#include "support/slow_build.hpp"
#include "support/temp_dir.hpp"

namespace ostrel_core::script {
namespace {

using lua_vm::LuaVm;
using test::load;
using test::make_engine;
using Millis = std::chrono::duration<double, std::milli>;

// The shortest of `runs` runs of `work`, each timed alone; `prepare` runs untimed before each.
template <class Prepare, class Work>
Millis shortest(int runs, Prepare prepare, Work work) {
  Millis best = Millis::max();
  for (int i = 0; i < runs; ++i) {
    auto state = prepare();
    const auto started = std::chrono::steady_clock::now();
    work(state);
    best = std::min<Millis>(best, std::chrono::steady_clock::now() - started);
  }
  return best;
}

// A table of `mib` MiB made in one allocation (a hoard built without garbage).
int hold(lua_State* L) {
  lua_createtable(L, static_cast<int>(luaL_checkinteger(L, 1) * 65536), 0);
  return 1;
}

struct Kind {
  const char* name;
  const char* init;  // the mod's init.lua: registers an on_tick handler that runs until stopped
  std::uint64_t memory = test::kServerMemoryLimit;
};

// Each handler works until the budget stops it.
constexpr Kind kKinds[] = {
    {"pcall_error", "game.register_on_tick(function() while true do pcall(error) end end)"},
    {"xpcall_error",
     "local h = function(e) return e end game.register_on_tick(function() while true do xpcall(error, h) end end)"},
    {"refused_game_call", "game.register_on_tick(function() while true do pcall(game.get_block, 1) end end)"},
    {"runtime_error",
     "local f = function() return nil + 1 end game.register_on_tick(function() while true do pcall(f) end end)"},
    {"error_with_a_table",
     "local t = {} game.register_on_tick(function() while true do pcall(error, t) end end)"},
    {"wrapped_coroutine",
     "game.register_on_tick(function() local co = coroutine.wrap(function() while true do coroutine.yield() end "
     "end) while true do co() end end)"},
    {"resumed_coroutine",
     "game.register_on_tick(function() local co = coroutine.create(function() while true do coroutine.yield(1, "
     "2) end end) while true do coroutine.resume(co) end end)"},
    {"coroutine_that_fails",
     "game.register_on_tick(function() while true do coroutine.resume(coroutine.create(error)) end end)"},
    {"made_coroutines",
     "game.register_on_tick(function() while true do local co = coroutine.create(print) end end)"},
    {"load",
     "local s = string.rep('x=1 ', 100000) game.register_on_tick(function() while true do load(s) end end)"},
    {"load_of_a_table",
     "local s = 'return {' .. string.rep('1,', 200000) .. '}' game.register_on_tick(function() while true do "
     "load(s) end end)"},
    {"failed_load", "game.register_on_tick(function() while true do pcall(load, ')') end end)"},
    {"require", "game.register_on_tick(function() while true do require('lib') end end)"},
    {"large_concatenation",
     "local s = string.rep('x', 1 << 20) game.register_on_tick(function() while true do local t = s .. s end "
     "end)"},
    {"grown_tables",
     "game.register_on_tick(function() while true do local t = {} for i = 1, 100000 do t[i] = i end end end)"},
    {"grown_hash_parts",
     "game.register_on_tick(function() while true do local t = {} for i = 1, 50000 do t[i * 1000003] = i end "
     "end end)"},
    {"collectgarbage",
     "local keep = {} for i = 1, 100000 do keep[i] = {i} end game.register_on_tick(function() while true do "
     "collectgarbage() end end)"},
    // Holds 80 of 96 MiB; its garbage forces a collection of the whole state, charged to it.
    {"forced_collection",
     "hoard = hold(80) local base = ('g'):rep(65536) game.register_on_tick(function() local i = 0 while true do "
     "i = i + 1 local s = base .. i end end)",
     96ull << 20},
};

constexpr const char* kPlain =
    "game.register_on_tick(function() local x = 0 while true do x = x + 1 end end)";

// A fresh engine with one mod from `init`, ready to tick; its directory holds lib.lua (100 KB).
struct Ready {
  std::optional<LuaVm> vm;
};

TEST(BudgetTimes, AWholeBudgetOfAnyChargedKindTakesAtMostThreeTimesOneOfPlainInstructions) {
  if (test::kSlowBuild) GTEST_SKIP() << "times of a sanitizer or assertion build";
  test::TempDir dir;
  {
    std::string lib;
    for (int i = 0; i < 25000; ++i) lib += "x=1 ";
    std::ofstream(dir / "lib.lua") << lib;
  }
  const auto prepare = [&](const char* init, std::uint64_t memory) {
    return [&dir, init, memory] {
      Ready r;
      r.vm.emplace(make_engine(memory));
      lua_pushcfunction(r.vm->state(), hold);
      lua_setglobal(r.vm->state(), "hold");
      auto loaded = r.vm->load_mod("m", init, dir.path().string());
      EXPECT_TRUE(loaded) << loaded.error().debug();
      EXPECT_TRUE(r.vm->freeze());
      return r;
    };
  };
  const auto tick = [](Ready& r) {
    auto ticked = r.vm->tick(1);
    ASSERT_TRUE(ticked.has_value());
    ASSERT_EQ(ticked->size(), 1u);
    EXPECT_EQ((*ticked)[0].error, vm::ScriptError::budget_exceeded("m", "on_tick"))
        << (*ticked)[0].error.debug();
  };
  const Millis plain = shortest(3, prepare(kPlain, test::kServerMemoryLimit), tick);
  for (const auto& k : kKinds) {
    SCOPED_TRACE(k.name);
    const Millis spent = shortest(2, prepare(k.init, k.memory), tick);
    RecordProperty(k.name, std::to_string(spent.count() / plain.count()));
    EXPECT_LE(spent.count(), 3 * plain.count())
        << k.name << ": " << spent.count() << " ms against " << plain.count() << " ms of plain instructions";
  }
}

// Registering 16n of one kind and reading them back takes about sixteen times what n take, not
// 256 times. The span is wide so that a step of the memory's hierarchy (seen here: the skies of
// 8000 to 16000 entries took 3.4 times as long, then 2.2 times to 32000) is not taken for a square.
TEST(BudgetTimes, ReadingBackWhatModsRegisteredGrowsWithTheCount) {
  if (test::kSlowBuild) GTEST_SKIP() << "times of a sanitizer or assertion build";
  struct Case {
    const char* name;
    const char* per_entry;  // registers entry `i`
    std::function<std::size_t(const LuaVm&)> read;
  };
  const Case cases[] = {
      {"skies",
       "game.register_sky({ domain = 'd' .. i, day_length_ticks = 24000, keyframes = { { time = 0, sky = { 0, 0, 0 "
       "}, sun = { 1, 1, 1 }, intensity = 1 } } })",
       [](const LuaVm& vm) { return media::registered_skies(vm).size(); }},
      {"actions", "game.register_action({ id = 'a' .. i, description = 'an action' })",
       [](const LuaVm& vm) { return media::registered_actions(vm).size(); }},
      {"settings", "game.register_setting({ id = 's' .. i, name = 'a setting' })",
       [](const LuaVm& vm) { return vm.registered_settings().size(); }},
  };
  constexpr int kCount = 2000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto timed = [&](int n) {
      const std::string init = "for i = 1, " + std::to_string(n) + " do " + c.per_entry + " end";
      return shortest(
          3, [] { return make_engine(); },
          [&](LuaVm& vm) {
            ASSERT_TRUE(load(vm, "m", init));
            ASSERT_TRUE(vm.freeze());
            EXPECT_EQ(c.read(vm), static_cast<std::size_t>(n));
          });
    };
    // Sixteen times the entries: linear reading takes about sixteen times as long, quadratic 256;
    // the bound is their geometric mean.
    const Millis once = timed(kCount);
    const Millis sixteen_times = timed(16 * kCount);
    EXPECT_LT(sixteen_times.count(), 64 * once.count())
        << c.name << ": " << kCount << " took " << once.count() << " ms, " << 16 * kCount << " took "
        << sixteen_times.count() << " ms";
  }
}

}  // namespace
}  // namespace ostrel_core::script
