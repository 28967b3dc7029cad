// Entity replication to a crowd: N players standing in the four chunks around the spawn, each
// one a viewer of all the others, with a given share of the bodies jostled a little every tick,
// as crowd separation does in a crowd that never settles: each pose differs from the tick
// before's, and a move is due every few ticks. The outboxes are drained outside the timing;
// the counters give what a tick queued for all players.
// The third argument is the helper threads that share the trackers' comparisons.
//
//   ostrel_bench --benchmark_filter=BM_ReplicateCrowd

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "hub/hub.hpp"
#include "scratch.hpp"
#include "sim/fan_out.hpp"
#include "sim/replication.hpp"
#include "sim/setup.hpp"
#include "sim/tick.hpp"
#include "sim_fixture.hpp"

namespace {

namespace sim = ostrel_server::sim;
using ostrel_core::identity::PlayerUuid;

PlayerUuid crowd_player(int i) {
  PlayerUuid p;
  p.bytes.fill(0);
  p.bytes[29] = 1;
  p.bytes[30] = static_cast<std::uint8_t>(i / 256);
  p.bytes[31] = static_cast<std::uint8_t>(i % 256);
  return p;
}

// A spread of positions over the 2 x 2 chunks at the spawn that repeats nowhere.
ostrel_core::ent::component::Transform crowd_place(int i) {
  ostrel_core::ent::component::Transform t;
  t.chunk = {i % 2, 0, (i / 2) % 2};
  const auto h = static_cast<std::uint32_t>(i) * 2654435761u;
  t.local = {static_cast<float>(h % 4600) / 100.0f + 1.0f, 3.0f,
             static_cast<float>((h >> 13) % 4600) / 100.0f + 1.0f};
  t.yaw = static_cast<float>(i % 628) / 100.0f;
  return t;
}

// Player i joins with its body at its crowd place.
void join_crowd(sim::Sim& s, int i) {
  const auto t = crowd_place(i);
  s.hub->add_player(crowd_player(i), {t.chunk.x * 16 + 8, 1, t.chunk.z * 16 + 8});
  if (auto pop = s.world_side.population->write()) (void)(*pop)->sync_player(crowd_player(i), t, {}, 0, {});
}

// A simulation with `helpers` fan-out helpers and `players` players in the crowd.
auto crowd_sim(ostrel_bench::Scratch& dir, int players, std::size_t helpers) {
  auto s = ostrel_bench::make_sim(dir, {"b:stone"});
  if (!s) return s;
  s->fan_out = std::make_unique<sim::FanOut>(helpers);
  // In an order unlike the ids' (7919 is a prime no count here shares a factor with), as players
  // join a server: what the hub keeps per player lies in memory in the order of the joins.
  for (int k = 0; k < players; ++k) join_crowd(*s, static_cast<int>((static_cast<long>(k) * 7919) % players));
  return s;
}

// Arguments: players, the percentage of bodies jostled each tick, helpers.
void BM_ReplicateCrowd(benchmark::State& state) {
  const int players = static_cast<int>(state.range(0));
  const int moving = static_cast<int>(state.range(1));
  ostrel_bench::Scratch dir;
  auto s = crowd_sim(dir, players, static_cast<std::size_t>(state.range(2)));
  if (!s) {
    state.SkipWithError("could not set up the simulation");
    return;
  }
  sim::TickState ts;
  std::uint64_t tick = 1;
  const auto drain = [&] {
    std::size_t bytes = 0;
    for (int i = 0; i < players; ++i) {
      for (const auto& frame : s->hub->take_entity_messages(crowd_player(i))) bytes += frame.size();
    }
    return bytes;
  };
  // Everyone spawned to everyone: the spawns of a tick are limited.
  for (int i = 0; i <= players / static_cast<int>(sim::kSpawnsPerViewer) + 1; ++i) {
    sim::replicate_entities(s->world_side, s->books, *s->hub, s->fan_out.get(), ts, tick++);
    (void)drain();
  }

  std::size_t bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    bytes += drain();
    if (auto pop = s->world_side.population->write()) {
      for (int i = 0; i < players; ++i) {
        if ((i * 7919) % 100 >= moving) continue;
        // Each body's own sawtooth: a 48th of a cell a tick (a move due every fourth tick or
        // so), back after 24.
        auto t = crowd_place(i);
        t.local[0] += static_cast<float>((tick + static_cast<std::uint64_t>(i)) % 24) / 48.0f;
        (void)(*pop)->sync_player(crowd_player(i), t, {}, 0, {});
      }
    }
    state.ResumeTiming();
    sim::replicate_entities(s->world_side, s->books, *s->hub, s->fan_out.get(), ts, tick++);
  }
  bytes += drain();
  state.counters["bytes_per_tick"] = static_cast<double>(bytes) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_ReplicateCrowd)
    ->Args({300, 100, 0})
    ->Args({500, 100, 0})
    ->Args({1000, 100, 0})
    ->Args({1000, 10, 0})
    ->Args({1000, 0, 0})
    ->Args({1000, 100, 3})
    ->Args({1000, 10, 3})
    ->Unit(benchmark::kMillisecond);

// A standing crowd beside a churn of short-lived entities: `churn` new ones a tick at the spawn,
// each gone `life` ticks later, as a mod's projectiles or effects. Every viewer is owed more
// spawns than it is sent, and the rest wait. Arguments: players, new entities a tick, helpers.
void BM_ReplicateCrowdChurn(benchmark::State& state) {
  const int players = static_cast<int>(state.range(0));
  const int churn = static_cast<int>(state.range(1));
  constexpr std::size_t kLife = 10;
  ostrel_bench::Scratch dir;
  auto s = crowd_sim(dir, players, static_cast<std::size_t>(state.range(2)));
  if (!s) {
    state.SkipWithError("could not set up the simulation");
    return;
  }
  sim::TickState ts;
  std::uint64_t tick = 1;
  std::vector<std::vector<ostrel_core::ent::EntityId>> alive(kLife);
  const auto turn = [&] {
    auto pop = s->world_side.population->write();
    if (!pop) return;
    auto& dying = alive[tick % kLife];
    for (const auto id : dying) (void)(*pop)->despawn(id);
    dying.clear();
    for (int k = 0; k < churn; ++k) {
      ostrel_core::ent::Entity e;
      const auto h = static_cast<std::uint32_t>(tick * 7919 + static_cast<std::uint64_t>(k)) * 2654435761u;
      e.transform.chunk = {static_cast<int>(h % 2), 0, static_cast<int>((h >> 1) % 2)};
      e.transform.local = {static_cast<float>((h >> 2) % 46) + 1.0f, 4.0f,
                           static_cast<float>((h >> 9) % 46) + 1.0f};
      e.source = "churn";
      dying.push_back((*pop)->spawn(std::move(e)));
    }
  };
  const auto drain = [&] {
    for (int i = 0; i < players; ++i) (void)s->hub->take_entity_messages(crowd_player(i));
  };
  // Everyone spawned to everyone, and the churn under way.
  for (int i = 0; i <= players / static_cast<int>(sim::kSpawnsPerViewer) + static_cast<int>(kLife); ++i) {
    turn();
    sim::replicate_entities(s->world_side, s->books, *s->hub, s->fan_out.get(), ts, tick++);
    drain();
  }
  for (auto _ : state) {
    state.PauseTiming();
    drain();
    turn();
    state.ResumeTiming();
    sim::replicate_entities(s->world_side, s->books, *s->hub, s->fan_out.get(), ts, tick++);
  }
}
BENCHMARK(BM_ReplicateCrowdChurn)->Args({1000, 200, 0})->Args({1000, 200, 3})->Unit(benchmark::kMillisecond);

// The tick after a crowd logged in: every player's tracker is new, so each viewer is sent its
// first kSpawnsPerViewer spawns at once (the scene stays). Arguments: players, helpers.
void BM_ReplicateCrowdArrival(benchmark::State& state) {
  const int players = static_cast<int>(state.range(0));
  ostrel_bench::Scratch dir;
  auto s = crowd_sim(dir, players, static_cast<std::size_t>(state.range(1)));
  if (!s) {
    state.SkipWithError("could not set up the simulation");
    return;
  }
  sim::TickState ts;
  std::uint64_t tick = 1;
  std::size_t spawns = 0;
  for (auto _ : state) {
    state.PauseTiming();
    for (int i = 0; i < players; ++i) (void)s->hub->take_entity_messages(crowd_player(i));
    ts.roster.trackers.clear();
    state.ResumeTiming();
    sim::replicate_entities(s->world_side, s->books, *s->hub, s->fan_out.get(), ts, tick++);
    state.PauseTiming();
    for (const auto& [id, tracker] : ts.roster.trackers) spawns += tracker->size();
    state.ResumeTiming();
  }
  state.counters["spawns_per_tick"] = static_cast<double>(spawns) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_ReplicateCrowdArrival)->Args({1000, 0})->Args({1000, 3})->Unit(benchmark::kMillisecond);

// A crowd logging in: N players join, `per_tick` a tick, each tick replicated, so that every
// viewer's lists grow a little every tick (the tick after the last join included). Time per
// login, over all those ticks. Arguments: players, joins a tick, helpers.
void BM_ReplicateCrowdLogins(benchmark::State& state) {
  const int players = static_cast<int>(state.range(0));
  const int per_tick = static_cast<int>(state.range(1));
  std::uint64_t ticks = 0;
  for (auto _ : state) {
    state.PauseTiming();
    ostrel_bench::Scratch dir;
    auto s = crowd_sim(dir, 0, static_cast<std::size_t>(state.range(2)));
    if (!s) {
      state.SkipWithError("could not set up the simulation");
      return;
    }
    sim::TickState ts;
    std::uint64_t tick = 1;
    for (int joined = 0; joined < players + per_tick; joined += per_tick) {
      for (int i = joined; i < std::min(players, joined + per_tick); ++i) join_crowd(*s, i);
      state.ResumeTiming();
      sim::replicate_entities(s->world_side, s->books, *s->hub, s->fan_out.get(), ts, tick++);
      state.PauseTiming();
      ++ticks;
      for (int i = 0; i < std::min(players, joined + per_tick); ++i)
        (void)s->hub->take_entity_messages(crowd_player(i));
    }
    state.ResumeTiming();
  }
  state.counters["ticks"] = static_cast<double>(ticks) / static_cast<double>(state.iterations());
  state.SetItemsProcessed(state.iterations() * players);
}
BENCHMARK(BM_ReplicateCrowdLogins)->Args({1000, 22, 0})->Args({1000, 22, 3})->Unit(benchmark::kMillisecond);

}  // namespace
