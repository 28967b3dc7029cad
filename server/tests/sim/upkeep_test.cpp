/*
 * Drives the upkeep tick on a simulation set up over a temporary database. Most tests call the
 * tick directly on their own thread and, between ticks, borrow the world from its slot to see what
 * reached the database. The last test runs the tick on a simulation thread instead, with other
 * threads sending chunk requests while identities are added. The hub carries requests and
 * identities in, and the control carries save and stop requests.
 */
#include "sim/upkeep.hpp"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "hub/hub.hpp"
#include "identity/keyset.hpp"
#include "session/store.hpp"
#include "sim/thread.hpp"
#include "support/ed25519.hpp"
#include "support/hub_fixture.hpp"
#include "support/temp_dir.hpp"
#include "support/test_world.hpp"
#include "world/world.hpp"

namespace ostrel_server::sim {
namespace {

using ostrel_core::test::TempDir;

// The stress test reads this value back from the database after the world is closed.
constexpr std::uint64_t kSeed = 7;

// The time of day starts at 9, which is the base for all the times expected below. The control
// comes from the same hub, so requests made through either reach this simulation.
Handoff handoff_for(const TempDir& dir) {
  transport::endpoint::HubInit init;
  init.world_seed = kSeed;
  init.day_length = 400;
  init.time_of_day = 9;
  auto hub = test::make_hub(std::move(init));
  return Handoff{.db = test::open_test_db(dir.path()),
                 .seed = kSeed,
                 .host = std::nullopt,
                 .fluids = {},
                 .light_tables = {},
                 .absorbs = {},
                 .passable = {},
                 .washes_away = {},
                 .friction = {},
                 .blocks = {},
                 .domains = {},
                 .pool = std::nullopt,
                 .hub = hub,
                 .control = hub->control()};
}

Sim set_up_in(const TempDir& dir) {
  auto sim = set_up(handoff_for(dir));
  EXPECT_TRUE(sim.has_value());
  return std::move(*sim);
}

// Reads the world between ticks, where the tick leaves it.
template <class F>
auto with_world(Sim& sim, F read) {
  // Taking the world leaves its slot empty, and a tick throws on an empty slot, so it has to be
  // put back before returning. The result is held by value and does not depend on the moved world.
  auto world = take_world(sim);
  EXPECT_TRUE(world.has_value());
  auto out = read(*world);
  put_world(sim, std::move(*world));
  return out;
}

// A failed load gives -1, which cannot be mistaken for a database with no identities.
std::int64_t stored_identities(Sim& sim) {
  return with_world(sim, [](world::World& w) {
    auto report = ostrel_core::session::store::load(w.db());
    EXPECT_TRUE(report.has_value());
    return report ? static_cast<std::int64_t>(report->identity_count) : -1;
  });
}

// The time is stored as eight bytes, lowest first: 11 is a byte 11 followed by seven zeros. A
// missing value or another length gives nullopt.
std::optional<std::uint64_t> stored_time(Sim& sim) {
  return with_world(sim, [](world::World& w) -> std::optional<std::uint64_t> {
    auto stored = w.db().meta("time_of_day");
    if (!stored || !*stored || (*stored)->size() != 8) return std::nullopt;
    std::uint64_t t = 0;
    // Each byte is widened to 64 bits before the shift, since shifts of up to 56 would not fit an
    // int.
    for (std::size_t i = 0; i < 8; ++i) t |= std::uint64_t{(**stored)[i]} << (8 * i);
    return t;
  });
}

TEST(UpkeepTick, EveryChunkRequestIsAnsweredWithNothing) {
  TempDir dir;
  Sim sim = set_up_in(dir);
  std::vector<transport::endpoint::ServedReceiver> replies;
  for (int z = 0; z < 3; ++z) {
    auto reply = sim.hub->request_chunk_at("overworld", {0, 0, z}, std::nullopt);
    ASSERT_TRUE(reply.has_value());
    replies.push_back(std::move(*reply));
  }
  upkeep_tick(sim, 1);
  for (auto& reply : replies) {
    auto p = reply.poll();
    // The outer optional says that an answer has arrived, the inner one whether it holds a chunk.
    // Here the answer is there and empty.
    ASSERT_TRUE(p.value.has_value());
    EXPECT_FALSE(p.value->has_value());
  }
  EXPECT_TRUE(sim.hub->take_chunk_requests().empty());
}

TEST(UpkeepTick, IdentityChangesAreWrittenOnlyWhenTheLockIsFree) {
  TempDir dir;
  Sim sim = set_up_in(dir);
  const auto key = ostrel_core::test::TestKey::from_seed(4);
  auto set = ostrel_core::identity::keyset::KeySet::create(key.key(), std::nullopt, 0);
  const auto uuid = set.uuid();
  {
    // The guard stays alive over the tick below, on this same thread. A tick that waited for the
    // lock would hang the test here.
    auto registry = sim.hub->identities().lock_blocking();
    registry->insert(std::move(set));
    ASSERT_TRUE(registry->bind_name("dee", uuid).has_value());
    // Held by someone else: the tick goes on without waiting and writes nothing.
    upkeep_tick(sim, 1);
    EXPECT_EQ(stored_identities(sim), 0);
  }
  // The lock is free now, and the change skipped by tick 1 is still pending, so this tick writes
  // it.
  upkeep_tick(sim, 2);
  EXPECT_EQ(stored_identities(sim), 1);
}

TEST(UpkeepTick, TimeAdvancesAndIsSavedEveryFortiethTickAndOnRequest) {
  TempDir dir;
  Sim sim = set_up_in(dir);
  struct Step {
    std::uint64_t tick;
    bool request;
    std::optional<std::uint64_t> stored;  // after the tick
  };
  // The counter starts at 9 and moves one a tick; a save writes it after the move.
  const Step steps[] = {
      {1, false, std::nullopt}, {2, true, 11}, {3, false, 11}, {40, false, 13}, {41, false, 13},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.tick);
    if (s.request) sim.control->request_save();
    upkeep_tick(sim, s.tick);
    EXPECT_EQ(stored_time(sim), s.stored);
  }
  EXPECT_EQ(sim.hub->time_of_day(), 14u);
  // Two requests before a tick make one save; the request is gone afterwards.
  sim.control->request_save();
  // The second request merges with the first, because a request is a state that is set and not a
  // count.
  sim.control->request_save();
  upkeep_tick(sim, 42);
  EXPECT_EQ(stored_time(sim), 15u);
  // The tick has already consumed the request, so there is none left to take.
  EXPECT_FALSE(sim.control->take_save_request());
}

TEST(UpkeepTick, AnEmptyWorldSlotIsABrokenContract) {
  TempDir dir;
  Sim sim = set_up_in(dir);
  // The world is held here until the end of the test, so the tick finds the slot empty and must
  // throw rather than skip its work.
  auto world = take_world(sim);
  ASSERT_TRUE(world.has_value());
  EXPECT_THROW(upkeep_tick(sim, 1), std::logic_error);
}

// The thread as start-up runs it: clients request chunks and log in new identities from other
// threads while it ticks; every request is answered, every identity is stored by the time the
// world is closed, and the ticks are counted.
TEST(UpkeepStress, ChunkRequestsAndNewIdentitiesFromOtherThreadsWhileItTicks) {
  TempDir dir;
  auto h = handoff_for(dir);
  // The hub and the control are copied out first, because the handoff is moved into the simulation
  // thread.
  auto hub = h.hub;
  auto control = h.control;
  std::thread simulation(simulation_body(std::move(h), upkeep_tick));

  constexpr int kRequesters = 3;
  constexpr int kRequests = 20;
  constexpr int kIdentities = 8;
  std::atomic<int> answered{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kRequesters; ++c) {
    // The requester's number is captured by value, since the loop goes on changing c while the
    // thread runs.
    clients.emplace_back([&, c] {
      for (int i = 0; i < kRequests; ++i) {
        auto reply = hub->request_chunk_at("overworld", {c, 0, i}, std::nullopt);
        // A refused request is not retried or counted, so it shows up as a shortfall in the final
        // comparison.
        if (!reply) continue;
        // Each request waits ten seconds at most, so a lost reply fails the count instead of
        // hanging the test.
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        for (;;) {
          auto p = reply->poll();
          if (p.value) {
            if (!p.value->has_value()) ++answered;
            break;
          }
          if (std::chrono::steady_clock::now() > give_up) break;
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
      }
    });
  }
  std::vector<ostrel_core::identity::PlayerUuid> ids;
  for (int i = 0; i < kIdentities; ++i) {
    // Seeds 10 to 17 give each identity a key of its own.
    const auto key = ostrel_core::test::TestKey::from_seed(static_cast<std::uint8_t>(10 + i));
    auto set = ostrel_core::identity::keyset::KeySet::create(key.key(), std::nullopt, 0);
    ids.push_back(set.uuid());
    // The guard lives to the end of the loop body, so the lock stays held during the sleep and
    // ticks can run into it.
    auto registry = hub->identities().lock_blocking();
    registry->insert(std::move(set));
    std::this_thread::sleep_for(std::chrono::milliseconds(7));
  }
  for (auto& t : clients) t.join();
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Waits for at least three ticks, but with a time limit, so a stalled simulation fails the check
  // below.
  while (control->ticks() < 3 && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  control->request_stop();
  // The join comes before the database is opened again, because the identities are only sure to be
  // stored once the simulation has closed its world.
  simulation.join();

  EXPECT_EQ(answered.load(), kRequesters * kRequests);
  EXPECT_GE(control->ticks(), 3u);
  auto db = test::open_test_db(dir.path());
  auto report = ostrel_core::session::store::load(db);
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(report->identity_count, static_cast<std::size_t>(kIdentities));
  // A read error is turned into an empty value here, so both an error and a missing seed fail the
  // comparison.
  EXPECT_EQ(db.read_meta_i64("world_seed").value_or(std::nullopt), static_cast<std::int64_t>(kSeed));
}

}  // namespace
}  // namespace ostrel_server::sim
