/*
 * Checks how the Wet view combines terrain from a chunk world with fluid layers held outside it.
 * Each test fills a small world, builds a Wet over it with the material lists and absorb table it
 * needs, then compares the answers block by block. Occupancy and washing depend on the two
 * material lists, absorbency on the table. Writes go to the layers the test owns, so it can
 * inspect them directly afterwards.
 */
#include "fluid/wet.hpp"

#include <gtest/gtest.h>

#include "support/chunks.hpp"

namespace ostrel_server::fluid {
namespace {

using ostrel_core::block::BlockValue;
using ostrel_core::block::Cells;

constexpr MaterialId kWetStone = 2, kWetGrass = 3, kWetReed = 4;

TEST(Wet, ReadsTerrainThroughThePassableAndWashingLists) {
  test::Chunks world;
  Cells grass_and_stone{};
  grass_and_stone[0] = kWetGrass;
  grass_and_stone[26] = kWetStone;
  Cells grass_and_reed{};
  grass_and_reed[0] = kWetGrass;
  grass_and_reed[1] = kWetReed;
  grass_and_reed[2] = kWetReed;
  world.set({0, 0, 0}, BlockValue::whole(kWetStone));
  world.set({1, 0, 0}, BlockValue::whole(kWetReed));
  // The mask has one bit per filled cell: 0x1FF sets nine of the 27, hence the occupancy of 9
  // expected below.
  world.set({2, 0, 0}, BlockValue::partial(kWetGrass, 0x1FF));
  world.set({3, 0, 0}, BlockValue::mixed(grass_and_stone));
  world.set({4, 0, 0}, BlockValue::mixed(grass_and_reed));
  world.set({5, 0, 0}, BlockValue::partial(kWetReed, 0x7));
  struct Case {
    const char* name;
    BlockPos pos;
    std::optional<std::uint32_t> occupancy, occupancy_plain;
    bool washes;
  };
  // Air at x = 6 is never set, but its chunk is resident because its neighbours are, so it reads
  // 0. At x = -1 the chunk itself is absent and occupancy is nullopt, which callers must keep
  // apart from 0.
  const Case cases[] = {
      {"air", {6, 0, 0}, 0, 0, false},
      {"stone", {0, 0, 0}, 27, 27, false},
      {"a whole passable block", {1, 0, 0}, 0, 27, true},
      {"partial grass", {2, 0, 0}, 9, 9, true},
      {"grass and stone: stone does not wash", {3, 0, 0}, 2, 2, false},
      {"grass and reed cells", {4, 0, 0}, 1, 3, true},
      {"partial reed", {5, 0, 0}, 0, 3, true},
      {"a chunk that is not resident", {-1, 0, 0}, std::nullopt, std::nullopt, false},
  };
  Layers layers;
  const AbsorbTable absorbs;
  const Materials passable{kWetReed}, washing{kWetGrass, kWetReed}, none;
  Wet wet(layers, absorbs, passable, washing, world);
  // Same world with both lists empty, so a difference between the two views comes from the lists
  // alone. The grass and reed block counts 1 cell in the first, where its two reed cells are
  // passable, and 3 here.
  Wet plain(layers, absorbs, none, none, world);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(wet.occupancy(c.pos), c.occupancy);
    EXPECT_EQ(plain.occupancy(c.pos), c.occupancy_plain);
    EXPECT_EQ(wet.washes_away(c.pos), c.washes);
    EXPECT_FALSE(plain.washes_away(c.pos));
  }
}

TEST(Wet, AbsorbencyFollowsTheRuleOfTheBlocksOneMaterial) {
  test::Chunks world;
  Cells mixed{};
  mixed[0] = kWetGrass;
  mixed[1] = kWetStone;
  world.set({0, 0, 0}, BlockValue::whole(kWetGrass));
  world.set({1, 0, 0}, BlockValue::partial(kWetGrass, 0x3));
  world.set({2, 0, 0}, BlockValue::mixed(mixed));
  world.set({3, 0, 0}, BlockValue::whole(kWetStone));
  // Indexed by material id, so reaching grass at 3 takes four entries. Stone, at 2, keeps a
  // default entry and absorbs nothing.
  AbsorbTable absorbs(kWetGrass + 1);
  absorbs[kWetGrass] = ostrel_core::fluid::solver::AbsorbRule{std::nullopt, 3, FluidId{1}};
  Layers layers;
  const Materials none;
  Wet wet(layers, absorbs, none, none, world);
  EXPECT_EQ(wet.absorbency({0, 0, 0}, 1), 3u);
  EXPECT_EQ(wet.absorbency({0, 0, 0}, 2), 0u);   // the rule names another fluid
  EXPECT_EQ(wet.absorbency({1, 0, 0}, 1), 3u);   // partial: its one material
  EXPECT_EQ(wet.absorbency({2, 0, 0}, 1), 0u);   // two materials never absorb
  EXPECT_EQ(wet.absorbency({3, 0, 0}, 1), 0u);   // no rule
  EXPECT_EQ(wet.absorbency({-1, 0, 0}, 1), 0u);  // not resident
}

TEST(Wet, SetFluidMakesAndDropsLayers) {
  test::Chunks world;
  Layers layers;
  const AbsorbTable absorbs;
  const Materials none;
  Wet wet(layers, absorbs, none, none, world);
  // Clearing a block that is already dry reports no change and must not leave an empty layer
  // behind.
  EXPECT_FALSE(wet.set_fluid({1, 1, 1}, Fluid{}));
  EXPECT_TRUE(layers.empty());
  EXPECT_TRUE(wet.set_fluid({1, 1, 1}, Fluid::of(1, 4)));
  EXPECT_EQ(wet.fluid({1, 1, 1}), Fluid::of(1, 4));
  EXPECT_EQ(layers.size(), 1u);
  EXPECT_TRUE(wet.set_fluid({2, 1, 1}, Fluid::of(1, 5)));
  // Both wet blocks share one layer, so it has to outlive this clear and go only with the next.
  EXPECT_TRUE(wet.set_fluid({1, 1, 1}, Fluid{}));
  EXPECT_TRUE(wet.set_fluid({2, 1, 1}, Fluid{}));
  EXPECT_TRUE(layers.empty());  // the layer left empty is removed
  EXPECT_EQ(wet.fluid({2, 1, 1}), Fluid{});
  EXPECT_TRUE(wet.set_fluid({-20, 0, 0}, Fluid::of(2, 27)));  // writes need no resident chunk
  // Layer keys round down: -20 / 16 is -1.25, giving chunk -2, where truncation would give -1.
  EXPECT_EQ(layers.at({-2, 0, 0}).wet(), 1u);
}

}  // namespace
}  // namespace ostrel_server::fluid
