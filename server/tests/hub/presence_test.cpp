/*
 * Tests what the hub keeps about players who are present, and how its broadcasts and kicks reach
 * subscribers. Claiming a PlayerSlot creates a fresh record and puts the player online; destroying
 * the slot that is still current takes the record, the name and the waiting messages away. Tests
 * that need only a body call add_player instead, and reach into the record through the guard that
 * players()->lock() returns. The broadcast tests subscribe first, then send, then decode the
 * received frame to see what a client would read.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "hub/hub.hpp"
#include "hub/init.hpp"
#include "hub/parts.hpp"
#include "proto/server_message.hpp"
#include "support/hub_fixture.hpp"
#include "support/hub_probe.hpp"

namespace ostrel_server::transport::endpoint {
namespace {

using test::make_hub;
using test::player;
namespace proto = ostrel_core::proto;

// The input counters start at the hub's current tick, here 5000, and not at zero.
TEST(HubPresence, ANewRecordStandsOnTheSpawnBlock) {
  HubInit init;
  init.control->set_ticks(5000);
  auto hub = make_hub(std::move(init));
  auto slot = PlayerSlot::claim(hub, player(1), "ann");
  // Declared after the slot, the guard is destroyed before it, so the lock is free again by the
  // time the slot's destructor removes the record.
  auto g = hub->players()->lock();
  ASSERT_TRUE(g);
  const PlayerSim& p = (*g)->at(player(1));
  EXPECT_EQ(p.domain, "overworld");
  EXPECT_EQ(p.chunk, (ChunkPos{0, 0, 0}));
  EXPECT_EQ(p.local, (Vec3f{1.5f, 3.0f, 1.5f}));
  EXPECT_EQ(p.yaw, 0.0f);
  EXPECT_EQ(p.pitch, 0.0f);
  EXPECT_EQ(p.velocity, (Vec3f{0, 0, 0}));
  EXPECT_EQ(p.input.last_taken(), 5000u);
  EXPECT_EQ(p.input.last_input(), 5000u);
}

TEST(HubPresence, SpawnBlocksOfOtherChunksFloorDivide) {
  // A chunk is 16 blocks wide and a block 3 units. Block -1 is chunk -1, block 15, so its middle
  // lies at 15 x 3 + 1.5 = 46.5; rounding toward zero would have put it in chunk 0. Height 17 is
  // chunk 1, block 1, and the feet stand at that block's bottom, 3.0.
  auto p = PlayerSim::at_spawn({-1, 17, 31}, 0);
  EXPECT_EQ(p.chunk, (ChunkPos{-1, 1, 1}));
  EXPECT_EQ(p.local, (Vec3f{46.5f, 3.0f, 46.5f}));
}

TEST(HubPresence, EyeStaysInTheFeetChunkPastItsTop) {
  auto hub = make_hub();
  hub->add_player(player(1), kSpawn);
  (*hub->players()->lock())->at(player(1)).local[1] = 45.0f;
  auto eye = hub->player_eye(player(1));
  ASSERT_TRUE(eye);
  // The eye is 4.86 above the feet, so feet at 45 put it at 49.86, beyond the chunk's 48 units.
  // The position is not carried over into the chunk above, so callers must accept a local height
  // past the chunk's edge.
  EXPECT_EQ(eye->first, (ChunkPos{0, 0, 0}));
  EXPECT_FLOAT_EQ(eye->second[1], 49.86f);
  auto aim = hub->player_aim(player(1));
  ASSERT_TRUE(aim);
  EXPECT_FLOAT_EQ(aim->eye[1], 49.86f);
  EXPECT_EQ(aim->feet[1], 45.0f);
  EXPECT_FALSE(hub->player_eye(player(2)));
}

TEST(HubPresence, PlayersInCountsExactDomainMatchesOnly) {
  auto hub = make_hub();
  // One name extends "overworld" and one differs only in case, so a prefix match or a comparison
  // blind to case would count three instead of two.
  const char* domains[] = {"overworld", "overworld/x", "Overworld", "overworld"};
  for (std::uint8_t i = 0; i < 4; ++i) {
    hub->add_player(player(i), kSpawn);
    (*hub->players()->lock())->at(player(i)).domain = domains[i];
  }
  EXPECT_EQ(hub->players_in("overworld"), 2u);
  EXPECT_EQ(hub->players_in("overworld/x"), 1u);
  EXPECT_EQ(hub->players_in("nether"), 0u);
}

TEST(HubPresence, BodyBoxesInTwoDomainsAtOnePlace) {
  auto hub = make_hub();
  hub->add_player(player(1), kSpawn);
  hub->add_player(player(2), kSpawn);
  (*hub->players()->lock())->at(player(2)).domain = "moon";
  auto boxes = hub->body_boxes();
  ASSERT_EQ(boxes.size(), 2u);
  for (const auto& b : boxes) {
    EXPECT_EQ(b.chunk, (ChunkPos{0, 0, 0}));
    // The box reaches 0.9 to each side of the feet at 1.5 and 5.4 up from 3.0. It is given
    // relative to the chunk, and the domain alone tells these two bodies apart.
    const Vec3f min{0.6f, 3.0f, 0.6f}, max{2.4f, 8.4f, 2.4f};
    for (int i = 0; i < 3; ++i) {
      EXPECT_FLOAT_EQ(b.box.min[i], min[i]);
      EXPECT_FLOAT_EQ(b.box.max[i], max[i]);
    }
  }
  EXPECT_EQ(boxes[0].domain + " " + boxes[1].domain, "overworld moon");
  auto centres = hub->player_centres();
  ASSERT_EQ(centres.size(), 2u);
  EXPECT_EQ(centres[1].first, "moon");
}

TEST(HubPresence, PlayerStateCarriesTheBody) {
  auto hub = make_hub();
  hub->add_player(player(1), kSpawn);
  {
    auto g = hub->players()->lock();
    auto& p = (*g)->at(player(1));
    p.velocity = {0.5f, -1.0f, 0.0f};
    p.on_ground = true;
    // The input number taken last is what player_state reports as its sequence.
    p.input.take(3);
  }
  // The guard above has gone out of scope here, so the record is no longer locked when the hub is
  // asked for it.
  auto m = hub->player_state(player(1));
  ASSERT_TRUE(m);
  const auto& s = *m;
  EXPECT_EQ(s.sequence, 3u);
  EXPECT_EQ(s.position, (Vec3f{1.5f, 3.0f, 1.5f}));
  EXPECT_EQ(s.velocity, (Vec3f{0.5f, -1.0f, 0.0f}));
  EXPECT_EQ(s.on_ground, 1);
  EXPECT_EQ(s.body_flag, 0);
  EXPECT_FALSE(s.riding);
}

TEST(HubPresence, OlderInputKeepsTheNewerFacingButIsStillOffered) {
  auto hub = make_hub();
  hub->add_player(player(1), kSpawn);
  ostrel_core::phys::Intent walk{.walk_x = 1.0f};
  EXPECT_TRUE(hub->queue_input(player(1), 7, walk, 0.25f, 0.1f));
  // Input 5 arrives after input 7. Its facing is ignored because a newer one is known, but its
  // intent still joins the queue, which is why two are pending below.
  EXPECT_TRUE(hub->queue_input(player(1), 5, walk, 0.75f, -0.1f));
  auto aim = hub->player_aim(player(1));
  EXPECT_EQ(aim->yaw, 0.25f);
  EXPECT_EQ(aim->pitch, 0.1f);
  EXPECT_EQ((*hub->players()->lock())->at(player(1)).input.pending(), 2u);
  // Outside the window the intent is refused, the facing still taken.
  EXPECT_FALSE(hub->queue_input(player(1), 100, walk, 0.5f, 0.0f));
  EXPECT_EQ(hub->player_aim(player(1))->yaw, 0.5f);
  // Without a record there is nowhere to queue the intent, so the answer is false here too.
  EXPECT_FALSE(hub->queue_input(player(9), 1, walk, 0, 0));
}

// A player id for each number up to 65535.
PlayerUuid numbered(std::uint32_t n) {
  // The last two bytes hold the number, high byte first: 700 becomes 2 and 188. Past 65535 the
  // casts would drop bits and ids would repeat, 65536 giving the id of 0.
  PlayerUuid p = player(0xEE);
  p.bytes[30] = static_cast<std::uint8_t>(n >> 8);
  p.bytes[31] = static_cast<std::uint8_t>(n);
  return p;
}

// Eleven full chunks a connection while the chunk request queue holds everyone's with their two
// summaries, fewer once it would not, never fewer than two; the count follows the records.
TEST(HubPresence, ChunksInFlightShrinkOnceTheQueueWouldNotHoldEveryonesAndGrowAsTheyLeave) {
  auto hub = make_hub();
  // players: (8192 - 2 x players) / players, between 2 and 11.
  const std::pair<std::uint32_t, std::size_t> want[] = {{0, 11},   {1, 11},   {300, 11}, {630, 11},
                                                        {631, 10}, {1000, 6}, {1365, 4}, {1366, 3},
                                                        {2047, 2}, {2048, 2}, {3000, 2}};
  std::uint32_t added = 0;
  // The rows sit on both sides of a step: 630 players give 6932 / 630, just over 11, and 631 give
  // 6930 / 631, just under it, so 10. Likewise 1365 give 4 and 1366 give 3. At 3000 the quotient
  // is 0 and the minimum of 2 applies. The counts must ascend, since `added` carries on from row
  // to row.
  for (const auto& [players, limit] : want) {
    for (; added < players; ++added) hub->add_player(numbered(added), kSpawn);
    EXPECT_EQ(hub->chunks_in_flight_per_client(), limit) << players << " players";
  }
  hub->add_player(numbered(0), kSpawn);  // a record replaced is no second player
  // The limit is 2 for 3001 players as well, so a replacement counted twice would only show on the
  // way down, where 1365 players taken for 1366 would get 3 instead of 4.
  EXPECT_EQ(hub->chunks_in_flight_per_client(), 2u);
  for (auto it = std::rbegin(want); it != std::rend(want); ++it) {
    // The highest number goes first, so the records left are always 0 to added - 1.
    for (; added > it->first; --added) HubProbe::remove_player(*hub, numbered(added - 1));
    EXPECT_EQ(hub->chunks_in_flight_per_client(), it->second) << it->first << " players";
  }
  // A claim's slot, dropped, takes its record along.
  for (; added < 1000; ++added) hub->add_player(numbered(added), kSpawn);
  {
    auto slot = std::make_unique<PlayerSlot>(PlayerSlot::claim(hub, player(7), "eve"));
    EXPECT_EQ(hub->chunks_in_flight_per_client(), 6u);  // 1001 players
  }
  EXPECT_EQ(hub->chunks_in_flight_per_client(), 6u);
  for (; added > 900; --added) HubProbe::remove_player(*hub, numbered(added - 1));
  // With 900 records left, (8192 - 1800) / 900 rounds down to 7.
  EXPECT_EQ(hub->chunks_in_flight_per_client(), 7u);
}

// The list is in id order whatever order the players came in; one that left is gone from it.
TEST(HubPresence, TheOnlineListIsInIdOrder) {
  auto hub = make_hub();
  // Each slot is held by pointer so that one can be destroyed in the middle of the test while the
  // others stay claimed.
  std::vector<std::unique_ptr<PlayerSlot>> slots;
  for (std::uint32_t n : {700u, 3u, 65000u, 41u, 9000u, 1u}) {
    slots.push_back(std::make_unique<PlayerSlot>(PlayerSlot::claim(hub, numbered(n), fmt::format("p{}", n))));
  }
  slots[3].reset();  // 41 leaves
  const auto listed = hub->online_players();
  std::vector<std::pair<PlayerUuid, std::string>> expected;
  for (std::uint32_t n : {700u, 3u, 65000u, 9000u, 1u})
    expected.emplace_back(numbered(n), fmt::format("p{}", n));
  std::sort(expected.begin(), expected.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  EXPECT_EQ(listed, expected);
}

TEST(HubPresence, ASecondClaimSupersedesTheFirst) {
  auto hub = make_hub();
  auto first = std::make_unique<PlayerSlot>(PlayerSlot::claim(hub, player(1), "ann"));
  (*hub->players()->lock())->at(player(1)).local = {20, 20, 20};
  hub->select_slot(player(1), 4);
  auto second = std::make_unique<PlayerSlot>(PlayerSlot::claim(hub, player(1), "ann 2"));
  // online_count counts the slots still alive, not the distinct players, so both claims count. The
  // list below has one entry per id, under the newest claim's name.
  EXPECT_EQ(hub->online_count(), 2u);
  EXPECT_EQ(hub->online_players(), (std::vector<std::pair<PlayerUuid, std::string>>{{player(1), "ann 2"}}));
  EXPECT_EQ((*hub->players()->lock())->at(player(1)).local, (Vec3f{1.5f, 3.0f, 1.5f}));  // fresh record
  EXPECT_TRUE(first->superseded());
  EXPECT_FALSE(second->superseded());

  // A connection that was replaced may end later than its successor began. Its slot must then
  // leave everything alone, or it would remove the player who has just come back.
  first.reset();  // removes neither the name nor the record nor what waits
  EXPECT_EQ(hub->online_count(), 1u);
  EXPECT_TRUE(hub->is_online(player(1)));
  EXPECT_TRUE(hub->player_chunk(player(1)));
  EXPECT_EQ(HubProbe::inventories(*hub).selected_slot(player(1)), 4u);

  // This slot is the current one, so its end removes the name and the record.
  second.reset();
  EXPECT_EQ(hub->online_count(), 0u);
  EXPECT_FALSE(hub->is_online(player(1)));
  EXPECT_FALSE(hub->player_chunk(player(1)));
}

TEST(HubPresence, TheLastSlotTakesWhatWaitsForThePlayerWithIt) {
  auto hub = make_hub();
  {
    auto slot = PlayerSlot::claim(hub, player(1), "ann");
    EXPECT_TRUE(hub->tell(player(1), "hello"));
    EXPECT_TRUE(outboxes_of(*hub).queue_particles(player(1), {}));
    EXPECT_TRUE(outboxes_of(*hub).queue_badge(player(1), {.entity = 3}));
    // The two push calls report a lack of room, so false is the good answer here, while tell and
    // the queue calls return true when they accept.
    EXPECT_FALSE(hub->push_entity_message(player(1), proto::server::SlotSelected{2}));
    EXPECT_FALSE(hub->push_entity_messages(player(1), {proto::server::EntityDespawn{{7}}}).overflow);
    hub->select_slot(player(1), 2);
  }
  EXPECT_TRUE(hub->take_notices(player(1)).empty());
  EXPECT_TRUE(hub->take_particles(player(1)).empty());
  EXPECT_TRUE(hub->take_badges(player(1)).empty());
  EXPECT_TRUE(hub->take_entity_messages(player(1)).empty());
  EXPECT_FALSE(HubProbe::inventories(*hub).selected_slot(player(1)));
}

TEST(HubPresence, SupersededSlotSurvivesTheNewerSlotsDrop) {
  auto hub = make_hub();
  auto first = PlayerSlot::claim(hub, player(1), "ann");
  { auto second = PlayerSlot::claim(hub, player(1), "ann"); }
  EXPECT_TRUE(first.superseded());  // the owner left; this one reports itself superseded
  EXPECT_FALSE(hub->is_online(player(1)));
  // The older slot still counts as a live one although its player is no longer online.
  EXPECT_EQ(hub->online_count(), 1u);
}

TEST(HubPresence, KickReachesSubscribersOnly) {
  auto hub = make_hub();
  EXPECT_FALSE(hub->kick(player(1), "bye"));
  auto rx = hub->subscribe_kicks();
  // The result says whether a subscriber was there to hear the kick, not whether the player
  // exists: player 1 never joins this hub.
  EXPECT_TRUE(hub->kick(player(1), "bye"));
  auto r = rx.try_recv();
  ASSERT_TRUE(r.value);
  EXPECT_EQ((*r.value)->player, player(1));
  EXPECT_EQ((*r.value)->reason, "bye");
}

TEST(HubPresence, NoticesAreTakenOnceAndOnlyForPlayersOnline) {
  auto hub = make_hub();
  EXPECT_FALSE(hub->tell(player(1), "nobody hears"));
  auto slot = PlayerSlot::claim(hub, player(1), "ann");
  for (std::size_t i = 0; i < kMaxNotices; ++i) ASSERT_TRUE(hub->tell(player(1), std::to_string(i)));
  EXPECT_FALSE(hub->tell(player(1), "one too many"));
  auto lines = hub->take_notices(player(1));
  ASSERT_EQ(lines.size(), kMaxNotices);
  EXPECT_EQ(lines.front(), "0");
  // The refused line pushed nothing out: the oldest and the newest accepted lines are both still
  // there.
  EXPECT_EQ(lines.back(), "255");
  EXPECT_TRUE(hub->take_notices(player(1)).empty());
}

TEST(HubPresence, ClockHeldByADayLengthOfZero) {
  HubInit init;
  init.time_of_day = 7;
  auto still = make_hub(std::move(init));
  // No day length was set, so advancing leaves the time at 7, and the fraction is 0 instead of a
  // division by the length.
  still->advance_time_of_day();
  EXPECT_EQ(still->time_of_day(), 7u);
  EXPECT_EQ(still->day_fraction(), 0.0f);

  HubInit day;
  day.day_length = 4;
  day.time_of_day = 2;
  auto hub = make_hub(std::move(day));
  hub->advance_time_of_day();
  // Time 3 of a day of 4 is 0.75; the next step reaches 4 and wraps to 0.
  EXPECT_EQ(hub->day_fraction(), 0.75f);
  hub->advance_time_of_day();
  EXPECT_EQ(hub->time_of_day(), 0u);
}

TEST(HubPresence, TheDomainRegistryIsSetOnce) {
  auto hub = make_hub();
  EXPECT_EQ(hub->domains().get(), nullptr);
  auto registry = std::make_shared<DomainRegistry>();
  EXPECT_TRUE(hub->domains().set(registry));
  EXPECT_FALSE(hub->domains().set(std::make_shared<DomainRegistry>()));
  ASSERT_NE(hub->domains().get(), nullptr);
  // The outer get() gives access to the stored shared pointer and the inner one the registry's
  // address, which shows that the refused second set did not replace the first.
  EXPECT_EQ(hub->domains().get()->get(), registry.get());
}

// A material map where runtime 2 is world 5, runtime 1 has no world id and runtime 3 is past
// the end of the table.
ostrel_core::persist::idmap::MaterialMap partial_map() {
  ostrel_core::persist::idmap::MaterialMap m;
  m.forward = {0, ostrel_core::persist::idmap::kUnmapped, 5};
  return m;
}

// A runtime material without a world id goes out as 1, whether the table marks it unmapped, as
// with 1, or ends before it, as with 3. Only 2 has a differing world id, 5, and 0 stays 0.
TEST(HubBroadcast, BlockEditsReachClientsInWorldIds) {
  HubInit init;
  init.material_map = partial_map();
  auto hub = make_hub(std::move(init));
  auto rx = hub->subscribe_broadcasts();
  struct {
    std::uint16_t runtime;
    std::uint16_t world;
  } cases[] = {{2, 5}, {1, 1}, {3, 1}, {0, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.runtime);
    hub->broadcast_in("overworld",
                      proto::server::BlockEdit{proto::edit::Set{{1, 2, 3}, c.runtime}, std::nullopt});
    // Each round takes its own message, so the next round's receive finds the edit just sent.
    auto r = rx.try_recv();
    ASSERT_TRUE(r.value);
    const Broadcast& b = **r.value;
    EXPECT_EQ(b.domain, "overworld");
    auto edit = proto::decode_server_as<proto::server::BlockEdit>(*b.frame);
    ASSERT_TRUE(edit);
    EXPECT_EQ(std::get<proto::edit::Set>(edit->edit).material, c.world);
    // The shared bytes are the translated record's encoding.
    EXPECT_EQ(*b.frame,
              proto::encode(proto::server::BlockEdit{proto::edit::Set{{1, 2, 3}, c.world}, std::nullopt}));
  }
}

TEST(HubBroadcast, OtherMessagesPassUnchangedAndAnIdentityMapChangesNothing) {
  auto hub = make_hub();  // identity map
  auto rx = hub->subscribe_broadcasts();
  hub->broadcast(proto::server::BlockEdit{proto::edit::Partial{{0, 0, 0}, 900, 0x1FF}, std::nullopt});
  hub->broadcast(proto::server::TimeOfDay{0.5f});
  auto edit = rx.try_recv();
  // A broadcast sent without a domain carries none, unlike one from broadcast_in.
  EXPECT_FALSE((*edit.value)->domain);
  auto decoded = proto::decode_server_as<proto::server::BlockEdit>(*(*edit.value)->frame);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(std::get<proto::edit::Partial>(decoded->edit).material, 900);
  auto time = rx.try_recv();
  auto fraction = proto::decode_server_as<proto::server::TimeOfDay>(*(*time.value)->frame);
  ASSERT_TRUE(fraction);
  EXPECT_EQ(fraction->fraction, 0.5f);
}

TEST(HubBroadcast, OneEncodingIsSharedByEveryReceiver) {
  auto hub = make_hub();
  auto a = hub->subscribe_broadcasts();
  auto b = hub->subscribe_broadcasts();
  hub->broadcast(proto::server::TimeOfDay{0.25f});
  // Comparing addresses and not contents shows that both receivers hold the same object; equal
  // copies would fail here.
  EXPECT_EQ(a.try_recv().value->get(), b.try_recv().value->get());
}

}  // namespace
}  // namespace ostrel_server::transport::endpoint
