#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "hub/hub.hpp"
#include "hub/parts.hpp"
#include "hub/player_slot.hpp"
#include "proto/server.hpp"
#include "support/hub_fixture.hpp"
#include "support/hub_probe.hpp"

namespace ostrel_server::transport::endpoint {
namespace {

using test::make_hub;
using test::player;
namespace proto = ostrel_core::proto;
using ostrel_core::particle::Badge;
using ostrel_core::particle::Burst;

TEST(HubParticles, At256BurstsTheNextIsRefusedUntilTheyAreTaken) {
  auto hub = make_hub();
  hub->add_player(player(1), kSpawn);
  for (std::uint16_t i = 0; i < kMaxBursts; ++i)
    ASSERT_TRUE(outboxes_of(*hub).queue_particles(player(1), Burst{.count = i}));
  EXPECT_FALSE(outboxes_of(*hub).queue_particles(player(1), Burst{.count = 999}));
  auto taken = hub->take_particles(player(1));
  ASSERT_EQ(taken.size(), kMaxBursts);
  EXPECT_EQ(taken.front().count, 0);
  EXPECT_EQ(taken.back().count, 255);
  EXPECT_TRUE(outboxes_of(*hub).queue_particles(player(1), Burst{}));
  EXPECT_TRUE(hub->take_particles(player(2)).empty());
}

TEST(HubBadges, LatestPerEntityAtMost64EntitiesTakenInEntityOrder) {
  auto hub = make_hub();
  hub->add_player(player(1), kSpawn);
  for (std::uint64_t e : {9, 3, 5}) ASSERT_TRUE(outboxes_of(*hub).queue_badge(player(1), {.entity = e}));
  ASSERT_TRUE(
      outboxes_of(*hub).queue_badge(player(1), {.entity = 3, .count = 7}));  // replaces the pending one
  auto taken = hub->take_badges(player(1));
  ASSERT_EQ(taken.size(), 3u);
  EXPECT_EQ(taken[0].entity, 3u);
  EXPECT_EQ(taken[0].count, 7);
  EXPECT_EQ(taken[1].entity, 5u);
  EXPECT_EQ(taken[2].entity, 9u);

  for (std::uint64_t e = 0; e < kMaxBadgeEntities; ++e)
    ASSERT_TRUE(outboxes_of(*hub).queue_badge(player(1), {.entity = e}));
  EXPECT_FALSE(outboxes_of(*hub).queue_badge(player(1), {.entity = 64}));
  EXPECT_TRUE(outboxes_of(*hub).queue_badge(player(1), {.entity = 63, .count = 2}));
  auto full = hub->take_badges(player(1));
  ASSERT_EQ(full.size(), kMaxBadgeEntities);
  EXPECT_EQ(full.back().count, 2);
  EXPECT_TRUE(hub->take_badges(player(1)).empty());
}

// Notices, bursts and badges are kept only for a present player: one that lands after the
// leave is dropped, and the player's next join finds nothing stale waiting.
TEST(HubOutboxes, OnlyAPresentPlayerIsKeptNoticesBurstsAndBadges) {
  auto hub = make_hub();
  const auto p = player(3);
  auto kept = [&] {
    return std::vector<bool>{hub->tell(p, "hello"), outboxes_of(*hub).queue_particles(p, Burst{.count = 1}),
                             outboxes_of(*hub).queue_badge(p, Badge{.entity = 4})};
  };
  auto taken = [&] {
    return std::vector<std::size_t>{hub->take_notices(p).size(), hub->take_particles(p).size(),
                                    hub->take_badges(p).size()};
  };
  using Kept = std::vector<bool>;
  using Taken = std::vector<std::size_t>;
  EXPECT_EQ(kept(), (Kept{false, false, false}));
  {
    auto slot = PlayerSlot::claim(hub, p, "ann");
    EXPECT_EQ(kept(), (Kept{true, true, true}));
    EXPECT_EQ(taken(), (Taken{1, 1, 1}));
    EXPECT_EQ(kept(), (Kept{true, true, true}));  // taking leaves the entries open
  }
  EXPECT_EQ(kept(), (Kept{false, false, false}));
  auto back = PlayerSlot::claim(hub, p, "ann");
  EXPECT_EQ(taken(), (Taken{0, 0, 0}));
}

proto::server::EntityMoves moves(std::uint64_t tick) { return {tick, {}}; }

// An outbox lives from the player's record to its removal: messages for anyone else are
// dropped, and taking leaves the outbox open and empty.
TEST(HubEntityMessages, OnlyAPresentPlayerHasAnOutbox) {
  auto hub = make_hub();
  const auto nobody = player(9);
  EXPECT_FALSE(hub->push_entity_message(nobody, proto::server::CloseDialog{"x"}));
  EXPECT_FALSE(hub->offer_entity_message(nobody, proto::server::CloseDialog{"x"}));
  EXPECT_FALSE(hub->push_entity_messages(nobody, {moves(1)}).overflow);
  EXPECT_TRUE(hub->take_entity_messages(nobody).empty());
  EXPECT_EQ(outboxes_of(*hub).outbox_count(), 0u);

  hub->add_player(player(1), kSpawn);
  EXPECT_EQ(outboxes_of(*hub).outbox_count(), 1u);
  EXPECT_TRUE(hub->offer_entity_message(player(1), proto::server::CloseDialog{"x"}));
  EXPECT_EQ(hub->take_entity_messages(player(1)).size(), 1u);
  EXPECT_EQ(outboxes_of(*hub).outbox_count(), 1u);  // still open
  EXPECT_TRUE(hub->offer_entity_message(player(1), proto::server::CloseDialog{"y"}));
  HubProbe::remove_player(*hub, player(1));
  EXPECT_EQ(outboxes_of(*hub).outbox_count(), 0u);
  EXPECT_FALSE(hub->offer_entity_message(player(1), proto::server::CloseDialog{"z"}));
  EXPECT_EQ(outboxes_of(*hub).outbox_count(), 0u);

  // A connection's claim opens one; a superseded claim going leaves the newer one's.
  {
    auto first = PlayerSlot::claim(hub, player(2), "ann");
    EXPECT_EQ(outboxes_of(*hub).outbox_count(), 1u);
    {
      auto second = PlayerSlot::claim(hub, player(2), "ann");
      { [[maybe_unused]] auto gone = std::move(first); }
      EXPECT_TRUE(hub->offer_entity_message(player(2), proto::server::CloseDialog{"x"}));
      EXPECT_EQ(hub->take_entity_messages(player(2)).size(), 1u);
    }
    EXPECT_EQ(outboxes_of(*hub).outbox_count(), 0u);
  }
}

TEST(HubEntityMessages, SixtyReplicationMessagesStayTheSixtyFirstDropsThem) {
  auto hub = make_hub();
  hub->add_player(player(1), kSpawn);
  std::vector<EntityMessage> sixty;
  for (std::uint64_t i = 0; i < 59; ++i) sixty.push_back(moves(i));
  sixty.push_back(proto::server::EntityDespawn{{41, 42}});
  EXPECT_FALSE(hub->push_entity_messages(player(1), sixty).overflow);
  auto kept = hub->take_entity_messages(player(1));
  ASSERT_EQ(kept.size(), 60u);
  EXPECT_EQ(kept.front(), proto::encode(moves(0)));

  EXPECT_FALSE(hub->push_entity_messages(player(1), sixty).overflow);
  auto pushed = hub->push_entity_messages(player(1), {proto::server::EntityDespawn{{43}}});
  EXPECT_TRUE(pushed.overflow);
  EXPECT_TRUE(hub->take_entity_messages(player(1)).empty());
  // The loss outlives the take, for the replication to find once.
  const PlayerUuid one[] = {player(1)};
  auto states = hub->replication_states(one);
  ASSERT_EQ(states.size(), 1u);
  EXPECT_TRUE(states[0].lost);
  EXPECT_EQ(states[0].lost_despawns, (std::vector<std::uint64_t>{41, 42, 43}));
  EXPECT_FALSE(hub->replication_states(one)[0].lost);
}

// The replication passes over a player whose outbox holds 8 replication messages or 128 KiB of
// them, whichever comes first; single messages count for neither, a take empties it, players
// without an outbox are neither held nor lost, and each loss (from any push) is answered once
// with every despawn discarded since the last look.
TEST(HubEntityMessages, ReplicationStatesTellTheClientsBehindAndTheLosses) {
  auto hub = make_hub();
  for (std::uint8_t n = 1; n <= 4; ++n) hub->add_player(player(n), kSpawn);
  std::vector<EntityMessage> seven;
  for (std::uint64_t i = 0; i < kHeldReplicationMessages - 1; ++i) seven.push_back(moves(i));
  (void)hub->push_entity_messages(player(1), seven);
  (void)hub->push_entity_messages(player(2), seven);
  (void)hub->push_entity_messages(player(2), {moves(7)});
  // One despawn message of 16,384 ten-byte ids: past the bytes with one message.
  std::vector<std::uint64_t> far(16'384, ~std::uint64_t{0} >> 1);
  (void)hub->push_entity_messages(player(3), {proto::server::EntityDespawn{far}});
  for (int i = 0; i < 300; ++i) (void)hub->push_entity_message(player(4), proto::server::SlotSelected{1});
  const std::vector<PlayerUuid> asked = {player(0), player(1), player(2), player(3), player(4), player(9)};
  const auto held = [&] {
    std::vector<bool> out;
    for (const auto& s : hub->replication_states(asked)) out.push_back(s.held);
    return out;
  };
  EXPECT_EQ(held(), (std::vector<bool>{false, false, true, true, false, false}));
  (void)hub->take_entity_messages(player(2));
  (void)hub->take_entity_messages(player(3));
  EXPECT_EQ(held(), (std::vector<bool>{false, false, false, false, false, false}));

  // Two overflows before a look: both losses' despawns, once.
  std::vector<EntityMessage> sixty(60, moves(1));
  sixty.back() = proto::server::EntityDespawn{{5}};
  (void)hub->push_entity_messages(player(2), sixty);
  EXPECT_TRUE(hub->push_entity_messages(player(2), {proto::server::EntityDespawn{{6}}}).overflow);
  (void)hub->push_entity_messages(player(2), sixty);
  EXPECT_TRUE(hub->push_entity_messages(player(2), {moves(2)}).overflow);
  auto states = hub->replication_states(asked);
  for (std::size_t i = 0; i < asked.size(); ++i) EXPECT_EQ(states[i].lost, i == 2) << i;
  EXPECT_EQ(states[2].lost_despawns, (std::vector<std::uint64_t>{5, 6, 5}));
  EXPECT_FALSE(states[2].held);
  EXPECT_FALSE(hub->replication_states(asked)[2].lost);
}

// A batch pushes each entry in turn under one lock: the same outboxes and answers as one push
// after another, an entry for a player twice seeing the first, an absent player dropped.
TEST(HubEntityMessages, ABatchPushesAsSinglePushesInOrder) {
  auto batched = make_hub();
  auto single = make_hub();
  for (auto* hub : {&batched, &single}) {
    (*hub)->add_player(player(1), kSpawn);
    (*hub)->add_player(player(2), kSpawn);
  }
  std::vector<EntityMessage> fifty_nine;
  for (std::uint64_t i = 0; i < 58; ++i) fifty_nine.push_back(moves(i));
  fifty_nine.push_back(proto::server::EntityDespawn{{41}});
  const std::vector<std::pair<PlayerUuid, std::vector<EntityMessage>>> entries = {
      {player(1), {moves(100)}},
      {player(2), fifty_nine},
      {player(9), {moves(101)}},                                      // not present
      {player(2), {moves(102), proto::server::EntityDespawn{{43}}}},  // past 60: everything goes
      {player(1), {moves(103)}},
  };
  std::vector<EntityBatch> batches;
  std::vector<EntityPush> want;
  for (const auto& [p, messages] : entries) {
    batches.push_back({p, messages});
    want.push_back(single->push_entity_messages(p, messages));
  }
  const auto got = batched->push_entity_batches(batches);
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].overflow, want[i].overflow);
  }
  EXPECT_TRUE(got[3].overflow);
  const std::vector<PlayerUuid> both = {player(1), player(2)};
  for (auto* hub : {&batched, &single}) {
    const auto states = (*hub)->replication_states(both);
    EXPECT_FALSE(states[0].lost);
    EXPECT_TRUE(states[1].lost);
    EXPECT_EQ(states[1].lost_despawns, (std::vector<std::uint64_t>{41, 43}));
  }
  EXPECT_EQ(batched->take_entity_messages(player(1)),
            (std::vector<proto::Frame>{proto::encode(moves(100)), proto::encode(moves(103))}));
  for (const auto p : {player(2), player(9)})
    EXPECT_EQ(batched->take_entity_messages(p), single->take_entity_messages(p));
}

// A batch in id order, as the tick pushes: outboxes found near the one before, across gaps of
// players without a batch (short and long), past absent players and the last outbox.
TEST(HubEntityMessages, ABatchInIdOrderReachesEveryOutbox) {
  auto batched = make_hub();
  auto single = make_hub();
  for (auto* hub : {&batched, &single}) {
    for (std::uint8_t n = 10; n < 60; ++n) (*hub)->add_player(player(n), kSpawn);
  }
  // Ascending (player(n) orders by n); 5, 7 and 61 have no outbox.
  const std::vector<std::uint8_t> order = {5, 7, 10, 11, 13, 14, 20, 21, 22, 40, 41, 58, 59, 61};
  std::vector<EntityBatch> batches;
  for (const std::uint8_t n : order) batches.push_back({player(n), {moves(n)}});
  const auto got = batched->push_entity_batches(batches);
  ASSERT_EQ(got.size(), order.size());
  for (std::uint8_t n = 0; n < 64; ++n) {
    SCOPED_TRACE(int{n});
    const bool sent = std::find(order.begin(), order.end(), n) != order.end();
    if (sent) (void)single->push_entity_messages(player(n), {moves(n)});
    const auto frames = batched->take_entity_messages(player(n));
    EXPECT_EQ(frames, single->take_entity_messages(player(n)));
    EXPECT_EQ(frames.size(), sent && n >= 10 && n < 60 ? 1u : 0u);
  }
}

// Outboxes opened and dropped in any order, first, last and between others: each present
// player's messages reach his outbox alone, by single pushes and by a batch; one who left and
// came back has an empty outbox.
TEST(HubEntityMessages, OutboxesOpenedAndDroppedInAnyOrderKeepTheirOwnMessages) {
  auto hub = make_hub();
  const std::vector<std::uint8_t> joins = {30, 10, 50, 20, 40, 60, 15, 55, 5};
  for (const std::uint8_t n : joins) hub->add_player(player(n), kSpawn);
  for (const std::uint8_t n : joins) (void)hub->push_entity_messages(player(n), {moves(n)});
  for (const std::uint8_t n : {5, 60, 30, 15}) HubProbe::remove_player(*hub, player(n));
  hub->add_player(player(30), kSpawn);
  hub->add_player(player(25), kSpawn);
  std::vector<EntityBatch> batches;
  for (const std::uint8_t n : {10, 20, 25, 30, 40, 50, 55}) batches.push_back({player(n), {moves(100 + n)}});
  (void)hub->push_entity_batches(batches);
  EXPECT_EQ(outboxes_of(*hub).outbox_count(), 7u);
  for (std::uint8_t n = 0; n < 64; ++n) {
    SCOPED_TRACE(int{n});
    std::vector<proto::Frame> want;
    if (n == 10 || n == 20 || n == 40 || n == 50 || n == 55) want.push_back(proto::encode(moves(n)));
    if (n == 10 || n == 20 || n == 25 || n == 30 || n == 40 || n == 50 || n == 55)
      want.push_back(proto::encode(moves(100 + n)));
    EXPECT_EQ(hub->take_entity_messages(player(n)), want);
  }
}

TEST(HubEntityMessages, SingleMessagesOutliveAReplicationOverflowInOrder) {
  auto hub = make_hub();
  hub->add_player(player(1), kSpawn);
  EXPECT_FALSE(hub->push_entity_message(player(1), proto::server::SlotSelected{1}));
  hub->push_entity_messages(player(1), {moves(1)});
  EXPECT_FALSE(hub->push_entity_message(player(1), proto::server::CloseDialog{"f"}));
  std::vector<EntityMessage> many(60, moves(2));
  EXPECT_TRUE(hub->push_entity_messages(player(1), many).overflow);
  auto left = hub->take_entity_messages(player(1));
  EXPECT_EQ(left, (std::vector<proto::Frame>{proto::encode(proto::server::SlotSelected{1}),
                                             proto::encode(proto::server::CloseDialog{"f"})}));
}

TEST(HubEntityMessages, The257thSingleMessageIsRefused) {
  auto hub = make_hub();
  hub->add_player(player(1), kSpawn);
  for (int i = 0; i < 256; ++i)
    ASSERT_FALSE(hub->push_entity_message(player(1), proto::server::SlotSelected{1}));
  EXPECT_TRUE(hub->push_entity_message(player(1), proto::server::SlotSelected{2}));
  // Replication still has its own room.
  EXPECT_FALSE(hub->push_entity_messages(player(1), {moves(1)}).overflow);
  EXPECT_EQ(hub->take_entity_messages(player(1)).size(), 257u);
  EXPECT_TRUE(hub->take_entity_messages(player(1)).empty());
}

}  // namespace
}  // namespace ostrel_server::transport::endpoint
