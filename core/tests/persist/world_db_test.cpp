/*
 * Exercises the opening of a world database and the `meta` rows that bear on it: schema version,
 * summary rule and world options. The damage tests follow one path: create a world and let it
 * close, alter a row over a plain connection, then open the file again and look at the error, the
 * log or the stored bytes. The outcome depends on the row. A bad schema version stops the open
 * before anything is written, a bad summary rule costs the summaries, which can be built again,
 * and options that are not text read as none while their row is kept.
 */
#include "persist/world_db.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>

#include "persist/schema.hpp"
#include "support/hex.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "support/write_file.hpp"
#include "world/material.hpp"

namespace ostrel_core::persist {
namespace {

using test::file_bytes;
using test::from_hex;
using test::TempDir;

// Creates the world if the file is new. The world closes when the returned object dies, so tests
// put the call in a block of its own where the file has to be closed before the next step.
WorldDb open_world(const std::filesystem::path& file) {
  material::Registry registry;
  auto conn = sqlite::Connection::open(file);
  EXPECT_TRUE(conn.has_value());
  auto world = WorldDb::from_connection(std::move(*conn), file, registry);
  if (!world) ADD_FAILURE() << report(world.error());
  return std::move(*world);
}

// Opens `file` as a world that must be refused, on a read-write connection as the server does;
// answers the refusal.
WorldError refused_open(const std::filesystem::path& file) {
  material::Registry registry;
  auto db = sqlite::Connection::open(file);
  EXPECT_TRUE(db.has_value());
  auto world = WorldDb::from_connection(std::move(*db), file, registry);
  EXPECT_FALSE(world.has_value());
  return world ? WorldError{} : world.error();
}

// Names that SQLite makes itself, such as those of automatic indexes, are filtered out. Ordering
// by rowid gives the order of creation in a new file, which is compared with the order of the
// schema lists.
std::vector<std::string> names_of(sqlite::Connection& db, const char* type) {
  auto stmt = db.prepare(
      "SELECT name FROM sqlite_master WHERE type = ?1 AND name NOT LIKE 'sqlite_%' ORDER BY rowid");
  EXPECT_TRUE(stmt.has_value());
  EXPECT_TRUE(stmt->bind_text(1, type).has_value());
  std::vector<std::string> out;
  while (*stmt->step()) out.emplace_back(stmt->column_text(0));
  return out;
}

// "<absent>" keeps a missing row apart from one that holds an empty value.
std::string text_of(const std::optional<std::vector<std::uint8_t>>& v) {
  return v ? std::string(v->begin(), v->end()) : "<absent>";
}

TEST(WorldDbOpen, NewWorldHasSchemaVersionsAndWal) {
  TempDir dir;
  auto world = open_world(dir / "world.sqlite");
  EXPECT_EQ(names_of(world.connection(), "table"),
            std::vector<std::string>(std::begin(schema::kTables), std::end(schema::kTables)));
  EXPECT_EQ(names_of(world.connection(), "index"),
            std::vector<std::string>(std::begin(schema::kIndexes), std::end(schema::kIndexes)));
  EXPECT_EQ(schema::kTables[13], "containers");  // the list itself is the one the schema promises
  EXPECT_EQ(std::size(schema::kTables), 14u);

  {
    auto mode = world.connection().prepare("PRAGMA journal_mode");
    ASSERT_TRUE(mode && *mode->step());
    EXPECT_EQ(mode->column_text(0), "wal");
  }

  // Numbers in `meta` are stored as eight bytes, lowest first: here schema version 1, and below
  // summary rule 3.
  EXPECT_EQ(*world.meta("schema_version"), from_hex("01 00 00 00 00 00 00 00"));
  EXPECT_EQ(text_of(*world.meta("engine_version")), "0.4.2");
  EXPECT_EQ(*world.meta("summary_rule"), from_hex("03 00 00 00 00 00 00 00"));
  EXPECT_EQ(world.summary_rows(), 0u);
  // With nothing registered, air and unknown still hold world ids 0 and 1.
  EXPECT_EQ(*world.materials().to_world(material::kAir), 0);
  EXPECT_EQ(*world.materials().to_world(material::kUnknown), 1);
  EXPECT_TRUE(world.wal_bytes().has_value());
  auto checkpoint = world.checkpoint();
  EXPECT_TRUE(checkpoint.has_value()) << report(checkpoint.error());
}

// The open is one transaction, its caller's last step (a new world's options) in it: a failure
// of that step writes nothing, so no world is left without what was to be stored with it; one
// that succeeds is stored with the schema.
TEST(WorldDbOpen, ACallersStepInTheOpenIsPartOfItsOneTransaction) {
  TempDir dir;
  const auto file = dir / "world.sqlite";
  {
    material::Registry registry;
    registry.register_material("m:stone");
    auto conn = sqlite::Connection::open(file);
    ASSERT_TRUE(conn.has_value());
    // The step first stores options and then fails. The write itself works inside the open
    // transaction, so the empty table list below shows it being rolled back together with the
    // schema. The step's own error is what the open returns.
    auto refused = WorldDb::from_connection(std::move(*conn), file, registry, [](WorldDb& world) {
      EXPECT_TRUE(world.set_world_options(std::vector<WorldOption>{{"m:biome", "b"}}).has_value());
      return std::expected<void, WorldError>(std::unexpected(WorldError::meta_kept("world_options")));
    });
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, WorldErrorKind::MetaKept);
  }
  {
    // Opened read-only and as a bare connection, since a world open would create the very schema
    // that must be missing.
    auto peek = sqlite::Connection::open_read_only(file);
    ASSERT_TRUE(peek.has_value());
    EXPECT_TRUE(names_of(*peek, "table").empty());  // no schema, no id map, no options
  }
  material::Registry registry;
  auto conn = sqlite::Connection::open(file);
  ASSERT_TRUE(conn.has_value());
  auto world = WorldDb::from_connection(std::move(*conn), file, registry, [](WorldDb& w) {
    auto stored = w.set_world_options(std::vector<WorldOption>{{"m:biome", "b"}});
    if (!stored) return std::expected<void, WorldError>(std::unexpected(stored.error()));
    return std::expected<void, WorldError>();
  });
  ASSERT_TRUE(world.has_value()) << report(world.error());
  EXPECT_EQ(text_of(*world->meta("world_options")), "m:biome\tb");
  EXPECT_EQ(*world->meta("schema_version"), from_hex("01 00 00 00 00 00 00 00"));
}

TEST(WorldDbOpen, OtherSchemaVersionIsRefusedAndFileLeftAlone) {
  TempDir dir;
  const auto file = dir / "world.sqlite";
  {
    auto db = sqlite::Connection::open(file);
    ASSERT_TRUE(db);
    ASSERT_TRUE(
        db->exec("CREATE TABLE meta (key TEXT PRIMARY KEY, value BLOB);"
                 "INSERT INTO meta VALUES ('schema_version', x'0200000000000000');"
                 "INSERT INTO meta VALUES ('engine_version', CAST('0.9.0' AS BLOB));"));
  }
  // Switching to WAL would already change the header of the database file, so equal bytes together
  // with the missing -wal file show that the refusal comes before the journal mode is set.
  const auto before = file_bytes(file);
  ASSERT_FALSE(before.empty());
  const WorldError refusal = refused_open(file);
  EXPECT_EQ(refusal.kind, WorldErrorKind::SchemaVersion);
  EXPECT_EQ(refusal.message(),
            "world uses schema version 2, but this build understands 1 — the world was created by "
            "a different engine version");
  EXPECT_EQ(file_bytes(file), before);
  EXPECT_FALSE(std::filesystem::exists(dir / "world.sqlite-wal"));
}

TEST(WorldDbOpen, OtherSchemaVersionInAPendingLogIsRefusedAndEveryFileLeftAlone) {
  // A world whose engine stopped before checkpointing: its version 2 is only in the -wal file.
  TempDir live, dir;
  const auto file = dir / "world.sqlite";
  {
    auto db = sqlite::Connection::open(live / "world.sqlite");
    ASSERT_TRUE(db);
    // With automatic checkpoints off, the explicit checkpoint moves version 1 into the database
    // file and the later update to 2 stays in the log. Reading the database file alone would find
    // 1 and accept the world.
    ASSERT_TRUE(
        db->exec("PRAGMA journal_mode = WAL; PRAGMA wal_autocheckpoint = 0;"
                 "CREATE TABLE meta (key TEXT PRIMARY KEY, value BLOB);"
                 "INSERT INTO meta VALUES ('schema_version', x'0100000000000000');"
                 "PRAGMA wal_checkpoint(TRUNCATE);"
                 "UPDATE meta SET value = x'0200000000000000' WHERE key = 'schema_version';"));
    // Copied while the connection is open, because closing the last connection checkpoints the log
    // and deletes it.
    for (const char* suffix : {"", "-wal", "-shm"}) {
      std::filesystem::copy_file(live.path() / (std::string("world.sqlite") + suffix),
                                 dir.path() / (std::string("world.sqlite") + suffix));
    }
  }
  std::vector<std::vector<std::uint8_t>> before;
  for (const char* suffix : {"", "-wal", "-shm"}) {
    before.push_back(file_bytes(dir.path() / (std::string("world.sqlite") + suffix)));
  }
  ASSERT_FALSE(before[1].empty());  // the log holds the version
  // The open has to read through the log to find 2, and closing the refused connection must not
  // checkpoint, or the database file would change and the log would vanish.
  const WorldError refusal = refused_open(file);
  EXPECT_EQ(refusal.kind, WorldErrorKind::SchemaVersion);
  EXPECT_EQ(refusal.found, 2);
  int i = 0;
  for (const char* suffix : {"", "-wal", "-shm"}) {
    SCOPED_TRACE(suffix);
    EXPECT_EQ(file_bytes(dir.path() / (std::string("world.sqlite") + suffix)), before[i++]);
  }
}

// Stores `value` (NULL when none) under `key` on a plain connection, as the sqlite3 tool would,
// and closes it, so that the file holds the change and no log.
void damage_meta(const std::filesystem::path& file, const char* key,
                 const std::optional<std::vector<std::uint8_t>>& value) {
  auto db = sqlite::Connection::open(file);
  ASSERT_TRUE(db);
  auto stmt = db->prepare("UPDATE meta SET value = ?1 WHERE key = ?2");
  ASSERT_TRUE(stmt);
  // A parameter left unbound is NULL in SQLite.
  if (value) {
    ASSERT_TRUE(stmt->bind_blob(1, *value));
  }
  ASSERT_TRUE(stmt->bind_text(2, key));
  ASSERT_TRUE(stmt->run());
  // UPDATE adds no row, so the key must already be stored; a misspelt one fails here.
  ASSERT_EQ(db->changes(), 1);
}

// A version that cannot be read may be any version: the open is refused before anything is
// written, rather than writing this build's rows over it.
TEST(WorldDbOpen, DamagedSchemaVersionIsRefusedAndFileLeftAlone) {
  struct Case {
    const char* name;
    std::optional<std::vector<std::uint8_t>> value;
    WorldErrorKind kind;
    const char* message;
  };
  // Length decides between the two kinds. A value that is not eight bytes long is damage, and an
  // empty blob and NULL get the same message. Eight bytes make a readable number, so the flipped
  // byte fe gives version 254, refused as the version of another engine.
  const Case cases[] = {
      {"short_row", from_hex("01 00 00 00"), WorldErrorKind::MetaDamaged,
       "meta `schema_version` cannot be read: it holds 01 00 00 00 (4 bytes), where a world of this engine holds the 8 "
       "bytes 01 00 00 00 00 00 00 00 (version 1); to open it, write those 8 bytes into the row if this "
       "engine made the world, or else open it with the engine that made it; the row is kept as it is"},
      {"one_byte_more", from_hex("01 00 00 00 00 00 00 00 00"), WorldErrorKind::MetaDamaged,
       "meta `schema_version` cannot be read: it holds 01 00 00 00 00 00 00 00 00 (9 bytes), where a world of this engine holds the 8 "
       "bytes 01 00 00 00 00 00 00 00 (version 1); to open it, write those 8 bytes into the row if this "
       "engine made the world, or else open it with the engine that made it; the row is kept as it is"},
      {"empty", std::vector<std::uint8_t>{}, WorldErrorKind::MetaDamaged,
       "meta `schema_version` cannot be read: it holds no bytes, where a world of this engine holds the 8 "
       "bytes 01 00 00 00 00 00 00 00 (version 1); to open it, write those 8 bytes into the row if this "
       "engine made the world, or else open it with the engine that made it; the row is kept as it is"},
      {"null", std::nullopt, WorldErrorKind::MetaDamaged,
       "meta `schema_version` cannot be read: it holds no bytes, where a world of this engine holds the 8 "
       "bytes 01 00 00 00 00 00 00 00 (version 1); to open it, write those 8 bytes into the row if this "
       "engine made the world, or else open it with the engine that made it; the row is kept as it is"},
      {"flipped_byte", from_hex("fe 00 00 00 00 00 00 00"), WorldErrorKind::SchemaVersion,
       "world uses schema version 254, but this build understands 1 — the world was created by a "
       "different engine version"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto file = dir / "world.sqlite";
    { auto world = open_world(file); }
    damage_meta(file, "schema_version", c.value);
    const auto before = file_bytes(file);
    // The second attempt shows that the first refusal neither repaired nor altered the row.
    for (int attempt = 0; attempt < 2; ++attempt) {
      const WorldError refusal = refused_open(file);
      EXPECT_EQ(refusal.kind, c.kind);
      EXPECT_EQ(refusal.message(), c.message);
      EXPECT_EQ(file_bytes(file), before);
      EXPECT_FALSE(std::filesystem::exists(dir / "world.sqlite-wal"));
    }
  }
}

TEST(WorldDbOpen, OldSummaryRuleEmptiesSummariesOnce) {
  TempDir dir;
  const auto file = dir / "world.sqlite";
  {
    auto world = open_world(file);
    ASSERT_TRUE(world.connection().exec(
        "INSERT INTO chunk_summaries (domain, level, x, y, z, data) VALUES ('overworld', 1, 0, 0, 0, x'01');"
        "INSERT INTO chunk_summaries (domain, level, x, y, z, data) VALUES ('overworld', 2, 0, 0, 0, x'02');"));
    // Turning the rule back to 2 makes the next open drop both summaries, whatever their level,
    // and store rule 3.
    ASSERT_TRUE(world.write_meta_i64("summary_rule", 2));
  }
  {
    auto world = open_world(file);
    EXPECT_EQ(world.summary_rows(), 0u);
    EXPECT_EQ(*world.read_meta_i64("summary_rule"), std::optional<std::int64_t>(3));
    ASSERT_TRUE(world.connection().exec(
        "INSERT INTO chunk_summaries (domain, level, x, y, z, data) VALUES ('overworld', 1, 0, 0, 0, x'01');"));
  }
  // The rule now matches, so the summary added after the clearing is still there. Had the rule not
  // been rewritten, this open would have emptied the table again.
  auto world = open_world(file);
  EXPECT_EQ(world.summary_rows(), 1u);
  EXPECT_EQ(*world.load_summary("overworld", 1, {0, 0, 0}), from_hex("01"));
}

// A stored rule that no engine writes (a row cut short, a flipped byte, random bytes) is named
// with its bytes as the summaries go; an older rule goes without a line. Either way the next
// open keeps what was built since.
TEST(WorldDbOpen, ASummaryRuleNoEngineWritesIsNamedAndRebuilt) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> value;
    const char* named;  // none: no line
  };
  // Eight bytes are not enough here: the flipped byte fc gives the number 252, which is readable
  // but no rule, and so it is reported like the short row. Rule 2 counts as an ordinary older
  // value and goes quietly.
  const Case cases[] = {
      {"short_row", from_hex("03 00 00 00"), "held 03 00 00 00, not a summary rule"},
      {"flipped_byte", from_hex("fc 00 00 00 00 00 00 00"),
       "held fc 00 00 00 00 00 00 00, not a summary rule"},
      {"random_bytes", from_hex("8f 3a c4 11 09 d2 77 e0"),
       "held 8f 3a c4 11 09 d2 77 e0, not a summary rule"},
      {"empty", {}, "held (none), not a summary rule"},
      {"older_rule", from_hex("02 00 00 00 00 00 00 00"), nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto file = dir / "world.sqlite";
    {
      auto world = open_world(file);
      ASSERT_TRUE(world.connection().exec(
          "INSERT INTO chunk_summaries (domain, level, x, y, z, data) VALUES ('overworld', 1, 0, 0, 0, x'01');"));
    }
    damage_meta(file, "summary_rule", c.value);
    {
      // The capture starts before the open, because that is when the rule is checked and the line
      // written.
      test::LogCapture logs;
      auto world = open_world(file);
      EXPECT_EQ(world.summary_rows(), 0u);
      EXPECT_EQ(*world.meta("summary_rule"), from_hex("03 00 00 00 00 00 00 00"));
      const auto lines = logs.containing("meta `summary_rule` ");
      if (c.named == nullptr) {
        EXPECT_TRUE(lines.empty());
      } else {
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines[0].find(" WARN ostrel_core::persist: "), std::string::npos) << lines[0];
        EXPECT_NE(lines[0].find(c.named), std::string::npos) << lines[0];
        EXPECT_NE(lines[0].find("every stored chunk summary is dropped"), std::string::npos) << lines[0];
      }
      // Built after the clearing, this row has to outlive the next open, which must also be silent
      // because the rule was rewritten as 3.
      ASSERT_TRUE(world.connection().exec(
          "INSERT INTO chunk_summaries (domain, level, x, y, z, data) VALUES ('overworld', 1, 0, 0, 0, x'01');"));
    }
    test::LogCapture again;
    auto world = open_world(file);
    EXPECT_EQ(world.summary_rows(), 1u);
    EXPECT_TRUE(again.containing("summary_rule").empty());
  }
}

TEST(WorldDbMeta, I64ReadsOnlyEightBytes) {
  TempDir dir;
  auto world = open_world(dir / "world.sqlite");
  ASSERT_TRUE(world.write_meta_i64("time_of_day", -2));
  // -2 in two's complement, lowest byte first.
  EXPECT_EQ(*world.meta("time_of_day"), from_hex("fe ff ff ff ff ff ff ff"));
  EXPECT_EQ(*world.read_meta_i64("time_of_day"), std::optional<std::int64_t>(-2));
  ASSERT_TRUE(world.set_meta("world_seed", from_hex("01 02 03 04 05 06 07")));
  // Seven bytes, NULL and a missing row all read as no number, not as an error and not as a partly
  // filled value.
  EXPECT_EQ(*world.read_meta_i64("world_seed"), std::nullopt);
  ASSERT_TRUE(world.connection().exec("INSERT INTO meta VALUES ('nothing', NULL)"));
  EXPECT_EQ(*world.read_meta_i64("nothing"), std::nullopt);
  EXPECT_EQ(*world.read_meta_i64("absent"), std::nullopt);
  EXPECT_EQ(*world.meta("absent"), std::nullopt);
}

TEST(WorldOptions, ParseSkipsLinesWithoutIdOrTab) {
  struct Case {
    const char* name;
    const char* text;
    std::vector<WorldOption> want;
  };
  // A line splits at its first tab, and one with an empty id or no tab is passed over. A carriage
  // return is dropped in front of a line break: the first line of the crlf case loses it, while
  // the last, which has no break after it, keeps it as part of its value.
  const Case cases[] = {
      {"four_lines", "a\t1\nb\n\tx\nc\t", {{"a", "1"}, {"c", ""}}},
      {"crlf", "a\t1\r\nb\t2\r", {{"a", "1"}, {"b", "2\r"}}},
      {"tab_in_value", "a\tx\ty", {{"a", "x\ty"}}},
      {"empty", "", {}},
      {"blank_lines", "\n\na\t \n", {{"a", " "}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_world_options(c.text), c.want);
  }
}

TEST(WorldOptions, WriteRoundTripsAndRefusesOnlyWhatWouldReadBackDifferently) {
  TempDir dir;
  auto world = open_world(dir / "world.sqlite");
  // A tab in a value reads back whole: the reader splits a line at its first tab.
  const std::vector<WorldOption> good{{"seed_text", "hello world"}, {"mode", ""}, {"x", "ü"}, {"t", "a\tb"}};
  // The call answers with the list of refused pairs, so success with an empty list means that
  // everything was stored.
  auto stored = world.set_world_options(good);
  ASSERT_TRUE(stored.has_value());
  EXPECT_TRUE(stored->empty());
  // Pairs are joined by line breaks, with none at the end. This is why a value ending in a
  // carriage return is refused below: with another pair after it, the return would stand before a
  // line break and the parser would drop it.
  EXPECT_EQ(text_of(*world.meta("world_options")), "seed_text\thello world\nmode\t\nx\tü\nt\ta\tb");
  EXPECT_EQ(*world.world_options(), good);

  // Each refused pair is named and the pairs beside it are stored all the same.
  struct Case {
    WorldOption bad;
    const char* message;
  };
  // A tab is refused in an id though allowed in a value: the id a, tab, b with the value v would
  // be stored as a, tab, b, tab, v and read back as the id a with the value b, tab, v.
  const Case cases[] = {
      {{"", "v"}, "world option ``: an option id may not be empty"},
      {{"a\tb", "v"}, "world option `a\tb`: a tab would split it differently when read"},
      {{"a\nb", "v"}, "world option `a\nb`: a line break would split it when read"},
      {{"a\r", "v"}, "world option `a\r`: a carriage return at its end would be dropped when read"},
      {{"a", "x\ny"}, "world option `a`: its value: a line break would split it when read"},
      {{"a", "x\r"}, "world option `a`: its value: a carriage return at its end would be dropped when read"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    const std::vector<WorldOption> options{{"before", "1"}, c.bad, {"after", "x\ty"}};
    auto r = world.set_world_options(options);
    ASSERT_TRUE(r.has_value());
    ASSERT_EQ(r->size(), 1u);
    EXPECT_EQ((*r)[0].kind, WorldErrorKind::WorldOption);
    EXPECT_EQ((*r)[0].message(), c.message);
    EXPECT_EQ(*world.world_options(), (std::vector<WorldOption>{{"before", "1"}, {"after", "x\ty"}}));
  }

  // With every pair refused nothing is written: the options stored before stay.
  auto none = world.set_world_options(std::vector<WorldOption>{{"", "v"}});
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->size(), 1u);
  EXPECT_EQ(*world.world_options(), (std::vector<WorldOption>{{"before", "1"}, {"after", "x\ty"}}));
}

// A stored value that is not UTF-8 text reads as no options, as the start-up's peek read it for
// the mods, named with its bytes in one ERROR; it is kept as it is by every later write of the
// run, and read the same way after a reopen.
TEST(WorldOptions, AValueThatIsNotTextReadsAsNoneAndIsNeverWrittenOver) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> value;
    const char* named;
  };
  // The second value is "m:biome", tab, "b" with the tab 09 inverted to f6, and the third is "a",
  // a tab and a stray ff. One byte that is not UTF-8 makes the whole value unreadable, even where
  // the id and the tab before it are intact.
  const Case cases[] = {
      {"random_bytes", from_hex("8f 3a c4 11 09 d2 77 e0 05"), "held 8f 3a c4 11 09 d2 77 e0 05 (9 bytes)"},
      {"flipped_tab", from_hex("6d 3a 62 69 6f 6d 65 f6 62"), "held 6d 3a 62 69 6f 6d 65 f6 62 (9 bytes)"},
      {"after_a_valid_one", from_hex("61 09 ff"), "held 61 09 ff (3 bytes)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto file = dir / "world.sqlite";
    {
      auto world = open_world(file);
      ASSERT_TRUE(world.set_world_options(std::vector<WorldOption>{{"m:biome", "b"}, {"m:size", "big"}}));
    }
    damage_meta(file, "world_options", c.value);
    EXPECT_EQ(*WorldDb::peek_world_options(file), std::nullopt);
    // The second run opens the same file again to show that nothing done in the first, the refused
    // writes included, changed the row.
    for (int run = 0; run < 2; ++run) {
      auto world = open_world(file);
      // Started after the open, so the single line counted here comes from `world_options()`.
      test::LogCapture logs;
      auto read = world.world_options();
      ASSERT_TRUE(read.has_value()) << read.error().message();
      EXPECT_TRUE(read->empty());
      const auto lines = logs.containing("meta `world_options` ");
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_NE(lines[0].find(" ERROR ostrel_core::persist: "), std::string::npos) << lines[0];
      EXPECT_NE(lines[0].find(c.named), std::string::npos) << lines[0];
      EXPECT_NE(lines[0].find("the world's options read as none and the row is kept as it is"),
                std::string::npos)
          << lines[0];
      EXPECT_TRUE(world.meta_kept("world_options"));
      auto written = world.set_world_options(std::vector<WorldOption>{{"m:biome", "a"}});
      ASSERT_FALSE(written.has_value());
      EXPECT_EQ(written.error().kind, WorldErrorKind::MetaKept);
      EXPECT_EQ(written.error().message(),
                "meta `world_options` could not be read; the stored row is kept and not overwritten");
      // These bytes are valid options: a, tab, b. The write is refused because the row is being
      // kept, not for its own content, and this holds for `set_meta` as much as for
      // `set_world_options`.
      EXPECT_FALSE(world.set_meta("world_options", from_hex("61 09 62")).has_value());
      EXPECT_EQ(*world.meta("world_options"), c.value);
      // Other rows are written as ever.
      EXPECT_TRUE(world.set_meta("time_of_day", from_hex("01 00 00 00 00 00 00 00")).has_value());
    }
  }
}

// Text whose lines lack an id or a tab reads as the start-up's peek reads it, those lines
// skipped: the four lines a\t1, b, \tx and c\t give (a, 1) and (c, ""), and nothing is kept.
TEST(WorldOptions, StoredLinesReadAsThePeekReadsThem) {
  struct Case {
    const char* name;
    const char* text;
    std::vector<WorldOption> want;
  };
  // The backspace 08 is a tab 09 with its lowest bit flipped. It is still valid text, so the line
  // merely lacks a tab and is skipped, and the row is not marked as kept. The row cut short loses
  // its last line, "m:si", and keeps the first.
  const Case cases[] = {
      {"four_lines", "a\t1\nb\n\tx\nc\t", {{"a", "1"}, {"c", ""}}},
      {"flipped_tab_to_ascii", "m:biome\bb", {}},
      {"short_row", "m:biome\tb\nm:si", {{"m:biome", "b"}}},
      {"empty", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto file = dir / "world.sqlite";
    {
      auto world = open_world(file);
      ASSERT_TRUE(world.set_world_options(std::vector<WorldOption>{{"m:biome", "b"}, {"m:size", "big"}}));
    }
    const std::string_view text(c.text);
    damage_meta(file, "world_options", std::vector<std::uint8_t>(text.begin(), text.end()));
    // Options stored as empty text give an empty list here, whereas a world with no such row gives
    // nullopt.
    EXPECT_EQ(*WorldDb::peek_world_options(file), std::optional(c.want));
    auto world = open_world(file);
    auto read = world.world_options();
    ASSERT_TRUE(read.has_value()) << read.error().message();
    EXPECT_EQ(*read, c.want);
    EXPECT_FALSE(world.meta_kept("world_options"));
  }
}

TEST(WorldOptions, PeekReadsWithoutCreatingAnything) {
  TempDir dir;
  // A missing file and a file of zero bytes are both answered with no options, and the checks
  // after them show that the peek neither creates a file nor writes into one.
  EXPECT_EQ(*WorldDb::peek_world_options(dir / "missing.sqlite"), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(dir / "missing.sqlite"));

  const auto empty = dir / "empty.sqlite";
  std::ofstream(empty).close();
  EXPECT_EQ(*WorldDb::peek_world_options(empty), std::nullopt);
  EXPECT_EQ(std::filesystem::file_size(empty), 0u);

  const auto file = dir / "world.sqlite";
  {
    // The world is still open here, so the peek reads beside a live connection. A world without
    // the row gets the same answer as a missing file.
    auto world = open_world(file);
    EXPECT_EQ(*WorldDb::peek_world_options(file), std::nullopt);
    ASSERT_TRUE(world.set_world_options(std::vector<WorldOption>{{"a", "1"}}));
  }
  EXPECT_EQ(*WorldDb::peek_world_options(file), (std::vector<WorldOption>{{"a", "1"}}));

  const auto junk = dir / "junk.sqlite";
  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // peek. The answer is an error this time, since the file has content but is not a database.
  std::ofstream(junk) << "this is not a database, only text that is long enough to be read";
  EXPECT_FALSE(WorldDb::peek_world_options(junk).has_value());
}

TEST(WorldDbOpen, WalBytesAbsentWithoutLog) {
  TempDir dir;
  auto conn = sqlite::Connection::open(dir / "world.sqlite");
  ASSERT_TRUE(conn);
  // The log is looked up beside the path the world was given.
  material::Registry registry;
  // The connection's own file is world.sqlite, so its log would lie beside that one. Nothing lies
  // beside elsewhere.sqlite, and the answer is then no size at all, not 0.
  auto world = WorldDb::from_connection(std::move(*conn), dir / "elsewhere.sqlite", registry);
  ASSERT_TRUE(world);
  EXPECT_EQ(world->wal_bytes(), std::nullopt);
}

}  // namespace
}  // namespace ostrel_core::persist
