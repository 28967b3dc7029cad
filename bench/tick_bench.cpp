// The tick body's figures: an idle tick of a world without players or mods; a tick applying
// 1,000 queued seeds (whole blocks over 8 resident chunks); and the chunk save of 100 dirty
// chunks in 4 domains against the tick's 8 ms budget.

#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <optional>
#include <string>

#include "hub/hub.hpp"
#include "hub/init.hpp"
#include "persist/sqlite.hpp"
#include "persist/world_db.hpp"
#include "scratch.hpp"
#include "sim/setup.hpp"
#include "sim/tick.hpp"
#include "sim_fixture.hpp"
#include "world/material.hpp"
#include "world/world.hpp"

namespace {

namespace sim = ostrel_server::sim;
namespace world = ostrel_server::world;
namespace edit = ostrel_core::proto::edit;
namespace seed = ostrel_server::transport::endpoint::seed;

constexpr ostrel_core::material::MaterialId kTickBenchStone = 2;
constexpr ostrel_core::material::MaterialId kTickBenchDirt = 3;

std::optional<sim::Sim> tick_bench_sim(const ostrel_bench::Scratch& dir) {
  ostrel_server::transport::endpoint::HubInit init;
  init.day_length = 24000;
  return ostrel_bench::make_sim(dir, {"b:stone", "b:dirt"}, std::move(init));
}

// Ticks in order from 1, the periodic saves of an idle world included.
void BM_IdleTick(benchmark::State& state) {
  ostrel_bench::Scratch dir;
  auto s = tick_bench_sim(dir);
  if (!s) {
    state.SkipWithError("could not set up the simulation");
    return;
  }
  const sim::Ticker tick;
  std::uint64_t n = 1;
  for (auto _ : state) tick(*s, n++);
}
BENCHMARK(BM_IdleTick)->Unit(benchmark::kMicrosecond);

// 1,000 whole-block seeds, alternating stone and dirt, on ticks that do not save.
void BM_TickWithThousandSeeds(benchmark::State& state) {
  ostrel_bench::Scratch dir;
  auto s = tick_bench_sim(dir);
  if (!s) {
    state.SkipWithError("could not set up the simulation");
    return;
  }
  const sim::Ticker tick;
  std::uint64_t n = 1;
  for (auto _ : state) {
    state.PauseTiming();
    if (n % sim::kTicksBetweenSaves == 0) ++n;
    const auto material = n % 2 == 0 ? kTickBenchStone : kTickBenchDirt;
    for (std::int32_t i = 0; i < 1000; ++i) {
      (void)s->hub->queue_seed("overworld", seed::Whole{material, {i % 32, (i / 32) % 16, i / 512}});
    }
    state.ResumeTiming();
    tick(*s, n++);
  }
}
BENCHMARK(BM_TickWithThousandSeeds)->Unit(benchmark::kMillisecond);

// One chunk save with the tick's budget; the counters say how many it wrote and left.
void BM_SaveHundredDirtyChunks(benchmark::State& state) {
  ostrel_bench::Scratch dir;
  auto s = tick_bench_sim(dir);
  if (!s) {
    state.SkipWithError("could not set up the simulation");
    return;
  }
  auto slot = s->world()->lock();
  world::World& w = ***slot;
  world::Generator air;
  const std::array<std::string, 4> domains{"overworld", "m:a", "m:b", "m:c"};
  double written = 0;
  double left = 0;
  std::uint16_t round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    ++round;
    for (std::int32_t i = 0; i < 100; ++i) {
      const auto& domain = domains[static_cast<std::size_t>(i) % domains.size()];
      const auto material = round % 2 == 0 ? kTickBenchStone : kTickBenchDirt;
      (void)w.apply(domain, edit::Set{{(i / 4) * 16, 0, 0}, material}, air);
    }
    state.ResumeTiming();
    const auto saved = w.save_dirty_within(sim::kChunkSaveBudget);
    state.PauseTiming();
    written += static_cast<double>(saved.written);
    left += static_cast<double>(saved.left);
    while (w.save_dirty_within(std::chrono::nanoseconds::max()).left != 0) {
    }
    w.calls().take();
    state.ResumeTiming();
  }
  state.counters["written"] = benchmark::Counter(written, benchmark::Counter::kAvgIterations);
  state.counters["left"] = benchmark::Counter(left, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_SaveHundredDirtyChunks)->Unit(benchmark::kMillisecond);

}  // namespace
