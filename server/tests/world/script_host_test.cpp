// The simulation thread's engine behind the world's chunk source: generation, looks and the
// stand-in a failing generator leaves in the world.

#include "world/script_host.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "base/clock.hpp"
#include "support/mod_files.hpp"
#include "support/stall.hpp"
#include "support/temp_dir.hpp"
#include "support/test_world.hpp"

namespace ostrel_server::world {
namespace {

using ostrel_core::chunk::Chunk;
using ostrel_core::test::TempDir;

// Loads the mods under the directory into one engine and freezes its VM, so the mod files must be
// written before this call. The loaded host is then moved to the heap, because Generator takes its
// engine as a unique_ptr.
std::unique_ptr<LuaHost> host_of(const TempDir& mods) {
  auto host =
      LuaHost::Host::load_selected_with_options(mods.path(), 64ull << 20, 2'000'000, std::nullopt, {});
  EXPECT_TRUE(host);
  EXPECT_TRUE(host->vm.freeze());
  return std::make_unique<LuaHost>(std::move(*host));
}

TEST(LuaHost, AFailedGenerationLeavesAStandInThatTheNextLoadReplaces) {
  TempDir mods;
  ostrel_core::test::write_mod(mods.path(), "base",
                               "local s = game.register_block({id = 'stone'})\n"
                               "game.register_on_generate(function(buf) buf:fill_all(s) end)\n"
                               "game.register_chunk_tint(function() return 2, 1, 0 end)\n"
                               "game.register_chunk_fog(function() return {visibility = 12} end)");
  ostrel_core::test::write_mod(mods.path(), "shaky",
                               "game.register_on_generate(function() error('cracked') end)");
  TempDir world_dir;
  auto w = test::open_test_world(world_dir.path(), {"test:stone"});
  Generator gen(host_of(mods));
  const ChunkPos at{0, 0, 0};

  test::LogLines logs;
  ASSERT_TRUE(w.chunk("overworld", at, gen).has_value());
  EXPECT_TRUE(w.is_stand_in("overworld", at));
  EXPECT_EQ(*w.resident("overworld", at), Chunk::filled(at, 0));
  EXPECT_TRUE(w.space_of("overworld").dirty.empty());
  EXPECT_EQ(logs.count("chunk generation failed, falling back to air: mod `shaky` errored in on_generate"),
            1);
  EXPECT_EQ(logs.count("disabling mod after generation failure"), 1);
  EXPECT_EQ(w.save_dirty_within(std::chrono::milliseconds(100)).written, 0u);
  EXPECT_EQ(test::chunk_rows(w, "overworld"), 0);
  EXPECT_EQ(gen.faulted(), std::vector<std::string>{"shaky"});

  // Unloaded, the chunk generates again, now without the faulted mod.
  ASSERT_TRUE(w.unload("overworld", at));
  ASSERT_TRUE(w.chunk("overworld", at, gen).has_value());
  EXPECT_FALSE(w.is_stand_in("overworld", at));
  EXPECT_EQ(*w.resident("overworld", at), Chunk::filled(at, 2));
  EXPECT_EQ(w.space_of("overworld").dirty.size(), 1u);

  // The script's 2, 1, 0 arrive as the bytes 255, 128, 0: 1 lands in the middle of the byte range
  // and 2 at its top. Both looks come from `base`, which still answers after `shaky` was disabled.
  EXPECT_EQ(gen.tint("overworld", at, 7), (Tint{255, 128, 0}));
  auto fog = gen.fog("overworld", at, 7);
  ASSERT_TRUE(fog);
  EXPECT_EQ(fog->visibility, 12);
}

// On the simulation thread too a generator the watchdog stopped is the engine's failure: the
// chunk is made again at once, and only a second stop disables the mod. `stall()` moves the
// engine's clock 31 s while stalls are left.
TEST(LuaHost, AGeneratorTheWatchdogStopsIsMadeAgainAtOnce) {
  // Each case builds its own mods, engine and clock, so a mod disabled in one case cannot affect
  // the next.
  for (const test::StallCase& c : test::kStallCases) {
    SCOPED_TRACE(c.name);
    TempDir mods;
    ostrel_core::test::write_mod(mods.path(), "base",
                                 "local s = game.register_block({id = 'stone'})\n"
                                 "game.register_on_generate(function(buf) stall() buf:fill_all(s) end)");
    auto host = host_of(mods);
    ostrel_core::clock::ManualClock clock;
    std::atomic<int> left{c.stalls};
    // The stall keeps pointers to the clock and the counter. Both are declared before the
    // generator that takes over the engine, so they are destroyed after it.
    test::Stall stall{&clock, &left};
    test::give_stall(host->vm(), "base", stall);
    Generator gen(std::move(host));
    test::LogLines logs;
    const ChunkPos at{0, 0, 0};
    const Generated made = gen.generate_with_fluid("overworld", at, 7);
    EXPECT_EQ(made.stand_in, c.disabled);
    // With one stall the second attempt runs through and the chunk is stone, id 2. With two, the
    // second attempt is stopped as well, and the result is air, id 0, with `base` listed as
    // faulted.
    EXPECT_EQ(made.chunk, Chunk::filled(at, c.disabled ? 0 : 2));
    EXPECT_EQ(gen.faulted(), c.disabled ? std::vector<std::string>{"base"} : std::vector<std::string>{});
    // Logged once in either outcome, since a second stop disables the mod instead of starting
    // another attempt.
    EXPECT_EQ(logs.count("the script watchdog stopped a generator; the chunk is made again"), 1);
    EXPECT_EQ(logs.count("stopped its generator twice on the same chunk"), c.disabled ? 1 : 0);
  }
}

TEST(LuaHost, TicksAndEntityStepsReachTheEngine) {
  TempDir mods;
  ostrel_core::test::write_mod(
      mods.path(), "clock",
      "game.register_on_tick(function(dt) if dt == 3 then error('three') end end)\n"
      "game.register_on_entity_step(function(id) if id == 9 then error('nine') end end)");
  Generator gen(host_of(mods));
  EXPECT_TRUE(gen.tick(1).empty());
  // Errors raised by tick handlers come back as a list instead of ending the tick; the handler
  // fails only for a dt of 3, so the earlier tick returned an empty list.
  const auto failed = gen.tick(3);
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].message(), "mod `clock` errored in on_tick");
  TempDir mods2;
  ostrel_core::test::write_mod(
      mods2.path(), "herd",
      "game.register_on_entity_step(function(id) if id == 9 then error('nine') end end)");
  Generator herd(host_of(mods2));
  // Entity ids are grouped by the mod that owns them. `herd` passes id 1 and fails on 9, which
  // gives one error; the 9 under `other`, a mod this engine did not load, adds none.
  const std::map<std::string, std::vector<std::uint64_t>, std::less<>> entities{{"herd", {1, 9}},
                                                                                {"other", {9}}};
  const auto stepped = herd.entity_step(entities, 1);
  ASSERT_EQ(stepped.size(), 1u);
  EXPECT_EQ(stepped[0].mod_id(), "herd");
}

}  // namespace
}  // namespace ostrel_server::world
