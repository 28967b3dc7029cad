// The pose trace: what the scene published by tick, as its file holds it.

#include "sim/pose_trace.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "hub/hub.hpp"
#include "movement/ent/replicate.hpp"
#include "proto/codec.hpp"
#include "proto/server_message.hpp"
#include "sim/tick.hpp"
#include "support/hub_fixture.hpp"
#include "support/temp_dir.hpp"
#include "support/test_world.hpp"
#include "support/tick_harness.hpp"

namespace ostrel_server::sim {
namespace {

namespace replicate = ostrel_core::ent::replicate;
using ostrel_core::coords::ChunkPos;
using ostrel_core::ent::Entities;
using ostrel_core::ent::Entity;
using ostrel_core::ent::EntityId;

// Binary mode and stream buffer iterators pass every byte through unchanged, whitespace included.
// A file that cannot be opened gives an empty vector, just like one with nothing written yet.
std::vector<std::uint8_t> read_bytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Only the chunk and local x vary. The fixed y of 3 and z of 5 are repeated by the expected
// records below, so change both places together.
Entity at(ChunkPos chunk, float x) {
  Entity e;
  e.transform.chunk = chunk;
  e.transform.local = {x, 3.0f, 5.0f};
  return e;
}

// The record of `id` in force at `tick`: the last at or before it.
const PoseRecord* in_force(const std::vector<PoseRecord>& records, std::uint64_t id, std::uint64_t tick) {
  // Later matches overwrite earlier ones, so the answer is right only when the records come in
  // tick order, as the trace writes them. With records of one id at ticks 2, 4 and 5, tick 3 gives
  // the one of tick 2, and tick 1 gives null.
  const PoseRecord* found = nullptr;
  for (const PoseRecord& r : records) {
    if (r.id == id && r.tick <= tick) found = &r;
  }
  return found;
}

TEST(PoseTrace, RecordsWhatTheScenePublishedByTick) {
  ostrel_core::test::TempDir dir;
  auto trace = PoseTrace::create((dir.path() / "poses.bin").string());
  ASSERT_TRUE(trace);
  Entities store;
  std::map<std::uint64_t, std::string> domain;
  // The returned view points into the strings of `domain`, so that map has to outlive each refresh
  // and keep its entries unchanged meanwhile. An id without an entry has no domain.
  const auto domain_of = [&](EntityId id) -> std::optional<std::string_view> {
    const auto it = domain.find(id.value);
    if (it == domain.end()) return std::nullopt;
    return std::string_view(it->second);
  };
  const EntityId walker = store.spawn(at({0, 0, 0}, 10.0f));
  const EntityId creeper = store.spawn(at({0, 0, 0}, 20.0f));
  const EntityId leaver = store.spawn(at({1, 0, 0}, 30.0f));
  const EntityId elsewhere = store.spawn(at({0, 0, 0}, 40.0f));
  domain[walker.value] = domain[creeper.value] = domain[leaver.value] = "o";
  domain[elsewhere.value] = "nether";  // no player stands there
  const std::vector<std::pair<std::string, ChunkPos>> players{{"o", {0, 0, 0}}};

  replicate::Scene scene;
  for (std::uint64_t tick = 1; tick <= 4; ++tick) {
    // Nothing moves on tick 1, so that tick yields the first appearances alone, at the spawn
    // positions.
    if (tick > 1) {
      store.get_mut(walker)->transform.local[0] += 0.5f;
      store.get_mut(walker)->anim = static_cast<std::uint8_t>(tick);
      // On tick 2 the creeper is 0.05 from its published pose, under 1/12 (about 0.083), so no
      // record. On tick 3 it is 0.10 away and is published at 20.1. On tick 4 it is again just
      // 0.05 away from that.
      store.get_mut(creeper)->transform.local[0] += 0.05f;
      store.get_mut(elsewhere)->transform.local[0] += 1.0f;
    }
    // Despawned before the refresh, so the scene notices the loss on tick 3 itself. The entity is
    // already gone from the store when its last pose is traced.
    if (tick == 3) store.despawn(leaver);
    // The refresh comes first because the trace records what the scene has just published for this
    // tick.
    scene.refresh(store, domain_of);
    trace->tick(tick, scene, store, players);
  }
  // Three appearances on tick 1, the walker on tick 2, the leaver, walker and creeper on tick 3,
  // and the walker on tick 4: 3 + 1 + 3 + 1 = 8. The count includes records still waiting to be
  // written to the file.
  EXPECT_EQ(trace->records(), 8u);
  // Written out once a second, or when asked.
  EXPECT_TRUE(read_bytes(dir.path() / "poses.bin").empty());
  trace->flush();

  const auto records = decode_pose_records(read_bytes(dir.path() / "poses.bin"));
  const auto pose = [](std::uint64_t tick, EntityId id, ChunkPos chunk, float x, PoseKind kind,
                       std::uint8_t anim = 0) {
    return PoseRecord{tick, id.value, chunk, {x, 3.0f, 5.0f}, kind, 0, 0, anim};
  };
  // The creeper's 0.05 a tick is published once it is 1/12 from the pose published last; the
  // leaver leaves with the pose it had; the other domain is never traced.
  const std::vector<PoseRecord> want{pose(1, walker, {0, 0, 0}, 10.0f, PoseKind::Appeared),
                                     pose(1, creeper, {0, 0, 0}, 20.0f, PoseKind::Appeared),
                                     pose(1, leaver, {1, 0, 0}, 30.0f, PoseKind::Appeared),
                                     pose(2, walker, {0, 0, 0}, 10.5f, PoseKind::Published, 2),
                                     pose(3, leaver, {1, 0, 0}, 30.0f, PoseKind::Left),
                                     pose(3, walker, {0, 0, 0}, 11.0f, PoseKind::Published, 3),
                                     pose(3, creeper, {0, 0, 0}, 20.1f, PoseKind::Published),
                                     pose(4, walker, {0, 0, 0}, 11.5f, PoseKind::Published, 4)};
  ASSERT_EQ(records.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(records[i].tick, want[i].tick) << i;
    EXPECT_EQ(records[i].id, want[i].id) << i;
    EXPECT_EQ(records[i].kind, want[i].kind) << i;
    EXPECT_EQ(records[i].chunk, want[i].chunk) << i;
    // Repeated float additions such as 20 + 0.05 + 0.05 need not land exactly on the literal 20.1,
    // so x is compared with a tolerance of a few units in the last place.
    EXPECT_FLOAT_EQ(records[i].local[0], want[i].local[0]) << i;
    EXPECT_EQ(records[i].anim, want[i].anim) << i;
  }

  // A trace read while it is written may end within a record: the whole ones are read.
  auto bytes = read_bytes(dir.path() / "poses.bin");
  // Cutting five bytes leaves the last record incomplete. The decoder drops that one and still
  // returns the seven before it.
  bytes.resize(bytes.size() - 5);
  EXPECT_EQ(decode_pose_records(bytes).size(), want.size() - 1);
  EXPECT_TRUE(decode_pose_records({}).empty());
}

TEST(PoseTrace, ABudgetedViewerIsSentThePosesInForceAtItsTick) {
  // 40 walkers at different speeds; a viewer sent 4 moves a tick is behind most of them, yet
  // every move it gets carries the pose the trace holds in force at that tick.
  ostrel_core::test::TempDir dir;
  auto trace = PoseTrace::create((dir.path() / "poses.bin").string());
  ASSERT_TRUE(trace);
  Entities store;
  std::vector<EntityId> ids;
  // The walkers are spread over six chunks, x from 0 to 2 and z from 0 to 1, all within the
  // viewer's radius of 4.
  for (int i = 0; i < 40; ++i) ids.push_back(store.spawn(at({i % 3, 0, i / 20}, 1.0f + i)));
  const auto in_o = [](EntityId) -> std::optional<std::string_view> { return std::string_view("o"); };
  const std::vector<std::pair<std::string, ChunkPos>> players{{"o", {0, 0, 0}}};
  replicate::Scene scene;
  replicate::Tracker viewer;
  replicate::View view;
  view.centre = {0, 0, 0};
  view.radius = 4;
  view.vertical = 2;
  view.moves = 4;
  view.spawn_ids_only = true;
  std::vector<std::pair<std::uint64_t, replicate::Delta>> sent;
  for (std::uint64_t tick = 1; tick <= 30; ++tick) {
    // The first walker gains 0.01 a tick and the last 0.4, so slow ones are published now and then
    // while fast ones are published again and again.
    for (std::size_t i = 0; i < ids.size(); ++i)
      store.get_mut(ids[i])->transform.local[1] += 0.01f * static_cast<float>(i + 1);
    scene.refresh(store, in_o);
    // Scene, trace and viewer have to run in this order within a tick, so that the trace and the
    // viewer see the same publication.
    trace->tick(tick, scene, store, players);
    for (const replicate::Delta& d : viewer.update(scene, view, "o").moves) sent.emplace_back(tick, d);
  }
  // Four moves over 30 ticks allow at most 120. The lower bound keeps the loop below from passing
  // with hardly anything to check.
  ASSERT_GT(sent.size(), 60u);
  trace->flush();
  const auto records = decode_pose_records(read_bytes(dir.path() / "poses.bin"));
  for (const auto& [tick, d] : sent) {
    // The viewer lags, so a move may carry a pose published on an earlier tick. The lookup
    // therefore asks for the record in force and not for one made on that very tick.
    const PoseRecord* r = in_force(records, d.id.value, tick);
    ASSERT_NE(r, nullptr) << tick;
    EXPECT_EQ(r->kind, PoseKind::Published) << tick;
    EXPECT_EQ(r->chunk, d.chunk) << tick;
    EXPECT_EQ(r->local, d.local) << tick;
  }
}

// Sets OSTREL_TRACE_POSES for one scope.
class PoseVariable {
 public:
  // The last argument makes setenv replace a value already present in the environment.
  explicit PoseVariable(const std::string& value) { setenv("OSTREL_TRACE_POSES", value.c_str(), 1); }
  // Removes the variable and does not bring back an earlier value, so code after the scope runs
  // with it unset.
  ~PoseVariable() { unsetenv("OSTREL_TRACE_POSES"); }
};

TEST(PoseTrace, TheTickTracesWhatItsUpdatesCarryUnderTheirStamps) {
  ostrel_core::test::TempDir dir;
  const auto path = dir.path() / "poses.bin";
  test::plain_logs();
  std::vector<ostrel_core::proto::server::EntityMoves> moves;
  std::uint64_t marker = 0;
  {
    // Declared before the harness, so the variable is set while the harness is built and is
    // removed only after the harness is destroyed.
    PoseVariable var(path.string());
    test::TickHarness h;
    ASSERT_NE(h.sim().books.poses, nullptr);
    const auto ann = test::player(1);
    h.hub().add_player(ann, {0, 1, 0});
    {
      // The write access ends with this inner block, before the first tick runs.
      auto pop = h.sim().world_side.population->write();
      ASSERT_TRUE(pop);
      Entity e = at({1, 0, 0}, 8.0f);
      e.source = "zoo";
      marker = (*pop)->spawn(std::move(e)).value;
    }
    for (std::uint64_t tick = 1; tick <= 6; ++tick) {
      // Adding 0 on ticks 3 and 6 leaves the marker where it is. `pop` lives only for this
      // statement and is released before the tick.
      if (auto pop = h.sim().world_side.population->write())
        (*pop)->get_mut(EntityId{marker})->transform.local[0] += tick % 3 == 0 ? 0.0f : 1.0f;
      h.tick(tick);
      for (const auto& f : h.hub().take_entity_messages(ann)) {
        // Messages that do not decode as EntityMoves are skipped.
        if (auto m = ostrel_core::proto::decode_server_as<ostrel_core::proto::server::EntityMoves>(f))
          moves.push_back(*m);
      }
    }
    // Records may still be buffered, and the file is read after the harness is gone, so they are
    // written out here.
    h.sim().books.poses->flush();
  }
  const auto records = decode_pose_records(read_bytes(path));
  // The marker stands still on ticks 3 and 6: no move, no record.
  std::vector<std::uint64_t> traced, sent;
  for (const PoseRecord& r : records) {
    if (r.id == marker && r.kind == PoseKind::Published) traced.push_back(r.tick);
  }
  for (const auto& m : moves) {
    for (const auto& d : m.moves) {
      if (d.id != marker) continue;
      sent.push_back(m.tick);
      const PoseRecord* r = in_force(records, marker, m.tick);
      ASSERT_NE(r, nullptr);
      // Stricter than being in force: the record must come from the very tick the message is
      // stamped with.
      EXPECT_EQ(r->tick, m.tick);
      EXPECT_EQ(r->chunk, d.chunk);
      EXPECT_EQ(r->local, d.local);
    }
  }
  // The marker also moves on tick 1, but that is where it first appears, so its record there is
  // not of kind Published.
  EXPECT_EQ(traced, (std::vector<std::uint64_t>{2, 4, 5}));
  EXPECT_EQ(sent, traced);

  // The variable was removed at the end of the block above, and a harness built without it has no
  // trace.
  test::TickHarness off;
  EXPECT_EQ(off.sim().books.poses, nullptr);
}

}  // namespace
}  // namespace ostrel_server::sim
