/*
 * Checks how Stamps feeds waiting stamps to an edit queue. A test enqueues a plan or a list of
 * StampBlock with an origin, then calls pump, which turns entries into seeds for FakeQueue and
 * returns the units it spent. FakeQueue stands in for the hub's queue and keeps what it accepted,
 * so the tests compare seeds, units, the count of waiting stamps and the log lines. One pump
 * spends at most 256 units; the rest waits for the next call.
 */
#include "plans/stamps.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <set>

#include <fmt/format.h>

#include <chrono>

#include "base/clock.hpp"
#include "base/log.hpp"
#include "base/log_limit.hpp"
#include "support/test_world.hpp"

namespace ostrel_server::plans {

// Lets a test poison the queue inside Stamps. It stands outside the unnamed namespace, since a
// type in there could not be named by a friend declaration in a header.
struct StampsProbe {
  static void poison(Stamps& s) { s.queue_.poison(); }
};

namespace {

namespace seed = transport::endpoint::seed;
using ostrel_core::coords::SubNodePos;
using ostrel_core::plan::Plan;
using transport::endpoint::Seed;

constexpr MaterialId kStampStone = 2, kStampDirt = 3, kStampGlass = 4, kStampSlab = 5;
constexpr std::uint32_t kStampFull = 0x7FFFFFF;

// Records every accepted write; answers Full past `capacity` and Refused for `refused`.
struct FakeQueue final : EditQueue {
  std::vector<Seed> seeds;  // merges as seed::Merge
  // Counted against the seeds held, so a test that clears seeds also makes room.
  std::size_t capacity = std::numeric_limits<std::size_t>::max();
  std::set<MaterialId> whole{kStampSlab};
  std::set<MaterialId> refused;

  Queued accept(MaterialId m, Seed s) {
    // As the hub does: nothing is kept for a block outside the world.
    if (!ostrel_core::coords::in_world(transport::endpoint::block_of(s))) return Queued::Refused;
    // Both refusals come before the capacity check, so a write that can never succeed is answered
    // Refused, to be skipped, and not Full, to be tried again.
    if (refused.contains(m)) return Queued::Refused;
    if (seeds.size() >= capacity) return Queued::Full;
    seeds.push_back(std::move(s));
    return Queued::Queued;
  }
  Queued queue_seed(std::string_view, const Seed& s) override {
    return accept(std::visit([](const auto& v) { return v.material; }, s), s);
  }
  Queued queue_merge(std::string_view, BlockPos pos, MaterialId m, std::uint32_t mask) override {
    return accept(m, seed::Merge{m, pos, mask});
  }
  bool is_whole(MaterialId m) const override { return whole.contains(m); }
};

std::shared_ptr<const Names> stamp_names() {
  return std::make_shared<const Names>(std::map<std::string, MaterialId, std::less<>>{
      {"m:stone", kStampStone}, {"m:dirt", kStampDirt}, {"m:glass", kStampGlass}, {"m:slab", kStampSlab}});
}

// `n` whole blocks of `name` in a row along x.
Plan row_plan(int n, const char* name = "m:stone") {
  Plan p{.w = static_cast<std::uint16_t>(n), .h = 1, .d = 1};
  for (int x = 0; x < n; ++x) EXPECT_TRUE(p.set(static_cast<std::uint16_t>(x), 0, 0, name, kStampFull));
  return p;
}

Source of(Plan p) { return PlanSource{std::move(p), {}}; }

std::vector<StampBlock> blocks(int n, MaterialId m, std::uint32_t mask) {
  std::vector<StampBlock> out;
  for (int i = 0; i < n; ++i) out.push_back({.dx = i, .dy = 0, .dz = 0, .material = m, .mask = mask});
  return out;
}

void debug_logs() {
  ostrel_core::log::Options options;
  options.filter = *ostrel_core::log::Filter::parse("debug");
  options.colour = false;
  ostrel_core::log::install(options);
}

class StampsTest : public ::testing::Test {
 protected:
  void SetUp() override { debug_logs(); }
  // The log setup is global to the process; the default options keep debug lines out of the tests
  // that follow.
  void TearDown() override { ostrel_core::log::install(ostrel_core::log::Options{}); }
  Stamps stamps_{stamp_names()};
  FakeQueue queue_;
  test::LogLines log_;
};

// Eight stamps may wait at once. A refused enqueue leaves the count at 8, and one pump takes the
// eight single blocks, which frees the places.
TEST_F(StampsTest, ANinthStampWaitsForOneToFinish) {
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(stamps_.enqueue("m", "overworld", {}, of(row_plan(1))));
  EXPECT_FALSE(stamps_.enqueue("m", "overworld", {}, of(row_plan(1))));
  EXPECT_EQ(stamps_.waiting(), 8u);
  EXPECT_EQ(stamps_.pump(queue_), 8u);
  EXPECT_EQ(stamps_.waiting(), 0u);
  EXPECT_TRUE(stamps_.enqueue("m", "overworld", {}, of(row_plan(1))));
}

// A whole block costs one unit, so 300 blocks split into 256 and 44. The log line comes only with
// the call that queues the last block.
TEST_F(StampsTest, ThreeHundredWholeBlocksLandInTwoCalls) {
  ASSERT_TRUE(stamps_.enqueue("m", "overworld", {10, 20, 30}, of(row_plan(300))));
  EXPECT_EQ(stamps_.pump(queue_), 256u);
  EXPECT_EQ(log_.count("a stamp is fully queued"), 0);
  EXPECT_EQ(stamps_.pump(queue_), 44u);
  EXPECT_EQ(log_.count("a stamp is fully queued domain=\"overworld\" blocks=300"), 1);
  ASSERT_EQ(queue_.seeds.size(), 300u);
  EXPECT_EQ(queue_.seeds[0], Seed(seed::Whole{kStampStone, {10, 20, 30}}));
  EXPECT_EQ(queue_.seeds[299], Seed(seed::Whole{kStampStone, {309, 20, 30}}));
  EXPECT_EQ(stamps_.waiting(), 0u);
  EXPECT_EQ(stamps_.pump(queue_), 0u);
}

// A merge costs a unit for each cell. 18 merges are 252 units, and a 19th would make 266, over
// 256, so the call stops short instead of splitting it; the last two cost 28.
TEST_F(StampsTest, MergesOfFourteenCellsStopAtTheBudget) {
  const std::uint32_t fourteen = (1u << 14) - 1;
  ASSERT_TRUE(stamps_.enqueue("m", "overworld", {}, blocks(20, kStampGlass, fourteen)));
  EXPECT_EQ(stamps_.pump(queue_), 252u);
  EXPECT_EQ(queue_.seeds.size(), 18u);
  EXPECT_EQ(queue_.seeds[17], Seed(seed::Merge{kStampGlass, {17, 0, 0}, fourteen}));
  EXPECT_EQ(stamps_.pump(queue_), 28u);
  EXPECT_EQ(queue_.seeds.size(), 20u);
}

TEST_F(StampsTest, APlanBlockOfTwoMaterials) {
  Plan p{.w = 1, .h = 1, .d = 1};
  ASSERT_TRUE(p.set(0, 0, 0, "m:stone", 3));
  ASSERT_TRUE(p.set(0, 0, 0, "m:dirt", 4));
  ASSERT_TRUE(stamps_.enqueue("m", "overworld", {1, 0, -1}, of(p)));
  // The first entry of a block is Masked, which replaces the block; the next one must add to it.
  // Dirt's mask 4 is bit 2, the cell at x 2, so cell x is 1 * 3 + 2 = 5 and z is -1 * 3 = -3.
  EXPECT_EQ(stamps_.pump(queue_), 2u);
  EXPECT_EQ(queue_.seeds, (std::vector<Seed>{seed::Masked{kStampStone, {1, 0, -1}, 3},
                                             seed::Cell{kStampDirt, {5, 0, -3}}}));
}

TEST_F(StampsTest, UnregisteredMaterialsAreSkippedAtDebug) {
  Plan p{.w = 3, .h = 1, .d = 1};
  ASSERT_TRUE(p.set(0, 0, 0, "m:gone", kStampFull));
  ASSERT_TRUE(p.set(1, 0, 0, "m:stone", kStampFull));
  ASSERT_TRUE(p.set(2, 0, 0, "m:gone", kStampFull));
  p.cells.push_back({0, 7, kStampFull});   // a palette entry past the palette: no write
  p.cells.push_back({50, 1, kStampFull});  // an index outside the box: no write
  ASSERT_TRUE(stamps_.enqueue("m", "overworld", {}, of(p)));
  auto schematic = blocks(2, 99, kStampFull);
  schematic[1].material = kStampDirt;
  ASSERT_TRUE(stamps_.enqueue("m", "overworld", {}, schematic));
  // One unit for the plan's stone and one for the schematic's dirt; skipped entries cost nothing.
  EXPECT_EQ(stamps_.pump(queue_), 2u);
  EXPECT_EQ(log_.count("a stamped plan names a material nothing registered material=\"m:gone\""), 2);
  EXPECT_EQ(log_.count("a stamped schematic names a material nothing registered material=99"), 1);
  EXPECT_EQ(stamps_.waiting(), 0u);
}

// The origin is (1, 0, 0), so dx 1 is block x 2, whose cells start at x 6; mask 5 has bits 0 and
// 2, which gives cells 6 and 8. Partial air goes out cell by cell, a full mask as one Whole, and
// the partial dirt as a Merge. dx INT32_MAX plus 1 leaves the 32-bit range and writes nothing.
TEST_F(StampsTest, SchematicBlocks) {
  struct Case {
    const char* name;
    StampBlock block;
    std::uint64_t units;
    std::vector<Seed> want;
    int warns;
  };
  const Case cases[] = {
      {"air with mask 5 carves two cells",
       {.dx = 1, .material = 0, .mask = 5},
       2,
       {seed::Cell{0, {6, 0, 0}}, seed::Cell{0, {8, 0, 0}}},
       0},
      {"full air clears the block",
       {.dx = 1, .material = 0, .mask = kStampFull},
       1,
       {seed::Whole{0, {2, 0, 0}}},
       0},
      {"a whole material's partial mask", {.dx = 2, .dy = -1, .material = kStampSlab, .mask = 7}, 0, {}, 1},
      {"a whole material's full mask",
       {.dx = 2, .material = kStampSlab, .mask = kStampFull},
       1,
       {seed::Whole{kStampSlab, {3, 0, 0}}},
       0},
      {"a mask above 27 bits is cut",
       {.material = kStampDirt, .mask = 0xF8000000u | 1u},
       1,
       {seed::Merge{kStampDirt, {1, 0, 0}, 1}},
       0},
      {"an empty mask", {.material = kStampDirt, .mask = 0xF8000000u}, 0, {}, 0},
      {"past the coordinate range", {.dx = INT32_MAX, .material = kStampDirt, .mask = kStampFull}, 0, {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Stamps stamps(stamp_names());
    FakeQueue queue;
    test::LogLines log;
    ASSERT_TRUE(stamps.enqueue("m", "overworld", {1, 0, 0}, std::vector<StampBlock>{c.block}));
    EXPECT_EQ(stamps.pump(queue), c.units);
    EXPECT_EQ(queue.seeds, c.want);
    EXPECT_EQ(log.count("a stamped schematic names part of a whole material"), c.warns);
    if (c.warns != 0) {
      EXPECT_EQ(log.count("material=5 x=3 y=-1 z=0"), 1);
    }
    EXPECT_EQ(stamps.waiting(), 0u);
  }
}

// A stamp resumes at an entry, not inside it. With room for one seed, cell 0 goes in and cell 2 is
// answered Full; the next call sends both again, then the two of the second block, for 4 units.
// Carving a cell twice gives the same result.
TEST_F(StampsTest, AFullQueueGetsTheSameEntryAgain) {
  ASSERT_TRUE(stamps_.enqueue("m", "overworld", {}, blocks(2, 0, 5)));
  queue_.capacity = 1;
  EXPECT_EQ(stamps_.pump(queue_), 1u);  // the first seed of the entry went in
  EXPECT_EQ(stamps_.waiting(), 1u);
  queue_.capacity = 100;
  queue_.seeds.clear();
  EXPECT_EQ(stamps_.pump(queue_), 4u);
  EXPECT_EQ(queue_.seeds, (std::vector<Seed>{seed::Cell{0, {0, 0, 0}}, seed::Cell{0, {2, 0, 0}},
                                             seed::Cell{0, {3, 0, 0}}, seed::Cell{0, {5, 0, 0}}}));
}

// 20 units fit in one call, so pump goes on to the second stamp once the first is done.
TEST_F(StampsTest, TwoStampsInOneCall) {
  ASSERT_TRUE(stamps_.enqueue("m", "a", {}, of(row_plan(10))));
  ASSERT_TRUE(stamps_.enqueue("m", "b", {}, of(row_plan(10, "m:dirt"))));
  EXPECT_EQ(stamps_.pump(queue_), 20u);
  EXPECT_EQ(log_.count("a stamp is fully queued domain=\"a\" blocks=10"), 1);
  EXPECT_EQ(log_.count("a stamp is fully queued domain=\"b\" blocks=10"), 1);
}

TEST_F(StampsTest, AnEntryRefusedForGoodIsSkippedAndTheNextStampGoesOn) {
  // A plan captured before glass became whole writes part of it: the queue never takes it.
  Plan p{.w = 2, .h = 1, .d = 1};
  ASSERT_TRUE(p.set(0, 0, 0, "m:glass", 3));
  ASSERT_TRUE(p.set(0, 0, 0, "m:stone", 4));
  ASSERT_TRUE(p.set(1, 0, 0, "m:stone", kStampFull));
  queue_.refused = {kStampGlass};
  ASSERT_TRUE(stamps_.enqueue("m", "overworld", {0, 5, 0}, of(p)));
  ASSERT_TRUE(stamps_.enqueue("m", "overworld", {}, of(row_plan(3, "m:dirt"))));
  // Five units: the stone cell, the stone block and three dirt blocks. The refused glass costs
  // none and doesn't hold up what follows.
  EXPECT_EQ(stamps_.pump(queue_), 5u);
  EXPECT_EQ(log_.count("WARN"), 1);
  EXPECT_EQ(
      log_.count("WARN ostrel_server::plans: 1 entries of a stamp by mod `m` were refused by the edit queue "
                 "for good and were skipped domain=\"overworld\""),
      1);
  // The glass was never written, so the stone of the same block replaces the block as a whole.
  ASSERT_EQ(queue_.seeds.size(), 5u);
  EXPECT_EQ(queue_.seeds[0], Seed(seed::Masked{kStampStone, {0, 5, 0}, 4}));
  EXPECT_EQ(stamps_.waiting(), 0u);
}

// A mod stamping every tick for 30 s, its stamps rooted inside the world and every second one with
// blocks past its edge: each such stamp is one count, told once, then in at most one summary per
// 10 s. The clean stamps between, the mod's own or another mod's, never say it works again: a
// skipped entry is the mod's error, not a failing thing that recovers.
TEST(StampFlood, EntriesOutsideTheWorldAreCountedPerStampThroughTheModsLimit) {
  ostrel_core::clock::ManualClock clock;
  Stamps stamps(stamp_names(), clock);
  FakeQueue queue;
  test::plain_logs();
  test::LogLines log;
  constexpr int kTicks = 20 * 30;                                     // 30 s of ticks
  const BlockPos edge{ostrel_core::coords::kHighestBlock - 4, 0, 0};  // 5 of 12 inside
  for (int tick = 0; tick < kTicks; ++tick) {
    const bool outside = tick % 2 == 0;
    ASSERT_TRUE(stamps.enqueue("m", "overworld", outside ? edge : BlockPos{}, of(row_plan(12))));
    ASSERT_TRUE(stamps.enqueue("n", "overworld", {}, of(row_plan(2))));  // inside: works
    stamps.pump(queue);
    ostrel_core::log::write_due_summaries();
    clock.advance(std::chrono::milliseconds(50));
  }
  const std::string first =
      "WARN ostrel_server::plans: 7 entries of a stamp by mod `m` landed outside the world and were skipped "
      "domain=\"overworld\"";
  EXPECT_EQ(log.count(first), 1);
  const int lines = log.count("landed outside the world");
  // The clock stands at 29.95 s at the last write_due_summaries, so a third window may not have
  // ended by then, which is why 3 lines are enough.
  EXPECT_GE(lines, 3);  // the summaries go out as their windows end
  EXPECT_LE(lines, 4);  // one line, then at most one per 10 s
  EXPECT_EQ(log.count("WARN ostrel_server::plans: "), lines);
  EXPECT_EQ(log.count("works again"), 0);
  EXPECT_EQ(log.count("mod `n`"), 0);
  // For mod m, 300 pairs of ticks write 5 + 12 blocks each; for mod n, all 600 ticks write 2. That
  // is 5100 + 1200 = 6300.
  EXPECT_EQ(queue.seeds.size(), std::size_t{kTicks} / 2 * (5 + 12) + std::size_t{kTicks} * 2);
}

// After poisoning, Stamps acts as if empty and closed: the stamp already waiting is not written,
// and a new one is turned away, with no exception reaching the caller.
TEST_F(StampsTest, APoisonedQueueWritesNothing) {
  ASSERT_TRUE(stamps_.enqueue("m", "overworld", {}, of(row_plan(3))));
  StampsProbe::poison(stamps_);
  EXPECT_EQ(stamps_.pump(queue_), 0u);
  EXPECT_EQ(stamps_.waiting(), 0u);
  EXPECT_FALSE(stamps_.enqueue("m", "overworld", {}, of(row_plan(3))));
  EXPECT_TRUE(queue_.seeds.empty());
}

}  // namespace
}  // namespace ostrel_server::plans
