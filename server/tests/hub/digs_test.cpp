/*
 * Checks how the hub runs a player's dig, from choosing a tool and target to the cells removed and
 * the stacks paid out, together with block hardness and the right to fly. The tests share one
 * small rule set, build a fresh hub from it and drive it directly, with no world or connection. A
 * dig begins with set_dig, moves on with advance_dig calls that are given the cell count, material
 * and hardness, and ends on a cleared target or a tool change. Yields are tested apart from the
 * ticks: units too few for a drop are carried in the player's record, which outlives a single dig.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <limits>

#include "base/clock.hpp"
#include "base/log_limit.hpp"
#include "hub/hub.hpp"
#include "hub/init.hpp"
#include "hub/parts.hpp"
#include "proto/server.hpp"
#include "support/hub_fixture.hpp"
#include "support/hub_probe.hpp"
#include "support/log_capture.hpp"

namespace ostrel_server::transport::endpoint {
namespace {

using test::make_hub;
using test::player;
namespace proto = ostrel_core::proto;
namespace dig = ostrel_core::dig;
using Brush = ostrel_core::script::records::Brush;

constexpr MaterialId kStone = 2;
constexpr MaterialId kOre = 3;
constexpr MaterialId kGem = 4;
constexpr MaterialId kDirt = 7;

// Ore has a registered drop and a tool speed of its own, while dirt appears in no table, so tests
// can use it for the fallbacks. Player 9 is the sole operator.
HubInit dig_init() {
  HubInit init;
  init.tools = {{"hand", Tool{.id = "hand", .brush = Brush::Block, .speed = 1.0f}},
                {"chisel", Tool{.id = "chisel", .brush = Brush::Subnode, .speed = 1.0f}}};
  init.default_tool = "hand";
  init.tool_speeds = {{"hand", {{kOre, 3.0f}}}};
  init.drops = {{kOre, {{kGem, 1}}}};
  init.block_ids = {{"test:stone", kStone}, {"test:gem", kGem}};
  init.resistances = {{kStone, {1.0f, 1.0f}}, {kOre, {3.0f, 1.0f}}};
  init.operators = {player(9)};
  return init;
}

std::shared_ptr<Shared> digging_hub() {
  auto hub = make_hub(dig_init());
  hub->add_player(player(1), kSpawn);
  return hub;
}

TEST(HubDig, AFullBlockComesOffOverFifteenTicks) {
  auto hub = digging_hub();
  hub->set_dig(player(1), SubNodePos{3, 3, 3});
  // Hardness 0.75 at speed 1 takes 0.75 x 20 = 15 ticks, so 27 cells come off at 1.8 a tick,
  // rounded down on the running total: 1 after the first tick, 3 after the second, hence 1 and
  // then 2. The last flag is set on the first advance alone.
  EXPECT_EQ(hub->advance_dig(player(1), 27, kStone, 0.75f), (DigAdvance{1, false, true}));
  EXPECT_EQ(hub->advance_dig(player(1), 27, kStone, 0.75f), (DigAdvance{2, false, false}));
  // Starts at the 1 + 2 cells taken by the two advances above.
  std::uint32_t removed = 3;
  DigAdvance last;
  for (int tick = 3; tick <= 15; ++tick) {
    last = hub->advance_dig(player(1), 27, kStone, 0.75f);
    removed += last.cells;
    EXPECT_EQ(last.complete, tick == 15) << tick;
  }
  EXPECT_EQ(removed, 27u);
  auto progress = hub->dig_progress(player(1));
  // Completing does not clear the dig: it can still be read, at full progress.
  ASSERT_TRUE(progress);
  EXPECT_EQ(progress->progress, 1.0f);
  EXPECT_EQ(progress->target, (SubNodePos{3, 3, 3}));
}

TEST(HubDig, AThirdFullBlockTakesFiveTicksAndToolSpeedsApply) {
  auto hub = digging_hub();
  hub->set_dig(player(1), SubNodePos{0, 0, 0});
  // 9 of 27 cells is a third of the block, so the 15 ticks shrink to 5.
  hub->advance_dig(player(1), 9, kStone, 0.75f);
  EXPECT_EQ((*hub->players()->lock())->at(player(1)).dig->ticks_needed, 5u);
  // Ended first, so the second count belongs to a new dig although the target is the same.
  hub->set_dig(player(1), std::nullopt);
  hub->set_dig(player(1), SubNodePos{0, 0, 0});
  hub->advance_dig(player(1), 27, kOre, 3.0f);  // speed 3 on ore: 3 x 20 / 3
  EXPECT_EQ((*hub->players()->lock())->at(player(1)).dig->ticks_needed, 20u);
}

TEST(HubDig, WithoutADigThereIsNothingToAdvanceOrShow) {
  auto hub = digging_hub();
  EXPECT_EQ(hub->advance_dig(player(1), 27, kStone, 0.75f), (DigAdvance{}));
  EXPECT_FALSE(hub->dig_progress(player(1)));
  // Player 5 was never added, and gets the same empty answer as a present player without a dig.
  EXPECT_EQ(hub->advance_dig(player(5), 27, kStone, 0.75f), (DigAdvance{}));
  EXPECT_TRUE(hub->digs_in_progress().empty());
}

TEST(HubDig, NoToolNoDig) {
  HubInit init = dig_init();
  // With no default to fall back on, a player who has selected nothing has no tool at all, so
  // set_dig leaves no dig behind.
  init.default_tool.reset();
  auto hub = make_hub(std::move(init));
  hub->add_player(player(1), kSpawn);
  hub->set_dig(player(1), SubNodePos{0, 0, 0});
  EXPECT_FALSE(hub->dig_progress(player(1)));
  EXPECT_EQ(hub->place_brush(player(1)), 0);
  hub->select_tool(player(1), "chisel");
  hub->set_dig(player(1), SubNodePos{0, 0, 0});
  EXPECT_TRUE(hub->dig_progress(player(1)));
  EXPECT_EQ(hub->place_brush(player(1)), dig::kBrushSubnode);
}

TEST(HubDig, SelectingAToolMidDigEndsIt) {
  auto hub = digging_hub();
  hub->set_dig(player(1), SubNodePos{0, 0, 0});
  hub->advance_dig(player(1), 27, kStone, 0.75f);
  hub->select_tool(player(1), "chisel");
  EXPECT_FALSE(hub->dig_progress(player(1)));
  EXPECT_EQ((*hub->players()->lock())->at(player(1)).tool, "chisel");
  hub->select_tool(player(1), "no such tool");  // names nothing: none, the default applies
  EXPECT_FALSE((*hub->players()->lock())->at(player(1)).tool);
  EXPECT_EQ(rules_of(*hub).resolve_tool(std::nullopt)->id, "hand");
  EXPECT_EQ(rules_of(*hub).resolve_tool("no such tool")->id, "hand");
}

TEST(HubDig, WholeRetargetInTheSameBlockKeepsProgressAndDrops) {
  auto hub = digging_hub();
  hub->set_dig(player(1), SubNodePos{3, 3, 3});
  hub->make_dig_whole(player(1));
  hub->advance_dig(player(1), 1, kStone, 1.0f);
  hub->set_dig_drops(player(1), std::vector<std::pair<std::string, std::uint32_t>>{{"test:gem", 27}});
  hub->set_dig(player(1), SubNodePos{5, 4, 3});  // same block (1, 1, 1)
  {
    // The inner scope releases the players lock before the next set_dig, which has to change this
    // same record.
    auto g = hub->players()->lock();
    const auto& p = (*g)->at(player(1));
    EXPECT_EQ(p.dig->elapsed, 1u);
    EXPECT_EQ(p.dig->brush, dig::kBrushWhole);
    EXPECT_TRUE(p.yield.drops);
  }
  // There are three subnodes to a block along an axis, so x = 6 lies in block 6 / 3 = 2 and the
  // target leaves (1, 1, 1) for (2, 1, 1).
  hub->set_dig(player(1), SubNodePos{6, 3, 3});  // the next block: progress and drops go
  auto g = hub->players()->lock();
  const auto& p = (*g)->at(player(1));
  EXPECT_EQ(p.dig->elapsed, 0u);
  EXPECT_FALSE(p.yield.drops);
}

TEST(HubDig, DigsInProgressFlagTheUntouched) {
  auto hub = digging_hub();
  hub->add_player(player(2), kSpawn);
  hub->set_dig(player(2), SubNodePos{1, 2, 3});
  hub->set_dig(player(1), SubNodePos{4, 5, 6});
  hub->advance_dig(player(1), 27, kStone, 0.75f);
  auto digs = hub->digs_in_progress();
  ASSERT_EQ(digs.size(), 2u);
  // Player 1 comes first although player 2 began digging earlier. The last field is true while no
  // cell has been removed yet.
  EXPECT_EQ(digs[0], (DigEntry{player(1), {4, 5, 6}, dig::kBrushBlock, false}));
  EXPECT_EQ(digs[1], (DigEntry{player(2), {1, 2, 3}, dig::kBrushBlock, true}));
  // Recounting the ticks alone (0 cells) leaves a dig untouched.
  hub->advance_dig(player(2), 0, kStone, 0.75f);
  EXPECT_TRUE(hub->digs_in_progress()[1].started);
}

TEST(HubYield, ARegisteredListPaysPerBlockAndCarriesAcrossDigs) {
  auto hub = digging_hub();
  auto ore = [](std::uint32_t n) { return std::vector<Stack>{Stack{.material = kOre, .units = n}}; };
  EXPECT_TRUE(hub->yield_of(player(1), ore(10)).empty());
  hub->set_dig(player(1), SubNodePos{0, 0, 0});
  hub->set_dig(player(1), std::nullopt);  // ending a dig keeps the carry
  // The 10 units left over from before the dig and these 17 make 27, one whole block, which pays
  // one gem.
  EXPECT_EQ(hub->yield_of(player(1), ore(17)), (std::vector<Stack>{{.material = kGem, .units = 1}}));
}

TEST(HubYield, NoListYieldsTheBlockAndAHookListWins) {
  auto hub = digging_hub();
  std::vector<Stack> dirt{Stack{.material = kDirt, .units = 5}};
  // Dirt has no drop list, so even a part of a block comes back unchanged and nothing waits for 27
  // units.
  EXPECT_EQ(hub->yield_of(player(1), dirt), dirt);
  hub->set_dig_drops(player(1), std::vector<std::pair<std::string, std::uint32_t>>{{"test:stone", 54}});
  // Without the hook's list this same ore would pay one gem.
  EXPECT_EQ(hub->yield_of(player(1), {Stack{.material = kOre, .units = 27}}),
            (std::vector<Stack>{{.material = kStone, .units = 54}}));
  hub->set_dig_drops(player(1), std::nullopt);  // the block's own list again
  EXPECT_EQ(hub->yield_of(player(1), {Stack{.material = kOre, .units = 27}}),
            (std::vector<Stack>{{.material = kGem, .units = 1}}));
}

TEST(HubYield, AnUnregisteredDropNameIsLeftOutWithOneWarning) {
  auto hub = digging_hub();
  ostrel_core::test::LogCapture log;
  hub->set_dig_drops(
      player(1), std::vector<std::pair<std::string, std::uint32_t>>{{"nobody:block", 27}, {"test:gem", 27}});
  auto lines = log.containing("a dig hook's `drops` names a block nobody registered; left out");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("block=\"nobody:block\""), std::string::npos);
  // The registered name in the same list still pays: one bad name does not void the rest.
  EXPECT_EQ(hub->yield_of(player(1), {Stack{.material = kStone, .units = 27}}),
            (std::vector<Stack>{{.material = kGem, .units = 27}}));
}

// A dig hook that names unregistered blocks at every dig of a client digging for a minute,
// with a new name each time: told once, then at most once per 10 s.
TEST(HubYield, UnregisteredDropNamesAtEveryDigAreLoggedThroughOneLimit) {
  // Declared before the hub, which is given a pointer to it, so that it is destroyed after the
  // hub.
  ostrel_core::clock::ManualClock clock;
  HubInit init = dig_init();
  init.clock = &clock;
  auto hub = make_hub(std::move(init));
  hub->add_player(player(1), kSpawn);
  ostrel_core::test::LogCapture log;
  // 1200 digs at 50 ms each cover 60 s of manual time.
  for (int dig = 0; dig < 20 * 60; ++dig) {
    hub->set_dig_drops(player(1), std::vector<std::pair<std::string, std::uint32_t>>{
                                      {fmt::format("nobody:block{}", dig), 27}});
    // Run at each step so that a summary of held-back warnings is written once it falls due.
    ostrel_core::log::write_due_summaries();
    clock.advance(std::chrono::milliseconds(50));
  }
  const auto lines = log.containing("a dig hook's `drops` names a block nobody registered; left out");
  EXPECT_GE(lines.size(), 2u);
  // One line at once and then at most one per 10 s gives 1 + 60 / 10 = 7. The lower bound shows
  // that later names are still reported, not silenced for good.
  EXPECT_LE(lines.size(), 7u);
  EXPECT_NE(lines[0].find(" WARN ostrel_server::transport::endpoint: a dig hook's"), std::string::npos)
      << lines[0];
}

TEST(HubYield, WouldYieldChangesNothing) {
  auto hub = digging_hub();
  std::vector<Stack> ore{Stack{.material = kOre, .units = 20}};
  EXPECT_TRUE(hub->would_yield(player(1), ore).empty());
  // Had the first preview kept its 20 units, this one would reach 40 and show a gem.
  EXPECT_TRUE(hub->would_yield(player(1), ore).empty());  // the preview kept no carry
  EXPECT_TRUE(hub->yield_of(player(1), ore).empty());     // carry 20
  // The 20 carried and 20 new units make 40, enough for one gem.
  EXPECT_EQ(hub->would_yield(player(1), ore), (std::vector<Stack>{{.material = kGem, .units = 1}}));
  EXPECT_EQ(hub->would_yield(player(8), ore), ore);  // not present: the input itself
}

TEST(HubDig, HardnessComesFromTheHubsTable) {
  auto hub = digging_hub();
  EXPECT_EQ(hub->block_hardness_of(0), 0.0f);
  // Dirt has no resistance entry, so this is the default hardness.
  EXPECT_EQ(hub->block_hardness_of(kDirt), 0.75f);
  ostrel_core::block::Cells cells{};
  cells[0] = kStone;
  cells[26] = kOre;
  // The 25 empty cells do not dilute the result. The value fits 0.75 scaled by the first
  // resistance of stone and ore, averaged over the two filled cells: (0.75 + 2.25) / 2 = 1.5.
  EXPECT_FLOAT_EQ(hub->block_hardness_of(cells), 1.5f);
}

TEST(HubMayFly, AbilitiesElseOperator) {
  auto hub = digging_hub();
  hub->add_player(player(9), kSpawn);
  EXPECT_TRUE(hub->may_fly(player(9)));   // operator, no abilities
  EXPECT_FALSE(hub->may_fly(player(1)));  // neither
  auto set = [&](const PlayerUuid& p, bool fly, bool operator_fly) {
    (*hub->players()->lock())->at(p).abilities =
        proto::AbilitiesDef{.fly = fly, .operator_fly = operator_fly};
  };
  set(player(9), false, false);
  // Abilities, once set, replace the operator default, so an operator can be grounded.
  EXPECT_FALSE(hub->may_fly(player(9)));
  set(player(9), false, true);
  EXPECT_TRUE(hub->may_fly(player(9)));
  set(player(1), false, true);
  EXPECT_FALSE(hub->may_fly(player(1)));  // operator_fly only lets operators fly
  set(player(1), true, false);
  EXPECT_TRUE(hub->may_fly(player(1)));
  // With the players lock poisoned the abilities cannot be read and the operator list alone
  // decides: player 9 may fly, while player 1 loses the flight granted just above.
  HubProbe::poison(*hub, HubProbe::Lock::Players);
  EXPECT_TRUE(hub->may_fly(player(9)));
  EXPECT_FALSE(hub->may_fly(player(1)));
}

}  // namespace
}  // namespace ostrel_server::transport::endpoint
