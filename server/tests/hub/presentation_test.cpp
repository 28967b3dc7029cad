/*
 * Checks what the hub keeps for a player about the sky, clouds and HUD, and when it hands a value
 * out. The tests set values on a fresh hub and read them back through the unsent calls, which take
 * a value as they return it, so a second poll comes back empty until something changes. The order
 * of sets and polls is therefore what each case is about. Forgets, leaves and poisoned locks are
 * driven through HubProbe, and the last tests tie a value's life to the player's stay.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "hub/hub.hpp"
#include "proto/server.hpp"
#include "support/hub_fixture.hpp"
#include "support/hub_probe.hpp"

namespace ostrel_server::transport::endpoint {
namespace {

using test::make_hub;
using test::player;
namespace proto = ostrel_core::proto;
namespace atmosphere = ostrel_core::atmosphere;
using ostrel_core::hud::state::Bool;
using ostrel_core::hud::state::Number;
using ostrel_core::hud::state::Text;

// Just the intensity is given, so two bows in these tests differ by that number alone and equality
// turns on it.
atmosphere::Rainbow bow(float intensity) { return {.intensity = intensity}; }

// The rainbow each poll hands out, or "-" for no message.
std::optional<std::optional<atmosphere::Rainbow>> poll(Shared& hub) {
  auto m = hub.unsent_rainbow(player(1));
  // The outer optional says whether a message came, the inner one whether it carries a rainbow. A
  // message that says there is no rainbow is thus an engaged outer with an empty inner, and is not
  // mistaken for silence.
  if (!m) return std::nullopt;
  return m->rainbow;
}

// A round is some sets and then one poll. In "A, poll, B, A, poll" the first poll takes 0.1, then
// 0.2 and 0.1 are set, and the last poll still yields 0.1 although that is what was sent before:
// once B has marked the value as changed, going back to A does not undo it.
TEST(HubPresentation, TheLatestValueOnceAndOnlyWhenChanged) {
  using Steps = std::vector<std::optional<atmosphere::Rainbow>>;  // sets, then one poll
  struct Case {
    const char* name;
    std::vector<Steps> rounds;
    // A bare nullopt here means no message; the absent case has to spell out an empty inner
    // optional to expect a message without a rainbow.
    std::optional<std::optional<atmosphere::Rainbow>> last_poll;
  };
  const Case cases[] = {
      {"A, B: B", {{bow(0.1f), bow(0.2f)}}, bow(0.2f)},
      {"A twice: once", {{bow(0.1f), bow(0.1f)}}, bow(0.1f)},
      {"A, poll, A: nothing", {{bow(0.1f)}, {bow(0.1f)}}, std::nullopt},
      {"A, poll, B, A, poll: A", {{bow(0.1f)}, {bow(0.2f), bow(0.1f)}}, bow(0.1f)},
      {"absent, poll: absent", {{std::nullopt}}, std::optional<atmosphere::Rainbow>()},
      {"absent, poll, absent: nothing", {{std::nullopt}, {std::nullopt}}, std::nullopt},
      {"0.0 then -0.0 after a poll: equal", {{bow(0.0f)}, {bow(-0.0f)}}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto hub = make_hub();
    hub->add_player(player(1), kSpawn);
    std::optional<std::optional<atmosphere::Rainbow>> got;
    for (const auto& round : c.rounds) {
      for (const auto& v : round) hub->set_rainbow(player(1), v);
      // Overwritten each round, so the earlier polls matter only because they mark their values as
      // sent.
      got = poll(*hub);
    }
    EXPECT_EQ(got, c.last_poll);
    EXPECT_FALSE(poll(*hub));  // handed out once
  }
}

// NaN is unequal to itself, so setting the same record again is a change and is delivered again.
// The second round is the one that tells: a plain number set twice would give nothing there.
TEST(HubPresentation, ARecordHoldingANaNAlwaysCountsAsChanged) {
  auto hub = make_hub();
  hub->add_player(player(1), kSpawn);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  for (int i = 0; i < 2; ++i) {
    hub->set_rainbow(player(1), bow(nan));
    auto got = poll(*hub);
    ASSERT_TRUE(got);
    // Asked with isnan, since comparing the record with an equal-looking one would fail for the
    // same reason.
    EXPECT_TRUE(std::isnan((*got)->intensity));
  }
}

// The same default modifier is set before and after the forget. It comes out the second time too,
// so the forget drops the value that a set is compared with; if that stayed, the second set would
// count as unchanged.
TEST(HubPresentation, NoValueNoMessageAndForgetStartsAfresh) {
  auto hub = make_hub();
  hub->add_player(player(1), kSpawn);
  EXPECT_FALSE(hub->unsent_sky_modifier(player(1)));
  hub->set_sky_modifier(player(1), atmosphere::SkyModifier{});
  EXPECT_TRUE(hub->unsent_sky_modifier(player(1)));
  HubProbe::presentation(*hub).forget_sky_modifier(player(1));
  EXPECT_FALSE(hub->unsent_sky_modifier(player(1)));
  hub->set_sky_modifier(player(1), atmosphere::SkyModifier{});
  EXPECT_TRUE(hub->unsent_sky_modifier(player(1)));  // a fresh slot is delivered once
}

// Five kinds are set and none is polled, so each has something unsent when the clouds are
// forgotten. The empty answers then come from the forget, and the three others show that it
// reached no further.
TEST(HubPresentation, ForgettingCloudsTakesTheMapAndNothingElse) {
  auto hub = make_hub();
  hub->add_player(player(1), kSpawn);
  hub->set_clouds(player(1), atmosphere::Clouds{});
  // The lists hold size times size entries: one here, four for the size of 2 in the compare test
  // below.
  hub->set_cloud_map(player(1), atmosphere::CloudMap{.size = 1, .cover = {9}, .darkness = {0}});
  hub->set_rainbow(player(1), bow(1));
  hub->set_precipitation(player(1), atmosphere::Precipitation{});
  hub->set_sky_modifier(player(1), atmosphere::SkyModifier{});
  HubProbe::presentation(*hub).forget_clouds(player(1));
  EXPECT_FALSE(hub->unsent_clouds(player(1)));
  EXPECT_FALSE(hub->unsent_cloud_map(player(1)));
  EXPECT_TRUE(hub->unsent_rainbow(player(1)));
  EXPECT_TRUE(hub->unsent_precipitation(player(1)));
  EXPECT_TRUE(hub->unsent_sky_modifier(player(1)));
}

// The second set is equal and gives nothing; the third differs in one byte and sends the whole map
// again.
TEST(HubPresentation, CloudMapsCompareByEveryByte) {
  auto hub = make_hub();
  hub->add_player(player(1), kSpawn);
  atmosphere::CloudMap map{
      .origin = {1, 2}, .cell = 8, .size = 2, .cover = {1, 2, 3, 4}, .darkness = {0, 0, 0, 0}};
  hub->set_cloud_map(player(1), map);
  auto first = hub->unsent_cloud_map(player(1));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->map, map);  // a full copy
  hub->set_cloud_map(player(1), map);
  EXPECT_FALSE(hub->unsent_cloud_map(player(1)));
  // The last entry of the last list, so a compare that stopped at the origin, the size or the
  // cover would miss it.
  map.darkness[3] = 1;
  hub->set_cloud_map(player(1), map);
  auto changed = hub->unsent_cloud_map(player(1));
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->map->darkness[3], 1);
}

// Reduces a poll to slot names and value names, in the order they come. It takes the values as any
// poll does, so a call whose result is dropped serves to mark everything as sent.
std::vector<std::pair<std::string, std::vector<std::string>>> hud_polls(Shared& hub) {
  std::vector<std::pair<std::string, std::vector<std::string>>> out;
  for (const auto& v : hub.unsent_hud_values(player(1))) {
    std::vector<std::string> names;
    for (const auto& [name, value] : v.values) names.push_back(name);
    out.emplace_back(v.slot, names);
  }
  return out;
}

using HudPolls = std::vector<std::pair<std::string, std::vector<std::string>>>;

// Slot b is set before a, and z is listed before a within it, so arrival order would give another
// result than the one expected.
TEST(HubPresentation, HudSlotsAndValuesComeOutInNameOrder) {
  auto hub = make_hub();
  hub->add_player(player(1), kSpawn);
  hub->set_hud_values(player(1), "b", {{"z", Number{1}}, {"a", Text{"t"}}});
  hub->set_hud_values(player(1), "a", {{"m", Bool{true}}});
  EXPECT_EQ(hud_polls(*hub), (HudPolls{{"a", {"m"}}, {"b", {"a", "z"}}}));
  EXPECT_TRUE(hud_polls(*hub).empty());
  hub->set_hud_values(player(1), "b", {{"z", Number{1}}, {"a", Text{"t"}}});  // unchanged
  hub->set_hud_values(player(1), "a", {{"m", Bool{false}}});
  EXPECT_EQ(hud_polls(*hub), (HudPolls{{"a", {"m"}}}));  // the other slot stays sent
}

// An empty list is a value of its own: it is delivered once with the slot's name and no entries,
// and an equal one after it is not. Going from x and y to x alone is a change, and only x comes
// out, so a set replaces the slot's list and does not merge into it.
TEST(HubPresentation, HudEmptyListsAndFewerEntries) {
  auto hub = make_hub();
  hub->add_player(player(1), kSpawn);
  hub->set_hud_values(player(1), "m", {});
  EXPECT_EQ(hud_polls(*hub), (HudPolls{{"m", {}}}));
  hub->set_hud_values(player(1), "m", {});
  EXPECT_TRUE(hud_polls(*hub).empty());
  hub->set_hud_values(player(1), "m", {{"x", Number{1}}, {"y", Bool{true}}});
  hud_polls(*hub);
  hub->set_hud_values(player(1), "m", {{"x", Number{1}}});
  EXPECT_EQ(hud_polls(*hub), (HudPolls{{"m", {"x"}}}));
  hub->set_hud_values(player(1), "m", {{"x", Number{0.0}}});
  // Marks 0.0 as sent, so that the -0.0 below is judged against it and not against the 1 before.
  hud_polls(*hub);
  hub->set_hud_values(player(1), "m", {{"x", Number{-0.0}}});  // numbers compare as numbers
  EXPECT_TRUE(hud_polls(*hub).empty());
  hub->set_hud_values(player(1), "m", {{"x", Text{"0"}}});  // another kind
  EXPECT_EQ(hud_polls(*hub).size(), 1u);
  HubProbe::presentation(*hub).forget_hud_values(player(1));
  EXPECT_TRUE(hud_polls(*hub).empty());
}

// Nothing is polled before the leave, so the empty answers come from the removal. The empty HUD
// list counts as a value here too, as it would be delivered.
TEST(HubPresentation, RemovingAPlayerForgetsEveryKind) {
  auto hub = make_hub();
  hub->add_player(player(1), kSpawn);
  hub->set_hud_values(player(1), "m", {});
  hub->set_rainbow(player(1), bow(1));
  hub->set_clouds(player(1), atmosphere::Clouds{});
  HubProbe::remove_player(*hub, player(1));
  EXPECT_TRUE(hud_polls(*hub).empty());
  EXPECT_FALSE(hub->unsent_rainbow(player(1)));
  EXPECT_FALSE(hub->unsent_clouds(player(1)));
}

// A player's records live from the join to the leave: a set for anyone else is dropped and
// answers false, so one that lands after a leave leaves nothing to send stale at the next join;
// a forget clears a value and keeps the record.
TEST(HubPresentation, OnlyAPresentPlayerIsKeptAValueAndAReturnFindsNoneStale) {
  auto hub = make_hub();
  const auto p = player(2);
  // One kind of value as two closures over the same hub and player, so that one sequence of joins
  // and leaves runs for every kind.
  struct Kind {
    const char* name;
    std::function<bool()> set;
    // Asking takes the value: a true answer also marks it as sent.
    std::function<bool()> unsent;
  };
  const Kind kinds[] = {
      {"sky modifier", [&] { return hub->set_sky_modifier(p, atmosphere::SkyModifier{}); },
       [&] { return hub->unsent_sky_modifier(p).has_value(); }},
      {"precipitation", [&] { return hub->set_precipitation(p, atmosphere::Precipitation{}); },
       [&] { return hub->unsent_precipitation(p).has_value(); }},
      {"rainbow", [&] { return hub->set_rainbow(p, bow(1)); },
       [&] { return hub->unsent_rainbow(p).has_value(); }},
      {"clouds", [&] { return hub->set_clouds(p, atmosphere::Clouds{}); },
       [&] { return hub->unsent_clouds(p).has_value(); }},
      {"cloud map",
       [&] { return hub->set_cloud_map(p, atmosphere::CloudMap{.size = 1, .cover = {9}, .darkness = {0}}); },
       [&] { return hub->unsent_cloud_map(p).has_value(); }},
      {"hud",
       [&] {
         return hub->set_hud_values(p, "m", {{"x", Number{1}}});
       },
       [&] { return !hub->unsent_hud_values(p).empty(); }},
  };
  for (const auto& k : kinds) {
    SCOPED_TRACE(k.name);
    EXPECT_FALSE(k.set());  // never joined
    hub->add_player(p, kSpawn);
    EXPECT_FALSE(k.unsent());  // a new record has nothing to send
    EXPECT_TRUE(k.set());
    EXPECT_TRUE(k.unsent());
    // An equal value still answers true. The answer says that the player has a record, not that
    // something changed.
    EXPECT_TRUE(k.set());
    HubProbe::remove_player(*hub, p);
    EXPECT_FALSE(k.set());  // a leave came between the caller's look and its set
    hub->add_player(p, kSpawn);
    EXPECT_FALSE(k.unsent());
    // The hub is shared by all kinds, so the player must be gone again before the next kind's
    // first set, which expects nobody joined.
    HubProbe::remove_player(*hub, p);
  }
  hub->add_player(p, kSpawn);
  hub->set_rainbow(p, bow(1));
  HubProbe::presentation(*hub).forget_rainbow(p);
  EXPECT_FALSE(hub->unsent_rainbow(p));
  EXPECT_TRUE(hub->set_rainbow(p, bow(1)));  // the record stays
  EXPECT_TRUE(hub->unsent_rainbow(p));
}

// Each kind has a lock of its own, so poisoning one silences that kind alone. The player joins
// first; without a record the clouds would be empty for another reason.
TEST(HubPresentation, APoisonedKindDropsAndAnswersNothingWhileOthersWork) {
  auto hub = make_hub();
  hub->add_player(player(1), kSpawn);
  HubProbe::poison(*hub, HubProbe::Lock::Clouds);
  hub->set_clouds(player(1), atmosphere::Clouds{});
  EXPECT_FALSE(hub->unsent_clouds(player(1)));
  // There is no result to check: the call has to come back without throwing although the lock is
  // poisoned.
  HubProbe::presentation(*hub).forget_clouds(player(1));
  hub->set_rainbow(player(1), bow(1));
  EXPECT_TRUE(hub->unsent_rainbow(player(1)));
  HubProbe::poison(*hub, HubProbe::Lock::Hud);
  hub->set_hud_values(player(1), "m", {});
  EXPECT_TRUE(hud_polls(*hub).empty());
}

}  // namespace
}  // namespace ostrel_server::transport::endpoint
