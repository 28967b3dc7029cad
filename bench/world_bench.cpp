// Server world save figures: one save call writing a batch of 32 dirty chunks against a world
// that holds 5,000 summary rows (the summaries index in place), as the loop's 8 ms budget sees it.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <random>
#include <string>

#include "persist/world_db.hpp"
#include "world/chunk.hpp"
#include "world/material.hpp"
#include "world/world.hpp"

namespace {

using namespace ostrel_core;
using ostrel_server::world::World;

// The saved chunks lie at x = i % 8, y = i / 8, so 32 of them fill x 0..7 and y 0..3 at z 0.
constexpr int kBatch = 32;
constexpr int kSummaryRows = 5000;

// Stone with scattered dirt and a few carved blocks: a palette of several entries.
chunk::Chunk ground_chunk(coords::ChunkPos pos, std::mt19937& rng) {
  chunk::Chunk c = chunk::Chunk::filled(pos, 2);
  // Draws may repeat a position and the later one wins, so at most 600 blocks differ from the
  // fill.
  for (int i = 0; i < 600; ++i) {
    const coords::LocalPos at{static_cast<std::uint8_t>(rng() % 16), static_cast<std::uint8_t>(rng() % 16),
                              static_cast<std::uint8_t>(rng() % 16)};
    c.set_block_local(
        at, rng() % 5 == 0 ? block::BlockValue::partial(3, rng() & 0x7FFFFFF) : block::BlockValue::whole(3));
  }
  return c;
}

// The chunks are built once and only their dirty marks are renewed per iteration, so each timed
// save writes the same 32 chunks again.
void BM_SaveBatchOf32With5000Summaries(benchmark::State& state) {
  const auto dir =
      std::filesystem::temp_directory_path() / ("ostrel-world-bench-" + std::to_string(::getpid()));
  // Clears what a run with the same process id may have left, so the summary rows go into a new
  // database.
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  {
    // The inner scope destroys the objects that hold the database before its directory is removed.
    material::Registry registry;
    (void)registry.register_material("bench:stone");
    (void)registry.register_material("bench:dirt");
    auto conn = persist::sqlite::Connection::open(dir / "world.sqlite");
    auto db = persist::WorldDb::from_connection(std::move(*conn), dir / "world.sqlite", registry);
    if (!db) {
      state.SkipWithError("could not open the world");
      return;
    }
    // 1,000 chunks' summaries, five levels each, beside the chunks being saved.
    auto& c = db->connection();
    (void)c.begin();
    auto ins = c.prepare(
        "INSERT INTO chunk_summaries (domain, level, x, y, z, data) VALUES ('overworld', ?1, ?2, ?3, ?4, "
        "x'0102')");
    // Row 207 gets level 3, x 101, y 1. Each row has its own level and position, and x starts at
    // 100, away from the saved chunks.
    for (int i = 0; i < kSummaryRows; ++i) {
      (void)ins->bind_i64(1, 1 + i % 5);
      (void)ins->bind_i64(2, 100 + (i / 5) % 40);
      (void)ins->bind_i64(3, (i / 5) / 40);
      (void)ins->bind_i64(4, -7);
      (void)ins->run();
      // SQLite refuses new bindings on a statement that was stepped and not reset.
      ins->reset();
    }
    (void)c.commit();
    auto world = World::open(std::move(*db), 1, ostrel_core::clock::steady());
    // A fixed seed gives the same chunks in every run.
    std::mt19937 rng(11);
    auto& space = world->space_of("overworld");
    for (int i = 0; i < kBatch; ++i) {
      const coords::ChunkPos pos{i % 8, i / 8, 0};
      space.chunks.insert_or_assign(pos, ground_chunk(pos, rng));
    }
    for (auto _ : state) {
      state.PauseTiming();
      for (int i = 0; i < kBatch; ++i) world->space_of("overworld").mark_dirty({i % 8, i / 8, 0});
      state.ResumeTiming();
      auto got = world->save_dirty_within(std::chrono::milliseconds(8));
      // A save that writes fewer than 32 chunks marks the benchmark as failed, so a reported time
      // stands for full batches.
      if (got.written != kBatch) state.SkipWithError("the batch was not written");
    }
    state.counters["chunks"] =
        benchmark::Counter(static_cast<double>(state.iterations() * kBatch), benchmark::Counter::kIsRate);
    (void)World::close(std::move(*world));
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_SaveBatchOf32With5000Summaries)->Unit(benchmark::kMillisecond);

}  // namespace
