// The runtime `game` functions over fake services: the frame (constants, empty answers, slots
// filled late, poisoned slots), set_block, the fluid and light functions.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "script/lua_vm/slots.hpp"
#include "script/runtime_eval.hpp"
#include "script/runtime_fakes.hpp"
#include "script/terrain_lua.hpp"

namespace ostrel_core::script::lua_vm {
namespace {

using coords::BlockPos;
using test::run;

using test::eval;
using test::kDump;

// No service is installed here, so this pins what a mod reads while init.lua runs in an otherwise
// empty engine: nil for a block, an empty table for fluid, zero light, false from the writes.
// `tostring` wraps the answers that may be nil, because a nil inside a table constructor would
// leave a hole in the list. `select("#", ...)` counts results, so its 0 says that `storage.set`
// returns nothing at all rather than a nil.
TEST(RuntimeFrame, ConstantsAndEmptyAnswersFromTheFirstLineOfInit) {
  auto vm = test::make_engine();
  // The kDump text goes in front because the init code calls `dump` in the same chunk. `seen` is
  // left global so that the later `run` can fetch it from the mod's environment.
  const std::string init = std::string(test::kDump) + R"(
    local at = { x = 1, y = 2, z = 3 }
    seen = dump({ game.CHUNK_BLOCKS, game.UNITS_PER_BLOCK, game.OCCUPANCY_FULL, game.ITEMS_PER_STACK,
                  game.AIR, game.mod_id, tostring(game.get_block(at)), game.set_block(at, "m:stone"), game.get_fluid(at),
                  game.set_fluid(at, {}), tostring(game.fluid_id("water")), game.get_light(at),
                  tostring(game.storage.get("k")), select("#", game.storage.set("k", {})),
                  game.storage.keys(), math.type(game.OCCUPANCY_FULL) })
  )";
  ASSERT_TRUE(test::load(vm, "m", init));
  // OCCUPANCY_FULL has one bit for each of 27 cells: 2^27 - 1 = 134217727. The last entry checks
  // that it is a Lua integer, since a float of the same value would also compare equal in Lua.
  EXPECT_EQ(run(vm, "m", "return seen"),
            "[16,27,134217727,90,0,m,nil,false,{empty=true,volume=0},false,nil,{b=0,g=0,r=0,sun=0},nil,0,{},"
            "integer]");
  // Each mod's own id.
  ASSERT_TRUE(test::load(vm, "other", ""));
  EXPECT_EQ(eval(vm, "game.mod_id", "other"), "other");
}

TEST(RuntimeFrame, AServiceInstalledAfterTheLoadIsSeen) {
  auto vm = test::make_engine();
  // `get` keeps the function itself, taken while the fluid slot is still empty. Going through
  // `game` at call time would not show whether a captured function sees later changes.
  ASSERT_TRUE(test::load(vm, "m", "get = game.get_fluid"));
  auto fluids = std::make_shared<test::FakeFluids>();
  // The Lua position below names no domain, so its read must land under "overworld". In
  // `Fluid::of(2, 18)` the first number is the fluid id and the second the volume, as the answer
  // shows.
  fluids->states[{"overworld", BlockPos{1, 2, 3}}] = fluid::Fluid::of(2, 18);
  vm.set_fluid_access(fluids);
  // The function captured during init.lua reaches the service installed since.
  EXPECT_EQ(eval(vm, "get({ x = 1, y = 2, z = 3 })"), "{empty=false,fluid=2,volume=18}");
}

// Each row poisons one slot and then makes one call. Nothing is installed in these engines, so an
// error instead of the usual empty answer shows that poison is noticed before the "no service"
// case is answered.
TEST(RuntimeFrame, PoisonedSlotsRefuseWithTheirTexts) {
  struct Case {
    const char* name;
    // Runs after the load, so that the call in `code` is the first one to meet the poisoned slot.
    std::function<void(LuaVm&)> poison;
    const char* code;
    // The whole answer as text; `eval` reports a raised Lua error with "error: " in front, so
    // refusals and plain results share this one field.
    const char* want;
  };
  // The two edit queue rows fix an order: with a valid call the poison is reported, but with mask
  // 0 the mask error comes first, so arguments are checked before the queue is touched. The
  // storage texts say "the simulation panicked" where the others say "the simulation thread
  // panicked"; the comparison is exact, so that difference has to be kept.
  const Case cases[] = {
      {"world lease", [](LuaVm& vm) { vm.slots().sight->poison(); },
       "game.get_block({ x = 0, y = 0, z = 0 })",
       "error: the world lease is poisoned; the simulation thread panicked"},
      {"edit queue", [](LuaVm& vm) { vm.slots().world_edit->poison(); },
       "game.set_block({ x = 0, y = 0, z = 0 }, 'm:stone')",
       "error: the edit queue is poisoned; the simulation thread panicked"},
      {"a bad mask first", [](LuaVm& vm) { vm.slots().world_edit->poison(); },
       "game.set_block({ x = 0, y = 0, z = 0 }, 'm:stone', 0)",
       "error: set_block: occupancy 0x0 is not a 27-bit mask with a cell in it"},
      {"fluid read", [](LuaVm& vm) { vm.slots().fluids->poison(); },
       "game.get_fluid({ x = 0, y = 0, z = 0 })",
       "error: the fluid store is poisoned; the simulation thread panicked"},
      {"fluid write", [](LuaVm& vm) { vm.slots().fluids->poison(); },
       "game.set_fluid({ x = 0, y = 0, z = 0 }, { fluid = 'm:water' })",
       "error: the fluid store is poisoned; the simulation thread panicked"},
      {"light", [](LuaVm& vm) { vm.slots().light->poison(); }, "game.get_light({ x = 0, y = 0, z = 0 })",
       "error: the light store is poisoned; the simulation thread panicked"},
      {"storage get", [](LuaVm& vm) { vm.slots().storage->poison(); }, "game.storage.get('k')",
       "error: the mod storage is poisoned; the simulation panicked"},
      {"storage set", [](LuaVm& vm) { vm.slots().storage->poison(); }, "game.storage.set('k', {})",
       "error: the mod storage is poisoned; the simulation panicked"},
      {"storage keys", [](LuaVm& vm) { vm.slots().storage->poison(); }, "game.storage.keys()",
       "error: the mod storage is poisoned; the simulation panicked"},
      // A poisoned domain registry answers as an empty one: it stops no write.
      {"domain registry", [](LuaVm& vm) { vm.slots().domains->poison(); },
       "game.set_fluid({ x = 0, y = 0, z = 0 }, { volume = 0 })", "false"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new engine per row, because a slot poisoned by one row would spill into the next.
    auto vm = test::make_engine();
    ASSERT_TRUE(test::load(vm, "m", ""));
    c.poison(vm);
    EXPECT_EQ(eval(vm, c.code), c.want);
  }
}

TEST(RuntimeFrame, AModStoppedAtItsMemoryLimitWhileAnAnswerIsBuiltLeavesTheSlotWorking) {
  // A budget that pays for the collector's cycles over the growing hoard until the limit stops it.
  auto vm = test::make_engine(32ull << 20, 200'000'000);
  auto fluids = std::make_shared<test::FakeFluids>();
  // The answer has to be a real table with a fluid in it, so that building it allocates memory and
  // the limit can strike inside `get_fluid`.
  fluids->states[{"overworld", BlockPos{0, 0, 0}}] = fluid::Fluid::of(1, 5);
  // The global `hoard` keeps a reference to each answer, so the collector can free none of them.
  // The loop has no exit of its own; only a limit can end the tick. With 32 << 20 the memory limit
  // is 33554432 bytes.
  ASSERT_TRUE(test::load(vm, "hog", R"(
    hoard = {}
    game.register_on_tick(function()
      local at = { x = 0, y = 0, z = 0 }
      while true do hoard[#hoard + 1] = game.get_fluid(at) end
    end)
  )"));
  ASSERT_TRUE(test::load(vm, "reader", ""));
  // Both mods are loaded before the freeze, which closes registration. The fluid service can still
  // be installed after it, as the next line does.
  ASSERT_TRUE(vm.freeze());
  vm.set_fluid_access(fluids);
  // The tick itself succeeds even though a mod fails in it: the failure comes back as an entry in
  // the returned list, which is why the value is checked first and its size afterwards.
  auto ticked = vm.tick(1);
  ASSERT_TRUE(ticked.has_value());
  ASSERT_EQ(ticked->size(), 1u);
  EXPECT_EQ((*ticked)[0].mod_id, "hog");
  // The kind matters as much as the failure. An exhausted instruction budget would also stop the
  // loop, but would not show that an allocation failed while an answer was being built.
  EXPECT_EQ((*ticked)[0].error.kind(), vm::ScriptErrorKind::OutOfMemory);
  // An error that leaves `get_fluid` halfway must not be taken for a panic of the simulation. If
  // it marked the slot, later fluid calls would get the poison text pinned in
  // PoisonedSlotsRefuseWithTheirTexts.
  EXPECT_FALSE(vm.slots().fluids->poisoned());
  // Asked as `reader`, because one mod running out of memory must not cost another mod the fluid
  // store.
  EXPECT_EQ(eval(vm, "game.get_fluid({ x = 0, y = 0, z = 0 })", "reader"), "{empty=false,fluid=1,volume=5}");
}

// ---- get_block --------------------------------------------------------------------------------

TEST(GetBlock, ReadsUniformAndMixedBlocks) {
  auto vm = test::make_engine();
  ASSERT_TRUE(test::load(vm, "m", ""));
  auto sight = std::make_shared<test::FakeSight>();
  // `{}` zeroes the cells, so the ones not set below count as air. Index i in this array is bit i
  // of the occupancy and element i + 1 of the Lua list.
  block::Cells two{};
  two[0] = 7;
  two[26] = 9;
  two[13] = 9;
  // A `Block` holds one material and its mask: 0x7FFFFFF is all 27 cells, 511 the lowest nine.
  // `Mixed` holds only cells, so its occupancy has to be derived from the cells that are not 0.
  // Position 0,0,0 appears in two domains with different content, which shows that the domain is
  // part of the key.
  sight->blocks = {{{"overworld", BlockPos{0, 0, 0}}, sight::Block{0, 0}},
                   {{"overworld", BlockPos{1, 0, 0}}, sight::Block{7, 0x7FFFFFF}},
                   {{"overworld", BlockPos{2, 0, 0}}, sight::Block{7, 511}},
                   {{"overworld", BlockPos{3, 0, 0}}, sight::Mixed{two}},
                   {{"dun/a", BlockPos{0, 0, 0}}, sight::Block{9, 0x7FFFFFF}}};
  vm.set_sight_access(sight);
  // Builds the list for the mixed block: 7 first, 9 at indexes 13 and 26, and 0 elsewhere, 27
  // entries in all.
  std::string cells = "[7";
  for (int i = 1; i < 27; ++i) cells += i == 13 || i == 26 ? ",9" : ",0";
  cells += "]";
  // A uniform block answers with `material`, a mixed one with `cells` and no `material`, and both
  // carry `occupancy`. For the mixed block that is 1 + 8192 + 67108864 = 67117057. A fractional
  // coordinate is accepted and cut to a whole block, while a text is refused.
  const std::pair<const char*, std::string> cases[] = {
      {"{ x = 0, y = 0, z = 0 }", "{material=0,occupancy=0}"},
      {"{ x = 1, y = 0, z = 0 }", "{material=7,occupancy=134217727}"},
      {"{ x = 2, y = 0, z = 0 }", "{material=7,occupancy=511}"},
      {"{ x = 3, y = 0, z = 0 }",
       "{cells=" + cells + ",occupancy=" + std::to_string(1 | 1 << 13 | 1 << 26) + "}"},
      {"{ x = 0, y = 0, z = 0, domain = 'dun/a' }", "{material=9,occupancy=134217727}"},
      {"{ x = 0, y = 0, z = 0, domain = '' }", "{material=0,occupancy=0}"},
      {"{ x = 4, y = 0, z = 0 }", "nil"},  // not resident: nil, never air
      {"{ x = 0, y = 0, z = 0, domain = 'nowhere' }", "nil"},
      {"{ x = 0, y = 0, z = 0.5 }", "{material=0,occupancy=0}"},
      {"{ x = 0, y = 0, z = 'a' }", "error: get_block: bad field `z` (expected integer, got string)"},
      {"5", "error: bad argument #1 to 'get_block' (expected table, got integer)"},
  };
  // The first member is pasted in as the raw argument, which is what lets the last row pass a
  // plain 5 where a table belongs.
  for (const auto& [pos, want] : cases) {
    SCOPED_TRACE(pos);
    EXPECT_EQ(eval(vm, std::string("game.get_block(") + pos + ")"), want);
  }
  // A world not lent at this moment reads as no world.
  sight->lent = false;
  // The same position answered with material 7 above, so the nil here can only come from `lent`.
  EXPECT_EQ(eval(vm, "game.get_block({ x = 1, y = 0, z = 0 })"), "nil");
}

// ---- set_block --------------------------------------------------------------------------------

TEST(SetBlock, WritesGoToTheOperationTheMaskAndMergeChoose) {
  // One row is one call of `set_block` against its own recording queue, checked both for what Lua
  // gets back and for what the queue was asked to do.
  struct Case {
    // The complete argument list as Lua source, so a row can also leave arguments out or pass
    // wrong types.
    const char* code;
    const char* answer;
    const char* call;  // "" when nothing reaches the queue
  };
  // No mask or a full mask becomes `set_block`, and `merge` then changes nothing. A smaller mask
  // becomes `set_partial`, or `merge_partial` when `merge` is true in Lua's sense, where 0 counts
  // as true. Coordinates are cut toward zero, so -1.5 gives -1. Range errors come in two layers:
  // 2^27 fits 32 bits but has no cell (0x8000000), while -1 and 2^32 already fail the conversion.
  // Likewise y = 2^31 is an error, but z = 2^31 - 1 fits and is merely outside the world, hence
  // false.
  const Case cases[] = {
      {"{ x = 1, y = 2, z = 3 }, 'm:stone'", "true", "set_block overworld 1,2,3 m:stone"},
      {"{ x = 1, y = 2, z = 3 }, 'engine:air'", "true", "set_block overworld 1,2,3 engine:air"},
      {"{ x = 1, y = 2, z = 3 }, 'm:stone', game.OCCUPANCY_FULL, { merge = true }", "true",
       "set_block overworld 1,2,3 m:stone"},
      {"{ x = 1, y = 2, z = 3 }, 'm:stone', 16", "true", "set_partial overworld 1,2,3 m:stone 0x10"},
      {"{ x = 1, y = 2, z = 3 }, 'm:stone', 16, { merge = false }", "true",
       "set_partial overworld 1,2,3 m:stone 0x10"},
      {"{ x = 1, y = 2, z = 3 }, 'm:stone', 16, { merge = true }", "true",
       "merge_partial overworld 1,2,3 m:stone 0x10"},
      {"{ x = 1, y = 2, z = 3 }, 'm:stone', 16, { merge = 0 }", "true",
       "merge_partial overworld 1,2,3 m:stone 0x10"},
      {"{ x = 1.5, y = -1.5, z = 59999, domain = '' }, 'm:stone'", "true",
       "set_block overworld 1,-1,59999 m:stone"},
      {"{ x = -60000, y = 0, z = 0, domain = 'dun/a' }, 'm:stone'", "true",
       "set_block dun/a -60000,0,0 m:stone"},
      // Outside the world's blocks -60000..=59999 nothing is written, whatever the domain.
      {"{ x = 1, y = 2, z = 60000 }, 'm:stone'", "false", ""},
      {"{ x = -60001, y = 0, z = 0, domain = 'dun/gone' }, 'm:stone'", "false", ""},
      {"{ x = 0, y = 100000, z = 0 }, 'm:stone', 16, { merge = true }", "false", ""},
      {"{ x = 1.5, y = -1.5, z = 2^31 - 1 }, 'm:stone', 16", "false", ""},
      {"{ x = 0, y = 0, z = 0 }, 'm:stone', 0",
       "error: set_block: occupancy 0x0 is not a 27-bit mask with a cell in it", ""},
      {"{ x = 0, y = 0, z = 0 }, 'm:stone', 2^27",
       "error: set_block: occupancy 0x8000000 is not a 27-bit mask with a cell in it", ""},
      {"{ x = 0, y = 0, z = 0 }, 'm:stone', -1",
       "error: bad argument #3 to 'set_block' (-1 is out of range for an unsigned 32-bit integer)", ""},
      {"{ x = 0, y = 0, z = 0 }, 'm:stone', 2^32",
       "error: bad argument #3 to 'set_block' (4294967296 is out of range for an unsigned 32-bit integer)",
       ""},
      {"{ x = 0/0, y = 0, z = 0 }, 'm:stone'",
       "error: set_block: bad field `x` (NaN is out of range for a signed 32-bit integer)", ""},
      {"{ x = 0, y = 2^31, z = 0 }, 'm:stone'",
       "error: set_block: bad field `y` (2147483648 is out of range for a signed 32-bit integer)", ""},
      {"{ x = 0, y = 0, z = '5' }, 'm:stone'",
       "error: set_block: bad field `z` (expected integer, got string)", ""},
      {"{ x = 0, z = 0 }, 'm:stone'", "error: set_block: bad field `y` (expected integer, got nil)", ""},
      {"{ x = 0, y = 0, z = 0, domain = {} }, 'm:stone'",
       "error: set_block: bad field `domain` (expected string, got table)", ""},
      {"nil, 'm:stone'", "error: bad argument #1 to 'set_block' (expected table, got nil)", ""},
      {"{ x = 0, y = 0, z = 0 }, {}", "error: bad argument #2 to 'set_block' (expected string, got table)",
       ""},
      {"{ x = 0, y = 0, z = 0 }, 'm:stone', 16, 5",
       "error: bad argument #4 to 'set_block' (expected table, got integer)", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    auto vm = test::make_engine();
    ASSERT_TRUE(test::load(vm, "m", ""));
    // The queue is new for each row as well, so `calls` holds only what this row caused.
    auto edits = std::make_shared<test::FakeEdits>();
    vm.set_world_edit(edits);
    EXPECT_EQ(eval(vm, std::string("game.set_block(") + c.code + ")"), c.answer);
    // An empty `call` must become an empty list, not a list with one empty string, or the rows
    // that expect no request would fail.
    const std::vector<std::string> want =
        *c.call == '\0' ? std::vector<std::string>{} : std::vector<std::string>{c.call};
    // Comparing the whole list also catches a second request, for instance a full write followed
    // by a partial one.
    EXPECT_EQ(edits->calls, want);
  }
}

// The number register_block and get_block give names its block, so a mod can write back what it
// read; 0 is air, and a number no block has writes nothing.
TEST(SetBlock, TakesTheMaterialNumberOfABlock) {
  struct Case {
    // Lua source for the second argument and whatever follows it; the row "stone, 16" passes a
    // mask too.
    const char* block;
    const char* answer;
    const char* call;  // "" when nothing reaches the queue
  };
  // A number that fits 16 bits but belongs to no block, here 9 or 1, answers false. One that does
  // not fit, such as 70000 (the top is 65535) or -1, is an argument error. `stone + 0.0` is a
  // float with a whole value and is taken like the integer.
  const Case cases[] = {
      {"stone", "true", "set_block overworld 1,2,3 m:stone"},
      {"stone + 0.0", "true", "set_block overworld 1,2,3 m:stone"},
      {"game.get_block_id('m:glass')", "true", "set_block overworld 1,2,3 m:glass"},
      {"game.AIR", "true", "set_block overworld 1,2,3 engine:air"},
      {"stone, 16", "true", "set_partial overworld 1,2,3 m:stone 0x10"},
      {"9", "false", ""},
      {"1", "false", ""},
      {"70000",
       "error: bad argument #2 to 'set_block' (70000 is out of range for an unsigned 16-bit integer)", ""},
      {"-1", "error: bad argument #2 to 'set_block' (-1 is out of range for an unsigned 16-bit integer)", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.block);
    auto vm = test::make_engine();
    // The global `stone` keeps the number that `register_block` returned, so the rows do not
    // depend on which number the engine hands out. `glass` is found by name through `get_block_id`
    // instead.
    ASSERT_TRUE(test::load(vm, "m",
                           "stone = game.register_block({ id = 'stone' })\n"
                           "game.register_block({ id = 'glass' })"));
    auto edits = std::make_shared<test::FakeEdits>();
    vm.set_world_edit(edits);
    EXPECT_EQ(eval(vm, std::string("game.set_block({ x = 1, y = 2, z = 3 }, ") + c.block + ")"), c.answer);
    const std::vector<std::string> want =
        *c.call == '\0' ? std::vector<std::string>{} : std::vector<std::string>{c.call};
    EXPECT_EQ(edits->calls, want);
  }
}

// Pairs the case of no queue with that of a queue that says no; a mod sees false in both.
TEST(SetBlock, AnswersTheQueueAndFalseWithoutOne) {
  auto vm = test::make_engine();
  ASSERT_TRUE(test::load(vm, "m", ""));
  EXPECT_EQ(eval(vm, "game.set_block({ x = 0, y = 0, z = 0 }, 'm:stone', 16)"), "false");
  // Still no queue, yet the bad mask is an error rather than false: the argument check does not
  // depend on a service being there.
  EXPECT_EQ(eval(vm, "game.set_block({ x = 0, y = 0, z = 0 }, 'm:stone', 2^27)"),
            "error: set_block: occupancy 0x8000000 is not a 27-bit mask with a cell in it");
  auto edits = std::make_shared<test::FakeEdits>();
  edits->answer = false;  // a full queue or an unknown name
  vm.set_world_edit(edits);
  EXPECT_EQ(eval(vm, "game.set_block({ x = 0, y = 0, z = 0 }, 'm:nothing')"), "false");
  // One recorded call shows that the false was the queue's own answer. A check that stopped the
  // write earlier would have left the list empty.
  EXPECT_EQ(edits->calls.size(), 1u);
}

// ---- Fluid and light --------------------------------------------------------------------------

struct FluidWorld {
  // Members are initialised in the order they are declared and before the constructor body, so the
  // engine and both fakes exist when the body connects them.
  LuaVm vm = test::make_engine();
  // Shared with the engine, so a test can seed states before a call and inspect states and the
  // write count after it.
  std::shared_ptr<test::FakeFluids> fluids = std::make_shared<test::FakeFluids>();
  std::shared_ptr<test::FakeDomains> domains = std::make_shared<test::FakeDomains>();

  FluidWorld() {
    // EXPECT and not ASSERT, because a failing ASSERT returns from the function, which googletest
    // does not allow in a constructor.
    EXPECT_TRUE(test::load(vm, "m", ""));
    fluids->ids = {{"m:water", 2}, {"other:lava", 3}};
    // "dun/gone" is left out on purpose; the tests use it as the domain that is not live.
    domains->live = {"overworld", "dun/a"};
    vm.set_fluid_access(fluids);
    vm.set_domain_access(domains);
  }
  // The state stored for a block, or the empty fluid when there is none, so a missing entry and a
  // cleared block look alike to the caller.
  fluid::Fluid at(std::string domain, BlockPos p) const {
    // `find` adds no entry, which `operator[]` would do; a look at a block therefore leaves
    // `states` as the test made it.
    auto it = fluids->states.find({std::move(domain), p});
    return it == fluids->states.end() ? fluid::Fluid{} : it->second;
  }
};

TEST(FluidFunctions, ReadsAnswerVolumeEmptyAndFluid) {
  FluidWorld w;
  w.fluids->states[{"overworld", BlockPos{1, 2, 3}}] = fluid::Fluid::of(2, 18);
  // Id 15 is not among the registered `ids`, so this also shows that a read passes on the stored
  // number without needing a name for it.
  w.fluids->states[{"dun/a", BlockPos{1, 2, 3}}] = fluid::Fluid::of(15, 27);
  EXPECT_EQ(eval(w.vm, "game.get_fluid({ x = 1, y = 2, z = 3 })"), "{empty=false,fluid=2,volume=18}");
  EXPECT_EQ(eval(w.vm, "game.get_fluid({ x = 1, y = 2, z = 3, domain = 'dun/a' })"),
            "{empty=false,fluid=15,volume=27}");
  // One block further along z nothing is stored. The answer then has no `fluid` key at all, and
  // `volume` is still there as 0.
  EXPECT_EQ(eval(w.vm, "game.get_fluid({ x = 1, y = 2, z = 4 })"), "{empty=true,volume=0}");
  EXPECT_EQ(eval(w.vm, "game.get_fluid({ x = 1, y = 2 })"),
            "error: get_fluid: bad field `z` (expected integer, got nil)");
}

// Besides the answer, each row checks the state left behind, so a refused spec that had already
// changed the block would be noticed.
TEST(FluidFunctions, WritesTheStateTheSpecNames) {
  struct Case {
    const char* spec;
    const char* answer;
    std::uint16_t state;  // the block's state afterwards
  };
  // Volume 27 is a full block. It is used when the volume is absent, not a number, negative or
  // above 27, and 3.7 is cut to 3. `volume = 0` clears before `fluid` is looked at, so even a
  // table there goes unnoticed. Writing the state that is already present answers false, which
  // makes true mean "changed". The refused specs leave the starting state of fluid 2 with volume
  // 9.
  const Case cases[] = {
      {"{ fluid = 'm:water', volume = 5 }", "true", fluid::Fluid::of(2, 5).bits},
      {"{ fluid = 'm:water' }", "true", fluid::Fluid::of(2, 27).bits},
      {"{ fluid = 'm:water', volume = 40 }", "true", fluid::Fluid::of(2, 27).bits},
      {"{ fluid = 'm:water', volume = -1 }", "true", fluid::Fluid::of(2, 27).bits},
      {"{ fluid = 'm:water', volume = {} }", "true", fluid::Fluid::of(2, 27).bits},
      {"{ fluid = 'other:lava', volume = 3.7 }", "true", fluid::Fluid::of(3, 3).bits},
      {"{ volume = 0 }", "true", 0},
      {"{ volume = 0, fluid = {} }", "true", 0},
      {"{ fluid = 'm:water', volume = 9 }", "false", fluid::Fluid::of(2, 9).bits},  // the same state
      {"{ fluid = 'water' }", "error: set_fluid: no fluid registered as `water`",
       fluid::Fluid::of(2, 9).bits},
      {"{ volume = 4 }",
       "error: set_fluid: missing required field `fluid`. Name the registered fluid to place, or pass "
       "`volume = "
       "0` to clear.",
       fluid::Fluid::of(2, 9).bits},
      {"{ fluid = 7 }",
       "error: set_fluid: missing required field `fluid`. Name the registered fluid to place, or pass "
       "`volume = "
       "0` to clear.",
       fluid::Fluid::of(2, 9).bits},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.spec);
    FluidWorld w;
    // Starting from a filled block lets the rows tell "cleared" from "untouched"; on an empty
    // block both would read as 0.
    w.fluids->states[{"overworld", BlockPos{1, 2, 3}}] = fluid::Fluid::of(2, 9);
    EXPECT_EQ(eval(w.vm, std::string("game.set_fluid({ x = 1, y = 2, z = 3 }, ") + c.spec + ")"), c.answer);
    EXPECT_EQ(w.at("overworld", {1, 2, 3}).bits, c.state);
  }
}

TEST(FluidFunctions, ADomainThatIsNotLiveGetsNoFluidState) {
  FluidWorld w;
  EXPECT_EQ(eval(w.vm, "game.set_fluid({ x = 0, y = 0, z = 0, domain = 'dun/gone' }, { fluid = 'm:water' })"),
            "false");
  // The counter is checked as well as the answer, because a write that reached the store and was
  // then answered with false would look the same to the mod.
  EXPECT_EQ(w.fluids->writes, 0);
  // Bad arguments are refused there all the same.
  EXPECT_EQ(eval(w.vm, "game.set_fluid({ x = 0, y = 0, z = 0, domain = 'dun/gone' }, { fluid = 'water' })"),
            "error: set_fluid: no fluid registered as `water`");
  // The same call in a live domain succeeds, so the earlier false was due to the domain and not to
  // the spec.
  EXPECT_EQ(eval(w.vm, "game.set_fluid({ x = 0, y = 0, z = 0, domain = 'dun/a' }, { fluid = 'm:water' })"),
            "true");
  // The count is 1 after three calls: neither the dead domain nor the unknown name reached the
  // store.
  EXPECT_EQ(w.fluids->writes, 1);
}

TEST(FluidFunctions, NothingIsWrittenOutsideTheWorld) {
  // 60000 and -60001 are the first blocks outside on either side. The last entry is both outside
  // the world and in a domain that is not live, with a coordinate that still fits a signed 32-bit
  // integer, so it is answered with false and not with a range error.
  const char* kOutside[] = {"{ x = 100000, y = 0, z = 0 }", "{ x = 0, y = -60001, z = 0 }",
                            "{ x = 0, y = 0, z = 60000 }",
                            "{ x = 0, y = 0, z = 2^31 - 1, domain = 'dun/gone' }"};
  for (const char* at : kOutside) {
    SCOPED_TRACE(at);
    FluidWorld w;
    EXPECT_EQ(eval(w.vm, std::string("game.set_fluid(") + at + ", { fluid = 'm:water' })"), "false");
    // Clearing is refused as well. It gets its own call because `volume = 0` needs no fluid name
    // and so differs from a placing write.
    EXPECT_EQ(eval(w.vm, std::string("game.set_fluid(") + at + ", { volume = 0 })"), "false");
    EXPECT_EQ(w.fluids->writes, 0);
    EXPECT_TRUE(w.fluids->states.empty());
    // Bad arguments are refused there all the same.
    EXPECT_EQ(eval(w.vm, std::string("game.set_fluid(") + at + ", { fluid = 'water' })"),
              "error: set_fluid: no fluid registered as `water`");
  }
  // The last block on each side takes its fluid.
  FluidWorld w;
  // 59999 and -60000 are the outermost blocks still inside. Together with the rows above this
  // fixes the limits exactly, so an off-by-one on either side fails here.
  EXPECT_EQ(eval(w.vm, "game.set_fluid({ x = 59999, y = -60000, z = 59999 }, { fluid = 'm:water' })"),
            "true");
  EXPECT_EQ(w.at("overworld", {59999, -60000, 59999}).bits, fluid::Fluid::of(2, 27).bits);
}

// With a service both of the first two specs would be errors: `{}` lacks `fluid`, and `nobody` is
// not registered. Without one the spec's content is not examined, but an argument of the wrong
// type is still refused.
TEST(FluidFunctions, WithoutAServiceWritesAnswerFalseWithoutChecks) {
  auto vm = test::make_engine();
  ASSERT_TRUE(test::load(vm, "m", ""));
  EXPECT_EQ(eval(vm, "game.set_fluid({ x = 0, y = 0, z = 0 }, {})"), "false");
  EXPECT_EQ(eval(vm, "game.set_fluid({ x = 0, y = 0, z = 0 }, { fluid = 'nobody' })"), "false");
  EXPECT_EQ(eval(vm, "game.set_fluid({ x = 0, y = 0, z = 0 }, 5)"),
            "error: bad argument #2 to 'set_fluid' (expected table, got integer)");
}

TEST(FluidFunctions, FluidIdQualifiesBareNamesOnly) {
  auto vm = test::make_engine();
  ASSERT_TRUE(test::load(vm, "m", ""));
  EXPECT_EQ(eval(vm, "tostring(game.fluid_id('water'))"), "nil");  // no table yet
  // Both mods have a `lava`, with ids 3 and 4, so a lookup that ignored the owner would give the
  // wrong number.
  const std::pair<std::string, std::uint8_t> ids[] = {{"m:water", 2}, {"other:lava", 3}, {"m:lava", 4}};
  vm.set_fluid_ids(ids);
  EXPECT_EQ(eval(vm, "game.fluid_id('water')"), "2");
  EXPECT_EQ(eval(vm, "game.fluid_id('other:lava')"), "3");
  // The bare name is completed with the calling mod's own id: `lava` asked by `m` becomes
  // `m:lava`, giving 4 and not 3.
  EXPECT_EQ(eval(vm, "game.fluid_id('lava')"), "4");
  // A name that already has a colon is looked up as it stands. `other:water` does not fall back to
  // `m:water`, and `:water` is not bare either, so both give nil.
  EXPECT_EQ(eval(vm, "tostring(game.fluid_id('other:water'))"), "nil");
  EXPECT_EQ(eval(vm, "tostring(game.fluid_id(':water'))"), "nil");
  EXPECT_EQ(eval(vm, "game.fluid_id({})"),
            "error: bad argument #1 to 'fluid_id' (expected string, got table)");
}

TEST(LightFunction, SplitsTheValueIntoItsFourChannels) {
  auto vm = test::make_engine();
  ASSERT_TRUE(test::load(vm, "m", ""));
  auto light = std::make_shared<test::FakeLight>();
  // Four bits per channel, from the top: F = 15 for sun, 5 for red, A = 10 for green, 3 for blue.
  // The four values differ, so swapped channels would show.
  light->values[{"overworld", BlockPos{0, 64, 0}}] = 0xF5A3;
  vm.set_light_source(light);
  EXPECT_EQ(eval(vm, "game.get_light({ x = 0, y = 64, z = 0 })"), "{b=3,g=10,r=5,sun=15}");
  // Nothing is stored for this domain, and a missing value reads as four zeros, the same table a
  // mod gets when no light source is installed.
  EXPECT_EQ(eval(vm, "game.get_light({ x = 0, y = 64, z = 0, domain = 'dun/a' })"), "{b=0,g=0,r=0,sun=0}");
  EXPECT_EQ(eval(vm, "game.get_light({ x = 0, y = 64, z = 1e10 })"),
            "error: get_light: bad field `z` (10000000000 is out of range for a signed 32-bit integer)");
}

}  // namespace
}  // namespace ostrel_core::script::lua_vm
