/*
 * Pins down how the population keeps entities, the chunks they belong to and the marks that decide
 * what is saved. An entity has a domain and a chunk; changes mark that pair dirty, and take_dirty
 * hands out marked chunks for saving, but only those whose stored entities were already taken in
 * by chunk_loaded. A marked chunk that was never loaded waits in unloaded_dirty, since saving it
 * early would erase what is stored. Player bodies live among the entities yet are synced from the
 * players, never saved and not moved by tick. drive moves a ridden entity, which tick then skips
 * until clear_driven.
 */
#include "entities/population.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "support/voxel_world.hpp"

namespace ostrel_server::ent {
namespace {

using ostrel_core::coords::ChunkPos;
using ostrel_core::phys::Gait;
using ostrel_core::phys::Intent;
using ostrel_core::phys::Shape;
using ostrel_core::test::VoxelWorld;
namespace component = ostrel_core::ent::component;

constexpr ostrel_core::material::MaterialId kStone = 2;

// Air over chunks -1..1 with a stone floor (surface at cell y 3) under chunk row y 0.
VoxelWorld floored() {
  VoxelWorld w;
  w.air({-1, -1, -1}, {1, 1, 1});
  w.blocks({-16, 0, -16}, {31, 0, 31}, kStone);
  return w;
}

const ostrel_core::phys::voxels::Terrain kRules;

Entity placed_mob(ChunkPos chunk, float x, float y, float z, std::string source = "zoo") {
  Entity e;
  e.transform.chunk = chunk;
  e.transform.local = {x, y, z};
  e.collider = Shape{1.2f, 2.7f};
  e.source = std::move(source);
  return e;
}

PlayerUuid player(std::uint8_t n) {
  PlayerUuid p;
  p.bytes[0] = n;
  return p;
}

component::Transform place(ChunkPos chunk, float x, float y, float z) {
  component::Transform t;
  t.chunk = chunk;
  t.local = {x, y, z};
  return t;
}

// Keeps the candidates' order, so the result can be compared directly with a written list.
std::vector<ChunkKey> dirty_of(const Population& p, const std::vector<ChunkKey>& candidates) {
  std::vector<ChunkKey> out;
  for (const ChunkKey& k : candidates) {
    if (p.is_dirty(k.domain, k.chunk)) out.push_back(k);
  }
  return out;
}

struct Case {
  const char* name;
  // A function of its own for each case: a failed ASSERT returns from that lambda only, and the
  // loop goes on to the next case.
  std::function<void()> run;
};

TEST(Population, EdgeCases) {
  const VoxelWorld world = floored();
  const DomainView view{world, &world, kRules};
  const ChunkPos here{0, 0, 0};
  const ChunkPos east{1, 0, 0};
  const Case cases[] = {
      {"occupied domains name each domain once, overworld always",
       [] {
         Population p;
         EXPECT_EQ(p.occupied_domains(), (std::vector<std::string>{"overworld"}));
         const EntityId a = p.spawn(placed_mob({0, 0, 0}, 1, 3, 1));
         const EntityId b = p.spawn(placed_mob({0, 0, 0}, 2, 3, 1));
         const EntityId c = p.spawn(placed_mob({0, 0, 0}, 3, 3, 1));
         p.set_domain(a, "zeta:moon");
         p.set_domain(b, "alpha:cave");
         p.set_domain(c, "zeta:moon");
         // Sorted by name, with "zeta:moon" listed once for its two entities. "overworld" stays in
         // the list although nothing is left in it.
         EXPECT_EQ(p.occupied_domains(), (std::vector<std::string>{"alpha:cave", "overworld", "zeta:moon"}));
         EXPECT_EQ(p.occupants("zeta:moon"), 2u);
         EXPECT_EQ(p.occupants("overworld"), 0u);
       }},
      {"set_domain marks the chunk in both domains, and nothing when unchanged",
       [] {
         Population p;
         // Loaded first so that take_dirty can hand out the chunk and clear the mark left by the
         // spawn. In a chunk never loaded the mark would stay, and the unchanged set_domain could
         // not be checked.
         p.chunk_loaded("overworld", {4, 0, 4}, {});
         const EntityId a = p.spawn(placed_mob({4, 0, 4}, 1, 3, 1));
         (void)p.take_dirty();
         p.set_domain(a, "overworld");
         EXPECT_FALSE(p.is_dirty("overworld", {4, 0, 4}));
         p.set_domain(a, "moon");
         EXPECT_TRUE(p.is_dirty("overworld", {4, 0, 4}));
         EXPECT_TRUE(p.is_dirty("moon", {4, 0, 4}));
         EXPECT_EQ(p.domain_of(a), "moon");
         p.set_domain(a, "overworld");
         EXPECT_EQ(p.domain_of(a), "overworld");
         EXPECT_EQ(p.occupied_domains(), (std::vector<std::string>{"overworld"}));
       }},
      {"chunk_loaded twice spawns the stored entities once",
       [] {
         Population p;
         p.chunk_loaded("moon", {2, 0, 2}, {placed_mob({2, 0, 2}, 1, 3, 1), placed_mob({2, 0, 2}, 2, 3, 1)});
         p.chunk_loaded("moon", {2, 0, 2}, {placed_mob({2, 0, 2}, 1, 3, 1), placed_mob({2, 0, 2}, 2, 3, 1)});
         // Two, not four: the second load of the same chunk is ignored, whatever list comes with
         // it.
         EXPECT_EQ(p.entities().live(), 2u);
         EXPECT_EQ(p.occupants("moon"), 2u);
         EXPECT_TRUE(p.is_dirty("moon", {2, 0, 2}));  // recording the domain marks it
       }},
      {"freeze where a player's body stands returns nothing and keeps every mark",
       [] {
         Population p;
         p.chunk_loaded("overworld", {0, 0, 0}, {placed_mob({0, 0, 0}, 1, 3, 1)});
         p.dirty_chunk("overworld", {0, 0, 0});
         p.sync_player(player(1), place({0, 0, 0}, 5, 3, 5), {}, 0, {});
         // nullopt means refused. A chunk with a body in it stays loaded, so its entities and its
         // mark must stay as well.
         EXPECT_EQ(p.freeze("overworld", {0, 0, 0}), std::nullopt);
         EXPECT_TRUE(p.is_loaded("overworld", {0, 0, 0}));
         EXPECT_TRUE(p.is_dirty("overworld", {0, 0, 0}));
         EXPECT_EQ(p.entities().live(), 2u);
         // The same chunk in another domain is not where the body stands.
         p.chunk_loaded("moon", {0, 0, 0}, {});
         // An empty list, unlike nullopt, is a result: the chunk was frozen and has no entities to
         // store.
         EXPECT_EQ(p.freeze("moon", {0, 0, 0}), std::vector<Entity>{});
       }},
      {"freeze of a loaded chunk without entities is an empty list and clears its mark",
       [] {
         Population p;
         p.chunk_loaded("overworld", {3, 0, 3}, {});
         p.dirty_chunk("overworld", {3, 0, 3});
         EXPECT_EQ(p.freeze("overworld", {3, 0, 3}), std::vector<Entity>{});
         EXPECT_FALSE(p.is_dirty("overworld", {3, 0, 3}));
         EXPECT_FALSE(p.is_loaded("overworld", {3, 0, 3}));
       }},
      {"take_out_unloaded takes a never-loaded chunk's live entities out and puts them back",
       [] {
         Population p;
         const ChunkPos x{5, 0, 5};
         const EntityId a = p.spawn(placed_mob(x, 1, 3, 1, "a"));
         // Spawned into "overworld" and then moved, so the same chunk position now holds one
         // entity in each of two domains.
         p.set_domain(p.spawn(placed_mob(x, 2, 3, 2, "b")), "moon");
         (void)p.spawn(placed_mob({6, 0, 5}, 2, 3, 2, "c"));
         const auto out = p.take_out_unloaded("overworld", x);
         ASSERT_TRUE(out.has_value());
         ASSERT_EQ(out->size(), 1u);
         EXPECT_EQ((*out)[0].source, "a");
         EXPECT_EQ(p.get(a), nullptr);
         // Taking out clears only the asked pair: the same chunk in "moon" and the neighbouring
         // chunk keep their marks. Keys come out ordered by domain and then by chunk.
         EXPECT_EQ(p.unloaded_dirty(), (std::vector<ChunkKey>{{"moon", x}, {"overworld", {6, 0, 5}}}));
         EXPECT_EQ(p.occupants("moon"), 1u);
         p.put_back_unloaded("overworld", x, *out);
         // The entity put back and "c", which was never taken out.
         EXPECT_EQ(p.occupants("overworld"), 2u);
         EXPECT_TRUE(p.is_dirty("overworld", x));
         EXPECT_FALSE(p.is_loaded("overworld", x));
         EXPECT_TRUE(p.take_dirty().empty());  // its stored rows were never read
       }},
      {"take_out_unloaded of a loaded chunk, or one where a player's body stands, is nothing",
       [] {
         Population p;
         p.chunk_loaded("overworld", {0, 0, 0}, {placed_mob({0, 0, 0}, 1, 3, 1)});
         p.dirty_chunk("overworld", {0, 0, 0});
         EXPECT_EQ(p.take_out_unloaded("overworld", {0, 0, 0}), std::nullopt);
         (void)p.spawn(placed_mob({1, 0, 0}, 1, 3, 1));
         p.sync_player(player(1), place({1, 0, 0}, 5, 3, 5), {}, 0, {});
         EXPECT_EQ(p.take_out_unloaded("overworld", {1, 0, 0}), std::nullopt);
         EXPECT_TRUE(p.is_dirty("overworld", {0, 0, 0}));
         EXPECT_TRUE(p.is_dirty("overworld", {1, 0, 0}));
         // The stored mob, the spawned one and the body: neither refusal removed anything.
         EXPECT_EQ(p.entities().live(), 3u);
       }},
      {"freeze of a never-loaded chunk without entities is nothing",
       [] {
         Population p;
         EXPECT_EQ(p.freeze("overworld", {3, 0, 3}), std::nullopt);
       }},
      {"a chunk walked out of is saved empty",
       [&view, here, east] {
         Population p;
         // Placed 0.4 cells short of the chunk's side at 48, so the velocity of 3 set below
         // carries it into the next chunk within one tick. Both chunks are loaded, or the save
         // would hold them back.
         p.chunk_loaded("overworld", here, {placed_mob(here, 47.6f, 3.0f, 10.0f)});
         p.chunk_loaded("overworld", east, {});
         const EntityId walker = p.entities().ids()[0];
         p.get_mut(walker)->velocity = {3.0f, 0.0f, 0.0f};
         (void)p.take_dirty();
         p.tick("overworld", view);
         ASSERT_EQ(p.get(walker)->transform.chunk, east);
         const auto saved = p.take_dirty();
         ASSERT_EQ(saved.size(), 2u);
         EXPECT_EQ(saved[0].chunk, here);
         // The chunk that was left must be written too, with an empty list. Otherwise its stored
         // copy would keep the walker, and the next load would make a second one.
         EXPECT_TRUE(saved[0].entities.empty());
         EXPECT_EQ(saved[1].chunk, east);
         ASSERT_EQ(saved[1].entities.size(), 1u);
         EXPECT_EQ(saved[1].entities[0], *p.get(walker));
         EXPECT_TRUE(p.take_dirty().empty());
       }},
      {"markers never move",
       [&view, here] {
         Population p;
         Entity marker = placed_mob(here, 10.0f, 20.0f, 10.0f);
         marker.collider.reset();
         marker.velocity = {1.0f, 1.0f, 1.0f};
         marker.drive = Intent{1.0f, 0.0f, Gait::Sprint, true};
         const EntityId id = p.spawn(marker);
         p.tick("overworld", view);
         // Compares the whole entity, so even the velocity and the drive come through the tick
         // untouched.
         EXPECT_EQ(*p.get(id), marker);
       }},
      {"speed 0 still falls but does not walk",
       [&view, here] {
         Population p;
         Entity rooted = placed_mob(here, 10.0f, 20.0f, 10.0f);
         rooted.speed = 0.0f;
         rooted.drive = Intent{1.0f, 0.0f};
         const EntityId id = p.spawn(rooted);
         p.tick("overworld", view);
         const Entity& e = *p.get(id);
         // One tick of falling from rest gives a velocity of -0.24 and moves it by the same
         // amount. The forward intent adds nothing at speed 0.
         EXPECT_EQ(e.transform.local, (std::array<float, 3>{10.0f, 20.0f - 0.24f, 10.0f}));
         EXPECT_EQ(e.velocity, (std::array<float, 3>{0.0f, -0.24f, 0.0f}));
       }},
      {"a mount 60 cells wide is not driven but walks by itself",
       [&view, here] {
         Population p;
         Entity wide = placed_mob(here, 24.0f, 3.0f, 24.0f);
         wide.collider = Shape{60.0f, 3.0f};
         wide.on_ground = true;
         wide.drive = Intent{0.0f, 1.0f};
         const EntityId id = p.spawn(wide);
         EXPECT_EQ(p.drive(id, "overworld", view, Intent{1.0f, 0.0f}, 1.0f, 0), std::nullopt);
         EXPECT_EQ(p.get(id)->transform.local[0], 24.0f);
         p.tick("overworld", view);
         EXPECT_EQ(p.get(id)->transform.local[0], 24.0f);
         // The refused drive asked for movement along x and did not count the entity as driven.
         // The tick therefore still moves it, by its own intent along z.
         EXPECT_GT(p.get(id)->transform.local[2], 24.0f);
       }},
      {"a step past chunk 3749 keeps the chunk, stops and keeps the unreduced coordinate",
       [] {
         VoxelWorld edge;
         // Air reaches into chunk 3750, so it is the limit of the world that stops the entity and
         // not unread terrain.
         edge.air({3748, 0, 0}, {3750, 0, 0});
         const DomainView at_edge{edge, nullptr, kRules};
         Population p;
         Entity e = placed_mob({3749, 0, 0}, 47.9f, 20.0f, 10.0f);
         e.velocity = {0.5f, 0.0f, 0.0f};
         const EntityId id = p.spawn(e);
         p.tick("overworld", at_edge);
         const Entity& got = *p.get(id);
         EXPECT_EQ(got.transform.chunk, (ChunkPos{3749, 0, 0}));
         // 47.9 + 0.91 * 0.5 is about 48.36, past the chunk's 48 cells. Elsewhere that would be
         // local 0.36 in the next chunk, but chunk 3750 is outside the world. The fall of 0.24
         // still counts for the position, though the whole velocity is cleared.
         EXPECT_EQ(got.transform.local, (std::array<float, 3>{47.9f + 0.91f * 0.5f, 20.0f - 0.24f, 10.0f}));
         EXPECT_EQ(got.velocity, (std::array<float, 3>{0.0f, 0.0f, 0.0f}));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.run();
  }
}

TEST(Population, StoredEntitiesAreNeverLostNorDuplicated) {
  const ChunkPos x{5, 0, 5};
  Population p;
  // E is spawned into X before X's stored entities were read.
  Entity e = placed_mob(x, 10.0f, 3.0f, 10.0f, "e");
  // The spawn marks the chunk, but the mark has to wait: a save now would write only "e" over
  // stored entities that nobody has read.
  const EntityId e_id = p.spawn(e);
  EXPECT_TRUE(p.take_dirty().empty());  // saving X now would delete A and B
  EXPECT_EQ(p.unloaded_dirty(), (std::vector<ChunkKey>{{"overworld", x}}));
  EXPECT_EQ(p.freeze("overworld", x), std::nullopt);
  ASSERT_NE(p.get(e_id), nullptr);

  // The saver takes the stored ones in; the live one stays.
  p.chunk_loaded("overworld", x,
                 {placed_mob(x, 1.0f, 3.0f, 1.0f, "a"), placed_mob(x, 2.0f, 3.0f, 2.0f, "b")});
  EXPECT_TRUE(p.unloaded_dirty().empty());
  // A multiset, so an entity spawned twice shows up as a second entry instead of vanishing.
  std::multiset<std::string> live;
  for (EntityId id : p.entities().ids()) live.insert(p.get(id)->source);
  EXPECT_EQ(live, (std::multiset<std::string>{"a", "b", "e"}));

  const auto saved = p.take_dirty();
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved[0].chunk, x);
  std::multiset<std::string> written;
  for (const Entity& s : saved[0].entities) written.insert(s.source);
  EXPECT_EQ(written, (std::multiset<std::string>{"a", "b", "e"}));

  // When X is served later its stored entities are not spawned again.
  p.chunk_loaded("overworld", x,
                 {placed_mob(x, 1.0f, 3.0f, 1.0f, "a"), placed_mob(x, 2.0f, 3.0f, 2.0f, "b")});
  // The second list is dropped because the chunk is already loaded; taking it would give five
  // entities.
  EXPECT_EQ(p.entities().live(), 3u);
}

// Syncing many bodies at once does what syncing each in turn does, in the tick's player order
// (one walk beside the map), in any other, or with a player named twice: bodies kept, made, and
// made again after a despawn.
TEST(Population, SyncPlayersIsSyncPlayerForEach) {
  enum class Order { Ascending, Reversed, NewPlayerTwice };
  for (const Order order : {Order::Ascending, Order::Reversed, Order::NewPlayerTwice}) {
    Population batch;
    Population each;
    // Both populations start alike, with bodies for players 2, 4 and 6, of which 4's is then
    // despawned. That leaves player 4 recorded with a dead id, which the sync must notice and
    // replace.
    for (Population* p : {&batch, &each}) {
      for (std::uint8_t n : {2, 4, 6}) (void)p->sync_player(player(n), place({0, 0, 0}, n, 3, 1), {}, 0, {});
      ASSERT_TRUE(p->despawn(*p->body_of(player(4))));
    }
    std::vector<Population::PlayerBody> bodies;
    // Odd players are new, 2 and 6 keep their bodies and 4 is made again, so every path is met in
    // one batch.
    for (std::uint8_t n : {1, 2, 3, 4, 5, 6, 7}) {
      component::Hands hands;
      hands.main = ostrel_core::inventory::Stack{n, 27};
      bodies.push_back(
          {player(n), place({n, 0, 0}, 2, 3, n), Motion{{0.1f * n, 0.0f, 0.0f}, 0.0f, 0.0f, true}, n, hands});
    }
    if (order == Order::Reversed) std::reverse(bodies.begin(), bodies.end());
    if (order == Order::NewPlayerTwice) bodies.insert(bodies.begin() + 3, bodies[2]);  // player 3, new
    // The single syncs run in the same order as the batch. New bodies take ids in the order they
    // are made, so the ids can be compared below as well as the contents.
    for (const auto& b : bodies) (void)each.sync_player(b.player, b.transform, b.motion, b.anim, b.hands);
    batch.sync_players(bodies);
    for (std::uint8_t n = 1; n <= 7; ++n) {
      SCOPED_TRACE(::testing::Message() << "order " << static_cast<int>(order) << ", player " << int(n));
      const auto got = batch.body_of(player(n));
      const auto want = each.body_of(player(n));
      ASSERT_TRUE(got && want);
      EXPECT_EQ(*got, *want);
      EXPECT_TRUE(batch.is_body(*got));
      const Entity& e = *batch.get(*got);
      EXPECT_EQ(e.transform.chunk, (ChunkPos{n, 0, 0}));
      EXPECT_EQ(e.velocity[0], 0.1f * n);
      EXPECT_EQ(e.anim, n);
      EXPECT_EQ(e.hands, each.get(*want)->hands);
      EXPECT_EQ(e.hands.main->material, n);
    }
    // Seven in every order: naming player 3 twice updates one body and does not make a second.
    EXPECT_EQ(batch.entities().live(), 7u);
  }
}

TEST(Population, PlayerBodiesMirrorThePlayerAndAreNeverSaved) {
  Population p;
  component::Hands hands;
  hands.main = ostrel_core::inventory::Stack{9, 27};
  const Motion motion{{0.1f, 0.0f, 0.2f}, 0.5f, 2.0f, true};
  const EntityId body = p.sync_player(player(1), place({0, 0, 0}, 5, 3, 5), motion, 7, hands);
  const Entity& e = *p.get(body);
  EXPECT_EQ(e.source, "engine:player");
  EXPECT_EQ(e.model, "engine:humanoid");
  EXPECT_EQ(e.collider, (Shape{1.8f, 5.4f}));
  EXPECT_EQ(e.owner, (component::Owner{player(1)}));
  EXPECT_EQ(e.nametag, (component::Nametag{component::NametagPlayer{player(1)}}));
  EXPECT_EQ(e.speed, 1.0f);
  EXPECT_EQ(e.tint, (component::Rgb{255, 255, 255}));
  EXPECT_EQ(e.velocity, motion.velocity);
  EXPECT_EQ(e.submerged, 0.5f);
  EXPECT_EQ(e.fell, 2.0f);
  EXPECT_TRUE(e.on_ground);
  EXPECT_EQ(e.anim, 7);
  EXPECT_EQ(e.hands, hands);
  EXPECT_TRUE(p.is_body(body));
  EXPECT_EQ(p.body_of(player(1)), body);

  // A second sync overwrites in place and marks nothing.
  EXPECT_EQ(p.sync_player(player(1), place({1, 0, 0}, 6, 3, 6), {}, 0, {}), body);
  EXPECT_EQ(p.get(body)->transform.chunk, (ChunkPos{1, 0, 0}));
  // The sync replaces every mirrored part, so the empty hands passed here clear the stack from the
  // first sync.
  EXPECT_FALSE(p.get(body)->hands.main);
  EXPECT_TRUE(p.unloaded_dirty().empty());

  // Bodies are left out of saves and of the population's own movement.
  p.chunk_loaded("overworld", {1, 0, 0}, {});
  // Marked by hand, because the sync itself marks nothing. The chunk is then saved, but the body
  // standing in it is left out of the list.
  p.dirty_chunk("overworld", {1, 0, 0});
  const auto saved = p.take_dirty();
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_TRUE(saved[0].entities.empty());
  EXPECT_EQ(p.owned_by_mod().at("engine:player"), (std::vector<EntityId>{body}));

  // A body despawned behind the population's back is made again.
  const EntityId other = p.sync_player(player(2), place({0, 0, 0}, 1, 3, 1), {}, 0, {});
  ASSERT_TRUE(p.despawn(other));
  const EntityId remade = p.sync_player(player(2), place({0, 0, 0}, 1, 3, 1), {}, 0, {});
  // The dead id is not revived: the body gets a new one, so callers must ask body_of again instead
  // of keeping an id.
  EXPECT_NE(remade, other);
  EXPECT_TRUE(p.is_body(remade));
  EXPECT_FALSE(p.is_body(other));

  p.retain_players({player(2)});
  EXPECT_EQ(p.get(body), nullptr);
  EXPECT_FALSE(p.is_body(body));
  EXPECT_EQ(p.body_of(player(1)), std::nullopt);
  EXPECT_EQ(p.players().size(), 1u);
  EXPECT_EQ(p.entities().live(), 1u);
  // Another entity in the slot a body left is no body.
  const EntityId mob = p.spawn(placed_mob({0, 0, 0}, 1, 3, 1));
  // The new mob reuses the index freed by the body but has another generation. is_body must
  // compare the whole id, or this mob would be left out of saves like a body.
  EXPECT_EQ(mob.index(), body.index());
  EXPECT_FALSE(p.is_body(mob));
  EXPECT_TRUE(p.is_body(remade));
}

TEST(Population, TickCountsDownFlashesAndSkipsBodiesAndDrivenEntities) {
  const VoxelWorld world = floored();
  const DomainView view{world, &world, kRules};
  Population p;
  Entity flashing = placed_mob({0, 0, 0}, 10.0f, 3.0f, 10.0f);
  // The last number is the count of ticks left: 2 goes to 1 on the first tick, and the second
  // removes the flash.
  flashing.flash = component::TintFlash{{255, 0, 0}, 3, 2};
  const EntityId f = p.spawn(flashing);
  Entity elsewhere = flashing;
  const EntityId g = p.spawn(elsewhere);
  p.set_domain(g, "moon");
  // Hung in the air at cell y 30, so a tick that moved bodies would visibly drop it.
  const EntityId body = p.sync_player(player(1), place({0, 0, 0}, 20, 30, 20), {}, 0, {});
  const EntityId ridden = p.spawn(placed_mob({0, 0, 0}, 30.0f, 3.0f, 30.0f));

  const auto driven = p.drive(ridden, "overworld", view, Intent{1.0f, 0.0f}, 2.5f, 0);
  ASSERT_TRUE(driven);
  // A copy, not a reference, so it keeps the place after the ride for the comparisons with later
  // ticks.
  const auto after_ride = p.get(ridden)->transform;
  EXPECT_EQ(after_ride.yaw, 2.5f);
  EXPECT_EQ(driven->local, after_ride.local);
  EXPECT_EQ(driven->width, 1.2f);
  EXPECT_EQ(driven->speed, 1.0f);

  p.tick("overworld", view);
  EXPECT_EQ(p.get(f)->flash->left, 1);
  EXPECT_EQ(p.get(g)->flash->left, 2);  // another domain's tick
  EXPECT_EQ(p.get(body)->transform.local[1], 30.0f);
  // The ride has already moved it. Another move by the tick would make a ridden mount step twice.
  EXPECT_EQ(p.get(ridden)->transform, after_ride);
  p.tick("overworld", view);
  EXPECT_FALSE(p.get(f)->flash);

  // Once the body phase empties the driven set, the domain's tick moves it again.
  p.clear_driven();
  p.get_mut(ridden)->drive = Intent{1.0f, 0.0f};
  p.tick("overworld", view);
  EXPECT_GT(p.get(ridden)->transform.local[0], after_ride.local[0]);
}

TEST(Population, DriveRefusesWhatItMayNotMove) {
  const VoxelWorld world = floored();
  const DomainView view{world, &world, kRules};
  Population p;
  const EntityId body = p.sync_player(player(1), place({0, 0, 0}, 20, 3, 20), {}, 0, {});
  Entity marker = placed_mob({0, 0, 0}, 5, 3, 5);
  marker.collider.reset();
  const EntityId m = p.spawn(marker);
  Entity flat = placed_mob({0, 0, 0}, 5, 3, 5);
  flat.collider = Shape{1.0f, 0.0f};
  const EntityId z = p.spawn(flat);
  const EntityId moon = p.spawn(placed_mob({0, 0, 0}, 5, 3, 5));
  p.set_domain(moon, "moon");
  const EntityId gone = p.spawn(placed_mob({0, 0, 0}, 5, 3, 5));
  ASSERT_TRUE(p.despawn(gone));
  // One entity for each ground of refusal: a player's body, no collider, a collider of height 0,
  // another domain and a despawned id. The intent is a valid one, so the entity alone decides.
  for (EntityId id : {body, m, z, moon, gone}) {
    EXPECT_EQ(p.drive(id, "overworld", view, Intent{1.0f, 0.0f}, 0.0f, 0), std::nullopt) << id.value;
  }
  // The same entity moves once its own domain is named, so the domain was the only ground for
  // refusing it.
  EXPECT_TRUE(p.drive(moon, "moon", view, Intent{1.0f, 0.0f}, 0.0f, 0));
}

TEST(Population, CrowdPushesAddToVelocityWithoutMarking) {
  Population p;
  // Loaded, so that take_dirty below clears the spawn's mark and a mark made by push would show.
  p.chunk_loaded("overworld", {1, 0, 1}, {});
  Entity e = placed_mob({1, 0, 1}, 5, 3, 5);
  e.velocity = {0.25f, -1.0f, 0.5f};
  const EntityId a = p.spawn(e);
  (void)p.take_dirty();
  EXPECT_TRUE(p.push(a, 0.05f, -0.5f));
  // The two arguments are added to x and z: 0.25 + 0.05 and 0.5 - 0.5 = 0. The vertical velocity
  // of -1 is left alone.
  EXPECT_EQ(p.get(a)->velocity, (std::array<float, 3>{0.25f + 0.05f, -1.0f, 0.0f}));
  EXPECT_FALSE(p.is_dirty("overworld", {1, 0, 1}));
  ASSERT_TRUE(p.despawn(a));
  EXPECT_FALSE(p.push(a, 1.0f, 1.0f));
}

TEST(Population, ChangesThroughTheStoreMarkTheirChunks) {
  Population p;
  const EntityId a = p.spawn(placed_mob({1, 0, 1}, 5, 3, 5));
  p.chunk_loaded("overworld", {1, 0, 1}, {});
  p.chunk_loaded("overworld", {2, 0, 2}, {});
  (void)p.take_dirty();
  // Asking for a mutable entity marks its chunk even if nothing is written afterwards; get is the
  // call for plain reading.
  ASSERT_NE(p.get_mut(a), nullptr);
  EXPECT_TRUE(p.is_dirty("overworld", {1, 0, 1}));
  (void)p.take_dirty();
  // get_mut marks the chunk the entity is in at the time of the call, (1, 0, 1). It cannot know of
  // the chunk written through the pointer, so the destination is marked separately.
  p.get_mut(a)->transform.chunk = {2, 0, 2};
  p.dirty_chunk("overworld", {2, 0, 2});
  p.set_domain(a, "moon");
  ASSERT_TRUE(p.despawn(a));
  // The entity was in "moon" when it was despawned; a dead id is answered with the default domain
  // instead.
  EXPECT_EQ(p.domain_of(a), "overworld");
  EXPECT_TRUE(p.is_dirty("moon", {2, 0, 2}));
  EXPECT_EQ(p.get_mut(a), nullptr);
  EXPECT_EQ(p.despawn(a), std::nullopt);
  const auto saved = p.take_dirty();
  const std::vector<ChunkKey> want{{"overworld", {1, 0, 1}}, {"overworld", {2, 0, 2}}};
  std::vector<ChunkKey> got;
  for (const auto& s : saved) got.push_back({s.domain, s.chunk});
  EXPECT_EQ(got, want);  // "moon" (2, 0, 2) was never taken in: it waits
  EXPECT_EQ(p.unloaded_dirty(), (std::vector<ChunkKey>{{"moon", {2, 0, 2}}}));
  // Handing out a chunk clears its mark, so the two saved ones are not offered again.
  EXPECT_TRUE(dirty_of(p, want).empty());
}

}  // namespace
}  // namespace ostrel_server::ent
