// The inventory, tool, container and plan functions of `game` over the server's own services:
// carried items and held tools on the player hub, named containers saved with the world, plans
// captured from resident chunks, stored, reopened and stamped; and units conserved while a
// script and a connection thread move the same stacks.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <random>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "base/log.hpp"
#include "containers/containers.hpp"
#include "hub/hub.hpp"
#include "hub/init.hpp"
#include "hub/player_slot.hpp"
#include "plans/shared.hpp"
#include "plans/stamps.hpp"
#include "script/host.hpp"
#include "script/lua_vm/lua_vm.hpp"
#include "script/read/records.hpp"
#include "script/runtime_eval.hpp"
#include "services/carried.hpp"
#include "services/held_tools.hpp"
#include "support/hub_fixture.hpp"
#include "support/script_engine.hpp"
#include "support/temp_dir.hpp"
#include "support/test_world.hpp"
#include "world/world.hpp"

namespace ostrel_server::handle {
namespace {

namespace block = ostrel_core::block;
using ostrel_core::coords::BlockPos;
using ostrel_core::inventory::Stack;
using ostrel_core::material::MaterialId;
using ostrel_core::script::lua_vm::LuaVm;
using test::player;

constexpr ostrel_core::material::MaterialId kItemStone = 2, kItemGlass = 3, kItemGem = 5;
// Bits 0 to 26 are set, one for each of the 27 units that make a whole block; 0x1FF, used below,
// is 9 of them.
constexpr std::uint32_t kFull = 0x7FFFFFF;

// Players 1 and 2 are online; 3 is not.
const std::string kP1 = player(1).to_hex();
// The upper case checks that scripts may write a UUID either way. The containers test also checks
// that it is answered in lower case.
const std::string kP2 = std::string(64, 'C');  // player(0xCC), written in upper case
const std::string kP3 = player(3).to_hex();

Stack item_stone(std::uint32_t units) { return Stack{.material = kItemStone, .units = units}; }

// Records every write of a stamp as "x,y,z material mask".
struct Writes final : plans::EditQueue {
  // Kept in the order the writes arrive; a test that doesn't care about that order sorts the list
  // first.
  std::vector<std::string> seen;
  plans::Queued queue_seed(std::string_view, const transport::endpoint::Seed& s) override {
    std::visit(
        [&](const auto& v) {
          // The visitor is compiled for each alternative of Seed. Those placed at a BlockPos are
          // written out, with the full mask when they carry none of their own; the others are
          // recorded as a cell.
          if constexpr (std::is_same_v<std::remove_cvref_t<decltype(v.pos)>, BlockPos>) {
            std::uint32_t mask = kFull;
            if constexpr (requires { v.mask; }) mask = v.mask;
            seen.push_back(fmt::format("{},{},{} {} {:#x}", v.pos.x, v.pos.y, v.pos.z, v.material, mask));
          } else {
            seen.push_back("a cell");
          }
        },
        s);
    // Every write is accepted, so a pump is never told to hold back and a test sees the whole
    // stamp.
    return plans::Queued::Queued;
  }
  plans::Queued queue_merge(std::string_view, BlockPos pos, MaterialId m, std::uint32_t mask) override {
    seen.push_back(fmt::format("{},{},{} {} {:#x}", pos.x, pos.y, pos.z, m, mask));
    return plans::Queued::Queued;
  }
  bool is_whole(MaterialId) const override { return false; }
};

// The simulation's engine with the server's item and plan services in its slots, over a world in
// a temporary directory that can be saved and opened again.
struct Server {
  // Declared first and so destroyed last: the engine, the services and the world slot go before
  // the directory they work in.
  ostrel_core::test::TempDir dir;
  // The slot is shared, not the world itself, so the plan service and the container reader keep
  // working when reopen puts another world into it.
  std::shared_ptr<lease::WorldSlot> world = std::make_shared<lease::WorldSlot>();
  std::shared_ptr<transport::endpoint::Shared> hub;
  std::shared_ptr<const plans::Names> names = std::make_shared<const plans::Names>(
      std::map<std::string, MaterialId, std::less<>>{{"test:stone", kItemStone}, {"test:glass", kItemGlass}});
  std::shared_ptr<plans::Stamps> stamps = std::make_shared<plans::Stamps>(names);
  std::shared_ptr<plans::StoreLock> plan_store = std::make_shared<plans::StoreLock>();
  std::shared_ptr<containers::Shared> boxes;
  // Each entry keeps one player online. Player 1 is claimed first, so pop_front is how a test
  // makes player 1 leave.
  std::list<transport::endpoint::PlayerSlot> online;
  LuaVm vm = ostrel_core::test::make_engine();

  Server() {
    ostrel_core::log::Options plain;
    plain.colour = false;
    ostrel_core::log::install(plain);
    transport::endpoint::HubInit init;
    init.item_materials = {kItemGem};
    init.tools = {{"m:pick", ostrel_core::script::records::Tool{.id = "m:pick"}}};
    hub = test::make_hub(std::move(init));
    for (std::uint8_t p : {1, 0xCC}) {
      online.push_back(transport::endpoint::PlayerSlot::claim(hub, player(p), "p"));
      // Gives both players their slots at once; carried() and the setups that give to the hub rely
      // on them being there.
      hub->ensure_inventory(player(p));
    }
    // Two empty mods, so that expressions can run under either name and the plans of one can be
    // checked against the other's.
    for (const char* mod : {"m", "other"}) EXPECT_TRUE(ostrel_core::test::load(vm, mod, ""));
    // Has to come after the hub is made, because the container handle is built on it, and it also
    // sets the engine's container access.
    open();
    vm.set_inventory_access(std::make_shared<Carried>(hub));
    vm.set_tools_access(std::make_shared<HeldTools>(hub));
    vm.set_plan_access(std::make_shared<plans::Shared>(world, plan_store, names, stamps));
  }

  // Opens the world into the slot and restores its containers into a fresh handle.
  void open() {
    {
      // The guard ends with this block. with_world_taken locks the same slot a few lines down and
      // would wait on it forever.
      auto g = world->lock();
      (*g)->emplace(test::open_test_world(dir.path(), {"test:stone", "test:glass"}));
    }
    // A new handle knows no containers until restore_all fills it from the world. Its reader looks
    // up one stored container by name and answers nothing while the slot is empty, as it is while
    // with_world_taken has the world out.
    boxes = std::make_shared<containers::Shared>(
        hub, [w = world](std::string_view name) -> std::optional<containers::View> {
          auto g = w->lock();
          if (!g || !(*g)->has_value()) return std::nullopt;
          return containers::stored_view(***g, name);
        });
    with_world_taken([&](world::World& w) { EXPECT_TRUE(containers::restore_all(*boxes, w)); });
    // The engine still holds the handle from before the reopen, so it has to be given the new one.
    vm.set_container_access(boxes);
    // The plans as the world stores them, read again.
    if (auto g = plan_store->lock()) **g = plans::Store{};
    // The store was emptied just above, so after a reopen the listed plans come from the database
    // and not from memory.
    with_world_taken([&](world::World& w) { plans::load_all(*plan_store, w); });
  }
  // Saves the containers and the plans; whether the plans were all written.
  bool save() {
    // Starts as false so that a world missing from its slot, which ends with_world_taken early, is
    // not reported as a save.
    bool plans_written = false;
    with_world_taken([&](world::World& w) {
      // Containers are expected to be written every time; a plan failure is handed back instead,
      // because one test brings it about on purpose.
      EXPECT_TRUE(containers::flush(*boxes, w));
      plans_written = !plans::flush(*plan_store, w).failed;
    });
    return plans_written;
  }
  // Runs fn on the world out of its slot, as the simulation works on it between lendings: the
  // containers lock is never taken under the slot's.
  template <class F>
  void with_world_taken(F&& fn) {
    // Each swap holds the lock for its own statement, so fn runs with the slot unlocked and empty.
    // Code inside fn has to use the world it is given, and the second swap puts that world back.
    std::optional<world::World> w;
    std::swap(w, **world->lock());
    ASSERT_TRUE(w.has_value());
    fn(*w);
    std::swap(w, **world->lock());
  }
  // Saves the containers, closes the world and opens it again.
  void reopen() {
    save();
    {
      auto g = world->lock();
      // Closing consumes the world by move. What is left in the slot is cleared under the same
      // lock, before open() puts the new world there.
      ASSERT_TRUE(world::World::close(std::move(***g)));
      (*g)->reset();
    }
    open();
  }
  // One block of a resident chunk of "overworld", its chunk made resident as air first.
  void put(BlockPos at, const block::BlockValue& v) {
    auto g = world->lock();
    auto& chunks = (**g)->space_of("overworld").chunks;
    // try_emplace leaves a chunk that is already resident as it is, so several puts into one chunk
    // add up; a new one starts filled with material 0.
    auto& c = chunks.try_emplace(at.chunk(), ostrel_core::chunk::Chunk::filled(at.chunk(), 0)).first->second;
    c.set_block_local(at.local(), v);
  }
  void air(BlockPos lo, BlockPos hi) {
    // One put makes its whole chunk resident, so a step of 16 is enough when lo lies on a chunk's
    // edge. With x from 15 to 17 the loop would visit just 15 and miss the second chunk.
    for (int z = lo.z; z <= hi.z; z += 16)
      for (int y = lo.y; y <= hi.y; y += 16)
        for (int x = lo.x; x <= hi.x; x += 16) put({x, y, z}, block::BlockValue::whole(0));
  }

  std::string eval(std::string expr, std::string_view mod = "m") {
    for (auto [from, to] : {std::pair{"P1", kP1}, std::pair{"P2", kP2}, std::pair{"P3", kP3}}) {
      // Searching from the start again after each replacement ends, because the quoted hex put in
      // contains no P.
      for (auto at = expr.find(from); at != std::string::npos; at = expr.find(from)) {
        expr.replace(at, 2, "'" + to + "'");
      }
    }
    return ostrel_core::test::eval(vm, expr, mod);
  }
  // Counts every view the player has, lent containers included. The player must have an inventory,
  // as the result of slots_of is read without a check.
  std::uint64_t carried(std::uint8_t p) { return hub->slots_of(player(p))->total_units(); }
};

struct ItemStep {
  const char* expr;
  const char* want;
};
// The steps run in order against the same server, so each one sees what the steps before it
// changed.
struct ItemCase {
  const char* name;
  std::function<void(Server&)> setup;
  std::vector<ItemStep> steps;
};

void run_cases(std::span<const ItemCase> cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server for each case keeps stacks, containers and dirty flags from leaking into the
    // next one.
    Server s;
    if (c.setup) c.setup(s);
    for (const auto& step : c.steps) {
      SCOPED_TRACE(step.expr);
      EXPECT_EQ(s.eval(step.expr), step.want);
    }
  }
}

// game.give answers whether all of it went in and how many units did not. An item is 27 units, so
// count = 3 to an absent player answers 81. A slot holds 2430: with 5 in it, 2426 more would make
// 2431, one too many, and a give that names a slot then moves nothing.
TEST(ItemsScript, CarriedItems) {
  const ItemCase cases[] = {
      {"a stack of nothing changes nothing",
       [](Server& s) { s.hub->take_inventory_dirty(player(1)); },
       {{"game.give(P1, { material = 2, count = 0 })", "false 0"},
        {"game.give(P1, { material = 2, units = 0 })", "false 0"},
        {"game.give(P1, { material = 0 })", "false 0"},
        {"game.inventory(P1)", "{}"}}},
      {"a player not connected gets nothing and every unit is answered",
       nullptr,
       {{"game.give(P3, { material = 2, count = 3 })", "false 81"},
        {"game.give(P3, { material = 2, units = 4294967295 })", "false 4294967295"},
        {"game.inventory(P3)", "{}"},
        {"game.held(P3)", "nil"},
        {"game.take(P3, { material = 2 })", "0"}}},
      {"slot 1 takes a stack whole or not at all",
       nullptr,
       {{"game.give(P1, { material = 2, units = 5, slot = 1 })", "true 0"},
        {"game.give(P1, { material = 3, units = 5, slot = 1 })", "false 5"},
        {"game.give(P1, { material = 2, units = 2426, slot = 1 })", "false 2426"},
        {"game.give(P1, { material = 2, units = 5, slot = 99 })", "false 5"},
        {"game.slot(P1, 'player:main', 1)", "{blocks=0,count=0,material=2,nodes=5,units=5}"}}},
      {"units near 2^32: what does not fit is answered, what went in comes back out",
       nullptr,
       {{"game.give(P1, { material = 2, units = 4294967295 })", "false 4294345215"},  // 256 slots of 2430
        {"game.take(P1, { material = 2, units = 4294967295 })", "622080"},
        {"game.inventory(P1)", "{}"}}},
      {"loose stone never comes out of a cut or a stack with a detail",
       [](Server& s) {
         // The hub counts slots from 0 and scripts from 1. These are two cut pieces of 9 units, a
         // detailed stack of 27 and 10 loose units, so asking for 100 loose ones answers 10.
         s.hub->give(player(1), "player:main", 0, Stack{.material = kItemStone, .units = 18, .shape = 0x1FF});
         s.hub->give(player(1), "player:main", 1,
                     Stack{.material = kItemStone, .units = 27, .detail = "worn"});
         s.hub->give(player(1), "player:main", 2, item_stone(10));
       },
       {{"game.take(P1, { material = 2, units = 100 })", "10"},
        {"game.inventory(P1)",
         "[{blocks=1,count=1,detail=worn,material=2,nodes=0,units=27},"
         "{blocks=0,count=2,material=2,nodes=18,shape=511,units=18}]"},
        {"game.take(P1, { material = 2, units = 100, detail = 'worn' })", "27"}}},
      {"a registered item comes out in whole items",
       [](Server& s) { s.hub->give(player(1), "player:main", 0, Stack{.material = kItemGem, .units = 54}); },
       {{"game.take(P1, { material = 5, units = 10 })", "0"},
        {"game.take(P1, { material = 5, units = 40 })", "27"},
        {"game.give(P1, { material = 5, units = 40 })", "false 13"}}},
      {"slot 2 takes from the second slot only",
       [](Server& s) {
         // The slots get 5, 7 and 9 units. Script slot 2 is index 1, so 7 come out, and the 5 + 9
         // left are listed as 14.
         for (std::size_t i = 0; i < 3; ++i) s.hub->give(player(1), "player:main", i, item_stone(5 + 2 * i));
       },
       {{"game.take(P1, { material = 2, units = 100, slot = 2 })", "7"},
        {"game.slot(P1, 'player:main', 2)", "nil"},
        {"game.inventory(P1)", "[{blocks=0,count=0,material=2,nodes=14,units=14}]"}}},
      {"slots past the end and views the player lacks read as nil",
       [](Server& s) { s.hub->give(player(1), "player:main", 27, item_stone(3)); },
       {{"game.slot(P1, 'player:main', 99)", "nil"},
        {"game.slot(P1, 'player:main', 28)", "{blocks=0,count=0,material=2,nodes=3,units=3}"},
        {"game.slot(P1, 'nowhere', 1)", "nil"},
        {"game.slot(P1, 'player:main', 2^40)", "nil"},
        {"game.inventory(P1, 'nowhere')", "{}"},
        {"game.slot(P1, 'player:main', 0)",
         "error: game.slot: slots count from 1, as the screens number them"}}},
      {"ten cut pieces in three slots are one entry",
       [](Server& s) {
         // 4 + 3 + 3 = 10 pieces of 9 units make 90, which the entry also shows as 3 blocks of 27
         // and 9 nodes over.
         const std::uint32_t pieces[] = {4, 3, 3};
         for (std::size_t i = 0; i < 3; ++i) {
           s.hub->give(player(1), "player:main", i,
                       Stack{.material = kItemStone, .units = 9 * pieces[i], .shape = 0x1FF});
         }
       },
       {{"game.inventory(P1)", "[{blocks=3,count=10,material=2,nodes=9,shape=511,units=90}]"}}},
      {"the held stack is the selected hotbar slot's",
       [](Server& s) {
         // No slot has been selected, so the first one counts as held: the answer is 1 unit, not
         // the 40 in the fifth slot.
         s.hub->give(player(1), "player:main", 0, item_stone(1));
         s.hub->give(player(1), "player:main", 4, item_stone(40));
       },
       {{"game.held(P1)", "{blocks=0,count=0,material=2,nodes=1,units=1}"}}},
      {"a stack table's slot 0 is refused before anything moves",
       nullptr,
       {{"game.give(P1, { material = 2, slot = 0 })",
         "error: container slots are numbered from 1, and 0 is not one of them"},
        {"game.take(P1, { material = 2, slot = 0 })",
         "error: container slots are numbered from 1, and 0 is not one of them"},
        {"game.inventory(P1)", "{}"}}},
  };
  run_cases(cases);

  // A give marks the inventory to be sent again; a refused one does not.
  Server s;
  // Clears whatever the setup marked, so the next two checks are about the gives alone.
  s.hub->take_inventory_dirty(player(1));
  EXPECT_EQ(s.eval("game.give(P1, { material = 3, units = 5, slot = 1 })"), "true 0");
  EXPECT_TRUE(s.hub->take_inventory_dirty(player(1)));
  // Glass is in slot 1 by now, so the stone is refused whole and the client has nothing new to be
  // sent.
  EXPECT_EQ(s.eval("game.give(P1, { material = 2, units = 5, slot = 1 })"), "false 5");
  EXPECT_FALSE(s.hub->take_inventory_dirty(player(1)));
  // The selected slot, when the client chose one.
  s.hub->give(player(1), "player:main", 4, item_stone(40));
  s.hub->select_slot(player(1), 4);
  // 40 units are one whole item of 27 and 13 nodes over, so count and blocks are both 1.
  EXPECT_EQ(s.eval("game.held(P1)"), "{blocks=1,count=1,material=2,nodes=13,units=40}");
}

TEST(ItemsScript, HeldTools) {
  Server s;
  EXPECT_EQ(s.eval("game.get_tool(P1)"), "nil");
  EXPECT_EQ(s.eval("game.set_tool(P1, 'm:pick')"), "true");
  EXPECT_EQ(s.eval("game.get_tool(P1)"), "m:pick");
  EXPECT_EQ(s.eval("game.set_tool(P1, 'm:shovel')"), "false");  // nobody registered it
  EXPECT_EQ(s.eval("game.get_tool(P1)"), "m:pick");
  // The tool is registered, so the refusal comes from player 3 not being online.
  EXPECT_EQ(s.eval("game.set_tool(P3, 'm:pick')"), "false");
  EXPECT_EQ(s.eval("game.set_tool(P1, nil)"), "true");
  EXPECT_EQ(s.eval("game.get_tool(P1)"), "nil");
  EXPECT_EQ(s.eval("game.get_tool('abc')"),
            "error: get_tool takes a player UUID in hex, as a hook event reports one");
  EXPECT_EQ(s.eval("game.set_tool('abc', 'm:pick')"),
            "error: set_tool takes a player UUID in hex, as a hook event reports one");
}

// container_give answers the units that went in, where game.give answers those left over. A slot
// takes 90 items of 27 units: once slot 2 of three is full with 2430, a huge give still fits 4860
// into the other two, and a take gets all 7290 back.
TEST(ItemsScript, Containers) {
  const ItemCase cases[] = {
      {"a second size is refused and the first kept",
       nullptr,
       {{"game.make_container('c', 3)", "true"},
        {"game.make_container('c', 9)", "false"},
        {"game.container_give('c', { material = 2, slot = 3 })", "27"},
        {"game.container_give('c', { material = 2, slot = 4 })", "0"},
        {"game.make_container('c', 0)", "error: a container has 1 to 256 slots, and this one asked for 0"},
        {"game.make_container('d', 257)",
         "error: a container has 1 to 256 slots, and this one asked for 257"},
        {"game.make_container('', 1)",
         "error: game.make_container needs a name; it is how the container is found again"},
        {"game.make_container('d', 1), game.make_container('e', 256)", "true true"}}},
      {"one opener at a time",
       [](Server& s) { s.boxes->ensure("c", 2); },
       {{"game.open_container('c', P1)", "true"},
        {"game.open_container('c', P2)", "false"},
        {"game.open_container('c', P1)", "true"},
        {"game.open_container('c', P3)", "false"},
        {"game.open_container('nope', P1)", "false"},
        {"game.close_container('c', P2)", "false"},
        {"game.close_container('c', P1)", "true"},
        {"game.open_container('c', P2)", "true"}}},
      {"a player who left is refused both ways",
       [](Server& s) {
         s.boxes->ensure("c", 2);
         s.boxes->ensure("d", 2);
         // Opened before the player leaves, so the refused close is one by the container's own
         // holder, and the hold outlasts the connection.
         s.boxes->open("c", player(1));
         s.online.pop_front();  // its slots stay in the hub until the tick saves them
       },
       {{"game.open_container('d', P1)", "false"},
        {"game.close_container('c', P1)", "false"},
        {"game.container_holder('c') == P1", "true"},
        {"game.container_holder('d')", "nil"}}},
      {"a stack in slot 5 of 27 is one entry",
       [](Server& s) { s.boxes->ensure("c", 27); },
       {{"game.container_give('c', { material = 2, units = 30, slot = 5 })", "30"},
        {"game.container('c')", "[{blocks=1,count=1,material=2,nodes=3,slot=5,units=30}]"},
        {"#game.container('c')", "1"}}},
      {"a held container is not broken",
       [](Server& s) {
         s.boxes->ensure("c", 2);
         // Index 1 is slot 2 for the script. While player 2 holds the container a break answers an
         // empty list and leaves the 8 units in place; after the close the same break hands them
         // out.
         s.boxes->give("c", 1, item_stone(8));
         s.boxes->open("c", player(0xCC));
       },
       {{"game.break_container('c')", "{}"},
        {"game.containers('')", "[c]"},
        {"game.container('c')", "[{blocks=0,count=0,material=2,nodes=8,slot=2,units=8}]"},
        {"game.close_container('c', P2)", "true"},
        {"game.break_container('c')", "[{blocks=0,count=0,material=2,nodes=8,units=8}]"},
        {"game.containers('')", "{}"},
        {"game.container_holder('c')", "nil"}}},
      {"a slot holds 90 items",
       [](Server& s) { s.boxes->ensure("c", 3); },
       {{"game.container_give('c', { material = 2, count = 90, slot = 2 })", "2430"},
        {"game.container_give('c', { material = 2, slot = 2 })", "0"},
        {"game.container_give('c', { material = 2, units = 4294967295 })", "4860"},
        {"game.container_take('c', { material = 2, units = 4294967295 })", "7290"}}},
      {"a name no container has",
       nullptr,
       {{"game.container_give('nope', { material = 2 })", "0"},
        {"game.container_take('nope', { material = 2 })", "0"},
        {"game.container('nope')", "{}"},
        {"game.break_container('nope')", "{}"},
        {"game.container_holder('nope')", "nil"},
        {"game.close_container('nope', P1)", "false"}}},
      {"names by prefix in byte order, a name equal to the prefix included",
       [](Server& s) {
         // Made out of order on purpose. In byte order A comes before a, and the colon before b,
         // which puts a:1 and a:2 ahead of ab.
         for (const char* n : {"b", "a:2", "ab", "a:1", "A", "a"}) s.boxes->ensure(n, 1);
       },
       {{"game.containers('a')", "[a,a:1,a:2,ab]"},
        {"game.containers('a:')", "[a:1,a:2]"},
        {"game.containers('')", "[A,a,a:1,a:2,ab,b]"},
        {"game.containers('c')", "{}"}}},
      {"loose stone never comes out of a cut or a stack with a detail",
       [](Server& s) {
         // Three stacks of one material that differ in shape or detail. A plain take gets the 4
         // loose units and a take naming the shape gets the 9 cut ones, which leaves the detailed
         // stack as the one entry.
         s.boxes->ensure("c", 3);
         s.boxes->give("c", 0, Stack{.material = kItemStone, .units = 9, .shape = 0x1FF});
         s.boxes->give("c", 1, Stack{.material = kItemStone, .units = 27, .detail = "x"});
         s.boxes->give("c", 2, item_stone(4));
       },
       {{"game.container_take('c', { material = 2, units = 100 })", "4"},
        {"game.container_take('c', { material = 2, shape = 0x1FF, units = 100 })", "9"},
        {"#game.container('c')", "1"}}},
  };
  run_cases(cases);

  Server s;
  s.boxes->ensure("c", 1);
  s.boxes->open("c", player(0xCC));
  EXPECT_EQ(s.eval("game.container_holder('c')"), std::string(64, 'c'));  // lower case
}

// The example world's stash: a use of a log with something in hand puts it in the log's stash, and
// what container_give did not take goes back to the player. A stash whose stored row could not be
// read refuses every give, and one that is full takes part: the player loses nothing either way.
TEST(ItemsScript, TheExampleStashGivesBackWhatItsContainerDidNotTake) {
  using Host = ostrel_core::script::host::ModHost<LuaVm>;
  auto host = Host::load_selected_with_options(std::filesystem::path(OSTREL_SOURCE_DIR) / "examples/mods",
                                               64ull << 20, 2'000'000, std::nullopt, {});
  ASSERT_TRUE(host.has_value());
  ASSERT_TRUE(host->vm.freeze().has_value());
  MaterialId stone = 0, log = 0;
  // The ids are looked up by name, since they come from the mods just loaded. 0 stands for not
  // found, which the checks below rule out.
  for (const auto& [name, id] : ostrel_core::script::records::registered_blocks(host->vm)) {
    if (name == "example:stone") stone = id;
    if (name == "example:log") log = id;
  }
  ASSERT_NE(stone, 0);
  ASSERT_NE(log, 0);
  // The last three numbers are the block's position. The use below names cell 3,6,9, and with
  // three cells to a block side that is block 1,2,3.
  const std::string stash = "example:stash:overworld:1,2,3";
  struct Case {
    const char* name;
    std::function<void(containers::Shared&)> stash;
    std::uint64_t kept;     // units the player keeps of the 2,500 offered
    std::uint64_t stashed;  // units in the stash
  };
  const Case cases[] = {
      {"a stash that takes it all", nullptr, 0, 2500},
      {"a stash that is full but for one slot",
       [&](containers::Shared& boxes) {
         // Fills indexes 1 to 8 and leaves index 0 free. That slot takes 2430 of the 2500 units,
         // so 70 have to go back to the player.
         boxes.ensure(stash, 9);
         for (std::uint32_t slot = 1; slot < 9; ++slot)
           boxes.give(stash, slot, Stack{.material = 4, .units = 2430});
       },
       2500 - 2430, 2430},
      {"a stash whose stored row could not be read",
       [&](containers::Shared& boxes) {
         (*boxes.state().lock())
             ->restore_unreadable(stash, "its row does not decode", ostrel_core::clock::steady());
       },
       2500, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto hub = test::make_hub({});
    auto online = transport::endpoint::PlayerSlot::claim(hub, player(1), "p");
    hub->ensure_inventory(player(1));
    // 2500 units are more than one slot holds, so they lie in two, and the hook has to take from
    // both.
    hub->give(player(1), "player:main", 0, Stack{.material = stone, .units = 2400});
    hub->give(player(1), "player:main", 1, Stack{.material = stone, .units = 100});
    // This reader knows no stored containers, so a stash holds just what the case or the mod puts
    // into it.
    auto boxes = std::make_shared<containers::Shared>(hub, [](std::string_view) { return std::nullopt; });
    if (c.stash) c.stash(*boxes);
    // The engine is shared by all cases, so each one hands it its own hub and containers before
    // the use.
    host->vm.set_inventory_access(std::make_shared<Carried>(hub));
    host->vm.set_container_access(boxes);
    const auto outcome = host->vm.use_block({player(1), "overworld", Stack{.material = stone, .units = 2500},
                                             ostrel_core::script::vm::UsedCell{3, 6, 9, log}});
    EXPECT_TRUE(outcome.faulted.empty());
    EXPECT_EQ(hub->slots_of(player(1))->total_units(), c.kept);
    // Stays 0 if the stash has no slots to show; other materials placed by the setup are left out
    // of the sum.
    std::uint64_t stashed = 0;
    if (auto slots = boxes->slots(stash)) {
      for (const auto& slot : *slots) {
        if (slot && slot->material == stone) stashed += slot->units;
      }
    }
    EXPECT_EQ(stashed, c.stashed);
  }
}

TEST(ItemsScript, AContainerWhoseLentViewVanishedOpensAgainWithItsStoredContents) {
  // The lent view can go in two ways: with the player's whole inventory, or closed on its own
  // while the player stays. Both must end the same way.
  for (bool player_left : {false, true}) {
    SCOPED_TRACE(player_left ? "the holder left" : "the view was closed under it");
    Server s;
    // Capture begins after the server is built, as its constructor installs the logger.
    test::LogLines log;
    EXPECT_EQ(s.eval("game.make_container('c', 4)"), "true");
    EXPECT_EQ(s.eval("game.container_give('c', { material = 2, units = 9 })"), "9");
    // Stores the container with 9 units. The 5 given later go into the lent view and vanish with
    // it, so the reopened container shows 9 and not 14.
    s.save();
    EXPECT_EQ(s.eval("game.open_container('c', P1)"), "true");
    EXPECT_EQ(s.eval("game.container_give('c', { material = 2, units = 5 })"), "5");
    if (player_left) {
      s.hub->forget_inventory(player(1));
    } else {
      ASSERT_TRUE(
          s.hub->with_slots(player(1), [](auto& slots) { return slots.close_view("c").has_value(); }));
    }
    // The close finds no view to take back. It answers false and logs one error naming the
    // container, but still ends the hold, so player 2 can open it.
    EXPECT_EQ(s.eval("game.close_container('c', P1)"), "false");
    EXPECT_EQ(log.count("ERROR"), 1);
    EXPECT_EQ(log.count("container=\"c\""), 1);
    EXPECT_EQ(s.eval("game.container_holder('c')"), "nil");
    EXPECT_EQ(s.eval("game.open_container('c', P2)"), "true");
    EXPECT_EQ(s.eval("game.container('c')"), "[{blocks=0,count=0,material=2,nodes=9,slot=1,units=9}]");
  }
}

TEST(ItemsScript, ContainersMadeAndBrokenAreKeptAndGoneAfterAReopen) {
  Server s;
  EXPECT_EQ(s.eval("game.make_container('kept', 5), game.make_container('gone', 1)"), "true true");
  EXPECT_EQ(s.eval("game.container_give('kept', { material = 2, units = 40, slot = 4 })"), "40");
  EXPECT_EQ(s.eval("game.container_give('gone', { material = 3 })"), "27");
  // From here on the gone container has a stored row. Breaking it afterwards checks that the next
  // save deletes the row, and late checks that a container first made after this save is stored as
  // well.
  s.save();
  EXPECT_EQ(s.eval("game.break_container('gone')"), "[{blocks=1,count=1,material=3,nodes=0,units=27}]");
  EXPECT_EQ(s.eval("game.make_container('late', 2)"), "true");
  s.reopen();
  EXPECT_EQ(s.eval("game.containers('')"), "[kept,late]");
  EXPECT_EQ(s.eval("game.container('kept')"), "[{blocks=1,count=1,material=2,nodes=13,slot=4,units=40}]");
  // Refused because the container came back with its 5 slots; a lost size would let this one
  // through.
  EXPECT_EQ(s.eval("game.make_container('kept', 9)"), "false");
  EXPECT_EQ(s.eval("game.container('gone')"), "{}");
}

TEST(ItemsScript, PlansCapturedStoredReopenedAndStamped) {
  Server s;
  test::LogLines log;
  // Makes the two chunks with x from 0 to 31 resident. The capture named far reaches z = 40,
  // outside them, and big is turned down for its size of 65 although it leaves them too.
  s.air({0, 0, 0}, {31, 15, 15});
  s.put({1, 1, 1}, block::BlockValue::whole(kItemStone));
  s.put({2, 1, 1}, block::BlockValue::partial(kItemStone, 0x1FF));
  // Two cells are set, one stone and one glass. With 27 units from the whole block and 9 from the
  // partial one, the wide capture counts 37 stone and 1 glass in 3 blocks.
  block::Cells mixed{};
  mixed[0] = kItemStone;
  mixed[1] = kItemGlass;
  s.put({17, 1, 1}, block::BlockValue::mixed(mixed));

  EXPECT_EQ(s.eval("game.plans.capture('big', { x = 0, y = 0, z = 0 }, { x = 64, y = 0, z = 0 })"),
            "nil too big");
  EXPECT_EQ(s.eval("game.plans.capture('far', { x = 0, y = 0, z = 0 }, { x = 0, y = 0, z = 40 })"),
            "nil not loaded");
  const char* hut = "{blocks=2,materials={test:stone=36},size={x=3,y=2,z=2}}";
  EXPECT_EQ(s.eval("game.plans.capture('hut', { x = 0, y = 0, z = 0 }, { x = 2, y = 1, z = 1 })"), hut);
  // The same box with its corners swapped has to give the same plan, so the corners may come in
  // either order.
  EXPECT_EQ(s.eval("game.plans.capture('hut2', { x = 2, y = 1, z = 1 }, { x = 0, y = 0, z = 0 })"), hut);
  EXPECT_EQ(s.eval("game.plans.info('hut')"), hut);
  // From x = 1 to 17 the box crosses the chunk edge at 16, so blocks of both chunks end up in one
  // plan.
  EXPECT_EQ(s.eval("game.plans.capture('wide', { x = 1, y = 1, z = 1 }, { x = 17, y = 1, z = 1 })"),
            "{blocks=3,materials={test:glass=1,test:stone=37},size={x=17,y=1,z=1}}");
  EXPECT_EQ(s.eval("game.plans.list()"), "[hut,hut2,wide]");
  // Plans belong to the mod that captured them; the other mod neither sees nor lists this one.
  EXPECT_EQ(s.eval("game.plans.info('hut')", "other"), "nil");
  EXPECT_EQ(s.eval("game.plans.list()", "other"), "{}");
  EXPECT_EQ(s.eval("game.plans.forget('wide')"), "true");
  EXPECT_EQ(s.eval("game.plans.forget('wide')"), "false");
  EXPECT_EQ(s.eval("game.plans.stamp('never', { x = 0, y = 0, z = 0 })"), "false");

  s.reopen();
  EXPECT_EQ(s.eval("game.plans.list()"), "[hut,hut2]");
  EXPECT_EQ(s.eval("game.plans.info('hut')"), hut);
  // A stamp moves the plan's low corner to the given place: the block at 1,1,1 lands at 101,6,-6.
  // The call just queues the work; the writes come with the pump.
  EXPECT_EQ(s.eval("game.plans.stamp('hut', { x = 100, y = 5, z = -7 })"), "true");
  Writes writes;
  s.stamps->pump(writes);
  // Only the two non-empty blocks, where the plan put them; the rest of the box is left alone.
  std::sort(writes.seen.begin(), writes.seen.end());
  EXPECT_EQ(writes.seen, (std::vector<std::string>{"101,6,-6 2 0x7ffffff", "102,6,-6 2 0x1ff"}));

  // A database that cannot write: the capture is kept and answered; the save that writes it
  // fails with the store's own ERROR line, and the plan waits for the next save.
  s.air({0, 0, 0}, {0, 0, 0});
  {
    // The lock is held for this block alone, since the capture and the save that follow need the
    // slot again.
    auto g = s.world->lock();
    auto drop = (**g)->db().connection().prepare("DROP TABLE mod_plans");
    ASSERT_TRUE(drop && drop->run());
  }
  EXPECT_EQ(s.eval("game.plans.capture('shed', { x = 0, y = 0, z = 0 }, { x = 1, y = 1, z = 1 })"),
            "{blocks=0,materials={},size={x=2,y=2,z=2}}");
  EXPECT_FALSE(s.save());
  EXPECT_EQ(log.count("could not save plans for mod `m`"), 1);
  // With SQLite's own reason, not only "world database error".
  EXPECT_EQ(log.count("no such table: mod_plans"), 1);
  // Fails a second time because the unsaved plan is still marked; had the first failure dropped
  // it, there would be nothing to write and the save would succeed.
  EXPECT_FALSE(s.save());
  EXPECT_EQ(s.eval("game.plans.list()"), "[hut,hut2,shed]");
}

// A hook moves stone container -> player -> container while the player's connection clicks in
// the same slots (and, while the container is open, in its lent view): no unit is made or lost.
TEST(ItemsScriptStress, UnitsAreConservedBetweenAHookAndAConnectionClicking) {
  for (bool open : {false, true}) {
    SCOPED_TRACE(open ? "open" : "closed");
    Server s;
    s.boxes->ensure("c", 27);
    // The two gives answer in opposite ways: the container says what went in, the hub what was
    // left over. Both lines mean that everything fitted, 8000 units in all.
    ASSERT_EQ(s.boxes->give("c", std::nullopt, item_stone(5000)), 5000u);
    ASSERT_EQ(s.hub->give(player(1), "player:main", std::nullopt, item_stone(3000)), 0u);
    if (open) {
      ASSERT_TRUE(s.boxes->open("c", player(1)));
    }
    // An open container's slots are lent to the player and already counted by carried(), so adding
    // the box would count them twice. The two reads are separate, so the sum holds just while
    // nobody is moving stacks.
    const auto total = [&] {
      std::uint64_t n = s.carried(1);
      if (!open) {
        const auto box = s.boxes->slots("c");
        for (const auto& slot : *box) n += slot ? slot->units : 0;
      }
      return n;
    };
    ASSERT_EQ(total(), 8000u);

    // Relaxed order is enough for a stop flag and a counter, as no other data is passed through
    // them; the join orders the last count.
    std::atomic<bool> done{false};
    std::atomic<int> moves{0};
    std::thread clicker([&] {
      // A fixed seed repeats the choices of clicks, though not how they fall between the hook's
      // calls.
      std::mt19937 rng(7);
      while (!done.load(std::memory_order_relaxed)) {
        const bool in_box = open && rng() % 2 == 0;
        // Slot numbers run from 0 to 27, which covers main's 28 slots and goes one past the
        // container's 27, so some clicks in the box point at no slot.
        if (s.hub->click_slot(player(1), in_box ? "c" : "player:main", rng() % 28,
                              static_cast<std::uint8_t>(rng() % 4), std::nullopt)) {
          // Counts the clicks the hub accepted, so the wait below ends once the two sides really
          // have stacks to compete for.
          moves.fetch_add(1, std::memory_order_relaxed);
        }
      }
    });
    // The hook starts once the connection has moved something.
    while (moves.load(std::memory_order_relaxed) == 0) std::this_thread::yield();
    // Each round carries up to 100 units to the player and up to 100 back. What one side cannot
    // take is offered to the other again, and lost adds up what fitted in neither. The doubled
    // braces are fmt's way of writing a single one.
    const std::string hook = fmt::format(R"(
      local P, lost = '{}', 0
      for i = 1, 1000 do
        local t = game.container_take('c', {{ material = 2, units = 100 }})
        if t > 0 then
          local _, left = game.give(P, {{ material = 2, units = t }})
          if left > 0 then lost = lost + left - game.container_give('c', {{ material = 2, units = left }}) end
        end
        local u = game.take(P, {{ material = 2, units = 100 }})
        if u > 0 then
          local moved = game.container_give('c', {{ material = 2, units = u }})
          if moved < u then
            local _, left = game.give(P, {{ material = 2, units = u - moved }})
            lost = lost + left
          end
        end
      end
      return lost)",
                                         kP1);
    // Runs on this thread while the clicker works on the other. An answer of 0 means that every
    // unit the hook took out found a place again.
    EXPECT_EQ(ostrel_core::test::run(s.vm, "m", hook), "0");
    done = true;
    // The total is read after the join, when no click can move a stack between its two reads.
    clicker.join();
    EXPECT_EQ(total(), 8000u);
  }
}

}  // namespace
}  // namespace ostrel_server::handle
