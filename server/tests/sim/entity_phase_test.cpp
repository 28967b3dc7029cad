/*
 * Runs whole ticks and checks what happens to entities in them: which script steppers are called,
 * how the population moves, and how the ends of rides are reported. Mods leave their evidence as
 * storage keys, one new key per call, and the tests count those rows in the database. The number
 * given to the harness names a tick and is not a count of ticks, so tick(40) runs a single tick.
 */
#include "sim/entity_phase.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "entities/access.hpp"
#include "hub/hub.hpp"
#include "sim/tick.hpp"
#include "support/hub_fixture.hpp"
#include "support/test_world.hpp"
#include "support/tick_harness.hpp"
#include "world/chunk.hpp"
#include "world/world.hpp"

namespace ostrel_server::sim {
namespace {

using test::TickHarness;
using test::TickSetup;
using transport::endpoint::PlayerSim;

// The source decides which mod's stepper receives the entity. The height of 30 is the start
// against which the falling test measures.
ostrel_core::ent::Entity mob(std::string source) {
  ostrel_core::ent::Entity e;
  e.transform.chunk = {0, 0, 0};
  e.transform.local = {8.0f, 30.0f, 8.0f};
  e.collider = ostrel_core::phys::Shape{1.2f, 2.7f};
  e.source = std::move(source);
  return e;
}

// "zoo" counts the calls of its stepper per tick in its storage; "bad" fails in its own.
TickSetup steppers() {
  TickSetup setup;
  setup.mods = {
      {"zoo",
       "local n = 0 "
       "game.register_on_entity_step(function(id) n = n + 1 game.storage.set('step:' .. n, true) end)"},
      {"bad", "game.register_on_entity_step(function(id) error('stuck') end)"}};
  return setup;
}

TEST(EntitySteps, OnlyLiveEntitiesAreSteppedAndAFailingStepperIsNamed) {
  TickHarness h(steppers());
  h.tick(1);  // nothing live: no stepper runs
  const auto ann = test::player(1);
  h.hub().add_player(ann, {0, 1, 0});
  h.tick(2);  // only a body: it reaches no stepper
  // The write guard lives only as long as the if statement, so the population is free again when
  // the tick needs it.
  if (auto pop = h.sim().world_side.population->write()) {
    (*pop)->spawn(mob("zoo"));
    (*pop)->spawn(mob("bad"));
  }
  test::plain_logs();
  test::LogLines logs;
  h.tick(3);
  EXPECT_EQ(logs.count("ERROR ostrel_server::sim: entity step failed: "), 1);
  int named = 0;
  for (const auto& line : logs.lines()) {
    named += line.find("entity step failed: ") != std::string::npos &&
             line.find("mod_id=\"bad\"") != std::string::npos;
  }
  EXPECT_EQ(named, 1);
  h.tick(40);
  // One call in tick 3 and one in tick 40 make two rows. More would mean that zoo also stepped the
  // player's body or bad's entity; fewer, that bad's error stopped zoo.
  EXPECT_EQ(h.count_rows("SELECT count(*) FROM mod_storage WHERE mod_id = 'zoo' AND key LIKE 'step:%'"), 2);
}

TEST(EntitySteps, ThePopulationMovesEntitiesInEveryOccupiedDomain) {
  TickHarness h;
  h.with_world([](world::World& w) {
    ASSERT_TRUE(w.adopt_generated("overworld", {0, 0, 0}, ostrel_core::chunk::Chunk::filled({0, 0, 0}, 0), {})
                    .has_value());
  });
  ostrel_core::ent::EntityId id;
  // No player is added: the entity alone makes the overworld occupied.
  if (auto pop = h.sim().world_side.population->write()) id = (*pop)->spawn(mob("zoo"));
  h.tick(1);
  auto pop = h.sim().world_side.population->read();
  ASSERT_TRUE(pop);
  EXPECT_LT((*pop)->get(id)->transform.local[1], 30.0f);  // falling through air
}

TEST(EntitySteps, DismountsAreHeardInTheirOrderOnePerCall) {
  TickSetup setup;
  // Each key holds the call's number, the reason and the mount, so order and content can be read
  // from one row: "d:1:gone:77" is the first call.
  setup.mods = {{"ears",
                 "local n = 0 "
                 "game.register_on_dismount(function(e) n = n + 1 "
                 "  game.storage.set('d:' .. n .. ':' .. e.reason .. ':' .. e.entity, true) end)"}};
  TickHarness h(std::move(setup));
  const auto ann = test::player(1);
  const auto bob = test::player(2);
  for (const auto& p : {ann, bob}) h.hub().add_player(p, {0, 1, 0});
  h.tick(1);
  {
    // Rides are written directly and neither mount is ever spawned. Bob's would be found gone too
    // if his ride were not ended before the tick.
    auto hold = h.hub().players()->lock();
    ASSERT_TRUE(hold);
    (*hold)->at(ann).riding = mount::Ride{.domain = "overworld", .mount = {77}};
    (*hold)->at(bob).riding = mount::Ride{.domain = "overworld", .mount = {88}};
  }
  // A script ends bob's ride before the tick; ann's mount is gone, which the body phase finds.
  ASSERT_TRUE(h.sim().script_side.entities->dismount(bob));
  h.tick(2);
  h.tick(40);
  // Ann's loss is heard first although bob's dismount was requested earlier. A total of two after
  // another tick shows that neither is reported again.
  EXPECT_EQ(h.count_rows("SELECT count(*) FROM mod_storage WHERE key LIKE 'd:%'"), 2);
  EXPECT_EQ(h.count_rows("SELECT count(*) FROM mod_storage WHERE key = 'd:1:gone:77'"), 1);
  EXPECT_EQ(h.count_rows("SELECT count(*) FROM mod_storage WHERE key = 'd:2:dismount:88'"), 1);
}

}  // namespace
}  // namespace ostrel_server::sim
