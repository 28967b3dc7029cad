// The "mods" phase's random-tick pass at its cap: 512 resident overworld chunks of one material
// that has a random-tick handler, so every pass makes 1,536 handler calls.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <optional>
#include <utility>

#include "base/log.hpp"
#include "scratch.hpp"
#include "sim/mod_hooks.hpp"
#include "sim/random_ticks.hpp"
#include "sim/setup.hpp"
#include "sim/tick.hpp"
#include "sim_fixture.hpp"
#include "world/chunk.hpp"
#include "world/world.hpp"

namespace {

namespace sim = ostrel_server::sim;
using ostrel_bench::Scratch;

// The chunks are filled with this id and the script in grass_mod registers its handler for the
// same number, so the two must change together.
constexpr ostrel_core::material::MaterialId kGrass = 2;

std::optional<sim::Host> grass_mod(const Scratch& dir) {
  const auto mods = dir.path() / "mods";
  ostrel_bench::write(mods / "grass" / "mod.toml", "id = \"grass\"\nname = \"grass\"\nversion = \"1.0.0\"\n");
  ostrel_bench::write(mods / "grass" / "init.lua",
                      "for _, id in ipairs({'a', 'b'}) do game.register_block({id = id}) end\n"
                      "local n = 0\ngame.register_random_tick(2, function(e) n = n + e.x end)\n");
  auto host = sim::Host::load_selected_with_options(mods, 64ull << 20, 2'000'000, std::nullopt, {});
  if (!host || !host->vm.freeze()) return std::nullopt;
  return std::move(*host);
}

void BM_RandomTickPass512Chunks(benchmark::State& state) {
  // Log lines are discarded while this sink is installed; it is taken out again after the loop.
  ostrel_core::log::set_sink([](std::string_view, void*) {}, nullptr);
  Scratch dir;
  auto s = ostrel_bench::make_sim(dir, {"b:grass"}, {}, grass_mod(dir));
  // Exactly one handler entry shows that the script's registration reached the simulation.
  if (!s || s->world_side.random_tick.size() != 1) std::abort();
  auto world = sim::take_world(*s);
  if (!world) std::abort();
  for (std::int32_t i = 0; i < static_cast<std::int32_t>(sim::kRandomTickChunks); ++i) {
    // Fills an 8 x 8 x 8 cube with no position twice: i = 100 gives x 4, y 1, z 4, and i = 511
    // gives 7, 7, 7.
    const ostrel_core::coords::ChunkPos pos{i % 8, i / 64, i / 8 % 8};
    if (!world->adopt_generated("overworld", pos, ostrel_core::chunk::Chunk::filled(pos, kGrass), {}))
      std::abort();
  }
  sim::TickState tick_state;
  tick_state.source = sim::chunk_source(s->script_side);
  std::optional<ostrel_core::coords::ChunkPos> last;
  // Checked before timing: three entries a chunk, 3 * 512 = 1,536, or the benchmark aborts instead
  // of timing a smaller pass.
  if (sim::random_tick_entries(*world, s->world_side.random_tick, 0, last).size() !=
      3 * sim::kRandomTickChunks)
    std::abort();
  std::uint64_t tick = 0;
  for (auto _ : state)
    sim::run_mod_hooks(s->world_side, s->script_side, s->books, *s->hub, tick_state, *world, tick++);
  // The world was taken out of the simulation for the loop and goes back before the simulation is
  // destroyed.
  sim::put_world(*s, std::move(*world));
  ostrel_core::log::set_sink(nullptr, nullptr);
  // Worked out from the checked pass size, not counted in the handler: 10 iterations stand for
  // 15,360 calls.
  state.counters["handler_calls"] = benchmark::Counter(
      static_cast<double>(state.iterations() * 3 * sim::kRandomTickChunks), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RandomTickPass512Chunks)->Unit(benchmark::kMillisecond);

}  // namespace
