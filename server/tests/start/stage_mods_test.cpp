/*
 * Runs the start-up stage that loads the mods and opens the world against real files in a
 * temporary directory, and checks what it hands on, what it logs and what it leaves on disk. Most
 * cases write mods and a world first, describe them in a Settings and pass it through `loaded` or
 * `refused`, which turn the unexpected outcome into a test failure. The others call one step
 * alone, such as opening or locking the world or registering materials, to reach a state the whole
 * stage would not show. Log capture has to begin before the step whose lines are checked.
 */
#include "start/stage_mods.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "persist/sqlite.hpp"
#include "support/mod_files.hpp"
#include "support/refused_writes.hpp"
#include "support/script_engine.hpp"
#include "support/temp_dir.hpp"
#include "support/write_file.hpp"

namespace ostrel_server::handle {
namespace {

namespace fs = std::filesystem;
namespace persist = ostrel_core::persist;
using ostrel_core::error_chain;
using ostrel_core::modload::manifest::Choice;
using ostrel_core::modload::manifest::WorldOptionValue;
using ostrel_core::test::file_bytes;
using ostrel_core::test::LogCapture;
using ostrel_core::test::TempDir;
using ostrel_core::test::write_file;
using ostrel_core::test::write_mod;

// Matched as a part of a log line. Some cases check that it is absent, which would also hold if
// the server's wording changed; the case with an empty selection, which requires it, keeps those
// checks meaningful.
constexpr const char* kNoModsWarning = "no mods loaded — this world will have no terrain";

// Creates neither directory. A mods path that is set but missing refuses the start, so a case has
// to write a mod there or reset the path.
Settings settings_in(const TempDir& dir) {
  Settings s;
  s.world_path = dir / "world";
  s.mods_path = dir / "mods";
  return s;
}

// The stage's result; none (and a failure) when it was refused.
std::optional<ModsAndWorld> loaded(const Settings& s) {
  auto r = load_mods_and_world(s);
  if (!r) {
    // ADD_FAILURE rather than an ASSERT macro, because those return void and cannot be used in a
    // function with a result. The test goes on after it, so callers check the optional before
    // using it.
    ADD_FAILURE() << ostrel_core::report(r.error());
    return std::nullopt;
  }
  return std::move(*r);
}

// The refusal; none (and a failure) when the stage went through.
std::optional<StartError> refused(const Settings& s) {
  auto r = load_mods_and_world(s);
  if (r) {
    ADD_FAILURE() << "the stage went through";
    return std::nullopt;
  }
  return r.error();
}

// Opens (and so creates) a world at `world_path` the way the stage does, then closes it.
void make_world(const fs::path& world_path) {
  // The registry and the world live only for this call, so the database is closed again before the
  // stage opens it.
  ostrel_core::material::Registry registry;
  auto w = open_world(world_path, registry);
  ASSERT_TRUE(w.has_value()) << ostrel_core::report(w.error());
}

// A mod `m` declaring the world option `m:biome` (a, b or c; a by default).
void write_option_mod(const fs::path& mods) {
  // The default is a position counted from 1, so `default = 1` picks `a`, the value expected below
  // when nothing else sets the option.
  write_mod(mods, "m", "",
            "[[world_option]]\nid = \"biome\"\nname = \"Biome\"\noptions = [\"a\", \"b\", \"c\"]\n"
            "default = 1\n");
}

// The settings ask for `c` in every case, but that counts only when the stage makes the world. A
// world that exists hands over what it stores: `b` where that was stored, or nothing, and then the
// mod's own default `a` applies. The three different letters show which source won.
TEST(StageMods, WorldOptionsComeFromTheWorldWhenItExists) {
  struct Case {
    const char* name;
    void (*make)(const fs::path& world);  // null: a new world
    OptionPairs handed;                   // what the mods load with
    std::string biome;
  };
  const OptionPairs configured = {{"m:biome", "c"}};
  const Case cases[] = {
      {"new_world", nullptr, configured, "c"},
      {"world_without_options", [](const fs::path& w) { make_world(w); }, {}, "a"},
      {"database_without_meta",
       [](const fs::path& w) {
         // SQLite creates a missing database file but not its directory. The unrelated table gives
         // the file real content, so this is an existing database that simply has no `meta` table.
         fs::create_directories(w);
         auto db = persist::sqlite::Connection::open(w / "world.sqlite");
         ASSERT_TRUE(db && db->exec("CREATE TABLE other (x);"));
       },
       {},
       "a"},
      {"world_with_options",
       [](const fs::path& w) {
         ostrel_core::material::Registry registry;
         auto world = open_world(w, registry);
         ASSERT_TRUE(world.has_value());
         ASSERT_TRUE(world->set_world_options(std::vector<persist::WorldOption>{{"m:biome", "b"}}));
       },
       {{"m:biome", "b"}},
       "b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new directory for each case, so that no world left by the case before is taken for an
    // existing one.
    TempDir dir;
    write_option_mod(dir / "mods");
    auto s = settings_in(dir);
    s.world_options = configured;
    // Has to come before the stage, which decides between new and existing by what it finds on
    // disk.
    if (c.make) c.make(s.world_path);
    auto stage = loaded(s);
    ASSERT_TRUE(stage);
    EXPECT_EQ(stage->world_options, c.handed);
    ASSERT_TRUE(stage->host.has_value());
    ASSERT_EQ(stage->host->option_values.size(), 1u);
    EXPECT_EQ(stage->host->option_values[0].second, WorldOptionValue(Choice{c.biome}));
    // The world opened with its schema, whatever was there before.
    EXPECT_TRUE(stage->world.meta("schema_version").has_value());
    // A new world is made with the values the mods resolved, in the one transaction that makes
    // it; a world that was there keeps what it stores (the simulation's set-up stores them in a
    // world that stores none).
    auto stored = stage->world.meta("world_options");
    ASSERT_TRUE(stored.has_value());
    // Two layers: the outer one is whether the read worked, the inner one whether the key exists.
    // The marker keeps a missing key apart from a stored empty text.
    const std::string text = *stored ? std::string((*stored)->begin(), (*stored)->end()) : "<absent>";
    if (c.make == nullptr) {
      // The stored form is the option's id, a tab and the chosen value.
      EXPECT_EQ(text, "m:biome\tc");
    } else if (c.handed.empty()) {
      EXPECT_EQ(text, "<absent>");
    } else {
      EXPECT_EQ(text, "m:biome\tb");
    }
  }
}

TEST(StageMods, WithoutAModsDirectoryThereIsNoEngineAndTheWorldStillOpens) {
  LogCapture logs;
  TempDir dir;
  auto s = settings_in(dir);
  // No mods path at all is a valid way to start, unlike a path to a directory that does not exist,
  // which ends the start.
  s.mods_path.reset();
  s.extra_materials = {"test:stone"};
  auto stage = loaded(s);
  ASSERT_TRUE(stage);
  EXPECT_FALSE(stage->host.has_value());
  EXPECT_TRUE(stage->mods.empty());
  EXPECT_FALSE(stage->content.has_files());
  // A fresh registry already holds two names, numbered 0 and 1, so the one extra material makes
  // three and gets id 2. The other cases rely on the same first free number.
  EXPECT_EQ(stage->registry.names().size(), 3u);
  EXPECT_EQ(stage->registry.id_of("test:stone"), 2);
  EXPECT_TRUE(fs::is_regular_file(dir / "world" / "world.sqlite"));
  EXPECT_TRUE(logs.containing("mods loaded and registries frozen").empty());
  EXPECT_TRUE(logs.containing(kNoModsWarning).empty());
}

TEST(StageMods, AnEmptySelectionWarnsThatNoModLoaded) {
  LogCapture logs;
  TempDir dir;
  write_mod(dir / "mods", "m", "game.register_block{ id = 'stone' }");
  auto s = settings_in(dir);
  // An empty list is not the same as no list: with `enabled_mods` unset the mods in the directory
  // load, while this selects none of them although `m` is there and valid.
  s.enabled_mods = std::vector<std::string>{};
  auto stage = loaded(s);
  ASSERT_TRUE(stage && stage->host.has_value());
  EXPECT_TRUE(stage->host->resolved.mods.empty());
  const auto summary = logs.containing("mods loaded and registries frozen");
  ASSERT_EQ(summary.size(), 1u);
  // The zero content counts show that the files of the unselected `m` were not indexed either.
  EXPECT_NE(summary[0].find("mods=0 disabled=0 blocks=0 content_items=0 content_bytes=0"), std::string::npos);
  const auto warning = logs.containing(kNoModsWarning);
  ASSERT_EQ(warning.size(), 1u);
  EXPECT_NE(warning[0].find(" WARN ostrel_server::handle: "), std::string::npos);
  EXPECT_NE(warning[0].find("path=" + (dir / "mods").string()), std::string::npos);
}

TEST(StageMods, ModsThatFailKeepTheirEntryFilesAndMaterials) {
  LogCapture logs;
  TempDir dir;
  // The block is registered before the error is raised, so the failure comes when `a:stone`
  // already has its number. That number has to stay, as checked below.
  write_mod(dir / "mods", "a", "game.register_block{ id = 'stone' }\nerror('boom')", "", "1.2.0");
  write_mod(dir / "mods", "b", "error('bust')");
  write_file(dir / "mods" / "a" / "textures" / "stone.png", "png bytes");
  auto stage = loaded(settings_in(dir));
  ASSERT_TRUE(stage);

  ASSERT_EQ(stage->mods.size(), 2u);
  EXPECT_EQ(stage->mods[0].id, "a");
  EXPECT_EQ(stage->mods[0].version, "1.2.0");
  // A default hash is what a mod gets when its content could not be indexed. A different one shows
  // that indexing went ahead although the script failed.
  EXPECT_NE(stage->mods[0].hash, ostrel_core::proto::Hash{});
  EXPECT_TRUE(stage->content.hash_of("a", "textures/stone.png").has_value());
  EXPECT_EQ(stage->registry.id_of("a:stone"), 2);
  EXPECT_EQ(*stage->world.materials().to_world(2), 2);

  // Each failure twice: the host's line and the start's own; every mod failed, so no warning.
  EXPECT_EQ(logs.containing("mod failed to load and is disabled; the rest of the set continues").size(), 2u);
  // The colon after "disabled" separates these lines from the host's, which have a semicolon
  // there.
  const auto own = logs.containing("ostrel_server::handle: mod failed to load and is disabled: ");
  ASSERT_EQ(own.size(), 2u);
  EXPECT_NE(own[0].find("boom"), std::string::npos);
  EXPECT_NE(own[0].find("mod_id=\"a\""), std::string::npos);
  EXPECT_NE(own[1].find("mod_id=\"b\""), std::string::npos);
  const auto summary = logs.containing("mods loaded and registries frozen");
  ASSERT_EQ(summary.size(), 1u);
  EXPECT_NE(summary[0].find("mods=2 disabled=2 blocks=1 content_items=3 content_bytes=85"),
            std::string::npos);
  EXPECT_TRUE(logs.containing(kNoModsWarning).empty());
}

// A file named outside the mod's directory fails that mod alone, with the refusal's text; the
// file outside is never indexed.
TEST(StageMods, FilesOutsideTheModDirectoryFailOnlyTheirMod) {
  LogCapture logs;
  TempDir dir;
  // Both outside files really exist, so the mods are refused for where the paths lead and not
  // because a file is missing.
  write_file(dir / "mods" / "outside.png", "not the mod's");
  write_file(dir / "mods" / "up.ogg", "not the mod's");
  write_mod(dir / "mods", "snd", "game.register_sound{ id = 'up', file = '../up.ogg' }");
  write_mod(dir / "mods", "tex", "game.register_block{ id = 'wall', textures = { all = '../outside.png' } }");
  write_mod(dir / "mods", "zok", "game.register_block{ id = 'stone' }");
  auto stage = loaded(settings_in(dir));
  ASSERT_TRUE(stage);
  ASSERT_EQ(stage->mods.size(), 3u);
  ASSERT_EQ(stage->host->load_errors.size(), 2u);
  // Id 2 is the first number a mod's block can get, so the refused `tex:wall` did not take it.
  EXPECT_EQ(stage->registry.id_of("zok:stone"), 2);
  EXPECT_FALSE(stage->content.hash_of("tex", "../outside.png").has_value());
  EXPECT_FALSE(stage->content.hash_of("snd", "../up.ogg").has_value());
  const auto own = logs.containing("ostrel_server::handle: mod failed to load and is disabled: ");
  ASSERT_EQ(own.size(), 2u);
  EXPECT_NE(own[0].find("path `../up.ogg` escapes the mod directory"), std::string::npos) << own[0];
  EXPECT_NE(own[0].find("mod_id=\"snd\""), std::string::npos);
  EXPECT_NE(own[1].find("path `../outside.png` escapes the mod directory"), std::string::npos) << own[1];
  EXPECT_NE(own[1].find("mod_id=\"tex\""), std::string::npos);
}

TEST(StageMods, AModThatCannotBeIndexedIsListedWithAZeroHash) {
  LogCapture logs;
  TempDir dir;
  write_mod(dir / "mods", "big", "");
  write_file(dir / "mods" / "big" / "huge.png", "");
  // Sets the length without writing the contents, one byte over the limit: the smallest file that
  // is too large. The file has to exist first, since resize_file does not create it.
  fs::resize_file(dir / "mods" / "big" / "huge.png", ostrel_core::content::kMaxFileBytes + 1);
  auto stage = loaded(settings_in(dir));
  ASSERT_TRUE(stage);
  ASSERT_EQ(stage->mods.size(), 1u);
  // The start still succeeds and the mod stays in the list; the zero hash and the log line are
  // what tell that its assets are not available.
  EXPECT_EQ(stage->mods[0].hash, ostrel_core::proto::Hash{});
  const auto lines = logs.containing("could not index mod content, assets will not be pushed: ");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("mod_id=\"big\""), std::string::npos);
}

// The registry and the script engine number blocks separately and have to agree. Loading and
// registering are called apart here, so that the engine's table can be altered between them.
TEST(StageMods, AMaterialNumberedOtherwiseByTheEngineEndsStart) {
  TempDir dir;
  write_mod(dir / "mods", "m", "game.register_block{ id = 'a' }\ngame.register_block{ id = 'b' }");
  auto s = settings_in(dir);
  auto host = load_mods(s, {});
  ASSERT_TRUE(host.has_value() && host->has_value());
  // A reference into `host`, which therefore has to outlive each use of it.
  auto& vm = (*host)->vm;
  // A gap in the engine's numbering: m:a is 2, m:b 4.
  ASSERT_EQ(ostrel_core::test::inspect(vm, "R['ostrel.blocks']['m:b'] = 4 return 'ok'"), "ok");
  ostrel_core::material::Registry registry;
  // Registers `m:a` as 2, as the engine has it, then `m:b` as 3 where the engine now says 4, and
  // stops at that difference.
  auto r = register_mod_materials(registry, vm);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), StartErrorKind::MaterialMismatch);
  EXPECT_EQ(r.error().message(),
            "material `m:b` was assigned id 3 by the engine but 4 by the script VM — every block this mod "
            "places would be the wrong material");
}

TEST(StageMods, RefusedMaterialNamesAreLoggedAndSkipped) {
  LogCapture logs;
  ostrel_core::material::Registry registry;
  const std::vector<std::string> extras = {"engine:air", "x:glass"};
  register_extra_materials(registry, extras);
  // The refused name before it used up no number, so `x:glass` still gets the first free id.
  EXPECT_EQ(registry.id_of("x:glass"), 2);
  const auto lines = logs.containing("could not register material `engine:air`: ");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(
      lines[0].find("ERROR ostrel_server::handle: could not register material `engine:air`: `engine:air` "
                    "is reserved by the engine and cannot be registered"),
      std::string::npos);
}

TEST(StageMods, FailuresEndStartWithTheirContext) {
  TempDir dir;
  write_file(dir / "plain", "a regular file");
  // The file needs some content: SQLite takes an empty file for a new, empty database and would
  // open it.
  write_file(dir / "garbage" / "world.sqlite",
             "this is not a database, and it is long enough to be read as one");
  struct Case {
    const char* name;
    Settings settings;
    std::vector<std::string> chain_start;  // the first lines of the report
  };
  Settings under_file;
  under_file.world_path = dir / "plain" / "world";
  Settings no_mods_dir = settings_in(dir);
  no_mods_dir.mods_path = dir / "nowhere";
  Settings garbage;
  garbage.world_path = dir / "garbage";
  const Case cases[] = {
      // The operating system's error with its path, and nothing of a database around it.
      {"world_under_a_file",
       under_file,
       {"could not create the world directory `" + (dir / "plain" / "world").string() +
        "`: Not a directory (os error 20)"}},
      {"mods_directory_missing",
       no_mods_dir,
       {"could not load mods", "could not read mods from `" + (dir / "nowhere").string() + "`"}},
      {"not_a_database",
       garbage,
       {"world database at `" + (dir / "garbage" / "world.sqlite").string() + "`", "world database error"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto e = refused(c.settings);
    ASSERT_TRUE(e);
    const auto chain = error_chain(*e);
    // Checked before the range below is built, which would run past the end of a shorter chain.
    ASSERT_GE(chain.size(), c.chain_start.size());
    // Only the beginning is compared, so deeper causes may follow without being spelled out here.
    EXPECT_EQ(std::vector<std::string>(chain.begin(), chain.begin() + c.chain_start.size()), c.chain_start);
  }
  // A file that is no database is refused without being overwritten.
  EXPECT_EQ(ostrel_core::test::read_file(dir / "garbage" / "world.sqlite"),
            "this is not a database, and it is long enough to be read as one");
  // The comparison above would let further lines pass; the exact count shows that the system's
  // error stands alone.
  EXPECT_EQ(error_chain(*refused(under_file)).size(), 1u);
}

// SQLite's "unable to open database file" says nothing of why; the operating system's own
// refusal follows it, with its path.
TEST(StageMods, AWorldDatabaseThatCannotBeOpenedIsFollowedByTheSystemsReason) {
  TempDir dir;
  const fs::path world = dir / "world";
  fs::create_directories(world / "world.sqlite");  // a directory where the file should be
  ostrel_core::material::Registry registry;
  auto opened = open_world(world, registry);
  ASSERT_FALSE(opened.has_value());
  const std::string db = (world / "world.sqlite").string();
  // The whole chain, outermost context first: the path, the kind of error, SQLite's text and last
  // the system's reason.
  EXPECT_EQ(error_chain(opened.error()),
            (std::vector<std::string>{"world database at `" + db + "`", "world database error",
                                      "unable to open database file (code 14)",
                                      "could not open `" + db + "`: Is a directory (os error 21)"}));
}

// Sets the immutable flag of a directory for as long as it lives.
class ImmutableDir {
 public:
  // `dir_` is declared before `set_` and so is initialised first. Setting the flag reads the
  // member, because the parameter has been moved from by then; swapping the two fields would pass
  // an uninitialised path.
  explicit ImmutableDir(fs::path dir) : dir_(std::move(dir)), set_(test::set_immutable(dir_, true)) {}
  ~ImmutableDir() {
    // Clears only a flag this object set. An object has to be declared after its TempDir, so that
    // it is destroyed first; a directory still immutable could not be removed.
    if (set_) test::set_immutable(dir_, false);
  }
  // A copy would clear the flag at its own end while the first object still counts on it.
  ImmutableDir(const ImmutableDir&) = delete;
  ImmutableDir& operator=(const ImmutableDir&) = delete;
  bool set() const { return set_; }

 private:
  fs::path dir_;
  bool set_;
};

// A world directory nothing can be written in (immutable: root as well is refused): the lock
// file that cannot be made is the system's error with the path; with the lock file already
// there, SQLite cannot make its files beside the database, and the directory's own refusal
// follows its text.
TEST(StageMods, AnImmutableWorldDirectoryIsNamedWithTheSystemsReason) {
  TempDir dir;
  const fs::path world = dir / "world";
  fs::create_directories(world);
  {
    // A trial in its own scope: the flag needs privileges and a file system that supports it, and
    // is cleared again before the real checks begin.
    ImmutableDir probe(world);
    if (!probe.set()) GTEST_SKIP() << "the immutable flag cannot be set here";
  }
  {
    ImmutableDir frozen(world);
    auto lock = lock_world(world);
    ASSERT_FALSE(lock.has_value());
    EXPECT_EQ(lock.error().kind(), StartErrorKind::WorldFiles);
    EXPECT_EQ(error_chain(lock.error()),
              std::vector<std::string>{"could not open `" + (world / "world.lock").string() +
                                       "`: Operation not permitted (os error 1)"});
  }
  {
    // Done between the two frozen scopes, while the directory can be written. The block's end
    // closes the world, so the next open has to start from the files alone.
    ostrel_core::material::Registry registry;
    ASSERT_TRUE(open_world(world, registry).has_value());  // the database and its files made
  }
  ImmutableDir frozen(world);
  ostrel_core::material::Registry registry;
  auto opened = open_world(world, registry);
  ASSERT_FALSE(opened.has_value());
  const auto chain = error_chain(opened.error());
  ASSERT_GE(chain.size(), 2u);
  // Only the last two lines matter here: SQLite's text, then the reason found for it.
  EXPECT_EQ(chain[chain.size() - 2], "unable to open database file (code 14)");
  EXPECT_EQ(chain.back(),
            "could not write in `" + world.string() + "`: Operation not permitted (os error 1)");
}

TEST(StageMods, AWorldOfAnotherSchemaIsRefusedAndLeftAsItWas) {
  struct Case {
    const char* name;
    bool pending_log;  // the version 2 only in a write-ahead log not yet checkpointed
  };
  for (const Case c : {Case{"in_the_file", false}, Case{"in_a_pending_log", true}}) {
    SCOPED_TRACE(c.name);
    // The database is built in `live` and copied to `dir`, so that the stage meets files no open
    // connection holds.
    TempDir live, dir;
    const fs::path world = dir / "world";
    fs::create_directories(world);
    {
      auto db = persist::sqlite::Connection::open(live / "world.sqlite");
      ASSERT_TRUE(db);
      // Automatic checkpoints are off, so changes stay in the write-ahead log until a checkpoint
      // is asked for. The version is stored as eight bytes, lowest first: a leading 01 is version
      // 1, a leading 02 version 2.
      ASSERT_TRUE(
          db->exec("PRAGMA journal_mode = WAL; PRAGMA wal_autocheckpoint = 0;"
                   "CREATE TABLE meta (key TEXT PRIMARY KEY, value BLOB);"
                   "INSERT INTO meta VALUES ('schema_version', x'0100000000000000');"
                   "INSERT INTO meta VALUES ('world_options', CAST('m:biome\tb' AS BLOB));"));
      if (c.pending_log) {
        // The checkpoint moves version 1 into the main file and empties the log; the update then
        // lands in the log alone. Reading just the main file would find 1 and wrongly accept the
        // world.
        ASSERT_TRUE(
            db->exec("PRAGMA wal_checkpoint(TRUNCATE);"
                     "UPDATE meta SET value = x'0200000000000000' WHERE key = 'schema_version';"));
        // Copied while the connection is still open: closing the last one would checkpoint the log
        // into the main file and delete it, and the case would be lost.
        for (const char* suffix : {"", "-wal", "-shm"}) {
          fs::copy_file(live.path() / (std::string("world.sqlite") + suffix),
                        world / (std::string("world.sqlite") + suffix));
        }
      } else {
        // Puts version 2 into the main file and leaves WAL mode, so one file holds everything.
        ASSERT_TRUE(
            db->exec("UPDATE meta SET value = x'0200000000000000' WHERE key = 'schema_version';"
                     "PRAGMA wal_checkpoint(TRUNCATE); PRAGMA journal_mode = DELETE;"));
      }
    }
    // After the block, when the connection is closed and the file is complete.
    if (!c.pending_log) fs::copy_file(live / "world.sqlite", world / "world.sqlite");
    std::vector<std::vector<std::uint8_t>> before;
    const std::vector<std::string> files =
        c.pending_log ? std::vector<std::string>{"world.sqlite", "world.sqlite-wal", "world.sqlite-shm"}
                      : std::vector<std::string>{"world.sqlite"};
    for (const auto& f : files) before.push_back(file_bytes(world / f));

    write_option_mod(dir / "mods");
    auto s = settings_in(dir);
    const auto e = refused(s);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->kind(), StartErrorKind::World);
    // The second line of the chain; the first is the context around it.
    EXPECT_EQ(
        error_chain(*e).at(1),
        "world uses schema version 2, but this build understands 1 — the world was created by a different "
        "engine version");
    for (std::size_t i = 0; i < files.size(); ++i) {
      SCOPED_TRACE(files[i]);
      // Covers the log and the shared-memory file too, which an ordinary open of a database in WAL
      // mode may change or remove.
      EXPECT_EQ(file_bytes(world / files[i]), before[i]);
    }
    if (!c.pending_log) {
      EXPECT_FALSE(fs::exists(world / "world.sqlite-wal"));
    }
  }
}

// Switches the working directory for one test.
class InDirectory {
 public:
  // The old directory is read in the initialiser, before the body switches. The working directory
  // belongs to the whole process, so nothing else may depend on relative paths meanwhile.
  explicit InDirectory(const fs::path& dir) : old_(fs::current_path()) { fs::current_path(dir); }
  ~InDirectory() { fs::current_path(old_); }

 private:
  fs::path old_;
};

TEST(StageMods, RelativeWorldPathsNameFilesEvenWhenTheyLookLikeUris) {
  struct Case {
    const char* world_path;
    const char* file;  // where the database must be, relative to the working directory
  };
  // SQLite can read a name that begins with `file:` as a URI, where `mode=memory` or `:memory:`
  // would give a database that vanishes on closing. An empty path means the working directory
  // itself.
  const Case cases[] = {
      {"", "world.sqlite"},
      {"file:w", "file:w/world.sqlite"},
      {"file:w?mode=memory", "file:w?mode=memory/world.sqlite"},
      {"file::memory:", "file::memory:/world.sqlite"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.world_path);
    TempDir dir;
    // Declared after the TempDir, so the old working directory is back before the temporary one is
    // removed.
    InDirectory here(dir.path());
    Settings s;
    s.world_path = c.world_path;
    {
      auto stage = loaded(s);
      ASSERT_TRUE(stage);
      // The scope's end closes this world; the value has to come back from disk when the stage
      // opens it again below.
      ASSERT_TRUE(stage->world.set_meta("probe", std::vector<std::uint8_t>{7}));
    }
    ASSERT_TRUE(fs::is_regular_file(dir.path() / c.file));
    // The same world again: what was stored is found, so it was a file and not a memory database.
    auto again = loaded(s);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again->world.meta("probe"),
              std::optional<std::vector<std::uint8_t>>(std::vector<std::uint8_t>{7}));
  }
}

}  // namespace
}  // namespace ostrel_server::handle
