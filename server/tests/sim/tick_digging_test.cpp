/*
 * Exercises digging through a real tick loop: a test builds a `Digging` fixture, places material
 * with `put`, asks the hub for a dig with `set_dig`, then ticks until the hub lists no dig in
 * progress. Results are read back from the world cells, the player's inventory, the queued
 * notices, the broadcast edits and the log. Setup choices such as mods and slot limits go into the
 * `TickSetup` before the fixture is built, and a broadcast receiver must be subscribed before the
 * dig starts. Two tests skip the loop and call `in_reach` and `crumble_bite` directly.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/log.hpp"
#include "building/dig/crumble.hpp"
#include "hub/hub.hpp"
#include "hub/player_slot.hpp"
#include "proto/server_message.hpp"
#include "sim/digging.hpp"
#include "sim/edits.hpp"
#include "support/hub_fixture.hpp"
#include "support/test_world.hpp"
#include "support/tick_harness.hpp"

namespace ostrel_server::sim {
namespace {

using test::kDirt;
using test::kGlass;
using test::kStone;
using test::TickHarness;
using test::TickSetup;
namespace proto = ostrel_core::proto;
namespace edit = proto::edit;
using ostrel_core::coords::BlockPos;
using ostrel_core::coords::ChunkPos;
using ostrel_core::coords::SubNodePos;
using ostrel_core::inventory::Stack;
using Brush = ostrel_core::script::records::Brush;
using transport::endpoint::Tool;

constexpr BlockPos kP{1, 1, 1};
// A block is 3 cells wide, so block (1, 1, 1) starts at cell (3, 3, 3).
constexpr SubNodePos kCell{3, 3, 3};  // cell 0 of P

// Stone is left out of `whole_materials`, so it crumbles cell by cell while glass comes off as one
// piece. `hand` is the default tool, so a test that selects nothing digs with the block brush.
TickSetup dig_setup(std::vector<std::pair<std::string, std::string>> mods = {}) {
  TickSetup setup;
  setup.hub.whole_materials = {{kGlass, kWholeShape}};
  setup.hub.tools = {{"hand", Tool{.id = "hand", .brush = Brush::Block, .speed = 1.0f}},
                     {"chisel", Tool{.id = "chisel", .brush = Brush::Subnode, .speed = 1.0f}}};
  setup.hub.default_tool = "hand";
  setup.mods = std::move(mods);
  return setup;
}

// Plain lines with the handlers' DEBUG events.
void plain_logs() {
  ostrel_core::log::Options options;
  options.filter = *ostrel_core::log::Filter::parse("ostrel_server::handle=debug");
  // Tests match whole log lines as text, and colour codes inside them would break the match.
  options.colour = false;
  ostrel_core::log::install(options);
}

struct Digging {
  explicit Digging(TickSetup setup = dig_setup())
      : h(std::move(setup)), slot(transport::endpoint::PlayerSlot::claim(h.sim().hub, ann, "ann")) {
    h.hub().ensure_inventory(ann);
    plain_logs();
  }
  // Sets each cell whose bit is in `mask` and leaves the others alone, so two calls can mix
  // materials in one block. Bit c maps to x = c % 3, y = c / 3 % 3, z = c / 9: bit 14 is offset
  // (2, 1, 1), which in P is cell (5, 4, 4).
  void put(std::uint32_t mask, std::uint16_t material, BlockPos at = kP) {
    h.with_world([&](world::World& w) {
      world::Generator air;
      for (std::uint8_t c = 0; c < 27; ++c) {
        if ((mask >> c & 1u) == 0) continue;
        const SubNodePos cell{3 * at.x + c % 3, 3 * at.y + c / 3 % 3, 3 * at.z + c / 9};
        // A failed assertion here leaves only the lambda, so the test body carries on with the
        // block partly filled.
        ASSERT_TRUE(w.apply("overworld", edit::Cell{cell, material}, air).has_value());
      }
    });
  }
  // A failed read is recorded as a test failure and then yields all-zero cells, so the caller
  // still gets a value to compare.
  ostrel_core::block::Cells cells(BlockPos at = kP) {
    return h.with_world([&](world::World& w) {
      world::Generator air;
      auto c = w.block_cells("overworld", at, air);
      EXPECT_TRUE(c.has_value());
      return c ? *c : ostrel_core::block::Cells{};
    });
  }
  // Ticks until the dig ends (at most 400).
  int run() {
    // Returns the number of the tick that ended the dig, or -1 after 400, which is why callers
    // assert a result above 0. Numbering restarts at 1 on each call.
    for (int t = 1; t <= 400; ++t) {
      h.tick(static_cast<std::uint64_t>(t));
      if (h.hub().digs_in_progress().empty()) return t;
    }
    return -1;
  }
  // Adds up units over all stacks, not the number of stacks; one dug stone cell counts as one
  // unit.
  std::uint32_t carried(std::uint16_t material) {
    std::uint32_t n = 0;
    for (const auto& s : h.hub().inventory_of(ann)) n += s.material == material ? s.units : 0;
    return n;
  }
  void move_eye(ChunkPos chunk, ostrel_core::atmosphere::Vec3f feet) {
    auto g = h.hub().players()->lock();
    auto& p = (*g)->at(ann);
    p.chunk = chunk;
    p.local = feet;
  }

  // Declaration order matters: `slot` is claimed from the hub inside `h` under the id `ann`, so
  // both must be constructed first. On destruction `slot` goes before the hub it was claimed from.
  ostrel_core::identity::PlayerUuid ann = test::player(1);
  TickHarness h;
  transport::endpoint::PlayerSlot slot;
};

// Drains the receiver up to the first `try_recv` without a value. Frames that do not decode as a
// `BlockEdit` are skipped, so the sizes compared in the tests count edits only.
std::vector<proto::server::BlockEdit> edits_heard(
    ostrel_core::sync::broadcast::Receiver<transport::endpoint::SharedBroadcast>& rx) {
  std::vector<proto::server::BlockEdit> out;
  while (true) {
    auto r = rx.try_recv();
    if (!r.value) return out;
    if (auto e = proto::decode_server_as<proto::server::BlockEdit>(*(*r.value)->frame)) out.push_back(*e);
  }
}

// Distances run from the eye to the centre of the target cell. Cell 18 has its centre at 18.5, so
// an eye at x = 0 gives 18.5² = 342.25, which is still in. Moving back by 1/128, a step floats
// hold exactly, gives about 342.54 and is out. Chunks are 48 cells high, so local 47.5 in chunk -1
// is y = -0.5, the centre of cell -1. Without an eye any distance passes.
TEST(Reach, SharedRuleAcceptsExactly18AndAHalfCells) {
  struct Case {
    const char* name;
    Eye eye;
    SubNodePos target;
    bool in;
  } cases[] = {
      {"342.25 exactly", Eye{{ChunkPos{0, 0, 0}, {0.0f, 0.5f, 0.5f}}}, {18, 0, 0}, true},
      {"a hair further", Eye{{ChunkPos{0, 0, 0}, {-0.0078125f, 0.5f, 0.5f}}}, {18, 0, 0}, false},
      {"in the next chunk down", Eye{{ChunkPos{0, -1, 0}, {0.5f, 47.5f, 0.5f}}}, {0, -1, 0}, true},
      {"no eye", std::nullopt, {2'000'000'000, 0, 0}, true},
      {"far end of the range", Eye{{ChunkPos{0, 0, 0}, {0, 0, 0}}}, {INT32_MIN, INT32_MAX, INT32_MIN}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(in_reach(c.eye, c.target), c.in);
  }
}

TEST(TickDigging, AFarDigIsRefusedBeforeAnyChunkIsRead) {
  Digging d;
  const SubNodePos far{48 * 1000, 0, 0};
  d.h.hub().set_dig(d.ann, far);
  d.h.tick(1);
  EXPECT_TRUE(d.h.hub().digs_in_progress().empty());
  EXPECT_EQ(d.h.hub().take_notices(d.ann), std::vector<std::string>{"that is too far away"});
  // A null result shows that the refusal did not bring the target's chunk into memory.
  d.h.with_world([&](world::World& w) { EXPECT_EQ(w.resident("overworld", far.chunk()), nullptr); });

  // The far ends of the coordinate range are refused the same way.
  d.h.hub().set_dig(d.ann, SubNodePos{INT32_MAX, INT32_MIN, INT32_MAX});
  d.h.tick(2);
  EXPECT_TRUE(d.h.hub().digs_in_progress().empty());
  EXPECT_EQ(d.h.hub().take_notices(d.ann), std::vector<std::string>{"that is too far away"});
}

TEST(TickDigging, AnEmptyCellEndsSilently) {
  Digging d;
  d.h.hub().set_dig(d.ann, kCell);
  d.h.tick(1);
  EXPECT_TRUE(d.h.hub().digs_in_progress().empty());
  EXPECT_TRUE(d.h.hub().take_notices(d.ann).empty());
}

TEST(TickDigging, ABlockDigTakesEveryCellAndCreditsThem) {
  Digging d;
  d.put(kWholeShape, kStone);
  auto rx = d.h.hub().subscribe_broadcasts();
  d.h.hub().set_dig(d.ann, kCell);
  // More than one tick is required, so the stone must come off over time and not all at once.
  ASSERT_GT(d.run(), 1);
  EXPECT_EQ(d.cells(), ostrel_core::block::Cells{});
  EXPECT_EQ(d.carried(kStone), 27u);
  const auto heard = edits_heard(rx);
  // Crumbling stone is announced as one edit per cell, 27 for a full block.
  ASSERT_EQ(heard.size(), 27u);
  EXPECT_EQ(heard[0].player, d.ann.bytes);
  EXPECT_EQ(d.h.state().edited.back(), (EditedBlock{"overworld", kP}));
}

TEST(TickDigging, CellsComeOffInCrumbleOrder) {
  ostrel_core::block::Cells cells{};
  cells.fill(kStone);
  cells[4] = kGlass;  // whole: stays
  cells[5] = 0;
  const std::map<MaterialId, std::uint32_t> whole{{kGlass, kWholeShape}};
  const auto order = ostrel_core::dig::crumble_order(test::kHandoffSeed, kP, {0.0, 1.0, 0.0});
  std::vector<proto::Edit> want;
  // Cells 4 and 5 are passed over without using up the bite, so `want` holds the first five cells
  // in crumble order that can really come off.
  for (auto i : order) {
    if (i == 4 || i == 5) continue;
    if (want.size() == 5) break;
    want.emplace_back(
        edit::Cell{kP.sub_node({static_cast<std::uint8_t>(i % 3), static_cast<std::uint8_t>(i / 3 % 3),
                                static_cast<std::uint8_t>(i / 9)}),
                   0});
  }
  EXPECT_EQ(crumble_bite(test::kHandoffSeed, std::nullopt, kP, cells, whole, 5), want);
  // An eye straight above the centre crumbles the same way.
  const Eye above{{ChunkPos{0, 0, 0}, {4.5f, 30.0f, 4.5f}}};
  // P covers cells 3 to 5 on each axis, so its centre is at 4.5 and this eye lies 25.5 straight
  // up. That is the same direction, (0, 1, 0), as the expected order was built with.
  EXPECT_EQ(crumble_bite(test::kHandoffSeed, above, kP, cells, whole, 5), want);
}

// Digs with the cell-sized chisel, yet the hook must see the brush `whole`; otherwise it raises an
// error, the mod is disabled and the log count below is no longer 0.
TEST(TickDigging, WholeMaterialsComeOffInOnePiece) {
  struct Case {
    const char* name;
    std::uint8_t glass_cells;  // the low cells of P holding glass
    bool mixed;                // stone in cell 26
  } cases[] = {
      {"pure", 27, false},
      {"partly empty", 9, false},
      {"mixed", 9, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Digging d(dig_setup({{"m",
                          "game.register_on_dig_complete(function(e) "
                          " if e.brush ~= 'whole' then error('brush ' .. e.brush, 0) end end)"}}));
    // Sets the low bits: 27 gives the full block, 9 gives 511, the layer with z = 0. Cell 0, the
    // dig target, is glass in every case.
    d.put((1u << c.glass_cells) - 1, kGlass);
    if (c.mixed) d.put(1u << 26, kStone);
    ASSERT_TRUE(d.h.hub().select_tool(d.ann, "chisel"));
    auto rx = d.h.hub().subscribe_broadcasts();
    test::LogLines logs;
    d.h.hub().set_dig(d.ann, kCell);
    ASSERT_GT(d.run(), 0);
    EXPECT_EQ(logs.count("mod disabled"), 0);
    const auto heard = edits_heard(rx);
    if (c.mixed) {
      // The stone in cell 26 has to survive, so the glass is removed by one edit per cell,
      // beginning with cell 0. Where only glass was present, a single `Set` clears the block.
      ASSERT_EQ(heard.size(), c.glass_cells);
      EXPECT_EQ(heard[0].edit, (proto::Edit{edit::Cell{kCell, 0}}));
      ostrel_core::block::Cells left{};
      left[26] = kStone;
      EXPECT_EQ(d.cells(), left);
    } else {
      ASSERT_EQ(heard.size(), 1u);
      EXPECT_EQ(heard[0].edit, (proto::Edit{edit::Set{kP, 0}}));
      EXPECT_EQ(d.cells(), ostrel_core::block::Cells{});
    }
    // The credit is the full 27 units even when only 9 cells held glass.
    EXPECT_EQ(d.carried(kGlass), 27u);
  }
}

// Each answer is spliced into the hook's body and must end the dig on the first tick with the
// glass untouched. Only the first leaves a notice, and its text shows that a block dig on glass
// reaches the hook as `whole`.
TEST(TickDigging, StartHookRefusalsTellTheirTextOnly) {
  struct Case {
    const char* name;
    const char* answer;
    std::vector<std::string> told;
  } cases[] = {
      {"a text", "return 'not here: ' .. e.brush", {"not here: whole"}},
      {"an empty text", "return ''", {}},
      {"plain false", "return false", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Digging d(
        dig_setup({{"m", std::string("game.register_on_dig_start(function(e) ") + c.answer + " end)"}}));
    d.put(kWholeShape, kGlass);
    d.h.hub().set_dig(d.ann, kCell);  // a block dig on a whole material
    d.h.tick(1);
    EXPECT_TRUE(d.h.hub().digs_in_progress().empty());
    EXPECT_EQ(d.h.hub().take_notices(d.ann), c.told);
    EXPECT_EQ(d.cells()[0], kGlass);
  }
}

TEST(TickDigging, AFailingHookIsLoggedAndTheDigGoesOn) {
  Digging d(dig_setup({{"bad", "game.register_on_dig_start(function(e) error('boom', 0) end)"}}));
  d.put(1, kStone);
  test::LogLines logs;
  d.h.hub().set_dig(d.ann, kCell);
  // The hook's error does not count as a refusal: the dig runs to its end and the one stone cell
  // is credited, with the failure logged exactly once.
  ASSERT_GT(d.run(), 0);
  EXPECT_EQ(logs.count("ERROR ostrel_server::handle: mod disabled after an on_dig_start failure: mod `bad` "
                       "errored in on_dig_start mod_id=\"bad\""),
            1);
  EXPECT_EQ(d.carried(kStone), 1u);
}

// Replaces the main slots with full stacks of dirt, so dug stone can neither join a stack nor find
// a free slot among them.
void fill_main(TickHarness& h, const ostrel_core::identity::PlayerUuid& p, std::size_t slots) {
  h.hub().with_slots(p, [&](ostrel_core::inventory::slots::Slots& s) {
    auto& main = s.views().front().second;
    main.slots.assign(
        slots,
        Stack{.material = kDirt,
              .units = ostrel_core::inventory::slots::capacity_of(Stack{.material = kDirt, .units = 1})});
    return 0;
  });
}

// With 28 fixed slots full, stone has nowhere to go. Without a fixed count the inventory can grow
// past 28 filled slots, but not past 256. A refused dig leaves the block whole, credits nothing
// and gives one notice.
TEST(TickDigging, WhatCannotBeCarriedIsNotDug) {
  struct Case {
    const char* name;
    std::optional<std::size_t> fixed;
    std::size_t filled;
    bool dug;
  } cases[] = {
      {"fixed slots full", 28, 28, false},
      {"unfixed below the cap", std::nullopt, 28, true},
      {"unfixed at the cap", std::nullopt, 256, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto setup = dig_setup();
    // Must be set before the setup is moved into the fixture, which builds the hub from it.
    setup.hub.main_slots = c.fixed;
    Digging d(std::move(setup));
    fill_main(d.h, d.ann, c.filled);
    d.put(kWholeShape, kStone);
    d.h.hub().set_dig(d.ann, kCell);
    d.run();
    EXPECT_EQ(d.carried(kStone), c.dug ? 27u : 0u);
    EXPECT_EQ(d.cells()[0] == 0, c.dug);
    EXPECT_EQ(d.h.hub().take_notices(d.ann),
              c.dug ? std::vector<std::string>{} : std::vector<std::string>{"you cannot carry any more"});
  }
}

}  // namespace
}  // namespace ostrel_server::sim
