/*
 * Checks how a tick settles work on domains that was asked for between ticks. Creating, destroying
 * or giving a sky to a domain takes effect or reaches the database when the harness runs a tick,
 * so each test makes its requests, ticks, then looks at live state, stored records or log lines.
 * What runs before the records are stored is saved in the same tick, and what runs after waits for
 * the next. The last test follows messages to a player through the same ticks.
 */
#include "sim/domain_phase.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "entities/access.hpp"
#include "fluid/ponds.hpp"
#include "hub/hub.hpp"
#include "hub/player_slot.hpp"
#include "light/lights.hpp"
#include "persist/rows/domain_store.hpp"
#include "proto/server.hpp"
#include "sim/setup.hpp"
#include "sim/tick.hpp"
#include "support/hub_fixture.hpp"
#include "support/test_world.hpp"
#include "support/tick_harness.hpp"
#include "world/chunk.hpp"
#include "world/domains.hpp"
#include "world/world.hpp"

namespace ostrel_server::sim {
namespace {

namespace store = ostrel_core::domain_store;
namespace server = ostrel_core::proto::server;
using ostrel_core::storage::Value;
using test::TickHarness;
using test::TickSetup;
using transport::endpoint::PlayerSlot;

// "keeper" sets the overworld's sky from its tick hook when asked, and from its chat hook.
constexpr const char* kKeeper = R"(
local SKY = {keyframes = {{time = 0.5, intensity = 1, sky = {0.4, 0.6, 1}, sun = {1, 1, 1}}}}
game.register_on_tick(function()
  if game.storage.get('sky_on_tick') then
    game.storage.set('sky_on_tick', nil)
    game.set_domain_sky('overworld', SKY)
  end
end)
game.register_on_chat(function() game.set_domain_sky('overworld', SKY) end)
)";

// Registers "inst" as an instanced domain, from which the tests create their instances. The keeper
// mod is loaded just for the sky test, so no script touches the skies elsewhere.
TickSetup with_instances(bool mods = false) {
  TickSetup setup;
  ostrel_core::domain::Spec t;
  t.instanced = true;
  setup.domains = {{"inst", t}};
  if (mods) setup.mods = {{"keeper", kKeeper}};
  return setup;
}

// Counts the records in the world's database, not the live domains, so that a test can tell an
// instance that exists from one that has been stored.
std::size_t stored_instances(TickHarness& h) {
  return h.with_world([](world::World& w) { return store::domain_instances(w.db())->items.size(); });
}
std::size_t stored_skies(TickHarness& h) {
  return h.with_world([](world::World& w) { return store::domain_skies(w.db())->items.size(); });
}

// Spells out the whole log line, so a wrong domain, body count or player count gives zero matches
// instead of a near miss.
int warnings(const test::LogLines& logs, const std::string& domain, int bodies, int players) {
  return logs.count(
      "WARN ostrel_server::domains: a domain was not destroyed; something is still in it domain=\"" + domain +
      "\" bodies=" + std::to_string(bodies) + " players=" + std::to_string(players));
}

TEST(DomainPhase, AnOccupiedInstanceStaysAndAnEmptyOneGoesWithItsFluidAndLight) {
  TickHarness h(with_instances());
  auto& domains = *h.sim().world_side.domain_access;
  const auto full = domains.create("inst", "full");
  const auto empty = domains.create("inst", "empty");
  ASSERT_TRUE(full && empty);
  const auto ann = test::player(1);
  h.hub().add_player(ann, {0, 1, 0});
  h.tick(1);
  {
    // Puts the player straight into the instance, which makes it occupied. The braces release the
    // lock before the tick runs.
    auto players = h.hub().players()->lock();
    (*players)->at(ann).domain = *full;
  }
  h.with_world([&](world::World& w) {
    // Gives the instance a chunk to lose; without one, the check for no resident positions would
    // pass even if nothing had been removed.
    ASSERT_TRUE(w.adopt_generated(*empty, {0, 0, 0}, ostrel_core::chunk::Chunk::filled({0, 0, 0}, 0), {})
                    .has_value());
  });
  (*h.sim().world_side.ponds->write())->of(*empty);
  (*h.sim().world_side.lights->write())->of(*empty);
  ASSERT_TRUE(domains.destroy(*full));
  ASSERT_TRUE(domains.destroy(*empty));
  // Still accepted, because destroy only queues: the instance exists until the tick. The tick then
  // meets two requests, removes the domain on the first and warns with zero bodies and players on
  // the second.
  ASSERT_TRUE(domains.destroy(*empty));
  test::plain_logs();
  test::LogLines logs;
  h.tick(2);
  EXPECT_EQ(warnings(logs, *full, 0, 1), 1);
  EXPECT_EQ(warnings(logs, *empty, 0, 0), 1);  // the second request finds it gone
  EXPECT_TRUE(domains.exists(*full));
  EXPECT_FALSE(domains.exists(*empty));
  EXPECT_EQ((*h.sim().world_side.ponds->read())->find(*empty), nullptr);
  EXPECT_EQ((*h.sim().world_side.lights->read())->find(*empty), nullptr);
  EXPECT_TRUE(h.with_world([&](world::World& w) { return w.resident_positions(*empty).empty(); }));
  // Two were created; the one left is the occupied instance.
  EXPECT_EQ(stored_instances(h), 1u);  // stored in the same tick
}

TEST(DomainPhase, RegisteredOrUnknownIdsAreNeverQueued) {
  TickHarness h(with_instances());
  auto& domains = *h.sim().world_side.domain_access;
  EXPECT_FALSE(domains.destroy("overworld"));
  // "inst" is the registered domain itself, not an instance of it, so it is refused like the
  // overworld.
  EXPECT_FALSE(domains.destroy("inst"));
  EXPECT_FALSE(domains.destroy("inst/nothing"));
  test::plain_logs();
  test::LogLines logs;
  h.tick(1);
  EXPECT_TRUE(domains.exists("overworld"));
  // A queued request for an unknown id would have logged a warning in the tick, so silence shows
  // that nothing was queued.
  EXPECT_TRUE(logs.lines().empty());
}

TEST(DomainPhase, CreatingAnExistingInstanceRewritesTheRecords) {
  TickHarness h(with_instances());
  auto& domains = *h.sim().world_side.domain_access;
  ASSERT_TRUE(domains.create("inst", "a"));
  h.tick(1);
  EXPECT_EQ(stored_instances(h), 1u);
  // Empties the stored records behind the simulation's back while the instance lives on. The count
  // of one at the end can then come only from the second create causing a fresh write.
  h.with_world([](world::World& w) { ASSERT_TRUE(store::set_domain_instances(w.db(), {}).has_value()); });
  ASSERT_TRUE(domains.create("inst", "a"));
  h.tick(3);
  EXPECT_EQ(stored_instances(h), 1u);
}

TEST(DomainPhase, ASkySetAfterTheModsPhaseIsStoredOneTickLater) {
  TickHarness h(with_instances(true));
  const auto ann = test::player(1);
  auto hub = h.sim().hub;
  PlayerSlot a = PlayerSlot::claim(hub, ann, "ann");
  h.tick(1);
  // The keeper's tick hook clears this flag as it sets the sky, so the hook does nothing in ticks
  // 3 and 4 and cannot refill the records wiped below.
  h.sim().script_side.storage->set("keeper", "sky_on_tick", Value::boolean(true));
  h.tick(2);
  EXPECT_EQ(stored_skies(h), 1u);  // on_tick runs before the domain records are stored

  h.with_world([](world::World& w) { ASSERT_TRUE(store::set_domain_skies(w.db(), {}).has_value()); });
  ASSERT_TRUE(h.hub().queue_chat(ann, "hello"));
  h.tick(3);
  EXPECT_EQ(stored_skies(h), 0u);  // the chat hook runs after
  h.tick(4);
  EXPECT_EQ(stored_skies(h), 1u);
}

TEST(DomainPhase, SelectionsAndUnsentAbilitiesGoToTheirPlayers) {
  TickHarness h(with_instances());
  const auto ann = test::player(1);
  auto hub = h.sim().hub;
  PlayerSlot a = PlayerSlot::claim(hub, ann, "ann");
  // Messages are compared in encoded form, so a difference in any encoded field makes the count
  // zero.
  const auto abilities = ostrel_core::proto::encode(
      server::Abilities{{.fly = false, .speed = 1, .operator_fly = true, .sprint = true, .gravity = 1}});
  const auto slot_3 = ostrel_core::proto::encode(server::SlotSelected{3});
  h.tick(1);
  // Taking the messages empties the queue, so the second take holds just what tick 2 added.
  const auto first = h.hub().take_entity_messages(ann);
  EXPECT_EQ(std::count(first.begin(), first.end(), abilities), 1);
  ASSERT_TRUE(h.sim().script_side.entities->select_slot(ann, 3));
  h.tick(2);
  const auto second = h.hub().take_entity_messages(ann);
  EXPECT_EQ(std::count(second.begin(), second.end(), slot_3), 1);
  EXPECT_EQ(std::count(second.begin(), second.end(), abilities), 0);  // sent once while unchanged
}

}  // namespace
}  // namespace ostrel_server::sim
