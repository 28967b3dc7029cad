/*
 * Tests Fluidics, which holds fluid per chunk, together with the solver that moves it, the chunk
 * loads that bring stored layers in and the dirty list that carries changes to the save. Writes go
 * in through set, loads through chunk_loaded, and tick returns the flows, while take_dirty hands
 * over the changed layers and clears their marks. Much of the checking concerns order: a write may
 * come before its chunk is loaded, and it then waits as a pour until chunk_loaded lays it over the
 * stored layer. The Chunks world decides which blocks are resident and solid, so a test fills it
 * before loading or stepping.
 */
#include "fluid/fluidics.hpp"

#include <atomic>
#include <functional>
#include <latch>
#include <limits>
#include <map>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/chunks.hpp"
#include "support/heap.hpp"
#include "support/temp_dir.hpp"
#include "support/test_world.hpp"

namespace ostrel_server::fluid {
namespace {

using ostrel_core::block::BlockValue;
using ostrel_core::fluid::Registered;
using ostrel_core::fluid::solver::PosSet;
using test::Chunks;

constexpr MaterialId kStone = 2;
constexpr MaterialId kSponge = 3;
// Fluid ids follow the order of registration, starting at 1, so these two must match the order in
// water_and_lava. Id 0 is no registered fluid.
constexpr FluidId kWater = 1;
constexpr FluidId kLava = 2;

// The material is fixed at 7 so that a test can recognise it when it comes back from
// Fluidics::material.
Registered fluid_named(const char* name, std::uint32_t evaporates = 0, std::uint8_t falloff = 0) {
  Registered r;
  r.name = name;
  r.evaporates = evaporates;
  r.light_falloff = falloff;
  r.material = 7;
  return r;
}

// Water must be registered first: the first entry gets id 1 (kWater) and the second id 2 (kLava).
// Only water takes the evaporation value; lava stays at 0.
Fluids water_and_lava(std::uint32_t evaporates = 0) {
  Fluids f;
  EXPECT_TRUE(f.register_fluid(fluid_named("m:water", evaporates)).has_value());
  EXPECT_TRUE(f.register_fluid(fluid_named("m:lava")).has_value());
  return f;
}

// Positions are reduced to chunk-local ones, so world positions in any chunk can be given: {32, 1,
// -15} lands at local (0, 1, 1). Two positions from different chunks with the same local part
// would overwrite each other.
FluidLayer layer_of(std::initializer_list<std::pair<BlockPos, Fluid>> blocks) {
  FluidLayer l;
  for (const auto& [p, s] : blocks) {
    const auto local = p.local();
    l.set(local.x, local.y, local.z, s);
  }
  return l;
}

// from_blocks gets one state for each of the chunk's 4096 blocks.
FluidLayer full_of(Fluid s) {
  std::vector<Fluid> states(ostrel_core::fluid::layer::kBlocks, s);
  return FluidLayer::from_blocks(states);
}

TEST(Fluidics, AtReadsTheLayerOfTheBlocksChunk) {
  Fluidics f(water_and_lava());
  EXPECT_EQ(f.at({5, 5, 5}), Fluid{});
  ASSERT_TRUE(f.set({-1, -1, -1}, Fluid::of(kWater, 9)));
  ASSERT_TRUE(f.set({16, 0, 0}, Fluid::of(kLava, 3)));
  const FluidLayer* minus = f.layer({-1, -1, -1});
  ASSERT_NE(minus, nullptr);
  EXPECT_EQ(minus->get(4095), Fluid::of(kWater, 9));  // block -1 is local 15 in chunk -1
  EXPECT_EQ(f.at({-1, -1, -1}), Fluid::of(kWater, 9));
  // Block x = 16 is the first of chunk 1, so it sits at index 0 there, while x = 15 still belongs
  // to chunk 0 and stays dry.
  EXPECT_EQ(f.layer({1, 0, 0})->get(0), Fluid::of(kLava, 3));
  EXPECT_EQ(f.at({15, 0, 0}), Fluid{});
  // The same read through the FluidSource base must agree with the direct one, as that is the view
  // physics code is given.
  const ostrel_core::phys::voxels::FluidSource& physics = f;
  EXPECT_EQ(physics.at({16, 0, 0}), Fluid::of(kLava, 3));
}

TEST(Fluidics, SetRecordsWakesAndDrains) {
  Chunks world;
  world.air({0, 0, 0});
  Fluidics f(water_and_lava());
  f.chunk_loaded({0, 0, 0}, FluidLayer{}, world);

  // The write changes nothing and returns false, leaving no dirty mark and no flow, yet it still
  // wakes the block and its six neighbours, seven positions in all.
  EXPECT_FALSE(f.set({1, 2, 3}, Fluid{}));  // dry into a chunk without a layer
  EXPECT_EQ(f.solver().touched().size(), 7u);
  EXPECT_TRUE(f.take_dirty().empty());
  EXPECT_TRUE(f.tick(world, 0, 0).empty());

  ASSERT_TRUE(f.set({1, 2, 3}, Fluid::of(kWater, 27)));
  EXPECT_FALSE(f.set({1, 2, 3}, Fluid::of(kWater, 27)));  // the same state
  EXPECT_TRUE(f.is_dirty({0, 0, 0}));
  // Drying the last wet block drops the layer, but the dirty mark has to outlive it; otherwise the
  // stored row would keep the old water.
  ASSERT_TRUE(f.set({1, 2, 3}, Fluid{}));  // the last wet block dries
  EXPECT_EQ(f.layer({0, 0, 0}), nullptr);
  // Writes made through set are reported by the next tick ahead of what the step itself moves, one
  // flow per change with the state before and after. The repeated write of 27 adds none.
  const auto flows = f.tick(world, 1, 0);
  ASSERT_GE(flows.size(), 2u);
  EXPECT_EQ(flows[0], (Flow{{1, 2, 3}, Fluid{}, Fluid::of(kWater, 27)}));
  EXPECT_EQ(flows[1], (Flow{{1, 2, 3}, Fluid::of(kWater, 27), Fluid{}}));
  const auto dirty = f.take_dirty();
  ASSERT_EQ(dirty.size(), 1u);
  EXPECT_EQ(dirty[0].first, (ChunkPos{0, 0, 0}));
  EXPECT_TRUE(dirty[0].second.empty());  // saved as Empty: the row is deleted
  EXPECT_TRUE(f.take_dirty().empty());
}

TEST(Fluidics, ChunkLoadedWakesOnlyFluidThatWouldMove) {
  using Build = std::function<void(Chunks&, FluidLayer&)>;
  // One row of the table: build fills the world and the layer, and woken is the exact set of
  // positions the solver must hold after the load. An empty set means that the whole layer sleeps.
  struct Case {
    const char* name;
    Fluids fluids;
    Build build;
    PosSet woken;
    // When false, the world is left without chunks, so the load cannot look at the blocks around
    // the fluid.
    bool resident = true;
  };
  const auto floor = [](Chunks& w) { w.box({0, 0, 0}, {15, 0, 15}, kStone); };
  // The default level of 27 is a full block. The masks keep the low four bits, giving the position
  // within the chunk.
  const auto water = [](FluidLayer& l, BlockPos p, std::uint8_t level = 27) {
    l.set(p.x & 15, p.y & 15, p.z & 15, Fluid::of(kWater, level));
  };
  std::vector<Case> cases;
  // The chunk below is resident air, yet none of the 4096 full blocks may wake, the bottom ones
  // included. Waking them all would make each loaded stretch of sea costly.
  cases.push_back({"a sea of 27 over air",
                   water_and_lava(),
                   [](Chunks&, FluidLayer& l) { l = full_of(Fluid::of(kWater, 27)); },
                   {}});
  cases.push_back({"a lone full block on a floor",
                   water_and_lava(),
                   [&](Chunks& w, FluidLayer& l) {
                     floor(w);
                     water(l, {5, 1, 5});
                   },
                   {{5, 1, 5}}});
  cases.push_back({"a level body of nine on a floor",
                   water_and_lava(),
                   [&](Chunks& w, FluidLayer& l) {
                     floor(w);
                     for (std::int32_t x = 4; x <= 6; ++x)
                       for (std::int32_t z = 4; z <= 6; ++z) water(l, {x, 1, z});
                   },
                   {}});
  // The blocks at x = 4 and x = 6 each touch x = 5, which has a second full neighbour, and x = 5
  // touches two. That is enough to sleep, although air lies beside them.
  cases.push_back({"a line of three is a body",
                   water_and_lava(),
                   [&](Chunks& w, FluidLayer& l) {
                     floor(w);
                     for (std::int32_t x = 4; x <= 6; ++x) water(l, {x, 1, 5});
                   },
                   {}});
  cases.push_back({"a pair is not: each has one full neighbour with no other",
                   water_and_lava(),
                   [&](Chunks& w, FluidLayer& l) {
                     floor(w);
                     water(l, {4, 1, 5});
                     water(l, {5, 1, 5});
                   },
                   {{4, 1, 5}, {5, 1, 5}}});
  cases.push_back({"a boxed pair sleeps",
                   water_and_lava(),
                   [&](Chunks& w, FluidLayer& l) {
                     floor(w);
                     // Stone is laid first and the two cells are then carved out with material 0,
                     // air. The order matters, since the box covers the cells too. The walls and
                     // the floor leave the pair nowhere to go, so the rule for open pairs does not
                     // apply.
                     w.box({3, 1, 4}, {6, 1, 6}, kStone);
                     w.box({4, 1, 5}, {5, 1, 5}, 0);
                     water(l, {4, 1, 5});
                     water(l, {5, 1, 5});
                   },
                   {}});
  cases.push_back({"a boxed cell of 1 over a drop beside it creeps",
                   water_and_lava(),
                   [&](Chunks& w, FluidLayer& l) {
                     floor(w);
                     w.box({3, 1, 4}, {5, 1, 6}, kStone);
                     w.box({4, 1, 5}, {5, 1, 5}, 0);
                     // Opens the floor under the empty cell at x = 5. The fluid at x = 4 has solid
                     // floor below it and a level of only 1, so the drop next to it is its one
                     // reason to wake.
                     w.set({5, 0, 5}, BlockValue::air());
                     water(l, {4, 1, 5}, 1);
                   },
                   {{4, 1, 5}}});
  cases.push_back({"a boxed cell over a sponge",
                   water_and_lava(),
                   [&](Chunks& w, FluidLayer& l) {
                     floor(w);
                     w.box({3, 1, 4}, {5, 1, 6}, kStone);
                     w.set({4, 1, 5}, BlockValue::air());
                     // The sponge replaces the floor block right under the fluid, and stone closes
                     // the sides. Only the absorb rule set in the loop below can wake this cell.
                     w.set({4, 0, 5}, BlockValue::whole(kSponge));
                     water(l, {4, 1, 5}, 5);
                   },
                   {{4, 1, 5}}});
  cases.push_back({"a boxed cell open to the sky evaporates",
                   water_and_lava(3),
                   [&](Chunks& w, FluidLayer& l) {
                     floor(w);
                     w.box({3, 1, 4}, {5, 1, 6}, kStone);
                     w.set({4, 1, 5}, BlockValue::air());
                     water(l, {4, 1, 5}, 5);
                   },
                   {{4, 1, 5}}});
  cases.push_back({"the same cell under a lid does not",
                   water_and_lava(3),
                   [&](Chunks& w, FluidLayer& l) {
                     floor(w);
                     // The box reaches up to y = 2 here, one higher than in the case before, and
                     // so covers the cell at y = 1. Everything else is equal, which makes the lid
                     // the only difference.
                     w.box({3, 1, 4}, {5, 2, 6}, kStone);
                     w.set({4, 1, 5}, BlockValue::air());
                     water(l, {4, 1, 5}, 5);
                   },
                   {}});
  cases.push_back({"a chunk that is not resident wakes everything",
                   water_and_lava(),
                   [&](Chunks&, FluidLayer& l) {
                     // Full and partly filled blocks are both expected to wake: without the
                     // world's blocks the load cannot tell that either is at rest.
                     water(l, {4, 1, 5});
                     water(l, {5, 1, 5}, 3);
                   },
                   {{4, 1, 5}, {5, 1, 5}},
                   false});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Chunks world;
    // The 26 chunks around the loaded one are resident as well, so fluid at the chunk's border has
    // known neighbours.
    if (c.resident) world.air({-1, -1, -1}, {1, 1, 1});
    FluidLayer l;
    c.build(world, l);
    Fluidics f(std::move(c.fluids));
    // The table is indexed by material id, so it needs kSponge + 1 entries to reach the sponge;
    // the others keep the default rule. It must be set before chunk_loaded, because waking is
    // decided during the load.
    ostrel_core::fluid::solver::AbsorbTable absorbs(kSponge + 1);
    absorbs[kSponge] = ostrel_core::fluid::solver::AbsorbRule{std::nullopt, 2, kWater};
    f.set_absorbs(std::make_shared<const AbsorbTable>(absorbs));
    f.chunk_loaded({0, 0, 0}, std::move(l), world);
    EXPECT_EQ(f.solver().touched(), c.woken);
    EXPECT_TRUE(f.is_loaded({0, 0, 0}));
    // Taking in a stored layer is not a change, so nothing needs saving after it, even when blocks
    // woke.
    EXPECT_FALSE(f.is_dirty({0, 0, 0}));
  }
}

TEST(Fluidics, ChunkLoadedWithAnEmptyLayerKeepsWhatIsHeld) {
  Chunks world;
  world.air({0, 0, 0});
  Fluidics f(water_and_lava());
  f.chunk_loaded({0, 0, 0}, layer_of({{{1, 1, 1}, Fluid::of(kWater, 4)}}), world);
  // An empty layer says only that nothing was stored. It must not wipe fluid already held, even
  // though there is no unsaved change to protect.
  f.chunk_loaded({0, 0, 0}, FluidLayer{}, world);
  EXPECT_EQ(f.at({1, 1, 1}), Fluid::of(kWater, 4));
  f.chunk_loaded({0, 0, 0}, layer_of({{{2, 2, 2}, Fluid::of(kLava, 6)}}), world);  // a full layer replaces
  EXPECT_EQ(f.at({1, 1, 1}), Fluid{});
  EXPECT_EQ(f.at({2, 2, 2}), Fluid::of(kLava, 6));

  // Unsaved changes are newer than anything stored: a second load keeps them.
  ASSERT_TRUE(f.set({3, 3, 3}, Fluid::of(kWater, 7)));
  // The chunk is dirty now, so this layer is ignored as a whole: the lava stays at 6 instead of
  // falling to 1.
  f.chunk_loaded({0, 0, 0}, layer_of({{{2, 2, 2}, Fluid::of(kLava, 1)}}), world);
  EXPECT_EQ(f.at({3, 3, 3}), Fluid::of(kWater, 7));
  EXPECT_EQ(f.at({2, 2, 2}), Fluid::of(kLava, 6));
}

TEST(Fluidics, AStepsFlowsReachTheSave) {
  Chunks world;
  world.air({-1, -1, -1}, {1, 1, 1});
  world.box({-16, -1, -16}, {31, -1, 31}, kStone);
  Fluidics f(water_and_lava());
  for (std::int32_t x = -1; x <= 1; ++x)
    for (std::int32_t y = -1; y <= 1; ++y)
      for (std::int32_t z = -1; z <= 1; ++z) f.chunk_loaded({x, y, z}, FluidLayer{}, world);
  // The corner block at x = 15, z = 15 borders chunks {1, 0, 0} and {0, 0, 1}, so water spreading
  // over the floor crosses into both in the first step.
  ASSERT_TRUE(f.set({15, 0, 15}, Fluid::of(kWater, 27)));
  // Clears the mark left by set, so that the dirty list read after the tick shows what the step
  // itself marked.
  EXPECT_EQ(f.take_dirty().size(), 1u);

  const auto flows = f.tick(world, 0, 0);
  const auto chunks = Fluidics::touched_chunks(flows);
  for (const ChunkPos c : {ChunkPos{0, 0, 0}, ChunkPos{0, 0, 1}, ChunkPos{1, 0, 0}})
    EXPECT_TRUE(chunks.contains(c));
  const auto dirty = f.take_dirty();
  // Equal sizes, with each dirty position found among the touched chunks, show that the step
  // marked just the chunks its flows name, no more and no fewer.
  ASSERT_EQ(dirty.size(), chunks.size());
  for (const auto& [pos, layer] : dirty) {
    EXPECT_TRUE(chunks.contains(pos));
    EXPECT_EQ(layer, *f.layer(pos));
  }
}

TEST(Fluidics, ADirtyChunkIsNotForgotten) {
  Chunks world;
  world.air({0, 0, 0});
  Fluidics f(water_and_lava());
  f.chunk_loaded({0, 0, 0}, FluidLayer{}, world);
  ASSERT_TRUE(f.set({3, 3, 3}, Fluid::of(kWater, 8)));
  // Forgetting now would lose the only copy of the unsaved water, so it is refused and the chunk
  // stays loaded. Once take_dirty has handed the layer over, the same call succeeds.
  EXPECT_FALSE(f.forget({0, 0, 0}));
  EXPECT_TRUE(f.is_loaded({0, 0, 0}));
  EXPECT_EQ(f.at({3, 3, 3}), Fluid::of(kWater, 8));
  const auto dirty = f.take_dirty();
  ASSERT_EQ(dirty.size(), 1u);
  EXPECT_FALSE(dirty[0].second.empty());
  EXPECT_TRUE(f.forget({0, 0, 0}));
  EXPECT_FALSE(f.is_loaded({0, 0, 0}));
  EXPECT_EQ(f.at({3, 3, 3}), Fluid{});
  EXPECT_TRUE(f.take_dirty().empty());  // never reported as Empty after the forget
}

TEST(Fluidics, APourBeforeTheLoadIsLaidOverTheStoredLayer) {
  ostrel_core::test::TempDir dir;
  const ChunkPos c{2, 0, -1};
  // All three lie in chunk {2, 0, -1}: x = 32 to 34 gives 2, and z = -15 gives -1 with local z =
  // 1. They stand for a block only stored, one only poured, and one stored but dried before the
  // load.
  const BlockPos stored_at{32, 1, -15}, poured_at{33, 1, -15}, dried_at{34, 1, -15};
  {
    // The database lives only in this block, so it is closed before the same path is opened again
    // further down.
    auto db = test::open_test_db(dir.path());
    ASSERT_TRUE(db.save_chunk_fluid_in(
                      "overworld", c,
                      layer_of({{stored_at, Fluid::of(kWater, 20)}, {dried_at, Fluid::of(kWater, 9)}}))
                    .has_value());
  }
  Chunks world;
  world.air(c);
  Fluidics f(water_and_lava());
  ASSERT_TRUE(f.set(poured_at, Fluid::of(kLava, 27)));
  ASSERT_TRUE(f.set(poured_at, Fluid::of(kLava, 26)));
  ASSERT_TRUE(f.set(dried_at, Fluid::of(kLava, 4)));
  ASSERT_TRUE(f.set(dried_at, Fluid{}));  // a dry write is a write too
  EXPECT_EQ(f.poured_into_unloaded(), std::vector<ChunkPos>{c});
  EXPECT_TRUE(f.take_dirty().empty());  // held back: the stored layer is not here yet
  EXPECT_TRUE(f.is_dirty(c));
  EXPECT_FALSE(f.forget(c));

  {
    auto db = test::open_test_db(dir.path());
    auto stored = db.load_chunk_fluid_in("overworld", c);
    // The outer value says that the read worked, the inner one that a layer was stored. Both are
    // needed before the double dereference below.
    ASSERT_TRUE(stored.has_value() && stored->has_value());
    f.chunk_loaded(c, std::move(**stored), world);
  }
  EXPECT_TRUE(f.poured_into_unloaded().empty());
  EXPECT_EQ(f.at(stored_at), Fluid::of(kWater, 20));
  EXPECT_EQ(f.at(poured_at), Fluid::of(kLava, 26));
  EXPECT_EQ(f.at(dried_at), Fluid{});
  // Copied before take_dirty, so the layer handed to the save can be compared with what was held
  // at that moment.
  const FluidLayer want = *f.layer(c);
  auto dirty = f.take_dirty();
  ASSERT_EQ(dirty.size(), 1u);
  EXPECT_EQ(dirty[0].second, want);
  {
    auto db = test::open_test_db(dir.path());
    ASSERT_TRUE(db.save_chunk_fluid_in("overworld", c, dirty[0].second).has_value());
  }
  auto db = test::open_test_db(dir.path());  // reopened
  auto again = db.load_chunk_fluid_in("overworld", c);
  ASSERT_TRUE(again.has_value() && again->has_value());
  EXPECT_EQ(**again, want);
  // Two blocks are left: the stored water and the poured lava. The stored water of level 9 is
  // gone, because the dry write was laid over it.
  EXPECT_EQ((*again)->wet(), 2u);
}

TEST(Fluidics, APourIntoAChunkNeverStoredIsSavedOnceTakenIn) {
  Chunks world;
  world.air({0, 0, 0});
  Fluidics f(water_and_lava());
  ASSERT_TRUE(f.set({1, 1, 1}, Fluid::of(kWater, 5)));
  // Until the chunk is taken in, it is unknown whether a stored layer exists, so the pour is held
  // back from the save.
  EXPECT_TRUE(f.take_dirty().empty());
  f.chunk_loaded({0, 0, 0}, FluidLayer{}, world);  // nothing stored
  EXPECT_EQ(f.at({1, 1, 1}), Fluid::of(kWater, 5));
  EXPECT_TRUE(f.solver().touched().contains({1, 1, 1}));  // a lone block: it wakes
  const auto dirty = f.take_dirty();
  ASSERT_EQ(dirty.size(), 1u);
  EXPECT_EQ(dirty[0].second.wet(), 1u);
}

// Chunks written into before they are taken in wait in the order first written into; past the
// cap a wet write into another such chunk is not accepted, while the waiting and the loaded
// chunks still are. A dropped pour leaves nothing of itself: no layer, no dirty mark, no flow.
TEST(Fluidics, PoursWaitInTheOrderFirstWrittenUpToTheCapAndADroppedOneLeavesNothing) {
  Chunks world;
  world.air({0, 0, 0});
  Fluidics f(water_and_lava());
  f.chunk_loaded({0, 0, 0}, FluidLayer{}, world);
  const auto block_in = [](std::int32_t x) { return BlockPos{16 * x + 1, 1, 1}; };
  // Written from x = 3 down to 1, so that the order of writing differs from the sorted one.
  // waiting_pours must give the first and poured_into_unloaded the second.
  for (std::int32_t x = 3; x >= 1; --x) ASSERT_TRUE(f.set(block_in(x), Fluid::of(kWater, 5)));
  ASSERT_TRUE(f.set(block_in(2), Fluid::of(kWater, 6)));  // already waiting: keeps its place
  EXPECT_EQ(f.waiting_pours(), (std::vector<ChunkPos>{{3, 0, 0}, {2, 0, 0}, {1, 0, 0}}));
  EXPECT_EQ(f.poured_into_unloaded(), (std::vector<ChunkPos>{{1, 0, 0}, {2, 0, 0}, {3, 0, 0}}));

  EXPECT_TRUE(f.drop_pour({2, 0, 0}));
  EXPECT_FALSE(f.drop_pour({2, 0, 0}));
  EXPECT_FALSE(f.drop_pour({0, 0, 0}));  // taken in: not a pour
  EXPECT_EQ(f.waiting_pours(), (std::vector<ChunkPos>{{3, 0, 0}, {1, 0, 0}}));
  EXPECT_EQ(f.layer({2, 0, 0}), nullptr);
  EXPECT_FALSE(f.is_dirty({2, 0, 0}));
  // The tick would report the writes to all three chunks; chunk 2 is absent because dropping its
  // pour removed its recorded flows as well.
  const auto flows = f.tick(world, 1, 0);
  EXPECT_EQ(Fluidics::touched_chunks(flows), (std::set<ChunkPos>{{1, 0, 0}, {3, 0, 0}}));

  // Two pours still wait here, so new chunks from x = 4 on fill the remaining places. accepts is
  // asked before each write, as it tells whether there is room for another chunk.
  for (std::int32_t x = 4; f.waiting_count() < kMaxWaitingPours; ++x) {
    ASSERT_TRUE(f.accepts(block_in(x).chunk()));
    ASSERT_TRUE(f.set(block_in(x), Fluid::of(kWater, 1)));
  }
  const ChunkPos beyond{-1, 0, 0};
  EXPECT_FALSE(f.accepts(beyond));
  EXPECT_TRUE(f.accepts({3, 0, 0}));  // waiting already
  EXPECT_TRUE(f.accepts({0, 0, 0}));  // taken in
  // Taking in the oldest waiting chunk frees one place, and the next oldest, x = 1, moves to the
  // front.
  f.chunk_loaded({3, 0, 0}, FluidLayer{}, world);
  EXPECT_TRUE(f.accepts(beyond));  // one fewer waits
  EXPECT_EQ(f.waiting_pours().front(), (ChunkPos{1, 0, 0}));
}

// A first pour into a chunk not taken in keeps the block written, not a layer of the chunk: 4,000
// of them hold well under a layer's 8 KiB each, and each reads as poured.
TEST(Fluidics, FirstPoursIntoChunksNotTakenInMakeNoLayer) {
  constexpr int kChunks = 4000;
  // Gives each index a chunk of its own on a grid 64 wide: i = 65 falls in chunk {1, 1, 0}.
  const auto block_of = [](int i) { return BlockPos{16 * (i % 64) + 1, 16 * (i / 64) + 1, 1}; };
  Fluidics f(water_and_lava());
  // Measured after f is built, so its own tables do not count. The difference covers all that the
  // pours leave behind, including recorded flows and woken positions.
  const std::size_t before = test::heap_in_use();
  for (int i = 0; i < kChunks; ++i) ASSERT_TRUE(f.set(block_of(i), Fluid::of(kWater, 27)));
  const std::size_t held = test::heap_in_use() - before;
  EXPECT_LT(held, std::size_t{kChunks} * 1024) << held / kChunks << " bytes a chunk";
  EXPECT_TRUE(f.layers().empty());
  EXPECT_EQ(f.waiting_count(), static_cast<std::size_t>(kChunks));
  for (int i = 0; i < kChunks; ++i) ASSERT_EQ(f.at(block_of(i)), Fluid::of(kWater, 27)) << i;
}

// Readers sharing the fluid lock (lighting, serving) ask for the layers of sparse pours at once:
// each chunk's layer is made once under its own lock, and every reader sees the blocks poured.
TEST(FluidicsStress, ReadersSharingTheFluidLockSeeEachSparsePoursLayer) {
  constexpr int kChunks = 64;
  constexpr int kReaders = 4;
  const auto block_of = [](int i) { return BlockPos{16 * i + 3, 5, 16 * (i % 3) + 7}; };
  Fluidics f(water_and_lava());
  for (int i = 0; i < kChunks; ++i) ASSERT_TRUE(f.set(block_of(i), Fluid::of(kWater, 1 + i % 27)));
  const Fluidics& shared = f;
  // Holds the readers back until all four are running, so that their first requests for the same
  // layers can overlap.
  std::latch start(kReaders);
  std::atomic<int> wrong{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r) {
    readers.emplace_back([&, r] {
      start.arrive_and_wait();
      for (int round = 0; round < 50; ++round) {
        for (int k = 0; k < kChunks; ++k) {
          // 7 and 64 share no factor, so each round visits every chunk once. The offset starts
          // readers at different places: in round 0, reader 1 goes 13, 20, 27 and so on.
          const int i = (k * 7 + r * 13 + round) % kChunks;
          const BlockPos pos = block_of(i);
          const Fluid want = Fluid::of(kWater, 1 + i % 27);
          // Both ways of getting a layer are tried: layer returns one that f keeps, while layer_in
          // is handed a layer of the caller's to build in.
          const FluidLayer* l = shared.layer(pos.chunk());
          FluidLayer made;
          const FluidLayer* in = shared.layer_in(pos.chunk(), made);
          if (l == nullptr || in == nullptr || l->get(pos.local_index()) != want ||
              in->get(pos.local_index()) != want || shared.at(pos) != want) {
            wrong.fetch_add(1);
          }
        }
      }
    });
  }
  for (auto& t : readers) t.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_TRUE(f.layers().empty());  // the readers' layers are not the pours' own
}

// Pours of few and of many blocks into a chunk not taken in, some blocks written again and some
// dried: each read, the chunk's layer, and the layer laid over the stored one when the chunk is
// taken in are as every block was last written (a dry write that changed a block clears what was
// stored there), whether the pour stayed sparse or outgrew it.
TEST(Fluidics, APourReadsAndIsLaidOverAsEachBlockWasLastWritten) {
  const ChunkPos c{1, 0, 0};
  const FluidLayer stored = full_of(Fluid::of(kLava, 5));
  for (const std::uint16_t blocks : {std::uint16_t{10}, static_cast<std::uint16_t>(3 * kSparsePour)}) {
    SCOPED_TRACE(blocks);
    Chunks world;
    world.air(c);
    Fluidics f(water_and_lava());
    std::map<std::uint16_t, Fluid> written;  // what each block changed was last given
    const auto read = [&](std::uint16_t i) {
      const auto it = written.find(i);
      return it == written.end() ? Fluid{} : it->second;
    };
    // With 10 blocks, the step of 37 visits 0, 7, 4, 1, 8, 5, 2, 9, 6, 3 and repeats, so each
    // block is written four times.
    for (int k = 0; k < 4 * blocks; ++k) {
      const auto i = static_cast<std::uint16_t>(k * 37 % blocks);
      const Fluid state = k % 5 == 4 ? Fluid{} : Fluid::of(k % 2 == 0 ? kWater : kLava, 1 + k % 27);
      const BlockPos pos = c.block(ostrel_core::coords::LocalPos::from_index(i));
      // Only writes that change the block are noted. With 10 blocks, blocks 8 and 3 get nothing
      // but dry writes (k = 4, 14 and 9, 19, for example), so they never enter the map and must
      // keep the stored lava.
      const bool changes = read(i) != state;
      ASSERT_EQ(f.set(pos, state), changes) << k;
      if (changes) written[i] = state;
      ASSERT_EQ(f.at(pos), read(i)) << k;
    }
    const FluidLayer* shown = f.layer(c);
    FluidLayer made;
    const FluidLayer* in = f.layer_in(c, made);
    ASSERT_NE(shown, nullptr);
    ASSERT_NE(in, nullptr);
    EXPECT_EQ(*in, *shown);
    for (std::uint16_t i = 0; i < blocks; ++i) EXPECT_EQ(shown->get(i), read(i)) << i;

    f.chunk_loaded(c, stored, world);
    EXPECT_TRUE(f.poured_into_unloaded().empty());
    // Goes over the whole chunk, not just the written blocks, so that stored lava lost elsewhere
    // would show.
    for (std::uint16_t i = 0; i < ostrel_core::fluid::layer::kBlocks; ++i) {
      const BlockPos pos = c.block(ostrel_core::coords::LocalPos::from_index(i));
      ASSERT_EQ(f.at(pos), written.contains(i) ? written[i] : Fluid::of(kLava, 5)) << i;
    }
  }
}

// A chunk resident whose fluid was not taken in (its read failed) and that a mod poured into: the
// step moves the poured fluid as it moves any, step by step the same whether the pour was kept
// sparse or had outgrown that (its other blocks written and dried again).
TEST(Fluidics, TheStepMovesASparsePourAsADenseOne) {
  const ChunkPos c{0, 0, 0};
  const BlockPos poured{5, 9, 5};
  const auto states = [&](const Fluidics& f) {
    std::vector<Fluid> out;
    for (std::uint16_t i = 0; i < ostrel_core::fluid::layer::kBlocks; ++i)
      out.push_back(f.at(c.block(ostrel_core::coords::LocalPos::from_index(i))));
    return out;
  };
  const auto run = [&](bool outgrown) {
    Chunks world;
    world.air(c);
    world.box({0, 0, 0}, {15, 0, 15}, kStone);
    Fluidics f(water_and_lava());
    if (outgrown) {
      // Writes kSparsePour + 1 blocks, one more than a sparse pour holds. They fill the plane y =
      // 12 row by row, which stays inside the chunk only while kSparsePour is below 256.
      for (std::int32_t i = 0; i <= static_cast<std::int32_t>(kSparsePour); ++i)
        EXPECT_TRUE(f.set({i % 16, 12, i / 16}, Fluid::of(kWater, 1)));
      // Dried again so that both runs start from the same fluid and differ only in how the pour is
      // kept.
      for (std::int32_t i = 0; i <= static_cast<std::int32_t>(kSparsePour); ++i)
        EXPECT_TRUE(f.set({i % 16, 12, i / 16}, Fluid{}));
    }
    EXPECT_TRUE(f.set(poured, Fluid::of(kWater, 27)));
    std::vector<std::vector<Fluid>> steps;  // the chunk after each step
    for (std::uint64_t step = 0; step < 40; ++step) {
      // Both runs pass the same step numbers and the same last argument, so their results can be
      // compared step by step.
      f.tick(world, step, 7);
      steps.push_back(states(f));
      std::uint64_t volume = 0;
      for (const Fluid s : steps.back()) volume += s.level();
      // Only this chunk is resident, so nothing may leave it: the 27 units poured must all be
      // found inside it after each step.
      EXPECT_EQ(volume, 27u) << step;
    }
    // Stepping does not count as taking in: after 40 ticks the chunk still waits for its load, and
    // an empty layer then leaves the moved fluid as it is.
    EXPECT_EQ(f.poured_into_unloaded(), std::vector<ChunkPos>{c});
    f.chunk_loaded(c, FluidLayer{}, world);
    EXPECT_EQ(states(f), steps.back());
    return steps;
  };
  const auto sparse = run(false);
  EXPECT_NE(sparse.front()[poured.local_index()], Fluid::of(kWater, 27));  // it fell at once
  EXPECT_EQ(sparse, run(true));
}

TEST(Fluidics, TheStepLeavesFluidWhoseChunkIsNotResident) {
  Chunks world;
  Fluidics f(water_and_lava());
  f.chunk_loaded({0, 0, 0}, layer_of({{{4, 4, 4}, Fluid::of(kWater, 27)}}), world);
  // The load woke the block because its chunk is not resident. The empty ticks below are therefore
  // the step declining to move it, not a solver with nothing to do.
  EXPECT_FALSE(f.solver().idle());
  for (std::uint64_t step = 0; step < 5; ++step) EXPECT_TRUE(f.tick(world, step, 0).empty());
  EXPECT_EQ(f.at({4, 4, 4}), Fluid::of(kWater, 27));
  EXPECT_TRUE(f.take_dirty().empty());
}

TEST(Fluidics, TuningsAndLightComeFromTheRegistry) {
  Fluids fluids;
  Registered slow = fluid_named("m:slow", 5, 0);
  slow.tick_rate = 4;
  slow.waterlogs_at = 9;
  slow.washes = false;
  ASSERT_TRUE(fluids.register_fluid(slow).has_value());
  ASSERT_TRUE(fluids.register_placeholder("gone:fluid").has_value());
  {
    // Built from the registry as it stands now, with two entries. The registry is extended after
    // this block, and murky is built from the longer one.
    Fluidics f(fluids);
    EXPECT_TRUE(f.tunings().enabled[1]);
    // The fields are, in order, waterlogs_at, evaporates, tick_rate and washes, as set on the
    // fluid above.
    EXPECT_EQ(f.tunings().slots[1], (ostrel_core::fluid::solver::Tuning{9, 5, 4, false}));
    EXPECT_FALSE(f.tunings().enabled[2]);  // the placeholder
    EXPECT_FALSE(f.tunings().enabled[0]);
    EXPECT_FALSE(f.any_falloff());
    EXPECT_EQ(f.material(1), MaterialId{7});
    EXPECT_EQ(f.material(2), MaterialId{0});  // a placeholder is drawn as air
    // Ids that were never registered have no material at all, unlike id 2, which has material 0.
    // Falloff makes no such difference and is 0 for an unknown id.
    EXPECT_EQ(f.material(0), std::nullopt);
    EXPECT_EQ(f.material(3), std::nullopt);
    EXPECT_EQ(f.falloff(0), 0);
    EXPECT_EQ(f.falloff(9), 0);
  }
  ASSERT_TRUE(fluids.register_fluid(fluid_named("m:murk", 0, 3)).has_value());
  Fluidics murky(fluids);
  EXPECT_TRUE(murky.any_falloff());
  EXPECT_EQ(murky.falloff(3), 3);

  // Without a registry every slot is enabled, slot 0 included, whereas a Fluidics built from one
  // enables only the fluids registered in it.
  const Fluidics plain;
  for (bool e : plain.tunings().enabled) EXPECT_TRUE(e);
  EXPECT_EQ(plain.at({0, 0, 0}), Fluid{});
  EXPECT_FALSE(plain.any_falloff());
}

TEST(Fluidics, PositionsAtTheEdgesOfTheRangeOverflowNothing) {
  constexpr auto kMax = std::numeric_limits<std::int32_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int32_t>::min();
  const BlockPos corners[] = {{kMax, kMax, kMax}, {kMin, kMin, kMin}, {kMax, kMin, kMin}, {kMin, kMax, kMax}};
  Chunks world;
  Fluidics f(water_and_lava());
  for (const auto& p : corners) {
    world.air(p.chunk());
    f.chunk_loaded(p.chunk(), FluidLayer{}, world);
    ASSERT_TRUE(f.set(p, Fluid::of(kWater, 27)));
  }
  // A chunk coordinate of kMax would put its blocks at 16 times that, far outside 32 bits, so no
  // block position exists to wake.
  f.chunk_loaded({kMax, kMax, kMax}, full_of(Fluid::of(kWater, 3)),
                 world);  // beyond any block: kept, never woken
  std::uint64_t volume_before = 0;
  // Four corners of 27 each, 108 in all.
  for (const auto& p : corners) volume_before += f.at(p).level();
  for (std::uint64_t step = 0; step < 20; ++step) f.tick(world, step, 99);
  std::uint64_t volume = 0;
  for (const auto& [pos, layer] : f.layers()) {
    // Its 4096 blocks of level 3 are not part of volume_before and would add 12288 to the sum.
    if (pos == ChunkPos{kMax, kMax, kMax}) continue;
    for (const Fluid s : layer.states()) volume += s.level();
  }
  EXPECT_EQ(volume, volume_before);
  EXPECT_EQ(f.layer({kMax, kMax, kMax})->wet(), 4096u);
}

}  // namespace
}  // namespace ostrel_server::fluid
