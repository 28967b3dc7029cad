// Stored chunk, fluid and summary rows damaged as a fault-injection run damages them: a chunk
// whose rows do not read is never made resident, generated over or written, and its stored
// entities stay as they are; a summary row that does not read is built again from its chunk.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fluid/fluid.hpp"
#include "persist/rows/entity_rows.hpp"
#include "support/damage.hpp"
#include "support/temp_dir.hpp"
#include "support/test_world.hpp"
#include "world/world.hpp"

namespace ostrel_server::world {
namespace {

using ostrel_core::chunk::Chunk;
using ostrel_core::test::TempDir;
using test::Harm;

constexpr ostrel_core::material::MaterialId kDamagedStone = 2;
constexpr ChunkPos kDamagedAt{1, 0, 2};
constexpr const char* kChunkRow =
    "SELECT data FROM chunks WHERE domain = 'overworld' AND x = 1 AND y = 0 AND z = 2";
constexpr const char* kFluidRow =
    "SELECT data FROM chunk_fluid WHERE domain = 'overworld' AND x = 1 AND y = 0 AND z = 2";
constexpr const char* kEntityRows =
    "SELECT group_concat(id || ':' || version || ':' || hex(data), ',') FROM (SELECT * FROM entities "
    "WHERE domain = 'overworld' AND chunk_x = 1 AND chunk_y = 0 AND chunk_z = 2 ORDER BY id)";

FluidLayer one_wet_block() {
  std::vector<ostrel_core::fluid::Fluid> states(4096);
  states[5] = ostrel_core::fluid::Fluid::of(1, 27);
  return FluidLayer::from_blocks(states);
}

// The stored entity rows of kDamagedAt as one text: id, version and data of each.
std::string entity_rows(World& w) {
  auto stmt = w.db().connection().prepare(kEntityRows);
  EXPECT_TRUE(stmt.has_value());
  if (!stmt) return {};
  auto row = stmt->step();
  EXPECT_TRUE(row.has_value() && *row);
  return std::string(stmt->column_text(0));
}

// A world holding a stone chunk at kDamagedAt with one wet block and two entities, written and
// out of memory.
World stored_world(const TempDir& dir) {
  World w = test::open_test_world(dir.path(), {"test:stone"});
  EXPECT_TRUE(
      w.adopt_generated("overworld", kDamagedAt, Chunk::filled(kDamagedAt, kDamagedStone), one_wet_block())
          .has_value());
  EXPECT_EQ(w.save_dirty_within(std::chrono::seconds(5)).written, 1u);
  ostrel_core::ent::Entity mob;
  mob.source = "zoo";
  mob.transform.chunk = kDamagedAt;
  const std::vector<ostrel_core::persist::entity_rows::ChunkEntities> entities{{kDamagedAt, {mob, mob}}};
  EXPECT_TRUE(ostrel_core::persist::entity_rows::save_chunk_entities_batch_in(w.db(), "overworld", entities)
                  .has_value());
  EXPECT_TRUE(w.unload("overworld", kDamagedAt));
  (void)w.take_arrived("overworld");
  return w;
}

// Where a flipped byte lies: an index, or the middle or the last byte of the row.
constexpr std::size_t kMiddle = SIZE_MAX - 1;
constexpr std::size_t kLast = SIZE_MAX;

std::size_t flip_at(std::size_t at, std::size_t size) {
  if (at == kLast) return size - 1;
  if (at == kMiddle) return size / 2;
  return at;
}

struct RowCase {
  std::string name;
  const char* select;  // the row harmed
  const char* update;
  Harm how;
  std::size_t at;  // the flipped byte
};

// Each harm; a flip at the first byte, the second (the fluid's first run count), the third (the
// chunk blob's zstd frame opens there), the middle and the last. A flip that still decodes (a
// fluid state byte turned into another state, a literal deep in a zstd frame) reads as other
// data: the stored format has no checksum to tell it, and these rows avoid such bytes.
std::vector<RowCase> chunk_and_fluid_cases() {
  const char* chunk_update =
      "UPDATE chunks SET data = ?1 WHERE domain = 'overworld' AND x = 1 AND y = 0 AND z = 2";
  const char* fluid_update =
      "UPDATE chunk_fluid SET data = ?1 WHERE domain = 'overworld' AND x = 1 AND y = 0 AND z = 2";
  std::vector<RowCase> out;
  for (Harm how : test::kEveryHarm) {
    const std::vector<std::size_t> flips = how == Harm::FlippedByte
                                               ? std::vector<std::size_t>{0, 1, 2, kMiddle, kLast}
                                               : std::vector<std::size_t>{0};
    for (const std::size_t at : flips) {
      const std::string suffix = how == Harm::FlippedByte ? "_at_" + std::to_string(at) : "";
      out.push_back(
          {std::string("chunk_") + test::harm_name(how) + suffix, kChunkRow, chunk_update, how, at});
      out.push_back(
          {std::string("fluid_") + test::harm_name(how) + suffix, kFluidRow, fluid_update, how, at});
    }
  }
  return out;
}

TEST(DamagedRows, AChunkWhoseRowsDoNotReadIsNeverResidentGeneratedOverOrWritten) {
  for (const RowCase& c : chunk_and_fluid_cases()) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::optional<std::vector<std::uint8_t>> chunk_bytes, fluid_bytes;
    std::string entities;
    {
      World w = stored_world(dir);
      auto& db = w.db().connection();
      auto good = test::blob_of(db, c.select);
      ASSERT_TRUE(good.has_value());
      ASSERT_TRUE(test::set_blob(db, c.update, test::harmed(*good, c.how, flip_at(c.at, good->size()))));
      chunk_bytes = test::blob_of(db, kChunkRow);
      fluid_bytes = test::blob_of(db, kFluidRow);
      entities = entity_rows(w);
      ASSERT_EQ(std::count(entities.begin(), entities.end(), ','), 1);  // two rows

      test::plain_logs();
      test::LogLines logs;
      Generator source;  // no mods: it would generate air over the chunk
      for (int i = 0; i < 3; ++i) {
        EXPECT_FALSE(w.chunk("overworld", kDamagedAt, source).has_value());
        EXPECT_FALSE(w.load_stored("overworld", kDamagedAt).has_value());
      }
      EXPECT_TRUE(w.is_damaged("overworld", kDamagedAt));
      EXPECT_EQ(w.resident("overworld", kDamagedAt), nullptr);
      EXPECT_TRUE(w.take_arrived("overworld").empty());  // nothing takes in its entities or fluid
      // One line for the chunk, naming its domain and position; the repeats are counted.
      EXPECT_EQ(logs.count("ERROR ostrel_server::world: a chunk's stored data could not be read"), 1);
      EXPECT_EQ(logs.count("domain=\"overworld\" pos=ChunkPos { x: 1, y: 0, z: 2 }"), 1);

      const ostrel_core::proto::Edit edit = ostrel_core::proto::edit::Set{{16, 0, 32}, kDamagedStone};
      auto applied = w.apply("overworld", edit, source);
      ASSERT_FALSE(applied.has_value());
      EXPECT_EQ(applied.error().kind, EditErrorKind::Damaged);
      EXPECT_EQ(applied.error().message(),
                "this chunk's stored data could not be read; it cannot be changed");

      // Summarised as its air stand-in; nothing stored.
      auto summary = w.summary("overworld", 5, kDamagedAt, source);
      ASSERT_TRUE(summary.has_value());
      EXPECT_EQ(w.db().summary_rows(), 0u);
      EXPECT_TRUE(w.space_of("overworld").dirty.empty());
      ASSERT_TRUE(World::close(std::move(w)).has_value());
    }
    // Byte for byte as the damage left them, after the world closed and opened again.
    World again = test::open_test_world(dir.path(), {"test:stone"});
    EXPECT_EQ(test::blob_of(again.db().connection(), kChunkRow), chunk_bytes);
    EXPECT_EQ(test::blob_of(again.db().connection(), kFluidRow), fluid_bytes);
    EXPECT_EQ(entity_rows(again), entities);
    EXPECT_FALSE(again.load_stored("overworld", kDamagedAt).has_value());
  }
}

TEST(DamagedRows, ARepairedRowLoadsAgainAndTheLineSaysItWorks) {
  TempDir dir;
  World w = stored_world(dir);
  auto& db = w.db().connection();
  const auto good = *test::blob_of(db, kChunkRow);
  const char* update = "UPDATE chunks SET data = ?1 WHERE domain = 'overworld' AND x = 1 AND y = 0 AND z = 2";
  ASSERT_TRUE(test::set_blob(db, update, test::harmed(good, Harm::ShortRow)));
  test::plain_logs();
  test::LogLines logs;
  EXPECT_FALSE(w.load_stored("overworld", kDamagedAt).has_value());
  ASSERT_TRUE(test::set_blob(db, update, good));
  auto loaded = w.load_stored("overworld", kDamagedAt);
  ASSERT_TRUE(loaded.has_value());
  EXPECT_TRUE(*loaded);
  EXPECT_FALSE(w.is_damaged("overworld", kDamagedAt));
  EXPECT_EQ(logs.count("works again after 1 failures"), 1);
}

TEST(DamagedRows, ASummaryRowThatDoesNotReadIsBuiltAgainAndWrittenOver) {
  std::vector<std::pair<Harm, std::size_t>> cases;
  for (Harm how : test::kEveryHarm) cases.emplace_back(how, 1);  // byte 1 is the summary's level
  for (std::size_t at : {std::size_t{0}, kMiddle, kLast}) cases.emplace_back(Harm::FlippedByte, at);
  for (const auto& [how, at] : cases) {
    SCOPED_TRACE(std::string(test::harm_name(how)) + " at " + std::to_string(at));
    TempDir dir;
    std::vector<std::uint8_t> first;
    {
      // Built and stored by one run; the row is harmed before the next run reads it (a running
      // world answers from the summaries it already read).
      World built = stored_world(dir);
      auto got = built.summary_stored("overworld", 2, kDamagedAt);
      ASSERT_TRUE(got.has_value() && got->has_value());
      first = std::move(**got);
      ASSERT_TRUE(World::close(std::move(built)).has_value());
    }
    World w = test::open_test_world(dir.path(), {"test:stone"});
    auto& db = w.db().connection();
    const char* row =
        "SELECT data FROM chunk_summaries WHERE domain = 'overworld' AND level = 2 AND x = 1 AND y = 0 AND z "
        "= 2";
    ASSERT_EQ(test::blob_of(db, row), first);
    ASSERT_TRUE(test::set_blob(
        db,
        "UPDATE chunk_summaries SET data = ?1 WHERE domain = 'overworld' AND level = 2 AND x = 1 AND z = 2",
        test::harmed(first, how, flip_at(at, first.size()))));

    test::plain_logs();
    test::LogLines logs;
    auto again = w.summary_stored("overworld", 2, kDamagedAt);
    ASSERT_TRUE(again.has_value() && again->has_value());
    EXPECT_EQ(**again, first);
    EXPECT_EQ(test::blob_of(db, row), first);  // written again
    EXPECT_EQ(logs.count("WARN ostrel_server::world: a stored chunk summary could not be read"), 1);
    EXPECT_EQ(w.resident("overworld", kDamagedAt), nullptr);  // built without making it resident
  }
}

}  // namespace
}  // namespace ostrel_server::world
