// The chunk buffer handle from Lua: its edge cases, its refusals and the registered-material
// check of every method that writes a material.

#include <gtest/gtest.h>

#include <string>

#include "script/api/terrain_buffer.hpp"
#include "script/terrain_lua.hpp"

namespace ostrel_core::script::lua_vm {
namespace {

using test::run;

// Drives a chunk buffer through short Lua snippets and checks both what Lua sees and what was
// really stored. `give` places a handle in the global `buf` and returns a C++ pointer to the same
// object, so a test can write from script and then read cells and fluid directly. `run` turns
// results and raised errors into text, with errors starting "error: ". The tests rely on the
// material rules `give` sets up, so its numbers and the expected texts must change together.
constexpr std::uint16_t kBufferStone = 5, kBufferDirt = 6, kSlab = 50;

// Puts a new handle for `pos` into the global `buf` of mod "m": materials 2 to 99 registered,
// material 50 shaped as the bottom nine cells, the fluid "m:water" with id 1.
BufferHandle* give(LuaVm& vm, coords::ChunkPos pos) {
  run(vm, "m", "return 0");
  lua_State* L = vm.state();
  // The stack height is saved here because the environment pushed below stays on the stack:
  // `lua_setfield` pops just the handle. Restoring the height at the end leaves the stack as it
  // was found.
  const int top = lua_gettop(L);
  vm.push_environment("m");
  BufferHandle h{detgen::buffer::ChunkBuffer(pos)};
  BufferRules rules;
  // The first number not yet in use, so the limit is exclusive: 99 is accepted and 100 is refused.
  rules.next_material = 100;
  // The mask has one bit per cell, with x stepping by 1, y by 3 and z by 9. 0x1C0E07 sets bits 0
  // to 2, 9 to 11 and 18 to 20, which are the three cells of the y = 0 row at each z.
  rules.whole_shapes = {{kSlab, 0x1C0E07}};
  rules.fluid_ids = {{"m:water", 1}};
  h.rules = std::make_shared<const BufferRules>(std::move(rules));
  h.seed = 99;
  push_buffer_handle(L, std::move(h));
  lua_setfield(L, -2, "buf");
  lua_settop(L, top);
  // The pointer refers to the object that the global `buf` keeps alive. A second `give` on the
  // same engine replaces that global, so a pointer from the earlier call must not be used after
  // it.
  return test::handle<BufferHandle>(vm, "m", "buf");
}

// World-coordinate writes answer false for a position in another chunk, since a generator may well
// reach past its edge, while chunk-local writes raise an error for one.
TEST(BufferHandleScript, EdgeCases) {
  struct Case {
    coords::ChunkPos pos;
    const char* code;
    const char* want;
  };
  // Chunk 0 holds world blocks 0 to 15 and chunk -1 holds -16 to -1, so 16 and -17 are the first
  // misses. A missed sub-node write must not expand the buffer either. When the block and the cell
  // are both out of range, the error names the block.
  const Case cases[] = {
      {{0, 0, 0}, "return buf:set_world(15, 0, 0, 5)", "true"},
      {{0, 0, 0}, "return buf:set_world(16, 0, 0, 5)", "false"},
      {{-1, 0, 0}, "return buf:set_world(-1, 0, 0, 5)", "true"},
      {{-1, 0, 0}, "return buf:set_world(-17, 0, 0, 5)", "false"},
      {{-1, 0, 0}, "return buf:set_subnode_world(-1, 0, 0, 5)", "true"},
      {{0, 0, 0},
       "return tostring(buf:set_subnode_world(-1, 0, 0, 5)) .. ' ' .. tostring(buf:is_expanded())",
       "false false"},
      {{0, 0, 0}, "buf:set_block(16, 0, 0, 5)", "error: block (16, 0, 0) is outside the chunk"},
      {{0, 0, 0},
       "buf:set_subnode(1, 2, 3, 3, 0, 0, 5)",
       "error: sub-node (3, 0, 0) is outside the 3x3x3 block"},
      {{0, 0, 0}, "buf:set_subnode(16, 0, 0, 3, 0, 0, 5)", "error: block (16, 0, 0) is outside the chunk"},
      {{0, 0, 0}, "buf:set_subnode(0, 0, 0, 1, 1, 1, 5) return buf:is_expanded()", "true"},
  };
  // Each case gets its own engine and buffer, so an expansion or a write in one cannot change the
  // answer of the next.
  for (const Case& c : cases) {
    auto vm = test::make_engine();
    give(vm, c.pos);
    EXPECT_EQ(run(vm, "m", c.code), c.want) << c.code;
  }
  auto vm = test::make_engine();
  give(vm, {0, 0, 0});
  // A negative local coordinate fails while the argument is converted, before the chunk range is
  // checked, hence the different message. It is argument #2 because the handle itself is #1. Only
  // the start of the text is compared.
  const std::string neg = run(vm, "m", "buf:set_block(-1, 0, 0, 5)");
  EXPECT_EQ(neg.rfind("error: bad argument #2 to 'BufferHandle.set_block'", 0), 0u) << neg;
  auto* h = give(vm, {-1, 0, 0});
  // World block -1 is local block 15. The second call counts in cells, three to a block: x = -1 is
  // cell 47 of the chunk's 48, so block 15, cell 2, and y = 3 is block 1, cell 0.
  run(vm, "m", "buf:set_world(-1, 0, 0, 5) buf:set_subnode_world(-1, 3, 0, 6)");
  EXPECT_EQ(h->buffer.block_cells(15, 0, 0)[0], kBufferStone);
  EXPECT_EQ(h->buffer.block_cells(15, 1, 0)[2], kBufferDirt);  // cell x 47
}

// The order of the writes matters: each step starts from the cells, or the expanded state, that
// the step before it left behind.
TEST(BufferHandleScript, ShapedWritesAndFillAll) {
  auto vm = test::make_engine();
  auto* h = give(vm, {0, 0, 0});
  ASSERT_EQ(run(vm, "m", "buf:set_block(1, 1, 1, 5) buf:set_block(1, 1, 1, 50) return buf:is_expanded()"),
            "true");
  const auto cells = h->buffer.block_cells(1, 1, 1);
  // The block was solid stone before the shaped write, so a zero in the cells outside the mask
  // shows that the write replaces the whole block rather than adding to it.
  for (std::size_t i = 0; i < 27; ++i) EXPECT_EQ(cells[i], (0x1C0E07u >> i) & 1u ? kSlab : 0) << i;
  // An unshaped material must fill all 27 cells again, even though the buffer is already expanded
  // and the block was partly empty.
  run(vm, "m", "buf:set_block(1, 1, 1, 6)");
  EXPECT_EQ(h->buffer.filled_cells(1, 1, 1), 27u);
  // Fluid goes in while block (1, 1, 1) is the only filled one. `fill_all` then makes the chunk
  // uniform, which ends the expanded state but leaves the fluid alone, so the count below can
  // still be read afterwards.
  ASSERT_EQ(run(vm, "m", "buf:fill_fluid_below(3, 'm:water') buf:fill_all(6) return buf:is_expanded()"),
            "false");
  // Three layers of 16 x 16 blocks are 768, less the one full block, which has no room for fluid:
  // 767.
  EXPECT_EQ(h->buffer.fluid().wet(), 256u * 3 - 1);  // block (1, 1, 1) is whole dirt
  EXPECT_EQ(h->buffer.block_cells(9, 9, 9)[0], kBufferDirt);
  // The heightmap fill writes a shaped material whole.
  auto* hm = give(vm, {0, 2, 0});
  // Chunk y = 2 starts at world y = 32, so a surface at 40 fills local blocks 0 to 7 and leaves 8
  // empty. Material 50 has a nine-cell shape, yet this fill gives it all 27 cells and never
  // expands the buffer.
  ASSERT_EQ(run(vm, "m", "buf:fill_below_heightmap(game.flat_heightmap(40), 50) return buf:is_expanded()"),
            "false");
  EXPECT_EQ(hm->buffer.filled_cells(0, 7, 0), 27u);
  EXPECT_EQ(hm->buffer.filled_cells(0, 8, 0), 0u);
}

// A material may be named by its block's full id wherever a number is taken; a numeric text is
// still a number, and an id no block has is refused.
TEST(BufferHandleScript, MaterialsByFullId) {
  auto vm = test::make_engine();
  // Registration order sets the numbers. They start at 2, so 'a', 'b' and 'c' take 2 to 4, which
  // puts stone at 5 and dirt at 6 to match the constants. Adding or removing a block before them
  // breaks every check here.
  ASSERT_TRUE(
      test::load(vm, "m",
                 "for _, id in ipairs({'a', 'b', 'c', 'stone', 'dirt'}) do game.register_block({ id = id }) "
                 "end"));
  auto* h = give(vm, {0, 0, 0});
  EXPECT_EQ(run(vm, "m", "buf:set_block(1, 2, 3, 'm:stone') buf:set_subnode(1, 3, 3, 0, 0, 0, 'm:dirt')"),
            "nil");
  EXPECT_EQ(h->buffer.block_cells(1, 2, 3)[0], kBufferStone);
  EXPECT_EQ(h->buffer.block_cells(1, 3, 3)[0], kBufferDirt);
  // The field is 8 - y. Within block 7 it lies between 0 and 1, past the first threshold only, so
  // dirt; within block 3 it lies between 4 and 5, past both, so the higher band wins and gives
  // stone.
  EXPECT_EQ(
      run(vm, "m",
          "buf:fill_palette(game.density({ op = 'sub', a = { op = 'const', value = 8 }, b = { op = 'y' } }), "
          "{ { above = 0, material = 'm:dirt' }, { above = 4, material = 'm:stone' } })"),
      "nil");
  EXPECT_EQ(h->buffer.block_cells(0, 7, 0)[0], kBufferDirt);
  EXPECT_EQ(h->buffer.block_cells(0, 3, 0)[0], kBufferStone);
  // Depth 1 is within the layer's `to` of 2 and the code field matches 0, so dirt replaces the
  // stone that the palette left at block 3.
  EXPECT_EQ(run(vm, "m",
                "buf:fill_layers(game.density({ op = 'const', value = 1 }), game.density({ op = 'const', "
                "value = 0 }), "
                "{ { code = 0, to = 2, material = 'm:dirt' } })"),
            "nil");
  EXPECT_EQ(h->buffer.block_cells(0, 3, 0)[0], kBufferDirt);
  EXPECT_EQ(run(vm, "m", "buf:fill_all('5')"), "nil");
  EXPECT_EQ(h->buffer.block_cells(9, 9, 9)[0], kBufferStone);
  EXPECT_EQ(run(vm, "m", "buf:fill_all('m:nope')"), "error: no block registered with id `m:nope`");
  EXPECT_EQ(
      run(vm, "m", "buf:fill_palette(game.density({ op = 'y' }), { { above = 0, material = 'm:nope' } })"),
      "error: no block registered with id `m:nope`");
  // A table is neither a number nor a text, so it is reported as a malformed band and no id lookup
  // is made.
  EXPECT_EQ(run(vm, "m", "buf:fill_palette(game.density({ op = 'y' }), { { above = 0, material = {} } })"),
            "error: fill_palette: every band is `{ above = <number>, material = <id> }`");
}

TEST(BufferHandleScript, Refusals) {
  struct Case {
    const char* code;
    const char* want;
  };
  // Materials 1 and 100 sit just outside the registered range. Where a call has two faults, the
  // text pins which is reported: a heightmap passed as `code` comes before the empty layer list.
  // `cells = -1` fails conversion to an unsigned number, while 0 and 10 reach the range check.
  // `fill_palette` shares the `detail` check, so its error carries the name `fill_density`.
  const Case cases[] = {
      {"buf:fill_all(1)", "fill_all: material 1 is not registered"},
      {"buf:fill_all(100)", "fill_all: material 100 is not registered"},
      {"buf:set_block(0, 0, 0, 700)", "set_block: material 700 is not registered"},
      {"buf:set_subnode_world(0, 0, 0, 1)", "set_subnode_world: material 1 is not registered"},
      {"buf:fill_density(game.density({op = 'y'}), 5, {detail = 'fine'})",
       "fill_density: `detail` is 'sampled' or 'smooth', not `fine`"},
      {"buf:fill_palette(game.density({op = 'y'}), {{above = 0, material = 5}}, {detail = 'fine'})",
       "fill_density: `detail` is 'sampled' or 'smooth', not `fine`"},
      {"buf:fill_palette(game.density({op = 'y'}), {{above = 2, material = 5}, {above = 2, material = 6}})",
       "fill_palette: two palette bands share the threshold 2"},
      {"buf:fill_palette(game.density({op = 'y'}), {})", "fill_palette: a palette needs at least one band"},
      {"buf:fill_palette(game.density({op = 'y'}), {{above = 0/0, material = 5}})",
       "fill_palette: a palette threshold is not a number"},
      {"buf:fill_palette(game.density({op = 'y'}), {{above = 'x', material = 5}})",
       "fill_palette: every band is `{ above = <number>, material = <id> }`"},
      {"buf:fill_palette(game.density({op = 'y'}), {{above = 0, material = 1}})",
       "fill_palette: material 1 is not registered"},
      {"buf:fill_layers(game.density({op = 'y'}), game.density({op = 'y'}), {})", "fill_layers: no layers"},
      {"buf:fill_layers(game.density({op = 'y'}), game.flat_heightmap(1), {})",
       "fill_layers: `code` is not a density"},
      {"buf:fill_layers(game.density({op = 'y'}), game.density({op = 'y'}), {{code = 1, to = 1}})",
       "fill_layers: a layer needs a numeric `material`"},
      {"buf:fill_layers(game.density({op = 'y'}), game.density({op = 'y'}), {{material = 5, code = 'x', to = "
       "1}})",
       "fill_layers: a layer needs an integer `code`"},
      {"buf:fill_layers(game.density({op = 'y'}), game.density({op = 'y'}), {{material = 5, code = 1}})",
       "fill_layers: a layer needs a `to` depth"},
      {"buf:fill_cover(5, {cells = 0})", "fill_cover: `cells` is 1 to 9, not 0"},
      {"buf:fill_cover(5, {cells = 10})", "fill_cover: `cells` is 1 to 9, not 10"},
      {"buf:fill_cover(5, {cells = -1})",
       "fill_cover: bad field `cells` (-1 is out of range for an unsigned 32-bit integer)"},
      {"buf:fill_cover(5, {take = game.flat_heightmap(1)})", "fill_cover: `take` is not a density"},
      {"buf:scatter({depth = game.density({op = 'y'}), schematics = {}, cell = 65})",
       "scatter: `cell` is 1 to 64 blocks, not 65"},
      {"buf:scatter({depth = game.density({op = 'y'}), schematics = {game.density({op = 'y'})}})",
       "scatter: every schematic comes from game.schematic"},
      {"buf:scatter({depth = game.density({op = 'y'}), schematics = {game.schematic({{0, 0, 0, 1, 1}})}})",
       "scatter: material 1 is not registered"},
      {"buf:scatter({schematics = {}})", "scatter: `depth` is the terrain density"},
      {"buf:scatter({depth = game.flat_heightmap(1), schematics = {}})", "scatter: `depth` is not a density"},
      {"buf:scatter({depth = game.density({op = 'y'})})",
       "scatter: `schematics` is a list from game.schematic"},
      {"buf:fill_fluid_below(5, 'water')",
       "no fluid called `water` — register it with game.register_fluid, and name it in full, as "
       "\"your_mod:its_id\""},
      {"buf:fill_fluid_terraced({fluid = 'm:water'})",
       "fill_fluid_terraced: `level` is a density of world heights"},
      {"buf:fill_fluid_terraced({level = game.density({op = 'y'})})",
       "fill_fluid_terraced: `fluid` is a fluid's full id"},
      {"buf:fill_fluid_terraced({level = game.density({op = 'y'}), fluid = 'm:water', lip = 1})",
       "fill_fluid_terraced: material 1 is not registered"},
      {"buf:fill_fluid_terraced({level = game.density({op = 'y'}), fluid = 'm:water', "
       "within = game.density({op = 'sub', a = {op = 'y'}, b = {op = 'const', value = 1000}})})",
       "fill_fluid_terraced reads `within` on the world plane y = 0.5, and this field answers differently "
       "there "
       "than it does over the chunk at y = 1120 — so it reads height, and the fill would lay nothing "
       "anywhere. "
       "Give `within` a field that does not read y."},
  };
  for (const Case& c : cases) {
    auto vm = test::make_engine();
    // Chunk y = 70 starts at world y = 1120, which the last case needs: y - 1000 is -999.5 on the
    // plane y = 0.5 but 120 or more in this chunk, so the field is seen to depend on height.
    auto* h = give(vm, {0, 70, 0});
    EXPECT_EQ(run(vm, "m", c.code), std::string("error: ") + c.want) << c.code;
    // A refused call must leave the buffer untouched: not expanded, block (0, 0, 0) empty and no
    // fluid laid.
    EXPECT_FALSE(h->buffer.is_expanded());
    EXPECT_EQ(h->buffer.filled_cells(0, 0, 0), 0u) << c.code;
    EXPECT_TRUE(h->buffer.fluid().empty());
  }
}

// Runs the fills in the order a generator would: ground, cover, fluid, then scatter. The field 8 -
// y puts the surface at y = 8. Scatter returns the number placed: a 16-block chunk in cells of 8
// has 2 x 2 cells, one schematic in each, so 4.
TEST(BufferHandleScript, FillsFromLua) {
  auto vm = test::make_engine();
  auto* h = give(vm, {0, 0, 0});
  ASSERT_EQ(run(vm, "m",
                "local d = game.density({op = 'sub', a = {op = 'const', value = 8}, b = {op = 'y'}}) "
                "buf:fill_palette(d, {{above = 4, material = 5}, {above = 0, material = 6}}) "
                "buf:fill_cover(7, {cells = 2}) "
                "buf:fill_fluid_below(12, 'm:water') "
                "local n = buf:scatter({depth = d, schematics = {game.schematic({{0, 1, 0, 8, 0x7FFFFFF}})}, "
                "cell = 8}) "
                "return n"),
            "4");
  // Block 2 has field values between 5 and 6, above 4, so stone; block 6 has values between 1 and
  // 2, so dirt. The bands are listed highest first here and lowest first in the test above, and
  // both orders work.
  EXPECT_EQ(h->buffer.block_cells(0, 2, 0)[0], kBufferStone);
  EXPECT_EQ(h->buffer.block_cells(0, 6, 0)[0], kBufferDirt);
  // The cover starts in the bottom cell of the first block above the ground.
  EXPECT_EQ(h->buffer.block_cells(0, 8, 0)[0], 7);
  // Fluid below 12 reaches block 11 as its top layer, and 27 means every cell of that block is
  // wet.
  EXPECT_EQ(h->buffer.fluid().get(0, 11, 0).level(), 27);
}

}  // namespace
}  // namespace ostrel_core::script::lua_vm
