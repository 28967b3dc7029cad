// The simulation thread's body as start-up runs it: the clock's counters, chunk requests
// answered, identity changes stored, the world closed at the stop.
#include "start/sim_thread.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "hub/hub.hpp"
#include "identity/keyset.hpp"
#include "session/store.hpp"
#include "start/handle.hpp"
#include "support/ed25519.hpp"
#include "support/hub_fixture.hpp"
#include "support/temp_dir.hpp"
#include "world/world.hpp"

namespace ostrel_server::handle {
namespace {

using ostrel_core::test::TempDir;

ostrel_core::persist::WorldDb open_db(const TempDir& dir) {
  ostrel_core::material::Registry registry;
  auto db = open_world(dir.path(), registry);
  if (!db) ADD_FAILURE() << db.error().message();
  return std::move(*db);
}

template <class F>
bool within(std::chrono::milliseconds limit, F done) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

TEST(SimulationThread, TicksAnswersChunksStoresIdentitiesAndClosesTheWorld) {
  TempDir dir;
  auto hub = test::make_hub();
  const sim::Control control = hub->control();
  auto thread = ServerThread::spawn(
      "simulation", [inputs = std::make_shared<SimulationInputs>(SimulationInputs{
                         .world = open_db(dir), .hub = hub, .control = control, .world_seed = 99})] {
        run_simulation(std::move(*inputs));
      });
  ASSERT_TRUE(thread.has_value());

  // A chunk request is answered, with nothing.
  auto reply = hub->request_chunk_at("overworld", {0, 0, 0}, std::nullopt);
  ASSERT_TRUE(reply.has_value());
  std::optional<std::optional<transport::endpoint::Served>> answer;
  EXPECT_TRUE(within(std::chrono::seconds(5), [&] {
    auto p = reply->poll();
    if (p.value) answer = std::move(p.value);
    return answer.has_value();
  }));
  ASSERT_TRUE(answer.has_value());
  EXPECT_FALSE(answer->has_value());

  // A new identity is stored while the thread runs.
  const auto key = ostrel_core::test::TestKey::from_seed(4);
  auto set = ostrel_core::identity::keyset::KeySet::create(key.key(), std::nullopt, 0);
  const auto uuid = set.uuid();
  {
    auto registry = hub->identities().lock_blocking();
    registry->insert(std::move(set));
    ASSERT_TRUE(registry->bind_name("dee", uuid).has_value());
  }
  // The clock runs: 20 ticks a second, counted in the control block.
  EXPECT_TRUE(within(std::chrono::seconds(5), [&] { return control->ticks() >= 3; }));

  control->request_stop();
  EXPECT_TRUE(thread->join());

  // The world was closed with its seed and the identity stored.
  auto db = open_db(dir);
  EXPECT_EQ(db.read_meta_i64("world_seed").value_or(std::nullopt), 99);
  auto report = ostrel_core::session::store::load(db);
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(report->identity_count, 1u);
  EXPECT_EQ(report->registry.name_of(uuid), "dee");
}

// A holder that keeps the registry's lock does not keep the world open for ever.
TEST(SimulationThread, TheEndWaitsForTheRegistryOnlySoLong) {
  TempDir dir;
  auto hub = test::make_hub();
  const sim::Control control = hub->control();
  auto held = hub->identities().lock_blocking();
  control->request_stop();
  const auto begin = std::chrono::steady_clock::now();
  auto thread = ServerThread::spawn(
      "simulation",
      [inputs = std::make_shared<SimulationInputs>(SimulationInputs{
           .world = open_db(dir), .hub = hub, .control = control})] { run_simulation(std::move(*inputs)); });
  ASSERT_TRUE(thread.has_value());
  EXPECT_TRUE(thread->join());
  const auto waited = std::chrono::steady_clock::now() - begin;
  EXPECT_GE(waited, kIdentityWait);
  EXPECT_LT(waited, kIdentityWait + std::chrono::seconds(5));
}

}  // namespace
}  // namespace ostrel_server::handle
