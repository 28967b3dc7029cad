// The example world's mods (examples/mods) in the script engine with fake world services: its
// hooks and random tick call the `game` API the way the documentation says, and do what the
// example promises (grass spreads to lit dirt, a joining player is greeted, a used lamp chimes).

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "script/host.hpp"
#include "script/lua_vm/lua_vm.hpp"
#include "script/presentation_fakes.hpp"
#include "script/runtime_fakes.hpp"
#include "support/script_engine.hpp"

namespace ostrel_core::script {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Host = host::ModHost<lua_vm::LuaVm>;
using coords::BlockPos;
using test::units_of;

constexpr const char* kMods = OSTREL_SOURCE_DIR "/examples/mods";

struct Example {
  Host host;
  std::shared_ptr<test::FakeSight> sight = std::make_shared<test::FakeSight>();
  std::shared_ptr<test::FakeLight> light = std::make_shared<test::FakeLight>();
  std::shared_ptr<test::FakeEdits> edits = std::make_shared<test::FakeEdits>();
  std::shared_ptr<test::FakeHud> hud = std::make_shared<test::FakeHud>();
  std::shared_ptr<test::FakeSound> sound = std::make_shared<test::FakeSound>();

  void block(BlockPos p, std::uint16_t m) {
    sight->blocks[{"overworld", p}] = sight::Block{m, m == 0 ? 0u : 0x7FFFFFFu};
  }
};

std::unique_ptr<Example> load_example(std::vector<std::pair<std::string, std::string>> options = {}) {
  auto host = Host::load_selected_with_options(kMods, test::kServerMemoryLimit, test::kServerBudget,
                                               std::nullopt, options);
  if (!host) {
    ADD_FAILURE() << host.error().message();
    return nullptr;
  }
  EXPECT_TRUE(host->load_errors.empty());
  EXPECT_TRUE(host->vm.freeze().has_value());
  auto e = std::make_unique<Example>(Example{std::move(*host)});
  e->host.vm.set_sight_access(e->sight);
  e->host.vm.set_light_source(e->light);
  e->host.vm.set_world_edit(e->edits);
  e->host.vm.set_hud_access(e->hud);
  e->host.vm.set_sound_access(e->sound);
  return e;
}

// The material numbers the example registers, in its order (the check lists them so).
constexpr std::uint16_t kStone = 2, kDirt = 3, kGrass = 4, kSand = 5, kLamp = 6, kLog = 7;
constexpr std::uint64_t kSeed = 11;

// The material of the block at local (x, y, z) of the chunk at `pos`, generated with every
// example generator.
struct Generated {
  lua_vm::LuaVm& vm;
  std::map<coords::ChunkPos, lua_vm::GeneratedChunk> chunks;
  const lua_vm::GeneratedChunk& at(coords::ChunkPos pos) {
    auto it = chunks.find(pos);
    if (it == chunks.end()) {
      auto made = vm.generate_chunk("overworld", kSeed, pos, material::kAir);
      if (!made) {
        ADD_FAILURE() << made.error().with_detail();
        made = lua_vm::GeneratedChunk{chunk::Chunk::filled(pos, material::kAir), {}};
      }
      it = chunks.emplace(pos, std::move(*made)).first;
    }
    return it->second;
  }
  std::uint16_t block(coords::ChunkPos pos, std::uint8_t x, std::uint8_t y, std::uint8_t z) {
    return at(pos).chunk.get_block_local({x, y, z}).material();
  }
};

TEST(ExampleMods, GrassSpreadsToLitDirtWithAirAboveAndDiesUnderABlock) {
  auto e = load_example();
  ASSERT_NE(e, nullptr);
  // Grass at the origin with air over it. Around it: lit dirt under open air at +x, dirt in the
  // dark at -x, dirt under stone at +z, dirt in the light one block down at -z. Everything else
  // is not loaded.
  e->block({0, 0, 0}, kGrass);
  e->block({0, 1, 0}, 0);
  e->block({1, 0, 0}, kDirt);
  e->block({1, 1, 0}, 0);
  e->light->values[{"overworld", {1, 1, 0}}] = 0xF000;  // full sun
  e->block({-1, 0, 0}, kDirt);
  e->block({-1, 1, 0}, 0);
  e->block({0, 0, 1}, kDirt);
  e->block({0, 1, 1}, kStone);
  e->light->values[{"overworld", {0, 1, 1}}] = 0xF000;
  e->block({0, -1, -1}, kDirt);
  e->block({0, 0, -1}, 0);
  e->light->values[{"overworld", {0, 0, -1}}] = 0x0A00;  // a lamp's red light, no sun
  for (int i = 0; i < 400; ++i) {
    const auto outcome = e->host.vm.random_tick({0, 0, 0, kGrass});
    ASSERT_TRUE(outcome.faulted.empty()) << outcome.faulted.front().error.message();
  }
  std::set<std::string> calls(e->edits->calls.begin(), e->edits->calls.end());
  EXPECT_THAT(calls, ElementsAre("set_block overworld 0,-1,-1 example:grass",
                                 "set_block overworld 1,0,0 example:grass"));

  // Covered by a whole block, grass turns back to dirt at its next tick.
  e->edits->calls.clear();
  e->block({5, 5, 5}, kGrass);
  e->block({5, 6, 5}, kStone);
  ASSERT_TRUE(e->host.vm.random_tick({5, 5, 5, kGrass}).faulted.empty());
  EXPECT_THAT(e->edits->calls, ElementsAre("set_block overworld 5,5,5 example:dirt"));
}

TEST(ExampleMods, AJoiningPlayerIsGreetedAndAUsedLampChimes) {
  auto e = load_example();
  ASSERT_NE(e, nullptr);
  const auto join = e->host.vm.player_join({test::player(1), "Ann"});
  EXPECT_TRUE(join.faulted.empty());
  EXPECT_TRUE(join.proceed);
  ASSERT_EQ(e->hud->lines.size(), 1u);
  EXPECT_THAT(e->hud->lines[0], HasSubstr("Welcome to the example world, Ann!"));

  // A lamp at block (2, 3, 4): cells 6..8, 9..11, 12..14.
  const auto use =
      e->host.vm.use_block({test::player(1), "overworld", std::nullopt, vm::UsedCell{7, 10, 13, kLamp}});
  EXPECT_TRUE(use.faulted.empty());
  EXPECT_FALSE(use.proceed);  // taken: "" answers the use
  ASSERT_EQ(e->sound->plays.size(), 1u);
  EXPECT_EQ(e->sound->plays[0].sound, "example:chime");
  EXPECT_EQ(e->sound->plays[0].pos, (std::array<double, 3>{2.5, 3.5, 4.5}));

  // Stone is not the lamp's: the listed handler is not asked.
  const auto other =
      e->host.vm.use_block({test::player(1), "overworld", std::nullopt, vm::UsedCell{0, 0, 0, kStone}});
  EXPECT_TRUE(other.proceed);
  EXPECT_EQ(e->sound->plays.size(), 1u);
}

TEST(ExampleMods, HillsLayGrassOverDirtOverStoneAroundAMeadowAtSpawnWithBeachesTreesAndASea) {
  auto e = load_example();
  ASSERT_NE(e, nullptr);
  const std::pair<std::string, std::uint8_t> water{"example:water", 1};
  e->host.vm.set_fluid_ids(std::span(&water, 1));
  Generated g{e->host.vm, {}};
  // The spawn point (0, 1, 0) has room above ground at y = 0; the meadow around it is flat.
  for (std::uint8_t x = 0; x < 6; ++x) {
    EXPECT_EQ(g.block({0, 0, 0}, x, 0, x), kGrass) << int{x};
    EXPECT_EQ(g.block({0, 0, 0}, x, 1, x), 0) << int{x};
    EXPECT_EQ(g.block({0, -1, 0}, x, 15, x), kDirt) << int{x};
    EXPECT_EQ(g.block({0, -1, 0}, x, 13, x), kDirt) << int{x};
    EXPECT_EQ(g.block({0, -1, 0}, x, 12, x), kStone) << int{x};
  }
  // Further out: hills and hollows, sand by the water, a sea, trees.
  std::map<std::uint16_t, int> seen;
  bool wet = false;
  for (std::int32_t cx = -6; cx <= 6; ++cx) {
    for (std::int32_t cz = -6; cz <= 6; ++cz) {
      for (std::int32_t cy = -1; cy <= 1; ++cy) {
        const auto& c = g.at({cx, cy, cz});
        wet = wet || !c.fluid.empty();
        for (std::uint8_t y = 0; y < 16; y += 1) {
          for (std::uint8_t x = 0; x < 16; x += 3) ++seen[c.chunk.get_block_local({x, y, 7}).material()];
        }
      }
    }
  }
  EXPECT_TRUE(wet) << "no sea";
  for (const std::uint16_t m : {kStone, kDirt, kGrass, kSand, kLog}) EXPECT_GT(seen[m], 0) << m;
}

TEST(ExampleMods, TheFlatOptionMakesAMeadowWithoutASea) {
  auto e = load_example({{"example:terrain", "flat"}});
  ASSERT_NE(e, nullptr);
  const std::pair<std::string, std::uint8_t> water{"example:water", 1};
  e->host.vm.set_fluid_ids(std::span(&water, 1));
  Generated g{e->host.vm, {}};
  for (const coords::ChunkPos c : {coords::ChunkPos{5, 0, -3}, coords::ChunkPos{-9, 0, 12}}) {
    for (std::uint8_t z = 0; z < 16; ++z) {
      for (std::uint8_t x = 0; x < 16; ++x) {
        EXPECT_EQ(g.block(c, x, 0, z), kGrass);
        EXPECT_EQ(g.block({c.x, -1, c.z}, x, 15, z), kDirt);
      }
    }
    EXPECT_TRUE(g.at({c.x, -1, c.z}).fluid.empty());
  }
}

// Every entry of the example fits half its budget: its loading, a chunk generated anywhere from
// the sea floor to the hill tops, a join, a use, a random tick.
TEST(ExampleMods, EveryEntryFitsHalfItsBudget) {
  auto e = load_example();
  ASSERT_NE(e, nullptr);
  auto& vm = e->host.vm;
  const std::pair<std::string, std::uint8_t> water{"example:water", 1};
  vm.set_fluid_ids(std::span(&water, 1));
  std::map<std::string, std::uint64_t> most{{"init.lua", units_of(vm, "example", "init.lua")}};
  const auto note = [&](const char* hook) {
    most[hook] = std::max(most[hook], units_of(vm, "example", hook));
    vm.clear_hook_times();
  };
  vm.clear_hook_times();
  for (std::int32_t cx = -8; cx <= 8; cx += 2) {
    for (std::int32_t cz = -8; cz <= 8; cz += 2) {
      for (std::int32_t cy = -2; cy <= 2; ++cy) {
        ASSERT_TRUE(vm.generate_chunk("overworld", kSeed, {cx, cy, cz}, material::kAir));
        note("on_generate");
      }
    }
  }
  EXPECT_TRUE(vm.player_join({test::player(1), "Ann"}).faulted.empty());
  note("on_player_join");
  EXPECT_TRUE(vm.use_block({test::player(1), "overworld", std::nullopt, vm::UsedCell{7, 10, 13, kLamp}})
                  .faulted.empty());
  note("on_use");
  e->block({5, 6, 5}, 0);
  EXPECT_TRUE(vm.random_tick({5, 5, 5, kGrass}).faulted.empty());
  note("random_tick");
  for (const auto& [hook, units] : most) {
    RecordProperty(hook, std::to_string(units));
    EXPECT_GT(units, 0u) << hook;
    EXPECT_LE(units, test::kServerBudget / 2) << hook;
  }
}

}  // namespace
}  // namespace ostrel_core::script
