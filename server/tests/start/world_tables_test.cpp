// The world tables start builds from the registrations: rules, fluids, skies, tools.
#include "start/world_tables.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "support/log_capture.hpp"

namespace ostrel_server::handle {
namespace {

namespace records = ostrel_core::script::records;
namespace media = ostrel_core::script::media;
using ostrel_core::material::Registry;
using ostrel_core::persist::idmap::MaterialMap;
using ostrel_core::test::LogCapture;

// "engine:air" 0, "engine:unknown" 1, then `names` from 2.
Registry rule_registry_of(std::initializer_list<const char*> names) {
  Registry r;
  for (const char* n : names) EXPECT_TRUE(r.register_material(n).has_value());
  return r;
}

// Everything but the block name stays at its default, so what turns up in a table comes from the
// fields a test sets.
records::BlockRules rule(std::string block) {
  records::BlockRules r;
  r.block = std::move(block);
  return r;
}

// Runtime ids used in the numbers below: m:lamp 2, m:glass 3, m:ice 4, m:grass 5, m:ore 6, m:plank
// 7, m:stick 8. Adding or reordering names in the registry shifts all the expected tables.
TEST(RuleTables, EachTableTakesWhatItsRulesSay) {
  LogCapture logs;
  const auto registry =
      rule_registry_of({"m:lamp", "m:glass", "m:ice", "m:grass", "m:ore", "m:plank", "m:stick"});
  std::vector<records::BlockRules> rules;
  auto lamp = rule("m:lamp");
  lamp.light_emit = {20, 0, 0};  // clamped to 15
  lamp.light_falloff = 3;
  lamp.hardness = 2.0f;
  lamp.dominance = 0.5f;
  rules.push_back(lamp);
  auto glass = rule("m:glass");
  glass.transparent = true;
  glass.friction = 1.0f;                                               // exactly 1: not listed
  glass.drops = std::vector<std::pair<std::string, std::uint32_t>>{};  // drops nothing
  rules.push_back(glass);
  auto ice = rule("m:ice");
  // Just under 1, to pair with the glass: the friction table lists what differs from 1, without
  // rounding.
  ice.friction = 0.999f;
  ice.whole = true;
  ice.sweeps = false;
  ice.shape = 0x1FF;
  ice.passable = true;
  rules.push_back(ice);
  auto grass = rule("m:grass");
  grass.billboard = true;
  grass.washes_away = true;
  rules.push_back(grass);
  auto ore = rule("m:ore");
  // m:gem is not registered and sits between two drops that are, so the test can see that leaving
  // it out doesn't end or reorder the list.
  ore.drops =
      std::vector<std::pair<std::string, std::uint32_t>>{{"m:stick", 2}, {"m:gem", 1}, {"m:plank", 27}};
  rules.push_back(ore);
  rules.push_back(rule("m:nowhere"));  // not a registered material: in no table
  const std::vector<std::string> items{"m:stick", "m:unknown_item"};

  // The world stores every material but m:plank (runtime 7).
  MaterialMap map;
  map.forward = {0, 1, 2, 3, 4, 5, 6, ostrel_core::persist::idmap::kUnmapped, 8};
  const auto t = rule_tables(registry, map, rules, items);

  // Two engine materials plus seven registered ones. `block_ids` follows the registry and ignores
  // the map, so m:plank is still there as 7; `world_names` holds what the world stores and is one
  // shorter.
  EXPECT_EQ(t.block_ids.size(), 9u);
  EXPECT_EQ(t.block_ids.at("m:plank"), 7);
  EXPECT_EQ(t.world_names.size(), 8u);
  EXPECT_FALSE(t.world_names.contains("m:plank"));
  // One for each rule whose block is registered: lamp, glass, ice, grass and ore. m:nowhere has a
  // rule but no material, while m:plank and m:stick have no rule.
  EXPECT_EQ(t.resistances.size(), 5u);
  EXPECT_EQ(t.resistances.at(2), (ostrel_core::dig::hardness::Resistance{2.0f, 0.5f}));
  // Just the ice is whole, and its shape bits are stored as given.
  EXPECT_EQ(t.whole_materials, (std::map<MaterialId, std::uint32_t>{{4, 0x1FF}}));
  EXPECT_EQ(t.placing_materials, (std::set<MaterialId>{5}));
  EXPECT_EQ(t.placing_exceptions, (std::set<MaterialId>{4}));
  // m:unknown_item is in the item list but not in the registry, so it gets no entry.
  EXPECT_EQ(t.slot_item_materials, (std::set<MaterialId>{8}));

  // An empty list is kept; a block without one is absent; an unknown drop is left out, the rest
  // stay in order.
  ASSERT_EQ(t.drops.size(), 2u);
  EXPECT_TRUE(t.drops.at(3).empty());
  // Pairs of runtime id and count: two of m:stick (8), then 27 of m:plank (7). The plank is kept
  // although the world has no id for it, because drops are looked up in the registry.
  EXPECT_EQ(t.drops.at(6), (ostrel_core::dig::drops::DropList{{8, 2}, {7, 27}}));
  const auto warned = logs.containing("a block's `drops` names a material nobody registered; left out");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_NE(warned[0].find(" WARN ostrel_server::handle: "), std::string::npos) << warned[0];
  EXPECT_NE(warned[0].find("block=\"m:ore\" drop=\"m:gem\""), std::string::npos) << warned[0];

  // Four bits per channel with the first one on top: 20 is clamped to 15, which is 0xF, and the
  // two zeros follow, giving 0xF00.
  EXPECT_EQ(t.light.emission_of(2), 0xF00);
  // Indexed by material id and no longer than needed: the lamp at 2 is the highest emitter, so the
  // entries are 0, 1 and 2.
  EXPECT_EQ(t.light.emission.size(), 3u);
  EXPECT_TRUE(t.light.passes_of(3));
  EXPECT_EQ(t.light.falloff_of(2), 3);
  EXPECT_EQ(t.light.falloff.size(), 3u);  // ends at the highest material with a value
  EXPECT_EQ(t.passable, (std::vector<MaterialId>{4}));
  EXPECT_EQ(t.washes_away, (std::vector<MaterialId>{5}));
  EXPECT_EQ(t.friction, (std::vector<std::pair<MaterialId, float>>{{4, 0.999f}}));
}

records::FluidRules fluid(std::string id, std::string block) {
  records::FluidRules f;
  f.id = std::move(id);
  f.material = std::move(block);
  return f;
}

// Fluid ids start at 1 and are given to accepted fluids alone. m:a is skipped, so m:b gets 1 and
// not 2. Two fluids may share a block, as m:b and m:c do.
TEST(RegisterFluids, SkippedFluidsCloseUpTheIds) {
  LogCapture logs;
  const auto registry = rule_registry_of({"m:water_block"});
  const std::vector<records::FluidRules> fluids{fluid("m:a", "m:nothing"), fluid("m:b", "m:water_block"),
                                                fluid("m:c", "m:water_block")};
  const auto stage = register_fluids(fluids, registry);
  using Ids = std::vector<std::pair<std::string, ostrel_core::fluid::FluidId>>;
  EXPECT_EQ(stage.ids, (Ids{{"m:b", 1}, {"m:c", 2}}));
  EXPECT_EQ(stage.fluids.size(), 2u);
  EXPECT_EQ(stage.fluids.get(1)->material, 2);
  const auto warned = logs.containing("a fluid names a block nothing registered; it will not be drawn");
  ASSERT_EQ(warned.size(), 1u);
  // This warning is logged under the fluid target, unlike most checked in these tests, so a filter
  // on the handle target would miss it.
  EXPECT_NE(warned[0].find(" WARN ostrel_server::fluid: "), std::string::npos) << warned[0];
  EXPECT_NE(warned[0].find("fluid=\"m:a\" material=\"m:nothing\""), std::string::npos) << warned[0];
}

TEST(RegisterFluids, TheSixteenthIsRefusedAndLogged) {
  LogCapture logs;
  const auto registry = rule_registry_of({"m:block"});
  std::vector<records::FluidRules> fluids;
  // Names run from m:fa to m:fp. The fifteenth, m:fo, takes the last id, 15, and m:fp is one too
  // many.
  for (int i = 0; i < 16; ++i)
    fluids.push_back(fluid("m:f" + std::string(1, static_cast<char>('a' + i)), "m:block"));
  const auto stage = register_fluids(fluids, registry);
  EXPECT_EQ(stage.ids.size(), 15u);
  EXPECT_EQ(stage.ids.back(), (std::pair<std::string, ostrel_core::fluid::FluidId>{"m:fo", 15}));
  const auto refused =
      logs.containing("could not register a fluid: cannot register m:fp: only 15 fluids fit");
  // On failure this prints the last captured line; the test for empty comes first because back()
  // on an empty list is undefined.
  ASSERT_EQ(refused.size(), 1u) << (logs.lines().empty() ? "" : logs.lines().back());
  EXPECT_NE(refused[0].find("fluid=\"m:fp\""), std::string::npos);
}

TEST(FluidDefs, PlaceholdersAreLeftOutAndUnmappedBlocksGoOutAsUnknown) {
  const auto registry = rule_registry_of({"m:water", "m:lava"});
  // Registered in the opposite order to the materials, so fluid and material ids can't be
  // confused: m:lava is fluid 1 on material 3, m:water is fluid 2 on material 2.
  auto stage = register_fluids(
      std::vector<records::FluidRules>{fluid("m:lava", "m:lava"), fluid("m:water", "m:water")}, registry);
  // A placeholder takes up a place among the fluids but must not be sent, so two definitions are
  // expected below and not three.
  ASSERT_TRUE(stage.fluids.register_placeholder("old:oil").has_value());
  MaterialMap map;
  // Runtime 2, m:water, is stored as 40, which is far enough from its runtime id to show that the
  // definitions carry world ids.
  map.forward = {0, 1, 40, ostrel_core::persist::idmap::kUnmapped};  // m:lava has no world id
  const auto defs = fluid_defs(stage.fluids, map);
  ASSERT_EQ(defs.size(), 2u);
  EXPECT_EQ(defs[0].id, 1);
  EXPECT_EQ(defs[0].name, "m:lava");
  // 1 is "engine:unknown". The fluid is still sent under its own name, so its id stays valid for
  // clients.
  EXPECT_EQ(defs[0].material, 1);
  EXPECT_EQ(defs[1].id, 2);
  EXPECT_EQ(defs[1].material, 40);
  // fluid() sets neither colour nor opacity, so white and 0.72 are the defaults.
  EXPECT_EQ(defs[1].colour, (ostrel_core::proto::Rgb{255, 255, 255}));
  EXPECT_FLOAT_EQ(defs[1].opacity, 0.72f);
}

media::Sky sky(std::optional<std::string> domain, float start, std::uint32_t day) {
  media::Sky s;
  s.domain = std::move(domain);
  s.start_time = start;
  s.day_length_ticks = day;
  s.keyframes.push_back(media::SkyKeyframe{});
  return s;
}

// The time is the start fraction times the day length, so 0.5 of 24000 is 12000. A sky without a
// domain is the default and beats those with one; a later default replaces an earlier one. Without
// a default the smallest domain name decides: "alpha" over "zeta", 0.25 of 1000, giving 250.
TEST(SkyStart, TheFirstTimeOfDayComesFromTheSkyTheBookUses) {
  struct Case {
    const char* name;
    std::vector<media::Sky> skies;
    std::uint32_t day_length;
    std::uint64_t time_of_day;
  };
  // Converting a NaN or a negative float to an unsigned integer is undefined in C++, so both have
  // to be caught before the conversion; the last two cases expect 0 for them. An ordinary fraction
  // is cut off: 0.3333 of 10 is 3.333 and becomes 3.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const Case cases[] = {
      {"none", {}, 0, 0},
      {"default_half", {sky(std::nullopt, 0.5f, 24000)}, 24000, 12000},
      {"default_wins_over_domains", {sky("a", 0.25f, 24000), sky(std::nullopt, 0.5f, 24000)}, 24000, 12000},
      {"later_default_replaces", {sky(std::nullopt, 0.1f, 1000), sky(std::nullopt, 0.75f, 1000)}, 1000, 750},
      {"first_domain_by_name", {sky("zeta", 0.5f, 1000), sky("alpha", 0.25f, 1000)}, 1000, 250},
      {"fraction_dropped", {sky(std::nullopt, 0.3333f, 10)}, 10, 3},
      {"negative", {sky(std::nullopt, -0.5f, 1000)}, 1000, 0},
      {"nan", {sky(std::nullopt, nan, 1000)}, 1000, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    const auto s = sky_start(c.skies);
    EXPECT_EQ(s.day_length, c.day_length);
    EXPECT_EQ(s.time_of_day, c.time_of_day);
    // One line however many skies were registered, and none without a sky.
    EXPECT_EQ(logs.containing("a mod registered a sky").size(), c.skies.empty() ? 0u : 1u);
    if (!c.skies.empty()) {
      EXPECT_EQ(logs.containing(fmt::format("day_length_ticks={}", c.day_length)).size(), 1u);
    }
  }
}

records::Tool tool(std::string id, bool is_default) {
  records::Tool t;
  t.id = std::move(id);
  t.is_default = is_default;
  return t;
}

TEST(DefaultTool, AnOrdinaryModsDefaultBeatsAReferenceModsThenTheSmallerId) {
  // The mods named here rank below all others when defaults compete.
  const std::set<std::string, std::less<>> reference{"base"};
  using Tools = std::vector<records::Tool>;
  // By id alone "base:hand" would win, so the reference check has to come before the comparison of
  // ids.
  EXPECT_EQ(default_tool(Tools{tool("base:hand", true), tool("zed:paw", true)}, reference), "zed:paw");
  // The smaller id wins regardless of the order in the list. a:z is not marked as a default and
  // isn't considered.
  EXPECT_EQ(default_tool(Tools{tool("b:x", true), tool("a:y", true), tool("a:z", false)}, reference), "a:y");
  // A reference mod's default is still used when no other mod offers one.
  EXPECT_EQ(default_tool(Tools{tool("base:hand", true)}, reference), "base:hand");
  EXPECT_EQ(default_tool(Tools{tool("a:y", false)}, reference), std::nullopt);
  EXPECT_EQ(default_tool(Tools{}, reference), std::nullopt);
}

TEST(ToolTables, LogTheViewsTheFixedMainViewTheGrainAndTheBreakingRules) {
  struct Case {
    const char* name;
    std::optional<std::size_t> main_slots;
    std::uint32_t grain;
    std::vector<std::string> logged;
    std::vector<std::string> not_logged;
  };
  // An unset main view and a grain of 1 are the ordinary state and log nothing; the second case
  // changes both and expects a line for each.
  const Case cases[] = {
      {"plain",
       std::nullopt,
       1,
       {"inventory views registered views=1", "breaking rules built hardness=4 tools=2"},
       {"the main inventory view is a fixed size", "a right-click moves loose material"}},
      {"fixed_and_grain",
       9,
       3,
       {"the main inventory view is a fixed size main_slots=9",
        "a right-click moves loose material in whole grains slot_grain=3"},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    const NameMap ids{{"m:stone", 2}};
    auto pick = tool("m:pick", false);
    pick.speeds = {{"m:stone", 4.0f}};
    // The closing 4 is the number reported as hardness=4; it doesn't come from the single rule
    // passed in.
    const auto t = tool_tables({tool("m:hand", true), pick}, {rule("m:stone")}, ids,
                               {ostrel_core::inventory::slots::ViewDef{"player:main", 28}}, c.main_slots,
                               c.grain, {}, 4);
    EXPECT_EQ(t.tools.size(), 2u);
    EXPECT_EQ(t.tools.at("m:pick").speeds.size(), 1u);
    // Speeds are kept twice: by block name on the tool itself, and here by runtime id, with
    // "m:stone" turned into 2 through `ids`.
    EXPECT_EQ(t.tool_speeds.at("m:pick").at(2), 4.0f);
    EXPECT_EQ(t.default_tool, "m:hand");
    EXPECT_EQ(t.main_slots, c.main_slots);
    EXPECT_EQ(t.slot_grain, c.grain);
    ASSERT_EQ(t.views.size(), 1u);
    for (const auto& l : c.logged) EXPECT_EQ(logs.containing(l).size(), 1u) << l;
    for (const auto& l : c.not_logged) EXPECT_TRUE(logs.containing(l).empty()) << l;
  }
}

}  // namespace
}  // namespace ostrel_server::handle
