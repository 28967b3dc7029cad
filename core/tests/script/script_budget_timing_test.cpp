// Times compared within one run, never against a stated figure: a whole budget spent on any
// charged kind of work takes at most three times what one spent on plain instructions takes,
// and reading back what mods registered grows with the count, not its square. Each kind is timed
// against plain instructions in alternating rounds on the thread's processor time, the best of
// five of each, so that a busy machine slows both alike. Skipped in the sanitizer and assertion
// builds, whose slowdowns differ from kind to kind.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

#include <lua5.4/lua.hpp>

#include "base/clock.hpp"
#include "script/api/media.hpp"
#include "script/lua_vm/lua_vm.hpp"
#include "support/alternating.hpp"
#include "support/script_engine.hpp"
#include "support/slow_build.hpp"
#include "support/temp_dir.hpp"

namespace ostrel_core::script {
namespace {

using lua_vm::LuaVm;
using test::load;
using test::make_engine;
using test::alternating;
using test::Millis;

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

// A list of `n` small tables of two fields each, made outside any budget: a heap the collector
// has to mark at every cycle.
int small_tables(lua_State* L) {
  const lua_Integer n = luaL_checkinteger(L, 1);
  lua_createtable(L, static_cast<int>(n), 0);
  for (lua_Integer i = 1; i <= n; ++i) {
    lua_createtable(L, 0, 2);
    lua_pushinteger(L, i);
    lua_setfield(L, -2, "x");
    lua_pushinteger(L, -i);
    lua_setfield(L, -2, "y");
    lua_rawseti(L, -2, i);
  }
  return 1;
}

struct Kind {
  const char* name;
  const char* init;  // the mod's init.lua: registers an on_tick handler that runs until stopped
  std::uint64_t memory = test::kServerMemoryLimit;
  int heap = 0;  // small tables the global `heap` holds, made outside any budget before the mod loads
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
    // Holds 80 of 96 MiB; its garbage forces collections of the whole state.
    {"forced_collection",
     "hoard = hold(80) local base = ('g'):rep(65536) game.register_on_tick(function() local i = 0 while true do "
     "i = i + 1 local s = base .. i end end)",
     96ull << 20},
    // The collector's steps over a heap of 1.5 million small tables (about 170 MiB of 256): every
    // cycle marks them all, paid for by the garbage that runs it.
    {"collector_steps", "game.register_on_tick(function() while true do local t = { x = 1 } end end)",
     test::kServerMemoryLimit, 1'500'000},
    // Library functions whose work grows with their arguments.
    {"string_format",
     "game.register_on_tick(function() local i = 0 while true do i = i + 1 local s = string.format('%d:%s:%5.2f', "
     "i, 'name', i / 3) end end)"},
    {"string_rep_large",
     "game.register_on_tick(function() while true do local s = string.rep('x', 1 << 24) end end)"},
    {"string_rep_small",
     "game.register_on_tick(function() while true do local s = string.rep('ab', 40, ',') end end)"},
    {"gsub",
     "local s = string.rep('key=value; ', 400) game.register_on_tick(function() while true do "
     "local t = s:gsub('(%w+)=(%w+)', '%2=%1') end end)"},
    {"table_concat",
     "local t = {} for i = 1, 10000 do t[i] = 'item' .. i end game.register_on_tick(function() while true do "
     "local s = table.concat(t, ',') end end)"},
    {"table_sort",
     "local t = {} game.register_on_tick(function() while true do for i = 1, 2000 do t[i] = (i * 7919) % 2003 "
     "end table.sort(t) end end)"},
    {"plain_find",
     "local s = string.rep('a', 1 << 20) local p = string.rep('a', (1 << 19) - 1) .. 'b' "
     "game.register_on_tick(function() while true do s:find(p, 1, true) end end)"},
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
  const auto prepare = [&](const char* init, std::uint64_t memory, int heap) {
    return [&dir, init, memory, heap] {
      Ready r;
      r.vm.emplace(make_engine(memory));
      lua_State* L = r.vm->state();
      lua_pushcfunction(L, hold);
      lua_setglobal(L, "hold");
      if (heap > 0) {
        lua_pushcfunction(L, small_tables);
        lua_pushinteger(L, heap);
        EXPECT_EQ(lua_pcall(L, 1, 1, 0), LUA_OK);
        lua_setglobal(L, "heap");
      }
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
  for (const auto& k : kKinds) {
    SCOPED_TRACE(k.name);
    const auto [plain, spent] =
        alternating(5, prepare(kPlain, test::kServerMemoryLimit, 0), prepare(k.init, k.memory, k.heap), tick);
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
          // Twice the server's budget: 32000 skies with their tables and the collector's work over
          // them cost more than one (about 700 units a sky), and this test times reading back.
          3, [] { return make_engine(test::kServerMemoryLimit, 2 * test::kServerBudget); },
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
