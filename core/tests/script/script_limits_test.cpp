// The limits of an engine made whole: native work charged to the budget, memory blamed on the
// mod that holds it, entries that nest, the watchdog, and events whose table cannot be built.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <lua5.4/lua.hpp>

#include "base/clock.hpp"
#include "base/log_limit.hpp"
#include "script/budget.hpp"
#include "script/lua_vm/lua_vm.hpp"
#include "script/lua_vm/ref.hpp"
#include "support/runaways.hpp"
#include "support/script_engine.hpp"

namespace ostrel_core::script {
namespace {

using lua_vm::LuaVm;
using test::inspect;
using test::load;
using test::LogCapture;
using test::make_engine;
using vm::ScriptErrorKind;

constexpr std::array<std::uint8_t, 32> kLimitsPlayer = {0x07};

TEST(Charges, EveryOneLinerEndsWithTheBudgetInInitAndInATick) {
  for (const auto& c : test::kRunaways) {
    SCOPED_TRACE(c.name);
    auto vm = make_engine();
    auto r = load(vm, "init", c.code);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), ScriptErrorKind::BudgetExceeded) << r.error().debug();

    ASSERT_TRUE(load(vm, "ticker", std::string("game.register_on_tick(function() ") + c.code + " end)"));
    auto ticked = vm.tick(1);
    ASSERT_TRUE(ticked.has_value());
    ASSERT_EQ(ticked->size(), 1u);
    EXPECT_EQ((*ticked)[0].error, vm::ScriptError::budget_exceeded("ticker", "on_tick"));
  }
}

// These tests' engines stand still on both of the watchdog's clocks: an entry whose first hook
// firing comes late, as on a machine busy with other work, still ends with the budget alone.
TEST(Charges, AnEntryWhoseFirstFiringComesLateEndsWithTheBudget) {
  auto vm = make_engine();
  lua_pushcfunction(vm.state(), [](lua_State*) -> int {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return 0;
  });
  lua_setglobal(vm.state(), "nap");
  ASSERT_TRUE(load(vm, "napper",
                   "game.register_on_tick(function() nap() local x = 0 while true do x = x + 1 end end)"));
  auto ticked = vm.tick(1);
  ASSERT_TRUE(ticked.has_value());
  ASSERT_EQ(ticked->size(), 1u);
  EXPECT_EQ((*ticked)[0].error, vm::ScriptError::budget_exceeded("napper", "on_tick"))
      << (*ticked)[0].error.debug();
}

TEST(Charges, OrdinaryWorkFitsAndCostsWhatItDoes) {
  // A mod doing ordinary things with strings and tables stays far inside the budget.
  auto vm = make_engine();
  EXPECT_TRUE(load(vm, "ordinary", R"(
    local parts = {}
    for i = 1, 2000 do parts[#parts + 1] = ("item %d"):format(i) end
    local joined = table.concat(parts, ",")
    local n = 0
    for w in joined:gmatch("[^,]+") do n = n + 1 end
    assert(n == 2000)
    table.sort(parts)
    table.insert(parts, 1, "first")
    assert(table.remove(parts, 1) == "first")
    assert(utf8.len(("é"):rep(1000)) == 1000)
    assert(select("#", table.unpack(parts, 1, 100)) == 100)
    collectgarbage()
  )"));
}

TEST(Charges, AllocatingSpendsTheBudgetAboutAsFastAsItSpendsTime) {
  // Each loop runs a few instructions a turn; those that allocate in every turn (with the
  // collector's work that follows) are stopped by a tenth of the server's budget, the plain
  // loop of as many turns is not.
  constexpr std::uint32_t kTenth = 2'000'000;
  struct Case {
    const char* name;
    const char* body;
    bool stopped;
  };
  const Case cases[] = {
      {"plain", "local x = 0 for i = 1, 250000 do x = x + i end", false},
      {"empty_tables", "for i = 1, 250000 do local t = {} end", true},
      {"tables_of_fields", "for i = 1, 100000 do local t = { x = i, y = i, z = i } end", true},
      {"closures", "for i = 1, 250000 do local f = function() return i end end", true},
      {"number_strings", "for i = 1, 150000 do local s = 'key' .. i end", true},
      {"kept_tables", "local keep = {} for i = 1, 150000 do keep[i] = {} end", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto vm = make_engine(test::kServerMemoryLimit, kTenth);
    ASSERT_TRUE(load(vm, "m", std::string("game.register_on_tick(function() ") + c.body + " end)"));
    auto ticked = vm.tick(1);
    ASSERT_TRUE(ticked.has_value());
    if (!c.stopped) {
      EXPECT_TRUE(ticked->empty());
      continue;
    }
    ASSERT_EQ(ticked->size(), 1u);
    EXPECT_EQ((*ticked)[0].error, vm::ScriptError::budget_exceeded("m", "on_tick"));
  }
  // The server's whole budget: two and a half million tables in one tick.
  auto vm = make_engine();
  ASSERT_TRUE(load(vm, "m", "game.register_on_tick(function() for i = 1, 2500000 do local t = {} end end)"));
  auto ticked = vm.tick(1);
  ASSERT_TRUE(ticked.has_value());
  ASSERT_EQ(ticked->size(), 1u);
  EXPECT_EQ((*ticked)[0].error, vm::ScriptError::budget_exceeded("m", "on_tick"));
}

TEST(Charges, ACountOfIterationsIsTheSameOnEveryRun) {
  // A handler counts how many upper-casings of 64 KiB its budget pays for; each costs 16,384
  // units of scanning, about 8,300 of allocation (a 64 KiB buffer and the 64 KiB result, each
  // a block of 256 small bytes and the rest large, at its copying) and the collector's steps
  // its bytes bring (a cycle of the small state every few of them), so the budget of
  // 20,000,000 pays for about 620 of them, the same on every run whatever the machine is doing.
  std::vector<std::string> counts;
  for (int run = 0; run < 3; ++run) {
    auto vm = make_engine();
    ASSERT_TRUE(load(vm, "m", R"(
      game.register_on_chat(function()
        local s = ("x"):rep(64 * 1024)
        local ok = pcall(function() while true do s:upper() COUNT = (COUNT or 0) + 1 end end)
        return tostring(COUNT)
      end)
    )"));
    auto e = vm.hook_event(kLimitsPlayer);
    ASSERT_TRUE(e);
    auto out = vm.run_hook("on_chat", "ostrel.chatters", *e);
    ASSERT_EQ(out.faulted.size(), 1u);  // the budget stays spent after the pcall
    EXPECT_EQ(out.faulted[0].error.kind(), ScriptErrorKind::BudgetExceeded);
    ASSERT_TRUE(vm.push_environment("m"));
    lua_getfield(vm.state(), -1, "COUNT");
    counts.push_back(lua_tostring(vm.state(), -1));
    lua_pop(vm.state(), 2);
  }
  EXPECT_EQ(counts[0], counts[1]);
  EXPECT_EQ(counts[1], counts[2]);
  const int count = std::stoi(counts[0]);
  EXPECT_GT(count, 590);
  EXPECT_LT(count, 655);
}

// ---- Memory blamed on its holder -----------------------------------------------------------

constexpr std::uint64_t kSmallMemory = 32ull << 20;

TEST(Memory, AHoarderInItsTickIsTheOneDisabled) {
  LogCapture logs;
  auto vm = make_engine(kSmallMemory);
  ASSERT_TRUE(load(vm, "a_guard", R"(game.register_on_place(function() return "no building here" end))"));
  ASSERT_TRUE(load(vm, "b_hog", R"(
    hoard = {}
    local kilo = ("x"):rep(1024)
    game.register_on_tick(function()
      for i = 1, 1000 do hoard[#hoard + 1] = kilo:rep(1024) .. i end
    end)
  )"));
  ASSERT_TRUE(load(vm, "c_ticker", R"(
    game.register_on_tick(function() local t = {} for i = 1, 1000 do t[i] = {i} end end)
  )"));
  ASSERT_TRUE(vm.freeze());

  auto ticked = vm.tick(1);
  ASSERT_TRUE(ticked.has_value());
  ASSERT_EQ(ticked->size(), 1u);
  EXPECT_EQ((*ticked)[0].mod_id, "b_hog");
  // Its hoard reaches the limit: it is released as the mod holding the most, in its own tick.
  EXPECT_EQ((*ticked)[0].error.kind(), ScriptErrorKind::OutOfMemory);
  EXPECT_EQ(vm.faulted_mods(), std::vector<std::string>{"b_hog"});
  const auto blamed = logs.containing("which holds the most script memory");
  ASSERT_EQ(blamed.size(), 1u);
  EXPECT_NE(blamed[0].find("disabling mod `b_hog`"), std::string::npos) << blamed[0];
  EXPECT_NE(blamed[0].find("bytes="), std::string::npos);
  // Its references are released: the memory is free again.
  EXPECT_LT(vm.memory_used(), kSmallMemory / 4);

  // The guard keeps refusing, and the next tick runs the ticker alone.
  for (int i = 0; i < 3; ++i) {
    vm::PlaceArgs args;
    args.player = test::player(1);
    auto out = vm.place(args);
    EXPECT_FALSE(out.proceed);
    EXPECT_EQ(out.refusal, "no building here");
  }
  auto again = vm.tick(1);
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(again->empty());
}

TEST(Memory, AModLoadedAfterAHoarderLoadsAndTheHoarderIsDisabled) {
  LogCapture logs;
  auto vm = make_engine(kSmallMemory);
  ASSERT_TRUE(load(vm, "a_guard", R"(game.register_on_place(function() return "no building here" end))"));
  // Holds about 24 MiB of the 32 for as long as it lives.
  ASSERT_TRUE(load(vm, "b_hog", R"(
    hoard = {}
    local kilo = ("x"):rep(1024)
    for i = 1, 24 do hoard[i] = kilo:rep(1024) .. i end
  )"));
  // Needs 12 MiB at once while it loads.
  ASSERT_TRUE(load(vm, "c_late", R"(
    local t = {}
    local kilo = ("y"):rep(1024)
    for i = 1, 12 do t[i] = kilo:rep(1024) .. i end
    assert(#t == 12)
  )"));
  EXPECT_TRUE(vm.is_faulted("b_hog"));
  EXPECT_FALSE(vm.is_faulted("c_late"));
  EXPECT_FALSE(vm.is_faulted("a_guard"));
  EXPECT_EQ(logs.containing("disabling mod `b_hog`").size(), 1u);
  vm::PlaceArgs args;
  args.player = test::player(1);
  EXPECT_EQ(vm.place(args).refusal, "no building here");
}

// Fills the state from the host, memory the engine holds so that no mod can be blamed: tables
// of 64 KiB, then a chain of empty ones, until not even an empty table fits.
void fill_state(LuaVm& vm) {
  lua_State* L = vm.state();
  lua_newtable(L);
  lua_setfield(L, LUA_REGISTRYINDEX, "test.filler");
  const auto fill = [&](lua_CFunction step) {
    bool full = false;
    for (int i = 1; !full && i < 10000000; ++i) {
      lua_pushcfunction(L, step);
      lua_pushinteger(L, i);
      full = lua_pcall(L, 1, 0, 0) != LUA_OK;
      if (full) lua_pop(L, 1);
    }
    return full;
  };
  ASSERT_TRUE(fill([](lua_State* s) -> int {
    lua_getfield(s, LUA_REGISTRYINDEX, "test.filler");
    lua_pushvalue(s, 1);
    lua_createtable(s, 4096, 0);
    lua_settable(s, -3);
    return 0;
  }));
  ASSERT_TRUE(fill([](lua_State* s) -> int {
    lua_createtable(s, 0, 1);
    lua_getfield(s, LUA_REGISTRYINDEX, "test.chain");
    lua_setfield(s, -2, "prev");
    lua_setfield(s, LUA_REGISTRYINDEX, "test.chain");
    return 0;
  }));
}

TEST(Memory, AnEventWhoseTableCannotBeBuiltIsRefusedOrSkippedAloud) {
  auto vm = make_engine(kSmallMemory);
  ASSERT_TRUE(load(vm, "m", R"(
    game.register_on_place(function() return nil end)
    game.register_on_player_move(function() end)
  )"));
  fill_state(vm);
  ASSERT_FALSE(HasFatalFailure());

  LogCapture logs;
  vm::PlaceArgs place;
  place.player = test::player(2);
  auto refused = vm.place(place);
  EXPECT_FALSE(refused.proceed);
  EXPECT_EQ(logs.containing("could not build the on_place event table; the action is refused").size(), 1u);

  vm::MoveEvent move;
  move.player = test::player(2);
  auto skipped = vm.player_move(move);
  EXPECT_TRUE(skipped.proceed);
  EXPECT_EQ(logs.containing("could not build the on_player_move event table; no handler hears of it").size(),
            1u);
}

// With no on_player_move handler a move builds no table, so a full state has nothing to refuse.
TEST(Memory, AMoveNobodyHearsBuildsNoEvent) {
  auto vm = make_engine(kSmallMemory);
  ASSERT_TRUE(load(vm, "m", "game.register_on_player_join(function() end)"));
  EXPECT_FALSE(vm.hears_player_moves());
  fill_state(vm);
  ASSERT_FALSE(HasFatalFailure());

  LogCapture logs;
  vm::MoveEvent move;
  move.player = test::player(2);
  EXPECT_TRUE(vm.player_move(move).proceed);
  EXPECT_TRUE(logs.containing("event table").empty());
  // The join still builds its table, and cannot.
  (void)vm.player_join({test::player(2), "ann"});
  EXPECT_EQ(logs.containing("could not build the on_player_join event table").size(), 1u);
}

// A client moving every tick for a minute while the state stays full: the move's line once, then
// at most one summary per 10 s of the engine's clock; a chat, another hook, its own first line.
TEST(Memory, EventsThatCannotBeBuiltAgainAndAgainAreLoggedThroughTheirHooksLimit) {
  auto vm = make_engine(kSmallMemory);
  clock::ManualClock clock;
  vm.set_clock(clock);
  ASSERT_TRUE(load(vm, "m", R"(
    game.register_on_chat(function() return nil end)
    game.register_on_player_move(function() end)
  )"));
  fill_state(vm);
  ASSERT_FALSE(HasFatalFailure());

  LogCapture logs;
  const std::string moved = "could not build the on_player_move event table";
  const auto firsts = [&](const std::string& line) {
    std::size_t n = 0;
    for (const auto& l : logs.containing(line))
      n += l.find("more times in the last 10 s") == std::string::npos;
    return n;
  };
  vm::MoveEvent move;
  move.player = test::player(2);
  for (int i = 0; i < 20 * 60; ++i) {
    EXPECT_TRUE(vm.player_move(move).proceed);
    log::write_due_summaries();
    clock.advance(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(firsts(moved), 1u);
  EXPECT_GE(logs.containing(moved).size(), 2u);  // the summaries go out as their windows end
  EXPECT_LE(logs.containing(moved).size(), 7u);  // one line, then at most one per 10 s

  vm::ChatArgs chat;
  chat.player = test::player(2);
  chat.text = "hi";
  for (int i = 0; i < 20; ++i) EXPECT_FALSE(vm.chat(chat).proceed);
  EXPECT_EQ(logs.containing("could not build the on_chat event table; the action is refused").size(), 1u);
  EXPECT_EQ(firsts(moved), 1u);
}

TEST(Memory, AHostAllocationFailingInANativeFunctionIsAMemoryError) {
  // A native function whose C++ allocation fails (a std::bad_alloc crossing into Lua): the
  // entry fails as out of memory, not with whatever value was on the stack.
  auto vm = make_engine();
  ASSERT_TRUE(load(vm, "m", "game.register_on_chat(function() local x = 'junk' return grow() end)"));
  ASSERT_TRUE(vm.push_environment("m"));
  lua_pushcfunction(vm.state(), [](lua_State*) -> int { throw std::bad_alloc(); });
  lua_setfield(vm.state(), -2, "grow");
  lua_pop(vm.state(), 1);
  auto e = vm.hook_event(kLimitsPlayer);
  ASSERT_TRUE(e);
  auto out = vm.run_hook("on_chat", "ostrel.chatters", *e);
  ASSERT_EQ(out.faulted.size(), 1u);
  EXPECT_EQ(out.faulted[0].error, vm::ScriptError::out_of_memory("m", "on_chat"));
}

// ---- Entries that nest ---------------------------------------------------------------------

// `dispatch()` inside a mod: runs the on_chat handlers of the engine (upvalue 1) from inside the
// running entry, as a runtime function that dispatches a hook would.
int nested_dispatch(lua_State* L) {
  auto* vm = static_cast<LuaVm*>(lua_touserdata(L, lua_upvalueindex(1)));
  auto e = vm->hook_event(kLimitsPlayer);
  if (!e) return luaL_error(L, "no event");
  auto out = vm->run_hook("on_chat", "ostrel.chatters", *e);
  lua_pushboolean(L, out.faulted.empty() ? 1 : 0);
  return 1;
}

TEST(Entries, NestedEntriesKeepTheOuterCount) {
  struct Case {
    const char* name;
    const char* handler;  // the outer on_place handler
    bool outer_fails;
  };
  const Case cases[] = {
      // 8M + (the inner's 15M, on its own budget) + 8M: the outer's own count stays under 20M.
      {"inner_work_is_not_the_outers", "for i = 1, 8000000 do end dispatch() for i = 1, 8000000 do end",
       false},
      // 12M + inner + 12M: the outer's count was kept across the inner entry, so it runs out.
      {"outer_count_survives", "for i = 1, 12000000 do end dispatch() for i = 1, 12000000 do end", true},
      // After the inner entry the hook is back on the outer: an endless loop still ends.
      {"hook_is_restored", "dispatch() while true do end", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto vm = make_engine();
    ASSERT_TRUE(load(vm, "inner", "game.register_on_chat(function() for i = 1, 15000000 do end end)"));
    ASSERT_TRUE(load(vm, "outer", std::string("game.register_on_place(function() ") + c.handler + " end)"));
    ASSERT_TRUE(vm.push_environment("outer"));
    lua_pushlightuserdata(vm.state(), &vm);
    lua_pushcclosure(vm.state(), nested_dispatch, 1);
    lua_setfield(vm.state(), -2, "dispatch");
    lua_pop(vm.state(), 1);

    vm::PlaceArgs args;
    args.player = test::player(3);
    auto out = vm.place(args);
    if (c.outer_fails) {
      ASSERT_EQ(out.faulted.size(), 1u);
      EXPECT_EQ(out.faulted[0].error, vm::ScriptError::budget_exceeded("outer", "on_place"));
    } else {
      EXPECT_TRUE(out.faulted.empty()) << out.faulted[0].error.debug();
    }
    EXPECT_FALSE(vm.is_faulted("inner"));
  }
}

// ---- The watchdog --------------------------------------------------------------------------

// What one entry run under a watchdog gave.
struct Watched {
  int status = LUA_OK;
  decltype(budget::Budget::entry) entry{};
  std::string error;  // the value it raised, as text
};

// Runs `code` in a state of its own with a budget that never runs out, so that only the
// watchdog, set up by `watch`, can stop it.
Watched run_watched(const char* code, const std::function<void(budget::Budget&)>& watch) {
  budget::Budget b;
  b.memory_limit = test::kServerMemoryLimit;
  b.engine_budget = 4'294'967'295u;
  watch(b);
  lua_State* L = lua_newstate(budget::limited_alloc, &b);
  EXPECT_NE(L, nullptr);
  if (L == nullptr) return {};
  b.main = L;
  luaL_openlibs(L);
  budget::install_error_values(L);
  Watched out;
  EXPECT_EQ(luaL_loadstring(L, code), LUA_OK);
  const auto outer = budget::arm(L, b, b.engine_budget, 1, budget::Kind::Own, b.pace_clock->now());
  out.status = lua_pcall(L, 0, 0, 0);
  out.entry = budget::disarm(L, b, outer, b.pace_clock->now());
  if (out.status != LUA_OK) {
    if (const char* text = lua_tostring(L, -1)) out.error = text;
  }
  lua_close(L);
  return out;
}

TEST(Watchdog, StopsAnEntryThatRunsTooLongWithItsOwnText) {
  // A watchdog of a few milliseconds, judged on the thread's processor time.
  const auto ran = run_watched("while true do end",
                               [](budget::Budget& b) { b.watchdogs.own = std::chrono::milliseconds(20); });
  EXPECT_NE(ran.status, LUA_OK);
  EXPECT_TRUE(ran.entry.watchdog);
  EXPECT_EQ(ran.error, budget::kOwnWatchdogMessage);
}

// A clock that moves by `step` at every reading, so that an entry's time is a count of readings.
class ReadingClock final : public clock::Clock {
 public:
  explicit ReadingClock(clock::Duration step) : step_(step) {}
  clock::Instant now() const override {
    const clock::Instant t = at_;
    at_ += step_;
    return t;
  }
  void sleep_until(clock::Instant) const override {}
  std::optional<std::chrono::steady_clock::time_point> on_steady(clock::Instant) const override {
    return std::nullopt;
  }
  [[nodiscard]] clock::StepWatch on_step(std::function<void()>) const override { return {}; }

 private:
  clock::Duration step_;
  mutable clock::Instant at_{std::chrono::seconds(1)};
};

// Only the records that ran since the sums were last cleared, sorted by mod.
std::vector<lua_vm::HookTime> ran(const LuaVm& vm) {
  std::vector<lua_vm::HookTime> out;
  for (const auto& t : vm.hook_times()) {
    if (t.calls > 0) out.push_back(t);
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.mod_id < b.mod_id; });
  return out;
}

// The engine's entry times: summed by mod and hook in the order first seen, on the engine's
// clock, and cleared without losing their records.
TEST(HookTimes, AreSummedByModAndHookOnTheEnginesClock) {
  auto vm = make_engine();
  ASSERT_TRUE(
      load(vm, "busy", "game.register_on_tick(function() local t for i = 1, 2000 do t = {i} end end)"));
  ASSERT_TRUE(load(vm, "calm", "game.register_on_tick(function() end)"));
  ASSERT_TRUE(vm.freeze());
  const auto loading = ran(vm);  // the init.lua of each
  ASSERT_EQ(loading.size(), 2u);
  EXPECT_EQ(loading[0].hook, "init.lua");
  vm.clear_hook_times();
  EXPECT_TRUE(ran(vm).empty());

  // Each reading moves the clock 1 ms: "calm" reads it twice an entry (start, end), "busy" more
  // often (its watchdog looks at every hook firing).
  const ReadingClock reading(std::chrono::milliseconds(1));
  vm.set_clock(reading);
  ASSERT_TRUE(vm.tick(1));
  ASSERT_TRUE(vm.tick(1));
  const auto times = ran(vm);
  ASSERT_EQ(times.size(), 2u);
  EXPECT_EQ(times[0].mod_id, "busy");
  EXPECT_EQ(times[1].mod_id, "calm");
  for (const auto& t : times) {
    EXPECT_EQ(t.hook, "on_tick");
    EXPECT_EQ(t.calls, 2u);
  }
  EXPECT_EQ(times[1].time, std::chrono::milliseconds(2));
  EXPECT_GT(times[0].time, std::chrono::milliseconds(2));
  const std::size_t records = vm.hook_times().size();
  vm.clear_hook_times();
  EXPECT_TRUE(ran(vm).empty());
  EXPECT_EQ(vm.hook_times().size(), records);  // kept for the next entries
}

// The watchdog reads the clocks it is handed: while they stand still, no entry runs too long,
// however long it takes on the wall.
TEST(Watchdog, ReadsTheEnginesClock) {
  const clock::ManualClock still;
  // Well over a millisecond of work on the wall clock, which would have stopped it.
  const auto ran =
      run_watched("local n = 0 for i = 1, 3000000 do n = n + i end return n", [&](budget::Budget& b) {
        b.watchdogs.own = std::chrono::milliseconds(1);
        b.pace_clock = &still;
        b.judge_clock = &still;
      });
  EXPECT_EQ(ran.status, LUA_OK) << ran.error;
  EXPECT_FALSE(ran.entry.watchdog);
}

}  // namespace
}  // namespace ostrel_core::script
