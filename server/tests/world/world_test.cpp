/*
 * Exercises World against a real SQLite database in a temporary directory. A chunk is generated or
 * adopted, becomes dirty, is written by save_dirty_within in batches and may then be unloaded, so
 * many tests save before they unload. StoneSource supplies predictable chunks and counts its
 * calls, while FailingHost sits behind a Generator to show what script errors turn into. Results
 * are checked both in memory (dirty lists, resident chunks, summaries) and in the tables. Database
 * failures are produced by SQLite itself, through triggers or a commit hook, and the captured log
 * lines are then counted.
 */
#include "world/world.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "base/clock.hpp"
#include "base/log_limit.hpp"

#include "support/temp_dir.hpp"
#include "support/test_world.hpp"

namespace ostrel_server::world {
namespace {

namespace block = ostrel_core::block;
namespace edit = ostrel_core::proto::edit;
using ostrel_core::coords::BlockPos;
using ostrel_core::coords::SubNodePos;
using ostrel_core::test::TempDir;
using std::chrono::milliseconds;

// Material ids as the tests expect them for the names given to open_test_world, stone first and
// dirt second. Id 0 is air.
constexpr std::uint16_t kWorldStone = 2;
constexpr std::uint16_t kDirt = 3;

// Every chunk whole stone, counting the calls; while `failing`, the air stand-in of a failed
// generation instead.
class StoneSource final : public ChunkSource {
 public:
  Chunk generate(std::string_view d, ChunkPos p, std::uint64_t s) override {
    // Goes through the other overload so that a chunk asked for either way is counted once in
    // `generated`.
    return std::move(generate_with_fluid(d, p, s).chunk);
  }
  Generated generate_with_fluid(std::string_view, ChunkPos pos, std::uint64_t) override {
    // Counted before the failure check, so a failed generation counts as a call too.
    ++generated;
    if (failing) return air_stand_in(pos);
    return Generated{Chunk::filled(pos, kWorldStone), {}, false};
  }
  Tint tint(std::string_view, ChunkPos, std::uint64_t) override { return kDefaultTint; }
  std::optional<ostrel_core::proto::ChunkFog> fog(std::string_view, ChunkPos, std::uint64_t) override {
    return std::nullopt;
  }
  void fault(std::string_view) override {}
  std::vector<std::string> faulted() override { return {}; }
  int generated = 0;
  bool failing = false;
};

// gtest builds a new fixture for each test, so each starts with its own directory and a call count
// of zero. Worlds are locals of the test body and are therefore gone before dir_ is destroyed.
class WorldTest : public ::testing::Test {
 protected:
  WorldDb open_db() { return test::open_test_db(dir_.path(), {"test:stone", "test:dirt"}); }
  // Opens the fixture's directory, so a second call in one test finds what the first world stored.
  // The seed passed here matters only while the database holds no valid one.
  World open_world(std::uint64_t seed = 7) {
    return test::open_test_world(dir_.path(), {"test:stone", "test:dirt"}, seed);
  }
  static std::int64_t chunk_rows(World& w, const char* domain) { return test::chunk_rows(w, domain); }
  // Makes `n` generated (dirty) chunks along x in `domain`.
  static void dirty_chunks(World& w, StoneSource& src, const char* domain, int n) {
    // A failing ASSERT leaves this helper only, not the test that called it. The chunks join the
    // dirty list in the order of x, which the batch tests rely on.
    for (int x = 0; x < n; ++x) ASSERT_TRUE(w.chunk(domain, ChunkPos{x, 0, 0}, src).has_value());
  }
  TempDir dir_;
  StoneSource src_;
};

TEST_F(WorldTest, StoredSeedWinsOnlyWhenEightBytes) {
  {
    // The inner scope closes this connection before a world opens the same database.
    auto db = open_db();
    const std::uint8_t seven[] = {1, 2, 3, 4, 5, 6, 7};
    ASSERT_TRUE(db.set_meta("world_seed", seven).has_value());
  }
  {
    auto w = open_world(0xABCDEF);
    EXPECT_EQ(w.seed(), 0xABCDEFu);
    auto stored = w.db().meta("world_seed");
    ASSERT_TRUE(stored.has_value() && stored->has_value());
    // The seven-byte value was replaced by the seed passed in, stored as eight bytes with the
    // lowest first: 0xABCDEF becomes EF CD AB and five zeros.
    EXPECT_EQ(**stored, (std::vector<std::uint8_t>{0xEF, 0xCD, 0xAB, 0, 0, 0, 0, 0}));
  }
  // The stored value now has eight bytes, so it wins over the 99 passed here.
  auto w = open_world(99);
  EXPECT_EQ(w.seed(), 0xABCDEFu);
}

TEST_F(WorldTest, EditsApplyAndReportRemovedStacks) {
  auto w = open_world();
  ASSERT_TRUE(w.chunk("overworld", ChunkPos{0, 0, 0}, src_).has_value());
  ASSERT_TRUE(w.chunk("overworld", ChunkPos{-1, 0, 0}, src_).has_value());
  // Both chunks start clean, so the first edit in each must be what makes it dirty.
  ASSERT_EQ(w.save_dirty_within(milliseconds(100)).written, 2u);

  struct Case {
    const char* name;
    ostrel_core::proto::Edit edit;
    ChunkPos chunk;
    // Units count cells: a whole block is 3 x 3 x 3 = 27 units, a single cell is 1.
    std::vector<std::pair<std::uint16_t, std::uint32_t>> removed;  // material, units
    BlockPos block;
    block::Cells want;  // the block's cells afterwards
  };
  block::Cells stone;
  stone.fill(kWorldStone);
  block::Cells air{};
  block::Cells dirt;
  dirt.fill(kDirt);
  block::Cells low_dirt = stone;  // cells 0 and 1 dirt, the rest stone
  low_dirt[0] = low_dirt[1] = kDirt;
  block::Cells one_air = stone;
  one_air[2] = 0;  // sub-node x -1 is cell x 2 of block x -1
  // The mask has one bit per cell. 0x7FFFFFF sets all 27 and must equal a plain Set, while mask 0
  // keeps no cell, so the block ends as air and all its stone is reported as removed. Setting the
  // material already there removes nothing. Sub-node -1 rounds down to block -1, not towards zero
  // to block 0.
  const Case cases[] = {
      {"air_over_stone", edit::Set{{1, 1, 1}, 0}, {0, 0, 0}, {{kWorldStone, 27}}, {1, 1, 1}, air},
      {"same_material", edit::Set{{2, 2, 2}, kWorldStone}, {0, 0, 0}, {}, {2, 2, 2}, stone},
      {"dirt_over_stone", edit::Set{{3, 3, 3}, kDirt}, {0, 0, 0}, {{kWorldStone, 27}}, {3, 3, 3}, dirt},
      {"full_mask",
       edit::Partial{{4, 4, 4}, kDirt, 0x7FFFFFF},
       {0, 0, 0},
       {{kWorldStone, 27}},
       {4, 4, 4},
       dirt},
      {"mask_zero", edit::Partial{{5, 5, 5}, kDirt, 0}, {0, 0, 0}, {{kWorldStone, 27}}, {5, 5, 5}, air},
      {"cell_at_minus_one", edit::Cell{{-1, 0, 0}, 0}, {-1, 0, 0}, {{kWorldStone, 1}}, {-1, 0, 0}, one_air},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = w.apply("overworld", c.edit, src_);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(got->chunk, c.chunk);
    std::vector<std::pair<std::uint16_t, std::uint32_t>> removed;
    for (const auto& s : got->removed) removed.emplace_back(s.material, s.units);
    EXPECT_EQ(removed, c.removed);
    EXPECT_EQ(*w.block_cells("overworld", c.block, src_), c.want);
    EXPECT_TRUE(w.space_of("overworld").is_dirty(c.chunk));
  }
  const auto* full = w.resident("overworld", ChunkPos{0, 0, 0});
  ASSERT_NE(full, nullptr);
  // Equal cells alone would not show this: a full mask must be stored as a whole block, not as a
  // partial one that happens to have every cell filled.
  EXPECT_EQ(full->get_block(BlockPos{4, 4, 4})->kind(), block::Kind::Whole);
  // A cell edit keeps the other cells of its block.
  ASSERT_TRUE(w.apply("overworld", edit::Partial{{6, 6, 6}, kDirt, 0b11}, src_).has_value());
  // Mask 0b11 fills cells 0 and 1 with dirt and the other 25 become air: a partial edit replaces
  // the block instead of merging with the stone that was there.
  EXPECT_EQ(*w.block_cells("overworld", BlockPos{6, 6, 6}, src_), (block::Cells{kDirt, kDirt}));
  ASSERT_TRUE(w.apply("overworld", edit::Set{{7, 7, 7}, kWorldStone}, src_).has_value());
  // 21 / 3 = 7, so sub-node 21 is cell 0 of block 7 and sub-node 22 is cell 1. The two edits
  // together give low_dirt.
  ASSERT_TRUE(w.apply("overworld", edit::Cell{{21, 21, 21}, kDirt}, src_).has_value());
  ASSERT_TRUE(w.apply("overworld", edit::Cell{{22, 21, 21}, kDirt}, src_).has_value());
  EXPECT_EQ(*w.block_cells("overworld", BlockPos{7, 7, 7}, src_), low_dirt);
}

TEST_F(WorldTest, RefusedEditsChangeNothing) {
  auto w = open_world();
  w.set_sparse({"void"});
  // The material is checked before the chunk is reached: a refused id must neither run the
  // generator nor create the domain, as the two checks at the end of this block show.
  auto unknown = w.apply("overworld", edit::Set{{0, 0, 0}, 999}, src_);
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().kind, EditErrorKind::UnknownMaterial);
  EXPECT_EQ(unknown.error().message(), "material id 999 is not registered on this server");
  EXPECT_EQ(src_.generated, 0);
  EXPECT_TRUE(w.resident_domains().empty());

  // Chunks are 16 blocks wide and positions round down, so block (17, -1, 3) lies in chunk (1, -1,
  // 0), the one the message names.
  auto sparse = w.apply("void", edit::Set{{17, -1, 3}, kWorldStone}, src_);
  ASSERT_FALSE(sparse.has_value());
  EXPECT_EQ(sparse.error().kind, EditErrorKind::Unreachable);
  EXPECT_EQ(ostrel_core::report(sparse.error()),
            "could not reach the chunk holding ChunkPos { x: 1, y: -1, z: 0 }\n"
            "  caused by: domain `void` holds no voxels; it takes entities and nothing else");
  // Reading a chunk of a sparse domain is refused as well, again without a call to the generator.
  auto chunk = w.chunk("void", ChunkPos{}, src_);
  ASSERT_FALSE(chunk.has_value());
  EXPECT_EQ(chunk.error().kind, ostrel_core::persist::WorldErrorKind::NoVoxels);
  EXPECT_EQ(src_.generated, 0);
}

TEST_F(WorldTest, SummaryLevelsOutsideOneToFiveAreRefused) {
  auto w = open_world();
  // The two values just outside the valid range, one on each side.
  for (std::uint8_t level : {0, 6}) {
    auto got = w.summary_stored("overworld", level, ChunkPos{});
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), fmt::format("there is no LOD level {}; levels run 1..=5", level));
  }
  // summary_stored takes no source, so for a chunk that is neither resident nor stored it can only
  // answer that there is nothing. That is an empty value, not an error.
  EXPECT_EQ(*w.summary_stored("overworld", 1, ChunkPos{}), std::nullopt);  // never stored
  ASSERT_TRUE(w.chunk("overworld", ChunkPos{}, src_).has_value());
  // Dirty: built from the resident chunk and not stored.
  ASSERT_TRUE(w.summary_stored("overworld", 1, ChunkPos{})->has_value());
  EXPECT_EQ(w.db().summary_rows(), 0u);
  w.save_dirty_within(milliseconds(100));
  // Once the chunk is clean its summaries may be stored. Asking for level 2 alone stores all five
  // levels, hence 5 rows.
  ASSERT_TRUE(w.summary_stored("overworld", 2, ChunkPos{})->has_value());
  EXPECT_EQ(w.db().summary_rows(), 5u);
  // The next write of the chunk takes its summaries with it.
  ASSERT_TRUE(w.apply("overworld", edit::Set{{0, 0, 0}, 0}, src_).has_value());
  // Saving the edited chunk deletes the five rows, since they describe the blocks as they were
  // before the edit.
  w.save_dirty_within(milliseconds(100));
  EXPECT_EQ(w.db().summary_rows(), 0u);
}

TEST_F(WorldTest, SummaryOfANeverStoredChunkIsStoredWithoutMakingItResident) {
  auto w = open_world();
  // Unlike summary_stored, summary has a source and generates the chunk when it must. The chunk is
  // used for the summaries and then let go: it is not resident and not dirty, but all five levels
  // are stored.
  auto first = w.summary("overworld", 3, ChunkPos{4, 0, -4}, src_);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(src_.generated, 1);
  EXPECT_EQ(w.resident("overworld", ChunkPos{4, 0, -4}), nullptr);
  EXPECT_TRUE(w.space_of("overworld").dirty.empty());
  EXPECT_EQ(w.db().summary_rows(), 5u);
  auto again = w.summary("overworld", 3, ChunkPos{4, 0, -4}, src_);
  ASSERT_TRUE(again.has_value());
  // Equal bytes and an unchanged call count show that the second answer came from what the first
  // one stored.
  EXPECT_EQ(*again, *first);
  EXPECT_EQ(src_.generated, 1);  // read back from storage
}

// A summary read back is answered again without the database, until a write changes the chunk's
// summary rows: then the next answer is built again and stored, never the one read before.
TEST_F(WorldTest, SummariesReadBackFollowEveryWriteOfTheirRows) {
  const ChunkPos at{0, 0, 0};
  // Counts straight from the table, which is what the raw DELETE further down changes.
  auto rows = [](World& w) {
    auto stmt = w.db().connection().prepare("SELECT COUNT(*) FROM chunk_summaries");
    EXPECT_TRUE(stmt && *stmt->step());
    return stmt->column_i64(0);
  };
  struct Case {
    const char* name;
    std::function<void(World&, StoneSource&)> write;
    bool changes_bytes;  // the chunk itself changed, so its summary differs
  };
  std::vector<Case> cases{
      {"a save of the changed chunk",
       [&](World& w, StoneSource& src) {
         for (int x = 0; x < 2; ++x)
           for (int y = 0; y < 2; ++y)
             for (int z = 0; z < 2; ++z)
               ASSERT_TRUE(w.apply("b", edit::Set{{x, y, z}, kDirt}, src).has_value());
         // Eight edits touch one chunk, and a chunk is on the dirty list once, so one is written.
         ASSERT_EQ(w.save_dirty_within(milliseconds(100)).written, 1u);
       },
       true},
      {"a save of its fluid",
       [&](World& w, StoneSource&) {
         // One state per block: 16 x 16 x 16 = 4096. Only the block at index 5 is wet.
         std::vector<ostrel_core::fluid::Fluid> states(4096);
         states[5] = ostrel_core::fluid::Fluid::of(1, 27);
         const FluidLayer layer = FluidLayer::from_blocks(states);
         const std::vector<std::pair<ChunkPos, const FluidLayer*>> layers{{at, &layer}};
         ASSERT_TRUE(w.save_fluids("b", layers).has_value());
       },
       false},
      {"summaries stored over them",
       [&](World& w, StoneSource&) {
         // A chain of an all-dirt chunk is stored for a chunk that is still stone. The next answer
         // must be this chain, neither the summary read earlier nor one built again from the
         // resident chunk.
         const Chain dirt = *World::encode_chain(Chunk::filled(at, kDirt), {}, {}, w.db().materials());
         ASSERT_TRUE(w.store_summaries("b", at, dirt).has_value());
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A directory, world and source of its own for each case, so no case sees the rows or
    // remembered summaries of the one before.
    TempDir dir;
    World w = test::open_test_world(dir.path(), {"test:stone", "test:dirt"}, 7);
    StoneSource src;
    ASSERT_TRUE(w.chunk("b", at, src).has_value());
    ASSERT_EQ(w.save_dirty_within(milliseconds(100)).written, 1u);
    auto before = w.summary_stored("b", 1, at);
    ASSERT_TRUE(before && *before);
    ASSERT_EQ(w.db().summary_rows(), 5u);
    // Deletes the rows without World knowing, which tells a remembered answer from one that goes
    // back to the table.
    ASSERT_TRUE(w.db().connection().exec("DELETE FROM chunk_summaries").has_value());
    // Read before: answered as it was, the rows left alone.
    auto kept = w.summary_stored("b", 1, at);
    ASSERT_TRUE(kept && *kept);
    EXPECT_EQ(**kept, **before);
    // Had the summary been built again, it would also have been stored and the count would be 5.
    EXPECT_EQ(rows(w), 0);
    // Puts the five rows back, so that each case's write meets a complete set.
    ASSERT_TRUE(
        w.store_summaries("b", at, *World::encode_chain(*w.resident("b", at), {}, {}, w.db().materials()))
            .has_value());
    ASSERT_EQ(rows(w), 5);

    c.write(w, src);
    auto after = w.summary_stored("b", 1, at);
    ASSERT_TRUE(after && *after);
    // A fluid save leaves the chunk's blocks alone, so the summary built again must come out with
    // the same bytes; the other two cases must give different ones.
    EXPECT_EQ(**after != **before, c.changes_bytes);
    EXPECT_EQ(rows(w), 5);  // built again and stored, or the rows written
    // Loads the row past anything World remembers: the answer given and the row stored must agree.
    auto row = w.db().load_summary("b", 1, at);
    ASSERT_TRUE(row && *row);
    EXPECT_EQ(**row, **after);
  }
  // A removed domain's summaries go with it.
  TempDir dir;
  World w = test::open_test_world(dir.path(), {"test:stone", "test:dirt"}, 7);
  StoneSource src;
  ASSERT_TRUE(w.summary("b", 2, at, src).has_value());
  ASSERT_TRUE(w.summary_stored("b", 2, at)->has_value());
  ASSERT_TRUE(w.forget_domain("b").has_value());
  // summary did not make the chunk resident, so once the rows and the remembered answer are gone
  // there is nothing left to build from.
  EXPECT_EQ(*w.summary_stored("b", 2, at), std::nullopt);
}

// A resident chunk's summaries are built once while neither it nor its stored fluid changes;
// an edit or a fluid save has them built again.
TEST_F(WorldTest, SummariesOfAResidentChunkAreBuiltAgainAfterItOrItsFluidChanges) {
  const ChunkPos at{0, 0, 0};
  ostrel_core::fluid::Fluids fluids;
  ostrel_core::fluid::Registered water;
  water.name = "test:water";
  water.material = kDirt;
  ASSERT_TRUE(fluids.register_fluid(water).has_value());
  // Every block is wet, so an air chunk's summary cannot stay the same once this layer is stored.
  const FluidLayer flooded = FluidLayer::from_blocks(
      std::vector<ostrel_core::fluid::Fluid>(4096, ostrel_core::fluid::Fluid::of(1, 27)));
  struct Case {
    const char* name;
    std::function<void(World&, StoneSource&)> change;
    bool saved_first;  // the chunk is clean when it changes
  };
  const std::vector<Case> cases{
      {"an edit",
       [](World& w, StoneSource& src) {
         ASSERT_TRUE(w.apply("b", edit::Set{{0, 0, 0}, kWorldStone}, src).has_value());
       },
       false},
      {"a save of its fluid",
       [&](World& w, StoneSource&) {
         const std::vector<std::pair<ChunkPos, const FluidLayer*>> layers{{at, &flooded}};
         ASSERT_TRUE(w.save_fluids("b", layers).has_value());
       },
       false},
      {"a save of its fluid once saved",
       [&](World& w, StoneSource&) {
         const std::vector<std::pair<ChunkPos, const FluidLayer*>> layers{{at, &flooded}};
         ASSERT_TRUE(w.save_fluids("b", layers).has_value());
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    World w = test::open_test_world(dir.path(), {"test:stone", "test:dirt"}, 7);
    w.set_fluids(fluids);
    StoneSource src;
    // Starts from air, so that either a single stone block or the flood shows at level 1. An
    // adopted chunk is dirty until it is saved.
    ASSERT_TRUE(w.adopt_generated("b", at, Chunk::filled(at, 0), FluidLayer{}).has_value());
    // Summaries of a dirty chunk are built without being stored, those of a clean one are kept as
    // rows. The fluid save has to make both out of date.
    if (c.saved_first) {
      ASSERT_EQ(w.save_dirty_within(milliseconds(100)).written, 1u);
    }
    auto before = w.summary_stored("b", 1, at);
    ASSERT_TRUE(before && *before);
    c.change(w, src);
    auto after = w.summary_stored("b", 1, at);
    ASSERT_TRUE(after && *after);
    EXPECT_NE(**after, **before);
    auto stored_fluid = w.load_fluid("b", at);
    ASSERT_TRUE(stored_fluid.has_value());
    // Being different from before is not enough: the answer must equal a chain encoded here from
    // the resident chunk and the fluid now in the database. In the edit case no fluid is stored,
    // so an empty layer takes its place.
    const Chain fresh = *World::encode_chain(*w.resident("b", at), stored_fluid->value_or(FluidLayer{}),
                                             fluids, w.db().materials());
    EXPECT_EQ(**after, *World::summary_in_chain(1, fresh));
    auto again = w.summary_stored("b", 1, at);
    ASSERT_TRUE(again && *again);
    EXPECT_EQ(**again, **after);
  }
}

// Listed again after each arrival (generated or loaded back) and each unload.
TEST_F(WorldTest, ResidentListingsAreSortedAndFollowArrivalsAndUnloads) {
  auto w = open_world();
  // Loaded out of order and with negative coordinates, so a listing in order of arrival would
  // fail.
  for (ChunkPos p : {ChunkPos{1, 0, 0}, ChunkPos{-1, 5, 0}, ChunkPos{-1, -5, 2}, ChunkPos{0, 0, 0}}) {
    ASSERT_TRUE(w.chunk("b", p, src_).has_value());
  }
  // Asking for a space creates the domain, so "a" is listed among the resident domains although it
  // holds no chunk.
  w.space_of("a");
  EXPECT_EQ(w.resident_positions("b"),
            (std::vector<ChunkPos>{{-1, -5, 2}, {-1, 5, 0}, {0, 0, 0}, {1, 0, 0}}));
  // Asking for positions must not create the domain: "none" is absent from the list on the next
  // line.
  EXPECT_TRUE(w.resident_positions("none").empty());
  EXPECT_EQ(w.resident_domains(), (std::vector<std::string>{"a", "b"}));

  // Sorted by x, then y, then z, so (0, -3, 0) goes between (-1, 5, 0) and (0, 0, 0). The earlier
  // listing must not be returned again.
  ASSERT_TRUE(w.chunk("b", ChunkPos{0, -3, 0}, src_).has_value());
  EXPECT_EQ(w.resident_positions("b"),
            (std::vector<ChunkPos>{{-1, -5, 2}, {-1, 5, 0}, {0, -3, 0}, {0, 0, 0}, {1, 0, 0}}));
  // unload refuses dirty chunks, so the save has to come first.
  w.save_dirty_within(milliseconds(100));
  ASSERT_TRUE(w.unload("b", ChunkPos{-1, 5, 0}));
  ASSERT_TRUE(w.unload("b", ChunkPos{0, 0, 0}));
  EXPECT_EQ(w.resident_positions("b"), (std::vector<ChunkPos>{{-1, -5, 2}, {0, -3, 0}, {1, 0, 0}}));
  ASSERT_TRUE(w.chunk("b", ChunkPos{0, 0, 0}, src_).has_value());  // loaded back
  EXPECT_EQ(w.resident_positions("b"),
            (std::vector<ChunkPos>{{-1, -5, 2}, {0, -3, 0}, {0, 0, 0}, {1, 0, 0}}));
}

TEST_F(WorldTest, UnloadKeepsDirtyChunksAndForgetDeletesRows) {
  auto w = open_world();
  ASSERT_TRUE(w.chunk("overworld", ChunkPos{1, 2, 3}, src_).has_value());
  // The generated chunk has not been written yet; dropping it now would lose it.
  EXPECT_FALSE(w.unload("overworld", ChunkPos{1, 2, 3}));
  EXPECT_EQ(w.save_dirty_within(milliseconds(100)).written, 1u);
  EXPECT_TRUE(w.unload("overworld", ChunkPos{1, 2, 3}));
  // Unloading also takes the position off the arrivals, which would otherwise name a chunk that is
  // no longer resident.
  EXPECT_TRUE(w.take_arrived("overworld").empty());
  EXPECT_EQ(*w.load_stored("overworld", ChunkPos{1, 2, 3}), true);
  // A position without a row is answered with false, not with an error, and is not generated.
  EXPECT_EQ(*w.load_stored("overworld", ChunkPos{9, 9, 9}), false);
  EXPECT_EQ(src_.generated, 1);  // loaded back, not generated again

  ASSERT_TRUE(w.chunk("t/a", ChunkPos{}, src_).has_value());
  w.save_dirty_within(milliseconds(100));
  EXPECT_EQ(chunk_rows(w, "t/a"), 1);
  ASSERT_TRUE(w.forget_domain("t/a").has_value());
  EXPECT_EQ(chunk_rows(w, "t/a"), 0);
  EXPECT_EQ(w.resident_domains(), (std::vector<std::string>{"overworld"}));
  // `overworld` cannot be forgotten. The error must leave memory untouched as well, unlike `t/a`,
  // whose rows and space both went.
  EXPECT_FALSE(w.forget_domain("overworld").has_value());
  EXPECT_TRUE(w.resident("overworld", ChunkPos{1, 2, 3}) != nullptr);  // kept: the delete failed
}

// A chunk's served form is kept and never stale: after each kind of edit it is what encoding the
// chunk now gives, a chunk of the same content elsewhere has its own, and an unload lets go.
TEST_F(WorldTest, AServedChunkIsEncodedAgainOnlyWhenItChanged) {
  auto w = open_world();
  const ChunkPos at{0, 0, 0};
  const ChunkPos beside{1, 0, 0};
  ASSERT_TRUE(w.chunk("overworld", at, src_).has_value());
  ASSERT_TRUE(w.chunk("overworld", beside, src_).has_value());
  // Compares the served bytes with an encoding made on the spot, so a stale kept form fails here
  // at once. It returns a value, where gtest's ASSERT macros cannot be used, so failures are
  // recorded with EXPECT and an empty vector is returned.
  const auto served = [&](ChunkPos pos) {
    const Chunk copy = *w.resident("overworld", pos);
    auto blob = w.encode_served("overworld", pos, copy);
    EXPECT_TRUE(blob.has_value());
    auto fresh = w.db().encode("overworld", pos, copy);
    EXPECT_TRUE(fresh.has_value());
    if (blob && fresh) {
      EXPECT_EQ(*blob, *fresh);
    }
    return blob.value_or(std::vector<std::uint8_t>{});
  };
  std::vector<std::uint8_t> before = served(at);
  EXPECT_EQ(served(at), before);
  EXPECT_EQ(served(beside), w.db().encode("overworld", beside, *w.resident("overworld", beside)).value());
  // Three calls for two chunks keep two forms: one for each position, neither one per call nor one
  // shared because both chunks are all stone.
  EXPECT_EQ(w.served_kept("overworld"), 2u);

  // Each edit changes a different block except the last, which turns the first block back to
  // stone. The partial and cell edits are still in place then, so the chunk is not back at its
  // first state.
  const std::pair<const char*, ostrel_core::proto::Edit> edits[] = {
      {"set", edit::Set{{1, 1, 1}, kDirt}},
      {"partial", edit::Partial{{2, 2, 2}, kDirt, 0b101}},
      {"cell", edit::Cell{{3, 3, 3}, 0}},
      {"set back", edit::Set{{1, 1, 1}, kWorldStone}},
  };
  for (const auto& [name, e] : edits) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(w.apply("overworld", e, src_).has_value());
    const std::vector<std::uint8_t> now = served(at);
    EXPECT_NE(now, before);
    before = now;
  }
  // Both chunks have been dirty since they were generated, so both are written, and only then can
  // they be unloaded.
  ASSERT_EQ(w.save_dirty_within(milliseconds(100)).written, 2u);
  EXPECT_TRUE(w.unload("overworld", at));
  EXPECT_EQ(w.served_kept("overworld"), 1u);
  EXPECT_TRUE(w.unload("overworld", beside));
  EXPECT_EQ(w.served_kept("overworld"), 0u);
}

TEST_F(WorldTest, AdoptingKeepsAChunkThatBecameResident) {
  auto w = open_world();
  ASSERT_TRUE(w.chunk("overworld", ChunkPos{}, src_).has_value());
  // Adopting a position that already holds a real chunk succeeds but drops the newcomer, so edits
  // made while another copy was being generated would not be overwritten.
  ASSERT_TRUE(w.adopt_generated("overworld", ChunkPos{}, Chunk::filled(ChunkPos{}, kDirt), {}).has_value());
  EXPECT_EQ(w.resident("overworld", ChunkPos{})->get_block(BlockPos{})->material(), kWorldStone);
  ASSERT_TRUE(w.adopt_generated("overworld", ChunkPos{0, 1, 0}, Chunk::filled(ChunkPos{0, 1, 0}, kDirt), {})
                  .has_value());
  // (0, 0, 0) appears once in both lists: the adoption that was dropped added nothing.
  EXPECT_EQ(w.space_of("overworld").dirty, (std::vector<ChunkPos>{{0, 0, 0}, {0, 1, 0}}));
  EXPECT_EQ(w.take_arrived("overworld"), (std::vector<ChunkPos>{{0, 0, 0}, {0, 1, 0}}));
}

// A host whose generator always raises.
class FailingHost final : public ScriptHost {
 public:
  std::expected<Chunk, ScriptError> generate_chunk(std::string_view, std::uint64_t, ChunkPos) override {
    ++calls;
    return std::unexpected(ScriptError::runtime("m", "generate", "boom"));
  }
  std::expected<Tint, ScriptError> chunk_tint(std::string_view, std::uint64_t, ChunkPos) override {
    return std::unexpected(ScriptError::runtime("m", "tint", "boom"));
  }
  std::expected<std::optional<ostrel_core::proto::ChunkFog>, ScriptError> chunk_fog(std::string_view,
                                                                                    std::uint64_t,
                                                                                    ChunkPos) override {
    return std::unexpected(ScriptError::runtime("m", "fog", "boom"));
  }
  void fault(std::string_view) override {}
  std::vector<std::string> faulted_mods() const override { return {"m"}; }
  // A VM error, unlike the runtime errors above, is a failure of the whole script machine and not
  // of one mod's function.
  std::expected<std::vector<ScriptError>, ScriptError> tick(std::uint64_t) override {
    return std::unexpected(ScriptError::vm("lua", "state lost"));
  }
  // Deliberately not in alphabetical order, so a caller that sorts the mods itself can be told
  // apart from one that keeps the order given here.
  std::vector<std::string> entity_steppers() const override { return {"b", "a", "c"}; }
  std::expected<std::optional<ScriptError>, ScriptError> entity_step(std::string_view mod_id,
                                                                     std::span<const std::uint64_t> entities,
                                                                     std::uint32_t) override {
    // Recorded before the result is chosen, so a step that fails is still seen to have run.
    stepped.emplace_back(mod_id);
    stepped_entities += entities.size();
    // Three outcomes: the unexpected branch for a failed VM, a ScriptError as the value for a
    // mod's own error, and an empty value for success.
    if (mod_id == "a") return std::unexpected(ScriptError::vm("lua", "state lost"));
    if (mod_id == "b") return ScriptError::runtime("b", "entity step", "boom");
    return std::nullopt;
  }
  int calls = 0;
  std::vector<std::string> stepped;
  std::size_t stepped_entities = 0;
};

TEST_F(WorldTest, FailedGenerationIsNeverStoredAndIsRetriedOnTheNextLoad) {
  auto w = open_world();
  auto host = std::make_unique<FailingHost>();
  // The generator takes ownership of the host; this pointer stays valid for as long as `gen`
  // lives.
  FailingHost* h = host.get();
  Generator gen(std::move(host));
  test::LogLines logs;
  auto got = w.chunk("overworld", ChunkPos{2, 0, 0}, gen);
  ASSERT_TRUE(got.has_value());
  // Block x 32 is the first block of chunk 2, since 2 x 16 = 32.
  EXPECT_EQ((*got)->get_block(BlockPos{32, 0, 0})->material(), 0);
  EXPECT_TRUE(w.space_of("overworld").dirty.empty());
  EXPECT_EQ(logs.count("ERROR"), 2);
  EXPECT_EQ(logs.count("chunk generation failed, falling back to air"), 1);
  EXPECT_EQ(w.save_dirty_within(milliseconds(100)).written, 0u);
  EXPECT_EQ(chunk_rows(w, "overworld"), 0);
  ASSERT_TRUE(w.unload("overworld", ChunkPos{2, 0, 0}));
  ASSERT_TRUE(w.chunk("overworld", ChunkPos{2, 0, 0}, gen).has_value());
  EXPECT_EQ(h->calls, 2);
  // Failed tint and fog calls fall back to the default tint and to no fog.
  EXPECT_EQ(gen.tint("overworld", ChunkPos{}, 1), kDefaultTint);
  EXPECT_EQ(gen.fog("overworld", ChunkPos{}, 1), std::nullopt);
}

std::int64_t summary_rows(World& w) {
  // COUNT(*) gives one row even over an empty table, so the step must find a row, and column 0
  // holds the count.
  auto stmt = w.db().connection().prepare("SELECT COUNT(*) FROM chunk_summaries");
  EXPECT_TRUE(stmt && *stmt->step());
  return stmt->column_i64(0);
}

TEST_F(WorldTest, AStandInRefusesEditsAndNothingOfItIsEverStored) {
  auto w = open_world();
  StoneSource flaky;
  flaky.failing = true;
  const ChunkPos at{2, 0, 0};
  ASSERT_TRUE(w.chunk("overworld", at, flaky).has_value());
  EXPECT_TRUE(w.is_stand_in("overworld", at));

  auto edit = w.apply("overworld", edit::Set{BlockPos{33, 5, 0}, kDirt}, flaky);
  ASSERT_FALSE(edit.has_value());
  EXPECT_EQ(edit.error().kind, EditErrorKind::StandIn);
  EXPECT_EQ(edit.error().message(), "this chunk could not be generated; it cannot be changed until it is");
  EXPECT_EQ(w.resident("overworld", at)->get_block(BlockPos{33, 5, 0})->material(), 0);
  // A refused edit must not mark the chunk dirty, or the next save would store the air as if it
  // had been generated.
  EXPECT_TRUE(w.space_of("overworld").dirty.empty());

  // Summaries of the stand-in are answered, never stored.
  EXPECT_EQ(*w.summary_stored("overworld", 1, at), std::nullopt);
  EXPECT_TRUE(w.summary("overworld", 1, at, flaky).has_value());
  const Chain chain = *World::encode_chain(*w.resident("overworld", at), {}, {}, w.db().materials());
  EXPECT_TRUE(w.adopt_summaries("overworld", 1, at, chain).has_value());
  EXPECT_EQ(w.save_dirty_within(milliseconds(100)).written, 0u);
  EXPECT_EQ(chunk_rows(w, "overworld"), 0);
  EXPECT_EQ(summary_rows(w), 0);

  // Generation works again: the next load generates the chunk, which takes edits and is saved.
  flaky.failing = false;
  ASSERT_TRUE(w.unload("overworld", at));
  ASSERT_TRUE(w.chunk("overworld", at, flaky).has_value());
  EXPECT_FALSE(w.is_stand_in("overworld", at));
  EXPECT_EQ(w.resident("overworld", at)->get_block(BlockPos{33, 5, 0})->material(), kWorldStone);
  ASSERT_TRUE(w.apply("overworld", edit::Set{BlockPos{33, 5, 0}, kDirt}, flaky).has_value());
  EXPECT_EQ(w.save_dirty_within(milliseconds(100)).written, 1u);
  EXPECT_EQ(chunk_rows(w, "overworld"), 1);
}

TEST_F(WorldTest, AdoptingKnowsStandInsAndReplacesThemWithRealChunks) {
  auto w = open_world();
  const ChunkPos at{0, 3, 0};
  auto stand_in = air_stand_in(at);
  ASSERT_TRUE(w.adopt_generated("overworld", at, std::move(stand_in.chunk), {}, true).has_value());
  EXPECT_TRUE(w.is_stand_in("overworld", at));
  EXPECT_TRUE(w.space_of("overworld").dirty.empty());
  // Another stand-in changes nothing; a real chunk takes its place and is dirty.
  ASSERT_TRUE(w.adopt_generated("overworld", at, Chunk::filled(at, kDirt), {}, true).has_value());
  EXPECT_EQ(w.resident("overworld", at)->get_block(BlockPos{0, 48, 0})->material(), 0);
  ASSERT_TRUE(w.adopt_generated("overworld", at, Chunk::filled(at, kWorldStone), {}).has_value());
  EXPECT_FALSE(w.is_stand_in("overworld", at));
  EXPECT_EQ(w.resident("overworld", at)->get_block(BlockPos{0, 48, 0})->material(), kWorldStone);
  EXPECT_EQ(w.space_of("overworld").dirty, (std::vector<ChunkPos>{at}));
}

TEST(Generator, EntityStepsRunOnlyModsWithEntriesInEngineOrder) {
  auto host = std::make_unique<FailingHost>();
  FailingHost* h = host.get();
  Generator gen(std::move(host));
  // With no entities at all, the host is not called.
  EXPECT_TRUE(gen.entity_step({}, 1).empty());
  EXPECT_TRUE(h->stepped.empty());
  test::LogLines logs;
  // The host steps b, a and c; the entries name a, b and z. Only b and a are in both, and they run
  // in the host's order: two entities for b and one for a make 3.
  auto failed = gen.entity_step({{"a", {1}}, {"b", {2, 3}}, {"z", {4}}}, 1);
  EXPECT_EQ(h->stepped, (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(h->stepped_entities, 3u);
  // Only b's own error comes back to the caller. The VM failure in a's step is logged instead of
  // being returned.
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0], ScriptError::runtime("b", "entity step", "boom"));
  EXPECT_EQ(logs.count("script VM failed during an entity step"), 1);
  // A VM failure during tick likewise gives an empty list and one log line.
  EXPECT_TRUE(gen.tick(5).empty());
  EXPECT_EQ(logs.count("script VM failed during tick"), 1);
}

TEST(Generator, WithoutHostAnswersDefaults) {
  Generator gen;
  auto g = gen.generate_with_fluid("overworld", ChunkPos{1, 1, 1}, 5);
  EXPECT_FALSE(g.stand_in);
  EXPECT_TRUE(g.fluid.empty());
  EXPECT_EQ(g.chunk, Chunk::filled(ChunkPos{1, 1, 1}, 0));
  EXPECT_EQ(gen.tint("overworld", ChunkPos{}, 5), (Tint{128, 128, 128}));
  EXPECT_EQ(gen.fog("overworld", ChunkPos{}, 5), std::nullopt);
  EXPECT_TRUE(gen.faulted().empty());
  EXPECT_TRUE(gen.tick(1).empty());
}

TEST_F(WorldTest, SaveWritesOneBatchOf32PerDomainInOrder) {
  auto w = open_world();
  dirty_chunks(w, src_, "overworld", 100);
  // The budget is generous, so it is the batch size that stops the save: 32 of 100 are written and
  // 68 are left.
  auto first = w.save_dirty_within(milliseconds(1000));
  EXPECT_EQ(first.written, 32u);
  EXPECT_EQ(first.left, 68u);
  EXPECT_EQ(chunk_rows(w, "overworld"), 32);
  const auto& dirty = w.space_of("overworld").dirty;
  ASSERT_EQ(dirty.size(), 68u);
  // Batches are taken from the front of the list, so the oldest positions go first and the rest
  // keep their order.
  for (int i = 0; i < 68; ++i) EXPECT_EQ(dirty[i], (ChunkPos{32 + i, 0, 0}));
  // The first 32 are clean: they unload.
  EXPECT_TRUE(w.unload("overworld", ChunkPos{31, 0, 0}));
  EXPECT_FALSE(w.unload("overworld", ChunkPos{32, 0, 0}));
  auto calls = w.calls().take().calls;
  EXPECT_EQ(
      std::count_if(calls.begin(), calls.end(), [](const auto& c) { return c.label == "save chunk batch"; }),
      1);
}

TEST_F(WorldTest, SpentBudgetCountsLaterDomainsAsLeft) {
  auto w = open_world();
  dirty_chunks(w, src_, "a", 3);
  dirty_chunks(w, src_, "b", 5);
  // Even with no time to spend, one batch is written, so saving still moves forward. The budget is
  // spent by then, and the 5 chunks of "b" are only counted.
  auto got = w.save_dirty_within(std::chrono::nanoseconds(0));
  EXPECT_EQ(got.written, 3u);
  EXPECT_EQ(got.left, 5u);
  EXPECT_EQ(chunk_rows(w, "b"), 0);
  EXPECT_EQ(w.space_of("b").dirty.size(), 5u);
}

TEST_F(WorldTest, EvictedDirtyChunkIsWarnedAndDropped) {
  auto w = open_world();
  dirty_chunks(w, src_, "overworld", 3);
  // Takes the chunk out of the map directly, which leaves its position on the dirty list with
  // nothing behind it.
  w.space_of("overworld").chunks.erase(ChunkPos{1, 0, 0});
  test::LogLines logs;
  auto got = w.save_dirty_within(milliseconds(100));
  EXPECT_EQ(got.written, 2u);
  // The position is dropped, not put back; kept, it would be met again by each later save.
  EXPECT_EQ(got.left, 0u);
  EXPECT_TRUE(w.space_of("overworld").dirty.empty());
  EXPECT_EQ(logs.count("a dirty chunk was evicted before it could be saved"), 1);
}

// SQLite calls this before each commit with the pointer given at registration. It refuses as many
// commits as the counter holds, then lets the rest through, so a counter of 1 fails one commit and
// allows the second.
int refuse_commits(void* remaining) {
  auto* n = static_cast<int*>(remaining);
  if (*n == 0) return 0;
  --*n;
  return 1;  // non-zero turns the commit into a rollback
}

TEST_F(WorldTest, FailedCommitPutsTheBatchBackAtTheEnd) {
  auto w = open_world();
  dirty_chunks(w, src_, "overworld", 34);
  int refusals = 1;
  // Installed once the chunks exist, so that the single refusal falls on the save.
  sqlite3_commit_hook(w.db().connection().handle(), &refuse_commits, &refusals);
  test::LogLines logs;
  auto got = w.save_dirty_within(milliseconds(100));
  EXPECT_EQ(got.written, 0u);
  EXPECT_EQ(got.left, 34u);
  EXPECT_EQ(logs.count("could not save 32 chunks"), 1);
  EXPECT_EQ(chunk_rows(w, "overworld"), 0);
  const auto& dirty = w.space_of("overworld").dirty;
  ASSERT_EQ(dirty.size(), 34u);
  // Positions 0 to 31 were tried and went behind 32 and 33. Index 2 is therefore chunk 0, and
  // index 33 is chunk 31.
  EXPECT_EQ(dirty[0], (ChunkPos{32, 0, 0}));
  EXPECT_EQ(dirty[1], (ChunkPos{33, 0, 0}));
  EXPECT_EQ(dirty[2], (ChunkPos{0, 0, 0}));
  EXPECT_EQ(dirty[33], (ChunkPos{31, 0, 0}));
  // A transaction left open would make the next save fail when it begins its own.
  EXPECT_FALSE(w.db().connection().in_transaction());
  // The next save starts with the positions that were behind the failed batch.
  EXPECT_EQ(w.save_dirty_within(milliseconds(100)).written, 32u);
  EXPECT_TRUE(w.resident("overworld", ChunkPos{33, 0, 0}) != nullptr);
  // Chunk 33 stood second in the list and went out with this batch: a failing batch does not hold
  // up those behind it.
  EXPECT_FALSE(w.space_of("overworld").is_dirty(ChunkPos{33, 0, 0}));
  // The hook points at `refusals`, which is declared after `w` and so destroyed before it. It must
  // be gone before the world closes its connection.
  sqlite3_commit_hook(w.db().connection().handle(), nullptr, nullptr);
}

// While the database refuses every batch, each save fails again: the log holds the first line,
// at most one summary every 10 s, and one line when saving works again.
TEST_F(WorldTest, BatchesThatKeepFailingAreLoggedWithinBounds) {
  auto w = open_world();
  dirty_chunks(w, src_, "overworld", 40);
  // RAISE(ABORT) makes SQLite refuse each insert into the table, so the failure takes the same
  // path as a real one.
  ASSERT_TRUE(
      w.db()
          .connection()
          .exec(
              "CREATE TRIGGER refuse BEFORE INSERT ON chunks BEGIN SELECT RAISE(ABORT, 'disk says no'); END;")
          .has_value());
  // The counts below match the start of a line with its level and target, so the lines must be in
  // the plain form.
  test::plain_logs();
  test::LogLines logs;
  constexpr int kFailingSaves = 30;
  // Of the 40 chunks each save tries 32 and puts them back at the end, so the message says 32 each
  // time.
  for (int i = 0; i < kFailingSaves; ++i) EXPECT_EQ(w.save_dirty_within(milliseconds(100)).written, 0u);
  EXPECT_EQ(logs.count("WARN ostrel_server::world: could not save 32 chunks: "), 1);
  // No manual clock is used here, so a slow run may add summaries; the test sets a bound instead
  // of an exact count.
  EXPECT_LT(logs.count("could not save 32 chunks"), kFailingSaves);
  ASSERT_TRUE(w.db().connection().exec("DROP TRIGGER refuse").has_value());
  EXPECT_EQ(w.save_dirty_within(milliseconds(100)).written, 32u);
  EXPECT_EQ(
      logs.count(
          "INFO ostrel_server::world: saving chunks of domain `overworld` works again after 30 failures"),
      1);
  // Writes the remaining 8. A save that succeeds after the recovery was reported adds no second
  // line.
  w.save_dirty_within(milliseconds(100));
  EXPECT_EQ(logs.count("works again"), 1);
}

// One domain refused by the database while another saves, a save every tick for a minute: the
// refused domain is named once, then in at most one summary per 10 s, and works again only once
// its own chunks are written, never because the other domain's were.
TEST_F(WorldTest, ADomainThatKeepsFailingIsLoggedThroughItsOwnLimit) {
  // Declared before the world that uses it, so it outlives the world.
  ostrel_core::clock::ManualClock clock;
  auto w = test::open_test_world(dir_.path(), {"test:stone", "test:dirt"}, 7, clock);
  dirty_chunks(w, src_, "caves", 3);
  ASSERT_TRUE(w.db()
                  .connection()
                  .exec("CREATE TRIGGER refuse BEFORE INSERT ON chunks WHEN NEW.domain = 'caves' "
                        "BEGIN SELECT RAISE(ABORT, 'disk says no'); END;")
                  .has_value());
  test::plain_logs();
  test::LogLines logs;
  // 1200 saves with the clock moved 50 ms after each make 60 seconds.
  constexpr int kSaves = 20 * 60;
  for (int i = 0; i < kSaves; ++i) {
    // Alternating the material makes each edit a real change, starting with dirt over the
    // generated stone, so `overworld` has one chunk to write in each round.
    const std::uint16_t material = i % 2 == 0 ? kDirt : kWorldStone;
    ASSERT_TRUE(w.apply("overworld", edit::Set{BlockPos{1, 1, 1}, material}, src_).has_value());
    EXPECT_EQ(w.save_dirty_within(milliseconds(8)).written, 1u);
    // Summaries that have come due go out here, with the time taken from the manual clock.
    ostrel_core::log::write_due_summaries();
    clock.advance(milliseconds(50));
  }
  EXPECT_EQ(logs.count("WARN ostrel_server::world: could not save 3 chunks: "), 1);
  const int lines = logs.count("could not save 3 chunks");
  EXPECT_GE(lines, 2);  // the summaries go out as their windows end
  EXPECT_LE(lines, 7);  // one line, then at most one per 10 s
  // Each of these lines names the refused domain, the summaries included.
  EXPECT_EQ(logs.count("domain=\"caves\""), lines);
  EXPECT_EQ(logs.count("works again"), 0);

  ASSERT_TRUE(w.db().connection().exec("DROP TRIGGER refuse").has_value());
  // Only the three chunks of `caves` are waiting, as `overworld` was saved in the last round. The
  // recovery line counts one failure per save, so 1200.
  EXPECT_EQ(w.save_dirty_within(milliseconds(8)).written, 3u);
  EXPECT_EQ(logs.count(fmt::format(
                "INFO ostrel_server::world: saving chunks of domain `caves` works again after {} failures",
                kSaves)),
            1);
  EXPECT_EQ(logs.count("works again"), 1);
}

// Every generated chunk with fluid meets a failing store again: one line for them all. A chunk's
// generated fluid is stored once or never, so another chunk's stored is no "works again": the
// refusals after it are counted in the same limit.
TEST_F(WorldTest, GeneratedFluidThatCannotBeStoredIsLoggedWithinBounds) {
  auto w = open_world();
  std::vector<ostrel_core::fluid::Fluid> states(4096);
  states[5] = ostrel_core::fluid::Fluid::of(1, 27);
  const FluidLayer wet = FluidLayer::from_blocks(states);
  // Refuses fluid rows only; the chunks table is not affected.
  const auto refuse = [&] {
    ASSERT_TRUE(
        w.db()
            .connection()
            .exec("CREATE TRIGGER refuse BEFORE INSERT ON chunk_fluid BEGIN SELECT RAISE(ABORT, 'full'); "
                  "END;")
            .has_value());
  };
  const auto generate = [&](int x) {
    const ChunkPos at{x, 0, 0};
    // The fluid is written during adoption itself, without waiting for a save. If that fails, the
    // adoption still succeeds and the failure is logged.
    ASSERT_TRUE(w.adopt_generated("overworld", at, Chunk::filled(at, kWorldStone), wet).has_value());
  };
  refuse();
  test::plain_logs();
  test::LogLines logs;
  for (int x = 0; x < 5; ++x) generate(x);
  EXPECT_EQ(logs.count("ERROR ostrel_server::world: could not store generated fluid: "), 1);
  EXPECT_EQ(logs.count("could not store generated fluid"), 1);
  ASSERT_TRUE(w.db().connection().exec("DROP TRIGGER refuse").has_value());
  // This layer is stored, between two refusals. If that reset the limit, the refusal at x 6 would
  // write a second line.
  generate(5);
  refuse();
  generate(6);
  EXPECT_EQ(logs.count("could not store generated fluid"), 1);
  EXPECT_EQ(logs.count("works again"), 0);
}

TEST_F(WorldTest, AChunkThatCannotBeEncodedStaysDirtyAndTheRestOfItsBatchIsWritten) {
  auto w = open_world();
  dirty_chunks(w, src_, "overworld", 32);
  // Runtime material 900 has no world id: this chunk cannot be encoded.
  w.space_of("overworld")
      .chunks.at(ChunkPos{5, 0, 0})
      .set_block_local(ostrel_core::coords::LocalPos{1, 2, 3}, block::BlockValue::whole(900));
  test::LogLines logs;
  auto got = w.save_dirty_within(milliseconds(100));
  EXPECT_EQ(got.written, 31u);
  EXPECT_EQ(got.left, 1u);
  EXPECT_EQ(chunk_rows(w, "overworld"), 31);
  // The other 31 are written and leave the list; the failing chunk neither blocks its batch nor is
  // lost.
  EXPECT_EQ(w.space_of("overworld").dirty, (std::vector<ChunkPos>{{5, 0, 0}}));
  EXPECT_EQ(
      logs.count("a chunk could not be encoded and stays unsaved: chunk at (5, 0, 0) in domain `overworld`"),
      1);
  // Every save meets it again: counted through the domain's limit, not written again at once.
  for (int i = 0; i < 50; ++i) w.save_dirty_within(milliseconds(100));
  EXPECT_EQ(logs.count("could not be encoded"), 1);

  // Close takes the world over, so `w` must not be used afterwards. The error carries the number
  // of unsaved chunks, and its source says why the one left could not be written.
  auto closed = World::close(std::move(w));
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error().unsaved, 1u);
  ASSERT_NE(closed.error().source(), nullptr);
  EXPECT_EQ(closed.error().source()->message(), "chunk at (5, 0, 0) in domain `overworld`");
}

TEST_F(WorldTest, CloseWritesEveryDirtyChunkAndCheckpoints) {
  {
    auto w = open_world();
    // 70 chunks need three batches (32 + 32 + 6), so close cannot stop after one as an ordinary
    // save does.
    dirty_chunks(w, src_, "overworld", 70);
    ASSERT_TRUE(World::close(std::move(w)).has_value());
  }
  auto w = open_world();
  EXPECT_EQ(chunk_rows(w, "overworld"), 70);
  // load_stored answers true only for a stored row, so each chunk was written under its own
  // position.
  for (int x = 0; x < 70; ++x) EXPECT_EQ(*w.load_stored("overworld", ChunkPos{x, 0, 0}), true);
}

TEST_F(WorldTest, CloseOverAFailingDatabaseNamesTheUnwrittenChunks) {
  auto w = open_world();
  dirty_chunks(w, src_, "overworld", 40);
  ASSERT_TRUE(
      w.db()
          .connection()
          .exec(
              "CREATE TRIGGER refuse BEFORE INSERT ON chunks BEGIN SELECT RAISE(ABORT, 'disk says no'); END;")
          .has_value());
  auto closed = World::close(std::move(w));
  ASSERT_FALSE(closed.has_value());
  // The 40 chunks span two batches (32 + 8). Close must give up instead of trying forever, and it
  // must count the chunks of both.
  EXPECT_EQ(closed.error().unsaved, 40u);
  EXPECT_EQ(closed.error().message(), "40 chunks were not written when the world closed");
  ASSERT_NE(closed.error().source(), nullptr);
}

}  // namespace
}  // namespace ostrel_server::world
