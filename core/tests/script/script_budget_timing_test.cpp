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
#include "script/budget.hpp"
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

// `n` small tables of two fields each, made outside any budget, in lists of a thousand: a heap
// the collector has to mark at every cycle, a step at a time. (One flat list of them all would
// be marked in one step, which no budget interrupts; budget.hpp says so.)
int small_tables(lua_State* L) {
  const lua_Integer n = luaL_checkinteger(L, 1);
  constexpr lua_Integer kPerList = 1000;
  lua_createtable(L, static_cast<int>(n / kPerList + 1), 0);
  for (lua_Integer i = 0; i < n; ++i) {
    if (i % kPerList == 0) {
      lua_createtable(L, static_cast<int>(kPerList), 0);
      lua_pushvalue(L, -1);
      lua_rawseti(L, -3, i / kPerList + 1);
    }
    lua_createtable(L, 0, 2);
    lua_pushinteger(L, i);
    lua_setfield(L, -2, "x");
    lua_pushinteger(L, -i);
    lua_setfield(L, -2, "y");
    lua_rawseti(L, -2, i % kPerList + 1);
    if (i % kPerList == kPerList - 1 || i == n - 1) lua_pop(L, 1);
  }
  return 1;
}

// Garbage of small tables, made outside any budget, until the state is `short_of` bytes short of
// where the collector's next cycle starts.
int garbage_until_cycle(lua_State* L) {
  const auto short_of = static_cast<std::uint64_t>(luaL_checkinteger(L, 1));
  const budget::Budget& b = budget::of(L);
  while (b.used + short_of < b.collector.threshold) {
    lua_createtable(L, 0, 1);
    lua_pushinteger(L, 1);
    lua_setfield(L, -2, "x");
    lua_pop(L, 1);
  }
  return 0;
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
    // Generation functions that work outside a chunk's generator.
    {"map_noise",
     "local m = game.map({ name = 'a', side = 256 }) game.register_on_tick(function() while true do "
     "m:noise({ octaves = 8 }) end end)"},
    {"map_fill",
     "local m = game.map({ name = 'a', side = 256 }) local d = game.density({ op = 'add', a = { op = 'noise', "
     "octaves = 2 }, b = { op = 'mul', a = { op = 'x' }, b = { op = 'z' } } }) "
     "game.register_on_tick(function() while true do m:fill(d) end end)"},
    {"map_blur",
     "local m = game.map({ name = 'a', side = 256 }) game.register_on_tick(function() while true do m:blur(16) "
     "end end)"},
    {"map_offset_and_clamp",
     "local m = game.map({ name = 'a', side = 256 }) game.register_on_tick(function() while true do "
     "m:offset(1) m:clamp(-5, 5) end end)"},
    {"map_combine",
     "local m = game.map({ name = 'a', side = 256 }) local o = game.map({ name = 'b', side = 256 }) "
     "game.register_on_tick(function() while true do m:combine(o, 'max') end end)"},
    {"map_heightmap",
     "local m = game.map({ name = 'a', side = 64 }) game.register_on_tick(function() local i = 0 while true do "
     "i = i + 1 m:heightmap({ x = i % 64, z = 0 }) end end)"},
    {"new_maps",
     "game.register_on_tick(function() local i = 0 while true do i = i + 1 game.map({ name = 'a', side = 256 + "
     "i % 2 }) end end)"},
    {"noise_heightmap",
     "game.register_on_tick(function() local i = 0 while true do i = i + 1 game.noise_heightmap({ x = i, y = 0, "
     "z = 0, seed = 1 }, { octaves = 8 }) end end)"},
    // 256 noise nodes of different streams: the memo plan compares every pair.
    {"density_compile",
     "local i = 0 local function tree(n) if n == 1 then i = i + 1 return { op = 'noise', stream = 's' .. i } end "
     "return { op = 'add', a = tree(n // 2), b = tree(n - n // 2) } end local t = tree(256) "
     "game.register_on_tick(function() while true do game.density(t) end end)"},
    {"density_at",
     "local d = game.density({ op = 'add', a = { op = 'noise', octaves = 8 }, b = { op = 'contour', octaves = 4 "
     "} }) game.register_on_tick(function() local i = 0 while true do i = i + 1 d:at(i, 0, 0, 1) end end)"},
    {"density_bounds",
     "local i = 0 local function tree(n) if n == 1 then i = i + 1 return { op = 'noise', stream = 's' .. i, "
     "octaves = 1, frequency = 0.09 } end return { op = 'add', a = tree(n // 2), b = tree(n - n // 2) } end "
     "local d = game.density(tree(200)) "
     "game.register_on_tick(function() local i = 0 while true do i = i + 1 "
     "d:bounds({ x = i, y = 0, z = 0, seed = 1 }) end end)"},
    {"schematic",
     "local t = {} for i = 1, 4000 do t[i] = { i % 16, i // 16 % 16, i // 256, 1, 134217727 } end "
     "game.register_on_tick(function() while true do game.schematic(t) end end)"},
    {"schematic_shapes",
     "local s = { { kind = 'ellipsoid', centre = { 0, 0, 0 }, radii = { 12, 8, 12 }, material = 1 }, "
     "{ kind = 'path', points = { { 0, 0, 0, 2 }, { 20, 5, 20, 3 } }, material = 1 } } "
     "game.register_on_tick(function() while true do game.schematic_shapes(s) end end)"},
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
      if (heap > 0) {
        // As after any cycle over it: the collector knows the heap it marks, and the garbage that
        // brings the next cycle is all but made, so that the tick's starts it and pays its steps.
        lua_gc(L, LUA_GCCOLLECT);
        lua_pushcfunction(L, garbage_until_cycle);
        lua_pushinteger(L, 1 << 20);
        EXPECT_EQ(lua_pcall(L, 1, 0, 0), LUA_OK);
      }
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

// A generator's whole budget spent on any of the chunk buffer's fills (their density programs
// evaluated, each block or cell visited, a scatter's squares and structures) takes at most three
// times what one spent on plain instructions takes. The programs are the costliest of their kind:
// the most octaves, a surface through every block for the detailed fills.
TEST(BudgetTimes, AWholeGeneratorBudgetOfAnyFillTakesAtMostThreeTimesOneOfPlainInstructions) {
  if (test::kSlowBuild) GTEST_SKIP() << "times of a sanitizer or assertion build";
  struct Row {
    const char* name;
    const char* body;  // the generator's body, given `buf`; runs until stopped
  };
  // D: noise through every block; N: 3D noise of 16 octaves; P: the ground plane's; C: a contour;
  // A: 200 operations of arithmetic; Y: a surface across the chunk; E: 200 noise operations whose
  // bounds prove the chunk empty (each bound at its costliest, 64 lattice cells).
  constexpr const char* kSetup =
      "game.register_block({ id = 'stone' }) game.register_fluid({ id = 'water', material = 'm:stone' }) "
      "D = game.density({ op = 'noise', octaves = 16, frequency = 0.9 }) "
      "N = game.density({ op = 'noise', octaves = 16 }) "
      "P = game.density({ op = 'noise2', octaves = 16 }) "
      "C = game.density({ op = 'contour', octaves = 16 }) "
      "local function tree(n) if n == 1 then return { op = 'x' } end return { op = 'add', a = tree(n // 2), "
      "b = tree(n - n // 2) } end A = game.density(tree(100)) "
      "Y = game.density({ op = 'sub', a = { op = 'const', value = 8 }, b = { op = 'y' } }) "
      "local i = 0 local function tree(n) if n == 1 then i = i + 1 return { op = 'noise', stream = 's' .. i, "
      "octaves = 1, frequency = 0.09 } end return { op = 'add', a = tree(n // 2), b = tree(n - n // 2) } end "
      "E = game.density({ op = 'sub', a = tree(200), b = { op = 'const', value = 1000 } }) "
      "S = game.schematic({ { 0, 0, 0, 2, 134217727 }, { 0, 1, 0, 2, 134217727 }, { 0, 2, 0, 2, 134217727 } }) ";
  const Row rows[] = {
      {"fill_all", "while true do buf:fill_all(2) end"},
      {"fill_density_bounded_empty", "while true do buf:fill_density(E, 2) end"},
      {"fill_density_arithmetic", "while true do buf:fill_density(A, 2) end"},
      {"fill_density_noise", "while true do buf:fill_density(N, 2) end"},
      {"fill_density_noise2", "while true do buf:fill_density(P, 2) end"},
      {"fill_density_contour", "while true do buf:fill_density(C, 2) end"},
      {"fill_density_smooth", "while true do buf:fill_density(D, 2, { detail = 'smooth' }) end"},
      {"fill_density_sampled", "while true do buf:fill_density(D, 2, { detail = 'sampled' }) end"},
      {"fill_palette",
       "local b = {} for i = 1, 16 do b[i] = { above = i / 16 - 0.5, material = 2 } end "
       "while true do buf:fill_palette(D, b, { detail = 'smooth' }) end"},
      {"fill_layers",
       "local l = {} for i = 1, 64 do l[i] = { material = 2, code = -1, from = i, to = i + 1 } end "
       "while true do buf:fill_layers(D, Y, l) end"},
      {"fill_cover", "buf:fill_density(Y, 2) while true do buf:fill_cover(2, { cells = 9, take = D }) end"},
      // The same fills once the chunk holds cells.
      {"fill_density_expanded",
       "buf:set_subnode(0, 0, 0, 0, 0, 0, 2) while true do buf:fill_density(D, 2) end"},
      {"fill_cover_expanded",
       "buf:fill_density(Y, 2) buf:set_subnode(0, 0, 0, 0, 0, 0, 2) while true do buf:fill_cover(2, { cells = 9 }) "
       "end"},
      {"fill_fluid_below_expanded",
       "buf:fill_density(D, 2, { detail = 'smooth' }) while true do buf:fill_fluid_below(16, 'm:water') end"},
      {"fill_fluid_terraced_expanded",
       "buf:fill_density(D, 2, { detail = 'smooth' }) while true do buf:fill_fluid_terraced({ level = N, fluid = "
       "'m:water' }) end"},
      {"fill_below_heightmap",
       "local h = game.flat_heightmap(8) while true do buf:fill_below_heightmap(h, 2) end"},
      {"fill_fluid_below", "while true do buf:fill_fluid_below(16, 'm:water') end"},
      {"fill_fluid_terraced", "while true do buf:fill_fluid_terraced({ level = N, fluid = 'm:water' }) end"},
      {"scatter",
       "local w = game.density({ op = 'sub', a = { op = 'noise', frequency = 0.5, octaves = 16 }, b = { op = 'y' } "
       "}) while true do buf:scatter({ depth = w, schematics = { S }, cell = 1 }) end"},
  };
  const auto prepare = [](const char* body) {
    return [body] {
      Ready r;
      r.vm.emplace(make_engine());
      const std::string init =
          std::string(kSetup) + "game.register_on_generate(function(buf) " + body + " end)";
      auto loaded = r.vm->load_mod("m", init, "mods/m");
      EXPECT_TRUE(loaded) << loaded.error().debug();
      EXPECT_TRUE(r.vm->freeze());
      const std::pair<std::string, std::uint8_t> water[] = {{"m:water", 1}};
      r.vm->set_fluid_ids(water);
      return r;
    };
  };
  const auto generate = [](Ready& r) {
    auto got = r.vm->generate_chunk("overworld", 7, {0, 0, 0}, material::kAir);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), vm::ScriptError::budget_exceeded("m", "on_generate")) << got.error().debug();
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto [plain, spent] =
        alternating(5, prepare("local x = 0 while true do x = x + 1 end"), prepare(row.body), generate);
    RecordProperty(row.name, std::to_string(spent.count() / plain.count()));
    EXPECT_LE(spent.count(), 3 * plain.count()) << row.name << ": " << spent.count() << " ms against "
                                                << plain.count() << " ms of plain instructions";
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
