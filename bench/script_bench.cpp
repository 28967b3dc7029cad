// The cost of one hook dispatch to one trivial handler, of the instruction budget's count hook,
// of charging native work (string-heavy code and pattern matching in an engine entry against
// the same code on the stock library), and the time each runaway one-liner takes to end.

#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <lua5.4/lua.hpp>
#include <optional>
#include <string>

#include "base/clock.hpp"
#include "script/api/media.hpp"
#include "script/api/readers.hpp"
#include "script/budget.hpp"
#include "script/lua_vm/lua_vm.hpp"
#include "script/lua_vm/ref.hpp"
#include "support/runaways.hpp"

namespace {

using ostrel_core::script::lua_vm::LuaVm;

constexpr std::uint64_t kScriptBenchMemoryLimit = 268'435'456;
constexpr std::uint32_t kScriptBenchBudget = 20'000'000;

// A watchdog judge whose time never passes: the figures below measure what the budget buys,
// which a slow machine could otherwise see cut short by the watchdog.
const ostrel_core::clock::ManualClock& standing() {
  static const ostrel_core::clock::ManualClock clock;
  return clock;
}

LuaVm engine_with(const char* init) {
  auto vm = LuaVm::create(kScriptBenchMemoryLimit, kScriptBenchBudget);
  if (!vm) std::abort();
  if (!vm->load_mod("m", init, "mods/m")) std::abort();
  return std::move(*vm);
}

// run_hook over a list of one mod whose handler returns nothing: reading the list, the faulted
// set look-up, arming and disarming the budget, the protected call and reading the answer.
void BM_DispatchOneTrivialHandler(benchmark::State& state) {
  auto vm = engine_with("game.register_on_place(function(e) end)");
  const std::array<std::uint8_t, 32> player{};
  auto event = vm.hook_event(player);
  if (!event) std::abort();
  for (auto _ : state) {
    auto out = vm.run_hook("on_place", "ostrel.placers", *event);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_DispatchOneTrivialHandler);

// A loop of about 4,096,000 instructions (1000 hook firings when armed), run with and without
// the budget. The difference over 1000 is the budget's cost per firing; it includes the trap
// Lua takes on every instruction while any count hook is set.
constexpr int kRounds = 4'096'000;
constexpr double kFirings = kRounds / 4096.0;

void run_loop(benchmark::State& state, bool armed) {
  auto vm = engine_with("function spin(n) for i = 1, n do end end");
  lua_State* L = vm.state();
  for (auto _ : state) {
    if (!vm.push_environment("m")) std::abort();
    lua_getfield(L, -1, "spin");
    lua_remove(L, -2);
    lua_pushinteger(L, kRounds);
    if (armed) {
      if (!vm.call_entry("m", "bench", 1)) std::abort();
    } else if (lua_pcall(L, 1, 1, 0) != LUA_OK) {
      std::abort();
    }
    lua_pop(L, 1);
  }
  state.counters["per_firing"] =
      benchmark::Counter(kFirings * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_LoopWithBudget(benchmark::State& state) { run_loop(state, true); }
void BM_LoopWithoutBudget(benchmark::State& state) { run_loop(state, false); }
BENCHMARK(BM_LoopWithBudget)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoopWithoutBudget)->Unit(benchmark::kMillisecond);

// Arming and disarming alone, per entry, as the engine's call_entry does them: a tick's entry of
// a mod, timed on the pace clock at both ends, in a state allocating through the budget.
void BM_ArmAndDisarm(benchmark::State& state) {
  namespace budget = ostrel_core::script::budget;
  budget::Budget b;
  b.memory_limit = kScriptBenchMemoryLimit;
  b.engine_budget = kScriptBenchBudget;
  lua_State* L = lua_newstate(budget::limited_alloc, &b);
  if (L == nullptr) std::abort();
  b.main = L;
  const budget::Owner mod = 1;
  for (auto _ : state) {
    const budget::Entry outer =
        budget::arm(L, b, kScriptBenchBudget, mod, budget::Kind::Tick, b.pace_clock->now());
    benchmark::DoNotOptimize(budget::disarm(L, b, outer, b.pace_clock->now()));
  }
  lua_close(L);
}
BENCHMARK(BM_ArmAndDisarm);

// Reading a block position ({x, y, z} and no domain) from a mod's table, as get_block and
// set_block do on every call.
void BM_ReadBlockPosition(benchmark::State& state) {
  auto vm = engine_with("");
  lua_State* L = vm.state();
  if (luaL_dostring(L, "return {x = 12, y = -40, z = 7}") != LUA_OK) std::abort();
  for (auto _ : state) {
    auto at = ostrel_core::script::readers::block_position(L, -1, "get_block");
    benchmark::DoNotOptimize(at);
  }
  lua_pop(L, 1);
}
BENCHMARK(BM_ReadBlockPosition);

}  // namespace

namespace {

// ---- Charged native work against the stock library -------------------------------------------
// The same Lua function run in an engine entry (every library call charged, patterns on the
// engine's matcher, allocations attributed) and in a plain Lua state with the stock library.

constexpr const char* kStringWork = R"lua(
  function work()
    local parts = {}
    for i = 1, 200 do
      local s = ("item %d of %s"):format(i, "list")
      parts[#parts + 1] = s:upper():sub(2, -2) .. s:rep(2, ",")
    end
    local joined = table.concat(parts, ";")
    return #joined + select("#", joined:byte(1, 64)) + utf8.len(joined)
  end
)lua";

constexpr const char* kPatternWork = R"lua(
  local text = ("the quick (brown) fox, jumps over 42 lazy dogs; key=value pairs: a=1, b=22. "):rep(12)
  function work()
    local n = 0
    n = n + select(2, text:gsub("%a+", "%0"))
    for k, v in text:gmatch("(%w+)=(%w+)") do n = n + #k + #v end
    n = n + (text:find("lazy", 1, true) or 0) + (text:find("%d+") or 0)
    n = n + #(text:match("%b()") or "") + #(text:match("^(.-)fox") or "")
    n = n + select(2, text:gsub("%f[%a]%a", string.upper))
    return n
  end
)lua";

// Calls the global `work` of the state once, unarmed (a stock state).
void call_work(lua_State* L) {
  lua_getglobal(L, "work");
  if (lua_pcall(L, 0, 1, 0) != LUA_OK) std::abort();
  lua_pop(L, 1);
}

void run_in_engine(benchmark::State& state, const char* code) {
  auto vm = engine_with(code);
  lua_State* L = vm.state();
  for (auto _ : state) {
    if (!vm.push_environment("m")) std::abort();
    lua_getfield(L, -1, "work");
    lua_remove(L, -2);
    if (!vm.call_entry("m", "bench", 0)) std::abort();
    lua_pop(L, 1);
  }
}

void run_stock(benchmark::State& state, const char* code) {
  lua_State* L = luaL_newstate();
  luaL_openlibs(L);
  if (luaL_dostring(L, code) != LUA_OK) std::abort();
  for (auto _ : state) call_work(L);
  lua_close(L);
}

void BM_StringWorkCharged(benchmark::State& state) { run_in_engine(state, kStringWork); }
void BM_StringWorkStock(benchmark::State& state) { run_stock(state, kStringWork); }
void BM_PatternsEngineMatcher(benchmark::State& state) { run_in_engine(state, kPatternWork); }
void BM_PatternsStockMatcher(benchmark::State& state) { run_stock(state, kPatternWork); }
BENCHMARK(BM_StringWorkCharged)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StringWorkStock)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PatternsEngineMatcher)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PatternsStockMatcher)->Unit(benchmark::kMicrosecond);

// One backtracking search, the worst case of a matcher: a?^n a^n against a^n.
constexpr const char* kBacktrack = R"lua(
  local s, p = ("a"):rep(16), ("a?"):rep(16) .. ("a"):rep(16)
  function work() return s:find(p) end
)lua";
void BM_BacktrackEngineMatcher(benchmark::State& state) { run_in_engine(state, kBacktrack); }
void BM_BacktrackStockMatcher(benchmark::State& state) { run_stock(state, kBacktrack); }
BENCHMARK(BM_BacktrackEngineMatcher)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BacktrackStockMatcher)->Unit(benchmark::kMicrosecond);

}  // namespace

namespace {

// ---- Runaway one-liners ----------------------------------------------------------------------
// How long each runaway line takes to end with the budget's text: run as init.lua (the load) and
// from an on_tick handler (the tick), in a fresh engine with the server's limits.

void run_runaway(benchmark::State& state, const char* code) {
  const std::string ticker = std::string("game.register_on_tick(function() ") + code + " end)";
  for (auto _ : state) {
    auto vm = LuaVm::create(kScriptBenchMemoryLimit, kScriptBenchBudget);
    if (!vm) std::abort();
    vm->set_watchdog_clock(standing());
    if (vm->load_mod("at_load", code, "mods/at_load")) std::abort();
    if (!vm->load_mod("on_tick", ticker, "mods/on_tick")) std::abort();
    auto ticked = vm->tick(1);
    if (!ticked || ticked->size() != 1) std::abort();
  }
}

const int kRunawaysRegistered = [] {
  for (const auto& r : ostrel_core::test::kRunaways) {
    benchmark::RegisterBenchmark((std::string("BM_RunawayLoadAndTick/") + r.name).c_str(),
                                 [code = r.code](benchmark::State& s) { run_runaway(s, code); })
        ->Unit(benchmark::kMillisecond)
        ->Iterations(3);
  }
  return 0;
}();

}  // namespace

namespace {

// ---- What a whole budget buys ----------------------------------------------------------------
// One on_tick handler spending the server's whole budget on one kind of work, in a fresh engine
// with the server's limits: the time until the budget stops it. Allocating, with the collector's
// work it brings, is charged so that a budget spent on it takes about as long as one spent on
// plain instructions.

struct Spend {
  const char* name;
  const char* body;
};
constexpr Spend kSpends[] = {
    {"instructions", "local x = 0 while true do x = x + 1 end"},
    {"empty_tables", "while true do local t = {} end"},
    {"tables_of_three_fields", "while true do local t = { x = 1, y = 2, z = 3 } end"},
    {"kept_tables", "local keep, i = {}, 0 while true do i = i + 1 keep[i] = {} end"},
    {"closures", "while true do local f = function() end end"},
    {"number_strings", "local i = 0 while true do i = i + 1 local s = 'key' .. i end"},
    {"2.5M_tables_a_tick", "for i = 1, 2500000 do local t = {} end"},
    // Throws and unwinds (the C++ build of Lua throws for every error and every yield).
    {"caught_errors", "while true do pcall(error) end"},
    {"refused_game_calls", "while true do pcall(game.get_block, 1) end"},
    {"wrapped_coroutine_calls",
     "local co = coroutine.wrap(function() while true do coroutine.yield() end end) while true do co() end"},
    {"resumed_coroutines",
     "local co = coroutine.create(function() while true do coroutine.yield() end end) "
     "while true do coroutine.resume(co) end"},
    // Compiling 400 KB of statements, again and again.
    {"loads", "local s = string.rep('x=1 ', 100000) while true do local f = load(s) end"},
    {"large_concatenations", "local s = string.rep('x', 1 << 20) while true do local t = s .. s end"},
};

void spend_budget(benchmark::State& state, const char* body) {
  const std::string ticker = std::string("game.register_on_tick(function() ") + body + " end)";
  std::uint64_t faulted = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::optional<LuaVm> vm;
    if (auto made = LuaVm::create(kScriptBenchMemoryLimit, kScriptBenchBudget)) vm.emplace(std::move(*made));
    if (!vm) std::abort();
    vm->set_watchdog_clock(standing());
    if (!vm->load_mod("m", ticker, "mods/m")) std::abort();
    state.ResumeTiming();
    auto ticked = vm->tick(1);
    if (!ticked) std::abort();
    faulted += ticked->size();
    state.PauseTiming();
    vm.reset();  // the engine's state is closed outside the timing
    state.ResumeTiming();
  }
  state.counters["faulted"] =
      benchmark::Counter(static_cast<double>(faulted), benchmark::Counter::kAvgIterations);
}

const int kSpendsRegistered = [] {
  for (const auto& s : kSpends) {
    benchmark::RegisterBenchmark((std::string("BM_BudgetSpentOn/") + s.name).c_str(),
                                 [body = s.body](benchmark::State& st) { spend_budget(st, body); })
        ->Unit(benchmark::kMillisecond)
        ->Iterations(5);
  }
  return 0;
}();

}  // namespace

namespace {

// ---- Registrations read back -----------------------------------------------------------------
// One mod registering 20,000 of a kind, the registries frozen and the kind read back, as the
// start and --check-mods do: each grows with the count.

struct Registered {
  const char* name;
  const char* per_entry;  // registers entry `i`
  std::size_t (*read)(const LuaVm&);
};
constexpr Registered kRegistered[] = {
    {"skies",
     "game.register_sky({ domain = 'd' .. i, day_length_ticks = 24000, keyframes = { { time = 0, sky = { 0, 0, 0 }, "
     "sun = { 1, 1, 1 }, intensity = 1 } } })",
     [](const LuaVm& vm) { return ostrel_core::script::media::registered_skies(vm).size(); }},
    {"actions", "game.register_action({ id = 'a' .. i, description = 'an action' })",
     [](const LuaVm& vm) { return ostrel_core::script::media::registered_actions(vm).size(); }},
    {"settings", "game.register_setting({ id = 's' .. i, name = 'a setting' })",
     [](const LuaVm& vm) { return vm.registered_settings().size(); }},
};

void register_and_read(benchmark::State& state, const Registered& r) {
  const std::string init = std::string("for i = 1, 20000 do ") + r.per_entry + " end";
  for (auto _ : state) {
    auto vm = LuaVm::create(kScriptBenchMemoryLimit, kScriptBenchBudget);
    if (!vm || !vm->load_mod("m", init, "mods/m") || !vm->freeze()) std::abort();
    if (r.read(*vm) != 20000) std::abort();
  }
}

const int kRegisteredRegistered = [] {
  for (const auto& r : kRegistered) {
    benchmark::RegisterBenchmark((std::string("BM_TwentyThousandRegisteredAndRead/") + r.name).c_str(),
                                 [&r](benchmark::State& s) { register_and_read(s, r); })
        ->Unit(benchmark::kMillisecond);
  }
  return 0;
}();

}  // namespace

namespace {

// ---- Rows that end by the watchdog or the budget ----------------------------------------------
// Work a count hook does not see, each row in a fresh engine with the server's limits and the
// server's clocks (the wall as the watchdog's pace, the thread's processor time as its judge):
// run as an on_tick handler in an open tick, as a generator and as the world pre-pass, the time
// until the row ends. The counter "faulted" is 1 when the row's mod was stopped and disabled.

struct Row {
  const char* name;
  const char* setup;  // run by init.lua first
  const char* body;
};
constexpr Row kRows[] = {
    {"caught_errors", "", "while true do pcall(error) end"},
    {"coroutine_switches", "",
     "local co = coroutine.wrap(function() while true do coroutine.yield() end end) while true do co() end"},
    {"loads", "S = string.rep('x=1 ', 100000)", "while true do local f = load(S) end"},
    {"refused_game_calls", "", "while true do pcall(game.get_block, 1) end"},
    {"float_keys", "", "local t, n = {}, 0 while true do n = n + 1 t[n * 7919 + 0.5] = n end"},
    {"one_hash_chain", "", "local t = {} for k = 1, 131072 do t[k * 131071] = k end"},
    {"next_over_an_emptied_array",
     "T = {} for i = 1, 1000000 do T[i] = i end for i = 1, 999999 do T[i] = nil end",
     "while true do local k = next(T) end"},
    {"index_chain",
     "T = {} local t = T for i = 1, 1990 do local n = {} setmetatable(t, { __index = n }) t = n end",
     "while true do local x = T.missing end"},
    {"long_comparisons", "local s = 'x' for i = 1, 25 do s = s .. s end A, B = s .. 'a', s .. 'b'",
     "local c = 0 for i = 1, 100 do if A == B then c = c + 1 end end"},
};

enum class RowKind { Tick, Generator, PrePass };

void run_row(benchmark::State& state, const Row& row, RowKind kind) {
  const char* hook = kind == RowKind::Tick        ? "register_on_tick"
                     : kind == RowKind::Generator ? "register_on_generate"
                                                  : "register_on_world_init";
  const std::string init = std::string(row.setup) + " game." + hook + "(function() " + row.body + " end)";
  double faulted = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::optional<LuaVm> vm;
    if (auto made = LuaVm::create(kScriptBenchMemoryLimit, kScriptBenchBudget)) vm.emplace(std::move(*made));
    if (!vm || !vm->load_mod("m", init, "mods/m") || !vm->freeze()) std::abort();
    state.ResumeTiming();
    switch (kind) {
      case RowKind::Tick:
        vm->open_tick();
        (void)vm->tick(1);
        (void)vm->close_tick();
        break;
      case RowKind::Generator:
        (void)vm->generate_chunk("overworld", 7, {0, 0, 0}, ostrel_core::material::kAir);
        break;
      case RowKind::PrePass:
        (void)vm->world_init();
        break;
    }
    state.PauseTiming();
    faulted += vm->is_faulted("m") ? 1 : 0;
    vm.reset();
    state.ResumeTiming();
  }
  state.counters["faulted"] = benchmark::Counter(faulted, benchmark::Counter::kAvgIterations);
}

const int kRowsRegistered = [] {
  const std::pair<RowKind, const char*> kinds[] = {
      {RowKind::Tick, "tick"}, {RowKind::Generator, "generator"}, {RowKind::PrePass, "pre_pass"}};
  for (const auto& row : kRows) {
    for (const auto& [kind, kind_name] : kinds) {
      benchmark::RegisterBenchmark((std::string("BM_RowEnds/") + row.name + "/" + kind_name).c_str(),
                                   [&row, kind = kind](benchmark::State& s) { run_row(s, row, kind); })
          ->Unit(benchmark::kMillisecond)
          ->Iterations(1);
    }
  }
  return 0;
}();

}  // namespace
