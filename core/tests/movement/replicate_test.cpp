#include "movement/ent/replicate.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <map>
#include <numbers>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "base/num.hpp"

namespace ostrel_core::ent::replicate {
namespace {

using coords::ChunkPos;

constexpr float kPi = std::numbers::pi_v<float>;

Entity at(ChunkPos chunk, float x, float y = 3.0f, float z = 5.0f) {
  Entity e;
  e.transform.chunk = chunk;
  e.transform.local = {x, y, z};
  return e;
}

const std::function<bool(EntityId)> kAll = [](EntityId) { return true; };
const View kNear{{0, 0, 0}, 8, 12, std::nullopt};
// Every entity in the one domain "o".
const Scene::DomainOf kAllInO = [](EntityId) -> std::optional<std::string_view> {
  return std::string_view("o");
};

std::vector<EntityId> ids_of(const std::vector<Spawn>& spawns) {
  std::vector<EntityId> out;
  for (const Spawn& s : spawns) out.push_back(s.id);
  return out;
}

TEST(Quantise, YawBytes) {
  struct Case {
    float yaw;
    std::uint8_t want;
  };
  const Case cases[] = {{0.0f, 0},
                        {kPi, 128},
                        {-kPi / 2.0f, 192},
                        {2.0f * kPi, 0},
                        {-1e-7f, 255},
                        {kPi / 2.0f, 64},
                        {std::numeric_limits<float>::quiet_NaN(), 0},
                        {std::numeric_limits<float>::infinity(), 0}};
  for (const Case& c : cases) EXPECT_EQ(yaw_byte(c.yaw), c.want) << c.yaw;
}

TEST(Quantise, PitchBytes) {
  struct Case {
    float pitch;
    std::int8_t want;
  };
  const Case cases[] = {{kPi / 2.0f, 127},
                        {-kPi / 2.0f, -127},
                        {3.0f, 127},
                        {-100.0f, -127},
                        {0.0f, 0},
                        {kPi / 4.0f, 63},
                        {std::numeric_limits<float>::quiet_NaN(), 0}};
  for (const Case& c : cases) EXPECT_EQ(pitch_byte(c.pitch), c.want) << c.pitch;
}

TEST(Quantise, AFlashEasesBackToTheTint) {
  Entity e;
  e.tint = {255, 255, 255};
  const auto shown = [&](std::uint16_t left) {
    e.flash = component::TintFlash{{255, 0, 0}, 4, left};
    return shown_colour(e);
  };
  EXPECT_EQ(shown(4), (Rgb{255, 0, 0}));
  EXPECT_EQ(shown(2), (Rgb{255, 128, 128}));
  EXPECT_EQ(shown(0), (Rgb{255, 255, 255}));
  e.flash.reset();
  EXPECT_EQ(shown_colour(e), (Rgb{255, 255, 255}));
  e.flash = component::TintFlash{{0, 0, 0}, 0, 3};  // no total: the tint shows
  EXPECT_EQ(shown_colour(e), (Rgb{255, 255, 255}));
}

TEST(TrackerUpdate, InterestVolumeIsADiscOverLayers) {
  struct Case {
    const char* name;
    ChunkPos chunk;
    bool seen;
  };
  const Case cases[] = {
      {"8 east", {8, 0, 0}, true},
      {"(6, 0, 6): 72 > 64", {6, 0, 6}, false},
      {"12 layers up", {0, 12, 0}, true},
      {"13 layers up", {0, 13, 0}, false},
      {"12 layers down, 8 north", {0, -12, -8}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Entities store;
    store.spawn(at(c.chunk, 1.0f));
    Tracker t;
    EXPECT_EQ(t.update(store, kNear, kAll).spawns.size(), c.seen ? 1u : 0u);
  }
}

TEST(TrackerUpdate, SpawnCarriesTheFullStateAndThenOnlyChangesFlow) {
  Entities store;
  Entity e = at({0, 0, 0}, 10.0f);
  e.model = "engine:humanoid";
  e.collider = phys::Shape{1.8f, 5.4f};
  e.velocity = {0.5f, 0.0f, 0.0f};
  e.anim = 3;
  e.transform.yaw = kPi;
  e.nametag = component::NametagText{"bob"};
  e.hands.main = inventory::Stack{7, 27};
  const EntityId id = store.spawn(e);
  Tracker t;
  Update u = t.update(store, kNear, kAll);
  ASSERT_EQ(u.spawns.size(), 1u);
  EXPECT_EQ(u.spawns[0], (Spawn{e.model, std::nullopt, e.hands, e.nametag, id, e.transform, e.collider,
                                e.velocity, 3, Rgb{255, 255, 255}}));
  EXPECT_TRUE(u.armed.empty());
  EXPECT_TRUE(u.moves.empty());

  // Velocity, model and name changes alone are not followed.
  store.get_mut(id)->velocity = {0.0f, 1.0f, 0.0f};
  store.get_mut(id)->model = "other";
  EXPECT_TRUE(t.update(store, kNear, kAll).empty());

  // Hands are compared stack by stack.
  store.get_mut(id)->hands.main->units = 26;
  u = t.update(store, kNear, kAll);
  ASSERT_EQ(u.armed.size(), 1u);
  EXPECT_EQ(u.armed[0].hands.main->units, 26u);
  EXPECT_TRUE(u.moves.empty());

  // Turning by a byte, animation and colour each send a move.
  for (auto change : std::vector<std::function<void(Entity&)>>{
           [](Entity& x) { x.transform.yaw = kPi + 0.03f; }, [](Entity& x) { x.transform.pitch = 0.05f; },
           [](Entity& x) { x.anim = 4; },
           [](Entity& x) {
             x.tint = {1, 2, 3};
           }}) {
    change(*store.get_mut(id));
    u = t.update(store, kNear, kAll);
    ASSERT_EQ(u.moves.size(), 1u);
    EXPECT_TRUE(t.update(store, kNear, kAll).empty());
  }
  const Entity& now = *store.get(id);
  EXPECT_EQ(u.moves[0], (Delta{id,
                               {0, 0, 0},
                               now.transform.local,
                               now.velocity,
                               yaw_byte(now.transform.yaw),
                               pitch_byte(now.transform.pitch),
                               4,
                               Rgb{1, 2, 3}}));
}

// A view that asks for spawns as ids alone gets what a full one gets, spawn for spawn by id,
// within a spawn limit too; spawn_of() makes the rest of each from the store.
// A stored entity's texts may be longer than a script may give; a client is sent them cut at a
// whole character.
TEST(TrackerUpdate, ASpawnCutsItsTextsToTheirLimits) {
  Entity e = at({0, 0, 0}, 10.0f);
  e.model = std::string(kMaxModelBytes - 1, 'm') + "\xC3\xA9" + "tail";  // the limit falls inside the é
  e.nametag = component::NametagText{std::string(3 * kMaxNametagBytes, 'n')};
  e.item = inventory::Stack{.material = 2, .units = 27, .detail = std::string(1000, 'i')};
  e.hands.main =
      inventory::Stack{.material = 3, .units = 27, .detail = std::string(inventory::kMaxDetailBytes, 'h')};
  e.hands.off = inventory::Stack{
      .material = 3, .units = 27, .detail = std::string(inventory::kMaxDetailBytes + 1, 'o')};
  const Spawn s = spawn_of(e, EntityId{5});
  EXPECT_EQ(s.model, std::string(kMaxModelBytes - 1, 'm'));
  EXPECT_EQ(std::get<component::NametagText>(*s.nametag).text, std::string(kMaxNametagBytes, 'n'));
  EXPECT_EQ(s.item->detail, std::string(inventory::kMaxDetailBytes, 'i'));
  EXPECT_EQ(s.hands.main, e.hands.main);  // at its limit: whole
  EXPECT_EQ(s.hands.off->detail, std::string(inventory::kMaxDetailBytes, 'o'));
  EXPECT_EQ(e.model->size(), kMaxModelBytes + 5);
  // A player's tag is left for the server to name.
  Entity body = at({0, 0, 0}, 10.0f);
  body.nametag = component::NametagPlayer{};
  EXPECT_EQ(spawn_of(body, EntityId{6}).nametag, body.nametag);
}

TEST(TrackerUpdate, SpawnsAndMovesByIdAloneAreTheFullOnesOfTheStoreAndScene) {
  Entities store;
  std::vector<EntityId> ids;
  for (int i = 0; i < 40; ++i) {
    Entity e = at({i % 3, 0, 0}, 1.0f + static_cast<float>(i % 14));
    e.model = "engine:humanoid-with-a-long-model-name";
    e.nametag = component::NametagText{"n" + std::to_string(i)};
    e.hands.main = inventory::Stack{7, static_cast<std::uint32_t>(i + 1)};
    e.tint = {static_cast<std::uint8_t>(i), 2, 3};
    ids.push_back(store.spawn(e));
  }
  Scene scene;
  Tracker full;
  Tracker light;
  // Moves past their limit too, so that some wait their turn.
  View view{{0, 0, 0}, 8, 2, ids[0], 8, 16};
  View by_id = view;
  by_id.spawn_ids_only = true;
  by_id.move_ids_only = true;
  std::size_t spawned = 0;
  std::size_t moved = 0;
  for (int tick = 0; tick < 8; ++tick) {
    SCOPED_TRACE(tick);
    for (std::size_t k = 1; k < 30; k += 2)
      store.get_mut(ids[k])->transform.local[0] += tick % 2 == 0 ? 2.0f : -2.0f;
    scene.refresh(store, kAllInO);
    Update want = full.update(scene, view, "o");
    Update got = light.update(scene, by_id, "o");
    EXPECT_TRUE(got.spawns.empty());
    EXPECT_TRUE(want.spawn_ids.empty());
    ASSERT_EQ(got.spawn_ids, ids_of(want.spawns));
    for (const Spawn& s : want.spawns) EXPECT_EQ(spawn_of(*store.get(s.id), s.id), s);
    spawned += got.spawn_ids.size();
    EXPECT_TRUE(got.moves.empty());
    EXPECT_TRUE(want.move_ids.empty());
    std::vector<EntityId> want_moved;
    for (const Delta& d : want.moves) {
      want_moved.push_back(d.id);
      EXPECT_EQ(scene.move_of(d.id), d);
    }
    EXPECT_EQ(got.move_ids, want_moved);
    moved += got.move_ids.size();
    EXPECT_EQ(got.gone, want.gone);
  }
  EXPECT_EQ(spawned, 39u);
  EXPECT_GT(moved, 8u);
}

TEST(TrackerUpdate, ComparesWithWhatWasLastSent) {
  Entities store;
  const EntityId id = store.spawn(at({0, 0, 0}, 10.0f));
  Tracker t;
  ASSERT_EQ(t.update(store, kNear, kAll).spawns.size(), 1u);
  std::vector<int> moved_at;
  for (int tick = 1; tick <= 8; ++tick) {
    store.get_mut(id)->transform.local[0] = 10.0f + 0.05f * static_cast<float>(tick);
    if (!t.update(store, kNear, kAll).moves.empty()) moved_at.push_back(tick);
  }
  // 0.05 a tick never reaches 1/12 in one tick, but does in two since the last one sent.
  EXPECT_EQ(moved_at, (std::vector<int>{2, 4, 6, 8}));
  EXPECT_EQ(t.sent(id)->local[0], 10.0f + 0.05f * 8.0f);
}

// The scene publishes a pose for every viewer: a viewer that came later is sent the same moves
// at the same ticks, not moves of its own measured from its spawn.
TEST(TrackerUpdate, EveryViewerIsSentThePublishedPose) {
  Entities store;
  const EntityId id = store.spawn(at({0, 0, 0}, 10.0f));
  Scene scene;
  Tracker first;
  Tracker later;
  scene.refresh(store, kAllInO);
  ASSERT_EQ(first.update(scene, kNear, "o").spawns.size(), 1u);
  std::map<int, std::vector<Delta>> first_moves;
  std::map<int, std::vector<Delta>> later_moves;
  for (int tick = 1; tick <= 8; ++tick) {
    Entity& e = *store.get_mut(id);
    e.transform.local[0] = 10.0f + 0.05f * static_cast<float>(tick);
    e.velocity = {static_cast<float>(tick), 0.0f, 0.0f};
    scene.refresh(store, kAllInO);
    const Update a = first.update(scene, kNear, "o");
    const Update b = later.update(scene, kNear, "o");
    if (tick == 1) {
      // Spawned as it is, between two publications.
      ASSERT_EQ(b.spawns.size(), 1u);
      EXPECT_EQ(b.spawns[0].transform.local[0], 10.05f);
    }
    if (!a.moves.empty()) first_moves[tick] = a.moves;
    if (!b.moves.empty()) later_moves[tick] = b.moves;
  }
  // Published at 2, 4, 6 and 8: the later viewer holds 10.05, within the rule of 10.1, and is
  // first sent a move at 4 (not at 3, a tenth of a cell from its spawn).
  ASSERT_EQ(first_moves.size(), 4u);
  EXPECT_EQ(first_moves.begin()->first, 2);
  EXPECT_EQ(first_moves.count(4) + first_moves.count(6) + first_moves.count(8), 3u);
  ASSERT_EQ(later_moves.size(), 3u);
  for (const int tick : {4, 6, 8}) {
    ASSERT_TRUE(later_moves.count(tick)) << tick;
    EXPECT_TRUE(later_moves[tick] == first_moves[tick]) << tick;
    ASSERT_EQ(later_moves[tick].size(), 1u);
    EXPECT_EQ(later_moves[tick][0].local[0], 10.0f + 0.05f * static_cast<float>(tick));
    EXPECT_EQ(later_moves[tick][0].velocity[0], static_cast<float>(tick));  // as published
  }
  // The velocity alone publishes nothing.
  store.get_mut(id)->velocity = {9.0f, 9.0f, 9.0f};
  scene.refresh(store, kAllInO);
  EXPECT_TRUE(first.update(scene, kNear, "o").empty());
  EXPECT_TRUE(later.update(scene, kNear, "o").empty());
  EXPECT_EQ(later.sent(scene, id)->local[0], 10.0f + 0.05f * 8.0f);
}

// A client holding a published pose is sent each newer publication, even one within the rule
// of what it holds (an entity that went away and came back while the client missed a tick). The
// one holding a spawn's pose is the rule's (EveryViewerIsSentThePublishedPose).
TEST(TrackerUpdate, ANewerPublicationIsSentToAClientThatHoldsAnOlderOne) {
  Entities store;
  const EntityId id = store.spawn(at({0, 0, 0}, 10.0f));
  Scene scene;
  Tracker t;
  scene.refresh(store, kAllInO);
  ASSERT_EQ(t.update(scene, kNear, "o").spawns.size(), 1u);
  for (const float x : {10.5f, 10.0f, 10.5f}) {
    store.get_mut(id)->transform.local[0] = x;
    scene.refresh(store, kAllInO);
    // The tracker misses the publication of 10.0.
    if (x == 10.0f) continue;
    const Update u = t.update(scene, kNear, "o");
    ASSERT_EQ(u.moves.size(), 1u) << x;
    EXPECT_EQ(u.moves[0].local[0], x);
    EXPECT_EQ(t.sent(scene, id)->local[0], x);
  }
  // A publication newer than the one the client holds: a move is owed, what it holds not known.
  store.get_mut(id)->transform.local[0] = 11.0f;
  scene.refresh(store, kAllInO);
  EXPECT_FALSE(t.sent(scene, id));
  EXPECT_EQ(t.update(scene, kNear, "o").moves.size(), 1u);
  EXPECT_EQ(t.sent(scene, id)->local[0], 11.0f);
}

TEST(TrackerUpdate, AChunkCrossingIsAMoveHoweverShort) {
  Entities store;
  const EntityId id = store.spawn(at({0, 0, 0}, 47.99f));
  Tracker t;
  t.update(store, kNear, kAll);
  Entity& e = *store.get_mut(id);
  e.transform.chunk = {1, 0, 0};
  e.transform.local[0] = 0.01f;
  const Update u = t.update(store, kNear, kAll);
  ASSERT_EQ(u.moves.size(), 1u);
  EXPECT_EQ(u.moves[0].chunk, (ChunkPos{1, 0, 0}));
}

TEST(TrackerUpdate, NotANumberAlwaysCountsAsMoved) {
  Entities store;
  const EntityId id = store.spawn(at({0, 0, 0}, 10.0f));
  Tracker t;
  t.update(store, kNear, kAll);
  store.get_mut(id)->transform.local[1] = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(t.update(store, kNear, kAll).moves.size(), 1u);
  EXPECT_EQ(t.update(store, kNear, kAll).moves.size(), 1u);
}

TEST(TrackerUpdate, DeparturesAreAscendingAndASlotReusedIsGoneAndSpawned) {
  Entities store;
  const std::vector<EntityId> ids =
      store.spawn_all({at({0, 0, 0}, 1.0f), at({0, 0, 0}, 2.0f), at({0, 0, 0}, 3.0f)});
  Tracker t;
  EXPECT_EQ(ids_of(t.update(store, kNear, kAll).spawns), ids);
  store.despawn(ids[0]);
  const EntityId again = store.spawn(at({0, 0, 0}, 4.0f));
  ASSERT_EQ(again.index(), ids[0].index());
  store.get_mut(ids[2])->transform.chunk = {0, 20, 0};  // out of the volume
  Update u = t.update(store, kNear, kAll);
  EXPECT_EQ(ids_of(u.spawns), (std::vector<EntityId>{again}));
  EXPECT_EQ(u.gone, (std::vector<EntityId>{ids[0], ids[2]}));
  EXPECT_TRUE(u.moves.empty());
}

TEST(TrackerUpdate, TheViewersOwnBodyAndOtherDomainsAreNotShown) {
  Entities store;
  const std::vector<EntityId> ids =
      store.spawn_all({at({0, 0, 0}, 1.0f), at({0, 0, 0}, 2.0f), at({0, 0, 0}, 3.0f)});
  Tracker t;
  const View mine{{0, 0, 0}, 8, 12, ids[0]};
  const auto elsewhere = [&](EntityId id) { return id != ids[2]; };
  EXPECT_EQ(ids_of(t.update(store, mine, elsewhere).spawns), (std::vector<EntityId>{ids[1]}));
  // Becoming the viewer's body reads as a departure.
  const View now_second{{0, 0, 0}, 8, 12, ids[1]};
  EXPECT_EQ(t.update(store, now_second, elsewhere).gone, (std::vector<EntityId>{ids[1]}));
}

TEST(TrackerClear, ResendsInFullAndReportsMissedDepartures) {
  Entities store;
  const std::vector<EntityId> ids =
      store.spawn_all({at({0, 0, 0}, 1.0f), at({0, 0, 0}, 2.0f), at({0, 0, 0}, 3.0f)});
  Tracker t;
  t.update(store, kNear, kAll);
  // A departure goes into a batch the hub then throws away with everything queued.
  store.despawn(ids[0]);
  const Update lost = t.update(store, kNear, kAll);
  ASSERT_EQ(lost.gone, (std::vector<EntityId>{ids[0]}));
  t.clear(lost.gone);
  // Before the next update one more walks out of view.
  store.get_mut(ids[2])->transform.chunk = {0, 40, 0};
  const Update u = t.update(store, kNear, kAll);
  EXPECT_EQ(ids_of(u.spawns), (std::vector<EntityId>{ids[1]}));
  EXPECT_EQ(u.gone, (std::vector<EntityId>{ids[0], ids[2]}));
  // After that the tracker is back to plain comparisons.
  EXPECT_TRUE(t.update(store, kNear, kAll).empty());
  // A missed departure that is in view again is spawned, not reported gone.
  t.clear(std::vector<EntityId>{ids[1]});
  const Update back = t.update(store, kNear, kAll);
  EXPECT_EQ(ids_of(back.spawns), (std::vector<EntityId>{ids[1]}));
  EXPECT_TRUE(back.gone.empty());
}

bool rule_moved(const Sent& now, const Sent& was) {
  bool moved = false;
  for (int a = 0; a < 3; ++a) moved = moved || !(std::fabs(now.local[a] - was.local[a]) < kMoveStep);
  return now.chunk != was.chunk || now.anim != was.anim || now.colour != was.colour || now.yaw != was.yaw ||
         now.pitch != was.pitch || moved;
}

Sent sent_of(const Entity& e) {
  const auto& t = e.transform;
  return Sent{t.chunk, t.local, yaw_byte(t.yaw), pitch_byte(t.pitch), e.anim, shown_colour(e)};
}

// The plain way of publishing: each live entity's pose by id, published anew whenever the rule
// finds it moved on from the last one published.
class ReferencePublisher {
 public:
  struct Published {
    Sent pose;
    std::array<float, 3> velocity{};
    std::uint64_t number = 0;
  };
  void refresh(const Entities& store) {
    std::map<EntityId, Published> next;
    const auto slots = store.slots();
    for (std::size_t i = 0; i < slots.size(); ++i) {
      if (!slots[i].entity) continue;
      const Entity& e = *slots[i].entity;
      const EntityId id = EntityId::of(static_cast<std::uint32_t>(i), slots[i].generation);
      const Sent now = sent_of(e);
      const auto it = published_.find(id);
      if (it != published_.end() && !rule_moved(now, it->second.pose)) {
        next.emplace(id, it->second);
      } else {
        next.emplace(id, Published{now, e.velocity, ++numbers_});
      }
    }
    published_ = std::move(next);
  }
  const Published& of(EntityId id) const { return published_.at(id); }

 private:
  std::map<EntityId, Published> published_;
  std::uint64_t numbers_ = 0;
};

// The plain way of tracking: every slot of the store looked at by every viewer, what was sent
// kept in a map by id, a move sent when a pose was published since the one sent, or, while the
// client holds its spawn's pose, when one was and the rule finds it moved on from that pose. The
// tracker must give exactly its messages.
class ReferenceTracker {
 public:
  Update update(const Entities& store, const ReferencePublisher& published, const View& view,
                const std::function<bool(EntityId)>& in_view) {
    ++pass_;
    Update out;
    const auto slots = store.slots();
    for (std::size_t i = 0; i < slots.size(); ++i) {
      if (!slots[i].entity) continue;
      const Entity& e = *slots[i].entity;
      const EntityId id = EntityId::of(static_cast<std::uint32_t>(i), slots[i].generation);
      if ((view.own && *view.own == id) || !in_view(id)) continue;
      const auto& t = e.transform;
      const std::int64_t dx = std::int64_t{t.chunk.x} - view.centre.x;
      const std::int64_t dy = std::int64_t{t.chunk.y} - view.centre.y;
      const std::int64_t dz = std::int64_t{t.chunk.z} - view.centre.z;
      if (std::abs(dy) > view.vertical || dx * dx + dz * dz > std::int64_t{view.radius} * view.radius)
        continue;
      const auto& pub = published.of(id);
      auto [it, fresh] = entries_.try_emplace(id);
      it->second.pass = pass_;
      Shown& shown = it->second;
      if (fresh) {
        const Sent now = sent_of(e);
        out.spawns.push_back(
            Spawn{e.model, e.item, e.hands, e.nametag, id, t, e.collider, e.velocity, e.anim, now.colour});
        shown.sent = now;
        shown.number = pub.number;
        shown.hands = e.hands;
        shown.spawned = true;
        continue;
      }
      if (shown.number != pub.number) {
        shown.number = pub.number;
        if (!shown.spawned || rule_moved(pub.pose, shown.sent)) {
          const Sent& p = pub.pose;
          out.moves.push_back(Delta{id, p.chunk, p.local, pub.velocity, p.yaw, p.pitch, p.anim, p.colour});
          shown.sent = p;
          shown.spawned = false;
        }
      }
      if (e.hands != shown.hands) {
        out.armed.push_back(Armed{id, e.hands});
        shown.hands = e.hands;
      }
    }
    for (auto it = entries_.begin(); it != entries_.end();) {
      if (it->second.pass == pass_) {
        ++it;
      } else {
        out.gone.push_back(it->first);
        it = entries_.erase(it);
      }
    }
    for (EntityId id : unsure_) {
      if (!entries_.contains(id)) out.gone.push_back(id);
    }
    unsure_.clear();
    std::sort(out.gone.begin(), out.gone.end());
    out.gone.erase(std::unique(out.gone.begin(), out.gone.end()), out.gone.end());
    return out;
  }
  std::optional<Sent> sent(EntityId id) const {
    const auto it = entries_.find(id);
    if (it == entries_.end()) return std::nullopt;
    return it->second.sent;
  }
  void clear(const std::vector<EntityId>& missed) {
    unsure_.insert(unsure_.end(), missed.begin(), missed.end());
    for (const auto& [id, entry] : entries_) unsure_.push_back(id);
    entries_.clear();
  }
  std::size_t size() const { return entries_.size(); }

 private:
  struct Shown {
    Sent sent;
    std::uint64_t number = 0;  // the publication sent
    bool spawned = false;      // `sent` is the spawn's pose, not a publication
    Hands hands;
    std::uint64_t pass = 0;
  };
  std::map<EntityId, Shown> entries_;
  std::vector<EntityId> unsure_;
  std::uint64_t pass_ = 0;
};

// NaN never equals itself: each one made a marker value before comparing.
Update without_nan(Update u) {
  const auto mark = [](std::array<float, 3>& v) {
    for (float& c : v)
      if (std::isnan(c)) c = -12345.0f;
  };
  for (Spawn& s : u.spawns) mark(s.transform.local);
  for (Delta& d : u.moves) mark(d.local);
  return u;
}

void expect_same(const Update& got_in, const Update& want_in) {
  const Update got = without_nan(got_in);
  const Update want = without_nan(want_in);
  EXPECT_EQ(ids_of(got.spawns), ids_of(want.spawns));
  EXPECT_TRUE(got.spawns == want.spawns);
  EXPECT_EQ(got.gone, want.gone);
  EXPECT_TRUE(got.moves == want.moves);
  EXPECT_TRUE(got.armed == want.armed);
}

// The same record, NaN matching NaN.
void expect_same_sent(const std::optional<Sent>& got, const std::optional<Sent>& want) {
  ASSERT_EQ(got.has_value(), want.has_value());
  if (!got) return;
  EXPECT_EQ(got->chunk, want->chunk);
  for (int a = 0; a < 3; ++a)
    EXPECT_EQ(std::bit_cast<std::uint32_t>(got->local[a]), std::bit_cast<std::uint32_t>(want->local[a]));
  EXPECT_EQ(got->yaw, want->yaw);
  EXPECT_EQ(got->pitch, want->pitch);
  EXPECT_EQ(got->anim, want->anim);
  EXPECT_EQ(got->colour, want->colour);
}

// Random rounds of spawns, despawns (slots reused under new generations), moves short and long,
// chunk and domain changes, turns, NaN, tints, flashes and hands, seen by viewers that move, swap
// their own body, lose their queues and now and then miss a tick, each through a scene kept
// from round to round and through the store.
TEST(TrackerUpdate, GivesThePlainComparisonsMessagesForRandomScenes) {
  std::mt19937 rng(20261212);
  const auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  const auto chance = [&](int percent) { return pick(0, 99) < percent; };
  const std::string domains[] = {"overworld", "deep", "sky"};

  Entities store;
  std::map<EntityId, std::string> domain_of;
  std::vector<EntityId> live;
  const auto spawn = [&] {
    Entity e = at({pick(-6, 6), pick(-3, 3), pick(-6, 6)}, static_cast<float>(pick(0, 47)));
    e.transform.yaw = static_cast<float>(pick(-700, 700)) / 100.0f;
    const EntityId id = store.spawn(std::move(e));
    live.push_back(id);
    if (chance(30)) domain_of[id] = domains[pick(1, 2)];
  };
  for (int i = 0; i < 150; ++i) spawn();

  struct Viewer {
    Tracker tracker;
    Tracker plain;  // through the store, whose scene publishes only at its updates
    ReferenceTracker reference;
    ReferenceTracker plain_reference;
    ReferencePublisher plain_published;
    View view;
    std::string domain;
  };
  std::vector<Viewer> viewers(5);
  Scene scene;
  ReferencePublisher published;
  for (std::size_t v = 0; v < viewers.size(); ++v) {
    viewers[v].view = View{{pick(-4, 4), pick(-2, 2), pick(-4, 4)},
                           static_cast<std::uint8_t>(pick(0, 8)),
                           static_cast<std::uint8_t>(pick(0, 3)),
                           std::nullopt};
    viewers[v].domain = domains[v % 3 == 2 ? 1 : 0];
  }

  for (int round = 0; round < 300; ++round) {
    SCOPED_TRACE(round);
    for (int n = pick(0, 3); n > 0 && !live.empty(); --n) {
      const std::size_t k = static_cast<std::size_t>(pick(0, static_cast<int>(live.size()) - 1));
      store.despawn(live[k]);
      domain_of.erase(live[k]);
      live.erase(live.begin() + static_cast<std::ptrdiff_t>(k));
    }
    for (int n = pick(0, 4); n > 0; --n) spawn();  // into slots just freed, under new generations
    for (const EntityId id : live) {
      Entity& e = *store.get_mut(id);
      const int roll = pick(0, 99);
      if (roll < 30)
        e.transform.local[0] += static_cast<float>(pick(-3, 3)) * 0.03f;
      else if (roll < 35)
        e.transform.chunk.x += pick(-1, 1);
      else if (roll < 38)
        e.transform.chunk.y += pick(-1, 1);
      else if (roll < 42)
        e.transform.yaw += 0.05f;
      else if (roll < 44)
        e.transform.pitch = static_cast<float>(pick(-200, 200)) / 100.0f;
      else if (roll < 45)
        e.transform.local[1] = std::numeric_limits<float>::quiet_NaN();
      else if (roll < 46)
        e.transform.local[1] = 3.0f;
      else if (roll < 48)
        e.anim = static_cast<std::uint8_t>(pick(0, 5));
      else if (roll < 50)
        e.flash = component::TintFlash{{255, 0, 0}, 3, static_cast<std::uint16_t>(pick(0, 3))};
      else if (roll < 51)
        e.tint = {static_cast<std::uint8_t>(pick(0, 255)), 128, 128};
      else if (roll < 53)
        e.hands.main = inventory::Stack{.material = 2, .units = static_cast<std::uint32_t>(pick(1, 27))};
      else if (roll < 54)
        e.hands.main.reset();
      else if (roll < 55)
        domain_of[id] = domains[pick(0, 2)];
    }
    scene.refresh(store, [&](EntityId id) -> std::optional<std::string_view> {
      const auto it = domain_of.find(id);
      return it == domain_of.end() ? std::string_view("overworld") : std::string_view(it->second);
    });
    published.refresh(store);
    for (Viewer& v : viewers) {
      // A viewer left out of a tick: its next update cannot go by the scene's marks alone.
      if (chance(3)) continue;
      if (chance(20)) v.view.centre.x += pick(-2, 2);
      if (chance(10)) v.view.centre.y += pick(-1, 1);
      if (chance(10) && !live.empty())
        v.view.own = live[static_cast<std::size_t>(pick(0, static_cast<int>(live.size()) - 1))];
      if (chance(5)) v.view.own.reset();
      const auto in_view = [&](EntityId id) {
        const auto it = domain_of.find(id);
        return (it == domain_of.end() ? std::string("overworld") : it->second) == v.domain;
      };
      const Update want = v.reference.update(store, published, v.view, in_view);
      expect_same(v.tracker.update(scene, v.view, v.domain), want);
      v.plain_published.refresh(store);
      const Update plain_want = v.plain_reference.update(store, v.plain_published, v.view, in_view);
      expect_same(v.plain.update(store, v.view, in_view), plain_want);
      EXPECT_EQ(v.tracker.size(), v.reference.size());
      EXPECT_EQ(v.plain.size(), v.plain_reference.size());
      for (const EntityId id : live) {
        expect_same_sent(v.tracker.sent(scene, id), v.reference.sent(id));
        expect_same_sent(v.plain.sent(id), v.plain_reference.sent(id));
      }
      if (chance(4)) {
        // The queue overflowed: some of this update's departures were thrown away.
        std::vector<EntityId> missed;
        for (const EntityId id : want.gone)
          if (chance(50)) missed.push_back(id);
        v.reference.clear(missed);
        v.tracker.clear(missed);
        std::vector<EntityId> plain_missed;
        for (const EntityId id : plain_want.gone)
          if (chance(50)) plain_missed.push_back(id);
        v.plain_reference.clear(plain_missed);
        v.plain.clear(plain_missed);
      }
    }
    if (::testing::Test::HasFailure()) break;
  }
}

// 300 entities in view walking a tenth of a cell a tick, each step a move, seen by a client
// allowed 16 moves a tick: never more are sent, the near chunks' first, no entity waits longer
// than its bound, and once they stand the client holds every entity where it stands.
TEST(TrackerLimit, ACrowdPastTheLimitReachesTheClientInTurns) {
  constexpr std::size_t kLimit = 16;
  Entities store;
  std::vector<EntityId> ids;
  for (int i = 0; i < 300; ++i) {
    const ChunkPos chunk{i % 3 == 2 ? 5 : i % 3, 0, 0};
    ids.push_back(
        store.spawn(at(chunk, 1.0f + static_cast<float>(i % 40), 3.0f, 1.0f + static_cast<float>(i / 40))));
  }
  Scene scene;
  Tracker t;
  const View view{{0, 0, 0}, 8, 2, std::nullopt, kLimit};
  scene.refresh(store, kAllInO);
  ASSERT_EQ(t.update(scene, view, "o").spawns.size(), ids.size());  // no limit on spawns here

  std::map<EntityId, int> last;  // the tick each was last sent a move
  int longest = 0;               // ticks an entity went without one
  for (int tick = 1; tick <= 80; ++tick) {
    for (const EntityId id : ids) store.get_mut(id)->transform.local[2] += 0.1f;
    scene.refresh(store, kAllInO);
    const Update u = t.update(scene, view, "o");
    ASSERT_EQ(u.moves.size(), kLimit) << tick;
    if (tick == 1) {
      // Nothing waited before: the centre chunk and the one beside it come first.
      for (const Delta& d : u.moves) EXPECT_LE(d.chunk.x, 1);
    }
    for (const Delta& d : u.moves) {
      EXPECT_EQ(d.local, store.get(d.id)->transform.local);
      last[d.id] = tick;
    }
    for (const EntityId id : ids) longest = std::max(longest, tick - (last.contains(id) ? last[id] : 0));
  }
  // At most ceil(2 * 300 / 16) ticks.
  EXPECT_LE(longest, 38);
  EXPECT_EQ(last.size(), ids.size());

  int settled_after = 0;
  for (; settled_after < 40; ++settled_after) {
    scene.refresh(store, kAllInO);
    const Update u = t.update(scene, view, "o");
    EXPECT_LE(u.moves.size(), kLimit);
    if (u.empty() && t.owed() == 0) break;
  }
  EXPECT_LT(settled_after, 40);
  for (const EntityId id : ids) {
    const auto sent = t.sent(scene, id);
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->local, store.get(id)->transform.local);
  }
}

// 100 entities in chunks 0, 1 and 3 away, the viewer's own body among them, seen by a client
// allowed 16 spawns a tick while all of them walk: the near chunks come first, none is moved before
// its spawn or spawned twice, one that leaves the view before its turn is never spawned nor
// departed, and after the fewest updates the limit allows the client holds every entity in view
// where it stands.
TEST(TrackerLimit, ACrowdPastTheSpawnLimitArrivesNearestFirst) {
  constexpr std::size_t kLimit = 16;
  // The band: the viewer's chunk and the one beside it, then the one 3 away.
  const auto distance = [](const ChunkPos& c) { return c.x <= 1 ? 0 : 1; };
  Entities store;
  std::vector<EntityId> ids;
  for (int i = 0; i < 100; ++i) {
    const ChunkPos chunk{i % 3 == 0 ? 0 : i % 3 == 1 ? 1 : 3, 0, 0};
    ids.push_back(store.spawn(
        at(chunk, 1.0f + static_cast<float>(i / 3 % 14), 3.0f, 1.0f + static_cast<float>(i / 42))));
  }
  const EntityId own = ids[0];
  const EntityId leaver = ids[98];  // in the farthest chunk
  Scene scene;
  Tracker t;
  const View view{{0, 0, 0}, 8, 2, own, kNoMoveLimit, kLimit};
  std::map<EntityId, std::array<float, 3>> picture;
  int updates_with_spawns = 0;
  for (int tick = 0; tick < 12; ++tick) {
    if (tick == 2) store.get_mut(leaver)->transform.chunk = {20, 0, 0};
    for (const EntityId id : ids) store.get_mut(id)->transform.local[1] += 0.5f;
    scene.refresh(store, kAllInO);
    const Update u = t.update(scene, view, "o");
    EXPECT_TRUE(u.gone.empty()) << tick;
    for (const Delta& d : u.moves) {
      EXPECT_TRUE(picture.contains(d.id)) << "a move before its spawn, tick " << tick;
      picture[d.id] = d.local;
    }
    ASSERT_LE(u.spawns.size(), kLimit) << tick;
    if (!u.spawns.empty()) ++updates_with_spawns;
    int farthest = 0;
    for (const Spawn& s : u.spawns) {
      EXPECT_NE(s.id, own);
      EXPECT_NE(s.id, leaver);
      EXPECT_FALSE(picture.contains(s.id)) << "spawned twice, tick " << tick;
      EXPECT_EQ(s.transform.local, store.get(s.id)->transform.local);
      picture[s.id] = s.transform.local;
      farthest = std::max(farthest, distance(s.transform.chunk));
    }
    // Whatever is still to come is no nearer than what came.
    for (const EntityId id : ids) {
      if (id != own && id != leaver && !picture.contains(id)) {
        EXPECT_GE(distance(store.get(id)->transform.chunk), farthest) << tick;
      }
    }
  }
  EXPECT_EQ(updates_with_spawns, 7);  // 98 in view, 16 at a time
  EXPECT_EQ(picture.size(), 98u);
  for (const auto& [id, local] : picture) EXPECT_EQ(local, store.get(id)->transform.local);
  EXPECT_EQ(t.size(), 98u);
}

// The nearest by distance from the viewer's body come first, wherever they lie in the scene's
// order and in its chunks': the body stands at the low edge of the last chunk, beside the far
// edge of the chunk before; then the chunks around it, in slot order, before the far ones.
TEST(TrackerLimit, TheNearestComeFirstWhereverTheyLieInTheScene) {
  Entities store;
  std::vector<EntityId> ids;
  for (const int x : {0, 5, 4}) {
    for (int i = 0; i < 10; ++i)
      ids.push_back(store.spawn(at({x, 0, 0}, static_cast<float>(x == 4 ? 38 + i : 10 + i))));
  }
  const EntityId body = store.spawn(at({5, 0, 0}, 1.0f));
  Scene scene;
  Tracker t;
  const View view{{5, 0, 0}, 8, 2, body, 8};
  scene.refresh(store, kAllInO);
  ASSERT_EQ(t.update(scene, view, "o").spawns.size(), ids.size());
  for (const EntityId id : ids) store.get_mut(id)->transform.local[1] += 0.5f;
  scene.refresh(store, kAllInO);
  const Update u = t.update(scene, view, "o");
  std::map<int, std::vector<float>> by_chunk;
  for (const Delta& d : u.moves) by_chunk[d.chunk.x].push_back(d.local[0]);
  EXPECT_EQ(by_chunk, (std::map<int, std::vector<float>>{{4, {46.0f, 47.0f}},
                                                         {5, {10.0f, 11.0f, 12.0f, 13.0f, 14.0f, 15.0f}}}));
  EXPECT_EQ(t.owed(), 22u);
}

// Without a limit, or within it, the marks of a scene kept from tick to tick give what comparing
// everything gives; a tracker that skips a refresh, or moves to another scene, is still right.
TEST(TrackerLimit, WithinTheLimitNothingWaits) {
  Entities store;
  std::vector<EntityId> ids;
  for (int i = 0; i < 40; ++i) ids.push_back(store.spawn(at({0, 0, 0}, 1.0f + static_cast<float>(i))));
  Scene scene;
  Tracker limited;
  Tracker skipping;
  const View view{{0, 0, 0}, 8, 2, std::nullopt, 40};
  scene.refresh(store, kAllInO);
  limited.update(scene, view, "o");
  skipping.update(scene, view, "o");
  for (int tick = 1; tick <= 10; ++tick) {
    for (std::size_t i = 0; i < ids.size(); i += static_cast<std::size_t>(tick % 3 + 1))
      store.get_mut(ids[i])->transform.local[1] += 0.5f;
    scene.refresh(store, kAllInO);
    const Update u = limited.update(scene, view, "o");
    EXPECT_EQ(u.moves.size(),
              (ids.size() + static_cast<std::size_t>(tick % 3)) / static_cast<std::size_t>(tick % 3 + 1));
    EXPECT_EQ(limited.owed(), 0u);
    if (tick % 2 == 0) {
      // Every other refresh: the moves of two ticks at once.
      const Update v = skipping.update(scene, view, "o");
      for (const Delta& d : v.moves) EXPECT_EQ(d.local, store.get(d.id)->transform.local);
    }
  }
  for (const EntityId id : ids) EXPECT_EQ(limited.sent(scene, id)->local, store.get(id)->transform.local);
  // Another scene's pose numbers mean nothing to this one: every pose the client holds of a
  // publication is sent again, as the new scene has it. ids[1] was published at its spawn and at
  // ticks 3, 6 and 9; published as often in the new scene before the tracker looks, it carries
  // the number the client holds, though it moved on.
  Scene other;
  other.refresh(store, kAllInO);
  for (int step = 0; step < 3; ++step) {
    store.get_mut(ids[1])->transform.local[1] += 0.5f;
    other.refresh(store, kAllInO);
  }
  const Update again = limited.update(other, view, "o");
  EXPECT_TRUE(again.spawns.empty() && again.gone.empty());
  ASSERT_EQ(again.moves.size(), ids.size());
  for (const Delta& d : again.moves) EXPECT_EQ(d.local, store.get(d.id)->transform.local);
  EXPECT_TRUE(limited.update(other, view, "o").empty());
}

// ---- Priority past the limits ----------------------------------------------------------------

constexpr float kChunkCells = 48.0f;

// The chunk-anchored place of a point given in cells.
component::Transform placed(const std::array<float, 3>& cells) {
  component::Transform t;
  std::array<float, 3> local{};
  std::array<int, 3> chunk{};
  for (std::size_t a = 0; a < 3; ++a) {
    chunk[a] = num::saturate_floor<int>(cells[a] / kChunkCells);
    local[a] = cells[a] - static_cast<float>(chunk[a]) * kChunkCells;
  }
  t.chunk = {chunk[0], chunk[1], chunk[2]};
  t.local = local;
  return t;
}

float distance_squared(const std::array<float, 3>& a, const std::array<float, 3>& b) {
  float d = 0.0f;
  for (std::size_t k = 0; k < 3; ++k) d += (a[k] - b[k]) * (a[k] - b[k]);
  return d;
}

// What one client holds: each entity's pose, and the tick of the pose.
struct Picture {
  struct Held {
    coords::ChunkPos chunk;
    std::array<float, 3> local{};
    int tick = 0;
  };
  std::map<EntityId, Held> held;
  void apply(const Update& u, int tick) {
    for (const EntityId id : u.gone) held.erase(id);
    for (const Spawn& s : u.spawns) held[s.id] = {s.transform.chunk, s.transform.local, tick};
    for (const Delta& d : u.moves) {
      EXPECT_TRUE(held.contains(d.id)) << "a move before its spawn";
      held[d.id] = {d.chunk, d.local, tick};
    }
  }
};

constexpr std::size_t kBudget = 64;

std::size_t ceil_div(std::size_t a, std::size_t b) { return (a + b - 1) / b; }

// A crowd of `n` walking 0.65 cells a tick, each its own way, in the 5 x 5 chunks around chunk
// (0, 0, 0), turned back at the area's edges: every pose a move each tick. Three of them are
// viewers allowed 64 moves and 64 spawns an update; beside the first walks, 1 cell from it and
// in the highest slot of its chunk, a companion. For each viewer, through the walk: the 16
// nearest (a quarter of the limit) are never more than 2 updates behind, nor the companion, and
// no entity more than ceil(2 N / 64), N the entities in view; and once they stand, every client
// holds every pose within ceil(N / 64) + 4 updates.
TEST(TrackerPriority, TheNearestKeepUpAndEveryLagIsBounded) {
  for (const int n : {300, 1000}) {
    SCOPED_TRACE(n);
    std::mt19937 rng(20261216 + static_cast<unsigned>(n));
    const auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    constexpr float kLow = -2 * kChunkCells + 1.0f;
    constexpr float kHigh = 3 * kChunkCells - 1.0f;
    struct Walker {
      EntityId id;
      std::array<float, 3> at{};  // cells from chunk (0, 0, 0)'s corner
      std::array<float, 3> step{};
    };
    Entities store;
    std::vector<Walker> walkers;
    const auto join = [&](const std::array<float, 3>& at, const std::array<float, 3>& step) {
      Entity e;
      e.transform = placed(at);
      walkers.push_back({store.spawn(std::move(e)), at, step});
      return walkers.size() - 1;
    };
    // The viewers' bodies first, then the crowd.
    const std::size_t first = join({24.0f, 3.0f, 24.0f}, {0.0f, 0.0f, 0.65f});
    join({static_cast<float>(pick(48, 95)), 3.0f, static_cast<float>(pick(-48, -1))}, {0.65f, 0.0f, 0.0f});
    join({static_cast<float>(pick(-96, -49)), 3.0f, static_cast<float>(pick(48, 95))}, {0.0f, 0.0f, -0.65f});
    for (int i = 0; i < n; ++i) {
      const float angle = static_cast<float>(pick(0, 359)) * kPi / 180.0f;
      join({static_cast<float>(pick(-95, 143)), 3.0f, static_cast<float>(pick(-95, 143))},
           {0.65f * std::cos(angle), 0.0f, 0.65f * std::sin(angle)});
    }
    const std::size_t companion = join({25.0f, 3.0f, 24.0f}, {0.0f, 0.0f, 0.65f});
    ASSERT_EQ(walkers[companion].at[2], walkers[first].at[2]);
    const std::size_t in_view = walkers.size() - 1;
    const std::size_t nearest = kBudget / 4;

    struct Viewer {
      std::size_t body;
      Tracker tracker;
      Picture picture;
    };
    std::vector<Viewer> viewers;
    for (const std::size_t body : {std::size_t{0}, std::size_t{1}, std::size_t{2}})
      viewers.push_back({body, {}, {}});
    const auto view_of = [&](const Viewer& v) {
      return View{store.get(walkers[v.body].id)->transform.chunk, 8, 2, walkers[v.body].id, kBudget, kBudget};
    };
    Scene scene;
    int tick = 0;
    const auto refresh_and_update = [&] {
      scene.refresh(store, kAllInO);
      for (Viewer& v : viewers) {
        const Update u = v.tracker.update(scene, view_of(v), "o");
        EXPECT_LE(u.moves.size(), kBudget);
        EXPECT_LE(u.spawns.size(), kBudget);
        v.picture.apply(u, tick);
      }
    };

    int worst_near = 0;       // the longest lag of any of a viewer's nearest
    int worst_companion = 0;  // the companion's longest lag
    int worst = 0;            // the longest lag of any entity
    for (tick = 1; tick <= 150; ++tick) {
      for (Walker& w : walkers) {
        for (std::size_t a : {std::size_t{0}, std::size_t{2}}) {
          w.at[a] += w.step[a];
          if (w.at[a] < kLow || w.at[a] > kHigh) {
            w.step[a] = -w.step[a];
            w.at[a] += 2 * w.step[a];
          }
        }
        Entity& e = *store.get_mut(w.id);
        e.transform = placed(w.at);
      }
      refresh_and_update();
      // Every entity is in view of every viewer once the spawns are through.
      if (tick <= static_cast<int>(ceil_div(in_view, kBudget))) continue;
      for (const Viewer& v : viewers) {
        std::vector<std::pair<float, EntityId>> by_distance;
        for (const Walker& w : walkers) {
          if (w.id == walkers[v.body].id) continue;
          const auto held = v.picture.held.find(w.id);
          ASSERT_NE(held, v.picture.held.end()) << tick;
          worst = std::max(worst, tick - held->second.tick);
          by_distance.emplace_back(distance_squared(w.at, walkers[v.body].at), w.id);
        }
        std::partial_sort(by_distance.begin(), by_distance.begin() + static_cast<std::ptrdiff_t>(nearest),
                          by_distance.end());
        for (std::size_t k = 0; k < nearest; ++k)
          worst_near = std::max(worst_near, tick - v.picture.held.at(by_distance[k].second).tick);
      }
      worst_companion =
          std::max(worst_companion, tick - viewers[0].picture.held.at(walkers[companion].id).tick);
    }
    EXPECT_LE(worst_near, 2);
    EXPECT_LE(worst_companion, 2);
    EXPECT_LE(worst, static_cast<int>(ceil_div(2 * in_view, kBudget)));

    // They stand.
    for (std::size_t k = 0; k < ceil_div(in_view, kBudget) + 4; ++k, ++tick) refresh_and_update();
    for (const Viewer& v : viewers) {
      EXPECT_EQ(v.tracker.owed(), 0u);
      for (const Walker& w : walkers) {
        if (w.id == walkers[v.body].id) continue;
        const auto& held = v.picture.held.at(w.id);
        const auto& truth = store.get(w.id)->transform;
        EXPECT_EQ(held.chunk, truth.chunk);
        EXPECT_EQ(held.local, truth.local);
      }
    }
  }
}

// An entity standing 3 chunks from the viewer comes into view as 200 new ones a tick appear in
// the viewer's chunk, each living a few ticks or on, past the limit of 64 spawns an update: it
// reaches the client within 20 updates, however many of them come.
TEST(TrackerPriority, ASpawnFarAwayArrivesBesideAChurnOfNewOnes) {
  for (const int life : {3, 10, 1000}) {
    SCOPED_TRACE(life);
    std::mt19937 rng(20261217);
    const auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    Entities store;
    const EntityId body = store.spawn(at({0, 0, 0}, 24.0f, 3.0f, 24.0f));
    Scene scene;
    Tracker t;
    const View view{{0, 0, 0}, 8, 2, body, kBudget, kBudget};
    scene.refresh(store, kAllInO);
    EXPECT_TRUE(t.update(scene, view, "o").empty());

    std::vector<std::pair<EntityId, int>> churn;  // (id, the tick it goes)
    std::optional<EntityId> standing;
    int arrived = -1;
    for (int tick = 1; tick <= 40 && arrived < 0; ++tick) {
      std::erase_if(churn, [&](const auto& c) {
        if (c.second != tick) return false;
        store.despawn(c.first);
        return true;
      });
      for (int i = 0; i < 200; ++i) {
        const EntityId id = store.spawn(
            at({0, 0, 0}, static_cast<float>(pick(0, 47)), 3.0f, static_cast<float>(pick(0, 47))));
        churn.emplace_back(id, tick + life);
      }
      if (tick == 1) standing = store.spawn(at({3, 0, 0}, 24.0f, 3.0f, 24.0f));
      scene.refresh(store, kAllInO);
      const Update u = t.update(scene, view, "o");
      EXPECT_EQ(u.spawns.size(), kBudget);
      for (const Spawn& s : u.spawns) {
        if (s.id == *standing) arrived = tick;
      }
    }
    ASSERT_GE(arrived, 1);
    EXPECT_LE(arrived, 20);
  }
}

// Entities come and go (their slots taken again under new generations), move, and cross in and
// out of view of two viewers allowed 8 spawns and 8 moves an update, so that records move both
// ways among those kept while others wait: after every update, what a tracker says its client
// holds is what the client was sent; once all stand, every client holds every entity in view
// where it is.
TEST(TrackerLimit, WhatATrackerSaysItsClientHoldsIsWhatItWasSentThroughChurn) {
  std::mt19937 rng(20261218);
  const auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  Entities store;
  std::vector<EntityId> live;
  const auto spawn = [&] {
    live.push_back(store.spawn(at({pick(-3, 3), 0, pick(-3, 3)}, static_cast<float>(pick(0, 47)), 3.0f,
                                  static_cast<float>(pick(0, 47)))));
  };
  for (int i = 0; i < 150; ++i) spawn();
  struct Viewer {
    View view;
    Tracker tracker;
    Picture picture;
  };
  std::vector<Viewer> viewers;
  viewers.push_back({View{{0, 0, 0}, 2, 1, std::nullopt, 8, 8}, {}, {}});
  viewers.push_back({View{{1, 0, -1}, 1, 1, std::nullopt, 8, 8}, {}, {}});
  Scene scene;
  constexpr int kChurn = 150;
  for (int tick = 1; tick <= kChurn + 40; ++tick) {
    SCOPED_TRACE(tick);
    if (tick <= kChurn) {
      for (int n = pick(0, 6); n > 0 && !live.empty(); --n) {
        const auto k = static_cast<std::size_t>(pick(0, static_cast<int>(live.size()) - 1));
        store.despawn(live[k]);
        live.erase(live.begin() + static_cast<std::ptrdiff_t>(k));
      }
      for (int n = pick(0, 6); n > 0; --n) spawn();
      for (const EntityId id : live) {
        Entity& e = *store.get_mut(id);
        const int roll = pick(0, 99);
        if (roll < 30) {
          e.transform.local[0] =
              std::clamp(e.transform.local[0] + static_cast<float>(pick(-2, 2)) * 0.1f, 0.0f, 47.0f);
        } else if (roll < 34) {
          e.transform.chunk.x = std::clamp(e.transform.chunk.x + pick(-1, 1), -3, 3);
        }
      }
    }
    scene.refresh(store, kAllInO);
    for (Viewer& v : viewers) {
      const Update u = v.tracker.update(scene, v.view, "o");
      EXPECT_LE(u.spawns.size(), 8u);
      EXPECT_LE(u.moves.size(), 8u);
      v.picture.apply(u, tick);
      ASSERT_EQ(v.tracker.size(), v.picture.held.size());
      for (const EntityId id : live) {
        const auto sent = v.tracker.sent(scene, id);
        if (!sent) continue;
        const auto held = v.picture.held.find(id);
        ASSERT_NE(held, v.picture.held.end());
        EXPECT_EQ(held->second.chunk, sent->chunk);
        EXPECT_EQ(held->second.local, sent->local);
      }
    }
    if (::testing::Test::HasFailure()) break;
  }
  for (const Viewer& v : viewers) {
    EXPECT_EQ(v.tracker.owed(), 0u);
    std::size_t in_view = 0;
    for (const EntityId id : live) {
      const auto& truth = store.get(id)->transform;
      const std::int64_t dx = truth.chunk.x - v.view.centre.x;
      const std::int64_t dz = truth.chunk.z - v.view.centre.z;
      if (dx * dx + dz * dz > std::int64_t{v.view.radius} * v.view.radius) continue;
      ++in_view;
      const auto held = v.picture.held.find(id);
      ASSERT_NE(held, v.picture.held.end());
      EXPECT_EQ(held->second.chunk, truth.chunk);
      EXPECT_EQ(held->second.local, truth.local);
    }
    EXPECT_EQ(v.picture.held.size(), in_view);
    EXPECT_GT(in_view, 10u);
  }
}

// 40 entities walking in the viewer's chunk and one more, in the last slot and far from the
// chunk's middle, seen by a client allowed 8 moves an update (2 for the nearest). The last steps
// off its spawn's pose, then back to it, and sways about it, less than the rule's 1/12 cell
// either way but a new pose each tick, while its turn comes and goes; then it steps away. The
// client, holding the spawn's pose, was behind from the first step: the entity's wait goes on
// from there, and the step away is sent in the update it is made.
TEST(TrackerPriority, AnEntityBackAtItsSpawnsPoseKeepsItsWait) {
  Entities store;
  std::vector<EntityId> crowd;
  for (int i = 0; i < 40; ++i)
    crowd.push_back(store.spawn(at({0, 0, 0}, 1.0f + static_cast<float>(i), 3.0f, 10.0f)));
  const EntityId back = store.spawn(at({0, 0, 0}, 46.0f, 3.0f, 46.0f));
  Scene scene;
  Tracker t;
  const View view{{0, 0, 0}, 8, 2, std::nullopt, 8};
  scene.refresh(store, kAllInO);
  ASSERT_EQ(t.update(scene, view, "o").spawns.size(), crowd.size() + 1);
  constexpr int kAway = 12;  // the tick it steps away
  for (int tick = 1; tick <= kAway; ++tick) {
    for (const EntityId id : crowd) store.get_mut(id)->transform.local[2] += 0.1f;
    float& x = store.get_mut(back)->transform.local[0];
    x = tick == 1 ? 45.5f : tick == kAway ? 45.0f : tick % 2 == 0 ? 45.955f : 46.045f;
    scene.refresh(store, kAllInO);
    const Update u = t.update(scene, view, "o");
    ASSERT_EQ(u.moves.size(), 8u) << tick;
    const bool sent = std::ranges::any_of(u.moves, [&](const Delta& d) { return d.id == back; });
    // Before, nothing: its turn finds it within the rule of the pose the client holds.
    if (tick < kAway) {
      EXPECT_FALSE(sent) << tick;
      const auto held = t.sent(scene, back);
      ASSERT_TRUE(held) << tick;
      EXPECT_EQ(held->local, (std::array<float, 3>{46.0f, 3.0f, 46.0f}));
    } else {
      EXPECT_TRUE(sent);
    }
  }
}

// A crowd of 100 standing where it spawned, seen past a limit of 8 moves, its tracker moved to
// another scene: every pose the client holds is compared again, as one of no publication, and
// found within the rule. Nothing is sent, and once a turn finds nothing published since, nothing
// waits.
TEST(TrackerPriority, AStandingCrowdHeldFromItsSpawnsWaitsNoMore) {
  Entities store;
  for (int i = 0; i < 100; ++i)
    store.spawn(at({0, 0, 0}, 1.0f + static_cast<float>(i % 40), 3.0f, 1.0f + static_cast<float>(i / 40)));
  const View view{{0, 0, 0}, 8, 2, std::nullopt, 8};
  Tracker t;
  Scene first(store, kAllInO);
  ASSERT_EQ(t.update(first, view, "o").spawns.size(), 100u);
  Scene other(store, kAllInO);
  for (int k = 0; k < 3; ++k) {
    EXPECT_TRUE(t.update(other, view, "o").moves.empty()) << k;
    other.refresh(store, kAllInO);
  }
  EXPECT_EQ(t.owed(), 0u);
}

// Sixteen stand within a cell of the viewer's body and a ring of 200 stands 8 to 12 cells out,
// all stepping to and fro every tick past a limit of 64 moves; then the sixteen leap 60 cells
// away. In the update of the leap, the ring's sixteen nearest are the viewer's nearest, found
// beyond where the nearest were looked for the update before: each is sent in that update.
TEST(TrackerPriority, TheNearestAreFoundAgainWhenTheNearOnesLeapAway) {
  Entities store;
  const std::array<float, 3> eye{24.0f, 3.0f, 24.0f};
  const auto spawn_at = [&](const std::array<float, 3>& cells) {
    Entity e;
    e.transform = placed(cells);
    return store.spawn(std::move(e));
  };
  const EntityId body = spawn_at(eye);
  std::vector<std::pair<EntityId, std::array<float, 3>>> all;  // all but the body, where they are
  for (int i = 0; i < 16; ++i) {
    const std::array<float, 3> c{eye[0] - 0.6f + 0.4f * static_cast<float>(i % 4), 3.0f,
                                 eye[2] - 0.6f + 0.4f * static_cast<float>(i / 4)};
    all.emplace_back(spawn_at(c), c);
  }
  for (int i = 0; i < 200; ++i) {
    const float angle = 2.0f * kPi * static_cast<float>(i) / 200.0f;
    const float r = 8.0f + static_cast<float>(i % 5);
    const std::array<float, 3> c{eye[0] + r * std::cos(angle), 3.0f, eye[2] + r * std::sin(angle)};
    all.emplace_back(spawn_at(c), c);
  }
  const View view{{0, 0, 0}, 8, 2, body, kBudget, kBudget};
  Scene scene;
  Tracker t;
  std::set<EntityId> spawned;
  const auto step = [&](int tick, bool leap) {
    for (std::size_t i = 0; i < all.size(); ++i) {
      auto& [id, c] = all[i];
      c[0] += tick % 2 == 0 ? 0.25f : -0.25f;
      if (leap && i < 16) c[0] += 60.0f;
      store.get_mut(id)->transform = placed(c);
    }
    scene.refresh(store, kAllInO);
    const Update u = t.update(scene, view, "o");
    for (const Spawn& sp : u.spawns) spawned.insert(sp.id);
    return u;
  };
  for (int tick = 1; tick <= 12; ++tick) step(tick, false);
  ASSERT_EQ(spawned.size(), all.size());
  const Update u = step(13, true);
  EXPECT_EQ(u.moves.size(), kBudget);
  std::vector<std::pair<float, EntityId>> by_distance;
  for (const auto& [id, c] : all) by_distance.emplace_back(distance_squared(c, eye), id);
  std::partial_sort(by_distance.begin(), by_distance.begin() + 16, by_distance.end());
  for (std::size_t k = 0; k < 16; ++k) {
    const EntityId id = by_distance[k].second;
    ASSERT_TRUE(std::none_of(all.begin(), all.begin() + 16, [&](const auto& a) { return a.first == id; }))
        << "a leaper is among the nearest";
    EXPECT_TRUE(std::ranges::any_of(u.moves, [&](const Delta& d) { return d.id == id; })) << k;
  }
}

// The band of an entity in chunk `at` for a viewer in chunk `viewer`: 0 its own chunk and the 26
// around it, 1 nearer than 3 chunks, 2 the rest.
std::size_t band_of(const ChunkPos& viewer, const ChunkPos& at) {
  const std::int64_t dx = std::int64_t{at.x} - viewer.x;
  const std::int64_t dy = std::int64_t{at.y} - viewer.y;
  const std::int64_t dz = std::int64_t{at.z} - viewer.z;
  if (std::max({std::abs(dx), std::abs(dy), std::abs(dz)}) <= 1) return 0;
  return dx * dx + dy * dy + dz * dz < 9 ? 1 : 2;
}

// A crowd of 1000 stands at the spawn, then walks to and fro through it, each along a heading of
// its own at 0.65 cells a tick (every pose a move each tick), turning 48 to 96 cells out (each its
// own reach) or after 200 ticks. Every 10th is a viewer with a view 4 chunks wide and 2 layers up
// and down, allowed 64 moves and 64 spawns an update. Walkers come back over their own steps, so
// a client that holds a spawn's pose meets the entity back at it. No client ever holds an entity
// more than ceil(2 N / 64) updates behind, N the most entities in its view over those updates,
// in any band; nor one of the 16 nearest more than 2.
TEST(TrackerPriority, ACrowdToAndFroThroughTheSpawnStaysWithinTheBound) {
  constexpr int kWalkers = 1000;
  constexpr std::size_t kViewerEvery = 10;
  constexpr float kSpeed = 0.65f;
  constexpr float kFarthest = 96.0f;
  constexpr int kTurnAfter = 200;
  constexpr int kStand = 20;  // ticks: every spawn is through
  constexpr int kWalk = 400;  // ticks
  static constexpr std::array<float, 3> kSpawn{1.5f, 3.0f, 1.5f};
  struct Walker {
    EntityId id;
    std::array<float, 3> heading{};
    float reach = 0.0f;  // cells
    float along = 0.0f;  // cells from the spawn along the heading
    float way = 1.0f;
    int turned = 0;  // the tick it turned last
  };
  Entities store;
  std::vector<Walker> walkers;
  for (int i = 0; i < kWalkers; ++i) {
    const double a = 2.0 * std::numbers::pi * i / kWalkers;
    Walker w;
    w.heading = {static_cast<float>(std::cos(a)), 0.0f, static_cast<float>(std::sin(a))};
    w.reach = kFarthest * static_cast<float>(0.5 + 0.5 * std::fmod(i * 0.6180339887, 1.0));
    Entity e;
    e.transform = placed(kSpawn);
    w.id = store.spawn(std::move(e));
    walkers.push_back(w);
  }
  const auto cells_of = [](const Walker& w) {
    std::array<float, 3> cells = kSpawn;
    for (std::size_t a = 0; a < 3; ++a) cells[a] += w.along * w.heading[a];
    return cells;
  };

  struct Viewer {
    std::size_t body;
    Tracker tracker;
    std::vector<int> held;             // by slot: the tick of the pose the client holds; -1: none
    std::vector<std::size_t> in_view;  // by tick: the entities in its view
  };
  std::vector<Viewer> viewers;
  for (std::size_t b = 0; b < walkers.size(); b += kViewerEvery)
    viewers.push_back({b, {}, std::vector<int>(store.slot_count(), -1), {}});

  Scene scene;
  std::array<int, 3> worst{};                      // by band: the longest lag
  std::array<int, 3> excess{};                     // by band: the most updates past the bound
  std::string detail;                              // of the largest excess
  int worst_near = 0;                              // the longest lag of any of a viewer's 16 nearest
  std::vector<std::pair<float, int>> by_distance;  // (squared cells from the viewer, lag)
  for (int tick = 1; tick <= kStand + kWalk; ++tick) {
    for (Walker& w : walkers) {
      if (tick <= kStand) {
        w.turned = tick;
        continue;
      }
      if ((w.way > 0 && w.along > w.reach) || (w.way < 0 && w.along < -w.reach) ||
          tick - w.turned > kTurnAfter) {
        w.way = -w.way;
        w.turned = tick;
      }
      w.along += w.way * kSpeed;
      store.get_mut(w.id)->transform = placed(cells_of(w));
    }
    scene.refresh(store, kAllInO);
    for (Viewer& v : viewers) {
      const EntityId body = walkers[v.body].id;
      const ChunkPos centre = store.get(body)->transform.chunk;
      const Update u = v.tracker.update(scene, View{centre, 4, 2, body, kBudget, kBudget, true}, "o");
      ASSERT_LE(u.moves.size(), kBudget);
      ASSERT_LE(u.spawn_ids.size(), kBudget);
      for (const EntityId id : u.gone) v.held[id.index()] = -1;
      for (const EntityId id : u.spawn_ids) v.held[id.index()] = tick;
      for (const Delta& d : u.moves) {
        ASSERT_NE(v.held[d.id.index()], -1) << "a move before its spawn";
        v.held[d.id.index()] = tick;
      }
      std::size_t n = 0;
      for (const Walker& w : walkers) {
        const ChunkPos& c = store.get(w.id)->transform.chunk;
        const std::int64_t dx = std::int64_t{c.x} - centre.x;
        const std::int64_t dz = std::int64_t{c.z} - centre.z;
        if (w.id != body && dx * dx + dz * dz <= 16 && std::abs(std::int64_t{c.y} - centre.y) <= 2) ++n;
      }
      v.in_view.push_back(n);
      if (tick <= kStand) continue;
      by_distance.clear();
      for (std::size_t k = 0; k < walkers.size(); ++k) {
        const Walker& w = walkers[k];
        const int held = v.held[w.id.index()];
        if (w.id == body || held < 0) continue;
        // Standing, nothing was published: the walk's first poses are the first a client lacks.
        const int lag = tick - std::max(held, kStand);
        by_distance.emplace_back(distance_squared(cells_of(w), cells_of(walkers[v.body])), lag);
        const std::size_t band = band_of(centre, store.get(w.id)->transform.chunk);
        worst[band] = std::max(worst[band], lag);
        if (lag <= static_cast<int>(ceil_div(2 * n, kBudget))) continue;
        std::size_t most = 0;
        for (std::size_t back = 0; back <= static_cast<std::size_t>(lag) && back < v.in_view.size(); ++back)
          most = std::max(most, v.in_view[v.in_view.size() - 1 - back]);
        const int bound = static_cast<int>(ceil_div(2 * most, kBudget));
        if (lag - bound > excess[band]) {
          excess[band] = lag - bound;
          detail = "viewer " + std::to_string(v.body) + ", walker " + std::to_string(k) + ", tick " +
                   std::to_string(tick) + ": " + std::to_string(lag) + " behind, bound " +
                   std::to_string(bound) + ", band " + std::to_string(band);
        }
      }
      // The 16 nearest, less those about as near as the 17th: which of a tie goes is a matter of
      // rounding.
      if (by_distance.size() > kBudget / 4) {
        const auto cut = by_distance.begin() + static_cast<std::ptrdiff_t>(kBudget / 4);
        std::nth_element(by_distance.begin(), cut, by_distance.end());
        for (auto it = by_distance.begin(); it != cut; ++it) {
          if (it->first < cut->first * 0.999f) worst_near = std::max(worst_near, it->second);
        }
      }
    }
  }
  EXPECT_EQ(excess, (std::array<int, 3>{})) << detail;
  EXPECT_LE(worst_near, 2);
  // The crowd stays around the spawn: every band had entities held.
  for (const int w : worst) EXPECT_GT(w, 0);
}

}  // namespace
}  // namespace ostrel_core::ent::replicate
