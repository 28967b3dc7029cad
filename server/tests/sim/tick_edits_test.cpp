/*
 * Drives a tick harness through queued seeds, stamps, and operator and client edits, and checks
 * what ends up in the world, in the broadcasts, in the log and in the tick's list of edited
 * blocks. A typical test writes its starting cells straight into the world, queues work on the hub
 * or the stamp queue, runs a tick and reads the block back as a bit mask per material. Seed tests
 * may also ask for the planned writes directly, which has to happen before the tick changes the
 * block they are planned against. Receivers and log captures start before the tick whose output
 * they count. The later tests poison the fluid lock, or close the harness and open a second one
 * from it, to check what survives a failure or a stop.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/log.hpp"
#include "building/place.hpp"
#include "hub/hub.hpp"
#include "proto/server_message.hpp"
#include "sim/edits.hpp"
#include "sim/feet_drop.hpp"
#include "sim/flush.hpp"
#include "support/hub_fixture.hpp"
#include "support/lying_items.hpp"
#include "support/test_world.hpp"
#include "support/tick_harness.hpp"

namespace ostrel_server::sim {
namespace {

using test::kDirt;
using test::kDoor;
using test::kGlass;
using test::kStone;
using test::TickHarness;
using test::TickSetup;
namespace proto = ostrel_core::proto;
namespace edit = proto::edit;
namespace seed = transport::endpoint::seed;
using ostrel_core::coords::BlockPos;
using ostrel_core::coords::ChunkPos;
using ostrel_core::coords::SubNodePos;
using ostrel_core::inventory::Stack;
using transport::endpoint::SeedRequest;

// Block 1 on all three axes, so its cells cover 3 to 5 of the finer cell grid and a slip between
// block and cell coordinates shows up.
constexpr BlockPos kEditPos{1, 1, 1};
// A cell's bit is x + 3y + 9z, as put_cells lays it out, so the three masks are slices along z and
// not along height.
constexpr std::uint32_t kLow = 0x1FF;          // cells 0..8
constexpr std::uint32_t kMiddle = 0x1FF << 9;  // cells 9..17
constexpr std::uint32_t kHigh = 0x1FF << 18;   // cells 18..26
// Eighteen of the 27 cells. The slice kHigh stays outside the door, which the tests use to see
// what happens to an older material there.
constexpr std::uint32_t kDoorShape = kLow | kMiddle;

// Makes glass and the door whole materials, glass over the full block and the door over its own 18
// cells. Stone and dirt are left out, so they act as ordinary ground in these tests.
TickSetup whole_rules() {
  TickSetup setup;
  setup.hub.whole_materials = {{kGlass, kWholeShape}, {kDoor, kDoorShape}};
  return setup;
}

// Writes `material` into the cells of `mask` of block kEditPos, cell by cell, straight into the world.
void put_cells(TickHarness& h, std::uint32_t mask, std::uint16_t material) {
  // An assertion inside the lambda returns from the lambda only: a refused write ends the loop, is
  // reported as a failure, and the calling test still goes on.
  h.with_world([&](world::World& w) {
    world::Generator air;
    for (std::uint8_t c = 0; c < 27; ++c) {
      if ((mask >> c & 1u) == 0) continue;
      // Turns a bit number into a cell of the world. Cell 14 gives x 14 % 3 = 2, y 14 / 3 % 3 = 1
      // and z 14 / 9 = 1, so for kEditPos it lands on {5, 4, 4}.
      const SubNodePos at{3 * kEditPos.x + c % 3, 3 * kEditPos.y + c / 3 % 3, 3 * kEditPos.z + c / 9};
      ASSERT_TRUE(w.apply("overworld", edit::Cell{at, material}, air).has_value());
    }
  });
}

// Plain lines with the tick's DEBUG events.
void edits_debug_logs() {
  // Called before the test creates its LogLines. Colour is off because the expected lines are
  // compared as plain text.
  ostrel_core::log::Options options;
  options.filter = *ostrel_core::log::Filter::parse("ostrel_server::sim=debug");
  options.colour = false;
  ostrel_core::log::install(options);
}

// A failed read is recorded as a test failure and answered with default cells, so callers can go
// on without checking for an empty result.
ostrel_core::block::Cells cells_at(TickHarness& h, BlockPos pos, std::string_view domain = "overworld") {
  return h.with_world([&](world::World& w) {
    world::Generator air;
    auto cells = w.block_cells(domain, pos, air);
    EXPECT_TRUE(cells.has_value());
    return cells ? *cells : ostrel_core::block::Cells{};
  });
}

// Returns the edits a seed would turn into against the block as it is now, without queueing
// anything or running a tick. A test that also applies the seed has to ask before its tick, or it
// would plan against the result.
std::vector<proto::Edit> writes_of(TickHarness& h, transport::endpoint::Seed s,
                                   std::string domain = "overworld") {
  return h.with_world([&](world::World& w) {
    world::Generator air;
    return seed_writes(w, air, h.hub(), SeedRequest{std::move(domain), s},
                       h.sim().books.limits->whole_writes);
  });
}

// Inverse of put_cells for one material: bit c is set where cell c holds it. Passing 0 gives the
// mask of the empty cells.
std::uint32_t mask_of(const ostrel_core::block::Cells& cells, std::uint16_t material) {
  std::uint32_t m = 0;
  for (std::uint32_t c = 0; c < 27; ++c) m |= cells[c] == material ? 1u << c : 0;
  return m;
}

// A merge is planned from two facts about the block: which cells are taken, and whether anything
// but the merged material is in it.
TEST(TickSeeds, MergesFillAroundWhatTheBlockHolds) {
  // The last two fields are the arguments expected to reach place::writes. `held` matters only
  // when `held_mask` is not 0.
  struct Case {
    const char* name;
    std::uint32_t held_mask;
    std::uint16_t held;
    std::uint32_t occupied;
    bool uniform;
  } cases[] = {
      {"into an empty block", 0, 0, 0, true},
      {"into a block of only the same material", kHigh, kDirt, kHigh, true},
      {"into a block of another material", kHigh, kStone, kHigh, false},
  };
  // A new harness for each case, so the dirt merged by one case is not part of the next one's
  // starting block.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TickHarness h(whole_rules());
    if (c.held_mask != 0) put_cells(h, c.held_mask, c.held);
    // The plan is compared while the block still holds only its starting cells; the tick below
    // then applies the same merge.
    EXPECT_EQ(writes_of(h, seed::Merge{kDirt, kEditPos, kLow}),
              ostrel_core::place::writes(kEditPos, kLow, kDirt, c.occupied, c.uniform));
    ASSERT_EQ(h.hub().queue_seed("overworld", seed::Merge{kDirt, kEditPos, kLow}), plans::Queued::Queued);
    h.tick(1);
    // Masked with kLow, because in the second case the block has dirt in its high cells as well.
    EXPECT_EQ(mask_of(cells_at(h, kEditPos), kDirt) & kLow, kLow);
  }
}

TEST(TickSeeds, AMergeIntoAWholeMaterialWritesNothing) {
  TickHarness h(whole_rules());
  // One glass cell, number 26, is enough to stop the merge, although the merge asks only for cells
  // 0 to 8 and would not overlap it.
  put_cells(h, 1u << 26, kGlass);
  edits_debug_logs();
  test::LogLines logs;
  ASSERT_EQ(h.hub().queue_seed("overworld", seed::Merge{kDirt, kEditPos, kLow}), plans::Queued::Queued);
  h.tick(1);
  EXPECT_EQ(
      logs.count("WARN ostrel_server::sim: a mod's merge named a block that holds a whole material; nothing "
                 "is written into one (Sub-Node Contract §7.5) x=1 y=1 z=1"),
      1);
  EXPECT_EQ(mask_of(cells_at(h, kEditPos), kDirt), 0u);
  // A merge that wrote nothing must not list its block either, or later parts of the tick would
  // treat it as changed.
  EXPECT_TRUE(h.state().edited.empty());
}

// Ground wins over a whole material, while an older whole material gives way to the new one.
TEST(TickSeeds, AWholeMaterialOverOneInGroundKeepsTheGround) {
  // Ground in the low cells, a door in the middle ones; glass over the whole block.
  TickHarness h(whole_rules());
  put_cells(h, kLow, kStone);
  put_cells(h, kMiddle, kDoor);
  // Only the stone counts as occupied. The door's nine cells are offered to the glass again, so
  // the glass gets 18 cells, the middle and the high ones.
  EXPECT_EQ(writes_of(h, seed::Whole{kGlass, kEditPos}),
            ostrel_core::place::writes(kEditPos, kMiddle | kHigh, kGlass, kLow, false));
  ASSERT_EQ(h.hub().queue_seed("overworld", seed::Whole{kGlass, kEditPos}), plans::Queued::Queued);
  h.tick(1);
  const auto cells = cells_at(h, kEditPos);
  EXPECT_EQ(mask_of(cells, kStone), kLow);
  EXPECT_EQ(mask_of(cells, kGlass), kMiddle | kHigh);
}

// Glass stands in the high cells, which the door's shape does not cover, so it has to be removed
// cell by cell before the door goes in.
TEST(TickSeeds, TheOldWholeMaterialOutsideTheNewShapeIsClearedFirstInAscendingOrder) {
  TickHarness h(whole_rules());
  put_cells(h, kLow, kStone);
  put_cells(h, kHigh, kGlass);
  const auto writes = writes_of(h, seed::Masked{kDoor, kEditPos, kDoorShape});
  std::vector<proto::Edit> expected;
  // The order is part of the comparison: cells 18 to 26, from {3, 3, 5} up to {5, 5, 5}, are set
  // to 0 ahead of any door write.
  for (std::uint8_t c = 18; c < 27; ++c) {
    expected.emplace_back(edit::Cell{SubNodePos{3 + c % 3, 3 + c / 3 % 3, 3 + c / 9}, 0});
  }
  // The door's shape less the ground in the low cells leaves the middle nine.
  for (auto& e : ostrel_core::place::writes(kEditPos, kMiddle, kDoor, kLow, false)) expected.push_back(e);
  EXPECT_EQ(writes, expected);
  // The plan above came from a masked seed with the door's shape, while this one names no shape.
  // Both have to end with the door in the same cells.
  ASSERT_EQ(h.hub().queue_seed("overworld", seed::Whole{kDoor, kEditPos}), plans::Queued::Queued);
  h.tick(1);
  const auto cells = cells_at(h, kEditPos);
  EXPECT_EQ(mask_of(cells, kStone), kLow);
  EXPECT_EQ(mask_of(cells, kDoor), kMiddle);
  EXPECT_EQ(mask_of(cells, 0), kHigh);
}

// Stone fills all 18 cells of the door's shape, so there is no cell left for the door.
TEST(TickSeeds, AWholeMaterialWhoseShapeTheGroundFillsWritesNothing) {
  TickHarness h(whole_rules());
  put_cells(h, kDoorShape, kStone);
  put_cells(h, kHigh, kGlass);
  edits_debug_logs();
  test::LogLines logs;
  ASSERT_EQ(h.hub().queue_seed("overworld", seed::Whole{kDoor, kEditPos}), plans::Queued::Queued);
  h.tick(1);
  EXPECT_EQ(
      logs.count("WARN ostrel_server::sim: a mod wrote a whole material over one standing in ground that "
                 "fills every cell of              its shape; nothing was written (Sub-Node Contract §7.5) "
                 "x=1 y=1 z=1 material=5"),
      1);
  const auto cells = cells_at(h, kEditPos);
  EXPECT_EQ(mask_of(cells, kStone), kDoorShape);
  // The old glass has to stay too. Clearing it first and then finding no room for the door would
  // leave the block with neither.
  EXPECT_EQ(mask_of(cells, kGlass), kHigh);
}

// The block holds both ground and a whole material, the state in which a whole seed would be
// rewritten, so the dirt seeds show that the material queued decides it as well.
TEST(TickSeeds, SeedsAreWrittenAsQueuedUnlessAWholeMaterialMeetsAnother) {
  TickHarness h(whole_rules());
  put_cells(h, kLow, kStone);
  put_cells(h, kMiddle, kGlass);
  // Not whole: as queued whatever the block holds.
  EXPECT_EQ(writes_of(h, seed::Whole{kDirt, kEditPos}),
            (std::vector<proto::Edit>{edit::Set{kEditPos, kDirt}}));
  EXPECT_EQ(writes_of(h, seed::Cell{kDirt, {3, 3, 3}}),
            (std::vector<proto::Edit>{edit::Cell{{3, 3, 3}, kDirt}}));
  EXPECT_EQ(writes_of(h, seed::Masked{kDirt, kEditPos, 0xF}),
            (std::vector<proto::Edit>{edit::Partial{kEditPos, kDirt, 0xF}}));
  // Whole over a block without ground, or without a whole material: as queued.
  const BlockPos empty{5, 1, 5};
  // The other half of the condition: glass is a whole material, but this block holds nothing it
  // could meet.
  EXPECT_EQ(writes_of(h, seed::Whole{kGlass, empty}), (std::vector<proto::Edit>{edit::Set{empty, kGlass}}));
}

// All three seeds are accepted by the queue; the refusals come during the tick, one line for each
// cause.
TEST(TickSeeds, BadSeedsAreRefusedWithTheirLineAndWriteNothing) {
  TickHarness h(whole_rules());
  // A domain without voxels: no block of it can be read or written.
  h.with_world([](world::World& w) { w.set_sparse({"void"}); });
  edits_debug_logs();
  test::LogLines logs;
  // A whole seed whose block cannot be read goes as queued; the world then refuses it.
  EXPECT_EQ(writes_of(h, seed::Whole{kGlass, kEditPos}, "void"),
            (std::vector<proto::Edit>{edit::Set{kEditPos, kGlass}}));
  // Counted before the tick, so the line can come only from the direct call above.
  EXPECT_EQ(logs.count("DEBUG ostrel_server::sim: a mod's seed could not read its block: "), 1);
  // Material 9 is not registered, which the queue does not check.
  ASSERT_EQ(h.hub().queue_seed("overworld", seed::Whole{9, kEditPos}), plans::Queued::Queued);
  ASSERT_EQ(h.hub().queue_seed("void", seed::Whole{kGlass, kEditPos}), plans::Queued::Queued);
  ASSERT_EQ(h.hub().queue_seed("void", seed::Merge{kDirt, kEditPos, 1}), plans::Queued::Queued);
  h.tick(1);
  EXPECT_EQ(logs.count("DEBUG ostrel_server::sim: an operator edit would not apply: material id 9 is not "
                       "registered on this server"),
            1);
  EXPECT_EQ(
      logs.count("DEBUG ostrel_server::sim: an operator edit would not apply: could not reach the chunk "
                 "holding ChunkPos { x: 0, y: 0, z: 0 }"),
      1);
  EXPECT_EQ(logs.count("DEBUG ostrel_server::sim: a mod's merge could not read its block: "), 1);
  EXPECT_TRUE(h.state().edited.empty());
  // The bad id was aimed at this block, which must still be empty in all 27 cells.
  EXPECT_EQ(mask_of(cells_at(h, kEditPos), 0), kWholeShape);
}

TEST(TickSeeds, AStampIsInTheWorldByTheEndOfItsTicksEdits) {
  TickHarness h;
  // Positions are offsets from the place given to enqueue: the second block, at offset {1, 0, 0}
  // from {10, 2, 10}, lands on {11, 2, 10}. Its mask limits it to nine cells.
  std::vector<ostrel_core::detgen::buffer::StampBlock> blocks = {{0, 0, 0, kStone, kWholeShape},
                                                                 {1, 0, 0, kDirt, kLow}};
  ASSERT_TRUE(h.sim().script_side.stamps->enqueue("m", "overworld", {10, 2, 10}, std::move(blocks)));
  edits_debug_logs();
  test::LogLines logs;
  h.tick(1);
  EXPECT_EQ(mask_of(cells_at(h, {10, 2, 10}), kStone), kWholeShape);
  EXPECT_EQ(mask_of(cells_at(h, {11, 2, 10}), kDirt), kLow);
  // The count here is in blocks, two, while the log line further down counts units.
  EXPECT_EQ(h.state().edited.size(), 2u);
  EXPECT_EQ(h.sim().script_side.stamps->waiting(), 0u);
  // Pump counts its units: 1 for the whole block, 9 for the masked one's cells.
  EXPECT_EQ(logs.count("DEBUG ostrel_server::sim: stamping a plan blocks=10 waiting=0"), 1);
  h.tick(3);
  EXPECT_EQ(logs.count("stamping a plan"), 1);  // nothing stamped, no line
}

// Stamps still queued at the stop are written by the flush; what cannot be (the fluid lock is
// poisoned) is counted in one line.
TEST(TickSeeds, StampsStillQueuedAtTheStopAreAppliedOrCounted) {
  // Builds a fresh plan for each half of the test, since enqueue takes the blocks by move.
  const auto blocks = [] {
    std::vector<ostrel_core::detgen::buffer::StampBlock> out;
    for (std::int32_t x = 0; x < 30; ++x) {
      for (std::int32_t z = 0; z < 20; ++z) out.push_back({x, 0, z, kStone, kWholeShape});
    }
    return out;  // 600 blocks: three pumps
  };
  {
    TickHarness h;
    ASSERT_TRUE(h.sim().script_side.stamps->enqueue("m", "overworld", {10, 2, 10}, blocks()));
    test::plain_logs();
    test::LogLines logs;
    // No tick has run, so whatever reaches the world is written by the stop itself.
    h.close();
    EXPECT_EQ(logs.count("were not stamped"), 0);
    TickHarness again(TickSetup{}, h);
    // The two opposite corners of the plan: offsets run to 29 on x and 19 on z, which puts the
    // last block at {39, 2, 29}.
    EXPECT_EQ(mask_of(cells_at(again, {10, 2, 10}), kStone), kWholeShape);
    EXPECT_EQ(mask_of(cells_at(again, {39, 2, 29}), kStone), kWholeShape);
  }
  {
    TickHarness h;
    ASSERT_TRUE(h.sim().script_side.stamps->enqueue("m", "overworld", {10, 2, 10}, blocks()));
    try {
      // Throwing while the write guard is alive poisons the lock when the guard is destroyed
      // during unwinding.
      auto guard = h.sim().world_side.ponds->write();
      throw std::runtime_error("a step failed");
    } catch (const std::runtime_error&) {
    }
    test::plain_logs();
    test::LogLines logs;
    // Calls the flush directly, so its one line can be counted while the harness is still open.
    // None of the 600 blocks gets through.
    flush_on_shutdown(h.sim());
    EXPECT_EQ(
        logs.count("ERROR ostrel_server::handle: blocks of queued plans were not stamped before the world "
                   "closed blocks=600"),
        1);
  }
}

// The tick must stop with an exception at a poisoned lock instead of working on fluid state that a
// failed step may have left half changed.
TEST(TickEdits, APoisonedFluidLockEndsTheTickAndTheWorldGoesBack) {
  TickHarness h;
  try {
    auto guard = h.sim().world_side.ponds->write();
    throw std::runtime_error("a step failed");
  } catch (const std::runtime_error&) {
  }
  ASSERT_EQ(h.hub().queue_seed("overworld", seed::Whole{kStone, kEditPos}), plans::Queued::Queued);
  try {
    h.tick(1);
    FAIL() << "the tick went on past a poisoned fluid lock";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "fluid lock");
  }
  // The world has to be available again after the exception, which this second visit shows.
  EXPECT_TRUE(h.with_world([](world::World&) { return true; }));
}

// ---- Operator and client edits ---------------------------------------------------------------

struct Heard {
  // Kept beside the edit because it is read from the broadcast itself and not from the decoded
  // frame.
  std::optional<std::string> domain;
  proto::server::BlockEdit edit;
};

// Empties the receiver and keeps the block edits in the order they arrived; messages of other
// kinds are consumed and dropped. Subscribe before the tick, or its messages are missed.
std::vector<Heard> heard(ostrel_core::sync::broadcast::Receiver<transport::endpoint::SharedBroadcast>& rx) {
  std::vector<Heard> out;
  while (true) {
    auto r = rx.try_recv();
    if (!r.value) return out;
    if (auto e = proto::decode_server_as<proto::server::BlockEdit>(*(*r.value)->frame)) {
      out.push_back({(*r.value)->domain, *e});
    }
  }
}

TEST(TickEdits, ACellEditListsTheBlockThatHoldsIt) {
  // Cells divide by three rounding down, not toward zero: -4 belongs to block -2 and -1 to block
  // -1. A partial edit already carries a block position and is left as it is.
  EXPECT_EQ(block_of(edit::Cell{{3, 5, -4}, 1}), (BlockPos{1, 1, -2}));
  EXPECT_EQ(block_of(edit::Cell{{-1, 0, 0}, 1}), (BlockPos{-1, 0, 0}));
  EXPECT_EQ(block_of(edit::Partial{{7, -8, 9}, 1, 1}), (BlockPos{7, -8, 9}));

  TickHarness h;
  const auto ann = test::player(1);
  h.hub().add_player(ann, {0, 1, 0});
  ASSERT_TRUE(h.hub().queue_edit(ann, edit::Cell{{3, 5, -4}, kStone}));
  // Cell x 4 is in the same block as cell x 3 above, since both give block 1.
  ASSERT_TRUE(h.hub().queue_edit(ann, edit::Cell{{4, 5, -4}, kStone}));
  h.tick(1);
  // Two edits of one block: both applied, the block listed twice.
  EXPECT_EQ(h.state().edited,
            (std::vector<EditedBlock>{{"overworld", {1, 1, -2}}, {"overworld", {1, 1, -2}}}));
}

// A seed has no player behind it, so its broadcast names no actor and the stone it removes goes to
// nobody.
TEST(TickEdits, AnOperatorEditReachesOnlyItsDomainAndCreditsNobody) {
  TickHarness h;
  const auto ann = test::player(1);
  h.hub().add_player(ann, {0, 1, 0});
  h.hub().ensure_inventory(ann);
  // Written past the hub, before anyone subscribes, so it adds no broadcast to the ones counted
  // below.
  h.with_world([](world::World& w) {
    world::Generator air;
    ASSERT_TRUE(w.apply("caves", edit::Set{kEditPos, kStone}, air).has_value());
  });
  auto rx = h.hub().subscribe_broadcasts();
  ASSERT_EQ(h.hub().queue_seed("caves", seed::Whole{0, kEditPos}), plans::Queued::Queued);
  h.tick(1);
  const auto got = heard(rx);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].domain, std::optional<std::string>("caves"));
  EXPECT_EQ(got[0].edit, (proto::server::BlockEdit{edit::Set{kEditPos, 0}, std::nullopt}));
  // Ann has an inventory and 27 cells of stone were removed, yet nothing may reach her.
  EXPECT_TRUE(h.hub().inventory_of(ann).empty());
  EXPECT_EQ(h.state().edited, (std::vector<EditedBlock>{{"caves", kEditPos}}));
}

TEST(TickEdits, AClientEditAppliesInThePlayersDomainAndCreditsThePlayer) {
  TickHarness h;
  const auto ann = test::player(1);
  h.hub().add_player(ann, {0, 1, 0});
  h.hub().ensure_inventory(ann);
  put_cells(h, kWholeShape, kStone);
  auto rx = h.hub().subscribe_broadcasts();
  ASSERT_TRUE(h.hub().queue_edit(ann, edit::Set{kEditPos, 0}));
  edits_debug_logs();
  test::LogLines logs;
  // Accepted by the queue like the first one and refused in the tick. It must leave no broadcast
  // and no entry in the edited list.
  ASSERT_TRUE(h.hub().queue_edit(ann, edit::Set{kEditPos, 9}));
  h.tick(1);
  const auto got = heard(rx);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].domain, std::optional<std::string>("overworld"));
  EXPECT_EQ(got[0].edit, (proto::server::BlockEdit{edit::Set{kEditPos, 0}, ann.bytes}));
  const auto carried = h.hub().inventory_of(ann);
  ASSERT_EQ(carried.size(), 1u);
  EXPECT_EQ(carried[0].material, kStone);
  // One unit for each cell removed, 27 for a full block.
  EXPECT_EQ(carried[0].units, 27u);
  EXPECT_EQ(
      logs.count("DEBUG ostrel_server::sim: rejected an edit: material id 9 is not registered on this server "
                 "actor=\"" +
                 ann.short_form() + "\""),
      1);
  EXPECT_EQ(h.state().edited, (std::vector<EditedBlock>{{"overworld", kEditPos}}));
  // The fluid wakes at the written block.
  auto ponds = h.sim().world_side.ponds->read();
  ASSERT_TRUE(ponds);
  const auto* fluid = (*ponds)->find("overworld");
  ASSERT_NE(fluid, nullptr);
  EXPECT_TRUE(fluid->solver().touched().contains(kEditPos));
}

// What a client edit removed and the player has no room for lies at the player's feet as an item
// entity, and is still there after its chunk was saved and loaded again.
TEST(TickEdits, WhatAClientEditRemovedThatFitsNowhereLiesAtTheFeetAndIsSavedWithItsChunk) {
  TickSetup setup;
  // With a single slot, filled to capacity with another material below, the removed stone has no
  // place to go.
  setup.hub.main_slots = 1;
  TickHarness h(std::move(setup));
  const auto ann = test::player(1);
  h.hub().add_player(ann, {0, 1, 0});
  h.hub().ensure_inventory(ann);
  const Stack dirt{.material = kDirt, .units = 1};
  h.hub().with_slots(ann, [&](ostrel_core::inventory::slots::Slots& s) {
    s.views().front().second.slots[0] =
        Stack{.material = kDirt, .units = ostrel_core::inventory::slots::capacity_of(dirt)};
    return 0;
  });
  put_cells(h, kWholeShape, kStone);
  const auto feet = feet_of(h.hub(), ann);  // the tick's edits come before the bodies move
  ASSERT_TRUE(feet);
  test::plain_logs();
  test::LogLines logs;
  ASSERT_TRUE(h.hub().queue_edit(ann, edit::Set{kEditPos, 0}));
  h.tick(1);
  EXPECT_EQ(cells_at(h, kEditPos), ostrel_core::block::Cells{});
  const Stack stone{.material = kStone, .units = 27};
  auto lying = test::lying_items(h.sim());
  ASSERT_EQ(lying.size(), 1u);
  EXPECT_EQ(lying[0].item, stone);
  EXPECT_TRUE(test::lies_at(lying[0], *feet));
  EXPECT_EQ(logs.count("INFO ostrel_server::handle: units that fitted nowhere were set down at the player's "
                       "feet player=" +
                       ann.to_hex() + " units=27 why=\"what an edit removed\""),
            1);
  // The full stack of dirt is unchanged: nothing was pushed out to make room for the stone.
  EXPECT_EQ(h.hub().inventory_of(ann),
            (std::vector<Stack>{
                Stack{.material = kDirt, .units = ostrel_core::inventory::slots::capacity_of(dirt)}}));

  // Saved with its chunk at the stop, and taken in again when the chunk arrives in the next run.
  const ChunkPos chunk = lying[0].at.chunk;
  h.close();
  TickHarness again({}, h);
  // Loading the chunk is what brings its stored entities back; the tick that follows takes them
  // in.
  again.with_world(
      [&](world::World& w) { ASSERT_TRUE(w.chunk("overworld", chunk, *again.state().source).has_value()); });
  again.tick(1);
  lying = test::lying_items(again.sim());
  ASSERT_EQ(lying.size(), 1u);
  EXPECT_EQ(lying[0].item, stone);
  EXPECT_EQ(lying[0].at.chunk, chunk);
}

}  // namespace
}  // namespace ostrel_server::sim
