/*
 * Checks how a world database on disk keeps two kinds of rows for a chunk: summaries by level, and
 * a fluid layer. The tests save and load through WorldDb, and go around it with raw SQL to plant
 * odd rows, add triggers that fail, or count what is really stored. The running summary count has
 * to match the table through WorldDb's own saves, forgets, fluid writes and rolled-back failures.
 * A fluid row that cannot be read has to give an error and keep its bytes.
 */
#include <gtest/gtest.h>

#include "fluid/codec.hpp"
#include "fluid/fluid.hpp"
#include "persist/world_db.hpp"
#include "support/hex.hpp"
#include "support/temp_dir.hpp"
#include "world/material.hpp"

namespace ostrel_core::persist {
namespace {

using coords::ChunkPos;
using fluid::Fluid;
using fluid::layer::FluidLayer;
using test::from_hex;
using Levels = std::vector<std::pair<std::uint8_t, std::vector<std::uint8_t>>>;

class ChunkRows : public ::testing::Test {
 protected:
  void SetUp() override { reopen(); }
  // Destroys the old WorldDb before opening the same file again, so a test sees what reached the
  // disk and not what the earlier object held in memory. SetUp() uses it for the first open as
  // well.
  void reopen() {
    world_.reset();
    material::Registry registry;
    auto conn = sqlite::Connection::open(dir_ / "world.sqlite");
    ASSERT_TRUE(conn);
    auto w = WorldDb::from_connection(std::move(*conn), dir_ / "world.sqlite", registry);
    ASSERT_TRUE(w) << report(w.error());
    world_.emplace(std::move(*w));
  }
  WorldDb& world() { return *world_; }
  // Writes a chunk_fluid row in the overworld as given, bypassing the layer's checks.
  void put_fluid(ChunkPos pos, const std::vector<std::uint8_t>& data) {
    // REPLACE lets a test put several layers at one position in turn. The statement names no
    // columns, so it depends on the table's order: domain, x, y, z, data.
    auto stmt = world().connection().prepare(
        "INSERT OR REPLACE INTO chunk_fluid VALUES ('overworld', ?1, ?2, ?3, ?4)");
    ASSERT_TRUE(stmt->bind_i64(1, pos.x) && stmt->bind_i64(2, pos.y) && stmt->bind_i64(3, pos.z) &&
                stmt->bind_blob(4, data) && stmt->run());
  }
  // Gives the stored bytes without decoding them, so a row that the loader refuses can still be
  // compared. A chunk with no row gives an empty vector.
  std::vector<std::uint8_t> fluid_row(ChunkPos pos) {
    auto stmt = world().connection().prepare(
        "SELECT data FROM chunk_fluid WHERE domain = 'overworld' AND x = ?1 AND y = ?2 AND z = ?3");
    EXPECT_TRUE(stmt->bind_i64(1, pos.x) && stmt->bind_i64(2, pos.y) && stmt->bind_i64(3, pos.z));
    if (!*stmt->step()) return {};
    auto blob = stmt->column_blob(0);
    return {blob.begin(), blob.end()};
  }
  // Asks the table itself, as a check on summary_rows(), which reports a count kept apart from the
  // rows.
  std::int64_t count(const char* sql) {
    auto stmt = world().connection().prepare(sql);
    EXPECT_TRUE(stmt && *stmt->step());
    return stmt->column_i64(0);
  }

  // Declared before world_, so it is destroyed after it: the database closes before its directory
  // object goes.
  test::TempDir dir_;
  std::optional<WorldDb> world_;
};

// One distinct byte for each level, so loading the wrong level shows up.
// FailedSummarySaveChangesNothing needs level 3 to be present, since its trigger refuses that
// level.
const Levels kThree{{1, from_hex("01")}, {2, from_hex("02")}, {3, from_hex("03")}};

TEST_F(ChunkRows, SummaryCountFollowsSavesAndForgets) {
  const ChunkPos a{1, 2, 3}, b{-1, 0, 0};
  ASSERT_TRUE(world().save_summaries("overworld", a, kThree));
  EXPECT_EQ(world().summary_rows(), 3u);
  ASSERT_TRUE(world().save_summaries("overworld", a, kThree));  // same levels again
  EXPECT_EQ(world().summary_rows(), 3u);
  // The same position in another domain and another position in the same domain are separate rows:
  // 3 + 1 + 1 = 5.
  ASSERT_TRUE(world().save_summaries("nether", a, Levels{{1, from_hex("aa")}}));
  ASSERT_TRUE(world().save_summaries("overworld", b, Levels{{1, from_hex("bb")}}));
  EXPECT_EQ(world().summary_rows(), 5u);

  EXPECT_EQ(*world().load_summary("overworld", 2, a), from_hex("02"));
  // A level that was not saved is a successful load holding nullopt, not an error; the outer
  // dereference takes the result and leaves the optional.
  EXPECT_EQ(*world().load_summary("overworld", 4, a), std::nullopt);
  EXPECT_EQ(*world().load_summary("nether", 1, a), from_hex("aa"));

  // Forgetting drops all three levels of `a` in the overworld and leaves the nether row at the
  // same position: 5 - 3 = 2. The repeat finds nothing to delete, so the count has to follow rows
  // deleted, not calls made.
  ASSERT_TRUE(world().forget_summaries("overworld", a));
  EXPECT_EQ(world().summary_rows(), 2u);
  ASSERT_TRUE(world().forget_summaries("overworld", a));
  EXPECT_EQ(world().summary_rows(), 2u);
  EXPECT_EQ(*world().load_summary("nether", 1, a), from_hex("aa"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM chunk_summaries"), 2);
  // The new object has seen none of the saves, so its 2 has to come from the file.
  reopen();
  EXPECT_EQ(world().summary_rows(), 2u);
}

TEST_F(ChunkRows, SummaryCountNeverGoesBelowZero) {
  const ChunkPos a{0, 0, 0};
  // Rows the count never saw (written behind its back) are deleted: the count stops at 0.
  ASSERT_TRUE(
      world().connection().exec("INSERT INTO chunk_summaries (domain, level, x, y, z, data) VALUES "
                                "('overworld', 1, 0, 0, 0, x'01'), ('overworld', 2, 0, 0, 0, x'02');"));
  // Two rows exist, yet the count is 0, because inserts that bypass save_summaries are not
  // counted. Forgetting them would take 2 from 0; the count stops at 0 and the next save brings it
  // to 1.
  EXPECT_EQ(world().summary_rows(), 0u);
  ASSERT_TRUE(world().forget_summaries("overworld", a));
  EXPECT_EQ(world().summary_rows(), 0u);
  ASSERT_TRUE(world().save_summaries("overworld", a, Levels{{1, from_hex("01")}}));
  EXPECT_EQ(world().summary_rows(), 1u);
}

TEST_F(ChunkRows, FailedSummarySaveChangesNothing) {
  const ChunkPos a{5, 5, 5};
  // An unrelated row makes the expected count 1, so a count wrongly reset to 0 by the failure
  // would be noticed.
  ASSERT_TRUE(world().save_summaries("overworld", {0, 0, 0}, Levels{{1, from_hex("01")}}));
  // Levels 1 and 2 pass this trigger and level 3 does not, so the save has to undo whatever it
  // already wrote. RAISE(ABORT) backs out just the failing statement and leaves an open
  // transaction open, which is why in_transaction() is checked at the end.
  ASSERT_TRUE(world().connection().exec(
      "CREATE TRIGGER refuse_level_3 BEFORE INSERT ON chunk_summaries WHEN NEW.level = 3 "
      "BEGIN SELECT RAISE(ABORT, 'injected failure'); END;"));
  auto r = world().save_summaries("overworld", a, kThree);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, WorldErrorKind::Sql);
  EXPECT_NE(report(r.error()).find("injected failure"), std::string::npos);
  EXPECT_EQ(world().summary_rows(), 1u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM chunk_summaries"), 1);
  EXPECT_FALSE(world().connection().in_transaction());
}

// Builds a full layer from a few blocks; those not listed stay default, which is dry. An index
// must be below kBlocks, as the subscript is unchecked, and a repeated index keeps its last state.
FluidLayer layer_with(std::initializer_list<std::pair<std::size_t, Fluid>> states) {
  std::vector<Fluid> all(fluid::layer::kBlocks);
  for (auto [i, s] : states) all[i] = s;
  return FluidLayer::from_blocks(all);
}

TEST_F(ChunkRows, FluidLayerRoundTripsAndEmptyDeletesRow) {
  const ChunkPos a{3, -4, 5};
  // Blocks 0 and 4095 are the two ends of the layer, so an encoding that drops its first or last
  // run fails here.
  const auto water = layer_with({{0, Fluid::of(1, 27)}, {4095, Fluid::of(2, 3)}});
  ASSERT_TRUE(world().save_summaries("overworld", a, kThree));
  ASSERT_TRUE(world().save_chunk_fluid_in("overworld", a, water));
  EXPECT_EQ(world().summary_rows(), 0u);  // the write forgot the chunk's summaries
  EXPECT_EQ(*world().load_chunk_fluid_in("overworld", a), water);
  EXPECT_EQ(*world().load_chunk_fluid_in("nether", a), std::nullopt);

  // A layer without fluid is stored as no row at all, so it loads as nullopt and not as an empty
  // layer.
  ASSERT_TRUE(world().save_chunk_fluid_in("overworld", a, FluidLayer{}));
  EXPECT_EQ(*world().load_chunk_fluid_in("overworld", a), std::nullopt);
  EXPECT_EQ(count("SELECT COUNT(*) FROM chunk_fluid"), 0);
}

TEST_F(ChunkRows, StoredFluidIdsTranslateOrFail) {
  auto put = [&](ChunkPos pos, const std::vector<std::uint8_t>& data) { put_fluid(pos, data); };
  const ChunkPos a{0, 0, 0};
  // Before reconciliation stored ids load unchanged.
  put(a, fluid::codec::encode(layer_with({{7, Fluid::of(4, 9)}})));
  EXPECT_EQ(*world().load_chunk_fluid_in("overworld", a), layer_with({{7, Fluid::of(4, 9)}}));

  // Written before the reopen, so the next open finds a world that already knows f:water as id 4.
  // The runtime registry below names just f:lava, so the two tables number their fluids
  // differently.
  ASSERT_TRUE(world().connection().exec("INSERT INTO fluid_ids VALUES ('f:water', 4);"));
  reopen();
  fluid::Fluids fluids;
  fluid::Registered lava;
  lava.name = "f:lava";
  ASSERT_TRUE(fluids.register_fluid(lava));
  ASSERT_TRUE(world().reconcile_fluids(fluids));  // f:lava gets world 1, f:water runtime 2
  // The row still holds world id 4; loading maps it to runtime id 2 and leaves level 9 alone.
  EXPECT_EQ(*world().load_chunk_fluid_in("overworld", a), layer_with({{7, Fluid::of(2, 9)}}));

  // The world table now holds ids 1 and 4. Id 9 is a well-formed state with no entry there, so the
  // error is FluidId, whereas the malformed word further down gives Fluid.
  put(a, fluid::codec::encode(layer_with({{7, Fluid::of(9, 9)}})));
  auto unmapped = world().load_chunk_fluid_in("overworld", a);
  ASSERT_FALSE(unmapped);
  EXPECT_EQ(unmapped.error().kind, WorldErrorKind::FluidId);
  EXPECT_EQ(
      report(unmapped.error()),
      "fluid for chunk at (0, 0, 0)\n  caused by: world fluid id 9 has no counterpart in this world's fluid table");

  // A word with a bit above the four id bits is not a state: refused, never loaded.
  put(a, from_hex("01 00 10 25 02"));
  auto not_state = world().load_chunk_fluid_in("overworld", a);
  ASSERT_FALSE(not_state);
  EXPECT_EQ(not_state.error().kind, WorldErrorKind::Fluid);
  EXPECT_EQ(not_state.error().message(), "fluid for chunk at (0, 0, 0) in domain `overworld`");
}

TEST_F(ChunkRows, StoredLevelsAboveFullLoadAsFull) {
  struct Case {
    const char* name;
    const char* hex;  // two runs of 2048 blocks
    Fluid low;        // blocks 0..2047 once loaded
    Fluid high;       // blocks 2048..4095
  };
  // Levels above 27 load as 27 and the fluid id is kept. In the second case the words are 0x3c = 1
  // * 32 + 28 and 0x5d = 2 * 32 + 29, which load as (1, 27) and (2, 27). The third case shows that
  // 27 itself and dry blocks are unchanged.
  const Case cases[] = {
      {"level_31", "01 00 08 3f 00 00 08 3f 00", Fluid::of(1, 27), Fluid::of(1, 27)},
      {"levels_28_and_29", "01 00 08 3c 00 00 08 5d 00", Fluid::of(1, 27), Fluid::of(2, 27)},
      {"level_27_and_dry", "01 00 08 3b 00 00 08 00 00", Fluid::of(1, 27), Fluid{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    put_fluid(ChunkPos{}, from_hex(c.hex));
    auto got = world().load_chunk_fluid_in("overworld", ChunkPos{});
    ASSERT_TRUE(got) << report(got.error());
    std::vector<Fluid> want(fluid::layer::kBlocks, c.low);
    std::fill(want.begin() + 2048, want.end(), c.high);
    EXPECT_EQ(*got, FluidLayer::from_blocks(want));
  }
}

TEST_F(ChunkRows, AFluidRowThatFailedToLoadIsNeverOverwritten) {
  const ChunkPos bad{1, 0, 0}, good{2, 0, 0};
  const auto damaged = from_hex("01 00 10 25 02");  // bit 9 set: not a state
  put_fluid(bad, damaged);
  // The load has to come before the saves: its failure is followed by fluid_kept() being true, and
  // the saves below are refused on that ground.
  ASSERT_EQ(world().load_chunk_fluid_in("overworld", bad).error().kind, WorldErrorKind::Fluid);
  EXPECT_TRUE(world().fluid_kept("overworld", bad));

  const auto water = layer_with({{1, Fluid::of(1, 5)}});
  // An empty layer would normally delete the row, so this also shows that a kept row cannot be
  // removed by saving dryness over it.
  auto single = world().save_chunk_fluid_in("overworld", bad, FluidLayer{});
  ASSERT_FALSE(single);
  EXPECT_EQ(single.error().kind, WorldErrorKind::FluidKept);
  EXPECT_EQ(single.error().message(),
            "fluid for chunk at (1, 0, 0) in domain `overworld` could not be read; the stored layer is kept "
            "and not "
            "overwritten");
  const std::pair<ChunkPos, const FluidLayer*> batch[] = {{bad, &water}, {good, &water}};
  // Unlike the single save, a batch does not fail on a kept chunk. It skips it, writes the others
  // and returns how many it left out, here 1 of 2.
  auto left_out = world().save_chunk_fluids_in("overworld", batch);
  ASSERT_TRUE(left_out) << report(left_out.error());
  EXPECT_EQ(*left_out, 1u);
  EXPECT_EQ(fluid_row(bad), damaged);
  EXPECT_EQ(*world().load_chunk_fluid_in("overworld", good), water);
  EXPECT_FALSE(world().fluid_kept("nether", bad));  // kept per domain
}

TEST_F(ChunkRows, BatchFluidSaveIsOneTransaction) {
  const ChunkPos a{0, 0, 0}, b{1, 0, 0}, c{2, 0, 0};
  const auto water = layer_with({{1, Fluid::of(1, 5)}});
  const FluidLayer dry;
  ASSERT_TRUE(world().save_chunk_fluid_in("overworld", c, water));
  ASSERT_TRUE(world().save_summaries("overworld", a, kThree));
  ASSERT_TRUE(world().save_summaries("overworld", c, Levels{{1, from_hex("01")}}));
  // The batch holds pointers, so the layers must outlive the call. It adds rows for `a` and `b`,
  // deletes the one for `c`, and drops the 3 + 1 summaries of `a` and `c`.
  const std::pair<ChunkPos, const FluidLayer*> batch[] = {{a, &water}, {b, &water}, {c, &dry}};
  ASSERT_TRUE(world().save_chunk_fluids_in("overworld", batch));
  EXPECT_EQ(world().summary_rows(), 0u);
  EXPECT_EQ(*world().load_chunk_fluid_in("overworld", b), water);
  EXPECT_EQ(*world().load_chunk_fluid_in("overworld", c), std::nullopt);

  // A failing write in the middle leaves every row and the count as they were.
  ASSERT_TRUE(world().save_summaries("overworld", a, kThree));
  // Both rows exist from the first batch, so saving them again has to go through an UPDATE for
  // this trigger to fire. It refuses x = 1, which is `b`, while `a` is listed first and may
  // already be written.
  ASSERT_TRUE(
      world().connection().exec("CREATE TRIGGER refuse_x1 BEFORE UPDATE ON chunk_fluid WHEN NEW.x = 1 "
                                "BEGIN SELECT RAISE(ABORT, 'injected failure'); END;"));
  const auto more = layer_with({{2, Fluid::of(1, 27)}});
  const std::pair<ChunkPos, const FluidLayer*> failing[] = {{a, &more}, {b, &more}};
  auto r = world().save_chunk_fluids_in("overworld", failing);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, WorldErrorKind::Sql);
  // Rollback has to cover the summaries too: writing `a` would have forgotten its three, so both
  // the count and the table must still show 3.
  EXPECT_EQ(world().summary_rows(), 3u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM chunk_summaries"), 3);
  EXPECT_EQ(*world().load_chunk_fluid_in("overworld", a), water);
  EXPECT_FALSE(world().connection().in_transaction());
}

}  // namespace
}  // namespace ostrel_core::persist
