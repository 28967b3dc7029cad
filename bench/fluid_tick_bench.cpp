// The fluid and unload phases' figures: an even tick's fluid step and relight over a settled
// domain of 64 chunks half full of water; and one unload of 32 chunks holding 4 entities each,
// their entities written in one call.

#include <benchmark/benchmark.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "fluid/ponds.hpp"
#include "hub/hub.hpp"
#include "scratch.hpp"
#include "sim/fluid_phase.hpp"
#include "sim/relight.hpp"
#include "sim/setup.hpp"
#include "sim/tick.hpp"
#include "sim/unload.hpp"
#include "sim_fixture.hpp"
#include "world/world.hpp"

namespace {

namespace sim = ostrel_server::sim;
namespace world = ostrel_server::world;
using ostrel_core::chunk::Chunk;
using ostrel_core::coords::ChunkPos;
using ostrel_core::coords::LocalPos;
using ostrel_core::fluid::Fluid;

constexpr ostrel_core::material::MaterialId kFluidTickBenchStone = 2;

const ostrel_core::clock::Clock& kFluidTickBenchClock = ostrel_core::clock::steady();

ostrel_core::fluid::Fluids fluid_tick_water() {
  ostrel_core::fluid::Fluids fluids;
  ostrel_core::fluid::Registered r;
  r.name = "b:water";
  (void)fluids.register_fluid(r);
  return fluids;
}

// Stone in the lower eight rows, air above.
Chunk half_stone(ChunkPos pos) {
  Chunk c = Chunk::filled(pos, ostrel_core::material::kAir);
  for (std::uint8_t x = 0; x < 16; ++x)
    for (std::uint8_t y = 0; y < 8; ++y)
      for (std::uint8_t z = 0; z < 16; ++z)
        c.set_block_local({x, y, z}, ostrel_core::block::BlockValue::whole(kFluidTickBenchStone));
  return c;
}

// Water at level 27 in the upper eight rows.
world::FluidLayer upper_water() {
  std::vector<Fluid> states(4096);
  for (std::uint16_t i = 0; i < states.size(); ++i) {
    if (LocalPos::from_index(i).y >= 8) states[i] = Fluid::of(1, 27);
  }
  return world::FluidLayer::from_blocks(states);
}

void BM_SettledFluidDomainEvenTick(benchmark::State& state) {
  ostrel_bench::Scratch dir;
  auto s = ostrel_bench::make_sim(dir, {"b:stone"}, {}, std::nullopt, fluid_tick_water());
  auto taken = s ? sim::take_world(*s) : std::nullopt;
  if (!taken) {
    state.SkipWithError("could not set up the simulation");
    return;
  }
  world::World& w = *taken;
  sim::TickState ts;
  ts.source = sim::chunk_source(*s);
  for (std::int32_t x = 0; x < 8; ++x) {
    for (std::int32_t z = 0; z < 8; ++z) {
      const ChunkPos pos{x, 0, z};
      (void)w.adopt_generated("overworld", pos, half_stone(pos), {});
    }
  }
  {
    auto ponds = s->ponds->write();
    for (const ChunkPos pos : w.resident_positions("overworld"))
      (*ponds)->of("overworld").chunk_loaded(pos, upper_water(), "overworld", w);
  }
  std::uint64_t tick = 0;
  for (int i = 0; i < 8; ++i, tick += 2)
    sim::run_fluids(*s, ts, w, tick, kFluidTickBenchClock);  // anything awake settles
  std::size_t awake = 0;
  for (auto _ : state) {
    s->phases.begin(kFluidTickBenchClock.now());
    ts.edited.clear();
    sim::run_fluids(*s, ts, w, tick, kFluidTickBenchClock);
    sim::relight_edits(*s, ts, w, kFluidTickBenchClock);
    tick += 2;
  }
  {
    auto ponds = s->ponds->read();
    awake = (*ponds)->find("overworld")->solver().idle() ? 0 : 1;
  }
  state.counters["awake"] = static_cast<double>(awake);
  sim::put_world(*s, std::move(w));
}
BENCHMARK(BM_SettledFluidDomainEvenTick)->Unit(benchmark::kMicrosecond);

void BM_UnloadThirtyTwoChunksWithEntities(benchmark::State& state) {
  ostrel_bench::Scratch dir;
  auto s = ostrel_bench::make_sim(dir, {"b:stone"});
  auto taken = s ? sim::take_world(*s) : std::nullopt;
  if (!taken) {
    state.SkipWithError("could not set up the simulation");
    return;
  }
  world::World& w = *taken;
  sim::TickState ts;
  std::size_t left = 0;
  for (auto _ : state) {
    state.PauseTiming();
    for (std::int32_t x = 0; x < 32; ++x) {
      const ChunkPos pos{x, 0, 0};
      (void)w.adopt_generated("overworld", pos, Chunk::filled(pos, kFluidTickBenchStone), {});
    }
    (void)w.save_dirty_within(std::chrono::seconds(5));
    {
      auto pop = s->population->write();
      for (std::int32_t x = 0; x < 32; ++x) {
        const ChunkPos pos{x, 0, 0};
        (*pop)->chunk_loaded("overworld", pos, {});
        for (int i = 0; i < 4; ++i) {
          ostrel_core::ent::Entity e;
          e.transform.chunk = pos;
          e.transform.local = {4.0f * static_cast<float>(i), 8.0f, 8.0f};
          e.source = "b";
          (*pop)->spawn(e);
        }
      }
    }
    state.ResumeTiming();
    sim::unload_chunks(*s, ts, w, 20);
    state.PauseTiming();
    left += w.resident_positions("overworld").size();
    state.ResumeTiming();
  }
  state.counters["left"] = static_cast<double>(left);
  sim::put_world(*s, std::move(w));
}
BENCHMARK(BM_UnloadThirtyTwoChunksWithEntities)->Unit(benchmark::kMillisecond);

}  // namespace
