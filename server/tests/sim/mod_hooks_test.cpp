#include "sim/mod_hooks.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <lua5.4/lua.hpp>

#include "hub/hub.hpp"
#include "hub/player_slot.hpp"
#include "sim/setup.hpp"
#include "sim/tick.hpp"
#include "support/alloc_count.hpp"
#include "support/hub_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/test_world.hpp"
#include "support/tick_harness.hpp"
#include "tick/random.hpp"
#include "world/chunk.hpp"
#include "world/world.hpp"

namespace ostrel_server::sim {
namespace {

using ostrel_core::coords::ChunkPos;
using test::TickHarness;
using test::TickSetup;
using transport::endpoint::PlayerSlot;
using transport::endpoint::ServedReceiver;

// "farm" notes every hook it hears, in order, in its storage value "log". Its blocks make
// materials 2 and 3 registered ones.
constexpr const char* kFarm = R"(
local function note(s) game.storage.set('log', (game.storage.get('log') or '') .. s .. ';') end
for _, id in ipairs({'a', 'b', 'c'}) do game.register_block({id = id}) end
game.register_random_tick(2, function(e) note('r' .. e.x .. ',' .. e.y .. ',' .. e.z .. ',' .. e.material) end)
game.register_on_player_join(function(e) note('j' .. e.name) end)
game.register_on_player_move(function(e) note('m' .. e.player:sub(1, 4) .. (e.from and '+' or '')) end)
game.register_on_tick(function(dt) note('t' .. dt) end)
)";

TickSetup farm() {
  TickSetup setup;
  setup.mods = {{"farm", kFarm}};
  return setup;
}

std::string log_of(TickHarness& h, std::string_view mod = "farm") {
  const auto v = h.sim().script_side.storage->get(mod, "log");
  return v && v->as_text() ? *v->as_text() : std::string();
}

std::size_t count(const std::string& text, std::string_view needle) {
  std::size_t n = 0;
  for (std::size_t at = 0; (at = text.find(needle, at)) != std::string::npos; at += needle.size()) ++n;
  return n;
}

void clear_log(TickHarness& h) { h.sim().script_side.storage->set("farm", "log", std::nullopt); }

// run_mod_hooks on its own, with this tick's lists as the test sets them.
void run_hooks(TickHarness& h, std::uint64_t tick) {
  auto world = take_world(h.sim());
  ASSERT_TRUE(world.has_value());
  run_mod_hooks(h.sim().world_side, h.sim().script_side, h.sim().books, *h.sim().hub, h.state(), *world,
                tick);
  put_world(h.sim(), std::move(*world));
}

TEST(ModHooks, RandomTicksThenJoinsBeforeMovesThenOneTickStep) {
  TickHarness h(farm());
  const ostrel_core::coords::ChunkPos far{5, 5, 5};
  h.with_world([&](world::World& w) {
    ASSERT_TRUE(w.adopt_generated("overworld", far, ostrel_core::chunk::Chunk::filled(far, test::kStone), {})
                    .has_value());
  });
  const auto seed = h.with_world([](world::World& w) { return w.seed(); });
  auto hub = h.sim().hub;
  const auto ann = test::player(1);
  PlayerSlot a = PlayerSlot::claim(hub, ann, "ann");
  h.tick(1);

  std::string want;
  for (const auto& b : ostrel_core::tick::random::cells(seed, far, 1)) {
    want += "r" + std::to_string(b.x) + "," + std::to_string(b.y) + "," + std::to_string(b.z) + ",2;";
  }
  const std::string moved = "m" + test::player(1).to_hex().substr(0, 4) + ";";
  EXPECT_EQ(log_of(h), want + "jann;" + moved + "t1;");

  clear_log(h);
  h.tick(2);
  h.tick(3);  // every tick one step, also back to back
  EXPECT_EQ(count(log_of(h), "t1;"), 2u);
  EXPECT_EQ(log_of(h).find("j"), std::string::npos);
}

TEST(ModHooks, AMoveOfAPlayerWhoLeftIsSkippedAndFromIsPassedOn) {
  TickHarness h(farm());
  h.tick(1);
  const auto ann = test::player(1);
  const auto bob = test::player(2);
  h.hub().add_player(bob, {0, 1, 0});
  clear_log(h);
  h.state().roster.joins.clear();
  h.state().roster.moves = {{ann, 1, 2, 3, "overworld", std::nullopt},
                            {bob, 4, 5, 6, "overworld", std::array<std::int32_t, 3>{4, 4, 6}}};
  run_hooks(h, 2);
  EXPECT_EQ(log_of(h), "m" + bob.to_hex().substr(0, 4) + "+;t1;");
}

TEST(ModHooks, EachFailingHookIsLoggedWithItsModAndTheTickGoesOn) {
  TickSetup setup;
  setup.mods = {
      {"farm", kFarm},
      {"rot", "game.register_random_tick(3, function() error('rot') end)"},
      {"shy", "game.register_on_player_join(function() error('shy') end)"},
      {"lost", "game.register_on_player_move(function() error('lost') end)"},
      {"late", "game.register_on_tick(function() error('late') end)"},
  };
  TickHarness h(std::move(setup));
  h.with_world([&](world::World& w) {
    for (const auto& [pos, m] : {std::pair{ostrel_core::coords::ChunkPos{5, 5, 5}, test::kStone},
                                 std::pair{ostrel_core::coords::ChunkPos{6, 5, 5}, test::kDirt}}) {
      ASSERT_TRUE(
          w.adopt_generated("overworld", pos, ostrel_core::chunk::Chunk::filled(pos, m), {}).has_value());
    }
  });
  auto hub = h.sim().hub;
  PlayerSlot a = PlayerSlot::claim(hub, test::player(1), "ann");
  test::plain_logs();
  test::LogLines logs;
  h.tick(1);
  h.tick(2);
  struct Want {
    const char* mod;
    const char* line;
  };
  const Want wants[] = {
      {"rot", "ERROR ostrel_server::handle: mod disabled after a random_tick failure: "},
      {"shy", "ERROR ostrel_server::handle: mod disabled after an on_player_join failure: "},
      {"lost", "ERROR ostrel_server::handle: mod disabled after an on_player_move failure: "},
      {"late", "ERROR ostrel_server::handle: mod disabled after a tick failure: "}};
  for (const auto& w : wants) {
    SCOPED_TRACE(w.mod);
    int n = 0;
    for (const auto& line : logs.lines()) {
      n += line.find(w.line) != std::string::npos &&
           line.find(std::string("mod_id=\"") + w.mod + "\"") != std::string::npos;
    }
    EXPECT_EQ(n, 1);  // once: the mod is disabled after its first failure
  }
  // The working mod heard both ticks to the end.
  EXPECT_EQ(count(log_of(h), "t1;"), 2u);
}

// A tick over its budget names the mod: the slowest mod entries of the phase are its parts.
TEST(ModHooks, TheSlowestModEntriesAreListedInTheModsPhase) {
  TickSetup setup;
  // "heavy" allocates a great deal within its instruction budget; the others do nothing.
  setup.mods = {
      {"heavy", "game.register_on_tick(function() local s for i = 1, 200000 do s = {i, i} end end)"},
      {"idle1", "game.register_on_tick(function() end)"},
      {"idle2", "game.register_on_tick(function() end)"},
      {"idle3", "game.register_on_tick(function() end)"},
      {"idle4", "game.register_on_tick(function() end)"}};
  TickHarness h(std::move(setup));
  h.clock().step = std::chrono::milliseconds(1);  // every phase takes time, so the report lists it
  h.tick(1);
  const auto& phases = h.sim().books.phases;
  std::vector<std::string> parts;
  for (const auto& p : phases.parts()) {
    if (p.phase == "mods") {
      EXPECT_TRUE(p.listed) << p.part;
      parts.emplace_back(p.part);
    }
  }
  // Three of the five, the heavy one among them; nothing from before the phase (init.lua).
  ASSERT_EQ(parts.size(), kSlowestHooks);
  EXPECT_NE(std::find(parts.begin(), parts.end(), "heavy on_tick"), parts.end());
  for (const auto& p : parts) EXPECT_TRUE(p.ends_with(" on_tick")) << p;
  const std::string report = phases.report(h.clock().now());
  EXPECT_NE(report.find("heavy on_tick "), std::string::npos) << report;

  // The next tick lists its own entries only.
  h.tick(1);
  std::size_t listed = 0;
  for (const auto& p : h.sim().books.phases.parts()) listed += p.phase == "mods" ? 1 : 0;
  EXPECT_EQ(listed, kSlowestHooks);
}

// The mod entries each phase charged, as "{phase}: {part}".
std::vector<std::string> hook_parts(const Phases& phases) {
  std::vector<std::string> out;
  for (const auto& p : phases.parts()) {
    if (p.part.find(" on_") != std::string_view::npos)
      out.push_back(std::string(p.phase) + ": " + std::string(p.part));
  }
  return out;
}

// A hook that runs outside the mods phase is named in its own phase, timed on the tick's clock.
TEST(ModHooks, EveryPhaseThatRunsModCodeNamesItsSlowestEntries) {
  TickSetup setup;
  setup.mods = {
      {"heavy",
       "game.register_on_player_leave(function() local s = 0 for i = 1, 100000 do s = s + i end end)\n"
       "game.register_on_tick(function() end)"}};
  TickHarness h(std::move(setup));
  auto hub = h.sim().hub;
  std::optional<PlayerSlot> ann(PlayerSlot::claim(hub, test::player(1), "ann"));
  h.tick(1);
  ann.reset();  // gone: the tick's players phase runs the leave hook
  // Every reading of the clock moves it 1 ms: the phases and the entries take time on it alone.
  h.clock().step = std::chrono::milliseconds(1);
  h.tick(2);
  const auto parts = hook_parts(h.sim().books.phases);
  EXPECT_EQ(parts, (std::vector<std::string>{"players: heavy on_player_leave", "mods: heavy on_tick"}));
  Nanos leave{}, players{};
  for (const auto& p : h.sim().books.phases.parts()) {
    if (p.part == "heavy on_player_leave") leave = p.duration;
  }
  for (const auto& p : h.sim().books.phases.phases()) {
    if (p.name == "players") players = p.duration;
  }
  // Many readings inside the entry (the watchdog's, one a hook firing), all within the phase.
  EXPECT_GT(leave, std::chrono::milliseconds(2));
  EXPECT_LE(leave, players);
  EXPECT_EQ(leave % std::chrono::milliseconds(1), Nanos::zero());  // the tick's clock, not the wall's
  const std::string report = h.sim().books.phases.report(h.clock().now());
  EXPECT_NE(report.find("heavy on_player_leave "), std::string::npos) << report;
}

// Taking the engine's times and charging them to a phase reuses what the first tick made: with
// mods loaded and a slow entry among them, later ticks allocate nothing there.
TEST(ModHooks, TakingAndChargingTheTimesAllocatesNothingAfterTheFirstTick) {
  TickSetup setup;
  // Names over 15 bytes ("slow_mod_x on_tick"), past what a string keeps without the heap.
  setup.mods = {
      {"slow_mod_x", "game.register_on_tick(function() local s for i = 1, 30000 do s = {i} end end)"},
      {"idle_mod_one", "game.register_on_tick(function() end)"},
      {"idle_mod_two", "game.register_on_tick(function() end)"},
      {"idle_mod_three", "game.register_on_tick(function() end)"},
      {"idle_mod_four", "game.register_on_tick(function() end)"}};
  TickHarness h(std::move(setup));
  h.clock().step = std::chrono::milliseconds(1);
  h.tick(1);
  auto& vm = h.sim().script_side.script->vm();
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    h.sim().books.phases.begin(h.clock().now());
    ASSERT_TRUE(vm.tick(1).has_value());
    std::size_t allocations = 0;
    {
      ostrel_core::test::AllocationWatch watch;
      charge_mod_hooks(h.sim().script_side, h.sim().books, "mods");
      allocations = watch.count();
    }
    EXPECT_EQ(allocations, 0u);
    const auto parts = hook_parts(h.sim().books.phases);
    ASSERT_EQ(parts.size(), kSlowestHooks);
    EXPECT_EQ(parts[0], "mods: slow_mod_x on_tick");
  }
}

// The tick opens the engine's ledger: a mod's entries of one tick share one budget (the
// harness's 2,000,000 units). Its join hook and its tick handler each fit a budget of their own;
// together they pass it, so the second is stopped and the mod disabled.
TEST(ModHooks, AModsEntriesInOneTickShareOneBudget) {
  ostrel_core::test::LogCapture logs;
  TickSetup setup;
  setup.mods = {
      {"twice",
       "game.register_on_player_join(function() for i = 1, 1200000 do end end)\n"
       "game.register_on_tick(function() for i = 1, 1200000 do end end)"},
      {"calm", "game.register_on_player_join(function() end) game.register_on_tick(function() end)"}};
  TickHarness h(std::move(setup));
  auto& vm = h.sim().script_side.script->vm();
  h.tick(1);  // alone, each entry has its own budget
  EXPECT_FALSE(vm.is_faulted("twice"));
  std::optional<PlayerSlot> ann(PlayerSlot::claim(h.sim().hub, test::player(1), "ann"));
  h.tick(2);
  EXPECT_TRUE(vm.is_faulted("twice"));
  EXPECT_FALSE(vm.is_faulted("calm"));
  const auto lines =
      logs.containing("mod `twice` spent more than a whole budget (2000000 units) in one tick");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("stopped in on_tick ("), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("on_player_join: 1 call, 1"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("on_tick: 1 call, "), std::string::npos) << lines[0];
}

// Past the tick allowance (9/40 of the budget: 450,000 units) in 20 of any 40 ticks, the mod is
// disabled at the close of the twentieth such tick.
TEST(ModHooks, AModOverItsTickAllowanceTooOftenIsDisabled) {
  ostrel_core::test::LogCapture logs;
  TickSetup setup;
  setup.mods = {{"busy", "game.register_on_tick(function() for i = 1, 600000 do end end)"},
                {"calm", "game.register_on_tick(function() for i = 1, 300000 do end end)"}};
  TickHarness h(std::move(setup));
  auto& vm = h.sim().script_side.script->vm();
  for (std::uint64_t tick = 1; tick <= 19; ++tick) h.tick(tick);
  EXPECT_FALSE(vm.is_faulted("busy"));
  h.tick(20);
  EXPECT_TRUE(vm.is_faulted("busy"));
  for (std::uint64_t tick = 21; tick <= 45; ++tick) h.tick(tick);
  EXPECT_FALSE(vm.is_faulted("calm"));
  const auto lines = logs.containing("disabling mod `busy`: its entries spent more than the tick allowance");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("of 450000 units in 20 of the last 40 ticks; this tick: on_tick: 1 call, "),
            std::string::npos)
      << lines[0];
}

// ---- Chunk tint and fog asked on the tick ----------------------------------------------------

// The one mod "tinter", which answers a tint after `work` plain instructions a call, counting its
// calls in `calls`.
TickSetup tinter(int work) {
  TickSetup setup;
  setup.mods = {{"tinter", "calls = 0 game.register_chunk_tint(function() calls = calls + 1 for i = 1, " +
                               std::to_string(work) + " do end return 0.5, 0.5, 0.5 end)"}};
  return setup;
}

lua_Integer calls_of(TickHarness& h) {
  auto& vm = h.sim().script_side.script->vm();
  EXPECT_TRUE(vm.push_environment("tinter"));
  lua_getfield(vm.state(), -1, "calls");
  const lua_Integer calls = lua_tointeger(vm.state(), -1);
  lua_pop(vm.state(), 2);
  return calls;
}

// Stored chunks at x = 0 .. n-1, resident, and a request for each.
std::vector<ServedReceiver> ask_stored(TickHarness& h, int n) {
  std::vector<ServedReceiver> out;
  for (int x = 0; x < n; ++x) {
    const ChunkPos at{x, 0, 0};
    h.with_world([&](world::World& w) {
      if (w.resident("overworld", at) == nullptr) {
        EXPECT_TRUE(
            w.adopt_generated("overworld", at, ostrel_core::chunk::Chunk::filled(at, test::kStone), {}));
        (void)w.take_arrived("overworld");
      }
    });
    auto r = h.hub().request_chunk_at({}, "overworld", at, std::nullopt);
    EXPECT_TRUE(r.has_value());
    if (r) out.push_back(std::move(*r));
  }
  return out;
}

// The tint of a stored chunk served on the tick is an entry of its mod's tick: 600,000 units a
// call pass the harness's whole budget of 2,000,000 at the fourth call, which is stopped, and
// serving asks the mod no more; the rest are served with the neutral tint.
TEST(ModHooks, TintAskedOnTheTickSpendsFromTheModsTickAndStopsWithItsBudget) {
  ostrel_core::test::LogCapture logs;
  TickHarness h(tinter(600000));
  auto& vm = h.sim().script_side.script->vm();
  h.tick(1);
  auto asked = ask_stored(h, 6);
  h.tick(2);
  EXPECT_EQ(calls_of(h), 4);
  EXPECT_TRUE(vm.is_faulted("tinter"));
  ASSERT_EQ(asked.size(), 6u);
  for (std::size_t i = 0; i < asked.size(); ++i) {
    auto got = asked[i].poll();
    ASSERT_TRUE(got.value.has_value() && got.value->has_value()) << i;
    const std::uint8_t c = i < 3 ? 64 : 128;
    EXPECT_EQ((*got.value)->tint, (ostrel_core::proto::Rgb{c, c, c})) << i;
  }
  const auto lines =
      logs.containing("mod `tinter` spent more than a whole budget (2000000 units) in one tick");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("stopped in chunk_tint (chunk_tint: 4 calls, "), std::string::npos) << lines[0];
}

// An expensive tint of stored chunks, two asked a tick at 300,000 units each, is over the tick
// allowance of 450,000 every tick: disabled at the close of the twentieth, a second of ticks.
TEST(ModHooks, AnExpensiveTintOfStoredChunksIsDisabledWithinASecondOfTicks) {
  ostrel_core::test::LogCapture logs;
  TickHarness h(tinter(300000));
  auto& vm = h.sim().script_side.script->vm();
  int disabled_at = 0;
  for (int tick = 1; tick <= 40 && disabled_at == 0; ++tick) {
    auto asked = ask_stored(h, 2);
    h.tick(static_cast<std::uint64_t>(tick));
    for (auto& r : asked) EXPECT_TRUE(r.poll().value.has_value());
    if (vm.is_faulted("tinter")) disabled_at = tick;
  }
  EXPECT_EQ(disabled_at, 20);
  EXPECT_EQ(calls_of(h), 40);
  const auto lines =
      logs.containing("disabling mod `tinter`: its entries spent more than the tick allowance");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("of 450000 units in 20 of the last 40 ticks; this tick: chunk_tint: 2 calls, "),
            std::string::npos)
      << lines[0];
}

}  // namespace
}  // namespace ostrel_server::sim
