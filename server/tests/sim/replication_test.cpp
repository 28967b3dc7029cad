#include "sim/replication.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <numbers>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "hub/hub.hpp"
#include "hub/player_slot.hpp"
#include "proto/codec.hpp"
#include "proto/server_message.hpp"
#include "sim/fan_out.hpp"
#include "sim/tick.hpp"
#include "sim/tick_state.hpp"
#include "support/hub_fixture.hpp"
#include "support/hub_probe.hpp"
#include "support/test_world.hpp"
#include "support/tick_harness.hpp"

namespace ostrel_server::sim {
namespace {

using transport::endpoint::HubProbe;

namespace proto = ostrel_core::proto;
using ostrel_core::coords::ChunkPos;
using ostrel_core::ent::Entity;
using ostrel_core::ent::EntityId;
using ostrel_core::identity::PlayerUuid;
using test::TickHarness;

// A marker: it neither moves nor collides, so only the test moves it.
Entity marker(ChunkPos chunk, float yaw = 0.0f, float pitch = 0.0f) {
  Entity e;
  e.transform.chunk = chunk;
  e.transform.local = {8.0f, 8.0f, 8.0f};
  e.transform.yaw = yaw;
  e.transform.pitch = pitch;
  e.source = "zoo";
  return e;
}

EntityId spawn(TickHarness& h, Entity e) {
  auto pop = h.sim().world_side.population->write();
  EXPECT_TRUE(pop);
  return (*pop)->spawn(std::move(e));
}

struct Sent {
  std::vector<proto::server::EntitySpawn> spawns;
  std::vector<proto::server::EntityDespawn> despawns;
  std::vector<proto::server::EntityMoves> moves;
  std::size_t frames = 0;
};

Sent taken(TickHarness& h, const PlayerUuid& p) {
  Sent out;
  for (const auto& f : h.hub().take_entity_messages(p)) {
    // A joining player's movement abilities share the outbox; they are not replication.
    if (proto::decode_server_as<proto::server::Abilities>(f)) continue;
    ++out.frames;
    // Messages put together from records encoded apart are the bytes the message encodes to.
    if (auto m = proto::decode_server_as<proto::server::EntitySpawn>(f)) {
      EXPECT_EQ(f, proto::encode(*m));
      out.spawns.push_back(*m);
    }
    if (auto m = proto::decode_server_as<proto::server::EntityDespawn>(f)) out.despawns.push_back(*m);
    if (auto m = proto::decode_server_as<proto::server::EntityMoves>(f)) {
      EXPECT_EQ(f, proto::encode(*m));
      out.moves.push_back(*m);
    }
  }
  return out;
}

std::vector<std::uint64_t> ids(const proto::server::EntitySpawn& s) {
  std::vector<std::uint64_t> out;
  for (const auto& d : s.entities) out.push_back(d.id);
  return out;
}

std::size_t largest_frame(TickHarness& h, const PlayerUuid& p, std::vector<proto::Frame>* kept = nullptr) {
  std::size_t largest = 0;
  for (auto& f : h.hub().take_entity_messages(p)) {
    largest = std::max(largest, f.payload().size());
    if (kept) kept->push_back(std::move(f));
  }
  return largest;
}

// Every move fits the cache's room for one, its numbers at their widest.
TEST(Replication, TheWidestMoveFitsItsRoom) {
  std::vector<std::uint8_t> out;
  const float wide = -std::numeric_limits<float>::max();
  proto::encode_into(out, proto::EntityDelta{std::numeric_limits<std::uint64_t>::max(),
                                             ChunkPos{std::numeric_limits<std::int32_t>::min(),
                                                      std::numeric_limits<std::int32_t>::min(),
                                                      std::numeric_limits<std::int32_t>::min()},
                                             {wide, wide, wide},
                                             {wide, wide, wide},
                                             0xFF,
                                             std::numeric_limits<std::int8_t>::min(),
                                             0xFF,
                                             {0xFF, 0xFF, 0xFF}});
  EXPECT_LE(out.size(), kMoveRecordRoom);
}

TEST(Replication, TheViewIsADiscInThePlayersDomainWithoutTheOwnBody) {
  TickHarness h;  // view cap 8
  const auto ann = test::player(1);
  const auto bob = test::player(2);
  h.hub().add_player(ann, {0, 1, 0});
  h.hub().add_player(bob, {0, 1, 0});
  {
    auto hold = h.hub().players()->lock();
    (*hold)->at(bob).domain = "elsewhere";
  }
  h.tick(1);
  // A transfer moves the body with the record.
  if (auto pop = h.sim().world_side.population->write())
    (*pop)->set_domain(*(*pop)->body_of(bob), "elsewhere");
  EXPECT_EQ(taken(h, bob).frames, 0u);
  taken(h, ann);
  const auto along_x = spawn(h, marker({8, 0, 0}));
  spawn(h, marker({6, 0, 6}));
  spawn(h, marker({9, 0, 0}));
  h.tick(2);
  const auto a = taken(h, ann);
  ASSERT_EQ(a.spawns.size(), 1u);
  EXPECT_EQ(ids(a.spawns[0]), (std::vector<std::uint64_t>{along_x.value}));  // never its own body
  ASSERT_EQ(a.despawns.size(), 1u);                                          // bob's body left
  // The markers have no domain entry: "overworld" only. Bob sees nothing, not even his body.
  EXPECT_EQ(taken(h, bob).frames, 0u);
}

TEST(Replication, OnlyMovesGiveOneEntityMovesWithTheTick) {
  TickHarness h;
  const auto ann = test::player(1);
  h.hub().add_player(ann, {0, 1, 0});
  const auto id = spawn(h, marker({1, 0, 0}));
  h.tick(1);
  taken(h, ann);
  h.tick(2);
  EXPECT_EQ(taken(h, ann).frames, 0u);  // nothing changed: nothing sent
  if (auto pop = h.sim().world_side.population->write()) (*pop)->get_mut(id)->transform.local[0] += 1.0f;
  h.tick(3);
  const auto a = taken(h, ann);
  EXPECT_EQ(a.frames, 1u);
  ASSERT_EQ(a.moves.size(), 1u);
  EXPECT_EQ(a.moves[0].tick, 3u);
  ASSERT_EQ(a.moves[0].moves.size(), 1u);
  EXPECT_EQ(a.moves[0].moves[0].local[0], 9.0f);
}

TEST(Replication, FacingIsQuantisedAndBadValuesStillReplicate) {
  TickHarness h;
  const auto ann = test::player(1);
  h.hub().add_player(ann, {0, 1, 0});
  const float pi = std::numbers::pi_v<float>;
  struct Case {
    float yaw, pitch;
    std::uint8_t yaw_byte;
    std::int8_t pitch_byte;
  };
  const std::vector<Case> cases{{0.0f, pi / 2, 0, 127},    {pi, -pi / 2, 128, -127},
                                {-pi / 2, 3.0f, 192, 127}, {2 * pi, 0.5f, 0, 40},
                                {-0.0001f, 0.0f, 255, 0},  {std::nanf(""), std::nanf(""), 0, 0}};
  std::map<std::uint64_t, Case> by_id;
  for (const auto& c : cases) by_id.emplace(spawn(h, marker({1, 0, 0}, c.yaw, c.pitch)).value, c);
  {
    Entity lost = marker({1, 0, 0});
    lost.transform.local = {std::nanf(""), 8.0f, 8.0f};
    by_id.emplace(spawn(h, lost).value, Case{0.0f, 0.0f, 0, 0});
  }
  h.tick(1);
  const auto a = taken(h, ann);
  ASSERT_EQ(a.spawns.size(), 1u);
  ASSERT_EQ(a.spawns[0].entities.size(), by_id.size());
  for (const auto& d : a.spawns[0].entities) {
    const auto& c = by_id.at(d.id);
    EXPECT_EQ(d.yaw, c.yaw_byte) << c.yaw;
    EXPECT_EQ(d.pitch, c.pitch_byte) << c.pitch;
  }
}

// Another push past the outbox's room (a mod's chat refusals, dialog views) discards what the
// replication queued: the next update clears the tracker, keeping the departure the client never
// heard, and sends everything in view again.
TEST(Replication, AnOverflowResendsInFullAndDespawnsWhatLeftMeanwhile) {
  TickHarness h;
  const auto ann = test::player(1);
  h.hub().add_player(ann, {0, 1, 0});
  const auto a = spawn(h, marker({1, 0, 0}));
  const auto b = spawn(h, marker({1, 0, 0}));
  h.tick(1);
  ASSERT_EQ(taken(h, ann).spawns.size(), 1u);
  EntityId c;
  if (auto pop = h.sim().world_side.population->write()) {
    (*pop)->despawn(a);
    (*pop)->get_mut(b)->transform.local[0] += 1.0f;
    c = (*pop)->spawn(marker({1, 0, 0}));
  }
  h.tick(2);  // spawn, despawn and moves, not taken
  std::vector<transport::endpoint::EntityMessage> backlog;
  for (int i = 0; i < 58; ++i) backlog.emplace_back(proto::server::EntityMoves{.tick = 0, .moves = {}});
  ASSERT_TRUE(h.hub().push_entity_messages(ann, std::move(backlog)).overflow);
  EXPECT_EQ(taken(h, ann).frames, 0u);
  test::plain_logs();
  test::LogLines logs;
  h.tick(3);
  EXPECT_EQ(
      logs.count("WARN ostrel_server::sim: entity queue overflowed; resending in full uuid=PlayerUuid(" +
                 ann.short_form() + ")"),
      1);
  const auto sent = taken(h, ann);
  EXPECT_EQ(sent.frames, 2u);
  ASSERT_EQ(sent.spawns.size(), 1u);
  EXPECT_EQ(ids(sent.spawns[0]), (std::vector<std::uint64_t>{c.value, b.value}));  // slot order
  ASSERT_EQ(sent.despawns.size(), 1u);
  EXPECT_EQ(sent.despawns[0].ids, (std::vector<std::uint64_t>{a.value}));
  h.tick(4);
  EXPECT_EQ(taken(h, ann).frames, 0u);  // found once
  // The player's limit goes with the player: a server does not keep one for everyone who ever
  // overflowed.
  EXPECT_EQ(h.sim().books.limits->entity_overflow.failing(), 1u);
  HubProbe::remove_player(h.hub(), ann);
  h.tick(5);
  EXPECT_EQ(h.sim().books.limits->entity_overflow.failing(), 0u);
}

// A client that reads nothing: its outbox fills to the held bound and no further, by count (a
// walking entity's moves) and by bytes (spawns of the longest texts), and nothing overflows.
// Once the connection takes what waits, the updates go on from where the tracker stood: the
// walker's latest pose, what spawned and what left meanwhile, every marker spawned once. (Each
// world within 40 ticks: the harness's chunks are never loaded, and their entities are taken out
// at the second unload scan.)
TEST(Replication, AClientBehindIsPassedOverUntilItsOutboxIsTaken) {
  test::plain_logs();
  test::LogLines logs;
  {
    TickHarness h;
    const auto ann = test::player(1);
    h.hub().add_player(ann, {0, 1, 0});
    const auto walker = spawn(h, marker({1, 0, 0}));
    const auto leaver = spawn(h, marker({1, 0, 0}));
    const auto walk_to = [&](std::uint64_t tick) {
      if (auto pop = h.sim().world_side.population->write())
        (*pop)->get_mut(walker)->transform.local[0] = 1.0f + static_cast<float>(tick % 13);
    };
    for (std::uint64_t tick = 1; tick <= 30; ++tick) {
      walk_to(tick);
      h.tick(tick);
    }
    EXPECT_EQ(taken(h, ann).frames, transport::endpoint::kHeldReplicationMessages);
    EntityId late;
    if (auto pop = h.sim().world_side.population->write()) {
      (*pop)->despawn(leaver);
      late = (*pop)->spawn(marker({1, 0, 0}));
    }
    walk_to(31);
    h.tick(31);
    const auto caught_up = taken(h, ann);
    ASSERT_EQ(caught_up.spawns.size(), 1u);
    EXPECT_EQ(ids(caught_up.spawns[0]), (std::vector<std::uint64_t>{late.value}));
    ASSERT_EQ(caught_up.despawns.size(), 1u);
    EXPECT_EQ(caught_up.despawns[0].ids, (std::vector<std::uint64_t>{leaver.value}));
    ASSERT_EQ(caught_up.moves.size(), 1u);
    ASSERT_EQ(caught_up.moves[0].moves.size(), 1u);
    EXPECT_EQ(caught_up.moves[0].tick, 31u);
    EXPECT_EQ(caught_up.moves[0].moves[0].id, walker.value);
  }
  TickHarness h;
  const auto bob = test::player(2);
  h.hub().add_player(bob, {0, 1, 0});
  std::set<std::uint64_t> markers;
  for (int i = 0; i < 400; ++i) {
    Entity e = marker({1, 0, 0});
    e.model = std::string(ostrel_core::ent::kMaxModelBytes, 'm');
    e.nametag =
        ostrel_core::ent::component::NametagText{std::string(ostrel_core::ent::kMaxNametagBytes, 't')};
    markers.insert(spawn(h, std::move(e)).value);
  }
  for (std::uint64_t tick = 1; tick <= 19; ++tick) h.tick(tick);
  std::vector<proto::Frame> held;
  (void)largest_frame(h, bob, &held);
  std::size_t bytes = 0;
  std::multiset<std::uint64_t> seen;
  for (const auto& f : held) {
    bytes += f.size();
    if (auto m = proto::decode_server_as<proto::server::EntitySpawn>(f))
      for (const auto& d : m->entities) seen.insert(d.id);
  }
  // Held once past the bytes: one update more at most, and far from all 400.
  EXPECT_GE(bytes, transport::endpoint::kHeldReplicationBytes);
  EXPECT_LT(bytes, transport::endpoint::kHeldReplicationBytes + kSpawnsPerViewer * 600);
  EXPECT_LT(seen.size(), 300u);
  for (std::uint64_t tick = 20; tick <= 39; ++tick) {
    h.tick(tick);
    std::vector<proto::Frame> frames;
    (void)largest_frame(h, bob, &frames);
    for (const auto& f : frames)
      if (auto m = proto::decode_server_as<proto::server::EntitySpawn>(f))
        for (const auto& d : m->entities) seen.insert(d.id);
  }
  EXPECT_EQ(std::set<std::uint64_t>(seen.begin(), seen.end()), markers);
  EXPECT_EQ(seen.size(), markers.size());  // each once
  EXPECT_EQ(logs.count("entity queue overflowed"), 0);
}

TEST(Replication, PlayerNameTagsComeFromTheRegistryElseTheOnlineMapElseNone) {
  TickHarness h;
  const auto ann = test::player(1);
  const auto cid = test::player(3);
  const auto dan = test::player(4);
  auto slot = transport::endpoint::PlayerSlot::claim(h.sim().hub, ann, "ann");
  auto other = transport::endpoint::PlayerSlot::claim(h.sim().hub, cid, "cid");
  Entity tagged = marker({1, 0, 0});
  tagged.nametag = ostrel_core::ent::component::NametagPlayer{cid};
  Entity unknown = marker({1, 0, 0});
  unknown.nametag = ostrel_core::ent::component::NametagPlayer{dan};
  Entity text = marker({1, 0, 0});
  text.nametag = ostrel_core::ent::component::NametagText{"Rex"};
  const auto t = spawn(h, tagged);
  const auto u = spawn(h, unknown);
  const auto x = spawn(h, text);
  // A login holding the registry: the tick does not wait for it.
  auto held = h.hub().identities().try_lock();
  ASSERT_TRUE(held);
  h.tick(1);
  const auto sent = taken(h, ann);
  ASSERT_EQ(sent.spawns.size(), 1u);
  std::map<std::uint64_t, std::optional<std::string>> tags;
  for (const auto& d : sent.spawns[0].entities) tags[d.id] = d.name_tag;
  EXPECT_EQ(tags.at(t.value), std::optional<std::string>("cid"));
  EXPECT_EQ(tags.at(u.value), std::nullopt);
  EXPECT_EQ(tags.at(x.value), std::optional<std::string>("Rex"));

  // The registry once free: its name wins over the online map's.
  held.reset();
  {
    auto registry = h.hub().identities().try_lock();
    ASSERT_TRUE(registry);
    ASSERT_TRUE((*registry)->bind_name("Cidney", cid).has_value());
  }
  const auto later = spawn(h, tagged);
  h.tick(2);
  const auto next = taken(h, ann);
  ASSERT_EQ(next.spawns.size(), 1u);
  ASSERT_EQ(next.spawns[0].entities.size(), 1u);
  EXPECT_EQ(next.spawns[0].entities[0].id, later.value);
  EXPECT_EQ(next.spawns[0].entities[0].name_tag, std::optional<std::string>("Cidney"));
}

TEST(Replication, APlayerWhoLeftStartsAfreshWithEverySpawn) {
  TickHarness h;
  const auto ann = test::player(1);
  h.hub().add_player(ann, {0, 1, 0});
  const auto id = spawn(h, marker({1, 0, 0}));
  h.tick(1);
  taken(h, ann);
  HubProbe::remove_player(h.hub(), ann);
  h.tick(2);
  EXPECT_TRUE(std::ranges::none_of(h.state().roster.trackers, [&](const auto& t) { return t.first == ann; }));
  h.hub().add_player(ann, {0, 1, 0});
  h.tick(3);
  const auto sent = taken(h, ann);
  ASSERT_EQ(sent.spawns.size(), 1u);
  EXPECT_EQ(ids(sent.spawns[0]), (std::vector<std::uint64_t>{id.value}));
}

// Players leaving before, among and after those who stay, and others joining between them: every
// player online keeps a tracker of his own (the marker is not spawned again to one who stayed),
// and only they have one.
TEST(Replication, TrackersFollowThePlayersWhoComeAndGo) {
  TickHarness h;
  const auto marker_spawned = [&](std::uint8_t n, EntityId id) {
    std::size_t times = 0;
    for (const auto& s : taken(h, test::player(n)).spawns) times += std::ranges::count(ids(s), id.value);
    return times;
  };
  for (const std::uint8_t n : {2, 4, 6, 8}) h.hub().add_player(test::player(n), {0, 1, 0});
  const auto id = spawn(h, marker({1, 0, 0}));
  h.tick(1);
  for (const std::uint8_t n : {2, 4, 6, 8}) ASSERT_EQ(marker_spawned(n, id), 1u);
  for (const std::uint8_t n : {2, 6, 8}) HubProbe::remove_player(h.hub(), test::player(n));
  for (const std::uint8_t n : {1, 5, 9}) h.hub().add_player(test::player(n), {0, 1, 0});
  h.tick(2);
  std::vector<PlayerUuid> tracked;
  for (const auto& [p, tracker] : h.state().roster.trackers) {
    ASSERT_NE(tracker, nullptr);
    tracked.push_back(p);
  }
  EXPECT_EQ(tracked,
            (std::vector<PlayerUuid>{test::player(1), test::player(4), test::player(5), test::player(9)}));
  EXPECT_EQ(marker_spawned(4, id), 0u);
  for (const std::uint8_t n : {1, 5, 9}) EXPECT_EQ(marker_spawned(n, id), 1u) << int{n};
  for (const std::uint8_t n : {1, 4, 5, 9}) HubProbe::remove_player(h.hub(), test::player(n));
  h.tick(3);
  EXPECT_TRUE(h.state().roster.trackers.empty());
}

// Two players among 150 markers that all move every tick: neither is sent more than its limits
// of spawns and moves a tick, and once the markers stand, within a few ticks each player's client
// holds every marker where it stands.
TEST(Replication, ACrowdPastTheLimitReachesEveryPlayer) {
  TickHarness h;
  const std::vector<PlayerUuid> players{test::player(1), test::player(2)};
  for (const auto& p : players) h.hub().add_player(p, {0, 1, 0});
  std::vector<EntityId> crowd;
  for (int i = 0; i < 150; ++i) {
    Entity e = marker({i % 2, 0, 0});
    e.transform.local = {1.0f + static_cast<float>(i % 45), 8.0f, 1.0f + static_cast<float>(i / 45)};
    crowd.push_back(spawn(h, std::move(e)));
  }
  std::map<PlayerUuid, std::map<std::uint64_t, ostrel_core::proto::Vec3f>> pictures;
  std::uint64_t tick = 1;
  std::size_t most_spawns = 0;
  const auto step = [&] {
    h.tick(tick++);
    std::size_t most = 0;
    for (const auto& p : players) {
      const auto sent = taken(h, p);
      std::size_t spawns = 0;
      for (const auto& s : sent.spawns) {
        spawns += s.entities.size();
        for (const auto& d : s.entities) pictures[p][d.id] = d.local;
      }
      most_spawns = std::max(most_spawns, spawns);
      for (const auto& m : sent.moves) {
        most = std::max(most, m.moves.size());
        for (const auto& d : m.moves) {
          EXPECT_TRUE(pictures[p].contains(d.id)) << "a move before its spawn";
          pictures[p][d.id] = d.local;
        }
      }
    }
    return most;
  };
  step();
  for (const auto& p : players) EXPECT_EQ(pictures[p].size(), 64u);  // the spawns a tick
  for (int i = 0; i < 10; ++i) {
    if (auto pop = h.sim().world_side.population->write()) {
      for (const auto id : crowd) (*pop)->get_mut(id)->transform.local[1] += 0.5f;
    }
    EXPECT_EQ(step(), 64u);  // the moves a tick
  }
  int quiet = 0;
  while (step() != 0 && quiet < 20) ++quiet;
  EXPECT_LT(quiet, 20);
  EXPECT_EQ(most_spawns, 64u);
  for (const auto& p : players) EXPECT_EQ(pictures[p].size(), crowd.size() + 1);  // and the other body
  auto pop = h.sim().world_side.population->read();
  ASSERT_TRUE(pop);
  for (const auto& p : players) {
    for (const auto id : crowd) {
      EXPECT_EQ(pictures[p].at(id.value), (*pop)->get(id)->transform.local);
    }
  }
}

// The trackers compared on helper threads send every player the bytes they send compared on
// the simulation thread alone: 80 players in four chunks among markers that move, come and go.
TEST(ReplicationStress, TrackersComparedOnHelpersSendTheSameBytes) {
  struct Run {
    TickHarness h;
    std::vector<EntityId> markers;
  };
  std::vector<std::unique_ptr<Run>> runs;
  for (const std::size_t helpers : {0u, 3u}) {
    auto r = std::make_unique<Run>();
    r->h.sim().fan_out = std::make_unique<FanOut>(helpers);
    for (std::uint8_t p = 1; p <= 80; ++p) r->h.hub().add_player(test::player(p), {p % 2, 1, p / 2 % 2});
    for (int i = 0; i < 120; ++i) {
      Entity e = marker({i % 3, 0, i % 2});
      e.transform.local = {1.0f + static_cast<float>(i % 14), 8.0f, 1.0f + static_cast<float>(i / 14)};
      r->markers.push_back(spawn(r->h, std::move(e)));
    }
    runs.push_back(std::move(r));
  }
  std::size_t frames = 0;
  for (std::uint64_t tick = 1; tick <= 30; ++tick) {
    for (auto& r : runs) {
      if (auto pop = r->h.sim().world_side.population->write()) {
        for (std::size_t i = 0; i < r->markers.size(); ++i) {
          // Most move a little, some a lot; every tenth tick one goes and another comes.
          if (auto* e = (*pop)->get_mut(r->markers[i])) {
            e->transform.local[0] += (i + tick) % 5 == 0 ? 1.5f : 0.01f;
            e->transform.yaw += 0.1f * static_cast<float>(i % 3);
          }
        }
        if (tick % 10 == 0) {
          (*pop)->despawn(r->markers[tick]);
          r->markers[tick] = (*pop)->spawn(marker({1, 0, 1}));
        }
      }
      r->h.tick(tick);
    }
    for (std::uint8_t p = 1; p <= 80; ++p) {
      const auto alone = runs[0]->h.hub().take_entity_messages(test::player(p));
      const auto shared = runs[1]->h.hub().take_entity_messages(test::player(p));
      ASSERT_EQ(alone, shared) << "player " << int{p} << ", tick " << tick;
      frames += alone.size();
    }
  }
  EXPECT_GT(frames, 80u * 30u);  // every player was sent something almost every tick
}

// Entities whose model and name tag are 17,000 bytes (as rows written before texts were bounded
// may hold them), each an item holding two more, every stack a cut one with a 17,000-byte detail,
// and one whose tag passes a whole frame: every EntitySpawn fits its frame, a full one of 64 among
// them, each text arrives cut to its limit at a character boundary, and nobody's queue overflows.
TEST(Replication, SpawnsOfTheLongestTextsFitTheirFrames) {
  TickHarness h;
  const auto ann = test::player(1);
  h.hub().add_player(ann, {0, 1, 0});
  ostrel_core::block::Cells cells{};
  for (std::size_t c = 0; c < cells.size(); ++c)
    cells[c] = static_cast<ostrel_core::material::MaterialId>(2 + c % 2);
  const ostrel_core::inventory::Stack stack{
      .material = 2, .units = 1, .shape = 3, .detail = std::string(17'000, 'd'), .cells = cells};
  std::vector<EntityId> ids;
  for (int i = 0; i < 70; ++i) {
    Entity e = marker({1, 0, 0});
    e.model = std::string(16'999, 'm') + "\xC3\xA9";  // the cut falls inside the last character
    e.nametag = ostrel_core::ent::component::NametagText{std::string(17'000, 't')};
    e.item = stack;
    e.hands.main = stack;
    e.hands.off = stack;
    ids.push_back(spawn(h, std::move(e)));
  }
  Entity huge = marker({1, 0, 0});
  huge.nametag = ostrel_core::ent::component::NametagText{std::string(1'100'000, 'h')};
  ids.push_back(spawn(h, std::move(huge)));
  test::plain_logs();
  test::LogLines logs;
  std::map<std::uint64_t, proto::EntityDef> seen;
  std::size_t fullest = 0;
  for (std::uint64_t tick = 1; tick <= 4; ++tick) {
    h.tick(tick);
    std::vector<proto::Frame> frames;
    EXPECT_LE(largest_frame(h, ann, &frames), proto::kMaxMessageBytes);
    for (const auto& f : frames) {
      if (auto m = proto::decode_server_as<proto::server::EntitySpawn>(f)) {
        fullest = std::max(fullest, m->entities.size());
        for (const auto& d : m->entities) seen[d.id] = d;
      }
    }
  }
  // A viewer is sent at most 64 spawns a tick: the 71 come in two ticks, the first message full.
  EXPECT_EQ(fullest, 64u);
  EXPECT_EQ(logs.count("entity queue overflowed"), 0);
  const std::string detail(ostrel_core::inventory::kMaxDetailBytes, 'd');
  for (const auto id : ids) {
    ASSERT_TRUE(seen.contains(id.value));
    const auto& d = seen.at(id.value);
    ASSERT_TRUE(d.name_tag);
    EXPECT_EQ(d.name_tag->size(), ostrel_core::ent::kMaxNametagBytes);
    if (d.model) {
      EXPECT_EQ(*d.model, std::string(ostrel_core::ent::kMaxModelBytes, 'm'));
      for (const auto* s : {&d.item, &d.hands.main, &d.hands.off}) {
        ASSERT_TRUE(*s && (*s)->detail);
        EXPECT_EQ(*(*s)->detail, detail);
        EXPECT_EQ((*s)->cells.size(), cells.size());
      }
    }
  }
}

// 2100 entities in view whose hands change in one tick, each stack with the longest detail: the
// hands go in EntityHandsChanged messages of at most 1024 that fit their frames, every entity in
// one of them.
TEST(Replication, HandsChangedAtOnceFillFramesThatFit) {
  TickHarness h;
  const auto ann = test::player(1);
  h.hub().add_player(ann, {0, 1, 0});
  std::vector<EntityId> ids;
  for (int i = 0; i < 2100; ++i) ids.push_back(spawn(h, marker({0, 0, 0})));
  std::uint64_t tick = 1;
  for (; tick <= 40; ++tick) {
    h.tick(tick);
    taken(h, ann);
  }
  if (auto pop = h.sim().world_side.population->write()) {
    for (const auto id : ids) {
      auto& hands = (*pop)->get_mut(id)->hands;
      const ostrel_core::inventory::Stack stack{
          .material = 2, .units = 27, .detail = std::string(ostrel_core::inventory::kMaxDetailBytes, 'd')};
      hands.main = stack;
      hands.off = stack;
    }
  }
  h.tick(tick);
  std::vector<proto::Frame> frames;
  EXPECT_LE(largest_frame(h, ann, &frames), proto::kMaxMessageBytes);
  std::set<std::uint64_t> armed;
  std::size_t messages = 0;
  std::vector<std::size_t> sizes;
  for (const auto& f : frames) {
    if (auto m = proto::decode_server_as<proto::server::EntityHandsChanged>(f)) {
      ++messages;
      sizes.push_back(m->hands.size());
      for (const auto& a : m->hands) armed.insert(a.id);
    }
  }
  EXPECT_EQ(messages, 3u);
  EXPECT_EQ(sizes, (std::vector<std::size_t>{1024, 1024, 52}));
  EXPECT_EQ(armed.size(), ids.size());
}

// However many entities leave a view at once, their departures go in EntityDespawn messages that
// fit their frames, in order, each id once; the ids here are the longest a world makes (ten-byte
// varints, the last generation).
TEST(Replication, DeparturesFillMessagesThatFit) {
  struct Case {
    std::size_t ids;
    std::vector<std::size_t> sizes;
  };
  const Case cases[] = {
      {0, {}},
      {1, {1}},
      {kDespawnsPerMessage, {kDespawnsPerMessage}},
      {kDespawnsPerMessage + 1, {kDespawnsPerMessage, 1}},
      {200'000,
       {kDespawnsPerMessage, kDespawnsPerMessage, kDespawnsPerMessage, 200'000 - 3 * kDespawnsPerMessage}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ids);
    std::vector<std::uint64_t> ids;
    for (std::size_t i = 0; i < c.ids; ++i)
      ids.push_back(EntityId::of(static_cast<std::uint32_t>(i), 0xFFFF'FFFF).value);
    std::vector<std::size_t> sizes;
    std::vector<std::uint64_t> sent;
    for (const auto& m : despawn_messages(ids)) {
      const auto frame = proto::encode(m);
      EXPECT_LE(frame.size(), proto::kMaxMessageBytes);
      EXPECT_TRUE(frame.check().has_value());
      sizes.push_back(m.ids.size());
      sent.insert(sent.end(), m.ids.begin(), m.ids.end());
    }
    EXPECT_EQ(sizes, c.sizes);
    EXPECT_EQ(sent, ids);
  }
}

}  // namespace
}  // namespace ostrel_server::sim
