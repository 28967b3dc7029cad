// The "fluid" phase: the solver on even ticks with its broadcasts, soaked and washed blocks and
// refused flows; the relight of every tick.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/log_limit.hpp"
#include "fluid/codec.hpp"
#include "fluid/edits.hpp"
#include "fluid/ponds.hpp"
#include "hub/hub.hpp"
#include "light/codec.hpp"
#include "light/lights.hpp"
#include "proto/server_message.hpp"
#include "sim/fluid_phase.hpp"
#include "sim/relight.hpp"
#include "support/damage.hpp"
#include "support/test_world.hpp"
#include "support/tick_harness.hpp"
#include "world/world.hpp"

namespace ostrel_server::sim {
namespace {

using namespace std::chrono_literals;
using test::kDirt;
using test::kDoor;
using test::kGlass;
using test::kStone;
using test::TickHarness;
using test::TickSetup;
namespace proto = ostrel_core::proto;
namespace solver = ostrel_core::fluid::solver;
using ostrel_core::chunk::Chunk;
using ostrel_core::coords::BlockPos;
using ostrel_core::coords::ChunkPos;
using ostrel_core::coords::LocalPos;
using ostrel_core::coords::SubNodePos;
using ostrel_core::fluid::Fluid;
using ostrel_core::fluid::FluidId;
using transport::endpoint::SharedBroadcast;
using Rx = ostrel_core::sync::broadcast::Receiver<SharedBroadcast>;

// These numbers match the order in which fluid_setup registers the fluids, so the two have to
// change together.
constexpr FluidId kWater = 1;  // drawn as dirt: no light
constexpr FluidId kLava = 2;   // drawn as the door, which glows
constexpr FluidId kGlow = 3;   // drawn as glass, which glows
constexpr FluidId kOld = 4;    // a placeholder
constexpr ChunkPos kC{0, 0, 0};

// Registers three real fluids and one placeholder, and gives two materials a glow. The tests tell
// the fluids apart by whether the material they are drawn as gives light.
TickSetup fluid_setup() {
  TickSetup s;
  const auto add = [&](const char* name, ostrel_core::material::MaterialId m) {
    ostrel_core::fluid::Registered r;
    r.name = name;
    r.material = m;
    EXPECT_TRUE(s.fluids.register_fluid(r).has_value());
  };
  add("test:water", kDirt);
  add("test:lava", kDoor);
  add("test:glow", kGlass);
  EXPECT_TRUE(s.fluids.register_placeholder("test:old").has_value());
  // Looked up by material id. The first four give no light and the last two share no bits (0x0F0
  // and 0xF00), so replacing one glowing fluid by the other changes the light.
  s.light_tables.emission = {0, 0, 0, 0, 0x0F0, 0xF00};
  s.light_tables.any_emits = true;
  return s;
}

// Chunk kC resident and clean: stone, with air in `open` (the y 1 row everywhere when empty).
void stone_chunk(TickHarness& h, std::vector<LocalPos> open = {}) {
  h.with_world([&](world::World& w) {
    Chunk c = Chunk::filled(kC, kStone);
    if (open.empty()) {
      // Opens 16 by 16 blocks, a flat layer closed above and below by stone, so fluid can spread
      // sideways but not fall.
      for (std::uint8_t x = 0; x < 16; ++x)
        for (std::uint8_t z = 0; z < 16; ++z) open.push_back({x, 1, z});
    }
    for (const LocalPos p : open) c.set_block_local(p, ostrel_core::block::BlockValue::air());
    // The chunk goes in as if just generated. Saving it right after is what lets tests unload it
    // without losing the holes cut here.
    ASSERT_TRUE(w.adopt_generated("overworld", kC, std::move(c), {}).has_value());
    (void)w.save_dirty_within(5s);
  });
}

// The domain's fluid state, with kC taken in.
void take_in(TickHarness& h, world::FluidLayer layer = {}) {
  // The world is held first and the fluid lock is taken inside. Code that needs both should keep
  // that order, since two threads taking them in opposite orders could wait on each other.
  h.with_world([&](world::World& w) {
    auto ponds = h.sim().world_side.ponds->write();
    (*ponds)->of("overworld").chunk_loaded(kC, std::move(layer), "overworld", w);
  });
}

// Runs the callback under the fluid write lock and returns its result by value. A pointer into the
// fluid state outlives the lock, so callers may use it only while no tick or other writer runs.
template <class F>
auto with_fluid(TickHarness& h, F&& fn) {
  auto ponds = h.sim().world_side.ponds->write();
  return std::forward<F>(fn)((*ponds)->of("overworld"));
}

// Adds up the levels of all blocks in a layer, 27 for a full one. A missing layer counts as 0, so
// an emptied chunk needs no special case.
std::uint64_t volume(const world::FluidLayer* layer) {
  std::uint64_t v = 0;
  if (layer)
    for (const Fluid s : layer->states()) v += s.level();
  return v;
}

// Tells whether a part was recorded for the phase, as its `listed` flag says. A part that is not
// found gives false.
bool has_part(const Phases& phases, std::string_view phase, std::string_view part) {
  for (const auto& p : phases.parts())
    if (p.phase == phase && p.part == part) return p.listed;
  return false;
}

// Keeps "not recorded" apart from "recorded as 0": the first is an empty optional, and several
// tests depend on the difference.
std::optional<std::uint64_t> counter(const Phases& phases, std::string_view phase, std::string_view name) {
  for (const auto& c : phases.counts())
    if (c.phase == phase && c.counter == name) return c.n;
  return std::nullopt;
}

// Empties the receiver and returns the messages of type M with their domains. Messages of other
// types are consumed on the way, so one receiver cannot be asked for two types about the same
// tick.
template <class M>
std::vector<std::pair<std::optional<std::string>, M>> fluid_heard(Rx& rx) {
  std::vector<std::pair<std::optional<std::string>, M>> out;
  while (true) {
    auto r = rx.try_recv();
    if (!r.value) return out;
    if (auto m = proto::decode_server_as<M>(*(*r.value)->frame)) out.emplace_back((*r.value)->domain, *m);
  }
}

// The solver's own step number is the tick divided by two, and odd ticks leave it alone while the
// relight still runs.
TEST(TickFluids, OnlyEvenTicksRunTheSolverWithHalfTheTickAsItsStep) {
  TickHarness h(fluid_setup());
  stone_chunk(h);
  take_in(h);
  with_fluid(h, [](fluid::Fluidics& f) {
    // Due at solver steps 4 and 5, which are ticks 8 and 10.
    f.solver().defer(4, {1, 1, 1});
    f.solver().defer(5, {2, 1, 1});
  });
  h.tick(7);
  // On an odd tick neither the part nor the counter is recorded, not even as 0.
  EXPECT_FALSE(has_part(h.sim().books.phases, "fluid", "solver"));
  EXPECT_EQ(counter(h.sim().books.phases, "fluid", "deferred"), std::nullopt);
  EXPECT_TRUE(has_part(h.sim().books.phases, "fluid", "relight"));

  h.tick(8);
  EXPECT_TRUE(has_part(h.sim().books.phases, "fluid", "solver"));
  EXPECT_EQ(counter(h.sim().books.phases, "fluid", "deferred"), 2u);  // read before the step
  // Step 4 took the first entry. The one due at step 5 is left, and the odd tick 9 must not touch
  // it.
  EXPECT_EQ(with_fluid(h, [](fluid::Fluidics& f) { return f.solver().work_sets().due; }), 1u);
  h.tick(9);
  EXPECT_EQ(with_fluid(h, [](fluid::Fluidics& f) { return f.solver().work_sets().due; }), 1u);
  h.tick(10);
  // Again the count from before the step, so it reads 1 while the set itself is already empty.
  EXPECT_EQ(counter(h.sim().books.phases, "fluid", "deferred"), 1u);
  EXPECT_EQ(with_fluid(h, [](fluid::Fluidics& f) { return f.solver().work_sets().due; }), 0u);
}

// Parts are recorded even when there is nothing to do, so a reading of the phases can tell an idle
// step from a skipped one.
TEST(TickFluids, ADomainWithoutFluidStillRecordsEveryPart) {
  TickHarness h(fluid_setup());
  // The empty visit asks for the overworld's fluid state without putting any fluid in it.
  with_fluid(h, [](fluid::Fluidics&) {});
  h.tick(2);
  for (const char* part : {"solver", "broadcast", "edits", "hooks", "relight"}) {
    SCOPED_TRACE(part);
    EXPECT_TRUE(has_part(h.sim().books.phases, "fluid", part));
  }
  // Recorded as 0, unlike the odd tick above, where the counter is absent.
  EXPECT_EQ(counter(h.sim().books.phases, "fluid", "chunks"), 0u);
  EXPECT_EQ(counter(h.sim().books.phases, "fluid", "active"), 0u);
}

TEST(TickFluids, TouchedChunksAreBroadcastAndADrainedOneIsTheByteZero) {
  TickHarness h(fluid_setup());
  stone_chunk(h);
  take_in(h);
  // Subscribed after the chunk is set up, so only messages of the ticks below are counted.
  auto rx = h.hub().subscribe_broadcasts();
  with_fluid(h, [](fluid::Fluidics& f) { f.set({4, 1, 4}, Fluid::of(kWater, 27)); });
  h.tick(2);
  auto sent = fluid_heard<proto::server::ChunkFluid>(rx);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].first, std::optional<std::string>("overworld"));
  EXPECT_EQ(sent[0].second.pos, kC);
  // Read after the tick: the message has to carry what the solver left behind, not the single full
  // block that was set. The pointer stays usable because nothing changes the layer before the
  // comparison.
  const auto* layer = with_fluid(h, [](fluid::Fluidics& f) { return f.layer(kC); });
  ASSERT_NE(layer, nullptr);
  EXPECT_EQ(sent[0].second.fluid, ostrel_core::fluid::codec::encode(*layer));
  EXPECT_EQ(counter(h.sim().books.phases, "fluid", "chunks"), 1u);

  // Every block of it taken out by a script.
  with_fluid(h, [](fluid::Fluidics& f) {
    // Found first: emptying the layer frees its states.
    std::vector<BlockPos> wet;
    const auto states = f.layer(kC)->states();
    // Collects positions instead of writing during the walk. The index runs over the chunk's
    // blocks and is turned back into a world position.
    for (std::uint16_t i = 0; i < states.size(); ++i)
      if (states[i].is_wet()) wet.push_back(kC.block(LocalPos::from_index(i)));
    for (const BlockPos& p : wet) f.set(p, Fluid{});
  });
  h.tick(4);
  sent = fluid_heard<proto::server::ChunkFluid>(rx);
  ASSERT_EQ(sent.size(), 1u);
  // A chunk that ran dry is still sent, as one zero byte; without that message clients would keep
  // showing the old fluid.
  EXPECT_EQ(sent[0].second.fluid, std::vector<std::uint8_t>{0});
}

// The solver only notes that fluid soaked into a block. Whether the block changes is settled later
// in the tick, from the rule of its material, and these cases go through the reasons for leaving
// it alone.
TEST(TickFluids, SoakRecordsFollowTheAbsorbsTable) {
  struct Case {
    const char* name;
    // Holds what the block becomes, a rate, and the fluid it is limited to. An empty fluid means
    // any, an empty result or a rate of 0 means no change.
    std::optional<solver::AbsorbRule> rule;  // on dirt
    FluidId soaking;
    bool mixed;
    bool soaked;
  } cases[] = {
      {"a rule for fluid 2 and fluid 3", solver::AbsorbRule{kStone, 1, kLava}, kGlow, false, false},
      {"a rule for fluid 2 and fluid 2", solver::AbsorbRule{kStone, 1, kLava}, kLava, false, true},
      {"a rule for any fluid", solver::AbsorbRule{kStone, 1, std::nullopt}, kGlow, false, true},
      {"a rate of 0", solver::AbsorbRule{kStone, 0, std::nullopt}, kWater, false, false},
      {"nothing to become", solver::AbsorbRule{std::nullopt, 1, std::nullopt}, kWater, false, false},
      {"no rule", std::nullopt, kWater, false, false},
      {"a mixed block", solver::AbsorbRule{kStone, 1, std::nullopt}, kWater, true, false},
  };
  constexpr BlockPos kP{5, 1, 5};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TickSetup setup = fluid_setup();
    // The table is looked up by material id, so it must reach as far as dirt before its entry can
    // be set.
    setup.absorbs.resize(kDirt + 1);
    setup.absorbs[kDirt] = c.rule;
    TickHarness h(std::move(setup));
    stone_chunk(h);
    take_in(h);
    h.with_world([&](world::World& w) {
      world::Generator air;
      ASSERT_TRUE(w.apply("overworld", proto::edit::Set{kP, kDirt}, air).has_value());
      if (c.mixed) {
        // Cell {15, 3, 15} is cell 0 of the block {5, 1, 5}. One cell of glass makes the block
        // mixed, and a mixed block does not soak.
        ASSERT_TRUE(w.apply("overworld", proto::edit::Cell{SubNodePos{15, 3, 15}, kGlass}, air).has_value());
      }
    });
    auto rx = h.hub().subscribe_broadcasts();
    with_fluid(h, [&](fluid::Fluidics& f) {
      // Put straight into the solver's list, so the case does not depend on real fluid reaching
      // the block.
      f.solver().absorbed().push_back({kP, 1, c.soaking});
      // Block x 40 is in chunk 2. The record has to be passed over, and the check at the end makes
      // sure it did not load that chunk.
      f.solver().absorbed().push_back({{40, 1, 5}, 1, c.soaking});  // a chunk that is not resident
    });
    h.tick(2);
    const auto cells =
        h.with_world([&](world::World& w) { return w.resident("overworld", kC)->block_cells(kP.local()); });
    // Looks at the last cell because cell 0 is glass in the mixed case; cell 26 shows dirt or
    // stone in all cases.
    EXPECT_EQ(cells[26], c.soaked ? kStone : kDirt);
    EXPECT_EQ(fluid_heard<proto::server::BlockEdit>(rx).size(), c.soaked ? 1u : 0u);
    // Counts only this block, so other entries in the list would not disturb the check.
    EXPECT_EQ(std::count(h.state().edited.begin(), h.state().edited.end(), EditedBlock{"overworld", kP}),
              c.soaked ? 1 : 0);
    EXPECT_FALSE(h.with_world([](world::World& w) { return w.resident("overworld", {2, 0, 0}) != nullptr; }));
  }
}

TEST(TickFluids, WashedBlocksAreClearedAndListed) {
  TickHarness h(fluid_setup());
  stone_chunk(h);
  take_in(h);
  constexpr BlockPos kP{6, 1, 6};
  h.with_world([&](world::World& w) {
    world::Generator air;
    ASSERT_TRUE(w.apply("overworld", proto::edit::Set{kP, kGlass}, air).has_value());
  });
  // Noted by hand instead of letting water reach the glass. The tick then has to clear the block
  // and list it as edited, so that the relight sees the change.
  with_fluid(h, [&](fluid::Fluidics& f) { f.solver().note_washed(kP); });
  h.tick(2);
  EXPECT_EQ(
      h.with_world([&](world::World& w) { return w.resident("overworld", kC)->block_cells(kP.local())[0]; }),
      ostrel_core::material::kAir);
  EXPECT_EQ(h.state().edited, (std::vector<EditedBlock>{{"overworld", kP}}));
}

// Each case hands the solver's list one blocked flow and reads back, through a script error, what
// the hook was given.
TEST(TickFluids, RefusedFlowsReachTheHookWithTheBlockedBlock) {
  constexpr BlockPos kFrom{3, 1, 3};
  constexpr BlockPos kInto{4, 1, 3};
  struct Case {
    const char* name;
    // The flow's two ends and volume, the fluid that wanted to move, whether it met another fluid,
    // and which one.
    solver::Blocked blocked;
    // The stone fills cells from 0 upward, so the occupancy seen by the hook is a run of low bits:
    // 14 cells give 2^14 - 1 = 16383.
    std::uint32_t stone_cells;  // cells 0.. of kInto that are stone
    // Without a usable name for the flowing fluid the hook is not called at all. A placeholder on
    // the other side only turns `meets` into nil.
    const char* heard;          // the hook's text, or null when it must not run
  } cases[] = {
      {"a placeholder fluid", {kFrom, kInto, 27, kOld, false, 0}, 0, nullptr},
      {"half stone", {kFrom, kInto, 20, kWater, false, 0}, 14, "test:water 20 16383 nil"},
      {"another fluid", {kFrom, kInto, 27, kWater, true, kLava}, 0, "test:water 27 0 test:lava"},
      {"a placeholder met", {kFrom, kInto, 27, kWater, true, kOld}, 0, "test:water 27 0 nil"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TickSetup setup = fluid_setup();
    // The script throws its event as an error, which puts the values into the log where the test
    // can count them. Error level 0 keeps Lua from adding a source position in front of the text.
    setup.mods = {{"flow",
                   "game.register_on_fluid_flow(function(e) error(e.fluid .. ' ' .. e.volume .. ' ' .. "
                   "e.occupancy .. ' ' .. tostring(e.meets), 0) end)"}};
    TickHarness h(std::move(setup));
    stone_chunk(h);
    take_in(h);
    h.with_world([&](world::World& w) {
      world::Generator air;
      // Cell by cell in the numbering of the mask, x first, then y, then z.
      for (std::int32_t i = 0; i < static_cast<std::int32_t>(c.stone_cells); ++i) {
        const SubNodePos at{3 * kInto.x + i % 3, 3 * kInto.y + i / 3 % 3, 3 * kInto.z + i / 9};
        ASSERT_TRUE(w.apply("overworld", proto::edit::Cell{at, kStone}, air).has_value());
      }
    });
    with_fluid(h, [&](fluid::Fluidics& f) { f.solver().blocked().push_back(c.blocked); });
    test::plain_logs();
    test::LogLines logs;
    h.tick(2);
    // The line about the disabled mod doubles as proof that the hook ran, since this script fails
    // whenever it is called.
    EXPECT_EQ(logs.count("mod disabled after an on_fluid_flow failure"), c.heard ? 1 : 0);
    if (c.heard) {
      EXPECT_EQ(logs.count(c.heard), 1);
    }
    // The part is recorded in the case without a call too.
    EXPECT_TRUE(has_part(h.sim().books.phases, "fluid", "hooks"));
  }
}

// Light depends on which fluid is there and not on how much. The table checks the rule alone, and
// the ticks below check that the fluid phase follows it.
TEST(TickFluids, AGlowingFluidArrivingLeavingOrChangingIsRelit) {
  // The fluids drawn as a glowing material. The order matters, as the list is compared with the
  // simulation's own further down.
  const std::vector<FluidId> lit = {kLava, kGlow};
  struct Case {
    const char* name;
    Fluid from;
    Fluid to;
    bool relit;
  } cases[] = {
      {"none to A", Fluid{}, Fluid::of(kLava, 27), true},
      {"A to none", Fluid::of(kLava, 27), Fluid{}, true},
      {"A to B", Fluid::of(kLava, 27), Fluid::of(kGlow, 27), true},
      {"A to water", Fluid::of(kLava, 27), Fluid::of(kWater, 27), true},
      {"A lower", Fluid::of(kLava, 27), Fluid::of(kLava, 20), false},
      {"water to none", Fluid::of(kWater, 27), Fluid{}, false},
      {"water lower", Fluid::of(kWater, 27), Fluid::of(kWater, 3), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(changes_light({{1, 1, 1}, c.from, c.to}, lit), c.relit);
    // With no glowing fluids, none of these changes calls for a relight.
    EXPECT_FALSE(changes_light({{1, 1, 1}, c.from, c.to}, {}));
  }

  // Through the tick: glowing A replaced by glowing B in a pit of one block.
  TickHarness h(fluid_setup());
  ASSERT_EQ(h.sim().world_side.light_fluids, lit);
  constexpr BlockPos kPit{7, 1, 7};
  // One open block in solid stone: the fluid cannot spread, so the edited list holds this position
  // and nothing else.
  stone_chunk(h, {kPit.local()});
  take_in(h);
  with_fluid(h, [&](fluid::Fluidics& f) { f.set(kPit, Fluid::of(kLava, 27)); });
  h.tick(2);
  // The change of fluid is listed among the edited blocks, which is how it reaches the relight in
  // the same tick.
  EXPECT_EQ(h.state().edited, (std::vector<EditedBlock>{{"overworld", kPit}}));
  EXPECT_EQ(counter(h.sim().books.phases, "fluid", "relit"), 1u);
  with_fluid(h, [&](fluid::Fluidics& f) { f.set(kPit, Fluid::of(kGlow, 27)); });
  h.tick(4);
  // Still one entry after a second change, so the list starts over with each tick and does not
  // grow.
  EXPECT_EQ(h.state().edited, (std::vector<EditedBlock>{{"overworld", kPit}}));
  {
    // The lock is held only inside this scope, because the next tick needs the light state for
    // itself.
    auto lights = h.sim().world_side.lights->read();
    EXPECT_NE((*lights)->find("overworld")->at(kPit), 0u);
  }
  // The same fluid at a lower level. Nothing is listed, so a glowing pool that rises and falls
  // costs no relight.
  with_fluid(h, [&](fluid::Fluidics& f) { f.set(kPit, Fluid::of(kGlow, 20)); });
  h.tick(6);
  EXPECT_TRUE(h.state().edited.empty());
}

// The pour arrives while the chunk is out of memory, so loading has to combine it with the stored
// fluid without replacing either.
TEST(TickFluids, APourIntoAChunkWithStoredFluidKeepsBothThroughUnloadAndReopen) {
  // Two pits: stored fluid in one, the pour into a trench of two blocks, where it flows.
  constexpr BlockPos kStored{3, 1, 3};
  constexpr BlockPos kPour{8, 1, 8};
  TickHarness h(fluid_setup());
  stone_chunk(h, {kStored.local(), kPour.local(), BlockPos{9, 1, 8}.local()});
  // One state for each of the 16 x 16 x 16 blocks, all dry except the stored pit.
  std::vector<Fluid> states(4096);
  states[kStored.local_index()] = Fluid::of(kWater, 27);
  const auto stored = world::FluidLayer::from_blocks(states);
  h.with_world([&](world::World& w) {
    // Writes the fluid row directly and then drops the chunk, so the 27 units can come back only
    // from the database.
    ASSERT_TRUE(w.db().save_chunk_fluid_in("overworld", kC, stored).has_value());
    ASSERT_TRUE(w.unload("overworld", kC));
  });
  fluid::Shared access(h.sim().world_side.ponds);
  // Accepted although the chunk is not in memory; the pour waits with the fluid state until a step
  // loads the chunk.
  ASSERT_TRUE(access.set_fluid_at("overworld", kPour, Fluid::of(kWater, 27)));

  h.tick(2);
  EXPECT_TRUE(h.with_world([](world::World& w) { return w.resident("overworld", kC) != nullptr; }));
  // 27 stored and 27 poured make 54. A total of 27 would mean that one had overwritten the other.
  EXPECT_EQ(with_fluid(h, [](fluid::Fluidics& f) { return volume(f.layer(kC)); }), 54u);
  for (std::uint64_t t = 3; t <= 60; ++t) h.tick(t);
  // Saved at 40, queued and unloaded at 60: nobody is near.
  EXPECT_FALSE(h.with_world([](world::World& w) { return w.resident("overworld", kC) != nullptr; }));
  EXPECT_FALSE(with_fluid(h, [](fluid::Fluidics& f) { return f.is_loaded(kC); }));
  h.close();

  // A second harness on the same saved world, so this reads what was really stored and not what
  // was left in memory.
  TickHarness reopened(fluid_setup(), h);
  const auto layer = reopened.with_world([](world::World& w) { return w.load_fluid("overworld", kC); });
  // Two levels: the outer value says that the read worked, the inner one that a fluid row exists.
  ASSERT_TRUE(layer.has_value());
  ASSERT_TRUE(layer->has_value());
  EXPECT_EQ((*layer)->get(kStored.local_index()), Fluid::of(kWater, 27));
  // The split between the two trench blocks is left open and only their sum is fixed, since the
  // pour had time to level out.
  const std::uint32_t trench =
      (*layer)->get(kPour.local_index()).level() + (*layer)->get(BlockPos{9, 1, 8}.local_index()).level();
  EXPECT_EQ(trench, 27u);
  EXPECT_NE((*layer)->get(BlockPos{9, 1, 8}.local_index()), Fluid{});  // it flowed
}

// The position is written out in the query and has to stay equal to kC.
constexpr const char* kChunkRowOfC =
    "SELECT data FROM chunks WHERE domain = 'overworld' AND x = 0 AND y = 0 AND z = 0";
constexpr const char* kFluidRowOfC =
    "SELECT data FROM chunk_fluid WHERE domain = 'overworld' AND x = 0 AND y = 0 AND z = 0";

// kC stored (stone with two pits) with water in one pit, out of memory.
void stored_pit(TickHarness& h, BlockPos stored_at, BlockPos pour_at) {
  // stone_chunk stores the chunk row, the fluid row is then added by hand, and unloading comes
  // last, so a later load finds both rows and nothing in memory.
  stone_chunk(h, {stored_at.local(), pour_at.local()});
  std::vector<Fluid> states(4096);
  states[stored_at.local_index()] = Fluid::of(kWater, 27);
  h.with_world([&](world::World& w) {
    ASSERT_TRUE(
        w.db().save_chunk_fluid_in("overworld", kC, world::FluidLayer::from_blocks(states)).has_value());
    ASSERT_TRUE(w.unload("overworld", kC));
  });
}

// A pour into a chunk not taken in, whose chunk row or fluid row is damaged as a run damages it
// (random bytes, a flipped byte, a row cut short): the take-in drops it and the world holds the
// chunk as damaged, named in one line that serves no stand-in; the drop has a line of its own,
// and later writes into it (answered false) are counted through the chunk's limit; neither row
// is written, the readable fluid row beside a damaged chunk row included, and nothing is logged
// tick after tick.
TEST(TickFluids, APourIntoAChunkWhoseRowIsDamagedIsDroppedToldOnceAndItsRowsKept) {
  constexpr BlockPos kStored{3, 1, 3};
  constexpr BlockPos kPour{8, 1, 8};
  // `select` and `update` name the same row. One is damaged per round while the other stays
  // readable.
  struct Row {
    const char* name;
    const char* select;
    const char* update;
  };
  const Row rows[] = {
      {"chunk", kChunkRowOfC,
       "UPDATE chunks SET data = ?1 WHERE domain = 'overworld' AND x = 0 AND y = 0 AND z = 0"},
      {"fluid", kFluidRowOfC,
       "UPDATE chunk_fluid SET data = ?1 WHERE domain = 'overworld' AND x = 0 AND y = 0 AND z = 0"},
  };
  for (const Row& row : rows) {
    for (const test::Harm how : test::kEveryHarm) {
      SCOPED_TRACE(std::string(row.name) + " " + test::harm_name(how));
      TickHarness h(fluid_setup());
      stored_pit(h, kStored, kPour);
      // Taken after the damage is done. Comparing them again after a restart shows that neither
      // row was rewritten.
      std::optional<std::vector<std::uint8_t>> chunk_bytes, fluid_bytes;
      std::shared_ptr<world::DamagedChunks> damaged;
      h.with_world([&](world::World& w) {
        auto& db = w.db().connection();
        const auto good = test::blob_of(db, row.select);
        ASSERT_TRUE(good.has_value());
        // Damages real stored bytes, so the row starts from data that could be read.
        ASSERT_TRUE(test::set_blob(db, row.update, test::harmed(*good, how)));
        chunk_bytes = test::blob_of(db, kChunkRowOfC);
        fluid_bytes = test::blob_of(db, kFluidRowOfC);
        // The same record of damaged chunks is given to both script interfaces below. That is how
        // a chunk found damaged by the tick is refused by them afterwards.
        damaged = w.damaged_chunks();
      });
      fluid::Shared access(h.sim().world_side.ponds, damaged, h.clock());
      fluid::Edits edits(h.sim().hub, {{"test:stone", kStone}}, damaged);
      // The damage is found on loading, so this first pour is still accepted and only dropped by a
      // later step.
      ASSERT_TRUE(access.set_fluid_at("overworld", kPour, Fluid::of(kWater, 27)));  // not known yet

      test::plain_logs();
      test::LogLines logs;
      // Twenty even ticks, and past tick 40, so a repeated message or a write of the bad chunk
      // would have had time to show.
      for (std::uint64_t t = 2; t <= 41; ++t) h.tick(t);
      EXPECT_EQ(
          logs.count("ERROR ostrel_server::world: a chunk's stored data could not be read; it stays out "
                     "of memory and its rows are kept as they are: "),
          1);
      EXPECT_EQ(logs.count("stand-in"), 0);
      EXPECT_EQ(logs.count("pos=ChunkPos { x: 0, y: 0, z: 0 }"), 1);
      EXPECT_EQ(logs.count("ERROR ostrel_server::sim: a pour into chunk ChunkPos { x: 0, y: 0, z: 0 } was "
                           "dropped: its stored fluid could not be read domain=\"overworld\""),
                1);
      // The chunk is neither loaded nor waiting. Had the pour stayed in the queue, the load would
      // be tried again at each step.
      EXPECT_FALSE(with_fluid(h, [](fluid::Fluidics& f) { return f.is_loaded(kC); }));
      EXPECT_TRUE(with_fluid(h, [](fluid::Fluidics& f) { return f.waiting_pours(); }).empty());
      EXPECT_EQ(with_fluid(h, [](fluid::Fluidics& f) { return f.layer(kC); }), nullptr);

      // Held as damaged: refused at once, told through the chunk's limit (still counting).
      EXPECT_FALSE(access.set_fluid_at("overworld", kPour, Fluid::of(kWater, 27)));
      EXPECT_FALSE(edits.set_block("overworld", kPour, "test:stone"));
      // The two lines checked above, and no more: the refusals just made are counted without a
      // line of their own yet.
      EXPECT_EQ(logs.count("ERROR"), 2);
      EXPECT_EQ(logs.count("WARN"), 0);

      // Stopping is a last chance for something to be written, so the rows are compared after the
      // stop.
      h.close();
      TickHarness again(fluid_setup(), h);
      again.with_world([&](world::World& w) {
        EXPECT_EQ(test::blob_of(w.db().connection(), kChunkRowOfC), chunk_bytes);
        EXPECT_EQ(test::blob_of(w.db().connection(), kFluidRowOfC), fluid_bytes);
      });
    }
  }
}

// A damaged chunk that a client asks for, a mod writes into and pours into, every tick for a
// minute: it is named once, then only in the summaries of its one limit, at most one per 10 s.
TEST(TickFluids, ADamagedChunkMetEveryTickIsNamedOnceThenThroughItsLimit) {
  TickHarness h(fluid_setup());
  stored_pit(h, {3, 1, 3}, {8, 1, 8});
  std::shared_ptr<world::DamagedChunks> damaged;
  h.with_world([&](world::World& w) {
    auto& db = w.db().connection();
    const auto good = test::blob_of(db, kChunkRowOfC);
    ASSERT_TRUE(good.has_value());
    ASSERT_TRUE(test::set_blob(
        db, "UPDATE chunks SET data = ?1 WHERE domain = 'overworld' AND x = 0 AND y = 0 AND z = 0",
        test::harmed(*good, test::kEveryHarm[0])));
    // Shared by the two interfaces below, as both have to recognise the chunk.
    damaged = w.damaged_chunks();
  });
  fluid::Shared access(h.sim().world_side.ponds, damaged, h.clock());
  fluid::Edits edits(h.sim().hub, {{"test:stone", kStone}}, damaged);
  test::plain_logs();
  test::LogLines logs;
  std::vector<transport::endpoint::ServedReceiver> replies;
  // 1200 ticks at 50 ms each, which the loop adds to the harness clock, make 60 seconds.
  constexpr std::uint64_t kTicks = 20 * 60;
  for (std::uint64_t t = 2; t < 2 + kTicks; ++t) {
    // The receivers are kept until the end of the test instead of being dropped at once, so the
    // requests stay open.
    replies.push_back(*h.hub().request_chunk_at({}, "overworld", kC, std::nullopt));
    (void)access.set_fluid_at("overworld", {8, 1, 8}, Fluid::of(kWater, 27));
    (void)edits.set_block("overworld", {8, 1, 8}, "test:stone");
    h.tick(t);
    // Summaries that are due are written from here, once a tick, so the count does not depend on a
    // background writer.
    ostrel_core::log::write_due_summaries();
    h.clock().at += std::chrono::milliseconds(50);
  }
  // Counts the first report and the summaries alike, since both carry the position.
  const int named = logs.count("pos=ChunkPos { x: 0, y: 0, z: 0 }");
  EXPECT_EQ(logs.count("ERROR ostrel_server::world: a chunk's stored data could not be read"), 1);
  EXPECT_EQ(named - logs.count("more times in the last 10 s"), 1);  // one line, the rest summaries
  // One first line and at most one summary for each of the six 10 second spans. The lower bound
  // below makes sure that at least one summary was written.
  EXPECT_LE(named, 7);
  EXPECT_GE(named, 2);
}

// The database refusing a read (its fluid table out of reach): the pour waits, named once
// through its own limit however many even ticks pass, and is taken in, over the stored fluid, as
// soon as the read works again, which one line says.
TEST(TickFluids, APourWhoseChunkCannotBeReadYetWaitsToldOnceAndIsTakenInLater) {
  constexpr BlockPos kStored{3, 1, 3};
  constexpr BlockPos kPour{8, 1, 8};
  TickHarness h(fluid_setup());
  stored_pit(h, kStored, kPour);
  fluid::Shared access(h.sim().world_side.ponds);
  ASSERT_TRUE(access.set_fluid_at("overworld", kPour, Fluid::of(kWater, 27)));
  h.with_world([&](world::World& w) {
    // Renaming the table makes the fluid read fail while the rows stay whole, so undoing it is a
    // full repair.
    ASSERT_TRUE(w.db().connection().exec("ALTER TABLE chunk_fluid RENAME TO away").has_value());
  });
  test::plain_logs();
  test::LogLines logs;
  // Fifteen even ticks try the load, and one warning in all is expected.
  for (std::uint64_t t = 2; t <= 30; ++t) h.tick(t);
  EXPECT_EQ(logs.count("WARN ostrel_server::sim: could not load a chunk a mod poured into; the pour waits "
                       "for the next fluid step: "),
            1);
  // The pour still waits, in contrast to the damaged rows above, where it was dropped.
  EXPECT_EQ(with_fluid(h, [](fluid::Fluidics& f) { return f.waiting_pours(); }), std::vector<ChunkPos>{kC});
  EXPECT_FALSE(h.with_world([](world::World& w) { return w.is_damaged("overworld", kC); }));

  h.with_world([&](world::World& w) {
    ASSERT_TRUE(w.db().connection().exec("ALTER TABLE away RENAME TO chunk_fluid").has_value());
  });
  // The first even tick after the repair is enough. 54 again means the stored fluid and the
  // waiting pour were both kept.
  h.tick(32);
  EXPECT_TRUE(with_fluid(h, [](fluid::Fluidics& f) { return f.is_loaded(kC); }));
  EXPECT_EQ(with_fluid(h, [](fluid::Fluidics& f) { return volume(f.layer(kC)); }), 54u);
  EXPECT_EQ(
      logs.count("INFO ostrel_server::sim: reading the chunk at ChunkPos { x: 0, y: 0, z: 0 } in domain "
                 "`overworld` a mod poured into works again after "),
      1);
}

// Pours are taken in under the step's budget, the first poured first, the rest carried over in
// that order: with every clock reading past the budget, one chunk a step.
TEST(TickFluids, PoursAreTakenInUnderTheBudgetInTheOrderFirstPouredInto) {
  TickHarness h(fluid_setup());
  h.with_world([&](world::World& w) {
    // Stored and then unloaded, so each pour below meets a chunk that has to be loaded.
    for (std::int32_t x = 1; x <= 4; ++x) {
      const ChunkPos pos{x, 0, 0};
      ASSERT_TRUE(w.adopt_generated("overworld", pos, Chunk::filled(pos, kStone), {}).has_value());
    }
    (void)w.save_dirty_within(5s);
    for (std::int32_t x = 1; x <= 4; ++x) ASSERT_TRUE(w.unload("overworld", {x, 0, 0}));
  });
  fluid::Shared access(h.sim().world_side.ponds);
  // Poured from chunk 4 down to chunk 1, so taking them by ascending position would give a
  // different result.
  for (std::int32_t x = 4; x >= 1; --x) {
    ASSERT_TRUE(access.set_fluid_at("overworld", {16 * x + 1, 1, 1}, Fluid::of(kWater, 27)));
  }
  // Each look at the clock moves it past the budget, so a step has time for one chunk and then
  // stops. One is still taken, or a slow load could hold the queue up for good.
  h.clock().step = kPourTakeInBudget + 1ms;
  for (std::int32_t step = 1; step <= 4; ++step) {
    SCOPED_TRACE(step);
    h.tick(static_cast<std::uint64_t>(2 * step));
    const auto waiting = with_fluid(h, [](fluid::Fluidics& f) { return f.waiting_pours(); });
    ASSERT_EQ(waiting.size(), static_cast<std::size_t>(4 - step));
    for (std::int32_t x = 1; x <= 4; ++x) {
      // After step 1 only chunk 4 is loaded, after step 2 chunks 3 and 4, and so on down to chunk
      // 1.
      EXPECT_EQ(with_fluid(h, [&](fluid::Fluidics& f) { return f.is_loaded({x, 0, 0}); }), x > 4 - step);
    }
    EXPECT_EQ(counter(h.sim().books.phases, "fluid", "poured"), std::optional<std::uint64_t>(1));
    // The odd tick in between must take in nothing, or the next round would find one chunk too few
    // waiting.
    h.tick(static_cast<std::uint64_t>(2 * step + 1));
  }
  // With time standing still, every waiting chunk is taken in by one step.
  h.clock().step = 0ms;
  for (std::int32_t x = 1; x <= 3; ++x) {
    // Block z 17 is in chunk z 1, so these are new chunks beside the ones already loaded and the
    // pours have to wait again.
    ASSERT_TRUE(access.set_fluid_at("overworld", {16 * x + 1, 1, 17}, Fluid::of(kWater, 27)));
  }
  h.tick(10);
  EXPECT_TRUE(with_fluid(h, [](fluid::Fluidics& f) { return f.waiting_pours(); }).empty());
  EXPECT_EQ(counter(h.sim().books.phases, "fluid", "poured"), std::optional<std::uint64_t>(3));
}

// The step's budget is shared by the domains, which take turns: each step starts with the
// domain after the one the last step ran out in, so one domain's backlog never keeps another's
// pour waiting.
TEST(TickFluids, DomainsTakeTurnsAtThePoursBudget) {
  TickHarness h(fluid_setup());
  h.with_world([&](world::World& w) {
    // A domain without voxels can still hold fluid, so it takes its turn without any chunk being
    // stored for it.
    w.set_sparse({"void"});
    for (std::int32_t x = 1; x <= 3; ++x) {
      const ChunkPos pos{x, 0, 0};
      ASSERT_TRUE(w.adopt_generated("overworld", pos, Chunk::filled(pos, kStone), {}).has_value());
    }
    (void)w.save_dirty_within(5s);
    for (std::int32_t x = 1; x <= 3; ++x) ASSERT_TRUE(w.unload("overworld", {x, 0, 0}));
  });
  fluid::Shared access(h.sim().world_side.ponds);
  for (std::int32_t x = 1; x <= 3; ++x) {
    ASSERT_TRUE(access.set_fluid_at("overworld", {16 * x + 1, 1, 1}, Fluid::of(kWater, 27)));
  }
  // Poured last, behind three chunks of the other domain. Served strictly in order, it would wait
  // until the fourth step.
  ASSERT_TRUE(access.set_fluid_at("void", {8, 1, 8}, Fluid::of(kWater, 27)));
  const auto waiting = [&](const char* domain) {
    // Locks for this one reading and lets go on return, so the next tick can take the fluid lock.
    auto ponds = h.sim().world_side.ponds->read();
    return (*ponds)->find(domain)->waiting_count();
  };
  h.clock().step = kPourTakeInBudget + 1ms;  // one chunk a step
  // Pours left in overworld and void after each step: the first step takes one of overworld, the
  // second the only one of void, and the last two finish overworld.
  const std::pair<std::size_t, std::size_t> after[] = {{2, 1}, {2, 0}, {1, 0}, {0, 0}};
  for (std::uint64_t step = 0; step < std::size(after); ++step) {
    SCOPED_TRACE(step);
    h.tick(2 * step + 2);
    EXPECT_EQ(waiting("overworld"), after[step].first);
    EXPECT_EQ(waiting("void"), after[step].second);
    // The odd tick is run as well, so the turn has to be remembered across ticks that take in no
    // pours.
    h.tick(2 * step + 3);
  }
}

// There is no voxel chunk to load here, so the pour is taken in against an empty domain, without a
// warning and without making a chunk resident.
TEST(TickFluids, APourIntoADomainWithoutVoxelsLoadsNothingAndTheTickGoesOn) {
  TickHarness h(fluid_setup());
  h.with_world([](world::World& w) { w.set_sparse({"void"}); });
  fluid::Shared access(h.sim().world_side.ponds);
  ASSERT_TRUE(access.set_fluid_at("void", {8, 1, 8}, Fluid::of(kWater, 27)));
  test::plain_logs();
  test::LogLines logs;
  h.tick(2);
  h.tick(3);
  EXPECT_EQ(logs.count("WARN"), 0);
  EXPECT_TRUE(h.with_world([](world::World& w) { return w.resident_positions("void").empty(); }));
  auto ponds = h.sim().world_side.ponds->read();
  // The fluid side counts the chunk as loaded although the world has none, which is what ends the
  // waiting.
  EXPECT_TRUE((*ponds)->find("void")->is_loaded(kC));
  EXPECT_TRUE((*ponds)->find("void")->poured_into_unloaded().empty());
}

// ---- The relight ------------------------------------------------------------------------------

using transport::endpoint::SeedRequest;
namespace seed = transport::endpoint::seed;

// Keeps only the domain and position of the light messages. It empties the receiver like
// fluid_heard, so call it once for each span of interest.
std::vector<std::pair<std::optional<std::string>, ChunkPos>> light_of(Rx& rx) {
  std::vector<std::pair<std::optional<std::string>, ChunkPos>> out;
  for (auto& [domain, m] : fluid_heard<proto::server::ChunkLight>(rx)) out.emplace_back(domain, m.pos);
  return out;
}

// The solver rests on odd ticks, but light must not wait for it: an edit on tick 3 is relit on
// tick 3.
TEST(TickRelight, AnOddTicksEditIsRelitAndItsChunkBroadcastOnce) {
  TickSetup setup = fluid_setup();
  TickHarness h(std::move(setup));
  stone_chunk(h);
  // Run before subscribing, so the light sent for the chunk's arrival is not counted with the
  // edits.
  h.tick(1);  // the chunk is lit on arrival
  auto rx = h.hub().subscribe_broadcasts();
  ASSERT_EQ(h.hub().queue_seed("overworld", seed::Whole{kDoor, {5, 1, 5}}), plans::Queued::Queued);
  ASSERT_EQ(h.hub().queue_seed("overworld", seed::Whole{kGlass, {9, 1, 9}}), plans::Queued::Queued);
  h.tick(3);
  // The counter is in blocks and the broadcast in chunks: two edited blocks of one chunk give 2
  // here and one message below.
  EXPECT_EQ(counter(h.sim().books.phases, "fluid", "relit"), 2u);
  const auto sent = light_of(rx);
  EXPECT_EQ(std::count(sent.begin(), sent.end(), std::make_pair(std::optional<std::string>("overworld"), kC)),
            1);
  auto lights = h.sim().world_side.lights->read();
  // The open block beside the door at {5, 1, 5}, so the light has spread from it and is not just
  // its own.
  EXPECT_NE((*lights)->find("overworld")->at({6, 1, 5}), 0u);
}

// A flood of edits in one chunk and a neighbour arriving beside it relight the chunk again and
// again within one tick; its light goes out once, keyed by the chunk, as it is at the tick's end.
TEST(TickRelight, AChunkRelitAllThroughATickIsBroadcastOnceWithItsFinalLight) {
  TickHarness h(fluid_setup());
  stone_chunk(h);
  h.tick(1);
  auto rx = h.hub().subscribe_broadcasts();
  // 12 by 12 makes 144 edits in one chunk, all in the same tick.
  for (std::int32_t x = 0; x < 12; ++x) {
    for (std::int32_t z = 0; z < 12; ++z) {
      ASSERT_EQ(h.hub().queue_seed("overworld", seed::Whole{kDoor, {x, 1, z}}), plans::Queued::Queued);
    }
  }
  const ChunkPos beside{1, 0, 0};
  // An open chunk next to the stone one. Its arrival changes light across the border, so kC is
  // relit for a second reason in the same tick.
  h.with_world([&](world::World& w) {
    ASSERT_TRUE(w.adopt_generated("overworld", beside, Chunk::filled(beside, ostrel_core::material::kAir), {})
                    .has_value());
  });
  const std::uint64_t lit = h.hub().ticks_light_sent();
  h.tick(3);
  EXPECT_EQ(h.hub().ticks_light_sent(), lit + 1);  // counted once its light is out
  std::vector<proto::server::ChunkLight> about_c;
  // Reads the broadcasts by hand because the check needs the chunk key beside the frame, which
  // fluid_heard does not return.
  for (auto r = rx.try_recv(); r.value; r = rx.try_recv()) {
    const auto& b = **r.value;
    auto m = proto::decode_server_as<proto::server::ChunkLight>(*b.frame);
    if (!m) continue;
    EXPECT_EQ(b.chunk, std::optional<ChunkPos>(m->pos));
    if (m->pos == kC) about_c.push_back(std::move(*m));
  }
  ASSERT_EQ(about_c.size(), 1u);
  auto lights = h.sim().world_side.lights->read();
  // The enclosed row has sky light only through the arrived chunk: the arrival relit kC too.
  EXPECT_GT((*lights)->find("overworld")->at({15, 1, 8}) >> 12, 0);
  // Taken after the tick. If the message had been encoded between two relights, it would differ
  // from this final layer.
  const auto* layer = (*lights)->find("overworld")->layer(kC);
  ASSERT_NE(layer, nullptr);
  EXPECT_EQ(about_c[0].light, ostrel_core::light::codec::encode(*layer));
}

TEST(TickRelight, ATickWithoutWritesRecordsThePartAndNoCount) {
  TickHarness h(fluid_setup());
  h.tick(1);
  EXPECT_TRUE(has_part(h.sim().books.phases, "fluid", "relight"));
  // Absent, not 0: with no edited blocks the relight records its part but no counter.
  EXPECT_EQ(counter(h.sim().books.phases, "fluid", "relit"), std::nullopt);
}

TEST(TickRelight, ABlockOfAChunkNoLongerInMemoryIsCountedButNotRelit) {
  TickHarness h(fluid_setup());
  // Filled in by hand, with a domain that has no chunk in memory, as if it had gone after its
  // blocks were edited.
  h.state().edited = {{"gone", {1, 1, 1}}, {"gone", {2, 1, 1}}};
  h.with_world([&](world::World& w) {
    // Called outside a tick, since only the relight's handling of this list is wanted.
    relight_edits(h.sim().world_side, h.sim().books, *h.sim().hub, h.state(), w, h.clock());
  });
  EXPECT_EQ(counter(h.sim().books.phases, "fluid", "relit"), 2u);
  auto lights = h.sim().world_side.lights->read();
  // The lookup must not have created an empty light state for the domain.
  EXPECT_EQ((*lights)->find("gone"), nullptr);
}

// Instances have light state of their own, and an edit in one must not light or notify the
// overworld at the same chunk position.
TEST(TickRelight, AnEditInAnInstanceIsRelitThereAndBroadcastToItsPlayers) {
  TickHarness h(fluid_setup());
  h.with_world([](world::World& w) {
    ASSERT_TRUE(
        w.adopt_generated("dun/a", kC, Chunk::filled(kC, ostrel_core::material::kAir), {}).has_value());
  });
  h.tick(1);
  // Takes the light lock for one reading and releases it on return. Holding it across the tick
  // would keep the relight from writing.
  const auto lit_at = [&] {
    auto lights = h.sim().world_side.lights->read();
    // The block right above the door placed below at {5, 5, 5}.
    return (*lights)->find("dun/a")->at({5, 6, 5});
  };
  const std::uint16_t before = lit_at();
  auto rx = h.hub().subscribe_broadcasts();
  ASSERT_EQ(h.hub().queue_seed("dun/a", seed::Whole{kDoor, {5, 5, 5}}), plans::Queued::Queued);
  h.tick(3);
  const auto sent = light_of(rx);
  // Without a message the loop below would pass without checking anything.
  ASSERT_FALSE(sent.empty());
  for (const auto& [domain, pos] : sent) EXPECT_EQ(domain, std::optional<std::string>("dun/a"));
  EXPECT_NE(lit_at(), before);
  auto lights = h.sim().world_side.lights->read();
  const light::Lighting* overworld = (*lights)->find("overworld");
  // Either no light state for the overworld or none for this chunk is accepted, as both mean that
  // no light leaked over.
  EXPECT_TRUE(overworld == nullptr || overworld->layer(kC) == nullptr);
}

// ---- Scripts on other threads -----------------------------------------------------------------

TEST(TickFluidStress, ScriptsReadAndPourWhileTheTickFlowsRelightsAndUnloads) {
  TickHarness h(fluid_setup());
  stone_chunk(h);
  take_in(h);
  constexpr int kMobChunks = 8;
  h.with_world([](world::World& w) {
    // Chunks 2 to 9. Chunk 1 is left out of memory on purpose, because the pouring thread aims at
    // it.
    for (std::int32_t x = 2; x < 2 + kMobChunks; ++x) {
      const ChunkPos pos{x, 0, 0};
      ASSERT_TRUE(w.adopt_generated("overworld", pos, Chunk::filled(pos, ostrel_core::material::kAir), {})
                      .has_value());
    }
    (void)w.save_dirty_within(5s);
  });
  {
    auto pop = h.sim().world_side.population->write();
    // One entity in the middle of each of the eight chunks, spawned after its chunk is announced
    // as loaded.
    for (std::int32_t x = 2; x < 2 + kMobChunks; ++x) {
      ostrel_core::ent::Entity e;
      e.transform.chunk = {x, 0, 0};
      e.transform.local = {8.0f, 8.0f, 8.0f};
      e.source = "zoo";
      (*pop)->chunk_loaded("overworld", {x, 0, 0}, {});
      (*pop)->spawn(e);
    }
  }

  std::atomic<bool> stop{false};
  // Threads count bad readings here and the test checks the total after joining them.
  std::atomic<int> torn{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      fluid::Shared fluid(h.sim().world_side.ponds);
      light::Shared light(h.sim().world_side.lights);
      while (!stop.load()) {
        for (std::int32_t x = 0; x < 16; ++x) {
          // Chunk kC was taken in before the threads started, so a read there has to give a state
          // all the time, even in the middle of a step.
          if (!fluid.fluid_at("overworld", {x, 1, 8}).is_state()) ++torn;
          (void)light.light_at("overworld", {x, 1, 8});
        }
        auto pop = h.sim().world_side.population->read();
        // Entities may leave with their chunks, but more than eight would mean that one was seen
        // twice.
        if (pop && (*pop)->entities().live() > kMobChunks) ++torn;
      }
    });
  }
  std::thread pourer([&] {
    fluid::Shared fluid(h.sim().world_side.ponds);
    // 256 turns cover the 16 by 16 row of kC once, with lava and water on alternating blocks so
    // that the two meet. The second pour of each turn goes to chunk 1, which has to be loaded by a
    // step.
    for (std::int32_t i = 0; i < 256; ++i) {
      const FluidId id = i % 2 == 0 ? kLava : kWater;
      (void)fluid.set_fluid_at("overworld", {i % 16, 1, i / 16}, Fluid::of(id, 27));
      (void)fluid.set_fluid_at("overworld", {16 + i % 16, 1, i / 16}, Fluid::of(kWater, 9));
      std::this_thread::yield();
    }
  });
  for (std::uint64_t t = 0; t <= 40; ++t) h.tick(t);
  // Joined before the last ticks, so that steps 42 and 44 can take in pours made after tick 40.
  pourer.join();
  for (std::uint64_t t = 41; t <= 44; ++t) h.tick(t);
  // Set before joining, as the readers loop until they see it.
  stop = true;
  for (auto& t : readers) t.join();

  EXPECT_EQ(torn.load(), 0);
  EXPECT_TRUE(with_fluid(h, [](fluid::Fluidics& f) { return f.poured_into_unloaded(); }).empty());
  const std::size_t live = [&] {
    auto pop = h.sim().world_side.population->read();
    return (*pop)->entities().live();
  }();
  const auto stored = h.with_world([](world::World& w) {
    // Counts the stored rows, to compare them with the entities still in memory.
    auto stmt = w.db().connection().prepare("SELECT count(*) FROM entities");
    EXPECT_TRUE(stmt.has_value() && *stmt->step());
    return stmt->column_i64(0);
  });
  // All eight chunks have left memory by now and took their entities with them: none is live and
  // eight are stored, so none was lost or saved twice.
  EXPECT_EQ(live, 0u);
  EXPECT_EQ(stored, kMobChunks);
}

}  // namespace
}  // namespace ostrel_server::sim
