// The tick's light phase: arrived chunks take in their stored entities and fluid and are lit
// within the per-domain budget.

#include "sim/arrivals.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "fluid/codec.hpp"
#include "persist/records/entity_record.hpp"
#include "support/damage.hpp"
#include "support/test_world.hpp"
#include "support/tick_harness.hpp"
#include "world/world.hpp"

namespace ostrel_server::sim {
namespace {

using namespace std::chrono_literals;
using ostrel_core::chunk::Chunk;
using ostrel_core::coords::ChunkPos;
using test::TickHarness;

// Puts an all-air chunk into the world, which also appends it to the domain's `arrived` list, the
// queue that adopt_arrived works through. A failed ASSERT here leaves only this helper; the
// calling test goes on.
void arrive(world::World& w, const std::string& domain, ChunkPos pos, world::FluidLayer fluid = {}) {
  ASSERT_TRUE(
      w.adopt_generated(domain, pos, Chunk::filled(pos, ostrel_core::material::kAir), fluid).has_value());
}

// A domain that has no lighting yet counts as unlit. The read hold ends on return, so this can be
// called between two passes.
bool lit(Sim& sim, const std::string& domain, ChunkPos pos) {
  auto l = sim.world_side.lights->read();
  const light::Lighting* lighting = (*l)->find(domain);
  return lighting && lighting->layer(pos);
}

// Three passes over 20 chunks light 8, 8 and 4. The budget is checked against the time the next
// chunk is projected to need: at 1 ms a chunk, seven lit chunks project 8 ms, which still fits,
// and eight project 9 ms, which does not.
TEST(ArrivedChunks, LightWaitsForTheNextTickOnceTheProjectionPassesEightMs) {
  TickHarness h;
  std::vector<ChunkPos> positions;
  for (int i = 0; i < 20; ++i) positions.push_back({i * 3, 0, 0});
  h.with_world([&](world::World& w) {
    for (auto p : positions) arrive(w, "overworld", p);
  });
  h.clock().step = 1ms;  // each reading of the simulation's clock
  h.with_world([&](world::World& w) { adopt_arrived(h.sim().world_side, h.sim().books, w, h.clock()); });
  int first = 0;
  for (auto p : positions) first += lit(h.sim(), "overworld", p) ? 1 : 0;
  EXPECT_TRUE(lit(h.sim(), "overworld", positions[0]));
  EXPECT_EQ(first, 8);  // the projection after the eighth reaches 9 ms
  {
    // The budget holds back light only: the entities of all 20 chunks are loaded in the first
    // pass, including the 12 that stay unlit.
    auto pop = h.sim().world_side.population->read();
    for (auto p : positions) EXPECT_TRUE((*pop)->is_loaded("overworld", p));
  }
  const auto deferred = h.with_world([](world::World& w) { return w.space_of("overworld").arrived; });
  // The chunks left over keep their order of arrival, so the next pass goes on with the ninth.
  EXPECT_EQ(deferred, std::vector<ChunkPos>(positions.begin() + 8, positions.end()));

  // Emptying the record of world calls first makes the count below cover this pass alone.
  h.with_world([&](world::World& w) {
    (void)w.calls().take();
    adopt_arrived(h.sim().world_side, h.sim().books, w, h.clock());
    EXPECT_EQ(w.calls().size(), 0u);  // entities are not loaded again
  });
  for (int i = 0; i < 16; ++i) EXPECT_TRUE(lit(h.sim(), "overworld", positions[static_cast<std::size_t>(i)]));
  h.with_world([&](world::World& w) {
    adopt_arrived(h.sim().world_side, h.sim().books, w, h.clock());
    EXPECT_TRUE(w.space_of("overworld").arrived.empty());
  });
  for (auto p : positions) EXPECT_TRUE(lit(h.sim(), "overworld", p));
}

TEST(ArrivedChunks, AChunkLitBeforeIsSkippedWithoutUsingTheBudget) {
  TickHarness h;
  h.with_world([&](world::World& w) {
    arrive(w, "overworld", {0, 0, 0});
    {
      // Lights the first chunk by hand while it still waits in `arrived`. The write hold ends with
      // this block, before adopt_arrived has to light chunks through the same state.
      auto l = h.sim().world_side.lights->write();
      const light::Dry dry;
      (*l)->of("overworld").chunk_loaded_with_fluid("overworld", w, {0, 0, 0}, dry);
    }
    arrive(w, "overworld", {5, 0, 0});
    h.clock().step = 5ms;
    adopt_arrived(h.sim().world_side, h.sim().books, w, h.clock());
    // Counted as lit, {0,0,0} would have left {5,0,0} projected at 10 ms.
    EXPECT_TRUE(w.space_of("overworld").arrived.empty());
  });
  EXPECT_TRUE(lit(h.sim(), "overworld", {5, 0, 0}));
}

TEST(ArrivedChunks, AnInstancesChunkTakesInItsStoredFluid) {
  TickHarness h;
  // One state for each of a chunk's 16 x 16 x 16 blocks; only index 5 is set, and the rest keep
  // the default state.
  std::vector<ostrel_core::fluid::Fluid> states(4096);
  states[5] = ostrel_core::fluid::Fluid::of(1, 27);
  const auto layer = world::FluidLayer::from_blocks(states);
  h.with_world([&](world::World& w) {
    // The chunk is adopted and saved first, then its fluid is written to the database under the
    // instance's own domain name, all before the pass that takes it in.
    ASSERT_TRUE(w.adopt_generated("instance:3", {1, 0, 0}, Chunk::filled({1, 0, 0}, 0), layer).has_value());
    (void)w.save_dirty_within(5s);
    ASSERT_TRUE(w.db().save_chunk_fluid_in("instance:3", {1, 0, 0}, layer).has_value());
    // At 1 us a reading the budget plays no part here.
    h.clock().step = 1us;
    adopt_arrived(h.sim().world_side, h.sim().books, w, h.clock());
  });
  auto ponds = h.sim().world_side.ponds->read();
  const fluid::Fluidics* state = (*ponds)->find("instance:3");
  ASSERT_NE(state, nullptr);
  ASSERT_NE(state->layer({1, 0, 0}), nullptr);
  // Compares the whole layer, so a stray state in one of the other 4095 blocks would fail as well.
  EXPECT_EQ(*state->layer({1, 0, 0}), layer);
}

// An arrived chunk takes in its readable stored entities; rows that cannot be read (a version no
// build wrote, a row cut short) are named once and never written over by its saves.
TEST(ArrivedChunks, ReadableStoredEntitiesArriveAndUnreadableRowsAreNeverWrittenOver) {
  test::plain_logs();
  TickHarness h;
  ostrel_core::ent::Entity mob;
  mob.source = "zoo";
  const auto record = ostrel_core::persist::entity_record::encode(mob);
  const auto cut = test::harmed(record, test::Harm::ShortRow);
  // The rest of the test depends on this row being unreadable, so that is settled first.
  ASSERT_FALSE(ostrel_core::persist::entity_record::decode(cut).has_value());
  h.with_world([&](world::World& w) {
    auto& db = w.db().connection();
    // The explicit id of 77 makes the three inserts below, which give none, take 78, 79 and 80.
    // All four rows have to be in place before the chunk arrives, as that is when they are read.
    ASSERT_TRUE(db.exec("INSERT INTO entities (id, domain, chunk_x, chunk_y, chunk_z, version, data) "
                        "VALUES (77, 'overworld', 0, 0, 0, 999, x'00')")
                    .has_value());
    const char* insert =
        "INSERT INTO entities (domain, chunk_x, chunk_y, chunk_z, version, data) "
        "VALUES ('overworld', 0, 0, 0, 4, ?1)";
    ASSERT_TRUE(test::set_blob(db, insert, record));  // 78
    ASSERT_TRUE(test::set_blob(db, insert, cut));     // 79
    ASSERT_TRUE(test::set_blob(db, insert, record));  // 80
    arrive(w, "overworld", {0, 0, 0});
  });
  std::string cut_hex;
  for (std::uint8_t b : cut) cut_hex += fmt::format("{:02x}", b);
  // Matches a bad row only while its id, version and bytes are all as inserted, so a count of 2
  // means that neither was touched.
  const std::string kept =
      "SELECT count(*) FROM entities WHERE (id = 77 AND version = 999 AND data = x'00') OR "
      "(id = 79 AND version = 4 AND data = x'" +
      cut_hex + "')";
  test::LogLines logs;
  for (std::uint64_t t = 1; t <= 81; ++t) {
    h.tick(t);
    // Rows 78 and 80 become the two occupants, and the two bad rows do not fail the chunk as a
    // whole. Marking the chunk dirty makes later ticks save its entities, which is what could
    // write over the bad rows. The write hold ends with this block, before the next tick.
    if (t == 1) {
      EXPECT_EQ(logs.count("could not read a stored entity; it is left out and its row is kept"), 2);
      EXPECT_EQ(logs.count(" row=77"), 1);
      EXPECT_EQ(logs.count(" row=79"), 1);
      EXPECT_EQ(logs.count("could not load the entities for a chunk"), 0);
      auto pop = h.sim().world_side.population->write();
      EXPECT_TRUE((*pop)->is_loaded("overworld", {0, 0, 0}));
      EXPECT_EQ((*pop)->occupants("overworld"), 2u);
      (*pop)->dirty_chunk("overworld", {0, 0, 0});
    }
  }
  EXPECT_EQ(logs.count(" row="), 2);
  EXPECT_EQ(h.count_rows(kept), 2);
  // The two kept rows and the two readable entities: saving neither drops nor doubles a row.
  EXPECT_EQ(h.count_rows("SELECT count(*) FROM entities"), 4);
  h.close();
  // Opens what the first harness left behind, so it has to come after close().
  TickHarness reopened({}, h);
  EXPECT_EQ(reopened.count_rows(kept), 2);
  EXPECT_EQ(reopened.count_rows("SELECT count(*) FROM entities"), 4);
}

}  // namespace
}  // namespace ostrel_server::sim
