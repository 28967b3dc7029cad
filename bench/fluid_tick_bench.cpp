// The fluid and unload phases' figures: an even tick's fluid step and relight over a settled
// domain of 64 chunks half full of water; 4,000 pours into as many stored chunks out of memory,
// taken in by the even ticks under the step's budget; and one unload of 32 chunks holding 4
// entities each, their entities written in one call.

#include <benchmark/benchmark.h>

#include <time.h>

#include <algorithm>
#include <chrono>
#include <functional>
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
  ts.source = sim::chunk_source(s->script_side);
  for (std::int32_t x = 0; x < 8; ++x) {
    for (std::int32_t z = 0; z < 8; ++z) {
      const ChunkPos pos{x, 0, z};
      (void)w.adopt_generated("overworld", pos, half_stone(pos), {});
    }
  }
  {
    auto ponds = s->world_side.ponds->write();
    for (const ChunkPos pos : w.resident_positions("overworld"))
      (*ponds)->of("overworld").chunk_loaded(pos, upper_water(), "overworld", w);
  }
  std::uint64_t tick = 0;
  for (int i = 0; i < 8; ++i, tick += 2)
    sim::run_fluids(s->world_side, s->script_side, s->books, *s->hub, ts, w, tick,
                    kFluidTickBenchClock);  // anything awake settles
  std::size_t awake = 0;
  for (auto _ : state) {
    s->books.phases.begin(kFluidTickBenchClock.now());
    ts.edited.clear();
    sim::run_fluids(s->world_side, s->script_side, s->books, *s->hub, ts, w, tick, kFluidTickBenchClock);
    sim::relight_edits(s->world_side, s->books, *s->hub, ts, w, kFluidTickBenchClock);
    tick += 2;
  }
  {
    auto ponds = s->world_side.ponds->read();
    awake = (*ponds)->find("overworld")->solver().idle() ? 0 : 1;
  }
  state.counters["awake"] = static_cast<double>(awake);
  sim::put_world(*s, std::move(w));
}
BENCHMARK(BM_SettledFluidDomainEvenTick)->Unit(benchmark::kMicrosecond);

// The calling thread's CPU time as a clock: time the thread spent off the processor (a machine
// shared with other builds) is not counted, so a budget kept on it shows what the take-in itself
// spends.
class ThreadCpuClock final : public ostrel_core::clock::Clock {
 public:
  ostrel_core::clock::Instant now() const override {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return ostrel_core::clock::Instant(std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec));
  }
  void sleep_until(ostrel_core::clock::Instant) const override {}
  std::optional<std::chrono::steady_clock::time_point> on_steady(ostrel_core::clock::Instant) const override {
    return std::nullopt;
  }
  ostrel_core::clock::StepWatch on_step(std::function<void()>) const override { return {}; }
};

// 4,000 pours, one into each of 4,000 stored chunks out of memory, as a mod pouring from one hook
// queues them; then even ticks until all are taken in, the tick's budget kept on the wall clock
// (argument 0) or on the thread's CPU time (argument 1), or on a clock that stands still
// (argument 2: no budget, every pour taken in by the first step, as before the budget; its time is
// that one step's). Counters: the even ticks it took, the longest take-in of one tick ("pours"
// of "fluid") in microseconds against the budget, and how many ticks' take-in went past it.
void BM_FourThousandPoursTakenInUnderTheBudget(benchmark::State& state) {
  static const ThreadCpuClock kCpu;
  static const ostrel_core::clock::ManualClock kStanding;
  const ostrel_core::clock::Clock& clock = state.range(0) == 0 ? kFluidTickBenchClock
                                           : state.range(0) == 1
                                               ? static_cast<const ostrel_core::clock::Clock&>(kCpu)
                                               : kStanding;
  constexpr std::int32_t kPours = 4000;
  constexpr std::int32_t kSide = 64;  // chunks a row
  ostrel_bench::Scratch dir;
  auto s = ostrel_bench::make_sim(dir, {"b:stone"}, {}, std::nullopt, fluid_tick_water());
  auto taken = s ? sim::take_world(*s) : std::nullopt;
  if (!taken) {
    state.SkipWithError("could not set up the simulation");
    return;
  }
  world::World& w = *taken;
  sim::TickState ts;
  ts.source = sim::chunk_source(s->script_side);
  const auto chunk_at = [](std::int32_t i) { return ChunkPos{i % kSide, 0, i / kSide}; };
  for (std::int32_t i = 0; i < kPours; ++i) {
    (void)w.adopt_generated("overworld", chunk_at(i), half_stone(chunk_at(i)), {});
  }
  while (!w.space_of("overworld").dirty.empty()) (void)w.save_dirty_within(std::chrono::seconds(5));

  ostrel_server::fluid::Shared access(s->world_side.ponds);
  std::uint64_t tick = 0;
  std::uint64_t even_ticks = 0;
  sim::Nanos longest{};
  std::uint64_t over = 0;
  for (auto _ : state) {
    state.PauseTiming();
    for (std::int32_t i = 0; i < kPours; ++i) (void)w.unload("overworld", chunk_at(i));
    (void)w.take_arrived("overworld");
    {
      auto ponds = s->world_side.ponds->write();
      for (std::int32_t i = 0; i < kPours; ++i) (void)(*ponds)->of("overworld").forget(chunk_at(i));
    }
    for (std::int32_t i = 0; i < kPours; ++i) {
      const ChunkPos c = chunk_at(i);
      (void)access.set_fluid_at("overworld", c.block({8, 12, 8}), Fluid::of(1, 27));
    }
    state.ResumeTiming();
    even_ticks = 0;
    for (;;) {
      {
        auto ponds = s->world_side.ponds->read();
        if ((*ponds)->find("overworld")->waiting_count() == 0) break;
      }
      tick += 2;
      ++even_ticks;
      s->books.phases.begin(clock.now());
      ts.edited.clear();
      sim::run_fluids(s->world_side, s->script_side, s->books, *s->hub, ts, w, tick, clock);
      for (const auto& part : s->books.phases.parts()) {
        if (part.phase != "fluid" || part.part != "pours") continue;
        longest = std::max(longest, part.duration);
        if (part.duration > sim::kPourTakeInBudget) ++over;
      }
      (void)w.take_arrived("overworld");
      state.PauseTiming();
      // The saves of the tick: chunks and fluid written, as the loop would between steps.
      while (!w.space_of("overworld").dirty.empty()) (void)w.save_dirty_within(std::chrono::seconds(5));
      state.ResumeTiming();
    }
  }
  state.counters["even_ticks"] = static_cast<double>(even_ticks);
  state.counters["longest_take_in_us"] = static_cast<double>(longest.count()) / 1000.0;
  state.counters["budget_us"] = static_cast<double>(sim::kPourTakeInBudget.count()) / 1000.0;
  state.counters["ticks_over_budget"] = static_cast<double>(over);
  sim::put_world(*s, std::move(w));
}
BENCHMARK(BM_FourThousandPoursTakenInUnderTheBudget)
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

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
      auto pop = s->world_side.population->write();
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
    sim::unload_chunks(s->world_side, *s->hub, ts, w, 20);
    state.PauseTiming();
    left += w.resident_positions("overworld").size();
    state.ResumeTiming();
  }
  state.counters["left"] = static_cast<double>(left);
  sim::put_world(*s, std::move(w));
}
BENCHMARK(BM_UnloadThirtyTwoChunksWithEntities)->Unit(benchmark::kMillisecond);

}  // namespace
