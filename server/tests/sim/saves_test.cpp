/*
 * Runs the save functions of the tick against an on-disk world in a temporary directory, then
 * checks rows, recorded database calls and log lines. Failures are made in two ways: an SQL
 * trigger aborts the inserts of one domain or name, or a store's lock is poisoned. The tests pin
 * down how far a failure reaches: other domains and containers still commit, and what was not
 * written goes back to the caller or to the pending list. The call record is emptied with take()
 * just before the saves it has to measure.
 */
#include "sim/saves.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "containers/containers.hpp"
#include "fluid/fluid.hpp"
#include "hub/hub.hpp"
#include "hub/init.hpp"
#include "support/hub_fixture.hpp"
#include "support/temp_dir.hpp"
#include "support/test_world.hpp"
#include "world/mod_storage.hpp"
#include "world/world.hpp"

namespace ostrel_server::sim {
namespace {

using ostrel_core::coords::ChunkPos;
using ostrel_core::fluid::Fluid;
using ostrel_core::fluid::layer::FluidLayer;

using ostrel_core::test::TempDir;

// Returns the first column of the first row, so the SQL has to prepare and yield a row, as
// count(*) does even over an empty table.
std::int64_t row_count(world::World& w, const std::string& sql) {
  auto stmt = w.db().connection().prepare(sql);
  EXPECT_TRUE(stmt.has_value());
  EXPECT_TRUE(*stmt->step());
  return stmt->column_i64(0);
}

// A failed ASSERT_TRUE returns from this helper and not from the calling test; the macro also
// needs a function that returns void.
void exec(world::World& w, const std::string& sql) { ASSERT_TRUE(w.db().connection().exec(sql).has_value()); }

// Mobs of one chunk differ in x alone, which keeps them apart when whole batch entries are
// compared.
ent::Entity saved_mob(ChunkPos chunk, float x) {
  ent::Entity e;
  e.transform.chunk = chunk;
  e.transform.local = {x, 1.0f, 1.0f};
  e.source = "zoo";
  return e;
}

// One wet block at index 0 is enough for a layer that is not drained, and the level tells two such
// layers apart.
FluidLayer wet(std::uint8_t level) {
  std::vector<Fluid> blocks(ostrel_core::fluid::layer::kBlocks);
  blocks[0] = Fluid::of(1, level);
  return FluidLayer::from_blocks(blocks);
}

TEST(TickSaves, NothingChangedWritesOnlyTheTimeOfDay) {
  struct Case {
    std::uint64_t time;
    std::vector<std::uint8_t> bytes;
  };
  // The value is stored low byte first: 0x0102030405060708 ends in 08, so the row begins with 8
  // and ends with 1. Time 0 still takes all eight bytes.
  const Case cases[] = {{0, {0, 0, 0, 0, 0, 0, 0, 0}}, {0x0102030405060708, {8, 7, 6, 5, 4, 3, 2, 1}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.time);
    TempDir dir;
    auto w = test::open_test_world(dir.path());
    transport::endpoint::HubInit init;
    init.time_of_day = c.time;
    auto hub = test::make_hub(std::move(init));
    storage::Shared storage;
    containers::Shared boxes(hub, [](std::string_view) { return std::nullopt; });
    // Empties the record, so that the size check below counts the saves alone.
    w.calls().take();

    flush_mod_storage(w, storage, ostrel_server::storage::kWholeFlush);
    save_time_of_day(w, *hub);
    flush_containers(w, boxes);
    EXPECT_TRUE(save_entities_by_domain(w, {}).has_value());
    EXPECT_TRUE(save_fluid_by_domain(w, {}).has_value());

    auto calls = w.calls().take();
    // Five saves, one call: the stores have nothing pending and the batches are empty, while the
    // time of day is written regardless.
    ASSERT_EQ(calls.calls.size(), 1u);
    EXPECT_EQ(calls.calls[0].label, "time of day");
    auto stored = w.db().meta("time_of_day");
    ASSERT_TRUE(stored.has_value() && stored->has_value());
    EXPECT_EQ(**stored, c.bytes);
  }
}

TEST(TickSaves, AFailingDomainIsRolledBackAloneAndItsEntriesReturned) {
  TempDir dir;
  auto w = test::open_test_world(dir.path());
  const ChunkPos at{1, 0, 2};
  // "b" holds one stored entity before the save.
  ASSERT_TRUE(save_entities_by_domain(w, {{"b", at, {saved_mob(at, 3.0f)}}}).has_value());
  // The trigger fires on inserts, so the delete of b's old row goes through first and the rollback
  // has something to undo.
  exec(w,
       "CREATE TRIGGER refuse_b BEFORE INSERT ON entities WHEN NEW.domain = 'b' "
       "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  w.calls().take();

  // Domain b has the entries 1 and 3 with another domain between them, so the save has to gather
  // them. It also lies between a and c both in batch order and in name order, so one of those is
  // saved after the failure whichever way the domains are walked.
  std::vector<ent::ChunkEntities> batch{{"c", at, {saved_mob(at, 1.0f)}},
                                        {"b", at, {saved_mob(at, 1.0f), saved_mob(at, 2.0f)}},
                                        {"a", at, {saved_mob(at, 1.0f)}},
                                        {"b", {0, 0, 0}, {}}};
  auto saved = save_entities_by_domain(w, batch);
  ASSERT_FALSE(saved.has_value());
  ASSERT_EQ(saved.error().unwritten.size(), 2u);
  EXPECT_EQ(saved.error().unwritten[0], batch[1]);
  // Entry 3 has no entities and could not trip the trigger itself; it comes back because its
  // domain failed as a whole.
  EXPECT_EQ(saved.error().unwritten[1], batch[3]);
  EXPECT_EQ(row_count(w, "SELECT count(*) FROM entities WHERE domain = 'a'"), 1);
  EXPECT_EQ(row_count(w, "SELECT count(*) FROM entities WHERE domain = 'c'"), 1);
  // "b" is as it was: its delete was rolled back with the refused insert.
  EXPECT_EQ(row_count(w, "SELECT count(*) FROM entities WHERE domain = 'b'"), 1);
  // SQLite refuses a BEGIN inside an open transaction, so one left open here would be in the way
  // of the next save.
  EXPECT_FALSE(w.db().connection().in_transaction());
  // One timing per domain, whatever its outcome.
  auto calls = w.calls().take();
  // Four entries but three domains: c, b and a.
  ASSERT_EQ(calls.calls.size(), 3u);
  for (const auto& call : calls.calls) EXPECT_EQ(call.label, "save entities");

  // A chunk saved with no entities ends with no rows; the others are rewritten whole.
  ASSERT_TRUE(
      save_entities_by_domain(w, {{"a", at, {}}, {"c", at, {saved_mob(at, 4.0f), saved_mob(at, 5.0f)}}})
          .has_value());
  EXPECT_EQ(row_count(w, "SELECT count(*) FROM entities WHERE domain = 'a'"), 0);
  // Two and not three: the row that c had from the first batch was replaced.
  EXPECT_EQ(row_count(w, "SELECT count(*) FROM entities WHERE domain = 'c'"), 2);
}

TEST(TickSaves, FluidDrainedLayersDeleteTheirRowAndSummaries) {
  TempDir dir;
  auto w = test::open_test_world(dir.path());
  const ChunkPos at{0, -1, 3};
  const ChunkPos other{5, 0, 0};
  ASSERT_TRUE(
      save_fluid_by_domain(w, {{"overworld", at, wet(27)}, {"overworld", other, wet(9)}}).has_value());
  // Two entries for each chunk, so two chunks make the four summary rows expected below.
  const std::vector<std::pair<std::uint8_t, std::vector<std::uint8_t>>> levels{{1, {1, 2, 3}}, {2, {4, 5}}};
  ASSERT_TRUE(w.db().save_summaries("overworld", at, levels).has_value());
  ASSERT_TRUE(w.db().save_summaries("overworld", other, levels).has_value());
  const std::uint64_t summaries = w.db().summary_rows();
  ASSERT_EQ(summaries, 4u);
  w.calls().take();

  // `at` drained; `other` changed.
  ASSERT_TRUE(
      save_fluid_by_domain(w, {{"overworld", at, FluidLayer{}}, {"overworld", other, wet(3)}}).has_value());
  EXPECT_EQ(row_count(w, "SELECT count(*) FROM chunk_fluid WHERE x = 0"), 0);
  EXPECT_EQ(row_count(w, "SELECT count(*) FROM chunk_fluid WHERE x = 5"), 1);
  // The summaries of `other` are gone too, although its fluid row stays: a changed layer drops
  // them just as a drained one does.
  EXPECT_EQ(row_count(w, "SELECT count(*) FROM chunk_summaries"), 0);
  EXPECT_EQ(w.db().summary_rows(), 0u);
  auto layer = w.db().load_chunk_fluid_in("overworld", other);
  ASSERT_TRUE(layer.has_value() && layer->has_value());
  EXPECT_EQ(**layer, wet(3));
  auto calls = w.calls().take();
  // Both layers belong to one domain, hence one timing for two chunks.
  ASSERT_EQ(calls.calls.size(), 1u);
  EXPECT_EQ(calls.calls[0].label, "save fluid");
}

TEST(TickSaves, FluidOfAFailingDomainComesBackWhileTheOthersCommit) {
  TempDir dir;
  auto w = test::open_test_world(dir.path());
  exec(w,
       "CREATE TRIGGER refuse_b BEFORE INSERT ON chunk_fluid WHEN NEW.domain = 'b' "
       "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  // The refused domain stands between two that succeed, so a save that stopped at the first
  // failure would leave one row and not two.
  std::vector<fluid::DirtyLayer> batch{
      {"a", {0, 0, 0}, wet(5)}, {"b", {0, 0, 0}, wet(5)}, {"c", {0, 0, 0}, wet(5)}};
  auto saved = save_fluid_by_domain(w, batch);
  ASSERT_FALSE(saved.has_value());
  ASSERT_EQ(saved.error().unwritten.size(), 1u);
  EXPECT_EQ(saved.error().unwritten[0], batch[1]);
  EXPECT_EQ(row_count(w, "SELECT count(*) FROM chunk_fluid"), 2);
  EXPECT_EQ(row_count(w, "SELECT count(*) FROM chunk_fluid WHERE domain = 'b'"), 0);
}

TEST(TickSaves, PoisonedStoresLogOneErrorAndWriteNothing) {
  TempDir dir;
  auto w = test::open_test_world(dir.path());
  auto hub = test::make_hub();
  storage::Shared storage;
  // A change has to be waiting before the lock is poisoned; otherwise the empty table at the end
  // would prove nothing. The chest below is made early for the same reason.
  storage.set("m", "k", ostrel_core::storage::Value::text("v"));
  storage.inner()->poison();
  containers::Shared boxes(hub, [](std::string_view) { return std::nullopt; });
  boxes.ensure("chest", 3);
  boxes.state().poison();
  test::plain_logs();
  test::LogLines logs;
  w.calls().take();
  for (int save = 0; save < 3; ++save) {
    flush_mod_storage(w, storage, ostrel_server::storage::kWholeFlush);
    flush_containers(w, boxes);
  }
  // One line each, however many saves meet the poisoned lock.
  EXPECT_EQ(logs.count("ERROR ostrel_server::handle: mod storage was not saved: its lock is poisoned"), 1);
  EXPECT_EQ(
      logs.count("ERROR ostrel_server::handle: containers were not saved: the container table's lock is "
                 "poisoned"),
      1);
  // The saves give up before they reach the database, so no call is recorded for them.
  EXPECT_TRUE(w.calls().take().calls.empty());
  EXPECT_EQ(row_count(w, "SELECT count(*) FROM mod_storage"), 0);
  EXPECT_EQ(row_count(w, "SELECT count(*) FROM containers"), 0);
}

TEST(TickSaves, AContainerThatCouldNotBeWrittenIsPendingAgain) {
  TempDir dir;
  auto w = test::open_test_world(dir.path());
  auto hub = test::make_hub();
  containers::Shared boxes(hub, [](std::string_view) { return std::nullopt; });
  boxes.ensure("chest", 3);
  boxes.ensure("crate", 2);
  exec(w,
       "CREATE TRIGGER refuse_chest BEFORE INSERT ON containers WHEN NEW.name = 'chest' "
       "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  test::plain_logs();
  test::LogLines logs;
  flush_containers(w, boxes);
  EXPECT_EQ(logs.count("could not save container `chest`: "), 1);
  // This is the crate's row: the refused chest does not hold it back.
  EXPECT_EQ(row_count(w, "SELECT count(*) FROM containers"), 1);
  {
    // take_pending hands over the dirty names, so contents_mut is needed to mark the chest as
    // changed again for the next flush. Each statement holds the lock in a temporary that ends
    // with the statement, which lets the next one take it.
    auto pending = (*boxes.state().lock())->take_pending();
    EXPECT_EQ(pending.dirty, (std::vector<std::string>{"chest"}));
    (*boxes.state().lock())->contents_mut("chest");
  }
  // Every save meets it again: counted, not written again within the window.
  flush_containers(w, boxes);
  // Still one line in total: the second failure raises the count without a line of its own.
  EXPECT_EQ(logs.count("could not save container `chest`: "), 1);
  exec(w, "DROP TRIGGER refuse_chest");
  flush_containers(w, boxes);
  EXPECT_EQ(row_count(w, "SELECT count(*) FROM containers"), 2);
  // The two refused flushes make up the 2; the first flush that succeeds reports them.
  EXPECT_EQ(logs.count("INFO ostrel_server::handle: saving containers works again after 2 failures"), 1);
}

}  // namespace
}  // namespace ostrel_server::sim
