/*
 * Checks that domain instances, positions and skies survive closing and reopening a world
 * database, that a damaged row is reported and left alone, and that removing a domain clears its
 * rows together or not at all. The domain_store setters write one meta row for each kind of data,
 * and the readers give back the usable items with an optional damage report. Tests share one file
 * in dir_, so dropping a WorldDb and calling open() again acts as a restart. In the damage test,
 * reading comes before writing in each run.
 */
#include "persist/rows/domain_store.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "domain/domain.hpp"
#include "persist/world_db.hpp"
#include "support/domains.hpp"
#include "support/temp_dir.hpp"
#include "world/material.hpp"

namespace ostrel_core::domain {
namespace {

using persist::WorldDb;
using test::TempDir;

class DomainStore : public ::testing::Test {
 protected:
  // Returns the database by value, so the caller's scope decides when it closes. Each call opens
  // the same file, and a failure is reported here together with the database's own error text.
  WorldDb open() {
    material::Registry registry;
    auto conn = persist::sqlite::Connection::open(dir_ / "world.sqlite");
    EXPECT_TRUE(conn.has_value());
    auto db = WorldDb::from_connection(std::move(*conn), dir_ / "world.sqlite", registry);
    if (!db) ADD_FAILURE() << report(db.error());
    return std::move(*db);
  }
  // A table name cannot be a bound parameter in SQL, so it is joined into the text, while the
  // domain is bound as a value.
  static std::int64_t rows(WorldDb& db, const char* table, const char* domain) {
    auto stmt = db.connection().prepare(std::string("SELECT count(*) FROM ") + table + " WHERE domain = ?1");
    EXPECT_TRUE(stmt.has_value());
    EXPECT_TRUE(stmt->bind_text(1, domain).has_value());
    EXPECT_TRUE(*stmt->step());
    return stmt->column_i64(0);
  }
  // Gives a domain one row in each of chunks, chunk_fluid and entities, and two in
  // chunk_summaries, at levels 1 and 2. The one-byte blobs are fillers: these tests count the rows
  // and do not load them.
  static void fill(WorldDb& db, const char* domain) {
    const std::string d = domain;
    ASSERT_TRUE(
        db.connection()
            .exec("INSERT INTO chunks VALUES ('" + d +
                  "', 0, 0, 0, 1, x'00');"
                  "INSERT INTO chunk_fluid VALUES ('" +
                  d +
                  "', 0, 0, 0, x'00');"
                  "INSERT INTO entities (domain, chunk_x, chunk_y, chunk_z, version, data) VALUES ('" +
                  d +
                  "', 0, 0, 0, 4, x'00');"
                  "INSERT INTO chunk_summaries VALUES ('" +
                  d +
                  "', 1, 0, 0, 0, x'00');"
                  "INSERT INTO chunk_summaries VALUES ('" +
                  d + "', 2, 0, 0, 0, x'00');")
            .has_value());
  }
  TempDir dir_;
};

TEST_F(DomainStore, InstancesPositionsAndSkiesSurviveAReopen) {
  {
    // The inner scope closes the database and drops the first Registry, so everything checked
    // afterwards has to come from the file.
    auto db = open();
    Registry r;
    ASSERT_TRUE(r.register_domain("t", test::instanced_spec()).has_value());
    // `a` has a position and no sky, `b` a sky and no position, so each list holds an entry for
    // one instance and has to be matched by key on restore.
    ASSERT_TRUE(r.create_at("t", "a", UniversalPos{-5, 0, 7}).has_value());
    ASSERT_TRUE(r.create_at("t", "b", std::nullopt).has_value());
    ASSERT_TRUE(r.set_sky("t/b", test::one_frame_sky(0.75f, 0.125f)));
    ASSERT_TRUE(domain_store::set_domain_instances(db, r.instances()).has_value());
    ASSERT_TRUE(domain_store::set_domain_positions(db, r.instance_positions()).has_value());
    ASSERT_TRUE(domain_store::set_domain_skies(db, r.sky_overrides()).has_value());
  }
  auto db = open();
  Registry r;
  // The template is registered again because the setters above stored instances, positions and
  // skies, not the spec.
  ASSERT_TRUE(r.register_domain("t", test::instanced_spec()).has_value());
  auto instances = domain_store::domain_instances(db);
  auto positions = domain_store::domain_positions(db);
  auto skies = domain_store::domain_skies(db);
  // Two separate checks: the read itself must succeed, and then its damage must be empty. A
  // damaged row is still a successful read, as the next test shows.
  ASSERT_TRUE(instances && positions && skies);
  EXPECT_FALSE(instances->damage || positions->damage || skies->damage);
  // Instances go first, since positions and skies refer to them by key.
  r.restore(instances->items);
  r.restore_positions(positions->items);
  r.restore_skies(skies->items);
  EXPECT_EQ(r.live(), (std::vector<std::string>{"overworld", "t/a", "t/b"}));
  EXPECT_EQ(r.position_of("t/a"), (UniversalPos{-5, 0, 7}));
  ASSERT_NE(r.sky_of("t/b"), nullptr);
  EXPECT_EQ(*r.sky_of("t/b"), test::one_frame_sky(0.75f, 0.125f));
}

std::vector<std::uint8_t> bytes_of(std::string_view t) { return {t.begin(), t.end()}; }

// Reads the raw value of a meta row, past the readers. A missing row fails the expectation and
// gives an empty vector, so the caller's comparison can still run.
std::vector<std::uint8_t> stored(WorldDb& db, const char* key) {
  auto v = db.meta(key);
  EXPECT_TRUE(v && *v);
  return v && *v ? **v : std::vector<std::uint8_t>{};
}

// A damaged row gives what can be read and is named; the writers then leave it as it is, this
// run and the next, while the rows beside it are written as ever.
TEST_F(DomainStore, DamagedRowsGiveWhatCanBeReadAndAreNeverWrittenOver) {
  using Instances = std::vector<std::pair<std::string, std::string>>;
  using Positions = std::vector<std::pair<std::string, UniversalPos>>;
  // A valid encoding to spoil in two ways: one copy has its first byte inverted, the other is cut
  // to half its length.
  std::vector<std::uint8_t> skies = encode_skies({{"t/a", test::one_frame_sky(0.25f, 0.5f)}});
  std::vector<std::uint8_t> flipped_count = skies;
  flipped_count[0] ^= 0xff;
  std::vector<std::uint8_t> short_sky(skies.begin(), skies.begin() + static_cast<long>(skies.size() / 2));
  // `why` is the exact reason expected for the two text rows. It is null for skies, where just the
  // start of the message is compared.
  struct Case {
    const char* name;
    const char* key;
    std::vector<std::uint8_t> value;
    const char* why;
    Instances instances;  // what the readers still give
    Positions positions;
  };
  const Case cases[] = {
      {"instances_random_bytes",
       "domain_instances",
       {0x8f, 0x3a, 0xc4, 0x11, 0x09, 0xd2},
       "line 1 is not an instance line",
       {},
       {{"t/a", {1, 2, 3}}}},
      {"instances_flipped_byte",
       "domain_instances",
       bytes_of("t/a\tt\n\x8b/b\tt"),
       "line 2 is not an instance line",
       {{"t/a", "t"}},
       {{"t/a", {1, 2, 3}}}},
      {"instances_flipped_template",
       "domain_instances",
       bytes_of("t/a\tt\nt/b\tu"),
       "line 2 is not an instance line",
       {{"t/a", "t"}},
       {{"t/a", {1, 2, 3}}}},
      {"instances_short_row",
       "domain_instances",
       bytes_of("t/a\tt\nt/b"),
       "line 2 is not an instance line",
       {{"t/a", "t"}},
       {{"t/a", {1, 2, 3}}}},
      {"positions_flipped_byte",
       "domain_positions",
       bytes_of("t/a\t1\t2\t\xcc"),
       "line 1 is not a position line",
       {{"t/a", "t"}, {"t/b", "t"}},
       {}},
      {"positions_short_row",
       "domain_positions",
       bytes_of("t/a\t1\t2"),
       "line 1 is not a position line",
       {{"t/a", "t"}, {"t/b", "t"}},
       {}},
      {"skies_random_bytes",
       "domain_skies",
       {0x8f, 0x3a, 0xc4, 0x11, 0x09, 0xd2},
       nullptr,
       {{"t/a", "t"}, {"t/b", "t"}},
       {{"t/a", {1, 2, 3}}}},
      {"skies_flipped_count",
       "domain_skies",
       flipped_count,
       nullptr,
       {{"t/a", "t"}, {"t/b", "t"}},
       {{"t/a", {1, 2, 3}}}},
      {"skies_short_row",
       "domain_skies",
       short_sky,
       nullptr,
       {{"t/a", "t"}, {"t/b", "t"}},
       {{"t/a", {1, 2, 3}}}},
  };
  // The rows every case starts from, and the change a run then writes over them.
  const Instances kBefore{{"t/a", "t"}, {"t/b", "t"}};
  const Positions kPosBefore{{"t/a", {1, 2, 3}}};
  // Shares no entry with the rows before it, so a row that was written and one that was left alone
  // cannot look the same.
  const Instances kAfter{{"t/c", "t"}};
  const Positions kPosAfter{{"t/c", {4, 5, 6}}};
  // The setters have to report success even when they leave a damaged row untouched, because this
  // also runs while one of the three is kept.
  auto write_all = [](WorldDb& db, const Instances& i, const Positions& p,
                      const std::vector<std::pair<std::string, DomainSky>>& k) {
    ASSERT_TRUE(domain_store::set_domain_instances(db, i).has_value());
    ASSERT_TRUE(domain_store::set_domain_positions(db, p).has_value());
    ASSERT_TRUE(domain_store::set_domain_skies(db, k).has_value());
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a new database. SQLite's side files go too, as an old -wal file must not be
    // paired with a new main file. Removing a file that does not exist is not an error here.
    for (const char* suffix : {"", "-wal", "-shm"}) {
      std::filesystem::remove(dir_.path() / (std::string("world.sqlite") + suffix));
    }
    {
      auto db = open();
      write_all(db, kBefore, kPosBefore, {{"t/a", test::one_frame_sky(0.25f, 0.5f)}});
      // Spoils one row after all three were written properly, so exactly one kind is damaged. The
      // scope then closes the database, and the runs below meet the damage on a fresh open.
      ASSERT_TRUE(db.set_meta(c.key, c.value).has_value());
    }
    // The second run opens the file anew and has to find the same damage and the same readable
    // rows, so the first run must have left the damaged bytes as they were.
    for (int run = 0; run < 2; ++run) {
      SCOPED_TRACE(run);
      auto db = open();
      auto instances = domain_store::domain_instances(db);
      auto positions = domain_store::domain_positions(db);
      auto read_skies = domain_store::domain_skies(db);
      ASSERT_TRUE(instances && positions && read_skies);
      EXPECT_EQ(instances->items, c.instances);
      EXPECT_EQ(positions->items, c.positions);
      const bool sky_damaged = std::string_view(c.key) == "domain_skies";
      // Skies give nothing once their row is damaged, unlike the text rows, which keep their
      // earlier lines. The undamaged row holds the one sky of `t/a`.
      EXPECT_EQ(read_skies->items.size(), sky_damaged ? 0u : 1u);
      const std::optional<persist::WorldError>* damage[] = {&instances->damage, &positions->damage,
                                                            &read_skies->damage};
      // Counts the reports, so damage that goes unnoticed (0) fails just as damage blamed on a
      // healthy row (2 or more) does.
      int named = 0;
      for (const auto* d : damage) {
        if (!d->has_value()) continue;
        ++named;
        EXPECT_EQ((*d)->kind, persist::WorldErrorKind::MetaDamaged);
        EXPECT_EQ((*d)->key, c.key);
        if (c.why) {
          EXPECT_EQ((*d)->message(),
                    fmt::format("meta `{}` cannot be read: {}; the row is kept as it is", c.key, c.why));
        } else {
          EXPECT_TRUE((*d)->message().starts_with("meta `domain_skies` cannot be read: it does not decode: "))
              << (*d)->message();
        }
      }
      EXPECT_EQ(named, 1);
      EXPECT_TRUE(db.meta_kept(c.key));

      // A run that changes everything: the damaged row stays, the others take the change.
      write_all(db, kAfter, kPosAfter, {});
      // Compares raw bytes, as the damaged value cannot be compared through its reader.
      EXPECT_EQ(stored(db, c.key), c.value);
      // What the healthy rows must hold after the change. The empty sky list is written as an
      // encoded empty list, not removed, so stored() still finds a row for it.
      const std::pair<const char*, std::vector<std::uint8_t>> written[] = {
          {"domain_instances", bytes_of(format_instances(kAfter))},
          {"domain_positions", bytes_of(format_positions(kPosAfter))},
          {"domain_skies", encode_skies({})}};
      for (const auto& [key, bytes] : written) {
        if (std::string_view(key) != c.key) {
          EXPECT_EQ(stored(db, key), bytes) << key;
        }
      }
      // The readable rows as they were, for the next run.
      write_all(db, kBefore, kPosBefore, {{"t/a", test::one_frame_sky(0.25f, 0.5f)}});
    }
  }
}

TEST_F(DomainStore, OverworldCannotBeRemoved) {
  auto db = open();
  // Gives the overworld rows to lose, so the check at the end shows that the refusal came before
  // any chunk was deleted.
  fill(db, "overworld");
  auto r = domain_store::remove_domain(db, "overworld");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, persist::WorldErrorKind::OverworldIsNotDestroyable);
  EXPECT_EQ(
      r.error().message(),
      "`overworld` cannot be destroyed: it is the domain every chunk written before domains existed belongs "
      "to, so deleting it means deleting the world");
  EXPECT_EQ(rows(db, "chunks", "overworld"), 1);
}

TEST_F(DomainStore, InstanceRowsLeaveAllFourTablesInOneTransaction) {
  auto db = open();
  fill(db, "t/a");
  fill(db, "t/b");
  // A refused delete of the last table must keep the first three tables' rows too.
  ASSERT_TRUE(db.connection()
                  .exec("CREATE TRIGGER keep_b BEFORE DELETE ON chunk_summaries WHEN OLD.domain = 't/b' "
                        "BEGIN SELECT RAISE(ABORT, 'kept'); END;")
                  .has_value());
  // The trigger refuses the summaries of `t/b`, so the removal fails as a whole. A row count of 0
  // in the loop below would mean that an earlier delete had been committed by itself.
  ASSERT_FALSE(domain_store::remove_domain(db, "t/b").has_value());
  for (const char* table : {"chunks", "chunk_fluid", "entities"})
    EXPECT_EQ(rows(db, table, "t/b"), 1) << table;
  EXPECT_FALSE(db.connection().in_transaction());

  // The trigger matches `t/b` alone, so this removal goes through while the trigger is still in
  // place.
  ASSERT_TRUE(domain_store::remove_domain(db, "t/a").has_value());
  for (const char* table : {"chunks", "chunk_fluid", "entities", "chunk_summaries"}) {
    EXPECT_EQ(rows(db, table, "t/a"), 0) << table;
    // `t/b` keeps everything fill() gave it: two summary rows and one row in each other table.
    // Wrapping the literal in std::string makes this compare text and not pointers.
    EXPECT_EQ(rows(db, table, "t/b"), table == std::string("chunk_summaries") ? 2 : 1) << table;
  }
}

}  // namespace
}  // namespace ostrel_core::domain
