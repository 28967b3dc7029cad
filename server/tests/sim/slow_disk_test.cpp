// The simulation beside a disk that stops answering (a stalled write, through SQLite's own seam,
// the VFS): only the save that writes waits for it, and the tick report names that save; a mod's
// plan calls and log lines never wait with it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "base/log.hpp"
#include "hub/hub.hpp"
#include "identity/keyset.hpp"
#include "support/ed25519.hpp"
#include "support/program.hpp"
#include "support/stalled_disk.hpp"
#include "support/stone_chunks.hpp"
#include "support/test_world.hpp"
#include "support/tick_harness.hpp"

namespace ostrel_server::test {
namespace {

using namespace std::chrono_literals;

// Each tick: a plan captured under a fresh name, listed, read and an older one forgotten, and a
// line saying what each answered.
constexpr const char* kPlanner = R"(
local n = 0
game.register_on_tick(function()
  n = n + 1
  local made, why = game.plans.capture('p' .. n, { x = 0, y = 0, z = 0 }, { x = 3, y = 3, z = 3 })
  local info = game.plans.info('p' .. n)
  local forgot = game.plans.forget('p' .. (n - 1))
  game.log(string.format('tick %d: captured %s %s, listed %d, read %s, forgot %s', n, tostring(made ~= nil),
                         tostring(why), #game.plans.list(), tostring(info ~= nil), tostring(forgot)))
end)
)";

// Runs `tick` on a thread of its own: whether it ended with nothing held by the stalled disk.
// When a write is held instead, the disk is released so that the tick can end, and false returned.
bool ends_beside(StalledDisk& disk, TickHarness& h, std::uint64_t tick) {
  std::atomic<bool> done{false};
  std::thread t([&] {
    h.tick(tick);
    done = true;
  });
  const auto until = std::chrono::steady_clock::now() + kProgramTimeout;
  while (!done && disk.held() == 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(1ms);
  const bool ended = done;
  disk.release();
  t.join();
  return ended;
}

TEST(SlowDisk, AStalledWriteHoldsOnlyTheSaveAndTheReportNamesIt) {
  StalledDisk disk;  // outlives the world
  TickSetup setup;
  setup.mods = {{"m", kPlanner}};
  TickHarness h(std::move(setup));
  plain_logs();
  LogLines logs;
  h.with_world([](world::World& w) {
    StoneChunks stone;
    ASSERT_TRUE(w.chunk("overworld", {0, 0, 0}, stone));
  });

  // A tick without a save: every plan call is answered with the disk stalled.
  disk.stall();
  ASSERT_TRUE(ends_beside(disk, h, 1)) << "a tick without a save waited for the disk";
  EXPECT_EQ(logs.count("tick 1: captured true nil, listed 1, read true, forgot false"), 1);
  disk.stall();
  ASSERT_TRUE(ends_beside(disk, h, 2));
  EXPECT_EQ(logs.count("tick 2: captured true nil, listed 1, read true, forgot true"), 1);
  EXPECT_EQ(h.count_rows("SELECT count(*) FROM mod_plans"), 0);

  // The save waits for the disk; meanwhile another thread's lines are written.
  disk.stall();
  std::thread saving([&] { h.tick(40); });
  ASSERT_TRUE(disk.wait_for_held(std::chrono::duration_cast<std::chrono::milliseconds>(kProgramTimeout)));
  OSTREL_INFO("ostrel_server::slow_disk_test", "written while the save waits");
  EXPECT_EQ(logs.count("written while the save waits"), 1);
  // The disk answers 200 ms later on the tick's clock (set before the release, which the held
  // write waits on).
  h.clock().at += 200ms;
  disk.release();
  saving.join();
  EXPECT_EQ(logs.count("tick 3: captured true nil, listed 1, read true, forgot true"), 1);
  const std::string report = h.sim().control->slowest_report();
  EXPECT_NE(report.find("save"), std::string::npos) << report;
  EXPECT_NE(report.find("sqlite 200.0ms"), std::string::npos) << report;
  EXPECT_EQ(logs.count("WARN ostrel_server::sim: a tick ran over its budget \u2014 200.0ms"), 1);
  EXPECT_EQ(h.count_rows("SELECT count(*) FROM mod_plans WHERE mod_id = 'm' AND name = 'p3'"), 1);
  EXPECT_EQ(h.count_rows("SELECT count(*) FROM mod_plans"), 1);
  h.close();
}

// The tick writes identity changes with the disk stalled: the registry's lock is not held by the
// waiting write, so a login takes it meanwhile; the changes land once the disk answers.
TEST(SlowDisk, AStalledIdentityWriteHoldsNoLockALoginNeeds) {
  StalledDisk disk;
  TickHarness h;
  {
    auto registry = h.hub().identities().try_lock();
    ASSERT_TRUE(registry);
    (*registry)->insert(ostrel_core::identity::keyset::KeySet::create(
        ostrel_core::test::TestKey::from_seed(3).key(), std::nullopt, 1));
  }
  disk.stall();
  std::thread ticking([&] { h.tick(1); });
  ASSERT_TRUE(disk.wait_for_held(std::chrono::duration_cast<std::chrono::milliseconds>(kProgramTimeout)));
  {
    auto login = h.hub().identities().try_lock();
    EXPECT_TRUE(login.has_value()) << "the registry's lock is held while its changes wait for the disk";
  }
  disk.release();
  ticking.join();
  EXPECT_EQ(h.count_rows("SELECT count(*) FROM player_keys"), 1);
  h.close();
}

}  // namespace
}  // namespace ostrel_server::test
