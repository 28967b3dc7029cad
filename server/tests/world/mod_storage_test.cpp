#include "world/mod_storage.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>

#include <cmath>
#include <stdexcept>

#include "base/clock.hpp"
#include "base/log_limit.hpp"
#include "support/damage.hpp"
#include "support/temp_dir.hpp"
#include "support/test_world.hpp"
#include "world/records.hpp"
#include "world/world.hpp"

namespace ostrel_server::storage {
namespace {

using ostrel_core::test::TempDir;

std::vector<std::string> keys_of(const std::vector<StorageChange>& changes) {
  std::vector<std::string> out;
  for (const auto& c : changes) out.push_back(c.key);
  return out;
}

TEST(ModStorage, OnlyRealChangesAreMarkedAndOnceEach) {
  ModStorage s;
  s.load("m", {{"same", Value::number(1.0)}, {"old", Value::text("x")}});
  EXPECT_TRUE(s.take_dirty().empty());  // loading marks nothing

  s.set("m", "same", Value::number(1.0));  // equal: nothing
  s.set("m", "absent", std::nullopt);      // deleting nothing: nothing
  s.set("m", "old", Value::text("y"));     // changed twice, listed once
  s.set("m", "old", Value::text("z"));
  s.set("m", "new", Value::boolean(true));
  s.set("m", "temp", Value::number(2.0));  // set then deleted: handed over as none
  s.set("m", "temp", std::nullopt);
  s.set("m", "nan", Value::number(std::nan("")));
  s.set("m", "nan", Value::number(std::nan("")));  // NaN never equals: marked (once in the set)
  s.set("m", "same", Value::text("1"));            // another variant is another value

  auto taken = s.take_dirty();
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_EQ(taken[0].first, "m");
  EXPECT_EQ(keys_of(taken[0].second), (std::vector<std::string>{"nan", "new", "old", "same", "temp"}));
  EXPECT_EQ(taken[0].second[2].value, Value::text("z"));
  EXPECT_EQ(taken[0].second[4].value, std::nullopt);
  EXPECT_TRUE(s.take_dirty().empty());
}

TEST(ModStorage, PrefixListingIsExactAndBytewise) {
  ModStorage s;
  for (const char* k : {"b", "A", "ab", "a1", "a", "", "a\xff"}) s.set("m", k, Value::boolean(true));
  s.set("other", "a2", Value::boolean(true));
  EXPECT_EQ(s.keys("m", "a"), (std::vector<std::string>{"a", "a1", "ab", "a\xff"}));
  EXPECT_EQ(s.keys("m", ""), (std::vector<std::string>{"", "A", "a", "a1", "ab", "a\xff", "b"}));
  EXPECT_EQ(s.keys("m", "ab"), (std::vector<std::string>{"ab"}));
  EXPECT_TRUE(s.keys("m", "c").empty());
  EXPECT_TRUE(s.keys("nobody", "").empty());
}

TEST(ModStorageShared, PoisonedLockAnswersNeutrallyAndDropsWrites) {
  Shared shared;
  shared.set("m", "k", Value::number(3.0));
  try {
    auto g = shared.inner()->lock();
    throw std::runtime_error("failure while holding the lock");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(shared.get("m", "k"), std::nullopt);
  EXPECT_TRUE(shared.keys("m", "").empty());
  shared.set("m", "k2", Value::number(4.0));  // dropped, no crash
  EXPECT_TRUE(shared.inner()->is_poisoned());
}

class ModStorageFlush : public ::testing::Test {
 protected:
  world::World open_world() { return test::open_test_world(dir_.path()); }
  TempDir dir_;
};

TEST_F(ModStorageFlush, SetThenDeleteRemovesTheRowAndFailedWritesAreMarkedAgain) {
  auto w = open_world();
  Shared shared;
  shared.set("m1", "gone", Value::text("v"));
  shared.set("m2", "kept", Value::number(1.5));
  shared.flush(w);
  EXPECT_EQ(world::load_mod_storage(w, "m1")->size(), 1u);

  shared.set("m1", "gone", Value::text("w"));
  shared.set("m1", "gone", std::nullopt);
  shared.flush(w);
  EXPECT_TRUE(world::load_mod_storage(w, "m1")->empty());

  ASSERT_TRUE(w.db()
                  .connection()
                  .exec("CREATE TRIGGER refuse_boom BEFORE INSERT ON mod_storage WHEN NEW.mod_id = 'm1' "
                        "BEGIN SELECT RAISE(ABORT, 'no'); END;")
                  .has_value());
  shared.set("m1", "boom", Value::text("a"));
  shared.set("m2", "kept", Value::number(2.5));
  shared.flush(w);
  EXPECT_TRUE(world::load_mod_storage(w, "m1")->empty());
  EXPECT_EQ(world::load_mod_storage(w, "m2")->at("kept"), Value::number(2.5));  // the other mod is written

  // Marked again: the next flush writes the value of that moment.
  shared.set("m1", "boom", Value::text("b"));
  ASSERT_TRUE(w.db().connection().exec("DROP TRIGGER refuse_boom").has_value());
  shared.flush(w);
  EXPECT_EQ(world::load_mod_storage(w, "m1")->at("boom"), Value::text("b"));
  auto g = shared.inner()->lock();
  ASSERT_TRUE(g.has_value());
  EXPECT_TRUE((*g)->take_dirty().empty());
}

// One value damaged in each way a fault-injection run damages rows: the mod still sees its good
// keys (a counter goes on from its stored value), and the damaged row is kept until the mod
// writes that key.
TEST_F(ModStorageFlush, ADamagedValueHidesOnlyItsOwnKeyAndKeepsItsRow) {
  for (test::Harm how : test::kEveryHarm) {
    SCOPED_TRACE(test::harm_name(how));
    TempDir dir;
    auto w = test::open_test_world(dir.path());
    {
      Shared first;
      first.set("farm", "counter", Value::number(28150.0));
      first.set("farm", "owner", Value::text("ann"));
      first.flush(w);
    }
    auto& db = w.db().connection();
    const std::string where = " WHERE mod_id = 'farm' AND key = 'owner'";
    auto good = test::blob_of(db, "SELECT value FROM mod_storage" + where);
    ASSERT_TRUE(good.has_value());
    // Byte 0 is the value's tag.
    ASSERT_TRUE(
        test::set_blob(db, "UPDATE mod_storage SET value = ?1" + where, test::harmed(*good, how, 0, 11)));
    const auto damaged = test::blob_of(db, "SELECT value FROM mod_storage" + where);

    test::plain_logs();
    test::LogLines logs;
    Shared shared;
    auto values = world::load_mod_storage(w, "farm");
    ASSERT_TRUE(values.has_value());
    shared.load("farm", std::move(*values));
    EXPECT_EQ(logs.count("mod_id=\"farm\" key=\"owner\""), 1);
    ASSERT_EQ(shared.get("farm", "counter"), Value::number(28150.0));
    EXPECT_EQ(shared.get("farm", "owner"), std::nullopt);
    shared.set("farm", "counter", Value::number(28151.0));
    shared.set("farm", "owner", std::nullopt);  // deleting what it cannot see changes nothing
    shared.flush(w);
    EXPECT_EQ(world::load_mod_storage(w, "farm")->at("counter"), Value::number(28151.0));
    EXPECT_EQ(test::blob_of(db, "SELECT value FROM mod_storage" + where), damaged);

    shared.set("farm", "owner", Value::text("bob"));  // the mod writes the key: its value replaces the row
    shared.flush(w);
    EXPECT_EQ(world::load_mod_storage(w, "farm")->at("owner"), Value::text("bob"));
  }
}

TEST_F(ModStorageFlush, AFailedFlushIsRetriedByTheNextWithoutANewSet) {
  auto w = open_world();
  Shared shared;
  ASSERT_TRUE(
      w.db()
          .connection()
          .exec(
              "CREATE TRIGGER refuse_all BEFORE INSERT ON mod_storage BEGIN SELECT RAISE(ABORT, 'no'); END;")
          .has_value());
  shared.set("m", "k", Value::number(4.0));
  test::plain_logs();
  test::LogLines logs;
  shared.flush(w);
  EXPECT_EQ(logs.count("ERROR ostrel_server::handle: could not save storage for mod `m`: "), 1);
  EXPECT_TRUE(world::load_mod_storage(w, "m")->empty());

  ASSERT_TRUE(w.db().connection().exec("DROP TRIGGER refuse_all").has_value());
  shared.flush(w);  // nothing set since the failure
  EXPECT_EQ(world::load_mod_storage(w, "m")->at("k"), Value::number(4.0));
}

// One mod's rows refused by the database while another mod saves, a flush every second for a
// minute: the refused mod is named once, then in at most one summary per 10 s, and works again
// only when its own changes are written.
TEST_F(ModStorageFlush, AModThatKeepsFailingIsLoggedThroughItsOwnLimit) {
  ostrel_core::clock::ManualClock clock;
  auto w = test::open_test_world(dir_.path(), {}, 7, clock);
  ASSERT_TRUE(w.db()
                  .connection()
                  .exec("CREATE TRIGGER refuse_a BEFORE INSERT ON mod_storage WHEN NEW.mod_id = 'a' "
                        "BEGIN SELECT RAISE(ABORT, 'disk full'); END;")
                  .has_value());
  Shared shared;
  test::plain_logs();
  test::LogLines logs;
  constexpr int kFlushes = 60;
  for (int i = 0; i < kFlushes; ++i) {
    shared.set("a", "k", Value::number(i));
    shared.set("b", "k", Value::number(i));
    shared.flush(w);
    ostrel_core::log::write_due_summaries();
    clock.advance(std::chrono::seconds(1));
  }
  EXPECT_EQ(logs.count("ERROR ostrel_server::handle: could not save storage for mod `a`: "), 1);
  const int lines = logs.count("could not save storage for mod `a`");
  EXPECT_GE(lines, 2);
  EXPECT_LE(lines, 7);
  EXPECT_EQ(logs.count("ERROR"), lines);
  EXPECT_EQ(logs.count("works again"), 0);
  EXPECT_EQ(world::load_mod_storage(w, "b")->at("k"), Value::number(kFlushes - 1));

  ASSERT_TRUE(w.db().connection().exec("DROP TRIGGER refuse_a").has_value());
  shared.flush(w);
  EXPECT_EQ(world::load_mod_storage(w, "a")->at("k"), Value::number(kFlushes - 1));
  EXPECT_EQ(
      logs.count(fmt::format(
          "INFO ostrel_server::handle: saving storage for mod `a` works again after {} failures", kFlushes)),
      1);
  EXPECT_EQ(logs.count("works again"), 1);
}

}  // namespace
}  // namespace ostrel_server::storage
