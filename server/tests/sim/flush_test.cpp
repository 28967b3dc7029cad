#include "sim/flush.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "hub/edit_queue.hpp"
#include "hub/hub.hpp"
#include "hub/init.hpp"
#include "hub/player_slot.hpp"
#include "hub/seed.hpp"
#include "session/store.hpp"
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
  sim->display_names[ann] = "ann";  // bob's name was never recorded
  ASSERT_TRUE(sim->containers->ensure("chest", 3));
  ASSERT_TRUE(sim->containers->ensure("crate", 2));
  ASSERT_TRUE(sim->containers->open("chest", ann));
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
  if (auto g = sim->containers->state().lock()) {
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

// A holder that fails while it holds the write lock, as a panicking thread would.
template <class Lock>
void poison_at_flush(Lock& lock) {
  try {
    auto held = lock.write();
    throw std::runtime_error("a holder failed");
  } catch (const std::runtime_error&) {
  }
}

// A poisoned lock skips its own store with one line naming it; the others are still written.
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
    sim->storage->set("m", "k", ostrel_core::storage::Value::number(2.0));
    ASSERT_TRUE(sim->containers->ensure("chest", 3));
    if (auto slot = sim->world()->lock()) {
      world::Generator source;
      ASSERT_TRUE((**slot)->chunk("overworld", {6, 0, 6}, source).has_value());  // generated: changed
    }
    if (c.entities) {
      poison_at_flush(*sim->population);
    } else {
      poison_at_flush(*sim->ponds);
      ASSERT_EQ(sim->hub->queue_seed("overworld", transport::endpoint::seed::Whole{2, {1, 1, 1}}),
                plans::Queued::Queued);
    }
    test::plain_logs();
    test::LogLines logs;
    EXPECT_TRUE(flush_on_shutdown(*sim));
    EXPECT_EQ(logs.count(c.line), 1);
    EXPECT_EQ(logs.count("ERROR"), 1);
    EXPECT_EQ(rows(dir, "SELECT count(*) FROM chunks WHERE x = 6 AND y = 0 AND z = 6"), 1);
    EXPECT_EQ(rows(dir, "SELECT count(*) FROM mod_storage WHERE mod_id = 'm' AND key = 'k'"), 1);
    EXPECT_EQ(rows(dir, "SELECT count(*) FROM containers WHERE name = 'chest'"), 1);
    EXPECT_EQ(rows(dir, "SELECT count(*) FROM players"), 1);
  }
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
        sim->storage->set("m", "k", ostrel_core::storage::Value::number(2.0));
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
