/*
 * Runs drop_at_feet through three outcomes in one test: the player is present, the player is gone
 * but a place is given, and the player is gone with no place. The hub supplies a present player's
 * position, and the population receives the entities. All phases share that population and one log
 * capture, so order matters: the second phase finds three entities because the first left two.
 * Each phase checks the returned entity count and the logged unit total.
 */
#include "sim/feet_drop.hpp"

#include <gtest/gtest.h>

#include <array>

#include "base/log.hpp"
#include "hub/hub.hpp"
#include "support/hub_fixture.hpp"
#include "support/materials.hpp"
#include "support/test_world.hpp"
#include "support/tick_harness.hpp"

namespace ostrel_server::sim {
namespace {

using ostrel_core::inventory::Stack;
using transport::endpoint::PlayerSim;

// Units that fit nowhere become item entities where the player stands, in the player's domain,
// marked for saving with their chunk; for a player who is gone, where the action happened.
TEST(FeetDrop, UnitsThatFitNowhereLieAtThePlayersFeetAsItemEntities) {
  test::TickHarness h;
  const auto ann = test::player(1);
  h.hub().add_player(ann, {0, 1, 0});
  const ostrel_core::coords::ChunkPos chunk{2, -1, 5};
  const std::array<float, 3> local{4.5f, 10.0f, 47.0f};
  {
    // The lock lasts only for this block, so it is free again before drop_at_feet has to look up
    // the player.
    auto hold = h.hub().players()->lock();
    ASSERT_TRUE(hold);
    PlayerSim& r = (*hold)->at(ann);
    r.domain = "instance:3";
    r.chunk = chunk;
    r.local = {local[0], local[1], local[2]};
  }
  test::plain_logs();
  test::LogLines logs;
  const Stack stone{.material = test::kStone, .units = 40};
  const Stack cut{.material = test::kStone, .units = 3};
  // The empty stack yields no entity, so three stacks give 2, while the log adds up units: 40 + 3
  // = 43.
  EXPECT_EQ(drop_at_feet(h.hub(), *h.sim().world_side.population, ann, {stone, Stack{}, cut}, "a test",
                         std::nullopt),
            2u);

  auto pop = h.sim().world_side.population->read();
  ASSERT_TRUE(pop);
  const auto owned = (*pop)->owned_by_mod();
  ASSERT_TRUE(owned.contains("engine:item"));
  const auto& ids = owned.at("engine:item");
  ASSERT_EQ(ids.size(), 2u);
  const Stack want[] = {stone, cut};
  // Ids are expected in the order the stacks were passed, with the empty one skipped.
  for (std::size_t i = 0; i < 2; ++i) {
    const auto* e = (*pop)->get(ids[i]);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->source, "engine:item");
    EXPECT_EQ(e->item, want[i]);
    EXPECT_EQ(e->collider, (ostrel_core::phys::Shape{0.25f, 0.25f}));
    EXPECT_EQ(e->transform.chunk, chunk);
    EXPECT_EQ(e->transform.local, local);
    EXPECT_EQ((*pop)->domain_of(ids[i]), "instance:3");
  }
  EXPECT_TRUE((*pop)->is_dirty("instance:3", chunk));  // saved with its chunk
  EXPECT_EQ(
      logs.count(
          "INFO ostrel_server::handle: units that fitted nowhere were set down at the player's feet player=" +
          ann.to_hex() + " units=43"),
      1);
  // Releases the read guard, since the next drop has to change the same population.
  pop.reset();

  // A player who is gone: set down where the action happened, or lost without such a place.
  const DropSpot dug = block_spot("caves", {-1, 17, 40});
  // Chunks are 16 blocks wide and local positions count three units per block. Block x -1 is chunk
  // -1, block 15, centred at 15 * 3 + 1.5 = 46.5; y 17 is block 1 of chunk 1, and its floor is
  // 3.0.
  EXPECT_EQ(dug.at.chunk, (ostrel_core::coords::ChunkPos{-1, 1, 2}));
  EXPECT_EQ(dug.at.local, (std::array<float, 3>{46.5f, 3.0f, 25.5f}));
  // Player 2 was never added to the hub, which is what counts as gone here.
  EXPECT_EQ(drop_at_feet(h.hub(), *h.sim().world_side.population, test::player(2), {stone}, "a test", dug),
            1u);
  EXPECT_EQ(logs.count("INFO ostrel_server::handle: units that fitted nowhere were set down where the action "
                       "happened: the player is gone player=" +
                       test::player(2).to_hex() + " units=40"),
            1);
  {
    auto again = h.sim().world_side.population->read();
    ASSERT_TRUE(again);
    const auto at_block = (*again)->owned_by_mod().at("engine:item");
    ASSERT_EQ(at_block.size(), 3u);
    // The newest id is expected last, after the two from the first drop.
    const auto* e = (*again)->get(at_block.back());
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->item, stone);
    EXPECT_EQ(e->transform.chunk, dug.at.chunk);
    EXPECT_EQ(e->transform.local, dug.at.local);
    EXPECT_EQ((*again)->domain_of(at_block.back()), "caves");
  }

  // With neither player nor place nothing is spawned, so the result is 0 and the loss is logged as
  // an error.
  EXPECT_EQ(
      drop_at_feet(h.hub(), *h.sim().world_side.population, test::player(2), {stone}, "a test", std::nullopt),
      0u);
  EXPECT_EQ(logs.count("ERROR ostrel_server::handle: units that fitted nowhere could not be set down and are "
                       "lost: the player is gone player=" +
                       test::player(2).to_hex() + " units=40"),
            1);
}

}  // namespace
}  // namespace ostrel_server::sim
