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
  s.set("m", "temp", Value::number(2.0));  // made and deleted before a save: never written
  s.set("m", "temp", std::nullopt);
  s.set("m", "nan", Value::number(std::nan("")));
  s.set("m", "nan", Value::number(std::nan("")));  // NaN never equals: marked (once in the set)
  s.set("m", "same", Value::text("1"));            // another variant is another value

  auto taken = s.take_dirty();
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_EQ(taken[0].first, "m");
  EXPECT_EQ(keys_of(taken[0].second), (std::vector<std::string>{"nan", "new", "old", "same"}));
  EXPECT_EQ(taken[0].second[2].value, Value::text("z"));
  EXPECT_TRUE(s.take_dirty().empty());

  // A key whose row exists is handed over as none when deleted, even after a change first.
  s.set("m", "old", Value::text("again"));
  s.set("m", "old", std::nullopt);
  taken = s.take_dirty();
  ASSERT_EQ(taken.size(), 1u);
  ASSERT_EQ(keys_of(taken[0].second), std::vector<std::string>{"old"});
  EXPECT_EQ(taken[0].second[0].value, std::nullopt);
}

// A text of `n` bytes under key `key`, counting exactly `bytes` against the quota.
Value text_counting(std::string_view key, std::uint64_t bytes) {
  return Value::text(std::string(bytes - key.size() - kStorageRowBytes, 'v'));
}

TEST(ModStorage, AModsStoreIsBoundedByItsQuota) {
  EXPECT_EQ(kModStorageQuota, 1u << 20);
  EXPECT_EQ(stored_bytes("hp", Value::number(7.5)), 42u);
  EXPECT_EQ(stored_bytes("k", Value::text("abc")), 36u);
  EXPECT_EQ(stored_bytes("on", Value::boolean(true)), 35u);

  ModStorage s;
  ASSERT_TRUE(s.set("m", "big", text_counting("big", kModStorageQuota - 100)).has_value());
  ASSERT_TRUE(s.set("m", "hp", Value::number(1.0)).has_value());  // 42 more: 58 left
  EXPECT_EQ(s.bytes_of("m"), kModStorageQuota - 58);
  (void)s.take_dirty();

  // Growth past the quota is refused and changes nothing.
  const auto refused = s.set("m", "name", Value::text(std::string(40, 'n')));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), Refused::full("m", kModStorageQuota + 18, kModStorageQuota));
  EXPECT_EQ(refused.error().message(), "mod `m`: storage is full (1048594 bytes of 1048576)");
  EXPECT_EQ(s.get("m", "name"), std::nullopt);
  EXPECT_FALSE(s.set("m", "big", text_counting("big", kModStorageQuota - 41)).has_value());
  EXPECT_EQ(s.get("m", "big"), text_counting("big", kModStorageQuota - 100));
  EXPECT_EQ(s.bytes_of("m"), kModStorageQuota - 58);
  EXPECT_TRUE(s.take_dirty().empty());

  // Up to the quota exactly; an equal value, a write of the same size, a shrinking one and a
  // delete always pass.
  EXPECT_TRUE(s.set("m", "name", Value::text(std::string(22, 'n'))).has_value());
  EXPECT_EQ(s.bytes_of("m"), kModStorageQuota);
  EXPECT_TRUE(s.set("m", "name", Value::text(std::string(22, 'n'))).has_value());
  EXPECT_TRUE(s.set("m", "name", Value::text(std::string(22, 'm'))).has_value());
  EXPECT_TRUE(s.set("m", "hp", Value::number(2.0)).has_value());
  EXPECT_TRUE(s.set("m", "big", text_counting("big", 1000)).has_value());
  EXPECT_TRUE(s.set("m", "name", std::nullopt).has_value());
  EXPECT_EQ(s.bytes_of("m"), 1000u + 42u);
  // Each mod has a quota of its own.
  EXPECT_TRUE(s.set("other", "big", text_counting("big", kModStorageQuota)).has_value());
  EXPECT_FALSE(s.set("other", "x", Value::boolean(true)).has_value());
  EXPECT_TRUE(s.set("m", "x", Value::boolean(true)).has_value());
}

// A world stored over the quota (by an older server, or a quota since lowered) loads whole; it
// can shrink, never grow.
TEST(ModStorage, AStoreLoadedOverItsQuotaLoadsWholeAndOnlyShrinks) {
  std::map<std::string, Value> stored;
  for (int i = 0; i < 3; ++i) stored.emplace("k" + std::to_string(i), text_counting("k0", kModStorageQuota));
  ModStorage s;
  s.load("m", stored);
  EXPECT_EQ(s.bytes_of("m"), 3 * kModStorageQuota);
  EXPECT_EQ(s.keys("m", ""), (std::vector<std::string>{"k0", "k1", "k2"}));
  EXPECT_EQ(s.get("m", "k2"), stored.at("k2"));
  EXPECT_FALSE(s.set("m", "new", Value::boolean(true)).has_value());
  EXPECT_FALSE(s.set("m", "k0", text_counting("k0", kModStorageQuota + 1)).has_value());
  EXPECT_TRUE(s.set("m", "k0", text_counting("k0", kModStorageQuota)).has_value());  // same size
  EXPECT_TRUE(s.set("m", "k0", text_counting("k0", 100)).has_value());
  EXPECT_TRUE(s.set("m", "k1", std::nullopt).has_value());
  EXPECT_EQ(s.bytes_of("m"), kModStorageQuota + 100);
  EXPECT_FALSE(s.set("m", "k0", text_counting("k0", 101)).has_value());
  EXPECT_TRUE(s.set("m", "k2", std::nullopt).has_value());
  EXPECT_TRUE(s.set("m", "k0", text_counting("k0", 101)).has_value());
}

// Changes of about 400 KiB per mod.
void change_400k(ModStorage& s, const std::string& mod, char fill) {
  for (int i = 0; i < 4; ++i)
    ASSERT_TRUE(s.set(mod, "k" + std::to_string(i), Value::text(std::string(100 * 1024, fill))).has_value());
}

std::vector<std::string> mods_of(
    const std::vector<std::pair<std::string, std::vector<StorageChange>>>& taken) {
  std::vector<std::string> out;
  for (const auto& [mod, changes] : taken) {
    EXPECT_EQ(changes.size(), 4u) << mod;  // never part of a mod's changes
    out.push_back(mod);
  }
  return out;
}

TEST(ModStorage, ASaveTakesWholeModsWithinItsBudgetGoingRoundTheMods) {
  EXPECT_EQ(kStorageSaveBudget, 1u << 20);
  ModStorage s;
  for (const char* mod : {"a", "b", "c"}) change_400k(s, mod, 'x');
  EXPECT_EQ(mods_of(s.take_dirty(kStorageSaveBudget)), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(s.has_dirty());
  // The next save starts after the last mod taken.
  change_400k(s, "a", 'y');
  EXPECT_EQ(mods_of(s.take_dirty(kStorageSaveBudget)), (std::vector<std::string>{"c", "a"}));
  EXPECT_FALSE(s.has_dirty());
  // A mod whose changes alone pass the budget still goes whole, first.
  for (const char* mod : {"a", "b", "c"}) change_400k(s, mod, 'z');
  EXPECT_EQ(mods_of(s.take_dirty(100 * 1024)), std::vector<std::string>{"b"});
  EXPECT_EQ(mods_of(s.take_dirty(100 * 1024)), std::vector<std::string>{"c"});
  // The shutdown's take has no budget.
  change_400k(s, "b", 'w');
  EXPECT_EQ(mods_of(s.take_dirty()), (std::vector<std::string>{"a", "b"}));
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
  EXPECT_TRUE(shared.set("m", "k2", Value::number(4.0)).has_value());  // dropped, no crash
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

// Periodic saves within their budget, then the shutdown's: every mod's storage ends in the
// database as the mods left it, each mod's rows of one save together.
TEST_F(ModStorageFlush, SavesWithinTheBudgetLoseNothing) {
  auto w = open_world();
  Shared shared;
  const auto rows = [&](const char* mod) { return *world::load_mod_storage(w, mod); };
  for (const char* mod : {"a", "b", "c"}) {
    for (int i = 0; i < 4; ++i)
      ASSERT_TRUE(
          shared.set(mod, "k" + std::to_string(i), Value::text(std::string(100 * 1024, 'x'))).has_value());
  }
  EXPECT_TRUE(shared.flush(w, kStorageSaveBudget).left);
  EXPECT_EQ(rows("a").size(), 4u);
  EXPECT_EQ(rows("b").size(), 4u);
  EXPECT_TRUE(rows("c").empty());
  ASSERT_TRUE(shared.set("a", "k0", std::nullopt).has_value());
  ASSERT_TRUE(shared.set("c", "k9", Value::boolean(true)).has_value());
  EXPECT_FALSE(shared.flush(w, kStorageSaveBudget).left);
  EXPECT_EQ(rows("a").size(), 3u);
  EXPECT_EQ(rows("c").size(), 5u);
  for (const char* mod : {"a", "b", "c"})
    ASSERT_TRUE(shared.set(mod, "k1", Value::text(std::string(600 * 1024, 'y'))).has_value());
  EXPECT_TRUE(shared.flush(w, kStorageSaveBudget).left);
  EXPECT_FALSE(shared.flush(w).left);  // as at shutdown: all that is left
  for (const char* mod : {"a", "b", "c"}) {
    SCOPED_TRACE(mod);
    for (const auto& [key, value] : rows(mod)) EXPECT_EQ(shared.get(mod, key), value) << key;
    EXPECT_EQ(rows(mod).size(), shared.keys(mod, "").size());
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
