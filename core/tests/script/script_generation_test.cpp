// Chunk generation in the engine: which generators run for a domain, their shared buffer, a
// failing generator, the buffer handle after its generator, read-only maps and the seeded
// math.random.

#include <gtest/gtest.h>

#include <string>

#include "detgen/buffer/chunk_buffer.hpp"
#include "script/api/generation.hpp"
#include "support/script_engine.hpp"
#include "terrain_lua.hpp"

namespace ostrel_core::script::lua_vm {
namespace {

using coords::ChunkPos;
using test::load;
using test::LogCapture;

// These ids follow from registration order: engine_with registers stone first and dirt second, and
// the Lua snippets below write 2 and 3 as plain numbers. Changing that order, or registering a
// block before them, would break the scripts and the expected chunks alike.
constexpr std::uint16_t kStone = 2, kDirt = 3;

// Loads mod `id` after registering stone and dirt in a mod "base" loaded first.
LuaVm engine_with(std::initializer_list<std::pair<const char*, const char*>> mods,
                  std::uint32_t budget = test::kServerBudget) {
  auto vm = test::make_engine(test::kServerMemoryLimit, budget);
  // EXPECT is used in this helper because gtest's ASSERT macros need a function returning void,
  // and this one returns the engine.
  EXPECT_TRUE(load(vm, "base", "game.register_block({id = 'stone'}) game.register_block({id = 'dirt'})"));
  for (const auto& [id, code] : mods) {
    auto r = load(vm, id, code);
    // The streamed part is evaluated only when the check fails, so r.error() is not touched after
    // a successful load.
    EXPECT_TRUE(r) << id << ": " << r.error().with_detail();
  }
  // Registration is closed here, so a test that registers a block between two chunks has to build
  // its engine by hand, as the last test does.
  EXPECT_TRUE(vm.freeze());
  return vm;
}

// Builds the expected chunk with the real ChunkBuffer, so the comparison covers the whole chunk.
// Each entry of `blocks` is x, y, z and material; the fill runs first because it would overwrite
// blocks set before it.
chunk::Chunk chunk_of(ChunkPos pos, std::uint16_t fill,
                      std::initializer_list<std::array<std::uint32_t, 4>> blocks) {
  detgen::buffer::ChunkBuffer b(pos);
  b.fill_all(fill);
  for (const auto& [x, y, z, m] : blocks) b.set_block(x, y, z, static_cast<std::uint16_t>(m));
  return b.to_chunk();
}

TEST(GenerateChunk, OverworldGeneratorsShareOneBufferInOrder) {
  // The result depends on both order and sharing. Mod a fills with stone and puts dirt at (1, 0,
  // 0); mod b then puts dirt at (0, 0, 0) and turns (1, 0, 0) back to stone. One dirt block
  // remains. Run the other way round, a's fill would wipe b's block and the dirt would end up at
  // (1, 0, 0).
  auto vm = engine_with(
      {{"a", "game.register_on_generate(function(buf) buf:fill_all(2) buf:set_block(1, 0, 0, 3) end)"},
       {"b",
        "game.register_on_generate(function(buf) buf:set_block(0, 0, 0, 3) "
        "buf:set_block(1, 0, 0, 2) end)"}});
  // Three different coordinates, one of them negative, so a swapped axis or a default position
  // would show.
  const ChunkPos pos{1, -2, 3};
  auto got = vm.generate_chunk("overworld", 7, pos, material::kAir);
  ASSERT_TRUE(got) << got.error().with_detail();
  EXPECT_EQ(got->chunk, chunk_of(pos, kStone, {{0, 0, 0, kDirt}}));
  EXPECT_EQ(got->chunk.position(), pos);
  EXPECT_TRUE(got->fluid.empty());
}

TEST(GenerateChunk, NoGeneratorGivesTheFillMaterial) {
  auto vm = engine_with({});
  auto got = vm.generate_chunk("overworld", 7, {0, 0, 0}, material::kAir);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->chunk, chunk::Chunk::filled({0, 0, 0}, material::kAir));
  // The second call changes only the last argument, which shows that an ungenerated chunk comes
  // from the caller's fill material and not from a fixed default.
  auto stone = vm.generate_chunk("overworld", 7, {0, 0, 0}, kStone);
  ASSERT_TRUE(stone);
  EXPECT_EQ(stone->chunk, chunk::Chunk::filled({0, 0, 0}, kStone));
}

TEST(GenerateChunk, AFailingGeneratorFaultsItsModAndTheNextChunkIsTheOthers) {
  // Mod b writes its dirt block before it raises, so the buffer is already changed when the
  // failure happens. The caller still gets an error and no half-made chunk.
  auto vm = engine_with({{"a", "game.register_on_generate(function(buf) buf:fill_all(2) end)"},
                         {"b",
                          "game.register_on_generate(function(buf) buf:set_block(0, 0, 0, 3) "
                          "error('cracked') end)"}});
  // The capture starts after the engine is built, so only lines written during generation are
  // searched.
  LogCapture logs;
  auto failed = vm.generate_chunk("overworld", 7, {0, 0, 0}, material::kAir);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), vm::ScriptErrorKind::Runtime);
  EXPECT_EQ(failed.error().message(), "mod `b` errored in on_generate");
  EXPECT_NE(failed.error().detail().find("cracked"), std::string::npos);
  EXPECT_TRUE(vm.is_faulted("b"));
  const auto lines = logs.containing("disabling mod after generation failure");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("mod_id=\"b\""), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("cracked"), std::string::npos) << lines[0];

  auto next = vm.generate_chunk("overworld", 7, {0, 0, 0}, material::kAir);
  ASSERT_TRUE(next);
  // All stone, with no dirt at (0, 0, 0): mod b is faulted and its generator no longer runs, while
  // mod a's still does.
  EXPECT_EQ(next->chunk, chunk::Chunk::filled({0, 0, 0}, kStone));
}

TEST(GenerateChunk, ARunawayGeneratorStopsAtItsBudget) {
  // The loop never ends by itself, so only the instruction budget can return control. The same
  // small budget is given to the whole engine, so it must still be enough to load the base mod.
  auto vm = engine_with({{"m", "game.register_on_generate(function() while true do end end)"}}, 100'000);
  auto got = vm.generate_chunk("overworld", 7, {0, 0, 0}, material::kAir);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "mod `m` exceeded its instruction budget in on_generate");
}

TEST(GenerateChunk, OtherDomainsRunOnlyTheirOwnGenerator) {
  auto vm =
      engine_with({{"my_mod",
                    "game.register_on_generate(function(buf) buf:fill_all(2) end)\n"
                    "game.register_domain({id = 'ship', instanced = true, generator = function(buf, pos)\n"
                    "  buf:fill_all(3) seen_domain = pos.domain end})\n"
                    "game.register_domain({id = 'attic'})"}});
  // `want` is the material that fills the whole chunk. The caller's fill is air, so an air result
  // means that no generator ran for that domain.
  struct Case {
    const char* domain;
    std::uint16_t want;
  };
  const Case cases[] = {
      {"overworld", kStone},
      {"my_mod:ship", kDirt},
      {"my_mod:ship/17", kDirt},
      {"my_mod:attic", material::kAir},  // registered without a generator
      {"overworld/x", material::kAir},   // looked up as the domain "overworld", which has none
      {"nobody:nowhere", material::kAir},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.domain);
    auto got = vm.generate_chunk(c.domain, 7, {0, 0, 0}, material::kAir);
    ASSERT_TRUE(got) << got.error().with_detail();
    EXPECT_EQ(got->chunk, chunk::Chunk::filled({0, 0, 0}, c.want));
  }
  // The generator is found under the name before the slash, but pos.domain keeps the full name
  // with its instance. The value is from the last case that ran the ship generator, so the order
  // of the cases matters here: a plain "my_mod:ship" after "my_mod:ship/17" would change it.
  EXPECT_EQ(test::run(vm, "my_mod", "return seen_domain"), "my_mod:ship/17");
}

// The generator also returns three values, and the call still succeeds: what a generator returns
// is ignored.
TEST(GenerateChunk, ThePositionTableCarriesTheChunkAndTheSeedBits) {
  auto vm =
      engine_with({{"m",
                    "game.register_on_generate(function(buf, pos)\n"
                    "  got = string.format('%d %d %d %d %s', pos.x, pos.y, pos.z, pos.seed, pos.domain)\n"
                    "  return 1, 2, 3 end)"}});
  // Lua integers are signed 64-bit, so a seed with the top bit set arrives as a negative number
  // with the same bits: 0x8000000000000001 is -2^63 + 1, or -9223372036854775807.
  ASSERT_TRUE(vm.generate_chunk("overworld", 0x8000'0000'0000'0001ull, {-4, 5, -6}, material::kAir));
  EXPECT_EQ(test::run(vm, "m", "return got"), "-4 5 -6 -9223372036854775807 overworld");
}

TEST(GenerateChunk, AHandleKeptPastItsGeneratorRefusesEveryCall) {
  // Storing the handle in the global `kept` lets it outlive the call. Lua keeps the object alive,
  // so the refusal has to come from the handle itself.
  auto vm = engine_with({{"m", "game.register_on_generate(function(buf) kept = buf buf:fill_all(2) end)"}});
  ASSERT_TRUE(vm.generate_chunk("overworld", 7, {0, 0, 0}, material::kAir));
  const std::string refused = "error: this chunk buffer was handed on; keep no buffer past your generator";
  EXPECT_EQ(test::run(vm, "m", "kept:fill_all(3)"), refused);
  // A call that only reads is refused in the same way as one that writes.
  EXPECT_EQ(test::run(vm, "m", "return kept:is_expanded()"), refused);
  // The next chunk gets a buffer of its own.
  auto next = vm.generate_chunk("overworld", 7, {1, 0, 0}, material::kAir);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->chunk, chunk::Chunk::filled({1, 0, 0}, kStone));
}

TEST(GenerateChunk, MapsAreReadOnlyWhileAChunkGenerates) {
  struct Case {
    const char* name;
    const char* during;  // run by the generator
  };
  // The map `h` is made while the mod loads, with side 4. "replace" asks for the same name with
  // side 8, which counts as a change, while the check after the loop asks with side 4 and gets the
  // existing map.
  const Case cases[] = {
      {"create", "game.map({name = 'fresh'})"},
      {"replace", "game.map({name = 'h', side = 8})"},
      {"offset", "h:offset(1)"},
      {"scale_by", "h:scale_by(2)"},
      {"clamp", "h:clamp(0, 1)"},
      {"blur", "h:blur(1)"},
      {"combine", "h:combine(h, 'add')"},
      {"noise", "h:noise({seed = 1})"},
      {"fill", "h:fill()"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string code = std::string(
                                 "h = game.map({name = 'h', side = 4})\n"
                                 "game.register_on_generate(function() ") +
                             c.during + " end)";
    // Each case needs a fresh engine, because a failing generator faults its mod and the next case
    // would not run.
    auto vm = engine_with({{"m", code.c_str()}});
    auto got = vm.generate_chunk("overworld", 7, {0, 0, 0}, material::kAir);
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().detail().find(kMapsReadOnly), std::string::npos) << got.error().detail();
  }
  // Reading is allowed, and so is fetching a map as it stands; outside a chunk, changes are too.
  auto vm =
      engine_with({{"m",
                    "h = game.map({name = 'h', side = 4})\n"
                    "game.register_on_generate(function() local again = game.map({name = 'h', side = 4})\n"
                    "  read = again:side() end)"}});
  ASSERT_TRUE(vm.generate_chunk("overworld", 7, {0, 0, 0}, material::kAir));
  EXPECT_EQ(test::run(vm, "m", "return read"), "4");
  // The same h:offset(1) that the loop saw refused goes through once generate_chunk has returned.
  EXPECT_EQ(test::run(vm, "m", "h:offset(1) return 'changed'"), "changed");
}

TEST(GenerateChunk, MathRandomDrawsTheSameForAChunkInEveryEngine) {
  // `draws` is a global of the mod and is kept between calls, so draws[1] belongs to the first
  // chunk position and draws[2] to the second.
  const char* mod =
      "game.register_on_generate(function(buf, pos)\n"
      "  draws = draws or {}\n"
      "  draws[#draws + 1] = math.random(1, 1000000000) end)";
  auto one = engine_with({{"m", mod}});
  auto two = engine_with({{"m", mod}});
  // The second engine draws first, as a worker that made other chunks before would have.
  test::run(two, "m", "for i = 1, 17 do math.random() end");
  // Both engines make the same two chunks with the same world seed. Only their earlier use of
  // math.random differs, so equal draws mean that the generator is seeded anew for each chunk.
  for (auto* vm : {&one, &two}) {
    ASSERT_TRUE(vm->generate_chunk("overworld", 7, {3, 1, 2}, material::kAir));
    ASSERT_TRUE(vm->generate_chunk("overworld", 7, {4, 1, 2}, material::kAir));
  }
  const std::string a = test::run(one, "m", "return draws[1] .. ' ' .. draws[2]");
  EXPECT_EQ(a, test::run(two, "m", "return draws[1] .. ' ' .. draws[2]"));
  // Another chunk draws other numbers.
  EXPECT_NE(test::run(one, "m", "return draws[1]"), test::run(one, "m", "return draws[2]"));
}

// The handle's view of the registry is kept between chunks once registration has closed; before
// that, and after the fluid ids change, a chunk sees the registry as it is.
TEST(GenerateChunk, TheBufferSeesTheContentOfItsOwnChunk) {
  // Built by hand because engine_with would register dirt and freeze the engine, and this test
  // needs dirt missing at first.
  auto vm = test::make_engine(test::kServerMemoryLimit, test::kServerBudget);
  ASSERT_TRUE(load(vm, "base", "game.register_block({id = 'stone'})"));
  // The script probes the registry: material 3 is placed if the buffer accepts it, and otherwise
  // pcall catches the error and stone is placed. The block at (0, 0, 0) therefore tells whether
  // dirt was known to that chunk.
  ASSERT_TRUE(load(vm, "gen",
                   "game.register_on_generate(function(buf)\n"
                   "  if not pcall(buf.set_block, buf, 0, 0, 0, 3) then buf:set_block(0, 0, 0, 2) end\n"
                   "  buf:fill_fluid_below(1, 'm:water') end)"));
  const std::pair<std::string, std::uint8_t> water1[] = {{"m:water", 1}};
  vm.set_fluid_ids(water1);
  // The block at (0, 0, 0) and the fluid id beside it, in the bottom row.
  const auto made = [&] {
    auto got = vm.generate_chunk("overworld", 7, {0, 0, 0}, material::kAir);
    EXPECT_TRUE(got) << got.error().with_detail();
    // A failed result holds no chunk to read. The pair returned instead has fluid -1, which no id
    // from the unsigned 8-bit table can equal, so the comparison fails too.
    if (!got) return std::pair<std::uint16_t, int>{0, -1};
    const auto block = got->chunk.block_cells(coords::LocalPos{0, 0, 0})[0];
    return std::pair<std::uint16_t, int>{block, got->fluid.get(1, 0, 0).id()};
  };

  EXPECT_EQ(made(), (std::pair<std::uint16_t, int>{kStone, 1}));  // material 3 is not registered yet
  ASSERT_TRUE(load(vm, "late", "game.register_block({id = 'dirt'})"));
  EXPECT_EQ(made(), (std::pair<std::uint16_t, int>{kDirt, 1}));
  ASSERT_TRUE(vm.freeze());
  EXPECT_EQ(made(), (std::pair<std::uint16_t, int>{kDirt, 1}));
  EXPECT_EQ(made(), (std::pair<std::uint16_t, int>{kDirt, 1}));  // from the kept view

  const std::pair<std::string, std::uint8_t> water2[] = {{"m:water", 2}};
  vm.set_fluid_ids(water2);
  // The engine is frozen by now, so a view kept from the previous chunk would still give water id
  // 1.
  EXPECT_EQ(made(), (std::pair<std::uint16_t, int>{kDirt, 2}));
  vm.set_fluid_ids({});
  // Called directly and not through made(), which expects success. With no fluid ids the name
  // lookup raises inside the generator.
  auto none = vm.generate_chunk("overworld", 7, {0, 0, 0}, material::kAir);
  ASSERT_FALSE(none);
  EXPECT_NE(none.error().detail().find("no fluid called `m:water`"), std::string::npos)
      << none.error().with_detail();
}

}  // namespace
}  // namespace ostrel_core::script::lua_vm
