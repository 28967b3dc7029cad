// The presentation services over a real hub: who a burst, badge, sound or loop reaches, what the
// counts mean, the world clock, HUD values, operators and chat.

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <memory>
#include <thread>

#include "base/num.hpp"
#include "hub/hub.hpp"
#include "hub/init.hpp"
#include "hub/parts.hpp"
#include "hub/player_slot.hpp"
#include "proto/server_message.hpp"
#include "services/earshot.hpp"
#include "services/hud.hpp"
#include "services/sprayer.hpp"
#include "support/hub_fixture.hpp"
#include "support/hub_probe.hpp"

namespace ostrel_server::handle {
namespace {

using test::player;
using transport::endpoint::HubProbe;
using transport::endpoint::Shared;
namespace proto = ostrel_core::proto;
namespace particle = ostrel_core::particle;
namespace sound = ostrel_core::sound;

// Stands the player's feet at (x, y, z) blocks in `domain`; adds the player first when absent.
void stand(Shared& hub, std::uint8_t who, std::string domain, double x, double y, double z) {
  // The player is added before the lock below is taken and only when no chunk is known for them,
  // so a second call for the same player moves them instead of adding them again.
  if (!hub.player_chunk(player(who))) hub.add_player(player(who), transport::endpoint::kSpawn);
  // Held until the function returns, so another thread that reads the record under this lock sees
  // domain, chunk and local position change together.
  auto players = hub.players()->lock();
  auto it = (*players)->find(player(who));
  // A fatal check leaves only this helper; the calling test would run on with the player not
  // moved.
  ASSERT_NE(it, (*players)->end());
  auto& sim = it->second;
  sim.domain = std::move(domain);
  const double at[3] = {x, y, z};
  std::int32_t chunk[3];
  for (int a = 0; a < 3; ++a) {
    // Chunks are 16 blocks wide and the division is floored, not truncated, so negative
    // coordinates land in the chunk below: y = -3 gives chunk -1.
    chunk[a] = ostrel_core::num::saturate_floor<std::int32_t>(at[a] / 16.0);
    // The remainder is kept in thirds of a block, from 0 up to 48 within a chunk. For y = -3 in
    // chunk -1 it is (-3 + 16) * 3 = 39; for x = 5000 in chunk 312 it is (5000 - 4992) * 3 = 24.
    sim.local[a] = static_cast<float>((at[a] - 16.0 * chunk[a]) * 3.0);
  }
  sim.chunk = {chunk[0], chunk[1], chunk[2]};
}

// The names of the single messages waiting for the player, taken.
std::vector<std::string> taken(Shared& hub, std::uint8_t who) {
  // Taking empties the queue, so each call shows what arrived since the last one, in the order the
  // hub hands it back.
  std::vector<std::string> out;
  for (const auto& f : hub.take_entity_messages(player(who))) out.emplace_back(f.name());
  return out;
}

// The player field stays unset, which leaves the burst open to everyone in reach; tests that
// narrow it set that field afterwards.
particle::ParticleRequest burst_at(double x, float radius) {
  particle::ParticleRequest r;
  r.domain = "overworld";
  r.burst.pos = {x, 0.0, 0.0};
  r.radius = radius;
  return r;
}

// ---- Reach: the domain, the radius, the player narrowing -----------------------------------------

TEST(PresentationReach, DomainRadiusAndPlayerForBurstsSoundsAndLoops) {
  auto hub = test::make_hub();
  auto population = std::make_shared<ent::Guarded>();
  Sprayer sprayer(hub, population);
  Earshot earshot(hub);
  // Players 1 and 2 straddle the edge by a thousandth of a block, which pins the radius as
  // inclusive.
  stand(*hub, 1, "overworld", 10.0, 0.0, 0.0);  // exactly at a radius of 10
  stand(*hub, 2, "overworld", 10.001, 0.0, 0.0);
  stand(*hub, 3, "dun", 0.0, 0.0, 0.0);         // at the very point, in another domain
  // The distance is sqrt(3 * 3 + 4 * 4) = 5, with a negative y so that the reach test also has to
  // combine chunk and local position across a chunk border.
  stand(*hub, 4, "overworld", 0.0, -3.0, 4.0);  // 5 away

  // Two are counted, players 1 and 4. The queues are then taken one by one, because a right count
  // could still hide a burst sent to the wrong player.
  EXPECT_EQ(sprayer.emit(burst_at(0.0, 10.0f)), 2u);
  EXPECT_EQ(hub->take_particles(player(1)).size(), 1u);
  EXPECT_TRUE(hub->take_particles(player(2)).empty());
  EXPECT_TRUE(hub->take_particles(player(3)).empty());
  EXPECT_EQ(hub->take_particles(player(4)).size(), 1u);

  // Domain and position are left at their defaults, and the results match those of the burst: the
  // defaults place the sound in the overworld at the origin.
  sound::PlayRequest play;
  play.sound = "m:thud";
  play.radius = 10.0f;
  EXPECT_EQ(earshot.play(play), 2u);
  EXPECT_EQ(taken(*hub, 1), std::vector<std::string>{"PlaySound"});
  EXPECT_TRUE(taken(*hub, 2).empty());
  EXPECT_TRUE(taken(*hub, 3).empty());
  EXPECT_EQ(taken(*hub, 4), std::vector<std::string>{"PlaySound"});

  sound::LoopRequest loop;
  loop.id = "m:cave";
  loop.domain = "dun";
  loop.radius = 1.0f;
  // Player 3 is the one player in this domain. Player 4 would be out of this radius anyway, being
  // 5 blocks away.
  EXPECT_EQ(earshot.start_loop(loop), 1u);
  EXPECT_EQ(taken(*hub, 3), std::vector<std::string>{"StartSoundLoop"});
  EXPECT_TRUE(taken(*hub, 4).empty());

  // A radius of 0 reaches only a player standing exactly at the point.
  stand(*hub, 5, "overworld", 0.0, 0.0, 0.0);
  // Player 3 also stands at the origin, but in another domain, so the count stays at one.
  EXPECT_EQ(sprayer.emit(burst_at(0.0, 0.0f)), 1u);
  EXPECT_EQ(hub->take_particles(player(5)).size(), 1u);

  // Narrowed to one player: out of reach is 0, in reach 1, never another player.
  auto narrowed = burst_at(0.0, 10.0f);
  // Player 2 is 10.001 blocks away, so naming a player narrows the reach and does not replace the
  // radius check.
  narrowed.player = player(2);
  EXPECT_EQ(sprayer.emit(narrowed), 0u);
  narrowed.player = player(4);
  EXPECT_EQ(sprayer.emit(narrowed), 1u);
  // Player 1 was in reach of both narrowed bursts, and their queue was emptied earlier, so
  // anything found here would be a leak past the narrowing.
  EXPECT_TRUE(hub->take_particles(player(1)).empty());
  play.player = player(3);  // in reach of the coordinates but in another domain
  EXPECT_EQ(earshot.play(play), 0u);
  play.player = player(9);  // not in the world
  EXPECT_EQ(earshot.play(play), 0u);
}

TEST(PresentationReach, EverywhereLoopsStopsAndTellAllIgnorePlace) {
  auto hub = test::make_hub();
  Earshot earshot(hub);
  stand(*hub, 1, "overworld", 0.0, 0.0, 0.0);
  stand(*hub, 2, "dun", 5000.0, 0.0, 0.0);
  sound::LoopRequest loop;
  loop.id = "m:rain";
  loop.everywhere = true;
  // A loop tied to its place with radius 0 could not reach player 2, who is 5000 blocks away in
  // another domain. Being told anyway shows that the flag overrides both checks.
  loop.radius = 0.0f;
  EXPECT_EQ(earshot.start_loop(loop), 2u);
  // Narrowing still holds for a loop that plays everywhere: player 2 ends up with two starts and
  // player 1 with one.
  loop.player = player(2);
  EXPECT_EQ(earshot.start_loop(loop), 1u);
  EXPECT_EQ(taken(*hub, 1), std::vector<std::string>{"StartSoundLoop"});
  EXPECT_EQ(taken(*hub, 2), (std::vector<std::string>{"StartSoundLoop", "StartSoundLoop"}));
  // A stop carries no place at all, so without a named player it goes to both, whatever their
  // domain.
  EXPECT_EQ(earshot.stop_loop({.id = "m:rain", .fade_ticks = 20, .player = std::nullopt}), 2u);
  EXPECT_EQ(earshot.stop_loop({.id = "m:rain", .fade_ticks = 0, .player = player(7)}), 0u);
  auto stop = hub->take_entity_messages(player(2));
  // Player 2's starts were taken above, so exactly the one stop is left; the check also guards the
  // index below.
  ASSERT_EQ(stop.size(), 1u);
  auto decoded = proto::decode_server_as<proto::server::StopSoundLoop>(stop[0]);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->id, "m:rain");
  EXPECT_EQ(decoded->fade_ticks, 20u);
}

// ---- What the counts mean ------------------------------------------------------------------------

TEST(PresentationCounts, OnlyWhatTheHubTookIsCounted) {
  auto hub = test::make_hub();
  auto population = std::make_shared<ent::Guarded>();
  Sprayer sprayer(hub, population);
  Earshot earshot(hub);
  stand(*hub, 1, "overworld", 0.0, 0.0, 0.0);
  stand(*hub, 2, "overworld", 1.0, 0.0, 0.0);
  const auto burst = burst_at(0.0, 32.0f);
  // These fill player 1's queue directly, past the sprayer, to one short of the limit. Player 2's
  // queue stays empty, so the two can be told apart by the counts that follow.
  for (std::size_t i = 0; i < transport::endpoint::kMaxBursts - 1; ++i)
    ASSERT_TRUE(outboxes_of(*hub).queue_particles(player(1), {}));
  EXPECT_EQ(sprayer.emit(burst), 2u);  // the 256th for player 1
  // Only player 1 is full. The burst still goes to player 2, so one full queue does not hold back
  // the others and the count drops from 2 to 1.
  EXPECT_EQ(sprayer.emit(burst), 1u);  // the 257th is refused
  EXPECT_EQ(hub->take_particles(player(1)).size(), transport::endpoint::kMaxBursts);
  EXPECT_EQ(sprayer.emit(burst), 2u);  // taken: queued again

  sound::PlayRequest play;
  play.sound = "m:thud";
  // Each round puts one sound in both queues, so both players reach the limit together.
  for (std::size_t i = 0; i < transport::endpoint::kMaxSingleMessages; ++i) {
    ASSERT_EQ(earshot.play(play), 2u) << i;
  }
  EXPECT_EQ(earshot.play(play), 0u);  // the 257th waiting for each
  // A different kind of message is refused as well: the limit is on the waiting single messages
  // together, not on each kind.
  EXPECT_EQ(earshot.tell_all(proto::server::TimeOfDay{0.5f}, std::nullopt), 0u);
  EXPECT_EQ(hub->take_entity_messages(player(1)).size(), transport::endpoint::kMaxSingleMessages);
  EXPECT_EQ(earshot.play(play), 1u);  // player 1 emptied, player 2 still full
}

TEST(PresentationCounts, PoisonedLocksGiveZero) {
  // Every round builds its own hub, so exactly one lock is poisoned at a time and its effect can
  // be read alone.
  for (auto lock : {HubProbe::Lock::Players, HubProbe::Lock::EntityMessages, HubProbe::Lock::Particles}) {
    SCOPED_TRACE(static_cast<int>(lock));
    auto hub = test::make_hub();
    Sprayer sprayer(hub, std::make_shared<ent::Guarded>());
    Earshot earshot(hub);
    // Has to come before the poisoning, since it takes the players lock itself.
    stand(*hub, 1, "overworld", 0.0, 0.0, 0.0);
    HubProbe::poison(*hub, lock);
    sound::PlayRequest play;
    // Players is needed by both services, so both give 0. Poisoned EntityMessages stops the sound
    // but lets the burst through, and poisoned Particles does the reverse.
    EXPECT_EQ(sprayer.emit(burst_at(0.0, 32.0f)), lock == HubProbe::Lock::EntityMessages ? 1u : 0u);
    EXPECT_EQ(earshot.play(play), lock == HubProbe::Lock::Particles ? 1u : 0u);
  }
}

// ---- Badges --------------------------------------------------------------------------------------

TEST(Badges, OverLiveEntitiesOnlyTheLatestPerEntityAndAtMost64) {
  auto hub = test::make_hub();
  auto population = std::make_shared<ent::Guarded>();
  Sprayer sprayer(hub, population);
  stand(*hub, 1, "overworld", 0.0, 0.0, 0.0);
  stand(*hub, 2, "dun", 0.0, 0.0, 0.0);
  auto spawn_at = [&](double x, std::string_view domain = "overworld") {
    ent::Entity e;
    e.transform = ostrel_core::ent::component::Transform::from_world(x, 0.0, 0.0);
    // One write guard covers the spawn and the change of domain, so nobody reading the population
    // sees the entity in the wrong domain in between. It ends with the lambda, before the sprayer
    // is called.
    auto pop = population->write();
    const auto id = (*pop)->spawn(e);
    if (domain != "overworld") (*pop)->set_domain(id, domain);
    return id.value;
  };
  // The radius stays at its default, which the positions below show to lie between 3 and 40
  // blocks.
  auto badge = [](std::uint64_t entity, std::uint8_t count) {
    particle::BadgeRequest r;
    r.badge.entity = entity;
    r.badge.count = count;
    return r;
  };
  const auto near = spawn_at(3.0);
  EXPECT_EQ(sprayer.show_over(badge(near, 1)), 1u);
  // Counted although it only replaces the first badge: the count says how many players' queues
  // took it, not how many badges will be shown.
  EXPECT_EQ(sprayer.show_over(badge(near, 5)), 1u);
  auto waiting = hub->take_badges(player(1));
  ASSERT_EQ(waiting.size(), 1u);  // one ShowBadge, the later
  EXPECT_EQ(waiting[0].count, 5);
  EXPECT_TRUE(hub->take_badges(player(2)).empty());

  // Out of the radius, in another domain, gone, or a reused slot: nobody.
  const auto far = spawn_at(40.0);
  EXPECT_EQ(sprayer.show_over(badge(far, 1)), 0u);
  const auto below = spawn_at(1.0, "dun");
  // The one reached is player 2, who is in that domain; player 1 stands at the same coordinates in
  // the overworld and gets nothing.
  EXPECT_EQ(sprayer.show_over(badge(below, 1)), 1u);
  EXPECT_EQ(hub->take_badges(player(2)).size(), 1u);
  { (*population->write())->despawn(ent::EntityId{near}); }
  EXPECT_EQ(sprayer.show_over(badge(near, 1)), 0u);
  const auto reused = spawn_at(3.0);
  // The new entity sits in the freed slot with the same index, yet the old id still reaches
  // nobody. A match on the index alone would hang the badge on the wrong entity.
  EXPECT_EQ(ent::EntityId{reused}.index(), ent::EntityId{near}.index());
  EXPECT_EQ(sprayer.show_over(badge(near, 1)), 0u);
  EXPECT_EQ(sprayer.show_over(badge(reused, 1)), 1u);
  EXPECT_EQ(sprayer.show_over(badge(1ull << 40, 1)), 0u);  // never existed

  // 64 entities wait at most per player; the latest for one of them still replaces its badge.
  hub->take_badges(player(1));
  // The badge for the reused slot was taken just before, otherwise it would hold one of the 64
  // places and the loop would fail on its last entity.
  std::vector<std::uint64_t> crowd;
  for (int i = 0; i < 65; ++i) crowd.push_back(spawn_at(0.5));
  for (int i = 0; i < 64; ++i) ASSERT_EQ(sprayer.show_over(badge(crowd[i], 1)), 1u) << i;
  EXPECT_EQ(sprayer.show_over(badge(crowd[64], 1)), 0u);
  // Entity 0 already has a badge waiting, so this needs no free place and is accepted where the
  // 65th entity was refused.
  EXPECT_EQ(sprayer.show_over(badge(crowd[0], 2)), 1u);
  EXPECT_EQ(hub->take_badges(player(1)).size(), 64u);
}

// ---- The world clock ----------------------------------------------------------------------------

TEST(WorldClock, WrapsIntoTheDayAndTellsEveryPlayerAtOnce) {
  transport::endpoint::HubInit init;
  init.day_length = 24000;
  auto hub = test::make_hub(std::move(init));
  Earshot earshot(hub);
  stand(*hub, 1, "overworld", 0.0, 0.0, 0.0);
  stand(*hub, 2, "dun", 900.0, 0.0, 0.0);
  const float kNaN = std::numeric_limits<float>::quiet_NaN();
  const float kInf = std::numeric_limits<float>::infinity();
  struct Case {
    float t;
    bool answer;
    std::uint64_t counter;
  };
  // The order matters: a refused value must leave the counter as it was, so NaN and infinity
  // expect the 6000 left by -1.75. That one wraps up by two days to 0.25, and 0.25 * 24000 = 6000.
  // The value 3e9 is a whole number of days, hence 0, and is too large for a 32-bit signed
  // integer.
  const Case cases[] = {{0.25f, true, 6000}, {1.25f, true, 6000}, {-0.25f, true, 18000}, {-0.0f, true, 0},
                        {1.0f, true, 0},     {0.5f, true, 12000}, {-1.75f, true, 6000},  {kNaN, false, 6000},
                        {kInf, false, 6000}, {3e9f, true, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.t);
    EXPECT_EQ(earshot.set_time_of_day(c.t), c.answer);
    EXPECT_EQ(hub->time_of_day(), c.counter);
    // Taking in every round keeps the queues empty, so one message after an accepted value and
    // none after a refused one can be checked exactly.
    for (std::uint8_t who : {1, 2}) {
      auto sent = hub->take_entity_messages(player(who));
      ASSERT_EQ(sent.size(), c.answer ? 1u : 0u);
      if (c.answer) {
        auto fraction = proto::decode_server_as<proto::server::TimeOfDay>(sent[0]);
        ASSERT_TRUE(fraction);
        // Players are told the wrapped fraction, not the raw input: setting 1.25 sends 6000 /
        // 24000 = 0.25. Exact comparison works because the fractions here are quarters of a day.
        EXPECT_EQ(fraction->fraction, static_cast<float>(c.counter) / 24000.0f);
      }
    }
  }
  earshot.set_time_of_day(0.25f);
  EXPECT_EQ(earshot.time_of_day(), 0.25f);

  // Built without a day length: setting the time is refused, reading it gives 0, and nobody is
  // told.
  auto dayless = test::make_hub();
  Earshot none(dayless);
  stand(*dayless, 1, "overworld", 0.0, 0.0, 0.0);
  EXPECT_FALSE(none.set_time_of_day(0.5f));
  EXPECT_EQ(none.time_of_day(), 0.0f);
  EXPECT_TRUE(dayless->take_entity_messages(player(1)).empty());
}

// ---- HUD values, operators, chat ------------------------------------------------------------------

TEST(HudShared, ValuesOperatorsAndChatThroughTheHub) {
  transport::endpoint::HubInit init;
  init.operators = {player(9)};
  auto hub = test::make_hub(std::move(init));
  hud::Shared service(hub);
  using ostrel_core::hud::state::Number;
  const ostrel_core::hud::state::ValueSet set{{"hp", Number{3.0}}};

  EXPECT_FALSE(service.set_hud("m", player(1), set));  // offline: dropped
  EXPECT_FALSE(service.chat_to(player(1), "hi"));
  // The slot must stay in a named variable, because the player counts as online while it lives.
  auto slot = transport::endpoint::PlayerSlot::claim(hub, player(1), "ann");
  // Empty right after joining, so the set refused while the player was offline was not kept for
  // later.
  EXPECT_TRUE(hub->unsent_hud_values(player(1)).empty());

  EXPECT_TRUE(service.set_hud("m", player(1), set));
  EXPECT_TRUE(service.set_hud("m", player(1), set));
  EXPECT_TRUE(service.set_hud("n", player(1), {}));
  auto sent = hub->unsent_hud_values(player(1));
  // The empty set from "n" counts as well: a mod's first set is sent even when it holds no values.
  ASSERT_EQ(sent.size(), 2u);  // equal sets: one HudValues; each mod its own slot
  EXPECT_EQ(sent[0].slot, "m");
  EXPECT_EQ(sent[1].slot, "n");
  // Still answers true, but the set equals the one already handed out, so nothing new waits.
  EXPECT_TRUE(service.set_hud("m", player(1), set));
  EXPECT_TRUE(hub->unsent_hud_values(player(1)).empty());

  EXPECT_TRUE(service.is_operator(player(9)));  // away, still an operator
  EXPECT_FALSE(service.is_operator(player(1)));

  EXPECT_TRUE(service.chat_to(player(1), "hello"));
  // Taking also empties the notices, so the loop below starts from zero and fills them exactly to
  // the limit.
  EXPECT_EQ(hub->take_notices(player(1)), std::vector<std::string>{"hello"});
  for (std::size_t i = 0; i < transport::endpoint::kMaxNotices; ++i)
    ASSERT_TRUE(service.chat_to(player(1), "x"));
  EXPECT_FALSE(service.chat_to(player(1), "one too many"));
}

// ---- Threads ------------------------------------------------------------------------------------

// The simulation thread plays, loops, sprays and hangs badges while connection tasks take what
// waits, an entity thread spawns and despawns, and a fifth player comes and goes. Each narrowed
// play and burst counted was taken by its player's task, and no more; a badge counted may be
// replaced by a later one for its entity before it is taken; nothing waits for the player who left.
TEST(PresentationStress, SprayerAndEarshotAgainstTakersEntityChangesAndLeavers) {
  auto hub = test::make_hub();
  auto population = std::make_shared<ent::Guarded>();
  Sprayer sprayer(hub, population);
  Earshot earshot(hub);
  constexpr int kStaying = 4;
  constexpr int kRounds = 2000;
  constexpr std::uint8_t kLeaver = 9;
  for (std::uint8_t n = 1; n <= kStaying; ++n) stand(*hub, n, "overworld", 0.0, 0.0, 0.0);
  auto spawn_at = [&](double x) {
    ent::Entity e;
    e.transform = ostrel_core::ent::component::Transform::from_world(x, 0.0, 0.0);
    return (*population->write())->spawn(e).value;
  };
  const std::uint64_t anchor = spawn_at(1.0);
  // Holds the id of an entity that is replaced over and over, while the anchor lives through the
  // whole test.
  std::atomic<std::uint64_t> churned{spawn_at(2.0)};

  std::atomic<bool> done{false};
  std::atomic<std::uint64_t> narrow_sounds{0}, narrow_bursts{0}, badges{0};
  auto take = [&](std::uint8_t n) {
    for (const auto& f : hub->take_entity_messages(player(n))) {
      // Narrowed and broad traffic share the queues, so they are told apart by content: sounds by
      // name, bursts by a count of 1 against 2. Loop messages fail to decode as a sound and are
      // skipped.
      if (auto play = proto::decode_server_as<proto::server::PlaySound>(f); play && play->sound == "m:one") {
        ++narrow_sounds;
      }
    }
    for (const auto& b : hub->take_particles(player(n))) narrow_bursts += b.count == 1 ? 1 : 0;
    badges += hub->take_badges(player(n)).size();
  };
  std::vector<std::thread> threads;
  for (std::uint8_t n = 1; n <= kStaying; ++n) {
    threads.emplace_back([&, n] {
      while (!done.load()) take(n);
      // One more take after the flag is seen. The flag is set after the last send, so this
      // collects whatever arrived since the previous take.
      take(n);
    });
  }
  threads.emplace_back([&] {
    while (!done.load()) {
      const std::uint64_t next = spawn_at(2.0);
      // The new id is published before the old entity goes. The main thread may still hold the old
      // id, in which case its badge simply reaches nobody.
      const std::uint64_t old = churned.exchange(next);
      (*population->write())->despawn(ent::EntityId{old});
    }
  });
  threads.emplace_back([&] {
    while (!done.load()) {
      stand(*hub, kLeaver, "overworld", 0.0, 0.0, 0.0);
      // Each pass ends with the removal, so once this thread is joined the leaver is gone.
      HubProbe::remove_player(*hub, player(kLeaver));
    }
  });

  std::uint64_t told_sounds = 0, told_bursts = 0, told_badges = 0;
  for (int i = 0; i < kRounds; ++i) {
    // Goes round the staying players: rounds 0 to 3 name players 1 to 4 and round 4 starts again,
    // 500 rounds each.
    const auto who = player(static_cast<std::uint8_t>(1 + i % kStaying));
    sound::PlayRequest one;
    one.sound = "m:one";
    one.player = who;
    told_sounds += earshot.play(one);
    particle::ParticleRequest burst = burst_at(0.0, 32.0f);
    burst.burst.count = 1;
    burst.player = who;
    told_bursts += sprayer.emit(burst);
    particle::BadgeRequest badge;
    badge.badge.entity = anchor;
    badge.player = who;
    told_badges += sprayer.show_over(badge);

    // Broad ones reach the staying players and perhaps the leaver.
    sound::PlayRequest all;
    all.sound = "m:all";
    // An upper bound only: the leaver may or may not be present, and a full queue drops out of the
    // count.
    EXPECT_LE(earshot.play(all), kStaying + 1u);
    burst.player.reset();
    burst.burst.count = 2;
    EXPECT_LE(sprayer.emit(burst), kStaying + 1u);
    badge.badge.entity = churned.load();
    badge.player.reset();
    told_badges += sprayer.show_over(badge);
    sound::LoopRequest loop;
    loop.id = "m:wind";
    loop.everywhere = i % 2 == 0;
    EXPECT_LE(earshot.start_loop(loop), kStaying + 1u);
    EXPECT_LE(earshot.stop_loop({.id = "m:wind", .fade_ticks = 0, .player = std::nullopt}), kStaying + 1u);
  }
  done = true;
  // The threads use locals of this test by reference and still add to the counters, so the totals
  // are read after all have ended.
  for (auto& t : threads) t.join();

  // Equality holds even if a queue was full at times, since a refused message is not counted by
  // the sender either.
  EXPECT_EQ(narrow_sounds.load(), told_sounds);
  EXPECT_EQ(narrow_bursts.load(), told_bursts);
  EXPECT_LE(badges.load(), told_badges);
  // Without these, the comparisons above would also pass if nothing had been delivered.
  EXPECT_GT(told_sounds, 0u);
  EXPECT_GT(badges.load(), 0u);
  // The leaver's last removal took whatever was queued for it.
  EXPECT_TRUE(hub->take_entity_messages(player(kLeaver)).empty());
  EXPECT_TRUE(hub->take_particles(player(kLeaver)).empty());
  EXPECT_TRUE(hub->take_badges(player(kLeaver)).empty());
}

}  // namespace
}  // namespace ostrel_server::handle
