// Simulation thread figures: the phase profiler's bookkeeping of one tick (15 phases, parts,
// counters and 200 database calls charged, then the ledger), the tick saves of 1,000 chunks'
// entities and fluid over 3 domains, one transaction per domain, and the stop with 4,000 pours
// waiting to be taken in.

#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "allocations.hpp"
#include "base/log.hpp"
#include "fluid/fluid.hpp"
#include "fluid/ponds.hpp"
#include "hub/control.hpp"
#include "persist/sqlite.hpp"
#include "persist/world_db.hpp"
#include "scratch.hpp"
#include "sim/flush.hpp"
#include "sim/profiler.hpp"
#include "sim/saves.hpp"
#include "sim_fixture.hpp"
#include "world/material.hpp"
#include "world/world.hpp"

namespace {

using namespace std::chrono_literals;
using ostrel_server::sim::Phases;
using ostrel_server::sqlclock::Call;

// The order matters: BM_ProfilerTick adds the parts of serving at index 5 and those of fluid at
// index 9, so a phase inserted or moved ahead of either means changing those numbers too.
constexpr std::array<const char*, 15> kPhases{"edits",          "players",       "digging", "placing",
                                              "mods",           "serving",       "light",   "player hooks",
                                              "entities",       "fluid",         "unload",  "save chunks",
                                              "save mod state", "save entities", "saving"};

// All times are made up from the single clock reading t0, so each iteration replays the same tick
// and the loop body reads no clock. Phase i is marked at (i + 1) * 100 us, which puts the last of
// the 15 at 1.5 ms.
void BM_ProfilerTick(benchmark::State& state) {
  const auto t0 = ostrel_core::clock::steady().now();
  std::vector<Call> calls;
  // Calls start 7 us apart, the last at 1,393 us, so the starts fall in the first 14 phases and a
  // 20 us call overlaps the ones after it. Calls 0, 40, 80, 120 and 160 last 6 ms, longer than the
  // whole tick.
  for (int i = 0; i < 200; ++i) calls.push_back({"load chunk", t0 + i * 7us, (i % 40 == 0 ? 6ms : 20us)});
  auto control = ostrel_server::sim::make_control();
  auto phases = Phases::start(t0);
  std::size_t before = 0;
  bool first = true;
  for (auto _ : state) {
    phases.begin(t0);
    for (std::size_t i = 0; i < kPhases.size(); ++i) {
      phases.mark(kPhases[i], t0 + (i + 1) * 100us);
      if (i == 5) {
        for (const char* part : {"gen", "relight", "broadcast", "locks", "fluid load"})
          phases.add_part("serving", part, 10us, false);
      }
      if (i == 9) {
        for (const char* part : {"solver", "broadcast", "edits", "hooks", "relight"})
          phases.add_part("fluid", part, 10us, true);
        phases.count("fluid", "active", 12);
        phases.count("fluid", "chunks", 3);
      }
    }
    phases.attribute_sql(calls);
    control->note_phases(phases);
    // The first pass is left out of the count, as it may grow storage that later passes reuse. The
    // counter is the sum over all later iterations, not a figure per iteration, so zero means that
    // none of them allocated.
    if (first) {
      first = false;
      before = ostrel_bench::allocations();
    }
  }
  state.counters["allocs_after_first"] = static_cast<double>(ostrel_bench::allocations() - before);
}
BENCHMARK(BM_ProfilerTick);

// The first 256 indices hold fluid 1 at `level`; the rest keep the vector's default-made Fluid,
// since from_blocks is given all kBlocks entries.
ostrel_core::fluid::layer::FluidLayer pool_layer(std::uint8_t level) {
  std::vector<ostrel_core::fluid::Fluid> blocks(ostrel_core::fluid::layer::kBlocks);
  for (std::size_t i = 0; i < 256; ++i) blocks[i] = ostrel_core::fluid::Fluid::of(1, level);
  return ostrel_core::fluid::layer::FluidLayer::from_blocks(blocks);
}

void BM_SaveThousandChunksInThreeDomains(benchmark::State& state) {
  // Declared before the world so that it is destroyed after it: the open database file lies in
  // this directory.
  ostrel_bench::Scratch dir;
  ostrel_core::material::Registry registry;
  auto conn = ostrel_core::persist::sqlite::Connection::open(dir.path() / "world.sqlite");
  auto db =
      ostrel_core::persist::WorldDb::from_connection(std::move(*conn), dir.path() / "world.sqlite", registry);
  auto world = ostrel_server::world::World::open(std::move(*db), 1, ostrel_core::clock::steady());
  if (!world) {
    state.SkipWithError("could not open the world");
    return;
  }
  // Chunks go round the domains by i % 3: 334 for the overworld, 333 for each of the others.
  // Neighbouring entries differ in domain, so the saves get them interleaved and must group them.
  const std::array<std::string, 3> domains{"overworld", "m:moon", "m:sea"};
  const auto layer = pool_layer(20);
  for (auto _ : state) {
    // Both lists are moved into the saves, so they are built anew here with the clock stopped. The
    // positions stay the same: from the second iteration on, the same chunks are saved again into
    // the same world.
    state.PauseTiming();
    std::vector<ostrel_server::ent::ChunkEntities> entities;
    std::vector<ostrel_server::fluid::DirtyLayer> fluid;
    for (int i = 0; i < 1000; ++i) {
      // The decimal digits of i become the position: i = 234 gives x 4, y 2, z 3. The 1,000
      // positions are therefore distinct and fill a 10 x 10 x 10 cube.
      const ostrel_core::coords::ChunkPos pos{i % 10, i / 100, (i / 10) % 10};
      const std::string& domain = domains[static_cast<std::size_t>(i) % domains.size()];
      ostrel_server::ent::ChunkEntities chunk{domain, pos, {}};
      for (int e = 0; e < 2; ++e) {
        ostrel_core::ent::Entity entity;
        entity.transform.chunk = pos;
        entity.transform.local = {1.0f + e, 2.0f, 3.0f};
        entity.source = "bench";
        chunk.entities.push_back(std::move(entity));
      }
      entities.push_back(std::move(chunk));
      fluid.push_back({domain, pos, layer});
    }
    state.ResumeTiming();
    if (!ostrel_server::sim::save_entities_by_domain(*world, std::move(entities)))
      state.SkipWithError("entities");
    if (!ostrel_server::sim::save_fluid_by_domain(*world, std::move(fluid))) state.SkipWithError("fluid");
  }
  world->calls().take();
}
BENCHMARK(BM_SaveThousandChunksInThreeDomains)->Unit(benchmark::kMillisecond);

// The shutdown flush of a world where mods poured into 4,000 chunks never taken in (a quarter of
// them in an instance), timed from the call to the world closed: every chunk generated, the pour
// laid over its stored fluid, all written. Arg 0: no mods (air chunks); 1: the example world's
// mods, whose terrain is generated on the simulation thread.
void BM_StopWithWaitingPours(benchmark::State& state) {
  namespace sim = ostrel_server::sim;
  ostrel_core::log::install({});
  // A sink that does nothing keeps the writing of log lines out of the timed stop.
  ostrel_core::log::set_sink([](std::string_view, void*) {}, nullptr);
  constexpr std::int32_t kPours = 4000;
  for (auto _ : state) {
    // New for each iteration, because a flushed world already has its chunks stored. It is
    // declared before `made`, so it outlives the simulation.
    ostrel_bench::Scratch dir;
    std::optional<sim::Host> host;
    // Loaded again for each iteration, as make_sim takes the host over. With arg 0 `host` stays
    // empty.
    if (state.range(0) == 1) {
      auto loaded =
          sim::Host::load_selected_with_options(std::filesystem::path(OSTREL_SOURCE_DIR) / "examples/mods",
                                                256ull << 20, 20'000'000, std::nullopt, {});
      if (!loaded || !loaded->vm.freeze()) {
        state.SkipWithError("the example mods did not load");
        break;
      }
      host = std::move(*loaded);
    }
    auto made = ostrel_bench::make_sim(dir, {}, {}, std::move(host));
    if (!made) {
      state.SkipWithError("set-up failed");
      break;
    }
    ostrel_server::fluid::Shared access(made->world_side.ponds);
    // The pours lie on a grid of 80 by 50 chunk columns, one in each: i = 165 pours at x 83, z 39,
    // in column (5, 2). No tick is run before the flush, so they are all still waiting when it
    // starts.
    for (std::int32_t i = 0; i < kPours; ++i) {
      const char* domain = i % 4 == 0 ? "cave/1" : "overworld";
      (void)access.set_fluid_at(domain, {16 * (i % 80) + 3, 5, 16 * (i / 80) + 7},
                                ostrel_core::fluid::Fluid::of(1, 20));
    }
    const auto begin = std::chrono::steady_clock::now();
    const bool clean = sim::flush_on_shutdown(*made);
    const auto end = std::chrono::steady_clock::now();
    if (!clean) state.SkipWithError("the stop was not clean");
    state.SetIterationTime(std::chrono::duration<double>(end - begin).count());
  }
  state.counters["pours"] = kPours;
}
// Manual time counts only what SetIterationTime is given, so mod loading, set-up and pouring stay
// out of the figure. The fixed count bounds the total run, which that untimed work would otherwise
// stretch.
BENCHMARK(BM_StopWithWaitingPours)
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

}  // namespace
