/*
 * Checks which abilities the hub sends to players and how an abandoned transfer is logged. The
 * first two tests add players to a hub, change their records under the players lock and call
 * take_unsent_abilities, which returns the due entries and marks them as sent. A record therefore
 * has to change before that call, and a second call finds nothing until a mark is cleared. The
 * last test steps the harness's clock by hand.
 */
#include "sim/abilities.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>

#include "base/log_limit.hpp"
#include "hub/hub.hpp"
#include "hub/init.hpp"
#include "support/hub_fixture.hpp"
#include "support/test_world.hpp"
#include "support/tick_harness.hpp"

namespace ostrel_server::sim {
namespace {

using ostrel_core::proto::AbilitiesDef;

TEST(Abilities, StoredValuesAreSentWithinTheirLimitsAndOperatorsMayFly) {
  constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
  constexpr float kInf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* name;
    std::optional<AbilitiesDef> stored;
    bool op;
    AbilitiesDef sent;
  };
  // Fields a row leaves out take the struct's defaults. Finite speeds are held to 0..16 and
  // gravity to 0..4, but an infinite or NaN value becomes 1, not the nearer cap: speed 40 is sent
  // as 16, infinity as 1. Each field is held by itself, so minus_inf keeps its gravity of 2.
  // Flying is sent when fly is stored, or to an operator when operator_fly is on.
  const Case cases[] = {
      {"unset_player",
       std::nullopt,
       false,
       {.fly = false, .speed = 1, .operator_fly = true, .sprint = true, .gravity = 1}},
      {"unset_operator",
       std::nullopt,
       true,
       {.fly = true, .speed = 1, .operator_fly = true, .sprint = true, .gravity = 1}},
      {"over_the_caps", AbilitiesDef{.speed = 40, .gravity = 10}, false, {.speed = 16, .gravity = 4}},
      {"negative", AbilitiesDef{.speed = -1, .gravity = -0.5f}, false, {.speed = 0, .gravity = 0}},
      {"not_finite", AbilitiesDef{.speed = kInf, .gravity = kNaN}, false, {.speed = 1, .gravity = 1}},
      {"minus_inf", AbilitiesDef{.speed = -kInf, .gravity = 2}, false, {.speed = 1, .gravity = 2}},
      {"operator_fly_player",
       AbilitiesDef{.operator_fly = true},
       false,
       {.fly = false, .operator_fly = true}},
      {"operator_fly_operator",
       AbilitiesDef{.operator_fly = true},
       true,
       {.fly = true, .operator_fly = true}},
      {"no_operator_fly",
       AbilitiesDef{.operator_fly = false, .sprint = true},
       true,
       {.fly = false, .sprint = true}},
      {"fly_for_all", AbilitiesDef{.fly = true}, false, {.fly = true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    transport::endpoint::HubInit init;
    if (c.op) init.operators.insert(test::player(3));
    auto hub = test::make_hub(std::move(init));
    hub->add_player(test::player(3), {0, 1, 0});
    // Stored before the first take, which would otherwise send the unset values. The lock ends
    // with this statement, before the take needs the players.
    if (auto g = hub->players()->lock()) (*g)->at(test::player(3)).abilities = c.stored;
    const auto sent = take_unsent_abilities(*hub);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].player, test::player(3));
    EXPECT_EQ(sent[0].abilities, c.sent);
  }
}

TEST(Abilities, SentOncePerMarkInPlayerOrder) {
  auto hub = test::make_hub();
  // Joined out of order, so the 2, 5, 9 below cannot come from the order of joining.
  for (std::uint8_t p : {9, 2, 5}) hub->add_player(test::player(p), {0, 1, 0});
  auto first = take_unsent_abilities(*hub);
  ASSERT_EQ(first.size(), 3u);
  EXPECT_EQ(first[0].player, test::player(2));
  EXPECT_EQ(first[1].player, test::player(5));
  EXPECT_EQ(first[2].player, test::player(9));
  EXPECT_TRUE(take_unsent_abilities(*hub).empty());
  // A mod's change clears the mark: that player alone is sent again.
  if (auto g = hub->players()->lock()) (*g)->at(test::player(5)).abilities_sent = false;
  auto again = take_unsent_abilities(*hub);
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].player, test::player(5));
}

// A mod asking every tick for a minute for a transfer that is abandoned: the destination is
// named once, then at most once per 10 s; another destination has a limit of its own.
TEST(Abilities, AnAbandonedTransferNamesItsDestinationThroughItsLimit) {
  test::TickHarness h;
  test::plain_logs();
  test::LogLines logs;
  // 1200 ticks of 50 ms make the minute.
  for (int tick = 0; tick < 20 * 60; ++tick) {
    log_abandoned_transfer(h.sim().books, "m:moon", ostrel_core::persist::WorldError::no_voxels("m:moon"));
    ostrel_core::log::write_due_summaries();
    h.clock().at += std::chrono::milliseconds(50);
  }
  log_abandoned_transfer(h.sim().books, "m:mars", ostrel_core::persist::WorldError::no_voxels("m:mars"));
  // The first line for each of the two domains; the summaries are worded differently.
  EXPECT_EQ(logs.count("ERROR ostrel_server::handle: a transfer was abandoned: its destination could not be "
                       "reached: "),
            2);
  // The first line and at least one summary; the bound of 7 allows six summaries, one per 10 s.
  EXPECT_GE(logs.count("domain=\"m:moon\""), 2);
  EXPECT_LE(logs.count("domain=\"m:moon\""), 7);
  EXPECT_EQ(logs.count("domain=\"m:mars\""), 1);
}

}  // namespace
}  // namespace ostrel_server::sim
