/*
 * Tests the world queries of a lease's shared handle: lines of sight, single block reads, downward
 * surface scans and what a player is looking at. The fixtures build a small lent world with stone
 * at known places and query it through shared(), so the expected answers follow from the
 * coordinates. A block is three cells wide; sight and surface queries use block units, while
 * players, entities and aim distances use cells. Terrain that is not resident, a world taken away
 * and locks poisoned by an exception go through the same calls, to pin down what is answered then.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>

#include "fluid/ponds.hpp"
#include "lease/lease_shared.hpp"
#include "support/lent_world.hpp"

namespace ostrel_server::lease {
namespace {

namespace sight = ostrel_core::sight;
using ostrel_core::block::BlockValue;
using ostrel_core::block::kOccupancyFull;
using test::kDirt;
using test::kGrass;
using test::kStone;
using test::LentWorld;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Leaves the lock poisoned by throwing while its guard is alive, so the guard is destroyed during
// unwinding; the catch keeps the exception out of the test. It needs a lock() method, so the tests
// that poison a lock through write() repeat the pattern inline.
template <class Lock>
void poison_mutex(Lock& lock) {
  try {
    auto guard = lock.lock();
    throw std::runtime_error("tick failed");
  } catch (const std::runtime_error&) {
  }
}

// Air over x 0..79 (chunks 0..4), y and z 0..15, with a stone wall at x = 8.
class SightTest : public ::testing::Test {
 protected:
  SightTest() {
    lent_.air("overworld", ChunkPos{0, 0, 0}, ChunkPos{4, 0, 0});
    lent_.box("overworld", BlockPos{8, 0, 0}, BlockPos{8, 15, 15}, kStone);
  }
  LentWorld lent_;
};

// Two equal points are clear wherever they lie: inside stone, in an unknown domain, even at 1e300,
// which no chunk coordinate can hold. Between different points, whatever cannot be read counts as
// blocked, as do NaN and infinity.
TEST_F(SightTest, LineOfSightAnswersBlockedOrClear) {
  struct Case {
    const char* what;
    std::string_view domain;
    sight::Vec3d from, to;
    std::optional<bool> blocked;
  };
  // The limit of 64 is inclusive: 9.5 to 73.5 is exactly 64, starts past the wall at x = 8 and
  // ends in chunk 4. The run from 70.5 to 84.5 is only 14 long, so it is the missing chunk 5 that
  // blocks it, not the length.
  const Case cases[] = {
      {"open air", "overworld", {1.5, 5.5, 5.5}, {7.5, 5.5, 5.5}, false},
      {"through the wall", "overworld", {1.5, 5.5, 5.5}, {12.5, 5.5, 5.5}, true},
      {"identical points inside stone", "overworld", {8.5, 5.5, 5.5}, {8.5, 5.5, 5.5}, false},
      {"a start inside stone", "overworld", {8.5, 5.5, 5.5}, {9.5, 5.5, 5.5}, true},
      {"exactly 64 blocks", "overworld", {9.5, 5.5, 5.5}, {73.5, 5.5, 5.5}, false},
      {"64.001 blocks", "overworld", {9.5, 5.5, 5.5}, {73.501, 5.5, 5.5}, true},
      {"into a chunk not resident", "overworld", {70.5, 5.5, 5.5}, {84.5, 5.5, 5.5}, true},
      {"unknown domain", "nowhere", {1.5, 5.5, 5.5}, {2.5, 5.5, 5.5}, true},
      {"unknown domain, no length", "nowhere", {1.5, 5.5, 5.5}, {1.5, 5.5, 5.5}, false},
      {"NaN", "overworld", {kNaN, 5.5, 5.5}, {1.5, 5.5, 5.5}, true},
      {"infinite", "overworld", {1.5, 5.5, 5.5}, {kInf, 5.5, 5.5}, true},
      {"past the chunk range, identical", "overworld", {1e300, 5.5, 5.5}, {1e300, 5.5, 5.5}, false},
  };
  auto shared = lent_.shared();
  for (const auto& c : cases) {
    EXPECT_EQ(shared.line_of_sight(c.domain, c.from, c.to), c.blocked) << c.what;
  }
}

TEST_F(SightTest, NoWorldAndAPoisonedSlotAnswerNoWorld) {
  // Obtained before the world is taken, so this one handle has to notice both its absence and its
  // return.
  auto shared = lent_.shared();
  const sight::SurfaceQuery q{1, 1, 10, 20, false, false};
  lent_.take();
  EXPECT_EQ(shared.line_of_sight("overworld", {1, 1, 1}, {2, 2, 2}), std::nullopt);
  EXPECT_EQ(shared.block_at("overworld", BlockPos{1, 1, 1}), sight::Reading{sight::NoWorld{}});
  EXPECT_EQ(shared.surface_at("overworld", q), std::nullopt);
  lent_.put_back();
  EXPECT_EQ(shared.block_at("overworld", BlockPos{8, 1, 1}),
            (sight::Reading{sight::Block{kStone, kOccupancyFull}}));

  // The world is back in its slot, as the stone just read shows, so only the poisoned lock can
  // make the same calls answer no world again.
  poison_mutex(*lent_.lease().world());
  EXPECT_EQ(shared.line_of_sight("overworld", {1, 1, 1}, {2, 2, 2}), std::nullopt);
  EXPECT_EQ(shared.block_at("overworld", BlockPos{8, 1, 1}), sight::Reading{sight::NoWorld{}});
  EXPECT_EQ(shared.surface_at("overworld", q), std::nullopt);
  // A path reports NoWorld here, distinct from the Unreachable that means no route was found.
  EXPECT_EQ(shared.find_path("overworld", {1, 1, 1}, {2, 1, 1}, {}),
            ostrel_core::path::Found(std::unexpected(ostrel_core::path::PathFailure::NoWorld)));
  EXPECT_EQ(shared.steer("overworld", {1, 1, 1}, {5, 1, 1}, 2), std::nullopt);
}

TEST_F(SightTest, BlockAtReadsEveryForm) {
  ostrel_core::block::Cells cells{};
  cells[0] = kStone;
  cells[13] = kDirt;
  lent_.set("overworld", BlockPos{2, 2, 2}, BlockValue::partial(kDirt, 0x1FF));
  lent_.set("overworld", BlockPos{3, 2, 2}, BlockValue::mixed(cells));
  auto shared = lent_.shared();
  struct Case {
    const char* what;
    std::string_view domain;
    BlockPos at;
    sight::Reading reading;
  };
  // A partial block reads as one material with its mask, here the low nine bits, while a mixed
  // block hands back its whole cell array. Block x = -1 belongs to chunk -1; rounding toward zero
  // would wrongly read the air of chunk 0.
  const Case cases[] = {
      {"whole", "overworld", {8, 3, 4}, sight::Block{kStone, kOccupancyFull}},
      {"air", "overworld", {1, 1, 1}, sight::Block{0, 0}},
      {"partial", "overworld", {2, 2, 2}, sight::Block{kDirt, 0x1FF}},
      {"mixed", "overworld", {3, 2, 2}, sight::Mixed{cells}},
      {"negative, not resident", "overworld", {-1, 0, 0}, sight::NotLoaded{}},
      {"above, not resident", "overworld", {1, 16, 1}, sight::NotLoaded{}},
      {"unknown domain", "nowhere", {1, 1, 1}, sight::NotLoaded{}},
      {"the corner of the range", "overworld", {INT32_MIN, INT32_MIN, INT32_MIN}, sight::NotLoaded{}},
  };
  for (const auto& c : cases) EXPECT_EQ(shared.block_at(c.domain, c.at), c.reading) << c.what;
}

// A column at x = z = 1 of 17 chunks from y = -256 to 15, stone at the bottom.
class SurfaceTest : public ::testing::Test {
 protected:
  SurfaceTest() {
    lent_.air("overworld", ChunkPos{0, -16, 0}, ChunkPos{0, 0, 0});
    lent_.set("overworld", BlockPos{1, -246, 1}, BlockValue::whole(kStone));
  }
  // Scans down the column at z = 1. It asks for shared() on each call, so a lease assigned in the
  // middle of a test is the one queried.
  std::optional<sight::Surface> scan(std::int32_t from, std::uint32_t depth, bool skip_passable = false,
                                     bool skip_fluid = false, std::int32_t x = 1) {
    return lent_.shared().surface_at("overworld",
                                     sight::SurfaceQuery{x, 1, from, depth, skip_passable, skip_fluid});
  }
  LentWorld lent_;
};

TEST_F(SurfaceTest, DepthBoundsTheScan) {
  EXPECT_EQ(scan(-246, 0), std::nullopt);  // depth 0 reads nothing, even on stone
  // Depth counts the starting block itself, so a depth of 1 reads y = -246 and nothing below it.
  EXPECT_EQ(scan(-246, 1), (sight::Surface{sight::SurfaceBlock{-246, kOccupancyFull, kStone}}));
  EXPECT_EQ(scan(-245, 1), std::nullopt);  // only the block at `from`
  // 1000 reads 256 blocks: from 9 down to -246 reaches the stone, from 10 does not.
  EXPECT_EQ(scan(9, 1000), (sight::Surface{sight::SurfaceBlock{-246, kOccupancyFull, kStone}}));
  EXPECT_EQ(scan(10, 1000), std::nullopt);
  // 255 blocks down from 9 end at 9 - 254 = -245, one above the stone.
  EXPECT_EQ(scan(9, 255), std::nullopt);
  // A chunk not resident on the way ends the scan.
  lent_.drop("overworld", ChunkPos{0, -5, 0});
  EXPECT_EQ(scan(9, 1000), std::nullopt);
  // The bottom saturates instead of wrapping past the 32-bit limit.
  EXPECT_EQ(scan(INT32_MIN + 3, 1000), std::nullopt);
}

TEST_F(SurfaceTest, PassableBlocksAndFluid) {
  // A tuft on stone at x = 1; at x = 2 a mixed block of grass cells only, at x = 3 grass beside
  // stone, each over stone.
  lent_.set("overworld", BlockPos{1, 0, 1}, BlockValue::whole(kStone));
  lent_.set("overworld", BlockPos{1, 1, 1}, BlockValue::whole(kGrass));
  ostrel_core::block::Cells tuft{};
  tuft[0] = kGrass;
  tuft[4] = kGrass;
  ostrel_core::block::Cells beside = tuft;
  // A single stone cell among the grass is enough to make the block solid for the scan and to name
  // it stone, although grass has two cells and the lower indices.
  beside[5] = kStone;
  lent_.set("overworld", BlockPos{2, 0, 1}, BlockValue::whole(kDirt));
  lent_.set("overworld", BlockPos{2, 1, 1}, BlockValue::mixed(tuft));
  lent_.set("overworld", BlockPos{3, 0, 1}, BlockValue::whole(kDirt));
  lent_.set("overworld", BlockPos{3, 1, 1}, BlockValue::mixed(beside));
  const std::uint32_t tuft_mask = 1u | 1u << 4;
  // Grass cells stay in the reported mask even when passable blocks are skipped: 1 + 16 + 32 = 49
  // in both scans at x = 3.
  const std::uint32_t beside_mask = tuft_mask | 1u << 5;

  EXPECT_EQ(scan(5, 10, false, false, 1), (sight::Surface{sight::SurfaceBlock{1, kOccupancyFull, kGrass}}));
  EXPECT_EQ(scan(5, 10, true, false, 1), (sight::Surface{sight::SurfaceBlock{0, kOccupancyFull, kStone}}));
  EXPECT_EQ(scan(5, 10, false, false, 2), (sight::Surface{sight::SurfaceBlock{1, tuft_mask, kGrass}}));
  EXPECT_EQ(scan(5, 10, true, false, 2), (sight::Surface{sight::SurfaceBlock{0, kOccupancyFull, kDirt}}));
  EXPECT_EQ(scan(5, 10, false, false, 3), (sight::Surface{sight::SurfaceBlock{1, beside_mask, kStone}}));
  EXPECT_EQ(scan(5, 10, true, false, 3), (sight::Surface{sight::SurfaceBlock{1, beside_mask, kStone}}));

  // A pond two blocks deep over the stone at x = 4.
  fluid::Fluids fluids;
  ostrel_core::fluid::Registered water;
  water.name = "m:water";
  ASSERT_TRUE(fluids.register_fluid(water).has_value());
  // The writer and the lease hold the same ponds, so fluid set through `wet` is what the scan
  // finds. The world itself still has air at y = 1 and 2.
  auto ponds = std::make_shared<PondsLock>(fluid::Ponds(std::move(fluids), fluid::AbsorbTable{}));
  fluid::Shared wet(ponds);
  const auto still = ostrel_core::fluid::Fluid::of(1, 27);
  const auto top = ostrel_core::fluid::Fluid::of(1, 9);
  lent_.set("overworld", BlockPos{4, 0, 1}, BlockValue::whole(kStone));
  ASSERT_TRUE(wet.set_fluid_at("overworld", BlockPos{4, 1, 1}, still));
  ASSERT_TRUE(wet.set_fluid_at("overworld", BlockPos{4, 2, 1}, top));
  lent_.lease() = lent_.lease().with_terrain({kGrass}, ponds);
  EXPECT_EQ(scan(5, 10, false, false, 4), (sight::Surface{sight::SurfaceFluid{2, top.bits}}));
  // With fluid skipped, the scan passes y = 2 and y = 1 and lands on the stone at 0.
  EXPECT_EQ(scan(5, 10, false, true, 4), (sight::Surface{sight::SurfaceBlock{0, kOccupancyFull, kStone}}));
  // A poisoned fluid lock: no fluid is looked at.
  try {
    auto guard = ponds->write();
    throw std::runtime_error("tick failed");
  } catch (const std::runtime_error&) {
  }
  // Unlike a poisoned world, which gives no answer at all, this one still yields the stone below,
  // even though skip_fluid is false.
  EXPECT_EQ(scan(5, 10, false, false, 4), (sight::Surface{sight::SurfaceBlock{0, kOccupancyFull, kStone}}));
}

}  // namespace
}  // namespace ostrel_server::lease

#include "base/log.hpp"
#include "entities/population.hpp"
#include "hub/player_map.hpp"
#include "hub/records.hpp"
#include "support/test_world.hpp"

namespace ostrel_server::lease {
namespace {

using ostrel_core::ent::Entity;
using ostrel_core::ent::EntityId;
using ostrel_core::identity::PlayerUuid;
using transport::endpoint::PlayerSim;

PlayerUuid uuid(std::uint8_t b) {
  PlayerUuid u;
  u.bytes.fill(b);
  return u;
}

// A viewer in chunk (0, 0, 0) with feet at (24, 3, 24) cells, looking along +z, and a stone
// wall of cells at z = 36 (block z 12): the ray meets it 12 cells from the eye.
class AimTest : public ::testing::Test {
 protected:
  // The lease gets the same player and population handles the fixture keeps, so what a test
  // changes through them shows in the next looking().
  AimTest() {
    lent_.air("overworld", ChunkPos{0, 0, 0}, ChunkPos{0, 1, 0});
    lent_.box("overworld", BlockPos{0, 0, 12}, BlockPos{15, 15, 12}, test::kStone);
    lent_.lease().set_players(players_);
    lent_.lease().set_population(population_);
    auto sim = PlayerSim::at_spawn(BlockPos{8, 1, 8}, 0);
    // The spawn is the middle of block 8 in cells, 8 * 3 + 1.5 = 25.5, and its floor, 1 * 3 = 3.
    EXPECT_EQ(sim.local, (std::array<float, 3>{25.5f, 3.0f, 25.5f}));
    // Whole numbers make the distance to the wall exactly 36 - 24 = 12, which the tie between cell
    // and entity depends on.
    sim.local = {24.0f, 3.0f, 24.0f};
    (*players_->lock())->emplace(viewer_, sim);
  }
  // An entity of `width` cells whose box starts `near` cells along z from the viewer's eye.
  EntityId spawn(float near, float width = 1.0f, std::optional<PlayerUuid> owner = std::nullopt) {
    Entity e;
    // The box is centred on z, so half the width is added: near 12 and width 3 give a centre of
    // 37.5 and a front at 36. In height it spans 6 to 9, around the eye at 7.86.
    e.transform.local = {24.0f, 6.0f, 24.0f + near + width / 2.0f};
    e.collider = ostrel_core::phys::Shape{width, 3.0f};
    if (owner) e.owner = ostrel_core::ent::component::Owner{*owner};
    e.source = "m";
    return (*population_->write())->spawn(e);
  }
  std::optional<Looked> looking() { return lent_.shared().looking_at(viewer_); }
  // The eye height of 7.86 falls in cell y = 7, and the face normal points back along -z toward
  // the viewer.
  sight::Looked cell() const {
    return sight::LookedCell{
        "overworld", ostrel_core::coords::SubNodePos{24, 7, 36}, {0, 0, -1}, test::kStone};
  }
  sight::Looked entity(EntityId id, std::optional<PlayerUuid> owner = std::nullopt) const {
    return sight::LookedEntity{"overworld", id, owner};
  }

  LentWorld lent_;
  PlayerUuid viewer_ = uuid(1);
  std::shared_ptr<PlayersLock> players_ = std::make_shared<PlayersLock>();
  std::shared_ptr<PopulationLock> population_ = std::make_shared<PopulationLock>();
};

TEST_F(AimTest, TheNearerOfCellAndEntity) {
  EXPECT_EQ(looking(), cell());
  // Its front is at z = 36.5, half a cell past the face of the wall, so the cell still wins.
  const auto behind = spawn(12.5f);
  EXPECT_EQ(looking(), cell());
  const auto level = spawn(12.0f, 1.0f, uuid(9));  // exactly as far as the cell: the entity
  EXPECT_EQ(looking(), entity(level, uuid(9)));
  // Its centre lies farther off than the other's, 37.5 against 36.5, but distance is taken to the
  // front of the box. Both are 12 away, and the lower id decides.
  const auto twin = spawn(12.0f, 3.0f);  // as far, a higher id
  EXPECT_EQ(looking(), entity(level, uuid(9)));
  ASSERT_TRUE((*population_->write())->despawn(level).has_value());
  EXPECT_EQ(looking(), entity(twin));
  (void)behind;
}

TEST_F(AimTest, SkipsOwnOthersDomainsAndColliderless) {
  // These four start 2 to 5 cells away, well before the wall at 12, so any one not skipped would
  // replace the cell in the answer.
  spawn(2.0f, 1.0f, viewer_);  // the viewer's own
  const auto other = spawn(3.0f);
  (*population_->write())->set_domain(other, "dun");
  const auto marker = spawn(4.0f);
  (*population_->write())->get_mut(marker)->collider.reset();
  const auto nan = spawn(5.0f);
  (*population_->write())->get_mut(nan)->collider = ostrel_core::phys::Shape{NAN, NAN};
  EXPECT_EQ(looking(), cell());
  // Another player sees the viewer's entity.
  auto sim = (*players_->lock())->at(viewer_);
  (*players_->lock())->emplace(uuid(2), sim);
  // This player has a copy of the viewer's state and so looks along the same ray. Ownership is
  // judged against whoever looks, so the box 2 cells away now counts.
  const auto seen = lent_.shared().looking_at(uuid(2));
  ASSERT_TRUE(seen && std::holds_alternative<sight::LookedEntity>(*seen));
  EXPECT_EQ(std::get<sight::LookedEntity>(*seen).owner, viewer_);
}

TEST_F(AimTest, SkyUnloadedTerrainAndMissingHandles) {
  // Angles are in turns: a yaw of 0.5 faces -z and a pitch of 0.25 points straight up. The players
  // guard ends with the lambda, before looking() needs that lock.
  auto face = [&](float yaw, float pitch, std::array<float, 3> feet) {
    auto players = players_->lock();
    auto& sim = (*players)->at(viewer_);
    sim.yaw = yaw;
    sim.pitch = pitch;
    sim.local = feet;
  };
  face(0.0f, 0.25f, {24, 3, 24});  // up into air
  EXPECT_EQ(looking(), std::nullopt);
  // From z = 5 the ray leaves the resident chunk after 5 cells, and unknown terrain gives no
  // answer instead of a hit.
  face(0.5f, 0.0f, {24, 3, 5});  // along -z into chunk (0, 0, -1), not resident
  EXPECT_EQ(looking(), std::nullopt);
  face(0.0f, -0.25f, {24, 3, 24});  // down onto chunk (0, -1, 0), not resident
  EXPECT_EQ(looking(), std::nullopt);
  face(0.0f, 0.0f, {24, 3, 24});
  EXPECT_EQ(looking(), cell());
  EXPECT_EQ(lent_.shared().looking_at(uuid(7)), std::nullopt);  // not connected

  const auto gaze = lent_.shared().gaze(viewer_);
  ASSERT_TRUE(gaze.has_value());
  EXPECT_EQ(gaze->domain, "overworld");
  EXPECT_EQ(gaze->direction, sight::look_direction(0.0f, 0.0f));
  lent_.take();  // a gaze needs no world
  EXPECT_TRUE(lent_.shared().gaze(viewer_).has_value());
  EXPECT_EQ(looking(), std::nullopt);
  lent_.put_back();

  // A poisoned population answers none; without players nothing is answered.
  try {
    auto guard = population_->write();
    throw std::runtime_error("tick failed");
  } catch (const std::runtime_error&) {
  }
  // The wall is still in view, but with the population unreadable the nearer of cell and entity
  // cannot be settled, so the cell is not reported either.
  EXPECT_EQ(looking(), std::nullopt);
  poison_mutex(*players_);
  EXPECT_EQ(lent_.shared().gaze(viewer_), std::nullopt);
  lent_.lease().set_players(nullptr);
  EXPECT_EQ(lent_.shared().gaze(viewer_), std::nullopt);
}

TEST_F(AimTest, TraceEventsNameTheirFields) {
  const auto id = spawn(12.0f);
  ostrel_core::log::Options options;
  options.filter = *ostrel_core::log::Filter::parse("ostrel_server::lease=trace");
  options.colour = false;
  ostrel_core::log::install(options);
  std::vector<std::string> lines;
  {
    test::LogLines capture;
    EXPECT_EQ(looking(), entity(id));
    lines = capture.lines();
  }
  // Put the default options back before the first ASSERT, which returns on failure and would leave
  // tracing on for later tests.
  ostrel_core::log::install(ostrel_core::log::Options{});
  ASSERT_EQ(lines.size(), 3u);
  // Names the first missing part along with the whole line, so a failure shows what was logged.
  const auto has = [](const std::string& line, std::initializer_list<const char*> parts) {
    for (const char* p : parts) {
      if (line.find(p) == std::string::npos) return ::testing::AssertionFailure() << line << " lacks " << p;
    }
    return ::testing::AssertionSuccess();
  };
  // The parts are matched as literal text, so number formatting counts too, down to the sign of -0
  // in the direction.
  EXPECT_TRUE(has(lines[0], {"TRACE ostrel_server::lease: aim", "domain=\"overworld\"", "origin=(0, 0, 0)",
                             "feet=[24, 3, 24]", "eye=[24, 7.86, 24]", "direction=[-0, 0, 1]"}));
  EXPECT_TRUE(has(lines[1], {"aim candidate", "id=0", "in_domain=true", "owned=false",
                             "collider=Shape { width: 1, height: 3 }", "transform=Transform {"}));
  // Width 1 around x = 24 and z = 36.5, and height 3 up from y = 6, give these corners; the
  // distance is 36 - 24.
  EXPECT_TRUE(has(lines[2], {"aim candidate's box", "id=0",
                             "aabb=Aabb { min: [23.5, 6, 36], max: [24.5, 9, 37] }", "distance=12"}));
  // At INFO nothing is written.
  test::LogLines quiet;
  // The answer must be the same with tracing off, so logging has no part in the result.
  EXPECT_EQ(looking(), entity(id));
  EXPECT_TRUE(quiet.lines().empty());
}

}  // namespace
}  // namespace ostrel_server::lease
