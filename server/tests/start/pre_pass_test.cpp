// The world pre-pass: stored maps loaded every start, world_init once in a world's life.
#include "start/pre_pass.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "base/text.hpp"
#include "persist/rows/mod_rows.hpp"
#include "support/damage.hpp"
#include "support/script_engine.hpp"
#include "support/temp_dir.hpp"
#include "worldgen/worker.hpp"
#include "worldgen/worldgen_fixture.hpp"

namespace ostrel_server::handle {
namespace {

namespace mod_rows = ostrel_core::persist::mod_rows;
using ostrel_core::script::lua_vm::LuaVm;
using ostrel_core::test::LogCapture;
using ostrel_core::test::TempDir;

// Each run of its world_init raises the one sample of map "runs" by 1.
constexpr const char* kCounter = R"(
game.register_on_world_init(function()
  game.map{ name = "runs", side = 1 }:offset(1)
end)
)";

ostrel_core::persist::WorldDb open_db(const TempDir& dir) {
  ostrel_core::material::Registry registry;
  auto db = open_world(dir.path(), registry);
  if (!db) ADD_FAILURE() << db.error().message();
  return std::move(*db);
}

// One start's pre-pass over the world in `dir`, with the counter mod and `extra` mods.
void start_once(const TempDir& dir, const std::vector<std::pair<std::string, std::string>>& extra = {}) {
  auto vm = ostrel_core::test::make_engine();
  EXPECT_TRUE(ostrel_core::test::load(vm, "counter", kCounter).has_value());
  for (const auto& [id, code] : extra) EXPECT_TRUE(ostrel_core::test::load(vm, id, code).has_value());
  ASSERT_TRUE(vm.freeze().has_value());
  auto db = open_db(dir);
  ASSERT_TRUE(run_pre_pass(vm, db).has_value());
}

// The stored sample of the counter mod's map; -1 when none is stored.
float runs(const TempDir& dir) {
  auto db = open_db(dir);
  auto maps = mod_rows::all_maps(db);
  EXPECT_TRUE(maps.has_value());
  for (const auto& m : *maps) {
    if (m.mod_id == "counter" && m.name == "runs") return m.map.samples.at(0);
  }
  return -1.0f;
}

std::optional<std::vector<std::uint8_t>> flag(const TempDir& dir) {
  auto db = open_db(dir);
  auto v = db.meta(kPrePassKey);
  EXPECT_TRUE(v.has_value());
  return *v;
}

void set_flag(const TempDir& dir, std::vector<std::uint8_t> value) {
  auto db = open_db(dir);
  ASSERT_TRUE(db.set_meta(kPrePassKey, value).has_value());
}

TEST(PrePass, RunsOnceInAWorldsLifeAndTheStoredMapsComeBack) {
  TempDir dir;
  start_once(dir);
  EXPECT_EQ(flag(dir), (std::vector<std::uint8_t>{1}));
  EXPECT_EQ(runs(dir), 1.0f);
  // The second start loads the stored map and runs no world_init.
  start_once(dir);
  EXPECT_EQ(runs(dir), 1.0f);
}

// A flag the server never wrote (a flipped byte, random bytes, a row cut short) is named with
// its bytes and rebuilt. Beside the maps the pass stored (it stores them and the flag together)
// it reads as done, whatever it holds: running world_init again would apply its steps twice. With
// no map stored, one whose first byte is not 1 lets the pass run again.
TEST(PrePass, ADamagedFlagIsNamedAndReadsAsDoneBesideTheMapsThePassStored) {
  struct Case {
    std::vector<std::uint8_t> value;
    bool maps;          // the first pass's map is kept
    float runs;         // the counter after the second start; -1: no map
    const char* named;  // the line's end
  };
  constexpr const char* kRebuilt =
      "not the one byte 01 the server writes; maps of the pass are stored, so it reads as done and is "
      "written again as 01";
  constexpr const char* kRunsAgain =
      "not the one byte 01 the server writes; the world pre-pass runs again and writes it anew";
  const Case cases[] = {
      {{0}, true, 1.0f, kRebuilt},
      {{}, true, 1.0f, kRebuilt},
      {{0xfe}, true, 1.0f, kRebuilt},
      {{2, 1}, true, 1.0f, kRebuilt},
      {{1, 0, 0},
       true,
       1.0f,
       "held 01 00 00, not the one byte 01 the server writes; it reads as done and is written again as 01"},
      {{1, 0, 0},
       false,
       -1.0f,
       "held 01 00 00, not the one byte 01 the server writes; it reads as done and is written again as 01"},
      // No map stored: the pass runs again, from nothing, and stores its map.
      {{0}, false, 1.0f, kRunsAgain},
      {{}, false, 1.0f, kRunsAgain},
      {{2, 1}, false, 1.0f, kRunsAgain},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.value) + (c.maps ? " with maps" : " without maps"));
    TempDir dir;
    start_once(dir);
    set_flag(dir, c.value);
    if (!c.maps) {
      auto db = open_db(dir);
      ASSERT_TRUE(db.connection().exec("DELETE FROM mod_maps").has_value());
    }
    LogCapture logs;
    start_once(dir);
    EXPECT_EQ(runs(dir), c.runs);
    EXPECT_EQ(flag(dir), (std::vector<std::uint8_t>{1}));
    const auto lines = logs.containing("meta `world_pre_pass_done` held ");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(" WARN ostrel_server::handle: "), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find(ostrel_core::text::spaced_hex(c.value)), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find(c.named), std::string::npos) << lines[0];
    // Rebuilt: the next start names nothing and runs nothing.
    LogCapture again;
    start_once(dir);
    EXPECT_TRUE(again.containing("world_pre_pass_done").empty());
    EXPECT_EQ(runs(dir), c.runs);
  }
}

// A flag the database cannot read, or the maps beside a damaged one, refuse the start with the
// cause: running the pass again might apply it twice. Nothing runs and nothing is written.
TEST(PrePass, AFlagOrMapsTheDatabaseCannotReadRefuseTheStart) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> flag;
    const char* hide;  // the table moved out of reach
  };
  const Case cases[] = {
      {"flag", {1}, "ALTER TABLE meta RENAME TO elsewhere"},
      {"maps_beside_a_damaged_flag", {0}, "ALTER TABLE mod_maps RENAME TO elsewhere"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    start_once(dir);
    set_flag(dir, c.flag);
    auto vm = ostrel_core::test::make_engine();
    ASSERT_TRUE(ostrel_core::test::load(vm, "counter", kCounter).has_value());
    ASSERT_TRUE(vm.freeze().has_value());
    auto db = open_db(dir);
    ASSERT_TRUE(db.connection().exec(c.hide).has_value());
    auto ran = run_pre_pass(vm, db);
    ASSERT_FALSE(ran.has_value());
    EXPECT_NE(ostrel_core::report(ran.error()).find("no such table"), std::string::npos)
        << ostrel_core::report(ran.error());
    // world_init did not run: the engine holds only the map it was given, if any.
    const auto held = vm.take_maps();
    ASSERT_TRUE(held.has_value());
    for (const auto& m : *held) EXPECT_EQ(m.map.samples.at(0), 1.0f);
  }
}

TEST(PrePass, AFailingModIsLoggedAndTheOthersMapsAreStillStored) {
  LogCapture logs;
  TempDir dir;
  start_once(dir, {{"broken", "game.register_on_world_init(function() error('no rivers') end)"}});
  EXPECT_EQ(runs(dir), 1.0f);
  EXPECT_EQ(flag(dir), (std::vector<std::uint8_t>{1}));
  const auto failed = logs.containing("mod disabled after a world pre-pass failure: ");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_NE(failed[0].find(" ERROR ostrel_server::handle: "), std::string::npos) << failed[0];
  EXPECT_NE(failed[0].find("no rivers"), std::string::npos) << failed[0];
  EXPECT_NE(failed[0].find("mod_id=\"broken\""), std::string::npos) << failed[0];
}

TEST(PrePass, APassThatCouldNotRunOrTakeItsMapsStoresNothing) {
  ostrel_core::script::lua_vm::SavedMap map{"counter", "runs", {}};
  map.map.side = 1;
  map.map.samples = {5.0f};
  using Outcome =
      std::expected<std::vector<ostrel_core::script::vm::ModFault>, ostrel_core::script::vm::ScriptError>;
  using Maps = std::expected<std::vector<ostrel_core::script::lua_vm::SavedMap>, std::string>;
  struct Case {
    const char* line;
    Outcome outcome;
    Maps maps;
  };
  const Case cases[] = {
      {"the world pre-pass could not run: ",
       std::unexpected(ostrel_core::script::vm::ScriptError::vm("lua", "not enough memory")),
       Maps{std::vector{map}}},
      {"the world pre-pass could not take its maps; it runs again at the next start: the walk broke",
       Outcome{}, std::unexpected(std::string("the walk broke"))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    LogCapture logs;
    TempDir dir;
    auto db = open_db(dir);
    finish_pre_pass(c.outcome, c.maps, db);
    EXPECT_EQ(logs.containing(c.line).size(), 1u);
    EXPECT_EQ(logs.containing("ERROR").size(), 1u);
    auto stored = db.meta(kPrePassKey);
    ASSERT_TRUE(stored.has_value());
    EXPECT_FALSE(stored->has_value());
    EXPECT_FALSE(pre_pass_done(db));
    auto maps = mod_rows::all_maps(db);
    ASSERT_TRUE(maps.has_value());
    EXPECT_TRUE(maps->empty());
  }
}

// Heights from noise: samples that do not compress to nothing.
constexpr const char* kGround = R"(
game.register_on_world_init(function()
  game.map{ name = "ground", side = 16 }:noise({ seed = 3 })
end)
)";

// A map row damaged as a fault-injection run damages it (random bytes, a flipped byte, a row cut
// short) is skipped with one warning naming it; the other maps load, the pass does not run again,
// and the row stays as it is. A flip among the samples' literals inside the zstd frame still
// decompresses, to other samples: the stored format has no checksum to tell it.
TEST(PrePass, AMapRowDamagedAsARunDamagesItIsSkippedNamedAndKept) {
  constexpr const char* kGroundRow =
      "SELECT samples FROM mod_maps WHERE mod_id = 'heights' AND name = 'ground'";
  for (const test::Harm how : test::kEveryHarm) {
    SCOPED_TRACE(test::harm_name(how));
    TempDir dir;
    start_once(dir, {{"heights", kGround}});
    std::optional<std::vector<std::uint8_t>> damaged;
    {
      auto db = open_db(dir);
      const auto good = test::blob_of(db.connection(), kGroundRow);
      ASSERT_TRUE(good.has_value());
      // Byte 5 lies in the frame's header.
      ASSERT_TRUE(test::set_blob(
          db.connection(), "UPDATE mod_maps SET samples = ?1 WHERE mod_id = 'heights' AND name = 'ground'",
          test::harmed(*good, how, 5)));
      damaged = test::blob_of(db.connection(), kGroundRow);
    }
    LogCapture logs;
    auto vm = ostrel_core::test::make_engine();
    ASSERT_TRUE(ostrel_core::test::load(vm, "counter", kCounter).has_value());
    ASSERT_TRUE(ostrel_core::test::load(vm, "heights", kGround).has_value());
    ASSERT_TRUE(vm.freeze().has_value());
    {
      auto db = open_db(dir);
      ASSERT_TRUE(run_pre_pass(vm, db).has_value());
      EXPECT_EQ(test::blob_of(db.connection(), kGroundRow), damaged);
    }
    const auto lines = logs.containing("skipping a map");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(" WARN "), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("mod_id=\"heights\" name=\"ground\""), std::string::npos) << lines[0];
    std::vector<std::string> held;
    const auto taken = vm.take_maps();
    ASSERT_TRUE(taken.has_value());
    for (const auto& m : *taken) held.push_back(m.mod_id + "/" + m.name);
    EXPECT_EQ(held, std::vector<std::string>{"counter/runs"});
    EXPECT_EQ(runs(dir), 1.0f);  // loaded, not made again
  }
}

// A stored map the engine cannot hold (past its memory limit) is named in one ERROR each start;
// the others are installed.
TEST(PrePass, AStoredMapTheEngineCannotInstallIsNamed) {
  LogCapture logs;
  TempDir dir;
  {
    auto db = open_db(dir);
    ostrel_core::script::lua_vm::SavedMap small{"counter", "small", {}};
    small.map.side = 1;
    small.map.samples = {2.0f};
    ostrel_core::script::lua_vm::SavedMap huge{"counter", "huge", {}};
    huge.map.side = 1024;  // 4 MiB of samples and 4 for a snapshot
    huge.map.samples.assign(std::size_t{1024} * 1024, 0.0f);
    for (const auto* m : {&small, &huge})
      ASSERT_TRUE(mod_rows::save_map(db, m->mod_id, m->name, m->map).has_value());
    ASSERT_TRUE(db.set_meta(kPrePassKey, std::vector<std::uint8_t>{1}).has_value());
  }
  auto vm = ostrel_core::test::make_engine(8 << 20);
  ASSERT_TRUE(ostrel_core::test::load(vm, "counter", kCounter).has_value());
  ASSERT_TRUE(vm.freeze().has_value());
  auto db = open_db(dir);
  ASSERT_TRUE(run_pre_pass(vm, db).has_value());

  const auto lines = logs.containing("could not install a saved map: ");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(" ERROR ostrel_server::handle: "), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("mod_id=\"counter\""), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("name=\"huge\""), std::string::npos) << lines[0];
  const auto held = vm.take_maps();
  ASSERT_EQ(held->size(), 1u);
  EXPECT_EQ((*held)[0].name, "small");
}

// Refuses every map row: the pre-pass's writes fail.
void refuse_map_writes(ostrel_core::persist::WorldDb& db) {
  ASSERT_TRUE(
      db.connection()
          .exec("CREATE TRIGGER refuse_maps BEFORE INSERT ON mod_maps BEGIN SELECT RAISE(ABORT, 'disk "
                "full'); END;")
          .has_value());
}

TEST(PrePass, AMapThatCouldNotBeStoredLeavesThePassToRunAgain) {
  LogCapture logs;
  TempDir dir;
  {
    auto db = open_db(dir);
    refuse_map_writes(db);
  }
  start_once(dir);
  {
    auto db = open_db(dir);
    EXPECT_FALSE(pre_pass_done(db));
  }
  EXPECT_EQ(runs(dir), -1.0f);
  const auto lines =
      logs.containing("could not store a map; the world pre-pass will run again at the next start: ");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(" ERROR ostrel_server::handle: "), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("name=\"runs\""), std::string::npos) << lines[0];
  // The cause is kept, not only "world database error".
  EXPECT_NE(lines[0].find("disk full"), std::string::npos) << lines[0];

  // The next start, with a database that takes the map, makes and keeps it.
  {
    auto db = open_db(dir);
    ASSERT_TRUE(db.connection().exec("DROP TRIGGER refuse_maps").has_value());
  }
  start_once(dir);
  EXPECT_EQ(runs(dir), 1.0f);
  EXPECT_EQ(flag(dir), (std::vector<std::uint8_t>{1}));
}

// One of the pass's writes refused (a later map, or the flag): nothing of the pass is stored, one
// line names the failure, and the next start runs world_init once over what the world held
// before, so the maps it makes are those of a single run.
TEST(PrePass, APartlyRefusedPassStoresNothingAndRunsOnceMoreOverTheSameMaps) {
  struct Case {
    const char* name;
    const char* trigger;
    const char* line;
  };
  const Case cases[] = {
      {"second mod's map",
       "CREATE TRIGGER refuse BEFORE INSERT ON mod_maps WHEN NEW.mod_id = 'zeta' BEGIN SELECT RAISE(ABORT, "
       "'disk full'); END;",
       "could not store a map; the world pre-pass will run again at the next start: "},
      {"the flag",
       "CREATE TRIGGER refuse BEFORE INSERT ON meta WHEN NEW.key = 'world_pre_pass_done' BEGIN SELECT "
       "RAISE(ABORT, 'disk full'); END;",
       "could not record that the world pre-pass ran: "},
  };
  const std::vector<std::pair<std::string, std::string>> zeta{
      {"zeta", "game.register_on_world_init(function() game.map{ name = 'z', side = 1 }:offset(1) end)"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    {
      auto db = open_db(dir);
      ASSERT_TRUE(db.connection().exec(c.trigger).has_value());
    }
    LogCapture logs;
    start_once(dir, zeta);
    EXPECT_EQ(runs(dir), -1.0f);  // the counter's map, stored first, was rolled back
    EXPECT_FALSE(flag(dir).has_value());
    const auto lines = logs.containing(c.line);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("disk full"), std::string::npos) << lines[0];
    EXPECT_EQ(logs.containing("ERROR").size(), 1u);

    {
      auto db = open_db(dir);
      ASSERT_TRUE(db.connection().exec("DROP TRIGGER refuse").has_value());
    }
    start_once(dir, zeta);
    EXPECT_EQ(runs(dir), 1.0f);
    EXPECT_EQ(flag(dir), (std::vector<std::uint8_t>{1}));
  }
}

// A generator that shapes its ground from the map its world_init made.
constexpr const char* kMapGround = R"(
local stone = game.register_block({id = 'stone'})
game.register_on_world_init(function()
  game.map({name = 'ground', side = 4}):offset(9)
end)
game.register_on_generate(function(buf, pos)
  local ground = game.map({name = 'ground', side = 4})
  buf:fill_below_heightmap(ground:heightmap({x = pos.x, z = pos.z}), stone)
end)
)";

// The map never reached the database: the workers still get it from the simulation's engine and
// generate what the tick does.
TEST(GenerationPool, WorkersGetTheEnginesMapsEvenWhenTheirWriteFailed) {
  LogCapture logs;
  worldgen::test::Mods mods({{"ground", kMapGround}});
  auto sim = mods.load();
  TempDir dir;
  auto db = open_db(dir);
  refuse_map_writes(db);
  ASSERT_TRUE(run_pre_pass(sim.vm, db).has_value());
  ASSERT_FALSE(pre_pass_done(db));

  Settings settings;
  settings.mods_path = mods.root;
  const OptionPairs options;
  const ostrel_core::fluid::Fluids fluids;
  const auto map = ostrel_core::persist::idmap::MaterialMap::identity_map();
  auto pool = start_pool(PoolInputs{&settings, &options, {}, &fluids, &map}, &sim, 2);
  ASSERT_TRUE(pool.has_value());
  constexpr std::uint64_t kSeed = 77;
  const worldgen::ChunkPos pos{0, 0, 0};
  ASSERT_TRUE(pool->submit("overworld", pos, kSeed));
  const auto done = worldgen::test::collect(*pool, 1);
  ASSERT_EQ(done.size(), 1u);
  auto want = sim.vm.generate_chunk("overworld", kSeed, pos, ostrel_core::material::kAir);
  ASSERT_TRUE(want.has_value());
  EXPECT_FALSE(done[0].stand_in);
  EXPECT_TRUE(done[0].newly_faulted.empty());
  EXPECT_EQ(done[0].chunk, want->chunk);
  EXPECT_NE(want->chunk, worldgen::air_generation(pos).chunk);  // the map's ground is there
}

// An engine whose maps cannot be taken starts no workers: they would generate without them.
TEST(GenerationPool, AnEngineWhoseMapsCannotBeTakenStartsNoPool) {
  LogCapture logs;
  worldgen::test::Mods mods({{"ground", kMapGround}});
  auto sim = mods.load();
  ASSERT_EQ(ostrel_core::test::inspect(sim.vm,
                                       "R['ostrel.maps'] = nil "
                                       "setmetatable(R, {__index = function() error('the maps broke') end})"),
            "nil");
  Settings settings;
  settings.mods_path = mods.root;
  const OptionPairs options;
  const ostrel_core::fluid::Fluids fluids;
  const auto map = ostrel_core::persist::idmap::MaterialMap::identity_map();
  EXPECT_FALSE(start_pool(PoolInputs{&settings, &options, {}, &fluids, &map}, &sim, 2).has_value());
  const auto lines = logs.containing("terrain will generate on the tick: could not read the saved maps: ");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("the maps broke"), std::string::npos) << lines[0];
}

TEST(GenerationPool, NeedsModsAnEngineAndWorkers) {
  LogCapture logs;
  TempDir dir;
  auto db = open_db(dir);
  Settings settings;
  const OptionPairs options;
  const ostrel_core::fluid::Fluids fluids;
  const auto map = ostrel_core::persist::idmap::MaterialMap::identity_map();
  const PoolInputs in{&settings, &options, {}, &fluids, &map};
  EXPECT_FALSE(start_pool(in, nullptr, 2).has_value());  // no mods directory
  settings.mods_path = dir.path() / "mods";
  EXPECT_FALSE(start_pool(in, nullptr, 2).has_value());  // no engine
  EXPECT_TRUE(logs.lines().empty());
}

}  // namespace
}  // namespace ostrel_server::handle
