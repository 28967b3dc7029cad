/*
 * Checks chunk and block relighting on small worlds whose light can be worked out by hand. A test
 * writes blocks into a world first, then tells the lighting which chunk loaded or which block
 * changed, and compares the levels and the set of touched chunks. Sky falls straight down without
 * loss, while a step in another direction costs one level, which explains most expected values.
 * Later tests cover separate domains, reads through a shared lock while another thread relights,
 * and chunks at the ends of the coordinate range.
 */
#include "light/lighting.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <stdexcept>
#include <thread>

#include "fluid/fluidics.hpp"
#include "fluid/ponds.hpp"
#include "light/lights.hpp"
#include "support/chunks.hpp"

namespace ostrel_server::light {
namespace {

using ostrel_core::block::BlockValue;
using ostrel_core::block::Cells;
using ostrel_core::fluid::Fluid;
using test::Chunks;

constexpr MaterialId kLitStone = 2, kLitGlass = 3, kLitLamp = 4, kLitMurk = 5, kLitBlueLamp = 6;

// Each table reaches just to the highest id that has an entry in it. The lamp (4) lies past the
// end of passes and so counts as closed, like stone without an entry of its own.
Tables tables() {
  Tables t;
  t.emission.assign(7, 0);
  t.emission[kLitLamp] = 0x0F00;
  t.emission[kLitBlueLamp] = 0x000C;
  t.passes.assign(4, 0);
  t.passes[kLitGlass] = 1;
  t.falloff.assign(6, 0);
  t.falloff[kLitMurk] = 3;
  t.any_emits = t.any_passes = t.any_falloff = true;
  return t;
}

Lighting lighting() { return Lighting(std::make_shared<const Tables>(tables())); }

// A light value packs four levels of four bits: sky in the top four, red in the next, so 0xF000 is
// full sky and no colour.
std::uint8_t sky(std::uint16_t v) { return v >> 12; }
std::uint8_t red(std::uint16_t v) { return (v >> 8) & 15; }

// Stricter than comparing blocks: the chunk must have a layer and that layer must hold a single
// value. A chunk without a layer fails even for 0, although at() reads 0 there.
bool uniform(const Lighting& l, ChunkPos c, std::uint16_t v) {
  const LightLayer* layer = l.layer(c);
  return layer && layer->is_uniform() && layer->uniform_value() == v;
}

// One domain without fluid: chunks loaded and blocks edited as the tick does it.
struct Scene {
  Chunks world;
  Lighting light = lighting();
  const Dry dry;

  // Puts no blocks in the world; the caller does that first. Loading a chunk again lights it anew
  // from what the world holds by then.
  Touched load(ChunkPos c) { return light.chunk_loaded_with_fluid(c, world, dry); }
  // Writes the block, then relights around it.
  Touched edit(BlockPos p, const BlockValue& v) {
    world.set(p, v);
    return light.edited_with_fluid(p, world, dry);
  }
};

TEST(Lighting, OpenAirUnderNothingIsFullSky) {
  Scene s;
  s.world.air({0, 0, 0});
  EXPECT_EQ(s.load({0, 0, 0}), (Touched{{0, 0, 0}}));
  EXPECT_TRUE(uniform(s.light, {0, 0, 0}, 0xF000));
  EXPECT_EQ(s.light.at({0, 0, 0}), 0xF000);
  EXPECT_EQ(s.light.at({-1, 0, 0}), 0);  // no layer
  EXPECT_EQ(s.light.skipped_solid(), 0u);
}

TEST(Lighting, ASolidChunkTakesTheShortcutAndRoofsTheChunkBelow) {
  Scene s;
  s.world.air({0, 0, 0});
  s.load({0, 0, 0});
  ASSERT_TRUE(uniform(s.light, {0, 0, 0}, 0xF000));
  s.world.fill({0, 1, 0}, kLitStone);
  // The chunk below was lit as if under open sky, so this load has to take light back from a chunk
  // it does not contain; hence both are in the touched set.
  const Touched t = s.load({0, 1, 0});
  EXPECT_EQ(s.light.skipped_solid(), 1u);
  EXPECT_TRUE(uniform(s.light, {0, 1, 0}, 0));
  EXPECT_EQ(t, (Touched{{0, 0, 0}, {0, 1, 0}}));
  EXPECT_EQ(sky(s.light.at({5, 15, 5})), 0);    // the top row lost its sky
  EXPECT_TRUE(uniform(s.light, {0, 0, 0}, 0));  // and nothing else lights it

  // A solid chunk that was lit before is left dark too.
  s.world.air({3, 0, 0});
  s.load({3, 0, 0});
  ASSERT_TRUE(uniform(s.light, {3, 0, 0}, 0xF000));
  s.world.fill({3, 0, 0}, kLitStone);
  s.load({3, 0, 0});
  EXPECT_EQ(s.light.skipped_solid(), 2u);
  EXPECT_TRUE(uniform(s.light, {3, 0, 0}, 0));

  // Glass and lamp blocks are lit in full.
  for (MaterialId m : {kLitGlass, kLitLamp}) {
    s.world.fill({6, 0, 0}, m);
    s.load({6, 0, 0});
  }
  EXPECT_EQ(s.light.skipped_solid(), 2u);
  EXPECT_TRUE(uniform(s.light, {6, 0, 0}, 0x0F00));  // every lamp block holds its own light
}

TEST(Lighting, AirLoadedOverLitAirKeepsTheSkyBelow) {
  Scene s;
  s.world.air({0, 0, 0});
  s.load({0, 0, 0});
  s.world.air({0, 1, 0});
  s.load({0, 1, 0});
  EXPECT_TRUE(uniform(s.light, {0, 1, 0}, 0xF000));
  EXPECT_TRUE(uniform(s.light, {0, 0, 0}, 0xF000));
}

TEST(Lighting, GlassPassesTheSkyAndStoneCutsIt) {
  struct Case {
    const char* name;
    MaterialId floor;
    std::uint16_t below;
  };
  const Case cases[] = {{"glass", kLitGlass, 0xF000}, {"stone", kLitStone, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scene s;
    s.world.air({0, 0, 0}, {0, 1, 0});
    // The floor belongs to the upper chunk, so the sky has to get through it, or be stopped,
    // before it crosses into the chunk below. The block at y = 17 just above keeps full sky in
    // both cases.
    s.world.box({0, 16, 0}, {15, 16, 15}, c.floor);  // the bottom row of the upper chunk
    s.load({0, 1, 0});
    s.load({0, 0, 0});
    EXPECT_EQ(s.light.at({4, 17, 4}), 0xF000);
    EXPECT_TRUE(uniform(s.light, {0, 0, 0}, c.below));
  }
}

TEST(Lighting, StoneOverALitColumnDarkensItAndDiggingRestoresIt) {
  Scene s;
  s.world.air({-1, 0, -1}, {1, 0, 1});
  for (std::int32_t x = -1; x <= 1; ++x)
    for (std::int32_t z = -1; z <= 1; ++z) s.load({x, 0, z});
  const auto before = s.light.layers();

  // The stone cuts the column below it off from the sky, but the columns beside it still have 15,
  // so each block under it gets 14 from the side (0xE000). The shadow is one block wide and stays
  // within the middle chunk.
  const Touched t = s.edit({8, 15, 8}, BlockValue::whole(kLitStone));
  EXPECT_EQ(t, (Touched{{0, 0, 0}}));
  EXPECT_EQ(s.light.at({8, 15, 8}), 0);
  for (std::int32_t y = 0; y < 15; ++y) EXPECT_EQ(s.light.at({8, y, 8}), 0xE000) << y;  // lit from the side
  EXPECT_EQ(s.light.at({9, 3, 8}), 0xF000);

  s.edit({8, 15, 8}, BlockValue::air());
  // Comparing whole layers with the copy taken before the edit asks for the same set of chunks as
  // well as the same light.
  EXPECT_EQ(s.light.layers(), before);  // compacted back to one value
}

TEST(Lighting, AnEditWhereNothingIsLitWritesOnlyIntoLitNeighbours) {
  Scene s;
  s.world.air({0, 0, 0}, {1, 0, 0});
  s.world.box({0, 15, 0}, {31, 15, 15}, kLitStone);  // a roof: only the lamp lights anything
  // Only the chunk at x = 1 is loaded. The lamp goes into the chunk beside it, which has no layer
  // and must not gain one, yet its light has to cross the border.
  s.load({1, 0, 0});
  ASSERT_TRUE(uniform(s.light, {1, 0, 0}, 0));
  const Touched t = s.edit({15, 5, 5}, BlockValue::whole(kLitLamp));
  EXPECT_EQ(s.light.layer({0, 0, 0}), nullptr);
  EXPECT_EQ(t, (Touched{{1, 0, 0}}));
  // The lamp's 15 loses one level a step: 14 next to it, and 13 two steps away, straight on or
  // round a corner.
  EXPECT_EQ(s.light.at({16, 5, 5}), 0x0E00);
  EXPECT_EQ(s.light.at({17, 5, 5}), 0x0D00);
  EXPECT_EQ(s.light.at({16, 5, 6}), 0x0D00);
}

// A lamp block is closed: it lights its neighbours when it is seeded and never floods. Its
// neighbours must still get its light when they open after it, in its chunk or the next.
TEST(Lighting, AClosedLampLightsNeighboursThatOpenLater) {
  Scene s;
  s.world.air({0, 0, 0}, {1, 0, 0});
  s.world.box({0, 15, 0}, {31, 15, 15}, kLitStone);  // roofed: only the lamp lights anything
  s.world.set({15, 5, 5}, BlockValue::whole(kLitLamp));
  s.world.set({14, 5, 5}, BlockValue::whole(kLitStone));
  {
    SCOPED_TRACE("the chunk beside the lamp loads after it");
    // The lamp's chunk is lit while its neighbour has no layer to write to, so the second load
    // must fetch the light across the border itself.
    s.load({0, 0, 0});
    s.load({1, 0, 0});
    EXPECT_EQ(s.light.at({16, 5, 5}), 0x0E00);
    EXPECT_EQ(s.light.at({17, 5, 5}), 0x0D00);
  }
  {
    SCOPED_TRACE("a block beside the lamp is dug out");
    EXPECT_EQ(s.light.at({14, 5, 5}), 0);
    s.edit({14, 5, 5}, BlockValue::air());
    EXPECT_EQ(s.light.at({14, 5, 5}), 0x0E00);
  }
  {
    SCOPED_TRACE("a brighter lamp beside it comes and goes");
    // Removing this lamp must take away its own light only. The first lamp still gives 14 to the
    // block beside it and 13 to the one this lamp stood in, two steps off.
    s.edit({16, 6, 5}, BlockValue::whole(kLitLamp));
    s.edit({16, 6, 5}, BlockValue::air());
    EXPECT_EQ(s.light.at({16, 5, 5}), 0x0E00);
    EXPECT_EQ(s.light.at({16, 6, 5}), 0x0D00);
  }
}

TEST(Lighting, AChunkThatIsNotResidentStaysDark) {
  Scene s;
  s.world.air({0, 0, 0});
  s.load({0, 0, 0});
  // The world was never given this chunk. The load still makes a layer for it, all dark, and the
  // full sky in the chunk next to it does not leak in.
  EXPECT_EQ(s.load({1, 0, 0}), (Touched{{1, 0, 0}}));
  EXPECT_TRUE(uniform(s.light, {1, 0, 0}, 0));
}

TEST(Lighting, FluidGlowsWithItsBlockAndDimsWhatPassesThrough) {
  ostrel_core::fluid::Fluids fluids;
  ostrel_core::fluid::Registered glow, murk;
  glow.name = "m:glow";
  glow.material = kLitLamp;
  murk.name = "m:murk";
  murk.material = kLitStone;
  murk.light_falloff = 4;
  // Ids follow the order of registration, so glow is fluid 1 and murk is fluid 2 in the calls
  // below. Glow shines because its material is the lamp's; murk has the material of stone and only
  // dims.
  ASSERT_TRUE(fluids.register_fluid(glow).has_value());
  ASSERT_TRUE(fluids.register_fluid(murk).has_value());
  Chunks world;
  world.air({0, 0, 0});
  fluid::Fluidics wet(fluids);
  ASSERT_TRUE(wet.set({4, 14, 4}, Fluid::of(2, 27)));  // murk under the top row
  ASSERT_TRUE(wet.set({10, 3, 10}, Fluid::of(1, 5)));  // a glowing pool
  Lighting l = lighting();
  l.chunk_loaded_with_fluid({0, 0, 0}, world, wet);
  // Under the murk the side wins: 11 comes down through it, but the open columns next to it give
  // 14.
  EXPECT_EQ(l.at({4, 14, 4}), 0xB000);  // 15 less its falloff of 4
  EXPECT_EQ(l.at({4, 13, 4}), 0xE000);  // lit from the side again
  EXPECT_EQ(red(l.at({10, 3, 10})), 15);
  EXPECT_EQ(red(l.at({12, 3, 10})), 13);

  const Dry dry;
  // The same blocks without the fluid give plain full sky, so every difference above comes from
  // the fluid.
  Lighting plain = lighting();
  plain.chunk_loaded_with_fluid({0, 0, 0}, world, dry);
  EXPECT_TRUE(uniform(plain, {0, 0, 0}, 0xF000));
}

TEST(Lighting, MixedBlocksShineWithTheirBrightestCellsAndPassWhereCellsAreEmpty) {
  Scene s;
  s.world.air({0, 0, 0});
  // The roof shuts out the sky, so that only the mixed block lights the chunk.
  s.world.box({0, 15, 0}, {15, 15, 15}, kLitStone);
  Cells cells{};
  cells[0] = kLitLamp;
  cells[1] = kLitBlueLamp;
  s.world.set({5, 5, 5}, BlockValue::mixed(cells));
  s.load({0, 0, 0});
  // Each channel takes the brightest cell: 15 red from one, 12 in the lowest channel from the
  // other. Both fall together with distance, so four blocks up they are 11 and 8, or 0x0B08.
  EXPECT_EQ(s.light.at({5, 5, 5}), 0x0F0C);
  EXPECT_EQ(s.light.at({6, 5, 5}), 0x0E0B);
  EXPECT_EQ(s.light.at({5, 9, 5}), 0x0B08);
}

TEST(Lighting, AForgottenChunkIsLitAgainOnReload) {
  Scene s;
  s.world.air({0, 0, 0});
  s.load({0, 0, 0});
  EXPECT_TRUE(s.light.forget({0, 0, 0}));
  EXPECT_FALSE(s.light.forget({0, 0, 0}));
  EXPECT_EQ(s.light.layer({0, 0, 0}), nullptr);
  EXPECT_EQ(s.light.at({1, 1, 1}), 0);
  s.world.box({0, 15, 0}, {15, 15, 15}, kLitStone);  // the world changed while it was away
  EXPECT_EQ(s.load({0, 0, 0}), (Touched{{0, 0, 0}}));
  EXPECT_TRUE(uniform(s.light, {0, 0, 0}, 0));
  EXPECT_TRUE(s.light.forget({0, 0, 0}));

  // The remainders walk through 105 chunks again and again, some air and some stone, well above
  // the chunk used before. If a load or forget left anything behind, the layers would not be empty
  // at the end.
  for (int i = 0; i < 10000; ++i) {
    const ChunkPos c{i % 7, i % 3 + 4, i % 5};
    if (i % 4 == 0) {
      s.world.air(c);
    } else {
      s.world.fill(c, kLitStone);
    }
    s.load(c);
    ASSERT_TRUE(s.light.forget(c));
  }
  EXPECT_TRUE(s.light.layers().empty());
}

TEST(Lights, AnEditRelightsItsOwnDomainOnly) {
  Lights lights(tables());
  fluid::Ponds ponds(ostrel_core::fluid::Fluids{}, {});
  Chunks over, dungeon;
  over.air({0, 0, 0});
  dungeon.air({0, 0, 0});
  const Dry dry;
  lights.of("overworld").chunk_loaded_with_fluid({0, 0, 0}, over, dry);
  lights.of("dun/a").chunk_loaded_with_fluid({0, 0, 0}, dungeon, dry);
  // The block is written before relight() runs, as relight only gets positions and reads the
  // blocks from the world that the callback returns for the domain.
  dungeon.set({3, 15, 3}, BlockValue::whole(kLitStone));
  const std::vector<Edited> edits = {{"dun/a", {3, 15, 3}}};
  const auto changed = relight(lights, ponds, edits, [&](std::string_view d) -> const Resident& {
    return d == "overworld" ? over : dungeon;
  });
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_EQ(changed.at("dun/a"), (Touched{{0, 0, 0}}));
  EXPECT_EQ(lights.of("dun/a").at({3, 15, 3}), 0);
  EXPECT_EQ(lights.of("overworld").at({3, 15, 3}), 0xF000);
  EXPECT_TRUE(uniform(lights.of("overworld"), {0, 0, 0}, 0xF000));

  EXPECT_TRUE(lights.forget_domain("dun/a"));
  EXPECT_EQ(lights.find("dun/a"), nullptr);
  // of() makes an empty lighting for an id it does not know, while find() returns null, so the
  // check with find() has to come first.
  EXPECT_EQ(lights.of("dun/a").at({1, 1, 1}), 0);  // a new instance of the id starts dark
  EXPECT_FALSE(lights.forget_domain("nowhere"));
}

TEST(LightSource, AnswersDarknessForUnknownDomainsAndAPoisonedLock) {
  auto lock = std::make_shared<LightsLock>(Lights(tables()));
  Chunks world;
  world.air({0, 0, 0});
  (*lock->write())->of("overworld").chunk_loaded_with_fluid({0, 0, 0}, world, Dry{});
  Shared source(lock);
  EXPECT_EQ(source.light_at("overworld", {1, 2, 3}), 0xF000);
  EXPECT_EQ(source.light_at("nether", {1, 2, 3}), 0);
  EXPECT_EQ(source.light_at("overworld", {100, 2, 3}), 0);
  EXPECT_EQ((*lock->write())->find("nether"), nullptr);  // a read makes nothing
  // The exception leaves the block while the write guard is held, and that poisons the lock. The
  // reader must then answer 0 for a block that gave full sky a moment ago, and not throw.
  try {
    auto guard = lock->write();
    throw std::runtime_error("relight failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(source.light_at("overworld", {1, 2, 3}), 0);
}

TEST(LightSourceStress, ReadersSeeOnlyWholeRelights) {
  auto lock = std::make_shared<LightsLock>(Lights(tables()));
  Chunks world;
  world.air({0, 0, 0});
  const Dry dry;
  (*lock->write())->of("overworld").chunk_loaded_with_fluid({0, 0, 0}, world, dry);
  std::atomic<bool> done{false};
  std::thread tick([&] {
    // Even rounds put the stone in and odd rounds take it out, so the last one, 299, leaves the
    // column open. The guard is taken anew each round, which gives readers a turn between
    // relights.
    for (int i = 0; i < 300; ++i) {
      auto lights = lock->write();
      if (!lights) {
        ADD_FAILURE() << "the lock was poisoned";
        break;
      }
      world.set({8, 15, 8}, i % 2 ? BlockValue::air() : BlockValue::whole(kLitStone));
      (*lights)->of("overworld").edited_with_fluid({8, 15, 8}, world, dry);
    }
    // Set after a break as well, since the readers loop until they see it and the joins below
    // would otherwise never return.
    done = true;
  });
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      Shared source(lock);
      while (!done) {
        const std::uint16_t v = source.light_at("overworld", {8, 3, 8});
        // 15 is the open column and 14 the one under the stone. Any other value would mean a
        // reader saw a relight half done, with light removed and not yet put back. The block at
        // (1, 1, 1) is never under the stone and must not flicker.
        ASSERT_TRUE(v == 0xF000 || v == 0xE000) << std::hex << v;
        ASSERT_EQ(source.light_at("overworld", {1, 1, 1}), 0xF000);
      }
    });
  }
  tick.join();
  for (auto& t : readers) t.join();
  EXPECT_EQ(Shared(lock).light_at("overworld", {8, 3, 8}), 0xF000);  // the last write dug it out
}

TEST(Lighting, ChunksAndBlocksAtTheEdgesOfTheRangeOverflowNothing) {
  constexpr auto kMax = std::numeric_limits<std::int32_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int32_t>::min();
  // All cases share one scene on purpose to keep in mind: the first and third corners differ only
  // in y, so coordinates that wrapped round would make their chunks neighbours, and the touched
  // sets would show it.
  Scene s;
  struct Case {
    BlockPos corner;
    BlockPos inside;  // one block in from the corner along x
  };
  // The second position steps inward, as a step outward from the corner has no 32-bit coordinate.
  const Case cases[] = {{{kMax, kMax, kMax}, {kMax - 1, kMax, kMax}},
                        {{kMin, kMin, kMin}, {kMin + 1, kMin, kMin}},
                        {{kMax, kMin, kMax}, {kMax - 1, kMin, kMax}},
                        {{kMin, kMax, kMin}, {kMin + 1, kMax, kMin}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.corner.x << "," << c.corner.y << "," << c.corner.z);
    const ChunkPos chunk = c.corner.chunk();
    s.world.air(chunk);
    EXPECT_EQ(s.load(chunk), Touched{chunk});
    EXPECT_EQ(s.light.at(c.corner), 0xF000);  // nothing above: open sky falls through
    EXPECT_EQ(s.edit(c.corner, BlockValue::whole(kLitLamp)), Touched{chunk});
    EXPECT_EQ(red(s.light.at(c.corner)), 15);
    EXPECT_EQ(red(s.light.at(c.inside)), 14);
    s.edit(c.corner, BlockValue::air());
    EXPECT_TRUE(uniform(s.light, chunk, 0xF000));
  }
  // A chunk past the block range has no blocks to light.
  EXPECT_EQ(s.load({kMax, kMin, 0}), (Touched{{kMax, kMin, 0}}));
  EXPECT_TRUE(uniform(s.light, {kMax, kMin, 0}, 0));
}

}  // namespace
}  // namespace ostrel_server::light
