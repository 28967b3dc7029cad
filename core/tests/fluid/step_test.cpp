/*
 * Runs whole fluid steps over a small map-backed world and checks where the cells end up. A test
 * lays terrain and fluid in a Grid, wakes or touches positions in a Solver, then calls run once
 * per step. Each step reads and writes the Grid and leaves its side results, such as blocked,
 * washed, absorbed and exposed positions, in the Solver. The Solver carries its work from one step
 * to the next, so a test keeps the same one and passes rising step numbers.
 */
#include "fluid/step.hpp"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <utility>

#include <gtest/gtest.h>

namespace ostrel_core::fluid::step {
namespace {

using coords::ChunkPos;
using solver::Flow;
using solver::Neighbourhood;
using solver::Solver;
using solver::Tuning;
using solver::Tunings;

constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();
constexpr FluidId kWater = 1;
constexpr FluidId kLava = 2;

// Loose blocks: resident and empty unless given terrain, fluid, a drink rule or a chunk that
// is away.
class Grid final : public Neighbourhood {
 public:
  std::map<BlockPos, std::uint32_t> terrain;  // occupied cells of a block
  std::map<BlockPos, Fluid> fluids;
  std::map<BlockPos, std::pair<std::optional<FluidId>, std::uint32_t>> drinks;  // fluid (none: any), rate
  std::set<BlockPos> washing;
  // A chunk listed here only makes occupancy answer nothing. The fluid stored in it can still be
  // read and written.
  std::set<ChunkPos> away;

  // Whole blocks of terrain over a box, both corners included.
  void wall(BlockPos lo, BlockPos hi, std::uint32_t cells = 27) {
    // The counters are 64 bits wide so that a box ending at kMax does not overflow the loop.
    for (std::int64_t x = lo.x; x <= hi.x; ++x)
      for (std::int64_t y = lo.y; y <= hi.y; ++y)
        for (std::int64_t z = lo.z; z <= hi.z; ++z)
          terrain[{static_cast<std::int32_t>(x), static_cast<std::int32_t>(y),
                   static_cast<std::int32_t>(z)}] = cells;
  }
  void pour(BlockPos p, FluidId id, std::uint8_t level) { fluids[p] = Fluid::of(id, level); }
  std::uint32_t level(BlockPos p) { return fluid(p).level(); }
  // Sums the cells of all blocks. Moving fluid must keep this total, so tests compare it with what
  // they poured in.
  std::uint64_t volume() const {
    std::uint64_t v = 0;
    for (const auto& [p, s] : fluids) v += s.level();
    return v;
  }

  // A rule without a fluid matches any fluid. One that names a fluid gives 0 for the others, the
  // same as having no rule.
  std::uint32_t absorbency(BlockPos p, FluidId f) override {
    auto it = drinks.find(p);
    if (it == drinks.end() || (it->second.first && *it->second.first != f)) return 0;
    return it->second.second;
  }
  bool washes_away(BlockPos p) override { return washing.contains(p); }
  Fluid fluid(BlockPos p) override {
    auto it = fluids.find(p);
    return it == fluids.end() ? Fluid{} : it->second;
  }
  std::optional<std::uint32_t> occupancy(BlockPos p) override {
    // This must come before the terrain lookup: a block that is away has an unknown occupancy,
    // whereas one missing from the map is known to be empty.
    if (away.contains(p.chunk())) return std::nullopt;
    auto it = terrain.find(p);
    return it == terrain.end() ? 0 : it->second;
  }
  bool set_fluid(BlockPos p, Fluid s) override {
    const Fluid old = fluid(p);
    if (s.is_wet()) {
      fluids[p] = s;
    } else {
      fluids.erase(p);
    }
    return old != s;
  }
};

// Enables just the listed fluids, each with its own tuning. Which fluids are enabled matters
// beyond their own flow, because a step at which none of them is due does nothing at all.
Tunings only(std::initializer_list<std::pair<FluidId, Tuning>> slots) {
  Tunings t;
  for (const auto& [id, tuning] : slots) {
    t.slots[id] = tuning;
    t.enabled[id] = true;
  }
  return t;
}

const Tunings kPlain = Tunings::uniform(Tuning{});

// Advances by a single step and returns that step's flows alone, since the list starts empty on
// each call.
std::vector<Flow> run(Solver& s, Grid& g, std::uint64_t at, const Tunings& t = kPlain,
                      std::uint64_t seed = 0) {
  std::vector<Flow> flows;
  advance(s, t, g, at, seed, flows);
  return flows;
}

bool mentions(const std::vector<Flow>& flows, BlockPos p) {
  for (const Flow& f : flows) {
    if (f.pos == p) return true;
  }
  return false;
}

TEST(FluidStep, AFullBlockOnAFloorSpreadsInTurnOrderThenSettles) {
  Grid g;
  g.wall({-12, 0, -12}, {12, 0, 12});
  const BlockPos p{0, 1, 0};  // turn order +x, -z, +z, -x
  g.pour(p, kWater, 27);
  Solver s;
  s.wake(p);
  const auto flows = run(s, g, 0);
  // With empty neighbours each turn gives away half of what is left, rounded down. 27 gives 13 and
  // keeps 14, then gives 7 and keeps 7, gives 3 and keeps 4, gives 2 and keeps 2.
  EXPECT_EQ(g.level(p), 2u);
  EXPECT_EQ(g.level({1, 1, 0}), 13u);
  EXPECT_EQ(g.level({0, 1, -1}), 7u);
  EXPECT_EQ(g.level({0, 1, 1}), 3u);
  EXPECT_EQ(g.level({-1, 1, 0}), 2u);
  EXPECT_EQ(flows.size(), 8u);  // four transfers, two flows each
  // Changes wake their neighbours for the next step, not this one.
  EXPECT_EQ(g.level({2, 1, 0}), 0u);
  EXPECT_TRUE(s.touched().contains({2, 1, 0}));

  // The step limit only keeps a fluid that never settles from hanging the test; the check after
  // the loop then fails.
  for (std::uint64_t step = 1; step < 400 && !s.idle(); ++step) run(s, g, step);
  EXPECT_TRUE(s.idle());
  EXPECT_EQ(g.volume(), 27u);
  // Once settled, no block stands more than one cell above a side neighbour, because half of a
  // difference of 1 rounds down to 0 and moves nothing.
  for (const auto& [q, state] : g.fluids) {
    for (const BlockPos n : {BlockPos{q.x + 1, q.y, q.z}, BlockPos{q.x - 1, q.y, q.z},
                             BlockPos{q.x, q.y, q.z + 1}, BlockPos{q.x, q.y, q.z - 1}}) {
      EXPECT_LE(state.level(), g.level(n) + 1) << q.x << "," << q.z;
    }
  }
}

TEST(FluidStep, SlowFluidsWaitForTheirStep) {
  {
    SCOPED_TRACE("only fluids of rate 4: steps 1 to 3 do nothing");
    // In a Tuning the second value is the divisor for evaporation, the third the rate in steps,
    // and the fourth whether the fluid washes blocks away. Later tests vary these.
    const Tunings t = only({{kWater, Tuning{14, 0, 4, true}}});
    Grid g;
    g.pour({0, 5, 0}, kWater, 27);
    Solver s;
    s.touch({0, 5, 0});
    const auto before = s.work_sets();
    for (std::uint64_t step = 1; step <= 3; ++step) {
      EXPECT_TRUE(run(s, g, step, t).empty());
      // With no fluid due the step is skipped whole: even the touched positions stay where they
      // are instead of moving on to the queue.
      EXPECT_EQ(s.work_sets(), before);
    }
    EXPECT_EQ(g.level({0, 5, 0}), 27u);
    EXPECT_FALSE(run(s, g, 4, t).empty());
    EXPECT_EQ(g.level({0, 4, 0}), 27u);  // it fell
  }
  {
    SCOPED_TRACE("rate 3 woken at step 7 waits for step 9");
    // Lava is enabled so that step 7 is not skipped. The water is then looked at, found not due,
    // and deferred to 9, the next multiple of 3.
    const Tunings t = only({{kWater, Tuning{14, 0, 3, true}}, {kLava, Tuning{}}});
    Grid g;
    g.pour({0, 5, 0}, kWater, 27);
    Solver s;
    s.wake({0, 5, 0});
    EXPECT_TRUE(run(s, g, 7, t).empty());
    EXPECT_EQ(s.work_sets().due, 1u);
    EXPECT_TRUE(run(s, g, 8, t).empty());
    EXPECT_FALSE(run(s, g, 9, t).empty());
    EXPECT_EQ(g.level({0, 4, 0}), 27u);
  }
  {
    SCOPED_TRACE("a dry position waits for a step at which every fluid is due");
    const Tunings t = only({{kWater, Tuning{14, 0, 2, true}}, {kLava, Tuning{14, 0, 3, true}}});
    Grid g;
    Solver s;
    s.wake({0, 0, 0});
    // A dry position has no fluid whose rate could be used, so it waits for all of them. After
    // step 2, the next multiple of both 2 and 3 is 6.
    run(s, g, 2, t);  // only water is due at 2
    EXPECT_EQ(s.work_sets().due, 1u);
    EXPECT_EQ(s.take_due(5).size(), 0u);
    EXPECT_EQ(s.take_due(6).size(), 1u);  // 6 is the next step both are due
  }
}

TEST(FluidStep, TheLastCellsCreepOverAnEdge) {
  Grid g;
  g.wall({-2, 0, -2}, {2, 0, 2});
  g.terrain.erase({0, 0, -1});  // drops beside the block: -z comes before +z in (0, 1, 0)'s turns
  g.terrain.erase({0, 0, 1});
  g.pour({0, 1, 0}, kWater, 1);
  Solver s;
  s.touch({0, 1, 0});
  run(s, g, 0);
  // Half of a single cell is 0, so levelling alone would leave it in place. It moves because the
  // block beside it has a drop below. The +x side comes first but has a floor, so -z is the first
  // side that qualifies.
  EXPECT_EQ(g.level({0, 1, 0}), 0u);
  EXPECT_EQ(g.level({0, 1, -1}), 1u);
  EXPECT_EQ(g.level({0, 1, 1}), 0u);
}

TEST(FluidStep, FluidPushedOutOfAFilledBlockGoesDownThenSidewaysAndTheRestIsLost) {
  struct Case {
    const char* name;
    bool open_below;
    std::uint32_t below, side, lost;
  };
  // With an open block below, all 27 cells fit there. Boxed in, only +x takes any: it holds 20 of
  // 27 and accepts 7, so 27 - 7 = 20 cells are lost.
  const Case cases[] = {{"open below", true, 27, 0, 0}, {"boxed in", false, 0, 7, 20}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Grid g;
    const BlockPos p{0, 1, 0};  // turn order +x, -z, +z, -x
    g.wall({-1, 0, -1}, {1, 0, 1});
    if (c.open_below) g.terrain.erase({0, 0, 0});
    g.wall({0, 1, -1}, {0, 1, -1});
    g.wall({0, 1, 1}, {0, 1, 1});
    g.pour({1, 1, 0}, kWater, 20);  // room for 7
    g.pour({-1, 1, 0}, kLava, 5);   // another fluid: takes nothing
    g.pour(p, kWater, 27);
    // The terrain goes in after the fluid, leaving a block that holds 27 cells of fluid and has no
    // room. The Grid allows this mix, and the step has to resolve it.
    g.terrain[p] = 27;  // a player built into it
    Solver s;
    s.wake(p);
    const auto flows = run(s, g, 0);
    EXPECT_EQ(g.level(p), 0u);
    EXPECT_EQ(g.level({0, 0, 0}), c.below);
    EXPECT_EQ(g.level({1, 1, 0}), 20 + c.side);
    EXPECT_EQ(g.fluid({-1, 1, 0}), Fluid::of(kLava, 5));
    EXPECT_EQ(g.volume(), 27u + 20 + 5 - c.lost);
    EXPECT_TRUE(mentions(flows, p));
  }
}

TEST(FluidStep, FluidBesideAnotherFluidReportsBlockedFlows) {
  Grid g;
  g.wall({-1, -1, -1}, {1, -1, 1});
  g.pour({0, 0, 0}, kWater, 10);
  g.pour({1, 0, 0}, kLava, 9);
  g.pour({0, -1, 0}, kLava, 27);  // below, in a pit of the floor
  g.terrain.erase({0, -1, 0});
  g.wall({-1, 0, 0}, {-1, 0, 0});  // a wall: blocked without meeting
  Solver s;
  s.wake({0, 0, 0});
  run(s, g, 0);
  const auto blocked = s.take_blocked();
  // The order counts in this comparison: sides first in the turn order of a block whose
  // coordinates sum to 0, so -x before +x, and the block below last. The open sides along z give
  // no entry. Each entry carries 10, the level poured in.
  const std::vector<solver::Blocked> want = {
      {{0, 0, 0}, {-1, 0, 0}, 10, kWater, false, 0},
      {{0, 0, 0}, {1, 0, 0}, 10, kWater, true, kLava},
      {{0, 0, 0}, {0, -1, 0}, 10, kWater, true, kLava},
  };
  EXPECT_EQ(blocked, want);
  EXPECT_EQ(g.fluid({1, 0, 0}), Fluid::of(kLava, 9));
  EXPECT_EQ(g.fluid({0, -1, 0}), Fluid::of(kLava, 27));

  SCOPED_TRACE("a single cell presses on nothing");
  Grid h;
  h.pour({0, 0, 0}, kWater, 1);
  h.pour({1, 0, 0}, kLava, 9);
  Solver one;
  one.wake({0, 0, 0});
  run(one, h, 0);
  EXPECT_TRUE(one.blocked().empty());
}

TEST(FluidStep, AStepLeavesAtMost64BlockedFlows) {
  Grid g;
  for (std::int32_t x = 0; x < 200; x += 2) {
    g.pour({x, 0, 0}, kWater, 27);
    g.pour({x + 1, 0, 0}, kLava, 27);
  }
  g.wall({0, -1, 0}, {200, -1, 0});
  Solver s;
  // All 200 blocks are woken and each has the other fluid beside it, so there are far more
  // meetings than the list may hold.
  for (const auto& [p, state] : g.fluids) s.wake(p);
  run(s, g, 0);
  EXPECT_EQ(s.blocked().size(), solver::kMaxBlocked);
  for (const auto& b : s.blocked()) EXPECT_TRUE(b.meets);
}

TEST(FluidStep, AStepTakesAtMost4096AndProcessesAtMost512) {
  {
    SCOPED_TRACE("512 processed");
    Grid g;
    Solver s;
    for (std::int32_t i = 0; i < 5000; ++i) s.wake({i, 0, 0});
    run(s, g, 0);
    // The positions are dry and due, so each one counts as processed: 5000 - 512 = 4488 stay
    // queued. Nothing changed, so no neighbour was touched.
    EXPECT_EQ(s.work_sets().queued, 5000u - kMaxProcessed);
    EXPECT_EQ(s.work_sets().touched, 0u);
  }
  {
    SCOPED_TRACE("4096 taken when the fluid is not due");
    // Water is here only to make step 1 run. Lava has rate 2 and is not due, so its blocks are
    // deferred without using up the 512. The larger limit then applies: 4096 are deferred and 904
    // stay queued.
    const Tunings t = only({{kWater, Tuning{}}, {kLava, Tuning{14, 0, 2, true}}});
    Grid g;
    Solver s;
    for (std::int32_t i = 0; i < 5000; ++i) {
      g.pour({i, 0, 0}, kLava, 27);
      s.wake({i, 0, 0});
    }
    run(s, g, 1, t);
    EXPECT_EQ(s.work_sets().queued, 5000u - kMaxTaken);
    EXPECT_EQ(s.work_sets().due, kMaxTaken);
  }
  {
    SCOPED_TRACE("what is left goes before later wakes");
    Grid g;
    Solver s;
    for (std::int32_t i = 0; i < 5000; ++i) s.wake({i, 0, 0});
    run(s, g, 0);
    const BlockPos late{0, 50, 0};
    g.pour(late, kWater, 27);
    s.touch(late);
    // Zero stands for not moved yet, which is free to use because the loop starts at step 1.
    std::uint64_t moved_at = 0;
    for (std::uint64_t step = 1; step < 20 && moved_at == 0; ++step) {
      if (mentions(run(s, g, step), late)) moved_at = step;
    }
    // That leaves 392 older positions for step 9, so its 512 places still reach the late block.
    EXPECT_EQ(moved_at, 9u);  // steps 0 to 8 process 4,608 of the 5,000 first
  }
}

TEST(FluidStep, AnOpenBlockEvaporatesExactlyWhenItsHashSaysSo) {
  const std::uint64_t seed = 0x1234;
  const Tunings t = only({{kWater, Tuning{14, 3, 1, true}}});
  Grid g;
  const BlockPos p{5, 1, -3};
  // Walls on the sides and below leave evaporation as the only way to lose cells.
  g.wall({4, 0, -4}, {6, 1, -2});  // a one-block pit
  g.terrain.erase(p);
  g.pour(p, kWater, 27);
  Solver s;
  s.touch(p);
  std::uint32_t level = 27;
  for (std::uint64_t step = 0; step < 40; ++step) {
    run(s, g, step, t, seed);
    // The test repeats the draw itself: the divisor is the tuning's 3, and a hit takes exactly one
    // cell. The block is touched once before the loop, so it must keep being drawn for without
    // further wakes.
    if (evaporation_hash(step, p, seed) % 3 == 0) --level;
    ASSERT_EQ(g.level(p), level) << "step " << step;
  }
  // Without a single hit in 40 steps the comparison above would pass without testing evaporation,
  // so this requires at least one.
  EXPECT_LT(level, 27u);
  EXPECT_TRUE(s.exposed().contains(p));

  SCOPED_TRACE("covered: not exposed, never evaporates");
  g.terrain[{5, 2, -3}] = 27;
  // Covering the block changes the Grid but tells the Solver nothing. The touch makes step 40 look
  // at the block again and drop it from the exposed set, before that step can take a cell.
  s.touch(p);
  run(s, g, 40, t, seed);
  EXPECT_FALSE(s.exposed().contains(p));
  for (std::uint64_t step = 41; step < 80; ++step) run(s, g, step, t, seed);
  EXPECT_EQ(g.level(p), level);
}

TEST(FluidStep, AbsorbentBlocksDrinkTheirFluid) {
  struct Case {
    const char* name;
    std::optional<FluidId> drinks;
    std::uint32_t rate;
    std::uint32_t left;
  };
  const Case cases[] = {
      {"its fluid", kWater, 4, 6},
      {"any fluid", std::nullopt, 4, 6},
      {"another fluid", kLava, 4, 10},
      {"more than there is", kWater, 30, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Grid g;
    const BlockPos p{0, 1, 0};
    g.wall({-1, 0, -1}, {1, 1, 1});
    g.terrain.erase(p);
    // The drinker is the solid block under the pit, so it takes fluid although none can flow into
    // it.
    g.drinks[{0, 0, 0}] = {c.drinks, c.rate};
    g.pour(p, kWater, 10);
    Solver s;
    s.touch(p);
    run(s, g, 0);
    EXPECT_EQ(g.level(p), c.left);
    if (c.left == 10) {
      EXPECT_TRUE(s.absorbed().empty());
    } else {
      // The report names the drinking block and what was really taken: a rate of 30 against 10
      // cells takes 10.
      EXPECT_EQ(s.take_absorbed(), (std::vector<solver::Absorbed>{{{0, 0, 0}, 10 - c.left, kWater}}));
    }
  }
}

TEST(FluidStep, FlowsIntoWashingBlocksListThemOnce) {
  auto pond = [] {
    Grid g;
    g.wall({-1, 0, -1}, {1, 0, 1});
    g.washing = {{1, 1, 0}, {0, 1, 1}};
    g.pour({0, 1, 0}, kWater, 27);
    return g;
  };
  Grid g = pond();
  Solver s;
  s.touch({0, 1, 0});
  run(s, g, 0);
  // The second step gives the water another chance to flow into the same two blocks, which must
  // still be listed once each.
  run(s, g, 1);
  std::vector<BlockPos> washed = s.take_washed();
  // The list follows the order of the flows, so it is sorted to compare the blocks alone.
  std::sort(washed.begin(), washed.end());
  EXPECT_EQ(washed, (std::vector<BlockPos>{{0, 1, 1}, {1, 1, 0}}));

  const Tunings dry = only({{kWater, Tuning{14, 0, 1, false}}});
  Grid h = pond();
  Solver quiet;
  quiet.touch({0, 1, 0});
  run(quiet, h, 0, dry);
  EXPECT_TRUE(quiet.washed().empty());
}

TEST(FluidStep, FluidWhoseChunkIsAwayIsLeftAsItIs) {
  Grid g;
  const BlockPos p{3, 3, 3};
  g.away.insert(p.chunk());
  g.pour(p, kWater, 27);
  Solver s;
  s.touch(p);
  // The position is woken as usual, yet no flow may result while its occupancy is unknown.
  EXPECT_TRUE(run(s, g, 0).empty());
  EXPECT_EQ(g.fluid(p), Fluid::of(kWater, 27));
  EXPECT_EQ(g.volume(), 27u);
}

TEST(FluidStep, FluidAtTheEdgesOfTheRangeNeitherWrapsNorGrows) {
  Grid g;
  const BlockPos corners[] = {{kMax, kMax, kMax}, {kMin, kMin, kMin}, {kMax, kMin, kMax}, {kMin, kMax, kMin}};
  for (const auto& c : corners) g.pour(c, kWater, 27);
  Solver s;
  for (const auto& c : corners) s.touch(c);
  for (std::uint64_t step = 0; step < 30; ++step) run(s, g, step);
  EXPECT_EQ(g.volume(), 4u * 27);
  for (const auto& [p, state] : g.fluids) {
    // Every drop stays near its own corner.
    bool near = false;
    for (const auto& c : corners) {
      // The subtraction is done in 64 bits because a drop at one end and a corner at the other
      // differ by more than 32 bits can hold. A wrapped drop near its wrong end would still match
      // another corner, so the unchanged volume is checked as well.
      near = near || (std::abs(std::int64_t{p.x} - c.x) < 40 && std::abs(std::int64_t{p.y} - c.y) < 40 &&
                      std::abs(std::int64_t{p.z} - c.z) < 40);
    }
    EXPECT_TRUE(near) << p.x << "," << p.y << "," << p.z;
  }
}

}  // namespace
}  // namespace ostrel_core::fluid::step
