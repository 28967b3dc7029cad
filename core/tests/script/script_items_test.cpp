// The item and plan functions of `game` over recording services: empty and poisoned slots,
// argument errors and the order they are raised in, what reaches the services (one-based slots
// made zero-based, default views, stack kinds), and the plan summaries and refusals.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "building/dig/tools.hpp"
#include "building/plan.hpp"
#include "inventory/access.hpp"
#include "script/lua_vm/slots.hpp"
#include "script/runtime_eval.hpp"

namespace ostrel_core::script::lua_vm {
namespace {

using identity::PlayerUuid;
using inventory::Stack;
using test::eval;

// 64 hex digits make one 32-byte player UUID. The text holds no `P`, which the replacement loop in
// with_players relies on to finish.
const std::string kP1 = std::string(64, '1');
// The log prints the bytes back with to_hex, in lower case, so this player shows up there as
// `aaaa` and not `AAAA`.
const std::string kP2 = std::string(64, 'A');  // upper case is read too

// Each call recorded as text; answers from the fields.
struct Recorder final : inventory::Access, inventory::Containers, dig::Tools {
  // One log serves all three interfaces, so a test can check the order of calls across
  // inventories, containers and tools as well as within each.
  std::vector<std::string> calls;
  // Given back by both `contents` and `remove`, so an inventory and a broken container list the
  // same stacks in a test.
  std::vector<Stack> contents_answer;
  // Given back by both `give` and both `take` overloads, whatever was asked for.
  std::uint32_t units_answer = 0;
  // Given back by `held` and `slot`, and placed twice in the answer of `slots`.
  std::optional<Stack> stack_answer;
  bool bool_answer = true;

  // Prints the index as the service receives it, which is zero-based: slot 3 in a script is logged
  // as 2. A call that names no slot is logged as `any`.
  static std::string slot_text(std::optional<std::size_t> slot) {
    return slot ? std::to_string(*slot) : std::string("any");
  }
  // An absent shape, detail or cell list prints as `-`. A detail that is present but empty prints
  // as nothing, leaving two spaces before `cells`, so the log tells the two apart.
  static std::string kind(const Stack& s) {
    return fmt::format("m{} u{} shape {} detail {} cells {}", s.material, s.units,
                       s.shape ? fmt::format("{:#x}", *s.shape) : "-", s.detail.value_or("-"),
                       s.cells ? "yes" : "-");
  }
  // Four hex digits are enough to tell the test players apart, `1111` from `aaaa`, and keep the
  // expected lines short.
  static std::string who(const PlayerUuid& p) { return p.to_hex().substr(0, 4); }

  std::vector<Stack> contents(const PlayerUuid& p, std::string_view view) override {
    calls.push_back(fmt::format("contents {} {}", who(p), view));
    return contents_answer;
  }
  std::uint32_t give(const PlayerUuid& p, std::string_view view, std::optional<std::size_t> slot,
                     Stack stack) override {
    calls.push_back(fmt::format("give {} {} {} {}", who(p), view, slot_text(slot), kind(stack)));
    return units_answer;
  }
  std::optional<Stack> held(const PlayerUuid& p) override {
    calls.push_back("held " + who(p));
    return stack_answer;
  }
  std::optional<Stack> slot(const PlayerUuid& p, std::string_view view, std::size_t index) override {
    calls.push_back(fmt::format("slot {} {} {}", who(p), view, index));
    return stack_answer;
  }
  std::uint32_t take(const PlayerUuid& p, std::string_view view, std::optional<std::size_t> slot,
                     const Stack& like, std::uint32_t units) override {
    calls.push_back(
        fmt::format("take {} {} {} {} want {}", who(p), view, slot_text(slot), kind(like), units));
    return units_answer;
  }
  // Containers.
  bool ensure(std::string_view name, std::size_t slots) override {
    calls.push_back(fmt::format("ensure {} {}", name, slots));
    return bool_answer;
  }
  bool open(std::string_view name, const PlayerUuid& p) override {
    calls.push_back(fmt::format("open {} {}", name, who(p)));
    return bool_answer;
  }
  bool close(std::string_view name, const PlayerUuid& p) override {
    calls.push_back(fmt::format("close {} {}", name, who(p)));
    return bool_answer;
  }
  std::optional<std::vector<std::optional<Stack>>> slots(std::string_view name) override {
    calls.push_back(fmt::format("slots {}", name));
    // Gaps before and between the stacks show that the script side skips empty slots yet keeps
    // their numbering: indices 1 and 3 here must come out as `slot=2` and `slot=4`.
    return std::vector<std::optional<Stack>>{std::nullopt, stack_answer, std::nullopt, stack_answer};
  }
  std::uint32_t give(std::string_view name, std::optional<std::size_t> slot, Stack stack) override {
    calls.push_back(fmt::format("container_give {} {} {}", name, slot_text(slot), kind(stack)));
    return units_answer;
  }
  std::uint32_t take(std::string_view name, std::optional<std::size_t> slot, const Stack& like,
                     std::uint32_t units) override {
    calls.push_back(fmt::format("container_take {} {} {} want {}", name, slot_text(slot), kind(like), units));
    return units_answer;
  }
  std::vector<Stack> remove(std::string_view name) override {
    calls.push_back(fmt::format("remove {}", name));
    return contents_answer;
  }
  std::optional<PlayerUuid> holder(std::string_view name) override {
    calls.push_back(fmt::format("holder {}", name));
    PlayerUuid p;
    // Every byte is the same, so the script must see `ab` repeated 32 times, the full 64 digits in
    // lower case.
    p.bytes.fill(0xAB);
    return p;
  }
  std::vector<std::string> names(std::string_view prefix) override {
    calls.push_back(fmt::format("names {}", prefix));
    return {"b", "a"};  // passed on in the order answered
  }
  // Tools.
  std::optional<std::string> tool(const PlayerUuid& p) override {
    calls.push_back("tool " + who(p));
    return std::string("m:pick");
  }
  bool set_tool(const PlayerUuid& p, std::optional<std::string> t) override {
    // Clearing the tool arrives as an empty optional and is logged as `hand`, so it can't be
    // mistaken for a tool id.
    calls.push_back(fmt::format("set_tool {} {}", who(p), t.value_or("hand")));
    return bool_answer;
  }
};

// An engine with mod "m" loaded and the recorder in the inventory, container and tool slots.
struct Served {
  LuaVm vm = test::make_engine();
  // Shared between this struct and the engine's slots; tests read the log through a plain pointer,
  // which holds as long as the Served object lives.
  std::shared_ptr<Recorder> rec = std::make_shared<Recorder>();
  Served() {
    // A non-fatal check, because the ASSERT macros return from the function and can't be used in a
    // constructor.
    EXPECT_TRUE(test::load(vm, "m", ""));
    vm.set_inventory_access(rec);
    vm.set_container_access(rec);
    vm.set_tools_access(rec);
  }
};

// A plan store in memory, keyed by mod and name; capture answers `captured` or `refusal`.
struct FakePlans final : plan::Access {
  // The map is ordered by mod and then name, so `names` answers a mod's plans in sorted order.
  std::map<std::pair<std::string, std::string>, plan::Plan> stored;
  // While set, it wins over `captured`; a test has to reset it before a capture can succeed again.
  std::optional<plan::PlanError> refusal;
  plan::Plan captured;
  bool saves = true;
  plan::Unsaved unsaved;  // the refusal when `saves` is false
  std::vector<std::string> calls;

  std::expected<plan::Plan, plan::PlanError> capture(std::string_view domain, coords::BlockPos a,
                                                     coords::BlockPos b) override {
    calls.push_back(fmt::format("capture {} {},{},{} {},{},{}", domain, a.x, a.y, a.z, b.x, b.y, b.z));
    // The call is logged before this check, so refused captures appear in `calls` too.
    if (refusal) return std::unexpected(*refusal);
    return captured;
  }
  std::expected<void, plan::Unsaved> save(std::string_view mod, std::string_view name,
                                          const plan::Plan& p) override {
    // Returns before the map is touched, so a failed save leaves nothing behind for `names` or
    // `load` to find.
    if (!saves) return std::unexpected(unsaved);
    stored[{std::string(mod), std::string(name)}] = p;
    return {};
  }
  std::optional<plan::Plan> load(std::string_view mod, std::string_view name) override {
    // Looks up the exact pair of mod and name, so a plan of one mod is not found for another mod.
    // The caller receives a copy of the stored plan.
    auto it = stored.find({std::string(mod), std::string(name)});
    return it == stored.end() ? std::nullopt : std::optional(it->second);
  }
  std::vector<std::string> names(std::string_view mod) override {
    std::vector<std::string> out;
    for (const auto& [key, p] : stored) {
      if (key.first == mod) out.push_back(key.second);
    }
    return out;
  }
  bool forget(std::string_view mod, std::string_view name) override {
    // Keys are unique, so erase reports 0 or 1, and a plan that was not there gives false.
    return stored.erase({std::string(mod), std::string(name)}) > 0;
  }
  bool stamp(std::string_view mod_id, std::string_view domain, coords::BlockPos at, plan::Plan p) override {
    // Logs the number of entries in `cells`, which is not the number of blocks: sample_plan fills
    // two blocks but has three entries, as one block holds two materials.
    calls.push_back(
        fmt::format("stamp {} {} {},{},{} {} entries", mod_id, domain, at.x, at.y, at.z, p.cells.size()));
    return true;
  }
  bool stamp_schematic(std::string_view, std::string_view, std::array<std::int32_t, 3>,
                       std::vector<detgen::buffer::StampBlock>) override {
    return false;
  }
};

// Every item and plan function, with the answer of an empty slot.
struct EmptyCase {
  // Lua source in which `P1` and `P2` stand for players; it has to go through with_players before
  // it is run.
  const char* call;
  // All results of the call, dumped and joined by spaces: `nil no world` is nil followed by a
  // message.
  const char* want;
};
// The two tests that follow share this table, one for empty slots and one for poisoned slots. In
// the `give` row, 81 is the amount asked for in units: a count of 3 at 27 units each.
const EmptyCase kEmptyAnswers[] = {
    {"game.inventory('P1')", "{}"},
    {"game.give('P1', { material = 2, count = 3 })", "false 81"},
    {"game.held('P1')", "nil"},
    {"game.slot('P1', 'player:main', 1)", "nil"},
    {"game.take('P1', { material = 2 })", "0"},
    {"game.get_tool('P1')", "nil"},
    {"game.set_tool('P1', 'm:pick')", "false"},
    {"game.make_container('c', 3)", "false"},
    {"game.open_container('c', 'P1')", "false"},
    {"game.close_container('c', 'P1')", "false"},
    {"game.container('c')", "{}"},
    {"game.break_container('c')", "{}"},
    {"game.container_holder('c')", "nil"},
    {"game.containers('')", "{}"},
    {"game.container_give('c', { material = 2 })", "0"},
    {"game.container_take('c', { material = 2 })", "0"},
    {"game.plans.capture('hut', { x = 0, y = 0, z = 0 }, { x = 1, y = 1, z = 1 })", "nil no world"},
    {"game.plans.stamp('hut', { x = 0, y = 0, z = 0 })", "false"},
    {"game.plans.info('hut')", "nil"},
    {"game.plans.list()", "{}"},
    {"game.plans.forget('hut')", "false"},
};

// Puts the 64-digit ids into a call by plain text replacement, so any `P1` or `P2` in the code is
// replaced, even inside another word. Cases must not use those letters for anything else.
std::string with_players(std::string code) {
  for (auto [from, to] : {std::pair{"P1", kP1}, std::pair{"P2", kP2}}) {
    // The search starts again from the beginning after each replacement. That ends only because
    // the inserted digits never contain the text being looked for.
    for (std::size_t at = code.find(from); at != std::string::npos; at = code.find(from))
      code.replace(at, 2, to);
  }
  return code;
}

// The calls run while the mod's init is being loaded, with no service set on the engine. Each
// result is kept in the global `seen`, and the checks read it back after the load.
TEST(ItemFunctions, EmptySlotsGiveEachFunctionsEmptyAnswerFromTheFirstLineOfInit) {
  auto vm = test::make_engine();
  // The dump helper has to come first, since every generated line below calls it.
  std::string init = std::string(test::kDump) + "seen = {}\n";
  for (const auto& c : kEmptyAnswers) {
    // table.pack records the number of results in `t.n`, so nil results are counted and dumped;
    // the length operator could stop short of them. The doubled braces are fmt's escape for a
    // literal `{}`, and only the lone pair takes the call.
    init += with_players(
        fmt::format("do local t = table.pack({}) local o = {{}} for i = 1, t.n do o[i] = dump(t[i]) end "
                    "seen[#seen + 1] = table.concat(o, ' ') end\n",
                    c.call));
  }
  ASSERT_TRUE(test::load(vm, "m", init));
  for (std::size_t i = 0; i < std::size(kEmptyAnswers); ++i) {
    SCOPED_TRACE(kEmptyAnswers[i].call);
    // Lua tables count from 1, so case i is found at `seen[i + 1]`.
    EXPECT_EQ(test::run(vm, "m", fmt::format("return seen[{}]", i + 1)), kEmptyAnswers[i].want);
  }
}

// The services are installed first and then poisoned, so the slots are occupied but unusable. Item
// functions must fall back to the answers for an empty slot, while plan functions must raise an
// error.
TEST(ItemFunctions, PoisonedItemSlotsAnswerAsEmptyAndAPoisonedPlanSlotRaises) {
  Served served;
  LuaVm& vm = served.vm;
  Recorder* rec = served.rec.get();
  vm.set_plan_access(std::make_shared<FakePlans>());
  vm.slots().inventories->poison();
  vm.slots().containers->poison();
  vm.slots().tools->poison();
  vm.slots().plans->poison();
  for (const auto& c : kEmptyAnswers) {
    SCOPED_TRACE(c.call);
    const std::string got = eval(vm, with_players(c.call));
    // The name prefix picks the expectation: plan rows ignore `want` from the table and all expect
    // the same error.
    if (std::string_view(c.call).starts_with("game.plans.")) {
      EXPECT_EQ(got, "error: the plan store is poisoned; the simulation panicked");
    } else {
      EXPECT_EQ(got, c.want);
    }
  }
  // The answers alone would not prove this for every row, as some recorder defaults, such as 0
  // units, equal the empty answers. The log shows that no call got through.
  EXPECT_TRUE(rec->calls.empty());
}

// Several cases carry more than one mistake, and the message shows which argument is read first.
// `give` with a bad player, an unknown material and slot 0 must complain about the player; once
// the player is valid, the material is reported, and then the slot.
TEST(ItemFunctions, ArgumentErrorsAndTheOrderTheyAreRaisedIn) {
  // Limits are tested right at the edge. 2^32 / 27 + 1 is about 159072863.8 and is reported as
  // 159072863; times 27 that is 4294967301, just over the 32-bit maximum of 4294967295, while one
  // item fewer would fit. The shape 0x8000000 sets bit 27, the first above the 27 sub-node bits 0
  // to 26. UUIDs of 63 and 65 digits lie on either side of 64.
  const std::pair<const char*, const char*> cases[] = {
      // Players.
      {"game.get_tool('abc')", "get_tool takes a player UUID in hex, as a hook event reports one"},
      {"game.set_tool('abc', nil)", "set_tool takes a player UUID in hex, as a hook event reports one"},
      {"game.inventory(string.rep('1', 63))",
       "inventory takes a player UUID in hex, as a hook event reports one"},
      {"game.held(string.rep('1', 65))", "held takes a player UUID in hex, as a hook event reports one"},
      {"game.slot(string.rep('g', 64), 'player:main', 0)",
       "slot takes a player UUID in hex, as a hook event reports one"},
      {"game.open_container('c', 'abc')",
       "open_container takes a player UUID in hex, as a hook event reports one"},
      {"game.close_container('c', 'abc')",
       "close_container takes a player UUID in hex, as a hook event reports one"},
      // give reads the player, the stack table, `view`, then `slot`.
      {"game.give('abc', { material = 'm:none', slot = 0 })",
       "give takes a player UUID in hex, as a hook event reports one"},
      {"game.give('P1', { material = 'm:none', slot = 0 })", "no block registered with id `m:none`"},
      {"game.give('P1', { material = 2, view = {}, slot = 0 })",
       "give: bad field `view` (expected string, got table)"},
      {"game.give('P1', { material = 2, slot = 0 })",
       "container slots are numbered from 1, and 0 is not one of them"},
      {"game.take('P1', { material = 2, slot = -1 })",
       "take: bad field `slot` (-1 is out of range for an unsigned 64-bit integer)"},
      {"game.take('abc', { shape = 0 })", "take takes a player UUID in hex, as a hook event reports one"},
      // Slot numbers.
      {"game.slot('P1', 'player:main', 0)", "game.slot: slots count from 1, as the screens number them"},
      // Quantities past 32 bits, masks above 27 bits.
      {"game.give('P1', { material = 2, count = 2^32 / 27 + 1 })",
       "159072863 items of 27 units each does not fit in a stack"},
      {"game.give('P1', { material = 2, units = 2^32 })",
       "`units`: 4294967296 is out of range for an unsigned 32-bit integer"},
      {"game.take('P1', { material = 2, shape = 0x8000000 })",
       "shape is an occupancy mask over a block's 27 sub-nodes and cannot be empty"},
      {"game.give('P1', { material = 70000 })", "material id 70000 is out of range"},
      // Containers.
      {"game.make_container('c', 0)", "a container has 1 to 256 slots, and this one asked for 0"},
      {"game.make_container('c', 257)", "a container has 1 to 256 slots, and this one asked for 257"},
      {"game.make_container('', 0)",
       "game.make_container needs a name; it is how the container is found again"},
      {"game.make_container('c', -1)",
       "bad argument #2 to 'make_container' (-1 is out of range for an unsigned 64-bit integer)"},
      // A container's name is the view its holder clicks in; a stack's detail comes back when
      // it is placed; a plan's name is at most 256 bytes: all text a client can read.
      {"game.make_container(string.rep('c', 129), 1)",
       "make_container: `name` is at most 128 bytes, and this one is 129"},
      {"game.make_container('c\\xff', 1)",
       "bad argument #1 to 'make_container' (expected UTF-8 text, got bytes that are not)"},
      {"game.give('P1', { material = 2, detail = 'd\\xff' })",
       "`detail`: expected UTF-8 text, got bytes that are not"},
      {"game.container_give('c', { material = 2, detail = '\\xc3' })",
       "`detail`: expected UTF-8 text, got bytes that are not"},
      {"game.plans.capture(string.rep('p', 257), { x = 0, y = 0, z = 0 }, { x = 1, y = 1, z = 1 })",
       "plans.capture: `name` is at most 256 bytes, and this one is 257"},
      {"game.plans.capture('p\\xff', { x = 0, y = 0, z = 0 }, { x = 1, y = 1, z = 1 })",
       "bad argument #1 to 'plans.capture' (expected UTF-8 text, got bytes that are not)"},
      // container_give reads `slot` before the stack table; container_take after it.
      {"game.container_give('c', { material = 'm:none', slot = 0 })",
       "container slots are numbered from 1, and 0 is not one of them"},
      {"game.container_take('c', { material = 'm:none', slot = 0 })", "no block registered with id `m:none`"},
      {"game.container_take('c', { material = 2, slot = 0 })",
       "container slots are numbered from 1, and 0 is not one of them"},
      {"game.containers()", "bad argument #1 to 'containers' (expected string, got nil)"},
      // Plans.
      {"game.plans.capture('hut', { x = 0, y = 0 }, { x = 1, y = 1, z = 1 })",
       "plans.capture: bad field `z` (expected integer, got nil)"},
      {"game.plans.stamp('hut', { x = 0.5, y = 0, z = 0, domain = {} })",
       "plans.stamp: bad field `domain` (expected string, got table)"},
  };
  Served served;
  LuaVm& vm = served.vm;
  Recorder* rec = served.rec.get();
  // With working services in every slot, an error can't be put down to a missing one, and an item
  // call that slipped past its checks would be logged.
  vm.set_plan_access(std::make_shared<FakePlans>());
  for (const auto& [call, want] : cases) {
    SCOPED_TRACE(call);
    EXPECT_EQ(eval(vm, with_players(call)), std::string("error: ") + want);
  }
  // Arguments must be checked in full before a service is called; otherwise a script error could
  // leave a change half made.
  EXPECT_TRUE(rec->calls.empty());
}

// Each call is checked twice: its result against the recorder's fixed answers, and the arguments
// it passed on against the log at the end.
TEST(ItemFunctions, WhatReachesTheServices) {
  Served served;
  LuaVm& vm = served.vm;
  Recorder* rec = served.rec.get();
  // 100 units is deliberately uneven: three whole blocks of 27 make 81, leaving 19, hence
  // `blocks=3`, `count=3` and `nodes=19`.
  rec->stack_answer = Stack{.material = 2, .units = 100};
  // 54 units without a shape are two whole blocks. The shape 0x1FF has 9 bits set, so 18 units are
  // two items of that shape: `count=2`, but `blocks=0` and all 18 units as nodes.
  rec->contents_answer = {Stack{.material = 2, .units = 54},
                          Stack{.material = 3, .units = 18, .shape = 0x1FF}};
  // Matches none of the amounts asked for, so a 7 in a result can only have come from the service.
  rec->units_answer = 7;
  // Quantities reach the service in units: a count of 2 becomes 54 for whole blocks and 18 for the
  // 9-cell shape. A container_take that gives no quantity asks for 27, one whole block. The
  // doubled backslash leaves the escape for Lua to read, so the name holds the raw byte 0xFF.
  const std::pair<const char*, const char*> cases[] = {
      {"game.inventory('P1')",
       "[{blocks=2,count=2,material=2,nodes=0,units=54},"
       "{blocks=0,count=2,material=3,nodes=18,shape=511,units=18}]"},
      {"game.inventory('P2', 'chest')",
       "[{blocks=2,count=2,material=2,nodes=0,units=54},"
       "{blocks=0,count=2,material=3,nodes=18,shape=511,units=18}]"},
      {"game.give('P1', { material = 2, count = 2, slot = 3, detail = 'x' })", "false 7"},
      {"game.give('P1', { material = 2, units = 5, view = 'bag' })", "false 7"},
      // Nothing to give reaches nobody.
      {"game.give('P1', { material = 2, count = 0 })", "false 0"},
      {"game.give('P1', { material = 2, units = 0 })", "false 0"},
      {"game.give('P1', { material = 0 })", "false 0"},
      {"game.held('P1')", "{blocks=3,count=3,material=2,nodes=19,units=100}"},
      {"game.slot('P1', 'bag', 2)", "{blocks=3,count=3,material=2,nodes=19,units=100}"},
      {"game.take('P1', { material = 2, shape = 0x1FF, count = 2, slot = 2 })", "7"},
      // A zero quantity and air are passed on: they match nothing.
      {"game.take('P1', { material = 0, units = 0 })", "7"},
      {"game.get_tool('P1')", "m:pick"},
      {"game.set_tool('P1')", "true"},
      {"game.set_tool('P1', 'm:axe')", "true"},
      {"game.make_container('c', 256)", "true"},
      {"game.open_container('c', 'P2')", "true"},
      {"game.close_container('c', 'P2')", "true"},
      {"game.container('c')",
       "[{blocks=3,count=3,material=2,nodes=19,slot=2,units=100},"
       "{blocks=3,count=3,material=2,nodes=19,slot=4,units=100}]"},
      {"game.break_container('c')",
       "[{blocks=2,count=2,material=2,nodes=0,units=54},"
       "{blocks=0,count=2,material=3,nodes=18,shape=511,units=18}]"},
      {"game.container_holder('c')", "abababababababababababababababababababababababababababababababab"},
      {"game.containers('x')", "[b,a]"},
      {"game.container_give('c', { material = 2, units = 9, slot = 1 })", "7"},
      {"game.container_give('c', { material = 2, units = 0 })", "0"},
      {"game.container_take('c', { material = 2, detail = '' })", "7"},
      // A name is bounded where a container is made: one stored under a name that is not UTF-8
      // (or longer, from an older world) is still opened and read by it.
      {"game.open_container('c\\xff', 'P2')", "true"},
      {"game.container_take('c\\xff', { material = 2, detail = 'd\\xff' })", "7"},
  };
  // The cases share one engine and one log, so their order here is the order of the lines expected
  // below. A new case needs its line at the same place.
  for (const auto& [call, want] : cases) {
    SCOPED_TRACE(call);
    EXPECT_EQ(eval(vm, with_players(call)), want);
  }
  // The gives of nothing, by zero count, zero units or material 0, have no line here, nor does the
  // container_give of 0 units. In the names ending in a raw byte, the space after `\xff` is
  // needed: C++ would take the letters of `aaaa` as further hex digits of the escape.
  const std::vector<std::string> want_calls = {
      "contents 1111 player:main",
      "contents aaaa chest",
      "give 1111 player:main 2 m2 u54 shape - detail x cells -",
      "give 1111 bag any m2 u5 shape - detail - cells -",
      "held 1111",
      "slot 1111 bag 1",
      "take 1111 player:main 1 m2 u18 shape 0x1ff detail - cells - want 18",
      "take 1111 player:main any m0 u0 shape - detail - cells - want 0",
      "tool 1111",
      "set_tool 1111 hand",
      "set_tool 1111 m:axe",
      "ensure c 256",
      "open c aaaa",
      "close c aaaa",
      "slots c",
      "remove c",
      "holder c",
      "names x",
      "container_give c 0 m2 u9 shape - detail - cells -",
      "container_take c any m2 u27 shape - detail  cells - want 27",
      "open c\xff aaaa",
      "container_take c\xff any m2 u27 shape - detail d\xff cells - want 27",
  };
  // Comparing the whole list also catches extra, missing or reordered calls, which a search for
  // single lines would miss.
  EXPECT_EQ(rec->calls, want_calls);
}

// A plan of `stone` whole blocks along x, then one block of 9 stone cells beside a glass cell.
plan::Plan sample_plan() {
  // Three by two by one, larger than the two blocks filled, so the summary's `size` must come from
  // these dimensions and not from the occupied blocks.
  plan::Plan p{.w = 3, .h = 2, .d = 1};
  // 0x7FFFFFF has all 27 bits set, a whole block. The check is non-fatal because this function
  // returns a value, which rules out ASSERT.
  EXPECT_TRUE(p.set(0, 0, 0, "m:stone", 0x7FFFFFF));
  EXPECT_TRUE(p.set(1, 0, 0, "m:stone", 0x1FF));
  // Bit 9 is the first one free above the stone's bits 0 to 8, so the two materials share the
  // block without overlapping.
  EXPECT_TRUE(p.set(1, 0, 0, "m:glass", 0x200));
  return p;
}

// The steps build on each other: the plan captured first is listed, stamped and at last forgotten,
// so moving a line changes what later ones see.
TEST(PlanFunctions, SummariesRefusalsAndOwnership) {
  auto vm = test::make_engine();
  ASSERT_TRUE(test::load(vm, "m", ""));
  ASSERT_TRUE(test::load(vm, "other", ""));
  auto plans = std::make_shared<FakePlans>();
  plans->captured = sample_plan();
  vm.set_plan_access(plans);

  // Materials are counted in cells, not blocks: 27 + 9 = 36 of stone and 1 of glass, spread over 2
  // blocks.
  const char* summary = "{blocks=2,materials={m:glass=1,m:stone=36},size={x=3,y=2,z=1}}";
  // The corners are given high to low on purpose. They must reach the service unsorted, as the
  // call log below shows, and the domain is taken from the first corner alone.
  EXPECT_EQ(eval(vm,
                 "game.plans.capture('hut', { x = 5, y = 6, z = 7, domain = 'dun/a' }, "
                 "{ x = 1, y = 2, z = 3, domain = 'ignored' })"),
            summary);
  EXPECT_EQ(eval(vm, "game.plans.info('hut')"), summary);
  EXPECT_EQ(eval(vm, "game.plans.list()"), "[hut]");
  // Another mod sees none of it.
  EXPECT_EQ(eval(vm, "game.plans.info('hut')", "other"), "nil");
  EXPECT_EQ(eval(vm, "game.plans.list()", "other"), "{}");
  // The false answer must also mean that nothing was removed; the stamp by the owning mod further
  // down would fail if it had been.
  EXPECT_EQ(eval(vm, "game.plans.forget('hut')", "other"), "false");
  EXPECT_EQ(eval(vm, "game.plans.stamp('hut', { x = 0, y = 0, z = 0 })", "other"), "false");

  // Rooted outside the world's blocks: nothing is asked of the service.
  EXPECT_EQ(eval(vm, "game.plans.stamp('hut', { x = -1, y = 60000, z = 3 })"), "false");
  EXPECT_EQ(eval(vm, "game.plans.stamp('hut', { x = -60001, y = 2, z = 3, domain = 'gone' })"), "false");
  // A negative x is valid in itself; the refusals above come from coordinates too far out. With no
  // domain given, the log shows `overworld`.
  EXPECT_EQ(eval(vm, "game.plans.stamp('hut', { x = -1, y = 2, z = 3 })"), "true");
  // A name with no stored plan gives false without reaching the service's stamp, as the log below
  // has no line for it.
  EXPECT_EQ(eval(vm, "game.plans.stamp('never', { x = 0, y = 0, z = 0 })"), "false");
  EXPECT_EQ(eval(vm, "game.plans.forget('never')"), "false");
  EXPECT_EQ(eval(vm, "game.plans.forget('hut')"), "true");
  EXPECT_EQ(eval(vm, "game.plans.info('hut')"), "nil");
  // Checked before the refusals, since each capture from here on would add a line. One capture and
  // one stamp are all that reached the service; the plan is stamped with its 3 entries.
  EXPECT_EQ(plans->calls,
            (std::vector<std::string>{"capture dun/a 5,6,7 1,2,3", "stamp m overworld -1,2,3 3 entries"}));

  // Every refusal of the service, and a failed save.
  const std::pair<plan::PlanErrorKind, const char*> refusals[] = {
      {plan::PlanErrorKind::TooBig, "too big"},       {plan::PlanErrorKind::TooManyBlocks, "too many blocks"},
      {plan::PlanErrorKind::NotLoaded, "not loaded"}, {plan::PlanErrorKind::NoWorld, "no world"},
      {plan::PlanErrorKind::OutOfBounds, "refused"},  {plan::PlanErrorKind::PaletteFull, "refused"},
  };
  // Each kind gives nil and a short reason. OutOfBounds and PaletteFull share the text `refused`,
  // so a script can't tell those two apart.
  for (const auto& [kind, text] : refusals) {
    SCOPED_TRACE(text);
    plans->refusal = plan::PlanError{.kind = kind};
    EXPECT_EQ(eval(vm, "game.plans.capture('shed', { x = 0, y = 0, z = 0 }, { x = 1, y = 1, z = 1 })"),
              std::string("nil ") + text);
  }
  // Needed before testing saves: with a refusal still set, capture would fail first and save would
  // never be called.
  plans->refusal.reset();
  plans->saves = false;
  // `unsaved` still has its default value here, which gives the plain text without any numbers.
  EXPECT_EQ(eval(vm, "game.plans.capture('shed', { x = 0, y = 0, z = 0 }, { x = 1, y = 1, z = 1 })"),
            "nil not saved");
  // The quota's refusals say how full the mod's plans are.
  const std::pair<plan::Unsaved, const char*> full[] = {
      {{plan::Unsaved::Kind::TooMany, "m", 257, 256}, "nil mod `m`: plans are full (257 plans of 256)"},
      {{plan::Unsaved::Kind::TooBig, "m", 4194400, 4194304},
       "nil mod `m`: plans are full (4194400 bytes of 4194304)"},
  };
  // The kind decides the unit in the message, plans or bytes, and the mod name and both numbers
  // are taken from the value the store returned.
  for (const auto& [unsaved, text] : full) {
    plans->unsaved = unsaved;
    EXPECT_EQ(eval(vm, "game.plans.capture('shed', { x = 0, y = 0, z = 0 }, { x = 1, y = 1, z = 1 })"), text);
  }
  // `hut` was forgotten earlier and no `shed` was ever saved, so a capture that fails to save must
  // leave no trace in the list.
  EXPECT_EQ(eval(vm, "game.plans.list()"), "{}");

  // A name is bounded where a plan is made: a plan an older world stored under a longer name, or
  // one that is not UTF-8, is still read, stamped and forgotten by it.
  plans->saves = true;
  for (const std::string& name : {std::string(300, 'p'), std::string("p\xff")}) {
    SCOPED_TRACE(name.size());
    // Written straight into the map, because game.plans.capture refuses both names: one is over
    // 256 bytes, the other is not UTF-8.
    plans->stored[{"m", name}] = sample_plan();
    // The Lua expression must produce exactly the bytes of `name`, or the lookups would miss. The
    // length tells the two cases apart, 300 bytes against 2.
    const std::string lua = name.size() == 300 ? "string.rep('p', 300)" : "'p\\xff'";
    EXPECT_EQ(eval(vm, "game.plans.info(" + lua + ")"), summary);
    EXPECT_EQ(eval(vm, "game.plans.stamp(" + lua + ", { x = 0, y = 0, z = 0 })"), "true");
    // Only the count is compared, which avoids dumping a long or non-UTF-8 name. It also shows
    // that the previous round's forget removed its plan.
    EXPECT_EQ(eval(vm, "#game.plans.list()"), "1");
    EXPECT_EQ(eval(vm, "game.plans.forget(" + lua + ")"), "true");
  }
  // 256 bytes is the longest name accepted; the argument error test covers 257. This works only
  // because `refusal` was reset and `saves` set back to true above.
  EXPECT_EQ(
      eval(vm, "game.plans.capture(string.rep('p', 256), { x = 0, y = 0, z = 0 }, { x = 1, y = 1, z = 1 })"),
      summary);
}

}  // namespace
}  // namespace ostrel_core::script::lua_vm
