// The connection task end to end: a login client over loopback QUIC, the server's accept loop
// running `serve` over a hub, and a fake chunk server answering the hub's chunk requests.

#include "transport/connection.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/execution/context.hpp>
#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "base/clock.hpp"
#include "hub/hub.hpp"
#include "hub/init.hpp"
#include "hub/parts.hpp"
#include "identity/keyset.hpp"
#include "presentation/sky.hpp"
#include "proto/codec.hpp"
#include "script/terrain_lua.hpp"
#include "sky/atmosphere.hpp"
#include "support/hub_fixture.hpp"
#include "support/hub_probe.hpp"
#include "support/log_capture.hpp"
#include "support/login_client.hpp"
#include "support/run.hpp"
#include "transport/conn_bound.hpp"
#include "transport/endpoint_proto.hpp"

namespace ostrel_server::test {
namespace {

namespace proto = ostrel_core::proto;
namespace cm = proto::client;
namespace sm = proto::server;
using ostrel_core::coords::ChunkPos;
using ostrel_core::test::TestKey;
using proto::ServerMessage;
using transport::endpoint::HubInit;
using transport::endpoint::HubProbe;
using transport::endpoint::Shared;

constexpr std::uint64_t kConnectionSeed = 0x5eed;

transport::endpoint::HubInit hub_init(std::uint8_t view_h = 2, std::uint8_t view_v = 1) {
  HubInit init;
  init.cert_fingerprint = test_cert().fingerprint;
  init.world_seed = kConnectionSeed;
  init.view_distance_cap = view_h;
  init.vertical_view_distance_cap = view_v;
  return init;
}

// A hub whose meters and queues read `clock`.
HubInit on_clock(const ostrel_core::clock::ManualClock& clock) {
  HubInit init = hub_init();
  init.clock = &clock;
  return init;
}

// The same with the action `m:jump` registered, so that every kind the hub queues can be sent.
HubInit on_clock_with_jump(const ostrel_core::clock::ManualClock& clock) {
  HubInit init = on_clock(clock);
  init.tables.actions.push_back({.id = "m:jump"});
  return init;
}

// The `i`th of the other players a test puts in the hub, i < 65536: 0xEE bytes but the first two.
transport::endpoint::PlayerUuid other_player(std::size_t i) {
  transport::endpoint::PlayerUuid p;
  p.bytes.fill(0xEE);
  p.bytes[0] = static_cast<std::uint8_t>(i);
  p.bytes[1] = static_cast<std::uint8_t>(i >> 8);
  return p;
}

ostrel_core::identity::PlayerUuid uuid_of(const TestKey& key) {
  return ostrel_core::identity::keyset::KeySet::create(key.key(), std::nullopt, 0).uuid();
}

// The server side: the hub, the accept loop running `serve`, and the chunk answers.
struct Rig {
  // How the chunk server answers, with the hub it answers for.
  using Answer = std::function<std::optional<transport::endpoint::Served>(
      Shared&, const transport::endpoint::ChunkRequest&)>;

  explicit Rig(HubInit init = hub_init())
      : hub(make_hub(std::move(init))),
        server(transport::endpoint::serving(hub)),
        chunks(hub, FakeChunkServer::plain) {}
  Rig(HubInit init, Answer answer)
      : hub(make_hub(std::move(init))),
        server(transport::endpoint::serving(hub)),
        chunks(hub, [h = hub.get(), answer = std::move(answer)](const auto& r) { return answer(*h, r); }) {}

  LoginClient connect() {
    auto c =
        run_sync(io, LoginClient::connect(io.get_executor(), server.address(), server.cert().fingerprint));
    if (!c) ADD_FAILURE() << c.error();
    return std::move(*c);
  }
  ServerMessage receive(LoginClient& c, std::vector<std::string_view> skip = {}) {
    auto m = run_sync(io, c.receive_skipping(std::move(skip)));
    if (!m) {
      ADD_FAILURE() << m.error();
      return sm::ChatLine{std::nullopt, "<no message: " + m.error() + ">"};
    }
    return std::move(*m);
  }
  void send(LoginClient& c, const proto::ClientMessage& m) {
    auto r = run_sync(io, c.send(m));
    if (!r) ADD_FAILURE() << r.error().message();
  }
  // A client logged in with the key of `seed` and in the world; `joined` gets the join's replies.
  LoginClient joined(std::uint8_t seed, std::string name, std::vector<ServerMessage>* joined = nullptr) {
    LoginClient c = connect();
    auto login = run_sync(io, c.login(TestKey::from_seed(seed), std::move(name)));
    EXPECT_TRUE(login.has_value() && login->size() == 17)
        << (login ? (login->empty() ? "nothing" : std::string(name_of(login->back()))) : login.error());
    auto join = run_sync(io, c.join(1));
    EXPECT_TRUE(join.has_value()) << (join ? "" : join.error());
    if (joined != nullptr && join) *joined = std::move(*join);
    return c;
  }

  std::shared_ptr<Shared> hub;
  TestServer server;
  FakeChunkServer chunks;
  asio::io_context io;
};

std::vector<std::string_view> names(const std::vector<ServerMessage>& ms) {
  std::vector<std::string_view> out;
  for (const auto& m : ms) out.push_back(name_of(m));
  return out;
}

const std::vector<std::string_view> kStreaming = {"ChunkData", "ChunkSummary", "ChunkFluid", "PlayerState"};

std::uint64_t weighted(ChunkPos p) {
  const std::int64_t lift = 4 * (std::max<std::int64_t>(std::abs(p.y), 2) - 2);
  return static_cast<std::uint64_t>(std::int64_t{p.x} * p.x + std::int64_t{p.z} * p.z + lift * lift);
}

sm::BlockEdit edit_in(ChunkPos chunk, std::uint16_t material) {
  return sm::BlockEdit{proto::edit::Set{{chunk.x * 16, chunk.y * 16, chunk.z * 16}, material}, std::nullopt};
}

std::string disconnect_text(const ServerMessage& m) {
  const auto* d = std::get_if<sm::Disconnect>(&m);
  if (d == nullptr) return std::string("not a Disconnect: ") + std::string(name_of(m));
  if (const auto* k = std::get_if<proto::disconnect::Kicked>(&d->reason)) return "kicked: " + k->text;
  if (const auto* v = std::get_if<proto::disconnect::ProtocolViolation>(&d->reason))
    return "violation: " + v->text;
  return "other reason";
}

TEST(ConnectionLogin, HelloAuthAndJoinAnswerInOrder) {
  ostrel_core::test::LogCapture logs;
  Rig rig;
  LoginClient c = rig.connect();
  const TestKey key = TestKey::from_seed(7);
  auto login = run_sync(rig.io, c.login(key, "ada"));
  ASSERT_TRUE(login.has_value()) << login.error();
  EXPECT_EQ(names(*login),
            (std::vector<std::string_view>{"ServerHello", "AuthChallenge", "ModList", "MaterialTable",
                                           "ToolTable", "FluidTable", "SkyTable", "ActionTable", "SoundTable",
                                           "HudScriptTable", "SoundBindingTable", "FontTable", "SettingTable",
                                           "PictureTable", "SetTheme", "CloudDeck", "ModelTable"}));
  EXPECT_EQ(std::get<sm::ServerHello>((*login)[0]).fingerprint, test_cert().fingerprint);
  const auto place = ostrel_core::sky::world_position(kConnectionSeed);
  EXPECT_EQ(std::get<sm::SkyTable>((*login)[6]).position,
            (std::array<std::int64_t, 3>{place.x, place.y, place.z}));
  EXPECT_EQ(rig.hub->online_count(), 0u);

  auto join = run_sync(rig.io, c.join(1));
  ASSERT_TRUE(join.has_value()) << join.error();
  // No runtime sky for "overworld": no SkyTable between.
  EXPECT_EQ(names(*join),
            (std::vector<std::string_view>{"JoinAccepted", "ViewDistanceLimit", "ContainerView"}));
  EXPECT_EQ(std::get<sm::ViewDistanceLimit>((*join)[1]), (sm::ViewDistanceLimit{2, 1}));
  EXPECT_EQ(rig.hub->online_count(), 1u);
  EXPECT_TRUE(rig.hub->is_online(uuid_of(key)));

  rig.server.stop();
  EXPECT_EQ(rig.hub->online_count(), 0u);
  const auto joined = logs.containing("player joined");
  ASSERT_EQ(joined.size(), 1u);
  EXPECT_NE(joined[0].find("player=\"ada\""), std::string::npos) << joined[0];
  EXPECT_NE(joined[0].find(fmt::format("uuid=\"{}\"", uuid_of(key).short_form())), std::string::npos)
      << joined[0];
  EXPECT_EQ(uuid_of(key).short_form().size(), 12u);
}

TEST(ConnectionStreaming, ChunksComeNearestFirstThenSummaries) {
  Rig rig;
  LoginClient c = rig.joined(1, "ada");
  // View 2 wide, 1 high: 13 columns of 3 chunks.
  std::vector<ChunkPos> full;
  std::set<ChunkPos> seen;
  std::size_t summaries = 0;
  while (full.size() < 39 || summaries < 3) {
    ServerMessage m = rig.receive(c, {"PlayerState"});
    if (const auto* d = std::get_if<sm::ChunkData>(&m)) {
      EXPECT_TRUE(seen.insert(d->pos).second);
      full.push_back(d->pos);
    } else if (const auto* s = std::get_if<sm::ChunkSummary>(&m)) {
      // Summaries wait until every full chunk has been asked for.
      EXPECT_EQ(full.size(), 39u);
      EXPECT_FALSE(seen.contains(s->pos));
      ++summaries;
    } else {
      ADD_FAILURE() << "unexpected " << name_of(m);
      break;
    }
  }
  ASSERT_EQ(full.front(), (ChunkPos{0, 0, 0}));
  for (std::size_t i = 1; i < full.size(); ++i) EXPECT_LE(weighted(full[i - 1]), weighted(full[i])) << i;
  EXPECT_LE(rig.chunks.max_held_summaries(), 2u);
}

TEST(ConnectionStreaming, OutstandingRequestsAreBounded) {
  Rig rig;
  rig.chunks.hold();
  LoginClient c = rig.joined(1, "ada");
  const std::size_t limit = rig.hub->chunks_in_flight_per_client();
  ASSERT_EQ(limit, 11u);
  ASSERT_TRUE(eventually(rig.io, [&] { return rig.chunks.held_full() == limit; }));
  // Full chunks flow, summaries are kept: never more than two of them wait.
  rig.chunks.hold([](const auto& r) { return r.level.has_value(); });
  ASSERT_TRUE(eventually(rig.io, [&] { return rig.chunks.max_held_summaries() == 2; }));
  std::size_t full = 0;
  while (full < 39) full += std::holds_alternative<sm::ChunkData>(rig.receive(c, {"PlayerState"})) ? 1 : 0;
  EXPECT_EQ(rig.chunks.max_held_full(), limit);
  EXPECT_EQ(rig.chunks.max_held_summaries(), 2u);
}

// The chunk an update is about; none for any other message.
std::optional<ChunkPos> updated_chunk(const ServerMessage& m) {
  if (const auto* e = std::get_if<sm::BlockEdit>(&m)) return transport::endpoint::chunk_of(e->edit);
  if (const auto* l = std::get_if<sm::ChunkLight>(&m)) return l->pos;
  if (const auto* f = std::get_if<sm::ChunkFluid>(&m)) return f->pos;
  return std::nullopt;
}

// Reads until a BlockEdit whose chunk is `marker`, failing on any update (an edit, light or
// fluid) about `held`, which is on its way.
void wait_for_marker(Rig& rig, LoginClient& c, ChunkPos marker, ChunkPos held) {
  for (;;) {
    ServerMessage m = rig.receive(c, {"ChunkData", "ChunkSummary", "PlayerState"});
    const auto at = updated_chunk(m);
    ASSERT_TRUE(at.has_value()) << name_of(m);
    ASSERT_NE(*at, held) << name_of(m) << " about a chunk on its way came before it";
    if (std::holds_alternative<sm::BlockEdit>(m) && *at == marker) return;
  }
}

// Reads until a BlockEdit whose chunk is `marker`, failing on any update about `pos` before it.
void no_update_until_marker(Rig& rig, LoginClient& c, ChunkPos marker, ChunkPos pos) {
  for (;;) {
    ServerMessage m = rig.receive(c, {"ChunkData", "ChunkSummary", "PlayerState", "ChunkUnload"});
    const auto at = updated_chunk(m);
    ASSERT_TRUE(at.has_value()) << name_of(m);
    ASSERT_NE(*at, pos) << "another " << name_of(m) << " about the chunk";
    if (std::holds_alternative<sm::BlockEdit>(m) && *at == marker) return;
  }
}

// A client in the world whose chunk (1, 0, 0) stays in flight while the centre has arrived.
LoginClient with_chunk_in_flight(Rig& rig) {
  rig.chunks.hold([](const auto& r) { return r.pos == ChunkPos{1, 0, 0} && !r.level; });
  LoginClient c = rig.joined(1, "ada");
  for (;;) {
    ServerMessage m = rig.receive(c, {"PlayerState"});
    if (const auto* d = std::get_if<sm::ChunkData>(&m); d && d->pos == ChunkPos{0, 0, 0}) break;
  }
  EXPECT_TRUE(eventually(rig.io, [&] { return rig.chunks.held_full() == 1; }));
  return c;
}

TEST(ConnectionEdits, EditForAChunkInFlightArrivesRightAfterIt) {
  Rig rig;
  LoginClient c = with_chunk_in_flight(rig);
  const ChunkPos held{1, 0, 0}, marker{0, 0, 0};
  for (std::uint16_t m = 1; m <= 3; ++m) rig.hub->broadcast(edit_in(held, m));
  rig.hub->broadcast(edit_in(marker, 9));
  wait_for_marker(rig, c, marker, held);
  rig.chunks.release();
  for (;;) {
    ServerMessage m = rig.receive(c, {"PlayerState", "ChunkSummary"});
    if (const auto* d = std::get_if<sm::ChunkData>(&m); d && d->pos == held) break;
  }
  for (std::uint16_t want = 1; want <= 3; ++want) {
    ServerMessage m = rig.receive(c);
    const auto* e = std::get_if<sm::BlockEdit>(&m);
    ASSERT_NE(e, nullptr) << name_of(m);
    EXPECT_EQ(std::get<proto::edit::Set>(e->edit).material, want);
  }
}

TEST(ConnectionEdits, MoreEditsThanHeldSendTheChunkAgain) {
  Rig rig;
  LoginClient c = with_chunk_in_flight(rig);
  const ChunkPos held{1, 0, 0}, marker{0, 0, 0};
  // 1025 edits, in batches the broadcast ring holds; the marker after each shows it was read.
  for (std::size_t batch : {500, 500, 25}) {
    for (std::size_t i = 0; i < batch; ++i) rig.hub->broadcast(edit_in(held, 1));
    rig.hub->broadcast(edit_in(marker, 9));
    wait_for_marker(rig, c, marker, held);
  }
  rig.chunks.release();
  int deliveries = 0;
  while (deliveries < 2) {
    ServerMessage m = rig.receive(c, {"PlayerState", "ChunkSummary"});
    if (const auto* d = std::get_if<sm::ChunkData>(&m); d && d->pos == held) ++deliveries;
    EXPECT_FALSE(std::holds_alternative<sm::BlockEdit>(m)) << "an edit was sent for a chunk that overflowed";
  }
}

// ---- Updates about one chunk reach its holders --------------------------------------------------

using transport::endpoint::ChunkRequest;
using transport::endpoint::Served;

// Light bytes that name a chunk and the version of it that was served.
std::vector<std::uint8_t> served_light(ChunkPos pos, std::uint8_t version) {
  return {static_cast<std::uint8_t>(pos.x), static_cast<std::uint8_t>(pos.z), version, 0x11};
}

// A plain chunk answered as the simulation does: with its light, and marked with the broadcasts
// sent before it. The chunk's bytes end with `version`.
std::optional<Served> lit_answer(Shared& hub, const ChunkRequest& r, std::uint8_t version) {
  auto s = FakeChunkServer::plain(r);
  s->mark = hub.broadcasts_sent();
  if (!r.level) {
    s->bytes.push_back(version);
    s->light = served_light(r.pos, version);
  }
  return s;
}

// Moves the player of key `seed` to `chunk`, as the simulation would.
void move_player(Rig& rig, std::uint8_t seed, ChunkPos chunk) {
  const auto id = uuid_of(TestKey::from_seed(seed));
  rig.server.on_server([&] {
    auto g = rig.hub->players()->lock();
    ASSERT_TRUE(g.has_value());
    (**g).at(id).chunk = chunk;
  });
}

// Reads until the ChunkData of `pos`, failing on any update about `pos` before it.
sm::ChunkData until_chunk(Rig& rig, LoginClient& c, ChunkPos pos) {
  for (int n = 0; n < 5000; ++n) {
    ServerMessage m = rig.receive(c, {"PlayerState", "ChunkSummary", "ChunkUnload"});
    if (const auto* d = std::get_if<sm::ChunkData>(&m); d && d->pos == pos) return *d;
    if (updated_chunk(m) == pos) {
      ADD_FAILURE() << name_of(m) << " came before its chunk";
      break;
    }
    if (::testing::Test::HasFailure()) break;
  }
  ADD_FAILURE() << "no ChunkData for the chunk";
  return {};
}

// With four players online each may have two full chunks in flight; two summaries kept
// unanswered do not hold back a full chunk that is needed again (its first answer was empty).
TEST(ConnectionStreaming, SummariesInFlightDoNotHoldBackFullChunks) {
  const ChunkPos again{1, 0, 0};
  std::atomic<int> asked{0};
  Rig rig(hub_init(), [&](Shared&, const ChunkRequest& r) -> std::optional<Served> {
    if (!r.level && r.pos == again && asked++ == 0) return std::nullopt;
    return FakeChunkServer::plain(r);
  });
  // Players enough for the fewest full chunks in flight, two.
  for (std::uint32_t i = 0; i < 2047; ++i) {
    ostrel_core::identity::PlayerUuid other;
    other.bytes.fill(0xA0);
    other.bytes[30] = static_cast<std::uint8_t>(i >> 8);
    other.bytes[31] = static_cast<std::uint8_t>(i);
    rig.hub->add_player(other, {0, 1, 0});
  }
  rig.chunks.hold([&](const ChunkRequest& r) { return r.level.has_value() || r.pos == again; });
  LoginClient c = rig.joined(1, "ada");
  ASSERT_EQ(rig.hub->chunks_in_flight_per_client(), 2u);
  ASSERT_TRUE(eventually(
      rig.io, [&] { return rig.chunks.max_held_summaries() == 2 && rig.chunks.held_full() == 1; }));
  // The full chunk's first answer is empty; the summaries stay unanswered.
  rig.chunks.hold([](const ChunkRequest& r) { return r.level.has_value(); });
  // Held back, it would never be asked for again: ten seconds is ample.
  ASSERT_TRUE(eventually(
      rig.io, [&] { return asked.load() == 2; }, std::chrono::seconds(10)));
  EXPECT_EQ(until_chunk(rig, c, again).pos, again);
  EXPECT_EQ(asked.load(), 2);
  EXPECT_LE(rig.chunks.max_held_full(), 2u);
  EXPECT_EQ(rig.chunks.max_held_summaries(), 2u);
}

TEST(ConnectionChunkUpdates, OnlyPlayersThatHoldTheChunkGetItsUpdates) {
  Rig rig;
  LoginClient there = rig.joined(1, "ada");
  LoginClient home = rig.joined(2, "bob");
  const ChunkPos far{100, 0, 100}, spawn{0, 0, 0};
  move_player(rig, 1, far);
  (void)until_chunk(rig, there, far);
  (void)until_chunk(rig, home, spawn);
  const std::vector<std::pair<std::string_view, std::function<void(ChunkPos, std::uint8_t)>>> kinds = {
      {"BlockEdit", [&](ChunkPos p, std::uint8_t v) { rig.hub->broadcast_in("overworld", edit_in(p, v)); }},
      {"ChunkLight",
       [&](ChunkPos p, std::uint8_t v) {
         rig.hub->broadcast_in("overworld", sm::ChunkLight{p, {v}});
       }},
      {"ChunkFluid",
       [&](ChunkPos p, std::uint8_t v) {
         rig.hub->broadcast_in("overworld", sm::ChunkFluid{p, {v}});
       }},
  };
  for (const auto& [kind, send] : kinds) {
    SCOPED_TRACE(kind);
    send(far, 1);
    send(spawn, 2);  // bob's marker: what came before it was all bob was sent
    ServerMessage m = rig.receive(home, {"PlayerState", "ChunkSummary", "ChunkData"});
    EXPECT_EQ(name_of(m), kind);
    EXPECT_EQ(updated_chunk(m), spawn) << "an update about a chunk bob does not hold reached him";
    for (;;) {
      ASSERT_FALSE(::testing::Test::HasFailure());
      ServerMessage m = rig.receive(there, {"PlayerState", "ChunkSummary", "ChunkData", "ChunkUnload"});
      if (updated_chunk(m) != far) continue;  // chunks ada still held when she moved
      EXPECT_EQ(name_of(m), kind);
      break;
    }
  }
}

TEST(ConnectionChunkUpdates, AChunkInFlightArrivesThenItsEditsThenItsLatestFluidAndLight) {
  Rig rig;
  LoginClient c = with_chunk_in_flight(rig);
  const ChunkPos held{1, 0, 0}, marker{0, 0, 0};
  rig.hub->broadcast_in("overworld", sm::ChunkLight{held, {1}});
  rig.hub->broadcast_in("overworld", sm::ChunkFluid{held, {2}});
  rig.hub->broadcast_in("overworld", edit_in(held, 1));
  rig.hub->broadcast_in("overworld", sm::ChunkLight{held, {3}});
  rig.hub->broadcast_in("overworld", edit_in(held, 2));
  rig.hub->broadcast_in("overworld", sm::ChunkFluid{held, {4}});
  rig.hub->broadcast_in("overworld", sm::ChunkLight{held, {5}});
  rig.hub->broadcast(edit_in(marker, 9));
  wait_for_marker(rig, c, marker, held);
  rig.chunks.release();
  (void)until_chunk(rig, c, held);
  // The answer carries no light here: the latest held light is the chunk's.
  std::vector<ServerMessage> next;
  for (int i = 0; i < 4; ++i) next.push_back(rig.receive(c));
  EXPECT_EQ(names(next),
            (std::vector<std::string_view>{"BlockEdit", "BlockEdit", "ChunkFluid", "ChunkLight"}));
  EXPECT_EQ(std::get<proto::edit::Set>(std::get<sm::BlockEdit>(next[0]).edit).material, 1);
  EXPECT_EQ(std::get<proto::edit::Set>(std::get<sm::BlockEdit>(next[1]).edit).material, 2);
  EXPECT_EQ(std::get<sm::ChunkFluid>(next[2]), (sm::ChunkFluid{held, {4}}));
  EXPECT_EQ(std::get<sm::ChunkLight>(next[3]), (sm::ChunkLight{held, {5}}));
  // Nothing else was kept for it; updates now go straight to the client.
  rig.hub->broadcast_in("overworld", sm::ChunkLight{held, {6}});
  for (;;) {
    ASSERT_FALSE(::testing::Test::HasFailure());
    ServerMessage m = rig.receive(c, kStreaming);
    if (updated_chunk(m) != held) continue;
    EXPECT_EQ(std::get<sm::ChunkLight>(m), (sm::ChunkLight{held, {6}}));
    break;
  }
}

// The requester of a chunk gets its light, which the chunk's bytes lack, right after the chunk;
// a light broadcast before the chunk was served is older than the answer's and is not sent.
TEST(ConnectionChunkUpdates, EachServedChunkIsFollowedByItsLight) {
  Rig rig(hub_init(), [](Shared& hub, const ChunkRequest& r) { return lit_answer(hub, r, 0); });
  const ChunkPos held{1, 0, 0}, marker{0, 0, 0};
  rig.chunks.hold([&](const auto& r) { return r.pos == held && !r.level; });
  LoginClient c = rig.joined(1, "ada");
  // Every full chunk of the view but the held one.
  for (int n = 0; n < 38; ++n) {
    ServerMessage m = rig.receive(c, {"PlayerState", "ChunkSummary"});
    const auto* d = std::get_if<sm::ChunkData>(&m);
    ASSERT_NE(d, nullptr) << name_of(m);
    ServerMessage light = rig.receive(c, {"PlayerState"});
    ASSERT_TRUE(std::holds_alternative<sm::ChunkLight>(light)) << name_of(light);
    EXPECT_EQ(std::get<sm::ChunkLight>(light), (sm::ChunkLight{d->pos, served_light(d->pos, 0)}));
  }
  rig.hub->broadcast_in("overworld", sm::ChunkLight{held, {1}});
  rig.hub->broadcast(edit_in(marker, 9));
  wait_for_marker(rig, c, marker, held);
  rig.chunks.release();
  (void)until_chunk(rig, c, held);
  ServerMessage light = rig.receive(c, {"PlayerState"});
  EXPECT_EQ(std::get<sm::ChunkLight>(light), (sm::ChunkLight{held, served_light(held, 0)}));
}

// An answer made before a newer light of its chunk was broadcast (the light read while the chunk
// was on its way): the newer light goes out in place of the answer's, once.
TEST(ConnectionChunkUpdates, ANewerHeldLightGoesOutInPlaceOfTheAnswersOnce) {
  const ChunkPos held{1, 0, 0}, marker{0, 0, 0};
  std::atomic<std::uint64_t> made_at{0};
  Rig rig(hub_init(), [&](Shared& hub, const ChunkRequest& r) {
    auto s = lit_answer(hub, r, 0);
    if (r.pos == held) s->mark = made_at.load();
    return s;
  });
  rig.chunks.hold([&](const auto& r) { return r.pos == held && !r.level; });
  LoginClient c = rig.joined(1, "ada");
  ASSERT_TRUE(eventually(rig.io, [&] { return rig.chunks.held_full() == 1; }));
  made_at = rig.hub->broadcasts_sent();
  rig.hub->broadcast_in("overworld", sm::ChunkLight{held, {7}});
  rig.hub->broadcast(edit_in(marker, 9));
  wait_for_marker(rig, c, marker, held);
  rig.chunks.release();
  (void)until_chunk(rig, c, held);
  EXPECT_EQ(std::get<sm::ChunkLight>(rig.receive(c, {"PlayerState"})), (sm::ChunkLight{held, {7}}));
  rig.hub->broadcast(edit_in(marker, 8));
  no_update_until_marker(rig, c, marker, held);
}

// A chunk relit in the tick that served it goes out once, with its final light: its answer waits
// for that tick's light, which takes the place of the light it was served with.
TEST(ConnectionChunkUpdates, AChunkRelitInTheTickThatServedItGetsOneLight) {
  const ChunkPos held{1, 0, 0}, marker{0, 0, 0};
  std::atomic<bool> served{false};
  Rig rig(hub_init(), [&](Shared& hub, const ChunkRequest& r) {
    auto s = lit_answer(hub, r, 0);
    if (r.pos == held && !r.level) {
      s->light_final_at = hub.ticks_light_sent() + 1;  // as serving does, within a tick
      served = true;
    }
    return s;
  });
  rig.chunks.hold([&](const auto& r) { return r.pos == held && !r.level; });
  LoginClient c = rig.joined(1, "ada");
  ASSERT_TRUE(eventually(rig.io, [&] { return rig.chunks.held_full() == 1; }));
  rig.chunks.release();
  ASSERT_TRUE(eventually(rig.io, [&] { return served.load(); }));
  // The tick goes on: the connection's own ticks pass without the chunk.
  for (int ticks = 0; ticks < 4;) {
    ASSERT_FALSE(::testing::Test::HasFailure());
    ServerMessage m = rig.receive(c, {"ChunkSummary", "ChunkUnload"});
    if (std::holds_alternative<sm::PlayerState>(m)) {
      ++ticks;
      continue;
    }
    ASSERT_NE(updated_chunk(m), held) << name_of(m);
    const auto* d = std::get_if<sm::ChunkData>(&m);
    ASSERT_FALSE(d != nullptr && d->pos == held) << "delivered before its tick's light was sent";
  }
  // The tick relights it, sends its light and ends.
  rig.hub->broadcast_in("overworld", sm::ChunkLight{held, served_light(held, 1)});
  rig.hub->tick_light_sent();
  (void)until_chunk(rig, c, held);
  EXPECT_EQ(std::get<sm::ChunkLight>(rig.receive(c, {"PlayerState"})),
            (sm::ChunkLight{held, served_light(held, 1)}));
  rig.hub->broadcast(edit_in(marker, 8));
  no_update_until_marker(rig, c, marker, held);
}

// An edit while a chunk's summary is on its way: the edit is not sent (the client holds no
// blocks of it), and the summary, older than the edit, is asked for again once it has arrived.
TEST(ConnectionChunkUpdates, AnEditWhileItsSummaryIsOnItsWayHasItSummarisedAgain) {
  std::atomic<std::uint64_t> made_at{0};
  Rig rig(hub_init(1, 1), [&](Shared&, const ChunkRequest& r) {
    auto s = FakeChunkServer::plain(r);
    s->mark = made_at.load();
    return s;
  });
  std::mutex mu;
  std::optional<ChunkPos> asked;  // the first summary asked for, kept on its way
  rig.chunks.hold([&](const ChunkRequest& r) {
    if (!r.level) return false;
    std::lock_guard l(mu);
    if (!asked) asked = r.pos;
    return r.pos == *asked;
  });
  LoginClient c = rig.joined(1, "ada");
  ASSERT_TRUE(eventually(rig.io, [&] {
    std::lock_guard l(mu);
    return asked.has_value();
  }));
  const ChunkPos pos = [&] {
    std::lock_guard l(mu);
    return *asked;
  }();
  const ChunkPos marker{0, 0, 0};
  made_at = rig.hub->broadcasts_sent();
  rig.hub->broadcast_in("overworld", edit_in(pos, 4));
  rig.hub->broadcast(edit_in(marker, 9));
  wait_for_marker(rig, c, marker, pos);
  rig.chunks.release();
  int summaries = 0;
  for (int ticks = 0; summaries < 2;) {
    // The connection asks again on its next tick; a few hundred of them is far beyond that.
    ASSERT_LT(ticks, 400) << "the summary was not asked for again";
    ASSERT_FALSE(::testing::Test::HasFailure());
    ServerMessage m = rig.receive(c, {"ChunkData"});
    if (std::holds_alternative<sm::PlayerState>(m)) {
      ++ticks;
      continue;
    }
    ASSERT_NE(updated_chunk(m), pos) << name_of(m) << " was sent for a chunk on its way as a summary";
    if (const auto* sum = std::get_if<sm::ChunkSummary>(&m); sum && sum->pos == pos) ++summaries;
  }
}

TEST(ConnectionChunkUpdates, AnEditInASummarisedChunkHasItSummarisedAgain) {
  Rig rig(hub_init(1, 1));
  LoginClient c = rig.joined(1, "ada");
  std::optional<ChunkPos> summarised;
  for (int n = 0; n < 5000 && !summarised; ++n) {
    ASSERT_FALSE(::testing::Test::HasFailure());
    ServerMessage m = rig.receive(c, {"PlayerState", "ChunkData"});
    if (const auto* s = std::get_if<sm::ChunkSummary>(&m)) summarised = s->pos;
  }
  ASSERT_TRUE(summarised.has_value());
  rig.hub->broadcast_in("overworld", edit_in(*summarised, 4));
  rig.hub->broadcast_in("overworld", sm::ChunkLight{*summarised, {4}});
  for (int n = 0;; ++n) {
    ASSERT_LT(n, 5000) << "the summary was not asked for again";
    ASSERT_FALSE(::testing::Test::HasFailure());
    ServerMessage m = rig.receive(c, {"PlayerState", "ChunkData"});
    ASSERT_NE(updated_chunk(m), summarised) << name_of(m) << " was sent for a summarised chunk";
    if (const auto* s = std::get_if<sm::ChunkSummary>(&m); s && s->pos == *summarised) break;
  }
}

TEST(ConnectionChunkUpdates, AChunkUnloadedThenSentAgainComesWithItsEditAndLight) {
  std::atomic<std::uint8_t> version{0};
  Rig rig(hub_init(), [&](Shared& hub, const ChunkRequest& r) { return lit_answer(hub, r, version.load()); });
  const ChunkPos p{1, 0, 0}, far{100, 0, 100};
  LoginClient c = rig.joined(1, "ada");
  const sm::ChunkData first = until_chunk(rig, c, p);
  ASSERT_FALSE(first.data.empty());
  EXPECT_EQ(first.data.back(), 0);
  EXPECT_EQ(std::get<sm::ChunkLight>(rig.receive(c, {"PlayerState"})),
            (sm::ChunkLight{p, served_light(p, 0)}));
  move_player(rig, 1, far);
  for (;;) {
    ASSERT_FALSE(::testing::Test::HasFailure());
    ServerMessage m = rig.receive(c, {"PlayerState", "ChunkSummary", "ChunkData", "ChunkLight"});
    if (const auto* u = std::get_if<sm::ChunkUnload>(&m); u && u->pos == p) break;
  }
  // Edited and relit while the client holds it no more: nothing about it is sent.
  version = 1;
  rig.hub->broadcast_in("overworld", edit_in(p, 5));
  rig.hub->broadcast_in("overworld", sm::ChunkLight{p, served_light(p, 1)});
  rig.hub->broadcast_in("overworld", edit_in(far, 9));  // read once this is
  for (;;) {
    ASSERT_FALSE(::testing::Test::HasFailure());
    ServerMessage m = rig.receive(c, {"PlayerState", "ChunkSummary", "ChunkData", "ChunkUnload"});
    ASSERT_NE(updated_chunk(m), p) << name_of(m) << " was sent for a chunk the client let go";
    if (updated_chunk(m) == far) break;
  }
  move_player(rig, 1, {0, 0, 0});
  const sm::ChunkData again = until_chunk(rig, c, p);
  ASSERT_FALSE(again.data.empty());
  EXPECT_EQ(again.data.back(), 1);
  EXPECT_EQ(std::get<sm::ChunkLight>(rig.receive(c, {"PlayerState"})),
            (sm::ChunkLight{p, served_light(p, 1)}));
}

TEST(ConnectionView, ViewDistanceIsClampedAndUnloadsComeFirst) {
  Rig rig(hub_init(8, 1));
  LoginClient c = rig.joined(1, "ada");
  // Wait for a chunk more than 4 columns out: a view of 1 forgets it.
  ChunkPos far{};
  for (;;) {
    ServerMessage m = rig.receive(c, {"PlayerState", "ChunkSummary"});
    const auto* d = std::get_if<sm::ChunkData>(&m);
    ASSERT_NE(d, nullptr) << name_of(m);
    if (std::int64_t{d->pos.x} * d->pos.x + std::int64_t{d->pos.z} * d->pos.z > 16) {
      far = d->pos;
      break;
    }
  }
  rig.send(c, cm::ViewDistance{0, 0});
  std::set<ChunkPos> unloaded;
  for (;;) {
    ServerMessage m = rig.receive(c, kStreaming);
    if (const auto* u = std::get_if<sm::ChunkUnload>(&m)) {
      unloaded.insert(u->pos);
      continue;
    }
    ASSERT_EQ(std::get<sm::ViewDistanceLimit>(m), (sm::ViewDistanceLimit{1, 1}));
    break;
  }
  EXPECT_TRUE(unloaded.contains(far));
  rig.send(c, cm::ViewDistance{200, 200});
  ServerMessage m = rig.receive(c, kStreaming);
  EXPECT_EQ(std::get<sm::ViewDistanceLimit>(m), (sm::ViewDistanceLimit{8, 1}));
}

TEST(ConnectionPresentation, PlayerOutboxesDrainInTheirOrder) {
  Rig rig;
  LoginClient c = rig.joined(1, "ada");
  const auto id = uuid_of(TestKey::from_seed(1));
  // Queued between two steps of the server, so that one tick drains them all.
  rig.server.on_server([&] {
    ostrel_core::particle::Burst burst{};
    for (int i = 0; i < 130; ++i) ASSERT_TRUE(outboxes_of(*rig.hub).queue_particles(id, burst));
    ASSERT_TRUE(outboxes_of(*rig.hub).queue_badge(id, ostrel_core::particle::Badge{}));
    ASSERT_TRUE(rig.hub->tell(id, "hello"));
    rig.hub->set_clouds(id, ostrel_core::atmosphere::Clouds{});
    rig.hub->set_cloud_map(id, ostrel_core::atmosphere::CloudMap{});
    rig.hub->set_rainbow(id, ostrel_core::atmosphere::Rainbow{});
    rig.hub->set_precipitation(id, ostrel_core::atmosphere::Precipitation{});
    rig.hub->set_sky_modifier(id, ostrel_core::atmosphere::SkyModifier{});
    rig.hub->set_hud_values(id, "hud", {});
    ASSERT_TRUE(rig.hub->offer_entity_message(id, sm::SlotSelected{}));
  });
  std::vector<ServerMessage> got;
  while (got.size() < 12) got.push_back(rig.receive(c, kStreaming));
  EXPECT_EQ(names(got),
            (std::vector<std::string_view>{"SlotSelected", "HudValues", "SetSkyModifier", "SetPrecipitation",
                                           "SetRainbow", "SetCloudMap", "SetClouds", "ChatLine", "Particles",
                                           "Particles", "Particles", "ShowBadge"}));
  EXPECT_EQ(std::get<sm::ChatLine>(got[7]).text, "hello");
  EXPECT_EQ(std::get<sm::Particles>(got[8]).bursts.size(), 64u);
  EXPECT_EQ(std::get<sm::Particles>(got[9]).bursts.size(), 64u);
  EXPECT_EQ(std::get<sm::Particles>(got[10]).bursts.size(), 2u);
}

// A connection polls the presentation values, notices, bursts and badges only when the hub's
// revision of them moved: each value set or queued, for this player or another one, still comes
// out, once, set after set.
TEST(ConnectionPresentation, EverySetComesOutOnceThoughPollsWaitForTheRevision) {
  namespace atmosphere = ostrel_core::atmosphere;
  using ostrel_core::hud::state::Number;
  using Id = ostrel_core::identity::PlayerUuid;
  struct Case {
    const char* message;
    std::function<bool(Shared&, const Id&, std::uint32_t n)> set;  // a value of its own per n
  };
  const Case cases[] = {
      {"SetSkyModifier",
       [](Shared& h, const Id& p, std::uint32_t n) {
         return h.set_sky_modifier(p, atmosphere::SkyModifier{.ease_ticks = n});
       }},
      {"SetPrecipitation",
       [](Shared& h, const Id& p, std::uint32_t n) {
         return h.set_precipitation(p, atmosphere::Precipitation{.ease_ticks = n});
       }},
      {"SetRainbow", [](Shared& h, const Id& p,
                        std::uint32_t n) { return h.set_rainbow(p, atmosphere::Rainbow{.ease_ticks = n}); }},
      {"SetClouds", [](Shared& h, const Id& p,
                       std::uint32_t n) { return h.set_clouds(p, atmosphere::Clouds{.ease_ticks = n}); }},
      {"SetCloudMap",
       [](Shared& h, const Id& p, std::uint32_t n) {
         return h.set_cloud_map(p,
                                atmosphere::CloudMap{.cell = static_cast<float>(n), .size = 1, .cover = {0}});
       }},
      {"HudValues",
       [](Shared& h, const Id& p, std::uint32_t n) {
         return h.set_hud_values(p, "m:hud", {{"hp", Number{static_cast<double>(n)}}});
       }},
      {"ChatLine", [](Shared& h, const Id& p, std::uint32_t) { return h.tell(p, "hello"); }},
      {"Particles",
       [](Shared& h, const Id& p, std::uint32_t) {
         return outboxes_of(h).queue_particles(p, ostrel_core::particle::Burst{.count = 2});
       }},
      {"ShowBadge",
       [](Shared& h, const Id& p, std::uint32_t n) { return outboxes_of(h).queue_badge(p, {.entity = n}); }},
  };
  Rig rig;
  LoginClient ada = rig.joined(1, "ada");
  LoginClient bob = rig.joined(2, "bob");
  const auto ada_id = uuid_of(TestKey::from_seed(1));
  const auto bob_id = uuid_of(TestKey::from_seed(2));
  const std::vector<std::string_view> skip = {"ChunkData",   "ChunkSummary",  "ChunkFluid", "PlayerState",
                                              "EntitySpawn", "EntityMoves",   "TimeOfDay",  "ChunkLight",
                                              "ChunkUnload", "EntityDespawn", "EntityHands"};
  std::uint32_t n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    for (int round = 0; round < 2; ++round) {
      ++n;
      rig.server.on_server([&] {
        ASSERT_TRUE(c.set(*rig.hub, bob_id, n));
        ASSERT_TRUE(c.set(*rig.hub, ada_id, n));
      });
      EXPECT_EQ(name_of(rig.receive(ada, skip)), c.message);
      EXPECT_EQ(name_of(rig.receive(bob, skip)), c.message);
    }
  }
}

// A mod's rain, read and clamped by the engine, kept by the atmosphere service in the hub, sent by
// the connection task and decoded by the client; the same rain again costs nothing.
TEST(ConnectionPresentation, AModsRainReachesTheClientAsSet) {
  Rig rig;
  LoginClient c = rig.joined(1, "ada");
  const std::string who = uuid_of(TestKey::from_seed(1)).to_hex();
  auto vm = ostrel_core::test::make_engine();
  vm.set_atmosphere_access(std::make_shared<atmosphere::Shared>(rig.hub));
  const std::string rain = "game.set_precipitation('" + who +
                           "', { rate = 500, above = 100, velocity = { x = 1 }, colour = { b = 0.5 }, "
                           "ease_ticks = 40 })";
  ASSERT_EQ(ostrel_core::test::run(vm, "m", "return " + rain), "true");
  ServerMessage m = rig.receive(c, kStreaming);
  ASSERT_EQ(name_of(m), "SetPrecipitation");
  const auto& got = std::get<sm::SetPrecipitation>(m).precipitation;
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->rate, 500.0f);
  EXPECT_EQ(got->above, 64.0f);
  EXPECT_EQ(got->ease_ticks, 40u);
  EXPECT_EQ(got->shape.velocity, (ostrel_core::particle::Vec3f{1.0f, 0.0f, 0.0f}));
  EXPECT_EQ(got->shape.area, (ostrel_core::particle::Vec3f{16.0f, 3.0f, 16.0f}));
  EXPECT_EQ(got->shape.colour, (ostrel_core::particle::Colour{255, 255, 127, 255}));
  EXPECT_EQ(got->shape.count, 0);

  // Unchanged rain is not sent again: the next message is the stop.
  ASSERT_EQ(ostrel_core::test::run(vm, "m", "return " + rain), "true");
  ASSERT_EQ(ostrel_core::test::run(vm, "m", "return game.set_precipitation('" + who + "', nil)"), "true");
  m = rig.receive(c, kStreaming);
  ASSERT_EQ(name_of(m), "SetPrecipitation");
  EXPECT_FALSE(std::get<sm::SetPrecipitation>(m).precipitation.has_value());
}

TEST(ConnectionKicks, OnlyTheNamedPlayerIsKicked) {
  Rig rig;
  LoginClient a = rig.joined(1, "ada");
  LoginClient b = rig.joined(2, "bob");
  ASSERT_TRUE(rig.hub->kick(uuid_of(TestKey::from_seed(2)), "be nice"));
  EXPECT_EQ(disconnect_text(rig.receive(b, kStreaming)), "kicked: be nice");
  auto closed = run_sync(rig.io, b.quic().connection().closed());
  EXPECT_EQ(closed.reason, "disconnected");
  EXPECT_TRUE(eventually(rig.io, [&] { return rig.hub->online_count() == 1; }));
  // The other connection goes on: a chat line broadcast still reaches it.
  rig.hub->broadcast(sm::ChatLine{std::nullopt, "still here"});
  ServerMessage m = rig.receive(a, kStreaming);
  EXPECT_EQ(std::get<sm::ChatLine>(m).text, "still here");
}

TEST(ConnectionKicks, ANewerLoginOfTheSamePlayerClosesTheOlder) {
  Rig rig;
  LoginClient first = rig.joined(1, "ada");
  LoginClient second = rig.joined(1, "ada");
  EXPECT_EQ(disconnect_text(rig.receive(first, kStreaming)), "kicked: you joined from another connection");
  EXPECT_TRUE(eventually(rig.io, [&] { return rig.hub->online_count() == 1; }));
  EXPECT_TRUE(rig.hub->is_online(uuid_of(TestKey::from_seed(1))));
}

TEST(ConnectionKicks, FallingBehindTheBroadcastsCloses) {
  ostrel_core::test::LogCapture logs;
  Rig rig;
  LoginClient c = rig.joined(1, "ada");
  // More than the ring holds, sent while the connection task cannot read.
  rig.server.on_server([&] {
    for (int i = 0; i < 1100; ++i) rig.hub->broadcast(sm::ChatLine{std::nullopt, "spam"});
  });
  for (;;) {
    ServerMessage m = rig.receive(c, kStreaming);
    if (std::holds_alternative<sm::ChatLine>(m)) continue;
    EXPECT_EQ(disconnect_text(m), "kicked: client fell behind the broadcast stream");
    break;
  }
  // The close itself carries the reason, for a client that never gets as far as the Disconnect.
  const auto closed = run_sync(rig.io, c.quic().connection().closed());
  EXPECT_EQ(closed.kind, transport::quic::CloseInfo::Kind::Application);
  EXPECT_EQ(closed.code, 0u);
  EXPECT_EQ(closed.reason, "client fell behind the broadcast stream");
  EXPECT_TRUE(eventually(rig.io, [&] { return rig.hub->online_count() == 0; }));
  rig.server.stop();
  const auto lines = logs.containing("client fell behind the broadcast stream");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("missed=76"), std::string::npos) << lines[0];
}

// Sends `n` copies of `m` in one go; the server reads them in order.
void send_many(Rig& rig, LoginClient& c, const proto::ClientMessage& m, std::size_t n) {
  auto sent = run_sync(rig.io, [&]() -> asio::awaitable<std::expected<void, std::string>> {
    for (std::size_t i = 0; i < n; ++i) {
      if (auto r = co_await c.send(m); !r) co_return std::unexpected(r.error().message());
    }
    co_return std::expected<void, std::string>{};
  }());
  ASSERT_TRUE(sent.has_value()) << sent.error();
}

// A ViewDistance the server answers with its limit: everything the client sent before it has
// been handled once the answer is in.
void round_trip(Rig& rig, LoginClient& c) {
  rig.send(c, cm::ViewDistance{2, 1});
  ServerMessage m = rig.receive(c, kStreaming);
  ASSERT_TRUE(std::holds_alternative<sm::ViewDistanceLimit>(m)) << name_of(m);
}

// A queue of the hub a client message feeds: what fills it, how it is emptied by player, how
// many of the kind the connection takes a second and at once, what its refusal says.
struct FloodCase {
  std::string_view name;
  proto::ClientMessage message;
  std::function<std::vector<transport::endpoint::PlayerUuid>(Shared&)> drain;
  std::size_t per_tick;         // taken in each 50 ms once the burst is spent
  std::size_t burst;            // its meter's, and what its buffer holds
  std::string_view queue, one;  // the hub's queue and one record, as the refusal names them
};

template <class R>
std::vector<transport::endpoint::PlayerUuid> players_of(const std::vector<R>& records) {
  std::vector<transport::endpoint::PlayerUuid> out;
  for (const auto& r : records) out.push_back(r.player);
  return out;
}

std::vector<FloodCase> flood_cases() {
  return {
      {"use", cm::Use{std::nullopt}, [](Shared& h) { return players_of(h.drain_uses()); }, 1, 20, "use",
       "a use"},
      {"place", cm::Place{}, [](Shared& h) { return players_of(h.drain_placements()); }, 1, 20, "placement",
       "a placement"},
      {"punch", cm::Punch{7}, [](Shared& h) { return players_of(h.drain_punches()); }, 1, 20, "punch",
       "a punch"},
      {"action", cm::Action{"m:jump", true}, [](Shared& h) { return players_of(h.drain_actions()); }, 2, 40,
       "action", "an action"},
      {"dialog_event", cm::DialogEvent{"form", proto::dialog_event::Closed{}},
       [](Shared& h) { return players_of(h.drain_dialog_events()); }, 2, 40, "dialog event",
       "a dialog event"},
  };
}

// A flood of each kind the hub queues, played against the tick. The flooder's connection reads
// all of it at once: its share of the burst goes in, the rest of the burst waits for the next
// drain and what its meter has no room for waits in the kind's buffer (a burst's worth), to be
// handed on at the meter's rate; past the buffer a message is refused, one line naming the
// flooder. Nothing the meter admitted within the buffer is lost to the share. Another player's
// records of the same kind all go in at once, and the flooder stays connected.
TEST(ConnectionFloods, AFloodIsHandedOnAtItsRateWhatItsBufferHoldsKeptAndTheRestRefused) {
  for (const FloodCase& flood : flood_cases()) {
    SCOPED_TRACE(flood.name);
    ostrel_core::test::LogCapture logs;
    ostrel_core::clock::ManualClock clock;
    Rig rig(on_clock_with_jump(clock));
    LoginClient ada = rig.joined(1, "ada");
    LoginClient bob = rig.joined(2, "bob");
    const auto ada_id = uuid_of(TestKey::from_seed(1));
    std::size_t from_ada = 0, from_bob = 0;
    const auto tick = [&] {
      for (const auto& p : flood.drain(*rig.hub)) (p == ada_id ? from_ada : from_bob) += 1;
    };
    const std::size_t share = queues_of(*rig.hub).share();
    ASSERT_LT(share, flood.burst);
    const std::string refusal =
        fmt::format("player ada holds its share of the {} queue; dropping {}", flood.queue, flood.one);
    send_many(rig, ada, flood.message, 600);
    // Read to its end while the clock stands (a view distance after it is answered at once): the
    // refusals past the buffer are logged.
    round_trip(rig, ada);
    EXPECT_EQ(logs.containing(refusal).size(), 1u);
    tick();
    EXPECT_EQ(from_ada, share);
    send_many(rig, bob, flood.message, 3);
    round_trip(rig, bob);
    tick();
    EXPECT_EQ(from_bob, 3u);
    EXPECT_EQ(from_ada, share);  // the clock stands: nothing held goes on
    // The rest of the burst after the next drains, then the buffer at the meter's rate, never
    // faster.
    for (int t = 1; t <= 60; ++t) {
      clock.advance(std::chrono::milliseconds(50));
      const std::size_t most = flood.burst + t * flood.per_tick;
      const std::size_t all = share + flood.burst;  // the share, then the buffer
      if (!eventually(rig.io, [&] {
            tick();
            return from_ada >= std::min({most, all, share * (t + 1)});
          })) {
        ADD_FAILURE() << "nothing more handed on at tick " << t << ": " << from_ada;
        break;
      }
      EXPECT_LE(from_ada, most) << t;
    }
    round_trip(rig, bob);
    tick();
    EXPECT_EQ(from_ada, share + flood.burst);
    const auto lines = logs.containing(refusal);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(" WARN "), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find(fmt::format("player=\"ada\" uuid=\"{}\"", ada_id.short_form())),
              std::string::npos)
        << lines[0];
    EXPECT_EQ(logs.containing("queue is full").size(), 0u);
    EXPECT_EQ(rig.hub->online_count(), 2u);
  }
}

// What the skims of the rig's one network thread have taken.
transport::endpoint::SkimTotals skimmed(Rig& rig) {
  transport::endpoint::SkimTotals totals;
  rig.server.on_server([&] { totals = transport::endpoint::skimmed_on(rig.server.shard()); });
  return totals;
}

// A flood past every buffer: its first refusals are read at once; past the refusals' pace the
// reader waits and the rest of the stream is skimmed unread within the skim's budget, the
// message behind the flood with it (never answered), so the flood costs the server what the pace
// and the skim let in. The flooder stays in the world, is told its uses were dropped, and once
// the pace has refilled a request is answered at once again; nobody else waits.
TEST(ConnectionFloods, RefusalsPastTheirPaceAreSkimmedUnread) {
  ostrel_core::clock::ManualClock clock;
  Rig rig(on_clock(clock));
  LoginClient ada = rig.joined(1, "ada");
  LoginClient bob = rig.joined(2, "bob");
  // Past the pace's 1024 and the use meter's 40 (burst and buffer); at one step a second, about
  // 62 refusals and 20 uses are read each step, so the rest takes some 20 steps.
  send_many(rig, ada, cm::Use{std::nullopt}, 3000);
  rig.send(ada, cm::ViewDistance{2, 1});
  const auto answered = [&](std::chrono::milliseconds within) {
    for (;;) {
      auto m = run_sync(rig.io, ada.receive_skipping(kStreaming, within));
      if (!m) return false;
      if (std::holds_alternative<sm::ViewDistanceLimit>(*m)) return true;
      EXPECT_FALSE(std::holds_alternative<sm::Disconnect>(*m)) << disconnect_text(*m);
    }
  };
  int steps = 0;
  for (; steps < 10; ++steps) {
    round_trip(rig, bob);
    ASSERT_FALSE(answered(std::chrono::milliseconds(100))) << "answered after " << steps << " s";
    clock.advance(std::chrono::seconds(1));
    (void)rig.hub->drain_uses();
  }
  // The pace's burst and the use meter's are read, the rest skimmed: 3001 frames in all.
  const transport::endpoint::SkimTotals totals = skimmed(rig);
  EXPECT_GT(totals.frames, 3001u - 1024u - 40u - 62u * 10u);
  EXPECT_LT(totals.frames, 3001u - 1024u);
  EXPECT_TRUE(rig.hub->is_online(uuid_of(TestKey::from_seed(1))));
  // The pace has refilled by the time the flood is read: nothing waits any more. The flooder
  // was told its uses were dropped.
  clock.advance(std::chrono::seconds(20));
  rig.send(ada, cm::ViewDistance{2, 1});
  for (;;) {
    ServerMessage m = rig.receive(ada, kStreaming);
    if (std::holds_alternative<sm::ViewDistanceLimit>(m)) break;
    const auto* line = std::get_if<sm::ChatLine>(&m);
    ASSERT_NE(line, nullptr) << name_of(m);
    EXPECT_EQ(line->text, transport::endpoint::kUsesTooFast);
  }
  round_trip(rig, ada);
  round_trip(rig, bob);
}

// A settings slider dragged through 30 values, or the view distance's: what is taken at once
// is answered at once, the rest coalesced to the latest value and answered when the meter has
// room, once. A chat line sent right after goes through at once.
TEST(ConnectionFloods, ViewDistanceChangesAreMeteredAndTheLatestKept) {
  ostrel_core::clock::ManualClock clock;
  Rig rig(on_clock(clock));
  LoginClient ada = rig.joined(1, "ada");
  const std::vector<std::string_view> skip = {"ChunkData",   "ChunkSummary",  "ChunkFluid", "PlayerState",
                                              "ChunkUnload", "ContainerView", "Inventory"};
  const auto read_answer = [&](std::uint8_t h) {
    ServerMessage m = rig.receive(ada, skip);
    const auto* limit = std::get_if<sm::ViewDistanceLimit>(&m);
    ASSERT_NE(limit, nullptr) << name_of(m);
    EXPECT_EQ(limit->horizontal, h);
  };
  // No answer comes while the clock stands.
  const auto none_more = [&] {
    auto m = run_sync(rig.io, ada.receive_skipping(skip, std::chrono::milliseconds(300)));
    EXPECT_FALSE(m.has_value()) << name_of(*m);
  };
  for (int i = 0; i < 30; ++i)
    rig.send(ada, cm::ViewDistance{static_cast<std::uint8_t>(i % 2 == 0 ? 2 : 1), 1});
  rig.send(ada, cm::Chat{"after the slider"});
  EXPECT_TRUE(eventually(
      rig.io, [&] { return !rig.hub->drain_chat().empty(); }, std::chrono::seconds(10)));
  for (int i = 0; i < 8; ++i) read_answer(i % 2 == 0 ? 2 : 1);
  none_more();
  clock.advance(std::chrono::milliseconds(250));
  read_answer(1);  // the 30th
  clock.advance(std::chrono::seconds(1));
  none_more();
  EXPECT_EQ(rig.hub->online_count(), 1u);
}

// A burst of each kind a meter admits at once, at 1, 300 and 1000 players online (a share of 16,
// 13 and 4): all of it reaches the hub, in order, over as many drains as the share needs, and
// nothing is refused or logged.
TEST(ConnectionHeldKinds, EveryBurstAMeterAdmitsIsDeliveredWhateverTheShare) {
  // A kind: its burst, its i-th message, and what the hub's drain gives back of each, in order.
  struct KindCase {
    std::string_view name;
    std::size_t burst;
    std::function<proto::ClientMessage(std::size_t)> message;
    std::function<std::vector<std::string>(Shared&)> drain;
  };
  const auto at = [](std::size_t i) {
    return ostrel_core::coords::SubNodePos{static_cast<std::int32_t>(i), 0, 0};
  };
  const KindCase kinds[] = {
      {"chat", 16, [](std::size_t i) { return cm::Chat{fmt::format("line {}", i)}; },
       [](Shared& h) {
         std::vector<std::string> out;
         for (auto& r : h.drain_chat()) out.push_back(r.text);
         return out;
       }},
      {"use", 20, [&](std::size_t i) { return cm::Use{at(i)}; },
       [](Shared& h) {
         std::vector<std::string> out;
         for (auto& r : h.drain_uses()) out.push_back(fmt::format("line {}", r.target ? r.target->x : -1));
         return out;
       }},
      {"place", 20, [&](std::size_t i) { return cm::Place{.target = at(i)}; },
       [](Shared& h) {
         std::vector<std::string> out;
         for (auto& r : h.drain_placements()) out.push_back(fmt::format("line {}", r.target.x));
         return out;
       }},
      {"punch", 20, [](std::size_t i) { return cm::Punch{i}; },
       [](Shared& h) {
         std::vector<std::string> out;
         for (auto& r : h.drain_punches()) out.push_back(fmt::format("line {}", r.entity));
         return out;
       }},
      {"action", 40,
       [](std::size_t i) {
         return cm::Action{"m:jump", i % 2 == 1};
       },
       [](Shared& h) {
         std::vector<std::string> out;
         for (auto& r : h.drain_actions()) out.push_back(r.pressed ? "pressed" : "released");
         return out;
       }},
      {"dialog", 40,
       [](std::size_t i) {
         return cm::DialogEvent{fmt::format("line {}", i), proto::dialog_event::Closed{}};
       },
       [](Shared& h) {
         std::vector<std::string> out;
         for (auto& r : h.drain_dialog_events()) out.push_back(r.form);
         return out;
       }},
  };
  struct Case {
    std::size_t online;
    const KindCase& kind;
  };
  std::vector<Case> cases;
  for (const KindCase& k : kinds) {
    for (std::size_t online : {std::size_t{1}, std::size_t{300}, std::size_t{1000}})
      cases.push_back({online, k});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.kind.name, c.online));
    ostrel_core::test::LogCapture logs;
    ostrel_core::clock::ManualClock clock;
    Rig rig(on_clock_with_jump(clock));
    LoginClient ada = rig.joined(1, "ada");
    const auto id = uuid_of(TestKey::from_seed(1));
    std::vector<transport::endpoint::PlayerSlot> others;
    for (std::size_t i = 1; i < c.online; ++i) {
      others.push_back(
          transport::endpoint::PlayerSlot::claim(rig.hub, other_player(i), fmt::format("p{}", i)));
    }
    ASSERT_EQ(rig.hub->online_count(), c.online);
    std::vector<std::string> got;
    const auto drain = [&] {
      for (auto& g : c.kind.drain(*rig.hub)) got.push_back(std::move(g));
    };
    std::vector<std::string> want;
    for (std::size_t i = 0; i < c.kind.burst; ++i) {
      if (c.kind.name == "action") {
        want.push_back(i % 2 == 1 ? "pressed" : "released");
      } else {
        want.push_back(fmt::format("line {}", i));
      }
      rig.send(ada, c.kind.message(i));
    }
    const std::size_t share = queues_of(*rig.hub).share();
    EXPECT_TRUE(eventually(rig.io, [&] {
      drain();
      return got.size() >= std::min(share, c.kind.burst);
    }));
    // A drain a tick: the connection hands on what waited for the share on its own tick.
    for (int t = 0; t < 20 && got.size() < c.kind.burst; ++t) {
      clock.advance(std::chrono::milliseconds(50));
      const std::size_t before = got.size();
      if (!eventually(rig.io, [&] {
            drain();
            return got.size() >= std::min(c.kind.burst, before + share);
          })) {
        ADD_FAILURE() << "nothing more handed on at tick " << t << ": " << got.size();
        break;
      }
    }
    EXPECT_EQ(got, want);
    EXPECT_TRUE(logs.containing("WARN").empty()) << logs.containing("WARN").front();
    EXPECT_TRUE(rig.hub->is_online(id));
  }
}

TEST(ConnectionFloods, AViewDistanceProbeTwiceASecondIsAnsweredAtOnce) {
  ostrel_core::clock::ManualClock clock;
  Rig rig(on_clock(clock));
  LoginClient ada = rig.joined(1, "ada");
  for (int i = 0; i < 40; ++i) {
    round_trip(rig, ada);
    ASSERT_FALSE(::testing::Test::HasFatalFailure()) << i;
    clock.advance(std::chrono::milliseconds(500));
  }
}

// What a client hears in ChatLines until the hub's broadcast of `marker`, and the notices
// (sender-less lines) among them; other messages, and the markers of earlier calls, are passed
// over.
struct ChatHeard {
  std::vector<std::string> lines;  // with a sender
  std::vector<std::string> notices;
};
// `earlier` holds what the client read before (a round trip's overtaken messages); it is heard
// first.
ChatHeard hear_until(Rig& rig, LoginClient& c, std::size_t notices = 0,
                     std::vector<ServerMessage> earlier = {}) {
  static int markers = 0;
  const std::string marker = "marker " + std::to_string(++markers);
  rig.hub->broadcast(sm::ChatLine{std::nullopt, marker});
  ChatHeard heard;
  bool marked = false;
  std::size_t next = 0;
  while (!marked || heard.notices.size() < notices) {
    ServerMessage m = next < earlier.size() ? std::move(earlier[next++]) : rig.receive(c, kStreaming);
    const auto* line = std::get_if<sm::ChatLine>(&m);
    if (line == nullptr) {
      if (std::holds_alternative<sm::Disconnect>(m)) {
        ADD_FAILURE() << disconnect_text(m);
        break;
      }
      continue;
    }
    if (line->sender) {
      heard.lines.push_back(line->text);
    } else if (line->text == marker) {
      marked = true;
    } else if (line->text.starts_with("<no message")) {
      break;  // the receive failed and said so
    } else if (!line->text.starts_with("marker ")) {
      heard.notices.push_back(line->text);
    }
  }
  return heard;
}

// A round trip that keeps what arrives before the answer: the meter's notice goes out through
// the player's outbox and may overtake the reply.
std::vector<ServerMessage> round_trip_keeping(Rig& rig, LoginClient& c) {
  rig.send(c, cm::ViewDistance{2, 1});
  std::vector<ServerMessage> before;
  for (;;) {
    ServerMessage m = rig.receive(c, kStreaming);
    if (std::holds_alternative<sm::ViewDistanceLimit>(m)) return before;
    const auto* line = std::get_if<sm::ChatLine>(&m);
    if (std::holds_alternative<sm::Disconnect>(m) ||
        (line != nullptr && line->text.starts_with("<no message"))) {
      ADD_FAILURE() << "no answer to the round trip: " << name_of(m);
      return before;
    }
    before.push_back(std::move(m));
  }
}

// AddKey and RotateKey are metered: of a flood, a handful is checked at once and the next few
// wait their turn at one a second; the rest are refused at once, no signature checked, and
// answered once a second. Every refusal keeps the session, and a valid addition then goes in.
TEST(ConnectionKeys, KeyChangesAreMeteredAndRefusedInPlace) {
  ostrel_core::clock::ManualClock clock;
  Rig rig(on_clock(clock));
  const TestKey root = TestKey::from_seed(1), added = TestKey::from_seed(5), stranger = TestKey::from_seed(6);
  LoginClient ada = rig.joined(1, "ada");
  const auto id = uuid_of(root);
  const auto add_msg = ostrel_core::identity::keyset::add_key_message(id, added.key(), std::nullopt);
  const std::vector<std::string_view> skip = {"ChunkData",   "ChunkSummary",  "ChunkFluid", "PlayerState",
                                              "ChunkUnload", "ContainerView", "Inventory"};
  std::map<std::string, int> texts;
  const auto count = [&](const ServerMessage& m) {
    const auto* d = std::get_if<sm::Disconnect>(&m);
    const auto* r = d ? std::get_if<proto::disconnect::Refused>(&d->reason) : nullptr;
    if (r == nullptr && std::find(skip.begin(), skip.end(), name_of(m)) != skip.end()) return;
    texts[r ? r->text : std::string(name_of(m))] += 1;
  };
  const auto read = [&](int n) {
    for (int i = 0; i < n; ++i) count(rig.receive(ada, skip));
  };
  // Sends `n` and reads what they were answered with, all of them read by the server by then.
  const auto flood = [&](const cm::AddKey& m, std::size_t n) {
    send_many(rig, ada, m, n);
    rig.send(ada, cm::ViewDistance{2, 1});
    for (;;) {
      const ServerMessage got = rig.receive(ada, skip);
      if (std::holds_alternative<sm::ViewDistanceLimit>(got)) break;
      count(got);
      if (texts.size() > 2) break;  // a receive that failed, or an answer no refusal gives
    }
  };
  const std::string checked = "key addition refused: signature verification failed";
  const std::string too_many = "key addition refused: too many key changes at once; send it again later";
  // Signed by a key that is not ada's: each checked one costs a signature check, and is refused.
  const cm::AddKey forged{added.pk, std::nullopt, {stranger.sign(add_msg)}, root.pk};
  flood(forged, 50);
  EXPECT_EQ(texts[checked], 4);
  EXPECT_EQ(texts[too_many], 1);
  for (int second = 1; second <= 4; ++second) {
    clock.advance(std::chrono::seconds(1));
    read(1);
  }
  EXPECT_EQ(texts[checked], 8);
  EXPECT_EQ(texts.size(), 2u);
  // Refused again more than a second after the last answer: answered again, once.
  flood(forged, 10);
  EXPECT_EQ(texts[too_many], 2);
  EXPECT_EQ(texts[checked], 8);
  for (int second = 1; second <= 4; ++second) {
    clock.advance(std::chrono::seconds(1));
    read(1);
  }
  EXPECT_EQ(texts[checked], 12);
  auto more = run_sync(rig.io, ada.receive_skipping(skip, std::chrono::milliseconds(300)));
  EXPECT_FALSE(more.has_value()) << name_of(*more);
  // In the world all along: a signed addition, once the meter has room, goes in.
  clock.advance(std::chrono::seconds(1));
  rig.send(ada, cm::AddKey{added.pk, std::nullopt, {root.sign(add_msg)}, root.pk});
  EXPECT_TRUE(eventually(rig.io, [&] {
    auto registry = rig.hub->identities().lock_blocking();
    return registry->identity_of(added.key()) == id;
  }));
  EXPECT_TRUE(rig.hub->is_online(id));
}

std::vector<std::string> chat_numbered(int from, int to) {
  std::vector<std::string> out;
  for (int i = from; i < to; ++i) out.push_back(std::to_string(i));
  return out;
}

// When the whole queue is at its cap (players' shares filled it), a refusal of any kind names the
// player and the bound, each player through a limit of its own, and a chat line refused there
// tells its sender as the chat meter does.
TEST(ConnectionHeldKinds, ARefusalAtTheQueuesCapNamesThePlayerAndTheBound) {
  using transport::endpoint::PlayerUuid;
  struct Case {
    const char* queue;
    const char* one;
    proto::ClientMessage message;
    std::function<bool(Shared&, const PlayerUuid&)> push;  // another player's record
    std::function<std::size_t(Shared&)> drain;
  };
  const Case cases[] = {
      {"use", "a use", cm::Use{std::nullopt},
       [](Shared& h, const PlayerUuid& p) { return h.queue_use(p, std::nullopt); },
       [](Shared& h) { return h.drain_uses().size(); }},
      {"placement", "a placement", cm::Place{},
       [](Shared& h, const PlayerUuid& p) { return h.queue_placement({.player = p}); },
       [](Shared& h) { return h.drain_placements().size(); }},
      {"punch", "a punch", cm::Punch{7}, [](Shared& h, const PlayerUuid& p) { return h.queue_punch(p, 7); },
       [](Shared& h) { return h.drain_punches().size(); }},
      {"action", "an action", cm::Action{"m:jump", true},
       [](Shared& h, const PlayerUuid& p) { return h.queue_action(p, "m:jump", true); },
       [](Shared& h) { return h.drain_actions().size(); }},
      {"dialog event", "a dialog event", cm::DialogEvent{"form", proto::dialog_event::Closed{}},
       [](Shared& h, const PlayerUuid& p) {
         return h.queue_dialog_event(p, "form", proto::dialog_event::Closed{});
       },
       [](Shared& h) { return h.drain_dialog_events().size(); }},
      {"setting change", "a setting change", cm::SetSetting{"m:s", 1},
       [](Shared& h, const PlayerUuid& p) { return h.queue_setting_change(p, "m:s", 1); },
       [](Shared& h) { return h.drain_setting_changes().size(); }},
      {"chat", "a chat line", cm::Chat{"hi"},
       [](Shared& h, const PlayerUuid& p) { return h.queue_chat(p, "x"); },
       [](Shared& h) { return h.drain_chat().size(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.queue);
    ostrel_core::test::LogCapture logs;
    ostrel_core::clock::ManualClock clock;
    Rig rig(on_clock_with_jump(clock));
    LoginClient ada = rig.joined(1, "ada");
    LoginClient bob = rig.joined(2, "bob");
    // 4096 records of others, pushed as their connections would while their shares allowed.
    for (std::size_t i = 0; i < 4096; ++i) ASSERT_TRUE(c.push(*rig.hub, other_player(i))) << i;
    for (int i = 0; i < 3; ++i) {
      rig.send(ada, c.message);
      rig.send(bob, c.message);
    }
    const std::string line =
        fmt::format("the {} queue holds all of its 4096 records; dropping {}", c.queue, c.one);
    ASSERT_TRUE(eventually(rig.io, [&] { return logs.containing(line).size() >= 2; }));
    round_trip(rig, ada);
    round_trip(rig, bob);
    const auto lines = logs.containing(line);
    ASSERT_EQ(lines.size(), 2u);
    for (const auto& [name, seed] : {std::pair{"ada", 1}, std::pair{"bob", 2}}) {
      const auto named = std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
        return l.find(" WARN ") != std::string::npos &&
               l.find(fmt::format("player=\"{}\"", name)) != std::string::npos &&
               l.find(
                   fmt::format("uuid=\"{}\"",
                               uuid_of(TestKey::from_seed(static_cast<std::uint8_t>(seed))).short_form())) !=
                   std::string::npos;
      });
      EXPECT_EQ(named, 1) << name;
    }
    EXPECT_EQ(c.drain(*rig.hub), 4096u);
    if (std::string_view(c.queue) == "chat") {
      // Told on its connection's next tick, once however many were dropped.
      clock.advance(std::chrono::milliseconds(50));
      EXPECT_EQ(hear_until(rig, ada, 1).notices,
                std::vector<std::string>{std::string(transport::endpoint::kChatTooFast)});
    }
    EXPECT_EQ(rig.hub->online_count(), 2u);
  }
}

// A chat flood reaches the other players at the metered rate only: 16 at once, then 8 a
// second. What the meter has no room for waits in the flooder's buffer of 16 lines and goes on
// at the rate; past the buffer a line is dropped and the flooder told, at most once every 5 s,
// staying connected. The tick's chat step is played here: every queued line is broadcast with
// its sender. The connection tasks tick on the hub's clock too.
TEST(ConnectionFloods, ChatIsMeteredPerPlayer) {
  ostrel_core::clock::ManualClock clock;
  Rig rig(on_clock(clock));
  LoginClient ada = rig.joined(1, "ada");
  LoginClient bob = rig.joined(2, "bob");
  const auto tick = [&] {
    for (const auto& l : rig.hub->drain_chat()) rig.hub->broadcast(sm::ChatLine{l.player.bytes, l.text});
  };
  // What ada read before each round trip's answer, heard first by her next hear_until.
  std::vector<ServerMessage> early;
  const auto flood = [&](int from, int to) {
    for (int i = from; i < to; ++i) rig.send(ada, cm::Chat{std::to_string(i)});
    early = round_trip_keeping(rig, ada);
  };
  // The clock moves on by `d`; the lines handed on meanwhile reach the tick.
  const auto later = [&](std::chrono::milliseconds d) {
    clock.advance(d);
    early = round_trip_keeping(rig, ada);  // read by now
    tick();
  };
  const std::string notice(transport::endpoint::kChatTooFast);

  flood(0, 200);
  later(std::chrono::milliseconds(50));
  EXPECT_EQ(hear_until(rig, bob).lines, chat_numbered(0, 16));
  ChatHeard own = hear_until(rig, ada, 1, std::move(early));
  EXPECT_EQ(own.lines, chat_numbered(0, 16));
  EXPECT_EQ(own.notices, std::vector<std::string>{notice});

  // The buffer at 8 a second: 16 to 23 after a second; then 200 more fill what it has room for.
  later(std::chrono::seconds(1));
  EXPECT_EQ(hear_until(rig, bob).lines, chat_numbered(16, 24));
  flood(200, 400);
  later(std::chrono::seconds(2));
  std::vector<std::string> want = chat_numbered(24, 32);
  for (const auto& l : chat_numbered(200, 208)) want.push_back(l);
  EXPECT_EQ(hear_until(rig, bob).lines, want);
  own = hear_until(rig, ada, 0, std::move(early));
  EXPECT_TRUE(own.notices.empty());  // told less than 5 s ago

  // Five seconds after the notice, rested: a whole burst again (never more), and one more notice.
  later(std::chrono::duration_cast<std::chrono::milliseconds>(transport::endpoint::kChatNoticeEvery));
  flood(400, 600);
  later(std::chrono::milliseconds(50));
  EXPECT_EQ(hear_until(rig, bob).lines, chat_numbered(400, 416));
  own = hear_until(rig, ada, 1, std::move(early));
  EXPECT_EQ(own.notices, std::vector<std::string>{notice});

  // Long lines of control bytes count like any other; the server and bob go on.
  later(std::chrono::seconds(5));
  EXPECT_EQ(hear_until(rig, bob).lines, chat_numbered(416, 432));
  later(std::chrono::seconds(5));  // rested
  const std::string noisy = std::string(500, '\x1b') + "\x01\x7f\xc2\x9b";
  for (int i = 0; i < 20; ++i) rig.send(ada, cm::Chat{noisy});
  later(std::chrono::milliseconds(50));
  EXPECT_EQ(hear_until(rig, bob).lines.size(), 16u);
  EXPECT_EQ(rig.hub->online_count(), 2u);
  rig.send(bob, cm::Chat{"bob is fine"});
  const auto bob_early = round_trip_keeping(rig, bob);
  EXPECT_TRUE(bob_early.empty());
  tick();
  const ChatHeard last = hear_until(rig, ada, 0, std::move(early));
  ASSERT_FALSE(last.lines.empty());
  EXPECT_EQ(last.lines.back(), "bob is fine");
}

// A setting's slider dragged through 60 values at once: what the share takes goes at once, the
// rest is coalesced to the latest value, which the mods get after the next drain: never a value
// out of order, and the last one they get is the last one sent.
TEST(ConnectionHeldKinds, ASettingDraggedThroughManyValuesEndsAtItsLatest) {
  ostrel_core::clock::ManualClock clock;
  Rig rig(on_clock(clock));
  LoginClient ada = rig.joined(1, "ada");
  for (std::uint32_t v = 0; v < 60; ++v) rig.send(ada, cm::SetSetting{"m:fov", v});
  rig.send(ada, cm::SetSetting{"m:volume", 7});
  round_trip(rig, ada);  // all read: no drain frees the share halfway
  std::vector<std::uint32_t> fov, volume;
  const auto drain = [&] {
    for (const auto& c : rig.hub->drain_setting_changes())
      (c.setting == "m:fov" ? fov : volume).push_back(c.value);
  };
  const std::size_t share = queues_of(*rig.hub).share();
  drain();
  EXPECT_EQ(fov.size(), share);
  EXPECT_TRUE(volume.empty());
  clock.advance(std::chrono::milliseconds(50));
  EXPECT_TRUE(eventually(rig.io, [&] {
    drain();
    return !volume.empty() && !fov.empty() && fov.back() == 59;
  }));
  EXPECT_EQ(fov.size(), share + 1);
  EXPECT_TRUE(std::is_sorted(fov.begin(), fov.end()));
  EXPECT_EQ(volume, std::vector<std::uint32_t>{7});
}

// A player clicking at 25 a second for ten seconds (its meter takes 20) and dragging the view
// distance through 30 values halfway: its movement and its chat go through all along, each
// handed to the hub with the clock standing where it was sent; the uses come at their meter's
// rate behind them.
TEST(ConnectionHeldKinds, FastClicksAndASliderHoldNeitherMovementNorChat) {
  ostrel_core::clock::ManualClock clock;
  Rig rig(on_clock(clock));
  LoginClient ada = rig.joined(1, "ada");
  const auto id = uuid_of(TestKey::from_seed(1));
  std::size_t uses = 0;
  std::uint64_t input = 0;
  for (int ms = 0; ms <= 10'000; ms += 10) {
    if (ms % 40 == 0) rig.send(ada, cm::Use{std::nullopt});
    if (ms == 5'000) {
      for (int i = 0; i < 30; ++i) rig.send(ada, cm::ViewDistance{static_cast<std::uint8_t>(1 + i % 2), 1});
    }
    if (ms % 500 == 250) {
      ++input;
      const float yaw = static_cast<float>(input) / 8.0f;
      const std::string line = fmt::format("line {}", input);
      rig.send(ada, cm::PlayerInput{input, {1.0f, 0.0f, 0.0f}, yaw, 0.0f, 0});
      rig.send(ada, cm::Chat{line});
      // Nothing held holds them: both are in the hub before the clock moves on.
      std::vector<std::string> heard;
      ASSERT_TRUE(eventually(
          rig.io,
          [&] {
            for (auto& c : rig.hub->drain_chat()) heard.push_back(std::move(c.text));
            const auto aim = rig.hub->player_aim(id);
            return aim && aim->yaw == yaw && !heard.empty() && heard.back() == line;
          },
          std::chrono::seconds(10)))
          << "at " << ms << " ms";
      (void)hear_until(rig, ada);  // what the client was sent meanwhile, read
    }
    if (ms % 50 == 0) uses += rig.hub->drain_uses().size();
    clock.advance(std::chrono::milliseconds(10));
  }
  // At the meter's rate: the burst, then 20 a second.
  EXPECT_LE(uses, 20u + 20u * 10);
  EXPECT_GE(uses, 20u * 10);
  EXPECT_EQ(rig.hub->online_count(), 1u);
}

// Uses past their meter wait in a buffer of a burst's worth; past it they are dropped, and the
// player is told, once a burst (every 5 s at most) as a chat flooder is, staying connected.
TEST(ConnectionHeldKinds, UsesDroppedPastTheirBufferAreToldOncePerBurst) {
  ostrel_core::clock::ManualClock clock;
  Rig rig(on_clock(clock));
  LoginClient ada = rig.joined(1, "ada");
  const std::string notice(transport::endpoint::kUsesTooFast);
  EXPECT_EQ(notice, "you are using too fast; some uses were not made");
  std::vector<ServerMessage> early;
  // The tick's use step is played here: the queue drained as each tick does.
  const auto clicks = [&](int n) {
    for (int i = 0; i < n; ++i) rig.send(ada, cm::Use{std::nullopt});
    early = round_trip_keeping(rig, ada);  // all read by now
    (void)rig.hub->drain_uses();
    clock.advance(std::chrono::milliseconds(50));
    auto more = round_trip_keeping(rig, ada);  // the connection's tick has sent the notices
    early.insert(early.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
    (void)rig.hub->drain_uses();
  };
  // A burst and a buffer's worth, and 60 more: told once.
  clicks(100);
  EXPECT_EQ(hear_until(rig, ada, 1, std::move(early)).notices, std::vector<std::string>{notice});
  // More dropped within the 5 s: not told again.
  clock.advance(std::chrono::seconds(2));
  clicks(100);
  EXPECT_TRUE(hear_until(rig, ada, 0, std::move(early)).notices.empty());
  // A use within the meter is never told.
  clock.advance(std::chrono::seconds(10));
  clicks(1);
  EXPECT_TRUE(hear_until(rig, ada, 0, std::move(early)).notices.empty());
  // The next burst past the buffer, 5 s after the notice: told again.
  clicks(100);
  EXPECT_EQ(hear_until(rig, ada, 1, std::move(early)).notices, std::vector<std::string>{notice});
  EXPECT_EQ(rig.hub->online_count(), 1u);
}

// One client never reads. Its connection fills the transport's windows and its writes wait,
// while another client receives every broadcast in order, big and small. Once the broadcasts have
// run a whole ring past the stalled connection it is closed as behind; the close itself carries the
// reason, since its stream may have no room for the Disconnect (on a busy machine it may have had).
// What it did receive is whole messages in order, then at most that Disconnect, then the end.
TEST(ConnectionFloods, AClientThatNeverReadsSlowsOnlyItselfAndIsClosedAsBehind) {
  ostrel_core::test::LogCapture logs;
  Rig rig;
  LoginClient stalled = rig.joined(1, "ada");
  LoginClient reader = rig.joined(2, "bob");
  int next = 0;
  // Broadcasts `n` lines of `filler` after their number; the reader takes them all, in order.
  const auto batch = [&](int n, const std::string& filler) {
    const int first = next;
    for (int i = 0; i < n; ++i)
      rig.hub->broadcast(sm::ChatLine{std::nullopt, fmt::format("{} {}", first + i, filler)});
    for (int i = 0; i < n; ++i) {
      ServerMessage m = rig.receive(reader, kStreaming);
      const auto* line = std::get_if<sm::ChatLine>(&m);
      ASSERT_NE(line, nullptr) << name_of(m);
      ASSERT_EQ(line->text, fmt::format("{} {}", next, filler));
      ++next;
    }
  };
  // 1200 lines of 8 KiB: more than the windows of the stalled connection hold.
  const std::string big(8 * 1024, 'x');
  for (int i = 0; i < 12; ++i) {
    batch(100, big);
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
  }
  const int big_lines = next;
  // Small lines go on until the stalled connection is closed; the reader has each batch meanwhile.
  const auto closed = [&] { return stalled.quic().connection().close_info().has_value(); };
  for (int round = 0; !closed(); ++round) {
    ASSERT_LT(round, 3000) << "the stalled connection was never closed";
    batch(round < 12 ? 100 : 1, "small");
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    if (round >= 12) (void)eventually(rig.io, closed, std::chrono::milliseconds(20));
  }
  const auto info = *stalled.quic().connection().close_info();
  EXPECT_EQ(info.kind, transport::quic::CloseInfo::Kind::Application);
  EXPECT_EQ(info.code, 0u);
  EXPECT_EQ(info.reason, "client fell behind the broadcast stream");
  EXPECT_TRUE(eventually(rig.io, [&] { return rig.hub->online_count() == 1; }));
  EXPECT_TRUE(rig.hub->is_online(uuid_of(TestKey::from_seed(2))));
  // What reached the stalled client: a prefix of the big lines, each whole, then the end.
  int got = 0;
  bool told = false;
  for (;;) {
    auto payload = run_sync(rig.io, stalled.quic().receive());
    if (!payload) {
      EXPECT_TRUE(payload.error().is_early_eof()) << payload.error().message();
      break;
    }
    ASSERT_FALSE(told) << "a message after the Disconnect";
    auto m = proto::decode_server(*payload);
    ASSERT_TRUE(m.has_value()) << m.error().message();
    if (std::find(kStreaming.begin(), kStreaming.end(), name_of(*m)) != kStreaming.end()) continue;
    if (std::holds_alternative<sm::Disconnect>(*m)) {
      EXPECT_EQ(disconnect_text(*m), "kicked: client fell behind the broadcast stream");
      told = true;
      continue;
    }
    const auto* line = std::get_if<sm::ChatLine>(&*m);
    ASSERT_NE(line, nullptr) << name_of(*m);
    ASSERT_EQ(line->text, fmt::format("{} {}", got, big));
    ++got;
  }
  EXPECT_GT(got, 0);
  EXPECT_LT(got, big_lines);
  // The reader is still served.
  rig.hub->broadcast(sm::ChatLine{std::nullopt, "after"});
  ServerMessage m = rig.receive(reader, kStreaming);
  EXPECT_EQ(std::get<sm::ChatLine>(m).text, "after");
  rig.server.stop();
  const auto lines = logs.containing("client fell behind the broadcast stream");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("missed="), std::string::npos) << lines[0];
}

// Lines for `deaf`, which reads nothing, a tick of the hub's clock at a time, until its connection
// takes no more from the hub: its 256 notices wait, drained by nobody for two seconds. The
// server's writes to it then wait for room.
void fill_until_taken_no_more(Rig& rig, ostrel_core::clock::ManualClock& clock,
                              const transport::endpoint::PlayerUuid& deaf) {
  const std::string line(1000, 'x');
  for (int tick = 0;; ++tick) {
    ASSERT_LT(tick, 1000) << "the connection never stopped taking";
    while (rig.hub->tell(deaf, line)) {
    }
    clock.advance(std::chrono::milliseconds(50));
    if (!eventually(
            rig.io, [&] { return rig.hub->tell(deaf, line); }, std::chrono::seconds(2)))
      return;
  }
}

// Two players on the hub's manual clock: ada (`deaf`) reads nothing and her connection has been
// filled until it takes no more; bob reads. A caller checks HasFatalFailure() after making it.
struct AtTheBound {
  ostrel_core::clock::ManualClock clock;
  Rig rig{on_clock(clock)};
  LoginClient deaf = rig.joined(1, "ada");
  LoginClient bob = rig.joined(2, "bob");
  AtTheBound() { fill_until_taken_no_more(rig, clock, uuid_of(TestKey::from_seed(1))); }
};

// A client that stops reading: the server holds no more than the bound for it (what waits for the
// player in the hub stays under the hub's own caps: the connection stops draining it), and goes
// on serving everyone else. Once the client has taken nothing for 30 s of the hub's clock it is
// sent away, and the close says why, whether or not it ever reads the Disconnect.
TEST(ConnectionBound, AClientThatStopsReadingIsHeldToTheBoundAndSentAwayAfter30s) {
  ostrel_core::test::LogCapture logs;
  AtTheBound at;
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  auto& [clock, rig, deaf, bob] = at;
  // The send side is at the bound (its writes wait within one frame of it); bob's holds nothing.
  const auto held = rig.server.stats().unacknowledged;
  EXPECT_LE(held, transport::endpoint::kConnectionBound);
  EXPECT_GT(held, transport::endpoint::kConnectionBound - 64 * 1024);
  round_trip(rig, bob);
  const auto closed = [&] { return deaf.quic().connection().close_info().has_value(); };
  clock.advance(std::chrono::seconds(29));
  EXPECT_FALSE(eventually(rig.io, closed, std::chrono::milliseconds(300)));
  clock.advance(std::chrono::seconds(1));
  ASSERT_TRUE(eventually(rig.io, closed));
  const auto info = *deaf.quic().connection().close_info();
  EXPECT_EQ(info.kind, transport::quic::CloseInfo::Kind::Application);
  EXPECT_EQ(info.code, 0u);
  EXPECT_TRUE(info.reason == transport::endpoint::kNoProgressReason ||
              info.reason == transport::endpoint::kHeldAtBoundReason)
      << info.reason;
  EXPECT_TRUE(eventually(rig.io, [&] { return rig.hub->online_count() == 1; }));
  EXPECT_TRUE(rig.hub->is_online(uuid_of(TestKey::from_seed(2))));
  round_trip(rig, bob);
  rig.server.stop();
  EXPECT_EQ(logs.containing("sent away a client that stopped reading: " + info.reason).size(), 1u);
}

// A client whose queues are full (it stopped reading and the server's writes to it wait) and
// that then says goodbye, with a Disconnect or by finishing its stream, is closed at once: the
// close waits neither behind what the client no longer wants nor for any clock (the hub's stands
// still here). Its player leaves the hub; nothing is logged as a failure.
TEST(ConnectionBound, AGoodbyeWhileTheQueuesAreFullClosesAtOnce) {
  for (const bool disconnect : {true, false}) {
    SCOPED_TRACE(disconnect ? "Disconnect" : "end of stream");
    ostrel_core::test::LogCapture logs;
    ostrel_core::clock::ManualClock clock;
    Rig rig(on_clock(clock));
    LoginClient deaf = rig.joined(1, "ada");
    LoginClient bob = rig.joined(2, "bob");
    const auto deaf_at = deaf.quic().endpoint().local_address();
    ASSERT_TRUE(deaf_at.has_value());
    fill_until_taken_no_more(rig, clock, uuid_of(TestKey::from_seed(1)));
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    if (disconnect) {
      rig.send(deaf, cm::Disconnect{});
    } else {
      deaf.quic().stream().finish();
    }
    ASSERT_TRUE(eventually(rig.io, [&] { return deaf.quic().connection().close_info().has_value(); }));
    const auto info = *deaf.quic().connection().close_info();
    EXPECT_EQ(info.describe(), "closed by peer with code 0: disconnected");
    EXPECT_TRUE(eventually(rig.io, [&] { return rig.hub->online_count() == 1; }));
    round_trip(rig, bob);
    rig.server.stop();
    // (The others' connections fail as the server stops.)
    for (const auto& line : logs.containing("connection failed"))
      EXPECT_EQ(line.find("remote=" + transport::quic::format_addr(*deaf_at)), std::string::npos) << line;
  }
}

// A client at the bound that ends its stream behind more messages than the reader ever took at
// once: the reader, standing at the bound, reads none of them, and the end found behind them
// closes the connection at once all the same (the hub's clock stands still: no stall limit).
TEST(ConnectionBound, AnEndBehindUnreadMessagesAtTheBoundClosesAtOnce) {
  AtTheBound at;
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  auto& [clock, rig, deaf, bob] = at;
  send_many(rig, deaf, cm::Use{std::nullopt}, 200);
  deaf.quic().stream().finish();
  ASSERT_TRUE(eventually(rig.io, [&] { return deaf.quic().connection().close_info().has_value(); }));
  EXPECT_EQ(deaf.quic().connection().close_info()->describe(), "closed by peer with code 0: disconnected");
  EXPECT_TRUE(eventually(rig.io, [&] { return rig.hub->online_count() == 1; }));
  round_trip(rig, bob);
}

// A client held at the bound alone (it stopped reading) is never past the refusals' pace: what it
// sent meanwhile waits for the task, none of it skimmed or refused, and once it reads again every
// message is handled in turn: a burst of uses all handed on, then its view distance answered.
TEST(ConnectionBound, AClientHeldOnlyAtItsBoundKeepsEveryMessage) {
  ostrel_core::test::LogCapture logs;
  ostrel_core::clock::ManualClock clock;
  Rig rig(on_clock(clock));
  LoginClient ada = rig.joined(1, "ada");
  LoginClient bob = rig.joined(2, "bob");
  const auto ada_id = uuid_of(TestKey::from_seed(1));
  fill_until_taken_no_more(rig, clock, ada_id);
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  constexpr std::size_t kUses = 20;  // the use meter's burst
  send_many(rig, ada, cm::Use{std::nullopt}, kUses);
  rig.send(ada, cm::ViewDistance{2, 1});
  std::size_t from_ada = 0;
  const auto tick = [&] {
    for (const auto& use : rig.hub->drain_uses()) from_ada += use.player == ada_id ? 1 : 0;
  };
  // Held for some seconds of the hub's clock, short of the stall's limit: nothing is read.
  for (int s = 0; s < 5; ++s) {
    round_trip(rig, bob);
    clock.advance(std::chrono::seconds(1));
    tick();
  }
  EXPECT_EQ(from_ada, 0u);
  EXPECT_EQ(skimmed(rig).frames, 0u);
  // Reading again, ada takes what was held for it, then the answer to its view distance.
  const std::string line(1000, 'x');
  for (;;) {
    auto m = run_sync(rig.io, ada.receive_skipping(kStreaming, std::chrono::seconds(5)));
    ASSERT_TRUE(m.has_value()) << "the view distance was never answered";
    if (std::holds_alternative<sm::ViewDistanceLimit>(*m)) break;
    const auto* told = std::get_if<sm::ChatLine>(&*m);
    ASSERT_NE(told, nullptr) << name_of(*m);
    EXPECT_EQ(told->text, line);
  }
  for (int t = 0; t < 100 && from_ada < kUses; ++t) {
    clock.advance(std::chrono::milliseconds(50));
    (void)eventually(
        rig.io,
        [&] {
          tick();
          return from_ada >= kUses;
        },
        std::chrono::milliseconds(200));
  }
  round_trip(rig, bob);
  tick();
  EXPECT_EQ(from_ada, kUses);
  EXPECT_EQ(skimmed(rig).frames, 0u);
  for (const auto& line : logs.containing("dropping")) ADD_FAILURE() << line;
  EXPECT_TRUE(rig.hub->is_online(ada_id));
}

// A Disconnect closes the connection as soon as it is read, before the task gets to it, whatever
// the task waits for: here the identity registry's lock, held by another task (a console's
// rename), with the hub's clock standing still (no tick of the task). The player leaves the hub
// once the task can end.
TEST(ConnectionEnds, ADisconnectClosesAtOnceWhateverTheTaskWaitsFor) {
  ostrel_core::clock::ManualClock clock;
  Rig rig(on_clock(clock));
  const TestKey root = TestKey::from_seed(1), added = TestKey::from_seed(5);
  LoginClient ada = rig.joined(1, "ada");
  const auto add_msg =
      ostrel_core::identity::keyset::add_key_message(uuid_of(root), added.key(), std::nullopt);
  {
    auto held = rig.hub->identities().lock_blocking();
    rig.send(ada, cm::AddKey{added.pk, std::nullopt, {root.sign(add_msg)}, root.pk});
    rig.send(ada, cm::Disconnect{});
    ASSERT_TRUE(eventually(rig.io, [&] { return ada.quic().connection().close_info().has_value(); }));
    EXPECT_EQ(ada.quic().connection().close_info()->describe(), "closed by peer with code 0: disconnected");
  }
  EXPECT_TRUE(eventually(rig.io, [&] { return rig.hub->online_count() == 0; }));
}

// A flooder past the refusals' pace is read no further while the pace does not refill (the hub's
// clock stands still), and the hub's use queue holds its share: its Disconnect, arrived behind
// the flood, is found among the bytes not yet read and closes the connection at once.
TEST(ConnectionFloods, AFlooderPastItsPaceIsClosedAtItsDisconnect) {
  ostrel_core::clock::ManualClock clock;
  Rig rig(on_clock(clock));
  LoginClient ada = rig.joined(1, "ada");
  LoginClient bob = rig.joined(2, "bob");
  send_many(rig, ada, cm::Use{std::nullopt}, 3000);
  rig.send(ada, cm::Disconnect{});
  ASSERT_TRUE(eventually(rig.io, [&] { return ada.quic().connection().close_info().has_value(); }));
  EXPECT_EQ(ada.quic().connection().close_info()->describe(), "closed by peer with code 0: disconnected");
  EXPECT_TRUE(eventually(rig.io, [&] { return rig.hub->online_count() == 1; }));
  round_trip(rig, bob);
}

// The issue's flooder: once in the world it sends 16 PlayerInput and 16 chat lines a round as fast
// as its stream takes them, past the refusals' pace (the reader reads 64 refusals a second), until
// its stream holds a megabyte the server has not taken; then a Disconnect, which waits in its own
// stream behind the flood. Past the pace the stream is skimmed up to the goodbye: a burst, then
// 2 MiB a second of the hub's clock, never faster; the goodbye is never taken, whether or not the
// client goes on writing after it. The close comes within a second of the Disconnect being
// written on the hub's clock; each skimmed frame is counted in the player's one limited line;
// bob, beside it, is not held up.
TEST(ConnectionFloods, AFloodersGoodbyeBehindItsStreamClosesItWithinASecond) {
  const auto& budget = transport::limits::kSkim;
  constexpr std::uint64_t kFrameSlack = 64;  // a flood frame the budget stopped before
  const auto step = std::chrono::milliseconds(50);
  for (const bool goes_on : {false, true}) {
    SCOPED_TRACE(goes_on ? "writing on after its goodbye" : "silent after its goodbye");
    ostrel_core::test::LogCapture logs;
    ostrel_core::clock::ManualClock clock;
    Rig rig(on_clock(clock));
    LoginClient ada = rig.joined(1, "ada");
    LoginClient bob = rig.joined(2, "bob");
    auto& stream = ada.quic().stream();
    const auto closed = [&] { return ada.quic().connection().close_info().has_value(); };
    // A megabyte written at once; once the skim has taken its burst (all it takes at this time),
    // the stream is topped up to its megabyte again.
    ASSERT_GT(ada.flood(), transport::quic::kSendLimit - 4096);
    ASSERT_TRUE(eventually(rig.io, [&] { return skimmed(rig).bytes + kFrameSlack >= budget.burst; }));
    const auto goodbye = proto::encode(proto::ClientMessage(cm::Disconnect{}));
    (void)ada.flood(transport::frame::kHeaderBytes + goodbye.size());
    EXPECT_GT(stream.unacknowledged(), transport::quic::kReceiveWindow);
    ASSERT_TRUE(stream.try_write(transport::frame::header_for(goodbye.size()), goodbye));
    bool flooding = goes_on;
    if (goes_on) {
      asio::co_spawn(
          rig.io,
          [&]() -> asio::awaitable<void> {
            co_await ada.flood_on();
            flooding = false;
          },
          asio::detached);
    }
    // Each 50 ms of the hub's clock: the skim takes what its budget then allows, or the goodbye
    // closes the connection; never more than the budget allows.
    int steps = 0;
    for (;; ++steps) {
      const std::uint64_t allowed =
          budget.burst + budget.per_second * static_cast<std::uint64_t>(steps) * 50 / 1000;
      if (!eventually(
              rig.io, [&] { return closed() || skimmed(rig).bytes + kFrameSlack >= allowed; },
              std::chrono::seconds(10))) {
        ADD_FAILURE() << "the skim took " << skimmed(rig).bytes << " bytes of " << allowed << " at step "
                      << steps;
        break;
      }
      EXPECT_LE(skimmed(rig).bytes, allowed) << steps;
      if (closed()) break;
      ASSERT_LT(steps, 20) << "not closed within a second of the goodbye";
      clock.advance(step);
    }
    if (::testing::Test::HasFailure()) return;
    EXPECT_EQ(ada.quic().connection().close_info()->describe(), "closed by peer with code 0: disconnected");
    EXPECT_TRUE(eventually(rig.io, [&] { return !flooding; }));
    round_trip(rig, bob);
    ASSERT_TRUE(eventually(rig.io, [&] { return rig.hub->online_count() == 1; }));
    // The first skim's line, then the summary of the rest as the player leaves.
    const transport::endpoint::SkimTotals totals = skimmed(rig);
    EXPECT_GT(totals.frames, 10'000u);
    // The figures, in the test's XML output: when it closed on the hub's clock, what was skimmed.
    ::testing::Test::RecordProperty(goes_on ? "close_ms_writing_on" : "close_ms", steps * 50);
    ::testing::Test::RecordProperty(goes_on ? "skimmed_bytes_writing_on" : "skimmed_bytes",
                                    std::to_string(totals.bytes));
    const auto lines =
        logs.containing("player ada sends past its refusals' pace; dropping its messages unread");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[1].find(fmt::format("{} more times", totals.frames - 1)), std::string::npos) << lines[1];
    rig.server.stop();
  }
}

TEST(ConnectionDomains, SwitchEntersTheDomainAndDropsStaleReplies) {
  Rig rig;
  rig.chunks.hold();
  LoginClient c = rig.joined(1, "ada");
  ASSERT_TRUE(eventually(rig.io, [&] { return rig.chunks.held_full() == 11; }));
  const auto id = uuid_of(TestKey::from_seed(1));
  const ChunkPos there{100, 0, 100};
  rig.server.on_server([&] {
    auto g = rig.hub->players()->lock();
    ASSERT_TRUE(g.has_value());
    auto& p = (**g).at(id);
    p.domain = "nether";
    p.chunk = there;
  });
  ServerMessage m = rig.receive(c, {"PlayerState"});
  EXPECT_EQ(std::get<sm::EnterDomain>(m).domain, "nether");
  m = rig.receive(c, {"PlayerState"});
  EXPECT_EQ(std::get<sm::SkyTable>(m), rig.hub->sky_table_for("nether"));
  // Replies to the overworld's requests are dropped; the nether's chunks come around `there`.
  rig.chunks.release();
  for (int n = 0; n < 20;) {
    ServerMessage next = rig.receive(c, {"PlayerState", "ChunkSummary"});
    ASSERT_FALSE(std::holds_alternative<sm::ChunkUnload>(next));
    const auto* d = std::get_if<sm::ChunkData>(&next);
    ASSERT_NE(d, nullptr) << name_of(next);
    EXPECT_LE(std::abs(d->pos.x - there.x), 2);
    EXPECT_LE(std::abs(d->pos.z - there.z), 2);
    ++n;
  }
}

TEST(ConnectionSkies, RuntimeSkyAtJoinAndWhenItChanges) {
  Rig rig;
  auto registry = std::make_shared<transport::endpoint::DomainRegistry>();
  ostrel_core::proto::SkyFrame frame;
  frame.time = 0.25f;
  ASSERT_TRUE((*registry->write())
                  ->set_sky("overworld", ostrel_core::domain::DomainSky{{frame}, {0.1f, 0.2f, 0.3f}}));
  ASSERT_TRUE(rig.hub->domains().set(registry));
  std::vector<ServerMessage> joined;
  LoginClient c = rig.joined(1, "ada", &joined);
  EXPECT_EQ(names(joined), (std::vector<std::string_view>{"JoinAccepted", "SkyTable", "ViewDistanceLimit",
                                                          "ContainerView"}));
  ASSERT_EQ(std::get<sm::SkyTable>(joined[1]).frames.size(), 1u);
  // A new runtime sky: the next tick sends the table again.
  frame.time = 0.75f;
  ASSERT_TRUE((*registry->write())
                  ->set_sky("overworld", ostrel_core::domain::DomainSky{{frame}, {0.1f, 0.2f, 0.3f}}));
  ServerMessage m = rig.receive(c, kStreaming);
  const auto& table = std::get<sm::SkyTable>(m);
  ASSERT_EQ(table.frames.size(), 1u);
  EXPECT_EQ(table.frames[0].time, 0.75f);
}

TEST(ConnectionEnds, EmptyFrameIsAProtocolViolation) {
  ostrel_core::test::LogCapture logs;
  Rig rig;
  LoginClient c = rig.connect();
  const std::uint8_t empty[4] = {0, 0, 0, 0};
  ASSERT_TRUE(run_sync(rig.io, c.quic().send_raw(empty)).has_value());
  EXPECT_EQ(disconnect_text(rig.receive(c)), "violation: peer declared an empty message");
  auto closed = run_sync(rig.io, c.quic().connection().closed());
  EXPECT_EQ(closed.reason, "disconnected");
  rig.server.stop();
  EXPECT_EQ(logs.containing("connection failed: peer declared an empty message").size(), 1u);
}

TEST(ConnectionEnds, ClientFinishingItsStreamEndsQuietly) {
  ostrel_core::test::LogCapture logs;
  ostrel_core::log::install({.filter = *ostrel_core::log::Filter::parse("debug"), .colour = false});
  Rig rig;
  LoginClient c = rig.joined(1, "ada");
  c.quic().stream().finish();
  EXPECT_TRUE(eventually(rig.io, [&] { return rig.hub->online_count() == 0; }));
  rig.server.stop();
  EXPECT_EQ(logs.containing("connection closed").size(), 1u);
  EXPECT_TRUE(logs.containing("connection failed").empty());
  ostrel_core::log::install({.filter = {}, .colour = false});
}

TEST(ConnectionEnds, ViewDistanceBeforeJoiningIsOutOfPhase) {
  Rig rig;
  LoginClient c = rig.connect();
  auto login = run_sync(rig.io, c.login(TestKey::from_seed(1), "ada"));
  ASSERT_TRUE(login.has_value());
  rig.send(c, cm::ViewDistance{4, 4});
  EXPECT_EQ(disconnect_text(rig.receive(c)), "violation: ViewDistance is not valid in phase Authenticated");
  EXPECT_EQ(rig.hub->online_count(), 0u);
}

TEST(ConnectionEnds, ClosingTheEndpointTellsEveryPlayer) {
  Rig rig;
  std::vector<LoginClient> clients;
  for (std::uint8_t i = 1; i <= 3; ++i) clients.push_back(rig.joined(i, fmt::format("p{}", i)));
  EXPECT_EQ(rig.hub->online_count(), 3u);
  rig.server.stop();
  for (auto& c : clients) {
    auto closed = run_sync(rig.io, c.quic().connection().closed());
    EXPECT_EQ(closed.reason, "server shutting down");
  }
  EXPECT_EQ(rig.hub->online_count(), 0u);
  EXPECT_TRUE(rig.hub->online_players().empty());
}

TEST(ConnectionInput, InputReachesTheHubWhileTheIdentitiesAreLocked) {
  Rig rig;
  LoginClient c = rig.joined(1, "ada");
  const auto id = uuid_of(TestKey::from_seed(1));
  auto locked = rig.hub->identities().lock_blocking();
  rig.send(c, cm::PlayerInput{5, {1.0f, 0.0f, 0.0f}, 1.25f, -0.5f, cm::kButtonJump});
  EXPECT_TRUE(eventually(rig.io, [&] {
    auto aim = rig.hub->player_aim(id);
    return aim && aim->yaw == 1.25f;
  }));
}

// A client's fly button reaches the player's input queue only where the player may fly: the
// abilities a mod set, else whether the player is an operator.
TEST(ConnectionInput, FlyReachesTheQueueOnlyWhereThePlayerMayFly) {
  HubInit init = hub_init();
  const auto ada = uuid_of(TestKey::from_seed(1));
  const auto bob = uuid_of(TestKey::from_seed(2));  // an operator
  init.operators = {bob};
  Rig rig(std::move(init));
  LoginClient ada_client = rig.joined(1, "ada");
  LoginClient bob_client = rig.joined(2, "bob");
  // Sends `sequence` with the fly button from both, then answers what each queued for it.
  const auto flies = [&](std::uint64_t sequence) {
    for (LoginClient* c : {&ada_client, &bob_client}) {
      rig.send(*c, cm::PlayerInput{sequence, {0.0f, 0.0f, 0.0f}, 0.0f, 0.0f, cm::kButtonFly});
    }
    EXPECT_TRUE(eventually(rig.io, [&] {
      auto g = rig.hub->players()->lock();
      return (*g)->at(ada).input.pending() == 1 && (*g)->at(bob).input.pending() == 1;
    }));
    auto g = rig.hub->players()->lock();
    return std::pair((*g)->at(ada).input.take(sequence).fly, (*g)->at(bob).input.take(sequence).fly);
  };
  EXPECT_EQ(flies(1), std::pair(false, true));  // neither operator nor allowed; an operator
  {
    auto g = rig.hub->players()->lock();
    (*g)->at(ada).abilities = proto::AbilitiesDef{.fly = true};
    (*g)->at(bob).abilities = proto::AbilitiesDef{};
  }
  EXPECT_EQ(flies(2), std::pair(true, false));
}

}  // namespace
}  // namespace ostrel_server::test

namespace ostrel_server::test {
namespace {

// Many connections at once on the server's thread, with broadcasts from another thread and the
// chunk server on a third: every player joins, streams, and leaves the hub exactly once.
TEST(ConnectionStress, ClientsJoinStreamAndLeaveWhileBroadcastsFlow) {
  Rig rig;
  std::atomic<bool> stop{false};
  std::thread chatter([&] {
    while (!stop) {
      rig.hub->broadcast(sm::ChatLine{std::nullopt, "tick"});
      rig.hub->broadcast_in("overworld", sm::ChatLine{std::nullopt, "here"});
      // Pacing: slow enough that a client thread held up for seconds on a busy machine does not
      // fall a whole broadcast ring behind (and is not dropped for it).
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  constexpr int kClients = 8;
  // Each client reads to its end from the moment it is in the world, counting its chunks.
  std::vector<std::unique_ptr<LoginClient>> clients;
  std::vector<int> chunks(kClients, 0);
  int ended = 0;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(
        std::make_unique<LoginClient>(rig.joined(static_cast<std::uint8_t>(i + 1), fmt::format("p{}", i))));
    asio::co_spawn(
        rig.io,
        [c = clients.back().get(), n = &chunks[i], &ended]() -> asio::awaitable<void> {
          for (;;) {
            auto m = co_await c->receive(std::chrono::minutes(1));
            if (!m) {
              ++ended;
              co_return;
            }
            *n += std::holds_alternative<sm::ChunkData>(*m) ? 1 : 0;
          }
        },
        asio::detached);
  }
  EXPECT_EQ(rig.hub->online_count(), static_cast<std::uint32_t>(kClients));
  EXPECT_TRUE(eventually(
      rig.io, [&] { return std::all_of(chunks.begin(), chunks.end(), [](int n) { return n >= 5; }); }));
  for (int i = 0; i < kClients; i += 2) clients[i]->quic().stream().finish();
  for (int i = 1; i < kClients; i += 2)
    rig.hub->kick(uuid_of(TestKey::from_seed(static_cast<std::uint8_t>(i + 1))), "bye");
  EXPECT_TRUE(eventually(rig.io, [&] { return rig.hub->online_count() == 0 && ended == kClients; }));
  stop = true;
  chatter.join();
  EXPECT_TRUE(rig.hub->online_players().empty());
}

}  // namespace
}  // namespace ostrel_server::test

namespace ostrel_server::test {
namespace {

// The connection task over one hub on an endpoint in several shards, as the server runs it,
// noting the shard (its io_context) each connection was given to.
struct ShardedRig {
  explicit ShardedRig(std::size_t shards)
      : hub(make_hub(hub_init())),
        server(
            [this, serve = transport::endpoint::serving(hub)](transport::quic::Connection conn) {
              {
                std::lock_guard l(mu);
                shards_of.insert(&asio::query(conn.executor(), asio::execution::context));
              }
              return serve(std::move(conn));
            },
            {}, shards),
        chunks(hub, FakeChunkServer::plain) {}
  std::size_t shards_used() {
    std::lock_guard l(mu);
    return shards_of.size();
  }

  std::shared_ptr<Shared> hub;
  std::mutex mu;
  std::set<const void*> shards_of;  // guarded by mu
  TestServer server;
  FakeChunkServer chunks;
};

// Players on four client threads join a server in four shards with the real connection task and
// hub, each from an address of its own, so that their connections spread over the shards. While
// broadcasts flow from another thread and the chunk server answers on a third, each streams
// chunks and hears the broadcasts; then half finish their streams and the others are kicked,
// all at once: every player leaves the hub exactly once.
TEST(ConnectionShardsStress, PlayersOnEveryShardJoinStreamHearBroadcastsAndLeave) {
  constexpr int kThreads = 4, kPerThread = 4, kShards = 4;
  constexpr int kPlayers = kThreads * kPerThread;
  ShardedRig rig(kShards);
  std::atomic<bool> stop_chatter{false};
  std::thread chatter([&] {
    while (!stop_chatter) {
      rig.hub->broadcast(sm::ChatLine{std::nullopt, "tick"});
      rig.hub->broadcast_in("overworld", sm::ChatLine{std::nullopt, "here"});
      // Pacing: slow enough that a client thread held up for seconds on a busy machine does not
      // fall a whole broadcast ring behind (and is not dropped for it).
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  std::atomic<int> ready{0}, ended{0}, failed{0};
  std::atomic<bool> leave{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      asio::io_context io;
      struct Heard {
        int chunks = 0;
        int lines = 0;
        bool ended = false;
      };
      std::vector<std::unique_ptr<LoginClient>> mine;
      std::vector<Heard> heard(kPerThread);
      for (int i = 0; i < kPerThread; ++i) {
        const int n = t * kPerThread + i;
        const auto local = asio::ip::make_address(fmt::format("127.0.6.{}", 10 + n));
        auto c = run_sync(io, LoginClient::connect_from(io.get_executor(), rig.server.address(),
                                                        rig.server.cert().fingerprint, local));
        if (!c) {
          failed.fetch_add(1);
          continue;
        }
        auto login = run_sync(
            io, c->login(TestKey::from_seed(static_cast<std::uint8_t>(n + 1)), fmt::format("p{}", n)));
        if (!login || login->size() != 17 || !run_sync(io, c->join(1)).has_value()) {
          failed.fetch_add(1);
          continue;
        }
        mine.push_back(std::make_unique<LoginClient>(std::move(*c)));
        asio::co_spawn(
            io,
            [client = mine.back().get(), h = &heard[mine.size() - 1]]() -> asio::awaitable<void> {
              for (;;) {
                auto m = co_await client->receive(std::chrono::minutes(1));
                if (!m) {
                  h->ended = true;
                  co_return;
                }
                if (std::holds_alternative<sm::ChunkData>(*m)) ++h->chunks;
                if (const auto* l = std::get_if<sm::ChatLine>(&*m); l && l->text == "tick") ++h->lines;
              }
            },
            asio::detached);
      }
      const auto all = [&](auto pred) {
        return std::all_of(heard.begin(), heard.begin() + static_cast<std::ptrdiff_t>(mine.size()), pred);
      };
      if (!eventually(io,
                      [&] { return all([](const Heard& h) { return h.chunks >= 5 && h.lines >= 1; }); })) {
        failed.fetch_add(1);
      }
      ready.fetch_add(1);
      (void)eventually(io, [&] { return leave.load(); });
      // The even ones finish their streams; the odd ones are kicked by the test thread.
      for (std::size_t i = 0; i < mine.size(); i += 2) mine[i]->quic().stream().finish();
      if (!eventually(io, [&] { return all([](const Heard& h) { return h.ended; }); })) failed.fetch_add(1);
      ended.fetch_add(static_cast<int>(mine.size()));
    });
  }
  const auto wait_for = [](auto cond) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!cond() && std::chrono::steady_clock::now() < limit)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return cond();
  };
  EXPECT_TRUE(wait_for([&] { return ready.load() == kThreads; }));
  EXPECT_EQ(rig.hub->online_count(), static_cast<std::uint32_t>(kPlayers));
  EXPECT_GT(rig.shards_used(), 1u) << "every connection landed on one shard";
  leave = true;
  for (int n = 1; n < kPlayers; n += 2) {
    EXPECT_TRUE(rig.hub->kick(uuid_of(TestKey::from_seed(static_cast<std::uint8_t>(n + 1))), "bye"));
  }
  for (auto& th : threads) th.join();
  stop_chatter = true;
  chatter.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(ended.load(), kPlayers);
  EXPECT_TRUE(wait_for([&] { return rig.hub->online_count() == 0; }));
  EXPECT_TRUE(rig.hub->online_players().empty());
}

}  // namespace
}  // namespace ostrel_server::test
