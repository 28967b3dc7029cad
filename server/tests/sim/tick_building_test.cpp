/*
 * Drives one player's building actions through real ticks and checks what each leaves behind. A
 * test puts cells or stacks in place, queues a request on the hub, runs one or more ticks, and
 * then reads the outcome from the world's cells, the inventory, the player's notices, the
 * broadcasts and the log. The fixture owns the harness and the player's claim on a slot, and the
 * dialog fixture builds on it with an open form and a mod whose failures report what its hook saw.
 * Broadcast receivers and log captures see what comes after them, so they are made before the tick
 * under test, and notices are drained as they are read.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "base/log.hpp"
#include "building/dig/crumble.hpp"
#include "containers/containers.hpp"
#include "entities/population.hpp"
#include "hub/hub.hpp"
#include "hub/player_slot.hpp"
#include "proto/server_message.hpp"
#include "services/screens.hpp"
#include "sim/actions.hpp"
#include "sim/digging.hpp"
#include "sim/edits.hpp"
#include "sim/feet_drop.hpp"
#include "sim/placing.hpp"
#include "sim/uses.hpp"
#include "support/hub_fixture.hpp"
#include "support/hub_probe.hpp"
#include "support/lying_items.hpp"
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

// A block is three cells on a side, so this one covers cells 3 to 5 on each axis.
constexpr BlockPos kP{1, 1, 1};
constexpr SubNodePos kCell{3, 3, 3};  // cell 0 of P

// The default tool has the block brush, so a dig or placement aimed at one cell concerns its whole
// block; tests about single cells select the chisel first. Glass is registered as a whole material
// with all 27 cells as its shape, which is what sets it apart from stone and dirt below.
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
  // Several tests count DEBUG lines of the handlers, which need this filter to be let through.
  // Colour is off so that the expected texts can be matched as one unbroken string.
  ostrel_core::log::Options options;
  options.filter = *ostrel_core::log::Filter::parse("ostrel_server::handle=debug");
  options.colour = false;
  ostrel_core::log::install(options);
}

// The joined player and the world around them, ready before the first tick. Tests reach the hub,
// the world and the tick state through the harness held here.
struct Digging {
  explicit Digging(TickSetup setup = dig_setup())
      : h(std::move(setup)), slot(transport::endpoint::PlayerSlot::claim(h.sim().hub, ann, "ann")) {
    // Some tests fill this player's slots before any tick has run, so the record has to exist from
    // the start.
    h.hub().ensure_inventory(ann);
    plain_logs();
  }
  // Bit c of the mask picks cell c, counted along x first, then y, then z: c = x + 3y + 9z. Bit 26
  // is therefore (2, 2, 2) in the block, which for kP is cell {5, 5, 5}. Material 0 clears the
  // picked cells, and cells whose bit is unset keep what they hold.
  void put(std::uint32_t mask, std::uint16_t material, BlockPos at = kP) {
    h.with_world([&](world::World& w) {
      world::Generator air;
      for (std::uint8_t c = 0; c < 27; ++c) {
        if ((mask >> c & 1u) == 0) continue;
        const SubNodePos cell{3 * at.x + c % 3, 3 * at.y + c / 3 % 3, 3 * at.z + c / 9};
        ASSERT_TRUE(w.apply("overworld", edit::Cell{cell, material}, air).has_value());
      }
    });
  }
  // A failed read answers with all cells empty, which would look like a dug-out block; the
  // expectation inside marks the test as failed in that case.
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
    // Returns the number of the tick that left no dig in progress, so 1 means the dig ended on its
    // first tick. A refusal ends a dig too, so the number alone does not say that something was
    // removed. A dig that never ends gives -1, which fails the callers' checks instead of hanging
    // them.
    for (int t = 1; t <= 400; ++t) {
      h.tick(static_cast<std::uint64_t>(t));
      if (h.hub().digs_in_progress().empty()) return t;
    }
    return -1;
  }
  // Adds up the material over all stacks of the inventory. What hangs on the cursor is not part of
  // it: the dialog tests hold 5 stone there and still expect 0 here.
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

  // The order of these three matters: members are built in the order they are declared, and the
  // slot's claim reads both the player's id and the harness's hub. They are destroyed in reverse,
  // so the slot goes while the hub's harness still stands.
  ostrel_core::identity::PlayerUuid ann = test::player(1);
  TickHarness h;
  transport::endpoint::PlayerSlot slot;
};

// Takes what is waiting in the receiver without blocking and keeps the block edits, in the order
// sent; frames of other kinds are dropped. A second call returns just what came after the first.
std::vector<proto::server::BlockEdit> edits_heard(
    ostrel_core::sync::broadcast::Receiver<transport::endpoint::SharedBroadcast>& rx) {
  std::vector<proto::server::BlockEdit> out;
  while (true) {
    auto r = rx.try_recv();
    if (!r.value) return out;
    if (auto e = proto::decode_server_as<proto::server::BlockEdit>(*(*r.value)->frame)) out.push_back(*e);
  }
}

// Distance runs from the eye to the centre of the target cell. From x = 0 to the centre of cell 18
// is 18.5, whose square is 342.25 and still counts; 1/128 of a cell further back does not. An eye
// at 47.5 in chunk -1 is at -48 + 47.5 = -0.5, the very centre of cell -1. Without an eye nothing
// is out of reach. At the ends of the range the three squares come to about 3 * 2^62, more than a
// signed 64-bit integer holds, and the answer must still be no.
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
  // Chunks are 48 cells wide, so this cell is the first of chunk 1000 along x, which nothing else
  // in the test touches.
  const SubNodePos far{48 * 1000, 0, 0};
  d.h.hub().set_dig(d.ann, far);
  d.h.tick(1);
  EXPECT_TRUE(d.h.hub().digs_in_progress().empty());
  EXPECT_EQ(d.h.hub().take_notices(d.ann), std::vector<std::string>{"that is too far away"});
  // The chunk not being resident shows that the distance was judged before the cell was looked up,
  // so a far request cannot make the server load or generate ground.
  d.h.with_world([&](world::World& w) { EXPECT_EQ(w.resident("overworld", far.chunk()), nullptr); });

  // The far ends of the coordinate range are refused the same way.
  d.h.hub().set_dig(d.ann, SubNodePos{INT32_MAX, INT32_MIN, INT32_MAX});
  // One notice again, not two: the first take emptied the list.
  d.h.tick(2);
  EXPECT_TRUE(d.h.hub().digs_in_progress().empty());
  EXPECT_EQ(d.h.hub().take_notices(d.ann), std::vector<std::string>{"that is too far away"});
}

TEST(TickDigging, AnEmptyCellEndsSilently) {
  Digging d;
  // Nothing was put into the block, so the cell is air and there is nothing to tell the player
  // about.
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
  // More than one tick: a block of stone must take time, not vanish on the tick that starts the
  // dig.
  ASSERT_GT(d.run(), 1);
  EXPECT_EQ(d.cells(), ostrel_core::block::Cells{});
  EXPECT_EQ(d.carried(kStone), 27u);
  const auto heard = edits_heard(rx);
  // Stone comes off cell by cell, so listeners hear 27 separate edits, where a whole material in a
  // block of its own is one.
  ASSERT_EQ(heard.size(), 27u);
  EXPECT_EQ(heard[0].player, d.ann.bytes);
  // The tick state also keeps the block that changed, named by its domain and position.
  EXPECT_EQ(d.h.state().edited.back(), (EditedBlock{"overworld", kP}));
}

TEST(TickDigging, CellsComeOffInCrumbleOrder) {
  ostrel_core::block::Cells cells{};
  cells.fill(kStone);
  // One cell that may not crumble by itself and one that is already empty: both must be passed
  // over without using up the bite.
  cells[4] = kGlass;  // whole: stays
  cells[5] = 0;
  const std::map<MaterialId, std::uint32_t> whole{{kGlass, kWholeShape}};
  // The expected order is taken for a direction straight up, and the first call below passes no
  // eye, so this also fixes what a missing eye falls back to.
  const auto order = ostrel_core::dig::crumble_order(test::kHandoffSeed, kP, {0.0, 1.0, 0.0});
  std::vector<proto::Edit> want;
  for (auto i : order) {
    // The same two exclusions as the code under test must make. The bite then counts real
    // removals: it still yields five cells when 4 or 5 come early in the order.
    if (i == 4 || i == 5) continue;
    if (want.size() == 5) break;
    // Turns the cell's number back into its place in the block, the inverse of the numbering in
    // put(): 14 becomes (2, 1, 1), since 14 % 3 = 2, 14 / 3 % 3 = 1 and 14 / 9 = 1.
    want.emplace_back(
        edit::Cell{kP.sub_node({static_cast<std::uint8_t>(i % 3), static_cast<std::uint8_t>(i / 3 % 3),
                                static_cast<std::uint8_t>(i / 9)}),
                   0});
  }
  EXPECT_EQ(crumble_bite(test::kHandoffSeed, std::nullopt, kP, cells, whole, 5), want);
  // An eye straight above the centre crumbles the same way.
  const Eye above{{ChunkPos{0, 0, 0}, {4.5f, 30.0f, 4.5f}}};
  EXPECT_EQ(crumble_bite(test::kHandoffSeed, above, kP, cells, whole, 5), want);
}

// A whole material leaves as a unit and is credited as 27 units, however many of its cells were
// left. Alone in its block it goes with one edit that clears the block; beside another material it
// goes cell by cell, so that the other one stays.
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
    // The hook fails if the dig is not reported with the brush 'whole', and a failing hook is
    // logged as a disabled mod. The count of such lines further down is thus the check on the
    // brush.
    Digging d(dig_setup({{"m",
                          "game.register_on_dig_complete(function(e) "
                          " if e.brush ~= 'whole' then error('brush ' .. e.brush, 0) end end)"}}));
    // The low n bits: 9 gives cells 0 to 8, 27 the full block.
    d.put((1u << c.glass_cells) - 1, kGlass);
    if (c.mixed) d.put(1u << 26, kStone);
    // The chisel digs single cells elsewhere, so a whole piece coming off here is owed to the
    // material and not to the tool.
    ASSERT_TRUE(d.h.hub().select_tool(d.ann, "chisel"));
    auto rx = d.h.hub().subscribe_broadcasts();
    test::LogLines logs;
    d.h.hub().set_dig(d.ann, kCell);
    ASSERT_GT(d.run(), 0);
    EXPECT_EQ(logs.count("mod disabled"), 0);
    const auto heard = edits_heard(rx);
    if (c.mixed) {
      ASSERT_EQ(heard.size(), c.glass_cells);
      // The pieces start with the low cell that was aimed at, and each is cleared by an edit of
      // its own.
      EXPECT_EQ(heard[0].edit, (proto::Edit{edit::Cell{kCell, 0}}));
      ostrel_core::block::Cells left{};
      left[26] = kStone;
      EXPECT_EQ(d.cells(), left);
    } else {
      ASSERT_EQ(heard.size(), 1u);
      EXPECT_EQ(heard[0].edit, (proto::Edit{edit::Set{kP, 0}}));
      EXPECT_EQ(d.cells(), ostrel_core::block::Cells{});
    }
    // Also with 9 cells standing: the credit is the price of one whole piece, not the number of
    // cells removed.
    EXPECT_EQ(d.carried(kGlass), 27u);
  }
}

// For a dig, a text is passed on to the player, while an empty text and a plain false both refuse
// without a word. Placing differs: there a plain false has a stock message.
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
    // One tick is enough, as the start hook is asked before any cell comes off; the glass must
    // still be there afterwards.
    d.h.tick(1);
    EXPECT_TRUE(d.h.hub().digs_in_progress().empty());
    EXPECT_EQ(d.h.hub().take_notices(d.ann), c.told);
    EXPECT_EQ(d.cells()[0], kGlass);
  }
}

// An error in a hook is not a refusal: the mod is disabled with one ERROR line and the player's
// dig runs to its end as if no hook had spoken.
TEST(TickDigging, AFailingHookIsLoggedAndTheDigGoesOn) {
  Digging d(dig_setup({{"bad", "game.register_on_dig_start(function(e) error('boom', 0) end)"}}));
  // Mask 1 is cell 0 alone, so one unit is all there is to credit.
  d.put(1, kStone);
  test::LogLines logs;
  d.h.hub().set_dig(d.ann, kCell);
  ASSERT_GT(d.run(), 0);
  EXPECT_EQ(logs.count("ERROR ostrel_server::handle: mod disabled after an on_dig_start failure: mod `bad` "
                       "errored in on_dig_start mod_id=\"bad\""),
            1);
  EXPECT_EQ(d.carried(kStone), 1u);
}

// Replaces the first view, the main one, with the given number of dirt stacks, each filled to
// capacity. No other material can join them, so room can come only from a further slot.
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

// Whether there is room is decided by the slot limit: a fixed main view is full once its slots
// are, while an unfixed one may grow until its cap. 28 full stacks therefore block the dig in the
// first case and not in the second, and 256 block it even without a fixed size.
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
    setup.hub.main_slots = c.fixed;
    Digging d(std::move(setup));
    fill_main(d.h, d.ann, c.filled);
    d.put(kWholeShape, kStone);
    d.h.hub().set_dig(d.ann, kCell);
    d.run();
    EXPECT_EQ(d.carried(kStone), c.dug ? 27u : 0u);
    // The world and the inventory must agree: either the block is gone and 27 units arrived, or
    // both are untouched.
    EXPECT_EQ(d.cells()[0] == 0, c.dug);
    EXPECT_EQ(d.h.hub().take_notices(d.ann),
              c.dug ? std::vector<std::string>{} : std::vector<std::string>{"you cannot carry any more"});
  }
}

// A player without an inventory record passes the carry check (a credit makes a fresh inventory),
// and a fresh main view fixed at no slots takes nothing: the units lie at the player's feet.
TEST(TickDigging, WhatADigRemovedThatFitsNowhereLiesAtTheFeet) {
  auto setup = dig_setup();
  // Even a fresh inventory then has no main slot that could take the units.
  setup.hub.main_slots = 0;
  Digging d(std::move(setup));
  d.h.tick(1);  // the join
  d.h.hub().forget_inventory(d.ann);
  d.put(kWholeShape, kGlass);
  test::LogLines logs;
  d.h.hub().set_dig(d.ann, kCell);
  ASSERT_GT(d.run(), 0);
  EXPECT_EQ(d.cells(), ostrel_core::block::Cells{});
  EXPECT_EQ(d.carried(kGlass), 0u);
  const auto feet = feet_of(d.h.hub(), d.ann);  // as the last dig tick left them
  ASSERT_TRUE(feet);
  const auto lying = test::lying_items(d.h.sim());
  // One lying stack of 27, so the units are neither lost nor scattered one by one.
  ASSERT_EQ(lying.size(), 1u);
  EXPECT_EQ(lying[0].item, (Stack{.material = kGlass, .units = 27}));
  EXPECT_TRUE(test::lies_at(lying[0], *feet));
  EXPECT_EQ(logs.count("units that fitted nowhere were set down at the player's feet player=" +
                       d.ann.to_hex() + " units=27 why=\"what a dig removed\""),
            1);
}

// ---- Placing ----------------------------------------------------------------------------------

constexpr BlockPos kUnder{3, 0, 1};     // the ground placements stand on
// Directly on kUnder: that block covers cells 0 to 2 in y, this one cells 3 to 5.
constexpr BlockPos kAbove{3, 1, 1};     // the block above it
constexpr SubNodePos kOnTop{10, 3, 4};  // a bottom-layer cell of kAbove
// Sideways, where placing() defaults to an upward face. The tests about the ground below a
// placement keep the default.
constexpr std::array<std::uint8_t, 3> kSide{1, 0, 0};

// Builds a request and queues nothing. For a cut piece the callers pass material and occupancy 0
// and then fill in the 27 entries of cells themselves.
transport::endpoint::PlacementRequest placing(const Digging& d, SubNodePos target, std::uint16_t material,
                                              std::uint32_t occupancy = kWholeShape,
                                              std::array<std::uint8_t, 3> face = {0, 1, 0}) {
  return {d.ann, target, material, occupancy, face, std::nullopt, {}};
}

// Adds a door registered as an item: something a player can carry but not build with.
TickSetup place_setup(std::vector<std::pair<std::string, std::string>> mods = {}) {
  auto setup = dig_setup(std::move(mods));
  setup.hub.item_materials = {test::kDoor};
  return setup;
}

// One placement in its own tick; what the player was told.
std::vector<std::string> place(Digging& d, transport::endpoint::PlacementRequest r) {
  // No notice does not mean that the placement went through: a hook that answers with an empty
  // text, or an edit that fails, leaves the list empty as well. Callers check the cells or the
  // inventory besides.
  EXPECT_TRUE(d.h.hub().queue_placement(std::move(r)));
  d.h.tick(1);
  return d.h.hub().take_notices(d.ann);
}

// The hub has to answer 0, so a stack that could not be handed over fails here and not in a later
// check that relies on it.
void give(Digging& d, std::uint16_t material, std::uint32_t units) {
  EXPECT_EQ(d.h.hub().give(d.ann, "player:main", std::nullopt, Stack{.material = material, .units = units}),
            0u);
}

// Each case trips one rule, and none may cost the player anything or send an edit to anyone. The
// message tells which rule answered, so a changed order of checks shows up as a different text.
TEST(TickPlacing, RefusalsInCheckOrderTakeNothing) {
  struct Case {
    const char* name;
    std::function<void(Digging&)> prepare;
    std::function<transport::endpoint::PlacementRequest(const Digging&)> request;
    std::vector<std::string> told;
  } cases[] = {
      {"nothing carried",
       [](Digging&) {},
       [](const Digging& d) { return placing(d, kOnTop, kDirt); },
       {"you are not carrying any of that"}},
      {"an occupancy past 27 bits",
       [](Digging&) {},
       [](const Digging& d) { return placing(d, kOnTop, kStone, 1u << 27 | 1u); },
       {"you are not carrying any of that"}},
      {"a cut piece of an unknown material",
       [](Digging&) {},
       [](const Digging& d) {
         // The first cell is stone, of which the player has plenty, but the other 26 are of an id
         // nobody carries. Plain stone must not be accepted as payment for such a piece.
         auto r = placing(d, kOnTop, 0, 0);
         r.cells.assign(27, 999);
         r.cells[0] = kStone;
         return r;
       },
       {"you are not carrying any of that"}},
      {"an item",
       [](Digging& d) { give(d, test::kDoor, 27); },
       [](const Digging& d) { return placing(d, kOnTop, test::kDoor); },
       {"that is not something you can build with"}},
      {"out of reach",
       [](Digging&) {},
       [](const Digging& d) {
         // About 299 cells from the player, who stands near x = 1.5, against a limit of 18.5.
         return placing(d, {300, 3, 3}, kStone);
       },
       {"that is too far away"}},
      {"a piece of a whole material",
       [](Digging&) {},
       [](const Digging& d) { return placing(d, kOnTop, kGlass, 0x7); },
       {"that is one piece; it goes down whole or not at all"}},
      {"26 units of a whole material",
       [](Digging& d) { give(d, kGlass, 26); },
       [](const Digging& d) { return placing(d, kOnTop, kGlass); },
       {"you are not carrying any of that"}},
      {"no room for a whole material that stands in ground",
       [](Digging& d) { give(d, kGlass, 27); },
       [](const Digging& d) { return placing(d, kOnTop, kGlass, kWholeShape, kSide); },
       {"this is not flat ground"}},
      {"an occupied block",
       [](Digging&) {},
       [](const Digging& d) { return placing(d, kOnTop, kStone, kWholeShape, kSide); },
       {"there is already something there"}},
      {"someone standing there",
       [](Digging&) {},
       [](const Digging& d) {
         // The player's feet are at (1.5, 3, 1.5), so this cell lies inside their body.
         return placing(d, {1, 4, 1}, kStone);
       },
       {"someone is standing there"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto setup = place_setup();
    // As an exception, glass does not sweep away what stands in the block, so the case with stone
    // in the way has to be refused.
    setup.hub.placing_exceptions = {kGlass};
    Digging d(std::move(setup));
    d.put(kWholeShape, kStone, kAbove);
    // The stone stays for the two cases that need an occupied block and is cleared for the rest.
    // They are told apart by name, so renaming a case here changes its setup.
    if (std::string_view(c.name) != "an occupied block" &&
        std::string_view(c.name) != "no room for a whole material that stands in ground") {
      d.put(kWholeShape, 0, kAbove);
    }
    // Everyone carries 27 stone, so the first case is about lacking dirt and not about an empty
    // inventory. It comes before the case's own preparation, and both come before the snapshot
    // below.
    give(d, kStone, 27);
    c.prepare(d);
    const auto before = d.h.hub().inventory_of(d.ann);
    auto rx = d.h.hub().subscribe_broadcasts();
    EXPECT_EQ(place(d, c.request(d)), c.told);
    EXPECT_EQ(d.h.hub().inventory_of(d.ann), before);
    EXPECT_TRUE(edits_heard(rx).empty());
  }
}

// With 30 glass carried, 3 are left. The block below is full, which counts as ground, so the piece
// stays in the block above and fills all of it.
TEST(TickPlacing, AWholeMaterialCostsExactly27AndLandsOnTopOfGround) {
  Digging d(place_setup());
  d.put(kWholeShape, kStone, kUnder);
  give(d, kGlass, 30);
  EXPECT_TRUE(place(d, placing(d, kOnTop, kGlass)).empty());
  EXPECT_EQ(d.carried(kGlass), 3u);
  ostrel_core::block::Cells glass{};
  glass.fill(kGlass);
  EXPECT_EQ(d.cells(kAbove), glass);
  EXPECT_EQ(d.h.state().edited.back(), (EditedBlock{"overworld", kAbove}));
}

// The mark lies between 20 and 21 filled cells in the block below. With 20 the dirt goes into that
// block's free cells and none appears above; with 21 it goes into the block above.
TEST(TickPlacing, ABlockOnThinGroundLandsACellLower) {
  for (int ground : {20, 21}) {
    SCOPED_TRACE(ground);
    Digging d(place_setup());
    // Fills cells 0 to 19 or 0 to 20. Both include cell 16, right under the target, so a single
    // cell far from the aim makes the difference: it is the count that decides.
    d.put((1u << ground) - 1, kStone, kUnder);
    give(d, kDirt, 27);
    EXPECT_TRUE(place(d, placing(d, kOnTop, kDirt)).empty());
    const auto under = d.cells(kUnder);
    const auto above = d.cells(kAbove);
    const bool lower = std::count(under.begin(), under.end(), kDirt) > 0;
    EXPECT_EQ(lower, ground == 20);
    EXPECT_EQ(std::count(above.begin(), above.end(), kDirt) > 0, ground == 21);
  }
}

// Nine dirt cells lie at the bottom of the block under the target. Ordinarily they are cleared and
// the glass takes all 27 cells; as an exception the glass leaves them and fills the 18 free ones.
TEST(TickPlacing, AWholeMaterialSweepsRemainsUnlessAnException) {
  for (bool exception : {false, true}) {
    SCOPED_TRACE(exception);
    auto setup = place_setup();
    if (exception) setup.hub.placing_exceptions = {kGlass};
    Digging d(std::move(setup));
    d.put(0x1C0E07, kDirt, kUnder);  // the bottom layer only: no ground on top
    give(d, kGlass, 27);
    test::LogLines logs;
    EXPECT_TRUE(place(d, placing(d, kOnTop, kGlass)).empty());
    EXPECT_EQ(
        logs.count("DEBUG ostrel_server::handle: sweeping a partial block's remains to lay a whole material "
                   "cells=9"),
        exception ? 0 : 1);
    const auto cells = d.cells(kUnder);
    EXPECT_EQ(std::count(cells.begin(), cells.end(), kGlass), exception ? 18 : 27);
    EXPECT_EQ(std::count(cells.begin(), cells.end(), kDirt), exception ? 9 : 0);
    EXPECT_EQ(d.carried(kDirt), 0u);  // swept remains are not credited
    // The price is 27 in both runs, also where just 18 cells were filled.
    EXPECT_EQ(d.carried(kGlass), 0u);
  }
}

// A plain false is answered with the stock message, an empty text refuses in silence, and any
// other text is told as it is. The last case also shows that the hook gets the number of units the
// placement would use.
TEST(TickPlacing, HookRefusals) {
  struct Case {
    const char* answer;
    std::vector<std::string> told;
  } cases[] = {
      {"return false", {"you cannot build there"}},
      {"return ''", {}},
      {"return 'not on my lawn ' .. e.units", {"not on my lawn 27"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    Digging d(place_setup({{"m", std::string("game.register_on_place(function(e) ") + c.answer + " end)"}}));
    give(d, kStone, 27);
    EXPECT_EQ(place(d, placing(d, kOnTop, kStone, kWholeShape, kSide)), c.told);
    // The player still has all 27 units, so a refused placement costs nothing.
    EXPECT_EQ(d.carried(kStone), 27u);
    EXPECT_EQ(d.cells(kAbove), ostrel_core::block::Cells{});
  }
}

// The hook fails whenever it runs, which makes its ERROR line a detector: none after the first
// placement, one after the second.
TEST(TickPlacing, AWholeThingInTheBlockIsRefusedBeforeTheHook) {
  Digging d(place_setup({{"m", "game.register_on_place(function(e) error('seen', 0) end)"}}));
  // Cell 26 is the far upper corner of the block, while the target is its cell 10. The refusal is
  // thus about the block holding a whole thing, not about the target being taken.
  d.put(1u << 26, kGlass, kAbove);
  give(d, kStone, 27);
  ASSERT_TRUE(d.h.hub().select_tool(d.ann, "chisel"));  // one cell, in a free cell of the block
  test::LogLines logs;
  EXPECT_EQ(place(d, placing(d, kOnTop, kStone, kWholeShape, kSide)),
            std::vector<std::string>{"that is one piece; it goes down whole or not at all"});
  EXPECT_EQ(
      logs.count("ERROR ostrel_server::handle: mod disabled after an on_place failure: mod `m` errored in "
                 "on_place mod_id=\"m\""),
      0);
  // Refused before payment. Since the hook did not run either, the mod is still enabled for the
  // second attempt.
  EXPECT_EQ(d.carried(kStone), 27u);
  // The same placement into a block without one reaches the hook, whose failure lets it go ahead.
  d.put(1u << 26, 0, kAbove);
  EXPECT_TRUE(place(d, placing(d, kOnTop, kStone, kWholeShape, kSide)).empty());
  EXPECT_EQ(
      logs.count("ERROR ostrel_server::handle: mod disabled after an on_place failure: mod `m` errored in "
                 "on_place mod_id=\"m\""),
      1);
}

// The units are taken before the edit is tried, so an edit that fails has to hand them back. The
// player is told nothing; the reason goes to the DEBUG log.
TEST(TickPlacing, WhatAFailedEditDidNotWriteComesBack) {
  Digging d(place_setup());
  give(d, 9, 27);  // a material this server never registered
  test::LogLines logs;
  EXPECT_TRUE(place(d, placing(d, kOnTop, 9, kWholeShape, kSide)).empty());
  EXPECT_EQ(d.carried(9), 27u);
  EXPECT_EQ(
      logs.count("DEBUG ostrel_server::handle: a placement would not apply: material id 9 is not registered "
                 "on this server actor=\"" +
                 d.ann.short_form() + "\""),
      1);
}

// A cut piece gives back one stack per material; what its freed slot cannot take lies at the feet.
TEST(TickPlacing, WhatAFailedCutPieceGivesBackAndFitsNowhereLiesAtTheFeet) {
  auto setup = place_setup();
  setup.hub.main_slots = 2;
  Digging d(std::move(setup));
  ostrel_core::block::Cells cells{};
  // Cells 0 to 8 hold material 9 and cells 9 to 17 material 10, with the last nine empty: 18 units
  // in all. The first 9 compared here is a cell number, the second a material id.
  for (std::size_t c = 0; c < 18; ++c) cells[c] = c < 9 ? 9 : 10;  // two materials never registered
  const auto piece = Stack::of_cells(cells, 18);
  ASSERT_TRUE(piece);
  const Stack full_dirt{
      .material = kDirt,
      .units = ostrel_core::inventory::slots::capacity_of(Stack{.material = kDirt, .units = 1})};
  d.h.hub().with_slots(d.ann, [&](ostrel_core::inventory::slots::Slots& s) {
    auto& main = s.views().front().second;
    // Both slots are taken, by the piece and by dirt at full capacity. Paying with the piece frees
    // exactly one, while two stacks are to come back.
    main.slots = {*piece, full_dirt};
    return 0;
  });
  // Neither material nor occupancy is set: the piece is matched by its cells, which must equal
  // those of the stack carried.
  auto r = placing(d, kOnTop, 0, 0, kSide);
  r.cells.assign(cells.begin(), cells.end());
  test::LogLines logs;
  EXPECT_TRUE(place(d, r).empty());
  EXPECT_EQ(d.cells(kAbove), ostrel_core::block::Cells{});
  // The freed slot takes the first material's 9 cells; the second's lie at the feet.
  EXPECT_EQ(d.carried(9), 9u);
  // The full dirt stack is untouched by the give-back.
  EXPECT_EQ(d.carried(kDirt), full_dirt.units);
  const auto feet = feet_of(d.h.hub(), d.ann);
  ASSERT_TRUE(feet);
  const auto lying = test::lying_items(d.h.sim());
  ASSERT_EQ(lying.size(), 1u);
  EXPECT_EQ(lying[0].item, (Stack{.material = 10, .units = 9}));
  EXPECT_TRUE(test::lies_at(lying[0], *feet));
  EXPECT_EQ(logs.count("units that fitted nowhere were set down at the player's feet player=" +
                       d.ann.to_hex() + " units=9 why=\"a placement that did not apply\""),
            1);
}

// ---- Uses -------------------------------------------------------------------------------------

// The use hooks tell who ran, through their refusals or a chat line to the player.
const char* kUseHooks = R"(
  game.register_on_use(function(e)
    if e.x == nil then return "anywhere" end
    return MODE
  end, {anywhere = true})
)";

// Puts a Lua expression where the hook's text says MODE, so a string answer has to bring its own
// quotes: "'mine'" returns a text, "nil" lets the use go ahead.
std::string use_mod(std::string_view mode) {
  std::string text(kUseHooks);
  text.replace(text.find("MODE"), 4, mode);
  return text;
}

// Without a target the use is aimed at nothing, which the hook sees as e.x being nil. As with
// place(), the notices are taken after the tick that handles the use.
std::vector<std::string> use(Digging& d, std::optional<SubNodePos> target) {
  EXPECT_TRUE(d.h.hub().queue_use(d.ann, target));
  d.h.tick(1);
  return d.h.hub().take_notices(d.ann);
}

// A use with nothing to build with in hand starts with a pending message. The hook may replace it
// with a text of its own or silence it with an empty one; false and nil leave it as it is. With a
// block in hand there is no pending message to leave. In the cases named 'no hook' the hook would
// answer 'hook', so that word turning up would betray a call.
TEST(TickUses, TheMessageRule) {
  struct Case {
    const char* name;
    const char* mode;  // what the block hook answers
    bool holding;      // a block material in hand
    std::optional<SubNodePos> target;
    std::vector<std::string> told;
  } cases[] = {
      {"an empty cell, empty hand: no hook", "'hook'", false, kCell, {"nothing selected to build with"}},
      {"an empty cell, a block in hand", "'hook'", true, kCell, {}},
      {"out of reach: no hook", "'hook'", false, SubNodePos{300, 3, 3}, {"that is too far away"}},
      {"no target: no reach check", "'hook'", false, std::nullopt, {"anywhere"}},
      {"a refusal text replaces the pending one", "'mine'", false, SubNodePos{10, 3, 4}, {"mine"}},
      {"an empty refusal silences it", "''", false, SubNodePos{10, 3, 4}, {}},
      {"a plain refusal keeps it", "false", false, SubNodePos{10, 3, 4}, {"nothing selected to build with"}},
      {"going ahead keeps it", "nil", false, SubNodePos{10, 3, 4}, {"nothing selected to build with"}},
      {"going ahead with a block in hand", "nil", true, SubNodePos{10, 3, 4}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Digging d(place_setup({{"m", use_mod(c.mode)}}));
    // Gives target {10, 3, 4} something solid, while kCell stays air.
    d.put(kWholeShape, kStone, kAbove);
    if (c.holding) give(d, kDirt, 27);
    EXPECT_EQ(use(d, c.target), c.told);
  }
}

// An item gets another message than an empty hand, though neither can be placed.
TEST(TickUses, AnItemInHandIsNotSomethingToBuildWith) {
  Digging d(place_setup());
  give(d, test::kDoor, 27);
  EXPECT_EQ(use(d, kCell), std::vector<std::string>{"that is not something you can build with"});
}

// The entity hook notes the type of its target in a global that the block hook of the same mod
// repeats. 'block after integer' thus shows two things: the entity hook ran first, and its target
// was a whole number. In the wrong order the text would end in nil.
TEST(TickUses, TheEntityHookRunsFirstAndMayLetTheBlockHookRun) {
  for (const char* entity_answer : {"nil", "'the entity took it'"}) {
    SCOPED_TRACE(entity_answer);
    Digging d(place_setup(
        {{"m", std::string("game.register_on_use_entity(function(e) seen = math.type(e.target) return ") +
                   entity_answer + " end)\n" + use_mod("'block after ' .. tostring(seen)")}}));
    d.put(kWholeShape, kStone, kAbove);
    {
      // An entity straight ahead of the player's eye (spawn looks along +z).
      ostrel_core::ent::Entity e;
      // Three cells from the player along +z, while the use names a block further along x. The
      // entity is found by where the player looks, not by the target sent.
      e.transform.local = {1.5f, 6.0f, 4.5f};
      e.collider = ostrel_core::phys::Shape{1.0f, 3.0f};
      e.source = "m";
      (*d.h.sim().world_side.population->write())->spawn(e);
    }
    const bool through = std::string_view(entity_answer) == "nil";
    // A text from the entity hook ends the matter, and the block hook is not asked.
    EXPECT_EQ(use(d, SubNodePos{10, 3, 4}), through ? std::vector<std::string>{"block after integer"}
                                                    : std::vector<std::string>{"the entity took it"});
  }
}

// ---- Punches and chat -------------------------------------------------------------------------

// An entity of mod "m" with its feet `dx` cells along x from the player's feet at spawn.
ostrel_core::ent::EntityId spawn_near(Digging& d, float dx) {
  ostrel_core::ent::Entity e;
  e.transform.local = {1.5f + dx, 3.0f, 1.5f};
  e.collider = ostrel_core::phys::Shape{1.0f, 3.0f};
  e.source = "m";
  // Owned by someone other than the player who punches, so the owner the hook reports cannot be
  // mistaken for the puncher.
  e.owner = ostrel_core::ent::component::Owner{test::player(7)};
  return (*d.h.sim().world_side.population->write())->spawn(e);
}

// Empty until a punch has been accepted, and then the number of that tick.
std::optional<std::uint64_t> last_swing(Digging& d) {
  return (*d.h.hub().players()->lock())->at(d.ann).last_swing;
}

// An arm reaches 13.5 cells, that distance included. A target in another domain is treated like
// one too far off and logged as such, however close its coordinates are. One that no longer exists
// is dropped without a line. None of these refusals counts as a swing.
TEST(TickPunches, OnlyALiveTargetWithinAnArmsReachInTheSameDomain) {
  struct Case {
    const char* name;
    float dx;
    const char* domain;
    bool despawned;
    bool hit;
    bool logged;
  } cases[] = {
      {"13.5 cells", 13.5f, nullptr, false, true, false},
      {"13.51 cells", 13.51f, nullptr, false, false, true},
      {"another domain", 1.0f, "caves", false, false, true},
      {"a despawned target", 1.0f, nullptr, true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Digging d(dig_setup({{"m",
                          "game.register_on_punch(function(e) "
                          "  error(e.owner .. ' ' .. math.type(e.target), 0) end)"}}));
    const auto id = spawn_near(d, c.dx);
    if (c.domain) (*d.h.sim().world_side.population->write())->set_domain(id, c.domain);
    if (c.despawned) {
      ASSERT_TRUE((*d.h.sim().world_side.population->write())->despawn(id).has_value());
    }
    // The queue takes the id also when the entity is already gone; whether it is alive is judged
    // in the tick.
    ASSERT_TRUE(d.h.hub().queue_punch(d.ann, id.value));
    test::LogLines logs;
    // Tick 5 and not 1, so the swing check shows that the tick's own number is recorded.
    d.h.tick(5);
    EXPECT_EQ(last_swing(d), c.hit ? std::optional<std::uint64_t>(5) : std::nullopt);
    EXPECT_EQ(
        logs.count("DEBUG ostrel_server::handle: a punch was thrown from further away than an arm reaches "
                   "actor=\"" +
                   d.ann.short_form() + "\""),
        c.logged ? 1 : 0);
    // The hook saw the owner and the whole handle.
    EXPECT_EQ(logs.count("mod disabled after an on_punch failure"), c.hit ? 1 : 0);
    EXPECT_EQ(logs.count(test::player(7).to_hex() + " integer"), c.hit ? 1 : 0);
  }
}

std::vector<proto::server::ChatLine> chat_heard(
    ostrel_core::sync::broadcast::Receiver<transport::endpoint::SharedBroadcast>& rx) {
  std::vector<proto::server::ChatLine> out;
  while (true) {
    auto r = rx.try_recv();
    if (!r.value) return out;
    if (auto e = proto::decode_server_as<proto::server::ChatLine>(*(*r.value)->frame)) out.push_back(*e);
  }
}

// An allowed line goes out as a broadcast under the speaker's id. A refused one turns into a
// private line without a speaker, sent to the player who wrote it.
TEST(TickChat, AllowedLinesReachEveryoneRefusedOnlyTheSpeaker) {
  struct Case {
    const char* answer;
    std::optional<std::string> to_speaker;  // none: broadcast
  } cases[] = {
      {"nil", std::nullopt},
      {"false", "a mod refused that message"},
      {"'mind your language'", "mind your language"},
      {"error('broken', 0)", std::nullopt},  // a failing handler does not refuse
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    Digging d(
        dig_setup({{"m", std::string("game.register_on_chat(function(e) return ") + c.answer + " end)"}}));
    auto rx = d.h.hub().subscribe_broadcasts();
    // Throws away what was waiting for the player, so that the lines read later stem from this
    // chat.
    d.h.hub().take_entity_messages(d.ann);
    ASSERT_TRUE(d.h.hub().queue_chat(d.ann, "hello"));
    d.h.tick(1);
    const auto heard = chat_heard(rx);
    std::vector<proto::server::ChatLine> own;
    for (const auto& frame : d.h.hub().take_entity_messages(d.ann)) {
      if (auto line = proto::decode_server_as<proto::server::ChatLine>(frame)) own.push_back(*line);
    }
    if (c.to_speaker) {
      EXPECT_TRUE(heard.empty());
      EXPECT_EQ(own, (std::vector<proto::server::ChatLine>{{std::nullopt, *c.to_speaker}}));
    } else {
      EXPECT_EQ(heard, (std::vector<proto::server::ChatLine>{{d.ann.bytes, "hello"}}));
      EXPECT_TRUE(own.empty());
    }
  }
}

// ---- Dialog events ----------------------------------------------------------------------------

namespace de = proto::dialog_event;

// The mod's hook fails with what it saw, so the engine's ERROR line shows it.
const char* kDialogMod = R"(
  game.register_on_dialog_event(function(e)
    local cells = e.cells and table.concat(e.cells, ",") or ""
    if e.kind == "dropped" and e.stack and e.stack.units == 7 then return true end
    if e.kind == "dropped" then return nil end
    error("saw " .. e.kind .. " " .. e.form .. " " .. cells, 0)
  end)
)";

// A player with one form of mod "m" open. The mod's hook fails on all events but drops, and its
// error text says what it received.
struct Dialogs : Digging {
  explicit Dialogs(TickSetup setup = dialog_setup()) : Digging(std::move(setup)) {
    ostrel_core::ui::tree::Tree tree;
    // A single label will do: the tests address the form by name and do not look at its content.
    tree.nodes.push_back(
        ostrel_core::ui::tree::Node{.widget = ostrel_core::ui::tree::Label{"hi"}, .first_child = 1});
    EXPECT_TRUE(h.sim().script_side.screens->show(ostrel_core::ui::host::ShowRequest{
        .player = ann.to_hex(), .form = "m:form", .tree = tree, .mod = "m"}));
  }
  static TickSetup dialog_setup() {
    auto setup = dig_setup({{"m", kDialogMod}});
    // Ids 0 to 5 stand for themselves in both directions, so what the hook sees can be compared
    // with the test's own ids. Anything above, such as 999, has no entry and is unknown.
    setup.hub.material_map = ostrel_core::persist::idmap::MaterialMap{};
    for (MaterialId m = 0; m < 6; ++m) setup.hub.material_map.reverse[m] = m;
    setup.hub.material_map.forward = {0, 1, 2, 3, 4, 5};
    return setup;
  }
  // The lines holding `needle` while the event is handled.
  int event(std::string form, proto::DialogEvent e,
            std::string_view needle =
                "ERROR ostrel_server::handle: mod disabled after an on_dialog_event failure: ") {
    // Made anew for each event, so the count covers this tick and no earlier failure.
    test::LogLines logs;
    // Accepted also for a form that is not open; such an event is dropped later, in the tick.
    EXPECT_TRUE(h.hub().queue_dialog_event(ann, std::move(form), std::move(e)));
    h.tick(1);
    return logs.count(needle);
  }
  void hold(std::uint32_t units) {
    h.hub().with_slots(ann, [&](ostrel_core::inventory::slots::Slots& s) {
      // Puts the stack straight on the cursor, with no click and without taking it from a slot.
      s.held() = Stack{.material = kStone, .units = units};
      return 0;
    });
  }
  std::optional<Stack> held() {
    // There are two optionals here: the outer one belongs to with_slots and needs an inventory
    // record to exist, the inner one is the cursor, empty when nothing is held.
    return *h.hub().with_slots(ann, [](ostrel_core::inventory::slots::Slots& s) { return s.held(); });
  }
};

TEST(TickDialogs, OnlyOpenFormsReachTheirMod) {
  Dialogs d;
  // The form that is not open goes first. A failure disables the mod, so in the other order its
  // silence would prove nothing.
  EXPECT_EQ(d.event("m:other", de::Pressed{"ok", {}}), 0);
  EXPECT_EQ(d.event("m:form", de::Pressed{"ok", {}}), 1);
}

TEST(TickDialogs, AChiselledUnknownWorldIdReachesTheModAsUnknown) {
  Dialogs d;
  std::vector<std::uint16_t> cells(27, 0);
  // In the text the hook reports, stone appears as 2, the unknown id as 1 and the empty cells as
  // 0. The needle holds the first four of the 27 numbers.
  cells[0] = kStone;
  cells[1] = 999;
  EXPECT_EQ(d.event("m:form", de::Chiselled{"shape", cells, 3}, "saw chiselled m:form 2,1,0,0"), 1);
}

// The mod takes a stack of exactly 7 units and leaves others alone. A stack it leaves goes back to
// the cursor, not into the slots, which is why nothing is carried afterwards. With an empty cursor
// there is nothing to drop.
TEST(TickDialogs, DropsGoBackUnlessTheHookTakesThem) {
  struct Case {
    const char* name;
    std::optional<std::uint32_t> held;
    std::optional<std::uint32_t> after;
  } cases[] = {
      {"an empty cursor: no hook", std::nullopt, std::nullopt},
      {"the hook does not take it", 5, 5},
      {"the hook takes it", 7, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Dialogs d;
    if (c.held) d.hold(*c.held);
    // Drops are the one kind on which this mod does not fail, so no error may be counted.
    EXPECT_EQ(d.event("m:form", de::Dropped{proto::SlotClick::Left}), 0);
    const auto after = d.held();
    EXPECT_EQ(after ? std::optional<std::uint32_t>(after->units) : std::nullopt, c.after);
    EXPECT_EQ(d.carried(kStone), 0u);
  }
}

TEST(TickDialogs, AClickMovesSlotsBeforeTheHookAndSendsTheViews) {
  Dialogs d;
  give(d, kStone, 5);
  // Clears out older messages, the views sent for the gift among them if there were any, so the
  // views counted below come from the click.
  d.h.hub().take_entity_messages(d.ann);
  EXPECT_EQ(d.event("m:form", de::Clicked{"player:main", 0, proto::SlotClick::Left}, "saw clicked m:form"),
            1);
  ASSERT_TRUE(d.held());
  // The click lifted the whole stack from slot 0 to the cursor, and the hook's failure afterwards
  // did not undo that.
  EXPECT_EQ(d.held()->units, 5u);
  int views = 0;
  for (const auto& frame : d.h.hub().take_entity_messages(d.ann)) {
    views += proto::decode_server_as<proto::server::ContainerView>(frame) ? 1 : 0;
  }
  EXPECT_GE(views, 1);
}

TEST(TickDialogs, ClosingClosesHeldContainersAndReturnsTheCursor) {
  Dialogs d;
  ASSERT_TRUE(d.h.sim().script_side.containers->ensure("m:chest", 9));
  ASSERT_TRUE(d.h.sim().script_side.containers->open("m:chest", d.ann));
  d.hold(4);
  // Resets the mark, so that finding it set after the event is the work of the closing.
  d.h.hub().take_inventory_dirty(d.ann);
  EXPECT_EQ(d.event("m:form", de::Closed{}, "saw closed m:form"), 1);
  EXPECT_FALSE(d.h.sim().script_side.containers->holder("m:chest"));
  EXPECT_TRUE(d.h.hub().take_inventory_dirty(d.ann));
  EXPECT_FALSE(d.held());
  // The 4 units moved from the cursor into the inventory, so closing a form loses nothing.
  EXPECT_EQ(d.carried(kStone), 4u);
  // The record is gone.
  EXPECT_FALSE(d.h.sim().script_side.screens->owner(d.ann, "m:form"));
}

// On a drop, tells the dropping player first (a hook that waits while a test holds the notices
// lock), then leaves the stack to the engine.
const char* kWaitingDropMod = R"(
  game.register_on_dialog_event(function(e)
    if e.kind == "dropped" then game.chat_to(e.player, "dropped") end
  end)
)";

// A drop no mod took goes back to the cursor. When the player's inventory went while the hook
// ran, it lies at the player's feet; when the player went too, where the player was last seen.
TEST(TickDialogs, ADropThatCanGoBackNowhereLiesAtTheFeet) {
  struct Case {
    const char* name;
    bool player_gone;
    const char* line;
  } cases[] = {
      {"the inventory went", false, "units that fitted nowhere were set down at the player's feet"},
      {"the player went", true,
       "units that fitted nowhere were set down where the action happened: the player is gone"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto setup = Dialogs::dialog_setup();
    // The usual dialog mod answers at once; this one sends a notice first, and that waits for as
    // long as the other thread holds the lock.
    setup.mods = {{"m", kWaitingDropMod}};
    Dialogs d(std::move(setup));
    d.h.tick(1);  // the join
    d.hold(5);
    auto& hub = d.h.hub();
    std::optional<DropSpot> feet;
    bool dropped = false;
    // Signals that the attempt to take the lock is over, and carries whether it succeeded.
    std::promise<bool> holding;
    // Holds the notices lock from before the tick; between the cursor's take and the hook's end
    // the inventory (and the player) go.
    std::thread leaver([&] {
      auto notices = transport::endpoint::HubProbe::hold_notices(hub);
      holding.set_value(notices.has_value());
      // A limit for the case that the tick never takes the stack: the thread then moves on and
      // lets go of the lock, and the test fails instead of hanging.
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
      while (!dropped && std::chrono::steady_clock::now() < until) {
        // The cursor turning empty is the sign that the tick has taken the stack and is on its way
        // to the hook or waiting in it.
        dropped = !d.held().has_value();
        if (!dropped) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      // Read before the records go: once the player is erased there is no position left to compare
      // with.
      feet = feet_of(hub, d.ann);
      hub.forget_inventory(d.ann);
      if (c.player_gone) {
        auto players = hub.players()->lock();
        if (players) (*players)->erase(d.ann);
      }
    });
    // The drop is queued only after the lock is held; otherwise the hook might be through before
    // the thread could get in its way. On failure the thread is joined before leaving, since
    // destroying a running std::thread ends the program.
    if (!holding.get_future().get()) {
      leaver.join();
      FAIL() << "the notices lock is poisoned";
    }
    test::LogLines logs;
    ASSERT_TRUE(hub.queue_dialog_event(d.ann, "m:form", de::Dropped{proto::SlotClick::Left}));
    d.h.tick(2);
    // The flag and the position are plain variables written by the other thread; joining it makes
    // them readable here.
    leaver.join();
    ASSERT_TRUE(dropped);
    ASSERT_TRUE(feet);
    EXPECT_EQ(hub.take_notices(d.ann), std::vector<std::string>{"dropped"});  // the hook waited
    const auto lying = test::lying_items(d.h.sim());
    // Exactly one stack with all 5 units: the drop was neither lost with the inventory nor set
    // down twice.
    ASSERT_EQ(lying.size(), 1u);
    EXPECT_EQ(lying[0].item, (Stack{.material = kStone, .units = 5}));
    EXPECT_TRUE(test::lies_at(lying[0], *feet));
    EXPECT_EQ(logs.count(std::string(c.line) + " player=" + d.ann.to_hex() +
                         " units=5 why=\"a dialog drop no mod took\""),
              1);
  }
}

}  // namespace
}  // namespace ostrel_server::sim
