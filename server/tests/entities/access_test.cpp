/*
 * Exercises the calls that scripts make on entities and players through one Shared object. It
 * works on a population, a domain registry and a player map, each behind its own lock; the fixture
 * holds the same three, so a test can arrange state directly and read back what a call did.
 * Spawns, moves and shoves act at once, while transfers, slot selections and dismounts are queued
 * for the tick, which collects them with the take_ methods. Refusals come back as false, nullopt
 * or a Boarding value. Calls take positions in blocks, but a stored local position is in cells,
 * three to a block and 48 to a chunk.
 */
#include "entities/access.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "entities/mount.hpp"
#include "hub/records.hpp"
#include "movement/phys/step.hpp"
#include "support/voxel_world.hpp"

namespace ostrel_server::ent {
namespace {

using ostrel_core::coords::BlockPos;
using ostrel_core::ent::access::Patch;
using ostrel_core::ent::mount::Boarding;
using ostrel_core::phys::Intent;
using ostrel_core::phys::Shape;
using ostrel_core::ent::access::Abilities;
using ostrel_core::proto::AbilitiesDef;
using ostrel_core::test::VoxelWorld;
using transport::endpoint::PlayerSim;
using Reason = ostrel_core::script::vm::DismountReason;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

PlayerUuid uuid(std::uint8_t n) {
  PlayerUuid p;
  p.bytes[0] = n;
  return p;
}

// local is in cells, so {24, 3, 24} is block (8, 1, 8) of the entity's chunk. The chunk keeps its
// default, and a test that needs other fields, such as on_ground, sets them before the spawn.
Entity mob(std::array<float, 3> local, std::string source = "zoo") {
  Entity e;
  e.transform.local = local;
  e.collider = Shape{2.0f, 2.4f};
  e.source = std::move(source);
  return e;
}

// The throw unwinds through guard while it holds the write lock, and that poisons the lock. The
// exception is swallowed so the test can go on and see how later calls answer.
template <class Lock>
void poison_write(Lock& lock) {
  try {
    auto guard = lock.write();
    throw std::runtime_error("tick failed");
  } catch (const std::runtime_error&) {
  }
}

class AccessTest : public ::testing::Test {
 protected:
  AccessTest() {
    (*players_->lock())->emplace(uuid(1), PlayerSim::at_spawn(BlockPos{8, 1, 8}, 0));
    auto reg = domains_->write();
    ostrel_core::domain::Spec tmpl;
    tmpl.instanced = true;
    EXPECT_TRUE((*reg)->register_domain("dun", tmpl).has_value());
    EXPECT_TRUE((*reg)->register_domain("moon", {}).has_value());
    (*reg)->freeze();
    // Registration comes before freeze, but an instance of a template can still be made after it.
    // instance_ keeps the name create_at returned, which transfer accepts where it refuses "dun".
    instance_ = (*reg)->create_at("dun", "a", std::nullopt).value();
  }
  PlayerSim sim(std::uint8_t n) { return (*players_->lock())->at(uuid(n)); }
  // Changes the stored sim in place. The guard lives until the end of the full expression, so f
  // runs under the players lock and should not call access_, which needs the same lock.
  template <class F>
  void edit(std::uint8_t n, F&& f) {
    f((*players_->lock())->at(uuid(n)));
  }

  std::shared_ptr<Guarded> population_ = std::make_shared<Guarded>();
  std::shared_ptr<Shared::Domains> domains_ = std::make_shared<Shared::Domains>();
  std::shared_ptr<Shared::Players> players_ = std::make_shared<Shared::Players>();
  // Declared after the three pointers because members are initialised in declaration order and
  // this one is built from them.
  Shared access_{population_, domains_, players_};
  std::string instance_;
};

TEST_F(AccessTest, SpawnGetPatchAndDespawn) {
  const auto id = access_.spawn(mob({1, 2, 3}));
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ((*population_->read())->domain_of(*id), "overworld");
  EXPECT_TRUE((*population_->read())->is_dirty("overworld", ChunkPos{0, 0, 0}));
  EXPECT_EQ(access_.get(*id)->transform.local, (std::array<float, 3>{1, 2, 3}));

  (*population_->write())->take_dirty();
  Patch p;
  p.pos = std::array<double, 3>{40.0, 0.0, 0.0};  // into chunk (2, 0, 0)
  EXPECT_TRUE(access_.patch(*id, p));
  // Block 40 lies in chunk 2, which starts at block 32; the 8 blocks left over are 24 cells of
  // local x.
  EXPECT_EQ(access_.get(*id)->transform.chunk, (ChunkPos{2, 0, 0}));
  EXPECT_TRUE((*population_->read())->is_dirty("overworld", ChunkPos{2, 0, 0}));

  EXPECT_TRUE(access_.despawn(*id));
  EXPECT_FALSE(access_.despawn(*id));
  EXPECT_EQ(access_.get(*id), std::nullopt);
  EXPECT_FALSE(access_.patch(*id, p));
}

TEST_F(AccessTest, EdgeCases) {
  // move_player: the world's edge.
  EXPECT_FALSE(access_.move_player(uuid(1), {60000.0, 5.0, 5.0}));
  EXPECT_FALSE(access_.move_player(uuid(1), {5.0, -60000.1, 5.0}));
  EXPECT_TRUE(access_.move_player(uuid(1), {59999.9, 5.0, 5.0}));
  // Block 59999.9 falls in chunk 3749, which starts at block 3749 * 16 = 59984. The remaining 15.9
  // blocks are 47.7 cells. Block 60000 would open chunk 3750 and is refused.
  EXPECT_EQ(sim(1).chunk, (ChunkPos{3749, 0, 0}));
  EXPECT_NEAR(sim(1).local[0], 47.7f, 0.01f);
  EXPECT_FALSE(access_.move_player(uuid(9), {1.0, 1.0, 1.0}));  // not connected

  // A moved rider: true, at the new point, "dismount" queued rather than heard in the call.
  const auto horse = *access_.spawn(mob({24, 3, 24}));
  // Player 1 still stands in chunk 3749 while the horse is in chunk 0, so boarding does not depend
  // on distance.
  ASSERT_EQ(access_.mount(uuid(1), horse, {}), Boarding::Seated);
  EXPECT_EQ(access_.mounted(uuid(1)), horse);
  EXPECT_TRUE(access_.move_player(uuid(1), {2.0, 3.0, 4.0}));
  EXPECT_EQ(access_.mounted(uuid(1)), std::nullopt);
  // The sim holds cells and the event blocks: the target (2, 3, 4) is stored as (6, 9, 12) but
  // reported below as (2, 3, 4).
  EXPECT_EQ(sim(1).local, (std::array<float, 3>{6.0f, 9.0f, 12.0f}));
  const auto heard = access_.take_dismounts();
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_EQ(heard[0].reason, Reason::Dismount);
  EXPECT_EQ((std::array<double, 3>{heard[0].x, heard[0].y, heard[0].z}),
            (std::array<double, 3>{2.0, 3.0, 4.0}));
  EXPECT_TRUE(access_.take_dismounts().empty());

  // transfer: a template and an unknown name are refused, an instance and a domain accepted.
  EXPECT_FALSE(access_.transfer(horse, "dun", {0, 0, 0}));
  EXPECT_FALSE(access_.transfer(horse, "nowhere", {0, 0, 0}));
  EXPECT_TRUE(access_.transfer(horse, instance_, {1, 2, 3}));
  EXPECT_TRUE(access_.transfer(horse, "moon", {0, 0, 0}));
  EXPECT_FALSE(access_.transfer(EntityId::of(77, 0), "moon", {0, 0, 0}));
  EXPECT_FALSE(access_.transfer(horse, "moon", {kInf, 0, 0}));
  const auto transfers = access_.take_transfers();
  ASSERT_EQ(transfers.size(), 2u);
  EXPECT_EQ(transfers[0], (TransferRequest{instance_, horse, {1, 2, 3}}));
  EXPECT_EQ(transfers[1].domain, "moon");

  // set_abilities: equal twice marks one message; speed 20 is 16, a NaN gravity 1.
  EXPECT_TRUE(access_.set_abilities(uuid(1), Abilities{AbilitiesDef{false, 20.0f, false, true, kNaN}}));
  EXPECT_EQ(sim(1).abilities, (AbilitiesDef{false, 16.0f, false, true, 1.0f}));
  EXPECT_FALSE(sim(1).abilities_sent);
  edit(1, [](PlayerSim& s) { s.abilities_sent = true; });  // the tick sent them
  // Equal to the stored record, so the flag set above stays up and no second message is due.
  EXPECT_TRUE(access_.set_abilities(uuid(1), Abilities{AbilitiesDef{false, 16.0f, false, true, 1.0f}}));
  EXPECT_TRUE(sim(1).abilities_sent);
  // The sky keys are kept beside the record; alone they change nothing a client is sent.
  EXPECT_TRUE(sim(1).wind_sky);
  // The last member of Abilities is the sky key. It ends up in wind_sky, while the unchanged
  // record leaves abilities_sent true.
  EXPECT_TRUE(
      access_.set_abilities(uuid(1), Abilities{AbilitiesDef{false, 16.0f, false, true, 1.0f}, false}));
  EXPECT_FALSE(sim(1).wind_sky);
  EXPECT_TRUE(sim(1).abilities_sent);
  // The other ends of both ranges: speed -3 is raised to 0 and gravity 9 is cut to 4. The record
  // has changed, so it must be sent again.
  EXPECT_TRUE(access_.set_abilities(uuid(1), Abilities{AbilitiesDef{false, -3.0f, false, true, 9.0f}}));
  EXPECT_EQ(sim(1).abilities, (AbilitiesDef{false, 0.0f, false, true, 4.0f}));
  EXPECT_FALSE(sim(1).abilities_sent);
  edit(1, [](PlayerSim& s) { s.abilities_sent = true; });
  EXPECT_TRUE(access_.set_abilities(uuid(1), std::nullopt));
  EXPECT_FALSE(sim(1).abilities_sent);
  EXPECT_TRUE(sim(1).wind_sky);
  edit(1, [](PlayerSim& s) { s.abilities_sent = true; });
  EXPECT_TRUE(access_.set_abilities(uuid(1), std::nullopt));  // none already: nothing to send
  EXPECT_TRUE(sim(1).abilities_sent);
  EXPECT_FALSE(access_.set_abilities(uuid(9), std::nullopt));

  // select_slot queues for connected players only.
  EXPECT_TRUE(access_.select_slot(uuid(1), 3));
  EXPECT_FALSE(access_.select_slot(uuid(9), 3));
  EXPECT_EQ(access_.take_selections(), (std::vector<std::pair<PlayerUuid, std::uint16_t>>{{uuid(1), 3}}));
}

TEST_F(AccessTest, Within) {
  // The searches are centred here. The next two sit at cell 6, block 2, and cell 30, block 10,
  // which gives the distances 1 and 9.
  const auto a = *access_.spawn(mob({3, 3, 3}));           // block (1, 1, 1)
  const auto b = *access_.spawn(mob({6, 3, 3}, "other"));  // one block away
  const auto far = *access_.spawn(mob({30, 3, 3}));        // nine
  const auto away = *access_.spawn(mob({3, 3, 3}));
  (*population_->write())->set_domain(away, "moon");
  ostrel_core::ent::component::Transform at;
  at.local = {3.0f, 3.0f, 3.0f};
  // A player's body is an entity too. It is placed exactly where a stands, so the two tie at
  // distance 0, and the expected lists also pin a ahead of body.
  const auto body = (*population_->write())->sync_player(uuid(1), at, {}, 0, {});
  using Ids = std::vector<EntityId>;
  struct Case {
    const char* what;
    std::string_view domain;
    double radius;
    std::optional<std::string_view> source;
    Ids ids;
  };
  // The id lists are compared as vectors, so order counts. The radius is inclusive: b, exactly one
  // block away, is found with 1.0. A negative or NaN radius finds nothing, while an infinite one
  // still obeys the source filter.
  const Case cases[] = {
      {"radius 0: exactly at the centre", "overworld", 0.0, std::nullopt, Ids{a, body}},
      {"one block", "overworld", 1.0, std::nullopt, Ids{a, body, b}},
      {"everything near, nearest first", "overworld", 100.0, std::nullopt, Ids{a, body, b, far}},
      {"a mod's source", "overworld", 100.0, "other", Ids{b}},
      {"player bodies", "overworld", 100.0, "engine:player", Ids{body}},
      {"another domain", "moon", 100.0, std::nullopt, Ids{away}},
      {"an infinite radius", "overworld", kInf, "other", Ids{b}},
      {"a negative radius", "overworld", -1.0, std::nullopt, Ids{}},
      {"a NaN radius", "overworld", std::nan(""), std::nullopt, Ids{}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(access_.within(c.domain, {1.0, 1.0, 1.0}, c.radius, c.source), c.ids) << c.what;
  EXPECT_EQ(access_.within("overworld", {kInf, 1.0, 1.0}, 5.0, std::nullopt), Ids{});
  EXPECT_EQ(access_.player(uuid(1)), body);
  EXPECT_EQ(access_.player(uuid(9)), std::nullopt);
  // A search looks at every entity of the world, in every domain, whatever it finds; and at the
  // slot of one despawned, until a spawn takes it again.
  EXPECT_EQ(access_.searched(), 5u);
  ASSERT_TRUE(access_.despawn(far));
  EXPECT_EQ(access_.searched(), 5u);
}

TEST_F(AccessTest, ShoveLiftsABodyOrMovesItsMount) {
  VoxelWorld world;
  world.air({-1, -1, -1}, {1, 1, 1});
  world.blocks({-16, 0, -16}, {31, 0, 31}, 2);
  const ostrel_core::phys::voxels::Terrain rules;
  edit(1, [](PlayerSim& s) { s.on_ground = true; });
  EXPECT_TRUE(access_.shove_player(uuid(1), {0.0f, 0.9f, 0.0f}));
  const auto shoved = sim(1);
  EXPECT_FALSE(shoved.on_ground);
  EXPECT_EQ(shoved.velocity, (std::array<float, 3>{0.0f, 0.9f, 0.0f}));
  // The next step of the body leaves the ground.
  const ostrel_core::phys::voxels::Voxels view(world, rules, nullptr, shoved.chunk);
  const auto stepped = ostrel_core::phys::step_shaped(
      view, ostrel_core::phys::Body{shoved.local, shoved.velocity, 0, shoved.on_ground}, Intent{}, {}, 1.8f,
      5.4f);
  EXPECT_GT(stepped.position[1], shoved.local[1]);
  EXPECT_FALSE(stepped.on_ground);

  // Refusals change nothing: non-finite or overflowing impulses, a player not connected.
  EXPECT_FALSE(access_.shove_player(uuid(1), {kNaN, 0.0f, 0.0f}));
  EXPECT_FALSE(access_.shove_player(uuid(1), {0.0f, std::numeric_limits<float>::infinity(), 0.0f}));
  // Both terms are finite, but their sum of 6e38 is past the float maximum of about 3.4e38.
  // Checking the impulse alone would let an infinite velocity in, so the sum has to be checked
  // before it is stored.
  edit(1, [](PlayerSim& s) { s.velocity = {3e38f, 0.0f, 0.0f}; });
  EXPECT_FALSE(access_.shove_player(uuid(1), {3e38f, 0.0f, 0.0f}));
  EXPECT_EQ(sim(1).velocity, (std::array<float, 3>{3e38f, 0.0f, 0.0f}));
  EXPECT_FALSE(access_.shove_player(uuid(9), {0.0f, 0.9f, 0.0f}));
  EXPECT_FALSE(access_.move_player(uuid(1), {std::nan(""), 0.0, 0.0}));
  EXPECT_EQ(sim(1).chunk, shoved.chunk);
  EXPECT_EQ(sim(1).local, shoved.local);

  // A rider: the mount takes the push and the rider stays on.
  Entity horse = mob({24, 3, 24});
  horse.on_ground = true;
  const auto id = *access_.spawn(horse);
  ASSERT_EQ(access_.mount(uuid(1), id, {}), Boarding::Seated);
  EXPECT_TRUE(access_.shove_player(uuid(1), {0.0f, 0.9f, 0.0f}));
  EXPECT_EQ(access_.get(id)->velocity, (std::array<float, 3>{0.0f, 0.9f, 0.0f}));
  EXPECT_FALSE(access_.get(id)->on_ground);
  EXPECT_EQ(access_.mounted(uuid(1)), id);
  const DomainView domain{world, &world, rules};
  // One tick without input. The horse still rises above its starting cell y 3, so the pushed
  // velocity does reach the step.
  const auto driven = (*population_->write())->drive(id, "overworld", domain, Intent{}, 0.0f, 0);
  ASSERT_TRUE(driven.has_value());
  EXPECT_GT(driven->local[1], 3.0f);
  EXPECT_FALSE(driven->on_ground);
}

TEST_F(AccessTest, DespawnedMountDropsItsRiderWithOneGone) {
  const auto id = *access_.spawn(mob({24, 3, 24}));
  ASSERT_EQ(access_.mount(uuid(1), id, {}), Boarding::Seated);
  (*population_->write())->get_mut(id)->transform.local = {30.0f, 3.0f, 20.0f};
  EXPECT_TRUE(access_.despawn(id));
  EXPECT_EQ(access_.mounted(uuid(1)), std::nullopt);
  // The horse was moved after boarding without a ride step, so until the despawn the rider's sim
  // knew only the old seat. The rider is set down at the horse's current feet, not at the seat or
  // the place of boarding.
  EXPECT_EQ(sim(1).local, (std::array<float, 3>{30.0f, 3.0f, 20.0f}));
  const auto heard = access_.take_dismounts();
  ASSERT_EQ(heard.size(), 1u);
  // Cells 30, 3 and 20 divided by 3 give blocks 10, 1 and 20 / 3.
  EXPECT_EQ(heard[0], (DismountEvent{uuid(1), id.value, Reason::Gone, "overworld", 10.0, 1.0, 20.0 / 3.0}));
  EXPECT_FALSE(access_.dismount(uuid(1)));  // no longer riding
  EXPECT_TRUE(access_.take_dismounts().empty());

  const auto again = *access_.spawn(mob({24, 3, 24}));
  ASSERT_EQ(access_.mount(uuid(1), again, {}), Boarding::Seated);
  EXPECT_TRUE(access_.dismount(uuid(1)));
  ASSERT_EQ(access_.take_dismounts().size(), 1u);
}

// A despawn looks for riders only among the entities ever boarded, a list pruned as it grows:
// riders boarded long before, and the one boarded last, are still found.
TEST_F(AccessTest, DespawnFindsEveryRiderPastManyBoardings) {
  (*players_->lock())->emplace(uuid(2), PlayerSim::at_spawn(BlockPos{8, 1, 8}, 0));
  // Boarded before the 300 others and held throughout, so pruning that dropped entries by age
  // would lose this rider.
  const auto held = *access_.spawn(mob({24, 3, 24}));
  ASSERT_EQ(access_.mount(uuid(2), held, {}), Boarding::Seated);
  std::vector<EntityId> left;
  for (int i = 0; i < 300; ++i) {
    const auto id = *access_.spawn(mob({24, 3, 24}));
    ASSERT_EQ(access_.mount(uuid(1), id, {}), Boarding::Seated);
    ASSERT_TRUE(access_.dismount(uuid(1)));
    left.push_back(id);
  }
  const auto last = *access_.spawn(mob({24, 3, 24}));
  ASSERT_EQ(access_.mount(uuid(1), last, {}), Boarding::Seated);
  EXPECT_EQ(access_.take_dismounts().size(), 300u);
  // These were boarded and left again. Despawning them must report nobody and must not unseat the
  // two remaining riders.
  for (const EntityId id : left) EXPECT_TRUE(access_.despawn(id));
  EXPECT_TRUE(access_.take_dismounts().empty());
  EXPECT_EQ(access_.mounted(uuid(1)), last);
  EXPECT_EQ(access_.mounted(uuid(2)), held);

  EXPECT_TRUE(access_.despawn(held));
  EXPECT_TRUE(access_.despawn(last));
  const auto heard = access_.take_dismounts();
  ASSERT_EQ(heard.size(), 2u);
  EXPECT_EQ(heard[0].player, uuid(2));
  EXPECT_EQ(heard[0].reason, Reason::Gone);
  EXPECT_EQ(heard[1].player, uuid(1));
  EXPECT_EQ(heard[1].reason, Reason::Gone);
  EXPECT_EQ(access_.mounted(uuid(1)), std::nullopt);
  EXPECT_EQ(access_.mounted(uuid(2)), std::nullopt);
}

TEST_F(AccessTest, PoisonedLocksGiveTheRefusals) {
  // The entity and the queued slot have to exist before the locks are poisoned, since later calls
  // can add neither.
  const auto id = *access_.spawn(mob({24, 3, 24}));
  EXPECT_TRUE(access_.select_slot(uuid(1), 1));
  poison_write(*population_);
  EXPECT_EQ(access_.spawn(mob({1, 1, 1})), std::nullopt);
  EXPECT_FALSE(access_.despawn(id));
  EXPECT_EQ(access_.get(id), std::nullopt);
  EXPECT_EQ(access_.within("overworld", {8, 1, 8}, 100.0, std::nullopt), std::vector<EntityId>{});
  EXPECT_EQ(access_.searched(), 0u);
  // A population that cannot be locked is answered with NotConnected, although player 1 is still
  // in the map.
  EXPECT_EQ(access_.mount(uuid(1), id, {}), Boarding::NotConnected);
  EXPECT_FALSE(access_.transfer(id, "moon", {0, 0, 0}));
  try {
    // Poisons the players lock in the same way as poison_write. The population stays poisoned too,
    // so from here on both locks fail.
    auto guard = players_->lock();
    throw std::runtime_error("tick failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(access_.move_player(uuid(1), {1, 1, 1}));
  EXPECT_FALSE(access_.shove_player(uuid(1), {0, 1, 0}));
  EXPECT_FALSE(access_.set_abilities(uuid(1), std::nullopt));
  EXPECT_FALSE(access_.dismount(uuid(1)));
  EXPECT_EQ(access_.mounted(uuid(1)), std::nullopt);
  EXPECT_FALSE(access_.select_slot(uuid(1), 2));
  EXPECT_EQ(access_.take_selections().size(), 1u);  // the queue itself is fine
}

}  // namespace
}  // namespace ostrel_server::ent

#include <thread>

namespace ostrel_server::ent {
namespace {

// Script calls from several threads while the tick takes the queues: every queued item is taken
// exactly once, and the population and players stay consistent.
TEST(EntityAccessStress, QueuesAndLocksUnderConcurrentCallers) {
  auto population = std::make_shared<Guarded>();
  auto domains = std::make_shared<Shared::Domains>();
  auto players = std::make_shared<Shared::Players>();
  for (std::uint8_t n = 1; n <= 4; ++n)
    (*players->lock())->emplace(uuid(n), PlayerSim::at_spawn(BlockPos{8, 1, 8}, 0));
  Shared access(population, domains, players);
  constexpr int kRounds = 300;
  std::atomic<int> running{4};
  std::vector<std::thread> callers;
  for (std::uint8_t n = 1; n <= 4; ++n) {
    // n is captured by value because the loop variable moves on while the threads run. The rest is
    // captured by reference and outlives them, as they are joined below.
    callers.emplace_back([&, n] {
      for (int i = 0; i < kRounds; ++i) {
        EXPECT_TRUE(access.select_slot(uuid(n), static_cast<std::uint16_t>(i)));
        const auto id = access.spawn(mob({24, 3, 24}));
        ASSERT_TRUE(id.has_value());
        // The despawn that ends each round frees the player, so the next round's boarding can
        // expect Seated again.
        EXPECT_EQ(access.mount(uuid(n), *id, {}), ostrel_core::ent::mount::Boarding::Seated);
        EXPECT_TRUE(access.shove_player(uuid(n), {0.0f, 0.1f, 0.0f}));
        EXPECT_TRUE(access.despawn(*id));  // a "gone" for the rider
      }
      --running;
    });
  }
  std::size_t selections = 0;
  std::size_t dismounts = 0;
  while (running.load() > 0) {
    selections += access.take_selections().size();
    dismounts += access.take_dismounts().size();
  }
  for (auto& t : callers) t.join();
  // The counter can reach zero with items queued after the loop's last take. Draining once more
  // after the joins collects them, as no caller can add to the queues any longer.
  selections += access.take_selections().size();
  dismounts += access.take_dismounts().size();
  // 4 threads * 300 rounds make 1200 of each. A lost item leaves the count short, and one taken
  // twice pushes it over.
  EXPECT_EQ(selections, 4u * kRounds);
  EXPECT_EQ(dismounts, 4u * kRounds);
  EXPECT_EQ((*population->read())->entities().ids().size(), 0u);
}

}  // namespace
}  // namespace ostrel_server::ent
