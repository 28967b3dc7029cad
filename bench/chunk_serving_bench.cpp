// Chunk serving figures: one tick's batch of 22 stored chunks served on a temporary world (load,
// encode, fluid and light each time, against the 30 ms budget), the same batch asked for again
// while resident, lighting one arrived terrain chunk (against the 8 ms light budget) and one body
// trace row.

#include <benchmark/benchmark.h>

#include <memory>
#include <optional>
#include <vector>

#include "fluid/glowing.hpp"
#include "fluid/ponds.hpp"
#include "hub/hub.hpp"
#include "hub/init.hpp"
#include "light/lights.hpp"
#include "persist/sqlite.hpp"
#include "persist/world_db.hpp"
#include "scratch.hpp"
#include "sim/serving.hpp"
#include "sim/trace.hpp"
#include "world/material.hpp"
#include "world/world.hpp"

namespace {

using ostrel_core::chunk::Chunk;
using ostrel_core::coords::ChunkPos;
using ostrel_core::coords::LocalPos;

// Must be the id that the registry gives to the one material registered in bench_world, and a
// valid index into the light tables below.
constexpr ostrel_core::material::MaterialId kChunkServingBenchStone = 2;

// Stone below a wavy surface, air above.
Chunk terrain(ChunkPos pos) {
  Chunk c = Chunk::filled(pos, ostrel_core::material::kAir);
  // 4096 is 16 x 16 x 16, each cell of the chunk once.
  for (std::uint16_t i = 0; i < 4096; ++i) {
    const LocalPos l = LocalPos::from_index(i);
    // The surface height runs from 6 to 10: at x 3, z 4 it is 6 + 7 % 5 = 8, so y 0 to 7 are
    // stone. Only local coordinates count, so all chunks get the same shape.
    if (l.y < 6 + (l.x + l.z) % 5)
      c.set_block_local(l, ostrel_core::block::BlockValue::whole(kChunkServingBenchStone));
  }
  return c;
}

// Opens the database in the given directory, which must outlive the world. Each step that fails
// ends in an empty result, and the callers then skip their benchmark.
std::optional<ostrel_server::world::World> bench_world(const ostrel_bench::Scratch& dir) {
  ostrel_core::material::Registry registry;
  if (!registry.register_material("bench:stone")) return std::nullopt;
  auto conn = ostrel_core::persist::sqlite::Connection::open(dir.path() / "world.sqlite");
  if (!conn) return std::nullopt;
  auto db =
      ostrel_core::persist::WorldDb::from_connection(std::move(*conn), dir.path() / "world.sqlite", registry);
  if (!db) return std::nullopt;
  auto w = ostrel_server::world::World::open(std::move(*db), 1, ostrel_core::clock::steady());
  if (!w) return std::nullopt;
  return std::move(*w);
}

// One entry for each material id from 0 to 2: light passes through air alone, and nothing gives
// off light of its own. A new material in these benchmarks needs an entry in all three lists.
ostrel_server::light::Tables chunk_serving_tables() {
  ostrel_server::light::Tables t;
  t.passes = {1, 0, 0};
  t.emission = {0, 0, 0};
  t.falloff = {0, 0, 0};
  return t;
}

// 22 stored chunks served a call: each unloaded first when `stored` (loaded, encoded and lit
// anew), else asked for again while resident and unchanged, as players walking into the same
// ground ask for them one after another.
void serve_twenty_two(benchmark::State& state, bool stored) {
  ostrel_bench::Scratch dir;
  auto world = bench_world(dir);
  if (!world) {
    state.SkipWithError("could not open the world");
    return;
  }
  std::vector<ChunkPos> positions;
  // Rows of five along x: chunk 0 is at (0, 0, 0), chunk 7 at (2, 0, 1) and the last, 21, at (1,
  // 0, 4).
  for (int i = 0; i < 22; ++i) positions.push_back({i % 5, 0, i / 5});
  // Adopted and then saved before the loop, because the stored case unloads these chunks and has
  // to find them in the database again.
  for (auto p : positions) (void)world->adopt_generated("overworld", p, terrain(p), {});
  (void)world->save_dirty_within(std::chrono::seconds(10));
  auto hub = ostrel_server::transport::endpoint::Shared::create({});
  ostrel_server::world::Generator source;
  ostrel_server::handle::Parked parked;
  ostrel_server::handle::ServeStats stats;
  std::optional<ostrel_server::light::LightsLock> lights;
  std::optional<ostrel_server::fluid::PondsLock> ponds;
  for (auto _ : state) {
    state.PauseTiming();
    // `lights` is empty in the first iteration, so the resident case also comes through here once:
    // that call loads the chunks, and the later ones find them resident with their light and ponds
    // kept.
    if (stored || !lights) {
      for (auto p : positions) world->unload("overworld", p);
      (void)world->take_arrived("overworld");
      // New light and fluid state goes with the unloaded chunks, so nothing worked out for them
      // earlier shortens the timed call.
      lights.emplace(ostrel_server::light::Lights(chunk_serving_tables()));
      ponds.emplace(ostrel_server::fluid::Ponds({}, {}));
    }
    // Holds the receiving ends until the batch has been served. They are destroyed at the end of
    // the iteration, inside the timing.
    std::vector<ostrel_server::transport::endpoint::ServedReceiver> replies;
    for (auto p : positions) replies.push_back(*hub->request_chunk_at({}, "overworld", p, std::nullopt));
    state.ResumeTiming();
    ostrel_server::handle::serve_chunk_requests(stats, *hub, *world, source, *lights, *ponds, nullptr, parked,
                                                ostrel_core::clock::steady());
    // Compared after each call, so `chunks` has to be the count of that one call. Fewer than 22
    // means that part of the batch was put off and the time is not for a full one.
    if (stats.chunks != positions.size()) state.SkipWithError("not every chunk was served");
  }
  // The inverted rate is CPU time divided by chunks, in seconds: a call of 22 ms gives 0.001, one
  // millisecond a chunk.
  state.counters["ms_per_chunk"] =
      benchmark::Counter(static_cast<double>(positions.size()),
                         benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_ServeTwentyTwoStoredChunks(benchmark::State& state) { serve_twenty_two(state, true); }
BENCHMARK(BM_ServeTwentyTwoStoredChunks)->Unit(benchmark::kMillisecond);

void BM_ServeTwentyTwoResidentChunksAgain(benchmark::State& state) { serve_twenty_two(state, false); }
BENCHMARK(BM_ServeTwentyTwoResidentChunksAgain)->Unit(benchmark::kMillisecond);

void BM_LightOneArrivedChunk(benchmark::State& state) {
  ostrel_bench::Scratch dir;
  auto world = bench_world(dir);
  if (!world) {
    state.SkipWithError("could not open the world");
    return;
  }
  // A 3 x 3 patch around the origin, so that the chunk being timed has its neighbours on all sides
  // and across the corners.
  for (int x = -1; x <= 1; ++x)
    for (int z = -1; z <= 1; ++z)
      (void)world->adopt_generated("overworld", {x, 0, z}, terrain({x, 0, z}), {});
  auto t = std::make_shared<const ostrel_server::light::Tables>(chunk_serving_tables());
  const ostrel_server::light::Dry dry;
  for (auto _ : state) {
    state.PauseTiming();
    // A new object each time, since one that had already lit the centre chunk would not do the
    // arrival's work again. The eight neighbours are lit before the timing resumes, which leaves
    // the centre as the last to arrive.
    ostrel_server::light::Lighting lighting(t);
    for (int x = -1; x <= 1; ++x)
      for (int z = -1; z <= 1; ++z)
        if (x != 0 || z != 0) lighting.chunk_loaded_with_fluid("overworld", *world, {x, 0, z}, dry);
    state.ResumeTiming();
    benchmark::DoNotOptimize(lighting.chunk_loaded_with_fluid("overworld", *world, {0, 0, 0}, dry));
  }
}
BENCHMARK(BM_LightOneArrivedChunk)->Unit(benchmark::kMillisecond);

void BM_TraceOneRow(benchmark::State& state) {
  ostrel_bench::Scratch dir;
  const auto path = (dir.path() / "trace.csv").string();
  auto trace = ostrel_server::trace::Trace::create(path);
  const ostrel_core::phys::Vec3 before{1.0f, 2.0f, 3.0f};
  ostrel_core::phys::Body after;
  after.position = {1.25f, 2.0f, 3.5f};
  after.velocity = {0.25f, -0.5f, 0.0f};
  std::uint64_t tick = 0;
  for (auto _ : state) {
    // A trace takes a limited number of rows, so a full one is replaced outside the timing, and
    // each timed call still writes a row.
    if (trace->rows() >= ostrel_server::trace::kMaxRows) {
      state.PauseTiming();
      // The old trace is destroyed before the new one opens the same path, so the two never have
      // the file open together.
      trace.reset();
      trace = ostrel_server::trace::Trace::create(path);
      state.ResumeTiming();
    }
    trace->tick(ostrel_server::trace::TraceRow{
        .tick = tick++, .chunks_cached = 400, .before = before, .after = after, .walk = {1.0f, 0.0f}});
  }
}
BENCHMARK(BM_TraceOneRow)->Unit(benchmark::kMicrosecond);

}  // namespace
