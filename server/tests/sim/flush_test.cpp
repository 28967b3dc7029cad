#include "sim/flush.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include "fluid/ponds.hpp"
#include "hub/edit_queue.hpp"
#include "hub/hub.hpp"
#include "hub/init.hpp"
#include "hub/player_slot.hpp"
#include "hub/seed.hpp"
#include "session/store.hpp"
#include "sim/saves.hpp"
#include "sim/thread.hpp"
#include "support/ed25519.hpp"
#include "support/hub_fixture.hpp"
#include "support/mod_files.hpp"
#include "support/refused_writes.hpp"
#include "support/temp_dir.hpp"
#include "support/test_world.hpp"
#include "support/tick_harness.hpp"
#include "world/world.hpp"

namespace ostrel_server::sim {
namespace {

using namespace std::chrono_literals;
using ostrel_core::test::TempDir;

constexpr std::uint64_t kSeed = test::kHandoffSeed;

Handoff handoff_for(const TempDir& dir, std::optional<Host> host = std::nullopt) {
  transport::endpoint::HubInit init;
  init.time_of_day = 9;
  return test::bare_handoff(dir.path(), std::move(init), std::move(host));
}

// Two mods: one records each leaver's name in its storage, one fails in its leave hook.
Host leave_mods(const TempDir& mods) {
  ostrel_core::test::write_mod(
      mods.path(), "greet",
      "game.register_on_player_leave(function(e) game.storage.set('left:' .. e.name, true) "
      "end)");
  ostrel_core::test::write_mod(mods.path(), "grumpy",
                               "game.register_on_player_leave(function() error('no') end)");
  auto host = Host::load_selected_with_options(mods.path(), 64ull << 20, 2'000'000, std::nullopt, {});
  EXPECT_TRUE(host.has_value());
  EXPECT_TRUE(host->vm.freeze().has_value());
  return std::move(*host);
}

std::int64_t rows(const TempDir& dir, const std::string& sql) {
  auto db = test::open_test_db(dir.path());
  auto stmt = db.connection().prepare(sql);
  EXPECT_TRUE(stmt.has_value());
  EXPECT_TRUE(*stmt->step());
  return stmt->column_i64(0);
}

bool has_view(transport::endpoint::Shared& hub, const ostrel_core::identity::PlayerUuid& p,
              std::string_view name) {
  auto slots = hub.slots_of(p);
  if (!slots) return false;
  for (const auto& v : slots->views()) {
    if (v.first == name) return true;
  }
  return false;
}

TEST(ShutdownFlush, LeaveHooksThenStorageContainersAndInventories) {
  TempDir mods;
  TempDir dir;
  auto sim = set_up(handoff_for(dir, leave_mods(mods)));
  ASSERT_TRUE(sim.has_value());
  auto hub = sim->hub;
  const auto ann = test::player(1);
  const auto bob = test::player(2);
  std::vector<transport::endpoint::PlayerSlot> online;  // still connected as the server stops
  for (const auto& p : std::array{ann, bob}) {
    online.push_back(transport::endpoint::PlayerSlot::claim(hub, p, "p"));
    hub->ensure_inventory(p);
  }
  sim->books.display_names[ann] = "ann";  // bob's name was never recorded
  ASSERT_TRUE(sim->script_side.containers->ensure("chest", 3));
  ASSERT_TRUE(sim->script_side.containers->ensure("crate", 2));
  ASSERT_TRUE(sim->script_side.containers->open("chest", ann));
  ASSERT_TRUE(has_view(*hub, ann, "chest"));

  test::plain_logs();
  test::LogLines logs;
  flush_on_shutdown(*sim);
  // The failing mod is disabled at the first leaver; the other's hooks ran for both.
  EXPECT_EQ(
      logs.count("ERROR ostrel_server::handle: mod disabled after an on_player_leave failure at shutdown: "),
      1);
  EXPECT_EQ(logs.count("at shutdown: mod `grumpy` errored in on_player_leave"), 1);
  EXPECT_EQ(logs.count("ERROR ostrel_server::handle"), 1);
  EXPECT_EQ(
      rows(dir, "SELECT count(*) FROM mod_storage WHERE mod_id = 'greet' AND key IN ('left:ann', 'left:')"),
      2);
  // The held container went back and every container was written; the inventories without it.
  EXPECT_FALSE(has_view(*hub, ann, "chest"));
  if (auto g = sim->script_side.containers->state().lock()) {
    const auto* chest = (*g)->find("chest");
    ASSERT_NE(chest, nullptr);
    EXPECT_FALSE(chest->holder.has_value());
    EXPECT_TRUE(chest->view.has_value());
  }
  EXPECT_EQ(rows(dir, "SELECT count(*) FROM containers"), 2);
  EXPECT_EQ(rows(dir, "SELECT count(*) FROM players"), 2);
  EXPECT_EQ(rows(dir, "SELECT count(*) FROM meta WHERE key = 'time_of_day' AND value = X'0900000000000000'"),
            1);
  // The world left its slot for good.
  auto slot = sim->world()->lock();
  ASSERT_TRUE(slot);
  EXPECT_FALSE(**slot);
}

// Every stored row of a mod's storage, "key=hex of value" in key order.
std::vector<std::string> storage_rows(const TempDir& dir, const std::string& mod) {
  auto db = test::open_test_db(dir.path());
  auto stmt =
      db.connection().prepare("SELECT key, hex(value) FROM mod_storage WHERE mod_id = ?1 ORDER BY key");
  EXPECT_TRUE(stmt.has_value());
  EXPECT_TRUE(stmt->bind_text(1, mod).has_value());
  std::vector<std::string> out;
  while (stmt->step().value_or(false))
    out.push_back(std::string(stmt->column_text(0)) + "=" + std::string(stmt->column_text(1)));
  return out;
}

// A mod whose stored rows cannot be read at start (one value does not decode) is read-only for
// the run: it reads nothing, every `set` raises and no save writes anything of it, so each of its
// rows is kept byte for byte for a run that can read them. Another mod's storage works as ever.
TEST(ShutdownFlush, AModWhoseStorageCouldNotBeReadIsReadOnlyAndItsRowsStayAsStored) {
  TempDir mods;
  TempDir dir;
  {
    auto db = test::open_test_db(dir.path());
    ASSERT_TRUE(db.connection()
                    .exec("INSERT INTO mod_storage (mod_id, key, value) VALUES "
                          "('keeper', 'a', X'01000000000000F03F'), ('keeper', 'b', X'09'), "
                          "('keeper', 'c', X'0201'), ('other', 'x', X'0200')")
                    .has_value());
  }
  const auto stored = storage_rows(dir, "keeper");
  ASSERT_EQ(stored.size(), 3u);
  ostrel_core::test::write_mod(mods.path(), "keeper", R"(
game.register_on_tick(function()
  assert(game.storage.get("a") == nil and #game.storage.keys() == 0, "the store is not empty")
  game.storage.set("a", 99)
end)
)");
  ostrel_core::test::write_mod(mods.path(), "other",
                               "game.register_on_tick(function() game.storage.set('n', 5) end)");
  auto host = Host::load_selected_with_options(mods.path(), 64ull << 20, 2'000'000, std::nullopt, {});
  ASSERT_TRUE(host.has_value());
  ASSERT_TRUE(host->vm.freeze().has_value());
  // Reading the keeper's rows fails (an integer overflow in the view the table hides behind) while
  // the mods' storage loads; the other mod's read works.
  auto handoff = handoff_for(dir, std::move(*host));
  ASSERT_TRUE(handoff.db.connection()
                  .exec("ALTER TABLE mod_storage RENAME TO kept_storage; CREATE VIEW mod_storage AS SELECT "
                        "mod_id, key, CASE WHEN mod_id = 'keeper' THEN abs(length(key) - length(key) - "
                        "9223372036854775807 - 1) ELSE value END AS value FROM kept_storage")
                  .has_value());
  test::plain_logs();
  test::LogLines logs;
  auto sim = set_up(std::move(handoff));
  ASSERT_TRUE(sim.has_value());
  if (auto slot = sim->world()->lock()) {
    ASSERT_TRUE((**slot)
                    ->db()
                    .connection()
                    .exec("DROP VIEW mod_storage; ALTER TABLE kept_storage RENAME TO mod_storage")
                    .has_value());
  }
  // The line says what this run does before what could not be read, whose "caused by" lines end it.
  EXPECT_EQ(logs.count("ERROR ostrel_server::handle: could not load storage for mod `keeper`, so its storage "
                       "is read-only for this run (it reads as empty and nothing of it is written): "),
            1);
  EXPECT_EQ(logs.count("integer overflow"), 1);
  EXPECT_EQ(logs.count("ERROR"), 1);
  for (const auto& line : logs.lines()) {
    if (line.find("could not load storage") == std::string::npos) continue;
    EXPECT_LT(line.find("read-only"), line.find("integer overflow")) << line;
    EXPECT_EQ(line.find("read-only", line.find("caused by")), std::string::npos) << line;
  }
  EXPECT_EQ(sim->script_side.storage->get("other", "x"), ostrel_core::storage::Value::boolean(false));

  // Through the script: `get` answers from nothing, `set` raises, and the mod is disabled for it.
  auto ticked = sim->script_side.script->vm().tick(1);
  ASSERT_TRUE(ticked.has_value());
  ASSERT_EQ(ticked->size(), 1u);
  EXPECT_EQ((*ticked)[0].mod_id, "keeper");
  EXPECT_NE((*ticked)[0].error.with_detail().find(
                "mod `keeper`: its storage could not be read at start; nothing is written this run"),
            std::string::npos)
      << (*ticked)[0].error.with_detail();
  // And through the service itself.
  const auto refused =
      sim->script_side.storage->set("keeper", "b", ostrel_core::storage::Value::boolean(true));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), ostrel_core::storage::Refused::unreadable("keeper"));
  EXPECT_EQ(sim->script_side.storage->get("keeper", "c"), std::nullopt);

  EXPECT_TRUE(flush_on_shutdown(*sim));
  EXPECT_EQ(storage_rows(dir, "keeper"), stored);
  EXPECT_EQ(storage_rows(dir, "other"), (std::vector<std::string>{"n=010000000000001440", "x=0200"}));
}

// A holder that fails while it holds the write lock, as a panicking thread would.
template <class Lock>
void poison_at_flush(Lock& lock) {
  try {
    auto held = lock.write();
    throw std::runtime_error("a holder failed");
  } catch (const std::runtime_error&) {
  }
}

// A poisoned lock skips its own store with one line naming it; the others are still written, and
// the stop is not clean.
TEST(ShutdownFlush, APoisonedEntityOrFluidLockStillSavesChunksStorageContainersAndInventories) {
  struct Case {
    const char* lock;
    bool entities;     // the entity lock is poisoned; else the fluid lock
    const char* line;  // the one line, with what it kept from being written
  };
  const Case cases[] = {
      {"entity lock", true,
       "ERROR ostrel_server::handle: entities were not saved: the entity lock is poisoned\n"},
      // A block write queued (as a leave hook queues one) needs the fluid lock too.
      {"fluid lock", false,
       "ERROR ostrel_server::handle: fluid was not saved: the fluid lock is poisoned unapplied_writes=1\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lock);
    TempDir dir;
    auto sim = set_up(handoff_for(dir));
    ASSERT_TRUE(sim.has_value());
    const auto ann = test::player(1);
    sim->hub->ensure_inventory(ann);
    sim->script_side.storage->set("m", "k", ostrel_core::storage::Value::number(2.0));
    ASSERT_TRUE(sim->script_side.containers->ensure("chest", 3));
    if (auto slot = sim->world()->lock()) {
      world::Generator source;
      ASSERT_TRUE((**slot)->chunk("overworld", {6, 0, 6}, source).has_value());  // generated: changed
    }
    if (c.entities) {
      poison_at_flush(*sim->world_side.population);
    } else {
      poison_at_flush(*sim->world_side.ponds);
      ASSERT_EQ(sim->hub->queue_seed("overworld", transport::endpoint::seed::Whole{2, {1, 1, 1}}),
                plans::Queued::Queued);
    }
    test::plain_logs();
    test::LogLines logs;
    EXPECT_FALSE(flush_on_shutdown(*sim));
    EXPECT_EQ(logs.count(c.line), 1);
    EXPECT_EQ(logs.count("ERROR"), 1);
    EXPECT_EQ(rows(dir, "SELECT count(*) FROM chunks WHERE x = 6 AND y = 0 AND z = 6"), 1);
    EXPECT_EQ(rows(dir, "SELECT count(*) FROM mod_storage WHERE mod_id = 'm' AND key = 'k'"), 1);
    EXPECT_EQ(rows(dir, "SELECT count(*) FROM containers WHERE name = 'chest'"), 1);
    EXPECT_EQ(rows(dir, "SELECT count(*) FROM players"), 1);
  }
}

// Something to write for every step of the flush: a mod's key, a domain's sky, a container, an
// inventory, an entity, a pour into a chunk not taken in (taken in at the stop) and an identity.
void give_every_step_work(Sim& sim) {
  sim.script_side.storage->set("m", "k", ostrel_core::storage::Value::number(2.0));
  // Set after the last tick (as a leave hook would): only the flush writes it.
  ostrel_core::domain::DomainSky sky;
  sky.cave_fog = {0.25f, 0.5f, 0.75f};
  ASSERT_TRUE(sim.world_side.domain_access->set_sky("overworld", sky));
  ASSERT_TRUE(sim.script_side.containers->ensure("chest", 3));
  sim.hub->ensure_inventory(test::player(1));
  {
    auto pop = sim.world_side.population->write();
    ASSERT_TRUE(pop);
    (*pop)->chunk_loaded("overworld", {0, 0, 0}, {});
    ent::Entity e;
    e.transform.local = {8.0f, 8.0f, 8.0f};
    e.source = "zoo";
    (*pop)->spawn(std::move(e));
  }
  fluid::Shared pours(sim.world_side.ponds);
  ASSERT_TRUE(pours.set_fluid_at("overworld", {5 * 16 + 1, 1, 1}, ostrel_core::fluid::Fluid::of(1, 27)));
  auto ids = sim.hub->identities().try_lock();
  ASSERT_TRUE(ids);
  (*ids)->insert(ostrel_core::identity::keyset::KeySet::create(ostrel_core::test::TestKey::from_seed(1).key(),
                                                               std::nullopt, 1));
}

// Every step of the final flush answers whether it wrote what it took: a table that refuses its
// writes makes the stop unclean, with the step's own line written at once; the other steps still
// write theirs.
TEST(ShutdownFlush, AStepWhoseTableRefusesItsWritesMakesTheStopUncleanWithItsLine) {
  struct Case {
    const char* table;
    const char* when;  // the trigger's condition, if any
    const char* line;
  };
  const Case cases[] = {
      {"mod_storage", "", "ERROR ostrel_server::handle: could not save storage for mod `m`: "},
      {"meta", "WHEN NEW.key = 'time_of_day'",
       "ERROR ostrel_server::handle: could not save the time of day: "},
      {"containers", "", "ERROR ostrel_server::handle: could not save container `chest`: "},
      {"players", "", "ERROR ostrel_server::handle: could not save an inventory on shutdown: "},
      {"entities", "", "ERROR ostrel_server::handle: could not save entities: "},
      {"chunk_fluid", "", "ERROR ostrel_server::handle: could not save fluid on shutdown: "},
      {"player_keys", "", "ERROR ostrel_server::handle: could not persist identity changes on shutdown: "},
      {"meta", "WHEN NEW.key = 'domain_skies'",
       "ERROR ostrel_server::domains: could not write the world's domain instances: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.table);
    TempDir dir;
    auto sim = set_up(handoff_for(dir));
    ASSERT_TRUE(sim.has_value());
    give_every_step_work(*sim);
    if (auto slot = sim->world()->lock()) {
      for (const char* op : {"INSERT", "UPDATE"}) {
        ASSERT_TRUE((**slot)
                        ->db()
                        .connection()
                        .exec(fmt::format("CREATE TRIGGER refuse_{0} BEFORE {0} ON {1} {2} BEGIN SELECT "
                                          "RAISE(ABORT, 'refused'); END",
                                          op, c.table, c.when))
                        .has_value());
      }
    }
    test::plain_logs();
    test::LogLines logs;
    EXPECT_FALSE(flush_on_shutdown(*sim));
    EXPECT_EQ(logs.count(c.line), 1);
    EXPECT_EQ(logs.count("refused"), 1);
    EXPECT_EQ(logs.count("ERROR"), 1);
    // What the other steps took was written.
    for (const auto& [table, rows_then] :
         std::vector<std::pair<std::string, std::int64_t>>{{"mod_storage", 1},
                                                           {"containers", 1},
                                                           {"players", 1},
                                                           {"entities", 1},
                                                           {"chunk_fluid", 1},
                                                           {"player_keys", 1}}) {
      if (table == c.table) continue;
      EXPECT_EQ(rows(dir, "SELECT count(*) FROM " + table), rows_then) << table;
    }
    const bool skies_refused = std::string_view(c.when).find("domain_skies") != std::string_view::npos;
    EXPECT_EQ(rows(dir, "SELECT count(*) FROM meta WHERE key = 'domain_skies'"), skies_refused ? 0 : 1);
  }
}

// Pours into chunks never taken in are all stored by the stop, however many wait (the take-in
// has no budget there) and in whichever domain: after a restart every one of them is there.
TEST(ShutdownFlush, EveryWaitingPourIsTakenInAndStored) {
  constexpr std::int32_t kPours = 4000;
  TempDir dir;
  {
    auto sim = set_up(handoff_for(dir));
    ASSERT_TRUE(sim.has_value());
    fluid::Shared access(sim->world_side.ponds);
    for (std::int32_t i = 0; i < kPours; ++i) {
      const char* domain = i % 4 == 0 ? "cave/1" : "overworld";
      ASSERT_TRUE(access.set_fluid_at(domain, {16 * (i % 80) + 3, 16 * (i / 80) + 5, 7},
                                      ostrel_core::fluid::Fluid::of(1, 20)));
    }
    test::plain_logs();
    test::LogLines logs;
    EXPECT_TRUE(flush_on_shutdown(*sim));
    EXPECT_EQ(logs.count("ERROR"), 0);
  }
  EXPECT_EQ(rows(dir, "SELECT count(*) FROM chunk_fluid"), kPours);
  EXPECT_EQ(rows(dir, "SELECT count(*) FROM chunk_fluid WHERE domain = 'cave/1'"), kPours / 4);
  // Each as it was poured: one block at level 20, over the chunk's (empty) stored fluid.
  auto db = test::open_test_db(dir.path());
  for (const auto& [domain, x, y] : {std::tuple{"cave/1", 0, 0}, std::tuple{"overworld", 79, 49}}) {
    auto layer = db.load_chunk_fluid_in(domain, {x, y, 0});
    ASSERT_TRUE(layer.has_value() && layer->has_value()) << domain;
    const auto at = ostrel_core::coords::BlockPos{16 * x + 3, 16 * y + 5, 7}.local_index();
    std::uint64_t volume = 0;
    for (const auto s : (*layer)->states()) volume += s.level();
    EXPECT_EQ(volume, 20u) << domain;
    EXPECT_EQ((*layer)->get(at).level(), 20) << domain;
  }
}

// A pour whose chunk cannot be taken in at the stop (the database refuses the read) is counted in
// one line, and the stop is not clean.
TEST(ShutdownFlush, APourThatCannotBeTakenInAtTheStopIsCountedAndTheStopIsUnclean) {
  TempDir dir;
  auto sim = set_up(handoff_for(dir));
  ASSERT_TRUE(sim.has_value());
  fluid::Shared access(sim->world_side.ponds);
  for (std::int32_t x = 1; x <= 2; ++x) {
    ASSERT_TRUE(access.set_fluid_at("overworld", {16 * x, 1, 1}, ostrel_core::fluid::Fluid::of(1, 27)));
  }
  if (auto slot = sim->world()->lock()) {
    ASSERT_TRUE((**slot)->db().connection().exec("ALTER TABLE chunk_fluid RENAME TO away").has_value());
  }
  test::plain_logs();
  test::LogLines logs;
  EXPECT_FALSE(flush_on_shutdown(*sim));
  EXPECT_EQ(logs.count("ERROR ostrel_server::handle: pours into chunks that could not be taken in were not "
                       "saved pours=2"),
            1);
}

// A failure a limit was holding in its summary (the tick's save met it twice) is written at the
// stop, and the flush's own failure follows at once instead of being counted into a summary.
TEST(ShutdownFlush, ASummaryALimitHeldIsWrittenAndTheFlushsOwnLineFollowsAtOnce) {
  TempDir dir;
  // On a clock that stands still: both of the tick's failures fall in one window of the limit.
  auto handoff = handoff_for(dir);
  handoff.clock = &test::still_clock();
  auto sim = set_up(std::move(handoff));
  ASSERT_TRUE(sim.has_value());
  test::plain_logs();
  test::LogLines logs;
  if (auto slot = sim->world()->lock()) {
    world::World& w = ***slot;
    ASSERT_TRUE(w.db()
                    .connection()
                    .exec("CREATE TRIGGER refuse BEFORE UPDATE ON meta WHEN NEW.key = 'time_of_day' BEGIN "
                          "SELECT RAISE(ABORT, 'refused'); END; CREATE TRIGGER refuse_new BEFORE INSERT ON "
                          "meta WHEN NEW.key = 'time_of_day' BEGIN SELECT RAISE(ABORT, 'refused'); END")
                    .has_value());
    EXPECT_FALSE(save_time_of_day(w, *sim->hub));
    EXPECT_FALSE(save_time_of_day(w, *sim->hub));
  }
  EXPECT_EQ(logs.count("could not save the time of day: "), 1);
  EXPECT_FALSE(flush_on_shutdown(*sim));
  EXPECT_EQ(logs.count("1 more times in the last 10 s: could not save the time of day: "), 1);
  EXPECT_EQ(logs.count("ERROR ostrel_server::handle: could not save the time of day: "), 2);
  EXPECT_EQ(logs.count("could not save the time of day: "), 3);
}

// Files that refuse writes get none at the stop (SQLite would write its mapped -shm and the
// process would end with SIGBUS): one line says so, the close names the chunks it could not
// write, and the flush answers false. Run in a child, so that a regression shows as a signal.
TEST(ShutdownFlush, FilesThatRefuseWritesGetNoneAndTheCloseNamesTheUnwrittenChunks) {
  TempDir dir;
  if (!test::immutable_flag_works(dir.path())) GTEST_SKIP() << "the immutable flag cannot be set here";
  constexpr int kAsExpected = 3;
  const pid_t pid = ::fork();
  if (pid == 0) {
    int code = 4;
    {
      auto sim = set_up(handoff_for(dir));
      if (sim) {
        sim->hub->ensure_inventory(test::player(1));
        sim->script_side.storage->set("m", "k", ostrel_core::storage::Value::number(2.0));
        bool generated = false;
        if (auto slot = sim->world()->lock()) {
          world::Generator source;
          generated = (**slot)->chunk("overworld", {6, 0, 6}, source).has_value();
        }
        test::plain_logs();
        test::LogLines logs;
        if (generated && test::set_world_immutable(dir.path(), true) && !flush_on_shutdown(*sim) &&
            logs.count(
                "ERROR ostrel_server::handle: the world's files cannot be written; nothing is saved at "
                "shutdown: ") == 1 &&
            logs.count("ERROR ostrel_server::handle: failed to flush the world on shutdown: ") == 1 &&
            logs.count(" chunks were not written when the world closed") == 1) {
          code = kAsExpected;
        }
      }
    }
    ::_exit(code);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  test::set_world_immutable(dir.path(), false);
  ASSERT_FALSE(WIFSIGNALED(status)) << "the child died of signal " << WTERMSIG(status);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), kAsExpected);
  // Nothing was written, and the world opens again.
  EXPECT_EQ(rows(dir, "SELECT count(*) FROM mod_storage"), 0);
  EXPECT_EQ(rows(dir, "SELECT count(*) FROM players"), 0);
  EXPECT_EQ(rows(dir, "SELECT count(*) FROM chunks WHERE x = 6 AND y = 0 AND z = 6"), 0);
}

TEST(ShutdownFlush, AFailingInventoryIsNamedAndTheNextIsSaved) {
  TempDir dir;
  auto sim = set_up(handoff_for(dir));
  ASSERT_TRUE(sim.has_value());
  const auto first = test::player(1);
  const auto second = test::player(2);
  for (const auto& p : std::array{first, second}) sim->hub->ensure_inventory(p);
  if (auto slot = sim->world()->lock()) {
    ASSERT_TRUE((**slot)
                    ->db()
                    .connection()
                    .exec("CREATE TRIGGER refuse_first BEFORE INSERT ON players WHEN NEW.uuid = '" +
                          first.to_hex() + "' BEGIN SELECT RAISE(ABORT, 'refused'); END")
                    .has_value());
  }
  test::plain_logs();
  test::LogLines logs;
  flush_on_shutdown(*sim);
  EXPECT_EQ(logs.count("ERROR ostrel_server::handle: could not save an inventory on shutdown: "), 1);
  EXPECT_EQ(logs.count("player=" + first.to_hex()), 1);
  EXPECT_EQ(rows(dir, "SELECT count(*) FROM players WHERE uuid = '" + second.to_hex() + "'"), 1);
  EXPECT_EQ(rows(dir, "SELECT count(*) FROM players"), 1);
}

TEST(ShutdownFlush, AnIdentityLockHeldTooLongIsLoggedAndTheWorldStillCloses) {
  TempDir dir;
  auto sim = set_up(handoff_for(dir));
  ASSERT_TRUE(sim.has_value());
  auto held = sim->hub->identities().try_lock();
  ASSERT_TRUE(held);
  (*held)->insert(ostrel_core::identity::keyset::KeySet::create(
      ostrel_core::test::TestKey::from_seed(1).key(), std::nullopt, 1));
  test::plain_logs();
  test::LogLines logs;
  flush_on_shutdown(*sim, 20ms);
  EXPECT_EQ(
      logs.count("ERROR ostrel_server::handle: could not persist identity changes on shutdown: the identity "
                 "registry stayed locked for 20 ms"),
      1);
  EXPECT_EQ(logs.count("ERROR"), 1);
  EXPECT_EQ(rows(dir, "SELECT count(*) FROM player_keys"), 0);
  // The world was closed: its file opens again, with the time of day written.
  EXPECT_EQ(rows(dir, "SELECT count(*) FROM meta WHERE key = 'time_of_day'"), 1);
}

TEST(ShutdownFlushStress, IdentityChangesAreWrittenOnceAnotherThreadFreesTheLock) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    TempDir dir;
    auto sim = set_up(handoff_for(dir));
    ASSERT_TRUE(sim.has_value());
    auto hub = sim->hub;
    std::atomic<bool> holding{false};
    std::thread holder([&] {
      auto g = hub->identities().lock_blocking();
      holding.store(true);
      std::this_thread::sleep_for(30ms);
      g->insert(ostrel_core::identity::keyset::KeySet::create(
          ostrel_core::test::TestKey::from_seed(static_cast<std::uint8_t>(round + 1)).key(), std::nullopt,
          1));
    });
    while (!holding.load()) std::this_thread::yield();
    test::plain_logs();
    test::LogLines logs;
    // The holder's 30 ms, however long a starved machine stretches them: far below this wait.
    flush_on_shutdown(*sim, std::chrono::seconds(120));
    holder.join();
    EXPECT_EQ(logs.count("ERROR"), 0);
    EXPECT_GE(rows(dir, "SELECT count(*) FROM player_keys"), 1);
  }
}

TEST(SimThread, AStopBeforeTheFirstPassRunsNoTickButTheWholeFlush) {
  TempDir dir;
  auto h = handoff_for(dir);
  h.control->request_stop();
  test::plain_logs();
  test::LogLines logs;
  int ticks = 0;
  auto ran = run_simulation(std::move(h), [&](Sim&, std::uint64_t) { ++ticks; });
  ASSERT_TRUE(ran.has_value());
  EXPECT_EQ(*ran, handle::ThreadEnd::Clean);
  EXPECT_EQ(ticks, 0);
  EXPECT_EQ(logs.count("INFO ostrel_server::sim: simulation stopped ticks=0 dropped=0"), 1);
  EXPECT_EQ(rows(dir, "SELECT count(*) FROM meta WHERE key = 'time_of_day' AND value = X'0900000000000000'"),
            1);
}

TEST(SimThread, TicksRunUntilTheStopAndThenTheFlush) {
  TempDir dir;
  auto h = handoff_for(dir);
  auto control = h.control;
  std::vector<std::uint64_t> seen;
  auto ran = run_simulation(std::move(h), [&](Sim& sim, std::uint64_t n) {
    seen.push_back(n);
    // The world is in its slot between ticks.
    auto slot = sim.world()->lock();
    EXPECT_TRUE(slot && **slot);
    if (n == 2) sim.control->request_stop();
  });
  ASSERT_TRUE(ran.has_value());
  EXPECT_EQ(*ran, handle::ThreadEnd::Clean);
  EXPECT_GE(seen.size(), 3u);
  EXPECT_EQ(seen[0], 0u);
  EXPECT_EQ(control->ticks(), seen.size());
  EXPECT_EQ(rows(dir, "SELECT count(*) FROM meta WHERE key = 'time_of_day'"), 1);
}

TEST(SimThread, AFailedSetUpRunsNoTickAndNoFlushAndFailsTheThread) {
  TempDir dir;
  auto h = handoff_for(dir);
  ASSERT_TRUE(h.db.connection().exec("DROP TABLE meta").has_value());
  auto control = h.control;
  test::plain_logs();
  test::LogLines logs;
  int ticks = 0;
  auto ran = run_simulation(std::move(h), [&](Sim&, std::uint64_t) { ++ticks; });
  ASSERT_FALSE(ran.has_value());
  EXPECT_EQ(ticks, 0);
  EXPECT_TRUE(control->stop_requested());
  EXPECT_EQ(logs.count("simulation stopped"), 0);

  // As a thread's body: not clean, and no panic either (the world was never opened, and set-up
  // said so).
  TempDir again;
  auto h2 = handoff_for(again);
  ASSERT_TRUE(h2.db.connection().exec("DROP TABLE meta").has_value());
  auto body = simulation_body(std::move(h2), [](Sim&, std::uint64_t) {});
  EXPECT_EQ(body(), handle::ThreadEnd::Unfinished);
}

// A stop that cannot flush and close the world is no clean stop, but no panic either: the thread
// ends with its work left undone, and the flush said why.
TEST(SimThread, AWorldNotFlushedAndClosedEndsTheThreadUnfinished) {
  TempDir dir;
  test::plain_logs();
  test::LogLines logs;
  auto ran = run_simulation(handoff_for(dir), [](Sim& sim, std::uint64_t) {
    if (auto slot = sim.world()->lock()) (*slot)->reset();
    sim.control->request_stop();
  });
  ASSERT_TRUE(ran.has_value());
  EXPECT_EQ(*ran, handle::ThreadEnd::Unfinished);
  EXPECT_EQ(logs.count("the world was not in its slot at shutdown"), 1);
  EXPECT_EQ(logs.count("the simulation broke"), 0);

  TempDir again;
  auto body = simulation_body(handoff_for(again), [](Sim& sim, std::uint64_t) {
    if (auto slot = sim.world()->lock()) (*slot)->reset();
    sim.control->request_stop();
  });
  EXPECT_EQ(body(), handle::ThreadEnd::Unfinished);
}

}  // namespace
}  // namespace ostrel_server::sim
