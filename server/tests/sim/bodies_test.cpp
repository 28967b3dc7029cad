/*
 * Checks how a tick moves players' bodies and what it reports about them. The first tests call
 * resolve_settings and pose_of directly with tables of cases. The others drive a TickHarness: lay
 * chunks with ground() where a floor is needed, add players to the hub, change their records
 * between ticks with edit_player, run ticks with rising numbers, then read the result. Results
 * come from the player's record, from the roster's motion and moves, from the population and from
 * the captured log lines. Holds on shared state have to end before the next tick, which needs the
 * same state.
 */
#include "sim/bodies.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "base/log_limit.hpp"
#include "entities/mount.hpp"
#include "hub/hub.hpp"
#include "sim/joins.hpp"
#include "sim/tick.hpp"
#include "sim/trace.hpp"
#include "support/damage.hpp"
#include "support/hub_fixture.hpp"
#include "support/temp_dir.hpp"
#include "support/test_world.hpp"
#include "support/tick_harness.hpp"
#include "world/chunk.hpp"
#include "world/world.hpp"

namespace ostrel_server::sim {
namespace {

namespace phys = ostrel_core::phys;
using ostrel_core::coords::ChunkPos;
using ostrel_core::identity::PlayerUuid;
using ostrel_core::proto::AbilitiesDef;
using phys::Gait;
using test::TickHarness;
using transport::endpoint::PlayerSim;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// The defaults give a player who may sprint and who may fly only as an operator.
AbilitiesDef abilities(float speed, float gravity, bool fly = false, bool operator_fly = true,
                       bool sprint = true) {
  return {.fly = fly, .speed = speed, .operator_fly = operator_fly, .sprint = sprint, .gravity = gravity};
}

// Speed scales the three walking speeds and the three pushes, gravity only the fall. Factors
// outside 0..16 and 0..4 are held to the nearer end, and one that is not finite counts as 1, so
// -infinity gives normal gravity and not 0.
TEST(BodySettings, SpeedAndGravityAreHeldAndScaleTheirParameters) {
  struct Case {
    float speed, gravity, as_speed, as_gravity;
  };
  for (const auto& c : std::vector<Case>{{20.0f, 10.0f, 16.0f, 4.0f},
                                         {-1.0f, -1.0f, 0.0f, 0.0f},
                                         {kNaN, kNaN, 1.0f, 1.0f},
                                         {kInf, -kInf, 1.0f, 1.0f},
                                         {2.0f, 0.5f, 2.0f, 0.5f}}) {
    SCOPED_TRACE(c.speed);
    const auto s = resolve_settings(abilities(c.speed, c.gravity), false, Gait::Walk, false);
    const phys::MoveTuning base;
    // Exact equality is meant: the expected value is the same single float multiplication of the
    // default tuning.
    EXPECT_EQ(s.tuning.walk_speed, base.walk_speed * c.as_speed);
    EXPECT_EQ(s.tuning.sprint_speed, base.sprint_speed * c.as_speed);
    EXPECT_EQ(s.tuning.sneak_speed, base.sneak_speed * c.as_speed);
    EXPECT_EQ(s.tuning.ground_push, base.ground_push * c.as_speed);
    EXPECT_EQ(s.tuning.sprint_push, base.sprint_push * c.as_speed);
    EXPECT_EQ(s.tuning.air_push, base.air_push * c.as_speed);
    EXPECT_EQ(s.tuning.gravity, base.gravity * c.as_gravity);
    // Nothing else moves.
    EXPECT_EQ(s.tuning.fly_factor, base.fly_factor);
    EXPECT_EQ(s.tuning.jump_speed, base.jump_speed);
    EXPECT_EQ(s.tuning.terminal_fall, base.terminal_fall);
  }
  // With nothing stored the tuning is the default one, as with a factor of 1 for both.
  EXPECT_EQ(resolve_settings(std::nullopt, false, Gait::Walk, false).tuning, phys::MoveTuning{});
}

TEST(BodySettings, SprintNeedsItsSettingAndFlyingNeedsLeave) {
  // A refused sprint falls back to walking. Sneaking does not depend on the sprint setting.
  EXPECT_EQ(resolve_settings(abilities(1, 1, false, true, false), false, Gait::Sprint, false).gait,
            Gait::Walk);
  EXPECT_EQ(resolve_settings(abilities(1, 1, false, true, true), false, Gait::Sprint, false).gait,
            Gait::Sprint);
  EXPECT_EQ(resolve_settings(abilities(1, 1, false, true, false), false, Gait::Sneak, false).gait,
            Gait::Sneak);
  struct Case {
    std::optional<AbilitiesDef> set;
    bool op, asks, flies;
  };
  // Flying takes both a request and leave. Leave is either fly, which holds for anyone, or
  // operator_fly together with being an operator; with nothing stored, an operator has leave and
  // others do not. The last row has leave but does not ask, so it does not fly.
  for (const auto& c : std::vector<Case>{{std::nullopt, false, true, false},
                                         {std::nullopt, true, true, true},
                                         {std::nullopt, true, false, false},
                                         {abilities(1, 1, false, true), false, true, false},
                                         {abilities(1, 1, false, true), true, true, true},
                                         {abilities(1, 1, false, false), true, true, false},
                                         {abilities(1, 1, true, false), false, true, true},
                                         {abilities(1, 1, true, false), false, false, false}}) {
    EXPECT_EQ(resolve_settings(c.set, c.op, Gait::Walk, c.asks).may_fly, c.flies)
        << c.set.has_value() << c.op << c.asks;
  }
}

TEST(BodyPose, DigsSwingsGaitsAndSpeeds) {
  struct Case {
    bool digging, riding;
    std::optional<std::uint64_t> swing;
    Gait gait;
    float vx;
    std::uint8_t pose;
  };
  // The rows show which state wins. Digging gives 3 even while riding. Next comes a recent swing,
  // also 3: at tick 100 a swing at 93 (7 ticks ago) still shows, one at 92 (8 ticks ago) no longer
  // does, and one dated ahead at 150 counts as recent. A rider without either is 0, whatever the
  // gait and speed. On foot, sneaking gives 5 even at rest, walking turns from 0 to 1 between
  // 0.0644 and 0.0646, and sprinting gives 2 only above 0.645.
  const std::uint64_t t = 100;
  for (const auto& c : std::vector<Case>{{true, false, std::nullopt, Gait::Walk, 0.0f, 3},
                                         {true, true, std::nullopt, Gait::Walk, 0.0f, 3},
                                         {false, false, 93, Gait::Walk, 1.0f, 3},
                                         {false, false, 92, Gait::Walk, 0.0f, 0},
                                         {false, true, 93, Gait::Walk, 0.0f, 3},
                                         {false, true, 92, Gait::Sneak, 1.0f, 0},
                                         {false, false, 150, Gait::Walk, 0.0f, 3},
                                         {false, false, std::nullopt, Gait::Sneak, 0.0f, 5},
                                         {false, false, std::nullopt, Gait::Walk, 0.0644f, 0},
                                         {false, false, std::nullopt, Gait::Walk, 0.0646f, 1},
                                         {false, false, std::nullopt, Gait::Sprint, 0.645f, 1},
                                         {false, false, std::nullopt, Gait::Sprint, 0.6451f, 2}}) {
    EXPECT_EQ(pose_of(c.digging, c.riding, c.swing, t, c.gait, {c.vx, 0.0f, 0.0f}), c.pose)
        << c.digging << c.riding << c.swing.value_or(0) << " " << c.vx;
  }
}

// Air over a stone floor: chunks x and z -2..2 at y 0 and 1 are air, y -1 is stone.
void ground(TickHarness& h) {
  // Has to run before the first tick of a body that needs a floor, since bodies meet chunks that
  // are not there differently. The 25 columns reach two chunks from the origin on each side, room
  // enough for the short walks below.
  h.with_world([](world::World& w) {
    for (int x = -2; x <= 2; ++x) {
      for (int z = -2; z <= 2; ++z) {
        for (int y = -1; y <= 1; ++y) {
          const ChunkPos pos{x, y, z};
          ASSERT_TRUE(w.adopt_generated("overworld", pos,
                                        ostrel_core::chunk::Chunk::filled(pos, y < 0 ? test::kStone : 0), {})
                          .has_value());
        }
      }
    }
  });
}

// Changes a player's record between ticks. The players lock ends on return, so the next tick can
// take it. The player must already have been added to the hub.
template <class F>
void edit_player(TickHarness& h, const PlayerUuid& p, F&& fn) {
  auto hold = h.hub().players()->lock();
  ASSERT_TRUE(hold);
  fn((*hold)->at(p));
}

// Returns a copy, so a value read here can be compared after later ticks have changed the record.
// EXPECT is used because gtest's ASSERT macros work only in functions that return void.
PlayerSim record(TickHarness& h, const PlayerUuid& p) {
  auto hold = h.hub().players()->lock();
  EXPECT_TRUE(hold);
  return (*hold)->at(p);
}

TEST(Bodies, ANineCellFallLandsWithThreeBlocksOnceAndTheBodyFacesAsTheRecordSays) {
  TickHarness h;
  ground(h);
  const auto ann = test::player(1);
  h.hub().add_player(ann, {0, 1, 0});
  // Twenty ticks let the body join and settle, so `rest` is its true standing height.
  for (std::uint64_t t = 1; t <= 20; ++t) h.tick(t);
  const float rest = record(h, ann).local[1];  // a hair above the floor
  ASSERT_TRUE(record(h, ann).on_ground);
  edit_player(h, ann, [&](PlayerSim& r) {
    // Nine cells at three cells to a block make the fall of 3 blocks expected below.
    r.local[1] = rest + 9.0f;
    r.yaw = 0.25f;
    r.pitch = -0.125f;
  });
  std::vector<float> landings;
  // `fell` describes a single tick, so it is collected after each one. The first value that is not
  // 0 is the landing, and everything after it has to be 0, or the same fall would count twice.
  for (std::uint64_t t = 21; t <= 50; ++t) {
    h.tick(t);
    landings.push_back(h.state().roster.motion.at(ann).fell);
  }
  const auto landed = std::find_if(landings.begin(), landings.end(), [](float f) { return f != 0.0f; });
  ASSERT_NE(landed, landings.end());
  EXPECT_EQ(*landed, 3.0f);
  EXPECT_TRUE(std::all_of(landed + 1, landings.end(), [](float f) { return f == 0.0f; }));
  EXPECT_EQ(record(h, ann).local[1], rest);
  EXPECT_TRUE(record(h, ann).on_ground);
  auto pop = h.sim().world_side.population->read();
  ASSERT_TRUE(pop);
  const auto* body = (*pop)->get(*(*pop)->body_of(ann));
  ASSERT_NE(body, nullptr);
  // The record holds angles as parts of a full turn and the body holds radians. Yaw changes its
  // sign on the way and pitch does not: 0.25 becomes about -1.571, and -0.125 becomes about
  // -0.785.
  EXPECT_EQ(body->transform.yaw, 0.25f * -6.2831855f);
  EXPECT_EQ(body->transform.pitch, -0.125f * 6.2831855f);
}

// With the trace on, each walking body writes one row a tick: its tick, its origin chunk, its
// move and the chunks resident in every domain.
TEST(Bodies, AWalkingBodyWritesOneTraceRowATick) {
  TickHarness h;
  ground(h);
  ostrel_core::test::TempDir out;
  const auto path = (out.path() / "trace.csv").string();
  h.sim().books.trace = trace::Trace::create(path);
  ASSERT_NE(h.sim().books.trace, nullptr);
  const auto ann = test::player(1);
  h.hub().add_player(ann, {0, 1, 0});
  h.tick(1);
  // Counted after the first tick, in which the player joins, and summed over every domain. Both
  // rows have to show this number, so the second tick must not load anything more.
  std::size_t resident = 0;
  h.with_world([&](world::World& w) {
    for (const auto& d : w.resident_domains()) resident += w.resident_positions(d).size();
  });
  h.tick(2);
  h.sim().books.trace.reset();  // writes what is buffered

  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  // The header and one row for each of the two ticks.
  ASSERT_EQ(lines.size(), 3u);
  // getline drops the line break that the header constant ends with.
  EXPECT_EQ(lines[0] + "\n", trace::kHeader);
  for (std::size_t i = 1; i < lines.size(); ++i) {
    std::vector<std::string> cols;
    std::stringstream row(lines[i]);
    for (std::string col; std::getline(row, col, ',');) cols.push_back(col);
    ASSERT_EQ(cols.size(), 17u) << lines[i];
    // The ticks were numbered 1 and 2, so a row's place after the header is also its tick.
    EXPECT_EQ(cols[0], std::to_string(i));
    EXPECT_EQ(cols[1] + "," + cols[2] + "," + cols[3], "0,0,0");  // block (0, 1, 0) is in chunk 0
    EXPECT_EQ(cols[16], std::to_string(resident));
  }
}

// Only the direction of a walk counts: a body asked to walk 5e17 cells a tick moves as one asked
// for 1. (A vector whose square overflows the float range has no direction: the step's plain
// arithmetic, which clients predict with, leaves the body standing.)
TEST(Bodies, AHugeWalkVectorMovesLikeAUnitOne) {
  TickHarness h;
  ground(h);
  // Both players get the same direction, 3 to 4, at length 1 and at length 5e17. The square of the
  // longer one, 2.5e35, still fits in a float. They start ten blocks apart on the same flat floor.
  const auto ann = test::player(1);
  const auto bob = test::player(2);
  h.hub().add_player(ann, {0, 1, 0});
  h.hub().add_player(bob, {0, 1, 10});
  // Both bodies settle first, so the walk starts from rest on the ground.
  for (std::uint64_t t = 1; t <= 5; ++t) h.tick(t);
  const auto ann_from = record(h, ann).local;
  const auto bob_from = record(h, bob).local;
  for (std::uint64_t t = 6; t <= 15; ++t) {
    // An intent is offered for one tick number and has to be in place before that tick runs.
    edit_player(h, ann, [&](PlayerSim& r) { ASSERT_TRUE(r.input.offer(t, phys::Intent{0.6f, 0.8f})); });
    edit_player(h, bob, [&](PlayerSim& r) { ASSERT_TRUE(r.input.offer(t, phys::Intent{3e17f, 4e17f})); });
    h.tick(t);
  }
  const auto a = record(h, ann);
  const auto b = record(h, bob);
  // Without this the comparison would also pass if neither body moved.
  EXPECT_GT(a.local[0] - ann_from[0], 1.0f);
  EXPECT_EQ(a.chunk, b.chunk);
  for (int i = 0; i < 3; ++i) {
    // The bodies start at different places, so the distances covered are compared, not the
    // positions. Local positions count from the origin chunk, which is why the chunks are compared
    // first.
    EXPECT_FLOAT_EQ(a.local[i] - ann_from[i], b.local[i] - bob_from[i]) << i;
    EXPECT_FLOAT_EQ(a.velocity[i], b.velocity[i]) << i;
  }
}

TEST(Bodies, ReBasingMovesTheOriginChunkAndTheWorldsEdgeStopsTheBody) {
  TickHarness h;
  ground(h);
  const auto ann = test::player(1);
  h.hub().add_player(ann, {0, 1, 0});
  h.tick(1);
  // A chunk is 48 cells wide, 16 blocks of 3 cells, so 48 is the first cell of the next chunk: the
  // origin becomes chunk 1 with local 0, and the move reports block x 16.
  edit_player(h, ann, [](PlayerSim& r) { r.local[0] = 48.0f; });
  h.tick(2);
  EXPECT_EQ(record(h, ann).chunk, (ChunkPos{1, 0, 0}));
  EXPECT_EQ(record(h, ann).local[0], 0.0f);
  ASSERT_EQ(h.state().roster.moves.size(), 1u);
  EXPECT_EQ(h.state().roster.moves[0].x, 16);
  EXPECT_EQ(h.state().roster.moves[0].from, (std::array<std::int32_t, 3>{0, 0, 0}));
  edit_player(h, ann, [](PlayerSim& r) {
    r.chunk = {0, 0, 0};
    // Below 0 the origin goes back one chunk and 48 is added: -0.5 becomes 47.5 in chunk -1.
    r.local[0] = -0.5f;
  });
  h.tick(3);
  EXPECT_EQ(record(h, ann).chunk, (ChunkPos{-1, 0, 0}));
  EXPECT_EQ(record(h, ann).local[0], 47.5f);

  // Past the last chunk the body stays where it is, stopped, and reports no move.
  const auto bob = test::player(2);
  h.hub().add_player(bob, {0, 1, 0});
  // 3749 is the last chunk on this axis, so a local x of 48 would need chunk 3750. The position is
  // not re-based, and the velocity is cleared on all axes, including z, which does not point at
  // the edge.
  edit_player(h, bob, [](PlayerSim& r) {
    r.chunk = {3749, 0, 0};
    r.local = {48.0f, 3.0f, 1.5f};
    r.velocity = {0.2f, 0.0f, 0.1f};
  });
  h.tick(4);
  const auto b = record(h, bob);
  EXPECT_EQ(b.chunk, (ChunkPos{3749, 0, 0}));
  EXPECT_GE(b.local[0], 48.0f);
  EXPECT_EQ(b.velocity, (std::array<float, 3>{0.0f, 0.0f, 0.0f}));
  // The other player may still report moves, so only bob's are ruled out.
  for (const auto& m : h.state().roster.moves) EXPECT_NE(m.player, bob);
}

TEST(Bodies, TwoBodiesMeetingOneStoredChunkReloadItOnce) {
  TickHarness h;
  ground(h);
  h.with_world([](world::World& w) {
    // Saves until nothing is left to write, so that the floor chunk has a stored row to be
    // reloaded from. The limit of 100 rounds keeps the test from hanging if saving never finishes.
    for (int i = 0; i < 100 && w.save_dirty_within(std::chrono::seconds(5)).left > 0; ++i) {
    }
    ASSERT_TRUE(w.unload("overworld", {0, -1, 0}));
  });
  const auto ann = test::player(1);
  const auto bob = test::player(2);
  // Both start above the floor chunk that was unloaded, so both come to need it.
  h.hub().add_player(ann, {0, 1, 0});
  h.hub().add_player(bob, {1, 1, 1});
  test::plain_logs();
  test::LogLines logs;
  for (std::uint64_t t = 1; t <= 20; ++t) h.tick(t);
  EXPECT_EQ(logs.count("INFO ostrel_server::sim: a body met a chunk that had left memory; reloaded it"), 1);
  // The line names the body that met the chunk first. The second body finds it resident again and
  // adds no line.
  EXPECT_EQ(logs.count("reloaded it player=" + ann.short_form() +
                       " domain=\"overworld\" pos=ChunkPos { x: 0, y: -1, z: 0 }"),
            1);
  EXPECT_TRUE(h.with_world([](world::World& w) { return w.resident("overworld", {0, -1, 0}) != nullptr; }));
}

// A body over a chunk whose stored row does not read meets it as an unloaded chunk: the chunk is
// named once (the body meeting it moments later is counted through the chunk's limit), nothing
// a tick, and the row as it was.
TEST(Bodies, ADamagedChunkUnderABodyStaysUnloadedAndIsNamedOnce) {
  TickHarness h;
  ground(h);
  constexpr const char* kWhere = " WHERE domain = 'overworld' AND x = 0 AND y = -1 AND z = 0";
  std::optional<std::vector<std::uint8_t>> damaged;
  h.with_world([&](world::World& w) {
    for (int i = 0; i < 100 && w.save_dirty_within(std::chrono::seconds(5)).left > 0; ++i) {
    }
    ASSERT_TRUE(w.unload("overworld", {0, -1, 0}));
    auto& db = w.db().connection();
    // The row is read, harmed and written back, then read once more, so that the final comparison
    // uses the bytes the database really holds.
    auto good = test::blob_of(db, std::string("SELECT data FROM chunks") + kWhere);
    ASSERT_TRUE(good.has_value());
    ASSERT_TRUE(test::set_blob(db, std::string("UPDATE chunks SET data = ?1") + kWhere,
                               test::harmed(*good, test::Harm::FlippedByte, 2)));
    damaged = test::blob_of(db, std::string("SELECT data FROM chunks") + kWhere);
  });
  const auto ann = test::player(1);
  h.hub().add_player(ann, {0, 1, 0});
  test::plain_logs();
  test::LogLines logs;
  for (std::uint64_t t = 1; t <= 40; ++t) h.tick(t);
  // The world reports the damage when it tries to load the chunk. The body adds no line of its own
  // in the 40 ticks, neither as a chunk met nor as a failed reload.
  EXPECT_EQ(logs.count("ERROR ostrel_server::world: a chunk's stored data could not be read"), 1);
  EXPECT_EQ(logs.count("pos=ChunkPos { x: 0, y: -1, z: 0 }"), 1);
  EXPECT_EQ(logs.count("a body met"), 0);
  EXPECT_EQ(logs.count("could not reload"), 0);
  h.with_world([&](world::World& w) {
    // The chunk is neither replaced by a new one nor written back, so the damaged row keeps its
    // exact bytes.
    EXPECT_EQ(w.resident("overworld", {0, -1, 0}), nullptr);
    EXPECT_EQ(test::blob_of(w.db().connection(), std::string("SELECT data FROM chunks") + kWhere), damaged);
  });
}

// A body standing over a chunk the database refuses to read, every tick for a minute: named
// once, then at most once per 10 s, and said to work again when the chunk reloads.
TEST(Bodies, AChunkThatCannotBeReloadedUnderABodyIsLoggedThroughItsLimit) {
  TickHarness h;
  ground(h);
  h.with_world([&](world::World& w) {
    for (int i = 0; i < 100 && w.save_dirty_within(std::chrono::seconds(5)).left > 0; ++i) {
    }
    ASSERT_TRUE(w.unload("overworld", {0, -1, 0}));
    // With the table renamed every read of a chunk fails, yet the rows survive, so renaming it
    // back below restores the chunk.
    ASSERT_TRUE(w.db().connection().exec("ALTER TABLE chunks RENAME TO away").has_value());
  });
  const auto ann = test::player(1);
  h.hub().add_player(ann, {0, 1, 0});
  test::plain_logs();
  test::LogLines logs;
  // 1200 ticks of 50 ms make the minute. The clock is moved by hand after each tick, and summaries
  // are written as they fall due.
  for (std::uint64_t t = 1; t <= 20 * 60; ++t) {
    h.tick(t);
    ostrel_core::log::write_due_summaries();
    h.clock().at += std::chrono::milliseconds(50);
  }
  // Only the first line has the level and the closing colon in this form; the summaries share just
  // the shorter text counted next.
  EXPECT_EQ(logs.count("WARN ostrel_server::sim: could not reload a chunk a body met: "), 1);
  const int lines = logs.count("could not reload a chunk a body met");
  // The first line and at least one summary, and at most six summaries, one per 10 s.
  EXPECT_GE(lines, 2);
  EXPECT_LE(lines, 7);
  h.with_world([&](world::World& w) {
    ASSERT_TRUE(w.db().connection().exec("ALTER TABLE away RENAME TO chunks").has_value());
  });
  // One more tick is enough: the body still stands over the chunk, so it asks for it again, and
  // the first success ends the limit with a single line.
  h.tick(20 * 60 + 1);
  EXPECT_EQ(logs.count("INFO ostrel_server::sim: reloading the chunk at ChunkPos { x: 0, y: -1, z: 0 } in "
                       "domain `overworld` works again after "),
            1);
}

TEST(Bodies, ARiderRunsNoPhysicsButGetsSubmersionPoseAndMoves) {
  TickHarness h;
  ground(h);
  const auto ann = test::player(1);
  h.hub().add_player(ann, {0, 1, 0});
  // The player has to have joined before it can board, as its body is made by the tick.
  h.tick(1);
  ostrel_core::ent::Entity horse;
  horse.transform.chunk = {0, 0, 0};
  horse.transform.local = {7.5f, 0.0f, 7.5f};
  horse.collider = phys::Shape{3.0f, 4.2f};
  horse.source = "zoo";
  {
    // Boarding changes both the population and the player's record, so both are held, the
    // population first. The two holds end with this block, before the next tick.
    auto pop = h.sim().world_side.population->write();
    ASSERT_TRUE(pop);
    const auto id = (*pop)->spawn(horse);
    auto hold = h.hub().players()->lock();
    ASSERT_TRUE(hold);
    ASSERT_EQ(mount::board(**pop, **hold, ann, id, {}), ostrel_core::ent::mount::Boarding::Seated);
    (*hold)->at(ann).last_swing = 4;
    (*hold)->at(ann).local[1] += 30.0f;  // a rider's own body would fall from here
  }
  h.tick(5);
  const auto r = record(h, ann);
  EXPECT_TRUE(r.riding.has_value());
  // The record was raised by 30 cells after boarding, so a low value shows that the tick set the
  // position from the seat.
  EXPECT_LT(r.local[1], 12.0f);  // seated on the mount, not falling on its own
  const auto& m = h.state().roster.motion.at(ann);
  EXPECT_EQ(m.fell, 0.0f);
  EXPECT_EQ(m.falling, 0.0f);
  EXPECT_EQ(m.pose, 3);  // a swing one tick ago
  EXPECT_EQ(m.submerged, 0.0f);
  ASSERT_EQ(h.state().roster.moves.size(), 1u);  // the seat lies in another block
  EXPECT_EQ(h.state().roster.moves[0].player, ann);
  // Sixteen ticks after the swing its pose has run out, and a rider without one shows 0.
  h.tick(20);
  EXPECT_EQ(h.state().roster.motion.at(ann).pose, 0);
}

// Lets DEBUG lines through for the simulation's target. Colour is off so that the lines can be
// matched as plain text.
void debug_logs() {
  ostrel_core::log::Options options;
  options.filter = *ostrel_core::log::Filter::parse("ostrel_server::sim=debug");
  options.colour = false;
  ostrel_core::log::install(options);
}

// A chunk the world never generated is said once a tick at DEBUG and not made resident; in a
// domain without voxels nothing is said at all.
TEST(Bodies, AChunkNeverGeneratedIsADebugLineAndASparseDomainIsNone) {
  TickHarness h;
  const auto ann = test::player(1);
  h.hub().add_player(ann, {0, 1, 0});  // its join makes the spawn chunk resident; nothing under it
  // The filter has to be in place before the first tick, which already writes a line that is
  // counted.
  debug_logs();
  test::LogLines logs;
  h.tick(1);  // before the join: its own chunk
  const std::string line =
      "DEBUG ostrel_server::sim: a body met a chunk the world has never generated player=" +
      ann.short_form() + " domain=\"overworld\" pos=ChunkPos { x: 0, y: ";
  EXPECT_EQ(logs.count(line + "0, z: 0 }"), 1);
  // Then, once it has fallen to it, the chunk below: one line a tick.
  for (std::uint64_t t = 2; t <= 20; ++t) {
    // Counting before and after each tick holds the limit of one line to the single tick, where a
    // total could hide two lines in one.
    const int before = logs.count(line + "-1, z: 0 }");
    h.tick(t);
    EXPECT_LE(logs.count(line + "-1, z: 0 }") - before, 1);
  }
  EXPECT_GE(logs.count(line + "-1, z: 0 }"), 1);
  EXPECT_TRUE(record(h, ann).on_ground);  // on the absent chunk below, which reads solid
  EXPECT_EQ(logs.count("reloaded it"), 0);
  EXPECT_EQ(logs.count("could not reload"), 0);
  EXPECT_TRUE(h.with_world([](world::World& w) { return w.resident("overworld", {0, -1, 0}) == nullptr; }));

  // From here on the same body is in a domain marked as having no voxels. Its domain is changed in
  // the record directly, without a transfer.
  h.with_world([](world::World& w) { w.set_sparse({"void"}); });
  edit_player(h, ann, [](PlayerSim& r) { r.domain = "void"; });
  ostrel_core::test::TempDir out;
  const auto path = (out.path() / "trace.csv").string();
  // The trace is what proves that the body met absent chunks. Without it, silence in the log could
  // also mean that no chunk was looked up.
  h.sim().books.trace = trace::Trace::create(path);
  // The earlier lines do contain `a body met`, so only those written from here on are searched.
  const std::size_t before = logs.lines().size();
  for (std::uint64_t t = 21; t <= 25; ++t) h.tick(t);
  h.sim().books.trace.reset();
  // The body did meet chunks that are not in memory there.
  std::ifstream in(path);
  std::string last;
  for (std::string line; std::getline(in, line);) last = line;
  // Only the last row is read, and it has to be that of tick 25, the last one run in this domain.
  ASSERT_TRUE(last.starts_with("25,")) << last;
  std::vector<std::string> cols;
  std::stringstream row(last);
  for (std::string col; std::getline(row, col, ',');) cols.push_back(col);
  ASSERT_EQ(cols.size(), 17u);
  EXPECT_EQ(cols[15], "1");  // touched_absent
  for (std::size_t i = before; i < logs.lines().size(); ++i) {
    EXPECT_EQ(logs.lines()[i].find("a body met"), std::string::npos) << logs.lines()[i];
    EXPECT_EQ(logs.lines()[i].find("could not reload"), std::string::npos) << logs.lines()[i];
  }
  // The body is still there at the end, so the silence does not come from its having left the
  // domain.
  EXPECT_EQ(record(h, ann).domain, "void");
  // Puts the plain log settings back for the tests that run after this one.
  test::plain_logs();
}

}  // namespace
}  // namespace ostrel_server::sim
