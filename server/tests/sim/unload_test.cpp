// The "unload" phase: the queue of chunks nobody is near, at most 32 unloads a tick, and the
// entities of unloaded chunks written in one call.

#include "sim/unload.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "fluid/glowing.hpp"
#include "fluid/ponds.hpp"
#include "hub/hub.hpp"
#include "support/hub_fixture.hpp"
#include "support/test_world.hpp"
#include "support/tick_harness.hpp"
#include "world/world.hpp"

namespace ostrel_server::sim {
namespace {

using namespace std::chrono_literals;
using ostrel_core::chunk::Chunk;
using ostrel_core::coords::ChunkPos;
using ostrel_core::ent::Entity;
using test::TickHarness;

// Air chunks made resident and written, so that they are clean.
void resident(TickHarness& h, const std::string& domain, const std::vector<ChunkPos>& chunks) {
  // Newly adopted chunks are dirty, and the unload phase leaves changed chunks in memory, so they
  // are saved first. Each pass must write at least one chunk; otherwise the assertion ends the
  // loop instead of letting it spin on a failing save.
  h.with_world([&](world::World& w) {
    for (const ChunkPos pos : chunks) {
      ASSERT_TRUE(
          w.adopt_generated(domain, pos, Chunk::filled(pos, ostrel_core::material::kAir), {}).has_value());
    }
    while (!w.space_of(domain).dirty.empty()) ASSERT_GT(w.save_dirty_within(5s).written, 0u);
  });
}

std::vector<ChunkPos> residents(TickHarness& h, const std::string& domain) {
  return h.with_world([&](world::World& w) { return w.resident_positions(domain); });
}

// Runs the unload phase alone, without the rest of a tick. The queue lives in the harness state,
// so what one call leaves over is there for the next.
void unload(TickHarness& h, std::uint64_t tick) {
  h.with_world([&](world::World& w) { unload_chunks(h.sim().world_side, *h.sim().hub, h.state(), w, tick); });
}

// Both ends are included: along_x(0, 44) gives 45 chunks.
std::vector<ChunkPos> along_x(std::int32_t from, std::int32_t to) {
  std::vector<ChunkPos> out;
  for (std::int32_t x = from; x <= to; ++x) out.push_back({x, 0, 0});
  return out;
}

// Returns the first column of the first row, so the query must yield a row, as count(*) does even
// for an empty table.
std::int64_t unload_rows(TickHarness& h, const std::string& sql) {
  return h.with_world([&](world::World& w) {
    auto stmt = w.db().connection().prepare(sql);
    EXPECT_TRUE(stmt.has_value());
    EXPECT_TRUE(*stmt->step());
    return stmt->column_i64(0);
  });
}

Entity unload_marker(ChunkPos chunk) {
  Entity e;
  e.transform.chunk = chunk;
  e.transform.local = {8.0f, 8.0f, 8.0f};
  e.source = "zoo";
  return e;
}

// An entity spawned into a chunk whose stored entities were taken in.
void populate(TickHarness& h, ChunkPos chunk) {
  // The empty list marks the chunk's stored entities as taken in before the spawn. Calling this
  // twice for one chunk keeps the first entity and adds a second.
  auto pop = h.sim().world_side.population->write();
  (*pop)->chunk_loaded("overworld", chunk, {});
  (*pop)->spawn(unload_marker(chunk));
}

TEST(Unload, NearIsADiscAcrossAndASpanUpAndDown) {
  // The caps 8 and 12 give the radii 10 and 14.
  constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
  // The distance between the two extremes does not fit in 32 bits, so a narrow subtraction could
  // wrap around and make the farthest chunk look near.
  constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();
  // With radius 10 the disc includes its edge: (6, 8) gives 36 + 64 = 100 and is near, while (8,
  // 7) gives 64 + 49 = 113 and is not. Height is compared separately, so -14 is near and 15 is
  // not.
  struct Case {
    ChunkPos chunk;
    ChunkPos centre;
    bool near;
  } cases[] = {
      {{10, 0, 0}, {0, 0, 0}, true},       {{8, 0, 7}, {0, 0, 0}, false},
      {{6, 0, 8}, {0, 0, 0}, true},        {{0, 15, 0}, {0, 0, 0}, false},
      {{0, -14, 0}, {0, 0, 0}, true},      {{-11, 0, 0}, {0, 0, 0}, false},
      {{kMax, 0, 0}, {kMin, 0, 0}, false}, {{kMax, kMax, kMax}, {kMax, kMax, kMax}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.chunk.x << "," << c.chunk.y << "," << c.chunk.z);
    EXPECT_EQ(near_centre(c.chunk, c.centre, 10, 14), c.near);
  }
  EXPECT_TRUE(near_centre({255, 0, 0}, {0, 0, 0}, kMaxUnloadRadius, kMaxUnloadRadius));
}

TEST(Unload, EveryTwentiethTickQueuesWhatNoPlayerOfTheDomainIsNear) {
  TickHarness h;
  // The position is in blocks, so this player stands in chunk (0, 0, 0).
  h.hub().add_player(test::player(1), {0, 0, 0});
  resident(h, "overworld", {{10, 0, 0}, {8, 0, 7}, {0, 15, 0}, {0, 0, 0}, {-10, 0, 0}});
  resident(h, "dun/a", {{0, 0, 0}});
  // 19 is not a multiple of twenty, so nothing is queued and all five chunks stay.
  unload(h, 19);
  EXPECT_EQ(residents(h, "overworld").size(), 5u);
  // The chunks are queued and unloaded within the same call. (8, 0, 7) falls outside the disc and
  // (0, 15, 0) outside the vertical span.
  unload(h, 20);
  EXPECT_EQ(residents(h, "overworld"), (std::vector<ChunkPos>{{-10, 0, 0}, {0, 0, 0}, {10, 0, 0}}));
  // The player is at the same coordinates but in another domain, which does not hold this chunk.
  EXPECT_TRUE(residents(h, "dun/a").empty());
  EXPECT_TRUE(h.state().unload_queue.empty());
}

TEST(Unload, AtMost32ATickAndChangedChunksAreDroppedWithoutCounting) {
  TickHarness h;
  resident(h, "overworld", along_x(0, 44));
  // Chunks 3 and 7 get a changed block, and chunk 5 gets changed fluid below. Either kind of
  // change keeps a chunk from being unloaded.
  h.with_world([](world::World& w) {
    world::Generator air;
    for (std::int32_t x : {3, 7}) {
      ASSERT_TRUE(
          w.apply("overworld", ostrel_core::proto::edit::Set{{16 * x, 1, 1}, test::kStone}, air).has_value());
    }
  });
  {
    auto ponds = h.sim().world_side.ponds->write();
    (*ponds)->of("overworld").set({16 * 5, 1, 1}, ostrel_core::fluid::Fluid::of(1, 27));
  }
  unload(h, 20);
  // 32 of the 42 clean ones; the three changed ones left the queue when reached.
  EXPECT_EQ(residents(h, "overworld").size(), 45u - 32u);
  // 35 of the 45 queued chunks were reached, 32 unloaded and 3 dropped, which leaves 10.
  EXPECT_EQ(h.state().unload_queue.size(), 10u);
  // Tick 21 queues nothing new; it only works off what tick 20 left.
  unload(h, 21);
  EXPECT_EQ(residents(h, "overworld"), (std::vector<ChunkPos>{{3, 0, 0}, {5, 0, 0}, {7, 0, 0}}));
  EXPECT_TRUE(h.state().unload_queue.empty());
}

TEST(Unload, AQueuedChunkAPlayerCameNearStays) {
  TickHarness h;
  resident(h, "overworld", along_x(0, 39));
  unload(h, 20);
  // With no player at all, all 40 chunks are queued, and the limit of 32 takes x = 0 to 31.
  EXPECT_EQ(residents(h, "overworld"), along_x(32, 39));
  h.hub().add_player(test::player(1), {16 * 45, 0, 0});  // within 10 of 35 and on
  // Nearness is tested again when a queued chunk is reached. The player is in chunk 45, so 32, 33
  // and 34 still go, while 35 is exactly 10 away and stays.
  unload(h, 21);
  EXPECT_EQ(residents(h, "overworld"), along_x(35, 39));
}

TEST(Unload, TheirFluidLightAndEntitiesGoWithThemInOneWrite) {
  TickHarness h;
  resident(h, "overworld", {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}});
  populate(h, {0, 0, 0});
  populate(h, {1, 0, 0});
  populate(h, {1, 0, 0});
  // Light and fluid are loaded for all three chunks so that their removal can be seen. Taking the
  // recorded database calls at the end empties the record, so the count below covers the unload
  // only.
  h.with_world([&](world::World& w) {
    auto lights = h.sim().world_side.lights->write();
    auto ponds = h.sim().world_side.ponds->write();
    for (const ChunkPos pos : along_x(0, 2)) {
      (*lights)->of("overworld").chunk_loaded_with_fluid("overworld", w, pos, light::Dry{});
      (*ponds)->of("overworld").chunk_loaded(pos, {}, "overworld", w);
    }
    (void)w.calls().take();
  });
  unload(h, 20);
  EXPECT_TRUE(residents(h, "overworld").empty());
  const auto calls = h.with_world([](world::World& w) { return w.calls().take().calls; });
  // Three entities from two chunks share a single write.
  EXPECT_EQ(
      std::count_if(calls.begin(), calls.end(), [](const auto& c) { return c.label == "save entities"; }), 1);
  EXPECT_EQ(unload_rows(h, "SELECT count(*) FROM entities WHERE chunk_x = 0"), 1);
  EXPECT_EQ(unload_rows(h, "SELECT count(*) FROM entities WHERE chunk_x = 1"), 2);
  {
    auto pop = h.sim().world_side.population->read();
    EXPECT_EQ((*pop)->entities().live(), 0u);
    // The entity side must forget the chunk too, so that its stored entities can be taken in again
    // when it returns.
    EXPECT_FALSE((*pop)->is_loaded("overworld", {1, 0, 0}));
  }
  auto lights = h.sim().world_side.lights->read();
  EXPECT_TRUE((*lights)->find("overworld")->layers().empty());
  auto ponds = h.sim().world_side.ponds->read();
  for (const ChunkPos pos : along_x(0, 2)) EXPECT_FALSE((*ponds)->find("overworld")->is_loaded(pos));
}

TEST(Unload, EntitiesThatCannotBeSavedGoBackAndALaterSaveWritesThem) {
  test::plain_logs();
  TickHarness h;
  resident(h, "overworld", {{0, 0, 0}});
  populate(h, {0, 0, 0});
  // The trigger makes each insert into the entities table fail, while the table can still be read.
  h.with_world([](world::World& w) {
    ASSERT_TRUE(
        w.db()
            .connection()
            .exec("CREATE TRIGGER refuse BEFORE INSERT ON entities BEGIN SELECT RAISE(ABORT, 'no'); END")
            .has_value());
  });
  test::LogLines logs;
  unload(h, 20);
  // Another chunk leaves memory and meets the same failure: counted, not written again.
  resident(h, "overworld", {{1, 0, 0}});
  populate(h, {1, 0, 0});
  unload(h, 40);
  // Two unloads failed, but the error is logged once. The looser count after it shows that no
  // other line mentions the second failure.
  EXPECT_EQ(
      logs.count("ERROR ostrel_server::sim: could not save the mobs of unloaded chunks; keeping them: "), 1);
  EXPECT_EQ(logs.count("mobs of unloaded chunks"), 1);
  // The chunks themselves leave memory even though their entities could not be stored.
  EXPECT_TRUE(residents(h, "overworld").empty());
  {
    auto pop = h.sim().world_side.population->read();
    EXPECT_EQ((*pop)->entities().live(), 2u);
    // The dirty mark is what lets a later save find these entities although their chunks are gone.
    EXPECT_TRUE((*pop)->is_dirty("overworld", {0, 0, 0}));
    EXPECT_TRUE((*pop)->is_dirty("overworld", {1, 0, 0}));
  }
  h.with_world(
      [](world::World& w) { ASSERT_TRUE(w.db().connection().exec("DROP TRIGGER refuse").has_value()); });
  // A full tick this time, whose save writes the entities of both marked chunks now that inserts
  // work again.
  h.tick(40);
  EXPECT_EQ(unload_rows(h, "SELECT count(*) FROM entities"), 2);
}

TEST(Unload, AChangedChunkLeftEmptyDeletesItsStoredEntities) {
  TickHarness h;
  resident(h, "overworld", {{0, 0, 0}});
  populate(h, {0, 0, 0});
  unload(h, 20);
  ASSERT_EQ(unload_rows(h, "SELECT count(*) FROM entities"), 1);

  // Back in memory with its stored entity, which is then despawned.
  resident(h, "overworld", {{0, 0, 0}});
  h.tick(1);  // the arrival takes the stored entity in
  {
    auto pop = h.sim().world_side.population->write();
    // The entity is live again, so the despawn below removes the one that also has a stored row.
    ASSERT_EQ((*pop)->entities().live(), 1u);
    const auto id = (*pop)->entities().ids().front();
    ASSERT_TRUE((*pop)->despawn(id).has_value());
  }
  // The chunk has no entities left but counts as changed, so the unload must write that emptiness.
  // If it skipped the chunk, the old row would bring the mob back at the next load.
  unload(h, 20);
  EXPECT_TRUE(residents(h, "overworld").empty());
  EXPECT_EQ(unload_rows(h, "SELECT count(*) FROM entities"), 0);
}

}  // namespace
}  // namespace ostrel_server::sim
