// Chunk tint and fog: registration, the answers and how they become bytes, the later mod winning,
// bad answers faulting their mod; and saved maps in and out of an engine.

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <string>

#include "support/script_engine.hpp"
#include "terrain_lua.hpp"

namespace ostrel_core::script::lua_vm {
namespace {

using test::load;
using test::LogCapture;

// Loads the mods in list order, which the tests of the later mod rely on, then freezes the engine.
// The checks inside are EXPECTs, so a mod that fails to load is reported and the test goes on with
// the engine as it is. The error is read only when the check fails.
LuaVm loaded(std::initializer_list<std::pair<const char*, std::string>> mods) {
  auto vm = test::make_engine();
  for (const auto& [id, code] : mods) {
    auto r = load(vm, id, code);
    EXPECT_TRUE(r) << id << ": " << r.error().with_detail();
  }
  // Freezing closes registration, so each callback a test needs has to be registered by the code
  // passed in here.
  EXPECT_TRUE(vm.freeze());
  return vm;
}

// The answer is pasted as Lua source after `return`, so "1, 1, 1" becomes three return values. The
// fallback of 1, 2, 3 equals no tint the table of cases wants, so a failed query cannot pass for a
// right one.
Tint tint_of(const std::string& answer) {
  auto vm = loaded({{"m", "game.register_chunk_tint(function() return " + answer + " end)"}});
  auto got = vm.chunk_tint("overworld", 1, {0, 0, 0});
  EXPECT_TRUE(got);
  return got.value_or(Tint{1, 2, 3});
}

TEST(ChunkTint, ChannelsBecomeBytes) {
  struct Case {
    const char* answer;
    Tint want;
  };
  // A channel is multiplied by 128 and held to 0..255: 0.5 gives 64, 2.0 would give 256 and stops
  // at 255, -1 stops at 0. NaN counts as 1.0 and gives 128. A string that reads as a number is
  // taken as one, so '1.5' gives 192, and a fourth value is dropped.
  const Case cases[] = {
      {"1.0, 1.0, 1.0", {128, 128, 128}},      {"0.5, 2.0, -1", {64, 255, 0}},
      {"0/0, '1.5', 0", {128, 192, 0}},        {"1.0, 2.5, 1e30", {128, 255, 255}},
      {"1, 1, 1, 'ignored'", {128, 128, 128}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    EXPECT_EQ(tint_of(c.answer), c.want);
  }
}

TEST(ChunkTint, TheLaterModWinsAndNilKeepsTheEarlier) {
  const std::string a =
      "game.register_chunk_tint(function(pos) if pos.x == 0 then return 0.5, 0.5, 0.5 end end)";
  const std::string b = "game.register_chunk_tint(function(pos) if pos.y == 0 then return 2, 2, 2 end end)";
  auto vm = loaded({{"a", a}, {"b", b}});
  // At x = 0, y = 0 both mods answer, and b, loaded second, replaces a's 64s with its own 255s.
  EXPECT_EQ(vm.chunk_tint("overworld", 1, {0, 0, 0}), (Tint{255, 255, 255}));
  // With y = 1, b's function returns nothing, which leaves a's answer standing: 0.5 * 128 = 64.
  EXPECT_EQ(vm.chunk_tint("overworld", 1, {0, 1, 0}), (Tint{64, 64, 64}));
  // Neither condition holds here, so the place gets the neutral tint. Returning nothing is a valid
  // answer, which is why no mod is faulted below.
  EXPECT_EQ(vm.chunk_tint("overworld", 1, {1, 1, 0}), kNeutralTint);
  EXPECT_TRUE(vm.faulted_mods().empty());
}

TEST(ChunkTint, ABadAnswerOrAFailureFaultsTheModAndKeepsTheEarlierAnswer) {
  struct Case {
    const char* body;
    const char* log;     // the ERROR line's message
    const char* detail;  // part of its error field
  };
  // Too few numbers, a boolean and a table are bad answers, while a raised error is a failure and
  // has its own message. `false` is not treated like nil: it faults the mod.
  const Case cases[] = {
      {"return 1, 1", "disabling mod after a chunk_tint answer that is not one; the place keeps its looks",
       "a tint is three numbers, r, g, b: "},
      {"return false", "disabling mod after a chunk_tint answer that is not one; the place keeps its looks",
       "a tint is three numbers, r, g, b: "},
      {"return {}", "disabling mod after a chunk_tint answer that is not one; the place keeps its looks",
       "a tint is three numbers, r, g, b: "},
      {"error('boom')", "disabling mod after a chunk_tint failure; the place keeps its looks", "boom"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    auto vm = loaded({{"a", "game.register_chunk_tint(function() return 0.5, 0.5, 0.5 end)"},
                      {"b", std::string("game.register_chunk_tint(function() ") + c.body + " end)"}});
    // The capture starts after loading, so the counts below cover just the two queries.
    LogCapture logs;
    // Mod a answered first with 0.5, 64 as a byte. The fault in b must neither lose that answer
    // nor fail the query.
    EXPECT_EQ(vm.chunk_tint("overworld", 1, {0, 0, 0}), (Tint{64, 64, 64}));
    EXPECT_EQ(vm.faulted_mods(), std::vector<std::string>{"b"});
    const auto lines = logs.containing(c.log);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("ERROR"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("mod_id=\"b\""), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find(c.detail), std::string::npos) << lines[0];
    // Faulted, it is no longer asked.
    EXPECT_EQ(vm.chunk_tint("overworld", 1, {0, 0, 0}), (Tint{64, 64, 64}));
    // The count spans both queries: a second line would mean that b was asked again after its
    // fault.
    EXPECT_EQ(logs.containing("disabling").size(), 1u);
  }
}

TEST(ChunkTint, RegistrationRefusals) {
  auto vm = test::make_engine();
  auto twice =
      load(vm, "m", "game.register_chunk_tint(function() end) game.register_chunk_tint(function() end)");
  ASSERT_FALSE(twice);
  EXPECT_NE(twice.error().detail().find("mod `m`: one register_chunk_tint per mod"), std::string::npos);
  // The same mod may still register a fog; a text is not a callback.
  EXPECT_TRUE(
      load(vm, "n", "game.register_chunk_tint(function() end) game.register_chunk_fog(function() end)"));
  auto text = load(vm, "o", "game.register_chunk_fog('later')");
  ASSERT_FALSE(text);
  EXPECT_NE(text.error().detail().find("register_chunk_fog"), std::string::npos) << text.error().detail();
  // Both lists are in load order. Mod m stays among the tinters through its first registration,
  // although its second one failed the load; n is in both lists, and o's refused text added
  // nothing.
  EXPECT_EQ(test::inspect(vm,
                          "return table.concat(R['ostrel.chunk_tinters'], ',') .. ';' .. "
                          "table.concat(R['ostrel.chunk_foggers'], ',')"),
            "m,n;n");
  ASSERT_TRUE(vm.freeze());
  // Mod p was never loaded before the freeze, so the refusal comes from the closed engine and not
  // from an earlier registration.
  EXPECT_EQ(test::run(vm, "p", "game.register_chunk_fog(function() end)"),
            "error: mod `p`: registration is closed");
  EXPECT_EQ(test::run(vm, "p", "game.register_chunk_tint(function() end)"),
            "error: mod `p`: registration is closed");
}

// The result has two layers: the outer one says whether the query worked, the inner one whether
// there is a fog. The last line folds both into "no fog", so the check on `got` is what tells a
// failed query from an answer of nil.
std::optional<proto::ChunkFog> fog_of(const std::string& answer) {
  auto vm = loaded({{"m", "game.register_chunk_fog(function() return " + answer + " end)"}});
  auto got = vm.chunk_fog("overworld", 1, {0, 0, 0});
  EXPECT_TRUE(got);
  EXPECT_TRUE(vm.faulted_mods().empty()) << answer;
  return got.value_or(std::nullopt);
}

TEST(ChunkFog, FieldsBecomeTheRecord) {
  EXPECT_EQ(fog_of("nil"), std::nullopt);
  // Visibility has a floor of one block, so 0.5 becomes 1. Missing colour channels become 255, and
  // missing heights stay unset.
  EXPECT_EQ(fog_of("{visibility = 0.5}"), (proto::ChunkFog{{255, 255, 255}, 1, std::nullopt, std::nullopt}));
  // Visibility saturates at 65535. Colours scale by 255 and truncate: 0.5 gives 127.5, stored as
  // 127. Heights round down, not toward zero: 70.7 becomes 70 and -3.2 becomes -4.
  EXPECT_EQ(fog_of("{visibility = 1e9, r = 0.5, g = 0/0, b = 2.0, top = 70.7, bottom = -3.2}"),
            (proto::ChunkFog{{127, 255, 255}, 65535, 70, -4}));
  // A bottom above the top is passed on; NaN heights are none; huge ones saturate.
  EXPECT_EQ(fog_of("{visibility = 20, top = -5, bottom = 9, r = -1, g = 0, b = '1'}"),
            (proto::ChunkFog{{0, 0, 255}, 20, -5, 9}));
  EXPECT_EQ(fog_of("{visibility = 20, top = 0/0, bottom = -1e30}"),
            (proto::ChunkFog{{255, 255, 255}, 20, std::nullopt, std::numeric_limits<std::int32_t>::min()}));
}

TEST(ChunkFog, BadAnswersFaultTheModWithTheirText) {
  struct Case {
    const char* answer;
    const char* text;
  };
  // Three kinds of bad answer: no table at all, a visibility that is absent or NaN, and a field of
  // the wrong type. The type message names the field, even when it is the visibility itself.
  // 'high' is refused where the '1' of the test above passed, since only the latter reads as a
  // number.
  const Case cases[] = {
      {"7", "a fog is a table with a `visibility`, or nil for none"},
      {"'thick'", "a fog is a table with a `visibility`, or nil for none"},
      {"false", "a fog is a table with a `visibility`, or nil for none"},
      {"{}", "a fog needs a `visibility`: how many blocks a player sees into it"},
      {"{visibility = 0/0}", "a fog needs a `visibility`: how many blocks a player sees into it"},
      {"{visibility = 20, top = 'high'}", "a fog's `top` is a number"},
      {"{visibility = {}}", "a fog's `visibility` is a number"},
      {"{visibility = 20, g = true}", "a fog's `g` is a number"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    auto vm = loaded({{"a", "game.register_chunk_fog(function() return {visibility = 9} end)"},
                      {"b", std::string("game.register_chunk_fog(function() return ") + c.answer + " end)"}});
    LogCapture logs;
    auto got = vm.chunk_fog("overworld", 1, {0, 0, 0});
    ASSERT_TRUE(got);
    ASSERT_TRUE(*got);
    // The 9 is mod a's: the earlier fog outlives the fault of the later mod.
    EXPECT_EQ((*got)->visibility, 9);
    EXPECT_EQ(vm.faulted_mods(), std::vector<std::string>{"b"});
    const auto lines =
        logs.containing("disabling mod after a chunk_fog answer that is not one; the place keeps its looks");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(c.text), std::string::npos) << lines[0];
  }
}

TEST(ColourBytes, ClampsAndTruncates) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // The scale is 255 here, against 128 for a tint, so 0.5 gives 127 and not 64. NaN becomes 255,
  // the same as a channel left out of a fog.
  EXPECT_EQ(LuaVm::colour_bytes(0.5f, nan, 2.0f), (proto::Rgb{127, 255, 255}));
  EXPECT_EQ(LuaVm::colour_bytes(-1.0f, 0.0f, 1.0f), (proto::Rgb{0, 0, 255}));
  // Infinities clamp like other numbers out of range. 0.999 * 255 is 254.7, and truncating gives
  // 254 where rounding would give 255.
  EXPECT_EQ(LuaVm::colour_bytes(-INFINITY, INFINITY, 0.999f), (proto::Rgb{0, 255, 254}));
}

// Samples rise by 0.25 from `base`, a step floats hold exactly at these sizes, so a sample that is
// moved or taken from another map shows up in a comparison.
detgen::map::Map sample_map(std::uint32_t side, float base) {
  auto m = detgen::map::Map::create(side, 4, -16, 32);
  EXPECT_TRUE(m);
  for (std::size_t i = 0; i < m->samples.size(); ++i) m->samples[i] = base + static_cast<float>(i) * 0.25f;
  return std::move(*m);
}

void expect_same(const detgen::map::Map& a, const detgen::map::Map& b) {
  EXPECT_EQ(a.side, b.side);
  EXPECT_EQ(a.scale, b.scale);
  EXPECT_EQ(a.origin_x, b.origin_x);
  EXPECT_EQ(a.origin_z, b.origin_z);
  // The sizes must agree before the loop indexes both vectors. A failed ASSERT leaves only this
  // helper; the calling test goes on.
  ASSERT_EQ(a.samples.size(), b.samples.size());
  for (std::size_t i = 0; i < a.samples.size(); ++i) {
    // Comparing bits demands an exact copy: 0.0 and -0.0 would differ, and a NaN would equal
    // itself, which a comparison of floats gets the other way round.
    EXPECT_EQ(std::bit_cast<std::uint32_t>(a.samples[i]), std::bit_cast<std::uint32_t>(b.samples[i]));
  }
}

TEST(SavedMaps, TakeGivesBackWhatLoadInstalled) {
  auto vm = loaded({{"m", "game.register_on_generate(function() end)"}});
  std::vector<SavedMap> maps;
  maps.push_back({"m", "hills", sample_map(8, 1.0f)});
  // The name contains byte 31, the one that stands between mod and name in the key 'm\31stray' of
  // the next test, so it must come back whole and not be cut there. The literal is split because
  // \x would otherwise take the b as a further hex digit.
  maps.push_back({"m",
                  std::string("a\x1f"
                              "b"),
                  sample_map(4, -3.0f)});  // U+001F inside the name
  maps.push_back({"other", "hills", sample_map(2, 9.0f)});
  // This replaces the first entry, so four maps go in and three come out. Its side of 3 is also
  // what the `game.map` call at the end asks for.
  maps.push_back({"m", "hills", sample_map(3, 5.0f)});  // the later of two wins
  // The returned list holds the maps that were skipped, so empty means all were accepted, even the
  // one of "other", which is no loaded mod. The source vector is compared against later and has to
  // survive the call unchanged.
  ASSERT_TRUE(vm.load_maps(maps).empty());
  auto took = vm.take_maps();
  ASSERT_TRUE(took.has_value()) << took.error();
  auto& taken = *took;
  // Sorting frees the test from the order in which the maps are handed back. It puts the entries
  // at maps[1], maps[3] and maps[2], in that order.
  std::sort(taken.begin(), taken.end(), [](const SavedMap& x, const SavedMap& y) {
    return std::tie(x.mod_id, x.name) < std::tie(y.mod_id, y.name);
  });
  ASSERT_EQ(taken.size(), 3u);
  EXPECT_EQ(taken[0].mod_id, "m");
  EXPECT_EQ(taken[0].name, std::string("a\x1f"
                                       "b"));
  expect_same(taken[0].map, maps[1].map);
  EXPECT_EQ(taken[1].name, "hills");
  expect_same(taken[1].map, maps[3].map);
  EXPECT_EQ(taken[2].mod_id, "other");
  expect_same(taken[2].map, maps[2].map);
  // game.map finds an installed map by its name.
  EXPECT_EQ(
      test::run(
          vm, "m",
          "return game.map({name = 'hills', side = 3, scale = 4, origin_x = -16, origin_z = 32}):side()"),
      "3");
}

TEST(SavedMaps, TakeLeavesOutForeignValuesAndPoisonedMaps) {
  auto vm =
      loaded({{"m", "h = game.map({name = 'kept', side = 2}) p = game.map({name = 'sick', side = 2})"}});
  // Plants two entries that are not maps: a number under a key shaped like a real one, and a text
  // under a numeric key. Neither may make the take fail.
  test::inspect(vm, "R['ostrel.maps']['m\\31stray'] = 5 R['ostrel.maps'][7] = 'x'");
  test::handle<MapHandle>(vm, "m", "p")->shared->map.poison();
  LogCapture logs;
  const auto taken = vm.take_maps();
  ASSERT_TRUE(taken.has_value()) << taken.error();
  ASSERT_EQ(taken->size(), 1u);
  EXPECT_EQ((*taken)[0].name, "kept");
  const auto lines = logs.containing("WARN");
  // Just the poisoned map is warned about; the two foreign values are left out without a WARN
  // line.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("name=\"sick\""), std::string::npos) << lines[0];
}

TEST(SavedMaps, AMapPastTheMemoryLimitIsNotInstalled) {
  auto vm = test::make_engine(8 << 20);
  ASSERT_TRUE(vm.freeze());
  std::vector<SavedMap> maps;
  maps.push_back({"m", "small", sample_map(4, 0.0f)});
  // 1024 * 1024 floats are 4,194,304 bytes, and twice that is the whole limit of 8 << 20 before
  // anything else the engine holds is counted.
  maps.push_back({"m", "huge", sample_map(1024, 0.0f)});  // 4 MiB of samples and 4 for a snapshot
  const auto skipped = vm.load_maps(maps);
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(skipped[0].mod_id, "m");
  EXPECT_EQ(skipped[0].name, "huge");
  EXPECT_FALSE(skipped[0].reason.empty());
  // The small map, installed before the huge one was skipped, stays in place.
  EXPECT_EQ(vm.take_maps()->size(), 1u);
}

// Maps that cannot be walked are a failure, never an empty list: a caller storing or handing
// them on would go on without maps the engine holds.
TEST(SavedMaps, TakeFailsWhenTheMapsCannotBeWalked) {
  auto vm = loaded({{"m", "h = game.map({name = 'kept', side = 2})"}});
  // Shows that the walk works and finds the map, so the failure below comes from the broken
  // registry alone.
  ASSERT_EQ(vm.take_maps()->size(), 1u);
  // The entry has to be removed as well: Lua consults __index only for absent keys, so with the
  // table still there the lookup would succeed and the error would never be raised.
  ASSERT_EQ(test::inspect(vm,
                          "R['ostrel.maps'] = nil "
                          "setmetatable(R, {__index = function() error('the registry broke') end})"),
            "nil");
  const auto taken = vm.take_maps();
  ASSERT_FALSE(taken.has_value());
  // The error carries both the engine's own prefix and the text Lua raised, so a log shows what
  // failed and why.
  EXPECT_NE(taken.error().find("could not read the saved maps: "), std::string::npos) << taken.error();
  EXPECT_NE(taken.error().find("the registry broke"), std::string::npos) << taken.error();
}

}  // namespace
}  // namespace ostrel_core::script::lua_vm
