// The players and entities phases at scale: the players phase (bodies, then joins and leaves) with
// 100 players standing on a 10 x 10 grid of chunks; and entity replication to those 100 viewers
// of 1,000 entities, all in every viewer's view, standing still (argument 0) or each moving every
// tick (argument 1: 100,000 deltas a tick); the outboxes are drained outside the timing.

#include <benchmark/benchmark.h>

#include <chrono>
#include <optional>
#include <string>

#include "hub/hub.hpp"
#include "persist/sqlite.hpp"
#include "persist/world_db.hpp"
#include "scratch.hpp"
#include "sim/bodies.hpp"
#include "sim/entity_phase.hpp"
#include "sim/joins.hpp"
#include "sim/replication.hpp"
#include "sim/setup.hpp"
#include "sim/tick.hpp"
#include "sim_fixture.hpp"
#include "world/chunk.hpp"
#include "world/material.hpp"
#include "world/world.hpp"

namespace {

namespace sim = ostrel_server::sim;
namespace world = ostrel_server::world;
using ostrel_core::identity::PlayerUuid;

constexpr ostrel_core::material::MaterialId kPlayersBenchStone = 2;
constexpr int kSide = 10;

std::optional<sim::Sim> players_bench_sim(const ostrel_bench::Scratch& dir) {
  return ostrel_bench::make_sim(dir, {"b:stone"});
}

PlayerUuid players_bench_player(int i) {
  PlayerUuid p;
  p.bytes.fill(0);
  p.bytes[30] = static_cast<std::uint8_t>(i / 256);
  p.bytes[31] = static_cast<std::uint8_t>(i % 256);
  return p;
}

// Air over stone on a `side` x `side` grid, one player standing in each chunk (or all in the first
// one when not `spread`), the world out of its slot.
bool populate(sim::Sim& s, world::World& w, bool spread = true, int side = kSide) {
  for (int x = -1; x <= side; ++x) {
    for (int z = -1; z <= side; ++z) {
      for (int y = -1; y <= 1; ++y) {
        const ostrel_core::coords::ChunkPos pos{x, y, z};
        if (!w.adopt_generated("overworld", pos,
                               ostrel_core::chunk::Chunk::filled(pos, y < 0 ? kPlayersBenchStone : 0), {}))
          return false;
      }
    }
  }
  for (int i = 0; i < side * side; ++i) {
    if (spread) {
      s.hub->add_player(players_bench_player(i), {(i % side) * 16 + 7, 0, (i / side) * 16 + 7});
    } else {
      s.hub->add_player(players_bench_player(i), {7, 0, 7});
    }
  }
  return true;
}

// Tick 1's players phase (bodies, then joins) on a tick state over the simulation's chunks:
// every player joined and standing.
void join_everyone(sim::Sim& s, sim::TickState& ts, world::World& w) {
  ts.source = sim::chunk_source(s.script_side);
  sim::move_bodies(s.world_side, s.books, *s.hub, ts, w, 1);
  sim::join_and_leave(s.world_side, s.script_side, s.books, *s.hub, *s.clock, ts, w, 1);
}

// The players phase with 100 players (argument 10) or 1,024 (argument 32), one to a chunk.
void BM_PlayersPhase(benchmark::State& state) {
  ostrel_bench::Scratch dir;
  auto s = players_bench_sim(dir);
  auto w = s ? sim::take_world(*s) : std::nullopt;
  if (!w || !populate(*s, *w, true, static_cast<int>(state.range(0)))) {
    state.SkipWithError("could not set up the simulation");
    return;
  }
  sim::TickState ts;
  ts.source = sim::chunk_source(s->script_side);
  std::uint64_t tick = 1;
  for (; tick < 40; ++tick) {  // joined and standing
    sim::move_bodies(s->world_side, s->books, *s->hub, ts, *w, tick);
    sim::join_and_leave(s->world_side, s->script_side, s->books, *s->hub, *s->clock, ts, *w, tick);
  }
  for (auto _ : state) {
    sim::move_bodies(s->world_side, s->books, *s->hub, ts, *w, tick);
    sim::join_and_leave(s->world_side, s->script_side, s->books, *s->hub, *s->clock, ts, *w, tick);
    ++tick;
    if (tick % 40 == 0) ++tick;  // no periodic inventory retry
  }
  sim::put_world(*s, std::move(*w));
}
BENCHMARK(BM_PlayersPhase)->Arg(10)->Arg(32)->Unit(benchmark::kMicrosecond);

void BM_ReplicateThousandEntitiesToHundredViewers(benchmark::State& state) {
  ostrel_bench::Scratch dir;
  auto s = players_bench_sim(dir);
  auto w = s ? sim::take_world(*s) : std::nullopt;
  if (!w || !populate(*s, *w)) {
    state.SkipWithError("could not set up the simulation");
    return;
  }
  sim::TickState ts;
  join_everyone(*s, ts, *w);
  std::vector<ostrel_core::ent::EntityId> ids;
  if (auto pop = s->world_side.population->write()) {
    for (int i = 0; i < 1000; ++i) {
      ostrel_core::ent::Entity e;
      e.transform.chunk = {i % kSide, 0, (i / kSide) % kSide};
      e.transform.local = {static_cast<float>(i % 40) + 4.0f, 3.0f, 24.0f};
      e.source = "zoo";
      ids.push_back((*pop)->spawn(std::move(e)));
    }
  }
  std::uint64_t tick = 2;
  float step = state.range(0) != 0 ? 0.25f : 0.0f;
  for (auto _ : state) {
    state.PauseTiming();
    if (auto pop = s->world_side.population->write(); pop && step != 0.0f) {
      for (const auto id : ids) (*pop)->get_mut(id)->transform.local[0] += step;
    }
    step = -step;
    for (int i = 0; i < kSide * kSide; ++i) (void)s->hub->take_entity_messages(players_bench_player(i));
    state.ResumeTiming();
    sim::replicate_entities(s->world_side, s->books, *s->hub, s->fan_out.get(), ts, tick++);
  }
  sim::put_world(*s, std::move(*w));
}
BENCHMARK(BM_ReplicateThousandEntitiesToHundredViewers)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// The entities phase (steppers, movement, replication) of the tick in which 100 players' bodies
// appear: all at one spawn (argument 0), so each is shown the other 99, or one to a chunk of the
// grid (argument 1). A fresh world for every iteration, made outside the timing (manual time);
// the counters split the phase into the steppers and movement, and replication, and give the
// bytes of entity messages queued.
void BM_JoinTickHundredPlayers(benchmark::State& state) {
  const bool spread = state.range(0) != 0;
  std::size_t spawned = 0;
  std::size_t bytes = 0;
  double step_ms = 0.0;
  double replicate_ms = 0.0;
  for (auto _ : state) {
    ostrel_bench::Scratch dir;
    auto s = players_bench_sim(dir);
    auto w = s ? sim::take_world(*s) : std::nullopt;
    if (!w || !populate(*s, *w, spread)) {
      state.SkipWithError("could not set up the simulation");
      return;
    }
    sim::TickState ts;
    join_everyone(*s, ts, *w);
    const auto start = std::chrono::steady_clock::now();
    sim::step_entities(s->world_side, s->script_side, s->books, ts, *w);
    const auto stepped = std::chrono::steady_clock::now();
    sim::replicate_entities(s->world_side, s->books, *s->hub, s->fan_out.get(), ts, 1);
    const auto replicated = std::chrono::steady_clock::now();
    state.SetIterationTime(std::chrono::duration<double>(replicated - start).count());
    step_ms += std::chrono::duration<double, std::milli>(stepped - start).count();
    replicate_ms += std::chrono::duration<double, std::milli>(replicated - stepped).count();
    for (int i = 0; i < kSide * kSide; ++i) {
      for (const auto& frame : s->hub->take_entity_messages(players_bench_player(i))) {
        ++spawned;
        bytes += frame.size();
      }
    }
    sim::put_world(*s, std::move(*w));
  }
  if (spawned == 0) state.SkipWithError("nothing was replicated");
  const auto n = static_cast<double>(state.iterations());
  state.counters["step_ms"] = step_ms / n;
  state.counters["replicate_ms"] = replicate_ms / n;
  state.counters["messages"] = static_cast<double>(spawned) / n;
  state.counters["bytes"] = static_cast<double>(bytes) / n;
}
BENCHMARK(BM_JoinTickHundredPlayers)
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20);

}  // namespace
