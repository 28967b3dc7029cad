/*
 * Exercises a lock-guarded registry of domains through its shared handle, from creating instances
 * of a template to storing them in the world database. A destroy call just queues an id; a later
 * pass takes the queue, asks a callback who is inside, deletes the stored rows and then drops the
 * id. Accepted changes raise a flag that is cleared when read, and the store step writes when that
 * flag is up or an earlier write failed. Database failures come from SQLite triggers that abort,
 * and lock failures from an exception thrown while the write guard is held.
 */
#include "world/domains.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>

#include "base/clock.hpp"
#include "base/log_limit.hpp"
#include "persist/rows/domain_store.hpp"
#include "support/temp_dir.hpp"
#include "support/test_world.hpp"
#include "world/world.hpp"

namespace ostrel_server::domains {
namespace {

using ostrel_core::domain::Spec;
using ostrel_core::test::TempDir;

// Builds a frozen registry with one instanced template `t` and one restored instance, `gone/x`,
// whose template `gone` is not registered. Tests that count stored instances must include that
// orphan.
std::shared_ptr<ostrel_core::sync::RwLock<Registry>> registry_with_template() {
  Registry r;
  Spec t;
  t.instanced = true;
  // An ASSERT macro returns void from the function it stands in, so a helper that returns a value
  // has to use EXPECT.
  EXPECT_TRUE(r.register_domain("t", t).has_value());
  // The pair is the instance id followed by its template's name, the same order in which the
  // stored instances are read back.
  r.restore({{"gone/x", "gone"}});
  r.freeze();
  return std::make_shared<ostrel_core::sync::RwLock<Registry>>(std::move(r));
}

TEST(DomainsShared, CreateRefusalIsLoggedAndAnswersNone) {
  Shared shared(registry_with_template());
  test::LogLines logs;
  EXPECT_EQ(shared.create("nothing", "k"), std::nullopt);
  ASSERT_EQ(logs.lines().size(), 1u);
  EXPECT_NE(logs.lines()[0].find("a mod could not make a domain"), std::string::npos);
  EXPECT_NE(logs.lines()[0].find("there is no domain `nothing`"), std::string::npos);
  // A refused create leaves the change flag down, so it causes no write to the database.
  EXPECT_FALSE(shared.take_changed());
  // The id is the template's name, a slash and the key: `t` and `a` give `t/a`.
  EXPECT_EQ(shared.create_at("t", "a", UniversalPos{1, 2, 3}), "t/a");
  EXPECT_TRUE(shared.take_changed());
  EXPECT_EQ(shared.position_of("t/a"), (UniversalPos{1, 2, 3}));
}

TEST(DomainsShared, ExistsAndDestroyAnswerByWhatTheIdNames) {
  Shared shared(registry_with_template());
  ASSERT_TRUE(shared.create("t", "a").has_value());
  // Reading the flag clears it. Without this the check after the loop could pass on the create
  // alone and say nothing about destroy.
  EXPECT_TRUE(shared.take_changed());
  struct Case {
    const char* id;
    bool exists;
    bool destroy;
  };
  // Existing and being destroyable are separate answers. The overworld and the orphan exist but
  // refuse destruction, while the bare template name `t` is not a domain at all. Only `t/a` is
  // accepted, so the loop leaves one entry in the queue.
  const Case cases[] = {
      {"overworld", true, false}, {"t", false, false},       {"t/a", true, true},
      {"gone/x", true, false},    {"nowhere", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(shared.exists(c.id), c.exists);
    EXPECT_EQ(shared.destroy(c.id), c.destroy);
  }
  EXPECT_TRUE(shared.take_changed());
  EXPECT_TRUE(shared.destroy("t/a"));  // queued twice
  EXPECT_TRUE(shared.take_changed());
  EXPECT_TRUE(shared.exists("t/a"));  // still there until the loop takes the queue
  // The queue does not merge duplicates: one `t/a` comes from the loop and one from the repeated
  // call. Taking it empties it.
  EXPECT_EQ(shared.take_doomed(), (std::vector<std::string>{"t/a", "t/a"}));
  EXPECT_TRUE(shared.take_doomed().empty());
  EXPECT_FALSE(shared.set_sky("nowhere", std::nullopt));
  EXPECT_FALSE(shared.take_changed());
  EXPECT_TRUE(shared.set_sky("t/a", ostrel_core::domain::DomainSky{}));
  EXPECT_TRUE(shared.take_changed());
}

TEST(DomainsShared, PoisonedRegistryAnswersNeutrally) {
  auto reg = registry_with_template();
  Shared shared(reg);
  // The instance has to exist first, so that the refusals below come from the poisoned lock and
  // not from an unknown id.
  ASSERT_TRUE(shared.create("t", "a").has_value());
  try {
    // The guard is still alive when the exception leaves the block, so it is released during
    // unwinding, and that is what poisons the lock.
    auto g = reg->write();
    throw std::runtime_error("failure under the registry lock");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(shared.create("t", "b"), std::nullopt);
  EXPECT_EQ(shared.position_of("t"), std::nullopt);
  EXPECT_FALSE(shared.set_sky("overworld", std::nullopt));
  EXPECT_FALSE(shared.destroy("t/a"));
  // With a healthy registry the overworld exists, so false here is the neutral answer and not a
  // lookup result.
  EXPECT_FALSE(shared.exists("overworld"));
  EXPECT_TRUE(shared.take_doomed().empty());
}

class DomainsDestroy : public ::testing::Test {
 protected:
  world::World open_world() { return test::open_test_world(dir_.path()); }
  static std::int64_t chunk_rows(world::World& w, const char* domain) { return test::chunk_rows(w, domain); }
  // As a fixture member the directory outlives the world each test holds as a local, so the
  // database is closed before its files go.
  TempDir dir_;
};

TEST_F(DomainsDestroy, RowsGoFirstAndAFailedDeleteKeepsTheIdAndRetries) {
  auto w = open_world();
  auto reg = registry_with_template();
  Shared shared(reg);
  ASSERT_TRUE(shared.create("t", "a").has_value());
  ASSERT_TRUE(shared.create("t", "full").has_value());
  world::Generator gen;
  ASSERT_TRUE(w.chunk("t/a", ostrel_core::coords::ChunkPos{}, gen).has_value());
  // The chunk must reach the database here. SQLite fires a delete trigger once per row, so without
  // a stored row the delete below would succeed and the failure path would not run.
  w.save_dirty_within(std::chrono::milliseconds(100));
  ASSERT_EQ(chunk_rows(w, "t/a"), 1);
  ASSERT_TRUE(w.db()
                  .connection()
                  .exec("CREATE TRIGGER keep BEFORE DELETE ON chunks BEGIN SELECT RAISE(ABORT, 'kept'); END;")
                  .has_value());
  // Stands in for the count of who is inside: `t/full` reports two bodies and one player, any
  // other id reports nobody.
  auto occupants = [](std::string_view id) {
    return id == "t/full" ? Occupancy{.bodies = 2, .players = 1} : Occupancy{};
  };

  test::plain_logs();
  test::LogLines logs;
  ASSERT_TRUE(shared.destroy("t/a"));
  ASSERT_TRUE(shared.destroy("t/full"));
  // The answer lists the ids really destroyed. It is empty because one delete is aborted by the
  // trigger and the other domain is occupied.
  EXPECT_TRUE(shared.destroy_doomed(w, occupants).empty());
  EXPECT_EQ(logs.count("WARN ostrel_server::domains: a domain was not destroyed; something is still in it "
                       "domain=\"t/full\" bodies=2 players=1"),
            1);
  EXPECT_EQ(logs.count("ERROR ostrel_server::domains: could not remove a destroyed domain: "), 1);
  EXPECT_TRUE(shared.exists("t/a"));     // reserved: its rows are still there
  EXPECT_TRUE(shared.exists("t/full"));  // occupied: refused, not retried
  EXPECT_EQ(chunk_rows(w, "t/a"), 1);
  // The failed `t/a` was put back in the queue and the occupied `t/full` was not. This check also
  // empties the queue, which is why `t/a` is asked for again below.
  EXPECT_EQ(shared.take_doomed(), (std::vector<std::string>{"t/a"}));

  ASSERT_TRUE(w.db().connection().exec("DROP TRIGGER keep").has_value());
  ASSERT_TRUE(shared.destroy("t/a"));
  // Clears what the earlier calls raised, so the later check proves that the removal itself marks
  // the registry as changed.
  shared.take_changed();
  EXPECT_EQ(shared.destroy_doomed(w, occupants), (std::vector<std::string>{"t/a"}));
  EXPECT_FALSE(shared.exists("t/a"));
  EXPECT_EQ(chunk_rows(w, "t/a"), 0);
  EXPECT_TRUE(shared.take_changed());
  EXPECT_TRUE(shared.take_doomed().empty());
  // A new instance with the same id starts empty.
  ASSERT_TRUE(shared.create("t", "a").has_value());
  // The dereference reaches into a load that succeeded; what it holds is false because no chunk is
  // stored under the id.
  EXPECT_FALSE(*w.load_stored("t/a", ostrel_core::coords::ChunkPos{}));
}

// A mod asking every tick for a minute for what is refused: a domain from no template, and the
// destruction of one still in use. Each is told once, then at most once per 10 s.
TEST_F(DomainsDestroy, RefusalsAskedForEveryTickAreLoggedThroughTheirLimits) {
  auto w = open_world();
  ostrel_core::clock::ManualClock clock;
  // The registry handle takes the manual clock, so its log limits run on simulated time and the
  // minute passes without waiting.
  Shared shared(registry_with_template(), clock);
  ASSERT_TRUE(shared.create("t", "full").has_value());
  auto occupants = [](std::string_view) { return Occupancy{.bodies = 1, .players = 0}; };
  test::plain_logs();
  test::LogLines logs;
  // 1200 rounds of 50 ms make 60 simulated seconds.
  for (int tick = 0; tick < 20 * 60; ++tick) {
    EXPECT_EQ(shared.create("nothing", "k"), std::nullopt);
    // An occupied domain is dropped from the queue when refused, so it has to be queued again each
    // tick to be refused again.
    ASSERT_TRUE(shared.destroy("t/full"));
    EXPECT_TRUE(shared.destroy_doomed(w, occupants).empty());
    ostrel_core::log::write_due_summaries();
    clock.advance(std::chrono::milliseconds(50));
  }
  for (const char* line :
       {"a mod could not make a domain", "a domain was not destroyed; something is still in it"}) {
    SCOPED_TRACE(line);
    // With the level and target directly before it, the text matches the first warning alone. The
    // bare text in the next two checks also matches the summaries: 1 first line plus at most 60 /
    // 10 = 6 summaries gives the upper bound of 7.
    EXPECT_EQ(logs.count(std::string("WARN ostrel_server::domains: ") + line), 1);
    EXPECT_GE(logs.count(line), 2);
    EXPECT_LE(logs.count(line), 7);
  }
  EXPECT_TRUE(shared.exists("t/full"));
}

TEST_F(DomainsDestroy, ChangedStateIsStoredForTheNextRun) {
  auto w = open_world();
  Shared shared(registry_with_template());
  ASSERT_TRUE(shared.create_at("t", "a", UniversalPos{-5, 0, 7}).has_value());
  // Discards the calls timed so far, so that the count below covers the store alone.
  w.calls().take();
  shared.store_if_changed(w);
  EXPECT_FALSE(shared.take_changed());
  // The three writes are one timed call.
  const auto calls = w.calls().take().calls;
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].label, "domain instances");
  shared.store_if_changed(w);
  EXPECT_EQ(w.calls().size(), 0u);  // nothing changed since
  auto inst = ostrel_core::domain_store::domain_instances(w.db());
  ASSERT_TRUE(inst.has_value());
  // The orphan restored at start keeps its row: its template registered again brings it back.
  EXPECT_EQ(inst->items,
            (std::vector<std::pair<std::string, std::string>>{{"gone/x", "gone"}, {"t/a", "t"}}));
  // The orphan has no position, so the single row belongs to `t/a`.
  EXPECT_EQ(ostrel_core::domain_store::domain_positions(w.db())->items.size(), 1u);
}

// A row that could not be read at start is never written this run, and nothing it would have to
// carry is accepted: a mod creating and destroying domains in a loop is refused each time, told
// once through the row's limit, and the rows beside it are written as ever.
TEST_F(DomainsDestroy, ARowKeptAsDamagedRefusesItsChangesAndIsLeftAsStored) {
  const std::vector<std::uint8_t> bad{0x8f, 0x3a, 0xc4, 0x11, 0x09, 0xd2};
  struct Case {
    const char* key;
    Row row;
    bool create, create_at, destroy, sky;     // what is still accepted
    std::size_t instances, positions, skies;  // rows written beside the kept one
  };
  // The counts follow from the loop of 100. With positions kept, the instances are `gone/x`,
  // `t/old` and 100 `k` keys, which makes 102. With skies kept, the 100 `p` keys are accepted too,
  // which makes 202 instances and 100 positions. A sky count of 1 is `t/old`, set 100 times under
  // one id.
  const Case cases[] = {
      {"domain_instances", Row::Instances, false, false, false, true, 0, 0, 1},
      {"domain_positions", Row::Positions, true, false, true, true, 102, 0, 1},
      {"domain_skies", Row::Skies, true, true, true, false, 202, 100, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    // A separate directory per case keeps one case's damaged row out of the next.
    TempDir dir;
    auto w = test::open_test_world(dir.path());
    ASSERT_TRUE(w.db().set_meta(c.key, bad).has_value());
    auto read = c.row == Row::Instances   ? ostrel_core::domain_store::domain_instances(w.db())->damage
                : c.row == Row::Positions ? ostrel_core::domain_store::domain_positions(w.db())->damage
                                          : ostrel_core::domain_store::domain_skies(w.db())->damage;
    ASSERT_TRUE(read.has_value());
    Shared shared(registry_with_template());
    ASSERT_TRUE(shared.create("t", "old").has_value());
    // This must follow the creation of `old`: once the instances row is kept, that create would be
    // refused as well.
    shared.keep(c.row);
    test::plain_logs();
    test::LogLines logs;
    for (int i = 0; i < 100; ++i) {
      EXPECT_EQ(shared.create("t", fmt::format("k{}", i)).has_value(), c.create);
      EXPECT_EQ(shared.create_at("t", fmt::format("p{}", i), UniversalPos{1, 2, 3}).has_value(), c.create_at);
      EXPECT_EQ(shared.set_sky("t/old", ostrel_core::domain::DomainSky{}), c.sky);
    }
    // An accepted destroy is just queued, and no pass takes the queue here, so `t/old` still
    // counts among the stored instances.
    EXPECT_EQ(shared.destroy("t/old"), c.destroy);
    const std::string line = fmt::format(
        "ERROR ostrel_server::domains: {} was refused: the world's stored meta `{}` could not be read and "
        "is kept as damaged until it is repaired, so the change could not be stored",
        c.row == Row::Instances   ? "creating a domain"
        : c.row == Row::Positions ? "creating a domain at a position"
                                  : "setting a domain's sky",
        c.key);
    // In the instances case 100 creates, 100 positioned creates and one destroy are refused, yet a
    // single line appears, worded after the first refusal.
    EXPECT_EQ(logs.count(line), 1);
    EXPECT_EQ(logs.count("ERROR"), 1);
    shared.store_if_changed(w);
    // The kept row must come back byte for byte, even though the store ran with changes pending.
    EXPECT_EQ(*w.db().meta(c.key), bad);
    // The rows beside it hold what was accepted (the orphan gone/x among the instances).
    if (c.row != Row::Instances) {
      EXPECT_EQ(ostrel_core::domain_store::domain_instances(w.db())->items.size(), c.instances);
    }
    if (c.row != Row::Positions) {
      EXPECT_EQ(ostrel_core::domain_store::domain_positions(w.db())->items.size(), c.positions);
    }
    if (c.row != Row::Skies) {
      EXPECT_EQ(ostrel_core::domain_store::domain_skies(w.db())->items.size(), c.skies);
    }
  }
}

TEST_F(DomainsDestroy, AFailedWriteIsLoggedAndTriedAgain) {
  auto w = open_world();
  Shared shared(registry_with_template());
  ASSERT_TRUE(shared.create_at("t", "a", UniversalPos{1, 2, 3}).has_value());
  // Aborts the write of the positions row alone; inserts of other meta keys still pass.
  ASSERT_TRUE(w.db()
                  .connection()
                  .exec("CREATE TRIGGER full BEFORE INSERT ON meta WHEN NEW.key = 'domain_positions' "
                        "BEGIN SELECT RAISE(ABORT, 'full'); END;")
                  .has_value());
  test::plain_logs();
  test::LogLines logs;
  shared.store_if_changed(w);
  shared.store_if_changed(w);  // tried again every tick: not logged again at once
  EXPECT_EQ(logs.count("ERROR ostrel_server::domains: could not write the world's domain instances: "), 1);
  // Counting the bare words as well shows that the second failure added no summary or other line.
  EXPECT_EQ(logs.count("domain instances"), 1);
  EXPECT_TRUE(ostrel_core::domain_store::domain_positions(w.db())->items.empty());

  ASSERT_TRUE(w.db().connection().exec("DROP TRIGGER full").has_value());
  shared.store_if_changed(w);  // no new change: the failed write is tried again
  EXPECT_EQ(ostrel_core::domain_store::domain_positions(w.db())->items.size(), 1u);
  EXPECT_FALSE(shared.take_changed());
}

}  // namespace
}  // namespace ostrel_server::domains
